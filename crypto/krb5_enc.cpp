// Kerberos 5 AES encryption types: everything a security mechanism needs
// to derive per-usage keys from a session key, encrypt with ciphertext
// stealing and compute the truncated HMAC-SHA1 checksum.
#include <ulvek/crypto.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/krb5_enc.h>
#include <ulvek/random.h>
#include <ulvek/string.h>

namespace {

unsigned gcd(unsigned a, unsigned b) {
    while (b) {
        const unsigned t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Bit i (0 = most significant bit of byte 0) of the input rotated right by
// rot bits.
unsigned rotated_bit(const u8* in, unsigned nbits, unsigned rot, unsigned i) {
    const unsigned src = (i + nbits - rot % nbits) % nbits;
    return (in[src / 8] >> (7 - src % 8)) & 1;
}

void xor_block(u8* dst, const u8* src) {
    for (unsigned i = 0; i < KRB5_AES_BLOCK; i++) dst[i] ^= src[i];
}

// A transform keyed with DK(base, usage | tag).
template <typename T>
int keyed_tfm(T** out, T* (*alloc)(const char*, u32, u32), int (*setkey)(T*, const u8*, unsigned),
              const char* name, const u8* base, unsigned keylen, u32 usage, u8 tag) {
    const u8 constant[5] = {static_cast<u8>(usage >> 24), static_cast<u8>(usage >> 16),
                            static_cast<u8>(usage >> 8), static_cast<u8>(usage), tag};
    u8 key[KRB5_MAX_KEY];
    int err = krb5_derive_key(base, keylen, constant, sizeof(constant), key);
    if (!err) {
        T* tfm = alloc(name, 0, 0);
        if (IS_ERR(tfm)) {
            err = PTR_ERR(tfm);
        } else {
            *out = tfm;
            err = setkey(tfm, key, keylen);
        }
    }
    memzero_explicit(key, sizeof(key));
    return err;
}

}  // namespace

extern "C" {

unsigned krb5_enctype_keylen(u32 enctype) {
    if (enctype == ENCTYPE_AES128_CTS_HMAC_SHA1_96) return 16;
    if (enctype == ENCTYPE_AES256_CTS_HMAC_SHA1_96) return 32;
    return 0;
}
EXPORT_SYMBOL(krb5_enctype_keylen);

// The output is the ones'-complement sum of the outlen-byte pieces of a
// string made of lcm(inlen, outlen) / inlen copies of the input, copy k
// rotated right by 13 * k bits.
void krb5_nfold(const u8* in, unsigned inlen, u8* out, unsigned outlen) {
    const unsigned lcm = inlen / gcd(inlen, outlen) * outlen;
    const unsigned nbits = inlen * 8;
    u32 sum[64] = {};  // outlen <= 64 bytes
    for (unsigned pos = 0; pos < lcm; pos++) {
        const unsigned copy = pos / inlen;
        const unsigned first = (pos % inlen) * 8;
        unsigned byte = 0;
        for (unsigned b = 0; b < 8; b++) byte = (byte << 1) | rotated_bit(in, nbits, 13 * copy, first + b);
        sum[pos % outlen] += byte;
    }
    // Carry towards the most significant byte, around the end, until none
    // is left.
    for (;;) {
        u32 carry = 0;
        for (int i = static_cast<int>(outlen) - 1; i >= 0; i--) {
            sum[i] += carry;
            carry = sum[i] >> 8;
            sum[i] &= 0xff;
        }
        if (!carry) break;
        sum[outlen - 1] += carry;
    }
    for (unsigned i = 0; i < outlen; i++) out[i] = static_cast<u8>(sum[i]);
}
EXPORT_SYMBOL(krb5_nfold);

int krb5_derive_key(const u8* base, unsigned keylen, const u8* constant, unsigned clen, u8* out) {
    crypto_cipher* c = crypto_alloc_cipher("aes", 0, 0);
    if (IS_ERR(c)) return PTR_ERR(c);
    int err = crypto_cipher_setkey(c, base, keylen);
    if (!err) {
        u8 block[KRB5_AES_BLOCK];
        krb5_nfold(constant, clen, block, KRB5_AES_BLOCK);
        for (unsigned done = 0; done < keylen; done += KRB5_AES_BLOCK) {
            crypto_cipher_encrypt_one(c, block, block);
            memcpy(out + done, block, min(KRB5_AES_BLOCK, keylen - done));
        }
        memzero_explicit(block, sizeof(block));
    }
    crypto_free_cipher(c);
    return err;
}
EXPORT_SYMBOL(krb5_derive_key);

int krb5_usage_keys_init(krb5_usage_keys* k, const u8* base, unsigned keylen, u32 usage, bool encrypt) {
    k->enc = nullptr;
    k->integ = nullptr;
    int err = 0;
    if (encrypt) err = keyed_tfm(&k->enc, crypto_alloc_cipher, crypto_cipher_setkey, "aes", base, keylen, usage, 0xAA);
    if (!err)
        err = keyed_tfm(&k->integ, crypto_alloc_shash, crypto_shash_setkey, "hmac(sha1)", base, keylen, usage,
                        encrypt ? 0x55 : 0x99);
    if (err) krb5_usage_keys_free(k);
    return err;
}
EXPORT_SYMBOL(krb5_usage_keys_init);

void krb5_usage_keys_free(krb5_usage_keys* k) {
    if (k->enc) crypto_free_cipher(k->enc);
    if (k->integ) crypto_free_shash(k->integ);
    k->enc = nullptr;
    k->integ = nullptr;
}
EXPORT_SYMBOL(krb5_usage_keys_free);

// CBC over the zero-padded blocks, then the last two cipher blocks swapped
// and the (new) last one cut to the length of the last plain piece.
void krb5_cts_encrypt(crypto_cipher* c, u8* data, unsigned len) {
    u8 iv[KRB5_AES_BLOCK] = {};
    if (len == KRB5_AES_BLOCK) {
        crypto_cipher_encrypt_one(c, data, data);
        return;
    }
    const unsigned blocks = (len + KRB5_AES_BLOCK - 1) / KRB5_AES_BLOCK;
    const unsigned last = len - (blocks - 1) * KRB5_AES_BLOCK;  // 1..16
    for (unsigned i = 0; i + 2 < blocks; i++) {
        u8* b = data + i * KRB5_AES_BLOCK;
        xor_block(b, iv);
        crypto_cipher_encrypt_one(c, b, b);
        memcpy(iv, b, KRB5_AES_BLOCK);
    }
    u8* pen = data + (blocks - 2) * KRB5_AES_BLOCK;
    u8 cn1[KRB5_AES_BLOCK], cn[KRB5_AES_BLOCK] = {};
    memcpy(cn1, pen, KRB5_AES_BLOCK);
    xor_block(cn1, iv);
    crypto_cipher_encrypt_one(c, cn1, cn1);
    memcpy(cn, pen + KRB5_AES_BLOCK, last);
    xor_block(cn, cn1);
    crypto_cipher_encrypt_one(c, cn, cn);
    memcpy(pen, cn, KRB5_AES_BLOCK);
    memcpy(pen + KRB5_AES_BLOCK, cn1, last);
}
EXPORT_SYMBOL(krb5_cts_encrypt);

void krb5_cts_decrypt(crypto_cipher* c, u8* data, unsigned len) {
    if (len == KRB5_AES_BLOCK) {
        crypto_cipher_decrypt_one(c, data, data);
        return;
    }
    const unsigned blocks = (len + KRB5_AES_BLOCK - 1) / KRB5_AES_BLOCK;
    const unsigned last = len - (blocks - 1) * KRB5_AES_BLOCK;
    u8 prev[KRB5_AES_BLOCK] = {};
    u8* pen = data + (blocks - 2) * KRB5_AES_BLOCK;
    // The chaining block before the stolen pair, before decrypting in place.
    if (blocks > 2) memcpy(prev, pen - KRB5_AES_BLOCK, KRB5_AES_BLOCK);
    for (int i = static_cast<int>(blocks) - 3; i >= 0; i--) {
        u8* b = data + i * KRB5_AES_BLOCK;
        crypto_cipher_decrypt_one(c, b, b);
        if (i > 0) xor_block(b, b - KRB5_AES_BLOCK);
    }
    // The pair: pen holds the last CBC block, pen+16 the head of the one
    // before it.
    u8 d[KRB5_AES_BLOCK], cn1[KRB5_AES_BLOCK];
    crypto_cipher_decrypt_one(c, d, pen);
    memcpy(cn1, pen + KRB5_AES_BLOCK, last);
    memcpy(cn1 + last, d + last, KRB5_AES_BLOCK - last);
    for (unsigned i = 0; i < last; i++) pen[KRB5_AES_BLOCK + i] = d[i] ^ cn1[i];
    crypto_cipher_decrypt_one(c, pen, cn1);
    xor_block(pen, prev);
}
EXPORT_SYMBOL(krb5_cts_decrypt);

int krb5_hmac96(crypto_shash* h, const u8* a, unsigned alen, const u8* b, unsigned blen, const u8* c,
                unsigned clen, u8 out[KRB5_HMAC_TRUNC]) {
    SHASH_DESC_ON_STACK(desc, h);
    u8 full[20];
    int err = crypto_shash_init(desc);
    if (!err && alen) err = crypto_shash_update(desc, a, alen);
    if (!err && blen) err = crypto_shash_update(desc, b, blen);
    if (!err && clen) err = crypto_shash_update(desc, c, clen);
    if (!err) err = crypto_shash_final(desc, full);
    if (!err) memcpy(out, full, KRB5_HMAC_TRUNC);
    return err;
}
EXPORT_SYMBOL(krb5_hmac96);

bool krb5_hmac96_equal(const u8* a, const u8* b) { return !crypto_memneq(a, b, KRB5_HMAC_TRUNC); }
EXPORT_SYMBOL(krb5_hmac96_equal);

void krb5_confounder(u8* out, unsigned n) { get_random_bytes(out, static_cast<int>(n)); }
EXPORT_SYMBOL(krb5_confounder);

}  // extern "C"
