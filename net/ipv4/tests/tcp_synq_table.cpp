// A listener's SYN table against peers played by hand: its size follows
// the backlog within [8, tcp_max_syn_backlog]; hundreds of pending
// requests from as many ports are each found again by their own segments
// (final ACKs in another order, a stray ACK drawing a reset), spread over
// the chains; the SYN-ACK timer runs only while requests wait, and each
// of its passes walks a share of the chains.
#include <ulvek/ktest.h>
#include <ulvek/vmalloc.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u16 kSizePort = 8470;
constexpr u16 kManyPort = 8471;
constexpr u16 kTimerPort = 8472;
constexpr u16 kFirstPeer = 40000;
constexpr int kMany = 300;

// Requests in the longest chain of the listener's table.
int longest_chain(const struct sock* sk) {
    const listen_table* lt = inet_csk(sk)->accept_queue.listen_table;
    int most = 0;
    for (u32 i = 0; i < lt->table_size; i++) {
        int n = 0;
        for (const request_sock* req = lt->syn_table[i]; req; req = req->req_next) n++;
        if (n > most) most = n;
    }
    return most;
}

// Whether a reset to `sport` left, dropping everything sent.
bool reset_to(u16 sport) {
    bool found = false;
    while (skbuff* seg = pop(ETH_P_IP, false)) {
        const tcphdr* th = tcp_of(seg);
        if ((th->flags & TCPHDR_RST) && ntohs(th->dest) == sport) found = true;
        kfree_skb(seg);
    }
    return found;
}

}  // namespace

KTEST_SUITE(tcp_synq_table_size) {
    const int saved = sysctl_max_syn_backlog, saved_somaxconn = init_net.core.sysctl_somaxconn;
    init_net.core.sysctl_somaxconn = 65535;
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tsqs%d", peers, 1);
    KT_ASSERT(t, dev);
    struct row {
        int backlog, most;
        u32 size;
        bool in_vmalloc;  // tables past 32 KiB come from virtual memory
    };
    const row rows[] = {{0, 128, 16, false},         {7, 128, 16, false},      {8, 128, 16, false},
                        {15, 128, 16, false},        {16, 128, 32, false},     {300, 1024, 512, false},
                        {300, 128, 256, false},      {5000, 1024, 2048, false}, {5000, 8192, 8192, true},
                        {65535, 65535, 65536, true}};
    for (const row& r : rows) {
        sysctl_max_syn_backlog = r.most;
        socket* s = listen_on(kSizePort, r.backlog);
        KT_ASSERT(t, s);
        const listen_table* lt = inet_csk(s->sk)->accept_queue.listen_table;
        KT_ASSERT(t, lt);
        KT_EXPECT_EQ(t, lt->table_size, r.size);
        KT_EXPECT_EQ(t, 1u << lt->max_qlen_log, r.size);
        KT_EXPECT_EQ(t, lt->qlen, 0);
        KT_EXPECT_EQ(t, is_vmalloc_addr(lt), r.in_vmalloc);
        sock_release(s);
    }
    sysctl_max_syn_backlog = saved;
    init_net.core.sysctl_somaxconn = saved_somaxconn;
    down(dev);
}

// 300 pending requests from 300 ports; the final ACKs come in reverse and
// interleaved order, each making its own child; a wrong acknowledgement
// for a pending port draws a reset and leaves the request.
KTEST_SUITE(tcp_synq_table_many) {
    const int saved = sysctl_max_syn_backlog, saved_somaxconn = init_net.core.sysctl_somaxconn;
    sysctl_max_syn_backlog = 1024;
    init_net.core.sysctl_somaxconn = 1024;
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tsqt%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* lsock = listen_on(kManyPort, 400);
    KT_ASSERT(t, lsock);
    struct sock* lsk = lsock->sk;
    static u32 isn[kMany];
    int answered = 0;
    for (int i = 0; i < kMany; i++) {
        isn[i] = listener_synack(dev, kManyPort, static_cast<u16>(kFirstPeer + i));
        answered += isn[i] != 0;
    }
    KT_EXPECT_EQ(t, answered, kMany);
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(lsk), kMany);
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_young(lsk), kMany);
    // 300 in 512 chains: a table that hashed them into few chains would
    // make every lookup walk a long one. A good hash leaves a chain of 9 or
    // more once in about 10^5 seeds (the seed is drawn at each boot); 7
    // came up once in a few hundred.
    const int longest = longest_chain(lsk);
    printk("tcp_synq_table_many: %d requests, longest chain %d of %u chains\n", kMany, longest,
           inet_csk(lsk)->accept_queue.listen_table->table_size);
    KT_EXPECT(t, longest >= 1 && longest <= 8);

    // A stray ACK for a pending request is answered with a reset; the
    // request stays.
    const u16 stray = kFirstPeer + 123;
    drain();
    feed(dev, peer_segment_opts(kManyPort, 1001, isn[123] + 7, TCPHDR_ACK, 0, nullptr, 0, stray));
    KT_EXPECT(t, reset_to(stray));
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(lsk), kMany);

    // Odd ports from the top down, then even ones from the bottom up.
    int made = 0;
    for (int i = kMany - 1; i >= 0; i -= 2) {
        listener_final_ack(dev, kManyPort, static_cast<u16>(kFirstPeer + i), isn[i]);
        made++;
        KT_EXPECT_EQ(t, lsk->sk_ack_backlog, made);
    }
    for (int i = 0; i < kMany; i += 2) {
        listener_final_ack(dev, kManyPort, static_cast<u16>(kFirstPeer + i), isn[i]);
        made++;
        KT_EXPECT_EQ(t, lsk->sk_ack_backlog, made);
    }
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(lsk), 0);
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_young(lsk), 0);
    KT_EXPECT_EQ(t, longest_chain(lsk), 0);
    // Each child got the port it was made for.
    connection c;
    int ports_ok = 0;
    while (kernel_accept(lsock, &c.sock, O_NONBLOCK) == 0) {
        const int i = ntohs(c.sock->sk->sk_dport) - kFirstPeer;
        if (i >= 0 && i < kMany && tcp_sk(c.sock->sk)->send_next == isn[i] + 1) ports_ok++;
        (void)abort_connection(&c);
    }
    KT_EXPECT_EQ(t, ports_ok, kMany);
    sock_release(lsock);
    drain();
    down(dev);
    sysctl_max_syn_backlog = saved;
    init_net.core.sysctl_somaxconn = saved_somaxconn;
}

// The SYN-ACK timer is armed by the first request and stops with the last;
// each pass moves the clock hand by 2 * (16 / 5) chains of a table of 16.
KTEST_SUITE(tcp_synq_table_timer) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tsqm%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* lsock = listen_on(kTimerPort, 0);
    KT_ASSERT(t, lsock);
    struct sock* lsk = lsock->sk;
    KT_EXPECT(t, !timer_pending(&lsk->sk_timer));
    const u32 isn = listener_synack(dev, kTimerPort, kFirstPeer);
    KT_EXPECT(t, isn != 0);
    KT_EXPECT(t, timer_pending(&lsk->sk_timer));
    const listen_table* lt = inet_csk(lsk)->accept_queue.listen_table;
    const int hands[] = {6, 12, 2};
    for (const int hand : hands) {
        local_bh_disable();
        spin_lock(&lsk->sk_lock.slock);
        inet_csk_reqsk_queue_prune(lsk, TCP_SYNQ_INTERVAL, TCP_TIMEOUT_INIT, TCP_RTO_MAX);
        spin_unlock(&lsk->sk_lock.slock);
        local_bh_enable();
        KT_EXPECT_EQ(t, lt->clock_hand, hand);
    }
    listener_final_ack(dev, kTimerPort, kFirstPeer, isn);
    KT_EXPECT_EQ(t, lsk->sk_ack_backlog, 1);
    KT_EXPECT(t, !timer_pending(&lsk->sk_timer));
    sock_release(lsock);
    drain();
    down(dev);
}
