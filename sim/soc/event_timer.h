// One pending event on the board clock, owned by a device. Unlike a bare
// Clock::schedule id it knows whether the event already ran, so re-arming
// and destruction never cancel a stale id.
#pragma once

#include <functional>
#include <utility>

#include "core/clock.h"

namespace sim {

class EventTimer {
public:
    explicit EventTimer(Clock& clock) : clock_(clock), kept_(clock.keep(&fire_)) {}
    // A timer that always runs `cb` (a frame or tick timer): arm(when)
    // then makes no function object at all.
    EventTimer(Clock& clock, std::function<void()> cb) : EventTimer(clock) { fixed_ = std::move(cb); }
    ~EventTimer() {
        cancel();
        clock_.forget(kept_);
    }
    EventTimer(const EventTimer&) = delete;
    EventTimer& operator=(const EventTimer&) = delete;

    // The callback stays here and the clock keeps only a pointer to
    // fire_: a timer rearmed at every frame or character allocates nothing.
    void arm(cycles_t when, std::function<void()> cb) {
        cb_ = std::move(cb);
        arm(when);
    }
    // With the callback given at construction.
    void arm(cycles_t when) {
        when_ = when;
        // Armed: the clock's event, which names only this timer, moves.
        if (id_ && (id_ = clock_.retime(id_, when))) return;
        id_ = clock_.arm(kept_, when);
    }
    void cancel() {
        if (id_) {
            clock_.cancel(id_);
            cb_ = nullptr;
        }
        id_ = 0;
    }
    bool armed() const { return id_ != 0; }
    cycles_t when() const { return when_; }

private:
    Clock& clock_;
    uint64_t id_ = 0;
    cycles_t when_ = 0;
    std::function<void()> cb_, fixed_;
    std::function<void()> fire_ = [this] {
        id_ = 0;
        if (fixed_) {
            fixed_();
            return;
        }
        // Out of the member first: the callback may arm this timer anew.
        std::function<void()> run = std::move(cb_);
        run();
    };
    uint32_t kept_;
};

}  // namespace sim
