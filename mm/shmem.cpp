// tmpfs, the file-system side: mounts and their limits, inodes and their
// budget, directory operations, size changes, eviction, unlinked files for
// shared memory, and start-up. The pages of the files are shmem_page.cpp's.
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/math64.h>
#include <ulvek/mm.h>
#include <ulvek/fs.h>
#include <ulvek/mount.h>
#include <ulvek/namei.h>
#include <ulvek/exportfs.h>
#include <ulvek/posix_acl.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>

#include "../fs/libfs.h"
#include "memory_internal.h"
#include "shmem_internal.h"
#include "vma_internal.h"

constinit vfsmount* shm_mnt = nullptr;

namespace {

constinit kmem_cache* shmem_inode_cachep = nullptr;

extern const super_operations shmem_ops;
extern const inode_operations shmem_inode_operations;
extern const inode_operations shmem_dir_inode_operations;
extern const inode_operations shmem_special_inode_operations;
extern const inode_operations shmem_short_symlink_operations;
extern const inode_operations shmem_symlink_inode_operations;

unsigned long shmem_default_limit() { return totalram_pages / 2; }

// ---- commit accounting of files without the no-reserve flag ----

unsigned long size_pages(loff_t size) { return static_cast<unsigned long>((size + PAGE_SIZE - 1) >> PAGE_SHIFT); }

int shmem_acct_size(unsigned long flags, loff_t size) {
    if (flags & AREA_NO_RESERVE) return 0;
    return vm_enough_memory_mm(current->mm, size_pages(size)) ? -ENOMEM : 0;
}

void shmem_unacct_size(unsigned long flags, loff_t size) {
    if (!(flags & AREA_NO_RESERVE)) vm_unacct_memory(size_pages(size));
}

int shmem_reacct_size(unsigned long flags, loff_t oldsize, loff_t newsize) {
    if (flags & AREA_NO_RESERVE) return 0;
    unsigned long o = size_pages(oldsize), n = size_pages(newsize);
    if (n > o) return vm_enough_memory_mm(current->mm, n - o) ? -ENOMEM : 0;
    if (n < o) vm_unacct_memory(o - n);
    return 0;
}

// ---- the inode budget ----

int shmem_reserve_inode(super_block* sb) {
    shmem_mount_info* sbinfo = SHMEM_SB(sb);
    if (!sbinfo->inode_limit) return 0;
    spin_guard g(&sbinfo->limits_lock);
    if (!sbinfo->inodes_left) return -ENOSPC;
    sbinfo->inodes_left--;
    return 0;
}

void shmem_free_inode(super_block* sb) {
    shmem_mount_info* sbinfo = SHMEM_SB(sb);
    if (!sbinfo->inode_limit) return;
    spin_guard g(&sbinfo->limits_lock);
    sbinfo->inodes_left++;
}

// ---- inodes ----

void shmem_init_inode(void* obj) {
    auto* info = static_cast<shmem_inode*>(obj);
    spin_lock_init(&info->lock);
    inode_init_once(&info->vfs_inode);
}

inode* shmem_alloc_inode(super_block*) {
    auto* info = static_cast<shmem_inode*>(kmem_cache_alloc(shmem_inode_cachep, gfp_kernel));
    return info ? &info->vfs_inode : nullptr;
}

void shmem_destroy_callback(rcu_callback* head) {
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(shmem_inode_cachep, SHMEM_I(i));
}

void shmem_destroy_inode(inode* i) { call_rcu(&i->i_rcu, shmem_destroy_callback); }

inode* shmem_get_inode(super_block* sb, const inode* dir, u16 mode, dev_t dev, unsigned long flags) {
    if (shmem_reserve_inode(sb)) return nullptr;
    inode* i = new_inode(sb);
    if (!i) {
        shmem_free_inode(sb);
        return nullptr;
    }
    i->i_ino = get_next_ino();
    inode_init_owner(i, dir, mode);
    i->i_blocks = 0;
    i->i_atime = i->i_mtime = i->i_ctime = current_fs_time(sb);
    i->i_generation = static_cast<u32>(get_seconds());
    shmem_inode* info = SHMEM_I(i);
    info->seals = seal_no_more_seals;
    info->flags = flags & AREA_NO_RESERVE;
    info->allocated_pages = 0;
    info->swapped_pages = 0;
    INIT_LIST_HEAD(&info->swaplist_link);
    simple_xattrs_init(&info->xattrs);
    cache_no_acl(i);
    mapping_set_gfp_mask(i->i_mapping, gfp_highuser_movable);
    switch (mode & S_IFMT) {
    case S_IFREG:
        i->i_mapping->a_ops = &shmem_aops;
        i->i_op = &shmem_inode_operations;
        i->i_fop = &shmem_file_operations;
        break;
    case S_IFDIR:
        inc_nlink(i);
        i->i_size = BOGO_DIR_SIZE;
        i->i_op = &shmem_dir_inode_operations;
        i->i_fop = &simple_dir_operations;
        break;
    case S_IFLNK:
        break;  // the symlink code finishes it
    default:
        i->i_op = &shmem_special_inode_operations;
        init_special_inode(i, mode, dev);
        break;
    }
    return i;
}

void dir_changed(inode* dir, loff_t delta) {
    dir->i_size += delta;
    dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
}

// ---- directory operations ----

int shmem_mknod(inode* dir, dentry* d, u16 mode, dev_t dev) {
    inode* i = shmem_get_inode(dir->i_sb, dir, mode, dev, AREA_NO_RESERVE);
    if (!i) return -ENOSPC;
    // The directory's default ACL, or else the umask, shapes the new mode.
    if (int err = simple_acl_create(dir, i)) {
        iput(i);
        return err;
    }
    dir_changed(dir, BOGO_DIRENT_SIZE);
    d_instantiate(d, i);
    dget(d);  // the entry is the only record of the name: pinned until unlinked
    return 0;
}

int shmem_create(inode* dir, dentry* d, u16 mode, bool) { return shmem_mknod(dir, d, mode | S_IFREG, 0); }

int shmem_mkdir(inode* dir, dentry* d, u16 mode) {
    int err = shmem_mknod(dir, d, mode | S_IFDIR, 0);
    if (!err) inc_nlink(dir);
    return err;
}

int shmem_tmpfile(inode* dir, dentry* d, u16 mode) {
    inode* i = shmem_get_inode(dir->i_sb, dir, mode, 0, AREA_NO_RESERVE);
    if (!i) return -ENOSPC;
    if (int err = simple_acl_create(dir, i)) {
        iput(i);
        return err;
    }
    d_tmpfile(d, i);
    return 0;
}

int shmem_link(dentry* old_dentry, inode* dir, dentry* d) {
    inode* i = old_dentry->d_inode;
    // Hard links take from the inode budget too.
    if (int err = shmem_reserve_inode(i->i_sb)) return err;
    dir_changed(dir, BOGO_DIRENT_SIZE);
    i->i_ctime = dir->i_ctime;
    inc_nlink(i);
    ihold(i);
    dget(d);
    d_instantiate(d, i);
    return 0;
}

int shmem_unlink(inode* dir, dentry* d) {
    inode* i = d->d_inode;
    if (i->i_nlink > 1 && !S_ISDIR(i->i_mode)) shmem_free_inode(i->i_sb);
    dir_changed(dir, -BOGO_DIRENT_SIZE);
    i->i_ctime = dir->i_ctime;
    drop_nlink(i);
    dput(d);
    return 0;
}

int shmem_rmdir(inode* dir, dentry* d) {
    if (!simple_empty(d)) return -ENOTEMPTY;
    drop_nlink(d->d_inode);
    drop_nlink(dir);
    return shmem_unlink(dir, d);
}

// A whiteout under the old name: a character device 0 without permission
// bits, hashed beside the old entry until the rename moves that one away.
int shmem_whiteout(inode* old_dir, dentry* old_dentry) {
    dentry* w = d_alloc(old_dentry->d_parent, &old_dentry->d_name);
    if (!w) return -ENOMEM;
    int err = shmem_mknod(old_dir, w, S_IFCHR, 0);
    if (!err) d_rehash(w);
    dput(w);
    return err;
}

int shmem_rename2(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry, unsigned flags) {
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT)) return -EINVAL;
    inode* i = old_dentry->d_inode;
    timespec now = current_fs_time(old_dir->i_sb);
    if (flags & RENAME_EXCHANGE) {
        bool old_is_dir = d_is_dir(old_dentry), new_is_dir = d_is_dir(new_dentry);
        if (old_dir != new_dir && old_is_dir != new_is_dir) {
            if (old_is_dir) {
                drop_nlink(old_dir);
                inc_nlink(new_dir);
            } else {
                drop_nlink(new_dir);
                inc_nlink(old_dir);
            }
        }
        old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = now;
        i->i_ctime = new_dentry->d_inode->i_ctime = now;
        return 0;
    }
    if (!simple_empty(new_dentry)) return -ENOTEMPTY;
    if (flags & RENAME_WHITEOUT) {
        int err = shmem_whiteout(old_dir, old_dentry);
        if (err) return err;
    }
    bool is_dir = d_is_dir(old_dentry);
    if (new_dentry->d_inode) {
        ignore_result(shmem_unlink(new_dir, new_dentry));
        if (is_dir) {
            drop_nlink(new_dentry->d_inode);
            drop_nlink(old_dir);
        }
    } else if (is_dir) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    old_dir->i_size -= BOGO_DIRENT_SIZE;
    new_dir->i_size += BOGO_DIRENT_SIZE;
    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = i->i_ctime = now;
    return 0;
}

// Targets up to this long (with the terminating zero) live in the inode.
constexpr size_t SHORT_SYMLINK_LEN = 128;

int shmem_symlink(inode* dir, dentry* d, const char* symname) {
    size_t len = strlen(symname) + 1;
    if (len > PAGE_SIZE) return -ENAMETOOLONG;
    inode* i = shmem_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0, AREA_NO_RESERVE);
    if (!i) return -ENOSPC;
    i->i_size = len - 1;
    if (len <= SHORT_SYMLINK_LEN) {
        i->i_link = static_cast<char*>(kmemdup(symname, len, gfp_kernel));
        if (!i->i_link) {
            iput(i);
            return -ENOMEM;
        }
        i->i_op = &shmem_short_symlink_operations;
    } else {
        i->i_mapping->a_ops = &shmem_aops;
        page* p;
        int err = shmem_getpage_gfp(i, 0, &p, GETPAGE_WRITE, mapping_gfp_mask(i->i_mapping), nullptr);
        if (err) {
            iput(i);
            return err;
        }
        memcpy(page_address(p), symname, len);
        SetPageFlag(p, PG_uptodate);
        SetPageFlag(p, PG_dirty);
        unlock_page(p);
        page_cache_release(p);
        i->i_op = &shmem_symlink_inode_operations;
    }
    dir_changed(dir, BOGO_DIRENT_SIZE);
    d_instantiate(d, i);
    dget(d);
    return 0;
}

const char* shmem_follow_link(dentry* d, void** cookie) {
    page* p = nullptr;
    int err = shmem_getpage_gfp(d->d_inode, 0, &p, GETPAGE_READ, gfp_kernel, nullptr);
    if (err) return static_cast<const char*>(ERR_PTR(err));
    if (!p) return static_cast<const char*>(ERR_PTR(-EIO));
    unlock_page(p);
    *cookie = p;
    return static_cast<const char*>(page_address(p));
}

void shmem_put_link(inode*, void* cookie) {
    auto* p = static_cast<page*>(cookie);
    if (IS_ERR_OR_NULL(p)) return;
    SetPageFlag(p, PG_referenced);
    page_cache_release(p);
}

// ---- attributes ----

int shmem_setattr(dentry* d, iattr* attr) {
    inode* i = d->d_inode;
    shmem_inode* info = SHMEM_I(i);
    int err = inode_change_ok(i, attr);
    if (err) return err;
    if (S_ISREG(i->i_mode) && (attr->ia_valid & ATTR_SIZE)) {
        loff_t oldsize = i_size_read(i), newsize = attr->ia_size;
        if ((newsize < oldsize && (info->seals & seal_no_shrink)) ||
            (newsize > oldsize && (info->seals & seal_no_grow)))
            return -EPERM;
        if (newsize != oldsize) {
            err = shmem_reacct_size(info->flags, oldsize, newsize);
            if (err) return err;
            i_size_write(i, newsize);
            i->i_ctime = i->i_mtime = current_fs_time(i->i_sb);
        }
        if (newsize <= oldsize) {
            loff_t holebegin = PAGE_ALIGN(newsize);
            if (oldsize > holebegin) shmem_unmap_range(i, holebegin, 0, true);
            shmem_truncate_range(i, newsize, -1);
            // A racing fault may have made a private copy meanwhile.
            if (oldsize > holebegin) shmem_unmap_range(i, holebegin, 0, true);
        }
    }
    attr->ia_valid &= ~ATTR_SIZE;
    setattr_copy(i, attr);
    // The access ACL follows the new permission bits.
    if (attr->ia_valid & ATTR_MODE) err = posix_acl_chmod(i, i->i_mode);
    return err;
}

// ---- extended attributes ----

// "system." names are the ACL handlers'; "security." and "trusted." ones
// (with something after the prefix) live in the inode's list.
int shmem_xattr_validate(const char* name) {
    struct {
        const char* prefix;
        size_t len;
    } const arr[] = {
        {XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN},
        {XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN},
    };
    for (const auto& a : arr) {
        if (!strncmp(name, a.prefix, a.len)) return name[a.len] ? 0 : -EINVAL;
    }
    return -EOPNOTSUPP;
}

bool is_system_name(const char* name) { return !strncmp(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN); }

ssize_t shmem_getxattr(dentry* d, const char* name, void* buffer, size_t size) {
    if (is_system_name(name)) return generic_getxattr(d, name, buffer, size);
    if (int err = shmem_xattr_validate(name)) return err;
    return simple_xattr_get(&SHMEM_I(d->d_inode)->xattrs, name, buffer, size);
}

int shmem_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags) {
    if (is_system_name(name)) return generic_setxattr(d, name, value, size, flags);
    if (int err = shmem_xattr_validate(name)) return err;
    return simple_xattr_set(&SHMEM_I(d->d_inode)->xattrs, name, value, size, flags);
}

int shmem_removexattr(dentry* d, const char* name) {
    if (is_system_name(name)) return generic_removexattr(d, name);
    if (int err = shmem_xattr_validate(name)) return err;
    return simple_xattr_remove(&SHMEM_I(d->d_inode)->xattrs, name);
}

ssize_t shmem_listxattr(dentry* d, char* buffer, size_t size) {
    return simple_xattr_list(&SHMEM_I(d->d_inode)->xattrs, buffer, size);
}

// ---- file handles ----

constexpr int SHMEM_FH_WORDS = 3;
constinit DEFINE_SPINLOCK(shmem_export_lock);  // guards: hashing inodes on their first handle

int shmem_match(inode* i, void* vfh) {
    auto* fh = static_cast<const u32*>(vfh);
    return i->i_ino == fh[1] && i->i_generation == fh[0];
}

int shmem_encode_fh(inode* i, u32* fh, int* len, inode*) {
    if (*len < SHMEM_FH_WORDS) {
        *len = SHMEM_FH_WORDS;
        return FILEID_INVALID;
    }
    // tmpfs inodes are not hashed until a handle names them.
    if (hlist_unhashed(&i->i_hash)) {
        spin_guard g(&shmem_export_lock);
        if (hlist_unhashed(&i->i_hash)) __insert_inode_hash(i, i->i_ino + i->i_generation);
    }
    fh[0] = i->i_generation;
    fh[1] = static_cast<u32>(i->i_ino);
    fh[2] = 0;
    *len = SHMEM_FH_WORDS;
    return FILEID_INO32_GEN;
}

dentry* shmem_fh_to_dentry(super_block* sb, u32* fh, int fh_len, int) {
    if (fh_len < SHMEM_FH_WORDS) return nullptr;
    inode* i = ilookup5(sb, fh[1] + fh[0], shmem_match, fh);
    if (!i) return nullptr;
    dentry* d = d_find_alias(i);
    iput(i);
    return d;
}

dentry* shmem_get_parent(dentry*) { return static_cast<dentry*>(ERR_PTR(-ESTALE)); }

const export_operations shmem_export_ops = {
    .encode_fh = shmem_encode_fh,
    .fh_to_dentry = shmem_fh_to_dentry,
    .get_parent = shmem_get_parent,
};

const xattr_handler* const shmem_xattr_handlers[] = {
    &posix_acl_access_xattr_handler,
    &posix_acl_default_xattr_handler,
    nullptr,
};

// ---- super block ----

void shmem_evict_inode(inode* i) {
    shmem_inode* info = SHMEM_I(i);
    if (i->i_mapping->a_ops == &shmem_aops) {
        shmem_unacct_size(info->flags, i->i_size);
        i->i_size = 0;
        shmem_truncate_range(i, 0, -1);
        shmem_swaplist_remove(i);
    } else if (i->i_op == &shmem_short_symlink_operations) {
        kfree(i->i_link);
        i->i_link = nullptr;
    }
    simple_xattrs_free(&info->xattrs);
    WARN_ON(i->i_blocks);
    shmem_free_inode(i->i_sb);
    clear_inode(i);
}

int shmem_statfs(dentry* d, kstatfs* buf) {
    shmem_mount_info* sbinfo = SHMEM_SB(d->d_sb);
    buf->f_type = TMPFS_MAGIC;
    buf->f_bsize = PAGE_CACHE_SIZE;
    buf->f_namelen = NAME_MAX;
    if (sbinfo->page_limit) {
        buf->f_blocks = sbinfo->page_limit;
        buf->f_bavail = buf->f_bfree = sbinfo->page_limit - percpu_counter_sum(&sbinfo->pages_used);
    }
    if (sbinfo->inode_limit) {
        buf->f_files = sbinfo->inode_limit;
        buf->f_ffree = sbinfo->inodes_left;
    }
    return 0;
}

void shmem_put_super(super_block* sb) {
    shmem_mount_info* sbinfo = SHMEM_SB(sb);
    percpu_counter_destroy(&sbinfo->pages_used);
    kfree(sbinfo);
    sb->s_fs_info = nullptr;
}

// The next option of a comma-separated list, where a comma followed by a
// digit belongs to the value; null at the end.
char* next_option(char** rest) {
    char* this_char = *rest;
    if (!this_char) return nullptr;
    char* p = this_char;
    for (;;) {
        p = strchr(p, ',');
        if (!p || !(p[1] >= '0' && p[1] <= '9')) break;
        p++;
    }
    if (p) {
        *p = 0;
        *rest = p + 1;
    } else {
        *rest = nullptr;
    }
    return this_char;
}

int shmem_parse_options(char* options, shmem_mount_info* sbinfo, bool remount) {
    char* rest = options;
    while (char* this_char = next_option(&rest)) {
        if (!*this_char) continue;
        char* value = strchr(this_char, '=');
        if (!value) {
            pr_err("tmpfs: No value for mount option '%s'\n", this_char);
            return -EINVAL;
        }
        *value++ = 0;
        char* end = value;
        if (!strcmp(this_char, "size")) {
            unsigned long long size = memparse(value, &end);
            if (*end == '%') {
                size <<= PAGE_SHIFT;
                size *= totalram_pages;
                size = div_u64(size, 100);
                end++;
            }
            if (*end) goto bad_val;
            sbinfo->page_limit = static_cast<unsigned long>((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
        } else if (!strcmp(this_char, "nr_blocks")) {
            sbinfo->page_limit = static_cast<unsigned long>(memparse(value, &end));
            if (*end) goto bad_val;
        } else if (!strcmp(this_char, "nr_inodes")) {
            sbinfo->inode_limit = static_cast<unsigned long>(memparse(value, &end));
            if (*end) goto bad_val;
        } else if (!strcmp(this_char, "mode")) {
            if (remount) continue;
            sbinfo->root_mode = simple_strtoul(value, &end, 8) & 07777;
            if (*end) goto bad_val;
        } else if (!strcmp(this_char, "uid") || !strcmp(this_char, "gid")) {
            if (remount) continue;
            unsigned long id = simple_strtoul(value, &end, 0);
            if (*end || id == static_cast<unsigned long>(-1)) goto bad_val;
            (this_char[0] == 'u' ? sbinfo->root_uid : sbinfo->root_gid) = static_cast<u32>(id);
        } else if (!strcmp(this_char, "mpol")) {
            goto bad_val;  // no memory policies on this system
        } else {
            pr_err("tmpfs: Bad mount option %s\n", this_char);
            return -EINVAL;
        }
        continue;
    bad_val:
        pr_err("tmpfs: Bad value '%s' for mount option '%s'\n", value, this_char);
        return -EINVAL;
    }
    sbinfo->policy = nullptr;
    return 0;
}

int shmem_remount_fs(super_block* sb, int*, char* data) {
    shmem_mount_info* sbinfo = SHMEM_SB(sb);
    shmem_mount_info config = {};
    config.page_limit = sbinfo->page_limit;
    config.inode_limit = sbinfo->inode_limit;
    if (shmem_parse_options(data, &config, true)) return -EINVAL;
    spin_guard g(&sbinfo->limits_lock);
    unsigned long inodes_in_use = sbinfo->inode_limit - sbinfo->inodes_left;
    if (percpu_counter_compare(&sbinfo->pages_used, config.page_limit) > 0) return -EINVAL;
    if (config.inode_limit < inodes_in_use) return -EINVAL;
    // Pages and inodes are counted only while limited.
    if (config.page_limit && !sbinfo->page_limit) return -EINVAL;
    if (config.inode_limit && !sbinfo->inode_limit) return -EINVAL;
    sbinfo->page_limit = config.page_limit;
    sbinfo->inode_limit = config.inode_limit;
    sbinfo->inodes_left = config.inode_limit - inodes_in_use;
    return 0;
}

int shmem_show_options(seq_file* seq, dentry* root) {
    shmem_mount_info* sbinfo = SHMEM_SB(root->d_sb);
    if (sbinfo->page_limit != shmem_default_limit()) seq_printf(seq, ",size=%luk", sbinfo->page_limit << (PAGE_SHIFT - 10));
    if (sbinfo->inode_limit != shmem_default_limit()) seq_printf(seq, ",nr_inodes=%lu", sbinfo->inode_limit);
    if (sbinfo->root_mode != (S_ISVTX | S_IRWXUGO)) seq_printf(seq, ",mode=%03ho", sbinfo->root_mode);
    if (sbinfo->root_uid) seq_printf(seq, ",uid=%u", sbinfo->root_uid);
    if (sbinfo->root_gid) seq_printf(seq, ",gid=%u", sbinfo->root_gid);
    return 0;
}

}  // namespace

// Also the fill routine of a rootfs made of tmpfs.
extern "C" int shmem_fill_super(super_block* sb, void* data, int) {
    auto* sbinfo = static_cast<shmem_mount_info*>(kzalloc(sizeof(shmem_mount_info), gfp_kernel));
    if (!sbinfo) return -ENOMEM;
    sbinfo->root_mode = S_ISVTX | S_IRWXUGO;
    sbinfo->root_uid = current->cred->fsuid;
    sbinfo->root_gid = current->cred->fsgid;
    spin_lock_init(&sbinfo->limits_lock);
    sb->s_fs_info = sbinfo;
    if (sb->s_flags & MS_KERNMOUNT) {
        // The internal mount is unlimited and cannot be mounted by users.
        sb->s_flags |= MS_NOUSER;
    } else {
        sbinfo->page_limit = sbinfo->inode_limit = shmem_default_limit();
        if (shmem_parse_options(static_cast<char*>(data), sbinfo, false)) {
            sb->s_fs_info = nullptr;
            kfree(sbinfo);
            return -EINVAL;
        }
    }
    sb->s_flags |= MS_NOSEC | MS_POSIXACL;
    if (percpu_counter_init(&sbinfo->pages_used, 0, gfp_kernel)) {
        sb->s_fs_info = nullptr;
        kfree(sbinfo);
        return -ENOMEM;
    }
    sbinfo->inodes_left = sbinfo->inode_limit;
    sb->s_maxbytes = MAX_LFS_FILESIZE;
    sb->s_blocksize = PAGE_CACHE_SIZE;
    sb->s_blocksize_bits = PAGE_CACHE_SHIFT;
    sb->s_magic = TMPFS_MAGIC;
    sb->s_op = &shmem_ops;
    sb->s_xattr = shmem_xattr_handlers;
    sb->s_export_op = &shmem_export_ops;
    sb->s_time_gran = 1;
    inode* i = shmem_get_inode(sb, nullptr, S_IFDIR | sbinfo->root_mode, 0, AREA_NO_RESERVE);
    if (i) {
        i->i_uid = sbinfo->root_uid;
        i->i_gid = sbinfo->root_gid;
    }
    sb->s_root = d_make_root(i);
    if (sb->s_root) return 0;
    // Without a root the super block's teardown skips put_super.
    shmem_put_super(sb);
    return -ENOMEM;
}

namespace {

dentry* shmem_mount(fs_type* type, int flags, const char*, void* data) {
    return mount_nodev(type, flags, data, shmem_fill_super);
}

const super_operations shmem_ops = {
    .alloc_inode = shmem_alloc_inode,
    .destroy_inode = shmem_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = shmem_evict_inode,
    .put_super = shmem_put_super,
    .statfs = shmem_statfs,
    .remount_fs = shmem_remount_fs,
    .show_options = shmem_show_options,
};

const inode_operations shmem_inode_operations = {
    .setattr = shmem_setattr,
    .setxattr = shmem_setxattr,
    .getxattr = shmem_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = shmem_removexattr,
    .set_acl = simple_set_acl,
};

const inode_operations shmem_special_inode_operations = {
    .setattr = shmem_setattr,
    .setxattr = shmem_setxattr,
    .getxattr = shmem_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = shmem_removexattr,
    .set_acl = simple_set_acl,
};

const inode_operations shmem_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = shmem_create,
    .link = shmem_link,
    .unlink = shmem_unlink,
    .symlink = shmem_symlink,
    .mkdir = shmem_mkdir,
    .rmdir = shmem_rmdir,
    .mknod = shmem_mknod,
    .rename2 = shmem_rename2,
    .setattr = shmem_setattr,
    .tmpfile = shmem_tmpfile,
    .setxattr = shmem_setxattr,
    .getxattr = shmem_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = shmem_removexattr,
    .set_acl = simple_set_acl,
};

const inode_operations shmem_short_symlink_operations = {
    .follow_link = simple_follow_link,
    .readlink = generic_readlink,
    .setxattr = shmem_setxattr,
    .getxattr = shmem_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = shmem_removexattr,
};

const inode_operations shmem_symlink_inode_operations = {
    .follow_link = shmem_follow_link,
    .readlink = generic_readlink,
    .put_link = shmem_put_link,
    .setxattr = shmem_setxattr,
    .getxattr = shmem_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = shmem_removexattr,
};

fs_type shmem_fs_type = {
    .name = "tmpfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = shmem_mount,
    .kill_sb = kill_litter_super,
};

const dentry_operations anon_file_dentry_ops = {};

file* __shmem_file_setup(const char* name, loff_t size, unsigned long flags, bool kernel_file) {
    if (IS_ERR(shm_mnt)) return reinterpret_cast<file*>(shm_mnt);
    if (!shm_mnt) return static_cast<file*>(ERR_PTR(-ENODEV));
    if (size < 0 || size > MAX_LFS_FILESIZE) return static_cast<file*>(ERR_PTR(-EINVAL));
    if (shmem_acct_size(flags, size)) return static_cast<file*>(ERR_PTR(-ENOMEM));
    qstr this_name = QSTR_INIT(name, static_cast<u32>(strlen(name)));
    path p;
    p.dentry = d_alloc_pseudo(shm_mnt->mnt_sb, &this_name);
    if (!p.dentry) {
        shmem_unacct_size(flags, size);
        return static_cast<file*>(ERR_PTR(-ENOMEM));
    }
    d_set_d_op(p.dentry, &anon_file_dentry_ops);
    p.mnt = mntget(shm_mnt);
    inode* i = shmem_get_inode(shm_mnt->mnt_sb, nullptr, S_IFREG | S_IRWXUGO, 0, flags);
    if (!i) {
        path_put(&p);
        shmem_unacct_size(flags, size);
        return static_cast<file*>(ERR_PTR(-ENOSPC));
    }
    if (kernel_file) i->i_flags |= S_PRIVATE;  // no security checks
    d_instantiate(p.dentry, i);
    i->i_size = size;
    clear_nlink(i);  // no name: lives until its last reference
    file* f = alloc_file(&p, FMODE_WRITE | FMODE_READ, &shmem_file_operations);
    if (IS_ERR(f)) {
        // The inode (and with it the charge) goes with the path.
        path_put(&p);
        return f;
    }
    return f;
}

}  // namespace

extern "C" {

file* shmem_file_setup(const char* name, loff_t size, unsigned long flags) {
    return __shmem_file_setup(name, size, flags, false);
}

file* shmem_kernel_file_setup(const char* name, loff_t size, unsigned long flags) {
    return __shmem_file_setup(name, size, flags, true);
}

int shmem_zero_setup(vm_area_struct* area) {
    loff_t size = area->area_end - area->area_start;
    file* f = shmem_file_setup("dev/zero", size, area->vm_flags);
    if (IS_ERR(f)) return static_cast<int>(PTR_ERR(f));
    if (area->vm_file) fput(area->vm_file);
    area->vm_file = f;
    area->vm_ops = &shmem_vm_ops;
    return 0;
}

unsigned long shmem_file_resident_pages(file* f) { return file_inode(f)->i_mapping->nrpages; }

unsigned long shmem_file_swapped_pages(file* f) {
    shmem_inode* info = SHMEM_I(file_inode(f));
    spin_lock(&info->lock);
    unsigned long n = info->swapped_pages;
    spin_unlock(&info->lock);
    return n;
}

bool shmem_mapping(address_space* mapping) {
    return mapping && mapping->host && mapping->host->i_sb->s_op == &shmem_ops;
}

int shmem_init() {
    if (shmem_inode_cachep) return 0;
    shmem_inode_cachep =
        kmem_cache_create("shmem_inode_cache", sizeof(shmem_inode), 0, SLAB_PANIC, shmem_init_inode);
    int err = register_filesystem(&shmem_fs_type);
    if (err) {
        pr_err("Could not register tmpfs\n");
        goto out;
    }
    shm_mnt = kern_mount(&shmem_fs_type);
    if (IS_ERR(shm_mnt)) {
        err = static_cast<int>(PTR_ERR(shm_mnt));
        pr_err("Could not kern_mount tmpfs\n");
        ignore_result(unregister_filesystem(&shmem_fs_type));
        goto out;
    }
    return 0;
out:
    kmem_cache_destroy(shmem_inode_cachep);
    shmem_inode_cachep = nullptr;
    shm_mnt = static_cast<vfsmount*>(ERR_PTR(err));
    return err;
}

}  // extern "C"

int shmem_lock(file* f, int lock, user_struct* user) {
    inode* i = file_inode(f);
    shmem_inode* info = SHMEM_I(i);
    int err = -ENOMEM;
    spin_lock(&info->lock);
    if (lock && !(info->flags & AREA_LOCKED)) {
        if (!user_shm_lock(static_cast<size_t>(i->i_size), user)) goto out;
        info->flags |= AREA_LOCKED;
        set_bit(AS_UNEVICTABLE, &f->f_mapping->flags);
    }
    if (!lock && (info->flags & AREA_LOCKED) && user) {
        user_shm_unlock(static_cast<size_t>(i->i_size), user);
        info->flags &= ~AREA_LOCKED;
        clear_bit(AS_UNEVICTABLE, &f->f_mapping->flags);
    }
    err = 0;
out:
    spin_unlock(&info->lock);
    return err;
}

void shmem_unlock_mapping(address_space* mapping) {
    unsigned long index = 0;
    // Pages went to the unevictable list while the mapping was locked;
    // hand them back to reclaim, a batch at a time.
    while (!test_bit(AS_UNEVICTABLE, &mapping->flags)) {
        page* batch[SHMEM_BATCH];
        unsigned n = 0;
        {
            rcu_read_guard rcu;
            void* found[SHMEM_BATCH];
            unsigned got = radix_tree_gang_lookup(&mapping->page_tree, found, index, SHMEM_BATCH);
            for (unsigned k = 0; k < got; k++) {
                auto* p = static_cast<page*>(found[k]);
                if (radix_tree_exceptional_entry(p)) continue;  // in swap: nothing on a list
                index = max(index, p->index + 1);
                if (atomic_inc_not_zero(&p->_count)) batch[n++] = p;
            }
            if (!got) break;
        }
        check_move_unevictable_pages(batch, static_cast<int>(n));
        for (unsigned k = 0; k < n; k++) put_page(batch[k]);
        cond_resched();
    }
}
