// Mounting the root file system: the root-device options, device names,
// the list of file-system types to try, and the move of the root onto "/".
#include <asm/bitops.h>
#include <ulvek/async.h>
#include <ulvek/ctype.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/sched.h>
#include <ulvek/shmem_fs.h>
#include <ulvek/fs_struct.h>
#include <ulvek/kernel.h>
#include <ulvek/kstrtox.h>
#include <ulvek/mm.h>
#include <ulvek/mount.h>
#include <ulvek/printk.h>
#include <ulvek/ramfs.h>
#include <ulvek/root_dev.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>

#include "do_mounts.h"

extern "C" {
constinit dev_t ROOT_DEV;
// Read-only until the platform says otherwise; silent, so that probing the
// file-system types one after the other does not log each failure.
constinit int root_mountflags = MS_RDONLY | MS_SILENT;
}

// Services of other subsystems, referenced weakly until they exist: the
// block layer's disk lookups and names, the device model.
extern "C" {
[[gnu::weak]] dev_t blk_lookup_devt(const char* name, int partno);
[[gnu::weak]] dev_t blk_lookup_partuuid(const char* uuid, u32 len, int offset);
[[gnu::weak]] const char* __bdevname(dev_t dev, char* buf);
[[gnu::weak]] void printk_all_partitions();
[[gnu::weak]] void wait_for_device_probe();
[[gnu::weak]] int driver_probe_done();
[[gnu::weak]] int devtmpfs_mount(const char* mntdir);
}

namespace {

// The rootfs every boot starts from: the console device and the mount
// point of the real root, before any initramfs is unpacked over it.
int __init default_rootfs() {
    long err = sys_mkdir("/dev", 0755);
    if (err >= 0) err = sys_mknod("/dev/console", S_IFCHR | 0600, new_encode_dev(MKDEV(5, 1)));
    if (err >= 0) err = sys_mkdir("/root", 0700);
    if (err < 0) {
        printk(KERN_WARNING "Failed to create a rootfs\n");
        return static_cast<int>(err);
    }
    return 0;
}
rootfs_initcall(default_rootfs);

constexpr dev_t kRootRam0 = MKDEV(1, 0);
constexpr dev_t kRootFloppy = MKDEV(2, 0);
constexpr u32 kMaxDiskName = 31;
constexpr int kMountRetries = 6;

void sleep_ms(unsigned ms) { schedule_timeout_uninterruptible(msecs_to_jiffies(ms)); }

__initdata char saved_root_name[64];
__initdata const char* root_device_name;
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

// rootfs is made of tmpfs when nothing else will be mounted over it (no
// "root=") and the type list, if any, asks for tmpfs; else of ramfs.
__initdata bool is_tmpfs;

// rootfs is mounted exactly once, at start-up.
dentry* rootfs_mount(fs_type* type, int flags, const char*, void* data) {
    static unsigned long once;
    if (test_and_set_bit(0, &once)) return static_cast<dentry*>(ERR_PTR(-ENODEV));
    return mount_nodev(type, flags, data, is_tmpfs ? shmem_fill_super : ramfs_fill_super);
}

fs_type rootfs_fs_type = {
    .name = "rootfs",
    .mount = rootfs_mount,
    .kill_sb = kill_litter_super,
};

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

const char* device_name(dev_t dev, char* buf) {
    if (__bdevname) return __bdevname(dev, buf);
    snprintf(buf, 32, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
    return buf;
}

void list_partitions() {
    if (printk_all_partitions) printk_all_partitions();
}

}  // namespace

int __init init_rootfs() {
    int err = register_filesystem(&rootfs_fs_type);
    if (err) return err;
    if (!saved_root_name[0] && (!root_fs_names || strstr(root_fs_names, "tmpfs"))) {
        err = shmem_init();
        is_tmpfs = true;
    } else {
        err = init_ramfs_fs();
    }
    if (err) ignore_result(unregister_filesystem(&rootfs_fs_type));
    return err;
}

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
    if (strcmp(name, "nfs") == 0) return ROOT_DEV_NFS;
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

namespace {

int do_mount_root(const char* name, const char* fs, int flags, void* data) {
    long err = sys_mount(name, "/root", fs, flags, data);
    if (err) return static_cast<int>(err);
    ignore_result(sys_chdir("/root"));
    super_block* s = current->fs->pwd.dentry->d_sb;
    ROOT_DEV = s->s_dev;
    pr_info("VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", s->s_type->name,
            (s->s_flags & MS_RDONLY) ? " readonly" : "", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
    return 0;
}

// The names of the types to try, NUL-separated and ending in an empty name.
void get_fs_names(char* page) {
    char* s = page;
    if (root_fs_names) {
        strlcpy(page, root_fs_names, PAGE_SIZE - 1);
        for (; *s; s++)
            if (*s == ',') *s = '\0';
        s++;  // past the last name's NUL
    } else {
        // The registry's listing: "nodev\tname\n" for device-less types,
        // "\tname\n" for the others.
        int len = get_filesystem_list(page);
        page[len] = '\0';
        for (const char* p = page; *p;) {
            bool block = *p == '\t';
            const char* eol = strchr(p, '\n');
            if (!eol) eol = p + strlen(p);
            if (block) {
                // Moving down within the same page: the copy never overtakes the read.
                u32 n = static_cast<u32>(eol - (p + 1));
                memmove(s, p + 1, n);
                s += n;
                *s++ = '\0';
            }
            p = *eol ? eol + 1 : eol;
        }
    }
    *s = '\0';
}

// Errors that say the root device is not there (or not a device), as
// opposed to one that was found and whose contents could not be mounted.
bool root_missing(int err) { return err == -ENODEV || err == -ENXIO || err == -ENOENT || err == -ENOTBLK; }

[[noreturn]] void no_root(const char* name, const char* fs_names, int err, const char* fs = nullptr) {
    char b[32];
    // A root named for its file system (a UBI volume, an MTD partition)
    // has no device number of its own.
    const bool by_name = strcmp(name, "/dev/root") != 0;
    const char* dev = by_name ? name : device_name(ROOT_DEV, b);
    if (err && !root_missing(err)) {
        // Pointing at "root=" would send the reader after the wrong fault.
        printk("VFS: Root device \"%s\" was found but could not be mounted as %s: error %d\n", root_device_name,
               fs, err);
        printk("VFS: the file system on it is damaged or not %s; the messages above say what failed\n", fs);
        panic("VFS: Unable to mount root fs on %s (error %d)", dev, err);
    }
    if (err) {
        if (by_name) printk("VFS: Cannot open root device \"%s\": error %d\n", root_device_name, err);
        else printk("VFS: Cannot open root device \"%s\" or %s: error %d\n", root_device_name, dev, err);
        printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
        list_partitions();
        panic("VFS: Unable to mount root fs on %s", dev);
    }
    printk("List of all partitions:\n");
    list_partitions();
    printk("No filesystem could mount root, tried: ");
    for (const char* p = fs_names; *p; p += strlen(p) + 1) printk(KERN_CONT " %s", p);
    printk(KERN_CONT "\n");
    // A root named for its file system was found by it: what it holds is
    // what failed.
    if (by_name)
        printk("VFS: Root device \"%s\" was found but holds no file system of those types, or a damaged one\n",
               root_device_name);
    panic("VFS: Unable to mount root fs on %s", dev);
}

void mount_block_root(const char* name, int flags) {
    page* pg = alloc_page(gfp_kernel);
    char* fs_names = static_cast<char*>(page_address(pg));
    get_fs_names(fs_names);
    for (;;) {
        for (char* p = fs_names; *p; p += strlen(p) + 1) {
            int err = do_mount_root(name, p, flags, root_mount_data);
            if (err == 0) {
                __free_page(pg);
                return;
            }
            if (err == -EACCES || err == -EINVAL) continue;
            no_root(name, fs_names, err, p);
        }
        // Every type refused: try them all once more read-only.
        if (flags & MS_RDONLY) break;
        flags |= MS_RDONLY;
    }
    no_root(name, fs_names, 0);
}

void mount_root() {
    if (ROOT_DEV == ROOT_DEV_NFS) {
        char* path;
        char* data;
        if (nfs_root_data(&path, &data) == 0) {
            int delay = 5;
            for (int i = 0; i < kMountRetries; i++) {
                if (do_mount_root(path, "nfs", root_mountflags, data) == 0) return;
                if (i + 1 == kMountRetries) break;
                sleep_ms(delay * 1000);
                delay = delay * 2 > 30 ? 30 : delay * 2;
            }
        }
        pr_err("VFS: Unable to mount root fs via NFS, trying floppy.\n");
        ROOT_DEV = kRootFloppy;
    }
    ignore_result(sys_unlink("/dev/root"));
    ignore_result(sys_mknod("/dev/root", S_IFBLK | 0600, new_encode_dev(ROOT_DEV)));
    mount_block_root("/dev/root", root_mountflags);
}

}  // namespace

void prepare_namespace() {
    if (root_delay) {
        pr_info("Waiting %d sec before mounting root device...\n", root_delay);
        sleep_ms(root_delay * 1000);
    }
    if (wait_for_device_probe) wait_for_device_probe();

    if (saved_root_name[0]) {
        root_device_name = saved_root_name;
        if (strncmp(root_device_name, "mtd", 3) == 0 || strncmp(root_device_name, "ubi", 3) == 0) {
            mount_block_root(root_device_name, root_mountflags);
            goto out;
        }
        ROOT_DEV = name_to_dev_t(root_device_name);
        if (strncmp(root_device_name, "/dev/", 5) == 0) root_device_name += 5;
    }
    if (ROOT_DEV == 0 && root_wait) {
        pr_info("Waiting for root device %s...\n", saved_root_name);
        while ((driver_probe_done && driver_probe_done() != 0) || (ROOT_DEV = name_to_dev_t(saved_root_name)) == 0) sleep_ms(100);
        async_synchronize_full();
    }
    mount_root();
out:
    if (devtmpfs_mount) ignore_result(devtmpfs_mount("dev"));
    ignore_result(sys_mount(".", "/", nullptr, MS_MOVE, nullptr));
    ignore_result(sys_chroot("."));
}
