// Files of a driver's own directory (/sys/bus/<bus>/drivers/<name>/<file>).
#pragma once

#include <ulvek/device.h>

struct driver_attribute {
    attribute attr;
    long (*show)(device_driver* drv, char* buf);
    long (*store)(device_driver* drv, const char* buf, size_t count);
};

__must_check int driver_create_file(device_driver* drv, const driver_attribute* attr);
void driver_remove_file(device_driver* drv, const driver_attribute* attr);
