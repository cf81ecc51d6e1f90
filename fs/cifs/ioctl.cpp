// Control requests on SMB files: the compressed flag as the server keeps
// it, and copies of a whole file made by the server itself.
#include <asm/uaccess.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/mount.h>
#include <ulvek/pagemap.h>
#include <ulvek/stat.h>

#include "../internal.h"
#include "cifsglob.h"

namespace cifs {

namespace {

constexpr unsigned CIFS_IOC_GETFLAGS = 0x40046601, CIFS_IOC_SETFLAGS = 0x80046602, CIFS_IOC_COPYCHUNK_FILE = 0x8004CF03;
constexpr u32 FS_COMPR_FL = 0x4;

// Directories keep a search, not an open file, behind them.
cifsFileInfo* open_file_of(file* f) {
    if (S_ISDIR(file_inode(f)->i_mode)) return nullptr;
    return static_cast<cifsFileInfo*>(f->private_data);
}

long copy_whole_file(unsigned xid, file* dst, unsigned long srcfd) {
    if (!(dst->f_mode & FMODE_WRITE)) return -EINVAL;
    int rc = mnt_want_write_file(dst);
    if (rc) return rc;
    fd src = fdget(static_cast<unsigned>(srcfd));
    cifsFileInfo* dcfile = open_file_of(dst);
    if (!src.f || !dcfile) {
        rc = -EBADF;
    } else if (S_ISDIR(file_inode(src.f)->i_mode)) {
        rc = -EINVAL;
    } else if (file_inode(src.f)->i_sb->s_type != file_inode(dst)->i_sb->s_type || !src.f->private_data) {
        rc = -EBADF;
    } else {
        auto* scfile = static_cast<cifsFileInfo*>(src.f->private_data);
        inode* si = file_inode(src.f);
        inode* ti = file_inode(dst);
        if (scfile->tcon != dcfile->tcon) {
            rc = -EXDEV;
        } else if (!OPS(dcfile->tcon)->clone_range) {
            rc = -EINVAL;
        } else {
            lock_two_nondirectories(ti, si);
            // The server copies what it has: what the box still caches of
            // the source goes first.
            rc = filemap_write_and_wait(si->i_mapping);
            const u64 len = static_cast<u64>(i_size_read(si));
            if (!rc) {
                truncate_inode_pages_range(&ti->i_data, 0, static_cast<loff_t>(PAGE_ALIGN(len)) - 1);
                rc = OPS(dcfile->tcon)->clone_range(xid, scfile, dcfile, 0, len, 0);
            }
            CIFS_I(ti)->attr_time = 0;
            unlock_two_nondirectories(ti, si);
        }
    }
    if (src.f) fdput(src);
    mnt_drop_write_file(dst);
    return rc;
}

}  // namespace

long cifs_ioctl(file* f, unsigned int cmd, unsigned long arg) {
    inode* i = file_inode(f);
    cifsFileInfo* cfile = open_file_of(f);
    const unsigned xid = _get_xid();
    long rc = -ENOTTY;
    switch (cmd) {
    case CIFS_IOC_GETFLAGS:
        if (!cfile) break;
        rc = 0;
        if ((CIFS_I(i)->cifsAttrs & ATTR_COMPRESSED) && put_user(FS_COMPR_FL, reinterpret_cast<u32*>(arg)))
            rc = -EFAULT;
        break;
    case CIFS_IOC_SETFLAGS: {
        if (!cfile) break;
        u32 flags;
        if (get_user(flags, reinterpret_cast<u32*>(arg))) {
            rc = -EFAULT;
            break;
        }
        if ((flags & FS_COMPR_FL) && OPS(cfile->tcon)->set_compression)
            rc = OPS(cfile->tcon)->set_compression(xid, cfile->tcon, cfile);
        break;
    }
    case CIFS_IOC_COPYCHUNK_FILE:
        rc = copy_whole_file(xid, f, arg);
        break;
    default:
        break;
    }
    _free_xid(xid);
    return rc;
}

}  // namespace cifs
