// The firmware loader: named images read from the root file system.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/gfp.h>
#include <ulvek/types.h>

struct device;
struct module;
struct page;

struct firmware {
    size_t size;
    const u8* data;
    page** pages;
    void* priv;  // the shared buffer
};

extern "C" {
__must_check int request_firmware(const firmware** fw, const char* name, device* dev);
__must_check int request_firmware_direct(const firmware** fw, const char* name, device* dev);
__must_check int request_firmware_nowait(module* mod, bool uevent, const char* name, device* dev, gfp_t gfp,
                                         void* context, void (*cont)(const firmware* fw, void* context));
void release_firmware(const firmware* fw);
// The root file system is mounted: asynchronous requests that found no
// image before it search again, and deferred probes are retried. Until
// then firmware_root_pending() is true, and a probe that finds no image
// may defer rather than fail.
void firmware_root_ready();
bool firmware_root_pending();
// The "firmware_class.path" parameter: a directory searched before the fixed ones.
int firmware_class_set_path(const char* val);
}
