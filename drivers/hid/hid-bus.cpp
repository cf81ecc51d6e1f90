// The "hid" bus in sysfs: one directory per added HID device, named
// BUS:VENDOR:PRODUCT.N, with its module alias, its uevent variables and,
// while connected, the report descriptor it was parsed from. HID drivers
// bind through the bus by their id tables and the ids written to their
// "new_id" files; the bus entry outlives the HID device only as long as an
// open sysfs file holds it, and then sees the device as gone.
#include <ulvek/device.h>
#include <ulvek/driver_attr.h>
#include <ulvek/errno.h>
#include <ulvek/hid.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mutex.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>
#include <asm/page.h>
#include <ulvek/export.h>

struct hid_bus_device {
    device dev;
    hid_device* hdev;   // guards: hid_bus_lock; null once the device went
    bool rdesc_shown;   // guards: hid_bus_lock; the parsed descriptor is valid
};

namespace {

constinit DEFINE_MUTEX(hid_bus_lock);  // guards: every hid_bus_device's hdev and rdesc_shown
constinit unsigned hid_bus_next_seq;   // guards: hid_bus_lock

hid_bus_device* to_hid_bus_device(device* dev) { return container_of(dev, hid_bus_device, dev); }

int modalias_text(const hid_device* hdev, char* buf, size_t size) {
    return snprintf(buf, size, "hid:b%04Xg%04Xv%08Xp%08X", hdev->bus, hdev->group, hdev->vendor, hdev->product);
}

long modalias_show(device* dev, device_attr*, char* buf) {
    mutex_guard guard(&hid_bus_lock);
    const hid_device* hdev = to_hid_bus_device(dev)->hdev;
    if (!hdev) return -ENODEV;
    int n = modalias_text(hdev, buf, PAGE_SIZE - 1);
    n = min(n, int(PAGE_SIZE) - 2);
    buf[n++] = '\n';
    buf[n] = 0;
    return n;
}

device_attr dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
attribute* hid_dev_attrs[] = {&dev_attr_modalias.attr, nullptr};
const attribute_group hid_dev_group = {.name = nullptr, .is_visible = nullptr, .attrs = hid_dev_attrs, .bin_attrs = nullptr};
const attribute_group* hid_dev_groups[] = {&hid_dev_group, nullptr};

int hid_uevent(device* dev, kobj_uevent_env* env) {
    mutex_guard guard(&hid_bus_lock);
    const hid_device* hdev = to_hid_bus_device(dev)->hdev;
    if (!hdev) return -ENODEV;
    char alias[64];
    modalias_text(hdev, alias, sizeof alias);
    if (add_uevent_var(env, "HID_ID=%04X:%08X:%08X", hdev->bus, hdev->vendor, hdev->product) ||
        add_uevent_var(env, "HID_NAME=%s", hdev->name) || add_uevent_var(env, "HID_PHYS=%s", hdev->phys) ||
        add_uevent_var(env, "HID_UNIQ=%s", hdev->uniq) || add_uevent_var(env, "MODALIAS=%s", alias))
        return -ENOMEM;
    return 0;
}

hid_device_driver* to_hid_driver(device_driver* drv) { return container_of(drv, hid_device_driver, driver); }

bool id_matches(const hid_device_id* id, const hid_device* hdev) {
    return (id->bus == HID_BUS_ANY || id->bus == hdev->bus) && (id->group == HID_GROUP_ANY || id->group == hdev->group) &&
           (id->vendor == HID_ANY_ID || id->vendor == hdev->vendor) &&
           (id->product == HID_ANY_ID || id->product == hdev->product);
}

int hid_bus_match(device* dev, device_driver* drv) {
    mutex_guard guard(&hid_bus_lock);
    hid_device* hdev = to_hid_bus_device(dev)->hdev;
    return hdev && hid_match_device(hdev, to_hid_driver(drv));
}

// Bind and unbind hold driver_lock, and input_lock to shut received
// reports out unless the driver lets them in during its probe.
int lock_for_binding(hid_device* hdev) {
    if (down_interruptible(&hdev->driver_lock)) return -EINTR;
    if (down_interruptible(&hdev->input_lock)) {
        up(&hdev->driver_lock);
        return -EINTR;
    }
    hdev->io_started = false;
    return 0;
}

void unlock_after_binding(hid_device* hdev) {
    if (!hdev->io_started) up(&hdev->input_lock);
    hdev->io_started = false;
    up(&hdev->driver_lock);
}

int hid_device_probe(device* dev) {
    hid_device* hdev = to_hid_bus_device(dev)->hdev;
    hid_device_driver* drv = to_hid_driver(dev->driver);
    if (!hdev) return -ENODEV;
    if (int rc = lock_for_binding(hdev)) return rc;
    int ret = 0;
    if (!hdev->driver) {
        const hid_device_id* id = hid_match_device(hdev, drv);
        if (!id) {
            ret = -ENODEV;
        } else {
            hdev->driver = drv;
            ret = drv->probe ? drv->probe(hdev, id) : hid_connect(hdev, HID_CONNECT_DEFAULT);
            if (ret) {
                hid_close_report(hdev);
                hdev->driver = nullptr;
            }
        }
    }
    unlock_after_binding(hdev);
    return ret;
}

int hid_device_remove(device* dev) {
    hid_device* hdev = to_hid_bus_device(dev)->hdev;
    if (!hdev) return 0;
    // Not interruptible here: the device goes whether or not we wait.
    down(&hdev->driver_lock);
    down(&hdev->input_lock);
    hdev->io_started = false;
    if (hid_device_driver* drv = hdev->driver) {
        if (drv->remove) drv->remove(hdev);
        else hid_disconnect(hdev);
        hid_close_report(hdev);
        hdev->driver = nullptr;
    }
    unlock_after_binding(hdev);
    return 0;
}

bus_type hid_bus_type = {
    .name = "hid",
    .dev_groups = hid_dev_groups,
    .match = hid_bus_match,
    .uevent = hid_uevent,
    .probe = hid_device_probe,
    .remove = hid_device_remove,
};

// "new_id": "BUS VENDOR PRODUCT [DRIVER_DATA]" in hexadecimal adds an id
// the driver matches (any group), and binds it to the devices it now
// matches that have no driver.
long new_id_store(device_driver* ddrv, const char* buf, size_t count) {
    hid_device_driver* drv = to_hid_driver(ddrv);
    unsigned bus = 0, vendor = 0, product = 0;
    unsigned long driver_data = 0;
    if (sscanf(buf, "%x %x %x %lx", &bus, &vendor, &product, &driver_data) < 3) return -EINVAL;
    // A bus number is 16 bits; a wider one would match some other bus.
    if (bus > 0xffff) return -EINVAL;
    auto* dynid = static_cast<hid_dynamic_id*>(kzalloc(sizeof(hid_dynamic_id), GFP_KERNEL));
    if (!dynid) return -ENOMEM;
    dynid->id = {u16(bus), HID_GROUP_ANY, vendor, product, driver_data};
    {
        spin_guard guard(&drv->dyn_lock);
        list_add_tail(&dynid->list, &drv->dyn_list);
    }
    int ret = driver_attach(&drv->driver);
    return ret ? ret : long(count);
}

const driver_attribute driver_attr_new_id = {{"new_id", 0200}, nullptr, new_id_store};

ssize_t report_descriptor_read(file*, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count) {
    hid_bus_device* bd = to_hid_bus_device(container_of(kobj, device, kobj));
    mutex_guard guard(&hid_bus_lock);
    const hid_device* hdev = bd->hdev;
    if (!hdev || !bd->rdesc_shown) return -ENODEV;
    if (off < 0) return -EINVAL;
    if (u64(off) >= hdev->rsize) return 0;
    const size_t n = min(count, size_t(hdev->rsize - unsigned(off)));
    memcpy(buf, hdev->rdesc + off, n);
    return ssize_t(n);
}

const bin_attribute dev_bin_attr_report_desc = {
    .attr = {"report_descriptor", 0444},
    .size = HID_MAX_BUFFER_SIZE,
    .priv = nullptr,
    .read = report_descriptor_read,
    .write = nullptr,
    .mmap = nullptr,
};

void hid_bus_release(device* dev) { kfree(to_hid_bus_device(dev)); }

int hid_bus_init() {
    if (hid_debug)
        pr_warn("hid: hid_debug is now used solely for parser and driver debugging.\n"
                "debugfs is now used for inspecting the device (report descriptor, reports)\n");
    int ret = bus_register(&hid_bus_type);
    if (ret) pr_err("hid: can't register hid bus\n");
    return ret;
}

// The generic driver: every device of the generic group.
constexpr hid_device_id hid_generic_ids[] = {
    {HID_BUS_ANY, HID_GROUP_GENERIC, HID_ANY_ID, HID_ANY_ID, 0},
    {},
};

hid_device_driver hid_generic = {
    .name = "hid-generic",
    .id_table = hid_generic_ids,
    .dyn_list = {},
    .dyn_lock = {},
    .probe = nullptr,
    .remove = nullptr,
    .raw_event = nullptr,
    .event = nullptr,
    .report_fixup = nullptr,
    .input_mapping = nullptr,
    .input_mapped = nullptr,
    .reset_resume = nullptr,
    .driver = {},
};

// Registered before the special drivers; it matches only the devices the
// group scan made generic, and the special drivers' devices stay at group 0.
int hid_generic_init() { return __hid_register_driver(&hid_generic, nullptr, "hid_generic"); }

}  // namespace

core_initcall(hid_bus_init);
arch_initcall(hid_generic_init);

const hid_device_id* hid_match_device(hid_device* hdev, hid_device_driver* drv) {
    {
        spin_guard guard(&drv->dyn_lock);
        hid_dynamic_id* dynid;
        list_for_each_entry(dynid, &drv->dyn_list, list) {
            if (id_matches(&dynid->id, hdev)) return &dynid->id;
        }
    }
    return hid_match_id(hdev, drv->id_table);
}

const hid_device_id* hid_match_id(const hid_device* hdev, const hid_device_id* id) {
    for (; id && id->bus; ++id)
        if (id_matches(id, hdev)) return id;
    return nullptr;
}

int __hid_register_driver(hid_device_driver* drv, module* owner, const char* mod_name) {
    drv->driver.name = drv->name;
    drv->driver.bus = &hid_bus_type;
    drv->driver.owner = owner;
    drv->driver.mod_name = mod_name;
    INIT_LIST_HEAD(&drv->dyn_list);
    spin_lock_init(&drv->dyn_lock);
    int ret = driver_register(&drv->driver);
    if (ret) return ret;
    ret = driver_create_file(&drv->driver, &driver_attr_new_id);
    if (ret) driver_unregister(&drv->driver);
    return ret;
}
EXPORT_SYMBOL(__hid_register_driver);

void hid_unregister_driver(hid_device_driver* drv) {
    driver_remove_file(&drv->driver, &driver_attr_new_id);
    driver_unregister(&drv->driver);
    spin_guard guard(&drv->dyn_lock);
    hid_dynamic_id *dynid, *next;
    list_for_each_entry_safe(dynid, next, &drv->dyn_list, list) {
        list_del(&dynid->list);
        kfree(dynid);
    }
}
EXPORT_SYMBOL(hid_unregister_driver);

void hid_remove_device(hid_device* hdev) { hid_bus_del(hdev); }

int hid_bus_add(hid_device* hdev) {
    auto* bd = static_cast<hid_bus_device*>(kzalloc(sizeof(hid_bus_device), GFP_KERNEL));
    if (!bd) return -ENOMEM;
    {
        mutex_guard guard(&hid_bus_lock);
        hdev->seq = ++hid_bus_next_seq;
    }
    bd->hdev = hdev;
    device_initialize(&bd->dev);
    bd->dev.parent = hdev->dev;
    bd->dev.bus = &hid_bus_type;
    bd->dev.release = hid_bus_release;
    int ret = dev_set_name(&bd->dev, "%04X:%04X:%04X.%04X", hdev->bus, hdev->vendor & 0xffff, hdev->product & 0xffff,
                           hdev->seq & 0xffff);
    // Adding binds a driver, which shows the descriptor on the entry.
    hdev->bus_dev = bd;
    if (!ret) ret = device_add(&bd->dev);
    if (ret) {
        hdev->bus_dev = nullptr;
        put_device(&bd->dev);
        return ret;
    }
    return 0;
}

void hid_bus_del(hid_device* hdev) {
    hid_bus_device* bd = hdev->bus_dev;
    if (!bd) return;
    device_del(&bd->dev);
    {
        mutex_guard guard(&hid_bus_lock);
        bd->hdev = nullptr;
        bd->rdesc_shown = false;
    }
    hdev->bus_dev = nullptr;
    put_device(&bd->dev);
}

// Shown once the descriptor is parsed, hidden before it is freed.
void hid_bus_show_rdesc(hid_device* hdev, bool shown) {
    hid_bus_device* bd = hdev->bus_dev;
    if (!bd) return;
    if (shown) {
        int err = sysfs_create_bin_file(&bd->dev.kobj, &dev_bin_attr_report_desc);
        if (err) {
            dev_warn(&bd->dev, "can't create sysfs report descriptor attribute err: %d\n", err);
            return;
        }
        mutex_guard guard(&hid_bus_lock);
        bd->rdesc_shown = true;
        return;
    }
    {
        mutex_guard guard(&hid_bus_lock);
        if (!bd->rdesc_shown) return;
        bd->rdesc_shown = false;
    }
    sysfs_remove_bin_file(&bd->dev.kobj, &dev_bin_attr_report_desc);
}
