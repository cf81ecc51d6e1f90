// A bounded seeded fuzz of TCP segments (checksums right, everything else
// random: flags, numbers near and far from the window, lengths, option
// bytes) at a listener and at an established connection. Afterwards
// neither is stuck: the connection still sends and the listener still
// completes a handshake. make check runs a sample of 600 segments;
// "tcp_fuzz_segments=" and "tcp_fuzz_seed=" set the run's length and
// seed (make fuzz-tcp).
#include <net/tcp.h>
#include <ulvek/init.h>
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u16 kListenPort = 9500;
unsigned long fuzz_segments = 600;
u32 fuzz_seed = 0x5eed1234;

int __init fuzz_segments_setup(char* s) {
    fuzz_segments = simple_strtoul(s, nullptr, 0);
    return 1;
}
int __init fuzz_seed_setup(char* s) {
    // xorshift stays at 0 from 0.
    const u32 seed = static_cast<u32>(simple_strtoul(s, nullptr, 0));
    if (seed) fuzz_seed = seed;
    return 1;
}

struct rng {
    u32 s;
    u32 next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    u32 below(u32 n) { return next() % n; }
};

// Option bytes: random, or a known kind with a random length byte.
u32 random_options(rng& r, u8* o) {
    u32 len = 4 * r.below(11);
    for (u32 i = 0; i < len; i++) o[i] = static_cast<u8>(r.next());
    if (len && r.below(2)) {
        static constexpr u8 kinds[] = {TCPOPT_MSS, TCPOPT_WINDOW, TCPOPT_SACK_PERM, TCPOPT_SACK, TCPOPT_TIMESTAMP, 34};
        o[0] = kinds[r.below(sizeof(kinds))];
        o[1] = static_cast<u8>(r.below(44));
    }
    return len;
}

}  // namespace

KTEST_SUITE(tcp_fuzz_listener_and_connection) {
    connection c;
    net_device* dev = up_connected("tfuz%d", &c);
    KT_ASSERT(t, dev);
    socket* l = listen_on(kListenPort, 8);
    KT_ASSERT(t, l);
    rng r{fuzz_seed};
    u8 o[40];
    for (unsigned long i = 0; i < fuzz_segments; i++) {
        const bool at_conn = r.below(2);
        u8 flags = static_cast<u8>(r.next());
        u32 seq = r.next(), ack = r.next();
        if (at_conn && r.below(2)) {
            // Near the window; a reset or FIN there would end the
            // connection as the protocol says, so not these.
            seq = c.rcv + r.below(256) - 128;
            ack = c.snd + r.below(256) - 128;
            flags &= static_cast<u8>(~(TCPHDR_RST | TCPHDR_FIN));
        }
        u32 optlen = random_options(r, o);
        u16 sport = at_conn ? kPeerPort : static_cast<u16>(20000 + r.below(64));
        feed(dev, peer_segment_opts(at_conn ? c.lport : kListenPort, seq, ack, flags, r.below(65), o, optlen, sport));
        drain();
    }
    // The connection still sends what its user writes.
    struct sock* sk = c.sock->sk;
    KT_EXPECT_EQ(t, sk->sk_state, TCP_ESTABLISHED);
    char data[100] = {};
    kvec v = {data, sizeof(data)};
    msghdr m = {};
    m.msg_flags = MSG_DONTWAIT;
    KT_EXPECT_EQ(t, kernel_sendmsg(c.sock, &m, &v, 1, sizeof(data)), 100);
    bool sent = false;
    while (skbuff* seg = pop()) {
        sent |= seg->len == 20 + tcp_of(seg)->doff * 4u + 100;
        kfree_skb(seg);
    }
    KT_EXPECT(t, sent);
    KT_EXPECT(t, abort_connection(&c));
    // The listener still answers a SYN and makes a child of its ACK.
    const u8 mss[4] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff};
    feed(dev, peer_segment_opts(kListenPort, 7000, 0, TCPHDR_SYN, 0, mss, 4, 30001));
    u32 isn = 0;
    KT_EXPECT(t, take_synack_to(30001, [&](const tcphdr* th) { isn = ntohl(th->seq); }));
    feed(dev, peer_segment_opts(kListenPort, 7001, isn + 1, TCPHDR_ACK, 0, nullptr, 0, 30001));
    socket* child = nullptr;
    KT_EXPECT_EQ(t, kernel_accept(l, &child, O_NONBLOCK), 0);
    if (child) {
        connection cc;
        cc.sock = child;
        abort_connection(&cc);
    }
    sock_release(l);
    down(dev);
}

__setup("tcp_fuzz_segments=", fuzz_segments_setup);
__setup("tcp_fuzz_seed=", fuzz_seed_setup);
