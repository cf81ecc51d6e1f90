// POSIX timer ids: many timers in one process, lookups of live, deleted
// and foreign ids, and a lookup that does not wait on the process's
// siglock.
#include <ulvek/cpumask.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/smp.h>
#include <ulvek/spinlock.h>

extern "C" {
long sys_timer_create(int which, void* usev, int* created_id);
long sys_timer_getoverrun(int id);
long sys_timer_delete(int id);
long sys_wait4(int upid, int* stat_addr, int options, void* ru);
}

namespace {

// More timers than the id hash has buckets, so chains hold several.
constexpr int kTimers = 700;

struct foreign_probe {
    const int* ids;
    int count;
};

// In a process of its own: none of the parent's ids is one of its timers,
// and its first timer gets id 0 whatever the parent holds.
int probe_foreign_ids(void* arg) {
    auto* p = static_cast<foreign_probe*>(arg);
    int bad = 0;
    for (int i = 0; i < p->count; i++) bad += sys_timer_getoverrun(p->ids[i]) != -EINVAL;
    int own = -1;
    if (sys_timer_create(CLOCK_MONOTONIC, nullptr, &own) || own != 0) do_exit(2 << 8);
    if (sys_timer_getoverrun(own) != 0 || sys_timer_delete(own) != 0) do_exit(3 << 8);
    do_exit((bad ? 1 : 0) << 8);
}

struct siglock_holder {
    int cpu;
    bool holding;
    bool released_by_runner;  // the runner's lookup ended while it held the lock
    bool done;
};

// A thread of the runner's process holds the shared siglock on the other
// CPU until the runner says its lookup ended, or for a bounded spin.
int hold_siglock(void* arg) {
    auto* h = static_cast<siglock_holder*>(arg);
    cpumask only = CPU_MASK_NONE;
    cpumask_set_cpu(static_cast<unsigned>(h->cpu), &only);
    if (set_cpus_allowed_ptr(current, &only) == 0) {
        spin_lock_irq(&current->sighand->siglock);
        write_once(h->holding, true);
        for (long spin = 0; spin < 3000000 && !read_once(h->released_by_runner); spin++) cpu_relax();
        spin_unlock_irq(&current->sighand->siglock);
    }
    write_once(h->done, true);
    do_exit(0);
}

}  // namespace

KTEST_SUITE(posix_timer_ids) {
    static int ids[kTimers];
    int made = 0;
    for (; made < kTimers; made++) {
        if (sys_timer_create(CLOCK_MONOTONIC, nullptr, &ids[made])) break;
        // Ids count up from the group's counter, one per timer.
        if (made && ids[made] != ids[made - 1] + 1) break;
    }
    KT_ASSERT(t, made == kTimers);

    int bad = 0;
    for (int i = 0; i < kTimers; i++) bad += sys_timer_getoverrun(ids[i]) != 0;
    KT_EXPECT_EQ(t, bad, 0);
    const int unknown[] = {-1, ids[kTimers - 1] + 1, ids[kTimers - 1] + 512, 0x7fffffff};
    for (int id : unknown) KT_EXPECT_EQ(t, sys_timer_getoverrun(id), -EINVAL);

    foreign_probe probe = {ids, kTimers};
    int pid = kernel_thread(probe_foreign_ids, &probe, SIGCHLD);
    KT_ASSERT(t, pid > 0);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), static_cast<long>(pid));
    KT_EXPECT_EQ(t, status, 0);

    if (num_online_cpus() > 1) {
        // The runner stays on its CPU, the holder takes the other.
        cpumask saved = current->cpus_allowed, here = CPU_MASK_NONE;
        cpumask_set_cpu(static_cast<unsigned>(smp_processor_id()), &here);
        KT_ASSERT(t, set_cpus_allowed_ptr(current, &here) == 0);
        siglock_holder h = {};
        h.cpu = smp_processor_id() == 0 ? 1 : 0;
        KT_ASSERT(t, kernel_thread(hold_siglock, &h, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD) > 0);
        while (!read_once(h.holding) && !read_once(h.done)) schedule();
        KT_EXPECT(t, read_once(h.holding));
        long overrun = sys_timer_getoverrun(ids[kTimers / 2]);
        // Still held: the lookup went past the siglock.
        KT_EXPECT(t, !read_once(h.done));
        write_once(h.released_by_runner, true);
        KT_EXPECT_EQ(t, overrun, 0);
        while (!read_once(h.done)) schedule();
        KT_EXPECT(t, set_cpus_allowed_ptr(current, &saved) == 0);
    }

    // Deleted ids are gone; the rest stay found.
    for (int i = 0; i < kTimers; i += 2) KT_EXPECT_EQ(t, sys_timer_delete(ids[i]), 0);
    bad = 0;
    for (int i = 0; i < kTimers; i++) bad += sys_timer_getoverrun(ids[i]) != (i % 2 ? 0 : -EINVAL);
    KT_EXPECT_EQ(t, bad, 0);
    for (int i = 1; i < kTimers; i += 2) KT_EXPECT_EQ(t, sys_timer_delete(ids[i]), 0);
    KT_EXPECT_EQ(t, sys_timer_delete(ids[1]), -EINVAL);
}
