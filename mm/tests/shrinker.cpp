// Shrinkers: how much of a cache reclaim asks for, in what batches, and
// what it carries over to the next call; list_lru walks bounded by their
// count.
#include <ulvek/ktest.h>
#include <ulvek/list_lru.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/swap.h>

namespace {

struct probe {
    shrinker s;
    unsigned long freeable;
    unsigned calls;
    unsigned long asked;       // sum of the scan targets
    unsigned long first_call;  // the first call's target
};

probe* probe_of(shrinker* s) { return container_of(s, probe, s); }

unsigned long probe_count(shrinker* s, shrink_request*) { return probe_of(s)->freeable; }

unsigned long probe_scan(shrinker* s, shrink_request* sc) {
    probe* p = probe_of(s);
    if (!p->calls++) p->first_call = sc->scan_target;
    p->asked += sc->scan_target;
    return sc->scan_target;
}

isolate_result take(list_link* item, list_lru_part* part, spinlock*, void* arg) {
    ++*static_cast<int*>(arg);
    list_lru_isolate(part, item);
    return isolate_result::removed;
}

}  // namespace

KTEST_SUITE(shrink_slab_targets_batches_and_deferral) {
    struct {
        const char* what;
        unsigned long freeable, scanned, eligible;
        long batch;
        int deferred_before;
        unsigned calls;
        unsigned long asked, first_call;
        int deferred_after;
    } const cases[] = {
        // Nothing to free: not scanned, and what was carried over stays.
        {"empty cache", 0, 1000, 1000, 0, 77, 0, 0, 0, 77},
        // delta = 2000 * 10000 / 1001 = 19980, under twice the cache: 156
        // batches of 128, and the 12 left over wait for the next call.
        {"large cache", 10000, 1000, 1000, 0, 0, 156, 19968, 128, 12},
        // A cache smaller than a batch is scanned whole in one call...
        {"small cache, whole", 50, 500, 999, 128, 0, 1, 50, 50, 0},
        // ...but a share below both the batch and the cache waits.
        {"small cache, part", 50, 400, 999, 128, 0, 0, 0, 0, 40},
        // Work carried over counts: with little new pressure up to half
        // the cache, with more up to twice the cache.
        {"carried over, light", 100, 32, 1000, 10, 1000, 5, 50, 10, 0},
        {"carried over, heavy", 100, 1000, 1000, 10, 1000, 20, 200, 10, 0},
    };
    for (const auto& c : cases) {
        probe p = {};
        p.s.count_items = probe_count;
        p.s.scan_items = probe_scan;
        p.s.seek_cost = DEFAULT_SEEKS;
        p.s.batch = c.batch;
        p.freeable = c.freeable;
        KT_ASSERT(t, register_shrinker(&p.s) == 0);
        atomic_set(p.s.deferred_count, c.deferred_before);
        ignore_result(shrink_slab(gfp_kernel, 0, nullptr, c.scanned, c.eligible));
        int deferred = atomic_read(p.s.deferred_count);
        unregister_shrinker(&p.s);
        unsigned failures = t->failures;
        KT_EXPECT_EQ(t, p.calls, c.calls);
        KT_EXPECT_EQ(t, p.asked, c.asked);
        KT_EXPECT_EQ(t, p.first_call, c.first_call);
        KT_EXPECT_EQ(t, deferred, c.deferred_after);
        if (t->failures != failures) pr_err("shrink_slab case: %s\n", c.what);
    }
}

KTEST_SUITE(list_lru_walk_stops_at_its_count) {
    list_lru lru = {};
    KT_ASSERT(t, list_lru_init(&lru) == 0);
    list_link items[3];
    for (auto& i : items) {
        INIT_LIST_HEAD(&i);
        KT_EXPECT(t, list_lru_add(&lru, &i));
    }
    KT_EXPECT(t, !list_lru_add(&lru, &items[0]));
    int called = 0;
    unsigned long n = 0;
    KT_EXPECT_EQ(t, list_lru_walk_node(&lru, 0, take, &called, &n), 0UL);
    KT_EXPECT_EQ(t, called, 0);
    n = 2;
    KT_EXPECT_EQ(t, list_lru_walk_node(&lru, 0, take, &called, &n), 2UL);
    KT_EXPECT_EQ(t, n, 0UL);
    KT_EXPECT_EQ(t, called, 2);
    KT_EXPECT_EQ(t, list_lru_count(&lru), 1UL);
    // The walk starts at the head: the oldest two went.
    KT_EXPECT(t, list_empty(&items[0]) && list_empty(&items[1]));
    KT_EXPECT(t, list_lru_del(&lru, &items[2]));
    KT_EXPECT(t, !list_lru_del(&lru, &items[2]));
    list_lru_destroy(&lru);
}
