// The "hmac" template (RFC 2104) over any synchronous hash. setkey leaves
// the hash states after the inner and outer padded key blocks in the
// transform, so a digest never rehashes the key.
#include <ulvek/init.h>
#include <ulvek/slab.h>

#include "internal.h"

namespace {

// Computes a keyed hash by resuming saved states of an underlying hash. The transform's context
// holds the inner state, the outer state and then an hmac_ctx pointing at the child hash; a
// request's context holds the child's descriptor. hmac_setkey prepares both states, hmac_init
// imports the inner one, updates feed the child, and final or finup ends the inner hash and runs
// the outer one over its digest. hmac_create builds and registers the instance whose sizes this
// layout depends on.
constexpr u8 kIpad = 0x36;
constexpr u8 kOpad = 0x5c;

struct hmac_ctx {
    crypto_shash* hash;
};

// a must be a power of two: align_up(13, 8) is 20 with the low three bits cleared, 16.
unsigned long align_up(unsigned long v, unsigned long a) { return (v + a - 1) & ~(a - 1); }

u8* ipad_of(crypto_shash* tfm) { return static_cast<u8*>(crypto_tfm_ctx_aligned(&tfm->base)); }
u8* opad_of(crypto_shash* tfm) { return ipad_of(tfm) + crypto_shash_statesize(tfm); }
// Has to agree with the ctxsize computed in hmac_create, since the pointer's place is derived from
// the state size each time.
hmac_ctx* hctx_of(crypto_shash* tfm) {
    return reinterpret_cast<hmac_ctx*>(
        align_up(reinterpret_cast<unsigned long>(opad_of(tfm) + crypto_shash_statesize(tfm)), CRYPTO_MINALIGN));
}
shash_op_desc* inner_desc(shash_op_desc* pdesc) { return static_cast<shash_op_desc*>(shash_desc_ctx(pdesc)); }

int hmac_setkey(crypto_shash* parent, const u8* inkey, unsigned keylen) {
    crypto_shash* hash = hctx_of(parent)->hash;
    unsigned bs = crypto_shash_blocksize(parent), ds = crypto_shash_digestsize(hash);
    u8* ipad = ipad_of(parent);
    u8* opad = opad_of(parent);
    SHASH_DESC_ON_STACK(shash, hash);
    shash->flags = parent->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP;
    int err = 0;
    // A key longer than a block is replaced by its digest. With 64-byte blocks and 32-byte
    // digests, a 100-byte key becomes 32 bytes plus 32 zeros, while a 64-byte key is used as it
    // is.
    if (keylen > bs) {
        err = crypto_shash_digest(shash, inkey, keylen, ipad);
        if (err) goto out;
        keylen = ds;
    } else {
        memcpy(ipad, inkey, keylen);
    }
    memset(ipad + keylen, 0, bs - keylen);
    // Copied before the XOR, so both pads start from the same zero-filled key.
    memcpy(opad, ipad, bs);
    for (unsigned i = 0; i < bs; i++) {
        ipad[i] ^= kIpad;
        opad[i] ^= kOpad;
    }
    // Each pad is hashed and then overwritten by the exported state, so the buffers serve first as
    // key blocks and then as saved states.
    if ((err = crypto_shash_init(shash)) || (err = crypto_shash_update(shash, ipad, bs)) ||
        (err = crypto_shash_export(shash, ipad)) || (err = crypto_shash_init(shash)) ||
        (err = crypto_shash_update(shash, opad, bs)))
        goto out;
    err = crypto_shash_export(shash, opad);
out:
    memzero_explicit(shash_mem, sizeof(shash_mem));
    return err;
}

int hmac_import(shash_op_desc* pdesc, const void* in) {
    shash_op_desc* desc = inner_desc(pdesc);
    // The other operations use the inner descriptor without setting its transform, so init or
    // import must come first on every request.
    desc->tfm = hctx_of(pdesc->tfm)->hash;
    desc->flags = pdesc->flags & CRYPTO_TFM_REQ_MAY_SLEEP;
    return crypto_shash_import(desc, in);
}

int hmac_export(shash_op_desc* pdesc, void* out) {
    shash_op_desc* desc = inner_desc(pdesc);
    desc->flags = pdesc->flags & CRYPTO_TFM_REQ_MAY_SLEEP;
    return crypto_shash_export(desc, out);
}

int hmac_init(shash_op_desc* pdesc) { return hmac_import(pdesc, ipad_of(pdesc->tfm)); }

int hmac_update(shash_op_desc* pdesc, const u8* data, unsigned nbytes) {
    shash_op_desc* desc = inner_desc(pdesc);
    desc->flags = pdesc->flags & CRYPTO_TFM_REQ_MAY_SLEEP;
    return crypto_shash_update(desc, data, nbytes);
}

// The outer hash over the inner digest already in out.
int hmac_outer(shash_op_desc* pdesc, u8* out) {
    shash_op_desc* desc = inner_desc(pdesc);
    unsigned ds = crypto_shash_digestsize(pdesc->tfm);
    // Replaces the finished inner state with the saved outer one; the inner digest survives only
    // in out, which finup then reads as input and overwrites with the result.
    int err = crypto_shash_import(desc, opad_of(pdesc->tfm));
    return err ? err : crypto_shash_finup(desc, out, ds, out);
}

int hmac_final(shash_op_desc* pdesc, u8* out) {
    shash_op_desc* desc = inner_desc(pdesc);
    desc->flags = pdesc->flags & CRYPTO_TFM_REQ_MAY_SLEEP;
    int err = crypto_shash_final(desc, out);
    return err ? err : hmac_outer(pdesc, out);
}

int hmac_finup(shash_op_desc* pdesc, const u8* data, unsigned nbytes, u8* out) {
    shash_op_desc* desc = inner_desc(pdesc);
    desc->flags = pdesc->flags & CRYPTO_TFM_REQ_MAY_SLEEP;
    int err = crypto_shash_finup(desc, data, nbytes, out);
    return err ? err : hmac_outer(pdesc, out);
}

int hmac_init_tfm(crypto_tfm* tfm) {
    crypto_shash* parent = __crypto_shash_cast(tfm);
    crypto_tmpl_instance* inst = crypto_tfm_alg_instance(tfm);
    auto* spawn = static_cast<crypto_spawn*>(crypto_instance_ctx(inst));
    void* hash = crypto_spawn_tfm2(spawn);
    if (IS_ERR(hash)) return PTR_ERR(hash);
    auto* h = static_cast<crypto_shash*>(hash);
    // Uses the descriptor size of the child actually obtained; hmac_create could only use the
    // algorithm's general figure.
    parent->descsize = CRYPTO_MINALIGN + crypto_shash_descsize(h);
    hctx_of(parent)->hash = h;
    return 0;
}

void hmac_exit_tfm(crypto_tfm* tfm) { crypto_free_shash(hctx_of(__crypto_shash_cast(tfm))->hash); }

int hmac_create(crypto_template* tmpl, tmpl_attr** tb) {
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH);
    if (err) return err;
    sync_hash_alg* salg = shash_attr_alg(tb[1], 0, 0);
    if (IS_ERR(salg)) return PTR_ERR(salg);
    crypto_alg* alg = &salg->base;
    unsigned ds = salg->digestsize, ss = salg->statesize;
    err = -EINVAL;
    // hmac_setkey builds a whole key block in each state buffer and may put a digest at its start,
    // so a state must hold a block and a block must hold a digest.
    if (ds > alg->blocksize || ss < alg->blocksize) goto out_put;

    {
        void* block = crypto_alloc_instance2("hmac", alg, __builtin_offsetof(sync_hash_alg, base));
        err = PTR_ERR(block);
        if (IS_ERR(block)) goto out_put;
        auto* inst_alg = static_cast<sync_hash_alg*>(block);
        auto* inst = container_of(&inst_alg->base, crypto_tmpl_instance, alg);
        err = crypto_init_shash_spawn(static_cast<crypto_spawn*>(crypto_instance_ctx(inst)), salg, inst);
        if (err) {
            kfree(block);
            goto out_put;
        }
        crypto_alg& a = inst_alg->base;
        a.priority = alg->priority;
        a.blocksize = alg->blocksize;
        a.align_mask = alg->align_mask;
        // Rounding keeps the outer state, which directly follows the inner one, aligned as well:
        // with a mask of 3, 102 bytes become 104.
        ss = align_up(ss, alg->align_mask + 1);
        inst_alg->digestsize = ds;
        inst_alg->statesize = ss;
        inst_alg->descsize = CRYPTO_MINALIGN + salg->descsize;
        // The last term is slack for aligning the context's start; it is zero when the mask is
        // below CRYPTO_MINALIGN.
        a.ctxsize = align_up(2 * ss, CRYPTO_MINALIGN) + sizeof(hmac_ctx) + (alg->align_mask & ~(CRYPTO_MINALIGN - 1));
        a.init = hmac_init_tfm;
        a.exit = hmac_exit_tfm;
        inst_alg->init = hmac_init;
        inst_alg->update = hmac_update;
        inst_alg->final = hmac_final;
        inst_alg->finup = hmac_finup;
        inst_alg->export_state = hmac_export;
        inst_alg->import_state = hmac_import;
        inst_alg->setkey = hmac_setkey;
        err = shash_register_instance(tmpl, inst);
        if (err) shash_free_instance(inst);
    }
out_put:
    // Success passes through here too: the reference from shash_attr_alg is held only while the
    // instance is being created.
    crypto_mod_put(alg);
    return err;
}

constinit crypto_template tmpl = {.free = shash_free_instance, .create = hmac_create, .name = "hmac"};

}  // namespace

int __init hmac_module_init() { return crypto_register_template(&tmpl); }
