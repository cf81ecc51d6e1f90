// Connects of sockets bound to one address and port, towards one peer,
// on both CPUs at once: the four-tuple goes to exactly one of them (the
// other gets EADDRNOTAVAIL and stays out of the table), whether the tuple
// was free or held by a time-wait sock that the winner takes over. And a
// time-wait sock taken over while segments for its tuple arrive: a lookup
// before the connect finds the time-wait sock, one after it the new
// connection, one across it either of the two and nothing else (or
// nothing, when it stood on the time-wait sock as its last reference
// went: a sock being freed is not waited for).
//
// The connects are the table's own step (the route, the SYN and the
// socket lock are no part of the race); the CPUs start each round with a
// skew that sweeps the window between checking the tuple and hashing.
#include <net/inet_common.h>
#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/tcp.h>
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

constexpr u16 kLocal = 7620;  // the port both sockets are bound to
constexpr u16 kPeer = 80;
constexpr u32 kRounds = 400;

alignas(8) constinit u8 tp1_stack[16384] = {};

struct connect_race {
    struct sock* sk[2];
    volatile int result[2];
    volatile u32 round, done;  // CPU 0 starts a round; TP1 reports it finished
    volatile u32 stop;
    u32 skew[2];
    // The recycling suite: what the reader may find, and the round times
    // four plus its phase (1 before the connect, 2 during it, 3 after it,
    // 0 while the entries are made and undone).
    struct sock* volatile expect[2];
    volatile u32 phase;
    u32 lookups[4], missed, wrong, vanished;
};

constinit connect_race cr = {};

void delay(u32 n) {
    for (u32 i = 0; i < n; i++) barrier();
}

unsigned long live_objects(kmem_cache* c) {
    kmem_cache_shrink(c);
    unsigned long counts[5] = {};
    get_slabinfo(c, counts);
    return counts[0];
}

// A TCP socket bound to 10.9.0.1:kLocal (address reuse on, so that
// several may be) and aimed at the peer as connect leaves it just before
// the port search.
socket* aimed() {
    socket* s = nullptr;
    if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s)) return nullptr;
    int on = 1;
    sockaddr_in a = packet_fixture::inet_addr(net9(1), kLocal);
    if (kernel_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof(on)) ||
        kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a))) {
        sock_release(s);
        return nullptr;
    }
    s->sk->sk_daddr = net9(2);
    s->sk->sk_dport = htons(kPeer);
    s->sk->sk_state = TCP_SYN_SENT;
    return s;
}

void dispose(socket* s) {
    if (!s) return;
    lock_sock(s->sk);
    tcp_set_state(s->sk, TCP_CLOSE);
    release_sock(s->sk);
    sock_release(s);
}

// A connection that held the tuple and is now in TIME-WAIT (with a
// timestamp, so that a socket bound to the port may take it over).
bool time_wait_entry() {
    socket* s = aimed();
    if (!s) return false;
    struct sock* sk = s->sk;
    bool ok = inet_hash_connect(&tcp_death_row, sk) == 0;
    if (ok) {
        tcp_sk(sk)->peer_opts.ts_recent_sec = tcp_seconds() ? tcp_seconds() : 1;
        lock_sock(sk);
        tcp_time_wait(sk, TCP_TIME_WAIT, 0);
        release_sock(sk);
    }
    sock_release(s);
    return ok;
}

// The entries of the established table that hold the tuple: full socks
// and time-wait socks (through *tw).
int entries(struct sock** tw) {
    const u32 hash = inet_ehashfn(net9(1), kLocal, net9(2), htons(kPeer));
    spinlock* lock = inet_ehash_lockp(&tcp_hashinfo, hash);
    int n = 0;
    struct sock* sk;
    hlist_nulls_node* node;
    *tw = nullptr;
    spin_lock_bh(lock);
    hlist_nulls_for_each_entry(sk, node, &tcp_hashinfo.established_hash[hash & tcp_hashinfo.established_mask].chain, sk_nulls_node) {
        if (sk->sk_num != kLocal || sk->sk_dport != htons(kPeer) || sk->sk_daddr != net9(2) ||
            sk->sk_rcv_saddr != net9(1))
            continue;
        n++;
        if (sk->sk_state == TCP_TIME_WAIT) *tw = sk;
    }
    spin_unlock_bh(lock);
    return n;
}

void tp1_connector(void*) {
    u32 seen = 0;
    while (!cr.stop) {
        if (read_once(cr.round) == seen) {
            second_thread_pause();
            continue;
        }
        seen = cr.round;
        smp_rmb();
        delay(cr.skew[1]);
        cr.result[1] = inet_hash_connect(&tcp_death_row, cr.sk[1]);
        smp_wmb();
        cr.done = seen;
    }
}

}  // namespace

KTEST_SUITE(tcp_connect_bound_race) {
    cr = {};
    u32 peers[] = {net9(2)};
    net_device* dev = packet_fixture::up_with("tcbr%d", peers, 1);
    KT_ASSERT(t, dev);
    kmem_cache* tw_cache = tcp_prot.twsk_prot->twsk_slab;
    const unsigned long tw_live = live_objects(tw_cache);
    second_thread tp1;
    KT_ASSERT(t, tp1.start(tp1_connector, nullptr, tp1_stack, sizeof(tp1_stack)));
    KT_ASSERT(t, tp1.wait_running(20000000));
    // Per case: rounds with two winners, with none, with a loser's error
    // not EADDRNOTAVAIL, and with other than one entry for the tuple left.
    struct {
        bool time_wait;
        u32 setup_failures, both, neither, wrong_error, table_wrong, wins[2];
    } cases[] = {{false}, {true}};
    for (auto& c : cases) {
        for (u32 r = 1; r <= kRounds; r++) {
            if (c.time_wait && !time_wait_entry()) {
                c.setup_failures++;
                continue;
            }
            socket* s[2] = {aimed(), aimed()};
            if (!s[0] || !s[1]) {
                c.setup_failures++;
                dispose(s[0]);
                dispose(s[1]);
                continue;
            }
            cr.sk[0] = s[0]->sk;
            cr.sk[1] = s[1]->sk;
            // One CPU's start sweeps across the other's connect.
            cr.skew[0] = r % 2 ? (r * 7) % 160 : 0;
            cr.skew[1] = r % 2 ? 0 : (r * 7) % 160;
            smp_wmb();
            cr.round = r;
            delay(cr.skew[0]);
            cr.result[0] = inet_hash_connect(&tcp_death_row, cr.sk[0]);
            while (read_once(cr.done) != r) second_thread_pause();
            smp_rmb();
            const int won = (cr.result[0] == 0) + (cr.result[1] == 0);
            if (won == 2) c.both++;
            if (won == 0) c.neither++;
            for (int k = 0; k < 2; k++) {
                if (cr.result[k] == 0) c.wins[k]++;
                if (won == 1 && cr.result[k] && cr.result[k] != -EADDRNOTAVAIL) c.wrong_error++;
            }
            struct sock* tw;
            if (entries(&tw) != 1 || tw) c.table_wrong++;
            dispose(s[0]);
            dispose(s[1]);
            second_thread_pause();
        }
        pr_info("tcp_connect_bound_race: %s: %u and %u wins\n", c.time_wait ? "over a time-wait sock" : "free tuple",
                c.wins[0], c.wins[1]);
        KT_EXPECT_EQ(t, c.setup_failures, 0u);
        KT_EXPECT_EQ(t, c.both, 0u);
        KT_EXPECT_EQ(t, c.neither, 0u);
        KT_EXPECT_EQ(t, c.wrong_error, 0u);
        KT_EXPECT_EQ(t, c.table_wrong, 0u);
        // Both CPUs won some rounds: the sweep crossed the window.
        KT_EXPECT(t, c.wins[0] && c.wins[1]);
    }
    cr.stop = 1;
    KT_EXPECT_EQ(t, tp1.wait(400000000), static_cast<u32>(TP1_DONE));
    struct sock* tw;
    KT_EXPECT_EQ(t, entries(&tw), 0);
    // Each time-wait sock taken over was freed.
    rcu_barrier();
    KT_EXPECT_EQ(t, live_objects(tw_cache), tw_live);
    packet_fixture::drain();
    packet_fixture::down(dev);
}

namespace {

// Looks the tuple up as a segment from the peer would, and sorts what it
// found by the phases the lookup saw at its start and end.
void tp1_reader(void*) {
    while (!cr.stop) {
        const u32 g = read_once(cr.phase);
        smp_rmb();
        struct sock* want_tw = cr.expect[0];
        struct sock* want_new = cr.expect[1];
        struct sock* sk = __inet_lookup_established(&tcp_hashinfo, net9(2), htons(kPeer), net9(1), kLocal, 0);
        smp_rmb();
        const u32 h = read_once(cr.phase);
        if (g >> 2 == h >> 2 && g % 4 && h % 4) {
            const u32 p = g == h ? g % 4 : 2;
            cr.lookups[p]++;
            if (p == 1 && sk != want_tw) cr.missed++;
            if (p == 3 && sk != want_new) cr.missed++;
            if (p == 2 && sk && sk != want_tw && sk != want_new) cr.wrong++;
            if (p == 2 && !sk) cr.vanished++;
        }
        if (sk) sock_gen_put(sk);
        second_thread_pause();
    }
}

}  // namespace

KTEST_SUITE(tcp_connect_recycle_lookup) {
    cr = {};
    u32 peers[] = {net9(2)};
    net_device* dev = packet_fixture::up_with("tcrl%d", peers, 1);
    KT_ASSERT(t, dev);
    kmem_cache* tw_cache = tcp_prot.twsk_prot->twsk_slab;
    const unsigned long tw_live = live_objects(tw_cache);
    const unsigned long recycled = net_stats_read(NET_MIB_TWRECYCLED);
    second_thread tp1;
    KT_ASSERT(t, tp1.start(tp1_reader, nullptr, tp1_stack, sizeof(tp1_stack)));
    KT_ASSERT(t, tp1.wait_running(20000000));
    u32 setup_failures = 0, refused = 0;
    for (u32 r = 0; r < kRounds; r++) {
        socket* s = nullptr;
        struct sock* tw = nullptr;
        if (!time_wait_entry() || entries(&tw) != 1 || !tw || !(s = aimed())) {
            setup_failures++;
            dispose(s);
            continue;
        }
        cr.expect[0] = tw;
        cr.expect[1] = s->sk;
        smp_wmb();
        cr.phase = r * 4 + 1;
        delay((r * 13) % 200);
        smp_wmb();
        cr.phase = r * 4 + 2;
        if (inet_hash_connect(&tcp_death_row, s->sk)) refused++;
        smp_wmb();
        cr.phase = r * 4 + 3;
        delay((r * 29) % 200);
        cr.phase = r * 4 + 4;  // the next round's phase 0
        smp_wmb();
        dispose(s);
    }
    cr.stop = 1;
    KT_EXPECT_EQ(t, tp1.wait(400000000), static_cast<u32>(TP1_DONE));
    pr_info("tcp_connect_recycle_lookup: %u lookups before the connects, %u across them (%u found nothing), %u "
            "after\n",
            cr.lookups[1], cr.lookups[2], cr.vanished, cr.lookups[3]);
    KT_EXPECT_EQ(t, setup_failures, 0u);
    KT_EXPECT_EQ(t, refused, 0u);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TWRECYCLED) - recycled, static_cast<unsigned long>(kRounds));
    KT_EXPECT(t, cr.lookups[1] > kRounds / 4 && cr.lookups[2] > kRounds / 4 && cr.lookups[3] > kRounds / 4);
    KT_EXPECT_EQ(t, cr.missed, 0u);
    KT_EXPECT_EQ(t, cr.wrong, 0u);
    struct sock* tw;
    KT_EXPECT_EQ(t, entries(&tw), 0);
    rcu_barrier();
    KT_EXPECT_EQ(t, live_objects(tw_cache), tw_live);
    packet_fixture::drain();
    packet_fixture::down(dev);
}
