// TDA8290 and TDA8295 analogue IF demodulators: they own an I2C bridge to
// the silicon tuner behind them, find and attach that tuner, and set the
// IF chain for each standard.
#include <ulvek/delay.h>
#include <ulvek/export.h>
#include <ulvek/media/tuners.h>
#include <ulvek/moduleparam.h>
#include <ulvek/params.h>
#include <ulvek/string.h>

#include "tuner_i2c.h"

namespace {

// Tunes and identifies an analogue demodulator while it also controls whether the tuner behind it
// can be reached on the I2C bus. tda829x_attach allocates the private state, picks the operation
// table by chip id and, when it searches for the tuner, records the result in ver, which later
// selects register values and the teardown path. On each tuning request set_audio turns the
// requested standard into easy_mode first, the demodulator registers follow, and then the tuner is
// programmed with the bridge closed. In the bridge calls closed means connected, so tuner traffic
// belongs between bridge(fe, 1) and bridge(fe, 0).
constinit int deemphasis_50, debug;
module_param_prefixed(tda8290, deemphasis_50, deemphasis_50, int, 0644);
module_param_prefixed(tda8290, debug, debug, int, 0644);

// Separate bits, so that ver can hold one demodulator and one tuner at once: 1 | 8 = 9 is a
// TDA8290 with a TDA8275A.
enum : unsigned { TDA8290 = 1, TDA8295 = 2, TDA8275 = 4, TDA8275A = 8, TDA18271 = 16 };

// Allocated zeroed in tda829x_attach and freed in tda829x_release. easy_mode is 0 until the first
// set_audio, and ver gains its tuner bit only in find_tuner.
struct tda8290_priv {
    tuner_i2c_props i2c;
    u8 easy_mode;
    u8 tda827x_addr;
    unsigned ver;
    tda827x_config cfg;
    const void* tda18271_std_map;
};

tda8290_priv* priv_of(dvb_frontend* fe) { return static_cast<tda8290_priv*>(fe->analog_demod_priv); }

// Register number and value travel in one two-byte write; any count other than 2 becomes
// -EREMOTEIO.
int wr(const tuner_i2c_props& i2c, u8 reg, u8 value) {
    const u8 buf[2] = {reg, value};
    return tuner_i2c_xfer_send(i2c, buf, 2) == 2 ? 0 : -EREMOTEIO;
}

// One register in a combined transfer; 0 when it could not be read.
u8 rd(const tuner_i2c_props& i2c, u8 reg, int* err = nullptr) {
    u8 v = 0;
    int rc = tuner_i2c_xfer_send_recv(i2c, &reg, 1, &v, 1);
    // err separates a failed read from a register that really holds 0. The chip probes need that
    // difference, while the lock checks simply take 0 as not locked.
    if (err) *err = rc == 1 ? 0 : -EREMOTEIO;
    return rc == 1 ? v : 0;
}

// ---- The bridge to the tuner ----

int tda8290_i2c_bridge(dvb_frontend* fe, int close) {
    tda8290_priv* p = priv_of(fe);
    // The 20 ms wait after closing comes before any tuner traffic, since callers address the tuner
    // as soon as this returns. Opening needs no wait here.
    if (close) {
        wr(p->i2c, 0x21, 0xC0);
        msleep(20);
    } else {
        wr(p->i2c, 0x21, 0x00);
    }
    return 0;
}

int tda8295_i2c_bridge(dvb_frontend* fe, int close) {
    tda8290_priv* p = priv_of(fe);
    if (close) {
        wr(p->i2c, 0x45, 0xC1);
        msleep(20);
    } else {
        // Register 0x46 is read first because its other bits must survive: tda8295_agc2_out uses
        // bit 0 of the same register.
        const u8 v = rd(p->i2c, 0x46);
        // Three bytes set 0x45 and the register after it, 0x46, in one transfer. Bit 2 of 0x46
        // goes low here and high again 5 ms later, so a value of 0x03 is written as 0x03 and then
        // 0x07.
        const u8 buf[3] = {0x45, 0x01, static_cast<u8>(v & ~0x04)};
        tuner_i2c_xfer_send(p->i2c, buf, 3);
        msleep(5);
        wr(p->i2c, 0x46, v | 0x04);
    }
    return 0;
}

// Goes through the operation table and not straight to a chip function, so it serves both chips
// and does nothing on boards where attach cleared the gate callback.
void bridge(dvb_frontend* fe, int close) {
    if (fe->ops.analog_ops.i2c_gate_ctrl) fe->ops.analog_ops.i2c_gate_ctrl(fe, close);
}

// ---- Standards ----

void set_audio(dvb_frontend* fe, const analog_params* params) {
    tda8290_priv* p = priv_of(fe);
    const char* mode;
    if (params->mode == TUNER_MODE_RADIO) {
        // Radio has a different code on each chip, so ver must already hold the demodulator bit.
        p->easy_mode = p->ver & TDA8295 ? 0x80 : 0x01;
        tuner_dbg(debug, p->i2c, "setting to radio FM\n");
        return;
    }
    const u64 std = params->std;
    // The tests run from top to bottom and the first match wins, so a mask with several standards
    // gets the earliest one: B and PAL-I together give 0x02. A mask that matches nothing uses the
    // DK code 0x10.
    if (std & STD_MN) p->easy_mode = 0x01, mode = "MN";
    else if (std & 0x10003) p->easy_mode = 0x02, mode = "B";
    else if (std & 0xC000C) p->easy_mode = 0x04, mode = "GH";
    else if (std & STD_PAL_I) p->easy_mode = 0x08, mode = "I";
    else if (std & 0x3200E0) p->easy_mode = 0x10, mode = "DK";
    else if (std & STD_SECAM_L) p->easy_mode = 0x20, mode = "L";
    else if (std & STD_SECAM_LC) p->easy_mode = 0x40, mode = "LC";
    else p->easy_mode = 0x10, mode = "xx";
    tuner_dbg(debug, p->i2c, "setting tda829x to system %s\n", mode);
}

// ---- TDA8290 ----

void tda8290_set_params(dvb_frontend* fe, analog_params* params) {
    tda8290_priv* p = priv_of(fe);
    const tuner_i2c_props& c = p->i2c;
    // Must come first: the register writes and the SECAM L test below depend on the easy_mode it
    // stores.
    set_audio(fe, params);
    if (p->cfg.config) tuner_dbg(debug, c, "tda827xa config is 0x%02x\n", p->cfg.config);
    wr(c, 0x01, p->easy_mode);
    wr(c, 0x02, 0x00);
    wr(c, 0x00, 0x00);
    msleep(1);
    // 0x60 covers the L code 0x20 and the LC code 0x40. Radio uses 0x01 on this chip, so it never
    // takes the SECAM branches.
    const bool secam_l = p->easy_mode & 0x60;
    if (params->mode == TUNER_MODE_RADIO) {
        static constexpr u8 fm_mode[][2] = {{0x01, 0x81}, {0x03, 0x48}, {0x04, 0x04}, {0x05, 0x04}, {0x06, 0x10},
                                            {0x07, 0x00}, {0x08, 0x00}, {0x09, 0x80}, {0x0A, 0xDA}, {0x0B, 0x4B},
                                            {0x0C, 0x68}, {0x0D, 0x00}, {0x14, 0x00}};
        for (const auto& r : fm_mode) wr(c, r[0], r[1]);
        // The parameter is read on every radio tuning request, so a change at run time takes
        // effect with the next one.
        wr(c, 0x13, deemphasis_50 ? 0x02 : 0x01);
    } else {
        wr(c, 0x01, p->easy_mode | 0x80);
        wr(c, 0x28, 0x14);
        wr(c, 0x0F, 0x88);
        wr(c, 0x05, secam_l ? 0x02 : 0x04);
        wr(c, 0x0D, 0x47);
    }
    // The bridge stays closed through all the gain steps, so both set_analog_params and the agcf
    // callback run with the tuner connected.
    bridge(fe, 1);
    if (fe->ops.tuner_ops.set_analog_params) fe->ops.tuner_ops.set_analog_params(fe, params);
    u8 pll = 0, adc_sat = 0, agc = 0;
    // Up to three looks at the lock bit, with 100 ms after each miss. AGC and ADC values are read
    // only once there is lock, and stay 0 otherwise.
    for (int i = 0; i < 3; ++i) {
        pll = rd(c, 0x1B);
        if (pll & 0x80) {
            adc_sat = rd(c, 0x1A);
            agc = rd(c, 0x1D);
            tuner_dbg(debug, c, "tda8290 is locked, AGC: %d\n", agc);
            break;
        }
        tuner_dbg(debug, c, "tda8290 not locked, no signal?\n");
        msleep(100);
    }
    // Captures pll by reference, so each call judges the latest value read and not the one from
    // the loop.
    auto locked = [&] { return pll & 0x80; };
    // Three misses leave adc_sat at 0, and 0 < 20 starts the gain steps. With lock, an AGC of 116
    // starts them and 115 does not. Each further step runs only if a fresh reading after 100 ms is
    // still out of range or unlocked.
    if (agc > 115 || (!locked() && adc_sat < 20)) {
        tuner_dbg(debug, c, "adjust gain, step 1. Agc: %d, ADC stat: %d, lock: %d\n", agc, adc_sat, locked() ? 1 : 0);
        wr(c, 0x28, 0x64);
        msleep(100);
        agc = rd(c, 0x1D);
        pll = rd(c, 0x1B);
        if (agc > 115 || !locked()) {
            tuner_dbg(debug, c, "adjust gain, step 2. Agc: %d, lock: %d\n", agc, locked() ? 1 : 0);
            // The second step is left to the tuner's own callback, which is optional; the wait and
            // the new readings happen either way.
            if (p->cfg.agcf) p->cfg.agcf(fe);
            msleep(100);
            agc = rd(c, 0x1D);
            pll = rd(c, 0x1B);
            if (agc > 115 || !locked()) {
                tuner_dbg(debug, c, "adjust gain, step 3. Agc: %d\n", agc);
                // The last step replaces the values written to 0x05 and 0x0D earlier in this call.
                // The next tuning request writes the normal ones again.
                wr(c, 0x05, 0x01);
                wr(c, 0x0D, 0x27);
                msleep(100);
            }
        }
    }
    if (secam_l) {
        // Both values are read again because the gain steps may have changed them since the loop.
        adc_sat = rd(c, 0x1A);
        pll = rd(c, 0x1B);
        if (adc_sat > 20 || !locked()) {
            tuner_dbg(debug, c, "trying to resolve SECAM L deadlock\n");
            // A 40 ms pulse on register 0x0E: 0x0B and then 0x09 differ only in bit 1.
            wr(c, 0x0E, 0x0B);
            msleep(40);
            wr(c, 0x0E, 0x09);
        }
    }
    bridge(fe, 0);
    wr(c, 0x0F, 0x81);
}

// Only lock is known, not strength, so the result is either full scale or 0. A failed read gives 0
// and counts as no signal.
int tda8290_has_signal(dvb_frontend* fe, u16* signal) {
    *signal = rd(priv_of(fe)->i2c, 0x1B) & 0x80 ? 65535 : 0;
    return 0;
}

// A write to the tuner with the bridge closed around it.
void tuner_write(dvb_frontend* fe, const u8* buf, int len) {
    tda8290_priv* p = priv_of(fe);
    // A copy with another address: the transfer uses the same adapter, and p->i2c keeps pointing
    // at the demodulator.
    tuner_i2c_props t = p->i2c;
    t.addr = p->tda827x_addr;
    bridge(fe, 1);
    tuner_i2c_xfer_send(t, buf, len);
    bridge(fe, 0);
}

void tda8290_standby(dvb_frontend* fe) {
    tda8290_priv* p = priv_of(fe);
    const u8 sleep[2] = {0x30, static_cast<u8>(p->ver & TDA8275A ? 0x90 : 0xD0)};
    // The tuner is reached through the demodulator's bridge, so it is put to sleep before the
    // demodulator's own standby writes.
    tuner_write(fe, sleep, 2);
    wr(p->i2c, 0x02, 0x20);
    wr(p->i2c, 0x00, 0x02);
}

// ---- TDA8295 ----

void tda8295_power(tda8290_priv* p, bool on) { wr(p->i2c, 0x30, on ? 0x01 : 0x03); }

void tda8295_easy_strobe(tda8290_priv* p, bool on) { wr(p->i2c, 0x01, on ? 0x01 : 0x00); }

// Bit 6 works in reverse: it is cleared to turn the output on and set to turn it off. The other
// bits are kept.
void tda8295_agc1_out(tda8290_priv* p, bool on) {
    const u8 v = rd(p->i2c, 0x02);
    wr(p->i2c, 0x02, on ? v & ~0x40 : v | 0x40);
}

// The upper half of 0x44 is kept and the lower half becomes 1 or 0. With the output off, 0x46 is
// written back as it was read.
void tda8295_agc2_out(tda8290_priv* p, bool on) {
    u8 v = rd(p->i2c, 0x44) & 0xF0;
    wr(p->i2c, 0x44, on ? v | 0x01 : v);
    v = rd(p->i2c, 0x46);
    wr(p->i2c, 0x46, on ? v & ~0x01 : v);  // GPIO 0 driven low when it becomes an output
}

// The mode in register 0x00 is followed by a 20 ms strobe through register 0x01, high and then
// low. Callers that tune must have run set_audio first; during attach easy_mode is still 0.
void tda8295_set_video_std(tda8290_priv* p) {
    wr(p->i2c, 0x00, p->easy_mode);
    tda8295_easy_strobe(p, true);
    msleep(20);
    tda8295_easy_strobe(p, false);
}

int tda8295_has_signal(dvb_frontend* fe, u16* signal) {
    *signal = rd(priv_of(fe)->i2c, 0x26) & 0x01 ? 65535 : 0;
    return 0;
}

void tda8295_set_params(dvb_frontend* fe, analog_params* params) {
    tda8290_priv* p = priv_of(fe);
    set_audio(fe, params);
    tuner_dbg(debug, p->i2c, "%s: freq = %u\n", "tda8295_set_params", params->frequency);
    // Undoes tda8295_standby, which turned the AGC1 output off and powered the chip down; power
    // returns before the other registers are used.
    tda8295_power(p, true);
    tda8295_agc1_out(p, true);
    rd(p->i2c, 0x1D);
    tda8295_set_video_std(p);
    wr(p->i2c, 0x1D, 0x03);
    msleep(20);
    bridge(fe, 1);
    if (fe->ops.tuner_ops.set_analog_params) fe->ops.tuner_ops.set_analog_params(fe, params);
    // Called on every tuning request when present, unlike on the TDA8290, where it is a fallback
    // for poor gain or missing lock.
    if (p->cfg.agcf) p->cfg.agcf(fe);
    u16 signal;
    tda8295_has_signal(fe, &signal);
    tuner_dbg(debug, p->i2c, "%s\n", signal ? "tda8295 is locked" : "tda8295 not locked, no signal?");
    bridge(fe, 0);
}

void tda8295_standby(dvb_frontend* fe) {
    tda8290_priv* p = priv_of(fe);
    // The output is switched off while the chip is still powered, the reverse of the order used
    // when tuning.
    tda8295_agc1_out(p, false);
    tda8295_power(p, false);
}

void tda8295_init_if(tda8290_priv* p) {
    static constexpr u8 regs[][2] = {{0x33, 0x14}, {0x34, 0x00}, {0x3E, 0x63}, {0x38, 0x23},
                                     {0x3F, 0x01}, {0x42, 0x61}, {0x44, 0x0B}};
    tda8295_power(p, true);
    tda8295_easy_strobe(p, false);
    tda8295_set_video_std(p);
    // The table leaves 0x0B in register 0x44, and tda8295_agc2_out then clears the lower half,
    // giving 0x00. Running the table last would undo that.
    for (const auto& r : regs) wr(p->i2c, r[0], r[1]);
    tda8295_agc1_out(p, false);
    tda8295_agc2_out(p, false);
}

// ---- Both ----

void tda829x_release(dvb_frontend* fe) {
    tda8290_priv* p = priv_of(fe);
    // The tuner is released only if find_tuner set its bit in ver; otherwise this driver did not
    // attach it. This comes before kfree because tda827x_attach was given a pointer to p->cfg,
    // inside the block being freed.
    if (p && (p->ver & (TDA8275 | TDA8275A | TDA18271)) && fe->ops.tuner_ops.release) fe->ops.tuner_ops.release(fe);
    kfree(p);
    fe->analog_demod_priv = nullptr;
}

// Attach copies this table into the frontend and then changes the name, and perhaps the gate, in
// the copy, so the constant can be shared by several devices.
constexpr analog_demod_ops tda8290_ops = {
    .info = "tda8290",
    .set_params = tda8290_set_params,
    .has_signal = tda8290_has_signal,
    .get_afc = nullptr,
    .tuner_status = nullptr,
    .standby = tda8290_standby,
    .release = tda829x_release,
    .i2c_gate_ctrl = tda8290_i2c_bridge,
    .set_config = nullptr,
};

constexpr analog_demod_ops tda8295_ops = {
    .info = "tda8295",
    .set_params = tda8295_set_params,
    .has_signal = tda8295_has_signal,
    .get_afc = nullptr,
    .tuner_status = nullptr,
    .standby = tda8295_standby,
    .release = tda829x_release,
    .i2c_gate_ctrl = tda8295_i2c_bridge,
    .set_config = nullptr,
};

// A failed read is logged and a wrong id is not, yet both return -ENODEV, so the caller just goes
// on to the next chip.
int tda8290_probe(const tuner_i2c_props& i2c) {
    int err;
    const u8 id = rd(i2c, 0x1F, &err);
    if (err) {
        pr_warn("%s: couldn't read register 0x%02x\n", "tda8290_probe", 0x1F);
        return -ENODEV;
    }
    if (id != 0x89) return -ENODEV;
    if (debug) tuner_dbg(1, i2c, "%s: tda8290 detected @ %d-%04x\n", "tda8290_probe", tuner_adapter_number(i2c), i2c.addr);
    return 0;
}

int tda8295_probe(const tuner_i2c_props& i2c) {
    int err;
    const u8 id = rd(i2c, 0x2F, &err);
    if (err) {
        pr_warn("%s: couldn't read register 0x%02x\n", "tda8295_probe", 0x2F);
        return -ENODEV;
    }
    // Two chip revisions are accepted, and they differ only in the debug text.
    if (id != 0x8A && id != 0x8B) return -ENODEV;
    if (debug)
        tuner_dbg(1, i2c, "%s: %s detected @ %d-%04x\n", "tda8295_probe", id == 0x8A ? "tda8295c1" : "tda8295c2",
                  tuner_adapter_number(i2c), i2c.addr);
    return 0;
}

// Algorithm of the tuner search: which of 0x60-0x63 answers only with the
// bridge closed, then what the chip there is.
int find_tuner(dvb_frontend* fe) {
    tda8290_priv* p = priv_of(fe);
    tuner_i2c_props probe = p->i2c;
    u32 found = 0;
    int count = 0;
    u8 byte;
    bridge(fe, 1);
    for (u8 a = 0x60; a <= 0x63; ++a) {
        probe.addr = a;
        if (tuner_i2c_xfer_recv(probe, &byte, 1) == 1) {
            // Packs the addresses one per byte with the latest lowest: answers at 0x60 and 0x63
            // give 0x6063. Four addresses just fill the 32 bits.
            found = found << 8 | a;
            ++count;
        }
    }
    bridge(fe, 0);
    if (count > 1) {
        // Those that also answer with the bridge open are not behind it.
        while (count > 0) {
            // Starts at the highest address and stops at the first that falls silent. With 0x6063,
            // if 0x63 still answers it is shifted out and 0x60 is tried next. If all answer, count
            // reaches 0 and the default below applies.
            probe.addr = static_cast<u8>(found & 0xFF);
            if (tuner_i2c_xfer_recv(probe, &byte, 1) != 1) break;
            found >>= 8;
            --count;
        }
    }
    if (!count) {
        p->tda827x_addr = 0x60;
        tuner_info(p->i2c, "could not clearly identify tuner address, defaulting to %x\n", p->tda827x_addr);
    } else {
        p->tda827x_addr = static_cast<u8>(found & 0xFF);
        tuner_info(p->i2c, "setting tuner address to %x\n", p->tda827x_addr);
    }
    probe.addr = p->tda827x_addr;
    bridge(fe, 1);
    // Confirms the chosen or default address and fetches the byte that identifies the chip. Every
    // exit from here on opens the bridge again first.
    if (tuner_i2c_xfer_recv(probe, &byte, 1) != 1) {
        bridge(fe, 0);
        tuner_warn(p->i2c, "tuner access failed!\n");
        return -EREMOTEIO;
    }
    // Must be tested before the mask below: 0x83 & 0x3C is 0 and would pass for a TDA8275, while
    // 0x84 & 0x3C is 4 and would pass for a TDA8275A.
    if (byte == 0x83 || byte == 0x84) {
        p->ver |= TDA18271;
        tda18271_bridge_config cfg = {};
        cfg.std_map = static_cast<const tda18271_std_map*>(p->tda18271_std_map);
        cfg.gate = TDA18271_GATE_ANALOG;
        cfg.config = static_cast<unsigned>(p->cfg.config);
        if (!tda18271_attach(fe, p->tda827x_addr, p->i2c.adap, &cfg)) {
            bridge(fe, 0);
            return -ENODEV;
        }
    } else {
        p->ver |= (byte & 0x3C) == 0 ? TDA8275 : TDA8275A;
        // Tells the tuner driver the demodulator's address; it has to be filled in before the
        // attach call that receives the structure.
        p->cfg.switch_addr = p->i2c.addr;
        if (!tda827x_attach(fe, p->tda827x_addr, p->i2c.adap, &p->cfg)) {
            bridge(fe, 0);
            return -ENODEV;
        }
    }
    if (fe->ops.tuner_ops.init) fe->ops.tuner_ops.init(fe);
    if (fe->ops.tuner_ops.sleep) fe->ops.tuner_ops.sleep(fe);
    bridge(fe, 0);
    return 0;
}

// Also a validity check: attach fails on null, so ver must be one demodulator alone or with
// exactly one tuner.
const char* name_of(unsigned ver) {
    switch (ver) {
    case TDA8290: return "tda8290";
    case TDA8295: return "tda8295";
    case TDA8290 | TDA8275: return "tda8290+75";
    case TDA8295 | TDA8275: return "tda8295+75";
    case TDA8290 | TDA8275A: return "tda8290+75a";
    case TDA8295 | TDA8275A: return "tda8295+75a";
    case TDA8290 | TDA18271: return "tda8290+18271";
    case TDA8295 | TDA18271: return "tda8295+18271";
    default: return nullptr;
    }
}

}  // namespace

extern "C" int tda829x_probe(i2c_adapter* adapter, u8 address) {
    const tuner_i2c_props i2c = {address, adapter, 0, "tda829x"};
    u8 sub = 0;
    u8 regs[8] = {};
    // A full read of eight registers from 0 is required; anything shorter means no usable chip at
    // this address.
    if (tuner_i2c_xfer_send_recv(i2c, &sub, 1, regs, 8) != 8) return -ENODEV;
    bool equal = true;
    for (u8 v : regs) equal = equal && v == regs[0];
    if (equal) return -ENODEV;  // a TDA9887 answers every read alike
    // The id checks only read, so they come before the fallback, which has to write to a chip that
    // may be something else.
    if (tda8290_probe(i2c) == 0 || tda8295_probe(i2c) == 0) return 0;
    // Older parts: the mode register's answer.
    wr(i2c, 0x01, 0x02);
    wr(i2c, 0x00, 0x00);
    u8 v = rd(i2c, 0x07);
    // A first answer of 0 gets a second try with another mode value. Either try must end in 0x7B
    // to be accepted.
    if (v == 0) {
        wr(i2c, 0x01, 0x04);
        wr(i2c, 0x00, 0x00);
        v = rd(i2c, 0x07);
    }
    if (v == 0x7B) return 0;
    const u8 restore[3] = {0x00, 0xD6, 0x30};  // puts back a TDA9886 the writes above disturbed
    tuner_i2c_xfer_send(i2c, restore, 3);
    return -ENODEV;
}
EXPORT_SYMBOL(tda829x_probe);

// On success the frontend owns the private state until its release callback runs. On failure
// everything is undone and null is returned.
extern "C" dvb_frontend* tda829x_attach(dvb_frontend* fe, i2c_adapter* adapter, u8 address,
                                        const tda829x_config* cfg) {
    auto* p = static_cast<tda8290_priv*>(kzalloc(sizeof(tda8290_priv), GFP_KERNEL));
    if (!p) return nullptr;
    fe->analog_demod_priv = p;
    p->i2c = {address, adapter, 1, "tda829x"};
    if (cfg) {
        p->cfg.config = cfg->lna_cfg;
        p->tda18271_std_map = cfg->tda18271_std_map;
    }
    const char* name;
    if (tda8290_probe(p->i2c) == 0) {
        p->ver |= TDA8290;
        fe->ops.analog_ops = tda8290_ops;
    } else if (tda8295_probe(p->i2c) == 0) {
        p->ver |= TDA8295;
        fe->ops.analog_ops = tda8295_ops;
    } else {
        goto fail;
    }
    // Has to follow the copy of the operation table, which would bring the callback back, and
    // precede find_tuner, which uses it.
    if (cfg && cfg->no_i2c_gate) fe->ops.analog_ops.i2c_gate_ctrl = nullptr;
    if (!cfg || !cfg->probe_tuner) {
        tda8295_power(p, true);
        if (find_tuner(fe) < 0) goto fail;
    }
    name = name_of(p->ver);
    if (!name) goto fail;
    fe->ops.analog_ops.info = name;
    tuner_info(p->i2c, "type set to %s\n", name);
    if (p->ver & TDA8290) {
        if (p->ver & (TDA8275 | TDA8275A)) {
            static constexpr u8 init_o[14] = {0x00, 0x00, 0x00, 0x40, 0xDC, 0x04, 0xAF,
                                              0x3F, 0x2A, 0x04, 0xFF, 0x00, 0x00, 0x40};
            static constexpr u8 init_a[14] = {0x00, 0x00, 0x00, 0x00, 0xDC, 0x05, 0x8B,
                                              0x0C, 0x04, 0x20, 0xFF, 0x00, 0x00, 0x4B};
            // The bytes go through tuner_write because they are meant for the tuner, which needs
            // the bridge closed; the writes below address the demodulator itself.
            tuner_write(fe, p->ver & TDA8275A ? init_a : init_o, 14);
        }
        wr(p->i2c, 0x20, p->cfg.config == 1 || p->cfg.config == 2 ? 0x01 : 0x0B);
        wr(p->i2c, 0x30, 0x6F);
    } else {
        tda8295_init_if(p);
    }
    return fe;

fail:
    // Clears the callbacks before the state they use is freed, so the frontend keeps no pointers
    // to them.
    memset(&fe->ops.analog_ops, 0, sizeof(fe->ops.analog_ops));
    tda829x_release(fe);
    return nullptr;
}
EXPORT_SYMBOL(tda829x_attach);
