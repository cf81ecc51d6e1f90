// HFS+ control requests: the attribute flags of a file (immutable,
// append-only, no-dump, kept in the catalog record's BSD flags) and
// blessing the folder a boot loader starts from.
#include <asm/uaccess.h>
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/mount.h>
#include <ulvek/timekeeping.h>

#include <uapi/ulvek/inode-flags.h>

#include "../internal.h"
#include "hfsplus.h"

namespace {

constexpr unsigned HFSPLUS_IOC_BLESS = 0x20006880;  // no data, 'h', 0x80
constexpr u32 FSFLAGS_NODUMP = 0x40;
constexpr u32 FLAGS_SERVED = FSFLAGS_IMMUTABLE | FSFLAGS_APPEND | FSFLAGS_NODUMP;

u32 get_flags(inode* i) {
    u32 flags = 0;
    if (i->i_flags & S_IMMUTABLE) flags |= FSFLAGS_IMMUTABLE;
    if (i->i_flags & S_APPEND) flags |= FSFLAGS_APPEND;
    if (HFSPLUS_I(i)->userflags & HFSPLUS_FLG_NODUMP) flags |= FSFLAGS_NODUMP;
    return flags;
}

long set_flags(file* f, inode* i, u32 flags) {
    int err = mnt_want_write_file(f);
    if (err) return err;
    if (!inode_owner_or_capable(i)) {
        mnt_drop_write_file(f);
        return -EACCES;
    }
    mutex_lock(&i->i_mutex);
    bool protected_now = i->i_flags & (S_IMMUTABLE | S_APPEND);
    if ((protected_now || (flags & (FSFLAGS_IMMUTABLE | FSFLAGS_APPEND))) && !capable(CAP_IMMUTABLE)) {
        err = -EPERM;
    } else if (flags & ~FLAGS_SERVED) {
        err = -EOPNOTSUPP;
    } else {
        if (flags & FSFLAGS_IMMUTABLE) i->i_flags |= S_IMMUTABLE;
        else i->i_flags &= ~S_IMMUTABLE;
        if (flags & FSFLAGS_APPEND) i->i_flags |= S_APPEND;
        else i->i_flags &= ~S_APPEND;
        hfsplus_inode_state* hip = HFSPLUS_I(i);
        if (flags & FSFLAGS_NODUMP) hip->userflags |= HFSPLUS_FLG_NODUMP;
        else hip->userflags &= static_cast<u8>(~HFSPLUS_FLG_NODUMP);
        i->i_ctime.tv_sec = static_cast<long>(get_seconds());
        i->i_ctime.tv_nsec = 0;
        mark_inode_dirty(i);
    }
    mutex_unlock(&i->i_mutex);
    mnt_drop_write_file(f);
    return err;
}

// Words 0 and 5 of the header's Finder information name the blessed
// folder, word 1 the file the request was made on.
long bless(file* f) {
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    dentry* d = f->f_path.dentry;
    super_block* sb = d->d_sb;
    hfsplus_mount_info* sbi = HFSPLUS_SB(sb);
    u32 folder = static_cast<u32>(d->d_parent->d_inode->i_ino);
    u32 item = dentry_cnid(d);
    mutex_lock(&sbi->vh_mutex);
    hfsplus_vh* const headers[] = {sbi->s_vhdr, sbi->s_backup_vhdr};
    for (hfsplus_vh* vh : headers) {
        put_be32(vh->finder_info + 0, folder);
        put_be32(vh->finder_info + 4, item);
        put_be32(vh->finder_info + 20, folder);
    }
    // The backup reaches the disk only on a sync that is told to write it.
    set_bit(HFSPLUS_SB_WRITEBACKUP, &sbi->flags);
    mutex_unlock(&sbi->vh_mutex);
    hfsplus_mark_mdb_dirty(sb);
    return 0;
}

}  // namespace

long hfsplus_ioctl(file* f, unsigned int cmd, unsigned long arg) {
    inode* i = file_inode(f);
    switch (cmd) {
    case FSFLAGS_IOC_GET:
        return put_user(static_cast<int>(get_flags(i)), reinterpret_cast<int*>(arg)) ? -EFAULT : 0;
    case FSFLAGS_IOC_SET: {
        int flags;
        if (get_user(flags, reinterpret_cast<int*>(arg))) return -EFAULT;
        return set_flags(f, i, static_cast<u32>(flags));
    }
    case HFSPLUS_IOC_BLESS:
        return bless(f);
    default:
        return -ENOTTY;
    }
}
