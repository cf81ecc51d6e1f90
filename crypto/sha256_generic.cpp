// "sha256" and "sha224": SHA-256 and SHA-224 (FIPS 180-4).
#include <ulvek/export.h>
#include <ulvek/init.h>

#include "sha_block.h"

namespace {

// Computes both digests with one state, one update and one compression function; they differ in
// their start values and in how much of the result is given out. The shared buffering in sha_block
// calls sha256_blocks for each run of whole 64-byte blocks and does the padding at the end. Final
// wipes the state, so init or import must come before the next update.
struct sha256_state {
    u64 count;
    u32 state[8];
    u8 buffer[64];
};
// 8 + 32 + 64 bytes with no padding. Export and import copy the struct as it stands, so its layout
// is also the format of a saved state.
static_assert(sizeof(sha256_state) == 104);

// Indexed by the absolute round number, 0 to 63, which is why the round macros take a base.
constexpr u32 K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// MIPS32 has no rotate: each costs three instructions, so the sums and
// choices use the cheapest forms, the schedule lives in a 16-word ring and
// the rounds are unrolled by 16 so that the working variables never move.
inline u32 big_sigma0(u32 x) { return ror32(x ^ ror32(x ^ ror32(x, 9), 11), 2); }
// Nested rotations add up: 6, 6 + 5 = 11 and 11 + 14 = 25, so this is the XOR of x rotated by 6,
// 11 and 25.
inline u32 big_sigma1(u32 x) { return ror32(x ^ ror32(x ^ ror32(x, 14), 5), 6); }
// Rotations by 7 and 7 + 11 = 18. The shift drops bits, so it cannot be folded into the nesting.
inline u32 small_sigma0(u32 x) { return ror32(x ^ ror32(x, 11), 7) ^ (x >> 3); }
inline u32 small_sigma1(u32 x) { return ror32(x ^ ror32(x, 2), 17) ^ (x >> 10); }

// One round, written so that only d and h change: d becomes the new e and h the new a, and the
// next round passes the names shifted by one place. The term with f ^ g picks f where e has a 1
// bit and g elsewhere; the last term is the majority of a, b and c. The argument w must be
// expanded exactly once, because SHA256_NEXT changes the ring when evaluated.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, i, w)                                           \
    do {                                                                                     \
        const u32 t1 = h + big_sigma1(e) + (g ^ (e & (f ^ g))) + K[i] + (w);                 \
        d += t1;                                                                             \
        h = t1 + big_sigma0(a) + ((a & b) | (c & (a | b)));                                  \
    } while (0)

// The next word of the schedule, in place of the one 16 rounds back.
#define SHA256_NEXT(j) (W[j] += small_sigma1(W[((j) + 14) & 15]) + W[((j) + 9) & 15] + small_sigma0(W[((j) + 1) & 15]))

// The names shift by one place per round and are back in their first order after 8, so after 16
// the block can be repeated as it is. The word argument is the name of a macro that yields the
// schedule word for a ring position.
#define SHA256_SIXTEEN(base, word)                                        \
    do {                                                                  \
        SHA256_ROUND(a, b, c, d, e, f, g, h, (base) + 0, word(0));        \
        SHA256_ROUND(h, a, b, c, d, e, f, g, (base) + 1, word(1));        \
        SHA256_ROUND(g, h, a, b, c, d, e, f, (base) + 2, word(2));        \
        SHA256_ROUND(f, g, h, a, b, c, d, e, (base) + 3, word(3));        \
        SHA256_ROUND(e, f, g, h, a, b, c, d, (base) + 4, word(4));        \
        SHA256_ROUND(d, e, f, g, h, a, b, c, (base) + 5, word(5));        \
        SHA256_ROUND(c, d, e, f, g, h, a, b, (base) + 6, word(6));        \
        SHA256_ROUND(b, c, d, e, f, g, h, a, (base) + 7, word(7));        \
        SHA256_ROUND(a, b, c, d, e, f, g, h, (base) + 8, word(8));        \
        SHA256_ROUND(h, a, b, c, d, e, f, g, (base) + 9, word(9));        \
        SHA256_ROUND(g, h, a, b, c, d, e, f, (base) + 10, word(10));      \
        SHA256_ROUND(f, g, h, a, b, c, d, e, (base) + 11, word(11));      \
        SHA256_ROUND(e, f, g, h, a, b, c, d, (base) + 12, word(12));      \
        SHA256_ROUND(d, e, f, g, h, a, b, c, (base) + 13, word(13));      \
        SHA256_ROUND(c, d, e, f, g, h, a, b, (base) + 14, word(14));      \
        SHA256_ROUND(b, c, d, e, f, g, h, a, (base) + 15, word(15));      \
    } while (0)

void sha256_blocks(sha256_state* s, const u8* data, unsigned blocks) {
    u32 W[16];
    for (; blocks; blocks--, data += 64) {
        for (int i = 0; i < 16; i++) W[i] = load_be32(data + 4 * i);
        u32 a = s->state[0], b = s->state[1], c = s->state[2], d = s->state[3];
        u32 e = s->state[4], f = s->state[5], g = s->state[6], h = s->state[7];
#define SHA256_LOADED(j) W[j]
        SHA256_SIXTEEN(0, SHA256_LOADED);
        // Each step overwrites the word from 16 rounds back, so the order matters: round 16 builds
        // W[0] from the old W[0], W[1], W[9] and W[14], and round 18 then reads that new W[0].
        for (int base = 16; base < 64; base += 16) SHA256_SIXTEEN(base, SHA256_NEXT);
#undef SHA256_LOADED
        // The working variables are added to the old state, not stored over it: this chains each
        // block to the ones before.
        s->state[0] += a, s->state[1] += b, s->state[2] += c, s->state[3] += d;
        s->state[4] += e, s->state[5] += f, s->state[6] += g, s->state[7] += h;
    }
    // The schedule is derived from the message: leave none of it behind.
    memzero_explicit(W, sizeof(W));
}

#undef SHA256_SIXTEEN
#undef SHA256_NEXT
#undef SHA256_ROUND

sha256_state* state(shash_op_desc* desc) { return static_cast<sha256_state*>(shash_desc_ctx(desc)); }

// The start values are template arguments, so each digest gets a plain function that fits the init
// slot.
template <u32 H0, u32 H1, u32 H2, u32 H3, u32 H4, u32 H5, u32 H6, u32 H7>
int sha2_init(shash_op_desc* desc) {
    sha256_state* s = state(desc);
    const u32 iv[8] = {H0, H1, H2, H3, H4, H5, H6, H7};
    memcpy(s->state, iv, sizeof(iv));
    // A count of 0 also marks the buffer as empty: update fills it from the front before hashing
    // any of it.
    s->count = 0;
    return 0;
}

int sha256_final(shash_op_desc* desc, u8* out) {
    sha_block::finish<sha256_state, sha256_blocks>(state(desc), out, 8);
    return 0;
}

int sha224_final(shash_op_desc* desc, u8* out) {
    // The shared final writes all 8 words, 32 bytes, but the caller's buffer need hold only 28.
    // The copy is wiped because it also contains the 4 bytes that are not part of the digest.
    u8 full[32];
    sha256_final(desc, full);
    memcpy(out, full, 28);
    memzero_explicit(full, sizeof(full));
    return 0;
}

int sha256_export(shash_op_desc* desc, void* out) {
    memcpy(out, state(desc), sizeof(sha256_state));
    return 0;
}

int sha256_import(shash_op_desc* desc, const void* in) {
    memcpy(state(desc), in, sizeof(sha256_state));
    return 0;
}

// The second entry leaves out export and import; shash_prepare_alg then supplies plain copies of
// descsize bytes and sets its statesize to match. Both rely on it for finup and digest too.
constinit sync_hash_alg algs[2] = {
    {
        .init = sha2_init<0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab,
                          0x5be0cd19>,
        .update = crypto_sha256_update,
        .final = sha256_final,
        .export_state = sha256_export,
        .import_state = sha256_import,
        .descsize = sizeof(sha256_state),
        .digestsize = 32,
        .statesize = sizeof(sha256_state),
        .base = {.flags = CRYPTO_ALG_TYPE_SHASH, .blocksize = 64, .name = "sha256", .driver = "sha256-generic"},
    },
    {
        .init = sha2_init<0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939, 0xffc00b31, 0x68581511, 0x64f98fa7,
                          0xbefa4fa4>,
        .update = crypto_sha256_update,
        .final = sha224_final,
        .descsize = sizeof(sha256_state),
        .digestsize = 28,
        .base = {.flags = CRYPTO_ALG_TYPE_SHASH, .blocksize = 64, .name = "sha224", .driver = "sha224-generic"},
    },
};

}  // namespace

int crypto_sha256_update(shash_op_desc* desc, const u8* data, unsigned len) {
    return sha_block::update<sha256_state, sha256_blocks>(state(desc), data, len);
}
EXPORT_SYMBOL(crypto_sha256_update);

// Registers both or neither: a failure on the second removes the first.
int __init sha256_generic_mod_init() { return crypto_register_shashes(algs, 2); }
