// The network device registry: allocation with the driver's private area
// and queue arrays, names and interface indexes, the namespace's device
// list and hashes, the device notifier chain, and unregistration in two
// phases (unlink under RTNL, then wait for the last reference without it).
#include <net/net_namespace.h>
#include <net/sch_generic.h>
#include <net/sock.h>
#include <ulvek/export.h>
#include <ulvek/bitmap.h>
#include <ulvek/bug.h>
#include <ulvek/ctype.h>
#include <ulvek/dcache.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/ethtool.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/netdevice.h>
#include <ulvek/panic.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/rwlock.h>
#include <ulvek/seqlock.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>
#include <ulvek/wait.h>
#include <uapi/ulvek/rtnetlink.h>

#include "dev_internal.h"

// Takes a network device from allocation to final release, with reg_state recording how far it has
// got. alloc_netdev_mqs builds it, register_netdevice links it into the namespace's list and both
// hashes, rollback_registered_many takes it out again, netdev_run_todo waits for its references,
// and free_netdev lets the memory go. RTNL serialises registration and the notifier chain;
// dev_base_lock covers the link updates, while the lookups ending in _rcu need only an RCU read
// section. Grace periods therefore stand between unlinking a device and tearing it down.
constinit DEFINE_RWLOCK(dev_base_lock);  // guards: device lists and hashes (writers block bottom halves)

namespace {

constinit raw_notifier_chain netdev_chain = RAW_NOTIFIER_INIT;  // guards: RTNL
constinit LIST_HEAD(net_todo_list);                            // guards: RTNL
constinit DECLARE_WAIT_QUEUE_HEAD(netdev_unregistering_wq);
// Written around a change of dev->name in dev_change_name; netdev_get_name copies the name again
// if the count moved meanwhile, so it does not return half of an old name and half of a new one.
seqcount devnet_rename_seq;
// Cleared by net_dev_init. While it is set, register_netdevice and rollback_registered_many stop
// on BUG_ON, and a new notifier is put on the chain without a replay of existing devices.
int dev_boot_phase = 1;

// Boot device settings from "netdev=" and "ether=".
struct ifmap_setting {
    unsigned long mem_start, mem_end;
    unsigned short base_addr;
    u8 irq, dma, port;
};
struct netdev_boot_setup_slot {
    char name[IFNAMSIZ];
    ifmap_setting map;
};
// A slot whose name is empty or begins with a space is free. The table is filled from the front
// and searched from the front, so of two settings for one name the earlier wins.
netdev_boot_setup_slot dev_boot_setup[NETDEV_BOOT_SETUP_MAX];

// The bucket is the top NETDEV_HASHBITS bits of a 32-bit product, so it stays inside the table.
// The length is bounded by IFNAMSIZ, as are the strncmp calls of the lookups.
hash_list_head* dev_name_hash(net* ns, const char* name) {
    u32 hash = full_name_hash(reinterpret_cast<const unsigned char*>(name), static_cast<unsigned>(strnlen(name, IFNAMSIZ)));
    return &ns->dev_name_head[(hash * 0x9E370001u) >> (32 - NETDEV_HASHBITS)];
}

// The mask works as a modulo only for a power-of-two table. With 256 buckets, for instance,
// indexes 1 and 257 share bucket 1, which is why lookups still compare ifindex.
hash_list_head* dev_index_hash(net* ns, int ifindex) {
    return &ns->dev_index_head[ifindex & (NETDEV_HASHENTRIES - 1)];
}

// Zero is skipped: a count that comes round to 0 is stepped once more, so a reader of the sequence
// does not meet 0 after a change.
void dev_base_seq_inc(net* ns) {
    while (++ns->dev_base_seq == 0) {
    }
}

// Makes the device findable by list, name and index. The name and ifindex must be final by now,
// because they choose the buckets; the caller has already taken the registry's reference with
// dev_hold.
void list_netdevice(net_device* dev) {
    net* ns = dev_net(dev);
    ASSERT_RTNL();
    write_lock_bh(&dev_base_lock);
    list_add_tail_rcu(&dev->dev_list, &ns->dev_base_head);
    hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(ns, dev->name));
    hlist_add_head_rcu(&dev->index_hlist, dev_index_hash(ns, dev->ifindex));
    write_unlock_bh(&dev_base_lock);
    dev_base_seq_inc(ns);
}

void unlist_netdevice(net_device* dev) {
    ASSERT_RTNL();
    write_lock_bh(&dev_base_lock);
    // Lookups under RCU may stand on the device: they go on past it.
    list_del_rcu(&dev->dev_list);
    hlist_del_rcu(&dev->name_hlist);
    hlist_del_rcu(&dev->index_hlist);
    write_unlock_bh(&dev_base_lock);
    dev_base_seq_inc(dev_net(dev));
}

// Calls one listener directly, past the chain, so that a listener coming or going can be given a
// replay that the others do not hear.
int call_netdevice_notifier(notifier* nb, unsigned long val, net_device* dev) {
    netdev_notifier_info info = {dev};
    return nb->notifier_call(nb, val, &info);
}

// A name's unit for a "%d" pattern; the lowest free one, 32768 when all
// of 0..32767 are taken.
int __dev_alloc_name(net* ns, const char* name, char* buf) {
    const char* p = strnchr(name, IFNAMSIZ - 1, '%');
    if (p) {
        // The name later goes to sscanf and snprintf as the format with a single int argument, so
        // one "%d" is the only conversion let through; "eth%s" and "a%db%d" give -EINVAL.
        if (p[1] != 'd' || strchr(p + 2, '%')) return -EINVAL;
        // One page used as a bitmap, a bit for each unit: 4096 bytes hold 32768 units.
        constexpr int max_netdevices = 8 * PAGE_SIZE;
        auto* inuse = reinterpret_cast<unsigned long*>(get_zeroed_page(GFP_ATOMIC));
        if (!inuse) return -ENOMEM;
        net_device* d;
        list_for_each_entry(d, &ns->dev_base_head, dev_list) {
            int i;
            if (!sscanf(d->name, name, &i)) continue;
            if (i < 0 || i >= max_netdevices) continue;
            char tmp[IFNAMSIZ];
            snprintf(tmp, IFNAMSIZ, name, i);
            // Only a name that prints back identically takes a unit. With the pattern "eth%d",
            // "eth01" scans as 1 but prints as "eth1", so it does not block unit 1. With eth0 and
            // eth2 present, bits 0 and 2 are set and the first zero bit gives eth1.
            if (!strncmp(tmp, d->name, IFNAMSIZ)) set_bit(i, inuse);
        }
        int i = static_cast<int>(find_first_zero_bit(inuse, max_netdevices));
        free_page(reinterpret_cast<unsigned long>(inuse));
        if (buf != name) snprintf(buf, IFNAMSIZ, name, i);
        // Checked again because snprintf cuts the result to IFNAMSIZ: a long prefix can lose
        // digits and land on a name already taken.
        if (!__dev_get_by_name(ns, buf)) return i;
        return -ENFILE;
    }
    if (buf != name) strlcpy(buf, name, IFNAMSIZ);
    if (!__dev_get_by_name(ns, buf)) return 0;
    return -ENFILE;
}

// The name is built in a local buffer, since the pattern may be dev->name itself, as it is when
// register_netdevice calls. On failure dev->name keeps its pattern.
int dev_alloc_name_ns(net* ns, net_device* dev, const char* name) {
    char buf[IFNAMSIZ];
    int ret = __dev_alloc_name(ns, name, buf);
    if (ret >= 0) strlcpy(dev->name, buf, IFNAMSIZ);
    return ret;
}

// Success is any value from 0 up: a pattern returns the unit it chose, a plain name returns 0.
// Callers must therefore test for a negative result, not for non-zero.
int dev_get_valid_name(net* ns, net_device* dev, const char* name) {
    if (!dev_valid_name(name)) return -EINVAL;
    if (strchr(name, '%')) return dev_alloc_name_ns(ns, dev, name);
    // A device being registered is not in the hash yet, so it does not collide with its own name
    // here.
    if (__dev_get_by_name(ns, name)) return -EEXIST;
    if (dev->name != name) strlcpy(dev->name, name, IFNAMSIZ);
    return 0;
}

// Starts after the last index handed out, so a freed index is not given out again at once: after 7
// comes 8, or 9 if 8 is held. Indexes are kept above 0, which leaves 0 to mean "not chosen yet" in
// register_netdevice.
int dev_new_index(net* ns) {
    int ifindex = ns->ifindex;
    for (;;) {
        if (++ifindex <= 0) ifindex = 1;
        if (!__dev_get_by_index(ns, ifindex)) return ns->ifindex = ifindex;
    }
}

void netdev_freemem(net_device* dev) {
    dev_addr_flush(dev);
    // The device was moved up inside its block to reach the alignment; padded is that distance,
    // and only the block's own start may be freed.
    char* addr = reinterpret_cast<char*>(dev) - dev->padded;
    kvfree(addr);
}

// Zeroed memory from kzalloc, or from vzalloc when a large contiguous block cannot be had. Either
// kind may come back, so the result has to be freed with kvfree.
void* alloc_table(size_t bytes) {
    void* p = kzalloc(bytes, GFP_KERNEL | __GFP_NOWARN);
    return p ? p : vzalloc(bytes);
}

int netif_alloc_netdev_queues(net_device* dev) {
    unsigned count = dev->num_tx_queues;
    if (count < 1 || count > 0xffff) return -EINVAL;
    dev->_tx = static_cast<netdev_queue*>(alloc_table(count * sizeof(netdev_queue)));
    if (!dev->_tx) return -ENOMEM;
    for (unsigned i = 0; i < count; i++) {
        netdev_queue* q = &dev->_tx[i];
        q->dev = dev;
        spin_lock_init(&q->_xmit_lock);
        // No CPU holds the transmit lock yet; 0 would name the first CPU as its owner.
        q->xmit_lock_owner = -1;
        q->numa_node = -1;
        dql_init(&q->dql, HZ);
    }
    spin_lock_init(&dev->tx_global_lock);
    return 0;
}

int netif_alloc_rx_queues(net_device* dev) {
    unsigned count = dev->num_rx_queues;
    dev->_rx = static_cast<netdev_rx_queue*>(alloc_table(count * sizeof(netdev_rx_queue)));
    if (!dev->_rx) return -ENOMEM;
    for (unsigned i = 0; i < count; i++) dev->_rx[i].dev = dev;
    return 0;
}

// Statistics must be reachable without an ethtool table of the driver's:
// a device without one gets this table with no operations.
constexpr ethtool_ops default_ethtool_ops_storage{};
// Compared by address in netdev_set_default_ethtool_ops, which is how a table set by the driver is
// told from this stand-by one.
const ethtool_ops* const default_ethtool_ops = &default_ethtool_ops_storage;

// Unregisters a batch under RTNL, sharing two grace periods among all its devices instead of
// paying for them one by one. The devices leave in state NETREG_UNREGISTERING; the caller must
// pass them to net_set_todo or, as the failure path of register_netdevice does, finish them
// itself.
void rollback_registered_many(list_link* head) {
    net_device *dev, *tmp;
    BUG_ON(dev_boot_phase);
    ASSERT_RTNL();
    list_for_each_entry_safe(dev, tmp, head, unreg_list) {
        if (dev->reg_state == NETREG_UNINITIALIZED) {
            pr_debug("unregister_netdevice: device %s/%p never was registered\n", dev->name, static_cast<void*>(dev));
            WARN_ON(1);
            // A device that never was registered is dropped from the batch, so the later passes
            // and the caller's walk do not touch it. The loop needs the _safe form because of this
            // removal.
            list_del(&dev->unreg_list);
            continue;
        }
        dev->dismantle = true;
        BUG_ON(dev->reg_state != NETREG_REGISTERED);
    }
    LIST_HEAD(close_head);
    // Closing uses a list of its own, through close_list, so that unreg_list still holds the whole
    // batch for the passes below.
    list_for_each_entry(dev, head, unreg_list) list_add_tail(&dev->close_list, &close_head);
    dev_close_many(&close_head);
    list_for_each_entry(dev, head, unreg_list) {
        unlist_netdevice(dev);
        dev->reg_state = NETREG_UNREGISTERING;
    }
    // After this no RCU reader that found a device through the list or hashes is still running, so
    // the queues and protocol state can be torn down.
    synchronize_net();
    list_for_each_entry(dev, head, unreg_list) {
        dev_shutdown(dev);
        call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
        // Built before the driver lets go of the device, sent after.
        skbuff* skb = nullptr;
        // The same condition guards RTM_NEWLINK in register_netdevice, so a device not announced
        // there sends no removal message here.
        if (!dev->rtnl_link_ops_ || !dev->rtnl_link_state)
            skb = rtmsg_ifinfo_build_skb(RTM_DELLINK, dev, ~0U, GFP_KERNEL);
        dev_uc_flush(dev);
        dev_mc_flush(dev);
        if (dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
        if (skb) rtmsg_ifinfo_send(skb, dev, GFP_KERNEL);
        // The unregister callbacks of the upper devices' drivers unlink
        // them; one left over points at a device about to go.
        WARN_ON(!list_empty(&dev->adj_list.upper));
        netdev_unregister_kobject(dev);
        netif_reset_xps_queues_gt(dev, 0);
    }
    synchronize_net();
    // Gives back the reference taken by dev_hold in register_netdevice. Other holders may remain;
    // netdev_wait_allrefs waits for those.
    list_for_each_entry(dev, head, unreg_list) dev_put(dev);
}

void rollback_registered(net_device* dev) {
    LIST_HEAD(single);
    list_add(&dev->unreg_list, &single);
    rollback_registered_many(&single);
    list_del(&single);
}

// Queues the second phase. The count is raised here and lowered in netdev_run_todo, and
// rtnl_lock_unregistering_all waits for it to reach 0. RTNL must be held for both the list and the
// count.
void net_set_todo(net_device* dev) {
    list_add_tail(&dev->todo_list, &net_todo_list);
    dev_net(dev)->dev_unreg_count++;
}

// Waits until the device's last reference is dropped, repeating the
// unregister events every second and saying so every ten.
void netdev_wait_allrefs(net_device* dev) {
    unsigned long rebroadcast_time = jiffies, warning_time = jiffies;
    int refcnt = netdev_refcnt_read(dev);
    while (refcnt != 0) {
        if (time_after(jiffies, rebroadcast_time + HZ)) {
            // RTNL is taken only for the events and released before each sleep, since a holder may
            // need it to drop its reference. The rcu_barrier between the two events lets callbacks
            // queued by the first finish before the final one is sent.
            rtnl_lock();
            call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
            __rtnl_unlock();
            rcu_barrier();
            rtnl_lock();
            call_netdevice_notifiers(NETDEV_UNREGISTER_FINAL, dev);
            // A pending link-state event can itself hold a reference to the device; running the
            // queue now gives it back instead of waiting for its normal turn.
            if (test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state)) linkwatch_run_queue();
            __rtnl_unlock();
            rebroadcast_time = jiffies;
        }
        msleep(250);
        refcnt = netdev_refcnt_read(dev);
        if (time_after(jiffies, warning_time + 10 * HZ)) {
            pr_emerg("unregister_netdevice: waiting for %s to become free. Usage count = %d\n", dev->name, refcnt);
            warning_time = jiffies;
        }
    }
}

}  // namespace

// The texts carry their own leading space, and the registered state is empty, because
// netdev_printk puts them straight after the name.
const char* netdev_reg_state(const net_device* dev) {
    switch (dev->reg_state) {
    case NETREG_UNINITIALIZED: return " (uninitialized)";
    case NETREG_REGISTERED: return "";
    case NETREG_UNREGISTERING: return " (unregistering)";
    case NETREG_UNREGISTERED: return " (unregistered)";
    case NETREG_RELEASED: return " (released)";
    case NETREG_DUMMY: return " (dummy)";
    }
    WARN_ONCE(1, "%s: unknown reg_state %d\n", dev->name, dev->reg_state);
    return " (unknown)";
}

// A name still holding a '%' is a pattern waiting for its unit, so it is not printed as if it were
// the device's name.
const char* netdev_name(const net_device* dev) {
    if (!dev->name[0] || strchr(dev->name, '%')) return "(unnamed net_device)";
    return dev->name;
}

// The name also goes to the device-model object, through device_rename for one, so it must serve
// as a file name: no '/', and neither "." nor "..". The length limit leaves room for the
// terminating zero in IFNAMSIZ bytes.
bool dev_valid_name(const char* name) {
    if (*name == '\0') return false;
    if (strlen(name) >= IFNAMSIZ) return false;
    if (!strcmp(name, ".") || !strcmp(name, "..")) return false;
    for (; *name; name++)
        if (*name == '/' || *name == ':' || isspace(static_cast<unsigned char>(*name))) return false;
    return true;
}

int dev_alloc_name(net_device* dev, const char* name) {
    BUG_ON(!dev_net(dev));
    return dev_alloc_name_ns(dev_net(dev), dev, name);
}

// Returns a device in the zeroed state NETREG_UNINITIALIZED with its queues allocated, or null.
// The driver's private area follows the structure in the same block. The name may still be a "%d"
// pattern; register_netdevice settles it.
net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, u8 name_assign_type, void (*setup)(net_device*),
                             unsigned txqs, unsigned rxqs) {
    BUG_ON(strlen(name) >= IFNAMSIZ);
    if (txqs < 1) {
        pr_err("alloc_netdev: Unable to allocate device with zero queues\n");
        return nullptr;
    }
    if (rxqs < 1) {
        pr_err("alloc_netdev: Unable to allocate device with zero RX queues\n");
        return nullptr;
    }
    size_t alloc_size = (sizeof(net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1);
    if (sizeof_priv) alloc_size += static_cast<size_t>(sizeof_priv);
    // Room to slide the structure up to an aligned address. With an alignment of 32 and a block at
    // 0x1008, the device goes to 0x1020 and padded becomes 24.
    alloc_size += NETDEV_ALIGN - 1;
    char* p = static_cast<char*>(alloc_table(alloc_size));
    if (!p) return nullptr;
    auto* dev = reinterpret_cast<net_device*>((reinterpret_cast<uintptr_t>(p) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1));
    dev->padded = static_cast<unsigned short>(reinterpret_cast<char*>(dev) - p);
    dev->pcpu_refcnt = static_cast<int*>(kzalloc(NR_CPUS * sizeof(int), GFP_KERNEL));
    if (!dev->pcpu_refcnt) {
        netdev_freemem(dev);
        return nullptr;
    }
    dev->nd_net = &init_net;
    spin_lock_init(&dev->addr_list_lock);
    if (dev_addr_init(dev)) {
        kfree(dev->pcpu_refcnt);
        netdev_freemem(dev);
        return nullptr;
    }
    dev_uc_init(dev);
    dev_mc_init(dev);
    dev->gso_max_size = 65536;
    dev->gso_max_segs = 65535;
    dev->gso_min_segs = 0;
    INIT_LIST_HEAD(&dev->napi_list);
    INIT_LIST_HEAD(&dev->unreg_list);
    INIT_LIST_HEAD(&dev->close_list);
    INIT_LIST_HEAD(&dev->link_watch_list);
    INIT_LIST_HEAD(&dev->adj_list.upper);
    INIT_LIST_HEAD(&dev->adj_list.lower);
    INIT_LIST_HEAD(&dev->all_adj_list.upper);
    INIT_LIST_HEAD(&dev->all_adj_list.lower);
    INIT_LIST_HEAD(&dev->ptype_all);
    INIT_LIST_HEAD(&dev->ptype_specific);
    INIT_LIST_HEAD(&dev->dev_list);
    INIT_LIST_HEAD(&dev->todo_list);
    dev->priv_flags = IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;
    // Runs after the lists and defaults are set, so the driver can override the defaults, and
    // before the queue counts, which come from the arguments whatever setup wrote.
    setup(dev);
    dev->num_tx_queues = txqs;
    dev->real_num_tx_queues = txqs;
    dev->num_rx_queues = rxqs;
    dev->real_num_rx_queues = rxqs;
    if (netif_alloc_netdev_queues(dev) || netif_alloc_rx_queues(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    strcpy(dev->name, name);
    dev->name_assign_type = name_assign_type;
    dev->group = 0;
    if (!dev->ethtool_ops_) dev->ethtool_ops_ = default_ethtool_ops;
    return dev;
}

// Two endings, chosen by reg_state. A device never registered is freed at once; one that was
// registered must have reached NETREG_UNREGISTERED, and only its device-model reference is
// dropped. Calling it on a device still registered or unregistering stops on BUG_ON.
void free_netdev(net_device* dev) {
    kvfree(dev->_tx);
    dev->_tx = nullptr;
    kvfree(dev->_rx);
    dev->_rx = nullptr;
    kfree(dev->ifalias);
    dev->ifalias = nullptr;
    napi_struct *n, *tmp;
    list_for_each_entry_safe(n, tmp, &dev->napi_list, dev_list) netif_napi_del(n);
    kfree(dev->pcpu_refcnt);
    dev->pcpu_refcnt = nullptr;
    if (dev->reg_state == NETREG_UNINITIALIZED) {
        netdev_freemem(dev);
        return;
    }
    BUG_ON(dev->reg_state != NETREG_UNREGISTERED);
    dev->reg_state = NETREG_RELEASED;
    // The memory goes with the device-model object's release.
    put_device(&dev->dev);
}

// For a device that only carries NAPI contexts and is not registered. It wipes the whole
// structure, so it must not be used on one from alloc_netdev_mqs, and free_netdev would refuse the
// dummy state.
void init_dummy_netdev(net_device* dev) {
    memset(dev, 0, sizeof(net_device));
    dev->reg_state = NETREG_DUMMY;
    INIT_LIST_HEAD(&dev->napi_list);
    set_bit(__LINK_STATE_PRESENT, &dev->state);
    set_bit(__LINK_STATE_START, &dev->state);
}

// A reference may be taken on one CPU and dropped on another, so one counter can be negative and
// only the sum has a meaning: +1 and -1 add up to 0. The counters are read one after another
// without a lock.
int netdev_refcnt_read(const net_device* dev) {
    int refcnt = 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++) refcnt += dev->pcpu_refcnt[cpu];
    return refcnt;
}

// Returns the chain's raw value. Callers that let a listener refuse, such as register_netdevice,
// turn it into an error with notifier_to_errno; the others ignore it.
int call_netdevice_notifiers_info(unsigned long val, net_device* dev, netdev_notifier_info* info) {
    ASSERT_RTNL();
    info->dev = dev;
    return raw_notifier_call_chain(&netdev_chain, val, info);
}

int call_netdevice_notifiers(unsigned long val, net_device* dev) {
    netdev_notifier_info info;
    return call_netdevice_notifiers_info(val, dev, &info);
}

// Listeners of link messages hear of it too (the device-event listener
// leaves CHANGE events to the code that raises them).
void netdev_state_change(net_device* dev) {
    if (!(dev->flags & IFF_UP)) return;
    netdev_notifier_change_info change = {};
    call_netdevice_notifiers_info(NETDEV_CHANGE, dev, &change.info);
    rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL);
}

void netdev_features_change(net_device* dev) { call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev); }

// Takes RTNL itself, so the caller must not hold it.
void netdev_notify_peers(net_device* dev) {
    rtnl_lock();
    call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
    rtnl_unlock();
}

void netdev_bonding_info_change(net_device* dev, const netdev_bonding_info* bonding_info) {
    netdev_notifier_bonding_info info;
    info.bonding_info = *bonding_info;
    call_netdevice_notifiers_info(NETDEV_BONDING_INFO, dev, &info.info);
}

// After boot, a new listener is told of the devices already present, REGISTER and then UP for
// those that are up, so it sees them as if it had been there from the start. RTNL is held
// throughout, so no device is missed or reported twice.
int register_netdevice_notifier(notifier* nb) {
    rtnl_lock();
    int err = raw_notifier_chain_register(&netdev_chain, nb);
    if (err || dev_boot_phase) {
        rtnl_unlock();
        return err;
    }
    net* ns;
    net_device *dev, *last = nullptr;
    for_each_net(ns) {
        list_for_each_entry(dev, &ns->dev_base_head, dev_list) {
            err = notifier_to_errno(call_netdevice_notifier(nb, NETDEV_REGISTER, dev));
            if (err) {
                last = dev;
                goto rollback;
            }
            if (!(dev->flags & IFF_UP)) continue;
            call_netdevice_notifier(nb, NETDEV_UP, dev);
        }
    }
    rtnl_unlock();
    return 0;

rollback:
    // Walks again in the same order and stops at the device that was refused. If the third of
    // three devices failed, the first two get their down and unregister events and the third gets
    // none.
    for_each_net(ns) {
        list_for_each_entry(dev, &ns->dev_base_head, dev_list) {
            if (dev == last) goto outroll;
            if (dev->flags & IFF_UP) {
                call_netdevice_notifier(nb, NETDEV_GOING_DOWN, dev);
                call_netdevice_notifier(nb, NETDEV_DOWN, dev);
            }
            call_netdevice_notifier(nb, NETDEV_UNREGISTER, dev);
        }
    }
outroll:
    ignore_result(raw_notifier_chain_unregister(&netdev_chain, nb));
    rtnl_unlock();
    return err;
}

// The listener leaves the chain first, then hears of each device going away, so it can drop what
// it kept for them. If it was not on the chain, the error is returned and nothing is replayed.
int unregister_netdevice_notifier(notifier* nb) {
    rtnl_lock();
    int err = raw_notifier_chain_unregister(&netdev_chain, nb);
    if (!err) {
        net* ns;
        net_device* dev;
        for_each_net(ns) {
            list_for_each_entry(dev, &ns->dev_base_head, dev_list) {
                if (dev->flags & IFF_UP) {
                    call_netdevice_notifier(nb, NETDEV_GOING_DOWN, dev);
                    call_netdevice_notifier(nb, NETDEV_DOWN, dev);
                }
                call_netdevice_notifier(nb, NETDEV_UNREGISTER, dev);
            }
        }
    }
    rtnl_unlock();
    return err;
}

// Called with RTNL held on a device fresh from allocation. On failure the device is still the
// caller's to free. Errors before the device is listed end at err_uninit; a refusal of
// NETDEV_REGISTER comes after listing and needs the full rollback.
int register_netdevice(net_device* dev) {
    net* ns = dev_net(dev);
    BUG_ON(dev_boot_phase);
    ASSERT_RTNL();
    BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);
    // Set before ndo_init, so that a driver which sets iflink there keeps its value; if it is
    // still -1 below, the device becomes its own lower link.
    dev->iflink = -1;
    int ret = dev_get_valid_name(ns, dev, dev->name);
    if (ret < 0) return ret;
    if (dev->netdev_ops->ndo_init) {
        ret = dev->netdev_ops->ndo_init(dev);
        if (ret) return ret > 0 ? -EIO : ret;
    }
    if (((dev->hw_features | dev->features) & NETIF_F_HW_VLAN_CTAG_FILTER) &&
        (!dev->netdev_ops->ndo_vlan_rx_add_vid || !dev->netdev_ops->ndo_vlan_rx_kill_vid)) {
        pr_warn("netdevice: %s%s\nBuggy VLAN acceleration in driver!\n", netdev_name(dev), netdev_reg_state(dev));
        ret = -EINVAL;
        goto err_uninit;
    }
    // Set in advance for the jump below: an index chosen by the caller that is already in use
    // fails with -EBUSY, while 0 asks for a new one.
    ret = -EBUSY;
    if (!dev->ifindex)
        dev->ifindex = dev_new_index(ns);
    else if (__dev_get_by_index(ns, dev->ifindex))
        goto err_uninit;
    if (dev->iflink == -1) dev->iflink = dev->ifindex;
    dev_init_scheduler(dev);

    dev->hw_features |= NETIF_F_GSO | NETIF_F_GRO;
    dev->features |= NETIF_F_GSO | NETIF_F_GRO;
    // Taken before NETIF_F_NOCACHE_COPY joins hw_features, so that feature can be switched on
    // later but is not wanted from the start.
    dev->wanted_features = dev->features & dev->hw_features;
    if (!(dev->flags & IFF_LOOPBACK)) dev->hw_features |= NETIF_F_NOCACHE_COPY;
    dev->vlan_features |= NETIF_F_HIGHDMA;
    dev->hw_enc_features |= NETIF_F_SG;
    dev->mpls_features |= NETIF_F_SG;

    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_POST_INIT, dev));
    if (ret) goto err_uninit;
    ret = netdev_register_kobject(dev);
    if (ret) goto err_uninit;
    dev->reg_state = NETREG_REGISTERED;
    __netdev_update_features(dev);
    set_bit(__LINK_STATE_PRESENT, &dev->state);
    linkwatch_init_dev(dev);
    // The registry's own reference, taken before the device can be found; rollback_registered_many
    // drops it.
    dev_hold(dev);
    list_netdevice(dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    if (dev->addr_assign_type == 0) memcpy(dev->perm_addr, dev->dev_addr, dev->addr_len);

    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
    if (ret) {
        rollback_registered(dev);
        // The caller frees the device once this returns, with no second
        // phase to wait for its references: let the callbacks the
        // unregister events queued (a protocol's per-device state) give
        // theirs back first.
        rcu_barrier();
        dev->reg_state = NETREG_UNREGISTERED;
        // No second phase follows: drop the registry's reference here.
        put_device(&dev->dev);
        return ret;
    }
    if (!dev->rtnl_link_ops_ || dev->rtnl_link_state == 0) rtmsg_ifinfo(RTM_NEWLINK, dev, ~0U, GFP_KERNEL);
    return 0;

err_uninit:
    if (dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
    return ret;
}

int register_netdev(net_device* dev) {
    rtnl_lock();
    int err = register_netdevice(dev);
    rtnl_unlock();
    return err;
}

// With a head, the device is only queued, and the caller must pass the list to
// unregister_netdevice_many. Moving rather than adding keeps a device queued twice on the list
// once.
void unregister_netdevice_queue(net_device* dev, list_link* head) {
    ASSERT_RTNL();
    if (head) {
        list_move_tail(&dev->unreg_list, head);
        return;
    }
    rollback_registered(dev);
    // A device that never was registered left the batch: nothing to wait for.
    if (dev->reg_state == NETREG_UNREGISTERING) net_set_todo(dev);
}

void unregister_netdevice_many(list_link* head) {
    if (list_empty(head)) return;
    rollback_registered_many(head);
    net_device* dev;
    list_for_each_entry(dev, head, unreg_list) net_set_todo(dev);
    // Takes the head out of the ring and makes it an empty list again, so it can be reused and a
    // second call returns at once.
    list_del(head);
    INIT_LIST_HEAD(head);
}

void unregister_netdev(net_device* dev) {
    rtnl_lock();
    unregister_netdevice(dev);
    rtnl_unlock();
}

// Returns with RTNL held, at a moment when no namespace has a device between net_set_todo and the
// end of netdev_run_todo. The lock is released before sleeping because netdev_run_todo needs it to
// lower the count.
void rtnl_lock_unregistering_all() {
    DEFINE_WAIT(wait);
    for (;;) {
        prepare_to_wait(&netdev_unregistering_wq, &wait, TASK_UNINTERRUPTIBLE);
        bool unregistering = false;
        rtnl_lock();
        net* ns;
        for_each_net(ns) {
            if (ns->dev_unreg_count > 0) {
                unregistering = true;
                break;
            }
        }
        if (!unregistering) break;
        __rtnl_unlock();
        schedule();
    }
    finish_wait(&netdev_unregistering_wq, &wait);
}

// Second phase of unregistration. Entered with RTNL held and returns without it: the pending
// devices are moved to a local list under the lock, then waited for with the lock free, so other
// work can go on and holders can drop their references.
void netdev_run_todo() {
    LIST_HEAD(list);
    list_splice_init(&net_todo_list, &list);
    __rtnl_unlock();
    if (list_empty(&list)) return;
    rcu_barrier();
    while (!list_empty(&list)) {
        net_device* dev = list_first_entry(&list, net_device, todo_list);
        list_del(&dev->todo_list);
        rtnl_lock();
        call_netdevice_notifiers(NETDEV_UNREGISTER_FINAL, dev);
        __rtnl_unlock();
        if (unlikely(dev->reg_state != NETREG_UNREGISTERING)) {
            pr_err("network todo '%s' but state %d\n", dev->name, dev->reg_state);
            dump_stack();
            continue;
        }
        // Set before the destructor runs, because free_netdev accepts a registered device only in
        // this state.
        dev->reg_state = NETREG_UNREGISTERED;
        flush_backlog_all(dev);
        linkwatch_forget_dev(dev);
        netdev_wait_allrefs(dev);
        BUG_ON(netdev_refcnt_read(dev));
        WARN_ON(!list_empty(&dev->ptype_all));
        WARN_ON(!list_empty(&dev->ptype_specific));
        WARN_ON_ONCE(dev->ip_ptr);
        WARN_ON_ONCE(dev->ip6_ptr);
        if (dev->destructor) dev->destructor(dev);
        rtnl_lock();
        // Still reads the device after its destructor, which the reference dropped at the end of
        // the loop makes possible; that put has to stay last.
        dev_net(dev)->dev_unreg_count--;
        __rtnl_unlock();
        wake_up(&netdev_unregistering_wq);
        // The final release frees the memory.
        kobject_put(&dev->dev.kobj);
    }
}

// Renames a device that is down, and may return a positive unit for a "%d" pattern. If a listener
// refuses the new name, the same steps run a second time with the names exchanged, and the
// listener's error is returned.
int dev_change_name(net_device* dev, const char* newname) {
    ASSERT_RTNL();
    BUG_ON(!dev_net(dev));
    net* ns = dev_net(dev);
    if (dev->flags & IFF_UP) return -EBUSY;
    write_seqcount_begin(&devnet_rename_seq);
    if (strncmp(newname, dev->name, IFNAMSIZ) == 0) {
        write_seqcount_end(&devnet_rename_seq);
        return 0;
    }
    char oldname[IFNAMSIZ];
    memcpy(oldname, dev->name, IFNAMSIZ);
    int err = dev_get_valid_name(ns, dev, newname);
    if (err < 0) {
        write_seqcount_end(&devnet_rename_seq);
        return err;
    }
    if (oldname[0] && !strchr(oldname, '%')) netdev_info(dev, "renamed from %s\n", oldname);
    u8 old_assign_type = dev->name_assign_type;
    dev->name_assign_type = NET_NAME_RENAMED;
    int ret;
    bool rolled_back = false;
rollback:
    ret = device_rename(&dev->dev, dev->name);
    if (ret) {
        memcpy(dev->name, oldname, IFNAMSIZ);
        dev->name_assign_type = old_assign_type;
        write_seqcount_end(&devnet_rename_seq);
        return ret;
    }
    write_seqcount_end(&devnet_rename_seq);
    netdev_adjacent_rename_links(dev, oldname);
    write_lock_bh(&dev_base_lock);
    hlist_del_rcu(&dev->name_hlist);
    write_unlock_bh(&dev_base_lock);
    // A reader may still stand on the node in its old bucket. Without the wait, relinking would
    // lead it into the new bucket's chain and make it miss the rest of its own. Between the two
    // updates a lookup by name does not find the device.
    synchronize_rcu();
    write_lock_bh(&dev_base_lock);
    hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(ns, dev->name));
    write_unlock_bh(&dev_base_lock);

    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
    if (ret) {
        if (!rolled_back) {
            // Put the old name back and tell the chain again.
            err = ret;
            rolled_back = true;
            write_seqcount_begin(&devnet_rename_seq);
            char vetoed[IFNAMSIZ];
            memcpy(vetoed, dev->name, IFNAMSIZ);
            memcpy(dev->name, oldname, IFNAMSIZ);
            // Now oldname holds the refused name. Going from eth0 to lan0 with a refusal,
            // dev->name is eth0 again and oldname is lan0, so the code after the label renames the
            // object back and puts eth0 in the hash.
            memcpy(oldname, vetoed, IFNAMSIZ);
            dev->name_assign_type = old_assign_type;
            old_assign_type = NET_NAME_RENAMED;
            goto rollback;
        }
        pr_err("%s: name change rollback failed: %d\n", dev->name, ret);
    }
    return err;
}

// Returns the length stored, or 0 after removing the alias. A length of 5 needs 6 bytes with the
// terminator. If krealloc fails, the old alias stays in place and valid.
int dev_set_alias(net_device* dev, const char* alias, size_t len) {
    ASSERT_RTNL();
    if (len >= IFALIASZ) return -EINVAL;
    if (!len) {
        kfree(dev->ifalias);
        dev->ifalias = nullptr;
        return 0;
    }
    auto* n = static_cast<char*>(krealloc(dev->ifalias, len + 1, GFP_KERNEL));
    if (!n) return -ENOMEM;
    dev->ifalias = n;
    strlcpy(n, alias, len + 1);
    return static_cast<int>(len);
}

// The buffer must hold IFNAMSIZ bytes. The copy is repeated whenever a rename overlapped it, and
// its content counts only when 0 is returned.
int netdev_get_name(net* ns, char* name, int ifindex) {
    for (;;) {
        unsigned seq = read_seqcount_begin(&devnet_rename_seq);
        rcu_read_lock();
        net_device* dev = dev_get_by_index_rcu(ns, ifindex);
        if (!dev) {
            rcu_read_unlock();
            return -ENODEV;
        }
        strcpy(name, dev->name);
        rcu_read_unlock();
        if (!read_seqcount_retry(&devnet_rename_seq, seq)) return 0;
        cond_resched();
    }
}

// Takes neither a lock nor a reference: the caller must keep the hash from changing, for instance
// by holding RTNL, for as long as it uses the result.
net_device* __dev_get_by_name(net* ns, const char* name) {
    net_device* dev;
    hlist_for_each_entry(dev, dev_name_hash(ns, name), name_hlist) {
        if (!strncmp(dev->name, name, IFNAMSIZ)) return dev;
    }
    return nullptr;
}

// The hashes and the list change under dev_base_lock with RCU publication
// and a grace period before a device can go: readers take no lock.
net_device* dev_get_by_name_rcu(net* ns, const char* name) {
    net_device* dev;
    hlist_for_each_entry_rcu(dev, dev_name_hash(ns, name), name_hlist) {
        if (!strncmp(dev->name, name, IFNAMSIZ)) return dev;
    }
    return nullptr;
}

// The reference is taken inside the read section, before the device could go away. The caller must
// give it back with dev_put, or unregistration waits in netdev_wait_allrefs.
net_device* dev_get_by_name(net* ns, const char* name) {
    rcu_read_lock();
    net_device* dev = dev_get_by_name_rcu(ns, name);
    if (dev) dev_hold(dev);
    rcu_read_unlock();
    return dev;
}

net_device* __dev_get_by_index(net* ns, int ifindex) {
    net_device* dev;
    hlist_for_each_entry(dev, dev_index_hash(ns, ifindex), index_hlist) {
        if (dev->ifindex == ifindex) return dev;
    }
    return nullptr;
}

net_device* dev_get_by_index_rcu(net* ns, int ifindex) {
    net_device* dev;
    hlist_for_each_entry_rcu(dev, dev_index_hash(ns, ifindex), index_hlist) {
        if (dev->ifindex == ifindex) return dev;
    }
    return nullptr;
}

net_device* dev_get_by_index(net* ns, int ifindex) {
    rcu_read_lock();
    net_device* dev = dev_get_by_index_rcu(ns, ifindex);
    if (dev) dev_hold(dev);
    rcu_read_unlock();
    return dev;
}

// Compares as many bytes as the device's own address has, so hwaddr must be at least that long; a
// device with no address matches on its type alone. The result is valid only inside the caller's
// RCU read section.
net_device* dev_getbyhwaddr_rcu(net* ns, u16 type, const char* hwaddr) {
    net_device* dev;
    list_for_each_entry_rcu(dev, &ns->dev_base_head, dev_list) {
        if (dev->type == type && !memcmp(dev->dev_addr, hwaddr, dev->addr_len)) return dev;
    }
    return nullptr;
}

net_device* __dev_getfirstbyhwtype(net* ns, u16 type) {
    ASSERT_RTNL();
    net_device* dev;
    list_for_each_entry(dev, &ns->dev_base_head, dev_list) {
        if (dev->type == type) return dev;
    }
    return nullptr;
}

net_device* dev_getfirstbyhwtype(net* ns, u16 type) {
    net_device* found = nullptr;
    net_device* dev;
    rcu_read_lock();
    list_for_each_entry_rcu(dev, &ns->dev_base_head, dev_list) {
        if (dev->type == type) {
            dev_hold(dev);
            found = dev;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

net_device* __dev_get_by_flags(net* ns, unsigned short if_flags, unsigned short mask) {
    ASSERT_RTNL();
    net_device* dev;
    list_for_each_entry(dev, &ns->dev_base_head, dev_list) {
        // Only bits set in mask count. Flags 0x43 against if_flags 0x1 match under mask 0x1, but
        // not under mask 0x3, since bit 0x2 differs.
        if (((dev->flags ^ if_flags) & mask) == 0) return dev;
    }
    return nullptr;
}

// Copies by position, widening each unsigned long to 64 bits, so both structures must keep these
// counters in the same order, starting with rx_packets.
void netdev_stats_to_stats64(rtnl_link_stats64* stats64, const net_device_stats* netdev_stats) {
    const unsigned long* src = &netdev_stats->rx_packets;
    u64* dst = &stats64->rx_packets;
    for (size_t i = 0; i < sizeof(*netdev_stats) / sizeof(unsigned long); i++) dst[i] = src[i];
}

rtnl_link_stats64* dev_get_stats(net_device* dev, rtnl_link_stats64* storage) {
    const net_device_ops* ops = dev->netdev_ops;
    if (ops->ndo_get_stats64) {
        // Cleared first, so that counters the driver does not fill read as 0.
        memset(storage, 0, sizeof(*storage));
        ops->ndo_get_stats64(dev, storage);
    } else if (ops->ndo_get_stats) {
        netdev_stats_to_stats64(storage, ops->ndo_get_stats(dev));
    } else {
        netdev_stats_to_stats64(storage, &dev->stats);
    }
    // Drops counted by the stack are added to the driver's own. The cast keeps a counter past the
    // signed range positive: -1 is added as 4294967295.
    storage->rx_dropped += static_cast<unsigned>(atomic_read(&dev->rx_dropped));
    storage->tx_dropped += static_cast<unsigned>(atomic_read(&dev->tx_dropped));
    return storage;
}

void netdev_set_default_ethtool_ops(net_device* dev, const ethtool_ops* ops) {
    if (dev->ethtool_ops_ == default_ethtool_ops) dev->ethtool_ops_ = ops;
}

void dev_set_group(net_device* dev, int group) { dev->group = group; }

int dev_change_net_namespace(net_device* dev, net*, const char*) {
    ASSERT_RTNL();
    if (dev->features & NETIF_F_NETNS_LOCAL) return -EINVAL;
    if (dev->reg_state != NETREG_REGISTERED) return -EINVAL;
    // One namespace: the device is already where it is asked to go.
    return 0;
}

void synchronize_net() {
    // Tells only that someone holds RTNL, not that the caller does. The faster grace period is
    // worth its cost then, because everyone waiting for the lock waits with it.
    if (rtnl_is_locked())
        synchronize_rcu_expedited();
    else
        synchronize_rcu();
}

const char* netdev_drivername(const net_device* dev) {
    const device* parent = dev->dev.parent;
    if (!parent || !parent->driver || !parent->driver->name) return "";
    return parent->driver->name;
}

void netdev_printk(const char* level, const net_device* dev, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (!dev)
        printk("%s(NULL net_device): %s", level, text);
    else if (dev->dev.parent)
        printk("%s%s %s %s%s: %s", level, netdev_drivername(dev), dev_name(dev->dev.parent), netdev_name(dev),
               netdev_reg_state(dev), text);
    else
        printk("%s%s%s: %s", level, netdev_name(dev), netdev_reg_state(dev), text);
}

void netdev_rx_csum_fault(net_device* dev) {
    if (net_ratelimit()) {
        pr_err("%s: hw csum failure\n", dev ? dev->name : "<unknown>");
        dump_stack();
    }
}

// "netdev=" and "ether=": up to four numbers (irq, base address, memory
// start, memory end), then the device's name.
namespace {

// For "5,0x300,0,0,eth0", ints[0] is the count 4, irq becomes 5, base_addr 0x300, and "eth0" is
// left as the name. Without a name it returns 0. When every slot is taken the setting is dropped,
// though 1 is still returned.
int netdev_boot_setup(char* str) {
    int ints[5] = {};
    char* rest = get_options(str, 5, ints);
    if (!rest || !*rest) return 0;
    ifmap_setting map = {};
    if (ints[0] > 0) map.irq = static_cast<u8>(ints[1]);
    if (ints[0] > 1) map.base_addr = static_cast<unsigned short>(ints[2]);
    if (ints[0] > 2) map.mem_start = static_cast<unsigned long>(ints[3]);
    if (ints[0] > 3) map.mem_end = static_cast<unsigned long>(ints[4]);
    for (auto& slot : dev_boot_setup) {
        if (slot.name[0] == '\0' || slot.name[0] == ' ') {
            strlcpy(slot.name, rest, IFNAMSIZ);
            slot.map = map;
            break;
        }
    }
    return 1;
}

int ether_boot_setup(char* str) { return netdev_boot_setup(str); }

}  // namespace

__setup("netdev=", netdev_boot_setup);
__setup("ether=", ether_boot_setup);

// Returns 1 and copies the stored settings when the device's name has a slot, otherwise 0 with the
// device unchanged. The name must be the final one: a "%d" pattern would not match.
int netdev_boot_setup_check(net_device* dev) {
    for (auto& slot : dev_boot_setup) {
        if (slot.name[0] != '\0' && slot.name[0] != ' ' && !strcmp(dev->name, slot.name)) {
            dev->irq = slot.map.irq;
            dev->base_addr = slot.map.base_addr;
            dev->mem_start = slot.map.mem_start;
            dev->mem_end = slot.map.mem_end;
            return 1;
        }
    }
    return 0;
}

// Three kinds of answer: 1 when the name is already registered, the stored base address when a
// slot matches, and 0 when there is no slot. A slot without an address also gives 0.
unsigned long netdev_boot_base(const char* prefix, int unit) {
    char name[IFNAMSIZ];
    snprintf(name, IFNAMSIZ, "%s%d", prefix, unit);
    if (__dev_get_by_name(&init_net, name)) return 1;
    for (auto& slot : dev_boot_setup)
        if (!strcmp(name, slot.name)) return slot.map.base_addr;
    return 0;
}

namespace {

int netdev_init(net* ns) {
    // The list of init_net is left alone here, so it has to be initialised elsewhere. The hash
    // heads need no set-up beyond zeroed memory, which is an empty chain.
    if (ns != &init_net) INIT_LIST_HEAD(&ns->dev_base_head);
    ns->dev_name_head = static_cast<hash_list_head*>(kzalloc(NETDEV_HASHENTRIES * sizeof(hash_list_head), GFP_KERNEL));
    ns->dev_index_head = static_cast<hash_list_head*>(kzalloc(NETDEV_HASHENTRIES * sizeof(hash_list_head), GFP_KERNEL));
    if (!ns->dev_name_head || !ns->dev_index_head) {
        kfree(ns->dev_name_head);
        kfree(ns->dev_index_head);
        ns->dev_name_head = ns->dev_index_head = nullptr;
        return -ENOMEM;
    }
    return 0;
}

void netdev_exit(net* ns) {
    kfree(ns->dev_name_head);
    kfree(ns->dev_index_head);
}

pernet_operations netdev_net_ops = {
    .list = LIST_HEAD_INIT(netdev_net_ops.list),
    .init = netdev_init,
    .exit = netdev_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

int net_dev_init() {
    BUG_ON(!dev_boot_phase);
    if (netdev_kobject_init()) return -ENOMEM;
    // Creates the name and index hashes, which have to exist before a device can be looked up or
    // listed.
    if (register_pernet_subsys(&netdev_net_ops)) return -ENOMEM;
    net_dev_rx_init();
    net_dev_tx_init();
    // Cleared before the loopback operations are registered, since register_netdevice stops on
    // BUG_ON while the boot phase lasts.
    dev_boot_phase = 0;
    if (register_pernet_device(&loopback_net_ops)) return -ENOMEM;
    return 0;
}

}  // namespace

subsys_initcall(net_dev_init);
EXPORT_SYMBOL(free_netdev);
EXPORT_SYMBOL(netdev_refcnt_read);
EXPORT_SYMBOL(__dev_get_by_name);
// Drivers of network devices in modules (the test radios) register their
// own.
EXPORT_SYMBOL(alloc_netdev_mqs);
EXPORT_SYMBOL(register_netdevice);
EXPORT_SYMBOL(unregister_netdevice_queue);
EXPORT_SYMBOL(netdev_bonding_info_change);
EXPORT_SYMBOL(netdev_drivername);
