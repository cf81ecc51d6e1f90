// CRCs and hash transforms against the standard check values and against
// host-computed results over generated buffers at every alignment.
#include <ulvek/crc-ccitt.h>
#include <ulvek/crc-itu-t.h>
#include <ulvek/crc16.h>
#include <ulvek/crc32.h>
#include <ulvek/cryptohash.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/string.h>

#include "lib-expect.h"

namespace {

// The generator gen_expect.py mirrors.
void fill(u8* p, u32 seed, u32 n) {
    // The low byte of each xorshift state is kept. The state never leaves zero, so a zero seed
    // would fill the buffer with zeros. The bytes depend on seed and position alone, so one
    // expected value serves every alignment.
    u32 x = seed;
    for (u32 i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = static_cast<u8>(x);
    }
}

alignas(8) constinit u8 buf[1024 + 8] = {};
constexpr u8 digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// Message digests from the bare transforms: the padding and the length
// (little-endian for MD5, big-endian for SHA-1) are the caller's job.
alignas(4) constinit u8 padded[1024 + 128] = {};

u32 pad(const u8* msg, u32 len, bool big_endian) {
    // Rounds up to whole 64-byte blocks with room for the 0x80 byte and the 8-byte length: 55
    // bytes still fit one block, 56 need two. The buffer's 1152 bytes limit len to 1143.
    u32 total = (len + 8) / 64 * 64 + 64;
    memset(padded, 0, total);
    memcpy(padded, msg, len);
    padded[len] = 0x80;
    u64 bits = static_cast<u64>(len) * 8;
    // Both orders fill the last eight bytes. For "abc" the count is 24 bits, so 0x18 lands at
    // index 56 in little-endian order and at index 63 in big-endian order.
    for (int i = 0; i < 8; i++) padded[big_endian ? total - 1 - i : total - 8 + i] = static_cast<u8>(bits >> (8 * i));
    return total / 64;
}

void md5_digest(const u8* msg, u32 len, u8 out[16]) {
    u32 h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    // pad runs once, in the loop's initializer, and h carries the chaining state from block to
    // block. The blocks live in the shared padded buffer, so each digest overwrites the one
    // before.
    for (u32 i = 0, n = pad(msg, len, false); i < n; i++) md5_transform(h, reinterpret_cast<u32*>(padded + 64 * i));
    memcpy(out, h, 16);
}

void sha1_digest(const u8* msg, u32 len, u8 out[20]) {
    u32 h[5], ws[SHA_WORKSPACE_WORDS];
    sha_init(h);
    for (u32 i = 0, n = pad(msg, len, true); i < n; i++)
        sha_transform(h, reinterpret_cast<char*>(padded + 64 * i), ws);
    // SHA-1 emits each word from its high byte down: byte 5 is h[1] >> 16.
    for (int i = 0; i < 20; i++) out[i] = static_cast<u8>(h[i / 4] >> (24 - 8 * (i % 4)));
}

}  // namespace

KTEST_SUITE(crc_check_values) {
    // The functions return the raw register, so the initial all-ones value and the final inversion
    // are supplied here by the caller.
    KT_EXPECT_EQ(t, crc32_le(~0u, digits, 9) ^ ~0u, 0xCBF43926u);
    KT_EXPECT_EQ(t, __crc32c_le(~0u, digits, 9) ^ ~0u, 0xE3069283u);
    KT_EXPECT_EQ(t, crc32_be(~0u, digits, 9) ^ ~0u, 0xFC891918u);
    KT_EXPECT_EQ(t, crc16(0, digits, 9), 0xBB3D);
    KT_EXPECT_EQ(t, crc_itu_t(0, digits, 9), 0x31C3);
    KT_EXPECT_EQ(t, crc_ccitt(0xFFFF, digits, 9) ^ 0xFFFF, 0x906E);
    // With no input the seed comes back unchanged.
    KT_EXPECT_EQ(t, crc32_le(0x1234, digits, 0), 0x1234u);
    KT_EXPECT_EQ(t, crc_ccitt_table[1], 0x1189);
    KT_EXPECT_EQ(t, crc16_table[1], 0xC0C1);
    KT_EXPECT_EQ(t, crc_itu_t_table[1], 0x1021);
    KT_EXPECT_EQ(t, crc32table_le[0][1], 0x77073096u);
    KT_EXPECT_EQ(t, crc32table_be[0][1], 0xB71DC104u);
}

KTEST_SUITE(crc_host_buffers) {
    for (const crc_case& c : crc_cases)
        for (u32 align = 0; align < 4; align++) {
            u8* p = buf + align;
            // Refilled for each offset, because the start of the data moves with p.
            fill(p, c.seed, c.len);
            KT_EXPECT_EQ(t, crc32_le(~0u, p, c.len) ^ ~0u, c.crc32);
            KT_EXPECT_EQ(t, __crc32c_le(~0u, p, c.len) ^ ~0u, c.crc32c);
            KT_EXPECT_EQ(t, crc32_be(~0u, p, c.len) ^ ~0u, c.crc32_be);
            KT_EXPECT_EQ(t, crc16(0, p, c.len), c.crc16);
            KT_EXPECT_EQ(t, crc_ccitt(0xFFFF, p, c.len) ^ 0xFFFF, c.ccitt);
            KT_EXPECT_EQ(t, crc_itu_t(0, p, c.len), c.itu_t);
        }
}

// Combining: the CRC of A then B from the CRCs of the pieces.
KTEST_SUITE(crc32_shift) {
    fill(buf, 99, 1000);
    for (u32 split : values<u32>(0, 1, 3, 4, 5, 100, 511, 999, 1000)) {
        u32 a = crc32_le(0x5A5A5A5A, buf, split);
        u32 whole = crc32_le(0x5A5A5A5A, buf, 1000);
        // A CRC is linear: shifting the first piece's CRC over the length of the second, then
        // XORing in the second's CRC, gives the whole. The second piece starts from 0, otherwise a
        // seed would be counted twice. Splits 0 and 1000 cover an empty first piece and a shift by
        // zero bytes.
        KT_EXPECT_EQ(t, crc32_le_shift(a, 1000 - split) ^ crc32_le(0, buf + split, 1000 - split), whole);
        u32 ac = __crc32c_le(~0u, buf, split);
        KT_EXPECT_EQ(t, __crc32c_le_shift(ac, 1000 - split) ^ __crc32c_le(0, buf + split, 1000 - split),
                     __crc32c_le(~0u, buf, 1000));
    }
}

KTEST_SUITE(hash_digests) {
    u8 d[20];
    for (const crc_case& c : crc_cases) {
        fill(buf, c.seed, c.len);
        md5_digest(buf, c.len, d);
        KT_EXPECT_EQ(t, memcmp(d, c.md5, 16), 0);
        sha1_digest(buf, c.len, d);
        KT_EXPECT_EQ(t, memcmp(d, c.sha1, 20), 0);
    }
    // FIPS 180 "abc".
    sha1_digest(reinterpret_cast<const u8*>("abc"), 3, d);
    KT_EXPECT_EQ(t, d[0], 0xa9);
    KT_EXPECT_EQ(t, d[19], 0x9d);
}

KTEST_SUITE(half_md4) {
    for (const halfmd4_case& c : halfmd4_cases) {
        // The transform updates its state in place, so it works on a copy of the constant case.
        // Its return value must equal word 1 of the updated state.
        u32 b[4] = {c.buf[0], c.buf[1], c.buf[2], c.buf[3]};
        KT_EXPECT_EQ(t, half_md4_transform(b, c.in), c.out[1]);
        for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, b[i], c.out[i]);
    }
}
