// Socket lookups on one CPU while the other closes, frees and reuses socks
// of the same cache: connecting TCP socks into the established chain of a
// watched connection and into another chain, listeners into the listening
// bucket of a watched listener and into another, UDP socks on the chain of
// a watched port (one of them connected to the very peer the datagrams
// come from) and on other chains. A freed sock's memory soon serves the
// next one, often under a reader standing on it, sometimes on another
// chain. The reader must always find the watched socks, never be handed a
// sock of another four-tuple, and no datagram may reach a socket it was
// not for; afterwards no sock may be left behind by a reference a lookup
// kept (both caches hold as many socks as before).
//
// Closing and opening a socket takes far longer than a lookup, so the
// second suite recycles socks at the table's own pace: table entries taken
// from the TCP cache are "freed" (count to zero, unhashed), given another
// four-tuple and hashed again, many times while a lookup walks over them,
// sometimes into another chain.
#include <net/inet_common.h>
#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <uapi/ulvek/fcntl.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>

#include "mm/slab.h"
#include "packet_fixture.h"
#include "tests/kernel/second-thread.h"

namespace {

using packet_fixture::net9;

constexpr u16 kPeerTcp = 80;       // the connections' remote port
constexpr u16 kListen = 7140;      // the watched listener
constexpr u16 kUdp = 7340;         // the watched UDP port
constexpr u16 kFrom = 5000;        // the source port of every datagram fed
constexpr u16 kElsewhere = 6000;   // the peer port of socks that must get none
constexpr u32 kRounds = 600;       // the writer's socks of each protocol
constexpr unsigned kLive = 3;      // churned socks open at once

alignas(8) constinit u8 tp1_stack[16384] = {};

struct race {
    net_device* dev;
    struct sock* conn;      // the watched connection (SYN sent)
    struct sock* listener;  // the watched listener
    struct sock* udp;       // the watched UDP socket (wildcard, unconnected)
    u16 conn_port;
    u16 same_chain[8];  // local ports whose tuples share the connection's chain
    u16 other_chain[8];
    volatile u32 writer_done;
    volatile u32 go;
    volatile u32 warm, warmed;  // the reader's CPU caches its input routes first
    // What the reader saw.
    u32 lookups, conn_missed, listener_missed, wrong_sock, fed, churn_found;
    // What the writer saw.
    u32 wrong_delivery, delivered, setup_failures;
};

constinit race r = {};

// Socks a cache has handed out and not had back (what its CPUs keep for
// reuse goes back first).
unsigned long live_objects(kmem_cache* c) {
    kmem_cache_shrink(c);
    unsigned long counts[5] = {};
    get_slabinfo(c, counts);
    return counts[0];
}

u32 tuple_hash(u16 lport) { return inet_ehashfn(net9(1), lport, net9(2), htons(kPeerTcp)); }

// Picks the connection's local port, from r.conn_port on, and local ports
// whose four-tuples fall in its chain and in others. The chains follow the
// boot's random hash key: a port whose chain holds too few others in the
// range is passed over for the next.
void pick_ports() {
    const unsigned mask = tcp_hashinfo.established_mask;
    for (;; r.conn_port++) {
        const unsigned chain = tuple_hash(r.conn_port) & mask;
        unsigned same = 0, other = 0;
        for (u16 p = 20001; p < 65000 && (same < 8 || other < 8); p++) {
            if (p == r.conn_port) continue;
            if ((tuple_hash(p) & mask) == chain) {
                if (same < 8) r.same_chain[same++] = p;
            } else if (other < 8 && p % 7 == 0) {
                r.other_chain[other++] = p;
            }
        }
        if (same == 8) return;
    }
}

socket* tcp_socket(u16 port) {
    socket* s = nullptr;
    if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s)) return nullptr;
    int on = 1;
    sockaddr_in a = packet_fixture::inet_addr(0, port);
    if (kernel_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof(on)) ||
        kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a))) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

// A TCP sock in SYN-SENT towards the peer, in the established table.
socket* connecting(u16 port) {
    socket* s = tcp_socket(port);
    if (!s) return nullptr;
    sockaddr_in to = packet_fixture::inet_addr(net9(2), kPeerTcp);
    if (kernel_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), O_NONBLOCK) != -EINPROGRESS) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

socket* listening(u16 port) {
    socket* s = tcp_socket(port);
    if (s && kernel_listen(s, 4)) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

socket* udp_socket(u16 port, u16 peer_port) {
    socket* s = nullptr;
    if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s)) return nullptr;
    int on = 1;
    int rcvbuf = 1 << 20;
    sockaddr_in a = packet_fixture::inet_addr(0, port);
    sockaddr_in p = packet_fixture::inet_addr(net9(2), peer_port);
    if (kernel_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof(on)) ||
        kernel_setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&rcvbuf), sizeof(rcvbuf)) ||
        kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ||
        (peer_port && kernel_connect(s, reinterpret_cast<sockaddr*>(&p), sizeof(p), 0))) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

// Empties a UDP socket's queue; the datagrams it held.
u32 drain_udp(socket* s) {
    u32 n = 0;
    char buf[64];
    for (;;) {
        msghdr m = {};
        kvec v = {buf, sizeof(buf)};
        if (kernel_recvmsg(s, &m, &v, 1, sizeof(buf), MSG_DONTWAIT) < 0) return n;
        n++;
    }
}

skbuff* datagram() {
    u8 buf[8 + 16] = {};
    auto* uh = reinterpret_cast<udphdr*>(buf);
    uh->source = htons(kFrom);
    uh->dest = htons(kUdp);
    uh->len = htons(sizeof(buf));
    packet_fixture::ip_spec s;
    s.protocol = IPPROTO_UDP;
    skbuff* skb = packet_fixture::make(s, buf, sizeof(buf));
    if (!skb) return nullptr;
    skb->dev = r.dev;
    skb->in_ifindex = r.dev->ifindex;
    skb_set_transport_header(skb, ip_hdrlen(skb));
    return skb;
}

// One round of the reader: the watched connection and listener by lookup,
// a churned tuple (whatever comes back must be that tuple's sock), and a
// datagram for the watched port through the receive path.
void read_round(u32 i) {
    const int dif = r.dev->ifindex;
    r.lookups++;
    struct sock* sk = __inet_lookup_established(&tcp_hashinfo, net9(2), htons(kPeerTcp), net9(1), r.conn_port, dif);
    if (sk != r.conn) r.conn_missed++;
    if (sk) sock_gen_put(sk);
    sk = __inet_lookup_listener(&tcp_hashinfo, net9(2), htons(4000 + (i & 63)), net9(1), kListen, dif);
    if (sk != r.listener) r.listener_missed++;
    if (sk) sock_put(sk);
    u16 port = r.same_chain[i % kLive];
    sk = __inet_lookup_established(&tcp_hashinfo, net9(2), htons(kPeerTcp), net9(1), port, dif);
    if (sk) {
        r.churn_found++;
        // Held, it cannot be reused, but the writer may close it meanwhile
        // (which gives its port back: 0).
        u16 num = read_once(sk->sk_num);
        if (num != port && num != 0) r.wrong_sock++;
        sock_gen_put(sk);
    }
    if (skbuff* skb = datagram()) {
        packet_fixture::feed(r.dev, skb);
        r.fed++;
    }
}

void tp1_reader(void*) {
    while (!r.go) {
        if (r.warm && !r.warmed) {
            for (u32 i = 0; i < 4; i++) read_round(i);
            r.warmed = 1;
        }
        second_thread_pause();
    }
    for (u32 i = 0; !r.writer_done; i++) {
        read_round(i);
        second_thread_pause();
    }
}

// The writer's TCP churn: socks in the connection's chain, in another
// chain, listeners in the watched listener's bucket and in another.
socket* tcp_churn(u32 round) {
    switch (round % 4) {
        case 0: return connecting(r.same_chain[(round / 4) % kLive]);
        case 1: return connecting(r.other_chain[(round / 4) % 8]);
        case 2: return listening(static_cast<u16>(kListen + INET_LHTABLE_SIZE * (1 + (round / 4) % 4)));
        default: return listening(static_cast<u16>(kListen + 1 + (round / 4) % 4));
    }
}

// The writer's UDP churn: on the watched port connected to the datagrams'
// source (they may take them) or elsewhere (they must not), on another
// port of the same chain, and on another chain.
socket* udp_churn(u32 round, bool* may_receive) {
    *may_receive = false;
    switch (round % 4) {
        case 0: *may_receive = true; return udp_socket(kUdp, kFrom);
        case 1: return udp_socket(kUdp, kElsewhere);
        case 2: return udp_socket(static_cast<u16>(kUdp + udp_table.slot_mask + 1), kElsewhere);
        default: return udp_socket(static_cast<u16>(kUdp + 1), kElsewhere);
    }
}

void close_udp(socket* s, bool may_receive, socket* watched) {
    u32 n = drain_udp(s);
    if (may_receive)
        r.delivered += n;
    else
        r.wrong_delivery += n;
    sock_release(s);
    r.delivered += drain_udp(watched);
}

void write_all(socket* watched_udp) {
    socket* tcp[kLive] = {};
    socket* udp[kLive] = {};
    bool udp_may[kLive] = {};
    for (u32 round = 0; round < kRounds; round++) {
        unsigned slot = round % kLive;
        if (tcp[slot]) sock_release(tcp[slot]);
        tcp[slot] = tcp_churn(round);
        if (!tcp[slot]) r.setup_failures++;
        if (udp[slot]) close_udp(udp[slot], udp_may[slot], watched_udp);
        udp[slot] = udp_churn(round, &udp_may[slot]);
        if (!udp[slot]) r.setup_failures++;
        if (round % 16 == 0) packet_fixture::drain();
        second_thread_pause();
    }
    for (unsigned k = 0; k < kLive; k++) {
        if (tcp[k]) sock_release(tcp[k]);
        if (udp[k]) close_udp(udp[k], udp_may[k], watched_udp);
    }
}

}  // namespace

KTEST_SUITE(sock_lookup_race) {
    r = {};
    u32 peers[] = {net9(2)};
    r.dev = packet_fixture::up_with("slr%d", peers, 1);
    KT_ASSERT(t, r.dev);
    r.conn_port = 20000;
    pick_ports();
    KT_ASSERT(t, r.same_chain[kLive - 1] && r.other_chain[7]);
    socket* conn = connecting(r.conn_port);
    socket* lsn = listening(kListen);
    socket* udp = udp_socket(kUdp, 0);
    KT_ASSERT(t, conn && lsn && udp);
    r.conn = conn->sk;
    r.listener = lsn->sk;
    r.udp = udp->sk;
    second_thread tp1;
    KT_ASSERT(t, tp1.start(tp1_reader, nullptr, tp1_stack, sizeof(tp1_stack)));
    KT_ASSERT(t, tp1.wait_running(20000000));
    // Both CPUs' input routes are cached (the watched socket keeps one)
    // before the device's count is taken.
    if (skbuff* skb = datagram()) packet_fixture::feed(r.dev, skb);
    r.warm = 1;
    while (!r.warmed) second_thread_pause();
    KT_EXPECT_EQ(t, drain_udp(udp), 5u);
    r.lookups = r.fed = 0;
    packet_fixture::drain();
    rcu_barrier();
    const int conn_refs = atomic_read(&r.conn->sk_refcnt), listener_refs = atomic_read(&r.listener->sk_refcnt),
              udp_refs = atomic_read(&r.udp->sk_refcnt);
    const unsigned long tcp_live = live_objects(tcp_prot.slab), udp_live = live_objects(udp_prot.slab);
    const unsigned long noports = udp_stats_read(false, UDP_MIB_NOPORTS);
    r.go = 1;
    write_all(udp);
    r.writer_done = 1;
    u32 state = tp1.wait(400000000);
    if (!KT_EXPECT_EQ(t, state, static_cast<u32>(TP1_DONE)))
        pr_err("sock_lookup_race: TP1 cause %08x epc %08x bad address %08x\n", tp1.job().cause, tp1.job().epc,
               tp1.job().badvaddr);
    r.delivered += drain_udp(udp);
    // The SYNs sent hold their routes until freed, and routes go after a
    // grace period.
    packet_fixture::drain();
    rcu_barrier();

    pr_info("sock_lookup_race: %u rounds read (%u churned connections found), %u datagrams fed, %u delivered\n",
            r.lookups, r.churn_found, r.fed, r.delivered);
    KT_EXPECT_EQ(t, r.setup_failures, 0u);
    KT_EXPECT(t, r.lookups > kRounds);  // the two sides overlapped throughout
    KT_EXPECT_EQ(t, r.conn_missed, 0u);
    KT_EXPECT_EQ(t, r.listener_missed, 0u);
    KT_EXPECT_EQ(t, r.wrong_sock, 0u);
    KT_EXPECT_EQ(t, r.wrong_delivery, 0u);
    // The watched socket is always there: no datagram finds no socket.
    KT_EXPECT_EQ(t, udp_stats_read(false, UDP_MIB_NOPORTS) - noports, 0ul);
    // No lookup kept a reference: not on the watched socks, and no churned
    // sock outlived its close.
    KT_EXPECT_EQ(t, atomic_read(&r.conn->sk_refcnt), conn_refs);
    KT_EXPECT_EQ(t, atomic_read(&r.listener->sk_refcnt), listener_refs);
    KT_EXPECT_EQ(t, atomic_read(&r.udp->sk_refcnt), udp_refs);
    KT_EXPECT_EQ(t, live_objects(tcp_prot.slab), tcp_live);
    KT_EXPECT_EQ(t, live_objects(udp_prot.slab), udp_live);
    sock_release(udp);
    sock_release(lsn);
    sock_release(conn);
    packet_fixture::drain();
    packet_fixture::down(r.dev);
}

namespace {

constexpr unsigned kMovers = 4;
constexpr u32 kMoves = 20000;

struct recycle {
    struct sock* watched;         // never moves; behind the movers in its chain
    struct sock* movers[kMovers];
    u16 ports[kMovers];
    struct sock* watched_listener;  // wildcard, behind the moving listeners
    struct sock* listeners[kMovers];
    volatile u32 writer_done;
    volatile u32 go;
    u32 lookups, watched_missed, wrong_sock, found, moves, busy;
    u32 listener_missed, wrong_listener, listeners_found;
};

constinit recycle rc = {};

// A table entry from the TCP cache: only the fields the established table
// reads, for the tuple (10.9.0.1:lport, 10.9.0.2:rport). The link's first
// word stays as a recycled object has it.
struct sock* table_sock(u16 lport, u16 rport) {
    auto* sk = static_cast<struct sock*>(kmem_cache_alloc(tcp_prot.slab, GFP_KERNEL));
    if (!sk) return nullptr;
    sk->sk_daddr = net9(2);
    sk->sk_rcv_saddr = net9(1);
    sk->sk_dport = htons(rport);
    sk->sk_num = lport;
    sk->sk_family = AF_INET;
    sk->sk_state = TCP_SYN_SENT;
    sk->sk_bound_dev_if = 0;
    sk->sk_prot = &tcp_prot;
    sk->sk_nulls_node.pprev = nullptr;
    atomic_set(&sk->sk_refcnt, 1);
    __inet_hash_nolisten(sk);
    return sk;
}

// Frees and reuses an entry as the socket layer would, unless a lookup
// holds it: it leaves its chain, its count drops to zero, it takes the
// other remote port (and so, most often, another chain), comes back to
// life and is hashed again.
bool unhash_and_free(struct sock* sk) {
    inet_unhash(sk);
    if (atomic_cmpxchg(&sk->sk_refcnt, 1, 0) == 1) return true;
    inet_hash(sk);  // held: it stays what it was
    return false;
}

// A listener entry on 10.9.0.1 (or the wildcard address) and `port`.
struct sock* table_listener(u32 addr, u16 port) {
    auto* sk = static_cast<struct sock*>(kmem_cache_alloc(tcp_prot.slab, GFP_KERNEL));
    if (!sk) return nullptr;
    sk->sk_daddr = 0;
    sk->sk_rcv_saddr = addr;
    sk->sk_dport = 0;
    sk->sk_num = port;
    sk->sk_family = AF_INET;
    sk->sk_state = TCP_LISTEN;
    sk->sk_reuse = 0;
    sk->sk_bound_dev_if = 0;
    sk->sk_prot = &tcp_prot;
    sk->sk_nulls_node.pprev = nullptr;
    atomic_set(&sk->sk_refcnt, 1);
    inet_hash(sk);
    return sk;
}

// The same for a listener, which goes round three ports: the watched one
// (where, bound to the address, it wins over the watched wildcard one),
// another of the same bucket and one of another bucket.
bool move_listener(struct sock* sk) {
    if (!unhash_and_free(sk)) return false;
    sk->sk_num = sk->sk_num == kListen                          ? static_cast<u16>(kListen + INET_LHTABLE_SIZE)
                 : sk->sk_num == kListen + INET_LHTABLE_SIZE ? static_cast<u16>(kListen + 1)
                                                              : kListen;
    smp_wmb();
    atomic_set(&sk->sk_refcnt, 1);
    inet_hash(sk);
    return true;
}

bool move(struct sock* sk) {
    if (!unhash_and_free(sk)) return false;
    sk->sk_dport = sk->sk_dport == htons(kPeerTcp) ? htons(kPeerTcp + 1) : htons(kPeerTcp);
    smp_wmb();
    atomic_set(&sk->sk_refcnt, 1);
    __inet_hash_nolisten(sk);
    return true;
}

void tp1_recycle_reader(void*) {
    while (!rc.go) second_thread_pause();
    const u32 watched_port = rc.watched->sk_num;
    for (u32 i = 0; !rc.writer_done; i++) {
        rc.lookups++;
        struct sock* sk =
            __inet_lookup_established(&tcp_hashinfo, net9(2), htons(kPeerTcp), net9(1), watched_port, 0);
        if (sk != rc.watched) rc.watched_missed++;
        if (sk) sock_put(sk);
        u16 port = rc.ports[i % kMovers];
        sk = __inet_lookup_established(&tcp_hashinfo, net9(2), htons(kPeerTcp), net9(1), port, 0);
        if (sk) {
            // Held: the writer cannot move it now.
            rc.found++;
            if (sk->sk_num != port || sk->sk_dport != htons(kPeerTcp)) rc.wrong_sock++;
            sock_put(sk);
        }
        sk = __inet_lookup_listener(&tcp_hashinfo, net9(2), htons(4000), net9(1), kListen, 0);
        if (!sk) {
            rc.listener_missed++;
        } else if (sk != rc.watched_listener) {
            rc.listeners_found++;
            if (sk->sk_num != kListen || sk->sk_rcv_saddr != net9(1)) rc.wrong_listener++;
        }
        if (sk) sock_put(sk);
        if (i % 64 == 0) second_thread_pause();
    }
}

}  // namespace

KTEST_SUITE(sock_lookup_recycle) {
    rc = {};
    r = {};
    r.conn_port = 20000;
    pick_ports();
    KT_ASSERT(t, r.same_chain[kMovers - 1]);
    rc.watched = table_sock(r.conn_port, kPeerTcp);
    KT_ASSERT(t, rc.watched);
    for (unsigned k = 0; k < kMovers; k++) {
        rc.ports[k] = r.same_chain[k];
        rc.movers[k] = table_sock(rc.ports[k], kPeerTcp);
        KT_ASSERT(t, rc.movers[k]);
    }
    rc.watched_listener = table_listener(0, kListen);
    KT_ASSERT(t, rc.watched_listener);
    for (auto*& l : rc.listeners) {
        l = table_listener(net9(1), kListen + 1);
        KT_ASSERT(t, l);
    }
    second_thread tp1;
    KT_ASSERT(t, tp1.start(tp1_recycle_reader, nullptr, tp1_stack, sizeof(tp1_stack)));
    KT_ASSERT(t, tp1.wait_running(20000000));
    rc.go = 1;
    for (u32 m = 0; m < kMoves; m++) {
        bool moved = m % 2 ? move_listener(rc.listeners[(m / 2) % kMovers]) : move(rc.movers[(m / 2) % kMovers]);
        if (moved)
            rc.moves++;
        else
            rc.busy++;
    }
    rc.writer_done = 1;
    u32 state = tp1.wait(400000000);
    if (!KT_EXPECT_EQ(t, state, static_cast<u32>(TP1_DONE)))
        pr_err("sock_lookup_recycle: TP1 cause %08x epc %08x bad address %08x\n", tp1.job().cause, tp1.job().epc,
               tp1.job().badvaddr);
    pr_info("sock_lookup_recycle: %u moves (%u refused: held), %u rounds read, %u movers and %u listeners found\n",
            rc.moves, rc.busy, rc.lookups, rc.found, rc.listeners_found);
    KT_EXPECT(t, rc.moves > kMoves / 2 && rc.lookups > 1000 && rc.found > 100 && rc.listeners_found > 100);
    KT_EXPECT_EQ(t, rc.watched_missed, 0u);
    KT_EXPECT_EQ(t, rc.wrong_sock, 0u);
    KT_EXPECT_EQ(t, rc.listener_missed, 0u);
    KT_EXPECT_EQ(t, rc.wrong_listener, 0u);
    // Every reference a lookup took went back.
    KT_EXPECT_EQ(t, atomic_read(&rc.watched->sk_refcnt), 1);
    for (auto* sk : rc.movers) {
        KT_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), 1);
        inet_unhash(sk);
        kmem_cache_free(tcp_prot.slab, sk);
    }
    inet_unhash(rc.watched);
    kmem_cache_free(tcp_prot.slab, rc.watched);
    for (auto* sk : rc.listeners) {
        KT_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), 1);
        inet_unhash(sk);
        kmem_cache_free(tcp_prot.slab, sk);
    }
    KT_EXPECT_EQ(t, atomic_read(&rc.watched_listener->sk_refcnt), 1);
    inet_unhash(rc.watched_listener);
    kmem_cache_free(tcp_prot.slab, rc.watched_listener);
}
