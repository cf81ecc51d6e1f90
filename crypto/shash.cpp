// The synchronous hash kind: digests, checksums and MACs over linear
// buffers, with defaults for the slots a provider leaves out and the
// copies that meet an implementation's alignment needs.
#include <ulvek/export.h>
#include <ulvek/printk.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>

#include "internal.h"

namespace {

// Dispatches hash calls to a provider's slots after testing the caller's pointers against the
// algorithm's align_mask, the required alignment minus one. Aligned calls go straight through;
// others are split into smaller steps or pass through an aligned stack copy. Registration first
// runs shash_prepare_alg, which bounds the sizes those stack copies rely on and fills empty slots,
// so the dispatchers call the slots without null checks.
unsigned long misaligned(const void* p, unsigned long mask) { return reinterpret_cast<unsigned long>(p) & mask; }

// Rounds up to the next multiple of mask + 1, which must be a power of two: with mask 3, 0x1001
// becomes 0x1004 and 0x1004 stays. The result can lie up to mask bytes further on, so callers make
// their arrays larger than the data.
template <typename T>
T* align_up(T* p, unsigned long mask) {
    return reinterpret_cast<T*>((reinterpret_cast<unsigned long>(p) + mask) & ~mask);
}

int shash_no_setkey(crypto_shash*, const u8*, unsigned) { return -ENOSYS; }

int shash_update_unaligned(shash_op_desc* desc, const u8* data, unsigned len) {
    sync_hash_alg* shash = crypto_shash_alg(desc->tfm);
    unsigned long mask = desc->tfm->base.alg->align_mask;
    // Only the bytes up to the next boundary are copied. With mask 3, an address ending in 1 and
    // len 10, n is 3: three bytes go through the buffer and the other 7 are hashed in place, now
    // aligned. If len is shorter than that, the second update gets length 0.
    unsigned n = mask + 1 - misaligned(data, mask);
    if (n > len) n = len;
    u8 ubuf[CRYPTO_MAX_SIZE * 2];
    u8* buf = align_up(ubuf, mask);
    memcpy(buf, data, n);
    int err = shash->update(desc, buf, n);
    memzero_explicit(buf, n);
    return err ? err : shash->update(desc, data + n, len - n);
}

int shash_final_unaligned(shash_op_desc* desc, u8* out) {
    sync_hash_alg* shash = crypto_shash_alg(desc->tfm);
    unsigned long mask = desc->tfm->base.alg->align_mask;
    unsigned ds = shash->digestsize;
    u8 ubuf[CRYPTO_MAX_SIZE * 2];
    u8* buf = align_up(ubuf, mask);
    int err = shash->final(desc, buf);
    // The caller's buffer is left alone on failure, while the stack copy is wiped either way.
    if (!err) memcpy(out, buf, ds);
    memzero_explicit(buf, ds);
    return err;
}

// Doubles as the default finup slot. It goes through the public calls, which test data and out
// separately, so only the misaligned one is copied.
int shash_finup_unaligned(shash_op_desc* desc, const u8* data, unsigned len, u8* out) {
    int err = crypto_shash_update(desc, data, len);
    return err ? err : crypto_shash_final(desc, out);
}

// Also the default digest slot; by calling crypto_shash_finup it still uses a provider's own finup
// when the pointers are aligned.
int shash_digest_unaligned(shash_op_desc* desc, const u8* data, unsigned len, u8* out) {
    int err = crypto_shash_init(desc);
    return err ? err : crypto_shash_finup(desc, data, len, out);
}

// A flat copy of the working state: a pointer kept in the context would be copied as a pointer,
// not followed.
int shash_default_export(shash_op_desc* desc, void* out) {
    memcpy(out, shash_desc_ctx(desc), desc->tfm->descsize);
    return 0;
}

int shash_default_import(shash_op_desc* desc, const void* in) {
    memcpy(shash_desc_ctx(desc), in, desc->tfm->descsize);
    return 0;
}

int shash_prepare_alg(sync_hash_alg* alg) {
    crypto_alg* base = &alg->base;
    // Checked before anything is changed, so a refused record stays as it was. The digestsize
    // limit is what lets shash_final_unaligned use a fixed stack buffer.
    if (alg->digestsize > CRYPTO_MAX_SIZE || alg->descsize > CRYPTO_MAX_SIZE || alg->statesize > CRYPTO_MAX_SIZE)
        return -EINVAL;
    base->type = &crypto_shash_type;
    base->flags = (base->flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_SHASH;
    if (!alg->finup) alg->finup = shash_finup_unaligned;
    if (!alg->digest) alg->digest = shash_digest_unaligned;
    // export_state decides for the pair: without it import_state is replaced too, so that both
    // agree on the format. The new statesize equals descsize, which has passed the limit above.
    if (!alg->export_state) {
        alg->export_state = shash_default_export;
        alg->import_state = shash_default_import;
        alg->statesize = alg->descsize;
    }
    if (!alg->setkey) alg->setkey = shash_no_setkey;
    return 0;
}

// For any other mask the size is 0, and crypto_init_shash_ops_compat refuses such a transform
// before it would store the pointer.
unsigned crypto_shash_ctxsize(crypto_alg*, u32, u32 mask) {
    // The legacy interface keeps a pointer to its descriptor.
    return (mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_HASH_MASK ? sizeof(shash_op_desc*) : 0;
}

unsigned crypto_shash_extsize(crypto_alg* alg) { return alg->ctxsize; }

// Copies descsize into the handle, where the default export and import read it.
int crypto_shash_init_tfm(crypto_tfm* tfm) {
    crypto_shash* hash = __crypto_shash_cast(tfm);
    hash->descsize = crypto_shash_alg(hash)->descsize;
    return 0;
}

void crypto_shash_show(seq_file* m, crypto_alg* alg) {
    seq_printf(m, "type         : shash\n");
    seq_printf(m, "blocksize    : %u\n", alg->blocksize);
    seq_printf(m, "digestsize   : %u\n", __crypto_shash_alg(alg)->digestsize);
}

int crypto_shash_report(skbuff* skb, crypto_alg* alg) {
    return crypto_hash_report(skb, "shash", alg->blocksize, __crypto_shash_alg(alg)->digestsize);
}

}  // namespace

const crypto_type crypto_shash_type = {
    .ctxsize = crypto_shash_ctxsize,
    .extsize = crypto_shash_extsize,
    .init = crypto_init_shash_ops_compat,
    .init_tfm = crypto_shash_init_tfm,
    .show = crypto_shash_show,
    .report = crypto_shash_report,
    .lookup = nullptr,
    .type_code = CRYPTO_ALG_TYPE_SHASH,
    .mask_clear = ~CRYPTO_ALG_TYPE_MASK,
    .mask_set = CRYPTO_ALG_TYPE_MASK,
    .header_size = CRYPTO_MINALIGN,
};

crypto_shash* crypto_alloc_shash(const char* name, u32 type, u32 mask) {
    return static_cast<crypto_shash*>(crypto_alloc_tfm(name, &crypto_shash_type, type, mask));
}
EXPORT_SYMBOL(crypto_alloc_shash);

// A misaligned key is copied with GFP_KERNEL, which may sleep, so such a call must not come from
// atomic context. Algorithms without a key return -ENOSYS.
int crypto_shash_setkey(crypto_shash* tfm, const u8* key, unsigned keylen) {
    sync_hash_alg* shash = crypto_shash_alg(tfm);
    unsigned long mask = tfm->base.alg->align_mask;
    if (misaligned(key, mask))
        return setkey_aligned_copy(mask, key, keylen, GFP_KERNEL,
                                   [&](const u8* k) { return shash->setkey(tfm, k, keylen); });
    return shash->setkey(tfm, key, keylen);
}
EXPORT_SYMBOL(crypto_shash_setkey);

int crypto_shash_update(shash_op_desc* desc, const u8* data, unsigned len) {
    if (misaligned(data, desc->tfm->base.alg->align_mask)) return shash_update_unaligned(desc, data, len);
    return crypto_shash_alg(desc->tfm)->update(desc, data, len);
}
EXPORT_SYMBOL(crypto_shash_update);

int crypto_shash_final(shash_op_desc* desc, u8* out) {
    if (misaligned(out, desc->tfm->base.alg->align_mask)) return shash_final_unaligned(desc, out);
    return crypto_shash_alg(desc->tfm)->final(desc, out);
}
EXPORT_SYMBOL(crypto_shash_final);

// One misaligned pointer is enough to give up the provider's combined operation for separate
// update and final calls.
int crypto_shash_finup(shash_op_desc* desc, const u8* data, unsigned len, u8* out) {
    unsigned long mask = desc->tfm->base.alg->align_mask;
    if (misaligned(data, mask) || misaligned(out, mask)) return shash_finup_unaligned(desc, data, len, out);
    return crypto_shash_alg(desc->tfm)->finup(desc, data, len, out);
}
EXPORT_SYMBOL(crypto_shash_finup);

int crypto_shash_digest(shash_op_desc* desc, const u8* data, unsigned len, u8* out) {
    unsigned long mask = desc->tfm->base.alg->align_mask;
    if (misaligned(data, mask) || misaligned(out, mask)) return shash_digest_unaligned(desc, data, len, out);
    return crypto_shash_alg(desc->tfm)->digest(desc, data, len, out);
}
EXPORT_SYMBOL(crypto_shash_digest);

// The record is modified and then linked by its base, so it must be writable and outlive the
// registration.
int crypto_register_shash(sync_hash_alg* alg) {
    int err = shash_prepare_alg(alg);
    return err ? err : crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL(crypto_register_shash);

int crypto_unregister_shash(sync_hash_alg* alg) { return crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL(crypto_unregister_shash);

// If entry 2 fails, entries 1 and 0 are removed again and the error is returned.
int crypto_register_shashes(sync_hash_alg* algs, int count) {
    for (int i = 0; i < count; i++) {
        int ret = crypto_register_shash(&algs[i]);
        if (ret) {
            while (--i >= 0) (void)crypto_unregister_shash(&algs[i]);
            return ret;
        }
    }
    return 0;
}
EXPORT_SYMBOL(crypto_register_shashes);

// Goes in reverse order and carries on past a failure, which is logged but not returned.
int crypto_unregister_shashes(sync_hash_alg* algs, int count) {
    for (int i = count - 1; i >= 0; --i) {
        int ret = crypto_unregister_shash(&algs[i]);
        if (ret) pr_err("Failed to unregister %s %s: %d\n", algs[i].base.driver, algs[i].base.name, ret);
    }
    return 0;
}
EXPORT_SYMBOL(crypto_unregister_shashes);

int shash_register_instance(crypto_template* tmpl, crypto_tmpl_instance* inst) {
    // The instance record is the sync_hash_alg's base.
    sync_hash_alg* alg = __crypto_shash_alg(&inst->alg);
    int err = shash_prepare_alg(alg);
    return err ? err : crypto_register_instance(tmpl, inst);
}
EXPORT_SYMBOL(shash_register_instance);

// The instance context must begin with the spawn. It is dropped first, since it goes away with the
// instance's memory. That memory starts at the enclosing sync_hash_alg, not at its base member,
// hence the container_of before kfree.
void shash_free_instance(crypto_tmpl_instance* inst) {
    crypto_drop_spawn(static_cast<crypto_spawn*>(crypto_instance_ctx(inst)));
    kfree(container_of(&inst->alg, sync_hash_alg, base));
}
EXPORT_SYMBOL(shash_free_instance);

int crypto_init_shash_spawn(crypto_spawn* spawn, sync_hash_alg* alg, crypto_tmpl_instance* inst) {
    return crypto_init_spawn2(spawn, &alg->base, inst, &crypto_shash_type);
}
EXPORT_SYMBOL(crypto_init_shash_spawn);

sync_hash_alg* shash_attr_alg(tmpl_attr* attr, u32 type, u32 mask) {
    crypto_alg* alg = crypto_attr_alg2(attr, &crypto_shash_type, type, mask);
    // An error pointer must be passed on untouched; converting it to the enclosing record would
    // shift its value and lose the code.
    return IS_ERR(alg) ? reinterpret_cast<sync_hash_alg*>(alg) : __crypto_shash_alg(alg);
}
EXPORT_SYMBOL(shash_attr_alg);
