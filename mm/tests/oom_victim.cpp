// An OOM victim must be able to exit whatever it was doing: one caught in
// the refrigerator (frozen before the killer was disabled) is let out.
#include <ulvek/freezer.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/oom.h>
#include <ulvek/pid.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>

extern "C" {
long sys_wait4(int pid, int* status, int options, void* ru);
void do_exit(long code);
}

namespace {

struct sleeper {
    volatile bool started;
    volatile bool stop;
    volatile bool was_victim;
};

// A task the freezer treats as a user task: it freezes when asked and
// leaves once it is a victim (or told to stop).
int sleeper_main(void* arg) {
    auto* s = static_cast<sleeper*>(arg);
    current->flags &= ~PF_KTHREAD;
    ignore_result(set_freezable());
    s->started = true;
    while (!s->stop && !test_tsk_thread_flag(current, TF_MEMDIE)) {
        ignore_result(try_to_freeze());
        set_current_state(TASK_INTERRUPTIBLE);
        schedule_timeout(1);
    }
    s->was_victim = test_tsk_thread_flag(current, TF_MEMDIE);
    // What the exit of a task with an address space does.
    unmark_oom_victim();
    do_exit(0);
}

template <typename Cond>
bool wait_for(Cond cond) {
    for (int i = 0; i < 200 && !cond(); i++) schedule_timeout_uninterruptible(1);
    return cond();
}

}  // namespace

KTEST_SUITE(oom_victim_leaves_the_freezer) {
    sleeper s = {};
    int pid = kernel_thread(sleeper_main, &s, SIGCHLD);
    KT_ASSERT(t, pid > 0);
    while (!s.started) schedule_timeout_uninterruptible(1);
    task_struct* p;
    {
        rcu_read_guard rcu;
        p = find_task_by_vpid(pid);
        if (p) get_task_struct(p);
    }
    KT_ASSERT(t, p);
    // User tasks freeze; the kernel's threads do not.
    atomic_inc(&system_freezing_cnt);
    pm_freezing = true;
    // (It may freeze by itself first: it looks every tick, on the other CPU.)
    KT_EXPECT(t, freeze_task(p) || frozen(p));
    bool was_frozen = wait_for([&] { return frozen(p); });
    KT_EXPECT(t, was_frozen);
    if (was_frozen) {
        mark_tsk_oom_victim(p);
        KT_EXPECT(t, wait_for([&] { return s.was_victim; }));
    }
    pm_freezing = false;
    atomic_dec(&system_freezing_cnt);
    s.stop = true;
    __thaw_task(p);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), static_cast<long>(pid));
    KT_EXPECT_EQ(t, status, 0);
    // The mark was given back: disabling the killer does not wait.
    KT_EXPECT(t, oom_killer_disable());
    oom_killer_enable();
    put_task_struct(p);
}
