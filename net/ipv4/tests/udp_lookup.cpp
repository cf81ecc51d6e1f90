// The UDP socket table: the secondary hash's constant for the wildcard
// address, and the scored lookup on a port with a long chain (more than
// ten sockets, so the address-and-port hash is used): an address-bound
// socket beats the wildcard ones, a connected one beats both, and a
// datagram to another local address falls back to the wildcard slot.
// Sockets sharing a port behind a port-reuse one split its datagrams.
#include <net/sock.h>
#include <net/inet_common.h>
#include <net/udp.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/ktest.h>

#include "packet_fixture.h"

namespace {

constexpr u16 kPort = 7777;

using packet_fixture::net9;

// Addresses in network order.
socket* bound(u32 addr, bool reuse, bool reuse_port = false) {
    socket* s = nullptr;
    if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s)) return nullptr;
    int on = 1;
    if ((reuse && kernel_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof(on))) ||
        (reuse_port && kernel_setsockopt(s, SOL_SOCKET, SO_REUSEPORT, reinterpret_cast<char*>(&on), sizeof(on)))) {
        sock_release(s);
        return nullptr;
    }
    sockaddr_in a = packet_fixture::inet_addr(addr, kPort);
    if (kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a))) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

struct sock* lookup(u32 saddr, u16 sport, u32 daddr) {
    return udp4_lib_lookup(saddr, htons(sport), daddr, htons(kPort), 0);
}

}  // namespace

KTEST_SUITE(udp_lookup) {
    KT_EXPECT_EQ(t, udp4_addr_hash(0), 0xc0b0a2c2u);
    // 10.9.0.1 on a capturing device, its peer 10.9.0.2.
    u32 peers[] = {net9(2)};
    net_device* dev = packet_fixture::up_with("ulk%d", peers, 1);
    KT_ASSERT(t, dev);

    socket* wild[12];
    for (auto& w : wild) {
        w = bound(0, true);
        KT_ASSERT(t, w);
    }
    KT_EXPECT(t, udp_primary_slot(&udp_table, kPort)->count > 10);
    socket* local = bound(net9(1), true);
    KT_ASSERT(t, local);
    struct sock* sk = lookup(net9(1), 5000, net9(1));
    KT_EXPECT(t, sk == local->sk);
    if (sk) sock_put(sk);
    // Another local address: only the wildcard sockets take it.
    sk = lookup(net9(1), 5000, net9(3));
    bool is_wild = false;
    for (auto& w : wild) is_wild |= sk == w->sk;
    KT_EXPECT(t, is_wild);
    if (sk) sock_put(sk);
    // A connected socket wins for its peer only.
    sockaddr_in peer = packet_fixture::inet_addr(net9(2), 5000);
    KT_EXPECT_EQ(t, kernel_connect(wild[3], reinterpret_cast<sockaddr*>(&peer), sizeof(peer), 0), 0);
    sk = lookup(net9(2), 5000, net9(1));
    KT_EXPECT(t, sk == wild[3]->sk);
    if (sk) sock_put(sk);
    sk = lookup(net9(2), 5001, net9(1));
    KT_EXPECT(t, sk == local->sk);
    if (sk) sock_put(sk);
    sock_release(local);
    for (auto& w : wild) sock_release(w);
    KT_EXPECT_EQ(t, udp_primary_slot(&udp_table, kPort)->count, 0);
    KT_EXPECT(t, !lookup(net9(1), 5000, net9(1)));

    // Equal sockets behind a port-reuse one share the port's datagrams by
    // their four-tuples, whatever their own reuse setting.
    socket* plain = bound(net9(1), true);
    socket* sharing = bound(net9(1), true, true);  // later: at the head of the chain
    KT_ASSERT(t, plain && sharing);
    int to_plain = 0, to_sharing = 0;
    for (u16 sport = 5000; sport < 5032; sport++) {
        sk = lookup(net9(2), sport, net9(1));
        to_plain += sk == plain->sk;
        to_sharing += sk == sharing->sk;
        if (sk) sock_put(sk);
    }
    KT_EXPECT(t, to_plain > 0 && to_sharing > 0 && to_plain + to_sharing == 32);
    sock_release(sharing);
    sock_release(plain);
    packet_fixture::down(dev);
}
