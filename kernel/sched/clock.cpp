// The scheduler clock: nanoseconds derived from the tick count.
//
// The tick count is kept in 64 bits here: a 32-bit count wraps after 49.7
// days, and since run-queue clocks ignore backward steps every run queue
// would then stand still for another 49.7 days.
#include "sched.h"

#include "clock.h"

namespace sched_clock_detail {
namespace {
constinit DEFINE_SPINLOCK(extend_lock);  // guards: writers of extended and extend_seq
}  // namespace
constinit volatile u32 extend_seq;
constinit jiffies_extender extended = {static_cast<u32>(-INITIAL_JIFFIES_OFFSET), 0xffffffffu};

// Moves the stored pair on under the lock: out of line, so that the
// lock-free read keeps no frame.
[[gnu::noinline]] u64 rebase_and_read(u32 low) {
    unsigned long flags;
    spin_lock_irqsave(&extend_lock, flags);
    extend_seq = extend_seq + 1;
    smp_wmb();
    u64 ticks = extended.extend(low);
    smp_wmb();
    extend_seq = extend_seq + 1;
    spin_unlock_irqrestore(&extend_lock, flags);
    return ticks_to_ns(ticks);
}
}  // namespace sched_clock_detail

constinit int sched_clock_running;

u64 jiffies_extender::extend(u32 low) {
    // A low word far below the last one seen has wrapped (the tick never
    // goes back); the high word carries it. One a little below it was read
    // before the last one and belongs to the same round.
    if (low < last_low && last_low - low < 0x80000000u) return (static_cast<u64>(high) << 32) | low;
    if (low < last_low) high++;
    last_low = low;
    return (static_cast<u64>(high) << 32) | low;
}

u64 sched_clock() {
    u64 ns;
    return sched_clock_fast(&ns) ? ns : sched_clock_detail::rebase_and_read(static_cast<u32>(jiffies));
}

u64 sched_clock_cpu(int) { return sched_clock_now(); }
u64 local_clock() { return sched_clock(); }
u64 cpu_clock(int) { return sched_clock(); }
u64 running_clock() { return sched_clock(); }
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
