// Rate estimators: a timer per interval group samples each attached
// byte/packet counter pair and keeps an exponentially weighted average of
// the rates, written to the owner's rate estimate. Group i runs every
// 250 << i jiffies; samples are scaled to one unit (bytes per 1/32 s,
// packets per 1/1024 s) so that every group's averages read the same way.
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/list.h>
#include <ulvek/rbtree.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/rwlock.h>
#include <ulvek/slab.h>
#include <ulvek/timer.h>

namespace {

struct gen_estimator {
    list_link list;  // in its interval group
    gnet_stats_basic_packed* bstats;  // cleared (under est_lock) when killed: the timer skips it
    gnet_stats_rate_est64* rate_est;
    spinlock* stats_lock;
    gnet_stats_basic_cpu* cpu_bstats;
    int ewma_log;
    u64 last_bytes;
    u64 avbps;  // bytes per 1/32 s, scaled by 2^5
    u32 last_packets;
    u32 avpps;  // packets per 1/1024 s, scaled by 2^10
    rcu_callback rcu;
    rb_node node;  // leaves the tree before bstats is cleared
};

constexpr int EST_MAX_INTERVAL = 5;

constinit list_link est_groups[EST_MAX_INTERVAL + 1] = {
    LIST_HEAD_INIT(est_groups[0]), LIST_HEAD_INIT(est_groups[1]), LIST_HEAD_INIT(est_groups[2]),
    LIST_HEAD_INIT(est_groups[3]), LIST_HEAD_INIT(est_groups[4]), LIST_HEAD_INIT(est_groups[5]),
};
constinit timer_list est_timers[EST_MAX_INTERVAL + 1];  // set up at the group's first estimator
// guards: the tree and every group's list; the group timers walk under it.
DEFINE_SPINLOCK(est_tree_lock);
// guards: each estimator's bstats pointer against a timer reading through it.
DEFINE_RWLOCK(est_lock);
constinit rb_root est_root = RB_ROOT;

unsigned long group_period(int idx) { return static_cast<unsigned long>(HZ / 4) << idx; }

void est_timer(unsigned long arg) {
    int idx = static_cast<int>(arg);
    spin_lock(&est_tree_lock);
    gen_estimator* e;
    list_for_each_entry(e, &est_groups[idx], list) {
        read_lock(&est_lock);
        if (!e->bstats) {
            read_unlock(&est_lock);
            continue;
        }
        spin_lock(e->stats_lock);
        gnet_stats_basic_packed b = {};
        __gnet_stats_copy_basic(&b, e->cpu_bstats, e->bstats);

        u64 brate = (b.bytes - e->last_bytes) << (7 - idx);
        e->last_bytes = b.bytes;
        e->avbps += (brate >> e->ewma_log) - (e->avbps >> e->ewma_log);
        e->rate_est->bps = (e->avbps + 0xf) >> 5;

        u32 rate = (b.packets - e->last_packets) << (12 - idx);
        e->last_packets = b.packets;
        e->avpps += (rate >> e->ewma_log) - (e->avpps >> e->ewma_log);
        e->rate_est->pps = (e->avpps + 0x1ff) >> 10;
        spin_unlock(e->stats_lock);
        read_unlock(&est_lock);
    }
    if (!list_empty(&est_groups[idx])) mod_timer(&est_timers[idx], jiffies + group_period(idx));
    spin_unlock(&est_tree_lock);
}

// Ordered by the counters' address, then the rate estimate's.
bool key_less(const gnet_stats_basic_packed* b1, const gnet_stats_rate_est64* r1, const gen_estimator* e) {
    if (b1 != e->bstats) return reinterpret_cast<uintptr_t>(b1) < reinterpret_cast<uintptr_t>(e->bstats);
    return reinterpret_cast<uintptr_t>(r1) < reinterpret_cast<uintptr_t>(e->rate_est);
}

// Caller holds est_tree_lock.
void gen_add_node(gen_estimator* est) {
    rb_node** p = &est_root.top_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        gen_estimator* e = rb_entry(parent, gen_estimator, node);
        p = key_less(est->bstats, est->rate_est, e) ? &parent->left : &parent->right;
    }
    rb_link_node(&est->node, parent, p);
    rb_insert_color(&est->node, &est_root);
}

// Caller holds est_tree_lock.
gen_estimator* gen_find_node(const gnet_stats_basic_packed* bstats, const gnet_stats_rate_est64* rate_est) {
    rb_node* p = est_root.top_node;
    while (p) {
        gen_estimator* e = rb_entry(p, gen_estimator, node);
        if (e->bstats == bstats && e->rate_est == rate_est) return e;
        p = key_less(bstats, rate_est, e) ? p->left : p->right;
    }
    return nullptr;
}

}  // namespace

int gen_new_estimator(gnet_stats_basic_packed* bstats, gnet_stats_basic_cpu* cpu_bstats,
                      gnet_stats_rate_est64* rate_est, spinlock* stats_lock, const nlattr* opt) {
    if (!opt || nla_len(opt) < static_cast<int>(sizeof(gnet_estimator))) return -EINVAL;
    const auto* parm = static_cast<const gnet_estimator*>(nla_data(opt));
    if (parm->interval < -2 || parm->interval > 3) return -EINVAL;

    auto* est = static_cast<gen_estimator*>(kzalloc(sizeof(gen_estimator), GFP_KERNEL));
    if (!est) return -ENOBUFS;
    gnet_stats_basic_packed b = {};
    __gnet_stats_copy_basic(&b, cpu_bstats, bstats);

    int idx = parm->interval + 2;
    est->bstats = bstats;
    est->rate_est = rate_est;
    est->stats_lock = stats_lock;
    est->cpu_bstats = cpu_bstats;
    est->ewma_log = parm->ewma_log;
    est->last_bytes = b.bytes;
    est->avbps = rate_est->bps << 5;
    est->last_packets = b.packets;
    est->avpps = static_cast<u32>(rate_est->pps << 10);

    spin_lock_bh(&est_tree_lock);
    if (!est_timers[idx].callback) setup_timer(&est_timers[idx], est_timer, static_cast<unsigned long>(idx));
    if (list_empty(&est_groups[idx])) mod_timer(&est_timers[idx], jiffies + group_period(idx));
    list_add_tail(&est->list, &est_groups[idx]);
    gen_add_node(est);
    spin_unlock_bh(&est_tree_lock);
    return 0;
}
EXPORT_SYMBOL(gen_new_estimator);

void gen_kill_estimator(gnet_stats_basic_packed* bstats, gnet_stats_rate_est64* rate_est) {
    spin_lock_bh(&est_tree_lock);
    while (gen_estimator* e = gen_find_node(bstats, rate_est)) {
        rb_erase(&e->node, &est_root);
        write_lock(&est_lock);
        e->bstats = nullptr;
        write_unlock(&est_lock);
        list_del(&e->list);
        kfree_rcu(e, rcu);
    }
    spin_unlock_bh(&est_tree_lock);
}
EXPORT_SYMBOL(gen_kill_estimator);

int gen_replace_estimator(gnet_stats_basic_packed* bstats, gnet_stats_basic_cpu* cpu_bstats,
                          gnet_stats_rate_est64* rate_est, spinlock* stats_lock, const nlattr* opt) {
    gen_kill_estimator(bstats, rate_est);
    return gen_new_estimator(bstats, cpu_bstats, rate_est, stats_lock, opt);
}
EXPORT_SYMBOL(gen_replace_estimator);

bool gen_estimator_active(const gnet_stats_basic_packed* bstats, const gnet_stats_rate_est64* rate_est) {
    ASSERT_RTNL_AT("net/core/gen_estimator", 320);
    spin_lock_bh(&est_tree_lock);
    bool found = gen_find_node(bstats, rate_est) != nullptr;
    spin_unlock_bh(&est_tree_lock);
    return found;
}
EXPORT_SYMBOL(gen_estimator_active);
