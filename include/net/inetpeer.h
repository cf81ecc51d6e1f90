// Long-lived facts about remote IPv4 hosts: the rate-limit state of the
// ICMP answers and redirects this host sends them.
#pragma once

#include <asm/atomic.h>
#include <ulvek/types.h>

struct inet_peer {
    inet_peer* next;
    u32 daddr;  // network order
    atomic_t refcnt;
    atomic_t rid;  // fragments received from the host, for reassembly's distance check
    u32 rate_tokens;
    unsigned long rate_last;
    unsigned long dtime;  // last release
};

extern "C" {
// The peer of an address, with a reference; created when asked and memory
// allows. Null otherwise.
inet_peer* inet_getpeer(u32 daddr, bool create);
void inet_putpeer(inet_peer* p);
// Token bucket per peer: true when a message may go now.
bool inet_peer_xrlim_allow(inet_peer* peer, int timeout);
int inet_peer_count();
void inet_peer_flush();
}

// The store's default threshold for a box of this many pages of RAM: the
// smaller the box, the fewer records it keeps.
int inet_peer_threshold_for(unsigned long ram_pages, int threshold);
// Start-up: scales inet_peer_threshold to the RAM present.
void inet_initpeers();
