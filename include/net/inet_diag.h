// Inet socket diagnostics: the per-protocol handler table, the filter
// program and the dump and lookup walks that connection-socket protocols
// share.
#pragma once

#include <net/inet_hashtables.h>
#include <net/netlink.h>
#include <uapi/ulvek/inet_diag.h>

struct inet_connection_sock;

struct diag_proto_handler {
    void (*dump)(skbuff* skb, netlink_callback* cb, const diag_request* r, const nlattr* bc);
    int (*dump_one)(skbuff* in_skb, const nlmsghdr* nlh, const diag_request* r);
    void (*get_info)(struct sock* sk, diag_reply* r, void* info);
    u16 protocol;
};

// What a filter program tests of one socket or request; ports in host
// order, addresses as 1 (IPv4) or 4 (IPv6) words.
struct diag_bc_entry {
    u16 family;
    const u32* saddr;
    const u32* daddr;
    u16 sport;
    u16 dport;
    u8 userlocks;
};

extern "C" {
__must_check int inet_diag_register(const diag_proto_handler* h);
void inet_diag_unregister(const diag_proto_handler* h);

// A program's length is checked before any use: every jump forward, onto
// an operation, and the walk ends at the end. 0 or -EINVAL.
__must_check int inet_diag_bc_audit(const void* bc, int len);
// Whether an audited program accepts the entry.
bool inet_diag_bc_run(const void* bc, int len, const diag_bc_entry* entry);
// A full socket through the request's filter (none: accepted).
bool inet_diag_bc_sk(const nlattr* bc, struct sock* sk);

int inet_sk_diag_fill(struct sock* sk, inet_connection_sock* icsk, skbuff* skb, const diag_request* r, u32 portid,
                      u32 seq, u16 nlmsg_flags, const nlmsghdr* unlh);
void inet_diag_dump_icsk(inet_hashinfo* h, skbuff* skb, netlink_callback* cb, const diag_request* r,
                         const nlattr* bc);
int inet_diag_dump_one_icsk(inet_hashinfo* h, skbuff* in_skb, const nlmsghdr* nlh, const diag_request* r);
}
