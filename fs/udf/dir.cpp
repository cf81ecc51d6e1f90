// UDF directories as streams of File Identifier Descriptors: reading the
// stream (in the entry, or block by block with read-ahead; a descriptor
// may cross a block end), and listing a directory.
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "udf.h"

// Serves directory listings from a stream of variable-length descriptors without loading the
// stream whole. The listing calls next() at a byte offset for the fixed part, then name() for the
// name behind it; both go through read(), which hides where the bytes lie. One buffer head is kept
// between calls, so descriptors sharing a block cost one device read; release() drops it and
// leaves bh null, so it can be called again.
void udf_dir_reader::release() {
    brelse(bh);
    bh = nullptr;
}

namespace {

// Directory blocks read ahead: 8 KiB worth.
unsigned readahead_blocks(super_block* sb) { return 16u >> (sb->s_blocksize_bits - 9); }

}  // namespace

int udf_dir_reader::read(loff_t pos, u8* buf, unsigned len) {
    udf_inode* ui = UDF_I(dir);
    if (pos < 0 || pos + len > i_size_read(dir)) return -EIO;
    if (ui->alloc_kind == AD_IN_ICB) {
        if (pos + len > ui->ad_len) return -EIO;
        memcpy(buf, ui->ext_area + ui->ea_len + pos, len);
        return 0;
    }
    super_block* sb = dir->i_sb;
    unsigned bits = sb->s_blocksize_bits;
    while (len) {
        sector_t lb = static_cast<sector_t>(pos) >> bits;
        // lblock means something only while bh is held; it is set after a successful read, so a
        // failed one cannot leave a stale match.
        if (!bh || lblock != lb) {
            release();
            u32 pb = udf_block_map(dir, lb);
            if (!pb) return -EIO;
            unsigned r = readahead_blocks(sb);
            // Read-ahead starts only on multiples of r: with 2048-byte blocks r is 4, so reaching
            // block 8 requests blocks 9 to 12, cut off at the directory's last block.
            if (!(lb % r)) {
                sector_t last = static_cast<sector_t>((i_size_read(dir) - 1) >> bits);
                for (sector_t k = lb + 1; k <= lb + r && k <= last; k++) {
                    u32 ra = udf_block_map(dir, k);
                    if (ra) __breadahead(sb->s_bdev, ra, static_cast<unsigned>(sb->s_blocksize));
                }
            }
            bh = __bread_gfp(sb->s_bdev, pb, static_cast<unsigned>(sb->s_blocksize), 0);
            // Tells a failed device read from damage that also gives -EIO; udf_readdir needs the
            // difference.
            read_failed = !bh;
            if (!bh) return -EIO;
            lblock = lb;
        }
        unsigned off = static_cast<unsigned>(pos & (sb->s_blocksize - 1));
        unsigned n = min<unsigned>(len, static_cast<unsigned>(sb->s_blocksize) - off);
        memcpy(buf, bh_data(bh) + off, n);
        buf += n;
        pos += n;
        len -= n;
    }
    return 0;
}

int udf_dir_reader::next(loff_t pos, udf_fid* fid) {
    loff_t size = i_size_read(dir);
    if (pos >= size) return 0;
    if (pos + FID_FIXED > size) return -EIO;
    int err = read(pos, fid->hdr, FID_FIXED);
    if (err) return err;
    if (le16(fid->hdr + TAG_IDENT) != TAG_FID) return -EIO;
    u32 len = FID_FIXED + fid_iu_len(fid) + fid_name_len(fid);
    // Descriptors start on 4-byte boundaries: a length of 43 gives a size of 44, and udf_readdir
    // relies on this when it divides offsets by 4.
    fid->size = (len + 3) & ~3u;
    fid->pos = pos;
    // The descriptor's own bytes must lie in the stream; padding past its
    // end is tolerated.
    if (pos + len > size) return -EIO;
    return 1;
}

int udf_dir_reader::name(const udf_fid* fid, u8* out) {
    return read(fid->pos + FID_FIXED + fid_iu_len(fid), out, fid_name_len(fid));
}

namespace {

int udf_readdir(file* f, readdir_ctx* ctx) {
    inode* dir = file_inode(f);
    super_block* sb = dir->i_sb;
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, dir->i_ino, DT_DIR)) return 0;
        ctx->pos = 1;
    }
    // Position 0 stands for the dot entry, and a later one for byte (pos - 1) * 4: byte 44 is
    // stored as position 12 and comes back as 44.
    loff_t p = (ctx->pos - 1) * 4;
    if (p >= i_size_read(dir)) return 0;
    auto* buf = static_cast<u8*>(kmalloc(4 * UDF_NAME_BUF, GFP_NOFS));
    if (!buf) return -ENOMEM;
    u8* raw = buf;
    u8* fname = buf + UDF_NAME_BUF;
    auto* work = reinterpret_cast<udf_name_buf*>(buf + 2 * UDF_NAME_BUF);
    udf_dir_reader rd{dir};
    int ret = 0;
    udf_fid fid;
    for (bool first = true;; first = false) {
        // Set before the entry is emitted, so when dir_emit refuses it the next call starts at the
        // same descriptor.
        ctx->pos = (p >> 2) + 1;
        int r = rd.next(p, &fid);
        if (r <= 0) {
            // A damaged descriptor ends the listing; what came before stands.
            // A block the device cannot read where this call starts is the
            // caller's error, also on a listing resumed mid-directory.
            if (r < 0 && (p == 0 || (first && rd.read_failed))) ret = r;
            break;
        }
        // Moves on before the checks below, whose continue would otherwise read the same
        // descriptor again.
        p += fid.size;
        u8 chars = fid_chars(&fid);
        if ((chars & FID_DELETED) && !udf_flag(sb, uflag_undelete)) continue;
        if ((chars & FID_HIDDEN) && !udf_flag(sb, uflag_unhide)) continue;
        if (chars & FID_PARENT) {
            dentry* parent = dget_parent(f->f_path.dentry);
            u64 pino = parent->d_inode->i_ino;
            dput(parent);
            if (!dir_emit(ctx, "..", 2, pino, DT_DIR)) goto out;
            continue;
        }
        if (!fid_name_len(&fid)) continue;
        if (rd.name(&fid, raw)) break;
        int n = udf_get_filename_with(sb, raw, fid_name_len(&fid), fname, UDF_NAME_BUF, work);
        if (!n) continue;
        udf_lb_addr loc = fid_icb(&fid);
        u32 ino = udf_get_pblock(sb, loc.block, loc.part, 0);
        // The inode number is the block of the file's entry, known without reading that entry, so
        // the type stays DT_UNKNOWN.
        if (!dir_emit(ctx, reinterpret_cast<char*>(fname), n, ino, DT_UNKNOWN)) goto out;
    }
    if (ret == 0 && p >= i_size_read(dir)) ctx->pos = (p >> 2) + 1;
out:
    rd.release();
    kfree(buf);
    return ret;
}

}  // namespace

const file_operations udf_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = udf_readdir,
    .unlocked_ioctl = udf_dir_ioctl,
    .fsync = udf_dir_fsync,
};
