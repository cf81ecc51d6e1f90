// The generic NOR probe: finds the geometry (interleave and chip width) in
// which the chips answer at the start of the window, counts the chips that
// follow one another in it, and hands the map to the command set the chips
// name.
#include <ulvek/bitmap.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kmod.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

#include "cfi.h"
#include <ulvek/export.h>

namespace {

// A set this image does not contain is found by its exported name, loading
// the module of that name when nothing exports it yet.
mtd_device* cfi_cmdset_unknown(flash_map* map, int primary, u16 id) {
    char name[sizeof "cfi_cmdset_ffff"];
    snprintf(name, sizeof name, "cfi_cmdset_%4.4X", id);
    void* entry = __symbol_get(name);
    if (!entry && !request_module("%s", name)) entry = __symbol_get(name);
    if (entry) {
        mtd_device* mtd = reinterpret_cast<mtd_device* (*)(flash_map*, int)>(entry)(map, primary);
        symbol_put_addr(entry);
        return mtd;
    }
    pr_notice("Support for command set %04X not present\n", id);
    return nullptr;
}

}  // namespace

mtd_device* check_cmd_set(flash_map* map, int primary) {
    cfi_probe_info* cfi = map_cfi(map);
    u16 id = cfi_q_u16(cfi->query, primary ? CFI_Q_PRI_ID : CFI_Q_ALT_ID);
    if (id == 0 || id == 0xffff) return nullptr;
    switch (id) {
    case 0x0001:
    case 0x0003:
    case 0x0200: return cfi_cmdset_0001(map, primary);
    case 0x0002:
    case 0x0006:
    case 0x0701: return cfi_cmdset_0002(map, primary);
    case 0x0020: return cfi_cmdset_0020(map, primary);
    }
    return cfi_cmdset_unknown(map, primary, id);
}

namespace {

// Tries the geometries a bank of this width allows at base 0.
bool genprobe_geometry(flash_map* map, const chip_probe_method* cp, cfi_probe_info* cfi) {
    int min_chips = map->bankwidth / 4 < 1 ? 1 : map->bankwidth / 4;
    for (int n = map->bankwidth; n >= min_chips; n /= 2) {
        if (n != 1 && n != 2) continue;
        cfi->interleave = n;
        for (int w = map->bankwidth / n; w <= 4; w *= 2) {
            cfi->device_width = w;
            if (cp->probe_one(map, 0, nullptr, cfi)) return true;
        }
    }
    return false;
}

}  // namespace

extern "C" mtd_device* mtd_do_chip_probe(flash_map* map, const chip_probe_method* cp) {
    cfi_probe_info cfi = {};
    if (!genprobe_geometry(map, cp, &cfi)) return nullptr;

    cfi.chip_shift = cfi.query[CFI_Q_DEV_SIZE];
    if (cfi.interleave == 2) cfi.chip_shift++;
    else if (cfi.interleave != 1) BUG();
    cfi.chip_count = 1;
    unsigned long max_chips = map->size >> cfi.chip_shift;
    if (!max_chips) {
        pr_warn("NOR chip too large to fit in mapping. Attempting to cope...\n");
        max_chips = 1;
    }
    unsigned long* chip_map =
        static_cast<unsigned long*>(kcalloc(BITS_TO_LONGS(max_chips), sizeof(unsigned long), GFP_KERNEL));
    if (!chip_map) {
        kfree(cfi.query);
        return nullptr;
    }
    set_bit(0, chip_map);
    for (unsigned long i = 1; i < max_chips; i++)
        cp->probe_one(map, static_cast<u32>(i << cfi.chip_shift), chip_map, &cfi);

    size_t bytes = sizeof(cfi_probe_info) + static_cast<size_t>(cfi.chip_count) * sizeof(flash_chip);
    auto* ret = static_cast<cfi_probe_info*>(kzalloc(bytes, GFP_KERNEL));
    if (!ret) {
        kfree(cfi.query);
        kfree(chip_map);
        return nullptr;
    }
    memcpy(ret, &cfi, sizeof(cfi));
    int j = 0;
    for (unsigned long i = 0; i < max_chips; i++) {
        if (!test_bit(i, chip_map)) continue;
        flash_chip* c = &ret->chips[j++];
        c->start = i << cfi.chip_shift;
        c->state = FLASH_READY;
        init_waitqueue_head(&c->wq);
        mutex_init(&c->mutex);
    }
    kfree(chip_map);

    map->chip_data = ret;
    mtd_device* mtd = check_cmd_set(map, 1);
    if (!mtd) mtd = check_cmd_set(map, 0);
    if (!mtd) {
        pr_warn("gen_probe: No supported Vendor Command Set found\n");
        kfree(ret->query);
        kfree(ret);
        map->chip_data = nullptr;
        return nullptr;
    }
    if (mtd->size > map->size) {
        pr_warn("Reducing visibility of %ldKiB chip to %ldKiB\n", static_cast<long>(mtd->size >> 10),
                static_cast<long>(map->size >> 10));
        mtd->size = map->size;
    }
    return mtd;
}
EXPORT_SYMBOL(mtd_do_chip_probe);
