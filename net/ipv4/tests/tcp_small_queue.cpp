// The bytes a TCP socket keeps below it: a large write to a peer behind a
// capturing device, which holds every segment it is given (as a full
// device queue would), stops once the held buffers pass the output limit,
// though the congestion and send windows allow more. Freeing a held
// segment (its transmit completion) resumes the socket, from this CPU
// and from the other; while a task owns the socket the resumed pass waits
// for the task's release.
#include <ulvek/ktest.h>

#include "tests/kernel/cpu-pin.h"
#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr int kLimit = 8000;

// Bytes of the socket's buffers below TCP, and whether they stay within
// the limit: a socket may pass it by the one buffer it sent last.
bool within_limit(struct sock* sk, u32* below) {
    u32 largest = 0;
    for (skbuff* s = sent.q_next; s != reinterpret_cast<skbuff*>(&sent); s = s->q_next)
        if (s->owner == sk && s->mem_charge > largest) largest = s->mem_charge;
    *below = static_cast<u32>(atomic_read(&sk->sk_wmem_alloc) - 1);
    return *below <= kLimit + largest;
}

// A held segment with neither data nor SYN or FIN.
bool pure_ack(skbuff* s) {
    const iphdr* ip = ip_hdr(s);
    const tcphdr* th = tcp_hdr(s);
    return ntohs(ip->tot_len) == ip->ihl * 4u + th->doff * 4u && !(th->flags & (TCPHDR_SYN | TCPHDR_FIN));
}

// Frees one held segment, as its transmit completion would.
void complete_one() {
    if (skbuff* seg = skb_dequeue(&sent)) kfree_skb(seg);
}

// Waits up to `ms` for the socket to send beyond `segs_out`.
bool sent_more(const tcp_sock* tp, u32 segs_out, int ms = 200) {
    for (int i = 0; i < ms / 10 && tp->segs_out == segs_out; i++) msleep(10);
    return tp->segs_out != segs_out;
}

}  // namespace

KTEST_SUITE(tcp_small_queue) {
    int saved = sysctl_tcp_limit_output_bytes;
    KT_EXPECT_EQ(t, saved, 131072);
    sysctl_tcp_limit_output_bytes = kLimit;
    connection conn;
    net_device* dev = up_connected("ttsq%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    tcp_sock* tp = tcp_sk(sk);
    // One segment a buffer, so that each completion below frees one
    // buffer's charge.
    sk->sk_route_nocaps |= NETIF_F_GSO_MASK;
    sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
    static char buf[20000];
    memset(buf, 'q', sizeof(buf));
    kvec v = {buf, sizeof(buf)};
    msghdr m = {};
    m.msg_flags = MSG_DONTWAIT;
    KT_EXPECT_EQ(t, kernel_sendmsg(conn.sock, &m, &v, 1, sizeof(buf)), static_cast<int>(sizeof(buf)));
    for (int i = 0; i < 20 && skb_queue_empty(&sent); i++) msleep(10);
    msleep(20);
    u32 below;
    // The windows allow ten segments; the limit stops it well before.
    KT_EXPECT(t, within_limit(sk, &below));
    KT_EXPECT(t, tp->segs_unacked >= 2 && tp->segs_unacked < tp->cwnd);
    KT_EXPECT(t, test_bit(tsq_throttled, &tp->tsq_bits));
    u32 held = sent.qlen;

    // A completion here resumes the socket, which again stops at the limit.
    u32 out = tp->segs_out;
    complete_one();
    KT_EXPECT(t, sent_more(tp, out));
    KT_EXPECT(t, within_limit(sk, &below));
    KT_EXPECT_EQ(t, sent.qlen, held);

    // And one on the other CPU, through that CPU's list.
    {
        cpu_pin pin(smp_processor_id() ^ 1);
        out = tp->segs_out;
        complete_one();
        KT_EXPECT(t, sent_more(tp, out));
    }
    KT_EXPECT(t, within_limit(sk, &below));

    // Owned by a task: the pass is left to the release.
    lock_sock(sk);
    out = tp->segs_out;
    complete_one();
    KT_EXPECT(t, !sent_more(tp, out, 50));
    KT_EXPECT(t, test_bit(tsq_deferred, &tp->tsq_bits));
    release_sock(sk);
    KT_EXPECT(t, tp->segs_out != out);
    KT_EXPECT(t, !(tp->tsq_bits & (1ul << tsq_deferred | 1ul << tsq_queued)));
    KT_EXPECT(t, within_limit(sk, &below));
    KT_EXPECT(t, below > 0);

    // A pure ACK is charged to the socket like data and freed through the
    // same destructor: a completion in the soft-interrupt daemon that leaves
    // bytes below TCP leaves the resume to a later completion, which may be
    // the ACK's (with a plain destructor there, the throttled socket waited
    // for ever).
    lock_sock(sk);
    tcp_send_ack(sk);
    release_sock(sk);
    u32 acks = 0;
    for (skbuff* s = sent.q_next; s != reinterpret_cast<skbuff*>(&sent); s = s->q_next) {
        if (s->owner != sk || !pure_ack(s)) continue;
        acks++;
        KT_EXPECT(t, s->release_fn == tcp_wfree);
    }
    KT_EXPECT(t, acks > 0);

    KT_EXPECT(t, abort_connection(&conn));
    down(dev);
    sysctl_tcp_limit_output_bytes = saved;
}

// Frames cut into segments in software (the device cannot segment) carry
// the sender's charge segment by segment: the bytes below TCP are those
// of the segments the device holds, whether TCP sent one frame of
// several segments or one frame a segment, and each segment's transmit
// completion gives its share back.
KTEST_SUITE(tcp_small_queue_software_segments) {
    const bool kGso[] = {false, true};
    for (const bool gso : kGso) {
        connection conn;
        net_device* dev = up_connected("ttsg%d", &conn);
        KT_ASSERT(t, dev);
        struct sock* sk = conn.sock->sk;
        if (!gso) {
            sk->sk_route_nocaps |= NETIF_F_GSO_MASK;
            sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
        }
        KT_EXPECT_EQ(t, sk_can_gso(sk), gso);
        drain();
        static char buf[3 * kPeerMss];
        memset(buf, 'g', sizeof(buf));
        kvec v = {buf, sizeof(buf)};
        msghdr m = {};
        KT_EXPECT_EQ(t, kernel_sendmsg(conn.sock, &m, &v, 1, sizeof(buf)), static_cast<int>(sizeof(buf)));
        for (int i = 0; i < 20 && sent.qlen < 3; i++) msleep(10);
        KT_EXPECT_EQ(t, sent.qlen, 3u);
        u32 held = 0;
        int charged = 0;
        for (skbuff* s = sent.q_next; s != reinterpret_cast<skbuff*>(&sent); s = s->q_next) {
            if (s->owner != sk) continue;
            charged++;
            held += s->mem_charge;
            KT_EXPECT(t, s->release_fn == tcp_wfree);
        }
        KT_EXPECT_EQ(t, charged, 3);
        KT_EXPECT_EQ(t, static_cast<u32>(atomic_read(&sk->sk_wmem_alloc) - 1), held);
        complete_one();
        KT_EXPECT(t, static_cast<u32>(atomic_read(&sk->sk_wmem_alloc) - 1) < held);
        drain();
        msleep(20);  // a resumed pass's reference goes with the tasklet
        KT_EXPECT_EQ(t, atomic_read(&sk->sk_wmem_alloc), 1);
        KT_EXPECT(t, abort_connection(&conn));
        down(dev);
    }
}

// Automatic corking: small writes behind a segment the device still
// holds wait (Nagle off) and leave together as one segment once that
// segment's transmit completion comes; with "tcp_autocorking" off each
// leaves at once.
KTEST_SUITE(tcp_autocorking) {
    const int kRows[] = {0, 1};
    const int saved = sysctl_tcp_autocorking;
    for (const int autocork : kRows) {
        connection conn;
        net_device* dev = up_connected("ttac%d", &conn);
        KT_ASSERT(t, dev);
        sysctl_tcp_autocorking = autocork;
        drain();
        const unsigned long corked = net_stats_read(NET_MIB_TCPAUTOCORKING);
        static char buf[100];
        memset(buf, 'c', sizeof(buf));
        for (int i = 0; i < 3; i++) {
            kvec v = {buf, sizeof(buf)};
            msghdr m = {};
            KT_EXPECT_EQ(t, kernel_sendmsg(conn.sock, &m, &v, 1, sizeof(buf)), static_cast<int>(sizeof(buf)));
        }
        msleep(20);
        KT_EXPECT_EQ(t, sent.qlen, autocork ? 1u : 3u);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPAUTOCORKING), corked + (autocork ? 1 : 0));
        complete_one();
        msleep(20);  // the completion's transmit pass
        u32 seqs[4], lens[4];
        const int n = sent_now(seqs, 4, lens);
        if (autocork) {
            KT_EXPECT_EQ(t, n, 1);
            KT_EXPECT_EQ(t, lens[0], 200u);
            KT_EXPECT_EQ(t, seqs[0], conn.snd + 100);
        } else {
            KT_EXPECT_EQ(t, n, 2);
        }
        KT_EXPECT(t, abort_connection(&conn));
        down(dev);
    }
    sysctl_tcp_autocorking = saved;
}
