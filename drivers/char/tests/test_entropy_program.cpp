// The random pools from user space after boot: getrandom answers, the
// kernel.random rows, and this boot's bytes on the console.
#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

KTEST_SUITE(entropy_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"entropy", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/entropy", argv), exited(0));
}
