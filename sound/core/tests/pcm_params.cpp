// PCM parameter sets: interval narrowing and its open ends, the rate list
// rule, refinement of a whole record through the built-in rules on a
// runtime with a driver's limits, and the final choice of one
// configuration.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "sound/core/core.h"

namespace {

constexpr u32 kAll = 0xFFFFFFFFu;

snd_interval iv(u32 lo, u32 hi, bool omin = false, bool omax = false, bool integer = false) {
    snd_interval i = {};
    i.min = lo;
    i.max = hi;
    i.openmin = omin;
    i.openmax = omax;
    i.integer = integer;
    return i;
}

// A substream with a runtime and the test card's kind of limits, without
// hardware: only refinement runs on it.
struct fake_stream {
    snd_pcm_substream s = {};
    pcm_runtime* r = nullptr;
    static constexpr pcm_ops ops = {nullptr, nullptr, snd_pcm_lib_ioctl, nullptr, nullptr, nullptr, nullptr, nullptr};

    bool up(unsigned rates, unsigned rate_min, unsigned rate_max) {
        r = static_cast<pcm_runtime*>(kzalloc(sizeof(pcm_runtime), GFP_KERNEL));
        if (!r) return false;
        s.runtime = r;
        s.ops = &ops;
        s.max_buffer_bytes = 64 * 1024;
        r->hw = {SNDRV_PCM_INFO_INTERLEAVED,
                 SNDRV_PCM_FMTBIT(SNDRV_PCM_FORMAT_S16_LE) | SNDRV_PCM_FMTBIT(SNDRV_PCM_FORMAT_S32_LE),
                 rates, rate_min, rate_max, 1, 8, 64 * 1024, 64, 16 * 1024, 2, 1024, 0};
        return snd_pcm_hw_constraints_init(&s) == 0 && snd_pcm_hw_constraints_complete(&s) == 0;
    }
    ~fake_stream() {
        if (r) kfree(r->hw_constraints.rules);
        kfree(r);
    }
};

void any(snd_pcm_hw_params* p) {
    memset(p, 0, sizeof *p);
    for (auto& m : p->masks) m.bits[0] = m.bits[1] = kAll;
    for (auto& i : p->intervals) i = iv(0, kAll);
    p->rmask = kAll;
}
snd_interval& at(snd_pcm_hw_params* p, int var) { return p->intervals[var - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL]; }

}  // namespace

KTEST_SUITE(interval_refine_open_ends_and_integers) {
    struct {
        snd_interval i, v;
        int ret;
        u32 min, max;
        bool omin, integer;
    } cases[] = {
        // An open lower end taken over counts as a change.
        {iv(44100, 48000), iv(44100, 48000, true), 1, 44100, 48000, true, false},
        // With integers only, the open end closes one further in.
        {iv(44100, 48000, false, false, true), iv(44100, 48000, true), 1, 44101, 48000, false, true},
        // A single closed value becomes an integer without counting as a change.
        {iv(8, 8), iv(0, 16), 0, 8, 8, false, true},
        // Nothing in common: empty.
        {iv(10, 20), iv(30, 40), -EINVAL, 30, 20, false, false},
    };
    for (auto& c : cases) {
        int ret = snd_interval_refine(&c.i, &c.v);
        KT_EXPECT_EQ(t, ret, c.ret);
        if (ret < 0) {
            KT_EXPECT(t, c.i.empty);
            continue;
        }
        KT_EXPECT_EQ(t, c.i.min, c.min);
        KT_EXPECT_EQ(t, c.i.max, c.max);
        KT_EXPECT_EQ(t, bool(c.i.openmin), c.omin);
        KT_EXPECT_EQ(t, bool(c.i.integer), c.integer);
    }
    // An empty interval stays refused.
    snd_interval e = iv(1, 2);
    e.empty = 1;
    snd_interval full = iv(0, kAll);
    KT_EXPECT_EQ(t, snd_interval_refine(&e, &full), -EINVAL);
}

KTEST_SUITE(interval_list_rule) {
    static const unsigned rates[] = {8000, 11025, 22050, 44100, 48000};
    snd_interval i = iv(10000, 30000);
    KT_EXPECT_EQ(t, snd_interval_list(&i, 5, rates, 0), 1);
    KT_EXPECT_EQ(t, i.min, 11025u);
    KT_EXPECT_EQ(t, i.max, 22050u);
    KT_EXPECT(t, !i.openmin && !i.openmax);
    // Only 48000 eligible, outside the interval: empty.
    i = iv(10000, 30000);
    KT_EXPECT_EQ(t, snd_interval_list(&i, 5, rates, 0x10), -EINVAL);
    KT_EXPECT(t, i.empty);
}

KTEST_SUITE(refine_through_the_rules) {
    fake_stream fs;
    KT_ASSERT(t, fs.up(SNDRV_PCM_RATE_44100 | SNDRV_PCM_RATE_48000, 8000, 96000));
    snd_pcm_hw_params* p = static_cast<snd_pcm_hw_params*>(kmalloc(sizeof(snd_pcm_hw_params), GFP_KERNEL));
    KT_ASSERT(t, p);
    // The driver's rate bits narrow its limits.
    any(p);
    KT_EXPECT_EQ(t, snd_pcm_hw_refine(&fs.s, p), 0);
    KT_EXPECT_EQ(t, at(p, SNDRV_PCM_HW_PARAM_RATE).min, 44100u);
    KT_EXPECT_EQ(t, at(p, SNDRV_PCM_HW_PARAM_RATE).max, 48000u);
    KT_EXPECT_EQ(t, at(p, SNDRV_PCM_HW_PARAM_SAMPLE_BITS).min, 16u);
    KT_EXPECT_EQ(t, at(p, SNDRV_PCM_HW_PARAM_SAMPLE_BITS).max, 32u);
    // A single rate is reported as an exact fraction.
    any(p);
    at(p, SNDRV_PCM_HW_PARAM_RATE) = iv(44100, 44100);
    KT_EXPECT_EQ(t, snd_pcm_hw_refine(&fs.s, p), 0);
    KT_EXPECT_EQ(t, p->rate_num, 44100u);
    KT_EXPECT_EQ(t, p->rate_den, 1u);
    // One format, two channels, 1024-frame periods: frame and period bytes follow.
    any(p);
    p->masks[SNDRV_PCM_HW_PARAM_FORMAT].bits[0] = 1u << SNDRV_PCM_FORMAT_S16_LE;
    p->masks[SNDRV_PCM_HW_PARAM_FORMAT].bits[1] = 0;
    at(p, SNDRV_PCM_HW_PARAM_CHANNELS) = iv(2, 2);
    at(p, SNDRV_PCM_HW_PARAM_PERIOD_SIZE) = iv(1024, 1024);
    KT_EXPECT_EQ(t, snd_pcm_hw_refine(&fs.s, p), 0);
    KT_EXPECT_EQ(t, at(p, SNDRV_PCM_HW_PARAM_FRAME_BITS).min, 32u);
    KT_EXPECT_EQ(t, at(p, SNDRV_PCM_HW_PARAM_PERIOD_BYTES).min, 4096u);
    KT_EXPECT_EQ(t, at(p, SNDRV_PCM_HW_PARAM_PERIOD_BYTES).max, 4096u);
    KT_EXPECT_EQ(t, p->msbits, 16u);
    // Refused sets: an empty mask before any rule runs (its own bit not
    // set in cmask), and a rate the driver cannot give (its bit set).
    any(p);
    p->cmask = 0;
    memset(&p->masks[SNDRV_PCM_HW_PARAM_FORMAT], 0, sizeof(snd_mask));
    KT_EXPECT_EQ(t, snd_pcm_hw_refine(&fs.s, p), -EINVAL);
    KT_EXPECT(t, !(p->cmask & (1u << SNDRV_PCM_HW_PARAM_FORMAT)));
    any(p);
    p->cmask = 0;
    at(p, SNDRV_PCM_HW_PARAM_RATE) = iv(32000, 32000);
    KT_EXPECT_EQ(t, snd_pcm_hw_refine(&fs.s, p), -EINVAL);
    KT_EXPECT(t, p->cmask & (1u << SNDRV_PCM_HW_PARAM_RATE));
    kfree(p);
}

KTEST_SUITE(choose_first_values_and_the_largest_buffer) {
    fake_stream fs;
    KT_ASSERT(t, fs.up(SNDRV_PCM_RATE_CONTINUOUS, 8000, 96000));
    snd_pcm_hw_params* p = static_cast<snd_pcm_hw_params*>(kmalloc(sizeof(snd_pcm_hw_params), GFP_KERNEL));
    KT_ASSERT(t, p);
    any(p);
    at(p, SNDRV_PCM_HW_PARAM_BUFFER_SIZE) = iv(64, 65536);
    KT_EXPECT_EQ(t, snd_pcm_hw_refine(&fs.s, p), 0);
    p->rmask = kAll;
    KT_EXPECT_EQ(t, snd_pcm_hw_params_choose(&fs.s, p), 0);
    KT_EXPECT_EQ(t, at(p, SNDRV_PCM_HW_PARAM_RATE).min, 8000u);
    KT_EXPECT_EQ(t, at(p, SNDRV_PCM_HW_PARAM_CHANNELS).min, 1u);
    KT_EXPECT_EQ(t, p->masks[SNDRV_PCM_HW_PARAM_FORMAT].bits[0], 1u << SNDRV_PCM_FORMAT_S16_LE);
    // The largest buffer the 64 KiB limit leaves for 16-bit mono.
    KT_EXPECT_EQ(t, at(p, SNDRV_PCM_HW_PARAM_BUFFER_SIZE).min, 32768u);
    KT_EXPECT_EQ(t, at(p, SNDRV_PCM_HW_PARAM_BUFFER_SIZE).max, 32768u);
    kfree(p);
}

KTEST_SUITE(ratio_and_range_rules) {
    // One clock of 48 kHz divided by 1 to 6.
    static const snd_ratnum clock48[] = {{48000, 1, 6, 1}};
    struct {
        snd_interval i;
        int ret;
        u32 min, max;
        unsigned num, den;  // den 0: not single, nothing reported
    } cases[] = {
        {iv(5000, 100000), 1, 8000, 48000, 0, 0},
        {iv(10000, 20000), 0, 10000, 20000, 0, 0},
        {iv(16000, 16000), 0, 16000, 16000, 48000, 3},
        {iv(50000, 60000), -EINVAL, 0, 0, 0, 0},
    };
    for (auto& c : cases) {
        unsigned num = 0, den = 0;
        int ret = snd_interval_ratnum(&c.i, 1, clock48, &num, &den);
        KT_EXPECT_EQ(t, ret, c.ret);
        if (ret < 0) {
            KT_EXPECT(t, c.i.empty);
            continue;
        }
        KT_EXPECT_EQ(t, c.i.min, c.min);
        KT_EXPECT_EQ(t, c.i.max, c.max);
        KT_EXPECT(t, !c.i.openmin && !c.i.openmax);
        KT_EXPECT_EQ(t, num, c.num);
        KT_EXPECT_EQ(t, den, c.den);
    }
    // A union of ranges: the gap between them is not closed, and the
    // open end of the range that gives the union's end is kept.
    static const snd_interval parts[] = {iv(10, 20), iv(30, 40, false, true), iv(35, 50)};
    snd_interval i = iv(0, 45);
    KT_EXPECT_EQ(t, snd_interval_ranges(&i, 2, parts, 0), 1);
    KT_EXPECT_EQ(t, i.min, 10u);
    KT_EXPECT_EQ(t, i.max, 40u);
    KT_EXPECT(t, i.openmax);
    i = iv(0, 45);
    KT_EXPECT_EQ(t, snd_interval_ranges(&i, 3, parts, 0x4), 1);
    KT_EXPECT_EQ(t, i.min, 35u);
    KT_EXPECT_EQ(t, i.max, 45u);
    i = iv(21, 29);
    KT_EXPECT_EQ(t, snd_interval_ranges(&i, 2, parts, 0), -EINVAL);
    // Division by a range that holds 0 has no upper bound.
    snd_interval a = iv(100, 200), b = iv(0, 4), c = {};
    snd_interval_div(&a, &b, &c);
    KT_EXPECT_EQ(t, c.min, 25u);
    KT_EXPECT_EQ(t, c.max, kAll);
    KT_EXPECT(t, !c.openmax);
}

// A driver's rules on the fake stream: rates from a list and by ratios of
// a clock's numerators, periods in powers of two, period sizes in steps of
// 32, 24 significant bits of 32-bit samples, and its own rate only when
// the program asks for no resampling.
KTEST_SUITE(driver_constraint_rules) {
    fake_stream fs;
    KT_ASSERT(t, fs.up(SNDRV_PCM_RATE_CONTINUOUS, 4000, 96000));
    static const unsigned rates[] = {11025, 22050, 32000, 46000};
    static const snd_hw_value_list rate_list = {4, rates, 0};
    static const snd_ratden dens[] = {{22050 * 4, 48000 * 4, 1, 4}};
    static const snd_hw_ratdens rate_dens = {1, dens};
    pcm_runtime* r = fs.r;
    KT_EXPECT_EQ(t, snd_pcm_hw_constraint_list(r, 0, SNDRV_PCM_HW_PARAM_RATE, &rate_list), 0);
    KT_EXPECT_EQ(t, snd_pcm_hw_constraint_ratdens(r, 0, SNDRV_PCM_HW_PARAM_RATE, &rate_dens), 0);
    KT_EXPECT_EQ(t, snd_pcm_hw_constraint_pow2(r, 0, SNDRV_PCM_HW_PARAM_PERIODS), 0);
    KT_EXPECT_EQ(t, snd_pcm_hw_constraint_step(r, 0, SNDRV_PCM_HW_PARAM_PERIOD_SIZE, 32), 0);
    KT_EXPECT_EQ(t, snd_pcm_hw_constraint_msbits(r, 0, 32, 24), 0);
    KT_EXPECT_EQ(t, snd_pcm_hw_rule_noresample(r, 32000), 0);
    auto* p = static_cast<snd_pcm_hw_params*>(kmalloc(sizeof(snd_pcm_hw_params), GFP_KERNEL));
    KT_ASSERT(t, p);
    struct {
        int var;
        snd_interval ask;
        unsigned flags;
        int ret;
        u32 min, max;
    } cases[] = {
        {SNDRV_PCM_HW_PARAM_RATE, iv(0, kAll), 0, 0, 22050, 46000},
        {SNDRV_PCM_HW_PARAM_RATE, iv(0, kAll), SNDRV_PCM_HW_PARAMS_NORESAMPLE, 0, 32000, 32000},
        {SNDRV_PCM_HW_PARAM_RATE, iv(33000, 45000), 0, -EINVAL, 0, 0},
        {SNDRV_PCM_HW_PARAM_PERIODS, iv(3, 7), 0, 0, 4, 4},
        {SNDRV_PCM_HW_PARAM_PERIODS, iv(5, 7), 0, -EINVAL, 0, 0},
        {SNDRV_PCM_HW_PARAM_PERIOD_SIZE, iv(100, 200), 0, 0, 128, 192},
        {SNDRV_PCM_HW_PARAM_PERIOD_SIZE, iv(100, 127), 0, -EINVAL, 0, 0},
    };
    for (auto& c : cases) {
        any(p);
        p->flags = c.flags;
        at(p, c.var) = c.ask;
        int ret = snd_pcm_hw_refine(&fs.s, p);
        KT_EXPECT_EQ(t, ret, c.ret);
        if (ret < 0) continue;
        KT_EXPECT_EQ(t, at(p, c.var).min, c.min);
        KT_EXPECT_EQ(t, at(p, c.var).max, c.max);
    }
    // A single rate the ratios make exactly is reported as their fraction.
    any(p);
    at(p, SNDRV_PCM_HW_PARAM_RATE) = iv(22050, 22050);
    KT_EXPECT_EQ(t, snd_pcm_hw_refine(&fs.s, p), 0);
    KT_EXPECT_EQ(t, p->rate_num, 22050u * 4);
    KT_EXPECT_EQ(t, p->rate_den, 4u);
    // 32-bit samples carry 24 bits; 16-bit ones all of theirs.
    struct {
        int format;
        unsigned msbits;
    } widths[] = {{SNDRV_PCM_FORMAT_S32_LE, 24}, {SNDRV_PCM_FORMAT_S16_LE, 16}};
    for (auto& w : widths) {
        any(p);
        p->masks[SNDRV_PCM_HW_PARAM_FORMAT].bits[0] = 1u << w.format;
        p->masks[SNDRV_PCM_HW_PARAM_FORMAT].bits[1] = 0;
        KT_EXPECT_EQ(t, snd_pcm_hw_refine(&fs.s, p), 0);
        KT_EXPECT_EQ(t, p->msbits, w.msbits);
    }
    kfree(p);
    // The rule past a full table grows it by 16, the rules before kept in order.
    snd_pcm_hw_constraints* c = &r->hw_constraints;
    while (c->rule_count < c->rule_capacity) KT_EXPECT_EQ(t, snd_pcm_hw_constraint_pow2(r, 0, SNDRV_PCM_HW_PARAM_CHANNELS), 0);
    unsigned full = c->rule_capacity;
    snd_pcm_hw_rule last = c->rules[full - 1];
    KT_EXPECT_EQ(t, snd_pcm_hw_constraint_msbits(r, 0, 16, 12), 0);
    KT_EXPECT_EQ(t, c->rule_capacity, full + 16);
    KT_EXPECT_EQ(t, c->rule_count, full + 1);
    KT_EXPECT(t, c->rules[full - 1].func == last.func && c->rules[full - 1].var == last.var);
    KT_EXPECT(t, c->rules[full].var == -1);
    // Four dependencies without an end are refused.
    KT_EXPECT_EQ(t, snd_pcm_hw_rule_add(r, 0, SNDRV_PCM_HW_PARAM_RATE, c->rules[0].func, nullptr, 8, 9, 10, 11), -EINVAL);
    KT_EXPECT_EQ(t, c->rule_count, full + 1);
    // Numbers that name no parameter, or one of the other kind, are refused
    // and change nothing.
    snd_pcm_hw_constraints before = *c;
    KT_EXPECT_EQ(t, snd_pcm_hw_rule_add(r, 0, 20, c->rules[0].func, nullptr, -1), -EINVAL);
    KT_EXPECT_EQ(t, snd_pcm_hw_rule_add(r, 0, SNDRV_PCM_HW_PARAM_RATE, c->rules[0].func, nullptr, 5, -1), -EINVAL);
    KT_EXPECT_EQ(t, snd_pcm_hw_rule_add(r, 0, SNDRV_PCM_HW_PARAM_RATE, c->rules[0].func, nullptr, 64, -1), -EINVAL);
    KT_EXPECT_EQ(t, c->rule_count, full + 1);
    static constexpr int not_params[] = {3, 7, 20, -1};
    for (int var : not_params) {
        KT_EXPECT_EQ(t, snd_pcm_hw_constraint_integer(r, var), -EINVAL);
        KT_EXPECT_EQ(t, snd_pcm_hw_constraint_minmax(r, var, 1, 2), -EINVAL);
        KT_EXPECT_EQ(t, snd_pcm_hw_constraint_mask64(r, var, 1), -EINVAL);
    }
    KT_EXPECT_EQ(t, snd_pcm_hw_constraint_integer(r, SNDRV_PCM_HW_PARAM_FORMAT), -EINVAL);
    KT_EXPECT_EQ(t, snd_pcm_hw_constraint_mask64(r, SNDRV_PCM_HW_PARAM_RATE, 1), -EINVAL);
    KT_EXPECT(t, !memcmp(&before, c, sizeof before));
}
