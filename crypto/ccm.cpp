// The "ccm" and "ccm_base" templates: CCM (RFC 3610, NIST SP 800-38C) as
// an AEAD from a 16-byte block cipher for the CBC-MAC and a counter-mode
// cipher for the encryption. The tag block is encrypted by the counter-mode
// pass itself, chained in front of the payload with counter 0. And
// "rfc4309", CCM as IPsec's ESP carries it (RFC 4309): a 3-byte nonce kept
// with the key, an 8-byte IV per packet from the "seqiv" generator.
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/scatterlist.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

#include "internal.h"

namespace {

// Builds authenticated encryption from two child ciphers under one key: a MAC over a header block,
// the associated data and the plaintext, and a counter-mode pass over tag and payload. Encryption
// computes the MAC first and then encrypts; decryption runs the counter-mode pass first, because
// the MAC covers the plaintext, and then compares tags. The per-request record carries the MAC
// state and the list heads and must live until the child request finishes, since a completion
// callback may do the last step. The rfc4309 wrapper assembles a full IV and forwards the request
// to such a child.
constexpr unsigned kBlock = 16;

struct ccm_instance_ctx {
    crypto_spawn ctr;
    crypto_spawn cipher;
};

struct ccm_ctx {
    crypto_cipher* cipher;
    crypto_ablkcipher* ctr;
};

struct ccm_req_ctx {
    alignas(4) u8 odata[kBlock];  // B0, then the running CBC-MAC, finally the tag
    alignas(4) u8 idata[kBlock];  // a partly filled input block
    alignas(4) u8 auth_tag[kBlock];
    // Bytes waiting in idata, kept below 16 between calls; odata has not absorbed them yet.
    u32 ilen;
    u32 flags;
    // Two entries: one for the 16-byte tag block, one for the link to the caller's list.
    scatterlist src[2];
    scatterlist dst[2];
};

// The child request follows the record at a multiple of CRYPTO_MINALIGN.
constexpr unsigned kChildOffset = (sizeof(ccm_req_ctx) + CRYPTO_MINALIGN - 1) / CRYPTO_MINALIGN * CRYPTO_MINALIGN;

// Rounds the context address up to the algorithm's alignment, so code that needs the record must
// come through here: with mask 15, address 0x1008 becomes 0x1010.
ccm_req_ctx* req_ctx(aead_req* req) {
    unsigned long mask = crypto_aead_reqtfm(req)->base.alg->align_mask;
    unsigned long p = reinterpret_cast<unsigned long>(aead_request_ctx(req));
    return reinterpret_cast<ccm_req_ctx*>((p + mask) & ~mask);
}

ablkcipher_req* child_req(ccm_req_ctx* rctx) {
    return reinterpret_cast<ablkcipher_req*>(reinterpret_cast<u8*>(rctx) + kChildOffset);
}

ccm_ctx* ctx_of(crypto_aead* tfm) { return static_cast<ccm_ctx*>(crypto_aead_ctx(tfm)); }

// Key passing: request bits in, result bits out.
template <typename Fn>
int pass_key(crypto_tfm* parent, crypto_tfm* child, Fn setkey) {
    child->flags = (child->flags & ~CRYPTO_TFM_REQ_MASK) | (parent->flags & CRYPTO_TFM_REQ_MASK);
    int err = setkey();
    parent->flags |= child->flags & CRYPTO_TFM_RES_MASK;
    return err;
}

int crypto_ccm_setkey(crypto_aead* aead, const u8* key, unsigned keylen) {
    ccm_ctx* ctx = ctx_of(aead);
    int err = pass_key(&aead->base, &ctx->ctr->base,
                       [&] { return crypto_ablkcipher_setkey(ctx->ctr, key, keylen); });
    if (err) return err;
    return pass_key(&aead->base, crypto_cipher_tfm(ctx->cipher),
                    [&] { return crypto_cipher_setkey(ctx->cipher, key, keylen); });
}

// Only the even tag lengths from 4 to 16 pass, which format_input relies on when it encodes
// (authsize - 2) / 2 in three bits.
int crypto_ccm_setauthsize(crypto_aead*, unsigned authsize) {
    switch (authsize) {
    case 4: case 6: case 8: case 10: case 12: case 14: case 16: return 0;
    default: return -EINVAL;
    }
}

// B0: flags, nonce, and the message length in the last L bytes.
int format_input(aead_req* req, unsigned cryptlen) {
    ccm_req_ctx* rctx = req_ctx(req);
    unsigned authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
    u8* b0 = rctx->odata;
    memcpy(b0, req->iv, kBlock);
    // check_iv has already limited this byte to 1..7, so the length field spans 2 to 8 bytes and
    // stays inside the block.
    unsigned lp = b0[0];
    // For iv[0] = 3, an 8-byte tag and some associated data, the byte becomes 3 | 24 | 64 = 91.
    b0[0] |= static_cast<u8>(8 * ((authsize - 2) / 2));
    if (req->assoclen) b0[0] |= 64;
    unsigned l = lp + 1;
    u8* field = b0 + kBlock - l;
    // cryptlen has 32 bits, so a field of 4 or more bytes holds any length. The bytes above it are
    // cleared because they still carry the IV copy.
    if (l >= 4) {
        memset(field, 0, l - 4);
        store_be32(b0 + kBlock - 4, cryptlen);
        return 0;
    }
    // A short field can overflow: with l = 2, a length of 70000 gives 70000 >> 16 = 1 and is
    // refused. l is at most 3 here, which keeps the shift below 32.
    if (cryptlen >> (8 * l)) return -EOVERFLOW;
    for (unsigned i = 0; i < l; i++) field[i] = static_cast<u8>(cryptlen >> (8 * (l - 1 - i)));
    return 0;
}

// Adds n bytes to the CBC-MAC, whatever the fragment sizes. With 2 bytes waiting and 20 new ones,
// 14 complete the block, which is encrypted in, and the remaining 6 wait in idata with ilen = 6. A
// block that becomes exactly full is processed at once.
void absorb(crypto_cipher* tfm, ccm_req_ctx* rctx, const u8* data, unsigned n) {
    u8* odata = rctx->odata;
    u8* idata = rctx->idata;
    if (rctx->ilen + n < kBlock) {
        memcpy(idata + rctx->ilen, data, n);
        rctx->ilen += n;
        return;
    }
    unsigned fill = kBlock - rctx->ilen;
    memcpy(idata + rctx->ilen, data, fill);
    crypto_xor(odata, idata, kBlock);
    crypto_cipher_encrypt_one(tfm, odata, odata);
    data += fill;
    n -= fill;
    for (; n >= kBlock; data += kBlock, n -= kBlock) {
        crypto_xor(odata, data, kBlock);
        crypto_cipher_encrypt_one(tfm, odata, odata);
    }
    memcpy(idata, data, n);
    rctx->ilen = n;
}

// Zero-pads and absorbs a partial block; a length that is a multiple of 16 adds no extra block.
// Resetting ilen lets the next section start on a fresh block.
void close_block(crypto_cipher* tfm, ccm_req_ctx* rctx) {
    if (!rctx->ilen) return;
    memset(rctx->idata + rctx->ilen, 0, kBlock - rctx->ilen);
    crypto_xor(rctx->odata, rctx->idata, kBlock);
    crypto_cipher_encrypt_one(tfm, rctx->odata, rctx->odata);
    rctx->ilen = 0;
}

// Feeds len bytes of a scatter list into the MAC, a page piece at a time.
void get_data_to_compute(crypto_cipher* tfm, ccm_req_ctx* rctx, scatterlist* sg, unsigned len) {
    scatterwalk_cursor walk;
    scatterwalk_start(&walk, sg);
    while (len) {
        unsigned n = scatterwalk_pagelen(&walk);
        if (!n) {
            scatterwalk_start(&walk, sg_next(walk.sg));
            n = scatterwalk_pagelen(&walk);
        }
        if (n > len) n = len;
        absorb(tfm, rctx, static_cast<u8*>(scatterwalk_map(&walk)), n);
        len -= n;
        scatterwalk_advance(&walk, n);
        scatterwalk_done(&walk, 0, len);
        if (len && (rctx->flags & CRYPTO_TFM_REQ_MAY_SLEEP)) cond_resched();
    }
    // Associated data and payload are each padded on their own, so this function must be called
    // once per section, not once per fragment.
    close_block(tfm, rctx);
}

// Leaves the full 16-byte MAC in odata. plain must hold plaintext: req->src when encrypting,
// req->dst after the counter-mode pass when decrypting. cryptlen excludes the tag.
int crypto_ccm_auth(aead_req* req, scatterlist* plain, unsigned cryptlen) {
    ccm_req_ctx* rctx = req_ctx(req);
    crypto_cipher* cipher = ctx_of(crypto_aead_reqtfm(req))->cipher;
    int err = format_input(req, cryptlen);
    if (err) return err;
    // CBC-MAC chains from zero, so the first block is encrypted without an XOR.
    crypto_cipher_encrypt_one(cipher, rctx->odata, rctx->odata);
    rctx->ilen = 0;
    if (req->assoclen) {
        u8* idata = rctx->idata;
        // The length prefix shares the first block with the data itself, which is why ilen starts
        // at 2 or 6. For 300 bytes the prefix is 01 2c; from 0xff00 up, the marker ff fe tells the
        // longer form apart.
        if (req->assoclen < 0xff00) {
            idata[0] = static_cast<u8>(req->assoclen >> 8);
            idata[1] = static_cast<u8>(req->assoclen);
            rctx->ilen = 2;
        } else {
            idata[0] = 0xff;
            idata[1] = 0xfe;
            store_be32(idata + 2, req->assoclen);
            rctx->ilen = 6;
        }
        get_data_to_compute(cipher, rctx, req->assoc, req->assoclen);
    }
    if (cryptlen) get_data_to_compute(cipher, rctx, plain, cryptlen);
    return 0;
}

// The list of block then payload, for the counter-mode pass.
scatterlist* chain_block(scatterlist* sg, u8* block, scatterlist* rest) {
    sg_init_table(sg, 2);
    sg_set_page(sg, virt_to_page(block), kBlock, reinterpret_cast<unsigned long>(block) % 4096);
    // The second entry becomes the link, so the child sees the 16-byte block followed by the
    // caller's data without any copying.
    sg_chain(sg, 2, rest);
    return sg;
}

ablkcipher_req* setup_ctr(aead_req* req, ccm_req_ctx* rctx, u8* block, unsigned len, crypto_completion_t done) {
    ccm_ctx* ctx = ctx_of(crypto_aead_reqtfm(req));
    scatterlist* src = chain_block(rctx->src, block, req->src);
    scatterlist* dst = src;
    // The tag block heads both lists, so it is transformed in its own buffer whether or not the
    // payload is in place.
    if (req->src != req->dst) dst = chain_block(rctx->dst, block, req->dst);
    ablkcipher_req* abreq = child_req(rctx);
    ablkcipher_request_set_tfm(abreq, ctx->ctr);
    ablkcipher_request_set_callback(abreq, rctx->flags, done, req);
    // The extra 16 bytes use up counter 0, so the payload starts at counter 1.
    ablkcipher_request_set_crypt(abreq, src, dst, len + kBlock, req->iv);
    return abreq;
}

// iv[0] is the size of the length field minus one. format_input and zero_counter compute offsets
// from it, so this check must run before them.
int check_iv(const u8* iv) { return (iv[0] < 1 || iv[0] > 7) ? -EINVAL : 0; }

// Counter 0: the caller's IV becomes A0.
void zero_counter(u8* iv) { memset(iv + kBlock - (iv[0] + 1), 0, iv[0] + 1); }

void complete_aead(aead_req* req, int err) { req->base.complete(&req->base, err); }

// Runs when the child finishes asynchronously, and does the tag write that crypto_ccm_encrypt
// skips on a nonzero return. The tag goes straight after the ciphertext.
void crypto_ccm_encrypt_done(crypto_request* areq, int err) {
    auto* req = static_cast<aead_req*>(areq->data);
    if (!err) {
        ccm_req_ctx* rctx = req_ctx(req);
        scatterwalk_map_and_copy(rctx->odata, req->dst, req->cryptlen,
                                 crypto_aead_authsize(crypto_aead_reqtfm(req)), 1);
    }
    complete_aead(req, err);
}

int crypto_ccm_encrypt(aead_req* req) {
    ccm_req_ctx* rctx = req_ctx(req);
    int err = check_iv(req->iv);
    if (err) return err;
    rctx->flags = req->base.flags;
    // The MAC must be taken first: with src equal to dst, the counter-mode pass overwrites the
    // plaintext.
    err = crypto_ccm_auth(req, req->src, req->cryptlen);
    if (err) return err;
    zero_counter(req->iv);
    ablkcipher_req* abreq = setup_ctr(req, rctx, rctx->odata, req->cryptlen, crypto_ccm_encrypt_done);
    err = crypto_ablkcipher_encrypt(abreq);
    // This covers errors and also a child still in progress, whose completion callback appends the
    // tag.
    if (err) return err;
    // odata now holds the encrypted tag, since it headed the child's lists; only authsize bytes of
    // it are written.
    scatterwalk_map_and_copy(rctx->odata, req->dst, req->cryptlen, crypto_aead_authsize(crypto_aead_reqtfm(req)), 1);
    return 0;
}

// Needs the decrypted payload in req->dst and the decrypted tag in auth_tag. The plaintext is
// already in req->dst when -EBADMSG is returned, so a caller must not use it after an error.
int finish_decrypt(aead_req* req) {
    ccm_req_ctx* rctx = req_ctx(req);
    unsigned authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
    unsigned cryptlen = req->cryptlen - authsize;
    int err = crypto_ccm_auth(req, req->dst, cryptlen);
    if (err) return err;
    // crypto_memneq takes the same time wherever the bytes differ, so timing does not show how
    // much of a tag matched.
    return crypto_memneq(rctx->auth_tag, rctx->odata, authsize) ? -EBADMSG : 0;
}

void crypto_ccm_decrypt_done(crypto_request* areq, int err) {
    auto* req = static_cast<aead_req*>(areq->data);
    if (!err) err = finish_decrypt(req);
    complete_aead(req, err);
}

int crypto_ccm_decrypt(aead_req* req) {
    ccm_req_ctx* rctx = req_ctx(req);
    unsigned authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
    // cryptlen includes the tag here; a shorter input cannot hold one, and the subtraction below
    // would wrap.
    if (req->cryptlen < authsize) return -EINVAL;
    unsigned cryptlen = req->cryptlen - authsize;
    int err = check_iv(req->iv);
    if (err) return err;
    rctx->flags = req->base.flags;
    scatterwalk_map_and_copy(rctx->auth_tag, req->src, cryptlen, authsize, 0);
    // The counter-mode pass turns the received tag into the plain one.
    memset(rctx->auth_tag + authsize, 0, kBlock - authsize);
    zero_counter(req->iv);
    ablkcipher_req* abreq = setup_ctr(req, rctx, rctx->auth_tag, cryptlen, crypto_ccm_decrypt_done);
    err = crypto_ablkcipher_decrypt(abreq);
    if (err) return err;
    return finish_decrypt(req);
}

int crypto_ccm_init_tfm(crypto_tfm* tfm) {
    crypto_tmpl_instance* inst = crypto_tfm_alg_instance(tfm);
    auto* ictx = static_cast<ccm_instance_ctx*>(crypto_instance_ctx(inst));
    ccm_ctx* ctx = ctx_of(reinterpret_cast<crypto_aead*>(tfm));
    crypto_tfm* cipher = crypto_spawn_tfm(&ictx->cipher, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(cipher)) return PTR_ERR(cipher);
    // The looser mask selects the asynchronous view, which crypto_init_blkcipher_ops also builds
    // for synchronous ciphers, so one call path serves both.
    crypto_tfm* ctr = crypto_spawn_tfm(&ictx->ctr, CRYPTO_ALG_TYPE_BLKCIPHER, CRYPTO_ALG_TYPE_BLKCIPHER_MASK);
    if (IS_ERR(ctr)) {
        crypto_free_tfm(cipher);
        return PTR_ERR(ctr);
    }
    ctx->cipher = reinterpret_cast<crypto_cipher*>(cipher);
    ctx->ctr = reinterpret_cast<crypto_ablkcipher*>(ctr);
    unsigned long align = tfm->alg->align_mask & ~(CRYPTO_MINALIGN - 1);
    tfm->ops.aead.reqsize = align + kChildOffset + CRYPTO_MINALIGN + crypto_ablkcipher_reqsize(ctx->ctr);
    return 0;
}

void crypto_ccm_exit_tfm(crypto_tfm* tfm) {
    ccm_ctx* ctx = ctx_of(reinterpret_cast<crypto_aead*>(tfm));
    crypto_free_cipher(ctx->cipher);
    crypto_free_ablkcipher(ctx->ctr);
}

void crypto_ccm_free(crypto_tmpl_instance* inst) {
    auto* ictx = static_cast<ccm_instance_ctx*>(crypto_instance_ctx(inst));
    crypto_drop_spawn(&ictx->cipher);
    crypto_drop_spawn(&ictx->ctr);
    kfree(inst);
}

// Builds the instance for both template forms. Resources are taken in order and the labels at the
// end undo them in reverse, so a new step needs its label in the matching place.
crypto_tmpl_instance* crypto_ccm_alloc_common(tmpl_attr** tb, const char* full_name, const char* ctr_name,
                                              const char* cipher_name) {
    tmpl_attr_type* algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt)) return reinterpret_cast<crypto_tmpl_instance*>(algt);
    if ((algt->type ^ CRYPTO_ALG_TYPE_AEAD) & algt->mask) return ERR_PTR<crypto_tmpl_instance>(-EINVAL);

    crypto_alg* cipher = crypto_alg_mod_lookup(cipher_name, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(cipher)) return reinterpret_cast<crypto_tmpl_instance*>(cipher);
    // Declared before the first goto because C++ forbids jumping over an initialisation; ivsize
    // below sits in its own braces for the same reason.
    int err = -EINVAL;
    crypto_tmpl_instance* inst = nullptr;
    ccm_instance_ctx* ictx = nullptr;
    crypto_alg* ctr = nullptr;
    if (cipher->blocksize != kBlock) goto out_put_cipher;

    err = -ENOMEM;
    inst = static_cast<crypto_tmpl_instance*>(kzalloc(crypto_instance_ctx_offset + sizeof(ccm_instance_ctx),
                                                      GFP_KERNEL));
    if (!inst) goto out_put_cipher;
    ictx = static_cast<ccm_instance_ctx*>(crypto_instance_ctx(inst));
    err = crypto_init_spawn(&ictx->cipher, cipher, inst, CRYPTO_ALG_TYPE_MASK);
    if (err) goto out_free_inst;
    ictx->ctr.inst = inst;
    err = crypto_grab_skcipher(&ictx->ctr, ctr_name, 0,
                               (algt->mask & CRYPTO_ALG_ASYNC) && !(algt->type & CRYPTO_ALG_ASYNC) ? CRYPTO_ALG_ASYNC
                                                                                                   : 0);
    if (err) goto out_drop_cipher;
    ctr = ictx->ctr.alg;
    err = -EINVAL;
    {
        // Synchronous and asynchronous ciphers keep their IV size in different ops members, so the
        // type pointer decides which one is read.
        u32 ivsize = ctr->type == &crypto_blkcipher_type ? ctr->ops.blkcipher.ivsize : ctr->ops.ablkcipher.ivsize;
        // Counter mode must take the whole 16-byte counter block as its IV and accept payloads of
        // any length, hence block size 1.
        if (ivsize != kBlock || ctr->blocksize != 1) goto out_drop_ctr;
    }
    err = -ENAMETOOLONG;
    if (snprintf(inst->alg.driver, CRYPTO_MAX_ALG_NAME, "ccm_base(%s,%s)", ctr->driver, cipher->driver) >=
        static_cast<int>(CRYPTO_MAX_ALG_NAME))
        goto out_drop_ctr;
    // Copies the full array size, so full_name must point to CRYPTO_MAX_ALG_NAME bytes, as both
    // callers provide; a short literal would be read past its end.
    memcpy(inst->alg.name, full_name, CRYPTO_MAX_ALG_NAME);

    inst->alg.flags = CRYPTO_ALG_TYPE_AEAD | (ctr->flags & CRYPTO_ALG_ASYNC);
    inst->alg.priority = cipher->priority + ctr->priority;
    inst->alg.blocksize = 1;
    // The 3 meets the alignas(4) of the request record, which req_ctx aligns by this mask.
    inst->alg.align_mask = cipher->align_mask | ctr->align_mask | 3;
    inst->alg.type = &crypto_aead_type;
    inst->alg.ops.aead = {.setkey = crypto_ccm_setkey,
                          .setauthsize = crypto_ccm_setauthsize,
                          .encrypt = crypto_ccm_encrypt,
                          .decrypt = crypto_ccm_decrypt,
                          .ivsize = kBlock,
                          .maxauthsize = kBlock};
    inst->alg.ctxsize = sizeof(ccm_ctx);
    inst->alg.init = crypto_ccm_init_tfm;
    inst->alg.exit = crypto_ccm_exit_tfm;
    crypto_mod_put(cipher);
    return inst;

out_drop_ctr:
    crypto_drop_spawn(&ictx->ctr);
out_drop_cipher:
    crypto_drop_spawn(&ictx->cipher);
out_free_inst:
    kfree(inst);
out_put_cipher:
    crypto_mod_put(cipher);
    return ERR_PTR<crypto_tmpl_instance>(err);
}

// Derives both names from the cipher alone: "aes" gives "ctr(aes)" and "ccm(aes)". A name that
// would be cut short is refused, since it could not be matched correctly.
crypto_tmpl_instance* crypto_ccm_alloc(tmpl_attr** tb) {
    const char* cipher_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(cipher_name)) return ERR_PTR<crypto_tmpl_instance>(PTR_ERR(cipher_name));
    char ctr_name[CRYPTO_MAX_ALG_NAME], full_name[CRYPTO_MAX_ALG_NAME];
    if (snprintf(ctr_name, sizeof ctr_name, "ctr(%s)", cipher_name) >= static_cast<int>(sizeof ctr_name) ||
        snprintf(full_name, sizeof full_name, "ccm(%s)", cipher_name) >= static_cast<int>(sizeof full_name))
        return ERR_PTR<crypto_tmpl_instance>(-ENAMETOOLONG);
    return crypto_ccm_alloc_common(tb, full_name, ctr_name, cipher_name);
}

crypto_tmpl_instance* crypto_ccm_base_alloc(tmpl_attr** tb) {
    const char* ctr_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(ctr_name)) return ERR_PTR<crypto_tmpl_instance>(PTR_ERR(ctr_name));
    const char* cipher_name = crypto_attr_alg_name(tb[2]);
    if (IS_ERR(cipher_name)) return ERR_PTR<crypto_tmpl_instance>(PTR_ERR(cipher_name));
    char full_name[CRYPTO_MAX_ALG_NAME];
    if (snprintf(full_name, sizeof full_name, "ccm_base(%s,%s)", ctr_name, cipher_name) >=
        static_cast<int>(sizeof full_name))
        return ERR_PTR<crypto_tmpl_instance>(-ENAMETOOLONG);
    return crypto_ccm_alloc_common(tb, full_name, ctr_name, cipher_name);
}

// ---- rfc4309 ----

struct rfc4309_ctx {
    crypto_aead* child;
    u8 nonce[3];
};

rfc4309_ctx* rfc_ctx_of(crypto_aead* tfm) { return static_cast<rfc4309_ctx*>(crypto_aead_ctx(tfm)); }

// The child's request at the start of the request's context, then the
// 16-byte CCM IV behind the child's own context, aligned for the child.
aead_req* rfc4309_subreq(aead_req* req) { return static_cast<aead_req*>(aead_request_ctx(req)); }
u8* rfc4309_iv(aead_req* req, crypto_aead* child) {
    unsigned long mask = child->base.alg->align_mask;
    unsigned long p = reinterpret_cast<unsigned long>(aead_request_ctx(rfc4309_subreq(req))) +
                      ALIGN_UP(crypto_aead_reqsize(child), CRYPTO_MINALIGN);
    return reinterpret_cast<u8*>((p + mask) & ~mask);
}

// The last 3 key bytes are the nonce: of 19 bytes, 16 go to the child and bytes 16 to 18 are kept.
// The length check stops keylen - 3 from wrapping.
int crypto_rfc4309_setkey(crypto_aead* parent, const u8* key, unsigned keylen) {
    if (keylen < 3) return -EINVAL;
    rfc4309_ctx* ctx = rfc_ctx_of(parent);
    keylen -= 3;
    memcpy(ctx->nonce, key + keylen, 3);
    return pass_key(&parent->base, crypto_aead_tfm(ctx->child),
                    [&] { return crypto_aead_setkey(ctx->child, key, keylen); });
}

int crypto_rfc4309_setauthsize(crypto_aead* parent, unsigned authsize) {
    switch (authsize) {
    case 8: case 12: case 16: return crypto_aead_setauthsize(rfc_ctx_of(parent)->child, authsize);
    default: return -EINVAL;
    }
}

// The CCM IV: L' = 3 (a 4-byte length and counter), the nonce, the
// packet's IV; the child zeroes the counter itself.
aead_req* crypto_rfc4309_crypt(aead_req* req) {
    crypto_aead* child = rfc_ctx_of(crypto_aead_reqtfm(req))->child;
    aead_req* subreq = rfc4309_subreq(req);
    u8* iv = rfc4309_iv(req, child);
    iv[0] = 3;
    memcpy(iv + 1, rfc_ctx_of(crypto_aead_reqtfm(req))->nonce, 3);
    // 1 + 3 + 8 bytes fill offsets 0 to 11. Offsets 12 to 15 stay unset here, as the child
    // overwrites them with the length in its own copy and zeroes them for the counter.
    memcpy(iv + 4, req->iv, 8);
    aead_request_set_tfm(subreq, child);
    // The caller's own callback and data go to the child, so no completion step of the wrapper
    // runs.
    aead_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
    aead_request_set_crypt(subreq, req->src, req->dst, req->cryptlen, iv);
    aead_request_set_assoc(subreq, req->assoc, req->assoclen);
    return subreq;
}

int crypto_rfc4309_encrypt(aead_req* req) { return crypto_aead_encrypt(crypto_rfc4309_crypt(req)); }
int crypto_rfc4309_decrypt(aead_req* req) { return crypto_aead_decrypt(crypto_rfc4309_crypt(req)); }

int crypto_rfc4309_init_tfm(crypto_tfm* tfm) {
    crypto_tfm* child = crypto_spawn_tfm(instance_spawn(crypto_tfm_alg_instance(tfm)), CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(child)) return PTR_ERR(child);
    auto* aead = reinterpret_cast<crypto_aead*>(child);
    rfc_ctx_of(reinterpret_cast<crypto_aead*>(tfm))->child = aead;
    tfm->ops.aead.reqsize =
        CRYPTO_MINALIGN + ALIGN_UP(crypto_aead_reqsize(aead), CRYPTO_MINALIGN) + child->alg->align_mask + kBlock;
    return 0;
}

void crypto_rfc4309_exit_tfm(crypto_tfm* tfm) {
    crypto_free_aead(rfc_ctx_of(reinterpret_cast<crypto_aead*>(tfm))->child);
}

crypto_tmpl_instance* crypto_rfc4309_alloc(tmpl_attr** tb) {
    crypto_tmpl_instance* inst = crypto_wrap_instance(tb, CRYPTO_ALG_TYPE_AEAD, crypto_grab_aead);
    if (IS_ERR(inst)) return inst;
    crypto_spawn* spawn = instance_spawn(inst);
    int err;
    crypto_alg* alg = spawn->alg;
    err = -EINVAL;
    if (alg->ops.aead.ivsize != kBlock || alg->blocksize != 1) goto out_drop;
    err = crypto_inst_setname(&inst->alg, "rfc4309", alg);
    if (err) goto out_drop;

    inst->alg.flags = CRYPTO_ALG_TYPE_AEAD | (alg->flags & CRYPTO_ALG_ASYNC);
    inst->alg.priority = alg->priority;
    inst->alg.blocksize = 1;
    inst->alg.align_mask = alg->align_mask;
    inst->alg.type = &crypto_nivaead_type;
    inst->alg.ops.aead = {.setkey = crypto_rfc4309_setkey,
                          .setauthsize = crypto_rfc4309_setauthsize,
                          .encrypt = crypto_rfc4309_encrypt,
                          .decrypt = crypto_rfc4309_decrypt,
                          .geniv = "seqiv",
                          .ivsize = 8,
                          .maxauthsize = kBlock};
    inst->alg.ctxsize = sizeof(rfc4309_ctx);
    inst->alg.init = crypto_rfc4309_init_tfm;
    inst->alg.exit = crypto_rfc4309_exit_tfm;
    return inst;

out_drop:
    crypto_free_spawn_instance(inst);
    return ERR_PTR<crypto_tmpl_instance>(err);
}


constinit crypto_template ccm_base_tmpl = {.alloc = crypto_ccm_base_alloc, .free = crypto_ccm_free, .name = "ccm_base"};
constinit crypto_template ccm_tmpl = {.alloc = crypto_ccm_alloc, .free = crypto_ccm_free, .name = "ccm"};
constinit crypto_template rfc4309_tmpl = {
    .alloc = crypto_rfc4309_alloc, .free = crypto_free_spawn_instance, .name = "rfc4309"};

}  // namespace

// Either all three templates end up registered or none: a failure takes back the earlier ones in
// reverse order.
int __init crypto_ccm_module_init() {
    int err = crypto_register_template(&ccm_base_tmpl);
    if (err) return err;
    err = crypto_register_template(&ccm_tmpl);
    if (err) {
        crypto_unregister_template(&ccm_base_tmpl);
        return err;
    }
    err = crypto_register_template(&rfc4309_tmpl);
    if (err) {
        crypto_unregister_template(&ccm_tmpl);
        crypto_unregister_template(&ccm_base_tmpl);
    }
    return err;
}
