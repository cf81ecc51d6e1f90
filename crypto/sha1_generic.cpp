// "sha1": SHA-1 (FIPS 180-4) around the library's compression function.
#include <ulvek/cryptohash.h>
#include <ulvek/export.h>
#include <ulvek/init.h>

#include "sha_block.h"

namespace {

// Runs message bytes through the shared buffering in sha_block, which hands whole 64-byte blocks
// to sha1_blocks and keeps the remainder in this state. Init or import must come before update,
// and final wipes the state, so a descriptor needs one of them again before it is reused.
struct sha1_state {
    u64 count;
    u32 state[5];
    u8 buffer[64];
    u32 pad;
};
static_assert(sizeof(sha1_state) == 96);

void sha1_blocks(sha1_state* s, const u8* data, unsigned blocks) {
    // The count is 0 when new bytes just fill the buffered block, as with 10 held and 54 new; no
    // workspace has been written then, so none is wiped.
    if (!blocks) return;
    u32 workspace[SHA_WORKSPACE_WORDS];
    for (; blocks; blocks--, data += 64) sha_transform(s->state, reinterpret_cast<const char*>(data), workspace);
    memzero_explicit(workspace, sizeof(workspace));
}

sha1_state* state(shash_op_desc* desc) { return static_cast<sha1_state*>(shash_desc_ctx(desc)); }

int sha1_init(shash_op_desc* desc) {
    sha1_state* s = state(desc);
    // Clears buffer and pad as well, so that sha1_export, which copies the whole struct, gives out
    // no stale memory.
    memset(s, 0, sizeof(*s));
    sha_init(s->state);
    return 0;
}

int sha1_final(shash_op_desc* desc, u8* out) {
    sha_block::finish<sha1_state, sha1_blocks>(state(desc), out, 5);
    return 0;
}

int sha1_export(shash_op_desc* desc, void* out) {
    memcpy(out, state(desc), sizeof(sha1_state));
    return 0;
}

int sha1_import(shash_op_desc* desc, const void* in) {
    memcpy(state(desc), in, sizeof(sha1_state));
    return 0;
}

constinit sync_hash_alg alg = {
    .init = sha1_init,
    .update = crypto_sha1_update,
    .final = sha1_final,
    .export_state = sha1_export,
    .import_state = sha1_import,
    .descsize = sizeof(sha1_state),
    .digestsize = 20,
    .statesize = sizeof(sha1_state),
    .base = {.flags = CRYPTO_ALG_TYPE_SHASH, .blocksize = 64, .name = "sha1", .driver = "sha1-generic"},
};

}  // namespace

int crypto_sha1_update(shash_op_desc* desc, const u8* data, unsigned len) {
    return sha_block::update<sha1_state, sha1_blocks>(state(desc), data, len);
}
EXPORT_SYMBOL(crypto_sha1_update);

int __init sha1_generic_mod_init() { return crypto_register_shash(&alg); }
