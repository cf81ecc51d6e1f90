// IPv4 reassembly on the fragment-queue engine: fragments wait in queues
// keyed by (identification, source, destination, protocol, user) until
// every byte is there, then are glued into one datagram. A queue lives at
// most ipfrag_time from its creation; a source that sent more than
// ipfrag_max_dist fragments of other datagrams meanwhile restarts it.
#include <net/icmp.h>
#include <net/inet_frag.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/sock.h>
#include <ulvek/bug.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/timer.h>
#include <ulvek/workqueue.h>

int sysctl_ipfrag_max_dist = 64;

namespace {

// The IPv4 queue: the engine's head, then the key and what gluing needs.
struct ipq {
    frag_queue q;
    u32 user;
    u32 saddr, daddr;
    u16 id;  // as on the wire
    u8 protocol;
    u8 ecn;  // the ECN values seen, one bit each
    int iif;
    unsigned rid;     // the peer's fragment count at the last fragment
    inet_peer* peer;  // the source's, while ipfrag_max_dist is on
};

struct ip4_create_arg {
    const iphdr* iph;
    u32 user;
};

inet_frags ip4_frags;
atomic_t frag_nqueues;

// The ECN bits seen, one per TOS value 0..3, give the result's marking;
// 0xff: not-ECT mixed with ECT, which must not be reassembled.
constexpr u8 IPFRAG_ECN_NOT_ECT = 1, IPFRAG_ECN_ECT_1 = 2, IPFRAG_ECN_ECT_0 = 4, IPFRAG_ECN_CE = 8;
constexpr u8 ip_frag_ecn_table[16] = {0, 0, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 3, 0xff, 3, 0xff, 3, 0xff};
inline u8 ip4_frag_ecn(u8 tos) { return static_cast<u8>(1 << (tos & IPTOS_ECN_MASK)); }

// Per-fragment offset, behind the IPv4 control block.
inline int& FRAG_OFFSET(skbuff* skb) { return *reinterpret_cast<int*>(skb->ctl_buf + 24); }
static_assert(24 + sizeof(int) <= sizeof(skbuff::ctl_buf));

unsigned ipqhashfn(u16 id, u32 saddr, u32 daddr, u8 prot) {
    return jhash_final(((static_cast<u32>(id) << 16) | prot) + 0xdeadbeef, saddr + 0xdeadbeef,
                       daddr + read_once(ip4_frags.rnd)) &
           (INETFRAGS_HASHSZ - 1);
}

inline ipq* to_ipq(frag_queue* q) { return container_of(q, ipq, q); }

unsigned ip4_hashfn(const frag_queue* q) {
    const ipq* qp = container_of(q, ipq, q);
    return ipqhashfn(qp->id, qp->saddr, qp->daddr, qp->protocol);
}

bool ip4_frag_match(const frag_queue* q, const void* a) {
    const ipq* qp = container_of(q, ipq, q);
    const auto* arg = static_cast<const ip4_create_arg*>(a);
    return qp->id == arg->iph->id && qp->saddr == arg->iph->saddr && qp->daddr == arg->iph->daddr &&
           qp->protocol == arg->iph->protocol && qp->user == arg->user;
}

void ip4_frag_init(frag_queue* q, const void* a) {
    ipq* qp = to_ipq(q);
    const auto* arg = static_cast<const ip4_create_arg*>(a);
    qp->protocol = arg->iph->protocol;
    qp->id = arg->iph->id;
    qp->ecn = ip4_frag_ecn(arg->iph->tos);
    qp->saddr = arg->iph->saddr;
    qp->daddr = arg->iph->daddr;
    qp->user = arg->user;
    qp->peer = read_once(sysctl_ipfrag_max_dist) ? inet_getpeer(arg->iph->saddr, true) : nullptr;
    atomic_inc(&frag_nqueues);
}

void ip4_frag_free(frag_queue* q) {
    ipq* qp = to_ipq(q);
    if (qp->peer) inet_putpeer(qp->peer);
    atomic_dec(&frag_nqueues);
}

inline void ipq_kill(ipq* qp) { inet_frag_kill(&qp->q, &ip4_frags); }
inline void ipq_put(ipq* qp) { inet_frag_put(&qp->q, &ip4_frags); }

void ip_expire(unsigned long data) {
    ipq* qp = to_ipq(reinterpret_cast<frag_queue*>(data));
    spin_lock(&qp->q.lock);
    if (qp->q.flags & INET_FRAG_COMPLETE) goto out;
    ipq_kill(qp);
    IP_INC_STATS(IPSTATS_MIB_REASMFAILS);
    if (!(qp->q.flags & INET_FRAG_EVICTED)) {
        IP_INC_STATS(IPSTATS_MIB_REASMTIMEOUT);
        skbuff* head = qp->q.fragments;
        if ((qp->q.flags & INET_FRAG_FIRST_IN) && head && qp->user != IP_DEFRAG_AF_PACKET) {
            rcu_read_lock();
            head->dev = dev_get_by_index_rcu(&init_net, qp->iif);
            if (head->dev) {
                const iphdr* iph = ip_hdr(head);
                skb_dst_drop(head);
                int err = ip_route_input_noref(head, iph->daddr, iph->saddr, iph->tos, head->dev);
                bool user_ok = !(qp->user >= 2 && qp->user <= 65537) ||
                               (skb_rtable(head) && skb_rtable(head)->rt_type == RTN_LOCAL);
                if (!err && user_ok) icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
                skb_dst_drop(head);
            }
            rcu_read_unlock();
        }
    }
out:
    spin_unlock(&qp->q.lock);
    ipq_put(qp);
}

ipq* ip_find(net* ns, const iphdr* iph, u32 user) {
    ip4_create_arg arg{iph, user};
    const unsigned hash = ipqhashfn(iph->id, iph->saddr, iph->daddr, iph->protocol);
    frag_queue* q = inet_frag_find(&ns->ipv4.frags, &ip4_frags, &arg, hash);
    if (IS_ERR_OR_NULL(q)) {
        inet_frag_maybe_warn_overflow(q, "IPv4: ");
        return nullptr;
    }
    return to_ipq(q);
}

// Glues the held fragments into one new linear datagram.
int ip_frag_reasm(ipq* qp, skbuff*& result) {
    ipq_kill(qp);
    u8 ecn = ip_frag_ecn_table[qp->ecn];
    auto fail = [](int err) {
        IP_INC_STATS(IPSTATS_MIB_REASMFAILS);
        return err;
    };
    if (ecn == 0xff) return fail(-EINVAL);
    skbuff* head = qp->q.fragments;
    unsigned ihlen = ip_hdrlen(head);
    unsigned len = ihlen + qp->q.len;
    if (len > 65535) {
        if (net_ratelimit()) pr_info("IPv4: Oversized IP packet from %pI4\n", &qp->saddr);
        return fail(-E2BIG);
    }
    // Room in front for a link header, should the datagram be forwarded.
    constexpr unsigned headroom = 128;
    skbuff* n = alloc_skb(headroom + len, GFP_ATOMIC);
    if (!n) return fail(-ENOMEM);
    skb_reserve(n, headroom);
    u8* p = skb_put(n, len);
    memcpy(p, skb_network_header(head), ihlen);
    for (skbuff* fp = head; fp; fp = fp->q_next) {
        if (skb_copy_bits(fp, 0, p + ihlen + FRAG_OFFSET(fp), fp->len) < 0) {
            kfree_skb(n);
            return fail(-ENOMEM);
        }
    }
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
    n->stamp = qp->q.stamp;
    n->rx_kind = head->rx_kind;
    n->l3_proto = head->l3_proto;
    n->fwmark = head->fwmark;
    n->in_ifindex = qp->iif;
    memset(n->ctl_buf, 0, sizeof(n->ctl_buf));
    memcpy(IPCB(n), IPCB(head), sizeof(ip_control_block));
    IPCB(n)->frag_max_size = qp->q.max_size;
    iphdr* iph = ip_hdr(n);
    iph->frag_off = qp->q.max_size ? htons(IP_DF) : 0;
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
bool ip_frag_too_far(ipq* qp) {
    int max = read_once(sysctl_ipfrag_max_dist);
    if (!qp->peer || max <= 0) return false;
    unsigned start = qp->rid;
    unsigned end = static_cast<unsigned>(atomic_inc_return(&qp->peer->rid));
    qp->rid = end;
    bool far = qp->q.fragments_tail && end - start > static_cast<unsigned>(max);
    if (far) IP_INC_STATS(IPSTATS_MIB_REASMFAILS);
    return far;
}

// Empties a queue to start over, with a fresh time-out. -ETIMEDOUT when its
// timer had already fired: the queue is on its way out.
int ip_frag_reinit(ipq* qp) {
    if (!mod_timer(&qp->q.timer, jiffies + qp->q.net->timeout)) {
        atomic_inc(&qp->q.refcnt);  // the timer was re-armed and holds one again
        return -ETIMEDOUT;
    }
    int sum = 0;
    for (skbuff* fp = qp->q.fragments; fp;) {
        skbuff* next = fp->q_next;
        sum += static_cast<int>(fp->mem_charge);
        kfree_skb(fp);
        fp = next;
    }
    sub_frag_mem_limit(qp->q.net, sum);
    qp->q.flags = 0;
    qp->q.len = 0;
    qp->q.meat = 0;
    qp->q.fragments = qp->q.fragments_tail = nullptr;
    qp->iif = 0;
    qp->ecn = 0;
    return 0;
}

inline void csum_unless_verified(skbuff* skb) {
    if (skb->ip_summed != CHECKSUM_UNNECESSARY) skb->ip_summed = CHECKSUM_NONE;
}

// Adds a fragment; the queue lock is held.
int ip_frag_queue(ipq* qp, skbuff* skb, skbuff*& result) {
    frag_queue* q = &qp->q;
    if (q->flags & INET_FRAG_COMPLETE) {
        kfree_skb(skb);
        return -ENOENT;
    }
    if (!(IPCB(skb)->flags & IPSKB_FRAG_COMPLETE) && ip_frag_too_far(qp)) {
        if (int err = ip_frag_reinit(qp)) {
            ipq_kill(qp);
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
        if (end < q->len || ((q->flags & INET_FRAG_LAST_IN) && end != q->len)) goto drop;
        q->flags |= INET_FRAG_LAST_IN;
        q->len = end;
    } else {
        if (end & 7) {
            end &= ~7;
            csum_unless_verified(skb);
        }
        if (end > q->len) {
            if (q->flags & INET_FRAG_LAST_IN) goto drop;
            q->len = end;
        }
    }
    if (end == offset) goto drop;
    err = -ENOMEM;
    if (!pskb_pull(skb, static_cast<u32>(skb_network_offset(skb)) + ihl)) goto drop;
    if (static_cast<u32>(end - offset) < skb->len) {
        if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
        err = pskb_trim(skb, static_cast<u32>(end - offset));
        if (err) goto drop;
    }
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
                err = -ENOMEM;
                if (!pskb_pull(skb, static_cast<u32>(i))) goto drop;
                csum_unless_verified(skb);
            }
        }
        // New data wins at the end.
        err = -ENOMEM;
        while (next && FRAG_OFFSET(next) < end) {
            int i = end - FRAG_OFFSET(next);
            if (i < static_cast<int>(next->len)) {
                if (!pskb_pull(next, static_cast<u32>(i))) goto drop;
                FRAG_OFFSET(next) += i;
                q->meat -= i;
                csum_unless_verified(next);
                break;
            }
            skbuff* free_it = next;
            next = next->q_next;
            if (prev)
                prev->q_next = next;
            else
                q->fragments = next;
            q->meat -= free_it->len;
            sub_frag_mem_limit(q->net, static_cast<int>(free_it->mem_charge));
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
    if (skb->dev) qp->iif = skb->dev->ifindex;
    skb->dev = nullptr;
    q->stamp = skb->stamp;
    q->meat += skb->len;
    qp->ecn |= ip4_frag_ecn(ip_hdr(skb)->tos);
    add_frag_mem_limit(q->net, static_cast<int>(skb->mem_charge));
    if (offset == 0) q->flags |= INET_FRAG_FIRST_IN;
    if ((frag_off & IP_DF) && skb->len + ihl > q->max_size) q->max_size = static_cast<u16>(skb->len + ihl);
    if (q->flags == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && q->meat == q->len) return ip_frag_reasm(qp, result);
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
    ipq* qp = ip_find(&init_net, ip_hdr(skb), user);
    if (!qp) {
        // No queue, whatever the reason (memory, a full bucket).
        IP_INC_STATS(IPSTATS_MIB_REASMFAILS);
        kfree_skb(skb);
        return -ENOMEM;
    }
    net_device* dev = skb->dev;
    unsigned long route = skb->route;
    skb->route = 0;
    skbuff* result = nullptr;
    spin_lock(&qp->q.lock);
    // The route stays with the fragment that completes the datagram.
    skb->route = route;
    int ret = ip_frag_queue(qp, skb, result);
    spin_unlock(&qp->q.lock);
    if (ret == 0) {
        result->dev = dev;
        // The datagram takes the completing fragment's route; the fragment
        // held in the queue gives it up.
        result->route = 0;
        skbuff* owner = nullptr;
        for (skbuff* fp = qp->q.fragments; fp; fp = fp->q_next) {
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
    ipq_put(qp);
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

int ip_frag_mem(net* ns) { return static_cast<int>(sum_frag_mem_limit(&ns->ipv4.frags)); }
int ip_frag_queues() { return atomic_read(&frag_nqueues); }
unsigned ip_frag_bucket(const iphdr* iph) { return ipqhashfn(iph->id, iph->saddr, iph->daddr, iph->protocol); }
work_item* ip_frag_work() { return &ip4_frags.frags_work; }

void ip_frag_rehash_now() {
    write_once(ip4_frags.last_rebuild_jiffies, jiffies - 5 * HZ - 1);
    write_once(ip4_frags.rebuild, true);
    schedule_work(&ip4_frags.frags_work);
    flush_work(&ip4_frags.frags_work);
}

namespace {

// The namespace's limits start at their defaults; a queue lives 30 s.
int ipv4_frags_init_net(net* ns) {
    frags_net_state* nf = &ns->ipv4.frags;
    nf->high_thresh = 4 * 1024 * 1024;
    nf->low_thresh = 3 * 1024 * 1024;
    nf->timeout = 30 * HZ;
    return inet_frags_init_net(nf);
}

void ipv4_frags_exit_net(net* ns) { inet_frags_exit_net(&ns->ipv4.frags, &ip4_frags); }

pernet_operations ip4_frags_ops = {
    .list = {},
    .init = ipv4_frags_init_net,
    .exit = ipv4_frags_exit_net,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

}  // namespace

void ipfrag_init() {
    ip4_frags.hashfn = ip4_hashfn;
    ip4_frags.constructor = ip4_frag_init;
    ip4_frags.destructor = ip4_frag_free;
    ip4_frags.skb_free = nullptr;
    ip4_frags.qsize = sizeof(ipq);
    ip4_frags.match = ip4_frag_match;
    ip4_frags.frag_expire = ip_expire;
    ip4_frags.frags_cache_name = "ip4-frags";
    if (inet_frags_init(&ip4_frags)) panic("IP: failed to allocate ip4_frags cache\n");
    if (register_pernet_subsys(&ip4_frags_ops)) panic("IP: failed to set up reassembly\n");
}
