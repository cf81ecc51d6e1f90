// What the IPsec suites plug into the core, as modules do: a transformation
// type for protocol 50 that adds a 12-byte header (SPI, sequence number,
// next protocol) and scrambles the payload, a transport-like mode, and a key
// manager that records what it is told.
#pragma once

#include <net/ip.h>
#include <net/net_namespace.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/xfrm.h>

namespace xfrm_fixture {

constexpr int HDR = 12;
constexpr u8 SCRAMBLE = 0xA5;

constexpr u32 be(u32 host) { return __builtin_bswap32(host); }
inline xfrm_address a4(u32 host) {
    xfrm_address a = {};
    a.a4 = be(host);
    return a;
}

// ---- The type ----

inline int t_init_state(xfrm_state* x) {
    x->props.header_len = HDR;
    return 0;
}
inline void t_destroy(xfrm_state*) {}
inline int t_output(xfrm_state* x, skbuff* skb) {
    iphdr* iph = ip_hdr(skb);
    u8* h = skb_transport_header(skb);
    memcpy(h, &x->id.spi, 4);
    memcpy(h + 4, &XFRM_CB(skb)->seq_low, 4);
    h[8] = XFRM_MODE_SKB_CB(skb)->protocol;
    h[9] = h[10] = h[11] = 0;
    for (u8* p = h + HDR; p < skb->tail; p++) *p ^= SCRAMBLE;
    iph->protocol = IPPROTO_ESP_;
    return 0;
}
// Removes the header: the IP header moves up to meet the payload.
inline int t_input(xfrm_state*, skbuff* skb) {
    u8* h = skb->data;
    if (skb_headlen(skb) < HDR) return -EINVAL;
    u8 next = h[8];
    for (u8* p = h + HDR; p < skb->tail; p++) *p ^= SCRAMBLE;
    unsigned ihl = ip_hdrlen(skb);
    u8* nh = skb_network_header(skb);
    memmove(nh + HDR, nh, ihl);
    skb->l3_hdr = static_cast<u16>(skb->l3_hdr + HDR);
    skb_pull(skb, HDR);
    skb_reset_transport_header(skb);
    return next;
}
inline constinit int rejects = 0;
inline int t_reject(xfrm_state*, skbuff*, const flow_desc*) {
    rejects++;
    return 0;
}
inline constexpr xfrm_type test_type = {
    "test", nullptr, IPPROTO_ESP_, XFRM_TYPE_REPLAY_PROT, t_init_state, t_destroy, t_input, t_output, t_reject,
    nullptr, nullptr};

// ---- The transport-like mode ----

inline int m_output(xfrm_state* x, skbuff* skb) {
    unsigned ihl = ip_hdrlen(skb);
    XFRM_MODE_SKB_CB(skb)->protocol = ip_hdr(skb)->protocol;
    u8* old = skb->data;
    skb_push(skb, static_cast<u32>(x->props.header_len));
    memmove(skb->data, old, ihl);
    skb_reset_network_header(skb);
    skb->l4_hdr = static_cast<u16>(skb->l3_hdr + ihl);
    return 0;
}
inline int m_input(xfrm_state*, skbuff* skb) {
    ip_hdr(skb)->tot_len = htons(static_cast<u16>(skb->len + ip_hdrlen(skb)));
    return 0;
}
inline int m_input2(xfrm_state*, skbuff*) { return 0; }
inline int m_output2(xfrm_state*, skbuff*) { return 0; }
inline constinit xfrm_mode test_mode = {m_input2, m_input, m_output2, m_output, nullptr, nullptr,
                                        XFRM_MODE_TRANSPORT, 0};
// A tunnel-like mode number 1 so tunnel states can be made (never sent).
inline constinit xfrm_mode test_tunnel_mode = {m_input2, m_input, m_output2, m_output, nullptr, nullptr,
                                               XFRM_MODE_TUNNEL, XFRM_MODE_FLAG_TUNNEL};

// ---- The key manager ----

struct km_log {
    int queries;
    int state_soft, state_hard;
    int policy_soft, policy_hard;
    int replay_events;
    bool accept;  // answers queries
    bool alive;
};
inline constinit km_log klog = {};
inline int k_notify(xfrm_state*, const km_notice* c) {
    if (c->event == XFRM_MSG_EXPIRE) (c->data ? klog.state_hard : klog.state_soft)++;
    if (c->event == XFRM_MSG_NEWAE) klog.replay_events++;
    return 0;
}
inline int k_acquire(xfrm_state*, policy_template*, xfrm_policy*) {
    klog.queries++;
    return klog.accept ? 0 : -EINVAL;
}
// The socket option compiles "dir:<0|1>" into a pass policy for that
// direction; anything else is refused.
inline xfrm_policy* k_compile(sock*, int, u8* data, int len, int* dir) {
    if (len != 5 || memcmp(data, "dir:", 4) || (data[4] != '0' && data[4] != '1')) {
        *dir = -EINVAL;
        return nullptr;
    }
    *dir = data[4] - '0';
    xfrm_policy* p = xfrm_policy_alloc(&init_net, GFP_ATOMIC);
    if (!p) {
        *dir = -ENOMEM;
        return nullptr;
    }
    p->family = 2;
    p->selector.family = 2;
    return p;
}
inline int k_notify_policy(xfrm_policy*, int, const km_notice* c) {
    if (c->event == XFRM_MSG_POLEXPIRE) (c->data ? klog.policy_hard : klog.policy_soft)++;
    return 0;
}
inline bool k_alive(const km_notice*) { return klog.alive; }
inline constinit xfrm_km test_km = {{nullptr, nullptr}, "test", k_notify, k_acquire, k_compile, nullptr,
                                    k_notify_policy, nullptr, nullptr, k_alive};

// Registers the test modules once for the whole run.
inline bool plugged = false;
inline void plug() {
    if (plugged) return;
    plugged = true;
    (void)xfrm_register_type(&test_type, 2);
    (void)xfrm_register_mode(&test_mode, 2);
    (void)xfrm_register_mode(&test_tunnel_mode, 2);
    (void)xfrm_register_km(&test_km);
}

// Starts each suite from empty databases and a fresh log.
inline void reset() {
    plug();
    (void)xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, true);
    (void)xfrm_state_flush(&init_net, 0, true);
    klog = {};
    klog.accept = klog.alive = true;
    rejects = 0;
}

// A valid transport state for dst <- src with this SPI (host order).
inline xfrm_state* make_state(u32 dst, u32 src, u32 spi, u32 reqid = 0, u8 window = 32) {
    xfrm_state* x = xfrm_state_alloc(&init_net);
    if (!x) return nullptr;
    x->id.daddr = a4(dst);
    x->id.spi = be(spi);
    x->id.proto = IPPROTO_ESP_;
    x->props.saddr = a4(src);
    x->props.family = 2;
    x->props.mode = XFRM_MODE_TRANSPORT;
    x->props.reqid = reqid;
    x->props.replay_window = window;
    x->sel.family = 2;
    if (xfrm_init_state(x)) {
        x->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
        return nullptr;
    }
    return x;
}

inline policy_template esp_tmpl(u32 reqid = 0, u8 optional = 0, u8 mode = XFRM_MODE_TRANSPORT) {
    policy_template t = {};
    t.id.proto = IPPROTO_ESP_;
    t.encap_family = 2;
    t.reqid = reqid;
    t.mode = mode;
    t.optional = optional;
    t.aalgos_all = 1;
    return t;
}

// A policy of one direction for dst/dplen <- src/splen with the given
// templates.
inline xfrm_policy* make_policy(u32 dst, int dplen, u32 src, int splen, u32 priority, int ntmpl = 1,
                                u8 action = XFRM_POLICY_ALLOW) {
    xfrm_policy* p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    if (!p) return nullptr;
    p->family = 2;
    p->selector.family = 2;
    p->selector.daddr = a4(dst);
    p->selector.prefixlen_d = static_cast<u8>(dplen);
    p->selector.saddr = a4(src);
    p->selector.prefixlen_s = static_cast<u8>(splen);
    p->priority = priority;
    p->action = action;
    p->xfrm_nr = static_cast<u8>(ntmpl);
    for (int i = 0; i < ntmpl; i++) p->xfrm_vec[i] = esp_tmpl(static_cast<u32>(i + 1));
    return p;
}

// A locally built datagram from 10.9.0.1 to 10.9.0.2 with `len` payload
// bytes counting up, its route `d` (a reference the packet takes over).
inline skbuff* local_datagram(u8 proto, u32 len, dst* d, bool fclone = false) {
    skbuff* skb = fclone ? alloc_skb_fclone(256 + len, GFP_KERNEL) : alloc_skb(256 + len, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, 128);
    u8* p = skb_put(skb, 20 + len);
    auto* iph = reinterpret_cast<iphdr*>(p);
    memset(iph, 0, 20);
    iph->version = 4;
    iph->ihl = 5;
    iph->ttl = 64;
    iph->protocol = proto;
    iph->saddr = be(0x0A090001);
    iph->daddr = be(0x0A090002);
    for (u32 i = 0; i < len; i++) p[20 + i] = static_cast<u8>(i);
    skb_reset_network_header(skb);
    skb->l3_proto = htons(0x0800);
    skb_dst_set(skb, d);
    return skb;
}

inline flow_desc flow(u32 dst, u32 src, u8 proto = 17) {
    flow_desc f = {};
    f.daddr = a4(dst);
    f.saddr = a4(src);
    f.proto = proto;
    return f;
}

}  // namespace xfrm_fixture
