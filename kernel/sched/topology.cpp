// Scheduler start-up, idle tasks, root domains and scheduling domains.
//
// This system has one topology level spanning the online CPUs: with both
// CPUs up each CPU gets one domain with two single-CPU groups; with one
// CPU the domain is degenerate and the CPU has none.
#include "sched.h"

#include <ulvek/bug.h>
#include <ulvek/bitmap.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kstrtox.h>
#include <ulvek/printk.h>
#include <ulvek/mutex.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>
#include <ulvek/smpboot.h>
#include <ulvek/string.h>

constinit root_domain def_root_domain;
constinit int scheduler_running;


namespace {
constinit DEFINE_MUTEX(sched_domains_mutex);
constexpr unsigned long LOAD_FOLD_DELAY = 5 * HZ + 1;
constexpr u32 SCHED_CAPACITY_SCALE = 1024;
// Per-CPU last-level-cache identifier: the CPU itself once domains exist.
constinit int sd_llc_id[NR_CPUS];
}  // namespace

bool cpus_share_cache(int a, int b) { return sd_llc_id[a] == sd_llc_id[b]; }

// CPUs kept out of every domain ("isolcpus="), and the relax level a
// domain set without its own takes ("relax_domain_level="; -1: as built).
constinit cpumask cpu_isolated_map;
constinit int default_relax_domain_level = -1;

namespace {

// A bad list leaves what the parse produced and does not stop the boot.
int __init isolated_cpu_setup(char* str) {
    ignore_result(bitmap_parselist(str, cpumask_bits(&cpu_isolated_map), static_cast<int>(nr_cpu_ids)));
    return 1;
}
__setup("isolcpus=", isolated_cpu_setup);

int __init setup_relax_domain_level(char* str) {
    if (kstrtoint(str, 0, &default_relax_domain_level)) pr_warn("Unable to set relax_domain_level\n");
    return 1;
}
__setup("relax_domain_level=", setup_relax_domain_level);

// The CPUs that may run the start-up task and what it starts.
void non_isolated_cpus(cpumask* m) {
    cpumask_andnot(m, cpu_possible_mask, &cpu_isolated_map);
    if (cpumask_empty(m)) {
        cpumask_clear(m);
        cpumask_set_cpu(smp_processor_id(), m);
    }
}

}  // namespace

void set_rq_online(runqueue* rq) {
    if (rq->online) return;
    cpumask_set_cpu(rq->cpu, &rq->rd->online);
    rq->online = 1;
    for (const sched_class* c = &stop_sched_class; c; c = c->next)
        if (c->rq_online) c->rq_online(rq);
}

void set_rq_offline(runqueue* rq) {
    if (!rq->online) return;
    for (const sched_class* c = &stop_sched_class; c; c = c->next)
        if (c->rq_offline) c->rq_offline(rq);
    cpumask_clear_cpu(rq->cpu, &rq->rd->online);
    rq->online = 0;
}

static void rq_attach_root(runqueue* rq, root_domain* rd) {
    unsigned long flags;
    spin_lock_irqsave(&rq->lock, flags);
    if (rq->rd) {
        if (cpumask_test_cpu(rq->cpu, &rq->rd->online)) set_rq_offline(rq);
        cpumask_clear_cpu(rq->cpu, &rq->rd->span);
        atomic_dec(&rq->rd->refcount);
    }
    atomic_inc(&rd->refcount);
    rq->rd = rd;
    cpumask_set_cpu(rq->cpu, &rd->span);
    if (cpumask_test_cpu(rq->cpu, cpu_active_mask)) set_rq_online(rq);
    spin_unlock_irqrestore(&rq->lock, flags);
}

// --- Domains ----------------------------------------------------------

namespace {

// One domain and one group per CPU; rebuilt whenever the active set
// changes. Old records are kept for a grace period's worth of readers:
// they are recycled only on the next rebuild but one.
struct domain_set {
    sched_domain sd[NR_CPUS];
    sched_group sg[NR_CPUS];
};
constinit domain_set domain_sets[3];
constinit unsigned next_set;

void cpu_attach_domain(sched_domain* sd, int cpu) {
    runqueue* rq = cpu_rq(cpu);
    smp_wmb();
    write_once(rq->sd, sd);
    sd_llc_id[cpu] = cpu;
    if (sd) rq->next_balance = jiffies;
}

}  // namespace

// Builds the domains over the active CPUs (sched_domains_mutex held).
static void build_domains_locked() {
    cpumask span;
    cpumask_andnot(&span, cpu_active_mask, &cpu_isolated_map);
    unsigned weight = cpumask_weight(&span);
    unsigned cpu;
    // An isolated CPU, and one alone in its set, has no domain.
    for_each_possible_cpu(cpu) if (weight < 2 || !cpumask_test_cpu(cpu, &span)) cpu_attach_domain(nullptr, cpu);
    if (weight < 2) return;
    domain_set& set = domain_sets[next_set];
    next_set = (next_set + 1) % 3;
    for_each_cpu(cpu, &span) {
        sched_group& g = set.sg[cpu];
        g = {};
        cpumask_set_cpu(cpu, &g.span);
        g.group_weight = 1;
        g.capacity = SCHED_CAPACITY_SCALE;
        g.capacity_orig = SCHED_CAPACITY_SCALE;
        g.next_update = jiffies;
    }
    // Each CPU's circular group list starts at its own group.
    for_each_cpu(cpu, &span) {
        unsigned next = cpumask_next(cpu, &span);
        if (next >= nr_cpu_ids) next = cpumask_first(&span);
        set.sg[cpu].next = &set.sg[next];
    }
    for_each_cpu(cpu, &span) {
        sched_domain& sd = set.sd[cpu];
        sd = {};
        sd.flags = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
                   SD_WAKE_AFFINE | SD_PREFER_SIBLING;
        // A relax request at or above this (the lowest) level balances on
        // wake-up and when about to idle; one below it does neither.
        if (default_relax_domain_level >= 0) {
            if (default_relax_domain_level < sd.level) sd.flags &= ~(SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
            else sd.flags |= SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE;
        }
        sd.min_interval = weight;
        sd.max_interval = 2 * weight;
        sd.busy_factor = 32;
        sd.imbalance_pct = 125;
        sd.cache_nice_tries = 1;
        sd.busy_idx = 2;
        sd.idle_idx = 1;
        sd.last_balance = jiffies;
        sd.balance_interval = weight;
        sd.span_weight = weight;
        cpumask_copy(&sd.span, &span);
        sd.groups = &set.sg[cpu];
        cpu_attach_domain(&sd, cpu);
    }
}

void build_sched_domains_all() {
    mutex_lock(&sched_domains_mutex);
    build_domains_locked();
    mutex_unlock(&sched_domains_mutex);
}

// --- Idle tasks and start-up ------------------------------------------

void init_idle(task_struct* idle, int cpu) {
    runqueue* rq = cpu_rq(cpu);
    unsigned long flags;
    spin_lock_irqsave(&rq->lock, flags);
    sched_reset_entity(idle);
    idle->state = TASK_RUNNING;
    idle->se.stamp = sched_clock();
    cpumask one = CPU_MASK_NONE;
    cpumask_set_cpu(cpu, &one);
    do_set_cpus_allowed(idle, &one);
    smp_wmb();
    task_thread_info(idle)->cpu = cpu;
    idle->wake_cpu = cpu;
    rq->curr = rq->idle = idle;
    idle->on_rq = 1;
    idle->on_cpu = 1;
    spin_unlock_irqrestore(&rq->lock, flags);
    task_thread_info(idle)->preempt_count = 0;
    idle->sclass = &idle_sched_class;
    snprintf(idle->comm, sizeof idle->comm, "swapper/%d", cpu);
}

void init_idle_bootup_task(task_struct* idle) { idle->sclass = &idle_sched_class; }

void sched_init() {
    init_rt_bandwidth(&def_rt_bandwidth, static_cast<u64>(sysctl_sched_rt_period) * NSEC_PER_USEC,
                      static_cast<u64>(sysctl_sched_rt_runtime) * NSEC_PER_USEC);
    init_dl_bandwidth(&def_dl_bandwidth, static_cast<u64>(sysctl_sched_rt_period) * NSEC_PER_USEC,
                      static_cast<u64>(sysctl_sched_rt_runtime) * NSEC_PER_USEC);
    atomic_set(&def_root_domain.refcount, 1);
    init_dl_bw(&def_root_domain.dl_bw);
    if (cpupri_init(&def_root_domain.cpupri) || cpudl_init(&def_root_domain.cpudl)) BUG();
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        runqueue* rq = cpu_rq(cpu);
        spin_lock_init(&rq->lock);
        rq->cpu = cpu;
        init_cfs_rq(&rq->cfs);
        init_rt_rq(&rq->rt);
        rq->rt.budget = def_rt_bandwidth.runtime;
        init_dl_rq(&rq->dl);
        rq->last_load_update = rq->next_balance = jiffies;
        rq->calc_load_update = jiffies + LOAD_FOLD_DELAY;
        rq->cpu_capacity = SCHED_CAPACITY_SCALE;
        rq->avg_idle = 2 * sysctl_sched_migration_cost;
        rq->max_idle_balance_cost = sysctl_sched_migration_cost;
        INIT_LIST_HEAD(&rq->cfs_tasks);
        init_llist_head(&rq->wake_list);
        rq_attach_root(rq, &def_root_domain);
    }
    task_struct* boot = current;
    apply_task_weight(boot);
    init_idle(boot, smp_processor_id());
    calc_load_update = jiffies + LOAD_FOLD_DELAY;
    idle_thread_set_boot_cpu();
    this_rq()->age_stamp = sched_clock_cpu(smp_processor_id());
    scheduler_running = 1;
}

void sched_init_smp() {
    init_sched_fair_class();
    build_sched_domains_all();
    sched_register_cpuset_notifiers();
    cpumask allowed;
    non_isolated_cpus(&allowed);
    if (set_cpus_allowed_ptr(current, &allowed) < 0) BUG();
    sched_init_granularity();
}

// --- The stopper ------------------------------------------------------

void sched_set_stop_task(int cpu, task_struct* stop) {
    task_struct* old = cpu_rq(cpu)->stop;
    if (stop) {
        sched_setscheduler_nocheck(stop, SCHED_FIFO, 99);
        stop->sclass = &stop_sched_class;
    }
    cpu_rq(cpu)->stop = stop;
    if (old) old->sclass = &rt_sched_class;
}
