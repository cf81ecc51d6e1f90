// ICMP for IPv4: receives messages and dispatches them by type, answers
// echo and timestamp requests, hands error messages to the protocol that
// sent the offending packet, and sends errors for every other IPv4 part,
// rate limited per destination and for the whole system.
#include <net/icmp.h>
#include <net/inet_device.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <ulvek/bug.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/route.h>
#include <net/sock.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/xfrm.h>

#include "ipv4_internal.h"

extern int sysctl_icmp_msgs_per_sec;
extern int sysctl_icmp_msgs_burst;

constexpr icmp_err icmp_err_convert[NR_ICMP_UNREACH + 1] = {
    {ENETUNREACH, false}, {EHOSTUNREACH, false}, {ENOPROTOOPT, true}, {ECONNREFUSED, true},
    {EMSGSIZE, false},    {EOPNOTSUPP, false},   {ENETUNREACH, true}, {EHOSTDOWN, true},
    {ENONET, true},       {ENETUNREACH, true},   {EHOSTUNREACH, true}, {ENETUNREACH, false},
    {EHOSTUNREACH, false}, {EHOSTUNREACH, true}, {EHOSTUNREACH, true}, {EHOSTUNREACH, true},
};

bool (*icmp_echoreply_handler)(skbuff* skb) = nullptr;
void (*raw_icmp_error_hook)(skbuff* skb, int protocol, u32 info) = nullptr;

namespace {

// One message being built: what it answers and what it carries.
struct icmp_bxm {
    skbuff* skb;       // the packet answered or quoted
    const u8* quote;   // first byte of quoted data
    int data_len;      // quoted bytes
    icmphdr icmph;
    u32 times[3];
    int head_len;      // 8, or 20 for a timestamp reply
    ip_options_data replyopts;
};

// Reentry guard: an error raised while this CPU builds a message (the
// output path reporting a link failure about it) is not answered.
DEFINE_PER_CPU(int, icmp_busy);

bool icmp_xmit_lock() {
    local_bh_disable();
    if (this_cpu(icmp_busy)) {
        local_bh_enable();
        return false;
    }
    this_cpu(icmp_busy) = 1;
    return true;
}

void icmp_xmit_unlock() {
    this_cpu(icmp_busy) = 0;
    local_bh_enable();
}

constinit spinlock icmp_global_lock = SPINLOCK_UNLOCKED;  // guards: icmp_global
struct {
    u32 credit;
    u32 stamp;
} icmp_global;

inline bool icmp_is_error(int type) {
    switch (type) {
    case 1: case 2: case ICMP_DEST_UNREACH: case ICMP_SOURCE_QUENCH: case ICMP_REDIRECT: case 6: case 7: case 9:
    case 10: case ICMP_TIME_EXCEEDED: case ICMP_PARAMETERPROB:
        return true;
    default:
        return false;
    }
}

bool icmpv4_xrlim_allow(net* ns, rtable* rt, u32 daddr, int type, int code) {
    if (type > NR_ICMP_TYPES) return true;
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED) return true;
    if (rt->d.dev && (rt->d.dev->flags & IFF_LOOPBACK)) return true;
    if (!((1 << type) & ns->ipv4.sysctl_icmp_ratemask)) return true;
    if (!icmp_global_allow()) return false;
    inet_peer* peer = inet_getpeer(daddr, true);
    bool rc = inet_peer_xrlim_allow(peer, ns->ipv4.sysctl_icmp_ratelimit);
    if (peer) inet_putpeer(peer);
    return rc;
}

// Builds the datagram around the message and sends it on the route (the
// route's reference goes with the packet).
void icmp_push_reply(net* ns, icmp_bxm* m, const ipv4_flow_key* fl, rtable* rt, u8 tos, u32 mark) {
    net_device* dev = rt->d.dev;
    unsigned optlen = m->replyopts.opt.optlen;
    unsigned hlen = sizeof(iphdr) + optlen;
    unsigned total = hlen + m->head_len + m->data_len;
    unsigned ll = ip_ll_reserved_space(dev);
    skbuff* skb = alloc_skb(ll + total, GFP_ATOMIC);
    if (!skb) {
        icmp_stats_inc(ICMP_MIB_OUTERRORS);
        ip_rt_put(rt);
        return;
    }
    skb_reserve(skb, ll);
    skb_put(skb, total);
    skb_reset_network_header(skb);
    skb->l4_hdr = static_cast<u16>(skb->l3_hdr + hlen);
    iphdr* iph = ip_hdr(skb);
    iph->version = 4;
    iph->ihl = static_cast<u8>(hlen / 4);
    iph->tos = tos;
    iph->frag_off = 0;
    u32 ttl = dst_metric_raw(&rt->d, 10);  // hop limit
    iph->ttl = static_cast<u8>(ttl ? ttl : sysctl_ip_default_ttl);
    iph->protocol = 1;
    iph->saddr = fl->saddr;
    iph->daddr = fl->daddr;
    __ip_select_ident(iph, 1);
    skb_dst_set(skb, &rt->d);
    memset(IPCB(skb), 0, sizeof(ip_control_block));
    if (optlen) ip_options_build(skb, &m->replyopts.opt, fl->daddr, fl->saddr, false);
    u8* p = skb_transport_header(skb);
    icmphdr h = m->icmph;
    h.checksum = 0;
    memcpy(p, &h, sizeof(h));
    if (m->head_len > 8) memcpy(p + 8, m->times, m->head_len - 8);
    // The quoted bytes may run on into the packet's page fragments.
    if (m->data_len &&
        skb_copy_bits(m->skb, static_cast<int>(m->quote - m->skb->data), p + m->head_len, m->data_len))
        memset(p + m->head_len, 0, static_cast<size_t>(m->data_len));
    u16 csum = csum_fold(csum_partial(p, m->head_len + m->data_len, 0));
    memcpy(p + 2, &csum, 2);
    skb->ip_summed = 1;
    skb->tx_priority = 0;
    skb->fwmark = mark;
    // An error belongs to the connection of the packet it quotes: address
    // translation rewrites it with that connection.
    if (icmp_is_error(m->icmph.type)) nf_ct_attach(skb, m->skb);
    icmp_out_count(ns, m->icmph.type);
    int err = ip_local_out_sk(skb->owner, skb);
    if (err > 0) err = 0;  // congestion notified
    if (err) IP_INC_STATS(IPSTATS_MIB_OUTDISCARDS);
}

void icmp_reply(icmp_bxm* m, skbuff* skb) {
    rtable* rt = skb_rtable(skb);
    net* ns = dev_net(rt->d.dev);
    if (ip_options_echo(&m->replyopts.opt, skb)) return;
    if (!icmp_xmit_lock()) return;
    const iphdr* iph = ip_hdr(skb);
    ipv4_flow_key fl = {};
    fl.daddr = m->replyopts.opt.srr ? m->replyopts.opt.faddr : iph->saddr;
    fl.saddr = fib_compute_spec_dst(skb);
    fl.mark = ns->ipv4.sysctl_fwmark_reflect ? skb->fwmark : 0;
    fl.tos = iph->tos & IPTOS_TOS_MASK;
    fl.proto = 1;
    fl.icmp_type = m->icmph.type;
    fl.icmp_code = m->icmph.code;
    rtable* out = ip_route_output_key(ns, &fl);
    if (!IS_ERR(out)) {
        if (icmpv4_xrlim_allow(ns, out, fl.daddr, m->icmph.type, m->icmph.code))
            icmp_push_reply(ns, m, &fl, out, iph->tos, fl.mark);
        else
            ip_rt_put(out);
    }
    icmp_xmit_unlock();
}

// ---- Receive handlers ----

bool icmp_discard(skbuff*) { return true; }

void icmp_socket_deliver(skbuff* skb, u32 info) {
    // The handlers read the quoted header and the 8 bytes after it from
    // the linear part: a page-based receive may have left them in a page.
    if (!pskb_may_pull(skb, sizeof(iphdr)) ||
        !pskb_may_pull(skb, reinterpret_cast<const iphdr*>(skb->data)->ihl * 4u + 8)) {
        icmp_stats_inc(ICMP_MIB_INERRORS);
        return;
    }
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    int protocol = iph->protocol;
    if (auto raw = read_once(raw_icmp_error_hook)) raw(skb, protocol, info);
    const ip_proto_handler* ipprot = read_once(inet_protos[protocol]);
    if (ipprot && ipprot->err_handler) ipprot->err_handler(skb, info);
}

bool icmp_unreach(skbuff* skb) {
    net* ns = dev_net(skb_dst(skb)->dev);
    // The quoted header may lie in a page; pulling it in may move the
    // ICMP header too.
    if (!pskb_may_pull(skb, sizeof(iphdr))) {
        icmp_stats_inc(ICMP_MIB_INERRORS);
        return false;
    }
    const icmphdr* icmph = reinterpret_cast<const icmphdr*>(skb_transport_header(skb));
    {
        const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
        if (iph->ihl < 5) goto out_err;
        u32 info = 0;
        if (icmph->type == ICMP_DEST_UNREACH) {
            switch (icmph->code & 15) {
            case ICMP_NET_UNREACH: case ICMP_HOST_UNREACH: case ICMP_PROT_UNREACH: case ICMP_PORT_UNREACH: break;
            case ICMP_FRAG_NEEDED:
                switch (ns->ipv4.sysctl_ip_no_pmtu_disc) {
                case 0: info = ntohs(icmph->un.frag.mtu); break;
                case 2: return true;
                case 3: {
                    const ip_proto_handler* p = read_once(inet_protos[iph->protocol]);
                    if (!p || !(p->flags & INET_PROTO_ICMP_STRICT)) return true;
                    info = ntohs(icmph->un.frag.mtu);
                    break;
                }
                default: (void)net_ratelimit(); break;
                }
                break;
            case ICMP_SR_FAILED: (void)net_ratelimit(); break;
            default: break;
            }
            if (icmph->code > NR_ICMP_UNREACH) return true;
        } else if (icmph->type == ICMP_PARAMETERPROB) {
            info = icmph->un.pointer;  // what error queues report as the offending byte
        }
        if (!ns->ipv4.sysctl_icmp_ignore_bogus_error_responses && inet_addr_type(ns, iph->daddr) == RTN_BROADCAST) {
            if (net_ratelimit())
                pr_warn("icmp: %pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n",
                        &ip_hdr(skb)->saddr, icmph->type, icmph->code, &iph->daddr, skb->dev ? skb->dev->name : "");
            return true;
        }
        icmp_socket_deliver(skb, info);
        return true;
    }
out_err:
    icmp_stats_inc(ICMP_MIB_INERRORS);
    return false;
}

bool icmp_redirect(skbuff* skb) {
    if (skb->len < sizeof(iphdr)) {
        icmp_stats_inc(ICMP_MIB_INERRORS);
        return false;
    }
    if (!pskb_may_pull(skb, sizeof(iphdr))) return false;
    const icmphdr* icmph = reinterpret_cast<const icmphdr*>(skb_transport_header(skb));
    icmp_socket_deliver(skb, icmph->un.gateway);
    return true;
}

bool icmp_echo(skbuff* skb) {
    net* ns = dev_net(skb_dst(skb)->dev);
    if (ns->ipv4.sysctl_icmp_echo_ignore_all) return true;
    auto* m = static_cast<icmp_bxm*>(kmalloc(sizeof(icmp_bxm), GFP_ATOMIC));
    if (!m) return true;
    m->skb = skb;
    memcpy(&m->icmph, skb_transport_header(skb), sizeof(icmphdr));
    m->icmph.type = ICMP_ECHOREPLY;
    m->quote = skb->data;
    m->data_len = static_cast<int>(skb->len);
    m->head_len = sizeof(icmphdr);
    icmp_reply(m, skb);
    kfree(m);
    return true;
}

bool icmp_timestamp(skbuff* skb) {
    if (skb->len < 4) {
        icmp_stats_inc(ICMP_MIB_INERRORS);
        return false;
    }
    auto* m = static_cast<icmp_bxm*>(kmalloc(sizeof(icmp_bxm), GFP_ATOMIC));
    if (!m) return true;
    timespec64 ts;
    getnstimeofday64(&ts);
    u32 now = htonl(static_cast<u32>((ts.tv_sec % 86400) * 1000 + ts.tv_nsec / 1000000));
    m->times[1] = m->times[2] = now;
    memcpy(&m->times[0], skb->data, 4);
    memcpy(&m->icmph, skb_transport_header(skb), sizeof(icmphdr));
    m->icmph.type = ICMP_TIMESTAMPREPLY;
    m->icmph.code = 0;
    m->skb = skb;
    m->quote = nullptr;
    m->data_len = 0;
    m->head_len = sizeof(icmphdr) + 12;
    icmp_reply(m, skb);
    kfree(m);
    return true;
}

bool icmp_echoreply(skbuff* skb) {
    bool (*h)(skbuff*) = read_once(icmp_echoreply_handler);
    return h ? h(skb) : true;
}

struct icmp_control {
    bool (*handler)(skbuff* skb);
    bool error;
};

constexpr icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
    {icmp_echoreply, false}, {icmp_discard, true},   {icmp_discard, true},   {icmp_unreach, true},
    {icmp_unreach, true},    {icmp_redirect, true},  {icmp_discard, true},   {icmp_discard, true},
    {icmp_echo, false},      {icmp_discard, true},   {icmp_discard, true},   {icmp_unreach, true},
    {icmp_unreach, true},    {icmp_timestamp, false}, {icmp_discard, false}, {icmp_discard, false},
    {icmp_discard, false},   {icmp_discard, false},  {icmp_discard, false},
};

int icmp_rcv(skbuff* skb) {
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
        kfree_skb(skb);
        return 0;
    }
    rtable* rt = skb_rtable(skb);
    net* ns = dev_net(rt->d.dev);
    icmp_stats_inc(ICMP_MIB_INMSGS);
    bool ok;
    // The message may run on into page fragments: summed wherever it lies,
    // its header pulled into the linear part.
    if (csum_fold(skb_checksum(skb, 0, static_cast<int>(skb->len), 0))) {
        icmp_stats_inc(ICMP_MIB_CSUMERRORS);
        goto error;
    }
    if (!pskb_may_pull(skb, sizeof(icmphdr)) || !skb_pull(skb, sizeof(icmphdr))) goto error;
    {
        const icmphdr* icmph = reinterpret_cast<const icmphdr*>(skb_transport_header(skb));
        atomic_inc(&icmpmsg_statistics[icmph->type]);
        if (icmph->type > NR_ICMP_TYPES) goto error;
        if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
            if ((icmph->type == ICMP_ECHO || icmph->type == ICMP_TIMESTAMP) &&
                ns->ipv4.sysctl_icmp_echo_ignore_broadcasts)
                goto error;
            if (icmph->type != ICMP_ECHO && icmph->type != ICMP_TIMESTAMP && icmph->type != ICMP_ADDRESS &&
                icmph->type != ICMP_ADDRESSREPLY)
                goto error;
        }
        ok = icmp_pointers[icmph->type].handler(skb);
    }
    if (ok)
        consume_skb(skb);
    else
        kfree_skb(skb);
    return 0;
error:
    icmp_stats_inc(ICMP_MIB_INERRORS);
    kfree_skb(skb);
    return 0;
}

// An error about an ICMP message we sent: path MTU and redirects of echo
// traffic; echo sockets learn the rest.
void icmp_err(skbuff* skb, u32 info) {
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    int offset = iph->ihl << 2;
    const icmphdr* icmph = reinterpret_cast<const icmphdr*>(skb->data + offset);
    int type = reinterpret_cast<const icmphdr*>(skb_transport_header(skb))->type;
    int code = reinterpret_cast<const icmphdr*>(skb_transport_header(skb))->code;
    net* ns = dev_net(skb_dst(skb)->dev);
    if (icmph->type != ICMP_ECHOREPLY) {
        ping_err(skb, offset, info);
        return;
    }
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        ipv4_update_pmtu(skb, ns, info, 0, 0, 1);
    else if (type == ICMP_REDIRECT)
        ipv4_redirect(skb, ns, 0, 0, 1);
}

constexpr ip_proto_handler icmp_protocol = {
    .early_demux = nullptr,
    .handler = icmp_rcv,
    .err_handler = icmp_err,
    .flags = INET_PROTO_NOPOLICY | INET_PROTO_NETNS_OK,
};

}  // namespace

bool icmp_global_allow() {
    u32 now = static_cast<u32>(jiffies);
    if (!read_once(icmp_global.credit) && (now - read_once(icmp_global.stamp)) < HZ / 50) return false;
    unsigned long flags;
    spin_lock_irqsave(&icmp_global_lock, flags);
    u32 delta = now - icmp_global.stamp;
    u32 incr = 0;
    if (delta >= HZ / 50) {
        if (delta > HZ) delta = HZ;
        incr = static_cast<u32>(sysctl_icmp_msgs_per_sec) * delta / HZ;
        if (incr) icmp_global.stamp = now;
    }
    u32 credit = icmp_global.credit + incr;
    if (credit > static_cast<u32>(sysctl_icmp_msgs_burst)) credit = sysctl_icmp_msgs_burst;
    bool rc = false;
    if (credit) {
        credit--;
        rc = true;
    }
    icmp_global.credit = credit;
    spin_unlock_irqrestore(&icmp_global_lock, flags);
    return rc;
}

void icmp_out_count(net*, u8 type) {
    atomic_inc(&icmpmsg_statistics[type + 256]);
    icmp_stats_inc(ICMP_MIB_OUTMSGS);
}

void icmp_send(skbuff* skb_in, int type, int code, u32 info) {
    rtable* rt = skb_rtable(skb_in);
    if (!rt) return;
    net* ns = dev_net(rt->d.dev);
    const iphdr* iph = ip_hdr(skb_in);
    if (skb_in->l3_hdr == SKB_HDR_UNSET || reinterpret_cast<const u8*>(iph) < skb_in->head ||
        reinterpret_cast<const u8*>(iph) + sizeof(iphdr) > skb_in->tail)
        return;
    if (skb_in->rx_kind != PACKET_HOST) return;
    if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) return;
    if (iph->frag_off & htons(IP_OFFSET)) return;
    if (icmp_is_error(type) && iph->protocol == 1) {
        const u8* itp = reinterpret_cast<const u8*>(iph) + iph->ihl * 4;
        if (itp + 1 > skb_in->tail) return;
        if (*itp > NR_ICMP_TYPES || icmp_is_error(*itp)) return;
    }
    auto* m = static_cast<icmp_bxm*>(kmalloc(sizeof(icmp_bxm), GFP_ATOMIC));
    if (!m) return;
    if (!icmp_xmit_lock()) {
        kfree(m);
        return;
    }
    u32 saddr = iph->daddr;
    if (!(rt->rt_flags & RTCF_LOCAL)) {
        saddr = 0;
        if (rt->rt_is_input && ns->ipv4.sysctl_icmp_errors_use_inbound_ifaddr) {
            // The interface it arrived on: by output time skb->dev is the
            // one it was to leave by.
            rcu_read_lock();
            net_device* dev = dev_get_by_index_rcu(ns, rt->rt_iif ? rt->rt_iif : skb_in->in_ifindex);
            if (dev) saddr = inet_select_addr(dev, 0, RT_SCOPE_LINK);
            rcu_read_unlock();
        }
    }
    u8 tos = icmp_is_error(type) ? ((iph->tos & IPTOS_TOS_MASK) | IPTOS_PREC_INTERNETCONTROL) : iph->tos;
    u32 mark = ns->ipv4.sysctl_fwmark_reflect ? skb_in->fwmark : 0;
    if (ip_options_echo(&m->replyopts.opt, skb_in)) goto out_unlock;
    m->skb = skb_in;
    m->icmph.type = static_cast<u8>(type);
    m->icmph.code = static_cast<u8>(code);
    m->icmph.checksum = 0;
    m->icmph.un.gateway = info;
    m->head_len = sizeof(icmphdr);
    m->quote = reinterpret_cast<const u8*>(iph);
    {
        ipv4_flow_key fl = {};
        fl.daddr = m->replyopts.opt.srr ? m->replyopts.opt.faddr : iph->saddr;
        fl.saddr = saddr;
        fl.mark = mark;
        fl.tos = tos & IPTOS_TOS_MASK;
        fl.proto = 1;
        fl.icmp_type = type;
        fl.icmp_code = code;
        rtable* out = __ip_route_output_key(ns, &fl);
        if (IS_ERR(out)) goto out_unlock;
        if (!icmpv4_xrlim_allow(ns, out, fl.daddr, type, code)) {
            ip_rt_put(out);
            goto out_unlock;
        }
        unsigned mtu = dst_mtu(&out->d);
        int room = static_cast<int>(mtu < 576 ? mtu : 576) - static_cast<int>(sizeof(iphdr)) -
                   m->replyopts.opt.optlen - static_cast<int>(sizeof(icmphdr));
        int avail = static_cast<int>(skb_in->len) - static_cast<int>(m->quote - skb_in->data);
        m->data_len = avail < room ? avail : room;
        if (m->data_len < 0) m->data_len = 0;
        icmp_push_reply(ns, m, &fl, out, tos, mark);
    }
out_unlock:
    icmp_xmit_unlock();
    kfree(m);
}

void icmp_init() {
    if (inet_add_protocol(&icmp_protocol, 1) < 0) pr_crit("IPv4: %s: Cannot add ICMP protocol\n", "inet_init");
}
