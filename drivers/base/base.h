// The driver core's private records.
#pragma once

#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/rwsem.h>

struct subsys_priv {
    kset subsys;
    kset* devices_kset;
    list_link interfaces;
    ::mutex mutex;  // guards: interfaces, and for classes the device list's interface calls
    kset* drivers_kset;
    klist klist_devices;
    klist klist_drivers;
    raw_notifier_chain bus_notifier;
    rw_semaphore notifier_rwsem;  // makes the bus chain a blocking one
    unsigned drivers_autoprobe : 1;
    bus_type* bus;
    kset glue_dirs;
    ::class_* class_;
};

struct driver_priv {
    kobject kobj;
    klist klist_devices;
    klist_node knode_bus;
    kobject* mkobj;
    device_driver* driver;
};

struct device_private {
    klist klist_children;
    klist_node knode_parent;
    klist_node knode_driver;
    klist_node knode_bus;
    list_link deferred_probe;
    ::device* device;
};

static inline subsys_priv* to_subsys_private(kobject* k) { return container_of(k, subsys_priv, subsys.kobj); }
static inline driver_priv* to_driver(kobject* k) { return container_of(k, driver_priv, kobj); }
static inline device* dev_of_knode_parent(klist_node* n) { return container_of(n, device_private, knode_parent)->device; }
static inline device* dev_of_knode_driver(klist_node* n) { return container_of(n, device_private, knode_driver)->device; }
static inline device* dev_of_knode_bus(klist_node* n) { return container_of(n, device_private, knode_bus)->device; }

int bus_notify(bus_type* bus, unsigned long event, device* dev);
__must_check int device_add_groups(device* dev, const attribute_group** groups);
void device_remove_groups(device* dev, const attribute_group** groups);
int device_private_init(device* dev);
void driver_bound_internal(device* dev);
void __device_release_driver(device* dev);
int bus_add_driver(device_driver* drv);
void bus_remove_driver(device_driver* drv);
int platform_bus_init();
kobject* virtual_device_parent(device* dev);
extern kset* system_kset;
bus_type* bus_get(bus_type* bus);
// The links between a driver and its /sys/module entry.
void module_add_driver(module* mod, device_driver* drv);
void module_remove_driver(device_driver* drv);
void bus_put(bus_type* bus);
