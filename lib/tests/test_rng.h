// Deterministic pseudo-random numbers for the randomised container tests.
// Each suite prints its seed when a check fails, so a run can be replayed.
#pragma once

#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/types.h>

struct test_rng {
    u32 state;
    explicit test_rng(u32 seed) : state(seed ? seed : 1) {}
    u32 next() {
        // xorshift32
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    u32 below(u32 n) { return n ? next() % n : 0; }
};

// Prints the seed once if the suite has failures by the time it ends.
struct seed_reporter {
    ktest* t;
    const char* what;
    u32 seed;
    unsigned failures_before;
    seed_reporter(ktest* t_, const char* w, u32 s) : t(t_), what(w), seed(s), failures_before(t_->failures) {}
    ~seed_reporter() {
        if (t->failures != failures_before) printk("%s: random sequence seed %u\n", what, seed);
    }
};
