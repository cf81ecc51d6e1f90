// IPv4 interface addresses: the in_device of each interface, its address
// list with primaries and secondaries, the system-wide address hash, address
// lifetimes, source-address selection, the address messages of routing
// netlink and the old address ioctls.
#include <asm/uaccess.h>
#include <net/dev_ioctl.h>
#include <net/arp.h>
#include <net/igmp.h>
#include <net/inet_device.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in_route.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kmod.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysctl.h>
#include <ulvek/workqueue.h>

#include "devinet_internal.h"

// Setting n at position n - 1 (see IPV4_DEVCONF_*): redirects accepted,
// secure and sent, shared media, and the IGMP report intervals in ms;
// "default" also accepts source routes.
constinit ipv4_devconf ipv4_devconf_all = {
    .sysctl = nullptr,
    .data = {0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10000, 1000},
    .state = 0,
};

constinit ipv4_devconf ipv4_devconf_dflt = {
    .sysctl = nullptr,
    .data = {0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10000, 1000},
    .state = 0,
};

namespace {

constexpr int IN4_ADDR_HSIZE_SHIFT = 8;
constexpr int IN4_ADDR_HSIZE = 1 << IN4_ADDR_HSIZE_SHIFT;
// guards: RTNL for writers; readers walk under RCU
constinit hash_list_head inet_addr_lst[IN4_ADDR_HSIZE];
constinit spinlock addr_hash_lock = SPINLOCK_UNLOCKED;  // guards: inet_addr_lst against concurrent writers

constinit blocking_notifier_chain inetaddr_chain = BLOCKING_NOTIFIER_INIT(inetaddr_chain);

constinit delayed_work check_lifetime_work;

constexpr unsigned ADDRCONF_TIMER_FUZZ_MINUS = HZ > 50 ? HZ / 50 : 1;  // an age is rounded up over this much
constexpr unsigned ADDRCONF_TIMER_FUZZ = HZ / 4;
constexpr unsigned ADDRCONF_TIMER_FUZZ_MAX = HZ;
constexpr unsigned ADDR_CHECK_FREQUENCY = 120 * HZ;

// Address-message layout.
struct ifaddrmsg {
    u8 ifa_family;
    u8 ifa_prefixlen;
    u8 ifa_flags;
    u8 ifa_scope;
    u32 ifa_index;
};
static_assert(sizeof(ifaddrmsg) == 8);
struct ifa_cacheinfo {
    u32 ifa_prefered;
    u32 ifa_valid;
    u32 cstamp;
    u32 tstamp;
};
static_assert(sizeof(ifa_cacheinfo) == 16);
enum : int { IFA_UNSPEC, IFA_ADDRESS, IFA_LOCAL, IFA_LABEL, IFA_BROADCAST, IFA_ANYCAST, IFA_CACHEINFO, IFA_MULTICAST, IFA_FLAGS, IFA_MAX = IFA_FLAGS };

constexpr nla_policy ifa_ipv4_policy[IFA_MAX + 1] = {
    [IFA_UNSPEC] = {},
    [IFA_ADDRESS] = {NLA_U32, 0},
    [IFA_LOCAL] = {NLA_U32, 0},
    [IFA_LABEL] = {NLA_STRING, IFNAMSIZ - 1},
    [IFA_BROADCAST] = {NLA_U32, 0},
    [IFA_ANYCAST] = {},
    [IFA_CACHEINFO] = {NLA_UNSPEC, sizeof(ifa_cacheinfo)},
    [IFA_MULTICAST] = {},
    [IFA_FLAGS] = {NLA_U32, 0},
};

unsigned inet_addr_hash(u32 addr) { return (addr * 0x9E370001u) >> (32 - IN4_ADDR_HSIZE_SHIFT); }

void inet_hash_insert(ifaddr* ifa) {
    spin_lock(&addr_hash_lock);
    hlist_add_head_rcu(&ifa->hash, &inet_addr_lst[inet_addr_hash(ifa->ifa_local)]);
    spin_unlock(&addr_hash_lock);
}

void inet_hash_remove(ifaddr* ifa) {
    spin_lock(&addr_hash_lock);
    // Lookups under RCU may stand on it: they go on down the chain (the
    // address is freed after a grace period).
    hlist_del_rcu(&ifa->hash);
    spin_unlock(&addr_hash_lock);
}

ifaddr* inet_alloc_ifa() { return static_cast<ifaddr*>(kzalloc(sizeof(ifaddr), GFP_KERNEL)); }

void inet_rcu_free_ifa(rcu_callback* head) {
    ifaddr* ifa = container_of(head, ifaddr, rcu);
    if (ifa->ifa_dev) in_dev_put(ifa->ifa_dev);
    kfree(ifa);
}

void inet_free_ifa(ifaddr* ifa) { call_rcu(&ifa->rcu, inet_rcu_free_ifa); }

unsigned long cstamp_delta(unsigned long cstamp) { return (cstamp - INITIAL_JIFFIES) * 100 / HZ; }

int inet_fill_ifaddr(skbuff* skb, ifaddr* ifa, u32 portid, u32 seq, int event, unsigned flags) {
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifaddrmsg), static_cast<int>(flags));
    if (!nlh) return -EMSGSIZE;
    auto* ifm = static_cast<ifaddrmsg*>(nlmsg_data(nlh));
    ifm->ifa_family = AF_INET;
    ifm->ifa_prefixlen = ifa->ifa_prefixlen;
    ifm->ifa_flags = static_cast<u8>(ifa->ifa_flags);
    ifm->ifa_scope = ifa->ifa_scope;
    ifm->ifa_index = static_cast<u32>(ifa->ifa_dev->dev->ifindex);

    u32 preferred, valid;
    if (!(ifm->ifa_flags & IFA_F_PERMANENT)) {
        preferred = ifa->ifa_preferred_lft;
        valid = ifa->ifa_valid_lft;
        if (preferred != INFINITY_LIFE_TIME) {
            long tval = static_cast<long>((jiffies - ifa->ifa_tstamp) / HZ);
            preferred = preferred > static_cast<u32>(tval) ? preferred - static_cast<u32>(tval) : 0;
            if (valid != INFINITY_LIFE_TIME) valid = valid > static_cast<u32>(tval) ? valid - static_cast<u32>(tval) : 0;
        }
    } else {
        preferred = INFINITY_LIFE_TIME;
        valid = INFINITY_LIFE_TIME;
    }
    ifa_cacheinfo ci = {preferred, valid, static_cast<u32>(cstamp_delta(ifa->ifa_cstamp)),
                        static_cast<u32>(cstamp_delta(ifa->ifa_tstamp))};
    if ((ifa->ifa_address && nla_put_u32(skb, IFA_ADDRESS, ifa->ifa_address)) ||
        (ifa->ifa_local && nla_put_u32(skb, IFA_LOCAL, ifa->ifa_local)) ||
        (ifa->ifa_broadcast && nla_put_u32(skb, IFA_BROADCAST, ifa->ifa_broadcast)) ||
        (ifa->ifa_label[0] && nla_put_string(skb, IFA_LABEL, ifa->ifa_label)) ||
        nla_put_u32(skb, IFA_FLAGS, ifa->ifa_flags) || nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

constexpr size_t inet_nlmsg_size() {
    return NLMSG_ALIGN(sizeof(ifaddrmsg)) + 4 * NLA_ALIGN(NLA_HDRLEN + 4) + NLA_ALIGN(NLA_HDRLEN + IFNAMSIZ) +
           NLA_ALIGN(NLA_HDRLEN + sizeof(ifa_cacheinfo)) + NLA_ALIGN(NLA_HDRLEN + 4);
}

void rtmsg_ifa(int event, ifaddr* ifa, nlmsghdr* nlh, u32 portid) {
    net* ns = dev_net(ifa->ifa_dev->dev);
    u32 seq = nlh ? nlh->nlmsg_seq : 0;
    skbuff* skb = nlmsg_new(inet_nlmsg_size(), GFP_KERNEL);
    if (!skb) {
        rtnl_set_sk_err(ns, RTNLGRP_IPV4_IFADDR, -ENOBUFS);
        return;
    }
    int err = inet_fill_ifaddr(skb, ifa, portid, seq, event, 0);
    if (err < 0) {
        pr_warn("IPv4: address message did not fit (%d)\n", err);
        kfree_skb(skb);
        rtnl_set_sk_err(ns, RTNLGRP_IPV4_IFADDR, err);
        return;
    }
    rtnl_notify(skb, ns, portid, RTNLGRP_IPV4_IFADDR, nlh, GFP_KERNEL);
}

void check_lifetime_now() {
    cancel_delayed_work(&check_lifetime_work);
    queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
}

// An interface given an address by hand keeps its settings and its ARP
// ones from then on: changes of the defaults no longer reach them.
void inet_dev_settings_pin(in_device* in_dev) {
    ipv4_devconf_setall(in_dev);
    if (in_dev->arp_parms) in_dev->arp_parms->data_state = (1ul << NEIGH_VAR_DATA_MAX) - 1;
}

int promote_secondaries(const in_device* in_dev) {
    return ipv4_devconf_all.data[IPV4_DEVCONF_PROMOTE_SECONDARIES - 1] ||
           ipv4_devconf_get(in_dev, IPV4_DEVCONF_PROMOTE_SECONDARIES);
}

}  // namespace

// ---- The address list ----

void __inet_del_ifa(in_device* in_dev, ifaddr** ifap, int destroy, nlmsghdr* nlh, u32 portid) {
    ASSERT_RTNL();
    ifaddr* promote = nullptr;
    ifaddr* ifa1 = *ifap;
    ifaddr* last_prim = in_dev->ifa_list;
    bool do_promote = promote_secondaries(in_dev);

    // A primary takes the secondaries of its subnet with it, or hands the
    // subnet to the first of them.
    if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
        ifaddr** ifap1 = &ifa1->ifa_next;
        ifaddr* ifa;
        while ((ifa = *ifap1) != nullptr) {
            if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope) last_prim = ifa;
            if (!(ifa->ifa_flags & IFA_F_SECONDARY) || ifa1->ifa_mask != ifa->ifa_mask ||
                !inet_ifa_match(ifa1->ifa_address, ifa)) {
                ifap1 = &ifa->ifa_next;
                continue;
            }
            if (!do_promote) {
                inet_hash_remove(ifa);
                *ifap1 = ifa->ifa_next;
                rtmsg_ifa(RTM_DELADDR, ifa, nlh, portid);
                blocking_notifier_call_chain(&inetaddr_chain, NETDEV_ADDR_DOWN, ifa);
                inet_free_ifa(ifa);
            } else {
                promote = ifa;
                break;
            }
        }
    }

    // The routes of the promoted subnet go while every address is listed,
    // so none of them is taken for the one still standing.
    if (promote) {
        for (ifaddr* ifa = promote; ifa; ifa = ifa->ifa_next)
            if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) fib_del_ifaddr(ifa, ifa1);
    }

    *ifap = ifa1->ifa_next;
    inet_hash_remove(ifa1);
    rtmsg_ifa(RTM_DELADDR, ifa1, nlh, portid);
    blocking_notifier_call_chain(&inetaddr_chain, NETDEV_ADDR_DOWN, ifa1);

    if (promote) {
        ifaddr* next_sec = promote->ifa_next;
        if (last_prim != promote) {
            // Unlink it and put it right after the last primary of its
            // scope or wider.
            ifaddr** pp = &in_dev->ifa_list;
            while (*pp != promote) pp = &(*pp)->ifa_next;
            *pp = promote->ifa_next;
            if (last_prim == in_dev->ifa_list && last_prim == ifa1) {
                promote->ifa_next = in_dev->ifa_list;
                in_dev->ifa_list = promote;
            } else if (last_prim == ifa1) {
                promote->ifa_next = in_dev->ifa_list;
                in_dev->ifa_list = promote;
            } else {
                promote->ifa_next = last_prim->ifa_next;
                last_prim->ifa_next = promote;
            }
        }
        promote->ifa_flags &= ~IFA_F_SECONDARY;
        rtmsg_ifa(RTM_NEWADDR, promote, nlh, portid);
        blocking_notifier_call_chain(&inetaddr_chain, NETDEV_ADDR_UP, promote);
        for (ifaddr* ifa = next_sec; ifa; ifa = ifa->ifa_next) {
            if (ifa1->ifa_mask != ifa->ifa_mask || !inet_ifa_match(ifa1->ifa_address, ifa)) continue;
            fib_add_ifaddr(ifa);
        }
    }
    if (destroy) inet_free_ifa(ifa1);
}

int __inet_insert_ifa(ifaddr* ifa, nlmsghdr* nlh, u32 portid) {
    ASSERT_RTNL();
    in_device* in_dev = ifa->ifa_dev;
    if (!ifa->ifa_local) {
        inet_free_ifa(ifa);
        return 0;
    }
    ifa->ifa_flags &= ~IFA_F_SECONDARY;
    ifaddr** last_primary = &in_dev->ifa_list;
    ifaddr** ifap;
    ifaddr* ifa1;
    for (ifap = &in_dev->ifa_list; (ifa1 = *ifap) != nullptr; ifap = &ifa1->ifa_next) {
        if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope) last_primary = &ifa1->ifa_next;
        if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
            if (ifa1->ifa_local == ifa->ifa_local) {
                inet_free_ifa(ifa);
                return -EEXIST;
            }
            if (ifa1->ifa_scope != ifa->ifa_scope) {
                inet_free_ifa(ifa);
                return -EINVAL;
            }
            ifa->ifa_flags |= IFA_F_SECONDARY;
        }
    }
    if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
        prandom_seed(ifa->ifa_local);
        ifap = last_primary;
    }
    ifa->ifa_next = *ifap;
    smp_wmb();
    *ifap = ifa;
    inet_hash_insert(ifa);
    check_lifetime_now();
    rtmsg_ifa(RTM_NEWADDR, ifa, nlh, portid);
    blocking_notifier_call_chain(&inetaddr_chain, NETDEV_ADDR_UP, ifa);
    return 0;
}

int inet_insert_ifa(ifaddr* ifa) { return __inet_insert_ifa(ifa, nullptr, 0); }

// Gives a detached record to an interface (the record holds a reference
// to the in_device).
int inet_set_ifa(net_device* dev, ifaddr* ifa) {
    in_device* in_dev = __in_dev_get_rtnl(dev);
    ASSERT_RTNL();
    if (!in_dev) {
        inet_free_ifa(ifa);
        return -ENOBUFS;
    }
    inet_dev_settings_pin(in_dev);
    if (ifa->ifa_dev != in_dev) {
        in_dev_hold(in_dev);
        ifa->ifa_dev = in_dev;
    }
    if ((ifa->ifa_local & inet_make_mask(8)) == __builtin_bswap32(0x7f000000)) ifa->ifa_scope = RT_SCOPE_HOST;
    return inet_insert_ifa(ifa);
}

void set_ifa_lifetime(ifaddr* ifa, u32 valid_lft, u32 prefered_lft) {
    constexpr u32 max_lft = 0x7FFFFFFF / HZ;
    ifa->ifa_flags &= ~(IFA_F_PERMANENT | IFA_F_DEPRECATED);
    unsigned long timeout = valid_lft;
    if (valid_lft == INFINITY_LIFE_TIME)
        ifa->ifa_flags |= IFA_F_PERMANENT;
    else
        ifa->ifa_valid_lft = timeout < max_lft ? static_cast<u32>(timeout) : max_lft;
    if (valid_lft == INFINITY_LIFE_TIME) ifa->ifa_valid_lft = INFINITY_LIFE_TIME;
    timeout = prefered_lft;
    if (prefered_lft != INFINITY_LIFE_TIME) {
        if (!timeout) ifa->ifa_flags |= IFA_F_DEPRECATED;
        ifa->ifa_preferred_lft = timeout < max_lft ? static_cast<u32>(timeout) : max_lft;
    } else {
        ifa->ifa_preferred_lft = INFINITY_LIFE_TIME;
    }
    ifa->ifa_tstamp = jiffies;
    if (!ifa->ifa_cstamp) ifa->ifa_cstamp = ifa->ifa_tstamp;
}

int register_inetaddr_notifier(notifier* nb) { return blocking_notifier_chain_register(&inetaddr_chain, nb); }
int unregister_inetaddr_notifier(notifier* nb) { return blocking_notifier_chain_unregister(&inetaddr_chain, nb); }

int dev_addr_genid(net* ns) { return atomic_read(&ns->ipv4.dev_addr_genid); }

// ---- in_device ----

namespace {

void in_dev_rcu_put(rcu_callback* head) { in_dev_put(container_of(head, in_device, rcu)); }

in_device* inetdev_init(net_device* dev) {
    ASSERT_RTNL();
    auto* in_dev = static_cast<in_device*>(kzalloc(sizeof(in_device), GFP_KERNEL));
    if (!in_dev) return static_cast<in_device*>(ERR_PTR(-ENOMEM));
    memcpy(in_dev->cnf.data, dev_net(dev)->ipv4.devconf_dflt->data, sizeof(in_dev->cnf.data));
    in_dev->cnf.sysctl = nullptr;
    in_dev->cnf.state = 0;
    in_dev->dev = dev;
    dev_hold(dev);
    atomic_set(&in_dev->refcnt, 1);  // the device's pointer
    in_dev->arp_parms = neigh_parms_alloc(dev, &arp_tbl);
    if (!in_dev->arp_parms) {
        in_dev->dead = 1;
        in_dev_put(in_dev);
        return static_cast<in_device*>(ERR_PTR(-ENOMEM));
    }
    int err = devinet_sysctl_register(in_dev);
    if (!err) {
        err = neigh_sysctl_register(dev, in_dev->arp_parms, nullptr);
        if (err) devinet_sysctl_unregister(in_dev);
    }
    if (err) {
        neigh_parms_release(&arp_tbl, in_dev->arp_parms);
        in_dev->arp_parms = nullptr;
        in_dev->dead = 1;
        in_dev_put(in_dev);
        return static_cast<in_device*>(ERR_PTR(err));
    }
    ip_mc_init_dev(in_dev);
    rcu_assign_pointer(dev->ip_ptr, in_dev);
    if (dev->flags & IFF_UP) ip_mc_up(in_dev);
    return in_dev;
}

void inetdev_destroy(in_device* in_dev) {
    ASSERT_RTNL();
    net_device* dev = in_dev->dev;
    in_dev->dead = 1;
    ip_mc_destroy_dev(in_dev);
    ifaddr* ifa;
    while ((ifa = in_dev->ifa_list) != nullptr) {
        __inet_del_ifa(in_dev, &in_dev->ifa_list, 0, nullptr, 0);
        inet_free_ifa(ifa);
    }
    write_once(dev->ip_ptr, static_cast<void*>(nullptr));
    devinet_sysctl_unregister(in_dev);
    neigh_sysctl_unregister(in_dev->arp_parms);
    neigh_parms_release(&arp_tbl, in_dev->arp_parms);
    arp_ifdown(dev);
    call_rcu(&in_dev->rcu, in_dev_rcu_put);
}

void inetdev_changename(net_device* dev, in_device* in_dev) {
    int named = 0;
    for (ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
        char old[IFNAMSIZ];
        memcpy(old, ifa->ifa_label, IFNAMSIZ);
        memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
        if (named++ == 0) goto skip;
        {
            char* dot = strchr(old, ':');
            if (!dot) {
                snprintf(old, sizeof(old), ":%d", named);
                dot = old;
            }
            size_t nl = strlen(dev->name), al = strlen(dot);
            if (al + nl >= IFNAMSIZ) nl = IFNAMSIZ - 1 - al;
            memcpy(ifa->ifa_label + nl, dot, al + 1);
        }
    skip:
        rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
    }
}

bool inetdev_valid_mtu(unsigned mtu) { return mtu >= 68; }

// Tells the link's neighbours every address anew (a request naming the
// address as both sender and target), so that caches holding an old
// hardware address or an old port move over at once.
void inetdev_send_gratuitous_arp(net_device* dev, in_device* in_dev) {
    for (ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
        arp_send(ARPOP_REQUEST, ETH_P_ARP, ifa->ifa_local, dev, ifa->ifa_local, nullptr, dev->dev_addr, nullptr);
}

int inetdev_event(notifier*, unsigned long event, void* ptr) {
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    in_device* in_dev = __in_dev_get_rtnl(dev);
    ASSERT_RTNL();
    if (!in_dev) {
        if (event == NETDEV_REGISTER) {
            in_dev = inetdev_init(dev);
            if (IS_ERR(in_dev)) return notifier_from_errno(static_cast<int>(PTR_ERR(in_dev)));
            if (dev->flags & IFF_LOOPBACK) {
                ipv4_devconf_set(in_dev, IPV4_DEVCONF_NOXFRM, 1);
                ipv4_devconf_set(in_dev, IPV4_DEVCONF_NOPOLICY, 1);
            }
        } else if (event == NETDEV_CHANGEMTU) {
            if (inetdev_valid_mtu(dev->mtu)) {
                in_dev = inetdev_init(dev);
                if (IS_ERR(in_dev)) return notifier_from_errno(static_cast<int>(PTR_ERR(in_dev)));
            }
        }
        return NOTIFY_DONE;
    }
    switch (event) {
    case NETDEV_REGISTER:
        rcu_assign_pointer(dev->ip_ptr, nullptr);
        break;
    case NETDEV_UP:
        if (!inetdev_valid_mtu(dev->mtu)) break;
        if (dev->flags & IFF_LOOPBACK) {
            ifaddr* ifa = inet_alloc_ifa();
            if (ifa) {
                ifa->ifa_local = ifa->ifa_address = __builtin_bswap32(0x7f000001);
                ifa->ifa_prefixlen = 8;
                ifa->ifa_mask = inet_make_mask(8);
                in_dev_hold(in_dev);
                ifa->ifa_dev = in_dev;
                ifa->ifa_scope = RT_SCOPE_HOST;
                memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
                set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
                inet_dev_settings_pin(in_dev);
                int err = inet_insert_ifa(ifa);
                (void)err;
            }
        }
        ip_mc_up(in_dev);
        [[fallthrough]];
    case NETDEV_CHANGEADDR:
        if (!ipv4_devconf_any(in_dev, IPV4_DEVCONF_ARP_NOTIFY)) break;
        [[fallthrough]];
    case NETDEV_NOTIFY_PEERS:
        inetdev_send_gratuitous_arp(dev, in_dev);
        break;
    case NETDEV_DOWN:
        ip_mc_down(in_dev);
        break;
    case NETDEV_CHANGEMTU:
        if (inetdev_valid_mtu(dev->mtu)) break;
        [[fallthrough]];
    case NETDEV_UNREGISTER:
        inetdev_destroy(in_dev);
        break;
    case NETDEV_CHANGENAME:
        inetdev_changename(dev, in_dev);
        devinet_sysctl_unregister(in_dev);
        neigh_sysctl_unregister(in_dev->arp_parms);
        if (devinet_sysctl_register(in_dev) || neigh_sysctl_register(dev, in_dev->arp_parms, nullptr))
            pr_warn("IPv4: settings of %s could not be registered\n", dev->name);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

constinit notifier ip_netdev_notifier = {.notifier_call = inetdev_event, .next = nullptr, .priority = 0};

}  // namespace

void in_dev_finish_destroy(in_device* idev) {
    net_device* dev = idev->dev;
    if (idev->ifa_list) pr_warn("IPv4: in_device of %s freed with addresses\n", dev->name);
    dev_put(dev);
    if (!idev->dead)
        pr_err("Freeing alive in_device %p\n", idev);
    else
        kfree(idev);
}

in_device* inetdev_by_index(net* ns, int ifindex) {
    rcu_read_lock();
    net_device* dev = dev_get_by_index_rcu(ns, ifindex);
    in_device* in_dev = dev ? __in_dev_get_rcu(dev) : nullptr;
    rcu_read_unlock();
    return in_dev;
}

ifaddr* inet_ifa_byprefix(in_device* in_dev, u32 prefix, u32 mask) {
    ASSERT_RTNL();
    for_primary_ifa(in_dev) {
        if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa)) return ifa;
    }
    return nullptr;
}

int inet_addr_onlink(in_device* in_dev, u32 a, u32 b) {
    rcu_read_lock();
    for_primary_ifa(in_dev) {
        if (inet_ifa_match(a, ifa)) {
            if (!b || inet_ifa_match(b, ifa)) {
                rcu_read_unlock();
                return 1;
            }
        }
    }
    rcu_read_unlock();
    return 0;
}

net_device* __ip_dev_find(net* ns, u32 addr, bool devref) {
    net_device* result = nullptr;
    rcu_read_lock();
    hash_list_link* n = rcu_dereference(inet_addr_lst[inet_addr_hash(addr)].first);
    for (; n; n = rcu_dereference(n->next)) {
        ifaddr* ifa = hlist_entry(n, ifaddr, hash);
        if (ifa->ifa_local == addr && dev_net(ifa->ifa_dev->dev) == ns) {
            result = ifa->ifa_dev->dev;
            break;
        }
    }
    if (!result) {
        fib_table* local = fib_get_table(ns, RT_TABLE_LOCAL);
        ipv4_flow_key fl = {};
        fl.daddr = addr;
        fib_lookup_result res;
        if (local && !fib_table_lookup(local, &fl, &res, FIB_LOOKUP_NOREF) && res.type == RTN_LOCAL)
            result = fib_res_nh(res)->nh_dev;
    }
    if (result && devref) dev_hold(result);
    rcu_read_unlock();
    return result;
}

u32 inet_select_addr(const net_device* dev, u32 dst, int scope) {
    u32 addr = 0;
    net* ns = dev_net(dev);
    rcu_read_lock();
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (in_dev) {
        for_primary_ifa(in_dev) {
            if (ifa->ifa_scope > scope) continue;
            if (!dst || inet_ifa_match(dst, ifa)) {
                addr = ifa->ifa_local;
                break;
            }
            if (!addr) addr = ifa->ifa_local;
        }
    }
    if (!addr) {
        // Any universe-or-narrower address of another interface, but not a
        // link-scope one: it would mean nothing beyond its own link.
        net_device* d;
        list_for_each_entry_rcu(d, &ns->dev_base_head, dev_list) {
            in_device* idev = __in_dev_get_rcu(d);
            if (!idev) continue;
            for_primary_ifa(idev) {
                if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope) {
                    addr = ifa->ifa_local;
                    goto out;
                }
            }
        }
    }
out:
    rcu_read_unlock();
    return addr;
}

namespace {

u32 confirm_addr_indev(in_device* in_dev, u32 dst, u32 local, int scope) {
    int same = 0;
    u32 addr = 0;
    for_ifa(in_dev) {
        if (!addr && (local == ifa->ifa_local || !local) && ifa->ifa_scope <= scope) {
            addr = ifa->ifa_local;
            if (same) break;
        }
        if (!same) {
            same = (!local || inet_ifa_match(local, ifa)) && (!dst || inet_ifa_match(dst, ifa));
            if (same && addr) {
                if (local || !dst) break;
                if (inet_ifa_match(addr, ifa)) break;
                if (ifa->ifa_scope <= scope) {
                    addr = ifa->ifa_local;
                    break;
                }
                same = 0;
            }
        }
    }
    return same ? addr : 0;
}

}  // namespace

u32 inet_confirm_addr(net* ns, in_device* in_dev, u32 dst, u32 local, int scope) {
    if (in_dev) return confirm_addr_indev(in_dev, dst, local, scope);
    u32 addr = 0;
    rcu_read_lock();
    net_device* dev;
    list_for_each_entry_rcu(dev, &ns->dev_base_head, dev_list) {
        in_dev = __in_dev_get_rcu(dev);
        if (in_dev) {
            addr = confirm_addr_indev(in_dev, dst, local, scope);
            if (addr) break;
        }
    }
    rcu_read_unlock();
    return addr;
}

// ---- Routing-netlink address messages ----

namespace {

ifaddr* rtm_to_ifaddr(net* ns, nlmsghdr* nlh, u32* pvalid, u32* pprefered, int* errp) {
    nlattr* tb[IFA_MAX + 1];
    int err = nlmsg_parse(nlh, sizeof(ifaddrmsg), tb, IFA_MAX, ifa_ipv4_policy);
    if (err < 0) {
        *errp = err;
        return nullptr;
    }
    auto* ifm = static_cast<ifaddrmsg*>(nlmsg_data(nlh));
    *errp = -EINVAL;
    if (ifm->ifa_prefixlen > 32 || !tb[IFA_LOCAL]) return nullptr;
    net_device* dev = __dev_get_by_index(ns, static_cast<int>(ifm->ifa_index));
    *errp = -ENODEV;
    if (!dev) return nullptr;
    in_device* in_dev = __in_dev_get_rtnl(dev);
    *errp = -ENOBUFS;
    if (!in_dev) return nullptr;
    ifaddr* ifa = inet_alloc_ifa();
    if (!ifa) return nullptr;
    inet_dev_settings_pin(in_dev);
    in_dev_hold(in_dev);
    if (!tb[IFA_ADDRESS]) tb[IFA_ADDRESS] = tb[IFA_LOCAL];
    ifa->ifa_prefixlen = ifm->ifa_prefixlen;
    ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
    ifa->ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
    ifa->ifa_scope = ifm->ifa_scope;
    ifa->ifa_dev = in_dev;
    ifa->ifa_local = nla_get_u32(tb[IFA_LOCAL]);
    ifa->ifa_address = nla_get_u32(tb[IFA_ADDRESS]);
    if (tb[IFA_BROADCAST]) ifa->ifa_broadcast = nla_get_u32(tb[IFA_BROADCAST]);
    if (tb[IFA_LABEL])
        nla_strlcpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
    else
        memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
    if (tb[IFA_CACHEINFO]) {
        ifa_cacheinfo ci;
        memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
        if (!ci.ifa_valid || ci.ifa_prefered > ci.ifa_valid) {
            *errp = -EINVAL;
            inet_free_ifa(ifa);
            return nullptr;
        }
        *pvalid = ci.ifa_valid;
        *pprefered = ci.ifa_prefered;
    }
    *errp = 0;
    return ifa;
}

ifaddr* find_matching_ifa(ifaddr* ifa) {
    in_device* in_dev = ifa->ifa_dev;
    for (ifaddr* ifa1 = in_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
        if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa) &&
            ifa1->ifa_local == ifa->ifa_local)
            return ifa1;
    }
    return nullptr;
}

int inet_rtm_newaddr(skbuff* skb, nlmsghdr* nlh) {
    net* ns = sock_net_of_skb(skb);
    u32 valid_lft = INFINITY_LIFE_TIME, prefered_lft = INFINITY_LIFE_TIME;
    int err;
    ASSERT_RTNL();
    ifaddr* ifa = rtm_to_ifaddr(ns, nlh, &valid_lft, &prefered_lft, &err);
    if (!ifa) return err;
    ifaddr* existing = find_matching_ifa(ifa);
    if (!existing) {
        set_ifa_lifetime(ifa, valid_lft, prefered_lft);
        return __inet_insert_ifa(ifa, nlh, NETLINK_CB(skb)->portid);
    }
    inet_free_ifa(ifa);
    if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE)) return -EEXIST;
    set_ifa_lifetime(existing, valid_lft, prefered_lft);
    check_lifetime_now();
    rtmsg_ifa(RTM_NEWADDR, existing, nlh, NETLINK_CB(skb)->portid);
    blocking_notifier_call_chain(&inetaddr_chain, NETDEV_ADDR_UP, existing);
    return 0;
}

int inet_rtm_deladdr(skbuff* skb, nlmsghdr* nlh) {
    net* ns = sock_net_of_skb(skb);
    nlattr* tb[IFA_MAX + 1];
    ASSERT_RTNL();
    int err = nlmsg_parse(nlh, sizeof(ifaddrmsg), tb, IFA_MAX, ifa_ipv4_policy);
    if (err < 0) return err;
    auto* ifm = static_cast<ifaddrmsg*>(nlmsg_data(nlh));
    in_device* in_dev = inetdev_by_index(ns, static_cast<int>(ifm->ifa_index));
    if (!in_dev) return -ENODEV;
    ifaddr** ifap;
    ifaddr* ifa;
    for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
        if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get_u32(tb[IFA_LOCAL])) continue;
        if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label)) continue;
        if (tb[IFA_ADDRESS] &&
            (ifm->ifa_prefixlen != ifa->ifa_prefixlen || !inet_ifa_match(nla_get_u32(tb[IFA_ADDRESS]), ifa)))
            continue;
        __inet_del_ifa(in_dev, ifap, 1, nlh, NETLINK_CB(skb)->portid);
        return 0;
    }
    return -EADDRNOTAVAIL;
}

int inet_dump_ifaddr(skbuff* skb, netlink_callback* cb) {
    net* ns = sock_net_of_skb(skb);
    long s_h = cb->args[0], s_idx = cb->args[1], s_ip_idx = cb->args[2];
    long h, idx = 0, ip_idx = 0;
    for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
        idx = 0;
        rcu_read_lock();
        cb->seq = static_cast<u32>(atomic_read(&ns->ipv4.dev_addr_genid)) ^ ns->dev_base_seq;
        hash_list_link* n;
        for (n = rcu_dereference(ns->dev_index_head[h].first); n; n = rcu_dereference(n->next), idx++) {
            net_device* dev = hlist_entry(n, net_device, index_hlist);
            if (idx < s_idx) continue;
            if (h > s_h || idx > s_idx) s_ip_idx = 0;
            in_device* in_dev = __in_dev_get_rcu(dev);
            if (!in_dev) continue;
            ip_idx = 0;
            for (ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next, ip_idx++) {
                if (ip_idx < s_ip_idx) continue;
                // A message made while the addresses or devices changed
                // since the previous one says the dump may be inconsistent.
                unsigned flags = NLM_F_MULTI;
                if (cb->prev_seq && cb->seq != cb->prev_seq) flags |= NLM_F_DUMP_INTR;
                if (inet_fill_ifaddr(skb, ifa, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, RTM_NEWADDR, flags) <
                    0) {
                    rcu_read_unlock();
                    goto done;
                }
                cb->prev_seq = cb->seq;
            }
        }
        rcu_read_unlock();
    }
done:
    cb->args[0] = h;
    cb->args[1] = idx;
    cb->args[2] = ip_idx;
    return static_cast<int>(skb->len);
}

// ---- Lifetimes ----

void check_lifetime(work_struct*) {
    unsigned long now = jiffies;
    unsigned long next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY);
    for (int i = 0; i < IN4_ADDR_HSIZE; i++) {
        bool change_needed = false;
        rcu_read_lock();
        for (hash_list_link* n = rcu_dereference(inet_addr_lst[i].first); n; n = rcu_dereference(n->next)) {
            ifaddr* ifa = hlist_entry(n, ifaddr, hash);
            if (ifa->ifa_flags & IFA_F_PERMANENT) continue;
            unsigned long age = (now - ifa->ifa_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;
            if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) {
                change_needed = true;
            } else if (ifa->ifa_preferred_lft == INFINITY_LIFE_TIME) {
                continue;
            } else if (age >= ifa->ifa_preferred_lft) {
                if (time_before(ifa->ifa_tstamp + ifa->ifa_valid_lft * HZ, next))
                    next = ifa->ifa_tstamp + ifa->ifa_valid_lft * HZ;
                if (!(ifa->ifa_flags & IFA_F_DEPRECATED)) change_needed = true;
            } else if (time_before(ifa->ifa_tstamp + ifa->ifa_preferred_lft * HZ, next)) {
                next = ifa->ifa_tstamp + ifa->ifa_preferred_lft * HZ;
            }
        }
        rcu_read_unlock();
        if (!change_needed) continue;
        rtnl_lock();
        hash_list_link* n = inet_addr_lst[i].first;
        while (n) {
            ifaddr* ifa = hlist_entry(n, ifaddr, hash);
            n = n->next;
            if (ifa->ifa_flags & IFA_F_PERMANENT) continue;
            unsigned long age = (now - ifa->ifa_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;
            if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) {
                in_device* in_dev = ifa->ifa_dev;
                for (ifaddr** ifap = &in_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
                    if (*ifap == ifa) {
                        __inet_del_ifa(in_dev, ifap, 1, nullptr, 0);
                        break;
                    }
                }
            } else if (ifa->ifa_preferred_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_preferred_lft &&
                       !(ifa->ifa_flags & IFA_F_DEPRECATED)) {
                ifa->ifa_flags |= IFA_F_DEPRECATED;
                rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
            }
        }
        rtnl_unlock();
    }
    unsigned long next_sec = round_jiffies_up(next);
    unsigned long next_sched = next;
    if (time_before(next_sec, next + ADDRCONF_TIMER_FUZZ)) next_sched = next_sec;
    now = jiffies;
    if (time_before(next_sched, now + ADDRCONF_TIMER_FUZZ_MAX)) next_sched = now + ADDRCONF_TIMER_FUZZ_MAX;
    queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, next_sched - now);
}

}  // namespace

// ---- The old ioctls ----

int inet_abc_len(u32 addr) {
    u32 haddr = __builtin_bswap32(addr);
    if ((haddr >> 24) == 0) return 0;
    if (!(haddr & 0x80000000)) return 8;
    if ((haddr & 0xC0000000) == 0x80000000) return 16;
    if ((haddr & 0xE0000000) == 0xC0000000) return 24;
    return -1;
}

namespace {

constexpr unsigned SIOCSIFFLAGS = 0x8914;

// Takes an address out of its interface and puts it back changed, so its
// routes follow. When it cannot go back (its subnet now clashes with
// another address), the old settings are restored.
int reinsert_changed(in_device* in_dev, ifaddr** ifap, ifaddr* ifa, const ifaddr& old) {
    __inet_del_ifa(in_dev, ifap, 0, nullptr, 0);
    // The record is out of the list; insertion frees it on failure, so it
    // goes in as a copy and the original stays for the restore.
    ifaddr* copy = inet_alloc_ifa();
    if (!copy) {
        *ifa = old;
        ifa->ifa_next = nullptr;
        INIT_HLIST_NODE(&ifa->hash);
        int err = inet_insert_ifa(ifa);
        return err ? err : -ENOBUFS;
    }
    *copy = *ifa;
    INIT_HLIST_NODE(&copy->hash);
    copy->ifa_next = nullptr;
    in_dev_hold(in_dev);
    int err = inet_insert_ifa(copy);
    if (!err) {
        inet_free_ifa(ifa);
        return 0;
    }
    *ifa = old;
    ifa->ifa_next = nullptr;
    INIT_HLIST_NODE(&ifa->hash);
    int err2 = inet_insert_ifa(ifa);
    if (err2) pr_warn("IPv4: %s: address %pI4 could not be restored (%d)\n", in_dev->dev->name, &old.ifa_local, err2);
    return err;
}

}  // namespace

int devinet_ioctl(net* ns, unsigned cmd, void* arg) {
    ifreq_in ifr;
    if (copy_from_user(&ifr, arg, sizeof(ifr))) return -EFAULT;
    ifr.ifr_name[IFNAMSIZ - 1] = 0;
    sockaddr_in sin_orig = ifr.addr;
    sockaddr_in* sin = &ifr.addr;
    bool tryaddrmatch = false;
    char* colon = strchr(ifr.ifr_name, ':');
    if (colon) *colon = 0;
    dev_load(ns, ifr.ifr_name);

    switch (cmd) {
    case SIOCGIFADDR:
    case SIOCGIFBRDADDR:
    case SIOCGIFDSTADDR:
    case SIOCGIFNETMASK:
        tryaddrmatch = sin_orig.sin_family == AF_INET;
        memset(sin, 0, sizeof(*sin));
        sin->sin_family = AF_INET;
        break;
    case SIOCSIFFLAGS:
        if (!capable(CAP_NET_ADMIN)) return -EPERM;
        break;
    case SIOCSIFADDR:
    case SIOCSIFBRDADDR:
    case SIOCSIFDSTADDR:
    case SIOCSIFNETMASK:
        if (!capable(CAP_NET_ADMIN)) return -EPERM;
        if (sin->sin_family != AF_INET) return -EINVAL;
        break;
    default:
        return -EINVAL;
    }

    int ret;
    rtnl_lock();
    net_device* dev = __dev_get_by_name(ns, ifr.ifr_name);
    ifaddr** ifap = nullptr;
    ifaddr* ifa = nullptr;
    in_device* in_dev;
    if (!dev) {
        ret = -ENODEV;
        goto done;
    }
    if (colon) *colon = ':';
    in_dev = __in_dev_get_rtnl(dev);
    if (in_dev) {
        if (tryaddrmatch) {
            for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
                if (!strcmp(ifr.ifr_name, ifa->ifa_label) && sin_orig.sin_addr.s_addr == ifa->ifa_local) break;
        }
        if (!ifa) {
            for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
                if (!strcmp(ifr.ifr_name, ifa->ifa_label)) break;
        }
    }
    ret = -EADDRNOTAVAIL;
    if (!ifa && cmd != SIOCSIFADDR && cmd != SIOCSIFFLAGS) goto done;

    switch (cmd) {
    case SIOCGIFADDR:
        sin->sin_addr.s_addr = ifa->ifa_local;
        goto rarok;
    case SIOCGIFBRDADDR:
        sin->sin_addr.s_addr = ifa->ifa_broadcast;
        goto rarok;
    case SIOCGIFDSTADDR:
        sin->sin_addr.s_addr = ifa->ifa_address;
        goto rarok;
    case SIOCGIFNETMASK:
        sin->sin_addr.s_addr = ifa->ifa_mask;
        goto rarok;
    case SIOCSIFFLAGS:
        if (colon) {
            ret = -EADDRNOTAVAIL;
            if (!ifa) break;
            ret = 0;
            if (!(ifr.flags & IFF_UP)) __inet_del_ifa(in_dev, ifap, 1, nullptr, 0);
            break;
        }
        ret = dev_change_flags(dev, static_cast<unsigned short>(ifr.flags));
        break;
    case SIOCSIFADDR:
        ret = -EINVAL;
        if (inet_abc_len(sin->sin_addr.s_addr) < 0) break;
        if (!ifa) {
            ret = -ENOBUFS;
            ifa = inet_alloc_ifa();
            if (!ifa) break;
            if (colon)
                memcpy(ifa->ifa_label, ifr.ifr_name, IFNAMSIZ);
            else
                memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
        } else {
            ret = 0;
            if (ifa->ifa_local == sin->sin_addr.s_addr) break;
            __inet_del_ifa(in_dev, ifap, 0, nullptr, 0);
            ifa->ifa_broadcast = 0;
            ifa->ifa_scope = 0;
            ifa->ifa_next = nullptr;
        }
        ifa->ifa_address = ifa->ifa_local = sin->sin_addr.s_addr;
        if (!(dev->flags & IFF_POINTOPOINT)) {
            ifa->ifa_prefixlen = static_cast<u8>(inet_abc_len(ifa->ifa_address));
            ifa->ifa_mask = inet_make_mask(ifa->ifa_prefixlen);
            if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31)
                ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
        } else {
            ifa->ifa_prefixlen = 32;
            ifa->ifa_mask = inet_make_mask(32);
        }
        set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
        ret = inet_set_ifa(dev, ifa);
        break;
    case SIOCSIFBRDADDR:
        ret = 0;
        if (ifa->ifa_broadcast != sin->sin_addr.s_addr) {
            ifaddr old = *ifa;
            ifa->ifa_broadcast = sin->sin_addr.s_addr;
            ret = reinsert_changed(in_dev, ifap, ifa, old);
        }
        break;
    case SIOCSIFDSTADDR:
        ret = 0;
        if (ifa->ifa_address == sin->sin_addr.s_addr) break;
        ret = -EINVAL;
        if (inet_abc_len(sin->sin_addr.s_addr) < 0) break;
        {
            ifaddr old = *ifa;
            ifa->ifa_address = sin->sin_addr.s_addr;
            ret = reinsert_changed(in_dev, ifap, ifa, old);
        }
        break;
    case SIOCSIFNETMASK:
        ret = -EINVAL;
        if (bad_mask(sin->sin_addr.s_addr, 0)) break;
        ret = 0;
        if (ifa->ifa_mask != sin->sin_addr.s_addr) {
            ifaddr old = *ifa;
            u32 old_mask = ifa->ifa_mask;
            ifa->ifa_mask = sin->sin_addr.s_addr;
            ifa->ifa_prefixlen = static_cast<u8>(inet_mask_len(ifa->ifa_mask));
            // A broadcast that followed the old mask follows the new one.
            if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31 &&
                ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask))
                ifa->ifa_broadcast = ifa->ifa_local | ~sin->sin_addr.s_addr;
            ret = reinsert_changed(in_dev, ifap, ifa, old);
        }
        break;
    default:
        break;
    }
done:
    rtnl_unlock();
    return ret;
rarok:
    rtnl_unlock();
    return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
}

int inet_gifconf(net_device* dev, char* buf, int len) {
    in_device* in_dev = __in_dev_get_rtnl(dev);
    int done = 0;
    if (!in_dev) return 0;
    for (ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
        if (!buf) {
            done += sizeof(ifreq_in);
            continue;
        }
        if (len < static_cast<int>(sizeof(ifreq_in))) break;
        ifreq_in ifr = {};
        strlcpy(ifr.ifr_name, ifa->ifa_label, IFNAMSIZ);
        ifr.addr.sin_family = AF_INET;
        ifr.addr.sin_addr.s_addr = ifa->ifa_local;
        if (copy_to_user(buf + done, &ifr, sizeof(ifr))) return -EFAULT;
        done += sizeof(ifr);
        len -= sizeof(ifr);
    }
    return done;
}

// ---- The per-link IPv4 settings of link messages ----

namespace {

const nla_policy inet_af_policy[IFLA_INET_MAX + 1] = {{}, {NLA_NESTED, 0}};

size_t inet_get_link_af_size(const net_device* dev) {
    if (!rcu_access_pointer(dev->ip_ptr)) return 0;
    return NLA_ALIGN(NLA_HDRLEN + IPV4_DEVCONF_MAX * 4);
}

int inet_fill_link_af(skbuff* skb, const net_device* dev) {
    const in_device* in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev) return -ENODATA;
    return nla_put(skb, IFLA_INET_CONF, sizeof(in_dev->cnf.data), in_dev->cnf.data) ? -EMSGSIZE : 0;
}

int inet_validate_link_af(const net_device* dev, const nlattr* nla) {
    if (dev && !__in_dev_get_rtnl(dev)) return -EAFNOSUPPORT;
    nlattr* tb[IFLA_INET_MAX + 1];
    int err = nla_parse(tb, IFLA_INET_MAX, static_cast<const nlattr*>(nla_data(nla)), nla_len(nla), inet_af_policy);
    if (err < 0) return err;
    if (tb[IFLA_INET_CONF]) {
        nlattr* a;
        int rem;
        nla_for_each_nested(a, tb[IFLA_INET_CONF], rem) {
            int type = nla_type(a);
            if (nla_len(a) < 4 || type < 1 || type > IPV4_DEVCONF_MAX) return -EINVAL;
        }
    }
    return 0;
}

int inet_set_link_af(net_device* dev, const nlattr* nla) {
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev) return -EAFNOSUPPORT;
    nlattr* tb[IFLA_INET_MAX + 1];
    // Validated already.
    if (nla_parse(tb, IFLA_INET_MAX, static_cast<const nlattr*>(nla_data(nla)), nla_len(nla), inet_af_policy) < 0)
        return -EINVAL;
    if (tb[IFLA_INET_CONF]) {
        nlattr* a;
        int rem;
        nla_for_each_nested(a, tb[IFLA_INET_CONF], rem)
            ipv4_devconf_set(in_dev, nla_type(a), static_cast<int>(nla_get_u32(a)));
    }
    return 0;
}

rtnl_af_ops inet_af_ops = {
    .list = {},
    .family = AF_INET,
    .fill_link_af = inet_fill_link_af,
    .get_link_af_size = inet_get_link_af_size,
    .validate_link_af = inet_validate_link_af,
    .set_link_af = inet_set_link_af,
};

}  // namespace

void devinet_init() {
    for (auto& b : inet_addr_lst) INIT_HLIST_HEAD(&b);
    devinet_net_init(&init_net);
    if (register_netdevice_notifier(&ip_netdev_notifier)) pr_err("IPv4: device notifier could not be registered\n");
    INIT_DELAYED_WORK(&check_lifetime_work, check_lifetime);
    queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
    rtnl_af_register(&inet_af_ops);
    rtnl_register(AF_INET, RTM_NEWADDR, inet_rtm_newaddr, nullptr, nullptr);
    rtnl_register(AF_INET, RTM_DELADDR, inet_rtm_deladdr, nullptr, nullptr);
    rtnl_register(AF_INET, RTM_GETADDR, nullptr, inet_dump_ifaddr, nullptr);
    devinet_netconf_init();
}
