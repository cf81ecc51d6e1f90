/*
 * Keeps level, pulse and stuck state for the test sources and turns changes in it into interrupt
 * line changes. Code that alters the state takes a state() snapshot first and passes it to drive()
 * afterwards, which signals only lines whose level differs. A pulse ends through a clock event
 * that calls pulse_ended().
 */
#include "soc/test_irq.h"

namespace sim {

void TestIrqDevice::reset() {
    uint32_t before = state();
    for (uint64_t& ev : pulse_end_) {
        clock_.cancel(ev);
        ev = 0;
    }
    level_ = pulsing_ = 0;
    stuck_ = false;
    width_ = kDefaultPulseWidth;
    pulses_ = 0;
    drive(before);
}

bool TestIrqDevice::line_level(int line, uint32_t st) const {
    if (line == kStuckLine) return st & kStuckBit;
    for (int i = 0; i < kSources; ++i)
        if (kSourceLine[i] == line && (st & (1u << i))) return true;
    return false;
}

void TestIrqDevice::drive(uint32_t before) {
    uint32_t now = state();
    for (int line = kSourceLine[0]; line <= kStuckLine; ++line) {
        bool was = line_level(line, before), is = line_level(line, now);
        if (was != is) l1_.set_irq(line, is);
    }
}

void TestIrqDevice::pulse_ended(int bit) {
    uint32_t before = state();
    // The event has fired, so its handle is forgotten before a later pulse or reset could cancel
    // it.
    pulse_end_[bit] = 0;
    pulsing_ &= ~(1u << bit);
    drive(before);
}

uint32_t TestIrqDevice::read32(uint32_t off) {
    switch (off) {
    case kRegId: return kId;
    case kRegState: return state();
    case kRegPulseWidth: return width_;
    case kRegStuck: return stuck_ ? 1 : 0;
    case kRegPulses: return pulses_;
    case kRegSet:
    case kRegClear:
    case kRegPulse:
    case kRegCacheErr:
    case kRegNmi: return 0;
    default: return unknown_read(off);
    }
}

void TestIrqDevice::write32(uint32_t off, uint32_t value, uint32_t mask) {
    uint32_t before = state();
    uint32_t bits = value & mask & kSourceMask;
    switch (off) {
    case kRegSet: level_ |= bits; break;
    // Lowers levels only; a source that is still pulsing stays asserted until its event ends the
    // pulse.
    case kRegClear: level_ &= ~bits; break;
    case kRegPulse:
        for (int i = 0; i < kSources; ++i) {
            if (!(bits & (1u << i))) continue;
            // A pulse on a pulsing line restarts it: one longer pulse.
            clock_.cancel(pulse_end_[i]);
            pulsing_ |= 1u << i;
            ++pulses_;
            pulse_end_[i] = clock_.schedule(clock_.now() + width_, [this, i] { pulse_ended(i); });
        }
        break;
    case kRegPulseWidth: {
        // A width of 0 becomes 1. Pulses already running keep the end they were scheduled with.
        uint32_t w = merge(width_, value, mask);
        width_ = w ? w : 1;
        break;
    }
    case kRegStuck:
        if (value & mask & 1) stuck_ = true;  // no way back short of a reset
        break;
    case kRegCacheErr:
        if (cache_error_) cache_error_(merge(0, value, mask));
        break;
    case kRegNmi:
        if (nmi_ && (value & mask & 3)) nmi_(value & mask & 3);
        break;
    case kRegId:
    case kRegState:
    case kRegPulses: break;  // read-only
    default: unknown_write(off, value, mask); return;
    }
    drive(before);
}

}  // namespace sim
