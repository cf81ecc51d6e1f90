// The key of an IPv4 route lookup.
#pragma once

#include <ulvek/types.h>

struct ipv4_flow_key {
    int oif;  // output interface index, 0 for any
    int iif;  // input interface index (1, the loopback, for output routes)
    u32 mark;
    u8 tos;
    u8 scope;
    u8 proto;
    u8 flags;
    u32 saddr;  // network order
    u32 daddr;
    // The transport's view of the flow, for IPsec selectors: the ports
    // (network order) of port-carrying protocols, or ICMP's type and code.
    u16 sport;
    u16 dport;
    u8 icmp_type;
    u8 icmp_code;
};
