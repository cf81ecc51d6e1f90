// The controller's service list, address lists and per-device LE
// connection parameters; all are kept under the controller lock.
#include <net/bluetooth/hci_core.h>
#include <ulvek/errno.h>
#include <ulvek/slab.h>

#include "hci_internal.h"

void hci_uuids_clear(hci_dev* hdev) {
    for (bt_uuid* u : list_entries_safe<&bt_uuid::list>(&hdev->uuids)) {
        list_del(&u->list);
        kfree(u);
    }
}

bdaddr_list_entry* hci_bdaddr_list_lookup(list_link* list, const bdaddr_t* ba, u8 type) {
    for (bdaddr_list_entry* e : list_entries<&bdaddr_list_entry::list>(list))
        if (bacmp_eq(&e->bdaddr, ba) && e->bdaddr_type == type) return e;
    return nullptr;
}

int hci_bdaddr_list_add(list_link* list, const bdaddr_t* ba, u8 type) {
    if (bdaddr_is_any(ba)) return -EBADF;
    if (hci_bdaddr_list_lookup(list, ba, type)) return -EEXIST;
    bdaddr_list_entry* e = static_cast<bdaddr_list_entry*>(kzalloc(sizeof(bdaddr_list_entry), GFP_KERNEL));
    if (!e) return -ENOMEM;
    bacpy(&e->bdaddr, ba);
    e->bdaddr_type = type;
    list_add(&e->list, list);
    return 0;
}

int hci_bdaddr_list_del(list_link* list, const bdaddr_t* ba, u8 type) {
    if (bdaddr_is_any(ba)) {
        hci_bdaddr_list_clear(list);
        return 0;
    }
    bdaddr_list_entry* e = hci_bdaddr_list_lookup(list, ba, type);
    if (!e) return -ENOENT;
    list_del(&e->list);
    kfree(e);
    return 0;
}

void hci_bdaddr_list_clear(list_link* list) {
    for (bdaddr_list_entry* e : list_entries_safe<&bdaddr_list_entry::list>(list)) {
        list_del(&e->list);
        kfree(e);
    }
}

hci_conn_params* hci_conn_params_lookup(hci_dev* hdev, const bdaddr_t* addr, u8 addr_type) {
    if (!hci_is_identity_address(addr, addr_type)) return nullptr;
    for (hci_conn_params* p : list_entries<&hci_conn_params::list>(&hdev->le_conn_params))
        if (bacmp_eq(&p->addr, addr) && p->addr_type == addr_type) return p;
    return nullptr;
}

// A new device starts from the controller's defaults, with nothing to do.
hci_conn_params* hci_conn_params_add(hci_dev* hdev, const bdaddr_t* addr, u8 addr_type) {
    if (!hci_is_identity_address(addr, addr_type)) return nullptr;
    if (hci_conn_params* p = hci_conn_params_lookup(hdev, addr, addr_type)) return p;
    hci_conn_params* p = static_cast<hci_conn_params*>(kzalloc(sizeof(hci_conn_params), GFP_KERNEL));
    if (!p) {
        bt_err("Out of memory\n");
        return nullptr;
    }
    bacpy(&p->addr, addr);
    p->addr_type = addr_type;
    p->conn_min_interval = hdev->conn_min_interval;
    p->conn_max_interval = hdev->conn_max_interval;
    p->conn_latency = hdev->conn_latency;
    p->supervision_timeout = hdev->supervision_timeout;
    p->auto_connect = HCI_AUTO_CONN_DISABLED;
    INIT_LIST_HEAD(&p->action);
    list_add(&p->list, &hdev->le_conn_params);
    return p;
}

void hci_conn_params_free(hci_conn_params* params) {
    if (params->conn) hci_conn_drop(params->conn);
    list_del_init(&params->action);
    list_del(&params->list);
    kfree(params);
}

void hci_conn_params_del(hci_dev* hdev, const bdaddr_t* addr, u8 addr_type) {
    hci_conn_params* p = hci_conn_params_lookup(hdev, addr, addr_type);
    if (!p) return;
    hci_conn_params_free(p);
    hci_update_background_scan(hdev);
}

void hci_conn_params_clear_disabled(hci_dev* hdev) {
    for (hci_conn_params* p : list_entries_safe<&hci_conn_params::list>(&hdev->le_conn_params))
        if (p->auto_connect == HCI_AUTO_CONN_DISABLED) hci_conn_params_free(p);
}

void hci_conn_params_clear_all(hci_dev* hdev) {
    for (hci_conn_params* p : list_entries_safe<&hci_conn_params::list>(&hdev->le_conn_params))
        hci_conn_params_free(p);
}

// A controller going down forgets what it was to connect to and report;
// each entry lets go of the attempt it held.
void hci_pend_le_actions_clear(hci_dev* hdev) {
    for (hci_conn_params* p : list_entries<&hci_conn_params::list>(&hdev->le_conn_params)) {
        if (p->conn) {
            hci_conn* held = p->conn;
            p->conn = nullptr;
            hci_conn_drop(held);
        }
        list_del_init(&p->action);
    }
}

hci_conn_params* hci_pend_le_action_lookup(list_link* list, const bdaddr_t* addr, u8 addr_type) {
    if (!hci_is_identity_address(addr, addr_type)) return nullptr;
    for (hci_conn_params* p : list_entries<&hci_conn_params::action>(list))
        if (bacmp_eq(&p->addr, addr) && p->addr_type == addr_type) return p;
    return nullptr;
}

// ---- Out-of-band pairing data of remote devices ----

oob_data* hci_find_remote_oob_data(hci_dev* hdev, const bdaddr_t* bdaddr, u8 bdaddr_type) {
    for (oob_data* d : list_entries<&oob_data::list>(&hdev->remote_oob_data))
        if (bacmp_eq(&d->bdaddr, bdaddr) && d->bdaddr_type == bdaddr_type) return d;
    return nullptr;
}

int hci_add_remote_oob_data(hci_dev* hdev, const bdaddr_t* bdaddr, u8 bdaddr_type, const u8* hash192,
                            const u8* rand192, const u8* hash256, const u8* rand256) {
    oob_data* d = hci_find_remote_oob_data(hdev, bdaddr, bdaddr_type);
    if (!d) {
        d = static_cast<oob_data*>(kzalloc(sizeof(oob_data), GFP_KERNEL));
        if (!d) return -ENOMEM;
        bacpy(&d->bdaddr, bdaddr);
        d->bdaddr_type = bdaddr_type;
        list_add(&d->list, &hdev->remote_oob_data);
    }
    const bool p192 = hash192 && rand192, p256 = hash256 && rand256;
    if (p192) {
        memcpy(d->hash192, hash192, 16);
        memcpy(d->rand192, rand192, 16);
    } else {
        memset(d->hash192, 0, 16);
        memset(d->rand192, 0, 16);
    }
    if (p256) {
        memcpy(d->hash256, hash256, 16);
        memcpy(d->rand256, rand256, 16);
    } else {
        memset(d->hash256, 0, 16);
        memset(d->rand256, 0, 16);
    }
    d->present = static_cast<u8>((p192 ? 1 : 0) | (p256 ? 2 : 0));
    return 0;
}

int hci_remove_remote_oob_data(hci_dev* hdev, const bdaddr_t* bdaddr, u8 bdaddr_type) {
    oob_data* d = hci_find_remote_oob_data(hdev, bdaddr, bdaddr_type);
    if (!d) return -ENOENT;
    list_del(&d->list);
    kfree(d);
    return 0;
}

void hci_remote_oob_data_clear(hci_dev* hdev) {
    for (oob_data* d : list_entries_safe<&oob_data::list>(&hdev->remote_oob_data)) {
        list_del(&d->list);
        kfree(d);
    }
}
