// ICMP for IPv4: message types, the error-number table of unreachable
// codes, and the calls every IPv4 part uses to report an error.
#pragma once

#include <ulvek/types.h>

struct skbuff;
struct net;

struct icmphdr {
    u8 type;
    u8 code;
    u16 checksum;
    union {
        struct {
            u16 id;
            u16 sequence;
        } echo;
        u32 gateway;
        struct {
            u16 unused;
            u16 mtu;
        } frag;
        u8 pointer;
    } un;
};
static_assert(sizeof(icmphdr) == 8);

enum : u8 {
    ICMP_ECHOREPLY = 0,
    ICMP_DEST_UNREACH = 3,
    ICMP_SOURCE_QUENCH = 4,
    ICMP_REDIRECT = 5,
    ICMP_ECHO = 8,
    ICMP_TIME_EXCEEDED = 11,
    ICMP_PARAMETERPROB = 12,
    ICMP_TIMESTAMP = 13,
    ICMP_TIMESTAMPREPLY = 14,
    ICMP_INFO_REQUEST = 15,
    ICMP_INFO_REPLY = 16,
    ICMP_ADDRESS = 17,
    ICMP_ADDRESSREPLY = 18,
    NR_ICMP_TYPES = 18,
};

// Unreachable codes.
enum : u8 {
    ICMP_NET_UNREACH = 0,
    ICMP_HOST_UNREACH = 1,
    ICMP_PROT_UNREACH = 2,
    ICMP_PORT_UNREACH = 3,
    ICMP_FRAG_NEEDED = 4,
    ICMP_SR_FAILED = 5,
    ICMP_NET_UNKNOWN = 6,
    ICMP_HOST_UNKNOWN = 7,
    ICMP_HOST_ISOLATED = 8,
    ICMP_NET_ANO = 9,
    ICMP_HOST_ANO = 10,
    ICMP_NET_UNR_TOS = 11,
    ICMP_HOST_UNR_TOS = 12,
    ICMP_PKT_FILTERED = 13,
    ICMP_PREC_VIOLATION = 14,
    ICMP_PREC_CUTOFF = 15,
    NR_ICMP_UNREACH = 15,
};
// Redirect codes.
enum : u8 { ICMP_REDIR_NET = 0, ICMP_REDIR_HOST = 1, ICMP_REDIR_NETTOS = 2, ICMP_REDIR_HOSTTOS = 3 };
// Time-exceeded codes.
enum : u8 { ICMP_EXC_TTL = 0, ICMP_EXC_FRAGTIME = 1 };

struct icmp_err {
    int errno_;
    bool fatal;
};

extern "C" {
extern const icmp_err icmp_err_convert[NR_ICMP_UNREACH + 1];
// Sends an error about a received or locally built packet; silent on any
// failure. info is in network order.
void icmp_send(skbuff* skb_in, int type, int code, u32 info);
void icmp_out_count(net* ns, u8 type);
bool icmp_global_allow();
void icmp_init();
// The ping socket receive of echo replies, when ping sockets exist.
extern bool (*icmp_echoreply_handler)(skbuff* skb);
}

