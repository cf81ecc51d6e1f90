// The controller's store of BR/EDR link keys. User space persists them
// (it hears of each new key and loads them back at start). Changes are
// made under the controller lock; lookups may also run without it inside
// a read-side section, so a record is published whole and freed only
// after a grace period.
#include <net/bluetooth/hci_core.h>
#include <ulvek/errno.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>

#include "hci_internal.h"

link_key* hci_find_link_key(hci_dev* hdev, const bdaddr_t* bdaddr) {
    for (link_key* k : list_entries_rcu<&link_key::list>(&hdev->link_keys))
        if (bacmp_eq(&k->bdaddr, bdaddr)) return k;
    return nullptr;
}

namespace {

// Whether user space should keep the key past this link.
bool persistent_key(hci_conn* conn, u8 key_type, u8 old_key_type) {
    if (key_type < HCI_LK_DEBUG_COMBINATION) return true;  // legacy keys
    if (key_type == HCI_LK_DEBUG_COMBINATION) return false;
    if (key_type == HCI_LK_CHANGED_COMBINATION && old_key_type == 0xff) return false;
    if (!conn) return true;  // security mode 3: no link to judge by
    if (conn->type == LE_LINK) return true;
    if (conn->auth_req > 0x01 && conn->peer_auth_req > 0x01) return true;  // both bond
    if (conn->auth_req == 0x02 || conn->auth_req == 0x03) return true;     // dedicated bonding
    if (conn->peer_auth_req == 0x02 || conn->peer_auth_req == 0x03) return true;
    return false;
}

}  // namespace

link_key* hci_add_link_key(hci_dev* hdev, hci_conn* conn, const bdaddr_t* bdaddr, const u8* val, u8 type,
                           u8 pin_len, bool* persistent) {
    u8 old_key_type;
    link_key* key = hci_find_link_key(hdev, bdaddr);
    link_key* fresh = nullptr;
    if (key) {
        old_key_type = key->type;
    } else {
        old_key_type = conn ? conn->key_type : 0xff;
        key = fresh = static_cast<link_key*>(kzalloc(sizeof(link_key), GFP_KERNEL));
        if (!key) return nullptr;
    }
    // A changed combination key with nothing known before it is a plain
    // combination key.
    if (type == HCI_LK_CHANGED_COMBINATION && (!conn || conn->peer_auth_req == 0xff) && old_key_type == 0xff) {
        type = HCI_LK_COMBINATION;
        if (conn) conn->key_type = type;
    }
    bacpy(&key->bdaddr, bdaddr);
    memcpy(key->val, val, 16);
    key->pin_len = pin_len;
    key->type = type == HCI_LK_CHANGED_COMBINATION ? old_key_type : type;
    if (fresh) list_add_rcu(&fresh->list, &hdev->link_keys);
    if (persistent) *persistent = persistent_key(conn, type, old_key_type);
    return key;
}

int hci_remove_link_key(hci_dev* hdev, const bdaddr_t* bdaddr) {
    link_key* key = hci_find_link_key(hdev, bdaddr);
    if (!key) return -ENOENT;
    list_del_rcu(&key->list);
    kfree_rcu(key, rcu);
    return 0;
}

void hci_link_keys_clear(hci_dev* hdev) {
    for (link_key* k : list_entries_safe<&link_key::list>(&hdev->link_keys)) {
        list_del_rcu(&k->list);
        kfree_rcu(k, rcu);
    }
}
