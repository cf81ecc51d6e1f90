// "deflate": raw deflate streams (no zlib header or checksum, 2 KiB
// window) through the zlib library. Each transform keeps a compression and
// a decompression stream with work areas reserved at creation, so that
// compressing and decompressing never allocate.
#include <ulvek/init.h>
#include <ulvek/vmalloc.h>

#include <zlib.h>

#include "internal.h"

namespace {

constexpr int kWindowBits = 11;
constexpr int kMemLevel = 8;

// A work area that zlib's allocation hooks carve up; nothing is returned
// before the area itself is freed.
struct work_area {
    u8* base;
    size_t size;
    size_t used;
};

// What zlib asks for: deflate's window, hash chains and pending buffer
// (2^(w+2) + 2^(m+9) bytes) or inflate's window, each plus its state
// record and a little alignment room per allocation.
constexpr size_t kDeflateWork = (size_t{1} << (kWindowBits + 2)) + (size_t{1} << (kMemLevel + 9)) + 8192;
constexpr size_t kInflateWork = (size_t{1} << kWindowBits) + 12288;

struct deflate_ctx {
    z_stream comp;
    z_stream decomp;
    work_area comp_area;
    work_area decomp_area;
};

voidpf zone_alloc(voidpf opaque, uInt items, uInt size) {
    auto* area = static_cast<work_area*>(opaque);
    size_t bytes = (static_cast<size_t>(items) * size + 7) & ~size_t{7};
    if (size && bytes / size < items) return Z_NULL;
    if (bytes > area->size - area->used) return Z_NULL;
    void* p = area->base + area->used;
    area->used += bytes;
    return p;
}

void zone_free(voidpf, voidpf) {}

int area_init(work_area* area, size_t size, z_stream* stream) {
    area->base = static_cast<u8*>(vzalloc(size));
    if (!area->base) return -ENOMEM;
    area->size = size;
    area->used = 0;
    stream->zalloc = zone_alloc;
    stream->zfree = zone_free;
    stream->opaque = area;
    return 0;
}

int deflate_init(crypto_tfm* tfm) {
    auto* ctx = static_cast<deflate_ctx*>(crypto_tfm_ctx(tfm));
    int ret = area_init(&ctx->comp_area, kDeflateWork, &ctx->comp);
    if (ret) return ret;
    if (deflateInit2(&ctx->comp, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -kWindowBits, kMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        ret = -EINVAL;
        goto out_free_comp;
    }
    ret = area_init(&ctx->decomp_area, kInflateWork, &ctx->decomp);
    if (ret) goto out_end_comp;
    if (inflateInit2(&ctx->decomp, -kWindowBits) != Z_OK) {
        ret = -EINVAL;
        vfree(ctx->decomp_area.base);
        goto out_end_comp;
    }
    return 0;

out_end_comp:
    deflateEnd(&ctx->comp);
out_free_comp:
    vfree(ctx->comp_area.base);
    return ret;
}

void deflate_exit(crypto_tfm* tfm) {
    auto* ctx = static_cast<deflate_ctx*>(crypto_tfm_ctx(tfm));
    deflateEnd(&ctx->comp);
    vfree(ctx->comp_area.base);
    inflateEnd(&ctx->decomp);
    vfree(ctx->decomp_area.base);
}

int deflate_compress(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen) {
    auto* ctx = static_cast<deflate_ctx*>(crypto_tfm_ctx(tfm));
    z_stream* stream = &ctx->comp;
    if (deflateReset(stream) != Z_OK) return -EINVAL;
    stream->next_in = const_cast<u8*>(src);
    stream->avail_in = slen;
    stream->next_out = dst;
    stream->avail_out = *dlen;
    if (deflate(stream, Z_FINISH) != Z_STREAM_END) return -EINVAL;
    *dlen = stream->total_out;
    return 0;
}

int deflate_decompress(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen) {
    auto* ctx = static_cast<deflate_ctx*>(crypto_tfm_ctx(tfm));
    z_stream* stream = &ctx->decomp;
    if (inflateReset(stream) != Z_OK) return -EINVAL;
    stream->next_in = const_cast<u8*>(src);
    stream->avail_in = slen;
    stream->next_out = dst;
    stream->avail_out = *dlen;
    int ret = inflate(stream, Z_SYNC_FLUSH);
    // A raw stream may end without its final block marker consumed: one
    // more zero byte lets inflate see the end.
    if (ret == Z_OK && !stream->avail_in && stream->avail_out) {
        u8 zero = 0;
        stream->next_in = &zero;
        stream->avail_in = 1;
        ret = inflate(stream, Z_FINISH);
    }
    if (ret != Z_STREAM_END) return -EINVAL;
    *dlen = stream->total_out;
    return 0;
}

constinit crypto_alg alg = {
    .flags = CRYPTO_ALG_TYPE_COMPRESS,
    .ctxsize = sizeof(deflate_ctx),
    .name = "deflate",
    .ops = {.compress = {.compress = deflate_compress, .decompress = deflate_decompress}},
    .init = deflate_init,
    .exit = deflate_exit,
};

}  // namespace

int __init deflate_mod_init() { return crypto_register_alg(&alg); }
