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

// Backs four text files under /proc/net with seq_file iterators: start finds the record at a
// position, next advances, show prints one record and stop ends the pass. The device and multicast
// files share one walk over the name hash of init_net and differ only in their show function; the
// other two step over CPU ids and over a handler index. A file_operations template ties each open
// function to the common seq_file calls. The files are made by pernet operations registered at
// fs_initcall time, and a failed proc_create undoes the entries made before it.
void dev_seq_printf_stats(seq_file* seq, net_device* dev) {
    rtnl_link_stats64 temp;
    const rtnl_link_stats64* s = dev_get_stats(dev, &temp);
    using ull = unsigned long long;
    // The sixteen numbers line up with the header's columns, so several counters share one: 3 in
    // rx_dropped and 2 in rx_missed_errors print as a drop of 5. The frame and carrier columns are
    // sums of four error counters each.
    seq_printf(seq, "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu %8llu %7llu %4llu %4llu %4llu %5llu %7llu %10llu\n",
               dev->name, ull(s->rx_bytes), ull(s->rx_packets), ull(s->rx_errors),
               ull(s->rx_dropped + s->rx_missed_errors), ull(s->rx_fifo_errors),
               ull(s->rx_length_errors + s->rx_over_errors + s->rx_crc_errors + s->rx_frame_errors),
               ull(s->rx_compressed), ull(s->multicast), ull(s->tx_bytes), ull(s->tx_packets), ull(s->tx_errors),
               ull(s->tx_dropped), ull(s->tx_fifo_errors), ull(s->collisions),
               ull(s->tx_carrier_errors + s->tx_aborted_errors + s->tx_window_errors + s->tx_heartbeat_errors),
               ull(s->tx_compressed));
}

// The device walk of "dev" and "dev_mcast", under RCU from start to stop.
// A position holds a name-hash bucket above its low 23 bits and a 1-based
// offset in the bucket below them; 0 is the header. Devices come in bucket
// order, newest name first within a bucket.
constexpr int BUCKET_SPACE = 32 - NETDEV_HASHBITS - 1;
// With 23 offset bits, position 16777218 is (2 << 23) + 2: bucket 2, second device.
constexpr loff_t bucket_of(loff_t pos) { return pos >> BUCKET_SPACE; }
constexpr loff_t offset_of(loff_t pos) { return pos & ((loff_t{1} << BUCKET_SPACE) - 1); }

// Counts from the head of the bucket on each call, as no pointer is kept between reads. The count
// is raised before it is compared, so offset 0 matches nothing. The caller must pass a bucket
// below NETDEV_HASHENTRIES.
net_device* dev_from_same_bucket(loff_t pos) {
    loff_t offset = 0;
    net_device* dev;
    hlist_for_each_entry_rcu(dev, &init_net.dev_name_head[bucket_of(pos)], name_hlist) {
        if (++offset == offset_of(pos)) return dev;
    }
    return nullptr;
}

// Leaves *pos on the device it returns. If bucket 0 holds two devices, position 3 finds nothing
// and becomes (1 << 23) | 1 = 8388609, the first place in bucket 1; empty buckets are passed the
// same way.
net_device* dev_from_bucket(loff_t* pos) {
    while (bucket_of(*pos) < NETDEV_HASHENTRIES) {
        if (net_device* dev = dev_from_same_bucket(*pos)) return dev;
        *pos = ((bucket_of(*pos) + 1) << BUCKET_SPACE) | 1;
    }
    return nullptr;
}

void* dev_seq_start(seq_file*, loff_t* pos) {
    // Taken before any return, since seq_file calls stop even when start gives null, and stop
    // unlocks unconditionally.
    rcu_read_lock();
    if (!*pos) return SEQ_HEAD_TOKEN;
    if (bucket_of(*pos) >= NETDEV_HASHENTRIES) return nullptr;
    return dev_from_bucket(pos);
}

void* dev_seq_next(seq_file*, void*, loff_t* pos) {
    // From the header, 0 becomes 1, which is bucket 0, offset 1. The previous record is not
    // needed, because the position alone names the next one.
    ++*pos;
    return dev_from_bucket(pos);
}

void dev_seq_stop(seq_file*, void*) { rcu_read_unlock(); }

int dev_seq_show(seq_file* seq, void* v) {
    if (v == SEQ_HEAD_TOKEN)
        seq_puts(seq,
                 "Inter-|   Receive                                                |  Transmit\n"
                 " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
                 "colls carrier compressed\n");
    else
        dev_seq_printf_stats(seq, static_cast<net_device*>(v));
    return 0;
}

constexpr seq_operations dev_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_seq_show,
};

// One line per online CPU, without its number: the position is a CPU id.
softnet_data* softnet_get_online(loff_t* pos) {
    // Moves *pos onto the CPU found, so that the next step continues behind it. With CPUs 0 and 2
    // online, next raises 0 to 1, and the loop skips 1 and stops at 2.
    for (; *pos < static_cast<loff_t>(nr_cpu_ids); ++*pos)
        if (cpu_online(static_cast<unsigned>(*pos))) return softnet_data_of(static_cast<int>(*pos));
    return nullptr;
}

void* softnet_seq_start(seq_file*, loff_t* pos) { return softnet_get_online(pos); }

void* softnet_seq_next(seq_file*, void*, loff_t* pos) {
    ++*pos;
    return softnet_get_online(pos);
}

void softnet_seq_stop(seq_file*, void*) {}

int softnet_seq_show(seq_file* seq, void* v) {
    const auto* sd = static_cast<const softnet_data*>(v);
    // The flow limit table is reached through an RCU pointer, so its count is copied inside the
    // read section and the pointer is not used after it. A CPU without a table shows 0.
    rcu_read_lock();
    const sd_flow_limit* fl = rcu_dereference(sd->flow_limit);
    const unsigned flow_limit_count = fl ? static_cast<unsigned>(fl->count) : 0u;
    rcu_read_unlock();
    // The five constant zeros hold their columns, so the fields behind them keep their place for
    // programs that read by position.
    seq_printf(seq, "%08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n", sd->processed, sd->dropped,
               sd->time_squeeze, 0u, 0u, 0u, 0u, 0u, sd->cpu_collision, sd->received_rps, flow_limit_count);
    return 0;
}

constexpr seq_operations softnet_seq_ops = {
    .start = softnet_seq_start,
    .stop = softnet_seq_stop,
    .next = softnet_seq_next,
    .show = softnet_seq_show,
};

// The handlers bound to no device, under RCU from start to stop; position
// 0 is the header.
void* ptype_seq_start(seq_file*, loff_t* pos) {
    rcu_read_lock();
    // The header shifts the handlers by one: position 1 is index 0.
    return *pos ? ptype_get_idx(*pos - 1) : SEQ_HEAD_TOKEN;
}

void* ptype_seq_next(seq_file*, void*, loff_t* pos) {
    ++*pos;
    return ptype_get_idx(*pos - 1);
}

void ptype_seq_stop(seq_file*, void*) { rcu_read_unlock(); }

int ptype_seq_show(seq_file* seq, void* v) {
    if (v == SEQ_HEAD_TOKEN) {
        seq_puts(seq, "Type Device      Function\n");
        return 0;
    }
    auto* pt = static_cast<packet_type*>(v);
    // The type is kept in network byte order, so the constant is converted for the comparison and
    // the type for printing; IPv4 shows as 0800.
    if (pt->type == htons(ETH_P_ALL))
        seq_puts(seq, "ALL ");
    else
        seq_printf(seq, "%04x", ntohs(pt->type));
    seq_printf(seq, " %-8s %pf\n", pt->dev ? pt->dev->name : "", reinterpret_cast<void*>(pt->func));
    return 0;
}

constexpr seq_operations ptype_seq_ops = {
    .start = ptype_seq_start,
    .stop = ptype_seq_stop,
    .next = ptype_seq_next,
    .show = ptype_seq_show,
};

// Each device's multicast addresses, one line each, over the same walk as
// "dev" (no header).
int dev_mc_seq_show(seq_file* seq, void* v) {
    // The token is not a device and must not reach the cast below.
    if (v == SEQ_HEAD_TOKEN) return 0;
    auto* dev = static_cast<net_device*>(v);
    // RCU from dev_seq_start keeps the device in memory but does not hold its address list still;
    // this lock does, for all lines of the device.
    spin_lock_bh(&dev->addr_list_lock);
    netdev_hw_addr* ha;
    netdev_for_each_mc_addr(ha, dev) {
        seq_printf(seq, "%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name, ha->refcount, ha->global_use ? 1 : 0);
        for (int i = 0; i < dev->addr_len; i++) seq_printf(seq, "%02x", ha->addr[i]);
        seq_putc(seq, '\n');
    }
    spin_unlock_bh(&dev->addr_list_lock);
    return 0;
}

constexpr seq_operations dev_mc_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_mc_seq_show,
};

int dev_seq_open(inode*, file* f) { return seq_open(f, &dev_seq_ops); }
int softnet_seq_open(inode*, file* f) { return seq_open(f, &softnet_seq_ops); }
int dev_mc_seq_open(inode*, file* f) { return seq_open(f, &dev_mc_seq_ops); }
int ptype_seq_open(inode*, file* f) { return seq_open(f, &ptype_seq_ops); }

// The open function is a template argument, so each file gets its own constant table, and only
// that member differs.
template <int (*Open)(inode*, file*)>
constexpr file_operations record_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = Open,
    .release = seq_release,
};

struct proc_file {
    const char* name;
    const file_operations* fops;
};
constexpr proc_file dev_proc_files[] = {{"net/dev", &record_fops<dev_seq_open>},
                                        {"net/softnet_stat", &record_fops<softnet_seq_open>},
                                        {"net/ptype", &record_fops<ptype_seq_open>}};
constexpr size_t n_dev_proc_files = sizeof(dev_proc_files) / sizeof(dev_proc_files[0]);

// A namespace's device files; those made are removed again, last first,
// when one cannot be.
void dev_proc_net_exit(net*) {
    for (size_t i = n_dev_proc_files; i--;) remove_proc_entry(dev_proc_files[i].name, nullptr);
}

int dev_proc_net_init(net* ns) {
    for (size_t i = 0; i < n_dev_proc_files; i++) {
        // If index 2 fails, the loop below removes 1 and then 0; the failed entry itself was never
        // made.
        if (proc_create(dev_proc_files[i].name, 0444, nullptr, dev_proc_files[i].fops)) continue;
        while (i--) remove_proc_entry(dev_proc_files[i].name, nullptr);
        return -ENOMEM;
    }
    int err = wext_proc_init(ns);
    if (err) dev_proc_net_exit(ns);
    return err;
}

int dev_mc_net_init(net*) {
    return proc_create("net/dev_mcast", 0, nullptr, &record_fops<dev_mc_seq_open>) ? 0 : -ENOMEM;
}

void dev_mc_net_exit(net*) { remove_proc_entry("net/dev_mcast", nullptr); }

pernet_operations dev_proc_ops = {
    .list = LIST_HEAD_INIT(dev_proc_ops.list),
    .init = dev_proc_net_init,
    .exit = dev_proc_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

pernet_operations dev_mc_net_ops = {
    .list = LIST_HEAD_INIT(dev_mc_net_ops.list),
    .init = dev_mc_net_init,
    .exit = dev_mc_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

int dev_proc_init() {
    int err = register_pernet_subsys(&dev_proc_ops);
    if (err) return err;
    err = register_pernet_subsys(&dev_mc_net_ops);
    // Either both sets of operations stay registered or neither does.
    if (err) unregister_pernet_subsys(&dev_proc_ops);
    return err;
}

}  // namespace

fs_initcall(dev_proc_init);
