// Which connection attempts a listener takes, against peers played by
// hand: a listen backlog of N queues N + 1 children before a final ACK
// overflows; SYNs are then turned away only while more than one request
// is still young (no SYN-ACK time-out yet).
#include <ulvek/delay.h>
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u16 kBacklogPort = 8460;

void accept_all(socket* lsock) {
    connection c;
    while (kernel_accept(lsock, &c.sock, O_NONBLOCK) == 0) (void)abort_connection(&c);
}

struct counts {
    unsigned long overflows, drops;
    static counts now() { return {net_stats_read(NET_MIB_LISTENOVERFLOWS), net_stats_read(NET_MIB_LISTENDROPS)}; }
};

}  // namespace

// For each backlog: backlog + 1 handshakes make children; the next final
// ACK overflows (its request stays, young). One more SYN is still
// answered (one young request), the one after is dropped (two); once the
// requests have timed out, none is young and SYNs are answered again.
KTEST_SUITE(tcp_listen_admission_backlog) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tlad%d", peers, 1);
    KT_ASSERT(t, dev);
    u16 sport = 34000;
    const int backlogs[] = {0, 1, 3};
    for (const int backlog : backlogs) {
        socket* lsock = listen_on(kBacklogPort, backlog);
        KT_ASSERT(t, lsock);
        struct sock* lsk = lsock->sk;
        const counts before = counts::now();
        for (int i = 0; i <= backlog; i++) {
            ++sport;
            listener_final_ack(dev, kBacklogPort, sport, listener_synack(dev, kBacklogPort, sport));
        }
        KT_EXPECT_EQ(t, lsk->sk_ack_backlog, backlog + 1);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_LISTENOVERFLOWS), before.overflows);

        // The final ACK that finds the queue over its limit.
        ++sport;
        const u32 isn = listener_synack(dev, kBacklogPort, sport);
        KT_EXPECT(t, isn != 0);
        listener_final_ack(dev, kBacklogPort, sport, isn);
        KT_EXPECT_EQ(t, lsk->sk_ack_backlog, backlog + 1);
        KT_EXPECT_EQ(t, inet_csk(lsk)->syn_table_len, 1);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_LISTENOVERFLOWS), before.overflows + 1);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_LISTENDROPS), before.drops + 1);

        const struct {
            bool answered;
            int overflows;  // counted so far, from the ACK above on
        } syns[] = {{true, 1}, {false, 2}, {false, 3}};
        for (const auto& s : syns) {
            ++sport;
            KT_EXPECT_EQ(t, listener_synack(dev, kBacklogPort, sport) != 0, s.answered);
            KT_EXPECT_EQ(t, net_stats_read(NET_MIB_LISTENOVERFLOWS), before.overflows + s.overflows);
            KT_EXPECT_EQ(t, net_stats_read(NET_MIB_LISTENDROPS), before.drops + s.overflows);
        }
        KT_EXPECT_EQ(t, inet_csk(lsk)->syn_table_len, 2);

        // After the first SYN-ACK time-out no request is young.
        msleep(1300);
        ++sport;
        KT_EXPECT(t, listener_synack(dev, kBacklogPort, sport) != 0);
        KT_EXPECT_EQ(t, inet_csk(lsk)->syn_table_len, 3);

        // Room again: the overflowed request's next ACK makes its child.
        accept_all(lsock);
        listener_final_ack(dev, kBacklogPort, static_cast<u16>(sport - 4), isn);
        KT_EXPECT_EQ(t, lsk->sk_ack_backlog, 1);
        accept_all(lsock);
        sock_release(lsock);
        drain();
    }
    down(dev);
}
