// The box's virtual-memory test program: copies between processes with
// the permission rule, and file advice through the o32 register pairs. A
// group of its own, so that the other memory suites boot the small root
// (and the runs on small boards keep their memory for the allocator).
#undef KTEST_GROUP
#define KTEST_GROUP "mm-vm"

#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

KTEST_SUITE(vm_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"vm", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/vm", argv), exited(0));
}
