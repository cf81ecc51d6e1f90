// Statistics dumps and rate estimators for queueing objects: a dump writes
// an owner's counters into a netlink message as nested statistics
// attributes (and, when asked, the flat summary), under the owner's lock;
// an estimator turns a byte and packet counter pair into smoothed rates on
// a timer.
#pragma once

#include <uapi/ulvek/gen_stats.h>
#include <ulvek/compiler.h>
#include <ulvek/seqlock.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

struct skbuff;
struct nlattr;

// An owner's counters; packed so that records embedding them keep their shape.
struct gnet_stats_basic_packed {
    u64 bytes;
    u32 packets;
} __attribute__((packed));

// One CPU's share of per-CPU counters, read consistently through syncp.
struct gnet_stats_basic_cpu {
    gnet_stats_basic_packed bstats;
    seqcount syncp;
};

struct gnet_dump {
    spinlock* lock;  // held from start to finish, bottom halves off
    skbuff* skb;
    nlattr* tail;  // the open statistics attribute, or none
    int compat_tc_stats;  // attribute type of the flat summary, 0 for none
    int compat_xstats;    // attribute type of the application data there, 0 for none
    void* xstats;
    int xstats_len;
    tc_stats summary;  // the flat summary, written at the finish
};

extern "C" {
// 0, or -1 with the lock released; after -1 the dump must not be finished.
__must_check int gnet_stats_start_copy(skbuff* skb, int type, spinlock* lock, gnet_dump* d);
__must_check int gnet_stats_start_copy_compat(skbuff* skb, int type, int tc_stats_type, int xstats_type,
                                              spinlock* lock, gnet_dump* d);
__must_check int gnet_stats_copy_basic(gnet_dump* d, gnet_stats_basic_cpu* cpu, gnet_stats_basic_packed* b);
void __gnet_stats_copy_basic(gnet_stats_basic_packed* bstats, gnet_stats_basic_cpu* cpu,
                             const gnet_stats_basic_packed* b);
__must_check int gnet_stats_copy_rate_est(gnet_dump* d, const gnet_stats_basic_packed* b,
                                          const gnet_stats_rate_est64* r);
__must_check int gnet_stats_copy_queue(gnet_dump* d, gnet_stats_queue* cpu_q, const gnet_stats_queue* q, u32 qlen);
__must_check int gnet_stats_copy_app(gnet_dump* d, const void* st, int len);
__must_check int gnet_stats_finish_copy(gnet_dump* d);

// opt is the estimator options attribute; -EINVAL for a short payload or an
// interval outside -2..3, -ENOBUFS without memory.
__must_check int gen_new_estimator(gnet_stats_basic_packed* bstats, gnet_stats_basic_cpu* cpu_bstats,
                                   gnet_stats_rate_est64* rate_est, spinlock* stats_lock, const nlattr* opt);
void gen_kill_estimator(gnet_stats_basic_packed* bstats, gnet_stats_rate_est64* rate_est);
__must_check int gen_replace_estimator(gnet_stats_basic_packed* bstats, gnet_stats_basic_cpu* cpu_bstats,
                                       gnet_stats_rate_est64* rate_est, spinlock* stats_lock, const nlattr* opt);
// Caller holds the RTNL.
bool gen_estimator_active(const gnet_stats_basic_packed* bstats, const gnet_stats_rate_est64* rate_est);
}
