// /proc/net files of the device core: "dev" with each device's traffic
// counters, "softnet_stat" with each online CPU's receive statistics,
// "ptype" with the registered protocol handlers, and "dev_mcast".
#include <net/net_namespace.h>
#include <net/wext.h>
#include <ulvek/byteorder.h>
#include <ulvek/cpumask.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/rcupdate.h>
#include <ulvek/seq_file.h>

#include "dev_internal.h"

namespace {

void dev_seq_printf_stats(seq_file* seq, net_device* dev) {
    rtnl_link_stats64 temp;
    const rtnl_link_stats64* s = dev_get_stats(dev, &temp);
    using ull = unsigned long long;
    seq_printf(seq, "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu %8llu %7llu %4llu %4llu %4llu %5llu %7llu %10llu\n",
               dev->name, ull(s->rx_bytes), ull(s->rx_packets), ull(s->rx_errors),
               ull(s->rx_dropped + s->rx_missed_errors), ull(s->rx_fifo_errors),
               ull(s->rx_length_errors + s->rx_over_errors + s->rx_crc_errors + s->rx_frame_errors),
               ull(s->rx_compressed), ull(s->multicast), ull(s->tx_bytes), ull(s->tx_packets), ull(s->tx_errors),
               ull(s->tx_dropped), ull(s->tx_fifo_errors), ull(s->collisions),
               ull(s->tx_carrier_errors + s->tx_aborted_errors + s->tx_window_errors + s->tx_heartbeat_errors),
               ull(s->tx_compressed));
}

// Devices in the order of the name hash's buckets, newest name first
// within a bucket.
int dev_seq_show(seq_file* seq, void*) {
    seq_puts(seq,
             "Inter-|   Receive                                                |  Transmit\n"
             " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
             "colls carrier compressed\n");
    rcu_read_lock();
    for (int bucket = 0; bucket < NETDEV_HASHENTRIES; bucket++) {
        net_device* dev;
        hlist_for_each_entry_rcu(dev, &init_net.dev_name_head[bucket], name_hlist) dev_seq_printf_stats(seq, dev);
    }
    rcu_read_unlock();
    return 0;
}

// One line per online CPU, without its number.
int softnet_seq_show(seq_file* seq, void*) {
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_online(cpu)) continue;
        const softnet_data* sd = softnet_data_of(static_cast<int>(cpu));
        rcu_read_lock();
        const sd_flow_limit* fl = rcu_dereference(sd->flow_limit);
        const unsigned flow_limit_count = fl ? static_cast<unsigned>(fl->count) : 0u;
        rcu_read_unlock();
        seq_printf(seq, "%08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n", sd->processed, sd->dropped,
                   sd->time_squeeze, 0u, 0u, 0u, 0u, 0u, sd->cpu_collision, sd->received_rps, flow_limit_count);
    }
    return 0;
}

void ptype_line(packet_type* pt, void* arg) {
    auto* seq = static_cast<seq_file*>(arg);
    if (pt->type == htons(ETH_P_ALL))
        seq_puts(seq, "ALL ");
    else
        seq_printf(seq, "%04x", ntohs(pt->type));
    seq_printf(seq, " %-8s %pf\n", pt->dev ? pt->dev->name : "", reinterpret_cast<void*>(pt->func));
}

int ptype_seq_show(seq_file* seq, void*) {
    seq_puts(seq, "Type Device      Function\n");
    ptype_for_each_global(ptype_line, seq);
    return 0;
}

// Each device's multicast addresses, one line each, in the devices' name
// order as "dev" has them.
int dev_mc_seq_show(seq_file* seq, void*) {
    rcu_read_lock();
    for (int bucket = 0; bucket < NETDEV_HASHENTRIES; bucket++) {
        net_device* dev;
        hlist_for_each_entry_rcu(dev, &init_net.dev_name_head[bucket], name_hlist) {
            spin_lock_bh(&dev->addr_list_lock);
            netdev_hw_addr* ha;
            netdev_for_each_mc_addr(ha, dev) {
                seq_printf(seq, "%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name, ha->refcount, ha->global_use ? 1 : 0);
                for (int i = 0; i < dev->addr_len; i++) seq_printf(seq, "%02x", ha->addr[i]);
                seq_putc(seq, '\n');
            }
            spin_unlock_bh(&dev->addr_list_lock);
        }
    }
    rcu_read_unlock();
    return 0;
}

int dev_proc_init() {
    struct {
        const char* name;
        const file_operations* fops;
    } files[] = {{"net/dev", &single_show_fops<dev_seq_show>},
                 {"net/softnet_stat", &single_show_fops<softnet_seq_show>},
                 {"net/ptype", &single_show_fops<ptype_seq_show>},
                 {"net/dev_mcast", &single_show_fops<dev_mc_seq_show>}};
    for (auto& f : files)
        if (!proc_create(f.name, 0444, nullptr, f.fops)) {
            pr_err("net: /proc/%s could not be made\n", f.name);
            return -ENOMEM;
        }
    return wext_proc_init(&init_net);
}

}  // namespace

fs_initcall(dev_proc_init);
