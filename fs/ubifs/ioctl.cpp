// UBIFS inode-flag ioctls: the attribute flags of a file in the encoding
// user programs use, mapped from and to the flags in the inode node.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>

#include <uapi/ulvek/inode-flags.h>

#include "ubifs.h"

// Compress, sync, immutable and append keep their order two bits up;
// directory-synchronous moves to its own bit; the rest is not shown.
unsigned ubifs2ioctl(unsigned ubifs_flags) {
    unsigned f = (ubifs_flags & 0xF) << 2;
    if (ubifs_flags & UBIFS_FLAG_DIRSYNC) f |= FSFLAGS_DIRSYNC;
    return f;
}

long ubifs_ioctl(file* f, unsigned int cmd, unsigned long arg) {
    inode* i = file_inode(f);
    auto* user = reinterpret_cast<int*>(arg);
    switch (cmd) {
    case FSFLAGS_IOC_GET:
        return put_user(static_cast<int>(ubifs2ioctl(ubifs_inode_of(i)->flags)), user) ? -EFAULT : 0;
    case FSFLAGS_IOC_SET:
        // Nothing is written while the file system is read-only, and it
        // always is until the write path exists.
        return -EROFS;
    default:
        return -ENOTTY;
    }
}
