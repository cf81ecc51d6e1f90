// /proc/uptime: time since boot and the CPUs' summed idle time.
#include <ulvek/cpumask.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel_cpustat.h>
#include <ulvek/ktime.h>
#include <ulvek/math64.h>
#include <ulvek/timekeeping.h>

#include "internal.h"

namespace {

// Prints two "seconds.hundredths" figures, the boot-time clock and the idle ticks of all possible
// CPUs scaled to nanoseconds, so with several CPUs the second can exceed the first.
int uptime_proc_show(seq_file* m, void*) {
    u64 idle_ns = 0;
    unsigned cpu;
    for_each_possible_cpu(cpu) idle_ns += kcpustat_cpu(cpu)->cpustat[CPUTIME_IDLE] * (NSEC_PER_SEC / HZ);
    u32 up_ns;
    u64 up_sec = div_u64_rem(static_cast<u64>(ktime_get_boottime()), NSEC_PER_SEC, &up_ns);
    u32 idle_rem;
    u64 idle_sec = div_u64_rem(idle_ns, NSEC_PER_SEC, &idle_rem);
    // Dividing a remainder by NSEC_PER_SEC / 100 gives hundredths, cut rather than rounded:
    // 259,000,000 ns becomes 25, and 50,000,000 ns prints as "05".
    seq_printf(m, "%lu.%02lu %lu.%02lu\n", static_cast<unsigned long>(up_sec),
               static_cast<unsigned long>(up_ns / (NSEC_PER_SEC / 100)), static_cast<unsigned long>(idle_sec),
               static_cast<unsigned long>(idle_rem / (NSEC_PER_SEC / 100)));
    return 0;
}

int __init proc_uptime_init() {
    proc_create("uptime", 0, nullptr, &single_show_file<uptime_proc_show>::fops);
    return 0;
}

}  // namespace

fs_initcall(proc_uptime_init);
