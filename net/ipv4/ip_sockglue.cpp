// What IPv4 datagram sockets share: the level-0 socket options (TOS, TTL,
// header include, error queue, path-MTU mode), building a datagram from a
// message behind the header the system writes, and the socket operations
// of raw and echo sockets.
#include <asm/uaccess.h>
#include <net/icmp.h>
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/route.h>
#include <net/scm.h>
#include <net/tcp.h>
#include <net/igmp.h>
#include <net/inet_device.h>
#include <uapi/ulvek/in.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/netdevice.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>
#include <ulvek/xfrm.h>

#include "datagram_send.h"

ip_ra_entry* ip_ra_chain;
DEFINE_SPINLOCK(ip_ra_lock);  // guards: ip_ra_chain's links (readers walk it under RCU)

namespace {

void ip_ra_destroy_rcu(rcu_callback* head) {
    ip_ra_entry* ra = container_of(head, ip_ra_entry, rcu);
    sock_put(ra->saved_sk);
    kfree(ra);
}

}  // namespace

int ip_ra_control(struct sock* sk, bool on, void (*destructor)(struct sock*)) {
    if (sk->sk_type != SOCK_RAW || sk->sk_num == IPPROTO_RAW) return -EINVAL;
    ip_ra_entry* fresh = on ? static_cast<ip_ra_entry*>(kmalloc(sizeof(ip_ra_entry), GFP_KERNEL)) : nullptr;
    spin_lock_bh(&ip_ra_lock);
    ip_ra_entry** rap = &ip_ra_chain;
    for (ip_ra_entry* ra; (ra = *rap) != nullptr; rap = &ra->next) {
        if (ra->sk != sk) continue;
        if (on) {
            spin_unlock_bh(&ip_ra_lock);
            kfree(fresh);
            return -EADDRINUSE;
        }
        // Readers still walking it see no socket; the socket goes with
        // the entry after the grace period.
        rcu_assign_pointer(*rap, ra->next);
        ra->sk = nullptr;
        spin_unlock_bh(&ip_ra_lock);
        if (ra->destructor) ra->destructor(sk);
        ra->saved_sk = sk;
        call_rcu(&ra->rcu, ip_ra_destroy_rcu);
        return 0;
    }
    if (!fresh) {
        spin_unlock_bh(&ip_ra_lock);
        return -ENOBUFS;
    }
    fresh->sk = sk;
    fresh->destructor = destructor;
    fresh->next = nullptr;
    sock_hold(sk);
    rcu_assign_pointer(*rap, fresh);
    spin_unlock_bh(&ip_ra_lock);
    return 0;
}

namespace {

// Options whose value is an integer, read as 4 bytes, 1 byte or nothing.
bool ip_int_option(int optname) {
    switch (optname) {
    case IP_TOS: case IP_TTL: case IP_HDRINCL: case IP_RECVOPTS: case IP_RETOPTS: case IP_PKTINFO:
    case IP_MTU_DISCOVER: case IP_RECVERR: case IP_RECVTTL: case IP_RECVTOS: case IP_FREEBIND: case IP_PASSSEC:
    case IP_TRANSPARENT: case IP_ORIGDSTADDR: case IP_MINTTL: case IP_CHECKSUM: case IP_MULTICAST_TTL:
    case IP_MULTICAST_LOOP: case IP_MULTICAST_ALL: case IP_UNICAST_IF: case 5 /* router alert */: case IP_NODEFRAG:
        return true;
    default: return false;
    }
}

void ip_cmsg_flag(inet_sock* inet, u16 flag, int val) {
    if (val)
        inet->cmsg_flags |= flag;
    else
        inet->cmsg_flags &= static_cast<u16>(~flag);
}

// The multicast interface: a membership request (12 bytes), its short
// form (8) or an interface address (4).
int ip_set_mcast_if(struct sock* sk, char* optval, unsigned optlen) {
    inet_sock* inet = inet_sk(sk);
    if (sk->sk_type == SOCK_STREAM || optlen < 4) return -EINVAL;
    struct {
        u32 multiaddr, address;
        int ifindex;
    } mreq = {};
    unsigned n = optlen >= 12 ? 12 : optlen >= 8 ? 8 : 4;
    if (n == 4) {
        if (copy_from_user(&mreq.address, optval, 4)) return -EFAULT;
    } else if (copy_from_user(&mreq, optval, n)) {
        return -EFAULT;
    }
    if (!mreq.ifindex) {
        if (!mreq.address) {
            inet->mc_index = 0;
            inet->mc_addr = 0;
            return 0;
        }
        net_device* dev = __ip_dev_find(&init_net, mreq.address, false);
        if (!dev) return -EADDRNOTAVAIL;
        mreq.ifindex = dev->ifindex;
    } else if (!__dev_get_by_index(&init_net, mreq.ifindex)) {
        return -EADDRNOTAVAIL;
    }
    if (sk->sk_bound_dev_if && mreq.ifindex != sk->sk_bound_dev_if) return -EINVAL;
    inet->mc_index = mreq.ifindex;
    inet->mc_addr = mreq.address;
    return 0;
}


// The source options: 39 and 46 join the group first (a group already
// joined is no error), then add the source to an include filter.
int ip_mc_source_option(sock* sk, int optname, const ip_mreq_source* mreqs, int ifindex) {
    u32 omode;
    int add;
    switch (optname) {
    case IP_BLOCK_SOURCE:
    case MCAST_BLOCK_SOURCE: omode = MCAST_EXCLUDE, add = 1; break;
    case IP_UNBLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE: omode = MCAST_EXCLUDE, add = 0; break;
    case IP_ADD_SOURCE_MEMBERSHIP:
    case MCAST_JOIN_SOURCE_GROUP: {
        ip_mreqn mreq = {mreqs->imr_multiaddr, mreqs->imr_interface, ifindex};
        int err = ip_mc_join_group(sk, &mreq);
        if (err && err != -EADDRINUSE) return err;
        omode = MCAST_INCLUDE, add = 1;
        break;
    }
    default: omode = MCAST_INCLUDE, add = 0; break;
    }
    return ip_mc_source(add, omode, sk, mreqs, ifindex);
}

// A full-state filter whose sources are still in user memory. The count
// is bounded by sysctls root may raise, so the sources go to the heap.
int ip_msfilter_set(sock* sk, const ip_msfilter* msf, const char* usrc, int ifindex) {
    auto* sources = static_cast<u32*>(kmalloc(4 * (msf->imsf_numsrc ? msf->imsf_numsrc : 1), GFP_KERNEL));
    if (!sources) return -ENOBUFS;
    int err = -EFAULT;
    if (!msf->imsf_numsrc || !copy_from_user(sources, usrc, 4 * msf->imsf_numsrc))
        err = ip_mc_msfilter(sk, msf, sources, ifindex);
    kfree(sources);
    return err;
}

// The same from the protocol-independent form: each source a storage of
// family 2.
int ip_gfilter_set(sock* sk, u32 group, u32 fmode, u32 numsrc, const char* optval, int ifindex) {
    auto* sources = static_cast<u32*>(kmalloc(4 * (numsrc ? numsrc : 1), GFP_KERNEL));
    if (!sources) return -ENOBUFS;
    int err = 0;
    for (u32 i = 0; i < numsrc && !err; i++) {
        sockaddr_in src;
        if (copy_from_user(&src, optval + GROUP_FILTER_SIZE(i), sizeof(src)))
            err = -EFAULT;
        else if (src.sin_family != AF_INET)
            err = -EADDRNOTAVAIL;
        else
            sources[i] = src.sin_addr.s_addr;
    }
    ip_msfilter msf = {group, 0, fmode, numsrc};
    if (!err) err = ip_mc_msfilter(sk, &msf, sources, ifindex);
    kfree(sources);
    return err;
}


// What a stream socket learnt from the segment that made it, as the
// control messages a datagram receive would return: the option buffer is
// the control area, and the length becomes the bytes written.
int ip_get_pktoptions(sock* sk, char* optval, int* optlen, int len) {
    if (sk->sk_type != SOCK_STREAM) return -ENOPROTOOPT;
    inet_sock* inet = inet_sk(sk);
    msghdr m = {};
    m.msg_control = optval;
    m.msg_controllen = static_cast<u32>(len);
    lock_sock(sk);
    const u16 flags = inet->cmsg_flags;
    const struct {
        int ifindex;
        u32 spec_dst, addr;
    } info = {inet->mc_index, sk->sk_rcv_saddr, sk->sk_rcv_saddr};
    const int ttl = inet->mc_ttl, tos = inet->rcv_tos;
    release_sock(sk);
    int err = 0;
    if (flags & IP_CMSG_PKTINFO) err = put_cmsg(&m, SOL_IP, IP_PKTINFO, sizeof(info), &info);
    if (!err && (flags & IP_CMSG_TTL)) err = put_cmsg(&m, SOL_IP, IP_TTL, sizeof(ttl), &ttl);
    if (!err && (flags & IP_CMSG_TOS)) err = put_cmsg(&m, SOL_IP, IP_TOS, sizeof(tos), &tos);
    if (err) return err;
    return put_user(len - static_cast<int>(m.msg_controllen), optlen) ? -EFAULT : 0;
}

}  // namespace

static int do_ip_setsockopt(struct sock* sk, int level, int optname, char* optval, unsigned optlen) {
    if (level != SOL_IP) return -ENOPROTOOPT;
    int val = 0;
    if (ip_int_option(optname)) {
        if (optlen >= sizeof(int)) {
            if (copy_from_user(&val, optval, sizeof(int))) return -EFAULT;
        } else if (optlen >= 1) {
            u8 c;
            if (copy_from_user(&c, optval, 1)) return -EFAULT;
            val = c;
        }
    }
    inet_sock* inet = inet_sk(sk);
    // Memberships take RTNL and the socket themselves.
    switch (optname) {
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP: {
        if (sk->sk_type == SOCK_STREAM) return -EPROTO;
        if (optlen < 8) return -EINVAL;
        ip_mreqn mreq = {};
        if (copy_from_user(&mreq, optval, optlen >= sizeof(mreq) ? sizeof(mreq) : 8)) return -EFAULT;
        return optname == IP_ADD_MEMBERSHIP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
    }
    case MCAST_JOIN_GROUP:
    case MCAST_LEAVE_GROUP: {
        // An interface index and a 128-byte socket-address storage.
        if (sk->sk_type == SOCK_STREAM) return -EPROTO;
        if (optlen < 132) return -EINVAL;
        struct {
            u32 gr_interface;
            sockaddr_in gr_group;
        } greq;
        if (copy_from_user(&greq, optval, sizeof(greq))) return -EFAULT;
        if (greq.gr_group.sin_family != AF_INET) return -EINVAL;
        ip_mreqn mreq = {greq.gr_group.sin_addr.s_addr, 0, static_cast<int>(greq.gr_interface)};
        return optname == MCAST_JOIN_GROUP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
    }
    case IP_UNBLOCK_SOURCE:
    case IP_BLOCK_SOURCE:
    case IP_ADD_SOURCE_MEMBERSHIP:
    case IP_DROP_SOURCE_MEMBERSHIP: {
        if (sk->sk_type == SOCK_STREAM) return -EPROTO;
        if (optlen != sizeof(ip_mreq_source)) return -EINVAL;
        ip_mreq_source mreqs;
        if (copy_from_user(&mreqs, optval, sizeof(mreqs))) return -EFAULT;
        return ip_mc_source_option(sk, optname, &mreqs, 0);
    }
    case MCAST_BLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE:
    case MCAST_JOIN_SOURCE_GROUP:
    case MCAST_LEAVE_SOURCE_GROUP: {
        if (sk->sk_type == SOCK_STREAM) return -EPROTO;
        if (optlen != GROUP_SOURCE_REQ_SIZE) return -EINVAL;
        u8 req[GROUP_SOURCE_REQ_SIZE];
        if (copy_from_user(req, optval, sizeof(req))) return -EFAULT;
        u32 ifindex;
        sockaddr_in group, source;
        memcpy(&ifindex, req, 4);
        memcpy(&group, req + 4, sizeof(group));
        memcpy(&source, req + 4 + SOCKADDR_STORAGE_SIZE, sizeof(source));
        if (group.sin_family != AF_INET || source.sin_family != AF_INET) return -EADDRNOTAVAIL;
        ip_mreq_source mreqs = {group.sin_addr.s_addr, 0, source.sin_addr.s_addr};
        return ip_mc_source_option(sk, optname, &mreqs, static_cast<int>(ifindex));
    }
    case IP_MSFILTER: {
        if (sk->sk_type == SOCK_STREAM) return -EPROTO;
        if (optlen < sizeof(ip_msfilter)) return -EINVAL;
        if (optlen > static_cast<unsigned>(sysctl_optmem_max)) return -ENOBUFS;
        ip_msfilter msf;
        if (copy_from_user(&msf, optval, sizeof(msf))) return -EFAULT;
        if (msf.imsf_numsrc >= 0x3ffffffcu || msf.imsf_numsrc > static_cast<u32>(sysctl_igmp_max_msf))
            return -ENOBUFS;
        if (IP_MSFILTER_SIZE(msf.imsf_numsrc) > optlen) return -EINVAL;
        return ip_msfilter_set(sk, &msf, optval + sizeof(msf), 0);
    }
    case MCAST_MSFILTER: {
        if (sk->sk_type == SOCK_STREAM) return -EPROTO;
        if (optlen < GROUP_FILTER_SIZE(0)) return -EINVAL;
        if (optlen > static_cast<unsigned>(sysctl_optmem_max)) return -ENOBUFS;
        u8 head[GROUP_FILTER_SIZE(0)];
        if (copy_from_user(head, optval, sizeof(head))) return -EFAULT;
        u32 ifindex, fmode, numsrc;
        sockaddr_in group;
        memcpy(&ifindex, head, 4);
        memcpy(&group, head + 4, sizeof(group));
        memcpy(&fmode, head + 132, 4);
        memcpy(&numsrc, head + 136, 4);
        if (numsrc >= 0x1ffffffu || numsrc > static_cast<u32>(sysctl_igmp_max_msf)) return -ENOBUFS;
        if (GROUP_FILTER_SIZE(numsrc) > optlen) return -EINVAL;
        if (group.sin_family != AF_INET) return -EADDRNOTAVAIL;
        return ip_gfilter_set(sk, group.sin_addr.s_addr, fmode, numsrc, optval, static_cast<int>(ifindex));
    }
    default: break;
    }
    if (optname == IP_IPSEC_POLICY || optname == IP_XFRM_POLICY) {
        // A socket policy steers the socket's traffic past the system's
        // policies: only an administrator may set one.
        if (!capable(CAP_NET_ADMIN)) return -EPERM;
        return xfrm_user_policy(sk, optname, reinterpret_cast<const u8*>(optval), static_cast<int>(optlen));
    }
    if (optname == IP_OPTIONS) {
        if (optlen > MAX_IPOPTLEN) return -EINVAL;
        ip_options_data* opt = nullptr;
        int err = ip_options_get_from_user(&init_net, &opt, optval, static_cast<int>(optlen));
        if (err) return err;
        lock_sock(sk);
        ip_options_data* old = inet->inet_opt;
        // A connection's segments make room for the new options.
        if (sk->sk_type == SOCK_STREAM && sk->sk_protocol == IPPROTO_TCP) {
            inet_connection_sock* icsk = inet_csk(sk);
            icsk->ext_hdr_len = static_cast<u16>(icsk->ext_hdr_len - (old ? old->opt.optlen : 0) +
                                                      (opt ? opt->opt.optlen : 0));
            if (icsk->pmtu_cookie) tcp_sync_mss(sk, icsk->pmtu_cookie);
        }
        write_once(inet->inet_opt, opt);
        // A source route's first hop is where the cached route leads: a
        // new first hop needs a new route.
        u32 old_hop = old && old->opt.srr ? old->opt.faddr : 0, new_hop = opt && opt->opt.srr ? opt->opt.faddr : 0;
        if (old_hop != new_hop) sk_dst_reset(sk);
        release_sock(sk);
        if (old) {
            synchronize_net();
            kfree(old);
        }
        return 0;
    }
    int err = 0;
    lock_sock(sk);
    switch (optname) {
    case IP_TOS:
        if (sk->sk_type == SOCK_STREAM) val = (val & ~IPTOS_ECN_MASK) | (inet->tos & IPTOS_ECN_MASK);
        if (inet->tos != static_cast<u8>(val)) {
            inet->tos = static_cast<u8>(val);
            sk->sk_priority = ip_tos2prio_of(inet->tos);
            sk_dst_reset(sk);
        }
        break;
    case IP_TTL:
        if (optlen < 1 || (val != -1 && (val < 1 || val > 255)))
            err = -EINVAL;
        else
            inet->uc_ttl = static_cast<s16>(val);
        break;
    case IP_MINTTL:
        if (optlen < 1 || val < 0 || val > 255)
            err = -EINVAL;
        else
            inet->min_ttl = static_cast<u8>(val);
        break;
    case 5 /* router alert */: err = ip_ra_control(sk, val != 0, nullptr); break;
    case IP_HDRINCL:
    case IP_NODEFRAG:
        if (sk->sk_type != SOCK_RAW)
            err = -ENOPROTOOPT;
        else if (optname == IP_HDRINCL)
            inet->hdrincl = val ? 1 : 0;
        else
            inet->nodefrag = val ? 1 : 0;
        break;
    case IP_RECVOPTS: ip_cmsg_flag(inet, IP_CMSG_RECVOPTS, val); break;
    case IP_RETOPTS: ip_cmsg_flag(inet, IP_CMSG_RETOPTS, val); break;
    case IP_PKTINFO: ip_cmsg_flag(inet, IP_CMSG_PKTINFO, val); break;
    case IP_RECVTTL: ip_cmsg_flag(inet, IP_CMSG_TTL, val); break;
    case IP_RECVTOS: ip_cmsg_flag(inet, IP_CMSG_TOS, val); break;
    case IP_PASSSEC: ip_cmsg_flag(inet, IP_CMSG_PASSSEC, val); break;
    case IP_ORIGDSTADDR: ip_cmsg_flag(inet, IP_CMSG_ORIGDSTADDR, val); break;
    case IP_CHECKSUM:
        // Each request on counts once, so that an off undoes only its own on.
        if (val && !(inet->cmsg_flags & IP_CMSG_CHECKSUM)) {
            if (inet->convert_csum < 0xff) inet->convert_csum++;
        } else if (!val && (inet->cmsg_flags & IP_CMSG_CHECKSUM) && inet->convert_csum) {
            inet->convert_csum--;
        }
        ip_cmsg_flag(inet, IP_CMSG_CHECKSUM, val);
        break;
    case IP_RECVERR:
        inet->recverr = val ? 1 : 0;
        if (!val) skb_queue_purge(&sk->sk_error_queue);
        break;
    case IP_MTU_DISCOVER:
        if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_OMIT)
            err = -EINVAL;
        else
            inet->pmtudisc = static_cast<u8>(val);
        break;
    case IP_FREEBIND:
        if (optlen < 1)
            err = -EINVAL;
        else
            inet->freebind = val ? 1 : 0;
        break;
    case IP_TRANSPARENT:
        if (val && !capable(CAP_NET_RAW) && !capable(CAP_NET_ADMIN))
            err = -EPERM;
        else if (optlen < 1)
            err = -EINVAL;
        else
            inet->transparent = val ? 1 : 0;
        break;
    case IP_MULTICAST_TTL:
        if (sk->sk_type == SOCK_STREAM || optlen < 1) {
            err = -EINVAL;
            break;
        }
        if (val == -1) val = 1;
        if (val < 0 || val > 255)
            err = -EINVAL;
        else
            inet->mc_ttl = static_cast<u8>(val);
        break;
    case IP_MULTICAST_LOOP:
        if (optlen < 1)
            err = -EINVAL;
        else
            inet->mc_loop = val ? 1 : 0;
        break;
    case IP_MULTICAST_ALL:
        if (optlen < 1 || (val != 0 && val != 1))
            err = -EINVAL;
        else
            inet->mc_all = val ? 1 : 0;
        break;
    case IP_MULTICAST_IF: err = ip_set_mcast_if(sk, optval, optlen); break;
    case IP_UNICAST_IF: {
        if (optlen != sizeof(int)) {
            err = -EINVAL;
            break;
        }
        int ifindex = static_cast<int>(ntohl(static_cast<u32>(val)));
        if (ifindex == 0) {
            inet->uc_index = 0;
        } else if (!__dev_get_by_index(&init_net, ifindex)) {
            err = -EADDRNOTAVAIL;
        } else if (sk->sk_bound_dev_if) {
            err = -EINVAL;
        } else {
            inet->uc_index = ifindex;
        }
        break;
    }
    default: err = -ENOPROTOOPT; break;
    }
    release_sock(sk);
    return err;
}

static int do_ip_getsockopt(struct sock* sk, int level, int optname, char* optval, int* optlen) {
    if (level != SOL_IP) return -EOPNOTSUPP;
    int len;
    if (get_user(len, optlen)) return -EFAULT;
    if (len < 0) return -EINVAL;
    inet_sock* inet = inet_sk(sk);
    // The filters take RTNL themselves.
    if (optname == IP_MSFILTER) {
        if (len < static_cast<int>(sizeof(ip_msfilter))) return -EINVAL;
        ip_msfilter msf;
        if (copy_from_user(&msf, optval, sizeof(msf))) return -EFAULT;
        return ip_mc_msfget(sk, &msf, optval, optlen);
    }
    if (optname == MCAST_MSFILTER) {
        if (len < static_cast<int>(GROUP_FILTER_SIZE(0))) return -EINVAL;
        u8 head[GROUP_FILTER_SIZE(0)];
        if (copy_from_user(head, optval, sizeof(head))) return -EFAULT;
        u32 ifindex, numsrc;
        sockaddr_in group;
        memcpy(&ifindex, head, 4);
        memcpy(&group, head + 4, sizeof(group));
        memcpy(&numsrc, head + 136, 4);
        if (group.sin_family != AF_INET) return -EINVAL;
        return ip_mc_gsfget(sk, ifindex, group.sin_addr.s_addr, numsrc, optval, optlen);
    }
    if (optname == IP_PKTOPTIONS) return ip_get_pktoptions(sk, optval, optlen, len);
    if (optname == IP_OPTIONS) {
        ip_options_data opt = {};
        lock_sock(sk);
        if (inet->inet_opt) opt = *inet->inet_opt;
        release_sock(sk);
        ip_options_undo(&opt);
        int n = len < opt.opt.optlen ? len : opt.opt.optlen;
        if (copy_to_user(optval, opt.data, static_cast<size_t>(n)) || put_user(n, optlen)) return -EFAULT;
        return 0;
    }
    int val;
    lock_sock(sk);
    switch (optname) {
    case IP_TOS: val = inet->tos; break;
    case IP_TTL: val = inet->uc_ttl >= 0 ? inet->uc_ttl : sysctl_ip_default_ttl; break;
    case IP_MINTTL: val = inet->min_ttl; break;
    case IP_HDRINCL: val = inet->hdrincl; break;
    case IP_NODEFRAG: val = inet->nodefrag; break;
    case IP_RECVOPTS: val = (inet->cmsg_flags & IP_CMSG_RECVOPTS) != 0; break;
    case IP_RETOPTS: val = (inet->cmsg_flags & IP_CMSG_RETOPTS) != 0; break;
    case IP_PKTINFO: val = (inet->cmsg_flags & IP_CMSG_PKTINFO) != 0; break;
    case IP_RECVTTL: val = (inet->cmsg_flags & IP_CMSG_TTL) != 0; break;
    case IP_RECVTOS: val = (inet->cmsg_flags & IP_CMSG_TOS) != 0; break;
    case IP_PASSSEC: val = (inet->cmsg_flags & IP_CMSG_PASSSEC) != 0; break;
    case IP_ORIGDSTADDR: val = (inet->cmsg_flags & IP_CMSG_ORIGDSTADDR) != 0; break;
    case IP_CHECKSUM: val = (inet->cmsg_flags & IP_CMSG_CHECKSUM) != 0; break;
    case IP_RECVERR: val = inet->recverr; break;
    case IP_MTU_DISCOVER: val = inet->pmtudisc; break;
    case IP_FREEBIND: val = inet->freebind; break;
    case IP_TRANSPARENT: val = inet->transparent; break;
    case IP_MULTICAST_TTL: val = inet->mc_ttl; break;
    case IP_MULTICAST_LOOP: val = inet->mc_loop; break;
    case IP_MULTICAST_ALL: val = inet->mc_all; break;
    case IP_UNICAST_IF: val = static_cast<int>(htonl(static_cast<u32>(inet->uc_index))); break;
    case IP_MTU: {
        rtable* rt = sk_dst_check_rt(sk);
        val = rt ? static_cast<int>(dst_mtu(&rt->d)) : 0;
        ip_rt_put(rt);
        if (!val) {
            release_sock(sk);
            return -ENOTCONN;
        }
        break;
    }
    case IP_MULTICAST_IF: {
        u32 addr = inet->mc_addr;
        release_sock(sk);
        len = len < 4 ? len : 4;
        if (put_user(len, optlen) || copy_to_user(optval, &addr, static_cast<unsigned long>(len))) return -EFAULT;
        return 0;
    }
    default: release_sock(sk); return -ENOPROTOOPT;
    }
    release_sock(sk);
    if (len > 0 && len < static_cast<int>(sizeof(int)) && val >= 0 && val <= 255) {
        u8 c = static_cast<u8>(val);
        len = 1;
        if (put_user(len, optlen) || copy_to_user(optval, &c, 1)) return -EFAULT;
        return 0;
    }
    if (len > static_cast<int>(sizeof(int))) len = sizeof(int);
    if (put_user(len, optlen) || copy_to_user(optval, &val, static_cast<unsigned long>(len))) return -EFAULT;
    return 0;
}

int ip_dgram_prepare(struct sock* sk, msghdr* m, u32 daddr, u8 proto, u8 flow_flags, ip_dgram_send* out, u8 icmp_type,
                     u8 icmp_code) {
    inet_sock* inet = inet_sk(sk);
    ipcm_cookie* ipc = &out->ipc;
    *ipc = {};
    ipc->addr = inet->inet_saddr;
    ipc->oif = sk->sk_bound_dev_if;
    ipc->tos = -1;
    ipc->opt_space = &out->opt_copy;
    if (m->msg_controllen) {
        if (int err = ip_cmsg_send(&init_net, m, ipc)) return err;
    }
    if (!ipc->opt) {
        rcu_read_lock();
        if (const ip_options_data* o = read_once(inet->inet_opt)) {
            out->opt_copy = *o;
            ipc->opt = &out->opt_copy;
        }
        rcu_read_unlock();
    }
    u32 saddr = ipc->addr;
    ipc->addr = daddr;
    u32 faddr = daddr;
    bool onlink = sock_flag(sk, SOCK_LOCALROUTE) || (m->msg_flags & MSG_DONTROUTE);
    if (ipc->opt) {
        if (inet->hdrincl) return -EINVAL;
        if (ipc->opt->opt.srr) {
            if (!daddr) return -EINVAL;
            faddr = ipc->opt->opt.faddr;
            // An echo socket's strict route starts at a neighbour.
            if (sk->sk_type == SOCK_DGRAM && ipc->opt->opt.is_strictroute) onlink = true;
        }
    }
    u8 tos = static_cast<u8>(((ipc->tos >= 0 ? ipc->tos : inet->tos) & IPTOS_TOS_MASK) | (onlink ? RTO_ONLINK : 0));
    if (ipv4_is_multicast(daddr)) {
        if (!ipc->oif) ipc->oif = inet->mc_index;
        if (!saddr) saddr = inet->mc_addr;
    } else if (!ipc->oif) {
        ipc->oif = inet->uc_index;
    }
    ipv4_flow_key* fl = &out->fl;
    *fl = {};
    fl->oif = ipc->oif;
    fl->mark = sk->sk_mark;
    fl->tos = tos;
    fl->proto = proto;
    fl->flags = static_cast<u8>(flow_flags | ((inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0));
    fl->daddr = faddr;
    fl->saddr = saddr;
    fl->icmp_type = icmp_type;
    fl->icmp_code = icmp_code;
    rtable* rt = ip_route_output_flow(&init_net, fl, sk);
    if (IS_ERR(rt)) return static_cast<int>(PTR_ERR(rt));
    if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
        ip_rt_put(rt);
        return -EACCES;
    }
    if (m->msg_flags & MSG_CONFIRM) rt->d.pending_confirm = 1;
    out->rt = rt;
    return 0;
}

// The next queued datagram from its data pointer on, with the sender's
// address and control messages; for a raw read, with MSG_TRUNC the
// datagram's full length.
int ip_recv_datagram(struct sock* sk, msghdr* m, size_t len, int noblock, int flags, int* addr_len,
                     bool raw_read) {
    if (flags & MSG_OOB) return -EOPNOTSUPP;
    if (flags & MSG_ERRQUEUE) return ip_recv_error(sk, m, static_cast<int>(len), addr_len);
    int err;
    skbuff* skb = skb_recv_datagram(sk, static_cast<unsigned>(flags), noblock, &err);
    if (!skb) return err;
    size_t copied = skb->len;
    if (len < copied) {
        m->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iter(skb, 0, &m->msg_iter, static_cast<int>(copied));
    if (!err) {
        sock_recv_ts_and_drops(m, sk, skb);
        if (m->msg_name) {
            auto* sin = static_cast<sockaddr_in*>(m->msg_name);
            memset(sin, 0, sizeof(*sin));
            sin->sin_family = AF_INET;
            sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
            *addr_len = sizeof(*sin);
        }
        if (inet_sk(sk)->cmsg_flags) ip_cmsg_recv_offset(m, skb, 0);
        err = static_cast<int>((raw_read && (flags & MSG_TRUNC)) ? skb->len : copied);
    }
    skb_free_datagram(sk, skb);
    return err;
}

// The destination of a send: the message's address, or the connected
// peer's. 0 or the error.
int ip_msg_daddr(struct sock* sk, msghdr* m, u32* daddr, bool family_0_ok) {
    if (m->msg_namelen) {
        auto* usin = static_cast<sockaddr_in*>(m->msg_name);
        if (m->msg_namelen < static_cast<int>(sizeof(*usin))) return -EINVAL;
        if (usin->sin_family != AF_INET && !(family_0_ok && usin->sin_family == AF_UNSPEC)) return -EAFNOSUPPORT;
        *daddr = usin->sin_addr.s_addr;
        return 0;
    }
    if (sk->sk_state != TCP_ESTABLISHED) return -EDESTADDRREQ;
    *daddr = sk->sk_daddr;
    return 0;
}

namespace {

int inet_sock_setsockopt(socket* sock, int level, int optname, char* optval, unsigned optlen) {
    struct sock* sk = sock->sk;
    return sk->sk_prot->setsockopt(sk, level, optname, optval, optlen);
}

int inet_sock_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen) {
    struct sock* sk = sock->sk;
    return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}

}  // namespace

const socket_ops inet_sockraw_ops = {
    .family = AF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = datagram_poll,
    .ioctl = inet_ioctl,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = inet_sock_setsockopt,
    .getsockopt = inet_sock_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

// IP-level options this layer does not know may belong to a filtering
// module's range.
int ip_setsockopt(struct sock* sk, int level, int optname, char* optval, unsigned optlen) {
    int err = do_ip_setsockopt(sk, level, optname, optval, optlen);
    if (err == -ENOPROTOOPT && level == SOL_IP && optname != IP_HDRINCL && optname != IP_IPSEC_POLICY &&
        optname != IP_XFRM_POLICY) {
        lock_sock(sk);
        err = nf_setsockopt(sk, NFPROTO_IPV4, optname, optval, optlen);
        release_sock(sk);
    }
    return err;
}

int ip_getsockopt(struct sock* sk, int level, int optname, char* optval, int* optlen) {
    int err = do_ip_getsockopt(sk, level, optname, optval, optlen);
    if (err == -ENOPROTOOPT && optname != IP_PKTOPTIONS) {
        int len;
        if (get_user(len, optlen)) return -EFAULT;
        lock_sock(sk);
        err = nf_getsockopt(sk, NFPROTO_IPV4, optname, optval, &len);
        release_sock(sk);
        if (err >= 0 && put_user(len, optlen)) err = -EFAULT;
    }
    return err;
}
