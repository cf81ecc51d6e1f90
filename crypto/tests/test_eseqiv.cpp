// eseqiv over a chaining cipher whose IV is one block (a CBC made here from
// "aes"): the output matches the host's AES-CBC of the sequence block and
// the payload under the salt, with the payload right behind the IV buffer
// (in place) and in separate buffers; the generated IV is the first
// ciphertext block; a failed first salt fill fails the request, encrypts
// nothing and is tried again; ciphers whose IV is not one block are refused;
// a backlogged request tells its caller when it leaves the backlog.
#include <ulvek/crypto.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/scatterlist.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "crypto-fixture.h"
#include "crypto_vectors.h"

namespace {

crypto_cipher*& child_of(crypto_tfm* tfm) { return *static_cast<crypto_cipher**>(crypto_tfm_ctx(tfm)); }

int ktcbc_init(crypto_tfm* tfm) {
    crypto_cipher* c = crypto_alloc_cipher("aes", 0, 0);
    if (IS_ERR(c)) return static_cast<int>(PTR_ERR(c));
    child_of(tfm) = c;
    return 0;
}
void ktcbc_exit(crypto_tfm* tfm) { crypto_free_cipher(child_of(tfm)); }
int ktcbc_setkey(crypto_tfm* tfm, const u8* key, unsigned keylen) {
    return crypto_cipher_setkey(child_of(tfm), key, keylen);
}

template <bool Encrypt>
int ktcbc_crypt(blkcipher_call* desc, scatterlist* dst, scatterlist* src, unsigned nbytes) {
    crypto_cipher* c = child_of(&desc->tfm->base);
    blkcipher_walk walk;
    blkcipher_walk_init(&walk, dst, src, nbytes);
    int err = blkcipher_walk_virt(desc, &walk);
    while ((nbytes = walk.nbytes)) {
        u8* s = walk.src.virt.addr;
        u8* d = walk.dst.virt.addr;
        for (; nbytes >= 16; nbytes -= 16, s += 16, d += 16) {
            if (Encrypt) {
                u8 block[16];
                memcpy(block, s, 16);
                crypto_xor(block, walk.iv, 16);
                crypto_cipher_encrypt_one(c, d, block);
                memcpy(walk.iv, d, 16);
            } else {
                u8 next[16];
                memcpy(next, s, 16);
                crypto_cipher_decrypt_one(c, d, s);
                crypto_xor(d, walk.iv, 16);
                memcpy(walk.iv, next, 16);
            }
        }
        err = blkcipher_walk_done(desc, &walk, nbytes);
    }
    return err;
}

crypto_alg make_ktcbc() {
    crypto_alg a = {};
    a.flags = CRYPTO_ALG_TYPE_BLKCIPHER;
    a.blocksize = 16;
    a.ctxsize = sizeof(crypto_cipher*);
    a.type = &crypto_blkcipher_type;
    a.init = ktcbc_init;
    a.exit = ktcbc_exit;
    strlcpy(a.name, "kt-cbc", sizeof a.name);
    a.ops.blkcipher = {.setkey = ktcbc_setkey, .encrypt = ktcbc_crypt<true>, .decrypt = ktcbc_crypt<false>,
                       .geniv = nullptr, .min_keysize = 16, .max_keysize = 16, .ivsize = 16};
    return a;
}

}  // namespace

KTEST_SUITE(eseqiv_matches_host) {
    crypto_alg cbc = make_ktcbc();
    KT_ASSERT(t, crypto_register_alg(&cbc) == 0);
    fixed_default_rng fixed("kt-esq-rng");
    KT_ASSERT(t, fixed.ok);

    // The default generator of a cipher whose IV is one block.
    crypto_ablkcipher* def = crypto_alloc_ablkcipher("kt-cbc", 0, 0);
    if (KT_EXPECT(t, !IS_ERR(def))) {
        KT_EXPECT_STREQ(t, crypto_ablkcipher_tfm(def)->alg->driver, "kt-cbc-generic");
        crypto_free_ablkcipher(def);
    }
    KT_EXPECT(t, IS_ERR(crypto_alloc_ablkcipher("eseqiv(ctr(aes))", 0, 0)));

    auto* area = static_cast<u8*>(kmalloc(256, GFP_KERNEL));
    KT_ASSERT(t, area);
    for (const auto& v : vectors::eseqiv_vecs) {
        for (int in_place = 0; in_place < 2; in_place++) {
            crypto_ablkcipher* e = crypto_alloc_ablkcipher("eseqiv(kt-cbc)", 0, 0);
            KT_ASSERT(t, !IS_ERR(e));
            KT_EXPECT_EQ(t, crypto_ablkcipher_setkey(e, v.key, v.klen), 0);
            givreq g(e);
            KT_ASSERT(t, g.req);
            // In place: the payload directly behind the IV buffer, as a
            // packet's header room would hold it.
            u8* giv = area;
            u8* payload = in_place ? area + 16 : area + 128;
            memcpy(payload, v.pt, v.len);
            u8 iv[16];
            scatterlist sg;
            if (v.seq == 0) {
                // The first fill fails twice: nothing is encrypted, and
                // the next request tries again.
                failures = 2;
                KT_EXPECT_EQ(t, g.run(payload, v.len, iv, giv, v.seq, &sg), -EIO);
                KT_EXPECT_EQ(t, g.run(payload, v.len, iv, giv, v.seq, &sg), -EIO);
                KT_EXPECT(t, !memcmp(payload, v.pt, v.len));
            }
            KT_EXPECT_EQ(t, g.run(payload, v.len, iv, giv, v.seq, &sg), 0);
            KT_EXPECT(t, !memcmp(giv, v.ct, 16));
            KT_EXPECT(t, !memcmp(payload, v.ct + 16, v.len));
            crypto_free_ablkcipher(e);
        }
    }
    kfree(area);

    KT_EXPECT(t, fixed.release());
    KT_EXPECT_EQ(t, crypto_unregister_alg(&cbc), 0);
}

namespace {

// A cipher whose requests wait behind a busy queue.
ablkcipher_req* parked;
int busy_setkey(crypto_ablkcipher*, const u8*, unsigned) { return 0; }
int busy_crypt(ablkcipher_req* req) {
    parked = req;
    return -EBUSY;
}

}  // namespace

// A backlogged request through a temporary IV block: the caller hears
// that it left the backlog, then gets the generated IV with the result.
KTEST_SUITE(eseqiv_backlog) {
    fixed_default_rng fixed("kt-esq-busy-rng");
    KT_ASSERT(t, fixed.ok);
    crypto_alg busy = {};
    busy.flags = CRYPTO_ALG_TYPE_ABLKCIPHER | CRYPTO_ALG_ASYNC;
    busy.blocksize = 16;
    busy.type = &crypto_ablkcipher_type;
    strlcpy(busy.name, "kt-esq-busy", sizeof busy.name);
    busy.ops.ablkcipher = {.setkey = busy_setkey, .encrypt = busy_crypt, .decrypt = busy_crypt, .givencrypt = nullptr,
                           .givdecrypt = nullptr, .geniv = "eseqiv", .min_keysize = 0, .max_keysize = 16,
                           .ivsize = 16};
    KT_ASSERT(t, crypto_register_alg(&busy) == 0);
    crypto_ablkcipher* e = crypto_alloc_ablkcipher("kt-esq-busy", 0, 0);
    if (KT_EXPECT(t, !IS_ERR(e))) {
        givreq g(e);
        KT_ASSERT(t, g.req);
        u8 src[32] = {}, dst[32] = {}, iv[16] = {}, giv[16] = {};
        scatterlist ssg, dsg;
        sg_init_one(&ssg, src, sizeof src);
        sg_init_one(&dsg, dst, sizeof dst);
        completions seen = {};
        parked = nullptr;
        ablkcipher_request_set_callback(&g.req->creq, CRYPTO_TFM_REQ_MAY_BACKLOG, note_completion, &seen);
        ablkcipher_request_set_crypt(&g.req->creq, &ssg, &dsg, sizeof src, iv);
        skcipher_givcrypt_set_giv(g.req, giv, 1);
        KT_EXPECT_EQ(t, crypto_skcipher_givencrypt(g.req), -EBUSY);
        KT_ASSERT(t, parked);
        parked->base.complete(&parked->base, -EINPROGRESS);
        // The cipher writes the first output block: the generated IV.
        memset(static_cast<u8*>(page_address(sg_page(parked->dst))) + parked->dst->data_offset, 0xc3, 16);
        parked->base.complete(&parked->base, 0);
        KT_EXPECT(t, seen.n == 2 && seen.results[0] == -EINPROGRESS && seen.results[1] == 0);
        KT_EXPECT(t, giv[0] == 0xc3 && giv[15] == 0xc3);
        crypto_free_ablkcipher(e);
    }
    KT_EXPECT_EQ(t, crypto_unregister_alg(&busy), 0);
    KT_EXPECT(t, fixed.release());
}
