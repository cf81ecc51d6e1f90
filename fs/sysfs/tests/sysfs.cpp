// sysfs seen through a mount: the board's devices with their links, the
// show/store page rules, binary files, groups, links and their errors.
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <ulvek/cred.h>
#include <ulvek/device.h>
#include <ulvek/kernfs.h>
#include <ulvek/platform_device.h>
#include <ulvek/slab.h>
#include <ulvek/sysfs.h>

#include "../../../mm/tests/vm_fixture.h"
#include "../../tests/fixture.h"

namespace {

constexpr const char* kMount = "/syst";

struct sysfs_mount_scope {
    bool ok;
    sysfs_mount_scope() {
        ignore_result(sys_mkdir(kMount, 0755));
        ok = sys_mount("sysfs", kMount, "sysfs", 0, nullptr) == 0;
    }
    ~sysfs_mount_scope() {
        if (ok) ignore_result(sys_umount(kMount, MNT_DETACH));
        ignore_result(sys_rmdir(kMount));
    }
};

const char* at(char* buf, size_t n, const char* rel) {
    snprintf(buf, n, "%s/%s", kMount, rel);
    return buf;
}

// Whole-file read from offset 0; the length or an error.
long sysfs_read(const char* rel, char* out, size_t n) {
    char p[160];
    long fd = sys_openat(AT_FDCWD, at(p, sizeof(p), rel), O_RDONLY, 0);
    if (fd < 0) return fd;
    long got = sys_read(static_cast<unsigned>(fd), out, n - 1);
    if (got >= 0) out[got] = 0;
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return got;
}

long sysfs_write(const char* rel, const char* data, size_t n) {
    char p[160];
    long fd = sys_openat(AT_FDCWD, at(p, sizeof(p), rel), O_WRONLY, 0);
    if (fd < 0) return fd;
    long r = sys_write(static_cast<unsigned>(fd), data, n);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return r;
}

long link_of(const char* rel, char* out, int n) {
    char p[160];
    long r = sys_readlink(at(p, sizeof(p), rel), out, n - 1);
    out[r > 0 ? r : 0] = 0;
    return r;
}

// ---- a test kobject with attributes of every kind ----

int stores;
size_t last_store_len;
char last_store[8];
long show_len = 3;

long text_show(kobject*, kobj_attr*, char* buf) {
    if (show_len == 3) return snprintf(buf, PAGE_SIZE, "p=%p\n", static_cast<void*>(&stores));
    memset(buf, 'x', static_cast<size_t>(show_len));
    return show_len;
}
long text_store(kobject*, kobj_attr*, const char* buf, size_t count) {
    ++stores;
    last_store_len = count;
    strlcpy(last_store, buf, sizeof(last_store));
    return static_cast<long>(count);
}
long fail_store(kobject*, kobj_attr*, const char*, size_t) { return -EINVAL; }

kobj_attr text_attr = {{"text", 0644}, text_show, text_store};
kobj_attr pre_attr = {{"pre", 0644 | SYSFS_PREALLOC}, text_show, text_store};
kobj_attr ro_attr = {{"ro", 0444}, text_show, text_store};
kobj_attr fail_attr = {{"fail", 0200}, nullptr, fail_store};
kobj_attr a_attr = {{"a", 0444}, text_show, nullptr};
kobj_attr b_attr = {{"b", 0444}, text_show, nullptr};
kobj_attr hidden_attr = {{"hidden", 0444}, text_show, nullptr};

char bin_data[100];
ssize_t bin_read(file*, kobject*, bin_attribute*, char* buf, loff_t off, size_t count) {
    memcpy(buf, bin_data + off, count);
    return static_cast<ssize_t>(count);
}
ssize_t bin_write(file*, kobject*, bin_attribute*, char* buf, loff_t off, size_t count) {
    memcpy(bin_data + off, buf, count);
    return static_cast<ssize_t>(count);
}
bin_attribute blob_attr = {{"blob", 0644}, sizeof(bin_data), nullptr, bin_read, bin_write};

bool show_hidden;
u16 hidden_visible(kobject*, attribute* attr, int) { return attr == &hidden_attr.attr && !show_hidden ? 0 : 0444; }
attribute* grp_attrs[] = {&a_attr.attr, &hidden_attr.attr, nullptr};
const attribute_group named_grp = {"grp", hidden_visible, grp_attrs, nullptr};

struct test_kobject {
    kobject* kobj;
    test_kobject(const char* name, kobject* parent = nullptr) : kobj(kobject_create_and_add(name, parent)) {}
    ~test_kobject() { kobject_put(kobj); }
};

extern "C" long sys_pwrite64(unsigned int fd, const char* buf, size_t count, u32, u32 lo, u32 hi);

// One positioned read or write on a fresh descriptor.
enum class io { read, write };
long io_at(io dir, const char* rel, char* buf, size_t n, u32 off) {
    char p[160];
    long fd = sys_openat(AT_FDCWD, at(p, sizeof(p), rel), O_RDWR, 0);
    if (fd < 0) return fd;
    long r = dir == io::read ? sys_pread64(static_cast<unsigned>(fd), buf, n, 0, off, 0)
                             : sys_pwrite64(static_cast<unsigned>(fd), buf, n, 0, off, 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return r;
}
long pread_at(const char* rel, char* buf, size_t n, u32 off) { return io_at(io::read, rel, buf, n, off); }
long pwrite_at(const char* rel, const char* buf, size_t n, u32 off) {
    return io_at(io::write, rel, const_cast<char*>(buf), n, off);
}

struct board_check {
    ktest* t;
    unsigned devices, bound;
};

int check_platform_device(device* dev, void* data) {
    auto* c = static_cast<board_check*>(data);
    ktest* t = c->t;
    char rel[96], target[160], want[160];
    snprintf(rel, sizeof(rel), "bus/platform/devices/%s", dev_name(dev));
    snprintf(want, sizeof(want), "../../../devices/platform/%s", dev_name(dev));
    KT_EXPECT(t, link_of(rel, target, sizeof(target)) > 0);
    if (!KT_EXPECT_STREQ(t, target, want)) printk("  device %s\n", dev_name(dev));
    ++c->devices;
    if (dev->driver) {
        ++c->bound;
        snprintf(rel, sizeof(rel), "bus/platform/devices/%s/driver", dev_name(dev));
        snprintf(want, sizeof(want), "../../../bus/platform/drivers/%s", dev->driver->name);
        KT_EXPECT(t, link_of(rel, target, sizeof(target)) > 0);
        KT_EXPECT_STREQ(t, target, want);
        snprintf(rel, sizeof(rel), "bus/platform/drivers/%s/%s", dev->driver->name, dev_name(dev));
        KT_EXPECT(t, link_of(rel, target, sizeof(target)) > 0);
    }
    return 0;
}

}  // namespace

KTEST_SUITE(sysfs_board_devices) {
    kernel_ds_scope ds;
    sysfs_mount_scope m;
    KT_ASSERT(t, m.ok);
    board_check c = {t, 0, 0};
    KT_EXPECT_EQ(t, bus_for_each_dev(&platform_bus_type, nullptr, &c, check_platform_device), 0);
    KT_EXPECT(t, c.devices >= 1u);
    KT_EXPECT(t, c.bound >= 1u);  // the UARTs' driver
    char buf[256];
    // Every device directory has its uevent file and its subsystem link.
    KT_EXPECT(t, sysfs_read("devices/platform/serial8250.0/uevent", buf, sizeof(buf)) > 0);
    KT_EXPECT(t, strstr(buf, "DRIVER=serial8250\n") != nullptr);
    KT_EXPECT(t, link_of("devices/platform/serial8250.0/subsystem", buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, "../../../bus/platform");
    // A second mount shares the super block, so both see one tree.
    user_stat64 st1 = {}, st2 = {};
    KT_EXPECT_EQ(t, sys_stat64("/syst/devices", &st1), 0);
    ignore_result(sys_mkdir("/syst2", 0755));
    KT_ASSERT(t, sys_mount("sysfs", "/syst2", "sysfs", 0, nullptr) == 0);
    KT_EXPECT_EQ(t, sys_stat64("/syst2/devices", &st2), 0);
    KT_EXPECT_EQ(t, st1.st_dev, st2.st_dev);
    KT_EXPECT_EQ(t, st1.st_ino, st2.st_ino);
    ignore_result(sys_umount("/syst2", MNT_DETACH));
    ignore_result(sys_rmdir("/syst2"));
}

KTEST_SUITE(sysfs_show_store) {
    kernel_ds_scope ds;
    sysfs_mount_scope m;
    KT_ASSERT(t, m.ok);
    test_kobject k("ktsysfs");
    KT_ASSERT(t, k.kobj != nullptr);
    KT_ASSERT(t, sysfs_create_file(k.kobj, &text_attr.attr) == 0);
    KT_ASSERT(t, sysfs_create_file(k.kobj, &pre_attr.attr) == 0);
    KT_ASSERT(t, sysfs_create_file(k.kobj, &ro_attr.attr) == 0);
    KT_ASSERT(t, sysfs_create_file(k.kobj, &fail_attr.attr) == 0);
    auto* buf = static_cast<char*>(kmalloc(8192, GFP_KERNEL));
    KT_ASSERT(t, buf != nullptr);

    // Pointers in attribute text read as zeros.
    show_len = 3;
    KT_EXPECT_EQ(t, sysfs_read("ktsysfs/text", buf, 8192), 11);
    KT_EXPECT_STREQ(t, buf, "p=00000000\n");
    // A show that fills the whole page is cut to 4095 bytes.
    show_len = PAGE_SIZE;
    KT_EXPECT_EQ(t, sysfs_read("ktsysfs/text", buf, 8192), static_cast<long>(PAGE_SIZE - 1));
    KT_EXPECT_EQ(t, sysfs_read("ktsysfs/pre", buf, 8192), static_cast<long>(PAGE_SIZE));
    // A preallocated attribute read past its start is at its end.
    show_len = 3;
    KT_EXPECT_EQ(t, pread_at("ktsysfs/pre", buf, 100, 1), 0);
    KT_EXPECT_EQ(t, pread_at("ktsysfs/pre", buf, 100, 0), 11);

    // A long write reaches store one page at a time, NUL-terminated; an
    // empty one never calls it.
    memset(buf, 'w', 5000);
    stores = 0;
    KT_EXPECT_EQ(t, sysfs_write("ktsysfs/text", buf, 5000), 4096);
    KT_EXPECT_EQ(t, stores, 1);
    KT_EXPECT_EQ(t, last_store_len, 4096u);
    KT_EXPECT_EQ(t, sysfs_write("ktsysfs/text", "", 0), 0);
    KT_EXPECT_EQ(t, stores, 1);
    KT_EXPECT_EQ(t, sysfs_write("ktsysfs/pre", "12\n", 3), 3);
    KT_EXPECT_STREQ(t, last_store, "12\n");
    // store's error comes back; opening against the mode fails for everyone.
    KT_EXPECT_EQ(t, sysfs_write("ktsysfs/fail", "1", 1), -EINVAL);
    KT_EXPECT_EQ(t, sysfs_write("ktsysfs/ro", "1", 1), -EACCES);
    KT_EXPECT_EQ(t, sysfs_read("ktsysfs/fail", buf, 100), -EACCES);

    // chmod is kept in the node: it survives the inode's eviction.
    KT_EXPECT_EQ(t, sysfs_chmod_file(k.kobj, &ro_attr.attr, 0600), 0);
    user_stat64 st = {};
    KT_EXPECT_EQ(t, sys_stat64("/syst/ktsysfs/ro", &st), 0);
    KT_EXPECT_EQ(t, st.st_mode, static_cast<u32>(S_IFREG | 0600));
    KT_EXPECT_EQ(t, st.st_size, static_cast<int64_t>(PAGE_SIZE));

    // An open file outlives its attribute: later reads fail with ENODEV.
    long fd = sys_openat(AT_FDCWD, "/syst/ktsysfs/text", O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    sysfs_remove_file(k.kobj, &text_attr.attr);
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), buf, 100), -ENODEV);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, sys_stat64("/syst/ktsysfs/text", &st), -ENOENT);
    kfree(buf);
}

extern "C" long sys_inotify_init1(int flags);
extern "C" long sys_inotify_add_watch(int fd, const char* path, u32 mask);

kobj_attr note_attr = {{"note", 0444}, text_show, nullptr};

// A notified attribute is reported as modified to inotify watchers of the
// file and of its directory.
KTEST_SUITE(sysfs_notify_watchers) {
    kernel_ds_scope ds;
    sysfs_mount_scope m;
    KT_ASSERT(t, m.ok);
    test_kobject k("ktnotify");
    KT_ASSERT(t, k.kobj != nullptr);
    KT_ASSERT(t, sysfs_create_file(k.kobj, &note_attr.attr) == 0);
    int in = static_cast<int>(sys_inotify_init1(0x80));  // non-blocking
    KT_ASSERT(t, in >= 0);
    long wd_file = sys_inotify_add_watch(in, "/syst/ktnotify/note", 0x2);  // IN_MODIFY
    long wd_dir = sys_inotify_add_watch(in, "/syst/ktnotify", 0x2);
    KT_ASSERT(t, wd_file > 0 && wd_dir > 0);
    sysfs_notify(k.kobj, nullptr, "note");
    flush_scheduled_work();
    char raw[128] = {};
    long got = sys_read(static_cast<unsigned>(in), raw, sizeof raw);
    // The directory's record carries the name "note" padded to 16 bytes.
    KT_EXPECT_EQ(t, got, 16L + 16 + 16);
    bool file_seen = false, dir_seen = false;
    for (long off = 0; off + 16 <= got;) {
        s32 wd;
        u32 mask, len;
        memcpy(&wd, raw + off, 4);
        memcpy(&mask, raw + off + 4, 4);
        memcpy(&len, raw + off + 12, 4);
        if (wd == wd_file && mask == 0x2 && len == 0) file_seen = true;
        if (wd == wd_dir && mask == 0x2 && len == 16 && strcmp(raw + off + 16, "note") == 0) dir_seen = true;
        off += 16 + len;
    }
    KT_EXPECT(t, file_seen && dir_seen);
    ignore_result(sys_close(static_cast<unsigned>(in)));
}

KTEST_SUITE(sysfs_binary) {
    kernel_ds_scope ds;
    sysfs_mount_scope m;
    KT_ASSERT(t, m.ok);
    test_kobject k("ktbin");
    KT_ASSERT(t, sysfs_create_bin_file(k.kobj, &blob_attr) == 0);
    for (unsigned i = 0; i < sizeof(bin_data); ++i) bin_data[i] = static_cast<char>(i);
    char buf[32];
    KT_EXPECT_EQ(t, pread_at("ktbin/blob", buf, 20, 90), 10);
    KT_EXPECT_EQ(t, buf[0], 90);
    KT_EXPECT_EQ(t, pread_at("ktbin/blob", buf, 20, 101), 0);
    KT_EXPECT_EQ(t, pwrite_at("ktbin/blob", "abcdef", 6, 97), 3);
    KT_EXPECT_EQ(t, bin_data[99], 'c');
    KT_EXPECT_EQ(t, pwrite_at("ktbin/blob", "z", 1, 100), -EFBIG);
    user_stat64 st = {};
    KT_EXPECT_EQ(t, sys_stat64("/syst/ktbin/blob", &st), 0);
    KT_EXPECT_EQ(t, st.st_size, 100);
}

namespace {

// A mappable binary file: its one page comes from the owner's fault.
page* map_page;
int map_faults;
int map_fault(vm_area_struct*, fault_request* req) {
    if (req->file_page) return FAULT_RES_SIGBUS;
    get_page(map_page);
    req->result_page = map_page;
    ++map_faults;
    return 0;
}
void map_close(vm_area_struct*) {}
constexpr vm_operations_struct map_vm_ops = {.fault = map_fault};
constexpr vm_operations_struct closing_vm_ops = {.close = map_close, .fault = map_fault};
const vm_operations_struct* next_vm_ops = &map_vm_ops;
int bin_mmap(file*, kobject*, bin_attribute*, vm_area_struct* area) {
    area->vm_ops = next_vm_ops;
    return 0;
}
bin_attribute map_attr = {{"map", 0600}, PAGE_SIZE, nullptr, nullptr, nullptr, bin_mmap};

extern "C" long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                               unsigned long fd, unsigned long pgoff);

long map_file(const char* rel) {
    char p[160];
    long fd = sys_openat(AT_FDCWD, at(p, sizeof(p), rel), O_RDWR, 0);
    if (fd < 0) return fd;
    long addr = sys_mmap_pgoff(0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<unsigned long>(fd), 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));  // the mapping keeps the file
    return addr;
}

}  // namespace

// The owner's mapping is reached through the file; removing the file
// takes the pages out of every mapping, and later touches fail.
KTEST_SUITE(sysfs_binary_mmap) {
    kernel_ds_scope ds;
    sysfs_mount_scope m;
    KT_ASSERT(t, m.ok);
    vm_test::user_space us;
    KT_ASSERT(t, us.mm);
    test_kobject k("ktmap");
    KT_ASSERT(t, sysfs_create_bin_file(k.kobj, &map_attr) == 0);
    KT_ASSERT(t, sysfs_create_bin_file(k.kobj, &blob_attr) == 0);
    map_page = alloc_page(GFP_KERNEL | gfp_zero);
    KT_ASSERT(t, map_page);
    strcpy(static_cast<char*>(page_address(map_page)), "mapped");
    flush_dcache_page(map_page);
    KT_EXPECT_EQ(t, map_file("ktmap/blob"), -ENODEV);  // no mmap callback
    long addr = map_file("ktmap/map");
    KT_ASSERT(t, addr > 0 && !IS_ERR_VALUE(addr));
    char buf[8] = {};
    KT_EXPECT_EQ(t, copy_from_user(buf, reinterpret_cast<void*>(addr), 7), 0ul);
    KT_EXPECT_STREQ(t, buf, "mapped");
    KT_EXPECT_EQ(t, map_faults, 1);
    // A second mapping through another open must install the same operations,
    // and operations with a close cannot be wrapped.
    next_vm_ops = &closing_vm_ops;
    KT_EXPECT_EQ(t, map_file("ktmap/map"), -EINVAL);
    next_vm_ops = &map_vm_ops;
    long again = map_file("ktmap/map");
    KT_EXPECT(t, again > 0 && !IS_ERR_VALUE(again));
    sysfs_remove_bin_file(k.kobj, &map_attr);
    KT_EXPECT(t, copy_from_user(buf, reinterpret_cast<void*>(addr), 1) != 0);
    KT_EXPECT(t, copy_from_user(buf, reinterpret_cast<void*>(again), 1) != 0);
    KT_EXPECT_EQ(t, map_faults, 1);
    KT_EXPECT_EQ(t, vm_munmap(static_cast<unsigned long>(addr), PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, vm_munmap(static_cast<unsigned long>(again), PAGE_SIZE), 0);
    __free_page(map_page);
}

KTEST_SUITE(sysfs_groups_and_links) {
    kernel_ds_scope ds;
    sysfs_mount_scope m;
    KT_ASSERT(t, m.ok);
    test_kobject top("ktgrp");
    test_kobject sub("child", top.kobj);
    test_kobject other("other", top.kobj);
    KT_ASSERT(t, top.kobj && sub.kobj && other.kobj);
    user_stat64 st = {};
    char buf[128];

    // A hidden attribute stays out until an update shows it.
    show_hidden = false;
    KT_ASSERT(t, sysfs_create_group(top.kobj, &named_grp) == 0);
    KT_EXPECT_EQ(t, sys_stat64("/syst/ktgrp/grp/a", &st), 0);
    KT_EXPECT_EQ(t, sys_stat64("/syst/ktgrp/grp/hidden", &st), -ENOENT);
    show_hidden = true;
    KT_EXPECT_EQ(t, sysfs_update_group(top.kobj, &named_grp), 0);
    KT_EXPECT_EQ(t, sys_stat64("/syst/ktgrp/grp/hidden", &st), 0);
    // Directory link counts follow the subdirectories: "child", "other" and "grp".
    KT_EXPECT_EQ(t, sys_stat64("/syst/ktgrp", &st), 0);
    KT_EXPECT_EQ(t, st.st_nlink, 5u);
    sysfs_remove_group(top.kobj, &named_grp);
    KT_EXPECT_EQ(t, sys_stat64("/syst/ktgrp/grp", &st), -ENOENT);

    // A list whose third file is a duplicate leaves none of the list.
    KT_ASSERT(t, sysfs_create_file(top.kobj, &b_attr.attr) == 0);
    const attribute* list[] = {&a_attr.attr, &hidden_attr.attr, &b_attr.attr, nullptr};
    KT_EXPECT_EQ(t, sysfs_create_files(top.kobj, list), -EEXIST);
    KT_EXPECT_EQ(t, sys_stat64("/syst/ktgrp/a", &st), -ENOENT);
    KT_EXPECT_EQ(t, sys_stat64("/syst/ktgrp/b", &st), -ENOENT);

    // Links read as paths relative to their directory.
    KT_ASSERT(t, sysfs_create_link(sub.kobj, other.kobj, "to_other") == 0);
    KT_EXPECT(t, link_of("ktgrp/child/to_other", buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, "../other");
    KT_ASSERT(t, sysfs_create_link(nullptr, sub.kobj, "ktlink") == 0);
    KT_EXPECT(t, link_of("ktlink", buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, "ktgrp/child");
    KT_EXPECT_EQ(t, sysfs_create_link_nowarn(sub.kobj, other.kobj, "to_other"), -EEXIST);
    KT_EXPECT_EQ(t, sysfs_rename_link(sub.kobj, other.kobj, "to_other", "renamed"), 0);
    KT_EXPECT(t, link_of("ktgrp/child/renamed", buf, sizeof(buf)) > 0);
    KT_EXPECT_EQ(t, sysfs_rename_link(sub.kobj, top.kobj, "renamed", "again"), -EINVAL);
    sysfs_remove_link(nullptr, "ktlink");
    KT_EXPECT_EQ(t, link_of("ktlink", buf, sizeof(buf)), -ENOENT);

    // Links need a directory on both ends.
    kobject loose = {};
    kobject_init(&loose, &dynamic_kobj_ktype);
    KT_EXPECT_EQ(t, sysfs_create_link(&loose, other.kobj, "x"), -EFAULT);
    KT_EXPECT_EQ(t, sysfs_create_link(other.kobj, &loose, "x"), -ENOENT);

    // A kobject rename moves its directory; links are computed afresh at
    // each read and follow the node.
    KT_EXPECT_EQ(t, kobject_rename(other.kobj, "other2"), 0);
    KT_EXPECT_EQ(t, sys_stat64("/syst/ktgrp/other2", &st), 0);
    KT_EXPECT_EQ(t, sys_stat64("/syst/ktgrp/other", &st), -ENOENT);
    KT_EXPECT(t, link_of("ktgrp/child/renamed", buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, "../other2");
}

KTEST_SUITE(kernfs_tree_rules) {
    kernel_ds_scope ds;
    sysfs_mount_scope m;
    KT_ASSERT(t, m.ok);
    test_kobject k("ktkernfs");
    KT_ASSERT(t, k.kobj != nullptr);
    // Name hashes: signed bytes with the logical shift, then the tag.
    struct {
        const char* name;
        const void* ns;
        unsigned hash;
    } hashes[] = {
        {"uevent", nullptr, 0x57c6bb9d},
        {"driver", nullptr, 0x3ccb37e1},
        {"\xff\x80" "a", nullptr, 0x3ffc1ec7},
    };
    for (auto& h : hashes) {
        kernfs_node* kn = kernfs_create_dir_ns(k.kobj->sd, h.name, 0755, nullptr, h.ns);
        KT_ASSERT(t, !IS_ERR(kn));
        if (!KT_EXPECT_EQ(t, kn->hash, h.hash)) printk("  name %s\n", h.name);
    }
    // A duplicate is refused and leaves the first in place.
    KT_EXPECT_EQ(t, PTR_ERR(kernfs_create_dir(k.kobj->sd, "driver", 0755, nullptr)), -EEXIST);
    kernfs_node* d = kernfs_find_and_get(k.kobj->sd, "driver");
    KT_ASSERT(t, d != nullptr);
    // Paths: the root is "/", a short buffer gives null and an empty string.
    char buf[64];
    KT_EXPECT_STREQ(t, kernfs_path(sysfs_root_kn, buf, sizeof(buf)), "/");
    KT_EXPECT_STREQ(t, kernfs_path(d, buf, sizeof(buf)), "/ktkernfs/driver");
    KT_EXPECT(t, kernfs_path(d, buf, 10) == nullptr);
    KT_EXPECT_STREQ(t, buf, "");
    // Renames: a root is refused, an unchanged one is a no-op, a clash is EEXIST.
    KT_EXPECT_EQ(t, kernfs_rename_ns(sysfs_root_kn, sysfs_root_kn, "x", nullptr), -EINVAL);
    KT_EXPECT_EQ(t, kernfs_rename_ns(d, k.kobj->sd, "driver", nullptr), 0);
    KT_EXPECT_EQ(t, kernfs_rename_ns(d, k.kobj->sd, "uevent", nullptr), -EEXIST);
    KT_EXPECT_EQ(t, kernfs_rename_ns(d, k.kobj->sd, "drv2", nullptr), 0);
    KT_EXPECT_EQ(t, d->hash, kernfs_find_and_get(k.kobj->sd, "drv2")->hash);
    kernfs_put(d);  // the find above
    kernfs_put(d);

    // A listing read one entry per call resumes after the last name given,
    // and leaves no reference behind on the nodes it walked.
    kernfs_node* listed[3] = {d, kernfs_find_and_get(k.kobj->sd, "\xff\x80" "a"),
                              kernfs_find_and_get(k.kobj->sd, "uevent")};
    KT_ASSERT(t, listed[1] && listed[2]);
    kernfs_put(listed[1]);
    kernfs_put(listed[2]);
    int refs_before[3];
    for (int i = 0; i < 3; ++i) refs_before[i] = atomic_read(&listed[i]->count);
    long fd = sys_openat(AT_FDCWD, "/syst/ktkernfs", O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(t, fd >= 0);
    char names[128] = "";
    char rec[64];
    for (int i = 0; i < 10; ++i) {
        long got = sys_getdents64(static_cast<unsigned>(fd), rec, 40);
        if (got <= 0) break;
        strlcat(names, reinterpret_cast<const char*>(rec + 19), sizeof(names));
        strlcat(names, ",", sizeof(names));
    }
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    // Hash order: drv2 0x018f9b5b, then 0x3ffc1ec7, then uevent 0x57c6bb9d.
    KT_EXPECT_STREQ(t, names, ".,..,drv2,\xff\x80" "a,uevent,");
    for (int i = 0; i < 3; ++i) KT_EXPECT_EQ(t, atomic_read(&listed[i]->count), refs_before[i]);

    // A removed directory is gone with everything below it.
    kernfs_node* gone = kernfs_create_dir(k.kobj->sd, "gone", 0755, nullptr);
    KT_ASSERT(t, !IS_ERR(gone));
    KT_ASSERT(t, !IS_ERR(kernfs_create_dir(gone, "below", 0755, nullptr)));
    user_stat64 st = {};
    KT_EXPECT_EQ(t, sys_stat64("/syst/ktkernfs/gone/below", &st), 0);
    kernfs_remove(gone);
    KT_EXPECT_EQ(t, sys_stat64("/syst/ktkernfs/gone/below", &st), -ENOENT);
    KT_EXPECT_EQ(t, kernfs_remove_by_name(k.kobj->sd, "gone"), -ENOENT);
}

extern "C" {
long sys_setxattr(const char* path, const char* name, const void* value, size_t size, int flags);
long sys_getxattr(const char* path, const char* name, void* value, size_t size);
long sys_listxattr(const char* path, char* list, size_t size);
long sys_removexattr(const char* path, const char* name);
}

// Extended attributes on nodes: "trusted." ones are kept (and only a
// capable caller may touch them), "security." ones are not supported,
// any other kind is refused.
KTEST_SUITE(kernfs_xattrs) {
    sysfs_mount_scope m;
    KT_ASSERT(t, m.ok);
    char dir[160], file[160], got[32] = "";
    at(dir, sizeof(dir), "kernel");
    at(file, sizeof(file), "kernel/uevent_seqnum");
    KT_EXPECT_EQ(t, sys_setxattr(dir, "trusted.tag", "d1", 2, 0), 0L);
    KT_EXPECT_EQ(t, sys_setxattr(file, "trusted.tag", "f22", 3, 0), 0L);
    KT_EXPECT_EQ(t, sys_setxattr(file, "trusted.tag", "x", 1, 1 /* XATTR_CREATE */), static_cast<long>(-EEXIST));
    KT_EXPECT_EQ(t, sys_getxattr(file, "trusted.tag", got, sizeof(got)), 3L);
    KT_EXPECT(t, !memcmp(got, "f22", 3));
    KT_EXPECT_EQ(t, sys_getxattr(dir, "trusted.tag", got, sizeof(got)), 2L);
    KT_EXPECT_EQ(t, sys_listxattr(file, got, sizeof(got)), 12L);
    KT_EXPECT_EQ(t, sys_setxattr(file, "user.tag", "u", 1, 0), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, sys_setxattr(file, "security.tag", "s", 1, 0), static_cast<long>(-EOPNOTSUPP));
    {
        // uid 1000 without capabilities sees no trusted attributes.
        cred* c = prepare_creds();
        KT_ASSERT(t, c);
        c->uid = c->euid = c->suid = c->fsuid = 1000;
        c->cap_effective = c->cap_permitted = {};
        const cred* saved = override_creds(c);
        put_cred(c);
        long set = sys_setxattr(file, "trusted.tag", "evil", 4, 0);
        long get = sys_getxattr(file, "trusted.tag", got, sizeof(got));
        revert_creds(saved);
        KT_EXPECT_EQ(t, set, static_cast<long>(-EPERM));
        KT_EXPECT(t, get < 0);
    }
    KT_EXPECT_EQ(t, sys_removexattr(file, "trusted.tag"), 0L);
    KT_EXPECT_EQ(t, sys_getxattr(file, "trusted.tag", got, sizeof(got)), static_cast<long>(-ENODATA));
    KT_EXPECT_EQ(t, sys_removexattr(dir, "trusted.tag"), 0L);

    // The mounted super block can be pinned by its root (and no other tag).
    kernfs_root* root = sysfs_root_kn->dir.root;
    super_block* sb = kernfs_pin_sb(root, nullptr);
    KT_ASSERT(t, !IS_ERR_OR_NULL(sb));
    KT_EXPECT(t, kernfs_root_from_sb(sb) == root);
    deactivate_super(sb);
    KT_EXPECT(t, kernfs_pin_sb(root, &root) == nullptr);
}
