// Clocks from user space: the box's own test program stops and continues a
// clock_nanosleep, sets the time under a sleeper on the other CPU and
// tries adjtimex's ranges.
#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

KTEST_SUITE(clocks_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"clocks", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/clocks", argv), exited(0));
}
