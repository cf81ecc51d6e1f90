// Seeded mutation of what an adapter model hands the host (firmware
// answers, events, received frames), for the drivers' fuzz runs: while
// active, one message in `every` is changed once, past a prefix the
// transport itself frames; the same seed and traffic give the same
// mutations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace sim {

class MsgMutator {
public:
    struct Options {
        uint64_t seed = 0;  // 0: off
        unsigned every = 8;
    };
    explicit MsgMutator(Options o) : opt_(o), rng_(o.seed) {}
    bool on() const { return opt_.seed != 0; }
    // Mutates `m` (its first `keep` bytes stay) or leaves it; returns
    // whether it changed.
    bool maybe_mutate(std::vector<uint8_t>& m, size_t keep);
    uint64_t seen() const { return seen_; }
    uint64_t mutated() const { return mutated_; }

private:
    Options opt_;
    std::mt19937_64 rng_;
    uint64_t seen_ = 0, mutated_ = 0;
};

}  // namespace sim
