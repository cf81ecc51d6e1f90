// IPv4 receive: header checks and counting, the input route, options,
// local delivery to the transport protocols (after reassembly), and the
// protocol table the transports register in.
#include <net/icmp.h>
#include <net/inet_device.h>
#include <net/ip.h>
#include <ulvek/bug.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/route.h>
#include <net/sock.h>
#include <ulvek/errno.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/xfrm.h>

#include "ipv4_internal.h"

constinit const ip_proto_handler* inet_protos[MAX_INET_PROTOS] = {};

// ---- Counters ----

DEFINE_PER_CPU(ipstats_mib, ip_statistics);
DEFINE_PER_CPU(icmp_mib, icmp_statistics);
DEFINE_PER_CPU(net_mib, net_statistics);
constinit atomic_t icmpmsg_statistics[512] = {};

void ip_stats_add(int field, u64 val) {
    unsigned long flags;
    local_irq_save(flags);
    ipstats_mib* m = &this_cpu(ip_statistics);
    write_seqcount_begin(&m->syncp);
    m->mibs[field] += val;
    write_seqcount_end(&m->syncp);
    local_irq_restore(flags);
}

u64 ip_stats_read(int field) {
    u64 sum = 0;
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        const ipstats_mib* m = &per_cpu(ip_statistics, cpu);
        u64 v;
        unsigned seq;
        do {
            seq = read_seqcount_begin(&m->syncp);
            v = m->mibs[field];
        } while (read_seqcount_retry(&m->syncp, seq));
        sum += v;
    }
    return sum;
}

namespace {

// Counters of unsigned long per CPU: bumped with interrupts off, summed.
template <typename Mib>
void mib_add(per_cpu_var<Mib>& var, int field, unsigned long val) {
    unsigned long flags;
    local_irq_save(flags);
    this_cpu(var).mibs[field] += val;
    local_irq_restore(flags);
}

template <typename Mib>
void mib_inc(per_cpu_var<Mib>& var, int field) {
    mib_add(var, field, 1);
}

template <typename Mib>
unsigned long mib_read(per_cpu_var<Mib>& var, int field) {
    unsigned long sum = 0;
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) sum += per_cpu(var, cpu).mibs[field];
    return sum;
}

}  // namespace

void icmp_stats_inc(int field) { mib_inc(icmp_statistics, field); }
unsigned long icmp_stats_read(int field) { return mib_read(icmp_statistics, field); }
void net_stats_inc(int field) { mib_inc(net_statistics, field); }
void net_stats_add(int field, unsigned long val) { mib_add(net_statistics, field, val); }
unsigned long net_stats_read(int field) { return mib_read(net_statistics, field); }

// ---- Protocol table ----

int inet_add_protocol(const ip_proto_handler* prot, unsigned char protocol) {
    if (!(prot->flags & INET_PROTO_NETNS_OK)) {
        pr_err("Protocol %u is not namespace aware, cannot register.\n", protocol);
        return -EINVAL;
    }
    const ip_proto_handler* expected = nullptr;
    return cmpxchg(&inet_protos[protocol], expected, prot) == nullptr ? 0 : -1;
}

int inet_del_protocol(const ip_proto_handler* prot, unsigned char protocol) {
    int ret = cmpxchg(&inet_protos[protocol], prot, static_cast<const ip_proto_handler*>(nullptr)) == prot ? 0 : -1;
    synchronize_net();
    return ret;
}

// Raw sockets see every local datagram first; until they exist, nobody
// takes a copy.
int (*raw_deliver_hook)(skbuff* skb, int protocol) = nullptr;

skbuff* ip_skb_private(skbuff* skb, unsigned headroom) {
    if (!skb_cloned(skb) && !skb_shared(skb) && skb_headroom(skb) >= headroom) return skb;
    u32 hr = skb_headroom(skb) > headroom ? skb_headroom(skb) : headroom;
    skbuff* n = skb_copy_expand(skb, hr, 0, GFP_ATOMIC);
    if (n) {
        n->owner = nullptr;
        n->release_fn = nullptr;
        if (skb->release_fn == sock_edemux) {
            // A received packet's early-demultiplexed socket goes with the copy.
            n->owner = skb_steal_sock(skb);
            n->release_fn = sock_edemux;
        } else if (skb->owner) {
            skb_set_owner_w(n, skb->owner);
        }
    }
    kfree_skb(skb);
    return n;
}

namespace {

int ip_local_deliver_finish(skbuff* skb) {
    skb_pull(skb, ip_hdrlen(skb));
    skb_reset_transport_header(skb);
    rcu_read_lock();
    int protocol = ip_hdr(skb)->protocol;
    for (;;) {
        int raw = raw_deliver_hook ? raw_deliver_hook(skb, protocol) : 0;
        const ip_proto_handler* ipprot = read_once(inet_protos[protocol]);
        if (ipprot) {
            if (!(ipprot->flags & INET_PROTO_NOPOLICY)) {
                if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
                    kfree_skb(skb);
                    break;
                }
                // Queued on a socket, the packet must not keep its
                // tracking entry alive.
                nf_reset(skb);
            }
            int ret = ipprot->handler(skb);
            if (ret < 0) {
                protocol = -ret;
                continue;
            }
            IP_INC_STATS(IPSTATS_MIB_INDELIVERS);
        } else if (raw) {
            // A raw socket took its copy: that is the delivery.
            IP_INC_STATS(IPSTATS_MIB_INDELIVERS);
            consume_skb(skb);
        } else {
            // Only a datagram the policy admits learns that the protocol
            // does not exist here.
            if (xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
                IP_INC_STATS(IPSTATS_MIB_INUNKNOWNPROTOS);
                icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
            }
            kfree_skb(skb);
        }
        break;
    }
    rcu_read_unlock();
    return 0;
}

bool ip_rcv_options(skbuff*& skb) {
    net_device* dev = skb->dev;
    // The options are rewritten in place (record route, timestamps): never
    // in a buffer a tap or another socket shares.
    skb = ip_skb_private(skb, 0);
    if (!skb) {
        IP_INC_STATS(IPSTATS_MIB_INDISCARDS);
        return false;
    }
    const iphdr* iph = ip_hdr(skb);
    ip_options* opt = &IPCB(skb)->opt;
    opt->optlen = static_cast<u8>(iph->ihl * 4 - sizeof(iphdr));
    if (ip_options_compile(dev_net(dev), opt, skb)) {
        IP_INC_STATS(IPSTATS_MIB_INHDRERRORS);
        return false;
    }
    if (opt->srr) {
        in_device* in_dev = __in_dev_get_rcu(dev);
        if (in_dev) {
            if (!ipv4_devconf_get(in_dev, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE) ||
                !ipv4_devconf_all.data[IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE - 1]) {
                if (ipv4_devconf_any(in_dev, IPV4_DEVCONF_LOG_MARTIANS) && net_ratelimit())
                    pr_info("IPv4: source route option %pI4 -> %pI4\n", &iph->saddr, &iph->daddr);
                return false;
            }
        }
        if (ip_options_rcv_srr(skb)) return false;
    }
    return true;
}

int ip_rcv_finish(skbuff* skb) {
    const iphdr* iph = ip_hdr(skb);
    // A packet of a known connection may find its socket, and the socket's
    // cached input route, before the route lookup. Not a fragment: only the
    // whole datagram has its transport header where the lookup reads it.
    if (read_once(sysctl_ip_early_demux) && !skb_dst(skb) && !skb->owner && !ip_is_fragment(iph)) {
        const ip_proto_handler* ipprot = read_once(inet_protos[iph->protocol]);
        if (ipprot && ipprot->early_demux) {
            ipprot->early_demux(skb);
            iph = ip_hdr(skb);  // a handler may have pulled the header
        }
    }
    if (!skb_dst(skb)) {
        int err = ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev);
        if (unlikely(err)) {
            if (err == -EXDEV) net_stats_inc(NET_MIB_IPRPFILTER);
            kfree_skb(skb);
            return NET_RX_DROP;
        }
    }
    if (iph->ihl > 5 && !ip_rcv_options(skb)) {
        if (skb) kfree_skb(skb);
        return NET_RX_DROP;
    }
    rtable* rt = skb_rtable(skb);
    if (rt->rt_type == RTN_MULTICAST) {
        IP_INC_STATS(IPSTATS_MIB_INMCASTPKTS);
        IP_ADD_STATS(IPSTATS_MIB_INMCASTOCTETS, skb->len);
    } else if (rt->rt_type == RTN_BROADCAST) {
        IP_INC_STATS(IPSTATS_MIB_INBCASTPKTS);
        IP_ADD_STATS(IPSTATS_MIB_INBCASTOCTETS, skb->len);
    }
    return rt->d.input(skb);
}

}  // namespace

int ip_local_deliver(skbuff* skb) {
    if (ip_is_fragment(ip_hdr(skb))) {
        if (ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER)) return 0;
    }
    return NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_IN, skb, skb->dev, nullptr, ip_local_deliver_finish);
}

int ip_rcv(skbuff* skb, net_device* dev, packet_type*, net_device*) {
    if (skb->rx_kind == PACKET_OTHERHOST) {
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    IP_INC_STATS(IPSTATS_MIB_INPKTS);
    IP_ADD_STATS(IPSTATS_MIB_INOCTETS, skb->len);
    if (skb_shared(skb)) {
        skbuff* nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb) {
            IP_INC_STATS(IPSTATS_MIB_INDISCARDS);
            return NET_RX_DROP;
        }
        skb = nskb;
    }
    // A scatter-gather receiver may leave part of the header in a page:
    // it is pulled into the linear part before it is read.
    auto hdr_error = [&]() {
        IP_INC_STATS(IPSTATS_MIB_INHDRERRORS);
        kfree_skb(skb);
        return NET_RX_DROP;
    };
    if (!pskb_may_pull(skb, sizeof(iphdr))) return hdr_error();
    skb_reset_network_header(skb);
    const iphdr* iph = ip_hdr(skb);
    if (iph->ihl < 5 || iph->version != 4) return hdr_error();
    {
        u16 segs = skb_shinfo(skb)->gso_count;
        IP_ADD_STATS(IPSTATS_MIB_NOECTPKTS + (iph->tos & IPTOS_ECN_MASK), segs ? segs : 1);
    }
    if (!pskb_may_pull(skb, iph->ihl * 4u)) return hdr_error();
    iph = ip_hdr(skb);  // the pull may have moved the header
    if (unlikely(ip_fast_csum(iph, iph->ihl))) {
        IP_INC_STATS(IPSTATS_MIB_CSUMERRORS);
        return hdr_error();
    }
    u32 len = ntohs(iph->tot_len);
    if (skb->len < len) {
        IP_INC_STATS(IPSTATS_MIB_INTRUNCATEDPKTS);
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    if (len < iph->ihl * 4u) return hdr_error();
    if (skb->len > len) {
        if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;  // it no longer covers the packet
        // Padding may lie in the packet's pages: the trim may have to copy.
        if (pskb_trim(skb, len)) {
            IP_INC_STATS(IPSTATS_MIB_INDISCARDS);
            kfree_skb(skb);
            return NET_RX_DROP;
        }
    }
    skb->l4_hdr = static_cast<u16>(skb->l3_hdr + iph->ihl * 4);
    memset(IPCB(skb), 0, sizeof(ip_control_block));
    skb_orphan(skb);
    skb->dev = dev;
    return NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, skb, dev, nullptr, ip_rcv_finish);
}
