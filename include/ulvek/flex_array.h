// Fixed-capacity arrays built from page-sized parts, so that a large array
// never needs a multi-page contiguous allocation.
#pragma once

#include <ulvek/compiler.h>

#include <ulvek/gfp.h>
#include <ulvek/mm.h>
#include <ulvek/reciprocal_div.h>

#define FLEX_ARRAY_PART_SIZE PAGE_SIZE
#define FLEX_ARRAY_BASE_SIZE PAGE_SIZE
#define FLEX_ARRAY_FREE 0x6c  // poison of element bytes that hold no value

struct flex_array_part;

struct flex_array {
    union {
        struct {
            int element_size;
            int capacity;
            int per_part;
            struct reciprocal_value part_divisor;
            union {
                flex_array_part* parts[1];
                unsigned char elements[1];
            };
        };
        char base[FLEX_ARRAY_BASE_SIZE];
    };
};

#define FLEX_ARRAY_HEADER_BYTES 20
#define FLEX_ARRAY_BASE_BYTES_LEFT (FLEX_ARRAY_BASE_SIZE - FLEX_ARRAY_HEADER_BYTES)
#define FLEX_ARRAY_NR_BASE_PTRS (FLEX_ARRAY_BASE_BYTES_LEFT / sizeof(flex_array_part*))
static_assert(__builtin_offsetof(flex_array, parts) == FLEX_ARRAY_HEADER_BYTES);
static_assert(FLEX_ARRAY_NR_BASE_PTRS == 1019);

extern "C" {
flex_array* flex_array_alloc(int element_size, unsigned int total, gfp_t flags);
__must_check int flex_array_prealloc(flex_array* fa, unsigned int start, unsigned int nr_elements, gfp_t flags);
void flex_array_free(flex_array* fa);
void flex_array_free_parts(flex_array* fa);
__must_check int flex_array_put(flex_array* fa, unsigned int element_nr, void* src, gfp_t flags);
__must_check int flex_array_clear(flex_array* fa, unsigned int element_nr);
void* flex_array_get(flex_array* fa, unsigned int element_nr);
int flex_array_shrink(flex_array* fa);
void* flex_array_get_ptr(flex_array* fa, unsigned int element_nr);
}
