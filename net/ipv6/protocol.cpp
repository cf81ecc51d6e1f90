// The tables through which the IPv6 module registers its upper-layer
// protocols and their offloads, the hook through which built-in code sends
// ICMPv6 errors once the module has a sender, and fragment identifiers.
#include <net/ip.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/net_random_once.h>
#include <asm/cmpxchg.h>
#include <ulvek/byteorder.h>
#include <ulvek/export.h>
#include <ulvek/netdevice.h>
#include <ulvek/rcupdate.h>
#include <ulvek/string.h>

const inet6_protocol* inet6_protos[MAX_INET6_PROTOS];
const ip_proto_offload* inet6_offloads[MAX_INET6_PROTOS];

namespace {

ip6_icmp_send_t* ip6_icmp_send;  // read under RCU; set by compare-and-exchange

template <typename T>
int slot_add(T** slot, T* prot) {
    T* expected = nullptr;
    return cmpxchg(slot, expected, prot) == nullptr ? 0 : -1;
}

template <typename T>
int slot_del(T** slot, T* prot) {
    int ret = cmpxchg(slot, prot, static_cast<T*>(nullptr)) == prot ? 0 : -1;
    // The caller may free the record once no reader can hold it.
    synchronize_net();
    return ret;
}

u32 ip6_idents_hashrnd, ip6_proxy_idents_hashrnd;

u32 addr_fold(const u8* a) {
    u32 w[4];
    memcpy(w, a, 16);
    return w[0] ^ w[1];
}
u32 addr_word(const u8* a, int i) {
    u32 w;
    memcpy(&w, a + 4 * i, 4);
    return w;
}

// An identifier from the shared buckets for the address pair; never 0.
u32 __ipv6_select_ident(u32 hashrnd, const in6_addr* dst, const in6_addr* src) {
    u32 hash = jhash_3words(addr_fold(dst->s6_addr), addr_word(dst->s6_addr, 2), addr_word(dst->s6_addr, 3), hashrnd);
    hash = jhash_3words(addr_fold(src->s6_addr), addr_word(src->s6_addr, 2), addr_word(src->s6_addr, 3), hash);
    u32 id = ip_idents_reserve(hash, 1);
    return id ? id : 0x80000000;
}

}  // namespace

int inet6_add_protocol(const inet6_protocol* prot, unsigned char protocol) {
    return slot_add(&inet6_protos[protocol], prot);
}
int inet6_del_protocol(const inet6_protocol* prot, unsigned char protocol) {
    return slot_del(&inet6_protos[protocol], prot);
}
int inet6_add_offload(const ip_proto_offload* prot, unsigned char protocol) {
    return slot_add(&inet6_offloads[protocol], prot);
}
int inet6_del_offload(const ip_proto_offload* prot, unsigned char protocol) {
    return slot_del(&inet6_offloads[protocol], prot);
}

void icmpv6_send(skbuff* skb, u8 type, u8 code, u32 info) {
    rcu_read_lock();
    ip6_icmp_send_t* send = rcu_dereference(ip6_icmp_send);
    if (send) send(skb, type, code, info);
    rcu_read_unlock();
}

int inet6_register_icmp_sender(ip6_icmp_send_t* fn) {
    ip6_icmp_send_t* expected = nullptr;
    return cmpxchg(&ip6_icmp_send, expected, fn) == nullptr ? 0 : -EBUSY;
}

int inet6_unregister_icmp_sender(ip6_icmp_send_t* fn) {
    int ret = cmpxchg(&ip6_icmp_send, fn, static_cast<ip6_icmp_send_t*>(nullptr)) == fn ? 0 : -EINVAL;
    synchronize_net();
    return ret;
}

void ipv6_select_ident(frag_hdr* fhdr, const rt6_info* rt) {
    net_get_random_once(&ip6_idents_hashrnd, sizeof(ip6_idents_hashrnd));
    fhdr->identification = htonl(__ipv6_select_ident(ip6_idents_hashrnd, &rt->rt6i_dst.addr, &rt->rt6i_src.addr));
}

void ipv6_proxy_select_ident(skbuff* skb) {
    in6_addr buf[2];
    const auto* addrs = static_cast<const in6_addr*>(
        skb_header_pointer(skb, skb_network_offset(skb) + static_cast<int>(offsetof(ipv6hdr, saddr)), sizeof(buf), buf));
    if (!addrs) return;
    net_get_random_once(&ip6_proxy_idents_hashrnd, sizeof(ip6_proxy_idents_hashrnd));
    skb_shinfo(skb)->v6_frag_id = htonl(__ipv6_select_ident(ip6_proxy_idents_hashrnd, &addrs[1], &addrs[0]));
}

EXPORT_SYMBOL(inet6_protos);
EXPORT_SYMBOL(inet6_offloads);
EXPORT_SYMBOL(inet6_add_protocol);
EXPORT_SYMBOL(inet6_del_protocol);
EXPORT_SYMBOL(inet6_add_offload);
EXPORT_SYMBOL(inet6_del_offload);
EXPORT_SYMBOL(icmpv6_send);
EXPORT_SYMBOL(inet6_register_icmp_sender);
EXPORT_SYMBOL(inet6_unregister_icmp_sender);
EXPORT_SYMBOL(ipv6_select_ident);
EXPORT_SYMBOL(ipv6_proxy_select_ident);
