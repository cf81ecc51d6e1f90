// The management commands that load keys, set the IO capability, start,
// answer, cancel and undo pairings, and disconnect or list links; and the
// events through which the controller's pairing reaches user space. A
// command the controller or the peer must act on waits as a pending
// record until a link callback or an event completes it.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <net/bluetooth/mgmt.h>
#include <ulvek/errno.h>
#include <ulvek/slab.h>

#include "hci_internal.h"
#include "mgmt_internal.h"

namespace mgmt_core {

namespace {

struct lock_guard {
    explicit lock_guard(hci_dev* h) : hdev(h) { mutex_lock(&hdev->lock); }
    ~lock_guard() { mutex_unlock(&hdev->lock); }
    hci_dev* hdev;
};

constexpr unsigned ADDR_INFO = 7;

int addr_reply(struct sock* sk, hci_dev* hdev, u16 op, u8 status, const u8* addr_info) {
    return cmd_complete(sk, hdev->id, op, status, addr_info, ADDR_INFO);
}

// The pending command's own parameters begin with the address info.
int addr_cmd_complete(pending_cmd* cmd, u8 status) {
    return cmd_complete(cmd->sk, static_cast<u16>(cmd->index), cmd->opcode, status, cmd->param, ADDR_INFO);
}

u8 link_addr_type(const hci_conn* conn) {
    if (conn->type != LE_LINK) return BDADDR_BREDR;
    return conn->dst_type == 0 ? BDADDR_LE_PUBLIC : BDADDR_LE_RANDOM;
}

void put_addr_info(u8* out, const hci_conn* conn) {
    memcpy(out, &conn->dst, 6);
    out[6] = link_addr_type(conn);
}

hci_conn* link_for(hci_dev* hdev, const u8* addr_info) {
    bdaddr_t ba;
    memcpy(&ba, addr_info, 6);
    return hci_conn_hash_lookup_ba(hdev, addr_info[6] == BDADDR_BREDR ? ACL_LINK : LE_LINK, &ba);
}

// ---- Pair device ----

int pairing_complete(pending_cmd* cmd, u8 status) {
    hci_conn* conn = static_cast<hci_conn*>(cmd->user_data);
    u8 rp[ADDR_INFO];
    put_addr_info(rp, conn);
    const int err = cmd_complete(cmd->sk, static_cast<u16>(cmd->index), MGMT_OP_PAIR_DEVICE, status, rp, sizeof rp);
    conn->on_connect = conn->on_security = conn->on_disconnect = nullptr;
    conn->user_data = nullptr;
    clear_bit(LF_PARAM_REMOVAL_PENDING, &conn->link_flags);
    hci_conn_drop(conn);  // the hold of the connect
    return err;
}

pending_cmd* find_pairing(hci_conn* conn) {
    for (pending_cmd* c : list_entries<&pending_cmd::list>(&conn->hdev->mgmt_pending))
        if (c->opcode == MGMT_OP_PAIR_DEVICE && c->user_data == conn) return c;
    return nullptr;
}

void pairing_complete_cb(hci_conn* conn, u8 status) {
    pending_cmd* cmd = find_pairing(conn);
    if (!cmd) return;
    cmd->cmd_complete(cmd, mgmt_status(status));
    pending_remove(cmd);
}

void le_pairing_complete_cb(hci_conn* conn, u8 status) {
    if (!status) return;  // the Security Manager reports the end
    pairing_complete_cb(conn, status);
}

// ---- Replies to the controller's questions ----

int user_pairing_resp(struct sock* sk, hci_dev* hdev, const u8* addr_info, u16 mgmt_op, u16 hci_op, u32 passkey) {
    lock_guard g(hdev);
    if (!hdev_is_powered(hdev)) return addr_reply(sk, hdev, mgmt_op, MGMT_STATUS_NOT_POWERED, addr_info);
    hci_conn* conn = link_for(hdev, addr_info);
    if (!conn) return addr_reply(sk, hdev, mgmt_op, MGMT_STATUS_NOT_CONNECTED, addr_info);
    if (addr_info[6] == BDADDR_LE_PUBLIC || addr_info[6] == BDADDR_LE_RANDOM) {
        const int err = smp_user_confirm_reply(conn, mgmt_op, passkey);
        return addr_reply(sk, hdev, mgmt_op, err ? MGMT_STATUS_FAILED : MGMT_STATUS_SUCCESS, addr_info);
    }
    pending_cmd* cmd = pending_add(sk, mgmt_op, hdev, addr_info, ADDR_INFO);
    if (!cmd) return -ENOMEM;
    cmd->cmd_complete = addr_cmd_complete;
    int err;
    if (hci_op == HCI_OP_USER_PASSKEY_REPLY) {
        u8 cp[10];
        memcpy(cp, addr_info, 6);
        put_le32(passkey, cp + 6);
        err = hci_send_cmd(hdev, hci_op, sizeof cp, cp);
    } else {
        err = hci_send_cmd(hdev, hci_op, 6, addr_info);
    }
    if (err) pending_remove(cmd);
    return err;
}

}  // namespace

int load_link_keys(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u16 op = MGMT_OP_LOAD_LINK_KEYS;
    if (!lmp_bredr_capable(hdev)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_SUPPORTED);
    const u16 count = get_le16(data + 1);
    constexpr u16 max_count = (0xffff - 3) / 25;
    if (count > max_count) {
        bt_err("load_link_keys: too big key_count value %u\n", count);
        return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    }
    const unsigned expected = 3u + 25u * count;
    if (len != expected) {
        bt_err("load_link_keys: expected %u bytes, got %u bytes\n", expected, len);
        return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    }
    if (data[0] > 1) return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    const u8* keys = data + 3;
    for (unsigned i = 0; i < count; ++i) {
        const u8* k = keys + 25 * i;
        if (k[6] != BDADDR_BREDR || k[7] > HCI_LK_AUTH_COMBINATION_P256)
            return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    }
    lock_guard g(hdev);
    hci_link_keys_clear(hdev);
    const bool changed = data[0] ? !test_and_set_bit(HCI_KEEP_DEBUG_KEYS, &hdev->dev_flags)
                                 : test_and_clear_bit(HCI_KEEP_DEBUG_KEYS, &hdev->dev_flags);
    if (changed) new_settings(hdev, nullptr);
    for (unsigned i = 0; i < count; ++i) {
        const u8* k = keys + 25 * i;
        if (k[7] == HCI_LK_DEBUG_COMBINATION) continue;  // never loaded
        bdaddr_t ba;
        memcpy(&ba, k, 6);
        hci_add_link_key(hdev, nullptr, &ba, k + 8, k[7], k[24], nullptr);
    }
    return cmd_complete(sk, hdev->id, op, 0, nullptr, 0);
}

int load_long_term_keys(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u16 op = MGMT_OP_LOAD_LONG_TERM_KEYS;
    if (!lmp_le_capable(hdev)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_SUPPORTED);
    const u16 count = get_le16(data);
    constexpr u16 max_count = (0xffff - 2) / 36;
    if (count > max_count) {
        bt_err("load_ltks: too big key_count value %u\n", count);
        return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    }
    const unsigned expected = 2u + 36u * count;
    if (len != expected) {
        bt_err("load_keys: expected %u bytes, got %u bytes\n", expected, len);
        return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    }
    const u8* keys = data + 2;
    for (unsigned i = 0; i < count; ++i) {
        const u8* k = keys + 36 * i;
        // Public, or random and static (the two top bits set).
        const bool identity = k[6] == BDADDR_LE_PUBLIC || (k[6] == BDADDR_LE_RANDOM && (k[5] & 0xc0) == 0xc0);
        if (k[8] > 1 || !identity) return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    }
    lock_guard g(hdev);
    hci_smp_ltks_clear(hdev);
    for (unsigned i = 0; i < count; ++i) {
        const u8* k = keys + 36 * i;
        u8 type, authenticated;
        switch (k[7]) {
        case 0x00:
        case 0x01:
            type = k[8] ? SMP_LTK : SMP_LTK_SLAVE;
            authenticated = k[7];
            break;
        case 0x02:
        case 0x03:
            type = SMP_LTK_P256;
            authenticated = k[7] == 0x03;
            break;
        default: continue;  // not a kind this store keeps
        }
        bdaddr_t ba;
        memcpy(&ba, k, 6);
        u64 rand = 0;
        for (int b = 0; b < 8; ++b) rand |= static_cast<u64>(k[12 + b]) << (8 * b);
        hci_add_ltk(hdev, &ba, k[6] == BDADDR_LE_PUBLIC ? 0 : 1, type, authenticated, k + 20, k[9], get_le16(k + 10),
                    rand);
    }
    return cmd_complete(sk, hdev->id, op, 0, nullptr, 0);
}

int set_io_capability(struct sock* sk, hci_dev* hdev, const u8* data, u16) {
    if (data[0] > 0x04)
        return cmd_complete(sk, hdev->id, MGMT_OP_SET_IO_CAPABILITY, MGMT_STATUS_INVALID_PARAMS, nullptr, 0);
    lock_guard g(hdev);
    hdev->io_capability = data[0];
    return cmd_complete(sk, hdev->id, MGMT_OP_SET_IO_CAPABILITY, 0, nullptr, 0);
}

int pair_device(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u16 op = MGMT_OP_PAIR_DEVICE;
    if (data[6] > BDADDR_LE_RANDOM || data[7] > 0x04)
        return addr_reply(sk, hdev, op, MGMT_STATUS_INVALID_PARAMS, data);
    lock_guard g(hdev);
    if (!hdev_is_powered(hdev)) return addr_reply(sk, hdev, op, MGMT_STATUS_NOT_POWERED, data);
    bdaddr_t ba;
    memcpy(&ba, data, 6);
    hci_conn* conn;
    if (data[6] == BDADDR_BREDR) {
        conn = hci_connect_acl_sec(hdev, &ba, SECURITY_MEDIUM, 0x02);
    } else {
        const u8 type = data[6] == BDADDR_LE_PUBLIC ? 0 : 1;
        // A device paired with keeps parameters: its later updates are
        // stored and user space is told to keep them.
        ignore_result(hci_conn_params_add(hdev, &ba, type));
        conn = hci_connect_le(hdev, &ba, type, SECURITY_MEDIUM, HCI_LE_CONN_TIMEOUT_MS, 0);
    }
    if (IS_ERR(conn))
        return addr_reply(sk, hdev, op, PTR_ERR(conn) == -EBUSY ? MGMT_STATUS_BUSY : MGMT_STATUS_CONNECT_FAILED,
                          data);
    if (conn->on_connect) {  // another pairing owns the link
        hci_conn_drop(conn);
        return addr_reply(sk, hdev, op, MGMT_STATUS_BUSY, data);
    }
    pending_cmd* cmd = pending_add(sk, op, hdev, data, len);
    if (!cmd) {
        hci_conn_drop(conn);
        return -ENOMEM;
    }
    cmd->cmd_complete = pairing_complete;
    const hci_conn_cb_t cb = conn->type == LE_LINK ? le_pairing_complete_cb : pairing_complete_cb;
    conn->on_connect = conn->on_security = conn->on_disconnect = cb;
    conn->io_cap = data[7];
    cmd->user_data = conn;
    conn->user_data = cmd;
    if ((conn->state == BT_CONN_CONNECTED || conn->state == BT_CONN_CONFIG) &&
        hci_conn_security(conn, SECURITY_MEDIUM, 0x02, true)) {
        cmd->cmd_complete(cmd, 0);
        pending_remove(cmd);
    }
    return 0;
}

int cancel_pair_device(struct sock* sk, hci_dev* hdev, const u8* data, u16) {
    const u16 op = MGMT_OP_CANCEL_PAIR_DEVICE;
    lock_guard g(hdev);
    if (!hdev_is_powered(hdev)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_POWERED);
    pending_cmd* cmd = pending_find(MGMT_OP_PAIR_DEVICE, hdev);
    if (!cmd) return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    hci_conn* conn = static_cast<hci_conn*>(cmd->user_data);
    if (memcmp(&conn->dst, data, 6)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    cmd->cmd_complete(cmd, MGMT_STATUS_CANCELLED);
    pending_remove(cmd);
    return addr_reply(sk, hdev, op, 0, data);
}

int unpair_device(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u16 op = MGMT_OP_UNPAIR_DEVICE;
    if (data[6] > BDADDR_LE_RANDOM || data[7] > 1) return addr_reply(sk, hdev, op, MGMT_STATUS_INVALID_PARAMS, data);
    lock_guard g(hdev);
    if (!hdev_is_powered(hdev)) return addr_reply(sk, hdev, op, MGMT_STATUS_NOT_POWERED, data);
    bdaddr_t ba;
    memcpy(&ba, data, 6);
    hci_conn* conn = nullptr;
    int err;
    if (data[6] == BDADDR_BREDR) {
        if (data[7]) conn = hci_conn_hash_lookup_ba(hdev, ACL_LINK, &ba);
        err = hci_remove_link_key(hdev, &ba);
    } else {
        conn = hci_conn_hash_lookup_ba(hdev, LE_LINK, &ba);
        if (conn) {
            set_bit(LF_PARAM_REMOVAL_PENDING, &conn->link_flags);
            if (!data[7]) conn = nullptr;
        }
        hci_remove_le_identity(hdev, &ba, data[6] == BDADDR_LE_PUBLIC ? 0 : 1);
        err = hci_remove_ltk(hdev, &ba, data[6] == BDADDR_LE_PUBLIC ? 0 : 1);
    }
    if (err < 0) return addr_reply(sk, hdev, op, MGMT_STATUS_NOT_PAIRED, data);
    if (!conn) {
        err = addr_reply(sk, hdev, op, 0, data);
        mgmt_event(MGMT_EV_DEVICE_UNPAIRED, hdev, data, ADDR_INFO, sk);
        return err;
    }
    pending_cmd* cmd = pending_add(sk, op, hdev, data, len);
    if (!cmd) return -ENOMEM;
    cmd->cmd_complete = addr_cmd_complete;
    err = hci_disconnect(conn, 0x13);
    if (err) pending_remove(cmd);
    return err;
}

int disconnect(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u16 op = MGMT_OP_DISCONNECT;
    if (data[6] > BDADDR_LE_RANDOM) return addr_reply(sk, hdev, op, MGMT_STATUS_INVALID_PARAMS, data);
    lock_guard g(hdev);
    if (!test_bit(HCI_UP, &hdev->flags)) return addr_reply(sk, hdev, op, MGMT_STATUS_NOT_POWERED, data);
    if (pending_find(op, hdev)) return addr_reply(sk, hdev, op, MGMT_STATUS_BUSY, data);
    hci_conn* conn = link_for(hdev, data);
    if (!conn || conn->state == BT_OPEN || conn->state == BT_CONN_CLOSED)
        return addr_reply(sk, hdev, op, MGMT_STATUS_NOT_CONNECTED, data);
    pending_cmd* cmd = pending_add(sk, op, hdev, data, len);
    if (!cmd) return -ENOMEM;
    cmd->cmd_complete = addr_cmd_complete;
    const int err = hci_disconnect(conn, 0x13);
    if (err) pending_remove(cmd);
    return err;
}

int get_connections(struct sock* sk, hci_dev* hdev, const u8*, u16) {
    lock_guard g(hdev);
    if (!hdev_is_powered(hdev)) return cmd_status(sk, hdev->id, MGMT_OP_GET_CONNECTIONS, MGMT_STATUS_NOT_POWERED);
    unsigned n = 0;
    for (hci_conn* c : list_entries<&hci_conn::list>(&hdev->conn_hash.list))
        if (test_bit(LF_MGMT_CONNECTED, &c->link_flags)) ++n;
    u8* rp = static_cast<u8*>(kmalloc(2 + ADDR_INFO * n, GFP_KERNEL));
    if (!rp) return -ENOMEM;
    unsigned i = 0;
    for (hci_conn* c : list_entries<&hci_conn::list>(&hdev->conn_hash.list)) {
        if (!test_bit(LF_MGMT_CONNECTED, &c->link_flags)) continue;
        put_addr_info(rp + 2 + ADDR_INFO * i, c);
        if (c->type != SCO_LINK && c->type != ESCO_LINK) ++i;  // voice links are not devices
    }
    put_le16(static_cast<u16>(i), rp);
    const int err = cmd_complete(sk, hdev->id, MGMT_OP_GET_CONNECTIONS, 0, rp, 2 + ADDR_INFO * i);
    kfree(rp);
    return err;
}

int pin_code_reply(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u16 op = MGMT_OP_PIN_CODE_REPLY;
    lock_guard g(hdev);
    if (!hdev_is_powered(hdev)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_POWERED);
    bdaddr_t ba;
    memcpy(&ba, data, 6);
    hci_conn* conn = hci_conn_hash_lookup_ba(hdev, ACL_LINK, &ba);
    if (!conn) return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_CONNECTED);
    const u8 pin_len = data[7];
    if (conn->pending_security_level == SECURITY_HIGH && pin_len != 16) {
        bt_err("PIN code is not 16 bytes long\n");
        pending_cmd* cmd = pending_add(sk, MGMT_OP_PIN_CODE_NEG_REPLY, hdev, data, ADDR_INFO);
        if (!cmd) return -ENOMEM;
        cmd->cmd_complete = addr_cmd_complete;
        if (int err = hci_send_cmd(hdev, HCI_OP_PIN_CODE_NEG_REPLY, 6, &ba)) {
            pending_remove(cmd);
            return err;
        }
        return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    }
    if (pin_len > 16) return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    pending_cmd* cmd = pending_add(sk, op, hdev, data, len);
    if (!cmd) return -ENOMEM;
    cmd->cmd_complete = addr_cmd_complete;
    conn->pin_len = pin_len;
    u8 cp[23];
    memcpy(cp, &ba, 6);
    cp[6] = pin_len;
    memcpy(cp + 7, data + 8, 16);
    const int err = hci_send_cmd(hdev, HCI_OP_PIN_CODE_REPLY, sizeof cp, cp);
    if (err) pending_remove(cmd);
    return err;
}

int pin_code_neg_reply(struct sock* sk, hci_dev* hdev, const u8* data, u16) {
    return user_pairing_resp(sk, hdev, data, MGMT_OP_PIN_CODE_NEG_REPLY, HCI_OP_PIN_CODE_NEG_REPLY, 0);
}

int user_confirm_reply(struct sock* sk, hci_dev* hdev, const u8* data, u16) {
    return user_pairing_resp(sk, hdev, data, MGMT_OP_USER_CONFIRM_REPLY, HCI_OP_USER_CONFIRM_REPLY, 0);
}

int user_confirm_neg_reply(struct sock* sk, hci_dev* hdev, const u8* data, u16) {
    return user_pairing_resp(sk, hdev, data, MGMT_OP_USER_CONFIRM_NEG_REPLY, HCI_OP_USER_CONFIRM_NEG_REPLY, 0);
}

int user_passkey_reply(struct sock* sk, hci_dev* hdev, const u8* data, u16) {
    return user_pairing_resp(sk, hdev, data, MGMT_OP_USER_PASSKEY_REPLY, HCI_OP_USER_PASSKEY_REPLY,
                             get_le32(data + ADDR_INFO));
}

int user_passkey_neg_reply(struct sock* sk, hci_dev* hdev, const u8* data, u16) {
    return user_pairing_resp(sk, hdev, data, MGMT_OP_USER_PASSKEY_NEG_REPLY, HCI_OP_USER_PASSKEY_NEG_REPLY, 0);
}

}  // namespace mgmt_core

using namespace mgmt_core;

// ---- Events ----

void mgmt_new_link_key(hci_dev* hdev, const link_key* key, bool persistent) {
    u8 ev[26];
    ev[0] = persistent;
    memcpy(ev + 1, &key->bdaddr, 6);
    ev[7] = BDADDR_BREDR;
    ev[8] = key->type;
    memcpy(ev + 9, key->val, 16);
    ev[25] = key->pin_len;
    mgmt_event(MGMT_EV_NEW_LINK_KEY, hdev, ev, sizeof ev, nullptr);
}

void mgmt_pin_code_request(hci_dev* hdev, const bdaddr_t* bdaddr, u8 secure) {
    u8 ev[8];
    memcpy(ev, bdaddr, 6);
    ev[6] = BDADDR_BREDR;
    ev[7] = secure;
    mgmt_event(MGMT_EV_PIN_CODE_REQUEST, hdev, ev, sizeof ev, nullptr);
}

namespace {
u8 mgmt_addr_type(u8 link_type, u8 addr_type) {
    if (link_type != LE_LINK) return BDADDR_BREDR;
    return addr_type == 0 ? BDADDR_LE_PUBLIC : BDADDR_LE_RANDOM;
}
}  // namespace

void mgmt_user_confirm_request(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u32 value,
                               u8 confirm_hint) {
    u8 ev[12];
    memcpy(ev, bdaddr, 6);
    ev[6] = mgmt_addr_type(link_type, addr_type);
    ev[7] = confirm_hint;
    put_le32(value, ev + 8);
    mgmt_event(MGMT_EV_USER_CONFIRM_REQUEST, hdev, ev, sizeof ev, nullptr);
}

void mgmt_user_passkey_request(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type) {
    u8 ev[7];
    memcpy(ev, bdaddr, 6);
    ev[6] = mgmt_addr_type(link_type, addr_type);
    mgmt_event(MGMT_EV_USER_PASSKEY_REQUEST, hdev, ev, sizeof ev, nullptr);
}

void mgmt_user_passkey_notify(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u32 passkey,
                              u8 entered) {
    u8 ev[12];
    memcpy(ev, bdaddr, 6);
    ev[6] = mgmt_addr_type(link_type, addr_type);
    put_le32(passkey, ev + 7);
    ev[11] = entered;
    mgmt_event(MGMT_EV_PASSKEY_NOTIFY, hdev, ev, sizeof ev, nullptr);
}

void mgmt_auth_failed(hci_conn* conn, u8 hci_status) {
    pending_cmd* cmd = find_pairing(conn);
    const u8 status = mgmt_status(hci_status);
    u8 ev[8];
    put_addr_info(ev, conn);
    ev[7] = status;
    mgmt_event(MGMT_EV_AUTH_FAILED, conn->hdev, ev, sizeof ev, cmd ? cmd->sk : nullptr);
    if (cmd) {
        cmd->cmd_complete(cmd, status);
        pending_remove(cmd);
    }
}

void mgmt_smp_complete(hci_conn* conn, bool complete) {
    pending_cmd* cmd = find_pairing(conn);
    if (!cmd) return;
    cmd->cmd_complete(cmd, complete ? 0 : MGMT_STATUS_FAILED);
    pending_remove(cmd);
}

void mgmt_new_ltk(hci_dev* hdev, const smp_ltk* key, bool persistent) {
    u8 ev[37];
    // A key of a private address that changes is worth nothing later.
    const bool static_or_public = key->addr_type == 0 || (key->bdaddr.b[5] & 0xc0) == 0xc0;
    ev[0] = static_or_public ? persistent : 0;
    memcpy(ev + 1, &key->bdaddr, 6);
    ev[7] = key->addr_type == 0 ? BDADDR_LE_PUBLIC : BDADDR_LE_RANDOM;
    switch (key->type) {
    case SMP_LTK:
    case SMP_LTK_SLAVE: ev[8] = key->authenticated ? 0x01 : 0x00; break;
    case SMP_LTK_P256: ev[8] = key->authenticated ? 0x03 : 0x02; break;
    case SMP_LTK_P256_DEBUG: ev[8] = 0x04; break;
    default: ev[8] = 0x00; break;
    }
    ev[9] = key->type == SMP_LTK;
    ev[10] = key->enc_size;
    put_le16(key->ediv, ev + 11);
    for (int i = 0; i < 8; ++i) ev[13 + i] = static_cast<u8>(key->rand >> (8 * i));
    memcpy(ev + 21, key->val, 16);
    mgmt_event(MGMT_EV_NEW_LONG_TERM_KEY, hdev, ev, sizeof ev, nullptr);
}

void mgmt_reply_complete(hci_dev* hdev, u16 hci_opcode, const bdaddr_t*, u8 status) {
    u16 op;
    switch (hci_opcode) {
    case HCI_OP_PIN_CODE_REPLY: op = MGMT_OP_PIN_CODE_REPLY; break;
    case HCI_OP_PIN_CODE_NEG_REPLY: op = MGMT_OP_PIN_CODE_NEG_REPLY; break;
    case HCI_OP_USER_CONFIRM_REPLY: op = MGMT_OP_USER_CONFIRM_REPLY; break;
    case HCI_OP_USER_CONFIRM_NEG_REPLY: op = MGMT_OP_USER_CONFIRM_NEG_REPLY; break;
    case HCI_OP_USER_PASSKEY_REPLY: op = MGMT_OP_USER_PASSKEY_REPLY; break;
    case HCI_OP_USER_PASSKEY_NEG_REPLY: op = MGMT_OP_USER_PASSKEY_NEG_REPLY; break;
    default: return;
    }
    pending_cmd* cmd = pending_find(op, hdev);
    if (!cmd) return;
    cmd->cmd_complete(cmd, mgmt_status(status));
    pending_remove(cmd);
}

namespace {
// Unpairings waiting for their link to go are done.
void unpair_device_rsp_all(hci_dev* hdev) {
    for (pending_cmd* c : list_entries_safe<&pending_cmd::list>(&hdev->mgmt_pending)) {
        if (c->opcode != MGMT_OP_UNPAIR_DEVICE) continue;
        mgmt_event(MGMT_EV_DEVICE_UNPAIRED, hdev, c->param, ADDR_INFO, c->sk);
        c->cmd_complete(c, 0);
        pending_remove(c);
    }
}
}  // namespace

void mgmt_disconnect_failed(hci_dev* hdev, hci_conn* conn, u8 status) {
    unpair_device_rsp_all(hdev);
    pending_cmd* cmd = pending_find(MGMT_OP_DISCONNECT, hdev);
    if (!cmd) return;
    const u8* p = static_cast<const u8*>(cmd->param);
    if (memcmp(p, &conn->dst, 6) || p[6] != link_addr_type(conn)) return;
    cmd->cmd_complete(cmd, mgmt_status(status));
    pending_remove(cmd);
}

// A link user space may be waiting for never came up.
void mgmt_connect_failed(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u8 status) {
    if (!test_bit(HCI_MGMT, &hdev->dev_flags)) return;
    powering_down_check(hdev);
    u8 ev[8];
    memcpy(ev, bdaddr, 6);
    ev[6] = mgmt_addr_type(link_type, addr_type);
    ev[7] = mgmt_status(status);
    mgmt_event(MGMT_EV_CONNECT_FAILED, hdev, ev, sizeof ev, nullptr);
}

void mgmt_device_disconnected(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u8 reason,
                              bool connected) {
    if (!test_bit(HCI_MGMT, &hdev->dev_flags)) return;
    powering_down_check(hdev);
    if (!connected || (link_type != ACL_LINK && link_type != LE_LINK)) return;
    struct sock* skip = nullptr;
    for (pending_cmd* c : list_entries_safe<&pending_cmd::list>(&hdev->mgmt_pending)) {
        if (c->opcode != MGMT_OP_DISCONNECT) continue;
        c->cmd_complete(c, 0);
        if (skip) sock_put(skip);
        skip = c->sk;
        sock_hold(skip);
        pending_remove(c);
    }
    u8 ev[8];
    memcpy(ev, bdaddr, 6);
    ev[6] = mgmt_addr_type(link_type, addr_type);
    ev[7] = reason;
    mgmt_event(MGMT_EV_DEVICE_DISCONNECTED, hdev, ev, sizeof ev, skip);
    if (skip) sock_put(skip);
    unpair_device_rsp_all(hdev);
}
