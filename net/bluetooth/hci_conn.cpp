// Links to remote devices, the inquiry cache with the discovery state,
// and the blocked-device list.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>

#include "hci_internal.h"

hci_conn* hci_conn_add(hci_dev* hdev, u8 type, const bdaddr_t* dst) {
    hci_conn* conn = static_cast<hci_conn*>(kzalloc(sizeof(hci_conn), GFP_KERNEL));
    if (!conn) return nullptr;
    bacpy(&conn->dst, dst);
    conn->hdev = hdev;
    conn->type = type;
    conn->state = BT_OPEN;
    skb_queue_head_init(&conn->data_q);
    atomic_set(&conn->refcnt, 0);
    list_add(&conn->list, &hdev->conn_hash.list);
    if (type == ACL_LINK) ++hdev->conn_hash.acl_num;
    else if (type == LE_LINK) ++hdev->conn_hash.le_num;
    else if (type == SCO_LINK || type == ESCO_LINK) ++hdev->conn_hash.sco_num;
    if (hdev->notify) hdev->notify(hdev, 1);
    return conn;
}

void hci_conn_del(hci_conn* conn) {
    hci_dev* hdev = conn->hdev;
    l2cap_conn_del(conn, ECONNRESET);
    list_del(&conn->list);
    if (conn->type == ACL_LINK) {
        --hdev->conn_hash.acl_num;
        // Buffers the link held in the controller are free again.
        hdev->acl_cnt = min(hdev->acl_cnt + conn->sent, hdev->acl_pkts);
    } else if (conn->type == LE_LINK) {
        --hdev->conn_hash.le_num;
    } else if (conn->type == SCO_LINK || conn->type == ESCO_LINK) {
        --hdev->conn_hash.sco_num;
    }
    skb_queue_purge(&conn->data_q);
    if (hdev->notify) hdev->notify(hdev, 2);
    kfree(conn);
}

hci_conn* hci_conn_hash_lookup_handle(hci_dev* hdev, u16 handle) {
    for (hci_conn* c : list_entries<&hci_conn::list>(&hdev->conn_hash.list))
        if (c->handle == handle && c->state == BT_CONN_CONNECTED) return c;
    return nullptr;
}

hci_conn* hci_conn_hash_lookup_ba(hci_dev* hdev, u8 type, const bdaddr_t* ba) {
    for (hci_conn* c : list_entries<&hci_conn::list>(&hdev->conn_hash.list))
        if (c->type == type && bacmp_eq(&c->dst, ba)) return c;
    return nullptr;
}

void hci_conn_hash_flush(hci_dev* hdev) {
    for (hci_conn* c : list_entries_safe<&hci_conn::list>(&hdev->conn_hash.list)) {
        if (c->state == BT_CONN_CONNECTED && test_bit(HCI_MGMT, &hdev->dev_flags))
            mgmt_device_disconnected(hdev, &c->dst, c->type, BDADDR_BREDR, 2);
        hci_conn_del(c);
    }
}

unsigned hci_conn_num(hci_dev* hdev, u8 type) {
    switch (type) {
    case ACL_LINK: return hdev->conn_hash.acl_num;
    case LE_LINK: return hdev->conn_hash.le_num;
    case SCO_LINK:
    case ESCO_LINK: return hdev->conn_hash.sco_num;
    default: return 0;
    }
}

hci_conn* hci_connect_acl(hci_dev* hdev, const bdaddr_t* dst) {
    if (!test_bit(HCI_UP, &hdev->flags)) return static_cast<hci_conn*>(ERR_PTR(-ENETDOWN));
    if (!lmp_bredr_capable(hdev) || !test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags))
        return static_cast<hci_conn*>(ERR_PTR(-EOPNOTSUPP));
    if (bacmp_eq(dst, &hdev->bdaddr)) return static_cast<hci_conn*>(ERR_PTR(-EINVAL));
    if (hci_conn* c = hci_conn_hash_lookup_ba(hdev, ACL_LINK, dst)) return c;
    hci_conn* c = hci_conn_add(hdev, ACL_LINK, dst);
    if (!c) return static_cast<hci_conn*>(ERR_PTR(-ENOMEM));
    c->out = 1;
    c->state = BT_CONN_CONNECTING;
    u8 cp[13] = {};
    memcpy(cp, dst, 6);
    put_le16(0xcc18, cp + 6);  // DM1 DH1 DM3 DH3 DM5 DH5
    cp[8] = 0x02;              // page scan repetition R2
    cp[12] = lmp_rswitch_capable(hdev) ? 0x01 : 0x00;
    if (hci_send_cmd(hdev, HCI_OP_CREATE_CONN, sizeof cp, cp)) {
        hci_conn_del(c);
        return static_cast<hci_conn*>(ERR_PTR(-ENOMEM));
    }
    return c;
}

int hci_disconnect(hci_conn* conn, u8 reason) {
    u8 cp[3];
    put_le16(conn->handle, cp);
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
        if (old != DISCOVERY_STARTING) mgmt_discovering(hdev, 0);
    } else if (state == DISCOVERY_FINDING) {
        mgmt_discovering(hdev, 1);
    }
}

void hci_inquiry_cache_flush(hci_dev* hdev) {
    for (inquiry_entry* e : list_entries_safe<&inquiry_entry::all>(&hdev->discovery.all)) {
        list_del(&e->all);
        kfree(e);
    }
}

bool hci_inquiry_cache_update(hci_dev* hdev, const inquiry_info* data, s8 rssi) {
    hdev->discovery.timestamp = jiffies;
    for (inquiry_entry* e : list_entries<&inquiry_entry::all>(&hdev->discovery.all)) {
        if (bacmp_eq(&e->data.bdaddr, &data->bdaddr)) {
            e->data = *data;
            e->rssi = rssi;
            e->timestamp = jiffies;
            return true;
        }
    }
    inquiry_entry* e = static_cast<inquiry_entry*>(kzalloc(sizeof(inquiry_entry), GFP_KERNEL));
    if (!e) return false;
    e->data = *data;
    e->rssi = rssi;
    e->timestamp = jiffies;
    list_add(&e->all, &hdev->discovery.all);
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

struct bdaddr_entry {
    list_link list;
    bdaddr_t bdaddr;
};

int hci_blacklist_add(hci_dev* hdev, const bdaddr_t* ba) {
    if (bdaddr_is_any(ba)) return -EBADF;
    for (bdaddr_entry* e : list_entries<&bdaddr_entry::list>(&hdev->blacklist))
        if (bacmp_eq(&e->bdaddr, ba)) return -EEXIST;
    bdaddr_entry* e = static_cast<bdaddr_entry*>(kzalloc(sizeof(bdaddr_entry), GFP_KERNEL));
    if (!e) return -ENOMEM;
    bacpy(&e->bdaddr, ba);
    list_add(&e->list, &hdev->blacklist);
    return 0;
}

int hci_blacklist_del(hci_dev* hdev, const bdaddr_t* ba) {
    if (bdaddr_is_any(ba)) {
        hci_blacklist_clear(hdev);
        return 0;
    }
    for (bdaddr_entry* e : list_entries_safe<&bdaddr_entry::list>(&hdev->blacklist)) {
        if (bacmp_eq(&e->bdaddr, ba)) {
            list_del(&e->list);
            kfree(e);
            return 0;
        }
    }
    return -ENOENT;
}

void hci_blacklist_show(hci_dev* hdev, seq_file* f) {
    for (bdaddr_entry* e : list_entries<&bdaddr_entry::list>(&hdev->blacklist)) {
        char a[18];
        ba2str(&e->bdaddr, a);
        seq_printf(f, "%s (type %u)\n", a, 0u);
    }
}

void hci_blacklist_clear(hci_dev* hdev) {
    for (bdaddr_entry* e : list_entries_safe<&bdaddr_entry::list>(&hdev->blacklist)) {
        list_del(&e->list);
        kfree(e);
    }
}
