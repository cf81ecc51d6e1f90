// The boot parameters' effects (the leaf fan-out, the grace-period threads'
// priority) and suspend's switch to expedited waits.
#include <ulvek/ktest.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/suspend.h>

#include "../tree.h"

// Whatever the leaf fan-out asked for, two CPUs take one node covering
// both; the threads run at the (clamped) priority asked for.
KTEST_SUITE(rcu_boot_parameters) {
    using namespace rcu;
    for (rcu_flavor* f : flavors) {
        KT_EXPECT_EQ(t, f->level_count[0], 1);
        KT_EXPECT_EQ(t, root(f)->cpu_lo, 0);
        KT_EXPECT_EQ(t, root(f)->cpu_hi, 1);
        KT_EXPECT(t, rdp_of(f, 1)->leaf == root(f) && rdp_of(f, 1)->leaf_bit == 2u);
        task_struct* gp = f->gp_thread;
        KT_ASSERT(t, gp != nullptr);
        KT_EXPECT(t, kthread_prio >= 0 && kthread_prio <= 99);
        KT_EXPECT_EQ(t, gp->policy, static_cast<u32>(kthread_prio ? SCHED_FIFO : SCHED_NORMAL));
        KT_EXPECT_EQ(t, gp->rt_priority, static_cast<u32>(kthread_prio));
    }
    KT_EXPECT_EQ(t, bh_flavor.flavor_bit, 1);
    KT_EXPECT_EQ(t, sched_flavor.flavor_bit, 2);
}

// Going to sleep (or hibernating) makes waits expedited until the way back.
KTEST_SUITE(rcu_sleep_expedites) {
    const struct {
        unsigned long event;
        int expedited;
    } steps[] = {
        {PM_SUSPEND_PREPARE, 1},
        {PM_POST_SUSPEND, 0},
        {PM_HIBERNATION_PREPARE, 1},
        {PM_POST_HIBERNATION, 0},
    };
    int saved = rcu_expedited;
    for (const auto& s : steps) {
        KT_EXPECT_EQ(t, pm_notifier_call_chain(s.event), 0);
        KT_EXPECT_EQ(t, rcu_expedited, s.expedited);
    }
    rcu_expedited = saved;
}
