// The security policy database: per-direction tables of policies hashed by
// selector, the inexact lists, the by-index table, lifetimes, walks and
// the policies of single sockets.
#include <net/ipv6.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include "xfrm_internal.h"

unsigned xfrm_policy_count_dir[XFRM_POLICY_MAX];

namespace {

constexpr unsigned xfrm_policy_hashmax = 1u << 20;
constinit u32 idx_generator;
constinit DEFINE_MUTEX(hash_resize_mutex);  // serialises table resizes and rebuilds

// ---- Hashing ----

u32 addr4_masked(u32 a, unsigned bits) { return bits ? ntohl(a) & (~0u << (32 - bits)) : 0; }

u32 addr6_hash(const xfrm_address* a, unsigned bits) {
    unsigned w = bits / 32, r = bits % 32;
    // The whole words, seeded with the leading bits of the next one.
    u32 init = r ? (a->a6[w] & htonl(~0u << (32 - r))) : 0;
    return jhash2(a->a6, w, init);
}

u32 fold(u32 h, unsigned hmask) { return (h ^ (h >> 16)) & hmask; }

// The bucket of an address pair under a table's thresholds; `exact_only`
// turns the inexact cases into no bucket (-1).
int hash_pair(const xfrm_policy_hash* t, const xfrm_address* d, const xfrm_address* s, unsigned family,
              int dplen, int splen, bool check_exact) {
    if (family == 2) {
        if (check_exact && (dplen < t->dbits4 || splen < t->sbits4)) return -1;
        return fold(xfrm_jhash_2words(addr4_masked(d->a4, t->dbits4), addr4_masked(s->a4, t->sbits4)), t->hmask);
    }
    if (family == 10) {
        if (check_exact && (dplen < t->dbits6 || splen < t->sbits6)) return -1;
        return fold(addr6_hash(d, t->dbits6) ^ addr6_hash(s, t->sbits6), t->hmask);
    }
    return 0;
}

hash_list_head* policy_hash_bysel(net_xfrm* nx, const xfrm_selector* sel, unsigned short family, int dir) {
    const xfrm_policy_hash* t = &nx->policy_bydst[dir];
    int h = hash_pair(t, &sel->daddr, &sel->saddr, family, sel->prefixlen_d, sel->prefixlen_s, true);
    if (h < 0) return &nx->policy_inexact[dir];
    return t->table + h;
}

unsigned idx_hash(u32 index, unsigned hmask) { return (index ^ (index >> 8)) & hmask; }

u32 xfrm_gen_index(net_xfrm* nx, int dir, u32 index) {
    for (;;) {
        u32 idx = index;
        if (!idx) {
            idx = (idx_generator | dir);
            idx_generator += 8;
            if (!idx) idx = 8;
        }
        index = 0;
        bool found = false;
        xfrm_policy* p;
        hlist_for_each_entry(p, nx->policy_byidx + idx_hash(idx, nx->policy_idx_hmask), byidx) {
            if (p->index == idx) {
                found = true;
                break;
            }
        }
        if (!found) return idx;
    }
}

// ---- Matching ----

bool addr4_match(u32 a1, u32 a2, unsigned bits) {
    if (!bits) return true;
    if (bits >= 32) return a1 == a2;
    return ((a1 ^ a2) & htonl(~0u << (32 - bits))) == 0;
}
bool addr6_match(const xfrm_address* a1, const xfrm_address* a2, unsigned bits) {
    unsigned pdw = bits >> 5, pbi = bits & 31;
    for (unsigned i = 0; i < pdw && i < 4; i++)
        if (a1->a6[i] != a2->a6[i]) return false;
    if (pbi && pdw < 4) return ((a1->a6[pdw] ^ a2->a6[pdw]) & htonl(~0u << (32 - pbi))) == 0;
    return true;
}

bool policy_match(const xfrm_policy* pol, const flow_desc* fl, u8 type, u16 family) {
    if (pol->family != family || (fl->mark & pol->mark.m) != pol->mark.v || pol->type != type) return false;
    return xfrm_selector_match(&pol->selector, fl, family);
}

// ---- Link, unlink and kill ----

void __xfrm_policy_link(net_xfrm* nx, xfrm_policy* pol, int dir) {
    list_add(&pol->walk.all, &nx->policy_all);
    nx->policy_count[dir]++;
    if (dir < XFRM_POLICY_MAX) write_once(xfrm_policy_count_dir[dir], xfrm_policy_count_dir[dir] + 1);
    xfrm_pol_hold(pol);
}

xfrm_policy* __xfrm_policy_unlink(net_xfrm* nx, xfrm_policy* pol, int dir) {
    if (list_empty(&pol->walk.all)) return nullptr;
    if (!hlist_unhashed(&pol->bydst)) {
        hlist_del_init(&pol->bydst);
        hlist_del_init(&pol->byidx);
    }
    list_del_init(&pol->walk.all);
    nx->policy_count[dir]--;
    if (dir < XFRM_POLICY_MAX) write_once(xfrm_policy_count_dir[dir], xfrm_policy_count_dir[dir] - 1);
    return pol;
}

void xfrm_policy_kill(xfrm_policy* pol) {
    pol->walk.dead = 1;
    atomic_inc(&pol->genid);
    if (del_timer(&pol->polq.hold_timer)) xfrm_pol_put(pol);
    xfrm_queue_purge(&pol->polq.hold_queue);
    if (del_timer(&pol->timer)) xfrm_pol_put(pol);
    xfrm_pol_put(pol);
}

void xfrm_policy_timer(unsigned long data);

void xfrm_policy_timer(unsigned long data) {
    auto* xp = reinterpret_cast<xfrm_policy*>(data);
    unsigned long now = get_seconds();
    long next = 0x7FFFFFFF;
    bool warn = false;
    int dir;
    read_lock(&xp->lock);
    if (xp->walk.dead) goto out;
    dir = xp->index & 7;
    if (xp->lft.hard_add_expires_seconds) {
        long tmo = static_cast<long>(xp->lft.hard_add_expires_seconds + xp->curlft.add_time - now);
        if (tmo <= 0) goto expired;
        if (tmo < next) next = tmo;
    }
    if (xp->lft.hard_use_expires_seconds) {
        long tmo = static_cast<long>(xp->lft.hard_use_expires_seconds + (xp->curlft.use_time ?: xp->curlft.add_time) -
                                     now);
        if (tmo <= 0) goto expired;
        if (tmo < next) next = tmo;
    }
    if (xp->lft.soft_add_expires_seconds) {
        long tmo = static_cast<long>(xp->lft.soft_add_expires_seconds + xp->curlft.add_time - now);
        if (tmo <= 0) {
            warn = true;
            tmo = 30;
        }
        if (tmo < next) next = tmo;
    }
    if (xp->lft.soft_use_expires_seconds) {
        long tmo = static_cast<long>(xp->lft.soft_use_expires_seconds + (xp->curlft.use_time ?: xp->curlft.add_time) -
                                     now);
        if (tmo <= 0) {
            warn = true;
            tmo = 30;
        }
        if (tmo < next) next = tmo;
    }
    if (warn) km_policy_expired(xp, dir, 0, 0);
    if (next != 0x7FFFFFFF && !mod_timer(&xp->timer, jiffies + xfrm_secs_to_jiffies(next))) xfrm_pol_hold(xp);
out:
    read_unlock(&xp->lock);
    xfrm_pol_put(xp);
    return;
expired:
    read_unlock(&xp->lock);
    if (!xfrm_policy_delete(xp, dir)) km_policy_expired(xp, dir, 1, 0);
    xfrm_pol_put(xp);
}

// ---- Table growth ----

void policy_hash_transfer(net_xfrm* nx, hash_list_head* list, hash_list_head* ndsttable, unsigned nhashmask,
                          int dir) {
    xfrm_policy_hash t = nx->policy_bydst[dir];
    t.hmask = nhashmask;
    for (;;) {
        hash_list_link* entry0 = nullptr;
        unsigned h0 = 0;
        xfrm_policy* pol;
        hash_list_link* n = list->first;
        if (!n) return;
        bool moved_any = false;
        while (n) {
            pol = hlist_entry(n, xfrm_policy, bydst);
            n = n->next;
            unsigned h = hash_pair(&t, &pol->selector.daddr, &pol->selector.saddr, pol->family, 0, 0, false);
            if (!entry0) {
                hlist_del(&pol->bydst);
                hlist_add_head(&pol->bydst, ndsttable + h);
                h0 = h;
                entry0 = &pol->bydst;
                moved_any = true;
            } else if (h == h0) {
                hlist_del(&pol->bydst);
                hlist_add_behind(&pol->bydst, entry0);
                entry0 = &pol->bydst;
            }
        }
        if (!moved_any) return;
    }
}

void xfrm_hash_resize(work_item* work) {
    net_xfrm* nx = container_of(work, net_xfrm, policy_hash_work);
    mutex_lock(&hash_resize_mutex);
    unsigned total = 0;
    for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
        total += nx->policy_count[dir];
        xfrm_policy_hash* t = &nx->policy_bydst[dir];
        if (nx->policy_count[dir] <= t->hmask || t->hmask + 1 >= xfrm_policy_hashmax) continue;
        unsigned nsize = (t->hmask + 1) * 2;
        hash_list_head* ntable = xfrm_hash_alloc(nsize * sizeof(hash_list_head));
        if (!ntable) continue;
        write_lock_bh(&nx->policy_lock);
        unsigned ohm = t->hmask;
        hash_list_head* odst = t->table;
        for (int i = ohm; i >= 0; i--) policy_hash_transfer(nx, odst + i, ntable, nsize - 1, dir);
        t->table = ntable;
        t->hmask = nsize - 1;
        write_unlock_bh(&nx->policy_lock);
        xfrm_hash_free(odst, (ohm + 1) * sizeof(hash_list_head));
    }
    if (total > nx->policy_idx_hmask && nx->policy_idx_hmask + 1 < xfrm_policy_hashmax) {
        unsigned nsize = (nx->policy_idx_hmask + 1) * 2;
        hash_list_head* ntable = xfrm_hash_alloc(nsize * sizeof(hash_list_head));
        if (ntable) {
            write_lock_bh(&nx->policy_lock);
            unsigned ohm = nx->policy_idx_hmask;
            hash_list_head* old = nx->policy_byidx;
            for (int i = ohm; i >= 0; i--) {
                while (old[i].first) {
                    xfrm_policy* pol = hlist_entry(old[i].first, xfrm_policy, byidx);
                    hlist_del(&pol->byidx);
                    hlist_add_head(&pol->byidx, ntable + idx_hash(pol->index, nsize - 1));
                }
            }
            nx->policy_byidx = ntable;
            nx->policy_idx_hmask = nsize - 1;
            write_unlock_bh(&nx->policy_lock);
            xfrm_hash_free(old, (ohm + 1) * sizeof(hash_list_head));
        }
    }
    mutex_unlock(&hash_resize_mutex);
}

// Puts a policy into its chain behind the last entry of lower or equal
// priority. Caller holds the policy lock for writing.
void chain_insert_by_priority(hash_list_head* chain, xfrm_policy* pol) {
    xfrm_policy* p;
    hash_list_link* newpos = nullptr;
    hlist_for_each_entry(p, chain, bydst) {
        if (pol->priority >= p->priority)
            newpos = &p->bydst;
        else
            break;
    }
    if (newpos)
        hlist_add_behind(&pol->bydst, newpos);
    else
        hlist_add_head(&pol->bydst, chain);
}

void xfrm_hash_rebuild(work_item* work) {
    auto* th = container_of(work, xfrm_policy_hthresh, work);
    net_xfrm* nx = container_of(th, net_xfrm, policy_hthresh);
    mutex_lock(&hash_resize_mutex);
    u8 lbits4, rbits4, lbits6, rbits6;
    unsigned seq;
    do {
        seq = read_seqbegin(&th->lock);
        lbits4 = th->lbits4;
        rbits4 = th->rbits4;
        lbits6 = th->lbits6;
        rbits6 = th->rbits6;
    } while (read_seqretry(&th->lock, seq));
    write_lock_bh(&nx->policy_lock);
    for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
        INIT_HLIST_HEAD(&nx->policy_inexact[dir]);
        xfrm_policy_hash* t = &nx->policy_bydst[dir];
        for (unsigned i = 0; i <= t->hmask; i++) INIT_HLIST_HEAD(&t->table[i]);
        if (dir == XFRM_POLICY_OUT) {
            t->dbits4 = rbits4;
            t->sbits4 = lbits4;
            t->dbits6 = rbits6;
            t->sbits6 = lbits6;
        } else {
            t->dbits4 = lbits4;
            t->sbits4 = rbits4;
            t->dbits6 = lbits6;
            t->sbits6 = rbits6;
        }
    }
    xfrm_policy_walk_entry* w;
    list_for_each_entry_reverse(w, &nx->policy_all, all) {
        if (w->dead) continue;
        xfrm_policy* pol = container_of(w, xfrm_policy, walk);
        int dir = pol->index & 7;
        if (dir >= XFRM_POLICY_MAX) continue;
        INIT_HLIST_NODE(&pol->bydst);
        chain_insert_by_priority(policy_hash_bysel(nx, &pol->selector, pol->family, dir), pol);
    }
    write_unlock_bh(&nx->policy_lock);
    mutex_unlock(&hash_resize_mutex);
}

}  // namespace

// The port values a flow offers to selectors, by protocol.
void xfrm_flow_ports(const flow_desc* fl, u16* sport, u16* dport) {
    switch (fl->proto) {
    case 6: case 17: case 136: case 132:
        *sport = fl->sport;
        *dport = fl->dport;
        return;
    case 1: case 58:
        *sport = htons(fl->icmp_type);
        *dport = htons(fl->icmp_code);
        return;
    case 135:
        *sport = htons(fl->mh_type);
        *dport = 0;
        return;
    case 47:
        *sport = htons(ntohl(fl->spi) >> 16);
        *dport = htons(ntohl(fl->spi) & 0xFFFF);
        return;
    default:
        *sport = *dport = 0;
    }
}

bool xfrm_selector_match(const xfrm_selector* sel, const flow_desc* fl, unsigned short family) {
    u16 sport, dport;
    xfrm_flow_ports(fl, &sport, &dport);
    bool addr_ok;
    if (family == 2)
        addr_ok = addr4_match(fl->daddr.a4, sel->daddr.a4, sel->prefixlen_d) &&
                  addr4_match(fl->saddr.a4, sel->saddr.a4, sel->prefixlen_s);
    else if (family == 10)
        addr_ok = addr6_match(&fl->daddr, &sel->daddr, sel->prefixlen_d) &&
                  addr6_match(&fl->saddr, &sel->saddr, sel->prefixlen_s);
    else
        return false;
    return addr_ok && !((dport ^ sel->dport) & sel->dport_mask) && !((sport ^ sel->sport) & sel->sport_mask) &&
           (fl->proto == sel->proto || !sel->proto) && (sel->ifindex == fl->oif || !sel->ifindex);
}
EXPORT_SYMBOL(xfrm_selector_match);

void xfrm_pol_hold(xfrm_policy* policy) { atomic_inc(&policy->refcnt); }
EXPORT_SYMBOL(xfrm_pol_hold);

void xfrm_pol_put(xfrm_policy* policy) {
    if (atomic_dec_and_test(&policy->refcnt)) xfrm_policy_destroy(policy);
}
EXPORT_SYMBOL(xfrm_pol_put);

namespace {

// How the flow cache holds a policy (inbound checks cache their policy).
xfrm_policy* policy_of(flow_result_object* flo) { return container_of(flo, xfrm_policy, fc_object); }
flow_result_object* policy_flo_get(flow_result_object* flo) {
    xfrm_policy* pol = policy_of(flo);
    if (read_once(pol->walk.dead)) return nullptr;
    xfrm_pol_hold(pol);
    return flo;
}
int policy_flo_check(flow_result_object* flo) { return !read_once(policy_of(flo)->walk.dead); }
void policy_flo_delete(flow_result_object* flo) { xfrm_pol_put(policy_of(flo)); }
constexpr flow_cache_ops xfrm_policy_fc_ops = {policy_flo_get, policy_flo_check, policy_flo_delete};

}  // namespace

xfrm_policy* xfrm_policy_alloc(net* ns, gfp_t gfp) {
    auto* pol = static_cast<xfrm_policy*>(kzalloc(sizeof(xfrm_policy), gfp));
    if (!pol) return nullptr;
    INIT_LIST_HEAD(&pol->walk.all);
    INIT_HLIST_NODE(&pol->bydst);
    INIT_HLIST_NODE(&pol->byidx);
    rwlock_init(&pol->lock);
    atomic_set(&pol->refcnt, 1);
    skb_queue_head_init(&pol->polq.hold_queue);
    setup_timer(&pol->timer, xfrm_policy_timer, reinterpret_cast<unsigned long>(pol));
    setup_timer(&pol->polq.hold_timer, xfrm_policy_queue_process, reinterpret_cast<unsigned long>(pol));
    pol->fc_object.ops = &xfrm_policy_fc_ops;
    pol->ns = ns;
    return pol;
}
EXPORT_SYMBOL(xfrm_policy_alloc);

void xfrm_policy_destroy(xfrm_policy* policy) {
    BUG_ON(!policy->walk.dead);
    BUG_ON(timer_pending(&policy->timer) || timer_pending(&policy->polq.hold_timer));
    kfree(policy);
}
EXPORT_SYMBOL(xfrm_policy_destroy);

int xfrm_policy_insert(int dir, xfrm_policy* policy, int excl) {
    net* ns = policy->ns;
    net_xfrm* nx = xfrm_net(ns);
    write_lock_bh(&nx->policy_lock);
    hash_list_head* chain = policy_hash_bysel(nx, &policy->selector, policy->family, dir);
    xfrm_policy* delpol = nullptr;
    hash_list_link* newpos = nullptr;
    xfrm_policy* pol;
    hlist_for_each_entry(pol, chain, bydst) {
        bool mark_ok = (policy->mark.v == pol->mark.v && policy->mark.m == pol->mark.m) ||
                       ((policy->mark.v & policy->mark.m & pol->mark.m) == pol->mark.v &&
                        policy->priority == pol->priority);
        if (pol->type == policy->type && !memcmp(&policy->selector, &pol->selector, sizeof(pol->selector)) &&
            mark_ok) {
            if (excl) {
                write_unlock_bh(&nx->policy_lock);
                return -EEXIST;
            }
            if (!delpol) {
                delpol = pol;
                if (policy->priority > pol->priority) continue;
                break;
            }
            pr_warn("xfrm: duplicate policy in chain\n");
        }
        if (policy->priority >= pol->priority)
            newpos = &pol->bydst;
        else if (delpol)
            break;
    }
    if (newpos)
        hlist_add_behind(&policy->bydst, newpos);
    else
        hlist_add_head(&policy->bydst, chain);
    __xfrm_policy_link(nx, policy, dir);
    atomic_inc(&nx->flow_cache_genid);
    if (policy->family == 2) {
        rt_cache_flush(ns);
    } else if (policy->family == 10) {
        if (void (*flush)(net*) = read_once(__fib6_flush_trees)) flush(ns);
    }
    if (delpol) {
        xfrm_policy_requeue(delpol, policy);
        __xfrm_policy_unlink(nx, delpol, dir);
        policy->index = delpol->index;
    } else {
        policy->index = xfrm_gen_index(nx, dir, policy->index);
    }
    hlist_add_head(&policy->byidx, nx->policy_byidx + idx_hash(policy->index, nx->policy_idx_hmask));
    policy->curlft.add_time = get_seconds();
    policy->curlft.use_time = 0;
    if (!mod_timer(&policy->timer, jiffies + HZ)) xfrm_pol_hold(policy);
    write_unlock_bh(&nx->policy_lock);
    if (delpol)
        xfrm_policy_kill(delpol);
    else if (nx->policy_count[dir] > nx->policy_bydst[dir].hmask &&
             nx->policy_bydst[dir].hmask + 1 < xfrm_policy_hashmax)
        schedule_work(&nx->policy_hash_work);
    return 0;
}
EXPORT_SYMBOL(xfrm_policy_insert);

namespace {

// The first policy of the chain `chain_of` names (under the lock: tables
// may be replaced by growth) that `match` accepts, held for the caller;
// with `del` it also leaves the tables and is killed.
template <typename Chain, typename Match>
xfrm_policy* find_in_chain(net_xfrm* nx, Chain chain_of, bool by_index, int dir, int del, Match match) {
    write_lock_bh(&nx->policy_lock);
    xfrm_policy* ret = nullptr;
    for (hash_list_link* n = chain_of()->first; n; n = n->next) {
        xfrm_policy* pol = by_index ? hlist_entry(n, xfrm_policy, byidx) : hlist_entry(n, xfrm_policy, bydst);
        if (!match(pol)) continue;
        xfrm_pol_hold(pol);
        if (del) __xfrm_policy_unlink(nx, pol, dir);
        ret = pol;
        break;
    }
    write_unlock_bh(&nx->policy_lock);
    if (ret && del) xfrm_policy_kill(ret);
    return ret;
}

}  // namespace

xfrm_policy* xfrm_policy_bysel_ctx(net* ns, u32 mark, u8 type, int dir, const xfrm_selector* sel, void*, int del,
                                   int* err) {
    net_xfrm* nx = xfrm_net(ns);
    *err = 0;
    auto chain = [&] { return policy_hash_bysel(nx, sel, sel->family, dir); };
    return find_in_chain(nx, chain, false, dir, del, [&](const xfrm_policy* pol) {
        return pol->type == type && (mark & pol->mark.m) == pol->mark.v &&
               !memcmp(sel, &pol->selector, sizeof(*sel));
    });
}
EXPORT_SYMBOL(xfrm_policy_bysel_ctx);

xfrm_policy* xfrm_policy_byid(net* ns, u32 mark, u8 type, int dir, u32 id, int del, int* err) {
    net_xfrm* nx = xfrm_net(ns);
    *err = -ENOENT;
    if (static_cast<int>(id & 7) != dir) return nullptr;
    *err = 0;
    auto chain = [&] { return nx->policy_byidx + idx_hash(id, nx->policy_idx_hmask); };
    return find_in_chain(nx, chain, true, dir, del, [&](const xfrm_policy* pol) {
        return pol->type == type && pol->index == id && (mark & pol->mark.m) == pol->mark.v;
    });
}
EXPORT_SYMBOL(xfrm_policy_byid);

int xfrm_policy_delete(xfrm_policy* pol, int dir) {
    net_xfrm* nx = xfrm_net(pol->ns);
    write_lock_bh(&nx->policy_lock);
    pol = __xfrm_policy_unlink(nx, pol, dir);
    write_unlock_bh(&nx->policy_lock);
    if (!pol) return -ENOENT;
    xfrm_policy_kill(pol);
    return 0;
}
EXPORT_SYMBOL(xfrm_policy_delete);

int xfrm_policy_flush(net* ns, u8 type, bool) {
    net_xfrm* nx = xfrm_net(ns);
    int cnt = 0;
    write_lock_bh(&nx->policy_lock);
    for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
        // The chain is looked up again after each kill: the lock is dropped
        // for it, and the table may grow (and the old one go) meanwhile.
        auto flush_chain = [&](auto chain_of) {
        again:
            xfrm_policy* pol;
            hlist_for_each_entry(pol, chain_of(), bydst) {
                if (pol->type != type) continue;
                __xfrm_policy_unlink(nx, pol, dir);
                write_unlock_bh(&nx->policy_lock);
                cnt++;
                xfrm_policy_kill(pol);
                write_lock_bh(&nx->policy_lock);
                goto again;
            }
        };
        flush_chain([&] { return &nx->policy_inexact[dir]; });
        const xfrm_policy_hash* t = &nx->policy_bydst[dir];
        const hash_list_head* walked;
        do {  // a table that grew under the walk is walked again
            walked = t->table;
            for (int i = t->hmask; i >= 0; i--) flush_chain([&] { return t->table + i; });
        } while (walked != t->table);
    }
    write_unlock_bh(&nx->policy_lock);
    return cnt ? 0 : -ESRCH;
}
EXPORT_SYMBOL(xfrm_policy_flush);

void xfrm_policy_walk_init(policy_walk_cursor* walk, u8 type) {
    INIT_LIST_HEAD(&walk->walk.all);
    walk->walk.dead = 1;
    walk->type = type;
    walk->seq = 0;
}
EXPORT_SYMBOL(xfrm_policy_walk_init);

int xfrm_policy_walk(net* ns, policy_walk_cursor* walk, int (*func)(xfrm_policy*, int, int, void*), void* data) {
    net_xfrm* nx = xfrm_net(ns);
    if (walk->type >= XFRM_POLICY_TYPE_SUB + 1 && walk->type != XFRM_POLICY_TYPE_ANY) return -EINVAL;
    if (list_empty(&walk->walk.all) && walk->seq != 0) return 0;
    int err = 0;
    write_lock_bh(&nx->policy_lock);
    list_link* pos = list_empty(&walk->walk.all) ? nx->policy_all.next : walk->walk.all.next;
    for (; pos != &nx->policy_all; pos = pos->next) {
        auto* x = list_entry(pos, xfrm_policy_walk_entry, all);
        if (x->dead) continue;
        xfrm_policy* pol = container_of(x, xfrm_policy, walk);
        if (walk->type != XFRM_POLICY_TYPE_ANY && walk->type != pol->type) continue;
        err = func(pol, pol->index & 7, walk->seq, data);
        if (err) {
            list_del_init(&walk->walk.all);
            list_add_tail(&walk->walk.all, &x->all);
            goto out;
        }
        walk->seq++;
    }
    if (walk->seq == 0) err = -ENOENT;
    list_del_init(&walk->walk.all);
out:
    write_unlock_bh(&nx->policy_lock);
    return err;
}
EXPORT_SYMBOL(xfrm_policy_walk);

void xfrm_policy_walk_done(policy_walk_cursor* walk, net* ns) {
    if (list_empty(&walk->walk.all)) return;
    net_xfrm* nx = xfrm_net(ns);
    write_lock_bh(&nx->policy_lock);
    list_del_init(&walk->walk.all);
    write_unlock_bh(&nx->policy_lock);
}
EXPORT_SYMBOL(xfrm_policy_walk_done);

void xfrm_spd_getinfo(net* ns, spd_info* si) {
    net_xfrm* nx = xfrm_net(ns);
    read_lock_bh(&nx->policy_lock);
    si->incnt = nx->policy_count[XFRM_POLICY_IN];
    si->outcnt = nx->policy_count[XFRM_POLICY_OUT];
    si->fwdcnt = nx->policy_count[XFRM_POLICY_FWD];
    si->inscnt = nx->policy_count[XFRM_POLICY_IN + XFRM_POLICY_MAX];
    si->outscnt = nx->policy_count[XFRM_POLICY_OUT + XFRM_POLICY_MAX];
    si->fwdscnt = nx->policy_count[XFRM_POLICY_FWD + XFRM_POLICY_MAX];
    si->spdhcnt = nx->policy_idx_hmask;
    si->spdhmcnt = xfrm_policy_hashmax;
    read_unlock_bh(&nx->policy_lock);
}
EXPORT_SYMBOL(xfrm_spd_getinfo);

xfrm_policy* xfrm_policy_lookup_bytype(net* ns, u8 type, const flow_desc* fl, u16 family, u8 dir) {
    if (family != 2 && family != 10) return nullptr;
    net_xfrm* nx = xfrm_net(ns);
    read_lock_bh(&nx->policy_lock);
    const xfrm_policy_hash* t = &nx->policy_bydst[dir];
    xfrm_policy* ret = nullptr;
    u32 priority = ~0u;
    xfrm_policy* pol;
    hlist_for_each_entry(pol, t->table + hash_pair(t, &fl->daddr, &fl->saddr, family, 0, 0, false), bydst) {
        if (policy_match(pol, fl, type, family)) {
            ret = pol;
            priority = pol->priority;
            break;
        }
    }
    hlist_for_each_entry(pol, &nx->policy_inexact[dir], bydst) {
        if (policy_match(pol, fl, type, family) && pol->priority < priority) {
            ret = pol;
            break;
        }
    }
    if (ret) xfrm_pol_hold(ret);
    read_unlock_bh(&nx->policy_lock);
    return ret;
}

flow_result_object* xfrm_policy_lookup(net* ns, const flow_desc* fl, u16 family, u8 dir, flow_result_object* old,
                                      void*) {
    if (old) xfrm_pol_put(policy_of(old));
    xfrm_policy* pol = xfrm_policy_lookup_bytype(ns, XFRM_POLICY_TYPE_MAIN, fl, family, dir);
    if (!pol) return nullptr;
    xfrm_pol_hold(pol);  // the cache's own
    return &pol->fc_object;
}

void xfrm_policy_hash_rebuild(net* ns) { schedule_work(&xfrm_net(ns)->policy_hthresh.work); }
EXPORT_SYMBOL(xfrm_policy_hash_rebuild);

// ---- Socket policies ----

xfrm_policy* xfrm_sk_policy_lookup(sock* sk, int dir, const flow_desc* fl) {
    net_xfrm* nx = xfrm_net(&init_net);
    read_lock_bh(&nx->policy_lock);
    auto* pol = static_cast<xfrm_policy*>(sk->sk_policy[dir]);
    if (pol && (!xfrm_selector_match(&pol->selector, fl, sk->sk_family) ||
                (sk->sk_mark & pol->mark.m) != pol->mark.v))
        pol = nullptr;
    if (pol) xfrm_pol_hold(pol);
    read_unlock_bh(&nx->policy_lock);
    return pol;
}

int xfrm_sk_policy_insert(sock* sk, int dir, xfrm_policy* pol) {
    net_xfrm* nx = xfrm_net(&init_net);
    write_lock_bh(&nx->policy_lock);
    auto* old = static_cast<xfrm_policy*>(sk->sk_policy[dir]);
    sk->sk_policy[dir] = pol;
    if (pol) {
        pol->curlft.add_time = get_seconds();
        pol->index = xfrm_gen_index(nx, XFRM_POLICY_MAX + dir, 0);
        __xfrm_policy_link(nx, pol, XFRM_POLICY_MAX + dir);
    }
    if (old) {
        if (pol) xfrm_policy_requeue(old, pol);
        __xfrm_policy_unlink(nx, old, XFRM_POLICY_MAX + dir);
    }
    write_unlock_bh(&nx->policy_lock);
    if (old) xfrm_policy_kill(old);
    return 0;
}

int __xfrm_sk_clone_policy(sock* sk) {
    int err = 0;
    for (int i = 0; i < 2; i++) {
        auto* old = static_cast<xfrm_policy*>(sk->sk_policy[i]);
        sk->sk_policy[i] = nullptr;
        if (!old) continue;
        xfrm_policy* p = xfrm_policy_alloc(old->ns, GFP_ATOMIC);
        if (!p) {
            err = -ENOMEM;
            continue;
        }
        p->selector = old->selector;
        p->lft = old->lft;
        p->curlft = old->curlft;
        p->mark = old->mark;
        p->action = old->action;
        p->flags = old->flags;
        p->xfrm_nr = old->xfrm_nr;
        p->index = old->index;
        p->type = old->type;
        p->family = old->family;
        memcpy(p->xfrm_vec, old->xfrm_vec, sizeof(p->xfrm_vec));
        net_xfrm* nx = xfrm_net(p->ns);
        write_lock_bh(&nx->policy_lock);
        __xfrm_policy_link(nx, p, XFRM_POLICY_MAX + i);
        write_unlock_bh(&nx->policy_lock);
        sk->sk_policy[i] = p;
        xfrm_pol_put(p);  // the socket's slot holds the tables' reference
    }
    return err;
}
EXPORT_SYMBOL(__xfrm_sk_clone_policy);

// A socket going away takes its policies along.
void xfrm_sk_free_policy(sock* sk) {
    for (int dir = 0; dir < 2; dir++)
        if (sk->sk_policy[dir]) xfrm_sk_policy_insert(sk, dir, nullptr);
}

// ---- Namespace set-up of the policy side ----

int xfrm_policy_init(net* ns) {
    net_xfrm* nx = xfrm_net(ns);
    unsigned sz = 8 * sizeof(hash_list_head);
    nx->policy_byidx = xfrm_hash_alloc(sz);
    if (!nx->policy_byidx) return -ENOMEM;
    nx->policy_idx_hmask = 7;
    for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
        nx->policy_count[dir] = 0;
        nx->policy_count[XFRM_POLICY_MAX + dir] = 0;
        INIT_HLIST_HEAD(&nx->policy_inexact[dir]);
        xfrm_policy_hash* t = &nx->policy_bydst[dir];
        t->table = xfrm_hash_alloc(sz);
        if (!t->table) {
            for (int d = 0; d < dir; d++) xfrm_hash_free(nx->policy_bydst[d].table, sz);
            xfrm_hash_free(nx->policy_byidx, sz);
            return -ENOMEM;
        }
        t->hmask = 7;
        t->dbits4 = t->sbits4 = 32;
        t->dbits6 = t->sbits6 = 128;
    }
    INIT_WORK(&nx->policy_hthresh.work, xfrm_hash_rebuild);
    nx->policy_hthresh.lock.seqcount.sequence = 0;
    spin_lock_init(&nx->policy_hthresh.lock.lock);
    nx->policy_hthresh.lbits4 = nx->policy_hthresh.rbits4 = 32;
    nx->policy_hthresh.lbits6 = nx->policy_hthresh.rbits6 = 128;
    INIT_LIST_HEAD(&nx->policy_all);
    INIT_WORK(&nx->policy_hash_work, xfrm_hash_resize);
    return 0;
}

void xfrm_policy_fini(net* ns) {
    net_xfrm* nx = xfrm_net(ns);
    flush_work(&nx->policy_hash_work);
    (void)xfrm_policy_flush(ns, XFRM_POLICY_TYPE_MAIN, false);
    WARN_ON(!list_empty(&nx->policy_all));
    // A policy still in a table here would be freed under its users.
    for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
        const xfrm_policy_hash* t = &nx->policy_bydst[dir];
        WARN_ON(!hlist_empty(&nx->policy_inexact[dir]));
        WARN_ON(!xfrm_hash_empty(t->table, t->hmask));
        xfrm_hash_free(t->table, (t->hmask + 1) * sizeof(hash_list_head));
    }
    WARN_ON(!xfrm_hash_empty(nx->policy_byidx, nx->policy_idx_hmask));
    xfrm_hash_free(nx->policy_byidx, (nx->policy_idx_hmask + 1) * sizeof(hash_list_head));
}
