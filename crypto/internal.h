// What the crypto API's own files share: the registry's inner operations.
#pragma once

#include <ulvek/crypto.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

// The block-cipher walks' buffers: p aligned up to mask + 1, and where a
// span of len bytes from start goes so that it stays in one page.
inline u8* walk_align_ptr(u8* p, unsigned long mask) {
    return reinterpret_cast<u8*>((reinterpret_cast<unsigned long>(p) + mask) & ~mask);
}
inline u8* walk_spot(u8* start, unsigned len) {
    unsigned long end_page = (reinterpret_cast<unsigned long>(start) + len - 1) & ~4095UL;
    unsigned long s = reinterpret_cast<unsigned long>(start);
    return reinterpret_cast<u8*>(s > end_page ? s : end_page);
}
// After a step of either walk: both positions completed, then true while
// data is left for the next step (with a reschedule first when the caller
// may sleep).
template <typename Walk>
bool walk_step_over(Walk* walk, unsigned remaining, u32 flags) {
    scatterwalk_done(&walk->in, 0, remaining);
    scatterwalk_done(&walk->out, 1, remaining);
    walk->total = walk->nbytes = remaining;
    if (!remaining) return false;
    if (flags & CRYPTO_TFM_REQ_MAY_SLEEP) cond_resched();
    return true;
}
// Bytes for an aligned IV copy behind room for two bounce blocks of bs.
inline unsigned walk_iv_buffer_size(unsigned bs, unsigned ivsize, unsigned alignmask) {
    unsigned aligned_bs = (bs + alignmask) & ~alignmask;
    return aligned_bs * 2 + ivsize + (aligned_bs > ivsize ? aligned_bs : ivsize) - (alignmask + 1) +
           (alignmask & ~(CRYPTO_MINALIGN - 1));
}
// Where that copy goes in the buffer.
inline u8* walk_iv_spot(u8* buffer, unsigned bs, unsigned ivsize, unsigned alignmask) {
    unsigned aligned_bs = (bs + alignmask) & ~alignmask;
    u8* iv = walk_align_ptr(buffer, alignmask);
    iv = walk_spot(iv, bs) + aligned_bs;
    iv = walk_spot(iv, bs) + aligned_bs;
    return walk_spot(iv, ivsize);
}

extern "C" {
crypto_alg* __crypto_alg_lookup(const char* name, u32 type, u32 mask);
}

// The hash walk over a legacy computation's scatter list.
int crypto_hash_walk_first_compat(hash_compat_desc* hdesc, crypto_hash_walk* walk, scatterlist* sg, unsigned len);
// The legacy hash interface's set-up of a bare transform.
int crypto_init_shash_ops_compat(crypto_tfm* tfm, u32 type, u32 mask);

// A report record's name field: the name up to and including its NUL, at
// most the field's size, the rest left as the caller zeroed it (no stack
// bytes reach the message).
static inline void crypto_report_name(char (&field)[CRYPTO_REPORT_NAME], const char* name) {
    strncpy(field, name, CRYPTO_REPORT_NAME);
}
// Appends a report record as one attribute.
int crypto_report_put(skbuff* skb, int attrtype, const void* record, int len);
// The block-cipher record, shared by the three block-cipher kinds.
int crypto_skcipher_report(skbuff* skb, const char* type, const char* geniv, u32 blocksize, u32 min_keysize,
                           u32 max_keysize, u32 ivsize);
// The hash record, shared by the synchronous and asynchronous kinds.
int crypto_hash_report(skbuff* skb, const char* type, u32 blocksize, u32 digestsize);

static inline bool crypto_is_larval(const crypto_alg* alg) { return alg->flags & CRYPTO_ALG_LARVAL; }
static inline bool crypto_is_dead(const crypto_alg* alg) { return alg->flags & CRYPTO_ALG_DEAD; }
static inline bool crypto_is_moribund(const crypto_alg* alg) {
    return alg->flags & (CRYPTO_ALG_DEAD | CRYPTO_ALG_DYING);
}
static inline bool crypto_is_test_larval(const crypto_larval* larval) { return larval->alg.driver[0]; }

static inline crypto_alg* crypto_alg_get(crypto_alg* alg) {
    atomic_inc(&alg->refcnt);
    return alg;
}
static inline void crypto_alg_put(crypto_alg* alg) {
    if (atomic_dec_and_test(&alg->refcnt) && alg->destroy) alg->destroy(alg);
}

// Runs setkey(copy) on a copy of the key at an address aligned to mask,
// then wipes and frees the copy.
template <typename Fn>
int setkey_aligned_copy(unsigned long mask, const u8* key, unsigned keylen, gfp_t gfp, Fn setkey) {
    auto* buffer = static_cast<u8*>(kmalloc(keylen + mask, gfp));
    if (!buffer) return -ENOMEM;
    u8* aligned = reinterpret_cast<u8*>((reinterpret_cast<unsigned long>(buffer) + mask) & ~mask);
    memcpy(aligned, key, keylen);
    int ret = setkey(aligned);
    memzero_explicit(aligned, keylen);
    kfree(buffer);
    return ret;
}

// The asynchronous view of a synchronous block cipher.
int blkcipher_async_setkey(crypto_ablkcipher* tfm, const u8* key, unsigned keylen);
int blkcipher_async_encrypt(ablkcipher_req* req);
int blkcipher_async_decrypt(ablkcipher_req* req);

// Names an instance "tmpl(alg)" for both names; ENAMETOOLONG when either
// does not fit.
int crypto_inst_setname(crypto_alg* inst, const char* tmpl_name, const crypto_alg* alg);

// ---- Instances over one algorithm ----

static inline crypto_spawn* instance_spawn(crypto_tmpl_instance* inst) {
    return static_cast<crypto_spawn*>(crypto_instance_ctx(inst));
}
// Drops the instance's one spawn and frees it.
void crypto_free_spawn_instance(crypto_tmpl_instance* inst);

// Whether a template's type attribute demands a synchronous algorithm.
static inline bool attr_wants_sync(const tmpl_attr_type* algt) {
    return (algt->mask & CRYPTO_ALG_ASYNC) && !(algt->type & CRYPTO_ALG_ASYNC);
}

// The start of an instance wrapping one algorithm: checks the type
// attribute against `kind`, allocates the instance with one spawn and binds
// it with grab(spawn, name, type, mask) to the algorithm the attributes
// name (a synchronous one when the attribute demands it).
crypto_tmpl_instance* crypto_wrap_instance(tmpl_attr** tb, u32 kind,
                                           int (*grab)(crypto_spawn*, const char*, u32, u32));

// The start of a generator instance: checks the type attribute against
// `want` and binds the instance's spawn by a plain lookup with type and
// mask (never the algorithm's default generator, whose construction may
// be what called). *algt is the attribute.
crypto_tmpl_instance* geniv_instance_start(tmpl_attr** tb, u32 want, u32 type, u32 mask, tmpl_attr_type** algt);
// A generator instance's names: as the default generator (the attribute's
// mask has CRYPTO_ALG_GENIV) it takes alg's names, and must be alg's geniv
// (else mismatch_err); otherwise "tmpl(alg)".
int geniv_instance_name(crypto_tmpl_instance* inst, const crypto_template* tmpl, const crypto_alg* alg,
                        const tmpl_attr_type* algt, const char* geniv, int mismatch_err);

// Installs a transform's asynchronous block-cipher view.
void ablkcipher_view_init(crypto_tfm* tfm, int (*setkey)(crypto_ablkcipher*, const u8*, unsigned),
                          int (*encrypt)(ablkcipher_req*), int (*decrypt)(ablkcipher_req*), u32 ivsize);

// Builds alg's default generator instance through the template geniv,
// under a larval of the given type and mask that keeps concurrent lookups
// waiting. Drops the caller's reference on alg; the result is always an
// error: EAGAIN when the instance (this one or another task's) is in
// place, so that the caller looks again.
crypto_alg* crypto_geniv_default(crypto_alg* alg, const char* geniv, u32 larval_type, u32 larval_mask, u32 type,
                                 u32 mask);

// The generic algorithms and templates in start-up order.
void crypto_generic_algs_init();

// Byte-order access to possibly unaligned buffers.
static inline u32 load_be32(const u8* p) {
    return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}
static inline void store_be32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}
static inline u32 load_le32(const u8* p) {
    return static_cast<u32>(p[3]) << 24 | static_cast<u32>(p[2]) << 16 | static_cast<u32>(p[1]) << 8 | p[0];
}
static inline void store_le32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}
static inline void store_be64(u8* p, u64 v) {
    store_be32(p, static_cast<u32>(v >> 32));
    store_be32(p + 4, static_cast<u32>(v));
}
static inline u32 ror32(u32 w, unsigned s) { return (w >> (s & 31)) | (w << ((-s) & 31)); }
