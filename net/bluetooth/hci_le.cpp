// LE links: the central's connection attempt, the Connection Complete of
// both roles, the controller's request for a link's long-term key, and
// encryption started by the central; and the store of LE keys.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <net/bluetooth/mgmt.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>

#include "hci_internal.h"
#include "smp.h"

// ---- Long-term keys ----
//
// The key stores change under the controller lock, but SMP and L2CAP look
// keys up without it, inside read-side sections: records are published
// whole and freed after a grace period.

void hci_copy_identity_address(hci_dev* hdev, bdaddr_t* bdaddr, u8* bdaddr_type) {
    if (test_bit(DF_FORCE_STATIC_ADDR, &hdev->debug_flags) || bdaddr_is_any(&hdev->bdaddr) ||
        (!test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags) && !bdaddr_is_any(&hdev->static_addr))) {
        bacpy(bdaddr, &hdev->static_addr);
        *bdaddr_type = 1;
    } else {
        bacpy(bdaddr, &hdev->bdaddr);
        *bdaddr_type = 0;
    }
}

smp_ltk* hci_find_ltk(hci_dev* hdev, const bdaddr_t* bdaddr, u8 addr_type, u8 role) {
    for (smp_ltk* k : list_entries_rcu<&smp_ltk::list>(&hdev->long_term_keys)) {
        if (k->addr_type != addr_type || !bacmp_eq(&k->bdaddr, bdaddr)) continue;
        const bool sc = k->type == SMP_LTK_P256 || k->type == SMP_LTK_P256_DEBUG;
        const u8 key_role = k->type == SMP_LTK ? 0 : 1;  // 0 master, 1 slave
        if (sc || key_role == role) return k;
    }
    return nullptr;
}

smp_ltk* hci_add_ltk(hci_dev* hdev, const bdaddr_t* bdaddr, u8 addr_type, u8 type, u8 authenticated,
                     const u8 val[16], u8 key_size, u16 ediv, u64 rand) {
    const u8 role = type == SMP_LTK ? 0 : 1;
    smp_ltk* k = hci_find_ltk(hdev, bdaddr, addr_type, role);
    smp_ltk* fresh = nullptr;
    if (!k) {
        k = fresh = static_cast<smp_ltk*>(kzalloc(sizeof(smp_ltk), GFP_KERNEL));
        if (!k) return nullptr;
    }
    bacpy(&k->bdaddr, bdaddr);
    k->addr_type = addr_type;
    memcpy(k->val, val, 16);
    k->authenticated = authenticated;
    k->ediv = ediv;
    k->rand = rand;
    k->enc_size = key_size;
    k->type = type;
    if (fresh) list_add_rcu(&fresh->list, &hdev->long_term_keys);
    return k;
}

int hci_remove_ltk(hci_dev* hdev, const bdaddr_t* bdaddr, u8 addr_type) {
    int removed = 0;
    for (smp_ltk* k : list_entries_safe<&smp_ltk::list>(&hdev->long_term_keys)) {
        if (k->addr_type != addr_type || !bacmp_eq(&k->bdaddr, bdaddr)) continue;
        list_del_rcu(&k->list);
        kfree_rcu(k, rcu);
        ++removed;
    }
    return removed ? 0 : -ENOENT;
}

// ---- Identity resolving and signing keys ----

smp_irk* hci_add_irk(hci_dev* hdev, const bdaddr_t* bdaddr, u8 addr_type, const u8 val[16], const bdaddr_t* rpa) {
    smp_irk* k = nullptr;
    for (smp_irk* i : list_entries<&smp_irk::list>(&hdev->identity_resolving_keys))
        if (i->addr_type == addr_type && bacmp_eq(&i->bdaddr, bdaddr)) k = i;
    smp_irk* fresh = nullptr;
    if (!k) {
        k = fresh = static_cast<smp_irk*>(kzalloc(sizeof(smp_irk), GFP_KERNEL));
        if (!k) return nullptr;
    }
    bacpy(&k->bdaddr, bdaddr);
    k->addr_type = addr_type;
    memcpy(k->val, val, 16);
    bacpy(&k->rpa, rpa);
    if (fresh) list_add_rcu(&fresh->list, &hdev->identity_resolving_keys);
    return k;
}

// The key whose holder made this private address (the address's top
// bits 01; its upper half the random part, its lower the hash).
smp_irk* hci_find_irk_by_rpa(hci_dev* hdev, const bdaddr_t* rpa) {
    if ((rpa->b[5] & 0xc0) != 0x40) return nullptr;
    // The address each key resolved last comes first: a device seen again
    // costs no cipher work.
    for (smp_irk* k : list_entries_rcu<&smp_irk::list>(&hdev->identity_resolving_keys))
        if (bacmp_eq(&k->rpa, rpa)) return k;
    for (smp_irk* k : list_entries_rcu<&smp_irk::list>(&hdev->identity_resolving_keys)) {
        if (smp_irk_matches(k->val, rpa)) {
            bacpy(&k->rpa, rpa);
            return k;
        }
    }
    return nullptr;
}

smp_irk* hci_find_irk_by_addr(hci_dev* hdev, const bdaddr_t* bdaddr, u8 addr_type) {
    if (!hci_is_identity_address(bdaddr, addr_type)) return nullptr;
    for (smp_irk* k : list_entries_rcu<&smp_irk::list>(&hdev->identity_resolving_keys))
        if (k->addr_type == addr_type && bacmp_eq(&k->bdaddr, bdaddr)) return k;
    return nullptr;
}

void hci_move_le_keys(hci_dev* hdev, const bdaddr_t* from, u8 from_type, const bdaddr_t* to, u8 to_type) {
    // A reader must not see half of an address change: each key moves as
    // a copy that replaces it.
    for (smp_ltk* k : list_entries_safe<&smp_ltk::list>(&hdev->long_term_keys)) {
        if (k->addr_type != from_type || !bacmp_eq(&k->bdaddr, from)) continue;
        smp_ltk* moved = static_cast<smp_ltk*>(kmalloc(sizeof(smp_ltk), GFP_KERNEL));
        if (!moved) {
            bacpy(&k->bdaddr, to);
            k->addr_type = to_type;
            continue;
        }
        *moved = *k;
        bacpy(&moved->bdaddr, to);
        moved->addr_type = to_type;
        list_replace_rcu(&k->list, &moved->list);
        kfree_rcu(k, rcu);
    }
    for (smp_csrk* k : list_entries<&smp_csrk::list>(&hdev->signing_keys)) {
        if (k->addr_type != from_type || !bacmp_eq(&k->bdaddr, from)) continue;
        bacpy(&k->bdaddr, to);
        k->addr_type = to_type;
    }
}

void hci_smp_irks_clear(hci_dev* hdev) {
    for (smp_irk* k : list_entries_safe<&smp_irk::list>(&hdev->identity_resolving_keys)) {
        list_del_rcu(&k->list);
        kfree_rcu(k, rcu);
    }
}

void hci_remove_le_identity(hci_dev* hdev, const bdaddr_t* bdaddr, u8 addr_type) {
    for (smp_irk* k : list_entries_safe<&smp_irk::list>(&hdev->identity_resolving_keys)) {
        if (k->addr_type != addr_type || !bacmp_eq(&k->bdaddr, bdaddr)) continue;
        list_del_rcu(&k->list);
        kfree_rcu(k, rcu);
    }
    for (smp_csrk* k : list_entries_safe<&smp_csrk::list>(&hdev->signing_keys)) {
        if (k->addr_type != addr_type || !bacmp_eq(&k->bdaddr, bdaddr)) continue;
        list_del(&k->list);
        kfree(k);
    }
}

smp_csrk* hci_add_csrk(hci_dev* hdev, const bdaddr_t* bdaddr, u8 addr_type, u8 master, const u8 val[16]) {
    smp_csrk* k = nullptr;
    for (smp_csrk* c : list_entries<&smp_csrk::list>(&hdev->signing_keys))
        if (c->addr_type == addr_type && c->master == master && bacmp_eq(&c->bdaddr, bdaddr)) k = c;
    if (!k) {
        k = static_cast<smp_csrk*>(kzalloc(sizeof(smp_csrk), GFP_KERNEL));
        if (!k) return nullptr;
        list_add(&k->list, &hdev->signing_keys);
    }
    bacpy(&k->bdaddr, bdaddr);
    k->addr_type = addr_type;
    k->master = master;
    memcpy(k->val, val, 16);
    return k;
}

void hci_smp_csrks_clear(hci_dev* hdev) {
    for (smp_csrk* k : list_entries_safe<&smp_csrk::list>(&hdev->signing_keys)) {
        list_del(&k->list);
        kfree(k);
    }
}

void hci_smp_ltks_clear(hci_dev* hdev) {
    for (smp_ltk* k : list_entries_safe<&smp_ltk::list>(&hdev->long_term_keys)) {
        list_del_rcu(&k->list);
        kfree_rcu(k, rcu);
    }
}

// ---- Links ----

void hci_le_conn_failed(hci_conn* conn, u8 status);

namespace {
void create_le_conn_complete(hci_dev* hdev, u8 status, u16) {
    if (!status) return;
    bt_err("HCI request failed to create LE connection: status 0x%2.2x\n", status);
    mutex_lock(&hdev->lock);
    if (hci_conn* conn = hci_conn_hash_lookup_state(hdev, LE_LINK, BT_CONN_CONNECTING)) hci_le_conn_failed(conn, status);
    mutex_unlock(&hdev->lock);
}
}  // namespace

hci_conn* hci_connect_le(hci_dev* hdev, const bdaddr_t* dst, u8 dst_type, u8 sec_level, u16 conn_timeout_ms, u8 role) {
    if (!test_bit(HCI_LE_ENABLED, &hdev->dev_flags)) return static_cast<hci_conn*>(ERR_PTR(-EOPNOTSUPP));
    if (hci_conn* c = hci_conn_hash_lookup_ba(hdev, LE_LINK, dst)) {
        c->pending_security_level = sec_level;
        hci_conn_hold(c);
        return c;
    }
    // One attempt at a time.
    if (hci_conn_hash_lookup_state(hdev, LE_LINK, BT_CONN_CONNECTING)) return static_cast<hci_conn*>(ERR_PTR(-EBUSY));
    // A private peer is reached at the address it was last seen with.
    if (smp_irk* irk = hci_find_irk_by_addr(hdev, dst, dst_type); irk && !bdaddr_is_any(&irk->rpa)) {
        dst = &irk->rpa;
        dst_type = 1;
    }
    // The controller cannot advertise at a peer while it scans actively:
    // the scan's requests would go out as our answers.
    if (role == 1 && test_bit(HCI_LE_SCAN, &hdev->dev_flags) && hdev->le_scan_type == 0x01)
        return static_cast<hci_conn*>(ERR_PTR(-EBUSY));
    hci_request req;
    hci_req_init(&req, hdev);
    u8 own;
    if (int err = hci_update_random_address(&req, false, &own)) {
        skb_queue_purge(&req.cmd_q);
        return static_cast<hci_conn*>(ERR_PTR(err));
    }
    hci_conn* c = hci_conn_add(hdev, LE_LINK, dst);
    if (!c) {
        skb_queue_purge(&req.cmd_q);
        return static_cast<hci_conn*>(ERR_PTR(-ENOMEM));
    }
    c->dst_type = dst_type;
    c->src_type = own;
    c->role = role;
    c->out = role == 0;
    c->security_level = SECURITY_LOW;
    c->pending_security_level = sec_level;
    c->connect_timeout = static_cast<u16>(msecs_to_jiffies(conn_timeout_ms));
    c->state = BT_CONN_CONNECTING;
    // Advertising stops for the attempt (directed advertising takes its
    // place as peripheral); it comes back when the attempt ends.
    if (test_bit(HCI_LE_ADV, &hdev->dev_flags)) {
        const u8 off = 0x00;
        hci_req_add(&req, HCI_OP_LE_SET_ADV_ENABLE, 1, &off);
    }
    if (role == 1) {
        // Set again by the enable's completion, which starts the time-out.
        clear_bit(HCI_LE_ADV, &hdev->dev_flags);
        u8 cp[15] = {};
        cp[4] = 0x01;  // connectable directed (high duty cycle)
        cp[5] = own;
        cp[6] = dst_type;
        memcpy(cp + 7, dst, 6);
        cp[13] = hdev->adv_channel_map;
        hci_req_add(&req, HCI_OP_LE_SET_ADV_PARAM, sizeof cp, cp);
        const u8 on = 0x01;
        hci_req_add(&req, HCI_OP_LE_SET_ADV_ENABLE, 1, &on);
    } else {
        // Scanning stops for the attempt too; it comes back when the
        // attempt ends (background scanning) or ends its discovery.
        if (test_bit(HCI_LE_SCAN, &hdev->dev_flags)) {
            hci_req_add_le_scan_disable(&req);
            set_bit(HCI_LE_SCAN_INTERRUPTED, &hdev->dev_flags);
        }
        u8 cp[25] = {};
        put_le16(hdev->le_scan_interval, cp);
        put_le16(hdev->le_scan_window, cp + 2);
        cp[4] = 0x00;  // the peer named here, not the white list
        cp[5] = dst_type;
        memcpy(cp + 6, dst, 6);
        cp[12] = own;
        hci_conn_params* p = hci_conn_params_lookup(hdev, dst, dst_type);
        c->le_min_interval = p ? p->conn_min_interval : hdev->conn_min_interval;
        c->le_max_interval = p ? p->conn_max_interval : hdev->conn_max_interval;
        c->le_latency = p ? p->conn_latency : hdev->conn_latency;
        c->le_supervision_timeout = p ? p->supervision_timeout : hdev->supervision_timeout;
        put_le16(c->le_min_interval, cp + 13);
        put_le16(c->le_max_interval, cp + 15);
        put_le16(c->le_latency, cp + 17);
        put_le16(c->le_supervision_timeout, cp + 19);
        hci_req_add(&req, HCI_OP_LE_CREATE_CONN, sizeof cp, cp);
    }
    if (int err = hci_req_run(&req, create_le_conn_complete)) {
        hci_conn_del(c);
        return static_cast<hci_conn*>(ERR_PTR(err));
    }
    hci_conn_hold(c);
    return c;
}

// The attempt's time is up. As central the controller is told to stop,
// and the failure comes back as a Connection Complete; as peripheral
// the directed advertising stops and the attempt fails here.
void le_conn_timeout(work_item* w) {
    hci_conn* conn = container_of(to_delayed_work(w), hci_conn, le_connect_timeout_work);
    hci_dev* hdev = conn->hdev;
    if (conn->role == 1) {
        const u8 off = 0x00;
        hci_send_cmd(hdev, HCI_OP_LE_SET_ADV_ENABLE, 1, &off);
        mutex_lock(&hdev->lock);
        hci_le_conn_failed(conn, HCI_ERROR_ADVERTISING_TIMEOUT);
        mutex_unlock(&hdev->lock);
        return;
    }
    hci_send_cmd(hdev, HCI_OP_LE_CREATE_CONN_CANCEL, 0, nullptr);
}

// The attempt is under way: its time starts now. Only an attempt at one
// peer has a limit; one through the white list waits for any of them.
void hci_le_conn_timer_start(hci_dev* hdev, const u8* create_conn) {
    if (create_conn && create_conn[4] != 0x00) return;
    hci_conn* conn = hci_conn_hash_lookup_state(hdev, LE_LINK, BT_CONN_CONNECTING);
    if (conn) queue_delayed_work(hdev->wq, &conn->le_connect_timeout_work, conn->connect_timeout);
}

// An LE attempt failed: the device waits for its next advertising.
void hci_le_conn_failed(hci_conn* conn, u8 status) {
    hci_dev* hdev = conn->hdev;
    if (hci_conn_params* p = hci_pend_le_action_lookup(&hdev->pend_le_conns, &conn->dst, conn->dst_type);
        p && p->conn == conn) {
        p->conn = nullptr;
        hci_conn_drop(conn);
    }
    conn->state = BT_CONN_CLOSED;
    mgmt_connect_failed(hdev, &conn->dst, LE_LINK, conn->dst_type, status);
    hci_connect_cfm(conn, status);
    hci_conn_del(conn);
    hci_update_background_scan(hdev);
    mgmt_reenable_advertising(hdev);
}

void hci_le_cs_create_conn(hci_dev* hdev, u8 status) {
    mutex_lock(&hdev->lock);
    if (hci_conn* conn = hci_conn_hash_lookup_state(hdev, LE_LINK, BT_CONN_CONNECTING))
        hci_le_conn_failed(conn, status);
    mutex_unlock(&hdev->lock);
}

// A controller keeps an attempt going until the peer shows up, and takes
// one at a time: left alone it would refuse every later LE connection.
// The cancelled attempt ends with a failed connection complete, which
// deletes the link.
void hci_le_create_conn_cancel(hci_conn* conn) {
    if (conn->type == LE_LINK && conn->out && conn->state == BT_CONN_CONNECTING)
        hci_send_cmd(conn->hdev, HCI_OP_LE_CREATE_CONN_CANCEL, 0, nullptr);
}

// The controller takes a 16-byte key; one agreed shorter is its first
// `size` bytes, the rest zero.
void hci_le_put_key(u8* dst, const u8 ltk[16], u8 size) {
    if (size > 16) size = 16;
    memcpy(dst, ltk, size);
    memset(dst + size, 0, 16u - size);
}

bool hci_le_conn_params_valid(u16 min, u16 max, u16 latency, u16 to_multiplier) {
    if (min > max || min < 6 || max > 3200) return false;
    if (to_multiplier < 10 || to_multiplier > 3200) return false;
    if (max >= to_multiplier * 8) return false;
    return latency <= 499 && latency <= static_cast<u16>(to_multiplier * 8 / max - 1);
}

namespace {

// The peer's stored parameters take the new ones: 1 when it has some.
u8 store_conn_params(hci_conn* conn, u16 min, u16 max, u16 latency, u16 to_multiplier) {
    hci_dev* hdev = conn->hdev;
    u8 hint = 0;
    mutex_lock(&hdev->lock);
    if (hci_conn_params* p = hci_conn_params_lookup(hdev, &conn->dst, conn->dst_type)) {
        p->conn_min_interval = min;
        p->conn_max_interval = max;
        p->conn_latency = latency;
        p->supervision_timeout = to_multiplier;
        hint = 1;
    }
    mutex_unlock(&hdev->lock);
    return hint;
}

// Handle, the four values and zero CE lengths, as LE Connection Update
// and the parameter request's reply both carry them.
void send_conn_params(hci_dev* hdev, u16 opcode, u16 handle, u16 min, u16 max, u16 latency, u16 to_multiplier) {
    u8 cp[14] = {};
    put_le16(handle, cp);
    put_le16(min, cp + 2);
    put_le16(max, cp + 4);
    put_le16(latency, cp + 6);
    put_le16(to_multiplier, cp + 8);
    hci_send_cmd(hdev, opcode, sizeof cp, cp);
}

}  // namespace

u8 hci_le_conn_update(hci_conn* conn, u16 min, u16 max, u16 latency, u16 to_multiplier) {
    const u8 hint = store_conn_params(conn, min, max, latency, to_multiplier);
    send_conn_params(conn->hdev, HCI_OP_LE_CONN_UPDATE, conn->handle, min, max, latency, to_multiplier);
    return hint;
}

void hci_le_start_enc(hci_conn* conn, u16 ediv, u64 rand, const u8 ltk[16], u8 key_size) {
    u8 cp[28];
    put_le16(conn->handle, cp);
    for (int i = 0; i < 8; ++i) cp[2 + i] = static_cast<u8>(rand >> (8 * i));
    put_le16(ediv, cp + 10);
    hci_le_put_key(cp + 12, ltk, key_size);
    conn->enc_key_len = key_size;
    set_bit(LF_ENCRYPT_PENDING, &conn->link_flags);
    hci_send_cmd(conn->hdev, HCI_OP_LE_START_ENC, sizeof cp, cp);
}

namespace {

void le_conn_complete_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 18) return;
    const u8* ev = skb->data;
    u8 status = ev[0];
    bdaddr_t ba;
    memcpy(&ba, ev + 5, 6);
    mutex_lock(&hdev->lock);
    clear_bit(HCI_LE_ADV, &hdev->dev_flags);  // a connection ends advertising
    hci_conn* conn = hci_conn_hash_lookup_state(hdev, LE_LINK, BT_CONN_CONNECTING);
    if (conn) cancel_delayed_work(&conn->le_connect_timeout_work);
    const bool added = !conn;
    if (added) {
        // A link we did not ask for: the peer connected to our
        // advertising (we are peripheral), or the controller connected
        // on its own (we are central); the event says which. A failed
        // one is still reported to whoever waits for that device.
        conn = hci_conn_add(hdev, LE_LINK, &ba);
        if (conn) {
            conn->dst_type = ev[4];
            conn->role = ev[3] ? 1 : 0;
            conn->out = conn->role == 0;
            conn->le_min_interval = hdev->conn_min_interval;
            conn->le_max_interval = hdev->conn_max_interval;
            conn->src_type = conn->role ? hdev->adv_addr_type : static_cast<u8>(bdaddr_is_any(&hdev->bdaddr));
        } else {
            bt_err("No memory for new connection\n");
        }
    }
    // A private peer whose key we hold is known by its identity: the
    // block list and the stored keys name it so.
    bdaddr_t id = ba;
    u8 id_type = ev[4];
    if (id_type == 1) {
        if (smp_irk* irk = hci_find_irk_by_rpa(hdev, &ba)) {
            bacpy(&id, &irk->bdaddr);
            id_type = irk->addr_type;
        }
    }
    if (conn && added) {
        bacpy(&conn->dst, &id);
        conn->dst_type = id_type;
    }
    if (conn && !status && hci_conn_handle_in_use(hdev, conn, get_le16(ev + 1))) status = HCI_ERROR_UNSPECIFIED;
    if (conn && status) {
        hci_le_conn_failed(conn, status);
        conn = nullptr;
    } else if (conn && hci_bdaddr_list_lookup(&hdev->blacklist, &id, id_type ? BDADDR_LE_RANDOM : BDADDR_LE_PUBLIC)) {
        // A blocked device goes at once, whichever side connected; the
        // refusal names it by its identity, not the address on the air.
        bacpy(&conn->dst, &id);
        conn->dst_type = id_type;
        conn->handle = hci_handle(get_le16(ev + 1));
        conn->state = BT_CONN_CONNECTED;
        hci_disconnect(conn, 0x13);
        conn = nullptr;
    } else if (conn) {
        bacpy(&conn->air_dst, &ba);
        conn->air_dst_type = ev[4];
        bacpy(&conn->dst, &id);
        conn->dst_type = id_type;
        bacpy(&conn->src, conn->src_type ? &hdev->random_addr : &hdev->bdaddr);
        conn->handle = hci_handle(get_le16(ev + 1));
        conn->state = BT_CONN_CONNECTED;
        conn->security_level = SECURITY_LOW;  // up, not yet encrypted
        conn->le_interval = get_le16(ev + 11);
        conn->le_latency = get_le16(ev + 13);
        conn->le_supervision_timeout = get_le16(ev + 15);
        hci_conn_add_sysfs(conn);
        hci_debugfs_create_conn(conn);
        if (!test_and_set_bit(LF_MGMT_CONNECTED, &conn->link_flags)) mgmt_device_connected(hdev, conn, 0, nullptr, 0);
        hci_connect_cfm(conn, 0);
        if (conn->out && conn->pending_security_level > SECURITY_LOW)
            smp_conn_security(conn, conn->pending_security_level);
        // Made after its cancel crossed the answer: nobody holds it, so it
        // goes idle as any link whose users left.
        if (conn->out && !atomic_read(&conn->hold_count)) {
            hci_conn_hold(conn);
            hci_conn_drop(conn);
        }
        // The device wanted is here: it leaves the list of those waited for.
        if (hci_conn_params* p = hci_pend_le_action_lookup(&hdev->pend_le_conns, &conn->dst, conn->dst_type)) {
            list_del_init(&p->action);
            if (p->conn) {
                hci_conn* held = p->conn;
                p->conn = nullptr;
                hci_conn_drop(held);
            }
        }
    }
    hci_update_background_scan(hdev);
    mutex_unlock(&hdev->lock);
}

// The controller wants the key for a link the peer encrypts.
void le_ltk_request_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 12) return;
    const u16 handle = get_le16(skb->data);
    u64 rand = 0;
    for (int i = 0; i < 8; ++i) rand |= static_cast<u64>(skb->data[2 + i]) << (8 * i);
    const u16 ediv = get_le16(skb->data + 10);
    mutex_lock(&hdev->lock);
    hci_conn* conn = hci_conn_hash_lookup_handle(hdev, handle);
    u8 key[16];
    u8 cp[18];
    u8 size = 16;
    put_le16(handle, cp);
    u8 level = SECURITY_MEDIUM;
    if (conn && smp_ltk_for(conn, ediv, rand, key, &size, &level)) {
        hci_le_put_key(cp + 2, key, size);
        conn->enc_key_len = size;
        // The encryption that follows gives the link the key's level.
        conn->pending_security_level = level;
        set_bit(LF_ENCRYPT_PENDING, &conn->link_flags);
        hci_send_cmd(hdev, HCI_OP_LE_LTK_REPLY, sizeof cp, cp);
    } else {
        hci_send_cmd(hdev, HCI_OP_LE_LTK_NEG_REPLY, 2, cp);
    }
    mutex_unlock(&hdev->lock);
}

void le_conn_update_complete_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 9 || skb->data[0]) return;
    mutex_lock(&hdev->lock);
    if (hci_conn* conn = hci_conn_hash_lookup_handle(hdev, get_le16(skb->data + 1))) {
        conn->le_interval = get_le16(skb->data + 3);
        conn->le_latency = get_le16(skb->data + 5);
        conn->le_supervision_timeout = get_le16(skb->data + 7);
    }
    mutex_unlock(&hdev->lock);
}

// The peer asks for other link parameters: answered either way, or the
// controller waits for the answer until the link times out.
void le_remote_conn_param_req_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 10) return;
    const u16 handle = get_le16(skb->data), min = get_le16(skb->data + 2), max = get_le16(skb->data + 4),
              latency = get_le16(skb->data + 6), timeout = get_le16(skb->data + 8);
    hci_conn* conn = hci_conn_hash_lookup_handle(hdev, handle);
    u8 reason = 0;
    if (!conn || conn->state != BT_CONN_CONNECTED)
        reason = 0x02;  // unknown connection
    else if (!hci_le_conn_params_valid(min, max, latency, timeout))
        reason = 0x1e;  // invalid parameters
    if (reason) {
        u8 cp[3];
        put_le16(handle, cp);
        cp[2] = reason;
        hci_send_cmd(hdev, HCI_OP_LE_CONN_PARAM_REQ_NEG_REPLY, sizeof cp, cp);
        return;
    }
    if (conn->role == 0) {
        const u8 hint = store_conn_params(conn, min, max, latency, timeout);
        mgmt_new_conn_param(hdev, &conn->dst, conn->dst_type, hint, min, max, latency, timeout);
    }
    send_conn_params(hdev, HCI_OP_LE_CONN_PARAM_REQ_REPLY, handle, min, max, latency, timeout);
}

}  // namespace

bool hci_le_event(hci_dev* hdev, u8 sub, skbuff* skb) {
    switch (sub) {
    case HCI_EV_LE_CONN_COMPLETE: le_conn_complete_evt(hdev, skb); return true;
    case HCI_EV_LE_CONN_UPDATE_COMPLETE: le_conn_update_complete_evt(hdev, skb); return true;
    case HCI_EV_LE_LTK_REQ: le_ltk_request_evt(hdev, skb); return true;
    case HCI_EV_LE_REMOTE_CONN_PARAM_REQ: le_remote_conn_param_req_evt(hdev, skb); return true;
    default: return false;
    }
}
