// The driver core: devices, buses, drivers, classes and managed resources.
//
// Every driver hangs from these records: a device sits on a bus and/or in a
// class, a driver of its bus binds to it (probe) and lets go (remove), and
// resources a driver takes while bound can be tied to the device so that they
// go when the binding does.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/err.h>
#include <ulvek/gfp.h>
#include <ulvek/ioport.h>
#include <ulvek/kdev_t.h>
#include <ulvek/klist.h>
#include <ulvek/kobject.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/notifier.h>
#include <ulvek/pm.h>
#include <ulvek/printk.h>
#include <ulvek/spinlock.h>
#include <ulvek/sysfs.h>
#include <ulvek/types.h>

struct device;
struct device_driver;
struct device_private;
struct driver_priv;
struct subsys_priv;
struct bus_type;
struct class_;
struct module;
struct resource;

struct device_attr {
    attribute attr;
    long (*show)(device* dev, device_attr* attr, char* buf);
    long (*store)(device* dev, device_attr* attr, const char* buf, size_t count);
};
using device_attribute = device_attr;

struct device_type {
    const char* name;
    const attribute_group** groups;
    int (*uevent)(device* dev, kobj_uevent_env* env);
    char* (*devnode)(device* dev, u16* mode, u32* uid, u32* gid);
    void (*release)(device* dev);
    const dev_pm_ops* pm;
};

struct device {
    device* parent;
    device_private* p;
    kobject kobj;
    const char* init_name;
    const device_type* type;
    ::mutex mutex;  // guards: probe, remove, shutdown, online and offline of this device
    bus_type* bus;
    device_driver* driver;
    void* platform_data;
    void* driver_data;
    dev_pm_info power;
    dev_pm_domain* pm_domain;
    u64* dma_mask;
    u64 coherent_dma_mask;
    u32 dma_pfn_offset;
    void* dma_parms;
    list_link dma_pools;
    void* dma_mem;
    void* archdata;
    void* of_node;
    dev_t devt;
    u32 id;
    spinlock devres_lock;  // guards: devres_head
    list_link devres_head;
    klist_node knode_class;
    ::class_* class_;
    const attribute_group** groups;
    void (*release)(device* dev);
    void* iommu_group;
    unsigned offline_disabled : 1;
    unsigned offline : 1;
};

// Bus notifier events.
enum : unsigned long {
    BUS_EV_ADD_DEVICE = 1,
    BUS_EV_DEL_DEVICE = 2,
    BUS_EV_REMOVED_DEVICE = 3,
    BUS_EV_BIND_DRIVER = 4,
    BUS_EV_BOUND_DRIVER = 5,
    BUS_EV_UNBIND_DRIVER = 6,
    BUS_EV_UNBOUND_DRIVER = 7,
};

struct bus_type {
    const char* name;
    const char* dev_name;
    device* dev_root;
    device_attr* dev_attrs;
    const attribute_group** bus_groups;
    const attribute_group** dev_groups;
    const attribute_group** drv_groups;
    int (*match)(device* dev, device_driver* drv);
    int (*uevent)(device* dev, kobj_uevent_env* env);
    int (*probe)(device* dev);
    int (*remove)(device* dev);
    void (*shutdown)(device* dev);
    int (*online)(device* dev);
    int (*offline)(device* dev);
    int (*suspend)(device* dev, pm_message_t state);
    int (*resume)(device* dev);
    const dev_pm_ops* pm;
    void* iommu_ops;
    subsys_priv* p;
};

struct device_driver {
    const char* name;
    bus_type* bus;
    module* owner;
    const char* mod_name;
    bool suppress_bind_attrs;
    const void* of_match_table;
    const void* acpi_match_table;
    int (*probe)(device* dev);
    int (*remove)(device* dev);
    void (*shutdown)(device* dev);
    int (*suspend)(device* dev, pm_message_t state);
    int (*resume)(device* dev);
    const attribute_group** groups;
    const dev_pm_ops* pm;
    driver_priv* p;
};

// A file of a bus's own directory (/sys/bus/<name>/<file>).
struct bus_attr {
    attribute attr;
    long (*show)(bus_type* bus, char* buf);
    long (*store)(bus_type* bus, const char* buf, size_t count);
};

struct subsys_interface {
    const char* name;
    bus_type* subsys;
    list_link node;
    int (*add_dev)(device* dev, subsys_interface* sif);
    void (*remove_dev)(device* dev, subsys_interface* sif);
};

struct class_ {
    const char* name;
    module* owner;
    struct class_attr* class_attrs;  // made in the class directory; ends at a null name
    const attribute_group** dev_groups;
    kobject* dev_kobj;
    int (*dev_uevent)(device* dev, kobj_uevent_env* env);
    char* (*devnode)(device* dev, u16* mode);
    void (*class_release)(class_* cls);
    void (*dev_release)(device* dev);
    int (*suspend)(device* dev, pm_message_t state);  // legacy sleep members
    int (*resume)(device* dev);
    const struct kobj_ns_ops* ns_type;
    const void* (*namespace_)(device* dev);
    const dev_pm_ops* pm;
    subsys_priv* p;
};

// A file of a class's own directory (/sys/class/<name>/<file>).
struct class_attr {
    attribute attr;
    long (*show)(class_* cls, class_attr* attr, char* buf);
    long (*store)(class_* cls, class_attr* attr, const char* buf, size_t count);
};

// A class file that shows a fixed string.
struct class_attr_string {
    class_attr attr;
    const char* str;
};
long show_class_attr_string(class_* cls, class_attr* attr, char* buf);

struct class_interface {
    list_link node;
    ::class_* class_;
    int (*add_dev)(device* dev, class_interface* intf);
    void (*remove_dev)(device* dev, class_interface* intf);
};

struct class_dev_iter {
    klist_iter ki;
    const device_type* type;
};

struct subsys_dev_iter {
    klist_iter ki;
    const device_type* type;
};

// A device's variable-backed attribute.
struct device_var_attribute {
    device_attr attr;
    void* var;
};

static inline const char* dev_name(const device* dev) {
    return dev->init_name ? dev->init_name : kobject_name(&dev->kobj);
}
static inline void* dev_get_drvdata(const device* dev) { return dev->driver_data; }
static inline void dev_set_drvdata(device* dev, void* data) { dev->driver_data = data; }
static inline void* dev_get_platdata(const device* dev) { return dev->platform_data; }
static inline device* kobj_to_dev(kobject* kobj) { return container_of(kobj, device, kobj); }
static inline void device_lock(device* dev) { mutex_lock(&dev->mutex); }
static inline int device_trylock(device* dev) { return mutex_trylock(&dev->mutex); }
static inline void device_unlock(device* dev) { mutex_unlock(&dev->mutex); }
static inline bool device_is_registered(device* dev) { return dev->kobj.state_in_sysfs; }
static inline bool device_may_wakeup(const device* dev) { return dev->power.can_wakeup && dev->power.wakeup; }

extern "C" {
extern kset* devices_kset;
extern kobject* dev_kobj;
extern kobject* sysfs_dev_char_kobj;
extern kobject* sysfs_dev_block_kobj;
extern int sysfs_deprecated;

void driver_init();
int devices_init();
// devtmpfs: /dev nodes of devices with a number.
int devtmpfs_init();
int devtmpfs_create_node(device* dev);
int devtmpfs_delete_node(device* dev);
// Mounts the instance on mntdir (root mounting calls it with "dev"), unless "devtmpfs.mount=0".
int devtmpfs_mount(const char* mntdir);
// The thread's own mount of the instance (null while devtmpfs is off).
struct vfsmount* devtmpfs_private_mount();
int buses_init();
int classes_init();

// Devices.
void device_initialize(device* dev);
__printf(2, 3) __must_check int dev_set_name(device* dev, const char* fmt, ...);
__must_check int device_add(device* dev);
__must_check int device_register(device* dev);
void device_del(device* dev);
void device_unregister(device* dev);
device* get_device(device* dev);
void put_device(device* dev);
int device_for_each_child(device* parent, void* data, int (*fn)(device* dev, void* data));
device* device_find_child(device* parent, void* data, int (*match)(device* dev, void* data));
__printf(5, 6) device* device_create(class_* cls, device* parent, dev_t devt, void* drvdata, const char* fmt, ...);
__printf(6, 7) device* device_create_with_groups(class_* cls, device* parent, dev_t devt, void* drvdata,
                                                 const attribute_group** groups, const char* fmt, ...);
device* device_create_vargs(class_* cls, device* parent, dev_t devt, void* drvdata, const char* fmt, va_list args);
void device_destroy(class_* cls, dev_t devt);
device* __root_device_register(const char* name, module* owner);
void root_device_unregister(device* root);
__must_check int device_rename(device* dev, const char* new_name);
// Where a moved device goes in the suspend order: unchanged, after its new
// parent, its new parent before it, or last.
enum dpm_order { DPM_ORDER_NONE, DPM_ORDER_DEV_AFTER_PARENT, DPM_ORDER_PARENT_BEFORE_DEV, DPM_ORDER_DEV_LAST };
// Re-parents a registered device (none: the top level).
__must_check int device_move(device* dev, device* new_parent, dpm_order order);
__must_check int device_create_file(device* dev, const device_attr* attr);
void device_remove_file(device* dev, const device_attr* attr);
// A store removing its own file (a device that deletes itself on request).
bool device_remove_file_self(device* dev, const device_attr* attr);
__must_check int device_create_bin_file(device* dev, const bin_attribute* attr);
void device_remove_bin_file(device* dev, const bin_attribute* attr);
const char* dev_driver_string(const device* dev);
__must_check int device_online(device* dev);
__must_check int device_offline(device* dev);
void lock_device_hotplug();
void unlock_device_hotplug();
// Takes the lock or restarts the calling write after 5 ms.
__must_check int lock_device_hotplug_sysfs();
const char* device_get_devnode(device* dev, u16* mode, u32* uid, u32* gid, const char** tmp);
void device_shutdown();
long dev_uevent_show(device* dev, char* buf);
long dev_uevent_store(device* dev, const char* buf, size_t count);
long device_show_ulong(device* dev, device_attr* attr, char* buf);
long device_store_ulong(device* dev, device_attr* attr, const char* buf, size_t size);
long device_show_int(device* dev, device_attr* attr, char* buf);
long device_store_int(device* dev, device_attr* attr, const char* buf, size_t size);
long device_show_bool(device* dev, device_attr* attr, char* buf);
long device_store_bool(device* dev, device_attr* attr, const char* buf, size_t size);

// Buses and drivers.
__must_check int bus_register(bus_type* bus);
void bus_unregister(bus_type* bus);
__must_check int subsys_system_register(bus_type* subsys, const attribute_group** groups);
__must_check int subsys_virtual_register(bus_type* subsys, const attribute_group** groups);
int bus_add_device(device* dev);
void bus_probe_device(device* dev);
void bus_remove_device(device* dev);
int bus_for_each_dev(bus_type* bus, device* start, void* data, int (*fn)(device* dev, void* data));
int bus_for_each_drv(bus_type* bus, device_driver* start, void* data, int (*fn)(device_driver* drv, void* data));
device* bus_find_device(bus_type* bus, device* start, void* data, int (*match)(device* dev, void* data));
device* bus_find_device_by_name(bus_type* bus, device* start, const char* name);
device* subsys_find_device_by_id(bus_type* bus, unsigned id, device* hint);
// Walks the subsystem's devices after start (all when null), of one type
// when type is given.
void subsys_dev_iter_init(subsys_dev_iter* iter, bus_type* subsys, device* start, const device_type* type);
device* subsys_dev_iter_next(subsys_dev_iter* iter);
void subsys_dev_iter_exit(subsys_dev_iter* iter);
__must_check int bus_create_file(bus_type* bus, bus_attr* attr);
void bus_remove_file(bus_type* bus, bus_attr* attr);
kset* bus_get_kset(bus_type* bus);
klist* bus_get_device_klist(bus_type* bus);
__must_check int driver_add_groups(device_driver* drv, const attribute_group** groups);
void driver_remove_groups(device_driver* drv, const attribute_group** groups);
int bus_rescan_devices(bus_type* bus);
int device_reprobe(device* dev);
int bus_register_notifier(bus_type* bus, notifier* nb);
int bus_unregister_notifier(bus_type* bus, notifier* nb);
void bus_sort_breadthfirst(bus_type* bus, int (*compare)(const device* a, const device* b));
int subsys_interface_register(subsys_interface* sif);
void subsys_interface_unregister(subsys_interface* sif);
__must_check int driver_register(device_driver* drv);
void driver_unregister(device_driver* drv);
device_driver* driver_find(const char* name, bus_type* bus);
int driver_for_each_device(device_driver* drv, device* start, void* data, int (*fn)(device* dev, void* data));
device* driver_find_device(device_driver* drv, device* start, void* data, int (*match)(device* dev, void* data));
// The control files of a bus and its drivers.
long bus_drivers_probe_store(bus_type* bus, const char* buf, size_t count);
long bus_drivers_autoprobe_store(bus_type* bus, const char* buf, size_t count);
long driver_bind_store(device_driver* drv, const char* buf, size_t count);
long driver_unbind_store(device_driver* drv, const char* buf, size_t count);

// Binding.
int device_attach(device* dev);
int driver_attach(device_driver* drv);
int driver_probe_device(device_driver* drv, device* dev);
__must_check int device_bind_driver(device* dev);
void device_release_driver(device* dev);
void driver_detach(device_driver* drv);
void wait_for_device_probe();
int driver_probe_done();
void driver_deferred_probe_del(device* dev);
int deferred_probe_initcall();
// Retries every deferred device now (the late start-up step does it once).
void driver_deferred_probe_trigger();
bool device_is_bound(device* dev);

// Classes.
__must_check int __class_register(class_* cls, void* key);
void class_unregister(class_* cls);
class_* __class_create(module* owner, const char* name, void* key);
void class_destroy(class_* cls);
__must_check int class_create_file_ns(class_* cls, const class_attr* attr, const void* ns);
void class_remove_file_ns(class_* cls, const class_attr* attr, const void* ns);
static inline int class_create_file(class_* cls, const class_attr* attr) {
    return class_create_file_ns(cls, attr, nullptr);
}
static inline void class_remove_file(class_* cls, const class_attr* attr) { class_remove_file_ns(cls, attr, nullptr); }
void class_dev_iter_init(class_dev_iter* iter, class_* cls, device* start, const device_type* type);
device* class_dev_iter_next(class_dev_iter* iter);
void class_dev_iter_exit(class_dev_iter* iter);
int class_for_each_device(class_* cls, device* start, void* data, int (*fn)(device* dev, void* data));
device* class_find_device(class_* cls, device* start, const void* data, int (*match)(device* dev, const void* data));
__must_check int class_interface_register(class_interface* intf);
void class_interface_unregister(class_interface* intf);
// Compatibility classes: /sys/class/<name> holding links to devices of
// other classes or buses.
struct class_compat;
class_compat* class_compat_register(const char* name);
void class_compat_unregister(class_compat* cls);
__must_check int class_compat_create_link(class_compat* cls, device* dev, device* device_link);
void class_compat_remove_link(class_compat* cls, device* dev, device* device_link);

// Managed resources.
using dr_release_t = void (*)(device* dev, void* res);
using dr_match_t = int (*)(device* dev, void* res, void* match_data);
void* devres_alloc(dr_release_t release, size_t size, gfp_t gfp);
void devres_free(void* res);
void devres_add(device* dev, void* res);
void* devres_find(device* dev, dr_release_t release, dr_match_t match, void* match_data);
void* devres_get(device* dev, void* new_res, dr_match_t match, void* match_data);
void* devres_remove(device* dev, dr_release_t release, dr_match_t match, void* match_data);
int devres_destroy(device* dev, dr_release_t release, dr_match_t match, void* match_data);
int devres_release(device* dev, dr_release_t release, dr_match_t match, void* match_data);
void devres_for_each_res(device* dev, dr_release_t release, dr_match_t match, void* match_data,
                         void (*fn)(device* dev, void* res, void* data), void* data);
void* devres_open_group(device* dev, void* id, gfp_t gfp);
void devres_close_group(device* dev, void* id);
void devres_remove_group(device* dev, void* id);
int devres_release_group(device* dev, void* id);
int devres_release_all(device* dev);
void* devm_kmalloc(device* dev, size_t size, gfp_t gfp);
void devm_kfree(device* dev, void* p);
char* devm_kstrdup(device* dev, const char* s, gfp_t gfp);
void* devm_kmemdup(device* dev, const void* src, size_t len, gfp_t gfp);
__printf(3, 4) char* devm_kasprintf(device* dev, gfp_t gfp, const char* fmt, ...);
__printf(3, 0) char* devm_kvasprintf(device* dev, gfp_t gfp, const char* fmt, va_list ap);
unsigned long devm_get_free_pages(device* dev, gfp_t gfp, unsigned int order);
void devm_free_pages(device* dev, unsigned long addr);
__must_check int devm_add_action(device* dev, void (*action)(void* data), void* data);
void devm_remove_action(device* dev, void (*action)(void* data), void* data);
void* devm_ioremap(device* dev, resource_size_t offset, unsigned long size);
// Register mappings are always uncached here.
static inline void* devm_ioremap_nocache(device* dev, resource_size_t offset, unsigned long size) {
    return devm_ioremap(dev, offset, size);
}
void devm_iounmap(device* dev, void* addr);
void* devm_ioport_map(device* dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(device* dev, void* addr);
void* devm_ioremap_resource(device* dev, resource* res);

// Prefixed log lines. The emit forms take the level as a number (-1: the
// default) and attach the device's subsystem and identity to the record.
int dev_vprintk_emit(int level, const device* dev, const char* fmt, va_list args);
__printf(3, 4) int dev_printk_emit(int level, const device* dev, const char* fmt, ...);
__printf(3, 4) int dev_printk(const char* level, const device* dev, const char* fmt, ...);
__printf(2, 3) int dev_emerg(const device* dev, const char* fmt, ...);
__printf(2, 3) int dev_alert(const device* dev, const char* fmt, ...);
__printf(2, 3) int dev_crit(const device* dev, const char* fmt, ...);
__printf(2, 3) int dev_err(const device* dev, const char* fmt, ...);
__printf(2, 3) int dev_warn(const device* dev, const char* fmt, ...);
__printf(2, 3) int dev_notice(const device* dev, const char* fmt, ...);
__printf(2, 3) int _dev_info(const device* dev, const char* fmt, ...);
}

// A processor as a device of the "cpu" subsystem.
struct cpu {
    int node_id;
    int hotpluggable;
    device dev;
};

extern "C" {
extern bus_type cpu_subsys;
__must_check int register_cpu(cpu* c, int num);
void unregister_cpu(cpu* c);
// The processor's device (no reference taken), or null.
device* get_cpu_device(unsigned num);
int cpu_is_hotpluggable(unsigned num);
// An extra device under a processor's device (processor features).
__printf(4, 5) device* cpu_device_create(device* parent, void* drvdata, const attribute_group** groups,
                                         const char* fmt, ...);
int cpu_dev_init();
int topology_sysfs_init();

// The "container" subsystem: devices that stand for a group of others.
struct container_dev {
    device dev;
    int (*offline)(container_dev* cdev);
};
extern bus_type container_subsys;
int container_dev_init();

// The "firmware" directory at the top of sysfs.
extern kobject* firmware_kobj;
int firmware_init();
}

static inline void* devm_kzalloc(device* dev, size_t size, gfp_t gfp) { return devm_kmalloc(dev, size, gfp | __GFP_ZERO); }
#define dev_info _dev_info
#define dev_dbg(dev, fmt, ...) dev_printk(KERN_DEBUG, dev, fmt, ##__VA_ARGS__)
#define class_register(cls) __class_register((cls), nullptr)
#define class_create(owner, name) __class_create((owner), (name), nullptr)
// THIS_MODULE of the caller: a module's root device links to the module.
#define root_device_register(name) __root_device_register((name), THIS_MODULE)
