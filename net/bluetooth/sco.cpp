// Voice sockets: one sequenced-packet socket per SCO or eSCO link; each
// send is one voice payload for the controller, each received voice packet
// one datagram. Outgoing sockets make their link; listening sockets get a
// child for each link a remote device opens to their controller.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/errno.h>
#include <net/net_namespace.h>
#include <uapi/ulvek/fcntl.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/sched.h>
#include <ulvek/debugfs.h>
#include <ulvek/fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <asm/uaccess.h>

#include "hci_internal.h"

#include <ulvek/moduleparam.h>

// Outgoing voice links are plain SCO even on an eSCO-capable controller.
bool disable_esco;
module_param_prefixed(bluetooth, disable_esco, disable_esco, bool, 0644);

namespace {

constexpr int SOL_SCO = 17;
constexpr int SCO_OPTIONS = 0x01;
constexpr int SCO_CONNINFO = 0x02;
constexpr int SOL_BLUETOOTH = 274;
constexpr int BT_DEFER_SETUP = 7;
constexpr int BT_VOICE = 11;
constexpr u16 BT_VOICE_TRANSPARENT = 0x0003;
constexpr u16 BT_VOICE_CVSD_16BIT = 0x0060;
constexpr long kConnectTimeoutMs = 40000;

struct sockaddr_sco {
    u16 sco_family;
    bdaddr_t sco_bdaddr;
} __attribute__((packed));
static_assert(sizeof(sockaddr_sco) == 8);

// The socket's side of one voice link.
struct sco_conn {
    hci_conn* hcon;
    struct sock* sk;  // its one socket, or none
    unsigned mtu;
};

struct sco_pinfo {
    bt_sock bt;
    bdaddr_t src, dst;
    u16 setting;
    sco_conn* conn;
};
sco_pinfo* sco_pi(struct sock* sk) { return reinterpret_cast<sco_pinfo*>(sk); }

bt_sock_list sco_sk_list = {LIST_HEAD_INIT(sco_sk_list.head), RWLOCK_UNLOCKED};
// Guards the pairing of sockets and links.
spinlock sco_lock = SPINLOCK_UNLOCKED;

proto sco_proto = {
    .obj_size = sizeof(sco_pinfo),
    .name = "SCO",
};

struct sco_guard {
    sco_guard() { spin_lock_irqsave(&sco_lock, flags); }
    ~sco_guard() { spin_unlock_irqrestore(&sco_lock, flags); }
    unsigned long flags;
};

void set_state(struct sock* sk, u8 state, int err = 0) {
    sk->sk_state = state;
    if (err) sk->sk_err = err;
    sk->sk_state_change(sk);
}

// The last of a socket no file holds.
void sco_sock_kill(struct sock* sk) {
    bt_sock_unlink(&sco_sk_list, sk);
    sock_set_flag(sk, SOCK_DEAD);
    skb_queue_purge(&sk->sk_receive_queue);
    sock_put(sk);
}

sco_conn* sco_conn_add(hci_conn* hcon) {
    if (auto* c = static_cast<sco_conn*>(hcon->sco_data)) return c;
    auto* c = static_cast<sco_conn*>(kzalloc(sizeof(sco_conn), GFP_KERNEL));
    if (!c) return nullptr;
    c->hcon = hcon;
    c->mtu = hcon->hdev->sco_mtu ? hcon->hdev->sco_mtu : 60;
    hcon->sco_data = c;
    return c;
}

// The link went (or never came): its socket learns why.
void sco_conn_del(hci_conn* hcon, int err) {
    auto* c = static_cast<sco_conn*>(hcon->sco_data);
    if (!c) return;
    struct sock* sk;
    {
        sco_guard g;
        sk = c->sk;
        if (sk) sco_pi(sk)->conn = nullptr;
        c->sk = nullptr;
        hcon->sco_data = nullptr;
    }
    if (sk) {
        sk_stop_timer(sk, &sk->sk_timer);
        set_state(sk, BT_CLOSED, err);
        // A child nobody accepted ends here, unless an accept or its
        // listener's close took it off the queue first.
        if (bt_accept_unlink(sk)) sco_sock_kill(sk);
    }
    kfree(c);
}

// A listener for the controller's address: an exact match first, else
// one bound to any address.
struct sock* sco_get_listener(const bdaddr_t* src) {
    struct sock* any = nullptr;
    read_lock(&sco_sk_list.lock);
    for (bt_sock* b : list_entries<&bt_sock::node>(&sco_sk_list.head)) {
        if (b->sk.sk_state != BT_LISTEN) continue;
        if (bacmp_eq(&sco_pi(&b->sk)->src, src)) {
            read_unlock(&sco_sk_list.lock);
            return &b->sk;
        }
        if (bdaddr_is_any(&sco_pi(&b->sk)->src)) any = &b->sk;
    }
    read_unlock(&sco_sk_list.lock);
    return any;
}

// The socket's connect time ran out before its link came: the waiter
// (or a later poll) sees ETIMEDOUT. Drops the timer's reference.
void sco_sock_timeout(unsigned long data) {
    struct sock* sk = reinterpret_cast<struct sock*>(data);
    sk->sk_err = ETIMEDOUT;
    sk->sk_state_change(sk);
    sock_put(sk);
}

void sco_sock_init(struct sock* sk, socket* sock) {
    sock_init_data(sock, sk);
    setup_timer(&sk->sk_timer, sco_sock_timeout, reinterpret_cast<unsigned long>(sk));
    sk->sk_state = BT_OPEN;
    sk->sk_sndtimeo = static_cast<long>(msecs_to_jiffies(kConnectTimeoutMs));
    sco_pinfo* pi = sco_pi(sk);
    INIT_LIST_HEAD(&pi->bt.node);
    INIT_LIST_HEAD(&pi->bt.accept_q);
    pi->bt.parent = nullptr;
    pi->src = pi->dst = BDADDR_ANY_VALUE;
    pi->setting = BT_VOICE_CVSD_16BIT;
    pi->conn = nullptr;
    bt_sock_link(&sco_sk_list, sk);
}

// Under the socket lock: the link is let go (its hold dropped, so the
// core ends it).
void sco_sock_close(struct sock* sk) {
    sco_pinfo* pi = sco_pi(sk);
    sk_stop_timer(sk, &sk->sk_timer);
    if (sk->sk_state == BT_LISTEN) {
        // Children never accepted go with their listener.
        while (struct sock* child = bt_accept_dequeue(sk, nullptr)) {
            if (!bt_accept_unlink(child)) continue;  // their link's end took it
            sco_sock_close(child);
            sco_sock_kill(child);
        }
    }
    hci_conn* hcon = nullptr;
    {
        sco_guard g;
        if (sco_conn* c = pi->conn) {
            hcon = c->hcon;
            c->sk = nullptr;
            pi->conn = nullptr;
        }
    }
    if (hcon) {
        hci_dev* hdev = hcon->hdev;
        mutex_lock(&hdev->lock);
        hci_conn_drop(hcon);
        mutex_unlock(&hdev->lock);
    }
    sk->sk_state = BT_CLOSED;
}

int sco_sock_release(socket* sock) {
    struct sock* sk = sock->sk;
    if (!sk) return 0;
    lock_sock(sk);
    sco_sock_close(sk);
    release_sock(sk);
    bt_sock_unlink(&sco_sk_list, sk);
    sock_orphan(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    sock->sk = nullptr;
    sock_put(sk);
    return 0;
}

// Both directions end and the link is let go; with lingering on, the
// caller waits (up to the linger time) for the socket to close.
int sco_sock_shutdown(socket* sock, int) {
    struct sock* sk = sock->sk;
    if (!sk) return 0;
    sock_hold(sk);
    lock_sock(sk);
    int err = 0;
    if (!sk->sk_shutdown) {
        sk->sk_shutdown = SHUTDOWN_MASK;
        sco_sock_close(sk);
        sk->sk_state_change(sk);
        if (sock_flag(sk, SOCK_LINGER) && sk->sk_lingertime && !(current->flags & PF_EXITING))
            err = bt_sock_wait_state(sk, BT_CLOSED, sk->sk_lingertime);
    }
    release_sock(sk);
    sock_put(sk);
    return err;
}

int sco_sock_bind(socket* sock, sockaddr* addr, int len) {
    if (!addr || len < 2 || addr->sa_family != AF_BLUETOOTH) return -EINVAL;
    sockaddr_sco sa = {};
    memcpy(&sa, addr, min(static_cast<size_t>(len), sizeof sa));
    struct sock* sk = sock->sk;
    lock_sock(sk);
    int err = 0;
    if (sk->sk_state != BT_OPEN)
        err = -EBADFD;
    else {
        bacpy(&sco_pi(sk)->src, &sa.sco_bdaddr);
        sk->sk_state = BT_BOUND;
    }
    release_sock(sk);
    return err;
}

int sco_sock_listen(socket* sock, int backlog) {
    struct sock* sk = sock->sk;
    lock_sock(sk);
    int err = 0;
    if (sk->sk_state != BT_BOUND) {
        err = -EBADFD;
    } else {
        write_lock(&sco_sk_list.lock);
        for (bt_sock* b : list_entries<&bt_sock::node>(&sco_sk_list.head))
            if (&b->sk != sk && b->sk.sk_state == BT_LISTEN && bacmp_eq(&sco_pi(&b->sk)->src, &sco_pi(sk)->src))
                err = -EADDRINUSE;
        if (!err) {
            sk->sk_max_ack_backlog = static_cast<u32>(backlog);
            sk->sk_ack_backlog = 0;
            sk->sk_state = BT_LISTEN;
        }
        write_unlock(&sco_sk_list.lock);
    }
    release_sock(sk);
    return err;
}

// Waits until `done(sk)` with the time-out; 0, or the error.
template <typename F>
int sco_wait(struct sock* sk, long timeo, F done) {
    DEFINE_WAIT(w);
    int err = 0;
    for (;;) {
        prepare_to_wait(sk_sleep(sk), &w, TASK_INTERRUPTIBLE);
        if (done(sk)) break;
        if (!timeo) {
            err = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            err = -EINTR;
            break;
        }
        release_sock(sk);
        timeo = schedule_timeout(timeo);
        lock_sock(sk);
    }
    finish_wait(sk_sleep(sk), &w);
    return err;
}

int sco_sock_accept(socket* sock, socket* newsock, int flags) {
    struct sock* sk = sock->sk;
    lock_sock(sk);
    if (sk->sk_state != BT_LISTEN) {
        release_sock(sk);
        return -EBADFD;
    }
    struct sock* child = nullptr;
    int err = sco_wait(sk, sock_rcvtimeo(sk, flags & O_NONBLOCK), [&](struct sock*) {
        child = bt_accept_dequeue(sk, newsock);
        return child || sk->sk_state != BT_LISTEN;
    });
    release_sock(sk);
    if (!child) return err ? err : -EBADFD;
    newsock->ops = sock->ops;
    newsock->state = SS_CONNECTED;
    return 0;
}

int sco_sock_connect(socket* sock, sockaddr* addr, int len, int flags) {
    if (!addr || len < static_cast<int>(sizeof(sockaddr_sco)) || addr->sa_family != AF_BLUETOOTH) return -EINVAL;
    sockaddr_sco sa;
    memcpy(&sa, addr, sizeof sa);
    struct sock* sk = sock->sk;
    sco_pinfo* pi = sco_pi(sk);
    lock_sock(sk);
    if (sk->sk_state != BT_OPEN && sk->sk_state != BT_BOUND) {
        release_sock(sk);
        return -EBADFD;
    }
    bacpy(&pi->dst, &sa.sco_bdaddr);
    hci_dev* hdev = hci_get_route(&pi->dst, &pi->src);
    if (!hdev) {
        release_sock(sk);
        return -EHOSTUNREACH;
    }
    int err = 0;
    mutex_lock(&hdev->lock);
    const bool esco = hdev->features[0][3] & 0x80;
    if (pi->setting == BT_VOICE_TRANSPARENT && !(esco && (hdev->features[0][2] & 0x08))) {
        err = -EOPNOTSUPP;
    } else {
        hci_conn* hcon =
            hci_connect_sco(hdev, esco && !read_once(disable_esco) ? ESCO_LINK : SCO_LINK, &pi->dst, pi->setting);
        if (IS_ERR(hcon)) {
            err = static_cast<int>(PTR_ERR(hcon));
        } else if (sco_conn* c = sco_conn_add(hcon); !c) {
            hci_conn_drop(hcon);
            err = -ENOMEM;
        } else {
            sco_guard g;
            if (c->sk) {
                err = -EBUSY;
            } else {
                c->sk = sk;
                pi->conn = c;
                bacpy(&pi->src, &hdev->bdaddr);
                sk->sk_state = hcon->state == BT_CONN_CONNECTED ? BT_CONNECTED : BT_CONNECT;
                // The link has the send time-out to come up.
                if (sk->sk_state == BT_CONNECT) sk_reset_timer(sk, &sk->sk_timer, jiffies + sk->sk_sndtimeo);
            }
        }
        if (err == -EBUSY) hci_conn_drop(hcon);
    }
    mutex_unlock(&hdev->lock);
    hci_dev_put(hdev);
    if (!err)
        err = sco_wait(sk, sock_sndtimeo(sk, flags & O_NONBLOCK), [](struct sock* s) {
            return s->sk_state == BT_CONNECTED || s->sk_state == BT_CLOSED || s->sk_err;
        });
    if (err == -EAGAIN) err = -EINPROGRESS;
    if (!err && sk->sk_state != BT_CONNECTED) err = sk->sk_err ? -xchg(&sk->sk_err, 0) : -ECONNREFUSED;
    release_sock(sk);
    return err;
}

int sco_sock_getname(socket* sock, sockaddr* addr, int* len, int peer) {
    sco_pinfo* pi = sco_pi(sock->sk);
    sockaddr_sco sa = {};
    sa.sco_family = AF_BLUETOOTH;
    bacpy(&sa.sco_bdaddr, peer ? &pi->dst : &pi->src);
    memcpy(addr, &sa, sizeof sa);
    *len = sizeof sa;
    return 0;
}

// A payload's buffer, charged to the socket's send room (a writer faster
// than the air waits, or gets EAGAIN); the socket lock is let go while
// it waits.
skbuff* alloc_send(struct sock* sk, size_t len, int nb, int* err) {
    release_sock(sk);
    skbuff* skb = sock_alloc_send_skb(sk, static_cast<u32>(len + 8), nb, err);
    lock_sock(sk);
    if (!skb) return nullptr;
    skb_reserve(skb, 8);
    if (sk->sk_shutdown || sk->sk_err || sk->sk_state != BT_CONNECTED || !sco_pi(sk)->conn) {
        *err = sk->sk_err ? -xchg(&sk->sk_err, 0) : -ECONNRESET;
        kfree_skb(skb);
        return nullptr;
    }
    return skb;
}

int sco_sock_sendmsg(kiocb*, socket* sock, msghdr* msg, size_t len) {
    struct sock* sk = sock->sk;
    if (sk->sk_err) return -xchg(&sk->sk_err, 0);
    if (msg->msg_flags & MSG_OOB) return -EOPNOTSUPP;
    lock_sock(sk);
    int err = static_cast<int>(len), alloc_err = 0;
    sco_conn* c = sco_pi(sk)->conn;
    if (sk->sk_state != BT_CONNECTED || !c) {
        err = -ENOTCONN;
    } else if (len > c->mtu) {
        err = -EINVAL;
    } else if (skbuff* skb = alloc_send(sk, len, msg->msg_flags & MSG_DONTWAIT, &alloc_err); !skb) {
        err = alloc_err;
    } else if (copy_from_iter(skb_put(skb, static_cast<u32>(len)), static_cast<u32>(len), &msg->msg_iter) != len) {
        kfree_skb(skb);
        err = -EFAULT;
    } else {
        hci_send_sco(sco_pi(sk)->conn->hcon, skb);  // the link may have changed while we waited for room
    }
    release_sock(sk);
    return err;
}

int sco_sock_recvmsg(kiocb*, socket* sock, msghdr* msg, size_t len, int flags) {
    struct sock* sk = sock->sk;
    lock_sock(sk);
    if (sk->sk_state == BT_CONNECT2 && test_bit(BT_SK_DEFER_SETUP, &bt_sk(sk)->flags)) {
        if (sco_conn* c = sco_pi(sk)->conn) {
            hci_dev* hdev = c->hcon->hdev;
            mutex_lock(&hdev->lock);
            hci_sco_accept_deferred(c->hcon, sco_pi(sk)->setting);
            mutex_unlock(&hdev->lock);
        }
        sk->sk_state = BT_CONFIG;
        release_sock(sk);
        return 0;
    }
    release_sock(sk);
    return bt_sock_recvmsg(sk, msg, len, flags, nullptr);
}

int sco_sock_setsockopt(socket* sock, int, int optname, char* optval, unsigned optlen) {
    struct sock* sk = sock->sk;
    if (optname == BT_DEFER_SETUP) {
        u32 v = 0;
        if (copy_from_user(&v, optval, min(optlen, 4u))) return -EFAULT;
        lock_sock(sk);
        const bool ok = sk->sk_state == BT_BOUND || sk->sk_state == BT_LISTEN;
        if (ok && v)
            set_bit(BT_SK_DEFER_SETUP, &bt_sk(sk)->flags);
        else if (ok)
            clear_bit(BT_SK_DEFER_SETUP, &bt_sk(sk)->flags);
        release_sock(sk);
        return ok ? 0 : -EINVAL;
    }
    if (optname != BT_VOICE) return -ENOPROTOOPT;
    lock_sock(sk);
    int err = 0;
    // A deferred link takes the voice setting its user gives before accepting.
    const bool deferred = sk->sk_state == BT_CONNECT2;
    if (sk->sk_state != BT_OPEN && sk->sk_state != BT_BOUND && !deferred) {
        err = -EINVAL;
    } else {
        u16 v = sco_pi(sk)->setting;
        if (copy_from_user(&v, optval, min(optlen, 2u)))
            err = -EFAULT;
        else if (v != BT_VOICE_TRANSPARENT && v != BT_VOICE_CVSD_16BIT)
            err = -EINVAL;
        else
            sco_pi(sk)->setting = v;
    }
    release_sock(sk);
    return err;
}

int sco_sock_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen) {
    struct sock* sk = sock->sk;
    int len;
    if (get_user(len, optlen)) return -EFAULT;
    if (len < 0) return -EINVAL;
    lock_sock(sk);
    int err = 0;
    u8 buf[8] = {};
    unsigned n = 0;
    sco_conn* c = sco_pi(sk)->conn;
    const bool deferred = sk->sk_state == BT_CONNECT2 && test_bit(BT_SK_DEFER_SETUP, &bt_sk(sk)->flags);
    if (level == SOL_SCO && (optname == SCO_OPTIONS || optname == SCO_CONNINFO)) {
        if ((sk->sk_state != BT_CONNECTED && !deferred) || !c) {
            err = -ENOTCONN;
        } else if (optname == SCO_OPTIONS) {
            put_le16(static_cast<u16>(c->mtu), buf);
            n = 2;
        } else {
            put_le16(c->hcon->handle, buf);
            memcpy(buf + 2, c->hcon->link ? c->hcon->link->peer_class : c->hcon->peer_class, 3);
            n = 6;
        }
    } else if (level != SOL_SCO && optname == BT_VOICE) {
        put_le16(sco_pi(sk)->setting, buf);
        n = 2;
    } else if (optname == BT_DEFER_SETUP) {
        if (sk->sk_state != BT_BOUND && sk->sk_state != BT_LISTEN)
            err = -EINVAL;
        else
            put_le32(test_bit(BT_SK_DEFER_SETUP, &bt_sk(sk)->flags) ? 1 : 0, buf);
        n = 4;
    } else {
        err = -ENOPROTOOPT;
    }
    release_sock(sk);
    if (err) return err;
    n = min(n, static_cast<unsigned>(len));
    if (copy_to_user(optval, buf, n) || put_user(static_cast<int>(n), optlen)) return -EFAULT;
    return 0;
}

const socket_ops sco_sock_ops = {
    .family = PF_BLUETOOTH,
    .owner = nullptr,
    .release = sco_sock_release,
    .bind = sco_sock_bind,
    .connect = sco_sock_connect,
    .socketpair = sock_no_socketpair,
    .accept = sco_sock_accept,
    .getname = sco_sock_getname,
    .poll = bt_sock_poll,
    .ioctl = bt_sock_ioctl,
    .listen = sco_sock_listen,
    .shutdown = sco_sock_shutdown,
    .setsockopt = sco_sock_setsockopt,
    .getsockopt = sco_sock_getsockopt,
    .sendmsg = sco_sock_sendmsg,
    .recvmsg = sco_sock_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

int sco_sock_create(net* ns, socket* sock, int protocol, int) {
    if (sock->type != SOCK_SEQPACKET) return -ESOCKTNOSUPPORT;
    sock->ops = &sco_sock_ops;
    struct sock* sk = sk_alloc(ns, PF_BLUETOOTH, GFP_KERNEL, &sco_proto);
    if (!sk) return -ENOMEM;
    sco_sock_init(sk, sock);
    sk->sk_protocol = static_cast<u8>(protocol);
    sock->state = SS_UNCONNECTED;
    return 0;
}

const family_ops sco_family_ops = {
    .family = PF_BLUETOOTH,
    .create = sco_sock_create,
    .owner = nullptr,
};

// One line per voice socket: its two addresses and its state.
int sco_debugfs_show(seq_file* f, void*) {
    read_lock(&sco_sk_list.lock);
    for (bt_sock* b : list_entries<&bt_sock::node>(&sco_sk_list.head))
        seq_printf(f, "%pMR %pMR %d\n", &sco_pi(&b->sk)->src, &sco_pi(&b->sk)->dst, b->sk.sk_state);
    read_unlock(&sco_sk_list.lock);
    return 0;
}

}  // namespace

// A listener with room in its backlog takes the link.
int sco_connect_ind(hci_dev* hdev, const bdaddr_t*, u8* flags) {
    struct sock* parent = sco_get_listener(&hdev->bdaddr);
    if (!parent || parent->sk_ack_backlog > parent->sk_max_ack_backlog) return 0;
    if (test_bit(BT_SK_DEFER_SETUP, &bt_sk(parent)->flags)) *flags |= SCO_DEFER;
    return HCI_LM_ACCEPT;
}

void sco_connect_cfm(hci_conn* hcon, u8 status) {
    if (status) {
        sco_conn_del(hcon, bt_to_errno(status));
        return;
    }
    sco_conn* c = sco_conn_add(hcon);
    if (!c) return;
    {
        sco_guard g;
        if (struct sock* sk = c->sk) {  // an outgoing socket waits for it
            sk_stop_timer(sk, &sk->sk_timer);
            set_state(sk, BT_CONNECTED);
            return;
        }
    }
    struct sock* parent = sco_get_listener(&hcon->hdev->bdaddr);
    if (!parent) return;
    struct sock* sk = sk_alloc(&init_net, PF_BLUETOOTH, GFP_KERNEL, &sco_proto);
    if (!sk) return;
    sco_sock_init(sk, nullptr);
    sk->sk_type = parent->sk_type;
    bt_sk(sk)->flags = bt_sk(parent)->flags;
    sco_pinfo* pi = sco_pi(sk);
    bacpy(&pi->src, &hcon->hdev->bdaddr);
    bacpy(&pi->dst, &hcon->dst);
    hci_conn_hold(hcon);  // the child's, dropped when it closes
    {
        sco_guard g;
        c->sk = sk;
        pi->conn = c;
        // Deferred: the user's first read accepts the link.
        sk->sk_state = test_bit(BT_SK_DEFER_SETUP, &bt_sk(parent)->flags) ? BT_CONNECT2 : BT_CONNECTED;
    }
    bt_accept_enqueue(parent, sk);
    parent->sk_data_ready(parent);
}

void sco_disconn_cfm(hci_conn* hcon, u8 reason) { sco_conn_del(hcon, bt_to_errno(reason)); }

void sco_recv_scodata(hci_conn* hcon, skbuff* skb) {
    struct sock* sk = nullptr;
    {
        sco_guard g;
        if (auto* c = static_cast<sco_conn*>(hcon->sco_data)) sk = c->sk;
        if (sk) sock_hold(sk);
    }
    if (!sk || !skb->len || sk->sk_state != BT_CONNECTED || sock_queue_rcv_skb(sk, skb) < 0) kfree_skb(skb);
    if (sk) sock_put(sk);
}

int sco_init() {
    int err = proto_register(&sco_proto, 0);
    if (err) return err;
    err = bt_sock_register(BTPROTO_SCO, &sco_family_ops);
    if (err) {
        bt_err("SCO socket registration failed\n");
        proto_unregister(&sco_proto);
        return err;
    }
    err = bt_procfs_init("sco", &sco_sk_list, nullptr);
    if (err) {
        bt_err("Failed to create SCO proc file\n");
        bt_sock_unregister(BTPROTO_SCO);
        proto_unregister(&sco_proto);
        return err;
    }
    if (bt_debugfs && !IS_ERR(bt_debugfs))
        debugfs_create_file("sco", 0444, bt_debugfs, nullptr, &single_show_fops<sco_debugfs_show>);
    bt_info("SCO socket layer initialized\n");
    return 0;
}
