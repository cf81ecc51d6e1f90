// Attribute containers: companion class devices for the devices each
// registered container's match accepts.
#include <ulvek/attribute_container.h>
#include <ulvek/errno.h>
#include <ulvek/mutex.h>
#include <ulvek/slab.h>

namespace {

// One class device of a container.
struct internal_container {
    klist_node node;
    attribute_container* cont;
    device classdev;
};

internal_container* ic_of(device* classdev) { return container_of(classdev, internal_container, classdev); }
internal_container* ic_of_node(klist_node* n) { return container_of(n, internal_container, node); }

// A class device lives while an iteration holds its node.
void internal_container_klist_get(klist_node* n) { get_device(&ic_of_node(n)->classdev); }
void internal_container_klist_put(klist_node* n) { put_device(&ic_of_node(n)->classdev); }

constinit list_link attribute_container_list = LIST_HEAD_INIT(attribute_container_list);
constinit DEFINE_MUTEX(attribute_container_mutex);  // guards: attribute_container_list and every walk of it

void attribute_container_release(device* classdev) {
    internal_container* ic = ic_of(classdev);
    device* dev = classdev->parent;
    kfree(ic);
    put_device(dev);
}

bool serves(attribute_container* cont, device* dev) { return cont->match(cont, dev); }

}  // namespace

attribute_container* attribute_container_classdev_to_container(device* classdev) { return ic_of(classdev)->cont; }

int attribute_container_register(attribute_container* cont) {
    INIT_LIST_HEAD(&cont->node);
    klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
    mutex_guard guard(&attribute_container_mutex);
    list_add_tail(&cont->node, &attribute_container_list);
    return 0;
}

int attribute_container_unregister(attribute_container* cont) {
    mutex_guard guard(&attribute_container_mutex);
    spin_lock(&cont->containers.lock);
    bool busy = !list_empty(&cont->containers.list);
    spin_unlock(&cont->containers.lock);
    if (busy) return -EBUSY;
    list_del(&cont->node);
    return 0;
}

void attribute_container_add_device(device* dev, attribute_container_fn fn) {
    mutex_guard guard(&attribute_container_mutex);
    attribute_container* cont;
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (attribute_container_no_classdevs(cont) || !serves(cont, dev)) continue;
        auto* ic = static_cast<internal_container*>(kzalloc(sizeof(internal_container), gfp_kernel));
        if (!ic) {
            dev_err(dev, "failed to allocate class container\n");
            continue;
        }
        ic->cont = cont;
        device_initialize(&ic->classdev);
        ic->classdev.parent = get_device(dev);
        ic->classdev.class_ = cont->cls;
        cont->cls->dev_release = attribute_container_release;
        if (dev_set_name(&ic->classdev, "%s", dev_name(dev))) {
            put_device(&ic->classdev);
            continue;
        }
        if (fn)
            fn(cont, dev, &ic->classdev);
        else
            ignore_result(attribute_container_add_class_device(&ic->classdev));
        klist_add_tail(&ic->node, &cont->containers);
    }
}

void attribute_container_create_device(device* dev, attribute_container_fn fn) {
    attribute_container_add_device(dev, fn);
}

void attribute_container_remove_device(device* dev, void (*fn)(attribute_container*, device*, device*)) {
    mutex_guard guard(&attribute_container_mutex);
    attribute_container* cont;
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (attribute_container_no_classdevs(cont) || !serves(cont, dev)) continue;
        klist_iter iter;
        klist_iter_init(&cont->containers, &iter);
        while (klist_node* n = klist_next(&iter)) {
            internal_container* ic = ic_of_node(n);
            if (ic->classdev.parent != dev) continue;
            klist_del(&ic->node);
            if (fn) {
                fn(cont, dev, &ic->classdev);
            } else {
                attribute_container_remove_attrs(&ic->classdev);
                device_unregister(&ic->classdev);
            }
        }
        klist_iter_exit(&iter);
    }
}

void attribute_container_device_trigger(device* dev, attribute_container_fn fn) {
    mutex_guard guard(&attribute_container_mutex);
    attribute_container* cont;
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (!serves(cont, dev)) continue;
        if (attribute_container_no_classdevs(cont)) {
            fn(cont, dev, nullptr);
            continue;
        }
        klist_iter iter;
        klist_iter_init(&cont->containers, &iter);
        while (klist_node* n = klist_next(&iter)) {
            internal_container* ic = ic_of_node(n);
            if (ic->classdev.parent == dev) fn(cont, dev, &ic->classdev);
        }
        klist_iter_exit(&iter);
    }
}

void attribute_container_trigger(device* dev, int (*fn)(attribute_container*, device*)) {
    mutex_guard guard(&attribute_container_mutex);
    attribute_container* cont;
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (serves(cont, dev)) fn(cont, dev);
    }
}

int attribute_container_add_attrs(device* classdev) {
    attribute_container* cont = attribute_container_classdev_to_container(classdev);
    if (!cont->attrs && !cont->grp) return 0;
    if (cont->grp) return sysfs_create_group(&classdev->kobj, cont->grp);
    for (device_attr** a = cont->attrs; *a; ++a) {
        if (int error = device_create_file(classdev, *a)) return error;
    }
    return 0;
}

int attribute_container_add_class_device(device* classdev) {
    if (int error = device_add(classdev)) return error;
    return attribute_container_add_attrs(classdev);
}

int attribute_container_add_class_device_adapter(attribute_container*, device*, device* classdev) {
    return attribute_container_add_class_device(classdev);
}

void attribute_container_remove_attrs(device* classdev) {
    attribute_container* cont = attribute_container_classdev_to_container(classdev);
    if (!cont->attrs && !cont->grp) return;
    if (cont->grp) {
        sysfs_remove_group(&classdev->kobj, cont->grp);
        return;
    }
    for (device_attr** a = cont->attrs; *a; ++a) device_remove_file(classdev, *a);
}

void attribute_container_class_device_del(device* classdev) {
    attribute_container_remove_attrs(classdev);
    device_del(classdev);
}

device* attribute_container_find_class_device(attribute_container* cont, device* dev) {
    device* found = nullptr;
    klist_iter iter;
    klist_iter_init(&cont->containers, &iter);
    while (klist_node* n = klist_next(&iter)) {
        internal_container* ic = ic_of_node(n);
        if (ic->classdev.parent == dev) {
            found = &ic->classdev;
            break;
        }
    }
    klist_iter_exit(&iter);
    return found;
}
