// "sha256" and "sha224": SHA-256 and SHA-224 (FIPS 180-4).
#include <ulvek/init.h>

#include "sha_block.h"

namespace {

struct sha256_state {
    u64 count;
    u32 state[8];
    u8 buffer[64];
};
static_assert(sizeof(sha256_state) == 104);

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

void sha256_blocks(sha256_state* s, const u8* data, unsigned blocks) {
    for (; blocks; blocks--, data += 64) {
        u32 W[64];
        for (int i = 0; i < 16; i++) W[i] = load_be32(data + 4 * i);
        for (int i = 16; i < 64; i++) {
            u32 s0 = ror32(W[i - 15], 7) ^ ror32(W[i - 15], 18) ^ (W[i - 15] >> 3);
            u32 s1 = ror32(W[i - 2], 17) ^ ror32(W[i - 2], 19) ^ (W[i - 2] >> 10);
            W[i] = W[i - 16] + s0 + W[i - 7] + s1;
        }
        u32 a = s->state[0], b = s->state[1], c = s->state[2], d = s->state[3];
        u32 e = s->state[4], f = s->state[5], g = s->state[6], h = s->state[7];
        for (int i = 0; i < 64; i++) {
            u32 t1 = h + (ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + W[i];
            u32 t2 = (ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        s->state[0] += a, s->state[1] += b, s->state[2] += c, s->state[3] += d;
        s->state[4] += e, s->state[5] += f, s->state[6] += g, s->state[7] += h;
        // The schedule is derived from the message: leave none of it behind.
        memzero_explicit(W, sizeof(W));
    }
}

sha256_state* state(shash_op_desc* desc) { return static_cast<sha256_state*>(shash_desc_ctx(desc)); }

template <u32 H0, u32 H1, u32 H2, u32 H3, u32 H4, u32 H5, u32 H6, u32 H7>
int sha2_init(shash_op_desc* desc) {
    sha256_state* s = state(desc);
    const u32 iv[8] = {H0, H1, H2, H3, H4, H5, H6, H7};
    memcpy(s->state, iv, sizeof(iv));
    s->count = 0;
    return 0;
}

int sha256_final(shash_op_desc* desc, u8* out) {
    sha_block::finish<sha256_state, sha256_blocks>(state(desc), out, 8);
    return 0;
}

int sha224_final(shash_op_desc* desc, u8* out) {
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

int __init sha256_generic_mod_init() { return crypto_register_shashes(algs, 2); }
