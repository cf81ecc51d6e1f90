// The control-group and CPU-set program: the user's view (mounts, groups,
// moves, confinement, the release agent, an unprivileged user's refusals).
#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

KTEST_SUITE(cgroup_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"cgroups", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/cgroups", argv), exited(0));
}
