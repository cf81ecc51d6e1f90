// /sys/class/net: one directory per interface with its attributes; the
// device events carry the interface's name and index.
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/device.h>
#include <ulvek/mm.h>
#include <ulvek/kernel.h>
#include <ulvek/kobject.h>
#include <ulvek/kstrtox.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/rwlock.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "dev_internal.h"

namespace {

const char* const operstates[] = {"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up"};

// Attribute reads see a registered device under the list lock, so an
// unregistration in progress shows nothing rather than stale values.
template <typename F>
long show_locked(device* d, char* buf, F format) {
    net_device* dev = to_net_dev(d);
    long ret = -EINVAL;
    read_lock(&dev_base_lock);
    if (dev->reg_state <= NETREG_REGISTERED) ret = format(dev, buf);
    read_unlock(&dev_base_lock);
    return ret;
}

#define NETDEV_SHOW(field, fmt)                                                                   \
    long field##_show(device* d, device_attr*, char* buf) {                                      \
        return show_locked(d, buf, [](net_device* dev, char* b) -> long {                          \
            return snprintf(b, PAGE_SIZE, fmt "\n", dev->field);                                   \
        });                                                                                        \
    }                                                                                              \
    device_attr dev_attr_##field = {{#field, 0444}, field##_show, nullptr};

NETDEV_SHOW(ifindex, "%d")
NETDEV_SHOW(iflink, "%d")
NETDEV_SHOW(type, "%u")
NETDEV_SHOW(addr_len, "%u")
NETDEV_SHOW(addr_assign_type, "%u")
NETDEV_SHOW(name_assign_type, "%u")
NETDEV_SHOW(dev_id, "%#x")
NETDEV_SHOW(dev_port, "%u")
NETDEV_SHOW(mtu, "%u")
NETDEV_SHOW(flags, "%#x")
NETDEV_SHOW(tx_queue_len, "%lu")
NETDEV_SHOW(group, "%d")

// Writes to a device's settings: an administrator's (the system has one
// namespace), under RTNL taken without sleeping: unregistration may hold
// it while waiting for this file's users to leave.
long netdev_store(device* d, const char* buf, size_t len, int (*change)(net_device* dev, unsigned long value)) {
    net_device* dev = to_net_dev(d);
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    unsigned long value;
    int err = kstrtoul(buf, 0, &value);
    if (err) return err;
    if (!rtnl_trylock()) return -ERESTARTNOINTR;
    long ret = 0;
    if (dev->reg_state == NETREG_REGISTERED) {
        err = change(dev, value);
        ret = err ? err : static_cast<long>(len);
    }
    rtnl_unlock();
    return ret;
}

long gro_flush_timeout_store(device* d, device_attr*, const char* buf, size_t len) {
    return netdev_store(d, buf, len, [](net_device* dev, unsigned long value) {
        dev->gro_flush_timeout = value;
        return 0;
    });
}
long gro_flush_timeout_show(device* d, device_attr*, char* buf) {
    return show_locked(d, buf, [](net_device* dev, char* b) -> long {
        return snprintf(b, PAGE_SIZE, "%lu\n", dev->gro_flush_timeout);
    });
}
device_attr dev_attr_gro_flush_timeout = {{"gro_flush_timeout", 0644}, gro_flush_timeout_show, gro_flush_timeout_store};

long format_hw(char* buf, const u8* addr, int len) {
    long n = 0;
    for (int i = 0; i < len; i++) n += snprintf(buf + n, PAGE_SIZE - n, "%02x%s", addr[i], i == len - 1 ? "" : ":");
    n += snprintf(buf + n, PAGE_SIZE - n, "\n");
    return n;
}

long address_show(device* d, device_attr*, char* buf) {
    return show_locked(d, buf, [](net_device* dev, char* b) { return format_hw(b, dev->dev_addr, dev->addr_len); });
}
long broadcast_show(device* d, device_attr*, char* buf) {
    return show_locked(d, buf, [](net_device* dev, char* b) { return format_hw(b, dev->broadcast, dev->addr_len); });
}
long carrier_show(device* d, device_attr*, char* buf) {
    net_device* dev = to_net_dev(d);
    if (!netif_running(dev)) return -EINVAL;
    return snprintf(buf, PAGE_SIZE, "%d\n", netif_carrier_ok(dev) ? 1 : 0);
}
long operstate_show(device* d, device_attr*, char* buf) {
    net_device* dev = to_net_dev(d);
    unsigned state = dev->operstate;
    if (state >= sizeof(operstates) / sizeof(operstates[0])) state = 0;
    return snprintf(buf, PAGE_SIZE, "%s\n", operstates[state]);
}
long ifalias_show(device* d, device_attr*, char* buf) {
    net_device* dev = to_net_dev(d);
    return dev->ifalias ? snprintf(buf, PAGE_SIZE, "%s\n", dev->ifalias) : 0;
}

device_attr dev_attr_address = {{"address", 0444}, address_show, nullptr};
device_attr dev_attr_broadcast = {{"broadcast", 0444}, broadcast_show, nullptr};
device_attr dev_attr_carrier = {{"carrier", 0444}, carrier_show, nullptr};
device_attr dev_attr_operstate = {{"operstate", 0444}, operstate_show, nullptr};
device_attr dev_attr_ifalias = {{"ifalias", 0444}, ifalias_show, nullptr};

attribute* net_class_attrs[] = {
    &dev_attr_ifindex.attr,  &dev_attr_iflink.attr,    &dev_attr_type.attr,      &dev_attr_addr_len.attr,
    &dev_attr_addr_assign_type.attr, &dev_attr_name_assign_type.attr, &dev_attr_dev_id.attr,
    &dev_attr_dev_port.attr, &dev_attr_mtu.attr,       &dev_attr_flags.attr,     &dev_attr_tx_queue_len.attr,
    &dev_attr_group.attr,    &dev_attr_address.attr,   &dev_attr_broadcast.attr, &dev_attr_carrier.attr,
    &dev_attr_operstate.attr, &dev_attr_ifalias.attr,  &dev_attr_gro_flush_timeout.attr, nullptr,
};
const attribute_group net_class_group = {nullptr, nullptr, net_class_attrs, nullptr};
const attribute_group* net_class_groups[] = {&net_class_group, nullptr};

int netdev_uevent(device* d, kobj_uevent_env* env) {
    net_device* dev = to_net_dev(d);
    int ret = add_uevent_var(env, "INTERFACE=%s", dev->name);
    if (ret) return ret;
    return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

// The last reference to the device-model object frees the whole block.
void netdev_release(device* d) {
    net_device* dev = to_net_dev(d);
    BUG_ON(dev->reg_state != NETREG_RELEASED);
    kfree(dev->ifalias);
    kvfree(reinterpret_cast<char*>(dev) - dev->padded);
}

class_ net_class = {.name = "net", .dev_groups = net_class_groups, .dev_uevent = netdev_uevent,
                    .dev_release = netdev_release};

}  // namespace

int netdev_kobject_init() { return class_register(&net_class); }

int netdev_register_kobject(net_device* ndev) {
    device* d = &ndev->dev;
    device_initialize(d);
    d->class_ = &net_class;
    d->platform_data = ndev;
    int err = dev_set_name(d, "%s", ndev->name);
    if (err) return err;
    err = device_add(d);
    // One reference for the registry (dropped when unregistration ends),
    // one for the owner (dropped by free_netdev).
    if (!err) get_device(d);
    return err;
}

void netdev_unregister_kobject(net_device* ndev) { device_del(&ndev->dev); }
