// Path MTU probing on connections to a peer played by hand. With probing
// on, segments start at the base MSS and, once the window holds eleven
// segments and enough data wait, two segments' worth go as one probe of
// twice the size; its acknowledgement makes that the MSS, its loss (the
// peer's holes start at it) caps the search below it and sends its data
// again at the old size, and a timeout abandons it. With probing at 1,
// resends that go unanswered for seconds start probing (the MSS falls to
// the base) and then halve the size the path is taken to carry; with
// probing off they change nothing.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

// The data segments the device sent so far, without waiting for more.
struct seen {
    u32 seq[32];
    u32 len[32];
    int n = 0;
    void take() { n += sent_now(seq + n, 32 - n, len + n); }
};

bool write_bytes(flight& f, u32 len) {
    static char buf[32 * kFlightMss];
    kvec v = {buf, len};
    msghdr m = {};
    return kernel_sendmsg(f.conn.sock, &m, &v, 1, len) == static_cast<int>(len);
}

// The MSS and probe MTU of a connection with timestamps and no IP options.
constexpr u32 kBaseMss = 512;
constexpr int kProbeMtu = 2 * kBaseMss + 32 + 20;

// A connection with "tcp_mtu_probing" at `probing`, a window of `cwnd`
// and cwnd + 9 segments written: a window's worth goes out. Returns the
// MSS.
u32 open_and_fill(flight& f, int probing, u32 cwnd, const char* pattern) {
    const int saved = init_net.ipv4.sysctl_tcp_mtu_probing;
    init_net.ipv4.sysctl_tcp_mtu_probing = probing;
    const bool open = f.open(pattern, "reno");
    init_net.ipv4.sysctl_tcp_mtu_probing = saved;
    if (!open) return 0;
    const u32 mss = f.tp->current_mss;
    f.tp->cwnd = cwnd;
    return write_bytes(f, (cwnd + 9) * mss) ? mss : 0;
}

}  // namespace

KTEST_SUITE(tcp_mtu_probe_start) {
    // A probe goes only with probing on and a window of at least eleven
    // segments; it takes the first two segments and one segment of the
    // window, and the rest of the window follows at the old size.
    struct {
        int probing;
        u32 cwnd;
        bool probe;
    } const cases[] = {{2, 10, false}, {2, 11, true}, {0, 20, false}};
    for (const auto& c : cases) {
        flight f;
        const u32 mss = open_and_fill(f, c.probing, c.cwnd, "tmtus%d");
        KT_ASSERT(t, mss);
        KT_EXPECT_EQ(t, mss, c.probing ? kBaseMss : kFlightMss);
        seen s;
        s.take();
        int probes = 0;
        for (int i = 0; i < s.n; i++) {
            if (s.len[i] == mss) continue;
            probes++;
            KT_EXPECT_EQ(t, s.len[i], 2 * mss);
            KT_EXPECT_EQ(t, s.seq[i], f.base);
        }
        KT_EXPECT_EQ(t, probes, c.probe ? 1 : 0);
        KT_EXPECT_EQ(t, s.n, static_cast<int>(c.probe ? c.cwnd - 1 : c.cwnd));
        KT_EXPECT_EQ(t, inet_csk(f.sk)->mtu_probe_size, c.probe ? kProbeMtu : 0);
        KT_EXPECT_EQ(t, f.tp->cwnd, c.probe ? c.cwnd - 1 : c.cwnd);
        if (c.probe) {
            KT_EXPECT_EQ(t, f.tp->mtu_probe_seq.start, f.base);
            KT_EXPECT_EQ(t, f.tp->mtu_probe_seq.end, f.base + 2 * mss);
        }
        f.ack(f.tp->send_next);
        drain();
        f.close();
    }
}

KTEST_SUITE(tcp_mtu_probe_outcome) {
    // A probe in flight, and what the peer makes of it: it arrives, it is
    // lost while what follows arrives, or nothing is heard until the
    // timeout.
    enum class fate { acked, lost, timeout };
    const fate cases[] = {fate::acked, fate::lost, fate::timeout};
    for (fate c : cases) {
        flight f;
        KT_ASSERT(t, open_and_fill(f, 2, 11, "tmtuo%d") == kBaseMss);
        inet_connection_sock* icsk = inet_csk(f.sk);
        KT_ASSERT(t, icsk->mtu_probe_size == kProbeMtu);
        const u32 start = f.tp->mtu_probe_seq.start;
        const u32 end = f.tp->mtu_probe_seq.end;
        drain();
        seen s;
        if (c == fate::acked) {
            // The path carries the probe's size: it is the MSS now, and the
            // window keeps its bytes (about half the segments). New data go
            // in segments of that size.
            f.tp->ssthresh = 2;
            f.ack(end);
            KT_EXPECT_EQ(t, icsk->mtu_search_low, kProbeMtu);
            KT_EXPECT_EQ(t, icsk->mtu_probe_size, 0);
            KT_EXPECT_EQ(t, f.tp->current_mss, 2 * kBaseMss);
            KT_EXPECT(t, f.tp->cwnd < 10);
            drain();
            f.tp->cwnd = 20;
            KT_ASSERT(t, write_bytes(f, 8 * kBaseMss));
            s.take();
            int larger = 0, above = 0;
            for (int i = 0; i < s.n; i++) {
                larger += s.len[i] == 2 * kBaseMss;
                above += s.len[i] > 2 * kBaseMss;
            }
            KT_EXPECT(t, larger >= 4 && !above);
        } else if (c == fate::lost) {
            // Three segments behind the probe are SACKed: it was too
            // large. No recovery and no reduction; its data go again in
            // base-size segments. What the device holds is freed as it
            // comes, so that the small-queue limit lets the resends out.
            const unsigned long recoveries = net_stats_read(NET_MIB_TCPSACKRECOVERY);
            const u32 ssthresh = f.tp->ssthresh;
            const u32 cwnd = f.tp->cwnd;
            for (u32 k = 1; k <= 3; k++) {
                tcp_sack_block b = {end, end + k * kBaseMss};
                f.ack(start, &b, 1);
                s.take();
            }
            KT_EXPECT_EQ(t, icsk->mtu_search_high, kProbeMtu - 1);
            KT_EXPECT_EQ(t, icsk->mtu_probe_size, 0);
            KT_EXPECT_EQ(t, f.tp->current_mss, kBaseMss);
            KT_EXPECT(t, icsk->ca_state != TCP_CA_RECOVERY);
            KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPSACKRECOVERY), recoveries);
            KT_EXPECT_EQ(t, f.tp->ssthresh, ssthresh);
            KT_EXPECT_EQ(t, f.tp->cwnd, cwnd + 1);
            for (int i = 0; i < 5; i++) {
                msleep(10);
                s.take();
            }
            bool resent = false, larger = false;
            for (int i = 0; i < s.n; i++) {
                resent |= s.seq[i] == start && s.len[i] == kBaseMss;
                larger |= s.len[i] > kBaseMss;
            }
            KT_EXPECT(t, resent && !larger);
        } else {
            // A resend proves nothing about the path: the probe is given up
            // with the search unchanged, and F-RTO does not take the
            // timeout for a spurious one.
            expire_write_timer(f.sk, ICSK_TIME_RETRANS);
            KT_EXPECT_EQ(t, icsk->mtu_probe_size, 0);
            KT_EXPECT_EQ(t, icsk->mtu_search_low, static_cast<int>(kBaseMss + 52));
            KT_EXPECT_EQ(t, icsk->mtu_search_high, 1500);
            KT_EXPECT_EQ(t, f.tp->frto_on, 0);
            KT_EXPECT_EQ(t, f.tp->current_mss, kBaseMss);
        }
        f.ack(f.tp->send_next);
        drain();
        f.close();
    }
}

KTEST_SUITE(tcp_mtu_probe_black_hole) {
    // Four full segments vanish on the path. The first timeout only
    // resends; once resends have gone unanswered for 3 s ("tcp_retries1"
    // back-offs), probing 1 drops the MSS to the base for the next resend,
    // and a further such timeout halves it; probing 0 keeps the MSS.
    const int cases[] = {1, 0};
    for (int probing : cases) {
        flight f;
        const int saved = init_net.ipv4.sysctl_tcp_mtu_probing;
        init_net.ipv4.sysctl_tcp_mtu_probing = probing;
        KT_ASSERT(t, f.open("tmtub%d", "reno"));
        inet_connection_sock* icsk = inet_csk(f.sk);
        KT_EXPECT_EQ(t, icsk->mtu_probe_enabled, 0);
        f.tp->cwnd = 4;
        KT_ASSERT(t, write_bytes(f, 4 * kFlightMss));
        drain();
        const u32 expect_mss[] = {kFlightMss, probing ? kBaseMss : kFlightMss,
                                  probing ? kBaseMss / 2 : kFlightMss};
        for (u32 want : expect_mss) {
            if (f.tp->first_retrans_stamp) f.tp->first_retrans_stamp -= 3 * HZ;
            expire_write_timer(f.sk, ICSK_TIME_RETRANS);
            KT_EXPECT_EQ(t, f.tp->current_mss, want);
            seen s;
            s.take();
            KT_EXPECT(t, s.n >= 1 && s.seq[0] == f.base && s.len[0] == want);
        }
        KT_EXPECT_EQ(t, icsk->mtu_probe_enabled, probing);
        if (probing) KT_EXPECT_EQ(t, icsk->mtu_search_low, static_cast<int>(kBaseMss / 2 + 52));
        init_net.ipv4.sysctl_tcp_mtu_probing = saved;
        f.ack(f.tp->send_next);
        drain();
        f.close();
    }
}
