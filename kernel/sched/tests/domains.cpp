// Scheduling domains as the boot options leave them.
#include <ulvek/cpumask.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>

#include "../sched.h"

// Each active CPU that is not isolated has one domain over all of them
// (with the flags the relax level asks for) when there are two such CPUs,
// and an isolated CPU has none; the start-up task keeps off isolated CPUs.
KTEST_SUITE(domains_follow_boot_options) {
    cpumask balanced;
    cpumask_andnot(&balanced, cpu_active_mask, &cpu_isolated_map);
    bool with_domains = cpumask_weight(&balanced) >= 2;
    constexpr int BUILT = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
                          SD_WAKE_AFFINE | SD_PREFER_SIBLING;
    static_assert(BUILT == 0x102f);
    int expect_flags = BUILT;
    if (default_relax_domain_level >= 0) expect_flags |= SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE;
    unsigned cpu;
    for_each_online_cpu(cpu) {
        sched_domain* sd = read_once(cpu_rq(cpu)->sd);
        if (!with_domains || !cpumask_test_cpu(cpu, &balanced)) {
            KT_EXPECT(t, sd == nullptr);
            continue;
        }
        KT_ASSERT(t, sd != nullptr);
        KT_EXPECT_EQ(t, sd->flags, expect_flags);
        KT_EXPECT(t, cpumask_equal(&sd->span, &balanced));
    }
    task_struct* init = current->pid == 1 ? current : nullptr;
    if (init) KT_EXPECT(t, !cpumask_intersects(tsk_cpus_allowed(init), &cpu_isolated_map));
}
