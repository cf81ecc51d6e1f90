// The connection lookup tables: four-tuple lookups of established sockets,
// listener lookups by best match, hashing and unhashing, local port
// binding with its reuse rules, and the ephemeral port search of connect.
//
// Lookups take the bucket's lock and return a held sock: unhashing takes
// the same lock before the last reference can go, so a sock found in a
// chain is always alive.
#include <net/inet_hashtables.h>
#include <net/inet_ports.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <ulvek/errno.h>
#include <ulvek/random.h>
#include <ulvek/slab.h>

namespace {

u32 ehash_secret;

inet_bind_bucket* bind_bucket_create(inet_hashinfo* h, inet_bind_hashbucket* head, u16 port) {
    auto* tb = static_cast<inet_bind_bucket*>(kmem_cache_alloc(h->bind_bucket_cachep, GFP_ATOMIC));
    if (!tb) return nullptr;
    tb->port = port;
    tb->fastreuse = 0;
    tb->owners.first = nullptr;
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

void bind_hash(struct sock* sk, inet_bind_bucket* tb, u16 port) {
    sk->sk_num = port;
    inet_sk(sk)->inet_sport = htons(port);
    hlist_add_head(&sk->sk_bind_node, &tb->owners);
    inet_csk(sk)->icsk_bind_hash = tb;
}

// Two socks may share a port unless their local addresses overlap and
// they do not both allow reuse (a listener never shares).
bool bind_conflict(const struct sock* sk, const inet_bind_bucket* tb) {
    for (hash_list_link* n = tb->owners.first; n; n = n->next) {
        const struct sock* sk2 = hlist_entry(n, struct sock, sk_bind_node);
        if (sk2 == sk) continue;
        if (sk->sk_bound_dev_if && sk2->sk_bound_dev_if && sk->sk_bound_dev_if != sk2->sk_bound_dev_if) continue;
        if (sk->sk_rcv_saddr && sk2->sk_rcv_saddr && sk->sk_rcv_saddr != sk2->sk_rcv_saddr) continue;
        if (!(sk->sk_reuse & 1) || !(sk2->sk_reuse & 1) || sk2->sk_state == TCP_LISTEN) return true;
    }
    return false;
}

// Score of a listener for a segment to daddr on dif: -1 no match.
int listener_score(const struct sock* sk, u32 daddr, u16 hnum, int dif) {
    if (sk->sk_num != hnum) return -1;
    int score = 1;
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

}  // namespace

void inet_bind_bucket_destroy(inet_hashinfo* h, inet_bind_bucket* tb) {
    if (tb->owners.first) return;
    __hlist_del(&tb->node);
    kmem_cache_free(h->bind_bucket_cachep, tb);
}

u32 inet_ehashfn(u32 laddr, u16 lport, u32 faddr, u16 fport) {
    ip_seed_once(&ehash_secret);
    return jhash_3words(laddr, faddr, static_cast<u32>(lport) << 16 | fport, ehash_secret);
}

void inet_hashinfo_init(inet_hashinfo* h) {
    for (auto& b : h->listening_hash) {
        spin_lock_init(&b.lock);
        b.head.first = nullptr;
    }
}

struct sock* __inet_lookup_established(inet_hashinfo* h, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif) {
    u32 hash = inet_ehashfn(daddr, hnum, saddr, sport);
    inet_ehash_bucket* head = &h->ehash[hash & h->ehash_mask];
    spinlock* lock = inet_ehash_lockp(h, hash);
    spin_lock_bh(lock);
    for (hash_list_link* n = head->chain.first; n; n = n->next) {
        struct sock* sk = hlist_entry(n, struct sock, sk_node);
        if (sk->sk_hash != hash || sk->sk_daddr != saddr || sk->sk_rcv_saddr != daddr || sk->sk_dport != sport ||
            sk->sk_num != hnum)
            continue;
        if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif) continue;
        sock_hold(sk);
        spin_unlock_bh(lock);
        return sk;
    }
    spin_unlock_bh(lock);
    return nullptr;
}

struct sock* __inet_lookup_listener(inet_hashinfo* h, u32, u16, u32 daddr, u16 hnum, int dif) {
    inet_listen_hashbucket* ilb = &h->listening_hash[inet_lhashfn(hnum)];
    struct sock* best = nullptr;
    int hiscore = 0;
    spin_lock_bh(&ilb->lock);
    for (hash_list_link* n = ilb->head.first; n; n = n->next) {
        struct sock* sk = hlist_entry(n, struct sock, sk_node);
        int score = listener_score(sk, daddr, hnum, dif);
        if (score > hiscore) {
            best = sk;
            hiscore = score;
        }
    }
    if (best) sock_hold(best);
    spin_unlock_bh(&ilb->lock);
    return best;
}

void __inet_hash_nolisten(struct sock* sk) {
    inet_hashinfo* h = &tcp_hashinfo;
    sk->sk_hash = inet_ehashfn(sk->sk_rcv_saddr, sk->sk_num, sk->sk_daddr, sk->sk_dport);
    spinlock* lock = inet_ehash_lockp(h, sk->sk_hash);
    spin_lock_bh(lock);
    hlist_add_head(&sk->sk_node, &h->ehash[sk->sk_hash & h->ehash_mask].chain);
    spin_unlock_bh(lock);
    sock_prot_inuse_add(sk->sk_prot, 1);
}

void inet_hash(struct sock* sk) {
    if (sk->sk_state == TCP_CLOSE) return;
    if (sk->sk_state != TCP_LISTEN) {
        __inet_hash_nolisten(sk);
        return;
    }
    inet_listen_hashbucket* ilb = &tcp_hashinfo.listening_hash[inet_lhashfn(sk->sk_num)];
    spin_lock_bh(&ilb->lock);
    hlist_add_head(&sk->sk_node, &ilb->head);
    spin_unlock_bh(&ilb->lock);
    sock_prot_inuse_add(sk->sk_prot, 1);
}

void inet_unhash(struct sock* sk) {
    if (hlist_unhashed(&sk->sk_node)) return;
    spinlock* lock = sk->sk_state == TCP_LISTEN ? &tcp_hashinfo.listening_hash[inet_lhashfn(sk->sk_num)].lock
                                                : inet_ehash_lockp(&tcp_hashinfo, sk->sk_hash);
    spin_lock_bh(lock);
    if (!hlist_unhashed(&sk->sk_node)) {
        hlist_del_init(&sk->sk_node);
        sock_prot_inuse_add(sk->sk_prot, -1);
    }
    spin_unlock_bh(lock);
}

int inet_csk_get_port(struct sock* sk, u16 snum) {
    inet_hashinfo* h = &tcp_hashinfo;
    if (!snum) {
        int low, high;
        inet_get_local_port_range(&init_net, &low, &high);
        unsigned remaining = static_cast<unsigned>(high - low) + 1;
        unsigned rover = low + prandom_u32() % remaining;
        for (unsigned i = 0; i < remaining; i++, rover = rover >= static_cast<unsigned>(high) ? low : rover + 1) {
            u16 port = static_cast<u16>(rover);
            inet_bind_hashbucket* head = &h->bhash[inet_bhashfn(port, h->bhash_size)];
            spin_lock_bh(&head->lock);
            if (!bind_bucket_find(head, port)) {
                inet_bind_bucket* tb = bind_bucket_create(h, head, port);
                if (!tb) {
                    spin_unlock_bh(&head->lock);
                    return -ENOBUFS;
                }
                bind_hash(sk, tb, port);
                spin_unlock_bh(&head->lock);
                return 0;
            }
            spin_unlock_bh(&head->lock);
        }
        return -EADDRINUSE;
    }
    inet_bind_hashbucket* head = &h->bhash[inet_bhashfn(snum, h->bhash_size)];
    spin_lock_bh(&head->lock);
    inet_bind_bucket* tb = bind_bucket_find(head, snum);
    if (tb && bind_conflict(sk, tb)) {
        spin_unlock_bh(&head->lock);
        return -EADDRINUSE;
    }
    if (!tb) tb = bind_bucket_create(h, head, snum);
    if (!tb) {
        spin_unlock_bh(&head->lock);
        return -ENOBUFS;
    }
    bind_hash(sk, tb, snum);
    spin_unlock_bh(&head->lock);
    return 0;
}

void __inet_inherit_port(struct sock* sk, struct sock* child) {
    inet_hashinfo* h = &tcp_hashinfo;
    inet_bind_hashbucket* head = &h->bhash[inet_bhashfn(sk->sk_num, h->bhash_size)];
    spin_lock(&head->lock);
    inet_bind_bucket* tb = inet_csk(sk)->icsk_bind_hash;
    bind_hash(child, tb, sk->sk_num);
    spin_unlock(&head->lock);
}

void inet_put_port(struct sock* sk) {
    inet_hashinfo* h = &tcp_hashinfo;
    inet_bind_bucket* tb = inet_csk(sk)->icsk_bind_hash;
    if (!tb) return;
    inet_bind_hashbucket* head = &h->bhash[inet_bhashfn(sk->sk_num, h->bhash_size)];
    spin_lock_bh(&head->lock);
    __hlist_del(&sk->sk_bind_node);
    sk->sk_bind_node.pprev = nullptr;
    // The source port stays for a reset sent after the unbinding.
    inet_csk(sk)->icsk_bind_hash = nullptr;
    sk->sk_num = 0;
    inet_bind_bucket_destroy(h, tb);
    spin_unlock_bh(&head->lock);
}

namespace {

// The connection already using `sk`'s four-tuple (with port `port`), as
// seen by a connect: none when the tuple is free; a connection in
// TIME-WAIT that `sk` may take the tuple over from comes back in
// *reuse, referenced, and does not count.
bool tuple_in_use(struct sock* sk, u16 port, bool bound, inet_timewait_sock** reuse) {
    struct sock* other = __inet_lookup_established(&tcp_hashinfo, sk->sk_daddr, sk->sk_dport, sk->sk_rcv_saddr, port,
                                                   sk->sk_bound_dev_if);
    if (!other) return false;
    if (other->sk_state == TCP_TIME_WAIT && tcp_twsk_unique(sk, inet_twsk(other), bound)) {
        *reuse = inet_twsk(other);
        return false;
    }
    sock_gen_put(other);
    return true;
}

// The time-wait sock whose four-tuple a connection took over ends now.
void end_reused(inet_timewait_sock* tw) {
    if (!tw) return;
    inet_twsk_deschedule(tw, &tcp_death_row);
    inet_twsk_put(tw);
}

}  // namespace

// A connecting sock bound to no port takes the first port of the range
// (from a random offset) whose four-tuple is unused; a port bound by
// others only through connect may be shared when the tuple differs. A
// tuple in TIME-WAIT counts as unused when TCP lets the new connection
// take it over; the time-wait ends once the new one is hashed.
int inet_hash_connect(struct sock* sk) {
    inet_hashinfo* h = &tcp_hashinfo;
    inet_timewait_sock* reuse = nullptr;
    if (sk->sk_num) {
        if (tuple_in_use(sk, sk->sk_num, true, &reuse)) return -EADDRNOTAVAIL;
        __inet_hash_nolisten(sk);
        end_reused(reuse);
        return 0;
    }
    int low, high;
    inet_get_local_port_range(&init_net, &low, &high);
    unsigned remaining = static_cast<unsigned>(high - low) + 1;
    unsigned offset = inet_ehashfn(sk->sk_rcv_saddr, 0, sk->sk_daddr, sk->sk_dport) + prandom_u32() % remaining;
    for (unsigned i = 0; i < remaining; i++) {
        u16 port = static_cast<u16>(low + (offset + i) % remaining);
        inet_bind_hashbucket* head = &h->bhash[inet_bhashfn(port, h->bhash_size)];
        spin_lock_bh(&head->lock);
        inet_bind_bucket* tb = bind_bucket_find(head, port);
        if (tb) {
            // Shared only among connected owners (fastreuse -1) with distinct tuples.
            if (tb->fastreuse >= 0) {
                spin_unlock_bh(&head->lock);
                continue;
            }
            if (tuple_in_use(sk, port, false, &reuse)) {
                spin_unlock_bh(&head->lock);
                continue;
            }
        } else {
            tb = bind_bucket_create(h, head, port);
            if (!tb) {
                spin_unlock_bh(&head->lock);
                return -ENOMEM;
            }
            tb->fastreuse = -1;
        }
        bind_hash(sk, tb, port);
        __inet_hash_nolisten(sk);
        spin_unlock_bh(&head->lock);
        // Its port stays bound by the new connection as it goes.
        end_reused(reuse);
        return 0;
    }
    return -EADDRNOTAVAIL;
}
