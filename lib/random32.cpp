// L'Ecuyer's maximally equidistributed combined Tausworthe generator
// (LFSR113), one state per CPU so callers never lock.
#include <asm/timex.h>
#include <ulvek/cpumask.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/random.h>
#include <ulvek/smp.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>

constinit prandom_state net_rand_state[NR_CPUS] = {};

namespace {

constinit spinlock reseed_lock = SPINLOCK_UNLOCKED;  // guards: latch; one reseed at a time
constinit bool latch;                                // the early reseed has been done
constinit timer_list seed_timer;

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

// Every CPU's state afresh from the entropy pool: once early, and again
// (late) when the pool is first fully initialised. A reseed that finds
// another in progress is dropped.
void __prandom_reseed(bool late) {
    unsigned long flags;
    local_irq_save(flags);
    if (!spin_trylock(&reseed_lock)) {
        local_irq_restore(flags);
        return;
    }
    if (!latch || late) {
        latch = true;
        for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
            if (!cpu_possible(cpu)) continue;
            u32 w[4];
            get_random_bytes(w, sizeof(w));
            prandom_state* state = &net_rand_state[cpu];
            state->z1 = __seed(w[0], 2U);
            state->z2 = __seed(w[1], 8U);
            state->z3 = __seed(w[2], 16U);
            state->z4 = __seed(w[3], 128U);
            prandom_warmup(state);
        }
    }
    spin_unlock(&reseed_lock);
    local_irq_restore(flags);
}

void prandom_reseed_late() { __prandom_reseed(true); }

namespace {

// Fresh entropy into the first words every 40 to 79 seconds.
void __prandom_timer(unsigned long) {
    u32 entropy;
    get_random_bytes(&entropy, sizeof(entropy));
    prandom_seed(entropy);
    u32 r = static_cast<u32>((static_cast<u64>(prandom_u32_state(&net_rand_state[smp_processor_id()])) * 40) >> 32);
    seed_timer.expiry = jiffies + msecs_to_jiffies((40 + r) * 1000);
    add_timer(&seed_timer);
}

int __init prandom_reseed() {
    __prandom_reseed(false);
    setup_timer(&seed_timer, __prandom_timer, 0);
    set_timer_slack(&seed_timer, HZ);
    seed_timer.expiry = jiffies + msecs_to_jiffies(40 * 1000);
    add_timer(&seed_timer);
    return 0;
}
late_initcall(prandom_reseed);

}  // namespace
