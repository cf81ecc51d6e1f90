// The core network settings under /proc/sys/net/core: buffer-size ceilings
// and defaults, option memory, busy polling, the receive path's budgets,
// receive flow steering with the per-CPU flow limits, and the namespace's
// listen backlog limit.
#include <asm/uaccess.h>
#include <net/net_namespace.h>
#include <net/rps.h>
#include <net/sock.h>
#include <ulvek/bitmap.h>
#include <ulvek/cpumask.h>
#include <ulvek/ethtool.h>
#include <ulvek/init.h>
#include <ulvek/log2.h>
#include <ulvek/mutex.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/ratelimit.h>
#include <ulvek/slab.h>
#include <ulvek/vmalloc.h>

#include "dev_internal.h"

int sysctl_wmem_max = 163840;
int sysctl_rmem_max = 163840;
int sysctl_wmem_default = 163840;
int sysctl_rmem_default = 163840;
int sysctl_optmem_max = 10240;
unsigned sysctl_net_busy_read;
unsigned sysctl_net_busy_poll;

namespace {

// The socket flow table is replaced whole; readers on the receive path
// see the old or the new one under RCU.
constinit DEFINE_MUTEX(sock_flow_mutex);
constexpr int RPS_SOCK_FLOW_MAX = 1 << 29;

void sock_flow_table_release(rcu_head* rcu) { vfree(container_of(rcu, rps_sock_flow_table, rcu)); }

int rps_sock_flow_sysctl(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    mutex_guard guard(&sock_flow_mutex);
    rps_sock_flow_table* orig = rps_sock_flow_table_;
    int size = orig ? static_cast<int>(orig->mask + 1) : 0;
    ctl_table tmp = *table;
    tmp.data = &size;
    tmp.maxlen = sizeof(size);
    int ret = proc_dointvec(&tmp, write, buffer, lenp, ppos);
    if (!write || ret) return ret;
    if (size < 0 || size > RPS_SOCK_FLOW_MAX) return -EINVAL;
    rps_sock_flow_table* sock_table = nullptr;
    if (size) {
        const u32 entries = roundup_pow_of_two(static_cast<u32>(size));
        sock_table = orig;
        if (!orig || orig->mask + 1 != entries) {
            sock_table = static_cast<rps_sock_flow_table*>(vmalloc(RPS_SOCK_FLOW_TABLE_SIZE(entries)));
            if (!sock_table) return -ENOMEM;
            rps_cpu_mask = nr_cpu_ids > 1 ? roundup_pow_of_two(nr_cpu_ids) - 1 : 0;
            sock_table->mask = entries - 1;
        }
        for (u32 i = 0; i < entries; i++) sock_table->ents[i] = RPS_NO_SOCK_CPU;
    }
    if (sock_table != orig) {
        rcu_assign_pointer(rps_sock_flow_table_, sock_table);
        if (sock_table) rps_needed_inc();
        if (orig) {
            rps_needed_dec();
            call_rcu(&orig->rcu, sock_flow_table_release);
        }
    }
    return 0;
}

// guards: the CPUs' flow-limit tables and the length new ones get
constinit DEFINE_MUTEX(flow_limit_update_mutex);

int flow_limit_cpu_sysctl(ctl_table*, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    cpumask mask;
    unsigned cpu;
    if (write) {
        int ret = bitmap_parse_user(static_cast<const char*>(buffer), static_cast<unsigned>(*lenp),
                                    cpumask_bits(&mask), static_cast<int>(nr_cpu_ids));
        if (ret) return ret;
        mutex_guard guard(&flow_limit_update_mutex);
        const size_t len = sizeof(sd_flow_limit) + static_cast<size_t>(netdev_flow_limit_table_len);
        for_each_possible_cpu(cpu) {
            softnet_data* sd = softnet_data_of(static_cast<int>(cpu));
            sd_flow_limit* cur = sd->flow_limit;
            if (cur && !cpumask_test_cpu(cpu, &mask)) {
                RCU_INIT_POINTER(sd->flow_limit, nullptr);
                synchronize_rcu();
                kvfree(cur);
            } else if (!cur && cpumask_test_cpu(cpu, &mask)) {
                // A long table need not be physically contiguous.
                cur = static_cast<sd_flow_limit*>(kzalloc(len, GFP_KERNEL | __GFP_NOWARN));
                if (!cur) cur = static_cast<sd_flow_limit*>(vzalloc(len));
                if (!cur) return -ENOMEM;
                cur->num_buckets = static_cast<unsigned>(netdev_flow_limit_table_len);
                rcu_assign_pointer(sd->flow_limit, cur);
            }
        }
        return 0;
    }
    if (*ppos || !*lenp) {
        *lenp = 0;
        return 0;
    }
    cpumask_clear(&mask);
    rcu_read_lock();
    for_each_possible_cpu(cpu) if (rcu_dereference(softnet_data_of(static_cast<int>(cpu))->flow_limit))
        cpumask_set_cpu(cpu, &mask);
    rcu_read_unlock();
    char kbuf[128];
    size_t len = min(sizeof(kbuf) - 1, *lenp);
    len = static_cast<size_t>(scnprintf(kbuf, len, "%*pb", static_cast<int>(nr_cpu_ids), cpumask_bits(&mask)));
    if (len < *lenp) kbuf[len++] = '\n';
    if (copy_to_user(buffer, kbuf, len)) return -EFAULT;
    *lenp = len;
    *ppos += static_cast<loff_t>(len);
    return 0;
}

int flow_limit_table_len_sysctl(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    mutex_guard guard(&flow_limit_update_mutex);
    const int old = netdev_flow_limit_table_len;
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    // The length is a count of buckets: -2^31 is no power of two either.
    if (!ret && write &&
        (netdev_flow_limit_table_len <= 0 || !is_power_of_2(static_cast<u32>(netdev_flow_limit_table_len)))) {
        netdev_flow_limit_table_len = old;
        ret = -EINVAL;
    }
    return ret;
}

// The key as colon-separated hexadecimal bytes, read only.
int proc_do_rss_key(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    char buf[NETDEV_RSS_KEY_LEN * 3];
    snprintf(buf, sizeof(buf), "%*phC", static_cast<int>(NETDEV_RSS_KEY_LEN), netdev_rss_key);
    ctl_table fake = *table;
    fake.data = buf;
    fake.maxlen = sizeof(buf);
    return proc_dostring(&fake, write, buffer, lenp, ppos);
}

int min_sndbuf = SOCK_MIN_SNDBUF;
int min_rcvbuf = SOCK_MIN_RCVBUF;
int zero;
int one = 1;
int somaxconn_max = 65535;

ctl_table net_core_table[] = {
    {.procname = "wmem_max", .data = &sysctl_wmem_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_sndbuf},
    {.procname = "rmem_max", .data = &sysctl_rmem_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_rcvbuf},
    {.procname = "wmem_default", .data = &sysctl_wmem_default, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_sndbuf},
    {.procname = "rmem_default", .data = &sysctl_rmem_default, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_rcvbuf},
    {.procname = "dev_weight", .data = &weight_p, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "netdev_max_backlog", .data = &netdev_max_backlog, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "netdev_rss_key", .maxlen = NETDEV_RSS_KEY_LEN * 3, .mode = 0444, .proc_handler = proc_do_rss_key},
    {.procname = "netdev_tstamp_prequeue", .data = &netdev_tstamp_prequeue, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "message_cost", .data = &net_ratelimit_state.interval, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "message_burst", .data = &net_ratelimit_state.burst, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "optmem_max", .data = &sysctl_optmem_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tstamp_allow_data", .data = &sysctl_tstamp_allow_data, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &one},
    {.procname = "rps_sock_flow_entries", .maxlen = sizeof(int), .mode = 0644, .proc_handler = rps_sock_flow_sysctl},
    {.procname = "flow_limit_cpu_bitmap", .mode = 0644, .proc_handler = flow_limit_cpu_sysctl},
    {.procname = "flow_limit_table_len", .data = &netdev_flow_limit_table_len, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = flow_limit_table_len_sysctl},
    // A negative time would make every poll spin for ages: kept at 0 or more.
    {.procname = "busy_poll", .data = &sysctl_net_busy_poll, .maxlen = sizeof(unsigned), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {.procname = "busy_read", .data = &sysctl_net_busy_read, .maxlen = sizeof(unsigned), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {.procname = "netdev_budget", .data = &netdev_budget, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "warnings", .data = &net_msg_warn, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {},
};

// The initial namespace's own rows: the only namespace, so the template
// itself is registered and no copy is made.
ctl_table netns_core_table[] = {
    {.procname = "somaxconn", .data = &init_net.core.sysctl_somaxconn, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &somaxconn_max},
    {},
};

int sysctl_core_net_init(net* ns) {
    ns->core.sysctl_somaxconn = 128;
    ns->core.sysctl_hdr = register_net_sysctl(ns, "net/core", netns_core_table);
    return ns->core.sysctl_hdr ? 0 : -ENOMEM;
}

void sysctl_core_net_exit(net* ns) { unregister_net_sysctl_table(ns->core.sysctl_hdr); }

pernet_operations sysctl_core_ops = {
    .list = LIST_HEAD_INIT(sysctl_core_ops.list),
    .init = sysctl_core_net_init,
    .exit = sysctl_core_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

int sysctl_core_init() {
    register_net_sysctl(&init_net, "net/core", net_core_table);
    return register_pernet_subsys(&sysctl_core_ops);
}

}  // namespace

fs_initcall(sysctl_core_init);
