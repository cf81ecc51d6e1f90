// UDF inodes: File Entries, Extended File Entries and Unallocated Space
// Entries read into inodes; the allocation-descriptor walker (short, long
// and extended descriptors, continuation blocks); the extent search with
// its one-entry cache; block mapping for reading; the page operations of
// block-mapped files and of files whose data is held in their entry.
#include <asm/cacheflush.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/splice.h>
#include <ulvek/string.h>
#include <ulvek/writeback.h>

#include "../internal.h"
#include "udf.h"

// ---- the descriptor walker ----

void udf_release_pos(ad_position* pos) {
    brelse(pos->bh);
    pos->bh = nullptr;
}

namespace {

unsigned ad_size(u8 kind) { return kind == AD_SHORT ? 8 : kind == AD_LONG ? 16 : kind == AD_EXTENDED ? 20 : 0; }

// No real file needs a longer continuation chain (2^22 blocks of
// descriptors); a damaged medium's loop is found long before.
constexpr unsigned MAX_AED_HOPS = 1u << 22;

}  // namespace

// Decodes the one descriptor at pos and returns its top two bits as the kind, or -1 at the end of
// this block's list; a word of 0x40000800 gives kind 1. It does not follow a continuation, which
// is left to udf_next_aext. On -1 neither loc nor len is written, so callers must test the result
// first.
int udf_current_aext(inode* i, ad_position* pos, udf_lb_addr* loc, u32* len, bool advance) {
    udf_inode* ui = UDF_I(i);
    super_block* sb = i->i_sb;
    unsigned size = ad_size(ui->alloc_kind);
    if (!size) return -1;
    const u8* base;
    u32 end;
    if (!pos->bh) {
        // An offset of 0 means that the position has not entered this area yet. No descriptor can
        // sit there, since the entry's fixed part comes first, so 0 is free to serve as that mark.
        unsigned start = udf_data_start(ui);
        if (!pos->offset) pos->offset = start;
        end = start + ui->ad_len;
        // Entry offsets count from the entry's start; ext_area holds what
        // follows the fixed part.
        base = ui->ext_area - udf_fixed(ui);
    } else {
        if (!pos->offset) pos->offset = AED_HEADER;
        u32 lad = le32(bh_data(pos->bh) + 20);
        // An AED claims no more than its block holds.
        end = AED_HEADER + min<u32>(lad, static_cast<u32>(sb->s_blocksize) - AED_HEADER);
        base = bh_data(pos->bh);
    }
    // A remainder too short for a whole descriptor counts as the end. With 8-byte descriptors and
    // ad_len 20, those at start and start + 8 are read; the third would reach start + 24.
    if (pos->offset + size > end) return -1;
    const u8* ad = base + pos->offset;
    u32 word = le32(ad);
    // A zero word closes the list even when the recorded length runs on. The whole word is tested:
    // a zero length with a kind in its top bits is still handed to the caller.
    if (!word) return -1;
    switch (ui->alloc_kind) {
    case AD_SHORT: *loc = {le32(ad + 4), ui->icb_loc.part}; break;
    case AD_LONG: *loc = {le32(ad + 4), le16(ad + 8)}; break;
    default: *loc = {le32(ad + 12), le16(ad + 16)}; break;
    }
    *len = word & EXT_LEN_MASK;
    if (advance) pos->offset += size;
    return static_cast<int>(word >> 30);
}

// Returns the next real extent, passing through continuation blocks as needed. A -1 means either
// the plain end of the list or a damaged chain; pos->broken tells the two apart. On return pos may
// hold a buffer, which the caller gives back with udf_release_pos.
int udf_next_aext(inode* i, ad_position* pos, udf_lb_addr* loc, u32* len, bool advance) {
    int kind;
    while ((kind = udf_current_aext(i, pos, loc, len, true)) == static_cast<int>(EXT_NEXT)) {
        // A chain that comes back to a block it passed is a loop: the block
        // marked at each power-of-two hop is met again within one lap.
        if (++pos->hops > MAX_AED_HOPS || loc->block == pos->mark) {
            pos->broken = true;
            return -1;
        }
        // The mark moves at hops 1, 2, 4, 8 and so on. For a chain running A, B, C, A, the mark is
        // A at hop 1, B at hop 2 and A again at hop 4; hop 7 reaches A once more and the walk
        // stops as broken.
        if (!(pos->hops & (pos->hops - 1))) pos->mark = loc->block;
        udf_release_pos(pos);
        pos->block = *loc;
        pos->offset = 0;
        u32 pblock = udf_get_pblock(i->i_sb, loc->block, loc->part, 0);
        pos->bh = pblock == UDF_INVALID_BLOCK ? nullptr : udf_tread(i->i_sb, pblock);
        if (!pos->bh) {
            pos->broken = true;
            return -1;
        }
    }
    // The loop reads with advance set, so a caller that wanted to stay is moved back by one
    // descriptor. The hops are not undone: pos remains in the block that holds the descriptor.
    if (kind >= 0 && !advance) pos->offset -= ad_size(UDF_I(i)->alloc_kind);
    return kind;
}

void udf_clear_extent_cache(inode* i) {
    udf_inode* ui = UDF_I(i);
    spin_lock(&ui->cache_lock);
    buffer_head* bh = ui->cache_pos.bh;
    ui->cache_pos = {};
    ui->cache_start = -1;
    spin_unlock(&ui->cache_lock);
    brelse(bh);
}

// Remembers that the extent whose descriptor is at `at` begins at byte start of the file. The
// cache takes its own reference on the buffer, and the caller still owns the one in at. The copied
// hop count and mark let a walk resumed from here keep its loop detection.
void udf_set_extent_cache(inode* i, const ad_position& at, u64 start) {
    udf_inode* ui = UDF_I(i);
    if (at.bh) get_bh(at.bh);
    spin_lock(&ui->cache_lock);
    buffer_head* old = ui->cache_pos.bh;
    ui->cache_pos = at;
    ui->cache_start = static_cast<loff_t>(start);
    spin_unlock(&ui->cache_lock);
    brelse(old);
}

// Finds the extent covering a file block; offset counts blocks into it. With 2048-byte blocks and
// extents of 4096 and 8192 bytes, block 3 is byte 6144: the first extent ends at 4096, so the
// second is returned with offset (6144 - 4096) >> 11 = 1. Past the end the result is -1. Either
// way the caller must release pos, and the callers here hold i_data_sem.
int inode_bmap(inode* i, sector_t block, ad_position* pos, udf_lb_addr* loc, u32* len, u32* offset) {
    udf_inode* ui = UDF_I(i);
    unsigned bits = i->i_sb->s_blocksize_bits;
    u64 P = static_cast<u64>(block) << bits;
    u64 start = 0;
    *pos = {nullptr, 0, ui->icb_loc, 0, UDF_INVALID_BLOCK, false};
    spin_lock(&ui->cache_lock);
    // The walk only goes forward, so a cached extent helps when it begins at or before the wanted
    // byte; otherwise the search starts from the first descriptor. The reference is taken under
    // the lock, before another thread can replace the cached position and drop its buffer.
    if (ui->cache_start >= 0 && static_cast<u64>(ui->cache_start) <= P) {
        *pos = ui->cache_pos;
        if (pos->bh) get_bh(pos->bh);
        start = static_cast<u64>(ui->cache_start);
    }
    spin_unlock(&ui->cache_lock);
    int kind;
    while ((kind = udf_next_aext(i, pos, loc, len, true)) != -1) {
        if (start + *len > P) {
            ad_position at = *pos;
            // pos already stands behind the descriptor, but the cache must point at it, so that
            // the next search reads this same extent again with start still matching.
            at.offset -= ad_size(ui->alloc_kind);
            udf_set_extent_cache(i, at, start);
            *offset = static_cast<u32>((P - start) >> bits);
            return kind;
        }
        start += *len;
    }
    *offset = static_cast<u32>((P - start) >> bits);
    // Having run off the list, the walk knows how many bytes the extents it passed cover;
    // udf_evict_inode later compares this figure with the file size.
    ui->extents_len = start;
    return -1;
}

// Gives a device block number, or 0 for whatever has no recorded block: a hole, an unrecorded
// extent, a place past the end, a failed translation. A caller that must tell a hole from damage
// needs udf_get_block_read.
u32 udf_block_map(inode* i, sector_t block) {
    udf_inode* ui = UDF_I(i);
    down_read(&ui->i_data_sem);
    ad_position pos;
    udf_lb_addr loc;
    u32 len, offset, ret = 0;
    if (inode_bmap(i, block, &pos, &loc, &len, &offset) == static_cast<int>(EXT_RECORDED)) {
        ret = udf_get_pblock(i->i_sb, loc.block, loc.part, offset);
        if (ret == UDF_INVALID_BLOCK) ret = 0;
    }
    udf_release_pos(&pos);
    up_read(&ui->i_data_sem);
    return ret ? udf_device_block(i->i_sb, ret) : 0;
}

buffer_head* udf_bread(inode* i, sector_t block) {
    u32 pb = udf_block_map(i, block);
    if (!pb) return nullptr;
    return __bread_gfp(i->i_sb->s_bdev, pb, static_cast<unsigned>(i->i_sb->s_blocksize), 0);
}

// Maps file block iblock, and the following blocks of the same extent up
// to bh's size; holes and unrecorded extents stay unmapped (read as zeros).
int udf_get_block_read(inode* i, sector_t iblock, buffer_head* bh) {
    udf_inode* ui = UDF_I(i);
    super_block* sb = i->i_sb;
    unsigned bits = sb->s_blocksize_bits;
    down_read(&ui->i_data_sem);
    ad_position pos;
    udf_lb_addr loc;
    u32 len, offset;
    // udf_release_pos clears the buffer alone, so pos.broken can still be tested below.
    int kind = inode_bmap(i, iblock, &pos, &loc, &len, &offset);
    udf_release_pos(&pos);
    up_read(&ui->i_data_sem);
    // A damaged chain of extent blocks is an error, not a hole.
    if (kind == -1 && pos.broken) return -EIO;
    if (kind != static_cast<int>(EXT_RECORDED)) return 0;
    u32 pb = udf_get_pblock(sb, loc.block, loc.part, offset);
    if (pb == UDF_INVALID_BLOCK) return -EIO;
    // Blocks from the wanted one to the extent's end, with a partial last block counted whole. A
    // length of 5000 with 2048-byte blocks makes 3, and offset 1 leaves 2.
    u64 count = (static_cast<u64>(len) + sb->s_blocksize - 1) >> bits;
    count -= offset;
    u64 want = bh->b_size >> bits;
    // Translated partitions map block by block; a plain one maps the run.
    udf_partition* map = &UDF_SB(sb)->maps[loc.part];
    // With packet gaps, neighbouring blocks need not be neighbours on the device: 31 stays 31 but
    // 32 becomes 39, so no run can be promised.
    if (map->translate || udf_flag(sb, uflag_packet_gaps)) count = 1;
    if (count > want) count = want;
    if (!count) count = 1;
    pb = udf_device_block(sb, pb);
    u64 dev = static_cast<u64>(i_size_read(sb->s_bdev->bd_inode)) >> bits;
    if (pb >= dev) return -EIO;
    if (pb + count > dev) count = dev - pb;
    set_buffer_flag(bh, BUF_MAPPED);
    bh->b_dev = sb->s_bdev;
    bh->b_blocknr = pb;
    bh->b_size = static_cast<u32>(count << bits);
    return 0;
}

// ---- reading entries ----

namespace {

// Indirect entries may chain; a longer chain than this is a loop.
constexpr unsigned MAX_ICB_DEPTH = 1024;

// Each class has five permission bits on disk and three in a mode, so the group's move down by 2
// and the owner's by 4. For example 0x1884 gives 4 for others, 040 for the group and 0600 for the
// owner, together 0644. The two extra bits of each class are dropped.
u16 mode_from_perms(u32 perm, u16 flags) {
    u16 mode = static_cast<u16>((perm & 7) | ((perm >> 2) & 070) | ((perm >> 4) & 0700));
    if (flags & ICB_SETUID) mode |= S_ISUID;
    if (flags & ICB_SETGID) mode |= S_ISGID;
    if (flags & ICB_STICKY) mode |= S_ISVTX;
    return mode;
}

// The device attribute: type 12, subtype 1, the numbers after its head.
constexpr u32 EA_DEVICE = 12, EA_DEVICE_LEN = 56;

bool device_attr(inode* i, dev_t* dev) {
    const u8* a = udf_get_extendedattr(i, EA_DEVICE, 1);
    if (!a || le32(a + 8) < 24) return false;
    *dev = MKDEV(le32(a + 16), le32(a + 20));
    return true;
}

// Fills a new inode from the entry at ui->icb_loc, which must be set beforehand and moves along
// when indirect entries are followed. After a failure ext_area may stay allocated; udf_evict_inode
// frees it when the caller drops the inode.
int read_inode(inode* i, bool system) {
    super_block* sb = i->i_sb;
    udf_sb_info* sbi = UDF_SB(sb);
    udf_inode* ui = UDF_I(i);
    unsigned bs = static_cast<unsigned>(sb->s_blocksize);
    buffer_head* bh = nullptr;
    const u8* fe;
    u16 ident;
    unsigned depth = 0, fixed;
    u8 ftype;
    u32 lea, lad;
    timespec t;
    for (;;) {
        if (ui->icb_loc.part >= sbi->nr_maps || ui->icb_loc.block >= sbi->maps[ui->icb_loc.part].block_count)
            return -EIO;
        bh = udf_read_ptagged(sb, ui->icb_loc, 0, &ident);
        if (!bh) {
            _udf_err(sb, "udf_read_inode", "(ino %lu) failed !bh\n", i->i_ino);
            return -EIO;
        }
        if (ident != TAG_FE && ident != TAG_EFE && ident != TAG_USE) {
            _udf_err(sb, "udf_read_inode", "(ino %lu) failed ident=%d\n", i->i_ino, ident);
            brelse(bh);
            return -EIO;
        }
        fe = bh_data(bh);
        u16 strategy = le16(fe + ICB_STRATEGY);
        // Under strategy 4096 the block after the entry may hold an indirect entry leading
        // elsewhere. If its address has a nonzero length, reading starts over there; if that block
        // is unreadable, of another type or empty, this entry is the current one.
        if (strategy == 4096) {
            u16 id2;
            buffer_head* ibh = udf_read_ptagged(sb, ui->icb_loc, 1, &id2);
            if (ibh && id2 == TAG_IE && le32(bh_data(ibh) + 36)) {
                udf_lb_addr next = {le32(bh_data(ibh) + 40), le16(bh_data(ibh) + 44)};
                brelse(ibh);
                brelse(bh);
                if (++depth > MAX_ICB_DEPTH) {
                    _udf_err(sb, "udf_read_inode", "too many ICBs in ICB hierarchy (max %d supported)\n", MAX_ICB_DEPTH);
                    return -EIO;
                }
                ui->icb_loc = next;
                continue;
            }
            brelse(ibh);
        } else if (strategy != 4) {
            _udf_err(sb, "udf_read_inode", "unsupported strategy type: %d\n", strategy);
            brelse(bh);
            return -EIO;
        }
        break;
    }
    ui->strategy_4096 = le16(fe + ICB_STRATEGY) != 4;
    ui->alloc_kind = le16(fe + ICB_FLAGS) & ICB_AD_MASK;
    ui->unique_id = 0;
    ui->extents_len = 0;
    ui->ea_len = ui->ad_len = 0;
    ui->last_alloc_block = ui->last_alloc_goal = 0;
    ui->is_efe = ident == TAG_EFE;
    ui->is_use = ident == TAG_USE;
    fixed = udf_fixed(ui);
    // The buffer takes the whole rest of the block and not just the used part, so attributes and
    // descriptors have room to grow in place.
    ui->ext_area = static_cast<u8*>(kmalloc(bs - fixed, GFP_KERNEL));
    if (!ui->ext_area) {
        _udf_err(sb, "udf_alloc_i_data", "(ino %lu) no free memory\n", i->i_ino);
        brelse(bh);
        return -ENOMEM;
    }
    memcpy(ui->ext_area, fe + fixed, bs - fixed);
    if (ui->is_use) {
        ui->ad_len = le32(fe + 36);
        brelse(bh);
        if (ui->ad_len > bs - USE_FIXED) return -EIO;
        return 0;
    }
    // Lengths first: nothing of the variable area is interpreted before
    // they are known to fit the block.
    lea = le32(fe + (ui->is_efe ? 208 : 168));
    lad = le32(fe + (ui->is_efe ? 212 : 172));
    // The two single tests are needed because the sum is 32 bits wide: lea 0xFFFFFFF0 with lad
    // 0x10 would wrap round to just `fixed` and pass the last one.
    if (lea > bs || lad > bs || fixed + lea + lad > bs) goto eio;
    ui->ea_len = lea;
    ui->ad_len = lad;
    ftype = fe[ICB_FILE_TYPE];
    {
        read_lock(&sbi->owner_lock);
        u32 uid = le32(fe + 36), gid = le32(fe + 40);
        unsigned long fl = sbi->opt_flags;
        // An id of 0xFFFFFFFF means that none was recorded, so the mount's owner stands in.
        // udf_update_inode writes that same value under the forget options.
        i->i_uid = (uid == 0xFFFFFFFF || (fl & (uflag_uid_ignore | uflag_uid_given))) ? sbi->owner_uid : uid;
        i->i_gid = (gid == 0xFFFFFFFF || (fl & (uflag_gid_ignore | uflag_gid_given))) ? sbi->owner_gid : gid;
        u16 forced = ftype == FT_DIRECTORY ? sbi->dir_mode : sbi->file_mode;
        // A forced mode replaces the recorded permissions along with the set-id and sticky bits;
        // the umask then applies to either. The file type bits are added in the switch below.
        i->i_mode = forced != UDF_MODE_UNSET ? forced : mode_from_perms(le32(fe + 44), le16(fe + ICB_FLAGS));
        i->i_mode &= static_cast<u16>(~sbi->umask_bits);
        read_unlock(&sbi->owner_lock);
    }
    {
        u16 links = le16(fe + 48);
        // Zero links marks a deleted entry, so a stale reference to it is refused; a system file
        // is let through with a count of 1.
        if (!links) {
            if (!system) {
                brelse(bh);
                return -ESTALE;
            }
            links = 1;
        }
        set_nlink(i, links);
    }
    i->i_size = static_cast<loff_t>(le64(fe + 56));
    if (i->i_size < 0) goto eio;
    ui->extents_len = static_cast<u64>(i->i_size);
    // i_blocks counts 512-byte units: 3 blocks of 2048 bytes become 3 << 2 = 12.
    i->i_blocks = le64(fe + (ui->is_efe ? 72 : 64)) << (sb->s_blocksize_bits - 9);
    {
        unsigned at = ui->is_efe ? 80 : 72, mt = ui->is_efe ? 92 : 84, ct = ui->is_efe ? 116 : 96;
        i->i_atime = udf_disk_stamp_to_time(&t, fe + at) ? t : sbi->volume_time;
        i->i_mtime = udf_disk_stamp_to_time(&t, fe + mt) ? t : sbi->volume_time;
        i->i_ctime = udf_disk_stamp_to_time(&t, fe + ct) ? t : sbi->volume_time;
        ui->create_time = ui->is_efe && udf_disk_stamp_to_time(&t, fe + 104) ? t : sbi->volume_time;
    }
    ui->unique_id = le64(fe + (ui->is_efe ? 200 : 160));
    i->i_generation = static_cast<u32>(ui->unique_id);
    ui->checkpoint = le32(fe + (ui->is_efe ? 128 : 108));
    // Data held in the entry fills the descriptor area, so the two lengths must agree; add_entry
    // moves them together for the same reason.
    if (ui->alloc_kind == AD_IN_ICB && (static_cast<u64>(i->i_size) != lad || lad > bs - (fixed + lea))) goto eio;
    if (ui->alloc_kind > AD_IN_ICB) goto eio;
    brelse(bh);
    bh = nullptr;
    switch (ftype) {
    case FT_DIRECTORY:
        i->i_op = &udf_dir_inode_operations;
        i->i_fop = &udf_dir_operations;
        i->i_mode |= S_IFDIR;
        // The count on disk leaves out the directory's own "." link. It is added here and taken
        // off again in udf_update_inode, so the two places must change together.
        inc_nlink(i);
        break;
    case FT_UNSPEC:
    case FT_REGULAR:
    case FT_REALTIME:
    case FT_VAT:
        i->i_op = &udf_file_inode_operations;
        i->i_fop = &udf_file_operations;
        i->i_data.a_ops = ui->alloc_kind == AD_IN_ICB ? &udf_adinicb_aops : &udf_aops;
        i->i_mode |= S_IFREG;
        break;
    case FT_BLOCK:
    case FT_CHAR: {
        dev_t dev;
        if (!device_attr(i, &dev)) return -EIO;
        i->i_mode |= ftype == FT_BLOCK ? S_IFBLK : S_IFCHR;
        init_special_inode(i, i->i_mode, dev);
        break;
    }
    case FT_FIFO: init_special_inode(i, i->i_mode | S_IFIFO, 0); break;
    case FT_SOCKET: init_special_inode(i, i->i_mode | S_IFSOCK, 0); break;
    case FT_SYMLINK:
        i->i_data.a_ops = &udf_symlink_aops;
        i->i_op = &udf_symlink_inode_operations;
        i->i_mode = S_IFLNK | 0777;
        break;
    case FT_METADATA:
    case FT_METADATA_MIRROR:
    case FT_METADATA_BITMAP: break;
    default:
        _udf_err(sb, "udf_read_inode", "(ino %lu) failed unknown file type=%d\n", i->i_ino, ftype);
        return -EIO;
    }
    return 0;
eio:
    brelse(bh);
    return -EIO;
}

}  // namespace

// The entry's physical block serves as the inode number; udf_new_inode and fid_names depend on the
// same rule. A cached inode is returned without reading the medium, so `system` matters for the
// first load alone. A new one stays locked until read_inode has filled it.
inode* __udf_iget(super_block* sb, udf_lb_addr loc, bool system) {
    u32 block = udf_get_pblock(sb, loc.block, loc.part, 0);
    if (block == UDF_INVALID_BLOCK) return static_cast<inode*>(ERR_PTR(-EIO));
    inode* i = iget_locked(sb, block);
    if (!i) return static_cast<inode*>(ERR_PTR(-ENOMEM));
    if (!(i->i_state & I_NEW)) return i;
    UDF_I(i)->icb_loc = loc;
    int err = read_inode(i, system);
    if (err) {
        iget_failed(i);
        return static_cast<inode*>(ERR_PTR(err));
    }
    unlock_new_inode(i);
    return i;
}

// ---- writing entries ----

namespace {

void put_impl_ident(u8* p) {
    memset(p, 0, 32);
    memcpy(p + 1, "*Ulvek UDFFS", 12);
    p[24] = 4;
    p[25] = 5;
}

// Inverse of mode_from_perms: 0644 becomes 0x1884. The set-id and sticky bits are left out, since
// udf_update_inode puts them into the ICB flags.
u32 perms_from_mode(u16 mode) {
    return (mode & 7) | ((mode & 070) << 2) | ((mode & 0700) << 4);
}

u8 file_type(u16 mode) {
    switch (mode & S_IFMT) {
    case S_IFDIR: return FT_DIRECTORY;
    case S_IFIFO: return FT_FIFO;
    case S_IFCHR: return FT_CHAR;
    case S_IFBLK: return FT_BLOCK;
    case S_IFREG: return FT_REGULAR;
    case S_IFLNK: return FT_SYMLINK;
    case S_IFSOCK: return FT_SOCKET;
    default: return FT_UNSPEC;
    }
}

bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The device attribute, added when missing: null when there is no room.
u8* device_attr_slot(inode* i) {
    u8* a = udf_get_extendedattr(i, EA_DEVICE, 1);
    if (a) return le32(a + 8) >= 24 ? a : nullptr;
    a = udf_add_extendedattr(i, EA_DEVICE_LEN, EA_DEVICE, 3);
    if (!a) return nullptr;
    put32(a, EA_DEVICE);
    a[4] = 1;
    put32(a + 8, EA_DEVICE_LEN);
    put32(a + 12, 32);
    return a;
}

}  // namespace

// Builds the whole entry anew from memory instead of patching the old block, so a field that is
// not written here goes out as zero. The device attribute is settled before ext_area is copied,
// and the tag comes last because its CRC covers everything before crc_end. Without sync the block
// is just marked dirty, and a later write error does not show in the result.
int udf_update_inode(inode* i, bool sync) {
    super_block* sb = i->i_sb;
    udf_sb_info* sbi = UDF_SB(sb);
    udf_inode* ui = UDF_I(i);
    unsigned bs = static_cast<unsigned>(sb->s_blocksize);
    u32 pb = udf_get_pblock(sb, ui->icb_loc.block, ui->icb_loc.part, 0);
    buffer_head* bh = pb == UDF_INVALID_BLOCK ? nullptr : udf_tgetblk(sb, pb);
    if (!bh) return -ENOMEM;
    // While the buffer is locked it cannot be sent to the device half built; the semaphore keeps
    // the descriptors still during the copy.
    lock_buffer(bh);
    down_read(&ui->i_data_sem);
    u8* fe = bh_data(bh);
    memset(fe, 0, bs);
    u16 ver = udf_tag_version(sb);
    unsigned crc_end;
    if (ui->is_use) {
        put32(fe + 36, ui->ad_len);
        memcpy(fe + USE_FIXED, ui->ext_area, bs - USE_FIXED);
        put16(fe + ICB_STRATEGY, 4);
        put16(fe + ICB_MAX_ENTRIES, 1);
        fe[ICB_FILE_TYPE] = 1;
        put16(fe + ICB_FLAGS, ui->alloc_kind);
        crc_end = USE_FIXED + ui->ad_len;
        udf_new_tag(fe, TAG_USE, ver, sbi->fsd_serial, ui->icb_loc.block, crc_end);
    } else {
        if (S_ISCHR(i->i_mode) || S_ISBLK(i->i_mode)) {
            if (u8* a = device_attr_slot(i)) {
                // An attribute recorded elsewhere may be too short for it.
                if (le32(a + 8) >= EA_DEVICE_LEN) put_impl_ident(a + 24);
                put32(a + 16, MAJOR(i->i_rdev));
                put32(a + 20, MINOR(i->i_rdev));
            }
        }
        unsigned fixed = udf_fixed(ui);
        put32(fe + 36, udf_flag(sb, uflag_uid_forget) ? 0xFFFFFFFF : i->i_uid);
        put32(fe + 40, udf_flag(sb, uflag_gid_forget) ? 0xFFFFFFFF : i->i_gid);
        put32(fe + 44, perms_from_mode(i->i_mode));
        u32 links = i->i_nlink;
        if (S_ISDIR(i->i_mode) && links) links--;
        put16(fe + 48, static_cast<u16>(links));
        put64(fe + 56, static_cast<u64>(i->i_size));
        u64 lbr = 0;
        if (ui->alloc_kind != AD_IN_ICB) {
            unsigned shift = sb->s_blocksize_bits - 9;
            // Rounded up to whole blocks: with 2048-byte blocks, 5 units give (5 + 3) >> 2 = 2.
            // Data held in the entry records 0.
            lbr = (i->i_blocks + (1u << shift) - 1) >> shift;
        }
        memcpy(fe + fixed, ui->ext_area, bs - fixed);
        if (ui->is_efe) {
            put64(fe + 64, static_cast<u64>(i->i_size));
            put64(fe + 72, lbr);
            const timespec* times[] = {&i->i_atime, &i->i_mtime, &i->i_ctime};
            // The creation time is pulled back to the earliest of the other three, so that a file
            // does not appear older in use than in making.
            for (const timespec* ts : times)
                if (earlier(*ts, ui->create_time)) ui->create_time = *ts;
            udf_time_to_disk_stamp(fe + 80, i->i_atime);
            udf_time_to_disk_stamp(fe + 92, i->i_mtime);
            udf_time_to_disk_stamp(fe + 104, ui->create_time);
            udf_time_to_disk_stamp(fe + 116, i->i_ctime);
            put_impl_ident(fe + 168);
            put64(fe + 200, ui->unique_id);
            put32(fe + 208, ui->ea_len);
            put32(fe + 212, ui->ad_len);
            put32(fe + 128, ui->checkpoint);
        } else {
            put64(fe + 64, lbr);
            udf_time_to_disk_stamp(fe + 72, i->i_atime);
            udf_time_to_disk_stamp(fe + 84, i->i_mtime);
            udf_time_to_disk_stamp(fe + 96, i->i_ctime);
            put_impl_ident(fe + 128);
            put64(fe + 160, ui->unique_id);
            put32(fe + 168, ui->ea_len);
            put32(fe + 172, ui->ad_len);
            put32(fe + 108, ui->checkpoint);
        }
        if (ui->strategy_4096) {
            put16(fe + ICB_STRATEGY, 4096);
            put16(fe + ICB_STRATEGY_PARAM, 1);
            put16(fe + ICB_MAX_ENTRIES, 2);
        } else {
            put16(fe + ICB_STRATEGY, 4);
            put16(fe + ICB_MAX_ENTRIES, 1);
        }
        fe[ICB_FILE_TYPE] = file_type(i->i_mode);
        u16 flags = ui->alloc_kind;
        if (i->i_mode & S_ISUID) flags |= ICB_SETUID;
        if (i->i_mode & S_ISGID) flags |= ICB_SETGID;
        if (i->i_mode & S_ISVTX) flags |= ICB_STICKY;
        put16(fe + ICB_FLAGS, flags);
        crc_end = fixed + ui->ea_len + ui->ad_len;
        udf_new_tag(fe, ui->is_efe ? TAG_EFE : TAG_FE, ver, sbi->fsd_serial, ui->icb_loc.block, crc_end);
    }
    up_read(&ui->i_data_sem);
    set_buffer_flag(bh, BUF_UPTODATE);
    unlock_buffer(bh);
    mark_buffer_dirty(bh);
    int err = 0;
    if (sync && sync_dirty_buffer(bh)) {
        udf_warn(sb, "IO error syncing udf inode [%08lx]\n", i->i_ino);
        err = -EIO;
    }
    brelse(bh);
    return err;
}

// The extents are not trimmed here: a write in progress has mapped its
// blocks before it sets the new size, and trimming to the old size would
// free them under it. Files trim their tail on release, directories when
// an entry is added.
int udf_write_inode(inode* i, void* wbc) {
    return udf_update_inode(i, wbc && static_cast<wb_control*>(wbc)->sync_mode == SYNC_WAIT_ALL);
}

// On success the inode is hashed, still locked as new, owns its entry block and has no name yet.
// The caller must finish with unlock_new_inode, or with drop_new, which lets eviction give the
// block back.
inode* udf_new_inode(inode* dir, u16 mode) {
    super_block* sb = dir->i_sb;
    udf_sb_info* sbi = UDF_SB(sb);
    inode* i = new_inode(sb);
    if (!i) return static_cast<inode*>(ERR_PTR(-ENOMEM));
    udf_inode* ui = UDF_I(i);
    unsigned bs = static_cast<unsigned>(sb->s_blocksize);
    ui->is_efe = udf_flag(sb, uflag_use_efe);
    // Extended entries need revision 2.00, so the volume's write revision is raised;
    // udf_tag_version then answers 3 for tags written from here on.
    if (ui->is_efe && sbi->write_rev < 0x0200) sbi->write_rev = 0x0200;
    // Zeroed because udf_update_inode copies the whole area to the medium, used or not, and
    // leftover kernel memory would go with it.
    ui->ext_area = static_cast<u8*>(kzalloc(bs - udf_fixed(ui), GFP_KERNEL));
    if (!ui->ext_area) {
        iput(i);
        return static_cast<inode*>(ERR_PTR(-ENOMEM));
    }
    int err;
    u16 part = UDF_I(dir)->icb_loc.part;
    u32 block = udf_new_block(sb, nullptr, part, UDF_I(dir)->icb_loc.block, &err);
    if (err) {
        iput(i);
        return static_cast<inode*>(ERR_PTR(err));
    }
    if (udf_sb_lvidiu(sb)) {
        ui->unique_id = lvid_get_unique_id(sb);
        mutex_guard g(&sbi->s_alloc_mutex);
        u8* iu = udf_sb_lvidiu(sb);
        unsigned at = S_ISDIR(mode) ? 36 : 32;
        put32(iu + at, le32(iu + at) + 1);
        udf_mark_integrity_dirty(sb);
    }
    i->i_generation = static_cast<u32>(ui->unique_id);
    inode_init_owner(i, dir, mode);
    ui->icb_loc = {block, part};
    // Must be set before insert_inode_locked, which looks for a cached inode with this same
    // number.
    i->i_ino = udf_get_pblock(sb, block, part, 0);
    i->i_blocks = 0;
    ui->ea_len = ui->ad_len = 0;
    ui->is_use = false;
    ui->checkpoint = 1;
    ui->alloc_kind = udf_flag(sb, uflag_in_icb) ? AD_IN_ICB : udf_flag(sb, uflag_short_ad) ? AD_SHORT : AD_LONG;
    ui->extents_len = 0;
    ui->create_time = current_fs_time(sb);
    i->i_mtime = i->i_atime = i->i_ctime = ui->create_time;
    if (insert_inode_locked(i)) {
        // The free-space map gave a block a cached inode's entry holds:
        // writing this entry would overwrite that file's.
        _udf_err(sb, "udf_new_inode", "entry block %u is in use (ino %lu)\n", block, i->i_ino);
        // Marked bad, the inode cannot enter the deletion branch of udf_evict_inode, which would
        // free a block the other file holds.
        make_bad_inode(i);
        iput(i);
        return static_cast<inode*>(ERR_PTR(-EIO));
    }
    udf_dirty(i);
    return i;
}

namespace {

void udf_free_inode(inode* i) {
    super_block* sb = i->i_sb;
    udf_sb_info* sbi = UDF_SB(sb);
    if (udf_sb_lvidiu(sb)) {
        mutex_guard g(&sbi->s_alloc_mutex);
        u8* iu = udf_sb_lvidiu(sb);
        unsigned at = S_ISDIR(i->i_mode) ? 36 : 32;
        if (le32(iu + at)) put32(iu + at, le32(iu + at) - 1);
        udf_mark_integrity_dirty(sb);
    }
    udf_free_blocks(sb, nullptr, UDF_I(i)->icb_loc, 0, 1);
}

}  // namespace

// The order matters. A file with no links is truncated and its entry written while ext_area still
// exists; pages and buffers go before clear_inode; the entry's block is freed last, because from
// then on a new inode may be given it. An inode that is bad or has no ext_area is not deleted.
void udf_evict_inode(inode* i) {
    udf_inode* ui = UDF_I(i);
    bool want_delete = false;
    if (!i->i_nlink && !is_bad_inode(i) && ui->ext_area) {
        want_delete = true;
        ignore_result(udf_setsize(i, 0));
        ignore_result(udf_update_inode(i, IS_SYNC(i)));
    }
    truncate_inode_pages_final(&i->i_data);
    invalidate_inode_buffers(i);
    clear_inode(i);
    if (ui->alloc_kind != AD_IN_ICB && static_cast<u64>(i->i_size) != ui->extents_len && ui->ext_area)
        _udf_warn(i->i_sb, "udf_evict_inode",
                  "Inode %lu (mode %o) has inode size %llu different from extent length %llu. Filesystem need not be "
                  "standards compliant.\n",
                  i->i_ino, i->i_mode, static_cast<unsigned long long>(i->i_size),
                  static_cast<unsigned long long>(ui->extents_len));
    kfree(ui->ext_area);
    ui->ext_area = nullptr;
    udf_clear_extent_cache(i);
    if (want_delete) udf_free_inode(i);
}
