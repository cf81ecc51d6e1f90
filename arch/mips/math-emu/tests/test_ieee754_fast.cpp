// The common-case steps of the IEEE routines against the general routines,
// on seeded random operands aimed at the boundaries: exponents at the edges
// of the normal range and of each other (carries, long shifts, products
// that just fit), cancellation, rounding ties, and the special classes the
// steps must hand on. For every pair the public routine must give the
// general routine's result and FCSR bit for bit, and a step that takes the
// case must give the same result and causes.
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

#include "arch/mips/math-emu/ieee754_fast.h"
#include "lib/tests/test_rng.h"

using namespace ieee754;

namespace {

constexpr unsigned ROUNDS = 3000;  // pairs per operation
constexpr u32 SEED = 0x1EEE754u;

// Operands of format F.
template <class F>
struct operands {
    using bits = typename F::bits;
    test_rng& rng;

    bits random_bits() {
        if constexpr (sizeof(bits) == 8)
            return (u64(rng.next()) << 32) | rng.next();
        else
            return rng.next();
    }

    bits fraction() {
        switch (rng.below(7)) {
        case 0: return 0;
        case 1: return F::frac_mask;
        case 2: return bits(1) << rng.below(F::fbits);
        case 3: return F::frac_mask ^ (bits(1) << rng.below(F::fbits));
        case 4: return rng.below(4);
        default:  // trailing zeros make exact halves after a shift
            return random_bits() & F::frac_mask & ~((bits(1) << rng.below(F::fbits + 1)) - 1);
        }
    }

    // A biased exponent field: near a centre (the other operand's, or what
    // puts a product at the range's edge), at the range's edges, or any.
    unsigned exponent(int centre) {
        int e;
        switch (rng.below(6)) {
        case 0: {
            static constexpr int edges[] = {0, 1, 2, F::exp_all_ones - 2, F::exp_all_ones - 1,
                                            F::exp_all_ones, F::bias, F::bias - 1};
            e = edges[rng.below(sizeof(edges) / sizeof(edges[0]))];
            break;
        }
        case 1:
            e = int(rng.below(F::exp_all_ones + 1));
            break;
        case 2:  // a long shift
            e = centre + int(rng.below(2 * F::fbits + 16)) - (F::fbits + 8);
            break;
        default:
            e = centre + int(rng.below(7)) - 3;
        }
        return e < 0 ? 0 : e > F::exp_all_ones ? F::exp_all_ones : unsigned(e);
    }

    bits make(unsigned e, bits frac) {
        return (rng.below(2) ? F::sign_bit : 0) | (bits(e) << F::fbits) | (frac & F::frac_mask);
    }

    bits near(int centre) { return make(exponent(centre), fraction()); }

    // A second operand for x: of like size (carries, cancellation when
    // subtracting), below it by any alignment shift up to past its width
    // (each word boundary of the shift), or placing x * y near the edges of
    // the range.
    bits partner(bits x, bool product) {
        int ex = int(x >> F::fbits) & F::exp_all_ones;
        switch (rng.below(5)) {
        case 0:  // x itself, a few units away
            return (x + bits(rng.below(5)) - 2) ^ (rng.below(2) ? F::sign_bit : 0);
        case 4: {
            int e = ex - int(rng.below(F::width + 6));
            return make(e < 0 ? 0 : unsigned(e), fraction());
        }
        case 1:
            if (product) {
                int target = rng.below(2) ? 1 : F::exp_all_ones - 1;
                return near(target + F::bias - ex);
            }
            [[fallthrough]];
        default:
            return near(product ? F::bias : ex);
        }
    }
};

// The FCSR before a call: a rounding mode (mostly nearest), stale causes
// and flags, now and then flushing or enabled traps.
u32 start_csr(test_rng& rng) {
    static constexpr u32 modes[] = {FPU_CSR_RN, FPU_CSR_RN, FPU_CSR_RN, FPU_CSR_RZ,
                                    FPU_CSR_RU, FPU_CSR_RD};
    u32 csr = modes[rng.below(6)] | (rng.next() & (FPU_CSR_FLAGS | FPU_CSR_CAUSES));
    if (rng.below(8) == 0) csr |= FPU_CSR_FS;
    if (rng.below(8) == 0) csr |= rng.next() & FPU_CSR_ENABLES;
    return csr;
}

struct tally {
    unsigned bad = 0, taken = 0;
};

// One pair: the public routine and the step against the general routine.
template <auto Fast, class R, class... A>
void check(tally& tl, const char* name, R (*pub)(A...), R (*gen)(A...), u32 csr, A... a) {
    ieee754_csr() = csr;
    R g = gen(a...);
    u32 gcsr = ieee754_csr();
    ieee754_csr() = csr;
    R p = pub(a...);
    u32 pcsr = ieee754_csr();
    R f{};
    u32 c = 0;
    bool took = Fast(csr, &f, &c, a...);
    tl.taken += took;
    bool ok = p == g && pcsr == gcsr && (!took || (f == g && with_causes(csr, c) == gcsr));
    if (!ok && tl.bad++ < 4) {
        u64 args[] = {u64(a)...};
        printk("%s: csr %x x %llx y %llx: general %llx csr %x, public %llx csr %x, step %d %llx "
               "causes %x\n",
               name, csr, args[0], sizeof...(A) > 1 ? args[sizeof...(A) > 1] : 0, u64(g), gcsr,
               u64(p), pcsr, took, u64(f), c);
    }
}

// Every operation over ROUNDS pairs; the step must take a fair share of
// them, or the comparison would say little.
void expect_run(ktest* t, const char* name, const tally& tl) {
    if (tl.bad) printk("%s: %u of %u pairs differ\n", name, tl.bad, ROUNDS);
    KT_EXPECT_EQ(t, tl.bad, 0u);
    KT_EXPECT(t, tl.taken > ROUNDS / 5);
}

template <class F, auto FastAdd, auto FastSub, auto FastMul, class B>
void binary_ops(ktest* t, test_rng& rng, const char* names[3], B (*add)(B, B), B (*gadd)(B, B),
                B (*sub)(B, B), B (*gsub)(B, B), B (*mul)(B, B), B (*gmul)(B, B)) {
    operands<F> gen{rng};
    tally ta, ts, tm;
    for (unsigned i = 0; i < ROUNDS; i++) {
        B x = gen.near(F::bias), y = gen.partner(x, false);
        check<FastAdd>(ta, names[0], add, gadd, start_csr(rng), x, y);
        check<FastSub>(ts, names[1], sub, gsub, start_csr(rng), x, y);
        y = gen.partner(x, true);
        check<FastMul>(tm, names[2], mul, gmul, start_csr(rng), x, y);
    }
    expect_run(t, names[0], ta);
    expect_run(t, names[1], ts);
    expect_run(t, names[2], tm);
}

}  // namespace

KTEST_SUITE(ieee754_fast_arith) {
    u32 saved = ieee754_csr();
    test_rng rng(SEED);
    seed_reporter rep(t, "ieee754_fast_arith", SEED);
    const char* sp_names[3] = {"sp add", "sp sub", "sp mul"};
    binary_ops<sp, fast::add<sp>, fast::sub<sp>, fast::mul<sp>>(
        t, rng, sp_names, ieee754sp_add, general::sp_add, ieee754sp_sub, general::sp_sub,
        ieee754sp_mul, general::sp_mul);
    const char* dp_names[3] = {"dp add", "dp sub", "dp mul"};
    binary_ops<dp, fast::add<dp>, fast::sub<dp>, fast::mul<dp>>(
        t, rng, dp_names, ieee754dp_add, general::dp_add, ieee754dp_sub, general::dp_sub,
        ieee754dp_mul, general::dp_mul);
    ieee754_csr() = saved;
}

KTEST_SUITE(ieee754_fast_compare_convert) {
    u32 saved = ieee754_csr();
    test_rng rng(SEED + 1);
    seed_reporter rep(t, "ieee754_fast_compare_convert", SEED + 1);
    operands<sp> s{rng};
    operands<dp> d{rng};
    tally cs, cd, sw, dw, ws, wd, ds, sd;
    for (unsigned i = 0; i < ROUNDS; i++) {
        u32 xs = s.near(sp::bias);
        u64 xd = d.near(dp::bias);
        int mask = int(rng.below(16)), sig = int(rng.below(2));
        check<fast::cmp<sp>>(cs, "sp cmp", ieee754sp_cmp, general::sp_cmp, start_csr(rng), xs,
                             s.partner(xs, false), mask, sig);
        check<fast::cmp<dp>>(cd, "dp cmp", ieee754dp_cmp, general::dp_cmp, start_csr(rng), xd,
                             d.partner(xd, false), mask, sig);
        // To integers: magnitudes around 1 to 2^31, where the step ends.
        check<fast::to_w<sp>>(sw, "sp to w", ieee754sp_tint, general::sp_tint, start_csr(rng),
                              s.near(sp::bias + int(rng.below(34)) - 1));
        check<fast::to_w<dp>>(dw, "dp to w", ieee754dp_tint, general::dp_tint, start_csr(rng),
                              d.near(dp::bias + int(rng.below(34)) - 1));
        s32 w = s32(rng.next()) >> rng.below(32);
        check<fast::sp_from_w>(ws, "w to sp", ieee754sp_fint, general::sp_fint, start_csr(rng), w);
        check<fast::dp_from_w>(wd, "w to dp", ieee754dp_fint, general::dp_fint, start_csr(rng), w);
        // Doubles at the edges of the single range, and singles of any kind.
        int edge = rng.below(2) ? 1 : sp::exp_all_ones - 1;
        check<fast::sp_from_dp>(ds, "dp to sp", ieee754sp_fdp, general::sp_fdp, start_csr(rng),
                                rng.below(4) ? d.near(edge - sp::bias + dp::bias) : xd);
        check<fast::dp_from_sp>(sd, "sp to dp", ieee754dp_fsp, general::dp_fsp, start_csr(rng),
                                xs);
    }
    expect_run(t, "sp cmp", cs);
    expect_run(t, "dp cmp", cd);
    expect_run(t, "sp to w", sw);
    expect_run(t, "dp to w", dw);
    expect_run(t, "w to sp", ws);
    expect_run(t, "w to dp", wd);
    expect_run(t, "dp to sp", ds);
    expect_run(t, "sp to dp", sd);
    ieee754_csr() = saved;
}

// Products with a zero operand, in every rounding mode, flushing or not,
// with stale causes and with every trap enabled: a zero times a normal
// value or a zero is the zero of the product's sign with no causes, which
// the multiply step takes itself; a zero times an infinity (invalid), a
// NaN (invalid when signalling) or a denormal is the general routine's.
template <class F, auto Fast, class B>
void zero_products(ktest* t, const char* name, B (*pub)(B, B), B (*gen)(B, B)) {
    constexpr B S = F::sign_bit, INF = B(F::exp_all_ones) << F::fbits, ONE = B(F::bias) << F::fbits;
    constexpr B QNAN = INF | (B(1) << (F::fbits - 1)), SNAN = INF | 1, MAXN = INF - 1;
    constexpr B MINN = B(1) << F::fbits, DENORM = 1;
    struct {
        B x, y;
        bool step;  // the step takes it
    } const cases[] = {
        {0, ONE, true},          {S, ONE, true},       {0, S | ONE, true},    {S, S | MAXN, true},
        {MINN, S, true},         {S | MAXN, 0, true},  {0, 0, true},          {S, 0, true},
        {S, S, true},            {0, INF, false},      {S | INF, S, false},   {0, QNAN, false},
        {SNAN, S, false},        {0, DENORM, false},   {S | DENORM, 0, false},
    };
    static constexpr u32 modes[] = {FPU_CSR_RN, FPU_CSR_RZ, FPU_CSR_RU, FPU_CSR_RD};
    static constexpr u32 extras[] = {0, FPU_CSR_FS, FPU_CSR_CAUSES | FPU_CSR_FLAGS, FPU_CSR_ENABLES};
    tally tl;
    unsigned expected = 0;
    for (const auto& c : cases)
        for (u32 mode : modes)
            for (u32 extra : extras) {
                unsigned before = tl.taken;
                check<Fast>(tl, name, pub, gen, mode | extra, c.x, c.y);
                check<Fast>(tl, name, pub, gen, mode | extra, c.y, c.x);
                KT_EXPECT_EQ(t, tl.taken - before, c.step ? 2u : 0u);
                expected += c.step ? 2 : 0;
            }
    KT_EXPECT_EQ(t, tl.bad, 0u);
    KT_EXPECT_EQ(t, tl.taken, expected);
    // Worked by hand: -0 * 1 is -0, and 0 * inf raises invalid.
    ieee754_csr() = FPU_CSR_RN;
    KT_EXPECT_EQ(t, pub(S, ONE), S);
    KT_EXPECT_EQ(t, ieee754_csr() & FPU_CSR_CAUSES, 0u);
    pub(0, INF);
    KT_EXPECT_EQ(t, (ieee754_csr() >> FPU_CSR_CAUSE_SHIFT) & 0x1F, u32(IEEE754_INVALID_OPERATION));
}

KTEST_SUITE(ieee754_fast_zero_products) {
    u32 saved = ieee754_csr();
    zero_products<sp, fast::mul<sp>>(t, "sp mul zero", ieee754sp_mul, general::sp_mul);
    zero_products<dp, fast::mul<dp>>(t, "dp mul zero", ieee754dp_mul, general::dp_mul);
    ieee754_csr() = saved;
}
