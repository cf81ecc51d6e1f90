// What the crypto API's own files share: the registry's inner operations.
#pragma once

#include <ulvek/crypto.h>
#include <ulvek/slab.h>

extern "C" {
crypto_alg* __crypto_alg_lookup(const char* name, u32 type, u32 mask);
}

// The hash walk over a legacy computation's scatter list.
int crypto_hash_walk_first_compat(hash_compat_desc* hdesc, crypto_hash_walk* walk, scatterlist* sg, unsigned len);
// The legacy hash interface's set-up of a bare transform.
int crypto_init_shash_ops_compat(crypto_tfm* tfm, u32 type, u32 mask);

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

// Installs a transform's asynchronous block-cipher view.
void ablkcipher_view_init(crypto_tfm* tfm, int (*setkey)(crypto_ablkcipher*, const u8*, unsigned),
                          int (*encrypt)(ablkcipher_req*), int (*decrypt)(ablkcipher_req*), u32 ivsize);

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
