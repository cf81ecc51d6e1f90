// The driver core's start-up: the roots every bus, class and device hangs from.
#include <ulvek/device.h>
#include <ulvek/printk.h>

#include "base.h"

void driver_init() {
    // devtmpfs failing leaves /dev to user space; the device core goes on.
    ignore_result(devtmpfs_init());
    int err = devices_init();
    if (!err) err = buses_init();
    if (!err) err = classes_init();
    if (!err) err = firmware_init();
    if (!err) err = platform_bus_init();
    if (!err) err = cpu_dev_init();  // stops the system on failure
    // A missing container subsystem is logged by its own start-up.
    if (!err) ignore_result(container_dev_init());
    if (err) printk(KERN_ERR "driver core: start-up failed (%d)\n", err);
}
