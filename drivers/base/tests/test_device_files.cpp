// The device model's control files read and written through sysfs, a
// renamed class device's link, groups given at creation, and runtime power
// management around a driver's probe and remove.
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/platform_device.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>

#include "fs/tests/fixture.h"

namespace {

struct sysfs_mount {
    bool ok;
    sysfs_mount() {
        ignore_result(sys_mkdir("/kt-sys", 0755));
        ok = sys_mount("sysfs", "/kt-sys", "sysfs", 0, nullptr) == 0;
    }
    ~sysfs_mount() {
        if (ok) ignore_result(sys_umount("/kt-sys", 0));
        ignore_result(sys_rmdir("/kt-sys"));
    }
};

// The file's text, or "<errno>" when it cannot be read.
const char* read_text(const char* path, char* buf, size_t size) {
    long fd = sys_open(path, O_RDONLY, 0);
    long n = fd < 0 ? fd : sys_read(static_cast<unsigned>(fd), buf, size - 1);
    if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
    if (n < 0) snprintf(buf, size, "<%ld>", n);
    else buf[n] = 0;
    return buf;
}

long write_text(const char* path, const char* text) {
    long fd = sys_open(path, O_WRONLY, 0);
    if (fd < 0) return fd;
    long n = sys_write(static_cast<unsigned>(fd), text, strlen(text));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return n;
}

bool exists(const char* path) {
    user_stat64 st;
    return sys_lstat64(path, &st) == 0;
}

struct pm_seen {
    platform_driver drv;
    int probes, removes;
    int status_at_remove;
};
int runtime_resumes;
int count_resume(device*) {
    runtime_resumes++;
    return 0;
}
int no_suspend(device*) { return -EBUSY; }  // stays awake once resumed
const dev_pm_ops counting_pm = {.runtime_suspend = no_suspend, .runtime_resume = count_resume};
pm_seen* seen_of(platform_device* p) { return container_of(to_platform_driver(p->dev.driver), pm_seen, drv); }
int seen_probe(platform_device* p) {
    seen_of(p)->probes++;
    return 0;
}
int seen_remove(platform_device* p) {
    pm_seen* s = seen_of(p);
    s->removes++;
    s->status_at_remove = p->dev.power.runtime_status;
    return 0;
}

long value_show(device*, device_attr*, char* buf) { return snprintf(buf, 16, "42\n"); }
device_attr dev_attr_value = {{"value", 0444}, value_show, nullptr};
attribute* value_attrs[] = {&dev_attr_value.attr, nullptr};
const attribute_group value_group = {.name = nullptr, .is_visible = nullptr, .attrs = value_attrs, .bin_attrs = nullptr};
const attribute_group* groups[] = {&value_group, nullptr};

}  // namespace

KTEST_SUITE(bus_and_driver_files) {
    kernel_ds_scope ds;
    sysfs_mount mnt;
    KT_ASSERT(t, mnt.ok);
    pm_seen d{};
    d.drv.probe = seen_probe;
    d.drv.remove = seen_remove;
    d.drv.driver.name = "kt-files";
    KT_ASSERT(t, platform_driver_register(&d.drv) == 0);
    platform_device* p = platform_device_alloc("kt-files", 1);
    KT_ASSERT(t, p && platform_device_add(p) == 0);
    KT_EXPECT(t, p->dev.driver == &d.drv.driver);
    char buf[64];
    KT_EXPECT_STREQ(t, read_text("/kt-sys/bus/platform/drivers_autoprobe", buf, sizeof buf), "1\n");
    KT_EXPECT_STREQ(t, read_text("/kt-sys/bus/platform/devices/kt-files.1/modalias", buf, sizeof buf),
                    "platform:kt-files\n");
    KT_EXPECT_STREQ(t, read_text("/kt-sys/bus/platform/devices/kt-files.1/driver_override", buf, sizeof buf),
                    "(null)\n");
    KT_EXPECT(t, exists("/kt-sys/bus/platform/drivers_probe") && exists("/kt-sys/bus/platform/uevent"));
    // Unbind and bind through the driver's files; the uevent files take an action.
    KT_EXPECT_EQ(t, write_text("/kt-sys/bus/platform/drivers/kt-files/unbind", "kt-files.1\n"), 11);
    KT_EXPECT(t, p->dev.driver == nullptr);
    KT_EXPECT_EQ(t, write_text("/kt-sys/bus/platform/drivers/kt-files/bind", "kt-files.1\n"), 11);
    KT_EXPECT(t, p->dev.driver == &d.drv.driver);
    KT_EXPECT_EQ(t, write_text("/kt-sys/bus/platform/drivers/kt-files/unbind", "kt-nothing\n"), -ENODEV);
    KT_EXPECT_EQ(t, write_text("/kt-sys/bus/platform/drivers/kt-files/uevent", "change"), 6);
    KT_EXPECT_EQ(t, write_text("/kt-sys/bus/platform/uevent", "nonsense"), 8);
    // An override through its file keeps the device from other drivers.
    KT_EXPECT_EQ(t, write_text("/kt-sys/bus/platform/devices/kt-files.1/driver_override", "kt-other\n"), 9);
    KT_EXPECT_STREQ(t, read_text("/kt-sys/bus/platform/devices/kt-files.1/driver_override", buf, sizeof buf),
                    "kt-other\n");
    KT_EXPECT_EQ(t, write_text("/kt-sys/bus/platform/drivers/kt-files/unbind", "kt-files.1"), 10);
    KT_EXPECT_EQ(t, write_text("/kt-sys/bus/platform/drivers_probe", "kt-files.1"), 10);
    KT_EXPECT(t, p->dev.driver == nullptr);
    KT_EXPECT_EQ(t, write_text("/kt-sys/bus/platform/devices/kt-files.1/driver_override", "\n"), 1);
    KT_EXPECT_EQ(t, write_text("/kt-sys/bus/platform/drivers_probe", "kt-files.1"), 10);
    KT_EXPECT(t, p->dev.driver == &d.drv.driver);
    platform_device_unregister(p);
    platform_driver_unregister(&d.drv);
}

// A driver's remove finds its device resumed, whatever state runtime power
// management had left it in; the usage count is back where it was.
KTEST_SUITE(runtime_pm_around_remove) {
    pm_seen d{};
    d.drv.probe = seen_probe;
    d.drv.remove = seen_remove;
    d.drv.driver.name = "kt-rpm";
    d.drv.driver.pm = &counting_pm;
    KT_ASSERT(t, platform_driver_register(&d.drv) == 0);
    platform_device* p = platform_device_alloc("kt-rpm", 1);
    KT_ASSERT(t, p && platform_device_add(p) == 0);
    KT_EXPECT_EQ(t, d.probes, 1);
    pm_runtime_set_suspended(&p->dev);
    pm_runtime_enable(&p->dev);
    int usage = atomic_read(&p->dev.power.usage_count);
    KT_EXPECT(t, pm_runtime_suspended(&p->dev));
    runtime_resumes = 0;
    device_release_driver(&p->dev);
    KT_EXPECT_EQ(t, d.removes, 1);
    KT_EXPECT_EQ(t, runtime_resumes, 1);
    KT_EXPECT_EQ(t, d.status_at_remove, RPM_ACTIVE);
    KT_EXPECT_EQ(t, atomic_read(&p->dev.power.usage_count), usage);
    pm_runtime_disable(&p->dev);
    platform_device_unregister(p);
    platform_driver_unregister(&d.drv);
}

// A renamed class device takes its class link along: the old name is free
// for a new device. Groups given at creation are there at once.
KTEST_SUITE(class_device_rename_and_groups) {
    kernel_ds_scope ds;
    sysfs_mount mnt;
    KT_ASSERT(t, mnt.ok);
    class_* cls = class_create(nullptr, "kt-rename");
    KT_ASSERT(t, !IS_ERR(cls));
    device* a = device_create(cls, nullptr, 0, nullptr, "kt-old");
    KT_ASSERT(t, !IS_ERR(a));
    KT_EXPECT_EQ(t, device_rename(a, "kt-new"), 0);
    KT_EXPECT(t, exists("/kt-sys/class/kt-rename/kt-new") && !exists("/kt-sys/class/kt-rename/kt-old"));
    device* b = device_create(cls, nullptr, 0, nullptr, "kt-old");
    KT_EXPECT(t, !IS_ERR(b));

    device* c = device_create_with_groups(cls, nullptr, 0, nullptr, groups, "kt-grouped");
    KT_ASSERT(t, !IS_ERR(c));
    char buf[16];
    KT_EXPECT_STREQ(t, read_text("/kt-sys/class/kt-rename/kt-grouped/value", buf, sizeof buf), "42\n");
    device_unregister(c);
    if (!IS_ERR(b)) device_unregister(b);
    device_unregister(a);
    class_destroy(cls);
}
