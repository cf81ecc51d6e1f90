// IPv6 TCP socks in the connection tables TCP shares with IPv4: the same
// chains, bucket locks and lock-free walks, with the IPv6 four-tuple hash
// and match.
#include <net/inet6_hashtables.h>
#include <net/inet_hashtables_walk.h>
#include <net/inet_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/secure_seq.h>
#include <net/sock_reuseport.h>
#include <net/tcp.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/rcupdate.h>
#include <ulvek/string.h>

namespace {

u32 inet6_ehash_secret, ipv6_hash_secret;

u32 word(const in6_addr* a, int i) {
    u32 w;
    memcpy(&w, a->s6_addr + 4 * i, 4);
    return w;
}

bool addr_equal(const u8* a, const in6_addr* b) { return !memcmp(a, b->s6_addr, 16); }
bool addr_any(const u8* a) { return !memcmp(a, in6addr_any.s6_addr, 16); }

// Whether an established-table entry (full or time-wait sock) whose stored
// hash matched is the one for a segment from saddr:sport to daddr:hnum on
// dif.
bool established_match(const struct sock* sk, const in6_addr* saddr, u16 sport, const in6_addr* daddr, u16 hnum,
                       int dif) {
    if (sk->sk_family != AF_INET6) return false;
    if (sk->sk_dport != sport || sk->sk_num != hnum) return false;
    if (!addr_equal(sk->sk_v6_daddr, saddr) || !addr_equal(sk->sk_v6_rcv_saddr, daddr)) return false;
    const int bound = sk->sk_bound_dev_if;
    return !bound || bound == dif;
}

// A listener's score for a segment to daddr:hnum on dif; -1 no match.
int listener_score(const struct sock* sk, const in6_addr* daddr, u16 hnum, int dif) {
    if (sk->sk_num != hnum || sk->sk_family != AF_INET6) return -1;
    int score = 1;
    if (!addr_any(sk->sk_v6_rcv_saddr)) {
        if (!addr_equal(sk->sk_v6_rcv_saddr, daddr)) return -1;
        score++;
    }
    if (sk->sk_bound_dev_if) {
        if (sk->sk_bound_dev_if != dif) return -1;
        score++;
    }
    return score;
}

u32 sock_hash(const struct sock* sk, u16 lport) {
    in6_addr laddr, faddr;
    memcpy(laddr.s6_addr, sk->sk_v6_rcv_saddr, 16);
    memcpy(faddr.s6_addr, sk->sk_v6_daddr, 16);
    return inet6_ehashfn(&laddr, lport, &faddr, sk->sk_dport);
}

}  // namespace

u32 inet6_ehashfn(const in6_addr* laddr, u16 lport, const in6_addr* faddr, u16 fport) {
    ip_seed_once(&inet6_ehash_secret);
    ip_seed_once(&ipv6_hash_secret);
    const u32 fhash = jhash_3words(word(faddr, 0) ^ word(faddr, 1), word(faddr, 2), word(faddr, 3), ipv6_hash_secret);
    return jhash_3words(word(laddr, 3), fhash, static_cast<u32>(lport) << 16 | fport, inet6_ehash_secret);
}

int __inet6_hash(struct sock* sk, inet_timewait_sock* tw) {
    inet_hashinfo* h = &tcp_hashinfo;
    WARN_ON(!hlist_nulls_unhashed(&sk->sk_nulls_node));
    int refs = 0;
    if (sk->sk_state == TCP_LISTEN) {
        inet_listen_hashbucket* ilb = &h->listening_hash[inet_lhashfn(sk->sk_num)];
        spin_lock_bh(&ilb->lock);
        hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &ilb->head);
        spin_unlock_bh(&ilb->lock);
    } else {
        sk->sk_hash = sock_hash(sk, sk->sk_num);
        spinlock* lock = inet_ehash_lockp(h, sk->sk_hash);
        spin_lock_bh(lock);
        hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &h->established_hash[sk->sk_hash & h->established_mask].chain);
        // The time-wait sock it takes over leaves in the same section.
        if (tw) {
            WARN_ON(tw->sk_hash != sk->sk_hash);
            refs = inet_twsk_unhash(tw);
        }
        spin_unlock_bh(lock);
    }
    sock_prot_inuse_add(sk->sk_prot, 1);
    return refs;
}

struct sock* __inet6_lookup_established(net*, inet_hashinfo* h, const in6_addr* saddr, u16 sport,
                                        const in6_addr* daddr, u16 hnum, int dif) {
    return inet_ehash_lookup(h, inet6_ehashfn(daddr, hnum, saddr, sport), [&](const struct sock* sk) {
        return established_match(sk, saddr, sport, daddr, hnum, dif);
    });
}

struct sock* inet6_lookup_listener(net*, inet_hashinfo* h, const in6_addr* saddr, u16 sport, const in6_addr* daddr,
                                   u16 hnum, int dif) {
    return inet_listener_lookup(
        h, hnum, [&](const struct sock* sk) { return listener_score(sk, daddr, hnum, dif); },
        [&] { return inet6_ehashfn(daddr, hnum, saddr, sport); });
}

struct sock* inet6_lookup(net* ns, inet_hashinfo* h, const in6_addr* saddr, u16 sport, const in6_addr* daddr,
                          u16 dport, int dif) {
    local_bh_disable();
    struct sock* sk = __inet6_lookup_established(ns, h, saddr, sport, daddr, ntohs(dport), dif);
    if (!sk) sk = inet6_lookup_listener(ns, h, saddr, sport, daddr, ntohs(dport), dif);
    local_bh_enable();
    return sk;
}

int __inet6_check_established(inet_timewait_death_row* death_row, struct sock* sk, u16 port,
                              inet_timewait_sock** twp) {
    in6_addr saddr, daddr;
    memcpy(saddr.s6_addr, sk->sk_v6_daddr, 16);
    memcpy(daddr.s6_addr, sk->sk_v6_rcv_saddr, 16);
    WARN_ON(!hlist_nulls_unhashed(&sk->sk_nulls_node));
    return inet_check_established_in(death_row, sk, port, inet6_ehashfn(&daddr, port, &saddr, sk->sk_dport), twp,
                                     [&](const struct sock* e) {
                                         return established_match(e, &saddr, sk->sk_dport, &daddr, port,
                                                                  sk->sk_bound_dev_if);
                                     });
}

int inet6_hash_connect(inet_timewait_death_row* death_row, struct sock* sk) {
    u32 laddr[4], faddr[4];
    memcpy(laddr, sk->sk_v6_rcv_saddr, 16);
    memcpy(faddr, sk->sk_v6_daddr, 16);
    return __inet_hash_connect(death_row, sk, secure_ipv6_port_ephemeral(laddr, faddr, sk->sk_dport),
                               __inet6_check_established, __inet6_hash);
}

EXPORT_SYMBOL(inet6_ehashfn);
EXPORT_SYMBOL(__inet6_hash);
EXPORT_SYMBOL(__inet6_lookup_established);
EXPORT_SYMBOL(inet6_lookup_listener);
EXPORT_SYMBOL(inet6_lookup);
EXPORT_SYMBOL(__inet6_check_established);
EXPORT_SYMBOL(inet6_hash_connect);
