// ARP: IPv4 addresses on a link resolved through the neighbour cache.
#pragma once

#include <net/neighbour.h>
#include <ulvek/types.h>

struct net;
struct net_device;

struct arphdr {
    u16 ar_hrd;
    u16 ar_pro;
    u8 ar_hln;
    u8 ar_pln;
    u16 ar_op;
};
static_assert(sizeof(arphdr) == 8);
constexpr u16 ARPOP_REQUEST = 1;
constexpr u16 ARPOP_REPLY = 2;

extern "C" {
extern neigh_table arp_tbl;
void arp_init();
int arp_ioctl(net* ns, unsigned cmd, void* arg);
void arp_ifdown(net_device* dev);
void arp_send(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const u8* dest_hw, const u8* src_hw,
              const u8* target_hw);
int arp_mc_map(u32 addr, u8* haddr, net_device* dev, int dir);
// Fills haddr with the frame's next-hop address (0), or takes the packet
// (1): queued until the address is known, or freed.
int arp_find(u8* haddr, skbuff* skb);
}

static inline u32 arp_hashfn(u32 key, const net_device* dev, u32 hash_rnd) {
    u32 val = key ^ static_cast<u32>(reinterpret_cast<uintptr_t>(dev));
    return val * hash_rnd;
}

// The ARP entry of an address on a device, without a reference, for a
// caller in an RCU read section with bottom halves off.
neighbour* __ipv4_neigh_lookup_noref(net_device* dev, u32 key);
