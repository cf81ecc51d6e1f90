// Shared helpers of the crypto suites: /proc/crypto read whole, a walk of
// the registry for an entry by name, a random generator that fails on
// demand, generating requests, and a record of the completions a request
// reports.
#pragma once

#include <ulvek/crypto.h>
#include <ulvek/ktest.h>
#include <ulvek/scatterlist.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "tests/kernel/sysfs-files.h"

// /proc/crypto's text (NUL-terminated, kfree it), or null.
static inline char* read_proc_crypto() {
    sysfs_files proc("/crypto-proc", "proc");
    if (!proc.mounted()) return nullptr;
    constexpr size_t kSize = 32768;
    auto* text = static_cast<char*>(kzalloc(kSize, GFP_KERNEL));
    if (!text) return nullptr;
    long fd = sys_openat(AT_FDCWD, "/crypto-proc/crypto", O_RDONLY, 0);
    size_t used = 0;
    if (fd >= 0) {
        long n;
        while (used < kSize - 1 && (n = sys_read(static_cast<unsigned>(fd), text + used, kSize - 1 - used)) > 0)
            used += n;
        ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    text[used] = 0;
    return text;
}

// The first /proc/crypto record (up to its empty line) whose driver is
// `driver` and that holds `needle` (when given), copied into out; false
// when there is none.
static inline bool proc_crypto_record(const char* text, const char* driver, char* out, size_t n,
                                      const char* needle = nullptr) {
    char key[96];
    snprintf(key, sizeof key, "driver       : %s\n", driver);
    for (const char* d = strstr(text, key); d; d = strstr(d + 1, key)) {
        const char* start = d;
        while (start > text && !(start[-1] == '\n' && start - 1 > text && start[-2] == '\n')) start--;
        const char* end = strstr(d, "\n\n");
        if (!end) return false;
        size_t len = end + 1 - start;
        if (len >= n) return false;
        memcpy(out, start, len);
        out[len] = 0;
        if (!needle || strstr(out, needle)) return true;
    }
    return false;
}

// Whether any registry entry (larvals included) carries this name.
static inline bool crypto_registry_has(const char* name) {
    bool found = false;
    crypto_alg* q;
    down_read(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_alg_list, alg_list) found |= !strcmp(q->name, name);
    up_read(&crypto_alg_sem);
    return found;
}

// A generator that fails while `failures` is positive.
inline int failures;
inline int failing_get_random(crypto_tfm*, u8* dst, unsigned dlen) {
    if (failures > 0) {
        failures--;
        return -EIO;
    }
    memset(dst, 0x5a, dlen);
    return 0;
}
inline int failing_reset(crypto_tfm*, u8*, unsigned) { return 0; }
// The record of that generator, to register under name.
inline crypto_alg failing_rng_alg(const char* name) {
    crypto_alg a = {};
    a.flags = CRYPTO_ALG_TYPE_RNG;
    a.type = &crypto_rng_type;
    strlcpy(a.name, name, sizeof a.name);
    a.ops.rng = {.get_random = failing_get_random, .reset = failing_reset, .seedsize = 0};
    return a;
}

// That generator, registered under name, as the default generator while
// the guard lives (a known output: the generators' salts are 0x5a bytes).
struct fixed_default_rng {
    crypto_alg alg;
    crypto_rng* rng = nullptr;
    crypto_rng* saved = nullptr;
    bool registered, ok = false;
    explicit fixed_default_rng(const char* name) : alg(failing_rng_alg(name)), registered(!crypto_register_alg(&alg)) {
        if (!registered) return;
        rng = crypto_alloc_rng(name, 0, 0);
        if (IS_ERR(rng) || crypto_get_default_rng()) return;
        saved = crypto_default_rng;
        crypto_default_rng = rng;
        ok = true;
    }
    // Puts the previous default back; whether the generator unregistered.
    bool release() {
        if (ok) {
            crypto_default_rng = saved;
            crypto_put_default_rng();
            ok = false;
        }
        if (!IS_ERR_OR_NULL(rng)) crypto_free_rng(rng);
        rng = nullptr;
        bool done = registered && !crypto_unregister_alg(&alg);
        registered = false;
        return done;
    }
    ~fixed_default_rng() { release(); }
};

struct givreq {
    skcipher_givcrypt_req* req;
    explicit givreq(crypto_ablkcipher* tfm)
        : req(static_cast<skcipher_givcrypt_req*>(kzalloc(
              __builtin_offsetof(skcipher_givcrypt_req, creq) + CRYPTO_MINALIGN + crypto_ablkcipher_reqsize(tfm),
              GFP_KERNEL))) {
        if (req) skcipher_givcrypt_set_tfm(req, tfm);
    }
    ~givreq() { kfree(req); }
    // Encrypts n bytes of buf in place with sequence number seq.
    int run(u8* buf, unsigned n, u8* iv, u8* giv, u64 seq, scatterlist* sg) {
        sg_init_one(sg, buf, n);
        ablkcipher_request_set_callback(&req->creq, 0, nullptr, nullptr);
        ablkcipher_request_set_crypt(&req->creq, sg, sg, n, iv);
        skcipher_givcrypt_set_giv(req, giv, seq);
        return crypto_skcipher_givencrypt(req);
    }
};

// The results a request's completion reported, in order (the first four).
struct completions {
    int results[4];
    int n;
};
static inline void note_completion(crypto_request* req, int err) {
    auto* c = static_cast<completions*>(req->data);
    if (c->n < 4) c->results[c->n++] = err;
}
