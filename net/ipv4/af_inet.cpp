// The IPv4 family: start-up of the whole IPv4 layer, the socket switch,
// socket creation and the family's ioctls.
#include <net/arp.h>
#include <net/icmp.h>
#include <net/igmp.h>
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/inet_device.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/rps.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in_route.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kmod.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/jiffies.h>
#include <ulvek/seqlock.h>
#include <ulvek/spinlock.h>

#include "ipv4_internal.h"

extern proto raw_prot;
extern proto ping_prot;

// What the generic destructor frees, and the socket's IP options.
void inet_sock_destruct(struct sock* sk) {
    // Datagrams nobody read give their charge back with them; the pages
    // left forward-allocated return to the protocol's pool.
    skb_queue_purge(&sk->sk_receive_queue);
    skb_queue_purge(&sk->sk_error_queue);
    if (sk_has_account(sk)) {
        __sk_mem_reclaim(sk);
        // Every buffer is gone: anything left is a charge never returned.
        if (sk->sk_forward_alloc) {
            atomic_inc(&sk_forward_alloc_leaks);
            pr_warn("inet: %s socket freed with forward allocation %d\n", sk->sk_prot->name, sk->sk_forward_alloc);
        }
    }
    kfree(sk->sk_protinfo);
    kfree(inet_sk(sk)->inet_opt);
    // A connected datagram socket still holds its output route (and with
    // it the route's device).
    dst_release(static_cast<dst*>(sk->sk_dst_cache));
    sk->sk_dst_cache = nullptr;
    dst_release(xchg(&sk->sk_rx_dst, static_cast<dst*>(nullptr)));
}

// ---- The cached input route ----

void inet_sk_rx_dst_set(struct sock* sk, skbuff* skb) {
    dst* d = skb_dst(skb);
    // A borrowed route whose count is gone is on its way out: not cached.
    if (!d || !atomic_inc_not_zero(&d->__refcnt)) return;
    write_once(inet_sk(sk)->rx_dst_ifindex, skb->in_ifindex);
    dst_release(xchg(&sk->sk_rx_dst, d));
}

dst* inet_sk_rx_dst_check(struct sock* sk, int ifindex) {
    dst* d = read_once(sk->sk_rx_dst);
    if (!d) return nullptr;
    if (read_once(inet_sk(sk)->rx_dst_ifindex) == ifindex && dst_check(d, 0)) return d;
    // Learnt elsewhere or gone stale: the next packet's route replaces it.
    if (cmpxchg(&sk->sk_rx_dst, d, static_cast<dst*>(nullptr)) == d) dst_release(d);
    return nullptr;
}

void inet_sk_rx_dst_attach(struct sock* sk, skbuff* skb, int ifindex) {
    dst* d = read_once(sk->sk_rx_dst);
    if (!d || read_once(inet_sk(sk)->rx_dst_ifindex) != ifindex || !dst_check(d, 0)) return;
    // The socket may let go of it on another CPU: the packet holds its own.
    if (atomic_inc_not_zero(&d->__refcnt)) skb_dst_set(skb, d);
}

namespace {

constexpr int INET_SOCK_TYPES = 11;
// guards: registration; creation walks the lists under RCU
constinit spinlock inetsw_lock = SPINLOCK_UNLOCKED;
list_link inetsw[INET_SOCK_TYPES];

int inet_create(net* ns, socket* sock, int protocol, int kern) {
    if (protocol < 0 || protocol >= IPPROTO_RAW + 1) return -EINVAL;
    if (sock->type < 0 || sock->type >= INET_SOCK_TYPES) return -ESOCKTNOSUPPORT;
    sock->state = SS_UNCONNECTED;
    inet_socktype* answer = nullptr;
    int err;
    int module_requests = 0;
lookup_protocol:
    err = -ESOCKTNOSUPPORT;
    rcu_read_lock();
    inet_socktype* a;
    list_for_each_entry(a, &inetsw[sock->type], list) {
        err = 0;
        if (protocol == a->protocol) {
            if (protocol != IPPROTO_IP) {
                answer = a;
                break;
            }
        } else {
            if (protocol == IPPROTO_IP) {
                protocol = a->protocol;
                answer = a;
                break;
            }
            if (a->protocol == IPPROTO_IP) {
                answer = a;
                break;
            }
        }
        err = -EPROTONOSUPPORT;
    }
    if (!answer) {
        rcu_read_unlock();
        // A module may provide the protocol: first by type, then by the
        // protocol alone.
        if (module_requests < 2) {
            if (module_requests++ == 0)
                ignore_result(request_module("net-pf-%d-proto-%d-type-%d", AF_INET, protocol, sock->type));
            else
                ignore_result(request_module("net-pf-%d-proto-%d", AF_INET, protocol));
            goto lookup_protocol;
        }
        return err ? err : -EPROTONOSUPPORT;
    }
    if (sock->type == SOCK_RAW && !kern && !capable(CAP_NET_RAW)) {
        rcu_read_unlock();
        return -EPERM;
    }
    sock->ops = answer->ops;
    proto* prot = answer->prot;
    u8 flags = answer->flags;
    rcu_read_unlock();
    struct sock* sk = sk_alloc(ns, AF_INET, GFP_KERNEL, prot);
    if (!sk) return -ENOBUFS;
    if (flags & INET_PROTOSW_REUSE) sk->sk_reuse = 1;
    sock_init_data(sock, sk);
    sk->sk_protocol = static_cast<u8>(protocol);
    sk->sk_backlog_rcv = prot->backlog_rcv;
    inet_sock* inet = inet_sk(sk);
    if (sock->type == SOCK_RAW) {
        // A raw socket's local number is its protocol.
        sk->sk_num = static_cast<u16>(protocol);
        if (protocol == IPPROTO_RAW) inet->hdrincl = 1;
    }
    sk->sk_destruct = inet_sock_destruct;
    inet->uc_ttl = -1;
    inet->mc_loop = 1;
    inet->mc_ttl = 1;
    inet->mc_all = 1;
    inet->pmtudisc = ns->ipv4.sysctl_ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
    if (sk->sk_num) {
        inet->inet_sport = htons(sk->sk_num);
        sk->sk_prot->hash(sk);
    }
    if (prot->init) {
        err = prot->init(sk);
        if (err) {
            sk_common_release(sk);
            sock->sk = nullptr;
            return err;
        }
    }
    return 0;
}

packet_type ip_packet_type = {.type = htons(ETH_P_IP), .dev = nullptr, .func = ip_rcv, .af_packet_priv = nullptr,
                              .list = {}};

const family_ops inet_family_ops = {.family = AF_INET, .create = inet_create, .owner = nullptr};

inet_socktype inetsw_array[] = {
    {.list = {}, .type = SOCK_STREAM, .protocol = IPPROTO_TCP, .prot = &tcp_prot, .ops = &inet_stream_ops,
     .flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK},
    {.list = {}, .type = SOCK_DGRAM, .protocol = IPPROTO_UDP, .prot = &udp_prot, .ops = &inet_dgram_ops,
     .flags = INET_PROTOSW_PERMANENT},
    {.list = {}, .type = SOCK_DGRAM, .protocol = IPPROTO_ICMP, .prot = &ping_prot, .ops = &inet_dgram_ops,
     .flags = INET_PROTOSW_REUSE},
    {.list = {}, .type = SOCK_RAW, .protocol = IPPROTO_IP, .prot = &raw_prot, .ops = &inet_sockraw_ops,
     .flags = INET_PROTOSW_REUSE},
};

// Ports below this need the bind-service capability.
constexpr unsigned short PROT_SOCK = 1024;

}  // namespace

void inet_register_protosw(inet_socktype* p) {
    if (p->type >= INET_SOCK_TYPES) {
        pr_err("IPv4: Ignoring attempt to register invalid socket type %d\n", p->type);
        return;
    }
    spin_lock_bh(&inetsw_lock);
    list_link* last_perm = &inetsw[p->type];
    inet_socktype* answer;
    list_for_each_entry(answer, &inetsw[p->type], list) {
        if (!(answer->flags & INET_PROTOSW_PERMANENT)) break;
        if (p->protocol == answer->protocol) {
            spin_unlock_bh(&inetsw_lock);
            pr_err("IPv4: Attempt to override permanent protocol %d\n", p->protocol);
            return;
        }
        last_perm = &answer->list;
    }
    smp_wmb();
    list_add(&p->list, last_perm);
    spin_unlock_bh(&inetsw_lock);
}

void inet_unregister_protosw(inet_socktype* p) {
    if (p->flags & INET_PROTOSW_PERMANENT) {
        pr_err("IPv4: Attempt to unregister permanent protocol %d\n", p->protocol);
        return;
    }
    spin_lock_bh(&inetsw_lock);
    list_del(&p->list);
    spin_unlock_bh(&inetsw_lock);
    synchronize_net();
}

int inet_release(socket* sock) {
    struct sock* sk = sock->sk;
    if (!sk) return 0;
    ip_mc_drop_socket(sk);
    // A lingering close waits for its data to be taken, unless the task is
    // exiting.
    long timeout = 0;
    if (sock_flag(sk, SOCK_LINGER) && !(current->flags & PF_EXITING)) timeout = static_cast<long>(sk->sk_lingertime);
    sock->sk = nullptr;
    sk->sk_prot->close(sk, timeout);
    return 0;
}

// A kernel socket that only sends: replies on behalf of no socket of the
// user's. Its allocations never sleep (it sends from the receive path),
// and it is out of its protocol's tables so that no input reaches it.
int inet_ctl_sock_create(struct sock** skp, unsigned short family, unsigned short type, unsigned char protocol,
                         net* ns) {
    socket* sock = nullptr;
    int err = __sock_create(ns, family, type, protocol, &sock, 1);
    if (err) return err;
    struct sock* sk = sock->sk;
    sk->sk_allocation = GFP_ATOMIC;
    sk->sk_prot->unhash(sk);
    *skp = sk;
    return 0;
}

int inet_ioctl(socket* sock, unsigned cmd, unsigned long arg) {
    net* ns = &init_net;
    void* argp = reinterpret_cast<void*>(arg);
    struct sock* sk = sock->sk;
    switch (cmd) {
    case SIOCGSTAMP: return sock_get_timestamp(sk, argp);
    case SIOCGSTAMPNS: return sock_get_timestampns(sk, argp);
    case SIOCADDRT:
    case SIOCDELRT:
    case 0x890D:  // route message: refused there
        return ip_rt_ioctl(ns, cmd, argp);
    case SIOCGIFADDR:
    case SIOCSIFADDR:
    case SIOCGIFDSTADDR:
    case SIOCSIFDSTADDR:
    case SIOCGIFBRDADDR:
    case SIOCSIFBRDADDR:
    case SIOCGIFNETMASK:
    case SIOCSIFNETMASK:
    case 0x8914:  // set flags
    case 0x8934:  // private flags: refused there
    case 0x8935:
        return devinet_ioctl(ns, cmd, argp);
    case 0x8953:  // delete, get and set an ARP entry
    case 0x8954:
    case 0x8955:
        return arp_ioctl(ns, cmd, argp);
    default:
        // The rest belongs to the socket's protocol.
        return sk->sk_prot->ioctl ? sk->sk_prot->ioctl(sk, static_cast<int>(cmd), arg) : -ENOIOCTLCMD;
    }
}

int inet_bind(socket* sock, sockaddr* uaddr, int addr_len) {
    struct sock* sk = sock->sk;
    if (sk->sk_prot->bind) return sk->sk_prot->bind(sk, uaddr, addr_len);
    if (addr_len < static_cast<int>(sizeof(sockaddr_in))) return -EINVAL;
    auto* addr = reinterpret_cast<sockaddr_in*>(uaddr);
    u32 a = addr->sin_addr.s_addr;
    if (addr->sin_family != AF_INET && !(addr->sin_family == AF_UNSPEC && a == 0)) return -EAFNOSUPPORT;
    inet_sock* inet = inet_sk(sk);
    unsigned chk_addr_ret = inet_addr_type(&init_net, a);
    if (!init_net.ipv4.sysctl_ip_nonlocal_bind && !(inet->freebind || inet->transparent) && a &&
        chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST && chk_addr_ret != RTN_BROADCAST)
        return -EADDRNOTAVAIL;
    unsigned short snum = ntohs(addr->sin_port);
    if (snum && snum < PROT_SOCK && !capable(CAP_NET_BIND_SERVICE)) return -EACCES;
    lock_sock(sk);
    int err = -EINVAL;
    if (sk->sk_state != TCP_CLOSE || inet->inet_sport) goto out;
    sk->sk_rcv_saddr = inet->inet_saddr = a;
    if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST) inet->inet_saddr = 0;
    if (sk->sk_prot->get_port(sk, snum)) {
        sk->sk_rcv_saddr = inet->inet_saddr = 0;
        err = -EADDRINUSE;
        goto out;
    }
    if (sk->sk_rcv_saddr) sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
    if (snum) sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    inet->inet_sport = htons(sk->sk_num);
    sk->sk_daddr = 0;
    sk->sk_dport = 0;
    sk_dst_reset(sk);
    err = 0;
out:
    release_sock(sk);
    return err;
}

int inet_autobind(struct sock* sk) {
    lock_sock(sk);
    inet_sock* inet = inet_sk(sk);
    if (!inet->inet_sport) {
        if (sk->sk_prot->get_port(sk, 0)) {
            release_sock(sk);
            return -EAGAIN;
        }
        inet->inet_sport = htons(sk->sk_num);
    }
    release_sock(sk);
    return 0;
}

int inet_dgram_connect(socket* sock, sockaddr* uaddr, int addr_len, int) {
    struct sock* sk = sock->sk;
    if (addr_len < static_cast<int>(sizeof(uaddr->sa_family))) return -EINVAL;
    if (uaddr->sa_family == AF_UNSPEC) return sk->sk_prot->disconnect(sk, 0);
    if (!inet_sk(sk)->inet_sport && sk->sk_prot->get_port && inet_autobind(sk)) return -EAGAIN;
    return sk->sk_prot->connect(sk, uaddr, addr_len);
}

namespace {

// An opening connection whose source address went away (a link that came
// back with another address) takes the source its route now gives, and
// is hashed again under it.
int inet_sk_reselect_saddr(struct sock* sk) {
    inet_sock* inet = inet_sk(sk);
    const u32 old_saddr = inet->inet_saddr;
    ipv4_flow_key fl;
    ip_sk_flow_key(sk, &fl);
    fl.saddr = 0;
    rtable* rt = ip_route_output_flow(&init_net, &fl, sk);
    if (IS_ERR(rt)) return static_cast<int>(PTR_ERR(rt));
    const u32 new_saddr = fl.saddr;
    ip_rt_put(rt);
    // Again with the source chosen, as every later segment will be routed.
    ip_sk_flow_key(sk, &fl);
    fl.saddr = new_saddr;
    rt = ip_route_output_flow(&init_net, &fl, sk);
    if (IS_ERR(rt)) return static_cast<int>(PTR_ERR(rt));
    sk_setup_caps(sk, &rt->d);
    if (new_saddr == old_saddr) return 0;
    if (sysctl_ip_dynaddr > 1)
        pr_info("IPv4: %s(): shifting inet->saddr from %pI4 to %pI4\n", "inet_sk_reselect_saddr", &old_saddr,
                &new_saddr);
    inet->inet_saddr = sk->sk_rcv_saddr = new_saddr;
    sk->sk_prot->unhash(sk);
    sk->sk_prot->hash(sk);
    return 0;
}

}  // namespace

// A socket whose route is gone and cannot be had again keeps the reason
// as its soft error, which a later time-out reports, and offloads nothing.
int inet_sk_rebuild_header(struct sock* sk) {
    // A valid cached route is left as it is, without taking a reference.
    dst* d = static_cast<dst*>(sk->sk_dst_cache);
    if (d && dst_check(d, 0)) return 0;
    rtable* rt = ip_sk_route(sk);
    if (!IS_ERR(rt)) {
        ip_rt_put(rt);
        return 0;
    }
    int err = static_cast<int>(PTR_ERR(rt));
    sk->sk_route_caps = 0;
    // Only while the SYN is out, and only for a source the user did not
    // bind, may the address change under the connection.
    if (sysctl_ip_dynaddr && sk->sk_state == TCP_SYN_SENT && !(sk->sk_userlocks & SOCK_BINDADDR_LOCK) &&
        !(err = inet_sk_reselect_saddr(sk)))
        return 0;
    sk->sk_err_soft = -err;
    return err;
}

int inet_getname(socket* sock, sockaddr* uaddr, int* uaddr_len, int peer) {
    struct sock* sk = sock->sk;
    inet_sock* inet = inet_sk(sk);
    auto* sin = reinterpret_cast<sockaddr_in*>(uaddr);
    memset(sin, 0, sizeof(*sin));
    sin->sin_family = AF_INET;
    if (peer) {
        if (!sk->sk_dport || ((sk->sk_state == TCP_CLOSE || sk->sk_state == TCP_SYN_SENT) && peer == 1))
            return -ENOTCONN;
        sin->sin_port = sk->sk_dport;
        sin->sin_addr.s_addr = sk->sk_daddr;
    } else {
        sin->sin_port = inet->inet_sport;
        sin->sin_addr.s_addr = sk->sk_rcv_saddr ? sk->sk_rcv_saddr : inet->inet_saddr;
    }
    *uaddr_len = sizeof(*sin);
    return 0;
}

int inet_sendmsg(kiocb* iocb, socket* sock, msghdr* m, size_t len) {
    struct sock* sk = sock->sk;
    sock_rps_record_flow(sk);
    if (!inet_sk(sk)->inet_sport && sk->sk_prot->get_port && inet_autobind(sk)) return -EAGAIN;
    return sk->sk_prot->sendmsg(iocb, sk, m, len);
}

ssize_t inet_sendpage(socket* sock, page* pg, int offset, size_t size, int flags) {
    struct sock* sk = sock->sk;
    sock_rps_record_flow(sk);
    if (!inet_sk(sk)->inet_sport && sk->sk_prot->get_port && inet_autobind(sk)) return -EAGAIN;
    if (sk->sk_prot->sendpage) return sk->sk_prot->sendpage(sk, pg, offset, size, flags);
    return sock_no_sendpage(sock, pg, offset, size, flags);
}

int inet_recvmsg(kiocb* iocb, socket* sock, msghdr* m, size_t len, int flags) {
    sock_rps_record_flow(sock->sk);
    return sock_common_recvmsg(iocb, sock, m, len, flags);
}

int inet_shutdown(socket* sock, int how) {
    struct sock* sk = sock->sk;
    how++;  // bit 0 receive, bit 1 send
    if ((how & ~SHUTDOWN_MASK) || !how) return -EINVAL;
    int err = 0;
    lock_sock(sk);
    if (sock->state == SS_CONNECTING) {
        if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV) | (1 << TCP_CLOSE)))
            sock->state = SS_DISCONNECTING;
        else
            sock->state = SS_CONNECTED;
    }
    switch (sk->sk_state) {
    case TCP_CLOSE:
        err = -ENOTCONN;
        [[fallthrough]];
    default:
        sk->sk_shutdown |= how;
        if (sk->sk_prot->shutdown) sk->sk_prot->shutdown(sk, how);
        break;
    case TCP_LISTEN:
        if (!(how & RCV_SHUTDOWN)) break;
        [[fallthrough]];
    case TCP_SYN_SENT:
        err = sk->sk_prot->disconnect(sk, MSG_DONTWAIT);
        sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        break;
    }
    sk->sk_state_change(sk);
    release_sock(sk);
    return err;
}

namespace {

int inet_dgram_setsockopt(socket* sock, int level, int optname, char* optval, unsigned optlen) {
    return sock->sk->sk_prot->setsockopt(sock->sk, level, optname, optval, optlen);
}

int inet_dgram_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen) {
    return sock->sk->sk_prot->getsockopt(sock->sk, level, optname, optval, optlen);
}

unsigned inet_dgram_poll(file* f, socket* sock, poll_wait_table* wait) {
    return sock->sk->sk_protocol == IPPROTO_ICMP ? datagram_poll(f, sock, wait) : udp_poll(f, sock, wait);
}

}  // namespace

const socket_ops inet_dgram_ops = {
    .family = AF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = inet_dgram_poll,
    .ioctl = inet_ioctl,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = inet_dgram_setsockopt,
    .getsockopt = inet_dgram_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

namespace {

int inet_init_net(net* ns) {
    ns->ipv4.ip_local_ports_lock = seqlock{SEQCNT_ZERO, SPINLOCK_UNLOCKED};
    ns->ipv4.ip_local_ports[0] = 32768;
    ns->ipv4.ip_local_ports[1] = 61000;
    ns->ipv4.ping_group_range[0] = 1;
    ns->ipv4.ping_group_range[1] = 0;
    ns->ipv4.sysctl_icmp_echo_ignore_all = 0;
    ns->ipv4.sysctl_icmp_echo_ignore_broadcasts = 1;
    ns->ipv4.sysctl_icmp_ignore_bogus_error_responses = 1;
    ns->ipv4.sysctl_icmp_ratelimit = 1 * HZ;
    ns->ipv4.sysctl_icmp_ratemask = 0x1818;
    ns->ipv4.sysctl_icmp_errors_use_inbound_ifaddr = 0;
    return 0;
}

int __init inet_init() {
    // A protocol that cannot register leaves no IPv4 behind.
    proto* const protos[] = {&tcp_prot, &udp_prot, &raw_prot, &ping_prot};
    for (unsigned i = 0; i < ARRAY_SIZE(protos); i++) {
        int rc = proto_register(protos[i], 1);
        if (rc) {
            while (i--) proto_unregister(protos[i]);
            return rc;
        }
    }
    if (sock_register(&inet_family_ops)) pr_crit("IPv4: %s: Cannot register the family\n", __func__);
    ip_static_sysctl_init();
    for (auto& l : inetsw) INIT_LIST_HEAD(&l);
    for (auto& q : inetsw_array) inet_register_protosw(&q);
    // The neighbour table and routes before addresses: address and device
    // events reach ARP and the route cache.
    arp_init();
    ip_rt_init();
    inet_initpeers();
    ip_output_init();
    ipfrag_init();
    // Addresses before routes: the FIB listens to address events.
    devinet_init();
    ip_fib_init();
    inet_init_net(&init_net);
    tcp_v4_init();
    tcp_init();
    icmp_init();
    igmp_init();
    udp_init();
    udplite4_register();
    raw_init();
    ping_init();
    ipv4_offload_init();
    dev_add_pack(&ip_packet_type);
    if (ip_proc_init()) pr_crit("IPv4: %s: the /proc/net files were not made\n", __func__);
    return 0;
}
fs_initcall(inet_init);

int __init sysctl_ipv4_init() { return ipv4_sysctl_register(&init_net); }
device_initcall(sysctl_ipv4_init);

}  // namespace
