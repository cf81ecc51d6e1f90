// HFS+ volume location: the header directly at the start, inside an HFS
// wrapper, inside an Apple partition map or at a CD session's start; the
// backup header; the device block size; and the sector I/O through which
// both headers are read and written.
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/errno.h>
#include <ulvek/log2.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <asm/uaccess.h>

#include "hfsplus.h"

namespace {

// Finds where an HFS+ volume begins on a block device and reads its two headers into buffers kept
// in the mount info. hfsplus_read_wrapper drives the search: from the session start it reads a
// candidate header and accepts it, steps into an HFS wrapper, or asks hfs_part_find for a
// partition, then tries again. Header and map reads go through hfsplus_submit_bio, whose buffers
// must hold io_size bytes, at least 512. Positions count 512-byte sectors until the final block
// size is set.
unsigned io_size(super_block* sb) {
    unsigned n = bdev_logical_block_size(sb->s_bdev);
    return n < 512 ? 512 : n;
}

struct cdrom_tocentry {
    u8 cdte_track;
    u8 cdte_adr_ctrl;
    u8 cdte_format;
    u8 pad;
    s32 cdte_lba;
    u8 cdte_datamode;
};
struct cdrom_multisession {
    s32 lba;
    u8 xa_flag;
    u8 addr_format;
};
constexpr unsigned CDROMREADTOCENTRY = 0x5306;
constexpr unsigned CDROMMULTISESSION = 0x5310;
constexpr u8 CDROM_LBA = 0x01;
constexpr u8 CDROM_DATA_TRACK = 0x04;

}  // namespace

int hfs_session_start(super_block* sb, int session, const char* prefix, sector_t* start) {
    // The ioctl code copies through user pointers while te and ms live on the kernel stack, so the
    // address limit is widened for the calls and put back on the single exit path.
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    int ret = 0;
    *start = 0;
    if (session >= 0) {
        cdrom_tocentry te = {};
        te.cdte_track = static_cast<u8>(session);
        te.cdte_format = CDROM_LBA;
        // The LBA counts 2048-byte frames, so it is shifted by 2 into 512-byte sectors: 1000
        // becomes 4000. A track without the data bit is refused.
        if (blkdev_ioctl(sb->s_bdev, 0, CDROMREADTOCENTRY, reinterpret_cast<unsigned long>(&te)) ||
            !((te.cdte_adr_ctrl >> 4) & CDROM_DATA_TRACK)) {
            printk(KERN_ERR "%s: invalid session number or type of track\n", prefix);
            ret = -EINVAL;
        } else {
            *start = static_cast<sector_t>(te.cdte_lba) << 2;
        }
    } else {
        cdrom_multisession ms = {};
        ms.addr_format = CDROM_LBA;
        // A drive that fails this call or reports no multisession leaves the start at 0, which is
        // not an error.
        if (!blkdev_ioctl(sb->s_bdev, 0, CDROMMULTISESSION, reinterpret_cast<unsigned long>(&ms)) && ms.xa_flag)
            *start = static_cast<sector_t>(ms.lba) << 2;
    }
    set_fs(old);
    return ret;
}

int hfs_part_find(super_block* sb, int part, sector_t* part_start, sector_t* part_size) {
    unsigned unit = io_size(sb);
    void* buf = kmalloc(unit, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    void* data;
    // The map is read one sector past the given start. *part_start changes only on a match, and
    // entry starts are relative to its old value.
    int res = hfsplus_submit_bio(sb, *part_start + 1, buf, &data, 0);
    if (res) goto out;
    res = -ENOENT;
    if (be16_at(data) == 0x5453) {  // "TS": the old map
        auto* e = static_cast<const u8*>(data) + 2;
        // Forty-two 12-byte entries after the 2-byte signature end at byte 506, inside even a
        // 512-byte buffer.
        for (int i = 0; i < 42; i++, e += 12) {
            u32 start = be32_at(e), size = be32_at(e + 4);
            if (start && size && !memcmp(e + 8, "TFS1", 4) && (part < 0 || part == i)) {
                *part_start += start;
                *part_size = size;
                res = 0;
                break;
            }
        }
    } else if (be16_at(data) == 0x504D) {  // "PM"
        u32 count = be32_at(static_cast<const u8*>(data) + 4);
        // Entry 0 is already in the buffer and supplies the count; later entries take one sector
        // each and overwrite it. The cap bounds the reads when the count is huge.
        for (u32 i = 0; i < count && i < 4096; i++) {
            if (i) {
                res = hfsplus_submit_bio(sb, *part_start + 1 + i, buf, &data, 0);
                if (res) goto out;
                res = -ENOENT;
            }
            auto* e = static_cast<const u8*>(data);
            if (be16_at(e) != 0x504D) break;
            if (!memcmp(e + 48, "Apple_HFS", 9) && (part < 0 || part == static_cast<int>(i))) {
                *part_start += be32_at(e + 8);
                *part_size = be32_at(e + 12);
                res = 0;
                break;
            }
        }
    }
out:
    kfree(buf);
    return res;
}

int hfsplus_submit_bio(super_block* sb, sector_t sector, void* buf, void** data, int rw) {
    unsigned unit = io_size(sb);
    sector_t per = unit >> HFSPLUS_SECTOR_SHIFT;
    // The device transfers whole logical blocks, so the containing block is used: with 4096-byte
    // blocks, sector 2 gives first 0 and offset 1024. A write sends the whole block, so buf must
    // already hold its other sectors.
    sector_t first = sector & ~(per - 1);
    unsigned offset = static_cast<unsigned>((sector - first) << HFSPLUS_SECTOR_SHIFT);
    bio* b = bio_alloc(GFP_NOIO, 1 + unit / PAGE_SIZE);
    if (!b) return -ENOMEM;
    b->target_bdev = sb->s_bdev;
    b->cursor.sector = first;
    auto* p = static_cast<u8*>(buf);
    for (unsigned done = 0; done < unit;) {
        // buf need not be page aligned: 4096 bytes starting 512 into a 4096-byte page split into
        // 3584 and 512, hence the extra vector.
        unsigned in_page = static_cast<unsigned>(reinterpret_cast<unsigned long>(p) & (PAGE_SIZE - 1));
        unsigned len = min<unsigned>(unit - done, static_cast<unsigned>(PAGE_SIZE) - in_page);
        if (bio_add_page(b, virt_to_page(p), len, in_page) != len) {
            bio_put(b);
            return -EIO;
        }
        p += len;
        done += len;
    }
    int ret = submit_bio_wait(rw ? WRITE_SYNC : 0, b);
    bio_put(b);
    if (!ret && data) *data = static_cast<u8*>(buf) + offset;
    return ret;
}

int hfsplus_read_wrapper(super_block* sb) {
    hfsplus_mount_info* sbi = HFSPLUS_SB(sb);
    if (!sb_min_blocksize(sb, 512)) return -EINVAL;
    sector_t part_start = 0, part_size;
    int error = hfs_session_start(sb, sbi->session, "hfsplus", &part_start);
    if (error) return error;
    part_size = static_cast<sector_t>(i_size_read(sb->s_bdev->bd_inode) >> 9);
    unsigned unit = io_size(sb);
    error = -ENOMEM;
    sbi->s_vhdr_buf = kmalloc(unit, GFP_KERNEL);
    sbi->s_backup_vhdr_buf = kmalloc(unit, GFP_KERNEL);
    void* data;
    u32 blocksize;
    unsigned blocksz;
    if (!sbi->s_vhdr_buf || !sbi->s_backup_vhdr_buf) goto out_free;
    // A wrapper or a map leads to a new start; each must move it forward,
    // and a few descents are all a volume may need.
    for (int descents = 0;; descents++) {
        error = hfsplus_submit_bio(sb, part_start + HFSPLUS_VOLHEAD_SECTOR, sbi->s_vhdr_buf, &data, 0);
        if (error) goto out_free;
        error = -EINVAL;
        // The header must turn up within five reads, so at most four moves can succeed.
        if (descents > 4) goto out_free;
        sbi->s_vhdr = static_cast<hfsplus_vh*>(data);
        u16 sig = be16_at(sbi->s_vhdr->signature);
        if (sig == HFSPLUS_VOLHEAD_SIGX) set_bit(HFSPLUS_SB_HFSX, &sbi->flags);
        if (sig == HFSPLUS_VOLHEAD_SIG || sig == HFSPLUS_VOLHEAD_SIGX) break;
        if (sig == HFSP_WRAP_SIG) {
            auto* mdb = static_cast<const u8*>(data);
            u16 attrib = be16_at(mdb + 10);
            u32 ablk = be32_at(mdb + 20);
            u16 embed_sig = be16_at(mdb + 124);
            if (!(attrib & 0x8000) || !(attrib & 0x0200) || ablk < 512 || (ablk & 511)) goto out_free;
            if (embed_sig != HFSPLUS_VOLHEAD_SIG && embed_sig != HFSPLUS_VOLHEAD_SIGX) goto out_free;
            sector_t k = ablk / 512;
            // With 4096-byte blocks k is 8; a base of 16 sectors and an embedded start of block 10
            // move the volume by 16 + 80 = 96 sectors.
            sector_t move = be16_at(mdb + 28) + static_cast<sector_t>(be16_at(mdb + 126)) * k;
            if (!move) goto out_free;
            part_start += move;
            part_size = static_cast<sector_t>(be16_at(mdb + 128)) * k;
            continue;
        }
        sector_t before = part_start;
        if (hfs_part_find(sb, sbi->part, &part_start, &part_size) || part_start == before) goto out_free;
    }
    // The backup header is read two sectors before the end, so a tiny size must not let that
    // subtraction run below the start.
    if (part_size < 4) goto out_free;
    error = hfsplus_submit_bio(sb, part_start + part_size - 2, sbi->s_backup_vhdr_buf, &data, 0);
    if (error) goto out_free;
    error = -EINVAL;
    sbi->s_backup_vhdr = static_cast<hfsplus_vh*>(data);
    if (be16_at(sbi->s_backup_vhdr->signature) != be16_at(sbi->s_vhdr->signature)) {
        printk(KERN_WARNING "hfsplus: invalid secondary volume header\n");
        goto out_free;
    }
    blocksize = be32_at(sbi->s_vhdr->blocksize);
    if (blocksize < 512 || !is_power_of_2(blocksize)) goto out_free;
    sbi->alloc_blksz = blocksize;
    sbi->alloc_blksz_shift = static_cast<int>(ilog2(blocksize));
    // Starts at 4096 or less and halves until the volume start is aligned: sector 34 fails at 4096
    // and 2048 and passes at 1024, giving blockoffset 17. At 512 the mask is 0, so the loop ends.
    blocksz = min<u32>(blocksize, 4096);
    while (part_start & ((blocksz >> HFSPLUS_SECTOR_SHIFT) - 1)) blocksz >>= 1;
    if (blocksz < unit) blocksz = unit;
    if (sb_set_blocksize(sb, static_cast<int>(blocksz)) != static_cast<int>(blocksz)) {
        printk(KERN_ERR "hfsplus: unable to set blocksize to %u!\n", blocksz);
        goto out_free;
    }
    sbi->blockoffset = part_start >> (sb->s_blocksize_bits - HFSPLUS_SECTOR_SHIFT);
    sbi->part_start = part_start;
    sbi->sect_count = part_size;
    sbi->fs_shift = sbi->alloc_blksz_shift - static_cast<int>(sb->s_blocksize_bits);
    return 0;
out_free:
    // kfree accepts null, so this also serves a half-failed allocation; clearing both pointers
    // leaves neither dangling in sbi.
    kfree(sbi->s_backup_vhdr_buf);
    kfree(sbi->s_vhdr_buf);
    sbi->s_vhdr_buf = sbi->s_backup_vhdr_buf = nullptr;
    return error;
}
