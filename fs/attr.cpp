// Attribute changes: who may change what, and applying the change.
#include <ulvek/fsnotify.h>
#include <ulvek/errno.h>

#include "internal.h"

int inode_change_ok(const inode* i, iattr* attr) {
    u32 ia_valid = attr->ia_valid;
    if (ia_valid & ATTR_SIZE) {
        int error = inode_newsize_ok(i, attr->ia_size);
        if (error) return error;
    }
    if (ia_valid & ATTR_FORCE) return 0;
    bool owner = current_fsuid() == i->i_uid || capable_wrt_inode(i);
    if ((ia_valid & ATTR_UID) && (current_fsuid() != i->i_uid || attr->ia_uid != i->i_uid) && !capable_wrt_inode(i))
        return -EPERM;
    if ((ia_valid & ATTR_GID) && !owner) return -EPERM;
    if ((ia_valid & ATTR_MODE) && !owner) return -EPERM;
    if ((ia_valid & ATTR_MODE) && current_fsgid() != ((ia_valid & ATTR_GID) ? attr->ia_gid : i->i_gid) &&
        !capable_wrt_inode(i))
        attr->ia_mode &= ~S_ISGID;
    if ((ia_valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)) && !owner) return -EPERM;
    return 0;
}

int inode_newsize_ok(const inode* i, loff_t offset) {
    if (i_size_read(i) < offset) {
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
        if (current_fsgid() != i->i_gid && !capable_wrt_inode(i)) mode &= ~S_ISGID;
        i->i_mode = mode;
    }
}

// Applies an attribute change; the caller holds the inode's i_mutex.
int notify_change(dentry* d, iattr* attr, inode**) {
    inode* i = d->d_inode;
    u32 ia_valid = attr->ia_valid;
    if (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) {
        if (IS_IMMUTABLE(i) || IS_APPEND(i)) return -EPERM;
    }
    if ((ia_valid & ATTR_MODE)) {
        u16 amode = attr->ia_mode;
        // A link's mode cannot change.
        if (S_ISLNK(i->i_mode)) return -EOPNOTSUPP;
        attr->ia_mode = amode;
    }
    timespec now = current_fs_time(i->i_sb);
    attr->ia_ctime = now;
    if (!(ia_valid & ATTR_ATIME_SET)) attr->ia_atime = now;
    if (!(ia_valid & ATTR_MTIME_SET)) attr->ia_mtime = now;
    // No security attributes are kept, so there are none to kill.
    ia_valid &= ~ATTR_KILL_PRIV;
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
