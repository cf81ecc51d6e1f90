// The numeric sysctl call: a vector of integers names a /proc/sys file
// through the translation tree; the file is opened inside the kernel and its
// text converted to and from the caller's binary values.
#include <asm/bitops.h>
#include <asm/uaccess.h>
#include <ulvek/ctype.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fcntl.h>
#include <ulvek/fs.h>
#include <ulvek/hexdump.h>
#include <ulvek/kernel.h>
#include <ulvek/mount.h>
#include <ulvek/mutex.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <uapi/ulvek/sysctl.h>

#include <net/net_namespace.h>

#include "sysctl_binary.h"

namespace {

// Serves the numeric sysctl call by turning it into file access under /proc/sys. The entry point
// copies the arguments in, may log a notice, and passes the integers on; a walk down the
// translation tree turns them into a path and a row, and the file is opened through a private
// mount. The row's converter handles the old value before the new one, so a call that does both
// gets the previous setting. Converters return the bytes copied or a negative errno, and the entry
// point turns the count into an output length.
constexpr size_t BUFSZ = 256;      // conversion buffer of the vector converters
constexpr size_t PATH_BUF = 4096;  // the path under /proc
constexpr int UUID_TEXT = 39;      // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" with slack
constexpr int DN_TEXT = 14;

// One bit per name hash: each name is reported once.
constinit unsigned long warn_once_bitmap[256 / BITS_PER_LONG];

// The call opens files through its own mount of /proc, made at first use.
// guards: sysctl_proc_mnt (set once, never dropped)
constinit DEFINE_MUTEX(sysctl_proc_mnt_lock);
constinit vfsmount* sysctl_proc_mnt;

// The first caller mounts while holding the mutex, so two callers cannot both mount. A failed
// attempt stores nothing, and the next call tries again. Failure comes back as an error pointer,
// never null, and callers do not release the mount.
__must_check vfsmount* proc_mount_for_sysctl() {
    mutex_lock(&sysctl_proc_mnt_lock);
    if (!sysctl_proc_mnt) {
        fs_type* type = get_fs_type("proc");
        vfsmount* mnt = type ? kern_mount(type) : ERR_PTR<vfsmount>(-ENOENT);
        if (type) put_filesystem(type);
        if (IS_ERR(mnt)) {
            mutex_unlock(&sysctl_proc_mnt_lock);
            return mnt;
        }
        sysctl_proc_mnt = mnt;
    }
    vfsmount* mnt = sysctl_proc_mnt;
    mutex_unlock(&sysctl_proc_mnt_lock);
    return mnt;
}

// Appends src at p; false when it does not fit before end.
bool append(char*& p, char* end, const char* src) {
    // strlcpy returns the full length of src, so n at or above the room left means the copy was
    // cut: with 5 bytes left, vm fits and kernel does not. On success p stops on the terminator,
    // which the next append overwrites.
    size_t n = strlcpy(p, src, static_cast<size_t>(end - p));
    if (n >= static_cast<size_t>(end - p)) return false;
    p += n;
    return true;
}

// A device row takes the name of the interface with that index.
bool netdev_name_by_index(int ifindex, char* name) {
    net_device* dev = dev_get_by_index(&init_net, ifindex);
    if (!dev) return false;
    // The name is copied before dev_put, because the device may go away once the reference is
    // dropped.
    strlcpy(name, dev->name, IFNAMSIZ);
    dev_put(dev);
    return true;
}

// Appends the path named by the ints to buf; returns the row whose
// converter applies, or an error.
const bin_sysctl_row* get_sysctl(const int* name, int nlen, char* buf, char* end) {
    const bin_sysctl_row* table = bin_root_table;
    char* p = buf;
    append(p, end, "sys/");
    for (;;) {
        // Tested at each level: running out of integers while still inside a directory is an
        // error, and so is a table that holds only its end row.
        if (nlen <= 0 || table->convert == bin_conv::none) return ERR_PTR<const bin_sysctl_row>(-ENOTDIR);
        int ctl = *name++;
        nlen--;
        const bin_sysctl_row* row;
        char devname[IFNAMSIZ];
        for (row = table; row->convert != bin_conv::none; row++) {
            if (row->ctl_name == ctl && row->procname) break;
            // A row with ctl_name 0 and no procname is a wildcard: the integer is taken as an
            // interface index and matches if such a device exists. Rows are tried in order, so a
            // named row placed earlier wins.
            if (row->ctl_name == 0 && !row->procname && netdev_name_by_index(ctl, devname)) break;
        }
        if (row->convert == bin_conv::none) return ERR_PTR<const bin_sysctl_row>(-ENOTDIR);
        const char* comp = row->procname ? row->procname : devname;
        if (!append(p, end, comp)) return ERR_PTR<const bin_sysctl_row>(-ENOTDIR);
        // No child means a leaf, and buf now holds the whole path. For {1, 4}, kernel.version,
        // that is sys/kernel/version, without a leading slash.
        if (!row->child) return row;
        if (!append(p, end, "/")) return ERR_PTR<const bin_sysctl_row>(-ENOTDIR);
        table = row->child;
    }
}

// Reads the start of the file's text into a kernel buffer, terminated.
__must_check ssize_t read_text(file* f, char* buf, size_t max) {
    // buf must have room for max + 1 bytes, since a full read puts the terminator at buf[max].
    ssize_t n = kernel_read(f, 0, buf, max);
    if (n >= 0) buf[n] = '\0';
    return n;
}

ssize_t bin_intvec(file* f, void* oldval, size_t oldlen, const void* newval, size_t newlen) {
    char* buffer = static_cast<char*>(kmalloc(BUFSZ, gfp_kernel));
    if (!buffer) return -ENOMEM;
    ssize_t copied = 0;
    if (oldval && oldlen) {
        ssize_t n = read_text(f, buffer, BUFSZ - 1);
        if (n < 0) {
            kfree(buffer);
            return n;
        }
        auto* vec = static_cast<unsigned*>(oldval);
        size_t count = oldlen / sizeof(*vec);
        char* str = buffer;
        // The text 4 4 1 7 with oldlen 16 stores four words and leaves copied at 16. The loop also
        // ends when no digit follows a number, so a larger buffer is filled only in part.
        for (size_t i = 0; i < count; i++) {
            char* end;
            unsigned long value = simple_strtoul(str, &end, 10);
            while (isspace(*end)) end++;
            if (put_user(static_cast<unsigned>(value), vec + i)) {
                kfree(buffer);
                return -EFAULT;
            }
            copied += sizeof(*vec);
            if (!isdigit(*end)) break;
            str = end;
        }
    }
    if (newval && newlen) {
        const auto* vec = static_cast<const unsigned*>(newval);
        size_t count = newlen / sizeof(*vec);
        size_t len = 0;
        for (size_t i = 0; i < count; i++) {
            unsigned value;
            if (get_user(value, vec + i)) {
                kfree(buffer);
                return -EFAULT;
            }
            // scnprintf returns the characters actually stored, so len stays below BUFSZ. The
            // words 4 and 7 become two tab-ended numbers, 4 characters in all.
            if (len < BUFSZ) len += static_cast<size_t>(scnprintf(buffer + len, BUFSZ - len, "%lu\t",
                                                                  static_cast<unsigned long>(value)));
        }
        ssize_t n = kernel_write(f, buffer, len, 0);
        // A failed write replaces the count gathered by the read; a successful one leaves it for
        // the caller.
        if (n < 0) copied = n;
    }
    kfree(buffer);
    return copied;
}

ssize_t bin_string(file* f, void* oldval, size_t oldlen, const void* newval, size_t newlen) {
    ssize_t copied = 0;
    if (oldval && oldlen) {
        loff_t pos = 0;
        ssize_t n = vfs_read(f, static_cast<char*>(oldval), oldlen, &pos);
        if (n < 0) return n;
        // The text's final newline becomes the string's end.
        char last;
        if (n > 0) {
            if (get_user(last, static_cast<char*>(oldval) + n - 1)) return -EFAULT;
            if (last == '\n') {
                if (put_user('\0', static_cast<char*>(oldval) + n - 1)) return -EFAULT;
                // The terminator is not counted: abc and a newline arrive as 4 bytes, and 3 is
                // reported.
                n--;
            }
        }
        copied = n;
    }
    if (newval && newlen) {
        loff_t pos = 0;
        ssize_t n = vfs_write(f, static_cast<const char*>(newval), newlen, &pos);
        if (n < 0) copied = n;
    }
    return copied;
}

ssize_t bin_uuid(file* f, void* oldval, size_t oldlen, const void*, size_t) {
    if (!oldval || !oldlen) return 0;
    char buf[UUID_TEXT + 1];
    ssize_t n = read_text(f, buf, UUID_TEXT);
    if (n < 0) return n;
    u8 uuid[16];
    const char* str = buf;
    for (u8& b : uuid) {
        // A text that is too short reaches its terminator, which is not a hex digit, so the test
        // fails before str[1] is read.
        if (!isxdigit(str[0]) || !isxdigit(str[1])) return -EIO;
        b = static_cast<u8>(hex_to_bin(str[0]) << 4 | hex_to_bin(str[1]));
        str += 2;
        if (*str == '-') str++;
    }
    size_t len = oldlen < sizeof(uuid) ? oldlen : sizeof(uuid);
    if (copy_to_user(oldval, uuid, len)) return -EFAULT;
    return static_cast<ssize_t>(len);
}

// A network node address: area.node, as one 16-bit value area * 1024 + node.
ssize_t bin_dn_node_address(file* f, void* oldval, size_t oldlen, const void* newval, size_t newlen) {
    ssize_t copied = 0;
    if (oldval && oldlen) {
        // Two bytes or nothing: a shorter buffer cannot hold the value.
        if (oldlen < sizeof(u16)) return -EINVAL;
        char buf[DN_TEXT + 1];
        ssize_t n = read_text(f, buf, DN_TEXT);
        if (n < 0) return n;
        char* nodep;
        unsigned long area = simple_strtoul(buf, &nodep, 10);
        if (*nodep != '.' || !isdigit(nodep[1])) return -EIO;
        unsigned long node = simple_strtoul(nodep + 1, nullptr, 10);
        // The limits are what fits in 6 bits of area and 10 bits of node: 1.5 becomes 1 << 10 | 5
        // = 1029, and 63.1023 becomes 65535.
        if (area > 63 || node > 1023) return -EIO;
        u16 dnaddr = static_cast<u16>(area << 10 | node);
        if (copy_to_user(oldval, &dnaddr, sizeof(dnaddr))) return -EFAULT;
        copied = sizeof(dnaddr);
    }
    if (newval && newlen) {
        if (newlen != sizeof(u16)) return -EINVAL;
        u16 dnaddr;
        if (copy_from_user(&dnaddr, newval, sizeof(dnaddr))) return -EFAULT;
        char buf[DN_TEXT + 1];
        // The reverse split: 1029 >> 10 = 1 and 1029 & 0x3ff = 5 give 1.5.
        int len = scnprintf(buf, sizeof(buf), "%hu.%hu", static_cast<unsigned short>(dnaddr >> 10),
                            static_cast<unsigned short>(dnaddr & 0x3ff));
        ssize_t n = kernel_write(f, buf, static_cast<size_t>(len), 0);
        if (n < 0) return n;
    }
    return copied;
}

ssize_t convert(const bin_sysctl_row* row, file* f, void* oldval, size_t oldlen, const void* newval,
                size_t newlen) {
    switch (row->convert) {
    case bin_conv::intvec:
    case bin_conv::ulongvec:  // longs are words here too
        return bin_intvec(f, oldval, oldlen, newval, newlen);
    case bin_conv::string:
        return bin_string(f, oldval, oldlen, newval, newlen);
    case bin_conv::uuid:
        return bin_uuid(f, oldval, oldlen, newval, newlen);
    case bin_conv::dn_node_address:
        return bin_dn_node_address(f, oldval, oldlen, newval, newlen);
    case bin_conv::dir:
    case bin_conv::none:
        break;
    }
    return -ENOTDIR;
}

ssize_t binary_sysctl(const int* name, int nlen, void* oldval, size_t oldlen, const void* newval, size_t newlen) {
    char* pathname = static_cast<char*>(kmalloc(PATH_BUF, gfp_kernel));
    if (!pathname) return -ENOMEM;
    ssize_t result;
    const bin_sysctl_row* row = get_sysctl(name, nlen, pathname, pathname + PATH_BUF);
    if (IS_ERR(row)) {
        result = PTR_ERR(row);
        goto out;
    }
    {
        // The inner block ends the scope of these locals before the out label, since C++ forbids a
        // goto that jumps past an initialisation into its scope.
        int flags;
        if (oldval && oldlen && newval && newlen)
            flags = O_RDWR;
        else if (newval && newlen)
            flags = O_WRONLY;
        else if (oldval && oldlen)
            flags = O_RDONLY;
        else {
            // With neither buffer given the call succeeds without opening the file, though the
            // name has already been looked up.
            result = 0;
            goto out;
        }
        // A directory is never opened: the name is simply incomplete.
        if (row->convert == bin_conv::dir) {
            result = -ENOTDIR;
            goto out;
        }
        vfsmount* mnt = proc_mount_for_sysctl();
        if (IS_ERR(mnt)) {
            result = PTR_ERR(mnt);
            goto out;
        }
        file* f = file_open_root(mnt->mnt_root, mnt, pathname, flags, 0);
        if (IS_ERR(f)) {
            result = PTR_ERR(f);
            goto out;
        }
        result = convert(row, f, oldval, oldlen, newval, newlen);
        ignore_result(filp_close(f, nullptr));
    }
out:
    kfree(pathname);
    return result;
}

// FNV-1a over the name's words.
u32 name_hash(const int* name, int nlen) {
    u32 hash = 0x811c9dc5;
    for (int i = 0; i < nlen; i++) {
        hash ^= static_cast<u32>(name[i]);
        hash *= 0x01000193;
    }
    return hash;
}

void deprecated_sysctl_warning(const int* name, int nlen) {
    // Test and set are one atomic step, so of two callers with the same name only one goes on.
    // Names whose hashes agree modulo 256 share a bit and count as one. A notice dropped by the
    // rate limit below is not retried, as its bit is already set.
    if (test_and_set_bit(name_hash(name, nlen) % 256, warn_once_bitmap)) return;
    // kernel.version is read by every C library's start-up: never noisy.
    if (nlen >= 2 && name[0] == 1 && name[1] == 4) return;
    if (!__printk_ratelimit(__func__)) return;
    // One printk: pieces continued by several can be split by another CPU's line.
    char dotted[CTL_MAXNAME * 12 + 1];
    // An int with its dot takes at most 12 characters, as in -2147483648., which is what dotted is
    // sized for.
    size_t len = 0;
    for (int i = 0; i < nlen && i < CTL_MAXNAME; i++)
        len += scnprintf(dotted + len, sizeof(dotted) - len, "%d.", name[i]);
    // Needed for nlen 0, where the loop never runs and nothing else would terminate the string.
    dotted[len] = '\0';
    printk(KERN_INFO "warning: process `%s' used the deprecated sysctl system call with %s\n", current->comm,
           dotted);
}

}  // namespace

extern "C" long sys_sysctl(__sysctl_args* args) {
    __sysctl_args tmp;
    // The block is copied once, so the checks and the later uses see the same values even if the
    // caller's memory changes.
    if (copy_from_user(&tmp, args, sizeof(tmp))) return -EFAULT;
    if (tmp.oldval && !tmp.oldlenp) return -EFAULT;
    size_t oldlen = 0;
    if (tmp.oldlenp && get_user(oldlen, tmp.oldlenp)) return -EFAULT;
    // Must come before the copy below: name holds CTL_MAXNAME ints, and a negative nlen would turn
    // into a huge size_t.
    if (tmp.nlen < 0 || tmp.nlen > CTL_MAXNAME) return -ENOTDIR;
    int name[CTL_MAXNAME];
    if (copy_from_user(name, tmp.name, sizeof(int) * static_cast<size_t>(tmp.nlen))) return -EFAULT;
    deprecated_sysctl_warning(name, tmp.nlen);

    ssize_t result = binary_sysctl(name, tmp.nlen, tmp.oldval, oldlen, tmp.newval, tmp.newlen);
    if (result >= 0) {
        // On success the count goes out through oldlenp and the call returns 0. On failure oldlen
        // still holds the caller's own number, which is written back unchanged.
        oldlen = static_cast<size_t>(result);
        result = 0;
    }
    if (tmp.oldlenp && put_user(oldlen, tmp.oldlenp)) return -EFAULT;
    return result;
}
