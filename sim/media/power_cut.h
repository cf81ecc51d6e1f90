// The board's power, as every medium on it sees it. --power-cut
// ops=N[,seed=S]: the power fails during the N-th program or erase of any
// flash or disk on the board; the medium tears that operation (with
// randomness from the seed) and the run ends with status 4. A cut from
// outside (the monitor) fails it between two operations. Once it has
// failed, no medium takes another write, and no drive's write cache
// reaches its medium when the run ends: the cut is the whole box's.
#pragma once

#include <cstdint>
#include <random>

namespace sim {

class PowerCut {
public:
    PowerCut(uint64_t ops, uint64_t seed) : ops_(ops), rng_(seed) {}

    // Called once per program or erase; true for the one the power fails in.
    bool strikes() {
        if (++count_ != ops_) return false;
        off_ = true;
        return true;
    }
    // The power fails now, between operations.
    void cut() { off_ = true; }
    bool off() const { return off_; }
    // Programs and erases so far (--stats shows it, so that a test can aim
    // a cut at an operation of its own).
    uint64_t count() const { return count_; }
    std::mt19937_64& rng() { return rng_; }

private:
    uint64_t ops_;
    uint64_t count_ = 0;
    bool off_ = false;
    std::mt19937_64 rng_;
};

}  // namespace sim
