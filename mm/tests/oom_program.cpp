// A box program populates and then locks more memory than the box has:
// each is killed, stops faulting once killed, and the box lives on.
#undef KTEST_GROUP
#define KTEST_GROUP "mm-oom"

#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

KTEST_SUITE(oom_kill_stops_populate) {
    using namespace ktest_programs;
    const char* const argv[] = {"limits", "oom", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/limits", argv), exited(0));
}
