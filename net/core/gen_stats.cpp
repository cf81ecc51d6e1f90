// Statistics dumps: an owner's basic, rate, queue and application counters
// written into a netlink message as attributes nested in the caller's
// statistics attribute, optionally with the flat summary older readers
// expect. The owner's lock is held from the start of a dump to its finish
// (or its failure), so the figures come from one moment.
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <ulvek/cpumask.h>
#include <ulvek/export.h>
#include <ulvek/percpu.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

// A failed dump gives up its copy and its lock; the caller then does not
// finish it.
int copy_failed(gnet_dump* d) {
    kfree(d->xstats);
    d->xstats = nullptr;
    d->xstats_len = 0;
    spin_unlock_bh(d->lock);
    return -1;
}

int gnet_stats_copy(gnet_dump* d, int type, const void* buf, int size) {
    if (nla_put(d->skb, type, size, buf)) return copy_failed(d);
    return 0;
}

}  // namespace

int gnet_stats_start_copy_compat(skbuff* skb, int type, int tc_stats_type, int xstats_type, spinlock* lock,
                                 gnet_dump* d) {
    memset(d, 0, sizeof(*d));
    spin_lock_bh(lock);
    d->lock = lock;
    d->skb = skb;
    d->compat_tc_stats = tc_stats_type;
    d->compat_xstats = xstats_type;
    if (type) {
        // An empty attribute of the caller's type, its length set at the finish.
        d->tail = reinterpret_cast<nlattr*>(skb->tail);
        if (gnet_stats_copy(d, type, nullptr, 0) < 0) return -1;
    }
    return 0;
}
EXPORT_SYMBOL(gnet_stats_start_copy_compat);

int gnet_stats_start_copy(skbuff* skb, int type, spinlock* lock, gnet_dump* d) {
    return gnet_stats_start_copy_compat(skb, type, 0, 0, lock, d);
}
EXPORT_SYMBOL(gnet_stats_start_copy);

void __gnet_stats_copy_basic(gnet_stats_basic_packed* bstats, gnet_stats_basic_cpu* cpu,
                             const gnet_stats_basic_packed* b) {
    if (!cpu) {
        bstats->bytes = b->bytes;
        bstats->packets = b->packets;
        return;
    }
    u64 bytes = 0;
    u32 packets = 0;
    unsigned i;
    for_each_possible_cpu(i) {
        const gnet_stats_basic_cpu* bcpu = per_cpu_ptr(cpu, i);
        u64 b_bytes;
        u32 b_packets;
        unsigned start;
        do {
            start = read_seqcount_begin(&bcpu->syncp);
            b_bytes = bcpu->bstats.bytes;
            b_packets = bcpu->bstats.packets;
        } while (read_seqcount_retry(&bcpu->syncp, start));
        bytes += b_bytes;
        packets += b_packets;
    }
    bstats->bytes = bytes;
    bstats->packets = packets;
}
EXPORT_SYMBOL(__gnet_stats_copy_basic);

int gnet_stats_copy_basic(gnet_dump* d, gnet_stats_basic_cpu* cpu, gnet_stats_basic_packed* b) {
    gnet_stats_basic_packed bstats = {};
    __gnet_stats_copy_basic(&bstats, cpu, b);
    if (d->compat_tc_stats) {
        d->summary.bytes = bstats.bytes;
        d->summary.packets = bstats.packets;
    }
    if (!d->tail) return 0;
    gnet_stats_basic sb = {};
    sb.bytes = bstats.bytes;
    sb.packets = bstats.packets;
    return gnet_stats_copy(d, TCA_STATS_BASIC, &sb, sizeof(sb));
}
EXPORT_SYMBOL(gnet_stats_copy_basic);

int gnet_stats_copy_rate_est(gnet_dump* d, const gnet_stats_basic_packed* b, const gnet_stats_rate_est64* r) {
    if (b && !gen_estimator_active(b, r)) return 0;
    gnet_stats_rate_est est = {};
    est.bps = r->bps > 0xffffffffu ? 0xffffffffu : static_cast<u32>(r->bps);
    est.pps = static_cast<u32>(r->pps);
    if (d->compat_tc_stats) {
        d->summary.bps = est.bps;
        d->summary.pps = est.pps;
    }
    if (!d->tail) return 0;
    int res = gnet_stats_copy(d, TCA_STATS_RATE_EST, &est, sizeof(est));
    if (res < 0 || est.bps == r->bps) return res;
    // The 32-bit figure saturated: the exact one follows.
    return gnet_stats_copy(d, TCA_STATS_RATE_EST64, r, sizeof(*r));
}
EXPORT_SYMBOL(gnet_stats_copy_rate_est);

int gnet_stats_copy_queue(gnet_dump* d, gnet_stats_queue* cpu_q, const gnet_stats_queue* q, u32 qlen) {
    gnet_stats_queue qstats = {};
    if (cpu_q) {
        unsigned i;
        for_each_possible_cpu(i) {
            const gnet_stats_queue* qcpu = per_cpu_ptr(cpu_q, i);
            qstats.backlog += qcpu->backlog;
            qstats.drops += qcpu->drops;
            qstats.requeues += qcpu->requeues;
            qstats.overlimits += qcpu->overlimits;
        }
    } else {
        qstats = *q;
    }
    qstats.qlen = qlen;
    if (d->compat_tc_stats) {
        d->summary.drops = qstats.drops;
        d->summary.qlen = qstats.qlen;
        d->summary.backlog = qstats.backlog;
        d->summary.overlimits = qstats.overlimits;
    }
    if (!d->tail) return 0;
    return gnet_stats_copy(d, TCA_STATS_QUEUE, &qstats, sizeof(qstats));
}
EXPORT_SYMBOL(gnet_stats_copy_queue);

int gnet_stats_copy_app(gnet_dump* d, const void* st, int len) {
    if (d->compat_xstats) {
        kfree(d->xstats);
        d->xstats = kmemdup(st, static_cast<size_t>(len), GFP_ATOMIC);
        if (!d->xstats) return copy_failed(d);
        d->xstats_len = len;
    }
    if (!d->tail) return 0;
    return gnet_stats_copy(d, TCA_STATS_APP, st, len);
}
EXPORT_SYMBOL(gnet_stats_copy_app);

int gnet_stats_finish_copy(gnet_dump* d) {
    if (d->tail) nla_nest_end(d->skb, d->tail);
    if (d->compat_tc_stats && gnet_stats_copy(d, d->compat_tc_stats, &d->summary, sizeof(d->summary)) < 0)
        return -1;
    if (d->compat_xstats && d->xstats &&
        gnet_stats_copy(d, d->compat_xstats, d->xstats, d->xstats_len) < 0)
        return -1;
    kfree(d->xstats);
    d->xstats = nullptr;
    d->xstats_len = 0;
    spin_unlock_bh(d->lock);
    return 0;
}
EXPORT_SYMBOL(gnet_stats_finish_copy);
