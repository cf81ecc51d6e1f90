/* The box's /dev/i2c-N requests for i2c-tools, under the names the tools
 * use, and the records of the combined-transfer and SMBus requests. */
#ifndef ULVEK_I2C_TOOLS_I2C_DEV_H
#define ULVEK_I2C_TOOLS_I2C_DEV_H
#include <@OS@/types.h>

#define I2C_RETRIES 0x0701
#define I2C_TIMEOUT 0x0702
#define I2C_SLAVE 0x0703
#define I2C_TENBIT 0x0704
#define I2C_FUNCS 0x0705
#define I2C_SLAVE_FORCE 0x0706
#define I2C_RDWR 0x0707
#define I2C_PEC 0x0708
#define I2C_SMBUS 0x0720

#define I2C_RDRW_IOCTL_MAX_MSGS 42

/* 8 bytes. */
struct i2c_rdwr_ioctl_data {
	struct i2c_msg *msgs;
	__u32 nmsgs;
};
/* 12 bytes: read_write, command, two padding bytes, kind, payload. */
struct i2c_smbus_ioctl_data {
	__u8 read_write;
	__u8 command;
	__u32 size;
	union i2c_smbus_data *data;
};
#endif
