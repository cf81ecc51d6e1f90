// XC2028/XC3028 silicon tuners: they hold no program of their own, so
// before each change of standard the driver downloads the matching images
// (base, standard-specific, S-code) from one multi-image firmware file.
#include <ulvek/delay.h>
#include <ulvek/export.h>
#include <ulvek/firmware.h>
#include <ulvek/media/tuners.h>
#include <ulvek/module.h>
#include <ulvek/moduleparam.h>
#include <ulvek/panic.h>
#include <ulvek/params.h>
#include <ulvek/string.h>

#include "tuner_i2c.h"
#include "xc_firmware.h"

namespace {

constinit char firmware_name[31];
constinit char audio_std[9];
constinit int no_poweroff, debug;
constexpr param_string firmware_name_param = {sizeof(firmware_name), firmware_name};
constexpr param_string audio_std_param = {sizeof(audio_std), audio_std};
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param param_firmware_name = {
    "tuner_xc2028.firmware_name", &param_ops_string, 0, -1, 0, const_cast<param_string*>(&firmware_name_param)};
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param param_audio_std = {
    "tuner_xc2028.audio_std", &param_ops_string, 0, -1, 0, const_cast<param_string*>(&audio_std_param)};
module_param_prefixed(tuner_xc2028, no_poweroff, no_poweroff, int, 0644);
module_param_prefixed(tuner_xc2028, debug, debug, int, 0644);

using namespace xc_fw;

constexpr u32 BASE_TYPES = 0x10004C07, DTV_TYPES = 0x000103F8, STD_SPECIFIC_TYPES = 0x00003404,
              SCODE_TYPES = 0x20000004;
constexpr u64 V4L2_STD_A2 = 3ull << 32, V4L2_STD_NICAM = 3ull << 34, V4L2_STD_A2_A = 1ull << 32,
              V4L2_STD_A2_B = 1ull << 33, V4L2_STD_NICAM_A = 1ull << 34, V4L2_STD_NICAM_B = 1ull << 35;
enum : u32 { SYS_DVBT = 3, SYS_ATSC = 11, SYS_DVBT2 = 16 };

enum class fw_state { none = 0, waiting = 1, active = 2, asleep = 3, absent = 4 };
enum class tune_mode { analog_tv, radio, digital };

struct xc2028_loaded {
    u32 type;
    u64 id, std_req;
    u32 scode_table;
    int scode_nr;
    u16 int_freq;
};

struct xc2028_priv {
    hybrid_tuner_instance h;
    fw_state state;
    char* fname;
    image_table fw;
    u16 hwmodel, hwvers;
    xc2028_settings ctrl;
    xc2028_loaded cur_fw;
    u32 frequency;
    mutex lock;
    dvb_frontend* fe;
};

constinit LIST_HEAD(hybrid_tuner_instance_list);
constinit DEFINE_MUTEX(xc2028_list_mutex);

xc2028_priv* priv_of(dvb_frontend* fe) { return static_cast<xc2028_priv*>(fe->tuner_priv); }
const tuner_i2c_props& props(xc2028_priv* p) { return p->h.i2c; }

int send(xc2028_priv* p, const u8* buf, int len) {
    int rc = tuner_i2c_xfer_send(props(p), buf, len);
    if (rc != len) {
        tuner_info(props(p), "i2c output error: rc = %d (should be %d)\n", rc, len);
        if (rc >= 0) rc = -EREMOTEIO;
    }
    if (p->ctrl.delay_ms) msleep(static_cast<unsigned>(p->ctrl.delay_ms));
    return rc;
}

// A register read: its 16-bit value, or a negative error.
int xc2028_get_reg(xc2028_priv* p, u16 reg, u16* val) {
    u8 r[2] = {static_cast<u8>(reg >> 8), static_cast<u8>(reg)}, v[2] = {};
    int rc = tuner_i2c_xfer_send_recv(props(p), r, 2, v, 2);
    if (p->ctrl.delay_ms) msleep(static_cast<unsigned>(p->ctrl.delay_ms));
    if (rc != 2) {
        tuner_err(props(p), "i2c input error: rc = %d (should be %d)\n", rc, 2);
        return rc < 0 ? rc : -EREMOTEIO;
    }
    *val = static_cast<u16>(v[0] << 8 | v[1]);
    return 0;
}

int do_callback(dvb_frontend* fe, int cmd, int arg) {
    if (!fe->callback) return -EINVAL;
    void* bridge = fe->adapter && fe->adapter->priv ? fe->adapter->priv : priv_of(fe)->h.i2c.adap->ops_data;
    return fe->callback(bridge, DVB_FRONTEND_COMPONENT_TUNER, cmd, arg);
}

int state_check(xc2028_priv* p) {
    switch (p->state) {
    case fw_state::none:
    case fw_state::waiting: return -EAGAIN;
    case fw_state::absent: return -ENODEV;
    case fw_state::asleep: return 0;
    default: return 1;
    }
}

void free_firmware(xc2028_priv* p) {
    free_images(&p->fw);
    p->state = fw_state::none;
    memset(&p->cur_fw, 0, sizeof(p->cur_fw));
}

void load_firmware_cb(const firmware* fw, void* context) {
    auto* fe = static_cast<dvb_frontend*>(context);
    xc2028_priv* p = priv_of(fe);
    if (!p) {
        release_firmware(fw);
        return;
    }
    if (!fw) {
        tuner_err(props(p), "Could not load firmware %s.\n", p->fname);
        p->state = fw_state::absent;
        return;
    }
    int rc = parse_images(props(p), p->fname, fw, &p->fw, {true, true, false});
    release_firmware(fw);
    if (rc) {
        tuner_info(props(p), "Releasing partially loaded firmware file.\n");
        free_firmware(p);
        p->state = fw_state::absent;
        return;
    }
    p->state = fw_state::active;
}

int seek_firmware(xc2028_priv* p, u32 type, u64* id) {
    if (!p->fw.images) {
        tuner_err(props(p), "Error! firmware not loaded\n");
        return -EINVAL;
    }
    if (((type & ~SCODE) == 0) && *id == 0) *id = 0xFF;
    // The base and S-code groups compare only their own bits; otherwise an
    // image's whole type must equal the reduced type.
    u32 group = 0;
    if (type & BASE) type &= BASE_TYPES, group = BASE_TYPES;
    else if (type & SCODE) type &= SCODE_TYPES, group = SCODE_TYPES;
    else if (type & DTV_TYPES) type &= DTV_TYPES;
    else if (type & STD_SPECIFIC_TYPES) type &= STD_SPECIFIC_TYPES;
    else type = 0;
    auto matches = [&](const image& im) { return group ? (im.type & group) == type : im.type == type; };
    for (int i = 0; i < p->fw.count; ++i)
        if (matches(p->fw.images[i]) && p->fw.images[i].id == *id) {
            *id = p->fw.images[i].id;
            return i;
        }
    int best = -1, best_bits = 0;
    for (int i = 0; i < p->fw.count; ++i) {
        if (!matches(p->fw.images[i])) continue;
        const u64 shared = p->fw.images[i].id & *id;
        if (!shared) continue;
        if (shared == *id) {
            best = i;
            break;
        }
        const int bits = __builtin_popcountll(shared);
        if (bits > best_bits) best = i, best_bits = bits;
    }
    if (best < 0) return -ENOENT;
    *id = p->fw.images[best].id;
    return best;
}

int load_firmware(dvb_frontend* fe, u32 type, u64* id) {
    xc2028_priv* p = priv_of(fe);
    const tuner_i2c_props& c = props(p);
    char names[160];
    if (p->ctrl.max_write_len > 80) p->ctrl.max_write_len = 80;
    int pos = seek_firmware(p, type, id);
    if (pos < 0) return pos;
    tuner_info(c, "Loading firmware for type=%s(%x), id %016llx.\n", type_names(p->fw.images[pos].type, names, sizeof(names)),
               p->fw.images[pos].type, *id);
    const u8* b = p->fw.images[pos].data;
    const u8* end = b + p->fw.images[pos].size;
    while (b < end) {
        if (end - b < 2) {
            tuner_err(c, "Firmware chunk size is wrong\n");
            return -EINVAL;
        }
        const u16 w = le16(b);
        b += 2;
        if (w == 0xFFFF) return 0;
        if (w == 0x0000 || w == 0xFF00) {
            int rc = do_callback(fe, w ? XC2028_RESET_CLK : XC2028_TUNER_RESET, 0);
            if (rc < 0) {
                tuner_err(c, "Error at RESET code %d\n", (b < end ? *b : 0) & 0x7F);
                return -EINVAL;
            }
            continue;
        }
        if (w >= 0xFF01) {
            tuner_info(c, "Invalid RESET code %d\n", w & 0x7F);
            return -EINVAL;
        }
        if (w & 0x8000) {
            msleep(w & 0x7FFF);
            continue;
        }
        if (w > end - b) {
            tuner_err(c, "missing bytes: need %d, have %d\n", w, static_cast<int>(end - b));
            return -EINVAL;
        }
        u8 buf[80];
        buf[0] = *b;
        const int piece = p->ctrl.max_write_len - 1;
        for (int at = 1; at < w;) {
            const int len = w - at > piece ? piece : w - at;
            memcpy(buf + 1, b + at, static_cast<size_t>(len));
            int rc = send(p, buf, len + 1);
            if (rc < 0) {
                tuner_err(c, "%d returned from send\n", rc);
                return -EINVAL;
            }
            at += len;
        }
        b += w;
        int rc = do_callback(fe, XC2028_I2C_FLUSH, 0);
        if (rc < 0 && rc != -EINVAL) {
            tuner_err(c, "error executing flush: %d\n", rc);
            return rc;
        }
    }
    return 0;
}

int load_scode(dvb_frontend* fe, u32 type, u64* id, u16 int_freq) {
    xc2028_priv* p = priv_of(fe);
    char names[160];
    int pos;
    if (!int_freq) {
        pos = seek_firmware(p, type, id);
        if (pos < 0) return pos;
    } else {
        for (pos = 0; pos < p->fw.count; ++pos)
            if (p->fw.images[pos].int_freq == int_freq && (p->fw.images[pos].type & HAS_IF)) break;
        if (pos == p->fw.count) return -ENOENT;
        type = p->fw.images[pos].type;
    }
    const image& im = p->fw.images[pos];
    const u8* entry;
    if (im.type & HAS_IF) {
        if (im.size != 12 * 16) return -EINVAL;
        entry = im.data;
    } else {
        if (im.size != 14 * 16 || le16(im.data) != 12) return -EINVAL;
        entry = im.data + 2;
    }
    tuner_info(props(p), "Loading SCODE for type=%s(%x), id %016llx.\n", type_names(im.type, names, sizeof(names)),
               im.type, im.id);
    const bool fresh = p->fw.version >= 0x0202;
    const u8 cmd[4] = {static_cast<u8>(fresh ? 0xA0 : 0x20), 0, 0, 0};
    const u8 tail[2] = {0x00, 0x8C};
    if (send(p, cmd, 4) < 0 || send(p, entry, 12) < 0 || send(p, tail, 2) < 0) {
        tuner_err(props(p), "Error on line %d: %d\n", 1, -EIO);
        return -EIO;
    }
    return 0;
}

int check_firmware(dvb_frontend* fe, u32 type, u64 id, u16 int_freq) {
    xc2028_priv* p = priv_of(fe);
    const tuner_i2c_props& c = props(p);
    int rc = state_check(p);
    if (rc <= 0 && p->state != fw_state::asleep) return rc;
    for (int attempt = 0;; ++attempt) {
        if (p->ctrl.mts && !(type & FM)) type |= MTS;
        xc2028_loaded want = {type, id, id, SCODE | p->ctrl.scode_table, 0, int_freq};
        u64 std0 = 0;
        if (p->state == fw_state::active && ((BASE | type) & BASE_TYPES) == (p->cur_fw.type & BASE_TYPES)) {
            tuner_dbg(debug, c, "BASE firmware not changed.\n");
        } else {
            memset(&p->cur_fw, 0, sizeof(p->cur_fw));
            rc = do_callback(fe, XC2028_TUNER_RESET, 0);
            if (rc < 0) goto fail;
            rc = load_firmware(fe, BASE | type, &std0);
            if (rc < 0) {
                tuner_err(c, "Error %d while loading base firmware\n", rc);
                goto fail;
            }
            std0 = 0;
            rc = load_firmware(fe, BASE | INIT1 | type, &std0);
            if (rc == -ENOENT) std0 = 0, rc = load_firmware(fe, (BASE | INIT1 | type) & ~F8MHZ, &std0);
            if (rc < 0 && rc != -ENOENT) {
                tuner_err(c, "Error %d while loading init1 firmware\n", rc);
                goto fail;
            }
        }
        if (p->cur_fw.type == (BASE | want.type) && p->cur_fw.std_req == want.std_req) {
            tuner_dbg(debug, c, "Std-specific firmware already loaded.\n");
        } else {
            p->cur_fw.scode_table = 0;
            rc = load_firmware(fe, want.type, &want.id);
            if (rc == -ENOENT) rc = load_firmware(fe, want.type & ~F8MHZ, &want.id);
            if (rc < 0) goto fail;
        }
        if (p->cur_fw.scode_table == want.scode_table && p->cur_fw.scode_nr == want.scode_nr) {
            tuner_dbg(debug, c, "SCODE firmware already loaded.\n");
        } else if (!(type & FM)) {
            u64 sid = want.id;
            load_scode(fe, want.type | want.scode_table, &sid, want.int_freq);
        }
        {
            u16 version = 0, hwmodel = 0;
            if (xc2028_get_reg(p, 0x0004, &version) < 0 || xc2028_get_reg(p, 0x0008, &hwmodel) < 0) {
                tuner_err(c, "Unable to read tuner registers.\n");
                rc = -EIO;
                goto fail;
            }
            tuner_dbg(debug, c, "Device is Xceive %d version %d.%d, firmware version %d.%d\n", hwmodel,
                      (version >> 12) & 0xF, (version >> 8) & 0xF, (version >> 4) & 0xF, version & 0xF);
            if (!p->ctrl.read_unreliable) {
                if (p->fw.version != (((version & 0xF0) << 4) | (version & 0x0F))) {
                    tuner_err(c, "Incorrect readback of firmware version.\n");
                    rc = -EINVAL;
                    goto fail;
                }
                if (!p->hwmodel) {
                    if (hwmodel == 2028 || hwmodel == 3028) {
                        p->hwmodel = hwmodel;
                        p->hwvers = version & 0xFF00;
                    }
                } else if (p->hwmodel != hwmodel || p->hwvers != (version & 0xFF00)) {
                    tuner_err(c, "Read invalid device hardware information - tuner hung?\n");
                    rc = -EINVAL;
                    goto fail;
                }
            }
        }
        p->cur_fw = want;
        p->cur_fw.type |= BASE;
        p->state = fw_state::active;
        return 0;
    fail:
        p->state = fw_state::none;
        memset(&p->cur_fw, 0, sizeof(p->cur_fw));
        if (attempt >= 8) return rc == -ENOENT ? -EINVAL : rc;
        msleep(50);
        tuner_dbg(debug, c, "Retrying firmware load\n");
    }
}

int generic_set_freq(dvb_frontend* fe, u32 freq, tune_mode mode, u32 type, u64 std, u16 int_freq) {
    xc2028_priv* p = priv_of(fe);
    mutex_guard g(&p->lock);
    int rc = check_firmware(fe, type, std, int_freq);
    if (rc < 0) return rc;
    const bool fresh = p->fw.version >= 0x0202;
    u32 offset = 0;
    if (mode == tune_mode::analog_tv) {
        const u8 reset[2] = {0x00, 0x00};
        send(p, reset, 2);
    } else if (mode == tune_mode::digital) {
        offset = p->cur_fw.type & DTV6 ? 1750000 : 2750000;
    }
    const u32 div = (freq - offset + 7812) / 15625;
    const u8 cmd[4] = {static_cast<u8>(fresh ? 0x80 : 0x00), 0x02, 0x00, 0x00};
    rc = send(p, cmd, 4);
    if (rc < 0) {
        tuner_err(props(p), "Error on line %d: %d\n", 2, rc);
        return rc;
    }
    if (p->ctrl.delay_ms) msleep(static_cast<unsigned>(p->ctrl.delay_ms));
    do_callback(fe, XC2028_RESET_CLK, 1);
    msleep(10);
    const u8 d[4] = {static_cast<u8>(div >> 24), static_cast<u8>(div >> 16), static_cast<u8>(div >> 8),
                     static_cast<u8>(div)};
    rc = send(p, d, 4);
    if (rc < 0) return rc;
    msleep(100);
    p->frequency = freq;
    return 0;
}

int xc2028_set_params(dvb_frontend* fe) {
    xc2028_priv* p = priv_of(fe);
    const property_cache& c = fe->dtv_property_cache;
    u32 type = 0;
    switch (c.delivery_system) {
    case SYS_DVBT:
    case SYS_DVBT2:
        if (c.bandwidth_hz <= 6000000) type |= QAM;
        switch (p->ctrl.demod_type) {
        case 1: type |= D2633; break;
        case 2: type |= D2620; break;
        default: type |= p->ctrl.demod_if == 4560 ? D2633 : D2620; break;
        }
        break;
    case SYS_ATSC:
        type |= ATSC | D2633;
        break;
    default:
        return -EINVAL;
    }
    const bool vhf = c.frequency < 470000000;
    if (c.bandwidth_hz <= 6000000) {
        type |= DTV6;
        p->ctrl.vhf_bw7 = p->ctrl.uhf_bw8 = 0;
    } else if (c.bandwidth_hz <= 7000000) {
        if (vhf) p->ctrl.vhf_bw7 = 1;
        else p->ctrl.uhf_bw8 = 0;
        type |= (p->ctrl.vhf_bw7 && p->ctrl.uhf_bw8) ? u32(DTV78) : u32(DTV7);
        type |= F8MHZ;
    } else {
        if (vhf) p->ctrl.vhf_bw7 = 0;
        else p->ctrl.uhf_bw8 = 1;
        type |= (p->ctrl.vhf_bw7 && p->ctrl.uhf_bw8) ? u32(DTV78) : u32(DTV8);
        type |= F8MHZ;
    }
    u16 int_freq = 0;
    if (p->ctrl.demod_if) int_freq = static_cast<u16>(p->ctrl.demod_if + (p->fw.version < 0x0302 ? 200 : 0));
    return generic_set_freq(fe, c.frequency, tune_mode::digital, type, 0, int_freq);
}

int xc2028_set_analog_freq(dvb_frontend* fe, analog_params* params) {
    xc2028_priv* p = priv_of(fe);
    if (params->mode == TUNER_MODE_RADIO) {
        u32 type = FM | (p->ctrl.input1 ? u32(INPUT1) : 0u);
        return generic_set_freq(fe, params->frequency * 125 / 2, tune_mode::radio, type, 0, 0);
    }
    u64 std = params->std ? params->std : STD_MN;
    u32 type = std & STD_MN ? 0u : u32(F8MHZ);
    if (!strcasecmp(audio_std, "A2")) std |= V4L2_STD_A2;
    else if (!strcasecmp(audio_std, "A2/A")) std |= V4L2_STD_A2_A;
    else if (!strcasecmp(audio_std, "A2/B")) std |= V4L2_STD_A2_B;
    else if (!strcasecmp(audio_std, "NICAM")) std |= V4L2_STD_NICAM;
    else if (!strcasecmp(audio_std, "NICAM/A")) std |= V4L2_STD_NICAM_A;
    else if (!strcasecmp(audio_std, "NICAM/B")) std |= V4L2_STD_NICAM_B;
    return generic_set_freq(fe, params->frequency * 62500, tune_mode::analog_tv, type, std, 0);
}

int xc2028_sleep(dvb_frontend* fe) {
    xc2028_priv* p = priv_of(fe);
    int rc = state_check(p);
    if (rc <= 0) return rc;
    if (no_poweroff || p->ctrl.no_power_mgmt) return 0;
    if (debug > 1) {
        tuner_dbg(debug, props(p), "Printing sleep stack trace:\n");
        dump_stack();
    }
    mutex_guard g(&p->lock);
    const u8 cmd[4] = {static_cast<u8>(p->fw.version >= 0x0202 ? 0x80 : 0x00), 0x08, 0x00, 0x00};
    rc = send(p, cmd, 4);
    if (rc < 0) {
        tuner_err(props(p), "Error on line %d: %d\n", 3, rc);
        return rc;
    }
    p->state = fw_state::asleep;
    return 0;
}

// The lock register (after up to three tries) and then `reg`; false when
// there is nothing to report.
int read_status(xc2028_priv* p, u16 reg, u16* value, bool* failed) {
    u16 lock = 0;
    for (int i = 0; i < 3; ++i) {
        if (xc2028_get_reg(p, 0x0002, &lock) < 0) return -EIO;
        if (lock) break;
        msleep(6);
    }
    *failed = lock == 2;
    if (*failed) return 0;
    return xc2028_get_reg(p, reg, value) < 0 ? -EIO : 0;
}

int xc2028_signal(dvb_frontend* fe, u16* strength) {
    xc2028_priv* p = priv_of(fe);
    *strength = 0;
    int rc = state_check(p);
    if (rc <= 0) return rc;
    mutex_guard g(&p->lock);
    u16 v = 0;
    bool failed;
    rc = read_status(p, 0x0040, &v, &failed);
    if (rc || failed) return rc;
    *strength = static_cast<u16>(0xFFF | (v & 7) << 12);
    return 0;
}

int xc2028_get_afc(dvb_frontend* fe, s32* afc) {
    xc2028_priv* p = priv_of(fe);
    int rc = state_check(p);
    if (rc <= 0) {
        if (!rc) *afc = 0;
        return rc;
    }
    mutex_guard g(&p->lock);
    u16 v = 0;
    bool failed;
    rc = read_status(p, 0x0001, &v, &failed);
    if (rc || failed) return rc;
    *afc = static_cast<s16>(v) * 15625;
    return 0;
}

int xc2028_get_frequency(dvb_frontend* fe, u32* f) {
    *f = priv_of(fe)->frequency;
    return 0;
}

int xc2028_set_config(dvb_frontend* fe, void* record) {
    xc2028_priv* p = priv_of(fe);
    auto* s = static_cast<const xc2028_settings*>(record);
    mutex_guard g(&p->lock);
    const bool changed = !firmware_name[0] && s->firmware_file &&
                         (!p->fname || strcmp(p->fname, s->firmware_file) != 0);
    kfree(const_cast<char*>(p->ctrl.firmware_file));
    p->ctrl = *s;
    p->ctrl.firmware_file = nullptr;
    if (s->firmware_file) {
        p->ctrl.firmware_file = kstrdup(s->firmware_file, GFP_KERNEL);
        if (!p->ctrl.firmware_file) return -ENOMEM;
    }
    if (changed) free_firmware(p);
    if (p->ctrl.max_write_len < 9) p->ctrl.max_write_len = 13;
    if (p->ctrl.max_write_len > 80) p->ctrl.max_write_len = 80;
    if (p->state != fw_state::none) return 0;
    kfree(p->fname);
    p->fname = kstrdup(firmware_name[0] ? firmware_name : p->ctrl.firmware_file ? p->ctrl.firmware_file : "",
                       GFP_KERNEL);
    if (!p->fname) return -ENOMEM;
    device* dev = p->h.i2c.adap->dev.parent ? p->h.i2c.adap->dev.parent : &p->h.i2c.adap->dev;
    int rc = request_firmware_nowait(THIS_MODULE, true, p->fname, dev, GFP_KERNEL, fe, load_firmware_cb);
    if (rc < 0) {
        tuner_err(props(p), "Failed to request firmware %s\n", p->fname);
        p->state = fw_state::absent;
        return rc;
    }
    p->state = fw_state::waiting;
    return 0;
}

int xc2028_dvb_release(dvb_frontend* fe) {
    xc2028_priv* p = priv_of(fe);
    {
        mutex_guard g(&xc2028_list_mutex);
        if (p) {
            if (p->h.i2c.count == 1) {
                free_firmware(p);
                kfree(p->fname);
                kfree(const_cast<char*>(p->ctrl.firmware_file));
                p->fname = nullptr;
            }
            hybrid_tuner_release(p);
        }
    }
    fe->tuner_priv = nullptr;
    return 0;
}

constexpr dvb_tuner_ops xc2028_dvb_tuner_ops = {
    .info = {.name = "Xceive XC3028", .frequency_min = 42000000, .frequency_max = 864000000,
             .frequency_step = 50000, .bandwidth_min = 0, .bandwidth_max = 0, .bandwidth_step = 0},
    .release = xc2028_dvb_release,
    .init = nullptr,
    .sleep = xc2028_sleep,
    .suspend = nullptr,
    .resume = nullptr,
    .set_params = xc2028_set_params,
    .set_analog_params = xc2028_set_analog_freq,
    .calc_regs = nullptr,
    .set_config = xc2028_set_config,
    .get_frequency = xc2028_get_frequency,
    .get_bandwidth = nullptr,
    .get_if_frequency = nullptr,
    .get_status = nullptr,
    .get_rf_strength = xc2028_signal,
    .get_afc = xc2028_get_afc,
};

}  // namespace

extern "C" dvb_frontend* xc2028_attach(dvb_frontend* fe, const xc2028_attach_config* cfg) {
    tuner_dbg(debug, (tuner_i2c_props{0, nullptr, 0, "xc2028"}), "xc2028: Xcv2028/3028 init called!\n");
    if (!cfg) return nullptr;
    if (!fe) {
        pr_err("xc2028: No frontend!\n");
        return nullptr;
    }
    xc2028_priv* p;
    {
        mutex_guard g(&xc2028_list_mutex);
        void* out;
        hybrid_found found = hybrid_tuner_request(&hybrid_tuner_instance_list, sizeof(xc2028_priv), cfg->adapter,
                                                  cfg->address, "xc2028", &out);
        if (found == hybrid_found::none) return nullptr;
        p = static_cast<xc2028_priv*>(out);
        if (found == hybrid_found::created) {
            p->ctrl.max_write_len = 13;
            mutex_init(&p->lock);
            p->fe = fe;
        }
        // A third front end on the same chip is refused.
        if (p->h.i2c.count > 2) {
            hybrid_tuner_release(p);
            return nullptr;
        }
    }
    fe->tuner_priv = p;
    fe->ops.tuner_ops = xc2028_dvb_tuner_ops;
    tuner_info(props(p), "type set to %s\n", "XCeive xc2028/xc3028 tuner");
    // A file that cannot be had leaves the chip attached without firmware:
    // every tuning then says so.
    if (cfg->settings) ignore_result(xc2028_set_config(fe, cfg->settings));
    return fe;
}
EXPORT_SYMBOL(xc2028_attach);
