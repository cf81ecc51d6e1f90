// The I2C device nodes' user interface (/dev/i2c-N): ioctl numbers and the
// o32 records of combined transfers and SMBus transactions. A segment
// record is the kernel's i2c_segment with a user buffer address.
#pragma once

#include <ulvek/types.h>

union i2c_smbus_payload;
struct i2c_segment;

constexpr unsigned I2CDEV_RETRIES = 0x0701;
constexpr unsigned I2CDEV_TIMEOUT = 0x0702;
constexpr unsigned I2CDEV_SET_ADDR = 0x0703;
constexpr unsigned I2CDEV_TENBIT = 0x0704;
constexpr unsigned I2CDEV_FUNCS = 0x0705;
constexpr unsigned I2CDEV_SET_ADDR_FORCE = 0x0706;
constexpr unsigned I2CDEV_RDWR = 0x0707;
constexpr unsigned I2CDEV_PEC = 0x0708;
constexpr unsigned I2CDEV_SMBUS = 0x0720;

constexpr unsigned I2CDEV_RDWR_MAX_SEGMENTS = 42;

struct i2cdev_rdwr_args {
    i2c_segment* segments;
    u32 count;
};
static_assert(sizeof(i2cdev_rdwr_args) == 8);

struct i2cdev_smbus_args {
    u8 read_write;
    u8 command;
    u32 kind;
    i2c_smbus_payload* payload;
};
static_assert(sizeof(i2cdev_smbus_args) == 12);
