// Run time that no tick saw: the scheduler clock moves with the tick, so a
// test that needs the measured run time and the tick-based split to differ
// moves the current task's charge stamp back by ns.
#pragma once

#include "kernel/sched/sched.h"

namespace ktest_sched {

// Returns the current task's run time with the extra ns charged.
inline u64 charge_unticked(u64 ns) {
    unsigned long flags;
    runqueue* rq = lock_task_rq(current, &flags);
    current->se.stamp -= ns;
    unlock_task_rq(rq, current, flags);
    return task_sched_runtime(current);
}

}  // namespace ktest_sched
