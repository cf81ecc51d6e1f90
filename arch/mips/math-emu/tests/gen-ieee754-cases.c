/* Writes the IEEE library suite's expectations: results and exception flags
 * of every operation, in all four rounding modes, computed by this host's
 * own floating-point hardware (binary32/binary64 with tininess detected after
 * rounding, as the library does). NaN operands follow the box's legacy
 * encoding (top fraction bit set = signalling), which the host does not
 * share, so their results come from the propagation rules here instead. */
#include <fenv.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static FILE *out;
static const int modes[4] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};
static const uint32_t sp_indef = 0x7FBFFFFF;
static const uint64_t dp_indef = 0x7FF7FFFFFFFFFFFFull;

static float f_of(uint32_t b) { float f; memcpy(&f, &b, 4); return f; }
static uint32_t b_of_f(float f) { uint32_t b; memcpy(&b, &f, 4); return b; }
static double d_of(uint64_t b) { double d; memcpy(&d, &b, 8); return d; }
static uint64_t b_of_d(double d) { uint64_t b; memcpy(&b, &d, 8); return b; }

/* Legacy MIPS NaN classes: 0 not a NaN, 1 quiet, 2 signalling. */
static int sp_nan(uint32_t b) {
    if ((b & 0x7F800000) != 0x7F800000 || !(b & 0x7FFFFF)) return 0;
    return (b & 0x400000) ? 2 : 1;
}
static int dp_nan(uint64_t b) {
    if ((b & 0x7FF0000000000000ull) != 0x7FF0000000000000ull || !(b & 0xFFFFFFFFFFFFFull)) return 0;
    return (b & 0x8000000000000ull) ? 2 : 1;
}

static unsigned flags(void) {
    int e = fetestexcept(FE_ALL_EXCEPT);
    return (e & FE_INEXACT ? 1 : 0) | (e & FE_UNDERFLOW ? 2 : 0) | (e & FE_OVERFLOW ? 4 : 0) |
           (e & FE_DIVBYZERO ? 8 : 0) | (e & FE_INVALID ? 16 : 0);
}

static uint64_t rng = 0x9E3779B97F4A7C15ull;
static uint64_t next(void) {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
}

/* Operand sets: special and boundary values, then random ones of several
 * shapes (any bits, close exponents for cancellation, tiny values). */
static const uint32_t sp_special[] = {
    0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x3FC00000, 0x40000000, 0x40400000,
    0x3DCCCCCD, 0x3EAAAAAB, 0x3F800001, 0x7F7FFFFF, 0xFF7FFFFF, 0x00800000, 0x80800000,
    0x00C00000, 0x007FFFFF, 0x00000001, 0x80000003, 0x30800000, 0x7F000000, 0x4F000000,
    0xCF000000, 0x7F800000, 0xFF800000, 0x7F800001, 0xFFA00000, 0x7FC00000, 0x7FC00001,
};
static const uint64_t dp_special[] = {
    0x0000000000000000ull, 0x8000000000000000ull, 0x3FF0000000000000ull, 0xBFF0000000000000ull,
    0x3FF8000000000000ull, 0x4000000000000000ull, 0x4008000000000000ull, 0x3FB999999999999Aull,
    0x3FD5555555555555ull, 0x3FF0000000000001ull, 0x7FEFFFFFFFFFFFFFull, 0xFFEFFFFFFFFFFFFFull,
    0x0010000000000000ull, 0x8010000000000000ull, 0x0018000000000000ull, 0x000FFFFFFFFFFFFFull,
    0x0000000000000001ull, 0x8000000000000003ull, 0x3E10000000000000ull, 0x7FE0000000000000ull,
    0x41E0000000000000ull, 0xC1E0000000000000ull, 0x41DFFFFFFFE00000ull, 0x7FF0000000000000ull,
    0xFFF0000000000000ull, 0x7FF0000000000001ull, 0xFFF4000000000000ull, 0x7FF8000000000000ull,
    0x7FF8000000000001ull,
};
#define N_SP_SPECIAL (sizeof sp_special / sizeof sp_special[0])
#define N_DP_SPECIAL (sizeof dp_special / sizeof dp_special[0])
#define N_RANDOM 240

static uint32_t sp_random(int i, uint32_t other) {
    uint32_t b = (uint32_t)next();
    switch (i % 4) {
    case 0: return b;                                                   /* anything */
    case 1: return (b & 0x807FFFFF) | (((b >> 23) & 0x3F) + 0x60) << 23; /* moderate */
    case 2: return (other & 0xFF800000) ^ (b & 0x807FFFFF);             /* close to the other */
    default: return b & 0x81FFFFFF;                                     /* tiny and denormal */
    }
}
static uint64_t dp_random(int i, uint64_t other) {
    uint64_t b = next();
    switch (i % 4) {
    case 0: return b;
    case 1: return (b & 0x800FFFFFFFFFFFFFull) | ((((b >> 52) & 0x7F) + 0x3C0) << 52);
    case 2: return (other & 0xFFF0000000000000ull) ^ (b & 0x800FFFFFFFFFFFFFull);
    default: return b & 0x803FFFFFFFFFFFFFull;
    }
}

enum op { ADD, SUB, MUL, DIV, SQRT };
static const char *op_name[] = {"add", "sub", "mul", "div", "sqrt"};

/* One operation on host values, in the current rounding mode. */
#define APPLY(op, x, y, root) \
    ((op) == ADD ? (x) + (y) : (op) == SUB ? (x) - (y) : (op) == MUL ? (x) * (y) : (op) == DIV ? (x) / (y) : root(x))

static uint32_t sp_op(enum op op, uint32_t xb, uint32_t yb, unsigned *fl) {
    int nx = sp_nan(xb), ny = op == SQRT ? 0 : sp_nan(yb);
    if (nx == 2 || ny == 2) { *fl = 16; return sp_indef; }
    if (nx) { *fl = 0; return xb; }
    if (ny) { *fl = 0; return yb; }
    volatile float x = f_of(xb), y = f_of(yb), r;
    feclearexcept(FE_ALL_EXCEPT);
    r = APPLY(op, x, y, sqrtf);
    *fl = flags();
    return isnan(r) ? sp_indef : b_of_f(r);
}
static uint64_t dp_op(enum op op, uint64_t xb, uint64_t yb, unsigned *fl) {
    int nx = dp_nan(xb), ny = op == SQRT ? 0 : dp_nan(yb);
    if (nx == 2 || ny == 2) { *fl = 16; return dp_indef; }
    if (nx) { *fl = 0; return xb; }
    if (ny) { *fl = 0; return yb; }
    volatile double x = d_of(xb), y = d_of(yb), r;
    feclearexcept(FE_ALL_EXCEPT);
    r = APPLY(op, x, y, sqrt);
    *fl = flags();
    return isnan(r) ? dp_indef : b_of_d(r);
}

/* One row: operands, then the result and flags in each mode. */
static void row_sp(enum op op, uint32_t x, uint32_t y) {
    uint32_t r[4]; unsigned fl[4];
    for (int m = 0; m < 4; m++) { fesetround(modes[m]); r[m] = sp_op(op, x, y, &fl[m]); }
    fesetround(FE_TONEAREST);
    fprintf(out, "    {0x%08X, 0x%08X, {0x%08X, 0x%08X, 0x%08X, 0x%08X}, {%u, %u, %u, %u}},\n",
            x, y, r[0], r[1], r[2], r[3], fl[0], fl[1], fl[2], fl[3]);
}
static void row_dp(enum op op, uint64_t x, uint64_t y) {
    uint64_t r[4]; unsigned fl[4];
    for (int m = 0; m < 4; m++) { fesetround(modes[m]); r[m] = dp_op(op, x, y, &fl[m]); }
    fesetround(FE_TONEAREST);
    fprintf(out, "    {0x%016llXull, 0x%016llXull, {0x%016llXull, 0x%016llXull, 0x%016llXull, "
                 "0x%016llXull}, {%u, %u, %u, %u}},\n",
            (unsigned long long)x, (unsigned long long)y, (unsigned long long)r[0],
            (unsigned long long)r[1], (unsigned long long)r[2], (unsigned long long)r[3],
            fl[0], fl[1], fl[2], fl[3]);
}

static void table_sp(enum op op) {
    fprintf(out, "constexpr fp_case<u32, u32, u32> sp_%s_cases[] = {\n", op_name[op]);
    for (unsigned i = 0; i < N_SP_SPECIAL; i++)
        for (unsigned j = 0; j < (op == SQRT ? 1 : N_SP_SPECIAL); j++)
            row_sp(op, sp_special[i], op == SQRT ? 0 : sp_special[j]);
    for (int i = 0; i < N_RANDOM; i++) {
        uint32_t x = sp_random(i, 0);
        if (op == SQRT && (i & 1)) x &= 0x7FFFFFFF;
        row_sp(op, x, sp_random(i, x));
    }
    fprintf(out, "};\n");
}
static void table_dp(enum op op) {
    fprintf(out, "constexpr fp_case<u64, u64, u64> dp_%s_cases[] = {\n", op_name[op]);
    for (unsigned i = 0; i < N_DP_SPECIAL; i++)
        for (unsigned j = 0; j < (op == SQRT ? 1 : N_DP_SPECIAL); j++)
            row_dp(op, dp_special[i], op == SQRT ? 0 : dp_special[j]);
    for (int i = 0; i < N_RANDOM; i++) {
        uint64_t x = dp_random(i, 0);
        if (op == SQRT && (i & 1)) x &= 0x7FFFFFFFFFFFFFFFull;
        row_dp(op, x, dp_random(i, x));
    }
    fprintf(out, "};\n");
}

/* Conversions. Results to integers follow the box's rule for invalid
 * conversions (V and the largest positive integer); the host's own integer
 * conversion answers differently, so only its rounding is used. */
static int64_t to_int(double v, int bits, unsigned *fl) {
    double lim = ldexp(1.0, bits - 1);
    if (isnan(v) || isinf(v)) { *fl = 16; return bits == 32 ? 0x7FFFFFFF : 0x7FFFFFFFFFFFFFFFll; }
    feclearexcept(FE_ALL_EXCEPT);
    volatile double r = nearbyint(v);
    if (r >= lim || r < -lim) { *fl = 16; return bits == 32 ? 0x7FFFFFFF : 0x7FFFFFFFFFFFFFFFll; }
    *fl = r != v ? 1 : 0;
    if (bits == 64 && r == -lim) return (int64_t)0x8000000000000000ull;
    return (int64_t)r;
}

enum cvt { S_TO_D, D_TO_S, S_TO_W, D_TO_W, W_TO_S, W_TO_D, S_TO_L, D_TO_L, L_TO_S, L_TO_D };
static const char *cvt_name[] = {"s_to_d", "d_to_s", "s_to_w", "d_to_w", "w_to_s",
                                 "w_to_d", "s_to_l", "d_to_l", "l_to_s", "l_to_d"};

static uint64_t convert(enum cvt c, uint64_t x, unsigned *fl) {
    volatile float f;
    volatile double d;
    *fl = 0;
    switch (c) {
    case S_TO_D:
        if (sp_nan(x) == 2) { *fl = 16; return dp_indef; }
        if (sp_nan(x)) return ((x & 0x80000000ull) << 32) | 0x7FF0000000000000ull | ((x & 0x7FFFFF) << 29);
        d = f_of(x);
        return b_of_d(d);
    case D_TO_S:
        if (dp_nan(x) == 2) { *fl = 16; return sp_indef; }
        if (dp_nan(x)) {
            uint32_t fr = (x >> 29) & 0x7FFFFF;
            return fr ? (uint32_t)(x >> 32 & 0x80000000) | 0x7F800000 | fr : sp_indef;
        }
        feclearexcept(FE_ALL_EXCEPT);
        f = d_of(x);
        *fl = flags();
        return b_of_f(f);
    case S_TO_W: return (uint32_t)to_int(sp_nan(x) ? NAN : f_of(x), 32, fl);
    case D_TO_W: return (uint32_t)to_int(dp_nan(x) ? NAN : d_of(x), 32, fl);
    case S_TO_L: return (uint64_t)to_int(sp_nan(x) ? NAN : f_of(x), 64, fl);
    case D_TO_L: return (uint64_t)to_int(dp_nan(x) ? NAN : d_of(x), 64, fl);
    case W_TO_S: feclearexcept(FE_ALL_EXCEPT); f = (int32_t)x; *fl = flags(); return b_of_f(f);
    case W_TO_D: d = (int32_t)x; return b_of_d(d);
    case L_TO_S: feclearexcept(FE_ALL_EXCEPT); f = (int64_t)x; *fl = flags(); return b_of_f(f);
    default: feclearexcept(FE_ALL_EXCEPT); d = (int64_t)x; *fl = flags(); return b_of_d(d);
    }
}

static void table_cvt(enum cvt c) {
    fprintf(out, "constexpr fp_case<u64, u64, u64> cvt_%s_cases[] = {\n", cvt_name[c]);
    uint64_t src[400];
    int n = 0;
    int from_sp = c == S_TO_D || c == S_TO_W || c == S_TO_L;
    int from_dp = c == D_TO_S || c == D_TO_W || c == D_TO_L;
    if (from_sp) {
        static const uint32_t extra[] = {0x40200000, 0xC0200000, 0x3F000000, 0xBF000000, 0x3FC00000,
                                         0xBFC00000, 0x4F32D05E, 0xCF000001, 0x3EFFFFFF, 0x5EFFFFFF,
                                         0xDF000000, 0x4B7FFFFF};
        for (unsigned i = 0; i < N_SP_SPECIAL; i++) src[n++] = sp_special[i];
        for (unsigned i = 0; i < sizeof extra / 4; i++) src[n++] = extra[i];
        for (int i = 0; i < 120; i++) src[n++] = sp_random(i, 0);
        for (int i = 0; i < 60; i++) src[n++] = (next() & 0x800FFFFF) | (uint32_t)(0x3F + i % 30) << 23;
    } else if (from_dp) {
        static const uint64_t extra[] = {0x4004000000000000ull, 0xC004000000000000ull, 0x41DFFFFFFFE00000ull,
                                         0x41DFFFFFFFF00000ull, 0xC1E0000000100000ull, 0xC1E0000000000000ull,
                                         0x47EFFFFFE0000000ull, 0x47EFFFFFF0000000ull, 0x36A0000000000000ull,
                                         0x3690000000000001ull, 0x3810000000000000ull, 0x380FFFFFF0000000ull,
                                         0x43E0000000000000ull, 0xC3E0000000000000ull, 0x7FF0000020000000ull};
        for (unsigned i = 0; i < N_DP_SPECIAL; i++) src[n++] = dp_special[i];
        for (unsigned i = 0; i < sizeof extra / 8; i++) src[n++] = extra[i];
        for (int i = 0; i < 120; i++) src[n++] = dp_random(i, 0);
        for (int i = 0; i < 60; i++)
            src[n++] = (next() & 0x800FFFFFFFFFFFFFull) | (uint64_t)(0x3FF + i % 36 - 2) << 52;
        for (int i = 0; i < 40; i++)  /* around the single range's edges */
            src[n++] = (next() & 0x800FFFFFFFFFFFFFull) | (uint64_t)(0x36A + i % 20 + (i & 1) * 0x10F) << 52;
    } else {
        static const int64_t extra[] = {0, 1, -1, 16777216, 16777217, -16777217, 16777219, 2147483647,
                                        -2147483647 - 1, 0x7FFFFFFFFFFFFFFFll, (int64_t)0x8000000000000000ull,
                                        9007199254740993ll, -9007199254740995ll};
        int wide = c == L_TO_S || c == L_TO_D;
        for (unsigned i = 0; i < sizeof extra / 8; i++)
            if (wide || extra[i] == (int32_t)extra[i]) src[n++] = wide ? (uint64_t)extra[i] : (uint32_t)extra[i];
        for (int i = 0; i < 120; i++) {
            uint64_t v = next() >> (i % 40);
            if (i & 1) v = -v;
            src[n++] = wide ? v : (uint32_t)v;
        }
    }
    for (int i = 0; i < n; i++) {
        uint64_t r[4]; unsigned fl[4];
        for (int m = 0; m < 4; m++) { fesetround(modes[m]); r[m] = convert(c, src[i], &fl[m]); }
        fesetround(FE_TONEAREST);
        fprintf(out, "    {0x%016llXull, 0, {0x%016llXull, 0x%016llXull, 0x%016llXull, 0x%016llXull}, "
                     "{%u, %u, %u, %u}},\n",
                (unsigned long long)src[i], (unsigned long long)r[0], (unsigned long long)r[1],
                (unsigned long long)r[2], (unsigned long long)r[3], fl[0], fl[1], fl[2], fl[3]);
    }
    fprintf(out, "};\n");
}

/* Compares: the relation of each pair (1 less, 2 equal, 4 greater,
 * 8 unordered) and whether either operand is a signalling NaN. */
static void table_cmp(int dp) {
    fprintf(out, "constexpr fp_case<u64, u64, u64> %s_cmp_cases[] = {\n", dp ? "dp" : "sp");
    unsigned ns = dp ? N_DP_SPECIAL : N_SP_SPECIAL;
    for (unsigned k = 0; k < ns * ns + 120; k++) {
            uint64_t x, y;
            int rel, snan;
            if (k >= ns * ns) {
                x = dp ? dp_random(k, 0) : sp_random(k, 0);
                y = (k & 3) == 1 ? x : dp ? dp_random(k + 1, x) : sp_random(k + 1, (uint32_t)x);
            } else {
                x = dp ? dp_special[k / ns] : sp_special[k / ns];
                y = dp ? dp_special[k % ns] : sp_special[k % ns];
            }
            int nx = dp ? dp_nan(x) : sp_nan(x), ny = dp ? dp_nan(y) : sp_nan(y);
            double a = dp ? d_of(x) : f_of(x), b = dp ? d_of(y) : f_of(y);
            rel = nx || ny ? 8 : a < b ? 1 : a == b ? 2 : 4;
            snan = nx == 2 || ny == 2;
            fprintf(out, "    {0x%016llXull, 0x%016llXull, {%d, %d, 0, 0}, {0, 0, 0, 0}},\n",
                    (unsigned long long)x, (unsigned long long)y, rel, snan);
        }
    fprintf(out, "};\n");
}

int main(int argc, char **argv) {
    if (argc != 2 || !(out = fopen(argv[1], "w"))) return 1;
    fprintf(out, "// Generated by arch/mips/math-emu/tests/gen-ieee754-cases.c: do not edit.\n"
                 "// Rows: x, y, result in modes nearest/zero/+inf/-inf, flags (I 1, U 2, O 4,\n"
                 "// Z 8, V 16) in the same modes.\n#pragma once\n");
    for (int op = ADD; op <= SQRT; op++) { table_sp(op); table_dp(op); }
    for (int c = S_TO_D; c <= L_TO_D; c++) table_cvt(c);
    table_cmp(0);
    table_cmp(1);
    return fclose(out) != 0;
}
