// Destination entries: the collector's back-off while a dead entry stays
// referenced, destruction when the last reference goes, entries that need
// no collector, devices going down and away under dead entries, and
// copy-on-write metrics.
#include <ulvek/errno.h>

#include "neigh_fixture.h"
#include "tests/kernel/log-count.h"

using namespace neigh_test;

namespace {

constexpr unsigned long hz = HZ;
int destroyed;
void count_destroy(dst*) { destroyed++; }

// Waits until the collector's delay changes from `from`; the jiffies it took.
long wait_gc_change(unsigned long from, unsigned long limit) {
    unsigned long start = jiffies, expires, inc;
    for (;;) {
        dst_gc_state(&expires, &inc);
        if (expires != from) return static_cast<long>(jiffies - start);
        if (time_after(jiffies, start + limit)) return -1;
        msleep(5);
    }
}

}  // namespace

KTEST_SUITE(dst_gc_backoff) {
    dst_ops* ops = route_family();
    ops->destroy = count_destroy;
    destroyed = 0;
    net_device* dev = dev_up("dstt%d");
    KT_ASSERT(t, dev);
    s64 before = percpu_counter_sum(&ops->pcpuc_entries);
    dst* d = route(dev, 0);
    KT_ASSERT(t, d);
    KT_EXPECT_EQ(t, percpu_counter_sum(&ops->pcpuc_entries), before + 1);
    KT_EXPECT(t, dst_metrics_read_only(d));
    KT_EXPECT_EQ(t, d->obsolete, DST_OBSOLETE_NONE);

    // Dead but referenced: the collector starts 0.1 s later and backs off
    // 0.6 s, 1.6 s, 3.1 s (the increment grows by 0.5 s each time).
    __dst_free(d);
    KT_EXPECT_EQ(t, d->obsolete, DST_OBSOLETE_DEAD);
    unsigned long expires, inc;
    dst_gc_state(&expires, &inc);
    KT_EXPECT_EQ(t, expires, hz / 10);
    KT_EXPECT_EQ(t, inc, hz / 2);
    static const unsigned long delays[] = {HZ / 10, HZ * 6 / 10, HZ * 16 / 10, HZ * 31 / 10};
    for (unsigned long delay : delays) {
        dst_gc_state(&expires, &inc);
        KT_EXPECT_EQ(t, expires, delay);
        long took = wait_gc_change(expires, delay + HZ);
        KT_EXPECT(t, took >= static_cast<long>(delay) - 5 && took <= static_cast<long>(delay) + 20);
    }
    dst_gc_state(&expires, &inc);
    KT_EXPECT_EQ(t, expires, hz * 51 / 10);
    KT_EXPECT_EQ(t, destroyed, 0);

    // The device goes down: the dead entry discards. Then it goes away:
    // the entry moves to the loopback device, so unregistration finishes.
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    KT_EXPECT(t, d->output == dst_discard_sk && d->input == dst_discard);
    dev_down(dev);
    KT_EXPECT(t, d->dev == init_net.loopback_dev);

    // The last reference: destroyed at the next run; the collector idles.
    dst_release(d);
    KT_EXPECT_EQ(t, destroyed, 0);
    unsigned long start = jiffies;
    for (;;) {
        dst_gc_state(&expires, &inc);
        if (inc == 120 * hz || time_after(jiffies, start + 7 * HZ)) break;
        msleep(50);
    }
    KT_EXPECT_EQ(t, inc, 120 * hz);
    KT_EXPECT_EQ(t, destroyed, 1);
    KT_EXPECT_EQ(t, percpu_counter_sum(&ops->pcpuc_entries), before);
    ops->destroy = nullptr;
}

// Entries that are not cached go with their last reference, after a grace
// period; uncounted entries leave the family's count alone; a release
// below zero only warns.
KTEST_SUITE(dst_release_nocache) {
    dst_ops* ops = route_family();
    ops->destroy = count_destroy;
    destroyed = 0;
    s64 before = percpu_counter_sum(&ops->pcpuc_entries);
    dst* d = static_cast<dst*>(dst_alloc(ops, nullptr, 1, DST_OBSOLETE_NONE, DST_NOCACHE | DST_NOCOUNT));
    KT_ASSERT(t, d);
    KT_EXPECT_EQ(t, percpu_counter_sum(&ops->pcpuc_entries), before);
    dst_hold(d);
    dst_release(d);
    rcu_barrier();
    KT_EXPECT_EQ(t, destroyed, 0);
    dst_release(d);
    rcu_barrier();
    KT_EXPECT_EQ(t, destroyed, 1);

    // A cached entry is not freed by its last release.
    d = route(nullptr, 0);
    KT_ASSERT(t, d);
    dst_release(d);
    rcu_barrier();
    KT_EXPECT_EQ(t, destroyed, 1);
    KT_EXPECT_EQ(t, atomic_read(&d->__refcnt), 0);
    KT_EXPECT(t, dst_destroy(d) == nullptr);
    KT_EXPECT_EQ(t, destroyed, 2);
    KT_EXPECT_EQ(t, percpu_counter_sum(&ops->pcpuc_entries), before);

    // One release too many is reported where the tree names it, and frees
    // nothing.
    d = route(nullptr, 0);
    KT_ASSERT(t, d);
    const int warned = log_count("at net/core/dst:287 ");
    dst_release(d);
    dst_release(d);
    KT_EXPECT_EQ(t, log_count("at net/core/dst:287 "), warned + 1);
    KT_EXPECT_EQ(t, destroyed, 2);
    atomic_set(&d->__refcnt, 0);
    KT_EXPECT(t, dst_destroy(d) == nullptr);
    ops->destroy = nullptr;
}

// The first write to shared metrics makes a private copy; of two copies
// made from the same shared array, the second loses and gets the first.
KTEST_SUITE(dst_metrics_cow) {
    dst_ops* ops = route_family();
    ops->cow_metrics = dst_cow_metrics_generic;
    dst* d = route(nullptr, 0);
    KT_ASSERT(t, d);
    unsigned long shared = d->_metrics;
    KT_EXPECT(t, shared & DST_METRICS_READ_ONLY);
    u32* mine = dst_cow_metrics_generic(d, shared);
    KT_ASSERT(t, mine);
    KT_EXPECT(t, !dst_metrics_read_only(d));
    u32* theirs = dst_cow_metrics_generic(d, shared);  // raced: the word moved
    KT_EXPECT(t, theirs == mine);
    dst_metric_set(d, 2, 1400);
    KT_EXPECT_EQ(t, dst_metric_raw(d, 2), 1400u);
    KT_EXPECT_EQ(t, dst_default_metrics[1], 0u);
    __dst_destroy_metrics_generic(d, d->_metrics);
    KT_EXPECT(t, dst_metrics_read_only(d));
    KT_EXPECT_EQ(t, dst_metric_raw(d, 2), 0u);
    dst_release(d);
    ignore_result(dst_destroy(d));
    ops->cow_metrics = nullptr;
}
