// Raw L2CAP sockets: connected to a remote device, they send signalling
// commands on the ACL link to it and receive the link's signalling (the
// echo of a link test). Only the network-raw capability opens one.
#include <net/bluetooth/l2cap.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

namespace {

struct l2cap_raw_pinfo {
    bt_sock bt;
    bdaddr_t src, dst;
    hci_dev* hdev;   // held while set
    hci_conn* conn;  // guarded by hdev->lock
};
l2cap_raw_pinfo* l2_pi(struct sock* sk) { return reinterpret_cast<l2cap_raw_pinfo*>(sk); }

bt_sock_list l2cap_sk_list = {LIST_HEAD_INIT(l2cap_sk_list.head), RWLOCK_UNLOCKED};
DECLARE_WAIT_QUEUE_HEAD(l2cap_link_wait);

proto l2cap_proto = {
    .obj_size = sizeof(l2cap_raw_pinfo),
    .name = "L2CAP",
};

constexpr long kConnectTimeoutMs = 40000;
constexpr u32 kMaxSignal = 1024;

int l2cap_sock_release(socket* sock) {
    struct sock* sk = sock->sk;
    if (!sk) return 0;
    l2cap_raw_pinfo* pi = l2_pi(sk);
    bt_sock_unlink(&l2cap_sk_list, sk);
    if (hci_dev* hdev = pi->hdev) {
        mutex_lock(&hdev->lock);
        if (hci_conn* c = pi->conn) {
            pi->conn = nullptr;
            // The last user of a link made for sockets ends it.
            if (!--c->users && c->state == BT_CONN_CONNECTED) hci_disconnect(c, 0x13);
        }
        mutex_unlock(&hdev->lock);
        pi->hdev = nullptr;
        hci_dev_put(hdev);
    }
    sock_orphan(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    sock->sk = nullptr;
    sock_put(sk);
    return 0;
}

int l2cap_sock_bind(socket* sock, sockaddr* addr, int len) {
    if (!addr || len < 2 || addr->sa_family != AF_BLUETOOTH) return -EINVAL;
    sockaddr_l2 la = {};
    memcpy(&la, addr, min(static_cast<size_t>(len), sizeof la));
    struct sock* sk = sock->sk;
    lock_sock(sk);
    int err = 0;
    if (sk->sk_state != BT_OPEN)
        err = -EBADFD;
    else {
        bacpy(&l2_pi(sk)->src, &la.l2_bdaddr);
        sk->sk_state = BT_BOUND;
    }
    release_sock(sk);
    return err;
}

bool link_settled(l2cap_raw_pinfo* pi) {
    mutex_lock(&pi->hdev->lock);
    const bool done = !pi->conn || pi->conn->state == BT_CONN_CONNECTED;
    mutex_unlock(&pi->hdev->lock);
    return done;
}

int l2cap_sock_connect(socket* sock, sockaddr* addr, int len, int) {
    if (!addr || len < 2 || addr->sa_family != AF_BLUETOOTH) return -EINVAL;
    sockaddr_l2 la = {};
    memcpy(&la, addr, min(static_cast<size_t>(len), sizeof la));
    struct sock* sk = sock->sk;
    l2cap_raw_pinfo* pi = l2_pi(sk);
    lock_sock(sk);
    if (pi->hdev) {
        release_sock(sk);
        return -EISCONN;
    }
    hci_dev* hdev = hci_get_route(&la.l2_bdaddr, &pi->src);
    if (!hdev) {
        release_sock(sk);
        return -EHOSTUNREACH;
    }
    mutex_lock(&hdev->lock);
    hci_conn* c = hci_connect_acl(hdev, &la.l2_bdaddr);
    if (IS_ERR(c)) {
        mutex_unlock(&hdev->lock);
        hci_dev_put(hdev);
        release_sock(sk);
        return static_cast<int>(PTR_ERR(c));
    }
    ++c->users;
    pi->hdev = hdev;
    pi->conn = c;
    bacpy(&pi->dst, &la.l2_bdaddr);
    if (bdaddr_is_any(&pi->src)) bacpy(&pi->src, &hdev->bdaddr);
    sk->sk_state = BT_CONNECT;
    mutex_unlock(&hdev->lock);
    release_sock(sk);

    long left = static_cast<long>(msecs_to_jiffies(kConnectTimeoutMs));
    DEFINE_WAIT(w);
    int err = 0;
    for (;;) {
        prepare_to_wait(&l2cap_link_wait, &w, TASK_INTERRUPTIBLE);
        if (link_settled(pi)) break;
        if (!left) {
            err = -ETIMEDOUT;
            break;
        }
        if (signal_pending(current)) {
            err = -EINTR;
            break;
        }
        left = schedule_timeout(left);
    }
    finish_wait(&l2cap_link_wait, &w);
    lock_sock(sk);
    mutex_lock(&hdev->lock);
    if (!err && !pi->conn) err = sk->sk_err ? -sk->sk_err : -ECONNREFUSED;
    if (!err) sk->sk_state = BT_CONNECTED;
    mutex_unlock(&hdev->lock);
    release_sock(sk);
    return err;
}

int l2cap_sock_getname(socket* sock, sockaddr* addr, int* len, int peer) {
    l2cap_raw_pinfo* pi = l2_pi(sock->sk);
    sockaddr_l2 la = {};
    la.l2_family = AF_BLUETOOTH;
    bacpy(&la.l2_bdaddr, peer ? &pi->dst : &pi->src);
    memcpy(addr, &la, sizeof la);
    *len = sizeof la;
    return 0;
}

int l2cap_sock_sendmsg(kiocb*, socket* sock, msghdr* msg, size_t len) {
    struct sock* sk = sock->sk;
    l2cap_raw_pinfo* pi = l2_pi(sk);
    if (msg->msg_flags & MSG_OOB) return -EOPNOTSUPP;
    if (len < L2CAP_CMD_HDR_SIZE || len > kMaxSignal) return -EMSGSIZE;
    u8* frame = static_cast<u8*>(kmalloc(L2CAP_HDR_SIZE + len, GFP_KERNEL));
    if (!frame) return -ENOMEM;
    int err = static_cast<int>(len);
    if (copy_from_iter(frame + L2CAP_HDR_SIZE, static_cast<u32>(len), &msg->msg_iter) != len) {
        kfree(frame);
        return -EFAULT;
    }
    put_le16(static_cast<u16>(len), frame);
    put_le16(L2CAP_CID_SIGNALING, frame + 2);
    lock_sock(sk);
    hci_dev* hdev = pi->hdev;
    if (!hdev) {
        err = -ENOTCONN;
    } else {
        mutex_lock(&hdev->lock);
        if (pi->conn && pi->conn->state == BT_CONN_CONNECTED)
            l2cap_send_frame(pi->conn, frame, static_cast<u32>(L2CAP_HDR_SIZE + len));
        else
            err = -ENOTCONN;
        mutex_unlock(&hdev->lock);
    }
    release_sock(sk);
    kfree(frame);
    return err;
}

int l2cap_sock_recvmsg(kiocb*, socket* sock, msghdr* msg, size_t len, int flags) {
    struct sock* sk = sock->sk;
    int err;
    skbuff* skb = skb_recv_datagram(sk, static_cast<unsigned>(flags), flags & MSG_DONTWAIT, &err);
    if (!skb) return err;
    size_t copied = skb->len;
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, static_cast<int>(copied));
    skb_free_datagram(sk, skb);
    return err ? err : static_cast<int>(copied);
}

const socket_ops l2cap_raw_ops = {
    .family = PF_BLUETOOTH,
    .owner = nullptr,
    .release = l2cap_sock_release,
    .bind = l2cap_sock_bind,
    .connect = l2cap_sock_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = l2cap_sock_getname,
    .poll = datagram_poll,
    .ioctl = sock_no_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = l2cap_sock_sendmsg,
    .recvmsg = l2cap_sock_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

int l2cap_sock_create(net* ns, socket* sock, int protocol, int) {
    // Connection-oriented and datagram channels come with the protocols
    // that use them; the raw socket tests links.
    if (sock->type != SOCK_RAW) return -ESOCKTNOSUPPORT;
    if (!capable(CAP_NET_RAW)) return -EPERM;
    sock->ops = &l2cap_raw_ops;
    struct sock* sk = sk_alloc(ns, PF_BLUETOOTH, GFP_KERNEL, &l2cap_proto);
    if (!sk) return -ENOMEM;
    sock_init_data(sock, sk);
    sk->sk_protocol = static_cast<u8>(protocol);
    sock->state = SS_UNCONNECTED;
    sk->sk_state = BT_OPEN;
    l2cap_raw_pinfo* pi = l2_pi(sk);
    INIT_LIST_HEAD(&pi->bt.node);
    pi->src = pi->dst = BDADDR_ANY_VALUE;
    pi->hdev = nullptr;
    pi->conn = nullptr;
    bt_sock_link(&l2cap_sk_list, sk);
    return 0;
}

const family_ops l2cap_family_ops = {
    .family = PF_BLUETOOTH,
    .create = l2cap_sock_create,
    .owner = nullptr,
};

}  // namespace

void l2cap_raw_deliver(hci_conn* hcon, skbuff* skb) {
    read_lock(&l2cap_sk_list.lock);
    for (bt_sock* b : list_entries<&bt_sock::node>(&l2cap_sk_list.head)) {
        if (l2_pi(&b->sk)->conn != hcon) continue;
        skbuff* copy = skb_clone(skb, GFP_ATOMIC);
        if (copy && sock_queue_rcv_skb(&b->sk, copy) < 0) kfree_skb(copy);
    }
    read_unlock(&l2cap_sk_list.lock);
}

// Under the controller lock: sockets on the link lose it.
void l2cap_raw_conn_gone(hci_conn* hcon, int err) {
    read_lock(&l2cap_sk_list.lock);
    for (bt_sock* b : list_entries<&bt_sock::node>(&l2cap_sk_list.head)) {
        l2cap_raw_pinfo* pi = l2_pi(&b->sk);
        if (pi->conn != hcon) continue;
        pi->conn = nullptr;
        b->sk.sk_err = err;
        b->sk.sk_state = BT_CLOSED;
        b->sk.sk_state_change(&b->sk);
    }
    read_unlock(&l2cap_sk_list.lock);
    wake_up_interruptible(&l2cap_link_wait);
}

void l2cap_connect_cfm(hci_conn*, u8) { wake_up_interruptible(&l2cap_link_wait); }

int l2cap_sock_init() {
    int err = proto_register(&l2cap_proto, 0);
    if (err) return err;
    err = bt_sock_register(BTPROTO_L2CAP, &l2cap_family_ops);
    if (err) {
        bt_err("L2CAP socket registration failed\n");
        return err;
    }
    bt_info("L2CAP socket layer initialized\n");
    return 0;
}
