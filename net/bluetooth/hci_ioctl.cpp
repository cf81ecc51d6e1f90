// The controller operations behind the raw HCI socket's device ioctls:
// up, down, reset, statistics, settings, the device list and description,
// and inquiry through the cache.
#include <asm/uaccess.h>
#include <net/bluetooth/hci_core.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

#include "hci_internal.h"

namespace {

// A controller that is up only for its set-up looks down to user space.
u32 visible_flags(const hci_dev* hdev) {
    unsigned long f = hdev->flags;
    // f is a local copy, so the device itself keeps HCI_UP and only the reported value loses it.
    if (test_bit(HCI_AUTO_OFF, &hdev->dev_flags)) f &= ~(1ul << HCI_UP);
    return static_cast<u32>(f);
}

// Reference-holding lookup for the life of one operation.
struct hdev_ref {
    hci_dev* h;
    // An unknown id leaves h null, which each operation tests before it goes on. Declared ahead of
    // any locking, the reference is dropped only after the locks are released, on early returns
    // too.
    explicit hdev_ref(int id) : h(hci_dev_get(id)) {}
    ~hdev_ref() {
        if (h) hci_dev_put(h);
    }
};

// Unpacks what sync_u8 packed into the one argument a request builder gets: the low 16 bits are
// the opcode, the next 8 the parameter. An opt of 0x00030c1a sends opcode 0x0c1a with the byte
// 0x03.
void write_u8_req(hci_request* req, unsigned long opt) {
    const u8 v = static_cast<u8>(opt >> 16);
    hci_req_add(req, static_cast<u16>(opt), 1, &v);
}

void write_policy_req(hci_request* req, unsigned long opt) {
    u8 cp[2];
    // HCI parameters travel low byte first, so a policy of 0x0005 goes out as 05 00.
    put_le16(static_cast<u16>(opt), cp);
    hci_req_add(req, HCI_OP_WRITE_DEF_LINK_POLICY, 2, cp);
}

void inquiry_req(hci_request* req, unsigned long opt) {
    // With an inquiry already running no second one is added; hci_inquiry then waits for the end
    // of the running one.
    if (test_bit(HCI_INQUIRY, &req->hdev->flags)) return;
    // Here opt is a pointer to the caller's hci_cp_inquiry, which has to stay alive until the
    // request is built.
    hci_req_add(req, HCI_OP_INQUIRY, sizeof(hci_cp_inquiry), reinterpret_cast<const void*>(opt));
}

int sync_u8(hci_dev* hdev, u16 opcode, u8 value) {
    return hci_req_sync(hdev, write_u8_req, (static_cast<unsigned long>(value) << 16) | opcode, HCI_INIT_TIMEOUT_MS);
}

}  // namespace

int hci_dev_open(u16 dev) {
    hdev_ref r(dev);
    hci_dev* hdev = r.h;
    if (!hdev) return -ENODEV;
    // A controller without its configuration can be opened only through the user channel.
    if (test_bit(HCI_UNCONFIGURED, &hdev->dev_flags) && !test_bit(HCI_USER_CHANNEL, &hdev->dev_flags))
        return -EOPNOTSUPP;
    // The device was up just for its set-up. Taking the flag away makes it stay up for user space,
    // and the pending automatic power-off must not fire afterwards.
    if (test_and_clear_bit(HCI_AUTO_OFF, &hdev->dev_flags)) cancel_delayed_work(&hdev->power_off);
    // Work already queued on req_wq finishes before the open starts.
    flush_workqueue(hdev->req_wq);
    if (!test_bit(HCI_USER_CHANNEL, &hdev->dev_flags) && !test_bit(HCI_MGMT, &hdev->dev_flags))
        set_bit(HCI_BONDABLE, &hdev->dev_flags);
    return hci_dev_do_open(hdev);
}

int hci_dev_close(u16 dev) {
    hdev_ref r(dev);
    hci_dev* hdev = r.h;
    if (!hdev) return -ENODEV;
    if (test_bit(HCI_USER_CHANNEL, &hdev->dev_flags)) return -EBUSY;
    // The close below does the work of the automatic power-off, so the pending one is called off.
    if (test_and_clear_bit(HCI_AUTO_OFF, &hdev->dev_flags)) cancel_delayed_work(&hdev->power_off);
    return hci_dev_do_close(hdev);
}

int hci_dev_reset(u16 dev) {
    hdev_ref r(dev);
    hci_dev* hdev = r.h;
    if (!hdev) return -ENODEV;
    if (!test_bit(HCI_UP, &hdev->flags)) return -ENETDOWN;
    if (test_bit(HCI_USER_CHANNEL, &hdev->dev_flags)) return -EBUSY;
    if (test_bit(HCI_UNCONFIGURED, &hdev->dev_flags)) return -EOPNOTSUPP;
    // req_lock is the outer lock and is held to the end of the reset; lock nests inside it just
    // for the cache and the links.
    mutex_lock(&hdev->req_lock);
    skb_queue_purge(&hdev->rx_q);
    skb_queue_purge(&hdev->cmd_q);
    // This comes before lock is taken: le_conn_timeout runs on this queue and takes lock itself,
    // so draining with it held could wait forever.
    drain_workqueue(hdev->wq);
    mutex_lock(&hdev->lock);
    hci_inquiry_cache_flush(hdev);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    if (hdev->flush) hdev->flush(hdev);
    // One command credit lets the reset go out whatever was outstanding before. The data credits
    // go to zero along with the links that used them.
    atomic_set(&hdev->cmd_cnt, 1);
    hdev->acl_cnt = hdev->sco_cnt = hdev->le_cnt = 0;
    const int ret = __hci_req_sync(hdev, hci_req_reset, 0, HCI_INIT_TIMEOUT_MS);
    mutex_unlock(&hdev->req_lock);
    return ret;
}

int hci_dev_reset_stat(u16 dev) {
    hdev_ref r(dev);
    hci_dev* hdev = r.h;
    if (!hdev) return -ENODEV;
    if (test_bit(HCI_USER_CHANNEL, &hdev->dev_flags)) return -EBUSY;
    if (test_bit(HCI_UNCONFIGURED, &hdev->dev_flags)) return -EOPNOTSUPP;
    memset(&hdev->stat, 0, sizeof hdev->stat);
    return 0;
}

int hci_dev_cmd(unsigned cmd, void* arg) {
    hci_dev_req dr;
    if (copy_from_user(&dr, arg, sizeof dr)) return -EFAULT;
    hdev_ref r(dr.dev_id);
    hci_dev* hdev = r.h;
    if (!hdev) return -ENODEV;
    if (test_bit(HCI_USER_CHANNEL, &hdev->dev_flags)) return -EBUSY;
    // These settings belong to BR/EDR, so the controller must be of that type and have it enabled.
    if (test_bit(HCI_UNCONFIGURED, &hdev->dev_flags) || hdev->dev_type != HCI_BREDR ||
        !test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags))
        return -EOPNOTSUPP;
    const u8 low = static_cast<u8>(dr.dev_opt);
    switch (cmd) {
    case HCISETAUTH: return sync_u8(hdev, HCI_OP_WRITE_AUTH_ENABLE, low);
    case HCISETENCRYPT:
        if (!lmp_encrypt_capable(hdev)) return -EOPNOTSUPP;
        // Encryption rests on authentication, so that is written first when it is off, with the
        // same value. If this fails, the encryption mode is left as it was.
        if (!test_bit(HCI_AUTH, &hdev->flags))
            if (int err = sync_u8(hdev, HCI_OP_WRITE_AUTH_ENABLE, low)) return err;
        return sync_u8(hdev, HCI_OP_WRITE_ENCRYPT_MODE, low);
    case HCISETSCAN: {
        const int err = sync_u8(hdev, HCI_OP_WRITE_SCAN_ENABLE, low);
        // Management hears of the new scan bits only once the controller has accepted them.
        if (!err) mgmt_update_scan_settings(hdev, low);
        return err;
    }
    case HCISETLINKPOL:
        return hci_req_sync(hdev, write_policy_req, static_cast<u16>(dr.dev_opt), HCI_INIT_TIMEOUT_MS);
    // Just bits 0 and 15 are kept: 0xffff is stored as 0x8001. From here down the cases change the
    // host's own values and send no command.
    case HCISETLINKMODE: hdev->link_mode = static_cast<u16>(dr.dev_opt & 0x8001); return 0;
    case HCISETPTYPE: hdev->pkt_type = static_cast<u16>(dr.dev_opt); return 0;
    case HCISETACLMTU:
        // The upper half is the packet size, the lower the packet count: 0x03fd0008 means 1021
        // bytes and 8 packets.
        hdev->acl_mtu = dr.dev_opt >> 16;
        hdev->acl_pkts = dr.dev_opt & 0xffff;
        return 0;
    case HCISETSCOMTU:
        hdev->sco_mtu = dr.dev_opt >> 16;
        hdev->sco_pkts = dr.dev_opt & 0xffff;
        return 0;
    default: return -EINVAL;
    }
}

int hci_get_dev_list(void* arg) {
    u16 num;
    if (copy_from_user(&num, arg, sizeof num)) return -EFAULT;
    // The limit bounds the allocation: 1024 entries need 4 + 8 * 1024 = 8196 bytes.
    if (!num || num > 1024) return -EINVAL;
    const size_t size = 4 + 8 * size_t(num);
    // Zeroed, so the padding after the count and inside each record carries no old kernel memory
    // to user space. It is allocated before the list lock, under which sleeping is not allowed.
    u8* buf = static_cast<u8*>(kzalloc(size, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    hci_dev_req* dr = reinterpret_cast<hci_dev_req*>(buf + 4);
    u16 n = 0;
    read_lock(&hci_dev_list_lock);
    for (hci_dev* hdev : list_entries<&hci_dev::list>(&hci_dev_list)) {
        dr[n].dev_id = hdev->id;
        dr[n].dev_opt = visible_flags(hdev);
        if (++n >= num) break;
    }
    read_unlock(&hci_dev_list_lock);
    memcpy(buf, &n, 2);
    // Copied after the lock is dropped, since a user page may fault. Only filled records go out:
    // two devices make 20 bytes.
    const int err = copy_to_user(arg, buf, 4 + 8 * size_t(n)) ? -EFAULT : 0;
    kfree(buf);
    return err;
}

int hci_get_dev_info(void* arg) {
    hci_dev_info di;
    if (copy_from_user(&di, arg, sizeof di)) return -EFAULT;
    hdev_ref r(di.dev_id);
    hci_dev* hdev = r.h;
    if (!hdev) return -ENODEV;
    // The id has served its purpose in the lookup; clearing removes the caller's bytes and leaves
    // unfilled fields zero.
    memset(&di, 0, sizeof di);
    di.dev_id = hdev->id;
    memcpy(di.name, hdev->name, sizeof di.name);
    di.bdaddr = hdev->bdaddr;
    // The bus sits in the low four bits and the device type in bits 4 and 5: bus 1 with type 1
    // gives 0x11.
    di.type = static_cast<u8>((hdev->bus & 0x0f) | ((hdev->dev_type & 0x03) << 4));
    di.flags = visible_flags(hdev);
    di.pkt_type = hdev->pkt_type;
    if (lmp_bredr_capable(hdev)) {
        di.acl_mtu = static_cast<u16>(hdev->acl_mtu);
        di.acl_pkts = static_cast<u16>(hdev->acl_pkts);
        di.sco_mtu = static_cast<u16>(hdev->sco_mtu);
        di.sco_pkts = static_cast<u16>(hdev->sco_pkts);
    } else {
        // An LE-only controller shows its LE buffers in the ACL fields, and the SCO fields stay
        // zero.
        di.acl_mtu = static_cast<u16>(hdev->le_mtu);
        di.acl_pkts = static_cast<u16>(hdev->le_pkts);
    }
    di.link_policy = hdev->link_policy;
    di.link_mode = hdev->link_mode;
    di.stat = hdev->stat;
    memcpy(di.features, hdev->features[0], 8);
    return copy_to_user(arg, &di, sizeof di) ? -EFAULT : 0;
}

int hci_inquiry(void* arg) {
    hci_inquiry_req ir;
    if (copy_from_user(&ir, arg, sizeof ir)) return -EFAULT;
    hdev_ref r(ir.dev_id);
    hci_dev* hdev = r.h;
    if (!hdev) return -ENODEV;
    if (test_bit(HCI_USER_CHANNEL, &hdev->dev_flags)) return -EBUSY;
    if (test_bit(HCI_UNCONFIGURED, &hdev->dev_flags) || hdev->dev_type != HCI_BREDR ||
        !test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags))
        return -EOPNOTSUPP;
    mutex_lock(&hdev->lock);
    bool run = false;
    // The cache answers alone unless it is empty, the caller wants it flushed, or it is over 30
    // seconds old. time_after keeps the comparison right when jiffies wraps.
    if (list_empty(&hdev->discovery.all) || (ir.flags & IREQ_CACHE_FLUSH) ||
        time_after(jiffies, hdev->discovery.timestamp + msecs_to_jiffies(30000))) {
        hci_inquiry_cache_flush(hdev);
        run = true;
    }
    // Released before the waits below, which would otherwise hold up the event handlers that take
    // this lock.
    mutex_unlock(&hdev->lock);
    if (run) {
        hci_cp_inquiry cp;
        memcpy(cp.lap, ir.lap, 3);
        cp.length = ir.length;
        cp.num_rsp = ir.num_rsp;
        // Two seconds are allowed per unit of length, so a length of 8 gives 16000 ms. A length of
        // zero is raised to 1 ms below.
        const u32 timeout = ir.length * 2000u;
        if (int err = hci_req_sync(hdev, inquiry_req, reinterpret_cast<unsigned long>(&cp), timeout ? timeout : 1))
            return err;
        // The request ends while the inquiry may still run; the HCI_INQUIRY bit clears at its end.
        // A signal breaks off the wait.
        if (out_of_line_wait_on_bit(&hdev->flags, HCI_INQUIRY, bit_wait, TASK_INTERRUPTIBLE)) return -EINTR;
    }
    // Zero asks for no particular limit and becomes 255, the most the one-byte count in the reply
    // can express.
    const unsigned max = ir.num_rsp ? ir.num_rsp : 255;
    u8* buf = static_cast<u8*>(kmalloc(sizeof(inquiry_info) * max, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    mutex_lock(&hdev->lock);
    const unsigned n = hci_inquiry_cache_dump(hdev, max, buf);
    mutex_unlock(&hdev->lock);
    ir.num_rsp = static_cast<u8>(n);
    int err = 0;
    if (copy_to_user(arg, &ir, sizeof ir) ||
        copy_to_user(static_cast<u8*>(arg) + sizeof ir, buf, sizeof(inquiry_info) * n))
        err = -EFAULT;
    kfree(buf);
    return err;
}

// ---- Link lists ----

namespace {

// One link as the connection ioctls show it (16 bytes).
struct hci_conn_info_rec {
    u16 handle;
    bdaddr_t bdaddr;
    u8 type;
    u8 out;
    u16 state;
    u32 link_mode;
};
// User space reads these records as raw bytes: 2 + 6 + 1 + 1 + 2 + 4 makes 16 with no padding.
static_assert(sizeof(hci_conn_info_rec) == 16);

// Called with the controller's lock held, so the link cannot go away while it is read.
void fill_conn_info(const hci_conn* c, hci_conn_info_rec* ci) {
    ci->handle = c->handle;
    ci->bdaddr = c->dst;
    ci->type = c->type;
    ci->out = c->out;
    ci->state = c->state;
    ci->link_mode = get_link_mode(c);
}

}  // namespace

int hci_get_conn_list(void* arg) {
    // The header is the device id, then the room for records; the reply reuses it with the number
    // actually filled.
    u16 hdr[2];
    if (copy_from_user(hdr, arg, sizeof hdr)) return -EFAULT;
    const u16 count = hdr[1];
    if (!count || count > 512) return -EINVAL;
    const size_t size = sizeof hdr + count * sizeof(hci_conn_info_rec);
    u8* buf = static_cast<u8*>(kzalloc(size, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    hdev_ref r(hdr[0]);
    hci_dev* hdev = r.h;
    if (!hdev) {
        kfree(buf);
        return -ENODEV;
    }
    auto* ci = reinterpret_cast<hci_conn_info_rec*>(buf + sizeof hdr);
    u16 n = 0;
    mutex_lock(&hdev->lock);
    for (hci_conn* c : list_entries<&hci_conn::list>(&hdev->conn_hash.list)) {
        if (n == count) break;
        fill_conn_info(c, &ci[n++]);
    }
    mutex_unlock(&hdev->lock);
    hdr[0] = hdev->id;
    hdr[1] = n;
    memcpy(buf, hdr, sizeof hdr);
    const int err = copy_to_user(arg, buf, sizeof hdr + n * sizeof(hci_conn_info_rec)) ? -EFAULT : 0;
    kfree(buf);
    return err;
}

// The caller supplies the device, so no reference is taken here. The request is a 6-byte address
// and a link type at byte 6, and the record is written behind those 8 bytes.
int hci_get_conn_info(hci_dev* hdev, void* arg) {
    u8 req[8];
    if (copy_from_user(req, arg, sizeof req)) return -EFAULT;
    bdaddr_t ba;
    memcpy(&ba, req, 6);
    hci_conn_info_rec ci = {};
    mutex_lock(&hdev->lock);
    hci_conn* c = hci_conn_hash_lookup_ba(hdev, req[6], &ba);
    if (c) fill_conn_info(c, &ci);
    mutex_unlock(&hdev->lock);
    // Past the unlock c serves only as a found-or-not mark; the link's values were copied out
    // under the lock.
    if (!c) return -ENOENT;
    return copy_to_user(static_cast<u8*>(arg) + sizeof req, &ci, sizeof ci) ? -EFAULT : 0;
}

int hci_get_auth_info(hci_dev* hdev, void* arg) {
    u8 req[7];
    if (copy_from_user(req, arg, sizeof req)) return -EFAULT;
    bdaddr_t ba;
    memcpy(&ba, req, 6);
    mutex_lock(&hdev->lock);
    hci_conn* c = hci_conn_hash_lookup_ba(hdev, ACL_LINK, &ba);
    // The answer takes the byte after the address, so the whole request goes back with just that
    // byte changed.
    if (c) req[6] = c->auth_req;
    mutex_unlock(&hdev->lock);
    if (!c) return -ENOENT;
    return copy_to_user(arg, req, sizeof req) ? -EFAULT : 0;
}
