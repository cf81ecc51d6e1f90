// Binding a socket to a device forgets the route it had cached, so the next
// send is routed for the new device rather than out of the old one.
#include <net/inet_common.h>
#include <net/sock.h>
#include <uapi/ulvek/in.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/byteorder.h>

KTEST_SUITE(sock_bind_device_drops_route) {
    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(0x7f000001);
    KT_ASSERT(t, kernel_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to, 0) == 0);
    KT_ASSERT(t, s->sk->sk_dst_cache != nullptr);
    char name[] = "lo";
    KT_EXPECT_EQ(t, kernel_setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof name), 0);
    KT_EXPECT(t, s->sk->sk_dst_cache == nullptr);
    sock_release(s);
}
