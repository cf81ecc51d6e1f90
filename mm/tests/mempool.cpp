// Memory pools over an allocator that fails on demand: the reserve carries
// non-sleeping callers through, refills from frees, resizes both ways, and
// creation undoes itself when an initial element cannot be had.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/mempool.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

namespace {

struct fake_allocator {
    int fail_after;  // allocations left before failing (-1: never fail)
    int live;        // elements handed out and not freed
    int freed;
};

void* fake_alloc(gfp_t, void* data) {
    auto* a = static_cast<fake_allocator*>(data);
    if (a->fail_after == 0) return nullptr;
    if (a->fail_after > 0) a->fail_after--;
    a->live++;
    return kmalloc(16, gfp_atomic);
}

void fake_free(void* element, void* data) {
    auto* a = static_cast<fake_allocator*>(data);
    a->live--;
    a->freed++;
    kfree(element);
}

struct pool_waiter {
    mempool* pool;
    void* got;
    int done;
};

int alloc_in_thread(void* arg) {
    auto* w = static_cast<pool_waiter*>(arg);
    w->got = mempool_alloc(w->pool, gfp_kernel);
    write_once(w->done, 1);
    return 0;
}

}  // namespace

// An allocator waiting on an empty reserve sleeps (a spinning one holds its
// CPU, and under reclaim the task that would free the element never runs),
// and a free into the pool wakes it long before its retry time.
KTEST_SUITE(mempool_sleeping_alloc_woken_by_free) {
    fake_allocator a{-1, 0, 0};
    mempool* pool = mempool_create(1, fake_alloc, fake_free, &a);
    KT_ASSERT(t, pool);
    a.fail_after = 0;
    void* held = mempool_alloc(pool, gfp_atomic);
    KT_ASSERT(t, held);
    pool_waiter w{pool, nullptr, 0};
    task_struct* k = kthread_create(alloc_in_thread, &w, "kt-poolwait");
    KT_ASSERT(t, !IS_ERR(k));
    if (num_online_cpus() > 1) kthread_bind(k, 1);
    wake_up_process(k);
    schedule_timeout_uninterruptible(5);
    KT_EXPECT(t, !read_once(w.done));
    KT_EXPECT_EQ(t, read_once(k->state), static_cast<long>(TASK_UNINTERRUPTIBLE));
    unsigned long freed_at = jiffies;
    mempool_free(held, pool);
    while (!read_once(w.done) && time_before(jiffies, freed_at + 10 * HZ)) schedule_timeout_uninterruptible(1);
    KT_EXPECT(t, read_once(w.done));
    KT_EXPECT(t, w.got == held);
    KT_EXPECT(t, time_before(jiffies, freed_at + HZ / 2));
    if (read_once(w.done)) mempool_free(w.got, pool);
    a.fail_after = -1;
    mempool_destroy(pool);
    KT_EXPECT_EQ(t, a.live, 0);
}

KTEST_SUITE(mempool_reserve_under_exhaustion) {
    fake_allocator a{-1, 0, 0};
    mempool* pool = mempool_create(2, fake_alloc, fake_free, &a);
    KT_ASSERT(t, pool);
    KT_EXPECT_EQ(t, pool->curr_nr, 2);
    a.fail_after = 0;
    void* e1 = mempool_alloc(pool, gfp_atomic);
    void* e2 = mempool_alloc(pool, gfp_atomic);
    KT_EXPECT(t, e1 && e2 && e1 != e2);
    KT_EXPECT(t, mempool_alloc(pool, gfp_atomic) == nullptr);
    // A sleeping caller on an empty reserve gets the element a free puts back.
    mempool_free(e1, pool);
    KT_EXPECT_EQ(t, pool->curr_nr, 1);
    void* e3 = mempool_alloc(pool, gfp_kernel);
    KT_EXPECT(t, e3 == e1);
    // Frees refill the reserve first, then go back to the allocator.
    mempool_free(e2, pool);
    mempool_free(e3, pool);
    KT_EXPECT_EQ(t, pool->curr_nr, 2);
    a.fail_after = -1;
    void* fresh = mempool_alloc(pool, gfp_atomic);
    KT_EXPECT_EQ(t, pool->curr_nr, 2);
    int freed = a.freed;
    mempool_free(fresh, pool);
    KT_EXPECT_EQ(t, a.freed, freed + 1);
    // Shrinking frees the surplus; growing fills at once.
    KT_EXPECT_EQ(t, mempool_resize(pool, 1, gfp_kernel), 0);
    KT_EXPECT_EQ(t, pool->curr_nr, 1);
    KT_EXPECT_EQ(t, mempool_resize(pool, 4, gfp_kernel), 0);
    KT_EXPECT_EQ(t, pool->curr_nr, 4);
    // A reserve the allocator cannot fill keeps what it got and the new
    // minimum; the next free goes to it.
    a.fail_after = 1;
    KT_EXPECT_EQ(t, mempool_resize(pool, 6, gfp_kernel), 0);
    KT_EXPECT_EQ(t, pool->curr_nr, 5);
    KT_EXPECT_EQ(t, pool->min_nr, 6);
    a.fail_after = -1;
    void* extra = mempool_alloc(pool, gfp_kernel);
    KT_ASSERT(t, extra);
    KT_EXPECT_EQ(t, pool->curr_nr, 5);
    mempool_free(extra, pool);
    KT_EXPECT_EQ(t, pool->curr_nr, 6);
    a.fail_after = -1;
    mempool_destroy(pool);
    KT_EXPECT_EQ(t, a.live, 0);
}

KTEST_SUITE(mempool_creation_undone) {
    fake_allocator a{2, 0, 0};
    KT_EXPECT(t, mempool_create(3, fake_alloc, fake_free, &a) == nullptr);
    KT_EXPECT_EQ(t, a.live, 0);
    KT_EXPECT_EQ(t, a.freed, 2);
}
