// The device model's control files read and written through sysfs, a
// renamed or moved class device's links, groups given at creation, and runtime power
// management around a driver's probe and remove.
#include <ulvek/device.h>
#include <ulvek/module.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/platform_device.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>

#include "fs/tests/fixture.h"

namespace {

// These suites drive the device model through its kernel calls and check the outcome in a sysfs
// instance mounted at /kt-sys. A sysfs_mount object holds the mount for the length of a suite, and
// read_text, write_text and exists go through the system calls as a user process would. Static
// attributes, groups, buses and device types serve as fixtures, while most devices, drivers and
// classes are made inside the suites. Teardown runs from the dependent object to the one it
// depends on, for example devices before their class and the mount last. The runtime power
// management suite needs no mount and looks at the device's fields directly.
struct sysfs_mount {
    bool ok;
    // The result of mkdir is ignored because a directory that already exists will do; the mount
    // decides. A constructor cannot end the suite, so it records the outcome in ok and each suite
    // asserts it.
    sysfs_mount() {
        ignore_result(sys_mkdir("/kt-sys", 0755));
        ok = sys_mount("sysfs", "/kt-sys", "sysfs", 0, nullptr) == 0;
    }
    // Unmounts first, since a directory in use as a mount point cannot be removed.
    ~sysfs_mount() {
        if (ok) ignore_result(sys_umount("/kt-sys", 0));
        ignore_result(sys_rmdir("/kt-sys"));
    }
};

// The file's text, or "<errno>" when it cannot be read.
const char* read_text(const char* path, char* buf, size_t size) {
    long fd = sys_open(path, O_RDONLY, 0);
    // A failed open passes its error on through n, so open and read failures share one path. One
    // byte of the buffer is kept for the terminator.
    long n = fd < 0 ? fd : sys_read(static_cast<unsigned>(fd), buf, size - 1);
    if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
    // A missing file gives "<-2>" for -ENOENT, so a failed string comparison shows the error
    // itself.
    if (n < 0) snprintf(buf, size, "<%ld>", n);
    else buf[n] = 0;
    return buf;
}

// Returns the number of bytes accepted, or the negative error of the open or the write. The
// terminator is not sent: "kt-files.1\n" counts as 11.
long write_text(const char* path, const char* text) {
    long fd = sys_open(path, O_WRONLY, 0);
    if (fd < 0) return fd;
    long n = sys_write(static_cast<unsigned>(fd), text, strlen(text));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return n;
}

bool exists(const char* path) {
    user_stat64 st;
    // lstat does not follow a final link, so a link counts as existing even if its target is gone.
    // Any error counts as absent.
    return sys_lstat64(path, &st) == 0;
}

// The driver is embedded so that the callbacks, which are given only the device, can get back to
// the counters around it.
struct pm_seen {
    platform_driver drv;
    int probes, removes;
    int status_at_remove;
};
// Global because the resume callback does not look up a record; reset it just before the step to
// be measured.
int runtime_resumes;
int count_resume(device*) {
    runtime_resumes++;
    return 0;
}
int no_suspend(device*) { return -EBUSY; }  // stays awake once resumed
const dev_pm_ops counting_pm = {.runtime_suspend = no_suspend, .runtime_resume = count_resume};
// Goes from the device to its driver, to the platform driver, to the enclosing pm_seen. It needs
// p->dev.driver to be set, as it is during probe and remove.
pm_seen* seen_of(platform_device* p) { return container_of(to_platform_driver(p->dev.driver), pm_seen, drv); }
int seen_probe(platform_device* p) {
    seen_of(p)->probes++;
    return 0;
}
int seen_remove(platform_device* p) {
    pm_seen* s = seen_of(p);
    s->removes++;
    // Noted inside remove, because the status may change again once remove has returned.
    s->status_at_remove = p->dev.power.runtime_status;
    return 0;
}

// The returned length, 3 here, is what the reader gets as the size of the file's text.
long value_show(device*, device_attr*, char* buf) { return snprintf(buf, 16, "42\n"); }
device_attr dev_attr_value = {{"value", 0444}, value_show, nullptr};
attribute* value_attrs[] = {&dev_attr_value.attr, nullptr};
// With no group name the file goes straight into the device's own directory, not a subdirectory.
// Both the attribute list and the group list end with a null pointer.
const attribute_group value_group = {.name = nullptr, .is_visible = nullptr, .attrs = value_attrs, .bin_attrs = nullptr};
const attribute_group* groups[] = {&value_group, nullptr};

}  // namespace

KTEST_SUITE(bus_and_driver_files) {
    // The system calls get kernel strings and buffers, which this scope lets them accept. It is
    // declared before the mount and so is destroyed after it, which also covers the unmount in
    // that destructor.
    kernel_ds_scope ds;
    sysfs_mount mnt;
    KT_ASSERT(t, mnt.ok);
    pm_seen d{};
    d.drv.probe = seen_probe;
    d.drv.remove = seen_remove;
    d.drv.driver.name = "kt-files";
    KT_ASSERT(t, platform_driver_register(&d.drv) == 0);
    // Name and id together form the device name "kt-files.1", while the driver is matched on
    // "kt-files" alone.
    platform_device* p = platform_device_alloc("kt-files", 1);
    KT_ASSERT(t, p && platform_device_add(p) == 0);
    KT_EXPECT(t, p->dev.driver == &d.drv.driver);
    char buf[64];
    KT_EXPECT_STREQ(t, read_text("/kt-sys/bus/platform/drivers_autoprobe", buf, sizeof buf), "1\n");
    KT_EXPECT_STREQ(t, read_text("/kt-sys/bus/platform/devices/kt-files.1/modalias", buf, sizeof buf),
                    "platform:kt-files\n");
    // No override is set yet, and a null string prints as "(null)".
    KT_EXPECT_STREQ(t, read_text("/kt-sys/bus/platform/devices/kt-files.1/driver_override", buf, sizeof buf),
                    "(null)\n");
    KT_EXPECT(t, exists("/kt-sys/bus/platform/drivers_probe") && exists("/kt-sys/bus/platform/uevent"));
    // Unbind and bind through the driver's files; the uevent files take an action.
    KT_EXPECT_EQ(t, write_text("/kt-sys/bus/platform/drivers/kt-files/unbind", "kt-files.1\n"), 11);
    KT_EXPECT(t, p->dev.driver == nullptr);
    KT_EXPECT_EQ(t, write_text("/kt-sys/bus/platform/drivers/kt-files/bind", "kt-files.1\n"), 11);
    KT_EXPECT(t, p->dev.driver == &d.drv.driver);
    // No device on the bus has this name, so the write fails and the binding made above stays.
    KT_EXPECT_EQ(t, write_text("/kt-sys/bus/platform/drivers/kt-files/unbind", "kt-nothing\n"), -ENODEV);
    KT_EXPECT_EQ(t, write_text("/kt-sys/bus/platform/drivers/kt-files/uevent", "change"), 6);
    // The bus file reports all 8 bytes as taken even though the word is no known action.
    KT_EXPECT_EQ(t, write_text("/kt-sys/bus/platform/uevent", "nonsense"), 8);
    // An override through its file keeps the device from other drivers.
    KT_EXPECT_EQ(t, write_text("/kt-sys/bus/platform/devices/kt-files.1/driver_override", "kt-other\n"), 9);
    KT_EXPECT_STREQ(t, read_text("/kt-sys/bus/platform/devices/kt-files.1/driver_override", buf, sizeof buf),
                    "kt-other\n");
    // Setting an override does not detach the driver already bound, so the device is unbound by
    // hand before the new probe.
    KT_EXPECT_EQ(t, write_text("/kt-sys/bus/platform/drivers/kt-files/unbind", "kt-files.1"), 10);
    // The write returns its full length although no driver fits the override "kt-other"; only the
    // driver pointer shows that nothing was bound.
    KT_EXPECT_EQ(t, write_text("/kt-sys/bus/platform/drivers_probe", "kt-files.1"), 10);
    KT_EXPECT(t, p->dev.driver == nullptr);
    // A bare newline clears the override, after which matching by name binds the device again.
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
    // The status may be set directly only while runtime power management is still disabled, hence
    // before the enable. This runs no callback, so the device counts as suspended without a
    // suspend having happened.
    pm_runtime_set_suspended(&p->dev);
    pm_runtime_enable(&p->dev);
    // The baseline is read after setup, so the later comparison covers only what the release does
    // to the count.
    int usage = atomic_read(&p->dev.power.usage_count);
    KT_EXPECT(t, pm_runtime_suspended(&p->dev));
    runtime_resumes = 0;
    // Expected path: the device is resumed once through count_resume, remove then sees RPM_ACTIVE,
    // and the usage count held meanwhile is dropped again.
    device_release_driver(&p->dev);
    KT_EXPECT_EQ(t, d.removes, 1);
    KT_EXPECT_EQ(t, runtime_resumes, 1);
    KT_EXPECT_EQ(t, d.status_at_remove, RPM_ACTIVE);
    KT_EXPECT_EQ(t, atomic_read(&p->dev.power.usage_count), usage);
    // Balances the enable above before the device goes away.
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
    // Device number 0 means the device has no number.
    device* a = device_create(cls, nullptr, 0, nullptr, "kt-old");
    KT_ASSERT(t, !IS_ERR(a));
    KT_EXPECT_EQ(t, device_rename(a, "kt-new"), 0);
    KT_EXPECT(t, exists("/kt-sys/class/kt-rename/kt-new") && !exists("/kt-sys/class/kt-rename/kt-old"));
    // This would fail on the name if the rename had left the old link in the class directory.
    device* b = device_create(cls, nullptr, 0, nullptr, "kt-old");
    KT_EXPECT(t, !IS_ERR(b));

    device* c = device_create_with_groups(cls, nullptr, 0, nullptr, groups, "kt-grouped");
    KT_ASSERT(t, !IS_ERR(c));
    char buf[16];
    KT_EXPECT_STREQ(t, read_text("/kt-sys/class/kt-rename/kt-grouped/value", buf, sizeof buf), "42\n");
    device_unregister(c);
    // The creation of b was only expected, not asserted, so it may be an error pointer that must
    // not be unregistered.
    if (!IS_ERR(b)) device_unregister(b);
    device_unregister(a);
    class_destroy(cls);
}

// A class device moved to another parent takes its directory and its
// "device" link along, and the class directory it left goes once empty;
// moved to the top it joins the virtual devices and has no "device" link.
KTEST_SUITE(class_device_move) {
    kernel_ds_scope ds;
    sysfs_mount mnt;
    KT_ASSERT(t, mnt.ok);
    device* pa = root_device_register("kt-pa");
    device* pb = root_device_register("kt-pb");
    class_* cls = class_create(nullptr, "kt-move");
    KT_ASSERT(t, !IS_ERR(pa) && !IS_ERR(pb) && !IS_ERR(cls));
    device* d = device_create(cls, pa, 0, nullptr, "kt-moved");
    KT_ASSERT(t, !IS_ERR(d));
    // Between parent and device sits a directory named after the class, made for the class's
    // devices under that parent.
    KT_EXPECT(t, exists("/kt-sys/devices/kt-pa/kt-move/kt-moved"));
    KT_EXPECT_EQ(t, device_move(d, pb, DPM_ORDER_DEV_LAST), 0);
    KT_EXPECT(t, exists("/kt-sys/devices/kt-pb/kt-move/kt-moved"));
    KT_EXPECT(t, !exists("/kt-sys/devices/kt-pa/kt-move"));
    KT_EXPECT(t, d->parent == pb);
    char link[128] = {};
    // readlink adds no terminator, so the buffer starts zeroed and its last byte is held back.
    long n = sys_readlink("/kt-sys/class/kt-move/kt-moved/device", link, sizeof link - 1);
    // Only the end of the link is compared, as the target is a relative path. "/kt-pb" has 6
    // characters, and n > 6 keeps link + n - 6 inside the buffer even when n is an error.
    KT_EXPECT(t, n > 6 && !strcmp(link + n - 6, "/kt-pb"));
    KT_EXPECT_EQ(t, device_move(d, nullptr, DPM_ORDER_NONE), 0);
    KT_EXPECT(t, exists("/kt-sys/devices/virtual/kt-move/kt-moved"));
    KT_EXPECT(t, !exists("/kt-sys/class/kt-move/kt-moved/device") && !exists("/kt-sys/devices/kt-pb/kt-move"));
    KT_EXPECT(t, !d->parent);
    KT_EXPECT_EQ(t, device_move(nullptr, pa, DPM_ORDER_NONE), -EINVAL);
    // The device goes before its class, and the parents go last.
    device_unregister(d);
    class_destroy(cls);
    root_device_unregister(pb);
    root_device_unregister(pa);
}

namespace {

// A bus of the test's own with every kind of file a bus gives: its own
// groups and files, attributes and groups on each device, groups on each
// driver, and a driver's own groups.
long bus_word_show(bus_type*, char* buf) { return snprintf(buf, 16, "bus\n"); }
bus_attr bus_attr_word = {{"word", 0444}, bus_word_show, nullptr};
bus_attr bus_attr_silent = {{"silent", 0644}, nullptr, nullptr};
// This file and the other group files below have no methods of their own; the suite checks only
// that they exist.
attribute bus_group_file = {"in_bus_group", 0444};
attribute* bus_group_files[] = {&bus_group_file, nullptr};
// A named group becomes a subdirectory, so its file appears as bgroup/in_bus_group.
const attribute_group bus_group = {.name = "bgroup", .is_visible = nullptr, .attrs = bus_group_files, .bin_attrs = nullptr};
const attribute_group* bus_groups[] = {&bus_group, nullptr};

long dev_kind_show(device*, device_attr*, char* buf) { return snprintf(buf, 16, "kind\n"); }
// This is an array of structures, not of pointers, so an entry with a null name marks its end.
device_attr kt_bus_dev_attrs[] = {{{"kind", 0444}, dev_kind_show, nullptr}, {{nullptr, 0}, nullptr, nullptr}};

attribute drv_group_file = {"in_drv_group", 0444};
attribute* drv_group_files[] = {&drv_group_file, nullptr};
const attribute_group drv_group = {.name = "dgroup", .is_visible = nullptr, .attrs = drv_group_files, .bin_attrs = nullptr};
const attribute_group* drv_groups[] = {&drv_group, nullptr};
attribute own_group_file = {"own_file", 0444};
attribute* own_group_files[] = {&own_group_file, nullptr};
const attribute_group own_group = {.name = "own", .is_visible = nullptr, .attrs = own_group_files, .bin_attrs = nullptr};
// These groups are set on the driver itself, whereas drv_groups is set on the bus and given to
// each driver on it.
const attribute_group* own_groups[] = {&own_group, nullptr};

// Accepts every pair, so a driver registered on this bus is offered all its devices.
int kt_match(device*, device_driver*) { return 1; }
bus_type kt_bus = {.name = "kt-bus", .dev_attrs = kt_bus_dev_attrs, .bus_groups = bus_groups, .drv_groups = drv_groups,
                   .match = kt_match};
// The two types are told apart by address during iteration.
const device_type kt_type_a = {.name = "a"}, kt_type_b = {.name = "b"};

// The devices have static storage, so there is nothing to free, but the device model expects a
// release function.
void kt_dev_release(device*) {}

}  // namespace

KTEST_SUITE(bus_groups_attributes_and_iteration) {
    kernel_ds_scope ds;
    sysfs_mount mnt;
    KT_ASSERT(t, mnt.ok);
    KT_ASSERT(t, bus_register(&kt_bus) == 0);
    KT_EXPECT_EQ(t, bus_create_file(&kt_bus, &bus_attr_word), 0);
    KT_EXPECT_EQ(t, bus_create_file(&kt_bus, &bus_attr_silent), 0);
    KT_EXPECT_EQ(t, bus_create_file(nullptr, &bus_attr_word), -EINVAL);
    KT_EXPECT(t, bus_get_kset(&kt_bus) && !strcmp(kobject_name(&bus_get_kset(&kt_bus)->kobj), "kt-bus"));
    char buf[64];
    KT_EXPECT_STREQ(t, read_text("/kt-sys/bus/kt-bus/word", buf, sizeof buf), "bus\n");
    // A bus file without the method reads as nothing and takes the write.
    KT_EXPECT_STREQ(t, read_text("/kt-sys/bus/kt-bus/silent", buf, sizeof buf), "");
    KT_EXPECT_EQ(t, write_text("/kt-sys/bus/kt-bus/silent", "x"), 0);
    KT_EXPECT(t, exists("/kt-sys/bus/kt-bus/bgroup/in_bus_group"));

    // Static, so the memory stays valid whenever the last reference is dropped. Each entry is
    // cleared before use.
    static device devs[3];
    const device_type* types[] = {&kt_type_a, &kt_type_b, &kt_type_a};
    for (int i = 0; i < 3; i++) {
        devs[i] = {};
        devs[i].bus = &kt_bus;
        devs[i].type = types[i];
        devs[i].release = kt_dev_release;
        KT_ASSERT(t, dev_set_name(&devs[i], "ktb%d", i) == 0);
        KT_ASSERT(t, device_register(&devs[i]) == 0);
    }
    KT_EXPECT_STREQ(t, read_text("/kt-sys/bus/kt-bus/devices/ktb1/kind", buf, sizeof buf), "kind\n");
    // Iteration of one type, after a start device.
    subsys_dev_iter iter;
    // A null start begins at the first device, and the type filter skips devs[1], which is of type
    // b.
    subsys_dev_iter_init(&iter, &kt_bus, nullptr, &kt_type_a);
    device* seen[4] = {};
    // Stores devs[0], devs[2] and then null, which ends the loop. The bound of 4 keeps a faulty
    // iterator from running past the array.
    for (int n = 0; n < 4 && (seen[n] = subsys_dev_iter_next(&iter)); n++) {}
    subsys_dev_iter_exit(&iter);
    KT_EXPECT(t, seen[0] == &devs[0] && seen[1] == &devs[2] && !seen[2]);
    // The start device itself is left out: starting at devs[0], the first result is devs[1]. A
    // null type accepts every device.
    subsys_dev_iter_init(&iter, &kt_bus, &devs[0], nullptr);
    KT_EXPECT(t, subsys_dev_iter_next(&iter) == &devs[1]);
    subsys_dev_iter_exit(&iter);

    device_driver drv = {};
    drv.name = "kt-bus-drv";
    drv.bus = &kt_bus;
    drv.groups = own_groups;
    KT_ASSERT(t, driver_register(&drv) == 0);
    KT_EXPECT(t, exists("/kt-sys/bus/kt-bus/drivers/kt-bus-drv/dgroup/in_drv_group"));
    KT_EXPECT(t, exists("/kt-sys/bus/kt-bus/drivers/kt-bus-drv/own/own_file"));
    // The devices were registered before the driver, so registering the driver has to bind those
    // already on the bus.
    KT_EXPECT(t, devs[2].driver == &drv);
    // The driver goes first, then the devices, the extra files and last the bus they all belong
    // to.
    driver_unregister(&drv);
    for (auto& d : devs) device_unregister(&d);
    bus_remove_file(&kt_bus, &bus_attr_word);
    KT_EXPECT(t, !exists("/kt-sys/bus/kt-bus/word"));
    bus_remove_file(&kt_bus, &bus_attr_silent);
    bus_unregister(&kt_bus);
    KT_EXPECT(t, !exists("/kt-sys/bus/kt-bus"));
}

namespace {

// A bus group whose file clashes with a control file cannot be made.
attribute clash_file = {"drivers_probe", 0444};
attribute* clash_files[] = {&clash_file, nullptr};
// Without a name the group's file lands in the bus directory itself, where the bus already has its
// own "drivers_probe".
const attribute_group clash_group = {.name = nullptr, .is_visible = nullptr, .attrs = clash_files, .bin_attrs = nullptr};
const attribute_group* clash_groups[] = {&clash_group, nullptr};
bus_type kt_clash_bus = {.name = "kt-clash", .bus_groups = clash_groups};

}  // namespace

KTEST_SUITE(bus_register_failure_undoes) {
    kernel_ds_scope ds;
    sysfs_mount mnt;
    KT_ASSERT(t, mnt.ok);
    KT_EXPECT_EQ(t, bus_register(&kt_clash_bus), -EEXIST);
    // The private part is cleared as well, so the same bus structure can be registered again
    // below.
    KT_EXPECT(t, !kt_clash_bus.p);
    KT_EXPECT(t, !exists("/kt-sys/bus/kt-clash"));
    // Nothing of the failed attempt is left to stand in the way.
    kt_clash_bus.bus_groups = nullptr;
    KT_ASSERT(t, bus_register(&kt_clash_bus) == 0);
    KT_EXPECT(t, exists("/kt-sys/bus/kt-clash/drivers_probe"));
    KT_EXPECT(t, exists("/kt-sys/bus/kt-clash/drivers"));
    bus_unregister(&kt_clash_bus);
    KT_EXPECT(t, !exists("/kt-sys/bus/kt-clash"));
}

namespace {

// The text sits next to the attribute, and the shared show function finds it from there.
constinit class_attr_string kt_version = {{{"version", 0444}, show_class_attr_string, nullptr}, "1.2"};
long kt_kind_show(class_*, class_attr*, char* buf) { return snprintf(buf, 16, "kind\n"); }
constinit class_attr kt_class_attrs[] = {{{"kind", 0444}, kt_kind_show, nullptr}, {{nullptr, 0}, nullptr, nullptr}};
// The second file of the same name cannot be made.
constinit class_attr kt_dup_attrs[] = {{{"one", 0444}, nullptr, nullptr}, {{"one", 0444}, nullptr, nullptr},
                             {{nullptr, 0}, nullptr, nullptr}};
// Accepts every device, so a null search result cannot come from the match.
int any_device(device*, const void*) { return 1; }

}  // namespace

KTEST_SUITE(class_attributes_and_registration) {
    kernel_ds_scope ds;
    sysfs_mount mnt;
    KT_ASSERT(t, mnt.ok);
    char buf[64];
    // The class's files are made with it, in array order, and go with it.
    class_ with_attrs = {};
    with_attrs.name = "kt-cls";
    with_attrs.class_attrs = kt_class_attrs;
    KT_ASSERT(t, __class_register(&with_attrs, nullptr) == 0);
    KT_EXPECT_STREQ(t, read_text("/kt-sys/class/kt-cls/kind", buf, sizeof buf), "kind\n");
    // Added by hand and not part of class_attrs, so it is also removed by hand before the class
    // goes.
    KT_EXPECT_EQ(t, class_create_file(&with_attrs, &kt_version.attr), 0);
    KT_EXPECT_STREQ(t, read_text("/kt-sys/class/kt-cls/version", buf, sizeof buf), "1.2\n");
    class_remove_file(&with_attrs, &kt_version.attr);
    class_unregister(&with_attrs);
    KT_EXPECT(t, !exists("/kt-sys/class/kt-cls"));
    // A failing attribute leaves the class registered without any of its files.
    class_ dup = {};
    dup.name = "kt-cls-dup";
    dup.class_attrs = kt_dup_attrs;
    // The first "one" is made, the second fails with -EEXIST, and the first is taken away again.
    KT_EXPECT_EQ(t, __class_register(&dup, nullptr), -EEXIST);
    KT_EXPECT(t, exists("/kt-sys/class/kt-cls-dup") && !exists("/kt-sys/class/kt-cls-dup/one"));
    // Needed in spite of the error above, because the class itself is still registered.
    class_unregister(&dup);
    // Unregistered classes: a warning and nothing found; destroy ignores errors.
    class_ never = {};
    never.name = "kt-never";
    KT_EXPECT(t, class_find_device(&never, nullptr, nullptr, any_device) == nullptr);
    // The null callback is never reached: the call gives up on the unregistered class first.
    KT_EXPECT_EQ(t, class_for_each_device(&never, nullptr, nullptr, nullptr), -EINVAL);
    class_destroy(static_cast<class_*>(ERR_PTR(-ENOMEM)));
}
