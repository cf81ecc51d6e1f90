// Interrupt source for kernel tests (--test-irq-device; never on the
// product board). It sits in a hole of the register space and drives four
// spare level-1 lines from four sources, two of which share a line, so that
// a test can raise, lower and pulse interrupts at will, share a line, and
// make one line assert for ever.
//
//   source 0 -> line 92, source 1 -> line 92 (shared), source 2 -> line 93,
//   source 3 -> line 94; the stuck line is 95.
//
//   +0x00 ID           read-only kId ("TIRQ")
//   +0x04 STATE        read-only: bit i = source i asserted (0-3); bit 4 = stuck line
//   +0x08 SET          write 1s: raise sources as levels (bits 0-3)
//   +0x0C CLEAR        write 1s: lower those levels (bits 0-3)
//   +0x10 PULSE        write 1s: assert sources (bits 0-3) for PULSE_WIDTH cycles
//   +0x14 PULSE_WIDTH  CPU cycles a pulse lasts (1 and up; default 64)
//   +0x18 STUCK        write bit 0 = 1: the stuck line asserts until reset
//   +0x1C PULSES       read-only: pulses fired since reset
//   +0x20 CACHE_ERR    write: the writing thread processor takes a cache
//                      error with this CacheErr value after the store
//   +0x24 NMI          write 1s: thread processor i (bit i, 0-1) takes a
//                      non-maskable interrupt at its next instruction
#pragma once

#include <cstdint>
#include <functional>

#include "core/clock.h"
#include "core/device.h"
#include "soc/register_block.h"

namespace sim {

class TestIrqDevice : public RegisterBlock {
public:
    static constexpr uint64_t kBase = 0x10FF0000;
    static constexpr uint32_t kSize = 0x28;
    static constexpr uint32_t kId = 0x51524954;  // "TIRQ" in memory order
    static constexpr int kSources = 4;
    static constexpr int kSourceLine[kSources] = {92, 92, 93, 94};
    static constexpr int kStuckLine = 95;
    static constexpr uint32_t kDefaultPulseWidth = 64;

    enum Reg : uint32_t {
        kRegId = 0x00, kRegState = 0x04, kRegSet = 0x08, kRegClear = 0x0C,
        kRegPulse = 0x10, kRegPulseWidth = 0x14, kRegStuck = 0x18, kRegPulses = 0x1C, kRegCacheErr = 0x20,
        kRegNmi = 0x24,
    };

    TestIrqDevice(Clock& clock, IrqLine& l1) : clock_(clock), l1_(l1) {}
    const char* name() const override { return "test-irq"; }
    void reset() override;
    void set_cache_error_sink(std::function<void(uint32_t)> sink) { cache_error_ = std::move(sink); }
    void set_nmi_sink(std::function<void(uint32_t)> sink) { nmi_ = std::move(sink); }

protected:
    uint32_t read32(uint32_t off) override;
    void write32(uint32_t off, uint32_t value, uint32_t mask) override;

private:
    static constexpr uint32_t kSourceMask = (1u << kSources) - 1;
    static constexpr uint32_t kStuckBit = 1u << kSources;

    uint32_t state() const { return level_ | pulsing_ | (stuck_ ? kStuckBit : 0); }
    // Drives the lines whose sources changed since `before` (a state()).
    void drive(uint32_t before);
    bool line_level(int line, uint32_t st) const;
    void pulse_ended(int bit);

    Clock& clock_;
    IrqLine& l1_;
    uint32_t level_ = 0, pulsing_ = 0;
    bool stuck_ = false;
    uint32_t width_ = kDefaultPulseWidth;
    uint32_t pulses_ = 0;
    uint64_t pulse_end_[kSources] = {};  // clock event of each pulse, 0 = none
    std::function<void(uint32_t)> cache_error_;
    std::function<void(uint32_t threads)> nmi_;
};

}  // namespace sim
