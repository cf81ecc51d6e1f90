// Test module: the sensor chips of the test capture card (vidtest.ko), on
// the card's own I2C bus. Each bound chip becomes a sub-device registered
// for asynchronous binding, so the card takes it whichever of the two
// modules comes first. Its sub-device record is freed when the chip is
// unbound, filled first with a poison pattern as a debugging allocator
// would, so that a bridge still holding it prints garbage.
#include <ulvek/errno.h>
#include <ulvek/i2c.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vqx2-async.h>
#include <ulvek/vqx2-common.h>

namespace {

constinit const vqx2_subdev_core_ops core_ops = {};
constinit const vqx2_subdev_ops ops = {&core_ops, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

int sensor_probe(i2c_client* client, const i2c_id_entry*) {
    auto* sd = static_cast<vqx2_subdev*>(kzalloc(sizeof(vqx2_subdev), GFP_KERNEL));
    if (!sd) return -ENOMEM;
    vqx2_i2c_subdev_init(sd, client, &ops);
    int err = vqx2_async_register_subdev(sd);
    if (err) {
        kfree(sd);
        return err;
    }
    pr_info("vidtest-sensor: %s waits for its card\n", sd->name);
    return 0;
}

int sensor_remove(i2c_client* client) {
    auto* sd = static_cast<vqx2_subdev*>(i2c_get_clientdata(client));
    vqx2_async_unregister_subdev(sd);
    memset(sd, 0x6b, sizeof *sd);
    kfree(sd);
    return 0;
}

const i2c_id_entry sensor_ids[] = {{"vidtest-sensor", 0}, {"", 0}};
constinit i2c_driver sensor_driver = {
    .class_ = 0, .attach_adapter = nullptr, .probe = sensor_probe, .remove = sensor_remove, .shutdown = nullptr,
    .alert = nullptr, .command = nullptr, .driver = {.name = "vidtest-sensor"}, .id_table = sensor_ids,
    .detect = nullptr, .address_list = nullptr, .detected_clients = {},
};

int __init sensor_init() { return i2c_add_driver(&sensor_driver); }
void sensor_exit() { i2c_del_driver(&sensor_driver); }

}  // namespace

MODULE_LICENSE("GPL");
module_init(sensor_init);
module_exit(sensor_exit);
