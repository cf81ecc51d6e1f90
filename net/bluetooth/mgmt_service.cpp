// What the controller says about itself beyond its name: the class of
// device with the service hints of the registered UUIDs, the extended
// inquiry response with the UUID lists and the Device ID record, and the
// commands that change them (add and remove UUID, set device ID).
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/mgmt.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/slab.h>

#include "hci_internal.h"
#include "mgmt_internal.h"

namespace mgmt_core {

namespace {

// 00000000-0000-1000-8000-00805F9B34FB, least significant byte first.
constexpr u8 base_uuid[16] = {0xfb, 0x34, 0x9b, 0x5f, 0x80, 0x00, 0x00, 0x80,
                              0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

u8 uuid_size(const u8* uuid) {
    if (memcmp(uuid, base_uuid, 12)) return 128;
    return get_le32(uuid + 12) > 0xffff ? 32 : 16;
}

// The class and the EIR wait while user space rewrites its services.
bool services_settled(hci_dev* hdev) {
    return hdev_is_powered(hdev) && !test_bit(HCI_SERVICE_CACHE, &hdev->dev_flags);
}

// One UUID list of `size` (16, 32 or 128) into `p`, at most `room` bytes
// long; a list that does not fit is cut and marked incomplete.
u8* put_uuid_list(hci_dev* hdev, u8* p, size_t room, u8 size, u8 complete_type) {
    const unsigned vlen = size / 8u;
    u8* head = nullptr;
    for (bt_uuid* u : list_entries<&bt_uuid::list>(&hdev->uuids)) {
        if (u->size != size) continue;
        const u8* v = size == 128 ? u->uuid : u->uuid + 12;
        if (size == 16) {
            const u16 val = get_le16(v);
            if (val < 0x1100 || val == 0x1200) continue;  // not service classes
        }
        if (!head) {
            head = p;
            head[0] = 1;
            head[1] = complete_type;
            p += 2;
        }
        if (static_cast<size_t>(p - head) + vlen > room) {
            head[1] = static_cast<u8>(complete_type - 1);  // incomplete list
            break;
        }
        memcpy(p, v, vlen);
        p += vlen;
        head[0] = static_cast<u8>(head[0] + vlen);
    }
    return p;
}

void create_eir(hci_dev* hdev, u8* eir) {
    constexpr size_t max = 240;
    u8* p = eir;
    size_t name_len = strnlen(reinterpret_cast<const char*>(hdev->dev_name), sizeof hdev->dev_name);
    if (name_len) {
        const bool shortened = name_len > 48;
        if (shortened) name_len = 48;
        p[0] = static_cast<u8>(name_len + 1);
        p[1] = shortened ? 0x08 : 0x09;
        memcpy(p + 2, hdev->dev_name, name_len);
        p += name_len + 2;
    }
    if (hdev->inq_tx_power != 127) {
        p[0] = 2;
        p[1] = 0x0a;
        p[2] = static_cast<u8>(hdev->inq_tx_power);
        p += 3;
    }
    if (hdev->devid_source) {
        p[0] = 9;
        p[1] = 0x10;
        put_le16(hdev->devid_source, p + 2);
        put_le16(hdev->devid_vendor, p + 4);
        put_le16(hdev->devid_product, p + 6);
        put_le16(hdev->devid_version, p + 8);
        p += 10;
    }
    struct {
        u8 size, type;
        size_t needs;
    } constexpr lists[] = {{16, 0x03, 4}, {32, 0x05, 6}, {128, 0x07, 18}};
    for (const auto& l : lists) {
        const size_t left = max - static_cast<size_t>(p - eir);
        if (left >= l.needs) p = put_uuid_list(hdev, p, left, l.size, l.type);
    }
}

}  // namespace

void add_class(hci_request* req) {
    hci_dev* hdev = req->hdev;
    if (!services_settled(hdev) || !test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags)) return;
    u8 cod[3] = {hdev->minor_class, hdev->major_class, 0};
    for (bt_uuid* u : list_entries<&bt_uuid::list>(&hdev->uuids)) cod[2] |= u->svc_hint;
    if (test_bit(HCI_LIMITED_DISCOVERABLE, &hdev->dev_flags)) cod[1] |= 0x20;
    if (!memcmp(cod, hdev->dev_class, 3)) return;
    hci_req_add(req, HCI_OP_WRITE_CLASS_OF_DEV, 3, cod);
}

void add_eir(hci_request* req) {
    hci_dev* hdev = req->hdev;
    if (!services_settled(hdev) || !lmp_ext_inq_capable(hdev) || !test_bit(HCI_SSP_ENABLED, &hdev->dev_flags))
        return;
    u8 cp[1 + 240] = {};
    create_eir(hdev, cp + 1);
    if (!memcmp(hdev->eir, cp + 1, sizeof hdev->eir)) return;
    memcpy(hdev->eir, cp + 1, sizeof hdev->eir);
    hci_req_add(req, HCI_OP_WRITE_EIR, sizeof cp, cp);
}

void add_clear_eir(hci_request* req) {
    hci_dev* hdev = req->hdev;
    if (!lmp_ext_inq_capable(hdev)) return;
    memset(hdev->eir, 0, sizeof hdev->eir);
    const u8 cp[1 + 240] = {};
    hci_req_add(req, HCI_OP_WRITE_EIR, sizeof cp, cp);
}

int class_reply(struct sock* sk, hci_dev* hdev, u16 op, u8 status) {
    return cmd_complete(sk, hdev->id, op, status, hdev->dev_class, 3);
}

void mgmt_class_complete(hci_dev* hdev, u16 op, u8 status) {
    mutex_lock(&hdev->lock);
    if (pending_cmd* c = pending_find(op, hdev)) {
        class_reply(c->sk, hdev, op, mgmt_status(status));
        pending_remove(c);
    }
    mutex_unlock(&hdev->lock);
}

bool class_busy(hci_dev* hdev) {
    return pending_find(MGMT_OP_SET_POWERED, hdev) || pending_find(MGMT_OP_SET_DEV_CLASS, hdev) ||
           pending_find(MGMT_OP_ADD_UUID, hdev) || pending_find(MGMT_OP_REMOVE_UUID, hdev);
}

namespace {

void add_uuid_complete(hci_dev* hdev, u8 status, u16) { mgmt_class_complete(hdev, MGMT_OP_ADD_UUID, status); }
void remove_uuid_complete(hci_dev* hdev, u8 status, u16) { mgmt_class_complete(hdev, MGMT_OP_REMOVE_UUID, status); }

// Class and EIR after a change of services: answered at once when the
// controller already holds both, else when it confirmed them.
int run_class_update(struct sock* sk, hci_dev* hdev, u16 op, const u8* data, u16 len,
                     hci_req_complete_t complete) {
    hci_request req;
    hci_req_init(&req, hdev);
    add_class(&req);
    add_eir(&req);
    const int err = hci_req_run(&req, complete);
    if (err == -ENODATA) return class_reply(sk, hdev, op, 0);
    if (err) return err;
    return pending_add(sk, op, hdev, data, len) ? 0 : -ENOMEM;
}

}  // namespace

int add_uuid(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u16 op = MGMT_OP_ADD_UUID;
    mutex_lock(&hdev->lock);
    int err;
    if (class_busy(hdev)) {
        err = cmd_status(sk, hdev->id, op, MGMT_STATUS_BUSY);
    } else if (bt_uuid* u = static_cast<bt_uuid*>(kmalloc(sizeof(bt_uuid), GFP_KERNEL)); !u) {
        err = -ENOMEM;
    } else {
        memcpy(u->uuid, data, 16);
        u->svc_hint = data[16];
        u->size = uuid_size(u->uuid);
        list_add_tail(&u->list, &hdev->uuids);
        err = run_class_update(sk, hdev, op, data, len, add_uuid_complete);
    }
    mutex_unlock(&hdev->lock);
    return err;
}

int remove_uuid(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u16 op = MGMT_OP_REMOVE_UUID;
    static constexpr u8 any[16] = {};
    mutex_lock(&hdev->lock);
    int err;
    if (class_busy(hdev)) {
        err = cmd_status(sk, hdev->id, op, MGMT_STATUS_BUSY);
    } else if (!memcmp(data, any, 16)) {
        hci_uuids_clear(hdev);
        // User space is rewriting its whole list: the controller hears of
        // it once, when the list has settled.
        if (hdev_is_powered(hdev) && !test_and_set_bit(HCI_SERVICE_CACHE, &hdev->dev_flags)) {
            queue_delayed_work(hdev->wq, &hdev->service_cache, msecs_to_jiffies(2000));
            err = class_reply(sk, hdev, op, 0);
        } else {
            err = run_class_update(sk, hdev, op, data, len, remove_uuid_complete);
        }
    } else {
        unsigned found = 0;
        for (bt_uuid* u : list_entries_safe<&bt_uuid::list>(&hdev->uuids)) {
            if (memcmp(u->uuid, data, 16)) continue;
            list_del(&u->list);
            kfree(u);
            ++found;
        }
        err = found ? run_class_update(sk, hdev, op, data, len, remove_uuid_complete)
                    : cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    }
    mutex_unlock(&hdev->lock);
    return err;
}

int set_device_id(struct sock* sk, hci_dev* hdev, const u8* data, u16) {
    const u16 op = MGMT_OP_SET_DEVICE_ID;
    const u16 source = get_le16(data);
    if (source > 0x0002) return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    mutex_lock(&hdev->lock);
    hdev->devid_source = source;
    hdev->devid_vendor = get_le16(data + 2);
    hdev->devid_product = get_le16(data + 4);
    hdev->devid_version = get_le16(data + 6);
    const int err = cmd_complete(sk, hdev->id, op, 0, nullptr, 0);
    hci_request req;
    hci_req_init(&req, hdev);
    add_eir(&req);
    hci_req_run(&req, nullptr);
    mutex_unlock(&hdev->lock);
    return err;
}

}  // namespace mgmt_core

using namespace mgmt_core;

// The services settled: class and EIR are written once.
void mgmt_service_cache_off(work_item* w) {
    hci_dev* hdev = container_of(to_delayed_work(w), hci_dev, service_cache);
    mutex_lock(&hdev->lock);
    if (test_and_clear_bit(HCI_SERVICE_CACHE, &hdev->dev_flags)) {
        hci_request req;
        hci_req_init(&req, hdev);
        add_eir(&req);
        add_class(&req);
        hci_req_run(&req, nullptr);
    }
    mutex_unlock(&hdev->lock);
}
