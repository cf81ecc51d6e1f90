// The IPv4 part of a socket: source address and port, unicast TTL, TOS,
// the path-MTU mode and the header-include and error-queue switches, and
// the datagram builder the IPv4 datagram sockets share.
#pragma once

#include <net/sock.h>
#include <ulvek/types.h>

struct ip_route_entry;
struct ipv4_flow_key;

struct inet_sock {
    struct sock sk;
    u32 inet_saddr;  // source address of what the socket sends
    u16 inet_sport;  // network order
    s16 uc_ttl;      // -1: the route's
    u8 tos;
    u8 pmtudisc;
    u8 hdrincl : 1, recverr : 1, mc_loop : 1;
    u16 inet_id;  // identification counter of a connected socket
};

static inline inet_sock* inet_sk(const struct sock* sk) {
    return reinterpret_cast<inet_sock*>(const_cast<struct sock*>(sk));
}

// Path-MTU modes (IP_MTU_DISCOVER).
enum : u8 { IP_PMTUDISC_DONT = 0, IP_PMTUDISC_WANT = 1, IP_PMTUDISC_DO = 2, IP_PMTUDISC_PROBE = 3 };

// Socket options at level 0 this layer takes so far.
constexpr int IP_TOS = 1;
constexpr int IP_TTL = 2;
constexpr int IP_HDRINCL = 3;
constexpr int IP_RECVERR = 11;
constexpr int IP_MTU_DISCOVER = 10;
constexpr int SOL_IP = 0;
constexpr int SOL_RAW = 255;
constexpr int ICMP_FILTER = 1;

extern "C" {
// Builds one datagram of `len` bytes from the message behind a header the
// system writes (hdrlen bytes of the payload come from `head` first, for
// ICMP headers the caller fixes up) and sends it on the route (whose
// reference the packet takes). Fragments when larger than the path MTU.
int ip_send_datagram(struct sock* sk, ip_route_entry* rt, const ipv4_flow_key* fl, msghdr* m, size_t len,
                     const u8* head, unsigned headlen, bool icmp_checksum);
int ip_recv_datagram(struct sock* sk, msghdr* m, size_t len, int noblock, int flags, int* addr_len,
                     bool whole_length);
int ip_msg_daddr(struct sock* sk, msghdr* m, u32* daddr, bool family_0_ok);
int ip_setsockopt(struct sock* sk, int level, int optname, char* optval, unsigned optlen);
int ip_getsockopt(struct sock* sk, int level, int optname, char* optval, int* optlen);
// The socket ops of IPv4 datagram sockets that have a transport behind
// them (raw and echo sockets).
extern const socket_ops inet_sockraw_ops;
void raw_init();
void ping_init();
}
