// ioctl: the commands every file answers, then the file's own.
#include <asm/uaccess.h>
#include <ulvek/capability.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/fiemap.h>
#include <ulvek/cred.h>
#include <uapi/ulvek/falloc.h>

#include "internal.h"

namespace {

// Answers an ioctl in layers: sys_ioctl turns the descriptor into a file, do_vfs_ioctl handles the
// commands common to files, file_ioctl adds a few for regular files, and what remains goes to the
// file's own unlocked_ioctl through vfs_ioctl. The helpers that take an argument copy it from user
// space themselves. arg stays a plain number until the handler of a command takes it as a user
// pointer.
constexpr unsigned FIOCLEX = 0x6601;
constexpr unsigned FIONCLEX = 0x6602;
constexpr unsigned FIOASYNC = 0x667d;
constexpr unsigned FIONBIO = 0x667e;
constexpr unsigned FIOQSIZE = 0x667f;
constexpr unsigned FIGETBSZ = 0x20000002;
constexpr unsigned FIONREAD = 0x467f;
constexpr unsigned FIFREEZE = 0xc0045877;
constexpr unsigned FITHAW = 0xc0045878;
constexpr unsigned FIBMAP = 0x20000001;
constexpr unsigned FS_IOC_RESVSP = 0x80305828;
constexpr unsigned FS_IOC_RESVSP64 = 0x8030582a;

// The space reservation of FS_IOC_RESVSP, as user space lays it out.
struct space_resv {
    s16 l_type;
    s16 l_whence;
    s64 l_start;
    s64 l_len;
    s32 l_sysid;
    u32 l_pid;
    s32 l_pad[4];
};
// The layout must match user space byte for byte: 2 + 2 bytes, 4 of padding, two 8-byte fields
// from offset 8, then 4 + 4 + 16, which makes 48.
static_assert(sizeof(space_resv) == 48 && __builtin_offsetof(space_resv, l_start) == 8);

long vfs_ioctl(file* filp, unsigned int cmd, unsigned long arg) {
    if (!filp->f_op->unlocked_ioctl) return -ENOTTY;
    long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
    // -ENOIOCTLCMD is meant for use inside the kernel, so a handler that does not know the command
    // gives the caller -ENOTTY, the same answer as a file with no handler.
    return error == -ENOIOCTLCMD ? -ENOTTY : error;
}

int ioctl_fionbio(file* filp, int* argp) {
    int on;
    if (copy_from_user(&on, argp, sizeof(on))) return -EFAULT;
    // f_flags is changed by a read, a modification and a write; f_lock keeps a change to another
    // flag at the same moment from being lost.
    spin_guard g(&filp->f_lock);
    if (on) filp->f_flags |= O_NONBLOCK;
    else filp->f_flags &= ~O_NONBLOCK;
    return 0;
}

int ioctl_fioasync(unsigned int fdn, file* filp, int* argp) {
    int on;
    if (copy_from_user(&on, argp, sizeof(on))) return -EFAULT;
    unsigned flag = on ? FASYNC : 0;
    // The file's fasync runs when the wanted state differs from the current one. Asking for the
    // state the file is in already returns 0, even where there is no fasync method.
    if ((flag ^ filp->f_flags) & FASYNC) {
        if (!filp->f_op->fasync) return -ENOTTY;
        int error = filp->f_op->fasync(fdn, filp, on);
        return error < 0 ? error : 0;
    }
    return 0;
}

int ioctl_fibmap(file* filp, int* p) {
    address_space* mapping = filp->f_mapping;
    if (!mapping->a_ops->bmap) return -EINVAL;
    if (!capable(CAP_SYS_RAWIO)) return -EPERM;
    int block;
    if (copy_from_user(&block, p, sizeof block)) return -EFAULT;
    int res = static_cast<int>(mapping->a_ops->bmap(mapping, block));
    return copy_to_user(p, &res, sizeof res) ? -EFAULT : 0;
}

// Space for a range without changing the size; the start is relative as
// whence says.
int ioctl_preallocate(file* filp, void* argp) {
    space_resv sr;
    if (copy_from_user(&sr, argp, sizeof sr)) return -EFAULT;
    // Whence 0 takes l_start as it is, 1 counts from the file position and 2 from the file size:
    // with a size of 10000 and an l_start of 500, whence 2 gives 10500.
    switch (sr.l_whence) {
    case 0:
        break;
    case 1:
        sr.l_start += filp->f_pos;
        break;
    case 2:
        sr.l_start += i_size_read(file_inode(filp));
        break;
    default:
        return -EINVAL;
    }
    return static_cast<int>(vfs_fallocate(filp, FALLOC_FL_KEEP_SIZE, sr.l_start, sr.l_len));
}

int ioctl_fsfreeze(file* filp) {
    super_block* sb = file_inode(filp)->i_sb;
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    // Freezing needs one of the two methods; a freeze_super of the file system's own takes the
    // place of the generic one.
    if (!sb->s_op->freeze_fs && !sb->s_op->freeze_super) return -EOPNOTSUPP;
    return sb->s_op->freeze_super ? sb->s_op->freeze_super(sb) : freeze_super(sb);
}

int ioctl_fsthaw(file* filp) {
    super_block* sb = file_inode(filp)->i_sb;
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    return sb->s_op->thaw_super ? sb->s_op->thaw_super(sb) : thaw_super(sb);
}

long file_ioctl(file* filp, unsigned int cmd, unsigned long arg) {
    inode* i = file_inode(filp);
    switch (cmd) {
    case FIBMAP:
        return ioctl_fibmap(filp, reinterpret_cast<int*>(arg));
    case FIONREAD: {
        int n = i_size_read(i) - filp->f_pos;
        return copy_to_user(reinterpret_cast<void*>(arg), &n, sizeof(n)) ? -EFAULT : 0;
    }
    case FS_IOC_RESVSP:
    case FS_IOC_RESVSP64:
        return ioctl_preallocate(filp, reinterpret_cast<void*>(arg));
    default:
        return vfs_ioctl(filp, cmd, arg);
    }
}

}  // namespace

long do_vfs_ioctl(file* filp, unsigned int fdn, unsigned int cmd, unsigned long arg) {
    auto* argp = reinterpret_cast<int*>(arg);
    inode* i = file_inode(filp);
    switch (cmd) {
    case FIOCLEX:
        set_close_on_exec(fdn, 1);
        return 0;
    case FIONCLEX:
        set_close_on_exec(fdn, 0);
        return 0;
    case FIONBIO:
        return ioctl_fionbio(filp, argp);
    case FIOASYNC:
        return ioctl_fioasync(fdn, filp, argp);
    case FIOQSIZE:
        if (S_ISDIR(i->i_mode) || S_ISREG(i->i_mode) || S_ISLNK(i->i_mode)) {
            loff_t res = inode_get_bytes(i);
            return copy_to_user(argp, &res, sizeof(res)) ? -EFAULT : 0;
        }
        return -ENOTTY;
    case FIFREEZE:
        return ioctl_fsfreeze(filp);
    case FITHAW:
        return ioctl_fsthaw(filp);
    case FS_IOC_FIEMAP:
        return ioctl_fiemap(filp, arg);
    case FIGETBSZ: {
        int bs = i->i_sb->s_blocksize;
        return copy_to_user(argp, &bs, sizeof(bs)) ? -EFAULT : 0;
    }
    default:
        // FIBMAP, FIONREAD and the reservation commands are answered here for regular files; for
        // other types the same numbers go straight to the file's own handler.
        if (S_ISREG(i->i_mode)) return file_ioctl(filp, cmd, arg);
        return vfs_ioctl(filp, cmd, arg);
    }
}

extern "C" long sys_ioctl(unsigned int fdn, unsigned int cmd, unsigned long arg) {
    fd f = fdget(fdn);
    if (!f.f) return -EBADF;
    long error = do_vfs_ioctl(f.f, fdn, cmd, arg);
    fdput(f);
    return error;
}
