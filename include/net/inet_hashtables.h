// The connection lookup tables: established sockets by four-tuple, bound
// local ports with their owners, and listeners by port.
#pragma once

#include <net/sock.h>
#include <ulvek/list.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

struct net;
struct kmem_cache;
struct inet_timewait_sock;
struct inet_timewait_death_row;

// One local port in use and the sockets bound to it.
// The fast flags let a bind skip the owners' walk: 1 when every owner that
// came through bind allowed the sharing, -1 when only connects made it.
struct inet_bind_bucket {
    u16 port;               // host order
    s8 fast_reuse;          // 1: every owner reuses addresses and none listened when it bound
    s8 fast_reuseport;      // 1: every owner reuses the port, all of user fast_uid
    u32 fast_uid;
    int owner_count;        // full socks on owners (time-wait ones are not counted)
    hash_list_link node;    // chain of its bind-table bucket
    hash_list_head owners;  // socks by sk_bind_node
};

struct inet_bind_hashbucket {
    spinlock lock;  // guards: chain and the owners lists of its buckets
    hash_list_head chain;
};

constexpr unsigned INET_LHTABLE_SIZE = 32;

// Lookups walk the chains below under RCU without their locks; writers
// hold the locks. Each chain ends in a marker naming its bucket (the
// listening ones from LISTENING_NULLS_BASE), so that a walk that followed
// a sock freed and rehashed elsewhere notices it and starts again.
constexpr unsigned LISTENING_NULLS_BASE = 1u << 29;

struct inet_listen_hashbucket {
    spinlock lock;  // guards: head
    hlist_nulls_head head;  // listeners by sk_nulls_node
};

struct inet_ehash_bucket {
    hlist_nulls_head chain;  // established, connecting and time-wait socks by sk_nulls_node
};

struct inet_hashinfo {
    inet_ehash_bucket* established_hash;
    spinlock* established_locks;
    unsigned established_mask;
    unsigned established_lock_mask;
    inet_bind_hashbucket* bind_hash;
    unsigned bind_hash_size;
    kmem_cache* bind_bucket_cache;  // "tcp_bind_bucket"
    inet_listen_hashbucket listening_hash[INET_LHTABLE_SIZE];
    atomic_t bound_sockets;  // socks bound to a port of this table
};

static inline spinlock* inet_ehash_lockp(inet_hashinfo* h, u32 hash) { return &h->established_locks[hash & h->established_lock_mask]; }
static inline unsigned inet_lhashfn(u16 port) { return port & (INET_LHTABLE_SIZE - 1); }
static inline unsigned inet_bhashfn(u16 port, unsigned size) { return port & (size - 1); }

extern "C" {
void inet_hashinfo_init(inet_hashinfo* h);
// The four-tuple hash with the table's random seed; ports in host order
// (lport) and network order (fport).
u32 inet_ehashfn(u32 laddr, u16 lport, u32 faddr, u16 fport);

// Lookups return a held sock (sock_put when done) or null.
struct sock* __inet_lookup_established(inet_hashinfo* h, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif);
struct sock* __inet_lookup_listener(inet_hashinfo* h, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif);

void inet_hash(struct sock* sk);
void inet_unhash(struct sock* sk);
// Adds an established (or connecting) sock to the established table; a
// time-wait sock of the same tuple that it replaces leaves in the same
// section. The references the time-wait sock lost with it.
int __inet_hash_nolisten(struct sock* sk, inet_timewait_sock* tw = nullptr);
// Checks that no entry holds sk's four-tuple with local port `port` and
// hashes sk in the same section (a time-wait entry TCP lets sk take over
// leaves it then: handed back referenced in *twp, or ended here without
// twp). 0 or -EADDRNOTAVAIL.
int __inet_check_established(inet_timewait_death_row* death_row, struct sock* sk, u16 port,
                             inet_timewait_sock** twp);
// Picks a free local port for a connecting sock whose four-tuple is then
// unique, binds and hashes it. 0 or -EADDRNOTAVAIL.
int inet_hash_connect(inet_timewait_death_row* death_row, struct sock* sk);
// The search itself, for either family: from `port_offset` (keyed by the
// family's addresses), with the family's four-tuple check and insert.
using inet_check_established_fn = int (*)(inet_timewait_death_row* death_row, struct sock* sk, u16 port,
                                          inet_timewait_sock** twp);
using inet_hash_fn = int (*)(struct sock* sk, inet_timewait_sock* tw);
int __inet_hash_connect(inet_timewait_death_row* death_row, struct sock* sk, u32 port_offset,
                        inet_check_established_fn check, inet_hash_fn hash);
// Binds a sock to `snum` (0: pick an ephemeral port) under the address-
// and port-reuse rules. 0 or -EADDRINUSE.
int inet_csk_get_port(struct sock* sk, u16 snum);
// Whether another owner of `tb` keeps `sk` from its port; `relax` lets two
// address-reusing socks share a port whatever their addresses.
bool inet_csk_bind_conflict(const struct sock* sk, const inet_bind_bucket* tb, bool relax);
// A child takes its local port: its listener's bucket, or for a connection
// redirected to another port that port's. 0 or -ENOMEM (nothing bound).
int __inet_inherit_port(struct sock* sk, struct sock* child);
void inet_put_port(struct sock* sk);
// A bucket is freed only with no owners, so the cache keeps its objects in
// that state (and, having a constructor, stays a cache of its own whose
// count in /proc/slabinfo shows ports never given back).
void inet_bind_bucket_ctor(void* obj);
// Frees a bind bucket that has no owners left; its chain's lock is held.
void inet_bind_bucket_destroy(inet_hashinfo* h, inet_bind_bucket* tb);
}
