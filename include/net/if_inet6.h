// The per-device IPv6 record. The IPv6 module creates and fills it; the
// image only reads its configuration (the hop limit) and releases it when
// the last reference goes.
#pragma once

#include <asm/atomic.h>
#include <ulvek/list.h>
#include <ulvek/netdevice.h>
#include <ulvek/rcupdate.h>
#include <ulvek/timer.h>
#include <ulvek/types.h>

struct ifmcaddr6;

constexpr int IPV6_DEFAULT_HOPLIMIT = 64;

// A device's (or a namespace's all-devices) IPv6 settings this layer reads.
struct ipv6_devconf {
    int hop_limit;
};

struct ipv6_devstat {
    void* icmpv6dev;     // ICMPv6 counters
    void* icmpv6msgdev;  // ICMPv6 counters by message type
    void* ipv6;          // per-CPU IPv6 counters
};

struct inet6_dev {
    net_device* dev;
    list_link addr_list;  // the device's addresses
    ifmcaddr6* mc_list;   // its multicast memberships
    timer_list rs_timer;  // router solicitation
    atomic_t refcnt;
    int dead;             // set once the device has left IPv6
    ipv6_devconf cnf;
    ipv6_devstat stats;
    rcu_callback rcu;
};

extern "C" {
// The last reference to `idev` is gone: release it (a record still in use
// by the device is kept, with a warning).
void in6_dev_finish_destroy(inet6_dev* idev);
}

// The device's IPv6 record, under RCU or RTNL; none without IPv6 on it.
static inline inet6_dev* __in6_dev_get(const net_device* dev) {
    return static_cast<inet6_dev*>(rcu_dereference(dev->ip6_ptr));
}
