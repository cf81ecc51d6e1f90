// Fast non-cryptographic pseudo-random numbers (combined Tausworthe, LFSR113).
#pragma once

#include <ulvek/types.h>

struct prandom_state {
    u32 z1, z2, z3, z4;
};

extern "C" {
u32 prandom_u32_state(prandom_state* state);
void prandom_bytes_state(prandom_state* state, void* buf, size_t nbytes);
u32 prandom_u32();
void prandom_bytes(void* buf, size_t nbytes);
void prandom_seed(u32 entropy);
void random_int_secret_init();
}

// Each word is kept at or above the minimum LFSR113 needs.
static inline u32 __seed(u32 x, u32 m) { return x < m ? x + m : x; }

static inline void prandom_seed_state(prandom_state* state, u32 w0, u32 w1, u32 w2, u32 w3) {
    state->z1 = __seed(w0, 2U);
    state->z2 = __seed(w1, 8U);
    state->z3 = __seed(w2, 16U);
    state->z4 = __seed(w3, 128U);
}
