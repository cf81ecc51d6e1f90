// "lzo": LZO1X-1 compression and the safe LZO1X decompressor of the LZO
// library. The compressor's work memory lives as long as the transform.
#include <ulvek/init.h>
#include <ulvek/lzo.h>
#include <ulvek/slab.h>
#include <ulvek/vmalloc.h>

#include "internal.h"

namespace {

struct lzo_ctx {
    void* wrkmem;
};

int lzo_init(crypto_tfm* tfm) {
    auto* ctx = static_cast<lzo_ctx*>(crypto_tfm_ctx(tfm));
    // Contiguous memory when it comes easily, else virtual memory.
    ctx->wrkmem = kmalloc(LZO1X_1_MEM_COMPRESS, GFP_KERNEL | __GFP_NOWARN);
    if (!ctx->wrkmem) ctx->wrkmem = vmalloc(LZO1X_1_MEM_COMPRESS);
    return ctx->wrkmem ? 0 : -ENOMEM;
}

void lzo_exit(crypto_tfm* tfm) { kvfree(static_cast<lzo_ctx*>(crypto_tfm_ctx(tfm))->wrkmem); }

// The caller gives room for the worst-case expansion of slen.
int lzo_compress(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen) {
    auto* ctx = static_cast<lzo_ctx*>(crypto_tfm_ctx(tfm));
    unsigned long tmp_len = *dlen;
    if (lzo1x_1_compress(src, slen, dst, &tmp_len, ctx->wrkmem) != LZO_E_OK) return -EINVAL;
    *dlen = tmp_len;
    return 0;
}

int lzo_decompress(crypto_tfm*, const u8* src, unsigned slen, u8* dst, unsigned* dlen) {
    unsigned long tmp_len = *dlen;
    if (lzo1x_decompress_safe(src, slen, dst, &tmp_len) != LZO_E_OK) return -EINVAL;
    *dlen = tmp_len;
    return 0;
}

constinit crypto_alg alg = {
    .flags = CRYPTO_ALG_TYPE_COMPRESS,
    .ctxsize = sizeof(lzo_ctx),
    .name = "lzo",
    .ops = {.compress = {.compress = lzo_compress, .decompress = lzo_decompress}},
    .init = lzo_init,
    .exit = lzo_exit,
};

}  // namespace

int __init lzo_mod_init() { return crypto_register_alg(&alg); }
