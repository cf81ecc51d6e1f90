// CRC-32 and CRC-32C, slice-by-8: eight table look-ups per eight bytes.
#include <ulvek/crc32.h>
#include <ulvek/export.h>

#include "crc-table.h"

namespace {

constexpr u32 CRC32_POLY_LE = 0xEDB88320;
constexpr u32 CRC32C_POLY_LE = 0x82F63B78;
constexpr u32 CRC32_POLY_BE = 0x04C11DB7;

struct slice8 {
    crc_tables::table256<u32> t[8];
};

constexpr u32 swab32(u32 x) {
    return (x >> 24) | ((x >> 8) & 0xff00) | ((x << 8) & 0xff0000) | (x << 24);
}

// Table k + 1 is table k advanced by one more zero byte.
constexpr slice8 slices_le(u32 poly) {
    slice8 s{};
    s.t[0] = crc_tables::reflected<u32>(poly);
    for (int k = 1; k < 8; k++)
        for (unsigned i = 0; i < 256; i++) {
            u32 v = s.t[k - 1].v[i];
            s.t[k].v[i] = (v >> 8) ^ s.t[0].v[v & 0xff];
        }
    return s;
}

// Most-significant-first tables, stored byte-reversed so the big-endian
// CRC can run the little-endian loop on a byte-reversed register.
constexpr slice8 slices_be(u32 poly) {
    slice8 n{};
    n.t[0] = crc_tables::normal<u32>(poly);
    for (int k = 1; k < 8; k++)
        for (unsigned i = 0; i < 256; i++) {
            u32 v = n.t[k - 1].v[i];
            n.t[k].v[i] = (v << 8) ^ n.t[0].v[v >> 24];
        }
    for (auto& t : n.t)
        for (auto& v : t.v) v = swab32(v);
    return n;
}

constexpr slice8 le = slices_le(CRC32_POLY_LE);
constexpr slice8 le_c = slices_le(CRC32C_POLY_LE);
constexpr slice8 be = slices_be(CRC32_POLY_BE);
static_assert(le.t[0].v[1] == 0x77073096);
static_assert(be.t[0].v[1] == 0xB71DC104);

#define SLICE8(s) {{CRC_T256(s.t[0].v)}, {CRC_T256(s.t[1].v)}, {CRC_T256(s.t[2].v)}, \
                   {CRC_T256(s.t[3].v)}, {CRC_T256(s.t[4].v)}, {CRC_T256(s.t[5].v)}, \
                   {CRC_T256(s.t[6].v)}, {CRC_T256(s.t[7].v)}}

}  // namespace

extern "C" {
constinit const u32 crc32table_le[8][256] = SLICE8(le);
constinit const u32 crc32ctable_le[8][256] = SLICE8(le_c);
constinit const u32 crc32table_be[8][256] = SLICE8(be);
}

namespace {

u32 crc32_body(u32 crc, const u8* p, size_t len, const u32 (*t)[256]) {
    auto byte = [t](u32 c, u8 b) { return (c >> 8) ^ t[0][(c ^ b) & 0xff]; };

    for (; len && (reinterpret_cast<uintptr_t>(p) & 3); len--) crc = byte(crc, *p++);

    auto* w = reinterpret_cast<const u32*>(p);
    for (size_t groups = len / 8; groups; groups--, w += 2) {
        u32 q = crc ^ w[0];
        u32 w1 = w[1];
        crc = t[7][q & 0xff] ^ t[6][(q >> 8) & 0xff] ^ t[5][(q >> 16) & 0xff] ^ t[4][q >> 24] ^
              t[3][w1 & 0xff] ^ t[2][(w1 >> 8) & 0xff] ^ t[1][(w1 >> 16) & 0xff] ^ t[0][w1 >> 24];
    }
    p = reinterpret_cast<const u8*>(w);

    for (len &= 7; len; len--) crc = byte(crc, *p++);
    return crc;
}

// x * y modulo the polynomial, in the reflected representation.
u32 gf2_multiply(u32 x, u32 y, u32 poly) {
    u32 product = (x & 1) ? y : 0;
    for (int i = 0; i < 31; i++) {
        product = (product >> 1) ^ ((product & 1) ? poly : 0);
        x >>= 1;
        if (x & 1) product ^= y;
    }
    return product;
}

}  // namespace

extern "C" {

u32 crc32_le(u32 crc, const u8* buffer, size_t len) { return crc32_body(crc, buffer, len, crc32table_le); }
EXPORT_SYMBOL(crc32_le);

u32 __crc32c_le(u32 crc, const u8* buffer, size_t len) {
    return crc32_body(crc, buffer, len, crc32ctable_le);
}
EXPORT_SYMBOL(__crc32c_le);

u32 crc32_be(u32 crc, const u8* buffer, size_t len) {
    return swab32(crc32_body(swab32(crc), buffer, len, crc32table_be));
}
EXPORT_SYMBOL(crc32_be);

// Multiplies the register by x^(8 * len): bytes beyond a multiple of four
// bit by bit, the rest by repeated squaring of x^32.
u32 crc32_generic_shift(u32 crc, size_t len, u32 poly) {
    for (unsigned i = 0; i < 8 * (len % 4); i++) crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
    len /= 4;
    if (!len) return crc;
    for (u32 power = poly;;) {
        if (len & 1) crc = gf2_multiply(crc, power, poly);
        len >>= 1;
        if (!len) break;
        power = gf2_multiply(power, power, poly);
    }
    return crc;
}

u32 crc32_le_shift(u32 crc, size_t len) { return crc32_generic_shift(crc, len, CRC32_POLY_LE); }
EXPORT_SYMBOL(crc32_le_shift);
u32 __crc32c_le_shift(u32 crc, size_t len) { return crc32_generic_shift(crc, len, CRC32C_POLY_LE); }
EXPORT_SYMBOL(__crc32c_le_shift);

}  // extern "C"
