/*
 * Derives the standby count from the clock when it is read, so no event is scheduled: a control
 * write records the start tick, and count() measures from there.
 */
#include "soc/timer_block.h"

namespace sim {

namespace {
constexpr uint32_t kMisc = 0x00, kControl = 0x8C, kCount = 0x9C;
constexpr uint32_t kEnable = 1u << 31;
constexpr uint32_t kCountMask = 0x3FFFFFFF;
}  // namespace

void TimerBlock::reset() {
    latch_clear();
    control_ = 0;
    start_tick_ = 0;
}

uint32_t TimerBlock::count() const {
    if (!(control_ & kEnable)) return 0;
    uint64_t elapsed = clock_.to_ticks(clock_.now(), kHz) - start_tick_;
    // Clamps at the terminal count: with a limit of 100, 40 elapsed ticks read 40 and 250 read
    // 100.
    uint64_t limit = control_ & kCountMask;
    return static_cast<uint32_t>(elapsed < limit ? elapsed : limit);
}

uint32_t TimerBlock::read32(uint32_t off) {
    switch (off) {
    case kControl: return control_;
    case kCount: return count();
    case kMisc: return latch_read(off);
    default: return unknown_read(off);
    }
}

void TimerBlock::write32(uint32_t off, uint32_t value, uint32_t mask) {
    switch (off) {
    case kControl:
        control_ = merge(control_, value, mask);
        // Even a partial write restarts the count, whichever bits it changes.
        start_tick_ = clock_.to_ticks(clock_.now(), kHz);
        return;
    case kCount: return;
    case kMisc: latch_write(off, value, mask); return;
    default: unknown_write(off, value, mask);
    }
}

}  // namespace sim
