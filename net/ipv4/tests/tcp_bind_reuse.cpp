// TCP's port binding: who may share a bound port (address reuse, port reuse
// of one user, the forced reuse of a socket under repair), listen on a port
// shared by address reuse, port-reuse listeners splitting the connections,
// a TIME-WAIT connection that never keeps a port-reuse bind off, the
// automatic port search around reserved ports and its fall-back to the
// least shared port, and a child taking a port other than its listener's.
#include <net/inet_common.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_ports.h>
#include <net/net_namespace.h>
#include <net/secure_seq.h>
#include <net/tcp.h>
#include <uapi/ulvek/fcntl.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/socket.h>
#include <asm/bitops.h>
#include <ulvek/cred.h>
#include <ulvek/delay.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/seqlock.h>
#include <ulvek/slab.h>

#include "ipv4_fixture.h"

namespace {

constexpr int kTcpRepair = 19;  // the TCP-level repair-mode option
constexpr u32 kLoopback = 0x7f000001;

// Runs what follows as `uid` without capabilities; root stays as it is.
struct as_user {
    cred* nc = nullptr;
    const cred* saved = nullptr;
    explicit as_user(u32 uid) {
        if (!uid) return;
        nc = prepare_creds();
        if (!nc) return;
        nc->uid = nc->euid = nc->fsuid = nc->suid = uid;
        nc->gid = nc->egid = nc->fsgid = nc->sgid = uid;
        nc->cap_effective = nc->cap_permitted = {};
        saved = override_creds(nc);
    }
    ~as_user() {
        if (!nc) return;
        revert_creds(saved);
        put_cred(nc);
    }
};

struct opts {
    bool reuseaddr, reuseport, repair;
};

int set_int(socket* s, int level, int name, int v) {
    return kernel_setsockopt(s, level, name, reinterpret_cast<char*>(&v), sizeof(v));
}

// A TCP socket owned by `uid` with the options set (repair as `uid` too:
// *repair_err says how that went). Null on failure.
socket* make(u32 uid, opts o, int* repair_err = nullptr) {
    as_user who(uid);
    socket* s = nullptr;
    if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s)) return nullptr;
    if ((o.reuseaddr && set_int(s, SOL_SOCKET, SO_REUSEADDR, 1)) ||
        (o.reuseport && set_int(s, SOL_SOCKET, SO_REUSEPORT, 1))) {
        sock_release(s);
        return nullptr;
    }
    if (o.repair) {
        int err = set_int(s, IPPROTO_TCP, kTcpRepair, 1);
        if (repair_err) *repair_err = err;
    }
    return s;
}

int bind_to(socket* s, u32 addr, u16 port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(addr);
    return kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

bool lo_up() {
    net_device* lo = init_net.loopback_dev;
    rtnl_lock();
    int err = (lo->flags & IFF_UP) ? 0 : dev_change_flags(lo, lo->flags | IFF_UP);
    rtnl_unlock();
    return !err;
}

// Accepted connections waiting on `l`, each closed.
int drain_accepts(socket* l) {
    int n = 0;
    socket* c = nullptr;
    while (kernel_accept(l, &c, O_NONBLOCK) == 0) {
        sock_release(c);
        n++;
    }
    return n;
}

void set_port_range(int low, int high) {
    write_seqlock(&init_net.ipv4.ip_local_ports_lock);
    init_net.ipv4.ip_local_ports[0] = low;
    init_net.ipv4.ip_local_ports[1] = high;
    write_sequnlock(&init_net.ipv4.ip_local_ports_lock);
}

constexpr int kNoTry = 1;  // a step the case does not take

struct bind_case {
    const char* what;
    opts first;
    bool first_listens;
    opts second;
    bool other_user;  // the second socket belongs to another user
    int bind;         // the second socket's bind
    int listen;       // then its listen
    int first_listen; // then the first's listen, when it did not listen yet
    bool needs_admin; // repair: refused without the capability, and so is the bind
};

constexpr bind_case kBindCases[] = {
    {"port reuse, one user, listening", {false, true, false}, true, {false, true, false}, false, 0, 0, kNoTry, false},
    {"port reuse, one user, both bound first", {false, true, false}, false, {false, true, false}, false, 0, 0, 0,
     false},
    {"port reuse, another user", {false, true, false}, true, {false, true, false}, true, -EADDRINUSE, kNoTry, kNoTry,
     false},
    {"port reuse, another user, not listening", {false, true, false}, false, {false, true, false}, true, -EADDRINUSE,
     kNoTry, 0, false},
    {"port reuse on one side only", {false, true, false}, true, {false, false, false}, false, -EADDRINUSE, kNoTry,
     kNoTry, false},
    {"address reuse, neither listens", {true, false, false}, false, {true, false, false}, false, 0, 0, -EADDRINUSE,
     false},
    {"address reuse, first listening", {true, false, false}, true, {true, false, false}, false, -EADDRINUSE, kNoTry,
     kNoTry, false},
    {"no reuse", {false, false, false}, false, {false, false, false}, false, -EADDRINUSE, kNoTry, 0, false},
    {"repair takes a held port", {false, false, false}, true, {false, false, true}, false, 0, kNoTry, kNoTry, true},
};

void run_bind_cases(ktest* t, u32 me, u32 other, u16 base) {
    const bool admin = me == 0;
    u16 port = base;
    for (const bind_case& c : kBindCases) {
        port++;
        socket* a = make(me, c.first);
        KT_ASSERT(t, a);
        KT_EXPECT_EQ(t, bind_to(a, 0, port), 0);
        if (c.first_listens) KT_EXPECT_EQ(t, kernel_listen(a, 4), 0);
        int repair_err = 0;
        socket* b = make(c.other_user ? other : me, c.second, &repair_err);
        KT_ASSERT(t, b);
        bool refused = c.needs_admin && !admin;
        KT_EXPECT_EQ(t, repair_err, refused ? -EPERM : 0);
        int want_bind = refused ? -EADDRINUSE : c.bind;
        int got = bind_to(b, 0, port);
        if (got != want_bind) pr_info("tcp_bind_reuse: %s (uid %u): bind %d, expected %d\n", c.what, me, got, want_bind);
        KT_EXPECT_EQ(t, got, want_bind);
        if (!got && c.listen != kNoTry) KT_EXPECT_EQ(t, kernel_listen(b, 4), c.listen);
        if (!got && c.first_listen != kNoTry) {
            int l = kernel_listen(a, 4);
            if (l != c.first_listen) pr_info("tcp_bind_reuse: %s (uid %u): first listen %d\n", c.what, me, l);
            KT_EXPECT_EQ(t, l, c.first_listen);
            // A listen refused leaves the socket closed, its port kept.
            if (l) KT_EXPECT(t, a->sk->sk_state == TCP_CLOSE && a->sk->sk_num == port);
        }
        sock_release(b);
        sock_release(a);
    }
}

}  // namespace

KTEST_SUITE(tcp_bind_reuse_rules) {
    run_bind_cases(t, 1000, 1001, 41100);
    run_bind_cases(t, 0, 1000, 41200);
}

// Two port-reuse listeners of one user share the connections: each gets
// some, and one four-tuple always finds the same listener.
KTEST_SUITE(tcp_reuseport_listeners_share) {
    KT_ASSERT(t, lo_up());
    constexpr u16 kPort = 41300;
    socket* l[2];
    for (auto& s : l) {
        s = make(1000, {false, true, false});
        KT_ASSERT(t, s);
        KT_ASSERT(t, bind_to(s, 0, kPort) == 0 && kernel_listen(s, 32) == 0);
    }
    int hits[2] = {};
    bool stable = true;
    for (u16 sport = 20000; sport < 20032; sport++) {
        struct sock* first = __inet_lookup_listener(&tcp_hashinfo, htonl(kLoopback), htons(sport), htonl(kLoopback),
                                                    kPort, 0);
        struct sock* again = __inet_lookup_listener(&tcp_hashinfo, htonl(kLoopback), htons(sport),
                                                    htonl(kLoopback), kPort, 0);
        stable &= first == again;
        for (int i = 0; i < 2; i++) hits[i] += first == l[i]->sk;
        if (first) sock_put(first);
        if (again) sock_put(again);
    }
    KT_EXPECT(t, stable);
    KT_EXPECT(t, hits[0] > 0 && hits[1] > 0 && hits[0] + hits[1] == 32);

    // Real connections over lo land on both.
    constexpr int kConns = 16;
    socket* c[kConns] = {};
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(kLoopback);
    int connected = 0;
    for (auto& s : c) {
        if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s)) continue;
        if (kernel_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0)) continue;
        // A byte with the handshake's last ACK, which may wait for it.
        char b = 'x';
        kvec v = {&b, 1};
        msghdr m = {};
        connected += kernel_sendmsg(s, &m, &v, 1, 1) == 1;
    }
    KT_EXPECT_EQ(t, connected, kConns);
    int got[2] = {drain_accepts(l[0]), drain_accepts(l[1])};
    pr_info("tcp_reuseport_listeners_share: %d and %d of %d connections accepted\n", got[0], got[1], kConns);
    KT_EXPECT(t, got[0] > 0 && got[1] > 0 && got[0] + got[1] == kConns);
    for (auto& s : c)
        if (s) sock_release(s);
    for (auto& s : l) sock_release(s);
}

// A connection in TIME-WAIT on a port-reuse listener's port keeps a plain
// bind off that port but never a port-reuse one, whoever's it is.
KTEST_SUITE(tcp_reuseport_over_time_wait) {
    KT_ASSERT(t, lo_up());
    constexpr u16 kPort = 41350;
    socket* l = make(1000, {false, true, false});
    KT_ASSERT(t, l);
    KT_ASSERT(t, bind_to(l, 0, kPort) == 0 && kernel_listen(l, 4) == 0);
    socket* c = make(0, {});
    KT_ASSERT(t, c);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(kLoopback);
    KT_ASSERT(t, kernel_connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0) == 0);
    char b = 'x';
    kvec v = {&b, 1};
    msghdr m = {};
    KT_ASSERT(t, kernel_sendmsg(c, &m, &v, 1, 1) == 1);
    msleep(20);
    socket* s = nullptr;
    KT_ASSERT(t, kernel_accept(l, &s, O_NONBLOCK) == 0);
    msghdr rm = {};
    KT_ASSERT(t, kernel_recvmsg(s, &rm, &v, 1, 1, 0) == 1);  // unread data would make the close a reset
    // The server closes first: its side of the connection ends in TIME-WAIT.
    const u16 c_port = inet_sk(c->sk)->inet_sport;
    sock_release(s);
    msleep(20);
    sock_release(c);
    msleep(20);
    sock_release(l);
    socket* plain = make(0, {});
    socket* other = make(1001, {false, true, false});
    KT_ASSERT(t, plain && other);
    struct sock* tw = __inet_lookup_established(&tcp_hashinfo, htonl(kLoopback), c_port, htonl(kLoopback), kPort, 0);
    KT_EXPECT(t, tw && tw->sk_state == TCP_TIME_WAIT);
    if (tw) sock_gen_put(tw);
    KT_EXPECT_EQ(t, bind_to(plain, 0, kPort), -EADDRINUSE);
    KT_EXPECT_EQ(t, bind_to(other, 0, kPort), 0);
    sock_release(other);
    sock_release(plain);
}

// The automatic port choices of bind and connect skip reserved ports; a
// bind with address reuse in a range with no port left shares the least
// shared one.
KTEST_SUITE(tcp_port_search) {
    KT_ASSERT(t, lo_up());
    constexpr int kLow = 41400, kHigh = 41407, kFree = 41405;
    constexpr u16 kListen = 41420;
    int low, high;
    inet_get_local_port_range(&init_net, &low, &high);
    unsigned long* saved_map = init_net.ipv4.sysctl_local_reserved_ports;
    auto* map = static_cast<unsigned long*>(kzalloc(65536 / 8, GFP_KERNEL));
    KT_ASSERT(t, map);
    for (int p = kLow; p <= kHigh; p++)
        if (p != kFree) set_bit(p, map);
    init_net.ipv4.sysctl_local_reserved_ports = map;
    set_port_range(kLow, kHigh);

    socket* a = make(0, {});
    socket* b = make(0, {});
    KT_ASSERT(t, a && b);
    KT_EXPECT_EQ(t, bind_to(a, 0, 0), 0);
    KT_EXPECT_EQ(t, a->sk->sk_num, kFree);
    KT_EXPECT_EQ(t, bind_to(b, 0, 0), -EADDRINUSE);  // every other port is reserved
    sock_release(b);
    sock_release(a);

    // connect: the one free port, and then none for the same four-tuple.
    socket* l = make(0, {});
    KT_ASSERT(t, l);
    KT_ASSERT(t, bind_to(l, kLoopback, kListen) == 0 && kernel_listen(l, 4) == 0);
    sockaddr_in to = ipv4_fixture::sockaddr_of(kLoopback, kListen);
    socket* c1 = make(0, {});
    socket* c2 = make(0, {});
    KT_ASSERT(t, c1 && c2);
    KT_EXPECT_EQ(t, kernel_connect(c1, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0), 0);
    KT_EXPECT_EQ(t, c1->sk->sk_num, kFree);
    KT_EXPECT_EQ(t, kernel_connect(c2, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0), -EADDRNOTAVAIL);
    drain_accepts(l);
    // An aborting close: no TIME-WAIT keeps the port afterwards.
    struct {
        int onoff, linger;
    } lg = {1, 0};
    KT_EXPECT_EQ(t, kernel_setsockopt(c1, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&lg), sizeof(lg)), 0);
    sock_release(c2);
    sock_release(c1);
    sock_release(l);

    // Nothing reserved, both ports of the range held by address-reusing
    // sockets: a third one shares the port with fewer owners.
    init_net.ipv4.sysctl_local_reserved_ports = saved_map;
    set_port_range(kLow, kLow + 1);
    socket* held[3];
    for (int i = 0; i < 3; i++) {
        held[i] = make(0, {true, false, false});
        KT_ASSERT(t, held[i]);
    }
    KT_EXPECT_EQ(t, bind_to(held[0], 0, kLow), 0);
    KT_EXPECT_EQ(t, bind_to(held[1], 0, kLow), 0);
    socket* third = make(0, {true, false, false});
    KT_ASSERT(t, third);
    KT_EXPECT_EQ(t, bind_to(held[2], 0, kLow + 1), 0);
    KT_EXPECT_EQ(t, bind_to(third, 0, 0), 0);
    KT_EXPECT_EQ(t, third->sk->sk_num, kLow + 1);
    KT_EXPECT_EQ(t, inet_csk(third->sk)->bind_bucket->owner_count, 2);
    sock_release(third);
    for (auto& s : held) sock_release(s);

    set_port_range(low, high);
    kfree(map);
}

// Connects to one destination walk on through the range: each starts past
// the ports the one before it tried, reserved ones counted.
KTEST_SUITE(tcp_connect_port_hint) {
    KT_ASSERT(t, lo_up());
    constexpr int kLow = 41600, kSpan = 16;
    constexpr u16 kListen = 41630;
    unsigned long* map = init_net.ipv4.sysctl_local_reserved_ports;
    KT_ASSERT(t, map);  // made with the namespace, every port free
    int low, high;
    inet_get_local_port_range(&init_net, &low, &high);
    set_port_range(kLow, kLow + kSpan - 1);
    socket* l = make(0, {});
    KT_ASSERT(t, l);
    KT_ASSERT(t, bind_to(l, kLoopback, kListen) == 0 && kernel_listen(l, 8) == 0);
    sockaddr_in to = ipv4_fixture::sockaddr_of(kLoopback, kListen);
    socket* c[4] = {};
    auto connect = [&](int i) {
        c[i] = make(0, {});
        return c[i] && kernel_connect(c[i], reinterpret_cast<sockaddr*>(&to), sizeof(to), 0) == 0 ? c[i]->sk->sk_num
                                                                                                     : -1;
    };
    auto after = [&](int port, int k) { return kLow + (port - kLow + k) % kSpan; };
    const int first = connect(0);
    KT_ASSERT(t, first >= kLow && first < kLow + kSpan);
    KT_EXPECT_EQ(t, connect(1), after(first, 1));
    set_bit(static_cast<unsigned>(after(first, 2)), map);
    set_bit(static_cast<unsigned>(after(first, 3)), map);
    KT_EXPECT_EQ(t, connect(2), after(first, 4));  // three ports tried
    KT_EXPECT_EQ(t, connect(3), after(first, 5));
    clear_bit(static_cast<unsigned>(after(first, 2)), map);
    clear_bit(static_cast<unsigned>(after(first, 3)), map);
    drain_accepts(l);
    struct {
        int onoff, linger;
    } lg = {1, 0};  // aborting closes: no TIME-WAIT keeps the ports
    for (socket* s : c) {
        if (!s) continue;
        KT_EXPECT_EQ(t, kernel_setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&lg), sizeof(lg)), 0);
        sock_release(s);
    }
    sock_release(l);
    set_port_range(low, high);
}

// Where a connect's search starts is a keyed hash of its addresses and
// destination port: connects one after another to different ports of one
// host start apart by the difference of their keys (plus the port the
// one before tried). A range of 1024 ports, so that the search's 32-bit
// sum wraps within it. The listeners stay outside the range: a start
// landing on a listener's port would step past it, and where the starts
// land depends on the boot's secret.
KTEST_SUITE(tcp_connect_port_keyed_start) {
    KT_ASSERT(t, lo_up());
    constexpr int kLow = 42000, kSpan = 1024;
    const u16 dports[] = {44900, 44901, 43500, 80, 8080};
    constexpr int kConns = sizeof(dports) / sizeof(dports[0]);
    int low, high;
    inet_get_local_port_range(&init_net, &low, &high);
    set_port_range(kLow, kLow + kSpan - 1);
    socket* l[kConns] = {};
    socket* c[kConns] = {};
    int port[kConns] = {};
    for (int i = 0; i < kConns; i++) {
        l[i] = make(0, {});
        KT_ASSERT(t, l[i] && bind_to(l[i], kLoopback, dports[i]) == 0 && kernel_listen(l[i], 2) == 0);
        sockaddr_in to = ipv4_fixture::sockaddr_of(kLoopback, dports[i]);
        c[i] = make(0, {});
        KT_ASSERT(t, c[i] && kernel_connect(c[i], reinterpret_cast<sockaddr*>(&to), sizeof(to), 0) == 0);
        port[i] = c[i]->sk->sk_num;
    }
    auto key = [](u16 dport) { return secure_ipv4_port_ephemeral(htonl(kLoopback), htonl(kLoopback), htons(dport)); };
    for (int i = 1; i < kConns; i++) {
        const u32 step = static_cast<u32>(port[i] - port[i - 1]) - 1 - (key(dports[i]) - key(dports[i - 1]));
        KT_EXPECT_EQ(t, step % kSpan, 0u);
    }
    struct {
        int onoff, linger;
    } lg = {1, 0};  // aborting closes: no TIME-WAIT keeps the ports
    for (int i = 0; i < kConns; i++) {
        drain_accepts(l[i]);
        KT_EXPECT_EQ(t, kernel_setsockopt(c[i], SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&lg), sizeof(lg)), 0);
        sock_release(c[i]);
        sock_release(l[i]);
    }
    set_port_range(low, high);
}

// A child whose local port is not its listener's (a redirected connection)
// is bound to its own port, which others then cannot take.
KTEST_SUITE(tcp_inherit_redirected_port) {
    constexpr u16 kListen = 41500, kRedirected = 41501;
    socket* l = make(0, {});
    socket* child = make(0, {});
    socket* other = make(0, {});
    KT_ASSERT(t, l && child && other);
    KT_ASSERT(t, bind_to(l, 0, kListen) == 0 && kernel_listen(l, 4) == 0);
    child->sk->sk_num = kRedirected;
    KT_EXPECT_EQ(t, __inet_inherit_port(l->sk, child->sk), 0);
    inet_bind_bucket* tb = inet_csk(child->sk)->bind_bucket;
    KT_ASSERT(t, tb);
    KT_EXPECT_EQ(t, tb->port, kRedirected);
    KT_EXPECT_EQ(t, child->sk->sk_num, kRedirected);
    KT_EXPECT(t, tb != inet_csk(l->sk)->bind_bucket);
    KT_EXPECT_EQ(t, bind_to(other, 0, kRedirected), -EADDRINUSE);
    inet_put_port(child->sk);
    KT_EXPECT_EQ(t, bind_to(other, 0, kRedirected), 0);
    sock_release(other);
    sock_release(child);
    sock_release(l);
}
