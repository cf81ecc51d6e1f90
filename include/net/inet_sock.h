// The IPv4 part of a socket: source address and port, unicast and
// multicast settings, TOS, the path-MTU mode and the header-include and
// error-queue switches, the receive control-message flags, the cork of a
// datagram being assembled, and the datagram builder the IPv4 datagram
// sockets share.
#pragma once

#include <net/flow.h>
#include <net/sock.h>
#include <ulvek/types.h>

struct ip_route_entry;
struct ip_options_data;
struct net;

// What one datagram keeps while it is assembled, from its first append
// until it is sent or dropped.
struct inet_cork {
    unsigned flags;  // IPCORK_OPT: opt holds options for this datagram
    u32 addr;        // destination handed to the options builder
    ip_options_data* opt;
    unsigned fragsize;
    int length;  // user bytes appended so far
    ip_route_entry* rt;  // one reference, owned by the cork
    u8 tx_flags;
    u8 ttl;  // 0: the route's or the socket's
    s16 tos;  // -1: the socket's
    s8 priority;
};
constexpr unsigned IPCORK_OPT = 1;

// The cork with the flow the datagram goes to (ports in network order).
struct inet_cork_full {
    inet_cork base;
    ipv4_flow_key fl;
    u16 fl_sport;
    u16 fl_dport;
};

// Send parameters of one datagram, from the socket and the control
// messages of the call.
struct ipcm_cookie {
    u32 addr;
    int oif;
    ip_options_data* opt;
    ip_options_data* opt_space;  // where an options control message is kept; none: refused
    u8 tx_flags;
    u8 ttl;
    s16 tos;
    s8 priority;
};

struct inet_sock {
    struct sock sk;
    u32 inet_saddr;  // source address of what the socket sends
    u16 inet_sport;  // network order
    s16 uc_ttl;      // -1: the route's
    u8 tos;
    u8 pmtudisc;
    u8 hdrincl : 1, recverr : 1, mc_loop : 1, freebind : 1, transparent : 1, mc_all : 1, nodefrag : 1;
    u8 mc_ttl;
    u8 rcv_tos;      // TOS of the segment an accepted connection was made from
    u8 min_ttl;      // IP_MINTTL: TCP drops what arrives with a lower TTL; 0: none
    u8 convert_csum;  // IP_CHECKSUM requests on: received datagrams keep a full-packet sum
    u16 inet_id;     // identification counter of a connected socket
    u16 cmsg_flags;  // IP_CMSG_*: control messages a receive returns
    int uc_index;    // unicast interface (IP_UNICAST_IF)
    int mc_index;    // multicast interface
    int rx_dst_ifindex;  // the interface sk_rx_dst was learnt on
    u32 mc_addr;     // multicast source address
    struct mc_membership* mc_list;  // groups joined
    // IP_OPTIONS: sent with every datagram. Replaced whole; a replaced
    // record is freed once senders reading it without the lock are done.
    ip_options_data* inet_opt;
    inet_cork_full cork;
};

static inline inet_sock* inet_sk(const struct sock* sk) {
    return reinterpret_cast<inet_sock*>(const_cast<struct sock*>(sk));
}

// Path-MTU modes (IP_MTU_DISCOVER).
enum : u8 {
    IP_PMTUDISC_DONT = 0,
    IP_PMTUDISC_WANT = 1,
    IP_PMTUDISC_DO = 2,
    IP_PMTUDISC_PROBE = 3,
    IP_PMTUDISC_INTERFACE = 4,
    IP_PMTUDISC_OMIT = 5,
};

// Socket options at level 0.
constexpr int IP_TOS = 1;
constexpr int IP_TTL = 2;
constexpr int IP_HDRINCL = 3;
constexpr int IP_OPTIONS = 4;
constexpr int IP_RECVOPTS = 6;
constexpr int IP_RETOPTS = 7;
constexpr int IP_PKTINFO = 8;
constexpr int IP_PKTOPTIONS = 9;
constexpr int IP_MTU_DISCOVER = 10;
constexpr int IP_RECVERR = 11;
constexpr int IP_RECVTTL = 12;
constexpr int IP_RECVTOS = 13;
constexpr int IP_MTU = 14;
constexpr int IP_FREEBIND = 15;
constexpr int IP_PASSSEC = 18;
constexpr int IP_TRANSPARENT = 19;
constexpr int IP_ORIGDSTADDR = 20;
constexpr int IP_MINTTL = 21;
constexpr int IP_NODEFRAG = 22;
constexpr int IP_CHECKSUM = 23;
constexpr int IP_MULTICAST_IF = 32;
constexpr int IP_MULTICAST_TTL = 33;
constexpr int IP_MULTICAST_LOOP = 34;
constexpr int IP_MULTICAST_ALL = 49;
constexpr int IP_UNICAST_IF = 50;
constexpr int SOL_IP = 0;
constexpr int SOL_RAW = 255;
constexpr int ICMP_FILTER = 1;

// Receive control-message flags (cmsg_flags).
constexpr u16 IP_CMSG_PKTINFO = 0x01;
constexpr u16 IP_CMSG_TTL = 0x02;
constexpr u16 IP_CMSG_TOS = 0x04;
constexpr u16 IP_CMSG_RECVOPTS = 0x08;
constexpr u16 IP_CMSG_RETOPTS = 0x10;
constexpr u16 IP_CMSG_PASSSEC = 0x20;
constexpr u16 IP_CMSG_ORIGDSTADDR = 0x40;
constexpr u16 IP_CMSG_CHECKSUM = 0x80;

// The extended error record of the error queue, as user space reads it.
struct sock_extended_err {
    u32 ee_errno;
    u8 ee_origin;
    u8 ee_type;
    u8 ee_code;
    u8 ee_pad;
    u32 ee_info;
    u32 ee_data;
};
static_assert(sizeof(sock_extended_err) == 16);
constexpr u8 SO_EE_ORIGIN_LOCAL = 1;
constexpr u8 SO_EE_ORIGIN_ICMP = 2;
constexpr u8 SO_EE_ORIGIN_TIMESTAMPING = 4;

// An error-queue entry's control block: the record, where the offending
// address lies (from the network header) and the remote port.
struct sock_exterr_skb {
    char ipcb[24];
    sock_extended_err ee;
    u16 addr_offset;
    u16 port;
};
static inline sock_exterr_skb* SKB_EXT_ERR(const skbuff* skb) {
    return reinterpret_cast<sock_exterr_skb*>(const_cast<char*>(skb->ctl_buf));
}
static_assert(sizeof(sock_exterr_skb) <= sizeof(skbuff::ctl_buf));

// The packet information kept with a queued datagram for IP_PKTINFO,
// behind the IPv4 control block and the transport's own bytes.
struct in_pktinfo_cb {
    int ipi_ifindex;
    u32 ipi_spec_dst;
    u32 ipi_addr;
};
constexpr unsigned PKTINFO_CB_OFFSET = 32;
static inline in_pktinfo_cb* PKTINFO_SKB_CB(const skbuff* skb) {
    return reinterpret_cast<in_pktinfo_cb*>(const_cast<char*>(skb->ctl_buf) + PKTINFO_CB_OFFSET);
}
static_assert(PKTINFO_CB_OFFSET + sizeof(in_pktinfo_cb) <= sizeof(skbuff::ctl_buf));

// The copy routine of a datagram append: copies len bytes at offset of the
// caller's data to `to` and, unless the device sums it, adds their sum to
// the packet's at the byte parity odd.
using ip_getfrag_t = int (*)(void* from, char* to, int offset, int len, int odd, skbuff* skb);

extern "C" {
// With the receive control messages the socket asked for; a raw socket's
// read also returns the whole length under MSG_TRUNC.
int ip_recv_datagram(struct sock* sk, msghdr* m, size_t len, int noblock, int flags, int* addr_len,
                     bool raw_read);
int ip_msg_daddr(struct sock* sk, msghdr* m, u32* daddr, bool family_0_ok);
int ip_setsockopt(struct sock* sk, int level, int optname, char* optval, unsigned optlen);
int ip_getsockopt(struct sock* sk, int level, int optname, char* optval, int* optlen);

// Datagram assembly and corking.
int ip_generic_getfrag(void* from, char* to, int offset, int len, int odd, skbuff* skb);
int ip_append_data(struct sock* sk, ipv4_flow_key* fl, ip_getfrag_t getfrag, void* from, int length,
                   int transhdrlen, ipcm_cookie* ipc, ip_route_entry** rtp, unsigned flags);
// Adds a page's bytes to the socket's corked datagram.
int ip_append_page(struct sock* sk, ipv4_flow_key* fl, page* pg, int offset, size_t size, unsigned flags);
int ip_push_pending_frames(struct sock* sk, ipv4_flow_key* fl);
void ip_flush_pending_frames(struct sock* sk);
skbuff* __ip_make_skb(struct sock* sk, ipv4_flow_key* fl, skbuff_queue* queue, inet_cork* cork);
skbuff* ip_make_skb(struct sock* sk, ipv4_flow_key* fl, ip_getfrag_t getfrag, void* from, int length,
                    int transhdrlen, ipcm_cookie* ipc, ip_route_entry** rtp, unsigned flags);
int ip_send_skb(net* ns, skbuff* skb);
// What a reply that no socket of the user's sends is made of: its bytes
// (the whole transport segment), the checksum of what they leave out (the
// pseudo-header) and where in them the sum goes, the interface it must
// leave by and its TOS.
struct ip_reply_arg {
    const void* data;
    int flags;       // IP_REPLY_ARG_NOSRCCHECK: the source need not be ours
    __wsum csum;
    int csumoffset;  // in 16-bit words from the transport header; -1: none
    int bound_dev_if;
    u8 tos;
};
constexpr int IP_REPLY_ARG_NOSRCCHECK = 1;
void ip_send_unicast_reply(struct sock* sk, skbuff* skb, u32 daddr, u32 saddr, const ip_reply_arg* arg, unsigned len);
int ip4_datagram_connect(struct sock* sk, sockaddr* uaddr, int addr_len);
void ip4_datagram_release_cb(struct sock* sk);

// Control messages and the error queue.
int ip_cmsg_send(net* ns, msghdr* m, ipcm_cookie* ipc);
void ip_cmsg_recv_offset(msghdr* m, skbuff* skb, int offset);
void ipv4_pktinfo_prepare(const struct sock* sk, skbuff* skb);
void ip_icmp_error(struct sock* sk, skbuff* skb, int err, u16 port, u32 info, u8* payload);
void ip_local_error(struct sock* sk, int err, u32 daddr, u16 dport, u32 info);
int ip_recv_error(struct sock* sk, msghdr* m, int len, int* addr_len);

// The socket's cached route, checked; null when none or no longer valid.
ip_route_entry* sk_dst_check_rt(struct sock* sk);
void sk_dst_set_rt(struct sock* sk, ip_route_entry* rt);
void sk_dst_reset(struct sock* sk);

// The input route of received packets, cached so that early
// demultiplexing can skip the route lookup of the next ones. Set takes a
// reference on the packet's route (none: nothing is cached); the check
// keeps the cached one only while it is valid and `ifindex` is the
// interface it was learnt on, releasing it otherwise.
void inet_sk_rx_dst_set(struct sock* sk, skbuff* skb);
// Makes sure a connected socket has a valid route: 0 or the lookup's error.
int inet_sk_rebuild_header(struct sock* sk);
dst* inet_sk_rx_dst_check(struct sock* sk, int ifindex);
// Attaches the cached input route to a packet that came in on `ifindex`
// when it is valid there (with a reference of the packet's own).
void inet_sk_rx_dst_attach(struct sock* sk, skbuff* skb, int ifindex);

// The socket ops of IPv4 datagram sockets that have a transport behind
// them (raw and echo sockets).
extern const socket_ops inet_sockraw_ops;
void raw_init();
void ping_init();
}
