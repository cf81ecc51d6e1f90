// The shared body of the "ecb" and "ctr" templates.
#include <ulvek/slab.h>

#include "template_cipher.h"

namespace template_cipher {
namespace {

// Key passing: the child gets the parent's request bits and the parent the
// child's result bits.
int setkey(crypto_tfm* parent, const u8* key, unsigned keylen) {
    crypto_tfm* ctfm = crypto_cipher_tfm(child(parent));
    // The old request bits are cleared before the parent's are or-ed in, so a bit set for one key
    // does not linger for the next. The child's other flags stay.
    ctfm->flags = (ctfm->flags & ~CRYPTO_TFM_REQ_MASK) | (parent->flags & CRYPTO_TFM_REQ_MASK);
    int err = ctfm->ops.cipher.setkey(ctfm, key, keylen);
    // Copied up before err is returned, so the caller finds the child's result bits on the parent
    // even when the key is refused.
    parent->flags |= ctfm->flags & CRYPTO_TFM_RES_MASK;
    return err;
}

// Makes the child from the spawn kept in the instance's context and stores its pointer in the
// transform's own context, where child() finds it. On failure nothing is stored.
int init_tfm(crypto_tfm* tfm) {
    crypto_tmpl_instance* inst = crypto_tfm_alg_instance(tfm);
    auto* spawn = static_cast<crypto_spawn*>(crypto_instance_ctx(inst));
    crypto_tfm* cipher = crypto_spawn_tfm(spawn, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(cipher)) return PTR_ERR(cipher);
    *static_cast<crypto_cipher**>(crypto_tfm_ctx(tfm)) = reinterpret_cast<crypto_cipher*>(cipher);
    return 0;
}

void exit_tfm(crypto_tfm* tfm) { crypto_free_cipher(child(tfm)); }

}  // namespace

crypto_cipher* child(crypto_tfm* tfm) { return *static_cast<crypto_cipher**>(crypto_tfm_ctx(tfm)); }

crypto_tmpl_instance* alloc(tmpl_attr** tb, const char* name) {
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_BLKCIPHER);
    if (err) return ERR_PTR<crypto_tmpl_instance>(err);
    crypto_alg* alg = crypto_attr_alg(tb[1], CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(alg)) return reinterpret_cast<crypto_tmpl_instance*>(alg);
    crypto_tmpl_instance* inst = crypto_alloc_instance(name, alg);
    if (!IS_ERR(inst)) {
        crypto_alg& a = inst->alg;
        a.flags = CRYPTO_ALG_TYPE_BLKCIPHER;
        a.priority = alg->priority;
        a.blocksize = alg->blocksize;
        a.align_mask = alg->align_mask;
        a.type = &crypto_blkcipher_type;
        a.ops.blkcipher.min_keysize = alg->ops.cipher.min_keysize;
        a.ops.blkcipher.max_keysize = alg->ops.cipher.max_keysize;
        a.ops.blkcipher.setkey = setkey;
        // Room for exactly the one pointer that init_tfm writes and child() reads.
        a.ctxsize = sizeof(crypto_cipher*);
        a.init = init_tfm;
        a.exit = exit_tfm;
    }
    // Gives back the lookup's reference whether or not the instance was made, so alg's fields must
    // be copied before this point.
    crypto_mod_put(alg);
    return inst;
}

// The spawn lies inside inst's memory, so it has to be dropped before the kfree.
void free(crypto_tmpl_instance* inst) {
    crypto_drop_spawn(static_cast<crypto_spawn*>(crypto_instance_ctx(inst)));
    kfree(inst);
}

}  // namespace template_cipher
