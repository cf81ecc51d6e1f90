// "des" and "des3_ede": DES (FIPS 46-3) and three-key Triple DES in EDE
// form. The S-boxes and the P permutation are folded into combined tables
// at compile time; a schedule is 16 rounds of eight 6-bit subkey groups.
#include <ulvek/crypto_des.h>
#include <ulvek/cryptohash.h>
#include <ulvek/init.h>

#include "internal.h"
#include <ulvek/export.h>

namespace {

// Runs both block ciphers on one 16-round core. des_ekey expands an 8-byte key into a schedule
// with one byte per subkey group, and des_crypt walks such a schedule forwards or backwards over
// one 8-byte block, taking S-box and P results together from SP. The des entry points run the core
// once and the des3_ede ones three times. They only read the transform's context, so a setkey
// routine must have filled it first.
constexpr u8 S[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0,  5, 10, 3, 13, 4, 7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1, 5, 8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4, 2,  11, 6,  7,  12, 0, 5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8, 13, 7, 0, 9,  3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3, 0, 11, 1, 2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5, 2, 12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2,  8,  5,  11, 12, 4,  15, 13, 8, 11, 5, 6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9,  10, 6,  9,  0,  12, 11, 7,  13, 15, 1, 3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1, 7,  10, 11, 6, 8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4, 7,
     13, 1,  5,  0, 15, 10, 3,  9, 8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1,  14, 2,  13, 6,  15, 0, 9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2, 6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9, 14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3, 2,  12, 9,  5,  15, 10, 11, 14, 1, 7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8, 13, 3,  12, 9,  7,  5,  10, 6,  1, 13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2, 15, 8,  6,  1,  4,  11, 13, 12, 3,  7, 14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8, 1,  4,  10, 7,  9,  5,  0,  15, 14, 2, 3,  12},
    {13, 2,  8,  4,  6, 15, 11, 1, 10, 9,  3,  14, 5,  0, 12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6, 11, 0,  14, 9, 2,  7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2, 1,  14, 7,  4, 10, 8,  13, 15, 12, 9,  0, 3,  5,  6,  11},
};

// Like the other permutation tables here, it lists source positions counted from 1 at the most
// significant bit: P[0] = 16 makes input bit 16 the first output bit.
constexpr u8 P[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                      2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr u8 IP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22,
                       14, 6,  64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
                       27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// Multiples of 8 are absent, so the low bit of each key byte, the parity bit, never reaches the
// schedule.
constexpr u8 PC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                        35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                        46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr u8 PC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                        26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                        51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr u8 SHIFTS[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Bit n (1-based, from the most significant) of a width-bit value.
constexpr u64 bit(u64 v, unsigned n, unsigned width) { return (v >> (width - n)) & 1; }

template <unsigned N>
constexpr u64 permute(u64 v, const u8 (&table)[N], unsigned width) {
    u64 r = 0;
    for (unsigned i = 0; i < N; i++) r = (r << 1) | bit(v, table[i], width);
    return r;
}

struct sp_tables {
    u32 t[8][64];
};

// P only moves bits, so XORing eight entries permuted in advance gives the same word as joining
// the eight S-box outputs and permuting once.
constexpr sp_tables make_sp() {
    sp_tables sp{};
    for (unsigned i = 0; i < 8; i++)
        for (unsigned x = 0; x < 64; x++) {
            // The outer two bits of x choose the row and the middle four the column. For i = 0 and
            // x = 27 (011011), row 1 and column 13 give S[0][29] = 5, so out is 0x50000000.
            unsigned row = ((x & 0x20) >> 4) | (x & 1), col = (x >> 1) & 0xf;
            u32 out = static_cast<u32>(S[i][row * 16 + col]) << (28 - 4 * i);
            sp.t[i][x] = static_cast<u32>(permute(out, P, 32));
        }
    return sp;
}

constexpr sp_tables SP = make_sp();

struct fp_table {
    u8 t[64];
};

// Inverts IP by swapping index and value: IP[0] = 58, so FP.t[57] = 1 sends the first bit back to
// place 58.
constexpr fp_table make_fp() {
    fp_table fp{};
    for (unsigned i = 0; i < 64; i++) fp.t[IP[i] - 1] = static_cast<u8>(i + 1);
    return fp;
}

constexpr fp_table FP = make_fp();

u64 load_be64(const u8* p) { return static_cast<u64>(load_be32(p)) << 32 | load_be32(p + 4); }

// One block under a schedule of 16 rounds, each two words holding the
// eight subkey groups a byte each; decryption takes the rounds backwards.
void des_crypt(const u32* schedule, u8* dst, const u8* src, bool backwards) {
    // The whole block is loaded before anything is stored, so dst may equal src, as in the later
    // Triple DES stages.
    u64 block = permute(load_be64(src), IP, 64);
    u32 l = static_cast<u32>(block >> 32), r = static_cast<u32>(block);
    const u8* k = reinterpret_cast<const u8*>(schedule) + (backwards ? 8 * 15 : 0);
    int step = backwards ? -8 : 8;
    for (unsigned round = 0; round < 16; round++, k += step) {
        u32 f = 0;
        // Each rotation brings six neighbouring bits of r to the bottom, overlapping the next
        // group by two, which is DES's expansion without a table. For i = 7 the count is 33, which
        // rol32 has to treat as 1. des_ekey stores six-bit groups, so the index stays below 64.
        for (unsigned i = 0; i < 8; i++) f ^= SP.t[i][(rol32(r, 4 * i + 5) & 0x3f) ^ k[i]];
        u32 t = l ^ f;
        l = r;
        r = t;
    }
    // The halves go out swapped, undoing the last round's exchange; this is what lets the same
    // loop decrypt when the rounds come in reverse.
    u64 out = permute(static_cast<u64>(r) << 32 | l, FP.t, 64);
    store_be64(dst, out);
}

// Under each of the first four keys, encrypting twice restores the plaintext. The other twelve
// form adjacent pairs in which one key's encryption undoes the other's.
constexpr u8 weak_keys[16][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe},
    {0xe0, 0xe0, 0xe0, 0xe0, 0xf1, 0xf1, 0xf1, 0xf1}, {0x1f, 0x1f, 0x1f, 0x1f, 0x0e, 0x0e, 0x0e, 0x0e},
    {0x01, 0x1f, 0x01, 0x1f, 0x01, 0x0e, 0x01, 0x0e}, {0x1f, 0x01, 0x1f, 0x01, 0x0e, 0x01, 0x0e, 0x01},
    {0x01, 0xe0, 0x01, 0xe0, 0x01, 0xf1, 0x01, 0xf1}, {0xe0, 0x01, 0xe0, 0x01, 0xf1, 0x01, 0xf1, 0x01},
    {0x01, 0xfe, 0x01, 0xfe, 0x01, 0xfe, 0x01, 0xfe}, {0xfe, 0x01, 0xfe, 0x01, 0xfe, 0x01, 0xfe, 0x01},
    {0x1f, 0xe0, 0x1f, 0xe0, 0x0e, 0xf1, 0x0e, 0xf1}, {0xe0, 0x1f, 0xe0, 0x1f, 0xf1, 0x0e, 0xf1, 0x0e},
    {0x1f, 0xfe, 0x1f, 0xfe, 0x0e, 0xfe, 0x0e, 0xfe}, {0xfe, 0x1f, 0xfe, 0x1f, 0xfe, 0x0e, 0xfe, 0x0e},
    {0xe0, 0xfe, 0xe0, 0xfe, 0xf1, 0xfe, 0xf1, 0xfe}, {0xfe, 0xe0, 0xfe, 0xe0, 0xfe, 0xf1, 0xfe, 0xf1},
};

bool is_weak(const u8* key) {
    for (const auto& w : weak_keys) {
        bool same = true;
        // The mask drops the parity bits, which PC1 ignores too, so 0x00 matches 0x01 here.
        for (unsigned i = 0; i < 8; i++) same &= ((key[i] ^ w[i]) & 0xfe) == 0;
        if (same) return true;
    }
    return false;
}

struct des_ctx {
    u32 expkey[DES_EXPKEY_WORDS];
};

// K1 encryption, K2 decryption and K3 encryption schedules.
struct des3_ctx {
    u32 expkey[DES3_EDE_EXPKEY_WORDS];
};

int des_setkey(crypto_tfm* tfm, const u8* key, unsigned) {
    auto* ctx = static_cast<des_ctx*>(crypto_tfm_ctx(tfm));
    // Built aside so that a refused key leaves the schedule already in the context untouched.
    u32 tmp[DES_EXPKEY_WORDS];
    int ret = 0;
    // des_ekey returns 0 for a weak key, but that is an error only when the caller asked for the
    // check; otherwise the key is installed like any other.
    if (!des_ekey(tmp, key) && (tfm->flags & CRYPTO_TFM_REQ_WEAK_KEY)) {
        tfm->flags |= CRYPTO_TFM_RES_WEAK_KEY;
        ret = -EINVAL;
    } else {
        memcpy(ctx->expkey, tmp, sizeof(tmp));
    }
    memzero_explicit(tmp, sizeof(tmp));
    return ret;
}

void des_encrypt(crypto_tfm* tfm, u8* dst, const u8* src) {
    des_crypt(static_cast<des_ctx*>(crypto_tfm_ctx(tfm))->expkey, dst, src, false);
}

void des_decrypt(crypto_tfm* tfm, u8* dst, const u8* src) {
    des_crypt(static_cast<des_ctx*>(crypto_tfm_ctx(tfm))->expkey, dst, src, true);
}

// Needs no temporary schedule, because a key is refused before the first write to the context.
int des3_setkey(crypto_tfm* tfm, const u8* key, unsigned keylen) {
    auto* ctx = static_cast<des3_ctx*>(crypto_tfm_ctx(tfm));
    return __des3_ede_setkey(ctx->expkey, &tfm->flags, key, keylen);
}

void des3_encrypt(crypto_tfm* tfm, u8* dst, const u8* src) {
    const u32* k = static_cast<des3_ctx*>(crypto_tfm_ctx(tfm))->expkey;
    // All three stages run forwards: the K2 schedule is stored reversed, so reading it in order
    // decrypts.
    des_crypt(k, dst, src, false);
    des_crypt(k + DES_EXPKEY_WORDS, dst, dst, false);
    des_crypt(k + 2 * DES_EXPKEY_WORDS, dst, dst, false);
}

void des3_decrypt(crypto_tfm* tfm, u8* dst, const u8* src) {
    const u32* k = static_cast<des3_ctx*>(crypto_tfm_ctx(tfm))->expkey;
    // Stages are undone from last to first; the reversed K2 schedule read backwards encrypts,
    // cancelling the middle stage.
    des_crypt(k + 2 * DES_EXPKEY_WORDS, dst, src, true);
    des_crypt(k + DES_EXPKEY_WORDS, dst, dst, true);
    des_crypt(k, dst, dst, true);
}

// Minimum and maximum key sizes are equal because the setkey code reads a fixed number of bytes
// whatever length it is passed.
constinit crypto_alg algs[2] = {
    {.flags = CRYPTO_ALG_TYPE_CIPHER,
     .blocksize = DES_BLOCK_SIZE,
     .ctxsize = sizeof(des_ctx),
     .align_mask = 3,
     .priority = 100,
     .name = "des",
     .driver = "des-generic",
     .ops = {.cipher = {.min_keysize = DES_KEY_SIZE,
                        .max_keysize = DES_KEY_SIZE,
                        .setkey = des_setkey,
                        .encrypt = des_encrypt,
                        .decrypt = des_decrypt}}},
    {.flags = CRYPTO_ALG_TYPE_CIPHER,
     .blocksize = DES_BLOCK_SIZE,
     .ctxsize = sizeof(des3_ctx),
     .align_mask = 3,
     .priority = 100,
     .name = "des3_ede",
     .driver = "des3_ede-generic",
     .ops = {.cipher = {.min_keysize = DES3_EDE_KEY_SIZE,
                        .max_keysize = DES3_EDE_KEY_SIZE,
                        .setkey = des3_setkey,
                        .encrypt = des3_encrypt,
                        .decrypt = des3_decrypt}}},
};

}  // namespace

// Writes the full schedule even for a weak key, then returns 0 for weak and 1 otherwise, leaving
// the decision to the caller.
unsigned long des_ekey(u32* schedule, const u8* key) {
    u64 cd = permute(load_be64(key), PC1, 64);
    u32 c = static_cast<u32>(cd >> 28) & 0xfffffff, d = static_cast<u32>(cd) & 0xfffffff;
    u8* k = reinterpret_cast<u8*>(schedule);
    for (unsigned round = 0; round < 16; round++) {
        for (unsigned s = 0; s < SHIFTS[round]; s++) {
            c = ((c << 1) | (c >> 27)) & 0xfffffff;
            d = ((d << 1) | (d >> 27)) & 0xfffffff;
        }
        u64 sub = permute(static_cast<u64>(c) << 28 | d, PC2, 56);
        // Group 0 is the top six bits of sub (shift 42), group 7 the bottom six (shift 0). Writing
        // bytes, as des_crypt reads them, makes the layout independent of byte order.
        for (unsigned i = 0; i < 8; i++) k[8 * round + i] = static_cast<u8>((sub >> (42 - 6 * i)) & 0x3f);
    }
    return !is_weak(key);
}
EXPORT_SYMBOL(des_ekey);

int __des3_ede_setkey(u32* schedules, u32* flags, const u8* key, unsigned) {
    const u8* k1 = key;
    const u8* k2 = key + DES_KEY_SIZE;
    const u8* k3 = key + 2 * DES_KEY_SIZE;
    // If two neighbouring keys are equal, an encryption and the decryption beside it cancel,
    // leaving single DES. The test comes before any schedule is written.
    if ((!memcmp(k1, k2, DES_KEY_SIZE) || !memcmp(k2, k3, DES_KEY_SIZE)) && (*flags & CRYPTO_TFM_REQ_WEAK_KEY)) {
        *flags |= CRYPTO_TFM_RES_WEAK_KEY;
        return -EINVAL;
    }
    u32 tmp[DES_EXPKEY_WORDS];
    des_ekey(schedules, k1);
    // The middle stage decrypts: its schedule is stored in reverse.
    des_ekey(tmp, k2);
    for (unsigned round = 0; round < 16; round++) {
        // A round's eight groups span two words, so words move in pairs: round 0 takes tmp[30],
        // then tmp[31].
        schedules[DES_EXPKEY_WORDS + 2 * round] = tmp[2 * (15 - round)];
        schedules[DES_EXPKEY_WORDS + 2 * round + 1] = tmp[2 * (15 - round) + 1];
    }
    des_ekey(schedules + 2 * DES_EXPKEY_WORDS, k3);
    memzero_explicit(tmp, sizeof(tmp));
    return 0;
}
EXPORT_SYMBOL(__des3_ede_setkey);

int __init des_generic_mod_init() { return crypto_register_algs(algs, 2); }
