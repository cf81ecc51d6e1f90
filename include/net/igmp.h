// IPv4 multicast membership of sockets.
#pragma once

#include <ulvek/types.h>

struct sock;

// Whether the socket's memberships and source filters let a datagram from
// rmt_addr to the group loc_addr through on interface dif.
bool ip_mc_sf_allow(const sock* sk, u32 loc_addr, u32 rmt_addr, int dif);
