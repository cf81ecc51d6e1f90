// Routing netlink from user space: the box's rtnetlink program checks link
// dumps, gets, changes and notifications, malformed messages and a seeded
// sample of random ones, as root and as an unprivileged user.
#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

KTEST_SUITE(rtnetlink_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"rtnetlink", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/rtnetlink", argv), exited(0));
}
