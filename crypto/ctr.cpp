// The "ctr" template: counter mode over a single-block cipher, a stream
// cipher whose IV is the big-endian counter block.
#include <ulvek/init.h>

#include "internal.h"
#include "template_cipher.h"

namespace {

int crypto_ctr_crypt(blkcipher_call* desc, scatterlist* dst, scatterlist* src, unsigned nbytes) {
    crypto_cipher* child = template_cipher::child(&desc->tfm->base);
    crypto_tfm* ctfm = crypto_cipher_tfm(child);
    auto encrypt = ctfm->alg->ops.cipher.encrypt;
    unsigned bsize = ctfm->alg->blocksize;
    unsigned long mask = ctfm->alg->align_mask;
    u8 tmp_buf[CRYPTO_MAX_SIZE + 16];
    u8* keystream = reinterpret_cast<u8*>((reinterpret_cast<unsigned long>(tmp_buf) + mask) & ~mask);

    blkcipher_walk walk;
    blkcipher_walk_init(&walk, dst, src, nbytes);
    int err = blkcipher_walk_virt_block(desc, &walk, bsize);
    while (walk.nbytes >= bsize) {
        u8* ctr = walk.iv;
        u8* wsrc = walk.src.virt.addr;
        u8* wdst = walk.dst.virt.addr;
        unsigned n = walk.nbytes;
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
        err = blkcipher_walk_done(desc, &walk, n);
    }
    if (walk.nbytes) {
        // The final partial block.
        u8* ctr = walk.iv;
        unsigned n = walk.nbytes;
        crypto_cipher_encrypt_one(child, keystream, ctr);
        crypto_xor(keystream, walk.src.virt.addr, n);
        memcpy(walk.dst.virt.addr, keystream, n);
        crypto_inc(ctr, bsize);
        err = blkcipher_walk_done(desc, &walk, 0);
    }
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
    a.ops.blkcipher.ivsize = a.blocksize;
    a.ops.blkcipher.geniv = "chainiv";
    a.ops.blkcipher.encrypt = crypto_ctr_crypt;
    a.ops.blkcipher.decrypt = crypto_ctr_crypt;
    a.blocksize = 1;
    a.align_mask |= 3;
    return inst;
}

constinit crypto_template tmpl = {.alloc = crypto_ctr_alloc, .free = template_cipher::free, .name = "ctr"};

}  // namespace

int __init crypto_ctr_module_init() { return crypto_register_template(&tmpl); }
