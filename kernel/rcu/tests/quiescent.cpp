// What counts as a quiescent state: the tick by the context it
// interrupted, a context switch that a forcing pass asked for, and the two
// tests the grace-period thread applies to a CPU that has not reported.
#include <asm/irqflags.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/rcupdate.h>
#include <ulvek/smp.h>

#include "../tree.h"
#include "tests/kernel/cpu-pin.h"

KTEST_SUITE(rcu_tick_quiescent_states) {
    using namespace rcu;
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned());
    const struct {
        int user;
        s64 nesting;  // 0: the task's own
        bool bh_off;
        bool sched_qs, bh_qs;
    } rows[] = {
        {1, 0, false, true, true},   // user mode
        {0, 1, false, true, true},   // the idle loop, first interrupt level
        {0, 2, false, false, true},  // a nested interrupt on an idle CPU
        {0, 0, false, false, true},  // other kernel code
        {0, 0, true, false, false},  // soft interrupts disabled
    };
    for (const auto& r : rows) {
        if (r.bh_off) local_bh_disable();
        unsigned long flags;
        local_irq_save(flags);
        rcu_dynticks* d = &this_cpu(dynticks);
        const s64 saved = d->nesting;
        if (r.nesting) d->nesting = r.nesting;
        rcu_cpu_data* s = rdp_of(&sched_flavor, 0);
        rcu_cpu_data* b = rdp_of(&bh_flavor, 0);
        s->qs_passed = b->qs_passed = false;
        rcu_check_callbacks(r.user);
        const bool sched_qs = s->qs_passed, bh_qs = b->qs_passed;
        d->nesting = saved;
        local_irq_restore(flags);
        if (r.bh_off) local_bh_enable();
        KT_EXPECT_EQ(t, sched_qs, r.sched_qs);
        KT_EXPECT_EQ(t, bh_qs, r.bh_qs);
    }
}

// A context switch that a forcing pass asked for counts as a pass through
// idle (the counter moves by 2), but only for the grace period that asked.
KTEST_SUITE(rcu_requested_switch_counts_as_idle) {
    using namespace rcu;
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned());
    for (int stale = 0; stale < 2; stale++) {
        unsigned long flags;
        local_irq_save(flags);
        rcu_cpu_data* rdp = rdp_of(&sched_flavor, 0);
        rdp->resched_gp = rdp->leaf->gp_completed - static_cast<u32>(stale);
        this_cpu(rcu_sched_qs_mask) = sched_flavor.flavor_bit;
        int c0 = atomic_read(&this_cpu(dynticks).counter);
        rcu_note_context_switch();
        int moved = atomic_read(&this_cpu(dynticks).counter) - c0;
        int mask_left = this_cpu(rcu_sched_qs_mask);
        local_irq_restore(flags);
        KT_EXPECT_EQ(t, moved, stale ? 0 : 2);
        KT_EXPECT_EQ(t, mask_left, 0);
    }
}

// The forcing tests on a CPU record of the test's own (its idle counter,
// leaf and flavour), for CPU 1.
KTEST_SUITE(rcu_forcing_tests) {
    using namespace rcu;
    KT_ASSERT(t, cpu_online(1));
    static rcu_dynticks dt;
    static rcu_tree_node leaf;
    static rcu_flavor f;
    static rcu_cpu_data rdp;
    rdp = {};
    rdp.cpu = 1;
    rdp.dynticks = &dt;
    rdp.leaf = &leaf;
    rdp.flavor = &f;
    f.flavor_bit = 4;  // a bit no real flavour uses
    leaf.gp_started = leaf.gp_completed = 100;
    rdp.gp_started = 100;

    // The snapshot: idle now counts; busy does not, and a CPU a quarter of
    // the number range behind is marked.
    atomic_set(&dt.counter, 6);
    KT_EXPECT(t, dyntick_save_progress_counter(&rdp));
    atomic_set(&dt.counter, 7);
    KT_EXPECT(t, !dyntick_save_progress_counter(&rdp));
    KT_EXPECT(t, !rdp.gp_wrap);
    rdp.gp_started = 100 - 0x40000000u;
    KT_EXPECT(t, !dyntick_save_progress_counter(&rdp));
    KT_EXPECT(t, rdp.gp_wrap);
    rdp.gp_started = 100;

    // Later passes: idle since the snapshot, even briefly, counts.
    atomic_set(&dt.counter, 9);
    KT_EXPECT(t, rcu_implicit_dynticks_qs(&rdp));
    // Busy throughout, a young grace period: no, and nothing asked.
    atomic_set(&dt.counter, 7);
    f.gp_start_time = jiffies;
    f.resched_at = jiffies + 10000;
    KT_EXPECT(t, !rcu_implicit_dynticks_qs(&rdp));
    KT_EXPECT(t, !(per_cpu(rcu_sched_qs_mask, 1) & f.flavor_bit));
    // 50 jiffies without a switch: the CPU is asked for one.
    f.gp_start_time = jiffies - 60;
    unsigned long resched_at = f.resched_at;
    leaf.gp_completed = 99;
    KT_EXPECT(t, !rcu_implicit_dynticks_qs(&rdp));
    KT_EXPECT_EQ(t, rdp.resched_gp, 99u);
    KT_EXPECT_EQ(t, f.resched_at, resched_at + 5);
    // Cleared by CPU 1's next switch (no real flavour has that bit).
    per_cpu(rcu_sched_qs_mask, 1) &= ~f.flavor_bit;
}
