// The MPU-3050 three-axis gyroscope on I2C: an input device "MPU3050"
// reporting the angular rates as absolute axes at each data-ready
// interrupt. The chip sleeps while nobody has the device open (runtime
// power management, 1000 ms autosuspend) and during system sleep.
#include <ulvek/delay.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/i2c.h>
#include <ulvek/init.h>
#include <ulvek/input.h>
#include <ulvek/interrupt.h>
#include <ulvek/irq.h>
#include <ulvek/module.h>
#include <ulvek/pm.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/slab.h>

namespace {

enum : u8 {
    MPU3050_CHIP_ID_REG = 0x00,
    MPU3050_SMPLRT_DIV = 0x15,
    MPU3050_DLPF_FS_SYNC = 0x16,
    MPU3050_INT_CFG = 0x17,
    MPU3050_XOUT_H = 0x1d,
    MPU3050_PWR_MGM = 0x3e,
};
enum : u8 {
    MPU3050_CHIP_ID = 0x69,
    MPU3050_PWR_MGM_RESET = 0x80,
    MPU3050_PWR_MGM_SLEEP = 0x40,
    MPU3050_PWR_MGM_CLKSEL = 0x07,
    MPU3050_PWR_MGM_PLL_Z = 0x03,
    MPU3050_DEFAULT_SMPLRT_DIV = 199,
    MPU3050_DEFAULT_FS_RANGE = 0x1b,
    MPU3050_INT_ENABLE = 0x07,
};
constexpr u16 BUS_I2C = 0x18;
constexpr int MPU3050_AUTO_DELAY_MS = 1000;

struct mpu3050_sensor {
    i2c_client* client;
    device* dev;
    input_dev* idev;
};

// Read-modify-write of the power-management register's sleep bit.
int mpu3050_set_sleep(i2c_client* client, bool sleep) {
    int val = i2c_smbus_read_byte_data(client, MPU3050_PWR_MGM);
    if (val < 0) return val;
    u8 v = static_cast<u8>(sleep ? val | MPU3050_PWR_MGM_SLEEP : val & ~MPU3050_PWR_MGM_SLEEP);
    return i2c_smbus_write_byte_data(client, MPU3050_PWR_MGM, v);
}

int mpu3050_hw_init(mpu3050_sensor* sensor) {
    i2c_client* client = sensor->client;
    int ret = i2c_smbus_write_byte_data(client, MPU3050_PWR_MGM, MPU3050_PWR_MGM_RESET);
    if (ret < 0) return ret;
    ret = i2c_smbus_read_byte_data(client, MPU3050_PWR_MGM);
    if (ret < 0) return ret;
    ret = i2c_smbus_write_byte_data(client, MPU3050_PWR_MGM,
                                    static_cast<u8>((ret & ~MPU3050_PWR_MGM_CLKSEL) | MPU3050_PWR_MGM_PLL_Z));
    if (ret < 0) return ret;
    ret = i2c_smbus_write_byte_data(client, MPU3050_SMPLRT_DIV, MPU3050_DEFAULT_SMPLRT_DIV);
    if (ret < 0) return ret;
    ret = i2c_smbus_write_byte_data(client, MPU3050_DLPF_FS_SYNC, MPU3050_DEFAULT_FS_RANGE);
    return ret < 0 ? ret : 0;
}

// The six rate bytes in one combined transfer: the register number, then
// a 6-byte read. A failed read skips the report.
irqreturn_t mpu3050_interrupt_thread(int, void* data) {
    auto* sensor = static_cast<mpu3050_sensor*>(data);
    u8 reg = MPU3050_XOUT_H;
    u8 raw[6];
    i2c_segment segs[2] = {
        {sensor->client->address, 0, 1, &reg},
        {sensor->client->address, SEG_READ, sizeof(raw), raw},
    };
    if (i2c_transfer(sensor->client->adapter, segs, 2) != 2) return IRQ_RET_HANDLED;
    for (unsigned axis = 0; axis < 3; ++axis)
        input_report_abs(sensor->idev, ABS_X + axis, static_cast<s16>(raw[2 * axis] << 8 | raw[2 * axis + 1]));
    input_sync(sensor->idev);
    return IRQ_RET_HANDLED;
}

int mpu3050_input_open(input_dev* input) {
    auto* sensor = static_cast<mpu3050_sensor*>(input_get_drvdata(input));
    pm_runtime_get(sensor->dev);
    int err = i2c_smbus_write_byte_data(sensor->client, MPU3050_INT_CFG, MPU3050_INT_ENABLE);
    if (err < 0) {
        pm_runtime_put(sensor->dev);
        return err;
    }
    return 0;
}

void mpu3050_input_close(input_dev* input) {
    auto* sensor = static_cast<mpu3050_sensor*>(input_get_drvdata(input));
    // The autosuspend delay counts from the last close.
    pm_runtime_mark_last_busy(sensor->dev);
    pm_runtime_put(sensor->dev);
}

int mpu3050_probe(i2c_client* client, const i2c_id_entry*) {
    auto* sensor = static_cast<mpu3050_sensor*>(kzalloc(sizeof(mpu3050_sensor), GFP_KERNEL));
    input_dev* idev = input_allocate_device();
    if (!sensor || !idev) {
        dev_err(&client->dev, "failed to allocate driver data\n");
        input_free_device(idev);
        kfree(sensor);
        return -ENOMEM;
    }
    sensor->client = client;
    sensor->dev = &client->dev;
    sensor->idev = idev;

    int err = mpu3050_set_sleep(client, false);
    if (err) goto err_free;
    msleep(10);

    err = i2c_smbus_read_byte_data(client, MPU3050_CHIP_ID_REG);
    if (err < 0) {
        dev_err(&client->dev, "failed to detect device\n");
        err = -ENXIO;
        goto err_free;
    }
    if (err != MPU3050_CHIP_ID) {
        dev_err(&client->dev, "unsupported chip id\n");
        err = -ENXIO;
        goto err_free;
    }

    idev->name = "MPU3050";
    idev->id.bustype = BUS_I2C;
    idev->dev.parent = &client->dev;
    idev->open = mpu3050_input_open;
    idev->close = mpu3050_input_close;
    input_set_capability(idev, EV_ABS, ABS_X);
    input_set_capability(idev, EV_ABS, ABS_Y);
    input_set_capability(idev, EV_ABS, ABS_Z);
    for (unsigned axis = ABS_X; axis <= ABS_Z; ++axis) input_set_abs_params(idev, axis, -32768, 32767, 0, 0);
    input_set_drvdata(idev, sensor);
    ignore_result(pm_runtime_set_active(&client->dev));

    err = mpu3050_hw_init(sensor);
    if (err) goto err_pm;

    err = request_threaded_irq(static_cast<unsigned>(client->irq), nullptr, mpu3050_interrupt_thread,
                               static_cast<unsigned long>(IRQ_TRIGGER_RISING) | IRQA_ONE_SHOT, "mpu3050", sensor);
    if (err) {
        dev_err(&client->dev, "can't get IRQ %d, error %d\n", client->irq, err);
        goto err_pm;
    }
    err = input_register_device(idev);
    if (err) {
        dev_err(&client->dev, "failed to register input device\n");
        free_irq(static_cast<unsigned>(client->irq), sensor);
        goto err_pm;
    }
    pm_runtime_enable(&client->dev);
    pm_runtime_set_autosuspend_delay(&client->dev, MPU3050_AUTO_DELAY_MS);
    pm_runtime_use_autosuspend(&client->dev);
    i2c_set_clientdata(client, sensor);
    return 0;

err_pm:
    pm_runtime_set_suspended(&client->dev);
err_free:
    input_free_device(idev);
    kfree(sensor);
    return err;
}

int mpu3050_remove(i2c_client* client) {
    auto* sensor = static_cast<mpu3050_sensor*>(i2c_get_clientdata(client));
    pm_runtime_disable(&client->dev);
    pm_runtime_set_suspended(&client->dev);
    free_irq(static_cast<unsigned>(client->irq), sensor);
    input_unregister_device(sensor->idev);
    kfree(sensor);
    return 0;
}

int mpu3050_suspend(device* dev) {
    ignore_result(mpu3050_set_sleep(to_i2c_client(dev), true));
    return 0;
}

int mpu3050_resume(device* dev) {
    ignore_result(mpu3050_set_sleep(to_i2c_client(dev), false));
    msleep(100);
    return 0;
}

const dev_pm_ops mpu3050_pm = {
    .suspend = mpu3050_suspend,
    .resume = mpu3050_resume,
    .freeze = mpu3050_suspend,
    .thaw = mpu3050_resume,
    .poweroff = mpu3050_suspend,
    .restore = mpu3050_resume,
    .runtime_suspend = mpu3050_suspend,
    .runtime_resume = mpu3050_resume,
};

const i2c_id_entry mpu3050_ids[] = {{"mpu3050", 0}, {"", 0}};

constinit i2c_driver mpu3050_i2c_driver = {
    .class_ = 0, .attach_adapter = nullptr, .probe = mpu3050_probe, .remove = mpu3050_remove,
    .shutdown = nullptr, .alert = nullptr, .command = nullptr,
    .driver = {.name = "mpu3050", .pm = &mpu3050_pm},
    .id_table = mpu3050_ids, .detect = nullptr, .address_list = nullptr, .detected_clients = {},
};

int mpu3050_i2c_driver_init() { return i2c_add_driver(&mpu3050_i2c_driver); }

[[maybe_unused]] void mpu3050_i2c_driver_exit() { i2c_del_driver(&mpu3050_i2c_driver); }

}  // namespace

device_initcall(mpu3050_i2c_driver_init);
