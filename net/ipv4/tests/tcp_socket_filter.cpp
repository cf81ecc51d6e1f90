// A socket filter on a TCP connection, against a peer played by hand: the
// filter's verdict drops a segment, keeps it whole, or cuts its data short
// (the connection then takes only the bytes left, and the peer sends the
// rest again); a verdict shorter than the TCP header drops the segment.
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
