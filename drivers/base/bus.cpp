// Buses and drivers: registration, device membership, iteration, the bus
// notifier chain, subsystem interfaces and the bind/unbind/probe controls.
#include <ulvek/bug.h>
#include <ulvek/driver_attr.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/printk.h>
#include <ulvek/sysfs.h>
#include <asm/page.h>

#include "base.h"

kset* system_kset;

namespace {

constinit kset* bus_kset;

void bus_release(kobject* kobj) {
    subsys_priv* priv = to_subsys_private(kobj);
    bus_type* bus = priv->bus;
    kfree(priv);
    bus->p = nullptr;
}

// The control files of a bus directory and of a driver directory.
using drv_attr = driver_attribute;

long bus_attr_show(kobject* kobj, attribute* attr, char* buf) {
    auto* a = container_of(attr, bus_attr, attr);
    // A bus file without the method reads and writes as nothing.
    return a->show ? a->show(to_subsys_private(kobj)->bus, buf) : 0;
}
long bus_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count) {
    auto* a = container_of(attr, bus_attr, attr);
    return a->store ? a->store(to_subsys_private(kobj)->bus, buf, count) : 0;
}
const sysfs_ops bus_sysfs_ops = {bus_attr_show, bus_attr_store};

long drv_attr_show(kobject* kobj, attribute* attr, char* buf) {
    auto* a = container_of(attr, drv_attr, attr);
    return a->show ? a->show(to_driver(kobj)->driver, buf) : -EIO;
}
long drv_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count) {
    auto* a = container_of(attr, drv_attr, attr);
    return a->store ? a->store(to_driver(kobj)->driver, buf, count) : -EIO;
}
const sysfs_ops driver_sysfs_ops = {drv_attr_show, drv_attr_store};

// "uevent" of a bus or driver directory: an action word sends that event;
// anything else is ignored, and the write is always consumed.
long send_uevent(kobject* kobj, const char* buf, size_t count) {
    kobject_action action;
    if (kobject_action_type(buf, count, &action) == 0) ignore_result(kobject_uevent(kobj, action));
    return static_cast<long>(count);
}

long bus_uevent_store(bus_type* bus, const char* buf, size_t count) {
    return send_uevent(&bus->p->subsys.kobj, buf, count);
}
long drivers_autoprobe_show(bus_type* bus, char* buf) { return snprintf(buf, PAGE_SIZE, "%d\n", bus->p->drivers_autoprobe); }
long driver_uevent_store(device_driver* drv, const char* buf, size_t count) {
    return send_uevent(&drv->p->kobj, buf, count);
}

long drivers_probe_store_(bus_type* bus, const char* buf, size_t count) { return bus_drivers_probe_store(bus, buf, count); }
long drivers_autoprobe_store_(bus_type* bus, const char* buf, size_t count) {
    return bus_drivers_autoprobe_store(bus, buf, count);
}
long bind_store_(device_driver* drv, const char* buf, size_t count) { return driver_bind_store(drv, buf, count); }
long unbind_store_(device_driver* drv, const char* buf, size_t count) { return driver_unbind_store(drv, buf, count); }

bus_attr bus_attr_uevent = {{"uevent", 0200}, nullptr, bus_uevent_store};
bus_attr bus_attr_drivers_probe = {{"drivers_probe", 0200}, nullptr, drivers_probe_store_};
bus_attr bus_attr_drivers_autoprobe = {{"drivers_autoprobe", 0644}, drivers_autoprobe_show, drivers_autoprobe_store_};
drv_attr driver_attr_uevent = {{"uevent", 0200}, nullptr, driver_uevent_store};
drv_attr driver_attr_bind = {{"bind", 0200}, nullptr, bind_store_};
drv_attr driver_attr_unbind = {{"unbind", 0200}, nullptr, unbind_store_};

const kobj_type bus_ktype = {bus_release, &bus_sysfs_ops, nullptr, nullptr, nullptr};

int bus_uevent_filter(kset*, kobject* kobj) { return kobj->ktype == &bus_ktype; }
const kset_uevent_ops bus_uevent_ops = {bus_uevent_filter, nullptr, nullptr};

void driver_release(kobject* kobj) { kfree(to_driver(kobj)); }
const kobj_type driver_ktype = {driver_release, &driver_sysfs_ops, nullptr, nullptr, nullptr};

void klist_devices_get(klist_node* n) { get_device(dev_of_knode_bus(n)); }
void klist_devices_put(klist_node* n) { put_device(dev_of_knode_bus(n)); }

device* next_device(klist_iter* i) {
    klist_node* n = klist_next(i);
    return n ? dev_of_knode_bus(n) : nullptr;
}

device_driver* next_driver(klist_iter* i) {
    klist_node* n = klist_next(i);
    return n ? container_of(n, driver_priv, knode_bus)->driver : nullptr;
}

int match_name(device* dev, void* data) { return sysfs_streq(dev_name(dev), static_cast<const char*>(data)); }

void system_root_device_release(device* dev) { kfree(dev); }

// The bus's own attributes on each of its devices, in array order; on a
// failure those made are taken away again.
int device_add_attrs(bus_type* bus, device* dev) {
    if (!bus->dev_attrs) return 0;
    for (int i = 0; bus->dev_attrs[i].attr.name; i++) {
        int error = device_create_file(dev, &bus->dev_attrs[i]);
        if (error) {
            while (--i >= 0) device_remove_file(dev, &bus->dev_attrs[i]);
            return error;
        }
    }
    return 0;
}

void device_remove_attrs(bus_type* bus, device* dev) {
    if (!bus->dev_attrs) return;
    for (int i = 0; bus->dev_attrs[i].attr.name; i++) device_remove_file(dev, &bus->dev_attrs[i]);
}

int subsys_register(bus_type* subsys, const attribute_group** groups, kobject* parent_of_root) {
    int err = bus_register(subsys);
    if (err < 0) return err;
    auto* dev = static_cast<device*>(kzalloc(sizeof(device), gfp_kernel));
    if (!dev) {
        bus_unregister(subsys);
        return -ENOMEM;
    }
    err = dev_set_name(dev, "%s", subsys->name);
    if (err < 0) {
        kfree(dev);
        bus_unregister(subsys);
        return err;
    }
    dev->kobj.parent = parent_of_root;
    dev->groups = groups;
    dev->release = system_root_device_release;
    err = device_register(dev);
    if (err < 0) {
        put_device(dev);
        bus_unregister(subsys);
        return err;
    }
    subsys->dev_root = dev;
    return 0;
}

}  // namespace

bus_type* bus_get(bus_type* bus) {
    if (bus && bus->p) kset_get(&bus->p->subsys);
    return bus;
}

void bus_put(bus_type* bus) {
    if (bus && bus->p) kset_put(&bus->p->subsys);
}

int bus_notify(bus_type* bus, unsigned long event, device* dev) {
    subsys_priv* p = bus->p;
    down_read(&p->notifier_rwsem);
    int r = raw_notifier_call_chain(&p->bus_notifier, event, dev);
    up_read(&p->notifier_rwsem);
    return r;
}

int bus_register(bus_type* bus) {
    auto* priv = static_cast<subsys_priv*>(kzalloc(sizeof(subsys_priv), gfp_kernel));
    if (!priv) return -ENOMEM;
    priv->bus = bus;
    bus->p = priv;
    __init_rwsem(&priv->notifier_rwsem, "&(&priv->bus_notifier)->rwsem", nullptr);
    int retval = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
    if (retval) {
        kfree(priv);
        bus->p = nullptr;
        return retval;
    }
    priv->subsys.kobj.kset = bus_kset;
    priv->subsys.kobj.ktype = &bus_ktype;
    priv->drivers_autoprobe = 1;
    retval = kset_register(&priv->subsys);
    if (retval) {
        kfree_const(priv->subsys.kobj.name);
        kfree(priv);
        bus->p = nullptr;
        return retval;
    }
    kobject* kobj = &priv->subsys.kobj;
    retval = sysfs_create_file(kobj, &bus_attr_uevent.attr);
    if (retval) goto bus_uevent_fail;
    priv->devices_kset = kset_create_and_add("devices", nullptr, kobj);
    if (!priv->devices_kset) {
        retval = -ENOMEM;
        goto bus_devices_fail;
    }
    priv->drivers_kset = kset_create_and_add("drivers", nullptr, kobj);
    if (!priv->drivers_kset) {
        retval = -ENOMEM;
        goto bus_drivers_fail;
    }
    INIT_LIST_HEAD(&priv->interfaces);
    __mutex_init(&priv->mutex, "subsys mutex", nullptr);
    klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
    klist_init(&priv->klist_drivers, nullptr, nullptr);
    retval = sysfs_create_file(kobj, &bus_attr_drivers_probe.attr);
    if (retval) goto bus_probe_files_fail;
    retval = sysfs_create_file(kobj, &bus_attr_drivers_autoprobe.attr);
    if (retval) goto bus_autoprobe_fail;
    retval = sysfs_create_groups(kobj, bus->bus_groups);
    if (retval) goto bus_groups_fail;
    return 0;

bus_groups_fail:
    sysfs_remove_file(kobj, &bus_attr_drivers_autoprobe.attr);
bus_autoprobe_fail:
    sysfs_remove_file(kobj, &bus_attr_drivers_probe.attr);
bus_probe_files_fail:
    kset_unregister(priv->drivers_kset);
bus_drivers_fail:
    kset_unregister(priv->devices_kset);
bus_devices_fail:
    sysfs_remove_file(kobj, &bus_attr_uevent.attr);
bus_uevent_fail:
    kset_unregister(&priv->subsys);  // frees priv through bus_release
    return retval;
}

void bus_unregister(bus_type* bus) {
    if (bus->dev_root) device_unregister(bus->dev_root);
    bus->dev_root = nullptr;
    subsys_priv* priv = bus->p;
    sysfs_remove_groups(&priv->subsys.kobj, bus->bus_groups);
    sysfs_remove_file(&priv->subsys.kobj, &bus_attr_drivers_autoprobe.attr);
    sysfs_remove_file(&priv->subsys.kobj, &bus_attr_drivers_probe.attr);
    kset_unregister(priv->drivers_kset);
    kset_unregister(priv->devices_kset);
    sysfs_remove_file(&priv->subsys.kobj, &bus_attr_uevent.attr);
    kset_unregister(&priv->subsys);
}

int subsys_system_register(bus_type* subsys, const attribute_group** groups) {
    return subsys_register(subsys, groups, &system_kset->kobj);
}

int subsys_virtual_register(bus_type* subsys, const attribute_group** groups) {
    kobject* virtual_dir = virtual_device_parent(nullptr);
    if (!virtual_dir) return -ENOMEM;
    return subsys_register(subsys, groups, virtual_dir);
}

int bus_add_device(device* dev) {
    bus_type* bus = bus_get(dev->bus);
    if (!bus) return 0;
    int error = device_add_attrs(bus, dev);
    if (error) goto out_put;
    error = device_add_groups(dev, bus->dev_groups);
    if (error) goto out_attrs;
    error = sysfs_create_link(&bus->p->devices_kset->kobj, &dev->kobj, dev_name(dev));
    if (error) goto out_groups;
    error = sysfs_create_link(&dev->kobj, &bus->p->subsys.kobj, "subsystem");
    if (error) goto out_subsys;
    klist_add_tail(&dev->p->knode_bus, &bus->p->klist_devices);
    return 0;
out_subsys:
    sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
out_groups:
    device_remove_groups(dev, bus->dev_groups);
out_attrs:
    device_remove_attrs(bus, dev);
out_put:
    bus_put(dev->bus);
    return error;
}

void bus_probe_device(device* dev) {
    bus_type* bus = dev->bus;
    if (!bus) return;
    if (bus->p->drivers_autoprobe) {
        int ret = device_attach(dev);
        WARN_ON(ret < 0);
    }
    mutex_guard guard(&bus->p->mutex);
    subsys_interface* sif;
    list_for_each_entry(sif, &bus->p->interfaces, node) {
        if (sif->add_dev) sif->add_dev(dev, sif);
    }
}

void bus_remove_device(device* dev) {
    bus_type* bus = dev->bus;
    if (!bus) return;
    {
        mutex_guard guard(&bus->p->mutex);
        subsys_interface* sif;
        list_for_each_entry(sif, &bus->p->interfaces, node) {
            if (sif->remove_dev) sif->remove_dev(dev, sif);
        }
    }
    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
    device_remove_attrs(bus, dev);
    device_remove_groups(dev, bus->dev_groups);
    if (klist_node_attached(&dev->p->knode_bus)) klist_del(&dev->p->knode_bus);
    device_release_driver(dev);
    bus_put(bus);
}

int bus_for_each_dev(bus_type* bus, device* start, void* data, int (*fn)(device* dev, void* data)) {
    if (!bus || !bus->p) return -EINVAL;
    klist_iter i;
    klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
    int error = 0;
    while (device* dev = next_device(&i)) {
        error = fn(dev, data);
        if (error) break;
    }
    klist_iter_exit(&i);
    return error;
}

device* bus_find_device(bus_type* bus, device* start, void* data, int (*match)(device* dev, void* data)) {
    if (!bus || !bus->p) return nullptr;
    klist_iter i;
    klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
    device* dev;
    while ((dev = next_device(&i)))
        if (match(dev, data) && get_device(dev)) break;
    klist_iter_exit(&i);
    return dev;
}

device* bus_find_device_by_name(bus_type* bus, device* start, const char* name) {
    return bus_find_device(bus, start, const_cast<char*>(name), match_name);
}

device* subsys_find_device_by_id(bus_type* subsys, unsigned id, device* hint) {
    if (!subsys) return nullptr;
    klist_iter i;
    device* dev;
    if (hint) {
        klist_iter_init_node(&subsys->p->klist_devices, &i, &hint->p->knode_bus);
        dev = next_device(&i);
        if (dev && dev->id == id && get_device(dev)) {
            klist_iter_exit(&i);
            return dev;
        }
        klist_iter_exit(&i);
    }
    klist_iter_init_node(&subsys->p->klist_devices, &i, nullptr);
    while ((dev = next_device(&i))) {
        if (dev->id == id && get_device(dev)) break;
    }
    klist_iter_exit(&i);
    return dev;
}

int bus_for_each_drv(bus_type* bus, device_driver* start, void* data, int (*fn)(device_driver* drv, void* data)) {
    if (!bus) return -EINVAL;
    klist_iter i;
    klist_iter_init_node(&bus->p->klist_drivers, &i, start ? &start->p->knode_bus : nullptr);
    int error = 0;
    while (device_driver* drv = next_driver(&i)) {
        error = fn(drv, data);
        if (error) break;
    }
    klist_iter_exit(&i);
    return error;
}

namespace {
int rescan_one(device* dev, void*) {
    if (dev->driver) return 0;
    if (dev->parent) device_lock(dev->parent);
    int ret = device_attach(dev);
    if (dev->parent) device_unlock(dev->parent);
    return ret < 0 ? ret : 0;
}
}  // namespace

int bus_rescan_devices(bus_type* bus) { return bus_for_each_dev(bus, nullptr, nullptr, rescan_one); }

int device_reprobe(device* dev) {
    if (dev->driver) {
        if (dev->parent) device_lock(dev->parent);
        device_release_driver(dev);
        if (dev->parent) device_unlock(dev->parent);
    }
    return rescan_one(dev, nullptr);
}

int bus_register_notifier(bus_type* bus, notifier* nb) {
    down_write(&bus->p->notifier_rwsem);
    int r = raw_notifier_chain_register(&bus->p->bus_notifier, nb);
    up_write(&bus->p->notifier_rwsem);
    return r;
}

int bus_unregister_notifier(bus_type* bus, notifier* nb) {
    down_write(&bus->p->notifier_rwsem);
    int r = raw_notifier_chain_unregister(&bus->p->bus_notifier, nb);
    up_write(&bus->p->notifier_rwsem);
    return r;
}

void bus_sort_breadthfirst(bus_type* bus, int (*compare)(const device* a, const device* b)) {
    klist* devices = &bus->p->klist_devices;
    list_link sorted;
    INIT_LIST_HEAD(&sorted);
    spin_guard guard(&devices->lock);
    klist_node *n, *tmp;
    list_for_each_entry_safe(n, tmp, &devices->list, link) {
        device* dev = dev_of_knode_bus(n);
        list_link* pos = &sorted;
        klist_node* b;
        list_for_each_entry(b, &sorted, link) {
            if (compare(dev, dev_of_knode_bus(b)) <= 0) {
                pos = &b->link;
                break;
            }
        }
        list_move_tail(&n->link, pos);
    }
    list_splice(&sorted, &devices->list);
}

int subsys_interface_register(subsys_interface* sif) {
    if (!sif || !sif->subsys) return -ENODEV;
    bus_type* subsys = bus_get(sif->subsys);
    if (!subsys) return -EINVAL;
    mutex_guard guard(&subsys->p->mutex);
    list_add_tail(&sif->node, &subsys->p->interfaces);
    if (sif->add_dev) {
        subsys_dev_iter iter;
        klist_iter_init_node(&subsys->p->klist_devices, &iter.ki, nullptr);
        while (device* dev = next_device(&iter.ki)) sif->add_dev(dev, sif);
        klist_iter_exit(&iter.ki);
    }
    return 0;
}

void subsys_interface_unregister(subsys_interface* sif) {
    if (!sif || !sif->subsys) return;
    bus_type* subsys = sif->subsys;
    {
        mutex_guard guard(&subsys->p->mutex);
        list_del_init(&sif->node);
        if (sif->remove_dev) {
            klist_iter i;
            klist_iter_init_node(&subsys->p->klist_devices, &i, nullptr);
            while (device* dev = next_device(&i)) sif->remove_dev(dev, sif);
            klist_iter_exit(&i);
        }
    }
    bus_put(subsys);
}

int bus_add_driver(device_driver* drv) {
    bus_type* bus = bus_get(drv->bus);
    if (!bus) return -EINVAL;
    auto* priv = static_cast<driver_priv*>(kzalloc(sizeof(driver_priv), gfp_kernel));
    if (!priv) {
        bus_put(bus);
        return -ENOMEM;
    }
    klist_init(&priv->klist_devices, nullptr, nullptr);
    priv->driver = drv;
    drv->p = priv;
    priv->kobj.kset = bus->p->drivers_kset;
    int error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
    if (error) {
        kobject_put(&priv->kobj);
        drv->p = nullptr;
        bus_put(bus);
        return error;
    }
    klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
    if (bus->p->drivers_autoprobe) ignore_result(driver_attach(drv));
    module_add_driver(drv->owner, drv);
    if (sysfs_create_file(&priv->kobj, &driver_attr_uevent.attr))
        printk(KERN_ERR "%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
    if (driver_add_groups(drv, bus->drv_groups))
        printk(KERN_ERR "%s: driver_create_groups(%s) failed\n", "bus_add_driver", drv->name);
    if (!drv->suppress_bind_attrs) {
        int error = sysfs_create_file(&priv->kobj, &driver_attr_unbind.attr);
        if (!error) {
            error = sysfs_create_file(&priv->kobj, &driver_attr_bind.attr);
            if (error) sysfs_remove_file(&priv->kobj, &driver_attr_unbind.attr);
        }
        if (error) printk(KERN_ERR "%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
    }
    return 0;
}

void bus_remove_driver(device_driver* drv) {
    if (!drv->bus) return;
    if (!drv->suppress_bind_attrs) {
        sysfs_remove_file(&drv->p->kobj, &driver_attr_bind.attr);
        sysfs_remove_file(&drv->p->kobj, &driver_attr_unbind.attr);
    }
    driver_remove_groups(drv, drv->bus->drv_groups);
    sysfs_remove_file(&drv->p->kobj, &driver_attr_uevent.attr);
    klist_remove(&drv->p->knode_bus);
    driver_detach(drv);
    module_remove_driver(drv);
    kobject_put(&drv->p->kobj);
    bus_put(drv->bus);
}

int driver_create_file(device_driver* drv, const driver_attribute* attr) {
    if (!drv || !drv->p) return -EINVAL;
    return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

void driver_remove_file(device_driver* drv, const driver_attribute* attr) {
    if (drv && drv->p) sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

int driver_register(device_driver* drv) {
    if (!drv->bus || !drv->bus->p) return -EINVAL;
    if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
        (drv->bus->shutdown && drv->shutdown))
        printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n", drv->name);
    if (device_driver* other = driver_find(drv->name, drv->bus)) {
        (void)other;
        printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
        return -EBUSY;
    }
    int ret = bus_add_driver(drv);
    if (ret) return ret;
    ret = driver_add_groups(drv, drv->groups);
    if (ret) {
        bus_remove_driver(drv);
        return ret;
    }
    kobject_uevent(&drv->p->kobj, KOBJ_ADD);
    return 0;
}

void driver_unregister(device_driver* drv) {
    if (!drv || !drv->p) {
        WARN(1, "Unexpected driver unregister!\n");
        return;
    }
    driver_remove_groups(drv, drv->groups);
    bus_remove_driver(drv);
}

int driver_add_groups(device_driver* drv, const attribute_group** groups) {
    return sysfs_create_groups(&drv->p->kobj, groups);
}

void driver_remove_groups(device_driver* drv, const attribute_group** groups) {
    sysfs_remove_groups(&drv->p->kobj, groups);
}

int bus_create_file(bus_type* bus, bus_attr* attr) {
    if (!bus_get(bus)) return -EINVAL;
    int error = sysfs_create_file(&bus->p->subsys.kobj, &attr->attr);
    bus_put(bus);
    return error;
}

void bus_remove_file(bus_type* bus, bus_attr* attr) {
    if (!bus_get(bus)) return;
    sysfs_remove_file(&bus->p->subsys.kobj, &attr->attr);
    bus_put(bus);
}

kset* bus_get_kset(bus_type* bus) { return &bus->p->subsys; }

klist* bus_get_device_klist(bus_type* bus) { return &bus->p->klist_devices; }

void subsys_dev_iter_init(subsys_dev_iter* iter, bus_type* subsys, device* start, const device_type* type) {
    klist_iter_init_node(&subsys->p->klist_devices, &iter->ki, start ? &start->p->knode_bus : nullptr);
    iter->type = type;
}

device* subsys_dev_iter_next(subsys_dev_iter* iter) {
    for (;;) {
        device* dev = next_device(&iter->ki);
        if (!dev || !iter->type || dev->type == iter->type) return dev;
    }
}

void subsys_dev_iter_exit(subsys_dev_iter* iter) { klist_iter_exit(&iter->ki); }

device_driver* driver_find(const char* name, bus_type* bus) {
    kobject* k = kset_find_obj(bus->p->drivers_kset, name);
    if (!k) return nullptr;
    kobject_put(k);
    return to_driver(k)->driver;
}

int driver_for_each_device(device_driver* drv, device* start, void* data, int (*fn)(device* dev, void* data)) {
    if (!drv) return -EINVAL;
    klist_iter i;
    klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->p->knode_driver : nullptr);
    int error = 0;
    while (klist_node* n = klist_next(&i)) {
        error = fn(dev_of_knode_driver(n), data);
        if (error) break;
    }
    klist_iter_exit(&i);
    return error;
}

device* driver_find_device(device_driver* drv, device* start, void* data, int (*match)(device* dev, void* data)) {
    if (!drv || !drv->p) return nullptr;
    klist_iter i;
    klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->p->knode_driver : nullptr);
    device* found = nullptr;
    while (klist_node* n = klist_next(&i)) {
        device* dev = dev_of_knode_driver(n);
        if (match(dev, data) && get_device(dev)) {
            found = dev;
            break;
        }
    }
    klist_iter_exit(&i);
    return found;
}

long bus_drivers_autoprobe_store(bus_type* bus, const char* buf, size_t count) {
    bus->p->drivers_autoprobe = buf[0] != '0';
    return count;
}

long bus_drivers_probe_store(bus_type* bus, const char* buf, size_t count) {
    device* dev = bus_find_device_by_name(bus, nullptr, buf);
    if (!dev) return -ENODEV;
    long err = count;
    if (!dev->driver) {
        if (dev->parent) device_lock(dev->parent);
        if (device_attach(dev) < 0) err = -EINVAL;
        if (dev->parent) device_unlock(dev->parent);
    }
    put_device(dev);
    return err;
}

long driver_bind_store(device_driver* drv, const char* buf, size_t count) {
    bus_type* bus = drv->bus;
    device* dev = bus_find_device_by_name(bus, nullptr, buf);
    long err = -ENODEV;
    if (dev && !dev->driver && (!bus->match || bus->match(dev, drv))) {
        if (dev->parent) device_lock(dev->parent);
        device_lock(dev);
        int r = driver_probe_device(drv, dev);
        device_unlock(dev);
        if (dev->parent) device_unlock(dev->parent);
        err = r > 0 ? static_cast<long>(count) : r == 0 ? -ENODEV : r;
    }
    put_device(dev);
    return err;
}

long driver_unbind_store(device_driver* drv, const char* buf, size_t count) {
    device* dev = bus_find_device_by_name(drv->bus, nullptr, buf);
    long err = -ENODEV;
    if (dev && dev->driver == drv) {
        if (dev->parent) device_lock(dev->parent);
        device_release_driver(dev);
        if (dev->parent) device_unlock(dev->parent);
        err = count;
    }
    put_device(dev);
    return err;
}

int buses_init() {
    bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
    if (!bus_kset) return -ENOMEM;
    system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
    if (!system_kset) return -ENOMEM;
    return 0;
}
