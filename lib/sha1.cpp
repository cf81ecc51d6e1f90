// The SHA-1 compression function (80 rounds over one 64-byte block).
#include <ulvek/cryptohash.h>
#include <ulvek/export.h>

// Loads the five starting words of a digest and mixes 64-byte blocks into it. The caller runs
// sha_init once, then sha_transform for each block in message order, because each call continues
// from the digest the last one left. Padding and the message length are the caller's work, as is
// W, a scratch area of 16 words.
extern "C" void sha_init(u32* digest) {
    digest[0] = 0x67452301;
    digest[1] = 0xefcdab89;
    digest[2] = 0x98badcfe;
    digest[3] = 0x10325476;
    digest[4] = 0xc3d2e1f0;
}

extern "C" void sha_transform(u32* digest, const char* data, u32* W) {
    auto* bytes = reinterpret_cast<const u8*>(data);
    u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];

    // The message schedule is a 16-word ring: W[t] overwrites W[t - 16].
#pragma GCC unroll 80
    for (int t = 0; t < 80; t++) {
        u32 w;
        if (t < 16) {
            const u8* p = bytes + 4 * t;
            // Built byte by byte, most significant first, so data needs no alignment.
            w = (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3];
        } else {
            // At t = 16 this mixes W[13], W[8], W[2] and W[0]. The slot W[t & 15] still holds the
            // word from 16 rounds back, so it must be read before the store below.
            w = rol32(W[(t - 3) & 15] ^ W[(t - 8) & 15] ^ W[(t - 14) & 15] ^ W[t & 15], 1);
        }
        W[t & 15] = w;

        u32 f, k;
        if (t < 20) {
            f = d ^ (b & (c ^ d));
            k = 0x5a827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (t < 60) {
            f = (b & c) | (d & (b | c));
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        u32 temp = rol32(a, 5) + f + e + k + w;
        e = d;
        d = c;
        c = rol32(b, 30);
        b = a;
        a = temp;
    }

    digest[0] += a;
    digest[1] += b;
    digest[2] += c;
    digest[3] += d;
    digest[4] += e;
}
EXPORT_SYMBOL(sha_transform);
