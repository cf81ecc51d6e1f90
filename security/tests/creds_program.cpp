// Credentials and privilege from user space: the box's own test program runs
// set-user-ID and file-capability programs as uid 1000, under a tracer, with
// a shared file-system context and no_new_privs, opens /proc/<pid>/mem during
// such an exec, checks the capability and id rules of the calls, and sets
// and reads file capabilities with libcap's tools.
#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

KTEST_SUITE(creds_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"creds", nullptr};
    // The test image's root has libcap's tools: their part must run here.
    const char* const envp[] = {"ULVEK_CAP_TOOLS=required", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/creds", argv, envp), exited(0));
}
