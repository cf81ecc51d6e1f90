// Error numbers carried in pointers: the topmost 4095 addresses.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/errno.h>

#define IS_ERR_VALUE(x) unlikely((unsigned long)(x) >= (unsigned long)-MAX_ERRNO)

template <typename T = void>
static inline T* ERR_PTR(long error) { return reinterpret_cast<T*>(error); }
static inline long PTR_ERR(const void* ptr) { return reinterpret_cast<long>(ptr); }
static inline bool IS_ERR(const void* ptr) { return IS_ERR_VALUE(ptr); }
static inline bool IS_ERR_OR_NULL(const void* ptr) { return !ptr || IS_ERR_VALUE(ptr); }
// The error a pointer carries, or 0 for a valid or null one.
static inline long PTR_ERR_OR_ZERO(const void* ptr) { return IS_ERR(ptr) ? PTR_ERR(ptr) : 0; }
