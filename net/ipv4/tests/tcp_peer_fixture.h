// A TCP connection from this host to a peer that the suite plays by hand
// behind the capturing device of the packet fixture: the peer's segments
// are built here and fed in; what the connection sends is popped from the
// device.
#pragma once

#include <net/inet_common.h>
#include <net/netlink.h>
#include <net/tcp.h>
#include <net/tcp_metrics.h>
#include <uapi/ulvek/fcntl.h>
#include <uapi/ulvek/in.h>

#include "packet_fixture.h"

namespace tcp_peer_fixture {

using namespace packet_fixture;

constexpr u16 kPeerPort = 9100;
constexpr u32 kPeerMss = 1460;
constexpr int kTcpNoDelay = 1;  // the TCP-level option number

// A segment from the peer 10.9.0.2:`sport` to `daddr`:`lport` carrying
// the TCP options `opts` (a whole number of words), checksummed, in an IP
// header with `tos` and the IP options `ipopts` (a whole number of words).
inline skbuff* peer_segment_opts(u16 lport, u32 seq, u32 ack, u8 flags, u32 len, const u8* opts, u32 optlen,
                                 u16 sport = kPeerPort, u16 ip_id = 1, u8 tos = 0, const u8* ipopts = nullptr,
                                 int ipoptlen = 0, u32 daddr = net9(1)) {
    static u8 buf[60 + kPeerMss];
    u32 hl = 20 + optlen;
    auto* th = reinterpret_cast<tcphdr*>(buf);
    memset(th, 0, 20);
    th->source = htons(sport);
    th->dest = htons(lport);
    th->seq = htonl(seq);
    th->ack_seq = htonl(ack);
    th->doff = static_cast<u8>(hl / 4);
    th->flags = flags;
    th->window = htons(65535);
    if (optlen) memcpy(buf + 20, opts, optlen);
    memset(buf + hl, 0x5a, len);
    th->check = csum_fold(csum_partial(buf, static_cast<int>(hl + len), tcp_v4_pseudo_sum(net9(2), daddr, hl + len, 0)));
    ip_spec s;
    s.daddr = daddr;
    s.protocol = IPPROTO_TCP;
    s.id = ip_id;
    s.tos = tos;
    s.options = ipopts;
    s.optlen = ipoptlen;
    return make(s, buf, hl + len);
}

// A segment from the peer; an MSS option of kPeerMss on request.
inline skbuff* peer_segment(u16 lport, u32 seq, u32 ack, u8 flags, u32 len, bool mss_option = false) {
    const u8 mss[4] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff};
    return peer_segment_opts(lport, seq, ack, flags, len, mss, mss_option ? 4 : 0);
}

// The option of `kind` in a segment we sent; null when absent.
inline const u8* find_option(const tcphdr* th, u8 kind) {
    const u8* p = reinterpret_cast<const u8*>(th + 1);
    const u8* end = reinterpret_cast<const u8*>(th) + th->doff * 4;
    while (p < end && *p != TCPOPT_EOL) {
        if (*p == TCPOPT_NOP) {
            p++;
            continue;
        }
        if (*p == kind) return p;
        p += p[1] < 2 ? 2 : p[1];
    }
    return nullptr;
}

// The TCP header of a segment popped from the device.
inline const tcphdr* tcp_of(const skbuff* skb) {
    return reinterpret_cast<const tcphdr*>(skb->data + ip_hdr(skb)->ihl * 4);
}

// Pops segments up to the listener's SYN-ACK to `sport`, handing its
// header to `read`; false when none came.
template <typename F>
inline bool take_synack_to(u16 sport, F read) {
    bool found = false;
    while (!found) {
        skbuff* seg = pop();
        if (!seg) break;
        const tcphdr* th = tcp_of(seg);
        if (th->flags == (TCPHDR_SYN | TCPHDR_ACK) && ntohs(th->dest) == sport) {
            found = true;
            read(th);
        }
        kfree_skb(seg);
    }
    return found;
}

// The sequence number of the SYN-ACK with which the listener on `lport`
// answers a SYN from `sport` (carrying the TCP options `opts`); 0 when
// none came.
inline u32 listener_synack(net_device* dev, u16 lport, u16 sport, const u8* opts = nullptr, u32 optlen = 0) {
    drain();
    u32 isn = 0;
    feed(dev, peer_segment_opts(lport, 1000, 0, TCPHDR_SYN, 0, opts, optlen, sport));
    return take_synack_to(sport, [&](const tcphdr* th) { isn = ntohl(th->seq); }) ? isn : 0;
}

// The final ACK of that handshake, for the SYN-ACK sequence `isn`.
inline void listener_final_ack(net_device* dev, u16 lport, u16 sport, u32 isn) {
    feed(dev, peer_segment_opts(lport, 1001, isn + 1, TCPHDR_ACK, 0, nullptr, 0, sport));
}

// The packet moved into a buffer the size of a GENET receive buffer, so
// that it costs the receiver what a frame from the wire costs.
inline skbuff* in_driver_buffer(skbuff* skb) {
    skbuff* n = alloc_skb(2048 + 64, GFP_KERNEL);
    if (!n) return skb;
    skb_reserve(n, 2);
    memcpy(skb_put(n, skb->len), skb->data, skb->len);
    skb_reset_network_header(n);
    n->l3_proto = skb->l3_proto;
    n->rx_kind = skb->rx_kind;
    kfree_skb(skb);
    return n;
}

// The byte the peer sends at sequence number `seq`.
inline u8 peer_byte(u32 seq) { return static_cast<u8>(seq * 7 + (seq >> 8)); }

// `skb` from the peer with its payload bytes named by their sequence
// numbers and urgent pointer `urg`, checksummed again.
inline skbuff* patterned(skbuff* skb, u16 urg = 0) {
    auto* th = reinterpret_cast<tcphdr*>(skb->data + ip_hdr(skb)->ihl * 4);
    const u32 tcp_len = ntohs(ip_hdr(skb)->tot_len) - ip_hdr(skb)->ihl * 4;
    u8* data = reinterpret_cast<u8*>(th) + th->doff * 4;
    const u32 seq = ntohl(th->seq);
    for (u32 i = 0; i < tcp_len - th->doff * 4u; i++) data[i] = peer_byte(seq + i);
    th->urg_ptr = htons(urg);
    th->check = 0;
    th->check = csum_fold(csum_partial(th, static_cast<int>(tcp_len), tcp_v4_pseudo_sum(net9(2), net9(1), tcp_len, 0)));
    return skb;
}

// The peer's address and port.
inline sockaddr_in peer_address() {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPeerPort);
    to.sin_addr.s_addr = net9(2);
    return to;
}

// A non-blocking Fast Open send of kFastOpenBytes to the peer on the
// unconnected `s`: what the send call returned.
constexpr unsigned kFastOpenBytes = 16;
inline int fastopen_send(socket* s) {
    sockaddr_in to = peer_address();
    static char data[kFastOpenBytes];
    kvec v = {data, sizeof(data)};
    msghdr m = {};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    m.msg_flags = MSG_FASTOPEN | MSG_DONTWAIT;
    return kernel_sendmsg(s, &m, &v, 1, sizeof(data));
}

// The capturing device holds every frame until the suite pops it, as no
// real device does, so automatic corking would hold back each small
// write behind the first for good. Connections here run without it;
// the suite that tests it turns it on.
inline void without_autocorking() { sysctl_tcp_autocorking = 0; }

struct connection {
    socket* sock = nullptr;
    u16 lport = 0;
    u32 snd = 0;  // our next sequence number
    u32 rcv = 0;  // the peer's
};

// Starts connecting `c->sock` to the peer without waiting and takes its
// SYN, noting our port and next sequence number.
inline bool send_syn(connection* c) {
    without_autocorking();
    sockaddr_in to = peer_address();
    if (kernel_connect(c->sock, reinterpret_cast<sockaddr*>(&to), sizeof(to), O_NONBLOCK) != -EINPROGRESS) return false;
    skbuff* syn = pop();
    if (!syn) return false;
    c->lport = ntohs(tcp_of(syn)->source);
    c->snd = ntohl(tcp_of(syn)->seq) + 1;
    kfree_skb(syn);
    return true;
}

// `skb` from the peer with its window field set to `window` (the
// checksum mended for the change, RFC 1624).
inline skbuff* with_window(skbuff* skb, u16 window) {
    auto* th = reinterpret_cast<tcphdr*>(skb->data + ip_hdr(skb)->ihl * 4);
    u32 sum = static_cast<u16>(~th->check) + static_cast<u16>(~th->window) + htons(window);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    th->window = htons(window);
    th->check = static_cast<u16>(~sum);
    return skb;
}

// A pure ACK from a peer without options, advertising `window`.
inline void plain_ack(net_device* dev, const connection& c, u32 ack, u16 window) {
    feed(dev, with_window(peer_segment(c.lport, c.rcv, ack, TCPHDR_ACK, 0), window));
}

// An ICMP fragmentation-needed for `mtu` quoting the IP header and the
// first 8 TCP bytes of `seg`, with the quoted sequence number `seq`.
inline skbuff* frag_needed(const skbuff* seg, u32 mtu, u32 seq) {
    u8 quote[28];
    memcpy(quote, seg->data, sizeof(quote));
    u32 nseq = htonl(seq);
    memcpy(quote + 24, &nseq, 4);
    u8 msg[8 + sizeof(quote)];
    u32 len = icmp_msg(msg, 3, 4, htonl(mtu), quote, sizeof(quote));
    ip_spec s;
    return make(s, msg, len);
}

// Connects to the peer (Nagle off) and plays its side of the handshake,
// its SYN-ACK carrying `opts` (an MSS option of kPeerMss when none) and
// the ECN flags `synack_ecn`, sent `synack_delay_us` after the SYN; the
// SYN's ECN flags go to `syn_ecn`.
inline bool open_connection(net_device* dev, connection* c, const u8* opts = nullptr, u32 optlen = 0,
                            u8 synack_ecn = 0, u8* syn_ecn = nullptr, unsigned synack_delay_us = 0) {
    without_autocorking();
    if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c->sock)) return false;
    int one = 1;
    if (kernel_setsockopt(c->sock, IPPROTO_TCP, kTcpNoDelay, reinterpret_cast<char*>(&one), sizeof(one))) return false;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPeerPort);
    to.sin_addr.s_addr = net9(2);
    if (kernel_connect(c->sock, reinterpret_cast<sockaddr*>(&to), sizeof(to), O_NONBLOCK) != -EINPROGRESS) return false;
    skbuff* syn = pop();
    if (!syn) return false;
    const tcphdr* th = tcp_of(syn);
    constexpr u8 ecn = TCPHDR_ECE | TCPHDR_CWR;
    bool ok = (th->flags & ~ecn) == TCPHDR_SYN;
    if (syn_ecn) *syn_ecn = th->flags & ecn;
    c->lport = ntohs(th->source);
    c->snd = ntohl(th->seq) + 1;
    c->rcv = 5001;
    kfree_skb(syn);
    const u8 mss[4] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff};
    if (!opts) {
        opts = mss;
        optlen = sizeof(mss);
    }
    if (synack_delay_us) udelay(synack_delay_us);
    feed(dev, peer_segment_opts(c->lport, c->rcv - 1, c->snd, TCPHDR_SYN | TCPHDR_ACK | synack_ecn, 0, opts, optlen));
    drain();
    return ok && c->sock->sk->sk_state == TCP_ESTABLISHED;
}

// A capturing device named after `pattern` with the peer behind it, and
// a connection to the peer; null when either cannot be had.
inline net_device* up_connected(const char* pattern, connection* c) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with(pattern, peers, 1);
    if (dev && !open_connection(dev, c)) {
        down(dev);
        return nullptr;
    }
    return dev;
}

// The window of the last segment the connection sent without the clock
// moving on, shifted by `wscale`; `none` when it sent nothing.
inline u32 last_window(u32 none, u8 wscale = 0) {
    u32 win = none;
    while (skbuff* seg = pop(ETH_P_IP, false)) {
        win = static_cast<u32>(ntohs(tcp_of(seg)->window)) << wscale;
        kfree_skb(seg);
    }
    return win;
}

// Reads what the connection holds without waiting; the bytes read.
inline u32 read_all(socket* sock) {
    static char buf[4096];
    u32 got = 0;
    for (;;) {
        kvec v = {buf, sizeof(buf)};
        msghdr m = {};
        int n = kernel_recvmsg(sock, &m, &v, 1, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) return got;
        got += static_cast<u32>(n);
    }
}

// An aborting close (the peer never answers a FIN); false when the
// socket would not take SO_LINGER.
inline bool abort_connection(connection* c) {
    linger lg = {1, 0};
    bool ok = kernel_setsockopt(c->sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&lg), sizeof(lg)) == 0;
    sock_release(c->sock);
    drain();
    return ok;
}

// A connection to the peer that we close and the peer then ends, left in
// TIME-WAIT (sending with TOS `tos` when given): its time-wait sock,
// referenced, or null. The closed connection's metrics are not kept, so
// that later connections to the peer start afresh.
inline inet_timewait_sock* time_wait_connection(net_device* dev, connection* c, int tos = -1) {
    if (!open_connection(dev, c)) return nullptr;
    if (tos >= 0 && kernel_setsockopt(c->sock, 0, 1 /* IP_TOS */, reinterpret_cast<char*>(&tos), sizeof(tos))) {
        abort_connection(c);
        return nullptr;
    }
    const int saved_metrics = sysctl_tcp_no_metrics_save;
    sysctl_tcp_no_metrics_save = 1;
    sock_release(c->sock);
    c->sock = nullptr;
    drain();
    feed(dev, peer_segment(c->lport, c->rcv, c->snd + 1, TCPHDR_ACK | TCPHDR_FIN, 0));
    drain();
    sysctl_tcp_no_metrics_save = saved_metrics;
    struct sock* sk = __inet_lookup_established(&tcp_hashinfo, net9(2), htons(kPeerPort), net9(1), c->lport,
                                                dev->ifindex);
    if (sk && sk->sk_state != TCP_TIME_WAIT) {
        sock_put(sk);
        sk = nullptr;
    }
    return sk ? inet_twsk(sk) : nullptr;
}

// Ends the time-wait sock `tw` now, dropping the caller's reference.
inline void end_time_wait(inet_timewait_sock* tw) {
    inet_twsk_deschedule(tw, &tcp_death_row);
    inet_twsk_put(tw);
}

// A socket listening on 10.9.0.1:`port`; null when it cannot be had.
inline socket* listen_on(u16 port, int backlog) {
    without_autocorking();
    socket* s = nullptr;
    if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s)) return nullptr;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = net9(1);
    if (kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) || kernel_listen(s, backlog)) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

// ---- Peers with timestamps and SACK ----

inline void put32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}
inline u32 get32(const u8* p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The peer's options: NOP, NOP, timestamps, then SACK blocks behind two
// NOPs. Returns their length.
inline u32 peer_options(u8* o, u32 tsval, const tcp_sack_block* blocks = nullptr, int n = 0, u32 tsecr = 0) {
    const u8 ts[4] = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, 10};
    memcpy(o, ts, 4);
    put32(o + 4, tsval);
    put32(o + 8, tsecr);
    u32 len = 12;
    if (n) {
        o[len++] = TCPOPT_NOP;
        o[len++] = TCPOPT_NOP;
        o[len++] = TCPOPT_SACK;
        o[len++] = static_cast<u8>(2 + 8 * n);
        for (int i = 0; i < n; i++, len += 8) {
            put32(o + len, blocks[i].start_seq);
            put32(o + len + 4, blocks[i].end_seq);
        }
    }
    return len;
}

// A connection on `dev` whose peer offered MSS, SACK, timestamps and
// window scale (and answered ECN with `synack_ecn`, `synack_delay_us`
// after the SYN).
inline bool open_sack_connection(net_device* dev, connection* c, u8 synack_ecn = 0, unsigned synack_delay_us = 0) {
    u8 o[20] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff, TCPOPT_SACK_PERM, 2, TCPOPT_TIMESTAMP, 10};
    put32(o + 8, 100);
    put32(o + 12, 0);
    const u8 ws[4] = {TCPOPT_NOP, TCPOPT_WINDOW, 3, 2};
    memcpy(o + 16, ws, 4);
    return open_connection(dev, c, o, sizeof(o), synack_ecn, nullptr, synack_delay_us);
}

// The same on a capturing device of its own.
inline net_device* up_sack_connection(const char* pattern, connection* c, u8 synack_ecn = 0) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with(pattern, peers, 1);
    if (!dev) return nullptr;
    if (!open_sack_connection(dev, c, synack_ecn)) {
        down(dev);
        return nullptr;
    }
    return dev;
}

// A pure ACK from the peer with timestamp `tsval` (echoing `tsecr`) and
// SACK blocks.
inline void peer_ack(net_device* dev, const connection& c, u32 ack, u32 tsval, const tcp_sack_block* b = nullptr, int n = 0,
                     u32 tsecr = 0) {
    u8 o[40];
    u32 len = peer_options(o, tsval, b, n, tsecr);
    feed(dev, peer_segment_opts(c.lport, c.rcv, ack, TCPHDR_ACK, 0, o, len));
}

// Sequence numbers of the data segments the device sent, in order.
inline int sent_seqs(u32* seqs, int max) {
    int n = 0;
    while (skbuff* seg = pop()) {
        const tcphdr* th = tcp_of(seg);
        u32 len = ntohs(ip_hdr(seg)->tot_len) - ip_hdr(seg)->ihl * 4 - th->doff * 4;
        if (len && n < max) seqs[n++] = ntohl(th->seq);
        kfree_skb(seg);
    }
    return n;
}

// The retransmit timer's `event`, run now as its expiry would.
inline void expire_write_timer(struct sock* sk, u8 event) {
    spin_lock_bh(&sk->sk_lock.slock);
    inet_csk(sk)->pending_event = event;
    inet_csk(sk)->event_time = jiffies;
    tcp_write_timer_handler(sk);
    spin_unlock_bh(&sk->sk_lock.slock);
}

// The data segments sent so far, without waiting for more: their
// sequence numbers, and their lengths when asked for.
inline int sent_now(u32* seqs, int max, u32* lens = nullptr) {
    int n = 0;
    while (skbuff* skb = skb_dequeue(&sent)) {
        skb_pull(skb, ETH_HLEN);
        skb_reset_network_header(skb);
        const tcphdr* th = tcp_of(skb);
        u32 len = ntohs(ip_hdr(skb)->tot_len) - ip_hdr(skb)->ihl * 4 - th->doff * 4;
        if (len && n < max) {
            if (lens) lens[n] = len;
            seqs[n++] = ntohl(th->seq);
        }
        kfree_skb(skb);
    }
    return n;
}

// The MSS of a connection with timestamps.
constexpr u32 kFlightMss = kPeerMss - TCPOLEN_TSTAMP_ALIGNED;

// A round trip of a minute keeps the retransmission timer away however
// the peer's ACKs sample it; a send buffer of 1 MB, and the congestion
// control `algorithm`. False when it cannot be chosen.
inline bool slow_algorithm(socket* s, const char* algorithm) {
    tcp_sock* tp = tcp_sk(s->sk);
    tp->srtt_us8 = 8 * 60000000u;
    tp->rtt_dev_us4 = 4 * 1000000u;
    inet_csk(s->sk)->rto = 60 * HZ;
    s->sk->sk_sndbuf = 1 << 20;
    return kernel_setsockopt(s, IPPROTO_TCP, 13, const_cast<char*>(algorithm),
                             static_cast<unsigned>(strlen(algorithm))) == 0;
}

// A SACK connection using `algorithm`, with a minute-long RTT so that no
// timeout fires while the suite plays, `segs` full segments in flight.
struct flight {
    connection conn;
    net_device* dev = nullptr;
    struct sock* sk = nullptr;
    tcp_sock* tp = nullptr;
    u32 base = 0;
    u32 ts = 200;
    u32 seg(int i) const { return base + static_cast<u32>(i) * kFlightMss; }
    bool open(const char* pattern, const char* algorithm, u8 synack_ecn = 0) {
        dev = up_sack_connection(pattern, &conn, synack_ecn);
        if (!dev) return false;
        sk = conn.sock->sk;
        tp = tcp_sk(sk);
        base = conn.snd;
        return slow_algorithm(conn.sock, algorithm);
    }
    // Writes `segs` full segments; with `collect` waits for them on the
    // device (taking a moment after the last) and counts them.
    int send(int segs, bool collect = true) {
        static char buf[40 * kFlightMss];
        kvec v = {buf, static_cast<size_t>(segs) * kFlightMss};
        msghdr m = {};
        if (kernel_sendmsg(conn.sock, &m, &v, 1, v.iov_len) != static_cast<int>(v.iov_len)) return -1;
        if (!collect) return segs;
        u32 seqs[48];
        return sent_seqs(seqs, 48);
    }
    // Writes `n` segments of `bytes` each, one call apiece, and collects
    // them on the device; false unless all left.
    bool send_small(int n, u32 bytes) {
        static char buf[kFlightMss];
        kvec v = {buf, bytes};
        for (int i = 0; i < n; i++) {
            msghdr m = {};
            if (kernel_sendmsg(conn.sock, &m, &v, 1, bytes) != static_cast<int>(bytes)) return false;
        }
        u32 seqs[48];
        return sent_seqs(seqs, 48) == n;
    }
    void ack(u32 a, const tcp_sack_block* b = nullptr, int n = 0, u32 tsecr = 0) {
        peer_ack(dev, conn, a, ts++, b, n, tsecr);
    }
    // Segment 2 of `segs` is lost; SACKs for 3.. bring recovery, which
    // resends it; then the peer ACKs everything.
    void lose_one_and_recover(int segs) {
        ack(seg(2));
        for (int k = 4; k <= 6; k++) {
            tcp_sack_block b = {seg(3), seg(k)};
            ack(seg(2), &b, 1);
        }
        drain();
        tcp_sack_block all = {seg(3), seg(segs)};
        ack(seg(2), &all, 1);
        drain();
    }
    void close() {
        abort_connection(&conn);
        down(dev);
    }
};

// An integer socket option of `level` set; the call's result.
inline int sock_set_int(socket* s, int level, int name, int val) {
    return kernel_setsockopt(s, level, name, reinterpret_cast<char*>(&val), sizeof(val));
}

inline int tcp_set_int(socket* s, int name, int val) { return sock_set_int(s, IPPROTO_TCP, name, val); }

// An integer TCP option's value; -1 when it cannot be read.
inline int tcp_get_int(socket* s, int name) {
    int val = 0, len = sizeof(val);
    return kernel_getsockopt(s, IPPROTO_TCP, name, reinterpret_cast<char*>(&val), &len) ? -1 : val;
}

// ---- Routes to the peer ----

// Route metrics as the netlink request carries them.
struct metrics {
    alignas(4) u8 buf[96] = {};
    int len = 0;
    metrics& add(int type, u32 val) {
        auto* a = reinterpret_cast<nlattr*>(buf + len);
        a->attr_len = NLA_HDRLEN + 4;
        a->attr_type = static_cast<u16>(type);
        memcpy(buf + len + NLA_HDRLEN, &val, 4);
        len += static_cast<int>(NLA_ALIGN(a->attr_len));
        return *this;
    }
    metrics& add_name(int type, const char* name) {
        auto* a = reinterpret_cast<nlattr*>(buf + len);
        const u32 n = static_cast<u32>(strlen(name)) + 1;
        a->attr_len = static_cast<u16>(NLA_HDRLEN + n);
        a->attr_type = static_cast<u16>(type);
        memcpy(buf + len + NLA_HDRLEN, name, n);
        len += static_cast<int>(NLA_ALIGN(a->attr_len));
        return *this;
    }
    nlattr* attrs() { return len ? reinterpret_cast<nlattr*>(buf) : nullptr; }
};

// A host route to the peer carrying `m`.
inline int peer_route(net_device* dev, metrics& m, bool add) {
    return add_route(net9(2), 32, net9(2), dev, add, m.attrs(), m.len);
}

}  // namespace tcp_peer_fixture
