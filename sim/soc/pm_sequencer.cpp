#include "soc/pm_sequencer.h"

namespace sim {

namespace {
// Offsets with a known meaning; everything else in the block is a latch too.
constexpr uint32_t kControl = 0x000, kRequestMask = 0x010, kHandshake0 = 0x088,
                   kHandshake1 = 0x08C, kScratch0 = 0x200, kScratch1 = 0x204;
constexpr uint32_t kHaltFirst = 0x1A, kHaltSecond = 0x1B;
constexpr uint32_t kS3First = 0x32, kS3Second = 0x33;
constexpr uint32_t kWarmBootArmed = 1u << 0;
constexpr uint32_t kWarmBootMagic = 0x5AFEB007;

bool known(uint32_t off) {
    switch (off) {
    case kControl: case kRequestMask: case kHandshake0: case kHandshake1:
    case kScratch0: case kScratch1: return true;
    default: return false;
    }
}
}  // namespace

void PmSequencer::reset() {
    latch_clear();
    request_ = previous_ = 0;
}

uint32_t PmSequencer::read32(uint32_t off) {
    if (off == kRequest) return request_;
    return known(off) ? latch_read(off) : unknown_read(off);
}

void PmSequencer::write32(uint32_t off, uint32_t value, uint32_t mask) {
    if (off != kRequest) {
        if (known(off))
            latch_write(off, value, mask);
        else
            unknown_write(off, value, mask);
        return;
    }
    previous_ = request_;
    request_ = merge(request_, value, mask);
    if (request_ == kHaltSecond && previous_ == kHaltFirst) {
        if (deep_sleep_ && wake_armed_ && wake_armed_())
            deep_sleep_();
        else
            run_.request_exit(ExitReason::PowerOff, 0, "power off (low-power halt request)");
    }
    if (request_ == kS3Second && previous_ == kS3First && deep_sleep_) deep_sleep_();
}

uint32_t PmSequencer::warm_boot_address() {
    if (!(latch_read(kControl) & kWarmBootArmed) || latch_read(kScratch0) != kWarmBootMagic) return 0;
    return latch_read(kScratch1);
}

}  // namespace sim
