// Segments reaching a connection in SYN-SENT that do not complete it, from
// a peer played by hand: an ACK without SYN, a reset without ACK, an
// acceptable reset, and a crossed SYN. None of them may leave urgent
// data or queued bytes behind, whatever URG and payload they carry; the
// crossed SYN moves to SYN-RECEIVED and is answered with a SYN-ACK.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

using namespace tcp_peer_fixture;

KTEST_SUITE(tcp_syn_sent_stray_segments) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tsyns%d", peers, 1);
    KT_ASSERT(t, dev);
    const struct row {
        const char* what;
        u8 flags;
        u32 len;
        int state;   // after the segment
        int err;     // the socket error then
        u8 answer;   // the flags of what the connection sends, 0: nothing
    } rows[] = {
        {"ACK without SYN", TCPHDR_ACK | TCPHDR_URG | TCPHDR_PSH, 10, TCP_SYN_SENT, 0, 0},
        {"reset without ACK", TCPHDR_RST | TCPHDR_URG, 10, TCP_SYN_SENT, 0, 0},
        {"acceptable reset", TCPHDR_RST | TCPHDR_ACK | TCPHDR_URG, 0, TCP_CLOSE, ECONNREFUSED, 0},
        {"crossed SYN", TCPHDR_SYN | TCPHDR_URG, 10, TCP_SYN_RECV, 0, TCPHDR_SYN | TCPHDR_ACK},
    };
    for (const row& r : rows) {
        const unsigned failures = t->failures;
        connection c;
        KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c.sock) == 0);
        KT_ASSERT(t, send_syn(&c));
        struct sock* sk = c.sock->sk;
        tcp_sock* tp = tcp_sk(sk);
        const u32 ack = (r.flags & TCPHDR_ACK) ? c.snd : 0;
        // An urgent pointer 5 bytes in, which none of them may set.
        feed(dev, patterned(peer_segment(c.lport, 7000, ack, r.flags, r.len), 5));
        KT_EXPECT_EQ(t, sk->sk_state, r.state);
        KT_EXPECT_EQ(t, sk->sk_err, r.err);
        KT_EXPECT_EQ(t, tp->urgent_state, 0);
        KT_EXPECT(t, skb_queue_empty(&sk->sk_receive_queue));
        u8 answer = 0;
        while (skbuff* seg = pop(ETH_P_IP, false)) {
            answer = tcp_of(seg)->flags & (TCPHDR_SYN | TCPHDR_ACK | TCPHDR_RST);
            kfree_skb(seg);
        }
        KT_EXPECT_EQ(t, answer, r.answer);
        if (t->failures != failures) pr_err("tcp_syn_sent_stray_segments: the %s\n", r.what);
        if (sk->sk_state != TCP_CLOSE) {
            abort_connection(&c);
        } else {
            sock_release(c.sock);
            drain();
        }
    }
    down(dev);
}
