// The lock-free walks of the connection tables and connect's four-tuple
// check, shared by the families; each gives its own match (and score).
//
// Lookups take no lock: they walk the chains under RCU and return a held
// sock. Socks come from type-stable caches, so a sock met in a walk may be
// freed and even reused for another connection meanwhile, but stays a sock:
// a lookup takes its reference only while the count is not zero, then tests
// the match again, and a walk that ends on another chain's marker (its sock
// moved there) starts over.
#pragma once

#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/sock_reuseport.h>
#include <net/tcp.h>
#include <ulvek/errno.h>
#include <ulvek/rcupdate.h>

// The established entry (full or time-wait sock) of `hash` that `match`
// accepts, held; or null.
template <typename Match>
struct sock* inet_ehash_lookup(inet_hashinfo* h, u32 hash, Match match) {
    const unsigned slot = hash & h->established_mask;
    inet_ehash_bucket* head = &h->established_hash[slot];
    struct sock* found = nullptr;
    struct sock* sk;
    hlist_nulls_node* n;
    rcu_read_lock();
begin:
    hlist_nulls_for_each_entry_rcu(sk, n, &head->chain, sk_nulls_node) {
        if (read_once(sk->sk_hash) != hash || !match(sk)) continue;
        // A count at zero: the connection is being freed; nothing to find.
        if (!sock_hold_unless_zero(sk)) goto out;
        if (read_once(sk->sk_hash) != hash || !match(sk)) {
            // Freed and reused for another connection under us.
            sock_gen_put(sk);
            goto begin;
        }
        found = sk;
        goto out;
    }
    if (get_nulls_value(n) != slot) goto begin;
out:
    rcu_read_unlock();
    return found;
}

// The best-scoring listener of local port `hnum`, held, or null; among
// port-reuse listeners of one score the four-tuple hash `tuple_hash()`
// chooses.
template <typename Score, typename TupleHash>
struct sock* inet_listener_lookup(inet_hashinfo* h, u16 hnum, Score score, TupleHash tuple_hash) {
    const unsigned slot = inet_lhashfn(hnum);
    inet_listen_hashbucket* ilb = &h->listening_hash[slot];
    struct sock* best;
    rcu_read_lock();
    for (;;) {
        reuseport_choice choice;
        struct sock* sk;
        hlist_nulls_node* n;
        hlist_nulls_for_each_entry_rcu(sk, n, &ilb->head, sk_nulls_node) choice.offer(sk, score(sk), tuple_hash);
        if (get_nulls_value(n) != LISTENING_NULLS_BASE + slot) continue;
        best = choice.result;
        if (!best) break;
        // A count at zero: the listener is closing, and has left its chain
        // before its last reference went. A new walk finds the next best
        // (a reset would be wrong while another listener takes the SYN).
        if (!sock_hold_unless_zero(best)) continue;
        if (score(best) >= choice.best) break;
        sock_put(best);
    }
    rcu_read_unlock();
    return best;
}

// Connect's check that no entry of `hash` holds sk's four-tuple (with local
// port `port`), and sk hashed there in the same section: a time-wait entry
// TCP lets sk take over leaves then (handed back referenced in *twp, or
// ended here without twp). 0 or -EADDRNOTAVAIL.
template <typename Match>
int inet_check_established_in(inet_timewait_death_row* death_row, struct sock* sk, u16 port, u32 hash,
                              inet_timewait_sock** twp, Match match) {
    inet_hashinfo* h = death_row->hashinfo;
    inet_ehash_bucket* head = &h->established_hash[hash & h->established_mask];
    spinlock* lock = inet_ehash_lockp(h, hash);
    inet_timewait_sock* tw = nullptr;
    struct sock* e;
    hlist_nulls_node* n;
    spin_lock_bh(lock);
    hlist_nulls_for_each_entry(e, n, &head->chain, sk_nulls_node) {
        if (e->sk_hash != hash || !match(e)) continue;
        // A port the user bound may take over a time-wait tuple on fewer
        // conditions than one the search offers.
        if (e->sk_state == TCP_TIME_WAIT && sk->sk_prot->twsk_prot->twsk_unique(sk, inet_twsk(e), !twp)) {
            tw = inet_twsk(e);
            break;
        }
        spin_unlock_bh(lock);
        return -EADDRNOTAVAIL;
    }
    // Checked and taken under the one lock, so that two connects cannot
    // both find the tuple free.
    sk->sk_num = port;
    inet_sk(sk)->inet_sport = htons(port);
    sk->sk_hash = hash;
    hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &head->chain);
    int refs = 0;
    if (tw) {
        atomic_inc(&tw->sk_refcnt);  // ours; the chain's goes below
        refs = inet_twsk_unhash(tw);
        NET_INC_STATS(NET_MIB_TWRECYCLED);
    }
    spin_unlock_bh(lock);
    if (tw) atomic_sub(refs, &tw->sk_refcnt);
    sock_prot_inuse_add(sk->sk_prot, 1);
    if (twp) {
        *twp = tw;
    } else if (tw) {
        inet_twsk_deschedule(tw, death_row);
        inet_twsk_put(tw);
    }
    return 0;
}
