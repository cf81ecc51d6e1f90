// ramfs: files that live only in the page and dentry caches.
#include <asm/bitops.h>
#include <ulvek/splice.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kstrtox.h>
#include <ulvek/mount.h>
#include <ulvek/printk.h>
#include <ulvek/ramfs.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>

#include "../internal.h"
#include "../libfs.h"

namespace {

// Implements a file system with no backing store: file data stays in page cache pages that are
// never written out, and names stay in pinned dentries. Mounting runs ramfs_fill_super, which
// parses the options and builds the root; later objects come from ramfs_get_inode through the
// directory operations, and most other work is left to the shared simple_ and generic_ helpers.
// Each new name takes an extra dentry reference, dropped by unlinking or, for what remains, at
// unmount.
constexpr unsigned long RAMFS_MAGIC = 0x858458F6;
constexpr u16 RAMFS_DEFAULT_MODE = 0755;

struct ramfs_mount_opts {
    u16 mode;
};

struct ramfs_fs_info {
    ramfs_mount_opts mount_opts;
};

const address_space_ops ramfs_aops = {
    .readpage = simple_readpage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

const file_operations ramfs_file_operations = {
    .llseek = generic_file_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = generic_file_mmap,
    .fsync = noop_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

const inode_operations ramfs_file_inode_operations = {
    .setattr = simple_setattr,
    .getattr = simple_getattr,
};

// Declared ahead because ramfs_get_inode needs the directory table, whose create operations in
// turn call ramfs_get_inode.
extern const inode_operations ramfs_dir_inode_operations;
extern const super_operations ramfs_ops;

}  // namespace

// Makes an inode of any type, not yet tied to a name. dir is null for the root, which has no
// parent to inherit from; the result is null when no inode can be allocated.
inode* ramfs_get_inode(super_block* sb, const inode* dir, u16 mode, dev_t dev) {
    inode* i = new_inode(sb);
    if (!i) return nullptr;
    i->i_ino = get_next_ino();
    inode_init_owner(i, dir, mode);
    i->i_mapping->a_ops = &ramfs_aops;
    mapping_set_gfp_mask(i->i_mapping, gfp_kernel | gfp_hardwall | gfp_zone_high);
    // The only copy of the data: never reclaimed.
    set_bit(AS_UNEVICTABLE, &i->i_mapping->flags);
    i->i_atime = i->i_mtime = i->i_ctime = current_fs_time(sb);
    switch (mode & S_IFMT) {
    case S_IFREG:
        i->i_op = &ramfs_file_inode_operations;
        i->i_fop = &ramfs_file_operations;
        break;
    case S_IFDIR:
        i->i_op = &ramfs_dir_inode_operations;
        i->i_fop = &simple_dir_operations;
        inc_nlink(i);  // "." as well as the name in the parent
        break;
    case S_IFLNK:
        i->i_op = &page_symlink_inode_operations;
        break;
    // Device nodes, FIFOs and sockets; this is the one case that uses dev.
    default:
        init_special_inode(i, mode, dev);
        break;
    }
    return i;
}

namespace {

int ramfs_mknod(inode* dir, dentry* d, u16 mode, dev_t dev) {
    inode* i = ramfs_get_inode(dir->i_sb, dir, mode, dev);
    if (!i) return -ENOSPC;
    d_instantiate(d, i);
    dget(d);  // the only copy of the data: pinned until unlinked
    dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
    return 0;
}

int ramfs_mkdir(inode* dir, dentry* d, u16 mode) {
    int retval = ramfs_mknod(dir, d, mode | S_IFDIR, 0);
    // The child's ".." is a link to the parent, so the count rises only once the child exists.
    if (!retval) inc_nlink(dir);
    return retval;
}

int ramfs_create(inode* dir, dentry* d, u16 mode, bool) { return ramfs_mknod(dir, d, mode | S_IFREG, 0); }

int ramfs_symlink(inode* dir, dentry* d, const char* symname) {
    inode* i = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
    if (!i) return -ENOSPC;
    // The extra byte stores the terminating zero: the target "abc" takes 4 bytes.
    int error = page_symlink(i, symname, strlen(symname) + 1);
    if (error) {
        // No dentry holds the inode yet, so this drops its last reference and frees it.
        iput(i);
        return error;
    }
    d_instantiate(d, i);
    dget(d);
    dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
    return 0;
}

const inode_operations ramfs_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = ramfs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_symlink,
    .mkdir = ramfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_mknod,
    .rename2 = simple_rename,
};

// An inode goes as soon as its last reference does, since there is no disk copy to cache for. The
// options shown are the string ramfs_fill_super saved.
const super_operations ramfs_ops = {
    .drop_inode = generic_delete_inode,
    .statfs = simple_statfs,
    .show_options = generic_show_options,
};

// "mode=<octal>" sets the root's permissions; other options are ignored.
int ramfs_parse_options(char* data, ramfs_mount_opts* opts) {
    opts->mode = RAMFS_DEFAULT_MODE;
    while (data && *data) {
        char* p = data;
        char* comma = strchr(data, ',');
        if (comma) {
            *comma = 0;
            data = comma + 1;
        } else {
            data = nullptr;
        }
        // Empty items are passed over: "a,,mode=700" skips "a" as unknown, then the empty piece,
        // then sets 0700. If mode is repeated, the last one wins.
        if (!*p) continue;
        if (strncmp(p, "mode=", 5) == 0) {
            unsigned int mode;
            if (kstrtouint(p + 5, 8, &mode)) return -EINVAL;
            // The mask keeps the permission, setuid, setgid and sticky bits, so file type bits
            // cannot get in: "mode=40700" gives 0700. A digit such as 9 has already failed the
            // octal parse.
            opts->mode = mode & S_IALLUGO;
        }
    }
    return 0;
}

}  // namespace

int ramfs_fill_super(super_block* sb, void* data, int) {
    // Kept before parsing cuts the string at its commas.
    save_mount_options(sb, static_cast<char*>(data));
    auto* fsi = static_cast<ramfs_fs_info*>(kzalloc(sizeof(ramfs_fs_info), GFP_KERNEL));
    // Stored before any check, so that when a later step fails, ramfs_kill_sb finds it and frees
    // it; the error returns need no cleanup of their own.
    sb->s_fs_info = fsi;
    if (!fsi) return -ENOMEM;
    int err = ramfs_parse_options(static_cast<char*>(data), &fsi->mount_opts);
    if (err) return err;
    sb->s_maxbytes = MAX_LFS_FILESIZE;
    sb->s_blocksize = PAGE_CACHE_SIZE;
    sb->s_blocksize_bits = PAGE_CACHE_SHIFT;
    sb->s_magic = RAMFS_MAGIC;
    sb->s_op = &ramfs_ops;
    sb->s_time_gran = 1;
    inode* i = ramfs_get_inode(sb, nullptr, S_IFDIR | fsi->mount_opts.mode, 0);
    sb->s_root = d_make_root(i);
    // d_make_root takes a null inode and returns null, so this one test also covers a failed
    // ramfs_get_inode.
    return sb->s_root ? 0 : -ENOMEM;
}

namespace {

dentry* ramfs_mount(fs_type* type, int flags, const char*, void* data) {
    return mount_nodev(type, flags, data, ramfs_fill_super);
}

void ramfs_kill_sb(super_block* sb) {
    kfree(sb->s_fs_info);
    // Drops the extra references that ramfs_mknod and ramfs_symlink took on names still present; a
    // plain unmount would find those dentries busy.
    kill_litter_super(sb);
}

fs_type ramfs_fs_type = {
    .name = "ramfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = ramfs_mount,
    .kill_sb = ramfs_kill_sb,
};

}  // namespace

int init_ramfs_fs() {
    static unsigned long once;
    // The first call registers; any later call returns 0 without registering the same type twice.
    if (test_and_set_bit(0, &once)) return 0;
    return register_filesystem(&ramfs_fs_type);
}
fs_initcall(init_ramfs_fs);

