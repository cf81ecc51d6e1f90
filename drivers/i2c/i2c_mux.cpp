// Multiplexer segments: a child adapter per channel of a bus switch. Its
// traffic selects the channel on the parent, runs on the parent and
// deselects, all under the tree's root lock (the caller's transfer took it).
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/i2c.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>

namespace {

struct i2c_mux_channel {
    i2c_adapter adapter;  // first: the child's ops_data and container are the record
    i2c_xfer_ops ops;
    i2c_adapter* parent;
    device* mux_device;
    void* mux_priv;
    u32 chan_id;
    int (*select)(i2c_adapter* parent, void* mux_priv, u32 chan_id);
    int (*deselect)(i2c_adapter* parent, void* mux_priv, u32 chan_id);
};

i2c_mux_channel* channel_of(i2c_adapter* child) { return static_cast<i2c_mux_channel*>(child->ops_data); }

int mux_master_xfer(i2c_adapter* child, i2c_segment* segments, int count) {
    i2c_mux_channel* c = channel_of(child);
    int ret = c->select(c->parent, c->mux_priv, c->chan_id);
    if (ret >= 0) ret = c->parent->ops->master_xfer(c->parent, segments, count);
    if (c->deselect) c->deselect(c->parent, c->mux_priv, c->chan_id);
    return ret;
}

int mux_smbus_xfer(i2c_adapter* child, u16 address, u16 flags, char read_write, u8 command, int kind,
                   i2c_smbus_payload* payload) {
    i2c_mux_channel* c = channel_of(child);
    int ret = c->select(c->parent, c->mux_priv, c->chan_id);
    if (ret >= 0) ret = c->parent->ops->smbus_xfer(c->parent, address, flags, read_write, command, kind, payload);
    if (c->deselect) c->deselect(c->parent, c->mux_priv, c->chan_id);
    return ret;
}

u32 mux_functionality(i2c_adapter* child) {
    i2c_adapter* parent = channel_of(child)->parent;
    return parent->ops->functionality ? parent->ops->functionality(parent) : 0;
}

u32 ancestor_classes(i2c_adapter* adapter) {
    u32 classes = 0;
    for (; adapter; adapter = adapter->dev.parent ? i2c_verify_adapter(adapter->dev.parent) : nullptr)
        classes |= adapter->class_;
    return classes;
}

}  // namespace

i2c_adapter* i2c_add_mux_adapter(i2c_adapter* parent, device* mux_device, void* mux_priv, u32 force_nr,
                                 u32 chan_id, u32 class_,
                                 int (*select)(i2c_adapter* parent, void* mux_priv, u32 chan_id),
                                 int (*deselect)(i2c_adapter* parent, void* mux_priv, u32 chan_id)) {
    auto* c = static_cast<i2c_mux_channel*>(kzalloc(sizeof(i2c_mux_channel), GFP_KERNEL));
    if (!c) return nullptr;
    c->parent = parent;
    c->mux_device = mux_device;
    c->mux_priv = mux_priv;
    c->chan_id = chan_id;
    c->select = select;
    c->deselect = deselect;
    if (parent->ops->master_xfer) c->ops.master_xfer = mux_master_xfer;
    if (parent->ops->smbus_xfer) c->ops.smbus_xfer = mux_smbus_xfer;
    c->ops.functionality = mux_functionality;

    i2c_adapter* child = &c->adapter;
    snprintf(child->name, sizeof(child->name), "i2c-%d-mux (chan_id %d)", parent->number, chan_id);
    child->owner = nullptr;
    child->ops = &c->ops;
    child->ops_data = c;
    child->dev.parent = &parent->dev;
    child->retries = parent->retries;
    child->timeout = parent->timeout;

    if (class_ & ancestor_classes(parent))
        dev_err(&parent->dev, "Segment %d behind mux can't share classes with ancestors\n", chan_id);
    else
        child->class_ = class_;

    int err;
    if (force_nr) {
        child->number = static_cast<int>(force_nr);
        err = i2c_add_numbered_adapter(child);
    } else {
        err = i2c_add_adapter(child);
    }
    if (err < 0) {
        dev_err(&parent->dev, "failed to add mux-adapter (error=%d)\n", err);
        kfree(c);
        return nullptr;
    }
    if (mux_device) {
        if (sysfs_create_link(&child->dev.kobj, &mux_device->kobj, "mux_device"))
            dev_warn(&child->dev, "can't create symlink to mux device\n");
        char link[20];
        snprintf(link, sizeof(link), "channel-%u", chan_id);
        if (sysfs_create_link(&mux_device->kobj, &child->dev.kobj, link))
            dev_warn(&child->dev, "can't create symlink for channel %u\n", chan_id);
    }
    dev_info(&parent->dev, "Added multiplexed i2c bus %d\n", child->number);
    return child;
}
EXPORT_SYMBOL(i2c_add_mux_adapter);

void i2c_del_mux_adapter(i2c_adapter* child) {
    i2c_mux_channel* c = channel_of(child);
    if (c->mux_device) {
        char link[20];
        snprintf(link, sizeof(link), "channel-%u", c->chan_id);
        sysfs_remove_link(&c->mux_device->kobj, link);
        sysfs_remove_link(&child->dev.kobj, "mux_device");
    }
    i2c_del_adapter(child);
    kfree(c);
}
EXPORT_SYMBOL(i2c_del_mux_adapter);
