// The always-running 27 MHz wake-up timer: a seconds counter and a
// prescaler that counts the ticks of the current second down from its
// reload value. It runs on virtual time from reset. When the seconds
// counter reaches the alarm value the event bit sets and the wake-up
// controller's timer bit is raised.
//
// Software reads the seconds counter, then the prescaler, and retries while
// the prescaler shows its reload value. So that a pair stays consistent
// even when the other thread processor runs between the two loads, the
// first prescaler read after a seconds read reports the reload value
// (retry) if the second has moved on in between.
//
//   +0x00 event (bit 0; write 1 to clear)   +0x04 seconds counter
//   +0x08 alarm (seconds)                   +0x0C prescaler reload (bits 24-0)
//   +0x10 prescaler value (read)
#pragma once

#include <cstdint>
#include <functional>

#include "core/clock.h"
#include "core/divider.h"
#include "soc/event_timer.h"
#include "soc/register_block.h"

namespace sim {

class WakeTimer : public RegisterBlock {
public:
    static constexpr uint64_t kBase = 0x10408E80;
    static constexpr uint32_t kSize = 0x20;
    static constexpr uint64_t kHz = 27'000'000;
    static constexpr uint32_t kReloadMask = 0x01FFFFFF;

    // `alarm` runs when the alarm fires.
    WakeTimer(Clock& clock, std::function<void()> alarm);

    const char* name() const override { return "wake-timer"; }
    void reset() override;

    uint32_t seconds() const { return seconds_at(clock_.now()); }
    uint32_t prescaler() const;
    bool event() const { return event_; }

protected:
    uint32_t read32(uint32_t off) override { return word(off, clock_.now()); }
    // Its reads need only the time (the kernel's clock reads the counter
    // pair at every tick): answered at the reading instruction's own.
    bool read32_at(uint32_t off, uint64_t cycle, uint32_t& v) override {
        v = word(off, cycle);
        return true;
    }
    void write32(uint32_t off, uint32_t value, uint32_t mask) override;

private:
    uint64_t now_ticks() const { return clock_.to_ticks(clock_.now(), kHz); }
    // A register's read as at `cycle` (no earlier than the devices' time).
    uint32_t word(uint32_t off, uint64_t cycle);
    uint32_t seconds_at(uint64_t cycle) const;
    uint64_t period() const;
    void rebase(uint32_t seconds, uint64_t phase);
    void arm_alarm();

    Clock& clock_;
    std::function<void()> on_alarm_;
    EventTimer alarm_timer_;
    uint64_t epoch_ = 0;          // tick at which `base_seconds_` began
    uint32_t base_seconds_ = 0;
    uint32_t reload_ = 0;
    Divider per_second_;  // period(): the kernel's clock reads the counter pair in tight loops
    uint32_t alarm_ = 0;
    bool event_ = false;
    bool pair_open_ = false;       // a seconds read awaits its prescaler read
    uint32_t pair_seconds_ = 0;
};

}  // namespace sim
