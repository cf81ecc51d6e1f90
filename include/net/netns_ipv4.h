// The IPv4 state of a network namespace.
#pragma once

#include <asm/atomic.h>
#include <net/inet_frag.h>
#include <ulvek/list.h>
#include <ulvek/seqlock.h>
#include <ulvek/types.h>

struct ipv4_devconf;
struct fib_table;
struct rule_family_ops;
struct sock;
struct sysctl_header;

struct netns_ipv4 {
    ipv4_devconf* devconf_all;
    ipv4_devconf* devconf_dflt;
    sysctl_header* forw_hdr;
    sysctl_header* ipv4_hdr;
    sysctl_header* route_hdr;
    hash_list_head* fib_table_hash;  // 256 buckets by table id
    fib_table* fib_local;
    fib_table* fib_main;
    fib_table* fib_default;
    bool custom_rules_active;  // set once a rule is added or deleted: lookups then walk the rules
    rule_family_ops* rules_ops;
    sock* fibnl;
    sock** tcp_sk;  // TCP's control socket of each possible CPU
    atomic_t dev_addr_genid;
    atomic_t rt_genid;
    atomic_t fnhe_genid;  // next-hop exceptions older than this are reset on use
    int sysctl_icmp_echo_ignore_all;
    int sysctl_icmp_echo_ignore_broadcasts;
    int sysctl_icmp_ignore_bogus_error_responses;
    int sysctl_icmp_errors_use_inbound_ifaddr;
    int sysctl_icmp_ratelimit;
    int sysctl_icmp_ratemask;
    int sysctl_tcp_ecn;
    int sysctl_ip_no_pmtu_disc;
    int sysctl_ip_fwd_use_pmtu;
    int sysctl_ip_nonlocal_bind;
    int sysctl_fwmark_reflect;
    int sysctl_tcp_fwmark_accept;
    int sysctl_tcp_mtu_probing;
    int sysctl_tcp_base_mss;
    seqlock ip_local_ports_lock;  // guards: both ranges, for readers
    int ip_local_ports[2];
    int ping_group_range[2];
    unsigned long* sysctl_local_reserved_ports;
    frags_net_state frags;  // reassembly's memory and limits
};
