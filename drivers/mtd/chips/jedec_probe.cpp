// The "jedec_probe" chip driver: NOR chips without a query table, found by
// their autoselect ids under one of the known unlock-address pairs and
// described from a table of chips as a query table would have described
// them.
#include <ulvek/bitmap.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

#include "cfi.h"

namespace {

// Matches ids read off the bus against a fixed table and builds a query buffer from the matching
// row, so that the generic probe can go on as if the chip had supplied one. The cfi_probe_info
// passed to each call carries the state: while chip_count is 0 the probe searches for an unlock
// pair and a row, and later calls reuse the stored pair and ids to look for further identical
// chips. Ids can be read only between autoselect_entry and jedec_reset, so the order of those two
// matters throughout.
constexpr u8 W8 = 1, W16 = 2;
// Packs a region as a query table does: block size in units of 256 bytes in the upper half, block
// count minus one in the lower. R(64, 8) gives 0x01000007. A count of 0 would wrap to all ones.
constexpr u32 R(u32 kib, u32 blocks) { return (kib * 1024) << 8 | (blocks - 1); }

struct jedec_chip_info {
    const char* name;
    u16 manufacturer;
    u16 device;
    // Base-2 logarithm of one chip's size in bytes; interleaving is not included.
    u8 size_shift;
    u8 nregions;
    u16 cmd_set;
    u32 regions[6];
    // The bits W8 and W16 equal the chip width in bytes, so device_width can be tested against
    // them directly.
    u8 widths;
    u8 unlock_kind;
};

// Pairs are stored undivided and divided by the chip width before use: {0x0AAA, 0x0554} becomes
// 0x555 and 0x2AA on an x16 chip. The search starts at index 1 and ends with the zero pair at 7.
constexpr u32 unlock_addrs[9][2] = {
    {0xFFFF, 0xFFFF}, {0x0555, 0x02AA}, {0x0555, 0x0AAA}, {0x5555, 0x2AAA}, {0x0AAA, 0x0554},
    {0x0AAA, 0x0555}, {0xAAAA, 0x5555}, {0, 0},           {0, 0},
};
constexpr u8 kUnlockAny = 7, kUnlockNone = 8;

// The first row that matches wins, so order matters between rows that share ids.
constexpr jedec_chip_info jedec_table[] = {
#include "jedec_table.inc"
};
static_assert(ARRAY_SIZE(jedec_table) == 118);

constexpr u32 kContinuation = 0x7F;

// Also cuts off the answers of the other interleaved chip, leaving the one in the lowest lane.
u32 id_mask(const cfi_probe_info* cfi) { return cfi->device_width == 1 ? 0xff : 0xffff; }

// Sends both common reset commands, 0xF0 and 0xFF, because the chip's command family may not be
// known yet. A zero unlock_addr1 means no unlock cycles, and 0xF0 then goes to address 0.
void jedec_reset(u32 base, flash_map* map, cfi_probe_info* cfi) {
    if (cfi->unlock_addr1) {
        send_command(0xAA, static_cast<u32>(cfi->unlock_addr1), base, map, cfi);
        send_command(0x55, static_cast<u32>(cfi->unlock_addr2), base, map, cfi);
    }
    send_command(0xF0, static_cast<u32>(cfi->unlock_addr1), base, map, cfi);
    send_command(0xFF, 0, base, map, cfi);
}

void autoselect_entry(u32 base, flash_map* map, cfi_probe_info* cfi) {
    if (cfi->unlock_addr1) {
        send_command(0xAA, static_cast<u32>(cfi->unlock_addr1), base, map, cfi);
        send_command(0x55, static_cast<u32>(cfi->unlock_addr2), base, map, cfi);
    }
    send_command(0x90, static_cast<u32>(cfi->unlock_addr1), base, map, cfi);
}

u32 read_autoselect_manufacturer(u32 base, flash_map* map, cfi_probe_info* cfi) {
    u32 mask = id_mask(cfi);
    u32 result = kContinuation;
    // Continuation codes lead to later banks; stop at the window's end.
    for (u32 bank = 0; result == kContinuation; bank++) {
        // Banks lie 256 chip addresses apart; command_offset turns that into a window offset for
        // the current geometry.
        unsigned long ofs = base + command_offset(bank * 256, map, cfi);
        if (ofs + static_cast<unsigned long>(map->bankwidth) > map->size) return 0;
        result = bus_read(map, ofs) & mask;
    }
    return result;
}

u32 read_autoselect_device(u32 base, flash_map* map, cfi_probe_info* cfi) {
    return bus_read(map, base + command_offset(1, map, cfi)) & id_mask(cfi);
}

// On success cfi->query owns the new buffer, which the generic probe frees if it fails later. The
// unlock pair found by searching is replaced with the row's own, scaled to the chip width.
bool jedec_fill_query(flash_map* map, cfi_probe_info* cfi, const jedec_chip_info* row) {
    pr_info("Found: %s\n", row->name);
    size_t len = CFI_QUERY_FIXED + 4u * row->nregions;
    u8* q = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
    if (!q) return false;
    memset(q, 0, CFI_QUERY_FIXED);
    cfi_q_set_u16(q, CFI_Q_PRI_ID, row->cmd_set);
    q[CFI_Q_NUM_REGIONS] = row->nregions;
    q[CFI_Q_DEV_SIZE] = row->size_shift;
    for (int i = 0; i < row->nregions; i++) cfi_q_set_region(q, i, row->regions[i]);
    cfi->query = q;
    cfi->probe_mode = 0;
    cfi->sector_erase_command = build_command_word(0x30, map, cfi);
    cfi->vendor_table = nullptr;
    cfi->manufacturer_id = row->manufacturer;
    cfi->device_id = row->device;
    unsigned w = static_cast<unsigned>(cfi->device_width);
    cfi->unlock_addr1 = static_cast<int>(unlock_addrs[row->unlock_kind][0] / w);
    cfi->unlock_addr2 = static_cast<int>(unlock_addrs[row->unlock_kind][1] / w);
    if (row->unlock_kind == kUnlockAny || row->unlock_kind == kUnlockNone) cfi->unlock_addr1 = cfi->unlock_addr2 = 0;
    return true;
}

// Cheap comparisons come first, since the last check writes to the bus. On success the chip is
// left in autoselect mode.
bool jedec_match(u32 base, flash_map* map, cfi_probe_info* cfi, const jedec_chip_info* row) {
    u32 mfr, id;
    switch (cfi->device_width) {
    case 1:
        if (row->device > 0xff) return false;
        mfr = row->manufacturer & 0xff;
        id = row->device;
        break;
    case 2:
    case 4:
        mfr = row->manufacturer;
        id = row->device;
        break;
    default: pr_warn("MTD %s(): Unsupported device type %d\n", "jedec_match", cfi->device_width); return false;
    }
    if (static_cast<u32>(cfi->manufacturer_id) != mfr || static_cast<u32>(cfi->device_id) != id) return false;
    // The whole interleaved bank must fit: two chips with size_shift 20 need 2 MiB from base.
    if (base + (static_cast<u64>(cfi->interleave) << row->size_shift) > map->size) return false;
    if (!(row->widths & cfi->device_width)) return false;
    unsigned w = static_cast<unsigned>(cfi->device_width);
    if (row->unlock_kind != kUnlockAny && row->unlock_kind != kUnlockNone &&
        (static_cast<u32>(cfi->unlock_addr1) != unlock_addrs[row->unlock_kind][0] / w ||
         static_cast<u32>(cfi->unlock_addr2) != unlock_addrs[row->unlock_kind][1] / w))
        return false;
    // Memory that merely holds the id bytes keeps them after a reset.
    jedec_reset(base, map, cfi);
    if (read_autoselect_manufacturer(base, map, cfi) == static_cast<u32>(cfi->manufacturer_id) &&
        read_autoselect_device(base, map, cfi) == static_cast<u32>(cfi->device_id))
        return false;
    autoselect_entry(base, map, cfi);
    return true;
}

bool ids_match(u32 base, flash_map* map, cfi_probe_info* cfi) {
    return read_autoselect_manufacturer(base, map, cfi) == static_cast<u32>(cfi->manufacturer_id) &&
           read_autoselect_device(base, map, cfi) == static_cast<u32>(cfi->device_id);
}

// The first call for a geometry has chip_count 0 and a null chip_map, so that path must leave the
// loop before the map is touched. Later calls make a single pass, since each continue is reached
// only while chip_count is 0.
int jedec_probe_chip(flash_map* map, u32 base, unsigned long* chip_map, cfi_probe_info* cfi) {
    int kind = 0;
    for (;;) {
        if (!cfi->chip_count) {
            if (++kind >= 8) return 0;
            unsigned w = static_cast<unsigned>(cfi->device_width);
            cfi->unlock_addr1 = static_cast<int>(unlock_addrs[kind][0] / w);
            cfi->unlock_addr2 = static_cast<int>(unlock_addrs[kind][1] / w);
        }
        if (base >= map->size) {
            pr_notice("Probe at base(0x%08x) past the end of the map(0x%08lx)\n", base,
                      static_cast<unsigned long>(map->size - 1));
            return 0;
        }
        unsigned long bw = static_cast<unsigned long>(map->bankwidth);
        // Both unlock addresses must fall inside the window before anything is written. During the
        // search a pair that does not fit is skipped; afterwards it ends the probe.
        if (base + command_offset(static_cast<u32>(cfi->unlock_addr1), map, cfi) + bw >= map->size ||
            base + command_offset(static_cast<u32>(cfi->unlock_addr2), map, cfi) + bw >= map->size) {
            if (!cfi->chip_count) continue;
            return 0;
        }
        jedec_reset(base, map, cfi);
        autoselect_entry(base, map, cfi);
        if (!cfi->chip_count) {
            cfi->manufacturer_id = static_cast<int>(read_autoselect_manufacturer(base, map, cfi));
            cfi->device_id = static_cast<int>(read_autoselect_device(base, map, cfi));
            const jedec_chip_info* found = nullptr;
            for (const jedec_chip_info& row : jedec_table)
                if (jedec_match(base, map, cfi, &row)) {
                    found = &row;
                    break;
                }
            if (!found) continue;
            if (!jedec_fill_query(map, cfi, found)) return 0;
            break;
        }
        u32 mfr = read_autoselect_manufacturer(base, map, cfi), id = read_autoselect_device(base, map, cfi);
        if (mfr != static_cast<u32>(cfi->manufacturer_id) || id != static_cast<u32>(cfi->device_id)) {
            pr_debug("%s: Found different chip or no chip at all (mfr 0x%x, id 0x%x) at 0x%x\n", map->name, mfr, id,
                     base);
            jedec_reset(base, map, cfi);
            return 0;
        }
        // One chip may show up at several bases if the window does not decode all address lines.
        // If an earlier chip also shows the ids, it is reset through its own base: ids vanishing
        // at the new base mean both are the same chip. If they remain, the new base is reset too,
        // and ids that survive even that are plain data, also treated as an alias.
        for (u32 i = 0; i < (base >> cfi->chip_shift); i++) {
            if (!test_bit(i, chip_map)) continue;
            u32 start = i << cfi->chip_shift;
            if (!ids_match(start, map, cfi)) continue;
            jedec_reset(start, map, cfi);
            bool alias = !ids_match(base, map, cfi);
            if (!alias) {
                jedec_reset(base, map, cfi);
                alias = ids_match(base, map, cfi);
            }
            if (alias) {
                pr_debug("%s: Found an alias at 0x%x for the chip at 0x%lx\n", map->name, base,
                         static_cast<unsigned long>(start));
                return 0;
            }
        }
        // The bit and the count must change together: the generic probe allocates chips[] by
        // chip_count but fills it by walking the bits.
        set_bit(base >> cfi->chip_shift, chip_map);
        cfi->chip_count++;
        break;
    }
    // Returns the chip to normal reads; after a first match this already uses the row's unlock
    // pair.
    jedec_reset(base, map, cfi);
    pr_info("%s: Found %d x%d devices at 0x%x in %d-bit bank\n", map->name, cfi->interleave, cfi->device_width * 8,
            base, map->bankwidth * 8);
    return 1;
}

constexpr chip_probe_method jedec_chip_probe = {"JEDEC", jedec_probe_chip};

// Returns null when no geometry yields a match or no command set accepts the chip.
mtd_device* jedec_probe(flash_map* map) { return mtd_do_chip_probe(map, &jedec_chip_probe); }

constinit mtd_chip_driver jedec_chipdrv = {jedec_probe, nullptr, nullptr, "jedec_probe", {}};

int __init jedec_probe_init() {
    register_mtd_chip_driver(&jedec_chipdrv);
    return 0;
}
device_initcall(jedec_probe_init);

}  // namespace
