// Volumes made as ext2 or ext3 mount under those names too ("mount -t
// ext2"), served by this driver. A volume with a feature the older format
// lacks is refused under the older name, so that a mount that tries each
// type in turn names an ext4 volume "ext4".
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/printk.h>

#include "ext4.h"

namespace {

struct older_format {
    fs_type type;
    u32 incompat;   // the incompatible features it knows
    u32 ro_compat;  // and the read-only compatible ones, for writing
};

constexpr u32 kOlderRoCompat = RO_COMPAT_SPARSE_BACKUPS | RO_COMPAT_LARGE_FILES | RO_COMPAT_BTREE_DIRS;

dentry* older_mount(fs_type* type, int flags, const char* dev_name, void* data);

constinit older_format formats[] = {
    {{.name = "ext2", .fs_flags = FS_REQUIRES_DEV, .mount = older_mount, .kill_sb = kill_block_super},
     INCOMPAT_FILETYPE | INCOMPAT_META_BG, kOlderRoCompat},
    {{.name = "ext3", .fs_flags = FS_REQUIRES_DEV, .mount = older_mount, .kill_sb = kill_block_super},
     INCOMPAT_FILETYPE | INCOMPAT_RECOVERY_PENDING | INCOMPAT_META_BG, kOlderRoCompat},
};

// ext4's own mount with the older name's type, so the super block and
// /proc/mounts carry the name the caller asked for.
dentry* older_mount(fs_type* type, int flags, const char* dev_name, void* data) {
    const older_format* f = container_of(type, older_format, type);
    fs_type* ext4 = get_fs_type("ext4");
    if (!ext4) return ERR_PTR<dentry>(-ENODEV);
    dentry* root = ext4->mount(type, flags, dev_name, data);
    put_filesystem(ext4);
    if (IS_ERR(root)) return root;
    super_block* sb = root->d_sb;
    const ext4_disk_super* es = EXT4_SB(sb)->s_es;
    if ((es->s_feature_incompat & ~f->incompat) ||
        (!(sb->s_flags & MS_RDONLY) && (es->s_feature_ro_compat & ~f->ro_compat))) {
        ext4_msg(sb, KERN_ERR, "couldn't mount as %s due to feature incompatibilities", type->name);
        dput(root);
        deactivate_locked_super(sb);
        return ERR_PTR<dentry>(-EINVAL);
    }
    return root;
}

int ext4_init_older_names() {
    int err = 0;
    for (older_format& f : formats)
        if (!err) err = register_filesystem(&f.type);
    return err;
}

}  // namespace

late_initcall(ext4_init_older_names);
