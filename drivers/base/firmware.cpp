// /sys/firmware: the directory firmware interfaces hang from.
#include <ulvek/device.h>
#include <ulvek/errno.h>

kobject* firmware_kobj;

int firmware_init() {
    firmware_kobj = kobject_create_and_add("firmware", nullptr);
    return firmware_kobj ? 0 : -ENOMEM;
}
