// Shared between the address code, its settings files and the FIB.
#pragma once

#include <net/inet_device.h>
#include <net/net_namespace.h>

struct skbuff;
struct nlmsghdr;

// The image runs one namespace: requests all belong to it.
static inline net* sock_net_of_skb(skbuff*) { return &init_net; }

int devinet_sysctl_register(in_device* in_dev);
void devinet_sysctl_unregister(in_device* in_dev);
// The "all" and "default" records and "ip_forward" of a namespace.
int devinet_net_init(net* ns);
void __inet_del_ifa(in_device* in_dev, ifaddr** ifap, int destroy, nlmsghdr* nlh, u32 portid);
int __inet_insert_ifa(ifaddr* ifa, nlmsghdr* nlh, u32 portid);
void set_ifa_lifetime(ifaddr* ifa, u32 valid_lft, u32 prefered_lft);

// Netconf attributes and the indexes of "all" and "default".
enum : int {
    NETCONFA_UNSPEC,
    NETCONFA_IFINDEX,
    NETCONFA_FORWARDING,
    NETCONFA_RP_FILTER,
    NETCONFA_MC_FORWARDING,
    NETCONFA_PROXY_NEIGH,
    NETCONFA_MAX = NETCONFA_PROXY_NEIGH,
};
constexpr int NETCONFA_IFINDEX_ALL = -1;
constexpr int NETCONFA_IFINDEX_DEFAULT = -2;

// A change of one setting (attribute type) to the netconf group.
void inet_netconf_notify_devconf(net* ns, int type, int ifindex, const ipv4_devconf* cnf);
void devinet_netconf_init();
