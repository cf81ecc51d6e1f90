// The driver core.
#include <ulvek/device.h>

// Filled by the driver core: buses, classes and the device tree of the box.
void driver_init() {}
