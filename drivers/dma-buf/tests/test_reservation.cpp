// Reservation objects: staged lists that double, shared fences replaced by
// context, the exclusive fence clearing the shared list, and the lockless
// readers' tests and waits.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/reservation.h>
#include <ulvek/slab.h>

#include "kt_fence.h"

namespace {

unsigned refs(kt_fence* f) { return static_cast<unsigned>(atomic_read(&f->base.refcount.refcount)); }

}  // namespace

KTEST_SUITE(reservation_shared_lists) {
    reservation_object obj;
    reservation_object_init(&obj);
    unsigned c = fence_context_alloc(6);
    kt_fence f[6];
    for (unsigned i = 0; i < 6; i++) kt_fence_init(&f[i], c + i, 1);

    // The first reserve stages four slots; additions fill them in place.
    KT_ASSERT(t, reservation_object_reserve_shared(&obj) == 0);
    KT_EXPECT_EQ(t, obj.staged->shared_max, 4u);
    for (unsigned i = 0; i < 4; i++) {
        KT_ASSERT(t, reservation_object_reserve_shared(&obj) == 0);
        reservation_object_add_shared_fence(&obj, &f[i].base);
    }
    KT_EXPECT_EQ(t, obj.fence->shared_count, 4u);
    KT_EXPECT_EQ(t, obj.fence->shared_max, 4u);
    // Full: the next reserve doubles, and the old list goes after a grace period.
    KT_ASSERT(t, reservation_object_reserve_shared(&obj) == 0);
    KT_EXPECT_EQ(t, obj.staged->shared_max, 8u);
    reservation_object_add_shared_fence(&obj, &f[4].base);
    KT_EXPECT_EQ(t, obj.fence->shared_count, 5u);
    KT_EXPECT_EQ(t, refs(&f[0]), 2u);  // moved, not counted again

    // A fence of a context already present takes its slot and drops the old one.
    kt_fence again;
    kt_fence_init(&again, c + 2, 2);
    KT_ASSERT(t, reservation_object_reserve_shared(&obj) == 0);
    reservation_object_add_shared_fence(&obj, &again.base);
    KT_EXPECT_EQ(t, obj.fence->shared_count, 5u);
    KT_EXPECT_EQ(t, obj.fence->shared[2], &again.base);
    KT_EXPECT_EQ(t, refs(&f[2]), 1u);

    // Readers: one unsignalled shared fence fails test_all only.
    kt_fence excl;
    kt_fence_init(&excl, c + 5, 9);
    reservation_object_add_excl_fence(&obj, &excl.base);
    KT_EXPECT_EQ(t, obj.fence->shared_count, 0u);  // the exclusive fence empties the list
    for (unsigned i = 0; i < 5; i++) KT_EXPECT_EQ(t, refs(i == 2 ? &again : &f[i]), 1u);
    KT_EXPECT(t, !reservation_object_test_signaled_rcu(&obj, false));
    KT_EXPECT_EQ(t, fence_signal(&excl.base), 0);
    KT_ASSERT(t, reservation_object_reserve_shared(&obj) == 0);
    KT_EXPECT(t, obj.staged == nullptr);  // room in place now
    reservation_object_add_shared_fence(&obj, &f[0].base);
    KT_EXPECT(t, !reservation_object_test_signaled_rcu(&obj, true));
    KT_EXPECT(t, reservation_object_test_signaled_rcu(&obj, false));
    KT_EXPECT_EQ(t, reservation_object_wait_timeout_rcu(&obj, true, false, 0), 0);  // 0: only a test
    f[0].done_by_hw = true;  // the provider's report counts
    KT_EXPECT_EQ(t, reservation_object_wait_timeout_rcu(&obj, true, false, 5), 5);

    fence *ex, **shared;
    unsigned n;
    KT_ASSERT(t, reservation_object_get_fences_rcu(&obj, &ex, &n, &shared) == 0);
    KT_EXPECT_EQ(t, ex, &excl.base);
    KT_EXPECT_EQ(t, n, 1u);
    KT_EXPECT_EQ(t, shared[0], &f[0].base);
    KT_EXPECT_EQ(t, refs(&f[0]), 3u);
    fence_put(ex);
    fence_put(shared[0]);
    kfree(shared);

    reservation_object_fini(&obj);
    KT_EXPECT_EQ(t, refs(&f[0]), 1u);
    KT_EXPECT_EQ(t, refs(&excl), 1u);
    rcu_barrier_sched();  // the replaced lists
}

KTEST_SUITE(reservation_empty_and_waits) {
    reservation_object obj;
    reservation_object_init(&obj);
    fence *ex = reinterpret_cast<fence*>(1), **shared = reinterpret_cast<fence**>(1);
    unsigned n = 7;
    KT_ASSERT(t, reservation_object_get_fences_rcu(&obj, &ex, &n, &shared) == 0);
    KT_EXPECT(t, ex == nullptr && shared == nullptr && n == 0);
    KT_EXPECT(t, reservation_object_test_signaled_rcu(&obj, true));

    // A wait for the exclusive fence times out, then ends when it signals.
    kt_fence excl;
    kt_fence_init(&excl, fence_context_alloc(1), 1);
    reservation_object_add_excl_fence(&obj, &excl.base);
    KT_EXPECT_EQ(t, reservation_object_wait_timeout_rcu(&obj, false, false, 2), 0);
    KT_EXPECT(t, list_empty(&excl.base.cb_list));
    KT_EXPECT_EQ(t, fence_signal(&excl.base), 0);
    KT_EXPECT_EQ(t, reservation_object_wait_timeout_rcu(&obj, false, false, 7), 7);
    reservation_object_fini(&obj);
}
