// XC4000 and XC4100 silicon tuners: each reception mode needs a set of
// images from one multi-image firmware file (base, optional init, the
// standard's image and a 12-byte S-code for the IF), uploaded after a chip
// reset. The file is parsed once per chip and kept until its last user goes;
// the chip's own readback of its versions decides whether an upload took.
#include <ulvek/delay.h>
#include <ulvek/export.h>
#include <ulvek/media/tuners.h>
#include <ulvek/moduleparam.h>
#include <ulvek/params.h>
#include <ulvek/string.h>

#include "tuner_i2c.h"
#include "xc_firmware.h"

namespace {

using namespace xc_fw;

constinit char firmware_name[31];
constinit int audio_std, no_poweroff, debug;
constexpr param_string firmware_name_param = {sizeof(firmware_name), firmware_name};
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param param_firmware_name = {
    "xc4000.firmware_name", &param_ops_string, 0, -1, 0, const_cast<param_string*>(&firmware_name_param)};
module_param_prefixed(xc4000, audio_std, audio_std, int, 0644);
module_param_prefixed(xc4000, no_poweroff, no_poweroff, int, 0644);
module_param_prefixed(xc4000, debug, debug, int, 0644);

// Bits of audio_std.
enum : int { XC4000_AUDIO_STD_B = 1, XC4000_AUDIO_STD_A2 = 2, XC4000_AUDIO_STD_K3 = 4, XC4000_AUDIO_STD_L = 8,
             XC4000_AUDIO_STD_INPUT1 = 16, XC4000_AUDIO_STD_MONO = 32 };

constexpr const char* kFirmware = "dvb-fe-xc4000-1.4.1.fw";
constexpr const char* kFirmwareOld = "dvb-fe-xc4000-1.4.fw";

enum : u8 {
    XREG_INIT = 0x00, XREG_VIDEO_MODE = 0x01, XREG_AUDIO_MODE = 0x02, XREG_RF_FREQ = 0x03, XREG_D_CODE = 0x04,
    XREG_DIRECTSITTING_MODE = 0x05, XREG_POWER_DOWN = 0x08, XREG_SIGNALSOURCE = 0x0A, XREG_SMOOTHEDCVBS = 0x0E,
    XREG_AMPLITUDE = 0x10,
};
enum : u8 {
    XREG_ADC_ENV = 0x00, XREG_QUALITY = 0x01, XREG_FRAME_LINES = 0x02, XREG_HSYNC_FREQ = 0x03, XREG_LOCK = 0x04,
    XREG_FREQ_ERROR = 0x05, XREG_SNR = 0x06, XREG_VERSION = 0x07, XREG_PRODUCT_ID = 0x08, XREG_SIGNAL_LEVEL = 0x0A,
    XREG_NOISE_LEVEL = 0x0B,
};
constexpr u16 XC_PRODUCT_ID_XC4000 = 4000, XC_PRODUCT_ID_XC4100 = 4100, XC_PRODUCT_ID_FW_NOT_LOADED = 0x2000;
constexpr u32 FW_POWERED_DOWN = 0x80000000;
// The type bits an image must share with a request, and those whose
// differences count against it.
constexpr u32 SEEK_EXACT = 0x200047A1, SEEK_DISTANCE = 0x3001FFFF;
constexpr u32 ANALOG_BASE_MASK = 0x7A1, ANALOG_TV_MASK = 0x7A0, DIGITAL_MASK = 0x3A0;
enum : u32 { SYS_DVBC_ANNEX_B = 2, SYS_DVBT = 3, SYS_ATSC = 11, SYS_DVBT2 = 16 };

struct xc_standard {
    const char* name;
    u16 audio_mode, video_mode, int_freq;
};
constexpr xc_standard xc4000_standard[] = {
    {"M/N-NTSC/PAL-BTSC", 0x0000, 0x80A0, 4500},  {"M/N-NTSC/PAL-A2", 0x0000, 0x80A0, 4600},
    {"M/N-NTSC/PAL-EIAJ", 0x0040, 0x80A0, 4500},  {"M/N-NTSC/PAL-Mono", 0x0078, 0x80A0, 4500},
    {"B/G-PAL-A2", 0x0000, 0x8159, 5640},         {"B/G-PAL-NICAM", 0x0004, 0x8159, 5740},
    {"B/G-PAL-MONO", 0x0078, 0x8159, 5500},       {"I-PAL-NICAM", 0x0080, 0x8049, 6240},
    {"I-PAL-NICAM-MONO", 0x0078, 0x8049, 6000},   {"D/K-PAL-A2", 0x0000, 0x8049, 6380},
    {"D/K-PAL-NICAM", 0x0080, 0x8049, 6200},      {"D/K-PAL-MONO", 0x0078, 0x8049, 6500},
    {"D/K-SECAM-A2 DK1", 0x0000, 0x8049, 6340},   {"D/K-SECAM-A2 L/DK3", 0x0000, 0x8049, 6000},
    {"D/K-SECAM-A2 MONO", 0x0078, 0x8049, 6500},  {"D/K-SECAM-NICAM", 0x0080, 0x8049, 6200},
    {"L-SECAM-NICAM", 0x8080, 0x0009, 6200},      {"L'-SECAM-NICAM", 0x8080, 0x4009, 6200},
    {"DTV6", 0x00C0, 0x8002, 0},                  {"DTV8", 0x00C0, 0x800B, 0},
    {"DTV7/8", 0x00C0, 0x801B, 0},                {"DTV7", 0x00C0, 0x8007, 0},
    {"FM Radio-INPUT2", 0x0008, 0x9800, 10700},   {"FM Radio-INPUT1", 0x0008, 0x9000, 10700},
};
enum : u8 { XC4000_DTV6 = 18, XC4000_DTV8 = 19, XC4000_DTV78 = 20, XC4000_DTV7 = 21, XC4000_FM_INPUT2 = 22,
            XC4000_FM_INPUT1 = 23 };

struct loaded_fw {
    u32 type;
    u64 id, std_req;
    u32 scode_table;
    int scode_nr;
    u16 int_freq;
};

struct xc4000_priv {
    hybrid_tuner_instance h;
    image_table fw;
    u32 if_khz;
    u32 freq_hz, freq_offset;
    u32 bandwidth;
    u8 video_standard;
    u8 rf_mode;
    u8 default_pm;
    u8 dvb_amplitude;
    u8 set_smoothedcvbs;
    bool ignore_i2c_write_errors;
    loaded_fw cur_fw;
    u16 hwmodel, hwvers;
    mutex lock;
};

constinit LIST_HEAD(hybrid_tuner_instance_list);
constinit DEFINE_MUTEX(xc4000_list_mutex);

xc4000_priv* priv_of(dvb_frontend* fe) { return static_cast<xc4000_priv*>(fe->tuner_priv); }
const tuner_i2c_props& props(xc4000_priv* p) { return p->h.i2c; }

#define xc_dbg(p, fmt, ...) tuner_dbg(debug, props(p), fmt, ##__VA_ARGS__)

int xc_send_i2c_data(xc4000_priv* p, const u8* buf, int len) {
    if (tuner_i2c_xfer_send(props(p), buf, len) == len) return 0;
    if (p->ignore_i2c_write_errors) return 0;
    if (len == 4) pr_err("xc4000: I2C write failed (len=%i) bytes %*ph\n", len, 4, buf);
    else pr_err("xc4000: I2C write failed (len=%i)\n", len);
    return -EREMOTEIO;
}

int xc4000_readreg(xc4000_priv* p, u8 reg, u16* val) {
    const u8 r[2] = {0x00, reg};
    u8 v[2] = {};
    if (tuner_i2c_xfer_send_recv(props(p), r, 2, v, 2) != 2) {
        pr_err("xc4000: I2C read failed\n");
        return -EREMOTEIO;
    }
    *val = static_cast<u16>(v[0] << 8 | v[1]);
    return 0;
}

int xc_write_reg(xc4000_priv* p, u8 reg, u16 data) {
    const u8 buf[4] = {0x00, reg, static_cast<u8>(data >> 8), static_cast<u8>(data)};
    return xc_send_i2c_data(p, buf, 4);
}

int xc4000_tuner_reset(dvb_frontend* fe) {
    xc4000_priv* p = priv_of(fe);
    if (!fe->callback) {
        pr_err("xc4000: no tuner reset callback function, fatal\n");
        return -EINVAL;
    }
    void* bridge = fe->adapter && fe->adapter->priv ? fe->adapter->priv : p->h.i2c.adap->ops_data;
    if (fe->callback(bridge, DVB_FRONTEND_COMPONENT_TUNER, XC5000_TUNER_RESET, 0)) {
        pr_err("xc4000: reset failed\n");
        return -EREMOTEIO;
    }
    return 0;
}

// An image's upload; a length word 0 does nothing here: the chip was reset
// before the base image.
int xc_load_i2c_sequence(xc4000_priv* p, const u8* seq, size_t size) {
    auto send = [](void* ctx, const u8* buf, int len) {
        return xc_send_i2c_data(static_cast<xc4000_priv*>(ctx), buf, len);
    };
    return run_upload(seq, size, send, nullptr, p);
}

void dump_firm_type_and_int_freq(xc4000_priv* p, u32 type, u16 int_freq) {
    char names[160];
    type_names(type, names, sizeof(names));
    if (type & HAS_IF) xc_dbg(p, "%sHAS_IF_%d \n", names, int_freq);
    else xc_dbg(p, "%s\n", names);
}

int xc4000_fwupload(xc4000_priv* p) {
    const tuner_i2c_props& c = props(p);
    const firmware* fw = nullptr;
    device* dev = p->h.i2c.adap->dev.parent ? p->h.i2c.adap->dev.parent : &p->h.i2c.adap->dev;
    const char* fname;
    int rc;
    if (firmware_name[0]) {
        fname = firmware_name;
        xc_dbg(p, "Reading custom firmware %s\n", fname);
        rc = request_firmware(&fw, fname, dev);
    } else {
        fname = kFirmware;
        xc_dbg(p, "Trying to read firmware %s\n", fname);
        rc = request_firmware(&fw, fname, dev);
        if (rc == -ENOENT) {
            fname = kFirmwareOld;
            xc_dbg(p, "Trying to read firmware %s\n", fname);
            rc = request_firmware(&fw, fname, dev);
        }
    }
    if (rc) {
        if (rc == -ENOENT) tuner_err(c, "Error: firmware %s not found.\n", fname);
        else tuner_err(c, "Error %d while requesting firmware %s\n", rc, fname);
        return rc;
    }
    xc_dbg(p, "Loading Firmware: %s\n", fname);
    rc = parse_images(c, fname, fw, &p->fw, {false, false, debug != 0});
    release_firmware(fw);
    if (rc) {
        free_images(&p->fw);
        return rc;
    }
    xc_dbg(p, "Firmware files loaded.\n");
    return 0;
}

int seek_firmware(xc4000_priv* p, u32 type, u64* id) {
    const tuner_i2c_props& c = props(p);
    if (!p->fw.images) {
        tuner_err(c, "Error! firmware not loaded\n");
        return -EINVAL;
    }
    if ((type & ~SCODE) == 0 && *id == 0) *id = 0xFF;
    int best = -1;
    unsigned best_nr_diffs = 255;
    for (int i = 0; i < p->fw.count; ++i) {
        const image& im = p->fw.images[i];
        if ((type ^ im.type) & SEEK_EXACT) continue;
        const unsigned diffs = static_cast<unsigned>(__builtin_popcountll(*id & ~im.id)) +
                               static_cast<unsigned>(__builtin_popcount((type ^ im.type) & SEEK_DISTANCE));
        if (!diffs) {
            best = i, best_nr_diffs = 0;
            break;
        }
        if (diffs < best_nr_diffs) best = i, best_nr_diffs = diffs;
    }
    char names[160];
    if (best < 0) {
        xc_dbg(p, "Can't find firmware for type=%s(%x), id %016llx.\n", type_names(type, names, sizeof(names)), type,
               *id);
        return -ENOENT;
    }
    if (best_nr_diffs)
        tuner_warn(c, "Selecting best matching firmware (%u bits differ) for type=(%x), id %016llx:\n",
                   best_nr_diffs, type, *id);
    *id = p->fw.images[best].id;
    xc_dbg(p, "Found firmware for type=%s(%x), id %016llx.\n", type_names(type, names, sizeof(names)), type, *id);
    return best;
}

int load_firmware(xc4000_priv* p, u32 type, u64* id) {
    const int pos = seek_firmware(p, type, id);
    if (pos < 0) return pos;
    p->ignore_i2c_write_errors = true;
    const int rc = xc_load_i2c_sequence(p, p->fw.images[pos].data, p->fw.images[pos].size);
    p->ignore_i2c_write_errors = false;
    return rc;
}

int load_scode(xc4000_priv* p, u32 type, u64* id, u16 int_freq, int scode) {
    xc_dbg(p, "%s called int_freq=%d\n", "load_scode", int_freq);
    int pos;
    if (!int_freq) {
        pos = seek_firmware(p, type, id);
        if (pos < 0) return pos;
    } else {
        for (pos = 0; pos < p->fw.count; ++pos)
            if (p->fw.images[pos].int_freq == int_freq && (p->fw.images[pos].type & HAS_IF)) break;
        if (pos == p->fw.count) return -ENOENT;
    }
    const image& im = p->fw.images[pos];
    if (debug) {
        xc_dbg(p, "Loading SCODE for type=");
        dump_firm_type_and_int_freq(p, im.type, im.int_freq);
        xc_dbg(p, "(%x), id %016llx.\n", im.type, im.id);
    }
    if (im.size != 12 * 16 || scode < 0 || scode >= 16) return -EINVAL;
    if (xc_write_reg(p, XREG_DIRECTSITTING_MODE, 0)) {
        tuner_err(props(p), "failed to put device into direct mode!\n");
        return -EIO;
    }
    u8 buf[13] = {0x00};
    memcpy(buf + 1, im.data + 12 * scode, 12);
    if (xc_send_i2c_data(p, buf, 13)) tuner_err(props(p), "Failed to set scode %d\n", scode);
    const u8 leave[5] = {0x00, 0x00, 0x00, 0x00, 0x88};
    xc_send_i2c_data(p, leave, 5);
    msleep(10);
    return 0;
}

int check_firmware(dvb_frontend* fe, u32 type, u64 id, u16 int_freq) {
    xc4000_priv* p = priv_of(fe);
    const tuner_i2c_props& c = props(p);
    int rc = 0;
    if (!p->fw.images) {
        rc = xc4000_fwupload(p);
        if (rc < 0) return rc;
    }
    for (int attempt = 0;; ++attempt) {
        loaded_fw want = {type, id, id, SCODE, 0, int_freq};
        if (debug) {
            xc_dbg(p, "checking firmware, user requested type=");
            dump_firm_type_and_int_freq(p, type, 0);
            if (int_freq) xc_dbg(p, "(%x), id %016llx, int_freq %d, scode_nr %d\n", type, id, int_freq, want.scode_nr);
            else xc_dbg(p, "(%x), id %016llx, scode_tbl scode_nr %d\n", type, id, want.scode_nr);
        }
        u64 std0 = 0;
        if (p->cur_fw.type & BASE) {
            xc_dbg(p, "BASE firmware not changed.\n");
        } else {
            memset(&p->cur_fw, 0, sizeof(p->cur_fw));
            rc = xc4000_tuner_reset(fe);
            if (rc < 0) goto fail;
            rc = load_firmware(p, BASE, &std0);
            if (rc < 0) {
                tuner_err(c, "Error %d while loading base firmware\n", rc);
                goto fail;
            }
            xc_dbg(p, "Load init1 firmware, if exists\n");
            std0 = 0;
            rc = load_firmware(p, BASE | INIT1, &std0);
            if (rc < 0 && rc != -ENOENT) {
                tuner_err(c, "Error %d while loading init1 firmware\n", rc);
                goto fail;
            }
        }
        if (p->cur_fw.type == (BASE | want.type) && p->cur_fw.std_req == want.std_req) {
            xc_dbg(p, "Std-specific firmware already loaded.\n");
        } else {
            p->cur_fw.scode_table = 0;
            rc = load_firmware(p, want.type, &want.id);
            if (rc < 0) goto fail;
        }
        if (p->cur_fw.scode_table == want.scode_table && p->cur_fw.scode_nr == want.scode_nr) {
            xc_dbg(p, "SCODE firmware already loaded.\n");
        } else {
            u64 sid = want.id;
            rc = load_scode(p, want.type | want.scode_table, &sid, want.int_freq, want.scode_nr);
            if (rc) xc_dbg(p, "load scode failed %d\n", rc);
        }
        {
            u16 hwmodel = 0, version = 0;
            // A model that cannot be read stays 0 and fails the hardware check below.
            xc4000_readreg(p, XREG_PRODUCT_ID, &hwmodel);
            if (xc4000_readreg(p, XREG_VERSION, &version)) {
                tuner_err(c, "Unable to read tuner registers.\n");
                rc = -EREMOTEIO;
                goto fail;
            }
            xc_dbg(p, "Device is Xceive %d version %d.%d, firmware version %d.%d\n", hwmodel, (version >> 12) & 0xF,
                   (version >> 8) & 0xF, (version >> 4) & 0xF, version & 0xF);
            if (p->fw.version != (((version & 0xF0) << 4) | (version & 0x0F))) {
                tuner_warn(c, "Incorrect readback of firmware version %d.%d.\n", (version >> 4) & 0xF,
                           version & 0xF);
                rc = -EINVAL;
                goto fail;
            }
            if (!p->hwmodel && (hwmodel == XC_PRODUCT_ID_XC4000 || hwmodel == XC_PRODUCT_ID_XC4100)) {
                p->hwmodel = hwmodel;
                p->hwvers = version & 0xFF00;
            } else if (!p->hwmodel || p->hwmodel != hwmodel || p->hwvers != (version & 0xFF00)) {
                tuner_warn(c, "Read invalid device hardware information - tuner hung?\n");
                rc = -EINVAL;
                goto fail;
            }
        }
        p->cur_fw = want;
        p->cur_fw.type |= BASE;
        return 0;
    fail:
        memset(&p->cur_fw, 0, sizeof(p->cur_fw));
        if (attempt) return rc == -ENOENT ? -EINVAL : rc;
        msleep(50);
        xc_dbg(p, "Retrying firmware load\n");
    }
}

int xc_set_signal_source(xc4000_priv* p, u16 source) {
    if (source > 1) {
        pr_err("%s(), Invalid mode, defaulting to CABLE\n", "xc_set_signal_source");
        source = 1;
    }
    xc_dbg(p, "%s(%d) Source = %s\n", "xc_set_signal_source", source, source ? "CABLE" : "ANTENNA");
    if (xc_write_reg(p, XREG_SIGNALSOURCE, source)) {
        pr_err("xc4000: xc_set_signal_source(%d) failed\n", source);
        return -EREMOTEIO;
    }
    return 0;
}

// Video and audio mode; the chip takes them while it settles, so write
// errors are not errors here.
void xc_set_tv_standard(xc4000_priv* p, u16 video, u16 audio) {
    xc_dbg(p, "%s(0x%04x,0x%04x)\n", "xc_set_tv_standard", audio, video);
    xc_dbg(p, "%s() Standard = %s\n", "xc_set_tv_standard", xc4000_standard[p->video_standard].name);
    p->ignore_i2c_write_errors = true;
    int rc = xc_write_reg(p, XREG_VIDEO_MODE, video);
    if (!rc) rc = xc_write_reg(p, XREG_AUDIO_MODE, audio);
    p->ignore_i2c_write_errors = false;
    if (rc) pr_err("xc4000: xc_set_tv_standard failed\n");
}

void xc_debug_dump(xc4000_priv* p) {
    u16 v = 0;
    xc4000_readreg(p, XREG_ADC_ENV, &v);
    xc_dbg(p, "*** ADC envelope (0-1023) = %d\n", v);
    xc4000_readreg(p, XREG_FREQ_ERROR, &v);
    xc_dbg(p, "*** Frequency error = %d Hz\n", static_cast<int>(static_cast<s16>(v)) * 15625 / 1024);
    xc4000_readreg(p, XREG_LOCK, &v);
    xc_dbg(p, "*** Lock status (0-Wait, 1-Locked, 2-No-signal) = %d\n", v);
    xc4000_readreg(p, XREG_VERSION, &v);
    xc_dbg(p, "*** HW: V%02x.%02x, FW: V%02x.%02x\n", (v >> 12) & 0xF, (v >> 8) & 0xF, (v >> 4) & 0xF, v & 0xF);
    if (p->video_standard < XC4000_DTV6) {
        xc4000_readreg(p, XREG_HSYNC_FREQ, &v);
        xc_dbg(p, "*** Horizontal sync frequency = %d Hz\n", (v & 0x0FFF) * 763 / 100);
        xc4000_readreg(p, XREG_FRAME_LINES, &v);
        xc_dbg(p, "*** Frame lines = %d\n", v);
    }
    xc4000_readreg(p, XREG_QUALITY, &v);
    xc_dbg(p, "*** Quality (0:<8dB, 7:>56dB) = %d\n", v);
    xc4000_readreg(p, XREG_SIGNAL_LEVEL, &v);
    xc_dbg(p, "*** Signal level = -%ddB (%d)\n", v >> 8, v);
    xc4000_readreg(p, XREG_NOISE_LEVEL, &v);
    xc_dbg(p, "*** Noise level = %ddB (%d)\n", v >> 8, v);
}

void xc_tune_channel(xc4000_priv* p, u32 freq_hz) {
    xc_dbg(p, "%s(%u)\n", "xc_tune_channel", freq_hz);
    if (freq_hz < 1000000 || freq_hz > 1023000000) return;
    p->ignore_i2c_write_errors = true;
    const u8 buf[4] = {0x00, XREG_RF_FREQ, static_cast<u8>(freq_hz / 15625 >> 8), static_cast<u8>(freq_hz / 15625)};
    const bool sent = tuner_i2c_xfer_send(props(p), buf, 4) == 4;
    p->ignore_i2c_write_errors = false;
    if (sent && !(p->cur_fw.type & ANALOG_TV_MASK)) {
        for (int i = 0; i < 40; ++i) {
            u16 lock = 0;
            if (xc4000_readreg(p, XREG_LOCK, &lock) || lock) break;
            msleep(5);
        }
    }
    msleep(debug ? 100 : 10);
    if (debug) xc_debug_dump(p);
}

int xc4000_set_params(dvb_frontend* fe) {
    xc4000_priv* p = priv_of(fe);
    const property_cache& c = fe->dtv_property_cache;
    const u32 bw = c.bandwidth_hz;
    mutex_guard g(&p->lock);
    xc_dbg(p, "%s() frequency=%d (Hz)\n", "xc4000_set_params", c.frequency);
    u32 type;
    switch (c.delivery_system) {
    case SYS_ATSC:
    case SYS_DVBC_ANNEX_B:
        xc_dbg(p, "%s() %s modulation\n", "xc4000_set_params", c.delivery_system == SYS_ATSC ? "VSB" : "QAM");
        p->rf_mode = c.delivery_system == SYS_ATSC ? 0 : 1;
        p->video_standard = XC4000_DTV6, p->freq_offset = 1750000, type = DTV6;
        break;
    case SYS_DVBT:
    case SYS_DVBT2:
        xc_dbg(p, "%s() OFDM\n", "xc4000_set_params");
        p->rf_mode = 0;
        if (bw == 0) {
            p->video_standard = XC4000_DTV78, type = DTV78;
            p->freq_offset = c.frequency < 400000000 ? 2250000 : 2750000;
        } else if (bw <= 6000000) {
            p->video_standard = XC4000_DTV6, p->freq_offset = 1750000, type = DTV6;
        } else if (bw <= 7000000) {
            p->video_standard = XC4000_DTV7, p->freq_offset = 2250000, type = DTV7;
        } else {
            p->video_standard = XC4000_DTV8, p->freq_offset = 2750000, type = DTV8;
        }
        break;
    default:
        pr_err("xc4000 delivery system not supported!\n");
        return -EINVAL;
    }
    p->freq_hz = c.frequency - p->freq_offset;
    xc_dbg(p, "%s() frequency=%d (compensated)\n", "xc4000_set_params", p->freq_hz);
    if (check_firmware(fe, type, 0, static_cast<u16>(p->if_khz))) return -EREMOTEIO;
    p->bandwidth = bw;
    if (xc_set_signal_source(p, p->rf_mode)) return -EREMOTEIO;
    const xc_standard& s = xc4000_standard[p->video_standard];
    u16 video = s.video_mode;
    if (type == DTV6 && p->fw.version != 0x0102) video |= 0x0001;
    xc_set_tv_standard(p, video, s.audio_mode);
    int rc = xc_write_reg(p, XREG_D_CODE, 0);
    if (!rc && p->dvb_amplitude)
        // The 1.2 firmware wants 132 where the others take the usual 134.
        rc = xc_write_reg(p, XREG_AMPLITUDE,
                          p->fw.version == 0x0102 && p->dvb_amplitude == 134 ? 132 : p->dvb_amplitude);
    if (!rc && p->set_smoothedcvbs) rc = xc_write_reg(p, XREG_SMOOTHEDCVBS, 1);
    if (rc) pr_err("xc4000: setting registers failed\n");
    xc_tune_channel(p, p->freq_hz);
    return 0;
}

int xc4000_set_analog_params(dvb_frontend* fe, analog_params* params) {
    xc4000_priv* p = priv_of(fe);
    mutex_guard g(&p->lock);
    u32 type;
    if (params->mode == TUNER_MODE_RADIO) {
        xc_dbg(p, "%s() frequency=%d (in units of 62.5Hz)\n", "xc4000_set_analog_params", params->frequency);
        params->std = 0;
        p->freq_hz = params->frequency * 125 / 2;
        if (audio_std & XC4000_AUDIO_STD_INPUT1) p->video_standard = XC4000_FM_INPUT1, type = FM | INPUT1;
        else p->video_standard = XC4000_FM_INPUT2, type = FM | INPUT2;
    } else {
        xc_dbg(p, "%s() frequency=%d (in units of 62.5khz)\n", "xc4000_set_analog_params", params->frequency);
        p->freq_hz = params->frequency * 62500;
        params->std &= 0xFFFFFF;
        if (!params->std) params->std = STD_PAL_BG;
        type = audio_std & XC4000_AUDIO_STD_MONO ? u32(MONO) : 0u;
        const bool mono = audio_std & XC4000_AUDIO_STD_MONO, a2 = audio_std & XC4000_AUDIO_STD_A2,
                   b = audio_std & XC4000_AUDIO_STD_B;
        auto hint = [](u64 h) { return h << 32; };
        if (params->std & STD_MN) {
            params->std = STD_MN;
            if (mono) p->video_standard = 3;
            else if (a2) params->std |= hint(0x3), p->video_standard = 1;
            else params->std |= hint(0x20), p->video_standard = 0;
        } else if (params->std & STD_PAL_BG) {
            params->std = STD_PAL_BG;
            if (mono) p->video_standard = 6;
            else if (a2) params->std |= hint(b ? 0x2 : 0x1), p->video_standard = 4;
            else params->std |= hint(b ? 0x8 : 0x4), p->video_standard = 5;
        } else if (params->std & STD_PAL_I) {
            params->std = STD_PAL_I | hint(0xC);
            p->video_standard = mono ? 8 : 7;
        } else if (params->std & STD_PAL_DK) {
            params->std = STD_PAL_DK;
            if (mono) p->video_standard = 11;
            else if (a2) params->std |= hint(0x3), p->video_standard = 9;
            else params->std |= hint(0xC), p->video_standard = 10;
        } else if (params->std & STD_SECAM_DK) {
            params->std = STD_SECAM_DK | hint(0x3);
            if (audio_std & XC4000_AUDIO_STD_L) type = 0, p->video_standard = 15;
            else if (mono) p->video_standard = 14;
            else if (audio_std & XC4000_AUDIO_STD_K3) params->std |= 0x4000000, p->video_standard = 13;
            else p->video_standard = 12;
        } else if (params->std & STD_SECAM_L) {
            type = 0, params->std = STD_SECAM_L | hint(0xC), p->video_standard = 16;
        } else if (params->std & STD_SECAM_LC) {
            type = 0, params->std = STD_SECAM_LC | hint(0xC), p->video_standard = 17;
        }
    }
    p->rf_mode = 1;
    const xc_standard& s = xc4000_standard[p->video_standard];
    if (check_firmware(fe, type, params->std, s.int_freq)) return -EREMOTEIO;
    if (xc_set_signal_source(p, p->rf_mode)) return -EREMOTEIO;
    u16 video = s.video_mode;
    if (p->video_standard >= 4 && p->video_standard <= 6) {
        if (p->fw.version == 0x0102) video &= 0xFEFF;
        if (audio_std & XC4000_AUDIO_STD_B) video |= 0x0080;
    }
    xc_set_tv_standard(p, video, s.audio_mode);
    xc_write_reg(p, XREG_D_CODE, 0);
    int rc = xc_write_reg(p, XREG_AMPLITUDE, 1);
    if (!rc && p->set_smoothedcvbs) rc = xc_write_reg(p, XREG_SMOOTHEDCVBS, 1);
    if (rc) {
        pr_err("xc4000: setting registers failed\n");
        return -EREMOTEIO;
    }
    xc_tune_channel(p, p->freq_hz);
    return 0;
}

int xc4000_get_signal(dvb_frontend* fe, u16* strength) {
    xc4000_priv* p = priv_of(fe);
    mutex_guard g(&p->lock);
    u16 value = 0;
    if (xc4000_readreg(p, XREG_SIGNAL_LEVEL, &value)) {
        *strength = 0;
        return -EREMOTEIO;
    }
    xc_dbg(p, "Signal strength: -%ddB (%05d)\n", value >> 8, value);
    if (p->video_standard >= XC4000_DTV6 && p->video_standard <= XC4000_DTV7) {
        if (value <= 0x3200) *strength = 0xFFFF;
        else if (value >= 0x713A) *strength = 0;
        else *strength = static_cast<u16>((0x3200 - value - 1) * 4);
        return 0;
    }
    u16 noise = 0;
    if (xc4000_readreg(p, XREG_NOISE_LEVEL, &noise)) {
        *strength = 0;
        return -EREMOTEIO;
    }
    xc_dbg(p, "Noise level: %ddB (%05d)\n", noise >> 8, noise);
    *strength = noise >= 0x2000 ? 0 : static_cast<u16>(static_cast<u16>(~noise) * 8);
    return 0;
}

int xc4000_get_frequency(dvb_frontend* fe, u32* f) {
    xc4000_priv* p = priv_of(fe);
    *f = p->freq_hz + p->freq_offset;
    if (debug) {
        mutex_guard g(&p->lock);
        if ((p->cur_fw.type & ANALOG_BASE_MASK) == BASE) {
            u16 snr = 0;
            if (!xc4000_readreg(p, XREG_SNR, &snr))
                xc_dbg(p, "%s() freq = %u, SNR = %d\n", "xc4000_get_frequency", *f, snr);
        }
    }
    return 0;
}

int xc4000_get_bandwidth(dvb_frontend* fe, u32* bw) {
    *bw = priv_of(fe)->bandwidth;
    return 0;
}

int xc4000_get_status(dvb_frontend* fe, u32* status) {
    xc4000_priv* p = priv_of(fe);
    mutex_guard g(&p->lock);
    *status = 0;
    if (p->cur_fw.type & BASE) {
        u16 lock = 0;
        xc4000_readreg(p, XREG_LOCK, &lock);
        *status = lock == 1 ? 3 : 0;
        if (p->cur_fw.type & DIGITAL_MASK) *status &= 1;
    }
    tuner_dbg(debug >= 2, props(p), "%s() lock_status = %d\n", "xc4000_get_status", *status);
    return 0;
}

int xc4000_sleep(dvb_frontend* fe) {
    xc4000_priv* p = priv_of(fe);
    mutex_guard g(&p->lock);
    if ((no_poweroff == 2 || (no_poweroff == 0 && p->default_pm)) && (p->cur_fw.type & BASE)) {
        p->cur_fw.type = FW_POWERED_DOWN;
        if (xc_write_reg(p, XREG_POWER_DOWN, 0)) {
            pr_err("xc4000: %s() unable to shutdown tuner\n", "xc4000_sleep");
            return -EREMOTEIO;
        }
        msleep(20);
    }
    return 0;
}

int xc4000_init(dvb_frontend*) { return 0; }

int xc4000_release(dvb_frontend* fe) {
    xc4000_priv* p = priv_of(fe);
    {
        mutex_guard g(&xc4000_list_mutex);
        if (p) {
            if (p->h.i2c.count == 1) free_images(&p->fw);
            hybrid_tuner_release(p);
        }
    }
    fe->tuner_priv = nullptr;
    return 0;
}

constexpr dvb_tuner_ops xc4000_tuner_ops = {
    .info = {.name = "Xceive XC4000", .frequency_min = 1000000, .frequency_max = 1023000000,
             .frequency_step = 50000, .bandwidth_min = 0, .bandwidth_max = 0, .bandwidth_step = 0},
    .release = xc4000_release,
    .init = xc4000_init,
    .sleep = xc4000_sleep,
    .suspend = nullptr,
    .resume = nullptr,
    .set_params = xc4000_set_params,
    .set_analog_params = xc4000_set_analog_params,
    .calc_regs = nullptr,
    .set_config = nullptr,
    .get_frequency = xc4000_get_frequency,
    .get_bandwidth = xc4000_get_bandwidth,
    .get_if_frequency = nullptr,
    .get_status = xc4000_get_status,
    .get_rf_strength = xc4000_get_signal,
    .get_afc = nullptr,
};

}  // namespace

extern "C" dvb_frontend* xc4000_attach(dvb_frontend* fe, i2c_adapter* adapter, const xc4000_bridge_config* cfg) {
    xc4000_priv* p;
    hybrid_found found;
    {
        mutex_guard g(&xc4000_list_mutex);
        void* out;
        found = hybrid_tuner_request(&hybrid_tuner_instance_list, sizeof(xc4000_priv), adapter, cfg->i2c_address,
                                     "xc4000", &out);
        if (found == hybrid_found::none) return nullptr;
        p = static_cast<xc4000_priv*>(out);
        if (found == hybrid_found::created) {
            p->if_khz = 4560;
            p->default_pm = 0;
            p->dvb_amplitude = 134;
            p->set_smoothedcvbs = 1;
            p->bandwidth = 6000000;
            __mutex_init(&p->lock, "&priv->lock", nullptr);
        }
        if (cfg->if_khz) {
            p->if_khz = cfg->if_khz;
            p->default_pm = cfg->default_pm;
            p->dvb_amplitude = cfg->dvb_amplitude;
            p->set_smoothedcvbs = cfg->set_smoothedcvbs;
        }
    }
    fe->tuner_priv = p;
    u16 id = 0;
    int rc = 0;
    if (found == hybrid_found::created) rc = xc4000_readreg(p, XREG_PRODUCT_ID, &id);
    else id = (p->cur_fw.type & BASE) ? p->hwmodel : XC_PRODUCT_ID_FW_NOT_LOADED;
    if (!rc && (id == XC_PRODUCT_ID_XC4000 || id == XC_PRODUCT_ID_XC4100 || id == XC_PRODUCT_ID_FW_NOT_LOADED)) {
        pr_info("xc4000: Successfully identified at address 0x%02x\n", cfg->i2c_address);
        pr_info("xc4000: Firmware has %sbeen loaded previously\n", id == XC_PRODUCT_ID_FW_NOT_LOADED ? "not " : "");
    } else {
        pr_err("xc4000: Device not found at addr 0x%02x (0x%x)\n", cfg->i2c_address, id);
        xc4000_release(fe);
        return nullptr;
    }
    fe->ops.tuner_ops = xc4000_tuner_ops;
    if (found == hybrid_found::created) {
        mutex_lock(&p->lock);
        rc = xc4000_fwupload(p);
        mutex_unlock(&p->lock);
        if (rc) {
            xc4000_release(fe);
            return nullptr;
        }
    }
    return fe;
}
EXPORT_SYMBOL(xc4000_attach);
