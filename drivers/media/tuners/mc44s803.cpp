// MC44S803 double-conversion silicon tuner: 24-bit register words, one per
// 3-byte message, register number in the low nibble.
#include <ulvek/delay.h>
#include <ulvek/export.h>
#include <ulvek/media/tuners.h>
#include <ulvek/string.h>

#include "tuner_i2c.h"

namespace {

// Attaches, initialises and tunes an MC44S803 over I2C, sending each register change as one 24-bit
// word. Attach checks the chip ID and only then hooks the ops table and private state into the
// front end. Init and set_params each build a list of words, which run() sends in order with the
// I2C gate open. The last requested frequency stays in the private state for get_frequency, while
// the reported IF is a constant.
struct mc44s803_priv {
    mc44s803_bridge_config cfg;
    i2c_adapter* adap;
    dvb_frontend* fe;
    u32 frequency;
};

mc44s803_priv* priv_of(dvb_frontend* fe) { return static_cast<mc44s803_priv*>(fe->tuner_priv); }

// The word goes out high byte first and its bits 31-24 are dropped. Any result other than one
// finished segment becomes -EREMOTEIO.
int write_reg(mc44s803_priv* p, u32 word) {
    u8 buf[3] = {static_cast<u8>(word >> 16), static_cast<u8>(word >> 8), static_cast<u8>(word)};
    i2c_segment seg = {p->cfg.i2c_address, 0, 3, buf};
    if (i2c_transfer(p->adap, &seg, 1) != 1) {
        pr_warn("mc44s803: I2C write failed\n");
        return -EREMOTEIO;
    }
    return 0;
}

// Command and answer are two segments of one transfer, so both must complete. On failure *word
// stays unset and the caller must not read it.
int read_id(mc44s803_priv* p, u32* word) {
    u8 cmd[3] = {0x00, 0x00, 0xFB};
    u8 buf[3];
    i2c_segment segs[2] = {{p->cfg.i2c_address, 0, 3, cmd}, {p->cfg.i2c_address, SEG_READ, 3, buf}};
    if (i2c_transfer(p->adap, segs, 2) != 2) {
        pr_warn("mc44s803: I2C read failed\n");
        return -EREMOTEIO;
    }
    *word = u32(buf[0]) << 16 | u32(buf[1]) << 8 | buf[2];
    return 0;
}

// Writes each word in turn (with a pause after some); stops at the first
// failure. The gate is open around the whole run.
struct step {
    u32 word;
    unsigned delay_ms;
};
int run(dvb_frontend* fe, const step* steps, unsigned n) {
    mc44s803_priv* p = priv_of(fe);
    tuner_gate(fe, 1);
    for (unsigned i = 0; i < n; ++i) {
        if (write_reg(p, steps[i].word)) {
            tuner_gate(fe, 0);
            pr_warn("mc44s803: I/O Error\n");
            return -EREMOTEIO;
        }
        if (steps[i].delay_ms) msleep(steps[i].delay_ms);
    }
    tuner_gate(fe, 0);
    return 0;
}

int mc44s803_init(dvb_frontend* fe) {
    // Only bit 0 of dig_out counts. When it is set, the two words that take it become 0x1877A7 and
    // 0x0077A7.
    const u32 out = u32(priv_of(fe)->cfg.dig_out & 1) << 12;
    const step steps[] = {{0x000014, 0}, {0x000004, 0},        {0x002C01, 0},        {0x002000, 10},
                          {0x002401, 20}, {0x0FE403, 0},       {0x1867A7 | out, 0},  {0x0067A7 | out, 0},
                          {0x000309, 0}, {0x0D0C0A, 0}};
    return run(fe, steps, sizeof(steps) / sizeof(steps[0]));
}

int mc44s803_set_params(dvb_frontend* fe) {
    mc44s803_priv* p = priv_of(fe);
    const u32 f = fe->dtv_property_cache.frequency;
    p->frequency = f;
    // The sum rounds f to the nearest MHz and adds 1086. For 500 MHz, m1 is 1586, lo1 is 3660, m2
    // is 10499 and lo2 is 2423, giving the words 0x6305, 0x29016, 0x2E4C19 and 0x297729.
    const u32 m1 = (f + 1086500000u) / 1000000;
    const u32 lo1 = (60 * m1 + 13) / 26;
    // Counts in 100 kHz units; 36075000 is the 36.125 MHz reported by get_if_frequency less half a
    // unit, which makes the division round to nearest.
    const u32 m2 = (m1 * 1000000 - f - 36075000) / 100000;
    const u32 lo2 = (60 * m2 + 130) / 260;
    const step steps[] = {
        {0x067032, 0},
        {(((m1 - 2) << 4) & 0xFFFF) | 0x5, 0},
        {(((m2 - 2) << 4) & 0x7FFF0) | 0x6, 0},
        {((lo1 << 8) & 0x1FFF00) | 0x200019, 0},
        {((lo2 << 8) & 0x1FFF00) | 0x200029, 0},
    };
    return run(fe, steps, sizeof(steps) / sizeof(steps[0]));
}

int mc44s803_get_frequency(dvb_frontend* fe, u32* f) {
    *f = priv_of(fe)->frequency;
    return 0;
}

int mc44s803_get_if_frequency(dvb_frontend*, u32* f) {
    *f = 36125000;
    return 0;
}

int mc44s803_release(dvb_frontend* fe) {
    kfree(fe->tuner_priv);
    fe->tuner_priv = nullptr;
    return 0;
}

constexpr dvb_tuner_ops mc44s803_tuner_ops = {
    .info = {.name = "Freescale MC44S803",
             .frequency_min = 48000000,
             .frequency_max = 1000000000,
             .frequency_step = 100000,
             .bandwidth_min = 0,
             .bandwidth_max = 0,
             .bandwidth_step = 0},
    .release = mc44s803_release,
    .init = mc44s803_init,
    .sleep = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .set_params = mc44s803_set_params,
    .set_analog_params = nullptr,
    .calc_regs = nullptr,
    .set_config = nullptr,
    .get_frequency = mc44s803_get_frequency,
    .get_bandwidth = nullptr,
    .get_if_frequency = mc44s803_get_if_frequency,
    .get_status = nullptr,
    .get_rf_strength = nullptr,
    .get_afc = nullptr,
};

}  // namespace

extern "C" dvb_frontend* mc44s803_attach(dvb_frontend* fe, i2c_adapter* adapter, const mc44s803_bridge_config* cfg) {
    auto* p = static_cast<mc44s803_priv*>(kzalloc(sizeof(mc44s803_priv), GFP_KERNEL));
    if (!p) return nullptr;
    // The configuration is copied, so the caller's structure need not outlive this call. cfg must
    // not be null.
    p->cfg = *cfg;
    p->adap = adapter;
    p->fe = fe;
    tuner_gate(fe, 1);
    u32 word;
    int err = read_id(p, &word);
    tuner_gate(fe, 0);
    if (err) {
        kfree(p);
        return nullptr;
    }
    // The ID sits in bits 13-9: a word of 0x002800 gives 0x14. Until it matches, fe has no pointer
    // to p, so the error paths only have to free it.
    const u32 id = (word >> 9) & 0x1F;
    if (id != 0x14) {
        pr_err("mc44s803: unsupported ID (%x should be 0x14)\n", id);
        kfree(p);
        return nullptr;
    }
    pr_info("mc44s803: successfully identified (ID = %x)\n", id);
    fe->ops.tuner_ops = mc44s803_tuner_ops;
    fe->tuner_priv = p;
    return fe;
}
EXPORT_SYMBOL(mc44s803_attach);
