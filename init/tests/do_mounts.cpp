// Root-device names: numbers, hexadecimal encodings, the fixed names, and
// the forms that must be refused.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/root_dev.h>
#include <ulvek/syscalls.h>

#include "init/do_mounts.h"

KTEST_SUITE(root_device_names) {
    const struct {
        const char* name;
        dev_t dev;
    } cases[] = {
        {"8:1", MKDEV(8, 1)},
        {"801", MKDEV(8, 1)},
        {"b302", MKDEV(0xb3, 2)},
        {"fff00102", MKDEV(1, 0xfff02)},  // minor bits 8-19 come from bits 20-31
        {"4095:1048575", MKDEV(4095, 1048575)},
        {"4096:0", 0},  // major wider than 12 bits
        {"1:1048576", 0},
        {"8:1x", 0},
        {"80g", 0},
        {"", 0},
        {"/dev/nfs", MKDEV(0, 255)},
        {"/dev/ram", MKDEV(1, 0)},
        {"/dev/sda1", 0},  // no disks are registered
        {"/dev/sda0", 0},
        {"/dev/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1", 0},
        {"PARTUUID=abcd/PARTNROFF=1x", 0},
        {"PARTUUID=/PARTNROFF=1", 0},
    };
    for (const auto& c : cases)
        if (!KT_EXPECT_EQ(t, name_to_dev_t(c.name), c.dev)) printk("  name: \"%s\"\n", c.name);
}

// rootfs is mounted once, at start-up: a second mount of its type is refused.
KTEST_SUITE(rootfs_mounts_once) {
    KT_EXPECT_EQ(t, sys_mount("rootfs", "/root", "rootfs", 0, nullptr), -ENODEV);
}
