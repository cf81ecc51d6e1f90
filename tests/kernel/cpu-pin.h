// Keeps the calling task on one CPU for a scope: for tests that work on
// one CPU's state (its TLB view, its ASID counter, its per-CPU lists), or
// busy-wait for a thread bound to the other CPU, while the scheduler could
// otherwise move them there.
#pragma once

#include <ulvek/bug.h>
#include <ulvek/cpumask.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>

class cpu_pin {
public:
    cpu_pin() = default;
    explicit cpu_pin(unsigned cpu) { pin(cpu); }
    ~cpu_pin() { unpin(); }
    cpu_pin(const cpu_pin&) = delete;
    cpu_pin& operator=(const cpu_pin&) = delete;

    // False when the CPU is not active: the caller then stays where it is.
    bool pin(unsigned cpu) {
        unpin();
        cpumask_copy(&saved_, tsk_cpus_allowed(current));
        cpumask only = CPU_MASK_NONE;
        cpumask_set_cpu(cpu, &only);
        pinned_ = set_cpus_allowed_ptr(current, &only) == 0;
        WARN_ON(pinned_ && smp_processor_id() != cpu);
        return pinned_;
    }
    bool pinned() const { return pinned_; }
    void unpin() {
        if (pinned_) WARN_ON(set_cpus_allowed_ptr(current, &saved_));
        pinned_ = false;
    }

private:
    cpumask saved_ = CPU_MASK_NONE;
    bool pinned_ = false;
};
