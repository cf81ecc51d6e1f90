// Binary search of a sorted array.
#pragma once

#include <ulvek/types.h>

extern "C" {
// cmp(key, element); returns an element comparing equal, or null.
void* bsearch(const void* key, const void* base, size_t num, size_t size,
              int (*cmp)(const void* key, const void* element));
}
