// The Bluetooth socket family: one family entry that hands socket creation
// to the registered protocol, the per-protocol socket lists, the class of
// controller devices and the debug directory, and the small library the
// stack shares.
#include <net/bluetooth/bluetooth.h>
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/debugfs.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/printk.h>
#include <ulvek/spinlock.h>

#include "hci_internal.h"

dentry* bt_debugfs;

namespace {

const family_ops* bt_proto[BT_MAX_PROTO];
DEFINE_RWLOCK(bt_proto_lock);

int bt_sock_create(net* ns, socket* sock, int proto, int kern) {
    if (proto < 0 || proto >= BT_MAX_PROTO) return -EINVAL;
    read_lock(&bt_proto_lock);
    const family_ops* ops = bt_proto[proto];
    int err = ops && ops->create ? ops->create(ns, sock, proto, kern) : -EPROTONOSUPPORT;
    read_unlock(&bt_proto_lock);
    return err;
}

const family_ops bt_sock_family_ops = {
    .family = PF_BLUETOOTH,
    .create = bt_sock_create,
    .owner = nullptr,
};

}  // namespace

int bt_sock_register(int proto, const family_ops* ops) {
    if (proto < 0 || proto >= BT_MAX_PROTO) return -EINVAL;
    write_lock(&bt_proto_lock);
    int err = 0;
    if (bt_proto[proto])
        err = -EEXIST;
    else
        bt_proto[proto] = ops;
    write_unlock(&bt_proto_lock);
    return err;
}

void bt_sock_unregister(int proto) {
    if (proto < 0 || proto >= BT_MAX_PROTO) return;
    write_lock(&bt_proto_lock);
    bt_proto[proto] = nullptr;
    write_unlock(&bt_proto_lock);
}

void bt_sock_link(bt_sock_list* l, struct sock* sk) {
    write_lock(&l->lock);
    list_add(&bt_sk(sk)->node, &l->head);
    write_unlock(&l->lock);
}

void bt_sock_unlink(bt_sock_list* l, struct sock* sk) {
    write_lock(&l->lock);
    list_del_init(&bt_sk(sk)->node);
    write_unlock(&l->lock);
}

skbuff* bt_skb_alloc(unsigned len, gfp_t how) {
    skbuff* skb = alloc_skb(len + 8, how);
    if (!skb) return nullptr;
    skb_reserve(skb, 8);
    memset(bt_cb(skb), 0, sizeof(bt_skb_cb));
    return skb;
}

void ba2str(const bdaddr_t* a, char out[18]) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < 6; ++i) {
        const u8 b = a->b[5 - i];
        out[3 * i] = hex[b >> 4];
        out[3 * i + 1] = hex[b & 15];
        out[3 * i + 2] = i == 5 ? '\0' : ':';
    }
}

int bt_to_errno(u16 code) {
    switch (code) {
    case 0x00: return 0;
    case 0x01: return EBADRQC;
    case 0x02: return ENOTCONN;
    case 0x03: return EIO;
    case 0x04:
    case 0x3c: return EHOSTDOWN;
    case 0x05:
    case 0x18: return EACCES;
    case 0x06: return EBADE;
    case 0x07: return ENOMEM;
    case 0x08:
    case 0x10: return ETIMEDOUT;
    case 0x09:
    case 0x0a: return EMLINK;
    case 0x0b: return EALREADY;
    case 0x0c: return EBUSY;
    case 0x0d:
    case 0x0e:
    case 0x0f:
    case 0x1b: return ECONNREFUSED;
    case 0x11:
    case 0x20:
    case 0x27:
    case 0x29: return EOPNOTSUPP;
    case 0x12: return EINVAL;
    case 0x13:
    case 0x14:
    case 0x15: return ECONNRESET;
    case 0x16: return ECONNABORTED;
    case 0x17: return ELOOP;
    case 0x19:
    case 0x1e:
    case 0x23:
    case 0x24:
    case 0x25: return EPROTO;
    case 0x1a: return EPROTONOSUPPORT;
    default: return ENOSYS;
    }
}

namespace {

int bt_init() {
    bt_info("Core ver 2.20\n");
    bt_debugfs = debugfs_create_dir("bluetooth", nullptr);
    if (int err = bt_sysfs_init()) return err;
    if (int err = sock_register(&bt_sock_family_ops)) {
        bt_err("Bluetooth socket family registration failed (%d)\n", err);
        return err;
    }
    bt_info("HCI device and connection manager initialized\n");
    if (int err = hci_sock_init()) {
        sock_unregister(PF_BLUETOOTH);
        return err;
    }
    if (int err = l2cap_sock_init()) {
        bt_sock_unregister(BTPROTO_HCI);
        sock_unregister(PF_BLUETOOTH);
        return err;
    }
    if (int err = smp_chan_init()) return err;
    if (int err = sco_init()) {
        bt_sock_unregister(BTPROTO_L2CAP);
        bt_sock_unregister(BTPROTO_HCI);
        sock_unregister(PF_BLUETOOTH);
        return err;
    }
    return 0;
}

}  // namespace

subsys_initcall(bt_init);
