// A TCP connection from this host to a peer that the suite plays by hand
// behind the capturing device of the packet fixture: the peer's segments
// are built here and fed in; what the connection sends is popped from the
// device.
#pragma once

#include <net/inet_common.h>
#include <net/tcp.h>
#include <uapi/ulvek/fcntl.h>
#include <uapi/ulvek/in.h>

#include "packet_fixture.h"

namespace tcp_peer_fixture {

using namespace packet_fixture;

constexpr u16 kPeerPort = 9100;
constexpr u32 kPeerMss = 1460;
constexpr int kTcpNoDelay = 1;  // the TCP-level option number

// A segment from the peer 10.9.0.2:kPeerPort to `lport` carrying the
// TCP options `opts` (a whole number of words), checksummed.
inline skbuff* peer_segment_opts(u16 lport, u32 seq, u32 ack, u8 flags, u32 len, const u8* opts, u32 optlen) {
    static u8 buf[60 + kPeerMss];
    u32 hl = 20 + optlen;
    auto* th = reinterpret_cast<tcphdr*>(buf);
    memset(th, 0, 20);
    th->source = htons(kPeerPort);
    th->dest = htons(lport);
    th->seq = htonl(seq);
    th->ack_seq = htonl(ack);
    th->doff = static_cast<u8>(hl / 4);
    th->flags = flags;
    th->window = htons(65535);
    if (optlen) memcpy(buf + 20, opts, optlen);
    memset(buf + hl, 0x5a, len);
    th->check = csum_fold(csum_partial(buf, static_cast<int>(hl + len), tcp_v4_pseudo_sum(net9(2), net9(1), hl + len, 0)));
    ip_spec s;
    s.protocol = IPPROTO_TCP;
    return make(s, buf, hl + len);
}

// A segment from the peer; an MSS option of kPeerMss on request.
inline skbuff* peer_segment(u16 lport, u32 seq, u32 ack, u8 flags, u32 len, bool mss_option = false) {
    const u8 mss[4] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff};
    return peer_segment_opts(lport, seq, ack, flags, len, mss, mss_option ? 4 : 0);
}

// The TCP header of a segment popped from the device.
inline const tcphdr* tcp_of(const skbuff* skb) {
    return reinterpret_cast<const tcphdr*>(skb->data + ip_hdr(skb)->ihl * 4);
}

struct connection {
    socket* sock = nullptr;
    u16 lport = 0;
    u32 snd = 0;  // our next sequence number
    u32 rcv = 0;  // the peer's
};

// Connects to the peer (Nagle off) and plays its side of the handshake,
// its SYN-ACK carrying `opts` (an MSS option of kPeerMss when none).
inline bool open_connection(net_device* dev, connection* c, const u8* opts = nullptr, u32 optlen = 0) {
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
    bool ok = th->flags == TCPHDR_SYN;
    c->lport = ntohs(th->source);
    c->snd = ntohl(th->seq) + 1;
    c->rcv = 5001;
    kfree_skb(syn);
    if (opts)
        feed(dev, peer_segment_opts(c->lport, c->rcv - 1, c->snd, TCPHDR_SYN | TCPHDR_ACK, 0, opts, optlen));
    else
        feed(dev, peer_segment(c->lport, c->rcv - 1, c->snd, TCPHDR_SYN | TCPHDR_ACK, 0, true));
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

// An aborting close (the peer never answers a FIN); false when the
// socket would not take SO_LINGER.
inline bool abort_connection(connection* c) {
    linger lg = {1, 0};
    bool ok = kernel_setsockopt(c->sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&lg), sizeof(lg)) == 0;
    sock_release(c->sock);
    drain();
    return ok;
}

}  // namespace tcp_peer_fixture
