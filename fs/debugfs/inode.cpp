// debugfs: the file-system type with its single super block and mount
// options, the internal mount that exists while entries do, and creation,
// removal and rename of entries.
#include <ulvek/bug.h>
#include <ulvek/debugfs.h>
#include <ulvek/fs.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fsnotify.h>
#include <ulvek/init.h>
#include <ulvek/kobject.h>
#include <ulvek/ksysfs.h>
#include <ulvek/mount.h>
#include <ulvek/namei.h>
#include <ulvek/parser.h>
#include <ulvek/printk.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include "../libfs.h"
#include "internal.h"

int sync_filesystem(super_block* sb);

namespace {

constexpr unsigned long DEBUGFS_MAGIC = 0x64626720;
constexpr u16 DEBUGFS_DEFAULT_MODE = 0700;

constinit vfsmount* debugfs_mount;
constinit int debugfs_mount_count;
constinit bool debugfs_registered;

struct debugfs_options {
    u32 uid;
    u32 gid;
    u16 mode;
};

struct debugfs_fs_info {
    debugfs_options mount_opts;
};

enum { Opt_uid, Opt_gid, Opt_mode, Opt_err };

constexpr option_pattern tokens[] = {
    {Opt_uid, "uid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_mode, "mode=%o"},
    {Opt_err, nullptr},
};

int debugfs_parse_options(char* data, debugfs_options* opts) {
    opts->mode = DEBUGFS_DEFAULT_MODE;
    char* p;
    while (data && (p = strsep(&data, ",")) != nullptr) {
        if (!*p) continue;
        substring args[MAX_OPT_ARGS];
        int option;
        switch (match_token(p, tokens, args)) {
        case Opt_uid:
            if (match_int(&args[0], &option) || option == -1) return -EINVAL;
            opts->uid = static_cast<u32>(option);
            break;
        case Opt_gid:
            if (match_int(&args[0], &option) || option == -1) return -EINVAL;
            opts->gid = static_cast<u32>(option);
            break;
        case Opt_mode:
            if (match_octal(&args[0], &option)) return -EINVAL;
            opts->mode = static_cast<u16>(option & S_IALLUGO);
            break;
        default:
            break;  // other options are not ours
        }
    }
    return 0;
}

void debugfs_apply_options(super_block* sb) {
    auto* fsi = static_cast<debugfs_fs_info*>(sb->s_fs_info);
    inode* i = sb->s_root->d_inode;
    i->i_mode = static_cast<u16>((i->i_mode & ~S_IALLUGO) | fsi->mount_opts.mode);
    i->i_uid = fsi->mount_opts.uid;
    i->i_gid = fsi->mount_opts.gid;
}

int debugfs_remount(super_block* sb, int*, char* data) {
    auto* fsi = static_cast<debugfs_fs_info*>(sb->s_fs_info);
    ignore_result(sync_filesystem(sb));
    int err = debugfs_parse_options(data, &fsi->mount_opts);
    if (err) return err;
    debugfs_apply_options(sb);
    return 0;
}

int debugfs_show_options(seq_file* m, dentry* root) {
    auto* fsi = static_cast<debugfs_fs_info*>(root->d_sb->s_fs_info);
    const debugfs_options* opts = &fsi->mount_opts;
    if (opts->uid) seq_printf(m, ",uid=%u", opts->uid);
    if (opts->gid) seq_printf(m, ",gid=%u", opts->gid);
    if (opts->mode != DEBUGFS_DEFAULT_MODE) seq_printf(m, ",mode=%o", opts->mode);
    return 0;
}

void debugfs_evict_inode(inode* i) {
    truncate_inode_pages_final(&i->i_data);
    clear_inode(i);
    if (S_ISLNK(i->i_mode)) kfree(i->i_link);
    debugfs_free_private(i);
}

void debugfs_put_super(super_block* sb) { kfree(sb->s_fs_info); }

const super_operations debugfs_super_operations = {
    .evict_inode = debugfs_evict_inode,
    .put_super = debugfs_put_super,
    .statfs = simple_statfs,
    .remount_fs = debugfs_remount,
    .show_options = debugfs_show_options,
};

vfsmount* debugfs_automount(path* p) {
    auto f = reinterpret_cast<vfsmount* (*)(void*)>(p->dentry->d_fsdata);
    return f(p->dentry->d_inode->i_private);
}

const dentry_operations debugfs_dops = {
    .d_delete = always_delete_dentry,
    .d_automount = debugfs_automount,
};

int debug_fill_super(super_block* sb, void* data, int) {
    static const simple_file_entry debug_files[] = {{""}};
    auto* fsi = static_cast<debugfs_fs_info*>(kzalloc(sizeof(debugfs_fs_info), GFP_KERNEL));
    sb->s_fs_info = fsi;
    if (!fsi) return -ENOMEM;
    int err = debugfs_parse_options(static_cast<char*>(data), &fsi->mount_opts);
    if (err) return err;
    err = simple_fill_super(sb, DEBUGFS_MAGIC, debug_files);
    if (err) return err;
    sb->s_op = &debugfs_super_operations;
    sb->s_d_op = &debugfs_dops;
    debugfs_apply_options(sb);
    return 0;
}

dentry* debug_mount(fs_type* type, int flags, const char*, void* data) {
    return mount_single(type, flags, data, debug_fill_super);
}

constinit fs_type debug_fs_type = {
    .name = "debugfs",
    .mount = debug_mount,
    .kill_sb = kill_litter_super,
};

// Looks the name up under the parent with the parent locked and a hold on
// the internal mount; a positive dentry or an error ends the creation.
dentry* start_creating(const char* name, dentry* parent) {
    if (simple_pin_fs(&debug_fs_type, &debugfs_mount, &debugfs_mount_count)) return nullptr;
    if (!parent) parent = debugfs_mount->mnt_root;
    mutex_lock(&parent->d_inode->i_mutex);
    dentry* d = lookup_one_len(name, parent, static_cast<int>(strlen(name)));
    if (!IS_ERR(d) && d->d_inode) {
        dput(d);
        d = ERR_PTR<dentry>(-EEXIST);
    }
    if (IS_ERR(d)) {
        mutex_unlock(&parent->d_inode->i_mutex);
        simple_release_fs(&debugfs_mount, &debugfs_mount_count);
        return nullptr;
    }
    return d;
}

dentry* failed_creating(dentry* d) {
    mutex_unlock(&d->d_parent->d_inode->i_mutex);
    dput(d);
    simple_release_fs(&debugfs_mount, &debugfs_mount_count);
    return nullptr;
}

dentry* end_creating(dentry* d) {
    mutex_unlock(&d->d_parent->d_inode->i_mutex);
    return d;
}

inode* debugfs_get_inode(super_block* sb) {
    inode* i = new_inode(sb);
    if (i) {
        i->i_ino = get_next_ino();
        i->i_atime = i->i_mtime = i->i_ctime = current_fs_time(sb);
    }
    return i;
}

bool debugfs_positive(const dentry* d) { return d->d_inode && !d_unhashed(d); }

// Removes one entry; true when it went (its hold is then given back).
bool __debugfs_remove(dentry* d, dentry* parent) {
    if (!debugfs_positive(d)) return false;
    dget(d);
    int ret = d_is_dir(d) ? simple_rmdir(parent->d_inode, d) : simple_unlink(parent->d_inode, d);
    if (!ret) d_delete(d);
    dput(d);
    return ret == 0;
}

}  // namespace

dentry* debugfs_create_file(const char* name, u16 mode, dentry* parent, void* data, const file_operations* fops) {
    if (!(mode & S_IFMT)) mode |= S_IFREG;
    BUG_ON(!S_ISREG(mode));
    dentry* d = start_creating(name, parent);
    if (!d) return nullptr;
    inode* i = debugfs_get_inode(d->d_sb);
    if (!i) return failed_creating(d);
    i->i_mode = mode;
    i->i_private = data;
    i->i_fop = fops ? fops : &debugfs_file_operations;
    d_instantiate(d, i);
    fsnotify_create(d->d_parent->d_inode, d);
    return end_creating(d);
}

dentry* debugfs_create_file_size(const char* name, u16 mode, dentry* parent, void* data,
                                 const file_operations* fops, loff_t file_size) {
    dentry* d = debugfs_create_file(name, mode, parent, data, fops);
    if (d) d->d_inode->i_size = file_size;
    return d;
}

dentry* debugfs_create_dir(const char* name, dentry* parent) {
    dentry* d = start_creating(name, parent);
    if (!d) return nullptr;
    inode* i = debugfs_get_inode(d->d_sb);
    if (!i) return failed_creating(d);
    i->i_mode = S_IFDIR | S_IRWXU | S_IRUGO | S_IXUGO;
    i->i_op = &simple_dir_inode_operations;
    i->i_fop = &simple_dir_operations;
    inc_nlink(i);  // "." in the new directory
    d_instantiate(d, i);
    inc_nlink(d->d_parent->d_inode);
    fsnotify_mkdir(d->d_parent->d_inode, d);
    return end_creating(d);
}

dentry* debugfs_create_automount(const char* name, dentry* parent, vfsmount* (*f)(void*), void* data) {
    dentry* d = start_creating(name, parent);
    if (!d) return nullptr;
    inode* i = debugfs_get_inode(d->d_sb);
    if (!i) return failed_creating(d);
    i->i_mode = S_IFDIR | S_IRWXU | S_IRUGO | S_IXUGO;
    i->i_flags |= S_AUTOMOUNT;
    i->i_private = data;
    d->d_fsdata = reinterpret_cast<void*>(f);
    inc_nlink(i);
    d_instantiate(d, i);
    inc_nlink(d->d_parent->d_inode);
    fsnotify_mkdir(d->d_parent->d_inode, d);
    return end_creating(d);
}

dentry* debugfs_create_symlink(const char* name, dentry* parent, const char* target) {
    char* link = kstrdup(target, GFP_KERNEL);
    if (!link) return nullptr;
    dentry* d = start_creating(name, parent);
    if (!d) {
        kfree(link);
        return nullptr;
    }
    inode* i = debugfs_get_inode(d->d_sb);
    if (!i) {
        kfree(link);
        return failed_creating(d);
    }
    i->i_mode = S_IFLNK | S_IRWXUGO;
    i->i_op = &debugfs_link_operations;
    i->i_link = link;
    d_instantiate(d, i);
    fsnotify_create(d->d_parent->d_inode, d);
    return end_creating(d);
}

void debugfs_remove(dentry* d) {
    if (IS_ERR_OR_NULL(d)) return;
    dentry* parent = d->d_parent;
    if (!parent || !parent->d_inode) return;
    mutex_lock(&parent->d_inode->i_mutex);
    bool removed = __debugfs_remove(d, parent);
    mutex_unlock(&parent->d_inode->i_mutex);
    if (removed) simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}

void debugfs_remove_recursive(dentry* d) {
    if (IS_ERR_OR_NULL(d) || !d->d_parent || !d->d_parent->d_inode) return;
    dentry* parent = d;
down:
    mutex_lock(&parent->d_inode->i_mutex);
loop:
    // The child list may change whenever the lock is dropped: rescan.
    spin_lock(&parent->d_lock);
    dentry* child;
    list_for_each_entry(child, &parent->d_subdirs, d_child) {
        if (!debugfs_positive(child)) continue;
        if (!list_empty(&child->d_subdirs)) {
            spin_unlock(&parent->d_lock);
            mutex_unlock(&parent->d_inode->i_mutex);
            parent = child;
            goto down;
        }
        spin_unlock(&parent->d_lock);
        if (__debugfs_remove(child, parent)) simple_release_fs(&debugfs_mount, &debugfs_mount_count);
        goto loop;
    }
    spin_unlock(&parent->d_lock);
    mutex_unlock(&parent->d_inode->i_mutex);
    child = parent;
    parent = parent->d_parent;
    mutex_lock(&parent->d_inode->i_mutex);
    if (child != d) {
        if (__debugfs_remove(child, parent)) simple_release_fs(&debugfs_mount, &debugfs_mount_count);
        goto loop;
    }
    bool removed = __debugfs_remove(child, parent);
    mutex_unlock(&parent->d_inode->i_mutex);
    if (removed) simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}

dentry* debugfs_rename(dentry* old_dir, dentry* old_dentry, dentry* new_dir, const char* new_name) {
    dentry* trap = lock_rename(new_dir, old_dir);
    dentry* d = nullptr;
    if (!old_dir->d_inode || !new_dir->d_inode || !old_dentry->d_inode || old_dentry == trap ||
        d_mountpoint(old_dentry))
        goto exit;
    d = lookup_one_len(new_name, new_dir, static_cast<int>(strlen(new_name)));
    if (IS_ERR(d) || d == trap || d->d_inode) {
        if (!IS_ERR(d)) dput(d);
        d = nullptr;
        goto exit;
    }
    {
        // The old name, for the watchers, outlives the move.
        unsigned char old_name[NAME_MAX + 1];
        u32 old_len = old_dentry->d_name.len;
        memcpy(old_name, old_dentry->d_name.name, old_len);
        old_name[old_len] = 0;
        if (simple_rename(old_dir->d_inode, old_dentry, new_dir->d_inode, d, 0)) {
            dput(d);
            d = nullptr;
            goto exit;
        }
        d_move(old_dentry, d);
        fsnotify_move(old_dir->d_inode, new_dir->d_inode, old_name, d_is_dir(old_dentry), nullptr, old_dentry);
        dput(d);
        d = old_dentry;
    }
exit:
    unlock_rename(new_dir, old_dir);
    return d;
}

bool debugfs_initialized() { return debugfs_registered; }

namespace {

constinit kobject* debug_kobj;

int __init debugfs_init() {
    // /sys/kernel/debug is where it is mounted: an empty directory of
    // sysfs, there before any user mounts anything.
    debug_kobj = kernel_kobj ? kobject_create_and_add("debug", kernel_kobj) : nullptr;
    if (!debug_kobj) return -EINVAL;
    int retval = register_filesystem(&debug_fs_type);
    if (retval) {
        kobject_put(debug_kobj);
        debug_kobj = nullptr;
        return retval;
    }
    debugfs_registered = true;
    return 0;
}

}  // namespace

core_initcall(debugfs_init);
