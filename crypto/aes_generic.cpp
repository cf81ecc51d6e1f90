// "aes": AES (FIPS 197) with table-driven rounds. The four round-table
// sets are computed at compile time from the field arithmetic; a column is
// a little-endian word (row 0 in the low byte).
#include <ulvek/crypto_aes.h>
#include <ulvek/export.h>
#include <ulvek/init.h>

#include "internal.h"

namespace {

// Multiplies by x in AES's field; the cast drops bit 8 and 0x1b folds it back in. So 0x57 becomes
// 0xae, and 0xae becomes 0x5c ^ 0x1b = 0x47.
constexpr u8 xtime(u8 x) { return static_cast<u8>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Shift-and-add multiplication: a is doubled for each bit of b and added by XOR where the bit is
// set. For b = 3 this gives a ^ xtime(a).
constexpr u8 gmul(u8 a, u8 b) {
    u8 r = 0;
    for (; b; b >>= 1, a = xtime(a))
        if (b & 1) r ^= a;
    return r;
}

// Finds the inverse by trying every nonzero byte, which is affordable because it runs at compile
// time. Zero has no inverse and maps to 0, as the S-box requires.
constexpr u8 ginv(u8 x) {
    if (!x) return 0;
    for (unsigned y = 1; y < 256; y++)
        if (gmul(x, static_cast<u8>(y)) == 1) return static_cast<u8>(y);
    return 0;
}

constexpr u8 rotl8(u8 x, unsigned s) { return static_cast<u8>((x << s) | (x >> (8 - s))); }

struct sboxes {
    u8 fwd[256];
    u8 inv[256];
};

constexpr sboxes make_sboxes() {
    sboxes s{};
    for (unsigned i = 0; i < 256; i++) {
        u8 b = ginv(static_cast<u8>(i));
        // The affine step of the S-box. Input 0 gives 0x63; input 1 is its own inverse and gives
        // 0x1f ^ 0x63 = 0x7c. The forward box is a permutation, so storing i at inv[v] fills each
        // inverse entry exactly once.
        u8 v = static_cast<u8>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
        s.fwd[i] = v;
        s.inv[v] = static_cast<u8>(i);
    }
    return s;
}

constexpr sboxes sbox = make_sboxes();

constexpr u32 column(u8 r0, u8 r1, u8 r2, u8 r3) {
    return static_cast<u32>(r0) | static_cast<u32>(r1) << 8 | static_cast<u32>(r2) << 16 | static_cast<u32>(r3) << 24;
}

// Zero is handled apart because shifting a 32-bit word by 32 is undefined; make_tables does pass
// 0, for its first table.
constexpr u32 rotl(u32 w, unsigned s) { return s ? (w << s) | (w >> (32 - s)) : w; }

struct tables {
    u32 t[4][256];
};

enum class table_kind { forward, forward_last, inverse, inverse_last };

// Each entry joins the S-box and the column mix for one byte, so a round needs only lookups and
// XORs. The last-round kinds leave the mix out and hold just the substituted byte.
constexpr tables make_tables(table_kind kind) {
    tables tb{};
    for (unsigned i = 0; i < 256; i++) {
        u8 s = sbox.fwd[i], is = sbox.inv[i];
        u32 w = 0;
        switch (kind) {
        case table_kind::forward: w = column(gmul(s, 2), s, s, gmul(s, 3)); break;
        case table_kind::forward_last: w = s; break;
        case table_kind::inverse: w = column(gmul(is, 14), gmul(is, 9), gmul(is, 13), gmul(is, 11)); break;
        case table_kind::inverse_last: w = is; break;
        }
        // Table k serves row k and is table 0 rotated by k bytes. For i = 0, S-box 0x63 gives
        // 0xa56363c6 in forward table 0 and 0x6363c6a5 in table 1.
        for (unsigned k = 0; k < 4; k++) tb.t[k][i] = rotl(w, 8 * k);
    }
    return tb;
}

}  // namespace

// The exported names stand for the tables' own storage, so that a module
// linking against them reads the words at the symbol's address.
alignas(4) constexpr tables ft asm("aes_ft_tables") = make_tables(table_kind::forward);
alignas(4) constexpr tables fl asm("aes_fl_tables") = make_tables(table_kind::forward_last);
alignas(4) constexpr tables it asm("aes_it_tables") = make_tables(table_kind::inverse);
alignas(4) constexpr tables il asm("aes_il_tables") = make_tables(table_kind::inverse_last);

extern "C" {
// An alias needs its target defined in this same translation unit under exactly that assembler
// name, so the two strings must change together.
extern const u32 crypto_ft_tab[4][256] __attribute__((alias("aes_ft_tables")));
EXPORT_SYMBOL(crypto_ft_tab);
extern const u32 crypto_fl_tab[4][256] __attribute__((alias("aes_fl_tables")));
EXPORT_SYMBOL(crypto_fl_tab);
extern const u32 crypto_it_tab[4][256] __attribute__((alias("aes_it_tables")));
EXPORT_SYMBOL(crypto_it_tab);
extern const u32 crypto_il_tab[4][256] __attribute__((alias("aes_il_tables")));
EXPORT_SYMBOL(crypto_il_tab);
}

namespace {

inline u8 byte(u32 w, unsigned n) { return static_cast<u8>(w >> (8 * n)); }

// Applies the S-box to each byte and leaves it in place, since last-round table n holds its byte
// at position n.
inline u32 sub_word(u32 w) {
    return fl.t[0][byte(w, 0)] ^ fl.t[1][byte(w, 1)] ^ fl.t[2][byte(w, 2)] ^ fl.t[3][byte(w, 3)];
}

// InvMixColumns of a round key: the inverse table undoes the S-box it
// folds in, so feed it S-box images.
inline u32 inv_mix(u32 w) {
    return it.t[0][sbox.fwd[byte(w, 0)]] ^ it.t[1][sbox.fwd[byte(w, 1)]] ^ it.t[2][sbox.fwd[byte(w, 2)]] ^
           it.t[3][sbox.fwd[byte(w, 3)]];
}

// Gives 10, 12 or 14 rounds for key lengths of 16, 24 or 32 bytes.
unsigned rounds(const crypto_aes_ctx* ctx) { return ctx->key_length / 4 + 6; }

// Table entry of byte n of w: the byte's offset into the word table is
// formed by one shift and one mask (MIPS32 has no byte extract).
template <unsigned n>
inline u32 tab(const u32* t, u32 w) {
    // The byte index times 4 is a byte offset: for n = 1 and w = 0x1200, w >> 6 = 0x48, which is
    // 0x12 * 4. Byte 0 needs a left shift instead, as 8 * n - 2 would be negative.
    const u32 off = n == 0 ? (w << 2) & 0x3fc : n == 3 ? w >> 22 & 0x3fc : (w >> (8 * n - 2)) & 0x3fc;
    return *reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(t) + off);
}

void aes_encrypt(crypto_tfm* tfm, u8* out, const u8* in) {
    const auto* ctx = static_cast<const crypto_aes_ctx*>(crypto_tfm_ctx(tfm));
    const u32* rk = ctx->key_enc;
    u32 s0 = load_le32(in) ^ rk[0], s1 = load_le32(in + 4) ^ rk[1];
    u32 s2 = load_le32(in + 8) ^ rk[2], s3 = load_le32(in + 12) ^ rk[3];
    const u32 *T0 = ft.t[0], *T1 = ft.t[1], *T2 = ft.t[2], *T3 = ft.t[3];
    // One round fewer than the total runs here, as the last has no column mix. Row n of each
    // output column comes from n columns further on, which is ShiftRows. All four new words are
    // built from the old state before any is replaced.
    for (unsigned r = rounds(ctx) - 1; r; r--) {
        rk += 4;
        u32 t0 = tab<0>(T0, s0) ^ tab<1>(T1, s1) ^ tab<2>(T2, s2) ^ tab<3>(T3, s3) ^ rk[0];
        u32 t1 = tab<0>(T0, s1) ^ tab<1>(T1, s2) ^ tab<2>(T2, s3) ^ tab<3>(T3, s0) ^ rk[1];
        u32 t2 = tab<0>(T0, s2) ^ tab<1>(T1, s3) ^ tab<2>(T2, s0) ^ tab<3>(T3, s1) ^ rk[2];
        u32 t3 = tab<0>(T0, s3) ^ tab<1>(T1, s0) ^ tab<2>(T2, s1) ^ tab<3>(T3, s2) ^ rk[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    const auto& L = fl.t;
    // The input was read in full before this first store, so out may be the same buffer as in.
    store_le32(out, L[0][byte(s0, 0)] ^ L[1][byte(s1, 1)] ^ L[2][byte(s2, 2)] ^ L[3][byte(s3, 3)] ^ rk[0]);
    store_le32(out + 4, L[0][byte(s1, 0)] ^ L[1][byte(s2, 1)] ^ L[2][byte(s3, 2)] ^ L[3][byte(s0, 3)] ^ rk[1]);
    store_le32(out + 8, L[0][byte(s2, 0)] ^ L[1][byte(s3, 1)] ^ L[2][byte(s0, 2)] ^ L[3][byte(s1, 3)] ^ rk[2]);
    store_le32(out + 12, L[0][byte(s3, 0)] ^ L[1][byte(s0, 1)] ^ L[2][byte(s1, 2)] ^ L[3][byte(s2, 3)] ^ rk[3]);
}

// Runs the same structure with the inverse tables and key_dec in ascending order. Rows are taken
// from the columns before, s0, s3, s2, s1 for the first word, which undoes ShiftRows.
void aes_decrypt(crypto_tfm* tfm, u8* out, const u8* in) {
    const auto* ctx = static_cast<const crypto_aes_ctx*>(crypto_tfm_ctx(tfm));
    const u32* rk = ctx->key_dec;
    u32 s0 = load_le32(in) ^ rk[0], s1 = load_le32(in + 4) ^ rk[1];
    u32 s2 = load_le32(in + 8) ^ rk[2], s3 = load_le32(in + 12) ^ rk[3];
    const auto& T = it.t;
    for (unsigned r = rounds(ctx) - 1; r; r--) {
        rk += 4;
        u32 t0 = T[0][byte(s0, 0)] ^ T[1][byte(s3, 1)] ^ T[2][byte(s2, 2)] ^ T[3][byte(s1, 3)] ^ rk[0];
        u32 t1 = T[0][byte(s1, 0)] ^ T[1][byte(s0, 1)] ^ T[2][byte(s3, 2)] ^ T[3][byte(s2, 3)] ^ rk[1];
        u32 t2 = T[0][byte(s2, 0)] ^ T[1][byte(s1, 1)] ^ T[2][byte(s0, 2)] ^ T[3][byte(s3, 3)] ^ rk[2];
        u32 t3 = T[0][byte(s3, 0)] ^ T[1][byte(s2, 1)] ^ T[2][byte(s1, 2)] ^ T[3][byte(s0, 3)] ^ rk[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    const auto& L = il.t;
    store_le32(out, L[0][byte(s0, 0)] ^ L[1][byte(s3, 1)] ^ L[2][byte(s2, 2)] ^ L[3][byte(s1, 3)] ^ rk[0]);
    store_le32(out + 4, L[0][byte(s1, 0)] ^ L[1][byte(s0, 1)] ^ L[2][byte(s3, 2)] ^ L[3][byte(s2, 3)] ^ rk[1]);
    store_le32(out + 8, L[0][byte(s2, 0)] ^ L[1][byte(s1, 1)] ^ L[2][byte(s0, 2)] ^ L[3][byte(s3, 3)] ^ rk[2]);
    store_le32(out + 12, L[0][byte(s3, 0)] ^ L[1][byte(s2, 1)] ^ L[2][byte(s1, 2)] ^ L[3][byte(s0, 3)] ^ rk[3]);
}

constinit crypto_alg alg = {
    .flags = CRYPTO_ALG_TYPE_CIPHER,
    .blocksize = AES_BLOCK_SIZE,
    .ctxsize = sizeof(crypto_aes_ctx),
    .align_mask = 3,
    .priority = 100,
    .name = "aes",
    .driver = "aes-generic",
    .ops = {.cipher = {.min_keysize = 16,
                       .max_keysize = 32,
                       .setkey = crypto_aes_set_key,
                       .encrypt = aes_encrypt,
                       .decrypt = aes_decrypt}},
};

}  // namespace

int crypto_aes_expand_key(crypto_aes_ctx* ctx, const u8* key, unsigned keylen) {
    // The length is checked before anything is written, so a refused key leaves the context as it
    // was.
    if (keylen != 16 && keylen != 24 && keylen != 32) return -EINVAL;
    ctx->key_length = keylen;
    // A 16-byte key gives nk = 4, nr = 10 and 44 words: four for the initial XOR and four for each
    // round.
    unsigned nk = keylen / 4, nr = nk + 6, total = 4 * (nr + 1);
    u32* w = ctx->key_enc;
    for (unsigned i = 0; i < nk; i++) w[i] = load_le32(key + 4 * i);
    u8 rcon = 1;
    for (unsigned i = nk; i < total; i++) {
        u32 temp = w[i - 1];
        if (i % nk == 0) {
            // In a little-endian word, rotating right by 8 moves row 1 to row 0, and the round
            // constant goes into row 0, the low byte. xtime then steps the constant 1, 2, 4 up to
            // 0x80, 0x1b, 0x36.
            temp = sub_word(ror32(temp, 8)) ^ rcon;
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            // Only 32-byte keys, with nk = 8, take this extra substitution halfway through each
            // group of eight words.
            temp = sub_word(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
    // The equivalent inverse cipher's keys: rounds reversed, the inner ones
    // through InvMixColumns.
    u32* d = ctx->key_dec;
    for (unsigned r = 0; r <= nr; r++)
        for (unsigned c = 0; c < 4; c++) {
            u32 k = w[4 * (nr - r) + c];
            // For 10 rounds, d[0..3] takes w[40..43] unchanged. The first and last round keys skip
            // the mix because no inverse column mix lies between them and the data they are XORed
            // with.
            d[4 * r + c] = (r == 0 || r == nr) ? k : inv_mix(k);
        }
    return 0;
}
EXPORT_SYMBOL(crypto_aes_expand_key);

// Expansion fails only on a bad length, so any error can be reported as
// CRYPTO_TFM_RES_BAD_KEY_LEN.
int crypto_aes_set_key(crypto_tfm* tfm, const u8* key, unsigned keylen) {
    int err = crypto_aes_expand_key(static_cast<crypto_aes_ctx*>(crypto_tfm_ctx(tfm)), key, keylen);
    if (err) tfm->flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
    return err;
}
EXPORT_SYMBOL(crypto_aes_set_key);

int __init aes_init() { return crypto_register_alg(&alg); }
