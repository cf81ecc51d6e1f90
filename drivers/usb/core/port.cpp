// Hub ports as devices of their own ("usb1-port1"), children of the hub's
// interface, with their connection type; the hub driver's port messages
// carry their names. A port with nothing that needs it powers off when
// runtime PM suspends it (power/pm_qos_no_power_off 0 allows that on hubs
// that switch port power) and powers on again when resumed.
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/pm_qos.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/sysfs.h>

#include "core.h"
#include "hub.h"

// Set for good when two ports could not be paired; no port powers off
// then. Nothing pairs ports on this box, so it stays 0.
int usb_port_block_power_off;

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

void usb_port_device_release(device* dev) {
    usb_port* port_dev = container_of(dev, usb_port, dev);
    kfree(port_dev->req);
    kfree(port_dev);
}

usb_hub* port_hub(device* dev) { return usb_hub_to_struct_hub(to_usb_device(dev->parent->parent)); }

int usb_port_runtime_suspend(device* dev) {
    usb_port* port_dev = container_of(dev, usb_port, dev);
    usb_hub* hub = port_hub(dev);
    if (!hub) return -EINVAL;
    if (hub->in_reset) return -EBUSY;
    if (dev_pm_qos_flags(dev, PM_QOS_FLAG_NO_POWER_OFF) == PM_QOS_FLAGS_ALL) return -EAGAIN;
    if (usb_port_block_power_off) return -EBUSY;
    usb_interface* intf = hub->intf();
    int retval = usb_autopm_get_interface(intf);
    if (retval < 0) return retval;
    const int port1 = port_dev->portnum;
    retval = usb_hub_set_port_power(hub->hdev, hub, port1, false);
    // What the power cut did is no event.
    usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_CONNECTION);
    usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_ENABLE);
    usb_autopm_put_interface(intf);
    return retval;
}

int usb_port_runtime_resume(device* dev) {
    usb_port* port_dev = container_of(dev, usb_port, dev);
    usb_hub* hub = port_hub(dev);
    if (!hub) return -EINVAL;
    const int port1 = port_dev->portnum;
    if (hub->in_reset) {
        // The hub's reset powers it.
        set_bit(port1, hub->power_bits);
        return 0;
    }
    usb_interface* intf = hub->intf();
    int retval = usb_autopm_get_interface(intf);
    if (retval < 0) return retval;
    retval = usb_hub_set_port_power(hub->hdev, hub, port1, true);
    unsigned delay = hub->descriptor->bPwrOn2PwrGood * 2u;
    msleep(delay < 100 ? 100 : delay);
    if (port_dev->child && !retval) {
        // The device lost power: wait for its connection, then revalidate it.
        if (usb_hub_port_debounce(hub, port1, true) < 0)
            dev_dbg(dev, "can't get reconnection after setting port power on\n");
        if (!test_and_set_bit(port1, hub->child_usage_bits)) {
            pm_runtime_get_noresume(dev);
            (void)pm_request_resume(&port_dev->child->dev);
        }
    }
    usb_autopm_put_interface(intf);
    return retval;
}

constinit const dev_pm_ops usb_port_pm_ops = {
    .runtime_suspend = usb_port_runtime_suspend,
    .runtime_resume = usb_port_runtime_resume,
};

constinit const device_type usb_port_device_type = {
    "usb_port", port_dev_group, nullptr, nullptr, usb_port_device_release, &usb_port_pm_ops,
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
    port_dev->req = static_cast<dev_qos_request*>(kzalloc(sizeof(dev_qos_request), GFP_KERNEL));
    int retval = port_dev->req ? dev_set_name(&port_dev->dev, "%s-port%d", dev_name(&hub->hdev->dev), port1) : -ENOMEM;
    if (!retval) retval = device_add(&port_dev->dev);
    if (retval) {
        hub->ports[port1 - 1] = nullptr;
        put_device(&port_dev->dev);
        return retval;
    }
    // Kept powered until someone says otherwise.
    retval = dev_pm_qos_add_request(&port_dev->dev, port_dev->req, DEV_PM_QOS_FLAGS, PM_QOS_FLAG_NO_POWER_OFF);
    if (retval < 0) {
        hub->ports[port1 - 1] = nullptr;
        device_unregister(&port_dev->dev);
        return retval;
    }
    // Awake and held until the hub is configured.
    ignore_result(pm_runtime_set_active(&port_dev->dev));
    pm_runtime_get_noresume(&port_dev->dev);
    pm_runtime_enable(&port_dev->dev);
    port_dev->dev.power.async_suspend = 1;
    // On a hub that switches port power the policy is the user's; a hub
    // without power switching keeps the kernel's request for good.
    if (!(hub->descriptor->wHubCharacteristics & HUB_CHAR_NO_LPSM)) {
        if (dev_pm_qos_expose_flags(&port_dev->dev, PM_QOS_FLAG_NO_POWER_OFF) < 0) {
            dev_warn(&port_dev->dev, "failed to expose pm_qos_no_poweroff\n");
            return 0;
        }
        ignore_result(dev_pm_qos_remove_request(port_dev->req));
        kfree(port_dev->req);
        port_dev->req = nullptr;
    }
    return 0;
}

void usb_hub_remove_port_device(usb_hub* hub, int port1) {
    usb_port* port_dev = hub->ports[port1 - 1];
    hub->ports[port1 - 1] = nullptr;
    if (port_dev->req && dev_pm_qos_request_active(port_dev->req)) ignore_result(dev_pm_qos_remove_request(port_dev->req));
    device_unregister(&port_dev->dev);
}
