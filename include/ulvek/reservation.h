// Reservation objects: the exclusive fence and the shared fences that guard
// a shared buffer. Writers hold the wait-wound mutex; readers go lockless
// under RCU and the sequence count.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/fence.h>
#include <ulvek/mutex.h>
#include <ulvek/seqlock.h>
#include <ulvek/types.h>

struct reservation_object_list {
    rcu_callback rcu;
    u32 shared_count, shared_max;
    fence* shared[];
};

struct reservation_object {
    ww_mutex lock;  // guards: writers of everything below
    seqcount seq;   // odd while a writer changes fence_excl or fence
    ::fence* fence_excl;
    reservation_object_list* fence;
    reservation_object_list* staged;  // room made by reserve_shared for the next addition
};

extern "C" const char reservation_seqcount_string[];

static inline void reservation_object_init(reservation_object* obj) {
    ww_mutex_init(&obj->lock);
    obj->seq = SEQCNT_ZERO;
    obj->fence_excl = nullptr;
    obj->fence = nullptr;
    obj->staged = nullptr;
}

extern "C" {
void reservation_object_fini(reservation_object* obj);
__must_check int reservation_object_reserve_shared(reservation_object* obj);
void reservation_object_add_shared_fence(reservation_object* obj, fence* f);
void reservation_object_add_excl_fence(reservation_object* obj, fence* f);
__must_check int reservation_object_get_fences_rcu(reservation_object* obj, fence** pfence_excl,
                                                   unsigned* pshared_count, fence*** pshared);
long reservation_object_wait_timeout_rcu(reservation_object* obj, bool wait_all, bool intr, unsigned long timeout);
bool reservation_object_test_signaled_rcu(reservation_object* obj, bool test_all);
}
