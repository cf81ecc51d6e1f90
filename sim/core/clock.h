// Virtual time for the whole board.
//
// Time is counted in CPU clock cycles. Every retired instruction of either
// thread processor advances it by one cycle (the two threads share one
// pipeline); when both threads wait with nothing pending, the machine jumps
// straight to the next scheduled event. Devices never read the host clock.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace sim {

using cycles_t = uint64_t;

class Clock {
public:
    explicit Clock(uint64_t cpu_hz = 400'000'000) : cpu_hz_(cpu_hz) {}

    cycles_t now() const { return now_; }
    uint64_t cpu_hz() const { return cpu_hz_; }
    void set_cpu_hz(uint64_t hz) { cpu_hz_ = hz; }

    // Converts between cycles and a device's own clock (e.g. 27 MHz).
    // 128-bit intermediates keep long runs exact.
    uint64_t to_ticks(cycles_t c, uint64_t hz) const {
        return static_cast<uint64_t>((static_cast<unsigned __int128>(c) * hz) / cpu_hz_);
    }
    // First cycle at which to_ticks(cycle, hz) >= ticks.
    cycles_t from_ticks(uint64_t ticks, uint64_t hz) const {
        unsigned __int128 num = static_cast<unsigned __int128>(ticks) * cpu_hz_;
        return static_cast<cycles_t>((num + hz - 1) / hz);
    }

    // Events: a callback run when time reaches `when`. Returns an id for cancel().
    using Callback = std::function<void()>;
    uint64_t schedule(cycles_t when, Callback cb) {
        uint64_t id = ++next_id_;
        queue_.push(Event{when < now_ ? now_ : when, id, std::move(cb)});
        return id;
    }
    void cancel(uint64_t id) {
        if (id) cancelled_.push_back(id);
    }

    // Earliest pending event time, or UINT64_MAX.
    cycles_t next_event() {
        drop_cancelled_top();
        return queue_.empty() ? UINT64_MAX : queue_.top().when;
    }

    // Advances time (never backwards) and runs every event that is due.
    void advance_to(cycles_t t) {
        if (t > now_) now_ = t;
        run_due();
    }
    void advance(cycles_t n) { advance_to(now_ + n); }

    void run_due() {
        for (;;) {
            drop_cancelled_top();
            if (queue_.empty() || queue_.top().when > now_) return;
            Event e = queue_.top();
            queue_.pop();
            e.cb();
        }
    }

private:
    struct Event {
        cycles_t when;
        uint64_t id;
        Callback cb;
        bool operator>(const Event& o) const { return when != o.when ? when > o.when : id > o.id; }
    };

    void drop_cancelled_top() {
        while (!queue_.empty() && !cancelled_.empty()) {
            bool dropped = false;
            for (size_t i = 0; i < cancelled_.size(); ++i) {
                if (cancelled_[i] == queue_.top().id) {
                    cancelled_[i] = cancelled_.back();
                    cancelled_.pop_back();
                    queue_.pop();
                    dropped = true;
                    break;
                }
            }
            if (!dropped) return;
        }
    }

    uint64_t cpu_hz_;
    cycles_t now_ = 0;
    uint64_t next_id_ = 0;
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> queue_;
    std::vector<uint64_t> cancelled_;
};

}  // namespace sim
