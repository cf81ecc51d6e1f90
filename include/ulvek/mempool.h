// Memory pools: a reserve of preallocated elements that keeps an I/O path
// going when the allocator fails.
#pragma once

#include <ulvek/gfp.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

using mempool_alloc_t = void* (*)(gfp_t gfp, void* pool_data);
using mempool_free_t = void (*)(void* element, void* pool_data);

struct mempool {
    spinlock lock;  // guards: curr_nr, min_nr, elements
    int min_nr;
    int curr_nr;
    void** elements;  // a stack: the last added is the first taken
    void* pool_data;
    mempool_alloc_t alloc;
    mempool_free_t free;
    waitqueue_head wait;  // allocators sleeping for an element to come back
};

extern "C" {
mempool* mempool_create_node(int min_nr, mempool_alloc_t alloc, mempool_free_t free, void* pool_data, gfp_t gfp,
                             int node);
mempool* mempool_create(int min_nr, mempool_alloc_t alloc, mempool_free_t free, void* pool_data);
void* mempool_alloc(mempool* pool, gfp_t gfp);
void mempool_free(void* element, mempool* pool);
[[nodiscard]] int mempool_resize(mempool* pool, int new_min_nr, gfp_t gfp);
void mempool_destroy(mempool* pool);

void* mempool_alloc_slab(gfp_t gfp, void* pool_data);
void mempool_free_slab(void* element, void* pool_data);
void* mempool_kmalloc(gfp_t gfp, void* pool_data);
void mempool_kfree(void* element, void* pool_data);
void* mempool_alloc_pages(gfp_t gfp, void* pool_data);
void mempool_free_pages(void* element, void* pool_data);
}
