// Test module: a bridge that attaches each tuner driver, through the
// front end's tuner operations, to a test adapter and drives a table of
// tune requests. The test adapter passes every transfer on to a BSC bus
// (parameter bus) and counts its messages and bytes; the simulated chips
// on that bus log the traffic, which the test holds against the bytes it
// expects. Parameter suite: "traffic" (the tune tables) or "faults"
// (chips that refuse, stall or answer garbage). Each check prints
// "tuners: ok WHAT" or "tuners: FAILED WHAT ..."; the last line counts
// them; "tuners: figure ..." lines give messages, bytes and virtual time
// per tune.
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/firmware.h>
#include <ulvek/i2c.h>
#include <ulvek/media/tuners.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

namespace {

constinit int bus;
module_param(bus, int, 0444);
MODULE_PARM_DESC(bus, "BSC bus the test adapter passes transfers on to");
constinit char* suite;
module_param(suite, charp, 0444);
MODULE_PARM_DESC(suite, "tests to run at load: traffic or faults");

// A test adapter per BSC bus: each passes its transfers on to the bus.
constexpr int kBuses = 3;
struct test_bus {
    i2c_adapter adapter;
    i2c_adapter* parent;
};
constinit test_bus test_buses[kBuses];
constinit unsigned messages, bytes;
constinit int passed, failed;

int forward_xfer(i2c_adapter* a, i2c_segment* segs, int count) {
    messages += static_cast<unsigned>(count);
    for (int i = 0; i < count; ++i) bytes += segs[i].length;
    return i2c_transfer(static_cast<test_bus*>(a->ops_data)->parent, segs, count);
}
u32 forward_functionality(i2c_adapter*) { return FUNC_I2C; }
const i2c_xfer_ops forward_ops = {.master_xfer = forward_xfer, .smbus_xfer = nullptr,
                                  .functionality = forward_functionality};

void report(bool ok, const char* what, const char* detail = "") {
    if (ok) ++passed, pr_info("tuners: ok %s\n", what);
    else ++failed, pr_info("tuners: FAILED %s%s\n", what, detail);
}
void check(bool ok, const char* what) { report(ok, what); }
void expect(const char* what, long got, long want) {
    char detail[64];
    snprintf(detail, sizeof(detail), ": got %ld (0x%lx), want %ld (0x%lx)", got, got, want, want);
    report(got == want, what, detail);
}

// The front end the tuners are attached to; its I2C gate only counts.
constinit dvb_frontend fe;
constinit int gate_opens, gate_closes;
int gate_ctrl(dvb_frontend*, int enable) {
    ++(enable ? gate_opens : gate_closes);
    return 0;
}

void reset_fe() {
    memset(&fe, 0, sizeof(fe));
    fe.ops.i2c_gate_ctrl = gate_ctrl;
    gate_opens = gate_closes = 0;
}

// One measured operation: its figures line.
struct measure {
    const char* what;
    unsigned m0 = messages, b0 = bytes;
    s64 t0 = ktime_get();
    explicit measure(const char* w) : what(w) {}
    ~measure() {
        // A tune takes well under 4 s: its nanoseconds fit 32 bits.
        pr_info("tuners: figure %s: %u messages, %u bytes, %u us\n", what, messages - m0, bytes - b0,
                static_cast<u32>(ktime_get() - t0) / 1000);
    }
};

analog_params tv(u32 units, u64 std) { return {units, TUNER_MODE_ANALOG_TV, 1, std}; }
analog_params radio(u32 units, u32 audmode) { return {units, TUNER_MODE_RADIO, audmode, 0}; }

int tune(const char* what, analog_params p) {
    measure m(what);
    return fe.ops.tuner_ops.set_analog_params(&fe, &p);
}

// The analogue tuner core's stand-in: a client on the test adapter that
// takes the demodulator's configuration word from the tuner and hands it
// to the demodulator of the analogue front end.
constinit dvb_frontend analog_fe;
constinit u32 last_config;
int tuner_core_command(i2c_client*, unsigned cmd, void* arg) {
    if (cmd != TUNER_SET_CONFIG) return -EINVAL;
    auto* cfg = static_cast<tuner_setup_config*>(arg);
    if (cfg->tuner != TUNER_TDA9887) return 0;
    last_config = *static_cast<u32*>(cfg->priv);
    if (analog_fe.ops.analog_ops.set_config) analog_fe.ops.analog_ops.set_config(&analog_fe, cfg->priv);
    return 0;
}
int tuner_core_probe(i2c_client*, const i2c_id_entry*) { return 0; }
int tuner_core_remove(i2c_client*) { return 0; }
const i2c_id_entry tuner_core_ids[] = {{"tuner", 0}, {"", 0}};
constinit i2c_driver tuner_core_driver = {
    .class_ = 0, .attach_adapter = nullptr, .probe = tuner_core_probe, .remove = tuner_core_remove,
    .shutdown = nullptr, .alert = nullptr, .command = tuner_core_command, .driver = {.name = "tuner-core-test"},
    .id_table = tuner_core_ids, .detect = nullptr, .address_list = nullptr, .detected_clients = {},
};
constinit i2c_client* tuner_core_client;

// ---- The traffic suite: the tables of tune requests ----

void simple_tuners(i2c_adapter* a) {
    u32 f = 0, st = 0;
    // Row 0: the picture carrier plus the 38.9 MHz IF in 62.5 kHz steps.
    reset_fe();
    check(simple_tuner_attach(&fe, a, 0x60, 0) == &fe, "simple row 0 attaches");
    expect("simple row 0 PAL 471.25 MHz", tune("simple tv", tv(7540, STD_PAL_BG)), 0);
    fe.ops.tuner_ops.get_frequency(&fe, &f);
    expect("simple row 0 frequency", f, 471250000);
    expect("simple row 0 above the top band", tune("simple tv clamped", tv(16500, STD_PAL_BG)), 0);
    expect("simple status read", fe.ops.tuner_ops.get_status(&fe, &st), 0);
    expect("simple status locked, mono", st, 1);
    expect("simple rf strength outside radio", fe.ops.tuner_ops.get_rf_strength(&fe, nullptr), -EINVAL);
    fe.ops.tuner_ops.release(&fe);
    check(!fe.tuner_priv, "simple release clears the tuner data");

    // Row 38 with the TDA9887 beside it: the bridge sets the demodulator's
    // standard, then the tuner sends it the configuration word.
    reset_fe();
    analog_fe = {};
    check(tda9887_attach(&analog_fe, a, 0x43) == &analog_fe, "tda9887 attaches");
    check(simple_tuner_attach(&fe, a, 0x60, 38) == &fe, "simple row 38 attaches");
    analog_params p = tv(4000, STD_PAL_BG);
    analog_fe.ops.analog_ops.set_params(&analog_fe, &p);
    expect("simple row 38 TV 250 MHz", tune("simple tv + tda9887 word", p), 0);
    expect("row 38 word: ports active, takeover point -2 dB", last_config, 0x2E60);
    p = tv(2000, STD_PAL_BG);
    analog_fe.ops.analog_ops.set_params(&analog_fe, &p);
    expect("simple row 38 downward: control first", tune("simple tv down", p), 0);
    expect("row 38 word in the low band", last_config, 0x60);
    p = radio(1600000, 1);
    analog_fe.ops.analog_ops.set_params(&analog_fe, &p);
    expect("simple row 38 FM 100 MHz", tune("simple radio", p), 0);
    expect("row 38 radio word: port 2 only", last_config, 0x40);
    fe.ops.tuner_ops.get_frequency(&fe, &f);
    expect("simple radio frequency", f, 100000000);
    u16 strength = 1;
    expect("simple rf strength in radio", fe.ops.tuner_ops.get_rf_strength(&fe, &strength), 0);
    expect("simple rf strength of status 0x40", strength, 0);
    fe.ops.tuner_ops.release(&fe);

    // Row 63: init and sleep strings and the digital divider.
    reset_fe();
    check(simple_tuner_attach(&fe, a, 0x60, 63) == &fe, "simple row 63 attaches");
    expect("simple row 63 init", fe.ops.tuner_ops.init(&fe), 0);
    fe.dtv_property_cache.frequency = 474000000;
    fe.dtv_property_cache.bandwidth_hz = 8000000;
    {
        measure m("simple digital");
        expect("simple row 63 digital 474 MHz", fe.ops.tuner_ops.set_params(&fe), 0);
    }
    fe.ops.tuner_ops.get_frequency(&fe, &f);
    expect("simple digital tuned frequency", f, 3061u * 166667 - 578 * 62500);
    u8 regs[5] = {};
    expect("simple calc_regs", fe.ops.tuner_ops.calc_regs(&fe, regs, 5), 5);
    expect("simple calc_regs bytes", regs[0] << 24 | regs[1] << 16 | regs[2] << 8 | regs[3], 0x600BF5BC);
    expect("simple calc_regs band byte", regs[4], 0x4C);
    expect("simple calc_regs short buffer", fe.ops.tuner_ops.calc_regs(&fe, regs, 4), -EINVAL);
    expect("simple row 63 sleep", fe.ops.tuner_ops.sleep(&fe), 0);
    fe.ops.tuner_ops.release(&fe);
    // Row 0 has no step: not a digital tuner.
    reset_fe();
    simple_tuner_attach(&fe, a, 0x60, 0);
    expect("simple digital on an analogue row", fe.ops.tuner_ops.set_params(&fe), -EINVAL);
    fe.ops.tuner_ops.release(&fe);
    check(simple_tuner_attach(&fe, a, 0x60, 92) == nullptr, "simple type past the table refused");
}

void tda9887(i2c_adapter*) {
    // analog_fe still holds the instance from the simple tuner's table.
    u32 word = TDA9887_PORT1_ACTIVE | tda9887_top(16 - 2);
    analog_fe.ops.analog_ops.set_config(&analog_fe, &word);
    analog_params p = tv(0, STD_PAL_I);
    {
        measure m("tda9887 tv");
        analog_fe.ops.analog_ops.set_params(&analog_fe, &p);
    }
    word = TDA9887_RIF_41_3;
    analog_fe.ops.analog_ops.set_config(&analog_fe, &word);
    p = radio(1600000, 0);
    analog_fe.ops.analog_ops.set_params(&analog_fe, &p);
    s32 afc = 0;
    expect("tda9887 afc", analog_fe.ops.analog_ops.get_afc(&analog_fe, &afc), 0);
    expect("tda9887 afc of status 0x06", afc, -87500);
    word = 0;
    analog_fe.ops.analog_ops.set_config(&analog_fe, &word);
    p = tv(0, 0);
    analog_fe.ops.analog_ops.set_params(&analog_fe, &p);
    analog_fe.ops.analog_ops.standby(&analog_fe);
    analog_fe.ops.analog_ops.release(&analog_fe);
    check(!analog_fe.analog_demod_priv, "tda9887 release clears the demodulator data");
}

void tea5767(i2c_adapter* a) {
    reset_fe();
    expect("tea5767 detected", tea5767_autodetection(a, 0x61), 0);
    check(tea5767_attach(&fe, a, 0x61) == &fe, "tea5767 attaches");
    expect("tea5767 100 MHz stereo", tune("tea5767 radio", radio(1600000, 1)), 0);
    u32 st = 0, f = 0;
    u16 level = 0;
    expect("tea5767 status", fe.ops.tuner_ops.get_status(&fe, &st), 0);
    expect("tea5767 locked and stereo", st, 3);
    fe.ops.tuner_ops.get_rf_strength(&fe, &level);
    expect("tea5767 level", level, 0xA000);
    fe.ops.tuner_ops.get_frequency(&fe, &f);
    expect("tea5767 frequency", f, 100000000);
    expect("tea5767 mono", tune("tea5767 radio mono", radio(1600000, 0)), 0);
    expect("tea5767 standby", fe.ops.tuner_ops.sleep(&fe), 0);
    // 13 MHz crystal, high side: the divider in 50 kHz steps.
    tea5767_settings s = {};
    s.port1_high = s.pll_ref_13mhz = 1;
    s.xtal = TEA5767_HIGH_LO_13MHZ;
    u32 word;
    memcpy(&word, &s, sizeof(word));
    expect("tea5767 flags sit from bit 0 up", word, 0x81u);
    fe.ops.tuner_ops.set_config(&fe, &s);
    expect("tea5767 13 MHz crystal", tune("tea5767 radio 13 MHz", radio(1600000, 1)), 0);
    fe.ops.tuner_ops.release(&fe);
    expect("a silent address is no tea5767", tea5767_autodetection(a, 0x70), -EINVAL);
}

void tea5761(i2c_adapter* a) {
    reset_fe();
    check(tea5761_attach(&fe, a, 0x10) == &fe, "tea5761 attaches");
    expect("tea5761 100 MHz", tune("tea5761 radio", radio(1600000, 1)), 0);
    u32 st = 0, f = 0;
    expect("tea5761 status", fe.ops.tuner_ops.get_status(&fe, &st), 0);
    expect("tea5761 locked and stereo", st, 3);
    expect("tea5761 sleep", fe.ops.tuner_ops.sleep(&fe), 0);
    fe.ops.tuner_ops.get_frequency(&fe, &f);
    expect("tea5761 sleep keeps the frequency", f, 100000000);
    fe.ops.tuner_ops.release(&fe);
    check(tea5761_attach(&fe, a, 0x11) == nullptr, "a TEA5767 id is no tea5761");
}

void mc44s803(i2c_adapter* a) {
    reset_fe();
    mc44s803_bridge_config cfg = {0x62, 1};
    check(mc44s803_attach(&fe, a, &cfg) == &fe, "mc44s803 attaches");
    expect("mc44s803 init", fe.ops.tuner_ops.init(&fe), 0);
    fe.dtv_property_cache.frequency = 474000000;
    {
        measure m("mc44s803 digital");
        expect("mc44s803 474 MHz", fe.ops.tuner_ops.set_params(&fe), 0);
    }
    u32 f = 0;
    fe.ops.tuner_ops.get_if_frequency(&fe, &f);
    expect("mc44s803 IF", f, 36125000);
    expect("mc44s803 gate balanced", gate_opens - gate_closes, 0);
    fe.ops.tuner_ops.release(&fe);
    reset_fe();
    cfg.i2c_address = 0x66;
    check(mc44s803_attach(&fe, a, &cfg) == nullptr, "mc44s803 id 0x13 refused");
    check(!fe.ops.tuner_ops.set_params && !fe.tuner_priv, "refused mc44s803 leaves no tuner operations");
}

void microtune(i2c_adapter* a) {
    reset_fe();
    check(microtune_attach(&fe, a, 0x63) == &fe, "mt2032 attaches");
    expect("mt2032 name", strcmp(fe.ops.tuner_ops.info.name, "MT2032"), 0);
    expect("mt2032 PAL 175.25 MHz", tune("mt2032 tv", tv(2804, STD_PAL_BG)), 0);
    u32 f = 0;
    fe.ops.tuner_ops.get_frequency(&fe, &f);
    expect("mt2032 frequency", f, 175250000);
    expect("mt2032 out of range", tune("mt2032 out of range", tv(15520, STD_PAL_BG)), -EINVAL);
    fe.ops.tuner_ops.get_frequency(&fe, &f);
    expect("mt2032 out of range keeps the frequency", f, 175250000);
    fe.ops.tuner_ops.release(&fe);
    // PLLs that never lock and a VCO report asking for a lower select each
    // time (expected/mt2032-unlocked.log: the second pass goes one lower
    // again).
    reset_fe();
    check(microtune_attach(&fe, a, 0x67) == &fe, "mt2032 (no lock) attaches");
    expect("mt2032 PAL 175.25 MHz without lock", tune("mt2032 tv no lock", tv(2804, STD_PAL_BG)), 0);
    fe.ops.tuner_ops.release(&fe);

    reset_fe();
    check(microtune_attach(&fe, a, 0x64) == &fe, "mt2050 attaches");
    expect("mt2050 PAL 175.25 MHz", tune("mt2050 tv", tv(2804, STD_PAL_BG)), 0);
    expect("mt2050 FM 100 MHz", tune("mt2050 radio", radio(1600000, 1)), 0);
    fe.ops.tuner_ops.release(&fe);

    reset_fe();
    check(microtune_attach(&fe, a, 0x65) == nullptr && !fe.tuner_priv, "mt2030 refused");
}

// The TDA8290 with a TDA8275A behind its bridge on bus 2 (0x61 answers
// with the bridge open too); the TDA8295 with a TDA8275 on bus 1.
void tda829x(i2c_adapter* bus2, i2c_adapter* bus1) {
    expect("tda829x probe", tda829x_probe(bus2, 0x4b), 0);
    expect("a TDA9887 is no tda829x", tda829x_probe(bus1, 0x43), -ENODEV);
    reset_fe();
    const tda829x_config lna1 = {1, 0, 0, nullptr};
    check(tda829x_attach(&fe, bus2, 0x4b, &lna1) == &fe, "tda8290 attaches with its tuner");
    expect("tda8290+75a", strcmp(fe.ops.analog_ops.info, "tda8290+75a"), 0);
    expect("tda8275a found at 0x60", strcmp(fe.ops.tuner_ops.info.name, "Philips TDA827XA"), 0);
    analog_params p = tv(7540, STD_PAL_BG);
    {
        measure m("tda8290+75a tv");
        fe.ops.analog_ops.set_params(&fe, &p);
    }
    u16 signal = 0;
    fe.ops.analog_ops.has_signal(&fe, &signal);
    expect("tda8290 signal", signal, 65535);
    fe.dtv_property_cache.frequency = 474000000;
    fe.dtv_property_cache.bandwidth_hz = 8000000;
    fe.dtv_property_cache.delivery_system = 3;
    {
        // The digital path reaches the tuner through the demodulator's
        // bridge, which the board closes around it.
        measure m("tda8275a digital");
        fe.ops.analog_ops.i2c_gate_ctrl(&fe, 1);
        expect("tda8275a digital 474 MHz", fe.ops.tuner_ops.set_params(&fe), 0);
        fe.ops.analog_ops.i2c_gate_ctrl(&fe, 0);
    }
    fe.ops.analog_ops.standby(&fe);
    fe.ops.analog_ops.release(&fe);
    check(!fe.tuner_priv && !fe.analog_demod_priv, "tda8290 release takes the tuner with it");

    reset_fe();
    check(tda829x_attach(&fe, bus1, 0x4b, nullptr) == &fe, "tda8295 attaches with its tuner");
    expect("tda8295+75", strcmp(fe.ops.analog_ops.info, "tda8295+75"), 0);
    p = radio(1600000, 1);
    {
        measure m("tda8295+75 radio");
        fe.ops.analog_ops.set_params(&fe, &p);
    }
    u32 f = 0;
    fe.ops.tuner_ops.get_frequency(&fe, &f);
    expect("tda8275 radio frequency (caller's units)", f, 1600000);
    fe.ops.analog_ops.standby(&fe);
    fe.ops.analog_ops.release(&fe);
}

// The TDA18271s on bus 0: a C2 at 0x68 written in 8-byte chunks, a C1 at
// 0x69. Their registers 0x00-0x0F read back as the chip holds them.
void chip_regs16(i2c_adapter* a, u8 addr, u8* out) {
    u8 zero = 0;
    i2c_segment segs[2] = {{addr, 0, 1, &zero}, {addr, SEG_READ, 16, out}};
    i2c_transfer(a, segs, 2);
}

void tda18271(i2c_adapter* a) {
    reset_fe();
    const tda18271_bridge_config c2 = {nullptr, TDA18271_MASTER, TDA18271_GATE_DIGITAL, 0, 8, 0, 0};
    {
        measure m("tda18271 c2 attach");
        check(tda18271_attach(&fe, 0x68, a, &c2) == &fe, "tda18271 c2 attaches");
    }
    expect("tda18271 name", strcmp(fe.ops.tuner_ops.info.name, "NXP TDA18271HD"), 0);
    u8 r[16] = {};
    chip_regs16(a, 0x68, r);
    expect("tda18271 attach leaves standby", r[5] & 0xE0, 0x80);
    property_cache& c = fe.dtv_property_cache;
    c.delivery_system = 3;
    c.frequency = 470000000;
    c.bandwidth_hz = 8000000;
    {
        measure m("tda18271 c2 digital, RF calibration first");
        expect("tda18271 DVB-T 8 MHz 470 MHz", fe.ops.tuner_ops.set_params(&fe), 0);
    }
    // N = 470 MHz + the 4 MHz IF: post-divider 0x20 (digital bit set),
    // divider 16 x 474000 x 128 / 125 = 0x768000.
    chip_regs16(a, 0x68, r);
    expect("tda18271 main divider", r[12] << 24 | r[13] << 16 | r[14] << 8 | r[15], 0xA0768000);
    expect("tda18271 channel: AGC 3, std 5, out of standby", r[5], 0x1D);
    u32 f = 0;
    fe.ops.tuner_ops.get_if_frequency(&fe, &f);
    expect("tda18271 dvbt 8 IF", f, 4000000);
    fe.ops.tuner_ops.get_bandwidth(&fe, &f);
    expect("tda18271 bandwidth", f, 8000000);
    {
        measure m("tda18271 c2 digital");
        c.delivery_system = 1;
        c.bandwidth_hz = 0;
        expect("tda18271 DVB-C without a bandwidth", fe.ops.tuner_ops.set_params(&fe), 0);
    }
    fe.ops.tuner_ops.get_if_frequency(&fe, &f);
    expect("tda18271 DVB-C bandwidth 0 is qam 6", f, 4000000);
    c.delivery_system = 5;
    expect("tda18271 DVB-S refused", fe.ops.tuner_ops.set_params(&fe), -EINVAL);
    expect("tda18271 standard without a known bit", tune("tda18271 c2 tv", tv(7540, 0)), 0);
    fe.ops.tuner_ops.get_if_frequency(&fe, &f);
    expect("tda18271 unknown standard tunes as atv i", f, 7250000);
    fe.ops.tuner_ops.get_frequency(&fe, &f);
    expect("tda18271 analogue frequency in Hz", f, 471250000);
    expect("tda18271 FM 100 MHz", tune("tda18271 c2 radio", radio(1600000, 1)), 0);
    fe.ops.tuner_ops.get_if_frequency(&fe, &f);
    expect("tda18271 fm IF", f, 1250000);

    // A second front end on the same chip asking for the analogue gate
    // keeps the first one's (digital) gate: its sleep opens fe2's gate.
    dvb_frontend fe2 = {};
    fe2.ops.i2c_gate_ctrl = gate_ctrl;
    const tda18271_bridge_config analog = {nullptr, TDA18271_MASTER, TDA18271_GATE_ANALOG, 3, 0, 0, 0};
    check(tda18271_attach(&fe2, 0x68, a, &analog) == &fe2 && fe2.tuner_priv == fe.tuner_priv,
          "tda18271 second front end shares the instance");
    const int opens = gate_opens;
    expect("tda18271 sleep", fe2.ops.tuner_ops.sleep(&fe2), 0);
    expect("tda18271 shared instance kept the digital gate", gate_opens - opens, 1);
    chip_regs16(a, 0x68, r);
    expect("tda18271 standby with both outputs off", r[5] & 0xE0, 0xE0);
    fe2.ops.tuner_ops.release(&fe2);
    fe.ops.tuner_ops.release(&fe);
    check(!fe.tuner_priv, "tda18271 release");
    expect("tda18271 gate balanced", gate_opens - gate_closes, 0);

    // C1: its own standards and the tracking-filter sequence; a bridge's
    // item replaces the default.
    reset_fe();
    tda18271_std_map custom = {};
    custom.item[1] /* atv b */ = tda18271_std(5000, 1, 6, 0, 0, 0x2C);
    const tda18271_bridge_config c1 = {&custom, TDA18271_MASTER, TDA18271_GATE_DIGITAL, 0, 16, 0, 0};
    check(tda18271_attach(&fe, 0x69, a, &c1) == &fe, "tda18271 c1 attaches");
    expect("tda18271 c1 PAL-B", tune("tda18271 c1 tv", tv(7540, STD_PAL_BG)), 0);
    fe.ops.tuner_ops.get_if_frequency(&fe, &f);
    expect("tda18271 c1 custom atv b IF", f, 5000000);
    chip_regs16(a, 0x69, r);
    // N = 471.25 + 5 MHz: entry 493000:28/10, 16 x 476250 x 128 / 125.
    expect("tda18271 c1 analogue main divider", r[12] << 24 | r[13] << 16 | r[14] << 8 | r[15],
           0x28 << 24 | (16u * 476250 * 128 / 125));
    c.delivery_system = 3;
    c.frequency = 474000000;
    c.bandwidth_hz = 7000000;
    expect("tda18271 c1 DVB-T 7 MHz", fe.ops.tuner_ops.set_params(&fe), 0);
    fe.ops.tuner_ops.get_if_frequency(&fe, &f);
    expect("tda18271 c1 dvbt 7 IF", f, 3800000);
    fe.ops.tuner_ops.release(&fe);
    check(tda18271_attach(&fe, 0x6a, a, &c1) == nullptr && !fe.tuner_priv, "tda18271 no chip: refused");
}

// A TDA8290 at 0x4a on bus 2 with a TDA18271 behind its bridge.
void tda8290_18271(i2c_adapter* bus2) {
    reset_fe();
    const bool attached = tda829x_attach(&fe, bus2, 0x4a, nullptr) == &fe;
    check(attached, "tda8290 attaches its TDA18271");
    if (!attached) return;
    expect("tda8290+18271", strcmp(fe.ops.analog_ops.info, "tda8290+18271"), 0);
    expect("tda18271 behind the bridge", strcmp(fe.ops.tuner_ops.info.name, "NXP TDA18271HD"), 0);
    analog_params p = tv(7540, STD_PAL_BG);
    {
        measure m("tda8290+18271 tv");
        fe.ops.analog_ops.set_params(&fe, &p);
    }
    u32 f = 0;
    fe.ops.tuner_ops.get_frequency(&fe, &f);
    expect("tda18271 tuned through the bridge", f, 471250000);
    fe.ops.analog_ops.standby(&fe);
    fe.ops.analog_ops.release(&fe);
    check(!fe.tuner_priv && !fe.analog_demod_priv, "tda8290 release takes the TDA18271 with it");
}

// The XC5000C's reset pin hangs on a GPIO expander; the bridge callback
// pulses it and counts.
constinit u8 reset_gpio;
constinit int resets;
int board_callback(void* bridge, int component, int cmd, int) {
    if (component != DVB_FRONTEND_COMPONENT_TUNER || cmd != XC5000_TUNER_RESET) return -EINVAL;
    auto* t = static_cast<test_bus*>(bridge);
    u8 low = 0x00, high = 0x01;
    i2c_segment segs[2] = {{reset_gpio, 0, 1, &low}, {reset_gpio, 0, 1, &high}};
    ++resets;
    return i2c_transfer(&t->adapter, segs, 2) == 2 ? 0 : -EIO;
}

// A 16-bit register of the chip at `addr`, read as the chip gives it.
u16 chip_reg(i2c_adapter* a, u8 addr, u16 reg) {
    u8 r[2] = {static_cast<u8>(reg >> 8), static_cast<u8>(reg)}, v[2] = {};
    i2c_segment segs[2] = {{addr, 0, 2, r}, {addr, SEG_READ, 2, v}};
    i2c_transfer(a, segs, 2);
    return static_cast<u16>(v[0] << 8 | v[1]);
}

void xc5000_attach_at(i2c_adapter* a, u8 addr, u8 gpio) {
    reset_fe();
    fe.callback = board_callback;
    reset_gpio = gpio;
    resets = 0;
    const xc5000_bridge_config cfg = {addr, 4000, XC5000_RADIO_FM1, 31875, 0, XC5000C};
    check(xc5000_attach(&fe, a, &cfg) == &fe, "xc5000 attaches");
}

void xc5000(i2c_adapter* a) {
    xc5000_attach_at(a, 0x64, 0x20);
    {
        measure m("xc5000 firmware load");
        expect("xc5000 firmware loads", fe.ops.tuner_ops.init(&fe), 0);
    }
    expect("xc5000 one upload", resets, 1);
    expect("xc5000 firmware running", chip_reg(a, 0x64, 0x08), 5000);
    expect("xc5000 31.875 MHz crystal", chip_reg(a, 0x64, 0x0F), 0x8081);
    property_cache& c = fe.dtv_property_cache;
    c.delivery_system = 1;
    c.frequency = 474000000;
    c.bandwidth_hz = 8000000;
    {
        measure m("xc5000 digital");
        expect("xc5000 DVB-C 8 MHz", fe.ops.tuner_ops.set_params(&fe), 0);
    }
    expect("xc5000 DTV7/8 video mode", chip_reg(a, 0x64, 0x01), 0x801B);
    expect("xc5000 DTV7/8 audio mode", chip_reg(a, 0x64, 0x02), 0x00C0);
    expect("xc5000 tuned 2.75 MHz low", chip_reg(a, 0x64, 0x10), (474000000 - 2750000) / 15625);
    expect("xc5000 IF code", chip_reg(a, 0x64, 0x05), 4000 * 1024 / 1000);
    expect("xc5000 output amplitude", chip_reg(a, 0x64, 0x0B), 0x8A);
    u32 f = 0, st = 0;
    fe.ops.tuner_ops.get_frequency(&fe, &f);
    expect("xc5000 reports the requested frequency", f, 474000000);
    expect("xc5000 status", fe.ops.tuner_ops.get_status(&fe, &st), 0);
    expect("xc5000 locked", st, 1);
    c.delivery_system = 3;
    c.bandwidth_hz = 0;
    expect("xc5000 DVB-T without a bandwidth", fe.ops.tuner_ops.set_params(&fe), -EINVAL);
    c.delivery_system = 8;
    expect("xc5000 ISDB-T without a bandwidth", fe.ops.tuner_ops.set_params(&fe), 0);
    expect("xc5000 ISDB-T as DTV6", chip_reg(a, 0x64, 0x01), 0x8002);
    expect("xc5000 PAL-I", tune("xc5000 tv", tv(7540, STD_PAL_I)), 0);
    expect("xc5000 I-PAL-NICAM", chip_reg(a, 0x64, 0x02), 0x1080);
    expect("xc5000 empty standard", tune("xc5000 tv again", tv(7540, 0)), 0);
    expect("xc5000 keeps the standard", chip_reg(a, 0x64, 0x02), 0x1080);
    expect("xc5000 FM input 1", tune("xc5000 radio", radio(1600000, 1)), 0);
    expect("xc5000 FM input 1 audio", chip_reg(a, 0x64, 0x02), 0x0208);
    expect("xc5000 no uploads while running", resets, 1);
    // A reset (suspend) loses the firmware; the next init uploads again
    // from the kept file.
    fe.ops.tuner_ops.suspend(&fe);
    expect("xc5000 suspend resets", chip_reg(a, 0x64, 0x08), 0x2000);
    expect("xc5000 reloads after a reset", fe.ops.tuner_ops.init(&fe), 0);
    expect("xc5000 two resets, one upload more", resets, 3);
    // Sleep powers it down five seconds later.
    fe.ops.tuner_ops.sleep(&fe);
    msleep(5200);
    expect("xc5000 powered down after sleep", chip_reg(a, 0x64, 0x08), 0x2000);
    expect("xc5000 resume re-tunes", fe.ops.tuner_ops.resume(&fe), 0);
    expect("xc5000 running again", chip_reg(a, 0x64, 0x08), 5000);
    fe.ops.tuner_ops.release(&fe);
    check(!fe.tuner_priv, "xc5000 release");

    // Firmware files of the wrong size are refused; the chip takes the
    // right one at the next try.
    xc5000_attach_at(a, 0x64, 0x20);
    fe.ops.tuner_ops.suspend(&fe);
    resets = 0;
    check(firmware_class_set_path("/lib/firmware-long") == 0, "firmware path set");
    expect("xc5000 one byte too many", fe.ops.tuner_ops.init(&fe), -EREMOTEIO);
    firmware_class_set_path("/lib/firmware-short");
    expect("xc5000 cut short", fe.ops.tuner_ops.init(&fe), -EREMOTEIO);
    expect("xc5000 nothing uploaded", resets, 0);
    firmware_class_set_path("");
    expect("xc5000 the right file", fe.ops.tuner_ops.init(&fe), 0);
    fe.ops.tuner_ops.release(&fe);

    // Checksums that fail: an upload per attempt, five at most.
    xc5000_attach_at(a, 0x65, 0x21);
    expect("xc5000 two bad uploads, then good", fe.ops.tuner_ops.init(&fe), 0);
    expect("xc5000 three uploads", resets, 3);
    fe.ops.tuner_ops.release(&fe);
    xc5000_attach_at(a, 0x66, 0x22);
    expect("xc5000 never a good upload", fe.ops.tuner_ops.init(&fe), -EREMOTEIO);
    expect("xc5000 five uploads", resets, 5);
    fe.ops.tuner_ops.release(&fe);
}

// The XC3028's bridge callback: resets counted, the rest accepted.
int xc2028_callback(void*, int component, int cmd, int) {
    if (component != DVB_FRONTEND_COMPONENT_TUNER) return -EINVAL;
    if (cmd == XC2028_TUNER_RESET) ++resets;
    return 0;
}

// The file is requested in the background: wait for its outcome.
int xc2028_ready() {
    u16 strength;
    int rc = -EAGAIN;
    for (int i = 0; i < 200 && rc == -EAGAIN; ++i) {
        rc = fe.ops.tuner_ops.get_rf_strength(&fe, &strength);
        if (rc == -EAGAIN) msleep(10);
    }
    return rc;
}

void xc2028(i2c_adapter* a) {
    reset_fe();
    fe.callback = xc2028_callback;
    resets = 0;
    xc2028_settings s = {};
    s.firmware_file = "xc3028-test.fw";
    s.max_write_len = 64;
    s.demod_type = 2;
    const xc2028_attach_config cfg = {a, 0x62, &s};
    check(xc2028_attach(&fe, &cfg) == &fe, "xc2028 attaches");
    expect("xc2028 firmware parsed", xc2028_ready(), 0);
    property_cache& c = fe.dtv_property_cache;
    c.delivery_system = 3;
    c.frequency = 474000000;
    c.bandwidth_hz = 8000000;
    {
        measure m("xc2028 digital, images loaded");
        expect("xc2028 DVB-T 8 MHz", fe.ops.tuner_ops.set_params(&fe), 0);
    }
    // A reset by the driver and one in the base image's own program.
    expect("xc2028 base loaded", resets, 2);
    {
        measure m("xc2028 digital again");
        expect("xc2028 DVB-T again: nothing reloaded", fe.ops.tuner_ops.set_params(&fe), 0);
    }
    u32 f = 0;
    fe.ops.tuner_ops.get_frequency(&fe, &f);
    expect("xc2028 frequency", f, 474000000);
    u16 strength = 0;
    expect("xc2028 signal", fe.ops.tuner_ops.get_rf_strength(&fe, &strength), 0);
    expect("xc2028 signal of quality 5", strength, 0x5FFF);
    s32 afc = 0;
    expect("xc2028 afc", fe.ops.tuner_ops.get_afc(&fe, &afc), 0);
    expect("xc2028 afc of -2", afc, -31250);
    expect("xc2028 PAL-B/G 175.25 MHz", tune("xc2028 tv", tv(2804, STD_PAL_BG)), 0);
    expect("xc2028 TV kept the base", resets, 2);
    // PAL-H: the PAL-B/G image shares no bit, the all-PAL one covers it.
    expect("xc2028 PAL-H", tune("xc2028 tv PAL-H", tv(2804, 0x08)), 0);
    expect("xc2028 FM 100 MHz", tune("xc2028 radio", radio(1600000, 1)), 0);
    expect("xc2028 FM base loaded", resets, 4);
    expect("xc2028 sleep", fe.ops.tuner_ops.sleep(&fe), 0);
    expect("xc2028 sleep again", fe.ops.tuner_ops.sleep(&fe), 0);
    expect("xc2028 asleep signal", fe.ops.tuner_ops.get_rf_strength(&fe, &strength), 0);

    // Broken files: refused with the chip left for the next file.
    const char* broken[] = {"xc3028-short.fw", "xc3028-incomplete.fw", "xc3028-corrupt.fw"};
    for (const char* name : broken) {
        s.firmware_file = name;
        fe.ops.tuner_ops.set_config(&fe, &s);
        expect(name, xc2028_ready(), -ENODEV);
        expect("xc2028 no tune without firmware", tune("xc2028 absent", tv(2804, STD_PAL_BG)), -ENODEV);
    }
    s.firmware_file = "xc3028-test.fw";
    fe.ops.tuner_ops.set_config(&fe, &s);
    expect("xc2028 the good file again", xc2028_ready(), 0);
    expect("xc2028 tunes again", tune("xc2028 tv after", tv(2804, STD_PAL_BG)), 0);
    fe.ops.tuner_ops.release(&fe);
    check(!fe.tuner_priv, "xc2028 release");

    // A chip reading back the wrong firmware version: nine attempts.
    reset_fe();
    fe.callback = xc2028_callback;
    resets = 0;
    const xc2028_attach_config bad = {a, 0x63, &s};
    xc2028_attach(&fe, &bad);
    xc2028_ready();
    expect("xc2028 wrong version readback", tune("xc2028 bad version", tv(2804, STD_PAL_BG)), -EINVAL);
    expect("xc2028 nine attempts", resets, 18);
    expect("xc2028 then no firmware", tune("xc2028 after failure", tv(2804, STD_PAL_BG)), -EAGAIN);
    fe.ops.tuner_ops.release(&fe);
}

// The XC4000 at 0x6a on bus 2 (reset pin on the expander at 0x23) runs
// the images of the version 1.4 file under the newer name; the chip at 0x6b
// (expander 0x24) meets the older name's version 1.2 file and the broken
// files.
bool xc4000_attach_at(i2c_adapter* a, u8 addr, u8 gpio, const char* fw_dir, u8 level = 134) {
    reset_fe();
    fe.callback = board_callback;
    reset_gpio = gpio;
    resets = 0;
    firmware_class_set_path(fw_dir);
    const xc4000_bridge_config cfg = {addr, 1, level, 1, 4560};
    return xc4000_attach(&fe, a, &cfg) == &fe;
}

int xc4000_digital(const char* what, u32 system, u32 bandwidth) {
    property_cache& c = fe.dtv_property_cache;
    c.delivery_system = system;
    c.frequency = 474000000;
    c.bandwidth_hz = bandwidth;
    measure m(what);
    return fe.ops.tuner_ops.set_params(&fe);
}

void xc4000(i2c_adapter* a) {
    check(xc4000_attach_at(a, 0x6a, 0x23, "/lib/firmware-xc4000"), "xc4000 attaches and parses its file");
    expect("xc4000 DVB-T without a bandwidth", xc4000_digital("xc4000 digital, images loaded", 3, 0), 0);
    expect("xc4000 one reset", resets, 1);
    expect("xc4000 tuned 2.75 MHz low", chip_reg(a, 0x6a, 0x03), (474000000 - 2750000) / 15625);
    expect("xc4000 DTV7/8 video mode", chip_reg(a, 0x6a, 0x01), 0x801B);
    expect("xc4000 output level of the 1.4 file", chip_reg(a, 0x6a, 0x10), 134);
    u32 f = 0, st = 0;
    u16 strength = 0;
    fe.ops.tuner_ops.get_frequency(&fe, &f);
    expect("xc4000 reports the requested frequency", f, 474000000);
    expect("xc4000 status", fe.ops.tuner_ops.get_status(&fe, &st), 0);
    expect("xc4000 digital lock is bit 0 only", st, 1);
    expect("xc4000 signal", fe.ops.tuner_ops.get_rf_strength(&fe, &strength), 0);
    expect("xc4000 digital signal of level 0x4000", strength, 0xC7FC);
    expect("xc4000 DVB-T again", xc4000_digital("xc4000 digital again", 3, 0), 0);
    expect("xc4000 nothing reloaded", resets, 1);
    expect("xc4000 PAL-B/G 175.25 MHz", tune("xc4000 tv", tv(2804, STD_PAL_BG)), 0);
    expect("xc4000 B/G-PAL-NICAM audio", chip_reg(a, 0x6a, 0x02), 0x0004);
    expect("xc4000 B/G video mode", chip_reg(a, 0x6a, 0x01), 0x8159);
    expect("xc4000 analogue output level", chip_reg(a, 0x6a, 0x10), 1);
    fe.ops.tuner_ops.get_status(&fe, &st);
    expect("xc4000 analogue lock and stereo", st, 3);
    fe.ops.tuner_ops.get_rf_strength(&fe, &strength);
    expect("xc4000 analogue strength from the noise", strength, 0xF7F8);
    expect("xc4000 FM 100 MHz", tune("xc4000 radio", radio(1600000, 1)), 0);
    expect("xc4000 FM input 2 video mode", chip_reg(a, 0x6a, 0x01), 0x9800);
    expect("xc4000 the base stayed", resets, 1);
    expect("xc4000 sleep", fe.ops.tuner_ops.sleep(&fe), 0);
    expect("xc4000 powered down", chip_reg(a, 0x6a, 0x08), 0x2000);
    expect("xc4000 DVB-T 8 MHz after sleep", xc4000_digital("xc4000 digital after sleep", 3, 8000000), 0);
    expect("xc4000 reset and reloaded", resets, 2);
    expect("xc4000 running again", chip_reg(a, 0x6a, 0x08), 4000);
    fe.ops.tuner_ops.release(&fe);
    check(!fe.tuner_priv, "xc4000 release");

    // No file of the newer name anywhere: the older one (version 1.2).
    check(xc4000_attach_at(a, 0x6b, 0x24, ""), "xc4000 attaches with the older file");
    expect("xc4000 ATSC", xc4000_digital("xc4000 atsc", 11, 6000000), 0);
    expect("xc4000 version 1.2: DTV6 without bit 0", chip_reg(a, 0x6b, 0x01), 0x8002);
    expect("xc4000 version 1.2: output level 132", chip_reg(a, 0x6b, 0x10), 132);
    expect("xc4000 version 1.2 PAL-B/G", tune("xc4000 tv 1.2", tv(2804, STD_PAL_BG)), 0);
    expect("xc4000 version 1.2: B/G without bit 8", chip_reg(a, 0x6b, 0x01), 0x8059);
    fe.ops.tuner_ops.release(&fe);
    // A board's own level goes out as it is, also with the 1.2 file.
    check(xc4000_attach_at(a, 0x6b, 0x24, "", 100), "xc4000 attaches with a level of its own");
    expect("xc4000 ATSC, level 100", xc4000_digital("xc4000 atsc level", 11, 6000000), 0);
    expect("xc4000 version 1.2: the board's level", chip_reg(a, 0x6b, 0x10), 100);
    fe.ops.tuner_ops.release(&fe);
    const char* broken[] = {"/lib/firmware-long", "/lib/firmware-short", "/lib/firmware-incomplete"};
    for (const char* dir : broken) {
        check(!xc4000_attach_at(a, 0x6b, 0x24, dir) && !fe.tuner_priv, dir);
        expect("xc4000 nothing sent to the chip", resets, 0);
    }
    check(xc4000_attach_at(a, 0x6b, 0x24, "/lib/firmware-xc4000"), "xc4000 the good file after the broken ones");
    expect("xc4000 tunes after the broken files", xc4000_digital("xc4000 after broken", 3, 7000000), 0);
    expect("xc4000 DTV7 video mode", chip_reg(a, 0x6b, 0x01), 0x8007);
    fe.ops.tuner_ops.release(&fe);
    firmware_class_set_path("");
}

// ---- The faults suite ----

void faults(i2c_adapter* a) {
    // A refused byte: the tune says so, and the next one goes through.
    reset_fe();
    simple_tuner_attach(&fe, a, 0x60, 0);
    check(tune("simple nak", tv(7540, STD_PAL_BG)) < 0, "simple: a short write is an error");
    expect("simple: the next tune", tune("simple after nak", tv(7540, STD_PAL_BG)), 0);
    fe.ops.tuner_ops.release(&fe);
    // A chip holding the clock: the master gives up, the tuner reports it.
    reset_fe();
    simple_tuner_attach(&fe, a, 0x61, 0);
    expect("simple: a stalled write", tune("simple stall", tv(7540, STD_PAL_BG)), -ETIMEDOUT);
    expect("simple: the tune after the stall", tune("simple after stall", tv(7540, STD_PAL_BG)), 0);
    fe.ops.tuner_ops.release(&fe);
    // Garbage status bytes are only status.
    reset_fe();
    simple_tuner_attach(&fe, a, 0x62, 0);
    u32 st = 0;
    expect("simple: garbage status", fe.ops.tuner_ops.get_status(&fe, &st), 0);
    check(st <= 3, "simple: garbage status is lock and stereo bits");
    fe.ops.tuner_ops.release(&fe);

    reset_fe();
    expect("tea5767: a refusing chip is not detected", tea5767_autodetection(a, 0x63), -EINVAL);
    tea5767_attach(&fe, a, 0x63);
    expect("tea5767: status of a refusing chip", fe.ops.tuner_ops.get_status(&fe, &st), -EREMOTEIO);
    expect("tea5767: no status", st, 0);
    fe.ops.tuner_ops.release(&fe);
    expect("tea5767: garbage is not a chip", tea5767_autodetection(a, 0x64), -EINVAL);

    reset_fe();
    check(microtune_attach(&fe, a, 0x65) == nullptr, "mt20xx: garbage registers refused");

    reset_fe();
    mc44s803_bridge_config cfg = {0x67, 0};
    check(mc44s803_attach(&fe, a, &cfg) == &fe, "mc44s803 attaches before its fault");
    expect("mc44s803: a refused init word", fe.ops.tuner_ops.init(&fe), -EREMOTEIO);
    expect("mc44s803: gate closed after the error", gate_opens - gate_closes, 0);
    expect("mc44s803: init again", fe.ops.tuner_ops.init(&fe), 0);
    fe.ops.tuner_ops.release(&fe);
    reset_fe();
    cfg.i2c_address = 0x68;
    check(mc44s803_attach(&fe, a, &cfg) == nullptr, "mc44s803: garbage id refused");

    // The demodulator's write stalls: it only logs, and stays usable.
    analog_fe = {};
    tda9887_attach(&analog_fe, a, 0x69);
    analog_params p = tv(0, STD_PAL_I);
    analog_fe.ops.analog_ops.set_params(&analog_fe, &p);
    analog_fe.ops.analog_ops.set_params(&analog_fe, &p);
    analog_fe.ops.analog_ops.release(&analog_fe);
    check(true, "tda9887: a stalled write survived");

    // The TDA8275A's analogue tune: a refused write comes back to the caller.
    reset_fe();
    tda827x_attach(&fe, 0x6b, a, nullptr);
    expect("tda8275a: version read", fe.ops.tuner_ops.init(&fe), 0);
    check(tune("tda8275a nak", tv(7540, STD_PAL_BG)) < 0, "tda8275a: a refused analogue write is an error");
    expect("tda8275a: the next tune", tune("tda8275a after nak", tv(7540, STD_PAL_BG)), 0);
    fe.ops.tuner_ops.release(&fe);

    // TDA18271s: one refusing everything, one refusing a write of the
    // attach-time calibration, one stalling in it, one answering garbage.
    reset_fe();
    const tda18271_bridge_config tc = {nullptr, TDA18271_MASTER, TDA18271_GATE_DIGITAL, 0, 0, 0, 0};
    check(tda18271_attach(&fe, 0x6c, a, &tc) == nullptr && !fe.tuner_priv, "tda18271: unreadable id refused");
    const u8 recovering[] = {0x6d, 0x6e};
    for (u8 addr : recovering) {
        reset_fe();
        fe.dtv_property_cache.delivery_system = 3;
        fe.dtv_property_cache.frequency = 474000000;
        fe.dtv_property_cache.bandwidth_hz = 8000000;
        check(tda18271_attach(&fe, addr, a, &tc) == &fe, "tda18271: attaches though its calibration failed");
        expect("tda18271: the tune calibrates again", fe.ops.tuner_ops.set_params(&fe), 0);
        fe.ops.tuner_ops.release(&fe);
    }
    reset_fe();
    check(tda18271_attach(&fe, 0x6f, a, &tc) == nullptr, "tda18271: garbage id refused");
    // XC4000s: garbage for a product id; the version message of the first
    // upload refused (the retry brings it up); both uploads refused (the
    // tune fails after two resets, the next one works); a stalled write of
    // the signal source after the upload.
    check(!xc4000_attach_at(a, 0x70, 0x25, "/lib/firmware-xc4000"), "xc4000: garbage id refused");
    check(xc4000_attach_at(a, 0x71, 0x25, "/lib/firmware-xc4000"), "xc4000 attaches before its fault");
    expect("xc4000: one refused upload, then retried", xc4000_digital("xc4000 retry", 3, 8000000), 0);
    expect("xc4000: two resets for the retry", resets, 2);
    fe.ops.tuner_ops.release(&fe);
    xc4000_attach_at(a, 0x72, 0x26, "/lib/firmware-xc4000");
    expect("xc4000: both uploads refused", xc4000_digital("xc4000 two failures", 3, 8000000), -EREMOTEIO);
    expect("xc4000: one retry only", resets, 2);
    expect("xc4000: the next tune", xc4000_digital("xc4000 after failures", 3, 8000000), 0);
    fe.ops.tuner_ops.release(&fe);
    xc4000_attach_at(a, 0x73, 0x27, "/lib/firmware-xc4000");
    expect("xc4000: a stalled write", xc4000_digital("xc4000 stall", 3, 8000000), -EREMOTEIO);
    expect("xc4000: the tune after the stall", xc4000_digital("xc4000 after stall", 3, 8000000), 0);
    // This boot names the driver's file: the version 1.2 one, not the
    // newer name in the folder searched first.
    expect("xc4000: the file named by the parameter", chip_reg(a, 0x73, 0x10), 132);
    fe.ops.tuner_ops.release(&fe);
    firmware_class_set_path("");
}

int bridge_init() {
    if (bus < 0 || bus >= kBuses) return -EINVAL;
    for (int i = 0; i < kBuses; ++i) {
        test_bus& t = test_buses[i];
        t.parent = i2c_get_adapter(i);
        if (!t.parent) return -ENODEV;
        t.adapter.owner = THIS_MODULE;
        t.adapter.ops = &forward_ops;
        t.adapter.ops_data = &t;
        t.adapter.retries = 0;
        snprintf(t.adapter.name, sizeof(t.adapter.name), "tuner test adapter %d", i);
        int err = i2c_add_adapter(&t.adapter);
        if (err) {
            i2c_put_adapter(t.parent);
            t.parent = nullptr;
            return err;
        }
    }
    i2c_adapter* a = &test_buses[bus].adapter;
    i2c_add_driver(&tuner_core_driver);
    i2c_board_info info = {};
    strlcpy(info.type, "tuner", sizeof(info.type));
    info.addr = 0x42;
    tuner_core_client = i2c_new_device(a, &info);

    if (suite && !strcmp(suite, "faults")) {
        faults(a);
    } else {
        simple_tuners(a);
        tda9887(a);
        tea5767(a);
        tea5761(a);
        mc44s803(a);
        microtune(a);
        tda829x(&test_buses[2].adapter, &test_buses[1].adapter);
        tda18271(a);
        tda8290_18271(&test_buses[2].adapter);
        xc5000(&test_buses[2].adapter);
        xc2028(&test_buses[1].adapter);
        xc4000(&test_buses[2].adapter);
    }
    pr_info("tuners: %d passed, %d failed\n", passed, failed);
    return 0;
}

void bridge_exit() {
    if (tuner_core_client) i2c_unregister_device(tuner_core_client);
    i2c_del_driver(&tuner_core_driver);
    for (test_bus& t : test_buses) {
        if (!t.parent) continue;
        i2c_del_adapter(&t.adapter);
        i2c_put_adapter(t.parent);
    }
}

}  // namespace

module_init(bridge_init);
module_exit(bridge_exit);
