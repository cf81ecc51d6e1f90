// Test module: a bus switch on adapter `parent` (default 0) with
// `channels` channels (default 2, at most 4), each a child adapter. The
// switch is a pass-through gate: selecting a channel costs no traffic, so
// the chips of the parent bus answer on every channel. Selecting channel
// `fail_chan` fails with -EIO. Its device "i2c-mux-test" (under
// /sys/devices) carries the channel links, and the counts of selects and
// deselects per channel in "selects".
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/i2c.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

namespace {

constexpr int kMaxChannels = 4;

constinit int parent = 0;
module_param(parent, int, 0444);
MODULE_PARM_DESC(parent, "adapter the switch sits on");
constinit int channels = 2;
module_param(channels, int, 0444);
MODULE_PARM_DESC(channels, "channels of the switch");
constinit int fail_chan = -1;
module_param(fail_chan, int, 0444);
MODULE_PARM_DESC(fail_chan, "channel whose selection fails with EIO (-1: none)");

constinit device* mux_dev;
constinit i2c_adapter* parent_adapter;
constinit i2c_adapter* child[kMaxChannels];
constinit unsigned selects[kMaxChannels], deselects[kMaxChannels];

int mux_select(i2c_adapter*, void*, u32 chan) {
    ++selects[chan];
    return static_cast<int>(chan) == fail_chan ? -EIO : 0;
}

int mux_deselect(i2c_adapter*, void*, u32 chan) {
    ++deselects[chan];
    return 0;
}

long selects_show(device*, device_attr*, char* buf) {
    int n = 0;
    for (int i = 0; i < channels; ++i) n += snprintf(buf + n, 4096 - n, "%u/%u%s", selects[i], deselects[i], i + 1 < channels ? " " : "\n");
    return n;
}
constinit device_attr dev_attr_selects = {{"selects", 0444}, selects_show, nullptr};

void remove_all() {
    for (int i = kMaxChannels - 1; i >= 0; --i) {
        if (child[i]) i2c_del_mux_adapter(child[i]);
        child[i] = nullptr;
    }
    if (mux_dev) {
        device_remove_file(mux_dev, &dev_attr_selects);
        root_device_unregister(mux_dev);
    }
    mux_dev = nullptr;
    i2c_put_adapter(parent_adapter);
    parent_adapter = nullptr;
}

int mux_init() {
    if (channels < 1 || channels > kMaxChannels) return -EINVAL;
    parent_adapter = i2c_get_adapter(parent);
    if (!parent_adapter) return -ENODEV;
    mux_dev = __root_device_register("i2c-mux-test", THIS_MODULE);
    if (IS_ERR(mux_dev)) {
        int err = static_cast<int>(PTR_ERR(mux_dev));
        mux_dev = nullptr;
        remove_all();
        return err;
    }
    if (device_create_file(mux_dev, &dev_attr_selects)) pr_warn("i2c-mux-test: no selects file\n");
    for (int i = 0; i < channels; ++i) {
        child[i] = i2c_add_mux_adapter(parent_adapter, mux_dev, nullptr, 0, static_cast<u32>(i), 0, mux_select,
                                       mux_deselect);
        if (!child[i]) {
            remove_all();
            return -ENODEV;
        }
    }
    return 0;
}

void mux_exit() { remove_all(); }

}  // namespace

module_init(mux_init);
module_exit(mux_exit);
