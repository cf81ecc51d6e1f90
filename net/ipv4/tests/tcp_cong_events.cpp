// The congestion events the algorithm hears from output, against a peer
// played by hand and an algorithm that only counts them: the start of a
// transmission from an empty flight, a delayed ACK scheduled, an ACK sent
// at once; and what each ACK was (fast path, window update, echoed mark).
#include <net/tcp_cong.h>
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constinit int event_count[8] = {};

void count_event(struct sock*, int event) {
    if (event >= 0 && event < 8) event_count[event]++;
}

// Registers `ops` as Reno under `name`, counting the events it hears.
bool register_counter(tcp_cong_ops* ops, const char* name) {
    *ops = tcp_reno;
    strlcpy(ops->name, name, sizeof(ops->name));
    ops->cwnd_event = count_event;
    return tcp_register_congestion_control(ops) == 0;
}

int write_bytes(socket* s, u32 n) {
    static char buf[64];
    kvec v = {buf, n};
    msghdr m = {};
    return kernel_sendmsg(s, &m, &v, 1, n);
}

// Whether the connection sent anything, without the clock moving on.
bool sent_at_once() {
    bool any = false;
    while (skbuff* seg = pop(ETH_P_IP, false)) {
        any = true;
        kfree_skb(seg);
    }
    return any;
}

}  // namespace

KTEST_SUITE(tcp_cong_events_from_output) {
    tcp_cong_ops counter;
    KT_ASSERT(t, register_counter(&counter, "evcount"));
    connection c;
    net_device* dev = up_connected("tcev%d", &c);
    KT_ASSERT(t, dev);
    struct sock* sk = c.sock->sk;
    KT_ASSERT(t, kernel_setsockopt(c.sock, IPPROTO_TCP, 13, counter.name,
                                   static_cast<unsigned>(strlen(counter.name))) == 0);
    inet_csk(sk)->rto = 60 * HZ;
    drain();

    // Data from an empty flight start a transmission; more behind
    // unacknowledged data do not; once all is acknowledged they do again.
    memset(event_count, 0, sizeof(event_count));
    KT_ASSERT(t, write_bytes(c.sock, 10) == 10);
    KT_EXPECT_EQ(t, event_count[CA_EVENT_TX_START], 1);
    KT_ASSERT(t, write_bytes(c.sock, 10) == 10);
    KT_EXPECT_EQ(t, event_count[CA_EVENT_TX_START], 1);
    c.snd += 20;
    feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_ACK, 0));
    KT_ASSERT(t, write_bytes(c.sock, 10) == 10);
    KT_EXPECT_EQ(t, event_count[CA_EVENT_TX_START], 2);
    c.snd += 10;
    feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_ACK, 0));
    drain();

    // An interactive connection delays the ACK of a small segment ...
    spin_lock_bh(&sk->sk_lock.slock);
    inet_csk(sk)->delack.quick = 0;
    inet_csk(sk)->delack.pingpong = 1;
    spin_unlock_bh(&sk->sk_lock.slock);
    memset(event_count, 0, sizeof(event_count));
    feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_ACK | TCPHDR_PSH, 10));
    c.rcv += 10;
    KT_EXPECT(t, !sent_at_once());
    KT_EXPECT_EQ(t, event_count[CA_EVENT_DELAYED_ACK], 1);
    KT_EXPECT_EQ(t, event_count[CA_EVENT_NON_DELAYED_ACK], 0);
    // ... and acknowledges two full segments at once.
    for (int i = 0; i < 2; i++, c.rcv += kPeerMss)
        feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_ACK, kPeerMss));
    KT_EXPECT(t, sent_at_once());
    KT_EXPECT_EQ(t, event_count[CA_EVENT_NON_DELAYED_ACK], 1);

    KT_EXPECT(t, abort_connection(&c));
    down(dev);
    tcp_unregister_congestion_control(&counter);
}

// Without SACK, three duplicates start fast recovery: from Open with a
// reduction of its own that an undo could take back; from CWR (local
// congestion) inside the reduction already running, which no undo may
// lift. When the episode ends the window settles at ssthresh and the
// algorithm hears that the reduction is complete.
KTEST_SUITE(tcp_cong_events_recovery) {
    tcp_cong_ops counter;
    KT_ASSERT(t, register_counter(&counter, "evrecov"));
    constexpr bool kFromCwr[] = {false, true};
    for (const bool from_cwr : kFromCwr) {
        connection c;
        net_device* dev = up_connected("tcer%d", &c);
        KT_ASSERT(t, dev);
        struct sock* sk = c.sock->sk;
        tcp_sock* tp = tcp_sk(sk);
        KT_ASSERT(t, kernel_setsockopt(c.sock, IPPROTO_TCP, 13, counter.name,
                                       static_cast<unsigned>(strlen(counter.name))) == 0);
        inet_csk(sk)->rto = 60 * HZ;
        sk->sk_sndbuf = 1 << 20;
        tp->cwnd = 20;
        // Twenty more queued behind the window: the episode ends on an
        // ACK beyond the data out when it began.
        static char buf[40 * kPeerMss];
        kvec v = {buf, 40 * tp->current_mss};
        msghdr m = {};
        KT_EXPECT_EQ(t, kernel_sendmsg(c.sock, &m, &v, 1, v.iov_len), static_cast<int>(v.iov_len));
        drain();
        if (from_cwr) {
            spin_lock_bh(&sk->sk_lock.slock);
            tcp_enter_cwr(sk);
            spin_unlock_bh(&sk->sk_lock.slock);
            KT_EXPECT_EQ(t, inet_csk(sk)->ca_state, TCP_CA_CWR);
        }
        memset(event_count, 0, sizeof(event_count));
        for (int k = 0; k < 3; k++) feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_ACK, 0));
        drain();
        KT_EXPECT_EQ(t, inet_csk(sk)->ca_state, TCP_CA_RECOVERY);
        KT_EXPECT_EQ(t, tp->ssthresh, 10u);
        KT_EXPECT_EQ(t, tp->ssthresh_before_loss != 0, !from_cwr);
        KT_EXPECT_EQ(t, event_count[CA_EVENT_COMPLETE_CWR], 0);
        // More duplicates let new data out past the episode's mark.
        for (int k = 0; k < 8; k++) feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_ACK, 0));
        drain();
        KT_EXPECT(t, after(tp->send_next, tp->recovery_high_seq));
        feed(dev, peer_segment(c.lport, c.rcv, tp->send_next, TCPHDR_ACK, 0));
        drain();
        KT_EXPECT_EQ(t, inet_csk(sk)->ca_state, TCP_CA_OPEN);
        KT_EXPECT_EQ(t, tp->cwnd, 10u);
        KT_EXPECT_EQ(t, event_count[CA_EVENT_COMPLETE_CWR], 1);
        KT_EXPECT(t, abort_connection(&c));
        down(dev);
    }
    tcp_unregister_congestion_control(&counter);
}

// An episode undone at its end (the ACK echoes the first transmission's
// timestamp: the resend was needless) still ends a reduction: the
// algorithm hears it complete, as after one that stands.
KTEST_SUITE(tcp_cong_events_undone_recovery) {
    tcp_cong_ops counter;
    KT_ASSERT(t, register_counter(&counter, "evundo"));
    flight f;
    if (KT_EXPECT(t, f.open("tceu%d", counter.name))) {
        f.tp->cwnd = 100;
        const u32 sent_at = tcp_time_stamp();
        KT_EXPECT_EQ(t, f.send(10), 10);
        msleep(3);
        f.lose_one_and_recover(10);
        KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_RECOVERY);
        memset(event_count, 0, sizeof(event_count));
        const unsigned long full = net_stats_read(NET_MIB_TCPFULLUNDO);
        f.ack(f.seg(10), nullptr, 0, sent_at);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPFULLUNDO), full + 1);
        KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_OPEN);
        KT_EXPECT_EQ(t, event_count[CA_EVENT_COMPLETE_CWR], 1);
        f.close();
    }
    tcp_unregister_congestion_control(&counter);
}

namespace {

constinit u32 ack_events[4] = {};
constinit int ack_event_count = 0;

void note_ack_event(struct sock*, u32 flags) {
    if (ack_event_count < 4) ack_events[ack_event_count] = flags;
    ack_event_count++;
}

}  // namespace

// Each ACK tells the algorithm how it came: the predicted pure ACK as a
// window update alone; one off the prediction as the slow path, with a
// window update when its window counts, and the ECN echo when it carries
// one.
KTEST_SUITE(tcp_cong_in_ack_events) {
    tcp_cong_ops counter;
    counter = tcp_reno;
    strlcpy(counter.name, "ackev", sizeof(counter.name));
    counter.in_ack_event = note_ack_event;
    KT_ASSERT(t, tcp_register_congestion_control(&counter) == 0);
    connection c;
    net_device* dev = up_connected("tcae%d", &c);
    KT_ASSERT(t, dev);
    struct sock* sk = c.sock->sk;
    KT_ASSERT(t, kernel_setsockopt(c.sock, IPPROTO_TCP, 13, counter.name,
                                   static_cast<unsigned>(strlen(counter.name))) == 0);
    inet_csk(sk)->rto = 60 * HZ;
    drain();
    struct row {
        const char* what;
        u16 window;
        u8 flags;
        bool data_acked;
        u32 event;
    } rows[] = {
        {"predicted", 65535, 0, true, CA_ACK_WIN_UPDATE},
        {"new window", 60000, 0, true, CA_ACK_SLOWPATH | CA_ACK_WIN_UPDATE},
        {"duplicate", 60000, 0, false, CA_ACK_SLOWPATH},
        {"echoed mark", 60000, TCPHDR_ECE, true, CA_ACK_SLOWPATH | CA_ACK_WIN_UPDATE | CA_ACK_ECE},
    };
    for (const row& r : rows) {
        KT_ASSERT(t, write_bytes(c.sock, 10) == 10);
        drain();
        if (r.data_acked) c.snd += 10;
        // An echo counts on a connection that agreed to ECN.
        if (r.flags & TCPHDR_ECE) tcp_sk(sk)->ecn_state |= TCP_ECN_OK;
        ack_event_count = 0;
        feed(dev, with_window(peer_segment(c.lport, c.rcv, c.snd, TCPHDR_ACK | r.flags, 0), r.window));
        if (!KT_EXPECT_EQ(t, ack_event_count, 1) || !KT_EXPECT_EQ(t, ack_events[0], r.event))
            pr_err("tcp_cong_in_ack_events: the %s ACK\n", r.what);
        if (!r.data_acked) c.snd += 10;
    }
    tcp_sk(sk)->ecn_state = 0;
    drain();
    KT_EXPECT(t, abort_connection(&c));
    down(dev);
    tcp_unregister_congestion_control(&counter);
}
