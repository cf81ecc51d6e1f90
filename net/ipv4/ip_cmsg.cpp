// IPv4 control messages and the error queue: send parameters taken from a
// sender's control messages, the control messages a receive returns, and
// extended errors (from ICMP or from this host) queued on a socket and read
// back with MSG_ERRQUEUE.
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/scm.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/errno.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

namespace {

struct in_pktinfo_user {
    int ipi_ifindex;
    u32 ipi_spec_dst;
    u32 ipi_addr;
};
static_assert(sizeof(in_pktinfo_user) == 12);

struct errqueue_msg {
    sock_extended_err ee;
    sockaddr_in offender;
};
static_assert(sizeof(errqueue_msg) == 32);

constexpr int IP_RECVERR_CMSG = 11;

}  // namespace

int ip_cmsg_send(net* ns, msghdr* m, ipcm_cookie* ipc) {
    const char* base = static_cast<const char*>(m->msg_control);
    u32 total = m->msg_controllen;
    for (u32 off = 0; base && off + sizeof(cmsghdr) <= total;) {
        const auto* cmsg = reinterpret_cast<const cmsghdr*>(base + off);
        if (cmsg->cmsg_len < sizeof(cmsghdr) || cmsg->cmsg_len > total - off) return -EINVAL;
        u32 dlen = cmsg->cmsg_len - sizeof(cmsghdr);
        const u8* data = reinterpret_cast<const u8*>(cmsg + 1);
        if (cmsg->cmsg_level == SOL_IP) {
            switch (cmsg->cmsg_type) {
            case IP_PKTINFO: {
                if (dlen != sizeof(in_pktinfo_user)) return -EINVAL;
                in_pktinfo_user info;
                memcpy(&info, data, sizeof(info));
                ipc->oif = info.ipi_ifindex;
                ipc->addr = info.ipi_spec_dst;
                break;
            }
            case IP_TTL: {
                int v;
                if (dlen != sizeof(int)) return -EINVAL;
                memcpy(&v, data, sizeof(v));
                if (v < 1 || v > 255) return -EINVAL;
                ipc->ttl = static_cast<u8>(v);
                break;
            }
            case IP_TOS: {
                int v;
                if (dlen != sizeof(int)) return -EINVAL;
                memcpy(&v, data, sizeof(v));
                if (v < 0 || v > 255) return -EINVAL;
                ipc->tos = static_cast<s16>(v);
                ipc->priority = static_cast<s8>(ip_tos2prio_of(static_cast<u8>(v)));
                break;
            }
            case IP_RETOPTS: {
                // Options for this datagram only.
                if (!ipc->opt_space) return -EINVAL;
                int n = dlen > MAX_IPOPTLEN ? MAX_IPOPTLEN : static_cast<int>(dlen);
                int err = ip_options_parse(ns, ipc->opt_space, data, n);
                if (err) return err;
                ipc->opt = ipc->opt_space->opt.optlen ? ipc->opt_space : nullptr;
                break;
            }
            default: return -EINVAL;
            }
        }
        off += (cmsg->cmsg_len + 3) & ~3u;
    }
    return 0;
}

void ipv4_pktinfo_prepare(const struct sock* sk, skbuff* skb) {
    in_pktinfo_cb* info = PKTINFO_SKB_CB(skb);
    if ((inet_sk(sk)->cmsg_flags & IP_CMSG_PKTINFO) && skb_rtable(skb)) {
        rtable* rt = skb_rtable(skb);
        info->ipi_ifindex = rt->rt_iif ? rt->rt_iif : skb->in_ifindex;
        info->ipi_spec_dst = fib_compute_spec_dst(skb);
    } else {
        info->ipi_ifindex = 0;
        info->ipi_spec_dst = 0;
    }
    skb_dst_drop(skb);
}

void ip_cmsg_recv_offset(msghdr* m, skbuff* skb, int offset) {
    const inet_sock* inet = inet_sk(skb->owner);
    unsigned flags = inet->cmsg_flags;
    const iphdr* iph = ip_hdr(skb);
    if (flags & IP_CMSG_PKTINFO) {
        in_pktinfo_user info = {PKTINFO_SKB_CB(skb)->ipi_ifindex, PKTINFO_SKB_CB(skb)->ipi_spec_dst, iph->daddr};
        put_cmsg(m, SOL_IP, IP_PKTINFO, sizeof(info), &info);
    }
    flags &= ~IP_CMSG_PKTINFO;
    if (!flags) return;
    if (flags & IP_CMSG_TTL) {
        int ttl = iph->ttl;
        put_cmsg(m, SOL_IP, IP_TTL, sizeof(ttl), &ttl);
    }
    flags &= ~IP_CMSG_TTL;
    if (!flags) return;
    if (flags & IP_CMSG_TOS) put_cmsg(m, SOL_IP, IP_TOS, 1, &iph->tos);
    flags &= ~IP_CMSG_TOS;
    if (!flags) return;
    if ((flags & IP_CMSG_RECVOPTS) && IPCB(skb)->opt.optlen)
        put_cmsg(m, SOL_IP, IP_RECVOPTS, IPCB(skb)->opt.optlen, iph + 1);
    if ((flags & IP_CMSG_RETOPTS) && IPCB(skb)->opt.optlen) {
        // The options a reply to this datagram would carry.
        ip_options_data reply;
        if (ip_options_echo(&reply.opt, skb)) {
            m->msg_flags |= MSG_CTRUNC;
        } else {
            ip_options_undo(&reply);
            put_cmsg(m, SOL_IP, IP_RETOPTS, reply.opt.optlen, reply.data);
        }
    }
    flags &= ~(IP_CMSG_RECVOPTS | IP_CMSG_RETOPTS | IP_CMSG_PASSSEC);
    if (!flags) return;
    if (flags & IP_CMSG_ORIGDSTADDR) {
        const u8* th = skb_transport_header(skb);
        if (th + 4 <= skb->tail) {
            sockaddr_in sin = {};
            sin.sin_family = AF_INET;
            memcpy(&sin.sin_port, th + 2, 2);
            sin.sin_addr.s_addr = iph->daddr;
            put_cmsg(m, SOL_IP, IP_ORIGDSTADDR, sizeof(sin), &sin);
        }
    }
    if ((flags & IP_CMSG_CHECKSUM) && skb->ip_summed == CHECKSUM_COMPLETE) {
        __wsum csum = skb->csum;
        if (offset) {
            // The sum the device gave covers the transport header too.
            __wsum head = csum_partial(skb->data, offset, 0);
            csum = csum_add(csum, ~head);
        }
        put_cmsg(m, SOL_IP, IP_CHECKSUM, sizeof(csum), &csum);
    }
}

void ip_icmp_error(struct sock* sk, skbuff* skb, int err, u16 port, u32 info, u8* payload) {
    skbuff* c = skb_clone(skb, GFP_ATOMIC);
    if (!c) return;
    sock_exterr_skb* serr = SKB_EXT_ERR(c);
    const icmphdr* icmph = reinterpret_cast<const icmphdr*>(skb_transport_header(skb));
    serr->ee = {static_cast<u32>(err), SO_EE_ORIGIN_ICMP, icmph->type, icmph->code, 0, info, 0};
    // The quoted header's destination, counted from the network header.
    serr->addr_offset = static_cast<u16>(skb_transport_header(skb) + sizeof(icmphdr) + 16 - skb_network_header(skb));
    serr->port = port;
    if (payload < c->data || payload > c->tail) payload = c->tail;
    skb_pull(c, static_cast<u32>(payload - c->data));
    skb_reset_transport_header(c);
    if (sock_queue_err_skb(sk, c)) kfree_skb(c);
}

void ip_local_error(struct sock* sk, int err, u32 daddr, u16 dport, u32 info) {
    if (!inet_sk(sk)->recverr) return;
    skbuff* skb = alloc_skb(sizeof(iphdr), GFP_ATOMIC);
    if (!skb) return;
    skb_put(skb, sizeof(iphdr));
    skb_reset_network_header(skb);
    iphdr* iph = ip_hdr(skb);
    memset(iph, 0, sizeof(*iph));
    iph->daddr = daddr;
    sock_exterr_skb* serr = SKB_EXT_ERR(skb);
    serr->ee = {static_cast<u32>(err), SO_EE_ORIGIN_LOCAL, 0, 0, 0, info, 0};
    serr->addr_offset = 16;
    serr->port = dport;
    skb_pull(skb, skb->len);
    skb_reset_transport_header(skb);
    if (sock_queue_err_skb(sk, skb)) kfree_skb(skb);
}

int ip_recv_error(struct sock* sk, msghdr* m, int len, int* addr_len) {
    int copied;
    skbuff* skb = sock_take_err_skb(sk, m, len, &copied);
    if (!skb) return copied;
    sock_recv_ts_and_drops(m, sk, skb);
    sock_exterr_skb* serr = SKB_EXT_ERR(skb);
    // Only errors about a packet of ours name an offender: a time-stamp
    // report may have no network header at all.
    if (m->msg_name && serr->port) {
        u32 offender_addr;
        memcpy(&offender_addr, skb_network_header(skb) + serr->addr_offset, sizeof(offender_addr));
        auto* sin = static_cast<sockaddr_in*>(m->msg_name);
        memset(sin, 0, sizeof(*sin));
        sin->sin_family = AF_INET;
        sin->sin_port = serr->port;
        sin->sin_addr.s_addr = offender_addr;
        *addr_len = sizeof(*sin);
    }
    errqueue_msg em = {};
    em.ee = serr->ee;
    if (serr->ee.ee_origin == SO_EE_ORIGIN_ICMP) {
        em.offender.sin_family = AF_INET;
        em.offender.sin_addr.s_addr = ip_hdr(skb)->saddr;
        // The ICMP packet's own receive messages. Its packet information
        // shares the control block with the record copied above; a queued
        // entry has no route, so it reads as none.
        if (inet_sk(sk)->cmsg_flags) {
            *PKTINFO_SKB_CB(skb) = {};
            ip_cmsg_recv_offset(m, skb, 0);
        }
    }
    put_cmsg(m, SOL_IP, IP_RECVERR_CMSG, sizeof(em), &em);
    m->msg_flags |= MSG_ERRQUEUE;
    kfree_skb(skb);
    return copied;
}
