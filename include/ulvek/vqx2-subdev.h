// Sub-devices: the components (tuners, decoders, sensors) a video driver
// controls, and the nodes through which user space reaches them.
#pragma once

#include <ulvek/vqx2-dev.h>

struct module;
struct vqx2_subdev;

constexpr u32 VQX2_SUBDEV_FL_IS_I2C = 0x1, VQX2_SUBDEV_FL_IS_SPI = 0x2, VQX2_SUBDEV_FL_HAS_DEVNODE = 0x4,
              VQX2_SUBDEV_FL_HAS_EVENTS = 0x8;

// The core operations; the core calls log_status, ioctl and the event slots.
struct vqx2_subdev_core_ops {
    int (*log_status)(vqx2_subdev* sd);
    void* bridge_slots[12];
    long (*ioctl)(vqx2_subdev* sd, unsigned cmd, void* arg);
    void* bridge_slots2[2];
    int (*subscribe_event)(vqx2_subdev* sd, vqx2_fh* fh, const vqx2_event_subscription* sub);
    int (*unsubscribe_event)(vqx2_subdev* sd, vqx2_fh* fh, const vqx2_event_subscription* sub);
};
static_assert(sizeof(vqx2_subdev_core_ops) == 18 * sizeof(void*));

struct vqx2_subdev_ops {
    const vqx2_subdev_core_ops* core;
    const void* tuner;
    const void* audio;
    const void* video;
    const void* vbi;
    const void* ir;
    const void* sensor;
    const void* pad;
};

struct vqx2_subdev_internal_ops {
    int (*registered)(vqx2_subdev* sd);
    void (*unregistered)(vqx2_subdev* sd);
    int (*open)(vqx2_subdev* sd, vqx2_fh* fh);
    int (*close)(vqx2_subdev* sd, vqx2_fh* fh);
};

struct vqx2_subdev {
    list_link list;
    module* owner;
    bool owner_vqx2_dev;
    u32 flags;
    vqx2_device* vqx2_dev;
    const vqx2_subdev_ops* ops;
    const vqx2_subdev_internal_ops* internal_ops;
    vqx2_ctrl_handler* ctrl_handler;
    char name[32];
    u32 grp_id;
    void* dev_priv;
    void* host_priv;
    video_device* devnode;
    device* component_dev;
    list_link async_link;
    void* bound_match;
    void* bound_notifier;
    void* pdata;
};

extern "C" {
void vqx2_subdev_init(vqx2_subdev* sd, const vqx2_subdev_ops* ops);
int vqx2_device_register_subdev(vqx2_device* v, vqx2_subdev* sd);
void vqx2_device_unregister_subdev(vqx2_subdev* sd);
int vqx2_device_register_subdev_nodes(vqx2_device* v);
extern const vqx2_file_ops vqx2_subdev_fops;
}
