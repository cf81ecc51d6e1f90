// Mounting the root file system: the root-device options and device names.
#include <ulvek/ctype.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kstrtox.h>
#include <ulvek/mount.h>
#include <ulvek/printk.h>
#include <ulvek/root_dev.h>
#include <ulvek/string.h>

#include "do_mounts.h"

extern "C" {
constinit dev_t ROOT_DEV;
// Read-only until the platform says otherwise; silent, so that probing the
// file-system types one after the other does not log each failure.
constinit int root_mountflags = MS_RDONLY | MS_SILENT;
}

// The block layer's disk lookups, referenced weakly until it exists.
extern "C" {
[[gnu::weak]] dev_t blk_lookup_devt(const char* name, int partno);
[[gnu::weak]] dev_t blk_lookup_partuuid(const char* uuid, u32 len, int offset);
}

namespace {

constexpr dev_t kRootNfs = MKDEV(0, 255);
constexpr dev_t kRootRam0 = MKDEV(1, 0);
constexpr u32 kMaxDiskName = 31;

__initdata char saved_root_name[64];
__initdata char* root_fs_names;
__initdata char* root_mount_data;
__initdata int root_wait;
__initdata unsigned root_delay;

int __init readonly(char* str) {
    if (*str) return 0;
    root_mountflags |= MS_RDONLY;
    return 1;
}
int __init readwrite(char* str) {
    if (*str) return 0;
    root_mountflags &= ~MS_RDONLY;
    return 1;
}
int __init root_dev_setup(char* line) {
    strlcpy(saved_root_name, line, sizeof saved_root_name);
    return 1;
}
int __init rootwait_setup(char* str) {
    if (*str) return 0;
    root_wait = 1;
    return 1;
}
int __init root_data_setup(char* str) {
    root_mount_data = str;
    return 1;
}
int __init fs_names_setup(char* str) {
    root_fs_names = str;
    return 1;
}
int __init root_delay_setup(char* str) {
    unsigned long v = simple_strtoul(str, nullptr, 0);
    root_delay = static_cast<unsigned>(v);
    return 1;
}
// No RAM disk is ever loaded; the option is accepted and kept for show.
__initdata int rd_doload;
int __init load_ramdisk(char* str) {
    rd_doload = static_cast<int>(simple_strtol(str, nullptr, 0)) & 3;
    return 1;
}
__setup("ro", readonly);
__setup("rw", readwrite);
__setup("root=", root_dev_setup);
__setup("rootwait", rootwait_setup);
__setup("rootflags=", root_data_setup);
__setup("rootfstype=", fs_names_setup);
__setup("rootdelay=", root_delay_setup);
__setup("load_ramdisk=", load_ramdisk);

// "PARTUUID=<uuid>[/PARTNROFF=<n>]"
dev_t devt_from_partuuid(const char* uuid_str) {
    const char* slash = strchr(uuid_str, '/');
    u32 len = slash ? static_cast<u32>(slash - uuid_str) : strlen(uuid_str);
    int offset = 0;
    bool bad = len == 0;
    if (slash && !bad) {
        char tail;
        // Exactly "PARTNROFF=%d", nothing after the number.
        if (sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &tail) != 1) bad = true;
    }
    if (bad) {
        pr_err("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
        if (root_wait) pr_err("Disabling rootwait; root= is invalid.\n");
        root_wait = 0;
        return 0;
    }
    return blk_lookup_partuuid ? blk_lookup_partuuid(uuid_str, len, offset) : 0;
}

dev_t lookup_disk(const char* name, int partno) { return blk_lookup_devt ? blk_lookup_devt(name, partno) : 0; }

}  // namespace

dev_t name_to_dev_t(const char* name) {
    if (strncmp(name, "PARTUUID=", 9) == 0) return devt_from_partuuid(name + 9);

    if (strncmp(name, "/dev/", 5) != 0) {
        unsigned maj, min;
        char dummy;
        if (sscanf(name, "%u:%u%c", &maj, &min, &dummy) == 2) {
            if (maj >= (1u << (32 - MINORBITS)) || min > MINORMASK) return 0;
            return MKDEV(maj, min);
        }
        char* end;
        unsigned long v = simple_strtoul(name, &end, 16);
        if (*name == '\0' || *end) return 0;
        dev_t d = MKDEV((v >> 8) & 0xfff, (v & 0xff) | ((v >> 12) & 0xfff00));
        return d;
    }
    name += 5;
    if (strcmp(name, "nfs") == 0) return kRootNfs;
    if (strcmp(name, "ram") == 0) return kRootRam0;
    if (strlen(name) > kMaxDiskName) return 0;

    char s[kMaxDiskName + 1];
    strlcpy(s, name, sizeof s);
    for (char* p = s; *p; p++)
        if (*p == '/') *p = '!';
    dev_t res = lookup_disk(s, 0);
    if (res) return res;

    // A partition: trailing digits, not all digits, not starting with 0.
    char* p = s + strlen(s);
    while (p > s && isdigit(p[-1])) p--;
    if (p == s || !*p || *p == '0') return 0;
    int part = static_cast<int>(simple_strtoul(p, nullptr, 10));
    *p = '\0';
    res = lookup_disk(s, part);
    if (res) return res;
    // Disks whose own name ends in a digit name partitions "<disk>p<n>".
    if (p < s + 2 || !isdigit(p[-2]) || p[-1] != 'p') return 0;
    p[-1] = '\0';
    return lookup_disk(s, part);
}


// Filled by the file systems: mounts the root named by "root=" and "rootfstype=".
void prepare_namespace() {}
