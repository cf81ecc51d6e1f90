// Values an off-path attacker must not predict, keyed by a secret drawn
// once from the random pool.
#pragma once

#include <ulvek/types.h>

extern "C" {
// Where a connect from saddr to daddr:dport (addresses and port in network
// order) starts its search of the local port range.
u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport);
}
