// The "hid" bus in sysfs: one directory per added HID device, named
// BUS:VENDOR:PRODUCT.N, with its module alias, its uevent variables and,
// while connected, the report descriptor it was parsed from. Binding
// stays with the HID core's own driver list; the bus entry outlives the
// HID device only as long as an open sysfs file holds it, and then sees
// the device as gone.
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/hid.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mutex.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>
#include <asm/page.h>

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

// Binding is the HID core's; the bus matches no driver of its own.
int hid_bus_match(device*, device_driver*) { return 0; }

bus_type hid_bus_type = {
    .name = "hid",
    .dev_groups = hid_dev_groups,
    .match = hid_bus_match,
    .uevent = hid_uevent,
};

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
    int ret = bus_register(&hid_bus_type);
    if (ret) pr_err("hid: can't register the hid bus: %d\n", ret);
    return ret;
}

}  // namespace

core_initcall(hid_bus_init);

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
    if (!ret) ret = device_add(&bd->dev);
    if (ret) {
        put_device(&bd->dev);
        return ret;
    }
    hdev->bus_dev = bd;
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
