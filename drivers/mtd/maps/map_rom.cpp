// The "map_rom" and "map_absent" chip drivers: a window read as plain
// memory (the fallback when no flash chip answers), and a window with
// nothing behind it.
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mtd/map.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

flash_map* rom_map(mtd_device* mtd) { return static_cast<flash_map*>(mtd->driver_data); }

int maprom_read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf) {
    flash_map* map = rom_map(mtd);
    const u8* src = static_cast<const u8*>(map->cached ? map->cached : map->virt) + from;
    memcpy(buf, src, len);
    *retlen = len;
    return 0;
}
int maprom_write(mtd_device*, loff_t, size_t, size_t*, const u8*) { return -EROFS; }
int maprom_erase(mtd_device*, erase_request*) { return -EROFS; }
unsigned long maprom_unmapped_area(mtd_device* mtd, unsigned long, unsigned long offset, unsigned long) {
    return reinterpret_cast<unsigned long>(rom_map(mtd)->virt) + offset;
}
void map_nop_sync(mtd_device*) {}

mtd_device* new_map_device(flash_map* map, mtd_chip_driver* drv, u8 type) {
    auto* mtd = static_cast<mtd_device*>(kzalloc(sizeof(mtd_device), GFP_KERNEL));
    if (!mtd) return nullptr;
    map->chip_driver = drv;
    mtd->driver_data = map;
    mtd->name = map->name;
    mtd->type = type;
    mtd->size = map->size;
    mtd->flags = 0;
    mtd->writesize = 1;
    mtd->sync = map_nop_sync;
    return mtd;
}

mtd_device* map_rom_probe(flash_map* map);
constinit mtd_chip_driver mapram_chipdrv = {map_rom_probe, nullptr, nullptr, "map_rom", {}};

mtd_device* map_rom_probe(flash_map* map) {
    mtd_device* mtd = new_map_device(map, &mapram_chipdrv, MTD_TYPE_ROM);
    if (!mtd) return nullptr;
    mtd->erasesize = map->size;
    mtd->write_buffer_size = 1;
    mtd->read = maprom_read;
    mtd->write = maprom_write;
    mtd->erase = maprom_erase;
    mtd->get_unmapped_area = maprom_unmapped_area;
    return mtd;
}

int absent_read(mtd_device*, loff_t, size_t, size_t*, u8*) { return -ENODEV; }
int absent_write(mtd_device*, loff_t, size_t, size_t*, const u8*) { return -ENODEV; }
int absent_erase(mtd_device*, erase_request*) { return -ENODEV; }
void absent_destroy(mtd_device*) {}

mtd_device* map_absent_probe(flash_map* map);
constinit mtd_chip_driver map_absent_chipdrv = {map_absent_probe, absent_destroy, nullptr, "map_absent", {}};

mtd_device* map_absent_probe(flash_map* map) {
    mtd_device* mtd = new_map_device(map, &map_absent_chipdrv, MTD_TYPE_ABSENT);
    if (!mtd) return nullptr;
    mtd->erasesize = 4096;
    mtd->read = absent_read;
    mtd->write = absent_write;
    mtd->erase = absent_erase;
    return mtd;
}

int __init map_rom_init() {
    register_mtd_chip_driver(&mapram_chipdrv);
    register_mtd_chip_driver(&map_absent_chipdrv);
    return 0;
}
device_initcall(map_rom_init);

}  // namespace
