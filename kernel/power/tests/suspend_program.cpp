// System sleep from user space: /sys/power, the QoS devices, standby and
// S3 woken by the wake-up timer, racing requests from both CPUs.
#include <asm/tlbflush.h>
#include <ulvek/freezer.h>
#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

KTEST_SUITE(suspend_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"suspend", nullptr};
    // The runner waits in the kernel for the program, which suspends the
    // box: the freezer must not wait for the runner.
    freezer_do_not_count();
    const u32 wired = tlb_wired_entries();
    auto status = run("/usr/lib/ulvek-tests/suspend", argv);
    freezer_count();
    KT_EXPECT_EQ(t, status, exited(0));
    // The TLB's wired entries (the temporary mapping slots among them)
    // are the same after the sleeps.
    KT_EXPECT_EQ(t, tlb_wired_entries(), wired);
}
