// IPv6 TCP socks in the shared connection tables, as the IPv6 module's
// TCP would put them there: listeners chosen by best match and, among
// port-reuse listeners, by the four-tuple alone; established socks found
// by their four-tuple and device; connect's port search and its four-tuple
// check, which takes over a time-wait sock TCP allows and refuses a live
// one.
#include <net/inet6_hashtables.h>
#include <net/inet_diag.h>
#include <net/inet_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "mm/slab.h"

namespace {

constexpr u16 kListenPort = 7610;
constexpr int kDev = 3;

constexpr in6_addr addr(u8 last) { return {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}}; }
constexpr in6_addr kLocal = addr(1), kPeer = addr(2), kOther = addr(3);

// A TCP sock of the IPv6 family with the given local and peer ends, held
// once by the test.
struct sock* v6_sock(int state, const in6_addr& local, u16 lport, const in6_addr& peer, u16 pport, int dev) {
    struct sock* sk = sk_alloc(&init_net, AF_INET6, GFP_KERNEL, &tcp_prot);
    if (!sk) return nullptr;
    atomic_set(&sk->sk_refcnt, 1);
    sk->sk_state = static_cast<u8>(state);
    memcpy(sk->sk_v6_rcv_saddr, local.s6_addr, 16);
    memcpy(sk->sk_v6_daddr, peer.s6_addr, 16);
    sk->sk_num = lport;
    sk->sk_dport = htons(pport);
    sk->sk_bound_dev_if = dev;
    return sk;
}

// Objects a cache has handed out and not had back.
unsigned long live_objects(kmem_cache* c) {
    kmem_cache_shrink(c);
    unsigned long counts[5] = {};
    get_slabinfo(c, counts);
    return counts[0];
}

void drop(struct sock* sk) {
    if (!sk) return;
    inet_unhash(sk);
    if (inet_csk(sk)->bind_bucket) inet_put_port(sk);
    sock_put(sk);
}

struct sock* listener_for(const in6_addr& from, u16 sport, int dev) {
    return inet6_lookup_listener(&init_net, &tcp_hashinfo, &from, htons(sport), &kLocal, kListenPort, dev);
}

}  // namespace

// The listener bound to the packet's destination wins over the wildcard
// one, and one bound to the arrival device as well wins over both; a
// listener of another family or port never answers.
KTEST_SUITE(ipv6_listener_best_match) {
    struct sock* wildcard = v6_sock(TCP_LISTEN, in6addr_any, kListenPort, in6addr_any, 0, 0);
    struct sock* bound = v6_sock(TCP_LISTEN, kLocal, kListenPort, in6addr_any, 0, 0);
    struct sock* on_dev = v6_sock(TCP_LISTEN, kLocal, kListenPort, in6addr_any, 0, kDev);
    struct sock* elsewhere = v6_sock(TCP_LISTEN, kOther, kListenPort, in6addr_any, 0, 0);
    KT_ASSERT(t, wildcard && bound && on_dev && elsewhere);
    // In an order where the best is neither first nor last.
    struct sock* const order[] = {bound, on_dev, wildcard, elsewhere};
    for (struct sock* sk : order) __inet6_hash(sk, nullptr);
    struct sock* got = listener_for(kPeer, 40000, kDev);
    KT_EXPECT(t, got == on_dev);
    if (got) sock_put(got);
    got = listener_for(kPeer, 40000, kDev + 1);
    KT_EXPECT(t, got == bound);
    if (got) sock_put(got);
    drop(bound);
    got = listener_for(kPeer, 40000, kDev + 1);
    KT_EXPECT(t, got == wildcard);
    if (got) sock_put(got);
    got = inet6_lookup_listener(&init_net, &tcp_hashinfo, &kPeer, htons(40000), &kLocal, kListenPort + 32, 0);
    KT_EXPECT(t, got == nullptr);
    drop(wildcard);
    drop(on_dev);
    drop(elsewhere);
    KT_EXPECT(t, listener_for(kPeer, 40000, 0) == nullptr);
}

// Among three port-reuse listeners of one score the four-tuple alone
// chooses: one connection's packets always reach the same listener, and
// different connections spread over them.
KTEST_SUITE(ipv6_listener_port_reuse) {
    struct sock* l[3];
    for (auto& sk : l) {
        sk = v6_sock(TCP_LISTEN, in6addr_any, kListenPort, in6addr_any, 0, 0);
        KT_ASSERT(t, sk);
        sk->sk_reuse = 1 << 4;  // port reuse
        __inet6_hash(sk, nullptr);
    }
    bool chosen[3] = {};
    for (u16 port = 40000; port < 40040; port++) {
        struct sock* first = listener_for(kPeer, port, 0);
        KT_ASSERT(t, first);
        for (int again = 0; again < 3; again++) {
            struct sock* got = listener_for(kPeer, port, 0);
            KT_EXPECT(t, got == first);
            if (got) sock_put(got);
        }
        for (int i = 0; i < 3; i++) chosen[i] |= first == l[i];
        sock_put(first);
    }
    KT_EXPECT(t, chosen[0] && chosen[1] && chosen[2]);
    for (struct sock* sk : l) drop(sk);
}

// Connect's port search gives a connecting sock a port and hashes it where
// the established lookup finds it (by four-tuple and device, not by
// another's); the same four-tuple is then refused to a second sock while
// the first lives, and taken over from a time-wait sock TCP allows.
KTEST_SUITE(ipv6_connect_and_established) {
    struct sock* a = v6_sock(TCP_SYN_SENT, kLocal, 0, kPeer, 80, 0);
    KT_ASSERT(t, a);
    KT_ASSERT(t, inet6_hash_connect(&tcp_death_row, a) == 0);
    const u16 port = a->sk_num;
    KT_EXPECT(t, port != 0 && inet_sk(a)->inet_sport == htons(port));
    struct sock* got = __inet6_lookup_established(&init_net, &tcp_hashinfo, &kPeer, htons(80), &kLocal, port, kDev);
    KT_EXPECT(t, got == a);
    if (got) sock_put(got);
    KT_EXPECT(t, !__inet6_lookup_established(&init_net, &tcp_hashinfo, &kOther, htons(80), &kLocal, port, kDev));
    KT_EXPECT(t, !__inet6_lookup_established(&init_net, &tcp_hashinfo, &kPeer, htons(81), &kLocal, port, kDev));
    // Found through the combined lookup too (the port in network order).
    got = inet6_lookup(&init_net, &tcp_hashinfo, &kPeer, htons(80), &kLocal, htons(port), 0);
    KT_EXPECT(t, got == a);
    if (got) sock_put(got);

    // The same four-tuple for a second sock: refused while `a` lives.
    struct sock* b = v6_sock(TCP_SYN_SENT, kLocal, 0, kPeer, 80, 0);
    KT_ASSERT(t, b);
    KT_EXPECT_EQ(t, __inet6_check_established(&tcp_death_row, b, port, nullptr), -EADDRNOTAVAIL);

    // `a` ends in TIME-WAIT with timestamps: a connect that names the port
    // takes the four-tuple over, counted as recycled.
    kmem_cache* tw_cache = tcp_prot.twsk_prot->twsk_slab;
    const unsigned long tw_live = live_objects(tw_cache);
    inet_timewait_sock* tw = inet_twsk_alloc(a, TCP_TIME_WAIT);
    KT_ASSERT(t, tw);
    tw->tw_ts_sec = 1;
    __inet_twsk_hashdance(tw, a, &tcp_hashinfo);
    inet_twsk_put(tw);
    got = __inet6_lookup_established(&init_net, &tcp_hashinfo, &kPeer, htons(80), &kLocal, port, 0);
    KT_EXPECT(t, got && got->sk_state == TCP_TIME_WAIT);
    if (got) sock_gen_put(got);
    drop(a);
    const unsigned long recycled = net_stats_read(NET_MIB_TWRECYCLED);
    KT_EXPECT_EQ(t, __inet6_check_established(&tcp_death_row, b, port, nullptr), 0);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TWRECYCLED), recycled + 1);
    got = __inet6_lookup_established(&init_net, &tcp_hashinfo, &kPeer, htons(80), &kLocal, port, 0);
    KT_EXPECT(t, got == b);
    if (got) sock_put(got);
    drop(b);
    KT_EXPECT(t, !__inet6_lookup_established(&init_net, &tcp_hashinfo, &kPeer, htons(80), &kLocal, port, 0));
    KT_EXPECT_EQ(t, live_objects(tw_cache), tw_live);  // the time-wait sock taken over is gone
}

// Socket diagnostics find an IPv6 connection by its four-tuple as the
// receive path does: a query with a stale cookie is refused as stale,
// not as "no such socket".
KTEST_SUITE(ipv6_diag_finds_connection) {
    struct sock* a = v6_sock(TCP_SYN_SENT, kLocal, 0, kPeer, 80, 0);
    KT_ASSERT(t, a);
    KT_ASSERT(t, inet6_hash_connect(&tcp_death_row, a) == 0);
    diag_request r = {};
    r.family = AF_INET6;
    r.protocol = 6;  // TCP
    r.id.sport = htons(a->sk_num);
    r.id.dport = htons(80);
    memcpy(r.id.src, kLocal.s6_addr, 16);
    memcpy(r.id.dst, kPeer.s6_addr, 16);
    r.id.cookie[0] = r.id.cookie[1] = 1;  // not this socket's
    KT_EXPECT_EQ(t, inet_diag_dump_one_icsk(&tcp_hashinfo, nullptr, nullptr, &r), -ESTALE);
    r.id.dport = htons(81);
    KT_EXPECT_EQ(t, inet_diag_dump_one_icsk(&tcp_hashinfo, nullptr, nullptr, &r), -ENOENT);
    drop(a);
}
