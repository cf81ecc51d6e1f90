// IPv4's netfilter helpers for filtering and NAT modules.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

struct skbuff;

extern "C" {
// Routes a local packet again from its current IPv4 header (address type
// 0: look the source up): 0, -ENOMEM or the routing error.
__must_check int ip_route_me_harder(skbuff* skb, unsigned addr_type);
// 0 when the transport checksum at dataoff holds (or is not checked here).
u16 nf_ip_checksum(skbuff* skb, unsigned hook, unsigned dataoff, u8 protocol);
u16 nf_ip_checksum_partial(skbuff* skb, unsigned hook, unsigned dataoff, unsigned len, u8 protocol);
void ipv4_netfilter_fini();
}
