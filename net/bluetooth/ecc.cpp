// Arithmetic on the NIST P-256 curve, only as much as LE Secure
// Connections needs: 256-bit integers as four 64-bit digits (least
// significant first), field arithmetic modulo the curve's prime with its
// fast reduction, points in Jacobian coordinates sharing one Z (co-Z),
// and a Montgomery ladder for scalar multiplication. Everything lives on
// the stack; nothing is allocated.
#include "ecc.h"

#include <ulvek/random.h>
#include <ulvek/string.h>

namespace {

constexpr unsigned NDIGITS = 4;
using vli = u64[NDIGITS];

constexpr u64 curve_p[NDIGITS] = {0xFFFFFFFFFFFFFFFFull, 0x00000000FFFFFFFFull, 0x0000000000000000ull,
                                  0xFFFFFFFF00000001ull};
constexpr u64 curve_n[NDIGITS] = {0xF3B9CAC2FC632551ull, 0xBCE6FAADA7179E84ull, 0xFFFFFFFFFFFFFFFFull,
                                  0xFFFFFFFF00000000ull};
constexpr u64 curve_b[NDIGITS] = {0x3BCE3C3E27D2604Bull, 0x651D06B0CC53B0F6ull, 0xB3EBBD55769886BCull,
                                  0x5AC635D8AA3A93E7ull};
constexpr u64 curve_gx[NDIGITS] = {0xF4A13945D898C296ull, 0x77037D812DEB33A0ull, 0xF8BCE6E563A440F2ull,
                                   0x6B17D1F2E12C4247ull};
constexpr u64 curve_gy[NDIGITS] = {0xCBB6406837BF51F5ull, 0x2BCE33576B315ECEull, 0x8EE7EB4A7C0F9E16ull,
                                   0x4FE342E2FE1A7F9Bull};

// ---- Digits ----

void vli_clear(u64* v) {
    for (unsigned i = 0; i < NDIGITS; ++i) v[i] = 0;
}

bool vli_is_zero(const u64* v) {
    for (unsigned i = 0; i < NDIGITS; ++i)
        if (v[i]) return false;
    return true;
}

bool vli_test_bit(const u64* v, unsigned bit) { return v[bit / 64] & (1ull << (bit % 64)); }

unsigned vli_num_bits(const u64* v) {
    int i = NDIGITS - 1;
    while (i >= 0 && !v[i]) --i;
    if (i < 0) return 0;
    unsigned bits = 0;
    for (u64 d = v[i]; d; d >>= 1) ++bits;
    return static_cast<unsigned>(i) * 64 + bits;
}

void vli_set(u64* dst, const u64* src) {
    for (unsigned i = 0; i < NDIGITS; ++i) dst[i] = src[i];
}

int vli_cmp(const u64* a, const u64* b) {
    for (int i = NDIGITS - 1; i >= 0; --i) {
        if (a[i] > b[i]) return 1;
        if (a[i] < b[i]) return -1;
    }
    return 0;
}

// Shifts right by one, `top` becoming the top bit.
void vli_rshift1(u64* v, u64 top = 0) {
    for (int i = NDIGITS - 1; i >= 0; --i) {
        const u64 low = v[i] & 1;
        v[i] = (v[i] >> 1) | (top << 63);
        top = low;
    }
}

u64 vli_add(u64* r, const u64* a, const u64* b) {
    u64 carry = 0;
    for (unsigned i = 0; i < NDIGITS; ++i) {
        const u64 s = a[i] + b[i] + carry;
        if (s != a[i]) carry = s < a[i];
        r[i] = s;
    }
    return carry;
}

u64 vli_sub(u64* r, const u64* a, const u64* b) {
    u64 borrow = 0;
    for (unsigned i = 0; i < NDIGITS; ++i) {
        const u64 d = a[i] - b[i] - borrow;
        if (d != a[i]) borrow = d > a[i];
        r[i] = d;
    }
    return borrow;
}

// The 128-bit product of two digits, from 32-bit halves (the machine has
// no wider multiply).
void mul_64_64(u64 a, u64 b, u64* lo, u64* hi) {
    const u32 a0 = static_cast<u32>(a), a1 = static_cast<u32>(a >> 32);
    const u32 b0 = static_cast<u32>(b), b1 = static_cast<u32>(b >> 32);
    const u64 m0 = static_cast<u64>(a0) * b0, m1 = static_cast<u64>(a0) * b1;
    const u64 m2 = static_cast<u64>(a1) * b0;
    u64 m3 = static_cast<u64>(a1) * b1;
    u64 mid = (m0 >> 32) + static_cast<u32>(m1) + static_cast<u32>(m2);
    m3 += (m1 >> 32) + (m2 >> 32) + (mid >> 32);
    *lo = static_cast<u32>(m0) | (mid << 32);
    *hi = m3;
}

// A three-digit accumulator of 128-bit partial products.
struct acc3 {
    u64 r0 = 0, r1 = 0, r2 = 0;
    void add(u64 lo, u64 hi) {
        r0 += lo;
        hi += r0 < lo;
        r1 += hi;
        r2 += r1 < hi;
    }
    u64 shift() {
        const u64 out = r0;
        r0 = r1;
        r1 = r2;
        r2 = 0;
        return out;
    }
};

void vli_mult(u64* r, const u64* a, const u64* b) {
    acc3 acc;
    for (unsigned k = 0; k < 2 * NDIGITS - 1; ++k) {
        const unsigned min = k < NDIGITS ? 0 : k + 1 - NDIGITS;
        for (unsigned i = min; i <= k && i < NDIGITS; ++i) {
            u64 lo, hi;
            mul_64_64(a[i], b[k - i], &lo, &hi);
            acc.add(lo, hi);
        }
        r[k] = acc.shift();
    }
    r[2 * NDIGITS - 1] = acc.r0;
}

void vli_square(u64* r, const u64* a) {
    acc3 acc;
    for (unsigned k = 0; k < 2 * NDIGITS - 1; ++k) {
        const unsigned min = k < NDIGITS ? 0 : k + 1 - NDIGITS;
        for (unsigned i = min; i <= k && i <= k - i; ++i) {
            u64 lo, hi;
            mul_64_64(a[i], a[k - i], &lo, &hi);
            if (i < k - i) {  // a cross product counts twice
                acc.r2 += hi >> 63;
                hi = (hi << 1) | (lo >> 63);
                lo <<= 1;
            }
            acc.add(lo, hi);
        }
        r[k] = acc.shift();
    }
    r[2 * NDIGITS - 1] = acc.r0;
}

// ---- The field ----

void vli_mod_add(u64* r, const u64* a, const u64* b) {
    if (vli_add(r, a, b) || vli_cmp(r, curve_p) >= 0) vli_sub(r, r, curve_p);
}

void vli_mod_sub(u64* r, const u64* a, const u64* b) {
    if (vli_sub(r, a, b)) vli_add(r, r, curve_p);
}

// The product's reduction modulo p (the prime's own fast reduction):
// T + 2 S1 + 2 S2 + S3 + S4 - D1 - D2 - D3 - D4 over the product's 32-bit
// words c0..c15.
void vli_mmod_fast(u64* r, const u64* product) {
    u32 c[16];
    for (unsigned i = 0; i < 8; ++i) {
        c[2 * i] = static_cast<u32>(product[i]);
        c[2 * i + 1] = static_cast<u32>(product[i] >> 32);
    }
    // Each term's words from the least significant; -1 is a zero word.
    static constexpr s8 terms[9][8] = {
        {0, 1, 2, 3, 4, 5, 6, 7},             // T
        {-1, -1, -1, 11, 12, 13, 14, 15},     // S1
        {-1, -1, -1, 12, 13, 14, 15, -1},     // S2
        {8, 9, 10, -1, -1, -1, 14, 15},       // S3
        {9, 10, 11, 13, 14, 15, 13, 8},       // S4
        {11, 12, 13, -1, -1, -1, 8, 10},      // D1
        {12, 13, 14, 15, -1, -1, 9, 11},      // D2
        {13, 14, 15, 8, 9, 10, -1, 12},       // D3
        {14, 15, -1, 9, 10, 11, -1, 13},      // D4
    };
    static constexpr s8 weight[9] = {1, 2, 2, 1, 1, -1, -1, -1, -1};
    s64 acc = 0;
    u32 w[8];
    for (unsigned i = 0; i < 8; ++i) {
        for (unsigned t = 0; t < 9; ++t)
            if (terms[t][i] >= 0) acc += weight[t] * static_cast<s64>(c[terms[t][i]]);
        w[i] = static_cast<u32>(acc);
        acc >>= 32;  // arithmetic: a borrow carries on as a negative word
    }
    for (unsigned i = 0; i < NDIGITS; ++i) r[i] = w[2 * i] | (static_cast<u64>(w[2 * i + 1]) << 32);
    s64 top = acc;
    while (top < 0) top += static_cast<s64>(vli_add(r, r, curve_p));
    while (top > 0 || vli_cmp(r, curve_p) >= 0) top -= static_cast<s64>(vli_sub(r, r, curve_p));
}

void vli_mod_mult_fast(u64* r, const u64* a, const u64* b) {
    u64 product[2 * NDIGITS];
    vli_mult(product, a, b);
    vli_mmod_fast(r, product);
}

void vli_mod_square_fast(u64* r, const u64* a) {
    u64 product[2 * NDIGITS];
    vli_square(product, a);
    vli_mmod_fast(r, product);
}

// Halves v modulo p (an odd value gets p added first).
void mod_half(u64* v) {
    u64 carry = 0;
    if (v[0] & 1) carry = vli_add(v, v, curve_p);
    vli_rshift1(v, carry);
}

// The inverse modulo p by the binary extended Euclid; 0 for 0.
void vli_mod_inv(u64* r, const u64* input) {
    if (vli_is_zero(input)) {
        vli_clear(r);
        return;
    }
    vli a, b, u, v;
    vli_set(a, input);
    vli_set(b, curve_p);
    vli_clear(u);
    u[0] = 1;
    vli_clear(v);
    int cmp;
    while ((cmp = vli_cmp(a, b)) != 0) {
        if (!(a[0] & 1)) {
            vli_rshift1(a);
            mod_half(u);
        } else if (!(b[0] & 1)) {
            vli_rshift1(b);
            mod_half(v);
        } else if (cmp > 0) {
            vli_sub(a, a, b);
            vli_rshift1(a);
            vli_mod_sub(u, u, v);
            mod_half(u);
        } else {
            vli_sub(b, b, a);
            vli_rshift1(b);
            vli_mod_sub(v, v, u);
            mod_half(v);
        }
    }
    vli_set(r, u);
}

// ---- Points ----

// Doubles (X, Y, Z) in place (a = -3); Z = 0 stays.
void ecc_point_double_jacobian(u64* x, u64* y, u64* z) {
    if (vli_is_zero(z)) return;
    vli t4, t5, a, b;
    vli_mod_square_fast(t4, y);     // Y^2
    vli_mod_mult_fast(a, x, t4);    // A = X Y^2
    vli_mod_square_fast(t4, t4);    // Y^4
    vli_mod_mult_fast(y, y, z);     // Z' = Y Z (kept in y until the end)
    vli_mod_square_fast(z, z);      // Z^2
    vli_mod_add(t5, x, z);          // X + Z^2
    vli_mod_sub(z, x, z);           // X - Z^2
    vli_mod_mult_fast(b, t5, z);    // (X + Z^2)(X - Z^2)
    vli_mod_add(t5, b, b);
    vli_mod_add(b, b, t5);          // 3 (X + Z^2)(X - Z^2)
    mod_half(b);                    // B
    vli_mod_square_fast(x, b);      // B^2
    vli_mod_sub(x, x, a);
    vli_mod_sub(x, x, a);           // X' = B^2 - 2A
    vli_mod_sub(t5, a, x);          // A - X'
    vli_mod_mult_fast(t5, b, t5);   // B (A - X')
    vli_mod_sub(t4, t5, t4);        // Y' = B (A - X') - Y^4
    vli_set(z, y);
    vli_set(y, t4);
}

// (X, Y) <- (X Z^2, Y Z^3).
void apply_z(u64* x, u64* y, const u64* z) {
    vli t;
    vli_mod_square_fast(t, z);
    vli_mod_mult_fast(x, x, t);
    vli_mod_mult_fast(t, t, z);
    vli_mod_mult_fast(y, y, t);
}

// (x1, y1) <- 2P and (x2, y2) <- P, sharing one Z; P affine in (x1, y1),
// first given the initial Z (or 1).
void xycz_initial_double(u64* x1, u64* y1, u64* x2, u64* y2, const u64* initial_z) {
    vli z;
    vli_set(x2, x1);
    vli_set(y2, y1);
    vli_clear(z);
    z[0] = 1;
    if (initial_z) vli_set(z, initial_z);
    apply_z(x1, y1, z);
    ecc_point_double_jacobian(x1, y1, z);
    apply_z(x2, y2, z);
}

// XYcZ-ADD: Q <- P + Q, P rescaled to the new shared Z.
void xycz_add(u64* x1, u64* y1, u64* x2, u64* y2) {
    vli t5;
    vli_mod_sub(t5, x2, x1);         // x2 - x1
    vli_mod_square_fast(t5, t5);     // A = (x2 - x1)^2
    vli_mod_mult_fast(x1, x1, t5);   // B = x1 A
    vli_mod_mult_fast(x2, x2, t5);   // C = x2 A
    vli_mod_sub(y2, y2, y1);         // y2 - y1
    vli_mod_square_fast(t5, y2);     // D = (y2 - y1)^2
    vli_mod_sub(t5, t5, x1);
    vli_mod_sub(t5, t5, x2);         // x3 = D - B - C
    vli_mod_sub(x2, x2, x1);         // C - B
    vli_mod_mult_fast(y1, y1, x2);   // y1 (C - B)
    vli_mod_sub(x2, x1, t5);         // B - x3
    vli_mod_mult_fast(y2, y2, x2);   // (y2 - y1)(B - x3)
    vli_mod_sub(y2, y2, y1);         // y3
    vli_set(x2, t5);
}

// XYcZ-ADDC: Q <- P + Q and P <- P - Q, sharing the new Z.
void xycz_add_c(u64* x1, u64* y1, u64* x2, u64* y2) {
    vli t5, t6, t7;
    vli_mod_sub(t5, x2, x1);
    vli_mod_square_fast(t5, t5);     // A
    vli_mod_mult_fast(x1, x1, t5);   // B
    vli_mod_mult_fast(x2, x2, t5);   // C
    vli_mod_add(t5, y2, y1);         // y2 + y1
    vli_mod_sub(y2, y2, y1);         // y2 - y1
    vli_mod_sub(t6, x2, x1);         // C - B
    vli_mod_mult_fast(y1, y1, t6);   // E = y1 (C - B)
    vli_mod_add(t6, x1, x2);         // B + C
    vli_mod_square_fast(x2, y2);     // (y2 - y1)^2
    vli_mod_sub(x2, x2, t6);         // x3 = (y2 - y1)^2 - B - C
    vli_mod_sub(t7, x1, x2);         // B - x3
    vli_mod_mult_fast(y2, y2, t7);
    vli_mod_sub(y2, y2, y1);         // y3 = (y2 - y1)(B - x3) - E
    vli_mod_square_fast(t7, t5);     // (y2 + y1)^2
    vli_mod_sub(t7, t7, t6);         // x3' = (y2 + y1)^2 - B - C
    vli_mod_sub(t6, t7, x1);         // x3' - B
    vli_mod_mult_fast(t6, t6, t5);   // (y2 + y1)(x3' - B)
    vli_mod_sub(y1, t6, y1);         // y3' = (y2 + y1)(x3' - B) - E
    vli_set(x1, t7);
}

// result <- scalar x point (affine); infinity is (0, 0). The ladder
// needs two significant bits, and its registers meet (P and -P) for
// n - 1: 1 and n - 1 are the point and its negation.
void ecc_point_mult(u64* rx_out, u64* ry_out, const u64* px, const u64* py, const u64* scalar, const u64* initial_z,
                    unsigned num_bits) {
    vli rx[2], ry[2], z, n_minus_1;
    vli_set(n_minus_1, curve_n);
    n_minus_1[0] -= 1;
    if (num_bits < 2 || !vli_cmp(scalar, n_minus_1)) {
        vli_set(rx_out, px);
        vli_set(ry_out, py);
        if (num_bits >= 2) vli_sub(ry_out, curve_p, py);
        return;
    }
    vli_set(rx[1], px);
    vli_set(ry[1], py);
    xycz_initial_double(rx[1], ry[1], rx[0], ry[0], initial_z);
    for (int i = static_cast<int>(num_bits) - 2; i > 0; --i) {
        const int nb = !vli_test_bit(scalar, static_cast<unsigned>(i));
        xycz_add_c(rx[1 - nb], ry[1 - nb], rx[nb], ry[nb]);
        xycz_add(rx[nb], ry[nb], rx[1 - nb], ry[1 - nb]);
    }
    const int nb = !vli_test_bit(scalar, 0);
    xycz_add_c(rx[1 - nb], ry[1 - nb], rx[nb], ry[nb]);
    // The final Z's inverse: yP X[1-nb] / (xP Y[1-nb] (X1 - X0)).
    vli_mod_sub(z, rx[1], rx[0]);
    vli_mod_mult_fast(z, z, ry[1 - nb]);
    vli_mod_mult_fast(z, z, px);
    vli_mod_inv(z, z);
    vli_mod_mult_fast(z, z, py);
    vli_mod_mult_fast(z, z, rx[1 - nb]);
    xycz_add(rx[nb], ry[nb], rx[1 - nb], ry[1 - nb]);
    apply_z(rx[0], ry[0], z);
    vli_set(rx_out, rx[0]);
    vli_set(ry_out, ry[0]);
}

void ecc_bytes2native(const u8* bytes, u64* native) {
    for (unsigned i = 0; i < NDIGITS; ++i) {
        u64 d = 0;
        for (unsigned k = 0; k < 8; ++k) d |= static_cast<u64>(bytes[8 * i + k]) << (8 * k);
        native[i] = d;
    }
}

void ecc_native2bytes(const u64* native, u8* bytes) {
    for (unsigned i = 0; i < NDIGITS; ++i)
        for (unsigned k = 0; k < 8; ++k) bytes[8 * i + k] = static_cast<u8>(native[i] >> (8 * k));
}

bool point_is_infinity(const u64* x, const u64* y) { return vli_is_zero(x) && vli_is_zero(y); }

// d x G for 1 <= d < n.
bool public_of(const u64* d, u8 public_key[64]) {
    if (vli_is_zero(d) || vli_cmp(d, curve_n) >= 0) return false;
    vli x, y;
    ecc_point_mult(x, y, curve_gx, curve_gy, d, nullptr, vli_num_bits(d));
    if (point_is_infinity(x, y)) return false;
    ecc_native2bytes(x, public_key);
    ecc_native2bytes(y, public_key + 32);
    return true;
}

}  // namespace

bool ecc_valid_public_key(const u8 public_key[64]) {
    vli x, y, lhs, rhs, t;
    ecc_bytes2native(public_key, x);
    ecc_bytes2native(public_key + 32, y);
    if (point_is_infinity(x, y)) return false;
    if (vli_cmp(x, curve_p) >= 0 || vli_cmp(y, curve_p) >= 0) return false;
    vli_mod_square_fast(lhs, y);        // y^2
    vli_mod_square_fast(rhs, x);
    vli_mod_mult_fast(rhs, rhs, x);     // x^3
    vli_mod_add(t, x, x);
    vli_mod_add(t, t, x);               // 3x
    vli_mod_sub(rhs, rhs, t);
    vli_mod_add(rhs, rhs, curve_b);     // x^3 - 3x + b
    return vli_cmp(lhs, rhs) == 0;
}

bool ecc_public_key(const u8 private_key[32], u8 public_key[64]) {
    vli d;
    ecc_bytes2native(private_key, d);
    return public_of(d, public_key);
}

bool ecc_make_key(u8 public_key[64], u8 private_key[32]) {
    for (int tries = 0; tries < 16; ++tries) {
        u8 draw[32];
        get_random_bytes(draw, sizeof draw);
        vli d;
        ecc_bytes2native(draw, d);
        if (!public_of(d, public_key)) continue;
        memcpy(private_key, draw, 32);
        return true;
    }
    return false;
}

bool ecdh_shared_secret(const u8 public_key[64], const u8 private_key[32], u8 secret[32]) {
    // A point off the curve would let a peer learn the private key from
    // the secrets of small subgroups: it is refused before any use.
    if (!ecc_valid_public_key(public_key)) return false;
    u8 blind[32];
    get_random_bytes(blind, sizeof blind);
    vli px, py, d, z, x, y;
    ecc_bytes2native(blind, z);
    ecc_bytes2native(public_key, px);
    ecc_bytes2native(public_key + 32, py);
    ecc_bytes2native(private_key, d);
    if (vli_is_zero(d)) return false;
    ecc_point_mult(x, y, px, py, d, z, vli_num_bits(d));
    ecc_native2bytes(x, secret);
    return !point_is_infinity(x, y);
}
