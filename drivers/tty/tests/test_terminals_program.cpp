// Terminals from user space: the box's own test program drives pseudo-terminal
// pairs from both sides on both CPUs and checks the line discipline's modes.
#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

KTEST_SUITE(terminals_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"terminals", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/terminals", argv), exited(0));
}
