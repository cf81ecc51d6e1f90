// Raw IPv4 sockets: whole datagrams of one protocol number, received as
// copies of what local delivery sees and sent behind a header the system
// writes or, in header-include mode, exactly as the user built them; the
// ICMP type filter; /proc/net/raw.
#include <asm/uaccess.h>
#include <uapi/asm/ioctls.h>
#include <net/icmp.h>
#include <net/igmp.h>
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/dst.h>
#include <net/sch_generic.h>
#include <net/netfilter.h>
#include <net/raw.h>
#include <net/route.h>
#include <net/udp.h>
#include <uapi/ulvek/in.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/rwlock.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>
#include <ulvek/xfrm.h>

#include "datagram_send.h"

extern int (*raw_deliver_hook)(skbuff* skb, int protocol);
extern void (*raw_icmp_error_hook)(skbuff* skb, int protocol, u32 info);

namespace {

struct raw_sock {
    inet_sock inet;
    u32 icmp_filter;  // bit t: ICMP type t is not delivered
};
raw_sock* raw_sk(struct sock* sk) { return reinterpret_cast<raw_sock*>(sk); }

constinit raw_hashinfo raw_v4_hashinfo = {RWLOCK_UNLOCKED, {}};

struct sock* __raw_v4_lookup(hash_list_link* n, u16 num, u32 raddr, u32 laddr, int dif) {
    for (; n; n = n->next) {
        struct sock* sk = hlist_entry(n, struct sock, sk_node);
        if (sk->sk_num == num && !(sk->sk_daddr && sk->sk_daddr != raddr) &&
            !(sk->sk_rcv_saddr && sk->sk_rcv_saddr != laddr) &&
            !(sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif))
            return sk;
    }
    return nullptr;
}

// The backlog operation: queued, or freed and 1.
int raw_rcv_skb(struct sock* sk, skbuff* skb) {
    ipv4_pktinfo_prepare(sk, skb);
    if (sock_queue_rcv_skb(sk, skb)) {
        kfree_skb(skb);
        return 1;
    }
    return 0;
}

}  // namespace

void raw_hash_sk(struct sock* sk) {
    raw_hashinfo* h = sk->sk_prot->raw_hash;
    write_lock_bh(&h->lock);
    hlist_add_head(&sk->sk_node, &h->ht[sk->sk_num & (RAW_HTABLE_SIZE - 1)]);
    sock_hold(sk);
    sock_prot_inuse_add(sk->sk_prot, 1);
    write_unlock_bh(&h->lock);
}
EXPORT_SYMBOL(raw_hash_sk);

void raw_unhash_sk(struct sock* sk) {
    raw_hashinfo* h = sk->sk_prot->raw_hash;
    write_lock_bh(&h->lock);
    bool hashed = !hlist_unhashed(&sk->sk_node);
    if (hashed) {
        hlist_del_init(&sk->sk_node);
        sock_prot_inuse_add(sk->sk_prot, -1);
    }
    write_unlock_bh(&h->lock);
    if (hashed) __sock_put(sk);
}
EXPORT_SYMBOL(raw_unhash_sk);

// Also the router-alert chain's delivery.
void raw_rcv(struct sock* sk, skbuff* skb) {
    if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        return;
    }
    nf_reset(skb);
    // The socket sees the datagram from its IP header on.
    skb_push(skb, static_cast<u32>(skb->data - skb_network_header(skb)));
    raw_rcv_skb(sk, skb);
}

namespace {

__attribute__((noinline)) int raw_deliver_to(hash_list_head* head, skbuff* skb, int protocol) {
    int delivered = 0;
    const iphdr* iph = ip_hdr(skb);
    int dif = skb->dev ? skb->dev->ifindex : 0;
    read_lock(&raw_v4_hashinfo.lock);
    struct sock* sk = __raw_v4_lookup(head->first, static_cast<u16>(protocol), iph->saddr, iph->daddr, dif);
    while (sk) {
        delivered = 1;
        bool skip = false;
        if (protocol == IPPROTO_ICMP) {
            // The type byte must be there; the filter drops chosen types.
            u8 hdr[8];
            const u8* type = static_cast<const u8*>(skb_header_pointer(skb, 0, sizeof(hdr), hdr));
            skip = !type || (*type < 32 && (raw_sk(sk)->icmp_filter >> *type) & 1);
        }
        // The socket's multicast source filter.
        if (!skip) skip = !ip_mc_sf_allow(sk, iph->daddr, iph->saddr, dif);
        if (!skip) {
            skbuff* clone = skb_clone(skb, GFP_ATOMIC);
            if (clone) raw_rcv(sk, clone);
        }
        sk = __raw_v4_lookup(sk->sk_node.next, static_cast<u16>(protocol), iph->saddr, iph->daddr, dif);
    }
    read_unlock(&raw_v4_hashinfo.lock);
    return delivered;
}

// Every local datagram is offered here before its protocol handler; an
// empty bucket, the usual case, costs only the look.
int raw_local_deliver(skbuff* skb, int protocol) {
    hash_list_head* head = &raw_v4_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)];
    return hlist_empty(head) ? 0 : raw_deliver_to(head, skb, protocol);
}

// An ICMP error quoting a datagram of `protocol`; skb->data is the quoted
// IP header.
void raw_icmp_error(skbuff* skb, int protocol, u32 info) {
    hash_list_head* head = &raw_v4_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)];
    if (hlist_empty(head)) return;
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    const icmphdr* icmph = reinterpret_cast<const icmphdr*>(skb_transport_header(skb));
    int dif = skb->dev ? skb->dev->ifindex : 0;
    read_lock(&raw_v4_hashinfo.lock);
    for (struct sock* sk = __raw_v4_lookup(head->first, static_cast<u16>(protocol), iph->daddr, iph->saddr, dif); sk;
         sk = __raw_v4_lookup(sk->sk_node.next, static_cast<u16>(protocol), iph->daddr, iph->saddr, dif)) {
        inet_sock* inet = inet_sk(sk);
        if (icmph->type == ICMP_DEST_UNREACH && icmph->code == ICMP_FRAG_NEEDED) {
            ipv4_sk_update_pmtu(skb, sk, info);
        } else if (icmph->type == ICMP_REDIRECT) {
            ipv4_sk_redirect(skb, sk);
            continue;
        }
        if (!inet->recverr && sk->sk_state != TCP_ESTABLISHED) continue;
        int err = EHOSTUNREACH;
        bool harderr = false;
        switch (icmph->type) {
        case ICMP_SOURCE_QUENCH: continue;
        case ICMP_PARAMETERPROB:
            err = EPROTO;
            harderr = true;
            break;
        case ICMP_DEST_UNREACH:
            if (icmph->code == ICMP_FRAG_NEEDED) {
                err = EMSGSIZE;
                harderr = inet->pmtudisc != IP_PMTUDISC_DONT;
            } else if (icmph->code <= NR_ICMP_UNREACH) {
                err = icmp_err_convert[icmph->code].errno_;
                harderr = icmp_err_convert[icmph->code].fatal;
            }
            break;
        default: break;
        }
        if (inet->recverr) ip_icmp_error(sk, skb, err, 0, info, skb->data + (inet->hdrincl ? 0 : iph->ihl * 4));
        if (inet->recverr || harderr) {
            sk->sk_err = err;
            sk->sk_error_report(sk);
        }
    }
    read_unlock(&raw_v4_hashinfo.lock);
}

int raw_init(struct sock* sk) {
    if (sk->sk_num == IPPROTO_ICMP) raw_sk(sk)->icmp_filter = 0;
    // The protocol is the socket's fixed port: a disconnect forgets the
    // peer but must not take the socket out of the table.
    sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    return 0;
}

void raw_close(struct sock* sk, long) {
    // Off the router-alert chain, if it was on it.
    ignore_result(ip_ra_control(sk, false, nullptr));
    sk_common_release(sk);
}

// A corked datagram never pushed goes with the socket.
void raw_destroy(struct sock* sk) {
    lock_sock(sk);
    ip_flush_pending_frames(sk);
    release_sock(sk);
}

int raw_bind(struct sock* sk, sockaddr* uaddr, int addr_len) {
    if (sk->sk_state != TCP_CLOSE || addr_len < static_cast<int>(sizeof(sockaddr_in))) return -EINVAL;
    auto* addr = reinterpret_cast<sockaddr_in*>(uaddr);
    unsigned type = inet_addr_type(&init_net, addr->sin_addr.s_addr);
    if (addr->sin_addr.s_addr && type != RTN_LOCAL && type != RTN_MULTICAST && type != RTN_BROADCAST)
        return -EADDRNOTAVAIL;
    lock_sock(sk);
    sk->sk_rcv_saddr = inet_sk(sk)->inet_saddr = addr->sin_addr.s_addr;
    if (type == RTN_MULTICAST || type == RTN_BROADCAST) inet_sk(sk)->inet_saddr = 0;
    sk_dst_reset(sk);
    release_sock(sk);
    return 0;
}

// Bytes waiting to be sent, or the length of the next datagram to read.
int raw_ioctl(struct sock* sk, int cmd, unsigned long arg) {
    int amount;
    if (cmd == TIOCOUTQ) {
        amount = sk_wmem_alloc_get(sk);
    } else if (cmd == FIONREAD) {
        spin_lock_bh(&sk->sk_receive_queue.lock);
        skbuff* skb = skb_peek(&sk->sk_receive_queue);
        amount = skb ? static_cast<int>(skb->len) : 0;
        spin_unlock_bh(&sk->sk_receive_queue.lock);
    } else {
        return -ENOIOCTLCMD;
    }
    return put_user(amount, reinterpret_cast<int*>(arg)) ? -EFAULT : 0;
}

int raw_setsockopt(struct sock* sk, int level, int optname, char* optval, unsigned optlen) {
    if (level != SOL_RAW) return ip_setsockopt(sk, level, optname, optval, optlen);
    if (optname != ICMP_FILTER) return -ENOPROTOOPT;
    if (sk->sk_num != IPPROTO_ICMP) return -EOPNOTSUPP;
    // A shorter option changes only the filter's first bytes.
    u32 filter = raw_sk(sk)->icmp_filter;
    if (copy_from_user(&filter, optval, optlen < 4 ? optlen : 4)) return -EFAULT;
    raw_sk(sk)->icmp_filter = filter;
    return 0;
}

int raw_getsockopt(struct sock* sk, int level, int optname, char* optval, int* optlen) {
    if (level != SOL_RAW) return ip_getsockopt(sk, level, optname, optval, optlen);
    if (optname != ICMP_FILTER) return -ENOPROTOOPT;
    if (sk->sk_num != IPPROTO_ICMP) return -EOPNOTSUPP;
    int len;
    if (get_user(len, optlen)) return -EFAULT;
    if (len < 0) return -EINVAL;
    if (len > 4) len = 4;
    if (put_user(len, optlen) || copy_to_user(optval, &raw_sk(sk)->icmp_filter, static_cast<unsigned long>(len)))
        return -EFAULT;
    return 0;
}

// A datagram exactly as the user built it. Shorter than an IP header, it
// is refused: its header would be read past the data.
int raw_send_hdrinc(struct sock* sk, rtable* rt, ipv4_flow_key* fl, msghdr* m, size_t len) {
    net_device* dev = rt->d.dev;
    if (len > dev->mtu) {
        ip_local_error(sk, EMSGSIZE, fl->daddr, sk->sk_dport, dev->mtu);
        ip_rt_put(rt);
        return -EMSGSIZE;
    }
    if (m->msg_flags & MSG_PROBE) {
        ip_rt_put(rt);
        return 0;
    }
    if (len < sizeof(iphdr)) {
        ip_rt_put(rt);
        return -EINVAL;
    }
    unsigned hh = ip_ll_reserved_space(dev);
    int err = 0;
    skbuff* skb = sock_alloc_send_skb(sk, hh + static_cast<u32>(len) + dev->needed_tailroom + 15,
                                      (m->msg_flags & MSG_DONTWAIT) != 0, &err);
    if (!skb) {
        ip_rt_put(rt);
        return err;
    }
    skb_reserve(skb, hh);
    skb->tx_priority = sk->sk_priority;
    skb->fwmark = sk->sk_mark;
    skb_dst_set(skb, &rt->d);
    ip_dgram_tx_flags(sk, &skb_shinfo(skb)->tx_bits);
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
    auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, static_cast<u32>(len)));
    memset(IPCB(skb), 0, sizeof(ip_control_block));
    if (copy_from_iter(iph, static_cast<u32>(len), &m->msg_iter) != len) {
        kfree_skb(skb);
        return -EFAULT;
    }
    unsigned ihl = iph->ihl * 4u;
    if (ihl > len) {
        kfree_skb(skb);
        return -EINVAL;
    }
    if (ihl >= sizeof(iphdr)) {
        if (!iph->saddr) iph->saddr = fl->saddr;
        iph->tot_len = htons(static_cast<u16>(len));
        if (!iph->id) {
            if (!(iph->frag_off & htons(IP_DF))) __ip_select_ident(iph, 1);
        }
        ip_send_check(iph);
        skb->l4_hdr = static_cast<u16>(skb->l3_hdr + ihl);
    }
    // A shorter header is sent as given: its checksum and length are the
    // user's too. Either way the local-out hooks see the datagram.
    if (iph->protocol == IPPROTO_ICMP && len > ihl) icmp_out_count(&init_net, reinterpret_cast<u8*>(iph)[ihl]);
    err = NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_OUT, skb, nullptr, dev, dst_output);
    // Congestion still sent the datagram; any other positive result lost it.
    if (err > 0) err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
    if (err) IP_INC_STATS(IPSTATS_MIB_OUTDISCARDS);
    if (err == -ENOBUFS && !inet_sk(sk)->recverr) err = 0;
    return err;
}

// What an ordinary send copies: an ICMP socket's type and code, read once
// before routing so that the datagram carries what the route and policy
// were chosen for, then the rest of the message.
struct raw_frag_vec {
    msghdr* msg;
    u8 hdr[2];
    int hlen;
};

int raw_getfrag(void* from, char* to, int offset, int len, int odd, skbuff* skb) {
    auto* rfv = static_cast<raw_frag_vec*>(from);
    if (offset < rfv->hlen) {
        int copy = min(rfv->hlen - offset, len);
        if (skb->ip_summed == CHECKSUM_PARTIAL)
            memcpy(to, rfv->hdr + offset, static_cast<size_t>(copy));
        else
            skb->csum = csum_block_add(skb->csum, csum_partial_copy_nocheck(rfv->hdr + offset, to, copy, 0),
                                       static_cast<unsigned>(odd));
        odd += copy;
        offset += copy;
        to += copy;
        len -= copy;
        if (!len) return 0;
    }
    return ip_generic_getfrag(rfv->msg, to, offset - rfv->hlen, len, odd, skb);
}

int raw_sendmsg(kiocb*, struct sock* sk, msghdr* m, size_t len) {
    inet_sock* inet = inet_sk(sk);
    if (len > 0xFFFF) return -EMSGSIZE;
    if (m->msg_flags & MSG_OOB) return -EOPNOTSUPP;
    u32 daddr;
    if (m->msg_namelen >= static_cast<int>(sizeof(sockaddr_in)) &&
        static_cast<sockaddr_in*>(m->msg_name)->sin_family != AF_INET) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_info("%s: %s forgot to set AF_INET. Fix it!\n", "raw_sendmsg", current->comm);
        }
    }
    if (int err = ip_msg_daddr(sk, m, &daddr, true)) return err;
    ip_dgram_send s;
    bool hdrincl = inet->hdrincl;
    // An ICMP socket's message type and code are part of its flow.
    raw_frag_vec rfv = {m, {}, 0};
    if (!hdrincl && sk->sk_protocol == IPPROTO_ICMP && len >= 2) {
        if (copy_from_iter(rfv.hdr, 2, &m->msg_iter) != 2) return -EFAULT;
        rfv.hlen = 2;
    }
    if (int err = ip_dgram_prepare(sk, m, daddr, hdrincl ? IPPROTO_RAW : sk->sk_protocol,
                                   hdrincl ? FLOWI_FLAG_KNOWN_NH : 0, &s, rfv.hdr[0], rfv.hdr[1]))
        return err;
    if ((m->msg_flags & MSG_CONFIRM) && (m->msg_flags & MSG_PROBE) && !len) {
        ip_rt_put(s.rt);
        return 0;
    }
    int err;
    if (hdrincl) {
        lock_sock(sk);
        err = raw_send_hdrinc(sk, s.rt, &s.fl, m, len);
        release_sock(sk);
        return err < 0 ? err : static_cast<int>(len);
    }
    ip_dgram_tx_flags(sk, &s.ipc.tx_flags);
    if (!s.ipc.addr) s.ipc.addr = s.fl.daddr;
    lock_sock(sk);
    err = ip_append_data(sk, &s.fl, raw_getfrag, &rfv, static_cast<int>(len), 0, &s.ipc, &s.rt, m->msg_flags);
    if (err) {
        ip_flush_pending_frames(sk);
    } else if (!(m->msg_flags & MSG_MORE)) {
        err = ip_push_pending_frames(sk, &s.fl);
        if (err == -ENOBUFS && !inet->recverr) err = 0;
    }
    release_sock(sk);
    if (s.rt) ip_rt_put(s.rt);
    return err < 0 ? err : static_cast<int>(len);
}

int raw_recvmsg(kiocb*, struct sock* sk, msghdr* m, size_t len, int noblock, int flags, int* addr_len) {
    return ip_recv_datagram(sk, m, len, noblock, flags, addr_len, true);
}

// ---- /proc/net/raw ----

}  // namespace

namespace {

raw_iter_state* raw_iter(seq_file* seq) { return static_cast<raw_iter_state*>(seq->private_data); }

// The first socket from bucket st->bucket on; st->bucket is left on it.
struct sock* raw_from_bucket(raw_iter_state* st, hash_list_link* n) {
    while (!n && ++st->bucket < RAW_HTABLE_SIZE) n = st->h->ht[st->bucket].first;
    return n ? hlist_entry(n, struct sock, sk_node) : nullptr;
}

struct sock* raw_get_first(raw_iter_state* st) {
    st->bucket = 0;
    return raw_from_bucket(st, st->h->ht[0].first);
}

}  // namespace

// The walk holds the table's read lock from start to stop.
void* raw_seq_start(seq_file* seq, loff_t* pos) {
    raw_iter_state* st = raw_iter(seq);
    read_lock_bh(&st->h->lock);
    if (!*pos) return SEQ_HEAD_TOKEN;
    struct sock* sk = raw_get_first(st);
    for (loff_t k = *pos - 1; sk && k; --k) sk = raw_from_bucket(st, sk->sk_node.next);
    return sk;
}
EXPORT_SYMBOL(raw_seq_start);

void* raw_seq_next(seq_file* seq, void* v, loff_t* pos) {
    raw_iter_state* st = raw_iter(seq);
    ++*pos;
    if (v == SEQ_HEAD_TOKEN) return raw_get_first(st);
    return raw_from_bucket(st, static_cast<struct sock*>(v)->sk_node.next);
}
EXPORT_SYMBOL(raw_seq_next);

void raw_seq_stop(seq_file* seq, void*) { read_unlock_bh(&raw_iter(seq)->h->lock); }
EXPORT_SYMBOL(raw_seq_stop);

int raw_seq_open(inode*, file* f, raw_hashinfo* h, const seq_operations* ops) {
    auto* st = static_cast<raw_iter_state*>(__seq_open_private(f, ops, sizeof(raw_iter_state)));
    if (!st) return -ENOMEM;
    st->h = h;
    return 0;
}
EXPORT_SYMBOL(raw_seq_open);

namespace {

int raw_seq_show(seq_file* seq, void* v) {
    if (v == SEQ_HEAD_TOKEN) {
        seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                      "inode ref pointer drops\n");
        return 0;
    }
    auto* sk = static_cast<struct sock*>(v);
    seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d\n",
               raw_iter(seq)->bucket, sk->sk_rcv_saddr, sk->sk_num, sk->sk_daddr, 0, sk->sk_state,
               sk_wmem_alloc_get(sk), sk_rmem_alloc_get(sk), 0, 0ul, 0, sock_i_uid(sk), 0, sock_i_ino(sk),
               atomic_read(&sk->sk_refcnt), sk, atomic_read(&sk->sk_drops));
    return 0;
}

constexpr seq_operations raw_seq_ops = {
    .start = raw_seq_start,
    .stop = raw_seq_stop,
    .next = raw_seq_next,
    .show = raw_seq_show,
};

int raw_v4_seq_open(inode* i, file* f) { return raw_seq_open(i, f, &raw_v4_hashinfo, &raw_seq_ops); }

constexpr file_operations raw_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = raw_v4_seq_open,
    .release = seq_release_private,
};

}  // namespace

proto raw_prot = {
    .close = raw_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = raw_ioctl,
    .init = raw_init,
    .destroy = raw_destroy,
    .setsockopt = raw_setsockopt,
    .getsockopt = raw_getsockopt,
    .sendmsg = raw_sendmsg,
    .recvmsg = raw_recvmsg,
    .bind = raw_bind,
    .backlog_rcv = raw_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = raw_hash_sk,
    .unhash = raw_unhash_sk,
    .obj_size = sizeof(raw_sock),
    .name = "RAW",
    .raw_hash = &raw_v4_hashinfo,
};

void raw_init() {
    raw_deliver_hook = raw_local_deliver;
    raw_icmp_error_hook = raw_icmp_error;
    if (!proc_create("net/raw", 0444, nullptr, &raw_seq_fops)) pr_err("IPv4: /proc/net/raw not created\n");
}
