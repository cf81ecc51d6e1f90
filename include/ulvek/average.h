// Exponentially weighted moving average in fixed point.
#pragma once

struct ewma {
    unsigned long scaled_average;
    unsigned long factor_log2;
    unsigned long weight_log2;
};

extern "C" {
void ewma_init(ewma* avg, unsigned long factor, unsigned long weight);
ewma* ewma_add(ewma* avg, unsigned long val);
}

static inline unsigned long ewma_read(const ewma* avg) { return avg->scaled_average >> avg->factor_log2; }
