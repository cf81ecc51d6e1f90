// Input devices from user space: the box's test program makes uinput
// devices and reads them back through their event nodes, as root and as an
// unprivileged user, with devices made and destroyed under a reader on the
// other CPU.
#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

KTEST_SUITE(input_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"input", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/input", argv), exited(0));
}
