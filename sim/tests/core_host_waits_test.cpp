// When the host's input holds an idle box at wall speed: never with nothing
// watched, always with a plain watch, and for a settling one only until it
// has been quiet for its settle time, whatever order the watches came in.
#include "core/host_waits.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace sim {
namespace {

struct Pipe {
    int fd[2];
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        close(fd[0]);
        close(fd[1]);
    }
};

TEST(HostWaits, PacedByTheWatchesItHolds) {
    constexpr uint64_t kSettle = 5'000'000;  // 5 ms
    struct Case {
        const char* name;
        std::vector<uint64_t> settles;  // one watch each; 0: a plain one
        bool touched;                   // a settling descriptor just carried data
        bool paced_now, paced_after_settle;
    } cases[] = {
        {"nothing watched", {}, false, false, false},
        {"a plain watch", {0}, false, true, true},
        {"a settling watch, quiet", {kSettle}, false, false, false},
        {"a settling watch, just touched", {kSettle}, true, true, false},
        {"a quiet settling watch before a plain one", {kSettle, 0}, false, true, true},
        {"two settling watches, touched", {kSettle, kSettle}, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe p;
        HostWaits waits;
        for (uint64_t s : c.settles) waits.add(p.fd[0], [] {}, s);
        if (c.touched) waits.touch();
        EXPECT_EQ(waits.paced(), c.paced_now);
        usleep(2 * kSettle / 1000);
        EXPECT_EQ(waits.paced(), c.paced_after_settle);
    }
}

}  // namespace
}  // namespace sim
