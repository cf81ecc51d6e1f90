// Virtual consoles from user space: the box's test program writes a table of
// escape and UTF-8 streams to /dev/tty2 and prints each screen read back
// through /dev/vcsa2 (the host compares them with an independent terminal
// emulator), and checks the answers, decoding and the screen devices.
#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

KTEST_SUITE(vt_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"vt", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/vt", argv), exited(0));
}
