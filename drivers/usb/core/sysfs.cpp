// What a USB device shows in sysfs: its descriptor fields, the active
// configuration, its strings, speed and place on the bus.
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/sysfs.h>
#include <ulvek/usb.h>

namespace {

usb_device* udev_of(device* dev) { return to_usb_device(dev); }

#define USB_DESC_ATTR(field, fmt)                                                          \
    long show_##field(device* dev, device_attr*, char* buf) {                              \
        return snprintf(buf, PAGE_SIZE, fmt, udev_of(dev)->descriptor.field);              \
    }                                                                                      \
    constinit device_attr dev_attr_##field = {{#field, 0444}, show_##field, nullptr};

USB_DESC_ATTR(idVendor, "%04x\n")
USB_DESC_ATTR(idProduct, "%04x\n")
USB_DESC_ATTR(bcdDevice, "%04x\n")
USB_DESC_ATTR(bDeviceClass, "%02x\n")
USB_DESC_ATTR(bDeviceSubClass, "%02x\n")
USB_DESC_ATTR(bDeviceProtocol, "%02x\n")
USB_DESC_ATTR(bNumConfigurations, "%d\n")
USB_DESC_ATTR(bMaxPacketSize0, "%d\n")

// Fields of the active configuration, read under the device lock; nothing
// without one.
template <typename F>
long show_config(device* dev, char* buf, F f) {
    usb_device* udev = udev_of(dev);
    usb_lock_device(udev);
    long n = udev->actconfig ? f(udev->actconfig, buf) : 0;
    usb_unlock_device(udev);
    return n;
}

long show_bConfigurationValue(device* dev, device_attr*, char* buf) {
    return show_config(dev, buf, [](usb_config* c, char* b) { return long(snprintf(b, PAGE_SIZE, "%u\n", c->desc.bConfigurationValue)); });
}
long show_bNumInterfaces(device* dev, device_attr*, char* buf) {
    return show_config(dev, buf, [](usb_config* c, char* b) { return long(snprintf(b, PAGE_SIZE, "%2d\n", c->desc.bNumInterfaces)); });
}
long show_bmAttributes(device* dev, device_attr*, char* buf) {
    return show_config(dev, buf, [](usb_config* c, char* b) { return long(snprintf(b, PAGE_SIZE, "%2x\n", c->desc.bmAttributes)); });
}
long show_speed(device* dev, device_attr*, char* buf) {
    static constexpr const char* speeds[] = {"12", "1.5", "12", "480", "480", "5000"};
    unsigned s = udev_of(dev)->speed;
    return snprintf(buf, PAGE_SIZE, "%s\n", s < 6 ? speeds[s] : "unknown");
}
long show_busnum(device* dev, device_attr*, char* buf) { return snprintf(buf, PAGE_SIZE, "%d\n", udev_of(dev)->bus->busnum); }
long show_devnum(device* dev, device_attr*, char* buf) { return snprintf(buf, PAGE_SIZE, "%d\n", udev_of(dev)->devnum); }
long show_devpath(device* dev, device_attr*, char* buf) { return snprintf(buf, PAGE_SIZE, "%s\n", udev_of(dev)->devpath); }
long show_maxchild(device* dev, device_attr*, char* buf) { return snprintf(buf, PAGE_SIZE, "%d\n", udev_of(dev)->maxchild); }
long show_version(device* dev, device_attr*, char* buf) {
    u16 bcd = udev_of(dev)->descriptor.bcdUSB;
    return snprintf(buf, PAGE_SIZE, "%2x.%02x\n", bcd >> 8, bcd & 0xff);
}
long show_urbnum(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%d\n", atomic_read(&udev_of(dev)->urbnum));
}

long show_string(device* dev, char* buf, char* usb_device::*which) {
    usb_device* udev = udev_of(dev);
    usb_lock_device(udev);
    long n = udev->*which ? snprintf(buf, PAGE_SIZE, "%s\n", udev->*which) : 0;
    usb_unlock_device(udev);
    return n;
}
long show_manufacturer(device* dev, device_attr*, char* buf) { return show_string(dev, buf, &usb_device::manufacturer); }
long show_product(device* dev, device_attr*, char* buf) { return show_string(dev, buf, &usb_device::product); }
long show_serial(device* dev, device_attr*, char* buf) { return show_string(dev, buf, &usb_device::serial); }

#define USB_RO_ATTR(name) constinit device_attr dev_attr_##name = {{#name, 0444}, show_##name, nullptr};
USB_RO_ATTR(bConfigurationValue)
USB_RO_ATTR(bNumInterfaces)
USB_RO_ATTR(bmAttributes)
USB_RO_ATTR(speed)
USB_RO_ATTR(busnum)
USB_RO_ATTR(devnum)
USB_RO_ATTR(devpath)
USB_RO_ATTR(maxchild)
USB_RO_ATTR(version)
USB_RO_ATTR(urbnum)
USB_RO_ATTR(manufacturer)
USB_RO_ATTR(product)
USB_RO_ATTR(serial)

constinit attribute* dev_attrs[] = {
    &dev_attr_idVendor.attr, &dev_attr_idProduct.attr, &dev_attr_bcdDevice.attr, &dev_attr_bDeviceClass.attr,
    &dev_attr_bDeviceSubClass.attr, &dev_attr_bDeviceProtocol.attr, &dev_attr_bNumConfigurations.attr,
    &dev_attr_bMaxPacketSize0.attr, &dev_attr_bConfigurationValue.attr, &dev_attr_bNumInterfaces.attr,
    &dev_attr_bmAttributes.attr, &dev_attr_speed.attr, &dev_attr_busnum.attr, &dev_attr_devnum.attr,
    &dev_attr_devpath.attr, &dev_attr_maxchild.attr, &dev_attr_version.attr, &dev_attr_urbnum.attr,
    nullptr,
};
constinit const attribute_group dev_attr_grp = {nullptr, nullptr, dev_attrs, nullptr};

// The strings only where the device has them.
u16 dev_string_attrs_are_visible(kobject* kobj, attribute* a, int) {
    usb_device* udev = udev_of(container_of(kobj, device, kobj));
    if (a == &dev_attr_manufacturer.attr && !udev->manufacturer) return 0;
    if (a == &dev_attr_product.attr && !udev->product) return 0;
    if (a == &dev_attr_serial.attr && !udev->serial) return 0;
    return a->mode;
}
constinit attribute* dev_string_attrs[] = {&dev_attr_manufacturer.attr, &dev_attr_product.attr,
                                           &dev_attr_serial.attr, nullptr};
constinit const attribute_group dev_string_attr_grp = {nullptr, dev_string_attrs_are_visible, dev_string_attrs,
                                                       nullptr};

}  // namespace

constinit const attribute_group* usb_device_groups[] = {&dev_attr_grp, &dev_string_attr_grp, nullptr};
