// XC5000 and XC5000C silicon tuners: they run a firmware image the host
// uploads after every chip reset, and are programmed through 16-bit
// registers. One chip instance serves the analogue and digital front ends
// of a hybrid card.
#include <ulvek/delay.h>
#include <ulvek/export.h>
#include <ulvek/firmware.h>
#include <ulvek/media/tuners.h>
#include <ulvek/moduleparam.h>
#include <ulvek/params.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

#include "tuner_i2c.h"
#include "xc_firmware.h"

namespace {

constinit int no_poweroff, debug;
module_param_prefixed(xc5000, no_poweroff, no_poweroff, int, 0644);
module_param_prefixed(xc5000, debug, debug, int, 0644);

#define xc_dbg(fmt, ...)                                            \
    do {                                                            \
        if (debug) pr_info("xc5000: " fmt, ##__VA_ARGS__);          \
    } while (0)

enum : u16 {
    XREG_INIT = 0x00, XREG_VIDEO_MODE = 0x01, XREG_AUDIO_MODE = 0x02, XREG_IF_OUT = 0x05, XREG_OUTPUT_AMP = 0x0B,
    XREG_SIGNALSOURCE = 0x0D, XREG_XTALFREQ = 0x0F, XREG_FINERFREQ = 0x10,
};
enum : u16 {
    XREG_LOCK = 0x04, XREG_PRODUCT_ID = 0x08, XREG_BUSY = 0x09, XREG_CHECKSUM = 0x12, XREG_INIT_STATUS = 0x13,
};
constexpr u16 XC_PRODUCT_ID_FW_LOADED = 5000, XC_PRODUCT_ID_FW_NOT_LOADED = 0x2000;
enum : u32 { SYS_DVBC_ANNEX_A = 1, SYS_DVBC_ANNEX_B = 2, SYS_DVBT = 3, SYS_ISDBT = 8, SYS_ATSC = 11, SYS_DTMB = 13,
             SYS_DVBT2 = 16, SYS_DVBC_ANNEX_C = 18 };

struct xc_fw_desc {
    const char* name;
    size_t size;
    u16 pll_reg;
    bool init_status_supported;
    bool fw_checksum_supported;
};
constexpr xc_fw_desc xc5000c_fw = {"dvb-fe-xc5000c-4.1.30.7.fw", 16497, 0x13, true, true};
constexpr xc_fw_desc xc5000a_fw = {"dvb-fe-xc5000-1.6.114.fw", 12401, 0x806C, false, false};

struct xc_standard {
    const char* name;
    u16 audio_mode, video_mode;
};
constexpr xc_standard xc5000_standard[] = {
    {"M/N-NTSC/PAL-BTSC", 0x0400, 0x8020},   {"M/N-NTSC/PAL-A2", 0x0600, 0x8020},
    {"M/N-NTSC/PAL-EIAJ", 0x0440, 0x8020},   {"M/N-NTSC/PAL-Mono", 0x0478, 0x8020},
    {"B/G-PAL-A2", 0x0A00, 0x8049},          {"B/G-PAL-NICAM", 0x0C04, 0x8049},
    {"B/G-PAL-MONO", 0x0878, 0x8059},        {"I-PAL-NICAM", 0x1080, 0x8009},
    {"I-PAL-NICAM-MONO", 0x0E78, 0x8009},    {"D/K-PAL-A2", 0x1600, 0x8009},
    {"D/K-PAL-NICAM", 0x0E80, 0x8009},       {"D/K-PAL-MONO", 0x1478, 0x8009},
    {"D/K-SECAM-A2 DK1", 0x1200, 0x8009},    {"D/K-SECAM-A2 L/DK3", 0x0E00, 0x8009},
    {"D/K-SECAM-A2 MONO", 0x1478, 0x8009},   {"L-SECAM-NICAM", 0x8E82, 0x0009},
    {"L'-SECAM-NICAM", 0x8E82, 0x4009},      {"DTV6", 0x00C0, 0x8002},
    {"DTV8", 0x00C0, 0x800B},                {"DTV7/8", 0x00C0, 0x801B},
    {"DTV7", 0x00C0, 0x8007},                {"FM Radio-INPUT2", 0x9802, 0x9002},
    {"FM Radio-INPUT1", 0x0208, 0x9002},     {"FM Radio-INPUT1_MONO", 0x0278, 0x9002},
};
enum : u8 { MN_NTSC_PAL_BTSC = 0, BG_PAL_NICAM = 5, I_PAL_NICAM = 7, DK_PAL_NICAM = 10, DK_SECAM_A2DK1 = 12,
            L_SECAM_NICAM = 15, LC_SECAM_NICAM = 16, DTV6 = 17, DTV8 = 18, DTV78 = 19, DTV7 = 20,
            FM_RADIO_INPUT2 = 21, FM_RADIO_INPUT1 = 22, FM_RADIO_INPUT1_MONO = 23 };

struct xc5000_priv {
    hybrid_tuner_instance h;
    u32 if_khz;
    u16 xtal_khz;
    u32 freq_hz, freq_offset;
    u32 bandwidth;
    u8 video_standard;
    u32 mode;
    u8 rf_mode;
    u8 radio_input;
    u16 output_amp;
    int chip_id;
    u16 pll_register_no;
    bool init_status_supported, fw_checksum_supported;
    dvb_frontend* fe;
    delayed_work timer_sleep;
    const firmware* fw;
};

constinit LIST_HEAD(hybrid_tuner_instance_list);
constinit DEFINE_MUTEX(xc5000_list_mutex);

xc5000_priv* priv_of(dvb_frontend* fe) { return static_cast<xc5000_priv*>(fe->tuner_priv); }

int xc_send_i2c_data(xc5000_priv* p, const u8* buf, int len) {
    i2c_segment seg = {p->h.i2c.addr, 0, static_cast<u16>(len), const_cast<u8*>(buf)};
    if (i2c_transfer(p->h.i2c.adap, &seg, 1) != 1) {
        pr_err("xc5000: I2C write failed (len=%i)\n", len);
        return -EREMOTEIO;
    }
    return 0;
}

int xc5000_readreg(xc5000_priv* p, u16 reg, u16* val) {
    u8 b[2] = {static_cast<u8>(reg >> 8), static_cast<u8>(reg)};
    u8 v[2] = {};
    i2c_segment segs[2] = {{p->h.i2c.addr, 0, 2, b}, {p->h.i2c.addr, SEG_READ, 2, v}};
    if (i2c_transfer(p->h.i2c.adap, segs, 2) != 2) {
        pr_warn("xc5000: I2C read failed\n");
        return -EREMOTEIO;
    }
    *val = static_cast<u16>(v[0] << 8 | v[1]);
    return 0;
}

// A register write, then the busy flag polled until the chip is done.
int xc_write_reg(xc5000_priv* p, u16 reg, u16 data) {
    const u8 buf[4] = {static_cast<u8>(reg >> 8), static_cast<u8>(reg), static_cast<u8>(data >> 8),
                       static_cast<u8>(data)};
    int rc = xc_send_i2c_data(p, buf, 4);
    if (rc) return rc;
    for (int i = 0; i < 100; ++i) {
        u16 busy;
        rc = xc5000_readreg(p, XREG_BUSY, &busy);
        if (rc) return rc;
        if (!busy) return 0;
        msleep(5);
    }
    return -EREMOTEIO;
}

// The chip's view of the last tune, for debugging: each status register as
// read (a failed read shows 0), scaled where its unit is known.
void xc_debug_dump(xc5000_priv* p) {
    auto reg = [p](u16 r) {
        u16 v = 0;
        ignore_result(xc5000_readreg(p, r, &v));
        return v;
    };
    const u16 adc = reg(0x00);
    const s16 freq_error = static_cast<s16>(reg(0x05));
    const u16 lock = reg(XREG_LOCK), version = reg(0x07), build = reg(0x0D), hsync = reg(0x03),
              frame_lines = reg(0x02), quality = reg(0x01), snr = reg(0x06), gain = reg(0x0F);
    pr_info("%s: *** ADC envelope (0-1023) = %d\n", "xc5000", adc);
    pr_info("%s: *** Frequency error = %d Hz\n", "xc5000", freq_error * 15625);
    pr_info("%s: *** Lock status (0-Wait, 1-Locked, 2-No-signal) = %d\n", "xc5000", lock);
    pr_info("%s: *** HW: V%d.%d, FW: V %d.%d.%d\n", "xc5000", version >> 12, (version >> 8) & 0x0F,
            (version >> 4) & 0x0F, version & 0x0F, build);
    pr_info("%s: *** Horizontal sync frequency = %d Hz\n", "xc5000", hsync);
    pr_info("%s: *** Frame lines = %d\n", "xc5000", frame_lines);
    pr_info("%s: *** Quality (0:<8dB, 7:>56dB) = %d\n", "xc5000", quality);
    pr_info("%s: *** Unweighted analog SNR = %d dB\n", "xc5000", snr);
    // In 1/256 dB.
    pr_info("%s: *** Total gain = %d.%d dB\n", "xc5000", gain >> 8, (gain & 0xFF) * 10 / 256);
    if (p->pll_register_no) pr_info("%s: *** PLL lock status = 0x%04x\n", "xc5000", reg(p->pll_register_no));
}

int xc5000_tuner_reset(dvb_frontend* fe) {
    xc5000_priv* p = priv_of(fe);
    if (!fe->callback) {
        pr_err("xc5000: no tuner reset callback function, fatal\n");
        return -EINVAL;
    }
    void* bridge = fe->adapter && fe->adapter->priv ? fe->adapter->priv : p->h.i2c.adap->ops_data;
    int rc = fe->callback(bridge, DVB_FRONTEND_COMPONENT_TUNER, XC5000_TUNER_RESET, 0);
    if (rc) pr_err("xc5000: reset failed\n");
    return rc;
}

// The firmware file is one upload sequence; its reset words reset the
// chip through the bridge.
int xc_load_i2c_sequence(dvb_frontend* fe, const u8* seq, size_t size) {
    auto send = [](void* ctx, const u8* buf, int len) {
        return xc_send_i2c_data(priv_of(static_cast<dvb_frontend*>(ctx)), buf, len);
    };
    auto reset = [](void* ctx) { return xc5000_tuner_reset(static_cast<dvb_frontend*>(ctx)); };
    return xc_fw::run_upload(seq, size, send, reset, fe);
}

int xc_set_tv_standard(xc5000_priv* p, u16 video, u16 audio) {
    xc_dbg("%s(0x%04x,0x%04x)\n", "xc_set_tv_standard", video, audio);
    xc_dbg("%s() Standard = %s\n", "xc_set_tv_standard", xc5000_standard[p->video_standard].name);
    int rc = xc_write_reg(p, XREG_VIDEO_MODE, video);
    if (!rc) rc = xc_write_reg(p, XREG_AUDIO_MODE, audio);
    return rc;
}

int xc_set_signal_source(xc5000_priv* p, u16 source) {
    if (source > 1) {
        pr_err("%s(), Invalid mode, defaulting to CABLE\n", "xc_set_signal_source");
        source = 1;
    }
    xc_dbg("%s(%d) Source = %s\n", "xc_set_signal_source", source, source ? "CABLE" : "ANTENNA");
    return xc_write_reg(p, XREG_SIGNALSOURCE, source);
}

int xc_tune_channel(xc5000_priv* p, u32 freq_hz, bool analog) {
    if (freq_hz < 1000000 || freq_hz > 1023000000) return 0;
    int rc = xc_write_reg(p, XREG_FINERFREQ, static_cast<u16>(freq_hz / 15625));
    if (rc || !analog) return rc;
    for (int i = 0; i < 40; ++i) {
        u16 lock = 0;
        if (xc5000_readreg(p, XREG_LOCK, &lock) || lock) break;
        msleep(5);
    }
    return 0;
}

int xc_load_fw_and_init_tuner(dvb_frontend* fe, bool force) {
    xc5000_priv* p = priv_of(fe);
    const xc_fw_desc& desc = p->chip_id == XC5000C ? xc5000c_fw : xc5000a_fw;
    cancel_delayed_work_sync(&p->timer_sleep);
    if (!force) {
        u16 id;
        if (xc5000_readreg(p, XREG_PRODUCT_ID, &id) == 0 && id != XC_PRODUCT_ID_FW_NOT_LOADED) {
            xc_dbg("Firmware has been loaded previously\n");
            return 0;
        }
    }
    if (!p->fw) {
        const firmware* fw;
        device* dev = p->h.i2c.adap->dev.parent ? p->h.i2c.adap->dev.parent : &p->h.i2c.adap->dev;
        int rc = request_firmware(&fw, desc.name, dev);
        if (rc) {
            pr_err("xc5000: Upload failed. rc %d\n", rc);
            return rc;
        }
        xc_dbg("firmware read %zu bytes.\n", fw->size);
        if (fw->size != desc.size) {
            pr_err("xc5000: Firmware file with incorrect size\n");
            release_firmware(fw);
            return -EINVAL;
        }
        p->fw = fw;
    }
    int rc = 0;
    bool ok = false;
    for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
        if (attempt) pr_info(" - retrying to upload firmware.\n");
        xc_dbg("waiting for firmware upload (%s)...\n", desc.name);
        xc_dbg("firmware uploading...\n");
        p->pll_register_no = desc.pll_reg;
        p->init_status_supported = desc.init_status_supported;
        p->fw_checksum_supported = desc.fw_checksum_supported;
        rc = xc_load_i2c_sequence(fe, p->fw->data, p->fw->size);
        if (rc) {
            pr_err("xc5000: firmware upload failed...\n");
            break;
        }
        if (p->chip_id == XC5000C && p->xtal_khz == 31875) {
            rc = xc_write_reg(p, XREG_XTALFREQ, 0x8081);
            if (rc) {
                rc = -EREMOTEIO;
                break;
            }
        }
        xc_dbg("Firmware upload complete...\n");
        msleep(20);
        u16 v;
        if (p->fw_checksum_supported) {
            if (xc5000_readreg(p, XREG_CHECKSUM, &v)) {
                pr_err("xc5000: FW checksum reading failed.\n");
                rc = -EREMOTEIO;
                continue;
            }
            if (!v) {
                pr_err("xc5000: FW checksum failed = 0x%04x.\n", v);
                rc = -EREMOTEIO;
                continue;
            }
        }
        if (xc_write_reg(p, XREG_INIT, 0)) {
            pr_err("xc5000: Can't request Self-callibration.\n");
            rc = -EREMOTEIO;
            continue;
        }
        msleep(100);
        if (p->init_status_supported) {
            if (xc5000_readreg(p, XREG_INIT_STATUS, &v)) {
                pr_err("xc5000: FW failed reading init status.\n");
                rc = -EREMOTEIO;
                continue;
            }
            if (!v) {
                pr_err("xc5000: FW init status failed = 0x%04x.\n", v);
                rc = -EREMOTEIO;
                continue;
            }
        }
        if (p->pll_register_no) {
            if (xc5000_readreg(p, p->pll_register_no, &v) == 0 && v > 63) {
                pr_err("xc5000: PLL not running after fwload.\n");
                rc = -EREMOTEIO;
                continue;
            }
        }
        rc = xc_write_reg(p, XREG_SIGNALSOURCE, 1);
        if (rc) {
            pr_err("xc5000: can't set to cable mode.\n");
            continue;
        }
        ok = true;
    }
    if (ok) {
        pr_info("xc5000: Firmware %s loaded and running.\n", desc.name);
        return 0;
    }
    pr_err(" - too many retries. Giving up\n");
    return rc;
}

int xc5000_tune_digital(dvb_frontend* fe) {
    xc5000_priv* p = priv_of(fe);
    if (xc_set_signal_source(p, p->rf_mode)) {
        pr_err("xc5000: xc_set_signal_source(%d) failed\n", p->rf_mode);
        return -EREMOTEIO;
    }
    const xc_standard& s = xc5000_standard[p->video_standard];
    if (xc_set_tv_standard(p, s.video_mode, s.audio_mode)) {
        pr_err("xc5000: xc_set_tv_standard failed\n");
        return -EREMOTEIO;
    }
    const u16 code = static_cast<u16>(p->if_khz * 1024 / 1000);
    xc_dbg("%s(freq_khz = %d) freq_code = 0x%x\n", "xc_set_IF_frequency", p->if_khz, code);
    if (xc_write_reg(p, XREG_IF_OUT, code)) {
        pr_err("xc5000: xc_Set_IF_frequency(%d) failed\n", p->if_khz);
        return -EIO;
    }
    xc_dbg("%s() setting OUTPUT_AMP to 0x%x\n", "xc5000_tune_digital", p->output_amp);
    xc_write_reg(p, XREG_OUTPUT_AMP, p->output_amp);
    xc_tune_channel(p, p->freq_hz, false);
    if (debug) xc_debug_dump(p);
    p->bandwidth = fe->dtv_property_cache.bandwidth_hz;
    return 0;
}

int tune_analog(xc5000_priv* p) {
    for (;;) {
        const xc_standard& s = xc5000_standard[p->video_standard];
        if (xc_set_signal_source(p, p->rf_mode)) {
            pr_err("xc5000: xc_set_signal_source(%d) failed\n", p->rf_mode);
            return -EREMOTEIO;
        }
        if (xc_set_tv_standard(p, s.video_mode, s.audio_mode)) {
            pr_err("xc5000: xc_set_tv_standard failed\n");
            return -EREMOTEIO;
        }
        xc_write_reg(p, XREG_OUTPUT_AMP, 0x09);
        xc_tune_channel(p, p->freq_hz, true);
        if (debug) xc_debug_dump(p);
        if (!p->pll_register_no) return 0;
        msleep(20);
        u16 pll = 0;
        xc5000_readreg(p, p->pll_register_no, &pll);
        if (pll <= 63) return 0;
        xc_dbg("xc5000: PLL not locked (0x%x).  Reloading...\n", pll);
        if (xc_load_fw_and_init_tuner(p->fe, true)) {
            pr_err("xc5000: Unable to reload fw\n");
            return -EREMOTEIO;
        }
    }
}

int xc5000_set_params(dvb_frontend* fe) {
    xc5000_priv* p = priv_of(fe);
    if (xc_load_fw_and_init_tuner(fe, false)) return -EINVAL;
    switch (p->mode) {
    case TUNER_MODE_RADIO: {
        u8 std;
        switch (p->radio_input) {
        case XC5000_RADIO_FM1: std = FM_RADIO_INPUT1; break;
        case XC5000_RADIO_FM2: std = FM_RADIO_INPUT2; break;
        case XC5000_RADIO_FM1_MONO: std = FM_RADIO_INPUT1_MONO; break;
        default:
            xc_dbg("%s() unknown radio input %d\n", "xc5000_set_radio_freq", p->radio_input);
            return -EINVAL;
        }
        p->video_standard = std;
        const xc_standard& s = xc5000_standard[std];
        if (xc_set_tv_standard(p, s.video_mode, s.audio_mode)) {
            pr_err("xc5000: xc_set_tv_standard failed\n");
            return -EREMOTEIO;
        }
        if (xc_set_signal_source(p, p->rf_mode)) {
            pr_err("xc5000: xc_set_signal_source(%d) failed\n", p->rf_mode);
            return -EREMOTEIO;
        }
        xc_write_reg(p, XREG_OUTPUT_AMP, p->radio_input == XC5000_RADIO_FM1_MONO ? 0x06 : 0x09);
        xc_tune_channel(p, p->freq_hz, true);
        return 0;
    }
    case TUNER_MODE_ANALOG_TV: return tune_analog(p);
    default: return xc5000_tune_digital(fe);
    }
}

int xc5000_set_digital_params(dvb_frontend* fe) {
    xc5000_priv* p = priv_of(fe);
    const property_cache& c = fe->dtv_property_cache;
    if (xc_load_fw_and_init_tuner(fe, false)) {
        xc_dbg("Unable to load firmware and init tuner\n");
        return -EINVAL;
    }
    u32 bw = c.bandwidth_hz;
    switch (c.delivery_system) {
    case SYS_ATSC:
        p->rf_mode = 0, p->video_standard = DTV6, p->freq_offset = 1750000;
        break;
    case SYS_DVBC_ANNEX_B:
        p->rf_mode = 1, p->video_standard = DTV6, p->freq_offset = 1750000;
        break;
    case SYS_ISDBT:
    case SYS_DVBT:
    case SYS_DTMB:
    case SYS_DVBT2:
        if (c.delivery_system == SYS_ISDBT && !bw) bw = 6000000;
        p->rf_mode = 0;
        if (bw == 6000000) p->video_standard = DTV6, p->freq_offset = 1750000;
        else if (bw == 7000000) p->video_standard = DTV7, p->freq_offset = 2250000;
        else if (bw == 8000000) p->video_standard = DTV8, p->freq_offset = 2750000;
        else {
            pr_err("xc5000 bandwidth not set!\n");
            return -EINVAL;
        }
        break;
    case SYS_DVBC_ANNEX_A:
    case SYS_DVBC_ANNEX_C:
        p->rf_mode = 1;
        if (bw <= 6000000) p->video_standard = DTV6, p->freq_offset = 1750000;
        else if (bw <= 7000000) p->video_standard = DTV7, p->freq_offset = 2250000;
        else p->video_standard = DTV78, p->freq_offset = 2750000;
        xc_dbg("%s() Bandwidth %dMHz (%d)\n", "xc5000_set_digital_params", bw / 1000000, bw);
        break;
    default:
        pr_err("xc5000: delivery system is not supported!\n");
        return -EINVAL;
    }
    p->freq_hz = c.frequency - p->freq_offset;
    p->mode = TUNER_MODE_DIGITAL_TV;
    xc_dbg("%s() frequency=%d (compensated to %d)\n", "xc5000_set_digital_params", c.frequency, p->freq_hz);
    int rc = xc5000_tune_digital(fe);
    if (!rc) p->bandwidth = bw;
    return rc;
}

int xc5000_set_analog_params(dvb_frontend* fe, analog_params* params) {
    xc5000_priv* p = priv_of(fe);
    if (!p->h.i2c.adap) return -EINVAL;
    if (params->mode == TUNER_MODE_RADIO) {
        if (p->radio_input == XC5000_RADIO_NOT_CONFIGURED) {
            xc_dbg("%s() radio input not configured\n", "xc5000_set_radio_freq");
            return -EINVAL;
        }
        p->freq_hz = params->frequency * 125 / 2;
        p->rf_mode = 0;
    } else {
        p->rf_mode = 1;
        p->freq_hz = params->frequency * 62500;
        const u64 std = params->std;
        if (std & STD_MN) p->video_standard = MN_NTSC_PAL_BTSC;
        else if (std & STD_PAL_BG) p->video_standard = BG_PAL_NICAM;
        else if (std & STD_PAL_I) p->video_standard = I_PAL_NICAM;
        else if (std & STD_PAL_DK) p->video_standard = DK_PAL_NICAM;
        else if (std & STD_SECAM_DK) p->video_standard = DK_SECAM_A2DK1;
        else if (std & STD_SECAM_L) p->video_standard = L_SECAM_NICAM;
        else if (std & STD_SECAM_LC) p->video_standard = LC_SECAM_NICAM;
    }
    p->freq_offset = 0;
    p->mode = params->mode;
    return xc5000_set_params(fe);
}

void xc5000_do_timer_sleep(work_item* w) {
    auto* p = container_of(to_delayed_work(w), xc5000_priv, timer_sleep);
    if (xc5000_tuner_reset(p->fe)) pr_err("xc5000: %s() unable to shutdown tuner\n", "xc5000_do_timer_sleep");
}

int xc5000_sleep(dvb_frontend* fe) {
    if (!no_poweroff) schedule_delayed_work(&priv_of(fe)->timer_sleep, msecs_to_jiffies(5000));
    return 0;
}

int xc5000_suspend(dvb_frontend* fe) {
    cancel_delayed_work_sync(&priv_of(fe)->timer_sleep);
    if (xc5000_tuner_reset(fe)) pr_err("xc5000: %s() unable to shutdown tuner\n", "xc5000_suspend");
    return 0;
}

int xc5000_resume(dvb_frontend* fe) {
    if (!priv_of(fe)->fw) return 0;
    return xc5000_set_params(fe);
}

int xc5000_init(dvb_frontend* fe) {
    if (xc_load_fw_and_init_tuner(fe, false)) {
        pr_err("xc5000: Unable to initialise tuner\n");
        return -EREMOTEIO;
    }
    if (debug) xc_debug_dump(priv_of(fe));
    return 0;
}

int xc5000_release(dvb_frontend* fe) {
    xc5000_priv* p = priv_of(fe);
    {
        mutex_guard g(&xc5000_list_mutex);
        if (p) {
            cancel_delayed_work_sync(&p->timer_sleep);
            release_firmware(p->fw);
            p->fw = nullptr;
            hybrid_tuner_release(p);
        }
    }
    fe->tuner_priv = nullptr;
    return 0;
}

int xc5000_set_config(dvb_frontend* fe, void* record) {
    xc5000_priv* p = priv_of(fe);
    auto* cfg = static_cast<const xc5000_bridge_config*>(record);
    if (cfg->if_khz) p->if_khz = cfg->if_khz;
    if (cfg->radio_input) p->radio_input = cfg->radio_input;
    if (cfg->output_amp) p->output_amp = cfg->output_amp;
    return 0;
}

int xc5000_get_frequency(dvb_frontend* fe, u32* f) {
    *f = priv_of(fe)->freq_hz + priv_of(fe)->freq_offset;
    return 0;
}
int xc5000_get_bandwidth(dvb_frontend* fe, u32* bw) {
    *bw = priv_of(fe)->bandwidth;
    return 0;
}
int xc5000_get_if_frequency(dvb_frontend* fe, u32* f) {
    *f = priv_of(fe)->if_khz * 1000;
    return 0;
}
int xc5000_get_status(dvb_frontend* fe, u32* status) {
    u16 lock = 0;
    int rc = xc5000_readreg(priv_of(fe), XREG_LOCK, &lock);
    *status = lock;
    return rc;
}

constexpr dvb_tuner_ops xc5000_tuner_ops = {
    .info = {.name = "Xceive XC5000", .frequency_min = 1000000, .frequency_max = 1023000000,
             .frequency_step = 50000, .bandwidth_min = 0, .bandwidth_max = 0, .bandwidth_step = 0},
    .release = xc5000_release,
    .init = xc5000_init,
    .sleep = xc5000_sleep,
    .suspend = xc5000_suspend,
    .resume = xc5000_resume,
    .set_params = xc5000_set_digital_params,
    .set_analog_params = xc5000_set_analog_params,
    .calc_regs = nullptr,
    .set_config = xc5000_set_config,
    .get_frequency = xc5000_get_frequency,
    .get_bandwidth = xc5000_get_bandwidth,
    .get_if_frequency = xc5000_get_if_frequency,
    .get_status = xc5000_get_status,
    .get_rf_strength = nullptr,
    .get_afc = nullptr,
};

}  // namespace

extern "C" dvb_frontend* xc5000_attach(dvb_frontend* fe, i2c_adapter* adapter, const xc5000_bridge_config* cfg) {
    xc5000_priv* p;
    {
        mutex_guard g(&xc5000_list_mutex);
        void* out;
        hybrid_found found = hybrid_tuner_request(&hybrid_tuner_instance_list, sizeof(xc5000_priv), adapter,
                                                  cfg->i2c_address, "xc5000", &out);
        if (found == hybrid_found::none) return nullptr;
        p = static_cast<xc5000_priv*>(out);
        if (found == hybrid_found::created) {
            p->bandwidth = 6000000;
            p->fe = fe;
            INIT_DELAYED_WORK(&p->timer_sleep, xc5000_do_timer_sleep);
        }
        if (!p->if_khz) p->if_khz = cfg->if_khz;
        if (!p->xtal_khz) p->xtal_khz = cfg->xtal_khz;
        if (!p->radio_input) p->radio_input = cfg->radio_input;
        if (!p->chip_id || cfg->chip_id) p->chip_id = cfg->chip_id;
        if (!p->output_amp || cfg->output_amp) p->output_amp = cfg->output_amp ? cfg->output_amp : 0x8A;
    }
    fe->tuner_priv = p;
    u16 id = 0;
    int rc = xc5000_readreg(p, XREG_PRODUCT_ID, &id);
    if (!rc && (id == XC_PRODUCT_ID_FW_LOADED || id == XC_PRODUCT_ID_FW_NOT_LOADED)) {
        pr_info("xc5000: Successfully identified at address 0x%02x\n", cfg->i2c_address);
        pr_info("xc5000: Firmware has %sbeen loaded previously\n", id == XC_PRODUCT_ID_FW_LOADED ? "" : "not ");
        fe->ops.tuner_ops = xc5000_tuner_ops;
        return fe;
    }
    pr_err("xc5000: Device not found at addr 0x%02x (0x%x)\n", cfg->i2c_address, id);
    xc5000_release(fe);
    return nullptr;
}
EXPORT_SYMBOL(xc5000_attach);
