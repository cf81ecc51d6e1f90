// IPv4 reassembly: fragments wait in queues keyed by (identification,
// source, destination, protocol, user) until every byte is there, then are
// glued into one datagram. Memory held is bounded by two thresholds: above
// the high one no queue is made and a worker evicts queues until usage is
// below the low one; a queue lives at most ipfrag_time from its creation.
#include <net/icmp.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/sock.h>
#include <ulvek/bug.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/seqlock.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/timer.h>
#include <ulvek/workqueue.h>

int sysctl_ipfrag_high_thresh = 4 * 1024 * 1024;
int sysctl_ipfrag_low_thresh = 3 * 1024 * 1024;
int sysctl_ipfrag_time = 30 * HZ;
int sysctl_ipfrag_max_dist = 64;

namespace {

constexpr unsigned INETFRAGS_HASHSZ = 1024;
constexpr int INETFRAGS_MAXDEPTH = 128;
constexpr int INETFRAGS_EVICT_BUCKETS = 128;
constexpr int INETFRAGS_EVICT_MAX = 512;

enum : u8 { FIRST_IN = 1, LAST_IN = 2, COMPLETE = 4, EVICTED = 8 };

struct ipq {
    spinlock lock;  // guards: everything below but the hash link and refcnt
    timer_list timer;
    ipq* hnext;  // in the bucket; guards: the bucket's lock
    atomic_t refcnt;
    skbuff* fragments;  // sorted by offset, linked through q_next
    skbuff* fragments_tail;
    ktime_t stamp;
    int len;   // end of the datagram as far as known
    int meat;  // payload bytes held
    u8 flags;
    u16 max_size;
    u32 user;
    u32 saddr, daddr;
    u16 id;
    u8 protocol;
    u8 ecn;
    int iif;
    inet_peer* peer;  // the source's, while ipfrag_max_dist is on
    unsigned rid;     // the peer's fragment count at the last fragment
};

struct frag_bucket {
    spinlock lock;  // guards: chain
    ipq* chain;
    int count;
};

frag_bucket frag_hash[INETFRAGS_HASHSZ];
// The hash seed, drawn anew when a chain grows too long (someone may be
// aiming fragments at one bucket); writers move every queue meanwhile.
u32 frag_rnd;
seqlock frag_rnd_lock = SEQLOCK_UNLOCKED;
unsigned long frag_last_rebuild;
bool frag_rebuild;  // a long chain asked for a new seed
constexpr unsigned long INETFRAGS_MIN_REBUILD_INTERVAL = 5 * HZ;
atomic_t frag_mem;
atomic_t frag_nqueues;
kmem_cache* ipq_cachep;
unsigned evict_next_bucket;
work_item frag_work;

// The ECN bits seen, one per TOS value 0..3, give the result's marking;
// 0xff: not-ECT mixed with ECT, which must not be reassembled.
constexpr u8 IPFRAG_ECN_NOT_ECT = 1, IPFRAG_ECN_ECT_1 = 2, IPFRAG_ECN_ECT_0 = 4, IPFRAG_ECN_CE = 8;
constexpr u8 ip_frag_ecn_table[16] = {0, 0, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 3, 0xff, 3, 0xff, 3, 0xff};
inline u8 ip4_frag_ecn(u8 tos) { return static_cast<u8>(1 << (tos & IPTOS_ECN_MASK)); }

// Per-fragment offset, behind the IPv4 control block.
inline int& FRAG_OFFSET(skbuff* skb) { return *reinterpret_cast<int*>(skb->ctl_buf + 24); }
static_assert(24 + sizeof(int) <= sizeof(skbuff::ctl_buf));

unsigned ipqhashfn(u16 id, u32 saddr, u32 daddr, u8 prot) {
    return jhash_3words((static_cast<u32>(id) << 16) | prot, saddr, daddr, frag_rnd) & (INETFRAGS_HASHSZ - 1);
}

// The bucket of a key, locked, with the seed it was found under.
frag_bucket* lock_bucket(u16 id, u32 saddr, u32 daddr, u8 prot) {
    for (;;) {
        const unsigned seq = read_seqbegin(&frag_rnd_lock);
        frag_bucket* hb = &frag_hash[ipqhashfn(id, saddr, daddr, prot)];
        spin_lock(&hb->lock);
        if (!read_seqretry(&frag_rnd_lock, seq)) return hb;
        spin_unlock(&hb->lock);
    }
}

void frag_charge(int n) { atomic_add(n, &frag_mem); }

void ipq_put(ipq* q);

void frag_kill(ipq* q) {
    if (del_timer(&q->timer)) atomic_dec(&q->refcnt);
    if (!(q->flags & COMPLETE)) {
        if (!(q->flags & EVICTED)) {
            frag_bucket* hb = lock_bucket(q->id, q->saddr, q->daddr, q->protocol);
            for (ipq** pp = &hb->chain; *pp; pp = &(*pp)->hnext) {
                if (*pp == q) {
                    *pp = q->hnext;
                    hb->count--;
                    break;
                }
            }
            spin_unlock(&hb->lock);
        }
        atomic_dec(&q->refcnt);
        q->flags |= COMPLETE;
    }
}

// Frees a queue's fragments; the memory they were charged.
int frag_free_all(ipq* q) {
    int sum = 0;
    for (skbuff* fp = q->fragments; fp;) {
        skbuff* next = fp->q_next;
        sum += fp->mem_charge;
        kfree_skb(fp);
        fp = next;
    }
    q->fragments = q->fragments_tail = nullptr;
    return sum;
}

void frag_destroy(ipq* q) {
    WARN_ON(!(q->flags & COMPLETE));
    frag_charge(-(frag_free_all(q) + static_cast<int>(sizeof(ipq))));
    if (q->peer) inet_putpeer(q->peer);
    atomic_dec(&frag_nqueues);
    kmem_cache_free(ipq_cachep, q);
}

void ipq_put(ipq* q) {
    if (atomic_dec_and_test(&q->refcnt)) frag_destroy(q);
}

void ip_expire(unsigned long data) {
    ipq* q = reinterpret_cast<ipq*>(data);
    spin_lock(&q->lock);
    if (q->flags & COMPLETE) goto out;
    frag_kill(q);
    IP_INC_STATS(IPSTATS_MIB_REASMFAILS);
    if (!(q->flags & EVICTED)) {
        IP_INC_STATS(IPSTATS_MIB_REASMTIMEOUT);
        skbuff* head = q->fragments;
        if ((q->flags & FIRST_IN) && head && q->user != 196613) {
            rcu_read_lock();
            head->dev = dev_get_by_index_rcu(&init_net, q->iif);
            if (head->dev) {
                const iphdr* iph = ip_hdr(head);
                skb_dst_drop(head);
                int err = ip_route_input_noref(head, iph->daddr, iph->saddr, iph->tos, head->dev);
                bool user_ok = !(q->user >= 2 && q->user <= 65537) ||
                               (skb_rtable(head) && skb_rtable(head)->rt_type == RTN_LOCAL);
                if (!err && user_ok) icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
                skb_dst_drop(head);
            }
            rcu_read_unlock();
        }
    }
out:
    spin_unlock(&q->lock);
    ipq_put(q);
}

// A new seed: every queue moves to its new bucket. Readers retry the
// lookup they made under the old one.
void frag_secret_rebuild() {
    write_seqlock(&frag_rnd_lock);
    if (!time_after(jiffies, frag_last_rebuild + INETFRAGS_MIN_REBUILD_INTERVAL)) goto out;
    get_random_bytes(&frag_rnd, sizeof(frag_rnd));
    for (unsigned i = 0; i < INETFRAGS_HASHSZ; i++) {
        frag_bucket* hb = &frag_hash[i];
        spin_lock(&hb->lock);
        for (ipq** pp = &hb->chain; *pp;) {
            ipq* q = *pp;
            const unsigned h = ipqhashfn(q->id, q->saddr, q->daddr, q->protocol);
            if (h == i) {
                pp = &q->hnext;
                continue;
            }
            *pp = q->hnext;
            hb->count--;
            frag_bucket* nb = &frag_hash[h];
            spin_lock(&nb->lock);
            q->hnext = nb->chain;
            nb->chain = q;
            nb->count++;
            spin_unlock(&nb->lock);
        }
        spin_unlock(&hb->lock);
    }
    write_once(frag_rebuild, false);
    frag_last_rebuild = jiffies;
out:
    write_sequnlock(&frag_rnd_lock);
}

// Evicts queues while memory is at or above the low threshold, then draws
// a new seed when a long chain asked for one.
void frag_worker(work_item*) {
    local_bh_disable();
    int evicted = 0;
    unsigned i = evict_next_bucket;
    for (int n = 0; n < INETFRAGS_EVICT_BUCKETS && evicted <= INETFRAGS_EVICT_MAX; n++) {
        frag_bucket* hb = &frag_hash[i];
        for (;;) {
            if (sysctl_ipfrag_low_thresh && atomic_read(&frag_mem) < sysctl_ipfrag_low_thresh) break;
            spin_lock(&hb->lock);
            ipq* q = hb->chain;
            if (!q) {
                spin_unlock(&hb->lock);
                break;
            }
            if (!del_timer(&q->timer)) {
                // Its timer is running right now: it kills the queue itself.
                spin_unlock(&hb->lock);
                break;
            }
            hb->chain = q->hnext;
            hb->count--;
            q->flags |= EVICTED;
            spin_unlock(&hb->lock);
            // The timer's reference passes to the expiry we run here.
            ip_expire(reinterpret_cast<unsigned long>(q));
            evicted++;
        }
        i = (i + 1) & (INETFRAGS_HASHSZ - 1);
    }
    evict_next_bucket = i;
    if (read_once(frag_rebuild)) frag_secret_rebuild();
    local_bh_enable();
    if (atomic_read(&frag_mem) >= sysctl_ipfrag_low_thresh && evicted) schedule_work(&frag_work);
}

ipq* ip_find(const iphdr* iph, u32 user, int* err) {
    if (atomic_read(&frag_mem) > sysctl_ipfrag_low_thresh) schedule_work(&frag_work);
    auto match = [&](ipq* q) {
        return q->id == iph->id && q->saddr == iph->saddr && q->daddr == iph->daddr &&
               q->protocol == iph->protocol && q->user == user;
    };
    frag_bucket* hb = lock_bucket(iph->id, iph->saddr, iph->daddr, iph->protocol);
    for (ipq* q = hb->chain; q; q = q->hnext) {
        if (match(q)) {
            atomic_inc(&q->refcnt);
            spin_unlock(&hb->lock);
            return q;
        }
    }
    // A chain already longer than the limit takes no new queue.
    if (hb->count > INETFRAGS_MAXDEPTH) {
        spin_unlock(&hb->lock);
        if (time_after(jiffies, frag_last_rebuild + INETFRAGS_MIN_REBUILD_INTERVAL)) {
            write_once(frag_rebuild, true);
            schedule_work(&frag_work);
        }
        *err = -ENOBUFS;
        return nullptr;
    }
    if (atomic_read(&frag_mem) > sysctl_ipfrag_high_thresh) {
        spin_unlock(&hb->lock);
        schedule_work(&frag_work);
        *err = -ENOMEM;
        return nullptr;
    }
    auto* q = static_cast<ipq*>(kmem_cache_zalloc(ipq_cachep, GFP_ATOMIC));
    if (!q) {
        spin_unlock(&hb->lock);
        *err = -ENOMEM;
        return nullptr;
    }
    spin_lock_init(&q->lock);
    q->id = iph->id;
    q->saddr = iph->saddr;
    q->daddr = iph->daddr;
    q->protocol = iph->protocol;
    q->user = user;
    q->ecn = ip4_frag_ecn(iph->tos);
    if (sysctl_ipfrag_max_dist) q->peer = inet_getpeer(iph->saddr, true);
    setup_timer(&q->timer, ip_expire, reinterpret_cast<unsigned long>(q));
    atomic_set(&q->refcnt, 3);  // the caller, the hash and the timer
    frag_charge(sizeof(ipq));
    atomic_inc(&frag_nqueues);
    mod_timer(&q->timer, jiffies + sysctl_ipfrag_time);
    q->hnext = hb->chain;
    hb->chain = q;
    hb->count++;
    spin_unlock(&hb->lock);
    return q;
}

// Glues the held fragments into one new linear datagram.
int ip_frag_reasm(ipq* q, skbuff*& result) {
    frag_kill(q);
    u8 ecn = ip_frag_ecn_table[q->ecn];
    auto fail = [](int err) {
        IP_INC_STATS(IPSTATS_MIB_REASMFAILS);
        return err;
    };
    if (ecn == 0xff) return fail(-EINVAL);
    skbuff* head = q->fragments;
    unsigned ihlen = ip_hdrlen(head);
    unsigned len = ihlen + q->len;
    if (len > 65535) {
        if (net_ratelimit()) pr_info("IPv4: Oversized IP packet from %pI4\n", &q->saddr);
        return fail(-E2BIG);
    }
    // Room in front for a link header, should the datagram be forwarded.
    constexpr unsigned headroom = 128;
    skbuff* n = alloc_skb(headroom + len, GFP_ATOMIC);
    if (!n) return fail(-ENOMEM);
    skb_reserve(n, headroom);
    u8* p = skb_put(n, len);
    memcpy(p, skb_network_header(head), ihlen);
    for (skbuff* fp = head; fp; fp = fp->q_next) memcpy(p + ihlen + FRAG_OFFSET(fp), fp->data, fp->len);
    skb_reset_network_header(n);
    n->l4_hdr = static_cast<u16>(n->l3_hdr + ihlen);
    // The link header of the first fragment goes in front, as the frame
    // arrived: packet sockets show the datagram with it.
    n->l2_hdr = n->l3_hdr;
    if (head->l2_hdr != SKB_HDR_UNSET && head->l2_hdr < head->l3_hdr) {
        unsigned maclen = head->l3_hdr - head->l2_hdr;
        if (maclen <= headroom) {
            memcpy(skb_network_header(n) - maclen, skb_mac_header(head), maclen);
            n->l2_hdr = static_cast<u16>(n->l3_hdr - maclen);
        }
    }
    n->stamp = q->stamp;
    n->rx_kind = head->rx_kind;
    n->l3_proto = head->l3_proto;
    n->fwmark = head->fwmark;
    n->in_ifindex = q->iif;
    memset(n->ctl_buf, 0, sizeof(n->ctl_buf));
    memcpy(IPCB(n), IPCB(head), sizeof(ip_control_block));
    IPCB(n)->frag_max_size = q->max_size;
    iphdr* iph = ip_hdr(n);
    iph->frag_off = q->max_size ? htons(IP_DF) : 0;
    iph->tot_len = htons(static_cast<u16>(len));
    iph->tos |= ecn;
    ip_send_check(iph);
    IP_INC_STATS(IPSTATS_MIB_REASMOKS);
    result = n;
    return 0;
}

// True when more than ipfrag_max_dist fragments of other datagrams came
// from the same host since this queue's last one: what it holds is then
// most likely stale, its identification reused.
bool ip_frag_too_far(ipq* q) {
    int max = read_once(sysctl_ipfrag_max_dist);
    if (!q->peer || max <= 0) return false;
    unsigned start = q->rid;
    unsigned end = static_cast<unsigned>(atomic_inc_return(&q->peer->rid));
    q->rid = end;
    bool far = q->fragments_tail && end - start > static_cast<unsigned>(max);
    if (far) IP_INC_STATS(IPSTATS_MIB_REASMFAILS);
    return far;
}

// Empties a queue to start over, with a fresh time-out. -ETIMEDOUT when its
// timer had already fired: the queue is on its way out.
int ip_frag_reinit(ipq* q) {
    if (!mod_timer(&q->timer, jiffies + sysctl_ipfrag_time)) {
        atomic_inc(&q->refcnt);  // the timer was re-armed and holds one again
        return -ETIMEDOUT;
    }
    frag_charge(-frag_free_all(q));
    q->flags = 0;
    q->len = 0;
    q->meat = 0;
    q->iif = 0;
    q->ecn = 0;
    return 0;
}

// Adds a fragment; the queue lock is held.
int ip_frag_queue(ipq* q, skbuff* skb, skbuff*& result) {
    if (q->flags & COMPLETE) {
        kfree_skb(skb);
        return -ENOENT;
    }
    if (!(IPCB(skb)->flags & IPSKB_FRAG_COMPLETE) && ip_frag_too_far(q)) {
        if (int err = ip_frag_reinit(q)) {
            frag_kill(q);
            kfree_skb(skb);
            return err;
        }
    }
    const iphdr* iph = ip_hdr(skb);
    u16 frag_off = ntohs(iph->frag_off);
    int offset = (frag_off & IP_OFFSET) << 3;
    unsigned ihl = ip_hdrlen(skb);
    int end = offset + static_cast<int>(skb->len) - skb_network_offset(skb) - static_cast<int>(ihl);
    int err = -EINVAL;
    if (!(frag_off & IP_MF)) {
        if (end < q->len || ((q->flags & LAST_IN) && end != q->len)) goto drop;
        q->flags |= LAST_IN;
        q->len = end;
    } else {
        if (end & 7) {
            end &= ~7;
            if (skb->ip_summed != 1) skb->ip_summed = 0;
        }
        if (end > q->len) {
            if (q->flags & LAST_IN) goto drop;
            q->len = end;
        }
    }
    if (end == offset) goto drop;
    err = -ENOMEM;
    if (!skb_pull(skb, skb_network_offset(skb) + ihl)) goto drop;
    skb_trim(skb, static_cast<u32>(end - offset));
    {
        // Position: after the last fragment that starts before this one.
        skbuff* prev = q->fragments_tail;
        skbuff* next;
        if (!prev || FRAG_OFFSET(prev) < offset) {
            next = nullptr;
        } else {
            prev = nullptr;
            for (next = q->fragments; next; next = next->q_next) {
                if (FRAG_OFFSET(next) >= offset) break;
                prev = next;
            }
        }
        // Old data wins at the front.
        if (prev) {
            int i = FRAG_OFFSET(prev) + static_cast<int>(prev->len) - offset;
            if (i > 0) {
                offset += i;
                err = -EINVAL;
                if (end <= offset) goto drop;
                skb_pull(skb, static_cast<u32>(i));
                if (skb->ip_summed != 1) skb->ip_summed = 0;
            }
        }
        // New data wins at the end.
        while (next && FRAG_OFFSET(next) < end) {
            int i = end - FRAG_OFFSET(next);
            if (i < static_cast<int>(next->len)) {
                skb_pull(next, static_cast<u32>(i));
                FRAG_OFFSET(next) += i;
                q->meat -= i;
                if (next->ip_summed != 1) next->ip_summed = 0;
                break;
            }
            skbuff* free_it = next;
            next = next->q_next;
            if (prev)
                prev->q_next = next;
            else
                q->fragments = next;
            q->meat -= free_it->len;
            frag_charge(-static_cast<int>(free_it->mem_charge));
            kfree_skb(free_it);
        }
        FRAG_OFFSET(skb) = offset;
        skb->q_next = next;
        if (!next) q->fragments_tail = skb;
        if (prev)
            prev->q_next = skb;
        else
            q->fragments = skb;
    }
    if (skb->dev) q->iif = skb->dev->ifindex;
    skb->dev = nullptr;
    q->stamp = skb->stamp;
    q->meat += skb->len;
    q->ecn |= ip4_frag_ecn(ip_hdr(skb)->tos);
    frag_charge(static_cast<int>(skb->mem_charge));
    if (offset == 0) q->flags |= FIRST_IN;
    if ((frag_off & IP_DF) && skb->len + ihl > q->max_size) q->max_size = static_cast<u16>(skb->len + ihl);
    if (q->flags == (FIRST_IN | LAST_IN) && q->meat == q->len) return ip_frag_reasm(q, result);
    skb_dst_drop(skb);
    return -EINPROGRESS;
drop:
    kfree_skb(skb);
    return err;
}

}  // namespace

// Returns 0 with `skb` replaced by the whole datagram, or a negative
// number when the fragment was kept or dropped (it is consumed then).
int ip_defrag(skbuff*& skb, u32 user) {
    IP_INC_STATS(IPSTATS_MIB_REASMREQDS);
    int err = -ENOMEM;
    ipq* q = ip_find(ip_hdr(skb), user, &err);
    if (!q) {
        // No queue, whatever the reason (memory, a full bucket).
        IP_INC_STATS(IPSTATS_MIB_REASMFAILS);
        kfree_skb(skb);
        return -ENOMEM;
    }
    net_device* dev = skb->dev;
    unsigned long route = skb->route;
    skb->route = 0;
    skbuff* result = nullptr;
    spin_lock(&q->lock);
    // The route stays with the fragment that completes the datagram.
    skb->route = route;
    int ret = ip_frag_queue(q, skb, result);
    spin_unlock(&q->lock);
    if (ret == 0) {
        result->dev = dev;
        // The datagram takes the completing fragment's route; the fragment
        // held in the queue gives it up.
        result->route = 0;
        skbuff* owner = nullptr;
        for (skbuff* fp = q->fragments; fp; fp = fp->q_next) {
            if (fp->route == route) owner = fp;
        }
        if (owner) {
            owner->route = 0;
            result->route = route;
        } else if (route) {
            // Trimmed away entirely: take a fresh reference.
            dst* d = reinterpret_cast<dst*>(route & ~SKB_DST_NOREF);
            if (!(route & SKB_DST_NOREF)) dst_hold(d);
            result->route = route;
        }
        skb = result;
    }
    ipq_put(q);
    return ret;
}

skbuff* ip_check_defrag(skbuff* skb, u32 user) {
    if (skb->l3_proto != htons(ETH_P_IP)) return skb;
    int netoff = skb_network_offset(skb);
    iphdr iph;
    if (netoff < 0 || skb_copy_bits(skb, netoff, &iph, sizeof iph) < 0) return skb;
    if (iph.ihl < 5 || iph.version != 4) return skb;
    u32 len = ntohs(iph.tot_len);
    if (skb->len < static_cast<u32>(netoff) + len || len < iph.ihl * 4u) return skb;
    if (!(ntohs(iph.frag_off) & (IP_MF | IP_OFFSET))) return skb;
    if (skb_shared(skb)) {
        skbuff* n = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!n) return nullptr;
        skb = n;
    }
    if (!pskb_may_pull(skb, static_cast<u32>(netoff) + iph.ihl * 4u)) return skb;
    // Link-layer padding behind the datagram is no part of the fragment.
    if (skb->len > static_cast<u32>(netoff) + len) {
        if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
        if (pskb_trim(skb, static_cast<u32>(netoff) + len)) return skb;
    }
    memset(IPCB(skb), 0, sizeof(ip_control_block));
    if (ip_defrag(skb, user)) return nullptr;
    skb->flow_hash = 0;
    return skb;
}

int ip_frag_mem(net*) { return atomic_read(&frag_mem); }
int ip_frag_queues() { return atomic_read(&frag_nqueues); }
unsigned ip_frag_bucket(const iphdr* iph) { return ipqhashfn(iph->id, iph->saddr, iph->daddr, iph->protocol); }

void ip_frag_rehash_now() {
    local_bh_disable();
    frag_last_rebuild = jiffies - INETFRAGS_MIN_REBUILD_INTERVAL - 1;
    frag_secret_rebuild();
    local_bh_enable();
}

void ipfrag_init() {
    ipq_cachep = kmem_cache_create("ip4-frags", sizeof(ipq), 0, 0, nullptr);
    if (!ipq_cachep) panic("IP: failed to allocate ip4-frags cache\n");
    for (auto& hb : frag_hash) spin_lock_init(&hb.lock);
    get_random_bytes(&frag_rnd, sizeof(frag_rnd));
    frag_last_rebuild = jiffies;
    INIT_WORK(&frag_work, frag_worker);
}
