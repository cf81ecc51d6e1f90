// UDP costs in simulator instructions, 64- and 1,400-byte datagrams:
// sent over the loopback interface (through to the receiving socket's
// queue) and read by the receiver; sent to a peer on a capturing device
// (through to the device's transmit), also when the device sums IPv4; a datagram from the device's peer
// delivered to its socket and read. Prints figures; never fails on speed.
#include <asm/timex.h>
#include <net/inet_common.h>
#include <net/udp.h>
#include <uapi/ulvek/in.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/rtnetlink.h>

#include "packet_fixture.h"

namespace {

using namespace packet_fixture;

constexpr int kRounds = 8;
constexpr u16 kPort = 9000;
constexpr u32 kSizes[] = {64, 1400};

int send_to(socket* s, sockaddr_in* to, char* buf, u32 len) {
    msghdr m = {};
    m.msg_name = to;
    m.msg_namelen = sizeof(*to);
    kvec v = {buf, len};
    return kernel_sendmsg(s, &m, &v, 1, len);
}

int recv_one(socket* s, char* buf, u32 len) {
    msghdr m = {};
    kvec v = {buf, len};
    return kernel_recvmsg(s, &m, &v, 1, len, MSG_DONTWAIT);
}

// A datagram from 10.9.0.2 to 10.9.0.1:kPort with its checksum.
skbuff* peer_datagram(u32 len) {
    u8 buf[8 + 1400];
    auto* uh = reinterpret_cast<udphdr*>(buf);
    uh->source = htons(4000);
    uh->dest = htons(kPort);
    uh->len = htons(static_cast<u16>(8 + len));
    uh->check = 0;
    memset(buf + 8, 0x5a, len);
    u32 pseudo[3] = {net9(2), net9(1), htonl((17u << 16) | (8 + len))};
    __wsum sum = csum_partial(buf, static_cast<int>(8 + len), csum_partial(pseudo, sizeof(pseudo), 0));
    uh->check = csum_fold(sum);
    if (!uh->check) uh->check = 0xffff;
    ip_spec s;
    s.protocol = 17;
    return make(s, buf, 8 + len);
}

socket* udp_bound(u32 addr) { return dgram_bound(addr, kPort); }

}  // namespace

KTEST_LONG_SUITE(bench_udp) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("budp%d", peers, 1);
    KT_ASSERT(t, dev);
    net_device* lo = init_net.loopback_dev;
    rtnl_lock();
    bool lo_was_up = lo->flags & IFF_UP;
    int err = lo_was_up ? 0 : dev_change_flags(lo, lo->flags | IFF_UP);
    rtnl_unlock();
    KT_ASSERT(t, err == 0);

    socket* rx = udp_bound(htonl(0x7f000001));
    socket* tx = nullptr;
    KT_ASSERT(t, rx && sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &tx) == 0);
    static char buf[1400];
    for (u32 len : kSizes) {
        sockaddr_in to = inet_addr(htonl(0x7f000001), kPort);
        unsigned send_best = ~0u, recv_best = ~0u;
        for (int r = 0; r < kRounds; r++) {
            u32 a = get_cycles();
            int n = send_to(tx, &to, buf, len);
            u32 b = get_cycles();
            int got = recv_one(rx, buf, sizeof(buf));
            u32 c = get_cycles();
            KT_EXPECT(t, n == static_cast<int>(len) && got == static_cast<int>(len));
            if (2 * (b - a) < send_best) send_best = 2 * (b - a);
            if (2 * (c - b) < recv_best) recv_best = 2 * (c - b);
        }
        pr_info("bench: udp over lo, %u bytes: %u instructions sent (to the receiver's queue), %u received\n", len,
                send_best, recv_best);
    }
    sock_release(rx);

    // The wire: a capturing device with a peer at 10.9.0.2.
    rx = udp_bound(net9(1));
    KT_ASSERT(t, rx);
    for (u32 len : kSizes) {
        sockaddr_in to = inet_addr(net9(2), kPort);
        unsigned send_best = ~0u, deliver_best = ~0u, recv_best = ~0u;
        for (int r = 0; r < kRounds; r++) {
            u32 a = get_cycles();
            int n = send_to(tx, &to, buf, len);
            u32 b = get_cycles();
            KT_EXPECT(t, n == static_cast<int>(len));
            skbuff* in = peer_datagram(len);
            u32 c = get_cycles();
            feed(dev, in);
            u32 d = get_cycles();
            int got = recv_one(rx, buf, sizeof(buf));
            u32 e = get_cycles();
            KT_EXPECT(t, got == static_cast<int>(len));
            if (2 * (b - a) < send_best) send_best = 2 * (b - a);
            if (2 * (d - c) < deliver_best) deliver_best = 2 * (d - c);
            if (2 * (e - d) < recv_best) recv_best = 2 * (e - d);
        }
        KT_EXPECT(t, skb_queue_len(&sent) >= static_cast<u32>(kRounds));
        drain();
        pr_info("bench: udp to the wire, %u bytes: %u instructions sent (to the device); from the wire: %u "
                "delivered to the socket, %u received\n",
                len, send_best, deliver_best, recv_best);
    }
    // The same device summing IPv4 itself, as eth0 does.
    dev->features |= NETIF_F_IP_CSUM;
    for (u32 len : kSizes) {
        sockaddr_in to = inet_addr(net9(2), kPort);
        unsigned send_best = ~0u;
        for (int r = 0; r < kRounds; r++) {
            u32 a = get_cycles();
            int n = send_to(tx, &to, buf, len);
            u32 b = get_cycles();
            KT_EXPECT(t, n == static_cast<int>(len));
            if (2 * (b - a) < send_best) send_best = 2 * (b - a);
        }
        KT_EXPECT(t, skb_queue_len(&sent) >= static_cast<u32>(kRounds));
        drain();
        pr_info("bench: udp to a device that sums IPv4, %u bytes: %u instructions sent (to the device)\n", len,
                send_best);
    }
    dev->features &= ~NETIF_F_IP_CSUM;
    // Connected to the peer, the receiver is found before the route lookup.
    {
        sockaddr_in peer = inet_addr(net9(2), 4000);  // the source port of peer_datagram
        KT_EXPECT_EQ(t, kernel_connect(rx, reinterpret_cast<sockaddr*>(&peer), sizeof(peer), 0), 0);
        unsigned deliver_best = ~0u;
        for (int r = 0; r < kRounds; r++) {
            skbuff* in = peer_datagram(64);
            u32 c = get_cycles();
            feed(dev, in);
            u32 d = get_cycles();
            KT_EXPECT(t, recv_one(rx, buf, sizeof(buf)) == 64);
            if (2 * (d - c) < deliver_best) deliver_best = 2 * (d - c);
        }
        pr_info("bench: udp from the wire to a connected socket, 64 bytes: %u delivered to the socket\n", deliver_best);
    }
    sock_release(rx);
    sock_release(tx);
    if (!lo_was_up) {
        rtnl_lock();
        (void)dev_change_flags(lo, lo->flags & ~IFF_UP);
        rtnl_unlock();
    }
    down(dev);
}
