// Loop devices from user space: the box's loop program attaches files on
// tmpfs through the ioctls and busybox losetup. The drivers-block group boots
// with loop.max_part=15 (partition tables on loop units); a run of its own
// checks the units without partitions (tests/kernel.cmake).
#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

KTEST_SUITE(loop_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"loop", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/loop", argv), exited(0));
}

KTEST_SUITE(loop_partitions_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"loop", "partitions", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/loop", argv), exited(0));
}
