// File-system operations of the SMB 3 dialects that need more than one
// command: fallocate through the sparse attribute and zeroed ranges;
// compression; server-side copies.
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

}  // namespace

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

namespace {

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

// The server's default compression on an open file.
int SMB2_set_compression(unsigned xid, cifs_tcon* tcon, cifsFileInfo* cfile) {
    constexpr u32 FSCTL_SET_COMPRESSION = 0x0009C040;
    const u8 in[2] = {1, 0};  // the default format
    const int rc = SMB2_ioctl(xid, tcon, cfile->fid.persistent_fid, cfile->fid.volatile_fid, FSCTL_SET_COMPRESSION,
                              true, in, sizeof(in), nullptr, nullptr);
    if (!rc) CIFS_I(cfile->file_dentry->d_inode)->cifsAttrs |= ATTR_COMPRESSED;
    return rc;
}

// A server-side copy: the source's resume key, then one chunk of the
// range at a time, which the target's handle asks the server to write
// from it. A server whose chunks are smaller than ours says so in its
// refusal; the copy then starts over at its size, once.
int smb2_clone_range(unsigned xid, cifsFileInfo* src, cifsFileInfo* dst, u64 src_off, u64 len, u64 dst_off) {
    cifs_tcon* tcon = dst->tcon;
    u8* key = nullptr;
    u32 keylen = 0;
    int rc = SMB2_ioctl(xid, tcon, src->fid.persistent_fid, src->fid.volatile_fid, FSCTL_SRV_REQUEST_RESUME_KEY, true,
                        nullptr, 0, &key, &keylen);
    if (!rc && keylen < 28) rc = -EINVAL;
    u8 in[56] = {};
    if (!rc) memcpy(in, key, 24);
    kfree(key);
    put32(in + 24, 1);
    bool copied = false, lowered = false;
    while (!rc && len) {
        const u32 part = len < tcon->chunk_bytes_max ? static_cast<u32>(len) : tcon->chunk_bytes_max;
        put64(in + 32, src_off);
        put64(in + 40, dst_off);
        put32(in + 48, part);
        u8* out = nullptr;
        u32 outlen = 0;
        rc = SMB2_ioctl(xid, tcon, dst->fid.persistent_fid, dst->fid.volatile_fid, FSCTL_SRV_COPYCHUNK_WRITE, true, in,
                        sizeof(in), &out, &outlen);
        // Chunks written, bytes of a chunk (on a refusal: the largest
        // chunk the server takes), bytes in all.
        const u32 chunks = outlen == 12 ? get32(out) : 0, chunk_bytes = outlen == 12 ? get32(out + 4) : 0,
                  total = outlen == 12 ? get32(out + 8) : 0;
        kfree(out);
        if (!rc) {
            if (outlen != 12 || chunks != 1 || !total || total > part) {
                rc = -EIO;
                break;
            }
            src_off += total;
            dst_off += total;
            len -= total;
            copied = true;
        } else if (rc == -EINVAL && outlen == 12 && !copied && !lowered && chunk_bytes < tcon->chunk_bytes_max) {
            tcon->chunk_bytes_max = chunk_bytes;
            lowered = true;
            rc = 0;
        }
    }
    return rc;
}

namespace {

// What the share is, asked through a handle on its root; a share whose
// root cannot be opened simply stays unknown.
void qfs_tcon(unsigned xid, cifs_tcon* tcon, bool sectors) {
    cifs_fid fid = {};
    u8 oplock = 0;
    cifs_open_parms op = {tcon, nullptr, FILE_OPEN, FILE_READ_ATTRIBUTES, 0, 0, &fid};
    const u16 root[1] = {0};
    if (SMB2_open(xid, &op, root, &oplock, nullptr)) return;
    ignore_result(SMB2_QFS_attr(xid, tcon, fid.persistent_fid, fid.volatile_fid, 5));
    ignore_result(SMB2_QFS_attr(xid, tcon, fid.persistent_fid, fid.volatile_fid, 4));
    if (sectors) ignore_result(SMB2_QFS_attr(xid, tcon, fid.persistent_fid, fid.volatile_fid, 11));
    ignore_result(SMB2_close(xid, tcon, fid.persistent_fid, fid.volatile_fid));
}

}  // namespace

void smb2_qfs_tcon(unsigned xid, cifs_tcon* tcon) { qfs_tcon(xid, tcon, false); }
void smb3_qfs_tcon(unsigned xid, cifs_tcon* tcon) { qfs_tcon(xid, tcon, true); }

}  // namespace cifs
