// Transport classes: a class plus set-up, configure and remove callbacks,
// whose container keeps the transport attributes of a host bus's devices.
// An anonymous transport class has the callbacks but no class devices.
#pragma once

#include <ulvek/attribute_container.h>

struct transport_class {
    class_ cls;
    int (*setup)(transport_class* tclass, attribute_container* cont, device* dev);
    int (*configure)(transport_class* tclass, attribute_container* cont, device* dev);
    int (*remove)(transport_class* tclass, attribute_container* cont, device* dev);
};

struct anon_transport_class {
    transport_class tclass;
    attribute_container container;
};

struct transport_container {
    attribute_container ac;
    const attribute_group* statistics;
};

extern "C" {
__must_check int transport_class_register(transport_class* tclass);
void transport_class_unregister(transport_class* tclass);
__must_check int anon_transport_class_register(anon_transport_class* atc);
void anon_transport_class_unregister(anon_transport_class* atc);
// A device's life with its transports, in this order.
void transport_setup_device(device* dev);
void transport_add_device(device* dev);
void transport_configure_device(device* dev);
void transport_remove_device(device* dev);
void transport_destroy_device(device* dev);
}

static inline int transport_container_register(transport_container* tc) {
    return attribute_container_register(&tc->ac);
}
static inline int transport_container_unregister(transport_container* tc) {
    return attribute_container_unregister(&tc->ac);
}
static inline void transport_register_device(device* dev) {
    transport_setup_device(dev);
    transport_add_device(dev);
}
static inline void transport_unregister_device(device* dev) {
    transport_remove_device(dev);
    transport_destroy_device(dev);
}
