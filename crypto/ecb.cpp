// The "ecb" template: each block enciphered on its own by a single-block
// cipher, over scatter lists.
#include <ulvek/init.h>
#include <ulvek/slab.h>

#include "internal.h"
#include "template_cipher.h"

namespace {

// Walks the source and destination lists in mapped steps and passes each block to the child
// cipher's single-block routine, with nothing carried from one block to the next. crypto_ecb_alloc
// installs the two instantiations in each instance, so the direction is fixed at compile time.
template <bool Encrypt>
int crypto_ecb_crypt(blkcipher_call* desc, scatterlist* dst, scatterlist* src, unsigned nbytes) {
    crypto_cipher* child = template_cipher::child(&desc->tfm->base);
    crypto_tfm* ctfm = crypto_cipher_tfm(child);
    auto fn = Encrypt ? ctfm->alg->ops.cipher.encrypt : ctfm->alg->ops.cipher.decrypt;
    unsigned bsize = ctfm->alg->blocksize;
    blkcipher_walk walk;
    blkcipher_walk_init(&walk, dst, src, nbytes);
    int err = blkcipher_walk_virt(desc, &walk);
    while ((nbytes = walk.nbytes)) {
        u8* wsrc = walk.src.virt.addr;
        u8* wdst = walk.dst.virt.addr;
        // The subtraction is unsigned, so a step must start with at least one whole block. With
        // 8-byte blocks and a step of 20, two blocks are processed and the remaining 4 bytes are
        // reported to blkcipher_walk_done.
        do {
            fn(ctfm, wdst, wsrc);
            wsrc += bsize;
            wdst += bsize;
        } while ((nbytes -= bsize) >= bsize);
        err = blkcipher_walk_done(desc, &walk, nbytes);
    }
    return err;
}

crypto_tmpl_instance* crypto_ecb_alloc(tmpl_attr** tb) {
    crypto_tmpl_instance* inst = template_cipher::alloc(tb, "ecb");
    if (IS_ERR(inst)) return inst;
    blkcipher_alg_ops& ops = inst->alg.ops.blkcipher;
    ops.encrypt = crypto_ecb_crypt<true>;
    ops.decrypt = crypto_ecb_crypt<false>;
    return inst;
}

constinit crypto_template tmpl = {.alloc = crypto_ecb_alloc, .free = template_cipher::free, .name = "ecb"};

}  // namespace

int __init crypto_ecb_module_init() { return crypto_register_template(&tmpl); }
