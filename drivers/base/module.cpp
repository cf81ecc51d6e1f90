// Links between drivers and their modules: "module" in the driver's
// directory, and "<bus>:<driver>" in the module's "drivers" directory.
#include <ulvek/device.h>
#include <ulvek/module.h>
#include <ulvek/moduleparam.h>
#include <ulvek/slab.h>
#include <ulvek/kernel.h>

#include "base.h"

namespace {

char* make_driver_name(device_driver* drv) {
    return kasprintf(gfp_kernel, "%s:%s", drv->bus->name, drv->name);
}

}  // namespace

// A loaded module's driver links to that module; a built-in driver to the
// entry of its module name, if it has one.
void module_add_driver(module* mod, device_driver* drv) {
    if (!drv) return;
    kobject* mkobj = nullptr;
    if (mod) {
        mkobj = &mod->sysfs_node.kobj;
    } else if (drv->mod_name && module_kset) {
        mkobj = kset_find_obj(module_kset, drv->mod_name);
        if (!mkobj) return;
        drv->p->mkobj = mkobj;
        kobject_put(mkobj);  // the module entries of built-in code stay for good
    }
    if (!mkobj) return;
    module_kobject* mk = container_of(mkobj, module_kobject, kobj);
    // Errors are ignored: the links are made again at the next registration.
    ignore_result(sysfs_create_link(&drv->p->kobj, mkobj, "module"));
    char* name = make_driver_name(drv);
    if (!name) return;
    if (!mk->drivers_dir) mk->drivers_dir = kobject_create_and_add("drivers", mkobj);
    if (mk->drivers_dir) ignore_result(sysfs_create_link(mk->drivers_dir, &drv->p->kobj, name));
    kfree(name);
}

void module_remove_driver(device_driver* drv) {
    if (!drv) return;
    sysfs_remove_link(&drv->p->kobj, "module");
    kobject* mkobj = drv->owner ? &drv->owner->sysfs_node.kobj : drv->p->mkobj;
    if (!mkobj) return;
    module_kobject* mk = container_of(mkobj, module_kobject, kobj);
    if (!mk->drivers_dir) return;
    if (char* name = make_driver_name(drv)) {
        sysfs_remove_link(mk->drivers_dir, name);
        kfree(name);
    }
}
