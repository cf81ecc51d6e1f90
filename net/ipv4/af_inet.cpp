// The IPv4 family: start-up of the whole IPv4 layer, the socket switch,
// socket creation and the family's ioctls.
#include <net/arp.h>
#include <net/icmp.h>
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/inet_device.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <uapi/ulvek/in.h>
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

extern proto udp_prot;
extern proto raw_prot;
extern proto ping_prot;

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
    int err = -ESOCKTNOSUPPORT;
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
    inet_sock* inet = inet_sk(sk);
    if (sock->type == SOCK_RAW) {
        // A raw socket's local number is its protocol.
        sk->sk_num = static_cast<u16>(protocol);
        if (protocol == IPPROTO_RAW) inet->hdrincl = 1;
    }
    inet->uc_ttl = -1;
    inet->mc_loop = 1;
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
    {.list = {}, .type = SOCK_DGRAM, .protocol = IPPROTO_UDP, .prot = &udp_prot, .ops = &inet_dgram_ops,
     .flags = INET_PROTOSW_PERMANENT},
    {.list = {}, .type = SOCK_DGRAM, .protocol = IPPROTO_ICMP, .prot = &ping_prot, .ops = &inet_sockraw_ops,
     .flags = INET_PROTOSW_REUSE},
    {.list = {}, .type = SOCK_RAW, .protocol = IPPROTO_IP, .prot = &raw_prot, .ops = &inet_sockraw_ops,
     .flags = INET_PROTOSW_REUSE},
};

constexpr unsigned SIOCADDRT = 0x890B, SIOCDELRT = 0x890C;

}  // namespace

void inet_register_protosw(inet_socktype* p) {
    if (p->type >= INET_SOCK_TYPES) {
        pr_err("Attempt to register invalid socket type %d.\n", p->type);
        return;
    }
    spin_lock_bh(&inetsw_lock);
    list_link* last_perm = &inetsw[p->type];
    inet_socktype* answer;
    list_for_each_entry(answer, &inetsw[p->type], list) {
        if (!(answer->flags & INET_PROTOSW_PERMANENT)) break;
        if (p->protocol == answer->protocol) {
            spin_unlock_bh(&inetsw_lock);
            pr_err("Attempt to override permanent protocol %d.\n", p->protocol);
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
        pr_err("Attempt to unregister permanent protocol %d.\n", p->protocol);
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
    sock->sk = nullptr;
    sk->sk_prot->close(sk, 0);
    return 0;
}

int inet_ioctl(socket* sock, unsigned cmd, unsigned long arg) {
    net* ns = &init_net;
    void* argp = reinterpret_cast<void*>(arg);
    (void)sock;
    switch (cmd) {
    case SIOCADDRT:
    case SIOCDELRT:
        return ip_rt_ioctl(ns, cmd, argp);
    case 0x8915:  // get and set address, peer, broadcast, netmask; set flags
    case 0x8916:
    case 0x8917:
    case 0x8918:
    case 0x8919:
    case 0x891A:
    case 0x891B:
    case 0x891C:
    case 0x8914:
        return devinet_ioctl(ns, cmd, argp);
    case 0x8953:  // delete, get and set an ARP entry
    case 0x8954:
    case 0x8955:
        return arp_ioctl(ns, cmd, argp);
    default:
        return -ENOIOCTLCMD;
    }
}

const socket_ops inet_dgram_ops = {
    .family = AF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = sock_no_bind,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = sock_no_getname,
    .poll = datagram_poll,
    .ioctl = inet_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = sock_no_sendmsg,
    .recvmsg = sock_no_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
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
    ns->ipv4.sysctl_tcp_ecn = 2;
    ns->ipv4.sysctl_tcp_base_mss = 512;
    return 0;
}

int __init inet_init() {
    int rc = proto_register(&udp_prot, 1);
    if (!rc) rc = proto_register(&raw_prot, 1);
    if (!rc) rc = proto_register(&ping_prot, 1);
    if (rc) return rc;
    if (sock_register(&inet_family_ops)) pr_crit("IPv4: %s: Cannot register the family\n", __func__);
    ip_static_sysctl_init();
    for (auto& l : inetsw) INIT_LIST_HEAD(&l);
    for (auto& q : inetsw_array) inet_register_protosw(&q);
    // The neighbour table and routes before addresses: address and device
    // events reach ARP and the route cache.
    arp_init();
    ip_rt_init();
    ip_output_init();
    ipfrag_init();
    // Addresses before routes: the FIB listens to address events.
    devinet_init();
    ip_fib_init();
    inet_init_net(&init_net);
    icmp_init();
    raw_init();
    ping_init();
    dev_add_pack(&ip_packet_type);
    if (ip_proc_init()) pr_crit("IPv4: %s: the /proc/net files were not made\n", __func__);
    return 0;
}
fs_initcall(inet_init);

int __init sysctl_ipv4_init() { return ipv4_sysctl_register(&init_net); }
device_initcall(sysctl_ipv4_init);

}  // namespace
