// The "cmac" template (RFC 4493, NIST SP 800-38B) over a single-block
// cipher with 8- or 16-byte blocks. The last block of a message is always
// held back until final, which chooses the subkey.
#include <ulvek/init.h>
#include <ulvek/slab.h>

#include "internal.h"

namespace {

// Computes a MAC by CBC chaining over a child cipher. Creating an instance binds the template to a
// cipher, and setting a key derives two subkeys that are stored behind the transform's context. A
// computation's descriptor holds a byte count followed by two block-sized areas, the held input
// and the chaining value. Data goes from init through the updates, which encrypt a block only once
// later bytes are known to follow, to final, which pads if needed, mixes in a subkey and encrypts.
// The key must be set before final, which reads the subkeys.
struct cmac_tfm_ctx {
    crypto_cipher* child;
};

struct cmac_desc_ctx {
    // Ranges from 0 to the block size inclusive; the upper end means a complete block is waiting.
    u32 len;  // bytes held in odds
};

// The alignment must be a power of two: align_up(13, 8) is 20 & ~7 = 16, and an aligned value
// stays as it is.
unsigned long align_up(unsigned long v, unsigned long a) { return (v + a - 1) & ~(a - 1); }

unsigned long alignmask(crypto_shash* tfm) { return tfm->base.alg->align_mask; }

cmac_tfm_ctx* tctx_of(crypto_shash* tfm) { return static_cast<cmac_tfm_ctx*>(crypto_shash_ctx(tfm)); }

// K1 then K2.
u8* consts_of(crypto_shash* tfm) {
    // The address is aligned, not the offset, so the gap depends on where the context lies;
    // ctxsize reserves up to mask bytes for it.
    return reinterpret_cast<u8*>(
        align_up(reinterpret_cast<unsigned long>(tctx_of(tfm) + 1), alignmask(tfm) + 1));
}

u8* odds_of(shash_op_desc* desc) {
    auto* ctx = static_cast<cmac_desc_ctx*>(shash_desc_ctx(desc));
    return reinterpret_cast<u8*>(align_up(reinterpret_cast<unsigned long>(ctx + 1), alignmask(desc->tfm) + 1));
}

// Doubling in GF(2^n): a big-endian shift left by one, folding the carry
// back in with the field's constant.
void gf_double(u8* dst, const u8* src, unsigned bs) {
    u8 rb = bs == 16 ? 0x87 : 0x1b;
    // Read before any write, so dst may equal src. With 8-byte blocks, 80 00 .. 00 01 shifts to 00
    // .. 00 02, and the carry makes the last byte 02 ^ 1b = 19.
    u8 carry = src[0] >> 7;
    for (unsigned i = 0; i + 1 < bs; i++) dst[i] = static_cast<u8>(src[i] << 1 | src[i + 1] >> 7);
    dst[bs - 1] = static_cast<u8>(src[bs - 1] << 1);
    if (carry) dst[bs - 1] ^= rb;
}

int crypto_cmac_digest_setkey(crypto_shash* parent, const u8* inkey, unsigned keylen) {
    cmac_tfm_ctx* ctx = tctx_of(parent);
    unsigned bs = crypto_shash_blocksize(parent);
    u8* consts = consts_of(parent);
    int err = crypto_cipher_setkey(ctx->child, inkey, keylen);
    if (err) return err;
    u8 L[16] = {};
    crypto_cipher_encrypt_one(ctx->child, L, L);
    // K2 is K1 doubled once more, so K1 has to be computed first.
    gf_double(consts, L, bs);
    gf_double(consts + bs, consts, bs);
    // L yields both subkeys, so it must not stay behind on the stack.
    memzero_explicit(L, sizeof(L));
    return 0;
}

int crypto_cmac_digest_init(shash_op_desc* desc) {
    unsigned bs = crypto_shash_blocksize(desc->tfm);
    static_cast<cmac_desc_ctx*>(shash_desc_ctx(desc))->len = 0;
    // Only the chaining value needs clearing; final pads the held input from len onwards.
    memset(odds_of(desc) + bs, 0, bs);
    return 0;
}

int crypto_cmac_digest_update(shash_op_desc* desc, const u8* p, unsigned len) {
    crypto_shash* parent = desc->tfm;
    crypto_cipher* tfm = tctx_of(parent)->child;
    auto* ctx = static_cast<cmac_desc_ctx*>(shash_desc_ctx(desc));
    unsigned bs = crypto_shash_blocksize(parent);
    u8* odds = odds_of(desc);
    u8* prev = odds + bs;
    // A block that has just become full also stops here, since it may be the last.
    if (ctx->len + len <= bs) {
        memcpy(odds + ctx->len, p, len);
        ctx->len += len;
        return 0;
    }
    // More than fill bytes remain, so some are left for final. With 16-byte blocks and nothing
    // held, 40 bytes split into 16 here, 16 in the loop and 8 held; 32 bytes skip the loop and
    // leave 16 held.
    unsigned fill = bs - ctx->len;
    memcpy(odds + ctx->len, p, fill);
    len -= fill;
    p += fill;
    crypto_xor(prev, odds, bs);
    crypto_cipher_encrypt_one(tfm, prev, prev);
    // Keep the last block (whole or not) for final.
    while (len > bs) {
        crypto_xor(prev, p, bs);
        crypto_cipher_encrypt_one(tfm, prev, prev);
        p += bs;
        len -= bs;
    }
    memcpy(odds, p, len);
    ctx->len = len;
    return 0;
}

int crypto_cmac_digest_final(shash_op_desc* desc, u8* out) {
    crypto_shash* parent = desc->tfm;
    crypto_cipher* tfm = tctx_of(parent)->child;
    auto* ctx = static_cast<cmac_desc_ctx*>(shash_desc_ctx(desc));
    unsigned bs = crypto_shash_blocksize(parent);
    u8* consts = consts_of(parent);
    u8* odds = odds_of(desc);
    u8* prev = odds + bs;
    // Offset 0 selects K1 for a whole last block. A short one, the empty message included, is
    // padded and takes K2.
    unsigned offset = 0;
    if (ctx->len != bs) {
        odds[ctx->len] = 0x80;
        memset(odds + ctx->len + 1, 0, bs - ctx->len - 1);
        offset = bs;
    }
    crypto_xor(prev, odds, bs);
    crypto_xor(prev, consts + offset, bs);
    crypto_cipher_encrypt_one(tfm, out, prev);
    return 0;
}

int cmac_init_tfm(crypto_tfm* tfm) {
    crypto_tmpl_instance* inst = crypto_tfm_alg_instance(tfm);
    auto* spawn = static_cast<crypto_spawn*>(crypto_instance_ctx(inst));
    crypto_tfm* cipher = crypto_spawn_tfm(spawn, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(cipher)) return PTR_ERR(cipher);
    static_cast<cmac_tfm_ctx*>(crypto_tfm_ctx(tfm))->child = reinterpret_cast<crypto_cipher*>(cipher);
    return 0;
}

void cmac_exit_tfm(crypto_tfm* tfm) {
    crypto_free_cipher(static_cast<cmac_tfm_ctx*>(crypto_tfm_ctx(tfm))->child);
}

int cmac_create(crypto_template* tmpl, tmpl_attr** tb) {
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH);
    if (err) return err;
    // The reference taken here is dropped by crypto_mod_put at the end, on success and failure
    // alike.
    crypto_alg* alg = crypto_attr_alg(tb[1], CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(alg)) return PTR_ERR(alg);
    unsigned bs = alg->blocksize;
    err = -EINVAL;
    if (bs == 8 || bs == 16) {
        void* block = crypto_alloc_instance2("cmac", alg, __builtin_offsetof(sync_hash_alg, base));
        err = PTR_ERR(block);
        if (!IS_ERR(block)) {
            auto* inst_alg = static_cast<sync_hash_alg*>(block);
            auto* inst = container_of(&inst_alg->base, crypto_tmpl_instance, alg);
            err = crypto_init_spawn(static_cast<crypto_spawn*>(crypto_instance_ctx(inst)), alg, inst,
                                    CRYPTO_ALG_TYPE_MASK);
            if (err) {
                kfree(block);
            } else {
                // At least 4-byte alignment: a cipher mask of 0 becomes 3, while 15 stays 15.
                unsigned long mask = alg->align_mask | 3;
                crypto_alg& a = inst_alg->base;
                a.align_mask = mask;
                a.priority = alg->priority;
                a.blocksize = bs;
                inst_alg->digestsize = bs;
                // Covers the count, both blocks and the bytes odds_of may skip to align them.
                inst_alg->descsize = align_up(sizeof(cmac_desc_ctx), CRYPTO_MINALIGN) +
                                     (mask & ~(CRYPTO_MINALIGN - 1)) + bs * 2 + mask;
                a.ctxsize = align_up(sizeof(cmac_tfm_ctx), mask + 1) + bs * 2 + mask;
                a.init = cmac_init_tfm;
                a.exit = cmac_exit_tfm;
                inst_alg->init = crypto_cmac_digest_init;
                inst_alg->update = crypto_cmac_digest_update;
                inst_alg->final = crypto_cmac_digest_final;
                inst_alg->setkey = crypto_cmac_digest_setkey;
                err = shash_register_instance(tmpl, inst);
                if (err) shash_free_instance(inst);
            }
        }
    }
    crypto_mod_put(alg);
    return err;
}

constinit crypto_template tmpl = {.free = shash_free_instance, .create = cmac_create, .name = "cmac"};

}  // namespace

int __init crypto_cmac_module_init() { return crypto_register_template(&tmpl); }
