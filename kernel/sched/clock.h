// Extending the 32-bit tick count to 64 bits.
#pragma once

#include <ulvek/types.h>

struct jiffies_extender {
    u32 last_low;
    u32 high;
    // The 64-bit count for a newly read low word; calls must come at
    // least once per 2^32 ticks.
    u64 extend(u32 low);
};
