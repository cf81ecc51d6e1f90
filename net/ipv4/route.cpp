// IPv4 routes for packets: input routing classifies a received packet
// (local, broadcast, multicast, forwarded, unreachable) and rejects martian
// addresses; output routing picks source, device and type for a flow. Both
// look in the FIB and reuse a route cached on the next hop while the
// namespace's route generation has not moved on.
#include <net/arp.h>
#include <net/icmp.h>
#include <net/inetpeer.h>
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/inet_device.h>
#include <net/ip.h>
#include <ulvek/bug.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/igmp.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <net/inet_common.h>
#include <uapi/ulvek/in.h>
#include <ulvek/random.h>
#include <net/netevent.h>
#include <net/sock.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/cpumask.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/xfrm.h>

#include "ipv4_internal.h"

extern int ip_rt_min_pmtu;
extern int ip_rt_mtu_expires;
extern int ip_rt_min_advmss;
extern int ip_rt_error_cost;
extern int ip_rt_error_burst;
extern int ip_rt_redirect_number;
extern int ip_rt_redirect_load;
extern int ip_rt_redirect_silence;

constexpr u8 ip_tos2prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

namespace {

// Route-cache statistics, by the column of /proc/net/stat/rt_cache.
enum : int { IN_SLOW_TOT, IN_SLOW_MC, IN_NO_ROUTE, IN_BRD, IN_MARTIAN_DST, IN_MARTIAN_SRC, OUT_SLOW_TOT, OUT_SLOW_MC,
             RT_STAT_MAX };
// One copy per CPU, indexed by the enum above, whose RT_STAT_MAX sizes the array. Writers touch
// just their own CPU's copy, so counting needs no lock; rt_cache_stat_read and rt_cpu_seq_show
// read the copies from outside.
struct rt_cache_stat {
    unsigned v[RT_STAT_MAX];
};
DEFINE_PER_CPU(rt_cache_stat, rt_stats);
inline void RT_CACHE_STAT_INC(int f) { this_cpu(rt_stats).v[f]++; }

// Routes no next hop holds, so that a vanishing device can be taken off them.
struct uncached_list {
    // Needed although the list is per CPU: rt_flush_dev walks the lists of other CPUs, and a route
    // may be destroyed on a CPU other than the one that queued it.
    spinlock lock;  // guards: head
    list_link head;
};
DEFINE_PER_CPU(uncached_list, rt_uncached_lists);

}  // namespace

// Puts rt on the list of the current CPU and stores that list in the route. Removal goes by the
// stored pointer, since by then the code may be running on a different CPU.
void rt_add_uncached_list(rtable* rt) {
    uncached_list* ul = &this_cpu(rt_uncached_lists);
    rt->rt_uncached_list = ul;
    spin_lock_bh(&ul->lock);
    list_add_tail(&rt->rt_uncached, &ul->head);
    spin_unlock_bh(&ul->lock);
}

void rt_del_uncached_list(rtable* rt) {
    auto* ul = static_cast<uncached_list*>(rt->rt_uncached_list);
    // A null list pointer means the route was never queued, as rt_dst_alloc leaves it. Routes
    // stored in a next-hop or exception slot stay that way, so the destroy hook can call this for
    // both kinds.
    if (!ul) return;
    spin_lock_bh(&ul->lock);
    list_del(&rt->rt_uncached);
    spin_unlock_bh(&ul->lock);
    rt->rt_uncached_list = nullptr;
}

namespace {

void __ip_rt_update_pmtu(rtable* rt, ipv4_flow_key* fl, u32 mtu);
void __ip_do_redirect(rtable* rt, skbuff* skb, ipv4_flow_key* fl, bool kill_route);

// Expiry works by generation: a route copies this counter when it is allocated, and rt_cache_flush
// adds one to it. A route stamped 7 is expired as soon as the counter reads 8, without anybody
// walking the cached routes.
inline int rt_genid(net* ns) { return atomic_read(&ns->ipv4.rt_genid); }
inline bool rt_is_expired(const rtable* rt) { return rt->rt_genid != rt_genid(dev_net(rt->d.dev)); }
// The test a slot's content must pass before reuse. An empty slot gives false, and so does a route
// marked DST_OBSOLETE_KILL after a new exception or an accepted redirect, even when its generation
// is still current.
inline bool rt_cache_valid(const rtable* rt) {
    return rt && rt->d.obsolete == DST_OBSOLETE_FORCE_CHK && !rt_is_expired(rt);
}

// Output handler of routes built for input. local_input and ip_route_input_mc install it, so a
// packet sent out through such a route is logged and freed instead of leaving with wrong data. It
// consumes the skb and still returns 0.
int ip_rt_bug(sock*, skbuff* skb) {
    pr_warn("ip_rt_bug: %pI4 -> %pI4, %s\n", &ip_hdr(skb)->saddr, &ip_hdr(skb)->daddr,
            skb->dev ? skb->dev->name : "?");
    kfree_skb(skb);
    WARN_ON(1);
    return 0;
}

// Null tells the holder of a cached route to look up again. The second argument is ignored: the
// obsolete mark and the generation decide alone.
dst* ipv4_dst_check(dst* d, u32) {
    rtable* rt = dst_rtable(d);
    if (d->obsolete != DST_OBSOLETE_FORCE_CHK || rt_is_expired(rt)) return nullptr;
    return d;
}

// Sources in order: a learnt path MTU that has not expired, the route's MTU metric, then the
// device MTU. With rt_pmtu 1400 on a 1500 byte device and no metric, the result is 1400 until
// d.expires is reached and 1500 from then on. The 576 and IP_MAX_MTU limits apply to the device
// value alone, as the other two return earlier or skip them.
unsigned ipv4_mtu(const dst* d) {
    const rtable* rt = reinterpret_cast<const rtable*>(d);
    unsigned mtu = rt->rt_pmtu;
    if (!mtu || time_after_eq(jiffies, rt->d.expires)) mtu = dst_metric_raw(d, RTAX_MTU);
    if (mtu) return mtu;
    mtu = d->dev->mtu;
    bool locked = dst_metric_raw(d, 1) & (1u << RTAX_MTU);  // metric 1 holds the lock bits
    if (locked && rt->rt_uses_gateway && mtu > 576) mtu = 576;
    return mtu < IP_MAX_MTU ? mtu : IP_MAX_MTU;
}

// A metric set on the route wins unchanged. Otherwise 40 bytes come off the device MTU, so 1500
// gives 1460; a device MTU of 40 or less counts as 0, which avoids unsigned wraparound, and the
// configured minimum then lifts it. The upper bound 65495 is 65535 less the same 40.
unsigned ipv4_default_advmss(const dst* d) {
    unsigned advmss = dst_metric_raw(d, RTAX_ADVMSS);
    if (advmss) return advmss;
    advmss = d->dev->mtu > 40 ? d->dev->mtu - 40 : 0;
    if (advmss < static_cast<unsigned>(ip_rt_min_advmss)) advmss = ip_rt_min_advmss;
    return advmss > 65495 ? 65495 : advmss;
}

// What is learnt about a path goes into rt_pmtu and the next-hop exceptions, not into the metrics,
// so a request for a writable copy of them is reported and refused with null.
u32* ipv4_cow_metrics(dst*, unsigned long) {
    WARN_ON(1);
    return nullptr;
}

void ipv4_dst_destroy(dst* d) { rt_del_uncached_list(dst_rtable(d)); }

// Called when the user of a route doubts it. On null the caller's reference has been dropped here
// and must not be dropped again; otherwise the same route comes back with its reference intact. A
// nonzero expires is enough to discard it, even if that time lies ahead.
dst* ipv4_negative_advice(dst* d) {
    rtable* rt = dst_rtable(d);
    if (d->obsolete > 0 || (rt->rt_flags & RTCF_REDIRECTED) || d->expires) {
        ip_rt_put(rt);
        return nullptr;
    }
    return d;
}

void ipv4_link_failure(skbuff* skb) {
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
    rtable* rt = skb_rtable(skb);
    if (rt) {
        // Zero in d.expires means "no expiry", so a jiffies value of 0 is replaced by 1.
        unsigned long now = jiffies ? jiffies : 1;
        // The expiry is only brought forward. Once it is reached, ipv4_mtu stops using the learnt
        // path MTU and ipv4_negative_advice gives the route up.
        if (!rt->d.expires || time_before(now, rt->d.expires)) rt->d.expires = now;
    }
}

// The flow of the IP header a learning operation is given.
void build_skb_flow_key(ipv4_flow_key* fl, const iphdr* iph, int oif, u32 mark) {
    *fl = {};
    fl->oif = oif;
    fl->iif = 1;
    fl->mark = mark;
    fl->tos = iph->tos & IPTOS_TOS_MASK;
    fl->scope = RT_SCOPE_UNIVERSE;
    fl->proto = iph->protocol;
    fl->daddr = iph->daddr;
    fl->saddr = iph->saddr;
}

// The flow of the quoted header as the socket sends it: its bound
// interface, mark, TOS (with on-link only) and protocol.
void build_sk_flow_key(ipv4_flow_key* fl, const iphdr* iph, sock* sk, const skbuff* skb, net* ns) {
    const inet_sock* inet = inet_sk(sk);
    u32 mark = sk->sk_mark;
    // A mark set on the socket has priority. With fwmark reflection on, an unmarked socket uses
    // the mark of the packet that brought the news, so the lookup can follow the same marked path.
    if (!mark && ns->ipv4.sysctl_fwmark_reflect) mark = skb->fwmark;
    build_skb_flow_key(fl, iph, sk->sk_bound_dev_if, mark);
    fl->tos = ip_sock_rt_tos(sk);
    // A socket that writes its own IP headers is looked up as IPPROTO_RAW, whatever protocol the
    // quoted header names.
    fl->proto = inet->hdrincl ? static_cast<u8>(IPPROTO_RAW) : sk->sk_protocol;
}

// The socket's own flow, for output code that learnt something with no
// packet at hand: its peer (or a source route's first hop) and its source.
void build_sk_only_flow_key(ipv4_flow_key* fl, sock* sk) {
    const inet_sock* inet = inet_sk(sk);
    *fl = {};
    fl->oif = sk->sk_bound_dev_if;
    fl->iif = 1;
    fl->mark = sk->sk_mark;
    fl->tos = ip_sock_rt_tos(sk);
    fl->scope = RT_SCOPE_UNIVERSE;
    fl->proto = inet->hdrincl ? static_cast<u8>(IPPROTO_RAW) : sk->sk_protocol;
    // FLOWI_FLAG_ANYSRC makes __ip_route_output_key skip its test that the source address belongs
    // to this host, which such sockets need not satisfy.
    fl->flags = (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
    // The options can be replaced while this runs, so the first-hop address is copied out inside
    // the read section and the pointer is not kept.
    rcu_read_lock();
    const ip_options_data* opt = rcu_dereference(inet->inet_opt);
    fl->daddr = opt && opt->opt.srr ? opt->opt.faddr : sk->sk_daddr;
    rcu_read_unlock();
    fl->saddr = inet->inet_saddr;
}

// The key of a learning operation given a route and what came with it:
// the packet's header seen by the socket, the packet's alone, or, with no
// packet, the socket's own flow.
void build_learning_key(ipv4_flow_key* fl, sock* sk, skbuff* skb, const iphdr* iph) {
    // iph is not read in this branch, which is why ip_rt_update_pmtu may pass a null header when
    // it has no packet.
    if (!skb)
        build_sk_only_flow_key(fl, sk);
    else if (sk)
        build_sk_flow_key(fl, iph, sk, skb, &init_net);
    else
        build_skb_flow_key(fl, iph, skb->dev ? skb->dev->ifindex : 0, skb->fwmark);
}

void ip_rt_update_pmtu(dst* d, sock* sk, skbuff* skb, u32 mtu) {
    // Without a packet or a socket there is no flow to look up, so nothing can be learnt.
    if (!skb && !sk) return;
    ipv4_flow_key fl;
    // Here the header comes from ip_hdr(skb), the packet's own network header, whereas
    // ip_do_redirect below reads the quoted one at skb->data.
    build_learning_key(&fl, sk, skb, skb ? ip_hdr(skb) : nullptr);
    __ip_rt_update_pmtu(dst_rtable(d), &fl, mtu);
}

// A redirect handed to the route it is about; skb->data is the quoted header.
void ip_do_redirect(dst* d, sock* sk, skbuff* skb) {
    ipv4_flow_key fl;
    build_learning_key(&fl, sk, skb, reinterpret_cast<const iphdr*>(skb->data));
    // __ip_do_redirect fetches the in_device and does a FIB lookup without entering a read section
    // itself, so its callers must hold one.
    rcu_read_lock();
    __ip_do_redirect(dst_rtable(d), skb, &fl, true);
    rcu_read_unlock();
}

// The neighbour entry of `key` on dev, made when missing; held.
neighbour* ipv4_neigh_find(net_device* dev, u32 key) {
    rcu_read_lock_bh();
    neighbour* n = __ipv4_neigh_lookup_noref(dev, key);
    // A count of zero means the entry is already on its way to being freed. It must not be
    // revived, so it is treated as missing and neigh_create is asked for one. That call can fail,
    // hence the IS_ERR_OR_NULL test in __ip_do_redirect.
    if (n && !atomic_inc_not_zero(&n->refcnt)) n = nullptr;
    rcu_read_unlock_bh();
    if (n) return n;
    return neigh_create(&arp_tbl, &key, dev);
}

neighbour* ipv4_neigh_lookup(const dst* d, skbuff* skb, const void* daddr) {
    const rtable* rt = reinterpret_cast<const rtable*>(d);
    u32 key;
    // rt_gateway 0 stands for "the destination itself is the next hop". One route cached on a next
    // hop serves many destinations, so the address then has to come from the packet, or from daddr
    // when there is no packet.
    if (rt->rt_gateway)
        key = rt->rt_gateway;
    else if (skb)
        key = ip_hdr(skb)->daddr;
    else
        key = *static_cast<const u32*>(daddr);
    return ipv4_neigh_find(d->dev, key);
}

// Allocates a route with one reference, which belongs to the caller, and stamps it with the
// current generation. will_cache only chooses whether DST_NOCACHE is set; storing the route in a
// slot or on the uncached list is a separate step the caller must still take. Input defaults are
// left to the caller, while output starts as ip_output. Returns null when allocation fails.
rtable* rt_dst_alloc(net_device* dev, bool nopolicy, bool noxfrm, bool will_cache) {
    unsigned short flags = DST_HOST | (nopolicy ? DST_NOPOLICY : 0) | (noxfrm ? DST_NOXFRM : 0) |
                           (will_cache ? 0 : DST_NOCACHE);
    auto* rt = static_cast<rtable*>(dst_alloc(&ipv4_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, flags));
    if (!rt) return nullptr;
    rt->rt_genid = rt_genid(dev_net(dev));
    rt->rt_flags = 0;
    rt->rt_type = 0;
    rt->rt_is_input = 0;
    rt->rt_uses_gateway = 0;
    rt->rt_iif = 0;
    rt->rt_gateway = 0;
    rt->rt_pmtu = 0;
    INIT_LIST_HEAD(&rt->rt_uncached);
    rt->rt_uncached_list = nullptr;
    rt->d.output = ip_output;
    return rt;
}

void rt_free_rcu(rcu_callback* head) {
    dst* d = container_of(head, dst, rcu_head);
    dst_free(d);
}

// Stores a route in a next-hop slot; the displaced one goes after a grace
// period. Losing a race leaves the new route uncached.
bool rt_cache_route(rtable** slot, rtable* rt) {
    // The slot's reference is taken before the exchange, because other CPUs can find and use the
    // route the moment it is published. If the exchange loses, that reference is given back and
    // the caller's own one remains.
    dst_hold(&rt->d);
    rtable* orig = read_once(*slot);
    rtable* prev = cmpxchg(slot, orig, rt);
    if (prev == orig) {
        // Readers under RCU may still be looking at the displaced route, so it is freed through
        // call_rcu and not directly.
        if (orig) call_rcu(&orig->d.rcu_head, rt_free_rcu);
        return true;
    }
    dst_release(&rt->d);
    return false;
}

// ---- Next-hop exceptions ----

constexpr unsigned FNHE_HASH_SHIFT = 11;
constexpr unsigned FNHE_HASH_SIZE = 1u << FNHE_HASH_SHIFT;
constexpr int FNHE_RECLAIM_DEPTH = 5;

constinit spinlock fnhe_lock = SPINLOCK_UNLOCKED;  // guards: every exception table and record
u32 fnhe_seed;

// Keeps the top 11 bits of the product: the shift is 32 - 11 = 21, so the bucket lies in 0 to 2047
// and always fits a table of FNHE_HASH_SIZE slots. The seed makes the spread differ between runs.
unsigned fnhe_hashfun(u32 daddr) {
    u32 hval = jhash_final(daddr + 0xdeadbeef, 0xdeadbeef, ip_seed_once(&fnhe_seed));
    return (hval * 0x9E370001u) >> (32 - FNHE_HASH_SHIFT);
}

// Walks one hash chain without the lock, so the caller must be inside an RCU read section. Records
// can be reused for another address meanwhile, which is why rt_bind_exception compares the address
// again under fnhe_lock.
fib_nh_exception* find_exception(fib_nh* nh, u32 daddr) {
    fib_nh_exception** hash = rcu_dereference(nh->nh_exceptions);
    if (!hash) return nullptr;
    for (fib_nh_exception* fnhe = rcu_dereference(hash[fnhe_hashfun(daddr)]); fnhe;
         fnhe = rcu_dereference(fnhe->fnhe_next)) {
        if (fnhe->fnhe_daddr == daddr) return fnhe;
    }
    return nullptr;
}

void rt_free_rcu(rcu_callback* head);

// Lets a cached route go after a grace period.
void rt_release_cached(rtable* rt) {
    if (rt) call_rcu(&rt->d.rcu_head, rt_free_rcu);
}

// Copies what is known about one destination into a route. The MTU and its expiry are overwritten
// even when zero, but a zero gateway means no redirect was learnt and leaves the route's own
// gateway alone.
void fill_route_from_fnhe(rtable* rt, const fib_nh_exception* fnhe) {
    rt->rt_pmtu = fnhe->fnhe_pmtu;
    rt->d.expires = fnhe->fnhe_expires;
    if (fnhe->fnhe_gw) {
        rt->rt_flags |= RTCF_REDIRECTED;
        rt->rt_gateway = fnhe->fnhe_gw;
        rt->rt_uses_gateway = 1;
    }
}

// Records a learnt gateway or path MTU for daddr on this next hop. Zero means "not part of this
// news": an existing record keeps its gateway when only an MTU arrives, and its MTU when only a
// gateway does. Allocation failure leaves things as they were, and the caller is not told.
void update_or_create_fnhe(net* ns, fib_nh* nh, u32 daddr, u32 gw, u32 pmtu, unsigned long expires) {
    spin_lock_bh(&fnhe_lock);
    fib_nh_exception** hash = nh->nh_exceptions;
    if (!hash) {
        // fnhe_lock is held with bottom halves off, so the allocation must not sleep. The table is
        // made on the first exception; next hops without any carry just a null pointer.
        hash = static_cast<fib_nh_exception**>(kzalloc(FNHE_HASH_SIZE * sizeof(*hash), GFP_ATOMIC));
        if (!hash) goto out;
        rcu_assign_pointer(nh->nh_exceptions, hash);
    }
    {
        fib_nh_exception** head = &hash[fnhe_hashfun(daddr)];
        int depth = 0;
        fib_nh_exception* fnhe;
        for (fnhe = *head; fnhe; fnhe = fnhe->fnhe_next) {
            if (fnhe->fnhe_daddr == daddr) break;
            depth++;
        }
        if (fnhe) {
            if (gw) fnhe->fnhe_gw = gw;
            if (pmtu) {
                fnhe->fnhe_pmtu = pmtu;
                // An expiry that happens to compute to 0 would read as "none", so it is stored as
                // 1.
                fnhe->fnhe_expires = expires ? expires : 1;
            }
            // The routes cached in the record belong to this one destination, so they can be
            // corrected in place; their users see the change without a new lookup.
            if (fnhe->fnhe_rth_input) fill_route_from_fnhe(fnhe->fnhe_rth_input, fnhe);
            if (fnhe->fnhe_rth_output) fill_route_from_fnhe(fnhe->fnhe_rth_output, fnhe);
        } else {
            bool fresh = false;
            // depth is the chain length after a failed search. At 5 a sixth record is still added;
            // at 6 the test 6 > 5 holds and a record is reused, so a chain does not grow past six.
            if (depth > FNHE_RECLAIM_DEPTH) {
                // The chain is full: the least recently used record is reused.
                fib_nh_exception* oldest = *head;
                for (fib_nh_exception* f = *head; f; f = f->fnhe_next) {
                    if (time_before(f->fnhe_stamp, oldest->fnhe_stamp)) oldest = f;
                }
                fnhe = oldest;
                // These cached routes were made for the record's previous destination and must be
                // detached before the address changes, or the new destination would be sent along
                // them.
                rt_release_cached(fnhe->fnhe_rth_input);
                rt_release_cached(fnhe->fnhe_rth_output);
                fnhe->fnhe_rth_input = fnhe->fnhe_rth_output = nullptr;
            } else {
                fnhe = static_cast<fib_nh_exception*>(kzalloc(sizeof(*fnhe), GFP_ATOMIC));
                if (!fnhe) goto out;
                fnhe->fnhe_next = *head;
                fresh = true;
            }
            fnhe->fnhe_genid = atomic_read(&ns->ipv4.fnhe_genid);
            fnhe->fnhe_daddr = daddr;
            fnhe->fnhe_gw = gw;
            fnhe->fnhe_pmtu = pmtu;
            fnhe->fnhe_expires = pmtu ? (expires ? expires : 1) : 0;
            // A new record is linked after all its fields are filled, so lockless readers do not
            // meet a half-built one. A reused record already sits in the chain and must not be
            // linked twice.
            if (fresh) rcu_assign_pointer(*head, fnhe);
            // Routes cached on the next hop do not know the exception:
            // their users look up again.
            if (nh->nh_rth_input) nh->nh_rth_input->d.obsolete = DST_OBSOLETE_KILL;
            for (rtable* rt : nh->nh_pcpu_rth_output) {
                if (rt) rt->d.obsolete = DST_OBSOLETE_KILL;
            }
        }
        // The stamp drives the choice of the oldest record above. It is refreshed here and when a
        // route is bound, so destinations in use tend to keep their records.
        fnhe->fnhe_stamp = jiffies;
    }
out:
    spin_unlock_bh(&fnhe_lock);
}

// Binds a new route to its destination's exception. True when the route
// was stored in the exception.
bool rt_bind_exception(rtable* rt, fib_nh_exception* fnhe, u32 daddr) {
    bool ret = false;
    spin_lock_bh(&fnhe_lock);
    // The record was found without the lock and may have been handed to another address since. In
    // that case nothing is copied, false is returned, and the caller treats the route as uncached.
    if (fnhe->fnhe_daddr == daddr) {
        net* ns = dev_net(rt->d.dev);
        int genid = atomic_read(&ns->ipv4.fnhe_genid);
        // A record from an older exception generation is emptied rather than removed: its learnt
        // values and cached routes go, and it then counts as current. This counter is separate
        // from the rt_genid that expires routes.
        if (fnhe->fnhe_genid != genid) {
            fnhe->fnhe_genid = genid;
            fnhe->fnhe_gw = 0;
            fnhe->fnhe_pmtu = 0;
            fnhe->fnhe_expires = 0;
            rt_release_cached(fnhe->fnhe_rth_input);
            rt_release_cached(fnhe->fnhe_rth_output);
            fnhe->fnhe_rth_input = fnhe->fnhe_rth_output = nullptr;
        }
        fill_route_from_fnhe(rt, fnhe);
        // This route serves a single destination, so the address can be written into it. Doing the
        // same to a route shared through the next hop would send other destinations to the wrong
        // neighbour.
        if (!rt->rt_gateway) rt->rt_gateway = daddr;
        if (!(rt->d.flags & DST_NOCACHE)) {
            rtable** slot = rt->rt_is_input ? &fnhe->fnhe_rth_input : &fnhe->fnhe_rth_output;
            rtable* orig = *slot;
            // The slot gets its own reference before the route becomes visible. The previous
            // occupant is released after the store, once new readers can no longer pick it up.
            dst_hold(&rt->d);
            rcu_assign_pointer(*slot, rt);
            rt_release_cached(orig);
            ret = true;
        }
        fnhe->fnhe_stamp = jiffies;
    }
    spin_unlock_bh(&fnhe_lock);
    return ret;
}

// Last step in building a route: sets the gateway and metrics from the next hop, then finds the
// route a home. That is the exception's slot if the destination has one, otherwise the next hop's
// slot, and the uncached list when neither takes it. After this a route is in a slot or on a list,
// so device removal can reach it.
void rt_set_nexthop(rtable* rt, u32 daddr, fib_nh_exception* fnhe, fib_info* fi) {
    if (!fi) {
        // Not bound to a next hop: the gateway stays 0, the destination.
        rt_add_uncached_list(rt);
        return;
    }
    fib_nh* nh = &fi->fib_nh_;
    // A gateway counts only with link scope, meaning it is directly reachable. Otherwise
    // rt_gateway stays 0 and the destination is addressed directly.
    if (nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK) {
        rt->rt_gateway = nh->nh_gw;
        rt->rt_uses_gateway = 1;
    }
    dst_init_metrics(&rt->d, fi->fib_metrics, true);
    bool cached = false;
    if (fnhe) {
        cached = rt_bind_exception(rt, fnhe, daddr);
    } else if (!(rt->d.flags & DST_NOCACHE)) {
        // Input routes share one slot per next hop, while output routes have one per CPU.
        rtable** slot = rt->rt_is_input ? &nh->nh_rth_input : &nh->nh_pcpu_rth_output[smp_processor_id()];
        cached = rt_cache_route(slot, rt);
    }
    if (!cached) {
        // Covers routes meant to be uncached as well as those that lost the race for a slot. Such
        // a route belongs to one destination, so the address can be filled in as its gateway, and
        // the flag records that no slot holds it.
        rt->d.flags |= DST_NOCACHE;
        if (!rt->rt_gateway) rt->rt_gateway = daddr;
        rt_add_uncached_list(rt);
    }
}

bool route_localnet(const in_device* in_dev) { return ipv4_devconf_any(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET); }
bool in_dev_forward(const in_device* in_dev) { return ipv4_devconf_get(in_dev, IPV4_DEVCONF_FORWARDING); }

// Builds the route for multicast to a group this host accepts; ip_route_input_noref has checked
// membership already. The route is uncached and made anew for each lookup. On an error nothing is
// attached to the skb.
int ip_route_input_mc(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev) {
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) return -EINVAL;
    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || skb->l3_proto != htons(ETH_P_IP)) return -EINVAL;
    if (ipv4_is_loopback(saddr) && !route_localnet(in_dev)) return -EINVAL;
    if (ipv4_is_zeronet(saddr)) {
        if (!ipv4_is_local_multicast(daddr)) return -EINVAL;
    } else {
        int err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev);
        if (err < 0) return err;
    }
    net* ns = dev_net(dev);
    rtable* rth = rt_dst_alloc(ns->loopback_dev, ipv4_devconf_get(in_dev, IPV4_DEVCONF_NOPOLICY), false, false);
    if (!rth) return -ENOBUFS;
    rth->d.output = ip_rt_bug;
    rth->d.input = ip_local_deliver;
    rth->rt_flags = RTCF_MULTICAST | RTCF_LOCAL;
    rth->rt_type = RTN_MULTICAST;
    rth->rt_is_input = 1;
    rt_add_uncached_list(rth);
    RT_CACHE_STAT_INC(IN_SLOW_MC);
    skb_dst_set(skb, &rth->d);
    return 0;
}

// Local (or broadcast, or unreachable) input: delivered on the loopback
// device's route.
int local_input(skbuff* skb, net_device* dev, in_device* in_dev, fib_lookup_result* res, u32 flags, int err) {
    net* ns = dev_net(dev);
    bool do_cache = false;
    fib_info* fi = res ? res->fi : nullptr;
    // Broadcast results are not shared through the next hop. With no FIB entry at all, as for
    // limited broadcast or an unreachable destination, there is no slot to look in either, and the
    // route ends on the uncached list.
    if (fi && res->type != RTN_BROADCAST) {
        rtable* rth = rcu_dereference(fi->fib_nh_.nh_rth_input);
        if (rt_cache_valid(rth)) {
            // No reference is taken: the route is kept alive by the read section that
            // ip_route_input_noref opened. A caller that needs it longer must force one, as
            // inet_rtm_getroute does.
            skb_dst_set_noref(skb, &rth->d);
            return 0;
        }
        do_cache = true;
    }
    rtable* rth = rt_dst_alloc(ns->loopback_dev, ipv4_devconf_get(in_dev, IPV4_DEVCONF_NOPOLICY), false, do_cache);
    if (!rth) return -ENOBUFS;
    rth->d.output = ip_rt_bug;
    rth->d.input = ip_local_deliver;
    rth->rt_is_input = 1;
    rth->rt_flags = flags | RTCF_LOCAL;
    // brd_input passes no lookup result, so a null res means broadcast.
    rth->rt_type = res ? res->type : static_cast<u8>(RTN_BROADCAST);
    RT_CACHE_STAT_INC(IN_SLOW_TOT);
    if (res && res->type == RTN_UNREACHABLE) {
        // An unreachable destination still gets a route, but its input handler is ip_error. err is
        // negative and d.error holds the positive code: -EHOSTUNREACH is stored as EHOSTUNREACH,
        // which ip_error turns into ICMP host unreachable.
        rth->d.input = ip_error;
        rth->d.error = static_cast<s16>(-err);
        rth->rt_flags &= ~RTCF_LOCAL;
    }
    if (do_cache) {
        // Losing the race for the slot is not an error. The packet still uses this route, which is
        // then tracked on the uncached list.
        if (!rt_cache_route(&fi->fib_nh_.nh_rth_input, rth)) {
            rth->d.flags |= DST_NOCACHE;
            rt_add_uncached_list(rth);
        }
    } else {
        rt_add_uncached_list(rth);
    }
    skb_dst_set(skb, &rth->d);
    return 0;
}

// Builds or reuses the route for a packet to be forwarded. Source validation and the redirect
// decision depend on the packet, so they run before the cache is consulted and apply to cached
// routes too.
int mkroute_input(skbuff* skb, fib_lookup_result* res, in_device* in_dev, u32 daddr, u32 saddr, u8 tos) {
    fib_nh* nh = fib_res_nh(*res);
    in_device* out_dev = __in_dev_get_rcu(nh->nh_dev);
    if (!out_dev) {
        if (net_ratelimit()) pr_crit("IPv4: Bug in ip_route_input_slow(). Please report.\n");
        return -EINVAL;
    }
    int err = fib_validate_source(skb, saddr, daddr, tos, nh->nh_oif, in_dev->dev, in_dev);
    if (err < 0) {
        RT_CACHE_STAT_INC(IN_MARTIAN_SRC);
        return err;
    }
    bool do_cache = res->fi != nullptr;
    // The packet would leave by the device it came in on, so the sender could have used the next
    // router directly. This marks the packet, not the route, because the route may be shared with
    // senders that need no redirect.
    if (out_dev == in_dev && err && skb->l3_proto == htons(ETH_P_IP) &&
        ipv4_devconf_any(out_dev, IPV4_DEVCONF_SEND_REDIRECTS) &&
        (ipv4_devconf_any(out_dev, IPV4_DEVCONF_SHARED_MEDIA) || inet_addr_onlink(out_dev, saddr, nh->nh_gw)))
        IPCB(skb)->flags |= IPSKB_DOREDIRECT;
    // For anything but IPv4, such as an ARP request being checked for proxying, a path back out of
    // the same device is refused unless the private VLAN setting allows it.
    if (skb->l3_proto != htons(ETH_P_IP) && out_dev == in_dev &&
        !ipv4_devconf_get(in_dev, IPV4_DEVCONF_PROXY_ARP_PVLAN))
        return -EINVAL;
    fib_nh_exception* fnhe = find_exception(nh, daddr);
    if (do_cache) {
        // A destination with an exception looks only in the exception's slot. The next hop's
        // shared route knows nothing of the redirect or MTU learnt for it.
        rtable* rth = fnhe ? rcu_dereference(fnhe->fnhe_rth_input) : rcu_dereference(nh->nh_rth_input);
        if (rt_cache_valid(rth)) {
            skb_dst_set_noref(skb, &rth->d);
            return 0;
        }
    }
    rtable* rth = rt_dst_alloc(out_dev->dev, ipv4_devconf_get(in_dev, IPV4_DEVCONF_NOPOLICY),
                               ipv4_devconf_get(out_dev, IPV4_DEVCONF_NOXFRM), do_cache);
    if (!rth) return -ENOBUFS;
    rth->rt_is_input = 1;
    rth->rt_type = res->type;
    RT_CACHE_STAT_INC(IN_SLOW_TOT);
    rth->d.input = ip_forward;
    rth->d.output = ip_output;
    rt_set_nexthop(rth, daddr, fnhe, res->fi);
    skb_dst_set(skb, &rth->d);
    return 0;
}

// Classifies a unicast or broadcast packet. Cheap address tests come first, then the FIB lookup,
// whose result type picks local delivery, broadcast, forwarding or an unreachable route. Zero
// means a route is attached to the skb, and that includes the unreachable one, whose error shows
// up when the packet is delivered to it.
int ip_route_input_slow(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev) {
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) return -EINVAL;
    net* ns = dev_net(dev);
    fib_lookup_result res = {};
    int err = -EINVAL;
    auto martian_source = [&](int e) {
        RT_CACHE_STAT_INC(IN_MARTIAN_SRC);
        if (ipv4_devconf_any(in_dev, IPV4_DEVCONF_LOG_MARTIANS) && net_ratelimit())
            pr_warn("IPv4: martian source %pI4 from %pI4, on dev %s\n", &daddr, &saddr, dev->name);
        return e;
    };
    auto martian_destination = [&]() {
        RT_CACHE_STAT_INC(IN_MARTIAN_DST);
        if (ipv4_devconf_any(in_dev, IPV4_DEVCONF_LOG_MARTIANS) && net_ratelimit())
            pr_warn("IPv4: martian destination %pI4 from %pI4, dev %s\n", &daddr, &saddr, dev->name);
        return -EINVAL;
    };
    auto brd_input = [&]() {
        if (skb->l3_proto != htons(ETH_P_IP)) return -EINVAL;
        if (!ipv4_is_zeronet(saddr)) {
            int e = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev);
            if (e < 0) return martian_source(e);
        }
        RT_CACHE_STAT_INC(IN_BRD);
        return local_input(skb, dev, in_dev, nullptr, RTCF_BROADCAST, 0);
    };
    auto no_route = [&](int e) {
        RT_CACHE_STAT_INC(IN_NO_ROUTE);
        res.type = RTN_UNREACHABLE;
        // Clearing fi makes local_input build an uncached route, so the failure is not remembered
        // on any next hop.
        res.fi = nullptr;
        return local_input(skb, dev, in_dev, &res, 0, e);
    };

    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr)) return martian_source(-EINVAL);
    if (ipv4_is_lbcast(daddr) || (saddr == 0 && daddr == 0)) return brd_input();
    if (ipv4_is_zeronet(saddr)) return martian_source(-EINVAL);
    if (ipv4_is_zeronet(daddr)) return martian_destination();
    // Loopback addresses have no business arriving from a network. Either end being 127.x.x.x is
    // refused unless the device has the route_localnet setting.
    if (ipv4_is_loopback(daddr)) {
        if (!route_localnet(in_dev)) return martian_destination();
    } else if (ipv4_is_loopback(saddr)) {
        if (!route_localnet(in_dev)) return martian_source(-EINVAL);
    }
    ipv4_flow_key fl = {};
    fl.iif = dev->ifindex;
    fl.mark = skb->fwmark;
    fl.tos = tos;
    fl.scope = RT_SCOPE_UNIVERSE;
    fl.daddr = daddr;
    fl.saddr = saddr;
    err = fib_lookup(ns, &fl, &res);
    if (err) {
        // A host that does not forward reports host unreachable whatever the lookup said. A router
        // keeps the lookup's own error, so ip_error can pick the matching ICMP code.
        if (!in_dev_forward(in_dev)) err = -EHOSTUNREACH;
        return no_route(err);
    }
    if (res.type == RTN_BROADCAST) return brd_input();
    if (res.type == RTN_LOCAL) {
        // The output interface is passed as 0 because the packet ends here; the check concerns the
        // source address alone.
        err = fib_validate_source(skb, saddr, daddr, tos, 0, dev, in_dev);
        if (err < 0) return martian_source(err);
        return local_input(skb, dev, in_dev, &res, 0, 0);
    }
    // Tested after the local and broadcast cases, since those are delivered whether or not the
    // host forwards.
    if (!in_dev_forward(in_dev)) return no_route(-EHOSTUNREACH);
    if (res.type != RTN_UNICAST) return martian_destination();
    return mkroute_input(skb, &res, in_dev, daddr, saddr, tos);
}

}  // namespace

// The hooks through which generic dst code reaches IPv4 routes. The slab cache and the entry
// counter stay empty until ip_rt_init fills them, so no route can be allocated before that.
dst_ops ipv4_dst_ops = {
    .family = 2,
    .protocol = htons(ETH_P_IP),
    .gc_thresh = 0xFFFFFFFF,
    .gc = nullptr,
    .check = ipv4_dst_check,
    .default_advmss = ipv4_default_advmss,
    .mtu = ipv4_mtu,
    .cow_metrics = ipv4_cow_metrics,
    .destroy = ipv4_dst_destroy,
    .ifdown = nullptr,
    .negative_advice = ipv4_negative_advice,
    .link_failure = ipv4_link_failure,
    .update_pmtu = ip_rt_update_pmtu,
    .redirect = ip_do_redirect,
    .local_out = __ip_local_out,
    .neigh_lookup = ipv4_neigh_lookup,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

namespace {

// A blackhole route is never valid: a socket that cached one while its
// states were being negotiated looks again at its next send.
dst* ipv4_blackhole_dst_check(dst*, u32) { return nullptr; }

// Unlike ipv4_mtu this ignores a learnt path MTU, the lock bit and the upper limit: the metric if
// set, otherwise the device MTU.
unsigned ipv4_blackhole_mtu(const dst* d) {
    unsigned mtu = dst_metric_raw(d, RTAX_MTU);
    return mtu ? mtu : d->dev->mtu;
}

// Nothing is learnt through a blackhole route. It is a placeholder, and the real route is looked
// up again later.
void ipv4_rt_blackhole_update_pmtu(dst*, sock*, skbuff*, u32) {}
void ipv4_rt_blackhole_redirect(dst*, sock*, skbuff*) {}
u32* ipv4_rt_blackhole_cow_metrics(dst*, unsigned long) { return nullptr; }

}  // namespace

dst_ops ipv4_dst_blackhole_ops = {
    .family = 2,
    .protocol = htons(ETH_P_IP),
    .gc_thresh = 0,
    .gc = nullptr,
    .check = ipv4_blackhole_dst_check,
    .default_advmss = ipv4_default_advmss,
    .mtu = ipv4_blackhole_mtu,
    .cow_metrics = ipv4_rt_blackhole_cow_metrics,
    .destroy = nullptr,
    .ifdown = nullptr,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = ipv4_rt_blackhole_update_pmtu,
    .redirect = ipv4_rt_blackhole_redirect,
    .local_out = nullptr,
    .neigh_lookup = ipv4_neigh_lookup,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

// Makes a route that discards packets both ways while it still reports the original's metrics,
// gateway and type. The reference to dst_orig is consumed on success and on failure, so the caller
// must not release it; failure is reported as ERR_PTR(-ENOMEM), not null.
dst* ipv4_blackhole_route(net* ns, dst* dst_orig) {
    auto* ort = reinterpret_cast<rtable*>(dst_orig);
    auto* rt = static_cast<rtable*>(dst_alloc(&ipv4_dst_blackhole_ops, dst_orig->dev, 1, DST_OBSOLETE_FORCE_CHK, DST_NOCACHE));
    if (rt) {
        rt->d.input = dst_discard;
        rt->d.output = dst_discard_sk;
        dst_init_metrics(&rt->d, dst_metrics_ptr(dst_orig), true);
        rt->rt_is_input = ort->rt_is_input;
        rt->rt_iif = ort->rt_iif;
        rt->rt_pmtu = ort->rt_pmtu;
        rt->rt_genid = rt_genid(ns);
        rt->rt_flags = ort->rt_flags;
        rt->rt_type = ort->rt_type;
        rt->rt_gateway = ort->rt_gateway;
        rt->rt_uses_gateway = ort->rt_uses_gateway;
        INIT_LIST_HEAD(&rt->rt_uncached);
        // dst_alloc is called directly here, not through rt_dst_alloc, so the list fields have to
        // be set by hand.
        rt->rt_uncached_list = nullptr;
    }
    dst_release(dst_orig);
    return rt ? &rt->d : static_cast<dst*>(ERR_PTR(-ENOMEM));
}

unsigned ip_fnhe_bucket(u32 daddr) { return fnhe_hashfun(daddr); }

// Marks all routes of the namespace stale by moving the generation on. Nothing is freed now: each
// holder notices at its next check, and stale slot entries are replaced when a new route is
// stored.
void rt_cache_flush(net* ns) { atomic_inc(&ns->ipv4.rt_genid); }

// Group joins, leaves and filter changes decide which multicast output
// routes deliver a copy here.
void ip_rt_multicast_event(in_device* in_dev) { rt_cache_flush(dev_net(in_dev->dev)); }

// Sums one column over all CPUs. field must be one of the enum values below RT_STAT_MAX, as it
// indexes the array unchecked. Counting goes on during the walk, so the sum is a close reading and
// not an exact moment.
unsigned rt_cache_stat_read(int field) {
    unsigned sum = 0;
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) sum += per_cpu(rt_stats, cpu).v[field];
    return sum;
}

// Entry point for received packets. As the name says, the attached route may carry no reference,
// so a caller that uses it must stay inside its own RCU read section or force a reference before
// leaving it.
int ip_route_input_noref(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev) {
    tos &= IPTOS_TOS_MASK;
    rcu_read_lock();
    int res;
    // Multicast does not go through the FIB here: the packet is accepted if the arrival device has
    // joined the group for this source and protocol, and refused with -EINVAL otherwise.
    if (ipv4_is_multicast(daddr)) {
        in_device* in_dev = __in_dev_get_rcu(dev);
        if (in_dev && ip_check_mc_rcu(in_dev, daddr, saddr, ip_hdr(skb)->protocol))
            res = ip_route_input_mc(skb, daddr, saddr, tos, dev);
        else
            res = -EINVAL;
    } else {
        res = ip_route_input_slow(skb, daddr, saddr, tos, dev);
    }
    rcu_read_unlock();
    return res;
}

namespace {

rtable* mkroute_output(const fib_lookup_result* res, const ipv4_flow_key* fl, int orig_oif, net_device* dev_out,
                       unsigned flags) {
    fib_info* fi = res->fi;
    in_device* in_dev = __in_dev_get_rcu(dev_out);
    if (!in_dev) return ERR_PTR<rtable>(-EINVAL);
    // A loopback source must not leave on a real device unless route_localnet permits it.
    if (ipv4_is_loopback(fl->saddr) && !(dev_out->flags & IFF_LOOPBACK) && !route_localnet(in_dev))
        return ERR_PTR<rtable>(-EINVAL);
    u16 type = res->type;
    // The destination address overrides the type found in the FIB, because the jumps in
    // __ip_route_output_key can arrive here without any lookup and with the type preset to
    // unicast.
    if (ipv4_is_lbcast(fl->daddr))
        type = RTN_BROADCAST;
    else if (ipv4_is_multicast(fl->daddr))
        type = RTN_MULTICAST;
    else if (ipv4_is_zeronet(fl->daddr))
        return ERR_PTR<rtable>(-EINVAL);
    if (dev_out->flags & IFF_LOOPBACK) flags |= RTCF_LOCAL;
    bool do_cache = true;
    if (type == RTN_BROADCAST) {
        flags |= RTCF_BROADCAST | RTCF_LOCAL;
        // Dropping the FIB entry detaches the route from any next hop: no gateway, no metrics from
        // it, and no caching.
        fi = nullptr;
    } else if (type == RTN_MULTICAST) {
        flags |= RTCF_MULTICAST | RTCF_LOCAL;
        // A copy comes back to this host only for groups it joined there.
        if (!ip_check_mc_rcu(in_dev, fl->daddr, fl->saddr, fl->proto))
            flags &= ~RTCF_LOCAL;
        else
            do_cache = false;
        // Multicast addresses share a 4 bit prefix. A match shorter than that is a general entry
        // such as the default route, whose gateway must not be applied to a group.
        if (fi && res->prefixlen < 4) fi = nullptr;
    }
    fib_nh_exception* fnhe = nullptr;
    // Chooses where a reusable route could be: the exception's slot if this destination has one,
    // otherwise this CPU's slot on the next hop. do_cache ends up false when neither may be used.
    if (fi && do_cache) {
        fib_nh* nh = &fi->fib_nh_;
        fnhe = find_exception(nh, fl->daddr);
        rtable* rth = nullptr;
        if (fnhe) {
            rth = rcu_dereference(fnhe->fnhe_rth_output);
        } else if ((fl->flags & FLOWI_FLAG_KNOWN_NH) && !(nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK)) {
            // The caller needs rt_gateway to name the real next hop. A shared on-link route has 0
            // there, so an uncached one is built, in which rt_set_nexthop writes the destination.
            do_cache = false;
        } else {
            rth = rcu_dereference(nh->nh_pcpu_rth_output[smp_processor_id()]);
        }
        if (rt_cache_valid(rth)) {
            // Output routes are returned with a reference, unlike the input path, since the caller
            // keeps them beyond this read section. The caller drops it with ip_rt_put.
            dst_hold(&rth->d);
            return rth;
        }
    } else {
        do_cache = false;
    }
    rtable* rth = rt_dst_alloc(dev_out, ipv4_devconf_get(in_dev, IPV4_DEVCONF_NOPOLICY),
                               ipv4_devconf_get(in_dev, IPV4_DEVCONF_NOXFRM), do_cache && fi);
    if (!rth) return ERR_PTR<rtable>(-ENOBUFS);
    rth->d.output = ip_output;
    rth->rt_flags = flags;
    rth->rt_type = type;
    // Keeps the interface the caller asked for, 0 if none, and not the one that routing chose.
    rth->rt_iif = orig_oif;
    RT_CACHE_STAT_INC(OUT_SLOW_TOT);
    if (flags & RTCF_LOCAL) rth->d.input = ip_local_deliver;
    // The host is itself a receiver of this broadcast or group, so a handler that can also loop a
    // copy back replaces ip_output. On the loopback device the packet returns anyway, and a second
    // copy would be a duplicate.
    if ((flags & (RTCF_BROADCAST | RTCF_MULTICAST)) && (flags & RTCF_LOCAL) && !(dev_out->flags & IFF_LOOPBACK)) {
        rth->d.output = ip_mc_output;
        RT_CACHE_STAT_INC(OUT_SLOW_MC);
    }
    rt_set_nexthop(rth, fl->daddr, fnhe, fi);
    return rth;
}

}  // namespace

// Finds the output route of a flow and completes the key in place: source, destination and output
// interface are filled in as they are chosen. A caller that needs the original key must keep a
// copy. Returns a held route or an ERR_PTR, never null on the paths here.
rtable* __ip_route_output_key(net* ns, ipv4_flow_key* fl) {
    int orig_oif = fl->oif;
    u8 tos = fl->tos & (IPTOS_TOS_MASK | RTO_ONLINK);
    unsigned flags = 0;
    fib_lookup_result res = {};
    net_device* dev_out = nullptr;
    rtable* rth;
    fl->iif = 1;
    fl->tos = tos & IPTOS_RT_MASK;
    // The RTO_ONLINK bit travels inside the TOS value. It is turned into link scope, which
    // excludes gateways, and is stripped from the TOS used for the lookup.
    fl->scope = (tos & RTO_ONLINK) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    res.type = RTN_UNICAST;
    rcu_read_lock();
    if (fl->saddr) {
        rth = ERR_PTR<rtable>(-EINVAL);
        if (ipv4_is_multicast(fl->saddr) || ipv4_is_lbcast(fl->saddr) || ipv4_is_zeronet(fl->saddr)) goto out;
        // With multicast or limited broadcast and no interface given, the source address selects
        // the device: the one that owns it. The FIB is bypassed for this case.
        if (fl->oif == 0 && (ipv4_is_multicast(fl->daddr) || ipv4_is_lbcast(fl->daddr))) {
            dev_out = __ip_dev_find(ns, fl->saddr, false);
            if (!dev_out) goto out;
            fl->oif = dev_out->ifindex;
            goto make_route;
        }
        // An ordinary sender may only use an address this host owns. The flag lifts that rule for
        // transparent and header-writing sockets.
        if (!(fl->flags & FLOWI_FLAG_ANYSRC)) {
            if (!__ip_dev_find(ns, fl->saddr, false)) goto out;
        }
    }
    if (fl->oif) {
        dev_out = dev_get_by_index_rcu(ns, fl->oif);
        rth = ERR_PTR<rtable>(-ENODEV);
        if (!dev_out) goto out;
        if (!(dev_out->flags & IFF_UP) || !__in_dev_get_rcu(dev_out)) {
            rth = ERR_PTR<rtable>(-ENETUNREACH);
            goto out;
        }
        // Link-local groups and limited broadcast do not leave the chosen link, so no lookup is
        // needed, just a source address from that device.
        if (ipv4_is_local_multicast(fl->daddr) || ipv4_is_lbcast(fl->daddr)) {
            if (!fl->saddr) fl->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
            goto make_route;
        }
        if (!fl->saddr) {
            if (ipv4_is_multicast(fl->daddr))
                fl->saddr = inet_select_addr(dev_out, 0, fl->scope);
            else if (!fl->daddr)
                fl->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
        }
    }
    if (!fl->daddr) {
        fl->daddr = fl->saddr;
        if (!fl->daddr) fl->daddr = fl->saddr = htonl(0x7f000001);
        dev_out = ns->loopback_dev;
        fl->oif = dev_out->ifindex;
        res.type = RTN_LOCAL;
        flags |= RTCF_LOCAL;
        goto make_route;
    }
    if (fib_lookup(ns, fl, &res)) {
        // There is no route, but the caller named a device, so the destination is assumed to be
        // directly on that link. Without a device the result is -ENETUNREACH.
        res.fi = nullptr;
        if (fl->oif) {
            if (!fl->saddr) fl->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
            res.type = RTN_UNICAST;
            goto make_route;
        }
        rth = ERR_PTR<rtable>(-ENETUNREACH);
        goto out;
    }
    if (res.type == RTN_LOCAL) {
        if (!fl->saddr) fl->saddr = res.fi->fib_prefsrc ? res.fi->fib_prefsrc : fl->daddr;
        dev_out = ns->loopback_dev;
        fl->oif = dev_out->ifindex;
        flags |= RTCF_LOCAL;
        goto make_route;
    }
    // Choosing among several default routes makes sense only if the match was a default route
    // (prefix length 0) and the caller did not fix the device.
    if (!res.prefixlen && res.table && res.table->tb_num_default > 1 && res.type == RTN_UNICAST && !fl->oif)
        fib_select_default(&res);
    // The source is picked after the default route is selected, because it depends on the next hop
    // that was finally chosen.
    if (!fl->saddr) fl->saddr = fib_res_prefsrc(ns, res);
    dev_out = fib_res_nh(res)->nh_dev;
    fl->oif = dev_out->ifindex;
make_route:
    rth = mkroute_output(&res, fl, orig_oif, dev_out, flags);
out:
    rcu_read_unlock();
    return rth;
}

// Output routing plus IPsec policy. flp comes back completed by the first lookup, and the policy
// lookup uses those final addresses. A flow without a protocol, or one no policy can apply to,
// gets the plain route. The caller owns the result unless it is an ERR_PTR.
rtable* ip_route_output_flow(net* ns, ipv4_flow_key* flp, sock* sk) {
    rtable* rt = __ip_route_output_key(ns, flp);
    if (IS_ERR(rt) || !flp->proto || !xfrm_output_policy_possible(sk)) return rt;
    flow_desc fl = {};
    fl.oif = flp->oif;
    fl.iif = flp->iif;
    fl.mark = flp->mark;
    fl.tos = flp->tos;
    fl.scope = flp->scope;
    fl.proto = flp->proto;
    fl.flags = flp->flags;
    fl.daddr.a4 = flp->daddr;
    fl.saddr.a4 = flp->saddr;
    fl.sport = flp->sport;
    fl.dport = flp->dport;
    fl.icmp_type = flp->icmp_type;
    fl.icmp_code = flp->icmp_code;
    dst* d = xfrm_lookup_route(ns, &rt->d, &fl, sk, 0);
    // Errors other than a blackholed flow leave our reference with us.
    if (IS_ERR(d)) ip_rt_put(rt);
    return reinterpret_cast<rtable*>(d);
}

// Writes the 4 byte address this host would use as source on the route, for example to fill in an
// IP option. For a packet we sent it is the header's source; for a received one it is worked out
// by a lookup of the packet's flow, or failing that from the output device.
void ip_rt_get_source(u8* addr, skbuff* skb, rtable* rt) {
    u32 src;
    if (!rt->rt_is_input) {
        src = ip_hdr(skb)->saddr;
    } else {
        const iphdr* iph = ip_hdr(skb);
        ipv4_flow_key fl = {};
        fl.daddr = iph->daddr;
        fl.saddr = iph->saddr;
        fl.tos = iph->tos & IPTOS_TOS_MASK;
        fl.oif = rt->d.dev->ifindex;
        fl.iif = skb->dev ? skb->dev->ifindex : 0;
        fl.mark = skb->fwmark;
        fib_lookup_result res;
        rcu_read_lock();
        if (fib_lookup(dev_net(rt->d.dev), &fl, &res) == 0)
            src = fib_res_prefsrc(dev_net(rt->d.dev), res);
        else
            src = inet_select_addr(rt->d.dev, rt_nexthop(rt, iph->daddr), RT_SCOPE_UNIVERSE);
        rcu_read_unlock();
    }
    // Copied bytewise because addr may point into packet options, where a 32 bit value need not be
    // aligned.
    memcpy(addr, &src, 4);
}

// Moves uncached routes off a device that is going away, so their references do not keep it from
// being freed. The loopback device is where they are moved to, so for it there is nothing to do.
void rt_flush_dev(net_device* dev) {
    net* ns = dev_net(dev);
    if (dev == ns->loopback_dev) return;
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        uncached_list* ul = &per_cpu(rt_uncached_lists, cpu);
        spin_lock_bh(&ul->lock);
        rtable* rt;
        list_for_each_entry(rt, &ul->head, rt_uncached) {
            if (rt->d.dev != dev) continue;
            rt->d.dev = ns->loopback_dev;
            // The route's device reference moves along with the pointer: one taken on loopback,
            // one dropped on the old device. Skipping either would unbalance a count when the
            // route is destroyed.
            dev_hold(rt->d.dev);
            dev_put(dev);
        }
        spin_unlock_bh(&ul->lock);
    }
}

// Frees all exceptions and cached routes of a next hop. It takes no lock and waits for no grace
// period, so it must run when no reader can reach nh any more. Pointers are cleared afterwards,
// which makes a second call harmless.
void rt_nh_release(fib_nh* nh) {
    if (fib_nh_exception** hash = nh->nh_exceptions) {
        for (unsigned i = 0; i < FNHE_HASH_SIZE; i++) {
            fib_nh_exception* fnhe = hash[i];
            while (fnhe) {
                // Read before kfree, since the record holding the link is about to go.
                fib_nh_exception* next = fnhe->fnhe_next;
                if (fnhe->fnhe_rth_input) dst_free(&fnhe->fnhe_rth_input->d);
                if (fnhe->fnhe_rth_output) dst_free(&fnhe->fnhe_rth_output->d);
                kfree(fnhe);
                fnhe = next;
            }
        }
        kfree(hash);
        nh->nh_exceptions = nullptr;
    }
    if (nh->nh_rth_input) dst_free(&nh->nh_rth_input->d);
    nh->nh_rth_input = nullptr;
    for (auto& slot : nh->nh_pcpu_rth_output) {
        if (slot) dst_free(&slot->d);
        slot = nullptr;
    }
}

// The input function of unreachable routes: counts, and answers with
// ICMP when forwarding, at most error_burst / error_cost at once.
int ip_error(skbuff* skb) {
    rtable* rt = skb_rtable(skb);
    in_device* in_dev = __in_dev_get_rcu(skb->dev);
    int code = -1;
    // A host that does not forward counts the failure and drops the packet silently; telling the
    // sender is a router's job.
    if (!in_dev || !in_dev_forward(in_dev)) {
        if (rt->d.error == EHOSTUNREACH)
            IP_INC_STATS(IPSTATS_MIB_INADDRERRORS);
        else if (rt->d.error == ENETUNREACH)
            IP_INC_STATS(IPSTATS_MIB_INNOROUTES);
        goto out;
    }
    switch (rt->d.error) {
    case EHOSTUNREACH: code = ICMP_HOST_UNREACH; break;
    case ENETUNREACH:
        code = ICMP_NET_UNREACH;
        IP_INC_STATS(IPSTATS_MIB_INNOROUTES);
        break;
    case EACCES: code = ICMP_PKT_FILTERED; break;
    default: goto out;
    }
    {
        inet_peer* peer = inet_getpeer(ip_hdr(skb)->saddr, true);
        bool send = true;
        if (peer) {
            unsigned long now = jiffies;
            // A token bucket per source address: one token per jiffy since the last visit, capped
            // at the burst, and each error costs ip_rt_error_cost. With burst 500 and cost 100 a
            // quiet source gets five errors at once, then one per 100 jiffies. If no peer entry is
            // available, the error is sent without a limit.
            peer->rate_tokens += static_cast<u32>(now - peer->rate_last);
            if (peer->rate_tokens > static_cast<u32>(ip_rt_error_burst)) peer->rate_tokens = ip_rt_error_burst;
            peer->rate_last = now;
            if (peer->rate_tokens >= static_cast<u32>(ip_rt_error_cost))
                peer->rate_tokens -= ip_rt_error_cost;
            else
                send = false;
            inet_putpeer(peer);
        }
        if (send) icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
    }
out:
    kfree_skb(skb);
    return 0;
}

// Tells the sender of a forwarded packet about a better first hop, with a growing pause between
// messages. The skb is only read here and stays with the caller.
void ip_rt_send_redirect(skbuff* skb) {
    rtable* rt = skb_rtable(skb);
    rcu_read_lock();
    in_device* in_dev = __in_dev_get_rcu(rt->d.dev);
    if (!in_dev || !ipv4_devconf_any(in_dev, IPV4_DEVCONF_SEND_REDIRECTS)) {
        rcu_read_unlock();
        return;
    }
    rcu_read_unlock();
    u32 gw = rt_nexthop(rt, ip_hdr(skb)->daddr);
    inet_peer* peer = inet_getpeer(ip_hdr(skb)->saddr, true);
    if (!peer) {
        icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
        return;
    }
    unsigned long now = jiffies;
    // After a long enough silence the count starts again from zero, so the source gets a redirect
    // right away.
    if (time_after(now, peer->rate_last + ip_rt_redirect_silence)) peer->rate_tokens = 0;
    // The source has ignored the permitted number of redirects, so it gets no more. Refreshing
    // rate_last restarts the silence period with each packet, and it has to pause before it is
    // told again. Below the limit the wait doubles: with load L and one redirect sent it is 2L,
    // after two it is 4L.
    if (peer->rate_tokens >= static_cast<u32>(ip_rt_redirect_number)) {
        peer->rate_last = now;
    } else if (peer->rate_tokens == 0 ||
               time_after(now, peer->rate_last + (static_cast<unsigned long>(ip_rt_redirect_load) << peer->rate_tokens))) {
        // Only a redirect sent counts: a source that keeps sending between
        // them still gets the next one once the doubled wait is over.
        icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
        peer->rate_last = now;
        peer->rate_tokens++;
    }
    inet_putpeer(peer);
}

namespace {

// Stores a reported path MTU as an exception for the flow's destination on the next hop the FIB
// gives now, which may differ from the route's own. rt itself changes only if it is cached in that
// exception; otherwise its users get the value at their next lookup.
void __ip_rt_update_pmtu(rtable* rt, ipv4_flow_key* fl, u32 mtu) {
    dst* d = &rt->d;
    bool locked = dst_metric_raw(d, 1) & (1u << RTAX_MTU);
    // A locked MTU was fixed by the administrator, so reports from the network do not alter it.
    if (locked) return;
    // A path cannot carry more than the first device does, so a larger value has no use.
    if (d->dev->mtu < mtu) return;
    if (rt->rt_pmtu && rt->rt_pmtu < mtu) return;
    // Very small reports are raised to the configured minimum, so that a bogus one cannot shrink
    // packets without limit.
    if (mtu < static_cast<u32>(ip_rt_min_pmtu)) mtu = ip_rt_min_pmtu;
    // The same value again is ignored during the first half of its lifetime. With a lifetime of
    // 600, a repeat after 100 does nothing, and one after 400 extends the expiry to a full 600
    // from then.
    if (rt->rt_pmtu == mtu && time_before(jiffies, d->expires - ip_rt_mtu_expires / 2)) return;
    net* ns = dev_net(d->dev);
    fib_lookup_result res;
    rcu_read_lock();
    if (fib_lookup(ns, fl, &res) == 0)
        update_or_create_fnhe(ns, fib_res_nh(res), fl->daddr, 0, mtu, jiffies + ip_rt_mtu_expires);
    rcu_read_unlock();
}

// A redirect from the router `skb` came from, quoting one of our packets.
void __ip_do_redirect(rtable* rt, skbuff* skb, ipv4_flow_key* fl, bool kill_route) {
    const icmphdr* icmph = reinterpret_cast<const icmphdr*>(skb_transport_header(skb));
    switch (icmph->code & 7) {
    case ICMP_REDIR_NET: case ICMP_REDIR_NETTOS: case ICMP_REDIR_HOST: case ICMP_REDIR_HOSTTOS: break;
    default: return;
    }
    u32 new_gw = icmph->un.gateway;
    u32 old_gw = ip_hdr(skb)->saddr;  // the router that sent the redirect
    // Only the router we send through may move us to another one.
    if (rt->rt_gateway != old_gw) return;
    net_device* dev = skb->dev;
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) return;
    net* ns = dev_net(dev);
    if (new_gw == old_gw) return;
    // A router accepts redirects only if both the device and the global setting say so; for a
    // plain host either one is enough.
    bool accept = in_dev_forward(in_dev)
                      ? (ipv4_devconf_get(in_dev, IPV4_DEVCONF_ACCEPT_REDIRECTS) &&
                         ipv4_devconf_all.data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1])
                      : ipv4_devconf_any(in_dev, IPV4_DEVCONF_ACCEPT_REDIRECTS);
    if (!accept || ipv4_is_multicast(new_gw) || ipv4_is_lbcast(new_gw) || ipv4_is_zeronet(new_gw)) goto reject;
    // Without shared media the new gateway must be on the same subnet as the old one, and with
    // secure redirects it must also be a known default gateway. With shared media it only has to
    // be a unicast address.
    if (!ipv4_devconf_any(in_dev, IPV4_DEVCONF_SHARED_MEDIA)) {
        if (!inet_addr_onlink(in_dev, new_gw, old_gw)) goto reject;
        if (ipv4_devconf_any(in_dev, IPV4_DEVCONF_SECURE_REDIRECTS) && ip_fib_check_default(new_gw, dev)) goto reject;
    } else if (inet_addr_type(ns, new_gw) != RTN_UNICAST) {
        goto reject;
    }
    {
        // The new router's own entry: the route's gateway is the old one.
        neighbour* n = ipv4_neigh_find(rt->d.dev, new_gw);
        if (IS_ERR_OR_NULL(n)) return;
        // The new gateway is not used until its link address is known. Resolution is started and
        // this redirect is dropped; a later one takes effect once the entry is valid.
        if (!(n->nud_state & NUD_VALID)) {
            neigh_event_send(n, nullptr);
        } else {
            fib_lookup_result res;
            if (fib_lookup(ns, fl, &res) == 0)
                update_or_create_fnhe(ns, fib_res_nh(res), fl->daddr, new_gw, 0, 0);
            // Callers that pass in a route still held by its user set this, so the user's next
            // check fails and it looks up again. redirect_flow passes false because it looked the
            // route up just for this.
            if (kill_route) rt->d.obsolete = DST_OBSOLETE_KILL;
            call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
        }
        neigh_release(n);
    }
    return;
reject:
    if (ipv4_devconf_any(in_dev, IPV4_DEVCONF_LOG_MARTIANS) && net_ratelimit())
        pr_info("Redirect from %pI4 on %s about %pI4 ignored\n", &old_gw, dev->name, &new_gw);
}

}  // namespace

namespace {

// The output route of the quoted header at skb->data, with its flow key
// as it was before routing filled it in.
rtable* route_of_quoted(skbuff* skb, net* ns, ipv4_flow_key* fl, int oif, u32 mark, u8 protocol) {
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    build_skb_flow_key(fl, iph, oif, mark);
    fl->proto = protocol;
    rtable* rt = __ip_route_output_key(ns, fl);
    // Rebuilt because __ip_route_output_key wrote the chosen device, scope and addresses into the
    // key. The learning lookup that follows has to start from the quoted flow as it was.
    build_skb_flow_key(fl, iph, oif, mark);
    fl->proto = protocol;
    return rt;
}

}  // namespace

// Fragmentation needed for a packet we sent: skb->data is the quoted header.
void ipv4_update_pmtu(skbuff* skb, net* ns, u32 mtu, int oif, u32 mark, u8 protocol) {
    if (!mark && ns->ipv4.sysctl_fwmark_reflect) mark = skb->fwmark;
    ipv4_flow_key fl;
    rtable* rt = route_of_quoted(skb, ns, &fl, oif, mark, protocol);
    if (IS_ERR(rt)) return;
    __ip_rt_update_pmtu(rt, &fl, mtu);
    ip_rt_put(rt);
}

// Fragmentation needed for a datagram socket's packet. The socket's own
// route learns, and once learning made it stale a fresh lookup takes its
// place, so that the socket's next send and its IP_MTU see the new MTU at
// once rather than a route nobody looks up again.
void ipv4_sk_update_pmtu(skbuff* skb, sock* sk, u32 mtu) {
    const u8 mode = inet_sk(sk)->pmtudisc;
    // In these modes the socket has chosen not to act on path MTU reports, so a possibly forged
    // message has no effect through it.
    if (mode == IP_PMTUDISC_INTERFACE || mode == IP_PMTUDISC_OMIT) return;
    net* ns = &init_net;
    ipv4_flow_key fl;
    build_sk_flow_key(&fl, reinterpret_cast<const iphdr*>(skb->data), sk, skb, ns);
    // The socket lock keeps the owner from changing the route during the update. sk_dst_lock is
    // held just long enough to read the cached pointer and take a reference, which is dropped at
    // the end.
    spin_lock_bh(&sk->sk_lock.slock);
    spin_lock_bh(&sk->sk_dst_lock);
    rtable* old = static_cast<rtable*>(sk->sk_dst_cache);
    if (old) dst_hold(&old->d);
    spin_unlock_bh(&sk->sk_dst_lock);
    rtable* rt = old;
    bool fresh = false;
    // A route of the socket's flow in place of a stale one.
    auto reroute = [&] {
        // A route from an earlier call is released first, so at most one fresh route is held. On
        // failure fresh is false and rt holds an error pointer, so the callers jump out without
        // using it.
        if (fresh) ip_rt_put(rt);
        ipv4_flow_key key = fl;
        rt = ip_route_output_flow(ns, &key, sk);
        fresh = !IS_ERR(rt);
        return fresh;
    };
    // If a user context owns the socket, its cached route may not be replaced here; and without a
    // cached route there is none to replace.
    if (sock_owned_by_user(sk) || !old) {
        // The owner re-routes at its next send; only the path learns.
        ipv4_flow_key key = fl;
        rt = __ip_route_output_key(ns, &key);
        if (!IS_ERR(rt)) {
            __ip_rt_update_pmtu(rt, &fl, mtu);
            ip_rt_put(rt);
        }
        goto out;
    }
    // The staleness test runs twice. Before learning, it avoids teaching a dead route; afterwards,
    // it catches the case where the new exception has just marked this very route obsolete.
    if (rt->d.obsolete && !rt->d.ops->check(&rt->d, 0) && !reroute()) goto out;
    // For a route wrapped by IPsec, path points to the plain IPv4 route beneath, and that is the
    // one whose MTU is learnt.
    __ip_rt_update_pmtu(dst_rtable(rt->d.path ? rt->d.path : &rt->d), &fl, mtu);
    if (rt->d.obsolete && !rt->d.ops->check(&rt->d, 0) && !reroute()) goto out;
    // The reference to the fresh route passes to the socket, so it is not released below.
    if (fresh) sk_dst_set_rt(sk, rt);
out:
    spin_unlock_bh(&sk->sk_lock.slock);
    if (old) ip_rt_put(old);
}

namespace {

// A redirect about the flow `fl` of a packet we sent, applied to the
// route that flow takes now.
void redirect_flow(skbuff* skb, net* ns, const ipv4_flow_key* fl) {
    ipv4_flow_key key = *fl;
    rtable* rt = __ip_route_output_key(ns, &key);
    if (IS_ERR(rt)) return;
    rcu_read_lock();
    __ip_do_redirect(rt, skb, &key, false);
    rcu_read_unlock();
    ip_rt_put(rt);
}

}  // namespace

void ipv4_redirect(skbuff* skb, net* ns, int oif, u32 mark, u8 protocol) {
    if (!mark && ns->ipv4.sysctl_fwmark_reflect) mark = skb->fwmark;
    ipv4_flow_key fl;
    build_skb_flow_key(&fl, reinterpret_cast<const iphdr*>(skb->data), oif, mark);
    fl.proto = protocol;
    redirect_flow(skb, ns, &fl);
}

// A redirect for a datagram socket's packet. A new gateway leaves the
// socket's cached route stale; a connected socket gets a fresh one at
// once (its owner re-routes on release), so that IP_MTU and the next send
// see the new first hop rather than no route.
void ipv4_sk_redirect(skbuff* skb, sock* sk) {
    net* ns = &init_net;
    const auto* iph = reinterpret_cast<const iphdr*>(skb->data);
    ipv4_flow_key fl;
    if (sk) {
        build_sk_flow_key(&fl, iph, sk, skb, ns);
    } else {
        // Without a socket the flow is reduced to the addresses alone, with no device, mark, TOS
        // or protocol to narrow the lookup.
        build_skb_flow_key(&fl, iph, 0, 0);
        fl.tos = 0;
        fl.proto = 0;
    }
    redirect_flow(skb, ns, &fl);
    if (!sk || sk->sk_state != TCP_ESTABLISHED) return;
    spin_lock_bh(&sk->sk_lock.slock);
    // Done under the socket lock and only if no user context owns it, since the callback replaces
    // the cached route and the owner may be using it.
    if (!sock_owned_by_user(sk)) ip4_datagram_release_cb(sk);
    spin_unlock_bh(&sk->sk_lock.slock);
}

namespace {

// One route message describing the route attached to skb, which was
// looked up for (dst, src) with the flow key fl.
int rt_fill_info(u32 dst, u32 src, const ipv4_flow_key* fl, bool notify, skbuff* skb, u32 portid, u32 seq) {
    rtable* rt = skb_rtable(skb);
    // Everything from here on is appended to the same skb that carries the route. If it runs out
    // of room the partial message is cancelled, and the caller frees the skb.
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, RTM_NEWROUTE, sizeof(rtmsg), 0);
    if (!nlh) return -EMSGSIZE;
    auto* r = static_cast<rtmsg*>(nlmsg_data(nlh));
    r->rtm_family = AF_INET;
    r->rtm_dst_len = 32;
    r->rtm_src_len = src ? 32 : 0;
    r->rtm_tos = fl->tos;
    r->rtm_table = RT_TABLE_MAIN;
    r->rtm_protocol = 0;
    r->rtm_scope = 0;
    r->rtm_type = static_cast<u8>(rt->rt_type);
    // The notify mark belongs to this answer only: the route may be a
    // cached one that later queries share.
    r->rtm_flags = (rt->rt_flags & 0xFFFF0000) | RTM_F_CLONED;
    if (notify) r->rtm_flags |= RTCF_NOTIFY | RTM_F_NOTIFY;
    if (IPCB(skb)->flags & IPSKB_DOREDIRECT) r->rtm_flags |= RTCF_DOREDIRECT;

    unsigned long now = jiffies;
    long expires = 0;
    // Remaining lifetime in jiffies; 0 if there is no expiry or it has passed. A learnt MTU is
    // reported only while this is nonzero, which matches what ipv4_mtu would use.
    if (rt->d.expires && time_before(now, rt->d.expires)) expires = static_cast<long>(rt->d.expires - now);
    u32 metrics[RTAX_MAX];
    memcpy(metrics, dst_metrics_ptr(&rt->d), sizeof(metrics));
    // The metrics are copied so that the learnt MTU can be shown without touching the route's
    // shared array. Metric numbers start at 1 and array slots at 0, hence the minus one.
    if (rt->rt_pmtu && expires) metrics[RTAX_MTU - 1] = rt->rt_pmtu;

    // Optional attributes appear only when they say something: a preferred source is given for
    // output routes when routing chose a different address than the one asked for, and a gateway
    // when the route really goes through one. The first attribute that does not fit ends the
    // chain.
    if (nla_put_u32(skb, RTA_TABLE, RT_TABLE_MAIN) || nla_put_u32(skb, RTA_DST, dst) ||
        (src && nla_put_u32(skb, RTA_SRC, src)) ||
        (rt->d.dev && nla_put_u32(skb, RTA_OIF, static_cast<u32>(rt->d.dev->ifindex))) ||
        (!rt->rt_is_input && fl->saddr != src && nla_put_u32(skb, RTA_PREFSRC, fl->saddr)) ||
        (rt->rt_uses_gateway && nla_put_u32(skb, RTA_GATEWAY, rt->rt_gateway)) ||
        rtnetlink_put_metrics(skb, metrics) < 0 || (fl->mark && nla_put_u32(skb, RTA_MARK, fl->mark)) ||
        (rt->rt_is_input && nla_put_u32(skb, RTA_IIF, static_cast<u32>(skb->dev->ifindex))) ||
        rtnl_put_cacheinfo(skb, &rt->d, 0, expires, static_cast<u32>(rt->d.error)) < 0) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// A route query: a real input or output lookup for the given addresses,
// answered with the route it found.
int inet_rtm_getroute(skbuff* in_skb, nlmsghdr* nlh) {
    net* ns = &init_net;
    nlattr* tb[RTA_MAX + 1];
    int err = nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_MAX, rtm_ipv4_policy);
    if (err < 0) return err;
    // The policy leaves the mark unchecked; it is read as 4 bytes.
    if (tb[RTA_MARK] && nla_len(tb[RTA_MARK]) < 4) return -EINVAL;
    const auto* rtm = static_cast<const rtmsg*>(nlmsg_data(nlh));

    skbuff* skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!skb) return -ENOBUFS;
    // Input routing reads the packet's protocol: make it look like ICMP.
    skb_reset_mac_header(skb);
    // The header pointers are set while the buffer is empty, so ip_hdr points at its start. The
    // reserve that follows moves the message area behind this mock header, which keeps the reply
    // from overwriting it.
    skb_reset_network_header(skb);
    ip_hdr(skb)->protocol = IPPROTO_ICMP;
    skb_reserve(skb, 164);

    u32 src = tb[RTA_SRC] ? nla_get_u32(tb[RTA_SRC]) : 0;
    u32 dst = tb[RTA_DST] ? nla_get_u32(tb[RTA_DST]) : 0;
    int iif = tb[RTA_IIF] ? static_cast<int>(nla_get_u32(tb[RTA_IIF])) : 0;
    u32 mark = tb[RTA_MARK] ? nla_get_u32(tb[RTA_MARK]) : 0;
    ipv4_flow_key fl = {};
    fl.daddr = dst;
    fl.saddr = src;
    fl.tos = rtm->rtm_tos;
    fl.oif = tb[RTA_OIF] ? static_cast<int>(nla_get_u32(tb[RTA_OIF])) : 0;
    fl.mark = mark;

    rtable* rt;
    if (iif) {
        net_device* dev = __dev_get_by_index(ns, iif);
        if (!dev) {
            err = -ENODEV;
            goto errout_free;
        }
        skb->l3_proto = htons(ETH_P_IP);
        skb->dev = dev;
        skb->fwmark = mark;
        // Input routing normally runs in softirq context, so bottom halves are turned off to give
        // it the same conditions.
        local_bh_disable();
        err = ip_route_input_noref(skb, dst, src, rtm->rtm_tos, dev);
        // The answer is built after bottom halves run again: hold the route.
        if (!err) skb_dst_force(skb);
        local_bh_enable();
        rt = skb_rtable(skb);
        // An unreachable destination yields a route whose d.error is set, not a failed lookup. The
        // query reports that as its error.
        if (!err && rt->d.error) err = -rt->d.error;
    } else {
        rt = ip_route_output_flow(ns, &fl, nullptr);
        if (IS_ERR(rt)) {
            err = static_cast<int>(PTR_ERR(rt));
        } else {
            err = 0;
            skb_dst_set(skb, &rt->d);
        }
    }
    if (err) goto errout_free;
    err = rt_fill_info(dst, src, &fl, rtm->rtm_flags & RTM_F_NOTIFY, skb, NETLINK_CB(in_skb)->portid,
                       nlh->nlmsg_seq);
    if (err < 0) goto errout_free;
    // The skb, with its route reference, is handed over here and must not be freed afterwards,
    // unlike on the error path.
    return rtnl_unicast(skb, ns, NETLINK_CB(in_skb)->portid);

errout_free:
    kfree_skb(skb);
    return err;
}

// No route hash exists any more; the file keeps its header for the tools
// that read it.
int rt_cache_seq_show(seq_file* seq, void*) {
    seq_printf(seq, "%-127s\n",
               "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\t"
               "HHUptod\tSpecDst");
    return 0;
}

int rt_cpu_seq_show(seq_file* seq, void*) {
    seq_puts(seq, "entries  in_hit in_slow_tot in_slow_mc in_no_route in_brd in_martian_dst in_martian_src  out_hit "
                  "out_slow_tot out_slow_mc  gc_total gc_ignored gc_goal_miss gc_dst_overflow in_hlist_search "
                  "out_hlist_search\n");
    // The sum over CPUs can be momentarily negative while entries are freed on other CPUs than
    // those that made them, so it is clamped to 0 before printing as unsigned.
    s64 counted = percpu_counter_sum(&ipv4_dst_ops.pcpuc_entries);
    unsigned entries = counted > 0 ? static_cast<unsigned>(counted) : 0;
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        const unsigned* v = per_cpu(rt_stats, cpu).v;
        // One row per CPU in the order of the header. Columns with no counter any more are printed
        // as 0, so tools that parse by position keep working.
        seq_printf(seq,
                   "%08x  %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x %08x %08x %08x %08x %08x %08x \n",
                   entries, 0u, v[IN_SLOW_TOT], v[IN_SLOW_MC], v[IN_NO_ROUTE], v[IN_BRD], v[IN_MARTIAN_DST],
                   v[IN_MARTIAN_SRC], 0u, v[OUT_SLOW_TOT], v[OUT_SLOW_MC], 0u, 0u, 0u, 0u, 0u, 0u);
    }
    return 0;
}

}  // namespace

// Sets up everything routing needs, in order: storage and counters, the per-CPU lists, and only
// then the proc files and the netlink handler through which users can reach it. Failure to get
// memory for the first group stops the boot, while missing proc files are merely logged.
void ip_rt_init() {
    ipv4_dst_ops.kmem_cachep = kmem_cache_create("ip_dst_cache", sizeof(rtable), 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!ipv4_dst_ops.kmem_cachep) panic("IP: failed to allocate ip_dst_cache\n");
    if (percpu_counter_init(&ipv4_dst_ops.pcpuc_entries, 0, GFP_KERNEL))
        panic("IP: failed to allocate ipv4_dst_ops counter\n");
    // Blackhole routes are rtables too and share the slab cache, but they have a counter of their
    // own, so they do not show up in the entries column.
    ipv4_dst_blackhole_ops.kmem_cachep = ipv4_dst_ops.kmem_cachep;
    if (percpu_counter_init(&ipv4_dst_blackhole_ops.pcpuc_entries, 0, GFP_KERNEL))
        panic("IP: failed to allocate ipv4_dst_blackhole_ops counter\n");
    // Address dumps report sequence numbers derived from it: they should
    // not start alike at every boot.
    atomic_set(&init_net.ipv4.dev_addr_genid, static_cast<int>(get_random_int()));
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        uncached_list* ul = &per_cpu(rt_uncached_lists, cpu);
        spin_lock_init(&ul->lock);
        INIT_LIST_HEAD(&ul->head);
    }
    if (!proc_create("net/rt_cache", 0444, nullptr, &single_show_fops<rt_cache_seq_show>) ||
        !proc_create("net/stat/rt_cache", 0444, nullptr, &single_show_fops<rt_cpu_seq_show>))
        pr_err("IPv4: Unable to create route proc files\n");
    rtnl_register(AF_INET, RTM_GETROUTE, inet_rtm_getroute, nullptr, nullptr);
    xfrm_init();
    xfrm4_init();
}
