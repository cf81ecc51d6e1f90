// The connection lookup tables: four-tuple lookups of established sockets,
// listener lookups by best match, hashing and unhashing, local port
// binding with its reuse rules, and the ephemeral port search of connect.
// The walks are <net/inet_hashtables_walk.h>'s; writers hold the bucket
// locks.
#include <net/inet_hashtables.h>
#include <net/inet_hashtables_walk.h>
#include <net/inet_ports.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/secure_seq.h>
#include <net/sock_reuseport.h>
#include <net/tcp.h>
#include <uapi/ulvek/in.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/random.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>

namespace {

u32 ehash_secret;

inet_bind_bucket* inet_bind_bucket_create(inet_hashinfo* h, inet_bind_hashbucket* head, u16 port) {
    auto* tb = static_cast<inet_bind_bucket*>(kmem_cache_alloc(h->bind_bucket_cache, GFP_ATOMIC));
    if (!tb) return nullptr;
    tb->port = port;
    tb->fast_reuse = 0;
    tb->fast_reuseport = 0;
    tb->fast_uid = 0;
    hlist_add_head(&tb->node, &head->chain);
    return tb;
}

inet_bind_bucket* bind_bucket_find(inet_bind_hashbucket* head, u16 port) {
    for (hash_list_link* n = head->chain.first; n; n = n->next) {
        inet_bind_bucket* b = hlist_entry(n, inet_bind_bucket, node);
        if (b->port == port) return b;
    }
    return nullptr;
}

void inet_bind_hash(struct sock* sk, inet_bind_bucket* tb, u16 port) {
    atomic_inc(&tcp_hashinfo.bound_sockets);
    tb->owner_count++;
    sk->sk_num = port;
    inet_sk(sk)->inet_sport = htons(port);
    hlist_add_head(&sk->sk_bind_node, &tb->owners);
    inet_csk(sk)->bind_bucket = tb;
}

// Score of a listener for a segment to daddr on dif: -1 no match.
int listener_score(const struct sock* sk, u32 daddr, u16 hnum, int dif) {
    if (sk->sk_num != hnum) return -1;
    int score = sk->sk_family == AF_INET ? 2 : 1;
    if (sk->sk_rcv_saddr) {
        if (sk->sk_rcv_saddr != daddr) return -1;
        score += 4;
    }
    if (sk->sk_bound_dev_if) {
        if (sk->sk_bound_dev_if != dif) return -1;
        score += 4;
    }
    return score;
}

// Whether a bucket's owners all share with `sk` without a walk of them.
bool fast_reuse_ok(const inet_bind_bucket* tb, const struct sock* sk, u32 uid) {
    return (tb->fast_reuse > 0 && sk_reuseaddr(sk) && sk->sk_state != TCP_LISTEN) ||
           (tb->fast_reuseport > 0 && sk_reuseport(sk) && tb->fast_uid == uid);
}

// A bucket that bind made or joined: connects never share its port.
bool bound_by_bind(const inet_bind_bucket* tb) { return tb->fast_reuse >= 0 || tb->fast_reuseport >= 0; }

}  // namespace

void inet_bind_bucket_ctor(void* obj) {
    auto* tb = static_cast<inet_bind_bucket*>(obj);
    tb->owner_count = 0;
    tb->owners.first = nullptr;
}

void inet_bind_bucket_destroy(inet_hashinfo* h, inet_bind_bucket* tb) {
    if (tb->owners.first) return;
    __hlist_del(&tb->node);
    kmem_cache_free(h->bind_bucket_cache, tb);
}

u32 inet_ehashfn(u32 laddr, u16 lport, u32 faddr, u16 fport) {
    ip_seed_once(&ehash_secret);
    return jhash_3words(laddr, faddr, static_cast<u32>(lport) << 16 | fport, ehash_secret);
}

void inet_hashinfo_init(inet_hashinfo* h) {
    atomic_set(&h->bound_sockets, 0);
    for (unsigned i = 0; i < INET_LHTABLE_SIZE; i++) {
        spin_lock_init(&h->listening_hash[i].lock);
        INIT_HLIST_NULLS_HEAD(&h->listening_hash[i].head, LISTENING_NULLS_BASE + i);
    }
}

namespace {

// Whether an established-table entry (full or time-wait sock) whose stored
// hash matched is the one for this segment.
bool established_match(const struct sock* sk, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif) {
    if (sk->sk_daddr != saddr || sk->sk_rcv_saddr != daddr || sk->sk_dport != sport || sk->sk_num != hnum)
        return false;
    int bound = sk->sk_bound_dev_if;
    return !bound || bound == dif;
}

}  // namespace

struct sock* __inet_lookup_established(inet_hashinfo* h, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif) {
    return inet_ehash_lookup(h, inet_ehashfn(daddr, hnum, saddr, sport),
                             [&](const struct sock* sk) { return established_match(sk, saddr, sport, daddr, hnum, dif); });
}

struct sock* __inet_lookup_listener(inet_hashinfo* h, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif) {
    return inet_listener_lookup(
        h, hnum, [&](const struct sock* sk) { return listener_score(sk, daddr, hnum, dif); },
        [&] { return inet_ehashfn(daddr, hnum, saddr, sport); });
}

int __inet_hash_nolisten(struct sock* sk, inet_timewait_sock* tw) {
    inet_hashinfo* h = &tcp_hashinfo;
    sk->sk_hash = inet_ehashfn(sk->sk_rcv_saddr, sk->sk_num, sk->sk_daddr, sk->sk_dport);
    spinlock* lock = inet_ehash_lockp(h, sk->sk_hash);
    int refs = 0;
    spin_lock_bh(lock);
    hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &h->established_hash[sk->sk_hash & h->established_mask].chain);
    // The connection it takes over leaves in the same section: a segment
    // for the tuple finds one of the two, and never both hashed for long.
    if (tw) {
        WARN_ON(tw->sk_hash != sk->sk_hash);
        refs = inet_twsk_unhash(tw);
    }
    spin_unlock_bh(lock);
    sock_prot_inuse_add(sk->sk_prot, 1);
    return refs;
}

void inet_hash(struct sock* sk) {
    if (sk->sk_state == TCP_CLOSE) return;
    if (sk->sk_state != TCP_LISTEN) {
        __inet_hash_nolisten(sk, nullptr);
        return;
    }
    inet_listen_hashbucket* ilb = &tcp_hashinfo.listening_hash[inet_lhashfn(sk->sk_num)];
    spin_lock_bh(&ilb->lock);
    hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &ilb->head);
    spin_unlock_bh(&ilb->lock);
    sock_prot_inuse_add(sk->sk_prot, 1);
}

void inet_unhash(struct sock* sk) {
    if (hlist_nulls_unhashed(&sk->sk_nulls_node)) return;
    spinlock* lock = sk->sk_state == TCP_LISTEN ? &tcp_hashinfo.listening_hash[inet_lhashfn(sk->sk_num)].lock
                                                : inet_ehash_lockp(&tcp_hashinfo, sk->sk_hash);
    spin_lock_bh(lock);
    if (!hlist_nulls_unhashed(&sk->sk_nulls_node)) {
        hlist_nulls_del_init_rcu(&sk->sk_nulls_node);
        sock_prot_inuse_add(sk->sk_prot, -1);
    }
    spin_unlock_bh(lock);
}

// Two owners of a port conflict when their devices and addresses overlap,
// unless both reuse addresses and the other does not listen, or both reuse
// the port and the other is in TIME-WAIT or has the same user. Without
// `relax` two address-reusing socks conflict on overlapping addresses too,
// so that a port search prefers a port nobody shares.
bool inet_csk_bind_conflict(const struct sock* sk, const inet_bind_bucket* tb, bool relax) {
    struct sock* me = const_cast<struct sock*>(sk);
    bool reuse = sk_reuseaddr(sk), reuseport = sk_reuseport(sk);
    u32 uid = reuseport ? sock_i_uid(me) : 0;
    for (hash_list_link* n = tb->owners.first; n; n = n->next) {
        struct sock* sk2 = hlist_entry(n, struct sock, sk_bind_node);
        if (sk2 == sk) continue;
        if (sk->sk_bound_dev_if && sk2->sk_bound_dev_if && sk->sk_bound_dev_if != sk2->sk_bound_dev_if) continue;
        bool addr_overlap = !sk->sk_rcv_saddr || !sk2->sk_rcv_saddr || sk->sk_rcv_saddr == sk2->sk_rcv_saddr;
        if (!addr_overlap) continue;
        bool both_reuse = reuse && sk_reuseaddr(sk2) && sk2->sk_state != TCP_LISTEN;
        // A time-wait sock has only the common fields: no user to ask.
        bool share_port = reuseport && sk_reuseport(sk2) &&
                          (sk2->sk_state == TCP_TIME_WAIT || sock_i_uid(sk2) == uid);
        if (!both_reuse && !share_port) return true;
        if (!relax && both_reuse) return true;
    }
    return false;
}

namespace {

enum class pick { none, found, candidate };

// One pass of the ephemeral search from a random port. A free port is
// taken at once (*tbp null); else a port already bound that does not
// conflict, or the least shared one whose owners let the sock in. The
// found port's chain stays locked in *headp.
pick search_port(struct sock* sk, u32 uid, u16* port, inet_bind_hashbucket** headp, inet_bind_bucket** tbp) {
    inet_hashinfo* h = &tcp_hashinfo;
    int low, high;
    inet_get_local_port_range(&init_net, &low, &high);
    int range = high - low + 1;
    int remaining = range;
    int rover = static_cast<int>(prandom_u32() % static_cast<u32>(remaining)) + low;
    int smallest_size = -1, smallest_rover = rover;
    for (; remaining > 0; remaining--, rover = rover >= high ? low : rover + 1) {
        u16 p = static_cast<u16>(rover);
        if (inet_is_local_reserved_port(&init_net, p)) continue;
        inet_bind_hashbucket* head = &h->bind_hash[inet_bhashfn(p, h->bind_hash_size)];
        spin_lock_bh(&head->lock);
        inet_bind_bucket* tb = bind_bucket_find(head, p);
        bool take = !tb;
        if (tb && fast_reuse_ok(tb, sk, uid) && (tb->owner_count < smallest_size || smallest_size == -1)) {
            smallest_size = tb->owner_count;
            smallest_rover = rover;
            // With more socks bound than ports in the range sharing is
            // due anyway: the first least shared port will do.
            take = atomic_read(&h->bound_sockets) > range && !inet_csk(sk)->af_ops->bind_conflict(sk, tb, false);
        }
        if (!take && tb) take = !inet_csk(sk)->af_ops->bind_conflict(sk, tb, false);
        if (take) {
            *port = p;
            *headp = head;
            *tbp = tb;
            return pick::found;
        }
        spin_unlock_bh(&head->lock);
    }
    if (smallest_size == -1) return pick::none;
    *port = static_cast<u16>(smallest_rover);
    return pick::candidate;
}

}  // namespace

int inet_csk_get_port(struct sock* sk, u16 snum) {
    inet_hashinfo* h = &tcp_hashinfo;
    u32 uid = sock_i_uid(sk);
    bool reuse = sk_reuseaddr(sk) && sk->sk_state != TCP_LISTEN;
    bool from_search = !snum;
    int attempts = 5;
    for (;;) {
        u16 port = snum;
        inet_bind_hashbucket* head = nullptr;
        inet_bind_bucket* tb = nullptr;
        // Only a search that fell back to its least shared port may retry.
        bool candidate = false;
        if (from_search) {
            pick r = search_port(sk, uid, &port, &head, &tb);
            if (r == pick::none) return -EADDRINUSE;
            candidate = r == pick::candidate;
        }
        if (!head) {
            head = &h->bind_hash[inet_bhashfn(port, h->bind_hash_size)];
            spin_lock_bh(&head->lock);
            tb = bind_bucket_find(head, port);
        }
        // A port found free or without conflict by the search needs no
        // second check.
        bool checked = from_search && !candidate;
        if (tb && tb->owners.first && !checked && sk_reuse_mode(sk) != SK_FORCE_REUSE &&
            !(fast_reuse_ok(tb, sk, uid) && !candidate) && inet_csk(sk)->af_ops->bind_conflict(sk, tb, true)) {
            bool may_share = reuse || (tb->fast_reuseport > 0 && sk_reuseport(sk) && tb->fast_uid == uid);
            spin_unlock_bh(&head->lock);
            if (may_share && candidate && --attempts >= 0) continue;
            return -EADDRINUSE;
        }
        if (!tb) tb = inet_bind_bucket_create(h, head, port);
        if (!tb) {
            spin_unlock_bh(&head->lock);
            return -EADDRINUSE;
        }
        if (!tb->owners.first) {
            tb->fast_reuse = reuse ? 1 : 0;
            tb->fast_reuseport = sk_reuseport(sk) ? 1 : 0;
            tb->fast_uid = sk_reuseport(sk) ? uid : 0;
        } else {
            if (!reuse) tb->fast_reuse = 0;
            if (!sk_reuseport(sk) || tb->fast_uid != uid) tb->fast_reuseport = 0;
        }
        if (!inet_csk(sk)->bind_bucket) inet_bind_hash(sk, tb, port);
        WARN_ON(inet_csk(sk)->bind_bucket != tb);
        spin_unlock_bh(&head->lock);
        return 0;
    }
}

int __inet_inherit_port(struct sock* sk, struct sock* child) {
    inet_hashinfo* h = &tcp_hashinfo;
    u16 port = child->sk_num;
    inet_bind_hashbucket* head = &h->bind_hash[inet_bhashfn(port, h->bind_hash_size)];
    spin_lock(&head->lock);
    inet_bind_bucket* tb = inet_csk(sk)->bind_bucket;
    if (tb->port != port) {
        // Redirected to a port other than the listener's.
        tb = bind_bucket_find(head, port);
        if (!tb) tb = inet_bind_bucket_create(h, head, port);
        if (!tb) {
            spin_unlock(&head->lock);
            return -ENOMEM;
        }
    }
    inet_bind_hash(child, tb, port);
    spin_unlock(&head->lock);
    return 0;
}

void inet_put_port(struct sock* sk) {
    inet_hashinfo* h = &tcp_hashinfo;
    inet_bind_bucket* tb = inet_csk(sk)->bind_bucket;
    if (!tb) return;
    inet_bind_hashbucket* head = &h->bind_hash[inet_bhashfn(sk->sk_num, h->bind_hash_size)];
    spin_lock_bh(&head->lock);
    __hlist_del(&sk->sk_bind_node);
    sk->sk_bind_node.pprev = nullptr;
    tb->owner_count--;
    atomic_dec(&h->bound_sockets);
    // The source port stays for a reset sent after the unbinding.
    inet_csk(sk)->bind_bucket = nullptr;
    sk->sk_num = 0;
    inet_bind_bucket_destroy(h, tb);
    spin_unlock_bh(&head->lock);
}

namespace {

// The time-wait sock whose four-tuple a connection took over ends now; the
// caller's reference goes with it.
void end_reused(inet_timewait_death_row* death_row, inet_timewait_sock* tw) {
    if (!tw) return;
    inet_twsk_deschedule(tw, death_row);
    inet_twsk_put(tw);
}

}  // namespace

int __inet_check_established(inet_timewait_death_row* death_row, struct sock* sk, u16 port,
                             inet_timewait_sock** twp) {
    return inet_check_established_in(
        death_row, sk, port, inet_ehashfn(sk->sk_rcv_saddr, port, sk->sk_daddr, sk->sk_dport), twp,
        [&](const struct sock* e) {
            return established_match(e, sk->sk_daddr, sk->sk_dport, sk->sk_rcv_saddr, port, sk->sk_bound_dev_if);
        });
}

// Moves on by the ports each connect tried, so that connects to one
// destination walk on through the range rather than retrying the same
// ports; shared by every connect (a lost update only shifts the start).
static constinit u32 port_search_hint;

// A connecting sock bound to no port takes the first port of the range
// whose four-tuple is unused, searching from a keyed hash of its addresses
// and destination port plus the hint; a port bound by others only through
// connect may be shared when the tuple differs. A tuple in TIME-WAIT
// counts as unused when TCP lets the new connection take it over; the
// time-wait ends once the new one is hashed.
// The family gives the search's keyed start and its own check and insert.
int __inet_hash_connect(inet_timewait_death_row* death_row, struct sock* sk, u32 port_offset,
                        inet_check_established_fn check, inet_hash_fn hash) {
    inet_hashinfo* h = death_row->hashinfo;
    if (sk->sk_num) {
        inet_bind_hashbucket* head = &h->bind_hash[inet_bhashfn(sk->sk_num, h->bind_hash_size)];
        inet_bind_bucket* tb = inet_csk(sk)->bind_bucket;
        spin_lock_bh(&head->lock);
        // Alone on its port (no time-wait sock either): no tuple to clash.
        if (tb->owners.first == &sk->sk_bind_node && !sk->sk_bind_node.next) {
            hash(sk, nullptr);
            spin_unlock_bh(&head->lock);
            return 0;
        }
        spin_unlock_bh(&head->lock);
        return check(death_row, sk, sk->sk_num, nullptr);
    }
    int low, high;
    inet_get_local_port_range(&init_net, &low, &high);
    const u32 remaining = static_cast<u32>(high - low) + 1;
    const u32 offset = read_once(port_search_hint) + port_offset;
    for (u32 i = 1; i <= remaining; i++) {
        u16 port = static_cast<u16>(low + (i + offset) % remaining);
        if (inet_is_local_reserved_port(&init_net, port)) continue;
        inet_bind_hashbucket* head = &h->bind_hash[inet_bhashfn(port, h->bind_hash_size)];
        inet_timewait_sock* tw = nullptr;
        spin_lock_bh(&head->lock);
        inet_bind_bucket* tb = bind_bucket_find(head, port);
        if (tb) {
            // Shared only among connected owners with distinct tuples.
            if (bound_by_bind(tb) || check(death_row, sk, port, &tw)) {
                spin_unlock_bh(&head->lock);
                continue;
            }
        } else {
            tb = inet_bind_bucket_create(h, head, port);
            if (!tb) {
                spin_unlock_bh(&head->lock);
                break;  // no memory for a bucket: no port to be had
            }
            tb->fast_reuse = -1;
            tb->fast_reuseport = -1;
        }
        write_once(port_search_hint, read_once(port_search_hint) + i);
        inet_bind_hash(sk, tb, port);
        int refs = 0;
        if (hlist_nulls_unhashed(&sk->sk_nulls_node)) refs = hash(sk, tw);
        if (tw) refs += inet_twsk_bind_unhash(tw, h);
        spin_unlock_bh(&head->lock);
        if (tw) atomic_sub(refs, &tw->sk_refcnt);
        end_reused(death_row, tw);
        return 0;
    }
    return -EADDRNOTAVAIL;
}

int inet_hash_connect(inet_timewait_death_row* death_row, struct sock* sk) {
    return __inet_hash_connect(death_row, sk, secure_ipv4_port_ephemeral(sk->sk_rcv_saddr, sk->sk_daddr, sk->sk_dport),
                               __inet_check_established, __inet_hash_nolisten);
}
