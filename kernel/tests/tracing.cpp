// Tracing, nice values and CPU-time timers from user space: the box's own
// test program, run from the initramfs, checks a tracer and its tracee,
// the permission rule, and the interval timer and CPU limit signals.
#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

KTEST_SUITE(tracing_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"tracing", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/tracing", argv), exited(0));
}
