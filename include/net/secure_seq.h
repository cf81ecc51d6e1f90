// Values an off-path attacker must not predict, keyed by a secret drawn
// once from the random pool.
#pragma once

#include <ulvek/types.h>

extern "C" {
// Where a connect from saddr to daddr:dport (addresses and port in network
// order) starts its search of the local port range.
u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport);
// The same for IPv6 (addresses as four words each, network order).
u32 secure_ipv6_port_ephemeral(const u32* saddr, const u32* daddr, u16 dport);
// The initial sequence number of a TCP connection from saddr:sport to
// daddr:dport (network order): keyed by the tuple, moving with the clock
// so that a new incarnation of a connection starts past the old one's.
u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport);
// The same for IPv6 (addresses as four words each, network order).
u32 secure_tcpv6_sequence_number(const u32* saddr, const u32* daddr, u16 sport, u16 dport);
}
