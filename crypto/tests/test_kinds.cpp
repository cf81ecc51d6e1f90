// The rules of the transform kinds beyond plain vectors: key checks and
// weak keys, alignment copies, state export, tails a mode refuses, the
// walk's IV hand-back, the request queue and byte helpers, the default
// random generator, and what /proc/crypto shows of them.
#include <ulvek/crypto.h>
#include <ulvek/crypto_des.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/scatterlist.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "crypto-fixture.h"

// Drives the crypto interfaces from the caller's side and compares return codes, result flags,
// output bytes and driver names with fixed expectations. The suites build their own transforms by
// name, set a key where one is needed, run requests and free what they made, so they can run in
// any order. What they share is global: the algorithm list, which fills with template instances as
// names are looked up, and crypto_default_rng, which one suite counts references on and another
// swaps for a failing generator. That swap has to be undone before the reference is put back. The
// queue and byte helper checks need no transform and work on plain structures and arrays.
KTEST_SUITE(cipher_keys_and_alignment) {
    crypto_cipher* aes = crypto_alloc_cipher("aes", 0, 0);
    KT_ASSERT(t, !IS_ERR(aes));
    // The alignment covers all four arrays, so the offsets used below are truly misaligned: key +
    // 1, block + 3 and block + 21 lie 1, 3 and 1 bytes past a multiple of four.
    alignas(4) u8 key[33], block[40], ref[16], odd[16];
    for (int i = 0; i < 33; i++) key[i] = static_cast<u8>(i * 7 + 1);
    for (int i = 0; i < 40; i++) block[i] = static_cast<u8>(i * 13);
    // AES takes 16, 24 or 32 key bytes. The failure has to show in two places, the return code and
    // a result flag on the transform.
    KT_EXPECT_EQ(t, crypto_cipher_setkey(aes, key, 15), -EINVAL);
    KT_EXPECT(t, crypto_cipher_tfm(aes)->flags & CRYPTO_TFM_RES_BAD_KEY_LEN);
    KT_EXPECT_EQ(t, crypto_cipher_setkey(aes, key, 16), 0);
    // The flag from the refused key must not outlive a good setkey, or a caller reading the flags
    // would blame the wrong call.
    KT_EXPECT(t, !(crypto_cipher_tfm(aes)->flags & CRYPTO_TFM_RES_BAD_KEY_LEN));
    crypto_cipher_encrypt_one(aes, ref, block);
    // A key and blocks at odd addresses give the same results.
    memmove(key + 1, key, 16);
    KT_EXPECT_EQ(t, crypto_cipher_setkey(aes, key + 1, 16), 0);
    crypto_cipher_encrypt_one(aes, odd, block);
    KT_EXPECT(t, !memcmp(odd, ref, 16));
    memmove(block + 3, block, 16);
    // Input takes bytes 3 to 18 and output bytes 21 to 36 of the 40, so the two do not overlap and
    // both are misaligned. ref was made from the same plaintext before it was moved.
    crypto_cipher_encrypt_one(aes, block + 21, block + 3);
    KT_EXPECT(t, !memcmp(block + 21, ref, 16));
    // Decrypts in place, so source and destination are the same misaligned address; the plaintext
    // at block + 3 is still there to compare with.
    crypto_cipher_decrypt_one(aes, block + 21, block + 21);
    KT_EXPECT(t, !memcmp(block + 21, block + 3, 16));
    crypto_free_cipher(aes);

    // DES weak and semi-weak keys are refused only on request, parity bits
    // ignored; Triple DES refuses K1 = K2 but takes K1 = K3.
    crypto_cipher* des = crypto_alloc_cipher("des", 0, 0);
    KT_ASSERT(t, !IS_ERR(des));
    const u8 weak[8] = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
    // Each byte differs from the listed semi-weak key in its lowest bit, the DES parity bit: 0x00
    // for 0x01, 0x1e for 0x1f, 0x0f for 0x0e. A check that compared whole bytes would let this key
    // through.
    const u8 semi_weak_parity[8] = {0x00, 0x1e, 0x00, 0x1e, 0x00, 0x0f, 0x00, 0x0f};  // 011F011F010E010E
    const u8 ordinary[8] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
    const u8* const refused[] = {weak, semi_weak_parity};
    for (const u8* k : refused) {
        // Assigning the whole flags word also drops result bits left by the key before, so the
        // weak-key flag tested below can come only from the setkey in this pass.
        crypto_cipher_tfm(des)->flags = 0;
        KT_EXPECT_EQ(t, crypto_cipher_setkey(des, k, 8), 0);
        crypto_cipher_tfm(des)->flags = CRYPTO_TFM_REQ_WEAK_KEY;
        KT_EXPECT_EQ(t, crypto_cipher_setkey(des, k, 8), -EINVAL);
        KT_EXPECT(t, crypto_cipher_tfm(des)->flags & CRYPTO_TFM_RES_WEAK_KEY);
    }
    // The weak-key request is still set from the loop, so this shows that the check lets an
    // ordinary key pass.
    KT_EXPECT_EQ(t, crypto_cipher_setkey(des, ordinary, 8), 0);
    crypto_free_cipher(des);
    crypto_cipher* des3 = crypto_alloc_cipher("des3_ede", 0, 0);
    KT_ASSERT(t, !IS_ERR(des3));
    u8 k3[24];
    // The middle key is semi-weak on purpose: with the weak-key request set, Triple DES compares
    // its part keys with one another and does not refuse one for being weak as a single DES key.
    memcpy(k3, ordinary, 8);
    memcpy(k3 + 8, semi_weak_parity, 8);
    memcpy(k3 + 16, ordinary, 8);
    crypto_cipher_tfm(des3)->flags = CRYPTO_TFM_REQ_WEAK_KEY;
    KT_EXPECT_EQ(t, crypto_cipher_setkey(des3, k3, 24), 0);
    // Now K1 = K2 = K3. Equal neighbours cancel out in encrypt-decrypt-encrypt, leaving the
    // strength of single DES.
    memcpy(k3 + 8, ordinary, 8);
    KT_EXPECT_EQ(t, crypto_cipher_setkey(des3, k3, 24), -EINVAL);
    crypto_free_cipher(des3);
}

KTEST_SUITE(hash_rules) {
    crypto_shash* sha1 = crypto_alloc_shash("sha1", 0, 0);
    crypto_shash* md4 = crypto_alloc_shash("md4", 0, 0);
    crypto_shash* crc = crypto_alloc_shash("crc32c", 0, 0);
    KT_ASSERT(t, !IS_ERR(sha1) && !IS_ERR(md4) && !IS_ERR(crc));
    u8 key[5] = {};
    // SHA-1 has no key, so setkey reports that the operation does not exist, rather than a bad
    // length.
    KT_EXPECT_EQ(t, crypto_shash_setkey(sha1, key, 4), -ENOSYS);
    KT_EXPECT_EQ(t, crypto_shash_statesize(md4), 88u);

    // Export after 10 bytes, import into a fresh descriptor, finish both.
    const u8 msg[] = "0123456789abcdefghij";
    u8 state[CRYPTO_MAX_SIZE], a[20], b[20];
    {
        SHASH_DESC_ON_STACK(d1, sha1);
        SHASH_DESC_ON_STACK(d2, sha1);
        d1->flags = d2->flags = 0;
        KT_EXPECT_EQ(t, crypto_shash_init(d1), 0);
        KT_EXPECT_EQ(t, crypto_shash_update(d1, msg, 10), 0);
        KT_EXPECT_EQ(t, crypto_shash_export(d1, state), 0);
        // d2 never goes through init: import alone has to set up everything, including the 10
        // bytes that do not yet fill a block.
        KT_EXPECT_EQ(t, crypto_shash_import(d2, state), 0);
        KT_EXPECT_EQ(t, crypto_shash_finup(d1, msg + 10, 10, a), 0);
        KT_EXPECT_EQ(t, crypto_shash_finup(d2, msg + 10, 10, b), 0);
        KT_EXPECT(t, !memcmp(a, b, 20));
        // final leaves no state behind.
        u8 zero[96] = {};
        // The zero array must be at least as long as the SHA-1 descriptor state, since descsize
        // sets the length compared.
        KT_EXPECT(t, !memcmp(shash_desc_ctx(d1), zero, crypto_shash_descsize(sha1)));
    }

    // crc32c: key length, an all-zero seed, and misaligned data and result.
    KT_EXPECT_EQ(t, crypto_shash_setkey(crc, key, 3), -EINVAL);
    KT_EXPECT(t, crypto_shash_get_flags(crc) & CRYPTO_TFM_RES_BAD_KEY_LEN);
    // The key is the four-byte starting value of the checksum, so both one byte too few and one
    // too many are refused.
    KT_EXPECT_EQ(t, crypto_shash_setkey(crc, key, 5), -EINVAL);
    KT_EXPECT_EQ(t, crypto_shash_setkey(crc, key, 4), 0);
    {
        SHASH_DESC_ON_STACK(d, crc);
        d->flags = 0;
        u8 out[5];
        // With seed 0 and no data the running value stays 0, and the final inversion turns it into
        // four 0xff bytes.
        KT_EXPECT_EQ(t, crypto_shash_digest(d, msg, 0, out), 0);
        KT_EXPECT(t, out[0] == 0xff && out[1] == 0xff && out[2] == 0xff && out[3] == 0xff);
        // All ones is the usual CRC-32C start. The result for "123456789" is then the well-known
        // check value 0xe3069283, stored lowest byte first as 83 92 06 e3.
        const u8 one_le[4] = {0xff, 0xff, 0xff, 0xff};
        KT_EXPECT_EQ(t, crypto_shash_setkey(crc, one_le, 4), 0);
        alignas(4) u8 digits[12] = "x123456789";
        KT_EXPECT_EQ(t, crypto_shash_digest(d, digits + 1, 9, out + 1), 0);
        const u8 expect[4] = {0x83, 0x92, 0x06, 0xe3};
        KT_EXPECT(t, !memcmp(out + 1, expect, 4));
        // init has to load the seed from the transform again, so the stepwise path must give the
        // same bytes as the one-shot digest.
        KT_EXPECT_EQ(t, crypto_shash_init(d), 0);
        KT_EXPECT_EQ(t, crypto_shash_update(d, digits + 1, 9), 0);
        KT_EXPECT_EQ(t, crypto_shash_final(d, out + 1), 0);
        KT_EXPECT(t, !memcmp(out + 1, expect, 4));
    }
    crypto_free_shash(sha1);
    crypto_free_shash(md4);
    crypto_free_shash(crc);

    // The legacy interface: a bare transform hashing scatter lists, giving
    // what the synchronous kind gives.
    crypto_tfm* legacy = crypto_alloc_base("sha256", CRYPTO_ALG_TYPE_HASH, CRYPTO_ALG_TYPE_HASH_MASK);
    KT_ASSERT(t, !IS_ERR(legacy));
    KT_EXPECT_EQ(t, legacy->ops.hash.digestsize, 32u);
    crypto_shash* sha256 = crypto_alloc_shash("sha256", 0, 0);
    KT_ASSERT(t, !IS_ERR(sha256));
    u8 text[300], want[32], got[32];
    for (int i = 0; i < 300; i++) text[i] = static_cast<u8>(i * 3);
    {
        SHASH_DESC_ON_STACK(d, sha256);
        d->flags = 0;
        KT_EXPECT_EQ(t, crypto_shash_digest(d, text, 300, want), 0);
    }
    scatterlist sg[2];
    sg_init_table(sg, 2);
    // The 300 bytes are split 100 + 200, neither a multiple of SHA-256's 64-byte block, so a block
    // spans the two entries. The offset is the address within its page.
    sg_set_page(&sg[0], virt_to_page(text), 100, reinterpret_cast<unsigned long>(text) % 4096);
    sg_set_page(&sg[1], virt_to_page(text + 100), 200, reinterpret_cast<unsigned long>(text + 100) % 4096);
    hash_compat_desc hd = {legacy, 0};
    KT_EXPECT_EQ(t, legacy->ops.hash.digest(&hd, sg, 300, got), 0);
    KT_EXPECT(t, !memcmp(got, want, 32));
    // The same descriptor is used again after digest, so init must start afresh and not carry on
    // from the finished hash.
    KT_EXPECT_EQ(t, legacy->ops.hash.init(&hd), 0);
    KT_EXPECT_EQ(t, legacy->ops.hash.update(&hd, sg, 300), 0);
    KT_EXPECT_EQ(t, legacy->ops.hash.final(&hd, got), 0);
    KT_EXPECT(t, !memcmp(got, want, 32));
    crypto_free_tfm(legacy);
    crypto_free_shash(sha256);
    // Only the legacy kind mask makes such a transform.
    KT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_base("sha256", CRYPTO_ALG_TYPE_SHASH, CRYPTO_ALG_TYPE_MASK)), -EINVAL);
}

KTEST_SUITE(modes_and_macs) {
    // ECB refuses a tail after the whole blocks before it.
    crypto_blkcipher* ecb = crypto_alloc_blkcipher("ecb(des)", 0, 0);
    KT_ASSERT(t, !IS_ERR(ecb));
    const u8 key[8] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
    KT_EXPECT_EQ(t, crypto_blkcipher_setkey(ecb, key, 8), 0);
    // One whole 8-byte DES block followed by a tail of four bytes.
    alignas(4) u8 buf[12] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 1, 2, 3, 4};
    scatterlist sg;
    sg_init_one(&sg, buf, sizeof buf);
    blkcipher_call desc = {ecb, nullptr, 0};
    // The walk encrypts the whole block in place before it meets the tail, so an error here does
    // not mean the buffer is unchanged: the first 8 bytes are ciphertext and the last four are as
    // they were.
    KT_EXPECT_EQ(t, crypto_blkcipher_encrypt_iv(&desc, &sg, &sg, sizeof buf), -EINVAL);
    KT_EXPECT(t, desc.flags & CRYPTO_TFM_RES_BAD_BLKLEN);
    const u8 first[8] = {0x85, 0xe8, 0x13, 0x54, 0x0f, 0x0a, 0xb4, 0x05};  // FIPS 46-3 worked example
    KT_EXPECT(t, !memcmp(buf, first, 8));
    KT_EXPECT(t, buf[8] == 1 && buf[11] == 4);
    crypto_free_blkcipher(ecb);

    // A zero-length request leaves the IV alone; a counter of all ones wraps.
    crypto_blkcipher* ctr = crypto_alloc_blkcipher("ctr(aes)", 0, 0);
    KT_ASSERT(t, !IS_ERR(ctr));
    u8 aeskey[16] = {};
    KT_EXPECT_EQ(t, crypto_blkcipher_setkey(ctr, aeskey, 16), 0);
    u8 iv[16];
    memset(iv, 0xff, 16);
    blkcipher_call cdesc = {ctr, iv, 0};
    // No data uses no counter block, so the all-ones IV must come back as it was.
    KT_EXPECT_EQ(t, crypto_blkcipher_encrypt_iv(&cdesc, &sg, &sg, 0), 0);
    KT_EXPECT(t, iv[0] == 0xff && iv[15] == 0xff);
    // A single byte still uses up a whole counter block. Adding one to sixteen 0xff bytes carries
    // through all of them and leaves zero.
    KT_EXPECT_EQ(t, crypto_blkcipher_encrypt_iv(&cdesc, &sg, &sg, 1), 0);
    u8 zero[16] = {};
    KT_EXPECT(t, !memcmp(iv, zero, 16));
    // An IV at an odd address: the caller's copy ends as the next counter.
    alignas(4) u8 oddiv[18] = {};
    KT_EXPECT_EQ(t, crypto_blkcipher_encrypt_iv(&cdesc, &sg, &sg, 0), 0);
    cdesc.info = oddiv + 1;
    // 12 bytes use one counter block, so the counter goes from 0 to 1. It is big-endian, which
    // puts the 1 in its last byte, oddiv[16]. If the mode worked on an aligned copy and did not
    // write it back, that byte would stay 0.
    KT_EXPECT_EQ(t, crypto_blkcipher_encrypt_iv(&cdesc, &sg, &sg, 12), 0);
    KT_EXPECT_EQ(t, oddiv[16], 1);
    crypto_free_blkcipher(ctr);

    // Templates refuse unsuitable arguments.
    KT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_blkcipher("ctr(arc4)", 0, 0)), -ENOENT);
    // A template's refusal reaches the caller as -ENOENT, the same code as for a name that does
    // not exist.
    KT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_shash("cmac(arc4)", 0, 0)), -ENOENT);
    KT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_shash("hmac(crc32c)", 0, 0)), -ENOENT);

    // CMAC fed a byte at a time; HMAC state carried across descriptors.
    const char* const macs[] = {"cmac(aes)", "hmac(sha256)"};
    for (const char* name : macs) {
        crypto_shash* mac = crypto_alloc_shash(name, 0, 0);
        // A failed allocation skips to the next name instead of ending the suite, so the other MAC
        // is still checked.
        if (!KT_EXPECT(t, !IS_ERR(mac))) continue;
        KT_EXPECT_EQ(t, crypto_shash_setkey(mac, aeskey, 16), 0);
        u8 msg[40], whole[32], pieces[32], state[CRYPTO_MAX_SIZE];
        for (int i = 0; i < 40; i++) msg[i] = static_cast<u8>(i);
        SHASH_DESC_ON_STACK(d1, mac);
        SHASH_DESC_ON_STACK(d2, mac);
        d1->flags = d2->flags = 0;
        KT_EXPECT_EQ(t, crypto_shash_digest(d1, msg, 40, whole), 0);
        KT_EXPECT_EQ(t, crypto_shash_init(d1), 0);
        for (int i = 0; i < 20; i++) KT_EXPECT_EQ(t, crypto_shash_update(d1, msg + i, 1), 0);
        // After 20 bytes CMAC holds a partial 16-byte block, and HMAC has not filled SHA-256's
        // 64-byte block. The export must carry those buffered bytes, or the two halves will not
        // add up to the one-shot result.
        KT_EXPECT_EQ(t, crypto_shash_export(d1, state), 0);
        KT_EXPECT_EQ(t, crypto_shash_import(d2, state), 0);
        for (int i = 20; i < 40; i++) KT_EXPECT_EQ(t, crypto_shash_update(d2, msg + i, 1), 0);
        KT_EXPECT_EQ(t, crypto_shash_final(d2, pieces), 0);
        // Only digestsize bytes are compared, 16 for CMAC with AES and 32 for HMAC; for CMAC the
        // rest of both arrays was never written.
        KT_EXPECT(t, !memcmp(whole, pieces, crypto_shash_digestsize(mac)));
        crypto_free_shash(mac);
    }
}

KTEST_SUITE(queue_and_bytes) {
    crypto_queue q;
    // Room for one request, so the second one already meets a full queue.
    crypto_init_queue(&q, 1);
    crypto_request r1 = {}, r2 = {}, r3 = {};
    r3.flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
    KT_EXPECT_EQ(t, crypto_enqueue_request(&q, &r1), -EINPROGRESS);
    // -EBUSY has two meanings, told apart by the request's own flag. Without MAY_BACKLOG the
    // request was not queued, so length stays 1; with it, as for r3 below, the request is on the
    // list and will be handed out later.
    KT_EXPECT_EQ(t, crypto_enqueue_request(&q, &r2), -EBUSY);
    KT_EXPECT_EQ(t, q.length, 1u);
    KT_EXPECT_EQ(t, crypto_enqueue_request(&q, &r3), -EBUSY);
    KT_EXPECT(t, q.backlog == &r3.queue_link);
    KT_EXPECT(t, crypto_dequeue_request(&q) == &r1);
    // Taking r1 moves the backlog mark past r3. A mark that points at the list head means nothing
    // is waiting in the backlog.
    KT_EXPECT(t, q.backlog == &q.requests);
    KT_EXPECT(t, crypto_dequeue_request(&q) == &r3);
    KT_EXPECT(t, !crypto_dequeue_request(&q));

    u8 c16[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
    // The carry has to leave the last four bytes and reach byte 11, which catches an increment
    // that stops at a 32-bit word.
    crypto_inc(c16, 16);
    KT_EXPECT(t, c16[11] == 1 && c16[12] == 0 && c16[15] == 0);
    u8 c3[3] = {0xff, 0xff, 0xff};
    // Shorter than one 32-bit word, so the byte-wise path must handle the carry alone and wrap to
    // zero.
    crypto_inc(c3, 3);
    KT_EXPECT(t, !c3[0] && !c3[1] && !c3[2]);
    u8 a[9] = {}, b[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    // Seven bytes to an odd address; a[0] and a[8] are guards that show nothing is written before
    // or after the range.
    crypto_xor(a + 1, b, 7);
    KT_EXPECT(t, !a[0] && a[1] == 1 && a[7] == 1 && !a[8]);
    u8 x[16] = {}, y[16] = {};
    KT_EXPECT(t, !crypto_memneq(x, y, 16));
    // The difference is one bit in the very last byte, which a comparison that stops early would
    // miss.
    y[15] = 0x80;
    KT_EXPECT(t, crypto_memneq(x, y, 16));

    // A copy across a page boundary inside one entry, and one of nothing.
    u8* pages = reinterpret_cast<u8*>(__get_free_pages(GFP_KERNEL | __GFP_ZERO, 1));
    KT_ASSERT(t, pages);
    scatterlist sg;
    sg_init_table(&sg, 1);
    sg_set_page(&sg, virt_to_page(pages), 8192, 0);
    u8 two[2] = {0xaa, 0xbb};
    // The last argument 1 means copy into the list. The first byte lands at the end of the first
    // page and the second at the start of the next, so the copy must be split and move on a page
    // within the entry.
    scatterwalk_map_and_copy(two, &sg, 4095, 2, 1);
    KT_EXPECT(t, pages[4095] == 0xaa && pages[4096] == 0xbb);
    // With length 0 nothing may be written: pages[0] is still the zero it was allocated with.
    scatterwalk_map_and_copy(two, &sg, 0, 0, 1);
    KT_EXPECT_EQ(t, pages[0], 0);
    free_pages(reinterpret_cast<unsigned long>(pages), 1);
}

KTEST_SUITE(default_rng_and_proc) {
    // Generator instances built by earlier suites may hold it too.
    bool held = crypto_default_rng;
    KT_ASSERT(t, crypto_get_default_rng() == 0);
    crypto_rng* shared = crypto_default_rng;
    KT_EXPECT(t, shared != nullptr);
    // A second reference must give the same generator, not build another. The put after it drops
    // one of two references, so the generator has to survive.
    KT_EXPECT_EQ(t, crypto_get_default_rng(), 0);
    KT_EXPECT(t, crypto_default_rng == shared);
    crypto_put_default_rng();
    KT_EXPECT(t, crypto_default_rng == shared);
    u8 r[8] = {};
    KT_EXPECT_EQ(t, crypto_rng_get_bytes(crypto_default_rng, r, sizeof r), 0);
    KT_EXPECT_EQ(t, crypto_rng_reset(crypto_default_rng, nullptr, 0), 0);
    crypto_put_default_rng();
    // Both sides are reduced to present or absent. After the last put here the generator is gone,
    // unless someone held it before the suite began.
    KT_EXPECT(t, !crypto_default_rng == !held);

    // Instances show their kind's lines and inherit their priority.
    crypto_shash* mac = crypto_alloc_shash("hmac(sha256)", 0, 0);
    crypto_blkcipher* ctr = crypto_alloc_blkcipher("ctr(aes)", 0, 0);
    KT_ASSERT(t, !IS_ERR(mac) && !IS_ERR(ctr));
    char* text = read_proc_crypto();
    KT_ASSERT(t, text);
    char rec[640];
    KT_EXPECT(t, proc_crypto_record(text, "krng", rec, sizeof rec) && strstr(rec, "name         : stdrng\n") &&
                     strstr(rec, "priority     : 200\n") && strstr(rec, "type         : rng\nseedsize     : 0\n"));
    // sha256-generic has priority 0 and the instance takes that over, as ctr below takes 100 from
    // its cipher.
    KT_EXPECT(t, proc_crypto_record(text, "hmac(sha256-generic)", rec, sizeof rec) &&
                     strstr(rec, "type         : shash\nblocksize    : 64\ndigestsize   : 32\n") &&
                     strstr(rec, "priority     : 0\n"));
    // The driver name alone may not pick out one record, because the IV generator wrapped around
    // ctr(aes) carries the same one, as iv_generators checks. The lines passed in belong to the
    // plain blkcipher kind. The block size is 1 because counter mode acts as a stream cipher,
    // while the IV is one AES block.
    KT_EXPECT(t, proc_crypto_record(text, "ctr(aes-generic)", rec, sizeof rec,
                                    "type         : blkcipher\nblocksize    : 1\nmin keysize  : 16\n"
                                    "max keysize  : 32\nivsize       : 16\ngeniv        : chainiv\n") &&
                     strstr(rec, "priority     : 100\n"));
    KT_EXPECT(t, proc_crypto_record(text, "aes-generic", rec, sizeof rec) &&
                     strstr(rec, "type         : cipher\nblocksize    : 16\nmin keysize  : 16\nmax keysize  : 32\n"));
    KT_EXPECT(t, proc_crypto_record(text, "crc32c-generic", rec, sizeof rec) && strstr(rec, "priority     : 100\n"));
    kfree(text);
    crypto_free_shash(mac);
    crypto_free_blkcipher(ctr);
}

KTEST_SUITE(iv_generators) {
    // A cipher with an IV gets its default generator on first use, under
    // its own name; the next allocation reuses it.
    crypto_ablkcipher* c1 = crypto_alloc_ablkcipher("ctr(aes)", 0, 0);
    KT_ASSERT(t, !IS_ERR(c1));
    crypto_alg* alg = crypto_ablkcipher_tfm(c1)->alg;
    KT_EXPECT_EQ(t, alg->flags & CRYPTO_ALG_TYPE_MASK, CRYPTO_ALG_TYPE_GIVCIPHER);
    KT_EXPECT_STREQ(t, alg->driver, "ctr(aes-generic)");
    crypto_ablkcipher* c2 = crypto_alloc_ablkcipher("ctr(aes)", 0, 0);
    KT_ASSERT(t, !IS_ERR(c2));
    // Compares addresses, not names: a second wrapper with the same driver name would fail here.
    KT_EXPECT(t, crypto_ablkcipher_tfm(c2)->alg == alg);
    crypto_free_ablkcipher(c2);

    // chainiv: the second request's IV is the counter the first left.
    u8 key[16] = {1, 2, 3};
    KT_EXPECT_EQ(t, crypto_ablkcipher_setkey(c1, key, 16), 0);
    u8 buf[40] = {}, iv[16], giv1[16], giv2[16];
    scatterlist sg;
    {
        givreq g(c1);
        KT_ASSERT(t, g.req);
        KT_EXPECT_EQ(t, g.run(buf, 40, iv, giv1, 0, &sg), 0);
        KT_EXPECT_EQ(t, g.run(buf, 40, iv, giv2, 1, &sg), 0);
        // 40 bytes use three counter blocks, 16 + 16 + 8, so the first request leaves the counter
        // at its own IV plus three.
        for (int i = 0; i < 3; i++) crypto_inc(giv1, 16);
        KT_EXPECT(t, !memcmp(giv1, giv2, 16));
    }
    crypto_free_ablkcipher(c1);

    // seqiv: sequence number XOR the salt; a failed salt fill fails the
    // request and is tried again by the next one.
    crypto_alg failing = failing_rng_alg("kt-failrng");
    KT_ASSERT(t, crypto_register_alg(&failing) == 0);
    crypto_rng* bad = crypto_alloc_rng("kt-failrng", 0, 0);
    KT_ASSERT(t, !IS_ERR(bad));
    crypto_ablkcipher* s = crypto_alloc_ablkcipher("seqiv(ctr(aes))", 0, 0);
    KT_ASSERT(t, !IS_ERR(s));
    KT_EXPECT_STREQ(t, crypto_ablkcipher_tfm(s)->alg->driver, "seqiv(ctr(aes-generic))");
    KT_EXPECT_EQ(t, crypto_ablkcipher_setkey(s, key, 16), 0);
    {
        givreq g(s);
        KT_ASSERT(t, g.req);
        // Holding a reference keeps the real generator in place while the global pointer is
        // swapped. The pointer must be restored before the put, or the put would act on the wrong
        // generator.
        KT_ASSERT(t, crypto_get_default_rng() == 0);
        crypto_rng* saved = crypto_default_rng;
        crypto_default_rng = bad;
        // Two fills will fail, one for each of the next two runs. The second must ask the
        // generator again: had the first failure marked the salt as done, it would return 0.
        failures = 2;
        u8 before[40];
        memcpy(before, buf, 40);
        KT_EXPECT_EQ(t, g.run(buf, 40, iv, giv1, 1, &sg), -EIO);
        KT_EXPECT_EQ(t, g.run(buf, 40, iv, giv1, 1, &sg), -EIO);
        KT_EXPECT(t, !memcmp(before, buf, 40));  // nothing encrypted
        // Sequence number 0 leaves the salt unchanged under XOR, so giv1 shows the salt itself,
        // sixteen bytes of 0x5a.
        KT_EXPECT_EQ(t, g.run(buf, 40, iv, giv1, 0, &sg), 0);
        KT_EXPECT_EQ(t, g.run(buf, 40, iv, giv2, 1, &sg), 0);
        crypto_default_rng = saved;
        crypto_put_default_rng();
        u8 expect[16];
        memset(expect, 0x5a, 16);
        KT_EXPECT(t, !memcmp(giv1, expect, 16));
        // The number sits big-endian at the end of the IV, so sequence 1 changes only the last
        // byte, 0x5a to 0x5b. The other bytes match only if the salt was kept and not drawn again.
        expect[15] ^= 1;
        KT_EXPECT(t, !memcmp(giv2, expect, 16));
    }
    crypto_free_ablkcipher(s);
    crypto_free_rng(bad);
    // Comes after the generator made from this algorithm is freed, so that nothing still uses it
    // when it is unregistered.
    KT_EXPECT_EQ(t, crypto_unregister_alg(&failing), 0);
}

KTEST_SUITE(rfc3686_counter_block) {
    // RFC 3686's first test vector, through the asynchronous interface: the
    // first allocation wraps the mode in its named generator, seqiv.
    crypto_ablkcipher* tfm = crypto_alloc_ablkcipher("rfc3686(ctr(aes))", 0, 0);
    KT_ASSERT(t, !IS_ERR(tfm));
    crypto_alg* alg = crypto_ablkcipher_tfm(tfm)->alg;
    KT_EXPECT_EQ(t, alg->flags & (CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV), CRYPTO_ALG_TYPE_GIVCIPHER | CRYPTO_ALG_GENIV);
    KT_EXPECT_STREQ(t, alg->driver, "rfc3686(ctr(aes-generic))");
    // 16 bytes of AES key followed by a 4-byte nonce, 00 00 00 30.
    const u8 key[20] = {0xae, 0x68, 0x52, 0xf8, 0x12, 0x10, 0x67, 0xcc, 0x4b, 0xf7,
                        0xa5, 0x76, 0x55, 0x77, 0xf3, 0x9e, 0x00, 0x00, 0x00, 0x30};
    const u8 expect[16] = {0xe4, 0x09, 0x5d, 0x4f, 0xb7, 0xa7, 0xb3, 0x79,
                           0x2d, 0x61, 0x75, 0xa3, 0x26, 0x13, 0x11, 0xb8};
    // Three bytes cannot even hold the nonce. The length must be checked before four is taken off,
    // because the unsigned result would wrap to a huge key length.
    KT_EXPECT_EQ(t, crypto_ablkcipher_setkey(tfm, key, 3), -EINVAL);
    KT_EXPECT_EQ(t, crypto_ablkcipher_setkey(tfm, key, 20), 0);
    auto* req = static_cast<ablkcipher_req*>(kzalloc(CRYPTO_MINALIGN + crypto_ablkcipher_reqsize(tfm), GFP_KERNEL));
    KT_ASSERT(t, req);
    u8 buf[16];
    memcpy(buf, "Single block msg", 16);
    // The counter block is the nonce, this 8-byte IV and a 32-bit block counter that starts at 1,
    // which makes 16 bytes.
    u8 iv[8] = {};
    scatterlist sg;
    sg_init_one(&sg, buf, 16);
    ablkcipher_request_set_tfm(req, tfm);
    // No callback is needed, since the calls below are expected to finish at once and return 0
    // rather than -EINPROGRESS.
    ablkcipher_request_set_callback(req, 0, nullptr, nullptr);
    ablkcipher_request_set_crypt(req, &sg, &sg, 16, iv);
    KT_EXPECT_EQ(t, crypto_ablkcipher_encrypt(req), 0);
    KT_EXPECT(t, !memcmp(buf, expect, 16));
    u8 zero[8] = {};
    KT_EXPECT(t, !memcmp(iv, zero, 8));  // the caller's IV is left alone
    // The same request is run again without setting it up anew. That works because the IV was left
    // alone, so decryption builds the same counter block and XORs the same key stream away.
    KT_EXPECT_EQ(t, crypto_ablkcipher_decrypt(req), 0);
    KT_EXPECT(t, !memcmp(buf, "Single block msg", 16));
    kfree(req);
    crypto_free_ablkcipher(tfm);
}
