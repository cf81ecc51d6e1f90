// Volumes made as ext2 or ext3 mount under those names too ("mount -t
// ext2"), served by this driver as it stands: their features are a subset
// of ext4's, and a program naming the older type should not need to know.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>

namespace {

// ext4's own mount, with the older name's type, so the super block and
// /proc/mounts carry the name the caller asked for.
dentry* older_mount(fs_type* type, int flags, const char* dev_name, void* data) {
    fs_type* ext4 = get_fs_type("ext4");
    if (!ext4) return ERR_PTR<dentry>(-ENODEV);
    dentry* root = ext4->mount(type, flags, dev_name, data);
    put_filesystem(ext4);
    return root;
}

constinit fs_type ext2_fs_type = {
    .name = "ext2",
    .fs_flags = FS_REQUIRES_DEV,
    .mount = older_mount,
    .kill_sb = kill_block_super,
};

constinit fs_type ext3_fs_type = {
    .name = "ext3",
    .fs_flags = FS_REQUIRES_DEV,
    .mount = older_mount,
    .kill_sb = kill_block_super,
};

int ext4_init_older_names() {
    int err = register_filesystem(&ext2_fs_type);
    if (!err) err = register_filesystem(&ext3_fs_type);
    return err;
}

}  // namespace

late_initcall(ext4_init_older_names);
