// TDA8275 ("O") and TDA8275A ("A") hybrid silicon tuners: the divider and
// band settings come from per-variant tables; every access goes through the
// front end's I2C gate. The first init or sleep reads the version and
// switches to the variant's operations.
#include <ulvek/delay.h>
#include <ulvek/export.h>
#include <ulvek/media/tuners.h>
#include <ulvek/moduleparam.h>
#include <ulvek/params.h>
#include <ulvek/string.h>

#include "tuner_i2c.h"

namespace {

// Tunes a front end by adding an intermediate frequency to the wanted one, scaling the sum into a
// divider word N and sending N with the band settings of one table row. tda827x_attach hangs a
// private state block on fe->tuner_priv, where the other functions find it. Digital tunes take
// their request from the front end's property cache; analogue ones take it from analog_params,
// with set_std leaving sgIF and lpsel in the private state. A tune stops at its first failed
// register transfer and records the frequency only after its last write succeeds. The "A" tunes
// also read a gain level back midway and may lower the amplifier's gain.
constinit int debug;
module_param_prefixed(tda827x, debug, debug, int, 0644);

// Compared with the cache's delivery_system in tda827xa_set_params; only these two values pick the
// cable table.
constexpr u32 SYS_DVBC_ANNEX_A = 1, SYS_DVBC_ANNEX_C = 18;

// lomax is the highest frequency in Hz that the row covers. The small fields are shifted and added
// into shared register bytes, so a value too wide for its place would carry into its neighbour: bs
// has two bits above a three-bit bp.
struct tda827x_row {
    u32 lomax;
    u8 spd, bs, bp, cp, gc3, div1p5;
};
struct tda827xa_row {
    u32 lomax;
    u8 svco, spd, scr, sbs, gc3;
};

// Rows must stay in ascending lomax order and end with the zero row, because row_for stops on
// those two facts alone. For example, 70 MHz takes the 76 MHz row, whose spd 3 and bs 1 pack into
// the byte 0xC8.
constexpr tda827x_row tda827x_table[] = {
    {62000000, 3, 2, 0, 0, 3, 1},
    {66000000, 3, 3, 0, 0, 3, 1},
    {76000000, 3, 1, 0, 0, 3, 0},
    {84000000, 3, 2, 0, 0, 3, 0},
    {93000000, 3, 2, 0, 0, 1, 0},
    {98000000, 3, 3, 0, 0, 1, 0},
    {109000000, 3, 3, 1, 0, 1, 0},
    {123000000, 2, 2, 1, 0, 1, 1},
    {133000000, 2, 3, 1, 0, 1, 1},
    {151000000, 2, 1, 1, 0, 1, 0},
    {154000000, 2, 2, 1, 0, 1, 0},
    {181000000, 2, 2, 1, 0, 0, 0},
    {185000000, 2, 2, 2, 0, 1, 0},
    {217000000, 2, 3, 2, 0, 1, 0},
    {244000000, 1, 2, 2, 0, 1, 1},
    {265000000, 1, 3, 2, 0, 1, 1},
    {302000000, 1, 1, 2, 0, 1, 0},
    {324000000, 1, 2, 2, 0, 1, 0},
    {370000000, 1, 2, 3, 0, 1, 0},
    {454000000, 1, 3, 3, 0, 1, 0},
    {493000000, 0, 2, 3, 0, 1, 1},
    {530000000, 0, 3, 3, 0, 1, 1},
    {554000000, 0, 1, 3, 0, 1, 0},
    {604000000, 0, 1, 4, 0, 0, 0},
    {696000000, 0, 2, 4, 0, 0, 0},
    {740000000, 0, 2, 4, 1, 0, 0},
    {820000000, 0, 3, 4, 0, 0, 0},
    {865000000, 0, 3, 4, 1, 0, 0},
    {0, 0, 0, 0, 0, 0, 0},
};

constexpr tda827xa_row tda827xa_dvbt[] = {
    {56875000, 3, 4, 0, 0, 1},
    {67250000, 0, 3, 0, 0, 1},
    {81250000, 1, 3, 0, 0, 1},
    {97500000, 2, 3, 0, 0, 1},
    {113750000, 3, 3, 0, 1, 1},
    {134500000, 0, 2, 0, 1, 1},
    {154000000, 1, 2, 0, 1, 1},
    {162500000, 1, 2, 0, 1, 1},
    {183000000, 2, 2, 0, 1, 1},
    {195000000, 2, 2, 0, 2, 1},
    {227500000, 3, 2, 0, 2, 1},
    {269000000, 0, 1, 0, 2, 1},
    {290000000, 1, 1, 0, 2, 1},
    {325000000, 1, 1, 0, 3, 1},
    {390000000, 2, 1, 0, 3, 1},
    {455000000, 3, 1, 0, 3, 1},
    {520000000, 0, 0, 0, 3, 1},
    {538000000, 0, 0, 1, 3, 1},
    {550000000, 1, 0, 0, 3, 1},
    {620000000, 1, 0, 0, 4, 0},
    {650000000, 1, 0, 1, 4, 0},
    {700000000, 2, 0, 0, 4, 0},
    {780000000, 2, 0, 1, 4, 0},
    {820000000, 3, 0, 0, 4, 0},
    {870000000, 3, 0, 1, 4, 0},
    {911000000, 3, 0, 2, 4, 0},
    {0, 0, 0, 0, 0, 0},
};

constexpr tda827xa_row tda827xa_dvbc[] = {
    {50125000, 2, 4, 2, 0, 3},
    {58500000, 3, 4, 2, 0, 3},
    {69250000, 0, 3, 2, 0, 3},
    {83625000, 1, 3, 2, 0, 3},
    {97500000, 2, 3, 2, 0, 3},
    {100250000, 2, 3, 2, 1, 1},
    {117000000, 3, 3, 2, 1, 1},
    {138500000, 0, 2, 2, 1, 1},
    {167250000, 1, 2, 2, 1, 1},
    {187000000, 2, 2, 2, 1, 1},
    {200500000, 2, 2, 2, 2, 1},
    {234000000, 3, 2, 2, 2, 3},
    {277000000, 0, 1, 2, 2, 3},
    {325000000, 1, 1, 2, 2, 1},
    {334500000, 1, 1, 2, 3, 3},
    {401000000, 2, 1, 2, 3, 3},
    {468000000, 3, 1, 2, 3, 1},
    {535000000, 0, 0, 1, 3, 1},
    {554000000, 0, 0, 2, 3, 1},
    {638000000, 1, 0, 1, 4, 1},
    {669000000, 1, 0, 2, 4, 1},
    {720000000, 2, 0, 1, 4, 1},
    {802000000, 2, 0, 2, 4, 1},
    {835000000, 3, 0, 1, 4, 1},
    {885000000, 3, 0, 1, 4, 1},
    {911000000, 3, 0, 2, 4, 1},
    {0, 0, 0, 0, 0, 0},
};

// Searched with the channel frequency plus sgIF, whereas the digital tables are searched with the
// channel frequency alone.
constexpr tda827xa_row tda827xa_analog[] = {
    {56875000, 3, 4, 0, 0, 3},
    {67250000, 0, 3, 0, 0, 3},
    {81250000, 1, 3, 0, 0, 3},
    {97500000, 2, 3, 0, 0, 3},
    {113750000, 3, 3, 0, 1, 1},
    {134500000, 0, 2, 0, 1, 1},
    {154000000, 1, 2, 0, 1, 1},
    {162500000, 1, 2, 0, 1, 1},
    {183000000, 2, 2, 0, 1, 1},
    {195000000, 2, 2, 0, 2, 1},
    {227500000, 3, 2, 0, 2, 3},
    {269000000, 0, 1, 0, 2, 3},
    {325000000, 1, 1, 0, 2, 1},
    {390000000, 2, 1, 0, 3, 3},
    {455000000, 3, 1, 0, 3, 3},
    {520000000, 0, 0, 0, 3, 1},
    {538000000, 0, 0, 1, 3, 1},
    {554000000, 1, 0, 0, 3, 1},
    {620000000, 1, 0, 0, 4, 0},
    {650000000, 1, 0, 1, 4, 0},
    {700000000, 2, 0, 0, 4, 0},
    {780000000, 2, 0, 1, 4, 0},
    {820000000, 3, 0, 0, 4, 0},
    {870000000, 3, 0, 1, 4, 0},
    {911000000, 3, 0, 2, 4, 0},
    {0, 0, 0, 0, 0, 0},
};

// The first row reaching `freq`; past the table, its last row.
template <typename Row>
const Row& row_for(const Row* table, u32 freq) {
    unsigned i = 0;
    while (table[i + 1].lomax && table[i].lomax < freq) ++i;
    return table[i];
}

// Allocated zeroed by tda827x_attach and freed by tda827x_release. The adapter and cfg pointers
// are borrowed, so both must outlive the front end's use of this tuner.
struct tda827x_priv {
    // The unshifted bus address; the error messages print it shifted left by one, so 0x60 shows as
    // 0xC0.
    int addr;
    i2c_adapter* adap;
    // May be null, so it is tested before each use.
    tda827x_config* cfg;
    // Kept exactly as the caller passed it: Hz after a digital tune, the unconverted
    // params->frequency after an analogue one.
    u32 frequency;
    u32 bandwidth;
    // Offset added to the analogue frequency, in 62.5 kHz units: 88 stands for 5.5 MHz.
    unsigned sgIF;
    // 1 only for the STD_MN case. It sets one extra bit in some register values, such as 0x72 in
    // place of 0x52 in the "O" analogue tune.
    int lpsel;
    tuner_i2c_props i2c;  // for the log prefix
};

tda827x_priv* priv_of(dvb_frontend* fe) { return static_cast<tda827x_priv*>(fe->tuner_priv); }

// One transfer with the gate open around it: 0, or a negative error (a
// partial transfer is -EIO).
int xfer(dvb_frontend* fe, i2c_segment* segs, int n) {
    tda827x_priv* p = priv_of(fe);
    tuner_gate(fe, 1);
    int rc = i2c_transfer(p->adap, segs, n);
    // The gate is closed before the result is looked at, so a failed transfer does not leave it
    // open.
    tuner_gate(fe, 0);
    if (rc >= 0 && rc != n) rc = -EIO;
    return rc < 0 ? rc : 0;
}

int send(dvb_frontend* fe, const u8* buf, u16 len) {
    // The segment's buffer pointer is not const, hence the cast; flags of 0 make this a write.
    i2c_segment seg = {static_cast<u16>(priv_of(fe)->addr), 0, len, const_cast<u8*>(buf)};
    return xfer(fe, &seg, 1);
}

// A short register write: sub-address and value(s).
template <typename... B>
int wr(dvb_frontend* fe, B... bytes) {
    // Each argument is cut to its low byte, so callers can pass int sums such as r4 + 0x80 without
    // a narrowing error in the braces.
    const u8 buf[] = {static_cast<u8>(bytes)...};
    return send(fe, buf, sizeof(buf));
}

int read2(dvb_frontend* fe, u8* buf) {
    i2c_segment seg = {static_cast<u16>(priv_of(fe)->addr), SEG_READ, 2, buf};
    return xfer(fe, &seg, 1);
}

// Logs and hands rc back unchanged, so a caller can report and return in one statement.
int write_failed(tda827x_priv* p, const char* fn, int rc) {
    pr_err("%s: could not write to tuner at addr: 0x%02x\n", fn, p->addr << 1);
    return rc;
}

// Picks the offset in Hz by channel width, with inclusive limits: 6000000 gives 4 MHz, 7000000
// gives 4.5 MHz, and anything wider, or an unset width of 0, gives 5 MHz.
u32 digital_if(u32 bandwidth) {
    if (bandwidth == 0) return 5000000;
    if (bandwidth <= 6000000) return 4000000;
    if (bandwidth <= 7000000) return 4500000;
    return 5000000;
}

// Must run before N is computed, since it sets the sgIF that N includes. Radio mode wins over any
// std bits, and the std masks are tried in order, so a request with several standards set gets the
// first match. Unmatched standards fall back to 124, or 7.75 MHz.
void set_std(tda827x_priv* p, const analog_params* params) {
    const char* mode;
    p->lpsel = 0;
    const u64 std = params->std;
    if (params->mode == TUNER_MODE_RADIO) {
        p->sgIF = 88;
        mode = "radio FM";
    } else if (std & STD_MN) {
        p->sgIF = 92, p->lpsel = 1, mode = "MN";
    } else if (std & 0x10003) {
        p->sgIF = 108, mode = "B";
    } else if (std & (0xC000C | 0x10 | 0x3200E0 | 0x400000)) {
        p->sgIF = 124, mode = "GH/I/DK/L";
    } else if (std & STD_SECAM_LC) {
        p->sgIF = 20, mode = "LC";
    } else {
        p->sgIF = 124, mode = "xx";
    }
    if (params->mode == TUNER_MODE_RADIO) tuner_dbg(debug, p->i2c, "setting tda827x to radio FM\n");
    else tuner_dbg(debug, p->i2c, "setting tda827x to system %s\n", mode);
}

// The analogue frequency in 62.5 kHz units.
u32 analog_units(const analog_params* params) {
    // Radio requests arrive in units a thousand times finer: 1600000 becomes 1600, which is 100
    // MHz. The division drops any remainder.
    return params->mode == TUNER_MODE_RADIO ? params->frequency / 1000 : params->frequency;
}

// ---- "O" ----

int tda827xo_set_params(dvb_frontend* fe) {
    tda827x_priv* p = priv_of(fe);
    const property_cache& c = fe->dtv_property_cache;
    const u32 ifreq = digital_if(c.bandwidth_hz);
    const tda827x_row& r = row_for(tda827x_table, c.frequency);
    // Rounds to the nearest 250 kHz step, then scales by the row. At 474 MHz with an 8 MHz channel
    // the sum is 479125000, giving 1916 steps; spd is 0, so N is 1916 << 2 = 7664, or 0x1DF0.
    const u32 N = ((c.frequency + ifreq + 125000) / 250000) << (r.spd + 2);
    // The first byte is the sub-address and the rest are consecutive register values. N stays
    // below 0x4000 over the tuner's stated range, so the 0x40 flag does not collide with its high
    // byte, which becomes 0x5D for N = 0x1DF0.
    const u8 buf[14] = {0x00, static_cast<u8>((N >> 8) | 0x40), static_cast<u8>(N), 0x00, 0x52,
                        static_cast<u8>((r.spd << 6) + (r.div1p5 << 5) + (r.bs << 3) + r.bp),
                        static_cast<u8>((r.gc3 << 4) + 0x8F), 0xBF, 0x2A, 0x05, 0xFF, 0x00, 0x00, 0x40};
    int rc = send(fe, buf, sizeof(buf));
    if (rc) return write_failed(p, "tda827xo_set_params", rc);
    msleep(500);
    // Replaces the low bits of the 0x52 sent in the block with the row's cp, giving 0x50 or 0x51.
    rc = wr(fe, 0x30, 0x50 + r.cp);
    if (rc) return write_failed(p, "tda827xo_set_params", rc);
    p->frequency = c.frequency;
    p->bandwidth = c.bandwidth_hz;
    return 0;
}

int tda827xo_set_analog_params(dvb_frontend* fe, analog_params* params) {
    tda827x_priv* p = priv_of(fe);
    set_std(p, params);
    const u32 freq = analog_units(params);
    u32 N = freq + p->sgIF;
    // The lookup uses the sum, converted to Hz. A 175.25 MHz STD_MN channel is 2804 units; adding
    // 92 gives 2896, or 181 MHz, which just fits the row ending there. Its spd of 2 then makes N
    // 11584.
    const tda827x_row& r = row_for(tda827x_table, N * 62500);
    N <<= r.spd;
    // Kept in a variable because the 0x30 writes below step through variants of it: 0x52 goes out
    // as 0xD2, 0x56, 0x52 and finally 0x50 plus cp.
    const u8 r4 = static_cast<u8>(0x52 + (p->lpsel << 5));
    const u8 buf[8] = {0x00, static_cast<u8>(N >> 8), static_cast<u8>(N), 0x40, r4,
                       static_cast<u8>((r.spd << 6) + (r.div1p5 << 5) + (r.bs << 3) + r.bp),
                       static_cast<u8>(0x8F + (r.gc3 << 4)), 0x8F};
    int rc = send(fe, buf, sizeof(buf));
    if (!rc) rc = wr(fe, 0x80, 0x00);
    if (!rc) rc = wr(fe, 0x60, 0xBF);
    if (!rc) rc = wr(fe, 0x30, r4 + 0x80);
    // The comma puts both the wait and the write under the if, so a failed sequence does not sit
    // through the remaining delays.
    if (!rc) msleep(1), rc = wr(fe, 0x30, r4 + 4);
    if (!rc) msleep(1), rc = wr(fe, 0x30, r4);
    if (!rc) msleep(550), rc = wr(fe, 0x30, (r4 & 0xFC) + r.cp);
    if (!rc) rc = wr(fe, 0x60, 0x3F);
    if (!rc) rc = wr(fe, 0x80, 0x08);
    if (rc) return write_failed(p, "tda827xo_set_analog_params", rc);
    p->frequency = params->frequency;
    return 0;
}

int tda827xo_sleep(dvb_frontend* fe) {
    tda827x_priv* p = priv_of(fe);
    // The write's result is ignored, so the board's sleep hook still runs and sleep reports
    // success even if the tuner did not answer.
    wr(fe, 0x30, 0xD0);
    if (p->cfg && p->cfg->sleep) p->cfg->sleep(fe);
    return 0;
}

void tda827xo_agcf(dvb_frontend* fe) { wr(fe, 0x80, 0x0C); }

// ---- "A" ----

// The low-noise amplifier's gain switch, on the TDA8290's GPIO or the
// board's callback.
void tda827xa_lna_gain(dvb_frontend* fe, int high, const analog_params* params) {
    tda827x_priv* p = priv_of(fe);
    if (!p->cfg) {
        tuner_dbg(debug, p->i2c, "tda827x_config not defined, cannot set LNA gain!\n");
        return;
    }
    if (!p->cfg->config) return;
    tuner_dbg(debug, p->i2c, "setting LNA to %s gain\n", high ? "high" : "low");
    void* bridge = p->adap->ops_data;
    switch (p->cfg->config) {
    case 1:
    case 2: {
        if (fe->callback) {
            // An analogue tune passes its params and signals command 1 with whether the standard
            // is STD_MN; a digital tune passes null and signals command 0.
            if (params) fe->callback(bridge, DVB_FRONTEND_COMPONENT_TUNER, 1, params->std & STD_MN ? 1 : 0);
            else fe->callback(bridge, DVB_FRONTEND_COMPONENT_TUNER, 0, 0);
        }
        // The two configs have opposite polarity: high gain writes 0 for config 1 and 1 for config
        // 2.
        u8 buf[2] = {0x22, static_cast<u8>(p->cfg->config == 1 ? !high : high)};
        i2c_segment seg = {static_cast<u16>(p->cfg->switch_addr), 0, 2, buf};
        // Addressed to switch_addr rather than the tuner, and sent directly on the adapter instead
        // of through xfer.
        i2c_transfer(p->adap, &seg, 1);
        break;
    }
    case 3:
        if (fe->callback) fe->callback(bridge, DVB_FRONTEND_COMPONENT_TUNER, 0, high);
        break;
    }
}

int tda827xa_set_params(dvb_frontend* fe) {
    tda827x_priv* p = priv_of(fe);
    const property_cache& c = fe->dtv_property_cache;
    // An earlier tune may have left the gain low, so it goes back to high before the level is
    // measured below.
    tda827xa_lna_gain(fe, 1, nullptr);
    msleep(20);
    const u32 ifreq = digital_if(c.bandwidth_hz);
    const bool cable = c.delivery_system == SYS_DVBC_ANNEX_A || c.delivery_system == SYS_DVBC_ANNEX_C;
    if (cable) tuner_dbg(debug, p->i2c, "%s select tda827xa_dvbc\n", "tda827xa_set_params");
    const tda827xa_row& r = row_for(cable ? tda827xa_dvbc : tda827xa_dvbt, c.frequency);
    // Rounds to 62.5 kHz steps. At 100 MHz terrestrial with an 8 MHz channel, 105031250 / 62500
    // gives 1680; the row ending at 113.75 MHz has spd 3, so N is 13440, or 0x3480, and the packed
    // band byte is 0x79.
    const u32 N = ((c.frequency + ifreq + 31250) / 62500) << r.spd;
    const u8 buf[11] = {0x00, static_cast<u8>(N >> 8), static_cast<u8>(N), 0x00, 0x16,
                        static_cast<u8>((r.spd << 5) + (r.svco << 3) + r.sbs), static_cast<u8>(0x4B + (r.gc3 << 4)),
                        0x1C, 0x06, 0x24, 0x00};
    int rc = send(fe, buf, sizeof(buf));
    if (!rc) rc = wr(fe, 0x90, 0xFF, 0x60, 0x00, 0x59);
    if (!rc) rc = wr(fe, 0xA0, 0x40);
    u8 st[2] = {};
    if (!rc) msleep(11), rc = read2(fe, st);
    if (rc) return write_failed(p, "tda827xa_set_params", rc);
    // The level is the top four bits of the second byte, so 0x1F reads as 1 and causes the drop to
    // low gain.
    const int agc2 = st[1] >> 4;
    tuner_dbg(debug, p->i2c, "tda8275a AGC2 gain is: %d\n", agc2);
    if (agc2 < 2) {
        tda827xa_lna_gain(fe, 0, nullptr);
        rc = wr(fe, 0x60, 0x0C);
    }
    if (!rc) rc = wr(fe, 0xC0, 0x99);
    if (!rc) rc = wr(fe, 0x60, 0x3C);
    if (!rc) rc = wr(fe, 0x30, 0x10 + r.scr);
    if (!rc) msleep(163), rc = wr(fe, 0xC0, 0x39);
    if (!rc) msleep(3), rc = wr(fe, 0x50, 0x4F + (r.gc3 << 4));
    if (rc) return write_failed(p, "tda827xa_set_params", rc);
    p->frequency = c.frequency;
    p->bandwidth = c.bandwidth_hz;
    return 0;
}

// Every transfer's failure ends the tune and goes back to the caller.
int tda827xa_set_analog_params(dvb_frontend* fe, analog_params* params) {
    tda827x_priv* p = priv_of(fe);
    set_std(p, params);
    tda827xa_lna_gain(fe, 1, params);
    msleep(10);
    const u32 freq = analog_units(params);
    u32 N = freq + p->sgIF;
    const tda827xa_row& r = row_for(tda827xa_analog, N * 62500);
    N = (N << r.spd) & 0xFFFF;
    const u8 buf[11] = {0x00, static_cast<u8>(N >> 8), static_cast<u8>(N), 0x00, 0x16,
                        static_cast<u8>((r.spd << 5) + (r.svco << 3) + r.sbs), static_cast<u8>(0x8B + (r.gc3 << 4)),
                        0x1C, 0x04, 0x20, 0x00};
    int rc = send(fe, buf, sizeof(buf));
    if (!rc) rc = wr(fe, 0x90, 0xFF, 0xE0, 0x00, 0x99 + (p->lpsel << 1));
    if (!rc) rc = wr(fe, 0xA0, 0xC0);
    if (!rc) rc = wr(fe, 0x30, 0x10 + r.scr);
    u8 st[2] = {};
    if (!rc) rc = read2(fe, st);
    if (rc) return write_failed(p, "tda827xa_set_analog_params", rc);
    const int agc2 = st[1] >> 4;
    tuner_dbg(debug, p->i2c, "AGC2 gain is: %d\n", agc2);
    // Analogue lowers the gain only at level 0, while the digital tune does so at 0 and 1.
    if (!agc2) tda827xa_lna_gain(fe, 0, params);
    msleep(100);
    rc = wr(fe, 0x60, 0x3C);
    if (!rc) msleep(163), rc = wr(fe, 0x50, 0x8F + (r.gc3 << 4));
    if (!rc) rc = wr(fe, 0x80, 0x28);
    if (!rc) rc = wr(fe, 0xB0, 0x01);
    if (!rc) rc = wr(fe, 0xC0, 0x19 + (p->lpsel << 1));
    if (rc) return write_failed(p, "tda827xa_set_analog_params", rc);
    p->frequency = params->frequency;
    return 0;
}

int tda827xa_sleep(dvb_frontend* fe) {
    tda827x_priv* p = priv_of(fe);
    wr(fe, 0x30, 0x90);
    if (p->cfg && p->cfg->sleep) p->cfg->sleep(fe);
    return 0;
}

void tda827xa_agcf(dvb_frontend* fe) { wr(fe, 0x80, 0x2C); }

// ---- Both ----

int tda827x_init(dvb_frontend* fe) {
    tda827x_priv* p = priv_of(fe);
    if (p->cfg && p->cfg->init) p->cfg->init(fe);
    return 0;
}

// Frees only the private block; cfg still belongs to the caller. The other operations read
// tuner_priv without a null test, so none may run after this.
int tda827x_release(dvb_frontend* fe) {
    kfree(fe->tuner_priv);
    fe->tuner_priv = nullptr;
    return 0;
}

int tda827x_get_frequency(dvb_frontend* fe, u32* f) {
    *f = priv_of(fe)->frequency;
    return 0;
}

int tda827x_get_bandwidth(dvb_frontend* fe, u32* bw) {
    *bw = priv_of(fe)->bandwidth;
    return 0;
}

int tda827x_initial_init(dvb_frontend* fe);
int tda827x_initial_sleep(dvb_frontend* fe);

// Installed at attach, before the variant is known. Its init and sleep are the probing versions,
// which probe_version replaces in the front end's own copy.
constexpr dvb_tuner_ops tda827xo_tuner_ops = {
    .info = {.name = "Philips TDA827X", .frequency_min = 55000000, .frequency_max = 860000000,
             .frequency_step = 250000, .bandwidth_min = 0, .bandwidth_max = 0, .bandwidth_step = 0},
    .release = tda827x_release,
    .init = tda827x_initial_init,
    .sleep = tda827x_initial_sleep,
    .suspend = nullptr,
    .resume = nullptr,
    .set_params = tda827xo_set_params,
    .set_analog_params = tda827xo_set_analog_params,
    .calc_regs = nullptr,
    .set_config = nullptr,
    .get_frequency = tda827x_get_frequency,
    .get_bandwidth = tda827x_get_bandwidth,
    .get_if_frequency = nullptr,
    .get_status = nullptr,
    .get_rf_strength = nullptr,
    .get_afc = nullptr,
};

constexpr dvb_tuner_ops tda827xa_tuner_ops = {
    .info = {.name = "Philips TDA827XA", .frequency_min = 44000000, .frequency_max = 906000000,
             .frequency_step = 62500, .bandwidth_min = 0, .bandwidth_max = 0, .bandwidth_step = 0},
    .release = tda827x_release,
    .init = tda827x_init,
    .sleep = tda827xa_sleep,
    .suspend = nullptr,
    .resume = nullptr,
    .set_params = tda827xa_set_params,
    .set_analog_params = tda827xa_set_analog_params,
    .calc_regs = nullptr,
    .set_config = nullptr,
    .get_frequency = tda827x_get_frequency,
    .get_bandwidth = tda827x_get_bandwidth,
    .get_if_frequency = nullptr,
    .get_status = nullptr,
    .get_rf_strength = nullptr,
    .get_afc = nullptr,
};

int probe_version(dvb_frontend* fe) {
    tda827x_priv* p = priv_of(fe);
    u8 v;
    i2c_segment seg = {static_cast<u16>(p->addr), SEG_READ, 1, &v};
    int rc = xfer(fe, &seg, 1);
    if (rc) {
        pr_err("%s: could not read from tuner at addr: 0x%02x\n", "tda827x_probe_version", p->addr << 1);
        return rc;
    }
    // Any of these four bits set means the "A" variant: 0x04 selects it, 0x03 does not.
    if ((v & 0x3C) == 0) {
        tuner_dbg(debug, p->i2c, "tda827x tuner found\n");
        // The remaining "O" operations are in place since attach, so only the two probing hooks
        // change. The other branch overwrites the whole table, including the name and frequency
        // limits.
        fe->ops.tuner_ops.init = tda827x_init;
        fe->ops.tuner_ops.sleep = tda827xo_sleep;
        // Writes into the caller's config, which therefore has to be writable.
        if (p->cfg) p->cfg->agcf = tda827xo_agcf;
    } else {
        tuner_dbg(debug, p->i2c, "tda827xa tuner found\n");
        fe->ops.tuner_ops = tda827xa_tuner_ops;
        if (p->cfg) p->cfg->agcf = tda827xa_agcf;
    }
    return 0;
}

int tda827x_initial_init(dvb_frontend* fe) {
    int rc = probe_version(fe);
    if (rc) return rc;
    // By now init points to tda827x_init, so this does not call itself. If the probe failed, the
    // hooks are unchanged and the next init or sleep probes again.
    return fe->ops.tuner_ops.init(fe);
}

int tda827x_initial_sleep(dvb_frontend* fe) {
    int rc = probe_version(fe);
    if (rc) return rc;
    return fe->ops.tuner_ops.sleep(fe);
}

}  // namespace

// Does no bus traffic, so success does not show that a tuner is present. A null return means the
// allocation failed, and fe has not been touched.
extern "C" dvb_frontend* tda827x_attach(dvb_frontend* fe, int address, i2c_adapter* adapter, tda827x_config* cfg) {
    auto* p = static_cast<tda827x_priv*>(kzalloc(sizeof(tda827x_priv), GFP_KERNEL));
    if (!p) return nullptr;
    p->addr = address;
    p->adap = adapter;
    p->cfg = cfg;
    p->i2c = {static_cast<u8>(address), adapter, 1, "tda827x"};
    fe->ops.tuner_ops = tda827xo_tuner_ops;
    fe->tuner_priv = p;
    tuner_dbg(debug, p->i2c, "type set to %s\n", fe->ops.tuner_ops.info.name);
    return fe;
}
EXPORT_SYMBOL(tda827x_attach);
