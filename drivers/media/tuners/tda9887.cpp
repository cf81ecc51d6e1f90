// TDA9885/6/7 analogue IF demodulators: three write registers (B, C, E)
// from a table of standards, adjusted by the board's configuration word.
#include <ulvek/delay.h>
#include <ulvek/export.h>
#include <ulvek/media/tuners.h>
#include <ulvek/moduleparam.h>
#include <ulvek/params.h>
#include <ulvek/string.h>

#include "tuner_i2c.h"

namespace {

// -1: not set (debug: off).
constinit int port1 = -1, port2 = -1, qss = -1, adjust = -1, debug = -1;
// These are read on each tda9887_configure, so a value changed at run time reaches the chip with
// the next tuning, configuration or standby call.
module_param_prefixed(tda9887, port1, port1, int, 0644);
module_param_prefixed(tda9887, port2, port2, int, 0644);
module_param_prefixed(tda9887, qss, qss, int, 0644);
module_param_prefixed(tda9887, adjust, adjust, int, 0644);
module_param_prefixed(tda9887, debug, debug, int, 0644);

// The request values are kept here because tda9887_configure rebuilds data from them every time
// and never builds on the previous bytes.
struct tda9887_priv {
    hybrid_tuner_instance h;
    u8 data[4];  // sub-address 0, B, C, E
    u32 config;
    u32 mode;
    u32 audmode;
    u64 std;
    bool standby;
};

constinit LIST_HEAD(hybrid_tuner_instance_list);
// Held by attach and release around their use of the instance list.
constinit DEFINE_MUTEX(tda9887_list_mutex);

// std is a mask: a row fits if it shares any bit with the requested standard.
struct tvnorm {
    u64 std;
    const char* name;
    u8 b, c, e;
};
// The first fitting row wins, so 0xB000, which covers both NTSC rows, is set up as NTSC-M.
constexpr tvnorm tvnorms[] = {
    {0x20F, "PAL-BGHN", 0x14, 0x70, 0x49},   {0x10, "PAL-I", 0x14, 0x70, 0x4A},
    {0xE0, "PAL-DK", 0x14, 0x70, 0x4B},      {0x500, "PAL-M/Nc", 0x14, 0x30, 0x44},
    {0xD0000, "SECAM-BGH", 0x14, 0x10, 0x09}, {0x400000, "SECAM-L", 0x04, 0x10, 0x4B},
    {0x800000, "SECAM-L'", 0x84, 0x10, 0x53}, {0x320000, "SECAM-DK", 0x14, 0x70, 0x4B},
    {0x9000, "NTSC-M", 0x14, 0x30, 0x44},    {0x2000, "NTSC-M-JP", 0x14, 0x70, 0x40},
};
// The radio rows have no standard bits and are chosen directly by audio mode. They differ only in
// byte C: 0x90 is -6 dB gain without de-emphasis, 0x30 is 0 dB with 75.
constexpr tvnorm radio_stereo = {0, "Radio Stereo", 0x0C, 0x90, 0x3D};
constexpr tvnorm radio_mono = {0, "Radio Mono", 0x0C, 0x30, 0x3D};

tda9887_priv* priv_of(dvb_frontend* fe) { return static_cast<tda9887_priv*>(fe->analog_demod_priv); }

// Changes only the bytes in memory; the caller sends them. Where opposite flags are both set the
// later line wins: active beats inactive for a port, and intercarrier beats QSS.
void apply_config(tda9887_priv* p) {
    u8& b = p->data[1];
    u8& c = p->data[2];
    u8& e = p->data[3];
    const u32 w = p->config;
    if (w & TDA9887_PORT1_INACTIVE) b |= 0x40;
    if (w & TDA9887_PORT2_INACTIVE) b |= 0x80;
    if (w & TDA9887_QSS) b |= 0x04;
    if (w & TDA9887_INTERCARRIER) b &= ~0x04;
    if (w & TDA9887_PORT1_ACTIVE) b &= ~0x40;
    if (w & TDA9887_PORT2_ACTIVE) b &= ~0x80;
    if (w & TDA9887_AUTOMUTE) b |= 0x02;
    // Both de-emphasis bits are replaced together: 0x70 with the 75 setting becomes 0x10 and then
    // 0x30. With no setting the value from the table stays.
    switch (w & TDA9887_DEEMPHASIS_MASK) {
    case TDA9887_DEEMPHASIS_NONE: c &= ~0x60; break;
    case TDA9887_DEEMPHASIS_50: c = (c & ~0x60) | 0x60; break;
    case TDA9887_DEEMPHASIS_75: c = (c & ~0x60) | 0x20; break;
    default: break;
    }
    // Bits 8 to 12 of the word carry the level. If they hold 0x14, a byte C of 0x70 becomes 0x74,
    // which is +4 dB.
    if (w & TDA9887_TOP_SET) c = (c & ~0x1F) | ((w >> 8) & 0x1F);
    // 0xB000 is the sum of the two NTSC rows, 0x9000 and 0x2000, so other standards keep their
    // carrier mode.
    if ((w & TDA9887_INTERCARRIER_NTSC) && (p->std & 0xB000)) b &= ~0x04;
    if (w & TDA9887_GATING_18) e &= ~0x40;
    // Bits 2 to 4 of byte E mean a radio IF here but a video IF for television, so they may only
    // be changed in radio mode. The table's 0x3D becomes 0x25 for 41.3 MHz, and 0x05 with normal
    // gain as well.
    if (p->mode == TUNER_MODE_RADIO) {
        if (w & TDA9887_RIF_41_3) e = (e & ~0x1C) | 0x04;
        if (w & TDA9887_GAIN_NORMAL) e &= ~0x20;
    }
}

// What a write sets, field by field (debug 2 and above).
void dump_write(tda9887_priv* p) {
    static constexpr const char* const b_mode[] = {"positive AM TV", "FM radio", "negative FM TV", "reserved"};
    static constexpr const char* const carrier[] = {"4.5 MHz", "5.5 MHz", "6.0 MHz", "6.5 MHz / AM"};
    static constexpr const char* const vif[] = {"58.75 MHz", "45.75 MHz", "38.9 MHz", "38.0 MHz",
                                               "33.9 MHz",  "33.4 MHz",  "45.75 MHz + pin 13", "38.9 MHz + pin 13"};
    const tuner_i2c_props& i = p->h.i2c;
    const u8 b = p->data[1], c = p->data[2], e = p->data[3];
    tuner_info(i, "write: byte B 0x%02x\n", b);
    tuner_info(i, "  B0   video mode      : %s\n", b & 0x01 ? "video trap bypass" : "sound trap");
    tuner_info(i, "  B1   auto mute fm    : %s\n", b & 0x02 ? "yes" : "no");
    tuner_info(i, "  B2   carrier mode    : %s\n", b & 0x04 ? "QSS" : "Intercarrier");
    // A byte B of 0x14 gives index 2, negative FM TV; the 0x04 of SECAM-L gives 0, positive AM TV.
    tuner_info(i, "  B3-4 tv sound/radio  : %s\n", b_mode[(b >> 3) & 3]);
    tuner_info(i, "  B5   force mute audio: %s\n", b & 0x20 ? "yes" : "no");
    tuner_info(i, "  B6   output port 1   : %s\n", b & 0x40 ? "high (inactive)" : "low (active)");
    tuner_info(i, "  B7   output port 2   : %s\n", b & 0x80 ? "high (inactive)" : "low (active)");
    tuner_info(i, "write: byte C 0x%02x\n", c);
    // The field is offset by 16: 0x00 prints -16, 0x10 prints +0 and 0x1F prints +15.
    tuner_info(i, "  C0-4 top adjustment  : %s%d dB\n", (c & 0x1F) >= 0x10 ? "+" : "", (c & 0x1F) - 0x10);
    // Bit 5 switches de-emphasis on and bit 6 only selects the value, so bit 6 alone still prints
    // no.
    tuner_info(i, "  C5-6 de-emphasis     : %s\n", !(c & 0x20) ? "no" : c & 0x40 ? "50" : "75");
    tuner_info(i, "  C7   audio gain      : %s\n", c & 0x80 ? "-6" : "0");
    tuner_info(i, "write: byte E 0x%02x\n", e);
    tuner_info(i, "  E0-1 sound carrier   : %s\n", carrier[e & 3]);
    if (p->mode == TUNER_MODE_RADIO)
        tuner_info(i, "  E2-4 radio IF        : %s, FM AGC on AFC pin %s\n", e & 0x04 ? "41.3 MHz" : "10.7 MHz",
                   e & 0x08 ? "yes" : "no");
    else
        tuner_info(i, "  E2-4 video if        : %s\n", vif[(e >> 2) & 7]);
    tuner_info(i, "  E5   tuner gain      : %s\n", e & 0x20 ? "low" : "normal");
    tuner_info(i, "  E6   L gating        : %s\n", e & 0x40 ? "36%" : "18%");
    tuner_info(i, "  E7   vif agc output  : %s\n", e & 0x80 ? "on" : "off");
}

// The status byte a second after a write (debug above 2).
void dump_status(tda9887_priv* p) {
    const tuner_i2c_props& i = p->h.i2c;
    u8 st = 0;
    // Blocks the caller, so at this debug level every configuration takes a second longer.
    msleep(1000);
    int rc = tuner_i2c_xfer_recv(i, &st, 1);
    if (rc != 1) {
        tuner_info(i, "i2c i/o error: rc == %d (should be 1)\n", rc);
        return;
    }
    tuner_info(i, "read: 0x%02x\n", st);
    tuner_info(i, "  after power on : %s\n", st & 0x01 ? "yes" : "no");
    tuner_info(i, "  afc            : %d\n", (st >> 1) & 0x0F);
    tuner_info(i, "  fmif level     : %s\n", st & 0x20 ? "high" : "low");
    tuner_info(i, "  afc window     : %s\n", st & 0x40 ? "in" : "out");
    tuner_info(i, "  vfi level      : %s\n", st & 0x80 ? "high" : "low");
}

// Every change of mode, configuration or standby ends here. Later steps override earlier ones:
// table row, port defaults, board word, module parameters, then the standby mute. data[0] stays 0
// as the sub-address, so one four-byte write sets B, C and E.
void tda9887_configure(tda9887_priv* p) {
    memset(p->data, 0, sizeof(p->data));
    const tvnorm* norm = nullptr;
    if (p->mode == TUNER_MODE_RADIO) {
        norm = p->audmode == 0 ? &radio_mono : &radio_stereo;
    } else {
        for (const tvnorm& n : tvnorms)
            if (n.std & p->std) {
                norm = &n;
                break;
            }
    }
    if (!norm) {
        tuner_dbg(debug > 0, p->h.i2c, "Unsupported tvnorm entry - audio muted\n");
    } else {
        tuner_dbg(debug > 0, p->h.i2c, "configure for: %s\n", norm->name);
        p->data[1] = norm->b;
        p->data[2] = norm->c;
        p->data[3] = norm->e;
    }
    // Both ports start inactive whatever the table says. This has to come before apply_config, or
    // the active flags in the board word would be lost.
    p->data[1] |= 0xC0;
    apply_config(p);
    // Only 0 and 1 have an effect; the default -1 leaves the board's choice in place.
    if (port1 == 1) p->data[1] |= 0x40;
    if (port1 == 0) p->data[1] &= ~0x40;
    if (port2 == 1) p->data[1] |= 0x80;
    if (port2 == 0) p->data[1] &= ~0x80;
    if (qss == 1) p->data[1] |= 0x04;
    if (qss == 0) p->data[1] &= ~0x04;
    // Only values that fit the five-bit field are used, so -1 and 32 leave the level alone, while
    // 16 gives 0 dB.
    if (adjust >= 0 && adjust < 32) p->data[2] = (p->data[2] & ~0x1F) | static_cast<u8>(adjust);
    // Standby is just the forced audio mute; the rest of the setup is written as usual.
    if (p->standby) p->data[1] |= 0x20;
    tuner_dbg(debug > 0, p->h.i2c, "writing: b=0x%02x c=0x%02x e=0x%02x\n", p->data[1], p->data[2], p->data[3]);
    if (debug > 1) dump_write(p);
    int rc = tuner_i2c_xfer_send(p->h.i2c, p->data, 4);
    // A failed write is only logged. As all bytes are rebuilt and sent each time, the next call
    // does not depend on this one having worked.
    if (rc != 4) tuner_info(p->h.i2c, "i2c i/o error: rc == %d (should be 4)\n", rc);
    if (debug > 2) dump_status(p);
}

void tda9887_set_params(dvb_frontend* fe, analog_params* params) {
    tda9887_priv* p = priv_of(fe);
    p->standby = false;  // a tuning request wakes it from standby
    p->mode = params->mode;
    p->audmode = params->audmode;
    p->std = params->std;
    tda9887_configure(p);
}

// word must point to a u32, which is copied. The chip is written at once, and since standby is not
// touched a muted chip stays muted.
int tda9887_set_config(dvb_frontend* fe, void* word) {
    tda9887_priv* p = priv_of(fe);
    p->config = *static_cast<u32*>(word);
    tda9887_configure(p);
    return 0;
}

// Mode and standard are kept, so the chip stays set up for the last request while muted.
void tda9887_standby(dvb_frontend* fe) {
    tda9887_priv* p = priv_of(fe);
    p->standby = true;
    tda9887_configure(p);
}

// Indexed by a four-bit code whose upper half is positive: 0 is -12500, 7 is -187500, 8 jumps to
// 187500 and 15 is 12500, in steps of 25000.
constexpr s32 kAfc[16] = {-12500,  -37500,  -62500,  -87500,  -112500, -137500, -162500, -187500,
                          187500,  162500,  137500,  112500,  87500,   62500,   37500,   12500};

// Gives an offset only in radio mode; for television or after a failed read it is 0. A status byte
// of 0x06 has code 3, which gives -87500.
int tda9887_get_afc(dvb_frontend* fe, s32* afc) {
    tda9887_priv* p = priv_of(fe);
    *afc = 0;
    if (p->mode != TUNER_MODE_RADIO) return 0;
    u8 st;
    if (tuner_i2c_xfer_recv(p->h.i2c, &st, 1) == 1) *afc = kAfc[(st >> 1) & 0xF];
    return 0;
}

// Prints the bytes last prepared for the chip, without reading anything back.
void tda9887_tuner_status(dvb_frontend* fe) {
    tda9887_priv* p = priv_of(fe);
    tuner_info(p->h.i2c, "Data bytes: b=0x%02x c=0x%02x e=0x%02x\n", p->data[1], p->data[2], p->data[3]);
}

void tda9887_release(dvb_frontend* fe) {
    {
        mutex_guard g(&tda9887_list_mutex);
        hybrid_tuner_release(fe->analog_demod_priv);
    }
    fe->analog_demod_priv = nullptr;
}

constexpr analog_demod_ops tda9887_ops = {
    .info = "tda9887",
    .set_params = tda9887_set_params,
    .has_signal = nullptr,
    .get_afc = tda9887_get_afc,
    .tuner_status = tda9887_tuner_status,
    .standby = tda9887_standby,
    .release = tda9887_release,
    .i2c_gate_ctrl = nullptr,
    .set_config = tda9887_set_config,
};

}  // namespace

// Holds the list lock for the whole call, so two attaches cannot both create an instance for one
// chip. If none is returned, the frontend is left untouched.
extern "C" dvb_frontend* tda9887_attach(dvb_frontend* fe, i2c_adapter* adapter, u8 address) {
    mutex_guard g(&tda9887_list_mutex);
    void* out;
    hybrid_found found =
        hybrid_tuner_request(&hybrid_tuner_instance_list, sizeof(tda9887_priv), adapter, address, "tda9887", &out);
    if (found == hybrid_found::none) return nullptr;
    auto* p = static_cast<tda9887_priv*>(out);
    // Only a new instance starts in standby, so a configuration word set before the first tuning
    // request leaves the audio muted. An existing one keeps its current state.
    if (found == hybrid_found::created) {
        p->standby = true;
        tuner_info(p->h.i2c, "tda988[5/6/7] found\n");
    }
    fe->analog_demod_priv = p;
    fe->ops.analog_ops = tda9887_ops;
    return fe;
}
EXPORT_SYMBOL(tda9887_attach);
