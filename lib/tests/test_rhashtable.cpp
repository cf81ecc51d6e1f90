// Resizable hash table: random inserts, removals and lookups against a
// presence model, with the resize worker run at drain points, and the
// sizing rules at their thresholds.
#include <ulvek/completion.h>
#include <ulvek/cpumask.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/kthread.h>
#include <ulvek/rhashtable.h>
#include <ulvek/sched.h>
#include <ulvek/vmalloc.h>
#include <ulvek/workqueue.h>

#include "test_rng.h"
#include "tests/kernel/cpu-pin.h"

namespace {

struct entry {
    u32 key;
    rht_link link;
    // Whether the test believes the object is in the table; the model that lookups are compared
    // with.
    bool in;
};

u32 hash_u32(const void* key, u32 len, u32 seed) {
    u32 h = seed ^ len;
    const u8* p = static_cast<const u8*>(key);
    for (u32 i = 0; i < len; i++) h = (h ^ p[i]) * 0x01000193u;
    // The multiplications carry changes only towards the higher bits, so the high half is folded
    // back into the low bits at the end.
    return h ^ (h >> 15);
}

// Tells the table where the key and the link lie inside an entry. Settings not named here stay
// zero, and an expected count of 0 leaves the table at its default of 64 buckets.
rhashtable_config keyed_config(size_t expected = 0) {
    rhashtable_config c = {};
    c.expected_count = expected;
    c.key_length = sizeof(u32);
    c.key_position = __builtin_offsetof(entry, key);
    c.link_position = __builtin_offsetof(entry, link);
    c.seed = 0x1234567;
    c.key_hash = hash_u32;
    return c;
}

entry* find(rhashtable* ht, u32 key) { return static_cast<entry*>(rhashtable_lookup(ht, &key)); }

}  // namespace

KTEST_SUITE(rhashtable_random) {
    constexpr u32 seed = 0x5eed0007;
    seed_reporter rep(t, "rhashtable_random", seed);
    test_rng r(seed);
    constexpr unsigned N = 600;
    static entry e[N];
    // The largest key is 599 * 7919 = 4743481, so the products do not wrap and all keys are
    // distinct.
    for (unsigned i = 0; i < N; i++) e[i] = {i * 7919u, {}, false};
    rhashtable ht;
    rhashtable_config c = keyed_config();
    KT_ASSERT(t, rhashtable_init(&ht, &c) == 0);
    unsigned live = 0, grew = 0, shrank = 0;
    // Phases that fill up and drain, so the table both grows and shrinks.
    for (int phase = 0; phase < 6; phase++) {
        bool filling = phase % 2 == 0;
        for (int step = 0; step < 700; step++) {
            entry* x = &e[r.below(N)];
            u32 op = r.below(10);
            if (op < 6) {
                // If the object is not yet in the state the phase drives towards, it is moved
                // there. Otherwise the same operation must be refused: a second insertion of a
                // key, or the removal of an absent object.
                if (filling != x->in) {
                    if (filling) {
                        KT_EXPECT(t, rhashtable_lookup_insert(&ht, &x->link));
                        live++;
                    } else {
                        KT_EXPECT(t, rhashtable_remove(&ht, &x->link));
                        live--;
                    }
                    x->in = filling;
                } else if (x->in) {
                    KT_EXPECT(t, !rhashtable_lookup_insert(&ht, &x->link));
                } else {
                    KT_EXPECT(t, !rhashtable_remove(&ht, &x->link));
                }
            } else {
                rcu_read_guard rcu;
                KT_EXPECT(t, find(&ht, x->key) == (x->in ? x : nullptr));
            }
            KT_EXPECT_EQ(t, (unsigned)atomic_read(&ht.element_count), live);
            if (step % 40 == 0) {
                // The size is read on both sides of the flush, so a resize is counted if it takes
                // effect while the queued work is waited for.
                size_t before = ht.table->bucket_count;
                flush_scheduled_work();
                grew += ht.table->bucket_count > before;
                shrank += ht.table->bucket_count < before;
                // The two pointers differ only while a resize is under way, and after the flush
                // none is.
                KT_EXPECT(t, ht.table == ht.future_table);
                KT_EXPECT_EQ(t, 1u << atomic_read(&ht.size_shift), (unsigned)ht.table->bucket_count);
            }
        }
        // A full walk sees every object once.
        rht_iter it;
        KT_ASSERT(t, rhashtable_walk_init(&ht, &it) == 0);
        unsigned seen = 0;
        rhashtable_walk_start(&it);
        while (void* obj = rhashtable_walk_next(&it)) {
            // A walk can return an error pointer, so that is tested before the object is read.
            KT_EXPECT(t, !IS_ERR(obj) && static_cast<entry*>(obj)->in);
            seen++;
        }
        rhashtable_walk_stop(&it);
        rhashtable_walk_exit(&it);
        KT_EXPECT_EQ(t, seen, live);
    }
    // Without this the suite could pass with the table never having been resized.
    KT_EXPECT(t, grew > 0 && shrank > 0);
    rhashtable_destroy(&ht);
    rcu_barrier();
}

KTEST_SUITE(rhashtable_sizing) {
    rhashtable ht;
    rhashtable_config c = keyed_config();
    c.key_hash = nullptr;
    KT_EXPECT_EQ(t, rhashtable_init(&ht, &c), -EINVAL);
    c = keyed_config();
    c.key_length = 0;
    KT_EXPECT_EQ(t, rhashtable_init(&ht, &c), -EINVAL);
    c = keyed_config();
    c.end_marker_base = 1000;
    // A non-zero base for the end markers is refused when it is too small; 1 << 27 below is
    // accepted.
    KT_EXPECT_EQ(t, rhashtable_init(&ht, &c), -EINVAL);
    c.end_marker_base = 1u << 27;
    KT_ASSERT(t, rhashtable_init(&ht, &c) == 0);
    KT_EXPECT_EQ(t, ht.table->bucket_count, 64u);
    KT_EXPECT_EQ(t, ht.table->lock_mask + 1, 32u);
    // A chain ends in a marker, not null: base plus bucket number, shifted left with bit 0 set so
    // that it cannot be taken for an object's address. For bucket 3 that is 134217731 * 2 + 1 =
    // 268435463.
    KT_EXPECT(t, ht.table->buckets[3] == reinterpret_cast<rht_link*>((((1u << 27) + 3) << 1) | 1));
    rhashtable_destroy(&ht);

    // The size leaves room for the expected count at three quarters full, rounded up to a power of
    // two. 100 objects need 133 buckets and get 256; 700 need 933 and get 1024. A count of 1 still
    // gets 4.
    c = keyed_config(100);
    KT_ASSERT(t, rhashtable_init(&ht, &c) == 0);
    KT_EXPECT_EQ(t, ht.table->bucket_count, 256u);
    rhashtable_destroy(&ht);
    c = keyed_config(1);
    KT_ASSERT(t, rhashtable_init(&ht, &c) == 0);
    KT_EXPECT_EQ(t, ht.table->bucket_count, 4u);
    rhashtable_destroy(&ht);
    c = keyed_config(700);
    KT_ASSERT(t, rhashtable_init(&ht, &c) == 0);
    KT_EXPECT_EQ(t, ht.table->bucket_count, 1024u);
    KT_EXPECT_EQ(t, ht.table->lock_mask + 1, 256u);
    KT_EXPECT(t, !is_vmalloc_addr(ht.table));
    rhashtable_destroy(&ht);
    // 16384 buckets pass 32 KiB: virtually contiguous, not 64 KiB of pages.
    c = keyed_config(12000);
    KT_ASSERT(t, rhashtable_init(&ht, &c) == 0);
    KT_EXPECT_EQ(t, ht.table->bucket_count, 16384u);
    KT_EXPECT(t, is_vmalloc_addr(ht.table));
    rhashtable_destroy(&ht);

    // The 49th object of 64 buckets queues a doubling.
    static entry e[64];
    c = keyed_config();
    KT_ASSERT(t, rhashtable_init(&ht, &c) == 0);
    for (unsigned i = 0; i < 48; i++) {
        e[i] = {i, {}, true};
        rhashtable_insert(&ht, &e[i].link);
    }
    // 48 is exactly three quarters of 64, and the table grows only beyond that.
    KT_EXPECT(t, !work_pending(&ht.resize_work));
    e[48] = {48, {}, true};
    rhashtable_insert(&ht, &e[48].link);
    KT_EXPECT(t, work_pending(&ht.resize_work));

    // Begun before the doubling and stopped without an exit, so the iterator is still known to the
    // table when the resize happens.
    rht_iter it;
    KT_ASSERT(t, rhashtable_walk_init(&ht, &it) == 0);
    rhashtable_walk_start(&it);
    KT_EXPECT(t, rhashtable_walk_next(&it) != nullptr);
    rhashtable_walk_stop(&it);

    flush_scheduled_work();
    KT_EXPECT_EQ(t, ht.table->bucket_count, 128u);
    KT_EXPECT_EQ(t, atomic_read(&ht.size_shift), 7);
    for (unsigned i = 0; i <= 48; i++) KT_EXPECT(t, find(&ht, i) == &e[i]);

    // The walk that met the resize says so once, then starts over.
    KT_EXPECT_EQ(t, rhashtable_walk_start(&it), -EAGAIN);
    unsigned seen = 0;
    while (void* obj = rhashtable_walk_next(&it)) {
        KT_EXPECT(t, !IS_ERR(obj));
        seen++;
    }
    rhashtable_walk_stop(&it);
    rhashtable_walk_exit(&it);
    // The walk started over, so the object returned before the resize is counted again and the
    // total is the full 49.
    KT_EXPECT_EQ(t, seen, 49u);

    // Halving: 128 buckets shrink below 38 objects (38 = 128 * 3 / 10).
    entry dup = {7, {}, false};
    // Key 7 is still in the table, so the insertion is refused and this object on the stack is
    // never linked.
    KT_EXPECT(t, !rhashtable_lookup_insert(&ht, &dup.link));
    // Counts the objects left and, once decremented, names the next to go. Removal runs from the
    // highest key down, so keys 0 to left - 1 remain.
    unsigned left = 49;
    while (left > 38) rhashtable_remove(&ht, &e[--left].link);
    KT_EXPECT(t, !work_pending(&ht.resize_work));
    // Goes from 38 objects to 37, the first count below the limit.
    rhashtable_remove(&ht, &e[--left].link);
    KT_EXPECT(t, work_pending(&ht.resize_work));
    flush_scheduled_work();
    KT_EXPECT_EQ(t, ht.table->bucket_count, 64u);
    // 64 buckets shrink below 19 objects.
    while (left > 19) rhashtable_remove(&ht, &e[--left].link);
    flush_scheduled_work();
    KT_EXPECT_EQ(t, ht.table->bucket_count, 64u);
    // Goes from 19 to 18; the limit is 64 * 3 / 10, rounded down to 19.
    rhashtable_remove(&ht, &e[--left].link);
    flush_scheduled_work();
    KT_EXPECT_EQ(t, ht.table->bucket_count, 32u);
    for (unsigned i = 0; i < left; i++) KT_EXPECT(t, find(&ht, i) == &e[i]);
    rhashtable_destroy(&ht);
    rcu_barrier();
}

namespace {

// The key is the bucket number (hashes lose their lowest five bits).
u32 key_is_bucket(const void* key, u32, u32) { return *static_cast<const u32*>(key) << 5; }

// Lives on the stack of the suite that starts the thread, so complete() must be the thread's last
// use of it.
struct shrink_job {
    rhashtable* ht;
    completion done;
};

int run_shrink(void* arg) {
    auto* job = static_cast<shrink_job*>(arg);
    // The shrink is called directly instead of through the worker, so the table's mutex is taken
    // here. The outcome is judged later by the bucket count.
    mutex_lock(&job->ht->lock);
    ignore_result(rhashtable_shrink(job->ht));
    mutex_unlock(&job->ht->lock);
    complete(&job->done);
    return 0;
}

}  // namespace

// A halving joins old buckets 0 and 512 into new bucket 0. Objects removed
// from that joined chain while the halving goes on must leave no link to
// them in the old table, which lookups still read: here the old bucket 0
// would otherwise keep its head on the second object after both are gone.
KTEST_SUITE(rhashtable_remove_while_shrinking) {
    KT_ASSERT(t, cpu_online(1));
    // The suite stays on CPU 0 and the thread is bound to CPU 1, so removals and halving can run
    // at the same time.
    cpu_pin pin(0);
    static entry first = {0, {}, true}, second = {512, {}, true};
    rhashtable ht;
    rhashtable_config c = keyed_config(700);
    // Key 512 gets bucket 512 of 1024, but bucket 0 of 512, since 512 & 511 is 0. That makes the
    // two chains join.
    c.key_hash = key_is_bucket;
    KT_ASSERT(t, rhashtable_init(&ht, &c) == 0);
    rht_bucket_table* old_tbl = ht.table;
    KT_ASSERT(t, old_tbl->bucket_count == 1024u);
    rhashtable_insert(&ht, &first.link);
    rhashtable_insert(&ht, &second.link);

    shrink_job job = {&ht, {}};
    init_completion(&job.done);
    task_struct* shrinker = kthread_create(run_shrink, &job, "ktest-rht-shrink");
    KT_ASSERT(t, !IS_ERR(shrinker));
    // Bound while the new thread is still asleep, so it never runs on another CPU.
    kthread_bind(shrinker, 1);
    wake_up_process(shrinker);
    // Waits for the join of new bucket 0, giving the grace periods of the
    // other CPU's halving the quiescent states they need.
    rht_bucket_table* new_tbl;
    while ((new_tbl = read_once(ht.future_table)) == old_tbl) schedule();
    while (rht_is_a_nulls(read_once(new_tbl->buckets[0]))) schedule();
    {
        // The read section keeps the old table from being freed while its buckets are examined.
        rcu_read_guard rcu;
        KT_ASSERT(t, read_once(ht.table) == old_tbl);  // the halving still runs
        // The object at the front of the joined chain goes first, which is the order that could
        // leave the old bucket 0 pointing at the second one.
        KT_EXPECT(t, rhashtable_remove(&ht, &first.link));
        KT_EXPECT(t, rhashtable_remove(&ht, &second.link));
        KT_EXPECT(t, rht_is_a_nulls(read_once(old_tbl->buckets[0])));
        KT_EXPECT(t, rht_is_a_nulls(read_once(old_tbl->buckets[512])));
        KT_EXPECT(t, find(&ht, 0) == nullptr && find(&ht, 512) == nullptr);
    }
    // The thread must be done with both the table and the job before the table is destroyed and
    // the suite returns.
    KT_ASSERT(t, wait_for_completion_timeout(&job.done, msecs_to_jiffies(5000)) != 0);
    KT_EXPECT_EQ(t, ht.table->bucket_count, 512u);
    KT_EXPECT(t, rht_is_a_nulls(ht.table->buckets[0]));
    KT_EXPECT_EQ(t, atomic_read(&ht.element_count), 0);
    rhashtable_destroy(&ht);
}
