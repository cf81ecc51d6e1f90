// The resets and ACKs that no full socket sends: a reset for a closed
// port, a time-wait socket's ACK for an old duplicate and a pending
// request's ACK for a segment outside its window. Each leaves from the
// control socket of the CPU it was made on (charged to it; no input
// reaches that socket), with the TTL of the route back (its hop-limit
// metric), the TOS of the segment it answers (the time-wait socket's own
// TOS for its ACKs) and that segment's priority, and is counted.
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u16 kListenPort = 9400;
constexpr u16 kClosedPort = 9401;
constexpr u8 kRouteTtl = 9;
constexpr u32 kPriority = 5;

struct reply_case {
    const char* what;
    u8 tos_in;    // of the segment answered
    u8 tos_out;   // of the reply
    u8 flags;     // of the reply
    u32 seq, ack;
};

}  // namespace

KTEST_SUITE(tcp_ctl_replies) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tctl%d", peers, 1);
    KT_ASSERT(t, dev);
    KT_ASSERT(t, host_route_metric(net9(2), dev, RTAX_HOPLIMIT, kRouteTtl, true) == 0);

    // A connection in TIME-WAIT that sent with TOS 0x10.
    connection conn;
    inet_timewait_sock* tw = time_wait_connection(dev, &conn, 0x10);
    KT_ASSERT(t, tw);
    // A listener with a request waiting for its final ACK.
    socket* l = listen_on(kListenPort, 4);
    KT_ASSERT(t, l);
    const u32 isn = listener_synack(dev, kListenPort, 20100);
    KT_ASSERT(t, isn);

    const reply_case cases[] = {
        {"reset", 0x28, 0x28, TCPHDR_RST | TCPHDR_ACK, 0, 1001},
        {"time-wait ACK", 0x48, 0x10, TCPHDR_ACK, conn.snd + 1, conn.rcv + 1},
        {"request ACK", 0x48, 0x48, TCPHDR_ACK, isn + 1, 1001},
    };
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        const reply_case& c = cases[i];
        skbuff* in;
        if (i == 0)
            in = peer_segment_opts(kClosedPort, 1000, 0, TCPHDR_SYN, 0, nullptr, 0, kPeerPort, 1, c.tos_in);
        else if (i == 1)
            in = peer_segment_opts(conn.lport, conn.rcv, conn.snd + 1, TCPHDR_ACK, 0, nullptr, 0, kPeerPort, 1,
                                   c.tos_in);
        else
            in = peer_segment_opts(kListenPort, 1001 + 100000, isn + 1, TCPHDR_ACK, 0, nullptr, 0, 20100, 1,
                                   c.tos_in);
        in->tx_priority = kPriority;
        const long segs = tcp_stats_read(TCP_MIB_OUTSEGS), rsts = tcp_stats_read(TCP_MIB_OUTRSTS);
        feed(dev, in);
        skbuff* rep = pop(ETH_P_IP, false);
        KT_EXPECT(t, rep);
        if (!rep) continue;
        const iphdr* iph = ip_hdr(rep);
        const struct sock* owner = rep->owner;
        const unsigned failed = t->failures;
        KT_EXPECT_EQ(t, tcp_of(rep)->flags, c.flags);
        KT_EXPECT_EQ(t, ntohl(tcp_of(rep)->seq), c.seq);
        KT_EXPECT_EQ(t, ntohl(tcp_of(rep)->ack_seq), c.ack);
        KT_EXPECT_EQ(t, iph->ttl, kRouteTtl);
        KT_EXPECT_EQ(t, iph->tos, c.tos_out);
        KT_EXPECT_EQ(t, rep->tx_priority, kPriority);
        KT_EXPECT(t, owner && owner->sk_type == SOCK_RAW && owner->sk_protocol == IPPROTO_TCP &&
                         hlist_unhashed(&owner->sk_node));
        KT_EXPECT_EQ(t, tcp_stats_read(TCP_MIB_OUTSEGS), segs + 1);
        KT_EXPECT_EQ(t, tcp_stats_read(TCP_MIB_OUTRSTS), rsts + (c.flags & TCPHDR_RST ? 1 : 0));
        kfree_skb(rep);
        KT_EXPECT(t, !pop(ETH_P_IP, false));
        if (t->failures != failed) pr_info("tcp_ctl_replies: the %s above\n", c.what);
    }

    end_time_wait(tw);
    sock_release(l);
    KT_EXPECT_EQ(t, host_route_metric(net9(2), dev, RTAX_HOPLIMIT, kRouteTtl, false), 0);
    down(dev);
}

namespace {

// The same datagram with all but its IP header in a page fragment, as a
// scatter-gather receiver hands it over.
skbuff* paged_copy(skbuff* lin) {
    skbuff* skb = alloc_skb(128 + 20, GFP_KERNEL);
    page* pg = alloc_page(GFP_KERNEL);
    if (!skb || !pg) return nullptr;
    skb_reserve(skb, 128);
    memcpy(skb_put(skb, 20), lin->data, 20);
    memcpy(page_address(pg), lin->data + 20, lin->len - 20);
    skb_add_rx_frag(skb, 0, pg, 0, lin->len - 20, PAGE_SIZE);
    skb_reset_network_header(skb);
    skb->l3_proto = lin->l3_proto;
    skb->rx_kind = lin->rx_kind;
    kfree_skb(lin);
    return skb;
}

// A raw TCP payload of len bytes whose header claims data offset doff.
skbuff* raw_segment(u32 len, u8 doff) {
    u8 buf[60] = {};
    auto* th = reinterpret_cast<tcphdr*>(buf);
    th->source = htons(kPeerPort);
    th->dest = htons(kClosedPort);
    th->doff = doff;
    th->flags = TCPHDR_SYN;
    ip_spec s;
    s.protocol = IPPROTO_TCP;
    return make(s, buf, len);
}

}  // namespace

// A header is read only once it is linear: one that arrives in a page
// fragment is answered as any other; a datagram too short for the header
// it claims is dropped without counting, a data offset below 5 counts
// InErrs.
KTEST_SUITE(tcp_header_made_linear) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("thdr%d", peers, 1);
    KT_ASSERT(t, dev);
    const struct {
        const char* what;
        skbuff* in;
        bool reset;
        long inerrs;
    } cases[] = {
        {"SYN in a fragment", paged_copy(peer_segment_opts(kClosedPort, 1000, 0, TCPHDR_SYN, 0, nullptr, 0)), true, 0},
        {"12 bytes", raw_segment(12, 5), false, 0},
        {"offset 4", raw_segment(20, 4), false, 1},
        {"offset 15 in 20 bytes", raw_segment(20, 15), false, 0},
    };
    for (const auto& c : cases) {
        KT_ASSERT(t, c.in);
        const long inerrs = tcp_stats_read(TCP_MIB_INERRS);
        const unsigned failed = t->failures;
        feed(dev, c.in);
        skbuff* rep = pop(ETH_P_IP, false);
        KT_EXPECT_EQ(t, rep != nullptr, c.reset);
        if (rep) {
            KT_EXPECT_EQ(t, tcp_of(rep)->flags, TCPHDR_RST | TCPHDR_ACK);
            KT_EXPECT_EQ(t, ntohl(tcp_of(rep)->ack_seq), 1001u);
            kfree_skb(rep);
        }
        KT_EXPECT_EQ(t, tcp_stats_read(TCP_MIB_INERRS), inerrs + c.inerrs);
        if (t->failures != failed) pr_info("tcp_header_made_linear: the %s above\n", c.what);
    }
    down(dev);
}
