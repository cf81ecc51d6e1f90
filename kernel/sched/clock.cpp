// The scheduler clock: nanoseconds derived from the tick count.
//
// The tick count is kept in 64 bits here: a 32-bit count wraps after 49.7
// days, and since run-queue clocks ignore backward steps every run queue
// would then stand still for another 49.7 days.
#include "sched.h"

#include "clock.h"

namespace {
constexpr u64 NSEC_PER_JIFFY = 1000000000ULL / HZ;
// The tick count starts 300000 ticks before zero, so the clock starts at 0.
constexpr u64 INITIAL_JIFFIES_OFFSET = 300000;

constinit int sched_clock_running;
constinit DEFINE_SPINLOCK(extend_lock);  // guards: extended
constinit jiffies_extender extended = {static_cast<u32>(-INITIAL_JIFFIES_OFFSET), 0xffffffffu};
}  // namespace

u64 jiffies_extender::extend(u32 low) {
    // A low word below the last one seen has wrapped (the tick never goes
    // back); the high word carries it.
    if (low < last_low) high++;
    last_low = low;
    return (static_cast<u64>(high) << 32) | low;
}

u64 sched_clock() {
    unsigned long flags;
    spin_lock_irqsave(&extend_lock, flags);
    u64 ticks = extended.extend(static_cast<u32>(jiffies));
    spin_unlock_irqrestore(&extend_lock, flags);
    return (ticks + INITIAL_JIFFIES_OFFSET) * NSEC_PER_JIFFY;
}

u64 sched_clock_cpu(int) { return sched_clock_running ? sched_clock() : 0; }
u64 local_clock() { return sched_clock(); }
void sched_clock_init() { sched_clock_running = 1; }

u64 task_sched_runtime(task_struct* p) {
    unsigned long flags;
    runqueue* rq = lock_task_rq(p, &flags);
    if (task_curr(p) && task_on_rq_queued(p)) {
        update_rq_clock(rq);
        p->sclass->update_curr(rq);
    }
    u64 ns = p->se.total_runtime;
    unlock_task_rq(rq, p, flags);
    return ns;
}
