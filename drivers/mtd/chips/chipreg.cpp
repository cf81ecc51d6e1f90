// The registry of named chip drivers that probe memory-mapped flash windows,
// and the teardown of the devices they hand out.
#include <ulvek/export.h>
#include <ulvek/kmod.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/mtd/map.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

namespace {

constinit DEFINE_SPINLOCK(chip_drvs_lock);
constinit LIST_HEAD(chip_drvs_list);  // guards: chip_drvs_lock

mtd_chip_driver* get_mtd_chip_driver(const char* name) {
    mtd_chip_driver* found = nullptr;
    spin_lock(&chip_drvs_lock);
    mtd_chip_driver* d;
    list_for_each_entry(d, &chip_drvs_list, list) {
        if (strcmp(d->name, name) == 0) {
            found = try_module_get(d->owner_module) ? d : nullptr;
            break;
        }
    }
    spin_unlock(&chip_drvs_lock);
    return found;
}

}  // namespace

extern "C" void register_mtd_chip_driver(mtd_chip_driver* drv) {
    spin_lock(&chip_drvs_lock);
    list_add(&drv->list, &chip_drvs_list);
    spin_unlock(&chip_drvs_lock);
}

extern "C" void unregister_mtd_chip_driver(mtd_chip_driver* drv) {
    spin_lock(&chip_drvs_lock);
    list_del(&drv->list);
    spin_unlock(&chip_drvs_lock);
}

extern "C" mtd_device* do_map_probe(const char* name, flash_map* map) {
    mtd_chip_driver* drv = get_mtd_chip_driver(name);
    // A driver not registered may come as the module of its name.
    if (!drv && request_module("%s", name) == 0) drv = get_mtd_chip_driver(name);
    if (!drv) return nullptr;
    mtd_device* ret = drv->probe(map);
    // The probe took its own reference on the code it handed out.
    module_put(drv->owner_module);
    return ret;
}

extern "C" void map_destroy(mtd_device* mtd) {
    flash_map* map = static_cast<flash_map*>(mtd->driver_data);
    if (map->chip_driver) {
        if (map->chip_driver->destroy) map->chip_driver->destroy(mtd);
        module_put(map->chip_driver->owner_module);
    }
    kfree(mtd);
}

EXPORT_SYMBOL(register_mtd_chip_driver);
EXPORT_SYMBOL(unregister_mtd_chip_driver);
EXPORT_SYMBOL(do_map_probe);
EXPORT_SYMBOL(map_destroy);
