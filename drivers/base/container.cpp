// The "container" subsystem: devices standing for a group of others, whose
// offline is the container's own callback. Nothing on this board registers
// one; the subsystem is there for drivers that do.
#include <ulvek/device.h>
#include <ulvek/printk.h>

namespace {

int trivial_online(device*) { return 0; }
int container_offline(device* dev) {
    container_dev* cdev = container_of(dev, container_dev, dev);
    return cdev->offline ? cdev->offline(cdev) : 0;
}

}  // namespace

bus_type container_subsys = {
    .name = "container",
    .dev_name = "container",
    .online = trivial_online,
    .offline = container_offline,
};

int container_dev_init() {
    int ret = subsys_system_register(&container_subsys, nullptr);
    if (ret) pr_err("%s() failed: %d\n", __func__, ret);
    return ret;
}
