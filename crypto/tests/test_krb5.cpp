// Kerberos AES encryption types: n-fold, key derivation and ciphertext
// stealing. The derived keys are MIT Kerberos' own (ktutil's keys for
// "password" with the salt "ATHENA.MIT.EDUraeburn", 4096 iterations) from
// the PBKDF2 results hashlib gives; the ciphertexts are pycryptodome's
// AES-CBC with the last two blocks swapped.
#include <ulvek/crypto.h>
#include <ulvek/err.h>
#include <ulvek/krb5_enc.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

namespace {

// Two lower-case hex digits make one byte: "be" gives 11 << 4 | 14, which is 0xbe. Upper-case
// digits are not handled, a lone last digit is dropped, and out must have room for half the
// string's length.
unsigned unhex(const char* s, u8* out) {
    unsigned n = 0;
    auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (; s[0] && s[1]; s += 2) out[n++] = static_cast<u8>(v(s[0]) << 4 | v(s[1]));
    return n;
}

// The expected string sets how many bytes are compared, so got must hold at least that many, and a
// table entry can be at most 256 digits long.
bool same(const u8* got, const char* hex) {
    u8 want[128];
    const unsigned n = unhex(hex, want);
    return memcmp(got, want, n) == 0;
}

}  // namespace

KTEST_SUITE(krb5_nfold_and_derive) {
    // Output sizes are in bits and multiples of 8; 56 bits asks for 7 bytes. Folding "kerberos" to
    // its own 64 bits returns its ASCII bytes unchanged, and the 128-bit result starts with those
    // same bytes, followed by a copy rotated right by 13 bits.
    struct {
        const char* in;
        unsigned bits;
        const char* out;
    } folds[] = {
        {"012345", 64, "be072631276b1955"},
        {"password", 56, "78a07b6caf85fa"},
        {"Rough Consensus, and Running Code", 64, "bb6ed30870b7f0e0"},
        {"kerberos", 64, "6b65726265726f73"},
        {"kerberos", 128, "6b65726265726f737b9b5b2b93132b93"},
    };
    for (auto& f : folds) {
        u8 out[32];
        krb5_nfold(reinterpret_cast<const u8*>(f.in), strlen(f.in), out, f.bits / 8);
        KT_EXPECT(t, same(out, f.out));
    }
    struct {
        const char* tkey;
        const char* key;
    } keys[] = {
        {"b73983792c591753202b6618400c66c3", "fca822951813fb252154c883f5ee1cf4"},
        {"b73983792c591753202b6618400c66c36343168031efc3edc2e95cace62bd561",
         "01b897121d933ab44b47eb5494db15e50eb74530dbdae9b634d65020ff5d88c1"},
    };
    for (auto& k : keys) {
        u8 tkey[32], out[32];
        // The byte count from the hex string picks the key size, 16 or 32. The longer key needs
        // two cipher blocks of output, so that row also covers feeding the first block into the
        // second.
        const unsigned n = unhex(k.tkey, tkey);
        KT_EXPECT_EQ(t, krb5_derive_key(tkey, n, reinterpret_cast<const u8*>("kerberos"), 8, out), 0);
        KT_EXPECT(t, same(out, k.key));
    }
    KT_EXPECT_EQ(t, krb5_enctype_keylen(ENCTYPE_AES256_CTS_HMAC_SHA1_96), 32u);
    // An encryption type without a known key length reports 0, not a negative error, as the return
    // value is unsigned.
    KT_EXPECT_EQ(t, krb5_enctype_keylen(23), 0u);
}

KTEST_SUITE(krb5_cts) {
    const char* plain = "I would like the General Gau's Chicken, please, and wonton soup.";
    // The lengths sit around block boundaries. At 16 there is nothing to swap; at 17 the final
    // cipher block comes first and only the byte 97 of the earlier block follows; at 47 the first
    // block stays in place and the other two change places.
    struct {
        unsigned len;
        const char* out;
    } cases[] = {
        {16, "97687268d6ecccc0c07b25e25ecfe584"},
        {17, "c6353568f2bf8cb4d8a580362da7ff7f97"},
        {31, "fc00783e0efdb2c1d445d4c8eff7ed2297687268d6ecccc0c07b25e25ecfe5"},
        {32, "39312523a78662d5be7fcbcc98ebf5a897687268d6ecccc0c07b25e25ecfe584"},
        {47, "97687268d6ecccc0c07b25e25ecfe584b3fffd940c16a18c1b5549d2f838029e39312523a78662d5be7fcbcc98ebf5"},
        {64, "97687268d6ecccc0c07b25e25ecfe58439312523a78662d5be7fcbcc98ebf5a84807efe836ee89a526730dbc2f7bc840"
             "9dad8bbb96c4cdc03bc103e1a194bbd8"},
    };
    crypto_cipher* c = crypto_alloc_cipher("aes", 0, 0);
    KT_ASSERT(t, !IS_ERR(c));
    KT_EXPECT_EQ(t, crypto_cipher_setkey(c, reinterpret_cast<const u8*>("chicken teriyaki"), 16), 0);
    for (auto& k : cases) {
        // Encryption and decryption work in place and keep the length, so 64 bytes hold the
        // longest case and decryption gets exactly the bytes just checked.
        u8 buf[64];
        memcpy(buf, plain, k.len);
        krb5_cts_encrypt(c, buf, k.len);
        KT_EXPECT(t, same(buf, k.out));
        krb5_cts_decrypt(c, buf, k.len);
        KT_EXPECT(t, memcmp(buf, plain, k.len) == 0);
    }
    crypto_free_cipher(c);
}
