// Start-up entry points of the IPv4 layer's parts.
#pragma once

struct net;
struct ip_route_entry;
struct ipv4_flow_key;
struct sock;
struct seq_file;
struct skbuff;
struct nla_policy;

// net/ipv4/fib_frontend: the attribute policy of IPv4 route messages.
extern const nla_policy rtm_ipv4_policy[];

// net/ipv4/route: the global "net/ipv4/route" table.
void ip_static_sysctl_init();
// net/ipv4: the system-wide and per-namespace "net/ipv4" tables.
int ipv4_sysctl_register(net* ns);
// net/ipv4/proc: /proc/net/snmp, netstat and sockstat.
int ip_proc_init();
// net/ipv4/ip_output: the identification table.
void ip_output_init();
// net/ipv4/ip_output: the flow key that routes the socket's segments.
void ip_sk_flow_key(const sock* sk, ipv4_flow_key* fl);
// net/ipv4/ip_output: the routing TOS of the socket's flows: its TOS bits,
// and on-link only under SO_DONTROUTE.
unsigned char ip_sock_rt_tos(const sock* sk);
// net/ipv4/ip_output: the socket's output route, looked up again when the
// cached one went stale; the caller holds a reference.
ip_route_entry* ip_sk_route(sock* sk);
// net/ipv4/proc: the socket listings' header and one socket's line
// (/proc/net/udp, udplite, icmp), each padded to 127 characters.
void ip_seq_sock_header(seq_file* seq);
void ip_seq_sock_line(seq_file* seq, int bucket, sock* sk);
// net/ipv4/ping: an ICMP error quoting an echo request; the quoted ICMP
// header is `offset` bytes past the data.
void ping_err(skbuff* skb, int offset, u32 info);
