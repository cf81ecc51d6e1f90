// The flat cache: one word per register number up to max_register.
#include <ulvek/errno.h>
#include <ulvek/slab.h>

#include "internal.h"

namespace {

unsigned* words(regmap* map) { return static_cast<unsigned*>(map->cache); }

int flat_init(regmap* map) {
    map->cache = kcalloc(map->max_register + 1, sizeof(unsigned), GFP_KERNEL);
    if (!map->cache) return -ENOMEM;
    for (unsigned i = 0; i < map->num_reg_defaults; i++)
        if (map->reg_defaults[i].reg <= map->max_register)
            words(map)[map->reg_defaults[i].reg] = map->reg_defaults[i].def;
    return 0;
}

int flat_exit(regmap* map) {
    kfree(map->cache);
    map->cache = nullptr;
    return 0;
}

// Registers past the array hold nothing: reads go to the device.
int flat_read(regmap* map, unsigned reg, unsigned* value) {
    if (reg > map->max_register) return -ENOENT;
    *value = words(map)[reg];
    return 0;
}

int flat_write(regmap* map, unsigned reg, unsigned value) {
    if (reg <= map->max_register) words(map)[reg] = value;
    return 0;
}

}  // namespace

const regcache_type_ops regcache_flat_ops = {
    .name = "flat",
    .type = REGCACHE_FLAT,
    .init = flat_init,
    .exit = flat_exit,
    .read = flat_read,
    .write = flat_write,
};
