// Datagram assembly for the IPv4 datagram transports: user data appended
// into packets on the socket's write queue (over several calls while the
// socket is corked), the route and fragment size of the first call kept in
// the socket's cork, and the queue turned into one datagram with its IPv4
// header when it is pushed. Buffers are linear here: a datagram appended in
// several pieces is joined into one packet when pushed, and output cuts it
// into fragments of the path's MTU.
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <net/icmp.h>
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/netdevice.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>

namespace {

// The largest datagram the socket's path-MTU mode allows.
bool ip_sk_ignore_df(const sock* sk) {
    u8 mode = inet_sk(sk)->pmtudisc;
    return mode < IP_PMTUDISC_DO || mode == IP_PMTUDISC_OMIT;
}

int ip_setup_cork(sock* sk, inet_cork* cork, ipcm_cookie* ipc, rtable** rtp) {
    rtable* rt = *rtp;
    if (!rt) return -EFAULT;
    if (ipc->opt) {
        if (!cork->opt) {
            cork->opt = static_cast<ip_options_data*>(kmalloc(sizeof(ip_options_data), sk->sk_allocation));
            if (!cork->opt) return -ENOBUFS;
        }
        memcpy(cork->opt, ipc->opt, sizeof(ip_options_data));
        cork->flags |= IPCORK_OPT;
        cork->addr = ipc->addr;
    }
    // The cork owns the route from here on.
    cork->rt = rt;
    *rtp = nullptr;
    cork->fragsize = inet_sk(sk)->pmtudisc >= IP_PMTUDISC_PROBE ? rt->d.dev->mtu : dst_mtu(&rt->d);
    cork->length = 0;
    cork->ttl = ipc->ttl;
    cork->tos = ipc->tos;
    cork->priority = ipc->priority;
    cork->tx_flags = ipc->tx_flags;
    return 0;
}

void ip_cork_release(inet_cork* cork) {
    cork->flags &= ~IPCORK_OPT;
    kfree(cork->opt);
    cork->opt = nullptr;
    if (cork->rt) {
        ip_rt_put(cork->rt);
        cork->rt = nullptr;
    }
}

// Appends `length` bytes through getfrag. The first packet of a datagram
// has room for the IP header (with options) and the transport header in
// front of its data; later appends fill the last packet's tailroom, then
// new packets. A corked datagram's packets are sized to the fragment size,
// so small appends mostly land in room already there.
int __ip_append_data(sock* sk, ipv4_flow_key* fl, skbuff_queue* queue, inet_cork* cork, ip_getfrag_t getfrag,
                     void* from, int length, int transhdrlen, unsigned flags) {
    rtable* rt = cork->rt;
    net_device* dev = rt->d.dev;
    unsigned hh_len = ip_ll_reserved_space(dev);
    unsigned optlen = (cork->flags & IPCORK_OPT) ? cork->opt->opt.optlen : 0;
    unsigned fragheaderlen = sizeof(iphdr) + optlen;
    unsigned mtu = cork->fragsize;
    unsigned maxnonfragsize = ip_sk_ignore_df(sk) ? 0xFFFF : mtu;
    if (static_cast<unsigned>(cork->length) + static_cast<unsigned>(length) > maxnonfragsize - fragheaderlen) {
        ip_local_error(sk, EMSGSIZE, fl->daddr, sk->sk_dport, mtu - optlen);
        return -EMSGSIZE;
    }
    cork->length += length;
    skbuff* skb = skb_peek_tail(queue);
    // A datagram whose sends are stamped and numbered takes the next number.
    u32 tskey = 0;
    if (unlikely(cork->tx_flags & SKBTX_ANY_SW_TSTAMP) && (sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID))
        tskey = sk->sk_tskey++;
    // A transport datagram that goes whole in one packet, with nothing to
    // follow and no transform in front, is left to a device that sums IPv4:
    // the copy then need not sum it.
    const u8 csummode = (dev->features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM)) && !skb && transhdrlen &&
                                !(flags & MSG_MORE) && static_cast<unsigned>(length) + fragheaderlen <= mtu &&
                                !rt->d.header_len
                            ? CHECKSUM_PARTIAL
                            : CHECKSUM_NONE;
    int offset = 0;  // into the caller's data
    int err = 0;
    // The transport header is the caller's to write: only the data after
    // it is copied.
    length -= transhdrlen;
    while (length > 0 || !skb) {
        unsigned room = skb ? skb_tailroom(skb) : 0;
        if (!room) {
            // A new packet: the whole rest, or a fragment's worth when
            // more is to come.
            unsigned want = static_cast<unsigned>(length) + (skb ? 0 : fragheaderlen + static_cast<unsigned>(transhdrlen));
            if ((flags & MSG_MORE) && want < mtu) want = mtu;
            if (want == 0) want = 1;
            unsigned alloclen = want + hh_len + 15 + rt->d.header_len + rt->d.trailer_len;
            skbuff* nskb;
            // A transport's first packet may wait for send buffer; the
            // others (and headerless sends) are bounded at twice of it.
            if (!skb && transhdrlen) {
                nskb = sock_alloc_send_skb(sk, alloclen, (flags & MSG_DONTWAIT) != 0, &err);
            } else {
                nskb = nullptr;
                err = -ENOBUFS;
                if (atomic_read(&sk->sk_wmem_alloc) <= 2 * sk->sk_sndbuf)
                    nskb = sock_wmalloc(sk, alloclen, 1, sk->sk_allocation);
            }
            if (!nskb) goto error;
            nskb->ip_summed = skb ? CHECKSUM_NONE : csummode;
            nskb->csum = 0;
            if (unlikely(cork->tx_flags)) {
                // The first packet carries the datagram's stamp requests.
                skb_shinfo(nskb)->tx_bits = cork->tx_flags;
                skb_shinfo(nskb)->stamp_key = tskey;
                cork->tx_flags = 0;
            }
            skb_reserve(nskb, hh_len + rt->d.header_len);
            if (!skb) {
                // Network and transport headers in front of the data.
                skb_reset_network_header(nskb);
                skb_put(nskb, fragheaderlen + transhdrlen);
                nskb->l4_hdr = static_cast<u16>(nskb->l3_hdr + fragheaderlen);
            } else {
                skb_reset_network_header(nskb);
                nskb->l4_hdr = nskb->l3_hdr;
            }
            __skb_queue_tail(queue, nskb);
            skb = nskb;
            room = skb_tailroom(skb);
            err = 0;
        }
        if (length <= 0) break;
        unsigned copy = static_cast<unsigned>(length) < room ? static_cast<unsigned>(length) : room;
        // Parity of where these bytes start within the transport data.
        unsigned odd = static_cast<unsigned>(skb->tail - skb_transport_header(skb));
        char* to = reinterpret_cast<char*>(skb_put(skb, copy));
        if (getfrag(from, to, offset, static_cast<int>(copy), static_cast<int>(odd), skb) < 0) {
            skb_trim(skb, skb->len - copy);
            err = -EFAULT;
            goto error;
        }
        offset += static_cast<int>(copy);
        length -= static_cast<int>(copy);
    }
    return 0;
error:
    cork->length -= length;
    IP_INC_STATS(IPSTATS_MIB_OUTDISCARDS);
    return err;
}

}  // namespace

int ip_generic_getfrag(void* from, char* to, int offset, int len, int odd, skbuff* skb) {
    auto* m = static_cast<msghdr*>(from);
    (void)offset;
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        if (copy_from_iter(to, static_cast<u32>(len), &m->msg_iter) != static_cast<u32>(len)) return -EFAULT;
        return 0;
    }
    __wsum csum = 0;
    if (csum_and_copy_from_iter(to, static_cast<u32>(len), &csum, &m->msg_iter) != static_cast<u32>(len))
        return -EFAULT;
    skb->csum = csum_block_add(skb->csum, csum, static_cast<unsigned>(odd));
    return 0;
}

namespace {

// Bytes in kernel memory (a page's, a reply's), copied and summed like user
// data: packets here are linear.
int ip_kernel_getfrag(void* from, char* to, int offset, int len, int odd, skbuff* skb) {
    const char* src = static_cast<const char*>(from) + offset;
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        memcpy(to, src, static_cast<size_t>(len));
        return 0;
    }
    skb->csum = csum_block_add(skb->csum, csum_partial_copy_nocheck(src, to, len, 0), static_cast<unsigned>(odd));
    return 0;
}

}  // namespace

int ip_append_page(sock* sk, ipv4_flow_key* fl, page* pg, int offset, size_t size, unsigned flags) {
    inet_sock* inet = inet_sk(sk);
    if (inet->hdrincl) return -EPERM;
    if (flags & MSG_PROBE) return 0;
    if (skb_queue_empty(&sk->sk_write_queue)) return -EINVAL;
    if (!(inet->cork.base.rt->d.dev->features & NETIF_F_SG)) return -EOPNOTSUPP;
    return __ip_append_data(sk, fl, &sk->sk_write_queue, &inet->cork.base, ip_kernel_getfrag,
                            static_cast<char*>(page_address(pg)) + offset, static_cast<int>(size), 0, flags);
}

int ip_append_data(sock* sk, ipv4_flow_key* fl, ip_getfrag_t getfrag, void* from, int length, int transhdrlen,
                   ipcm_cookie* ipc, rtable** rtp, unsigned flags) {
    if (flags & MSG_PROBE) return 0;
    inet_sock* inet = inet_sk(sk);
    if (skb_queue_empty(&sk->sk_write_queue)) {
        if (int err = ip_setup_cork(sk, &inet->cork.base, ipc, rtp)) return err;
    } else {
        transhdrlen = 0;
    }
    return __ip_append_data(sk, fl, &sk->sk_write_queue, &inet->cork.base, getfrag, from, length, transhdrlen,
                            flags);
}

// Joins the queue into one packet, writes its IPv4 header and releases the
// cork; the packet takes the cork's route. Null for an empty queue,
// ERR_PTR(-ENOBUFS) when the pieces cannot be joined (all dropped).
skbuff* __ip_make_skb(sock* sk, ipv4_flow_key* fl, skbuff_queue* queue, inet_cork* cork) {
    skbuff* skb = __skb_dequeue(queue);
    if (!skb) {
        ip_cork_release(cork);
        return nullptr;
    }
    inet_sock* inet = inet_sk(sk);
    rtable* rt = cork->rt;
    if (!skb_queue_empty(queue)) {
        // Later pieces of a corked datagram follow the first one's data.
        u32 total = skb->len;
        for (skbuff* p = skb_peek(queue); p; p = skb_peek_next(p, queue)) total += p->len;
        skbuff* joined = sock_wmalloc(sk, total + skb_headroom(skb) + 15, 1, sk->sk_allocation);
        if (!joined) {
            kfree_skb(skb);
            while (skbuff* p = __skb_dequeue(queue)) kfree_skb(p);
            ip_cork_release(cork);
            IP_INC_STATS(IPSTATS_MIB_OUTDISCARDS);
            return static_cast<skbuff*>(ERR_PTR(-ENOBUFS));
        }
        skb_reserve(joined, skb_headroom(skb));
        skb_reset_network_header(joined);
        joined->l4_hdr = static_cast<u16>(joined->l3_hdr + (skb->l4_hdr - skb->l3_hdr));
        memcpy(skb_put(joined, skb->len), skb->data, skb->len);
        __wsum csum = skb->csum;
        unsigned tdata = skb->len - (skb->l4_hdr - skb->l3_hdr);
        const u8 tx_bits = skb_shinfo(skb)->tx_bits;
        const u32 stamp_key = skb_shinfo(skb)->stamp_key;
        kfree_skb(skb);
        while (skbuff* p = __skb_dequeue(queue)) {
            memcpy(skb_put(joined, p->len), p->data, p->len);
            csum = csum_block_add(csum, p->csum, tdata);
            tdata += p->len;
            kfree_skb(p);
        }
        joined->ip_summed = CHECKSUM_NONE;
        joined->csum = csum;
        skb_shinfo(joined)->tx_bits = tx_bits;
        skb_shinfo(joined)->stamp_key = stamp_key;
        skb = joined;
    }
    bool ignore_df = ip_sk_ignore_df(sk);
    skb->allow_frag = ignore_df ? 1 : 0;
    bool df = inet->pmtudisc == IP_PMTUDISC_DO || inet->pmtudisc == IP_PMTUDISC_PROBE ||
              (skb->len <= dst_mtu(&rt->d) && inet->pmtudisc == IP_PMTUDISC_WANT &&
               !(dst_metric_raw(&rt->d, 1) & (1u << RTAX_MTU)));
    int ttl;
    if (cork->ttl)
        ttl = cork->ttl;
    else if (rt->rt_type == RTN_MULTICAST)
        ttl = inet->mc_ttl;
    else if (inet->uc_ttl >= 0)
        ttl = inet->uc_ttl;
    else {
        u32 hop = dst_metric_raw(&rt->d, 10);
        ttl = hop ? static_cast<int>(hop) : sysctl_ip_default_ttl;
    }
    iphdr* iph = ip_hdr(skb);
    iph->version = 4;
    iph->ihl = 5;
    iph->tos = static_cast<u8>(cork->tos != -1 ? cork->tos : inet->tos);
    iph->frag_off = df ? htons(IP_DF) : 0;
    iph->ttl = static_cast<u8>(ttl);
    iph->protocol = sk->sk_protocol;
    iph->saddr = fl->saddr;
    iph->daddr = fl->daddr;
    memset(IPCB(skb), 0, sizeof(ip_control_block));
    if (cork->flags & IPCORK_OPT) {
        iph->ihl = static_cast<u8>(5 + cork->opt->opt.optlen / 4);
        // Record route and timestamps name the address the datagram
        // leaves from.
        ip_options_build(skb, &cork->opt->opt, cork->addr, fl->saddr, false);
    }
    ip_select_ident_segs(skb, sk, 1);
    skb->tx_priority = (cork->tos != -1) ? static_cast<u32>(cork->priority) : sk->sk_priority;
    skb->fwmark = sk->sk_mark;
    skb_dst_set(skb, &rt->d);
    cork->rt = nullptr;
    if (iph->protocol == IPPROTO_ICMP) icmp_out_count(&init_net, skb_transport_header(skb)[0]);
    ip_cork_release(cork);
    return skb;
}

int ip_send_skb(net*, skbuff* skb) {
    int err = ip_local_out_sk(skb->owner, skb);
    if (err > 0) err = err == 2 ? 0 : -ENOBUFS;
    if (err) IP_INC_STATS(IPSTATS_MIB_OUTDISCARDS);
    return err;
}

int ip_push_pending_frames(sock* sk, ipv4_flow_key* fl) {
    skbuff* skb = __ip_make_skb(sk, fl, &sk->sk_write_queue, &inet_sk(sk)->cork.base);
    if (IS_ERR_OR_NULL(skb)) return static_cast<int>(PTR_ERR(skb));
    return ip_send_skb(&init_net, skb);
}

void ip_flush_pending_frames(sock* sk) {
    while (skbuff* skb = skb_peek_tail(&sk->sk_write_queue)) {
        __skb_unlink(skb, &sk->sk_write_queue);
        kfree_skb(skb);
    }
    ip_cork_release(&inet_sk(sk)->cork.base);
}

skbuff* ip_make_skb(sock* sk, ipv4_flow_key* fl, ip_getfrag_t getfrag, void* from, int length, int transhdrlen,
                    ipcm_cookie* ipc, rtable** rtp, unsigned flags) {
    if (flags & MSG_PROBE) return nullptr;
    skbuff_queue queue;
    __skb_queue_head_init(&queue);
    inet_cork cork = {};
    if (int err = ip_setup_cork(sk, &cork, ipc, rtp)) return static_cast<skbuff*>(ERR_PTR(err));
    int err = __ip_append_data(sk, fl, &queue, &cork, getfrag, from, length, transhdrlen, flags);
    if (err) {
        while (skbuff* skb = __skb_dequeue(&queue)) kfree_skb(skb);
        ip_cork_release(&cork);
        return static_cast<skbuff*>(ERR_PTR(err));
    }
    return __ip_make_skb(sk, fl, &queue, &cork);
}

// A reply that no socket of the user's sends (a TCP reset or ACK): `arg`'s
// bytes as the transport segment, from `saddr` to `daddr` (the received
// packet's source) with the packet's IP options reversed, routed as a
// reply to it, and sent from the control socket `sk` of this CPU, which
// the caller holds with bottom halves off. The checksum is completed here
// over what the copy summed.
void ip_send_unicast_reply(sock* sk, skbuff* skb, u32 daddr, u32 saddr, const ip_reply_arg* arg, unsigned len) {
    ip_options_data replyopts;
    if (ip_options_echo(&replyopts.opt, skb)) return;
    ipcm_cookie ipc = {};
    ipc.addr = daddr;
    ipc.tos = -1;
    if (replyopts.opt.optlen) {
        ipc.opt = &replyopts;
        // A source route goes back through its first hop.
        if (replyopts.opt.srr) daddr = replyopts.opt.faddr;
    }
    net* ns = &init_net;
    const u16* ports = reinterpret_cast<const u16*>(skb_transport_header(skb));
    ipv4_flow_key fl = {};
    fl.oif = arg->bound_dev_if;
    fl.iif = 1;
    fl.mark = ns->ipv4.sysctl_fwmark_reflect ? skb->fwmark : 0;
    fl.tos = arg->tos & IPTOS_TOS_MASK;
    fl.proto = ip_hdr(skb)->protocol;
    fl.flags = (arg->flags & IP_REPLY_ARG_NOSRCCHECK) ? FLOWI_FLAG_ANYSRC : 0;
    fl.daddr = daddr;
    fl.saddr = saddr;
    fl.sport = ports[1];
    fl.dport = ports[0];
    rtable* rt = ip_route_output_flow(ns, &fl, nullptr);
    if (IS_ERR(rt)) return;
    inet_sk(sk)->tos = arg->tos;
    sk->sk_priority = skb->tx_priority;
    sk->sk_protocol = ip_hdr(skb)->protocol;
    sk->sk_bound_dev_if = arg->bound_dev_if;
    sk->sk_sndbuf = sysctl_wmem_default;
    if (ip_append_data(sk, &fl, ip_kernel_getfrag, const_cast<void*>(arg->data), static_cast<int>(len), 0, &ipc, &rt,
                       MSG_DONTWAIT)) {
        ip_flush_pending_frames(sk);
    } else if (skbuff* nskb = skb_peek(&sk->sk_write_queue)) {
        if (arg->csumoffset >= 0)
            reinterpret_cast<u16*>(skb_transport_header(nskb))[arg->csumoffset] =
                csum_fold(csum_add(nskb->csum, arg->csum));
        nskb->ip_summed = CHECKSUM_NONE;
        nskb->tx_queue = skb->tx_queue;
        ip_push_pending_frames(sk, &fl);
    }
    if (rt) ip_rt_put(rt);
}
