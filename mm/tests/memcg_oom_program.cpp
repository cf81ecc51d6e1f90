// A box program in a memory group touches more than the group's limit with
// nothing to reclaim (no swap): its own fault runs the group's OOM, which
// kills it, or, with kills disabled in the group, waits for room. The
// "system-wide" panic_on_oom setting leaves a group's OOM to the killer;
// the "compulsory" one panics (its own run: the box stops).
#undef KTEST_GROUP
#define KTEST_GROUP "mm-oom"

#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/memcontrol.h>
#include <ulvek/oom.h>
#include <ulvek/signal.h>

#include "memcg_fixture.h"
#include "tests/kernel/run-program.h"

using namespace vm_test;

namespace {

// Group a limited to 2 MiB, and a program in it that touches 8 MiB.
struct small_group {
    kernel_ds_scope ds;
    group_a g;
    mem_cgroup* a = mem_cgroup_from_task(current);
    const char* const argv[4] = {"limits", "fill", "8", nullptr};
    ktest_programs::exec_job job = {"/usr/lib/ulvek-tests/limits", argv, nullptr};
    bool ok() { return g.ok && write_file("/cgm/a/memory.limit_in_bytes", "2M", O_WRONLY) == 2; }
    // The program's pid. The group joined, a kernel thread again: only a
    // kernel thread's child starts in the kernel (and then runs the program).
    int start() {
        current->flags |= PF_KTHREAD;
        int pid = kernel_thread(ktest_programs::exec_child, &job, SIGCHLD);
        current->flags &= ~PF_KTHREAD;
        return pid;
    }
    int wait(int pid) {
        if (pid <= 0) return pid;
        int status = -1;
        return sys_wait4(pid, &status, 0, nullptr) == pid ? status : -1;
    }
};

// The program's wait status under the given panic_on_oom.
int fill_past_limit(ktest* t, int panic_on_oom) {
    small_group s;
    if (!KT_EXPECT(t, s.ok())) return -1;
    int saved = sysctl_panic_on_oom;
    sysctl_panic_on_oom = panic_on_oom;
    int status = s.wait(s.start());
    sysctl_panic_on_oom = saved;
    KT_EXPECT(t, mem_cgroup_read_events(s.a, MEMCG_OOM) >= 1);
    // The victim's anonymous pages went with it.
    KT_EXPECT_EQ(t, mem_cgroup_read_stat(s.a, MEMCG_RSS), 0L);
    return status;
}

}  // namespace

KTEST_SUITE(memcg_oom_kills_in_group) { KT_EXPECT_EQ(t, fill_past_limit(t, 1), SIGKILL); }

// With kills disabled the faulting program sleeps, under OOM, until the
// limit is raised, and then finishes.
KTEST_SUITE(memcg_oom_disabled_waits_for_room) {
    small_group s;
    KT_ASSERT(t, s.ok());
    KT_ASSERT(t, write_file("/cgm/a/memory.oom_control", "1", O_WRONLY) == 1);
    int pid = s.start();
    KT_ASSERT(t, pid > 0);
    unsigned long until = jiffies + 10 * HZ;
    while (!atomic_read(&s.a->under_oom) && time_before(jiffies, until)) schedule_timeout_uninterruptible(1);
    char text[64] = "";
    KT_EXPECT(t, read_file("/cgm/a/memory.oom_control", text, sizeof(text) - 1) > 0);
    KT_EXPECT_STREQ(t, text, "oom_kill_disable 1\nunder_oom 1\n");
    KT_EXPECT_EQ(t, write_file("/cgm/a/memory.limit_in_bytes", "16M", O_WRONLY), 3L);
    KT_EXPECT_EQ(t, s.wait(pid), 0);
    KT_EXPECT_EQ(t, atomic_read(&s.a->under_oom), 0);
}

// Run alone: a panic ends the run.
KTEST_SUITE(memcg_oom_compulsory_panic) {
    fill_past_limit(t, 2);
    KT_EXPECT(t, !"not reached: the group's OOM panics");
}
