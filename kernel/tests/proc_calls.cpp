// Process calls from user space: the box's own test program checks signal
// waits and queueing, the one-word signal calls, supplementary groups,
// capabilities and the personality word.
#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

KTEST_SUITE(proc_calls_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"proc_calls", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/proc_calls", argv), exited(0));
}
