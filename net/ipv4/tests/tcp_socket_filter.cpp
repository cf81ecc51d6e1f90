// A socket filter on a TCP connection, against a peer played by hand: the
// filter's verdict drops a segment, keeps it whole, or cuts its data short
// (the connection then takes only the bytes left, and the peer sends the
// rest again); a verdict shorter than the TCP header drops the segment.
// A listener's filter goes on filtering the connections it accepts.
#include <ulvek/filter.h>
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u16 kBpfRetK = 0x06;  // return the constant

int attach_return(socket* s, u32 keep) {
    static cbpf_insn ret;
    ret = {kBpfRetK, 0, 0, keep};
    cbpf_fprog prog = {1, 0, static_cast<u32>(reinterpret_cast<unsigned long>(&ret))};
    return kernel_setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, reinterpret_cast<char*>(&prog), sizeof(prog));
}

}  // namespace

KTEST_SUITE(tcp_socket_filter_verdicts) {
    const struct {
        u32 keep;  // the filter's verdict, counted from the TCP header
        u32 taken;  // of the peer's 100 bytes
    } cases[] = {{0, 0}, {0xffffffff, 100}, {20 + 10, 10}, {10, 0}};
    for (const auto& c : cases) {
        connection conn;
        net_device* dev = up_connected("tsfv%d", &conn);
        KT_ASSERT(t, dev);
        KT_ASSERT(t, attach_return(conn.sock, c.keep) == 0);
        struct sock* sk = conn.sock->sk;
        const u32 before = tcp_sk(sk)->recv_next;
        feed(dev, peer_segment(conn.lport, conn.rcv, conn.snd, TCPHDR_ACK | TCPHDR_PSH, 100));
        KT_EXPECT_EQ(t, tcp_sk(sk)->recv_next - before, c.taken);
        KT_EXPECT_EQ(t, read_all(conn.sock), c.taken);
        KT_EXPECT_EQ(t, sk->sk_state, TCP_ESTABLISHED);
        KT_EXPECT(t, abort_connection(&conn));
        down(dev);
    }
}

KTEST_SUITE(tcp_socket_filter_inherited_by_accepted_connections) {
    constexpr u16 kPort = 8495;
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tsfa%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* lsock = listen_on(kPort, 4);
    KT_ASSERT(t, lsock);
    // Keeps the header and 10 bytes of data: the handshake passes whole.
    KT_ASSERT(t, attach_return(lsock, 20 + 10) == 0);
    const u16 sport = 35000;
    const u32 isn = listener_synack(dev, kPort, sport);
    KT_ASSERT(t, isn != 0);
    listener_final_ack(dev, kPort, sport, isn);
    connection child;
    KT_ASSERT(t, kernel_accept(lsock, &child.sock, O_NONBLOCK) == 0);
    int len = 0;
    KT_EXPECT_EQ(t, kernel_getsockopt(child.sock, SOL_SOCKET, SO_GET_FILTER, nullptr, &len), 0);
    KT_EXPECT_EQ(t, len, 1);  // one instruction

    // The listener goes first; the connection keeps the filter it shares.
    sock_release(lsock);
    feed(dev, peer_segment_opts(kPort, 1001, isn + 1, TCPHDR_ACK | TCPHDR_PSH, 100, nullptr, 0, sport));
    KT_EXPECT_EQ(t, read_all(child.sock), 10u);
    KT_EXPECT(t, abort_connection(&child));
    down(dev);
}
