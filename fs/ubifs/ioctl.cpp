// UBIFS inode-flag ioctls: the attribute flags of a file in the encoding
// user programs use, mapped from and to the flags in the inode node.
#include <asm/uaccess.h>
#include <ulvek/capability.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/mount.h>
#include <ulvek/writeback.h>

#include <uapi/ulvek/inode-flags.h>

#include "../internal.h"
#include "ubifs.h"

// Compress, sync, immutable and append keep their order two bits up;
// directory-synchronous moves to its own bit; the rest is not shown.
unsigned ubifs2ioctl(unsigned ubifs_flags) {
    unsigned f = (ubifs_flags & 0xF) << 2;
    if (ubifs_flags & UBIFS_FLAG_DIRSYNC) f |= FSFLAGS_DIRSYNC;
    return f;
}

namespace {

// Attribute flags and the inode-node flags they set.
constexpr struct {
    unsigned attr;
    u32 node;
} flag_map[] = {
    {FSFLAGS_COMPRESS, UBIFS_FLAG_COMPRESS},   {FSFLAGS_SYNC, UBIFS_FLAG_SYNC},
    {FSFLAGS_APPEND, UBIFS_FLAG_APPEND},       {FSFLAGS_IMMUTABLE, UBIFS_FLAG_IMMUTABLE},
    {FSFLAGS_DIRSYNC, UBIFS_FLAG_DIRSYNC},
};

// The inode-node flags of requested attribute flags; the rest (the
// extended-attribute mark among them) is dropped.
int ioctl2ubifs(unsigned ioctl_flags) {
    u32 f = 0;
    for (const auto& m : flag_map)
        if (ioctl_flags & m.attr) f |= m.node;
    return static_cast<int>(f);
}

// The budget is taken before the inode's mutex, as every change of an
// inode here does: budgeting may have to write back, which takes it.
int setflags(inode* i, unsigned flags) {
    ubifs_info* c = ubifs_sb_info(i->i_sb);
    ubifs_inode* ui = ubifs_inode_of(i);
    ubifs_budget_req req = ubifs_dirtied_inode_req(ui);
    int err = ubifs_budget_space(c, &req);
    if (err) return err;

    mutex_lock(&ui->ui_mutex);
    unsigned changed = flags ^ ubifs2ioctl(ui->flags);
    if ((changed & (FSFLAGS_APPEND | FSFLAGS_IMMUTABLE)) && !capable(CAP_IMMUTABLE)) {
        ubifs_err(c, "can't modify inode %lu attributes", i->i_ino);
        mutex_unlock(&ui->ui_mutex);
        ubifs_release_budget(c, &req);
        return -EPERM;
    }
    ui->flags = ioctl2ubifs(flags);
    ubifs_set_inode_flags(i);
    i->i_ctime = current_fs_time(i->i_sb);
    bool release = ui->dirty;
    __mark_inode_dirty(i, I_DIRTY_SYNC);
    mutex_unlock(&ui->ui_mutex);

    // An inode dirty already holds the budget of its write.
    if (release) ubifs_release_budget(c, &req);
    if (IS_SYNC(i)) err = write_inode_now(i, 1);
    return err;
}

long set_flags(file* f, inode* i, unsigned long arg) {
    if (IS_RDONLY(i)) return -EROFS;
    if (!inode_owner_or_capable(i)) return -EACCES;
    int flags;
    if (get_user(flags, reinterpret_cast<int*>(arg))) return -EFAULT;
    auto requested = static_cast<unsigned>(flags);
    if (!S_ISDIR(i->i_mode)) requested &= ~FSFLAGS_DIRSYNC;
    int err = mnt_want_write_file(f);
    if (err) return err;
    err = setflags(i, requested);
    mnt_drop_write_file(f);
    return err;
}

}  // namespace

long ubifs_ioctl(file* f, unsigned int cmd, unsigned long arg) {
    inode* i = file_inode(f);
    switch (cmd) {
    case FSFLAGS_IOC_GET:
        return put_user(static_cast<int>(ubifs2ioctl(ubifs_inode_of(i)->flags)), reinterpret_cast<int*>(arg))
                   ? -EFAULT
                   : 0;
    case FSFLAGS_IOC_SET:
        return set_flags(f, i, arg);
    default:
        return -ENOTTY;
    }
}
