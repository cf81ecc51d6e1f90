// The IPv6 offloads' records, registered together at start-up.
#pragma once

#include <ulvek/skbuff.h>

int tcpv6_offload_init();
int udp_offload_init();
int ipv6_exthdrs_offload_init();
int ipv6_gso_pull_exthdrs(skbuff* skb, int proto);
