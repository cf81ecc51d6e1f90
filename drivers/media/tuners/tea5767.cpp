// TEA5767 and TEA5761 FM radio receivers: the whole control block in one
// write, the status block in one read.
#include <ulvek/export.h>
#include <ulvek/media/tuners.h>
#include <ulvek/moduleparam.h>
#include <ulvek/params.h>
#include <ulvek/string.h>

#include "tuner_i2c.h"

namespace {

// Drives a receiver whose settings travel together in one five-byte block. Attach fills in default
// settings and a later config call can replace them; neither touches the bus. The next tune
// combines those settings with the requested frequency and audio mode and sends the block. Standby
// sends a fixed block and leaves the settings and the stored frequency alone, so a later tune
// restores the full state. Detection is a separate exported call that attach does not make.
constinit int debug;
module_param_prefixed(tea5767, debug, debug, int, 0644);

struct tea5767_priv {
    tuner_i2c_props i2c;
    u32 frequency;
    // Read afresh on each tune, so a change here reaches the chip with the next one.
    tea5767_settings ctrl;
};

tea5767_priv* priv_of(dvb_frontend* fe) { return static_cast<tea5767_priv*>(fe->tuner_priv); }

void write_block(tea5767_priv* p, const u8* buf) {
    int rc = tuner_i2c_xfer_send(p->i2c, buf, 5);
    if (rc != 5) tuner_warn(p->i2c, "i2c i/o error: rc == %d (should be 5)\n", rc);
}

// The status block as the chip reports it, its divider worked back to the
// frequency the current crystal setting gives it.
void show_status(tea5767_priv* p, const u8* st) {
    tuner_info(p->i2c, "%s\n", st[0] & 0x80 ? "Ready Flag ON" : "Ready Flag OFF");
    tuner_info(p->i2c, "%s\n", st[0] & 0x40 ? "Tuner at band limit" : "Tuner not at band limit");
    const u32 div = (st[0] & 0x3F) << 8 | st[1];
    u32 F;  // four times the frequency in Hz
    switch (p->ctrl.xtal) {
    case TEA5767_HIGH_LO_13MHZ: F = div * 50000 - 950000; break;
    case TEA5767_LOW_LO_13MHZ: F = div * 50000 + 900000; break;
    case TEA5767_LOW_LO_32768: F = (div << 15) + 925000; break;
    // Takes off the offset that set_radio_freq() added: divider 12235 gives 400916480 - 925000 =
    // 399991480, a quarter of which is 99997870 Hz. The gap to a requested 100 MHz is divider
    // rounding, since one step here is 8192 Hz.
    default: F = (div << 15) - 925000; break;
    }
    const u32 hz = F / 4;
    tuner_info(p->i2c, "Frequency %d.%03d KHz (divider = 0x%04x)\n", int(hz / 1000), int(hz % 1000), div);
    tuner_info(p->i2c, "%s\n", st[2] & 0x80 ? "Stereo" : "Mono");
    tuner_info(p->i2c, "IF Counter = %d\n", st[2] & 0x7F);
    tuner_info(p->i2c, "ADC Level = %d\n", st[3] >> 4);
    tuner_info(p->i2c, "Chip ID = %d\n", st[3] & 0x0F);
    tuner_info(p->i2c, "Reserved = 0x%02x\n", st[4]);
}

int set_radio_freq(dvb_frontend* fe, analog_params* params) {
    tea5767_priv* p = priv_of(fe);
    const tea5767_settings& f = p->ctrl;
    // Starts from zero so that no bit of an earlier tune or of the standby block carries over.
    u8 buf[5] = {};
    tuner_dbg(debug, p->i2c, "radio freq = %u.%03u MHz\n", params->frequency / 16000, (params->frequency / 16) % 1000);
    if (f.port1_high) buf[2] |= 0x01;
    if (params->audmode == 0) {
        buf[2] |= 0x08;
        tuner_dbg(debug, p->i2c, "TEA5767 set to mono\n");
    } else {
        tuner_dbg(debug, p->i2c, "TEA5767 set to stereo\n");
    }
    if (f.port2_high) buf[3] |= 0x80;
    if (f.high_cut) buf[3] |= 0x04;
    if (f.stereo_noise_cancel) buf[3] |= 0x02;
    if (f.soft_mute) buf[3] |= 0x08;
    if (f.japan_band) buf[3] |= 0x20;
    if (f.deemphasis_75) buf[4] |= 0x40;
    if (f.pll_ref_13mhz) buf[4] |= 0x80;
    // Units of 62.5 Hz times 250 give four times the frequency in Hz: 100 MHz arrives as 1600000
    // and becomes 400000000. The u32 product holds up to 17179869 units, about 1073 MHz.
    const u32 F = params->frequency * 250;
    u32 div;
    switch (p->ctrl.xtal) {
    case TEA5767_HIGH_LO_13MHZ:
        buf[2] |= 0x10;
        // 950000 is the 925000 offset plus 25000, half a step, so the truncating division rounds
        // to the nearest step. 100 MHz gives 400950000 / 50000 = 8019.
        div = (F + 950000) / 50000;
        break;
    case TEA5767_LOW_LO_13MHZ:
        // The offset is subtracted here, and the same half step turns 925000 into 900000: 100 MHz
        // gives 399100000 / 50000 = 7982.
        div = (F - 900000) / 50000;
        break;
    case TEA5767_LOW_LO_32768:
        buf[3] |= 0x10;
        div = (F - 925000 + 16384) >> 15;
        break;
    // Covers the mode attach selects. High modes set 0x10 in buf[2] and 32768 modes set 0x10 in
    // buf[3], so this one sets both. For 100 MHz, 400000000 + 925000 + 16384 shifted down by 15 is
    // 12235; 16384 is the rounding half step.
    default:
        buf[2] |= 0x10;
        buf[3] |= 0x10;
        div = (F + 925000 + 16384) >> 15;
        break;
    }
    buf[0] = (div >> 8) & 0x3F;
    buf[1] = div & 0xFF;
    write_block(p, buf);
    if (debug) {
        u8 st[5] = {};
        if (tuner_i2c_xfer_recv(p->i2c, st, 5) == 5) show_status(p, st);
    }
    p->frequency = params->frequency * 125 / 2;
    return 0;
}

int tea5767_standby(dvb_frontend* fe) {
    static constexpr u8 standby[5] = {0x1B, 0x6B, 0x01, 0xE6, 0x00};
    write_block(priv_of(fe), standby);
    return 0;
}

// The status block; 0 or -EREMOTEIO.
int read_status(tea5767_priv* p, u8* st) {
    memset(st, 0, 5);
    int rc = tuner_i2c_xfer_recv(p->i2c, st, 5);
    if (rc == 5) return 0;
    tuner_warn(p->i2c, "i2c i/o error: rc == %d (should be 5)\n", rc);
    return -EREMOTEIO;
}

int tea5767_get_status(dvb_frontend* fe, u32* status) {
    tea5767_priv* p = priv_of(fe);
    u8 st[5];
    *status = 0;
    int err = read_status(p, st);
    if (err) return err;
    // Moves the level nibble to the top of 16 bits, the scale tea5767_get_rf_strength() uses too:
    // 0xA0 becomes 0xA000, or 40960.
    const u32 level = (st[3] & 0xF0) << 8;
    tuner_dbg(debug, p->i2c, "Signal strength: %u\n", level);
    if (level) *status |= 1;
    tuner_dbg(debug, p->i2c, "Radio ST GET = %02x\n", st[2] & 0x80);
    if (st[2] & 0x80) *status |= 2;
    return 0;
}

int tea5767_get_rf_strength(dvb_frontend* fe, u16* strength) {
    u8 st[5];
    *strength = 0;
    if (read_status(priv_of(fe), st) == 0) *strength = static_cast<u16>((st[3] & 0xF0) << 8);
    return 0;
}

int tea5767_get_frequency(dvb_frontend* fe, u32* f) {
    *f = priv_of(fe)->frequency;
    return 0;
}

int tea5767_set_config(dvb_frontend* fe, void* settings) {
    // settings must point to a whole tea5767_settings. It is copied, so the caller need not keep
    // it.
    memcpy(&priv_of(fe)->ctrl, settings, sizeof(tea5767_settings));
    return 0;
}

int tea5767_release(dvb_frontend* fe) {
    kfree(fe->tuner_priv);
    fe->tuner_priv = nullptr;
    return 0;
}

constexpr dvb_tuner_ops tea5767_tuner_ops = {
    .info = {.name = "tea5767"},
    .release = tea5767_release,
    .init = nullptr,
    .sleep = tea5767_standby,
    .suspend = nullptr,
    .resume = nullptr,
    .set_params = nullptr,
    .set_analog_params = set_radio_freq,
    .calc_regs = nullptr,
    .set_config = tea5767_set_config,
    .get_frequency = tea5767_get_frequency,
    .get_bandwidth = nullptr,
    .get_if_frequency = nullptr,
    .get_status = tea5767_get_status,
    .get_rf_strength = tea5767_get_rf_strength,
    .get_afc = nullptr,
};

}  // namespace

extern "C" int tea5767_autodetection(i2c_adapter* adapter, u8 address) {
    tuner_i2c_props i2c = {address, adapter, 0, "tea5767"};
    u8 buf[7];
    memset(buf, 0xFF, sizeof(buf));
    int rc = tuner_i2c_xfer_recv(i2c, buf, 7);
    if (rc < 5) {
        pr_warn("It is not a TEA5767. Received %i bytes.\n", rc);
        return -EINVAL;
    }
    // Five zero bytes would pass the chip ID test below, so equal bytes have to be turned away
    // first.
    if (buf[0] == buf[1] && buf[0] == buf[2] && buf[0] == buf[3] && buf[0] == buf[4]) {
        pr_warn("All bytes are equal. It is not a TEA5767\n");
        return -EINVAL;
    }
    if ((buf[3] & 0x0F) || buf[4]) {
        pr_warn("Chip ID is not zero. It is not a TEA5767\n");
        return -EINVAL;
    }
    return 0;
}
EXPORT_SYMBOL(tea5767_autodetection);

extern "C" dvb_frontend* tea5767_attach(dvb_frontend* fe, i2c_adapter* adapter, u8 address) {
    auto* p = static_cast<tea5767_priv*>(kzalloc(sizeof(tea5767_priv), GFP_KERNEL));
    if (!p) return nullptr;
    p->i2c = {address, adapter, 1, "tea5767"};
    // Settings not assigned here stay 0 from kzalloc, which leaves soft_mute, deemphasis_75 and
    // pll_ref_13mhz off.
    p->ctrl.port1_high = p->ctrl.port2_high = p->ctrl.high_cut = 1;
    p->ctrl.stereo_noise_cancel = p->ctrl.japan_band = 1;
    p->ctrl.xtal = TEA5767_HIGH_LO_32768;
    fe->tuner_priv = p;
    fe->ops.tuner_ops = tea5767_tuner_ops;
    tuner_info(p->i2c, "type set to %s\n", "Philips TEA5767HN FM Radio");
    return fe;
}
EXPORT_SYMBOL(tea5767_attach);
