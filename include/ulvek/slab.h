// Small-object allocation: kmalloc and slab caches.
#pragma once

#include <ulvek/gfp.h>
#include <ulvek/types.h>

#define SLAB_PANIC 0x00040000UL
#define SLAB_RECLAIM_ACCOUNT 0x00020000UL
#define SLAB_HWCACHE_ALIGN 0x00002000UL
// Type-stable under RCU: a freed object may serve another of the same cache
// at once, but its slab's pages go back to the page allocator only after a
// grace period, so lock-free readers never touch other memory.
#define SLAB_RCU_FREE 0x00080000UL

struct kmem_cache;

// What krealloc returns for a size of 0: not null, but never dereferenced.
#define ZERO_SIZE_PTR (reinterpret_cast<void*>(16))
static inline bool ZERO_OR_NULL_PTR(const void* p) { return reinterpret_cast<unsigned long>(p) <= 16; }

extern "C" {
// True once kmalloc and slab caches can be used.
bool slab_is_available();
void* __kmalloc(size_t size, gfp_t flags);
void* __kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
void kfree(const void* p);
size_t ksize(const void* p);
void* krealloc(const void* p, size_t new_size, gfp_t flags);
void* kmemdup(const void* src, size_t len, gfp_t flags);
char* kstrdup(const char* s, gfp_t flags);
char* kstrndup(const char* s, size_t max, gfp_t flags);
void kvfree(const void* p);
void* __krealloc(const void* p, size_t new_size, gfp_t flags);
void kzfree(const void* p);
void* kmalloc_order(size_t size, gfp_t flags, unsigned order);
const char* kstrdup_const(const char* s, gfp_t flags);
void kfree_const(const void* p);
void* memdup_user(const void* src, size_t len);
char* strndup_user(const char* s, long n);
int kmem_cache_shrink(kmem_cache* cache);
size_t kmem_cache_size(kmem_cache* cache);
// The /proc/slabinfo text, and a write to it ("name limit batch shared").
size_t slabinfo_show(char* buf, size_t size);
long slabinfo_write(const char* text, size_t count);

kmem_cache* kmem_cache_create(const char* name, size_t size, size_t align, unsigned long flags,
                              void (*ctor)(void*));
// Makes *cachep on the first call and leaves it on later ones, for caches a
// file system makes at its first mount rather than at start-up (each cache
// takes per-CPU memory that start-up keeps for what every boot needs).
[[nodiscard]] int kmem_cache_create_once(kmem_cache** cachep, const char* name, size_t size, size_t align,
                                         unsigned long flags, void (*ctor)(void*));
void kmem_cache_destroy(kmem_cache* cache);
void* kmem_cache_alloc(kmem_cache* cache, gfp_t flags);
void kmem_cache_free(kmem_cache* cache, void* obj);
}

static inline void* kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
static inline void* kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
static inline void* kcalloc(size_t n, size_t size, gfp_t flags) {
    if (size && n > static_cast<size_t>(-1) / size) return nullptr;
    return kzalloc(n * size, flags);
}
static inline void* kmalloc_array(size_t n, size_t size, gfp_t flags) {
    if (size && n > static_cast<size_t>(-1) / size) return nullptr;
    return kmalloc(n * size, flags);
}
static inline void* kmem_cache_zalloc(kmem_cache* c, gfp_t flags) {
    return kmem_cache_alloc(c, flags | __GFP_ZERO);
}
