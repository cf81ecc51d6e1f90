// A connection rebuilt in repair mode keeps the timestamp clock its peer
// knows (TCP option 24): our timestamps go out on that clock, and the
// peer's echoes of them are read back on ours, so the round trip they
// give is the true one. Only repair mode may set the clock.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr int kTcpRepair = 19;
constexpr int kTcpTimestamp = 24;

// The TSval of the first data segment the device sent; 0 when none.
u32 first_data_tsval() {
    u32 tsval = 0;
    while (skbuff* seg = pop()) {
        const tcphdr* th = tcp_of(seg);
        const bool data = ntohs(ip_hdr(seg)->tot_len) != ip_hdr(seg)->ihl * 4 + th->doff * 4;
        if (const u8* o = find_option(th, TCPOPT_TIMESTAMP); data && o && !tsval) tsval = get32(o + 2);
        kfree_skb(seg);
    }
    return tsval;
}

}  // namespace

KTEST_SUITE(tcp_repair_timestamp_clock) {
    flight f;
    KT_ASSERT(t, f.open("trts%d", "reno"));
    KT_EXPECT_EQ(t, tcp_set_int(f.conn.sock, kTcpTimestamp, 1000), -EPERM);
    // The old connection's clock read 1000 when it was saved.
    KT_ASSERT(t, tcp_set_int(f.conn.sock, kTcpRepair, 1) == 0);
    KT_ASSERT(t, tcp_set_int(f.conn.sock, kTcpTimestamp, 1000) == 0);
    const int clock = tcp_get_int(f.conn.sock, kTcpTimestamp);
    KT_EXPECT(t, clock >= 1000 && clock <= 1002);
    KT_ASSERT(t, tcp_set_int(f.conn.sock, kTcpRepair, 0) == 0);
    drain();
    KT_ASSERT(t, f.send(1, false) == 1);
    const unsigned long sent_at = jiffies;
    const u32 tsval = first_data_tsval();
    KT_EXPECT(t, tsval >= 1000 && tsval <= 1010);
    // The peer answers a moment later with a full segment echoing it.
    msleep(50);
    f.tp->recv_rtt.rtt = 0;
    u8 o[12];
    feed(f.dev, peer_segment_opts(f.conn.lport, f.conn.rcv, f.seg(1), TCPHDR_ACK | TCPHDR_PSH, kFlightMss, o,
                                  peer_options(o, f.ts++, nullptr, 0, tsval)));
    KT_EXPECT_EQ(t, f.tp->send_unacked, f.seg(1));
    const u32 rtt = f.tp->recv_rtt.rtt / 8;
    const u32 waited = static_cast<u32>(jiffies - sent_at);
    if (!KT_EXPECT(t, rtt >= 50 && rtt + 3 >= waited && rtt <= waited + 3)) pr_err("tcp_repair_timestamp_clock: receiver RTT %u\n", rtt);
    f.close();
}
