// Throughput of the main algorithms and the cost of setting transforms up,
// in simulator instructions. Prints figures; never fails on speed.
#include <asm/timex.h>
#include <ulvek/crypto.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/scatterlist.h>
#include <ulvek/slab.h>
#include <ulvek/vmalloc.h>

#include "tests/kernel/instruction-count.h"

namespace {

// Measures each algorithm over the same 4 KiB of input and prints the instruction counts, less the
// cost of an empty call, as a per-byte figure. The sections run in order on three shared buffers:
// src keeps the plain text throughout, dst takes output and back takes what is decrypted or
// decompressed. The AEAD section also encrypts in place in dst, and the compressors overwrite it
// before reading it back. The last section times whole set-ups, prints raw counts and uses none of
// the buffers.
constexpr unsigned kBytes = 4096;

// Prints two decimals with integer arithmetic only: for n = 10000 the quotient is 2 and the
// remainder 1808, and 1808 * 100 / 4096 is 44, so it shows 2.44.
void per_byte(const char* what, unsigned n) {
    pr_info("bench: %s: %u instructions per 4 KiB, %u.%02u per byte\n", what, n, n / kBytes,
            n % kBytes * 100 / kBytes);
}

}  // namespace

KTEST_LONG_SUITE(bench_throughput) {
    auto* src = static_cast<u8*>(kmalloc(kBytes, GFP_KERNEL));
    // Twice the input size, because the compressors are told they may write 2 * kBytes and the
    // AEADs append a 16-byte tag to a full payload.
    auto* dst = static_cast<u8*>(kmalloc(2 * kBytes, GFP_KERNEL));
    auto* back = static_cast<u8*>(kmalloc(kBytes, GFP_KERNEL));
    KT_ASSERT(t, src && dst && back);
    // Text-like data that compresses about as file data does.
    static const char words[] = "the box keeps its root file system on flash and reads it back ";
    // Steps through the 62 characters by 7, and by 8 whenever i / 61 grows, so the text does not
    // simply repeat: i = 60 takes character 48 and i = 61 takes 56. The - 1 keeps the terminating
    // NUL out.
    for (unsigned i = 0; i < kBytes; i++) src[i] = static_cast<u8>(words[(i * 7 + i / 61) % (sizeof words - 1)]);
    u8 key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The cost of calling an empty body, taken off every per-byte figure below.
    unsigned empty = instructions([] {}, 8);

    // AES-128: the single-block cipher chained by hand as CBC, and ECB
    // through the scatter-list walk.
    crypto_cipher* aes = crypto_alloc_cipher("aes", 0, 0);
    KT_ASSERT(t, !IS_ERR(aes));
    KT_EXPECT_EQ(t, crypto_cipher_setkey(aes, key, 16), 0);
    alignas(4) u8 iv[16] = {};
    per_byte("aes-128-cbc encrypt (single-block cipher, chained)", instructions([&] {
                 const u8* prev = iv;
                 for (unsigned i = 0; i < kBytes; i += 16) {
                     // Copied first so that the chaining and the cipher work in place in dst and
                     // src stays whole for the later sections.
                     memcpy(dst + i, src + i, 16);
                     crypto_xor(dst + i, prev, 16);
                     crypto_cipher_encrypt_one(aes, dst + i, dst + i);
                     // Points at the ciphertext just written instead of copying it, which works
                     // because this round does not touch that block again.
                     prev = dst + i;
                 }
             }, 8) - empty);
    per_byte("aes-128 single blocks decrypt", instructions([&] {
                 // Runs the bare cipher over the CBC output without undoing the chaining, so back
                 // does not hold the plain text afterwards.
                 for (unsigned i = 0; i < kBytes; i += 16) crypto_cipher_decrypt_one(aes, back + i, dst + i);
             }, 8) - empty);
    crypto_free_cipher(aes);

    scatterlist sgs, sgd;
    sg_init_one(&sgs, src, kBytes);
    sg_init_one(&sgd, dst, kBytes);
    const char* const modes[] = {"ecb(aes)", "ctr(aes)"};
    for (const char* mode : modes) {
        crypto_blkcipher* bc = crypto_alloc_blkcipher(mode, 0, 0);
        if (!KT_EXPECT(t, !IS_ERR(bc))) continue;
        KT_EXPECT_EQ(t, crypto_blkcipher_setkey(bc, key, 16), 0);
        blkcipher_call desc = {bc, iv, 0};
        char what[48];
        snprintf(what, sizeof what, "%s-128 encrypt, 4 KiB scatter list", mode);
        per_byte(what, instructions([&] { ignore_result(crypto_blkcipher_encrypt_iv(&desc, &sgd, &sgs, kBytes)); }, 8) -
                           empty);
        crypto_free_blkcipher(bc);
    }

    // CCM with 16 bytes of associated data, plain and as ESP carries it
    // (rfc4309 under its sequence-number generator).
    // The other thread processor's work can inflate a round, so the fewest
    // over 16 rounds is taken: with 4 the two figures differed by up to
    // 18,000 instructions between runs although the wrapping costs far
    // less, which the last line shows.
    const char* const aeads[] = {"ccm(aes)", "rfc4309(ccm(aes))"};
    // An entry stays 0 when its algorithm could not be measured, which the comparison after the
    // loop checks for.
    unsigned aead_cost[2] = {};
    for (const char* name : aeads) {
        crypto_aead* a = crypto_alloc_aead(name, 0, 0);
        if (!KT_EXPECT(t, !IS_ERR(a))) continue;
        // Tells the two apart by IV size: plain CCM takes a 16-byte IV, rfc4309 an 8-byte one. The
        // latter's key is 19 bytes, the AES-128 key followed by a 3-byte salt.
        bool esp = crypto_aead_ivsize(a) == 8;
        u8 akey[19] = {1, 2, 3};
        KT_EXPECT_EQ(t, crypto_aead_setkey(a, akey, esp ? 19 : 16), 0);
        // The request is followed by a context whose size depends on the transform, so the block
        // is sized at run time. Plain CCM uses only the areq inside it.
        auto* greq = static_cast<aead_givcrypt_req*>(kzalloc(
            __builtin_offsetof(aead_givcrypt_req, areq) + CRYPTO_MINALIGN + crypto_aead_reqsize(a), GFP_KERNEL));
        if (!KT_EXPECT(t, greq)) {
            crypto_free_aead(a);
            continue;
        }
        scatterlist assoc, data;
        sg_init_one(&assoc, src, 16);
        // Source and destination at once: kBytes of payload and 16 bytes of room for the tag.
        sg_init_one(&data, dst, kBytes + 16);
        alignas(8) u8 aiv[16], giv[8];
        u64 seq = 0;
        char what[48];
        snprintf(what, sizeof what, "%s encrypt", name);
        // Compares pointers, not text: the first name gives index 0, the second index 1.
        unsigned& cost = aead_cost[name != aeads[0]];
        per_byte(what, cost = instructions([&] {
                     // Set afresh each round because CCM leaves its counter in the IV buffer. The
                     // leading 3 selects a 4-byte length field, wide enough for 4096.
                     memset(aiv, 0, sizeof aiv);
                     aiv[0] = 3;
                     aead_request_set_callback(&greq->areq, 0, nullptr, nullptr);
                     aead_request_set_assoc(&greq->areq, &assoc, 16);
                     aead_request_set_crypt(&greq->areq, &data, &data, kBytes, aiv);
                     if (esp) {
                         aead_givcrypt_set_tfm(greq, a);
                         // Each request gets a new sequence number, from which the generator makes
                         // the packet's IV.
                         aead_givcrypt_set_giv(greq, giv, ++seq);
                         ignore_result(crypto_aead_givencrypt(greq));
                     } else {
                         aead_request_set_tfm(&greq->areq, a);
                         ignore_result(crypto_aead_encrypt(&greq->areq));
                     }
                 }, 16) - empty);
        kfree(greq);
        crypto_free_aead(a);
    }
    // The cast lets a difference below zero print as a negative number rather than a huge unsigned
    // one.
    if (aead_cost[0] && aead_cost[1])
        pr_info("bench: rfc4309 under seqiv over plain ccm: %d instructions per packet\n",
                static_cast<int>(aead_cost[1] - aead_cost[0]));

    // Digests.
    const char* const hashes[] = {"sha256", "crc32c", "sha1", "md5", "hmac(sha256)", "cmac(aes)"};
    for (const char* name : hashes) {
        crypto_shash* h = crypto_alloc_shash(name, 0, 0);
        if (!KT_EXPECT(t, !IS_ERR(h))) continue;
        // Only the two keyed hashes get a key; the others are used as allocated.
        if (!strncmp(name, "hmac", 4) || !strncmp(name, "cmac", 4)) KT_EXPECT_EQ(t, crypto_shash_setkey(h, key, 16), 0);
        SHASH_DESC_ON_STACK(desc, h);
        desc->flags = 0;
        // Sized for the longest digests in the list, the 32 bytes of sha256 and hmac(sha256).
        u8 out[32];
        per_byte(name, instructions([&] { ignore_result(crypto_shash_digest(desc, src, kBytes, out)); }, 8) - empty);
        crypto_free_shash(h);
    }

    // Compressors: a 4 KiB page each way.
    const char* const comps[] = {"lzo", "deflate"};
    for (const char* name : comps) {
        crypto_comp* c = crypto_alloc_comp(name, 0, 0);
        if (!KT_EXPECT(t, !IS_ERR(c))) continue;
        // Capacity going in, compressed length coming out. This first, uncounted run supplies the
        // length for the label and for the decompressor.
        unsigned clen = 2 * kBytes;
        KT_EXPECT_EQ(t, crypto_comp_compress(c, src, kBytes, dst, &clen), 0);
        char what[48];
        snprintf(what, sizeof what, "%s compress (to %u bytes)", name, clen);
        per_byte(what, instructions([&] {
                     // Reset every round, since the call replaces the capacity with the length it
                     // produced.
                     unsigned n = 2 * kBytes;
                     ignore_result(crypto_comp_compress(c, src, kBytes, dst, &n));
                 }, 4) - empty);
        snprintf(what, sizeof what, "%s decompress", name);
        per_byte(what, instructions([&] {
                     unsigned n = kBytes;
                     // Reads the clen bytes that the compress rounds left in dst, so nothing may
                     // write to dst in between.
                     ignore_result(crypto_comp_decompress(c, dst, clen, back, &n));
                 }, 4) - empty);
        KT_EXPECT(t, !memcmp(back, src, kBytes));
        crypto_free_comp(c);
    }

    // Set-up: allocation, keying and freeing of a transform.
    pr_info("bench: set-up of \"aes\" with a key: %u instructions\n", instructions_sleeping([&] {
                crypto_cipher* c = crypto_alloc_cipher("aes", 0, 0);
                // A failed allocation returns an error pointer, which must be neither keyed nor
                // freed.
                if (!IS_ERR(c)) {
                    ignore_result(crypto_cipher_setkey(c, key, 16));
                    crypto_free_cipher(c);
                }
            }));
    pr_info("bench: set-up of \"ctr(aes)\" with a key: %u instructions\n", instructions_sleeping([&] {
                crypto_blkcipher* c = crypto_alloc_blkcipher("ctr(aes)", 0, 0);
                if (!IS_ERR(c)) {
                    ignore_result(crypto_blkcipher_setkey(c, key, 16));
                    crypto_free_blkcipher(c);
                }
            }));
    pr_info("bench: set-up of \"hmac(sha256)\" with a key: %u instructions\n", instructions_sleeping([&] {
                crypto_shash* h = crypto_alloc_shash("hmac(sha256)", 0, 0);
                if (!IS_ERR(h)) {
                    ignore_result(crypto_shash_setkey(h, key, 16));
                    crypto_free_shash(h);
                }
            }));
    const char* const setups[] = {"crc32c", "lzo", "deflate"};
    for (const char* name : setups) {
        // True for every name except crc32c, as strcmp returns 0 only on a match; it picks the
        // compressor interface over the hash one.
        bool comp = strcmp(name, "crc32c");
        pr_info("bench: set-up of \"%s\": %u instructions\n", name, instructions_sleeping([&] {
                    if (comp) {
                        crypto_comp* c = crypto_alloc_comp(name, 0, 0);
                        if (!IS_ERR(c)) crypto_free_comp(c);
                    } else {
                        crypto_shash* h = crypto_alloc_shash(name, 0, 0);
                        if (!IS_ERR(h)) crypto_free_shash(h);
                    }
                }));
    }
    kfree(src);
    kfree(dst);
    kfree(back);
}
