// Fast Open on a listener whose peers are played by hand: a cookie request
// gets an 8-byte cookie (only when the server side is on); a SYN with data
// behind that cookie makes a child at once whose data the user reads
// before the handshake ends, and which the final ACK then establishes;
// the listener's limit of such children turns the next SYN into a plain
// one; wrong and short cookies are refused with the right cookie offered,
// and their data wait for the handshake; a child reset after it was
// accepted holds its place until its time is up; a new key changes the
// cookie. A child's repeated SYN is answered at most once per
// tcp_invalid_ratelimit. An ICMP error about a child's SYN-ACK reaches the
// child. The peer's next segment, coming in on the other CPU while the
// child is being made, waits until the child is complete. A child whose
// SYN-ACK goes unanswered resends it with waits doubling up to the RTO's
// cap, and gives up after the listener's own retry limit.
#include <net/icmp.h>
#include <net/tcp_cong.h>
#include <ulvek/completion.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/uio.h>

#include "tcp_peer_fixture.h"
#include "tests/kernel/cpu-pin.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u16 kListenPort = 8100;
constexpr int kTcpFastOpen = 23;  // the TCP-level option
constexpr u32 kPeerIsn = 7000;
constexpr u32 kData = 100;

struct synack {
    bool ok = false;
    u32 isn = 0;
    u32 ack = 0;
    fastopen_cookie cookie = {-1, {}};
};

// The SYN-ACK the listener sent to `sport`, with its Fast Open cookie.
synack take_synack(u16 sport) {
    synack r;
    r.ok = take_synack_to(sport, [&](const tcphdr* th) {
        r.isn = ntohl(th->seq);
        r.ack = ntohl(th->ack_seq);
        const u8* p = find_option(th, TCPOPT_EXP);
        if (p && p[1] >= 4 && p[1] <= 4 + TCP_FASTOPEN_COOKIE_MAX && p[2] == 0xF9 && p[3] == 0x89) {
            r.cookie.len = static_cast<s8>(p[1] - 4);
            memcpy(r.cookie.val, p + 4, static_cast<size_t>(r.cookie.len));
        }
    });
    return r;
}

// A SYN from `sport` with MSS 1400 and the cookie option `foc` (none when
// its length is negative), carrying `len` data bytes.
void syn(net_device* dev, u16 sport, const fastopen_cookie& foc, u32 len) {
    u8 o[24] = {TCPOPT_MSS, 4, 1400 >> 8, 1400 & 0xff};
    u32 n = 4;
    if (foc.len >= 0) {
        o[n++] = TCPOPT_EXP;
        o[n++] = static_cast<u8>(4 + foc.len);
        o[n++] = 0xF9;
        o[n++] = 0x89;
        memcpy(o + n, foc.val, static_cast<size_t>(foc.len));
        n += static_cast<u32>(foc.len);
        while (n % 4) o[n++] = TCPOPT_NOP;
    }
    feed(dev, peer_segment_opts(kListenPort, kPeerIsn, 0, TCPHDR_SYN, len, o, n, sport));
}

void final_ack(net_device* dev, u16 sport, u32 isn, u32 data) {
    feed(dev, peer_segment_opts(kListenPort, kPeerIsn + 1 + data, isn + 1, TCPHDR_ACK, 0, nullptr, 0, sport));
}

int pending(socket* l) { return inet_csk(l->sk)->accept_queue.fastopen_queue->pending_children; }

int set_fastopen_limit(socket* l, int limit) {
    return kernel_setsockopt(l, IPPROTO_TCP, kTcpFastOpen, reinterpret_cast<char*>(&limit), sizeof(limit));
}

// A device named after `pattern` with the peer behind it, and a listener
// on kListenPort for `limit` Fast Open children; false when either cannot
// be had.
bool fastopen_listener(const char* pattern, int limit, net_device** dev, socket** l) {
    u32 peers[] = {net9(2)};
    *dev = up_with(pattern, peers, 1);
    if (!*dev) return false;
    *l = listen_on(kListenPort, 8);
    if (*l && !set_fastopen_limit(*l, limit)) return true;
    if (*l) sock_release(*l);
    down(*dev);
    return false;
}

}  // namespace

KTEST_SUITE(tcp_fastopen) {
    net_device* dev = nullptr;
    socket* lsock = nullptr;
    KT_ASSERT(t, fastopen_listener("tfo%d", 1, &dev, &lsock));
    const int saved = sysctl_tcp_fastopen;
    const fastopen_cookie request = {0, {}};

    // The default (client only): a request gets no cookie.
    sysctl_tcp_fastopen = TFO_CLIENT_ENABLE;
    unsigned long reqd = net_stats_read(NET_MIB_TCPFASTOPENCOOKIEREQD);
    syn(dev, 20000, request, 0);
    synack sa = take_synack(20000);
    KT_ASSERT(t, sa.ok);
    KT_EXPECT_EQ(t, sa.cookie.len, -1);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPFASTOPENCOOKIEREQD), reqd + 1);

    // The server side on: the request gets 8 bytes.
    sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;
    syn(dev, 20001, request, 0);
    sa = take_synack(20001);
    KT_ASSERT(t, sa.ok);
    KT_ASSERT(t, (sa.cookie.len) == TCP_FASTOPEN_COOKIE_SIZE);
    const fastopen_cookie cookie = sa.cookie;
    KT_EXPECT_EQ(t, lsock->sk->sk_ack_backlog, 0);

    // Data behind the cookie: the child is on the accept queue at once and
    // the SYN-ACK acknowledges the data, offering no cookie.
    unsigned long passive = net_stats_read(NET_MIB_TCPFASTOPENPASSIVE);
    syn(dev, 20002, cookie, kData);
    sa = take_synack(20002);
    KT_ASSERT(t, sa.ok);
    KT_EXPECT_EQ(t, sa.ack, kPeerIsn + 1 + kData);
    KT_EXPECT_EQ(t, sa.cookie.len, -1);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPFASTOPENPASSIVE), passive + 1);
    KT_EXPECT_EQ(t, pending(lsock), 1);
    const u32 child_isn = sa.isn;
    socket* child = nullptr;
    KT_ASSERT(t, (kernel_accept(lsock, &child, O_NONBLOCK)) == 0);
    KT_EXPECT_EQ(t, child->sk->sk_state, TCP_SYN_RECV);
    static char buf[2 * kData];
    kvec v = {buf, sizeof(buf)};
    msghdr m = {};
    KT_EXPECT_EQ(t, kernel_recvmsg(child, &m, &v, 1, sizeof(buf), MSG_DONTWAIT), static_cast<int>(kData));
    KT_EXPECT_EQ(t, static_cast<u8>(buf[0]), 0x5a);

    // The child's SYN again (its SYN-ACK lost): answered once, then not
    // again within tcp_invalid_ratelimit.
    unsigned long skipped = net_stats_read(NET_MIB_TCPACKSKIPPEDSYNRECV);
    syn(dev, 20002, cookie, kData);
    syn(dev, 20002, cookie, kData);
    KT_EXPECT(t, take_synack(20002).ok);
    KT_EXPECT(t, !take_synack(20002).ok);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPACKSKIPPEDSYNRECV), skipped + 1);

    // At the limit: the next SYN with data is a plain one, its data not
    // taken, and no cookie offered.
    unsigned long overflow = net_stats_read(NET_MIB_TCPFASTOPENLISTENOVERFLOW);
    const int requests = inet_csk_reqsk_queue_len(lsock->sk);
    syn(dev, 20003, cookie, kData);
    sa = take_synack(20003);
    KT_ASSERT(t, sa.ok);
    KT_EXPECT_EQ(t, sa.ack, kPeerIsn + 1);
    KT_EXPECT_EQ(t, sa.cookie.len, -1);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPFASTOPENLISTENOVERFLOW), overflow + 1);
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(lsock->sk), requests + 1);

    // The final ACK ends the child's handshake and frees its place.
    final_ack(dev, 20002, child_isn, kData);
    KT_EXPECT_EQ(t, child->sk->sk_state, TCP_ESTABLISHED);
    KT_EXPECT_EQ(t, pending(lsock), 0);
    KT_EXPECT(t, tcp_sk(child->sk)->fastopen_child_req == nullptr);

    // A wrong cookie and a 4-byte one: refused and counted; the SYN-ACK
    // offers the right cookie and acknowledges only the SYN.
    unsigned long fail = net_stats_read(NET_MIB_TCPFASTOPENPASSIVEFAIL);
    fastopen_cookie wrong = cookie;
    wrong.val[3] ^= 1;
    fastopen_cookie shorter = cookie;
    shorter.len = 4;
    const fastopen_cookie* bad[] = {&wrong, &shorter};
    for (u16 i = 0; i < 2; i++) {
        syn(dev, static_cast<u16>(20010 + i), *bad[i], kData);
        sa = take_synack(static_cast<u16>(20010 + i));
        KT_ASSERT(t, sa.ok);
        KT_EXPECT_EQ(t, sa.ack, kPeerIsn + 1);
        KT_EXPECT(t, sa.cookie.len == TCP_FASTOPEN_COOKIE_SIZE && !memcmp(sa.cookie.val, cookie.val, 8));
    }
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPFASTOPENPASSIVEFAIL), fail + 2);
    KT_EXPECT_EQ(t, pending(lsock), 0);

    // A child reset after it was accepted keeps its place: the next SYN
    // with data overflows until the place's time is up.
    syn(dev, 20020, cookie, kData);
    sa = take_synack(20020);
    KT_ASSERT(t, sa.ok && sa.ack == kPeerIsn + 1 + kData);
    socket* reset_child = nullptr;
    KT_ASSERT(t, (kernel_accept(lsock, &reset_child, O_NONBLOCK)) == 0);
    feed(dev, peer_segment_opts(kListenPort, kPeerIsn + 1 + kData, 0, TCPHDR_RST, 0, nullptr, 0, 20020));
    KT_EXPECT_EQ(t, reset_child->sk->sk_state, TCP_CLOSE);
    KT_EXPECT_EQ(t, pending(lsock), 1);
    overflow = net_stats_read(NET_MIB_TCPFASTOPENLISTENOVERFLOW);
    syn(dev, 20021, cookie, kData);
    sa = take_synack(20021);
    KT_EXPECT(t, sa.ok && sa.ack == kPeerIsn + 1);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPFASTOPENLISTENOVERFLOW), overflow + 1);
    fastopen_queue* q = inet_csk(lsock->sk)->accept_queue.fastopen_queue;
    KT_ASSERT(t, q->reset_head);
    q->reset_head->req_expires = jiffies - 1;
    syn(dev, 20022, cookie, kData);
    sa = take_synack(20022);
    KT_EXPECT(t, sa.ok && sa.ack == kPeerIsn + 1 + kData);
    KT_EXPECT(t, q->reset_head == nullptr);
    KT_EXPECT_EQ(t, pending(lsock), 1);

    // A new key: the old cookie is wrong now (with room for more children,
    // so that the request is not refused for the limit).
    KT_ASSERT(t, set_fastopen_limit(lsock, 4) == 0);
    const u8 key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    KT_ASSERT(t, (tcp_fastopen_reset_cipher(key, sizeof(key))) == 0);
    syn(dev, 20030, request, 0);
    sa = take_synack(20030);
    KT_EXPECT(t, sa.ok && sa.cookie.len == TCP_FASTOPEN_COOKIE_SIZE && memcmp(sa.cookie.val, cookie.val, 8));
    KT_EXPECT_EQ(t, tcp_fastopen_reset_cipher(key, 8), -EINVAL);

    // Accepted and closed by its owner before the handshake ended (FIN
    // sent, orphaned), then reset: the place is still held, 60 s from now.
    const fastopen_cookie fresh = sa.cookie;
    syn(dev, 20040, fresh, kData);
    sa = take_synack(20040);
    KT_ASSERT(t, sa.ok && sa.ack == kPeerIsn + 1 + kData);
    KT_EXPECT_EQ(t, pending(lsock), 2);
    socket* waiting = nullptr;  // the child of 20022, accepted first
    socket* closed = nullptr;
    KT_ASSERT(t, kernel_accept(lsock, &waiting, O_NONBLOCK) == 0);
    KT_ASSERT(t, kernel_accept(lsock, &closed, O_NONBLOCK) == 0);
    KT_ASSERT(t, ntohs(closed->sk->sk_dport) == 20040);
    // Its data read, so that the close sends a FIN, not a reset.
    v = {buf, sizeof(buf)};
    m = {};
    KT_EXPECT_EQ(t, kernel_recvmsg(closed, &m, &v, 1, sizeof(buf), MSG_DONTWAIT), static_cast<int>(kData));
    struct sock* closed_sk = closed->sk;
    sock_hold(closed_sk);
    sock_release(closed);
    KT_EXPECT_EQ(t, closed_sk->sk_state, TCP_FIN_WAIT1);
    drain();
    feed(dev, peer_segment_opts(kListenPort, kPeerIsn + 1 + kData, 0, TCPHDR_RST, 0, nullptr, 0, 20040));
    KT_EXPECT_EQ(t, closed_sk->sk_state, TCP_CLOSE);
    sock_put(closed_sk);
    KT_EXPECT_EQ(t, pending(lsock), 2);
    KT_ASSERT(t, q->reset_tail);
    const long ahead = static_cast<long>(q->reset_tail->req_expires - jiffies);
    KT_EXPECT(t, ahead > 59000 && ahead <= 60000);

    sysctl_tcp_fastopen = saved;
    connection c;
    c.sock = child;
    KT_EXPECT(t, abort_connection(&c));
    c.sock = waiting;
    KT_EXPECT(t, abort_connection(&c));
    sock_release(reset_child);
    // Listening stops: the reset children's places go with their requests.
    int held = 0;
    for (const request_sock* r = q->reset_head; r; r = r->req_next) held++;
    KT_EXPECT(t, held > 0);
    const int before_stop = pending(lsock);
    lock_sock(lsock->sk);
    KT_EXPECT_EQ(t, lsock->sk->sk_prot->disconnect(lsock->sk, 0), 0);
    release_sock(lsock->sk);
    KT_EXPECT(t, q->reset_head == nullptr && q->reset_tail == nullptr);
    KT_EXPECT_EQ(t, pending(lsock), before_stop - held);
    sock_release(lsock);
    drain();
    down(dev);
}

namespace {

// A host-unreachable error quoting our segment to `sport` with sequence
// number `seq`.
skbuff* unreachable_quoting(u16 sport, u32 seq) {
    u8 quote[28] = {};
    auto* iph = reinterpret_cast<iphdr*>(quote);
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons(40);
    iph->ttl = 64;
    iph->protocol = IPPROTO_TCP;
    iph->saddr = net9(1);
    iph->daddr = net9(2);
    ip_send_check(iph);
    const u16 ports[2] = {htons(kListenPort), htons(sport)};
    const u32 nseq = htonl(seq);
    memcpy(quote + 20, ports, sizeof(ports));
    memcpy(quote + 24, &nseq, sizeof(nseq));
    u8 msg[8 + sizeof(quote)];
    ip_spec s;
    return make(s, msg, icmp_msg(msg, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0, quote, sizeof(quote)));
}

}  // namespace

// An ICMP error quoting the SYN-ACK of a Fast Open child still in its
// handshake (below its SND.UNA) is in the window: the child the user has
// not accepted yet ends with the error; one already accepted is treated as
// connected and keeps only a soft error, also for an error quoting
// SND.UNA. A sequence number below the SYN-ACK's is out of the window.
KTEST_SUITE(tcp_fastopen_child_icmp) {
    net_device* dev = nullptr;
    socket* lsock = nullptr;
    KT_ASSERT(t, fastopen_listener("tfoi%d", 4, &dev, &lsock));
    const int saved = sysctl_tcp_fastopen;
    sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;
    syn(dev, 20200, {0, {}}, 0);
    const fastopen_cookie cookie = take_synack(20200).cookie;
    KT_ASSERT(t, cookie.len == TCP_FASTOPEN_COOKIE_SIZE);

    struct row {
        u16 sport;
        bool accept;
        s32 below;  // the quoted sequence number below the SYN-ACK's
        int state, err, soft_err;
        unsigned long out_of_window;
    } rows[] = {
        // (Each accepted child is the only one on the accept queue.)
        {20201, true, -1, TCP_SYN_RECV, 0, EHOSTUNREACH, 0},
        {20202, true, 0, TCP_SYN_RECV, 0, EHOSTUNREACH, 0},
        {20203, false, 0, TCP_CLOSE, EHOSTUNREACH, 0, 0},
        {20204, false, 1, TCP_SYN_RECV, 0, 0, 1},
    };
    for (const row& r : rows) {
        syn(dev, r.sport, cookie, kData);
        const synack sa = take_synack(r.sport);
        KT_ASSERT(t, sa.ok && sa.ack == kPeerIsn + 1 + kData);
        socket* child = nullptr;
        if (r.accept) KT_ASSERT(t, kernel_accept(lsock, &child, O_NONBLOCK) == 0);
        struct sock* sk = __inet_lookup_established(&tcp_hashinfo, net9(2), htons(r.sport), net9(1), kListenPort,
                                                    dev->ifindex);
        KT_ASSERT(t, sk && sk->sk_state == TCP_SYN_RECV && tcp_sk(sk)->fastopen_child_req);
        const unsigned long oow = net_stats_read(NET_MIB_OUTOFWINDOWICMPS);
        feed(dev, unreachable_quoting(r.sport, sa.isn - r.below));
        if (!KT_EXPECT_EQ(t, sk->sk_state, r.state) || !KT_EXPECT_EQ(t, sk->sk_err, r.err) ||
            !KT_EXPECT_EQ(t, sk->sk_err_soft, r.soft_err) ||
            !KT_EXPECT_EQ(t, net_stats_read(NET_MIB_OUTOFWINDOWICMPS), oow + r.out_of_window))
            pr_err("tcp_fastopen_child_icmp: child from %u\n", r.sport);
        sock_put(sk);
        if (child) sock_release(child);
    }
    sysctl_tcp_fastopen = saved;
    sock_release(lsock);
    drain();
    down(dev);
}

namespace {

constexpr u16 kRaceSport = 20300;
constexpr u32 kMore = 60;  // data bytes of the peer's second segment
constexpr int kTcpCongestion = 13;

// The peer's next segment (the handshake's ACK with more data), fed on
// CPU 1 while CPU 0 is still setting up the Fast Open child it is for.
struct race_job {
    net_device* dev;
    u32 ready, go, feeding;
    u32 ack;  // the child's SND.NXT, known once the child exists
    completion finished;
};
race_job* race;

int race_feeder(void* arg) {
    auto* j = static_cast<race_job*>(arg);
    write_once(j->ready, 1u);
    for (u32 i = 0; !read_once(j->go) && i < 5000000; i++) cpu_relax();
    if (read_once(j->go)) {
        skbuff* seg = peer_segment_opts(kListenPort, kPeerIsn + 1 + kData, read_once(j->ack), TCPHDR_ACK | TCPHDR_PSH, kMore,
                                        nullptr, 0, kRaceSport);
        write_once(j->feeding, 1u);
        feed(j->dev, seg);
    }
    complete(&j->finished);
    return 0;
}

// The child's congestion control starts while its maker is midway: the
// child is hashed, its SYN's data not yet queued. The peer's next segment
// goes in on the other CPU now and must wait for the maker.
void race_ca_init(struct sock* sk) {
    if (!race || read_once(race->go) || sk->sk_state != TCP_SYN_RECV) return;
    write_once(race->ack, tcp_sk(sk)->send_next);
    write_once(race->go, 1u);
    for (u32 i = 0; !read_once(race->feeding) && i < 5000000; i++) cpu_relax();
    udelay(300);  // time for CPU 1 to reach the child
}

}  // namespace

// A segment for a Fast Open child that comes in on the other CPU while the
// child is being made is processed after the child is complete: the
// handshake ends and its data follow the SYN's in order.
KTEST_SUITE(tcp_fastopen_child_made_under_traffic) {
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned() && cpu_online(1));
    net_device* dev = nullptr;
    socket* lsock = nullptr;
    KT_ASSERT(t, fastopen_listener("tfor%d", 4, &dev, &lsock));
    const int saved = sysctl_tcp_fastopen;
    sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;
    syn(dev, kRaceSport - 1, {0, {}}, 0);
    const fastopen_cookie cookie = take_synack(kRaceSport - 1).cookie;
    KT_ASSERT(t, cookie.len == TCP_FASTOPEN_COOKIE_SIZE);
    static tcp_cong_ops racing;
    racing = tcp_reno;
    strlcpy(racing.name, "tforace", sizeof(racing.name));
    racing.init = race_ca_init;
    KT_ASSERT(t, tcp_register_congestion_control(&racing) == 0);
    KT_ASSERT(t, kernel_setsockopt(lsock, IPPROTO_TCP, kTcpCongestion, racing.name,
                                   static_cast<unsigned>(strlen(racing.name))) == 0);

    static race_job job;
    job = {};
    job.dev = dev;
    init_completion(&job.finished);
    task_struct* k = kthread_create(race_feeder, &job, "tfo-race");
    KT_ASSERT(t, !IS_ERR(k));
    kthread_bind(k, 1);
    wake_up_process(k);
    for (int i = 0; !read_once(job.ready) && i < 1000; i++) msleep(1);
    race = &job;
    syn(dev, kRaceSport, cookie, kData);
    wait_for_completion(&job.finished);
    race = nullptr;
    KT_EXPECT(t, read_once(job.feeding));

    socket* child = nullptr;
    KT_ASSERT(t, kernel_accept(lsock, &child, O_NONBLOCK) == 0);
    struct sock* sk = child->sk;
    KT_EXPECT_EQ(t, sk->sk_state, TCP_ESTABLISHED);
    KT_EXPECT_EQ(t, tcp_sk(sk)->recv_next, kPeerIsn + 1 + kData + kMore);
    KT_EXPECT(t, skb_queue_empty(&tcp_sk(sk)->ooo_queue));
    KT_EXPECT(t, !tcp_sk(sk)->fastopen_child_req);
    static char buf[2 * (kData + kMore)];
    kvec v = {buf, sizeof(buf)};
    msghdr m = {};
    KT_EXPECT_EQ(t, kernel_recvmsg(child, &m, &v, 1, sizeof(buf), MSG_DONTWAIT), static_cast<int>(kData + kMore));
    KT_EXPECT_EQ(t, pending(lsock), 0);
    linger lg = {1, 0};
    KT_EXPECT_EQ(t, kernel_setsockopt(child, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&lg), sizeof(lg)), 0);
    sock_release(child);
    sysctl_tcp_fastopen = saved;
    sock_release(lsock);
    tcp_unregister_congestion_control(&racing);
    drain();
    down(dev);
}

// A Fast Open child goes on the route its request found, the one its
// SYN-ACK took: here a listener bound to a device with no route to the
// peer through it, whose routes are made afresh for every lookup.
KTEST_SUITE(tcp_fastopen_child_takes_request_route) {
    u32 peers[] = {net9(2)};
    net_device* bound = up_with("tfrb%d", peers, 1, 10);
    KT_ASSERT(t, bound);
    // Its frames reach the driver with their route, to be checked there.
    bound->priv_flags &= ~IFF_XMIT_DST_RELEASE;
    net_device* other = up_with("tfro%d", peers, 1);
    KT_ASSERT(t, other);
    const int saved = sysctl_tcp_fastopen;
    sysctl_tcp_fastopen = TFO_SERVER_ENABLE | TFO_SERVER_COOKIE_NOT_REQD;
    socket* l = listen_on(kListenPort, 8);
    KT_ASSERT(t, l);
    KT_EXPECT_EQ(t, kernel_setsockopt(l, SOL_SOCKET, SO_BINDTODEVICE, bound->name, strlen(bound->name) + 1), 0);
    KT_ASSERT(t, set_fastopen_limit(l, 4) == 0);
    drain();
    syn(bound, 20300, {-1, {}}, kData);
    socket* child = nullptr;
    KT_ASSERT(t, kernel_accept(l, &child, O_NONBLOCK) == 0);
    const dst* route = static_cast<const dst*>(child->sk->sk_dst_cache);
    KT_EXPECT(t, route && route->dev == bound);
    bool seen = false;
    while (skbuff* seg = pop(ETH_P_IP, false)) {
        if (tcp_of(seg)->flags == (TCPHDR_SYN | TCPHDR_ACK)) {
            seen = true;
            KT_EXPECT(t, skb_dst(seg) == route);
        }
        kfree_skb(seg);
    }
    KT_EXPECT(t, seen);
    connection c;
    c.sock = child;
    abort_connection(&c);
    sock_release(l);
    sysctl_tcp_fastopen = saved;
    down(other);
    down(bound);
}

// A good cookie makes the child at once even without data: it waits on
// the accept queue in SYN-RECEIVED, the SYN-ACK acknowledging the SYN
// alone and offering no cookie; the final ACK establishes it.
KTEST_SUITE(tcp_fastopen_cookie_without_data) {
    net_device* dev = nullptr;
    socket* l = nullptr;
    KT_ASSERT(t, fastopen_listener("tfon%d", 4, &dev, &l));
    const int saved = sysctl_tcp_fastopen;
    sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;
    syn(dev, 20400, {0, {}}, 0);
    const fastopen_cookie cookie = take_synack(20400).cookie;
    KT_ASSERT(t, cookie.len == TCP_FASTOPEN_COOKIE_SIZE);
    const unsigned long passive = net_stats_read(NET_MIB_TCPFASTOPENPASSIVE);
    syn(dev, 20401, cookie, 0);
    const synack sa = take_synack(20401);
    KT_ASSERT(t, sa.ok);
    KT_EXPECT_EQ(t, sa.ack, kPeerIsn + 1);
    KT_EXPECT_EQ(t, sa.cookie.len, -1);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPFASTOPENPASSIVE), passive + 1);
    socket* child = nullptr;
    KT_ASSERT(t, kernel_accept(l, &child, O_NONBLOCK) == 0);
    KT_EXPECT_EQ(t, child->sk->sk_state, TCP_SYN_RECV);
    KT_EXPECT_EQ(t, pending(l), 1);
    final_ack(dev, 20401, sa.isn, 0);
    KT_EXPECT_EQ(t, child->sk->sk_state, TCP_ESTABLISHED);
    KT_EXPECT_EQ(t, pending(l), 0);
    connection c;
    c.sock = child;
    abort_connection(&c);
    sock_release(l);
    sysctl_tcp_fastopen = saved;
    down(dev);
}

KTEST_SUITE(tcp_fastopen_child_synack_retries) {
    net_device* dev = nullptr;
    socket* lsock = nullptr;
    KT_ASSERT(t, fastopen_listener("tfor%d", 4, &dev, &lsock));
    const int saved = sysctl_tcp_fastopen;
    sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;
    constexpr int kRetries = 9;  // TCP_SYNCNT on the listener, which the child keeps
    KT_ASSERT(t, tcp_set_int(lsock, 7, kRetries) == 0);
    KT_ASSERT(t, tcp_set_int(lsock, 18, 300000) == 0);  // TCP_USER_TIMEOUT, which it keeps too
    syn(dev, 20300, {0, {}}, 0);
    const fastopen_cookie cookie = take_synack(20300).cookie;
    KT_ASSERT(t, cookie.len == TCP_FASTOPEN_COOKIE_SIZE);
    syn(dev, 20301, cookie, kData);
    KT_ASSERT(t, take_synack(20301).ok);
    socket* child = nullptr;
    KT_ASSERT(t, kernel_accept(lsock, &child, O_NONBLOCK) == 0);
    struct sock* sk = child->sk;
    KT_ASSERT(t, sk->sk_state == TCP_SYN_RECV && tcp_sk(sk)->fastopen_child_req);
    KT_EXPECT_EQ(t, inet_csk(sk)->user_timeout, msecs_to_jiffies(300000));
    const unsigned long timeouts = net_stats_read(NET_MIB_TCPTIMEOUTS);
    const unsigned long aborts = net_stats_read(NET_MIB_TCPABORTONTIMEOUT);
    int resent = 0;
    for (int i = 0; i < kRetries + 1 && sk->sk_state == TCP_SYN_RECV; i++) {
        expire_write_timer(sk, ICSK_TIME_RETRANS);
        if (sk->sk_state != TCP_SYN_RECV) break;
        resent += take_synack(20301).ok;
        const long wait = static_cast<long>(inet_csk(sk)->event_time - jiffies);
        if (!KT_EXPECT(t, wait > 0 && wait <= static_cast<long>(TCP_RTO_MAX)))
            pr_err("tcp_fastopen_child_synack_retries: wait %ld after resend %d\n", wait, i + 1);
    }
    KT_EXPECT_EQ(t, resent, kRetries);
    KT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
    KT_EXPECT_EQ(t, sk->sk_err, ETIMEDOUT);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPTIMEOUTS), timeouts + kRetries + 1);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPABORTONTIMEOUT), aborts + 1);
    sock_release(child);
    sysctl_tcp_fastopen = saved;
    sock_release(lsock);
    drain();
    down(dev);
}
