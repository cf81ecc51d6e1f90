// Simple PLL tuners: one 4-byte write (divider, control byte, band byte)
// chosen from the model's table row.
#include <ulvek/delay.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/media/tuners.h>
#include <ulvek/moduleparam.h>
#include <ulvek/params.h>
#include <ulvek/string.h>

#include "tuner_i2c.h"

namespace {

// Tunes PLL models described by table rows, for analogue TV, FM radio and digital requests. A
// request picks one of the model's parameter sets, adds an intermediate frequency to get the
// divider, takes control and band bytes from the table or from per-model rules, and sends the four
// bytes. Analogue and radio requests may first configure a TDA9887 over the same adapter. Front
// ends on the same adapter and address share one instance, counted and freed under the list mutex,
// so a tune through one changes what the others read back.
constexpr unsigned kInputs = 64;
// Indexed by device number. 0 leaves the choice to the driver, 1 sets the model's input bit and
// other values clear it; types 42 and 68 are the ones that use it.
constinit int atv_input[kInputs];
constinit int dtv_input[kInputs];
// Signed, and added to the sum behind the divider: set_tv_freq() counts it in 62.5 kHz steps,
// dvb_calc() in Hz. Radio tuning does not use it.
constinit int offset;
constinit int debug;

constexpr param_array atv_input_array = {kInputs, sizeof(int), nullptr, &param_ops_int, atv_input};
constexpr param_array dtv_input_array = {kInputs, sizeof(int), nullptr, &param_ops_int, dtv_input};
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param param_atv_input = {
    "tuner_simple.atv_input", &param_array_ops, 0644, -1, 0, const_cast<param_array*>(&atv_input_array)};
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param param_dtv_input = {
    "tuner_simple.dtv_input", &param_array_ops, 0644, -1, 0, const_cast<param_array*>(&dtv_input_array)};
module_param_prefixed(tuner_simple, offset, offset, int, 0664);
module_param_prefixed(tuner_simple, debug, debug, int, 0644);

constexpr u32 SYS_DVBC_ANNEX_B = 2;

struct simple_priv {
    // Must stay the first member: the hybrid helpers cast between this header and the whole
    // object, and free the object through it.
    hybrid_tuner_instance h;
    unsigned nr;
    // Divider of the last analogue or radio write built, which tells build_write() whether the
    // next one goes down. It starts at 0, so the first write puts the divider first.
    u16 last_div;
    unsigned type;
    const tuner_model* tun;
    // In Hz for all modes, though requests arrive in 62.5 kHz units for TV and 62.5 Hz units for
    // radio.
    u32 frequency;
    u32 bandwidth;
    // Set by a successful radio tune and cleared by an analogue TV tune; simple_get_rf_strength()
    // refuses to answer while it is false.
    bool radio;
};

constinit LIST_HEAD(hybrid_tuner_instance_list);
constinit DEFINE_MUTEX(tuner_simple_list_mutex);
// Counts instances ever created and is not lowered on release, so an instance made after a release
// takes the next input slot. Changed under the list mutex.
constinit unsigned simple_devcount;

// Indexed by parameter set type, so the order must follow the TUNER_PARAM values.
const char* const kSetNames[] = {"radio", "pal", "secam", "ntsc", "digital"};

simple_priv* priv_of(dvb_frontend* fe) { return static_cast<simple_priv*>(fe->tuner_priv); }
const tuner_i2c_props& props(simple_priv* p) { return p->h.i2c; }

// Instances past the 64 slots count as having no option set.
int input_of(const int* inputs, unsigned nr) { return nr < kInputs ? inputs[nr] : 0; }

// A signed 5-bit field.
int s5(u32 word, unsigned shift) {
    // Bit 4 is the sign: 0x0F stays 15, while 0x1E is 30 and becomes 30 - 32 = -2.
    int v = static_cast<int>((word >> shift) & 0x1F);
    return v & 0x10 ? v - 32 : v;
}

const tuner_param_set* choose_set(simple_priv* p, u8 desired) {
    const tuner_model* t = p->tun;
    if (desired == TUNER_PARAM_RADIO) {
        // Searches from the back and stops before index 0, which the fallback covers. The row
        // needs at least one set, because set_count - 1 would wrap on 0; simple_set_params() turns
        // such rows away.
        for (unsigned i = t->set_count - 1; i >= 1; --i)
            if (t->sets[i].type == TUNER_PARAM_RADIO) return &t->sets[i];
        return &t->sets[0];
    }
    for (unsigned i = 0; i < t->set_count; ++i)
        if (t->sets[i].type == desired) return &t->sets[i];
    tuner_dbg(debug, props(p), "desired params (%s) undefined for tuner %u\n", kSetNames[desired], p->type);
    tuner_dbg(debug, props(p), "using tuner params #%d (%s)\n", 0, kSetNames[t->sets[0].type]);
    return &t->sets[0];
}

// The band of `freq` (62.5 kHz units; clamped to the last limit).
unsigned band_lookup(simple_priv* p, const tuner_param_set* set, unsigned& freq, u8& control, u8& band) {
    // Limits are inclusive and the first that fits wins, so a set must list its bands in rising
    // order and have at least one. A frequency above the last limit is lowered in the caller's
    // variable, and the caller's divider then follows the clamped value.
    unsigned i = 0;
    for (; i < set->band_count; ++i)
        if (freq <= set->bands[i].limit) break;
    if (i == set->band_count) {
        i = set->band_count - 1;
        tuner_dbg(debug, props(p), "frequency out of range (%u > %u)\n", freq, set->bands[i].limit);
        freq = set->bands[i].limit;
    }
    control = set->bands[i].control;
    band = set->bands[i].bandswitch;
    return i;
}

// Divider first, or (downward on a model that wants it) control and band
// first, so the PLL never sweeps through the band's top.
void build_write(simple_priv* p, const tuner_param_set* set, u16 div, u8 control, u8 band, u8* buf) {
    if ((set->flags & TP_BAND_FIRST_WHEN_LOWER) && div < p->last_div) {
        buf[0] = control;
        buf[1] = band;
        buf[2] = (div >> 8) & 0x7F;
        buf[3] = div & 0xFF;
    } else {
        buf[0] = (div >> 8) & 0x7F;
        buf[1] = div & 0xFF;
        buf[2] = control;
        buf[3] = band;
    }
    p->last_div = div;
}

void send_tda9887_config(simple_priv* p, u32 word) {
    // cfg and the word it points to live in this stack frame, so they are valid just for the
    // length of the call.
    tuner_setup_config cfg = {TUNER_TDA9887, &word};
    tuner_dbg(debug, props(p), "tda9887 config 0x%08x\n", word);
    i2c_clients_command(p->h.i2c.adap, TUNER_SET_CONFIG, &cfg);
}

// A short 4-byte tune write: warned, and reported to the caller.
int tune_write(simple_priv* p, const u8* buf) {
    int rc = tuner_i2c_xfer_send(props(p), buf, 4);
    if (rc == 4) return 0;
    tuner_warn(props(p), "i2c i/o error: rc == %d (should be 4)\n", rc);
    // A result of 0 or a short count is no error code, so it becomes -EREMOTEIO and callers can
    // test for non-zero.
    return rc < 0 ? rc : -EREMOTEIO;
}

void aux_write(simple_priv* p, u8 control, u8 value) {
    // Clears bits 3 to 5 of the control byte, then sets bits 3 and 4: 0x8E becomes 0x86, then
    // 0x9E.
    u8 buf[2] = {static_cast<u8>((control & 0xC7) | 0x18), value};
    int rc = tuner_i2c_xfer_send(props(p), buf, 2);
    if (rc != 2) tuner_warn(props(p), "i2c i/o error: rc == %d (should be 2)\n", rc);
}

int set_tv_freq(simple_priv* p, analog_params* params) {
    const u64 std = params->std;
    unsigned ifreq;
    u8 desired;
    // Equality means this norm alone; a mask naming further norms goes on to the later tests.
    // ifreq is in 62.5 kHz units: 940 is 58.75 MHz, 732 is 45.75 MHz, 543 is 33.9375 MHz and 623
    // is 38.9375 MHz.
    if (std == STD_NTSC_M_JP) {
        ifreq = 940;
        desired = TUNER_PARAM_NTSC;
    } else if (std & STD_MN) {
        ifreq = 732;
        desired = TUNER_PARAM_NTSC;
    } else if (std == STD_SECAM_LC) {
        ifreq = 543;
        desired = TUNER_PARAM_SECAM;
    } else {
        ifreq = 623;
        desired = TUNER_PARAM_PAL;
    }
    const tuner_param_set* set = choose_set(p, desired);
    unsigned freq = params->frequency;
    u8 control, band;
    unsigned band_idx = band_lookup(p, set, freq, control, band);
    // For NTSC at 55.25 MHz, freq is 884 and 884 + 732 = 1616 (0x0650), or 101 MHz. A negative
    // offset works through unsigned wraparound.
    u16 div = static_cast<u16>(freq + ifreq + static_cast<unsigned>(offset));

    // Per-model changes to the table's bytes. They must come before build_write(), which copies
    // control and band into the message.
    switch (p->type) {
    case 3:
        band = (band & ~3) | (std & STD_SECAM_L ? 3 : std & STD_SECAM_LC ? 2 : 1);
        break;
    case 22:
        // The tests run in order, so a mask with several standards takes the first match; with no
        // match the table's low nibble stays.
        if (std & STD_PAL_BG) band = (band & 0xF0) | 0xC;
        else if (std & STD_PAL_I) band = (band & 0xF0) | 0x5;
        else if (std & STD_PAL_DK) band = (band & 0xF0) | 0x9;
        else if (std & STD_SECAM_L) band = (band & 0xF0) | 0xA;
        break;
    case 24:
        if (std & (STD_PAL_BG | STD_PAL_DK)) band = (band & 0xF0) | 0x9;
        else if (std & STD_PAL_I) band = (band & 0xF0) | 0x1;
        else if (std & STD_SECAM_L) band = (band & 0xF0) | 0xB;
        break;
    case 42:
        band = (band & ~3) | (std & STD_ATSC ? 0 : 2);
        break;
    case 49:
        control |= 0x40;
        break;
    case 68: {
        const bool atsc = std & STD_ATSC;
        band = atsc ? band | 0x40 : band & ~0x40;
        const u8 writes[2][2] = {{0x14, static_cast<u8>(atsc ? 0x04 : 0x00)}, {0x17, 0x00}};
        // A copy, so the other address does not reach the shared instance. A failed write here is
        // logged and the tune goes on.
        tuner_i2c_props ana = props(p);
        ana.addr = 0x0A;
        for (const u8* w : writes) {
            int rc = tuner_i2c_xfer_send(ana, w, 2);
            if (rc != 2) tuner_warn(props(p), "i2c i/o error: rc == %d (should be 2)\n", rc);
        }
        break;
    }
    default:
        break;
    }
    int in = input_of(atv_input, p->nr);
    // Has to follow the switch, which has just rewritten the low two bits for type 42. Without
    // ATSC they are 2; input 1 makes them 3 and input 2 leaves them at 2.
    if (in && p->type == 42) band = in == 1 ? band | 0x01 : band & ~0x01;
    if (in && p->type == 68) band = in == 1 ? band | 0x08 : band & ~0x08;

    u8 buf[4];
    build_write(p, set, div, control, band, buf);

    if (set->flags & TP_WITH_TDA9887) {
        u32 word = 0;
        const u32 f = set->flags;
        bool p1 = f & TP_PORT1_ON, p2 = f & TP_PORT2_ON;
        if (std == STD_SECAM_LC) {
            if (f & TP_PORT1_FLIP_SECAM_LC) p1 = !p1;
            if (f & TP_PORT2_FLIP_SECAM_LC) p2 = !p2;
        }
        if (p1) word |= TDA9887_PORT1_ACTIVE;
        if (p2) word |= TDA9887_PORT2_ACTIVE;
        if (f & TP_INTERCARRIER) word |= TDA9887_INTERCARRIER;
        int low, mid, high;
        // top_secam applies when std is non-zero and names nothing but SECAM L or LC. A mixed or
        // empty mask takes the three fields held in the flags.
        if (std && !(std & ~(STD_SECAM_L | STD_SECAM_LC))) {
            low = s5(set->top_secam, 0), mid = s5(set->top_secam, 5), high = s5(set->top_secam, 10);
        } else {
            low = s5(f, 14), mid = s5(f, 19), high = s5(f, 24);
        }
        // A zero low or mid field counts as unset and gives way to high, not to its neighbour.
        // With low 0, mid 3 and high -2, band 0 uses -2 and band 1 uses 3.
        int top = band_idx == 0 && low ? low : band_idx == 1 && mid ? mid : high;
        // Adding 16 moves the signed range -16 to 15 up to 0 to 31, so -2 is passed as 14. A zero
        // adds nothing to the word.
        if (top) word |= tda9887_top(16 + top);
        if (f & TP_PLL_GATING_18) word |= TDA9887_GATING_18;
        send_tda9887_config(p, word);
    }

    tuner_dbg(debug, props(p), "tv 0x%02x 0x%02x 0x%02x 0x%02x\n", buf[0], buf[1], buf[2], buf[3]);
    int err = tune_write(p, buf);
    if (err) return err;

    if (p->type == 64) aux_write(p, control, 0x20);
    if (p->type == 80) aux_write(p, control, 0x60);

    if (p->type == 49) {
        // Fast charge pump until the PLL locks, then the normal one.
        const unsigned long until = jiffies + 1;
        bool settle = false;
        // Polls the status byte with 10 microsecond pauses. A lock or a read error leads to the
        // normal-pump write below; running out of time skips it.
        for (;;) {
            u8 st;
            int rc = tuner_i2c_xfer_recv(props(p), &st, 1);
            if (rc != 1) {
                tuner_warn(props(p), "i2c i/o read error: rc == %d (should be 1)\n", rc);
                settle = true;
                break;
            }
            if (st & 0x40) {
                settle = true;
                break;
            }
            if (time_after(jiffies, until)) break;
            udelay(10);
        }
        if (settle) {
            // The same divider and band with control bit 0x40 cleared. The divider goes first, as
            // build_write() would now choose too, since last_div already equals div.
            u8 again[4] = {static_cast<u8>((div >> 8) & 0x7F), static_cast<u8>(div), static_cast<u8>(control & ~0x40),
                           band};
            int rc = tune_write(p, again);
            if (rc) return rc;
        }
    }
    // An error return above keeps the previous frequency, bandwidth and mode. 884 units are stored
    // as 55250000 Hz.
    p->frequency = params->frequency * 62500;
    p->bandwidth = 0;
    p->radio = false;
    return 0;
}

int set_radio_freq(simple_priv* p, analog_params* params) {
    const tuner_param_set* set = choose_set(p, TUNER_PARAM_RADIO);
    u32 freq = params->frequency;
    // Adds the intermediate frequency in 62.5 Hz units: 171200 is 10.7 MHz, 532800 is 33.3 MHz and
    // 660800 is 41.3 MHz.
    switch ((set->flags >> 12) & 3) {
    case 0: freq += 171200; break;
    case 1: freq += 532800; break;
    case 2: freq += 660800; break;
    default:
        tuner_warn(props(p), "Unsupported radio_if value %u\n", (set->flags >> 12) & 3);
        return -EINVAL;
    }
    // Radio has no band lookup: it takes the first band's control byte with bits 1 and 2 cleared,
    // and type 79 replaces the byte altogether.
    u8 control = set->bands[0].control & ~0x06;
    u8 band;
    switch (p->type) {
    case 38: case 43: case 47: case 51: case 63: case 77: case 78: band = 0x19; break;
    case 79: band = 0x09; control = 0x88; break;
    case 69: band = 0x11; break;
    case 28: band = 0xA5; break;
    case 60: band = 0x39; break;
    case 80: case 85:
        tuner_err(props(p), "This tuner doesn't have FM\n");
        band = 0x01;
        break;
    case 59: case 61:
        // No FM band: the radio comes from another chip on these cards.
        tuner_dbg(debug, props(p), "This tuner doesn't have FM. Most cards have a TEA5767 for FM\n");
        // Leaves before build_write(), so neither last_div nor the chip changes.
        return -EINVAL;
    default: band = 0xA4; break;
    }
    // One step is 800 units, or 50 kHz, and 400 rounds to the nearest. 100 MHz plus 10.7 MHz is
    // 1771200 units, which gives divider 2214 (0x08A6), or 110.7 MHz.
    u16 div = static_cast<u16>((freq + 400) / 800);
    u8 buf[4];
    build_write(p, set, div, control, band, buf);

    if (set->flags & TP_WITH_TDA9887) {
        const u32 f = set->flags;
        u32 word = 0;
        // Radio drops a port that the row turns on when the matching FM sensitive flag is set.
        if ((f & TP_PORT1_ON) && !(f & TP_FM_PORT1_SENSITIVE)) word |= TDA9887_PORT1_ACTIVE;
        if ((f & TP_PORT2_ON) && !(f & TP_FM_PORT2_SENSITIVE)) word |= TDA9887_PORT2_ACTIVE;
        if (f & TP_INTERCARRIER) word |= TDA9887_INTERCARRIER;
        if (f & TP_FM_NORMAL_GAIN) word |= TDA9887_GAIN_NORMAL;
        if (((f >> 12) & 3) == 2) word |= TDA9887_RIF_41_3;
        send_tda9887_config(p, word);
    }
    tuner_dbg(debug, props(p), "radio 0x%02x 0x%02x 0x%02x 0x%02x\n", buf[0], buf[1], buf[2], buf[3]);
    int err = tune_write(p, buf);
    if (err) return err;
    if (p->type == 38) {
        // The control and band bytes again, with the FM settings.
        const bool first = buf[0] & 0x80;  // control byte first
        // build_write() masks the divider's high byte with 0x7F, so a set bit 7 in buf[0] can only
        // come from a control byte. The divider bytes are sent again unchanged.
        buf[first ? 0 : 2] = 0x98;
        buf[first ? 1 : 3] = 0x20;
        err = tune_write(p, buf);
        if (err) return err;
    }
    p->frequency = params->frequency * 125 / 2;
    p->radio = true;
    return 0;
}

int simple_set_params(dvb_frontend* fe, analog_params* params) {
    simple_priv* p = priv_of(fe);
    if (!p->h.i2c.adap || !p->tun->set_count) return -EINVAL;
    switch (params->mode) {
    case TUNER_MODE_RADIO: return set_radio_freq(p, params);
    case TUNER_MODE_ANALOG_TV:
    case TUNER_MODE_DIGITAL_TV: return set_tv_freq(p, params);
    default: return -EINVAL;
    }
}

// The digital write for the cache's request; the tuned frequency in *freq.
int dvb_calc(dvb_frontend* fe, u8* buf, u32* freq) {
    simple_priv* p = priv_of(fe);
    const tuner_model* t = p->tun;
    // step_hz is the divisor further down, so a row without one has to stop here.
    if (!t->step_hz) {
        tuner_err(props(p), "attempt to treat tuner %u (%s) as digital tuner without stepsize defined.\n", p->type,
                  t->name);
        return -EINVAL;
    }
    const property_cache& c = fe->dtv_property_cache;
    const tuner_param_set* set = choose_set(p, TUNER_PARAM_DIGITAL);
    unsigned units = c.frequency / 62500;
    u8 control, band;
    band_lookup(p, set, units, control, band);
    // Works in Hz and adds half a step to round. With dtv_if 580, step_hz 166667 and no offset,
    // 474 MHz is 7584 units: (510250000 + 83333) / 166667 = 3061, and the frequency reported back
    // is 473917687 Hz.
    u32 div = ((units + set->dtv_if) * 62500 + static_cast<u32>(offset) + t->step_hz / 2) / t->step_hz;
    const bool bw8 = c.bandwidth_hz == 8000000;
    switch (p->type) {
    case 63:
    case 78:
        if (bw8 && c.frequency >= 158870000) band |= 0x08;
        break;
    case 67:
        band |= c.frequency < 161000000 ? 1 : c.frequency < 444000000 ? 2 : 4;
        if (bw8) band |= 0x08;
        break;
    case 42:
    case 68: {
        int in = input_of(dtv_input, p->nr);
        // With no module option, annex B cable takes input 1 and other delivery systems get the
        // input bit cleared.
        if (!in) in = c.delivery_system == SYS_DVBC_ANNEX_B ? 1 : 0;
        const u8 bit = p->type == 42 ? 0x01 : 0x08;
        band = in == 1 ? band | bit : band & ~bit;
        break;
    }
    default:
        break;
    }
    buf[0] = static_cast<u8>(div >> 8);
    buf[1] = static_cast<u8>(div);
    buf[2] = control;
    buf[3] = band;
    tuner_dbg(debug, props(p), "%s: div=%u | buf=0x%02x,0x%02x,0x%02x,0x%02x\n", "simple_dvb_configure", div, buf[0],
              buf[1], buf[2], buf[3]);
    *freq = div * t->step_hz - set->dtv_if * 62500;
    return 0;
}

int simple_dvb_calc_regs(dvb_frontend* fe, u8* buf, int len) {
    simple_priv* p = priv_of(fe);
    u32 freq;
    // The result is the bus address followed by the four bytes of dvb_calc(), hence five. Nothing
    // is sent from here, so the frequency and bandwidth are recorded without a transfer to confirm
    // them.
    if (len < 5 || dvb_calc(fe, buf + 1, &freq)) return -EINVAL;
    buf[0] = p->h.i2c.addr;
    p->frequency = freq;
    p->bandwidth = fe->dtv_property_cache.bandwidth_hz;
    return 5;
}

int simple_dvb_set_params(dvb_frontend* fe) {
    simple_priv* p = priv_of(fe);
    if (!p->h.i2c.adap) return -EINVAL;
    u8 buf[4];
    u32 freq;
    if (dvb_calc(fe, buf, &freq)) return -EINVAL;
    // Kept so that a failed transfer can put them back and the getters go on reporting the
    // previous tune.
    const u32 prev_freq = p->frequency, prev_bw = p->bandwidth;
    p->frequency = freq;
    p->bandwidth = fe->dtv_property_cache.bandwidth_hz;
    if (fe->ops.analog_ops.standby) fe->ops.analog_ops.standby(fe);
    tuner_gate(fe, 1);
    int rc = tuner_i2c_xfer_send(props(p), buf, 4);
    if (rc != 4) {
        p->frequency = prev_freq;
        p->bandwidth = prev_bw;
        return rc < 0 ? rc : -EREMOTEIO;
    }
    return 0;
}

// Init and sleep: the row's byte string, if it has one.
int send_bytes(dvb_frontend* fe, const u8* data) {
    simple_priv* p = priv_of(fe);
    if (!p->h.i2c.adap) return -EINVAL;
    if (!data) return 0;
    tuner_gate(fe, 1);
    // data[0] is the count of the bytes after it: a row string of 2, a, b sends a and b.
    int rc = tuner_i2c_xfer_send(props(p), data + 1, data[0]);
    if (rc != data[0]) return rc < 0 ? rc : -EREMOTEIO;
    return 0;
}

int simple_init(dvb_frontend* fe) { return send_bytes(fe, priv_of(fe)->tun->init_bytes); }
int simple_sleep(dvb_frontend* fe) { return send_bytes(fe, priv_of(fe)->tun->sleep_bytes); }

int simple_get_frequency(dvb_frontend* fe, u32* f) {
    *f = priv_of(fe)->frequency;
    return 0;
}
int simple_get_bandwidth(dvb_frontend* fe, u32* bw) {
    *bw = priv_of(fe)->bandwidth;
    return 0;
}

u8 read_status(simple_priv* p) {
    u8 st = 0;
    // A failed read looks like status 0, which callers report as no lock and zero strength.
    if (tuner_i2c_xfer_recv(props(p), &st, 1) != 1) return 0;
    return st;
}

int simple_get_status(dvb_frontend* fe, u32* status) {
    simple_priv* p = priv_of(fe);
    if (!p->h.i2c.adap) return -EINVAL;
    const u8 st = read_status(p);
    *status = 0;
    if (st & 0x40) *status |= 1;
    bool stereo;
    switch (p->type) {
    case 38: case 43: case 47: case 51: case 77: stereo = (st & 7) == 4; break;
    case 79: stereo = true; break;
    default: stereo = st & 0x10; break;
    }
    if (stereo) *status |= 2;
    tuner_dbg(debug, props(p), "AFC Status: %d\n", (st & 7) - 2);
    return 0;
}

int simple_get_rf_strength(dvb_frontend* fe, u16* strength) {
    simple_priv* p = priv_of(fe);
    if (!p->h.i2c.adap || !p->radio) return -EINVAL;
    *strength = static_cast<u16>((read_status(p) & 7) << 13);
    return 0;
}

int simple_release(dvb_frontend* fe) {
    {
        // The lock covers both the count and the list removal, so an attach cannot pick up an
        // instance that is being freed.
        mutex_guard g(&tuner_simple_list_mutex);
        hybrid_tuner_release(fe->tuner_priv);
    }
    fe->tuner_priv = nullptr;
    return 0;
}

constexpr dvb_tuner_ops simple_tuner_ops = {
    .info = {},
    .release = simple_release,
    .init = simple_init,
    .sleep = simple_sleep,
    .suspend = nullptr,
    .resume = nullptr,
    .set_params = simple_dvb_set_params,
    .set_analog_params = simple_set_params,
    .calc_regs = simple_dvb_calc_regs,
    .set_config = nullptr,
    .get_frequency = simple_get_frequency,
    .get_bandwidth = simple_get_bandwidth,
    .get_if_frequency = nullptr,
    .get_status = simple_get_status,
    .get_rf_strength = simple_get_rf_strength,
    .get_afc = nullptr,
};

}  // namespace

extern "C" dvb_frontend* simple_tuner_attach(dvb_frontend* fe, i2c_adapter* adapter, u8 address, unsigned type) {
    if (type >= tuner_count) {
        pr_warn("%s: invalid tuner type: %u (max: %u)\n", "simple_tuner_attach", type, tuner_count - 1);
        return nullptr;
    }
    if (adapter) {
        tuner_gate(fe, 1);
        tuner_i2c_props probe = {address, adapter, 0, "tuner-simple"};
        u8 b;
        // The probe is advisory: a silent chip brings a warning and the attach goes on.
        if (tuner_i2c_xfer_recv(probe, &b, 1) != 1)
            pr_warn("tuner-simple %d-%04x: unable to probe %s, proceeding anyway.", adapter->number, address,
                    tuners[type].name);
        tuner_gate(fe, 0);
    }
    simple_priv* p;
    {
        // Held until type, tun and nr are filled in, so a second attach cannot find a half-built
        // instance. An existing instance keeps its own values, whatever type was asked for.
        mutex_guard g(&tuner_simple_list_mutex);
        void* out;
        hybrid_found found = hybrid_tuner_request(&hybrid_tuner_instance_list, sizeof(simple_priv), adapter, address,
                                                  "tuner-simple", &out);
        if (found == hybrid_found::none) return nullptr;
        p = static_cast<simple_priv*>(out);
        if (found == hybrid_found::created) {
            p->type = type;
            p->tun = &tuners[type];
            p->nr = simple_devcount++;
        }
    }
    fe->tuner_priv = p;
    fe->ops.tuner_ops = simple_tuner_ops;
    // Must follow the copy of the table above, which would overwrite the name.
    strlcpy(fe->ops.tuner_ops.info.name, p->tun->name, sizeof(fe->ops.tuner_ops.info.name));
    if (p->type != type)
        tuner_warn(props(p), "couldn't set type to %u. Using %u (%s) instead\n", type, p->type, p->tun->name);
    else
        tuner_info(props(p), "type set to %u (%s)\n", type, p->tun->name);
    // Rows without parameter sets cannot be tuned, so the input messages are left out.
    if (!p->tun->set_count) return fe;
    const int atv = input_of(atv_input, p->nr), dtv = input_of(dtv_input, p->nr);
    if (debug || atv) {
        if (atv) tuner_info(props(p), "tuner %u atv rf input will be set to input %d (insmod option)\n", p->nr, atv);
        else tuner_info(props(p), "tuner %u atv rf input will be autoselected\n", p->nr);
    }
    if (debug || dtv) {
        if (dtv) tuner_info(props(p), "tuner %u dtv rf input will be set to input %d (insmod option)\n", p->nr, dtv);
        else tuner_info(props(p), "tuner %u dtv rf input will be autoselected\n", p->nr);
    }
    return fe;
}
EXPORT_SYMBOL(simple_tuner_attach);
