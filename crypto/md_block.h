// The buffering, padding and length encoding that MD4 and MD5 share
// around their compression functions.
#pragma once

#include "internal.h"

namespace md_block {

struct md_state {
    u32 hash[4];
    u32 block[16];  // the partial block's bytes as received
    u64 byte_count;
};
static_assert(sizeof(md_state) == 88);

// The block buffer holds bytes; the words are read little-endian.
template <void (*Transform)(u32*, const u32*)>
void transform_block(md_state* s) {
    u32 in[16];
    for (int i = 0; i < 16; i++) in[i] = load_le32(reinterpret_cast<u8*>(s->block) + 4 * i);
    Transform(s->hash, in);
}

inline int md_init(shash_op_desc* desc) {
    auto* s = static_cast<md_state*>(shash_desc_ctx(desc));
    s->hash[0] = 0x67452301;
    s->hash[1] = 0xefcdab89;
    s->hash[2] = 0x98badcfe;
    s->hash[3] = 0x10325476;
    s->byte_count = 0;
    return 0;
}

template <void (*Transform)(u32*, const u32*)>
int md_update(shash_op_desc* desc, const u8* data, unsigned len) {
    auto* s = static_cast<md_state*>(shash_desc_ctx(desc));
    auto* block = reinterpret_cast<u8*>(s->block);
    unsigned used = s->byte_count % 64, avail = 64 - used;
    s->byte_count += len;
    if (len < avail) {
        memcpy(block + used, data, len);
        return 0;
    }
    memcpy(block + used, data, avail);
    transform_block<Transform>(s);
    data += avail;
    len -= avail;
    for (; len >= 64; data += 64, len -= 64) {
        memcpy(block, data, 64);
        transform_block<Transform>(s);
    }
    memcpy(block, data, len);
    return 0;
}

template <void (*Transform)(u32*, const u32*)>
int md_final(shash_op_desc* desc, u8* out) {
    auto* s = static_cast<md_state*>(shash_desc_ctx(desc));
    auto* block = reinterpret_cast<u8*>(s->block);
    unsigned used = s->byte_count % 64;
    block[used++] = 0x80;
    if (used > 56) {
        memset(block + used, 0, 64 - used);
        transform_block<Transform>(s);
        used = 0;
    }
    memset(block + used, 0, 56 - used);
    u64 bits = s->byte_count << 3;
    store_le32(block + 56, static_cast<u32>(bits));
    store_le32(block + 60, static_cast<u32>(bits >> 32));
    transform_block<Transform>(s);
    for (int i = 0; i < 4; i++) store_le32(out + 4 * i, s->hash[i]);
    memzero_explicit(s, sizeof(*s));
    return 0;
}

}  // namespace md_block
