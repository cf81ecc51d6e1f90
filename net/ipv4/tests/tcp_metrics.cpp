// The TCP metrics cache against connections to a peer played by hand: the
// table's size from "tcpmhash_entries=" (at least two buckets, so the hash
// never shifts by 32); a closing connection's RTT seeds the next one's RTO
// (a cached 100 ms gives 300 ms, 600 ms on a route whose RTO floor is
// locked at 500 ms), a shorter RTT lowers the cache by an
// eighth of the difference only, and a connection that backed off leaves
// no RTT behind. The netlink family refuses addresses of the wrong length
// (a local address is read only when it has 4 bytes), answers ESRCH for
// an unknown peer and flushes everything on a delete without a peer. A
// connect with time-waits recycled starts from the peer's last timestamp.
#include <net/genetlink.h>
#include <net/tcp_metrics.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

// A SACK connection to the peer; its RTO right after the handshake.
struct seeded {
    connection conn;
    net_device* dev = nullptr;
    u32 rto = 0;
    bool open(const char* pattern) {
        dev = up_sack_connection(pattern, &conn);
        if (dev) rto = inet_csk(conn.sock->sk)->rto;
        return dev;
    }
    // Closes as the end of a connection would store its metrics.
    void close_with(u32 srtt_us8, bool backed_off) {
        struct sock* sk = conn.sock->sk;
        tcp_sk(sk)->srtt_us8 = srtt_us8;
        inet_csk(sk)->backoff = backed_off ? 1 : 0;
        tcp_update_metrics(sk);
        abort_connection(&conn);
        down(dev);
    }
};

}  // namespace

KTEST_SUITE(tcp_metrics_cache) {
    const struct {
        unsigned entries;
        unsigned long pages;
        unsigned log;
    } sizes[] = {{1000, 0, 10}, {0, 65536, 13}, {0, 131072, 14}, {1, 0, 1}, {2, 0, 1}, {16384, 0, 14}};
    for (const auto& c : sizes) KT_EXPECT_EQ(t, tcp_metrics_hash_log_for(c.entries, c.pages), c.log);

    tcp_metrics_flush_all();
    {
        seeded s;
        KT_ASSERT(t, s.open("tmet%d"));
        s.close_with(800000, false);  // 100 ms
    }
    {
        // A route whose RTO floor is locked at 500 ms: 100 + max(200, 500).
        u32 peers[] = {net9(2)};
        net_device* dev = up_with("tmetr%d", peers, 1);
        KT_ASSERT(t, dev);
        metrics rm;
        rm.add(RTAX_LOCK, 1u << RTAX_RTO_MIN).add(RTAX_RTO_MIN, 500);
        KT_ASSERT(t, peer_route(dev, rm, true) == 0);
        connection conn;
        if (KT_EXPECT(t, open_sack_connection(dev, &conn))) {
            KT_EXPECT_EQ(t, inet_csk(conn.sock->sk)->rto, 600u);
            abort_connection(&conn);
        }
        KT_EXPECT_EQ(t, peer_route(dev, rm, false), 0);
        down(dev);
    }
    {
        // 100 ms + max(2 x 100 ms, 200 ms).
        seeded s;
        KT_ASSERT(t, s.open("tmet%d"));
        KT_EXPECT_EQ(t, s.rto, 300u);
        s.close_with(400000, false);  // 50 ms: the cache keeps 93.75
    }
    {
        seeded s;
        KT_ASSERT(t, s.open("tmet%d"));
        KT_EXPECT_EQ(t, s.rto, 93u + 200u);
        s.close_with(400000, true);
    }
    {
        // No RTT cached: the handshake's own sample sets the RTO.
        seeded s;
        KT_ASSERT(t, s.open("tmet%d"));
        KT_EXPECT(t, s.rto >= TCP_RTO_MIN && s.rto < 250);
        KT_EXPECT(t, tcp_is_fack(tcp_sk(s.conn.sock->sk)));
        // Out of slow start with the window below ssthresh: the
        // reordering seen is kept.
        tcp_sock* tp = tcp_sk(s.conn.sock->sk);
        tp->ssthresh = 5;
        tp->cwnd = 4;
        tp->reorder_metric = 10;
        s.close_with(400000, false);
    }
    {
        // The cached reordering: FACK off, the metric taken over.
        seeded s;
        KT_ASSERT(t, s.open("tmet%d"));
        const tcp_sock* tp = tcp_sk(s.conn.sock->sk);
        KT_EXPECT_EQ(t, tp->reorder_metric, 10u);
        KT_EXPECT(t, !tcp_is_fack(tp));
        s.close_with(0, false);
    }
    tcp_metrics_flush_all();
}

KTEST_SUITE(tcp_metrics_netlink) {
    // Requests as the family's handlers get them: an attribute table.
    const genl_ops* get = nullptr;
    const genl_ops* del = nullptr;
    for (unsigned i = 0; i < tcp_metrics_nl_family.n_ops; i++) {
        const genl_ops* op = &tcp_metrics_nl_family.ops[i];
        (op->cmd == 1 ? get : del) = op;
    }
    KT_ASSERT(t, get && del && get->dumpit && !del->dumpit);
    KT_EXPECT(t, del->flags & GENL_ADMIN_PERM);
    struct attr {
        nlattr h;
        u8 data[16];
    };
    auto make = [](attr* a, int type, int len) {
        a->h.attr_type = static_cast<u16>(type);
        a->h.attr_len = static_cast<u16>(NLA_HDRLEN + len);
        memset(a->data, 0, sizeof(a->data));
        a->data[0] = 10;
        a->data[3] = 2;  // 10.0.0.2
    };
    attr peer4, peer6_short, local_short, local4;
    make(&peer4, 1, 4);
    make(&peer6_short, 2, 8);
    make(&local_short, 11, 2);
    make(&local4, 11, 4);
    const struct {
        attr *peer, *local;
        int get_err, del_err;
    } cases[] = {
        {nullptr, nullptr, -EAFNOSUPPORT, 0},      // del without a peer flushes
        {&peer4, &local_short, -EINVAL, -EINVAL},  // a local address of 2 bytes is refused, not read
        {&peer6_short, nullptr, -EINVAL, -EINVAL},
        {&peer4, nullptr, -ESRCH, -ESRCH},
        {nullptr, &local4, -EAFNOSUPPORT, 0},
    };
    tcp_metrics_flush_all();
    for (const auto& c : cases) {
        nlattr* attrs[13] = {};
        if (c.peer) attrs[c.peer->h.attr_type] = &c.peer->h;
        if (c.local) attrs[c.local->h.attr_type] = &c.local->h;
        genlmsghdr hdr = {1, 1, 0};
        genl_info info = {};
        info.attrs = attrs;
        info.genlhdr = &hdr;
        KT_EXPECT_EQ(t, get->doit(nullptr, &info), c.get_err);
        KT_EXPECT_EQ(t, del->doit(nullptr, &info), c.del_err);
    }
    // A flush with only a local address empties the cache: a connection
    // closed with an RTT leaves the next one's RTO unseeded.
    {
        seeded s;
        KT_ASSERT(t, s.open("tmnl%d"));
        s.close_with(800000, false);
    }
    nlattr* attrs[13] = {};
    attrs[11] = &local4.h;
    genl_info info = {};
    info.attrs = attrs;
    KT_EXPECT_EQ(t, del->doit(nullptr, &info), 0);
    seeded s;
    KT_ASSERT(t, s.open("tmnl%d"));
    KT_EXPECT(t, s.rto < 250);
    s.close_with(0, false);
    tcp_metrics_flush_all();
}

// With time-waits recycled, a connect to a peer whose last timestamp the
// cache took in the last minute starts from it: the SYN echoes it and the
// socket keeps it for PAWS. Without recycling nothing is taken.
KTEST_SUITE(tcp_metrics_timewait_stamp_at_connect) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tmts%d", peers, 1);
    KT_ASSERT(t, dev);
    tcp_metrics_flush_all();
    connection old;
    KT_ASSERT(t, open_sack_connection(dev, &old));  // the peer's timestamp is 100
    KT_EXPECT(t, tcp_remember_stamp(old.sock->sk));
    KT_EXPECT(t, abort_connection(&old));
    const int saved = sysctl_tcp_tw_recycle;
    const int recycles[] = {0, 1};
    for (const int recycle : recycles) {
        sysctl_tcp_tw_recycle = recycle;
        connection c;
        KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c.sock) == 0);
        drain();
        sockaddr_in to = peer_address();
        KT_EXPECT_EQ(t, kernel_connect(c.sock, reinterpret_cast<sockaddr*>(&to), sizeof(to), O_NONBLOCK), -EINPROGRESS);
        u32 tsecr = ~0u;
        if (skbuff* syn = pop()) {
            if (const u8* ts = find_option(tcp_of(syn), TCPOPT_TIMESTAMP)) tsecr = get32(ts + 6);
            kfree_skb(syn);
        }
        const tcp_options_received& o = tcp_sk(c.sock->sk)->peer_opts;
        KT_EXPECT_EQ(t, tsecr, recycle ? 100u : 0u);
        KT_EXPECT_EQ(t, o.ts_echo_value, recycle ? 100u : 0u);
        KT_EXPECT_EQ(t, o.ts_recent_sec != 0, recycle != 0);
        sock_release(c.sock);
        drain();
    }
    sysctl_tcp_tw_recycle = saved;
    tcp_metrics_flush_all();
    down(dev);
}
