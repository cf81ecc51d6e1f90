// Packet sockets: creation, binding to a device and a protocol, the receive
// hook's life across device events, the socket's name, release, the
// family's registration and /proc/net/packet.
#include <net/net_namespace.h>
#include <ulvek/bug.h>
#include <ulvek/byteorder.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/net.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/rcupdate.h>
#include <ulvek/seq_file.h>
#include <ulvek/string.h>

#include "packet_internal.h"

namespace {

// Manages the life of packet sockets and switches their receive hooks on and off. Creation, bind,
// release and device events all go through register_prot_hook and __unregister_prot_hook, which
// need hook_lock and keep PKT_HOOK_RUNNING in step with the hook's real state. A running hook and
// membership in packet_sklist each hold one socket reference. hook_lock is the innermost lock:
// bind takes it inside lock_sock, the notifier inside sklist_lock. Release withdraws the socket
// from the list and the device layer first, then waits for running handlers before it drops the
// last references.
proto packet_proto = {
    .obj_size = sizeof(pkt_sock),
    .name = "PACKET",
};

// The packet sockets, newest first. Device events, binding and /proc walk it
// under the mutex (never under RTNL's partner locks the other way round).
constinit DEFINE_MUTEX(sklist_lock);  // guards: packet_sklist
constinit LIST_HEAD(packet_sklist);

}  // namespace

// Does nothing if the hook is already running, so callers need not check. In a fanout group the
// socket is linked into the group and its own hook is not added to the device layer.
void register_prot_hook(struct sock* sk) {
    pkt_sock* po = pkt_sk(sk);
    if (test_bit(PKT_HOOK_RUNNING, &po->flags)) return;
    if (po->fanout)
        __fanout_link(sk);
    else
        dev_add_pack(&po->hook);
    // The hook points at the socket, so the socket must not be freed while frames can still arrive
    // through it.
    sock_hold(sk);
    set_bit(PKT_HOOK_RUNNING, &po->flags);
}

// With `wait`, no receive handler of the socket runs any more on return;
// hook_lock is let go meanwhile.
void __unregister_prot_hook(struct sock* sk, bool wait) {
    pkt_sock* po = pkt_sk(sk);
    if (!test_bit(PKT_HOOK_RUNNING, &po->flags)) return;
    clear_bit(PKT_HOOK_RUNNING, &po->flags);
    if (po->fanout)
        __fanout_unlink(sk);
    else
        __dev_remove_pack(&po->hook);
    // Drops the hook's reference without a check for zero, so the caller must hold another one.
    __sock_put(sk);
    if (wait) {
        // synchronize_net can sleep, which is not allowed under a spinlock. Other holders of
        // hook_lock can get in before it is retaken.
        spin_unlock(&po->hook_lock);
        synchronize_net();
        spin_lock(&po->hook_lock);
    }
}

// Returns the bound device with a reference the caller must drop, or null if there is none.
net_device* packet_cached_dev_get(pkt_sock* po) {
    rcu_read_lock();
    net_device* dev = __atomic_load_n(&po->cached_device, __ATOMIC_RELAXED);
    // Taken inside the RCU section, so the device cannot be freed between loading the pointer and
    // counting the reference.
    if (dev) dev_hold(dev);
    rcu_read_unlock();
    return dev;
}

namespace {

// Binds to `dev` (its reference passes to the hook; none: every device) and
// `proto`. A device that is down leaves ENETDOWN pending on the socket; the
// hook starts when it comes up.
int packet_do_bind(struct sock* sk, net_device* dev, u16 proto) {
    pkt_sock* po = pkt_sk(sk);
    lock_sock(sk);
    spin_lock(&po->hook_lock);
    // A group member stays bound as the group is (joining takes
    // hook_lock too).
    if (po->fanout) {
        spin_unlock(&po->hook_lock);
        release_sock(sk);
        // The reference to `dev` was handed over by the caller, so the paths that do not keep it
        // have to drop it.
        if (dev) dev_put(dev);
        return -EINVAL;
    }
    // A socket whose device went away is bound anew even to the same
    // protocol on every device.
    const bool changed = proto != po->hook.type || dev != po->hook.dev || po->bound_ifindex < 0;
    // Binding again to the same device and protocol leaves the hook running, so no frames are
    // missed; only the extra device reference is dropped.
    if (changed) {
        __unregister_prot_hook(sk, true);
        po->bound_proto = proto;
        po->hook.type = proto;
        if (po->hook.dev) dev_put(po->hook.dev);
        po->hook.dev = dev;
        // Zero stands for every device. Device indexes start at 1, so packet_notifier never
        // matches such a socket.
        po->bound_ifindex = dev ? dev->ifindex : 0;
        // Borrows the reference held by hook.dev, so it must be cleared before that one is
        // dropped.
        __atomic_store_n(&po->cached_device, dev, __ATOMIC_RELAXED);
    } else if (dev) {
        dev_put(dev);
    }
    // With protocol 0 the hook stays off and the socket receives nothing until a later bind names
    // a protocol.
    if (proto && changed) {
        if (!dev || (dev->flags & IFF_UP)) {
            register_prot_hook(sk);
        } else {
            // The bind itself still succeeds; the program learns of the state through the pending
            // error.
            sk->sk_err = ENETDOWN;
            if (!sock_flag(sk, SOCK_DEAD)) sk->sk_error_report(sk);
        }
    }
    spin_unlock(&po->hook_lock);
    release_sock(sk);
    return 0;
}

// Index 0 binds to every device, and protocol 0 keeps the socket's present protocol. The device
// reference taken here passes to packet_do_bind, which disposes of it on every path.
int packet_bind(socket* sock, sockaddr* uaddr, int len) {
    auto* sll = reinterpret_cast<sockaddr_ll*>(uaddr);
    struct sock* sk = sock->sk;
    if (len < static_cast<int>(sizeof(sockaddr_ll)) || sll->sll_family != AF_PACKET) return -EINVAL;
    net_device* dev = nullptr;
    if (sll->sll_ifindex) {
        dev = dev_get_by_index(&init_net, sll->sll_ifindex);
        if (!dev) return -ENODEV;
    }
    return packet_do_bind(sk, dev, sll->sll_protocol ? sll->sll_protocol : pkt_sk(sk)->bound_proto);
}

int packet_bind_spkt(socket* sock, sockaddr* uaddr, int len) {
    // The address must end exactly where the protocol field would start, so this bind cannot
    // change the protocol given at creation.
    if (len != static_cast<int>(offsetof(sockaddr_pkt, spkt_protocol))) return -EINVAL;
    char name[15];
    memcpy(name, reinterpret_cast<sockaddr_pkt*>(uaddr)->spkt_device, 14);
    // A name may fill all 14 bytes without a terminator, hence the buffer of 15.
    name[14] = '\0';
    net_device* dev = dev_get_by_name(&init_net, name);
    if (!dev) return -ENODEV;
    return packet_do_bind(sock->sk, dev, pkt_sk(sock->sk)->bound_proto);
}

// Reports the bound address. The returned length depends on the hardware address: 12 bytes up to
// sll_addr plus 6 for Ethernet give 18. With index 0 or -1 no device is found and the length is
// 12.
int packet_getname(socket* sock, sockaddr* uaddr, int* len, int peer) {
    if (peer) return -EOPNOTSUPP;
    pkt_sock* po = pkt_sk(sock->sk);
    auto* sll = reinterpret_cast<sockaddr_ll*>(uaddr);
    sll->sll_family = AF_PACKET;
    sll->sll_ifindex = po->bound_ifindex;
    sll->sll_protocol = po->bound_proto;
    sll->sll_pkttype = 0;
    // Keeps the device alive while its address is copied, without taking a reference.
    rcu_read_lock();
    net_device* dev = dev_get_by_index_rcu(&init_net, po->bound_ifindex);
    if (dev) {
        sll->sll_hatype = dev->type;
        sll->sll_halen = dev->addr_len;
        memcpy(sll->sll_addr, dev->dev_addr, dev->addr_len);
    } else {
        sll->sll_hatype = 0;
        sll->sll_halen = 0;
    }
    rcu_read_unlock();
    *len = static_cast<int>(offsetof(sockaddr_ll, sll_addr)) + sll->sll_halen;
    return 0;
}

int packet_getname_spkt(socket* sock, sockaddr* uaddr, int* len, int peer) {
    if (peer) return -EOPNOTSUPP;
    auto* spkt = reinterpret_cast<sockaddr_pkt*>(uaddr);
    spkt->spkt_family = AF_PACKET;
    // Clears the whole field first, so no stale bytes follow a short name and an unbound socket
    // reports an empty one.
    memset(spkt->spkt_device, 0, sizeof spkt->spkt_device);
    rcu_read_lock();
    net_device* dev = dev_get_by_index_rcu(&init_net, pkt_sk(sock->sk)->bound_ifindex);
    if (dev) strlcpy(reinterpret_cast<char*>(spkt->spkt_device), dev->name, sizeof spkt->spkt_device);
    rcu_read_unlock();
    *len = static_cast<int>(offsetof(sockaddr_pkt, spkt_protocol));
    return 0;
}

// Takes the socket apart in a fixed order: list, hook, device, memberships, rings, fanout group.
// Only then does it wait for handlers and free what is left. A second call finds sock->sk null and
// returns 0.
int packet_release(socket* sock) {
    struct sock* sk = sock->sk;
    if (!sk) return 0;
    pkt_sock* po = pkt_sk(sk);
    mutex_lock(&sklist_lock);
    // Device events can no longer find the socket after this, so none can switch its hook on
    // again.
    list_del(&po->list);
    mutex_unlock(&sklist_lock);
    __sock_put(sk);
    // The usage counters are kept per CPU, so bottom halves are held off during the update.
    local_bh_disable();
    sock_prot_inuse_add(sk->sk_prot, -1);
    local_bh_enable();

    spin_lock(&po->hook_lock);
    // No wait here, as the single synchronize_net further down covers running handlers.
    __unregister_prot_hook(sk, false);
    // Cleared before the reference is dropped, so packet_cached_dev_get does not pick up a device
    // this socket no longer holds.
    __atomic_store_n(&po->cached_device, nullptr, __ATOMIC_RELAXED);
    if (po->hook.dev) {
        dev_put(po->hook.dev);
        po->hook.dev = nullptr;
    }
    spin_unlock(&po->hook_lock);
    packet_flush_mclist(sk);

    lock_sock(sk);
    const tpacket_req3 none = {};
    // The transmit ring first: frames of it may still be in flight, and
    // removing the receive ring first would move its view under them.
    if (po->tx_ring.blocks) (void)packet_set_ring(sk, &none, true, true);
    if (po->rx_ring.blocks) (void)packet_set_ring(sk, &none, true, false);
    release_sock(sk);
    // Must follow the unhooking above, which reads po->fanout to decide how to unlink the socket.
    fanout_release(sk);

    // No receive handler may still hold the socket past this point.
    synchronize_net();
    sock_orphan(sk);
    sock->sk = nullptr;
    // Purged after the wait, because a running handler could still have queued a frame before it.
    skb_queue_purge(&sk->sk_receive_queue);
    sock_put(sk);
    return 0;
}

// Runs once the last reference is gone. The receive queue was emptied in packet_release, so
// receive memory still charged here points to a lost buffer.
void packet_sock_destruct(struct sock* sk) {
    skb_queue_purge(&sk->sk_error_queue);
    WARN_ON(atomic_read(&sk->sk_rmem_alloc));
    WARN_ON(atomic_read(&sk->sk_wmem_alloc) > 1);
    if (!sock_flag(sk, SOCK_DEAD)) pr_err("Attempt to release alive packet socket: %p\n", static_cast<void*>(sk));
}

// Serves SOCK_RAW and SOCK_DGRAM sockets.
const socket_ops packet_ops = {
    .family = AF_PACKET,
    .owner = nullptr,
    .release = packet_release,
    .bind = packet_bind,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname,
    .poll = packet_poll,
    .ioctl = packet_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = packet_setsockopt,
    .getsockopt = packet_getsockopt,
    .sendmsg = packet_sendmsg,
    .recvmsg = packet_recvmsg,
    .mmap = packet_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

// Serves SOCK_PACKET. It refuses options and mmap, so these sockets have no ring and the plain
// datagram_poll is enough. Release and receive are shared with the table above.
const socket_ops packet_ops_spkt = {
    .family = AF_PACKET,
    .owner = nullptr,
    .release = packet_release,
    .bind = packet_bind_spkt,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname_spkt,
    .poll = datagram_poll,
    .ioctl = packet_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = packet_sendmsg_spkt,
    .recvmsg = packet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

// Needs CAP_NET_RAW in addition to a supported type. A nonzero protocol starts reception on every
// device at once, even before a bind; with 0 the socket stays silent.
int packet_create(net* ns, socket* sock, int protocol, int) {
    if (!capable(CAP_NET_RAW)) return -EPERM;
    if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET) return -ESOCKTNOSUPPORT;
    sock->state = SS_UNCONNECTED;
    // packet_proto's obj_size makes this allocation large enough for the pkt_sock that pkt_sk
    // returns.
    struct sock* sk = sk_alloc(ns, AF_PACKET, GFP_KERNEL, &packet_proto);
    if (!sk) return -ENOBUFS;
    const bool spkt = sock->type == SOCK_PACKET;
    sock->ops = spkt ? &packet_ops_spkt : &packet_ops;
    sock_init_data(sock, sk);
    pkt_sock* po = pkt_sk(sk);
    sk->sk_family = AF_PACKET;
    sk->sk_destruct = packet_sock_destruct;
    // The protocol argument is taken as it comes, in network byte order.
    const u16 proto = static_cast<u16>(protocol);
    po->bound_proto = proto;
    po->xmit_fn = dev_queue_xmit;
    po->cached_device = nullptr;
    spin_lock_init(&po->hook_lock);
    mutex_init(&po->pg_vec_lock);
    // Must be set before the hook is registered, as frames can arrive before this function
    // returns.
    po->hook.func = spkt ? packet_rcv_spkt : packet_rcv;
    po->hook.af_packet_priv = sk;
    if (proto) {
        po->hook.type = proto;
        spin_lock(&po->hook_lock);
        register_prot_hook(sk);
        spin_unlock(&po->hook_lock);
    }
    mutex_lock(&sklist_lock);
    // The list's own reference, dropped in packet_release.
    sock_hold(sk);
    list_add(&po->list, &packet_sklist);
    mutex_unlock(&sklist_lock);
    local_bh_disable();
    sock_prot_inuse_add(&packet_proto, 1);
    local_bh_enable();
    return 0;
}

const family_ops packet_family_ops = {
    .family = AF_PACKET,
    .create = packet_create,
    .owner = nullptr,
};

// A device going down takes the hooks bound to it away (with ENETDOWN for
// their sockets); coming up brings them back; going away leaves the
// sockets bound to index -1 and drops every socket's memberships of it.
int packet_notifier(notifier*, unsigned long event, void* info) {
    net_device* dev = netdev_notifier_info_to_dev(info);
    if (event != NETDEV_UP && event != NETDEV_DOWN && event != NETDEV_UNREGISTER) return NOTIFY_DONE;
    mutex_lock(&sklist_lock);
    pkt_sock* po;
    list_for_each_entry(po, &packet_sklist, list) {
        // Notifiers run under RTNL, which guards the memberships.
        if (event == NETDEV_UNREGISTER) packet_dev_mclist_delete(dev, &po->memberships);
        // Sockets bound to every device (0) or to one that is gone (-1) are unaffected by the
        // events below.
        if (po->bound_ifindex != dev->ifindex) continue;
        struct sock* sk = &po->sk;
        spin_lock(&po->hook_lock);
        if (event == NETDEV_UP) {
            if (po->bound_proto) register_prot_hook(sk);
        } else {
            // Only a running hook reports ENETDOWN, so a device that goes down and is then removed
            // raises the error once.
            if (test_bit(PKT_HOOK_RUNNING, &po->flags)) {
                __unregister_prot_hook(sk, false);
                sk->sk_err = ENETDOWN;
                if (!sock_flag(sk, SOCK_DEAD)) sk->sk_error_report(sk);
            }
            if (event == NETDEV_UNREGISTER) {
                __atomic_store_n(&po->cached_device, nullptr, __ATOMIC_RELAXED);
                // No device has this index, so later events pass the socket by, and packet_do_bind
                // treats the next bind as a change even if protocol and device look the same.
                po->bound_ifindex = -1;
                if (po->hook.dev) dev_put(po->hook.dev);
                po->hook.dev = nullptr;
            }
        }
        spin_unlock(&po->hook_lock);
    }
    mutex_unlock(&sklist_lock);
    return NOTIFY_DONE;
}

notifier packet_netdev_notifier = {.notifier_call = packet_notifier, .next = nullptr, .priority = 0};

// /proc/net/packet: the list mutex is held from start to stop.

void* packet_seq_start(seq_file*, loff_t* pos) {
    mutex_lock(&sklist_lock);
    if (*pos == 0) return SEQ_HEAD_TOKEN;
    loff_t i = 1;
    pkt_sock* po;
    list_for_each_entry(po, &packet_sklist, list) {
        if (i++ == *pos) return po;
    }
    return nullptr;
}

void* packet_seq_next(seq_file*, void* v, loff_t* pos) {
    // Advanced even at the end of the list, so the next start continues past the last socket and
    // does not show it again.
    ++*pos;
    list_link* next = v == SEQ_HEAD_TOKEN ? packet_sklist.next : static_cast<pkt_sock*>(v)->list.next;
    return next == &packet_sklist ? nullptr : container_of(next, pkt_sock, list);
}

// seq_file also calls this after start returned null, so the unlock always matches the lock.
void packet_seq_stop(seq_file*, void*) { mutex_unlock(&sklist_lock); }

int packet_seq_show(seq_file* seq, void* v) {
    if (v == SEQ_HEAD_TOKEN) {
        seq_puts(seq, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
        return 0;
    }
    auto* po = static_cast<pkt_sock*>(v);
    struct sock* sk = &po->sk;
    // The protocol is stored in network byte order and converted for display. The reference count
    // includes the one held by the list and, for a running hook, one more.
    seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", static_cast<void*>(sk),
               atomic_read(&sk->sk_refcnt), sk->sk_type, ntohs(po->bound_proto), po->bound_ifindex,
               test_bit(PKT_HOOK_RUNNING, &po->flags) ? 1 : 0, static_cast<unsigned>(atomic_read(&sk->sk_rmem_alloc)),
               shown_id(sock_i_uid(sk)), sock_i_ino(sk));
    return 0;
}

const seq_operations packet_seq_ops = {
    .start = packet_seq_start,
    .stop = packet_seq_stop,
    .next = packet_seq_next,
    .show = packet_seq_show,
};

int packet_seq_open(inode* i, file* f) { return seq_open_net(i, f, &packet_seq_ops, 0); }

const file_operations packet_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = packet_seq_open,
    .release = seq_release_net,
};

// The socket list itself is the one namespace's, set up statically.
int packet_net_init(net* ns) { return proc_create("packet", 0, ns->proc_net, &packet_seq_fops) ? 0 : -ENOMEM; }

void packet_net_exit(net* ns) { remove_proc_entry("packet", ns->proc_net); }

pernet_operations packet_net_ops = {
    .list = LIST_HEAD_INIT(packet_net_ops.list),
    .init = packet_net_init,
    .exit = packet_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

int packet_init() {
    // Comes before sock_register, because from that point programs can create sockets, and
    // packet_create allocates them from packet_proto.
    if (int rc = proto_register(&packet_proto, 0)) return rc;
    if (int rc = sock_register(&packet_family_ops)) return rc;
    if (int rc = register_pernet_subsys(&packet_net_ops)) return rc;
    if (int rc = register_netdevice_notifier(&packet_netdev_notifier)) return rc;
    return 0;
}

}  // namespace

// Takes down what the start-up set up.
void packet_exit() {
    (void)unregister_netdevice_notifier(&packet_netdev_notifier);
    unregister_pernet_subsys(&packet_net_ops);
    // Creation of new sockets is stopped before packet_proto, which they are allocated from, is
    // withdrawn.
    sock_unregister(AF_PACKET);
    proto_unregister(&packet_proto);
}

device_initcall(packet_init);
