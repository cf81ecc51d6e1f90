#include "core/host_waits.h"

#include <poll.h>

#include <ctime>

namespace sim {

void HostWaits::add(int fd, std::function<void()> ready, uint64_t settle_ns, std::function<bool()> waiting) {
    watches_.push_back(Watch{fd, std::move(ready), settle_ns, std::move(waiting)});
}

uint64_t HostWaits::now_ns() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
}

// Every idle jump asks: the host clock is read only for a settling watch
// (none at all on a box with nothing to wait for).
bool HostWaits::paced() const {
    uint64_t now = 0;
    for (const Watch& w : watches_) {
        if (!w.settle_ns) return true;
        if (!now) now = now_ns();
        if (now - last_touch_ns_ < w.settle_ns || (w.waiting && w.waiting())) return true;
    }
    return false;
}

int HostWaits::wait(uint64_t timeout_ns) {
    if (timeout_ns)
        for (auto& hook : before_sleep_) hook();
    std::vector<pollfd> fds;
    fds.reserve(watches_.size());
    for (const Watch& w : watches_) fds.push_back(pollfd{w.fd, POLLIN, 0});
    const timespec ts{static_cast<time_t>(timeout_ns / 1'000'000'000u),
                      static_cast<long>(timeout_ns % 1'000'000'000u)};
    int n = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
    if (n <= 0) return 0;  // timed out, or a signal (the caller looks again)
    // Take the due watches off first: their callbacks may add new ones.
    std::vector<std::function<void()>> due;
    std::vector<Watch> keep;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents) due.push_back(std::move(watches_[i].ready));
        else keep.push_back(std::move(watches_[i]));
    }
    watches_ = std::move(keep);
    for (auto& f : due) f();
    return static_cast<int>(due.size());
}

}  // namespace sim
