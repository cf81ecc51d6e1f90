// Division by a run-time constant as one multiply and two shifts.
#pragma once

#include <ulvek/types.h>

struct reciprocal_value {
    u32 m;
    u8 sh1, sh2;
};

extern "C" reciprocal_value reciprocal_value(u32 d);

static inline u32 reciprocal_divide(u32 a, struct reciprocal_value R) {
    u32 t = static_cast<u32>((static_cast<u64>(a) * R.m) >> 32);
    return (t + ((a - t) >> R.sh1)) >> R.sh2;
}
