// Transport classes over attribute containers: each step of a host device's
// life runs the matching callbacks of every transport that serves it.
#include <ulvek/transport_class.h>

namespace {

// Fans the life steps of a device out to the transport classes whose attribute containers match
// it. The five entry points at the end form one sequence: setup, add, configure, remove, destroy;
// each hands a callback to the container layer, which calls it with the container and its class
// device. The callbacks find the transport class and the optional statistics group by
// container_of. Anonymous classes have no class device, so the callbacks that would touch one test
// for that first.
transport_class* tclass_of(attribute_container* cont) { return container_of(cont->cls, transport_class, cls); }
transport_container* tcont_of(attribute_container* cont) { return container_of(cont, transport_container, ac); }

int anon_transport_dummy_function(transport_class*, attribute_container*, device*) { return 0; }
// The address of the dummy is the mark of an anonymous class, so its remove must not be replaced
// after anon_transport_class_register.
bool is_anon(transport_class* tclass) { return tclass->remove == anon_transport_dummy_function; }

int transport_setup_classdev(attribute_container* cont, device* dev, device*) {
    transport_class* tclass = tclass_of(cont);
    if (tclass->setup) tclass->setup(tclass, cont, dev);
    return 0;
}

// An anonymous container is triggered without a class device: nothing to add.
int transport_add_class_device(attribute_container* cont, device*, device* classdev) {
    if (!classdev) return 0;
    int error = attribute_container_add_class_device(classdev);
    transport_container* tcont = tcont_of(cont);
    if (!error && tcont->statistics) error = sysfs_create_group(&classdev->kobj, tcont->statistics);
    return error;
}

int transport_configure(attribute_container* cont, device* dev, device*) {
    transport_class* tclass = tclass_of(cont);
    if (tclass->configure) tclass->configure(tclass, cont, dev);
    return 0;
}

int transport_remove_classdev(attribute_container* cont, device* dev, device* classdev) {
    transport_class* tclass = tclass_of(cont);
    if (tclass->remove) tclass->remove(tclass, cont, dev);
    // An anonymous class has no class device, so classdev is not touched for it. Otherwise the
    // statistics group goes while the kobject is still registered.
    if (!is_anon(tclass)) {
        transport_container* tcont = tcont_of(cont);
        if (tcont->statistics) sysfs_remove_group(&classdev->kobj, tcont->statistics);
        attribute_container_class_device_del(classdev);
    }
    return 0;
}

// Drops the reference only; transport_remove_classdev has already deleted the device.
void transport_destroy_classdev(attribute_container* cont, device*, device* classdev) {
    if (!is_anon(tclass_of(cont))) put_device(classdev);
}

}  // namespace

int transport_class_register(transport_class* tclass) { return class_register(&tclass->cls); }
void transport_class_unregister(transport_class* tclass) { class_unregister(&tclass->cls); }

int anon_transport_class_register(anon_transport_class* atc) {
    atc->container.cls = &atc->tclass.cls;
    // Tells the container layer to create no class devices; it must be set before the registration
    // below, which makes the container live.
    atc->container.flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
    int error = attribute_container_register(&atc->container);
    if (error) return error;
    atc->tclass.setup = anon_transport_dummy_function;
    atc->tclass.remove = anon_transport_dummy_function;
    return 0;
}

void anon_transport_class_unregister(anon_transport_class* atc) {
    ignore_result(attribute_container_unregister(&atc->container));
}

void transport_setup_device(device* dev) { attribute_container_add_device(dev, transport_setup_classdev); }
void transport_add_device(device* dev) { attribute_container_device_trigger(dev, transport_add_class_device); }
void transport_configure_device(device* dev) { attribute_container_device_trigger(dev, transport_configure); }
void transport_remove_device(device* dev) { attribute_container_device_trigger(dev, transport_remove_classdev); }
void transport_destroy_device(device* dev) { attribute_container_remove_device(dev, transport_destroy_classdev); }
