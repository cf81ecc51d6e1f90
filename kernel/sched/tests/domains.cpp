// Scheduling domains and root domains: as the boot options leave them,
// and as partitions of the CPUs replace them.
#include <ulvek/cpu.h>
#include <ulvek/cpumask.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>

#include "../sched.h"

namespace {
constexpr int BUILT = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK | SD_WAKE_AFFINE |
                      SD_PREFER_SIBLING;
static_assert(BUILT == 0x102f);

// A partition request's array of n sets (owned by the callee).
cpumask* domain_sets(const cpumask* sets, unsigned n) {
    cpumask* doms = alloc_sched_domains(n);
    if (doms)
        for (unsigned i = 0; i < n; i++) doms[i] = sets[i];
    return doms;
}

cpumask only(unsigned cpu) {
    cpumask m = CPU_MASK_NONE;
    cpumask_set_cpu(cpu, &m);
    return m;
}
}  // namespace

// Each active CPU that is not isolated has one domain over all of them
// (with the flags the relax level asks for) when there are two such CPUs,
// and shares a root domain of their own with them; an isolated CPU has no
// domain and stays in the default root domain; the start-up task keeps off
// isolated CPUs.
KTEST_SUITE(domains_follow_boot_options) {
    cpumask balanced;
    cpumask_andnot(&balanced, cpu_active_mask, &cpu_isolated_map);
    bool with_domains = cpumask_weight(&balanced) >= 2;
    int expect_flags = BUILT;
    if (default_relax_domain_level >= 0) expect_flags |= SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE;
    unsigned cpu;
    for_each_online_cpu(cpu) {
        sched_domain* sd = read_once(cpu_rq(cpu)->sd);
        root_domain* rd = cpu_rq(cpu)->rd;
        KT_EXPECT(t, !per_cpu(sd_llc, cpu) && !per_cpu(sd_busy, cpu) && !per_cpu(sd_numa, cpu) && !per_cpu(sd_asym, cpu));
        if (!cpumask_test_cpu(cpu, &balanced)) {
            KT_EXPECT(t, sd == nullptr);
            KT_EXPECT(t, rd == &def_root_domain);
            continue;
        }
        KT_EXPECT(t, rd != &def_root_domain);
        KT_EXPECT(t, cpumask_equal(&rd->span, &balanced));
        // No level shares a cache or a package: each CPU is its own.
        KT_EXPECT_EQ(t, per_cpu(sd_llc_id, cpu), static_cast<int>(cpu));
        KT_EXPECT_EQ(t, per_cpu(sd_llc_size, cpu), 1);
        if (!with_domains) {
            KT_EXPECT(t, sd == nullptr);
            continue;
        }
        KT_ASSERT(t, sd != nullptr);
        KT_EXPECT_EQ(t, sd->flags, expect_flags);
        KT_EXPECT(t, cpumask_equal(&sd->span, &balanced));
        KT_EXPECT_EQ(t, sd->groups->next->next, sd->groups);  // two groups
        const u32 online = cpumask_weight(cpu_online_mask);
        const struct {
            u32 got, want;
        } fields[] = {
            {sd->imbalance_pct, 125}, {sd->min_interval, online}, {sd->max_interval, 2 * online},
            {sd->busy_factor, 32},    {sd->cache_nice_tries, 1},  {sd->busy_idx, 2},
            {sd->idle_idx, 1},        {sd->newidle_idx, 0},       {sd->wake_idx, 0},
            {sd->forkexec_idx, 0},    {sd->smt_gain, 0},          {static_cast<u32>(sd->level), 0},
            {sd->span_weight, 2},     {sd->nr_balance_failed, 0},
        };
        for (auto& f : fields) KT_EXPECT_EQ(t, f.got, f.want);
        KT_EXPECT(t, sd->parent == nullptr && sd->child == nullptr);
        KT_EXPECT(t, cpumask_test_cpu(cpu, &sd->groups->span));  // its own group first
        // Each group holds one CPU, balanced by that CPU, with its capacity
        // computed and its CPU counted busy.
        sched_group* g = sd->groups;
        do {
            KT_EXPECT_EQ(t, g->group_weight, 1u);
            KT_EXPECT_EQ(t, cpumask_weight(&g->span), 1u);
            KT_EXPECT_EQ(t, group_balance_cpu(g), static_cast<int>(cpumask_first(&g->span)));
            KT_EXPECT(t, g->sgc->capacity > 0 && g->sgc->capacity <= 1024 && g->sgc->capacity_orig == 1024);
            KT_EXPECT_EQ(t, atomic_read(&g->sgc->nr_busy_cpus), 1);
            KT_EXPECT(t, cpumask_subset(cpu_possible_mask, &g->sgc->balance_mask));
        } while ((g = g->next) != sd->groups);
    }
    task_struct* init = current->pid == 1 ? current : nullptr;
    if (init) KT_EXPECT(t, !cpumask_intersects(tsk_cpus_allowed(init), &cpu_isolated_map));
}

// Partitions: an equal request builds nothing; one set per CPU leaves each
// CPU without a domain in a root domain of its own; a set with a relax
// attribute gets its flags; the default set comes back as built at boot,
// with the admitted deadline bandwidth carried over.
KTEST_SUITE(partition_domain_sets) {
    cpumask all;
    sched_non_isolated_active(&all);
    if (cpumask_weight(&all) < 2 || !cpumask_test_cpu(0, &all) || !cpumask_test_cpu(1, &all)) return;
    sched_domain* sd0 = cpu_rq(0)->sd;
    root_domain* rd0 = cpu_rq(0)->rd;
    KT_ASSERT(t, sd0 && rd0 != &def_root_domain);
    int def_refs = atomic_read(&def_root_domain.refcount);

    partition_sched_domains(1, domain_sets(&all, 1), nullptr);
    KT_EXPECT(t, cpu_rq(0)->sd == sd0 && cpu_rq(0)->rd == rd0);

    const cpumask singles[2] = {only(0), only(1)};
    partition_sched_domains(2, domain_sets(singles, 2), nullptr);
    root_domain* a = cpu_rq(0)->rd;
    root_domain* b = cpu_rq(1)->rd;
    KT_EXPECT(t, a != b && a != &def_root_domain && b != &def_root_domain);
    KT_EXPECT(t, cpumask_equal(&a->span, &singles[0]) && cpumask_equal(&b->span, &singles[1]));
    KT_EXPECT(t, !cpu_rq(0)->sd && !cpu_rq(1)->sd);
    KT_EXPECT_EQ(t, atomic_read(&a->refcount), 1);

    auto* attrs = static_cast<sched_domain_attr*>(kmalloc(sizeof(sched_domain_attr), GFP_KERNEL));
    KT_ASSERT(t, attrs);
    attrs->relax_domain_level = 0;
    partition_sched_domains(1, domain_sets(&all, 1), attrs);
    sched_domain* sd = cpu_rq(0)->sd;
    KT_ASSERT(t, sd && cpu_rq(1)->sd);
    KT_EXPECT_EQ(t, sd->flags, BUILT | SD_BALANCE_WAKE);
    KT_EXPECT(t, cpu_rq(0)->rd == cpu_rq(1)->rd);

    // Bandwidth admitted in the domain being replaced stays admitted.
    constexpr u64 EXTRA = 12345;
    root_domain* rd = cpu_rq(0)->rd;
    u64 before = rd->dl_bw.total_bw;
    rd->dl_bw.total_bw += EXTRA;
    partition_sched_domains(1, nullptr, nullptr);
    rd = cpu_rq(0)->rd;
    KT_EXPECT_EQ(t, rd->dl_bw.total_bw, before + EXTRA);
    rd->dl_bw.total_bw -= EXTRA;
    KT_ASSERT(t, cpu_rq(0)->sd);
    KT_EXPECT_EQ(t, cpu_rq(0)->sd->flags, BUILT | (default_relax_domain_level >= 0 ? SD_BALANCE_WAKE : 0));
    KT_EXPECT(t, cpumask_equal(&rd->span, &all));
    KT_EXPECT_EQ(t, atomic_read(&def_root_domain.refcount), def_refs);
}

// Taking a CPU down is refused (-EBUSY, the CPU stays active) while the
// deadline bandwidth admitted in its root domain needs it.
KTEST_SUITE(cpu_down_keeps_deadline_bandwidth) {
    if (!cpu_online(1) || !cpu_active(1)) return;
    root_domain* rd = cpu_rq(1)->rd;
    u64 extra = rd->dl_bw.bw + 1;  // more than one CPU carries
    if (rd->dl_bw.bw == RUNTIME_INF || dl_bw_cpus(rd) < 2) return;
    rd->dl_bw.total_bw += extra;
    int r = cpu_down(1);
    rd->dl_bw.total_bw -= extra;
    KT_EXPECT_EQ(t, r, -EBUSY);
    KT_EXPECT(t, cpu_online(1) && cpu_active(1));
}
