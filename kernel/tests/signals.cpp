// Signals from user space: the box's own test program checks stopped
// sleeps, job control, the siginfo records, frames and restarts, fork
// storms and busybox's process tools.
#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

KTEST_SUITE(signals_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"signals", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/signals", argv), exited(0));
}
