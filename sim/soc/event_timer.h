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

    void arm(cycles_t when, std::function<void()> cb) {
        cancel();
        when_ = when;
        id_ = clock_.schedule(when, [this, cb = std::move(cb)] {
            id_ = 0;
            cb();
        });
    }
    void cancel() {
        if (id_) clock_.cancel(id_);
        id_ = 0;
    }
    bool armed() const { return id_ != 0; }
    cycles_t when() const { return when_; }

private:
    Clock& clock_;
    uint64_t id_ = 0;
    cycles_t when_ = 0;
};

}  // namespace sim
