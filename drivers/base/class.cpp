// Classes: devices grouped by what they do (tty, mem, misc ...), with their
// device list, interfaces and iteration.
#include <asm/page.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>

#include "base.h"

namespace {

// Registers device classes under /sys/class and lets callers walk and search the devices of a
// class or attach interfaces to it. __class_register ties the caller's class_ to a private
// subsys_priv, each pointing at the other, and the reference count of the embedded kset decides
// when the private part is freed. Device walks use a klist iterator that keeps the current device
// alive, while a mutex guards the interface list. classes_init has to run first, since registered
// and compatibility classes both hang below class_kset.
constinit kset* class_kset;

// Runs when the last reference to the class's kobject is dropped. The callback may free cls
// itself, as class_create_release does, so cls is not touched after it; without a callback the
// class_ stays with its owner.
void class_release(kobject* kobj) {
    subsys_priv* cp = to_subsys_private(kobj);
    class_* cls = cp->class_;
    if (cls->class_release) cls->class_release(cls);
    kfree(cp);
}

const struct kobj_ns_ops* class_child_ns_type(kobject* kobj) { return to_subsys_private(kobj)->class_->ns_type; }

// An attribute without a handler for the requested direction fails with -EIO, here and in the
// store method.
long class_attr_show(kobject* kobj, attribute* attr, char* buf) {
    auto* ca = container_of(attr, class_attr, attr);
    return ca->show ? ca->show(to_subsys_private(kobj)->class_, ca, buf) : -EIO;
}

long class_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count) {
    auto* ca = container_of(attr, class_attr, attr);
    return ca->store ? ca->store(to_subsys_private(kobj)->class_, ca, buf, count) : -EIO;
}

const sysfs_ops class_sysfs_ops = {class_attr_show, class_attr_store};
const kobj_type class_ktype = {class_release, &class_sysfs_ops, nullptr, class_child_ns_type, nullptr};

// A listed device holds one reference for its node. klist drops it once the node is off the list
// and no iterator rests on it, so a device can't vanish in the middle of a walk.
void klist_class_dev_get(klist_node* n) { get_device(container_of(n, device, knode_class)); }
void klist_class_dev_put(klist_node* n) { put_device(container_of(n, device, knode_class)); }

void class_create_release(class_* cls) { kfree(cls); }

void remove_class_attrs(class_* cls) {
    if (!cls->class_attrs) return;
    // The array has no count; an entry with a null name ends it.
    for (int i = 0; cls->class_attrs[i].attr.name; i++) class_remove_file(cls, &cls->class_attrs[i]);
}

// In array order; on a failure those made are taken away again.
int add_class_attrs(class_* cls) {
    if (!cls->class_attrs) return 0;
    for (int i = 0; cls->class_attrs[i].attr.name; i++) {
        int error = class_create_file(cls, &cls->class_attrs[i]);
        if (error) {
            while (--i >= 0) class_remove_file(cls, &cls->class_attrs[i]);
            return error;
        }
    }
    return 0;
}

// A null class is refused quietly, while one that has no private part yet also logs a warning
// naming the caller.
bool class_ready(class_* cls, const char* caller) {
    if (!cls) return false;
    if (!cls->p) {
        WARN(1, "%s called for class '%s' before it was initialized", caller, cls->name);
        return false;
    }
    return true;
}

}  // namespace

int __class_register(class_* cls, void*) {
    auto* cp = static_cast<subsys_priv*>(kzalloc(sizeof(subsys_priv), gfp_kernel));
    if (!cp) return -ENOMEM;
    klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
    INIT_LIST_HEAD(&cp->interfaces);
    kset_init(&cp->glue_dirs);
    __mutex_init(&cp->mutex, "subsys mutex", nullptr);
    int error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
    if (error) {
        // The kobject isn't registered yet, so the memory is freed directly and not through
        // class_release.
        kfree(cp);
        return error;
    }
    if (!cls->dev_kobj) cls->dev_kobj = sysfs_dev_char_kobj;
    cp->subsys.kobj.kset = class_kset;
    cp->subsys.kobj.ktype = &class_ktype;
    // Both links are set before kset_register, because the kobject's callbacks reach the class
    // through cp->class_ as soon as it is live.
    cp->class_ = cls;
    cls->p = cp;
    error = kset_register(&cp->subsys);
    if (error) {
        kfree_const(cp->subsys.kobj.name);
        kfree(cp);
        // __class_create takes a null p to mean the class was never registered, and then frees it
        // directly.
        cls->p = nullptr;
        return error;
    }
    // A failing attribute leaves the class registered, without attributes.
    return add_class_attrs(cls);
}

// Attributes go first, while the directory still exists. The kset call may drop the last reference
// and free the private part, and for a created class cls as well, so cls must not be used
// afterwards.
void class_unregister(class_* cls) {
    remove_class_attrs(cls);
    kset_unregister(&cls->p->subsys);
}

// Only cls is checked; the class must already be registered, as p is followed without a test.
int class_create_file_ns(class_* cls, const class_attr* attr, const void* ns) {
    return cls ? sysfs_create_file_ns(&cls->p->subsys.kobj, &attr->attr, ns) : -EINVAL;
}

void class_remove_file_ns(class_* cls, const class_attr* attr, const void* ns) {
    if (cls) sysfs_remove_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

long show_class_attr_string(class_*, class_attr* attr, char* buf) {
    auto* cs = container_of(attr, class_attr_string, attr);
    return snprintf(buf, PAGE_SIZE, "%s\n", cs->str);
}

class_* __class_create(module* owner, const char* name, void* key) {
    auto* cls = static_cast<class_*>(kzalloc(sizeof(class_), gfp_kernel));
    if (!cls) return static_cast<class_*>(ERR_PTR(-ENOMEM));
    // Only the pointer is stored, so the caller's string must live as long as the class.
    cls->name = name;
    cls->owner = owner;
    // Hands the allocation to the kobject: after registration cls is freed by class_release, not
    // by a direct kfree.
    cls->class_release = class_create_release;
    int retval = __class_register(cls, key);
    if (retval) {
        // Registered but for its attributes: the directory's release frees it.
        if (cls->p)
            class_unregister(cls);
        else
            kfree(cls);
        return static_cast<class_*>(ERR_PTR(retval));
    }
    return cls;
}

void class_destroy(class_* cls) {
    // Accepts the error pointer that a failed __class_create returns, so callers need not filter
    // it out.
    if (!cls || IS_ERR(cls)) return;
    class_unregister(cls);
}

// A given start device is not visited itself; the walk begins with the one after it. A null start
// begins at the head, and a null type matches all devices.
void class_dev_iter_init(class_dev_iter* iter, class_* cls, device* start, const device_type* type) {
    klist_iter_init_node(&cls->p->klist_devices, &iter->ki, start ? &start->knode_class : nullptr);
    iter->type = type;
}

// Stepping on lets go of the previous device, so a caller that wants to keep one must take its own
// reference first.
device* class_dev_iter_next(class_dev_iter* iter) {
    for (;;) {
        klist_node* n = klist_next(&iter->ki);
        if (!n) return nullptr;
        device* dev = container_of(n, device, knode_class);
        if (!iter->type || iter->type == dev->type) return dev;
    }
}

// Needed when a walk stops early: the iterator still holds the current node, and without this a
// removed device would not be released.
void class_dev_iter_exit(class_dev_iter* iter) { klist_iter_exit(&iter->ki); }

// The first nonzero value from fn ends the walk and is returned; an empty class gives 0.
int class_for_each_device(class_* cls, device* start, void* data, int (*fn)(device* dev, void* data)) {
    if (!class_ready(cls, "class_for_each_device")) return -EINVAL;
    class_dev_iter iter;
    class_dev_iter_init(&iter, cls, start, nullptr);
    int error = 0;
    while (device* dev = class_dev_iter_next(&iter)) {
        error = fn(dev, data);
        if (error) break;
    }
    class_dev_iter_exit(&iter);
    return error;
}

device* class_find_device(class_* cls, device* start, const void* data, int (*match)(device* dev, const void* data)) {
    if (!class_ready(cls, "class_find_device")) return nullptr;
    class_dev_iter iter;
    class_dev_iter_init(&iter, cls, start, nullptr);
    device* dev;
    while ((dev = class_dev_iter_next(&iter))) {
        if (match(dev, data)) {
            // Taken before the iterator lets go of the device. The caller owns this reference and
            // must drop it with put_device.
            get_device(dev);
            break;
        }
    }
    class_dev_iter_exit(&iter);
    return dev;
}

int class_interface_register(class_interface* intf) {
    if (!intf || !intf->class_) return -ENODEV;
    class_* parent = intf->class_;
    kset_get(&parent->p->subsys);  // held while the interface is registered
    // Covers both the list insertion and the walk, so registering and unregistering interfaces of
    // one class can't interleave.
    mutex_guard guard(&parent->p->mutex);
    list_add_tail(&intf->node, &parent->p->interfaces);
    // Devices already in the class are reported to the new interface at once, so it doesn't matter
    // whether they came before it.
    if (intf->add_dev) {
        class_dev_iter iter;
        class_dev_iter_init(&iter, parent, nullptr, nullptr);
        while (device* dev = class_dev_iter_next(&iter)) intf->add_dev(dev, intf);
        class_dev_iter_exit(&iter);
    }
    return 0;
}

void class_interface_unregister(class_interface* intf) {
    if (!intf || !intf->class_) return;
    class_* parent = intf->class_;
    {
        // The inner block releases the mutex before kset_put, which may drop the last reference
        // and free the subsys_priv that contains the mutex.
        mutex_guard guard(&parent->p->mutex);
        list_del_init(&intf->node);
        if (intf->remove_dev) {
            class_dev_iter iter;
            class_dev_iter_init(&iter, parent, nullptr, nullptr);
            while (device* dev = class_dev_iter_next(&iter)) intf->remove_dev(dev, intf);
            class_dev_iter_exit(&iter);
        }
    }
    kset_put(&parent->p->subsys);
}

int classes_init() {
    class_kset = kset_create_and_add("class", nullptr, nullptr);
    return class_kset ? 0 : -ENOMEM;
}

// A compatibility class: a bare directory under /sys/class holding links to
// devices that now live elsewhere, so that old paths keep working.
struct class_compat {
    kobject* kobj;
};

class_compat* class_compat_register(const char* name) {
    auto* cls = static_cast<class_compat*>(kmalloc(sizeof(class_compat), GFP_KERNEL));
    if (!cls) return nullptr;
    // Needs class_kset, so classes_init must have succeeded. A failure here looks the same to the
    // caller as running out of memory: null.
    cls->kobj = kobject_create_and_add(name, &class_kset->kobj);
    if (!cls->kobj) {
        kfree(cls);
        return nullptr;
    }
    return cls;
}

void class_compat_unregister(class_compat* cls) {
    // Drops the reference taken at creation; the wrapper is not part of the kobject and is freed
    // separately.
    kobject_put(cls->kobj);
    kfree(cls);
}

// The link is named after the device; a "device" link beside it points at
// `device_link` when given.
int class_compat_create_link(class_compat* cls, device* dev, device* device_link) {
    // This link sits in the class directory, while the "device" link goes into the device's own
    // directory.
    int err = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
    if (err) return err;
    if (device_link) {
        err = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
        // Undoes the first link, so a failed call leaves neither behind.
        if (err) sysfs_remove_link(cls->kobj, dev_name(dev));
    }
    return err;
}

void class_compat_remove_link(class_compat* cls, device* dev, device* device_link) {
    // Only tested for null: pass it exactly when it was given at creation, or the "device" link is
    // left in place.
    if (device_link) sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(cls->kobj, dev_name(dev));
}
