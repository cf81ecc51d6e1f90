// Endpoint devices: each endpoint of a device's ep0 and of an interface's
// current setting shows its descriptor in sysfs as ep_XX, under the device
// or the interface.
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/slab.h>
#include <ulvek/sysfs.h>
#include <ulvek/usb.h>

#include "core.h"

namespace {

// Wraps an endpoint descriptor in a child device so that the device core publishes its read-only
// attributes through the groups of usb_ep_device_type. usb_create_ep_devs allocates the wrapper
// and leaves a pointer to its device in the endpoint, where usb_remove_ep_devs finds it again; the
// two interface functions run these over the current setting and record that in ep_devs_created. A
// show function goes from the device back to the wrapper and reads the descriptor there. The
// descriptor is borrowed and not copied, so the endpoint must outlive the device.
struct ep_device {
    usb_endpoint_descriptor* desc;
    usb_device* udev;
    device dev;
};

ep_device* to_ep_device(device* dev) { return container_of(dev, ep_device, dev); }

// Makes a show function and its attribute from one descriptor field. The field name is also turned
// into the sysfs file name, so renaming a field in the descriptor would rename the file that user
// space reads.
#define EP_ATTR(field, fmt)                                                                \
    long show_ep_##field(device* dev, device_attr*, char* buf) {                           \
        return snprintf(buf, PAGE_SIZE, fmt, to_ep_device(dev)->desc->field);              \
    }                                                                                      \
    constinit device_attr dev_attr_ep_##field = {{#field, 0444}, show_ep_##field, nullptr};

EP_ATTR(bLength, "%02x\n")
EP_ATTR(bEndpointAddress, "%02x\n")
EP_ATTR(bmAttributes, "%02x\n")
EP_ATTR(bInterval, "%02x\n")

long show_ep_wMaxPacketSize(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%04x\n", usb_endpoint_maxp(to_ep_device(dev)->desc));
}

long show_ep_type(device* dev, device_attr*, char* buf) {
    static constexpr const char* types[] = {"Control", "Isoc", "Bulk", "Interrupt"};
    return snprintf(buf, PAGE_SIZE, "%s\n", types[usb_endpoint_type(to_ep_device(dev)->desc)]);
}

// The polling or NAK interval in time: microframes of 125 us on a
// high-speed device, frames of 1 ms otherwise.
long show_ep_interval(device* dev, device_attr*, char* buf) {
    // A high-speed interrupt endpoint with bInterval 4 gives 1 << 3 = 8 microframes, 8 * 125 =
    // 1000 us, shown as "1ms"; with bInterval 1 it stays "125us". A full-speed interrupt endpoint
    // uses the value as it is, so 10 gives "10ms". An interval of 0 divides evenly and prints
    // "0ms".
    ep_device* ep = to_ep_device(dev);
    const unsigned b = ep->desc->bInterval;
    const bool hs = ep->udev->speed == USB_SPEED_HIGH;
    const bool in = ep->desc->bEndpointAddress & USB_DIR_IN;
    unsigned interval = 0;
    switch (usb_endpoint_type(ep->desc)) {
    case USB_ENDPOINT_XFER_CONTROL: interval = hs ? b : 0; break;
    case USB_ENDPOINT_XFER_ISOC: interval = b ? 1u << (b - 1) : 0; break;
    case USB_ENDPOINT_XFER_BULK: interval = hs && !in ? b : 0; break;
    default: interval = hs ? (b ? 1u << (b - 1) : 0) : b; break;
    }
    interval *= hs ? 125 : 1000;
    char unit = 'u';
    if (interval % 1000 == 0) {
        unit = 'm';
        interval /= 1000;
    }
    return snprintf(buf, PAGE_SIZE, "%u%cs\n", interval, unit);
}

long show_ep_direction(device* dev, device_attr*, char* buf) {
    const usb_endpoint_descriptor* d = to_ep_device(dev)->desc;
    const char* dir = usb_endpoint_xfer_control(d) ? "both" : (d->bEndpointAddress & USB_DIR_IN) ? "in" : "out";
    return snprintf(buf, PAGE_SIZE, "%s\n", dir);
}

constinit device_attr dev_attr_ep_wMaxPacketSize = {{"wMaxPacketSize", 0444}, show_ep_wMaxPacketSize, nullptr};
constinit device_attr dev_attr_ep_type = {{"type", 0444}, show_ep_type, nullptr};
constinit device_attr dev_attr_ep_interval = {{"interval", 0444}, show_ep_interval, nullptr};
constinit device_attr dev_attr_ep_direction = {{"direction", 0444}, show_ep_direction, nullptr};

constinit attribute* ep_dev_attrs[] = {
    &dev_attr_ep_bLength.attr,        &dev_attr_ep_bEndpointAddress.attr, &dev_attr_ep_bmAttributes.attr,
    &dev_attr_ep_bInterval.attr,      &dev_attr_ep_wMaxPacketSize.attr,   &dev_attr_ep_interval.attr,
    &dev_attr_ep_type.attr,           &dev_attr_ep_direction.attr,        nullptr,
};
constinit const attribute_group ep_dev_attr_grp = {nullptr, nullptr, ep_dev_attrs, nullptr};
constinit const attribute_group* ep_dev_groups[] = {&ep_dev_attr_grp, nullptr};

void ep_device_release(device* dev) { kfree(to_ep_device(dev)); }

constinit const device_type usb_ep_device_type = {
    "usb_endpoint", ep_dev_groups, nullptr, nullptr, ep_device_release, nullptr,
};

}  // namespace

int usb_create_ep_devs(device* parent, usb_endpoint* endpoint, usb_device* udev) {
    auto* ep_dev = static_cast<ep_device*>(kzalloc(sizeof(ep_device), GFP_KERNEL));
    if (!ep_dev) return -ENOMEM;
    ep_dev->desc = &endpoint->desc;
    ep_dev->udev = udev;
    device_initialize(&ep_dev->dev);
    ep_dev->dev.type = &usb_ep_device_type;
    ep_dev->dev.parent = parent;
    int retval = dev_set_name(&ep_dev->dev, "ep_%02x", endpoint->desc.bEndpointAddress);
    if (!retval) retval = device_add(&ep_dev->dev);
    // From device_initialize on the wrapper is reference counted, so a failure drops the reference
    // and leaves the freeing to ep_device_release. endpoint->ep_dev is set only after success and
    // so never points to a wrapper freed here.
    if (retval) {
        put_device(&ep_dev->dev);
        return retval;
    }
    ep_dev->dev.power.async_suspend = 1;
    endpoint->ep_dev = &ep_dev->dev;
    return 0;
}

void usb_remove_ep_devs(usb_endpoint* endpoint) {
    if (device* dev = endpoint->ep_dev) {
        // The pointer is cleared first because unregistering may drop the last reference and free
        // the wrapper. A second call then finds null and does nothing.
        endpoint->ep_dev = nullptr;
        device_unregister(dev);
    }
}

void create_intf_ep_devs(usb_interface* intf) {
    if (intf->ep_devs_created || intf->unregistering) return;
    usb_device* udev = interface_to_usbdev(intf);
    usb_altsetting* alt = intf->cur_altsetting;
    for (int i = 0; i < alt->desc.bNumEndpoints; ++i)
        (void)usb_create_ep_devs(&intf->dev, &alt->endpoint[i], udev);
    intf->ep_devs_created = 1;
}

void remove_intf_ep_devs(usb_interface* intf) {
    if (!intf->ep_devs_created) return;
    // Must run while cur_altsetting is still the setting the devices were made for; after a switch
    // the loop would walk the new endpoints and leave the old devices registered.
    usb_altsetting* alt = intf->cur_altsetting;
    for (int i = 0; i < alt->desc.bNumEndpoints; ++i) usb_remove_ep_devs(&alt->endpoint[i]);
    intf->ep_devs_created = 0;
}
