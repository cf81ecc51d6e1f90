// In-place array sort (heap sort: bounded time, no allocation, not stable).
#pragma once

#include <ulvek/types.h>

extern "C" {
// swap may be null: 4-byte elements are then exchanged as one word, others
// byte by byte.
void sort(void* base, size_t num, size_t size, int (*cmp)(const void*, const void*),
          void (*swap)(void*, void*, int size));
}
