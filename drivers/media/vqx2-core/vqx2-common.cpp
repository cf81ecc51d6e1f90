// Routines bridge drivers share: sub-devices built from I2C and SPI chips,
// tuner address lists, control query records, frame-size bounds and the
// nearest supported size, and buffer time stamps. None keeps state.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/i2c.h>
#include <ulvek/kmod.h>
#include <ulvek/ktime.h>
#include <ulvek/module.h>
#include <ulvek/spi.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/vqx2-common.h>

void vqx2_i2c_subdev_init(vqx2_subdev* sd, i2c_client* client, const vqx2_subdev_ops* ops) {
    vqx2_subdev_init(sd, ops);
    sd->flags |= VQX2_SUBDEV_FL_IS_I2C;
    i2c_driver* drv = client->dev.driver ? to_i2c_driver(client->dev.driver) : nullptr;
    sd->owner = drv ? drv->driver.owner : nullptr;
    sd->component_dev = &client->dev;
    sd->dev_priv = client;
    i2c_set_clientdata(client, sd);
    snprintf(sd->name, sizeof sd->name, "%s %d-%04x", drv ? drv->driver.name : client->name,
             client->adapter->number, client->address);
}
EXPORT_SYMBOL(vqx2_i2c_subdev_init);

void vqx2_spi_subdev_init(vqx2_subdev* sd, spi_device* spi, const vqx2_subdev_ops* ops) {
    vqx2_subdev_init(sd, ops);
    sd->flags |= VQX2_SUBDEV_FL_IS_SPI;
    device_driver* drv = spi->dev.driver;
    sd->owner = drv ? drv->owner : nullptr;
    sd->component_dev = &spi->dev;
    sd->dev_priv = spi;
    spi_set_drvdata(spi, sd);
    strlcpy(sd->name, drv ? drv->name : spi->modalias, sizeof sd->name);
}
EXPORT_SYMBOL(vqx2_spi_subdev_init);

namespace {

// The chip driver bound to `dev` set its sub-device as the driver data;
// register it with the bridge while the driver's module is pinned.
vqx2_subdev* register_bound(vqx2_device* vqx2_dev, device* dev) {
    if (!dev->driver || !try_module_get(dev->driver->owner)) return nullptr;
    auto* sd = static_cast<vqx2_subdev*>(dev_get_drvdata(dev));
    if (sd && vqx2_device_register_subdev(vqx2_dev, sd)) sd = nullptr;
    module_put(dev->driver->owner);
    return sd;
}

}  // namespace

vqx2_subdev* vqx2_i2c_new_subdev_board(vqx2_device* vqx2_dev, i2c_adapter* adapter, i2c_board_info* info,
                                       const u16* probe_addrs) {
    if (WARN_ON(!vqx2_dev)) return nullptr;
    request_module("i2c:%s", info->type);
    i2c_client* client = info->addr == 0 && probe_addrs ? i2c_new_probed_device(adapter, info, probe_addrs, nullptr)
                                                        : i2c_new_device(adapter, info);
    if (!client) return nullptr;
    vqx2_subdev* sd = register_bound(vqx2_dev, &client->dev);
    if (!sd) i2c_unregister_device(client);
    return sd;
}
EXPORT_SYMBOL(vqx2_i2c_new_subdev_board);

vqx2_subdev* vqx2_i2c_new_subdev(vqx2_device* vqx2_dev, i2c_adapter* adapter, const char* client_type, u16 addr,
                                 const u16* probe_addrs) {
    i2c_board_info info = {};
    strlcpy(info.type, client_type, sizeof info.type);
    info.addr = addr;
    return vqx2_i2c_new_subdev_board(vqx2_dev, adapter, &info, probe_addrs);
}
EXPORT_SYMBOL(vqx2_i2c_new_subdev);

vqx2_subdev* vqx2_spi_new_subdev(vqx2_device* vqx2_dev, spi_master* master, spi_board_info* info) {
    if (WARN_ON(!vqx2_dev)) return nullptr;
    if (info->modalias[0]) request_module("%s", info->modalias);
    spi_device* spi = spi_new_device(master, info);
    if (!spi) return nullptr;
    vqx2_subdev* sd = register_bound(vqx2_dev, &spi->dev);
    if (!sd) spi_unregister_device(spi);
    return sd;
}
EXPORT_SYMBOL(vqx2_spi_new_subdev);

u16 vqx2_i2c_subdev_addr(vqx2_subdev* sd) {
    const auto* client = static_cast<const i2c_client*>(sd->dev_priv);
    return client && (sd->flags & VQX2_SUBDEV_FL_IS_I2C) ? client->address : VQX2_I2C_ADDR_END;
}
EXPORT_SYMBOL(vqx2_i2c_subdev_addr);

namespace {
constexpr u16 radio_addrs[] = {0x10, 0x60, VQX2_I2C_ADDR_END};
constexpr u16 demod_addrs[] = {0x42, 0x43, 0x4a, 0x4b, VQX2_I2C_ADDR_END};
// The TV list's tail is the list of tuners behind a demodulator.
constexpr u16 tv_addrs[] = {0x42, 0x43, 0x4a, 0x4b, 0x60, 0x61, 0x62, 0x63, 0x64, VQX2_I2C_ADDR_END};
}  // namespace

const u16* vqx2_i2c_tuner_addrs(int type) {
    switch (type) {
    case ADDRS_RADIO: return radio_addrs;
    case ADDRS_DEMOD: return demod_addrs;
    case ADDRS_TV: return tv_addrs;
    case ADDRS_TV_WITH_DEMOD: return tv_addrs + 4;
    }
    return nullptr;
}
EXPORT_SYMBOL(vqx2_i2c_tuner_addrs);

int vqx2_ctrl_query_fill(vqx2_qctrl_arg* qctrl, s32 min, s32 max, s32 step, s32 def) {
    const char* name = nullptr;
    u32 type, flags;
    s64 lo = min, hi = max, d = def;
    u64 st = static_cast<u64>(static_cast<s64>(step));
    vqx2_ctrl_fill(qctrl->id, &name, &type, &lo, &hi, &st, &d, &flags);
    if (!name) return -EINVAL;
    qctrl->type = type;
    qctrl->flags = flags;
    qctrl->minimum = static_cast<s32>(lo);
    qctrl->maximum = static_cast<s32>(hi);
    qctrl->step = static_cast<s32>(st);
    qctrl->default_value = static_cast<s32>(d);
    qctrl->reserved[0] = qctrl->reserved[1] = 0;
    strlcpy(qctrl->name, name, sizeof qctrl->name);
    return 0;
}
EXPORT_SYMBOL(vqx2_ctrl_query_fill);

const vqx2_frmsize_discrete* vqx2_find_nearest_format(const vqx2_frmsize_probe* probe, s32 width, s32 height) {
    if (!probe || probe->count <= 0) return nullptr;
    const vqx2_frmsize_discrete* best = nullptr;
    u32 best_err = ~0u;
    for (s32 i = 0; i < probe->count; i++) {
        const vqx2_frmsize_discrete& s = probe->sizes[i];
        const s64 dw = s64(s.width) - width, dh = s64(s.height) - height;
        const u32 err = static_cast<u32>((dw < 0 ? -dw : dw) + (dh < 0 ? -dh : dh));
        if (err < best_err) best = &s, best_err = err;
        if (!err) break;
    }
    return best;
}
EXPORT_SYMBOL(vqx2_find_nearest_format);

void vqx2_get_timestamp(timeval* tv) {
    const s64 ns = ktime_get();
    tv->tv_sec = static_cast<long>(ns / 1000000000);
    tv->tv_usec = static_cast<long>(ns % 1000000000 / 1000);
}
EXPORT_SYMBOL(vqx2_get_timestamp);

namespace {

// x clamped to lo..hi, then rounded to the nearest multiple of 2^align.
u32 clamp_align(u32 x, u32 lo, u32 hi, unsigned align) {
    const u32 mask = ~0u << align;
    const u32 lo_a = (lo + (1u << align) - 1) & mask, hi_a = hi & mask;
    x = x < lo_a ? lo_a : x > hi_a ? hi_a : x;
    if (align) x = (x + (1u << (align - 1))) & mask;
    return x;
}

unsigned lowest_bit(u32 v) { return v ? static_cast<unsigned>(__builtin_ctz(v)) : 0; }
unsigned highest_bit(u32 v) { return v ? 31 - static_cast<unsigned>(__builtin_clz(v)) : 0; }

}  // namespace

void vqx_bound_align_image(u32* w, unsigned wmin, unsigned wmax, unsigned walign, u32* h, unsigned hmin,
                           unsigned hmax, unsigned halign, unsigned salign) {
    *w = clamp_align(*w, wmin, wmax, walign);
    *h = clamp_align(*h, hmin, hmax, halign);
    if (!salign) return;
    unsigned wa = lowest_bit(*w), ha = lowest_bit(*h);
    if (wa + ha >= salign) return;
    const unsigned wmaxa = highest_bit(wmax ^ (wmin - 1)), hmaxa = highest_bit(hmax ^ (hmin - 1));
    while (wa + ha < salign) {
        // Raise the smaller alignment, width first; when neither can rise
        // within its bounds, stop rather than leave them.
        const bool w_can = wa < wmaxa, h_can = ha < hmaxa;
        if (!w_can && !h_can) break;
        if (!h_can || (wa <= ha && w_can)) {
            *w = clamp_align(*w, wmin, wmax, wa + 1);
            wa = lowest_bit(*w);
        } else {
            *h = clamp_align(*h, hmin, hmax, ha + 1);
            ha = lowest_bit(*h);
        }
    }
}
EXPORT_SYMBOL(vqx_bound_align_image);
