// Devices: initialisation, naming, adding and removing, references,
// class devices, uevent variables and the prefixed log lines.
#include <ulvek/bug.h>
#include <ulvek/delay.h>
#include <ulvek/sched.h>
#include <ulvek/genhd.h>
#include <ulvek/init.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <asm/page.h>

#include "base.h"
#include "power/power.h"

// Carries a device from initialisation to its last reference. device_initialize sets up the
// embedded kobject with one reference; device_add names it, places it in sysfs, joins it to bus,
// power management and class, and announces it; device_del undoes that, and device_release runs
// with the last put_device. The create, root-device and move helpers build on these steps. Other
// parts serve attributes, take devices offline and online under device_lock, shut them down newest
// first and tag log lines with their identity. devices_init has to run before the first
// device_initialize, which reads devices_kset.
kset* devices_kset;
kobject* dev_kobj;
// Directories for links named by device number. A device without a class is linked below char, one
// with a class below the directory its class points to.
kobject* sysfs_dev_char_kobj;
kobject* sysfs_dev_block_kobj;
int sysfs_deprecated = 1;

namespace {

constinit DEFINE_MUTEX(gdp_mutex);  // guards: glue-directory look-up, creation and release
constinit DEFINE_MUTEX(device_hotplug_lock);
constinit kobject* virtual_dir;

void device_release(kobject* kobj) {
    device* dev = kobj_to_dev(kobj);
    // Read now, since the release callback may free dev itself, as device_create_release does.
    device_private* p = dev->p;
    devres_release_all(dev);
    // One callback runs, the most specific there is: the device's own, else its type's, else its
    // class's.
    if (dev->release)
        dev->release(dev);
    else if (dev->type && dev->type->release)
        dev->type->release(dev);
    else if (dev->class_ && dev->class_->dev_release)
        dev->class_->dev_release(dev);
    else
        WARN(1, KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed.\n",
             dev_name(dev));
    kfree(p);
}

const void* device_namespace(kobject* kobj) {
    device* dev = kobj_to_dev(kobj);
    if (dev->class_ && dev->class_->ns_type && dev->class_->namespace_) return dev->class_->namespace_(dev);
    return nullptr;
}

long dev_attr_show(kobject* kobj, attribute* attr, char* buf) {
    auto* dev_attr = container_of(attr, device_attr, attr);
    // An attribute without the method gives -EIO, even if its mode allows the access.
    if (!dev_attr->show) return -EIO;
    long ret = dev_attr->show(kobj_to_dev(kobj), dev_attr, buf);
    // show gets a buffer of one page. Too large a count is only logged, with the method's name,
    // and returned as it is.
    if (ret >= static_cast<long>(PAGE_SIZE)) printk("dev_attr_show: %ps returned bad count\n", reinterpret_cast<void*>(dev_attr->show));
    return ret;
}

long dev_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count) {
    auto* dev_attr = container_of(attr, device_attr, attr);
    if (!dev_attr->store) return -EIO;
    return dev_attr->store(kobj_to_dev(kobj), dev_attr, buf, count);
}

const sysfs_ops dev_sysfs_ops = {dev_attr_show, dev_attr_store};

const kobj_type device_ktype = {device_release, &dev_sysfs_ops, nullptr, nullptr, device_namespace};

int dev_uevent_filter(kset*, kobject* kobj) {
    // kobj_to_dev is valid only for a kobject embedded in a device, which the ktype tells; glue
    // directories have another. A device with neither bus nor class, such as a root device, is
    // filtered out as well.
    if (kobj->ktype != &device_ktype) return 0;
    device* dev = kobj_to_dev(kobj);
    return dev->bus || dev->class_;
}

const char* dev_uevent_name(kset*, kobject* kobj) {
    device* dev = kobj_to_dev(kobj);
    if (dev->bus) return dev->bus->name;
    if (dev->class_) return dev->class_->name;
    return nullptr;
}

int dev_uevent(kset*, kobject* kobj, kobj_uevent_env* env) {
    device* dev = kobj_to_dev(kobj);
    int retval = 0;
    // Major 0 stands for a device without a number, which has no node to describe.
    if (MAJOR(dev->devt)) {
        add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
        add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
        u16 mode = 0;
        u32 uid = 0, gid = 0;
        const char* tmp = nullptr;
        const char* name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
        if (name) {
            add_uevent_var(env, "DEVNAME=%s", name);
            // Mode, owner and group are left out when 0. A mode of 0660 is sent as DEVMODE=0660.
            if (mode) add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
            if (uid) add_uevent_var(env, "DEVUID=%u", uid);
            if (gid) add_uevent_var(env, "DEVGID=%u", gid);
            // name may be the very string in tmp, so this waits until name has been used. tmp is
            // null when nothing was allocated.
            kfree(tmp);
        }
    }
    if (dev->type && dev->type->name) add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
    if (dev->driver) add_uevent_var(env, "DRIVER=%s", dev->driver->name);
    if (dev->bus && dev->bus->uevent) retval = dev->bus->uevent(dev, env);
    if (dev->class_ && dev->class_->dev_uevent) retval = dev->class_->dev_uevent(dev, env);
    if (dev->type && dev->type->uevent) retval = dev->type->uevent(dev, env);
    return retval;
}

const kset_uevent_ops device_uevent_ops = {dev_uevent_filter, dev_uevent_name, dev_uevent};

// Glue directories: a class's directory below a parent that is not of the class.
struct class_dir {
    kobject kobj;
    ::class_* class_;
};

void class_dir_release(kobject* kobj) { kfree(container_of(kobj, class_dir, kobj)); }
// The directory's children are devices of the class, so the class says what kind of namespace they
// are tagged with.
const struct kobj_ns_ops* class_dir_child_ns_type(kobject* kobj) { return container_of(kobj, class_dir, kobj)->class_->ns_type; }
const kobj_type class_dir_ktype = {class_dir_release, &kobj_sysfs_ops, nullptr, class_dir_child_ns_type, nullptr};

kobject* get_device_parent(device* dev, device* parent) {
    // A class device without a parent goes below virtual/<class>. One whose parent has a class too
    // goes directly below the parent, unless its own class uses namespaces. Otherwise a glue
    // directory comes between: "eth0" of class "net" below a parent without a class becomes
    // <parent>/net/eth0, so its name cannot clash with the parent's own entries.
    if (dev->class_) {
        kobject* parent_kobj;
        if (!parent)
            parent_kobj = virtual_device_parent(dev);
        else if (parent->class_ && !dev->class_->ns_type)
            return &parent->kobj;
        else
            parent_kobj = &parent->kobj;
        if (!parent_kobj) return nullptr;

        // Look-up and creation form one step, or two devices could both miss the directory and
        // each try to add it.
        mutex_guard guard(&gdp_mutex);
        kset* glue = &dev->class_->p->glue_dirs;
        {
            spin_guard lguard(&glue->list_lock);
            kobject* k;
            list_for_each_entry(k, &glue->list, entry) {
                // Each device placed in the directory has a reference on it from here, or the
                // initial one if it made the directory; cleanup_glue_dir gives it back.
                if (k->parent == parent_kobj) return kobject_get(k);
            }
        }
        auto* dir = static_cast<class_dir*>(kzalloc(sizeof(class_dir), gfp_kernel));
        if (!dir) return nullptr;
        dir->class_ = dev->class_;
        kobject_init(&dir->kobj, &class_dir_ktype);
        dir->kobj.kset = glue;
        if (kobject_add(&dir->kobj, parent_kobj, "%s", dev->class_->name)) {
            // From kobject_init on, the memory belongs to the reference count: class_dir_release
            // frees it, not a direct kfree.
            kobject_put(&dir->kobj);
            return nullptr;
        }
        return &dir->kobj;
    }
    if (parent) return &parent->kobj;
    // A bus can offer a root device as parent for devices that have none. On a null result
    // device_add leaves the kobject's parent as it was.
    if (dev->bus && dev->bus->dev_root) return &dev->bus->dev_root->kobj;
    return nullptr;
}

void cleanup_glue_dir(device* dev, kobject* glue_dir) {
    // May be handed whatever kobject the device sits below. Only a directory in this class's
    // glue_dirs carries a reference from get_device_parent; a real parent's count must not be
    // touched.
    if (!glue_dir || !dev->class_ || glue_dir->kset != &dev->class_->p->glue_dirs) return;
    mutex_guard guard(&gdp_mutex);
    kobject_put(glue_dir);
}

// A device on its parent's child list is held by that list, so a walk over the children cannot
// lose the one it stands on.
void klist_children_get(klist_node* n) { get_device(dev_of_knode_parent(n)); }
void klist_children_put(klist_node* n) { put_device(dev_of_knode_parent(n)); }

bool device_supports_offline(device* dev) { return dev->bus && dev->bus->online && dev->bus->offline; }

int device_check_offline(device* dev, void*) {
    // Goes depth first through the whole subtree. A device without offline support does not block
    // by itself, but an online one below it that has the support gives -EBUSY.
    int ret = device_for_each_child(dev, nullptr, device_check_offline);
    if (ret) return ret;
    return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

void device_create_release(device* dev) { kfree(dev); }

// A top-level device of its own, and the module it belongs to, if any.
struct root_device {
    device dev;
    // Set once the "module" link exists, so root_device_unregister knows whether there is one to
    // remove.
    module* owner;
};

root_device* to_root_device(device* dev) { return container_of(dev, root_device, dev); }
void root_device_release(device* dev) { kfree(to_root_device(dev)); }

int dev_match_devt(device* dev, const void* data) { return dev->devt == *static_cast<const dev_t*>(data); }

// The record's dictionary: "SUBSYSTEM=..." and, after a NUL, the device's
// identity (its number, its interface index, or subsystem and name); its
// length, 0 when the device belongs to no subsystem or the names are too
// long for the 128 bytes.
size_t dev_log_dict(const device* dev, char* dict, size_t size) {
    const char* subsys = dev->class_ ? dev->class_->name : dev->bus ? dev->bus->name : nullptr;
    if (!subsys) return 0;
    // snprintf returns the length the full text would have, so pos can pass size, which the checks
    // catch. For block device 8:1, "SUBSYSTEM=block" is 15 characters and pos becomes 16 with its
    // NUL; "DEVICE=b8:1" adds 11, and 27 is returned.
    size_t pos = static_cast<size_t>(snprintf(dict, size, "SUBSYSTEM=%s", subsys)) + 1;
    if (pos < size) {
        if (MAJOR(dev->devt))
            pos += static_cast<size_t>(snprintf(dict + pos, size - pos, "DEVICE=%c%u:%u",
                                                !strcmp(subsys, "block") ? 'b' : 'c', MAJOR(dev->devt),
                                                MINOR(dev->devt)));
        else if (!strcmp(subsys, "net"))
            pos += static_cast<size_t>(snprintf(dict + pos, size - pos, "DEVICE=n%u",
                                                static_cast<unsigned>(to_net_dev(const_cast<device*>(dev))->ifindex)));
        else
            pos += static_cast<size_t>(snprintf(dict + pos, size - pos, "DEVICE=+%s:%s", subsys, dev_name(dev)));
        if (pos < size) return pos;
    }
    // Plain printk, because dev_warn would come back here with the same long names and recurse
    // without end.
    printk(KERN_WARNING "%s %s: device/subsystem name too long\n", dev_driver_string(dev), dev_name(dev));
    return 0;
}

int dev_vprintk(const char* level, const device* dev, const char* fmt, va_list args) {
    format_args vaf = {fmt, &args};
    if (!dev) return printk("%s(NULL device *): %pV", level, &vaf);
    // The level string is a marker byte and a digit: KERN_ERR gives 3. A string of another form
    // gives -1.
    int lvl = level[0] == KERN_SOH_ASCII && level[1] >= '0' && level[1] <= '7' ? level[1] - '0' : -1;
    return dev_printk_emit(lvl, dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), &vaf);
}

long uevent_show(device* dev, device_attr*, char* buf) { return dev_uevent_show(dev, buf); }
long uevent_store(device* dev, device_attr*, const char* buf, size_t count) { return dev_uevent_store(dev, buf, count); }
long dev_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}
long online_show(device* dev, device_attr*, char* buf) {
    // The lock keeps the read from falling into the middle of device_offline or device_online.
    device_lock(dev);
    bool val = !dev->offline;
    device_unlock(dev);
    return snprintf(buf, PAGE_SIZE, "%u\n", val);
}
long online_store(device* dev, device_attr*, const char* buf, size_t count) {
    bool val;
    if (int ret = strtobool(buf, &val)) return ret;
    if (int ret = lock_device_hotplug_sysfs()) return ret;
    int ret = val ? device_online(dev) : device_offline(dev);
    unlock_device_hotplug();
    // Both calls return 1 when the device already is in the wanted state; for the writer that is a
    // success too.
    return ret < 0 ? ret : static_cast<long>(count);
}
device_attr dev_attr_uevent = {{"uevent", 0644}, uevent_show, uevent_store};
device_attr dev_attr_online = {{"online", 0644}, online_show, online_store};
device_attr dev_attr_dev = {{"dev", 0444}, dev_show, nullptr};

kobject* device_to_dev_kobj(device* dev) {
    if (dev->class_) return dev->class_->dev_kobj;
    return sysfs_dev_char_kobj;
}

// The device's links to and from its class.
int device_add_class_symlinks(device* dev) {
    if (!dev->class_) return 0;
    int error = sysfs_create_link(&dev->kobj, &dev->class_->p->subsys.kobj, "subsystem");
    if (error) return error;
    // A partition's parent is its disk, no hardware device.
    if (dev->parent && dev->type != &part_type) {
        error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
        if (error) goto out_subsys;
    }
    // The one link that lies in the class's directory and points to the device; device_rename has
    // to keep its name in step.
    error = sysfs_create_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
    if (error) goto out_device;
    return 0;
out_device:
    sysfs_remove_link(&dev->kobj, "device");
out_subsys:
    sysfs_remove_link(&dev->kobj, "subsystem");
    return error;
}

void device_remove_class_symlinks(device* dev) {
    if (!dev->class_) return;
    if (dev->parent && dev->type != &part_type) sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_delete_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
}

int device_add_attrs(device* dev) {
    int error = 0;
    // Groups are added from class to type to device. A failure jumps to the label that removes
    // those added before it, in reverse.
    if (dev->class_) error = device_add_groups(dev, dev->class_->dev_groups);
    if (error) return error;
    if (dev->type) error = device_add_groups(dev, dev->type->groups);
    if (error) goto err_class;
    error = device_add_groups(dev, dev->groups);
    if (error) goto err_type;
    // offline_disabled hides the file even if the bus has both callbacks, just as device_offline
    // then refuses with -EPERM.
    if (device_supports_offline(dev) && !dev->offline_disabled) {
        error = device_create_file(dev, &dev_attr_online);
        if (error) goto err_groups;
    }
    return 0;
err_groups:
    device_remove_groups(dev, dev->groups);
err_type:
    if (dev->type) device_remove_groups(dev, dev->type->groups);
err_class:
    if (dev->class_) device_remove_groups(dev, dev->class_->dev_groups);
    return error;
}

void device_remove_attrs(device* dev) {
    device_remove_file(dev, &dev_attr_online);
    device_remove_groups(dev, dev->groups);
    if (dev->type) device_remove_groups(dev, dev->type->groups);
    if (dev->class_) device_remove_groups(dev, dev->class_->dev_groups);
}

// "dev" and the /sys/dev/{char,block} link of a device with a number.
int device_add_devt_files(device* dev) {
    if (!MAJOR(dev->devt)) return 0;
    int error = device_create_file(dev, &dev_attr_dev);
    if (error) return error;
    char devt_str[16];
    snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
    kobject* dir = device_to_dev_kobj(dev);
    // Device 8:1 gets a link named "8:1". A class without a directory for numbers gets none, which
    // is no error.
    error = dir ? sysfs_create_link(dir, &dev->kobj, devt_str) : 0;
    if (error) device_remove_file(dev, &dev_attr_dev);
    return error;
}

void device_remove_devt_files(device* dev) {
    if (!MAJOR(dev->devt)) return;
    char devt_str[16];
    // The link's name is built again from devt, so devt must not change while the device is added.
    snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
    if (kobject* dir = device_to_dev_kobj(dev)) sysfs_remove_link(dir, devt_str);
    device_remove_file(dev, &dev_attr_dev);
}

}  // namespace

int device_add_groups(device* dev, const attribute_group** groups) { return sysfs_create_groups(&dev->kobj, groups); }
void device_remove_groups(device* dev, const attribute_group** groups) { sysfs_remove_groups(&dev->kobj, groups); }

kobject* virtual_device_parent(device*) {
    // Made when first needed. If that fails, virtual_dir stays null and the next call tries again.
    if (!virtual_dir) virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
    return virtual_dir;
}

void device_initialize(device* dev) {
    // The structure must come zeroed, because power.early_init is read below and device_add reads
    // p, neither set before. After kobject_init the device is given up with put_device, even if
    // device_add fails or is never called.
    dev->kobj.kset = devices_kset;
    kobject_init(&dev->kobj, &device_ktype);
    INIT_LIST_HEAD(&dev->dma_pools);
    mutex_init(&dev->mutex);
    spin_lock_init(&dev->devres_lock);
    INIT_LIST_HEAD(&dev->devres_head);
    // The power lock may already have been set up, and be in use, before this call; a second
    // initialisation would reset it under its holder.
    if (!dev->power.early_init) {
        spin_lock_init(&dev->power.lock);
        dev->power.early_init = 1;
    }
    device_pm_sleep_init(dev);
    pm_runtime_init(dev);
}

int dev_set_name(device* dev, const char* fmt, ...) {
    va_list vargs;
    va_start(vargs, fmt);
    int err = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
    va_end(vargs);
    return err;
}

int device_private_init(device* dev) {
    dev->p = static_cast<device_private*>(kzalloc(sizeof(device_private), gfp_kernel));
    if (!dev->p) return -ENOMEM;
    dev->p->device = dev;
    klist_init(&dev->p->klist_children, klist_children_get, klist_children_put);
    INIT_LIST_HEAD(&dev->p->deferred_probe);
    return 0;
}

int device_add(device* dev) {
    // Held for the length of the call and dropped at done, on success and failure alike. After a
    // failure the caller still owns its own reference and has to drop it with put_device.
    dev = get_device(dev);
    if (!dev) return -EINVAL;
    int error = 0;
    device* parent = nullptr;
    kobject* kobj;
    if (!dev->p) {
        error = device_private_init(dev);
        if (error) goto done;
    }
    if (dev->init_name) {
        error = dev_set_name(dev, "%s", dev->init_name);
        // The kobject carries the name from here on, so init_name is used once.
        dev->init_name = nullptr;
        if (error) goto name_error;
    }
    if (!dev_name(dev) && dev->bus && dev->bus->dev_name) {
        // A bus dev_name of "container" and an id of 3 give "container3".
        error = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
        if (error) goto name_error;
    }
    if (!dev_name(dev)) {
        error = -EINVAL;
        goto name_error;
    }

    // This reference on the parent lasts while the device is added; device_del drops it.
    parent = get_device(dev->parent);
    kobj = get_device_parent(dev, parent);
    if (kobj) dev->kobj.parent = kobj;

    error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
    if (error) goto kobj_error;

    error = device_create_file(dev, &dev_attr_uevent);
    if (error) goto attr_error;
    error = device_add_class_symlinks(dev);
    if (error) goto symlink_error;
    error = device_add_attrs(dev);
    if (error) goto attrs_error;
    // The device joins the bus after its attributes are made, so a driver bound through the bus
    // finds them in place.
    error = bus_add_device(dev);
    if (error) goto bus_error;
    error = dpm_sysfs_add(dev);
    if (error) goto dpm_error;
    error = device_add_devt_files(dev);
    if (error) goto devt_error;
    device_pm_add(dev);
    // A device without its devtmpfs node is still usable, so a failure here does not fail the add.
    if (MAJOR(dev->devt)) ignore_result(devtmpfs_create_node(dev));

    if (dev->bus) bus_notify(dev->bus, BUS_EV_ADD_DEVICE, dev);
    // Sent when files, links and node are there for user space to look at, and before probing, so
    // that the add event comes ahead of events the driver causes.
    kobject_uevent(&dev->kobj, KOBJ_ADD);
    // No result is checked: a device that finds no driver stays added.
    bus_probe_device(dev);
    // From here on, device_for_each_child and device_find_child on the parent can see the device.
    if (parent) klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);
    if (dev->class_) {
        // The mutex spans both the listing and the calls, so joining the class is one step for
        // others who take it. The add_dev callbacks run with it held and must not take it again.
        mutex_guard guard(&dev->class_->p->mutex);
        klist_add_tail(&dev->knode_class, &dev->class_->p->klist_devices);
        class_interface* intf;
        list_for_each_entry(intf, &dev->class_->p->interfaces, node) {
            if (intf->add_dev) intf->add_dev(dev, intf);
        }
    }
done:
    put_device(dev);
    return error;

// Entered at the label for the last step that succeeded and falling through to the earlier ones. A
// new step above needs its undo at the mirrored place here.
devt_error:
    dpm_sysfs_remove(dev);
dpm_error:
    bus_remove_device(dev);
bus_error:
    device_remove_attrs(dev);
attrs_error:
    device_remove_class_symlinks(dev);
symlink_error:
    device_remove_file(dev, &dev_attr_uevent);
attr_error:
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    kobject_del(&dev->kobj);
kobj_error:
    cleanup_glue_dir(dev, kobj);
    put_device(parent);
name_error:
    // p is freed here and cleared, so that device_release, which frees p as well, later finds
    // null.
    kfree(dev->p);
    dev->p = nullptr;
    goto done;
}

int device_register(device* dev) {
    device_initialize(dev);
    return device_add(dev);
}

// Null passes through, so that device_add and device_move can take a reference on a parent that
// may not exist.
device* get_device(device* dev) { return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr; }

void put_device(device* dev) {
    if (dev) kobject_put(&dev->kobj);
}

void device_del(device* dev) {
    device* parent = dev->parent;
    if (dev->bus) bus_notify(dev->bus, BUS_EV_DEL_DEVICE, dev);
    dpm_sysfs_remove(dev);
    // Off the parent's list before it is taken apart, so that a walk started later does not meet
    // it half removed.
    if (parent) klist_del(&dev->p->knode_parent);
    if (MAJOR(dev->devt)) ignore_result(devtmpfs_delete_node(dev));
    device_remove_devt_files(dev);
    if (dev->class_) {
        device_remove_class_symlinks(dev);
        mutex_guard guard(&dev->class_->p->mutex);
        class_interface* intf;
        list_for_each_entry(intf, &dev->class_->p->interfaces, node) {
            // Interfaces are told while the device is still in the class's list, the mirror of
            // device_add, which lists it first and tells them after.
            if (intf->remove_dev) intf->remove_dev(dev, intf);
        }
        klist_del(&dev->knode_class);
    }
    device_remove_file(dev, &dev_attr_uevent);
    device_remove_attrs(dev);
    // The driver goes first: its remove may still use runtime PM and must
    // not miss a system sleep.
    bus_remove_device(dev);
    device_pm_remove(dev);
    driver_deferred_probe_del(dev);
    if (dev->bus) bus_notify(dev->bus, BUS_EV_REMOVED_DEVICE, dev);
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    kobject* glue = dev->kobj.parent;
    // kobject_del drops the device's hold on its directory. This extra reference keeps glue valid
    // for cleanup_glue_dir, which reads its kset.
    kobject_get(glue);
    kobject_del(&dev->kobj);
    cleanup_glue_dir(dev, glue);
    kobject_put(glue);
    // Drops the parent reference taken by device_add. parent was read at the top, before the
    // device was taken apart.
    put_device(parent);
}

void device_unregister(device* dev) {
    device_del(dev);
    // Drops the initial reference. If others still hold some, the structure lives on, out of
    // sysfs, until the last of them is put.
    put_device(dev);
}

int device_for_each_child(device* parent, void* data, int (*fn)(device* dev, void* data)) {
    // p is allocated by device_add, so a device that was not added has no list to walk and gives
    // 0. In a walk, the first nonzero result of fn stops it and is returned.
    if (!parent || !parent->p) return 0;
    klist_iter i;
    klist_iter_init(&parent->p->klist_children, &i);
    int error = 0;
    while (klist_node* n = klist_next(&i)) {
        error = fn(dev_of_knode_parent(n), data);
        if (error) break;
    }
    klist_iter_exit(&i);
    return error;
}

device* device_find_child(device* parent, void* data, int (*match)(device* dev, void* data)) {
    if (!parent || !parent->p) return nullptr;
    klist_iter i;
    klist_iter_init(&parent->p->klist_children, &i);
    device* found = nullptr;
    while (klist_node* n = klist_next(&i)) {
        device* child = dev_of_knode_parent(n);
        if (match(child, data)) {
            // The iterator's hold on the child ends with klist_iter_exit, so the caller gets a
            // reference of its own and has to put it.
            found = get_device(child);
            break;
        }
    }
    klist_iter_exit(&i);
    return found;
}

namespace {

// The groups' files are made by device_add, so they are set before it.
device* device_create_groups_vargs(class_* cls, device* parent, dev_t devt, void* drvdata,
                                   const attribute_group** groups, const char* fmt, va_list args) {
    // The class may itself be an error pointer, so a failed creation can be passed straight in.
    // The result is a device or an error pointer, never null; callers test it with IS_ERR.
    if (!cls || IS_ERR(cls)) return static_cast<device*>(ERR_PTR(-ENODEV));
    auto* dev = static_cast<device*>(kzalloc(sizeof(device), gfp_kernel));
    if (!dev) return static_cast<device*>(ERR_PTR(-ENOMEM));
    device_initialize(dev);
    dev->devt = devt;
    dev->class_ = cls;
    dev->parent = parent;
    dev->groups = groups;
    dev->release = device_create_release;
    dev_set_drvdata(dev, drvdata);
    int retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
    if (!retval) retval = device_add(dev);
    if (retval) {
        // After device_initialize the device must not be freed directly: this last put reaches
        // device_create_release through device_release and also lets go of the name.
        put_device(dev);
        return static_cast<device*>(ERR_PTR(retval));
    }
    return dev;
}

}  // namespace

device* device_create_vargs(class_* cls, device* parent, dev_t devt, void* drvdata, const char* fmt, va_list args) {
    return device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, args);
}

device* device_create(class_* cls, device* parent, dev_t devt, void* drvdata, const char* fmt, ...) {
    va_list vargs;
    va_start(vargs, fmt);
    device* dev = device_create_vargs(cls, parent, devt, drvdata, fmt, vargs);
    va_end(vargs);
    return dev;
}

device* device_create_with_groups(class_* cls, device* parent, dev_t devt, void* drvdata,
                                  const attribute_group** groups, const char* fmt, ...) {
    va_list vargs;
    va_start(vargs, fmt);
    device* dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, vargs);
    va_end(vargs);
    return dev;
}

void device_destroy(class_* cls, dev_t devt) {
    device* dev = class_find_device(cls, nullptr, &devt, dev_match_devt);
    if (dev) {
        // Drops the reference that came with the look-up. The one from creation keeps the device
        // alive until device_unregister drops it.
        put_device(dev);
        device_unregister(dev);
    }
}

device* __root_device_register(const char* name, module* owner) {
    auto* root = static_cast<root_device*>(kzalloc(sizeof(root_device), gfp_kernel));
    if (!root) return static_cast<device*>(ERR_PTR(-ENOMEM));
    if (int err = dev_set_name(&root->dev, "%s", name)) {
        // The kobject is not initialised yet, so there is no count to drop and the memory is freed
        // directly. Once device_register has run, put_device has to do it, by way of
        // root_device_release.
        kfree(root);
        return static_cast<device*>(ERR_PTR(err));
    }
    root->dev.release = root_device_release;
    if (int err = device_register(&root->dev)) {
        put_device(&root->dev);
        return static_cast<device*>(ERR_PTR(err));
    }
    // A module's root device names its module, so that user space can tell
    // whose devices hang below it.
    if (owner) {
        if (int err = sysfs_create_link(&root->dev.kobj, &owner->sysfs_node.kobj, "module")) {
            // The device is fully registered by now, so it has to be unregistered, which frees
            // root through its release.
            device_unregister(&root->dev);
            return static_cast<device*>(ERR_PTR(err));
        }
        root->owner = owner;
    }
    return &root->dev;
}

void root_device_unregister(device* dev) {
    root_device* root = to_root_device(dev);
    // Goes before device_unregister, which may free root.
    if (root->owner) sysfs_remove_link(&root->dev.kobj, "module");
    device_unregister(dev);
}

int device_rename(device* dev, const char* new_name) {
    dev = get_device(dev);
    if (!dev) return -EINVAL;
    int error = 0;
    // The class directory's link follows the name: left behind, it would
    // block a later device of the old name.
    if (dev->class_) {
        char* old_name = kstrdup(dev_name(dev), gfp_kernel);
        if (!old_name)
            error = -ENOMEM;
        else
            error = sysfs_rename_link(&dev->class_->p->subsys.kobj, &dev->kobj, old_name, new_name);
        kfree(old_name);
    }
    if (!error) error = kobject_rename(&dev->kobj, new_name);
    put_device(dev);
    return error;
}

namespace {

// A class device's "device" link follows its parent (none at the top).
int device_move_class_links(device* dev, device* old_parent, device* new_parent) {
    // Partitions have no "device" link to move, see device_add_class_symlinks.
    if (dev->type == &part_type) return 0;
    if (old_parent) sysfs_remove_link(&dev->kobj, "device");
    return new_parent ? sysfs_create_link(&dev->kobj, &new_parent->kobj, "device") : 0;
}

void device_list_move(device* dev, device* from, device* to) {
    if (from) klist_del(&dev->p->knode_parent);
    if (to) klist_add_tail(&dev->p->knode_parent, &to->p->klist_children);
    dev->parent = to;
}

}  // namespace

int device_move(device* dev, device* new_parent, dpm_order order) {
    dev = get_device(dev);
    if (!dev) return -EINVAL;
    // Held over the change of parent and of place in the power list, so that a system suspend does
    // not see the one without the other.
    device_pm_lock();
    new_parent = get_device(new_parent);
    // kobject_move replaces dev->kobj.parent, so the old one is kept for going back and for the
    // clean-up. If it is a glue directory, the reference from get_device_parent still holds it.
    kobject* old_kobj = dev->kobj.parent;
    kobject* new_kobj = get_device_parent(dev, new_parent);
    int error = kobject_move(&dev->kobj, new_kobj);
    if (error) {
        // Gives back the reference that get_device_parent took if new_kobj is a glue directory.
        cleanup_glue_dir(dev, new_kobj);
        put_device(new_parent);
        goto out;
    }
    {
        device* old_parent = dev->parent;
        device_list_move(dev, old_parent, new_parent);
        if (dev->class_) {
            error = device_move_class_links(dev, old_parent, new_parent);
            if (error) {
                // Back where it was, as far as that goes.
                ignore_result(device_move_class_links(dev, new_parent, old_parent));
                if (!kobject_move(&dev->kobj, old_kobj)) device_list_move(dev, new_parent, old_parent);
                cleanup_glue_dir(dev, new_kobj);
                put_device(new_parent);
                goto out;
            }
        }
        // System suspend walks the power list from its end, so a parent has to stand ahead of its
        // children. The caller chooses who moves: the device to just behind its parent, the parent
        // to just before the device, or the device to the end.
        switch (order) {
        case DPM_ORDER_NONE:
            break;
        case DPM_ORDER_DEV_AFTER_PARENT:
            device_pm_move_after(dev, new_parent);
            break;
        case DPM_ORDER_PARENT_BEFORE_DEV:
            device_pm_move_before(new_parent, dev);
            break;
        case DPM_ORDER_DEV_LAST:
            device_pm_move_last(dev);
            break;
        }
        // The glue directory the device left holds one reference of it
        // fewer, as if it had been deleted from there.
        cleanup_glue_dir(dev, old_kobj);
        put_device(old_parent);
    }
out:
    device_pm_unlock();
    put_device(dev);
    return error;
}

int device_create_file(device* dev, const device_attr* attr) {
    // A null device counts as success here, while device_create_bin_file gives -EINVAL for it.
    if (!dev) return 0;
    // Only a warning: the file is made all the same, and a read of it ends in -EIO from
    // dev_attr_show.
    WARN((attr->attr.mode & 0444) && !attr->show, "Attribute %s: read permission without 'show'\n", attr->attr.name);
    WARN((attr->attr.mode & 0222) && !attr->store, "Attribute %s: write permission without 'store'\n",
         attr->attr.name);
    return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(device* dev, const device_attr* attr) {
    if (dev) sysfs_remove_file(&dev->kobj, &attr->attr);
}

bool device_remove_file_self(device* dev, const device_attr* attr) {
    // For an attribute whose own method removes it. The plain removal waits for running methods to
    // finish and would wait for its own caller.
    return dev && sysfs_remove_file_self(&dev->kobj, &attr->attr);
}

int device_create_bin_file(device* dev, const bin_attribute* attr) {
    return dev ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}

void device_remove_bin_file(device* dev, const bin_attribute* attr) {
    if (dev) sysfs_remove_bin_file(&dev->kobj, attr);
}

const char* dev_driver_string(const device* dev) {
    // Read once, because the driver can be unbound meanwhile: a second read after the test could
    // give null.
    device_driver* drv = read_once(dev->driver);
    if (drv) return drv->name;
    if (dev->bus) return dev->bus->name;
    if (dev->class_) return dev->class_->name;
    return "";
}

void lock_device_hotplug() { mutex_lock(&device_hotplug_lock); }
void unlock_device_hotplug() { mutex_unlock(&device_hotplug_lock); }

// A sysfs writer never sleeps on the lock: hibernation may hold it while it
// waits for that very writer to freeze. The write is restarted instead.
int lock_device_hotplug_sysfs() {
    if (mutex_trylock(&device_hotplug_lock)) return 0;
    // A short wait before the retry; without it the restarted write would spin while the lock is
    // held.
    msleep(5);
    // The restart code is acted on in signal handling on the way back to user space, so the flag
    // is set though no signal was sent.
    set_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    return -ERESTARTNOINTR;
}

int device_offline(device* dev) {
    // Gives 0 when the device went offline or has no offline support, 1 when it already was
    // offline, and an error otherwise, such as -EBUSY for a child still online. The offline flag
    // changes only after the bus callback has succeeded.
    if (dev->offline_disabled) return -EPERM;
    int ret = device_for_each_child(dev, nullptr, device_check_offline);
    if (ret) return ret;
    device_lock(dev);
    if (device_supports_offline(dev)) {
        if (dev->offline) {
            ret = 1;
        } else {
            ret = dev->bus->offline(dev);
            if (!ret) {
                kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
                dev->offline = 1;
            }
        }
    }
    device_unlock(dev);
    return ret;
}

int device_online(device* dev) {
    // The mirror of device_offline with the same results, 1 meaning already online. It looks
    // neither at offline_disabled nor at the children.
    int ret = 0;
    device_lock(dev);
    if (device_supports_offline(dev)) {
        if (dev->offline) {
            ret = dev->bus->online(dev);
            if (!ret) {
                kobject_uevent(&dev->kobj, KOBJ_ONLINE);
                dev->offline = 0;
            }
        } else {
            ret = 1;
        }
    }
    device_unlock(dev);
    return ret;
}

const char* device_get_devnode(device* dev, u16* mode, u32* uid, u32* gid, const char** tmp) {
    *tmp = nullptr;
    // The type's name for the node comes first, then the class's, then the device's own. Whatever
    // was allocated is also stored in *tmp, which the caller frees once it is done with the
    // result; *tmp is null if the result is the device's own name.
    if (dev->type && dev->type->devnode) {
        char* s = dev->type->devnode(dev, mode, uid, gid);
        *tmp = s;
        if (s) return s;
    }
    if (dev->class_ && dev->class_->devnode) {
        char* s = dev->class_->devnode(dev, mode);
        *tmp = s;
        if (s) return s;
    }
    const char* name = dev_name(dev);
    if (!strchr(name, '!')) return name;
    // A sysfs name cannot contain '/', so '!' stands for it: the device "a!b" has the node "a/b".
    // The change is made in a copy, since the name belongs to the kobject. Null is returned only
    // if that copy fails.
    char* s = kstrdup(name, gfp_kernel);
    if (!s) return nullptr;
    for (char* c = s; *c; ++c)
        if (*c == '!') *c = '/';
    *tmp = s;
    return s;
}

long dev_uevent_show(device* dev, char* buf) {
    // The nearest kset on the way up supplies the callbacks, starting with the device's own.
    kobject* top = &dev->kobj;
    while (!top->kset && top->parent) top = top->parent;
    if (!top->kset) return 0;
    kset* ks = top->kset;
    if (!ks->uevent_ops || !ks->uevent_ops->uevent) return 0;
    // A device whose events are filtered out reads as an empty file.
    if (ks->uevent_ops->filter && !ks->uevent_ops->filter(ks, &dev->kobj)) return 0;
    auto* env = static_cast<kobj_uevent_env*>(kzalloc(sizeof(kobj_uevent_env), gfp_kernel));
    if (!env) return -ENOMEM;
    long count = 0;
    // scnprintf returns what it really wrote, so count stays below PAGE_SIZE and the room left
    // stays above 0; variables that do not fit are cut off. An error from the callback gives an
    // empty file.
    if (!ks->uevent_ops->uevent(ks, &dev->kobj, env))
        for (int i = 0; i < env->envp_idx; ++i) count += scnprintf(buf + count, PAGE_SIZE - count, "%s\n", env->envp[i]);
    kfree(env);
    return count;
}

long dev_uevent_store(device* dev, const char* buf, size_t count) {
    kobject_action action;
    // Writing an action such as "add" sends that event for the device again. An unknown action is
    // only logged, and the write still counts as done.
    if (kobject_action_type(buf, count, &action) == 0)
        kobject_uevent(&dev->kobj, action);
    else
        dev_err(dev, "uevent: unknown action-string\n");
    return count;
}

long device_show_ulong(device*, device_attr* attr, char* buf) {
    // attr is embedded in a device_var_attribute whose var points to the value. var is untyped, so
    // the attribute must be paired with the methods of its variable's real type.
    auto* ea = container_of(attr, device_var_attribute, attr);
    return snprintf(buf, PAGE_SIZE, "%lx\n", *static_cast<unsigned long*>(ea->var));
}

long device_store_ulong(device*, device_attr* attr, const char* buf, size_t size) {
    auto* ea = container_of(attr, device_var_attribute, attr);
    char* end;
    // Base 0 takes the base from the prefix: "0x1f", "037" and "31" all store 31.
    unsigned long v = simple_strtoul(buf, &end, 0);
    // Only input that does not begin with a number is refused. What follows the digits, such as
    // the newline from echo, is ignored.
    if (end == buf) return -EINVAL;
    *static_cast<unsigned long*>(ea->var) = v;
    return size;
}

long device_show_int(device*, device_attr* attr, char* buf) {
    auto* ea = container_of(attr, device_var_attribute, attr);
    return snprintf(buf, PAGE_SIZE, "%d\n", *static_cast<int*>(ea->var));
}

long device_store_int(device*, device_attr* attr, const char* buf, size_t size) {
    auto* ea = container_of(attr, device_var_attribute, attr);
    char* end;
    long v = simple_strtol(buf, &end, 0);
    if (end == buf) return -EINVAL;
    *static_cast<int*>(ea->var) = static_cast<int>(v);
    return size;
}

long device_show_bool(device*, device_attr* attr, char* buf) {
    auto* ea = container_of(attr, device_var_attribute, attr);
    return snprintf(buf, PAGE_SIZE, "%d\n", *static_cast<bool*>(ea->var));
}

long device_store_bool(device*, device_attr* attr, const char* buf, size_t size) {
    auto* ea = container_of(attr, device_var_attribute, attr);
    if (strtobool(buf, static_cast<bool*>(ea->var)) < 0) return -EINVAL;
    return size;
}

// Children go before their parents: the kset list is walked from its newest member.
void device_shutdown() {
    spin_lock(&devices_kset->list_lock);
    while (!list_empty(&devices_kset->list)) {
        device* dev = kobj_to_dev(list_last_entry(&devices_kset->list, kobject, entry));
        // Referenced while the list still holds the device, because after the unlock someone else
        // could drop the last reference.
        get_device(dev);
        device* parent = get_device(dev->parent);
        // Each pass takes one device off, which is what ends the loop. The entry is left pointing
        // to itself, so a later removal of the kobject from its kset does no harm.
        list_del_init(&dev->kobj.entry);
        // device_lock and the shutdown callbacks can sleep, which a spinlock forbids. The list may
        // change meanwhile, so each pass starts again from its tail.
        spin_unlock(&devices_kset->list_lock);
        // The parent is locked before the child; taking them the other way round could deadlock
        // with code that holds the parent while it handles its children.
        if (parent) device_lock(parent);
        device_lock(dev);
        // No runtime suspend or resume may run under or after the shutdown.
        pm_runtime_get_noresume(dev);
        ignore_result(pm_runtime_barrier(dev));
        // The bus callback takes precedence. The driver's own runs only if the bus has none.
        if (dev->bus && dev->bus->shutdown) {
            if (initcall_debug) dev_info(dev, "shutdown\n");
            dev->bus->shutdown(dev);
        } else if (dev->driver && dev->driver->shutdown) {
            if (initcall_debug) dev_info(dev, "shutdown\n");
            dev->driver->shutdown(dev);
        }
        device_unlock(dev);
        if (parent) device_unlock(parent);
        put_device(dev);
        put_device(parent);
        spin_lock(&devices_kset->list_lock);
    }
    spin_unlock(&devices_kset->list_lock);
}

int devices_init() {
    // The parent of every device directory and the list device_shutdown walks. The other three
    // hold the links by number; if one fails, those made before it are given up in reverse order.
    devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
    if (!devices_kset) return -ENOMEM;
    dev_kobj = kobject_create_and_add("dev", nullptr);
    if (dev_kobj) {
        sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
        if (sysfs_dev_block_kobj) {
            sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
            if (sysfs_dev_char_kobj) return 0;
            kobject_put(sysfs_dev_block_kobj);
        }
        kobject_put(dev_kobj);
    }
    kset_unregister(devices_kset);
    return -ENOMEM;
}

int dev_vprintk_emit(int level, const device* dev, const char* fmt, va_list args) {
    char dict[128];
    // The dictionary travels with the record beside its text. With a length of 0 a null pointer is
    // passed instead, and the line is still logged.
    size_t len = dev_log_dict(dev, dict, sizeof(dict));
    return vprintk_emit(0, level, len ? dict : nullptr, len, fmt, args);
}

int dev_printk_emit(int level, const device* dev, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int r = dev_vprintk_emit(level, dev, fmt, args);
    va_end(args);
    return r;
}

int dev_printk(const char* level, const device* dev, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int r = dev_vprintk(level, dev, fmt, args);
    va_end(args);
    return r;
}

// Each function opens a va_list of its own, as a variadic function cannot hand its arguments on to
// another directly. dev_vprintk then does the work, including for a null device.
#define DEFINE_DEV_LEVEL(fn, level)                        \
    int fn(const device* dev, const char* fmt, ...) {      \
        va_list args;                                      \
        va_start(args, fmt);                               \
        int r = dev_vprintk(level, dev, fmt, args);        \
        va_end(args);                                      \
        return r;                                          \
    }
DEFINE_DEV_LEVEL(dev_emerg, KERN_EMERG)
DEFINE_DEV_LEVEL(dev_alert, KERN_ALERT)
DEFINE_DEV_LEVEL(dev_crit, KERN_CRIT)
DEFINE_DEV_LEVEL(dev_err, KERN_ERR)
DEFINE_DEV_LEVEL(dev_warn, KERN_WARNING)
DEFINE_DEV_LEVEL(dev_notice, KERN_NOTICE)
DEFINE_DEV_LEVEL(_dev_info, KERN_INFO)
