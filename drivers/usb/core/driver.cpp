// The usb bus's drivers: matching devices and interfaces against the rows
// of id tables, registration, and binding interfaces to their drivers.
#include <ulvek/driver_attr.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/usb.h>
#include <ulvek/usb/hcd.h>

#include <asm/page.h>

#include "core.h"

bool usb_match_device(const usb_device* dev, const usb_id_entry* id) {
    const usb_device_descriptor& d = dev->descriptor;
    const u16 f = id->match_flags;
    if ((f & USB_ID_MATCH_VENDOR) && id->idVendor != d.idVendor) return false;
    if ((f & USB_ID_MATCH_PRODUCT) && id->idProduct != d.idProduct) return false;
    if ((f & USB_ID_MATCH_DEV_LO) && id->bcdDevice_lo > d.bcdDevice) return false;
    if ((f & USB_ID_MATCH_DEV_HI) && id->bcdDevice_hi < d.bcdDevice) return false;
    if ((f & USB_ID_MATCH_DEV_CLASS) && id->bDeviceClass != d.bDeviceClass) return false;
    if ((f & USB_ID_MATCH_DEV_SUBCLASS) && id->bDeviceSubClass != d.bDeviceSubClass) return false;
    if ((f & USB_ID_MATCH_DEV_PROTOCOL) && id->bDeviceProtocol != d.bDeviceProtocol) return false;
    return true;
}

bool usb_match_one_id_intf(const usb_device* dev, const usb_altsetting* alt, const usb_id_entry* id) {
    const u16 f = id->match_flags;
    // What a vendor-specific device's interfaces mean is known only
    // together with the vendor.
    if (dev->descriptor.bDeviceClass == 0xFF && !(f & USB_ID_MATCH_VENDOR) &&
        (f & (USB_ID_MATCH_INT_INFO | USB_ID_MATCH_INT_NUMBER)))
        return false;
    const usb_interface_descriptor& d = alt->desc;
    if ((f & USB_ID_MATCH_INT_CLASS) && id->bInterfaceClass != d.bInterfaceClass) return false;
    if ((f & USB_ID_MATCH_INT_SUBCLASS) && id->bInterfaceSubClass != d.bInterfaceSubClass) return false;
    if ((f & USB_ID_MATCH_INT_PROTOCOL) && id->bInterfaceProtocol != d.bInterfaceProtocol) return false;
    if ((f & USB_ID_MATCH_INT_NUMBER) && id->bInterfaceNumber != d.bInterfaceNumber) return false;
    return true;
}

// --- Binding ---------------------------------------------------------------------

int usb_match_one_id(usb_interface* intf, const usb_id_entry* id) {
    if (!id) return 0;
    usb_device* dev = interface_to_usbdev(intf);
    return usb_match_device(dev, id) && usb_match_one_id_intf(dev, intf->cur_altsetting, id);
}

namespace {

bool id_row_ends(const usb_id_entry* id) {
    return !id->idVendor && !id->idProduct && !id->bDeviceClass && !id->bInterfaceClass && !id->driver_info;
}

const usb_id_entry* usb_match_dynamic_id(usb_interface* intf, usb_driver* drv) {
    const usb_id_entry* found = nullptr;
    spin_lock(&drv->dynids.lock);
    usb_dynamic_id* dynid;
    list_for_each_entry(dynid, &drv->dynids.list, node) if (usb_match_one_id(intf, &dynid->id)) {
        found = &dynid->id;
        break;
    }
    spin_unlock(&drv->dynids.lock);
    return found;
}

bool is_device_driver(device_driver* drv) { return container_of(drv, usbdrv_wrap, driver)->for_devices; }

int usb_device_match(device* dev, device_driver* drv) {
    if (is_usb_device(dev)) return is_device_driver(drv);
    if (is_usb_interface(dev)) {
        if (is_device_driver(drv)) return 0;
        usb_interface* intf = to_usb_interface(dev);
        usb_driver* usb_drv = to_usb_driver(drv);
        if (usb_match_id(intf, usb_drv->id_table)) return 1;
        if (usb_match_dynamic_id(intf, usb_drv)) return 1;
    }
    return 0;
}

int usb_uevent(device* dev, kobj_uevent_env* env) {
    usb_device* usb_dev;
    if (is_usb_device(dev))
        usb_dev = to_usb_device(dev);
    else if (is_usb_interface(dev))
        usb_dev = interface_to_usbdev(to_usb_interface(dev));
    else
        return 0;
    if (usb_dev->devnum < 0 || !usb_dev->bus) return -ENODEV;
    const usb_device_descriptor& d = usb_dev->descriptor;
    if (add_uevent_var(env, "PRODUCT=%x/%x/%x", d.idVendor, d.idProduct, d.bcdDevice)) return -ENOMEM;
    if (add_uevent_var(env, "TYPE=%d/%d/%d", d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol)) return -ENOMEM;
    return 0;
}

usb_device_level_driver* to_usb_device_driver(device_driver* d) {
    return container_of(d, usb_device_level_driver, drvwrap.driver);
}

// A device driver that cannot stand autosuspend keeps its device awake for
// as long as it is bound.
int usb_probe_device(device* dev) {
    usb_device_level_driver* udriver = to_usb_device_driver(dev->driver);
    usb_device* udev = to_usb_device(dev);
    if (!udriver->supports_autosuspend) {
        int error = usb_autoresume_device(udev);
        if (error) return error;
    }
    return udriver->probe(udev);
}

int usb_unbind_device(device* dev) {
    usb_device_level_driver* udriver = to_usb_device_driver(dev->driver);
    udriver->disconnect(to_usb_device(dev));
    if (!udriver->supports_autosuspend) usb_autosuspend_device(to_usb_device(dev));
    return 0;
}

}  // namespace

constinit bus_type usb_bus_type = {
    .name = "usb",
    .match = usb_device_match,
    .uevent = usb_uevent,
};

const usb_id_entry* usb_match_id(usb_interface* intf, const usb_id_entry* id) {
    if (!id) return nullptr;
    for (; !id_row_ends(id); ++id)
        if (usb_match_one_id(intf, id)) return id;
    return nullptr;
}

// --- Dynamic ids ---------------------------------------------------------------

long usb_store_new_id(usb_dynids* dynids, const usb_id_entry* id_table, device_driver* driver, const char* buf,
                      size_t count) {
    unsigned vendor = 0, product = 0, klass = 0, ref_vendor = 0, ref_product = 0;
    const int fields = sscanf(buf, "%x %x %x %x %x", &vendor, &product, &klass, &ref_vendor, &ref_product);
    if (fields < 2) return -EINVAL;
    auto* dynid = static_cast<usb_dynamic_id*>(kzalloc(sizeof(usb_dynamic_id), GFP_KERNEL));
    if (!dynid) return -ENOMEM;
    INIT_LIST_HEAD(&dynid->node);
    dynid->id.idVendor = u16(vendor);
    dynid->id.idProduct = u16(product);
    dynid->id.match_flags = USB_ID_MATCH_VENDOR | USB_ID_MATCH_PRODUCT;
    if (fields > 2 && klass) {
        if (klass > 0xFF) {
            kfree(dynid);
            return -EINVAL;
        }
        dynid->id.bInterfaceClass = u8(klass);
        dynid->id.match_flags |= USB_ID_MATCH_INT_CLASS;
    }
    if (fields > 4) {
        // The new id behaves as the named row of the driver's own table.
        const usb_id_entry* id = id_table;
        while (id && !id_row_ends(id) && !(id->idVendor == ref_vendor && id->idProduct == ref_product)) ++id;
        if (!id || id_row_ends(id)) {
            kfree(dynid);
            return -ENODEV;
        }
        dynid->id.driver_info = id->driver_info;
    }
    {
        spin_guard guard(&dynids->lock);
        list_add_tail(&dynid->node, &dynids->list);
    }
    const int retval = driver_attach(driver);
    return retval ? retval : long(count);
}

long usb_remove_dynid(usb_dynids* dynids, const char* buf, size_t count) {
    unsigned vendor = 0, product = 0;
    if (sscanf(buf, "%x %x", &vendor, &product) < 2) return -EINVAL;
    spin_guard guard(&dynids->lock);
    usb_dynamic_id* dynid;
    list_for_each_entry(dynid, &dynids->list, node) if (dynid->id.idVendor == vendor && dynid->id.idProduct == product) {
        list_del(&dynid->node);
        kfree(dynid);
        break;
    }
    return long(count);
}

long usb_show_dynids(usb_dynids* dynids, char* buf) {
    size_t count = 0;
    spin_guard guard(&dynids->lock);
    usb_dynamic_id* dynid;
    list_for_each_entry(dynid, &dynids->list, node) {
        if (count >= PAGE_SIZE) break;
        const usb_id_entry& id = dynid->id;
        const int n = id.bInterfaceClass
                          ? scnprintf(buf + count, PAGE_SIZE - count, "%04x %04x %02x\n", id.idVendor, id.idProduct,
                                      id.bInterfaceClass)
                          : scnprintf(buf + count, PAGE_SIZE - count, "%04x %04x\n", id.idVendor, id.idProduct);
        count += size_t(n);
    }
    return long(count);
}

namespace {

long new_id_show(device_driver* driver, char* buf) { return usb_show_dynids(&to_usb_driver(driver)->dynids, buf); }

long new_id_store(device_driver* driver, const char* buf, size_t count) {
    usb_driver* usb_drv = to_usb_driver(driver);
    return usb_store_new_id(&usb_drv->dynids, usb_drv->id_table, driver, buf, count);
}

long remove_id_store(device_driver* driver, const char* buf, size_t count) {
    return usb_remove_dynid(&to_usb_driver(driver)->dynids, buf, count);
}

const driver_attribute driver_attr_new_id = {{"new_id", 0644}, new_id_show, new_id_store};
const driver_attribute driver_attr_remove_id = {{"remove_id", 0644}, new_id_show, remove_id_store};

bool has_dynid_files(const usb_driver* drv) { return !drv->no_dynamic_id && drv->probe; }

int usb_create_newid_files(usb_driver* drv) {
    if (!has_dynid_files(drv)) return 0;
    int error = driver_create_file(&drv->drvwrap.driver, &driver_attr_new_id);
    if (error) return error;
    error = driver_create_file(&drv->drvwrap.driver, &driver_attr_remove_id);
    if (error) driver_remove_file(&drv->drvwrap.driver, &driver_attr_new_id);
    return error;
}

void usb_remove_newid_files(usb_driver* drv) {
    if (!has_dynid_files(drv)) return;
    driver_remove_file(&drv->drvwrap.driver, &driver_attr_remove_id);
    driver_remove_file(&drv->drvwrap.driver, &driver_attr_new_id);
}

}  // namespace

int usb_probe_interface(device* dev) {
    usb_driver* driver = to_usb_driver(dev->driver);
    usb_interface* intf = to_usb_interface(dev);
    usb_device* udev = interface_to_usbdev(intf);
    intf->needs_binding = 0;
    if (usb_device_is_owned(udev)) return -ENODEV;
    if (udev->authorized == 0) {
        dev_err(&intf->dev, "Device is not authorized for usage\n");
        return -ENODEV;
    }
    const usb_id_entry* id = usb_match_dynamic_id(intf, driver);
    if (!id) id = usb_match_id(intf, driver->id_table);
    if (!id) return -ENODEV;
    int error = usb_autoresume_device(udev);
    if (error) return error;
    intf->condition = USB_INTERFACE_BINDING;
    // The interface is active while bound; only a driver that can stand
    // autosuspend lets its device sleep through it.
    ignore_result(pm_runtime_set_active(dev));
    dev->power.ignore_children = 0;
    if (driver->supports_autosuspend) pm_runtime_enable(dev);
    if (intf->needs_altsetting0) {
        error = usb_set_interface(udev, intf->altsetting[0].desc.bInterfaceNumber, 0);
        if (!error) intf->needs_altsetting0 = 0;
    }
    if (!error) error = driver->probe(intf, id);
    if (error) {
        usb_set_intfdata(intf, nullptr);
        intf->needs_remote_wakeup = 0;
        intf->condition = USB_INTERFACE_UNBOUND;
        if (driver->supports_autosuspend) pm_runtime_disable(dev);
        pm_runtime_set_suspended(dev);
        usb_autosuspend_device(udev);
        return error;
    }
    intf->condition = USB_INTERFACE_BOUND;
    usb_autosuspend_device(udev);
    return 0;
}

namespace {

// The runtime side of an interface losing its driver: references the
// driver left are dropped, and the interface no longer keeps its device up.
void interface_unbound_pm(usb_driver* driver, usb_interface* intf) {
    device* dev = &intf->dev;
    if (driver->supports_autosuspend) pm_runtime_disable(dev);
    pm_runtime_set_suspended(dev);
    for (int r = atomic_read(&intf->pm_usage_cnt); r > 0; --r) usb_autopm_put_interface_no_suspend(intf);
    atomic_set(&intf->pm_usage_cnt, 0);
}

// Streams the driver left on the current setting's endpoints go with it.
void free_leftover_streams(usb_interface* intf) {
    usb_altsetting* alt = intf->cur_altsetting;
    unsigned n = 0;
    for (unsigned i = 0; i < alt->desc.bNumEndpoints; ++i)
        if (alt->endpoint[i].streams) ++n;
    if (!n) return;
    auto* eps = static_cast<usb_endpoint**>(kmalloc(n * sizeof(usb_endpoint*), GFP_KERNEL));
    if (!eps) {
        dev_warn(&intf->dev, "oom, leaking streams\n");
        return;
    }
    n = 0;
    for (unsigned i = 0; i < alt->desc.bNumEndpoints; ++i)
        if (alt->endpoint[i].streams) eps[n++] = &alt->endpoint[i];
    (void)usb_free_streams(intf, eps, n, GFP_KERNEL);
    kfree(eps);
}

}  // namespace

int usb_unbind_interface(device* dev) {
    usb_driver* driver = to_usb_driver(dev->driver);
    usb_interface* intf = to_usb_interface(dev);
    usb_device* udev = interface_to_usbdev(intf);
    intf->condition = USB_INTERFACE_UNBINDING;
    const int resumed = usb_autoresume_device(udev);
    // Nothing the driver queued may outlive its binding.
    if (!driver->soft_unbind || udev->state == USB_STATE_NOTATTACHED) usb_disable_interface(udev, intf, false);
    driver->disconnect(intf);
    free_leftover_streams(intf);
    if (intf->cur_altsetting->desc.bAlternateSetting == 0) {
        usb_enable_interface(udev, intf, false);
    } else if (resumed == 0 && !dev->power.is_prepared &&
               !usb_set_interface(udev, intf->altsetting[0].desc.bInterfaceNumber, 0)) {
        // back on setting 0
    } else {
        // Asleep or suspended: the next probe selects setting 0 first.
        intf->needs_altsetting0 = 1;
    }
    usb_set_intfdata(intf, nullptr);
    intf->condition = USB_INTERFACE_UNBOUND;
    intf->needs_remote_wakeup = 0;
    interface_unbound_pm(driver, intf);
    if (resumed == 0) usb_autosuspend_device(udev);
    return 0;
}

int usb_driver_claim_interface(usb_driver* driver, usb_interface* iface, void* priv) {
    device* dev = &iface->dev;
    if (dev->driver) return -EBUSY;
    // A claim that fails leaves the interface as it was: nothing is set
    // until everything that can fail has passed.
    int retval = 0;
    if (device_is_registered(dev)) {
        dev->driver = &driver->drvwrap.driver;
        usb_set_intfdata(iface, priv);
        retval = device_bind_driver(dev);
        if (retval) {
            dev->driver = nullptr;
            usb_set_intfdata(iface, nullptr);
            return retval;
        }
    } else {
        dev->driver = &driver->drvwrap.driver;
        usb_set_intfdata(iface, priv);
    }
    iface->needs_binding = 0;
    iface->condition = USB_INTERFACE_BOUND;
    dev->power.ignore_children = 0;
    // A driver that can stand autosuspend takes the interface as it is
    // (suspended) and wakes it through its usage count; any other keeps it
    // active for as long as it holds it.
    if (driver->supports_autosuspend)
        pm_runtime_enable(dev);
    else
        ignore_result(pm_runtime_set_active(dev));
    return 0;
}

void usb_driver_release_interface(usb_driver* driver, usb_interface* iface) {
    device* dev = &iface->dev;
    if (!dev->driver || dev->driver != &driver->drvwrap.driver) return;
    if (iface->condition != USB_INTERFACE_BOUND) return;
    iface->condition = USB_INTERFACE_UNBINDING;
    if (device_is_registered(dev)) {
        device_release_driver(dev);
    } else {
        device_lock(dev);
        usb_unbind_interface(dev);
        dev->driver = nullptr;
        device_unlock(dev);
    }
}

void usb_forced_unbind_intf(usb_interface* intf) {
    if (intf->dev.driver && intf->condition == USB_INTERFACE_BOUND)
        usb_driver_release_interface(to_usb_driver(intf->dev.driver), intf);
    intf->needs_binding = 1;
}

void unbind_marked_interfaces(usb_device* udev) {
    usb_config* config = udev->actconfig;
    if (!config) return;
    for (int i = 0; i < config->desc.bNumInterfaces; ++i) {
        usb_interface* intf = config->interface[i];
        if (intf->dev.driver && intf->needs_binding) usb_forced_unbind_intf(intf);
    }
}

void rebind_marked_interfaces(usb_device* udev) {
    usb_config* config = udev->actconfig;
    if (!config) return;
    for (int i = 0; i < config->desc.bNumInterfaces; ++i) {
        usb_interface* intf = config->interface[i];
        if (!intf->needs_binding) continue;
        if (intf->dev.driver) usb_forced_unbind_intf(intf);
        // In the middle of a system sleep the binding waits for its end.
        if (intf->dev.power.is_prepared) continue;
        intf->needs_binding = 0;
        int rc = device_attach(&intf->dev);
        if (rc < 0) dev_warn(&intf->dev, "rebind failed: %d\n", rc);
    }
}

void usb_unbind_and_rebind_marked_interfaces(usb_device* udev) {
    unbind_marked_interfaces(udev);
    rebind_marked_interfaces(udev);
}

int usb_register_device_driver(usb_device_level_driver* new_udriver, module* owner) {
    if (usb_disabled()) return -ENODEV;
    new_udriver->drvwrap.for_devices = 1;
    new_udriver->drvwrap.driver.name = new_udriver->name;
    new_udriver->drvwrap.driver.bus = &usb_bus_type;
    new_udriver->drvwrap.driver.probe = usb_probe_device;
    new_udriver->drvwrap.driver.remove = usb_unbind_device;
    new_udriver->drvwrap.driver.owner = owner;
    int retval = driver_register(&new_udriver->drvwrap.driver);
    if (!retval)
        pr_info("%s: registered new device driver %s\n", "usbcore", new_udriver->name);
    else
        printk(KERN_ERR "%s: error %d registering device \tdriver %s\n", "usbcore", retval, new_udriver->name);
    return retval;
}

void usb_deregister_device_driver(usb_device_level_driver* udriver) {
    pr_info("%s: deregistering device driver %s\n", "usbcore", udriver->name);
    driver_unregister(&udriver->drvwrap.driver);
}

int usb_register_driver(usb_driver* new_driver, module* owner, const char* mod_name) {
    if (usb_disabled()) return -ENODEV;
    new_driver->drvwrap.for_devices = 0;
    new_driver->drvwrap.driver.name = new_driver->name;
    new_driver->drvwrap.driver.bus = &usb_bus_type;
    new_driver->drvwrap.driver.probe = usb_probe_interface;
    new_driver->drvwrap.driver.remove = usb_unbind_interface;
    new_driver->drvwrap.driver.owner = owner;
    new_driver->drvwrap.driver.mod_name = mod_name;
    spin_lock_init(&new_driver->dynids.lock);
    INIT_LIST_HEAD(&new_driver->dynids.list);
    int retval = driver_register(&new_driver->drvwrap.driver);
    if (retval) return retval;
    retval = usb_create_newid_files(new_driver);
    if (retval) {
        driver_unregister(&new_driver->drvwrap.driver);
        printk(KERN_ERR "%s: error %d registering interface \tdriver %s\n", "usbcore", retval, new_driver->name);
        return retval;
    }
    pr_info("%s: registered new interface driver %s\n", "usbcore", new_driver->name);
    return 0;
}

void usb_deregister(usb_driver* driver) {
    pr_info("%s: deregistering interface driver %s\n", "usbcore", driver->name);
    usb_remove_newid_files(driver);
    driver_unregister(&driver->drvwrap.driver);
    spin_lock(&driver->dynids.lock);
    usb_dynamic_id *dynid, *n;
    list_for_each_entry_safe(dynid, n, &driver->dynids.list, node) {
        list_del(&dynid->node);
        kfree(dynid);
    }
    spin_unlock(&driver->dynids.lock);
}

EXPORT_SYMBOL(usb_register_driver);
EXPORT_SYMBOL(usb_deregister);
