// What bridge drivers share: sub-devices made from I2C and SPI chips, the
// usual tuner addresses, frame-size bounds and choices, buffer stamps.
#pragma once

#include <ulvek/vqx2-ctrls.h>
#include <ulvek/vqx2-subdev.h>

struct i2c_adapter;
struct i2c_client;
struct i2c_board_info;
struct spi_device;
struct spi_master;
struct spi_board_info;
struct timeval;

constexpr u16 VQX2_I2C_ADDR_END = 0xfffe;
enum : int { ADDRS_RADIO = 0, ADDRS_DEMOD = 1, ADDRS_TV = 2, ADDRS_TV_WITH_DEMOD = 3 };

struct vqx2_frmsize_discrete {
    u32 width, height;
};
struct vqx2_frmsize_probe {
    const vqx2_frmsize_discrete* sizes;
    s32 count;
};

extern "C" {
void vqx2_i2c_subdev_init(vqx2_subdev* sd, i2c_client* client, const vqx2_subdev_ops* ops);
void vqx2_spi_subdev_init(vqx2_subdev* sd, spi_device* spi, const vqx2_subdev_ops* ops);
vqx2_subdev* vqx2_i2c_new_subdev_board(vqx2_device* vqx2_dev, i2c_adapter* adapter, i2c_board_info* info,
                                       const u16* probe_addrs);
vqx2_subdev* vqx2_i2c_new_subdev(vqx2_device* vqx2_dev, i2c_adapter* adapter, const char* client_type, u16 addr,
                                 const u16* probe_addrs);
vqx2_subdev* vqx2_spi_new_subdev(vqx2_device* vqx2_dev, spi_master* master, spi_board_info* info);
u16 vqx2_i2c_subdev_addr(vqx2_subdev* sd);
const u16* vqx2_i2c_tuner_addrs(int type);
int vqx2_ctrl_query_fill(vqx2_qctrl_arg* qctrl, s32 min, s32 max, s32 step, s32 def);
const vqx2_frmsize_discrete* vqx2_find_nearest_format(const vqx2_frmsize_probe* probe, s32 width, s32 height);
void vqx2_get_timestamp(timeval* tv);
void vqx_bound_align_image(u32* w, unsigned wmin, unsigned wmax, unsigned walign, u32* h, unsigned hmin,
                           unsigned hmax, unsigned halign, unsigned salign);
}
