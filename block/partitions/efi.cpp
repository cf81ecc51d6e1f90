// The GUID partition table: a protective MBR, a primary header at LBA 1
// with its entry array, and an alternate copy at the end of the disk.
// Every field read comes from a buffer of the size that was read, and a
// header whose entry array would not fit in 32 bits is refused.
#include <ulvek/blkqueue.h>
#include <ulvek/crc32.h>
#include <ulvek/ctype.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "check.h"

// Recognises a GPT disk and turns its entries into partition slots. efi_partition checks the
// protective MBR, validates the header at block 1 and the alternate which that header names, and
// prefers the primary's entries. Each validated table lives in a gpt_view until free_view releases
// it. This flag, set by the "gpt" boot parameter, skips the MBR check and allows the last block to
// be tried for an alternate; without it, a bad primary header ends the attempt.
bool force_gpt;

namespace {

constexpr u32 GPT_ENTRY_SIZE = 128;
constexpr u32 GPT_HEADER_MIN = 92;
// The largest entry array accepted: far beyond any real table, and small
// enough that a hostile count cannot make the scan allocate without bound.
constexpr u64 GPT_MAX_ARRAY_BYTES = 1u << 20;

// Assembled byte by byte, so alignment and CPU byte order do not matter: 01 02 03 04 gives
// 0x04030201.
u32 le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
u64 le64(const u8* p) { return le32(p) | (static_cast<u64>(le32(p + 4)) << 32); }

struct gpt_view {
    u8* header;  // one logical block
    u8* entries;
    u32 entry_count;
};

// Counted in logical blocks: 1 MiB in 512-byte blocks gives 2048 - 1 = 2047.
u64 last_lba(part_scan_state* state) {
    u64 bytes = static_cast<u64>(i_size_read(state->dev->bd_inode));
    u32 lbs = sector_factor(state) * 512;
    return bytes ? bytes / lbs - 1 : 0;
}

// Reads count bytes from logical block lba onward; the bytes read.
size_t read_lba(part_scan_state* state, u64 lba, u8* buf, size_t count) {
    // Blocks are scaled to 512-byte sectors: with 4096-byte blocks, block 1 starts at sector 8. A
    // failed sector leaves a short count, which callers compare with what they asked for.
    unsigned f = sector_factor(state);
    if (lba > last_lba(state)) return 0;
    sector_t n = lba * f;
    size_t done = 0;
    while (done < count) {
        page* h;
        const u8* data = read_part_sector(state, n++, &h);
        if (!data) break;
        size_t c = min<size_t>(512, count - done);
        memcpy(buf + done, data, c);
        put_dev_sector(h);
        done += c;
    }
    return done;
}

bool valid_pmbr(part_scan_state* state) {
    u8 mbr[512];
    if (read_lba(state, 0, mbr, sizeof(mbr)) < sizeof(mbr)) return false;
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) return false;
    // One entry of type 0xEE starting at sector 1 is enough; the others may hold anything.
    for (int k = 0; k < 4; k++) {
        const u8* e = mbr + 446 + 16 * k;
        if (e[4] == 0xEE && le32(e + 8) == 1) return true;
    }
    return false;
}

// Clearing the view makes a second call harmless, which efi_partition needs when a failed check
// has already freed it.
void free_view(gpt_view* v) {
    kfree(v->header);
    vfree(v->entries);
    *v = {};
}

// On true the view owns both buffers; on false it is already freed and zeroed. Locals are declared
// ahead of the gotos because C++ forbids jumping past an initialisation.
bool is_gpt_valid(part_scan_state* state, u64 lba, gpt_view* v) {
    u32 lbs = sector_factor(state) * 512;
    *v = {};
    v->header = static_cast<u8*>(kzalloc(lbs, GFP_KERNEL));
    if (!v->header) return false;
    u8* h = v->header;
    u64 last = last_lba(state), count_bytes;
    u32 hsize, crc, entry_count;
    if (read_lba(state, lba, h, lbs) < lbs) goto fail;
    if (memcmp(h, "EFI PART", 8)) goto fail;
    hsize = le32(h + 12);
    // Checked before the checksum, which reads hsize bytes from a one-block buffer. The lower
    // bound covers the last field read, four bytes at offset 88.
    if (hsize > lbs || hsize < GPT_HEADER_MIN) goto fail;
    crc = le32(h + 16);
    // The checksum is defined with its own field zeroed; the bytes are restored afterwards.
    memset(h + 16, 0, 4);
    if (crc32_le(~0u, h, hsize) != ~crc) goto fail;
    h[16] = crc & 0xff, h[17] = (crc >> 8) & 0xff, h[18] = (crc >> 16) & 0xff, h[19] = crc >> 24;
    if (le64(h + 24) != lba) goto fail;
    if (le64(h + 40) > last || le64(h + 48) > last || le64(h + 48) < le64(h + 40)) goto fail;
    if (le32(h + 84) != GPT_ENTRY_SIZE) goto fail;
    entry_count = le32(h + 80);
    // Formed in 64 bits: a count whose array size wraps 32 bits is refused.
    count_bytes = static_cast<u64>(entry_count) * GPT_ENTRY_SIZE;
    // At 128 bytes each, the cap allows 8192 entries.
    if (!count_bytes || count_bytes > GPT_MAX_ARRAY_BYTES) goto fail;
    v->entries = static_cast<u8*>(vzalloc(count_bytes));
    if (!v->entries) goto fail;
    if (read_lba(state, le64(h + 72), v->entries, count_bytes) < count_bytes) goto fail;
    if (crc32_le(~0u, v->entries, count_bytes) != ~le32(h + 88)) goto fail;
    v->entry_count = entry_count;
    return true;
fail:
    free_view(v);
    return false;
}

// Only warns; the choice of header does not depend on it. Own and alternate positions are compared
// crosswise, since each header should name the other.
void compare_gpts(const u8* p, const u8* a, u64 last) {
    bool err = false;
    auto differ64 = [&](const char* msg, u64 x, u64 y) {
        if (x == y) return;
        printk(KERN_WARNING "%s", msg);
        printk(KERN_WARNING "GPT:%lld != %lld\n", static_cast<long long>(x), static_cast<long long>(y));
        err = true;
    };
    auto differ32 = [&](const char* fmt, u32 x, u32 y) {
        if (x == y) return;
        printk(fmt, x, y);
        err = true;
    };
    differ64("GPT:Primary header LBA != Alt. header alternate_lba\n", le64(p + 24), le64(a + 32));
    differ64("GPT:Primary header alternate_lba != Alt. header my_lba\n", le64(p + 32), le64(a + 24));
    differ64("GPT:first_usable_lbas don't match.\n", le64(p + 40), le64(a + 40));
    differ64("GPT:last_usable_lbas don't match.\n", le64(p + 48), le64(a + 48));
    if (memcmp(p + 56, a + 56, 16)) {
        printk(KERN_WARNING "GPT:disk_guids don't match.\n");
        err = true;
    }
    differ32(KERN_WARNING "GPT:num_partition_entries don't match: 0x%x != 0x%x\n", le32(p + 80), le32(a + 80));
    differ32(KERN_WARNING "GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n", le32(p + 84),
             le32(a + 84));
    differ32(KERN_WARNING "GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n", le32(p + 88),
             le32(a + 88));
    differ64("GPT:Primary header thinks Alt. header is not at the end of the disk.\n", le64(p + 32), last);
    differ64("GPT:Alternate GPT header not at the end of the disk.\n", le64(a + 24), last);
    if (err) printk(KERN_WARNING "GPT: Use GNU Parted to correct GPT errors.\n");
}

bool guid_zero(const u8* g) {
    for (int i = 0; i < 16; i++)
        if (g[i]) return false;
    return true;
}

// The first three groups are little-endian, the rest in byte order: 36 characters and a terminator
// make 37.
void guid_text(const u8* g, char* out) {
    snprintf(out, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", le32(g), g[4] | (g[5] << 8),
             g[6] | (g[7] << 8), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

constexpr u8 RAID_GUID[16] = {0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d,
                              0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e};

int force_gpt_fn(char*) {
    force_gpt = true;
    return 1;
}
__setup("gpt", force_gpt_fn);

}  // namespace

int efi_partition(part_scan_state* state) {
    if (!force_gpt && !valid_pmbr(state)) return 0;
    u64 last = last_lba(state);
    gpt_view pri{}, alt{};
    bool good_pri = is_gpt_valid(state, 1, &pri);
    bool good_alt = false;
    if (good_pri) good_alt = is_gpt_valid(state, le64(pri.header + 32), &alt);
    if (!good_alt && force_gpt) good_alt = is_gpt_valid(state, last, &alt);
    if (!good_pri && !good_alt) return 0;
    if (good_pri && good_alt) compare_gpts(pri.header, alt.header, last);
    gpt_view* use;
    if (good_pri) {
        use = &pri;
        if (!good_alt) printk(KERN_WARNING "Alternate GPT is invalid, using primary GPT.\n");
    } else {
        use = &alt;
        printk(KERN_WARNING "Primary GPT is invalid, using alternate GPT.\n");
    }
    unsigned f = sector_factor(state);
    // Stopping at limit - 1 keeps slot = i + 1 inside parts. Skipped entries still use up their
    // number: with only entries 0 and 2 in use, the partitions are 1 and 3.
    for (u32 i = 0; i < use->entry_count && static_cast<int>(i) < state->limit - 1; i++) {
        const u8* e = use->entries + i * GPT_ENTRY_SIZE;
        u64 first = le64(e + 32), end = le64(e + 40);
        if (guid_zero(e) || first > last || end > last || end < first) continue;
        int slot = static_cast<int>(i) + 1;
        // The end block is inclusive: 34 to 2081 is 2048 blocks, times f for sectors.
        put_partition(state, slot, first * f, (end - first + 1) * f);
        part_scan_slot* s = &state->parts[slot];
        if (!memcmp(e, RAID_GUID, 16)) s->flags = ADDPART_FLAG_RAID;
        guid_text(e + 16, s->info.uuid);
        for (int c = 0; c < 36; c++) {
            // Takes the low byte of each 16-bit unit; 36 units from offset 56 end exactly at byte
            // 128, the entry's size.
            u8 ch = e[56 + 2 * c];
            s->info.volname[c] = (ch && !isprint(ch)) ? '!' : ch;  // Latin-1 letters stay
        }
        s->info.volname[36] = 0;
        s->has_info = true;
    }
    free_view(&pri);
    free_view(&alt);
    scan_append(state, "\n");
    return 1;
}
