// Misc devices: small character devices sharing major 10, one minor each.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/list.h>
#include <ulvek/types.h>

struct device;
struct file_operations;

constexpr int MISC_MAJOR = 10;
constexpr int MISC_DYNAMIC_MINOR = 255;
constexpr int HWRNG_MINOR = 183;

struct miscdevice {
    int minor;  // fixed, or MISC_DYNAMIC_MINOR; the assigned one after registration
    const char* name;
    const file_operations* fops;
    list_link list;
    device* parent;
    device* this_device;
    const char* nodename;  // path below /dev, or null for the name
    u16 mode;              // node mode, 0 for the default
};

extern "C" {
__must_check int misc_register(miscdevice* misc);
int misc_deregister(miscdevice* misc);
}
