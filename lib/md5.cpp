// The MD5 compression function (64 steps over one 16-word block).
#include <ulvek/cryptohash.h>
#include <ulvek/export.h>

namespace {

struct md5_step {
    u32 k;
    u8 s;
    u8 g;
};

// Step i: its additive constant (floor(|sin(i + 1)| * 2^32)), rotation and input word.
constexpr md5_step steps[64] = {
    {0xd76aa478, 7, 0},   {0xe8c7b756, 12, 1},  {0x242070db, 17, 2},  {0xc1bdceee, 22, 3},
    {0xf57c0faf, 7, 4},   {0x4787c62a, 12, 5},  {0xa8304613, 17, 6},  {0xfd469501, 22, 7},
    {0x698098d8, 7, 8},   {0x8b44f7af, 12, 9},  {0xffff5bb1, 17, 10}, {0x895cd7be, 22, 11},
    {0x6b901122, 7, 12},  {0xfd987193, 12, 13}, {0xa679438e, 17, 14}, {0x49b40821, 22, 15},
    {0xf61e2562, 5, 1},   {0xc040b340, 9, 6},   {0x265e5a51, 14, 11}, {0xe9b6c7aa, 20, 0},
    {0xd62f105d, 5, 5},   {0x02441453, 9, 10},  {0xd8a1e681, 14, 15}, {0xe7d3fbc8, 20, 4},
    {0x21e1cde6, 5, 9},   {0xc33707d6, 9, 14},  {0xf4d50d87, 14, 3},  {0x455a14ed, 20, 8},
    {0xa9e3e905, 5, 13},  {0xfcefa3f8, 9, 2},   {0x676f02d9, 14, 7},  {0x8d2a4c8a, 20, 12},
    {0xfffa3942, 4, 5},   {0x8771f681, 11, 8},  {0x6d9d6122, 16, 11}, {0xfde5380c, 23, 14},
    {0xa4beea44, 4, 1},   {0x4bdecfa9, 11, 4},  {0xf6bb4b60, 16, 7},  {0xbebfbc70, 23, 10},
    {0x289b7ec6, 4, 13},  {0xeaa127fa, 11, 0},  {0xd4ef3085, 16, 3},  {0x04881d05, 23, 6},
    {0xd9d4d039, 4, 9},   {0xe6db99e5, 11, 12}, {0x1fa27cf8, 16, 15}, {0xc4ac5665, 23, 2},
    {0xf4292244, 6, 0},   {0x432aff97, 10, 7},  {0xab9423a7, 15, 14}, {0xfc93a039, 21, 5},
    {0x655b59c3, 6, 12},  {0x8f0ccc92, 10, 3},  {0xffeff47d, 15, 10}, {0x85845dd1, 21, 1},
    {0x6fa87e4f, 6, 8},   {0xfe2ce6e0, 10, 15}, {0xa3014314, 15, 6},  {0x4e0811a1, 21, 13},
    {0xf7537e82, 6, 4},   {0xbd3af235, 10, 11}, {0x2ad7d2bb, 15, 2},  {0xeb86d391, 21, 9},
};

}  // namespace

extern "C" void md5_transform(u32* hash, const u32* in) {
    u32 a = hash[0], b = hash[1], c = hash[2], d = hash[3];

    // Fully unrolled: every table operand becomes an immediate.
#pragma GCC unroll 64
    for (int i = 0; i < 64; i++) {
        u32 f;
        switch (i / 16) {
        case 0: f = d ^ (b & (c ^ d)); break;
        case 1: f = c ^ (d & (b ^ c)); break;
        case 2: f = b ^ c ^ d; break;
        default: f = c ^ (b | ~d); break;
        }
        u32 t = d;
        d = c;
        c = b;
        b = b + rol32(a + f + in[steps[i].g] + steps[i].k, steps[i].s);
        a = t;
    }

    hash[0] += a;
    hash[1] += b;
    hash[2] += c;
    hash[3] += d;
}
EXPORT_SYMBOL(md5_transform);
