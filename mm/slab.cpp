// Small-object allocation.
//
// Until the page allocator and real slab caches exist, objects come from
// boot memory in power-of-two size classes, each class with its own free
// list. A header in front of every object records its class. One lock
// guards the free lists of both: each CPU allocates and frees.
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

namespace {

constexpr unsigned kMinShift = 4;   // 16 bytes
constexpr unsigned kMaxShift = 22;  // 4 MiB
constexpr unsigned kHeader = 8;     // keeps objects 8-byte aligned

struct free_obj {
    free_obj* next;
};

constinit free_obj* free_lists[kMaxShift + 1];
constinit DEFINE_SPINLOCK(slab_lock);

unsigned size_class(size_t size) {
    unsigned shift = kMinShift;
    while ((1UL << shift) < size + kHeader) ++shift;
    return shift;
}

inline unsigned& class_of(const void* p) {
    return *reinterpret_cast<unsigned*>(const_cast<char*>(static_cast<const char*>(p)) - kHeader);
}

}  // namespace

void* __kmalloc(size_t size, gfp_t flags) {
    if (size > (1UL << kMaxShift) - kHeader) return nullptr;
    unsigned shift = size_class(size);
    char* obj;
    {
        spin_irqsave_guard g(&slab_lock);
        if (free_obj* f = free_lists[shift]) {
            free_lists[shift] = f->next;
            obj = reinterpret_cast<char*>(f);
        } else {
            obj = static_cast<char*>(__alloc_bootmem(1UL << shift, 8, 0)) + kHeader;
            class_of(obj) = shift;
        }
    }
    if (flags & __GFP_ZERO) memset(obj, 0, size);
    return obj;
}

void* __kmalloc_track_caller(size_t size, gfp_t flags, unsigned long) {
    return __kmalloc(size, flags);
}

void kfree(const void* p) {
    if (ZERO_OR_NULL_PTR(p)) return;
    unsigned shift = class_of(p);
    auto* f = reinterpret_cast<free_obj*>(const_cast<void*>(p));
    spin_irqsave_guard g(&slab_lock);
    f->next = free_lists[shift];
    free_lists[shift] = f;
}

void kvfree(const void* p) { kfree(p); }

size_t ksize(const void* p) { return ZERO_OR_NULL_PTR(p) ? 0 : (1UL << class_of(p)) - kHeader; }

void* krealloc(const void* p, size_t new_size, gfp_t flags) {
    if (!new_size) {
        kfree(p);
        return ZERO_SIZE_PTR;
    }
    if (ksize(p) >= new_size) return const_cast<void*>(p);
    void* n = __kmalloc(new_size, flags);
    if (n && !ZERO_OR_NULL_PTR(p)) {
        memcpy(n, p, ksize(p));
        kfree(p);
    }
    return n;
}

void* kmemdup(const void* src, size_t len, gfp_t flags) {
    void* p = __kmalloc(len, flags);
    if (p) memcpy(p, src, len);
    return p;
}

char* kstrdup(const char* s, gfp_t flags) {
    if (!s) return nullptr;
    return static_cast<char*>(kmemdup(s, strlen(s) + 1, flags));
}

char* kstrndup(const char* s, size_t max, gfp_t flags) {
    if (!s) return nullptr;
    size_t len = strnlen(s, max);
    char* p = static_cast<char*>(__kmalloc(len + 1, flags));
    if (p) {
        memcpy(p, s, len);
        p[len] = '\0';
    }
    return p;
}

// Returned objects keep their constructed state: the free-list link lives
// in a word after the object, not inside it.
struct kmem_cache {
    const char* name;
    size_t size;
    size_t link_offset;
    void (*ctor)(void*);
    void* free;
};

namespace {
inline void*& cache_link(kmem_cache* c, void* obj) {
    return *reinterpret_cast<void**>(static_cast<char*>(obj) + c->link_offset);
}
}  // namespace

kmem_cache* kmem_cache_create(const char* name, size_t size, size_t, unsigned long flags,
                              void (*ctor)(void*)) {
    auto* c = static_cast<kmem_cache*>(__kmalloc(sizeof(kmem_cache), GFP_KERNEL | __GFP_ZERO));
    if (!c) {
        if (flags & SLAB_PANIC) panic("kmem_cache_create: Failed to create slab '%s'\n", name);
        return nullptr;
    }
    c->name = name;
    c->size = size;
    c->link_offset = ALIGN_UP(size, sizeof(void*));
    c->ctor = ctor;
    return c;
}

void kmem_cache_destroy(kmem_cache* c) {
    if (!c) return;
    while (void* obj = c->free) {
        c->free = cache_link(c, obj);
        kfree(obj);
    }
    kfree(c);
}

void* kmem_cache_alloc(kmem_cache* c, gfp_t flags) {
    void* obj;
    {
        spin_irqsave_guard g(&slab_lock);
        obj = c->free;
        if (obj) c->free = cache_link(c, obj);
    }
    if (!obj) {
        obj = __kmalloc(c->link_offset + sizeof(void*), flags & ~__GFP_ZERO);
        if (!obj) return nullptr;
        if (c->ctor) c->ctor(obj);
    }
    if (flags & __GFP_ZERO) memset(obj, 0, c->size);
    return obj;
}

void kmem_cache_free(kmem_cache* c, void* obj) {
    if (!obj) return;
    spin_irqsave_guard g(&slab_lock);
    cache_link(c, obj) = c->free;
    c->free = obj;
}

void kmem_cache_init() {}
void kmem_cache_init_late() {}
