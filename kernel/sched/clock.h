// Extending the 32-bit tick count to 64 bits.
#pragma once

#include <asm/barrier.h>
#include <ulvek/jiffies.h>
#include <ulvek/types.h>

struct jiffies_extender {
    u32 last_low;
    u32 high;
    // The 64-bit count for a newly read low word; calls must come at
    // least once per 2^32 ticks.
    u64 extend(u32 low);
};

// The lock-free read of the scheduler clock, inline for the run-queue
// clock, which every CPU's tick reads. The stored pair changes only about
// every 12 days, under a lock and the sequence count; the move itself is
// out of line.
namespace sched_clock_detail {
inline constexpr u64 NSEC_PER_JIFFY = 1000000000ULL / HZ;
// The tick count starts 300000 ticks before zero, so the clock starts at 0.
inline constexpr u64 INITIAL_JIFFIES_OFFSET = 300000;
// The stored low word is moved on once the count is this far past it, so
// a wrap is always recognised, long before the count comes round again.
inline constexpr u32 REBASE_DISTANCE = 1u << 30;
extern volatile u32 extend_seq;  // odd while extended changes
extern jiffies_extender extended;
u64 rebase_and_read(u32 low);
inline u64 ticks_to_ns(u64 ticks) { return (ticks + INITIAL_JIFFIES_OFFSET) * NSEC_PER_JIFFY; }
}  // namespace sched_clock_detail

// False when the stored pair must move on first (rebase_and_read's case).
static inline bool sched_clock_fast(u64* ns) {
    using namespace sched_clock_detail;
    u32 low = static_cast<u32>(jiffies);
    for (;;) {
        u32 seq = extend_seq;
        smp_rmb();
        jiffies_extender snap = extended;
        smp_rmb();
        if (seq & 1 || seq != extend_seq) continue;
        if (low < snap.last_low || low - snap.last_low >= REBASE_DISTANCE) return false;
        *ns = ticks_to_ns(static_cast<u64>(snap.high) << 32 | low);
        return true;
    }
}
