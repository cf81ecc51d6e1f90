// The "eseqiv" template over block ciphers whose IV is one block: the
// request's sequence number, as a block, is encrypted in front of the
// payload with a random per-transform salt as the IV; the first output block
// is the generated IV and the payload is chained from it. Requests run
// without the lock, so one transform serves several at once.
#include <ulvek/init.h>
#include <ulvek/mm.h>
#include <ulvek/scatterlist.h>

#include "geniv.h"

namespace {

// The request's context: the child's source and destination lists (the IV
// block, then the caller's list), room for a temporary aligned IV block,
// and at reqoff the child request.
struct eseqiv_req_ctx {
    scatterlist src[2];
    scatterlist dst[2];
    u8 tail[];
};

// The offset of the child request in the context, kept after the salt.
u32* reqoff_of(crypto_ablkcipher* tfm) {
    unsigned ivsize = crypto_ablkcipher_ivsize(tfm);
    return reinterpret_cast<u32*>(geniv::state_of(tfm)->random + ((ivsize + 3) & ~3u));
}

u8* sg_data(scatterlist* sg) { return static_cast<u8*>(page_address(sg_page(sg))) + sg->data_offset; }

void set_entry(scatterlist* sg, void* buf, unsigned len) {
    sg_set_page(sg, virt_to_page(buf), len, static_cast<u32>(reinterpret_cast<unsigned long>(buf) & (PAGE_SIZE - 1)));
}

// Two entries: the IV block, then the caller's list (the caller's first
// entry folded into the block's when it begins right behind it).
void build_list(scatterlist* two, u8* ivblock, unsigned ivsize, scatterlist* caller) {
    sg_init_table(two, 2);
    set_entry(&two[0], ivblock, ivsize);
    if (sg_data(caller) == ivblock + ivsize) {
        two[0].data_len += caller->data_len;
        caller = sg_is_last(caller) ? nullptr : sg_next(caller);
    }
    if (caller)
        sg_chain(two, 2, caller);
    else
        sg_mark_end(&two[0]);
}

void eseqiv_complete2(skcipher_givcrypt_req* req) {
    crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
    auto* rctx = static_cast<eseqiv_req_ctx*>(ablkcipher_request_ctx(&req->creq));
    unsigned long mask = geniv->base.alg->align_mask;
    u8* ivblock = reinterpret_cast<u8*>((reinterpret_cast<unsigned long>(rctx->tail) + mask) & ~mask);
    memcpy(req->giv, ivblock, crypto_ablkcipher_ivsize(geniv));
}

void eseqiv_complete(crypto_request* base, int err) {
    auto* req = static_cast<skcipher_givcrypt_req*>(base->data);
    // EINPROGRESS only says that a backlogged request has started: the
    // caller hears of it, the IV comes with the final result.
    if (!err) eseqiv_complete2(req);
    req->creq.base.complete(&req->creq.base, err);
}

int eseqiv_givencrypt(skcipher_givcrypt_req* req) {
    crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
    auto* rctx = static_cast<eseqiv_req_ctx*>(ablkcipher_request_ctx(&req->creq));
    ablkcipher_req* subreq = geniv::child_request(req, 0, *reqoff_of(geniv));
    unsigned ivsize = crypto_ablkcipher_ivsize(geniv);
    unsigned long mask = geniv->base.alg->align_mask;
    u8* giv = req->giv;
    u8* vsrc = sg_data(req->creq.src);
    u8* vdst = sg_data(req->creq.dst);

    u8* ivblock = giv;
    bool temporary = vsrc != giv + ivsize && vdst != giv + ivsize;
    if (temporary) {
        ivblock = reinterpret_cast<u8*>((reinterpret_cast<unsigned long>(rctx->tail) + mask) & ~mask);
        subreq->base.complete = eseqiv_complete;
        subreq->base.data = req;
    }
    build_list(rctx->src, ivblock, ivsize, req->creq.src);
    scatterlist* dst = rctx->src;
    if (req->creq.src != req->creq.dst) {
        build_list(rctx->dst, ivblock, ivsize, req->creq.dst);
        dst = rctx->dst;
    }
    ablkcipher_request_set_crypt(subreq, rctx->src, dst, ivsize + req->creq.nbytes, req->creq.info);

    memcpy(req->creq.info, geniv::state_of(geniv)->random, ivsize);
    // The sequence block: zeros, then the big-endian number (its first
    // ivsize bytes when the block is shorter than 8).
    u8 seq[8];
    for (int i = 0; i < 8; i++) seq[7 - i] = static_cast<u8>(req->seq >> (8 * i));
    if (ivsize > 8) {
        memset(ivblock, 0, ivsize - 8);
        memcpy(ivblock + ivsize - 8, seq, 8);
    } else {
        memcpy(ivblock, seq, ivsize);
    }

    int err = crypto_ablkcipher_encrypt(subreq);
    if (err) return err;
    if (temporary) eseqiv_complete2(req);
    return 0;
}

int eseqiv_givencrypt_first(skcipher_givcrypt_req* req) {
    return geniv::first_request(req, eseqiv_givencrypt_first, eseqiv_givencrypt);
}

int eseqiv_init(crypto_tfm* tfm) {
    auto* geniv = reinterpret_cast<crypto_ablkcipher*>(tfm);
    unsigned ivsize = crypto_ablkcipher_ivsize(geniv);
    unsigned long mask = tfm->alg->align_mask;
    // The child request starts on a context boundary behind the lists and
    // an aligned IV block.
    unsigned base = sizeof(eseqiv_req_ctx);
    unsigned reqoff = (base + static_cast<unsigned>(mask) + ivsize + CRYPTO_MINALIGN - 1) & ~(CRYPTO_MINALIGN - 1);
    *reqoff_of(geniv) = reqoff;
    int err = geniv::init_tfm(tfm);
    // The child request and its own context follow at reqoff.
    tfm->ops.ablkcipher.reqsize += reqoff;
    return err;
}

crypto_tmpl_instance* eseqiv_alloc(tmpl_attr** tb);

constinit crypto_template tmpl = {.alloc = eseqiv_alloc, .free = geniv::free, .name = "eseqiv"};

crypto_tmpl_instance* eseqiv_alloc(tmpl_attr** tb) {
    crypto_tmpl_instance* inst = geniv::alloc(&tmpl, tb, eseqiv_givencrypt_first, 1);
    if (IS_ERR(inst)) return inst;
    if (inst->alg.ops.ablkcipher.ivsize != inst->alg.blocksize) {
        geniv::free(inst);
        return ERR_PTR<crypto_tmpl_instance>(-EINVAL);
    }
    inst->alg.init = eseqiv_init;
    inst->alg.ctxsize += 4 + sizeof(u32);
    return inst;
}

}  // namespace

int __init eseqiv_module_init() { return crypto_register_template(&tmpl); }
