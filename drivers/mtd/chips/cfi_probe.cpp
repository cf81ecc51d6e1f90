// The "cfi_probe" chip driver: chips that answer the Common Flash Interface
// query. The first chip's query structure and ids are copied; later
// addresses count as chips unless they only mirror an earlier one.
#include <ulvek/bitmap.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

#include "cfi.h"

namespace {

int cfi_chip_setup(flash_map* map, cfi_probe_info* cfi) {
    unsigned long f = static_cast<unsigned long>(cfi->interleave * cfi->device_width);
    int num_regions = read_query_byte(f * 0x2C, map);
    if (!num_regions) return 0;
    size_t len = CFI_QUERY_FIXED + 4 * static_cast<size_t>(num_regions);
    cfi->query = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
    if (!cfi->query) return 0;
    cfi->probe_mode = 1;
    cfi->sector_erase_command = build_command_word(0x30, map, cfi);
    for (size_t i = 0; i < len; i++) cfi->query[i] = read_query_byte(f * (0x10 + i), map);

    u32 u1 = 0x555, u2 = 0x2AA;
    if (cfi_q_u16(cfi->query, CFI_Q_PRI_ID) == 0x0701) {
        u1 = 0x5555;
        u2 = 0x2AAA;
    }
    send_command(0xF0, 0, 0, map, cfi);
    send_command(0xAA, u1, 0, map, cfi);
    send_command(0x55, u2, 0, map, cfi);
    send_command(0x90, u1, 0, map, cfi);
    cfi->manufacturer_id = read_query_word(0, map);
    cfi->device_id = read_query_word(f, map);
    // A three-word id: the last two words name the part.
    if (cfi->manufacturer_id == 0x0001 && (cfi->device_id & 0xff) == 0x7E)
        cfi->device_id = read_query_byte(f * 0x0E, map) << 8 | read_query_byte(f * 0x0F, map);
    cfi_qry_mode_off(0, map, cfi);
    pr_info("%s: Found %d x%d devices at 0x%x in %d-bit bank. Manufacturer ID %#08x Chip ID %#08x\n", map->name,
            cfi->interleave, cfi->device_width * 8, 0, map->bankwidth * 8, cfi->manufacturer_id, cfi->device_id);
    return 1;
}

int cfi_probe_chip(flash_map* map, u32 base, unsigned long* chip_map, cfi_probe_info* cfi) {
    if (base >= map->size) {
        pr_notice("Probe at base[0x00](0x%08lx) past the end of the map(0x%08lx)\n", static_cast<unsigned long>(base),
                  static_cast<unsigned long>(map->size - 1));
        return 0;
    }
    if (base + 0xff >= map->size) {
        pr_notice("Probe at base[0x55](0x%08lx) past the end of the map(0x%08lx)\n",
                  static_cast<unsigned long>(base + 0x55), static_cast<unsigned long>(map->size - 1));
        return 0;
    }
    if (!cfi_qry_mode_on(base, map, cfi)) return 0;
    if (!cfi->chip_count) return cfi_chip_setup(map, cfi);

    // An address that shows the same chip as an earlier one (address lines
    // not decoded): leaving query mode at either changes both.
    for (u32 i = 0; i < (base >> cfi->chip_shift); i++) {
        if (!test_bit(i, chip_map)) continue;
        u32 start = i << cfi->chip_shift;
        if (!cfi_qry_present(map, start, cfi)) continue;
        cfi_qry_mode_off(start, map, cfi);
        bool alias = !cfi_qry_present(map, start, cfi);
        if (!alias) {
            cfi_qry_mode_off(base, map, cfi);
            alias = cfi_qry_present(map, base, cfi);
        }
        if (alias) {
            pr_debug("%s: Found an alias at 0x%x for the chip at 0x%lx\n", map->name, base,
                     static_cast<unsigned long>(start));
            return 0;
        }
    }
    set_bit(base >> cfi->chip_shift, chip_map);
    cfi->chip_count++;
    cfi_qry_mode_off(base, map, cfi);
    pr_info("%s: Found %d x%d devices at 0x%x in %d-bit bank\n", map->name, cfi->interleave, cfi->device_width * 8,
            base, map->bankwidth * 8);
    return 1;
}

constexpr chip_probe_method cfi_chip_probe = {"CFI", cfi_probe_chip};

mtd_device* cfi_probe(flash_map* map) { return mtd_do_chip_probe(map, &cfi_chip_probe); }

constinit mtd_chip_driver cfi_chipdrv = {cfi_probe, nullptr, nullptr, "cfi_probe", {}};

int __init cfi_probe_init() {
    register_mtd_chip_driver(&cfi_chipdrv);
    return 0;
}
device_initcall(cfi_probe_init);

}  // namespace
