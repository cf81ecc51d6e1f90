// File-system calls from user space: the box's own test program races a
// rename over a directory against creations in it on both CPUs and checks
// the descriptor limit, the waits' signal masks, vectored pipe writes,
// unnamed temporary files, the SIGIO owner and large truncations.
#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

KTEST_SUITE(fscalls_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"fscalls", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/fscalls", argv), exited(0));
}
