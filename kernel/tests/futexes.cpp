// Futexes from user space: the box's own test program checks shared keys
// across processes, priority-inheritance locks with boosting and requeue,
// and robust lists with owner death.
#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

KTEST_SUITE(futex_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"futexes", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/futexes", argv), exited(0));
}
