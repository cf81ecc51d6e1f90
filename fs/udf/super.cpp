// UDF mount: options, the volume recognition sequence, the anchor search,
// the volume descriptor sequence and the integrity sequence; the file set
// and root; the integrity descriptor (open while mounted writable, the
// unique identifiers and counts); statistics, remount, option display,
// unmount; the inode record cache and the "udf" type.
#include <asm/uaccess.h>
#include <ulvek/bitmap.h>
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/exportfs.h>
#include <ulvek/init.h>
#include <ulvek/kdev_t.h>
#include <ulvek/parser.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/writeback.h>

#include "../internal.h"
#include "udf.h"

namespace {

// Stays null until the first udf_mount creates it; udf_alloc_inode takes records from it and
// udf_i_callback gives them back.
constinit kmem_cache* udf_inode_cachep;

// ---- options ----

struct udf_options {
    bool novrs;
    unsigned blocksize;
    // -1 means the option was absent; fill_super then asks the device through
    // udf_get_last_session.
    int session;
    // Zero means not given, and load_vrs then asks the device for its last block unless novrs is
    // set.
    unsigned lastblock;
    // Zero means not given: scan_anchors tries an explicit anchor first and skips that step when
    // the value is 0.
    unsigned anchor;
    unsigned long flags;
    // fill_super starts both at -1 as the mark for "no owner given", which is why parse_options
    // refuses -1 as a value.
    u32 uid, gid;
    u16 umask, fmode, dmode;
    // A loaded table belongs to this struct until fill_super moves it to sbi->charset; until then
    // whoever holds the struct must unload it.
    nls_charset* nls;
    bool nls_given;
};

enum {
    Opt_novrs = 0, Opt_nostrict, Opt_bs, Opt_unhide, Opt_undelete, Opt_noadinicb, Opt_adinicb, Opt_shortad,
    Opt_longad, Opt_gid, Opt_uid, Opt_umask, Opt_session, Opt_lastblock, Opt_anchor, Opt_volume, Opt_partition,
    Opt_fileset, Opt_rootdir, Opt_utf8, Opt_iocharset, Opt_err, Opt_uforget, Opt_uignore, Opt_gforget,
    Opt_gignore, Opt_fmode, Opt_dmode,
};

// match_token takes the first pattern that fits, so the literal uid= and gid= words stand ahead of
// the numeric forms. The null pattern ends the table and yields Opt_err for a word that nothing
// else matched.
constexpr option_pattern tokens[] = {
    {Opt_novrs, "novrs"}, {Opt_nostrict, "nostrict"}, {Opt_bs, "bs=%u"}, {Opt_unhide, "unhide"},
    {Opt_undelete, "undelete"}, {Opt_noadinicb, "noadinicb"}, {Opt_adinicb, "adinicb"}, {Opt_shortad, "shortad"},
    {Opt_longad, "longad"}, {Opt_uforget, "uid=forget"}, {Opt_uignore, "uid=ignore"}, {Opt_gforget, "gid=forget"},
    {Opt_gignore, "gid=ignore"}, {Opt_gid, "gid=%u"}, {Opt_uid, "uid=%u"}, {Opt_umask, "umask=%o"},
    {Opt_session, "session=%u"}, {Opt_lastblock, "lastblock=%u"}, {Opt_anchor, "anchor=%u"},
    {Opt_volume, "volume=%u"}, {Opt_partition, "partition=%u"}, {Opt_fileset, "fileset=%u"},
    {Opt_rootdir, "rootdir=%u"}, {Opt_utf8, "utf8"}, {Opt_iocharset, "iocharset=%s"}, {Opt_fmode, "mode=%o"},
    {Opt_dmode, "dmode=%o"}, {Opt_err, nullptr},
};

// Resets the fields that describe a single mount attempt, but leaves flags, blocksize, owners,
// umask and modes as the caller preset them, so an option that is not named keeps its default or
// its current value. Parsing stops at the first bad option with false. A character table may
// already be loaded by then, so the caller has to unload uopt->nls on failure too.
bool parse_options(char* options, udf_options* uopt, bool remount) {
    uopt->novrs = false;
    uopt->session = -1;
    uopt->lastblock = 0;
    uopt->anchor = 0;
    uopt->nls = nullptr;
    uopt->nls_given = false;
    if (!options) return true;
    char* p;
    while ((p = strsep(&options, ",")) != nullptr) {
        // Doubled or trailing commas give empty pieces, as in "novrs,,bs=2048"; they are skipped
        // rather than refused.
        if (!*p) continue;
        substring args[MAX_OPT_ARGS];
        int token = match_token(p, tokens, args);
        int option;
        switch (token) {
        case Opt_novrs: uopt->novrs = true; break;
        case Opt_bs:
            if (match_int(&args[0], &option)) return false;
            if (option != 512 && option != 1024 && option != 2048 && option != 4096) return false;
            uopt->blocksize = static_cast<unsigned>(option);
            uopt->flags |= uflag_bs_given;
            break;
        case Opt_unhide: uopt->flags |= uflag_unhide; break;
        case Opt_undelete: uopt->flags |= uflag_undelete; break;
        case Opt_noadinicb: uopt->flags &= ~uflag_in_icb; break;
        case Opt_adinicb: uopt->flags |= uflag_in_icb; break;
        case Opt_shortad: uopt->flags |= uflag_short_ad; break;
        case Opt_longad: uopt->flags &= ~uflag_short_ad; break;
        case Opt_gid:
            // -1 would look the same as the preset for "not given", so it is refused.
            if (match_int(&args[0], &option) || option == -1) return false;
            uopt->gid = static_cast<u32>(option);
            uopt->flags |= uflag_gid_given;
            break;
        case Opt_uid:
            if (match_int(&args[0], &option) || option == -1) return false;
            uopt->uid = static_cast<u32>(option);
            uopt->flags |= uflag_uid_given;
            break;
        case Opt_umask:
            if (match_octal(&args[0], &option)) return false;
            uopt->umask = static_cast<u16>(option);
            break;
        case Opt_nostrict: uopt->flags &= ~uflag_strict; break;
        case Opt_session:
            if (match_int(&args[0], &option)) return false;
            uopt->session = option;
            // The session and the last block take effect only in fill_super. A remount parses them
            // without setting the flag, so udf_show_options does not report an option that the
            // mount was not made with.
            if (!remount) uopt->flags |= uflag_session_given;
            break;
        case Opt_lastblock:
            if (match_int(&args[0], &option)) return false;
            uopt->lastblock = static_cast<unsigned>(option);
            if (!remount) uopt->flags |= uflag_lastblock_given;
            break;
        case Opt_anchor:
            if (match_int(&args[0], &option)) return false;
            uopt->anchor = static_cast<unsigned>(option);
            break;
        // These four are accepted with a numeric argument, but the number is dropped; a malformed
        // one still fails the parse.
        case Opt_volume:
        case Opt_partition:
        case Opt_fileset:
        case Opt_rootdir:
            if (match_int(&args[0], &option)) return false;
            break;
        case Opt_utf8: uopt->flags |= uflag_utf8; break;
        case Opt_iocharset: {
            char* name = match_strdup(&args[0]);
            if (!name) return false;
            // A repeated iocharset= replaces the former table, whose reference would otherwise be
            // lost.
            if (uopt->nls) unload_nls(uopt->nls);
            // A null result is not an error here: uflag_charset is still set, and fill_super then
            // falls back to the default table.
            uopt->nls = load_nls(name);
            uopt->nls_given = true;
            kfree(name);
            uopt->flags |= uflag_charset;
            break;
        }
        case Opt_uforget: uopt->flags |= uflag_uid_forget; break;
        case Opt_uignore: uopt->flags |= uflag_uid_ignore; break;
        case Opt_gforget: uopt->flags |= uflag_gid_forget; break;
        case Opt_gignore: uopt->flags |= uflag_gid_ignore; break;
        case Opt_fmode:
            if (match_octal(&args[0], &option)) return false;
            // Only the nine permission bits are kept: mode=4755 becomes 0755.
            uopt->fmode = static_cast<u16>(option & 0777);
            break;
        case Opt_dmode:
            if (match_octal(&args[0], &option)) return false;
            uopt->dmode = static_cast<u16>(option & 0777);
            break;
        default:
            printk(KERN_ERR "UDF-fs: bad mount option \"%s\" or missing value\n", p);
            return false;
        }
    }
    return true;
}

// ---- integrity descriptor ----

// The implementation-use part of the integrity descriptor, when it lies
// inside the block.
u8* lvidiu(super_block* sb) {
    udf_sb_info* sbi = UDF_SB(sb);
    if (!sbi->integrity_buf) return nullptr;
    u8* lvid = bh_data(sbi->integrity_buf);
    u32 n = le32(lvid + 72);
    // The entry count comes from the medium. Two 4-byte tables follow offset 80, hence 8 bytes per
    // partition, and 46 bytes of the implementation-use part must still fit behind them (126 = 80
    // + 46). With 512-byte blocks the limit is 48: 80 + 384 + 46 = 510. The fields that this code
    // reads, up to offset 45, then lie inside the block.
    if (n > (sb->s_blocksize - 126) / 8) {
        udf_err(sb, "Logical volume integrity descriptor corrupted (numOfPartitions = %u)!\n", n);
        return nullptr;
    }
    return lvid + 80 + 8 * n;
}

// Marks the volume closed (close is true) or open, and writes that to the medium before returning.
// Without a usable integrity descriptor it does nothing. The fields change under s_alloc_mutex,
// which lvid_get_unique_id also holds while it edits the block; the write itself runs after the
// lock is dropped.
void set_lvid_state(super_block* sb, bool close) {
    udf_sb_info* sbi = UDF_SB(sb);
    buffer_head* bh = sbi->integrity_buf;
    u8* iu = bh ? lvidiu(sb) : nullptr;
    if (!iu) return;
    {
        mutex_guard g(&sbi->s_alloc_mutex);
        u8* lvid = bh_data(bh);
        iu[24] = 4;
        iu[25] = 5;
        udf_time_to_disk_stamp(lvid + 16, current_kernel_time());
        if (close) {
            // Closing only ever raises the recorded revisions. With write_rev 0x0201, a stored
            // 0x0150 becomes 0x0201, while a higher value is kept.
            if (le16(iu + 44) < 0x0201) put16(iu + 44, 0x0201);
            if (le16(iu + 40) < sbi->write_rev) put16(iu + 40, sbi->write_rev);
            if (le16(iu + 42) < sbi->write_rev) put16(iu + 42, sbi->write_rev);
        }
        // A nonzero word here means closed; udf_mark_integrity_dirty tests the same word.
        put32(lvid + 28, close ? 1 : 0);
        unsigned crc_len = le16(lvid + TAG_CRC_LEN);
        // The tag covers the bytes behind it, so it is recomputed after the last field has
        // changed. The CRC length is read from the medium, and a length that reaches past the
        // block leaves the tag as it was.
        if (crc_len + UDF_TAG_SIZE <= sb->s_blocksize) udf_update_tag(lvid, crc_len + UDF_TAG_SIZE);
        set_buffer_flag(bh, BUF_UPTODATE);
        mark_buffer_dirty(bh);
        // The write below carries any counts that were waiting for udf_sync_fs.
        sbi->integrity_dirty = false;
    }
    ignore_result(sync_dirty_buffer(bh));
    // Through the drive's cache: open on the medium before the first
    // change, closed after the last.
    ignore_result(blkdev_issue_flush(sb->s_bdev, GFP_KERNEL, nullptr));
}

// ---- recognition and anchors ----

u64 device_blocks(super_block* sb) { return static_cast<u64>(i_size_read(sb->s_bdev->bd_inode)) >> sb->s_blocksize_bits; }

// 1 found, 0 nothing, -1 the first sector unreadable (an open medium).
int check_vsd(super_block* sb) {
    udf_sb_info* sbi = UDF_SB(sb);
    // Descriptors lie at least 2048 bytes apart, so with 512-byte blocks the scan steps four
    // blocks at a time, and with 4096-byte blocks one block at a time.
    unsigned sector = max<unsigned>(static_cast<unsigned>(sb->s_blocksize), 2048);
    u32 start = static_cast<u32>(sbi->session_start) * static_cast<u32>(sb->s_blocksize) + 32768;
    for (u64 off = start; off < 8388608; off += sector) {
        buffer_head* bh = udf_tread(sb, static_cast<u32>(off >> sb->s_blocksize_bits));
        // Only a failure on the very first read gives -1. load_vrs treats that like a find and
        // goes on to the anchors, whereas a failure further on counts as nothing found.
        if (!bh) return off == start ? -1 : 0;
        const u8* vsd = bh_data(bh) + (off & (sb->s_blocksize - 1));
        char id[6];
        memcpy(id, vsd + 1, 5);
        id[5] = 0;
        brelse(bh);
        // These identifiers may come before the NSR one, so the scan moves on. Whatever else turns
        // up decides the result: NSR02 or NSR03 is a find, anything else ends the search with 0.
        if (!strcmp(id, "CD001") || !strcmp(id, "BEA01") || !strcmp(id, "BOOT2") || !strcmp(id, "CDW02")) continue;
        return !strcmp(id, "NSR02") || !strcmp(id, "NSR03") ? 1 : 0;
    }
    return 0;
}

// Takes the volume's time and name from the primary descriptor. A timestamp that does not convert
// or a name that does not decode is passed over, leaving the earlier contents of sbi. Only an
// unreadable block, a wrong tag or a lack of memory fails the load.
int load_pvoldesc(super_block* sb, u32 block) {
    udf_sb_info* sbi = UDF_SB(sb);
    u16 ident;
    buffer_head* bh = udf_read_tagged(sb, block, block, &ident);
    if (!bh) return -EAGAIN;
    if (ident != TAG_PVD) {
        brelse(bh);
        return -EIO;
    }
    // Two name buffers from one allocation: the first takes the raw name, the second its UTF-8
    // form.
    auto* bufs = static_cast<udf_name_buf*>(kmalloc(2 * sizeof(udf_name_buf), GFP_NOFS));
    if (!bufs) {
        brelse(bh);
        return -ENOMEM;
    }
    const u8* pvd = bh_data(bh);
    timespec t;
    if (udf_disk_stamp_to_time(&t, pvd + 376)) sbi->volume_time = t;
    if (!udf_build_ustr(bufs, pvd + 24, 32) && udf_CS0toUTF8(bufs + 1, bufs)) {
        // At most 31 bytes are copied, and the copy also ends at a zero byte; the terminator is
        // always written.
        unsigned n = min<unsigned>(bufs[1].len, 31);
        unsigned k = 0;
        for (; k < n && bufs[1].chars[k]; k++) sbi->vol_id[k] = static_cast<char>(bufs[1].chars[k]);
        sbi->vol_id[k] = 0;
    }
    kfree(bufs);
    brelse(bh);
    return 0;
}

int load_logicalvolint(super_block* sb, u32 len, u32 loc, unsigned depth);

// Hands the descriptor to udf_load_logicalvol, then records the address of the file set, which
// fill_super reads later, and follows the integrity extent if its length is nonzero.
int load_logicalvol(super_block* sb, u32 block) {
    udf_sb_info* sbi = UDF_SB(sb);
    u16 ident;
    buffer_head* bh = udf_read_tagged(sb, block, block, &ident);
    if (!bh) return -EAGAIN;
    // The first pass chose this block for its identifier: another one now
    // is a medium that changed under us.
    if (ident != TAG_LVD) {
        brelse(bh);
        return -EIO;
    }
    const u8* lvd = bh_data(bh);
    int err = udf_load_logicalvol(sb, lvd);
    if (!err) {
        sbi->fileset = {le32(lvd + 252), le16(lvd + 256)};
        if (le32(lvd + 432)) err = load_logicalvolint(sb, le32(lvd + 432), le32(lvd + 436), 0);
    }
    brelse(bh);
    return err;
}

// Integrity extents chain to further extents; the chain is cut where it
// would go deeper than any real volume needs.
constexpr unsigned MAX_LVID_DEPTH = 64;

// Leaves the last integrity descriptor it could read in sbi->integrity_buf. A bad or foreign block
// just ends the extent, and the result is 0 in every case, so a volume without a usable descriptor
// still loads; fill_super and the count functions check for a null buffer.
int load_logicalvolint(super_block* sb, u32 len, u32 loc, unsigned depth) {
    udf_sb_info* sbi = UDF_SB(sb);
    if (depth > MAX_LVID_DEPTH) return 0;
    for (u32 block = loc; len; block++) {
        u16 ident;
        buffer_head* bh = udf_read_tagged(sb, block, block, &ident);
        if (!bh) break;
        if (ident != TAG_LVID) {
            brelse(bh);
            break;
        }
        // The newer descriptor replaces the older one, and the reference from udf_read_tagged
        // passes to sbi, so this loop must not release bh.
        brelse(sbi->integrity_buf);
        sbi->integrity_buf = bh;
        const u8* lvid = bh_data(bh);
        // The recursion may replace integrity_buf and release this block, so lvid must not be used
        // after the call.
        if (le32(lvid + 32)) load_logicalvolint(sb, le32(lvid + 32), le32(lvid + 36), depth + 1);
        // A partial last block still counts: 5000 bytes in 2048-byte blocks go 5000, 2952, 904, 0,
        // which is three blocks.
        len = len > sb->s_blocksize ? len - static_cast<u32>(sb->s_blocksize) : 0;
    }
    return 0;
}

// The winning block for one kind of descriptor. The sequence walk fills these in, and the blocks
// are read again when they are loaded.
struct vds_record {
    u32 block = 0, seq = 0;
    bool found = false;
};

// A sequence walk visits at most this many blocks: pointers may chain
// sequences into a loop.
constexpr unsigned MAX_VDS_BLOCKS = 4096;

// Works in two passes. The first walks the sequence, follows pointers to further ones and notes
// only the block numbers of the descriptors that count; the second loads the primary volume, the
// logical volume and the partitions in that order. -EAGAIN tells check_anchor_block that the
// reserve sequence is worth a try, while other errors are final. last is inclusive.
int process_sequence(super_block* sb, u32 block, u32 last) {
    enum { PVD, VDP, IUVD, LVD, USD, PD, TD, KINDS };
    vds_record rec[KINDS];
    u32 next_start = 0, next_end = 0;
    bool have_next = false;
    unsigned visited = 0;
    for (; block <= last; block++) {
        // visited runs on across pointers, so sequences that point at each other end here; what
        // was found up to then is still used.
        if (++visited > MAX_VDS_BLOCKS) break;
        u16 ident;
        buffer_head* bh = udf_read_tagged(sb, block, block, &ident);
        if (!bh) {
            udf_err(sb, "Block %llu of volume descriptor sequence is corrupted or we could not read it\n",
                    static_cast<unsigned long long>(block));
            return -EAGAIN;
        }
        const u8* d = bh_data(bh);
        u32 seq = le32(d + 16);
        int kind = -1;
        switch (ident) {
        case TAG_PVD: kind = PVD; break;
        case TAG_VDP: kind = VDP; break;
        case TAG_IUVD: kind = IUVD; break;
        case TAG_LVD: kind = LVD; break;
        case TAG_USD: kind = USD; break;
        case TAG_PD:
            // The first partition descriptor is kept whatever its sequence number, since loading
            // runs from it up to the terminator.
            if (!rec[PD].found) rec[PD] = {block, seq, true};
            break;
        case TAG_TD: rec[TD] = {block, 0, true}; break;
        default: break;
        }
        // The highest sequence number prevails, and on a tie the later block does. A pointer that
        // loses this comparison is not followed either.
        if (kind >= 0 && (!rec[kind].found || seq >= rec[kind].seq)) {
            rec[kind] = {block, seq, true};
            if (kind == VDP) {
                next_start = le32(d + 24);
                next_end = next_start + (le32(d + 20) >> sb->s_blocksize_bits);
                have_next = true;
            }
        }
        brelse(bh);
        if (ident == TAG_TD) {
            if (!have_next) break;
            // Cleared so that the next sequence goes further only if it holds a pointer of its
            // own.
            have_next = false;
            // The loop's increment brings block to next_start. For a start of 0 the subtraction
            // wraps to 0xFFFFFFFF and the increment brings it back to 0.
            block = next_start - 1;
            last = next_end;
        }
    }
    if (!rec[PVD].found) {
        udf_err(sb, "Primary Volume Descriptor not found!\n");
        return -EAGAIN;
    }
    int err = load_pvoldesc(sb, rec[PVD].block);
    if (err) return err;
    if (rec[LVD].found) {
        err = load_logicalvol(sb, rec[LVD].block);
        if (err) return err;
    }
    if (rec[PD].found) {
        u32 end = rec[TD].found ? rec[TD].block : rec[PD].block + 1;
        // A terminator recorded before the partition descriptors (a second
        // sequence reached through a pointer) still lets the first one load.
        if (end <= rec[PD].block) end = rec[PD].block + 1;
        // Each block from the first partition descriptor up to the terminator is offered to
        // udf_load_partdesc: with the descriptor at 34 and the terminator at 40, blocks 34 to 39.
        // The second condition bounds the run when the terminator lies far away in another
        // sequence.
        for (u32 b = rec[PD].block; b < end && b - rec[PD].block < MAX_VDS_BLOCKS; b++) {
            err = udf_load_partdesc(sb, b);
            if (err) return err;
        }
    }
    return 0;
}

// Tests one block for an anchor and, if it is one, loads the volume through it. -EAGAIN means no
// anchor here, so the caller may try elsewhere; 0 or any other error ends the search.
int check_anchor_block(super_block* sb, u32 block) {
    if (udf_flag(sb, uflag_packet_gaps)) {
        // With packet gaps, 32 usable blocks take up 39 on the device, so block 100 lies at 3 * 39
        // + 4 = 121. The bound is checked against that mapped position.
        u64 dev = static_cast<u64>((static_cast<s32>(block) >> 5) * 39 + (static_cast<s32>(block) & 31));
        if (dev >= device_blocks(sb)) return -EAGAIN;
    }
    u16 ident;
    buffer_head* bh = udf_read_tagged(sb, block, block, &ident);
    if (!bh) return -EAGAIN;
    if (ident != TAG_AVDP) {
        brelse(bh);
        return -EAGAIN;
    }
    const u8* a = bh_data(bh);
    u32 main_len = le32(a + 16), main_loc = le32(a + 20), res_len = le32(a + 24), res_loc = le32(a + 28);
    brelse(bh);
    int ret = process_sequence(sb, main_loc, main_loc + (main_len >> sb->s_blocksize_bits));
    if (ret != -EAGAIN) return ret;
    // The main sequence may have loaded some partitions before it failed; they go before the
    // reserve is tried, so that the two do not mix.
    udf_sb_free_partitions(sb);
    ret = process_sequence(sb, res_loc, res_loc + (res_len >> sb->s_blocksize_bits));
    if (ret < 0) {
        udf_sb_free_partitions(sb);
        // An anchor was found but neither of its sequences could be used. -EIO keeps the callers
        // from searching on as if there had been none.
        if (ret == -EAGAIN) ret = -EIO;
    }
    return ret;
}

// Tries the places an anchor may be, from the most to the least explicit: the given block, session
// start + 256, the surroundings of the last block, then session start + 512. *lastblock is
// corrected only when an anchor near the end loads the volume.
int scan_anchors(super_block* sb, u32* lastblock) {
    udf_sb_info* sbi = UDF_SB(sb);
    int ret;
    if (sbi->anchor_block) {
        ret = check_anchor_block(sb, sbi->anchor_block);
        if (ret != -EAGAIN) return ret;
    }
    ret = check_anchor_block(sb, static_cast<u32>(sbi->session_start) + 256);
    if (ret != -EAGAIN) return ret;
    u64 L = *lastblock;
    // The reported end of a medium can be off by a few blocks, or by 150 or so. For L = 1000 the
    // order is 1000, 999, 1001, 998, 850, 848, each followed by the block 256 before it. The
    // 64-bit type keeps L + 1 from wrapping.
    u64 cand[6];
    int n = 0;
    cand[n++] = L;
    if (L >= 1) cand[n++] = L - 1;
    cand[n++] = L + 1;
    if (L >= 2) cand[n++] = L - 2;
    if (L >= 150) cand[n++] = L - 150;
    if (L >= 152) cand[n++] = L - 152;
    u64 dev = device_blocks(sb);
    for (int k = 0; k < n; k++) {
        if (cand[k] >= dev) continue;
        ret = check_anchor_block(sb, static_cast<u32>(cand[k]));
        if (ret != -EAGAIN) {
            if (!ret) *lastblock = static_cast<u32>(cand[k]);
            return ret;
        }
        if (cand[k] < 256) continue;
        ret = check_anchor_block(sb, static_cast<u32>(cand[k] - 256));
        if (ret != -EAGAIN) {
            if (!ret) *lastblock = static_cast<u32>(cand[k]);
            return ret;
        }
    }
    return check_anchor_block(sb, static_cast<u32>(sbi->session_start) + 512);
}

// Searches three times: with plain addresses, with packet gaps and a converted last block, and
// with packet gaps and the last block as reported. The flag stays set after a success because
// later address mapping depends on it. final_block is updated only on success.
int find_anchor(super_block* sb) {
    udf_sb_info* sbi = UDF_SB(sb);
    u32 last = sbi->final_block;
    int ret = scan_anchors(sb, &last);
    if (ret != -EAGAIN) goto out;
    sbi->opt_flags |= uflag_packet_gaps;
    // Turns a device position into a usable block number by taking off 7 for every full group of
    // 39: 390 becomes 320, which check_anchor_block maps back to 10 * 39 = 390.
    last = sbi->final_block - 7 * (sbi->final_block / 39);
    ret = scan_anchors(sb, &last);
    if (ret != -EAGAIN) goto out;
    last = sbi->final_block;
    ret = scan_anchors(sb, &last);
    // load_vrs may run again with another block size, and that scan has to begin without the gaps.
    if (ret < 0) sbi->opt_flags &= ~uflag_packet_gaps;
out:
    if (!ret) sbi->final_block = last;
    return ret;
}

// The CD-ROM layer's multisession record.
struct cdrom_ms {
    s32 lba;
    u8 xa_flag;
    u8 addr_format;
};
// The ioctl fills this struct by layout, so its size must not change: 4 + 1 + 1 bytes and 2 of
// padding.
static_assert(sizeof(cdrom_ms) == 8);

// Start of the last session, or 0 if the device does not answer or does not set xa_flag.
int udf_get_last_session(super_block* sb) {
    cdrom_ms ms = {};
    ms.addr_format = 1;
    mm_segment_t old = get_fs();
    // The ioctl copies to a user pointer, but ms lives on the kernel stack; the wider limit lets
    // that copy pass and is restored straight after the call.
    set_fs(KERNEL_DS);
    int i = blkdev_ioctl(sb->s_bdev, 0, 0x5310, reinterpret_cast<unsigned long>(&ms));
    set_fs(old);
    if (i == 0 && ms.xa_flag) return ms.lba;
    return 0;
}

u32 udf_get_last_block(super_block* sb) {
    s32 last = 0;
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    int r = blkdev_ioctl(sb->s_bdev, 0, 0x5395, reinterpret_cast<unsigned long>(&last));
    set_fs(old);
    // A failed call or a value that is not positive falls back to the device size. Either figure
    // is a count, so 1000 blocks give 999 as the last one; an empty device gives 0.
    u64 lb = (r || last <= 0) ? device_blocks(sb) : static_cast<u64>(last);
    return lb ? static_cast<u32>(lb - 1) : 0;
}

// One complete attempt at a given block size. fill_super retries on -EAGAIN, which here means that
// no anchor was found. A missing recognition sequence returns 0 with nothing loaded, and
// fill_super then stops at its check of nr_maps.
int load_vrs(super_block* sb, udf_options* uopt, int silent) {
    udf_sb_info* sbi = UDF_SB(sb);
    // Has to come first: every block number and shift used below depends on the block size.
    if (!sb_set_blocksize(sb, static_cast<int>(uopt->blocksize))) {
        if (!silent) udf_warn(sb, "Bad block size\n");
        return -EINVAL;
    }
    sbi->final_block = uopt->lastblock;
    if (!uopt->novrs) {
        int vsd = check_vsd(sb);
        if (!vsd) {
            if (!silent) udf_warn(sb, "No VRS found\n");
            return 0;
        }
        if (!sbi->final_block) sbi->final_block = udf_get_last_block(sb);
    }
    sbi->anchor_block = uopt->anchor;
    int ret = find_anchor(sb);
    if (ret == -EAGAIN && !silent) udf_warn(sb, "No anchor found\n");
    return ret;
}

// ---- super operations ----

inode* udf_alloc_inode(super_block*) {
    // Freed records come back with their old contents, because init_once runs when the slab object
    // is made and not on each allocation. State that belongs to one inode is therefore reset here.
    auto* ui = static_cast<udf_inode*>(kmem_cache_alloc(udf_inode_cachep, GFP_KERNEL));
    if (!ui) return nullptr;
    ui->unique_id = 0;
    ui->extents_len = 0;
    ui->last_alloc_block = ui->last_alloc_goal = 0;
    ui->strategy_4096 = false;
    ui->ea_len = ui->ad_len = 0;
    ui->is_efe = ui->is_use = false;
    init_rwsem(&ui->i_data_sem);
    spin_lock_init(&ui->cache_lock);
    ui->cache_pos = {};
    ui->cache_start = -1;
    return &ui->vfs_inode;
}

void udf_i_callback(rcu_callback* head) {
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(udf_inode_cachep, UDF_I(i));
}

// The record is freed only after a grace period, since lockless path lookups may still be reading
// the inode.
void udf_destroy_inode(inode* i) { call_rcu(&i->i_rcu, udf_i_callback); }

void init_once(void* obj) {
    auto* ui = static_cast<udf_inode*>(obj);
    // Set once per slab object and not in udf_alloc_inode, so a record must go back to the cache
    // with ext_area null, or its next user inherits a stale pointer.
    ui->ext_area = nullptr;
    inode_init_once(&ui->vfs_inode);
}

// Shared by unmount and the error path of fill_super. writable says whether this mount marked the
// volume open and must close it. sbi is freed here, so nothing may use UDF_SB afterwards.
void release_mount(super_block* sb, bool writable) {
    udf_sb_info* sbi = UDF_SB(sb);
    // Comes before the sync below, so that whatever dropping this inode writes is covered by it.
    if (sbi->vat) iput(sbi->vat);
    sbi->vat = nullptr;
    if (sbi->charset) unload_nls(sbi->charset);
    if (writable) {
        // What evicting the inodes changed is on the medium before the
        // descriptor calls the volume closed.
        ignore_result(sync_blockdev_and_flush(sb->s_bdev));
        set_lvid_state(sb, true);
    }
    brelse(sbi->integrity_buf);
    sbi->integrity_buf = nullptr;
    udf_sb_free_partitions(sb);
    kfree(sbi);
    sb->s_fs_info = nullptr;
}

void udf_put_super(super_block* sb) { release_mount(sb, !(sb->s_flags & MS_RDONLY)); }

// A set bit stands for a free block, so the sum of the set bits is the count. If a later block
// cannot be read, the count so far is returned.
u64 count_free_bitmap(super_block* sb, udf_space_bitmap* bm) {
    udf_sb_info* sbi = UDF_SB(sb);
    udf_lb_addr loc = {bm->ext_position, sbi->fs_part};
    u16 ident;
    buffer_head* bh = udf_read_ptagged(sb, loc, 0, &ident);
    if (!bh || ident != TAG_SBD) {
        brelse(bh);
        udf_err(sb, "udf_count_free failed\n");
        return 0;
    }
    u32 bytes = le32(bh_data(bh) + 20);
    u64 count = 0;
    // The first block holds a header and its bitmap starts behind it; the following blocks are
    // bitmap from offset 0.
    unsigned index = AED_HEADER;
    for (u32 block = 0;;) {
        const u8* p = bh_data(bh);
        unsigned n = min<u32>(bytes, static_cast<u32>(sb->s_blocksize) - index);
        for (unsigned k = 0; k < n; k++) count += hweight32(p[index + k]);
        bytes -= n;
        brelse(bh);
        if (!bytes) break;
        bh = udf_tread(sb, udf_get_pblock(sb, loc.block, loc.part, ++block));
        if (!bh) break;
        index = 0;
    }
    return count;
}

// Walks the extents of the table and adds up their whole blocks: an extent of 10240 bytes counts
// as 5 blocks of 2048. The mutex keeps allocations from changing the table during the walk.
u64 count_free_table(super_block* sb, inode* table) {
    udf_sb_info* sbi = UDF_SB(sb);
    mutex_guard g(&sbi->s_alloc_mutex);
    ad_position pos = {nullptr, 0, UDF_I(table)->icb_loc, 0, UDF_INVALID_BLOCK, false};
    udf_lb_addr loc;
    u32 len;
    u64 count = 0;
    while (udf_next_aext(table, &pos, &loc, &len, true) != -1) count += len >> sb->s_blocksize_bits;
    udf_release_pos(&pos);
    return count;
}

// Uses the cheapest source that has an answer: the count in the integrity descriptor, then the
// bitmaps, then the tables.
u64 count_free(super_block* sb) {
    udf_sb_info* sbi = UDF_SB(sb);
    if (sbi->integrity_buf) {
        const u8* lvid = bh_data(sbi->integrity_buf);
        u32 n = le32(lvid + 72);
        // The entry must exist and must end inside the block: for partition 1 it occupies bytes 84
        // to 87, and 80 + 4 * 2 = 88 is compared with the block size.
        if (n > sbi->fs_part && 80 + 4ULL * (sbi->fs_part + 1) <= sb->s_blocksize) {
            u32 v = le32(lvid + 80 + 4 * sbi->fs_part);
            // 0 and 0xFFFFFFFF are not taken as a count; the space maps are asked instead, which
            // also confirms a volume that is really full.
            if (v && v != 0xFFFFFFFF) return v;
        }
    }
    // fs_part comes from the file set address on the medium, so it is checked before it is used as
    // an index.
    if (sbi->fs_part >= sbi->nr_maps) return 0;
    udf_partition* m = &sbi->maps[sbi->fs_part];
    u64 c = 0;
    if (m->part_flags & pflag_unalloc_bitmap) c += count_free_bitmap(sb, m->unalloc_space.bitmap);
    if (m->part_flags & pflag_freed_bitmap) c += count_free_bitmap(sb, m->freed_space.bitmap);
    if (c) return c;
    if (m->part_flags & pflag_unalloc_table) c += count_free_table(sb, m->unalloc_space.table);
    if (m->part_flags & pflag_freed_table) c += count_free_table(sb, m->freed_space.table);
    return c;
}

int udf_statfs(dentry* d, kstatfs* buf) {
    super_block* sb = d->d_sb;
    udf_sb_info* sbi = UDF_SB(sb);
    u8* iu = lvidiu(sb);
    u64 id = new_encode_dev(sb->s_dev);
    buf->f_type = UDF_SUPER_MAGIC;
    buf->f_bsize = static_cast<long>(sb->s_blocksize);
    buf->f_blocks = sbi->fs_part < sbi->nr_maps ? sbi->maps[sbi->fs_part].block_count : 0;
    buf->f_bfree = count_free(sb);
    buf->f_bavail = buf->f_bfree;
    // UDF has no fixed inode table: a free block can become a file entry, so free blocks count as
    // free files as well, on top of the two counts kept in the descriptor.
    buf->f_files = (iu ? static_cast<u64>(le32(iu + 32)) + le32(iu + 36) : 0) + buf->f_bfree;
    buf->f_ffree = buf->f_bfree;
    buf->f_namelen = UDF_NAME_LEN;
    buf->f_fsid[0] = static_cast<int>(id);
    buf->f_fsid[1] = static_cast<int>(id >> 32);
    return 0;
}

// Starts a remount from the current settings, so that only the options named in the new string
// change.
void preset_options(super_block* sb, udf_options* uopt) {
    udf_sb_info* sbi = UDF_SB(sb);
    uopt->flags = sbi->opt_flags;
    uopt->uid = sbi->owner_uid;
    uopt->gid = sbi->owner_gid;
    uopt->umask = sbi->umask_bits;
    uopt->fmode = sbi->file_mode;
    uopt->dmode = sbi->dir_mode;
}

int udf_remount_fs(super_block* sb, int* flags, char* data) {
    udf_sb_info* sbi = UDF_SB(sb);
    ignore_result(sync_filesystem(sb));
    u8* iu = lvidiu(sb);
    // Same limit as in fill_super: a volume whose minimum write revision is above 0x0201 can be
    // mounted, but not for writing.
    if (iu && le16(iu + 42) > 0x0201 && !(*flags & MS_RDONLY)) return -EACCES;
    udf_options uopt = {};
    preset_options(sb, &uopt);
    if (!parse_options(data, &uopt, true)) {
        if (uopt.nls) unload_nls(uopt.nls);
        return -EINVAL;
    }
    // The mount keeps the table it was given at mount time.
    if (uopt.nls) unload_nls(uopt.nls);
    // With no table in the mount, the flag would promise a conversion that cannot be made.
    if (!sbi->charset) uopt.flags &= ~uflag_charset;
    // Flags that mount set from the medium stay as they are.
    constexpr unsigned long medium = uflag_use_efe | uflag_packet_gaps;
    // The options and owners change together under the lock, so a reader that holds it does not
    // see a mix of old and new values.
    write_lock(&sbi->owner_lock);
    sbi->opt_flags = (uopt.flags & ~medium) | (sbi->opt_flags & medium);
    sbi->owner_uid = uopt.uid;
    sbi->owner_gid = uopt.gid;
    sbi->umask_bits = uopt.umask;
    sbi->file_mode = uopt.fmode;
    sbi->dir_mode = uopt.dmode;
    write_unlock(&sbi->owner_lock);
    // Runs only when the mode really changes: going read-only closes the descriptor, going
    // writable opens it.
    if ((*flags & MS_RDONLY) != (sb->s_flags & MS_RDONLY)) set_lvid_state(sb, *flags & MS_RDONLY);
    return 0;
}

int udf_show_options(seq_file* m, dentry* root) {
    super_block* sb = root->d_sb;
    udf_sb_info* sbi = UDF_SB(sb);
    unsigned long f = sbi->opt_flags;
    // fill_super sets strict and in-ICB by default, so for these two it is the absence that gets
    // shown.
    if (!(f & uflag_strict)) seq_puts(m, ",nostrict");
    if (f & uflag_bs_given) seq_printf(m, ",bs=%lu", static_cast<unsigned long>(sb->s_blocksize));
    if (f & uflag_unhide) seq_puts(m, ",unhide");
    if (f & uflag_undelete) seq_puts(m, ",undelete");
    if (!(f & uflag_in_icb)) seq_puts(m, ",noadinicb");
    if (f & uflag_short_ad) seq_puts(m, ",shortad");
    if (f & uflag_uid_forget) seq_puts(m, ",uid=forget");
    if (f & uflag_uid_ignore) seq_puts(m, ",uid=ignore");
    if (f & uflag_gid_forget) seq_puts(m, ",gid=forget");
    if (f & uflag_gid_ignore) seq_puts(m, ",gid=ignore");
    if (f & uflag_uid_given) seq_printf(m, ",uid=%u", sbi->owner_uid);
    if (f & uflag_gid_given) seq_printf(m, ",gid=%u", sbi->owner_gid);
    if (sbi->umask_bits) seq_printf(m, ",umask=%o", sbi->umask_bits);
    if (sbi->file_mode != UDF_MODE_UNSET) seq_printf(m, ",mode=%o", sbi->file_mode);
    if (sbi->dir_mode != UDF_MODE_UNSET) seq_printf(m, ",dmode=%o", sbi->dir_mode);
    if (f & uflag_session_given) seq_printf(m, ",session=%u", static_cast<unsigned>(sbi->session_start));
    if (f & uflag_lastblock_given) seq_printf(m, ",lastblock=%u", sbi->final_block);
    if (sbi->anchor_block) seq_printf(m, ",anchor=%u", sbi->anchor_block);
    if (f & uflag_utf8) seq_puts(m, ",utf8");
    if ((f & uflag_charset) && sbi->charset) seq_printf(m, ",iocharset=%s", sbi->charset->charset);
    return 0;
}

constexpr super_operations udf_sb_ops = {
    .alloc_inode = udf_alloc_inode,
    .destroy_inode = udf_destroy_inode,
    .write_inode = udf_write_inode,
    .evict_inode = udf_evict_inode,
    .put_super = udf_put_super,
    .sync_fs = udf_sync_fs,
    .statfs = udf_statfs,
    .remount_fs = udf_remount_fs,
    .show_options = udf_show_options,
};

int fill_super(super_block* sb, void* data, int silent) {
    auto* sbi = static_cast<udf_sb_info*>(kzalloc(sizeof(udf_sb_info), GFP_KERNEL));
    if (!sbi) return -ENOMEM;
    sb->s_fs_info = sbi;
    mutex_init(&sbi->s_alloc_mutex);
    rwlock_init(&sbi->owner_lock);
    // Kept apart from opened: a writable mount that fails before set_lvid_state must not write a
    // closing mark to a volume it never opened.
    bool writable = !(sb->s_flags & MS_RDONLY);
    bool opened = false;
    int ret = -EINVAL;
    inode* root = nullptr;
    udf_options uopt = {};
    uopt.flags = uflag_in_icb | uflag_strict;
    uopt.uid = uopt.gid = static_cast<u32>(-1);
    uopt.fmode = uopt.dmode = UDF_MODE_UNSET;
    if (!parse_options(static_cast<char*>(data), &uopt, false)) goto error_out;
    if ((uopt.flags & uflag_utf8) && (uopt.flags & uflag_charset)) {
        udf_err(sb, "utf8 cannot be combined with iocharset\n");
        goto error_out;
    }
    if ((uopt.flags & uflag_charset) && !uopt.nls) {
        // Reached when the named table could not be loaded. If there is no default table either,
        // names are handled as UTF-8.
        uopt.nls = load_nls_default();
        if (!uopt.nls) {
            uopt.flags &= ~uflag_charset;
            uopt.flags |= uflag_utf8;
        }
    }
    // From here on exactly one of the two flags is set.
    if (!(uopt.flags & uflag_charset)) uopt.flags |= uflag_utf8;
    sbi->charset = uopt.nls;
    // The table now belongs to sbi and release_mount unloads it; without this line error_out would
    // unload it a second time.
    uopt.nls = nullptr;
    sbi->opt_flags = uopt.flags;
    sbi->owner_uid = uopt.uid;
    sbi->owner_gid = uopt.gid;
    sbi->umask_bits = uopt.umask;
    sbi->file_mode = uopt.fmode;
    sbi->dir_mode = uopt.dmode;
    // Marks that no file set is known yet; the check before the file set is read relies on this
    // value.
    sbi->fileset = {UDF_INVALID_BLOCK, 0xFFFF};
    sbi->session_start = uopt.session == -1 ? udf_get_last_session(sb) : uopt.session;
    // Must be in place before an inode is read, because udf_alloc_inode is reached through it.
    sb->s_op = &udf_sb_ops;
    sb->s_export_op = &udf_export_ops;
    sb->s_magic = UDF_SUPER_MAGIC;
    sb->s_time_gran = 1000;

    // A block size given by the user is tried once. Otherwise the device's own size goes first and
    // 2048 second, since the anchor's position depends on it: block 256 is byte 131072 with
    // 512-byte blocks but byte 524288 with 2048-byte ones.
    if (uopt.flags & uflag_bs_given) {
        ret = load_vrs(sb, &uopt, silent);
    } else {
        unsigned bs = bdev_logical_block_size(sb->s_bdev);
        uopt.blocksize = bs ? bs : 512;
        ret = load_vrs(sb, &uopt, silent);
        if (ret == -EAGAIN && uopt.blocksize != 2048) {
            if (!silent) printk(KERN_NOTICE "UDF-fs: Rescanning with blocksize %d\n", 2048);
            // A descriptor kept from the first scan would belong to the old block size.
            brelse(sbi->integrity_buf);
            sbi->integrity_buf = nullptr;
            uopt.blocksize = 2048;
            ret = load_vrs(sb, &uopt, silent);
        }
    }
    if (ret < 0) {
        if (ret == -EAGAIN) {
            udf_warn(sb, "No partition found (1)\n");
            // -EAGAIN is only a signal among the scan functions and must not reach the caller of
            // mount.
            ret = -EINVAL;
        }
        goto error_out;
    }
    // ret is 0 after a successful scan, so it needs an error value again for the jumps below.
    ret = -EINVAL;
    if (sbi->integrity_buf) {
        u8* iu = lvidiu(sb);
        if (!iu) goto error_out;
        u16 min_read = le16(iu + 40), min_write = le16(iu + 42);
        // Revisions are written in hexadecimal digits, so 0x0250 is 2.50. Reading has its own
        // limit; the lower limit for writing matters only to a writable mount, which gets -EACCES
        // while a read-only one goes on.
        if (min_read > 0x0250) {
            udf_err(sb, "minUDFReadRev=%x (max is %x)\n", min_read, 0x250);
            goto error_out;
        }
        if (min_write > 0x0201 && writable) {
            ret = -EACCES;
            goto error_out;
        }
        // Kept for set_lvid_state, which raises the recorded revisions to it when the volume is
        // closed.
        sbi->write_rev = min_write;
        if (min_read >= 0x0200) sbi->opt_flags |= uflag_use_efe;
    }
    if (!sbi->nr_maps) {
        udf_warn(sb, "No partition found (2)\n");
        goto error_out;
    }
    if ((sbi->maps[sbi->fs_part].part_flags & pflag_read_only) && writable) {
        ret = -EACCES;
        goto error_out;
    }
    {
        u16 ident = 0;
        buffer_head* bh = sbi->fileset.block == UDF_INVALID_BLOCK ? nullptr : udf_read_ptagged(sb, sbi->fileset, 0, &ident);
        if (!bh || ident != TAG_FSD) {
            brelse(bh);
            udf_warn(sb, "No fileset found\n");
            goto error_out;
        }
        const u8* fsd = bh_data(bh);
        sbi->fs_part = sbi->fileset.part;
        sbi->root = {le32(fsd + 404), le16(fsd + 408)};
        sbi->fsd_serial = le16(fsd + TAG_SERIAL);
        brelse(bh);
    }
    if (!silent) {
        u8 ts[12];
        udf_time_to_disk_stamp(ts, sbi->volume_time);
        printk(KERN_INFO "UDF-fs: INFO Mounting volume '%s', timestamp %04u/%02u/%02u %02u:%02u (%x)\n", sbi->vol_id,
               le16(ts + 2), ts[4], ts[5], ts[6], ts[7], le16(ts));
    }
    if (writable) {
        // The volume is marked open on the medium before the first inode is loaded, so that a
        // change cannot reach a volume that still reads as closed.
        set_lvid_state(sb, false);
        opened = true;
    }
    root = udf_iget(sb, sbi->root);
    if (IS_ERR(root)) {
        udf_err(sb, "Error in udf_iget, block=%d, partition=%d\n", static_cast<int>(sbi->root.block), sbi->root.part);
        ret = static_cast<int>(PTR_ERR(root));
        goto error_out;
    }
    // A root that is no directory cannot be walked: a damaged file set.
    if (!S_ISDIR(root->i_mode)) {
        udf_err(sb, "root is not a directory\n");
        iput(root);
        ret = -EIO;
        goto error_out;
    }
    sb->s_root = d_make_root(root);
    if (!sb->s_root) {
        udf_err(sb, "Couldn't allocate root dentry\n");
        ret = -ENOMEM;
        // There is no iput here because d_make_root drops the root inode itself when it fails.
        goto error_out;
    }
    // The largest offset is one byte short of 8 TiB.
    sb->s_maxbytes = (1LL << 43) - 1;
    // The entry's link count is 16 bits wide.
    sb->s_max_links = 0xFFFF;
    return 0;

error_out:
    // Non-null only if parsing failed, or the options clashed, before the table was handed to sbi.
    if (uopt.nls) unload_nls(uopt.nls);
    release_mount(sb, opened);
    return ret;
}

// The inode cache is set up at mount time, before fill_super can ask for an inode; if that fails,
// the error is returned as a pointer.
dentry* udf_mount(fs_type* type, int flags, const char* dev_name, void* data) {
    int err = kmem_cache_create_once(&udf_inode_cachep, "udf_inode_cache", sizeof(udf_inode),
                                     alignof(udf_inode), SLAB_RECLAIM_ACCOUNT, init_once);
    if (err) return static_cast<dentry*>(ERR_PTR(err));
    return mount_bdev(type, flags, dev_name, data, fill_super);
}

constinit fs_type udf_fstype = {
    .name = "udf",
    .fs_flags = FS_REQUIRES_DEV,
    .mount = udf_mount,
    .kill_sb = kill_block_super,
};

int init_udf_fs() { return register_filesystem(&udf_fstype); }

}  // namespace

device_initcall(init_udf_fs);

u8* udf_sb_lvidiu(super_block* sb) { return lvidiu(sb); }

// Counts changed in memory only raise integrity_dirty, and this is where the buffer is marked for
// writing. Without wait it stops there and returns 0; with wait on a writable mount it returns the
// result of the flush.
int udf_sync_fs(super_block* sb, int wait) {
    udf_sb_info* sbi = UDF_SB(sb);
    {
        mutex_guard g(&sbi->s_alloc_mutex);
        if (sbi->integrity_dirty && sbi->integrity_buf) {
            mark_buffer_dirty(sbi->integrity_buf);
            sbi->integrity_dirty = false;
        }
    }
    // The device's buffers (the integrity descriptor and bitmaps among
    // them) and the drive's cache: a sync that returned survives a cut.
    return wait && !(sb->s_flags & MS_RDONLY) ? sync_blockdev_and_flush(sb->s_bdev) : 0;
}

// Only notes the change; the next udf_sync_fs marks the buffer dirty, or set_lvid_state writes it
// out.
void udf_mark_integrity_dirty(super_block* sb) {
    udf_sb_info* sbi = UDF_SB(sb);
    // Counts change only while the mount holds the descriptor open.
    WARN_ON_ONCE_AT(sbi->integrity_buf && le32(bh_data(sbi->integrity_buf) + 28) != 0, "fs/udf/udfdecl", 124);
    sbi->integrity_dirty = true;
}

// Returns the stored identifier and stores the next one, under the mutex so that two callers do
// not get the same value. Without an integrity descriptor the result is 0.
u64 lvid_get_unique_id(super_block* sb) {
    udf_sb_info* sbi = UDF_SB(sb);
    if (!sbi->integrity_buf) return 0;
    mutex_guard g(&sbi->s_alloc_mutex);
    u8* lvid = bh_data(sbi->integrity_buf);
    u64 ret = le64(lvid + 40);
    u64 next = ret + 1;
    // Low halves from 0 to 15 are skipped when the lower 32 bits wrap: after 0xFFFFFFFF the next
    // identifier is 0x100000010.
    if (!static_cast<u32>(next)) next += 16;
    put64(lvid + 40, next);
    mark_buffer_dirty(sbi->integrity_buf);
    return ret;
}
