// Virtual time for the whole board.
//
// Time is counted in CPU clock cycles. Every retired instruction of either
// thread processor advances it by one cycle (the two threads share one
// pipeline); when both threads wait with nothing pending, the machine jumps
// straight to the next scheduled event. Devices never read the host clock.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/divider.h"

namespace sim {

using cycles_t = uint64_t;

class Clock {
public:
    explicit Clock(uint64_t cpu_hz = 400'000'000) : cpu_hz_(cpu_hz), per_cpu_hz_(cpu_hz) {}

    cycles_t now() const { return now_; }
    uint64_t cpu_hz() const { return cpu_hz_; }
    void set_cpu_hz(uint64_t hz) {
        cpu_hz_ = hz;
        per_cpu_hz_.set(hz);
    }

    // Converts between cycles and a device's own clock (e.g. 27 MHz).
    // 128-bit intermediates keep long runs exact.
    uint64_t to_ticks(cycles_t c, uint64_t hz) const {
        // Devices read their counters at every tick: 64 bits while the
        // product fits (the first hour or so of virtual time).
        uint64_t p;
        if (!__builtin_mul_overflow(c, hz, &p)) return per_cpu_hz_.div(p);
        return static_cast<uint64_t>((static_cast<unsigned __int128>(c) * hz) / cpu_hz_);
    }
    // First cycle at which to_ticks(cycle, hz) >= ticks.
    cycles_t from_ticks(uint64_t ticks, uint64_t hz) const {
        // Timers are armed at every frame or character: 64 bits while they fit.
        uint64_t p;
        if (!__builtin_mul_overflow(ticks, cpu_hz_, &p) && p <= UINT64_MAX - hz) return (p + hz - 1) / hz;
        unsigned __int128 num = static_cast<unsigned __int128>(ticks) * cpu_hz_;
        return static_cast<cycles_t>((num + hz - 1) / hz);
    }

    // Events: a callback run when time reaches `when`. Returns an id for cancel().
    // Events due at the same cycle run in the order they were scheduled.
    using Callback = std::function<void()>;
    uint64_t schedule(cycles_t when, Callback cb) {
        const uint64_t id = ++next_id_;
        const cycles_t at = when < now_ ? now_ : when;
        // The callbacks stay in their slots: the queue moves only plain
        // entries, and a slot freed by a run or a cancel is used again, so
        // a timer rearmed at every tick costs no allocation.
        uint32_t slot;
        if (free_.empty()) {
            slot = uint32_t(slots_.size());
            slots_.push_back(std::move(cb));
        } else {
            slot = free_.back();
            free_.pop_back();
            slots_[slot] = std::move(cb);
        }
        insert(Event{at, id, slot});
        if (at < next_) next_ = at;
        return id;
    }
    // A callback that stays where its owner keeps it (a timer armed at
    // every tick or frame): arm() queues it without a function object
    // made, moved or dropped. The owner keeps `cb` alive and in place
    // until it calls forget() (with no event of it pending).
    uint32_t keep(Callback* cb) {
        if (!kept_free_.empty()) {
            const uint32_t i = kept_free_.back();
            kept_free_.pop_back();
            kept_[i] = cb;
            return kKept | i;
        }
        kept_.push_back(cb);
        return kKept | uint32_t(kept_.size() - 1);
    }
    void forget(uint32_t kept) {
        kept_[kept & ~kKept] = nullptr;
        kept_free_.push_back(kept & ~kKept);
    }
    // Queues the kept callback at `when`, as schedule() would; its id.
    uint64_t arm(uint32_t kept, cycles_t when) {
        const uint64_t id = ++next_id_;
        const cycles_t at = when < now_ ? now_ : when;
        insert(Event{at, id, kept});
        if (at < next_) next_ = at;
        return id;
    }

    // Moves a pending event to `when` with the callback it has, as a
    // cancel and a schedule of that callback would (a new id, so after
    // the events already due then); 0 when `id` is not pending. The CPU
    // timers and the devices' frame timers move at every tick: no
    // callback is made, moved or dropped.
    uint64_t retime(uint64_t id, cycles_t when) {
        for (size_t i = events_.size(); i-- > 0;) {
            if (events_[i].id != id) continue;
            const Event e{when < now_ ? now_ : when, ++next_id_, events_[i].slot};
            // In place, past the neighbours it passes: after every event
            // later than it, before every one due no later (its id is the
            // newest).
            for (; i > 0 && events_[i - 1].when <= e.when; --i) events_[i] = events_[i - 1];
            for (; i + 1 < events_.size() && events_[i + 1].when > e.when; ++i) events_[i] = events_[i + 1];
            events_[i] = e;
            note_next();
            return e.id;
        }
        return 0;
    }
    // Drops a pending event; an id that already ran (or 0) is ignored.
    // Devices reprogram timers on every interrupt: a handful are pending,
    // so a walk finds it without an index beside the list.
    void cancel(uint64_t id) {
        for (auto it = events_.end(); it != events_.begin();) {
            --it;
            if (it->id == id) {
                if (!(it->slot & kKept)) release(it->slot);
                events_.erase(it);
                note_next();
                return;
            }
        }
    }

    // Earliest pending event time, or UINT64_MAX.
    // Every batch asks: kept beside the queue.
    cycles_t next_event() const { return next_; }
    size_t pending() const { return events_.size(); }

    // Advances time (never backwards) and runs every event that is due.
    void advance_to(cycles_t t) {
        if (t > now_) now_ = t;
        // Every batch ends here, and most have nothing due.
        if (next_ <= now_) run_due();
    }
    void advance(cycles_t n) { advance_to(now_ + n); }
    // advance_to for a time before the next event: nothing runs.
    void move_before_next(cycles_t t) {
        if (t > now_) now_ = t;
    }

    void run_due() {
        while (!events_.empty() && events_.back().when <= now_) {
            const uint32_t slot = events_.back().slot;
            events_.pop_back();
            note_next();
            if (slot & kKept) {
                (*kept_[slot & ~kKept])();
                continue;
            }
            // Out of its slot first: the callback may schedule into it.
            Callback cb = std::move(slots_[slot]);
            release(slot);
            cb();  // may schedule or cancel others
        }
    }

private:
    struct Event {
        cycles_t when;
        uint64_t id;
        uint32_t slot;  // the callback's place in slots_, or kKept and its place in kept_
    };
    static constexpr uint32_t kKept = 1u << 31;
    void note_next() { next_ = events_.empty() ? UINT64_MAX : events_.back().when; }
    // Kept latest first: the next to run is at the back, and a timer
    // rearmed a little ahead goes in near it, moving few others.
    // In place, as retime moves one: the few it passes shift by one.
    void insert(const Event& e) {
        events_.push_back(e);
        size_t i = events_.size() - 1;
        for (; i > 0 && events_[i - 1].when <= e.when; --i) events_[i] = events_[i - 1];
        events_[i] = e;
    }
    void release(uint32_t slot) {
        slots_[slot] = nullptr;
        free_.push_back(slot);
    }

    uint64_t cpu_hz_;
    Divider per_cpu_hz_;
    cycles_t now_ = 0;
    uint64_t next_id_ = 0;
    cycles_t next_ = UINT64_MAX;  // the back's time, or UINT64_MAX
    // Pending events, in the reverse of the order they run: by time, and
    // at one time by id (the order they were scheduled).
    std::vector<Event> events_;
    std::vector<Callback> slots_;
    std::vector<uint32_t> free_;
    std::vector<Callback*> kept_;
    std::vector<uint32_t> kept_free_;
};

}  // namespace sim
