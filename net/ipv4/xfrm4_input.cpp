// IPsec for IPv4, the receive side: the ESP, AH and IPcomp protocol
// handlers with the chains that transformation modules join, and ESP
// carried in UDP.
#include <net/icmp.h>
#include <net/ip.h>
#include <net/udp.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/string.h>
#include <ulvek/xfrm.h>
#include <ulvek/xfrm4_protocol.h>

namespace {

constinit DEFINE_MUTEX(xfrm4_protocol_mutex);  // guards: changes of the three chains
constinit xfrm4_protocol* esp4_handlers;
constinit xfrm4_protocol* ah4_handlers;
constinit xfrm4_protocol* ipcomp4_handlers;

xfrm4_protocol** chain_of(u8 protocol) {
    switch (protocol) {
    case IPPROTO_ESP_: return &esp4_handlers;
    case IPPROTO_AH_: return &ah4_handlers;
    case IPPROTO_COMP_: return &ipcomp4_handlers;
    default: return nullptr;
    }
}

#define for_each_handler(head, h) \
    for (xfrm4_protocol* h = read_once(head); h; h = read_once(h->next))

void set_input_fields(skbuff* skb) {
    XFRM_CB(skb)->tunnel = nullptr;
    XFRM_CB(skb)->family = 2;
    XFRM_CB(skb)->daddroff = offsetof(iphdr, daddr);
}

int no_handler(skbuff* skb) {
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
    kfree_skb(skb);
    return 0;
}

int chain_rcv(xfrm4_protocol* head, skbuff* skb) {
    XFRM_CB(skb)->tunnel = nullptr;
    for_each_handler(head, h) {
        int ret = h->rcv(skb);
        if (ret != -EINVAL) return ret;
    }
    return no_handler(skb);
}

int xfrm4_esp_rcv(skbuff* skb) { return chain_rcv(esp4_handlers, skb); }
int xfrm4_ah_rcv(skbuff* skb) { return chain_rcv(ah4_handlers, skb); }
int xfrm4_ipcomp_rcv(skbuff* skb) { return chain_rcv(ipcomp4_handlers, skb); }

void chain_err(xfrm4_protocol* head, skbuff* skb, u32 info) {
    for_each_handler(head, h) if (!h->err(skb, info)) break;
}
void xfrm4_esp_err(skbuff* skb, u32 info) { chain_err(esp4_handlers, skb, info); }
void xfrm4_ah_err(skbuff* skb, u32 info) { chain_err(ah4_handlers, skb, info); }
void xfrm4_ipcomp_err(skbuff* skb, u32 info) { chain_err(ipcomp4_handlers, skb, info); }

// The packet layer skips its own policy check: these handlers' packets are
// checked after their transformation.
constexpr unsigned XFRM4_PROTO_FLAGS = INET_PROTO_NOPOLICY | INET_PROTO_NETNS_OK;
constexpr ip_proto_handler esp4_protocol = {nullptr, xfrm4_esp_rcv, xfrm4_esp_err, XFRM4_PROTO_FLAGS};
constexpr ip_proto_handler ah4_protocol = {nullptr, xfrm4_ah_rcv, xfrm4_ah_err, XFRM4_PROTO_FLAGS};
constexpr ip_proto_handler ipcomp4_protocol = {nullptr, xfrm4_ipcomp_rcv, xfrm4_ipcomp_err, XFRM4_PROTO_FLAGS};

const ip_proto_handler* proto_record(u8 protocol) {
    switch (protocol) {
    case IPPROTO_ESP_: return &esp4_protocol;
    case IPPROTO_AH_: return &ah4_protocol;
    default: return &ipcomp4_protocol;
    }
}

}  // namespace

int xfrm4_rcv_cb(skbuff* skb, u8 protocol, int err) {
    xfrm4_protocol** head = chain_of(protocol);
    if (!head) return 0;
    for_each_handler(*head, h) {
        int ret = h->cb(skb, err);
        if (ret <= 0) return ret;
    }
    return 0;
}
EXPORT_SYMBOL(xfrm4_rcv_cb);

namespace {

constexpr xfrm_input_afinfo xfrm4_input_afinfo = {2, nullptr, xfrm4_rcv_cb};

}  // namespace

int xfrm4_rcv(skbuff* skb) {
    set_input_fields(skb);
    return xfrm_input(skb, ip_hdr(skb)->protocol, 0, 0);
}
EXPORT_SYMBOL(xfrm4_rcv);

int xfrm4_rcv_encap(skbuff* skb, int nexthdr, u32 spi, int encap_type) {
    set_input_fields(skb);
    xfrm4_protocol** head = chain_of(static_cast<u8>(nexthdr));
    if (head && nexthdr >= 0 && nexthdr < 256) {
        for_each_handler(*head, h) {
            int ret = h->rcv_encap(skb, nexthdr, spi, encap_type);
            if (ret != -EINVAL) return ret;
        }
    }
    return no_handler(skb);
}
EXPORT_SYMBOL(xfrm4_rcv_encap);

// ESP carried in UDP: 1 hands the datagram back to UDP (IKE, or not ours),
// 0 means it was consumed.
int xfrm4_udp_encap_rcv(sock* sk, skbuff* skb) {
    udp_sock* up = udp_sk(sk);
    u8 encap_type = up->encap_type;
    if (!encap_type) return 1;
    if (skb->len < sizeof(udphdr)) return 1;
    u32 len = skb->len - sizeof(udphdr);
    u32 need = sizeof(udphdr) + (len < 8 ? len : 8);
    if (!pskb_may_pull(skb, need)) return 1;
    const u8* udpdata = skb->data + sizeof(udphdr);
    u32 strip;
    if (len == 1 && udpdata[0] == 0xFF) {
        // A NAT keep-alive.
        kfree_skb(skb);
        return 0;
    }
    if (encap_type == 1) {
        static constexpr u8 zeros[8] = {};
        if (len > 16 && !memcmp(udpdata, zeros, 8))
            strip = sizeof(udphdr) + 8;
        else
            return 1;
    } else {
        u32 first;
        if (len <= 8) return 1;
        memcpy(&first, udpdata, 4);
        if (!first) return 1;
        strip = sizeof(udphdr);
    }
    if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
        kfree_skb(skb);
        return 0;
    }
    iphdr* iph = ip_hdr(skb);
    unsigned iphlen = iph->ihl * 4u;
    iph->tot_len = htons(static_cast<u16>(ntohs(iph->tot_len) - strip));
    u32 whole = skb->len + static_cast<u32>(skb->data - skb_network_header(skb));
    if (whole < iphlen + strip) {
        kfree_skb(skb);
        return 0;
    }
    skb_pull(skb, strip);
    skb_reset_transport_header(skb);
    return xfrm4_rcv_encap(skb, IPPROTO_ESP_, 0, encap_type);
}
EXPORT_SYMBOL(xfrm4_udp_encap_rcv);

int xfrm4_protocol_register(xfrm4_protocol* handler, unsigned char protocol) {
    xfrm4_protocol** head = chain_of(protocol);
    if (!head) return -EINVAL;
    mutex_lock(&xfrm4_protocol_mutex);
    int ret = 0;
    bool was_empty = !*head;
    xfrm4_protocol** pprev = head;
    for (xfrm4_protocol* t = *pprev; t; pprev = &t->next, t = t->next) {
        if (t->priority < handler->priority) break;
        if (t->priority == handler->priority) {
            ret = -EEXIST;
            goto out;
        }
    }
    handler->next = *pprev;
    smp_wmb();
    write_once(*pprev, handler);
    if (was_empty && inet_add_protocol(proto_record(protocol), protocol) < 0) {
        pr_err("%s: can't add protocol\n", "xfrm4_protocol_register");
        write_once(*pprev, handler->next);
        ret = -EAGAIN;
    }
out:
    mutex_unlock(&xfrm4_protocol_mutex);
    return ret;
}
EXPORT_SYMBOL(xfrm4_protocol_register);

int xfrm4_protocol_deregister(xfrm4_protocol* handler, unsigned char protocol) {
    xfrm4_protocol** head = chain_of(protocol);
    if (!head) return -EINVAL;
    mutex_lock(&xfrm4_protocol_mutex);
    int ret = -ENOENT;
    for (xfrm4_protocol** pprev = head; *pprev; pprev = &(*pprev)->next) {
        if (*pprev == handler) {
            write_once(*pprev, handler->next);
            ret = 0;
            break;
        }
    }
    if (!ret && !*head && inet_del_protocol(proto_record(protocol), protocol) < 0) {
        pr_err("%s: can't remove protocol\n", "xfrm4_protocol_deregister");
        ret = -EAGAIN;
    }
    mutex_unlock(&xfrm4_protocol_mutex);
    synchronize_rcu();
    return ret;
}
EXPORT_SYMBOL(xfrm4_protocol_deregister);

void xfrm4_protocol_init() {
    if (xfrm_input_register_afinfo(&xfrm4_input_afinfo)) panic("xfrm4: cannot register the input operations\n");
}
EXPORT_SYMBOL(xfrm4_protocol_init);
