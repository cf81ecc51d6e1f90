#include "soc/wake_timer.h"

namespace sim {

namespace {
constexpr uint32_t kEvent = 0x00, kSeconds = 0x04, kAlarm = 0x08, kReload = 0x0C,
                   kPrescaler = 0x10;
}

WakeTimer::WakeTimer(Clock& clock, std::function<void()> alarm)
    : clock_(clock), on_alarm_(std::move(alarm)), alarm_timer_(clock) {
    reset();
}

void WakeTimer::reset() {
    latch_clear();
    reload_ = kHz;
    per_second_.set(reload_ & kReloadMask);
    alarm_ = 0;
    event_ = false;
    pair_open_ = false;
    rebase(0, 0);
}

uint64_t WakeTimer::period() const { return per_second_.divisor(); }

uint32_t WakeTimer::seconds_at(uint64_t cycle) const {
    return base_seconds_ + static_cast<uint32_t>(per_second_.div(clock_.to_ticks(cycle, kHz) - epoch_));
}

// Counts from the reload value down: it reads the reload value itself for
// the first tick of each second, which software treats as not yet valid.
uint32_t WakeTimer::prescaler() const {
    return static_cast<uint32_t>(period() - per_second_.mod(now_ticks() - epoch_));
}

void WakeTimer::rebase(uint32_t seconds, uint64_t phase) {
    epoch_ = now_ticks() - phase;
    base_seconds_ = seconds;
    arm_alarm();
}

void WakeTimer::arm_alarm() {
    alarm_timer_.cancel();
    uint64_t to_go = static_cast<uint32_t>(alarm_ - base_seconds_);
    uint64_t tick = epoch_ + to_go * period();
    if (tick <= now_ticks()) return;  // passed: next match only after the counter wraps
    alarm_timer_.arm(clock_.from_ticks(tick, kHz), [this] {
        event_ = true;
        if (on_alarm_) on_alarm_();
    });
}

uint32_t WakeTimer::word(uint32_t off, uint64_t cycle) {
    switch (off) {
    case kEvent: return event_ ? 1 : 0;
    case kSeconds:
        pair_open_ = true;
        pair_seconds_ = seconds_at(cycle);
        return pair_seconds_;
    case kAlarm: return alarm_;
    case kReload: return reload_;
    case kPrescaler: {
        // The kernel's clock reads this pair at every tick: the time once.
        const uint64_t p = period(), t = clock_.to_ticks(cycle, kHz) - epoch_, secs = per_second_.div(t);
        const bool torn = pair_open_ && base_seconds_ + static_cast<uint32_t>(secs) != pair_seconds_;
        pair_open_ = false;
        return static_cast<uint32_t>(torn ? p : p - (t - secs * p));
    }
    default: return unknown_read(off);
    }
}

void WakeTimer::write32(uint32_t off, uint32_t value, uint32_t mask) {
    uint64_t phase = (now_ticks() - epoch_) % period();
    switch (off) {
    case kEvent:
        if (value & mask & 1) event_ = false;
        break;
    case kSeconds:
        // Keeps the position within the current second.
        rebase(merge(seconds(), value, mask), phase);
        break;
    case kAlarm:
        alarm_ = merge(alarm_, value, mask);
        arm_alarm();
        break;
    case kReload: {
        uint32_t secs = seconds();
        reload_ = merge(reload_, value, mask);
        per_second_.set(reload_ & kReloadMask);
        rebase(secs, phase < period() ? phase : 0);
        break;
    }
    case kPrescaler: break;  // read-only
    default: unknown_write(off, value, mask);
    }
}

}  // namespace sim
