// Kerberos 5 encryption types aes128-cts-hmac-sha1-96 (17) and
// aes256-cts-hmac-sha1-96 (18): key derivation, the n-fold function,
// AES in CBC mode with ciphertext stealing, and the keyed checksum.
#pragma once

#include <ulvek/types.h>

struct crypto_cipher;
struct crypto_shash;

constexpr u32 ENCTYPE_AES128_CTS_HMAC_SHA1_96 = 17;
constexpr u32 ENCTYPE_AES256_CTS_HMAC_SHA1_96 = 18;
constexpr unsigned KRB5_AES_BLOCK = 16;
constexpr unsigned KRB5_HMAC_TRUNC = 12;  // bytes of HMAC-SHA1 kept
constexpr unsigned KRB5_MAX_KEY = 32;

// One derived key ready for use: the cipher keyed for Ke, the HMAC keyed
// for Ki (encryption) or Kc (checksum).
struct krb5_usage_keys {
    crypto_cipher* enc;
    crypto_shash* integ;
};

extern "C" {
// Key length of an encryption type, 0 when unsupported.
unsigned krb5_enctype_keylen(u32 enctype);
void krb5_nfold(const u8* in, unsigned inlen, u8* out, unsigned outlen);
// DK(base, constant): the derived key of keylen bytes.
int krb5_derive_key(const u8* base, unsigned keylen, const u8* constant, unsigned clen, u8* out);
// Both keys of one usage: Ke and Ki when encrypt is set, else only Kc.
int krb5_usage_keys_init(krb5_usage_keys* k, const u8* base, unsigned keylen, u32 usage,
                         bool encrypt);
void krb5_usage_keys_free(krb5_usage_keys* k);
// AES-CBC with ciphertext stealing and a zero IV, in place; len >= 16.
void krb5_cts_encrypt(crypto_cipher* c, u8* data, unsigned len);
void krb5_cts_decrypt(crypto_cipher* c, u8* data, unsigned len);
// HMAC over the concatenation of up to three pieces, truncated to 12 bytes.
int krb5_hmac96(crypto_shash* h, const u8* a, unsigned alen, const u8* b, unsigned blen,
                const u8* c, unsigned clen, u8 out[KRB5_HMAC_TRUNC]);
// Constant-time comparison of two checksums.
bool krb5_hmac96_equal(const u8* a, const u8* b);
// Random confounder bytes.
void krb5_confounder(u8* out, unsigned n);
}
