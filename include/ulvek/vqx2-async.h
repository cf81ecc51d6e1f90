// Pairing a video bridge with the components it awaits when different
// drivers probe them in any order: the bridge lists what it waits for in a
// notifier, component drivers register their sub-devices as they probe, and
// whichever comes second binds them.
#pragma once

#include <ulvek/list.h>
#include <ulvek/vqx2-subdev.h>

struct device;
struct vqx2_async_notifier;

enum : u32 { VQX2_ASYNC_MATCH_CUSTOM = 0, VQX2_ASYNC_MATCH_DEVNAME = 1, VQX2_ASYNC_MATCH_I2C = 2,
             VQX2_ASYNC_MATCH_OF = 3 };
constexpr unsigned VQX2_MAX_SUBDEVS = 128;

// How the bridge recognises one component.
struct vqx2_async_match {
    u32 match_kind;
    union {
        struct {
            bool (*match)(device* dev, vqx2_async_match* asd);
            void* priv;
        } custom;
        struct {
            const char* name;
        } device_name;
        struct {
            int adapter_id;
            u16 address;
        } i2c;
        struct {
            const void* node;
        } of;
    } match;
    list_link list;  // in the notifier's pending list
};

struct vqx2_async_notifier {
    unsigned wanted_count;
    vqx2_async_match** subdevs;
    vqx2_device* vqx2_dev;
    list_link pending;
    list_link bound_list;
    list_link list;
    int (*on_bound)(vqx2_async_notifier* n, vqx2_subdev* sd, vqx2_async_match* asd);
    int (*on_complete)(vqx2_async_notifier* n);
    void (*on_unbind)(vqx2_async_notifier* n, vqx2_subdev* sd, vqx2_async_match* asd);
};

extern "C" {
int vqx2_async_notifier_register(vqx2_device* vqx2_dev, vqx2_async_notifier* notifier);
void vqx2_async_notifier_unregister(vqx2_async_notifier* notifier);
int vqx2_async_register_subdev(vqx2_subdev* sd);
void vqx2_async_unregister_subdev(vqx2_subdev* sd);
}
