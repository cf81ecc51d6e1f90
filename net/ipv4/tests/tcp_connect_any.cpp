// A connect to the unspecified address 0.0.0.0 reaches this host: the
// route's destination (the loopback address) becomes the socket's, so the
// handshake completes and both ends name the same four-tuple.
#include <net/inet_common.h>
#include <net/tcp.h>
#include <uapi/ulvek/fcntl.h>
#include <uapi/ulvek/in.h>
#include <ulvek/delay.h>
#include <ulvek/ktest.h>

#include "ipv4_fixture.h"

namespace {

constexpr u16 kPort = 9431;
constexpr u32 kLoopback = 0x7f000001;

}  // namespace

KTEST_SUITE(tcp_connect_to_any_address) {
    ipv4_fixture::loopback_up lo;
    KT_ASSERT(t, lo.err == 0);
    socket* l = nullptr;
    socket* c = nullptr;
    socket* served = nullptr;
    sockaddr_in at = ipv4_fixture::sockaddr_of(0, kPort);
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &l) == 0);
    KT_ASSERT(t, kernel_bind(l, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 && kernel_listen(l, 4) == 0);
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c) == 0);
    const int err = kernel_connect(c, reinterpret_cast<sockaddr*>(&at), sizeof(at), O_NONBLOCK);
    KT_EXPECT(t, err == 0 || err == -EINPROGRESS);
    for (int i = 0; i < 100 && read_once(c->sk->sk_state) != TCP_ESTABLISHED; i++) msleep(10);
    KT_EXPECT_EQ(t, c->sk->sk_state, TCP_ESTABLISHED);
    KT_EXPECT_EQ(t, c->sk->sk_daddr, htonl(kLoopback));
    KT_EXPECT_EQ(t, c->sk->sk_rcv_saddr, htonl(kLoopback));
    KT_EXPECT_EQ(t, kernel_accept(l, &served, O_NONBLOCK), 0);
    if (served) {
        KT_EXPECT_EQ(t, served->sk->sk_dport, inet_sk(c->sk)->inet_sport);
        sock_release(served);
    }
    sock_release(c);
    sock_release(l);
}
