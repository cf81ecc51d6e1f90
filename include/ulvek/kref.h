// A reference count whose release function runs when it reaches zero.
#pragma once

#include <ulvek/compiler.h>
#include <asm/atomic.h>

struct kref {
    atomic_t refcount;
};

static inline void kref_init(kref* k) { atomic_set(&k->refcount, 1); }
static inline void kref_get(kref* k) { atomic_inc(&k->refcount); }
static inline bool kref_get_unless_zero(kref* k) { return atomic_add_unless(&k->refcount, 1, 0); }
// Drops a reference; returns 1 when this was the last and release ran.
static inline int kref_put(kref* k, void (*release)(kref* k)) {
    if (atomic_dec_and_test(&k->refcount)) {
        release(k);
        return 1;
    }
    return 0;
}
