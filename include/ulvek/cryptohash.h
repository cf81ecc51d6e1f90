// Bare hash compression functions: one block into a caller-held state, with
// no padding, length counting or finalisation.
#pragma once

#include <ulvek/types.h>

#define MD5_DIGEST_WORDS 4
#define MD5_MESSAGE_BYTES 64
#define SHA_DIGEST_WORDS 5
#define SHA_MESSAGE_BYTES 64
#define SHA_WORKSPACE_WORDS 16

extern "C" {
// hash: A, B, C, D; input: sixteen words in native (little-endian) order.
void md5_transform(u32* hash, const u32* input);
void sha_init(u32* digest);
// data: a 64-byte block of big-endian words; workspace: 16 words that are
// left holding message-derived values (clear them when the data is secret).
void sha_transform(u32* digest, const char* data, u32* workspace);
// buf: a, b, c, d; input: eight words. Returns the new buf[1].
u32 half_md4_transform(u32 buf[4], const u32 in[8]);
}

static inline u32 rol32(u32 word, unsigned shift) {
    return (word << (shift & 31)) | (word >> ((-shift) & 31));
}
