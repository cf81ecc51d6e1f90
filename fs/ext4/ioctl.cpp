// ext4's control requests. The trim request discards the free space of a
// range of the volume (for the administrator only).
#include <asm/uaccess.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>

#include "ext4.h"

namespace {

constexpr unsigned FITRIM = 0xC0185879;  // read-write 'X' 121, a 24-byte range
static_assert(sizeof(fstrim_range) == 24);

}  // namespace

long ext4_ioctl(file* f, unsigned int cmd, unsigned long arg) {
    super_block* sb = file_inode(f)->i_sb;
    switch (cmd) {
    case FITRIM: {
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        if (sb->s_flags & MS_RDONLY) return -EROFS;
        fstrim_range range;
        if (copy_from_user(&range, reinterpret_cast<void*>(arg), sizeof(range))) return -EFAULT;
        int ret = ext4_trim_fs(sb, &range);
        if (ret < 0 && range.len == 0) return ret;
        if (copy_to_user(reinterpret_cast<void*>(arg), &range, sizeof(range))) return -EFAULT;
        return ret;
    }
    default:
        return -ENOTTY;
    }
}
