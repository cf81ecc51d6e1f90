// Division by a divisor that seldom changes (the CPU clock, a timer's
// period), for counters the guest reads in tight loops: a multiply by the
// divisor's reciprocal and one correction step give the exact quotient of
// the hardware divide, at a fraction of its latency.
#pragma once

#include <cstdint>

namespace sim {

class Divider {
public:
    explicit Divider(uint64_t d = 1) { set(d); }
    void set(uint64_t d) {
        d_ = d ? d : 1;
        // Within one of 2^64 / d: the estimate below is the quotient or one less.
        r_ = UINT64_MAX / d_;
    }
    uint64_t divisor() const { return d_; }
    uint64_t div(uint64_t n) const {
        uint64_t q = static_cast<uint64_t>((static_cast<unsigned __int128>(n) * r_) >> 64);
        if (n - q * d_ >= d_) ++q;
        return q;
    }
    uint64_t mod(uint64_t n) const { return n - div(n) * d_; }

private:
    uint64_t d_ = 1, r_ = 0;
};

}  // namespace sim
