// TCP costs in simulator instructions per full segment (1,460 data bytes,
// or 1,448 with timestamps, the second run, as the host's TCP offers them)
// on a connection to a peer behind a capturing device: a segment written
// by the user and sent to the device, the peer's ACK for it taken in, and
// a segment from the peer delivered to the connection and read by the
// user. The best and the mean of the rounds (the receiver ACKs every
// second segment at once, which the mean carries). Then the cost from a
// connect to the server's first byte over lo, with and without Fast Open.
// Prints figures; never fails on speed.
#include <asm/timex.h>
#include <ulvek/etherdevice.h>
#include <ulvek/interrupt.h>
#include <ulvek/mm.h>
#include <ulvek/netdevice.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/timekeeping.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr int kRounds = 16;
constexpr u32 kSeg = kPeerMss;

struct figure {
    unsigned best = ~0u;
    unsigned long total = 0;
    void add(u32 cycles) {
        unsigned insns = 2 * cycles;  // the counter runs at half the CPU clock
        if (insns < best) best = insns;
        total += insns;
    }
    unsigned mean() const { return static_cast<unsigned>(total / kRounds); }
};

// A connection to the peer on a fresh capturing device (null when either
// failed); with `stamps` the peer offers timestamps and SACK.
net_device* connect_peer(const char* pattern, connection* conn, bool stamps) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with(pattern, peers, 1);
    if (!dev) return nullptr;
    const u8 synack[20] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff, TCPOPT_SACK_PERM, 2, TCPOPT_TIMESTAMP, 10,
                           0, 0, 0, 1, 0, 0, 0, 0, TCPOPT_NOP, TCPOPT_WINDOW, 3, 2};
    if (!open_connection(dev, conn, stamps ? synack : nullptr, stamps ? sizeof(synack) : 0)) {
        down(dev);
        return nullptr;
    }
    return dev;
}

// One run; with `stamps` the peer offers timestamps and SACK, as the
// host's TCP does on the wire, and every segment carries a timestamp.
void bench(ktest* t, bool stamps) {
    connection conn;
    net_device* dev = connect_peer("btcp%d", &conn, stamps);
    KT_ASSERT(t, dev);
    socket* c = conn.sock;
    u16 lport = conn.lport;
    u32 snd = conn.snd, rcv = conn.rcv;
    const u32 seg_len = tcp_sk(c->sk)->current_mss;
    const u32 hdr = tcp_sk(c->sk)->tcp_hdr_bytes;
    KT_EXPECT_EQ(t, hdr, stamps ? 32u : 20u);
    u32 tsval = 1;
    auto peer = [&](u32 seq, u32 ack, u8 flags, u32 len) {
        u8 o[12] = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, 10};
        ++tsval;
        o[4] = static_cast<u8>(tsval >> 24);
        o[5] = static_cast<u8>(tsval >> 16);
        o[6] = static_cast<u8>(tsval >> 8);
        o[7] = static_cast<u8>(tsval);
        return peer_segment_opts(lport, seq, ack, flags, len, o, stamps ? sizeof(o) : 0);
    };

    static char buf[kSeg];
    kvec v = {buf, seg_len};
    figure send, ack_in, deliver, read;
    for (int r = 0; r < kRounds; r++) {
        msghdr m = {};
        u32 a = get_cycles();
        int n = kernel_sendmsg(c, &m, &v, 1, seg_len);
        u32 b = get_cycles();
        KT_EXPECT(t, n == static_cast<int>(seg_len));
        skbuff* seg = pop();
        KT_EXPECT(t, seg && seg->len == 20 + hdr + seg_len);
        kfree_skb(seg);
        snd += seg_len;
        skbuff* ack = peer(rcv, snd, TCPHDR_ACK, 0);
        u32 d = get_cycles();
        feed(dev, ack);
        u32 e = get_cycles();
        send.add(b - a);
        ack_in.add(e - d);
    }
    for (int r = 0; r < kRounds; r++) {
        skbuff* in = peer(rcv, snd, TCPHDR_ACK | TCPHDR_PSH, seg_len);
        rcv += seg_len;
        msghdr m = {};
        u32 a = get_cycles();
        feed(dev, in);
        u32 b = get_cycles();
        int got = kernel_recvmsg(c, &m, &v, 1, seg_len, MSG_DONTWAIT);
        u32 d = get_cycles();
        KT_EXPECT(t, got == static_cast<int>(seg_len));
        deliver.add(b - a);
        read.add(d - b);
        drain();
    }
    KT_EXPECT_EQ(t, tcp_sk(c->sk)->recv_next, rcv);
    const char* kind = stamps ? ", timestamps" : "";
    pr_info("bench: tcp to the wire, %u-byte segments%s: %u instructions sent (mean %u), %u per ACK taken in (mean "
            "%u)\n",
            seg_len, kind, send.best, send.mean(), ack_in.best, ack_in.mean());
    pr_info("bench: tcp from the wire, %u-byte segments%s: %u instructions delivered to the socket (mean %u), %u "
            "read (mean %u)\n",
            seg_len, kind, deliver.best, deliver.mean(), read.best, read.mean());

    KT_EXPECT(t, abort_connection(&conn));
    down(dev);
}

// A burst of 40 full segments from the wire handed over in one NAPI poll
// as a driver does (marked checksum-good as GENET marks them), each with
// merging off and then on; instructions per segment from the hand-off to
// the data queued on the socket, ACKs included. The user reads between
// bursts, outside the count.
void bench_gro(ktest* t) {
    connection conn;
    net_device* dev = connect_peer("bgro%d", &conn, true);
    KT_ASSERT(t, dev);
    static napi_struct napi;
    napi = {};
    netif_napi_add(dev, &napi, nullptr, 64);
    constexpr int kBurst = 40;
    const u32 seg_len = tcp_sk(conn.sock->sk)->current_mss;
    static skbuff* frames[kBurst];
    static char buf[kBurst * kSeg];
    u32 rcv = conn.rcv;
    u16 id = 100;
    u32 tsval = 1000;
    auto burst = [&](bool gro) {
        if (gro)
            dev->features |= NETIF_F_GRO;
        else
            dev->features &= ~NETIF_F_GRO;
        unsigned best = ~0u;
        for (int r = 0; r < 4; r++) {
            // One timestamp for the burst, as a sender's clock tick gives.
            u8 o[12] = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, 10};
            put32(o + 4, ++tsval);
            for (int i = 0; i < kBurst; i++) {
                skbuff* skb = peer_segment_opts(conn.lport, rcv + i * seg_len, conn.snd, TCPHDR_ACK, seg_len, o,
                                                sizeof(o), kPeerPort, id++);
                u8* eth = skb_push(skb, ETH_HLEN);
                memcpy(eth, dev->dev_addr, ETH_ALEN);
                memset(eth + ETH_ALEN, 2, ETH_ALEN);
                eth[12] = 0x08;
                eth[13] = 0;
                skb->dev = dev;
                skb->l3_proto = eth_type_trans(skb, dev);
                skb->ip_summed = CHECKSUM_UNNECESSARY;
                frames[i] = skb;
            }
            rcv += kBurst * seg_len;
            local_bh_disable();
            u32 a = get_cycles();
            for (skbuff* f : frames) napi_gro_receive(&napi, f);
            napi_gro_flush(&napi, false);
            u32 b = get_cycles();
            local_bh_enable();
            if (2 * (b - a) < best) best = 2 * (b - a);
            msghdr m = {};
            kvec v = {buf, sizeof(buf)};
            int got = 0, n;
            while ((n = kernel_recvmsg(conn.sock, &m, &v, 1, sizeof(buf), MSG_DONTWAIT)) > 0) got += n;
            KT_EXPECT_EQ(t, got, static_cast<int>(kBurst * seg_len));
            drain();
        }
        return best / kBurst;
    };
    const unsigned plain = burst(false);
    const unsigned merged = burst(true);
    KT_EXPECT_EQ(t, tcp_sk(conn.sock->sk)->recv_next, rcv);
    pr_info("bench: tcp from the wire, %u-byte segments in bursts of %d: %u instructions per segment to the socket "
            "without GRO, %u with GRO\n",
            seg_len, kBurst, plain, merged);
    netif_napi_del(&napi);
    KT_EXPECT(t, abort_connection(&conn));
    down(dev);
}

// From a client's connect to the first byte the server reads, over lo:
// a plain handshake (connect, then send) against Fast Open (the byte in
// the SYN, the cookie cached by a first connection). Instructions and
// virtual microseconds, the best of the rounds; lo has no delay of its
// own, so the figure is what the two ends spend.
void bench_fastopen(ktest* t) {
    net_device* lo = init_net.loopback_dev;
    rtnl_lock();
    const bool lo_was_up = lo->flags & IFF_UP;
    int err = lo_was_up ? 0 : dev_change_flags(lo, lo->flags | IFF_UP);
    rtnl_unlock();
    KT_ASSERT(t, err == 0);
    const int saved = sysctl_tcp_fastopen;
    sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(9200);
    to.sin_addr.s_addr = htonl(0x7f000001);
    socket* l = nullptr;
    int qlen = 16;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &l) == 0);
    KT_ASSERT(t, kernel_bind(l, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 && kernel_listen(l, 16) == 0 &&
                     kernel_setsockopt(l, IPPROTO_TCP, 23, reinterpret_cast<char*>(&qlen), sizeof(qlen)) == 0);
    // One connection to first byte; false when something failed.
    auto once = [&](bool fastopen, unsigned* insns, unsigned* us) {
        socket* c = nullptr;
        socket* s = nullptr;
        if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c)) return false;
        char byte = 'x', got = 0;
        kvec v = {&byte, 1};
        kvec r = {&got, 1};
        msghdr m = {};
        msghdr rm = {};
        ktime_t t0 = ktime_get();
        u32 a = get_cycles();
        int n;
        if (fastopen) {
            m.msg_name = &to;
            m.msg_namelen = sizeof(to);
            m.msg_flags = MSG_FASTOPEN;
            n = kernel_sendmsg(c, &m, &v, 1, 1);
        } else {
            n = kernel_connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0);
            if (!n) n = kernel_sendmsg(c, &m, &v, 1, 1);
        }
        bool ok = n == 1 && kernel_accept(l, &s, 0) == 0 && kernel_recvmsg(s, &rm, &r, 1, 1, 0) == 1 && got == 'x';
        u32 b = get_cycles();
        ktime_t t1 = ktime_get();
        *insns = 2 * (b - a);
        *us = static_cast<unsigned>((t1 - t0) / 1000);
        if (s) sock_release(s);
        sock_release(c);
        return ok;
    };
    unsigned best[2][2] = {{~0u, ~0u}, {~0u, ~0u}};
    unsigned insns, us;
    KT_EXPECT(t, once(true, &insns, &us));  // learns the cookie
    for (int r = 0; r < 4; r++) {
        for (int fo = 0; fo < 2; fo++) {
            KT_EXPECT(t, once(fo, &insns, &us));
            if (insns < best[fo][0]) best[fo][0] = insns;
            if (us < best[fo][1]) best[fo][1] = us;
        }
    }
    KT_EXPECT(t, inet_csk(l->sk)->accept_queue.fastopen_queue->pending_children == 0);
    pr_info("bench: tcp connect to first byte over lo: %u instructions (%u us) with a handshake, %u instructions "
            "(%u us) with Fast Open\n",
            best[0][0], best[0][1], best[1][0], best[1][1]);
    sock_release(l);
    sysctl_tcp_fastopen = saved;
    if (!lo_was_up) {
        rtnl_lock();
        (void)dev_change_flags(lo, lo->flags & ~IFF_UP);
        rtnl_unlock();
    }
}

// Bulk writes to the wire: ten full segments written at once with the
// window open, sent, and the peer's one ACK for them taken in; guest
// instructions per byte written (the device's segmentation included) and
// per ACK: one segment a buffer, buffers of several segments cut by
// software segmentation, and (for comparison) by a device that cuts them
// itself; and the last again with the bytes lent from pages (the sendfile
// path: no copy).
enum class bulk_mode { single, software, device, pages };
void bench_bulk(ktest* t, bulk_mode mode) {
    const bool multiseg = mode != bulk_mode::single;
    connection conn;
    net_device* dev = connect_peer("bbulk%d", &conn, true);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    tcp_sock* tp = tcp_sk(sk);
    if (mode == bulk_mode::device || mode == bulk_mode::pages) {
        dev->features |= NETIF_F_TSO;
        sk_setup_caps(sk, static_cast<dst*>(sk->sk_dst_cache));  // the same route, its caps again
    }
    if (!multiseg) {
        sk->sk_route_nocaps |= NETIF_F_GSO_MASK;
        sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
    }
    KT_EXPECT_EQ(t, sk_can_gso(sk), multiseg);
    sk->sk_sndbuf = 1 << 20;
    constexpr int kSegs = 10;
    const u32 seg_len = tp->current_mss;
    const u32 bytes = kSegs * seg_len;
    static char buf[kSegs * kSeg];
    kvec v = {buf, bytes};
    constexpr u32 kPages = (kSegs * kSeg + PAGE_SIZE - 1) / PAGE_SIZE;
    page* pages[kPages] = {};
    if (mode == bulk_mode::pages)
        for (page*& pg : pages) KT_ASSERT(t, (pg = alloc_page(GFP_KERNEL)));
    // The bytes of one write, lent page by page; what was taken.
    auto lend = [&]() {
        int taken = 0;
        for (u32 i = 0, left = bytes; left; i++) {
            const u32 n = left < PAGE_SIZE ? left : static_cast<u32>(PAGE_SIZE);
            left -= n;
            const ssize_t r = kernel_sendpage(conn.sock, pages[i], 0, n, left ? MSG_SENDPAGE_NOTLAST : 0);
            if (r != static_cast<ssize_t>(n)) return -1;
            taken += static_cast<int>(r);
        }
        return taken;
    };
    u32 snd = conn.snd;
    u32 tsval = 1;
    u8 o[12] = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, 10};
    figure send, ack_in;
    for (int r = 0; r < kRounds; r++) {
        tp->cwnd = 4 * kSegs;
        msghdr m = {};
        u32 a = get_cycles();
        int n = mode == bulk_mode::pages ? lend() : kernel_sendmsg(conn.sock, &m, &v, 1, bytes);
        u32 b = get_cycles();
        KT_EXPECT(t, n == static_cast<int>(bytes));
        u32 payload = 0;
        while (skbuff* seg = skb_dequeue(&sent)) {
            skb_pull(seg, ETH_HLEN);
            skb_reset_network_header(seg);
            const iphdr* ip = ip_hdr(seg);
            payload += ntohs(ip->tot_len) - ip->ihl * 4u - tcp_of(seg)->doff * 4u;
            kfree_skb(seg);
        }
        KT_EXPECT_EQ(t, payload, bytes);
        snd += bytes;
        ++tsval;
        o[4] = static_cast<u8>(tsval >> 24);
        o[5] = static_cast<u8>(tsval >> 16);
        o[6] = static_cast<u8>(tsval >> 8);
        o[7] = static_cast<u8>(tsval);
        skbuff* ack = peer_segment_opts(conn.lport, conn.rcv, snd, TCPHDR_ACK, 0, o, sizeof(o));
        u32 d = get_cycles();
        feed(dev, ack);
        u32 e = get_cycles();
        send.add(b - a);
        ack_in.add(e - d);
    }
    KT_EXPECT_EQ(t, tp->send_unacked, snd);
    pr_info("bench: tcp bulk to the wire, %d segments of %u bytes a write, %s: %u.%02u instructions per byte sent "
            "(best %u a write), %u per ACK of them\n",
            kSegs, seg_len,
            mode == bulk_mode::single     ? "one segment a buffer"
            : mode == bulk_mode::software ? "buffers of several segments"
            : mode == bulk_mode::device   ? "buffers of several segments cut by the device"
                                          : "pages lent (sendfile), buffers cut by the device",
            send.mean() / bytes,
            send.mean() % bytes * 100 / bytes, send.best, ack_in.best);
    KT_EXPECT(t, abort_connection(&conn));
    down(dev);
    for (page* pg : pages)
        if (pg) put_page(pg);
}

// A SACK-heavy flight: 40 segments written as buffers of ten, the third
// lost, and the peer SACKing one more segment above it with each ACK (as a
// receiver does while the hole stays open), then ACKing all. Guest
// instructions per such ACK (recovery's resend included) and the buffers
// on the write queue when the last segment is SACKed.
void bench_sack(ktest* t) {
    const int saved_min_segs = sysctl_tcp_min_tso_segs;
    sysctl_tcp_min_tso_segs = 10;
    flight f;
    KT_ASSERT(t, f.open("bsack%d", "reno"));
    constexpr int kSegs = 40;
    constexpr int kFlights = 4;
    unsigned long acks = 0, cycles = 0;
    u32 buffers = 0;
    for (int r = 0; r < kFlights; r++) {
        f.tp->cwnd = 2 * kSegs;
        const u32 una = f.tp->send_next;
        KT_EXPECT_EQ(t, f.send(kSegs), kSegs);
        auto at = [&](int i) { return una + static_cast<u32>(i) * kFlightMss; };
        f.ack(at(2));
        for (int k = 4; k <= kSegs; k++) {
            const tcp_sack_block b = {at(3), at(k)};
            u8 o[40];
            const u32 len = peer_options(o, f.ts++, &b, 1);
            skbuff* ack = peer_segment_opts(f.conn.lport, f.conn.rcv, at(2), TCPHDR_ACK, 0, o, len);
            const u32 a = get_cycles();
            feed(f.dev, ack);
            cycles += get_cycles() - a;
            acks++;
            drain();
        }
        buffers = skb_queue_len(&f.sk->sk_write_queue);
        f.ack(at(kSegs));
        drain();
        KT_EXPECT(t, skb_queue_empty(&f.sk->sk_write_queue));
    }
    pr_info("bench: tcp SACK-heavy flight, %d segments in buffers of ten, one lost and the rest SACKed one more an "
            "ACK: %lu instructions per ACK, %u buffers queued at the last SACK\n",
            kSegs, 2 * cycles / acks, buffers);
    f.close();
    sysctl_tcp_min_tso_segs = saved_min_segs;
}

// Resend rounds with a large window: 160 segments written, one in
// eight lost, the peer SACKing the others one an ACK as they arrive. Each
// ACK in recovery runs a resend round; guest instructions per such ACK,
// which grow with the queue when each round walks it from the head.
void bench_resend(ktest* t) {
    // The capturing device holds what it is given: the small-queue limit
    // must let a whole flight into it.
    const int saved_limit = sysctl_tcp_limit_output_bytes;
    sysctl_tcp_limit_output_bytes = 1 << 20;
    flight f;
    KT_ASSERT(t, f.open("bresend%d", "reno"));
    constexpr int kSegs = 160;
    constexpr int kEvery = 8;
    f.tp->cwnd = 2 * kSegs;
    const u32 una = f.tp->send_next;
    f.ack(una);  // the peer's scaled window: 256 KiB
    for (int i = 0; i < kSegs; i += 20) KT_ASSERT(t, f.send(20, false) == 20);
    u32 seqs[kSegs];
    // The last buffer may wait for more data: the flight is what went.
    const int sent = sent_seqs(seqs, kSegs);
    KT_EXPECT(t, sent >= kSegs - 20);
    auto at = [&](int i) { return una + static_cast<u32>(i) * kFlightMss; };
    auto resends_now = [] { return net_stats_read(NET_MIB_TCPFASTRETRANS) + net_stats_read(NET_MIB_TCPFORWARDRETRANS); };
    const unsigned long resent = resends_now();
    unsigned long acks = 0, cycles = 0;
    for (int k = 1; k < sent; k++) {
        if (k % kEvery == 0) continue;
        const tcp_sack_block b = {at(k / kEvery * kEvery + 1), at(k + 1)};
        u8 o[40];
        const u32 len = peer_options(o, f.ts++, &b, 1);
        skbuff* ack = peer_segment_opts(f.conn.lport, f.conn.rcv, una, TCPHDR_ACK, 0, o, len);
        const bool recovering = inet_csk(f.sk)->ca_state == TCP_CA_RECOVERY;
        const u32 a = get_cycles();
        feed(f.dev, ack);
        if (recovering) {
            cycles += get_cycles() - a;
            acks++;
        }
        drain();
    }
    // Each hole once, as a fast or a forward resend.
    const unsigned long resends = resends_now() - resent;
    KT_EXPECT(t, acks > 100);
    KT_EXPECT_EQ(t, resends, static_cast<unsigned long>((sent + kEvery - 1) / kEvery));
    pr_info("bench: tcp resend rounds, %d segments in flight in %u buffers, one in %d lost: %lu instructions per ACK "
            "in recovery, %lu resent\n",
            sent, skb_queue_len(&f.sk->sk_write_queue), kEvery, acks ? 2 * cycles / acks : 0, resends);
    f.close();
    sysctl_tcp_limit_output_bytes = saved_limit;
}

// One passive open from the wire: the peer's SYN (MSS, SACK, timestamps,
// window scale) taken in and answered with a SYN-ACK on the device, then
// its final ACK making the child that accept takes. Instructions for each
// half, the best of the rounds (the frames built here are not counted).
void bench_accept(ktest* t) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("bacc%d", peers, 1);
    KT_ASSERT(t, dev);
    constexpr u16 kPort = 9300;
    socket* l = listen_on(kPort, 64);
    KT_ASSERT(t, l);
    unsigned best_syn = ~0u, best_ack = ~0u;
    for (int r = 0; r < kRounds; r++) {
        const u16 sport = static_cast<u16>(40000 + r);
        u8 o[20] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff, TCPOPT_SACK_PERM, 2, TCPOPT_TIMESTAMP, 10};
        put32(o + 8, 100);
        const u8 ws[4] = {TCPOPT_NOP, TCPOPT_WINDOW, 3, 2};
        memcpy(o + 16, ws, 4);
        skbuff* syn = peer_segment_opts(kPort, 1000, 0, TCPHDR_SYN, 0, o, sizeof(o), sport);
        u32 a = get_cycles();
        feed(dev, syn);
        u32 b = get_cycles();
        u32 isn = 0, tsval = 0;
        KT_ASSERT(t, take_synack_to(sport, [&](const tcphdr* th) {
            isn = ntohl(th->seq);
            const u8* ts = find_option(th, TCPOPT_TIMESTAMP);
            tsval = ts ? get32(ts + 2) : 0;
        }));
        u8 ao[12];
        const u32 n = peer_options(ao, 101, nullptr, 0, tsval);
        skbuff* ack = peer_segment_opts(kPort, 1001, isn + 1, TCPHDR_ACK, 0, ao, n, sport);
        socket* child = nullptr;
        u32 c = get_cycles();
        feed(dev, ack);
        const bool ok = kernel_accept(l, &child, O_NONBLOCK) == 0;
        u32 d = get_cycles();
        KT_ASSERT(t, ok);
        if (2 * (b - a) < best_syn) best_syn = 2 * (b - a);
        if (2 * (d - c) < best_ack) best_ack = 2 * (d - c);
        connection cc;
        cc.sock = child;
        abort_connection(&cc);
    }
    pr_info("bench: tcp passive open from the wire: %u instructions SYN to SYN-ACK, %u final ACK to accept, %u in all\n",
            best_syn, best_ack, best_syn + best_ack);
    sock_release(l);
    drain();
    down(dev);
}

// The answers that belong to no full socket: a reset for a SYN to a closed
// port and a time-wait socket's ACK for an old duplicate. Instructions from
// the segment's hand-off to its answer on the device, the best of the
// rounds, against the same path when nothing is answered (a reset to the
// closed port; the duplicate inside the time-wait's rate limit): the
// difference is what the answer costs.
void bench_replies(ktest* t) {
    constexpr u16 kClosedPort = 9300;
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("brply%d", peers, 1);
    KT_ASSERT(t, dev);
    auto timed = [&](skbuff* in) {
        u32 a = get_cycles();
        feed(dev, in);
        return 2 * (get_cycles() - a);
    };
    // Whether the device sent one segment with exactly `flags`.
    auto answered = [](u8 flags) {
        skbuff* seg = pop(ETH_P_IP, false);
        const bool ok = seg && tcp_of(seg)->flags == flags && !pop(ETH_P_IP, false);
        if (seg) kfree_skb(seg);
        return ok;
    };
    unsigned rst_sent = ~0u, rst_none = ~0u;
    for (int r = 0; r < kRounds; r++) {
        rst_sent = min(rst_sent, timed(peer_segment(kClosedPort, 1000, 0, TCPHDR_SYN, 0)));
        KT_EXPECT(t, answered(TCPHDR_RST | TCPHDR_ACK));
        rst_none = min(rst_none, timed(peer_segment(kClosedPort, 1000, 0, TCPHDR_RST, 0)));
        KT_EXPECT(t, !pop(ETH_P_IP, false));
    }

    connection conn;
    inet_timewait_sock* tw = time_wait_connection(dev, &conn);
    KT_ASSERT(t, tw);
    unsigned ack_sent = ~0u, ack_held = ~0u;
    for (int r = 0; r < kRounds; r++) {
        tw->tw_oow_stamp = 0;
        ack_sent = min(ack_sent, timed(peer_segment(conn.lport, conn.rcv, conn.snd + 1, TCPHDR_ACK, 0)));
        KT_EXPECT(t, answered(TCPHDR_ACK));
        ack_held = min(ack_held, timed(peer_segment(conn.lport, conn.rcv, conn.snd + 1, TCPHDR_ACK, 0)));
        KT_EXPECT(t, !pop(ETH_P_IP, false));
    }
    end_time_wait(tw);
    pr_info("bench: tcp reset for a closed port: %u instructions (%u without the reset: %u for the reset)\n",
            rst_sent, rst_none, rst_sent - rst_none);
    pr_info("bench: tcp time-wait ACK: %u instructions (%u held back by the rate limit: %u for the ACK)\n", ack_sent,
            ack_held, ack_sent - ack_held);
    down(dev);
}

}  // namespace

KTEST_LONG_SUITE(bench_tcp) {
    bench(t, false);
    bench(t, true);
    bench_bulk(t, bulk_mode::single);
    bench_bulk(t, bulk_mode::software);
    bench_bulk(t, bulk_mode::device);
    bench_bulk(t, bulk_mode::pages);
    bench_gro(t);
    bench_fastopen(t);
    bench_accept(t);
    bench_sack(t);
    bench_resend(t);
}

KTEST_LONG_SUITE(bench_tcp_replies) { bench_replies(t); }
