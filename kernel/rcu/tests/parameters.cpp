// The boot parameters' effects (the leaf fan-out, the grace-period threads'
// priority, the stall timeout), expedited waits, and suspend's switch to them.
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

// The stall timeout is held to 3..300 s, rewritten when the next grace
// period takes its start time.
KTEST_SUITE(rcu_stall_timeout_range) {
    KT_ASSERT(t, num_online_cpus() == 2);
    const int saved = rcu_cpu_stall_timeout;
    const struct {
        int set, kept;
    } rows[] = {{1, 3}, {1000, 300}, {21, 21}};
    for (const auto& r : rows) {
        write_once(rcu_cpu_stall_timeout, r.set);
        synchronize_sched();
        KT_EXPECT_EQ(t, read_once(rcu_cpu_stall_timeout), r.kept);
        KT_EXPECT_EQ(t, rcu_jiffies_till_stall_check(), static_cast<unsigned long>(r.kept) * 1000);
    }
    write_once(rcu_cpu_stall_timeout, saved);
}

// With waits expedited, both flavours' synchronous waits take rcu_sched's
// expedited path.
KTEST_SUITE(rcu_expedited_waits) {
    using namespace rcu;
    KT_ASSERT(t, num_online_cpus() == 2);
    const int saved = rcu_expedited;
    rcu_expedited = 1;
    void (*const waits[])() = {synchronize_rcu_bh, synchronize_sched};
    for (auto wait : waits) {
        u32 ticket = static_cast<u32>(atomic_read(&sched_flavor.exp_tickets));
        wait();
        KT_EXPECT(t, gp_after(static_cast<u32>(atomic_read(&sched_flavor.exp_served)), ticket));
    }
    rcu_expedited = saved;
}
