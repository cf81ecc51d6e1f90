// Echo ("ping") sockets: unprivileged ICMP echo for the groups in
// net.ipv4.ping_group_range. A socket owns an echo identifier; what it
// sends is an echo request with that identifier, and the replies that
// carry it are queued on it.
#include <net/icmp.h>
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/udp.h>
#include <uapi/ulvek/in.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/rwlock.h>
#include <ulvek/sched.h>
#include <ulvek/seqlock.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>

#include "datagram_send.h"
#include "ipv4_internal.h"

namespace {

constexpr int PING_HTABLE_SIZE = 64;
// guards: the buckets and ping_port_rover; bottom halves off for both sides
constinit rwlock ping_lock = RWLOCK_UNLOCKED;
hash_list_head ping_hash[PING_HTABLE_SIZE];
u16 ping_port_rover;

hash_list_head* ping_bucket(u16 ident) { return &ping_hash[ident & (PING_HTABLE_SIZE - 1)]; }

bool ident_in_use(u16 ident, struct sock* except, bool reuse) {
    for (hash_list_link* n = ping_bucket(ident)->first; n; n = n->next) {
        struct sock* sk2 = hlist_entry(n, struct sock, sk_node);
        if (sk2 != except && sk2->sk_num == ident && !(reuse && sk2->sk_reuse)) return true;
    }
    return false;
}

// 0 when the socket has an identifier (the given one, or the next free
// one after the rover for 0) and is in the table; 1 when none is free.
int ping_get_port(struct sock* sk, unsigned short ident) {
    write_lock_bh(&ping_lock);
    if (ident == 0) {
        u16 candidate = ping_port_rover;
        bool found = false;
        for (int i = 0; i < 65536; i++) {
            candidate++;
            if (candidate == 0) candidate = 1;
            if (!ident_in_use(candidate, sk, false)) {
                found = true;
                break;
            }
        }
        if (!found) {
            write_unlock_bh(&ping_lock);
            return 1;
        }
        ident = ping_port_rover = candidate;
    } else if (ident_in_use(ident, sk, sk->sk_reuse)) {
        write_unlock_bh(&ping_lock);
        return 1;
    }
    sk->sk_num = ident;
    if (hlist_unhashed(&sk->sk_node)) {
        hlist_add_head(&sk->sk_node, ping_bucket(ident));
        sock_hold(sk);
        sock_prot_inuse_add(sk->sk_prot, 1);
    }
    write_unlock_bh(&ping_lock);
    return 0;
}

void ping_unhash(struct sock* sk) {
    write_lock_bh(&ping_lock);
    bool hashed = !hlist_unhashed(&sk->sk_node);
    if (hashed) {
        hlist_del_init(&sk->sk_node);
        sk->sk_num = 0;
        inet_sk(sk)->inet_sport = 0;
        sock_prot_inuse_add(sk->sk_prot, -1);
    }
    write_unlock_bh(&ping_lock);
    if (hashed) __sock_put(sk);
}

void ping_hash_sk(struct sock*) { WARN_ON(1); }  // sockets enter the table only with an identifier

struct sock* ping_lookup(u16 ident, u32 daddr, int dif) {
    read_lock_bh(&ping_lock);
    struct sock* found = nullptr;
    for (hash_list_link* n = ping_bucket(ident)->first; n; n = n->next) {
        struct sock* sk = hlist_entry(n, struct sock, sk_node);
        if (sk->sk_num != ident) continue;
        if (sk->sk_rcv_saddr && sk->sk_rcv_saddr != daddr) continue;
        if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif) continue;
        sock_hold(sk);
        found = sk;
        break;
    }
    read_unlock_bh(&ping_lock);
    return found;
}

// Only groups within the namespace's range may open echo sockets.
int ping_init_sock(struct sock*) {
    net* ns = &init_net;
    kgid_t low, high;
    unsigned seq;
    do {
        seq = read_seqbegin(&ns->ipv4.ip_local_ports_lock);
        low = static_cast<kgid_t>(ns->ipv4.ping_group_range[0]);
        high = static_cast<kgid_t>(ns->ipv4.ping_group_range[1]);
    } while (read_seqretry(&ns->ipv4.ip_local_ports_lock, seq));
    const cred* c = current_cred();
    if (low <= c->egid && c->egid <= high) return 0;
    const group_info* gi = c->group_info;
    for (int i = 0; gi && i < gi->ngroups; i++) {
        if (low <= gi->gid[i] && gi->gid[i] <= high) return 0;
    }
    return -EACCES;
}

void ping_close(struct sock* sk, long) { sk_common_release(sk); }

int ping_bind(struct sock* sk, sockaddr* uaddr, int addr_len) {
    if (addr_len < static_cast<int>(sizeof(sockaddr_in))) return -EINVAL;
    auto* addr = reinterpret_cast<sockaddr_in*>(uaddr);
    u32 a = addr->sin_addr.s_addr;
    if (addr->sin_family != AF_INET && !(addr->sin_family == AF_UNSPEC && a == 0)) return -EAFNOSUPPORT;
    unsigned type = a ? inet_addr_type(&init_net, a) : static_cast<unsigned>(RTN_LOCAL);
    if (type == RTN_MULTICAST || type == RTN_BROADCAST) return -EADDRNOTAVAIL;
    if (type != RTN_LOCAL && !init_net.ipv4.sysctl_ip_nonlocal_bind && !inet_sk(sk)->freebind &&
        !inet_sk(sk)->transparent)
        return -EADDRNOTAVAIL;
    lock_sock(sk);
    if (sk->sk_num) {
        release_sock(sk);
        return -EINVAL;
    }
    sk->sk_rcv_saddr = inet_sk(sk)->inet_saddr = a;
    u16 ident = ntohs(addr->sin_port);
    if (ping_get_port(sk, ident)) {
        sk->sk_rcv_saddr = inet_sk(sk)->inet_saddr = 0;
        release_sock(sk);
        return -EADDRINUSE;
    }
    if (a) sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
    if (ident) sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    inet_sk(sk)->inet_sport = htons(sk->sk_num);
    sk->sk_daddr = 0;
    sk->sk_dport = 0;
    release_sock(sk);
    return 0;
}

// What the copy routine works from: the echo header to send and the sum
// of the payload copied so far.
struct ping_frag {
    icmphdr h;
    msghdr* m;
    __wsum wcheck;
};

// The first 8 bytes of the message are the header, written when the
// datagram is finished; the rest is copied with its sum.
int ping_getfrag(void* from, char* to, int offset, int len, int, skbuff*) {
    auto* pfh = static_cast<ping_frag*>(from);
    int skip = 0;
    if (offset == 0) {
        skip = sizeof(icmphdr);
    } else if (offset < static_cast<int>(sizeof(icmphdr))) {
        BUG();
    }
    u32 n = static_cast<u32>(len - skip);
    __wsum csum = 0;
    if (csum_and_copy_from_iter(to + skip, n, &csum, &pfh->m->msg_iter) != n) return -EFAULT;
    if (offset & 1) csum = (csum >> 8) | (csum << 24);
    pfh->wcheck = csum_add(pfh->wcheck, csum);
    return 0;
}

int ping_sendmsg(kiocb*, struct sock* sk, msghdr* m, size_t len) {
    inet_sock* inet = inet_sk(sk);
    if (len > 0xFFFF) return -EMSGSIZE;
    if (m->msg_flags & MSG_OOB) return -EOPNOTSUPP;
    icmphdr user;
    if (len < sizeof(user) || copy_from_iter(&user, sizeof(user), &m->msg_iter) != sizeof(user)) return -EFAULT;
    if (user.type != ICMP_ECHO || user.code != 0) return -EINVAL;
    u32 daddr;
    if (int err = ip_msg_daddr(sk, m, &daddr, false)) return err;
    ip_dgram_send s;
    if (int err = ip_dgram_prepare(sk, m, daddr, IPPROTO_ICMP, 0, &s, user.type, user.code)) {
        if (err == -ENETUNREACH) IP_INC_STATS(IPSTATS_MIB_OUTNOROUTES);
        return err;
    }
    int err = 0;
    ip_dgram_tx_flags(sk, &s.ipc.tx_flags);
    if (!((m->msg_flags & MSG_CONFIRM) && (m->msg_flags & MSG_PROBE) && !len)) {
        if (!s.ipc.addr) s.ipc.addr = s.fl.daddr;
        lock_sock(sk);
        ping_frag pfh = {.h = user, .m = m, .wcheck = 0};
        pfh.h.checksum = 0;
        pfh.h.un.echo.id = inet->inet_sport;
        err = ip_append_data(sk, &s.fl, ping_getfrag, &pfh, static_cast<int>(len), 0, &s.ipc, &s.rt, m->msg_flags);
        if (err) {
            ip_flush_pending_frames(sk);
        } else if (skbuff* skb = skb_peek(&sk->sk_write_queue)) {
            // The header's sum joins the payload's; the packet is summed.
            pfh.wcheck = csum_partial(&pfh.h, sizeof(pfh.h), pfh.wcheck);
            pfh.h.checksum = csum_fold(pfh.wcheck);
            memcpy(skb_transport_header(skb), &pfh.h, sizeof(pfh.h));
            skb->ip_summed = CHECKSUM_NONE;
            err = ip_push_pending_frames(sk, &s.fl);
        }
        release_sock(sk);
    }
    if (s.rt) ip_rt_put(s.rt);
    return err < 0 ? err : static_cast<int>(len);
}

int ping_recvmsg(kiocb*, struct sock* sk, msghdr* m, size_t len, int noblock, int flags, int* addr_len) {
    return ip_recv_datagram(sk, m, len, noblock, flags, addr_len, false);
}

// The queue of an echo socket's replies, the backlog operation.
int ping_queue_rcv_skb(struct sock* sk, skbuff* skb) {
    if (sock_queue_rcv_skb(sk, skb)) {
        kfree_skb(skb);
        return 1;
    }
    return 0;
}

// An echo reply: queued, from its ICMP header on, on the socket that owns
// its identifier.
bool ping_rcv(skbuff* skb) {
    skb_push(skb, sizeof(icmphdr));
    const icmphdr* icmph = reinterpret_cast<const icmphdr*>(skb->data);
    struct sock* sk = ping_lookup(ntohs(icmph->un.echo.id), ip_hdr(skb)->daddr, skb->dev ? skb->dev->ifindex : 0);
    bool found = sk != nullptr;
    if (sk) {
        skbuff* clone = skb_clone(skb, GFP_ATOMIC);
        if (clone) {
            skb_dst_drop(clone);
            ping_queue_rcv_skb(sk, clone);
        }
        sock_put(sk);
    }
    skb_pull(skb, sizeof(icmphdr));
    return found;
}

}  // namespace

// An ICMP error quoting one of our echo requests: the data starts at the
// quoted IP header, the quoted ICMP header `offset` bytes further on.
void ping_err(skbuff* skb, int offset, u32 info) {
    if (skb->len < static_cast<unsigned>(offset) + sizeof(icmphdr)) return;
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    const icmphdr* quoted = reinterpret_cast<const icmphdr*>(skb->data + offset);
    if (quoted->type != ICMP_ECHO || quoted->code != 0) return;
    const icmphdr* outer = reinterpret_cast<const icmphdr*>(skb_transport_header(skb));
    // The request left from the quoted source.
    struct sock* sk = ping_lookup(ntohs(quoted->un.echo.id), iph->saddr, skb->dev ? skb->dev->ifindex : 0);
    if (!sk) return;
    inet_sock* inet = inet_sk(sk);
    int err = EHOSTUNREACH;
    bool harderr = false;
    switch (outer->type) {
    case ICMP_SOURCE_QUENCH: err = EREMOTEIO; break;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_DEST_UNREACH:
        if (outer->code == ICMP_FRAG_NEEDED) {
            ipv4_sk_update_pmtu(skb, sk, info);
            if (inet->pmtudisc == IP_PMTUDISC_DONT) goto out;
            err = EMSGSIZE;
            harderr = true;
        } else if (outer->code <= NR_ICMP_UNREACH) {
            err = icmp_err_convert[outer->code].errno_;
            harderr = icmp_err_convert[outer->code].fatal;
        }
        break;
    case ICMP_REDIRECT:
        ipv4_sk_redirect(skb, sk);
        err = EREMOTEIO;
        break;
    default: break;
    }
    if (!inet->recverr) {
        if (!harderr || sk->sk_state != TCP_ESTABLISHED) goto out;
    } else {
        ip_icmp_error(sk, skb, err, 0, info, skb->data + offset);
    }
    sk->sk_err = err;
    sk->sk_error_report(sk);
out:
    sock_put(sk);
}

namespace {

}  // namespace

proto ping_prot = {
    .close = ping_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .accept = nullptr,
    .ioctl = nullptr,
    .init = ping_init_sock,
    .destroy = nullptr,
    .shutdown = nullptr,
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .sendmsg = ping_sendmsg,
    .recvmsg = ping_recvmsg,
    .bind = ping_bind,
    .backlog_rcv = ping_queue_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = ping_hash_sk,
    .unhash = ping_unhash,
    .get_port = ping_get_port,
    .obj_size = sizeof(inet_sock),
    .name = "PING",
};

namespace {

int ping_seq_show(seq_file* seq, void*) {
    ip_seq_sock_header(seq);
    read_lock_bh(&ping_lock);
    for (int i = 0; i < PING_HTABLE_SIZE; i++)
        for (hash_list_link* n = ping_hash[i].first; n; n = n->next)
            ip_seq_sock_line(seq, i, hlist_entry(n, struct sock, sk_node));
    read_unlock_bh(&ping_lock);
    return 0;
}

int ping_seq_open(inode*, file* f) { return single_open_size(f, ping_seq_show, nullptr, 16384); }

constexpr file_operations ping_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ping_seq_open,
    .release = single_release,
};

}  // namespace

void ping_init() {
    if (!proc_create("net/icmp", 0444, nullptr, &ping_seq_fops)) pr_err("IPv4: /proc/net/icmp not created\n");
    // Replies nobody owns stay with ICMP (a valid message, dropped).
    icmp_echoreply_handler = [](skbuff* skb) {
        ping_rcv(skb);
        return true;
    };
}
