// ext4's control requests. The trim request discards the free space of a
// range of the volume (for the administrator only); the flag requests
// read and change the inode's attribute flags (chattr, lsattr).
#include <asm/uaccess.h>
#include <ulvek/blkqueue.h>
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/mount.h>
#include <ulvek/pagemap.h>

#include <uapi/ulvek/inode-flags.h>

#include "../internal.h"
#include "ext4.h"

namespace {

constexpr unsigned FITRIM = 0xC0185879;  // read-write 'X' 121, a 24-byte range
// Online resize: grow the last group to a 32-bit block count, add one
// described group, or resize the whole volume to a 64-bit block count.
constexpr unsigned EXT4_IOCTL_GROUP_EXTEND = 0x80046607, EXT4_IOCTL_GROUP_ADD = 0x80286608,
                   EXT4_IOCTL_RESIZE_FS = 0x80086610;
static_assert(sizeof(fstrim_range) == 24);
// Online defragmentation: moves a range of this file onto a donor's blocks.
constexpr unsigned EXT4_IOC_MOVE_EXT = 0xC028660F;
// Converts a block-mapped file to extents; allocates its delayed blocks.
constexpr unsigned EXT4_IOCTL_MIGRATE = 0x20006609, EXT4_IOCTL_ALLOC_DA_BLKS = 0x2000660C;
// Swaps a file with the boot-loader inode; loads a file's whole extent tree
// into the status cache.
constexpr unsigned EXT4_IOCTL_SWAP_BOOT = 0x20006611, EXT4_IOCTL_PRECACHE_EXTENTS = 0x20006612;
// The inode's generation, under the 'f' and the older 'v' letters.
constexpr unsigned EXT4_IOCTL_GETVERSION = 0x40046603, EXT4_IOCTL_GETVERSION_V = 0x40047601,
                   EXT4_IOCTL_SETVERSION = 0x80046604, EXT4_IOCTL_SETVERSION_V = 0x80047602;
struct ext4_move_extent_req {
    u32 reserved;
    u32 donor_fd;
    u64 orig_start;
    u64 donor_start;
    u64 len;
    u64 moved_len;
};
static_assert(sizeof(ext4_move_extent_req) == 40);

// The flags a user sees, and those a user may change directly (data
// journalling changes through its own switch).
constexpr u32 FL_USER_VISIBLE = 0x004BDFFF, FL_USER_MODIFIABLE = 0x004380FF;

// What a new flag word may hold for each kind of file.
u32 mask_flags(u16 mode, u32 flags) {
    if (S_ISDIR(mode)) return flags;
    if (S_ISREG(mode)) return flags & ~(IFL_DIRSYNC | IFL_TOP_DIR);
    return flags & (0x40 | IFL_NOATIME);
}

long set_flags(file* f, inode* i, u32 flags) {
    if (!inode_owner_or_capable(i)) return -EACCES;
    int err = mnt_want_write_file(f);
    if (err) return err;
    flags = mask_flags(i->i_mode, flags);
    mutex_lock(&i->i_mutex);
    ext4_incore_inode* ei = EXT4_I(i);
    u32 old = ei->i_flags;
    u32 changed = old ^ flags;
    if ((changed & (IFL_APPEND | IFL_IMMUTABLE)) && !capable(CAP_IMMUTABLE)) err = -EPERM;
    else if ((changed & IFL_JOURNAL_DATA) && !capable(CAP_SYS_RESOURCE)) err = -EPERM;
    else if ((flags & IFL_EOFBLOCKS) && !(old & IFL_EOFBLOCKS)) err = -EOPNOTSUPP;
    if (!err && (old & IFL_EOFBLOCKS) && !(flags & IFL_EOFBLOCKS)) err = ext4_truncate(i);
    if (!err) {
        handle_t* handle = ext4_journal_start(i, EXT4_HT_INODE, 1);
        if (IS_ERR(handle)) {
            err = static_cast<int>(PTR_ERR(handle));
        } else {
            if (IS_SYNC(i) && ext4_handle_valid(handle)) handle->wants_sync = 1;
            ext4_iloc iloc;
            err = ext4_reserve_inode_write(handle, i, &iloc);
            if (!err) {
                ei->i_flags = (old & ~FL_USER_MODIFIABLE) | (flags & FL_USER_MODIFIABLE);
                ext4_set_inode_flags(i);
                i->i_ctime = ext4_current_time(i);
                err = ext4_mark_iloc_dirty(handle, i, &iloc);
            }
            int stop = ext4_journal_stop(handle);
            if (!err) err = stop;
        }
    }
    if (!err && (changed & IFL_JOURNAL_DATA)) err = ext4_change_inode_journal_flag(i, flags & IFL_JOURNAL_DATA);
    // The extents flag changes only by converting the block map.
    if (!err && (changed & IFL_EXTENTS)) err = flags & IFL_EXTENTS ? ext4_ext_migrate(i) : ext4_ind_migrate(i);
    mutex_unlock(&i->i_mutex);
    mnt_drop_write_file(f);
    return err;
}

// Both files open for writing (this one for reading too); whatever the
// move gives, the request goes back with the blocks it moved.
long move_ext_ioctl(file* f, unsigned long arg) {
    if (!(f->f_mode & FMODE_READ) || !(f->f_mode & FMODE_WRITE)) return -EBADF;
    ext4_move_extent_req me;
    auto* user = reinterpret_cast<ext4_move_extent_req*>(arg);
    if (copy_from_user(&me, user, sizeof(me))) return -EFAULT;
    me.moved_len = 0;
    file* donor = fget(me.donor_fd);
    if (!donor) return -EBADF;
    long err = 0;
    super_block* sb = file_inode(f)->i_sb;
    if (!(donor->f_mode & FMODE_WRITE)) {
        err = -EBADF;
    } else if (ext4_has_ro_compat(sb, RO_COMPAT_BIGALLOC)) {
        ext4_msg(sb, KERN_ERR, "Online defrag not supported with bigalloc");
        err = -EOPNOTSUPP;
    } else {
        err = mnt_want_write_file(f);
        if (!err) {
            err = ext4_move_extents(f, donor, me.orig_start, me.donor_start, me.len, &me.moved_len);
            mnt_drop_write_file(f);
        }
        if (copy_to_user(user, &me, sizeof(me))) err = -EFAULT;
    }
    fput(donor);
    return err;
}

// The generation is part of every checksum of the inode's metadata: with
// checksums on it stays as allocation made it.
long set_version(file* f, inode* i, unsigned long arg) {
    if (!inode_owner_or_capable(i)) return -EPERM;
    if (ext4_has_metadata_csum(i->i_sb)) {
        ext4_warning(i->i_sb, "Setting inode version is not supported with metadata_csum enabled.");
        return -ENOTTY;
    }
    int err = mnt_want_write_file(f);
    if (err) return err;
    u32 generation;
    if (get_user(generation, reinterpret_cast<u32*>(arg))) {
        mnt_drop_write_file(f);
        return -EFAULT;
    }
    mutex_lock(&i->i_mutex);
    handle_t* handle = ext4_journal_start(i, EXT4_HT_INODE, 1);
    if (IS_ERR(handle)) {
        err = static_cast<int>(PTR_ERR(handle));
    } else {
        ext4_iloc iloc;
        err = ext4_reserve_inode_write(handle, i, &iloc);
        if (!err) {
            i->i_ctime = ext4_current_time(i);
            i->i_generation = generation;
            err = ext4_mark_iloc_dirty(handle, i, &iloc);
        }
        int stop = ext4_journal_stop(handle);
        if (!err) err = stop;
    }
    mutex_unlock(&i->i_mutex);
    mnt_drop_write_file(f);
    return err;
}

template <typename T> void exchange(T& a, T& b) {
    T t = a;
    a = b;
    b = t;
}

// Exchanges what describes two inodes' data, and forgets the mappings
// either had cached.
void swap_inode_data(inode* a, inode* b) {
    ext4_incore_inode* ea = EXT4_I(a);
    ext4_incore_inode* eb = EXT4_I(b);
    exchange(a->i_flags, b->i_flags);
    exchange(a->i_version, b->i_version);
    exchange(a->i_blocks, b->i_blocks);
    exchange(a->i_bytes, b->i_bytes);
    exchange(a->i_atime, b->i_atime);
    exchange(a->i_mtime, b->i_mtime);
    for (unsigned k = 0; k < EXT4_N_BLOCKS; k++) exchange(ea->i_data[k], eb->i_data[k]);
    exchange(ea->i_flags, eb->i_flags);
    exchange(ea->i_disksize, eb->i_disksize);
    inode* both[] = {a, b};
    for (inode* x : both) {
        ext4_clear_inode_state(x, IST_EXT_PRECACHED);
        ignore_result(ext4_es_remove_extent(x, 0, EXT_MAX_BLOCKS));
    }
    loff_t size = a->i_size;
    i_size_write(a, b->i_size);
    i_size_write(b, size);
}

// With checksums an inode's number and generation seed its tree blocks'
// checksums: blocks that changed owners are stamped for the new one.
int stamp_trees(handle_t* handle, inode* a, inode* b) {
    int err = 0;
    inode* both[] = {a, b};
    for (inode* x : both)
        if (!err && ext4_test_inode_flag(x, IFL_EXTENTS)) err = ext4_ext_restamp_tree(handle, x);
    return err;
}

// Gives each inode its data back after a failed swap.
void swap_back(handle_t* handle, inode* a, inode* b) {
    swap_inode_data(a, b);
    ignore_result(stamp_trees(handle, a, b));
}

// A boot-loader inode never used: an empty regular file owned by root.
void init_boot_loader_inode(handle_t* handle, inode* boot) {
    ext4_incore_inode* eb = EXT4_I(boot);
    set_nlink(boot, 1);
    boot->i_uid = 0;
    boot->i_gid = 0;
    boot->i_flags = 0;
    eb->i_flags = 0;
    boot->i_version = 1;
    i_size_write(boot, 0);
    eb->i_disksize = 0;
    boot->i_mode = S_IFREG;
    // Whatever the unused record held maps nothing.
    boot->i_blocks = 0;
    boot->i_bytes = 0;
    memset(eb->i_data, 0, sizeof(eb->i_data));
    if (ext4_has_incompat(boot->i_sb, INCOMPAT_EXTENTS)) {
        ext4_set_inode_flag(boot, IFL_EXTENTS);
        ignore_result(ext4_ext_tree_init(handle, boot));
    }
}

int mark_swapped_dirty(handle_t* handle, inode* i) {
    int err = ext4_mark_inode_dirty(handle, i);
    if (err) ext4_warning(i->i_sb, "couldn't mark inode #%lu dirty (err %d)", i->i_ino, err);
    return err;
}

// Checks the caller and the two inodes; the boot-loader inode in *boot.
int swap_boot_allowed(inode* i, inode** boot) {
    // Inline content lives in the inode's attribute area, which stays with
    // the inode: it cannot change owners.
    if (i->i_nlink != 1 || !S_ISREG(i->i_mode) || ext4_test_inode_flag(i, IFL_INLINE_DATA)) return -EINVAL;
    // Swapping replaces the whole content: not for a file that may only
    // grow or not change at all.
    if (!inode_owner_or_capable(i) || !capable(CAP_SYS_ADMIN) || IS_IMMUTABLE(i) || IS_APPEND(i)) return -EPERM;
    inode* b = ext4_iget(i->i_sb, EXT4_BOOT_LOADER_INO);
    if (IS_ERR(b)) return static_cast<int>(PTR_ERR(b));
    // A damaged record takes nothing of the file.
    if ((b->i_nlink && !S_ISREG(b->i_mode)) || ext4_test_inode_flag(b, IFL_INLINE_DATA) || IS_IMMUTABLE(b) ||
        IS_APPEND(b)) {
        iput(b);
        return -EINVAL;
    }
    *boot = b;
    return 0;
}

// The file's data becomes the boot-loader inode's (inode 5), and what
// that held becomes the file's. Both get new generations; a failure to
// record either inode swaps the data back.
long swap_inode_boot_loader(file* f, inode* i) {
    if (!(f->f_mode & FMODE_WRITE)) return -EBADF;
    int err = mnt_want_write_file(f);
    if (err) return err;
    inode* boot = nullptr;
    err = swap_boot_allowed(i, &boot);
    if (err) {
        mnt_drop_write_file(f);
        return err;
    }
    inode* both[] = {i, boot};
    for (inode* x : both) ignore_result(filemap_flush(x->i_mapping));
    lock_two_nondirectories(i, boot);
    for (inode* x : both) {
        // Pages dirtied since the flush (through a mapping) reach the disk
        // before the caches go.
        ignore_result(filemap_write_and_wait(x->i_mapping));
        truncate_inode_pages(x->i_mapping, 0);
        // Direct I/O that runs without the inode lock waits, and what is in
        // flight ends.
        ext4_set_inode_state(x, IST_DIOREAD_LOCK);
        smp_mb();
        inode_dio_wait(x);
    }
    handle_t* handle = ext4_journal_start(boot, EXT4_HT_MOVE_EXTENTS, 2);
    if (IS_ERR(handle)) {
        err = -EINVAL;
    } else {
        ext4_double_down_write_data_sem(i, boot);
        if (!boot->i_nlink) init_boot_loader_inode(handle, boot);
        swap_inode_data(i, boot);
        i->i_ctime = boot->i_ctime = ext4_current_time(i);
        ext4_volume_info* sbi = EXT4_SB(i->i_sb);
        spin_lock(&sbi->s_next_gen_lock);
        i->i_generation = sbi->s_next_generation++;
        boot->i_generation = sbi->s_next_generation++;
        spin_unlock(&sbi->s_next_gen_lock);
        for (inode* x : both) ext4_inode_csum_seed_set(x);
        err = stamp_trees(handle, i, boot);
        ext4_discard_preallocations(i);
        if (!err) err = mark_swapped_dirty(handle, i);
        if (err) {
            swap_back(handle, i, boot);
        } else if ((err = mark_swapped_dirty(handle, boot))) {
            swap_back(handle, i, boot);
            ignore_result(ext4_mark_inode_dirty(handle, i));
        }
        ignore_result(ext4_journal_stop(handle));
        ext4_double_up_write_data_sem(i, boot);
    }
    for (inode* x : both) ext4_clear_inode_state(x, IST_DIOREAD_LOCK);
    unlock_two_nondirectories(i, boot);
    iput(boot);
    mnt_drop_write_file(f);
    return err;
}

enum class resize_request { extend, add, whole };

// The three resize requests: the resize bracket, the argument, write access
// to the mount, the resize itself, then the journal flushed so that what
// changed is on the disk when the request returns.
long resize_ioctl(file* f, resize_request what, unsigned long arg) {
    super_block* sb = file_inode(f)->i_sb;
    ext4_volume_info* sbi = EXT4_SB(sb);
    bool bigalloc = ext4_has_ro_compat(sb, RO_COMPAT_BIGALLOC);
    if (what == resize_request::whole && bigalloc) {
        ext4_msg(sb, KERN_ERR, "Online resizing not (yet) supported with bigalloc");
        return -EOPNOTSUPP;
    }
    u64 count = 0;
    if (what == resize_request::whole && copy_from_user(&count, reinterpret_cast<void*>(arg), sizeof(count)))
        return -EFAULT;
    int err = ext4_resize_begin(sb);
    if (err) return err;
    u32 count32 = 0;
    ext4_new_group_record group;
    if (what == resize_request::extend && get_user(count32, reinterpret_cast<u32*>(arg))) err = -EFAULT;
    else if (what == resize_request::add && copy_from_user(&group, reinterpret_cast<void*>(arg), sizeof(group)))
        err = -EFAULT;
    else if (what != resize_request::whole && bigalloc) {
        ext4_msg(sb, KERN_ERR, "Online resizing not supported with bigalloc");
        err = -EOPNOTSUPP;
    }
    if (!err) err = mnt_want_write_file(f);
    if (err) {
        ext4_resize_end(sb);
        return err;
    }
    if (what == resize_request::extend) err = ext4_group_extend(sb, sbi->s_es, count32);
    else if (what == resize_request::add) err = ext4_group_add(sb, &group);
    else err = ext4_resize_fs(sb, count);
    if (sbi->s_journal) {
        jbd2_journal_lock_updates(sbi->s_journal);
        int flush = jbd2_journal_flush(sbi->s_journal);
        jbd2_journal_unlock_updates(sbi->s_journal);
        if (!err) err = flush;
    }
    mnt_drop_write_file(f);
    ext4_resize_end(sb);
    // Groups added here keep their inode tables as they are until the next
    // mount's zeroing pass: zeroing them while a resize goes on stalled it.
    return err;
}

}  // namespace

long ext4_ioctl(file* f, unsigned int cmd, unsigned long arg) {
    inode* i = file_inode(f);
    super_block* sb = i->i_sb;
    switch (cmd) {
    case FSFLAGS_IOC_GET:
        return put_user(static_cast<int>(EXT4_I(i)->i_flags & FL_USER_VISIBLE), reinterpret_cast<int*>(arg)) ? -EFAULT
                                                                                                             : 0;
    case FSFLAGS_IOC_SET: {
        int flags;
        if (get_user(flags, reinterpret_cast<int*>(arg))) return -EFAULT;
        return set_flags(f, i, static_cast<u32>(flags));
    }
    case FITRIM: {
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        // A device that cannot discard has nothing to gain from a walk.
        blkdev_queue* q = bdev_get_queue(sb->s_bdev);
        if (!blk_queue_discard(q)) return -EOPNOTSUPP;
        if (sb->s_flags & MS_RDONLY) return -EROFS;
        fstrim_range range;
        if (copy_from_user(&range, reinterpret_cast<void*>(arg), sizeof(range))) return -EFAULT;
        // Runs shorter than what the device discards at once are not worth it.
        range.minlen = max<u32>(static_cast<u32>(range.minlen), q->dev_limits.discard_granularity);
        int ret = ext4_trim_fs(sb, &range);
        if (ret < 0 && range.len == 0) return ret;
        if (copy_to_user(reinterpret_cast<void*>(arg), &range, sizeof(range))) return -EFAULT;
        return ret;
    }
    case EXT4_IOC_MOVE_EXT:
        return move_ext_ioctl(f, arg);
    case EXT4_IOCTL_MIGRATE: {
        if (!inode_owner_or_capable(i)) return -EACCES;
        int err = mnt_want_write_file(f);
        if (err) return err;
        mutex_lock(&i->i_mutex);
        err = ext4_ext_migrate(i);
        mutex_unlock(&i->i_mutex);
        mnt_drop_write_file(f);
        return err;
    }
    case EXT4_IOCTL_ALLOC_DA_BLKS: {
        if (!inode_owner_or_capable(i)) return -EACCES;
        int err = mnt_want_write_file(f);
        if (err) return err;
        err = ext4_alloc_da_blocks(i);
        mnt_drop_write_file(f);
        return err;
    }
    case EXT4_IOCTL_GETVERSION:
    case EXT4_IOCTL_GETVERSION_V:
        return put_user(i->i_generation, reinterpret_cast<u32*>(arg)) ? -EFAULT : 0;
    case EXT4_IOCTL_SETVERSION:
    case EXT4_IOCTL_SETVERSION_V:
        return set_version(f, i, arg);
    case EXT4_IOCTL_SWAP_BOOT:
        return swap_inode_boot_loader(f, i);
    case EXT4_IOCTL_PRECACHE_EXTENTS:
        return ext4_ext_precache(i);
    case EXT4_IOCTL_GROUP_EXTEND:
        return resize_ioctl(f, resize_request::extend, arg);
    case EXT4_IOCTL_GROUP_ADD:
        return resize_ioctl(f, resize_request::add, arg);
    case EXT4_IOCTL_RESIZE_FS:
        return resize_ioctl(f, resize_request::whole, arg);
    default:
        return -ENOTTY;
    }
}
