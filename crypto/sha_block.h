// The buffering and big-endian length padding that SHA-1 and SHA-256
// share around their compression functions.
#pragma once

#include "internal.h"

namespace sha_block {

// State: count (bytes absorbed), state words, a 64-byte partial block.
template <typename State, void (*Blocks)(State* s, const u8* data, unsigned blocks)>
int update(State* s, const u8* data, unsigned len) {
    unsigned partial = s->count % 64;
    s->count += len;
    if (partial + len >= 64) {
        if (partial) {
            unsigned fill = 64 - partial;
            memcpy(s->buffer + partial, data, fill);
            data += fill;
            len -= fill;
            Blocks(s, s->buffer, 1);
        }
        Blocks(s, data, len / 64);
        data += len / 64 * 64;
        len %= 64;
        partial = 0;
    }
    memcpy(s->buffer + partial, data, len);
    return 0;
}

// Pads, appends the bit length, and writes `words` state words big-endian.
template <typename State, void (*Blocks)(State* s, const u8* data, unsigned blocks)>
void finish(State* s, u8* out, unsigned words) {
    static constexpr u8 padding[64] = {0x80};
    u8 bits[8];
    store_be64(bits, s->count << 3);
    unsigned partial = s->count % 64;
    update<State, Blocks>(s, padding, partial < 56 ? 56 - partial : 120 - partial);
    update<State, Blocks>(s, bits, 8);
    for (unsigned i = 0; i < words; i++) store_be32(out + 4 * i, s->state[i]);
    memzero_explicit(s, sizeof(*s));
}

}  // namespace sha_block
