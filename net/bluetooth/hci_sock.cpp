// HCI sockets: raw sockets on one controller (or none) with their packet
// filter and the device ioctls, the exclusive user channel, the monitor
// channel that sees every controller's traffic, and the control channel
// of the management interface.
#include <asm/uaccess.h>
#include <net/bluetooth/hci_core.h>
#include <net/scm.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/proc_fs.h>
#include <ulvek/timekeeping.h>

#include "hci_internal.h"

namespace {

// Socket state that extends bt_sock. hdev is null or carries a reference taken by bind, given back
// by release or when the controller goes. channel is HCI_CHANNEL_RAW from creation until a bind
// changes it, so sk_state is needed as well to know whether the socket is bound. filter and
// cmsg_mask can be changed only while the channel is raw.
struct hci_pinfo {
    bt_sock bt;
    hci_dev* hdev;
    hci_filter filter;
    u32 cmsg_mask;
    u16 channel;
};
// hci_pi turns a sock pointer straight into an hci_pinfo pointer, which works only while bt is the
// first member.
static_assert(__builtin_offsetof(hci_pinfo, bt) == 0);
hci_pinfo* hci_pi(struct sock* sk) { return reinterpret_cast<hci_pinfo*>(sk); }

// Every HCI socket from creation to release. Delivery walks the list under the read lock, where
// sleeping is not allowed, which is why the copies made there use GFP_ATOMIC.
bt_sock_list hci_sk_list = {LIST_HEAD_INIT(hci_sk_list.head), RWLOCK_UNLOCKED};
// Counts bound monitor sockets, so hci_send_to_monitor can return before copying a packet nobody
// would read.
atomic_t monitor_promisc = ATOMIC_INIT(0);

// What a raw socket may send and see without the network-raw capability:
// events only, the inquiry, remote-information and read-only commands.
struct sec_filter {
    u32 type_mask;
    u32 event_mask[2];
    // One row for each ogf from 0 to 5, with four 32-bit words for 128 commands.
    u32 ocf_mask[6][4];
};
// Used in two places: sendmsg checks commands through ocf_allowed, and setsockopt cuts filter
// masks down to it. A bit added here is open to sockets without CAP_NET_RAW.
constexpr sec_filter hci_sec_filter = {
    0x10,
    {0x1000d9fe, 0x0000b00c},
    {
        {0x0},
        {0xbe000006, 0x00000001, 0x00000000, 0x00},
        {0x00005200, 0x00000000, 0x00000000, 0x00},
        {0xaab00200, 0x2b402aaa, 0x05220154, 0x00},
        {0x000002be, 0x00000000, 0x00000000, 0x00},
        {0x000000ea, 0x00000000, 0x00000000, 0x00},
    },
};

// The upper bits pick the word and the low five the bit, so ocf 0x25 is bit 5 of word 1. An ogf
// above 5 has no row and is refused, so in sendmsg vendor commands (0x3f) need the capability.
bool ocf_allowed(u16 ogf, u16 ocf) {
    if (ogf > 5) return false;
    const unsigned bit = ocf & 0x7f;
    return (hci_sec_filter.ocf_mask[ogf][bit >> 5] >> (bit & 31)) & 1;
}

// obj_size makes sk_alloc reserve a whole hci_pinfo for each sock, which hci_pi relies on.
proto hci_sk_proto = {
    .obj_size = sizeof(hci_pinfo),
    .name = "HCI",
};

// Whether a raw socket's filter lets `skb` (type byte in its control
// block, data without it) through.
bool filter_passes(const hci_filter* f, skbuff* skb) {
    const u8 type = bt_cb(skb)->pkt_type;
    // The type is its own bit number, so an event, type 0x04, is tested against 0x10. Vendor
    // packets are given bit 0.
    const unsigned bit = type == HCI_VENDOR_PKT ? 0 : (type & 31);
    if (!((f->type_mask >> bit) & 1)) return false;
    if (type != HCI_EVENT_PKT) return true;
    if (skb->len < 1) return false;
    // The mask has 64 bits, so the low six bits of the event code choose one: 0x0e is bit 14 of
    // word 0, 0x3e is bit 30 of word 1.
    const unsigned ev = skb->data[0] & 63;
    if (!((f->event_mask[ev >> 5] >> (ev & 31)) & 1)) return false;
    // An opcode narrows just Command Complete and Command Status; other events pass on the mask
    // alone. The opcode follows the event code, length and command count in the first (offset 3),
    // and a status byte as well in the second (offset 4).
    if (!f->opcode) return true;
    // A packet too short for the opcode the filter asks about does not pass.
    if (skb->data[0] == HCI_EV_CMD_COMPLETE) return skb->len >= 5 && get_le16(skb->data + 3) == f->opcode;
    if (skb->data[0] == HCI_EV_CMD_STATUS) return skb->len >= 6 && get_le16(skb->data + 4) == f->opcode;
    return true;
}

// The caller keeps its own reference to skb. A failed clone or a full receive queue loses the
// packet for this socket alone, and a clone that was not queued is still ours to free.
void queue_clone(struct sock* sk, skbuff* skb) {
    skbuff* nskb = skb_clone(skb, GFP_ATOMIC);
    if (!nskb) return;
    if (sock_queue_rcv_skb(sk, nskb) < 0) kfree_skb(nskb);
}

// Expects a packet that already begins with its hci_mon_hdr, and leaves freeing it to the caller.
void send_monitor_skb(skbuff* skb) {
    read_lock(&hci_sk_list.lock);
    for (bt_sock* b : list_entries<&bt_sock::node>(&hci_sk_list.head)) {
        struct sock* sk = &b->sk;
        if (sk->sk_state == BT_BOUND && hci_pi(sk)->channel == HCI_CHANNEL_MONITOR) queue_clone(sk, skb);
    }
    read_unlock(&hci_sk_list.lock);
}

// Builds the monitor's notice about one controller: opcode, index and payload length as
// little-endian 16-bit fields, then the details if it was added. Any event but HCI_DEV_REG gives a
// removal notice with length 0. The caller owns the result, which is null when memory runs out.
// Live changes and the replay in bind both use it.
skbuff* make_monitor_index(hci_dev* hdev, int event) {
    const bool added = event == HCI_DEV_REG;
    skbuff* skb = bt_skb_alloc(sizeof(hci_mon_hdr) + (added ? sizeof(hci_mon_new_index) : 0), GFP_ATOMIC);
    if (!skb) return nullptr;
    u8* h = skb_put(skb, sizeof(hci_mon_hdr));
    put_le16(added ? HCI_MON_NEW_INDEX : HCI_MON_DEL_INDEX, h);
    put_le16(hdev->id, h + 2);
    put_le16(added ? sizeof(hci_mon_new_index) : 0, h + 4);
    if (added) {
        hci_mon_new_index* ni = reinterpret_cast<hci_mon_new_index*>(skb_put(skb, sizeof(hci_mon_new_index)));
        ni->type = hdev->dev_type;
        ni->bus = hdev->bus;
        bacpy(&ni->bdaddr, &hdev->bdaddr);
        memcpy(ni->name, hdev->name, 8);
    }
    skb->stamp = ktime_get_real();
    return skb;
}

}  // namespace

// Delivers to the raw and user-channel sockets bound to hdev; a null hdev selects raw sockets
// bound to no controller. skb is left as it was and stays with the caller.
void hci_send_to_sock(hci_dev* hdev, skbuff* skb) {
    skbuff* copy = nullptr;
    read_lock(&hci_sk_list.lock);
    for (bt_sock* b : list_entries<&bt_sock::node>(&hci_sk_list.head)) {
        struct sock* sk = &b->sk;
        hci_pinfo* pi = hci_pi(sk);
        // The socket that sent a packet does not get it back.
        if (sk->sk_state != BT_BOUND || pi->hdev != hdev || skb->owner == sk) continue;
        if (pi->channel == HCI_CHANNEL_RAW) {
            if (!filter_passes(&pi->filter, skb)) continue;
        } else if (pi->channel == HCI_CHANNEL_USER) {
            const u8 t = bt_cb(skb)->pkt_type;
            // The user channel has no filter: it gets the events and data that come from the
            // controller, and nothing that is going out.
            if (!bt_cb(skb)->incoming || (t != HCI_EVENT_PKT && t != HCI_ACLDATA_PKT && t != HCI_SCODATA_PKT))
                continue;
        } else {
            continue;
        }
        // Made once, for the first socket that wants the packet, then cloned for each. The extra
        // byte of headroom takes the packet type, which user space reads first.
        if (!copy) {
            copy = skb_copy_expand(skb, 1, 0, GFP_ATOMIC);
            if (!copy) break;
            *skb_push(copy, 1) = bt_cb(skb)->pkt_type;
        }
        queue_clone(sk, copy);
    }
    read_unlock(&hci_sk_list.lock);
    // Null when no socket wanted the packet or the copy failed; kfree_skb accepts that.
    kfree_skb(copy);
}

void hci_send_to_monitor(hci_dev* hdev, skbuff* skb) {
    if (!atomic_read(&monitor_promisc)) return;
    u16 opcode;
    const bool in = bt_cb(skb)->incoming;
    switch (bt_cb(skb)->pkt_type) {
    case HCI_COMMAND_PKT: opcode = HCI_MON_COMMAND_PKT; break;
    case HCI_EVENT_PKT: opcode = HCI_MON_EVENT_PKT; break;
    case HCI_ACLDATA_PKT: opcode = in ? HCI_MON_ACL_RX_PKT : HCI_MON_ACL_TX_PKT; break;
    case HCI_SCODATA_PKT: opcode = in ? HCI_MON_SCO_RX_PKT : HCI_MON_SCO_TX_PKT; break;
    // A type with no monitor opcode is not shown to the monitor.
    default: return;
    }
    skbuff* copy = skb_copy_expand(skb, sizeof(hci_mon_hdr), 0, GFP_ATOMIC);
    if (!copy) return;
    u8* h = skb_push(copy, sizeof(hci_mon_hdr));
    put_le16(opcode, h);
    put_le16(hdev->id, h + 2);
    // The length is that of the packet itself, without the header just pushed in front.
    put_le16(static_cast<u16>(skb->len), h + 4);
    send_monitor_skb(copy);
    kfree_skb(copy);
}

// skip names one control socket to leave out; with null the packet goes to every bound control
// socket.
void hci_send_to_control(skbuff* skb, struct sock* skip) {
    read_lock(&hci_sk_list.lock);
    for (bt_sock* b : list_entries<&bt_sock::node>(&hci_sk_list.head)) {
        struct sock* sk = &b->sk;
        if (sk == skip || sk->sk_state != BT_BOUND || hci_pi(sk)->channel != HCI_CHANNEL_CONTROL) continue;
        queue_clone(sk, skb);
    }
    read_unlock(&hci_sk_list.lock);
}

void hci_sock_dev_event(hci_dev* hdev, int event) {
    if (atomic_read(&monitor_promisc) && (event == HCI_DEV_REG || event == HCI_DEV_UNREG)) {
        if (skbuff* skb = make_monitor_index(hdev, event)) {
            send_monitor_skb(skb);
            kfree_skb(skb);
        }
    }
    // The stack-internal event to raw sockets bound to no controller.
    if (skbuff* skb = bt_skb_alloc(HCI_EVENT_HDR_SIZE + 6, GFP_ATOMIC)) {
        u8* p = skb_put(skb, HCI_EVENT_HDR_SIZE + 6);
        // Event code, parameter length 6, then three little-endian 16-bit fields, the last two
        // being the device event and the controller's id.
        p[0] = HCI_EV_STACK_INTERNAL;
        p[1] = 6;
        put_le16(0x0001, p + 2);
        put_le16(static_cast<u16>(event), p + 4);
        put_le16(hdev->id, p + 6);
        bt_cb(skb)->pkt_type = HCI_EVENT_PKT;
        bt_cb(skb)->incoming = 1;
        skb->stamp = ktime_get_real();
        hci_send_to_sock(nullptr, skb);
        kfree_skb(skb);
    }
    if (event == HCI_DEV_UNREG) {
        read_lock(&hci_sk_list.lock);
        for (bt_sock* b : list_entries<&bt_sock::node>(&hci_sk_list.head)) {
            struct sock* sk = &b->sk;
            hci_pinfo* pi = hci_pi(sk);
            if (pi->hdev != hdev) continue;
            pi->hdev = nullptr;
            sk->sk_err = EPIPE;
            sk->sk_state = BT_OPEN;
            sk->sk_state_change(sk);
            // Gives back the reference taken in bind. As hdev is null by now, release does not
            // give it back a second time.
            hci_dev_put(hdev);
        }
        read_unlock(&hci_sk_list.lock);
    }
}

namespace {

int hci_sock_release(socket* sock) {
    struct sock* sk = sock->sk;
    // Null once release has run, since it clears sock->sk near its end.
    if (!sk) return 0;
    hci_pinfo* pi = hci_pi(sk);
    // Only a monitor bind that succeeded was counted, so both the channel and the state have to
    // say so.
    if (pi->channel == HCI_CHANNEL_MONITOR && sk->sk_state == BT_BOUND) atomic_dec(&monitor_promisc);
    // Off the list first, so that delivery no longer finds this socket when its queues are emptied
    // below.
    bt_sock_unlink(&hci_sk_list, sk);
    // Null for a socket bound to no controller, and for one whose controller has been
    // unregistered.
    if (hci_dev* hdev = pi->hdev) {
        if (pi->channel == HCI_CHANNEL_USER) {
            mgmt_index_added(hdev);
            clear_bit(HCI_USER_CHANNEL, &hdev->dev_flags);
            hci_dev_do_close(hdev);
        }
        atomic_dec(&hdev->promisc);
        pi->hdev = nullptr;
        hci_dev_put(hdev);
    }
    sock_orphan(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    skb_queue_purge(&sk->sk_write_queue);
    sock->sk = nullptr;
    // Comes last because it may free sk.
    sock_put(sk);
    return 0;
}

int hci_sock_bind(socket* sock, sockaddr* addr, int addr_len) {
    struct sock* sk = sock->sk;
    // Two bytes hold the address family, the least that can be judged.
    if (!addr || addr_len < 2) return -EINVAL;
    sockaddr_hci ha = {};
    // Fields the caller did not supply stay zero and a longer address is cut off. With addr_len 4
    // the family and device are read, and the channel is 0.
    memcpy(&ha, addr, min(static_cast<size_t>(addr_len), sizeof ha));
    if (ha.hci_family != AF_BLUETOOTH) return -EINVAL;
    lock_sock(sk);
    hci_pinfo* pi = hci_pi(sk);
    int err = 0;
    if (sk->sk_state == BT_BOUND) {
        err = -EALREADY;
        goto done;
    }
    switch (ha.hci_channel) {
    case HCI_CHANNEL_RAW:
        if (pi->hdev) {
            err = -EALREADY;
            goto done;
        }
        // HCI_DEV_NONE binds to no controller. Such a socket can receive the stack-internal
        // events, while sendmsg answers it with -EBADFD.
        if (ha.hci_dev != HCI_DEV_NONE) {
            hci_dev* hdev = hci_dev_get(ha.hci_dev);
            if (!hdev) {
                err = -ENODEV;
                goto done;
            }
            atomic_inc(&hdev->promisc);
            // The reference from hci_dev_get passes to the socket here, so this path has no put.
            pi->hdev = hdev;
        }
        break;
    case HCI_CHANNEL_USER: {
        if (pi->hdev) {
            err = -EALREADY;
            goto done;
        }
        if (ha.hci_dev == HCI_DEV_NONE) {
            err = -EINVAL;
            goto done;
        }
        if (!capable(CAP_NET_ADMIN)) {
            err = -EPERM;
            goto done;
        }
        hci_dev* hdev = hci_dev_get(ha.hci_dev);
        if (!hdev) {
            err = -ENODEV;
            goto done;
        }
        // Exclusive use starts from a controller that is down and not being set up, because this
        // bind brings it up itself.
        if (test_bit(HCI_UP, &hdev->flags) || test_bit(HCI_INIT, &hdev->flags) ||
            test_bit(HCI_SETUP, &hdev->dev_flags) || test_bit(HCI_CONFIG, &hdev->dev_flags)) {
            hci_dev_put(hdev);
            err = -EBUSY;
            goto done;
        }
        // Test and set are one atomic step, so of two sockets trying at once one gets the
        // controller and the other -EUSERS.
        if (test_and_set_bit(HCI_USER_CHANNEL, &hdev->dev_flags)) {
            hci_dev_put(hdev);
            err = -EUSERS;
            goto done;
        }
        // Management is told that the controller is gone before it is opened. If the open fails,
        // the flag, the management index and the reference are all put back.
        mgmt_index_removed(hdev);
        err = hci_dev_open(hdev->id);
        if (err) {
            clear_bit(HCI_USER_CHANNEL, &hdev->dev_flags);
            mgmt_index_added(hdev);
            hci_dev_put(hdev);
            goto done;
        }
        atomic_inc(&hdev->promisc);
        pi->hdev = hdev;
        break;
    }
    case HCI_CHANNEL_CONTROL:
        // Control sockets are not tied to one controller, so naming a device is an error. The
        // monitor channel has the same rule.
        if (ha.hci_dev != HCI_DEV_NONE) {
            err = -EINVAL;
            goto done;
        }
        if (!capable(CAP_NET_ADMIN)) {
            err = -EPERM;
            goto done;
        }
        break;
    case HCI_CHANNEL_MONITOR:
        if (ha.hci_dev != HCI_DEV_NONE) {
            err = -EINVAL;
            goto done;
        }
        if (!capable(CAP_NET_RAW)) {
            err = -EPERM;
            goto done;
        }
        // Replay the controllers that exist already.
        read_lock(&hci_dev_list_lock);
        for (hci_dev* hdev : list_entries<&hci_dev::list>(&hci_dev_list)) {
            // Queued straight on this socket: it is not BT_BOUND yet, so send_monitor_skb would
            // pass it over, and monitors already bound should not see these notices twice.
            if (skbuff* skb = make_monitor_index(hdev, HCI_DEV_REG))
                if (sock_queue_rcv_skb(sk, skb) < 0) kfree_skb(skb);
        }
        read_unlock(&hci_dev_list_lock);
        atomic_inc(&monitor_promisc);
        break;
    default:
        err = -EINVAL;
        goto done;
    }
    // Written once nothing can fail any more. A failed bind leaves the socket unbound with its raw
    // channel, free to try again. Delivery tests for BT_BOUND.
    pi->channel = ha.hci_channel;
    sk->sk_state = BT_BOUND;
done:
    release_sock(sk);
    return err;
}

int hci_sock_getname(socket* sock, sockaddr* addr, int* len, int peer) {
    if (peer) return -EOPNOTSUPP;
    struct sock* sk = sock->sk;
    lock_sock(sk);
    hci_pinfo* pi = hci_pi(sk);
    int err = 0;
    // Without a controller there is no address to report, and that includes bound control and
    // monitor sockets.
    if (!pi->hdev) {
        err = -EBADFD;
    } else {
        sockaddr_hci ha = {AF_BLUETOOTH, pi->hdev->id, pi->channel};
        memcpy(addr, &ha, sizeof ha);
        *len = sizeof ha;
    }
    release_sock(sk);
    return err;
}

// The bound-socket ioctls, under the socket lock.
int hci_sock_bound_ioctl(struct sock* sk, unsigned cmd, unsigned long arg) {
    hci_dev* hdev = hci_pi(sk)->hdev;
    if (!hdev) return -EBADFD;
    // While a user channel holds the controller, these calls are turned away, even on a socket
    // bound before it was taken.
    if (test_bit(HCI_USER_CHANNEL, &hdev->dev_flags)) return -EBUSY;
    if (test_bit(HCI_UNCONFIGURED, &hdev->dev_flags)) return -EOPNOTSUPP;
    if (hdev->dev_type != HCI_BREDR) return -EOPNOTSUPP;
    switch (cmd) {
    case HCISETRAW:
        if (!capable(CAP_NET_ADMIN)) return -EPERM;
        // Refused for everybody; the capability decides just which error comes back.
        return -EOPNOTSUPP;
    case HCIGETCONNINFO: return hci_get_conn_info(hdev, reinterpret_cast<void*>(arg));
    case HCIGETAUTHINFO: return hci_get_auth_info(hdev, reinterpret_cast<void*>(arg));
    case HCIBLOCKADDR:
    case HCIUNBLOCKADDR: {
        if (!capable(CAP_NET_ADMIN)) return -EPERM;
        bdaddr_t ba;
        // Copied before the mutex is taken, so a page fault on user memory does not hold up the
        // controller.
        if (copy_from_user(&ba, reinterpret_cast<void*>(arg), sizeof ba)) return -EFAULT;
        mutex_lock(&hdev->lock);
        const int err = cmd == HCIBLOCKADDR ? hci_bdaddr_list_add(&hdev->blacklist, &ba, BDADDR_BREDR)
                                             : hci_bdaddr_list_del(&hdev->blacklist, &ba, BDADDR_BREDR);
        mutex_unlock(&hdev->lock);
        return err;
    }
    default: return -ENOIOCTLCMD;
    }
}

int hci_sock_ioctl(socket* sock, unsigned cmd, unsigned long arg) {
    struct sock* sk = sock->sk;
    void* uarg = reinterpret_cast<void*>(arg);
    lock_sock(sk);
    // Ioctls are for raw sockets, bound or not. The lock covers just this check, because the
    // device calls below can sleep for a long time and would block other users of the socket.
    if (hci_pi(sk)->channel != HCI_CHANNEL_RAW) {
        release_sock(sk);
        return -EBADFD;
    }
    release_sock(sk);
    switch (cmd) {
    case HCIGETDEVLIST: return hci_get_dev_list(uarg);
    case HCIGETDEVINFO: return hci_get_dev_info(uarg);
    case HCIGETCONNLIST: return hci_get_conn_list(uarg);
    // For these four calls arg is the controller's id itself, not a pointer to user memory.
    case HCIDEVUP:
        if (!capable(CAP_NET_ADMIN)) return -EPERM;
        return hci_dev_open(static_cast<u16>(arg));
    case HCIDEVDOWN:
        if (!capable(CAP_NET_ADMIN)) return -EPERM;
        return hci_dev_close(static_cast<u16>(arg));
    case HCIDEVRESET:
        if (!capable(CAP_NET_ADMIN)) return -EPERM;
        return hci_dev_reset(static_cast<u16>(arg));
    case HCIDEVRESTAT:
        if (!capable(CAP_NET_ADMIN)) return -EPERM;
        return hci_dev_reset_stat(static_cast<u16>(arg));
    case HCISETSCAN:
    case HCISETAUTH:
    case HCISETENCRYPT:
    case HCISETPTYPE:
    case HCISETLINKPOL:
    case HCISETLINKMODE:
    case HCISETACLMTU:
    case HCISETSCOMTU:
        if (!capable(CAP_NET_ADMIN)) return -EPERM;
        return hci_dev_cmd(cmd, uarg);
    case HCIINQUIRY: return hci_inquiry(uarg);
    default: break;
    }
    // What is left works on the bound controller, which bind sets under this lock, so the lock is
    // taken again.
    lock_sock(sk);
    const int err = hci_sock_bound_ioctl(sk, cmd, arg);
    release_sock(sk);
    return err;
}

namespace {

// A packet whose header promises more than was written would make the
// controller wait for, or read, bytes that never came.
bool hci_sock_lengths_ok(u8 type, const u8* data, u32 len) {
    // Expects data without the type byte. Commands and SCO packets have a 3-byte header with the
    // length at offset 2; ACL has 4 bytes with a 16-bit length. A command with data[2] of 5 needs
    // at least 8 bytes, and extra bytes at the end are accepted.
    switch (type) {
    case HCI_COMMAND_PKT: return len >= 3 && 3u + data[2] <= len;
    case HCI_ACLDATA_PKT: return len >= 4 && 4u + get_le16(data + 2) <= len;
    case HCI_SCODATA_PKT: return len >= 3 && 3u + data[2] <= len;
    default: return true;
    }
}

}  // namespace

int hci_sock_sendmsg(kiocb*, socket* sock, msghdr* msg, size_t len) {
    struct sock* sk = sock->sk;
    if (msg->msg_flags & MSG_OOB) return -EOPNOTSUPP;
    if (msg->msg_flags & ~(MSG_DONTWAIT | MSG_NOSIGNAL | MSG_ERRQUEUE)) return -EINVAL;
    // The type byte and a 3-byte command header are the shortest packet, so the opcode read
    // further down is sure to be there.
    if (len < 4) return -EINVAL;
    lock_sock(sk);
    hci_pinfo* pi = hci_pi(sk);
    int err = 0;
    hci_dev* hdev;
    skbuff* skb = nullptr;
    switch (pi->channel) {
    case HCI_CHANNEL_RAW:
    case HCI_CHANNEL_USER:
        // One packet for the controller. A management command is not:
        // loading the keys of many devices takes far more than a frame.
        if (len > HCI_MAX_FRAME_SIZE) {
            err = -EINVAL;
            goto done;
        }
        break;
    case HCI_CHANNEL_CONTROL:
        // The whole message goes to management and its result is returned as it is. The checks
        // that follow, on the controller and the packet, do not apply to it.
        err = mgmt_control(sk, msg, len);
        goto done;
    case HCI_CHANNEL_MONITOR: err = -EOPNOTSUPP; goto done;
    default: err = -EINVAL; goto done;
    }
    hdev = pi->hdev;
    if (!hdev) {
        err = -EBADFD;
        goto done;
    }
    if (!test_bit(HCI_UP, &hdev->flags)) {
        err = -ENETDOWN;
        goto done;
    }
    // The 8 extra bytes become headroom, room for whatever is put in front of the packet later. On
    // failure the allocator has set err.
    skb = sock_alloc_send_skb(sk, static_cast<u32>(len + 8), msg->msg_flags & MSG_DONTWAIT, &err);
    if (!skb) goto done;
    skb_reserve(skb, 8);
    // Leaves incoming at 0, which marks the packet as going out.
    memset(bt_cb(skb), 0, sizeof(bt_skb_cb));
    if (copy_from_iter(skb_put(skb, static_cast<u32>(len)), static_cast<u32>(len), &msg->msg_iter) != len) {
        err = -EFAULT;
        goto drop;
    }
    // User space puts the type first. It moves to the control block, and the data then starts at
    // the HCI header, as hci_sock_lengths_ok expects.
    bt_cb(skb)->pkt_type = skb->data[0];
    skb_pull(skb, 1);
    if (!hci_sock_lengths_ok(bt_cb(skb)->pkt_type, skb->data, skb->len)) {
        err = -EINVAL;
        goto drop;
    }
    if (pi->channel == HCI_CHANNEL_USER) {
        const u8 t = bt_cb(skb)->pkt_type;
        if (t != HCI_COMMAND_PKT && t != HCI_ACLDATA_PKT && t != HCI_SCODATA_PKT) {
            err = -EINVAL;
            goto drop;
        }
        // Commands from the user channel also go out through raw_q, without the ocf_allowed test:
        // its bind already asked for CAP_NET_ADMIN.
        skb_queue_tail(&hdev->raw_q, skb);
        queue_work(hdev->wq, &hdev->tx_work);
    } else if (bt_cb(skb)->pkt_type == HCI_COMMAND_PKT) {
        const u16 opcode = get_le16(skb->data);
        const u16 ogf = hci_opcode_ogf(opcode), ocf = hci_opcode_ocf(opcode);
        if (!ocf_allowed(ogf, ocf) && !capable(CAP_NET_RAW)) {
            err = -EPERM;
            goto drop;
        }
        bt_cb(skb)->opcode = opcode;
        if (ogf == 0x3f) {
            skb_queue_tail(&hdev->raw_q, skb);
            queue_work(hdev->wq, &hdev->tx_work);
        } else {
            // A command from a socket is a request of its own, so it is marked as a start and not
            // taken as part of the request queued before it.
            bt_cb(skb)->request_start = true;
            skb_queue_tail(&hdev->cmd_q, skb);
            queue_work(hdev->wq, &hdev->cmd_work);
        }
    } else {
        if (!capable(CAP_NET_RAW)) {
            err = -EPERM;
            goto drop;
        }
        skb_queue_tail(&hdev->raw_q, skb);
        queue_work(hdev->wq, &hdev->tx_work);
    }
    // The queue owns skb by now, so success must not pass through the drop label. The count
    // includes the type byte.
    err = static_cast<int>(len);
    goto done;
drop:
    kfree_skb(skb);
done:
    release_sock(sk);
    return err;
}

int hci_sock_recvmsg(kiocb*, socket* sock, msghdr* msg, size_t len, int flags) {
    struct sock* sk = sock->sk;
    if (flags & MSG_OOB) return -EOPNOTSUPP;
    if (sk->sk_state == BT_CLOSED) return 0;
    int err;
    skbuff* skb = skb_recv_datagram(sk, static_cast<unsigned>(flags), flags & MSG_DONTWAIT, &err);
    if (!skb) return err;
    size_t copied = skb->len;
    // A packet larger than the buffer is cut off; MSG_TRUNC says so, and the return value is the
    // number of bytes copied.
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, static_cast<int>(copied));
    hci_pinfo* pi = hci_pi(sk);
    // Direction and time go only to raw sockets that asked for them with setsockopt. Other
    // channels get the generic socket timestamp handling instead.
    if (!err && pi->channel == HCI_CHANNEL_RAW) {
        if (pi->cmsg_mask & HCI_CMSG_DIR) {
            const int in = bt_cb(skb)->incoming;
            put_cmsg(msg, SOL_HCI, HCI_CMSG_DIR, sizeof in, &in);
        }
        if (pi->cmsg_mask & HCI_CMSG_TSTAMP) {
            const timeval tv = ns_to_timeval(skb->stamp);
            const s32 ts[2] = {static_cast<s32>(tv.tv_sec), static_cast<s32>(tv.tv_usec)};
            put_cmsg(msg, SOL_HCI, HCI_CMSG_TSTAMP, sizeof ts, ts);
        }
    } else if (!err) {
        sock_recv_ts_and_drops(msg, sk, skb);
    }
    // Reached on both paths, so a failed copy to user space does not leak the packet.
    skb_free_datagram(sk, skb);
    return err ? err : static_cast<int>(copied);
}

int hci_sock_setsockopt(socket* sock, int, int optname, char* optval, unsigned optlen) {
    struct sock* sk = sock->sk;
    lock_sock(sk);
    hci_pinfo* pi = hci_pi(sk);
    int err = 0;
    // A socket that is not bound yet still counts as raw, so the filter can be in place before
    // packets start to arrive.
    if (pi->channel != HCI_CHANNEL_RAW) {
        err = -EBADFD;
        goto done;
    }
    switch (optname) {
    case HCI_DATA_DIR:
    case HCI_TIME_STAMP: {
        int opt = 0;
        if (optlen < sizeof opt || copy_from_user(&opt, optval, sizeof opt)) {
            err = -EFAULT;
            break;
        }
        const u32 bit = optname == HCI_DATA_DIR ? HCI_CMSG_DIR : HCI_CMSG_TSTAMP;
        if (opt)
            pi->cmsg_mask |= bit;
        else
            pi->cmsg_mask &= ~bit;
        break;
    }
    case HCI_FILTER: {
        // Starts from the current filter, so a short optlen replaces just the leading fields: 4
        // bytes change type_mask and the rest keeps its value.
        hci_ufilter uf = {pi->filter.type_mask, {pi->filter.event_mask[0], pi->filter.event_mask[1]},
                          pi->filter.opcode, 0};
        if (copy_from_user(&uf, optval, min(static_cast<size_t>(optlen), sizeof uf))) {
            err = -EFAULT;
            break;
        }
        // Bits outside the table are dropped without an error: a type_mask of 0x14 becomes 0x10.
        // getsockopt shows what was kept. The opcode needs no limit, as it can only narrow what
        // passes.
        if (!capable(CAP_NET_RAW)) {
            uf.type_mask &= hci_sec_filter.type_mask;
            uf.event_mask[0] &= hci_sec_filter.event_mask[0];
            uf.event_mask[1] &= hci_sec_filter.event_mask[1];
        }
        pi->filter.type_mask = uf.type_mask;
        pi->filter.event_mask[0] = uf.event_mask[0];
        pi->filter.event_mask[1] = uf.event_mask[1];
        pi->filter.opcode = uf.opcode;
        break;
    }
    default: err = -ENOPROTOOPT; break;
    }
done:
    release_sock(sk);
    return err;
}

int hci_sock_getsockopt(socket* sock, int, int optname, char* optval, int* optlen) {
    struct sock* sk = sock->sk;
    int len;
    if (get_user(len, optlen)) return -EFAULT;
    // A negative length would survive the min below and become a huge size in the copy.
    if (len < 0) return -EINVAL;
    lock_sock(sk);
    hci_pinfo* pi = hci_pi(sk);
    int err = 0;
    if (pi->channel != HCI_CHANNEL_RAW) {
        err = -EBADFD;
        goto done;
    }
    switch (optname) {
    case HCI_DATA_DIR:
    case HCI_TIME_STAMP: {
        const u32 bit = optname == HCI_DATA_DIR ? HCI_CMSG_DIR : HCI_CMSG_TSTAMP;
        const u8 v = (pi->cmsg_mask & bit) ? 1 : 0;
        // One byte is written, although setsockopt takes an int. With len 0 nothing is written and
        // the call still succeeds.
        if (len >= 1 && (copy_to_user(optval, &v, 1) || put_user(1, optlen))) err = -EFAULT;
        break;
    }
    case HCI_FILTER: {
        // The last member is given a value too, because the struct goes to user space as raw
        // bytes.
        const hci_ufilter uf = {pi->filter.type_mask, {pi->filter.event_mask[0], pi->filter.event_mask[1]},
                                pi->filter.opcode, 0};
        // A short buffer gets the leading part, and optlen reports how many bytes that was.
        const int n = min(len, static_cast<int>(sizeof uf));
        if (copy_to_user(optval, &uf, static_cast<unsigned long>(n)) || put_user(n, optlen)) err = -EFAULT;
        break;
    }
    default: err = -ENOPROTOOPT; break;
    }
done:
    release_sock(sk);
    return err;
}

// Calls that make no sense for these sockets go to the sock_no stubs. The plain datagram poll fits
// because received packets wait in sk_receive_queue.
const socket_ops hci_sock_ops = {
    .family = PF_BLUETOOTH,
    .owner = nullptr,
    .release = hci_sock_release,
    .bind = hci_sock_bind,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = hci_sock_getname,
    .poll = datagram_poll,
    .ioctl = hci_sock_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = hci_sock_setsockopt,
    .getsockopt = hci_sock_getsockopt,
    .sendmsg = hci_sock_sendmsg,
    .recvmsg = hci_sock_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

int hci_sock_create(net* ns, socket* sock, int protocol, int) {
    if (sock->type != SOCK_RAW) return -ESOCKTNOSUPPORT;
    sock->ops = &hci_sock_ops;
    struct sock* sk = sk_alloc(ns, PF_BLUETOOTH, GFP_ATOMIC, &hci_sk_proto);
    if (!sk) return -ENOMEM;
    sock_init_data(sock, sk);
    sk->sk_protocol = static_cast<u8>(protocol);
    sock->state = SS_UNCONNECTED;
    sk->sk_state = BT_OPEN;
    hci_pinfo* pi = hci_pi(sk);
    INIT_LIST_HEAD(&pi->bt.node);
    pi->hdev = nullptr;
    // An empty filter passes nothing, so a raw socket receives no packets until HCI_FILTER has
    // been set.
    pi->filter = {};
    pi->cmsg_mask = 0;
    pi->channel = HCI_CHANNEL_RAW;
    // Linked after its fields are set, since anyone walking the list may read them from this
    // moment.
    bt_sock_link(&hci_sk_list, sk);
    return 0;
}

const family_ops hci_sock_family_ops = {
    .family = PF_BLUETOOTH,
    .create = hci_sock_create,
    .owner = nullptr,
};

}  // namespace

// The protocol goes first because hci_sock_create allocates from it. A step that fails undoes the
// earlier ones in reverse order and returns its own error.
int hci_sock_init() {
    int err = proto_register(&hci_sk_proto, 0);
    if (err) return err;
    err = bt_sock_register(BTPROTO_HCI, &hci_sock_family_ops);
    if (err) {
        bt_err("HCI socket registration failed\n");
        proto_unregister(&hci_sk_proto);
        return err;
    }
    err = bt_procfs_init("hci", &hci_sk_list, nullptr);
    if (err) {
        bt_err("Failed to create HCI proc file\n");
        bt_sock_unregister(BTPROTO_HCI);
        proto_unregister(&hci_sk_proto);
        return err;
    }
    bt_info("HCI socket layer initialized\n");
    return 0;
}
