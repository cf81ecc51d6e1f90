// Statistics dumps and rate estimators: the nested attributes and the flat
// summary, the 64-bit rate written only when the 32-bit one saturates, a
// dump that runs out of room giving its lock back, per-CPU counters summed,
// and estimators of three groups and weights reaching the rates their
// first tick should give, then stopping when killed.
#include <net/gen_stats.h>
#include <ulvek/cpumask.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/percpu.h>
#include <ulvek/rtnetlink.h>

#include "net/core/tests/stats_attrs.h"
#include "tests/kernel/log-count.h"

using namespace qdisc_test;

namespace {

constexpr int TCA_STATS = 3;
constexpr int TCA_XSTATS = 4;

struct dump_result {
    gnet_stats_basic basic;
    gnet_stats_rate_est rate;
    gnet_stats_rate_est64 rate64;
    gnet_stats_queue queue;
    tc_stats summary;
    u32 app, xstats;
    bool has_basic, has_rate, has_rate64, has_queue, has_summary, has_app, has_xstats;
};

dump_result read_dump(const skbuff* skb) {
    dump_result r = {};
    const nlattr* nest = find_attr(skb->data, static_cast<int>(skb->len), TCA_STATS2);
    r.has_basic = attr_as(find_nested(nest, TCA_STATS_BASIC), &r.basic);
    r.has_rate = attr_as(find_nested(nest, TCA_STATS_RATE_EST), &r.rate);
    r.has_rate64 = attr_as(find_nested(nest, TCA_STATS_RATE_EST64), &r.rate64);
    r.has_queue = attr_as(find_nested(nest, TCA_STATS_QUEUE), &r.queue);
    r.has_app = attr_as(find_nested(nest, TCA_STATS_APP), &r.app);
    r.has_summary = attr_as(find_attr(skb->data, static_cast<int>(skb->len), TCA_STATS), &r.summary);
    r.has_xstats = attr_as(find_attr(skb->data, static_cast<int>(skb->len), TCA_XSTATS), &r.xstats);
    return r;
}

}  // namespace

KTEST_SUITE(stats_dump) {
    DEFINE_SPINLOCK(lock);
    gnet_stats_basic_packed b = {};
    b.bytes = 0x123456789ull;
    b.packets = 77;
    const gnet_stats_queue q = {9, 900, 3, 2, 1};
    const u32 app = 0xa5a5f00d;

    // A rate above 32 bits saturates the short record and adds the long one;
    // a smaller one writes only the short record.
    static const struct {
        u64 bps;
        u32 short_bps;
        bool long_rate;
    } rates[] = {{5000000000ull, 0xffffffffu, true}, {4000000000ull, 4000000000u, false}};
    for (const auto& c : rates) {
        skbuff* skb = alloc_skb(512, GFP_KERNEL);
        KT_ASSERT(t, skb);
        const gnet_stats_rate_est64 r = {c.bps, 12};
        gnet_dump d;
        KT_ASSERT(t, gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, &lock, &d) == 0);
        KT_EXPECT(t, gnet_stats_copy_basic(&d, nullptr, &b) == 0);
        KT_EXPECT(t, gnet_stats_copy_rate_est(&d, nullptr, &r) == 0);
        KT_EXPECT(t, gnet_stats_copy_queue(&d, nullptr, &q, 5) == 0);
        KT_EXPECT(t, gnet_stats_copy_app(&d, &app, sizeof(app)) == 0);
        KT_EXPECT(t, gnet_stats_finish_copy(&d) == 0);
        KT_EXPECT(t, spin_trylock(&lock));
        spin_unlock(&lock);

        dump_result res = read_dump(skb);
        KT_EXPECT(t, res.has_basic && res.basic.bytes == b.bytes && res.basic.packets == 77);
        KT_EXPECT(t, res.has_rate && res.rate.bps == c.short_bps && res.rate.pps == 12);
        KT_EXPECT_EQ(t, res.has_rate64, c.long_rate);
        if (c.long_rate) KT_EXPECT(t, res.rate64.bps == c.bps && res.rate64.pps == 12);
        // The queue length is the one given, not the record's.
        KT_EXPECT(t, res.has_queue && res.queue.qlen == 5 && res.queue.backlog == 900 && res.queue.drops == 3 &&
                         res.queue.requeues == 2 && res.queue.overlimits == 1);
        KT_EXPECT(t, res.has_app && res.app == app);
        KT_EXPECT(t, res.has_summary && res.summary.bytes == b.bytes && res.summary.packets == 77 &&
                         res.summary.bps == c.short_bps && res.summary.pps == 12 && res.summary.qlen == 5 &&
                         res.summary.backlog == 900 && res.summary.drops == 3 && res.summary.overlimits == 1);
        KT_EXPECT(t, res.has_xstats && res.xstats == app);
        kfree_skb(skb);
    }

    // Counters given with no estimator attached: no rate at all.
    {
        skbuff* skb = alloc_skb(512, GFP_KERNEL);
        KT_ASSERT(t, skb);
        const gnet_stats_rate_est64 r = {1000, 1};
        gnet_dump d;
        KT_ASSERT(t, gnet_stats_start_copy(skb, TCA_STATS2, &lock, &d) == 0);
        rtnl_lock();
        KT_EXPECT(t, gnet_stats_copy_rate_est(&d, &b, &r) == 0);
        rtnl_unlock();
        KT_EXPECT(t, gnet_stats_finish_copy(&d) == 0);
        dump_result res = read_dump(skb);
        KT_EXPECT(t, !res.has_rate && !res.has_summary);
        kfree_skb(skb);
    }

    // Out of room part way: -1 and the lock given back.
    {
        skbuff* skb = alloc_skb(512, GFP_KERNEL);
        KT_ASSERT(t, skb);
        skb_put(skb, skb_tailroom(skb) - 30);
        gnet_dump d;
        KT_ASSERT(t, gnet_stats_start_copy(skb, TCA_STATS2, &lock, &d) == 0);
        KT_EXPECT(t, gnet_stats_copy_basic(&d, nullptr, &b) == 0);
        KT_EXPECT_EQ(t, gnet_stats_copy_queue(&d, nullptr, &q, 5), -1);
        KT_EXPECT(t, spin_trylock(&lock));
        spin_unlock(&lock);
        kfree_skb(skb);
    }

    // Per-CPU counters are summed over every CPU.
    auto* cpu = alloc_percpu<gnet_stats_basic_cpu>();
    KT_ASSERT(t, cpu);
    unsigned i, n = 0;
    for_each_possible_cpu(i) {
        per_cpu_ptr(cpu, i)->bstats.bytes = 1000ull << (20 + i);
        per_cpu_ptr(cpu, i)->bstats.packets = 10 + i;
        n++;
    }
    gnet_stats_basic_packed sum = {};
    __gnet_stats_copy_basic(&sum, cpu, &b);
    u64 want_bytes = 0;
    u32 want_packets = 0;
    for (unsigned k = 0; k < n; k++) {
        want_bytes += 1000ull << (20 + k);
        want_packets += 10 + k;
    }
    KT_EXPECT(t, sum.bytes == want_bytes && sum.packets == want_packets);
    free_percpu(cpu);
}

// Every group scales its samples to the same unit: 250,000 bytes in a
// quarter-second period and 500,000 in a half-second one both read as
// 1,000,000 bytes per second (packets alike); a weight of 2^-2 takes a
// quarter of the first sample.
KTEST_SUITE(rate_estimators) {
    DEFINE_SPINLOCK(lock);
    struct owner {
        gnet_stats_basic_packed b;
        gnet_stats_rate_est64 r;
    } fast = {}, slow = {}, damped = {}, spare = {};

    // Refused options: an interval outside -2..3, a short payload.
    static const struct {
        int interval, ewma_log, payload;
    } bad[] = {{4, 0, 2}, {-3, 0, 2}, {0, 0, 1}};
    for (const auto& c : bad) {
        estimator_opt opt(c.interval, c.ewma_log, c.payload);
        KT_EXPECT_EQ(t, gen_new_estimator(&spare.b, nullptr, &spare.r, &lock, &opt.hdr), -EINVAL);
    }
    KT_EXPECT_EQ(t, gen_new_estimator(&spare.b, nullptr, &spare.r, &lock, nullptr), -EINVAL);

    estimator_opt quarter(-2, 0), half(-1, 0), half_damped(-1, 2);
    KT_ASSERT(t, gen_new_estimator(&fast.b, nullptr, &fast.r, &lock, &quarter.hdr) == 0);
    KT_ASSERT(t, gen_new_estimator(&slow.b, nullptr, &slow.r, &lock, &half.hdr) == 0);
    KT_ASSERT(t, gen_new_estimator(&damped.b, nullptr, &damped.r, &lock, &half_damped.hdr) == 0);
    rtnl_lock();
    KT_EXPECT(t, gen_estimator_active(&fast.b, &fast.r) && gen_estimator_active(&slow.b, &slow.r));
    KT_EXPECT(t, !gen_estimator_active(&fast.b, &slow.r) && !gen_estimator_active(&spare.b, &spare.r));
    rtnl_unlock();
    // Asked without RTNL: reported at its place, and still answered.
    const int reports = log_count("RTNL: assertion failed at net/core/gen_estimator (320)");
    KT_EXPECT(t, gen_estimator_active(&fast.b, &fast.r));
    KT_EXPECT_EQ(t, log_count("RTNL: assertion failed at net/core/gen_estimator (320)"), reports + 1);

    spin_lock_bh(&lock);
    fast.b.bytes += 250000;
    fast.b.packets += 250;
    slow.b.bytes += 500000;
    slow.b.packets += 500;
    damped.b.bytes += 500000;
    damped.b.packets += 500;
    spin_unlock_bh(&lock);

    // The quarter-second group ticks first, then the half-second one.
    msleep(300);
    KT_EXPECT_EQ(t, fast.r.bps, 1000000ull);
    KT_EXPECT_EQ(t, fast.r.pps, 1000ull);
    msleep(250);
    KT_EXPECT_EQ(t, slow.r.bps, 1000000ull);
    KT_EXPECT_EQ(t, slow.r.pps, 1000ull);
    KT_EXPECT_EQ(t, damped.r.bps, 250000ull);
    KT_EXPECT_EQ(t, damped.r.pps, 250ull);
    // Nothing moved since: the undamped averages fell to nothing.
    KT_EXPECT_EQ(t, fast.r.bps, 0ull);

    // Killed estimators write no more.
    gen_kill_estimator(&slow.b, &slow.r);
    gen_kill_estimator(&fast.b, &fast.r);
    gen_kill_estimator(&damped.b, &damped.r);
    rtnl_lock();
    KT_EXPECT(t, !gen_estimator_active(&slow.b, &slow.r) && !gen_estimator_active(&fast.b, &fast.r));
    rtnl_unlock();
    spin_lock_bh(&lock);
    fast.b.bytes += 5000000;
    spin_unlock_bh(&lock);
    msleep(300);
    KT_EXPECT_EQ(t, fast.r.bps, 0ull);
}
