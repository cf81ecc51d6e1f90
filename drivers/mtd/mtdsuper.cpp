// Mounting a file system by flash device: the three ways of naming one, and
// one super block per device and type that holds the device until it goes.
#include <ulvek/export.h>
#include <ulvek/blkdev.h>
#include <ulvek/ctype.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/fs.h>
#include <ulvek/kdev_t.h>
#include <ulvek/kernel.h>
#include <ulvek/mtd/blktrans.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/mtd/super.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

namespace {


int test_mtd_super(super_block* sb, void* data) { return sb->s_mtd == data; }

int set_mtd_super(super_block* sb, void* data) {
    auto* mtd = static_cast<mtd_device*>(data);
    sb->s_mtd = mtd;
    sb->s_dev = MKDEV(MTD_BLOCK_MAJOR, static_cast<unsigned>(mtd->index));
    sb->s_bdi = mtd->backing_device;
    return 0;
}

// Mounts a held device; the reference passes to the super block or is
// dropped.
dentry* mount_held(fs_type* type, int flags, mtd_device* mtd, void* data,
                   int (*fill_super)(super_block*, void*, int)) {
    super_block* sb = sget(type, test_mtd_super, set_mtd_super, flags, mtd);
    if (IS_ERR(sb)) {
        put_mtd_device(mtd);
        return static_cast<dentry*>(static_cast<void*>(sb));
    }
    if (sb->s_root) {
        // Mounted with this type already: that instance holds the device.
        put_mtd_device(mtd);
        return dget(sb->s_root);
    }
    int err = fill_super(sb, data, (flags & MS_SILENT) ? 1 : 0);
    if (err) {
        deactivate_locked_super(sb);  // kill_mtd_super releases the device
        return static_cast<dentry*>(ERR_PTR(err));
    }
    sb->s_flags |= MS_ACTIVE;
    return dget(sb->s_root);
}

}  // namespace

dentry* mount_mtd(fs_type* type, int flags, const char* dev_name, void* data,
                  int (*fill_super)(super_block*, void*, int)) {
    if (!dev_name) return static_cast<dentry*>(ERR_PTR(-EINVAL));
    if (strncmp(dev_name, "mtd", 3) == 0) {
        if (dev_name[3] == ':') {
            mtd_device* mtd = get_mtd_device_nm(dev_name + 4);
            if (!IS_ERR(mtd)) return mount_held(type, flags, mtd, data, fill_super);
            pr_notice("MTD: MTD device with name \"%s\" not found.\n", dev_name + 4);
        } else if (isdigit(dev_name[3])) {
            char* end;
            unsigned long num = simple_strtoul(dev_name + 3, &end, 0);
            if (!*end) {
                // A number no device can have is no device.
                if (num > 0x7fffffffUL) return static_cast<dentry*>(ERR_PTR(-ENODEV));
                mtd_device* mtd = get_mtd_device(nullptr, static_cast<int>(num));
                if (IS_ERR(mtd)) return static_cast<dentry*>(static_cast<void*>(mtd));
                return mount_held(type, flags, mtd, data, fill_super);
            }
        }
    }
    // The path of a block device node: an mtdblock node names its flash
    // device by its minor, without opening the disk.
    bdev* b = lookup_bdev(dev_name);
    if (IS_ERR(b)) return static_cast<dentry*>(static_cast<void*>(b));
    dev_t dev = b->bd_dev;
    bdput(b);
    if (MAJOR(dev) == static_cast<unsigned>(MTD_BLOCK_MAJOR)) {
        mtd_device* mtd = get_mtd_device(nullptr, static_cast<int>(MINOR(dev)));
        if (IS_ERR(mtd)) return static_cast<dentry*>(static_cast<void*>(mtd));
        return mount_held(type, flags, mtd, data, fill_super);
    }
    if (!(flags & MS_SILENT)) pr_notice("MTD: Attempt to mount non-MTD device \"%s\"\n", dev_name);
    return static_cast<dentry*>(ERR_PTR(-EINVAL));
}
EXPORT_SYMBOL(mount_mtd);

void kill_mtd_super(super_block* sb) {
    generic_shutdown_super(sb);
    put_mtd_device(sb->s_mtd);
    sb->s_mtd = nullptr;
}
EXPORT_SYMBOL(kill_mtd_super);
