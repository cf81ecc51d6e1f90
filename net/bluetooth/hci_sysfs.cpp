// Controllers in the device model: class "bluetooth", each controller a
// "host" device named after it, whose last reference frees the record.
#include <net/bluetooth/hci_core.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

class_* bt_class;

namespace {

hci_dev* to_hci_dev(device* d) { return container_of(d, hci_dev, dev); }

long type_show(device* d, device_attr*, char* buf) {
    const u8 t = to_hci_dev(d)->dev_type;
    return snprintf(buf, PAGE_SIZE, "%s\n", t == HCI_BREDR ? "BR/EDR" : t == HCI_AMP ? "AMP" : "UNKNOWN");
}
long name_show(device* d, device_attr*, char* buf) {
    const hci_dev* h = to_hci_dev(d);
    char name[249];
    memcpy(name, h->dev_name, 248);
    name[248] = '\0';
    return snprintf(buf, PAGE_SIZE, "%s\n", name);
}
// An address as the attribute files show it, most significant byte first.
long show_address(const bdaddr_t* ba, char* buf) {
    char a[18];
    ba2str(ba, a);
    return snprintf(buf, PAGE_SIZE, "%s\n", a);
}
long address_show(device* d, device_attr*, char* buf) { return show_address(&to_hci_dev(d)->bdaddr, buf); }
device_attr dev_attr_type = {{"type", 0444}, type_show, nullptr};
device_attr dev_attr_name = {{"name", 0444}, name_show, nullptr};
device_attr dev_attr_address = {{"address", 0444}, address_show, nullptr};
attribute* bt_host_attrs[] = {&dev_attr_type.attr, &dev_attr_name.attr, &dev_attr_address.attr, nullptr};
const attribute_group bt_host_group = {.name = nullptr, .is_visible = nullptr, .attrs = bt_host_attrs,
                                       .bin_attrs = nullptr};
const attribute_group* bt_host_groups[] = {&bt_host_group, nullptr};

void bt_host_release(device* d) { kfree(to_hci_dev(d)); }

const device_type bt_host = {
    .name = "host",
    .groups = bt_host_groups,
    .uevent = nullptr,
    .devnode = nullptr,
    .release = bt_host_release,
    .pm = nullptr,
};

// A link: its record lives until the device's last reference goes.
hci_conn* to_hci_conn(device* d) { return container_of(d, hci_conn, dev); }
void bt_link_release(device* d) {
    hci_conn* conn = to_hci_conn(d);
    kfree_rcu(conn, rcu);
}

long link_type_show(device* d, device_attr*, char* buf) {
    const u8 t = to_hci_conn(d)->type;
    const char* name = t == SCO_LINK    ? "SCO"
                       : t == ACL_LINK  ? "ACL"
                       : t == ESCO_LINK ? "eSCO"
                       : t == LE_LINK   ? "LE"
                                        : "UNKNOWN";
    return snprintf(buf, PAGE_SIZE, "%s\n", name);
}
long link_address_show(device* d, device_attr*, char* buf) { return show_address(&to_hci_conn(d)->dst, buf); }
device_attr dev_attr_link_type = {{"type", 0444}, link_type_show, nullptr};
device_attr dev_attr_link_address = {{"address", 0444}, link_address_show, nullptr};
attribute* bt_link_attrs[] = {&dev_attr_link_type.attr, &dev_attr_link_address.attr, nullptr};
const attribute_group bt_link_group = {.name = nullptr, .is_visible = nullptr, .attrs = bt_link_attrs,
                                       .bin_attrs = nullptr};
const attribute_group* bt_link_groups[] = {&bt_link_group, nullptr};

const device_type bt_link = {
    .name = "link",
    .groups = bt_link_groups,
    .uevent = nullptr,
    .devnode = nullptr,
    .release = bt_link_release,
    .pm = nullptr,
};

}  // namespace

void hci_conn_init_sysfs(hci_conn* conn) {
    device* d = &conn->dev;
    d->type = &bt_link;
    d->class_ = bt_class;
    d->parent = &conn->hdev->dev;
    device_initialize(d);
}

void hci_conn_add_sysfs(hci_conn* conn) {
    hci_dev* hdev = conn->hdev;
    if (conn->dev_added) return;
    if (dev_set_name(&conn->dev, "%s:%d", hdev->name, conn->handle) || device_add(&conn->dev)) {
        bt_err("Failed to register connection device\n");
        return;
    }
    conn->dev_added = true;
    hci_dev_hold(hdev);
}

namespace {
int is_rfcomm_dev(device* dev, void*) { return !strncmp(dev_name(dev), "rfcomm", 6); }
}  // namespace

void hci_conn_del_sysfs(hci_conn* conn) {
    if (!conn->dev_added) return;
    // A serial port over the link outlives it: it moves to the top level.
    while (device* dev = device_find_child(&conn->dev, nullptr, is_rfcomm_dev)) {
        const int err = device_move(dev, nullptr, DPM_ORDER_DEV_LAST);
        put_device(dev);
        if (err) break;  // it goes with the link
    }
    device_del(&conn->dev);
    conn->dev_added = false;
    hci_dev_put(conn->hdev);
}

void hci_init_sysfs(hci_dev* hdev) {
    device* d = &hdev->dev;
    d->type = &bt_host;
    d->class_ = bt_class;
    device_initialize(d);
}

int bt_sysfs_init() {
    bt_class = class_create(nullptr, "bluetooth");
    return IS_ERR(bt_class) ? static_cast<int>(PTR_ERR(bt_class)) : 0;
}
