// The generic driver of whole USB devices: it chooses and sets a
// configuration so that the device's interfaces appear for their drivers.
#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/usb.h>

#include "core.h"

namespace {

// Supplies the callbacks of the driver bound to a whole device: probe picks a configuration with
// usb_choose_configuration and sets it, disconnect takes it away again, and suspend and resume go
// either to the bus or to the upstream port. A device without a parent is taken for a root hub.
const char* plural(int n) { return n == 1 ? "" : "s"; }

bool is_rndis(const usb_interface_descriptor* d) {
    return d->bInterfaceClass == 2 && d->bInterfaceSubClass == 2 && d->bInterfaceProtocol == 0xff;
}
bool is_activesync(const usb_interface_descriptor* d) {
    return d->bInterfaceClass == 0xef && d->bInterfaceSubClass == 1 && d->bInterfaceProtocol == 1;
}

int generic_probe(usb_device* udev) {
    if (udev->authorized == 0) {
        dev_err(&udev->dev, "Device is not authorized for usage\n");
    } else {
        int c = usb_choose_configuration(udev);
        if (c >= 0) {
            int err = usb_set_configuration(udev, c);
            // A device that has gone away meanwhile (-ENODEV) is not worth a message. Probe still
            // returns 0 after any failure, so the device stays bound, only without a
            // configuration.
            if (err && err != -ENODEV) dev_err(&udev->dev, "can't set config #%d, error %d\n", c, err);
        }
    }
    usb_notify_add_device(udev);
    return 0;
}

void generic_disconnect(usb_device* udev) {
    usb_notify_remove_device(udev);
    if (udev->actconfig) usb_set_configuration(udev, -1);
}

// The device itself: a root hub suspends its whole bus, any other device
// its upstream port. Below a hub nothing is needed for a freeze.
int generic_suspend(usb_device* udev, pm_message_t msg) {
    if (!udev->parent) return hcd_bus_suspend(udev, msg);
    if (msg.event == PM_EVENT_FREEZE || msg.event == PM_EVENT_QUIESCE) return 0;
    return usb_port_suspend(udev, msg);
}

int generic_resume(usb_device* udev, pm_message_t msg) {
    if (!udev->parent) return hcd_bus_resume(udev, msg);
    return usb_port_resume(udev, msg);
}

}  // namespace

int usb_choose_configuration(usb_device* udev) {
    if (usb_device_is_owned(udev)) return 0;
    usb_config* best = nullptr;
    int insufficient_power = 0;
    const int num_configs = udev->descriptor.bNumConfigurations;
    usb_config* c = udev->config;
    for (int i = 0; i < num_configs; ++i, ++c) {
        usb_interface_descriptor* desc = nullptr;
        if (c->desc.bNumInterfaces > 0 && c->intf_cache[0]) desc = &c->intf_cache[0]->altsetting->desc;
        // The descriptor counts in units of 8 mA at SuperSpeed and 2 mA otherwise: bMaxPower 250
        // on a high-speed device asks for 500 mA and is rejected where bus_mA is 100.
        int demand = c->desc.bMaxPower * (udev->speed == USB_SPEED_SUPER ? 8 : 2);
        if (demand > udev->bus_mA) {
            ++insufficient_power;
            continue;
        }
        if (i == 0 && num_configs > 1 && desc && (is_rndis(desc) || is_activesync(desc))) continue;
        // The first configuration that is not vendor specific wins at once. Otherwise the loop
        // runs on and the first one that passed the tests above is kept as a fallback.
        if (udev->descriptor.bDeviceClass != 0xff && (!desc || desc->bInterfaceClass != 0xff)) {
            best = c;
            break;
        }
        if (!best) best = c;
    }
    if (insufficient_power > 0)
        dev_info(&udev->dev, "rejected %d configuration%s due to insufficient available bus power\n",
                 insufficient_power, plural(insufficient_power));
    // The result is the configuration's own value and not its index in the array; -1 below means
    // that none was usable.
    if (best) return best->desc.bConfigurationValue;
    dev_warn(&udev->dev, "no configuration chosen from %d choice%s\n", num_configs, plural(num_configs));
    return -1;
}

usb_device_level_driver usb_generic_driver = {
    .name = "usb",
    .probe = generic_probe,
    .disconnect = generic_disconnect,
    .suspend = generic_suspend,
    .resume = generic_resume,
    .drvwrap = {},
    .supports_autosuspend = 1,
};
