// L'Ecuyer's maximally equidistributed combined Tausworthe generator
// (LFSR113), one state per CPU so callers never lock.
#include <asm/timex.h>
#include <ulvek/cpumask.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/random.h>
#include <ulvek/smp.h>

namespace {

constinit prandom_state net_rand_state[NR_CPUS] = {};

// s = ((s & mask) << d) ^ (((s << a) ^ s) >> b)
template <unsigned a, unsigned b, u32 mask, unsigned d>
inline u32 taus(u32 s) {
    return ((s & mask) << d) ^ (((s << a) ^ s) >> b);
}

void prandom_warmup(prandom_state* state) {
    for (int i = 0; i < 10; i++) prandom_u32_state(state);
}

}  // namespace

extern "C" {

u32 prandom_u32_state(prandom_state* state) {
    state->z1 = taus<6, 13, 0xFFFFFFFEu, 18>(state->z1);
    state->z2 = taus<2, 27, 0xFFFFFFF8u, 2>(state->z2);
    state->z3 = taus<13, 21, 0xFFFFFFF0u, 7>(state->z3);
    state->z4 = taus<3, 12, 0xFFFFFF80u, 13>(state->z4);
    return state->z1 ^ state->z2 ^ state->z3 ^ state->z4;
}
EXPORT_SYMBOL(prandom_u32_state);

void prandom_bytes_state(prandom_state* state, void* buf, size_t bytes) {
    auto* p = static_cast<u8*>(buf);
    for (; bytes >= 4; bytes -= 4, p += 4) {
        u32 v = prandom_u32_state(state);
        for (int i = 0; i < 4; i++) p[i] = static_cast<u8>(v >> (8 * i));
    }
    if (bytes) {
        u32 v = prandom_u32_state(state);
        for (; bytes; bytes--, v >>= 8) *p++ = static_cast<u8>(v);
    }
}
EXPORT_SYMBOL(prandom_bytes_state);

u32 prandom_u32() { return prandom_u32_state(&net_rand_state[smp_processor_id()]); }
EXPORT_SYMBOL(prandom_u32);

void prandom_bytes(void* buf, size_t bytes) {
    prandom_bytes_state(&net_rand_state[smp_processor_id()], buf, bytes);
}
EXPORT_SYMBOL(prandom_bytes);

// Stirs entropy into every CPU's first word.
void prandom_seed(u32 entropy) {
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_possible(cpu)) continue;
        prandom_state* state = &net_rand_state[cpu];
        state->z1 = __seed(state->z1 ^ entropy, 2U);
        prandom_warmup(state);
    }
}
EXPORT_SYMBOL(prandom_seed);

}  // extern "C"

// The first seeding, from the cycle counter, before any entropy pool exists.
static int __init prandom_init() {
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_possible(cpu)) continue;
        prandom_state* state = &net_rand_state[cpu];
        u32 x = cpu ^ get_cycles();
        state->z1 = __seed(x * 69069U, 2U);
        state->z2 = __seed(state->z1 * 69069U, 8U);
        state->z3 = __seed(state->z2 * 69069U, 16U);
        state->z4 = __seed(state->z3 * 69069U, 128U);
        prandom_warmup(state);
    }
    return 0;
}
core_initcall(prandom_init);
