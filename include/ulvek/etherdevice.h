// Ethernet devices: their defaults, allocation, frame classification and
// MAC-address checks.
#pragma once

#include <ulvek/netdevice.h>
#include <ulvek/string.h>

struct ethhdr {
    u8 h_dest[ETH_ALEN];
    u8 h_source[ETH_ALEN];
    u16 h_proto;  // big-endian
} __attribute__((packed));
static_assert(sizeof(ethhdr) == ETH_HLEN);

constexpr unsigned IFF_TX_SKB_SHARING = 0x10000;
constexpr unsigned IFF_LIVE_ADDR_CHANGE = 0x100000;

static inline bool is_zero_ether_addr(const u8* a) { return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]); }
static inline bool is_multicast_ether_addr(const u8* a) { return a[0] & 1; }
static inline bool is_unicast_ether_addr(const u8* a) { return !is_multicast_ether_addr(a); }
static inline bool is_broadcast_ether_addr(const u8* a) { return (a[0] & a[1] & a[2] & a[3] & a[4] & a[5]) == 0xff; }
static inline bool is_valid_ether_addr(const u8* a) { return !is_multicast_ether_addr(a) && !is_zero_ether_addr(a); }
static inline bool ether_addr_equal(const u8* a, const u8* b) { return !memcmp(a, b, ETH_ALEN); }

extern "C" {
extern const header_ops eth_header_ops;
int eth_header(skbuff* skb, net_device* dev, u16 type, const void* daddr, const void* saddr, unsigned len);
int eth_header_parse(const skbuff* skb, u8* haddr);
int eth_rebuild_header(skbuff* skb);
int eth_header_cache(const neighbour* neigh, hh_cache* hh, u16 type);
void eth_header_cache_update(hh_cache* hh, const net_device* dev, const u8* haddr);
void ether_setup(net_device* dev);
net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned txqs, unsigned rxqs);
u16 eth_type_trans(skbuff* skb, net_device* dev);
int eth_header(skbuff* skb, net_device* dev, u16 type, const void* daddr, const void* saddr, unsigned len);
int eth_header_parse(const skbuff* skb, u8* haddr);
extern const header_ops eth_header_ops;
// The address change in two steps (the check, then the store) or one.
int eth_prepare_mac_addr_change(net_device* dev, void* p);
void eth_commit_mac_addr_change(net_device* dev, void* p);
int eth_mac_addr(net_device* dev, void* p);
// Receive merging of whole Ethernet frames inside tunnels (type ETH_P_TEB).
skbuff** eth_gro_receive(skbuff** head, skbuff* skb);
int eth_gro_complete(skbuff* skb, int nhoff);
int eth_validate_addr(net_device* dev);
int eth_change_mtu(net_device* dev, int new_mtu);
void eth_random_addr(u8* addr);
void eth_hw_addr_random(net_device* dev);
// For drivers that copy only the headers of a frame: the bytes up to the
// payload after the transport header, at most len.
u32 eth_get_headlen(const void* data, unsigned len);
// A hardware address as sysfs shows it: "xx:xx:...\n".
long sysfs_format_mac(char* buf, const u8* addr, int len);
}

static inline net_device* alloc_etherdev(int sizeof_priv) { return alloc_etherdev_mqs(sizeof_priv, 1, 1); }
