// The HIDP socket: a raw socket whose only use is the ioctls that hand a
// device's two connected L2CAP sockets to the kernel and list or end the
// sessions made from them.
#include <net/bluetooth/hci_core.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/net.h>
#include <asm/uaccess.h>

#include "hidp.h"

namespace {

constexpr int BTPROTO_HIDP = 6;

bt_sock_list hidp_sk_list = {LIST_HEAD_INIT(hidp_sk_list.head), RWLOCK_UNLOCKED};

proto hidp_proto = {
    .obj_size = sizeof(bt_sock),
    .name = "HIDP",
};

int hidp_sock_release(socket* sock) {
    struct sock* sk = sock->sk;
    if (!sk) return 0;
    bt_sock_unlink(&hidp_sk_list, sk);
    sock_orphan(sk);
    sock->sk = nullptr;
    sock_put(sk);
    return 0;
}

int conn_add(void* arg) {
    hidp_add_request req;
    if (copy_from_user(&req, arg, sizeof req)) return -EFAULT;
    int err;
    socket* csock = sockfd_lookup(req.ctrl_sock, &err);
    if (!csock) return err;
    socket* isock = sockfd_lookup(req.intr_sock, &err);
    if (!isock) {
        fput(csock->file);
        return err;
    }
    err = hidp_connection_add(&req, csock, isock);
    if (!err && copy_to_user(arg, &req, sizeof req)) err = -EFAULT;
    fput(isock->file);
    fput(csock->file);
    return err;
}

int hidp_sock_ioctl(socket*, unsigned cmd, unsigned long uarg) {
    void* arg = reinterpret_cast<void*>(uarg);
    switch (cmd) {
    case HIDPCONNADD:
        if (!capable(CAP_NET_ADMIN)) return -EPERM;
        return conn_add(arg);
    case HIDPCONNDEL: {
        if (!capable(CAP_NET_ADMIN)) return -EPERM;
        hidp_del_request req;
        if (copy_from_user(&req, arg, sizeof req)) return -EFAULT;
        return hidp_connection_del(&req);
    }
    case HIDPGETCONNLIST: {
        hidp_list_request req;
        if (copy_from_user(&req, arg, sizeof req)) return -EFAULT;
        if (!req.cnum) return -EINVAL;
        int err = hidp_get_connlist(&req);
        if (!err && copy_to_user(arg, &req, sizeof req)) return -EFAULT;
        return err;
    }
    case HIDPGETCONNINFO: {
        hidp_conn_info ci;
        if (copy_from_user(&ci, arg, sizeof ci)) return -EFAULT;
        int err = hidp_get_conninfo(&ci);
        if (!err && copy_to_user(arg, &ci, sizeof ci)) return -EFAULT;
        return err;
    }
    }
    return -EINVAL;
}

const socket_ops hidp_sock_ops = {
    .family = PF_BLUETOOTH,
    .owner = nullptr,
    .release = hidp_sock_release,
    .bind = sock_no_bind,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = sock_no_getname,
    .poll = sock_no_poll,
    .ioctl = hidp_sock_ioctl,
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

int hidp_sock_create(net* ns, socket* sock, int protocol, int) {
    if (sock->type != SOCK_RAW) return -ESOCKTNOSUPPORT;
    struct sock* sk = sk_alloc(ns, PF_BLUETOOTH, GFP_KERNEL, &hidp_proto);
    if (!sk) return -ENOMEM;
    sock_init_data(sock, sk);
    sock->ops = &hidp_sock_ops;
    sock->state = SS_UNCONNECTED;
    INIT_LIST_HEAD(&bt_sk(sk)->node);
    INIT_LIST_HEAD(&bt_sk(sk)->accept_q);
    sk->sk_protocol = static_cast<u8>(protocol);
    sk->sk_state = BT_OPEN;
    bt_sock_link(&hidp_sk_list, sk);
    return 0;
}

const family_ops hidp_family_ops = {
    .family = PF_BLUETOOTH,
    .create = hidp_sock_create,
    .owner = nullptr,
};

int hidp_init_sockets() {
    int err = proto_register(&hidp_proto, 0);
    if (err) return err;
    err = bt_sock_register(BTPROTO_HIDP, &hidp_family_ops);
    if (err) {
        bt_err("Can't register HIDP socket\n");
        proto_unregister(&hidp_proto);
        return err;
    }
    err = bt_procfs_init("hidp", &hidp_sk_list, nullptr);
    if (err) {
        bt_err("Failed to create HIDP proc file\n");
        bt_sock_unregister(BTPROTO_HIDP);
        proto_unregister(&hidp_proto);
        return err;
    }
    bt_info("HIDP socket layer initialized\n");
    return 0;
}

int hidp_init() {
    bt_info("HIDP (Human Interface Emulation) ver %s\n", "1.2");
    return hidp_init_sockets();
}

}  // namespace

device_initcall(hidp_init);
