// The suspend core against a platform table of the test's own: states it
// refuses, the labels it offers, a notifier's veto and the order of the
// platform's calls around a full sleep, and what it logs of the CPUs.
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/ktest.h>
#include <ulvek/pm.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/suspend.h>
#include <ulvek/jiffies.h>
#include <ulvek/timer.h>

#include "tests/kernel/log-count.h"

namespace {

char calls[128];
void note(const char* what) {
    strlcat(calls, what, sizeof(calls));
    strlcat(calls, " ", sizeof(calls));
}

int mem_only(suspend_state_t state) { return state == PM_SUSPEND_MEM; }
int begin(suspend_state_t) { return note("begin"), 0; }
int prepare() { return note("prepare"), 0; }
bool storage_off_in_enter;
int enter(suspend_state_t) {
    storage_off_in_enter = pm_suspended_storage();
    return note("enter"), 0;
}
void wake() { note("wake"); }
void finish() { note("finish"); }
void end() { note("end"); }

constexpr platform_suspend_ops test_ops = {
    .valid = mem_only, .begin = begin, .prepare = prepare, .prepare_late = nullptr, .enter = enter,
    .wake = wake, .finish = finish, .suspend_again = nullptr, .end = end, .recover = nullptr,
};

unsigned long events[4];
int nevents;
int veto(notifier*, unsigned long event, void*) {
    if (nevents < 4) events[nevents++] = event;
    return event == PM_SUSPEND_PREPARE ? notifier_from_errno(-EPERM) : NOTIFY_OK;
}
notifier veto_nb = {veto, nullptr, 0};

// Reports a wake-up event every 50 ms until told to stop, so that one lands
// after the idle wait has begun however long the devices take to suspend.
wakeup_source* idle_ws;
timer_list idle_waker;
bool idle_woken;
void wake_idle(unsigned long) {
    if (__atomic_load_n(&idle_woken, __ATOMIC_SEQ_CST)) return;
    __pm_wakeup_event(idle_ws, 0);
    mod_timer(&idle_waker, jiffies + msecs_to_jiffies(50));
}

}  // namespace

KTEST_SUITE(suspend_core) {
    const platform_suspend_ops* saved = suspend_ops;
    const int fail0 = suspend_stats.fail;
    // Out-of-range states are refused before anything is counted.
    KT_EXPECT_EQ(t, pm_suspend(PM_SUSPEND_ON), -EINVAL);
    KT_EXPECT_EQ(t, pm_suspend(PM_SUSPEND_MAX), -EINVAL);
    KT_EXPECT_EQ(t, suspend_stats.fail, fail0);

    suspend_set_ops(&test_ops);
    KT_EXPECT_STREQ(t, pm_states[PM_SUSPEND_MEM], "mem");
    KT_EXPECT(t, pm_states[PM_SUSPEND_STANDBY] == nullptr);
    KT_EXPECT_STREQ(t, pm_states[PM_SUSPEND_FREEZE], "freeze");
    // Relative labels name the deepest supported state "mem", the next "standby".
    relative_states = true;
    suspend_set_ops(&test_ops);
    KT_EXPECT_STREQ(t, pm_states[PM_SUSPEND_MEM], "mem");
    KT_EXPECT_STREQ(t, pm_states[PM_SUSPEND_FREEZE], "standby");
    relative_states = false;
    suspend_set_ops(&test_ops);

    // A state the platform rejects counts one failure.
    KT_EXPECT_EQ(t, pm_suspend(PM_SUSPEND_STANDBY), -EINVAL);
    KT_EXPECT_EQ(t, suspend_stats.fail, fail0 + 1);

    // A veto: the after-suspend event follows, nothing froze, no platform call.
    const int freeze0 = suspend_stats.failed_freeze;
    calls[0] = 0;
    register_pm_notifier(&veto_nb);
    KT_EXPECT_EQ(t, pm_suspend(PM_SUSPEND_MEM), -EPERM);
    KT_EXPECT_EQ(t, unregister_pm_notifier(&veto_nb), 0);
    KT_EXPECT_EQ(t, nevents, 2);
    KT_EXPECT(t, events[0] == PM_SUSPEND_PREPARE && events[1] == PM_POST_SUSPEND);
    KT_EXPECT_EQ(t, suspend_stats.failed_freeze, freeze0);
    KT_EXPECT_STREQ(t, calls, "");

    // A whole sleep: every platform call once, in order, with both CPUs back.
    const int ok0 = suspend_stats.success;
    printk(KERN_INFO "suspend_core: full sleep\n");
    freezer_do_not_count();
    int err = pm_suspend(PM_SUSPEND_MEM);
    freezer_count();
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_STREQ(t, calls, "begin prepare enter wake finish end ");
    // The allocator kept off the sleeping disks only while the devices slept.
    KT_EXPECT(t, storage_off_in_enter);
    KT_EXPECT(t, !pm_suspended_storage());
    KT_EXPECT_EQ(t, suspend_stats.success, ok0 + 1);
    KT_EXPECT_EQ(t, num_online_cpus(), 2u);
    // The second CPU went down and came back, as the log tells.
    static const char* const lines[] = {"Disabling non-boot CPUs ...\n", "Enabling non-boot CPUs ...\n", "CPU1 is up\n"};
    for (const char* line : lines) KT_EXPECT_EQ(t, log_count(line, "suspend_core: full sleep"), 1);
    KT_EXPECT_EQ(t, log_count("Non-boot CPUs are not disabled", "suspend_core: full sleep"), 0);
    // The freezer's line goes out at the default level, so a quiet console shows it too.
    char freezing[48];
    snprintf(freezing, sizeof freezing, "<%d>Freezing user space processes ... ", default_msg_level);
    KT_EXPECT_EQ(t, log_count(freezing, "suspend_core: full sleep"), 1);

    // Suspend to idle ends when a wake-up source becomes active.
    idle_ws = wakeup_source_register("kt-idle");
    KT_ASSERT(t, idle_ws);
    idle_woken = false;
    setup_timer(&idle_waker, wake_idle, 0);
    mod_timer(&idle_waker, jiffies + msecs_to_jiffies(50));
    const unsigned long events0 = idle_ws->event_count;
    freezer_do_not_count();
    err = pm_suspend(PM_SUSPEND_FREEZE);
    freezer_count();
    __atomic_store_n(&idle_woken, true, __ATOMIC_SEQ_CST);
    del_timer_sync(&idle_waker);
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT(t, idle_ws->event_count > events0);
    wakeup_source_unregister(idle_ws);

    suspend_set_ops(saved);
    KT_EXPECT_STREQ(t, pm_states[PM_SUSPEND_STANDBY], "standby");
}
