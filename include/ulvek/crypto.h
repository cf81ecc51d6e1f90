// The crypto API: algorithms offered by name (ciphers, hashes, AEAD modes,
// compressors, random-number generators), the transforms users make of
// them, and what providers and templates need to register algorithms.
#pragma once

#include <asm/atomic.h>
#include <ulvek/compiler.h>
#include <ulvek/completion.h>
#include <ulvek/err.h>
#include <ulvek/list.h>
#include <ulvek/notifier.h>
#include <ulvek/rwsem.h>
#include <ulvek/string.h>
#include <ulvek/types.h>

struct crypto_tfm;
struct crypto_type;
struct crypto_template;
struct crypto_tmpl_instance;
struct module;
struct scatterlist;
struct seq_file;
struct skbuff;
struct workqueue;

// Algorithm flags: the kind in the low four bits, then state bits.
constexpr u32 CRYPTO_ALG_TYPE_MASK = 0xf;
constexpr u32 CRYPTO_ALG_TYPE_CIPHER = 0x1;
constexpr u32 CRYPTO_ALG_TYPE_COMPRESS = 0x2;
constexpr u32 CRYPTO_ALG_TYPE_AEAD = 0x3;
constexpr u32 CRYPTO_ALG_TYPE_BLKCIPHER = 0x4;
constexpr u32 CRYPTO_ALG_TYPE_ABLKCIPHER = 0x5;
constexpr u32 CRYPTO_ALG_TYPE_GIVCIPHER = 0x6;
constexpr u32 CRYPTO_ALG_TYPE_HASH = 0x8;
constexpr u32 CRYPTO_ALG_TYPE_SHASH = 0x9;
constexpr u32 CRYPTO_ALG_TYPE_AHASH = 0xa;
constexpr u32 CRYPTO_ALG_TYPE_RNG = 0xc;
constexpr u32 CRYPTO_ALG_TYPE_PCOMPRESS = 0xf;
constexpr u32 CRYPTO_ALG_TYPE_HASH_MASK = 0xe;
constexpr u32 CRYPTO_ALG_TYPE_AHASH_MASK = 0xc;
constexpr u32 CRYPTO_ALG_TYPE_BLKCIPHER_MASK = 0xc;
constexpr u32 CRYPTO_ALG_LARVAL = 0x10;
constexpr u32 CRYPTO_ALG_DEAD = 0x20;
constexpr u32 CRYPTO_ALG_DYING = 0x40;
constexpr u32 CRYPTO_ALG_ASYNC = 0x80;
constexpr u32 CRYPTO_ALG_NEED_FALLBACK = 0x100;
constexpr u32 CRYPTO_ALG_GENIV = 0x200;
constexpr u32 CRYPTO_ALG_TESTED = 0x400;
constexpr u32 CRYPTO_ALG_INSTANCE = 0x800;

// Transform flags: the caller's requests and the implementation's results.
constexpr u32 CRYPTO_TFM_REQ_MASK = 0x000fff00;
constexpr u32 CRYPTO_TFM_RES_MASK = 0xfff00000;
constexpr u32 CRYPTO_TFM_REQ_WEAK_KEY = 0x00000100;
constexpr u32 CRYPTO_TFM_REQ_MAY_SLEEP = 0x00000200;
constexpr u32 CRYPTO_TFM_REQ_MAY_BACKLOG = 0x00000400;
constexpr u32 CRYPTO_TFM_RES_WEAK_KEY = 0x00100000;
constexpr u32 CRYPTO_TFM_RES_BAD_KEY_LEN = 0x00200000;

constexpr unsigned CRYPTO_MAX_ALG_NAME = 64;
constexpr unsigned CRYPTO_MAX_SIZE = 512;  // block, digest, descriptor and state sizes
// A transform's context (and a request's) starts this far into its record.
constexpr unsigned CRYPTO_MINALIGN = 128;

// Messages on crypto_chain.
constexpr unsigned long CRYPTO_EVENT_ALG_REQUEST = 0;
constexpr unsigned long CRYPTO_EVENT_ALG_REGISTER = 1;
constexpr unsigned long CRYPTO_EVENT_ALG_UNREGISTER = 2;
constexpr unsigned long CRYPTO_EVENT_TMPL_REGISTER = 3;
constexpr unsigned long CRYPTO_EVENT_TMPL_UNREGISTER = 4;

// ---- Kind-specific parts of an algorithm record ----

struct cipher_ops {
    u32 min_keysize;
    u32 max_keysize;
    int (*setkey)(crypto_tfm* tfm, const u8* key, unsigned keylen);
    void (*encrypt)(crypto_tfm* tfm, u8* dst, const u8* src);
    void (*decrypt)(crypto_tfm* tfm, u8* dst, const u8* src);
};

// dlen: on entry the room at dst, on success the bytes written.
struct compress_ops {
    int (*compress)(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen);
    int (*decompress)(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen);
};

struct rng_ops {
    int (*get_random)(crypto_tfm* tfm, u8* dst, unsigned dlen);
    int (*reset)(crypto_tfm* tfm, u8* seed, unsigned slen);
    u32 seedsize;
};

struct blkcipher_call;
struct ablkcipher_req;
struct skcipher_givcrypt_req;
struct aead_req;
struct aead_givcrypt_req;
struct crypto_ablkcipher;
struct crypto_aead;

struct blkcipher_alg_ops {
    int (*setkey)(crypto_tfm* tfm, const u8* key, unsigned keylen);
    int (*encrypt)(blkcipher_call* desc, scatterlist* dst, scatterlist* src, unsigned nbytes);
    int (*decrypt)(blkcipher_call* desc, scatterlist* dst, scatterlist* src, unsigned nbytes);
    const char* geniv;
    u32 min_keysize;
    u32 max_keysize;
    u32 ivsize;
};

struct ablkcipher_alg_ops {
    int (*setkey)(crypto_ablkcipher* tfm, const u8* key, unsigned keylen);
    int (*encrypt)(ablkcipher_req* req);
    int (*decrypt)(ablkcipher_req* req);
    int (*givencrypt)(skcipher_givcrypt_req* req);
    int (*givdecrypt)(skcipher_givcrypt_req* req);
    const char* geniv;
    u32 min_keysize;
    u32 max_keysize;
    u32 ivsize;
};

struct aead_alg_ops {
    int (*setkey)(crypto_aead* tfm, const u8* key, unsigned keylen);
    int (*setauthsize)(crypto_aead* tfm, unsigned authsize);
    int (*encrypt)(aead_req* req);
    int (*decrypt)(aead_req* req);
    int (*givencrypt)(aead_givcrypt_req* req);
    int (*givdecrypt)(aead_givcrypt_req* req);
    const char* geniv;
    u32 ivsize;
    u32 maxauthsize;
};

// ---- The registry record ----

struct crypto_alg {
    list_link alg_list;  // registry place (or a removal list)
    list_link users;     // the spawns built on this algorithm
    u32 flags;
    u32 blocksize;
    u32 ctxsize;
    u32 align_mask;  // 2^n - 1
    s32 priority;
    atomic_t refcnt;  // 1 while registered and otherwise unused
    char name[CRYPTO_MAX_ALG_NAME];
    char driver[CRYPTO_MAX_ALG_NAME];
    const crypto_type* type;
    union {
        cipher_ops cipher;
        compress_ops compress;
        rng_ops rng;
        blkcipher_alg_ops blkcipher;
        ablkcipher_alg_ops ablkcipher;
        aead_alg_ops aead;
    } ops;
    int (*init)(crypto_tfm* tfm);
    void (*exit)(crypto_tfm* tfm);
    void (*destroy)(crypto_alg* alg);
    module* owner;
};

// A placeholder for a lookup or a registration in progress.
struct crypto_larval {
    crypto_alg alg;
    crypto_alg* adult;  // holds a reference
    completion done;
    u32 mask;
};

// ---- Transforms ----

struct cipher_tfm_ops {
    int (*setkey)(crypto_tfm* tfm, const u8* key, unsigned keylen);
    void (*encrypt_one)(crypto_tfm* tfm, u8* dst, const u8* src);
    void (*decrypt_one)(crypto_tfm* tfm, u8* dst, const u8* src);
};
struct compress_tfm_ops {
    int (*compress)(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen);
    int (*decompress)(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen);
};
struct rng_tfm_ops {
    int (*generate)(crypto_tfm* tfm, u8* dst, unsigned dlen);
    int (*reset)(crypto_tfm* tfm, u8* seed, unsigned slen);
};
struct hash_compat_desc;
struct hash_tfm_ops {
    int (*init)(hash_compat_desc* desc);
    int (*update)(hash_compat_desc* desc, scatterlist* sg, unsigned nbytes);
    int (*final)(hash_compat_desc* desc, u8* out);
    int (*digest)(hash_compat_desc* desc, scatterlist* sg, unsigned nbytes, u8* out);
    int (*setkey)(crypto_tfm* tfm, const u8* key, unsigned keylen);
    u32 digestsize;
};
struct blkcipher_tfm_ops {
    void* iv;
    int (*setkey)(crypto_tfm* tfm, const u8* key, unsigned keylen);
    int (*encrypt)(blkcipher_call* desc, scatterlist* dst, scatterlist* src, unsigned nbytes);
    int (*decrypt)(blkcipher_call* desc, scatterlist* dst, scatterlist* src, unsigned nbytes);
};
struct ablkcipher_tfm_ops {
    int (*setkey)(crypto_ablkcipher* tfm, const u8* key, unsigned keylen);
    int (*encrypt)(ablkcipher_req* req);
    int (*decrypt)(ablkcipher_req* req);
    int (*givencrypt)(skcipher_givcrypt_req* req);
    int (*givdecrypt)(skcipher_givcrypt_req* req);
    crypto_ablkcipher* base;
    u32 ivsize;
    u32 reqsize;
};
struct aead_tfm_ops {
    int (*setkey)(crypto_aead* tfm, const u8* key, unsigned keylen);
    int (*encrypt)(aead_req* req);
    int (*decrypt)(aead_req* req);
    int (*givencrypt)(aead_givcrypt_req* req);
    int (*givdecrypt)(aead_givcrypt_req* req);
    crypto_aead* base;
    u32 ivsize;
    u32 authsize;
    u32 reqsize;
};

// One user's instance of an algorithm. The context follows the header,
// CRYPTO_MINALIGN bytes in.
struct crypto_tfm {
    u32 flags;
    union {
        cipher_tfm_ops cipher;
        compress_tfm_ops compress;
        rng_tfm_ops rng;
        hash_tfm_ops hash;
        blkcipher_tfm_ops blkcipher;
        ablkcipher_tfm_ops ablkcipher;
        aead_tfm_ops aead;
    } ops;
    void (*exit)(crypto_tfm* tfm);  // set by the kind; replaces the algorithm's init/exit
    crypto_alg* alg;
};
static_assert(sizeof(crypto_tfm) <= CRYPTO_MINALIGN);

static inline void* crypto_tfm_ctx(crypto_tfm* tfm) { return reinterpret_cast<u8*>(tfm) + CRYPTO_MINALIGN; }
static inline void* crypto_tfm_ctx_aligned(crypto_tfm* tfm) {
    unsigned long a = reinterpret_cast<unsigned long>(crypto_tfm_ctx(tfm));
    unsigned long m = tfm->alg->align_mask;
    return reinterpret_cast<void*>((a + m) & ~m);
}
static inline const char* crypto_tfm_alg_name(const crypto_tfm* tfm) { return tfm->alg->name; }
static inline const char* crypto_tfm_alg_driver_name(const crypto_tfm* tfm) { return tfm->alg->driver; }
static inline unsigned crypto_tfm_alg_blocksize(const crypto_tfm* tfm) { return tfm->alg->blocksize; }
static inline unsigned crypto_tfm_alg_alignmask(const crypto_tfm* tfm) { return tfm->alg->align_mask; }
static inline u32 crypto_tfm_alg_type(const crypto_tfm* tfm) { return tfm->alg->flags & CRYPTO_ALG_TYPE_MASK; }
static inline u32 crypto_tfm_get_flags(const crypto_tfm* tfm) { return tfm->flags; }
static inline void crypto_tfm_set_flags(crypto_tfm* tfm, u32 flags) { tfm->flags |= flags; }
static inline void crypto_tfm_clear_flags(crypto_tfm* tfm, u32 flags) { tfm->flags &= ~flags; }

// The front-end vector of a kind.
struct crypto_type {
    unsigned (*ctxsize)(crypto_alg* alg, u32 type, u32 mask);
    unsigned (*extsize)(crypto_alg* alg);
    int (*init)(crypto_tfm* tfm, u32 type, u32 mask);
    int (*init_tfm)(crypto_tfm* tfm);
    void (*show)(seq_file* m, crypto_alg* alg);
    // Appends one netlink attribute describing the algorithm; -EMSGSIZE
    // when the message has no room for it.
    int (*report)(skbuff* skb, crypto_alg* alg);
    crypto_alg* (*lookup)(const char* name, u32 type, u32 mask);
    u32 type_code;
    u32 mask_clear;
    u32 mask_set;
    u32 header_size;
};

// The report attributes: fixed records, names NUL-padded, numbers in host
// order.
constexpr int CRYPTOCFGA_REPORT_HASH = 3;
constexpr int CRYPTOCFGA_REPORT_BLKCIPHER = 4;
constexpr int CRYPTOCFGA_REPORT_AEAD = 5;
constexpr int CRYPTOCFGA_REPORT_COMPRESS = 6;
constexpr int CRYPTOCFGA_REPORT_RNG = 7;
constexpr unsigned CRYPTO_REPORT_NAME = 64;
struct crypto_report_hash {
    char type[CRYPTO_REPORT_NAME];
    u32 blocksize;
    u32 digestsize;
};
struct crypto_report_rng {
    char type[CRYPTO_REPORT_NAME];
    u32 seedsize;
};
struct crypto_report_blkcipher {
    char type[CRYPTO_REPORT_NAME];
    char geniv[CRYPTO_REPORT_NAME];
    u32 blocksize;
    u32 min_keysize;
    u32 max_keysize;
    u32 ivsize;
};
struct crypto_report_aead {
    char type[CRYPTO_REPORT_NAME];
    char geniv[CRYPTO_REPORT_NAME];
    u32 blocksize;
    u32 maxauthsize;
    u32 ivsize;
};
static_assert(sizeof(crypto_report_hash) == 72 && sizeof(crypto_report_rng) == 68);
static_assert(sizeof(crypto_report_blkcipher) == 144 && sizeof(crypto_report_aead) == 140);

// ---- Templates, instances and spawns ----

struct tmpl_attr {
    u16 len;  // header included
    u16 kind;
};
constexpr u16 TMPL_ATTR_ALG = 1;
constexpr u16 TMPL_ATTR_TYPE = 2;
constexpr u16 TMPL_ATTR_U32 = 3;
struct tmpl_attr_alg {
    tmpl_attr hdr;
    char name[CRYPTO_MAX_ALG_NAME];
};
struct tmpl_attr_type {
    tmpl_attr hdr;
    u32 type;
    u32 mask;
};
struct tmpl_attr_u32 {
    tmpl_attr hdr;
    u32 num;
};

struct crypto_template {
    list_link tmpl_list;
    hash_list_head instances;
    module* owner;
    crypto_tmpl_instance* (*alloc)(tmpl_attr** tb);
    void (*free)(crypto_tmpl_instance* inst);
    int (*create)(crypto_template* tmpl, tmpl_attr** tb);
    char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_tmpl_instance {
    crypto_alg alg;
    crypto_template* tmpl;
    hash_list_link instance_link;  // unhashed while not registered
};
// The template's own data, CRYPTO_MINALIGN-rounded past the record.
constexpr unsigned crypto_instance_ctx_offset =
    (sizeof(crypto_tmpl_instance) + CRYPTO_MINALIGN - 1) / CRYPTO_MINALIGN * CRYPTO_MINALIGN;
static inline void* crypto_instance_ctx(crypto_tmpl_instance* inst) {
    return reinterpret_cast<u8*>(inst) + crypto_instance_ctx_offset;
}
static inline crypto_tmpl_instance* crypto_tfm_alg_instance(crypto_tfm* tfm) {
    return container_of(tfm->alg, crypto_tmpl_instance, alg);
}

struct crypto_spawn {
    list_link spawn_list;
    crypto_alg* alg;  // null once torn down or dropped
    crypto_tmpl_instance* inst;
    const crypto_type* frontend;
    u32 mask;
};

// ---- Asynchronous requests ----

struct crypto_request;
using crypto_completion_t = void (*)(crypto_request* req, int err);
struct crypto_request {
    list_link queue_link;
    crypto_completion_t complete;
    void* data;
    crypto_tfm* tfm;
    u32 flags;
};

struct crypto_queue {
    list_link requests;
    list_link* backlog;  // == &requests when there is none
    u32 length;
    u32 max_length;
};

extern "C" {
extern list_link crypto_alg_list;
extern rw_semaphore crypto_alg_sem;
extern blocking_notifier_chain crypto_chain;
extern workqueue* kcrypto_wq;

// Registry and lookup.
crypto_alg* crypto_mod_get(crypto_alg* alg);
void crypto_mod_put(crypto_alg* alg);
crypto_alg* crypto_alg_lookup(const char* name, u32 type, u32 mask);
crypto_larval* crypto_larval_alloc(const char* name, u32 type, u32 mask);
void crypto_larval_kill(crypto_alg* alg);
crypto_alg* crypto_larval_lookup(const char* name, u32 type, u32 mask);
crypto_alg* crypto_alg_mod_lookup(const char* name, u32 type, u32 mask);
int crypto_has_alg(const char* name, u32 type, u32 mask);
int crypto_probing_notify(unsigned long msg, void* data);
void crypto_shoot_alg(crypto_alg* alg);
crypto_alg* crypto_find_alg(const char* name, const crypto_type* frontend, u32 type, u32 mask);

// Transforms.
crypto_tfm* __crypto_alloc_tfm(crypto_alg* alg, u32 type, u32 mask);
crypto_tfm* crypto_alloc_base(const char* name, u32 type, u32 mask);
void* crypto_create_tfm(crypto_alg* alg, const crypto_type* frontend);
void* crypto_alloc_tfm(const char* name, const crypto_type* frontend, u32 type, u32 mask);
void crypto_destroy_tfm(void* mem, crypto_tfm* tfm);

// Registration.
__must_check int crypto_register_alg(crypto_alg* alg);
__must_check int crypto_register_algs(crypto_alg* algs, int count);
int crypto_unregister_alg(crypto_alg* alg);
int crypto_unregister_algs(crypto_alg* algs, int count);
__must_check int crypto_register_template(crypto_template* tmpl);
void crypto_unregister_template(crypto_template* tmpl);
crypto_template* crypto_lookup_template(const char* name);
__must_check int crypto_register_instance(crypto_template* tmpl, crypto_tmpl_instance* inst);
int crypto_unregister_instance(crypto_alg* alg);
void* crypto_alloc_instance2(const char* name, crypto_alg* alg, unsigned head);
crypto_tmpl_instance* crypto_alloc_instance(const char* name, crypto_alg* alg);
__must_check int crypto_init_spawn(crypto_spawn* spawn, crypto_alg* alg, crypto_tmpl_instance* inst, u32 mask);
__must_check int crypto_init_spawn2(crypto_spawn* spawn, crypto_alg* alg, crypto_tmpl_instance* inst,
                                    const crypto_type* frontend);
void crypto_drop_spawn(crypto_spawn* spawn);
crypto_tfm* crypto_spawn_tfm(crypto_spawn* spawn, u32 type, u32 mask);
void* crypto_spawn_tfm2(crypto_spawn* spawn);
tmpl_attr_type* crypto_get_attr_type(tmpl_attr** tb);
int crypto_check_attr_type(tmpl_attr** tb, u32 type);
const char* crypto_attr_alg_name(tmpl_attr* attr);
crypto_alg* crypto_attr_alg2(tmpl_attr* attr, const crypto_type* frontend, u32 type, u32 mask);
int crypto_attr_u32(tmpl_attr* attr, u32* out);
int crypto_register_notifier(notifier* nb);
int crypto_unregister_notifier(notifier* nb);
void crypto_alg_tested(const char* driver, int err);
void crypto_remove_spawns(crypto_alg* alg, list_link* list, crypto_alg* nalg);
void crypto_remove_final(list_link* list);
int alg_test(const char* driver, const char* name, u32 type, u32 mask);

// Single-block cipher and compressor kinds.
int crypto_init_cipher_ops(crypto_tfm* tfm);
void crypto_exit_cipher_ops(crypto_tfm* tfm);
int crypto_init_compress_ops(crypto_tfm* tfm);
void crypto_exit_compress_ops(crypto_tfm* tfm);

// Request queue and byte operations.
void crypto_init_queue(crypto_queue* queue, unsigned max_length);
int crypto_enqueue_request(crypto_queue* queue, crypto_request* req);
void* __crypto_dequeue_request(crypto_queue* queue, unsigned offset);
crypto_request* crypto_dequeue_request(crypto_queue* queue);
int crypto_tfm_in_queue(crypto_queue* queue, crypto_tfm* tfm);
void crypto_xor(u8* dst, const u8* src, unsigned size);
void crypto_inc(u8* counter, unsigned size);
unsigned long __crypto_memneq(const void* a, const void* b, size_t size);
}

static inline crypto_alg* crypto_attr_alg(tmpl_attr* attr, u32 type, u32 mask) {
    return crypto_attr_alg2(attr, nullptr, type, mask);
}
static inline void crypto_free_tfm(crypto_tfm* tfm) { crypto_destroy_tfm(tfm, tfm); }
static inline int crypto_memneq(const void* a, const void* b, size_t size) {
    return __crypto_memneq(a, b, size) != 0;
}

// ---- Single-block ciphers ----

struct crypto_cipher {
    crypto_tfm base;
};
static inline crypto_tfm* crypto_cipher_tfm(crypto_cipher* c) { return &c->base; }
static inline crypto_cipher* crypto_alloc_cipher(const char* name, u32 type, u32 mask) {
    type &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_CIPHER;
    mask |= CRYPTO_ALG_TYPE_MASK;
    return reinterpret_cast<crypto_cipher*>(crypto_alloc_base(name, type, mask));
}
static inline void crypto_free_cipher(crypto_cipher* c) { crypto_free_tfm(&c->base); }
static inline int crypto_cipher_setkey(crypto_cipher* c, const u8* key, unsigned keylen) {
    return c->base.ops.cipher.setkey(&c->base, key, keylen);
}
static inline void crypto_cipher_encrypt_one(crypto_cipher* c, u8* dst, const u8* src) {
    c->base.ops.cipher.encrypt_one(&c->base, dst, src);
}
static inline void crypto_cipher_decrypt_one(crypto_cipher* c, u8* dst, const u8* src) {
    c->base.ops.cipher.decrypt_one(&c->base, dst, src);
}
static inline unsigned crypto_cipher_blocksize(crypto_cipher* c) { return c->base.alg->blocksize; }

// ---- Compressors ----

struct crypto_comp {
    crypto_tfm base;
};
static inline crypto_tfm* crypto_comp_tfm(crypto_comp* c) { return &c->base; }
static inline crypto_comp* crypto_alloc_comp(const char* name, u32 type, u32 mask) {
    type &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_COMPRESS;
    mask |= CRYPTO_ALG_TYPE_MASK;
    return reinterpret_cast<crypto_comp*>(crypto_alloc_base(name, type, mask));
}
static inline void crypto_free_comp(crypto_comp* c) { crypto_free_tfm(&c->base); }
static inline int crypto_has_comp(const char* name, u32 type, u32 mask) {
    type &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_COMPRESS;
    mask |= CRYPTO_ALG_TYPE_MASK;
    return crypto_has_alg(name, type, mask);
}
// Compresses src[0, slen) into dst; *dlen is the room on entry and the
// length produced on success.
static inline __must_check int crypto_comp_compress(crypto_comp* c, const u8* src, unsigned slen, u8* dst,
                                                    unsigned* dlen) {
    return c->base.ops.compress.compress(&c->base, src, slen, dst, dlen);
}
static inline __must_check int crypto_comp_decompress(crypto_comp* c, const u8* src, unsigned slen, u8* dst,
                                                      unsigned* dlen) {
    return c->base.ops.compress.decompress(&c->base, src, slen, dst, dlen);
}

// ---- Partial (streaming) compressors ----

// A streaming compressor consumes and produces in pieces: each call moves
// what it can from next_in to next_out and advances both.
struct pcomp_request {
    const void* next_in;
    unsigned avail_in;
    void* next_out;
    unsigned avail_out;
};

// The handle is the bare transform (the front end has no fields of its own)
// followed by the algorithm's ctxsize bytes of context.
struct crypto_pcomp {
    crypto_tfm base;
};

// The provider's record: the streaming operations, then its algorithm.
struct pcomp_alg {
    int (*compress_setup)(crypto_pcomp* tfm, const void* params, unsigned len);
    int (*compress_init)(crypto_pcomp* tfm);
    int (*compress_update)(crypto_pcomp* tfm, pcomp_request* req);
    int (*compress_final)(crypto_pcomp* tfm, pcomp_request* req);
    int (*decompress_setup)(crypto_pcomp* tfm, const void* params, unsigned len);
    int (*decompress_init)(crypto_pcomp* tfm);
    int (*decompress_update)(crypto_pcomp* tfm, pcomp_request* req);
    int (*decompress_final)(crypto_pcomp* tfm, pcomp_request* req);
    crypto_alg base;
};

extern "C" {
extern const crypto_type crypto_pcomp_type;
crypto_pcomp* crypto_alloc_pcomp(const char* name, u32 type, u32 mask);
__must_check int crypto_register_pcomp(pcomp_alg* alg);
int crypto_unregister_pcomp(pcomp_alg* alg);
}

static inline crypto_tfm* crypto_pcomp_tfm(crypto_pcomp* tfm) { return &tfm->base; }
static inline void crypto_free_pcomp(crypto_pcomp* tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
static inline pcomp_alg* crypto_pcomp_alg(crypto_pcomp* tfm) {
    return container_of(tfm->base.alg, pcomp_alg, base);
}

// ---- Synchronous hashes ----

struct crypto_shash;
struct shash_op_desc;

struct sync_hash_alg {
    int (*init)(shash_op_desc* desc);
    int (*update)(shash_op_desc* desc, const u8* data, unsigned len);
    int (*final)(shash_op_desc* desc, u8* out);
    int (*finup)(shash_op_desc* desc, const u8* data, unsigned len, u8* out);
    int (*digest)(shash_op_desc* desc, const u8* data, unsigned len, u8* out);
    int (*export_state)(shash_op_desc* desc, void* out);
    int (*import_state)(shash_op_desc* desc, const void* in);
    int (*setkey)(crypto_shash* tfm, const u8* key, unsigned keylen);
    u32 descsize;
    u32 digestsize;
    u32 statesize;
    crypto_alg base;
};

// The handle: its generic transform starts CRYPTO_MINALIGN bytes in.
struct crypto_shash {
    u32 descsize;
    u8 reserved[CRYPTO_MINALIGN - sizeof(u32)];
    crypto_tfm base;
};
static_assert(__builtin_offsetof(crypto_shash, base) == CRYPTO_MINALIGN);

// One computation; its state starts CRYPTO_MINALIGN bytes in (callers give
// CRYPTO_MINALIGN + descsize bytes).
struct shash_op_desc {
    crypto_shash* tfm;
    u32 flags;
};
static inline void* shash_desc_ctx(shash_op_desc* desc) { return reinterpret_cast<u8*>(desc) + CRYPTO_MINALIGN; }

// A descriptor on the stack big enough for any algorithm.
#define SHASH_DESC_ON_STACK(name, shash)                                         \
    alignas(8) u8 name##_mem[CRYPTO_MINALIGN + CRYPTO_MAX_SIZE];                \
    shash_op_desc* name = reinterpret_cast<shash_op_desc*>(name##_mem);          \
    name->tfm = (shash)

// The legacy hash interface's computation.
struct hash_compat_desc {
    crypto_tfm* tfm;
    u32 flags;
};

extern "C" {
extern const crypto_type crypto_shash_type;
crypto_shash* crypto_alloc_shash(const char* name, u32 type, u32 mask);
__must_check int crypto_shash_setkey(crypto_shash* tfm, const u8* key, unsigned keylen);
__must_check int crypto_shash_update(shash_op_desc* desc, const u8* data, unsigned len);
__must_check int crypto_shash_final(shash_op_desc* desc, u8* out);
__must_check int crypto_shash_finup(shash_op_desc* desc, const u8* data, unsigned len, u8* out);
__must_check int crypto_shash_digest(shash_op_desc* desc, const u8* data, unsigned len, u8* out);
__must_check int crypto_register_shash(sync_hash_alg* alg);
int crypto_unregister_shash(sync_hash_alg* alg);
__must_check int crypto_register_shashes(sync_hash_alg* algs, int count);
int crypto_unregister_shashes(sync_hash_alg* algs, int count);
__must_check int shash_register_instance(crypto_template* tmpl, crypto_tmpl_instance* inst);
void shash_free_instance(crypto_tmpl_instance* inst);
__must_check int crypto_init_shash_spawn(crypto_spawn* spawn, sync_hash_alg* alg, crypto_tmpl_instance* inst);
sync_hash_alg* shash_attr_alg(tmpl_attr* attr, u32 type, u32 mask);
}

static inline crypto_tfm* crypto_shash_tfm(crypto_shash* tfm) { return &tfm->base; }
static inline sync_hash_alg* __crypto_shash_alg(crypto_alg* alg) { return container_of(alg, sync_hash_alg, base); }
static inline sync_hash_alg* crypto_shash_alg(crypto_shash* tfm) { return __crypto_shash_alg(tfm->base.alg); }
static inline void crypto_free_shash(crypto_shash* tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
static inline void* crypto_shash_ctx(crypto_shash* tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline unsigned crypto_shash_digestsize(crypto_shash* tfm) { return crypto_shash_alg(tfm)->digestsize; }
static inline unsigned crypto_shash_statesize(crypto_shash* tfm) { return crypto_shash_alg(tfm)->statesize; }
static inline unsigned crypto_shash_blocksize(crypto_shash* tfm) { return tfm->base.alg->blocksize; }
static inline unsigned crypto_shash_descsize(crypto_shash* tfm) { return tfm->descsize; }
static inline u32 crypto_shash_get_flags(crypto_shash* tfm) { return tfm->base.flags; }
static inline __must_check int crypto_shash_init(shash_op_desc* desc) { return crypto_shash_alg(desc->tfm)->init(desc); }
static inline __must_check int crypto_shash_export(shash_op_desc* desc, void* out) {
    return crypto_shash_alg(desc->tfm)->export_state(desc, out);
}
static inline __must_check int crypto_shash_import(shash_op_desc* desc, const void* in) {
    return crypto_shash_alg(desc->tfm)->import_state(desc, in);
}
static inline crypto_shash* __crypto_shash_cast(crypto_tfm* tfm) { return container_of(tfm, crypto_shash, base); }

// ---- Asynchronous hashes (and every synchronous one through an adapter) ----

struct crypto_ahash;
struct ahash_op_request;
struct page;

struct async_hash_alg {
    int (*init)(ahash_op_request* req);
    int (*update)(ahash_op_request* req);
    int (*final)(ahash_op_request* req);
    int (*finup)(ahash_op_request* req);
    int (*digest)(ahash_op_request* req);
    int (*export_state)(ahash_op_request* req, void* out);
    int (*import_state)(ahash_op_request* req, const void* in);
    int (*setkey)(crypto_ahash* tfm, const u8* key, unsigned keylen);
    u32 digestsize;
    u32 statesize;
    crypto_alg base;
};

struct crypto_ahash {
    int (*init)(ahash_op_request* req);
    int (*update)(ahash_op_request* req);
    int (*final)(ahash_op_request* req);
    int (*finup)(ahash_op_request* req);
    int (*digest)(ahash_op_request* req);
    int (*export_state)(ahash_op_request* req, void* out);
    int (*import_state)(ahash_op_request* req, const void* in);
    int (*setkey)(crypto_ahash* tfm, const u8* key, unsigned keylen);
    u32 reqsize;
    u8 reserved[CRYPTO_MINALIGN - 8 * sizeof(void*) - sizeof(u32)];
    crypto_tfm base;
};
static_assert(__builtin_offsetof(crypto_ahash, base) == CRYPTO_MINALIGN);

// Its implementation context starts CRYPTO_MINALIGN bytes in.
struct ahash_op_request {
    crypto_request base;
    u32 nbytes;
    scatterlist* src;
    u8* result;
    void* priv;
};
static_assert(sizeof(ahash_op_request) <= CRYPTO_MINALIGN);
static inline void* ahash_request_ctx(ahash_op_request* req) { return reinterpret_cast<u8*>(req) + CRYPTO_MINALIGN; }

struct crypto_hash_walk {
    u8* data;
    u32 offset;
    u32 alignmask;
    page* pg;
    u32 entrylen;
    u32 total;
    scatterlist* sg;
    u32 flags;
};

extern "C" {
extern const crypto_type crypto_ahash_type;
crypto_ahash* crypto_alloc_ahash(const char* name, u32 type, u32 mask);
__must_check int crypto_ahash_setkey(crypto_ahash* tfm, const u8* key, unsigned keylen);
__must_check int crypto_ahash_final(ahash_op_request* req);
__must_check int crypto_ahash_finup(ahash_op_request* req);
__must_check int crypto_ahash_digest(ahash_op_request* req);
__must_check int crypto_register_ahash(async_hash_alg* alg);
int crypto_unregister_ahash(async_hash_alg* alg);
__must_check int ahash_register_instance(crypto_template* tmpl, crypto_tmpl_instance* inst);
void ahash_free_instance(crypto_tmpl_instance* inst);
__must_check int crypto_init_ahash_spawn(crypto_spawn* spawn, async_hash_alg* alg, crypto_tmpl_instance* inst);
crypto_alg* ahash_attr_alg(tmpl_attr* attr, u32 type, u32 mask);
int crypto_hash_walk_first(ahash_op_request* req, crypto_hash_walk* walk);
int crypto_ahash_walk_first(ahash_op_request* req, crypto_hash_walk* walk);
int crypto_hash_walk_done(crypto_hash_walk* walk, int err);
int shash_ahash_update(ahash_op_request* req, shash_op_desc* desc);
int shash_ahash_finup(ahash_op_request* req, shash_op_desc* desc);
int shash_ahash_digest(ahash_op_request* req, shash_op_desc* desc);
}

static inline crypto_tfm* crypto_ahash_tfm(crypto_ahash* tfm) { return &tfm->base; }
static inline void crypto_free_ahash(crypto_ahash* tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
static inline crypto_ahash* __crypto_ahash_cast(crypto_tfm* tfm) { return container_of(tfm, crypto_ahash, base); }
static inline crypto_ahash* crypto_ahash_reqtfm(ahash_op_request* req) { return __crypto_ahash_cast(req->base.tfm); }
static inline unsigned crypto_ahash_reqsize(crypto_ahash* tfm) { return tfm->reqsize; }
unsigned crypto_ahash_digestsize(crypto_ahash* tfm);
static inline void ahash_request_set_tfm(ahash_op_request* req, crypto_ahash* tfm) { req->base.tfm = &tfm->base; }
static inline void ahash_request_set_callback(ahash_op_request* req, u32 flags, crypto_completion_t complete,
                                              void* data) {
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
static inline void ahash_request_set_crypt(ahash_op_request* req, scatterlist* src, u8* result, unsigned nbytes) {
    req->src = src;
    req->nbytes = nbytes;
    req->result = result;
}
static inline __must_check int crypto_ahash_init(ahash_op_request* req) { return crypto_ahash_reqtfm(req)->init(req); }
static inline __must_check int crypto_ahash_update(ahash_op_request* req) {
    return crypto_ahash_reqtfm(req)->update(req);
}

extern "C" {
// The generic SHA-1 and SHA-256 absorbing steps, for implementations that
// share their state layouts.
int crypto_sha1_update(shash_op_desc* desc, const u8* data, unsigned len);
int crypto_sha256_update(shash_op_desc* desc, const u8* data, unsigned len);
}

// ---- Scatter-list walk ----

struct scatterwalk_cursor {
    scatterlist* sg;
    u32 offset;  // from the start of the entry's first page
};

extern "C" {
void scatterwalk_start(scatterwalk_cursor* walk, scatterlist* sg);
void* scatterwalk_map(scatterwalk_cursor* walk);
void scatterwalk_done(scatterwalk_cursor* walk, int out, int more);
void scatterwalk_copychunks(void* buf, scatterwalk_cursor* walk, size_t nbytes, int out);
void scatterwalk_map_and_copy(void* buf, scatterlist* sg, unsigned start, unsigned nbytes, int out);
int scatterwalk_bytes_sglen(scatterlist* sg, int num_bytes);
}
// Bytes from the cursor to the end of its page or its entry.
unsigned scatterwalk_pagelen(const scatterwalk_cursor* walk);
static inline void scatterwalk_unmap(void*) {}
static inline void scatterwalk_advance(scatterwalk_cursor* walk, unsigned n) { walk->offset += n; }

// ---- Block ciphers over scatter lists ----

constexpr u32 CRYPTO_TFM_RES_BAD_BLKLEN = 0x00800000;

struct crypto_blkcipher {
    crypto_tfm base;
};
struct crypto_ablkcipher {
    crypto_tfm base;
};

// One synchronous call: info is the IV, updated to the chaining value.
struct blkcipher_call {
    crypto_blkcipher* tfm;
    void* info;
    u32 flags;
};

// Its implementation context starts CRYPTO_MINALIGN bytes in.
struct ablkcipher_req {
    crypto_request base;
    u32 nbytes;
    void* info;
    scatterlist* src;
    scatterlist* dst;
};
static_assert(sizeof(ablkcipher_req) <= CRYPTO_MINALIGN);
static inline void* ablkcipher_request_ctx(ablkcipher_req* req) {
    return reinterpret_cast<u8*>(req) + CRYPTO_MINALIGN;
}

struct skcipher_givcrypt_req {
    u64 seq;
    u8* giv;
    ablkcipher_req creq;
};

struct blkcipher_walk {
    union {
        struct {
            page* pg;
            unsigned long offset;
        } phys;
        struct {
            u8* page;
            u8* addr;
        } virt;
    } src, dst;
    scatterwalk_cursor in;
    u32 nbytes;
    scatterwalk_cursor out;
    u32 total;
    void* page;
    u8* buffer;
    u8* iv;
    u32 ivsize;
    int flags;
    u32 walk_blocksize;
    u32 cipher_blocksize;
    u32 alignmask;
};

// The asynchronous walk, for drivers that hand pages to hardware: steps as
// page and offset; a block that cannot be handed over where it lies is
// copied into a bounce record, queued until the hardware is done.
struct ablkcipher_walk {
    struct {
        page* pg;
        unsigned long offset;
    } src, dst;
    scatterwalk_cursor in;
    u32 nbytes;
    scatterwalk_cursor out;
    u32 total;
    list_link buffers;  // ablkcipher_bounce records, in order
    u8* iv_buffer;
    u8* iv;
    int flags;
    u32 blocksize;
};
constexpr int ABLK_WALK_SLOW = 0x1;
struct ablkcipher_bounce {
    list_link entry;
    scatterwalk_cursor dst;  // where the block goes once processed
    u32 len;
    u8* data;
};

extern "C" {
extern const crypto_type crypto_blkcipher_type;
extern const crypto_type crypto_ablkcipher_type;
extern const crypto_type crypto_givcipher_type;
crypto_ablkcipher* crypto_alloc_ablkcipher(const char* name, u32 type, u32 mask);
crypto_alg* crypto_lookup_skcipher(const char* name, u32 type, u32 mask);
int crypto_grab_skcipher(crypto_spawn* spawn, const char* name, u32 type, u32 mask);
const char* crypto_default_geniv(const crypto_alg* alg);
int blkcipher_walk_virt(blkcipher_call* desc, blkcipher_walk* walk);
int blkcipher_walk_phys(blkcipher_call* desc, blkcipher_walk* walk);
int blkcipher_walk_virt_block(blkcipher_call* desc, blkcipher_walk* walk, unsigned blocksize);
int blkcipher_aead_walk_virt_block(blkcipher_call* desc, blkcipher_walk* walk, crypto_aead* tfm, unsigned blocksize);
int blkcipher_walk_done(blkcipher_call* desc, blkcipher_walk* walk, int err);
int skcipher_null_givencrypt(skcipher_givcrypt_req* req);
int skcipher_null_givdecrypt(skcipher_givcrypt_req* req);
int ablkcipher_walk_phys(ablkcipher_req* req, ablkcipher_walk* walk);
int ablkcipher_walk_done(ablkcipher_req* req, ablkcipher_walk* walk, int err);
void __ablkcipher_walk_complete(ablkcipher_walk* walk);
}

static inline void ablkcipher_walk_init(ablkcipher_walk* walk, scatterlist* dst, scatterlist* src, unsigned nbytes) {
    walk->in.sg = src;
    walk->out.sg = dst;
    walk->total = nbytes;
    INIT_LIST_HEAD(&walk->buffers);
}
// The hardware finished: the bounced blocks go to their destinations.
static inline void ablkcipher_walk_complete(ablkcipher_walk* walk) {
    if (unlikely(!list_empty(&walk->buffers))) __ablkcipher_walk_complete(walk);
}

static inline void blkcipher_walk_init(blkcipher_walk* walk, scatterlist* dst, scatterlist* src, unsigned nbytes) {
    walk->in.sg = src;
    walk->out.sg = dst;
    walk->total = nbytes;
}

static inline crypto_tfm* crypto_blkcipher_tfm(crypto_blkcipher* tfm) { return &tfm->base; }
static inline crypto_blkcipher* crypto_alloc_blkcipher(const char* name, u32 type, u32 mask) {
    type &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_BLKCIPHER;
    mask |= CRYPTO_ALG_TYPE_MASK;
    return reinterpret_cast<crypto_blkcipher*>(crypto_alloc_base(name, type, mask));
}
static inline void crypto_free_blkcipher(crypto_blkcipher* tfm) { crypto_free_tfm(&tfm->base); }
static inline void* crypto_blkcipher_ctx(crypto_blkcipher* tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline unsigned crypto_blkcipher_ivsize(crypto_blkcipher* tfm) { return tfm->base.alg->ops.blkcipher.ivsize; }
static inline unsigned crypto_blkcipher_blocksize(crypto_blkcipher* tfm) { return tfm->base.alg->blocksize; }
static inline __must_check int crypto_blkcipher_setkey(crypto_blkcipher* tfm, const u8* key, unsigned keylen) {
    return tfm->base.ops.blkcipher.setkey(&tfm->base, key, keylen);
}
static inline void crypto_blkcipher_set_iv(crypto_blkcipher* tfm, const u8* src, unsigned len) {
    memcpy(tfm->base.ops.blkcipher.iv, src, len);
}
// Encrypts with the transform's own IV.
static inline int crypto_blkcipher_encrypt(blkcipher_call* desc, scatterlist* dst, scatterlist* src,
                                           unsigned nbytes) {
    desc->info = desc->tfm->base.ops.blkcipher.iv;
    return desc->tfm->base.ops.blkcipher.encrypt(desc, dst, src, nbytes);
}
// With the IV in desc->info.
static inline int crypto_blkcipher_encrypt_iv(blkcipher_call* desc, scatterlist* dst, scatterlist* src,
                                              unsigned nbytes) {
    return desc->tfm->base.ops.blkcipher.encrypt(desc, dst, src, nbytes);
}
static inline int crypto_blkcipher_decrypt_iv(blkcipher_call* desc, scatterlist* dst, scatterlist* src,
                                              unsigned nbytes) {
    return desc->tfm->base.ops.blkcipher.decrypt(desc, dst, src, nbytes);
}

static inline crypto_tfm* crypto_ablkcipher_tfm(crypto_ablkcipher* tfm) { return &tfm->base; }
static inline void crypto_free_ablkcipher(crypto_ablkcipher* tfm) { crypto_free_tfm(&tfm->base); }
static inline ablkcipher_tfm_ops* crypto_ablkcipher_crt(crypto_ablkcipher* tfm) { return &tfm->base.ops.ablkcipher; }
static inline unsigned crypto_ablkcipher_ivsize(crypto_ablkcipher* tfm) { return crypto_ablkcipher_crt(tfm)->ivsize; }
static inline unsigned crypto_ablkcipher_reqsize(crypto_ablkcipher* tfm) { return crypto_ablkcipher_crt(tfm)->reqsize; }
static inline void* crypto_ablkcipher_ctx(crypto_ablkcipher* tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline __must_check int crypto_ablkcipher_setkey(crypto_ablkcipher* tfm, const u8* key, unsigned keylen) {
    ablkcipher_tfm_ops* crt = crypto_ablkcipher_crt(tfm);
    return crt->setkey(crt->base, key, keylen);
}
static inline crypto_ablkcipher* crypto_ablkcipher_reqtfm(ablkcipher_req* req) {
    return reinterpret_cast<crypto_ablkcipher*>(req->base.tfm);
}
static inline void ablkcipher_request_set_tfm(ablkcipher_req* req, crypto_ablkcipher* tfm) {
    req->base.tfm = &crypto_ablkcipher_crt(tfm)->base->base;
}
static inline void ablkcipher_request_set_callback(ablkcipher_req* req, u32 flags, crypto_completion_t complete,
                                                   void* data) {
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
static inline void ablkcipher_request_set_crypt(ablkcipher_req* req, scatterlist* src, scatterlist* dst,
                                                unsigned nbytes, void* iv) {
    req->src = src;
    req->dst = dst;
    req->nbytes = nbytes;
    req->info = iv;
}
static inline int crypto_ablkcipher_encrypt(ablkcipher_req* req) {
    return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->encrypt(req);
}
static inline int crypto_ablkcipher_decrypt(ablkcipher_req* req) {
    return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->decrypt(req);
}

// ---- Random-number generators ----

struct crypto_rng {
    crypto_tfm base;
};

extern "C" {
extern const crypto_type crypto_rng_type;
extern crypto_rng* crypto_default_rng;
__must_check int crypto_get_default_rng();
void crypto_put_default_rng();
}

static inline crypto_rng* crypto_alloc_rng(const char* name, u32 type, u32 mask) {
    type &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_RNG;
    mask |= CRYPTO_ALG_TYPE_MASK;
    return reinterpret_cast<crypto_rng*>(crypto_alloc_base(name, type, mask));
}
static inline void crypto_free_rng(crypto_rng* tfm) { crypto_free_tfm(&tfm->base); }
static inline __must_check int crypto_rng_get_bytes(crypto_rng* tfm, u8* rdata, unsigned dlen) {
    return tfm->base.ops.rng.generate(&tfm->base, rdata, dlen);
}
static inline __must_check int crypto_rng_reset(crypto_rng* tfm, u8* seed, unsigned slen) {
    return tfm->base.ops.rng.reset(&tfm->base, seed, slen);
}
static inline unsigned crypto_rng_seedsize(crypto_rng* tfm) { return tfm->base.alg->ops.rng.seedsize; }

// ---- IV generators over block ciphers ----

extern "C" {
crypto_tmpl_instance* skcipher_geniv_alloc(crypto_template* tmpl, tmpl_attr** tb, u32 type, u32 mask);
void skcipher_geniv_free(crypto_tmpl_instance* inst);
int skcipher_geniv_init(crypto_tfm* tfm);
void skcipher_geniv_exit(crypto_tfm* tfm);
}

static inline crypto_ablkcipher* skcipher_geniv_cipher(crypto_ablkcipher* geniv) {
    return crypto_ablkcipher_crt(geniv)->base;
}
static inline void skcipher_givcrypt_set_tfm(skcipher_givcrypt_req* req, crypto_ablkcipher* tfm) {
    req->creq.base.tfm = &tfm->base;
}
static inline crypto_ablkcipher* skcipher_givcrypt_reqtfm(skcipher_givcrypt_req* req) {
    return reinterpret_cast<crypto_ablkcipher*>(req->creq.base.tfm);
}
static inline void skcipher_givcrypt_set_giv(skcipher_givcrypt_req* req, u8* giv, u64 seq) {
    req->giv = giv;
    req->seq = seq;
}
static inline int crypto_skcipher_givencrypt(skcipher_givcrypt_req* req) {
    return crypto_ablkcipher_crt(skcipher_givcrypt_reqtfm(req))->givencrypt(req);
}
static inline int crypto_skcipher_givdecrypt(skcipher_givcrypt_req* req) {
    return crypto_ablkcipher_crt(skcipher_givcrypt_reqtfm(req))->givdecrypt(req);
}

// ---- Authenticated encryption ----

struct crypto_aead {
    crypto_tfm base;
};

// Its implementation context starts CRYPTO_MINALIGN bytes in.
struct aead_req {
    crypto_request base;
    u32 assoclen;
    u32 cryptlen;  // decryption: the ciphertext with its tag
    u8* iv;
    scatterlist* assoc;
    scatterlist* src;
    scatterlist* dst;
};
static_assert(sizeof(aead_req) <= CRYPTO_MINALIGN);
static inline void* aead_request_ctx(aead_req* req) { return reinterpret_cast<u8*>(req) + CRYPTO_MINALIGN; }

struct aead_givcrypt_req {
    u64 seq;
    u8* giv;
    aead_req areq;
};

extern "C" {
extern const crypto_type crypto_aead_type;
extern const crypto_type crypto_nivaead_type;
crypto_aead* crypto_alloc_aead(const char* name, u32 type, u32 mask);
__must_check int crypto_aead_setauthsize(crypto_aead* tfm, unsigned authsize);
crypto_alg* crypto_lookup_aead(const char* name, u32 type, u32 mask);
int crypto_grab_aead(crypto_spawn* spawn, const char* name, u32 type, u32 mask);
crypto_tmpl_instance* aead_geniv_alloc(crypto_template* tmpl, tmpl_attr** tb, u32 type, u32 mask);
void aead_geniv_free(crypto_tmpl_instance* inst);
int aead_geniv_init(crypto_tfm* tfm);
void aead_geniv_exit(crypto_tfm* tfm);
}

static inline crypto_tfm* crypto_aead_tfm(crypto_aead* tfm) { return &tfm->base; }
static inline void crypto_free_aead(crypto_aead* tfm) { crypto_free_tfm(&tfm->base); }
static inline aead_tfm_ops* crypto_aead_crt(crypto_aead* tfm) { return &tfm->base.ops.aead; }
static inline void* crypto_aead_ctx(crypto_aead* tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline unsigned crypto_aead_ivsize(crypto_aead* tfm) { return crypto_aead_crt(tfm)->ivsize; }
static inline unsigned crypto_aead_authsize(crypto_aead* tfm) { return crypto_aead_crt(tfm)->authsize; }
static inline unsigned crypto_aead_reqsize(crypto_aead* tfm) { return crypto_aead_crt(tfm)->reqsize; }
static inline __must_check int crypto_aead_setkey(crypto_aead* tfm, const u8* key, unsigned keylen) {
    aead_tfm_ops* crt = crypto_aead_crt(tfm);
    return crt->setkey(crt->base, key, keylen);
}
static inline crypto_aead* crypto_aead_reqtfm(aead_req* req) { return reinterpret_cast<crypto_aead*>(req->base.tfm); }
static inline void aead_request_set_tfm(aead_req* req, crypto_aead* tfm) {
    req->base.tfm = &crypto_aead_crt(tfm)->base->base;
}
static inline void aead_request_set_callback(aead_req* req, u32 flags, crypto_completion_t complete, void* data) {
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
static inline void aead_request_set_crypt(aead_req* req, scatterlist* src, scatterlist* dst, unsigned cryptlen,
                                          u8* iv) {
    req->src = src;
    req->dst = dst;
    req->cryptlen = cryptlen;
    req->iv = iv;
}
static inline void aead_request_set_assoc(aead_req* req, scatterlist* assoc, unsigned assoclen) {
    req->assoc = assoc;
    req->assoclen = assoclen;
}
// A generating request runs on the generator transform itself.
static inline void aead_givcrypt_set_tfm(aead_givcrypt_req* req, crypto_aead* tfm) { req->areq.base.tfm = &tfm->base; }
static inline crypto_aead* aead_givcrypt_reqtfm(aead_givcrypt_req* req) {
    return reinterpret_cast<crypto_aead*>(req->areq.base.tfm);
}
static inline void aead_givcrypt_set_giv(aead_givcrypt_req* req, u8* giv, u64 seq) {
    req->giv = giv;
    req->seq = seq;
}
static inline int crypto_aead_givencrypt(aead_givcrypt_req* req) {
    return crypto_aead_crt(aead_givcrypt_reqtfm(req))->givencrypt(req);
}
static inline int crypto_aead_givdecrypt(aead_givcrypt_req* req) {
    return crypto_aead_crt(aead_givcrypt_reqtfm(req))->givdecrypt(req);
}
static inline crypto_aead* aead_geniv_base(crypto_aead* geniv) { return crypto_aead_crt(geniv)->base; }
static inline int crypto_aead_encrypt(aead_req* req) { return crypto_aead_crt(crypto_aead_reqtfm(req))->encrypt(req); }
// A request shorter than the tag never reaches the algorithm.
static inline int crypto_aead_decrypt(aead_req* req) {
    crypto_aead* tfm = crypto_aead_reqtfm(req);
    if (req->cryptlen < crypto_aead_authsize(tfm)) return -EINVAL;
    return crypto_aead_crt(tfm)->decrypt(req);
}
