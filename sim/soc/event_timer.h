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
    explicit EventTimer(Clock& clock) : clock_(clock) {}
    ~EventTimer() { cancel(); }
    EventTimer(const EventTimer&) = delete;
    EventTimer& operator=(const EventTimer&) = delete;

    // The callback stays here and the clock's event holds only `this`:
    // a timer rearmed at every frame or character allocates nothing.
    void arm(cycles_t when, std::function<void()> cb) {
        when_ = when;
        cb_ = std::move(cb);
        // Armed: the clock's event, which names only this timer, moves.
        if (id_ && (id_ = clock_.retime(id_, when))) return;
        id_ = clock_.schedule(when, [this] {
            id_ = 0;
            // Out of the member first: the callback may arm this timer anew.
            std::function<void()> run = std::move(cb_);
            run();
        });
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
    std::function<void()> cb_;
};

}  // namespace sim
