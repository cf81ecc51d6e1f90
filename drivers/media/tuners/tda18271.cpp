// TDA18271HD silicon tuner (C1 and C2): a shadow of the 39 registers
// edited through frequency maps and written in ranges, the image-rejection
// and RF tracking-filter calibrations, and tuning. One instance per chip,
// shared by the analogue and digital front ends that attach it.
#include <ulvek/delay.h>
#include <ulvek/dvb/dvbdev.h>
#include <ulvek/export.h>
#include <ulvek/media/tuners.h>
#include <ulvek/moduleparam.h>
#include <ulvek/params.h>
#include <ulvek/string.h>

#include "tda18271_maps.h"
#include "tuner_i2c.h"

using namespace tda18271;

namespace {

// Drives a TDA18271 through a shadow copy of its registers: helpers edit bits in the shadow, and
// separate calls send ranges of it to the chip. Attach finds or creates the instance for an
// adapter and address, identifies the chip version and selects its maps. A tune wakes the chip,
// reloads or calibrates it if its status bits ask for that, sets the tracking filter for the
// frequency and then programs the standard, the PLL and the band fields. Reads overwrite the
// shadow, so edits must be written before the next read. The per-chip lock covers register
// sequences, and the list mutex covers finding, sharing and releasing instances.
constinit int cal = -1, debug;
module_param_prefixed(tda18271, cal, cal, int, 0644);
module_param_prefixed(tda18271, debug, debug, int, 0644);

// These are bit flags that may be added together. tda_dbg prints only when all the bits it is
// given are set in debug.
enum : int { DBG_INFO = 1, DBG_MAP = 2, DBG_REG = 4, DBG_ADV = 8, DBG_CAL = 16 };

// Register addresses.
enum : int {
    // Each value is both the chip address and the index into the shadow. Range writes count on
    // this order, for example eleven registers from R_EP3 end at R_MD3.
    R_ID = 0x00, R_TM, R_PL, R_EP1, R_EP2, R_EP3, R_EP4, R_EP5, R_CPD, R_CD1, R_CD2, R_CD3, R_MPD, R_MD1, R_MD2, R_MD3,
    R_EB1, R_EB2, R_EB3, R_EB4, R_EB5, R_EB6, R_EB7, R_EB8, R_EB9, R_EB10, R_EB11, R_EB12, R_EB13, R_EB14, R_EB15,
    R_EB16, R_EB17, R_EB18, R_EB19, R_EB20, R_EB21, R_EB22, R_EB23, NUM_REGS
};

// The order is shared by both name tables and both standard maps, so a new item needs an entry at
// the same place in each.
enum std_item : int { FM, ATV_B, ATV_DK, ATV_GH, ATV_I, ATV_L, ATV_LC, ATV_MN, ATSC_6, DVBT_6, DVBT_7, DVBT_8,
                      QAM_6, QAM_7, QAM_8, STD_ITEMS };
const char* const item_names[STD_ITEMS] = {"  fm  ", "atv b ", "atv dk", "atv gh", "atv i ", "atv l ", "atv l'",
                                           "atv mn", "atsc 6", "dvbt 6", "dvbt 7", "dvbt 8", "qam 6 ", "qam 7 ",
                                           "qam 8 "};
// The same items as the custom-map message names them.
const char* const item_short_names[STD_ITEMS] = {"fm",     "atv b",  "atv dk", "atv gh", "atv i",
                                                 "atv l",  "atv l'", "atv mn", "atsc 6", "dvbt 6",
                                                 "dvbt 7", "dvbt 8", "qam 6",  "qam 7",  "qam 8"};

const tda18271_std_map std_map_c1 = {{
    tda18271_std(1250, 3, 0, 1, 0, 0x2C), tda18271_std(6750, 1, 6, 0, 0, 0x2C), tda18271_std(7750, 1, 7, 0, 0, 0x2C),
    tda18271_std(7750, 1, 7, 0, 0, 0x2C), tda18271_std(7750, 1, 7, 0, 0, 0x2C), tda18271_std(7750, 1, 7, 0, 0, 0x2C),
    tda18271_std(1250, 1, 7, 0, 0, 0x2C), tda18271_std(5750, 1, 5, 0, 0, 0x2C), tda18271_std(3250, 3, 4, 0, 1, 0x37),
    tda18271_std(3300, 3, 4, 0, 1, 0x37), tda18271_std(3800, 3, 5, 0, 1, 0x37), tda18271_std(4300, 3, 6, 0, 1, 0x37),
    tda18271_std(4000, 3, 5, 0, 1, 0x37), tda18271_std(4500, 3, 6, 0, 1, 0x37), tda18271_std(5000, 3, 7, 0, 1, 0x37),
}};
const tda18271_std_map std_map_c2 = {{
    tda18271_std(1250, 3, 0, 1, 0, 0x2C), tda18271_std(6000, 1, 5, 0, 0, 0x2C), tda18271_std(6900, 1, 6, 0, 0, 0x2C),
    tda18271_std(7100, 1, 6, 0, 0, 0x2C), tda18271_std(7250, 1, 6, 0, 0, 0x2C), tda18271_std(6900, 1, 6, 0, 0, 0x2C),
    tda18271_std(1250, 1, 6, 0, 0, 0x2C), tda18271_std(5400, 1, 4, 0, 0, 0x2C), tda18271_std(3250, 3, 4, 0, 1, 0x37),
    tda18271_std(3300, 3, 4, 0, 1, 0x37), tda18271_std(3500, 3, 4, 0, 1, 0x37), tda18271_std(4000, 3, 5, 0, 1, 0x37),
    tda18271_std(4000, 3, 5, 0, 1, 0x37), tda18271_std(4500, 3, 6, 0, 1, 0x37), tda18271_std(5000, 3, 7, 0, 1, 0x37),
}};

struct std_fields {
    u32 if_freq, agc_mode, std, fm_bit, if_lvl, rfagc_top;
};
// Splits a packed word from the low end: 16 bits of IF in kHz, then fields of 2, 3, 1, 3 and 7
// bits. 0x6E530CB2 gives IF 3250, agc_mode 3, std 4, fm_bit 0, if_lvl 1 and rfagc_top 0x37.
std_fields fields_of(u32 w) {
    return {w & 0xFFFF, (w >> 16) & 3, (w >> 18) & 7, (w >> 21) & 1, (w >> 22) & 7, (w >> 25) & 0x7F};
}

// The map slots, in the layout's order.
enum map_kind : int { MAIN_PLL, CAL_PLL, RF_CAL, KM, RF_CAL_DC_OVER_DT, BP_FILTER, RF_BAND, GAIN_TAPER, IR_MEASURE,
                      MAP_KINDS };
const char* const map_names[MAP_KINDS] = {"main_pll", "cal_pll", "rf_cal", "km", "rf_cal_dc_over_dt",
                                          "bp_filter", "rf_band", "gain_taper", "ir_measure"};
struct map_layout {
    const pll_row* pll[2];
    const value_row* value[MAP_KINDS];
};
// This version has no rf_cal_dc_over_dt map, so looking it up would warn and return -EINVAL. Only
// the C2 tracking filter asks for it.
const map_layout layout_c1 = {{main_pll_map_c1, cal_pll_map_c1},
                              {nullptr, nullptr, rf_cal_map_c1, km_map_c1, nullptr, bp_filter_map, rf_band_map,
                               gain_taper_map, ir_measure_map}};
const map_layout layout_c2 = {{main_pll_map_c2, cal_pll_map_c2},
                              {nullptr, nullptr, rf_cal_map_c2.rows, km_map_c2, rf_cal_dc_over_dt_map, bp_filter_map,
                               rf_band_map, gain_taper_map, ir_measure_map}};

// Frequencies are in kHz. The rf*_def fields are where calibration starts and rf1 to rf3 are where
// it ended up. The a and b pairs are slope and offset of a correction line, the first pair based
// at rf1 and the second at rf2.
struct rf_tracking_row {
    u32 rfmax, rf_band, rf1_def, rf2_def, rf3_def;
    u32 rf1, rf2, rf3;
    int rf_a1, rf_b1, rf_a2, rf_b2;
};
// A zero rfmax ends the table, and a zero rf2_def or rf3_def means the band has fewer measuring
// points. Each instance gets its own copy, since calibration fills in the results.
constexpr rf_tracking_row tracking_template[8] = {
    {47900, 0, 46000, 0, 0, 0, 0, 0, 0, 0, 0, 0},       {61100, 1, 52200, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {152600, 2, 70100, 136800, 0, 0, 0, 0, 0, 0, 0, 0}, {164700, 3, 156700, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {203500, 4, 186250, 0, 0, 0, 0, 0, 0, 0, 0, 0},     {457800, 5, 230000, 345000, 426000, 0, 0, 0, 0, 0, 0, 0},
    {865000, 6, 489500, 697500, 842000, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// limit is in kHz, target is compared with the low six bits of EB10, and count_limit is the
// furthest the scan moves from its start, in Hz.
struct pwr_row {
    u32 limit, target, count_limit;
};
// The limits are the same twelve frequencies as the rf*_def values in tracking_template, so each
// calibration point finds a row of its own.
constexpr pwr_row pwr_targets[] = {{46000, 4, 1800},   {52200, 10, 1500},  {70100, 1, 4000},  {136800, 24, 4000},
                                   {156700, 24, 4000}, {186250, 10, 4000}, {230000, 10, 4000}, {345000, 24, 4000},
                                   {426000, 14, 4000}, {489500, 30, 4000}, {697500, 50, 4000}, {842000, 58, 4000}};

// Indexed by the four-bit reading, then by the range bit; the second column is always 32 above the
// first. The readings are not in rising order, so they cannot be replaced by a formula.
constexpr u8 thermometer[16][2] = {{60, 92},  {62, 94},  {66, 98},  {64, 96},  {74, 106}, {72, 104},
                                   {68, 100}, {70, 102}, {90, 122}, {88, 120}, {84, 116}, {86, 118},
                                   {76, 108}, {78, 110}, {82, 114}, {80, 112}};

enum : int { VER_C1 = 0, VER_C2 = 1 };

struct tda18271_priv {
    hybrid_tuner_instance h;
    // Holds what was last read or is meant to be written. It can run ahead of the chip between a
    // field edit and the matching write.
    u8 regs[NUM_REGS];
    int mode;  // 0 analogue, 1 digital
    int role;
    int gate;
    int standby_outputs;
    int small_i2c;
    unsigned config;
    int id;
    unsigned cal_state;  // bit 0: RF tracking filters calibrated
    // The thermometer value taken at the end of calibration, the reference for temperature
    // correction in tracking_filter_c2.
    int tm_rfcal;
    const map_layout* maps;
    tda18271_std_map std;
    rf_tracking_row rf_cal[8];
    ::mutex lock;
    // Updated only after a successful tune. if_freq is in kHz, the other two are in Hz.
    u32 frequency, if_freq, bandwidth;
};

constinit LIST_HEAD(instance_list);
// Taken before an instance's own lock wherever both are held; keep that order to avoid a deadlock.
constinit DEFINE_MUTEX(tda18271_list_mutex);

tda18271_priv* priv_of(dvb_frontend* fe) { return static_cast<tda18271_priv*>(fe->tuner_priv); }

#define tda_printk(level, p, fmt, ...)                                                                   \
    printk(level "%s: [%d-%04x|%c] " fmt, __func__, tuner_adapter_number((p)->h.i2c), (p)->h.i2c.addr, \
           (p)->role ? 'S' : 'M', ##__VA_ARGS__)
#define tda_err(p, fmt, ...) tda_printk(KERN_ERR, p, fmt, ##__VA_ARGS__)
#define tda_warn(p, fmt, ...) tda_printk(KERN_WARNING, p, fmt, ##__VA_ARGS__)
// Wrapped in do/while so that it acts as one statement inside an unbraced if or else.
#define tda_dbg(bits, p, fmt, ...)                                        \
    do {                                                                  \
        if ((debug & (bits)) == (bits)) tda_printk(KERN_DEBUG, p, fmt, ##__VA_ARGS__); \
    } while (0)
// A failed step: its result and the line that identifies it.
#define tda_fail(p, ret) tda_err(p, "error %d on line %d\n", ret, __LINE__)

// ---- Register access ----

void gate(dvb_frontend* fe, int enable) {
    tda18271_priv* p = priv_of(fe);
    int which = p->gate;
    // With the automatic setting, the gate follows the mode of the current tune, so mode must be
    // set before the first register access of that tune.
    if (which == TDA18271_GATE_AUTO) which = p->mode ? TDA18271_GATE_DIGITAL : TDA18271_GATE_ANALOG;
    if (which == TDA18271_GATE_ANALOG) {
        // A front end without the hook is treated as having no gate to switch.
        if (fe->ops.analog_ops.i2c_gate_ctrl) fe->ops.analog_ops.i2c_gate_ctrl(fe, enable);
    } else if (fe->ops.i2c_gate_ctrl) {
        fe->ops.i2c_gate_ctrl(fe, enable);
    }
}

const char* const reg_names[NUM_REGS] = {
    "ID_BYTE", "THERMO_BYTE", "POWER_LEVEL_BYTE", "EASY_PROG_BYTE_1", "EASY_PROG_BYTE_2", "EASY_PROG_BYTE_3",
    "EASY_PROG_BYTE_4", "EASY_PROG_BYTE_5", "CAL_POST_DIV_BYTE", "CAL_DIV_BYTE_1", "CAL_DIV_BYTE_2",
    "CAL_DIV_BYTE_3", "MAIN_POST_DIV_BYTE", "MAIN_DIV_BYTE_1", "MAIN_DIV_BYTE_2", "MAIN_DIV_BYTE_3",
    "EXTENDED_BYTE_1", "EXTENDED_BYTE_2", "EXTENDED_BYTE_3", "EXTENDED_BYTE_4", "EXTENDED_BYTE_5",
    "EXTENDED_BYTE_6", "EXTENDED_BYTE_7", "EXTENDED_BYTE_8", "EXTENDED_BYTE_9", "EXTENDED_BYTE_10",
    "EXTENDED_BYTE_11", "EXTENDED_BYTE_12", "EXTENDED_BYTE_13", "EXTENDED_BYTE_14", "EXTENDED_BYTE_15",
    "EXTENDED_BYTE_16", "EXTENDED_BYTE_17", "EXTENDED_BYTE_18", "EXTENDED_BYTE_19", "EXTENDED_BYTE_20",
    "EXTENDED_BYTE_21", "EXTENDED_BYTE_22", "EXTENDED_BYTE_23"};
// Values read back for these registers are not used. read_extended keeps their shadow bytes, so a
// later write still sends what was last set.
bool write_only(int r) { return r == R_EB9 || r == R_EB16 || r == R_EB17 || r == R_EB19 || r == R_EB20; }

void tda18271_dump_regs(tda18271_priv* p) {
    if (!(debug & DBG_REG)) return;
    tda_printk(KERN_DEBUG, p, "=== TDA18271 REG DUMP ===\n");
    for (int r = 0; r < NUM_REGS; ++r)
        tda_printk(KERN_DEBUG, p, "%-17s%s= 0x%02x\n", reg_names[r], write_only(r) ? "W " : "  ", p->regs[r]);
}

// Register 0x00 then `len` bytes back.
int read_into(dvb_frontend* fe, u8* buf, int len) {
    tda18271_priv* p = priv_of(fe);
    u8 zero = 0;
    i2c_segment segs[2] = {{p->h.i2c.addr, 0, 1, &zero}, {p->h.i2c.addr, SEG_READ, static_cast<u16>(len), buf}};
    gate(fe, 1);
    int ret = i2c_transfer(p->h.i2c.adap, segs, 2);
    gate(fe, 0);
    if (ret != 2) {
        tda_err(p, "ERROR: i2c_transfer returned: %d\n", ret);
        return ret < 0 ? ret : -EREMOTEIO;
    }
    return 0;
}

int tda18271_read_regs(dvb_frontend* fe) {
    tda18271_priv* p = priv_of(fe);
    // Reading into a local buffer first leaves the shadow untouched when the transfer fails.
    u8 buf[16];
    int ret = read_into(fe, buf, 16);
    if (ret) return ret;
    memcpy(p->regs, buf, 16);
    tda18271_dump_regs(p);
    return 0;
}

int tda18271_read_extended(dvb_frontend* fe) {
    tda18271_priv* p = priv_of(fe);
    u8 buf[NUM_REGS];
    int ret = read_into(fe, buf, NUM_REGS);
    if (ret) return ret;
    for (int r = 0; r < NUM_REGS; ++r)
        if (!write_only(r)) p->regs[r] = buf[r];
    tda18271_dump_regs(p);
    return 0;
}

// Shadow bytes [first, first + count) in chunks the configured limit
// allows; with `lock`, the gate is open and the adapter held throughout.
int __tda18271_write_regs(dvb_frontend* fe, int first, int count, bool lock) {
    tda18271_priv* p = priv_of(fe);
    // Refuses an empty range or one that runs past the last register, which also guarantees that
    // the loop below runs at least once.
    if (count < 1 || first < 0 || first + count > NUM_REGS) return -EINVAL;
    int max;
    switch (p->small_i2c) {
    case 3: max = 3; break;
    case 8: max = 8; break;
    case 16: max = 16; break;
    default: max = NUM_REGS; break;
    }
    if (lock) {
        // The gate is opened before the adapter is locked and closed after it is unlocked, so a
        // gate hook that uses the same bus does not wait on this lock.
        gate(fe, 1);
        i2c_lock_adapter(p->h.i2c.adap);
    }
    int ret = 1;
    u8 buf[NUM_REGS + 1];
    while (count > 0) {
        // The limit counts data bytes, not the address byte in front. With a limit of 8, writing
        // all 39 registers takes four messages of 8 and one of 7.
        const int len = count < max ? count : max;
        buf[0] = static_cast<u8>(first);
        memcpy(buf + 1, p->regs + first, len);
        i2c_segment seg = {p->h.i2c.addr, 0, static_cast<u16>(len + 1), buf};
        // The double-underscore transfer expects the adapter lock to be held already: taken above,
        // or by the caller when lock is false.
        ret = __i2c_transfer(p->h.i2c.adap, &seg, 1);
        if (ret != 1) {
            tda_err(p, "ERROR: idx = 0x%x, len = %d, i2c_transfer returned: %d\n", first, len, ret);
            break;
        }
        first += len;
        count -= len;
    }
    if (lock) {
        i2c_unlock_adapter(p->h.i2c.adap);
        gate(fe, 0);
    }
    if (ret == 1) return 0;
    return ret < 0 ? ret : -EREMOTEIO;
}
int tda18271_write_regs(dvb_frontend* fe, int first, int count) { return __tda18271_write_regs(fe, first, count, true); }

int tda18271_charge_pump_source(dvb_frontend* fe, int pll, bool force) {
    tda18271_priv* p = priv_of(fe);
    // pll 0 selects the main PLL register and any other value the calibration PLL register. Bit 5
    // alone is changed.
    const int r = pll ? R_EB7 : R_EB4;
    p->regs[r] = static_cast<u8>((p->regs[r] & ~0x20) | (force ? 0x20 : 0));
    return tda18271_write_regs(fe, r, 1);
}

int tda18271_set_standby_mode(dvb_frontend* fe, int sm, int sm_lt, int sm_xt) {
    tda18271_priv* p = priv_of(fe);
    tda_dbg(DBG_INFO, p, "sm = %d, sm_lt = %d, sm_xt = %d\n", sm, sm_lt, sm_xt);
    // The three flags take bits 7 to 5 of EP3. The low five bits, which tuning fills with the AGC
    // mode and standard, are kept.
    p->regs[R_EP3] = static_cast<u8>((p->regs[R_EP3] & 0x1F) | (sm ? 0x80 : 0) | (sm_lt ? 0x40 : 0) | (sm_xt ? 0x20 : 0));
    return tda18271_write_regs(fe, R_EP3, 1);
}

// ---- Lookups ----

// The row of `f`: the first whose limit reaches it, else the last one
// with -ERANGE.
template <typename Row>
int walk(tda18271_priv* p, const Row* m, int kind, u32 f, unsigned* at) {
    unsigned i = 0;
    int ret = 0;
    // Limits are in kHz and inclusive, so a frequency equal to a limit takes that row. A row with
    // limit 0 ends the table, and the test below looks one row ahead so the index never reaches
    // it.
    while (m[i].limit * 1000 < f) {
        if (!m[i + 1].limit) {
            tda_dbg(DBG_MAP, p, "%s: frequency (%d) out of range\n", map_names[kind], f);
            ret = -ERANGE;
            break;
        }
        ++i;
    }
    *at = i;
    return ret;
}

// Past the end of the table *out still gets the last row's value along with -ERANGE. Only a
// missing map leaves it untouched.
int lookup_value(tda18271_priv* p, map_kind kind, u32 f, u8* out) {
    const value_row* m = p->maps->value[kind];
    if (!m) {
        tda_warn(p, "%s map is not set!\n", map_names[kind]);
        return -EINVAL;
    }
    unsigned i;
    const int ret = walk(p, m, kind, f, &i);
    *out = m[i].val;
    tda_dbg(DBG_MAP, p, "(%d) %s: 0x%02x\n", i, map_names[kind], *out);
    return ret;
}

int lookup_pll(tda18271_priv* p, int which, u32 f, u8* pd, u8* d) {
    const pll_row* m = p->maps->pll[which];
    unsigned i;
    const int ret = walk(p, m, which, f, &i);
    *pd = m[i].pd;
    *d = m[i].d;
    tda_dbg(DBG_MAP, p, "(%d) %s: post div = 0x%02x, div = 0x%02x\n", i, map_names[which], *pd, *d);
    return ret;
}

// Returns the row index, not the band, or -EINVAL above 865 MHz. For 500 MHz it returns 6. rf_band
// may be null when the caller wants just the index.
int tda18271_lookup_rf_band(tda18271_priv* p, u32 f, u32* rf_band) {
    int i = 0;
    while (p->rf_cal[i].rfmax && p->rf_cal[i].rfmax * 1000 < f) {
        const rf_tracking_row& r = p->rf_cal[i];
        tda_dbg(DBG_MAP | DBG_ADV, p,
                "(%d) rfmax = %d < freq = %d, rf1_def = %d, rf2_def = %d, rf3_def = %d, rf1 = %d, rf2 = %d, "
                "rf3 = %d, rf_a1 = %d, rf_a2 = %d, rf_b1 = %d, rf_b2 = %d\n",
                i, r.rfmax * 1000, f, r.rf1_def, r.rf2_def, r.rf3_def, r.rf1, r.rf2, r.rf3, r.rf_a1, r.rf_a2,
                r.rf_b1, r.rf_b2);
        ++i;
    }
    if (!p->rf_cal[i].rfmax) return -EINVAL;
    if (rf_band) *rf_band = p->rf_cal[i].rf_band;
    tda_dbg(DBG_MAP, p, "(%d) rf_band = %02x\n", i, p->rf_cal[i].rf_band);
    return i;
}

const pwr_row& lookup_pwr(u32 f) {
    for (const pwr_row& r : pwr_targets)
        if (r.limit * 1000 >= f) return r;
    // Frequencies above the last limit use the last row, so a reference is always available.
    return pwr_targets[sizeof(pwr_targets) / sizeof(pwr_targets[0]) - 1];
}

int tda18271_lookup_thermometer(tda18271_priv* p) {
    // Bit 5 of the register picks the column: reading 3 gives 64 with the bit clear and 96 with it
    // set.
    const u8 reading = p->regs[R_TM] & 0x0F;
    return thermometer[reading][(p->regs[R_TM] & 0x20) ? 1 : 0];
}

// Field helpers: on success only their own bits of the shadow change.
int set_field(tda18271_priv* p, map_kind kind, u32 f, int reg, u8 mask, int shift) {
    u8 v;
    int ret = lookup_value(p, kind, f, &v);
    if (ret) {
        tda_fail(p, ret);
        return ret;
    }
    p->regs[reg] = static_cast<u8>((p->regs[reg] & ~mask) | ((v << shift) & mask));
    return 0;
}
int calc_bp_filter(tda18271_priv* p, u32 f) { return set_field(p, BP_FILTER, f, R_EP1, 0x07, 0); }
int calc_km(tda18271_priv* p, u32 f) { return set_field(p, KM, f, R_EB13, 0x7C, 0); }
int calc_rf_band(tda18271_priv* p, u32 f) { return set_field(p, RF_BAND, f, R_EP2, 0xE0, 5); }
int calc_gain_taper(tda18271_priv* p, u32 f) { return set_field(p, GAIN_TAPER, f, R_EP2, 0x1F, 0); }
int calc_ir_measure(tda18271_priv* p, u32 f) { return set_field(p, IR_MEASURE, f, R_EP5, 0x07, 0); }
int calc_rf_cal(tda18271_priv* p, u32 f) { return set_field(p, RF_CAL, f, R_EB14, 0xFF, 0); }

// The divider: (d × N/1000 × 128) / 125 into three bytes after the
// post-divider.
int calc_pll(tda18271_priv* p, int which, u32 n) {
    u8 pd, d;
    int ret = lookup_pll(p, which, n, &pd, &d);
    if (ret) {
        tda_fail(p, ret);
        return ret;
    }
    const int base = which ? R_CPD : R_MPD;
    // Bit 7 of the main post-divider is preserved because tuning uses it for the digital flag. The
    // calibration post-divider is replaced whole.
    p->regs[base] = which ? pd : static_cast<u8>((p->regs[base] & 0x80) | (pd & 0x7F));
    // With d 8 and n 500 MHz this gives 4096000, or 0x3E8000, stored as 3E, 80 and 00. Anything
    // below 1 kHz in n is dropped. d times the kHz value must stay below 2^25 for the product to
    // fit in 32 bits.
    const u32 div = (static_cast<u32>(d) * (n / 1000) * 128) / 125;
    p->regs[base + 1] = static_cast<u8>((div >> 16) & 0x7F);
    p->regs[base + 2] = static_cast<u8>(div >> 8);
    p->regs[base + 3] = static_cast<u8>(div);
    return 0;
}
int tda18271_calc_main_pll(tda18271_priv* p, u32 n) { return calc_pll(p, MAIN_PLL, n); }
int tda18271_calc_cal_pll(tda18271_priv* p, u32 n) { return calc_pll(p, CAL_PLL, n); }

// ---- Calibrations ----

// The whole register image, then three image-rejection measurement rounds.
// Gate open and adapter held for the whole run.
int tda18271_init_regs(dvb_frontend* fe) {
    tda18271_priv* p = priv_of(fe);
    u8* r = p->regs;
    tda_dbg(DBG_INFO, p, "initializing registers for device @ %d-%04x\n", tuner_adapter_number(p->h.i2c),
            p->h.i2c.addr);
    static constexpr u8 image[NUM_REGS] = {
        0x00, 0x08, 0x80, 0xC6, 0xDF, 0x16, 0x60, 0x80, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x01, 0x84, 0x41, 0x01, 0x84, 0x40, 0x07, 0x00, 0x00, 0x96, 0x00,
        0xC1, 0x00, 0x8F, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x48, 0xB0};
    // Replaces the whole shadow, including any band or filter values from earlier tunes. The lines
    // after it patch the bytes that differ between the versions.
    memcpy(r, image, NUM_REGS);
    const bool c2 = p->id == VER_C2;
    r[R_ID] = c2 ? 0x84 : 0x83;
    r[R_EB1] = c2 ? 0xFC : 0xFF;
    r[R_EB12] = c2 ? 0x33 : 0x0F;
    r[R_EB18] = c2 ? 0x8C : 0x00;
    r[R_EB21] = c2 ? 0xB3 : 0x33;

    gate(fe, 1);
    i2c_lock_adapter(p->h.i2c.adap);
    int ret = 0;
    // ret is sticky: after the first failure the remaining writes and waits are skipped, yet
    // control still reaches the unlock and gate close at the end.
    auto wr = [&](int first, int count) {
        if (!ret) ret = __tda18271_write_regs(fe, first, count, false);
    };
    // Repeats the bit change of tda18271_charge_pump_source because that function takes the
    // adapter lock itself, and it is already held here.
    auto pump = [&](int pll, bool force) {
        if (ret) return;
        r[pll ? R_EB7 : R_EB4] = static_cast<u8>((r[pll ? R_EB7 : R_EB4] & ~0x20) | (force ? 0x20 : 0));
        wr(pll ? R_EB7 : R_EB4, 1);
    };
    auto wait = [&](unsigned ms) {
        if (!ret) msleep(ms);
    };
    wr(R_ID, NUM_REGS);
    static constexpr u8 eb17[] = {0x00, 0x03, 0x43, 0x4C}, eb20[] = {0xA0, 0xA7, 0xE7, 0xEC};
    // The values have to reach the chip one after another, so each gets its own write; the last
    // one stays in the register.
    for (u8 v : eb17) {
        r[R_EB17] = v;
        wr(R_EB17, 1);
    }
    if (!c2)
        for (u8 v : eb20) {
            r[R_EB20] = v;
            wr(R_EB20, 1);
        }
    // Round 1.
    r[R_EP3] = 0x1F, r[R_EP4] = 0x66, r[R_EP5] = 0x81, r[R_CPD] = 0xCC, r[R_CD1] = 0x6C, r[R_CD2] = 0x00,
    r[R_CD3] = 0x00, r[R_MPD] = 0xCD, r[R_MD1] = 0x77, r[R_MD2] = 0x08, r[R_MD3] = 0x00;
    // Eleven registers from EP3 cover EP3 to EP5 and both PLLs.
    wr(R_EP3, 11);
    if (c2) {
        pump(0, true);
        wait(1);
        pump(0, false);
    }
    wait(5);
    // EP1 goes out with the value it already has. The write itself, between the two waits, is the
    // step, so do not drop it as redundant; the EP2 writes work the same way.
    wr(R_EP1, 1);
    wait(5);
    r[R_EP5] = 0x85, r[R_CPD] = 0xCB, r[R_CD1] = 0x66, r[R_CD2] = 0x70;
    // Seven registers end at CD3, so this changes the calibration PLL and leaves the main PLL as
    // set above.
    wr(R_EP3, 7);
    wait(5);
    wr(R_EP2, 1);
    wait(30);
    // Round 2.
    r[R_EP5] = 0x82, r[R_CPD] = 0xA8, r[R_CD2] = 0x00, r[R_MPD] = 0xA9, r[R_MD1] = 0x73, r[R_MD2] = 0x1A;
    wr(R_EP3, 11);
    wait(5);
    wr(R_EP1, 1);
    wait(5);
    r[R_EP5] = 0x86, r[R_CPD] = 0xA8, r[R_CD1] = 0x66, r[R_CD2] = 0xA0;
    wr(R_EP3, 7);
    wait(5);
    wr(R_EP2, 1);
    wait(30);
    // Round 3.
    r[R_EP5] = 0x83, r[R_CPD] = 0x98, r[R_CD1] = 0x65, r[R_CD2] = 0x00, r[R_MPD] = 0x99, r[R_MD1] = 0x71,
    r[R_MD2] = 0xCD;
    wr(R_EP3, 11);
    wait(5);
    wr(R_EP1, 1);
    wait(5);
    r[R_EP5] = 0x87, r[R_CD1] = 0x65, r[R_CD2] = 0x50;
    wr(R_EP3, 7);
    wait(5);
    wr(R_EP2, 1);
    wait(30);
    r[R_EP4] = 0x64;
    wr(R_EP4, 1);
    wr(R_EP1, 1);
    i2c_unlock_adapter(p->h.i2c.adap);
    gate(fe, 0);
    return ret;
}

int tda18271_read_thermometer(dvb_frontend* fe) {
    tda18271_priv* p = priv_of(fe);
    u8* r = p->regs;
    // Bit 4 is set for the duration of the reading and cleared again below. The read that follows
    // replaces the first 16 shadow bytes, so pending edits there would be lost.
    r[R_TM] |= 0x10;
    tda18271_write_regs(fe, R_TM, 1);
    tda18271_read_regs(fe);
    // Reading 0 in the upper range (92) and reading 8 in the lower range (90) lie where the two
    // ranges meet. Then the other range is selected and the measurement repeated after 10 ms.
    if (((r[R_TM] & 0x0F) == 0 && (r[R_TM] & 0x20)) || ((r[R_TM] & 0x0F) == 8 && !(r[R_TM] & 0x20))) {
        r[R_TM] ^= 0x20;
        tda18271_write_regs(fe, R_TM, 1);
        msleep(10);
        tda18271_read_regs(fe);
    }
    // The lookup uses the shadow, so it has to come after the last read and before the register is
    // changed again.
    const int t = tda18271_lookup_thermometer(p);
    r[R_TM] &= ~0x10;
    tda18271_write_regs(fe, R_TM, 1);
    // Also clears the low two bits of EP4, which the calibration steps set, and sends the result.
    r[R_EP4] &= ~0x03;
    tda18271_write_regs(fe, R_EP4, 1);
    return t;
}

// Steps the main PLL around F until the power detector reaches the
// band's target; *bcal says whether it did, *f_out where.
int powerscan(dvb_frontend* fe, u32 f, u32* f_out, int* bcal) {
    tda18271_priv* p = priv_of(fe);
    u8* r = p->regs;
    // These three calls only edit the shadow, so a frequency outside the maps returns before
    // anything is written.
    int ret = calc_rf_band(p, f);
    if (!ret) ret = calc_rf_cal(p, f);
    if (!ret) ret = calc_gain_taper(p, f);
    if (ret) return ret;
    const pwr_row& target = lookup_pwr(f);
    ret = tda18271_write_regs(fe, R_EP2, 1);
    if (!ret) ret = tda18271_write_regs(fe, R_EB14, 1);
    if (!ret) ret = tda18271_calc_main_pll(p, f + 1000000);
    if (!ret) ret = tda18271_write_regs(fe, R_MPD, 4);
    if (ret) return ret;
    msleep(5);
    // Sets the low two bits of EP4 to 01 for the scan; rf_cal_step clears them again.
    r[R_EP4] = static_cast<u8>((r[R_EP4] & ~0x03) | 0x01);
    ret = tda18271_write_regs(fe, R_EP4, 1);
    if (!ret) ret = tda18271_write_regs(fe, R_EP2, 1);
    if (!ret) ret = tda18271_read_extended(fe);
    if (ret) return ret;
    int sign = 1;
    u32 count = 0, freq = f;
    bool slow = false;
    // If the first reading already meets the target, the body never runs and the start frequency
    // is returned.
    while ((r[R_EB10] & 0x3F) < target.target) {
        // For the downward pass sign times count wraps as an unsigned value, and adding f wraps it
        // back, so a count of 200 gives f - 200.
        freq = f + sign * count;
        ret = tda18271_calc_main_pll(p, freq + 1000000);
        if (!ret) ret = tda18271_write_regs(fe, R_MPD, 4);
        if (ret) return ret;
        if (slow) {
            msleep(5);
            slow = false;
        } else {
            udelay(100);
        }
        // EP2 is rewritten before each read so that EB10 reflects the new PLL setting.
        ret = tda18271_write_regs(fe, R_EP2, 1);
        if (!ret) ret = tda18271_read_extended(fe);
        if (ret) return ret;
        count += 200;
        // The scan goes up in 200 Hz steps first. With a limit of 1800 the last upward offset is
        // 1800; then it starts again at 200 below f. When that side is used up too, the final test
        // decides whether the last reading was enough.
        if (count > target.count_limit) {
            if (sign != 1) break;
            sign = -1;
            count = 200;
            // Crossing from the top of the scan to the other side of f is a large jump, so the
            // next step waits 5 ms instead of 100 microseconds.
            slow = true;
        }
    }
    *bcal = (r[R_EB10] & 0x3F) >= target.target;
    *f_out = *bcal ? freq : f;
    tda_dbg(DBG_CAL, p, "bcal = %d, freq_in = %d, freq_out = %d (freq = %d)\n", *bcal, f, *f_out, f);
    return 0;
}

// One tracking-filter measurement at F: the chip's word in EB14.
int rf_cal_step(dvb_frontend* fe, u32 f, int* out) {
    tda18271_priv* p = priv_of(fe);
    u8* r = p->regs;
    int ret;
    r[R_EP4] &= ~0x03;
    if ((ret = tda18271_write_regs(fe, R_EP4, 1))) return ret;
    // This EP3 edit waits in the shadow until the three-register write from EP1 below sends it.
    r[R_EP3] |= 0x40;
    r[R_EB18] |= 0x03;
    if ((ret = tda18271_write_regs(fe, R_EB18, 1))) return ret;
    if ((ret = calc_bp_filter(p, f)) || (ret = calc_gain_taper(p, f)) || (ret = calc_rf_band(p, f)) ||
        (ret = calc_km(p, f)))
        return ret;
    if ((ret = tda18271_write_regs(fe, R_EP1, 3)) || (ret = tda18271_write_regs(fe, R_EB13, 1))) return ret;
    if ((ret = tda18271_charge_pump_source(fe, 0, true)) || (ret = tda18271_charge_pump_source(fe, 1, true))) return ret;
    // EB14 is cleared before the measurement, so the value read at the end is the chip's own
    // result. The caller must therefore save the table value first.
    r[R_EB14] = 0;
    if ((ret = tda18271_write_regs(fe, R_EB14, 1))) return ret;
    r[R_EB20] &= ~0x20;
    if ((ret = tda18271_write_regs(fe, R_EB20, 1))) return ret;
    r[R_EP4] |= 0x03;
    // Two registers go out, EP4 and EP5.
    if ((ret = tda18271_write_regs(fe, R_EP4, 2))) return ret;
    if ((ret = tda18271_calc_cal_pll(p, f)) || (ret = tda18271_write_regs(fe, R_CPD, 4))) return ret;
    // The main PLL runs 1 MHz above the measured frequency, as it does in powerscan.
    if ((ret = tda18271_calc_main_pll(p, f + 1000000)) || (ret = tda18271_write_regs(fe, R_MPD, 4))) return ret;
    msleep(5);
    // EP2 and EP1 are sent twice with unchanged contents while the charge pump bits are still
    // forced.
    for (int i = 0; i < 2; ++i)
        if ((ret = tda18271_write_regs(fe, R_EP2, 1)) || (ret = tda18271_write_regs(fe, R_EP1, 1))) return ret;
    if ((ret = tda18271_charge_pump_source(fe, 0, false)) || (ret = tda18271_charge_pump_source(fe, 1, false))) return ret;
    msleep(10);
    // Setting bit 5 of EB20 again starts the part that needs the 60 ms wait; the result may not be
    // read before that.
    r[R_EB20] |= 0x20;
    if ((ret = tda18271_write_regs(fe, R_EB20, 1))) return ret;
    msleep(60);
    // Undoes the mode bits set at the start. EP3 and EP4 leave in one two-register write below.
    r[R_EP4] &= ~0x03;
    r[R_EP3] &= ~0x40;
    r[R_EB18] &= ~0x03;
    if ((ret = tda18271_write_regs(fe, R_EB18, 1)) || (ret = tda18271_write_regs(fe, R_EP3, 2)) || (ret = tda18271_write_regs(fe, R_EP1, 1)) ||
        (ret = tda18271_read_extended(fe)))
        return ret;
    *out = r[R_EB14];
    return 0;
}

int rf_tracking_row_cal(dvb_frontend* fe, int row) {
    tda18271_priv* p = priv_of(fe);
    rf_tracking_row& t = p->rf_cal[row];
    // A zero entry ends the loop, so single-point bands run just the first case and keep a
    // constant correction.
    const u32 defs[3] = {t.rf1_def, t.rf2_def, t.rf3_def};
    int cal_v[3] = {}, tab_v[3] = {};
    u32 fp[3] = {};
    for (int k = 0; k < 3 && defs[k]; ++k) {
        const u32 f = defs[k] * 1000;
        tda_dbg(DBG_CAL, p, "freq = %d, rf = %d\n", f, k + 1);
        int bcal = 0, ret = powerscan(fe, f, &fp[k], &bcal);
        if (ret) return ret;
        if ((ret = calc_rf_cal(p, fp[k]))) return ret;
        // Must be saved before rf_cal_step, which overwrites EB14 in the shadow.
        tab_v[k] = p->regs[R_EB14];
        if (bcal) {
            if ((ret = rf_cal_step(fe, fp[k], &cal_v[k]))) return ret;
        } else {
            // Without a usable scan result the table value stands in for a measurement, so this
            // point contributes a correction of 0.
            cal_v[k] = tab_v[k];
        }
        switch (k) {
        case 0:
            t.rf_a1 = 0;
            // The offset is how far the measured value lies from the table: 105 measured against
            // 100 gives 5.
            t.rf_b1 = cal_v[0] - tab_v[0];
            t.rf1 = fp[0] / 1000;
            break;
        case 1: {
            const int span = static_cast<int>((fp[1] - fp[0]) / 1000);
            t.rf_a1 = span ? ((cal_v[1] - tab_v[1]) - (cal_v[0] - tab_v[0])) / span : 0;
            t.rf2 = fp[1] / 1000;
            break;
        }
        default: {
            const int span = static_cast<int>((fp[2] - fp[1]) / 1000);
            t.rf_a2 = span ? ((cal_v[2] - tab_v[2]) - (cal_v[1] - tab_v[1])) / span : 0;
            t.rf_b2 = cal_v[1] - tab_v[1];
            t.rf3 = fp[2] / 1000;
            break;
        }
        }
    }
    return 0;
}

int tda18271c2_rf_cal_init(dvb_frontend* fe) {
    tda18271_priv* p = priv_of(fe);
    u8* r = p->regs;
    // Nothing in the driver sets bit 4 of EP1, so when it is clear the stored results no longer
    // count. After init_regs it is clear as well, since the image has 0xC6 there, and calibration
    // runs again.
    if (!(r[R_EP1] & 0x10)) p->cal_state &= ~1u;
    if (p->cal_state & 1) return 0;
    printk(KERN_INFO "tda18271: performing RF tracking filter calibration\n");
    msleep(200);
    int ret;
    r[R_EP3] = static_cast<u8>((r[R_EP3] & 0xE0) | 0x12);
    r[R_EP4] &= 0xE0;
    if ((ret = tda18271_write_regs(fe, R_EP3, 2))) goto fail;
    r[R_EB18] &= ~0x03;
    if ((ret = tda18271_write_regs(fe, R_EB18, 1))) goto fail;
    r[R_EB21] &= ~0x03;
    r[R_EB23] |= 0x06;
    // Three registers from EB21 carry both edits, EB21 and EB23.
    if ((ret = tda18271_write_regs(fe, R_EB21, 3))) goto fail;
    for (int i = 0; p->rf_cal[i].rfmax; ++i) {
        // Limits are inclusive, so each rfmax finds its own row and the check passes for an intact
        // table.
        if (tda18271_lookup_rf_band(p, p->rf_cal[i].rfmax * 1000, nullptr) < 0) {
            ret = -EINVAL;
            goto fail;
        }
        if ((ret = rf_tracking_row_cal(fe, i))) goto fail;
    }
    // Taken right after the measurements so that later drift is counted from the temperature they
    // were made at.
    p->tm_rfcal = tda18271_read_thermometer(fe);
    r[R_EB12] &= ~0x20;
    if ((ret = tda18271_write_regs(fe, R_EB12, 1))) goto fail;
    r[R_EB18] &= ~0x83;
    if ((ret = tda18271_write_regs(fe, R_EB18, 1))) goto fail;
    r[R_EB21] |= 0x03;
    // Puts the chip in standby, so a caller that wants to tune afterwards has to wake it;
    // tracking_filter_c2 does.
    if ((ret = tda18271_set_standby_mode(fe, 1, 0, 0))) goto fail;
    r[R_EB23] &= ~0x06;
    if ((ret = tda18271_write_regs(fe, R_EB21, 3))) goto fail;
    printk(KERN_INFO "tda18271: RF tracking filter calibration complete\n");
    // Marked only after every write succeeded, so a failed run is tried again at the next init.
    p->cal_state |= 1;
    return 0;
fail:
    tda_fail(p, ret);
    printk(KERN_INFO "tda18271: RF tracking filter calibration failed!\n");
    return ret;
}

// ---- Operations ----

// Under `lock`.
int init_locked(dvb_frontend* fe) {
    tda18271_priv* p = priv_of(fe);
    // The order matters: the chip is woken, then its registers are read, and the fresh EP1 bits
    // decide whether the image and the calibration are needed. Bit 3 is never set by the driver,
    // so finding it set means the chip still holds an earlier init.
    int ret = tda18271_set_standby_mode(fe, 0, 0, 0);
    if (!ret) ret = tda18271_read_regs(fe);
    if (!ret && !(p->regs[R_EP1] & 0x08)) ret = tda18271_init_regs(fe);
    if (!ret && p->id == VER_C2) ret = tda18271c2_rf_cal_init(fe);
    if (ret) tda_fail(p, ret);
    return ret;
}

int tda18271_init(dvb_frontend* fe) {
    tda18271_priv* p = priv_of(fe);
    mutex_lock(&p->lock);
    int ret = init_locked(fe);
    mutex_unlock(&p->lock);
    return ret;
}

int enter_standby(dvb_frontend* fe) {
    tda18271_priv* p = priv_of(fe);
    // Bit 0 of standby_outputs turns the loop-through off and bit 1 the crystal oscillator. A
    // value of 2 writes 101 to the top three bits of EP3.
    const int lt = p->standby_outputs & 1, xt = (p->standby_outputs >> 1) & 1;
    tda_dbg(DBG_INFO, p, "%s mode: xtal oscillator %s, slave tuner loop thru %s\n", "standby", xt ? "off" : "on",
            lt ? "off" : "on");
    return tda18271_set_standby_mode(fe, 1, lt, xt);
}

int tda18271_sleep(dvb_frontend* fe) {
    tda18271_priv* p = priv_of(fe);
    mutex_lock(&p->lock);
    int ret = enter_standby(fe);
    mutex_unlock(&p->lock);
    return ret;
}

// Runs the C1 calibration for this frequency on every tune and stores no result. Most steps go on
// after an error; only the large range write ends it early.
void tracking_filter_c1(dvb_frontend* fe, u32 f, u32 bw) {
    tda18271_priv* p = priv_of(fe);
    u8* r = p->regs;
    int ret;
    calc_bp_filter(p, f);
    tda18271_write_regs(fe, R_EP1, 1);
    r[R_EB4] = static_cast<u8>((r[R_EB4] & 0x07) | 0x60);
    tda18271_write_regs(fe, R_EB4, 1);
    r[R_EB7] = 0x60;
    tda18271_write_regs(fe, R_EB7, 1);
    r[R_EB14] = 0x00;
    tda18271_write_regs(fe, R_EB14, 1);
    r[R_EB20] = 0xCC;
    tda18271_write_regs(fe, R_EB20, 1);
    r[R_EP4] |= 0x03;
    // In both branches the main PLL sits 1 MHz above the calibration PLL. Digital tunes measure
    // half a bandwidth above f, analogue ones 1.25 MHz below it.
    if (p->mode) {
        tda18271_calc_cal_pll(p, f + bw / 2);
        tda18271_calc_main_pll(p, f + bw / 2 + 1000000);
    } else {
        tda18271_calc_cal_pll(p, f - 1250000);
        tda18271_calc_main_pll(p, f - 250000);
    }
    if ((ret = tda18271_write_regs(fe, R_EP3, 11))) {
        tda_fail(p, ret);
        return;
    }
    // Gives the PLLs time to settle before the band fields are written.
    msleep(5);
    calc_km(p, f);
    tda18271_write_regs(fe, R_EB13, 1);
    calc_rf_band(p, f);
    calc_gain_taper(p, f);
    // The EP2 and EP1 pair is sent twice on purpose, as in rf_cal_step.
    tda18271_write_regs(fe, R_EP2, 1);
    tda18271_write_regs(fe, R_EP1, 1);
    tda18271_write_regs(fe, R_EP2, 1);
    tda18271_write_regs(fe, R_EP1, 1);
    // Going from 0x60 to 0x40 clears bit 5, the same bit tda18271_charge_pump_source handles. EB7
    // gets the same change next.
    r[R_EB4] = static_cast<u8>((r[R_EB4] & 0x07) | 0x40);
    tda18271_write_regs(fe, R_EB4, 1);
    r[R_EB7] = 0x40;
    tda18271_write_regs(fe, R_EB7, 1);
    msleep(10);
    r[R_EB20] = 0xEC;
    tda18271_write_regs(fe, R_EB20, 1);
    msleep(60);
    r[R_EP4] &= ~0x03;
    tda18271_write_regs(fe, R_EP4, 1);
    tda18271_write_regs(fe, R_EP1, 1);
    u8 v;
    // Outside the map EB14 keeps the zero written earlier.
    if (!lookup_value(p, RF_CAL, f, &v)) {
        r[R_EB14] = v;
        tda18271_write_regs(fe, R_EB14, 1);
    }
}

void tracking_filter_c2(dvb_frontend* fe, u32 f) {
    tda18271_priv* p = priv_of(fe);
    int ret = tda18271_set_standby_mode(fe, 0, 0, 0);
    if (ret) tda_fail(p, ret);
    // Read before calc_rf_cal so that no register traffic comes between the table value and its
    // use.
    const int t = tda18271_read_thermometer(fe);
    ret = calc_rf_cal(p, f);
    const int tab = p->regs[R_EB14];
    const int i = tda18271_lookup_rf_band(p, f, nullptr);
    // Without a table value or a band row EB14 is not written and the tune goes on.
    if (ret || i < 0) {
        tda_fail(p, ret ? ret : i);
        return;
    }
    const rf_tracking_row& row = p->rf_cal[i];
    const int F = static_cast<int>(f / 1000);
    int approx;
    // The first line serves bands with one or two points and frequencies below rf2; the second
    // serves three-point bands from rf2 upwards. With slope 0, offset 5 and table value 100 the
    // result is 105.
    if (!row.rf3 || F < static_cast<int>(row.rf2))
        approx = row.rf_a1 * (F - static_cast<int>(row.rf1)) + row.rf_b1 + tab;
    else
        approx = row.rf_a2 * (F - static_cast<int>(row.rf2)) + row.rf_b2 + tab;
    // Keeps the estimate within the one-byte register before the temperature term is added.
    if (approx < 0) approx = 0;
    if (approx > 255) approx = 255;
    // Starts at 0 so that a missing map would mean no temperature correction.
    u8 d = 0;
    lookup_value(p, RF_CAL_DC_OVER_DT, f, &d);
    // Adds d thousandths for each step of the thermometer since calibration. With approx 105, a
    // reading of 88 against 68 and d 100, the register gets 107.
    p->regs[R_EB14] = static_cast<u8>(approx + (t - p->tm_rfcal) * d / 1000);
    if ((ret = tda18271_write_regs(fe, R_EB14, 1))) tda_fail(p, ret);
}

int tda18271_tune(dvb_frontend* fe, int item, u32 f, u32 bw) {
    tda18271_priv* p = priv_of(fe);
    u8* r = p->regs;
    const std_fields s = fields_of(p->std.item[item]);
    tda_dbg(DBG_INFO, p, "freq = %d, ifc = %d, bw = %d, agc_mode = %d, std = %d\n", f, s.if_freq, bw, s.agc_mode,
            s.std);
    int ret = 0;
    // Runs before the lock is taken, so the callback is not called with it held. A failure here is
    // only logged: ret is overwritten by init_locked below.
    switch (p->config) {
    case 0: tda_dbg(DBG_INFO, p, "no agc configuration provided\n"); break;
    case 3:
        tda_dbg(DBG_INFO, p, "invoking callback\n");
        if (fe->callback) ret = fe->callback(fe->adapter ? fe->adapter->priv : nullptr, 0, 0, p->mode);
        break;
    default:
        tda_err(p, "unsupported configuration: %d\n", p->config);
        ret = -EINVAL;
        break;
    }
    if (ret) tda_warn(p, "failed to configure agc\n");
    mutex_lock(&p->lock);
    ret = init_locked(fe);
    // init_locked has already logged its own failure, so this skips the fail label.
    if (ret) goto out;
    if (p->id == VER_C1)
        tracking_filter_c1(fe, f, bw);
    else
        tracking_filter_c2(fe, f);

    // agc_mode 3 with std 5 gives 0x1D in the low five bits. On a C2 bit 2 is then cleared, making
    // 0x19, and the last step of the tune sets it again except for FM.
    r[R_EP3] = static_cast<u8>((r[R_EP3] & 0xE0) | (s.agc_mode << 3) | s.std);
    if (p->id == VER_C2) r[R_EP3] &= ~0x04;
    // Keeps bits 6 and 5. The low two bits become 0, which ends any calibration mode the tracking
    // filter left there.
    r[R_EP4] = static_cast<u8>((r[R_EP4] & 0x60) | (s.if_lvl << 2) | (s.fm_bit << 7));
    r[R_EB22] = static_cast<u8>(s.rfagc_top);
    if ((ret = tda18271_write_regs(fe, R_EB22, 1))) goto fail;
    // The edits from here to the gain taper stay in the shadow until the seven-register write from
    // R_TM. The lookup results are ignored, so a frequency outside a map keeps the previous field.
    r[R_EP1] |= 0x40;
    r[R_TM] &= ~0x10;
    calc_ir_measure(p, f);
    calc_bp_filter(p, f);
    calc_rf_band(p, f);
    calc_gain_taper(p, f);
    r[R_EB1] = static_cast<u8>((r[R_EB1] & ~0x07) | (p->role == TDA18271_MASTER ? 0x04 : 0));
    if ((ret = tda18271_write_regs(fe, R_EB1, 1))) goto fail;
    {
        // The oscillator runs above the signal by the IF: 3250 kHz and 500 MHz give 503.25 MHz.
        const u32 n = s.if_freq * 1000 + f;
        const u8 digital = p->mode ? 0x80 : 0;
        if (p->role == TDA18271_MASTER) {
            tda18271_calc_main_pll(p, n);
            // calc_pll keeps the old bit 7, so the digital flag has to be put in after the
            // calculation and before the write.
            r[R_MPD] = static_cast<u8>((r[R_MPD] & 0x7F) | digital);
            ret = tda18271_write_regs(fe, R_MPD, 4);
        } else {
            tda18271_calc_cal_pll(p, n);
            ret = tda18271_write_regs(fe, R_CPD, 4);
            // A slave tunes with the calibration PLL, yet its post-divider is also copied to the
            // main one so that the digital flag reaches the chip in MPD.
            r[R_MPD] = static_cast<u8>((r[R_CPD] & 0x7F) | digital);
            if (!ret) ret = tda18271_write_regs(fe, R_MPD, 1);
        }
        if (ret) goto fail;
    }
    // Seven registers from TM end at EP5.
    if ((ret = tda18271_write_regs(fe, R_TM, 7))) goto fail;
    {
        // The charge pump is forced for 1 ms on the PLL that carries this tune, then released,
        // with 20 ms to settle.
        const int pll = p->role == TDA18271_MASTER ? 0 : 1;
        tda18271_charge_pump_source(fe, pll, true);
        msleep(1);
        tda18271_charge_pump_source(fe, pll, false);
        msleep(20);
    }
    if (p->id == VER_C2) {
        r[R_EP3] = static_cast<u8>((r[R_EP3] & ~0x04) | (s.fm_bit ? 0 : 0x04));
        ret = tda18271_write_regs(fe, R_EP3, 1);
    }
    if (!ret) goto out;
fail:
    tda_fail(p, ret);
out:
    mutex_unlock(&p->lock);
    return ret;
}

int tda18271_set_params(dvb_frontend* fe) {
    tda18271_priv* p = priv_of(fe);
    const property_cache& c = fe->dtv_property_cache;
    u32 bw = c.bandwidth_hz;
    int item;
    // Set before anything else because the automatic gate and the PLL flag both depend on it. It
    // stays changed even when the tune fails.
    p->mode = 1;
    switch (c.delivery_system) {
    case 11: item = ATSC_6, bw = 6000000; break;
    // Chooses the narrowest filter that holds the bandwidth: 6 MHz or less, 7 MHz or less, else
    // the 8 MHz item. bw itself is passed on unrounded.
    case 3: case 8: case 16: item = bw <= 6000000 ? DVBT_6 : bw <= 7000000 ? DVBT_7 : DVBT_8; break;
    case 2: item = QAM_6, bw = 6000000; break;
    case 1: case 18: item = bw <= 6000000 ? QAM_6 : bw <= 7000000 ? QAM_7 : QAM_8; break;
    default: tda_warn(p, "modulation type not supported!\n"); return -EINVAL;
    }
    // The analogue side shares this chip, so it is asked to stand down before the digital tune
    // when it has a hook for that.
    if (fe->ops.analog_ops.standby) fe->ops.analog_ops.standby(fe);
    int ret = tda18271_tune(fe, item, c.frequency, bw);
    if (ret) return ret;
    p->frequency = c.frequency;
    p->if_freq = fields_of(p->std.item[item]).if_freq;
    p->bandwidth = bw;
    return 0;
}

int tda18271_set_analog_params(dvb_frontend* fe, analog_params* params) {
    tda18271_priv* p = priv_of(fe);
    int item;
    const char* name;
    u32 f;
    p->mode = 0;
    if (params->mode == TUNER_MODE_RADIO) {
        item = FM, name = "fm";
        // Radio frequencies are in units of 62.5 Hz, so 1600000 means 100 MHz; the TV branch below
        // uses units of 62.5 kHz.
        f = params->frequency * 125 / 2;
    } else {
        f = params->frequency * 62500;
        const u64 s = params->std;
        // The first matching mask wins, so a std with bits from several groups takes the earlier
        // branch. One that matches nothing falls back to the ATV_I settings.
        if (s & 0xB700) item = ATV_MN, name = "MN";
        else if (s & 0x10003) item = ATV_B, name = "B";
        else if (s & 0xC000C) item = ATV_GH, name = "GH";
        else if (s & 0x10) item = ATV_I, name = "I";
        else if (s & 0x3200E0) item = ATV_DK, name = "DK";
        else if (s & 0x400000) item = ATV_L, name = "L";
        else if (s & 0x800000) item = ATV_LC, name = "L'";
        else item = ATV_I, name = "xx";
    }
    tda_dbg(DBG_INFO, p, "setting tda18271 to system %s\n", name);
    int ret = tda18271_tune(fe, item, f, 0);
    if (ret) return ret;
    p->frequency = f;
    p->if_freq = fields_of(p->std.item[item]).if_freq;
    p->bandwidth = 0;
    return 0;
}

void apply_std_map(tda18271_priv* p, const tda18271_std_map* map) {
    if (!map) return;
    for (int i = 0; i < STD_ITEMS; ++i) {
        const std_fields s = fields_of(map->item[i]);
        // An entry whose fields are all 0 means no override, and the version's default stays.
        // fm_bit is not part of the sum, so it cannot make an entry count by itself.
        if (s.if_freq + s.agc_mode + s.std + s.if_lvl + s.rfagc_top == 0) continue;
        tda_dbg(DBG_INFO, p, "Using custom std config for %s\n", item_short_names[i]);
        p->std.item[i] = map->item[i];
    }
}

// Without a configuration every setting becomes 0. Unlike the existing-instance path in attach,
// this replaces all earlier values.
void take_config(tda18271_priv* p, const tda18271_bridge_config* cfg) {
    p->gate = cfg ? cfg->gate : 0;
    p->role = cfg ? cfg->role : 0;
    p->config = cfg ? cfg->config : 0;
    p->small_i2c = cfg ? cfg->small_i2c : 0;
    p->standby_outputs = cfg ? cfg->output_opt : 0;
}

bool cal_decision(const tda18271_bridge_config* cfg) {
    // The module parameter wins over the board's flag: 0 turns start-up calibration off, and any
    // value but 0 and -1 turns it on.
    if (cal != -1) return cal != 0;
    return cfg && (cfg->flags & TDA18271_RF_CAL_ON_STARTUP);
}

int tda18271_set_config(dvb_frontend* fe, void* priv_cfg) {
    tda18271_priv* p = priv_of(fe);
    auto* cfg = static_cast<const tda18271_bridge_config*>(priv_cfg);
    take_config(p, cfg);
    // The result is ignored; each tune runs the same init sequence again and reports a failure
    // there.
    if (cal_decision(cfg)) tda18271_init(fe);
    if (cfg) apply_std_map(p, cfg->std_map);
    return 0;
}

int tda18271_release(dvb_frontend* fe) {
    // Other front ends may hold the same instance, so giving it up must not overlap with an attach
    // that is searching the list.
    mutex_lock(&tda18271_list_mutex);
    hybrid_tuner_release(fe->tuner_priv);
    mutex_unlock(&tda18271_list_mutex);
    fe->tuner_priv = nullptr;
    return 0;
}

int tda18271_get_frequency(dvb_frontend* fe, u32* f) {
    *f = priv_of(fe)->frequency;
    return 0;
}
int tda18271_get_bandwidth(dvb_frontend* fe, u32* bw) {
    *bw = priv_of(fe)->bandwidth;
    return 0;
}
// Stored in kHz and returned in Hz; 0 before the first successful tune.
int tda18271_get_if_frequency(dvb_frontend* fe, u32* f) {
    *f = priv_of(fe)->if_freq * 1000;
    return 0;
}

const dvb_tuner_ops tda18271_tuner_ops = {
    .info = {.name = "NXP TDA18271HD",
             .frequency_min = 45000000,
             .frequency_max = 864000000,
             .frequency_step = 62500,
             .bandwidth_min = 0,
             .bandwidth_max = 0,
             .bandwidth_step = 0},
    .release = tda18271_release,
    .init = tda18271_init,
    .sleep = tda18271_sleep,
    .suspend = nullptr,
    .resume = nullptr,
    .set_params = tda18271_set_params,
    .set_analog_params = tda18271_set_analog_params,
    .calc_regs = nullptr,
    .set_config = tda18271_set_config,
    .get_frequency = tda18271_get_frequency,
    .get_bandwidth = tda18271_get_bandwidth,
    .get_if_frequency = tda18271_get_if_frequency,
    .get_status = nullptr,
    .get_rf_strength = nullptr,
    .get_afc = nullptr,
};

// Reads the ID and picks the version's maps; -EIO or -EINVAL when it is
// no TDA18271 this driver knows.
int identify(dvb_frontend* fe) {
    // Needs fe->tuner_priv and the lock to be set up already, since the register read uses both.
    tda18271_priv* p = priv_of(fe);
    mutex_lock(&p->lock);
    int ret = tda18271_read_regs(fe);
    mutex_unlock(&p->lock);
    if (ret) {
        printk(KERN_INFO "Error reading device ID @ %d-%04x, bailing out.\n", tuner_adapter_number(p->h.i2c),
               p->h.i2c.addr);
        return -EIO;
    }
    // Bit 7 is ignored, so 0x83 is a C1 and 0x84 a C2.
    switch (p->regs[R_ID] & 0x7F) {
    case 3: p->id = VER_C1; break;
    case 4: p->id = VER_C2; break;
    default:
        printk(KERN_INFO "Unknown device (%i) detected @ %d-%04x, device not supported.\n", p->regs[R_ID],
               tuner_adapter_number(p->h.i2c), p->h.i2c.addr);
        return -EINVAL;
    }
    printk(KERN_INFO "%s detected @ %d-%04x\n", p->id == VER_C2 ? "TDA18271HD/C2" : "TDA18271HD/C1",
           tuner_adapter_number(p->h.i2c), p->h.i2c.addr);
    // The maps must be in place before any frequency lookup. The standard map and tracking rows
    // are copied because overrides and calibration change them per chip.
    p->maps = p->id == VER_C2 ? &layout_c2 : &layout_c1;
    p->std = p->id == VER_C2 ? std_map_c2 : std_map_c1;
    memcpy(p->rf_cal, tracking_template, sizeof(p->rf_cal));
    return 0;
}

}  // namespace

extern "C" dvb_frontend* tda18271_attach(dvb_frontend* fe, u8 addr, i2c_adapter* adapter,
                                         const tda18271_bridge_config* cfg) {
    mutex_lock(&tda18271_list_mutex);
    void* found = nullptr;
    const hybrid_found how =
        hybrid_tuner_request(&instance_list, sizeof(tda18271_priv), adapter, addr, "tda18271", &found);
    auto* p = static_cast<tda18271_priv*>(found);
    const bool decide = cal_decision(cfg);
    switch (how) {
    case hybrid_found::none: goto fail;
    case hybrid_found::created: {
        // Set before identify, which reaches the instance through fe; the fail path releases it
        // through the same pointer.
        fe->tuner_priv = p;
        take_config(p, cfg);
        p->cal_state = 0;
        mutex_init(&p->lock);
        if (identify(fe)) goto fail;
        // The delay flag postpones the start-up work to the first init, unless calibration was
        // asked for explicitly. A failure here is logged and attach still succeeds.
        if (!(cfg && (cfg->flags & TDA18271_DELAY_CAL)) || decide) {
            mutex_lock(&p->lock);
            int ret = tda18271_init_regs(fe);
            if (!ret && decide && p->id == VER_C2) ret = tda18271c2_rf_cal_init(fe);
            if (!ret) ret = enter_standby(fe);
            mutex_unlock(&p->lock);
            if (ret) tda_fail(p, ret);
        }
        break;
    }
    case hybrid_found::existing:
        fe->tuner_priv = p;
        if (cfg) {
            // A second front end joins a chip already in use, so only settings that differ from
            // the zero or analogue default replace the shared ones.
            if (cfg->gate != TDA18271_GATE_ANALOG) p->gate = cfg->gate;
            if (cfg->role) p->role = cfg->role;
            if (cfg->config) p->config = cfg->config;
            if (cfg->small_i2c) p->small_i2c = cfg->small_i2c;
            if (cfg->output_opt) p->standby_outputs = cfg->output_opt;
        }
        // Takes the instance lock while the list mutex is held, in the usual order.
        if (decide) tda18271_init(fe);
        break;
    }
    if (cfg) apply_std_map(p, cfg->std_map);
    mutex_unlock(&tda18271_list_mutex);
    // Installed last, so a front end that failed to attach does not get these operations.
    fe->ops.tuner_ops = tda18271_tuner_ops;
    if ((debug & DBG_INFO) && (debug & (DBG_MAP | DBG_ADV))) {
        tda_printk(KERN_DEBUG, p, "========== STANDARD MAP SETTINGS ==========\n");
        for (int i = 0; i < STD_ITEMS; ++i) {
            const std_fields s = fields_of(p->std.item[i]);
            tda_printk(KERN_DEBUG, p, "(%s) if_freq = %d, agc_mode = %d, std = %d, if_lvl = %d, rfagc_top = 0x%02x\n",
                       item_names[i], s.if_freq, s.agc_mode, s.std, s.if_lvl, s.rfagc_top);
        }
    }
    return fe;

fail:
    // The list mutex must be dropped first, because tda18271_release takes it again.
    mutex_unlock(&tda18271_list_mutex);
    if (p) tda18271_release(fe);
    else fe->tuner_priv = nullptr;
    return nullptr;
}
EXPORT_SYMBOL(tda18271_attach);
