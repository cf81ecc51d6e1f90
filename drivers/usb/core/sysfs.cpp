// What a USB device shows in sysfs: its descriptor fields, the active
// configuration, its strings, speed and place on the bus.
#include <ulvek/compiler.h>
#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/sysfs.h>
#include <ulvek/string.h>
#include <ulvek/usb.h>

#include "hub.h"

#include "core.h"

namespace {

// Presents a USB device and its interfaces as small text files and takes a few settings back from
// writes. A file is a device_attr that ties a show function, formatting into one page, to an
// optional store function; null-terminated lists collect the attributes into groups, and two group
// arrays are visible outside. Active-configuration fields and strings are read under the device
// lock, which the configuration, quirk, autosuspend, persist and remove stores also hold. The
// power files and the interface name sit outside those arrays and are added and removed by the
// paired functions at the end.
usb_device* udev_of(device* dev) { return to_usb_device(dev); }

// One line per descriptor field yields both the show function and its attribute. The field name is
// used three ways, as struct member, as suffix of the C++ names and, through #field, as the file
// name, so renaming one renames the file that user space opens. The null store goes with mode
// 0444: these files are read-only.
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
    // The lock spans both the test of actconfig and the call of f, because
    // store_bConfigurationValue can change the configuration under the same lock. Without it the
    // pointer tested might not be the one used. The callback formats straight into buf while the
    // lock is held, so it must not take the device lock itself.
    usb_lock_device(udev);
    // An unconfigured device yields length 0, which a reader sees as an empty file and not as an
    // error.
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
    // The position in this table is the numeric value of the device's speed, so the order of the
    // entries matters. Value 3 prints 480, for instance, and value 5 prints 5000.
    static constexpr const char* speeds[] = {"12", "1.5", "12", "480", "480", "5000"};
    // Held as unsigned so that the single test against 6 covers the whole range: a value outside
    // the table, even a negative one, prints "unknown" instead of indexing past the end.
    unsigned s = udev_of(dev)->speed;
    return snprintf(buf, PAGE_SIZE, "%s\n", s < 6 ? speeds[s] : "unknown");
}
long show_busnum(device* dev, device_attr*, char* buf) { return snprintf(buf, PAGE_SIZE, "%d\n", udev_of(dev)->bus->busnum); }
long show_devnum(device* dev, device_attr*, char* buf) { return snprintf(buf, PAGE_SIZE, "%d\n", udev_of(dev)->devnum); }
long show_devpath(device* dev, device_attr*, char* buf) { return snprintf(buf, PAGE_SIZE, "%s\n", udev_of(dev)->devpath); }
long show_maxchild(device* dev, device_attr*, char* buf) { return snprintf(buf, PAGE_SIZE, "%d\n", udev_of(dev)->maxchild); }
long show_version(device* dev, device_attr*, char* buf) {
    u16 bcd = udev_of(dev)->descriptor.bcdUSB;
    // The BCD version is split into its two bytes and printed in hex, which reproduces the decimal
    // digits: 0x0210 gives 2 and 0x10, printed as " 2.10". The major part is padded to two
    // columns, hence the leading space.
    return snprintf(buf, PAGE_SIZE, "%2x.%02x\n", bcd >> 8, bcd & 0xff);
}
long show_urbnum(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%d\n", atomic_read(&udev_of(dev)->urbnum));
}

// Shared by the three string files; the pointer to member picks which string of the device is
// printed. The lock covers the null test and the formatting together, so both see the same
// pointer. A missing string reads as empty.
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

// Expects a function show_<name> to be declared already, since the attribute stores its address.
// That is why the macro is used again further down, after later show functions, and not in one
// block.
#define USB_RO_ATTR(name) constinit device_attr dev_attr_##name = {{#name, 0444}, show_##name, nullptr};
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

long show_configuration(device* dev, device_attr*, char* buf) {
    // There are two ways to an empty file here: show_config returns 0 without an active
    // configuration, and this callback returns 0 when the configuration has no string.
    return show_config(dev, buf, [](usb_config* c, char* b) {
        return c->string ? long(snprintf(b, PAGE_SIZE, "%s\n", c->string)) : 0L;
    });
}
long show_bMaxPower(device* dev, device_attr*, char* buf) {
    // The bMaxPower byte counts units of 8 mA at SuperSpeed and of 2 mA at other speeds. A value
    // of 50 therefore prints 100mA on a high-speed device and 400mA on a SuperSpeed one. The
    // multiplier is captured by value for the callback.
    const int mult = udev_of(dev)->speed == USB_SPEED_SUPER ? 8 : 2;
    return show_config(dev, buf, [mult](usb_config* c, char* b) {
        return long(snprintf(b, PAGE_SIZE, "%dmA\n", c->desc.bMaxPower * mult));
    });
}
long show_quirks(device* dev, device_attr*, char* buf) { return snprintf(buf, PAGE_SIZE, "0x%x\n", udev_of(dev)->quirks); }
long show_avoid_reset_quirk(device* dev, device_attr*, char* buf) {
    // The double negation reduces the masked bit to 0 or 1, the same two values that
    // store_avoid_reset_quirk accepts, so what is read can be written back.
    return snprintf(buf, PAGE_SIZE, "%d\n", !!(udev_of(dev)->quirks & usb_quirk::avoid_reset));
}
long show_ltm_capable(device* dev, device_attr*, char* buf) {
    // The chain below relies on short-circuit order: bos and then ss_cap are tested before byte 3
    // is read, as either pointer may be null. With either one missing the answer is "no".
    usb_device* udev = udev_of(dev);
    // Latency tolerance messages: bit 1 of the SuperSpeed capability's attributes.
    const bool ltm = udev->speed == USB_SPEED_SUPER && udev->bos && udev->bos->ss_cap && (udev->bos->ss_cap[3] & 0x02);
    return snprintf(buf, PAGE_SIZE, "%s\n", ltm ? "yes" : "no");
}
long show_removable(device* dev, device_attr*, char* buf) {
    // The stored value of removable is the index, so these words must stay in the order of its
    // values.
    static constexpr const char* words[] = {"unknown", "removable", "fixed"};
    return snprintf(buf, PAGE_SIZE, "%s\n", words[udev_of(dev)->removable]);
}

// An integer in [lo, hi] and nothing after it but a newline.
bool parse_int(const char* buf, size_t count, long lo, long hi, long* out) {
    char tmp[24];
    // An empty write is refused first because the newline test below looks at tmp[count - 1]. The
    // upper bound leaves room for the terminator: at most 23 characters fit in the 24-byte buffer.
    if (count == 0 || count >= sizeof tmp) return false;
    memcpy(tmp, buf, count);
    // The input is copied and terminated here because simple_strtol stops only at a character that
    // is not a digit, and the copied bytes need not end in one.
    tmp[count] = 0;
    // Just one trailing newline is dropped, as echo adds. "1\n" becomes "1", while "1\n\n" keeps a
    // newline and fails the test of *end below.
    if (tmp[count - 1] == '\n') tmp[count - 1] = 0;
    char* end;
    long v = simple_strtol(tmp, &end, 10);
    // end == tmp means that no digits were found, which also catches a lone newline; a non-zero
    // *end means trailing text such as the x in "12x". On failure *out is left untouched, so
    // callers must not use it unless true is returned.
    if (end == tmp || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

long store_bConfigurationValue(device* dev, device_attr*, const char* buf, size_t count) {
    long config;
    // The range holds the 256 values of a configuration byte plus -1, the value store_remove
    // passes as well to take a device out of its configuration.
    if (!parse_int(buf, count, -1, 255, &config)) return -EINVAL;
    usb_device* udev = udev_of(dev);
    usb_lock_device(udev);
    int value = usb_set_configuration(udev, int(config));
    usb_unlock_device(udev);
    // A store reports success by returning the full count, which tells the writer that all of its
    // bytes were consumed; a negative result from usb_set_configuration goes back as the error of
    // the write.
    return value < 0 ? value : long(count);
}
long store_avoid_reset_quirk(device* dev, device_attr*, const char* buf, size_t count) {
    long val;
    if (!parse_int(buf, count, 0, 1, &val)) return -EINVAL;
    usb_device* udev = udev_of(dev);
    // Setting or clearing one bit reads and rewrites the whole quirks word. The lock keeps two
    // writers of this file from overwriting each other's result.
    usb_lock_device(udev);
    if (val)
        udev->quirks |= usb_quirk::avoid_reset;
    else
        udev->quirks &= ~u32(usb_quirk::avoid_reset);
    usb_unlock_device(udev);
    return long(count);
}

long show_authorized(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%u\n", udev_of(dev)->authorized);
}
// Root only (the file's mode): a device nobody authorised has no
// configuration and so no interfaces for drivers.
long store_authorized(device* dev, device_attr*, const char* buf, size_t count) {
    unsigned val;
    // Only a missing number is refused. Any non-zero value authorises and 0 deauthorises; the
    // range 0 to 1 is not enforced as it is for avoid_reset_quirk.
    if (sscanf(buf, "%u\n", &val) != 1) return -EINVAL;
    usb_device* udev = udev_of(dev);
    // Both calls are made without the device lock held, unlike the configuration store above.
    // Their negative results become the error of the write.
    int rc = val ? usb_authorize_device(udev) : usb_deauthorize_device(udev);
    return rc < 0 ? rc : long(count);
}
long store_remove(device* dev, device_attr*, const char*, size_t count) {
    usb_device* udev = udev_of(dev);
    int rc = 0;
    usb_lock_device(udev);
    // The state is checked under the lock. For a device already detached nothing is done and rc
    // stays 0, so the write still succeeds with count.
    if (udev->state != USB_STATE_NOTATTACHED) {
        (void)usb_set_configuration(udev, -1);
        // The configuration is dropped before the device is removed. The result of that first step
        // is discarded on purpose, so the writer sees only whether the removal worked.
        rc = usb_remove_device(udev);
    }
    usb_unlock_device(udev);
    return rc < 0 ? rc : long(count);
}

USB_RO_ATTR(configuration)
USB_RO_ATTR(bMaxPower)
USB_RO_ATTR(quirks)
USB_RO_ATTR(removable)
USB_RO_ATTR(ltm_capable)
constinit device_attr dev_attr_bConfigurationValue = {{"bConfigurationValue", 0644}, show_bConfigurationValue,
                                                      store_bConfigurationValue};
constinit device_attr dev_attr_avoid_reset_quirk = {{"avoid_reset_quirk", 0644}, show_avoid_reset_quirk,
                                                    store_avoid_reset_quirk};

constinit device_attr dev_attr_authorized = {{"authorized", 0644}, show_authorized, store_authorized};
// Write-only: mode 0200 goes with a null show function, as there is no value to read back.
constinit device_attr dev_attr_remove = {{"remove", 0200}, nullptr, store_remove};

// Files that need no visibility test. The manufacturer, product and serial attributes are left out
// because they belong to a group with a callback that can hide them. The closing null marks the
// end of the list and must stay last.
constinit attribute* dev_attrs[] = {
    &dev_attr_configuration.attr, &dev_attr_bNumInterfaces.attr, &dev_attr_bConfigurationValue.attr,
    &dev_attr_bmAttributes.attr, &dev_attr_bMaxPower.attr, &dev_attr_urbnum.attr, &dev_attr_idVendor.attr,
    &dev_attr_idProduct.attr, &dev_attr_bcdDevice.attr, &dev_attr_bDeviceClass.attr, &dev_attr_bDeviceSubClass.attr,
    &dev_attr_bDeviceProtocol.attr, &dev_attr_bNumConfigurations.attr, &dev_attr_bMaxPacketSize0.attr,
    &dev_attr_speed.attr, &dev_attr_busnum.attr, &dev_attr_devnum.attr, &dev_attr_devpath.attr,
    &dev_attr_version.attr, &dev_attr_maxchild.attr, &dev_attr_quirks.attr, &dev_attr_avoid_reset_quirk.attr,
    &dev_attr_authorized.attr, &dev_attr_remove.attr, &dev_attr_removable.attr, &dev_attr_ltm_capable.attr,
    nullptr,
};
// The device descriptor and then each configuration's raw descriptors as
// stored, back to back: what a program would otherwise fetch from the
// device itself.
ssize_t read_descriptors(file*, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count) {
    // A binary attribute is handed the bare kobject, so container_of steps back to the enclosing
    // device before the usual conversion.
    usb_device* udev = udev_of(container_of(kobj, device, kobj));
    size_t nleft = count;
    usb_lock_device(udev);
    const u8* src = reinterpret_cast<const u8*>(&udev->descriptor);
    size_t srclen = sizeof(usb_device_descriptor);
    // Round -1 stands for the device descriptor, whose source and length are set just above;
    // rounds from 0 on are configurations. Throughout, off is relative to the current block. With
    // an 18-byte device descriptor and a 32-byte configuration, a read of 10 bytes at 20 skips the
    // first block, leaving off at 2, and copies bytes 2 to 11 of the configuration.
    for (int cfgno = -1; cfgno < udev->descriptor.bNumConfigurations && nleft > 0; ++cfgno) {
        if (cfgno >= 0) {
            // A configuration whose raw bytes are not stored ends the read early. What was copied
            // before it is still returned, and later configurations are not reached, as their
            // offsets would no longer line up.
            if (!udev->rawdescriptors || !udev->rawdescriptors[cfgno]) break;
            src = reinterpret_cast<const u8*>(udev->rawdescriptors[cfgno]);
            // The length comes from the parsed configuration and not from the raw bytes, so a
            // total length that the parser shortened also limits what is shown.
            srclen = udev->config[cfgno].desc.wTotalLength;
        }
        // Testing off against srclen first keeps the unsigned subtraction on the next line from
        // wrapping.
        if (off < loff_t(srclen)) {
            size_t n = srclen - size_t(off) < nleft ? srclen - size_t(off) : nleft;
            memcpy(buf, src + off, n);
            nleft -= n;
            buf += n;
            // Once one block has supplied bytes, each following block is read from its start.
            off = 0;
        } else {
            // The read starts beyond this block, so its length is taken off the offset before the
            // next one is looked at. An offset past everything copies nothing and returns 0, the
            // end of file.
            off -= loff_t(srclen);
        }
    }
    usb_unlock_device(udev);
    return ssize_t(count - nleft);
}
// The declared size is the 18 bytes of a device descriptor plus 65535, the largest total length a
// 16-bit field can state for one configuration.
constinit bin_attribute dev_bin_attr_descriptors = {{"descriptors", 0444}, 18 + 65535, nullptr, read_descriptors,
                                                    nullptr, nullptr};
constinit bin_attribute* dev_bin_attrs[] = {&dev_bin_attr_descriptors, nullptr};

// With no group name the files go directly into the device's directory, unlike the power groups
// below, which name a subdirectory.
constinit const attribute_group dev_attr_grp = {nullptr, nullptr, dev_attrs, dev_bin_attrs};

// The strings only where the device has them.
u16 dev_string_attrs_are_visible(kobject* kobj, attribute* a, int) {
    // Attributes are told apart by address, not by name. Returning 0 hides a file; returning its
    // own mode leaves it as declared.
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

// ---- The device's own files in its "power" directory ----

long show_autosuspend(device* dev, device_attr*, char* buf) {
    // The delay is kept in milliseconds and shown in whole seconds: 2000 prints 2. The division
    // truncates, so a delay under one second prints 0.
    return snprintf(buf, PAGE_SIZE, "%d\n", dev->power.autosuspend_delay / 1000);
}
long store_autosuspend(device* dev, device_attr*, const char* buf, size_t count) {
    long value;
    // The bounds are chosen for the multiplication by 1000 below: 2147482 seconds becomes
    // 2147482000, which still fits in a 32-bit int whose maximum is 2147483647. Negative delays
    // are accepted down to the mirrored bound.
    if (!parse_int(buf, count, -2147482L, 2147482L, &value)) return -EINVAL;
    usb_device* udev = udev_of(dev);
    usb_lock_device(udev);
    pm_runtime_set_autosuspend_delay(dev, int(value * 1000));
    usb_unlock_device(udev);
    return long(count);
}

// Reading and writing the level file share this one flag, so the first use of either prints the
// warning and later uses stay silent.
void warn_level_once() {
    static bool warned;
    if (!warned) {
        warned = true;
        printk(KERN_WARNING "WARNING! power/level is deprecated; use power/control instead\n");
    }
}
long show_level(device* dev, device_attr*, char* buf) {
    warn_level_once();
    // A suspended device reports "auto" even when runtime_auto is off.
    const bool automatic = udev_of(dev)->state == USB_STATE_SUSPENDED || dev->power.runtime_auto;
    return snprintf(buf, PAGE_SIZE, "%s\n", automatic ? "auto" : "on");
}
// The older name of power/control, with its words.
long store_level(device* dev, device_attr* attr, const char* buf, size_t count) {
    warn_level_once();
    // The buffer is passed on unparsed, so the accepted words and the errors are exactly those of
    // control_store.
    return control_store(dev, attr, buf, count);
}

long show_connected_duration(device* dev, device_attr*, char* buf) {
    // The unsigned subtraction gives the right number of ticks even when jiffies has wrapped since
    // the device connected.
    return snprintf(buf, PAGE_SIZE, "%u\n", jiffies_to_msecs(jiffies - udev_of(dev)->connect_time));
}
long show_active_duration(device* dev, device_attr*, char* buf) {
    usb_device* udev = udev_of(dev);
    unsigned long duration = udev->active_duration;
    // While the device is awake the current tick is added, so the stored value has to have the
    // wake-up tick already subtracted. With 500 ticks gathered earlier and a wake at tick 2000 it
    // would hold -1500, wrapped; read at tick 2300 that gives 800. For a suspended device the
    // stored value is the finished total.
    if (udev->state != USB_STATE_SUSPENDED) duration += jiffies;
    return snprintf(buf, PAGE_SIZE, "%u\n", jiffies_to_msecs(duration));
}

// Decides whether a device has the persist file. The functions that add and remove the group both
// ask it, so its answer must be the same at both times.
bool is_hub(const usb_device* udev) { return udev->descriptor.bDeviceClass == USB_CLASS_HUB; }

long show_persist(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%d\n", udev_of(dev)->persist_enabled);
}
long store_persist(device* dev, device_attr*, const char* buf, size_t count) {
    usb_device* udev = udev_of(dev);
    // Hubs are refused before the input is even looked at. They normally have no such file, so
    // this is a second guard behind usb_create_sysfs_dev_files.
    if (is_hub(udev)) return -EPERM;
    long value;
    if (!parse_int(buf, count, -0x7fffffffL, 0x7fffffffL, &value)) return -EINVAL;
    usb_lock_device(udev);
    // Any number in range other than 0 switches persistence on, including negative ones; the flag
    // keeps only whether it was zero.
    udev->persist_enabled = value != 0;
    usb_unlock_device(udev);
    return long(count);
}

constinit device_attr dev_attr_autosuspend = {{"autosuspend", 0644}, show_autosuspend, store_autosuspend};
constinit device_attr dev_attr_level = {{"level", 0644}, show_level, store_level};
constinit device_attr dev_attr_connected_duration = {{"connected_duration", 0444}, show_connected_duration, nullptr};
constinit device_attr dev_attr_active_duration = {{"active_duration", 0444}, show_active_duration, nullptr};
constinit device_attr dev_attr_persist = {{"persist", 0644}, show_persist, store_persist};

constinit attribute* power_attrs[] = {&dev_attr_autosuspend.attr, &dev_attr_level.attr,
                                      &dev_attr_connected_duration.attr, &dev_attr_active_duration.attr, nullptr};
// The group name matches that of persist_attr_grp, so both sets of files land in the same power
// directory. They are separate groups so that a hub can have one without the other.
constinit const attribute_group power_attr_grp = {power_group_name, nullptr, power_attrs, nullptr};
// A hub always persists: it has no persist file.
constinit attribute* persist_attrs[] = {&dev_attr_persist.attr, nullptr};
constinit const attribute_group persist_attr_grp = {power_group_name, nullptr, persist_attrs, nullptr};

// ---- Interfaces: the current setting's descriptor fields ----

usb_interface_descriptor& cur_desc(device* dev) { return to_usb_interface(dev)->cur_altsetting->desc; }

// The interface counterpart of USB_DESC_ATTR, reading through cur_desc instead of the device
// descriptor.
#define INTF_ATTR(field, fmt)                                                              \
    long show_##field(device* dev, device_attr*, char* buf) {                              \
        return snprintf(buf, PAGE_SIZE, fmt, cur_desc(dev).field);                         \
    }                                                                                      \
    constinit device_attr dev_attr_##field = {{#field, 0444}, show_##field, nullptr};

INTF_ATTR(bInterfaceNumber, "%02x\n")
INTF_ATTR(bAlternateSetting, "%2d\n")
INTF_ATTR(bNumEndpoints, "%02x\n")
INTF_ATTR(bInterfaceClass, "%02x\n")
INTF_ATTR(bInterfaceSubClass, "%02x\n")
INTF_ATTR(bInterfaceProtocol, "%02x\n")

long show_modalias(device* dev, device_attr*, char* buf) {
    usb_interface* intf = to_usb_interface(dev);
    const usb_device_descriptor& d = interface_to_usbdev(intf)->descriptor;
    const usb_interface_descriptor& a = intf->cur_altsetting->desc;
    // Builds the string that module aliases are matched against, so letters, order, zero padding
    // and upper-case hex are all fixed. The part up to dp comes from the device descriptor, the
    // rest from the current setting. A mass-storage interface of class 8, subclass 6, protocol
    // 0x50 and number 0 ends in "ic08isc06ip50in00".
    return snprintf(buf, PAGE_SIZE, "usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X\n", d.idVendor,
                    d.idProduct, d.bcdDevice, d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol,
                    a.bInterfaceClass, a.bInterfaceSubClass, a.bInterfaceProtocol, a.bInterfaceNumber);
}
long show_supports_autosuspend(device* dev, device_attr*, char* buf) {
    usb_interface* intf = to_usb_interface(dev);
    usb_device* udev = interface_to_usbdev(intf);
    usb_lock_device(udev);
    // An interface without a driver counts as supporting autosuspend, as no driver is there to
    // object. The driver pointer is read twice, so both reads stay inside the lock; the answer is
    // kept in a local and printed after unlocking.
    const bool s = !intf->dev.driver || to_usb_driver(intf->dev.driver)->supports_autosuspend;
    usb_unlock_device(udev);
    return snprintf(buf, PAGE_SIZE, "%u\n", s ? 1u : 0u);
}
USB_RO_ATTR(modalias)
USB_RO_ATTR(supports_autosuspend)

#define IAD_ATTR(field, fmt)                                                               \
    long show_iad_##field(device* dev, device_attr*, char* buf) {                          \
        return snprintf(buf, PAGE_SIZE, fmt, to_usb_interface(dev)->intf_assoc->field);    \
    }                                                                                      \
    constinit device_attr dev_attr_iad_##field = {{"iad_" #field, 0444}, show_iad_##field, nullptr};

IAD_ATTR(bFirstInterface, "%02x\n")
IAD_ATTR(bInterfaceCount, "%02d\n")
IAD_ATTR(bFunctionClass, "%02x\n")
IAD_ATTR(bFunctionSubClass, "%02x\n")
IAD_ATTR(bFunctionProtocol, "%02x\n")

constinit attribute* intf_attrs[] = {
    &dev_attr_bInterfaceNumber.attr, &dev_attr_bAlternateSetting.attr, &dev_attr_bNumEndpoints.attr,
    &dev_attr_bInterfaceClass.attr, &dev_attr_bInterfaceSubClass.attr, &dev_attr_bInterfaceProtocol.attr,
    &dev_attr_modalias.attr, &dev_attr_supports_autosuspend.attr, nullptr,
};
constinit const attribute_group intf_attr_grp = {nullptr, nullptr, intf_attrs, nullptr};

// The iad_ show functions follow intf_assoc without a null test. Hiding their files on an
// interface that has no association is what keeps those functions from being reached with a null
// pointer.
u16 intf_assoc_attrs_are_visible(kobject* kobj, attribute* a, int) {
    return to_usb_interface(container_of(kobj, device, kobj))->intf_assoc ? a->mode : 0;
}
constinit attribute* intf_assoc_attrs[] = {
    &dev_attr_iad_bFirstInterface.attr, &dev_attr_iad_bInterfaceCount.attr, &dev_attr_iad_bFunctionClass.attr,
    &dev_attr_iad_bFunctionSubClass.attr, &dev_attr_iad_bFunctionProtocol.attr, nullptr,
};
constinit const attribute_group intf_assoc_attr_grp = {nullptr, intf_assoc_attrs_are_visible, intf_assoc_attrs,
                                                       nullptr};

}  // namespace

// Placed outside the unnamed namespace, like the device array below, so that code in other files
// can refer to it.
constinit const attribute_group* usb_interface_groups[] = {&intf_attr_grp, &intf_assoc_attr_grp, nullptr};

constinit const attribute_group* usb_device_groups[] = {&dev_attr_grp, &dev_string_attr_grp, nullptr};

namespace {

long show_interface_string(device* dev, device_attr*, char* buf) {
    // One read: a setting change may put another string in place.
    const char* string = read_once(to_usb_interface(dev)->cur_altsetting->string);
    // A setting without a name gives an empty file; the local copy above ensures that the pointer
    // tested is the one printed.
    return string ? long(snprintf(buf, PAGE_SIZE, "%s\n", string)) : 0L;
}
// Not listed in intf_attrs, because usb_create_sysfs_intf_files adds this file by hand once it
// knows that the current setting has a name.
constinit device_attr dev_attr_interface = {{"interface", 0444}, show_interface_string, nullptr};

}  // namespace

// The `interface` file names the current setting, and exists only where
// the setting has a name.
void usb_create_sysfs_intf_files(usb_interface* intf) {
    usb_device* udev = interface_to_usbdev(intf);
    usb_altsetting* alt = intf->cur_altsetting;
    // A repeated call does nothing while the flag is set, and an interface on its way out gets no
    // new file.
    if (intf->sysfs_files_created || intf->unregistering) return;
    // The string is fetched only when none is cached on the setting yet, and not at all for a
    // device with the bad_config_strings quirk. The result is stored in the setting, so a later
    // call for the same setting finds it there.
    if (!alt->string && !(udev->quirks & usb_quirk::bad_config_strings))
        alt->string = usb_cache_string(udev, alt->desc.iInterface);
    // Without the name file the interface still works.
    if (alt->string) ignore_result(device_create_file(&intf->dev, &dev_attr_interface));
    // The flag records that this function has run, not that a file exists: it is set even for a
    // setting without a name. To show the name of another setting, usb_remove_sysfs_intf_files
    // must clear it first.
    intf->sysfs_files_created = 1;
}

void usb_remove_sysfs_intf_files(usb_interface* intf) {
    if (!intf->sysfs_files_created) return;
    device_remove_file(&intf->dev, &dev_attr_interface);
    intf->sysfs_files_created = 0;
}

int usb_create_sysfs_dev_files(usb_device* udev) {
    kobject* kobj = &udev->dev.kobj;
    int rc = is_hub(udev) ? 0 : sysfs_merge_group(kobj, &persist_attr_grp);
    // Tried only if the persist group was merged or, for a hub, not needed.
    if (!rc) rc = sysfs_merge_group(kobj, &power_attr_grp);
    // When the power group cannot be merged, the persist group added before it is taken out again,
    // so a failed call leaves no files behind.
    if (rc && !is_hub(udev)) sysfs_unmerge_group(kobj, &persist_attr_grp);
    return rc;
}

void usb_remove_sysfs_dev_files(usb_device* udev) {
    // Undoes the merges in reverse order, with the same hub test as on creation, so that a hub is
    // never asked to give up a group it did not get.
    sysfs_unmerge_group(&udev->dev.kobj, &power_attr_grp);
    if (!is_hub(udev)) sysfs_unmerge_group(&udev->dev.kobj, &persist_attr_grp);
}
