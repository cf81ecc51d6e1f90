// The IPv6 services the image keeps for the IPv6 module and for built-in
// users (address classification, extension-header walks, the protocol and
// offload tables, the ICMPv6 error hook, fragment identifiers).
#pragma once

#include <asm/checksum.h>
#include <net/protocol.h>
#include <uapi/ulvek/in6.h>
#include <ulvek/notifier.h>
#include <ulvek/skbuff.h>
#include <ulvek/types.h>

// The fixed header, as on the wire.
struct ipv6hdr {
    u8 version_prio;  // version in the high nibble
    u8 flow_lbl[3];
    u16 payload_len;
    u8 nexthdr;
    u8 hop_limit;
    in6_addr saddr;
    in6_addr daddr;
};
static_assert(sizeof(ipv6hdr) == 40);

struct frag_hdr {
    u8 nexthdr;
    u8 reserved;
    u16 frag_off;  // offset in 8-byte units << 3, low bit: more fragments
    u32 identification;
};
static_assert(sizeof(frag_hdr) == 8);

// The IPv6 layer's control block of a packet (skbuff::ctl_buf).
struct inet6_skb_parm {
    int iif;
    u16 ra;
    u16 dst0, srcrt, dst1;
    u16 lastopt;
    u16 nhoff;  // offset of the next-header byte that leads to the payload
    u16 flags;
    u16 dsthao;
    u16 frag_max_size;
};
static inline inet6_skb_parm* IP6CB(const skbuff* skb) {
    return reinterpret_cast<inet6_skb_parm*>(const_cast<char*>(skb->ctl_buf));
}

// Next-header values.
enum : u8 {
    NEXTHDR_HOP = 0,
    NEXTHDR_TCP = 6,
    NEXTHDR_UDP = 17,
    NEXTHDR_ROUTING = 43,
    NEXTHDR_FRAGMENT = 44,
    NEXTHDR_ESP = 50,
    NEXTHDR_AUTH = 51,
    NEXTHDR_ICMP = 58,
    NEXTHDR_NONE = 59,
    NEXTHDR_DEST = 60,
};
constexpr u16 IP6_OFFSET = 0xFFF8;  // in network order after conversion

// The classifier's type word: kind bits, scope in bits 16 to 19.
enum : int {
    IPV6_ADDR_ANY = 0x0000,
    IPV6_ADDR_UNICAST = 0x0001,
    IPV6_ADDR_MULTICAST = 0x0002,
    IPV6_ADDR_LOOPBACK = 0x0010,
    IPV6_ADDR_LINKLOCAL = 0x0020,
    IPV6_ADDR_SITELOCAL = 0x0040,
    IPV6_ADDR_COMPATv4 = 0x0080,
    IPV6_ADDR_MAPPED = 0x1000,
};
constexpr int IPV6_ADDR_SCOPE_NODELOCAL = 0x01, IPV6_ADDR_SCOPE_LINKLOCAL = 0x02, IPV6_ADDR_SCOPE_SITELOCAL = 0x05,
              IPV6_ADDR_SCOPE_GLOBAL = 0x0e;

// ipv6_find_hdr flags.
constexpr int IP6_FH_F_FRAG = 1 << 0, IP6_FH_F_AUTH = 1 << 1, IP6_FH_F_SKIP_RH = 1 << 2;

// An upper-layer protocol handler of the IPv6 module (opaque here).
struct inet6_protocol;
constexpr int MAX_INET6_PROTOS = 256;

extern "C" {
extern const in6_addr in6addr_any, in6addr_loopback, in6addr_linklocal_allnodes, in6addr_linklocal_allrouters,
    in6addr_interfacelocal_allnodes, in6addr_interfacelocal_allrouters, in6addr_sitelocal_allrouters;

int __ipv6_addr_type(const in6_addr* addr);

// Set by the IPv6 module: drops its cached routes after an IPv6 policy
// change (null while the module is not loaded).
extern void (*__fib6_flush_trees)(net* ns);

int register_inet6addr_notifier(notifier* nb);
int unregister_inet6addr_notifier(notifier* nb);
int inet6addr_notifier_call_chain(unsigned long val, void* v);

bool ipv6_ext_hdr(u8 nexthdr);
int ipv6_skip_exthdr(const skbuff* skb, int start, u8* nexthdrp, u16* frag_offp);
int ipv6_find_hdr(const skbuff* skb, unsigned* offset, int target, u16* fragoff, int* flags);
int ipv6_find_tlv(const skbuff* skb, int offset, int type);
int ip6_find_1stfragopt(skbuff* skb, u8** nexthdr);

using ip6_icmp_send_t = void(skbuff* skb, u8 type, u8 code, u32 info);
void icmpv6_send(skbuff* skb, u8 type, u8 code, u32 info);
int inet6_register_icmp_sender(ip6_icmp_send_t* fn);
int inet6_unregister_icmp_sender(ip6_icmp_send_t* fn);

void ipv6_proxy_select_ident(skbuff* skb);

// A locally made packet's last IPv6 step before its route: the payload
// length (0 for a jumbo payload) and the local-out hook. __ip6_local_out
// gives the hook's verdict (1: go on); ip6_local_out sends on acceptance.
int __ip6_local_out(skbuff* skb);
int ip6_local_out(skbuff* skb);

struct udphdr;
// The IPv6 pseudo-header sum of `len` upper-layer bytes of protocol `proto`.
__wsum ip6_pseudo_sum(const in6_addr* saddr, const in6_addr* daddr, u32 len, u8 proto);
// A received UDP (or UDP-Lite) datagram's checksum set up for its socket:
// 0, or non-zero when it is bad now.
int udp6_csum_init(skbuff* skb, udphdr* uh, int proto);
// An outgoing datagram's checksum: none, left to segmentation or the
// route's device, or computed here.
void udp6_set_csum(bool nocheck, skbuff* skb, const in6_addr* saddr, const in6_addr* daddr, int len);

extern const inet6_protocol* inet6_protos[MAX_INET6_PROTOS];
extern const ip_proto_offload* inet6_offloads[MAX_INET6_PROTOS];
int inet6_add_protocol(const inet6_protocol* prot, unsigned char protocol);
int inet6_del_protocol(const inet6_protocol* prot, unsigned char protocol);
int inet6_add_offload(const ip_proto_offload* prot, unsigned char protocol);
int inet6_del_offload(const ip_proto_offload* prot, unsigned char protocol);
}
