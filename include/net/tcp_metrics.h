// The TCP metrics cache: per-peer values that closing connections store
// and new connections start from.
#pragma once
#include <ulvek/types.h>

struct sock;
struct inet_timewait_sock;
struct genl_family;
struct fastopen_cookie;
struct request_sock;
struct dst;

// An address of the cache: IPv4 in the first word, or IPv6; its family.
struct tcpm_addr {
    u32 addr[4];
    u16 family;
};

extern int sysctl_tcp_no_metrics_save;

// A connection entering TIME-WAIT leaves its peer's last timestamp (and
// its time) in the cache, unless a newer one is there; false when there
// is no entry to leave it in.
bool tcp_remember_stamp(struct sock* sk);
// The same from a time-wait sock that took its peer's FIN (the entry is
// looked up, not made).
bool tcp_tw_remember_stamp(inet_timewait_sock* tw);
// Whether the cache vouches for the peer of `req`. With `paws_check`
// (time-wait sockets are recycled): unless its peer left a timestamp in
// the last minute that the SYN does not reach (within 1), or carries
// none. Without: only when an earlier connection left both an RTT and a
// timestamp of the peer.
bool tcp_peer_is_proven(const request_sock* req, const dst* d, bool paws_check);
// A connect to a peer that closed a recycled time-wait in the last
// minute starts from that peer's last timestamp, so that PAWS holds
// across the incarnations.
void tcp_fetch_timewait_stamp(struct sock* sk, const dst* d);
// A closing connection stores what it learned of its peer.
void tcp_update_metrics(struct sock* sk);
// A connection just established starts from what the cache holds.
void tcp_init_metrics(struct sock* sk);
// A client's Fast Open knowledge of its peer: the MSS and cookie it
// learned, its SYNs lost in a row and when the last was.
void tcp_fastopen_cache_get(struct sock* sk, u16* mss, fastopen_cookie* cookie, int* syn_loss,
                            unsigned long* last_syn_loss);
void tcp_fastopen_cache_set(struct sock* sk, u16 mss, const fastopen_cookie* cookie, bool syn_lost);
void tcp_metrics_init();
// The generic-netlink family "tcp_metrics": command 1 gets or dumps
// entries, command 2 deletes them.
extern genl_family tcp_metrics_nl_family;
// Forgets every entry (readers keep theirs until a grace period ends).
void tcp_metrics_flush_all();
// "tcpmhash_entries=": 1 when taken.
int tcp_metrics_set_hash_entries(const char* str);
// The table's size (log2) for a requested number of buckets (0: by the
// memory size in pages).
unsigned tcp_metrics_hash_log_for(unsigned entries, unsigned long ram_pages);
