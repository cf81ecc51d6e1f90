// File-system operations of the SMB 3 dialects that need more than one
// command: fallocate through the sparse attribute and zeroed ranges.
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/pagemap.h>
#include <ulvek/slab.h>

#include "cifsglob.h"

namespace cifs {

namespace {

constexpr u32 FSCTL_SET_SPARSE = 0x000900C4, FSCTL_SET_ZERO_DATA = 0x000980C8;
constexpr u32 ATTR_SPARSE_FILE = 0x200;
constexpr int FALLOC_KEEP_SIZE = 1, FALLOC_PUNCH_HOLE = 2, FALLOC_ZERO_RANGE = 0x10;

bool is_sparse(inode* i) { return CIFS_I(i)->cifsAttrs & ATTR_SPARSE_FILE; }

bool smb2_set_sparse(unsigned xid, cifs_tcon* tcon, cifsFileInfo* cfile, inode* i, bool set) {
    cifsInodeInfo* ci = CIFS_I(i);
    if (is_sparse(i) == set) return true;
    if (tcon->sparse_unsupported) return false;
    const u8 in = set;
    if (SMB2_ioctl(xid, tcon, cfile->fid.persistent_fid, cfile->fid.volatile_fid, FSCTL_SET_SPARSE, true, &in, 1,
                   nullptr, nullptr)) {
        tcon->sparse_unsupported = true;
        return false;
    }
    if (set) ci->cifsAttrs |= ATTR_SPARSE_FILE;
    else ci->cifsAttrs &= ~ATTR_SPARSE_FILE;
    return true;
}

// Zeroes [off, off + len) on the server. Cached pages of the range are
// written back and dropped first, so that nothing older reads back.
int zero_data(unsigned xid, cifs_tcon* tcon, cifsFileInfo* cfile, inode* i, loff_t off, loff_t len) {
    int rc = filemap_write_and_wait_range(i->i_mapping, off, off + len - 1);
    if (rc) return rc;
    truncate_pagecache_range(i, off, off + len - 1);
    u8 in[16];
    put64(in, static_cast<u64>(off));
    put64(in + 8, static_cast<u64>(off + len));
    return SMB2_ioctl(xid, tcon, cfile->fid.persistent_fid, cfile->fid.volatile_fid, FSCTL_SET_ZERO_DATA, true, in,
                      sizeof(in), nullptr, nullptr);
}

long falloc(unsigned xid, file* f, cifs_tcon* tcon, int mode, loff_t off, loff_t len) {
    auto* cfile = static_cast<cifsFileInfo*>(f->private_data);
    inode* i = file_inode(f);
    const bool keep_size = mode & FALLOC_KEEP_SIZE;
    const loff_t size = i_size_read(i);
    if (mode & FALLOC_PUNCH_HOLE) {
        if (!smb2_set_sparse(xid, tcon, cfile, i, true)) return -EOPNOTSUPP;
        return zero_data(xid, tcon, cfile, i, off, len);
    }
    const bool cached = CIFS_I(i)->cache_level & CIFS_CACHE_READ;
    if (mode & FALLOC_ZERO_RANGE) {
        // The control neither extends a file nor allocates.
        if ((!cached && !keep_size) || !is_sparse(i) || (!keep_size && size < off + len)) return -EOPNOTSUPP;
        return zero_data(xid, tcon, cfile, i, off, len);
    }
    if (mode != 0 && mode != FALLOC_KEEP_SIZE) return -EOPNOTSUPP;
    if (!cached && !keep_size) return -EOPNOTSUPP;
    if (!is_sparse(i)) return keep_size || size >= off + len ? 0 : -EOPNOTSUPP;
    if (!keep_size && size < off + len) return -EOPNOTSUPP;
    // Allocating nearly the whole file: it stops being sparse.
    if (off > 8192 || off + len + 8192 < size) return -EOPNOTSUPP;
    smb2_set_sparse(xid, tcon, cfile, i, false);
    return 0;
}

}  // namespace

long smb3_fallocate(file* f, cifs_tcon* tcon, int mode, loff_t off, loff_t len) {
    const unsigned xid = _get_xid();
    const long rc = falloc(xid, f, tcon, mode, off, len);
    _free_xid(xid);
    return rc;
}

}  // namespace cifs
