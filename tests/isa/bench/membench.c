// Memory-bound work for the simulator's throughput figure: a random walk
// through a 16 MiB table (every step a load from another page, as hash
// tables and page-cache walks do) and a streaming copy with stores across
// it. On the box it also prints how much CP0 Count advanced.
#include "isa.h"

#ifndef STEPS
#define STEPS (1u << 23)
#endif
#define WORDS (1u << 22)

static u32 next[WORDS];
static u32 copy[WORDS / 4];

int main(void) {
    // One cycle through every slot (Sattolo's shuffle), so the walk
    // never settles into a short loop.
    for (u32 i = 0; i < WORDS; i++) next[i] = i;
    u32 seed = hide(11);
    for (u32 i = WORDS - 1; i > 0; i--) {
        seed = seed * 1664525u + 1013904223u;
        u32 j = seed % i;
        u32 t = next[i];
        next[i] = next[j];
        next[j] = t;
    }
    u32 start = side_count();
    u32 at = 0, sum = 0;
    for (u32 s = 0; s < hide(STEPS); s++) {
        at = next[at];
        sum += at;
    }
    for (u32 r = 0; r < 4; r++)
        for (u32 i = 0; i < WORDS / 4; i++) {
            copy[i] = next[(i * 4 + r) & (WORDS - 1)] ^ sum;
            sum += copy[i];
        }
    u32 counted = side_count() - start;
    show2("membench", at, sum);
    if (counted) {
        put_str("count ");
        put_udec(counted);
        put_nl();
    }
    put_str("done\n");
    return 0;
}
