// What every NOR command set shares: query mode on and off, the vendor
// extended table reader, fix-up tables, the walk over variable-size erase
// blocks, and the device's erase-region array.
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

#include "cfi.h"
#include <ulvek/export.h>

extern "C" int cfi_qry_present(flash_map* map, u32 base, cfi_probe_info* cfi) {
    unsigned long f = static_cast<unsigned long>(cfi->interleave * cfi->device_width);
    static constexpr u8 qry[] = {'Q', 'R', 'Y'};
    for (unsigned i = 0; i < 3; i++)
        if (!bus_word_equal(map, bus_read(map, base + f * (0x10 + i)), build_command_word(qry[i], map, cfi)))
            return 0;
    return 1;
}
EXPORT_SYMBOL(cfi_qry_present);

extern "C" int cfi_qry_mode_on(u32 base, flash_map* map, cfi_probe_info* cfi) {
    struct step {
        u8 cmd;
        u32 addr;
    };
    // Each attempt starts with a reset; the chips differ in where they take
    // the query command and whether they need unlock cycles first.
    static constexpr step attempts[5][4] = {
        {{0x98, 0x55}, {}, {}, {}},
        {{0xFF, 0}, {0x98, 0x55}, {}, {}},
        {{0x98, 0x555}, {}, {}, {}},
        {{0xAA, 0x5555}, {0x55, 0x2AAA}, {0x98, 0x5555}, {}},
        {{0xAA, 0x555}, {0x55, 0x2AA}, {0x98, 0x555}, {}},
    };
    for (const auto& a : attempts) {
        send_command(0xF0, 0, base, map, cfi);
        for (const step& s : a) {
            if (!s.cmd) break;
            send_command(s.cmd, s.addr, base, map, cfi);
        }
        if (cfi_qry_present(map, base, cfi)) return 1;
    }
    return 0;
}
EXPORT_SYMBOL(cfi_qry_mode_on);

extern "C" void cfi_qry_mode_off(u32 base, flash_map* map, cfi_probe_info* cfi) {
    send_command(0xF0, 0, base, map, cfi);
    send_command(0xFF, 0, base, map, cfi);
    if (cfi->manufacturer_id == 0x0020 && (cfi->device_id == 0x227E || cfi->device_id == 0x007E))
        send_command(0xF0, 0, base, map, cfi);
}
EXPORT_SYMBOL(cfi_qry_mode_off);

extern "C" void* cfi_read_pri(flash_map* map, u16 adr, u16 size, const char* name) {
    cfi_probe_info* cfi = map_cfi(map);
    if (!adr) return nullptr;
    pr_info("%s Extended Query Table at 0x%4.4X\n", name, adr);
    u8* buf = static_cast<u8*>(kmalloc(size, GFP_KERNEL));
    if (!buf) return nullptr;
    unsigned long f = static_cast<unsigned long>(cfi->interleave * cfi->device_width);
    ignore_result(cfi_qry_mode_on(0, map, cfi));
    for (unsigned i = 0; i < size; i++) buf[i] = read_query_byte((adr + i) * f, map);
    cfi_qry_mode_off(0, map, cfi);
    return buf;
}
EXPORT_SYMBOL(cfi_read_pri);

extern "C" void cfi_fixup(mtd_device* mtd, const cfi_fixup_entry* f) {
    cfi_probe_info* cfi = map_cfi(mtd_map(mtd));
    for (; f->fixup; f++)
        if ((f->manufacturer == CFI_ID_ANY || f->manufacturer == cfi->manufacturer_id) &&
            (f->device == CFI_ID_ANY || f->device == cfi->device_id))
            f->fixup(mtd);
}
EXPORT_SYMBOL(cfi_fixup);

extern "C" int cfi_varsize_frob(mtd_device* mtd, varsize_frob_t frob, loff_t ofs, size_t len, void* thunk) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    const erase_region* regions = mtd->erase_regions;
    u64 start = static_cast<u64>(ofs);
    int i;
    if (cfi_find_regions(mtd, start, len, &i)) return -EINVAL;
    int chipnum = static_cast<int>(start >> cfi->chip_shift);
    unsigned long adr = static_cast<unsigned long>(start - (static_cast<u64>(chipnum) << cfi->chip_shift));
    while (len) {
        int size = static_cast<int>(regions[i].erasesize);
        int ret = frob(map, &cfi->chips[chipnum], adr, size, thunk);
        if (ret) return ret;
        adr += static_cast<unsigned long>(size);
        start += static_cast<u64>(size);
        len -= static_cast<size_t>(size);
        if (start == regions[i].offset + static_cast<u64>(regions[i].erasesize) * regions[i].numblocks) i++;
        if (adr >> cfi->chip_shift) {
            adr = 0;
            chipnum++;
            if (chipnum >= cfi->chip_count) break;
        }
    }
    return 0;
}
EXPORT_SYMBOL(cfi_varsize_frob);

int cfi_find_regions(mtd_device* mtd, u64 start, u64 len, int* first) {
    const erase_region* regions = mtd->erase_regions;
    int n = mtd->numeraseregions;
    u64 end = start + len;
    int i = 0;
    while (i < n && start >= regions[i].offset) i++;
    i--;
    if (i < 0 || start % regions[i].erasesize) return -EINVAL;
    *first = i;
    while (i < n && end >= regions[i].offset) i++;
    i--;
    if (end % regions[i].erasesize) return -EINVAL;
    return 0;
}

namespace {
bool idle_state(int s) {
    return s == FLASH_READY || s == FLASH_STATUS || s == FLASH_CFI_QUERY || s == FLASH_JEDEC_QUERY;
}
}  // namespace

void cfi_sync_chips(cfi_probe_info* cfi) {
    int i;
    for (i = 0; i < cfi->chip_count; i++) {
        flash_chip* chip = &cfi->chips[i];
        mutex_lock(&chip->mutex);
        while (!idle_state(chip->state) && chip->state != FLASH_SYNCING) chip_sleep(chip);
        if (chip->state != FLASH_SYNCING) {
            chip->old_state = chip->state;
            chip->state = FLASH_SYNCING;
        }
        mutex_unlock(&chip->mutex);
    }
    for (i--; i >= 0; i--) {
        flash_chip* chip = &cfi->chips[i];
        mutex_lock(&chip->mutex);
        if (chip->state == FLASH_SYNCING) {
            chip->state = chip->old_state;
            wake_up_all(&chip->wq);
        }
        mutex_unlock(&chip->mutex);
    }
}

int cfi_suspend_chips(cfi_probe_info* cfi) {
    int i, ret = 0;
    for (i = 0; !ret && i < cfi->chip_count; i++) {
        flash_chip* chip = &cfi->chips[i];
        mutex_lock(&chip->mutex);
        if (idle_state(chip->state)) {
            chip->old_state = chip->state;
            chip->state = FLASH_PM_SUSPENDED;
        } else if (chip->state != FLASH_PM_SUSPENDED) {
            ret = -EAGAIN;
        }
        mutex_unlock(&chip->mutex);
    }
    if (ret)
        for (i--; i >= 0; i--) {
            flash_chip* chip = &cfi->chips[i];
            mutex_lock(&chip->mutex);
            if (chip->state == FLASH_PM_SUSPENDED) {
                chip->state = chip->old_state;
                wake_up_all(&chip->wq);
            }
            mutex_unlock(&chip->mutex);
        }
    return ret;
}

int cfi_build_erase_regions(mtd_device* mtd, cfi_probe_info* cfi, bool lockmaps) {
    int nregions = cfi->query[CFI_Q_NUM_REGIONS];
    u64 devsize = (1ull << cfi->query[CFI_Q_DEV_SIZE]) * static_cast<unsigned>(cfi->interleave);
    mtd->size = devsize * static_cast<unsigned>(cfi->chip_count);
    mtd->numeraseregions = nregions * cfi->chip_count;
    mtd->erase_regions = static_cast<erase_region*>(
        kcalloc(static_cast<size_t>(mtd->numeraseregions), sizeof(erase_region), GFP_KERNEL));
    if (!mtd->erase_regions) return -ENOMEM;
    u64 offset = 0;
    for (int i = 0; i < nregions; i++) {
        u32 desc = cfi_q_region(cfi->query, i);
        u32 size = cfi_region_block_size(desc) * static_cast<unsigned>(cfi->interleave);
        u32 num = cfi_region_blocks(desc);
        if (mtd->erasesize < size) mtd->erasesize = size;
        for (int j = 0; j < cfi->chip_count; j++) {
            erase_region* r = &mtd->erase_regions[j * nregions + i];
            r->offset = static_cast<u64>(j) * devsize + offset;
            r->erasesize = size;
            r->numblocks = num;
            if (lockmaps) r->lockmap = static_cast<unsigned long*>(kzalloc(num / 8 + 1, GFP_KERNEL));
        }
        offset += static_cast<u64>(size) * num;
    }
    if (offset != devsize) {
        pr_warn("Sum of regions (%lx) != total size of set of interleaved chips (%lx)\n",
                static_cast<unsigned long>(offset), static_cast<unsigned long>(devsize));
        return -EINVAL;
    }
    return 0;
}

void cfi_free_erase_regions(mtd_device* mtd) {
    for (int i = 0; mtd->erase_regions && i < mtd->numeraseregions; i++) kfree(mtd->erase_regions[i].lockmap);
    kfree(mtd->erase_regions);
    mtd->erase_regions = nullptr;
}

void cfi_free_probe_info(flash_map* map) {
    cfi_probe_info* cfi = map_cfi(map);
    if (!cfi) return;
    kfree(cfi->vendor_table);
    kfree(cfi->query);
    kfree(cfi);
    map->chip_data = nullptr;
}
