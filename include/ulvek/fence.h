// Fences: completion markers of asynchronous device work, with callbacks
// and waits, reference counted and readable under RCU.
#pragma once

#include <asm/bitops.h>
#include <ulvek/compiler.h>
#include <ulvek/kref.h>
#include <ulvek/ktime.h>
#include <ulvek/list.h>
#include <ulvek/rcupdate.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

struct fence;
struct fence_cb;
using fence_func_t = void (*)(fence* f, fence_cb* cb);

struct fence_cb {
    list_link node;  // points to itself while not queued
    fence_func_t func;
};

struct fence_ops {
    const char* (*get_driver_name)(fence* f);
    const char* (*get_timeline_name)(fence* f);
    bool (*enable_signaling)(fence* f);
    bool (*signaled)(fence* f);
    long (*wait)(fence* f, bool intr, long timeout);
    void (*release)(fence* f);
    int (*fill_driver_data)(fence* f, void* data, int size);
    void (*fence_value_str)(fence* f, char* str, int size);
    void (*timeline_value_str)(fence* f, char* str, int size);
};

struct fence {
    kref refcount;
    const fence_ops* ops;
    rcu_callback rcu;
    list_link cb_list;
    spinlock* lock;  // the provider's: guards cb_list and the provider's state
    unsigned context;
    unsigned seqno;
    unsigned long flags;
    ktime_t timestamp;
    int status;
};

enum fence_flag_bits : unsigned {
    FENCE_FLAG_SIGNALED_BIT = 0,
    FENCE_FLAG_ENABLE_SIGNAL_BIT = 1,
    FENCE_FLAG_USER_BITS = 2,
};

extern "C" {
void fence_init(fence* f, const fence_ops* ops, spinlock* lock, unsigned context, unsigned seqno);
unsigned fence_context_alloc(unsigned num);
int fence_signal(fence* f);
int fence_signal_locked(fence* f);
void fence_enable_sw_signaling(fence* f);
int fence_add_callback(fence* f, fence_cb* cb, fence_func_t func);
bool fence_remove_callback(fence* f, fence_cb* cb);
long fence_wait_timeout(fence* f, bool intr, long timeout);
long fence_default_wait(fence* f, bool intr, long timeout);
void fence_release(kref* kref);
void fence_free(fence* f);
}

static inline fence* fence_get(fence* f) {
    if (f) kref_get(&f->refcount);
    return f;
}
static inline void fence_put(fence* f) {
    if (f) kref_put(&f->refcount, fence_release);
}
static inline fence* fence_get_rcu(fence* f) { return kref_get_unless_zero(&f->refcount) ? f : nullptr; }
static inline bool fence_is_signaled(fence* f) {
    if (test_bit(FENCE_FLAG_SIGNALED_BIT, &f->flags)) return true;
    if (f->ops->signaled && f->ops->signaled(f)) {
        fence_signal(f);
        return true;
    }
    return false;
}
