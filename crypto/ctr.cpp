// The "ctr" template: counter mode over a single-block cipher, a stream
// cipher whose IV is the big-endian counter block; and "rfc3686", the
// counter block of RFC 3686 over a counter-mode cipher.
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>

#include "internal.h"
#include "template_cipher.h"

namespace {

// Encrypts a running counter and XORs the result onto the data, so the same operation serves both
// directions. The first template walks the scatterlists, taking whole blocks and then a short
// tail, and advances the counter in the walk's IV buffer. The second wraps a cipher of that kind:
// its key setter splits off a nonce, and each request builds a counter block in its own context
// and passes its data to the child through a nested request. Module init registers both templates
// or neither.
int crypto_ctr_crypt(blkcipher_call* desc, scatterlist* dst, scatterlist* src, unsigned nbytes) {
    crypto_cipher* child = template_cipher::child(&desc->tfm->base);
    crypto_tfm* ctfm = crypto_cipher_tfm(child);
    // Taken straight from the algorithm, which bypasses the unaligned-buffer fallback of the
    // cipher kind; keystream is therefore aligned to mask by hand.
    auto encrypt = ctfm->alg->ops.cipher.encrypt;
    unsigned bsize = ctfm->alg->blocksize;
    unsigned long mask = ctfm->alg->align_mask;
    u8 tmp_buf[CRYPTO_MAX_SIZE + 16];
    u8* keystream = reinterpret_cast<u8*>((reinterpret_cast<unsigned long>(tmp_buf) + mask) & ~mask);

    blkcipher_walk walk;
    blkcipher_walk_init(&walk, dst, src, nbytes);
    // The walk is told the cipher's block size because the instance's own is 1, which would allow
    // steps that split a counter block.
    int err = blkcipher_walk_virt_block(desc, &walk, bsize);
    while (walk.nbytes >= bsize) {
        u8* ctr = walk.iv;
        u8* wsrc = walk.src.virt.addr;
        u8* wdst = walk.dst.virt.addr;
        unsigned n = walk.nbytes;
        // In place, encrypting the counter into wdst would destroy the input before the XOR, so
        // the keystream needs its own buffer.
        if (wsrc == wdst) {
            do {
                encrypt(ctfm, keystream, ctr);
                crypto_xor(wdst, keystream, bsize);
                crypto_inc(ctr, bsize);
                wdst += bsize;
            } while ((n -= bsize) >= bsize);
        } else {
            // Straight into the destination: no temporary block.
            do {
                encrypt(ctfm, wdst, ctr);
                crypto_xor(wdst, wsrc, bsize);
                crypto_inc(ctr, bsize);
                wsrc += bsize;
                wdst += bsize;
            } while ((n -= bsize) >= bsize);
        }
        // n is what the whole blocks left over: a 40-byte step with 16-byte blocks handles 32 and
        // hands back 8.
        err = blkcipher_walk_done(desc, &walk, n);
    }
    if (walk.nbytes) {
        // The final partial block.
        u8* ctr = walk.iv;
        unsigned n = walk.nbytes;
        crypto_cipher_encrypt_one(child, keystream, ctr);
        // The XOR happens in the temporary block and only n bytes are copied, so nothing past the
        // end of the destination is written.
        crypto_xor(keystream, walk.src.virt.addr, n);
        memcpy(walk.dst.virt.addr, keystream, n);
        crypto_inc(ctr, bsize);
        err = blkcipher_walk_done(desc, &walk, 0);
    }
    // Keystream reveals the data it was XORed with, so it is wiped.
    memzero_explicit(keystream, bsize);
    return err;
}

crypto_tmpl_instance* crypto_ctr_alloc(tmpl_attr** tb) {
    crypto_tmpl_instance* inst = template_cipher::alloc(tb, "ctr");
    if (IS_ERR(inst)) return inst;
    crypto_alg& a = inst->alg;
    // The counter is incremented in words.
    if (a.blocksize < 4 || a.blocksize % 4) {
        template_cipher::free(inst);
        return ERR_PTR<crypto_tmpl_instance>(-EINVAL);
    }
    // Must precede the change of blocksize below: the IV is a full cipher block, 16 bytes for a
    // 16-byte cipher.
    a.ops.blkcipher.ivsize = a.blocksize;
    a.ops.blkcipher.geniv = "chainiv";
    a.ops.blkcipher.encrypt = crypto_ctr_crypt;
    a.ops.blkcipher.decrypt = crypto_ctr_crypt;
    // As a stream cipher it accepts any length.
    a.blocksize = 1;
    a.align_mask |= 3;
    return inst;
}

constinit crypto_template tmpl = {.alloc = crypto_ctr_alloc, .free = template_cipher::free, .name = "ctr"};

// RFC 3686: the counter block is a 4-byte nonce kept with the key, the
// request's 8-byte IV and a 32-bit block counter starting at 1.
constexpr unsigned kNonce = 4;
constexpr unsigned kIv = 8;

struct rfc3686_ctx {
    crypto_ablkcipher* child;
    u8 nonce[kNonce];
};

rfc3686_ctx* rctx_of(crypto_ablkcipher* tfm) { return static_cast<rfc3686_ctx*>(crypto_ablkcipher_ctx(tfm)); }

// Skips to the first suitably aligned address in the request context; 16 bytes from there hold the
// counter block.
u8* counter_block(ablkcipher_req* req) {
    unsigned long mask = crypto_ablkcipher_reqtfm(req)->base.alg->align_mask;
    unsigned long p = reinterpret_cast<unsigned long>(ablkcipher_request_ctx(req));
    return reinterpret_cast<u8*>((p + mask) & ~mask);
}

// Lies behind the counter block, rounded up to CRYPTO_MINALIGN. Both positions are recomputed from
// the request, so no pointer is stored.
ablkcipher_req* child_req(ablkcipher_req* req) {
    return reinterpret_cast<ablkcipher_req*>(
        (reinterpret_cast<unsigned long>(counter_block(req) + 16) + CRYPTO_MINALIGN - 1) & ~(CRYPTO_MINALIGN - 1UL));
}

int crypto_rfc3686_setkey(crypto_ablkcipher* parent, const u8* key, unsigned keylen) {
    rfc3686_ctx* ctx = rctx_of(parent);
    // The nonce is the tail of the key: 20 bytes are a 16-byte cipher key and 4 nonce bytes.
    // Without this check the subtraction would wrap.
    if (keylen < kNonce) return -EINVAL;
    keylen -= kNonce;
    memcpy(ctx->nonce, key + keylen, kNonce);
    crypto_tfm* child = &ctx->child->base;
    // Request flags go down to the child before its setkey, and its result flags come back up
    // afterwards, so the caller sees why a key was refused.
    child->flags = (child->flags & ~CRYPTO_TFM_REQ_MASK) | (parent->base.flags & CRYPTO_TFM_REQ_MASK);
    int err = crypto_ablkcipher_setkey(ctx->child, key, keylen);
    parent->base.flags |= child->flags & CRYPTO_TFM_RES_MASK;
    return err;
}

int crypto_rfc3686_crypt(ablkcipher_req* req) {
    rfc3686_ctx* ctx = rctx_of(crypto_ablkcipher_reqtfm(req));
    u8* iv = counter_block(req);
    memcpy(iv, ctx->nonce, kNonce);
    memcpy(iv + kNonce, req->info, kIv);
    // Fills bytes 12 to 15 with 00 00 00 01, after the nonce in 0 to 3 and the IV in 4 to 11.
    store_be32(iv + kNonce + kIv, 1);
    ablkcipher_req* sub = child_req(req);
    ablkcipher_request_set_tfm(sub, ctx->child);
    // Nothing remains to be done after the child, so its request carries the caller's completion
    // and data directly. The counter block lives in the request context because an asynchronous
    // child may use it after this function returns.
    ablkcipher_request_set_callback(sub, req->base.flags, req->base.complete, req->base.data);
    ablkcipher_request_set_crypt(sub, req->src, req->dst, req->nbytes, iv);
    return crypto_ablkcipher_encrypt(sub);
}

int crypto_rfc3686_init_tfm(crypto_tfm* tfm) {
    crypto_tmpl_instance* inst = crypto_tfm_alg_instance(tfm);
    auto* spawn = static_cast<crypto_spawn*>(crypto_instance_ctx(inst));
    crypto_tfm* child = crypto_spawn_tfm(spawn, CRYPTO_ALG_TYPE_BLKCIPHER, CRYPTO_ALG_TYPE_BLKCIPHER_MASK);
    if (IS_ERR(child)) return PTR_ERR(child);
    auto* cipher = reinterpret_cast<crypto_ablkcipher*>(child);
    rctx_of(reinterpret_cast<crypto_ablkcipher*>(tfm))->child = cipher;
    unsigned long align = tfm->alg->align_mask & ~(CRYPTO_MINALIGN - 1);
    tfm->ops.ablkcipher.reqsize = align + 2 * CRYPTO_MINALIGN + CRYPTO_MINALIGN + crypto_ablkcipher_reqsize(cipher);
    return 0;
}

void crypto_rfc3686_exit_tfm(crypto_tfm* tfm) {
    crypto_free_ablkcipher(rctx_of(reinterpret_cast<crypto_ablkcipher*>(tfm))->child);
}


crypto_tmpl_instance* crypto_rfc3686_alloc(tmpl_attr** tb) {
    crypto_tmpl_instance* inst = crypto_wrap_instance(tb, CRYPTO_ALG_TYPE_BLKCIPHER, crypto_grab_skcipher);
    if (IS_ERR(inst)) return inst;
    crypto_spawn* spawn = instance_spawn(inst);
    int err;
    crypto_alg* alg = spawn->alg;
    // The two cipher types keep these values in different members of ops, so the type decides
    // which one to read.
    u32 ivsize = alg->type == &crypto_blkcipher_type ? alg->ops.blkcipher.ivsize : alg->ops.ablkcipher.ivsize;
    u32 min = alg->type == &crypto_blkcipher_type ? alg->ops.blkcipher.min_keysize : alg->ops.ablkcipher.min_keysize;
    u32 max = alg->type == &crypto_blkcipher_type ? alg->ops.blkcipher.max_keysize : alg->ops.ablkcipher.max_keysize;
    err = -EINVAL;
    // The child must take the 16-byte counter block built per request and behave as a stream
    // cipher.
    if (ivsize != 16 || alg->blocksize != 1) goto err_drop;
    err = crypto_inst_setname(&inst->alg, "rfc3686", alg);
    if (err) goto err_drop;
    inst->alg.priority = alg->priority;
    inst->alg.blocksize = 1;
    inst->alg.align_mask = alg->align_mask;
    // The instance is asynchronous exactly when its child is.
    inst->alg.flags = CRYPTO_ALG_TYPE_ABLKCIPHER | (alg->flags & CRYPTO_ALG_ASYNC);
    inst->alg.type = &crypto_ablkcipher_type;
    inst->alg.ops.ablkcipher = {.setkey = crypto_rfc3686_setkey,
                                .encrypt = crypto_rfc3686_crypt,
                                .decrypt = crypto_rfc3686_crypt,
                                .geniv = "seqiv",
                                .min_keysize = min + kNonce,
                                .max_keysize = max + kNonce,
                                .ivsize = kIv};
    inst->alg.ctxsize = sizeof(rfc3686_ctx);
    inst->alg.init = crypto_rfc3686_init_tfm;
    inst->alg.exit = crypto_rfc3686_exit_tfm;
    return inst;

err_drop:
    // The instance already holds its spawn here, so both are released together.
    crypto_free_spawn_instance(inst);
    return ERR_PTR<crypto_tmpl_instance>(err);
}

constinit crypto_template rfc3686_tmpl = {
    .alloc = crypto_rfc3686_alloc, .free = crypto_free_spawn_instance, .name = "rfc3686"};

}  // namespace

int __init crypto_ctr_module_init() {
    int err = crypto_register_template(&tmpl);
    if (err) return err;
    err = crypto_register_template(&rfc3686_tmpl);
    // Undoes the first registration, so a failed init leaves no template behind.
    if (err) crypto_unregister_template(&tmpl);
    return err;
}
