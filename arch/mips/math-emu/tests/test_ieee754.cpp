// The IEEE library against results and exception flags the host's FPU
// computed at build time, in all four rounding modes, plus what the host
// cannot show: flushing of denormals, trapping underflow and NaN results.
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/printk.h>

#include "arch/mips/math-emu/ieee754.h"

namespace {

template <class X, class Y, class R>
struct fp_case {
    X x;
    Y y;
    R r[4];      // in modes nearest, toward zero, toward +inf, toward -inf
    u8 flags[4];  // I 1, U 2, O 4, Z 8, V 16
};

}  // namespace

#include "ieee754_cases.h"

namespace {

constexpr u32 all_flags = FPU_CSR_FLAGS;

u32 causes() { return (ieee754_csr() >> FPU_CSR_CAUSE_SHIFT) & 0x3F; }

// Runs every row in every mode. Before each call the FCSR holds all flags
// and a stale cause: the call must replace the causes and keep the flags.
template <class C, size_t N, class Fn>
void run_table(ktest* t, const char* name, const C (&cases)[N], Fn fn) {
    unsigned bad = 0;
    u32 saved = ieee754_csr();
    for (const C& c : cases) {
        for (u32 m = 0; m < 4; m++) {
            ieee754_csr() = m | all_flags | FPU_CSR_UNIMPL;
            u64 r = u64(fn(c.x, c.y));
            u32 cause = causes();
            bool ok = r == u64(c.r[m]) && cause == c.flags[m] &&
                      (ieee754_csr() & (all_flags | FPU_CSR_RM)) == (all_flags | m);
            if (!ok && bad++ < 4)
                printk("%s: x %llx y %llx mode %u: got %llx causes %x, want %llx %x\n", name,
                       u64(c.x), u64(c.y), m, r, cause, u64(c.r[m]), c.flags[m]);
        }
    }
    ieee754_csr() = saved;
    KT_EXPECT_EQ(t, bad, 0u);
}

}  // namespace

KTEST_SUITE(ieee754_sp_arith) {
    run_table(t, "sp add", sp_add_cases, ieee754sp_add);
    run_table(t, "sp sub", sp_sub_cases, ieee754sp_sub);
    run_table(t, "sp mul", sp_mul_cases, ieee754sp_mul);
    run_table(t, "sp div", sp_div_cases, ieee754sp_div);
    run_table(t, "sp sqrt", sp_sqrt_cases, [](u32 x, u32) { return ieee754sp_sqrt(x); });
}

KTEST_SUITE(ieee754_dp_arith) {
    run_table(t, "dp add", dp_add_cases, ieee754dp_add);
    run_table(t, "dp sub", dp_sub_cases, ieee754dp_sub);
    run_table(t, "dp mul", dp_mul_cases, ieee754dp_mul);
    run_table(t, "dp div", dp_div_cases, ieee754dp_div);
    run_table(t, "dp sqrt", dp_sqrt_cases, [](u64 x, u64) { return ieee754dp_sqrt(x); });
}

KTEST_SUITE(ieee754_convert) {
    run_table(t, "s to d", cvt_s_to_d_cases, [](u64 x, u64) { return ieee754dp_fsp(u32(x)); });
    run_table(t, "d to s", cvt_d_to_s_cases, [](u64 x, u64) { return ieee754sp_fdp(x); });
    run_table(t, "s to w", cvt_s_to_w_cases, [](u64 x, u64) { return u32(ieee754sp_tint(u32(x))); });
    run_table(t, "d to w", cvt_d_to_w_cases, [](u64 x, u64) { return u32(ieee754dp_tint(x)); });
    run_table(t, "s to l", cvt_s_to_l_cases, [](u64 x, u64) { return ieee754sp_tlong(u32(x)); });
    run_table(t, "d to l", cvt_d_to_l_cases, [](u64 x, u64) { return ieee754dp_tlong(x); });
    run_table(t, "w to s", cvt_w_to_s_cases, [](u64 x, u64) { return ieee754sp_fint(s32(x)); });
    run_table(t, "w to d", cvt_w_to_d_cases, [](u64 x, u64) { return ieee754dp_fint(s32(x)); });
    run_table(t, "l to s", cvt_l_to_s_cases, [](u64 x, u64) { return ieee754sp_flong(s64(x)); });
    run_table(t, "l to d", cvt_l_to_d_cases, [](u64 x, u64) { return ieee754dp_flong(s64(x)); });
}

// Every relation mask, quiet and signalling, against the host's relation:
// an unordered pair raises V when signalling or when a NaN is signalling.
KTEST_SUITE(ieee754_compare) {
    unsigned bad = 0;
    u32 saved = ieee754_csr();
    auto check = [&](const auto& cases, auto cmp) {
        for (const auto& c : cases) {
            for (int mask = 0; mask < 16; mask++) {
                for (int sig = 0; sig < 2; sig++) {
                    ieee754_csr() = FPU_CSR_UNIMPL;
                    int r = cmp(c.x, c.y, mask, sig);
                    bool v = c.r[0] == IEEE754_CUN && (sig || c.r[1]);
                    if ((r != ((mask & int(c.r[0])) != 0) ||
                         causes() != (v ? IEEE754_INVALID_OPERATION : 0u)) &&
                        bad++ < 4)
                        printk("cmp x %llx y %llx mask %d sig %d: got %d causes %x\n", c.x, c.y, mask,
                               sig, r, causes());
                }
            }
        }
    };
    check(sp_cmp_cases, [](u64 x, u64 y, int m, int s) { return ieee754sp_cmp(u32(x), u32(y), m, s); });
    check(dp_cmp_cases, ieee754dp_cmp);
    ieee754_csr() = saved;
    KT_EXPECT_EQ(t, bad, 0u);
}

// With FCSR bit 24, denormal operands count as zero and tiny results go to
// zero or the smallest normal by the rounding mode, raising U and I.
KTEST_SUITE(ieee754_flush) {
    struct row {
        u32 mode, x, y, sum, causes;
    };
    constexpr u32 UI = IEEE754_UNDERFLOW | IEEE754_INEXACT;
    constexpr row rows[] = {
        {FPU_CSR_RN, 0x00000001, 0x00000000, 0x00000000, IEEE754_INEXACT},  // denormal + 0
        {FPU_CSR_RN, 0x00000001, 0x3F800000, 0x3F800000, IEEE754_INEXACT},  // denormal + 1
        // smallest normal minus a bit more: a tiny difference
        {FPU_CSR_RN, 0x00800001, 0x80800000, 0x00000000, UI},
        {FPU_CSR_RZ, 0x00800001, 0x80800000, 0x00000000, UI},
        {FPU_CSR_RU, 0x00800001, 0x80800000, 0x00800000, UI},
        {FPU_CSR_RD, 0x00800001, 0x80800000, 0x00000000, UI},
        {FPU_CSR_RU, 0x80800001, 0x00800000, 0x80000000, UI},
        {FPU_CSR_RD, 0x80800001, 0x00800000, 0x80800000, UI},
    };
    u32 saved = ieee754_csr();
    for (const row& r : rows) {
        ieee754_csr() = FPU_CSR_FS | r.mode;
        KT_EXPECT_EQ(t, ieee754sp_add(r.x, r.y), r.sum);
        KT_EXPECT_EQ(t, causes(), r.causes);
    }
    // The double format flushes the same way.
    ieee754_csr() = FPU_CSR_FS;
    KT_EXPECT_EQ(t, ieee754dp_mul(0x0000000000000001ull, 0x3FF0000000000000ull), 0ull);
    KT_EXPECT_EQ(t, causes(), u32(IEEE754_INEXACT));
    ieee754_csr() = saved;
}

// An exact denormal result raises U only when underflow traps are enabled.
KTEST_SUITE(ieee754_exact_underflow) {
    u32 saved = ieee754_csr();
    for (u32 enable : values<u32>(0, IEEE754_UNDERFLOW << FPU_CSR_ENABLE_SHIFT)) {
        ieee754_csr() = enable;
        KT_EXPECT_EQ(t, ieee754sp_sub(0x00800001, 0x00800000), 0x00000001u);
        KT_EXPECT_EQ(t, causes(), enable ? u32(IEEE754_UNDERFLOW) : 0u);
        ieee754_csr() = enable;
        KT_EXPECT_EQ(t, ieee754dp_div(0x0010000000000000ull, 0x4000000000000000ull),
                     0x0008000000000000ull);
        KT_EXPECT_EQ(t, causes(), enable ? u32(IEEE754_UNDERFLOW) : 0u);
    }
    ieee754_csr() = saved;
}

// NaN handling the host cannot show: the box's encoding, negation and
// absolute value of NaNs, and the NaN-result rule.
KTEST_SUITE(ieee754_nans) {
    u32 saved = ieee754_csr();
    struct row {
        u32 in, neg, abs, causes;
    };
    constexpr row rows[] = {
        {0x7FC00000, 0xFFBFFFFF, 0x7FBFFFFF, IEEE754_INVALID_OPERATION},  // signalling
        {0xFFC00001, 0x7FBFFFFF, 0x7FBFFFFF, IEEE754_INVALID_OPERATION},
        {0x7F800001, 0xFF800001, 0x7F800001, 0},  // quiet: only the sign changes
        {0xFF800000, 0x7F800000, 0x7F800000, 0},
        {0x80000000, 0x00000000, 0x00000000, 0},
    };
    for (const row& r : rows) {
        ieee754_csr() = 0;
        KT_EXPECT_EQ(t, ieee754sp_neg(r.in), r.neg);
        KT_EXPECT_EQ(t, causes(), r.causes);
        ieee754_csr() = 0;
        KT_EXPECT_EQ(t, ieee754sp_abs(r.in), r.abs);
        KT_EXPECT_EQ(t, causes(), r.causes);
    }
    ieee754_csr() = 0;
    KT_EXPECT_EQ(t, ieee754dp_neg(0x7FF8000000000000ull), 0xFFF7FFFFFFFFFFFFull);
    KT_EXPECT_EQ(t, causes(), u32(IEEE754_INVALID_OPERATION));

    KT_EXPECT_EQ(t, ieee754sp_class(0x7FC00000), IEEE754_CLASS_SNAN);
    KT_EXPECT_EQ(t, ieee754sp_class(0x7F800001), IEEE754_CLASS_QNAN);
    KT_EXPECT_EQ(t, ieee754dp_class(0x0000000000000001ull), IEEE754_CLASS_DNORM);
    KT_EXPECT(t, ieee754sp_isnan(0xFFBFFFFF) && !ieee754sp_isnan(0x7F800000));
    KT_EXPECT(t, ieee754dp_isnan(IEEE754_INDEF_DP) && !ieee754dp_isnan(0xFFF0000000000000ull));

    // A signalling result is quietened (or replaced by the default NaN when
    // that leaves no NaN) unless V traps.
    ieee754_csr() = 0;
    KT_EXPECT_EQ(t, ieee754sp_nanxcpt(0x7FC00001), 0x7F800001u);
    KT_EXPECT_EQ(t, ieee754sp_nanxcpt(0x7FC00000), IEEE754_INDEF_SP);
    KT_EXPECT_EQ(t, causes(), u32(IEEE754_INVALID_OPERATION));
    ieee754_csr() = IEEE754_INVALID_OPERATION << FPU_CSR_ENABLE_SHIFT;
    KT_EXPECT_EQ(t, ieee754dp_nanxcpt(0x7FF8000000000000ull), 0x7FF8000000000000ull);
    ieee754_csr() = 0;
    KT_EXPECT_EQ(t, ieee754dp_nanxcpt(0x7FF0000000000001ull), 0x7FF0000000000001ull);
    KT_EXPECT_EQ(t, causes(), 0u);

    // The special-value tables agree with the arithmetic.
    KT_EXPECT_EQ(t, ieee754sp_add(__ieee754sp_spcvals[IEEE754_SPCVAL_PONE],
                                  __ieee754sp_spcvals[IEEE754_SPCVAL_NONE]),
                 __ieee754sp_spcvals[IEEE754_SPCVAL_PZERO]);
    KT_EXPECT_EQ(t, ieee754dp_fint(10), __ieee754dp_spcvals[IEEE754_SPCVAL_PTEN]);
    KT_EXPECT_EQ(t, ieee754sp_fdp(__ieee754dp_spcvals[IEEE754_SPCVAL_P1E63]),
                 __ieee754sp_spcvals[IEEE754_SPCVAL_P1E63]);
    KT_EXPECT_EQ(t, ieee754sp_tint(__ieee754sp_spcvals[IEEE754_SPCVAL_P1E31]), IEEE754_INDEF_W);
    KT_EXPECT_EQ(t, ieee754dp_sqrt(__ieee754dp_spcvals[IEEE754_SPCVAL_PMIND]), 0x1E60000000000000ull);
    ieee754_csr() = saved;
}
