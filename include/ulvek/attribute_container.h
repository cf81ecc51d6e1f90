// Attribute containers: a class of their own attached to devices of another
// subsystem. For every device the match accepts, the container keeps a
// companion class device under it, named like it, carrying its attributes.
#pragma once

#include <ulvek/device.h>
#include <ulvek/klist.h>
#include <ulvek/list.h>

struct attribute_container {
    list_link node;
    klist containers;  // class devices
    class_* cls;
    const attribute_group* grp;
    device_attr** attrs;
    int (*match)(attribute_container* cont, device* dev);
    unsigned long flags;
};

constexpr unsigned long ATTRIBUTE_CONTAINER_NO_CLASSDEVS = 0x1;

static inline bool attribute_container_no_classdevs(const attribute_container* cont) {
    return cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

using attribute_container_fn = int (*)(attribute_container* cont, device* dev, device* classdev);

extern "C" {
int attribute_container_register(attribute_container* cont);
__must_check int attribute_container_unregister(attribute_container* cont);
void attribute_container_create_device(device* dev, attribute_container_fn fn);
void attribute_container_add_device(device* dev, attribute_container_fn fn);
void attribute_container_remove_device(device* dev, void (*fn)(attribute_container* cont, device* dev,
                                                               device* classdev));
void attribute_container_device_trigger(device* dev, attribute_container_fn fn);
void attribute_container_trigger(device* dev, int (*fn)(attribute_container* cont, device* dev));
__must_check int attribute_container_add_attrs(device* classdev);
__must_check int attribute_container_add_class_device(device* classdev);
int attribute_container_add_class_device_adapter(attribute_container* cont, device* dev, device* classdev);
void attribute_container_remove_attrs(device* classdev);
void attribute_container_class_device_del(device* classdev);
attribute_container* attribute_container_classdev_to_container(device* classdev);
device* attribute_container_find_class_device(attribute_container* cont, device* dev);
}
