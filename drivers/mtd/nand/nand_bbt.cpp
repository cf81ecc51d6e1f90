// The NAND bad-block table: two bits per erase block in memory, and on
// flash a main copy ("Bbt0") and a mirror ("1tbB") with a version byte in
// the last good blocks of each chip. The factory markers are scanned only
// when no table is found.
#include <ulvek/bug.h>
#include <ulvek/kernel.h>
#include <ulvek/mtd/rawnand.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "nand.h"

namespace {

// In-memory values.
constexpr u8 BBT_BLOCK_GOOD = 0, BBT_BLOCK_WORN = 1, BBT_BLOCK_RESERVED = 2, BBT_BLOCK_FACTORY_BAD = 3;

constexpr u8 bbt_pattern[] = {'B', 'b', 't', '0'};
constexpr u8 mirror_pattern[] = {'1', 't', 'b', 'B'};

// The bare 2 is the number of table bits per block, which the code takes out again with
// BBT_NRBITS_MSK.
constexpr u32 kDescOptions = BBT_LASTBLOCK | BBT_CREATE | BBT_WRITE | 2 | BBT_VERSION | BBT_PERCHIP;

// Not const, because the search stores the pages and versions it finds in the descriptor. In this
// layout the four pattern bytes sit at spare offset 8 and the version byte follows them at 12.
constinit nand_bbt_desc bbt_main_descr = {kDescOptions, {}, 8, 12, {}, 4, 4, 0, bbt_pattern};
constinit nand_bbt_desc bbt_mirror_descr = {kDescOptions, {}, 8, 12, {}, 4, 4, 0, mirror_pattern};
// With no spare area in use, the pattern opens the page data at offset 0, the version byte is at 4
// and the table starts at byte 5. verify_bbt_descr insists on exactly this arrangement.
constinit nand_bbt_desc bbt_main_no_oob_descr = {kDescOptions | BBT_NO_OOB, {}, 0, 4, {}, 4, 4, 0, bbt_pattern};
constinit nand_bbt_desc bbt_mirror_no_oob_descr = {kDescOptions | BBT_NO_OOB, {}, 0, 4, {}, 4, 4, 0, mirror_pattern};

// Two bytes, so that a 16-bit chip can compare a full bus word; 8-bit chips compare only the
// first.
constexpr u8 scan_ff_pattern[] = {0xff, 0xff};

// Four blocks share a byte, lowest block in the lowest bits. Block 5 is in byte 1, shifted right
// by 2.
u8 bbt_get_entry(nand_device* chip, int block) {
    return (chip->bbt[block >> 2] >> ((block & 3) << 1)) & 3;
}

// Marks are ORed in, so an entry can only gain bits and is never set back to good. A worn block
// (1) that is then reserved (2) becomes 3 and still counts as bad. The array must start zeroed for
// this to work.
void bbt_mark_entry(nand_device* chip, int block, u8 mark) {
    chip->bbt[block >> 2] |= static_cast<u8>(mark << ((block & 3) << 1));
}

int blocks_per_chip(mtd_device*, nand_device* chip) {
    return static_cast<int>(chip->chip_size >> chip->bbt_block_shift);
}

int total_blocks(mtd_device* mtd, nand_device* chip) { return static_cast<int>(mtd->size >> chip->bbt_block_shift); }

bool check_pattern_at(const u8* buf, const nand_bbt_desc* td) {
    return memcmp(buf, td->pattern, static_cast<size_t>(td->pattern_length)) == 0;
}

// Reads `len` bytes of page data (ECC on) at `offs`.
int read_data(mtd_device* mtd, loff_t offs, size_t len, u8* buf) {
    size_t retlen;
    return mtd_read(mtd, offs, len, &retlen, buf);
}

// Reads page data and spare of `len` data bytes, ECC results ignored.
int scan_read_oob(mtd_device* mtd, u8* buf, loff_t offs, size_t len) {
    // Each page's spare bytes are stored right after its data, so the caller finds the spare area
    // of the first page at buf + writesize.
    mtd_oob_request ops = {};
    ops.mode = OOB_PLACE;
    ops.oob_length = mtd->oobsize;
    int res = 0;
    while (len > 0) {
        ops.data_buffer = buf;
        ops.length = static_cast<u32>(min<size_t>(len, mtd->writesize));
        ops.oob_buffer = buf + ops.length;
        int ret = mtd_read_oob(mtd, offs, &ops);
        // Bit flips and ECC errors don't stop the read, since callers look for a pattern and judge
        // the bytes themselves. The first such status is kept and returned at the end; any other
        // error returns at once.
        if (ret && !mtd_is_bitflip_or_eccerr(ret)) return ret;
        if (!res) res = ret;
        buf += mtd->oobsize + mtd->writesize;
        len -= mtd->writesize;
        offs += mtd->writesize;
    }
    return res;
}

// Loads one table: from `page` on, `num` blocks' entries starting at
// block `start_block` of the in-memory table.
int read_bbt(mtd_device* mtd, u8* buf, int page, int num, nand_bbt_desc* td, int start_block) {
    nand_device* chip = mtd_to_nand(mtd);
    int bits = static_cast<int>(td->options & BBT_NRBITS_MSK);
    u8 msk = static_cast<u8>((1 << bits) - 1);
    // Table size in bytes: 1024 blocks at 2 bits each give 2048 bits, or 256 bytes.
    size_t totlen = static_cast<size_t>(num * bits) >> 3;
    int marker_len = (td->options & BBT_NO_OOB) ? td->pattern_length + 1 : 0;
    loff_t from = static_cast<loff_t>(page) << chip->page_shift;
    int ret = 0;
    int block = start_block;
    while (totlen) {
        size_t len = min<size_t>(totlen, static_cast<size_t>(1) << chip->bbt_block_shift);
        // Without spare data the table follows the pattern and version byte, so the first read
        // starts that much later and is shortened by as much; the loop then fetches the rest. With
        // 256 table bytes and a 5-byte marker, the first pass reads 251 bytes from offset 5 and
        // the second reads the last 5.
        if (marker_len) {
            len -= static_cast<size_t>(marker_len);
            from += marker_len;
            marker_len = 0;
        }
        int res = read_data(mtd, from, len, buf);
        if (res < 0) {
            // Returns before any entry of this chunk is marked. check_create reacts by dropping
            // this copy and choosing again.
            if (mtd_is_eccerr(res)) {
                pr_info("nand_bbt: ECC error in BBT at 0x%012llx\n", static_cast<unsigned long long>(from));
                return res;
            }
            if (mtd_is_bitflip(res)) {
                pr_info("nand_bbt: corrected error in BBT at 0x%012llx\n", static_cast<unsigned long long>(from));
                // The corrected data is good enough to decode, but the status is passed up so that
                // check_create rewrites the tables before more bits flip.
                ret = res;
            } else {
                pr_info("nand_bbt: error reading BBT\n");
                return res;
            }
        }
        for (size_t i = 0; i < len; i++) {
            u8 dat = buf[i];
            for (int j = 0; j < 8; j += bits, block++) {
                u8 tmp = (dat >> j) & msk;
                // On flash all ones means good, which is also what erased cells read as. With 2
                // bits, the byte 0xFB has 10 in bits 2 and 3, so its second block is worn and the
                // other three are good.
                if (tmp == msk) continue;
                loff_t at = static_cast<loff_t>(block) << chip->bbt_block_shift;
                // A reserved code of 0 means that reserved blocks have no code on flash, so the
                // test is skipped and a 0 entry is taken as factory bad below.
                if (td->reserved_code && tmp == td->reserved_code) {
                    pr_info("nand_read_bbt: reserved block at 0x%012llx\n", static_cast<unsigned long long>(at));
                    bbt_mark_entry(chip, block, BBT_BLOCK_RESERVED);
                    mtd->ecc_stats.bbt_blocks++;
                    continue;
                }
                pr_info("nand_read_bbt: bad block at 0x%012llx\n", static_cast<unsigned long long>(at));
                // Zero is the factory mark; any other value that isn't all ones or the reserved
                // code counts as worn.
                bbt_mark_entry(chip, block, tmp == 0 ? BBT_BLOCK_FACTORY_BAD : BBT_BLOCK_WORN);
                mtd->ecc_stats.bad_blocks++;
            }
        }
        totlen -= len;
        from += static_cast<loff_t>(len);
    }
    return ret;
}

int read_abs_bbt(mtd_device* mtd, u8* buf, nand_bbt_desc* td, int chip_sel) {
    nand_device* chip = mtd_to_nand(mtd);
    if (td->options & BBT_PERCHIP) {
        int per = blocks_per_chip(mtd, chip);
        for (int i = 0; i < chip->chip_count; i++) {
            int res = read_bbt(mtd, buf, td->pages[i], per, td, i * per);
            if (res) return res;
        }
        return 0;
    }
    (void)chip_sel;
    return read_bbt(mtd, buf, td->pages[0], total_blocks(mtd, chip), td, 0);
}

// A descriptor the table code cannot serve is a driver fault.
void verify_bbt_descr(mtd_device* mtd, const nand_bbt_desc* bd) {
    if (!bd) return;
    nand_device* chip = mtd_to_nand(mtd);
    u32 bits = bd->options & BBT_NRBITS_MSK;
    BUG_ON(!bits);
    if (bd->options & BBT_NO_OOB) {
        BUG_ON(!(chip->bad_block_options & BBT_USE_FLASH));
        BUG_ON(!(chip->bad_block_options & BBT_NO_OOB));
        BUG_ON(bd->offset);
        // read_bbt skips pattern_length + 1 bytes to reach the table, so the version byte has to
        // come directly after the pattern.
        BUG_ON(bd->version_offset != bd->pattern_length);
        BUG_ON(bd->options & BBT_SAVECONTENT);
    }
    u64 blocks = (bd->options & BBT_PERCHIP) ? chip->chip_size >> chip->bbt_block_shift
                                             : mtd->size >> chip->bbt_block_shift;
    u64 table = blocks * bits / 8;
    if (bd->options & BBT_NO_OOB) table += static_cast<u64>(bd->pattern_length) + 1;
    // A table, marker included, must fit one erase block, because write_bbt erases one block per
    // table and the shared buffer holds just one block with its spare areas.
    BUG_ON(table > mtd->erasesize);
}

// The version bytes of tables at fixed pages: the first page of each.
void read_abs_bbt_version(mtd_device* mtd, u8* buf, nand_bbt_desc* td) {
    nand_device* chip = mtd_to_nand(mtd);
    loff_t offs = static_cast<loff_t>(td->pages[0]) << chip->page_shift;
    if (td->options & BBT_NO_OOB) {
        ignore_result(read_data(mtd, offs, mtd->writesize, buf));
        td->version[0] = buf[td->version_offset];
    } else {
        ignore_result(scan_read_oob(mtd, buf, offs, mtd->writesize));
        // scan_read_oob put the spare bytes behind one page of data, hence the writesize offset.
        td->version[0] = buf[mtd->writesize + td->version_offset];
    }
    pr_info("Bad block table at page %d, version 0x%02X\n", td->pages[0], td->version[0]);
}

// Finds the table of one descriptor: the pattern at the start of one of
// the last (or first) max_blocks blocks of each chip.
void search_bbt(mtd_device* mtd, u8* buf, nand_bbt_desc* td) {
    nand_device* chip = mtd_to_nand(mtd);
    int chips = (td->options & BBT_PERCHIP) ? chip->chip_count : 1;
    int bbtblocks = (td->options & BBT_PERCHIP) ? blocks_per_chip(mtd, chip) : total_blocks(mtd, chip);
    int startblock = 0, dir = 1;
    if (td->options & BBT_LASTBLOCK) {
        // With 1024 blocks per chip and max_blocks 4, chip 0 is searched at blocks 1023, 1022,
        // 1021 and 1020, and chip 1 from 2047 down.
        startblock = bbtblocks - 1;
        dir = -1;
    }
    for (int i = 0; i < chips; i++) {
        td->version[i] = 0;
        // A page of -1 stands for "no table" throughout: check_create uses it to choose a source,
        // and write_bbt to know that it must find a block.
        td->pages[i] = -1;
        for (int block = 0; block < td->max_blocks; block++) {
            int actblock = startblock + dir * block;
            loff_t offs = static_cast<loff_t>(actblock) << chip->bbt_block_shift;
            if (td->options & BBT_NO_OOB) {
                ignore_result(read_data(mtd, offs, static_cast<size_t>(td->pattern_length) + 1, buf));
                if (!check_pattern_at(buf + td->offset, td)) continue;
            } else {
                ignore_result(scan_read_oob(mtd, buf, offs, mtd->writesize));
                if (!check_pattern_at(buf + mtd->writesize + td->offset, td)) continue;
            }
            // Descriptors store page numbers, not block numbers. With 128 KiB blocks and 2 KiB
            // pages the shift is 6, so block 1023 becomes page 65472.
            td->pages[i] = actblock << (chip->bbt_block_shift - chip->page_shift);
            if (td->options & BBT_VERSION)
                td->version[i] = (td->options & BBT_NO_OOB) ? buf[td->version_offset]
                                                            : buf[mtd->writesize + td->version_offset];
            // The first match wins; blocks further along the search are not compared with it.
            break;
        }
        startblock += static_cast<int>(chip->chip_size >> chip->bbt_block_shift);
    }
    for (int i = 0; i < chips; i++) {
        if (td->pages[i] == -1) pr_warn("Bad block table not found for chip %d\n", i);
        else pr_info("Bad block table found at page %d, version 0x%02X\n", td->pages[i], td->version[i]);
    }
}

// Scans the factory markers of one chip (or all chips, chip -1).
int create_bbt(mtd_device* mtd, u8* buf, nand_bbt_desc* bd, int chip_sel) {
    nand_device* chip = mtd_to_nand(mtd);
    pr_info("Scanning device for bad blocks\n");
    int numpages = (bd->options & BBT_SCAN_2ND_PAGE) ? 2 : 1;
    int numblocks, startblock;
    loff_t from;
    if (chip_sel == -1) {
        numblocks = total_blocks(mtd, chip);
        startblock = 0;
        from = 0;
    } else {
        if (chip_sel >= chip->chip_count) {
            pr_warn("create_bbt(): chipnr (%d) > available chips (%d)\n", chip_sel + 1, chip->chip_count);
            return -EINVAL;
        }
        numblocks = blocks_per_chip(mtd, chip);
        startblock = chip_sel * numblocks;
        // From here on numblocks is the end of the range, not a count: chip 1 with 1024 blocks per
        // chip scans blocks 1024 up to, but not including, 2048.
        numblocks += startblock;
        from = static_cast<loff_t>(startblock) << chip->bbt_block_shift;
    }
    // Moves the start to the last page or pages of a block. Because from then advances by whole
    // blocks, the offset holds for each later block too. With 128 KiB blocks, 2 KiB pages and one
    // page to check, it is 0x1F800.
    if (chip->bad_block_options & BBT_SCAN_LAST_PAGE)
        from += static_cast<loff_t>(mtd->erasesize - mtd->writesize * static_cast<u32>(numpages));
    for (int i = startblock; i < numblocks; i++) {
        bool bad = false;
        // One page without the expected pattern condemns the block, so the second page is read
        // only if the first one passed.
        for (int j = 0; j < numpages && !bad; j++) {
            // The marker is read as the cells hold it: no ECC step covers
            // it, and on an otherwise erased page an ECC read takes its few
            // zero bits for flips of an erased page and returns all ones.
            mtd_oob_request ops = {};
            ops.oob_length = mtd->oobsize;
            ops.oob_buffer = buf;
            ops.mode = OOB_RAW;
            int ret = mtd_read_oob(mtd, from + static_cast<loff_t>(j) * mtd->writesize, &ops);
            // An ECC status is not a failure here, because the marker bytes themselves decide. Any
            // other error ends the scan.
            if (ret && !mtd_is_bitflip_or_eccerr(ret)) return ret;
            bad = memcmp(buf + bd->offset, bd->pattern, static_cast<size_t>(bd->pattern_length)) != 0;
        }
        if (bad) {
            bbt_mark_entry(chip, i, BBT_BLOCK_FACTORY_BAD);
            pr_warn("Bad eraseblock %d at 0x%012llx\n", i, static_cast<unsigned long long>(from));
            mtd->ecc_stats.bad_blocks++;
        }
        from += static_cast<loff_t>(1) << chip->bbt_block_shift;
    }
    return 0;
}

// The data and spare areas of the block a table is written into, for
// tables that share their block with other contents.
int read_block_for_table(mtd_device* mtd, u8* buf, loff_t to, size_t len) {
    size_t retlen;
    int res = mtd_read(mtd, to, len, &retlen, buf);
    if (res < 0) {
        // A full-length read with an ECC error still delivers the block's contents, which are kept
        // as the best available. Only a short read gives up.
        if (retlen != len) {
            pr_info("nand_bbt: error reading block for writing the bad block table\n");
            return res;
        }
        pr_warn("nand_bbt: ECC error while reading block for writing bad block table\n");
    }
    mtd_oob_request ops = {};
    ops.mode = OOB_PLACE;
    // The spare bytes of all pages are read in one request and placed after the data, the layout
    // write_bbt hands to the write. With 64 pages of 64 spare bytes that is 4096 bytes.
    ops.oob_length = static_cast<u32>((len / mtd->writesize) * mtd->oobsize);
    ops.oob_buffer = buf + len;
    res = mtd_read_oob(mtd, to, &ops);
    if (res < 0) return res;
    return ops.oob_returned_length == ops.oob_length ? 0 : -EIO;
}

// Encodes the in-memory table and writes it to the copy td, for one chip or, with chip_sel -1, for
// every table td has. md is the other copy and may be null; it is consulted only to keep the two
// out of the same block.
int write_bbt(mtd_device* mtd, u8* buf, nand_bbt_desc* td, nand_bbt_desc* md, int chip_sel) {
    nand_device* chip = mtd_to_nand(mtd);
    int nrchips, chip_first, numblocks;
    if (chip_sel == -1) {
        nrchips = (td->options & BBT_PERCHIP) ? chip->chip_count : 1;
        chip_first = 0;
    } else {
        // These bounds make the loop run once: chip_sel 1 gives chip_first 1 and nrchips 2.
        nrchips = chip_sel + 1;
        chip_first = chip_sel;
    }
    numblocks = (td->options & BBT_PERCHIP) ? blocks_per_chip(mtd, chip) : total_blocks(mtd, chip);
    int bits = static_cast<int>(td->options & BBT_NRBITS_MSK);
    for (int c = chip_first; c < nrchips; c++) {
        int page = td->pages[c];
        // A known table is rewritten in place. Otherwise the first usable block among the
        // max_blocks candidates is taken.
        if (page == -1) {
            int startblock = (td->options & BBT_LASTBLOCK) ? (c + 1) * numblocks - 1 : c * numblocks;
            int dir = (td->options & BBT_LASTBLOCK) ? -1 : 1;
            int found = -1;
            for (int i = 0; i < td->max_blocks; i++) {
                int block = startblock + dir * i;
                u8 e = bbt_get_entry(chip, block);
                // Reserved blocks stay eligible, since mark_bbt_region reserves exactly these
                // candidates for the tables.
                if (e == BBT_BLOCK_WORN || e == BBT_BLOCK_FACTORY_BAD) continue;
                int p = block << (chip->bbt_block_shift - chip->page_shift);
                // Keeps main and mirror apart. On a fresh 1024-block chip with good blocks at the
                // end, the main table takes block 1023 and the mirror then takes 1022.
                if (md && md->pages[c] == p) continue;
                found = p;
                break;
            }
            if (found < 0) {
                pr_err("No space left to write bad block table\n");
                return -ENOSPC;
            }
            page = found;
        }
        // Whole pages: pattern, version, then two bits per block.
        size_t len = static_cast<size_t>(numblocks * bits) >> 3;
        loff_t to = static_cast<loff_t>(page) << chip->page_shift;
        size_t ooboffs = 0;
        if (td->options & BBT_NO_OOB) {
            ooboffs = static_cast<size_t>(td->pattern_length) + 1;
            len += ooboffs;
        }
        // Rounds up to whole pages and relies on writesize being a power of two: 256 table bytes
        // plus a 5-byte marker make 261, which becomes 2048.
        len = (len + mtd->writesize - 1) & ~static_cast<size_t>(mtd->writesize - 1);
        if (td->options & BBT_SAVECONTENT) {
            // The whole block goes back with only the table area replaced.
            len = mtd->erasesize;
            if (int res = read_block_for_table(mtd, buf, to, len)) return res;
            memset(buf, 0xff, static_cast<size_t>(numblocks * bits) >> 3);
        } else {
            // Starting from all ones makes each block good and leaves unused spare bytes as
            // erased; the loop below only clears bits.
            memset(buf, 0xff, len + (len >> chip->page_shift) * mtd->oobsize);
        }
        if (td->options & BBT_NO_OOB) {
            memcpy(buf, td->pattern, static_cast<size_t>(td->pattern_length));
            buf[td->version_offset] = td->version[c];
        } else {
            // The first page's spare bytes begin at buf + len, straight after all the data, and
            // that is where search_bbt looks for the pattern.
            memcpy(buf + len + td->offset, td->pattern, static_cast<size_t>(td->pattern_length));
            buf[len + td->version_offset] = td->version[c];
        }
        // Bits to clear for each in-memory value: good clears none, worn leaves 10 and factory bad
        // leaves 00. A reserved block ends up as reserved_code; with a code of 0 its mask is 0, so
        // it is stored as good and mark_bbt_region reserves it again at the next scan.
        u8 msk[4] = {0, 0x01, static_cast<u8>(~(td->reserved_code ? td->reserved_code : 0xff) & 0x03), 0x03};
        if (bits != 2) {
            msk[0] = 0;
            msk[1] = bits == 1 ? 0x01 : bits == 4 ? 0x0c : 0x0f;
            msk[2] = static_cast<u8>(~(td->reserved_code ? td->reserved_code : 0xff));
            msk[3] = bits == 1 ? 0x01 : bits == 4 ? 0x0f : 0xff;
        }
        for (int i = 0; i < numblocks; i++) {
            u8 dat = bbt_get_entry(chip, c * numblocks + i);
            int sftcnt = (i << (bits - 1)) & 7;
            // With 2 bits per block, block 5 being worn is in table byte 1 at shift 2, so 0xFF
            // loses 0x04 and becomes 0xFB, which read_bbt decodes as worn.
            buf[ooboffs + static_cast<size_t>(i * bits) / 8] &= static_cast<u8>(~(msk[dat] << sftcnt));
        }
        erase_request einfo = {};
        einfo.device = mtd;
        einfo.address = static_cast<u64>(to);
        einfo.length = 1ull << chip->bbt_block_shift;
        // NAND programming can only turn ones into zeros, so the old table must be erased first.
        // Until the write below completes, this copy exists only in buf, and the other copy on
        // flash is the fallback.
        int res = nand_erase_nand(mtd, &einfo, 1);
        if (res < 0) {
            pr_warn("nand_bbt: error while writing bad block table %d\n", res);
            return res;
        }
        mtd_oob_request ops = {};
        ops.mode = OOB_PLACE;
        ops.length = static_cast<u32>(len);
        ops.data_buffer = buf;
        if (!(td->options & BBT_NO_OOB)) {
            ops.oob_length = static_cast<u32>((len >> chip->page_shift) * mtd->oobsize);
            ops.oob_buffer = buf + len;
        }
        res = mtd_write_oob(mtd, to, &ops);
        if (res < 0) {
            pr_warn("nand_bbt: error while writing bad block table %d\n", res);
            return res;
        }
        pr_info("Bad block table written to 0x%012llx, version 0x%02X\n", static_cast<unsigned long long>(to),
                td->version[c]);
        // Recorded only after a successful write. Later updates reuse this block, and the write of
        // the other copy avoids it.
        td->pages[c] = page;
    }
    return 0;
}

// Decides for each chip which copy to trust, loads it or scans the factory markers, and then
// writes whichever copies are missing, stale or decaying. The in-memory table must be zeroed, and
// the descriptors' pages filled in, before the call.
int check_create(mtd_device* mtd, u8* buf, nand_bbt_desc* bd) {
    nand_device* chip = mtd_to_nand(mtd);
    nand_bbt_desc* td = chip->bbt_main;
    nand_bbt_desc* md = chip->bbt_mirror;
    int chipsel_count = (td->options & BBT_PERCHIP) ? chip->chip_count : 1;
    for (int i = 0; i < chipsel_count; i++) {
        int chipsel = (td->options & BBT_PERCHIP) ? i : -1;
    again:
        // Bit 0 asks for the main table to be written, bit 1 for the mirror. All of these are
        // reset on each retry, because a dropped copy changes the choice.
        int writeops = 0;
        nand_bbt_desc* rd = nullptr;
        nand_bbt_desc* rd2 = nullptr;
        bool create = false;
        if (md) {
            if (td->pages[i] == -1 && md->pages[i] == -1) {
                create = true;
                writeops = 0x03;
            } else if (td->pages[i] == -1) {
                rd = md;
                writeops = 0x01;
            } else if (md->pages[i] == -1) {
                rd = td;
                writeops = 0x02;
            } else if (td->version[i] == md->version[i]) {
                rd = td;
                // Without versions neither copy can be called newer, so both are read and their
                // marks combine through the OR in bbt_mark_entry.
                if (!(td->options & BBT_VERSION)) rd2 = md;
            } else if (static_cast<s8>(td->version[i] - md->version[i]) > 0) {
                // Versions are compared as a signed byte difference so that wrapping works: main
                // 0x01 against mirror 0xFF gives 2, so main is newer and the mirror is rewritten.
                rd = td;
                writeops = 0x02;
            } else {
                rd = md;
                writeops = 0x01;
            }
        } else {
            if (td->pages[i] == -1) {
                create = true;
                writeops = 0x01;
            } else {
                rd = td;
            }
        }
        if (create) {
            if (!(td->options & BBT_CREATE)) continue;
            // With BBT_CREATE_EMPTY the scan is skipped and the zeroed table, all blocks good, is
            // written as it is.
            if (!(chip->bad_block_options & BBT_CREATE_EMPTY)) {
                int res = create_bbt(mtd, buf, bd, chipsel);
                if (res) return res;
            }
            td->version[i] = 1;
            if (md) md->version[i] = 1;
        }
        if (rd) {
            int res = read_abs_bbt(mtd, buf, rd, chipsel);
            if (mtd_is_eccerr(res)) {
                // Forgets the unreadable copy and chooses again, which falls back to the other
                // copy or, with none left, to creating a table. Each retry removes a copy, so this
                // ends.
                rd->pages[i] = -1;
                rd->version[i] = 0;
                goto again;
            }
            // Corrected flips mean that the stored table is decaying, so both copies are
            // refreshed.
            if (mtd_is_bitflip(res)) writeops = 0x03;
        }
        if (rd2) {
            int res = read_abs_bbt(mtd, buf, rd2, chipsel);
            if (mtd_is_eccerr(res)) {
                rd2->pages[i] = -1;
                rd2->version[i] = 0;
                goto again;
            }
            if (mtd_is_bitflip(res)) writeops = 0x03;
        }
        if (md) {
            // Both copies must carry the same version before either is written. A copy that was
            // not found has version 0 and takes over the other's number.
            td->version[i] = max(td->version[i], md->version[i]);
            md->version[i] = td->version[i];
        }
        if ((writeops & 0x01) && (td->options & BBT_WRITE)) {
            // Main goes first, and a failure returns before the mirror is erased, so an existing
            // mirror is left untouched.
            int res = write_bbt(mtd, buf, td, md, chipsel);
            if (res < 0) return res;
        }
        if ((writeops & 0x02) && md && (md->options & BBT_WRITE)) {
            int res = write_bbt(mtd, buf, md, td, chipsel);
            if (res < 0) return res;
        }
    }
    return 0;
}

// The blocks that hold (or may hold) the tables are reserved: the table's
// own block for a table at a fixed page or one never written, else every
// block the table may be written to. When reserved blocks are stored with a
// code of their own, a newly reserved one is written to the tables.
void mark_bbt_region(mtd_device* mtd, nand_bbt_desc* td) {
    nand_device* chip = mtd_to_nand(mtd);
    int nrchips = (td->options & BBT_PERCHIP) ? chip->chip_count : 1;
    int nrblocks = (td->options & BBT_PERCHIP) ? blocks_per_chip(mtd, chip) : total_blocks(mtd, chip);
    auto reserve = [&](int block) {
        // A block already reserved reports false, so a table loaded with its reserved codes intact
        // causes no flash write.
        if (bbt_get_entry(chip, block) == BBT_BLOCK_RESERVED) return false;
        bbt_mark_entry(chip, block, BBT_BLOCK_RESERVED);
        return true;
    };
    for (int i = 0; i < nrchips; i++) {
        if ((td->options & BBT_ABSPAGE) || !(td->options & BBT_WRITE)) {
            if (td->pages[i] == -1) continue;
            int block = td->pages[i] >> (chip->bbt_block_shift - chip->page_shift);
            if (reserve(block) && td->reserved_code)
                ignore_result(
                    nand_update_bbt(mtd, static_cast<loff_t>(block) << chip->bbt_block_shift));
            continue;
        }
        // The region starts at its lowest block in either direction: with 1024 blocks per chip and
        // max_blocks 4, chip 0 reserves 1020 to 1023.
        int block = (td->options & BBT_LASTBLOCK) ? (i + 1) * nrblocks - td->max_blocks : i * nrblocks;
        int changed = -1;
        for (int j = 0; j < td->max_blocks; j++, block++)
            if (reserve(block) && changed < 0) changed = block;
        // One update per chip is enough, since write_bbt stores the chip's whole table; the
        // address passed only selects the chip.
        if (changed >= 0 && td->reserved_code)
            ignore_result(
                nand_update_bbt(mtd, static_cast<loff_t>(changed) << chip->bbt_block_shift));
    }
}

}  // namespace

extern "C" {

// Builds chip->bbt, from flash if the chip has a main descriptor and otherwise from the factory
// markers described by bd. The other entry points index chip->bbt, so this has to run before them.
int nand_scan_bbt(mtd_device* mtd, nand_bbt_desc* bd) {
    nand_device* chip = mtd_to_nand(mtd);
    nand_bbt_desc* td = chip->bbt_main;
    nand_bbt_desc* md = chip->bbt_mirror;
    size_t len = static_cast<size_t>(mtd->size >> (chip->bbt_block_shift + 2));
    // One byte covers four blocks, so 1024 blocks need 256 bytes. Zeroed memory means all blocks
    // start as good.
    chip->bbt = static_cast<u8*>(kzalloc(len, GFP_KERNEL));
    if (!chip->bbt) return -ENOMEM;
    // No main descriptor means the table lives in memory only and is rebuilt by a full scan each
    // time.
    if (!td) {
        int res = create_bbt(mtd, chip->buffers->databuf, bd, -1);
        if (res) {
            pr_err("nand_bbt: can't scan flash and build the RAM-based BBT\n");
            kfree(chip->bbt);
            chip->bbt = nullptr;
        }
        return res;
    }
    BUG_ON((chip->bad_block_options & BBT_NO_OOB) && !(chip->bad_block_options & BBT_USE_FLASH));
    verify_bbt_descr(mtd, td);
    verify_bbt_descr(mtd, md);
    // One block and its spare areas.
    size_t buflen = (static_cast<size_t>(1) << chip->bbt_block_shift) +
                    (mtd->erasesize >> chip->page_shift) * mtd->oobsize;
    // For 128 KiB blocks with 64 pages of 64 spare bytes this is 135168 bytes. It only needs to be
    // virtually contiguous, hence vmalloc.
    u8* buf = static_cast<u8*>(vmalloc(buflen));
    if (!buf) {
        kfree(chip->bbt);
        chip->bbt = nullptr;
        return -ENOMEM;
    }
    if (td->options & BBT_ABSPAGE) {
        // Unversioned tables carry no version byte to compare.
        if (td->options & BBT_VERSION) read_abs_bbt_version(mtd, buf, td);
        if (md && (md->options & BBT_VERSION)) read_abs_bbt_version(mtd, buf, md);
    } else {
        search_bbt(mtd, buf, td);
        if (md) search_bbt(mtd, buf, md);
    }
    int res = check_create(mtd, buf, bd);
    // Runs after check_create because the pages of newly written tables are known only then.
    mark_bbt_region(mtd, td);
    if (md) mark_bbt_region(mtd, md);
    vfree(buf);
    return res;
}

int nand_default_bbt(mtd_device* mtd) {
    nand_device* chip = mtd_to_nand(mtd);
    if (chip->bad_block_options & BBT_USE_FLASH) {
        // A main descriptor set beforehand is kept, along with whatever mirror goes with it,
        // including none.
        if (!chip->bbt_main) {
            if (chip->bad_block_options & BBT_NO_OOB) {
                chip->bbt_main = &bbt_main_no_oob_descr;
                chip->bbt_mirror = &bbt_mirror_no_oob_descr;
            } else {
                chip->bbt_main = &bbt_main_descr;
                chip->bbt_mirror = &bbt_mirror_descr;
            }
        }
    } else {
        // Null descriptors send nand_scan_bbt down its memory-only path.
        chip->bbt_main = nullptr;
        chip->bbt_mirror = nullptr;
    }
    if (!chip->bad_marker_pattern) {
        auto* bd = static_cast<nand_bbt_desc*>(kzalloc(sizeof(nand_bbt_desc), GFP_KERNEL));
        if (!bd) return -ENOMEM;
        // BBT_NO_OOB concerns where tables are stored, while factory markers are read from the
        // spare area, so the flag is removed here.
        bd->options = (chip->bad_block_options & ~BBT_NO_OOB) | BBT_DYNAMICSTRUCT;
        bd->offset = chip->bad_marker_offset;
        bd->pattern_length = (chip->options & NAND_OPT_BUS16) ? 2 : 1;
        bd->pattern = scan_ff_pattern;
        chip->bad_marker_pattern = bd;
    }
    return nand_scan_bbt(mtd, chip->bad_marker_pattern);
}

int nand_isbad_bbt(mtd_device* mtd, loff_t offs, int allowbbt) {
    nand_device* chip = mtd_to_nand(mtd);
    u8 res = bbt_get_entry(chip, static_cast<int>(offs >> chip->bbt_block_shift));
    switch (res) {
    case BBT_BLOCK_GOOD: return 0;
    case BBT_BLOCK_WORN: return 1;
    // Reserved blocks look bad to ordinary callers, which keeps them off the tables; callers
    // passing allowbbt may use them.
    case BBT_BLOCK_RESERVED: return allowbbt ? 0 : 1;
    default: return 1;
    }
}

int nand_isreserved_bbt(mtd_device* mtd, loff_t offs) {
    nand_device* chip = mtd_to_nand(mtd);
    return bbt_get_entry(chip, static_cast<int>(offs >> chip->bbt_block_shift)) == BBT_BLOCK_RESERVED;
}

int nand_markbad_bbt(mtd_device* mtd, loff_t offs) {
    nand_device* chip = mtd_to_nand(mtd);
    // The mark is made in memory first and stays there even if the flash update fails; the caller
    // then gets the error.
    bbt_mark_entry(chip, static_cast<int>(offs >> chip->bbt_block_shift), BBT_BLOCK_WORN);
    if (chip->bad_block_options & BBT_USE_FLASH) return nand_update_bbt(mtd, offs);
    return 0;
}

// Rewrites both tables with their version raised. A failed main-table
// write is reported even when the mirror's succeeds: the caller must not
// believe the mark is safe on flash twice.
int nand_update_bbt(mtd_device* mtd, loff_t offs) {
    nand_device* chip = mtd_to_nand(mtd);
    nand_bbt_desc* td = chip->bbt_main;
    nand_bbt_desc* md = chip->bbt_mirror;
    // There is nothing to update before a scan has built the table, or when it is kept in memory
    // only.
    if (!chip->bbt || !td) return -EINVAL;
    size_t len = (static_cast<size_t>(1) << chip->bbt_block_shift) +
                 (mtd->erasesize >> chip->page_shift) * mtd->oobsize;
    u8* buf = static_cast<u8*>(vmalloc(len));
    if (!buf) return -ENOMEM;
    int chipsel = 0;
    // With per-chip tables only the chip containing offs is rewritten; otherwise -1 selects the
    // single table covering the whole device, whose state is in slot 0.
    if (td->options & BBT_PERCHIP) chipsel = static_cast<int>(offs >> chip->chip_shift);
    else chipsel = -1;
    int idx = chipsel < 0 ? 0 : chipsel;
    // Both versions rise before either write. If power fails between the two writes, the main
    // table is one ahead and the next scan picks it and rewrites the mirror. Wrapping from 255 to
    // 0 is covered by the signed comparison in check_create.
    td->version[idx]++;
    if (md) md->version[idx]++;
    int res = 0, main_res = 0;
    if (td->options & BBT_WRITE) main_res = res = write_bbt(mtd, buf, td, md, chipsel);
    // Tried even if the main write failed, so that the new mark still has a chance to reach flash
    // in one copy.
    if (md && (md->options & BBT_WRITE)) res = write_bbt(mtd, buf, md, td, chipsel);
    vfree(buf);
    return main_res ? main_res : res;
}

}  // extern "C"
