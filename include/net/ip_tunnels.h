// Helpers of IPv4 tunnel devices (the devices are modules): the outer
// header put on and taken off, the offload set-up and the statistics.
#pragma once

#include <net/route.h>
#include <ulvek/netdevice.h>
#include <ulvek/skbuff.h>

struct sock;

extern "C" {
// Puts an outer IPv4 header on and sends through local output: the length
// before the header, or 0 when output failed.
int iptunnel_xmit(sock* sk, rtable* rt, skbuff* skb, u32 src, u32 dst, u8 proto, u8 tos, u8 ttl, u16 df, bool xnet);
// Takes a tunnel header of hdr_len off; the packet's protocol becomes the
// inner one (a bridged frame's own type). 0 or -ENOMEM.
int iptunnel_pull_header(skbuff* skb, int hdr_len, u16 inner_proto);
// Marks the packet as encapsulated for the offloads of gso_type_mask, or
// sums it in software (csum_help); the packet, or an error (it is freed).
skbuff* iptunnel_handle_offloads(skbuff* skb, bool csum_help, int gso_type_mask);
rtnl_link_stats64* ip_tunnel_get_stats64(net_device* dev, rtnl_link_stats64* tot);
}
