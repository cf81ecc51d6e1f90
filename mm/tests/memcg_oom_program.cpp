// A box program in a memory group touches more than the group's limit with
// nothing to reclaim (no swap): its own fault runs the group's OOM, which
// kills it. The "system-wide" panic_on_oom setting leaves a group's OOM to
// the killer; the "compulsory" one panics (its own run: the box stops).
#undef KTEST_GROUP
#define KTEST_GROUP "mm-oom"

#include <ulvek/ktest.h>
#include <ulvek/memcontrol.h>
#include <ulvek/oom.h>
#include <ulvek/signal.h>

#include "memcg_fixture.h"
#include "tests/kernel/run-program.h"

using namespace vm_test;

namespace {

// Runs a program that touches 8 MiB in group a, limited to 2 MiB, under the
// given panic_on_oom: its wait status.
int fill_past_limit(ktest* t, int panic_on_oom) {
    kernel_ds_scope ds;
    group_a g;
    if (!KT_EXPECT(t, g.ok)) return -1;
    if (!KT_EXPECT_EQ(t, write_file("/cgm/a/memory.limit_in_bytes", "2M", O_WRONLY), 2L)) return -1;
    mem_cgroup* a = mem_cgroup_from_task(current);
    int saved = sysctl_panic_on_oom;
    sysctl_panic_on_oom = panic_on_oom;
    const char* const argv[] = {"limits", "fill", "8", nullptr};
    // The group joined, a kernel thread again: only a kernel thread's
    // child starts in the kernel (the program runs in that child).
    current->flags |= PF_KTHREAD;
    int status = ktest_programs::run("/usr/lib/ulvek-tests/limits", argv);
    current->flags &= ~PF_KTHREAD;
    sysctl_panic_on_oom = saved;
    KT_EXPECT(t, mem_cgroup_read_events(a, MEMCG_OOM) >= 1);
    // The victim's anonymous pages went with it.
    KT_EXPECT_EQ(t, mem_cgroup_read_stat(a, MEMCG_RSS), 0L);
    return status;
}

}  // namespace

KTEST_SUITE(memcg_oom_kills_in_group) { KT_EXPECT_EQ(t, fill_past_limit(t, 1), SIGKILL); }

// Run alone: a panic ends the run.
KTEST_SUITE(memcg_oom_compulsory_panic) {
    fill_past_limit(t, 2);
    KT_EXPECT(t, !"not reached: the group's OOM panics");
}
