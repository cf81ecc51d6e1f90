// Routing netlink: the RTNL mutex, the handler table by family and message
// type, the route-netlink kernel socket that dispatches requests and starts
// dumps, notifications, and the link messages that list, read and change
// interfaces.
#include <net/dst.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sch_generic.h>
#include <net/sock.h>
#include <net/tcp_cong.h>
#include <ulvek/export.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kmod.h>
#include <ulvek/mutex.h>
#include <ulvek/netdevice.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/rwlock.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "dev_internal.h"

namespace {

// Serves routing netlink requests and announces interface changes. A received buffer is handled
// with the RTNL mutex held: each message is looked up by family and type in a handler table, then
// either run directly or started as a dump that can span several buffers. The link handlers read
// and change devices through the device core and through two RTNL-guarded lists, one of link kinds
// and one of per-family link data. The same code that fills a link message serves single replies,
// dumps and notifications, and a separate estimate sizes the buffer, so the two must change
// together.
constinit DEFINE_MUTEX(rtnl_mutex);  // guards: the network configuration

}  // namespace

void rtnl_lock() { mutex_lock(&rtnl_mutex); }

// Drops the mutex alone, without the pending unregistration work that rtnl_unlock does. It is for
// code here that must let go of the lock for a moment in the middle of a request and takes it
// again.
void __rtnl_unlock() { mutex_unlock(&rtnl_mutex); }

// The device registry takes the pending unregistrations over and releases
// the mutex itself before it waits for their references.
void rtnl_unlock() { netdev_run_todo(); }

int rtnl_trylock() { return mutex_trylock(&rtnl_mutex); }

int rtnl_is_locked() { return mutex_is_locked(&rtnl_mutex); }

// The report names the source as the tree does ("net/core/dev"), not as
// the build directory reached it.
void rtnl_assert_failed(const char* file, int line) {
    while (!strncmp(file, "../", 3) || !strncmp(file, "./", 2)) file += file[1] == '.' ? 3 : 2;
    // Cuts the extension, but only when the last dot belongs to the file name: a slash after it
    // means the dot sits in a directory name. "../net/core/dev.cpp" loses "../" above and ".cpp"
    // here, and prints as "net/core/dev".
    const char* ext = strrchr(file, '.');
    const int len = ext && !strchr(ext, '/') ? static_cast<int>(ext - file) : static_cast<int>(strlen(file));
    pr_err("RTNL: assertion failed at %.*s (%d)\n", len, file, line);
    dump_stack();
}

// ---- The handler table ----

namespace {

// What can be done for one family and message type: doit answers a single request, dumpit fills
// one buffer of a listing, and calcit says how large a dump buffer must at least be. Any of them
// may be null.
struct rtnl_handler {
    rtnl_doit_func doit;
    rtnl_dumpit_func dumpit;
    rtnl_calcit_func calcit;
};

// One row per family, null until the family first registers something; a row has RTM_NR_MSGTYPES
// entries, indexed by message type less RTM_NEWLINK.
rtnl_handler* rtnl_msg_handlers[RTNL_FAMILY_MAX + 1];

// Turns a message type into a row index. An out-of-range type here is a programming error in the
// caller that registers, so it stops the kernel rather than returning an error.
int rtm_msgindex(int msgtype) {
    int msgindex = msgtype - RTM_NEWLINK;
    BUG_ON(msgindex < 0 || msgindex >= RTM_NR_MSGTYPES);
    return msgindex;
}

// Returns null for a family that is too large or has no row. The type isn't checked against the
// row length, so it must be in range already.
rtnl_handler* handler_of(int family, int type) {
    if (family > RTNL_FAMILY_MAX || !rtnl_msg_handlers[family]) return nullptr;
    return &rtnl_msg_handlers[family][type - RTM_NEWLINK];
}

// Finds one kind of handler for a family and falls back to family 0 when the family has no row or
// has that slot empty. Each slot is resolved separately: a family that registers only a dumpit
// still gets family 0's doit and calcit for the same type.
template <typename F>
F pick(int family, int type, F rtnl_handler::*slot) {
    rtnl_handler* row = handler_of(family, type);
    if (row && row->*slot) return row->*slot;
    row = handler_of(0, type);
    return row ? row->*slot : nullptr;
}

}  // namespace

// Stores only the handlers that are non-null, so a later call for the same type can add a dumpit
// without wiping the doit set earlier. The row is allocated zeroed on first use, which leaves the
// types nobody registered empty. Returns -ENOBUFS if that allocation fails.
int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, rtnl_calcit_func calcit) {
    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    int msgindex = rtm_msgindex(msgtype);
    rtnl_handler* tab = rtnl_msg_handlers[protocol];
    if (!tab) {
        tab = static_cast<rtnl_handler*>(kcalloc(RTM_NR_MSGTYPES, sizeof(rtnl_handler), GFP_KERNEL));
        if (!tab) return -ENOBUFS;
        rtnl_msg_handlers[protocol] = tab;
    }
    if (doit) tab[msgindex].doit = doit;
    if (dumpit) tab[msgindex].dumpit = dumpit;
    if (calcit) tab[msgindex].calcit = calcit;
    return 0;
}

// For handlers the system can't run without: a failed registration panics, so callers have no
// result to check.
void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, rtnl_calcit_func calcit) {
    if (__rtnl_register(protocol, msgtype, doit, dumpit, calcit) < 0)
        panic("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n", protocol, msgtype);
}

// Empties doit and dumpit for one type but keeps the row, so requests for it fall back to family 0
// from then on. Returns -ENOENT if the family has no row.
int rtnl_unregister(int protocol, int msgtype) {
    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    int msgindex = rtm_msgindex(msgtype);
    if (!rtnl_msg_handlers[protocol]) return -ENOENT;
    rtnl_msg_handlers[protocol][msgindex].doit = nullptr;
    rtnl_msg_handlers[protocol][msgindex].dumpit = nullptr;
    return 0;
}

// Drops the whole row. The pointer is cleared because handler_of takes a null row to mean that the
// family has no handlers.
void rtnl_unregister_all(int protocol) {
    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    kfree(rtnl_msg_handlers[protocol]);
    rtnl_msg_handlers[protocol] = nullptr;
}

// ---- Sending ----

int rtnetlink_put_metrics(skbuff* skb, const u32* metrics) {
    // Writes the non-zero metrics as one nest. Entry i of the array is attribute i + 1, because
    // attribute 0 is unspecified, and a zero means the metric isn't set. With nothing to write the
    // empty nest is removed and 0 returned; otherwise the result is that of nla_nest_end.
    nlattr* mx = nla_nest_start(skb, RTA_METRICS);
    if (!mx) return -ENOBUFS;
    bool any = false;
    for (int i = 0; i < RTAX_MAX; i++) {
        if (!metrics[i]) continue;
        // The congestion control algorithm is kept as a numeric key but sent by name. A key that
        // no longer gives a name is left out without failing the message, and doesn't count as a
        // metric written.
        if (i + 1 == RTAX_CC_ALGO) {
            char name[TCP_CA_NAME_MAX];
            if (!tcp_ca_get_name_by_key(metrics[i], name)) continue;
            if (nla_put_string(skb, i + 1, name)) goto nla_put_failure;
        } else if (nla_put_u32(skb, i + 1, metrics[i])) {
            goto nla_put_failure;
        }
        any = true;
    }
    if (!any) {
        nla_nest_cancel(skb, mx);
        return 0;
    }
    return nla_nest_end(skb, mx);
nla_put_failure:
    nla_nest_cancel(skb, mx);
    return -EMSGSIZE;
}

int rtnl_put_cacheinfo(skbuff* skb, dst* d, u32 id, long expires, u32 error) {
    // Ages are sent in clock ticks for user space, not in jiffies. A lastuse slightly ahead of
    // jiffies gives a negative age, which is sent as 0.
    long idle = jiffies_to_clock_t(jiffies - d->lastuse);
    rta_cacheinfo ci = {};
    ci.rta_clntref = static_cast<u32>(atomic_read(&d->__refcnt));
    ci.rta_lastuse = static_cast<u32>(idle < 0 ? 0 : idle);
    if (expires) {
        // Negates as unsigned, since the most negative long has no positive counterpart and
        // negating it as signed would overflow. The ticks are then capped at 2147483647 to fit the
        // 32-bit field, and the sign is put back: a very distant past expiry becomes -2147483647.
        // Zero means no expiry and leaves the field 0.
        unsigned long mag = expires < 0 ? -static_cast<unsigned long>(expires) : static_cast<unsigned long>(expires);
        long ticks = jiffies_to_clock_t(mag);
        if (ticks < 0 || ticks > 2147483647L) ticks = 2147483647L;
        ci.rta_expires = static_cast<s32>(expires < 0 ? -ticks : ticks);
    }
    ci.rta_error = error;
    ci.rta_used = static_cast<u32>(d->__use);
    ci.rta_id = id;
    return nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci);
}

// A full receiver gives -EAGAIN, a closed one -ECONNREFUSED.
int rtnl_unicast(skbuff* skb, net* ns, u32 portid) {
    // Success from netlink_unicast is a byte count, which is folded to 0 so that callers can pass
    // the result on as an error code.
    int err = netlink_unicast(ns->rtnl, skb, portid, MSG_DONTWAIT);
    return err < 0 ? err : 0;
}

// Multicasts to the group and, when the request in nlh asked for an echo, reports to the sender
// pid as well. A null nlh means that no request caused the event, so there is nobody to echo to.
void rtnl_notify(skbuff* skb, net* ns, u32 pid, u32 group, nlmsghdr* nlh, gfp_t flags) {
    int report = nlh && (nlh->nlmsg_flags & NLM_F_ECHO);
    nlmsg_notify(ns->rtnl, skb, pid, group, report, flags);
}

// Sets an error on the group's listeners, which is how they learn that a notification was lost and
// that their picture may be out of date.
void rtnl_set_sk_err(net* ns, u32 group, int error) { netlink_set_err(ns->rtnl, 0, group, error); }

int rtnetlink_send(skbuff* skb, net* ns, u32 pid, unsigned group, int echo) {
    sock* rtnl = ns->rtnl;
    NETLINK_CB(skb)->dst_group = group;
    // The broadcast and the unicast each use up one reference to the buffer, so an echo needs a
    // second one, taken before the first send can free it. The broadcast leaves pid out, and the
    // unicast then reaches it.
    if (echo) atomic_inc(&skb->ref_count);
    netlink_broadcast(rtnl, skb, pid, group, GFP_KERNEL);
    if (echo) return netlink_unicast(rtnl, skb, pid, MSG_DONTWAIT);
    return 0;
}

// ---- Link kinds ----

namespace {

LIST_HEAD(link_ops);  // guards: RTNL

void rtnl_link_ops_default_dellink(net_device* dev, list_link* head) { unregister_netdevice_queue(dev, head); }

}  // namespace

// Finds a kind by exact name, or returns null. The list is guarded by RTNL, so the caller must
// hold it for the lookup.
const rtnl_link_ops* rtnl_link_ops_get(const char* kind) {
    rtnl_link_ops* ops;
    list_for_each_entry(ops, &link_ops, list) {
        if (!strcmp(ops->kind, kind)) return ops;
    }
    return nullptr;
}

// Needs RTNL held. The name is the key, so a second kind with the same name is refused with
// -EEXIST and the list stays as it was.
int __rtnl_link_register(rtnl_link_ops* ops) {
    if (rtnl_link_ops_get(ops->kind)) return -EEXIST;
    // A kind that only sets devices up is deleted as a plain device.
    if (ops->setup && !ops->dellink) ops->dellink = rtnl_link_ops_default_dellink;
    list_add_tail(&ops->list, &link_ops);
    return 0;
}

int rtnl_link_register(rtnl_link_ops* ops) {
    rtnl_lock();
    int err = __rtnl_link_register(ops);
    rtnl_unlock();
    return err;
}

// Deletes the devices of this kind in every namespace, then the kind itself. dellink only queues
// devices on list_kill, so they are unregistered together in one batch. The kind leaves the list
// last, when none of its devices is registered any more. Needs RTNL held.
void __rtnl_link_unregister(rtnl_link_ops* ops) {
    LIST_HEAD(list_kill);
    net* ns;
    for_each_net(ns) {
        net_device* dev;
        net_device* next;
        list_for_each_entry_safe(dev, next, &ns->dev_base_head, dev_list) {
            if (dev->rtnl_link_ops_ == ops) ops->dellink(dev, &list_kill);
        }
    }
    unregister_netdevice_many(&list_kill);
    list_del(&ops->list);
}

// The kind's module may go once this returns: no device of the kind may
// still be waiting for its last reference (its destructor is the kind's),
// so devices still being unregistered anywhere are waited for first.
void rtnl_link_unregister(rtnl_link_ops* ops) {
    // net_mutex is taken before RTNL, and code that needs both must keep that order.
    // rtnl_lock_unregistering_all returns with RTNL held, which the rtnl_unlock below releases.
    mutex_lock(&net_mutex);
    rtnl_lock_unregistering_all();
    __rtnl_link_unregister(ops);
    rtnl_unlock();
    mutex_unlock(&net_mutex);
}

// ---- Per-family link data ----

namespace {

LIST_HEAD(rtnl_af_ops_list);  // guards: RTNL

// Returns the operations for an address family, or null if none are registered. validate_linkmsg
// uses it to reject unknown families before do_setlink relies on the result.
const rtnl_af_ops* rtnl_af_lookup(int family) {
    const rtnl_af_ops* ops;
    list_for_each_entry(ops, &rtnl_af_ops_list, list) {
        if (ops->family == family) return ops;
    }
    return nullptr;
}

}  // namespace

void rtnl_af_register(rtnl_af_ops* ops) {
    rtnl_lock();
    list_add_tail(&ops->list, &rtnl_af_ops_list);
    rtnl_unlock();
}

// For callers that hold RTNL already; rtnl_af_unregister is the form that takes the lock itself.
void __rtnl_af_unregister(rtnl_af_ops* ops) { list_del(&ops->list); }

void rtnl_af_unregister(rtnl_af_ops* ops) {
    rtnl_lock();
    __rtnl_af_unregister(ops);
    rtnl_unlock();
}

// ---- Link messages ----

namespace {

// What each link attribute must look like before a handler sees it. For strings and binary data
// the length is a maximum, so a hardware address can't exceed MAX_ADDR_LEN but may be too short,
// which validate_linkmsg checks against the device. For the NLA_UNSPEC entry IFLA_MAP it is a
// minimum, which lets do_setlink copy a whole map. Entries left empty put no demand on the
// attribute.
const nla_policy ifla_policy[IFLA_MAX + 1] = {
    [IFLA_UNSPEC] = {},
    [IFLA_ADDRESS] = {NLA_BINARY, MAX_ADDR_LEN},
    [IFLA_BROADCAST] = {NLA_BINARY, MAX_ADDR_LEN},
    [IFLA_IFNAME] = {NLA_STRING, IFNAMSIZ - 1},
    [IFLA_MTU] = {NLA_U32, 0},
    [IFLA_LINK] = {NLA_U32, 0},
    [IFLA_QDISC] = {},
    [IFLA_STATS] = {},
    [IFLA_COST] = {},
    [IFLA_PRIORITY] = {},
    [IFLA_MASTER] = {NLA_U32, 0},
    [IFLA_WIRELESS] = {},
    [IFLA_PROTINFO] = {},
    [IFLA_TXQLEN] = {NLA_U32, 0},
    [IFLA_MAP] = {NLA_UNSPEC, sizeof(rtnl_link_ifmap)},
    [IFLA_WEIGHT] = {NLA_U32, 0},
    [IFLA_OPERSTATE] = {NLA_U8, 0},
    [IFLA_LINKMODE] = {NLA_U8, 0},
    [IFLA_LINKINFO] = {NLA_NESTED, 0},
    [IFLA_NET_NS_PID] = {NLA_U32, 0},
    [IFLA_IFALIAS] = {NLA_STRING, IFALIASZ - 1},
    [IFLA_NUM_VF] = {},
    [IFLA_VFINFO_LIST] = {NLA_NESTED, 0},
    [IFLA_STATS64] = {},
    [IFLA_VF_PORTS] = {NLA_NESTED, 0},
    [IFLA_PORT_SELF] = {NLA_NESTED, 0},
    [IFLA_AF_SPEC] = {NLA_NESTED, 0},
    [IFLA_GROUP] = {NLA_U32, 0},
    [IFLA_NET_NS_FD] = {NLA_U32, 0},
    [IFLA_EXT_MASK] = {NLA_U32, 0},
    [IFLA_PROMISCUITY] = {NLA_U32, 0},
    [IFLA_NUM_TX_QUEUES] = {NLA_U32, 0},
    [IFLA_NUM_RX_QUEUES] = {NLA_U32, 0},
    [IFLA_CARRIER] = {NLA_U8, 0},
    [IFLA_PHYS_PORT_ID] = {NLA_BINARY, MAX_ADDR_LEN},
    [IFLA_CARRIER_CHANGES] = {NLA_U32, 0},
    [IFLA_PHYS_SWITCH_ID] = {NLA_BINARY, MAX_ADDR_LEN},
    [IFLA_LINK_NETNSID] = {NLA_S32, 0},
};

// The device's master when that is a device of a link kind, else null.
const net_device* link_master(const net_device* dev) {
    // Read as the lock-free walkers do: also reached from paths that do
    // not assert the lock (a size estimate for an event).
    const net_device* master = netdev_master_upper_dev_get_rcu(const_cast<net_device*>(dev));
    return master && master->rtnl_link_ops_ ? master : nullptr;
}

// Estimates the room rtnl_fill_ifinfo needs for a device. It must never come out too small: the
// fill would then fail with -EMSGSIZE, and the callers that sized their buffer with it warn. An
// attribute added to the fill has to be counted here too.
size_t if_nlmsg_size(const net_device* dev, u32 ext_filter_mask) {
    // The fixed attributes and headers, then the per-family nest.
    size_t size = 888 + 8;
    if (ext_filter_mask & RTEXT_FILTER_VF) size += 4;
    if (const rtnl_link_ops* ops = dev->rtnl_link_ops_) {
        // The name takes its length plus a terminating NUL, padded to four bytes. For a
        // four-letter kind that is 5 padded to 8, which equals (4 & ~3) + 4; the remaining bytes
        // of the constant cover the attribute headers and the enclosing nest.
        size += (strlen(ops->kind) & ~size_t{3}) + (ops->get_size ? 24 + ops->get_size(dev) : 16);
        if (ops->get_xstats_size) size += ((ops->get_xstats_size(dev) + 3) & ~size_t{3}) + 4;
    }
    // What the master's kind says about its slave (counted even when the
    // device has no kind of its own, which the fixed part then covers).
    const net_device* master = link_master(dev);
    if (master && master->rtnl_link_ops_->get_slave_size) size += 8 + master->rtnl_link_ops_->get_slave_size(master, dev);
    const rtnl_af_ops* af;
    // Each family with a size callback adds its own data and eight bytes, enough for the header of
    // its nest.
    list_for_each_entry(af, &rtnl_af_ops_list, list) {
        if (af->get_link_af_size) size += af->get_link_af_size(dev) + 8;
    }
    return size;
}

// The kind's nest: its name, statistics and data, then what the master's
// kind keeps about the device as its slave.
int rtnl_link_fill(skbuff* skb, const net_device* dev) {
    // Either half may be missing: a device with no kind of its own still gets the nest for its
    // master's sake, and the reverse. Any failure cancels the outer nest, which also drops
    // whatever was written inside it, and returns -EMSGSIZE.
    const rtnl_link_ops* ops = dev->rtnl_link_ops_;
    const net_device* master = link_master(dev);
    nlattr* linkinfo = nla_nest_start(skb, IFLA_LINKINFO);
    if (!linkinfo) return -EMSGSIZE;
    if (ops) {
        if (nla_put_string(skb, IFLA_INFO_KIND, ops->kind)) goto err_cancel;
        if (ops->fill_xstats && ops->fill_xstats(skb, dev) < 0) goto err_cancel;
        if (ops->fill_info) {
            nlattr* data = nla_nest_start(skb, IFLA_INFO_DATA);
            if (!data || ops->fill_info(skb, dev) < 0) goto err_cancel;
            nla_nest_end(skb, data);
        }
    }
    if (master) {
        const rtnl_link_ops* mops = master->rtnl_link_ops_;
        if (nla_put_string(skb, IFLA_INFO_SLAVE_KIND, mops->kind)) goto err_cancel;
        if (mops->fill_slave_info) {
            nlattr* data = nla_nest_start(skb, IFLA_INFO_SLAVE_DATA);
            if (!data || mops->fill_slave_info(skb, master, dev) < 0) goto err_cancel;
            nla_nest_end(skb, data);
        }
    }
    nla_nest_end(skb, linkinfo);
    return 0;
err_cancel:
    nla_nest_cancel(skb, linkinfo);
    return -EMSGSIZE;
}

// Writes one complete link message, or nothing: on any failure the message is cancelled, so those
// already in the buffer stay intact and a dump can send them. Callers see only 0 or -EMSGSIZE.
// Needs RTNL, since it reads the device's settings and the list of families.
int rtnl_fill_ifinfo(skbuff* skb, net_device* dev, int type, u32 pid, u32 seq, unsigned change, unsigned flags,
                     u32 ext_filter_mask) {
    ASSERT_RTNL();
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ifinfomsg), static_cast<int>(flags));
    if (!nlh) return -EMSGSIZE;
    auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
    ifm->ifi_family = 0;
    ifm->__ifi_pad = 0;
    ifm->ifi_type = dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = dev_get_flags(dev);
    ifm->ifi_change = change;
    // A device that isn't running is reported as down, whatever operational state it last stored.
    u8 operstate = netif_running(dev) ? dev->operstate : static_cast<u8>(IF_OPER_DOWN);
    net_device* upper_dev = netdev_master_upper_dev_get(dev);
    rtnl_link_ifmap map = {dev->mem_start, dev->mem_end, dev->base_addr, static_cast<u16>(dev->irq), dev->dma,
                           dev->if_port};
    rtnl_link_stats64 stats64;
    nlattr* nest;
    // The short-circuit chain stops at the first attribute that doesn't fit. Some are sent only
    // when they say something: the lower link when it differs from the device itself, the master,
    // queueing discipline and alias when there is one.
    if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_TXQLEN, static_cast<u32>(dev->tx_queue_len)) ||
        nla_put_u8(skb, IFLA_OPERSTATE, operstate) || nla_put_u8(skb, IFLA_LINKMODE, dev->link_mode) ||
        nla_put_u32(skb, IFLA_MTU, dev->mtu) || nla_put_u32(skb, IFLA_GROUP, static_cast<u32>(dev->group)) ||
        nla_put_u32(skb, IFLA_PROMISCUITY, dev->promiscuity) ||
        nla_put_u32(skb, IFLA_NUM_TX_QUEUES, dev->num_tx_queues) ||
        nla_put_u32(skb, IFLA_NUM_RX_QUEUES, dev->num_rx_queues) ||
        (dev->ifindex != dev->iflink && nla_put_u32(skb, IFLA_LINK, static_cast<u32>(dev->iflink))) ||
        (upper_dev && nla_put_u32(skb, IFLA_MASTER, static_cast<u32>(upper_dev->ifindex))) ||
        nla_put_u8(skb, IFLA_CARRIER, netif_carrier_ok(dev) ? 1 : 0) ||
        (dev->qdisc_ && nla_put_string(skb, IFLA_QDISC, dev->qdisc_->ops->id)) ||
        (dev->ifalias && nla_put_string(skb, IFLA_IFALIAS, dev->ifalias)) ||
        nla_put_u32(skb, IFLA_CARRIER_CHANGES, static_cast<u32>(atomic_read(&dev->carrier_changes))) ||
        nla_put(skb, IFLA_MAP, sizeof(map), &map))
        goto nla_put_failure;
    if (dev->addr_len &&
        (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr) || nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast)))
        goto nla_put_failure;
    {
        netdev_phys_item_id ppid;
        // -EOPNOTSUPP only means that the device has no port id, so the attribute is left out. Any
        // other error gives up the whole message.
        int err = dev_get_phys_port_id(dev, &ppid);
        if (err == 0) {
            if (nla_put(skb, IFLA_PHYS_PORT_ID, ppid.id_len, ppid.id)) goto nla_put_failure;
        } else if (err != -EOPNOTSUPP) {
            goto nla_put_failure;
        }
    }
    dev_get_stats(dev, &stats64);
    {
        // The older 32-bit statistics are the low halves of 23 consecutive 64-bit counters
        // starting at rx_packets, so the two layouts must keep the same order. A count of
        // 4294967297 shows as 1 here and in full in IFLA_STATS64.
        u32 stats32[23];
        const u64* src = &stats64.rx_packets;
        for (int i = 0; i < 23; i++) stats32[i] = static_cast<u32>(src[i]);
        if (nla_put(skb, IFLA_STATS, sizeof(stats32), stats32) || nla_put(skb, IFLA_STATS64, sizeof(stats64), &stats64))
            goto nla_put_failure;
    }
    // No bus here reports virtual functions: a device on one says it has none.
    if (dev->dev.parent && (ext_filter_mask & RTEXT_FILTER_VF) && nla_put_u32(skb, IFLA_NUM_VF, 0))
        goto nla_put_failure;
    if ((dev->rtnl_link_ops_ || link_master(dev)) && rtnl_link_fill(skb, dev) < 0) goto nla_put_failure;
    nest = nla_nest_start(skb, IFLA_AF_SPEC);
    if (!nest) goto nla_put_failure;
    {
        const rtnl_af_ops* af;
        list_for_each_entry(af, &rtnl_af_ops_list, list) {
            if (!af->fill_link_af) continue;
            // Inside IFLA_AF_SPEC the attribute type is the address family number, which is how
            // validate_linkmsg and do_setlink read it on the way in.
            nlattr* af_nest = nla_nest_start(skb, af->family);
            if (!af_nest) goto nla_put_failure;
            int err = af->fill_link_af(skb, dev);
            // Nothing to say of this device: no nest for the family.
            if (err == -ENODATA)
                nla_nest_cancel(skb, af_nest);
            else if (err < 0)
                goto nla_put_failure;
            else
                nla_nest_end(skb, af_nest);
        }
    }
    nla_nest_end(skb, nest);
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Lists devices over as many calls as it takes. args[0] holds the hash bucket and args[1] the
// position inside it where the next call resumes. If the third device of bucket 5 doesn't fit, 5
// and 2 are saved, and the next call skips two entries there. The length returned keeps the dump
// going while it is non-zero; once the buckets are used up, a call adds nothing and returns 0.
int rtnl_dump_ifinfo(skbuff* skb, netlink_callback* cb) {
    net* ns = &init_net;
    int s_h = static_cast<int>(cb->args[0]);
    int s_idx = static_cast<int>(cb->args[1]);
    u32 ext_filter_mask = 0;
    // Some requests carry only the short generic header instead of a full ifinfomsg, so the
    // attributes start at a different offset. A request that doesn't parse is still answered, just
    // without the extended filter.
    int hdrlen = nlmsg_len(cb->nlh) < static_cast<int>(sizeof(ifinfomsg)) ? static_cast<int>(sizeof(rtgenmsg))
                                                                           : static_cast<int>(sizeof(ifinfomsg));
    nlattr* tb[IFLA_MAX + 1];
    if (nlmsg_parse(cb->nlh, hdrlen, tb, IFLA_MAX, ifla_policy) >= 0 && tb[IFLA_EXT_MASK])
        ext_filter_mask = nla_get_u32(tb[IFLA_EXT_MASK]);
    // The device list's change counter for this pass. If it differs from that of the previous
    // pass, a device came or went in between, and NLM_F_DUMP_INTR tells the reader that the
    // listing may be inconsistent.
    cb->seq = ns->dev_base_seq;
    int h, idx = 0;
    // The saved position applies only to the bucket where the last call stopped; s_idx is zeroed
    // before moving on, so later buckets are read from their start.
    for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
        idx = 0;
        net_device* dev;
        hlist_for_each_entry(dev, &ns->dev_index_head[h], index_hlist) {
            if (idx < s_idx) goto cont;
            if (rtnl_fill_ifinfo(skb, dev, RTM_NEWLINK, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, 0,
                                 NLM_F_MULTI, ext_filter_mask) < 0) {
                // A device that never fits would stall the dump: say so.
                WARN_ON_AT(skb->len == 0, "net/core/rtnetlink", __LINE__);
                goto out;
            }
            if (cb->prev_seq && cb->seq != cb->prev_seq) nlmsg_hdr(skb)->nlmsg_flags |= NLM_F_DUMP_INTR;
        cont:
            idx++;
        }
    }
out:
    cb->args[1] = idx;
    cb->args[0] = h;
    return static_cast<int>(skb->len);
}

// Gives the size of the largest single link message, so that every dump buffer can hold at least
// one device. Without a usable filter mask the default size is returned. Walks the device list and
// so runs with RTNL held.
u16 rtnl_calcit(skbuff*, nlmsghdr* nlh) {
    nlattr* tb[IFLA_MAX + 1];
    int hdrlen = nlmsg_len(nlh) < static_cast<int>(sizeof(ifinfomsg)) ? static_cast<int>(sizeof(rtgenmsg))
                                                                      : static_cast<int>(sizeof(ifinfomsg));
    if (nlmsg_parse(nlh, hdrlen, tb, IFLA_MAX, ifla_policy) < 0 || !tb[IFLA_EXT_MASK]) return NLMSG_GOODSIZE;
    u32 mask = nla_get_u32(tb[IFLA_EXT_MASK]);
    size_t min_ifinfo_dump_size = 0;
    net_device* dev;
    list_for_each_entry(dev, &init_net.dev_base_head, dev_list) min_ifinfo_dump_size = max(min_ifinfo_dump_size, if_nlmsg_size(dev, mask));
    return static_cast<u16>(min_ifinfo_dump_size);
}

// Finds the device a request means. A positive index wins over the name, which is then not looked
// at. With neither the error is -EINVAL, and with no match -ENODEV. No reference is taken: the
// pointer holds only while RTNL is held.
net_device* link_of(net* ns, const ifinfomsg* ifm, nlattr** tb, int* err) {
    net_device* dev = nullptr;
    if (ifm->ifi_index > 0) {
        dev = __dev_get_by_index(ns, ifm->ifi_index);
    } else if (tb[IFLA_IFNAME]) {
        char ifname[IFNAMSIZ];
        nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
        dev = __dev_get_by_name(ns, ifname);
    } else {
        *err = -EINVAL;
        return nullptr;
    }
    *err = dev ? 0 : -ENODEV;
    return dev;
}

int rtnl_getlink(skbuff* skb, nlmsghdr* nlh) {
    net* ns = &init_net;
    nlattr* tb[IFLA_MAX + 1];
    int err = nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy);
    if (err < 0) return err;
    auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
    net_device* dev = link_of(ns, ifm, tb, &err);
    if (!dev) return err;
    u32 ext_filter_mask = tb[IFLA_EXT_MASK] ? nla_get_u32(tb[IFLA_EXT_MASK]) : 0;
    // Sizes the reply with the same filter mask that the fill uses; a different mask could make
    // the message outgrow its buffer. Until the reply is sent the buffer belongs to this function,
    // hence the free on failure.
    skbuff* nskb = nlmsg_new(if_nlmsg_size(dev, ext_filter_mask), GFP_KERNEL);
    if (!nskb) return -ENOBUFS;
    err = rtnl_fill_ifinfo(nskb, dev, RTM_NEWLINK, NETLINK_CB(skb)->portid, nlh->nlmsg_seq, 0, 0, ext_filter_mask);
    if (err < 0) {
        WARN_ON_AT(err == -EMSGSIZE, "net/core/rtnetlink", __LINE__);
        kfree_skb(nskb);
        return err;
    }
    return rtnl_unicast(nskb, ns, NETLINK_CB(skb)->portid);
}

// Applies only the moves it accepts. Up is taken from dormant or unknown, and only while the
// device isn't flagged dormant; dormant is taken from up or unknown. Anything else, such as up for
// a device that is down, is ignored without an error.
void set_operstate(net_device* dev, u8 transition) {
    u8 operstate = dev->operstate;
    switch (transition) {
    case IF_OPER_UP:
        if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_UNKNOWN) && !test_bit(__LINK_STATE_DORMANT, &dev->state))
            operstate = IF_OPER_UP;
        break;
    case IF_OPER_DORMANT:
        if (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN) operstate = IF_OPER_DORMANT;
        break;
    }
    if (dev->operstate != operstate) {
        // The lock covers only the write, for readers that look at the state under dev_base_lock.
        // The notification goes out after it is released, and only if the state really changed.
        write_lock_bh(&dev_base_lock);
        dev->operstate = operstate;
        write_unlock_bh(&dev_base_lock);
        netdev_state_change(dev);
    }
}

// Works out the flags to set from the request's value and mask. With flags 0x1, mask 0x1 and
// device flags 0x1002 the result is 0x1003: the masked bit comes from the request, the rest from
// the device. A zero mask takes the request's flags whole. The promiscuous and all-multicast bits
// come from gflags, since dev->flags can also show them set on behalf of kernel users.
unsigned rtnl_dev_combine_flags(const net_device* dev, const ifinfomsg* ifm) {
    unsigned flags = ifm->ifi_flags;
    if (ifm->ifi_change)
        flags = (flags & ifm->ifi_change) |
                (((dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) | (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI))) & ~ifm->ifi_change);
    return flags;
}

// Checks what the policy can't, before anything is changed. An address shorter than the device's
// is refused: 4 bytes for an addr_len of 6 gives -EINVAL. dev is null when the request matches no
// existing device; then only the per-family data is checked, and the family's validator is passed
// that null.
int validate_linkmsg(net_device* dev, nlattr** tb) {
    if (dev) {
        if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len) return -EINVAL;
        if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len) return -EINVAL;
    }
    if (tb[IFLA_AF_SPEC]) {
        nlattr* af;
        int rem;
        nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem) {
            const rtnl_af_ops* ops = rtnl_af_lookup(nla_type(af));
            if (!ops) return -EAFNOSUPPORT;
            if (!ops->set_link_af) return -EOPNOTSUPP;
            if (ops->validate_link_af) {
                int err = ops->validate_link_af(dev, af);
                if (err < 0) return err;
            }
        }
    }
    return 0;
}

constexpr int DO_SETLINK_MODIFIED = 1;
// Contains the MODIFIED bit (3 is 1 | 2), so a step that sets NOTIFY counts as a modification too.
constexpr int DO_SETLINK_NOTIFY = 3;

// The elements of one virtual-function entry: records of 32-bit words,
// the function's number first, each at least as long as its type's
// record before anything in it is read. No driver of this system has the
// operations that would apply them.
int do_setvfinfo(nlattr* info) {
    // Bytes after the attribute header, by element type (1 to 6): address,
    // VLAN and priority, maximum rate, spoof check, link state, both rates.
    static constexpr int record_len[] = {0, 4 + 32, 4 + 8, 4 + 4, 4 + 4, 4 + 4, 4 + 8};
    nlattr* vf;
    int rem;
    nla_for_each_nested(vf, info, rem) {
        const int type = nla_type(vf);
        // The type is range-checked first because it indexes record_len. A type 2 record needs 4 +
        // 8 = 12 bytes, so one of 10 is -EINVAL, while a well-formed one gets -EOPNOTSUPP. An
        // entry with no records returns 0.
        if (type < IFLA_VF_MAC || type > IFLA_VF_RATE || nla_len(vf) < record_len[type]) return -EINVAL;
        return -EOPNOTSUPP;
    }
    return 0;
}

// Moves dev below the master with index ifindex (0: below none), through
// the masters' own operations.
int do_set_master(net_device* dev, int ifindex) {
    // Returns 0 at once if the device is already below that master. Otherwise it leaves the old
    // master first, and ndo_del_slave failing stops the move there. The new master is looked up
    // only after that, so an unknown index gives -EINVAL with the device below no master.
    net_device* upper_dev = netdev_master_upper_dev_get(dev);
    if (upper_dev) {
        if (upper_dev->ifindex == ifindex) return 0;
        const net_device_ops* ops = upper_dev->netdev_ops;
        if (!ops->ndo_del_slave) return -EOPNOTSUPP;
        int err = ops->ndo_del_slave(upper_dev, dev);
        if (err) return err;
    }
    if (!ifindex) return 0;
    upper_dev = __dev_get_by_index(dev_net(dev), ifindex);
    if (!upper_dev) return -EINVAL;
    const net_device_ops* ops = upper_dev->netdev_ops;
    if (!ops->ndo_add_slave) return -EOPNOTSUPP;
    return ops->ndo_add_slave(upper_dev, dev);
}

// Applies the attributes present one after another and stops at the first error. Nothing is rolled
// back, so earlier changes stay in force. status collects what was done, starting from what the
// caller already changed. Needs RTNL held.
int do_setlink(net_device* dev, ifinfomsg* ifm, nlattr** tb, const char* ifname, int status) {
    int err = 0;
    if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
        // Moving namespace comes first, so the later steps act in the new one: do_set_master, for
        // example, looks the master up in dev_net(dev).
        net* ns = rtnl_link_get_net(dev_net(dev), tb);
        if (IS_ERR(ns)) {
            err = static_cast<int>(PTR_ERR(ns));
            goto errout;
        }
        err = dev_change_net_namespace(dev, ns, ifname);
        if (err) goto errout;
        status |= DO_SETLINK_MODIFIED;
    }
    if (tb[IFLA_MAP]) {
        // The error is set before each test so that the bare goto returns the right one:
        // -EOPNOTSUPP without the driver operation, -ENODEV if the device isn't present.
        err = -EOPNOTSUPP;
        if (!dev->netdev_ops->ndo_set_config) goto errout;
        err = -ENODEV;
        if (!netif_device_present(dev)) goto errout;
        rtnl_link_ifmap map;
        memcpy(&map, nla_data(tb[IFLA_MAP]), sizeof(map));
        err = dev->netdev_ops->ndo_set_config(dev, &map);
        if (err < 0) goto errout;
        status |= DO_SETLINK_NOTIFY;
    }
    if (tb[IFLA_ADDRESS]) {
        sockaddr_hw sa = {};
        sa.sa_family = dev->type;
        memcpy(sa.sa_data, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
        err = dev_set_mac_address(dev, &sa);
        if (err) goto errout;
        status |= DO_SETLINK_MODIFIED;
    }
    if (tb[IFLA_MTU]) {
        err = dev_set_mtu(dev, static_cast<int>(nla_get_u32(tb[IFLA_MTU])));
        if (err < 0) goto errout;
        status |= DO_SETLINK_MODIFIED;
    }
    if (tb[IFLA_GROUP]) {
        dev_set_group(dev, static_cast<int>(nla_get_u32(tb[IFLA_GROUP])));
        status |= DO_SETLINK_NOTIFY;
    }
    // A name renames the device only when the index selected it. Without an index the name was the
    // key that found the device, so there is nothing to change; for a whole group the caller
    // passes an empty name.
    if (ifm->ifi_index > 0 && ifname[0]) {
        err = dev_change_name(dev, ifname);
        if (err < 0) goto errout;
        status |= DO_SETLINK_MODIFIED;
    }
    if (tb[IFLA_IFALIAS]) {
        err = dev_set_alias(dev, static_cast<const char*>(nla_data(tb[IFLA_IFALIAS])), static_cast<size_t>(nla_len(tb[IFLA_IFALIAS])));
        if (err < 0) goto errout;
        status |= DO_SETLINK_NOTIFY;
    }
    if (tb[IFLA_BROADCAST]) {
        nla_memcpy(dev->broadcast, tb[IFLA_BROADCAST], dev->addr_len);
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    }
    // Zero flags with a zero mask mean that the request doesn't touch flags. Zero flags with
    // IFF_UP in the mask do: that takes the device down.
    if (ifm->ifi_flags || ifm->ifi_change) {
        err = dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm));
        if (err < 0) goto errout;
    }
    if (tb[IFLA_MASTER]) {
        err = do_set_master(dev, static_cast<int>(nla_get_u32(tb[IFLA_MASTER])));
        if (err) goto errout;
        status |= DO_SETLINK_MODIFIED;
    }
    if (tb[IFLA_CARRIER]) {
        err = dev_change_carrier(dev, nla_get_u8(tb[IFLA_CARRIER]));
        if (err) goto errout;
        status |= DO_SETLINK_MODIFIED;
    }
    if (tb[IFLA_TXQLEN]) {
        unsigned long value = nla_get_u32(tb[IFLA_TXQLEN]);
        if (dev->tx_queue_len != value) {
            dev->tx_queue_len = value;
            status |= DO_SETLINK_NOTIFY;
        }
    }
    // set_operstate sends its own notification when the state changes, so status isn't touched.
    if (tb[IFLA_OPERSTATE]) set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
    if (tb[IFLA_LINKMODE]) {
        u8 value = nla_get_u8(tb[IFLA_LINKMODE]);
        // The comparison and the write are made under one hold of the lock, as for the operational
        // state.
        write_lock_bh(&dev_base_lock);
        if (dev->link_mode != value) status |= DO_SETLINK_NOTIFY;
        dev->link_mode = value;
        write_unlock_bh(&dev_base_lock);
    }
    if (tb[IFLA_VFINFO_LIST]) {
        nlattr* info;
        int rem;
        nla_for_each_nested(info, tb[IFLA_VFINFO_LIST], rem) {
            if (nla_type(info) != IFLA_VF_INFO) {
                err = -EINVAL;
                goto errout;
            }
            err = do_setvfinfo(info);
            if (err < 0) goto errout;
            status |= DO_SETLINK_NOTIFY;
        }
    }
    if (tb[IFLA_VF_PORTS] || tb[IFLA_PORT_SELF]) {
        // No driver of this system has virtual-function ports.
        err = -EOPNOTSUPP;
        goto errout;
    }
    if (tb[IFLA_AF_SPEC]) {
        // validate_linkmsg made sure every family has a setter.
        nlattr* af;
        int rem;
        nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem) {
            err = rtnl_af_lookup(nla_type(af))->set_link_af(dev, af);
            if (err < 0) goto errout;
            status |= DO_SETLINK_NOTIFY;
        }
    }
    err = 0;
errout:
    // Reached on success and failure alike, so listeners hear about changes made before an error.
    // The warning is for that partial case only, and is rate limited because requests could repeat
    // it at will.
    if (status & DO_SETLINK_MODIFIED) {
        if (status & DO_SETLINK_NOTIFY) netdev_state_change(dev);
        if (err < 0 && net_ratelimit())
            pr_warn("A link change request failed with some changes committed already. Interface %s may have been left with an inconsistent configuration, please check.\n",
                    dev->name);
    }
    return err;
}

// Changes an existing device only; link_of fails the request if there is none. The whole message
// is validated before do_setlink changes anything.
int rtnl_setlink(skbuff*, nlmsghdr* nlh) {
    net* ns = &init_net;
    nlattr* tb[IFLA_MAX + 1];
    int err = nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy);
    if (err < 0) return err;
    char ifname[IFNAMSIZ] = "";
    if (tb[IFLA_IFNAME]) nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
    auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
    net_device* dev = link_of(ns, ifm, tb, &err);
    if (!dev) return err;
    err = validate_linkmsg(dev, tb);
    if (err < 0) return err;
    return do_setlink(dev, ifm, tb, ifname, 0);
}

// Indexed by the IFLA_INFO_ numbers: 1 and 4 are the names of the kind and of the slave kind, 2
// and 5 their nested data. The contents of those nests are parsed later with the kind's own
// policy.
const nla_policy ifla_info_policy[6] = {
    {}, {NLA_STRING, 0}, {NLA_NESTED, 0}, {}, {NLA_STRING, 0}, {NLA_NESTED, 0},
};

// Creates a link, or changes one that exists already. It resolves the device, its master and the
// kind, validates everything, and then takes one of three ways: change the device found, change a
// whole group when creation wasn't asked for, or allocate, register and configure a new device.
int rtnl_newlink(skbuff*, nlmsghdr* nlh) {
    net* ns = &init_net;
    nlattr* tb[IFLA_MAX + 1];
    char ifname[IFNAMSIZ];
    char kind[60];
    int err;
// Everything below is worked out afresh after a module load. RTNL was released for it, so devices,
// masters and kinds found before may be gone or different.
replay:
    err = nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy);
    if (err < 0) return err;
    ifname[0] = 0;
    if (tb[IFLA_IFNAME]) nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
    auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
    net_device* dev = nullptr;
    if (ifm->ifi_index > 0)
        dev = __dev_get_by_index(ns, ifm->ifi_index);
    else if (ifname[0])
        dev = __dev_get_by_name(ns, ifname);
    // The master's kind keeps data of its own about the device.
    net_device* master = dev ? netdev_master_upper_dev_get(dev) : nullptr;
    const rtnl_link_ops* m_ops = master ? master->rtnl_link_ops_ : nullptr;
    err = validate_linkmsg(dev, tb);
    if (err < 0) return err;
    nlattr* linkinfo[IFLA_INFO_MAX + 1] = {};
    if (tb[IFLA_LINKINFO]) {
        err = nla_parse(linkinfo, IFLA_INFO_MAX, static_cast<nlattr*>(nla_data(tb[IFLA_LINKINFO])),
                        nla_len(tb[IFLA_LINKINFO]), ifla_info_policy);
        if (err < 0) return err;
    }
    kind[0] = 0;
    if (linkinfo[IFLA_INFO_KIND]) nla_strlcpy(kind, linkinfo[IFLA_INFO_KIND], sizeof(kind));
    const rtnl_link_ops* ops = kind[0] ? rtnl_link_ops_get(kind) : nullptr;
    // The kind's data, parsed with its policy and checked by it.
    constexpr int KIND_DATA_MAX = 32;
    nlattr* attr[KIND_DATA_MAX + 1] = {};
    nlattr** data = nullptr;
    if (ops) {
        // The tables on the stack have 33 entries, for types 0 to 32, and nla_parse fills them up
        // to maxtype, so a kind with more types has to be refused. data stays null when the
        // request has no data for the kind, and validate is then called with that null.
        if (ops->maxtype > KIND_DATA_MAX) return -EINVAL;
        if (ops->maxtype && linkinfo[IFLA_INFO_DATA]) {
            err = nla_parse(attr, ops->maxtype, static_cast<nlattr*>(nla_data(linkinfo[IFLA_INFO_DATA])),
                            nla_len(linkinfo[IFLA_INFO_DATA]), ops->policy);
            if (err < 0) return err;
            data = attr;
        }
        if (ops->validate) {
            err = ops->validate(tb, data);
            if (err < 0) return err;
        }
    }
    nlattr* slave_attr[KIND_DATA_MAX + 1] = {};
    nlattr** slave_data = nullptr;
    // The same steps for the data that the current master's kind keeps about the device, with that
    // kind's own limit, policy and validator. A device without a master, or one whose master has
    // no kind, skips them.
    if (m_ops) {
        if (m_ops->slave_maxtype > KIND_DATA_MAX) return -EINVAL;
        if (m_ops->slave_maxtype && linkinfo[IFLA_INFO_SLAVE_DATA]) {
            err = nla_parse(slave_attr, m_ops->slave_maxtype,
                            static_cast<nlattr*>(nla_data(linkinfo[IFLA_INFO_SLAVE_DATA])),
                            nla_len(linkinfo[IFLA_INFO_SLAVE_DATA]), m_ops->slave_policy);
            if (err < 0) return err;
            slave_data = slave_attr;
        }
        if (m_ops->slave_validate) {
            err = m_ops->slave_validate(tb, slave_data);
            if (err < 0) return err;
        }
    }
    if (dev) {
        int status = 0;
        if (nlh->nlmsg_flags & NLM_F_EXCL) return -EEXIST;
        if (nlh->nlmsg_flags & NLM_F_REPLACE) return -EOPNOTSUPP;
        if (linkinfo[IFLA_INFO_DATA]) {
            // Data can only go to the kind the device already has. A request that names another
            // kind, or none, gets -EOPNOTSUPP, since a device can't change its kind.
            if (!ops || ops != dev->rtnl_link_ops_ || !ops->changelink) return -EOPNOTSUPP;
            err = ops->changelink(dev, tb, data);
            if (err < 0) return err;
            status |= DO_SETLINK_NOTIFY;
        }
        if (linkinfo[IFLA_INFO_SLAVE_DATA]) {
            if (!m_ops || !m_ops->slave_changelink) return -EOPNOTSUPP;
            err = m_ops->slave_changelink(master, dev, tb, slave_data);
            if (err < 0) return err;
            status |= DO_SETLINK_NOTIFY;
        }
        return do_setlink(dev, ifm, tb, ifname, status);
    }
    if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
        // With neither an index nor a matching device, a group number applies the change to each
        // device in that group. An empty group is a success. The first failure ends the walk, and
        // devices handled before it keep their changes.
        if (ifm->ifi_index == 0 && tb[IFLA_GROUP]) {
            int group = static_cast<int>(nla_get_u32(tb[IFLA_GROUP]));
            net_device* d;
            list_for_each_entry(d, &ns->dev_base_head, dev_list) {
                if (d->group != group) continue;
                err = do_setlink(d, ifm, tb, "", 0);
                if (err < 0) return err;
            }
            return 0;
        }
        return -ENODEV;
    }
    if (tb[IFLA_MAP] || tb[IFLA_MASTER] || tb[IFLA_PROTINFO]) return -EOPNOTSUPP;
    if (!ops) {
        // Kinds come from loadable modules: ask for one, then start over.
        if (kind[0]) {
            // The lock must be dropped because a module that adds a kind calls rtnl_link_register,
            // which takes RTNL itself; holding it here would deadlock. The replay happens only if
            // the kind has really appeared, so a missing module ends in -EOPNOTSUPP and not in a
            // loop.
            __rtnl_unlock();
            ignore_result(request_module("rtnl-link-%s", kind));
            rtnl_lock();
            if (rtnl_link_ops_get(kind)) goto replay;
        }
        return -EOPNOTSUPP;
    }
    // setup initialises the freshly allocated device, so a kind without it can't be created by a
    // request.
    if (!ops->setup) return -EOPNOTSUPP;
    u8 name_assign_type = NET_NAME_USER;
    if (!ifname[0]) {
        // The doubled percent sign leaves a literal %d in the name: kind "foo" gives "foo%d", a
        // pattern in which the device core puts the first free number.
        snprintf(ifname, IFNAMSIZ, "%s%%d", ops->kind);
        name_assign_type = NET_NAME_ENUM;
    }
    // One namespace: a peer named by id must be it.
    if (tb[IFLA_LINK_NETNSID] && !get_net_ns_by_id(ns, nla_get_s32(tb[IFLA_LINK_NETNSID]))) return -EINVAL;
    dev = rtnl_create_link(ns, ifname, name_assign_type, ops, tb);
    if (IS_ERR(dev)) return static_cast<int>(PTR_ERR(dev));
    dev->ifindex = ifm->ifi_index;
    if (ops->newlink) {
        err = ops->newlink(ns, dev, tb, data);
        if (err < 0) {
            // A device the kind registered is the kind's to undo.
            if (dev->reg_state == NETREG_UNINITIALIZED) free_netdev(dev);
            return err;
        }
    } else {
        // A kind without newlink gets plain registration. When that fails the device is still
        // owned here and is freed at once.
        err = register_netdevice(dev);
        if (err < 0) {
            free_netdev(dev);
            return err;
        }
    }
    // The device is registered by now, so a failure to set its flags has to unregister it and not
    // just free it. A kind with its own newlink undoes it through dellink, which is non-null here:
    // setup was checked above, and registering a kind with setup supplies a default.
    err = rtnl_configure_link(dev, ifm);
    if (err < 0) {
        if (ops->newlink) {
            LIST_HEAD(list_kill);
            ops->dellink(dev, &list_kill);
            unregister_netdevice_many(&list_kill);
        } else {
            unregister_netdevice_queue(dev, nullptr);
        }
    }
    return err;
}

int rtnl_dellink(skbuff*, nlmsghdr* nlh) {
    nlattr* tb[IFLA_MAX + 1];
    int err = nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy);
    if (err < 0) return err;
    net_device* dev = link_of(&init_net, static_cast<ifinfomsg*>(nlmsg_data(nlh)), tb, &err);
    if (!dev) return err;
    // Only devices of a link kind can be deleted.
    const rtnl_link_ops* ops = dev->rtnl_link_ops_;
    if (!ops || !ops->dellink) return -EOPNOTSUPP;
    LIST_HEAD(list_kill);
    // dellink may queue more than the device named, and the batch call then unregisters whatever
    // was queued.
    ops->dellink(dev, &list_kill);
    unregister_netdevice_many(&list_kill);
    return 0;
}

// Serves a dump for family 0 by running the dumpit of one family after another. cb->family
// remembers where to continue. Families start at 1, because row 0 is where this function itself is
// registered.
int rtnl_dump_all(skbuff* skb, netlink_callback* cb) {
    int s_idx = static_cast<int>(cb->family);
    if (s_idx == 0) s_idx = 1;
    int type = cb->nlh->nlmsg_type - RTM_NEWLINK;
    int idx;
    for (idx = 1; idx <= RTNL_FAMILY_MAX; idx++) {
        if (idx < s_idx || idx == 17) continue;
        if (!rtnl_msg_handlers[idx] || !rtnl_msg_handlers[idx][type].dumpit) continue;
        // A family reached for the first time starts with a clean cursor and no sequence to
        // compare with. The one being resumed keeps its own: if family 2 returned data, the next
        // call enters it again with its args, and goes on to the next family, args cleared, once
        // it returns 0.
        if (idx > s_idx) {
            memset(&cb->args[0], 0, sizeof(cb->args));
            cb->prev_seq = 0;
            cb->seq = 0;
        }
        if (rtnl_msg_handlers[idx][type].dumpit(skb, cb)) break;
    }
    cb->family = static_cast<u16>(idx);
    return static_cast<int>(skb->len);
}

// Handles one message with RTNL held. One too short for the generic header is skipped as a
// success, and an unknown type gives -EOPNOTSUPP.
int rtnetlink_rcv_msg(skbuff* skb, nlmsghdr* nlh) {
    net* ns = &init_net;
    int type = nlh->nlmsg_type;
    if (type > RTM_MAX) return -EOPNOTSUPP;
    type -= RTM_NEWLINK;
    if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(sizeof(rtgenmsg)))) return 0;
    int family = static_cast<rtgenmsg*>(nlmsg_data(nlh))->rtgen_family;
    // Types come in fours (new, delete, get, set), so the low two bits give the operation:
    // RTM_GETLINK is RTM_NEWLINK + 2, which gives 2. Only a get is allowed without CAP_NET_ADMIN.
    int kind = type & 3;
    if (kind != 2 && !netlink_net_capable(skb, CAP_NET_ADMIN)) return -EPERM;
    if (kind == 2 && (nlh->nlmsg_flags & NLM_F_DUMP)) {
        rtnl_dumpit_func dumpit = pick(family, nlh->nlmsg_type, &rtnl_handler::dumpit);
        if (!dumpit) return -EOPNOTSUPP;
        rtnl_calcit_func calcit = pick(family, nlh->nlmsg_type, &rtnl_handler::calcit);
        // Runs before the lock is dropped, since rtnl_calcit walks the device list.
        u16 min_dump_alloc = calcit ? calcit(skb, nlh) : 0;
        // The socket was created with the RTNL mutex as its dump mutex, so starting a dump takes
        // that mutex itself and would deadlock if it were still held. It is retaken because
        // rtnetlink_rcv expects to release it at the end.
        __rtnl_unlock();
        netlink_dump_control c = {dumpit, nullptr, nullptr, nullptr, min_dump_alloc};
        int err = netlink_dump_start(ns->rtnl, skb, nlh, &c);
        rtnl_lock();
        return err;
    }
    rtnl_doit_func doit = pick(family, nlh->nlmsg_type, &rtnl_handler::doit);
    if (!doit) return -EOPNOTSUPP;
    return doit(skb, nlh);
}

// Holds RTNL across the whole buffer, so the handlers run serialised against other configuration
// changes. Unregistrations they leave pending are finished by rtnl_unlock at the end.
void rtnetlink_rcv(skbuff* skb) {
    rtnl_lock();
    netlink_rcv_skb(skb, rtnetlink_rcv_msg);
    rtnl_unlock();
}

// Turns device events into link messages. The events listed send nothing from here; any other,
// including one added later, announces the device through the default case.
int rtnetlink_event(notifier*, unsigned long event, void* ptr) {
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_UP:
    case NETDEV_DOWN:
    case NETDEV_PRE_UP:
    case NETDEV_POST_INIT:
    case NETDEV_REGISTER:
    case NETDEV_CHANGE:
    case 14:
    case NETDEV_GOING_DOWN:
    case NETDEV_UNREGISTER:
    case NETDEV_UNREGISTER_FINAL:
    case 18:
    case 20:
    case NETDEV_BONDING_INFO:
        break;
    default:
        rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL);
        break;
    }
    return NOTIFY_DONE;
}

notifier rtnetlink_dev_notifier = {rtnetlink_event, nullptr, 0};

int rtnetlink_net_init(net* ns) {
    // Sharing the RTNL mutex as cb_mutex means that later parts of a dump, which run outside
    // rtnetlink_rcv, also hold RTNL, as rtnl_fill_ifinfo asserts.
    netlink_unit_config cfg = {.groups = RTNLGRP_MAX, .flags = NL_CFG_F_NONROOT_RECV, .input = rtnetlink_rcv,
                               .cb_mutex = &rtnl_mutex, .bind = nullptr, .unbind = nullptr};
    sock* sk = netlink_kernel_create(ns, NETLINK_ROUTE, &cfg);
    if (!sk) return -ENOMEM;
    ns->rtnl = sk;
    return 0;
}

void rtnetlink_net_exit(net* ns) {
    netlink_kernel_release(ns->rtnl);
    ns->rtnl = nullptr;
}

pernet_operations rtnetlink_net_ops = {
    .list = LIST_HEAD_INIT(rtnetlink_net_ops.list),
    .init = rtnetlink_net_init,
    .exit = rtnetlink_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

}  // namespace

// Lets other code parse link attributes with the same policy that the handlers here use.
int rtnl_nla_parse_ifla(nlattr** tb, const nlattr* head, int len) {
    return nla_parse(tb, IFLA_MAX, head, len, ifla_policy);
}
EXPORT_SYMBOL(rtnl_nla_parse_ifla);

// Where a new link goes: the namespace of a process, of a file (none here),
// or the request's own.
net* rtnl_link_get_net(net* src_net, nlattr** tb) {
    // A process id takes precedence if both are given. The lookups can return an error pointer and
    // not null, so callers test the result with IS_ERR.
    if (tb[IFLA_NET_NS_PID]) return get_net_ns_by_pid(static_cast<int>(nla_get_u32(tb[IFLA_NET_NS_PID])));
    if (tb[IFLA_NET_NS_FD]) return get_net_ns_by_fd(static_cast<int>(nla_get_u32(tb[IFLA_NET_NS_FD])));
    return src_net;
}
EXPORT_SYMBOL(rtnl_link_get_net);

// Allocates a device and presets it from the request, but doesn't register it; that is the
// caller's step, as is freeing it if registration fails. Returns an error pointer, never null.
net_device* rtnl_create_link(net* ns, const char* ifname, u8 name_assign_type, const rtnl_link_ops* ops,
                             nlattr** tb) {
    // The request's queue count wins, then the kind's own, then 1; receive queues follow the same
    // order.
    unsigned num_tx = tb[IFLA_NUM_TX_QUEUES] ? nla_get_u32(tb[IFLA_NUM_TX_QUEUES])
                      : ops->get_num_tx_queues ? ops->get_num_tx_queues()
                                               : 1;
    unsigned num_rx = tb[IFLA_NUM_RX_QUEUES] ? nla_get_u32(tb[IFLA_NUM_RX_QUEUES])
                      : ops->get_num_rx_queues ? ops->get_num_rx_queues()
                                               : 1;
    net_device* dev = alloc_netdev_mqs(static_cast<int>(ops->priv_size), ifname, name_assign_type, ops->setup,
                                       num_tx, num_rx);
    if (!dev) return ERR_PTR<net_device>(-ENOMEM);
    dev->nd_net = ns;
    dev->rtnl_link_ops_ = ops;
    dev->rtnl_link_state = 1;  // initialising: announced by rtnl_configure_link
    if (tb[IFLA_MTU]) dev->mtu = nla_get_u32(tb[IFLA_MTU]);
    if (tb[IFLA_ADDRESS]) {
        // Copies as many bytes as the attribute has, which ifla_policy limits to MAX_ADDR_LEN when
        // the request was parsed with it.
        memcpy(dev->dev_addr, nla_data(tb[IFLA_ADDRESS]), static_cast<size_t>(nla_len(tb[IFLA_ADDRESS])));
        dev->addr_assign_type = 3;  // set by the user
    }
    if (tb[IFLA_BROADCAST])
        memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), static_cast<size_t>(nla_len(tb[IFLA_BROADCAST])));
    if (tb[IFLA_TXQLEN]) dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
    if (tb[IFLA_OPERSTATE]) set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
    if (tb[IFLA_LINKMODE]) dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
    if (tb[IFLA_GROUP]) dev_set_group(dev, static_cast<int>(nla_get_u32(tb[IFLA_GROUP])));
    return dev;
}

// Last step of creating a link: applies the requested flags, then lets the device be announced.
// ifm may be null when there are no flags to set. On error the device stays marked as
// initialising, and the caller has to remove it.
int rtnl_configure_link(net_device* dev, const ifinfomsg* ifm) {
    unsigned old_flags = dev->flags;
    if (ifm && (ifm->ifi_flags || ifm->ifi_change)) {
        int err = __dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm));
        if (err < 0) return err;
    }
    dev->rtnl_link_state = 0;  // initialised: registration may announce it
    // Passing all bits as changed makes this an announcement of a new device, whatever flags
    // really moved. The state is cleared first, because a device still marked as initialising is
    // held back.
    __dev_notify_flags(dev, old_flags, ~0u);
    return 0;
}

// Builds a link notification, or returns null after setting the error on the link group, so
// listeners know that they missed one. Size and fill both use a filter mask of 0. Zero pid and
// sequence mark a message that answers no request.
skbuff* rtmsg_ifinfo_build_skb(int type, net_device* dev, unsigned change, gfp_t flags) {
    net* ns = dev_net(dev);
    skbuff* skb = nlmsg_new(if_nlmsg_size(dev, 0), flags);
    if (!skb) {
        rtnl_set_sk_err(ns, RTNLGRP_LINK, -ENOBUFS);
        return nullptr;
    }
    int err = rtnl_fill_ifinfo(skb, dev, type, 0, 0, change, 0, 0);
    if (err < 0) {
        // The size estimate is wrong.
        WARN_ON_AT(err == -EMSGSIZE, "net/core/rtnetlink", __LINE__);
        kfree_skb(skb);
        rtnl_set_sk_err(ns, RTNLGRP_LINK, err);
        return nullptr;
    }
    return skb;
}

void rtmsg_ifinfo_send(skbuff* skb, net_device* dev, gfp_t flags) {
    rtnl_notify(skb, dev_net(dev), 0, RTNLGRP_LINK, nullptr, flags);
}

// Stays silent for a device that isn't registered, before registration completes as well as after
// it is undone, and for a namespace that has no route socket.
void rtmsg_ifinfo(int type, net_device* dev, unsigned change, gfp_t flags) {
    if (dev->reg_state != NETREG_REGISTERED) return;
    if (!dev_net(dev)->rtnl) return;
    skbuff* skb = rtmsg_ifinfo_build_skb(type, dev, change, flags);
    if (skb) rtmsg_ifinfo_send(skb, dev, flags);
}

// Runs at boot. The sockets must exist, so a failure there panics, as does one in rtnl_register.
// Only RTM_GETLINK has a calcit; other dumps start with a minimum size of 0.
void rtnetlink_init() {
    if (register_pernet_subsys(&rtnetlink_net_ops)) panic("rtnetlink_init: cannot initialize rtnetlink\n");
    ignore_result(register_netdevice_notifier(&rtnetlink_dev_notifier));
    rtnl_register(0, RTM_GETLINK, rtnl_getlink, rtnl_dump_ifinfo, rtnl_calcit);
    rtnl_register(0, RTM_SETLINK, rtnl_setlink, nullptr, nullptr);
    rtnl_register(0, RTM_NEWLINK, rtnl_newlink, nullptr, nullptr);
    rtnl_register(0, RTM_DELLINK, rtnl_dellink, nullptr, nullptr);
    // Being in row 0, rtnl_dump_all answers address and route dumps for family 0 and also, through
    // the fallback in pick, for a family that has no dumpit of its own.
    rtnl_register(0, RTM_GETADDR, nullptr, rtnl_dump_all, nullptr);
    rtnl_register(0, RTM_GETROUTE, nullptr, rtnl_dump_all, nullptr);
    rtnl_bridge_init();
}
EXPORT_SYMBOL(rtnl_link_register);
EXPORT_SYMBOL(rtnl_link_unregister);
EXPORT_SYMBOL(rtnl_lock);
EXPORT_SYMBOL(rtnl_unlock);
