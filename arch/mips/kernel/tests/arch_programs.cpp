// The processor's own calls from user space: the box program tries
// cacheflush and system-call entry with hostile arguments as uid 1000.
#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

KTEST_SUITE(arch_calls_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"arch_calls", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/arch_calls", argv), exited(0));
}
