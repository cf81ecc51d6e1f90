// Half-MD4: three reduced MD4 rounds of eight steps over eight input words.
#include <ulvek/cryptohash.h>
#include <ulvek/export.h>

namespace {

constexpr u32 K2 = 0x5A827999;  // MD4 round-2 constant
constexpr u32 K3 = 0x6ED9EBA1;  // MD4 round-3 constant

struct round_desc {
    u8 word[8];
    u8 rot[4];
    u32 k;
};

constexpr round_desc rounds[3] = {
    {{0, 1, 2, 3, 4, 5, 6, 7}, {3, 7, 11, 19}, 0},
    {{1, 3, 5, 7, 0, 2, 4, 6}, {3, 5, 9, 13}, K2},
    {{3, 7, 2, 6, 1, 5, 0, 4}, {3, 9, 11, 15}, K3},
};

}  // namespace

extern "C" u32 half_md4_transform(u32 buf[4], const u32 in[8]) {
    u32 r[4] = {buf[0], buf[1], buf[2], buf[3]};

    // Step j updates r[(4 - j) % 4] from the next three in cycle order:
    // (a, b, c, d), (d, a, b, c), (c, d, a, b), (b, c, d, a).
#pragma GCC unroll 24
    for (int i = 0; i < 24; i++) {
        const round_desc& rd = rounds[i / 8];
        int j = i % 4;
        u32& x = r[(4 - j) & 3];
        u32 y = r[(5 - j) & 3], z = r[(6 - j) & 3], w = r[(7 - j) & 3];
        u32 f;
        switch (i / 8) {
        case 0: f = w ^ (y & (z ^ w)); break;
        case 1: f = (y & z) + ((y ^ z) & w); break;
        default: f = y ^ z ^ w; break;
        }
        x = rol32(x + f + in[rd.word[i % 8]] + rd.k, rd.rot[j]);
    }

    buf[0] += r[0];
    buf[1] += r[1];
    buf[2] += r[2];
    buf[3] += r[3];
    return buf[1];
}
EXPORT_SYMBOL(half_md4_transform);
