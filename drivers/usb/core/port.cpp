// Hub ports as devices of their own ("usb1-port1"), children of the hub's
// interface, with their connection type; the hub driver's port messages
// carry their names.
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/slab.h>
#include <ulvek/sysfs.h>

#include "hub.h"

namespace {

long connect_type_show(device* dev, device_attr*, char* buf) {
    static constexpr const char* names[] = {"unknown", "hotplug", "hardwired", "not used"};
    unsigned type = container_of(dev, usb_port, dev)->connect_type;
    return snprintf(buf, PAGE_SIZE, "%s\n", names[type < 4 ? type : 0]);
}

constinit device_attr dev_attr_connect_type = {{"connect_type", 0444}, connect_type_show, nullptr};
constinit attribute* port_dev_attrs[] = {&dev_attr_connect_type.attr, nullptr};
constinit const attribute_group port_dev_attr_grp = {nullptr, nullptr, port_dev_attrs, nullptr};
constinit const attribute_group* port_dev_group[] = {&port_dev_attr_grp, nullptr};

void usb_port_device_release(device* dev) { kfree(container_of(dev, usb_port, dev)); }

constinit const device_type usb_port_device_type = {
    "usb_port", port_dev_group, nullptr, nullptr, usb_port_device_release, nullptr,
};

// Ports belong to no bus (tools that walk the usb bus's devices must find
// only devices and interfaces there); this driver record only names them
// in messages, as "usb usb1-port1: ...".
constinit device_driver usb_port_driver = {.name = "usb"};

}  // namespace

int usb_hub_create_port_device(usb_hub* hub, int port1) {
    auto* port_dev = static_cast<usb_port*>(kzalloc(sizeof(usb_port), GFP_KERNEL));
    if (!port_dev) return -ENOMEM;
    hub->ports[port1 - 1] = port_dev;
    port_dev->portnum = port1;
    set_bit(port1, hub->power_bits);
    device_initialize(&port_dev->dev);
    port_dev->dev.parent = hub->intfdev;
    port_dev->dev.type = &usb_port_device_type;
    port_dev->dev.driver = &usb_port_driver;
    mutex_init(&port_dev->status_lock);
    int retval = dev_set_name(&port_dev->dev, "%s-port%d", dev_name(&hub->hdev->dev), port1);
    if (!retval) retval = device_add(&port_dev->dev);
    if (retval) {
        hub->ports[port1 - 1] = nullptr;
        put_device(&port_dev->dev);
    }
    return retval;
}

void usb_hub_remove_port_device(usb_hub* hub, int port1) {
    usb_port* port_dev = hub->ports[port1 - 1];
    hub->ports[port1 - 1] = nullptr;
    device_unregister(&port_dev->dev);
}
