// Searching for a byte pattern in data handed over block by block (a
// packet's pieces, say): the data's owner supplies the blocks, the engine
// keeps its place across them.
#pragma once

#include <ulvek/types.h>

struct ts_config;

// The search's position and the block reader's own cursor.
struct ts_state {
    u32 offset;  // where the next search resumes, counted from the first block
    alignas(8) char cb[40];
};

struct ts_ops {
    const char* name;
    // Offset of the match from the start of the data, or TS_NO_MATCH.
    u32 (*find)(ts_config* conf, ts_state* state);
};

constexpr unsigned TS_MAX_PATTERN = 64;
constexpr u32 TS_NO_MATCH = ~0u;

struct ts_config {
    const ts_ops* ops;
    // The next block after `consumed` bytes: its length (0 at the end) and
    // its address in *dst.
    u32 (*get_next_block)(u32 consumed, const u8** dst, ts_config* conf, ts_state* state);
    // Called once the search is over (releases what the reader holds).
    void (*finish)(ts_config* conf, ts_state* state);
    u32 pattern_len;
    u8 pattern[TS_MAX_PATTERN];
    u8 prefix[TS_MAX_PATTERN];  // longest proper border of each pattern prefix
};

extern "C" {
// A Knuth-Morris-Pratt search for the pattern; -EINVAL when it is empty or
// longer than TS_MAX_PATTERN.
int textsearch_kmp_init(ts_config* conf, const void* pattern, u32 len);
}

static inline u32 textsearch_find(ts_config* conf, ts_state* state) {
    state->offset = 0;
    return conf->ops->find(conf, state);
}
