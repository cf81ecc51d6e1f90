// TEA5761 FM radio receiver: a 7-byte control write, a 16-byte register
// read with the chip's identification.
#include <ulvek/export.h>
#include <ulvek/media/tuners.h>
#include <ulvek/moduleparam.h>
#include <ulvek/params.h>
#include <ulvek/string.h>

#include "tuner_i2c.h"

namespace {

// Tunes one FM chip and reads its registers back. Attaching probes the identification bytes first,
// then allocates the private state that the front end carries until release. Tuning and sleep go
// through one routine that builds the whole write from the frequency, the mono choice and the
// standby flag. That routine also records the frequency in Hz, which the getter returns without
// touching the bus. Status and signal strength share one register read.
constinit int debug;
module_param_prefixed(tea5761, debug, debug, int, 0644);

struct tea5761_priv {
    tuner_i2c_props i2c;
    // In Hz, while tune() takes units of 62.5 Hz; 0 until the first tune.
    u32 frequency;
    // Read by tune() to choose the standby bits, so callers set it before the call.
    bool standby;
};

tea5761_priv* priv_of(dvb_frontend* fe) { return static_cast<tea5761_priv*>(fe->tuner_priv); }

// `freq` in units of 62.5 Hz.
void tune(tea5761_priv* p, u32 freq, bool mono) {
    u8 buf[7] = {};
    tuner_dbg(debug, p->i2c, "radio freq counter %u\n", freq);
    if (p->standby) {
        buf[5] |= 0x80;
        tuner_dbg(debug, p->i2c, "TEA5761 set to standby mode\n");
    } else {
        buf[4] = 0x40;
    }
    if (mono) buf[5] |= 0x08;
    tuner_dbg(debug, p->i2c, "TEA5761 set to %s\n", mono ? "mono" : "stereo");
    // freq * 4 / 16 is four times the frequency in kHz, so the sum counts quarter Hz and the shift
    // divides it by 32768. For 100 MHz, freq is 1600000: 400000000 + 925000 = 400925000, which
    // gives divider 12235 (0x2FCB), sent as 0x2F and 0xCB.
    const u32 div = (1000 * (freq * 4 / 16) + 925000) >> 15;
    buf[1] = (div >> 8) & 0x3F;
    buf[2] = div & 0xFF;
    if (debug)
        tuner_info(p->i2c, "tea5761: Frequency %u.%03u KHz (divider = 0x%04x)\n", freq / 16000, (freq / 16) % 1000,
                   div);
    int rc = tuner_i2c_xfer_send(p->i2c, buf, 7);
    if (rc != 7) tuner_warn(p->i2c, "i2c i/o error: rc == %d (should be 7)\n", rc);
    p->frequency = freq * 125 / 2;
}

int set_radio_freq(dvb_frontend* fe, analog_params* params) {
    tea5761_priv* p = priv_of(fe);
    p->standby = false;
    tune(p, params->frequency, params->audmode == 0);
    return 0;
}

int set_radio_sleep(dvb_frontend* fe) {
    tea5761_priv* p = priv_of(fe);
    // tune() overwrites the stored frequency, and the trip from Hz to units and back can round it
    // down: 100000062 Hz becomes 1600000 units, then 100000000 Hz. The saved value is put back so
    // the getter still reports the station last tuned.
    const u32 keep = p->frequency;
    p->standby = true;
    tune(p, keep * 2 / 125, false);
    p->frequency = keep;
    return 0;
}

int read_regs(tea5761_priv* p, u8* buf) {
    // Bytes that a failed transfer did not deliver are then zero rather than old stack contents.
    memset(buf, 0, 16);
    int rc = tuner_i2c_xfer_recv(p->i2c, buf, 16);
    if (rc == 16) return 0;
    tuner_warn(p->i2c, "i2c i/o error: rc == %d (should be 16)\n", rc);
    return -EREMOTEIO;
}

int tea5761_get_status(dvb_frontend* fe, u32* status) {
    u8 buf[16];
    *status = 0;
    int err = read_regs(priv_of(fe), buf);
    if (err) return err;
    if (buf[9] & 0xF0) *status |= 1;  // a non-zero level
    if (buf[9] & 0x04) *status |= 2;
    return 0;
}

int tea5761_get_rf_strength(dvb_frontend* fe, u16* strength) {
    u8 buf[16];
    *strength = 0;
    int err = read_regs(priv_of(fe), buf);
    if (err) return err;
    *strength = static_cast<u16>((buf[9] & 0xF0) << 9);
    return 0;
}

int tea5761_get_frequency(dvb_frontend* fe, u32* f) {
    *f = priv_of(fe)->frequency;
    return 0;
}

int tea5761_release(dvb_frontend* fe) {
    kfree(fe->tuner_priv);
    fe->tuner_priv = nullptr;
    return 0;
}

constexpr dvb_tuner_ops tea5761_tuner_ops = {
    .info = {.name = "tea5761"},
    .release = tea5761_release,
    .init = nullptr,
    .sleep = set_radio_sleep,
    .suspend = nullptr,
    .resume = nullptr,
    .set_params = nullptr,
    .set_analog_params = set_radio_freq,
    .calc_regs = nullptr,
    .set_config = nullptr,
    .get_frequency = tea5761_get_frequency,
    .get_bandwidth = nullptr,
    .get_if_frequency = nullptr,
    .get_status = tea5761_get_status,
    .get_rf_strength = tea5761_get_rf_strength,
    .get_afc = nullptr,
};

}  // namespace

extern "C" int tea5761_autodetection(i2c_adapter* adapter, u8 address) {
    tuner_i2c_props i2c = {address, adapter, 0, "tea5761"};
    u8 buf[16] = {};
    int rc = tuner_i2c_xfer_recv(i2c, buf, 16);
    if (rc != 16) {
        pr_warn("it is not a TEA5761. Received %i chars.\n", rc);
        return -EINVAL;
    }
    if (buf[13] != 0x2B || buf[14] != 0x57 || buf[15] != 0x61) {
        pr_warn("Manufacturer ID= 0x%02x, Chip ID = %02x%02x. It is not a TEA5761\n", buf[13], buf[14], buf[15]);
        return -EINVAL;
    }
    pr_warn("tea5761: TEA%02x%02x detected. Manufacturer ID= 0x%02x\n", buf[14], buf[15], buf[13]);
    return 0;
}
EXPORT_SYMBOL(tea5761_autodetection);

extern "C" dvb_frontend* tea5761_attach(dvb_frontend* fe, i2c_adapter* adapter, u8 address) {
    // Probing before the allocation means a rejected chip leaves nothing to free and the front end
    // unchanged.
    if (tea5761_autodetection(adapter, address)) return nullptr;
    auto* p = static_cast<tea5761_priv*>(kzalloc(sizeof(tea5761_priv), GFP_KERNEL));
    if (!p) return nullptr;
    p->i2c = {address, adapter, 1, "tea5761"};
    fe->tuner_priv = p;
    fe->ops.tuner_ops = tea5761_tuner_ops;
    tuner_info(p->i2c, "type set to %s\n", "Philips TEA5761HN FM Radio");
    return fe;
}
EXPORT_SYMBOL(tea5761_attach);
