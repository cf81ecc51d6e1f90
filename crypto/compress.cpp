// The compressor kind: whole buffers through the algorithm's operations.
#include "internal.h"

namespace {

// Routes a transform's compress and decompress calls to its algorithm's own operations, passing
// buffers, lengths and result through unchanged; there is nothing to allocate, so setup succeeds
// and teardown is empty.
int compress(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen) {
    return tfm->alg->ops.compress.compress(tfm, src, slen, dst, dlen);
}

int decompress(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen) {
    return tfm->alg->ops.compress.decompress(tfm, src, slen, dst, dlen);
}

}  // namespace

int crypto_init_compress_ops(crypto_tfm* tfm) {
    tfm->ops.compress.compress = compress;
    tfm->ops.compress.decompress = decompress;
    return 0;
}

void crypto_exit_compress_ops(crypto_tfm*) {}
