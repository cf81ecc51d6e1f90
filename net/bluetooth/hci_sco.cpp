// Voice links: SCO and eSCO links riding on an ACL link, their set-up
// with the parameter sets tried in turn, their completion events, and
// their data (one voice payload per packet, credits per controller).
#include <net/bluetooth/hci_core.h>
#include <ulvek/errno.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/kernel.h>
#include <ulvek/rcupdate.h>

#include "hci_internal.h"

namespace {

struct sync_param {
    u16 pkt_type;
    u16 max_latency;
    u8 retrans_effort;
};

constexpr sync_param esco_param_cvsd[] = {
    {0x0380, 0x000a, 0x01}, {0x0380, 0x0007, 0x01}, {0x03c8, 0x0007, 0x01},
    {0x03c4, 0xffff, 0x01}, {0x03c1, 0xffff, 0x01},
};
constexpr sync_param sco_param_cvsd[] = {{0x03c4, 0xffff, 0xff}, {0x03c1, 0xffff, 0xff}};
constexpr sync_param esco_param_msbc[] = {{0x0380, 0x000d, 0x02}, {0x03c8, 0x0008, 0x02}};

bool esco_capable(const hci_dev* hdev) { return hdev->features[0][3] & 0x80; }

}  // namespace

// The next parameter set for the link; false when none is left.
bool hci_setup_sync(hci_conn* conn, u16 acl_handle) {
    conn->state = BT_CONN_CONNECTING;
    conn->out = 1;
    ++conn->attempts;
    const sync_param* table;
    unsigned n;
    switch (conn->voice_setting & 0x0003) {
    case 0x0003:
        table = esco_param_msbc;
        n = ARRAY_SIZE(esco_param_msbc);
        break;
    case 0x0000:
        // Without the peer's features the plain SCO sets are the safe ones.
        if (conn->link && (conn->link->peer_features[0][3] & 0x80)) {
            table = esco_param_cvsd;
            n = ARRAY_SIZE(esco_param_cvsd);
        } else {
            table = sco_param_cvsd;
            n = ARRAY_SIZE(sco_param_cvsd);
        }
        break;
    default: return false;
    }
    if (conn->attempts > n) return false;
    const sync_param& p = table[conn->attempts - 1];
    u8 cp[17];
    put_le16(acl_handle, cp);
    put_le32(8000, cp + 2);
    put_le32(8000, cp + 6);
    put_le16(p.max_latency, cp + 10);
    put_le16(conn->voice_setting, cp + 12);
    cp[14] = p.retrans_effort;
    put_le16(p.pkt_type, cp + 15);
    return hci_send_cmd(conn->hdev, HCI_OP_SETUP_SYNC_CONN, sizeof cp, cp) == 0;
}

void hci_sco_setup(hci_conn* acl, u8 status) {
    hci_conn* sco = acl->link;
    if (!sco) return;
    if (status) {
        sco->state = BT_CONN_CLOSED;
        hci_connect_cfm(sco, status);
        hci_conn_del(sco);
        return;
    }
    if (esco_capable(acl->hdev)) {
        if (!hci_setup_sync(sco, acl->handle)) {
            sco->state = BT_CONN_CLOSED;
            hci_connect_cfm(sco, 0x1f);
            hci_conn_del(sco);
        }
        return;
    }
    sco->state = BT_CONN_CONNECTING;
    sco->out = 1;
    ++sco->attempts;
    u8 cp[4];
    put_le16(acl->handle, cp);
    put_le16(sco->pkt_type, cp + 2);
    hci_send_cmd(acl->hdev, HCI_OP_ADD_SCO, sizeof cp, cp);
}

hci_conn* hci_connect_sco(hci_dev* hdev, u8 type, const bdaddr_t* dst, u16 voice_setting) {
    hci_conn* acl = hci_connect_acl_sec(hdev, dst, SECURITY_LOW, 0x00);
    if (IS_ERR(acl)) return acl;
    hci_conn* sco = hci_conn_hash_lookup_ba(hdev, type, dst);
    if (!sco) {
        sco = hci_conn_add(hdev, type, dst);
        if (!sco) {
            hci_conn_drop(acl);
            return static_cast<hci_conn*>(ERR_PTR(-ENOMEM));
        }
        sco->role = 0;
    }
    // The voice link keeps one hold on the ACL until it goes.
    if (sco->link == acl) hci_conn_drop(acl);
    acl->link = sco;
    sco->link = acl;
    hci_conn_hold(sco);
    sco->voice_setting = voice_setting;
    if (acl->state == BT_CONN_CONNECTED && (sco->state == BT_OPEN || sco->state == BT_CONN_CLOSED)) {
        // A sleeping ACL is woken first: its Mode Change sets the voice link up.
        set_bit(LF_POWER_SAVE, &acl->link_flags);
        hci_conn_enter_active_mode(acl, 1);
        if (test_bit(LF_MODE_CHANGE_PENDING, &acl->link_flags)) {
            set_bit(LF_SCO_SETUP_PENDING, &acl->link_flags);
            return sco;
        }
        hci_sco_setup(acl, 0);
    }
    return sco;
}

// An incoming voice link: accepted with the parameters of its kind when
// a socket wants it, or left waiting for the socket's user to accept it.
bool sco_conn_request(hci_dev* hdev, const bdaddr_t* ba, u8 link_type) {
    u8 flags = 0;
    if (!((hdev->link_mode | sco_connect_ind(hdev, ba, &flags)) & HCI_LM_ACCEPT)) return false;
    mutex_lock(&hdev->lock);
    hci_conn* conn = hci_conn_hash_lookup_ba(hdev, link_type, ba);
    if (!conn) conn = hci_conn_add(hdev, link_type, ba);
    if (conn) {
        conn->state = BT_CONN_CONNECTING;
        conn->role = 1;
        conn->voice_setting = hdev->voice_setting;
        if (hci_conn* acl = hci_conn_hash_lookup_ba(hdev, ACL_LINK, ba)) {
            conn->link = acl;
            acl->link = conn;
            hci_conn_hold(acl);
        }
    }
    if (conn && (flags & SCO_DEFER)) {
        conn->state = BT_CONN_CONNECT_WAIT;
        hci_connect_cfm(conn, 0);
        mutex_unlock(&hdev->lock);
        return true;
    }
    mutex_unlock(&hdev->lock);
    if (!conn) {
        bt_err("No memory for new connection\n");
        return true;  // refused by nobody: the controller times it out
    }
    if (!esco_capable(hdev)) {
        u8 cp[7];
        memcpy(cp, ba, 6);
        cp[6] = 0x01;  // stay slave
        hci_send_cmd(hdev, HCI_OP_ACCEPT_CONN_REQ, sizeof cp, cp);
        return true;
    }
    u8 cp[21];
    memcpy(cp, ba, 6);
    put_le32(8000, cp + 6);
    put_le32(8000, cp + 10);
    put_le16(0xffff, cp + 14);  // latency: don't care
    put_le16(conn->voice_setting, cp + 16);
    cp[18] = 0xff;  // retransmission: don't care
    put_le16(conn->pkt_type, cp + 19);
    hci_send_cmd(hdev, HCI_OP_ACCEPT_SYNC_CONN_REQ, sizeof cp, cp);
    return true;
}

void hci_sco_accept_deferred(hci_conn* conn, u16 setting) {
    hci_dev* hdev = conn->hdev;
    conn->state = BT_CONN_CONFIG;
    if (!esco_capable(hdev)) {
        u8 cp[7];
        memcpy(cp, &conn->dst, 6);
        cp[6] = 0x00;  // become master
        hci_send_cmd(hdev, HCI_OP_ACCEPT_CONN_REQ, sizeof cp, cp);
        return;
    }
    const bool transparent = (setting & 0x0003) == 0x0003;
    u8 cp[21];
    memcpy(cp, &conn->dst, 6);
    put_le32(8000, cp + 6);
    put_le32(8000, cp + 10);
    // Transparent data needs a short latency: 8 ms on EV3 packets
    // allowed, else 13; CVSD does not care.
    put_le16(!transparent ? 0xffff : (conn->pkt_type & 0x0040) ? 0x0008 : 0x000d, cp + 14);
    put_le16(setting, cp + 16);
    cp[18] = transparent ? 0x02 : 0xff;
    put_le16(conn->pkt_type, cp + 19);
    hci_send_cmd(hdev, HCI_OP_ACCEPT_SYNC_CONN_REQ, sizeof cp, cp);
}

namespace {

void sync_up(hci_dev* hdev, hci_conn* conn, u8 status, u16 handle) {
    if (!status && hci_conn_handle_in_use(hdev, conn, handle)) status = HCI_ERROR_UNSPECIFIED;
    if (!status) {
        conn->handle = hci_handle(handle);
        conn->state = BT_CONN_CONNECTED;
        hci_conn_add_sysfs(conn);
        hci_debugfs_create_conn(conn);
        if (hdev->notify) hdev->notify(hdev, 3);  // the transport picks its voice setting
    } else {
        conn->state = BT_CONN_CLOSED;
    }
    hci_connect_cfm(conn, status);
    if (status) hci_conn_del(conn);
}

}  // namespace

// Connection Complete of a plain SCO link (Add SCO Connection).
void sco_conn_complete(hci_dev* hdev, u8 status, u16 handle, const bdaddr_t* ba, u8 link_type) {
    mutex_lock(&hdev->lock);
    if (hci_conn* conn = hci_conn_hash_lookup_ba(hdev, link_type, ba)) sync_up(hdev, conn, status, handle);
    mutex_unlock(&hdev->lock);
}

void hci_sync_conn_complete_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 17) return;
    const u8 status = skb->data[0];
    const u16 handle = get_le16(skb->data + 1);
    bdaddr_t ba;
    memcpy(&ba, skb->data + 3, 6);
    const u8 link_type = skb->data[9];
    if (link_type != SCO_LINK && link_type != ESCO_LINK) return;
    mutex_lock(&hdev->lock);
    hci_conn* conn = hci_conn_hash_lookup_ba(hdev, link_type, &ba);
    if (!conn && link_type == SCO_LINK) {
        // Asked for eSCO, given SCO.
        conn = hci_conn_hash_lookup_ba(hdev, ESCO_LINK, &ba);
        if (conn) conn->type = SCO_LINK;
    }
    if (conn) {
        switch (status) {
        case 0x0d: case 0x10: case 0x11: case 0x1a: case 0x1c: case 0x1f: case 0x20:
            if (conn->out && conn->link) {
                conn->pkt_type = hdev->esco_type & 0x03c7;
                if (hci_setup_sync(conn, conn->link->handle)) break;
            }
            sync_up(hdev, conn, status, handle);
            break;
        default: sync_up(hdev, conn, status, handle); break;
        }
    }
    mutex_unlock(&hdev->lock);
}

// ---- Data ----

void hci_send_sco(hci_conn* conn, skbuff* skb) {
    hci_dev* hdev = conn->hdev;
    bt_cb(skb)->pkt_type = HCI_SCODATA_PKT;
    const u8 len = static_cast<u8>(skb->len);
    u8* h = skb_push(skb, HCI_SCO_HDR_SIZE);
    put_le16(conn->handle, h);
    h[2] = len;
    skb_queue_tail(&conn->data_q, skb);
    queue_work(hdev->wq, &hdev->tx_work);
}

void hci_scodata_packet(hci_dev* hdev, skbuff* skb) {
    if (skb->len < HCI_SCO_HDR_SIZE) {
        kfree_skb(skb);
        return;
    }
    const u16 handle = hci_handle(get_le16(skb->data));
    const unsigned dlen = skb->data[2];
    skb_pull(skb, HCI_SCO_HDR_SIZE);
    ++hdev->stat.sco_rx;
    if (dlen < skb->len) skb_trim(skb, dlen);
    mutex_lock(&hdev->lock);
    hci_conn* conn = hci_conn_hash_lookup_handle(hdev, handle);
    if (conn && conn->type != SCO_LINK && conn->type != ESCO_LINK) conn = nullptr;
    mutex_unlock(&hdev->lock);
    if (conn) {
        sco_recv_scodata(conn, skb);
        return;
    }
    bt_err("%s SCO packet for unknown connection handle %d\n", hdev->name, handle);
    kfree_skb(skb);
}

namespace {

// The link of `type` with voice queued that has the fewest packets in the
// controller, and its share of the SCO buffers among those with voice.
hci_conn* hci_low_sent(hci_dev* hdev, u8 type, unsigned pool, unsigned* quote) {
    hci_conn* low = nullptr;
    unsigned num = 0, min = ~0u;
    const unsigned count = hci_conn_num(hdev, type);
    for (hci_conn* c : list_entries_rcu<&hci_conn::list>(&hdev->conn_hash.list)) {
        if (c->type != type || skb_queue_empty(&c->data_q)) continue;
        if (c->state != BT_CONN_CONNECTED && c->state != BT_CONN_CONFIG) continue;
        ++num;
        if (c->sent < min) {
            min = c->sent;
            low = c;
        }
        if (num == count) break;
    }
    *quote = low ? max(pool / num, 1u) : 0;
    return low;
}

void hci_sched_voice(hci_dev* hdev, u8 type, unsigned pool) {
    if (!hci_conn_num(hdev, type)) return;
    unsigned quote;
    while (hci_conn* conn = hci_low_sent(hdev, type, pool, &quote)) {
        while (quote--) {
            skbuff* skb = skb_dequeue(&conn->data_q);
            if (!skb) break;
            hci_send_frame(hdev, skb);
            if (++conn->sent == ~0u) conn->sent = 0;
        }
    }
}

}  // namespace

// Voice is paced by the quote alone: many controllers never report SCO
// packets completed, so the SCO buffer count is not spent (a credit spent
// would never come back and the link would fall silent). A controller that
// names no SCO buffer count gets one packet per link and turn.
void hci_sched_sco(hci_dev* hdev) {
    const unsigned pool = hdev->sco_pkts ? hdev->sco_cnt : 1;
    if (!pool) return;
    rcu_read_guard g;
    hci_sched_voice(hdev, SCO_LINK, pool);
    hci_sched_voice(hdev, ESCO_LINK, pool);
}
