// Encryption, decryption, digests and compression on transforms already set
// up allocate nothing: each operation of the common algorithms runs under
// the allocator's counter (this CPU, interrupts off) and must leave it
// where it was. Buffers are linear or split on block boundaries; a block
// straddling two scatter-list entries takes the walk's bounce buffer by
// design and is not counted here.
#include <ulvek/crypto.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/scatterlist.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "mm/slab.h"

namespace {

// A multiple of both the 8-byte and the 16-byte block size, so the block modes need no padding.
constexpr unsigned kBytes = 1024;

// The allocations fn made, run twice (the first call may warm anything
// lazily made on first use, which is set-up, not the operation).
template <typename Fn>
unsigned long allocations(Fn fn) {
    fn();
    // The warm-up call has to come before start(), or set-up would be counted. As the counted run
    // has interrupts off, fn must not sleep; the self-check below therefore allocates with
    // GFP_ATOMIC.
    alloc_counter counter;
    counter.start();
    fn();
    return counter.stop();
}

// Neither allocation is checked here, so the user must test both pointers first. The destination
// is double size because the compression test keeps the compressed and the restored data in it
// side by side.
struct buffers {
    u8* src = static_cast<u8*>(kmalloc(kBytes + 64, GFP_KERNEL));
    u8* dst = static_cast<u8*>(kmalloc(2 * kBytes + 64, GFP_KERNEL));
    ~buffers() {
        kfree(src);
        kfree(dst);
    }
};

}  // namespace

KTEST_SUITE(no_allocation_per_operation) {
    buffers b;
    KT_ASSERT(t, b.src && b.dst);
    // The pattern repeats every 256 bytes, since 13 * 256 is 0 in a byte, which leaves the
    // compressors plenty to shorten.
    for (unsigned i = 0; i < kBytes; i++) b.src[i] = static_cast<u8>(i * 13 + 7);
    // Every test takes a prefix of this key: 16, 19, 24 or 32 bytes. The first 24 bytes give
    // triple DES three different 8-byte parts; the last 8 are zero.
    const u8 key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};

    // The counter itself sees an allocation.
    KT_EXPECT_EQ(t, allocations([] { kfree(kmalloc(40, GFP_ATOMIC)); }), 1ul);

    const struct {
        const char* name;
        unsigned keylen;
    } ciphers[] = {{"aes", 16}, {"aes", 32}, {"des3_ede", 24}};
    for (const auto& c : ciphers) {
        crypto_cipher* tfm = crypto_alloc_cipher(c.name, 0, 0);
        // KT_EXPECT yields its condition, so a missing algorithm is recorded as a failure and the
        // loop goes on to the next with nothing to free.
        if (!KT_EXPECT(t, !IS_ERR(tfm))) continue;
        KT_EXPECT_EQ(t, crypto_cipher_setkey(tfm, key, c.keylen), 0);
        unsigned bs = crypto_tfm_alg_blocksize(crypto_cipher_tfm(tfm));
        KT_EXPECT_EQ(t, allocations([&] {
                         crypto_cipher_encrypt_one(tfm, b.dst, b.src);
                         // Decryption reads the block just encrypted and writes one block further
                         // on, at offset 16 for AES and 8 for triple DES.
                         crypto_cipher_decrypt_one(tfm, b.dst + bs, b.dst);
                     }),
                     0ul);
        crypto_free_cipher(tfm);
    }

    // Block-cipher modes over one entry, and over two split on a block
    // boundary.
    const char* const modes[] = {"ecb(aes)", "ctr(aes)", "ecb(des3_ede)", "ecb(arc4)"};
    for (const char* mode : modes) {
        crypto_blkcipher* tfm = crypto_alloc_blkcipher(mode, 0, 0);
        if (!KT_EXPECT(t, !IS_ERR(tfm))) continue;
        KT_EXPECT_EQ(t, crypto_blkcipher_setkey(tfm, key, strstr(mode, "des3") ? 24 : 16), 0);
        u8 iv[16] = {};
        blkcipher_call desc = {tfm, iv, 0};
        scatterlist one, two[2], out;
        sg_init_one(&one, b.src, kBytes);
        sg_init_table(two, 2);
        // The split of 256 and 768 bytes falls on a boundary for both block sizes (16 AES blocks
        // or 32 DES blocks), so no block straddles the entries.
        sg_set_page(&two[0], virt_to_page(b.src), 256, static_cast<u32>(reinterpret_cast<unsigned long>(b.src) % PAGE_SIZE));
        // Page and offset are worked out afresh for the second part, because src + 256 may lie on
        // a later page than src.
        sg_set_page(&two[1], virt_to_page(b.src + 256), kBytes - 256, static_cast<u32>(reinterpret_cast<unsigned long>(b.src + 256) % PAGE_SIZE));
        sg_init_one(&out, b.dst, kBytes);
        // Only the allocation count matters here: decryption is fed the plain source through the
        // split list, not the ciphertext, and the IV may carry over from call to call.
        unsigned long n = allocations([&] {
            ignore_result(crypto_blkcipher_encrypt_iv(&desc, &out, &one, kBytes));
            ignore_result(crypto_blkcipher_decrypt_iv(&desc, &out, two, kBytes));
        });
        if (!KT_EXPECT_EQ(t, n, 0ul)) printk("  %s allocated %lu times\n", mode, n);
        crypto_free_blkcipher(tfm);
    }

    const char* const hashes[] = {"sha256", "sha1", "md5", "md4", "crc32c", "hmac(sha256)", "cmac(aes)"};
    for (const char* name : hashes) {
        crypto_shash* h = crypto_alloc_shash(name, 0, 0);
        if (!KT_EXPECT(t, !IS_ERR(h))) continue;
        // The names with a parenthesis, hmac and cmac, are the keyed ones and need a key before
        // the digest; the plain hashes get none.
        if (strchr(name, '(')) KT_EXPECT_EQ(t, crypto_shash_setkey(h, key, 16), 0);
        SHASH_DESC_ON_STACK(desc, h);
        desc->flags = 0;
        u8 out[32];
        // 1021 bytes leave a partial last block: 61 bytes for a 64-byte block, too many for the
        // SHA and MD padding to fit, so finishing takes one more block.
        unsigned long n = allocations([&] { ignore_result(crypto_shash_digest(desc, b.src, kBytes - 3, out)); });
        if (!KT_EXPECT_EQ(t, n, 0ul)) printk("  %s allocated %lu times\n", name, n);
        crypto_free_shash(h);
    }

    const char* const comps[] = {"lzo", "deflate"};
    for (const char* name : comps) {
        crypto_comp* c = crypto_alloc_comp(name, 0, 0);
        if (!KT_EXPECT(t, !IS_ERR(c))) continue;
        unsigned long n = allocations([&] {
            // Both lengths go in as capacity and come back as the size produced, so they are set
            // anew on each of the two runs. The restored data starts at 1056, which leaves 1056
            // bytes of the 2112 for the 1024 expected.
            unsigned clen = 2 * kBytes, dlen = kBytes;
            ignore_result(crypto_comp_compress(c, b.src, kBytes, b.dst, &clen));
            ignore_result(crypto_comp_decompress(c, b.dst, clen, b.dst + kBytes + 32, &dlen));
        });
        if (!KT_EXPECT_EQ(t, n, 0ul)) printk("  %s allocated %lu times\n", name, n);
        crypto_free_comp(c);
    }

    // CCM: an AEAD over two child transforms, and its ESP form under the
    // sequence-number generator.
    const char* const aeads[] = {"ccm(aes)", "rfc4309(ccm(aes))"};
    for (const char* name : aeads) {
        crypto_aead* tfm = crypto_alloc_aead(name, 0, 0);
        if (!KT_EXPECT(t, !IS_ERR(tfm))) continue;
        // The ESP form is recognised by its 8-byte IV. Its key is 19 bytes: 16 for AES and a
        // 3-byte salt.
        bool esp = crypto_aead_ivsize(tfm) == 8;
        KT_EXPECT_EQ(t, crypto_aead_setkey(tfm, key, esp ? 19 : 16), 0);
        // One request serves both forms, the plain one using just the areq inside it. It is
        // allocated before counting starts, since it is the caller's set-up.
        auto* greq = static_cast<aead_givcrypt_req*>(kzalloc(
            __builtin_offsetof(aead_givcrypt_req, areq) + CRYPTO_MINALIGN + crypto_aead_reqsize(tfm), GFP_KERNEL));
        if (!KT_EXPECT(t, greq)) {
            crypto_free_aead(tfm);
            continue;
        }
        aead_req* req = &greq->areq;
        scatterlist assoc, data;
        sg_init_one(&assoc, b.src, 16);
        memcpy(b.dst, b.src, kBytes);
        // The 16 bytes past the text are room for the tag. Encryption is given 1024 bytes and
        // appends the tag; decryption is given 1040 and checks it.
        sg_init_one(&data, b.dst, kBytes + 16);
        alignas(8) u8 iv[16], giv[8];
        // Each run ends with the plaintext back in place, so the second run starts from the same
        // data as the first.
        unsigned long n = allocations([&] {
            memset(iv, 0, sizeof iv);
            iv[0] = 3;
            aead_request_set_callback(req, 0, nullptr, nullptr);
            aead_request_set_assoc(req, &assoc, 16);
            aead_request_set_crypt(req, &data, &data, kBytes, iv);
            if (esp) {
                aead_givcrypt_set_tfm(greq, tfm);
                aead_givcrypt_set_giv(greq, giv, 5);
                ignore_result(crypto_aead_givencrypt(greq));
                // The generator chose the IV and left it in giv; decryption must use that same IV
                // or the tag will not match.
                memcpy(iv, giv, 8);
            } else {
                aead_request_set_tfm(req, tfm);
                ignore_result(crypto_aead_encrypt(req));
                iv[0] = 3;
            }
            // The ESP branch set the transform through the wrapping request, so the inner request
            // is bound here before it is used directly for decryption.
            aead_request_set_tfm(req, tfm);
            aead_request_set_crypt(req, &data, &data, kBytes + 16, iv);
            KT_EXPECT_EQ(t, crypto_aead_decrypt(req), 0);
        });
        if (!KT_EXPECT_EQ(t, n, 0ul)) printk("  %s allocated %lu times\n", name, n);
        kfree(greq);
        crypto_free_aead(tfm);
    }
}
