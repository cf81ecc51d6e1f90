// Attribute changes: who may change what, and applying the change.
#include <ulvek/fsnotify.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/mutex.h>

#include <ulvek/security.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>

#include "internal.h"

int inode_change_ok(const inode* i, iattr* attr) {
    u32 ia_valid = attr->ia_valid;
    if (ia_valid & ATTR_SIZE) {
        int error = inode_newsize_ok(i, attr->ia_size);
        if (error) return error;
    }
    if (ia_valid & ATTR_FORCE) return 0;
    // Giving a file away needs CAP_CHOWN; its owner may only move it to one
    // of the owner's own groups.
    bool owns = current_fsuid() == i->i_uid;
    if ((ia_valid & ATTR_UID) && (!owns || attr->ia_uid != i->i_uid) && !capable_wrt_inode_uidgid(i, CAP_CHOWN))
        return -EPERM;
    if ((ia_valid & ATTR_GID) && (!owns || (attr->ia_gid != i->i_gid && !in_group_p(attr->ia_gid))) &&
        !capable_wrt_inode_uidgid(i, CAP_CHOWN))
        return -EPERM;
    if (ia_valid & ATTR_MODE) {
        if (!inode_owner_or_capable(i)) return -EPERM;
        // Set-group-ID only for a member of the file's group.
        if (!in_group_p((ia_valid & ATTR_GID) ? attr->ia_gid : i->i_gid) && !capable_wrt_inode_uidgid(i, CAP_FSETID))
            attr->ia_mode &= ~S_ISGID;
    }
    if ((ia_valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)) && !inode_owner_or_capable(i)) return -EPERM;
    return 0;
}

int inode_newsize_ok(const inode* i, loff_t offset) {
    if (i_size_read(i) < offset) {
        unsigned long limit = current->signal->rlim[RLIMIT_FSIZE].rlim_cur;
        if (limit != RLIM_INFINITY && offset > static_cast<loff_t>(limit)) {
            send_sig(SIGXFSZ, current, 0);
            return -EFBIG;
        }
        if (offset > i->i_sb->s_maxbytes) return -EFBIG;
    } else if (IS_SWAPFILE(i)) {
        return -ETXTBSY;  // swap slots live in the blocks a shrink would free
    }
    return 0;
}

void setattr_copy(inode* i, const iattr* attr) {
    u32 ia_valid = attr->ia_valid;
    if (ia_valid & ATTR_UID) i->i_uid = attr->ia_uid;
    if (ia_valid & ATTR_GID) i->i_gid = attr->ia_gid;
    if (ia_valid & ATTR_ATIME) i->i_atime = timespec_trunc(attr->ia_atime, i->i_sb->s_time_gran);
    if (ia_valid & ATTR_MTIME) i->i_mtime = timespec_trunc(attr->ia_mtime, i->i_sb->s_time_gran);
    if (ia_valid & ATTR_CTIME) i->i_ctime = timespec_trunc(attr->ia_ctime, i->i_sb->s_time_gran);
    if (ia_valid & ATTR_MODE) {
        u16 mode = attr->ia_mode;
        if (!in_group_p(i->i_gid) && !capable_wrt_inode_uidgid(i, CAP_FSETID)) mode &= ~S_ISGID;
        i->i_mode = mode;
    }
}

// Applies an attribute change; the caller holds the inode's i_mutex.
int notify_change(dentry* d, iattr* attr, inode**) {
    inode* i = d->d_inode;
    WARN_ON_ONCE_AT(!mutex_is_locked(&i->i_mutex), "fs/attr", 198);
    u32 ia_valid = attr->ia_valid;
    if (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) {
        if (IS_IMMUTABLE(i) || IS_APPEND(i)) return -EPERM;
    }
    if ((ia_valid & ATTR_MODE)) {
        u16 amode = attr->ia_mode;
        // A link's mode cannot change.
        if (S_ISLNK(i->i_mode)) return -EOPNOTSUPP;
        // A set-id bit coming back: writes must look for it again.
        if ((amode & S_ISUID) || (amode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) inode_set_flags(i, 0, S_NOSEC);
        attr->ia_mode = amode;
    }
    timespec now = current_fs_time(i->i_sb);
    attr->ia_ctime = now;
    if (!(ia_valid & ATTR_ATIME_SET)) attr->ia_atime = now;
    if (!(ia_valid & ATTR_MTIME_SET)) attr->ia_mtime = now;
    // A change of owner drops the file's capabilities with its set-id bits.
    if (ia_valid & ATTR_KILL_PRIV) {
        ia_valid &= ~ATTR_KILL_PRIV;
        attr->ia_valid = ia_valid;
        int error = cap_inode_need_killpriv(d);
        if (error > 0) error = cap_inode_killpriv(d);
        if (error) return error;
    }
    // Clearing set-id bits becomes a mode change.
    if ((ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)) && (ia_valid & ATTR_MODE)) return -EINVAL;
    u16 mode = i->i_mode;
    if ((ia_valid & ATTR_KILL_SUID) && (mode & S_ISUID)) {
        ia_valid |= ATTR_MODE;
        attr->ia_mode = mode & ~S_ISUID;
        mode = attr->ia_mode;
    }
    if ((ia_valid & ATTR_KILL_SGID) && (mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
        if (!(ia_valid & ATTR_MODE)) {
            ia_valid |= ATTR_MODE;
            attr->ia_mode = i->i_mode;
        }
        attr->ia_mode &= ~S_ISGID;
    }
    if (!(ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID))) return 0;
    attr->ia_valid = ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID);
    int error = i->i_op->setattr ? i->i_op->setattr(d, attr) : simple_setattr(d, attr);
    if (!error) fsnotify_change(d, attr->ia_valid);
    return error;
}
