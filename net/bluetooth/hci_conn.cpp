// Links to remote devices, the inquiry cache with the discovery state,
// and the blocked-device list.
#include <net/bluetooth/amp.h>
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/bug.h>
#include <ulvek/debugfs.h>
#include <ulvek/errno.h>
#include <net/bluetooth/mgmt.h>
#include <ulvek/jiffies.h>
#include <ulvek/rcupdate.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>

#include "hci_internal.h"

namespace {

// The reason a link's disconnect gives: L2CAP's for its links, else
// remote user terminated.
u8 disconn_reason(hci_conn* conn) {
    return conn->type == ACL_LINK || conn->type == LE_LINK ? l2cap_disconn_ind(conn) : 0x13;
}

// The idle teardown: no one holds the link any more. One still being made
// is given up, one up is disconnected.
void hci_conn_timeout(work_item* w) {
    hci_conn* conn = container_of(to_delayed_work(w), hci_conn, disconnect_work);
    const int holds = atomic_read(&conn->hold_count);
    WARN_ON(holds < 0);
    if (holds > 0 || conn->users) return;
    hci_dev* hdev = conn->hdev;
    switch (conn->state) {
    case BT_CONN_CONNECTING:
    case BT_CONN_CONNECT_WAIT:
        if (conn->out) {
            // Older controllers cannot cancel a page.
            if (conn->type == ACL_LINK && hdev->hci_ver >= 2)
                hci_send_cmd(hdev, HCI_OP_CREATE_CONN_CANCEL, sizeof conn->dst, &conn->dst);
            else if (conn->type == LE_LINK)
                hci_le_create_conn_cancel(conn);
        } else if (conn->type == SCO_LINK || conn->type == ESCO_LINK) {
            // A voice link its user never accepted.
            u8 cp[7];
            memcpy(cp, &conn->dst, 6);
            cp[6] = 0x0d;  // limited resources
            hci_send_cmd(hdev, HCI_OP_REJECT_SYNC_CONN_REQ, sizeof cp, cp);
        }
        break;
    case BT_CONN_CONFIG:
    case BT_CONN_CONNECTED:
        if (conn->type == AMP_LINK) {
            const u8 cp[2] = {static_cast<u8>(conn->handle), 0x13};
            conn->state = BT_CONN_DISCONN;
            hci_send_cmd(hdev, 0x0437, sizeof cp, cp);  // Disconnect Physical Link
        } else {
            hci_disconnect(conn, disconn_reason(conn));
        }
        break;
    default:
        conn->state = BT_CONN_CLOSED;
        break;
    }
}

// A confirmation that needed no user, answered after the controller's delay.
void hci_conn_auto_accept(work_item* w) {
    hci_conn* conn = container_of(to_delayed_work(w), hci_conn, auto_accept_work);
    hci_send_cmd(conn->hdev, HCI_OP_USER_CONFIRM_REPLY, sizeof conn->dst, &conn->dst);
}

// The link was idle long enough: sniff mode saves power on both sides.
void hci_conn_idle(work_item* w) {
    hci_conn* conn = container_of(to_delayed_work(w), hci_conn, idle_work);
    hci_dev* hdev = conn->hdev;
    if (!lmp_sniff_capable(hdev) || !(conn->peer_features[0][0] & 0x80)) return;
    if (conn->mode != HCI_CM_ACTIVE || !(conn->link_policy & HCI_LP_SNIFF)) return;
    if (lmp_sniffsubr_capable(hdev) && (conn->peer_features[0][5] & 0x02)) {
        u8 cp[8] = {};
        put_le16(conn->handle, cp);
        hci_send_cmd(hdev, HCI_OP_SNIFF_SUBRATE, sizeof cp, cp);
    }
    if (test_and_set_bit(LF_MODE_CHANGE_PENDING, &conn->link_flags)) return;
    u8 cp[10];
    put_le16(conn->handle, cp);
    put_le16(hdev->sniff_max_interval, cp + 2);
    put_le16(hdev->sniff_min_interval, cp + 4);
    put_le16(4, cp + 6);  // attempt
    put_le16(1, cp + 8);  // timeout
    hci_send_cmd(hdev, HCI_OP_SNIFF_MODE, sizeof cp, cp);
}

}  // namespace

int hci_conn_switch_role(hci_conn* conn, u8 role) {
    if (conn->role == role) return 1;
    if (!test_and_set_bit(LF_ROLE_SWITCH_PENDING, &conn->link_flags)) {
        u8 cp[7];
        memcpy(cp, &conn->dst, 6);
        cp[6] = role;
        hci_send_cmd(conn->hdev, HCI_OP_SWITCH_ROLE, sizeof cp, cp);
    }
    return 0;
}

void hci_conn_enter_active_mode(hci_conn* conn, u8 force_active) {
    hci_dev* hdev = conn->hdev;
    if (conn->mode == HCI_CM_SNIFF && (test_bit(LF_POWER_SAVE, &conn->link_flags) || force_active) &&
        !test_and_set_bit(LF_MODE_CHANGE_PENDING, &conn->link_flags)) {
        u8 cp[2];
        put_le16(conn->handle, cp);
        hci_send_cmd(hdev, HCI_OP_EXIT_SNIFF_MODE, sizeof cp, cp);
    }
    // An idle timer already running keeps its expiry.
    if (hdev->idle_timeout) queue_delayed_work(hdev->wq, &conn->idle_work, msecs_to_jiffies(hdev->idle_timeout));
}

hci_conn* hci_conn_add(hci_dev* hdev, u8 type, const bdaddr_t* dst) {
    hci_conn* conn = static_cast<hci_conn*>(kzalloc(sizeof(hci_conn), GFP_KERNEL));
    if (!conn) return nullptr;
    bacpy(&conn->dst, dst);
    conn->hdev = hdev;
    conn->type = type;
    conn->state = BT_OPEN;
    conn->auth_req = 0x04;  // general bonding
    conn->io_cap = hdev->io_capability;
    conn->peer_auth_req = 0xff;
    conn->key_type = 0xff;
    conn->disconnect_delay = 2000;
    // Until the peer chooses a power mode itself, sniff that we entered
    // is left again when data is to go.
    set_bit(LF_POWER_SAVE, &conn->link_flags);
    conn->rssi = conn->tx_power = conn->max_tx_power = 127;
    conn->link_policy = hdev->link_policy;
    if (type == ACL_LINK) conn->pkt_type = hdev->pkt_type & 0xff1f;
    else if (type == SCO_LINK) conn->pkt_type = (hdev->features[0][3] & 0x80) ? hdev->esco_type & 0x03c7 : hdev->pkt_type & 0x00e0;
    else if (type == ESCO_LINK) conn->pkt_type = hdev->esco_type & 0xfc3f;
    skb_queue_head_init(&conn->data_q);
    INIT_LIST_HEAD(&conn->channels);
    atomic_set(&conn->refcnt, 0);
    atomic_set(&conn->hold_count, 0);
    INIT_DELAYED_WORK(&conn->disconnect_work, hci_conn_timeout);
    INIT_DELAYED_WORK(&conn->auto_accept_work, hci_conn_auto_accept);
    INIT_DELAYED_WORK(&conn->idle_work, hci_conn_idle);
    INIT_DELAYED_WORK(&conn->le_connect_timeout_work, le_conn_timeout);
    hci_conn_init_sysfs(conn);
    list_add_rcu(&conn->list, &hdev->conn_hash.list);
    if (type == ACL_LINK) ++hdev->conn_hash.acl_num;
    else if (type == LE_LINK) ++hdev->conn_hash.le_num;
    else if (type == SCO_LINK || type == ESCO_LINK) ++hdev->conn_hash.sco_num;
    else if (type == AMP_LINK) ++hdev->conn_hash.amp_num;
    if (hdev->notify) hdev->notify(hdev, 1);
    return conn;
}

void hci_conn_del(hci_conn* conn) {
    hci_dev* hdev = conn->hdev;
    // The link's users go first: their last drop may queue the idle
    // teardown again, which must be cancelled after it.
    if (conn->type == ACL_LINK || conn->type == LE_LINK) {
        l2cap_conn_del(conn, ECONNRESET);
        smp_conn_del(conn);
    }
    if (conn->sco_data) sco_disconn_cfm(conn, 0x16);  // its socket learns it went
    mgmt_conn_gone(conn);  // commands waiting on it release their holds
    for (hci_conn_params* p : list_entries<&hci_conn_params::list>(&hdev->le_conn_params))
        if (p->conn == conn) p->conn = nullptr;
    // Neither work takes the controller lock, so waiting here is safe.
    cancel_delayed_work_sync(&conn->disconnect_work);
    cancel_delayed_work_sync(&conn->auto_accept_work);
    cancel_delayed_work_sync(&conn->idle_work);
    // Its handler may be what deletes the link: no waiting for it.
    cancel_delayed_work(&conn->le_connect_timeout_work);
    if (conn->link) {  // a voice link and its ACL part
        hci_conn* other = conn->link;
        other->link = nullptr;
        conn->link = nullptr;
        if (conn->type != ACL_LINK) hci_conn_drop(other);
    }
    // An AMP link's logical links first leave the L2CAP channels using them.
    if (conn->type == AMP_LINK)
        for (hci_chan* ch : list_entries<&hci_chan::list>(&conn->channels)) amp_logical_link_gone(ch);
    hci_chan_list_flush(conn);
    // The transmit work may stand on it: it goes on past it.
    list_del_rcu(&conn->list);
    if (conn->type == ACL_LINK) {
        --hdev->conn_hash.acl_num;
        // Buffers the link held in the controller are free again.
        hdev->acl_cnt = min(hdev->acl_cnt + conn->sent, hdev->acl_pkts);
    } else if (conn->type == LE_LINK) {
        --hdev->conn_hash.le_num;
        if (hdev->le_pkts)
            hdev->le_cnt = min(hdev->le_cnt + conn->sent, hdev->le_pkts);
        else
            hdev->acl_cnt = min(hdev->acl_cnt + conn->sent, hdev->acl_pkts);
    } else if (conn->type == SCO_LINK || conn->type == ESCO_LINK) {
        --hdev->conn_hash.sco_num;
        hdev->sco_cnt = min(hdev->sco_cnt + conn->sent, hdev->sco_pkts);
    } else if (conn->type == AMP_LINK) {
        --hdev->conn_hash.amp_num;
        hdev->block_cnt = static_cast<u16>(min<unsigned>(hdev->block_cnt + conn->sent, hdev->num_blocks));
    }
    if (conn->amp_mgr && conn->type == AMP_LINK) amp_mgr_put(static_cast<amp_mgr*>(conn->amp_mgr));
    conn->amp_mgr = nullptr;
    skb_queue_purge(&conn->data_q);
    if (hdev->notify) hdev->notify(hdev, 2);
    hci_conn_del_sysfs(conn);
    debugfs_remove_recursive(conn->debugfs);
    conn->debugfs = nullptr;
    // An unpaired device's parameters were kept only while its link lived.
    if (test_bit(LF_PARAM_REMOVAL_PENDING, &conn->link_flags)) hci_conn_params_del(hdev, &conn->dst, conn->dst_type);
    put_device(&conn->dev);  // frees the record
}

void hci_conn_hold(hci_conn* conn) {
    atomic_inc(&conn->hold_count);
    cancel_delayed_work(&conn->disconnect_work);
}

void hci_conn_drop(hci_conn* conn) {
    if (!atomic_dec_and_test(&conn->hold_count)) return;
    unsigned long delay = 0;
    if ((conn->type == ACL_LINK || conn->type == LE_LINK) && conn->state == BT_CONN_CONNECTED) {
        delay = msecs_to_jiffies(conn->disconnect_delay);
        if (!conn->out) delay *= 2;
    } else if (conn->type == AMP_LINK) {
        delay = msecs_to_jiffies(conn->disconnect_delay);
    }
    cancel_delayed_work(&conn->disconnect_work);
    queue_delayed_work(conn->hdev->wq, &conn->disconnect_work, delay);
}

// ---- Confirmation fan-outs ----

void hci_connect_cfm(hci_conn* conn, u8 status) {
    if (conn->type == ACL_LINK && conn->link) hci_sco_setup(conn, status);  // a voice link waited for it
    if (conn->type == ACL_LINK || conn->type == LE_LINK) l2cap_connect_cfm(conn, status);
    else if (conn->type == SCO_LINK || conn->type == ESCO_LINK) sco_connect_cfm(conn, status);
    else bt_err("unknown link type %d\n", conn->type);
    if (conn->on_connect) conn->on_connect(conn, status);
}

void hci_disconn_cfm(hci_conn* conn, u8 reason) {
    if (conn->type == ACL_LINK || conn->type == LE_LINK) l2cap_disconn_cfm(conn, reason);
    else if (conn->type == SCO_LINK || conn->type == ESCO_LINK) sco_disconn_cfm(conn, reason);
    else if (conn->type != AMP_LINK) bt_err("unknown link type %d\n", conn->type);
    if (conn->on_disconnect) conn->on_disconnect(conn, reason);
}

namespace {

void security_cfm_cbs(hci_conn* conn, u8 status, u8 encrypt) {
    read_lock(&hci_cb_list_lock);
    for (hci_cb* cb : list_entries<&hci_cb::list>(&hci_cb_list))
        if (cb->security_cfm) cb->security_cfm(conn, status, encrypt);
    read_unlock(&hci_cb_list_lock);
}

}  // namespace

void hci_auth_cfm(hci_conn* conn, u8 status) {
    if (test_bit(LF_ENCRYPT_PENDING, &conn->link_flags)) return;
    // Channels waiting for the link's security go on (or give up).
    const u8 encrypt = test_bit(LF_ENCRYPT, &conn->link_flags) ? 1 : 0;
    ignore_result(l2cap_security_cfm(conn, status, encrypt));
    security_cfm_cbs(conn, status, encrypt);
    if (conn->on_security) conn->on_security(conn, status);
}

void hci_encrypt_cfm(hci_conn* conn, u8 status, u8 encrypt) {
    if (conn->security_level == SECURITY_SDP) conn->security_level = SECURITY_LOW;
    if (conn->pending_security_level > conn->security_level) conn->security_level = conn->pending_security_level;
    if (conn->type == LE_LINK) smp_encrypt_cfm(conn, status, encrypt);
    else if (conn->type == ACL_LINK) smp_bredr_encrypt_cfm(conn, status, encrypt);
    ignore_result(l2cap_security_cfm(conn, status, encrypt));
    security_cfm_cbs(conn, status, encrypt);
    if (conn->on_security) conn->on_security(conn, status);
}

void hci_key_change_cfm(hci_conn* conn, u8 status) {
    read_lock(&hci_cb_list_lock);
    for (hci_cb* cb : list_entries<&hci_cb::list>(&hci_cb_list))
        if (cb->key_change_cfm) cb->key_change_cfm(conn, status);
    read_unlock(&hci_cb_list_lock);
}

void hci_role_switch_cfm(hci_conn* conn, u8 status, u8 role) {
    read_lock(&hci_cb_list_lock);
    for (hci_cb* cb : list_entries<&hci_cb::list>(&hci_cb_list))
        if (cb->role_switch_cfm) cb->role_switch_cfm(conn, status, role);
    read_unlock(&hci_cb_list_lock);
}

hci_conn* hci_conn_hash_lookup_handle(hci_dev* hdev, u16 handle) {
    for (hci_conn* c : list_entries<&hci_conn::list>(&hdev->conn_hash.list))
        if (c->handle == handle &&
            (c->state == BT_CONN_CONNECTED || c->state == BT_CONN_CONFIG || c->state == BT_CONN_DISCONN))
            return c;
    return nullptr;
}

bool hci_conn_handle_in_use(hci_dev* hdev, const hci_conn* conn, u16 handle) {
    const hci_conn* other = hci_conn_hash_lookup_handle(hdev, hci_handle(handle));
    if (!other || other == conn) return false;
    bt_err("%s connection handle 0x%4.4x already in use\n", hdev->name, hci_handle(handle));
    return true;
}

hci_conn* hci_conn_hash_lookup_state(hci_dev* hdev, u8 type, u16 state) {
    for (hci_conn* c : list_entries<&hci_conn::list>(&hdev->conn_hash.list))
        if (c->type == type && c->state == state) return c;
    return nullptr;
}

hci_conn* hci_conn_hash_lookup_ba(hci_dev* hdev, u8 type, const bdaddr_t* ba) {
    for (hci_conn* c : list_entries<&hci_conn::list>(&hdev->conn_hash.list))
        if (c->type == type && bacmp_eq(&c->dst, ba)) return c;
    return nullptr;
}

void hci_conn_hash_flush(hci_dev* hdev) {
    for (hci_conn* c : list_entries_safe<&hci_conn::list>(&hdev->conn_hash.list)) {
        if (test_and_clear_bit(LF_MGMT_CONNECTED, &c->link_flags) && test_bit(HCI_MGMT, &hdev->dev_flags))
            mgmt_device_disconnected(hdev, &c->dst, c->type, BDADDR_BREDR, 2);
        c->state = BT_CONN_CLOSED;
        hci_disconn_cfm(c, 0x16);
        hci_conn_del(c);
    }
}

unsigned hci_conn_num_le_slave(hci_dev* hdev) {
    unsigned n = 0;
    for (hci_conn* c : list_entries<&hci_conn::list>(&hdev->conn_hash.list)) n += c->type == LE_LINK && c->role == 1;
    return n;
}

unsigned hci_conn_num(hci_dev* hdev, u8 type) {
    switch (type) {
    case ACL_LINK: return hdev->conn_hash.acl_num;
    case LE_LINK: return hdev->conn_hash.le_num;
    case SCO_LINK:
    case ESCO_LINK: return hdev->conn_hash.sco_num;
    case AMP_LINK: return hdev->conn_hash.amp_num;
    default: return 0;
    }
}

// ---- Channels ----
//
// Walkers of `channels` hold no lock, only an RCU read section: a channel
// is whole before it is linked in, and an unlinked one keeps its forward
// link and its memory until they are gone.

hci_chan* hci_chan_create(hci_conn* conn) {
    if (test_bit(LF_DROP, &conn->link_flags)) return nullptr;
    hci_chan* chan = static_cast<hci_chan*>(kzalloc(sizeof(hci_chan), GFP_KERNEL));
    if (!chan) return nullptr;
    chan->conn = conn;
    chan->state = BT_CONN_CONNECTED;
    skb_queue_head_init(&chan->data_q);
    get_device(&conn->dev);
    list_add_rcu(&chan->list, &conn->channels);
    return chan;
}

void hci_chan_del(hci_chan* chan) {
    hci_conn* conn = chan->conn;
    list_del_rcu(&chan->list);
    set_bit(LF_DROP, &conn->link_flags);
    // Freed after a grace period; the link's record stays until then.
    call_rcu(&chan->rcu, [](rcu_callback* head) {
        hci_chan* c = container_of(head, hci_chan, rcu);
        skb_queue_purge(&c->data_q);
        put_device(&c->conn->dev);
        kfree(c);
    });
}

void hci_chan_list_flush(hci_conn* conn) {
    for (hci_chan* chan : list_entries_safe<&hci_chan::list>(&conn->channels)) hci_chan_del(chan);
}

hci_chan* hci_chan_lookup_handle(hci_dev* hdev, u16 handle) {
    rcu_read_guard g;
    for (hci_conn* c : list_entries_rcu<&hci_conn::list>(&hdev->conn_hash.list))
        for (hci_chan* ch : list_entries_rcu<&hci_chan::list>(&c->channels))
            if (ch->handle == handle) return ch;
    return nullptr;
}

hci_conn* hci_connect_acl_sec(hci_dev* hdev, const bdaddr_t* dst, u8 sec_level, u8 auth_type) {
    if (!test_bit(HCI_UP, &hdev->flags)) return static_cast<hci_conn*>(ERR_PTR(-ENETDOWN));
    if (!lmp_bredr_capable(hdev) || !test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags))
        return static_cast<hci_conn*>(ERR_PTR(-EOPNOTSUPP));
    if (bacmp_eq(dst, &hdev->bdaddr)) return static_cast<hci_conn*>(ERR_PTR(-EINVAL));
    hci_conn* c = hci_conn_hash_lookup_ba(hdev, ACL_LINK, dst);
    if (!c) {
        c = hci_conn_add(hdev, ACL_LINK, dst);
        if (!c) return static_cast<hci_conn*>(ERR_PTR(-ENOMEM));
        c->role = 0;
    }
    hci_conn_hold(c);
    if (c->state == BT_OPEN || c->state == BT_CONN_CLOSED) {
        // A new page starts from no security, whatever an earlier link had.
        c->security_level = SECURITY_LOW;
        c->pending_security_level = sec_level;
        c->auth_req = auth_type;
        set_bit(LF_AUTH_INITIATOR, &c->link_flags);
        if (hci_acl_create_connection(c)) {
            hci_conn_del(c);
            return static_cast<hci_conn*>(ERR_PTR(-ENOMEM));
        }
    }
    return c;
}

int hci_acl_create_connection(hci_conn* c) {
    c->out = 1;
    c->role = 0;
    c->state = BT_CONN_CONNECTING;
    ++c->attempts;
    hci_dev* hdev = c->hdev;
    c->link_policy = hdev->link_policy;
    u8 cp[13] = {};
    memcpy(cp, &c->dst, 6);
    put_le16(c->pkt_type, cp + 6);
    cp[8] = 0x02;  // page scan repetition R2, mode 0, clock offset unknown
    // A recent inquiry tells how and when the peer scans for pages, which
    // spares the page most of its search; any entry gives its class and
    // whether it pairs the simple way.
    constexpr unsigned inquiry_fresh_ms = 60000;
    if (inquiry_entry* e = hci_inquiry_cache_lookup(hdev, &c->dst)) {
        if (time_before_eq(jiffies, e->timestamp + msecs_to_jiffies(inquiry_fresh_ms))) {
            cp[8] = e->data.pscan_rep_mode;
            cp[9] = e->data.pscan_mode;
            put_le16(e->data.clock_offset | 0x8000, cp + 10);  // bit 15: the offset is valid
        }
        memcpy(c->peer_class, e->data.dev_class, 3);
        if (e->ssp_mode) set_bit(LF_SSP_ENABLED, &c->link_flags);
    }
    // A controller told to stay master (link mode) lets no role switch.
    cp[12] = lmp_rswitch_capable(c->hdev) && !(c->hdev->link_mode & 0x0001) ? 0x01 : 0x00;
    return hci_send_cmd(c->hdev, HCI_OP_CREATE_CONN, sizeof cp, cp);
}

// A page the controller refused while it was busy (an inquiry, another
// page) goes out once that ends.
void hci_conn_check_pending(hci_dev* hdev) {
    mutex_lock(&hdev->lock);
    for (hci_conn* c : list_entries<&hci_conn::list>(&hdev->conn_hash.list))
        if (c->type == ACL_LINK && c->state == BT_CONN_CONNECT_WAIT) {
            hci_acl_create_connection(c);
            break;
        }
    mutex_unlock(&hdev->lock);
}

hci_conn* hci_connect_acl(hci_dev* hdev, const bdaddr_t* dst, u8 sec_level, u8 auth_type) {
    hci_conn* c = hci_connect_acl_sec(hdev, dst, sec_level, auth_type);
    // Sockets keep this link with their own count.
    if (!IS_ERR(c)) atomic_dec(&c->hold_count);
    return c;
}

bool hci_outgoing_auth_needed(hci_conn* conn) {
    if (conn->state != BT_CONN_CONFIG || !conn->out) return false;
    if (conn->pending_security_level == SECURITY_SDP) return false;
    if (test_bit(HCI_SSP_ENABLED, &conn->hdev->dev_flags) && test_bit(LF_SSP_ENABLED, &conn->link_flags)) return true;
    if (conn->auth_req & 0x01) return true;
    return conn->pending_security_level >= SECURITY_MEDIUM;
}

namespace {

// Authentication Requested, once per link at a time.
// Whether the key the link was authenticated with is good for `level`.
bool key_enough(const hci_conn* conn, u8 level) {
    switch (conn->key_type) {
    case HCI_LK_AUTH_COMBINATION_P256: return level <= SECURITY_FIPS;
    case HCI_LK_AUTH_COMBINATION_P192: return level <= SECURITY_HIGH;
    case HCI_LK_UNAUTH_COMBINATION_P192:
    case HCI_LK_UNAUTH_COMBINATION_P256: return level <= SECURITY_MEDIUM;
    // A legacy key counts as authenticated when its PIN had 16 digits.
    case HCI_LK_COMBINATION: return level <= SECURITY_MEDIUM || conn->pin_len == 16;
    default: return false;
    }
}

// 1 when the link is encrypted already, else 0 with the encryption asked.
int hci_conn_encrypt(hci_conn* conn) {
    if (test_bit(LF_ENCRYPT, &conn->link_flags)) return 1;
    if (!test_and_set_bit(LF_ENCRYPT_PENDING, &conn->link_flags)) {
        u8 cp[3];
        put_le16(conn->handle, cp);
        cp[2] = 0x01;
        hci_send_cmd(conn->hdev, HCI_OP_SET_CONN_ENCRYPT, sizeof cp, cp);
    }
    return 0;
}

}  // namespace

// A link may carry channels other than service discovery only when it
// meets the controller's Secure Connections only rule and, with simple
// pairing on both sides, is encrypted.
bool hci_conn_check_link_mode(hci_conn* conn) {
    hci_dev* hdev = conn->hdev;
    if (test_bit(HCI_SC_ONLY, &hdev->dev_flags) &&
        (!test_bit(HCI_SC_ENABLED, &hdev->dev_flags) || !test_bit(LF_SC_ENABLED, &conn->link_flags) ||
         !test_bit(LF_AES_CCM, &conn->link_flags) ||
         conn->key_type != HCI_LK_AUTH_COMBINATION_P256))
        return false;
    if (test_bit(HCI_SSP_ENABLED, &hdev->dev_flags) && test_bit(LF_SSP_ENABLED, &conn->link_flags))
        return test_bit(LF_ENCRYPT, &conn->link_flags);
    return true;
}

int hci_conn_security(hci_conn* conn, u8 sec_level, u8 auth_type, bool initiator) {
    if (conn->type == LE_LINK) return smp_conn_security(conn, sec_level);
    if (sec_level == SECURITY_SDP) return 1;
    // Without SSP on both sides a low level needs nothing.
    if (sec_level == SECURITY_LOW &&
        !(test_bit(HCI_SSP_ENABLED, &conn->hdev->dev_flags) && test_bit(LF_SSP_ENABLED, &conn->link_flags)))
        return 1;
    // An authenticated link whose key is good enough needs at most its encryption.
    if (test_bit(LF_AUTH, &conn->link_flags) && key_enough(conn, sec_level)) return hci_conn_encrypt(conn);
    if (test_bit(LF_ENCRYPT_PENDING, &conn->link_flags)) return 0;
    if (initiator) set_bit(LF_AUTH_INITIATOR, &conn->link_flags);
    const u8 level = sec_level > conn->pending_security_level ? sec_level : conn->pending_security_level;
    if (level > conn->security_level)
        conn->pending_security_level = level;
    else if (test_bit(LF_AUTH, &conn->link_flags))
        return hci_conn_encrypt(conn);
    // A protection against a man in the middle asked before is kept.
    conn->auth_req = static_cast<u8>(auth_type | (conn->auth_req & 0x01));
    if (!test_and_set_bit(LF_AUTH_PENDING, &conn->link_flags)) {
        u8 cp[2];
        put_le16(conn->handle, cp);
        hci_send_cmd(conn->hdev, HCI_OP_AUTH_REQUESTED, sizeof cp, cp);
        // Re-authenticating an encrypted link leaves the encryption on;
        // otherwise the encryption follows the authentication.
        if (test_bit(LF_ENCRYPT, &conn->link_flags))
            set_bit(LF_REAUTH_PENDING, &conn->link_flags);
        else
            set_bit(LF_ENCRYPT_PENDING, &conn->link_flags);
    }
    return 0;
}

u32 get_link_mode(const hci_conn* conn) {
    constexpr struct {
        int flag;
        u32 mode;
    } bits[] = {{LF_AUTH, 0x0002}, {LF_ENCRYPT, 0x0004}, {LF_SECURE, 0x0020}, {LF_FIPS, 0x0040}};
    u32 mode = conn->role == 0 ? 0x0001 : 0;
    for (const auto& b : bits)
        if (test_bit(b.flag, &conn->link_flags)) mode |= b.mode;
    return mode;
}

int hci_disconnect(hci_conn* conn, u8 reason) {
    u8 cp[3];
    put_le16(conn->handle, cp);
    // As master we can still ask the offset of the peer's clock, which
    // makes the next page of it quicker (kept in the inquiry cache).
    if (conn->type == ACL_LINK && conn->role == 0) (void)hci_send_cmd(conn->hdev, HCI_OP_READ_CLOCK_OFFSET, 2, cp);
    conn->state = BT_CONN_DISCONN;
    cp[2] = reason;
    return hci_send_cmd(conn->hdev, HCI_OP_DISCONNECT, sizeof cp, cp);
}

hci_dev* hci_get_route(const bdaddr_t* dst, const bdaddr_t* src) {
    hci_dev* found = nullptr;
    read_lock(&hci_dev_list_lock);
    for (hci_dev* d : list_entries<&hci_dev::list>(&hci_dev_list)) {
        if (!test_bit(HCI_UP, &d->flags) || d->dev_type != HCI_BREDR || test_bit(HCI_USER_CHANNEL, &d->dev_flags))
            continue;
        if (bdaddr_is_any(src) ? !bacmp_eq(&d->bdaddr, dst) : bacmp_eq(&d->bdaddr, src)) {
            found = hci_dev_hold(d);
            break;
        }
    }
    read_unlock(&hci_dev_list_lock);
    return found;
}

// ---- Discovery and the inquiry cache ----

void hci_discovery_set_state(hci_dev* hdev, discovery_state state) {
    const discovery_state old = hdev->discovery.state;
    if (old == state) return;
    hdev->discovery.state = state;
    if (state == DISCOVERY_STOPPED) {
        hci_update_background_scan(hdev);
        if (old != DISCOVERY_STARTING) mgmt_discovering(hdev, 0);
    } else if (state == DISCOVERY_FINDING) {
        mgmt_discovering(hdev, 1);
    }
}

void hci_discovery_filter_clear(hci_dev* hdev) {
    discovery_state_rec& d = hdev->discovery;
    d.report_unknown_rssi = true;
    d.rssi_threshold = 127;
    d.uuid_count = 0;
    kfree(d.uuid_filter);
    d.uuid_filter = nullptr;
    d.scan_start = 0;
    d.scan_length = 0;
}

void hci_inquiry_cache_flush(hci_dev* hdev) {
    for (inquiry_entry* e : list_entries_safe<&inquiry_entry::all>(&hdev->discovery.all)) {
        list_del(&e->all);
        kfree(e);
    }
    INIT_LIST_HEAD(&hdev->discovery.unknown);
    INIT_LIST_HEAD(&hdev->discovery.resolve);
    hdev->discovery.cached = 0;
}

static int abs_rssi(s8 rssi) { return rssi < 0 ? -rssi : rssi; }

// Names being asked for stay in front; the rest by signal, strongest first.
void hci_inquiry_cache_update_resolve(hci_dev* hdev, inquiry_entry* e) {
    list_del_init(&e->names);
    list_link* at = &hdev->discovery.resolve;
    for (inquiry_entry* p : list_entries<&inquiry_entry::names>(&hdev->discovery.resolve)) {
        if (p->name_state != NAME_PENDING && abs_rssi(p->rssi) >= abs_rssi(e->rssi)) {
            at = &p->names;
            break;
        }
    }
    list_add_tail(&e->names, at);
}

// One line per cached device, class of device most significant byte first.
void hci_inquiry_cache_show(hci_dev* hdev, seq_file* f) {
    for (inquiry_entry* e : list_entries<&inquiry_entry::all>(&hdev->discovery.all)) {
        const inquiry_info& d = e->data;
        char a[18];
        ba2str(&d.bdaddr, a);
        seq_printf(f, "%s %d %d %d 0x%.2x%.2x%.2x 0x%.4x %d %d %lu\n", a, d.pscan_rep_mode,
                   d.pscan_period_mode, d.pscan_mode, d.dev_class[2], d.dev_class[1], d.dev_class[0],
                   d.clock_offset, e->rssi, e->ssp_mode, e->timestamp);
    }
}

u32 hci_inquiry_cache_update(hci_dev* hdev, const inquiry_info* data, s8 rssi, u8 ssp_mode, bool name_known) {
    // Out-of-band data handed over for an earlier meeting is stale now.
    hci_remove_remote_oob_data(hdev, &data->bdaddr, BDADDR_BREDR);
    u32 flags = ssp_mode ? 0 : MGMT_DEV_FOUND_LEGACY_PAIRING;
    inquiry_entry* e = hci_inquiry_cache_lookup(hdev, &data->bdaddr);
    if (e) {
        if (!e->ssp_mode) flags |= MGMT_DEV_FOUND_LEGACY_PAIRING;
        if (e->name_state == NAME_NEEDED && e->rssi != rssi) {
            e->rssi = rssi;
            hci_inquiry_cache_update_resolve(hdev, e);
        }
    } else {
        // Radios in range decide how many answer: past what one inquiry
        // can return, a device is reported but not kept.
        if (hdev->discovery.cached >= INQUIRY_CACHE_MAX) return flags | MGMT_DEV_FOUND_CONFIRM_NAME;
        e = static_cast<inquiry_entry*>(kzalloc(sizeof(inquiry_entry), GFP_KERNEL));
        if (!e) return flags | MGMT_DEV_FOUND_CONFIRM_NAME;
        INIT_LIST_HEAD(&e->names);
        list_add(&e->all, &hdev->discovery.all);
        hdev->discovery.cached++;
        if (name_known) {
            e->name_state = NAME_KNOWN;
        } else {
            e->name_state = NAME_NOT_KNOWN;
            list_add(&e->names, &hdev->discovery.unknown);
        }
    }
    if (name_known && e->name_state != NAME_KNOWN && e->name_state != NAME_PENDING) {
        e->name_state = NAME_KNOWN;
        list_del_init(&e->names);
    }
    e->data = *data;
    e->rssi = rssi;
    e->ssp_mode = ssp_mode;
    e->timestamp = hdev->discovery.timestamp = jiffies;
    if (e->name_state == NAME_NOT_KNOWN) flags |= MGMT_DEV_FOUND_CONFIRM_NAME;
    return flags;
}

inquiry_entry* hci_inquiry_cache_lookup(hci_dev* hdev, const bdaddr_t* bdaddr) {
    for (inquiry_entry* e : list_entries<&inquiry_entry::all>(&hdev->discovery.all))
        if (bacmp_eq(&e->data.bdaddr, bdaddr)) return e;
    return nullptr;
}

inquiry_entry* hci_inquiry_cache_lookup_unknown(hci_dev* hdev, const bdaddr_t* bdaddr) {
    for (inquiry_entry* e : list_entries<&inquiry_entry::names>(&hdev->discovery.unknown))
        if (bacmp_eq(&e->data.bdaddr, bdaddr)) return e;
    return nullptr;
}

// The all-zero address picks the first entry in `name_state`.
inquiry_entry* hci_inquiry_cache_lookup_resolve(hci_dev* hdev, const bdaddr_t* bdaddr, u8 name_state) {
    const bool any = bdaddr_is_any(bdaddr);
    for (inquiry_entry* e : list_entries<&inquiry_entry::names>(&hdev->discovery.resolve))
        if (any ? e->name_state == name_state : bacmp_eq(&e->data.bdaddr, bdaddr)) return e;
    return nullptr;
}

int hci_resolve_name(hci_dev* hdev, inquiry_entry* e) {
    u8 cp[10];
    memcpy(cp, &e->data.bdaddr, 6);
    cp[6] = e->data.pscan_rep_mode;
    cp[7] = e->data.pscan_mode;
    put_le16(e->data.clock_offset, cp + 8);
    return hci_send_cmd(hdev, HCI_OP_REMOTE_NAME_REQ, sizeof cp, cp);
}

// Asks for the next name wanted; false when none is left or the
// request could not be sent (the discovery is then over).
bool hci_resolve_next_name(hci_dev* hdev) {
    inquiry_entry* e = hci_inquiry_cache_lookup_resolve(hdev, &BDADDR_ANY_VALUE, NAME_NEEDED);
    if (!e || hci_resolve_name(hdev, e) < 0) return false;
    e->name_state = NAME_PENDING;
    return true;
}

unsigned hci_inquiry_cache_dump(hci_dev* hdev, unsigned num, u8* buf) {
    unsigned copied = 0;
    for (inquiry_entry* e : list_entries<&inquiry_entry::all>(&hdev->discovery.all)) {
        if (copied == num) break;
        memcpy(buf + copied * sizeof(inquiry_info), &e->data, sizeof(inquiry_info));
        ++copied;
    }
    return copied;
}

// ---- Blocked devices ----

void hci_blacklist_show(hci_dev* hdev, seq_file* f) {
    for (bdaddr_list_entry* e : list_entries<&bdaddr_list_entry::list>(&hdev->blacklist)) {
        char a[18];
        ba2str(&e->bdaddr, a);
        seq_printf(f, "%s (type %u)\n", a, static_cast<unsigned>(e->bdaddr_type));
    }
}

