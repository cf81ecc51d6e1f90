// MT2032 and MT2050 double-conversion tuners: a register file read and
// written from a starting register number.
#include <ulvek/delay.h>
#include <ulvek/export.h>
#include <ulvek/media/tuners.h>
#include <ulvek/moduleparam.h>
#include <ulvek/params.h>
#include <ulvek/string.h>

#include "tuner_i2c.h"

namespace {

// Detects a Microtune tuner by its part code and tunes an MT2032 or MT2050 by computing the
// dividers of two oscillators and writing them as register runs. Attach reads registers 0x00 to
// 0x14, runs the chip's own init and installs an ops table that differs only in its
// set_analog_params hook. That hook serves radio, analogue TV and digital TV, converting the
// requested frequency to Hz before the chip's set_if_freq routine does the divider arithmetic. The
// MT2032 path also polls for PLL lock and relies on the crystal gain its init found; the MT2050
// path writes its dividers without a lock check. The module parameters can be changed at run time
// and are read again on each tune.
constinit int tv_antenna = 1, radio_antenna = 0, optimize_vco = 1, debug;
module_param_prefixed(mt20xx, tv_antenna, tv_antenna, int, 0644);
module_param_prefixed(mt20xx, radio_antenna, radio_antenna, int, 0644);
module_param_prefixed(mt20xx, optimize_vco, optimize_vco, int, 0644);
module_param_prefixed(mt20xx, debug, debug, int, 0644);

struct microtune_priv {
    tuner_i2c_props i2c;
    unsigned xogc;  // crystal oscillator gain code
    u32 frequency;
};

microtune_priv* priv_of(dvb_frontend* fe) { return static_cast<microtune_priv*>(fe->tuner_priv); }

// If any of these bits is set in std, the first of each pair of IF values below is used, for
// instance 45.75 MHz instead of 38.9 MHz.
constexpr u64 kStd525 = 0xF900;

// From register `reg`: the values that follow it. Bytes sent, or the
// transfer's result.
int write_regs(microtune_priv* p, u8 reg, const u8* values, int n) {
    // The register number takes the first byte, so n may be at most 15. A complete write returns n
    // + 1, which is why callers compare the result with 2, 3 or 6.
    u8 buf[16];
    buf[0] = reg;
    memcpy(buf + 1, values, static_cast<size_t>(n));
    return tuner_i2c_xfer_send(p->i2c, buf, n + 1);
}

int write_reg(microtune_priv* p, u8 reg, u8 value) { return write_regs(p, reg, &value, 1); }

// Register `reg` onwards into buf; 0 or an error.
int read_regs(microtune_priv* p, u8 reg, u8* buf, int n) {
    // Sending the register number and receiving the data are two separate transfers. A short count
    // in either one becomes -EREMOTEIO, while a negative result is passed on unchanged.
    int rc = tuner_i2c_xfer_send(p->i2c, &reg, 1);
    if (rc != 1) return rc < 0 ? rc : -EREMOTEIO;
    rc = tuner_i2c_xfer_recv(p->i2c, buf, n);
    return rc == n ? 0 : rc < 0 ? rc : -EREMOTEIO;
}

u8 read_reg(microtune_priv* p, u8 reg) {
    // The read result is ignored and v starts at 0, so when a read delivers nothing the polling
    // loops see their status bits clear and keep waiting.
    u8 v = 0;
    read_regs(p, reg, &v, 1);
    return v;
}

// ---- MT2032 ----

// Shows (debug only) the mixing products of the two oscillators, in kHz,
// that fall inside the wanted IF band.
void mt2032_spurcheck(microtune_priv* p, int f1, int f2, int from, int to) {
    tuner_dbg(debug, p->i2c, "spurcheck f1=%d f2=%d  from=%d to=%d\n", f1, f2, from, to);
    for (int n1 = 1; n1 <= 4; ++n1) {
        int n2 = -n1 - 1, ftest = n1 * (f1 - f2);
        // f2 is at least 17 * 8 * 5250 kHz, so each test drops far.
        do {
            tuner_dbg(debug, p->i2c, "spurtest n1=%d n2=%d ftest=%d\n", n1, n2, ftest);
            if (ftest > from && ftest < to) tuner_dbg(debug, p->i2c, "mt2032 spurcheck triggered: %d\n", ftest);
            ftest -= f2;
            --n2;
        } while (ftest > f2 - to || n2 > -5);
    }
}

// The registers 0-12 for RF (Hz); -EINVAL when a divider falls outside
// what the PLLs can do. The wanted IF band runs from..to (Hz).
int mt2032_compute_freq(microtune_priv* p, u32 rfin, u32 if1, u32 if2, u32 from, u32 to, u8* buf, int& sel) {
    const u32 fref = 5250000;
    // Rounds LO1 to the nearest multiple of 5.25 MHz. For 500 MHz with if1 1090 MHz and if2 38.9
    // MHz, lo1 is 303, so n1 is 37, a1 is 7 and LO1 is 1590.75 MHz. LO2 must then be 1051.85 MHz,
    // which gives n2 25, a2 0 and frac 1332.
    const u32 lo1 = (2 * ((rfin + if1) / 1000) + 5250) / 10500;
    const u32 n1 = lo1 / 8, a1 = lo1 % 8;
    const u32 s = rfin / 1000000 + 1090;
    // The comparisons are strict, so a value exactly on a limit takes the higher select. At 500
    // MHz s is 1590, which gives 2 with either set of limits. The VCO optimiser may move the
    // select later.
    if (optimize_vco) sel = s > 1890 ? 0 : s > 1720 ? 1 : s > 1530 ? 2 : s > 1370 ? 3 : 4;
    else sel = s > 1790 ? 0 : s > 1617 ? 1 : s > 1449 ? 2 : s > 1291 ? 3 : 4;
    const u32 lo1freq = (a1 + 8 * n1) * fref;
    const u32 desired_lo2 = lo1freq - rfin - if2;
    const u32 lo2 = desired_lo2 / fref;
    const u32 n2 = lo2 / 8, a2 = lo2 % 8;
    // The remainder is below 5250 kHz, so frac is at most 3779 and fits in 12 bits. That leaves
    // bit 7 of buf[12] free for the 0x80 set below.
    const u32 frac = ((desired_lo2 / 1000) % 5250) * 3780 / 5250;
    if (a1 > 7 || n1 < 17 || n1 > 48 || a2 > 7 || n2 < 17 || n2 > 30) {
        tuner_info(p->i2c, "mt2032: frequency parameters out of range: %u %u %u %u\n", a1, n1, a2, n2);
        return -EINVAL;
    }
    if (debug) mt2032_spurcheck(p, int(lo1freq / 1000), int(desired_lo2 / 1000), int(from / 1000), int(to / 1000));
    buf[0] = static_cast<u8>(n1 - 1);
    buf[1] = static_cast<u8>(a1 | (sel << 4));
    buf[2] = 0x86;
    buf[3] = 0x0F;
    buf[4] = 0x1F;
    buf[5] = static_cast<u8>((n2 - 1) | (a2 << 5));
    buf[6] = rfin > 400000000 ? 0xE4 : 0xF4;
    buf[7] = static_cast<u8>(8 + p->xogc);
    buf[8] = 0xC3;
    buf[9] = 0x4E;
    buf[10] = 0xEC;
    buf[11] = static_cast<u8>(frac & 0xFF);
    buf[12] = static_cast<u8>((frac >> 8) | 0x80);
    return 0;
}

bool mt2032_check_lock(microtune_priv* p) {
    for (int i = 0; i < 10; ++i) {
        // Bits 1 and 2 must both be set to count as locked. There are at most ten reads with a 1
        // ms sleep after each miss, so the caller must be able to sleep.
        u8 e = read_reg(p, 0x0E);
        tuner_dbg(debug, p->i2c, "mt2032 Reg.E=0x%02x\n", e);
        if ((e & 6) == 6) return true;
        tuner_dbg(debug, p->i2c, "mt2032: pll wait 1ms for lock (0x%2x)\n", e);
        msleep(1);
    }
    return false;
}

// The select stays changed for the next pass.
int mt2032_optimize_vco(microtune_priv* p, int& sel, bool lock) {
    u8 f = read_reg(p, 0x0F);
    tuner_dbg(debug, p->i2c, "mt2032 Reg.F=0x%02x\n", f);
    // Readings 0 and 1 keep the current select, 2 lowers it and 3 to 7 raise it, always within 0
    // to 4. At either end the lock state passed in is returned and nothing is written.
    int tad1 = f & 7;
    if (tad1 == 0 || tad1 == 1) return lock;
    if (tad1 == 2) {
        if (sel == 0) return lock;
        --sel;
    } else {
        if (sel >= 4) return lock;
        ++sel;
    }
    tuner_dbg(debug, p->i2c, "mt2032 optimize_vco: sel=%d\n", sel);
    write_reg(p, 0x0F, static_cast<u8>(sel));
    return mt2032_check_lock(p);
}

int mt2032_set_if_freq(microtune_priv* p, u32 rfin, u32 if1, u32 if2, u32 from, u32 to) {
    u8 buf[21];
    int sel = 0;
    if (read_regs(p, 0, buf, 21) < 0) {}  // a snapshot only: the tune goes on without it
    int err = mt2032_compute_freq(p, rfin, if1, if2, from, to, buf, sel);
    // An impossible frequency returns before any register is written. This is the only error the
    // function reports; I2C trouble and a missing lock are logged and still return 0.
    if (err) return err;
    // These three runs cover registers 0-2, 5-7 and 11-12. compute_freq fills all of those bytes,
    // so nothing from the snapshot above reaches the chip.
    write_regs(p, 0, buf, 3);
    write_regs(p, 5, buf + 5, 3);
    int rc = write_regs(p, 11, buf + 11, 2);
    if (rc != 3) tuner_warn(p->i2c, "i2c i/o error: rc == %d (should be 3)\n", rc);
    bool lock = false;
    for (int pass = 0; pass < 2; ++pass) {
        lock = mt2032_check_lock(p);
        if (optimize_vco) lock = mt2032_optimize_vco(p, sel, lock);
        if (lock) break;
        tuner_dbg(debug, p->i2c, "mt2032: re-init PLLs by LINT\n");
        // Bit 7 of register 7 is raised for 10 ms and dropped again to restart the PLLs, with the
        // crystal gain code kept in the low bits both times.
        write_reg(p, 7, static_cast<u8>(0x88 + p->xogc));
        msleep(10);
        write_reg(p, 7, static_cast<u8>(8 + p->xogc));
    }
    if (!lock) tuner_warn(p->i2c, "MT2032 Fatal Error: PLLs didn't lock.\n");
    // This must stay last: it replaces the 0x86 that register 2 held while the PLLs were locking.
    rc = write_reg(p, 2, 0x20);
    if (rc != 2) tuner_warn(p->i2c, "i2c i/o error: rc == %d (should be 2)\n", rc);
    return 0;
}

int mt2032_set_params(dvb_frontend* fe, analog_params* params) {
    microtune_priv* p = priv_of(fe);
    const bool m525 = params->std & kStd525;
    int err;
    switch (params->mode) {
    case TUNER_MODE_RADIO: {
        const u32 if2 = m525 ? 41300000 : 33300000;
        tuner_dbg(debug, p->i2c, "%s\n", m525 ? "pinnacle ntsc" : "pinnacle pal");
        // Radio frequencies come in units of 62.5 Hz, so 1600000 means 100 MHz. Multiplying before
        // halving keeps the result exact for even inputs. The IF band has equal ends, so the spur
        // check has nothing to flag.
        err = mt2032_set_if_freq(p, params->frequency * 125 / 2, 1085000000, if2, if2, if2);
        if (!err) p->frequency = params->frequency * 125 / 2;
        return err;
    }
    case TUNER_MODE_ANALOG_TV:
    case TUNER_MODE_DIGITAL_TV:
        // TV frequencies come in units of 62.5 kHz, so 8000 means 500 MHz.
        err = m525 ? mt2032_set_if_freq(p, params->frequency * 62500, 1090000000, 45750000, 40750000, 46750000)
                   : mt2032_set_if_freq(p, params->frequency * 62500, 1090000000, 38900000, 32900000, 39900000);
        if (!err) p->frequency = params->frequency * 62500;
        return err;
    default:
        return -EINVAL;
    }
}

void mt2032_init(microtune_priv* p) {
    // r6 starts at register 6, so its second byte, 0x8F, lands in register 7. That equals 0x88 + 7
    // and matches the starting gain of the loop below.
    static constexpr u8 r2[] = {0xFF, 0x0F, 0x1F}, r6[] = {0xE4, 0x8F, 0xC3, 0x4E, 0xEC};
    write_regs(p, 2, r2, 3);
    write_regs(p, 6, r6, 5);
    write_reg(p, 13, 0x32);
    unsigned gain = 7;
    for (;;) {
        msleep(10);
        if (read_reg(p, 0x0E) & 1) break;
        // Gains 7, 6, 5 and 4 each get one poll after a 10 ms wait. If none raises bit 0, the loop
        // settles on 4, so xogc always ends within 4 to 7.
        if (--gain == 3) {
            gain = 4;
            break;
        }
        int rc = write_reg(p, 7, static_cast<u8>(0x88 + gain));
        if (rc != 2) tuner_warn(p->i2c, "i2c i/o error: rc == %d (should be 2)\n", rc);
    }
    p->xogc = gain;
}

// ---- MT2050 ----

void mt2050_set_antenna(microtune_priv* p, int antenna) {
    write_reg(p, 6, antenna ? 0x11 : 0x10);
    tuner_dbg(debug, p->i2c, "mt2050: enabled antenna connector %d\n", antenna);
}

void mt2050_set_if_freq(microtune_priv* p, u32 freq, u32 if2) {
    const u32 if1 = 1218000000, mhz4 = 4000000;
    // LO1 is cut to whole MHz and LO2 to 50 kHz. For 500 MHz with if2 38.9 MHz they are 1718 and
    // 1179.1 MHz, so l1 is 429, l2 is 294, num1 is 2 and num2 is 3174. The registers become 26 22
    // CC 66 63 in hex.
    const u32 lo1 = (freq + if1) / 1000000 * 1000000;
    const u32 lo2 = (lo1 - freq - if2) / 50000 * 50000;
    const u32 l1 = lo1 / mhz4, l2 = lo2 / mhz4;
    const u32 num1 = 4 * (lo1 % mhz4) / mhz4;
    const u32 num2 = 4096 * ((lo2 % mhz4) / 1000) / 4000;
    const u32 div1a = l1 / 12 - 1, div1b = l1 - (div1a + 1) * 12;
    const u32 div2a = l2 / 8 - 1, div2b = l2 - (div2a + 1) * 8;
    u8 buf[5];
    // div1b is at most 11 and num1 at most 3, so the sum never passes 47 and bit 7 stays free for
    // the flag set below 275 MHz.
    buf[0] = static_cast<u8>(4 * div1b + num1);
    if (freq < 275000000) buf[0] |= 0x80;
    buf[1] = static_cast<u8>(div1a);
    buf[2] = static_cast<u8>(32 * div2b + num2 / 256);
    buf[3] = static_cast<u8>(num2 % 256);
    buf[4] = static_cast<u8>(div2a | (num2 ? 0x40 : 0));
    if (debug > 1)
        tuner_dbg(1, p->i2c, "lo1 %u lo2 %u: %02x %02x %02x %02x %02x\n", lo1, lo2, buf[0], buf[1], buf[2], buf[3],
                  buf[4]);
    int rc = write_regs(p, 1, buf, 5);
    if (rc != 6) tuner_warn(p->i2c, "i2c i/o error: rc == %d (should be 6)\n", rc);
}

int mt2050_set_params(dvb_frontend* fe, analog_params* params) {
    microtune_priv* p = priv_of(fe);
    const bool m525 = params->std & kStd525;
    switch (params->mode) {
    case TUNER_MODE_RADIO:
        tuner_dbg(debug, p->i2c, "%s\n", m525 ? "pinnacle ntsc" : "pinnacle pal");
        mt2050_set_if_freq(p, params->frequency * 125 / 2, m525 ? 41300000 : 33300000);
        mt2050_set_antenna(p, radio_antenna);
        p->frequency = params->frequency * 125 / 2;
        return 0;
    case TUNER_MODE_ANALOG_TV:
    case TUNER_MODE_DIGITAL_TV: {
        u32 if2 = m525 ? 45750000 : 38900000;
        // Digital TV uses 36.15 MHz whatever std says.
        if (params->mode == TUNER_MODE_DIGITAL_TV) if2 = 36150000;
        mt2050_set_if_freq(p, params->frequency * 62500, if2);
        mt2050_set_antenna(p, tv_antenna);
        p->frequency = params->frequency * 62500;
        return 0;
    }
    default:
        return -EINVAL;
    }
}

void mt2050_init(microtune_priv* p) {
    write_reg(p, 6, 0x10);
    write_reg(p, 0x0F, 0x0F);
    // The value is only logged; nothing later depends on it.
    const u8 sro = read_reg(p, 0x0D);
    tuner_dbg(debug, p->i2c, "mt2050: sro is %x\n", sro);
}

int microtune_release(dvb_frontend* fe) {
    kfree(fe->tuner_priv);
    fe->tuner_priv = nullptr;
    return 0;
}

// Reads 0 until the first accepted tune, because the private state is allocated zeroed.
int microtune_get_frequency(dvb_frontend* fe, u32* f) {
    *f = priv_of(fe)->frequency;
    return 0;
}

// One builder keeps the two tables alike. info stays empty here, and attach fills in the name once
// it knows the part.
constexpr dvb_tuner_ops ops_with(int (*set)(dvb_frontend*, analog_params*)) {
    return {.info = {},
            .release = microtune_release,
            .init = nullptr,
            .sleep = nullptr,
            .suspend = nullptr,
            .resume = nullptr,
            .set_params = nullptr,
            .set_analog_params = set,
            .calc_regs = nullptr,
            .set_config = nullptr,
            .get_frequency = microtune_get_frequency,
            .get_bandwidth = nullptr,
            .get_if_frequency = nullptr,
            .get_status = nullptr,
            .get_rf_strength = nullptr,
            .get_afc = nullptr};
}
constexpr dvb_tuner_ops mt2032_tuner_ops = ops_with(mt2032_set_params);
constexpr dvb_tuner_ops mt2050_tuner_ops = ops_with(mt2050_set_params);

// Parts 0x06 and 0x07 get a name only for the log message; attach accepts just 0x04 and 0x42.
const char* part_name(u8 code) {
    switch (code) {
    case 0x04: return "MT2032";
    case 0x06: return "MT2030";
    case 0x07: return "MT2040";
    case 0x42: return "MT2050";
    default: return "unknown";
    }
}

}  // namespace

extern "C" dvb_frontend* microtune_attach(dvb_frontend* fe, i2c_adapter* adapter, u8 address) {
    auto* p = static_cast<microtune_priv*>(kzalloc(sizeof(microtune_priv), GFP_KERNEL));
    if (!p) return nullptr;
    p->i2c = {address, adapter, 1, "mt20xx"};
    fe->tuner_priv = p;
    u8 buf[21] = {};
    // A chip that does not answer reads as part 0: unknown, refused below.
    read_regs(p, 0, buf, 21);
    tuner_dbg(debug, p->i2c, "MT20xx hexdump: %*ph\n", 21, buf);
    const u8 part = buf[0x13];
    tuner_info(p->i2c, "microtune: companycode=%04x part=%02x rev=%02x\n", buf[0x11] << 8 | buf[0x12], part,
               buf[0x14]);
    const char* name = part_name(part);
    if (part == 0x04) {
        mt2032_init(p);
        fe->ops.tuner_ops = mt2032_tuner_ops;
    } else if (part == 0x42) {
        mt2050_init(p);
        fe->ops.tuner_ops = mt2050_tuner_ops;
    } else {
        tuner_info(p->i2c, "microtune %s found, not (yet?) supported, sorry :-/\n", name);
        kfree(p);
        fe->tuner_priv = nullptr;
        return nullptr;
    }
    // The name has to be copied after the ops assignment above, which overwrites the whole table
    // including info.
    strlcpy(fe->ops.tuner_ops.info.name, name, sizeof(fe->ops.tuner_ops.info.name));
    tuner_info(p->i2c, "microtune %s found, OK\n", name);
    return fe;
}
EXPORT_SYMBOL(microtune_attach);
