// The USB device of a name such as "1-1.1" on the bus, or none; the
// reference the lookup took is dropped, as the suites only read it.
#pragma once
#include <ulvek/usb/hcd.h>

#include "drivers/usb/core/core.h"

inline usb_device* find_usb(const char* name) {
    device* dev = bus_find_device_by_name(&usb_bus_type, nullptr, name);
    if (!dev) return nullptr;
    put_device(dev);
    return to_usb_device(dev);
}
