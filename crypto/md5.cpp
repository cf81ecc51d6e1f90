// "md5": the MD5 message digest (RFC 1321) around the library's
// compression function; its state exports as a plain copy.
#include <ulvek/cryptohash.h>
#include <ulvek/init.h>

#include "md_block.h"

namespace {

void md5_block(u32* hash, const u32* in) { md5_transform(hash, in); }

int md5_export(shash_op_desc* desc, void* out) {
    memcpy(out, shash_desc_ctx(desc), sizeof(md_block::md_state));
    return 0;
}

int md5_import(shash_op_desc* desc, const void* in) {
    memcpy(shash_desc_ctx(desc), in, sizeof(md_block::md_state));
    return 0;
}

constinit sync_hash_alg alg = {
    .init = md_block::md_init,
    .update = md_block::md_update<md5_block>,
    .final = md_block::md_final<md5_block>,
    .export_state = md5_export,
    .import_state = md5_import,
    .descsize = sizeof(md_block::md_state),
    .digestsize = 16,
    .statesize = sizeof(md_block::md_state),
    .base = {.flags = CRYPTO_ALG_TYPE_SHASH, .blocksize = 64, .name = "md5"},
};

}  // namespace

int __init md5_mod_init() { return crypto_register_shash(&alg); }
