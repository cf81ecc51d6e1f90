// The metadata block cache: one entry per block, shared finds by key, an
// exclusive get that waits for readers and a reader that waits for the
// writer, reuse of idle entries at the size limit, and the device shrink
// that passes over a held entry.
#include <ulvek/err.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/mbcache.h>
#include <ulvek/sched.h>

#include "tests/kernel/cpu-pin.h"

namespace {

// Devices are only identities to the cache.
char dev_a_id, dev_b_id;
bdev* const dev_a = reinterpret_cast<bdev*>(&dev_a_id);
bdev* const dev_b = reinterpret_cast<bdev*>(&dev_b_id);

constexpr int kBits = 2;  // 4 buckets: at most 64 entries
constexpr int kMax = 16 << kBits;

mb_cache_entry* add(mb_cache* c, bdev* dev, sector_t block, u32 key) {
    mb_cache_entry* ce = mb_cache_entry_alloc(c, GFP_KERNEL);
    if (!ce) return nullptr;
    if (mb_cache_entry_insert(ce, dev, block, key)) {
        mb_cache_entry_free(ce);
        return nullptr;
    }
    mb_cache_entry_release(ce);
    return ce;
}

// A find by key 7, or a get of block 10, on dev_a from a thread.
struct waiter {
    mb_cache* cache;
    bool get;
    mb_cache_entry* found;
    int done;
};

int wait_in_thread(void* arg) {
    auto* w = static_cast<waiter*>(arg);
    w->found = w->get ? mb_cache_entry_get(w->cache, dev_a, 10) : mb_cache_entry_find_first(w->cache, dev_a, 7);
    write_once(w->done, 1);
    return 0;
}

// Starts the waiter on the other CPU; true when it is still waiting a few
// ticks later.
bool still_waiting(waiter* w) {
    task_struct* k = kthread_create(wait_in_thread, w, "kt-mbwait");
    if (IS_ERR(k)) return false;
    kthread_bind(k, 1);
    wake_up_process(k);
    schedule_timeout_uninterruptible(5);
    return !read_once(w->done);
}

void wait_done(waiter* w) {
    while (!read_once(w->done)) schedule_timeout_uninterruptible(1);
}

}  // namespace

KTEST_SUITE(mbcache_entries) {
    mb_cache* c = mb_cache_create("kt-mbcache", kBits);
    KT_ASSERT(t, c);
    mb_cache_entry* e1 = add(c, dev_a, 10, 7);
    KT_ASSERT(t, e1);
    // A second entry for the block is refused; the first stays.
    mb_cache_entry* dup = mb_cache_entry_alloc(c, GFP_KERNEL);
    KT_ASSERT(t, dup);
    KT_EXPECT_EQ(t, mb_cache_entry_insert(dup, dev_a, 10, 9), -EBUSY);
    mb_cache_entry_free(dup);
    KT_EXPECT(t, mb_cache_entry_find_first(c, dev_a, 9) == nullptr);
    KT_EXPECT(t, mb_cache_entry_get(c, dev_a, 10) == e1);
    mb_cache_entry_release(e1);
    // The same block number on another device is another block.
    mb_cache_entry* e2 = add(c, dev_b, 10, 7);
    KT_ASSERT(t, e2);

    // Finds by key are per device and shared.
    mb_cache_entry* r1 = mb_cache_entry_find_first(c, dev_a, 7);
    mb_cache_entry* r2 = mb_cache_entry_find_first(c, dev_a, 7);
    KT_EXPECT(t, r1 == e1 && r2 == e1);
    KT_EXPECT_EQ(t, e1->e_used, 2);
    KT_EXPECT(t, mb_cache_entry_find_next(r2, dev_a, 7) == nullptr);
    KT_EXPECT_EQ(t, e1->e_used, 1);

    if (num_online_cpus() > 1) {
        cpu_pin pin(0);
        // An exclusive get waits for the reader (r1 still holds e1)...
        waiter g = {c, true, nullptr, 0};
        KT_EXPECT(t, still_waiting(&g));
        mb_cache_entry_release(r1);
        wait_done(&g);
        KT_EXPECT(t, g.found == e1);
        // ...and a reader for the writer.
        waiter f = {c, false, nullptr, 0};
        KT_EXPECT(t, still_waiting(&f));
        mb_cache_entry_release(g.found);
        wait_done(&f);
        KT_EXPECT(t, f.found == e1);
        mb_cache_entry_release(f.found);
    } else {
        mb_cache_entry_release(r1);
    }
    KT_EXPECT_EQ(t, e1->e_used, 0);

    // Taken out of the block table while held, an entry is gone at once
    // for lookups and freed at its release.
    mb_cache_entry* w = mb_cache_entry_get(c, dev_b, 10);
    KT_ASSERT(t, w == e2);
    mb_cache_entry_free(w);
    KT_EXPECT(t, mb_cache_entry_get(c, dev_b, 10) == nullptr);
    KT_EXPECT(t, mb_cache_entry_find_first(c, dev_b, 7) == nullptr);

    // At the limit an allocation reuses the oldest idle entry (e1 here).
    int added = 1;
    for (sector_t b = 100; added < kMax; b++, added++) KT_ASSERT(t, add(c, dev_a, b, 1));
    mb_cache_entry* more = mb_cache_entry_alloc(c, GFP_KERNEL);
    KT_ASSERT(t, more == e1);
    KT_EXPECT(t, mb_cache_entry_get(c, dev_a, 10) == nullptr);
    KT_EXPECT_EQ(t, mb_cache_entry_insert(more, dev_b, 5, 1), 0);
    mb_cache_entry_release(more);

    // The device shrink frees dev_a's idle entries and passes over a held
    // one, which goes back on the LRU at its release.
    mb_cache_entry* held = mb_cache_entry_get(c, dev_a, 100);
    KT_ASSERT(t, held);
    mb_cache_shrink(dev_a);
    KT_EXPECT(t, mb_cache_entry_get(c, dev_a, 101) == nullptr);
    KT_EXPECT(t, mb_cache_entry_find_first(c, dev_b, 1) == more);
    mb_cache_entry_release(more);
    mb_cache_entry_release(held);
    mb_cache_shrink(dev_a);
    KT_EXPECT(t, mb_cache_entry_get(c, dev_a, 100) == nullptr);
    mb_cache_shrink(dev_b);
    KT_EXPECT(t, mb_cache_entry_find_first(c, dev_b, 1) == nullptr);
    mb_cache_destroy(c);
}
