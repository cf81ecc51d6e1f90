// Socket calls from user space: the box's own test program checks every
// call's errors and clamps through both entries, Unix-domain sockets of the
// three kinds, passed descriptors and their collector, races on both CPUs
// and a sample of random calls.
#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

KTEST_SUITE(sockets_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"sockets", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/sockets", argv), exited(0));
}
