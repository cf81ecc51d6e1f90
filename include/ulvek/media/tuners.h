// The tuner and analogue IF-demodulator drivers that bridge modules attach
// to a front end, and the records they share with them.
#pragma once

#include <ulvek/dvb/frontend.h>
#include <ulvek/i2c.h>
#include <ulvek/types.h>

// Analogue parameter modes.
enum : u32 { TUNER_MODE_RADIO = 1, TUNER_MODE_ANALOG_TV = 2, TUNER_MODE_DIGITAL_TV = 3 };

// Video standard bits the drivers look at.
constexpr u64 STD_PAL_BG = 0x7, STD_PAL_I = 0x10, STD_PAL_DK = 0xE0, STD_NTSC_M_JP = 0x2000, STD_MN = 0xB700,
              STD_SECAM_DK = 0x320000, STD_SECAM_L = 0x400000, STD_SECAM_LC = 0x800000, STD_ATSC = 0x3000000,
              STD_525_60 = 0xF900;

// ---- Simple PLL tuners ----

enum : u8 { TUNER_PARAM_RADIO = 0, TUNER_PARAM_PAL, TUNER_PARAM_SECAM, TUNER_PARAM_NTSC, TUNER_PARAM_DIGITAL };

// Bits of tuner_param_set::flags (signed 5-bit takeover points above bit 13).
enum : u32 {
    TP_BAND_FIRST_WHEN_LOWER = 1u << 0,
    TP_WITH_TDA9887 = 1u << 1,
    TP_FM_PORT1_SENSITIVE = 1u << 2,
    TP_FM_PORT2_SENSITIVE = 1u << 3,
    TP_FM_NORMAL_GAIN = 1u << 4,
    TP_INTERCARRIER = 1u << 5,
    TP_PORT1_ON = 1u << 6,
    TP_PORT2_ON = 1u << 7,
    TP_PORT1_FLIP_SECAM_LC = 1u << 8,
    TP_PORT2_FLIP_SECAM_LC = 1u << 9,
    TP_PORT1_FM_MONO = 1u << 10,
    TP_PLL_GATING_18 = 1u << 11,
};
constexpr u32 tp_radio_if(u32 v) { return v << 12; }
constexpr u32 tp_top(int low, int mid, int high) {
    return (u32(low) & 0x1F) << 14 | (u32(mid) & 0x1F) << 19 | (u32(high) & 0x1F) << 24;
}
constexpr u16 tp_top_secam(int low, int mid, int high) {
    return static_cast<u16>((u32(low) & 0x1F) | (u32(mid) & 0x1F) << 5 | (u32(high) & 0x1F) << 10);
}

struct tuner_band {
    u16 limit;  // 62.5 kHz units: the band's highest frequency
    u8 control;
    u8 bandswitch;
};

struct tuner_param_set {
    u8 type;
    u32 flags;
    u16 top_secam;
    u16 dtv_if;  // 62.5 kHz units
    u8 band_count;
    const tuner_band* bands;
};

struct tuner_model {
    const char* name;
    u8 set_count;
    const tuner_param_set* sets;
    u16 min, max;  // 62.5 kHz units
    u32 step_hz;
    const u8* init_bytes;   // length byte, then the bytes
    const u8* sleep_bytes;
};

// The TDA9887 configuration word travels to an adapter's clients with
// this command and record.
constexpr unsigned TUNER_SET_CONFIG = 0x8008645C;
constexpr unsigned TUNER_TDA9887 = 74;
struct tuner_setup_config {
    unsigned tuner;
    void* priv;
};

extern "C" {
extern const tuner_model tuners[];
extern const unsigned tuner_count;
dvb_frontend* simple_tuner_attach(dvb_frontend* fe, i2c_adapter* adapter, u8 address, unsigned type);

// ---- TDA9885/6/7 ----
dvb_frontend* tda9887_attach(dvb_frontend* fe, i2c_adapter* adapter, u8 address);
}

// Bits of the TDA9887 configuration word.
enum : u32 {
    TDA9887_PORT1_INACTIVE = 0x2,
    TDA9887_PORT2_INACTIVE = 0x4,
    TDA9887_QSS = 0x8,
    TDA9887_INTERCARRIER = 0x10,
    TDA9887_PORT1_ACTIVE = 0x20,
    TDA9887_PORT2_ACTIVE = 0x40,
    TDA9887_INTERCARRIER_NTSC = 0x80,
    TDA9887_TOP_SET = 0x2000,
    TDA9887_DEEMPHASIS_MASK = 0x30000,
    TDA9887_DEEMPHASIS_NONE = 0x10000,
    TDA9887_DEEMPHASIS_50 = 0x20000,
    TDA9887_DEEMPHASIS_75 = 0x30000,
    TDA9887_AUTOMUTE = 0x40000,
    TDA9887_GATING_18 = 0x80000,
    TDA9887_GAIN_NORMAL = 0x100000,
    TDA9887_RIF_41_3 = 0x200000,
};
constexpr u32 tda9887_top(int v) { return TDA9887_TOP_SET | (u32(v) & 0x1F) << 8; }

// ---- TEA5767 / TEA5761 ----
enum : u32 { TEA5767_LOW_LO_32768 = 0, TEA5767_HIGH_LO_32768 = 1, TEA5767_LOW_LO_13MHZ = 2, TEA5767_HIGH_LO_13MHZ = 3 };
// One-bit flags from bit 0 of the first word up, as bridges hand them in.
struct tea5767_settings {
    u32 port1_high : 1;
    u32 port2_high : 1;
    u32 high_cut : 1;
    u32 stereo_noise_cancel : 1;
    u32 soft_mute : 1;
    u32 japan_band : 1;
    u32 deemphasis_75 : 1;
    u32 pll_ref_13mhz : 1;
    u32 : 24;
    u32 xtal;
};
static_assert(sizeof(tea5767_settings) == 8);

// ---- MC44S803 ----
struct mc44s803_bridge_config {
    u8 i2c_address;
    u8 dig_out;  // bit 0: output select
};

extern "C" {
int tea5767_autodetection(i2c_adapter* adapter, u8 address);
dvb_frontend* tea5767_attach(dvb_frontend* fe, i2c_adapter* adapter, u8 address);
int tea5761_autodetection(i2c_adapter* adapter, u8 address);
dvb_frontend* tea5761_attach(dvb_frontend* fe, i2c_adapter* adapter, u8 address);
dvb_frontend* mc44s803_attach(dvb_frontend* fe, i2c_adapter* adapter, const mc44s803_bridge_config* config);
dvb_frontend* microtune_attach(dvb_frontend* fe, i2c_adapter* adapter, u8 address);
}

// ---- TDA8275 / TDA8275A ----
struct tda827x_config {
    int (*init)(dvb_frontend* fe);
    int (*sleep)(dvb_frontend* fe);
    int config;       // LNA: 0 none, 1 TDA8290 GPIO high = on, 2 high = off, 3 board callback
    int switch_addr;  // the TDA8290 carrying the LNA switch
    void (*agcf)(dvb_frontend* fe);
};

// ---- TDA8290 / TDA8295 ----
struct tda829x_config {
    int lna_cfg;
    int probe_tuner;  // 0: find the tuner behind the gate
    int no_i2c_gate;
    const void* tda18271_std_map;
};

// The component and commands of the bridge callback a tuner uses.
enum : int { DVB_FRONTEND_COMPONENT_TUNER = 0 };

extern "C" {
dvb_frontend* tda827x_attach(dvb_frontend* fe, int address, i2c_adapter* adapter, tda827x_config* config);
int tda829x_probe(i2c_adapter* adapter, u8 address);
dvb_frontend* tda829x_attach(dvb_frontend* fe, i2c_adapter* adapter, u8 address, const tda829x_config* config);
}

// ---- XC5000 / XC5000C ----
enum : int { XC5000A = 1, XC5000C = 2 };
enum : u8 { XC5000_RADIO_NOT_CONFIGURED = 0, XC5000_RADIO_FM1 = 1, XC5000_RADIO_FM2 = 2, XC5000_RADIO_FM1_MONO = 3 };
// The bridge's reset command through the front end's callback.
enum : int { XC5000_TUNER_RESET = 0 };
struct xc5000_bridge_config {
    u8 i2c_address;
    u32 if_khz;
    u8 radio_input;
    u16 xtal_khz;
    u16 output_amp;
    int chip_id;
};

extern "C" dvb_frontend* xc5000_attach(dvb_frontend* fe, i2c_adapter* adapter, const xc5000_bridge_config* cfg);

// ---- XC2028 / XC3028 ----
enum : int { XC2028_TUNER_RESET = 0, XC2028_RESET_CLK = 1, XC2028_I2C_FLUSH = 2 };
struct xc2028_settings {
    const char* firmware_file;
    int max_write_len;
    int delay_ms;
    u32 scode_table;
    // One 32-bit word of flags, from bit 0 up.
    u32 mts : 1;
    u32 input1 : 1;
    u32 vhf_bw7 : 1;          // the last 7 MHz tune was below 470 MHz
    u32 uhf_bw8 : 1;          // the last 8 MHz tune was at or above 470 MHz
    u32 no_power_mgmt : 1;    // never power the chip down
    u32 read_unreliable : 1;  // do not trust the version read back
    unsigned demod_if;        // kHz
    unsigned demod_type : 2;
};
struct xc2028_attach_config {
    i2c_adapter* adapter;
    u8 address;
    xc2028_settings* settings;
};
extern "C" dvb_frontend* xc2028_attach(dvb_frontend* fe, const xc2028_attach_config* cfg);

// ---- TDA18271 ----
// One word per standard: IF kHz (15-0), AGC mode (17-16), standard
// (20-18), FM bit (21), IF level (24-22), RF AGC take-over (31-25).
struct tda18271_std_map {
    u32 item[15];
};
enum : int { TDA18271_MASTER = 0, TDA18271_SLAVE = 1 };
enum : int { TDA18271_GATE_AUTO = 0, TDA18271_GATE_ANALOG = 1, TDA18271_GATE_DIGITAL = 2 };
enum : unsigned { TDA18271_RF_CAL_ON_STARTUP = 1, TDA18271_DELAY_CAL = 2 };
struct tda18271_bridge_config {
    const tda18271_std_map* std_map;
    int role;
    int gate;
    int output_opt;  // bit 0: loop-through off in standby, bit 1: crystal output off
    int small_i2c;   // write limit: 3, 8, 16, else the whole range
    unsigned flags;
    unsigned config;  // AGC: 0 none, 3 the bridge callback switches the LNA
};
constexpr u32 tda18271_std(u32 if_khz, u32 agc, u32 std, u32 fm, u32 if_lvl, u32 top) {
    return (if_khz & 0xFFFF) | (agc & 3) << 16 | (std & 7) << 18 | (fm & 1) << 21 | (if_lvl & 7) << 22 |
           (top & 0x7F) << 25;
}
extern "C" dvb_frontend* tda18271_attach(dvb_frontend* fe, u8 addr, i2c_adapter* adapter,
                                         const tda18271_bridge_config* cfg);

// ---- XC4000 / XC4100 ----
// The bridge's reset command is XC5000_TUNER_RESET, through the same callback.
struct xc4000_bridge_config {
    u8 i2c_address;
    u8 default_pm;    // power the chip down at sleep
    u8 dvb_amplitude;  // register 0x10 for digital reception; 0: leave it
    u8 set_smoothedcvbs;  // write 1 to register 0x0E at every tuning
    u32 if_khz;        // digital IF; 0: keep the instance's settings
};
extern "C" dvb_frontend* xc4000_attach(dvb_frontend* fe, i2c_adapter* adapter, const xc4000_bridge_config* cfg);
