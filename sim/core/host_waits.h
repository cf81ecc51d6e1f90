// Host descriptors the board waits on for input: a terminal, a pipe, a
// pseudo-terminal. The machine looks at them now and then while the guest
// runs and, when the guest idles, sleeps in poll() on them: a key wakes the
// box at once, and the host does not spin while the guest waits for one.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

class HostWaits {
public:
    // `ready` runs once, from wait(), when `fd` is readable, hung up or in
    // error. A descriptor may carry several watches; each runs.
    // `settle_ns` (not 0): the far end is a program that answers at once
    // (an emulator, a scripted peer), so once nothing has crossed any such
    // descriptor for that long, and `waiting` (when given) says no answer
    // is still owed, the box need not idle at wall speed for it.
    void add(int fd, std::function<void()> ready, uint64_t settle_ns = 0, std::function<bool()> waiting = {});
    // Something crossed a settling descriptor: the box idles at wall speed
    // again until it has been quiet for the settle time.
    void touch() { last_touch_ns_ = now_ns(); }
    // Whether some watch wants the box to idle at wall speed now.
    bool paced() const;
    // Runs before wait() may sleep (output the host should see first).
    void before_sleep(std::function<void()> hook) { before_sleep_.push_back(std::move(hook)); }
    bool empty() const { return watches_.empty(); }

    // Waits up to `timeout_ns` (0: only looks) for a watched descriptor or,
    // with none watched, simply sleeps that long; runs the watches that are
    // due and returns how many ran.
    int wait(uint64_t timeout_ns);

private:
    struct Watch {
        int fd;
        std::function<void()> ready;
        uint64_t settle_ns;
        std::function<bool()> waiting;
    };
    static uint64_t now_ns();
    uint64_t last_touch_ns_ = 0;
    std::vector<Watch> watches_;
    std::vector<std::function<void()>> before_sleep_;
};

}  // namespace sim
