// Memory-mapped flash windows: the record a NOR or ROM window is described
// by, the registry of named chip drivers that probe such a window, and the
// board data of the "physmap-flash" platform driver.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/list.h>
#include <ulvek/types.h>

struct module;
struct mtd_device;
struct mtd_partition;
struct platform_device;

struct flash_map;

// A chip driver asked by name to probe a window; the one that recognises
// the contents returns a finished device.
struct mtd_chip_driver {
    mtd_device* (*probe)(flash_map* map);
    void (*destroy)(mtd_device* mtd);
    module* owner_module;
    const char* name;
    list_link list;  // guards: chip_drvs_lock
};

// Byte order of the chips on the bus: big-endian relative to the processor,
// so 16- and 32-bit commands and query values are byte-swapped.
constexpr int MAP_SWAP_BIG = 3;

struct flash_map {
    const char* name;
    u32 size;
    u32 phys;
    void* virt;    // uncached mapping
    void* cached;  // cached mapping, or none
    int swap;
    int bankwidth;  // 1, 2 or 4 bytes
    void (*inval_cache)(flash_map* map, unsigned long from, ssize_t len);
    void (*set_vpp)(flash_map* map, int on);
    unsigned long priv_1;
    void* chip_data;  // the chip driver's description of the chips
    mtd_chip_driver* chip_driver;
};

// Platform data of a "physmap-flash" device.
struct physmap_board_data {
    int width;
    int (*init)(platform_device* pdev);
    void (*exit)(platform_device* pdev);
    void (*set_vpp)(platform_device* pdev, int on);
    unsigned int part_count;
    const char* probe_name;
    const mtd_partition* part_table;
    const char* const* parser_names;
};

extern "C" {
void register_mtd_chip_driver(mtd_chip_driver* drv);
void unregister_mtd_chip_driver(mtd_chip_driver* drv);
mtd_device* do_map_probe(const char* name, flash_map* map);
void map_destroy(mtd_device* mtd);
}

static inline void map_set_vpp(flash_map* map, int on) {
    if (map->set_vpp) map->set_vpp(map, on);
}
static inline void map_inval_cache(flash_map* map, unsigned long from, ssize_t len) {
    if (map->inval_cache) map->inval_cache(map, from, len);
}
