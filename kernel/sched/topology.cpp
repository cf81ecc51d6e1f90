// Scheduler start-up, idle tasks, root domains and scheduling domains.
//
// This system has one topology level spanning the online CPUs: with both
// CPUs up each CPU gets one domain with two single-CPU groups; with one
// CPU the domain is degenerate and the CPU has none.
#include "sched.h"

#include <ulvek/bug.h>
#include <ulvek/cpuset.h>
#include <ulvek/bitmap.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kstrtox.h>
#include <ulvek/printk.h>
#include <ulvek/mutex.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>
#include <ulvek/smpboot.h>
#include <ulvek/string.h>

constinit root_domain def_root_domain;
constinit int scheduler_running;


namespace {
constexpr unsigned long LOAD_FOLD_DELAY = 5 * HZ + 1;
constexpr u32 SCHED_CAPACITY_SCALE = 1024;
}  // namespace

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

// --- Root domains -----------------------------------------------------

namespace {

void init_rootdomain(root_domain* rd) {
    init_dl_bw(&rd->dl_bw);
    if (cpupri_init(&rd->cpupri) || cpudl_init(&rd->cpudl)) BUG();
}

root_domain* alloc_rootdomain() {
    auto* rd = static_cast<root_domain*>(kzalloc(sizeof(root_domain), GFP_KERNEL));
    if (rd) init_rootdomain(rd);
    return rd;
}

void free_rootdomain(rcu_callback* head) { kfree(container_of(head, root_domain, rcu)); }

}  // namespace

// Moves a run queue into a root domain; the old one goes once its last
// run queue has left it and a grace period has passed.
static void rq_attach_root(runqueue* rq, root_domain* rd) {
    root_domain* old_rd = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&rq->lock, flags);
    if (rq->rd) {
        old_rd = rq->rd;
        if (cpumask_test_cpu(rq->cpu, &old_rd->online)) set_rq_offline(rq);
        cpumask_clear_cpu(rq->cpu, &old_rd->span);
        // The default domain is static; others go with their last queue.
        if (!atomic_dec_and_test(&old_rd->refcount) || old_rd == &def_root_domain) old_rd = nullptr;
    }
    atomic_inc(&rd->refcount);
    rq->rd = rd;
    cpumask_set_cpu(rq->cpu, &rd->span);
    if (cpumask_test_cpu(rq->cpu, cpu_active_mask)) set_rq_online(rq);
    spin_unlock_irqrestore(&rq->lock, flags);
    if (old_rd) call_rcu_sched(&old_rd->rcu, free_rootdomain);
}

// --- Domains ----------------------------------------------------------

DEFINE_PER_CPU(sched_domain*, sd_llc);
DEFINE_PER_CPU(int, sd_llc_size);
DEFINE_PER_CPU(int, sd_llc_id);
DEFINE_PER_CPU(sched_domain*, sd_busy);
DEFINE_PER_CPU(sched_domain*, sd_numa);
DEFINE_PER_CPU(sched_domain*, sd_asym);

bool cpus_share_cache(int a, int b) { return per_cpu(sd_llc_id, a) == per_cpu(sd_llc_id, b); }

int arch_update_cpu_topology() { return 0; }

namespace {

// guards: doms_cur, ndoms_cur, dattr_cur, fallback_doms, sched_domains_tmpmask,
// the topology levels' build records and every build
constinit DEFINE_MUTEX(sched_domains_mutex);
constinit cpumask* doms_cur;
constinit int ndoms_cur;
constinit sched_domain_attr* dattr_cur;
constinit cpumask fallback_doms;
constinit cpumask sched_domains_tmpmask;
constinit int sched_domain_level_max;

// The records one build makes for a level: per CPU a domain, a group and
// a capacity record; those no domain claims are freed at the end.
struct sd_data {
    sched_domain* sd[NR_CPUS];
    sched_group* sg[NR_CPUS];
    sched_group_capacity* sgc[NR_CPUS];
};

constexpr int SDTL_OVERLAP = 0x01;  // the domains of the level overlap

struct sched_domain_topology_level {
    const cpumask* (*mask)(int cpu);
    int (*sd_flags)();
    int flags;
    int numa_level;
    sd_data data;
};

// The flags a level's flag function may set.
constexpr int TOPOLOGY_SD_FLAGS =
    SD_SHARE_CPUCAPACITY | SD_SHARE_POWERDOMAIN | SD_SHARE_PKG_RESOURCES | SD_ASYM_PACKING | SD_NUMA;

// The one topology level of this system: every online CPU.
const cpumask* cpu_cpu_mask(int) { return cpu_online_mask; }

constinit sched_domain_topology_level default_topology[] = {
    {cpu_cpu_mask, nullptr, 0, 0, {}},
    {nullptr, nullptr, 0, 0, {}},
};
constinit sched_domain_topology_level* sched_domain_topology = default_topology;

#define for_each_sd_topology(tl) for (tl = sched_domain_topology; tl->mask; tl++)

// A domain's records go after a grace period: readers walk the chain
// under RCU. A group and its capacity go with the last domain that holds
// the group.
void free_sched_domain(rcu_callback* head) {
    auto* sd = container_of(head, sched_domain, rcu);
    sched_group* sg = sd->groups;
    if (sg && atomic_dec_and_test(&sg->ref)) {
        kfree(sg->sgc);
        kfree(sg);
    }
    kfree(sd);
}

void destroy_sched_domains(sched_domain* sd) {
    for (; sd; sd = sd->parent) call_rcu_sched(&sd->rcu, free_sched_domain);
}

bool sd_degenerate(const sched_domain* sd) {
    if (cpumask_weight(&sd->span) == 1) return true;
    constexpr int BALANCING = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
                              SD_SHARE_CPUCAPACITY | SD_SHARE_POWERDOMAIN | SD_SHARE_PKG_RESOURCES;
    if ((sd->flags & BALANCING) && sd->groups != sd->groups->next) return false;
    return !(sd->flags & SD_WAKE_AFFINE);
}

bool sd_parent_degenerate(const sched_domain* sd, const sched_domain* parent) {
    if (sd_degenerate(parent)) return true;
    if (!cpumask_equal(&sd->span, &parent->span)) return false;
    int pflags = parent->flags;
    if (parent->groups == parent->groups->next)
        pflags &= ~(SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
                    SD_SHARE_CPUCAPACITY | SD_SHARE_POWERDOMAIN | SD_SHARE_PKG_RESOURCES | SD_SERIALIZE |
                    SD_PREFER_SIBLING);
    return !(pflags & ~sd->flags);
}

// The highest domain of cpu's chain up to which every level has flag.
sched_domain* highest_flag_domain(int cpu, int flag) {
    sched_domain* found = nullptr;
    for (sched_domain* sd = cpu_rq(cpu)->sd; sd && (sd->flags & flag); sd = sd->parent) found = sd;
    return found;
}

sched_domain* lowest_flag_domain(int cpu, int flag) {
    for (sched_domain* sd = cpu_rq(cpu)->sd; sd; sd = sd->parent)
        if (sd->flags & flag) return sd;
    return nullptr;
}

// The shortcuts the wake-up and balancing paths read under RCU.
void update_top_cache_domain(int cpu) {
    sched_domain* llc = highest_flag_domain(cpu, SD_SHARE_PKG_RESOURCES);
    int id = cpu, size = 1;
    sched_domain* busy = nullptr;
    if (llc) {
        id = static_cast<int>(cpumask_first(&llc->span));
        size = static_cast<int>(llc->span_weight);
        busy = llc->parent;
    }
    rcu_assign_pointer(per_cpu(sd_busy, cpu), busy);
    rcu_assign_pointer(per_cpu(sd_llc, cpu), llc);
    per_cpu(sd_llc_size, cpu) = size;
    per_cpu(sd_llc_id, cpu) = id;
    rcu_assign_pointer(per_cpu(sd_numa, cpu), lowest_flag_domain(cpu, SD_NUMA));
    rcu_assign_pointer(per_cpu(sd_asym, cpu), highest_flag_domain(cpu, SD_ASYM_PACKING));
}

void cpu_attach_domain(sched_domain* sd, root_domain* rd, int cpu) {
    runqueue* rq = cpu_rq(cpu);
    for (sched_domain* tmp = sd; tmp;) {
        sched_domain* parent = tmp->parent;
        if (!parent) break;
        if (sd_parent_degenerate(tmp, parent)) {
            tmp->parent = parent->parent;
            if (parent->parent) parent->parent->child = tmp;
            if (parent->flags & SD_PREFER_SIBLING) tmp->flags |= SD_PREFER_SIBLING;
            parent->parent = nullptr;
            destroy_sched_domains(parent);
        } else {
            tmp = tmp->parent;
        }
    }
    if (sd && sd_degenerate(sd)) {
        sched_domain* tmp = sd;
        sd = sd->parent;
        tmp->parent = nullptr;
        destroy_sched_domains(tmp);
        if (sd) sd->child = nullptr;
    }
    rq_attach_root(rq, rd);
    sched_domain* old = rq->sd;
    smp_wmb();
    write_once(rq->sd, sd);
    destroy_sched_domains(old);
    update_top_cache_domain(cpu);
    if (sd) rq->next_balance = jiffies;
}

bool alloc_sd_data(const cpumask* set) {
    sched_domain_topology_level* tl;
    for_each_sd_topology(tl) {
        sd_data* d = &tl->data;
        *d = {};
        unsigned cpu;
        for_each_cpu(cpu, set) {
            d->sd[cpu] = static_cast<sched_domain*>(kzalloc(sizeof(sched_domain), GFP_KERNEL));
            d->sg[cpu] = static_cast<sched_group*>(kzalloc(sizeof(sched_group), GFP_KERNEL));
            d->sgc[cpu] = static_cast<sched_group_capacity*>(kzalloc(sizeof(sched_group_capacity), GFP_KERNEL));
            if (!d->sd[cpu] || !d->sg[cpu] || !d->sgc[cpu]) return false;
            d->sg[cpu]->next = d->sg[cpu];
        }
    }
    return true;
}

void free_sd_data(const cpumask* set) {
    sched_domain_topology_level* tl;
    for_each_sd_topology(tl) {
        sd_data* d = &tl->data;
        unsigned cpu;
        for_each_cpu(cpu, set) {
            kfree(d->sd[cpu]);
            kfree(d->sg[cpu]);
            kfree(d->sgc[cpu]);
        }
        *d = {};
    }
}

// The domain of one level for cpu: flags and intervals as the level's
// topology asks, before its span and the relax level are set.
sched_domain* sd_init(sched_domain_topology_level* tl, int cpu) {
    sched_domain* sd = tl->data.sd[cpu];
    u32 weight = cpumask_weight(tl->mask(cpu));
    int sd_flags = tl->sd_flags ? tl->sd_flags() : 0;
    if (WARN_ONCE(sd_flags & ~TOPOLOGY_SD_FLAGS, "wrong sd_flags in topology description\n"))
        sd_flags &= TOPOLOGY_SD_FLAGS;
    sd->flags = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK | SD_WAKE_AFFINE | sd_flags;
    sd->min_interval = weight;
    sd->max_interval = 2 * weight;
    sd->busy_factor = 32;
    sd->imbalance_pct = 125;
    sd->last_balance = jiffies;
    sd->balance_interval = weight;
    sd->next_decay_max_lb_cost = jiffies;
    sd->build_data = &tl->data;
    if (sd->flags & SD_SHARE_CPUCAPACITY) {
        sd->imbalance_pct = 110;
        sd->smt_gain = 1178;
    } else if (sd->flags & SD_SHARE_PKG_RESOURCES) {
        sd->imbalance_pct = 117;
        sd->cache_nice_tries = 1;
        sd->busy_idx = 2;
    } else {
        sd->flags |= SD_PREFER_SIBLING;
        sd->cache_nice_tries = 1;
        sd->busy_idx = 2;
        sd->idle_idx = 1;
    }
    return sd;
}

// A relax request at or above a domain's level balances on wake-up and
// when about to idle; one below it does neither.
void set_domain_attribute(sched_domain* sd, const sched_domain_attr* attr) {
    int request = attr && attr->relax_domain_level >= 0 ? attr->relax_domain_level : default_relax_domain_level;
    if (request < 0) return;
    if (request < sd->level) sd->flags &= ~(SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
    else sd->flags |= SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE;
}

sched_domain* build_sched_domain(sched_domain_topology_level* tl, const cpumask* set, const sched_domain_attr* attr,
                                 sched_domain* child, int cpu) {
    sched_domain* sd = sd_init(tl, cpu);
    cpumask_and(&sd->span, set, tl->mask(cpu));
    if (child) {
        sd->level = child->level + 1;
        sched_domain_level_max = max(sched_domain_level_max, sd->level);
        child->parent = sd;
        sd->child = child;
        // Levels whose masks do not nest are mended by widening the parent.
        if (!cpumask_subset(&child->span, &sd->span)) {
            pr_err("BUG: arch topology borken\n");
            cpumask_or(&sd->span, &sd->span, &child->span);
        }
    }
    set_domain_attribute(sd, attr);
    return sd;
}

// The group that stands for cpu at this level: that of the first CPU of
// cpu's domain one level down (cpu itself at the lowest); its number.
int get_group(int cpu, sd_data* sdd, sched_group** sg) {
    sched_domain* child = sdd->sd[cpu]->child;
    if (child) cpu = static_cast<int>(cpumask_first(&child->span));
    if (sg) {
        *sg = sdd->sg[cpu];
        (*sg)->sgc = sdd->sgc[cpu];
        atomic_set(&(*sg)->sgc->ref, 1);
    }
    return cpu;
}

// The domain's own group; the span's first CPU also links the circular
// list of the groups that cover the span, in CPU order.
void build_sched_groups(sched_domain* sd, int cpu) {
    auto* sdd = static_cast<sd_data*>(sd->build_data);
    sched_group* sg;
    get_group(cpu, sdd, &sg);
    atomic_inc(&sg->ref);
    sd->groups = sg;
    if (cpu != static_cast<int>(cpumask_first(&sd->span))) return;
    cpumask* covered = &sched_domains_tmpmask;
    cpumask_clear(covered);
    sched_group* first = nullptr;
    sched_group* last = nullptr;
    unsigned i;
    for_each_cpu(i, &sd->span) {
        if (cpumask_test_cpu(i, covered)) continue;
        int group = get_group(static_cast<int>(i), sdd, &sg);
        cpumask_setall(&sg->sgc->balance_mask);
        unsigned j;
        for_each_cpu(j, &sd->span) {
            if (get_group(static_cast<int>(j), sdd, nullptr) != group) continue;
            cpumask_set_cpu(j, covered);
            cpumask_set_cpu(j, &sg->span);
        }
        if (!first) first = sg;
        if (last) last->next = sg;
        last = sg;
    }
    last->next = first;
}

// Takes the records the domain uses out of the build's, so that the
// final free leaves them.
void claim_allocations(int cpu, sched_domain* sd) {
    auto* sdd = static_cast<sd_data*>(sd->build_data);
    WARN_ON_ONCE(sdd->sd[cpu] != sd);
    sdd->sd[cpu] = nullptr;
    if (atomic_read(&sdd->sg[cpu]->ref)) sdd->sg[cpu] = nullptr;
    if (atomic_read(&sdd->sgc[cpu]->ref)) sdd->sgc[cpu] = nullptr;
}

void init_sched_groups_capacity(int cpu, sched_domain* sd) {
    sched_group* sg = sd->groups;
    WARN_ON(!sg);
    do {
        sg->group_weight = cpumask_weight(&sg->span);
        sg = sg->next;
    } while (sg != sd->groups);
    if (cpu != group_balance_cpu(sg)) return;
    update_group_capacity(sd, cpu);
    atomic_set(&sg->sgc->nr_busy_cpus, static_cast<int>(sg->group_weight));
}

// Builds the domains of one set of CPUs, with a root domain of their own
// that starts with dl_total of admitted deadline bandwidth; -ENOMEM leaves
// the set's CPUs as they were and frees what was made.
int build_sched_domains(const cpumask* set, const sched_domain_attr* attr, u64 dl_total = 0) {
    sched_domain* lowest[NR_CPUS] = {};
    root_domain* rd = nullptr;
    int ret = -ENOMEM;
    sched_domain_topology_level* tl;
    unsigned cpu;
    if (!alloc_sd_data(set)) goto out;
    rd = alloc_rootdomain();
    if (!rd) goto out;
    // Each CPU's chain, from the lowest level up to the first domain that
    // spans the whole set.
    for_each_cpu(cpu, set) {
        sched_domain* sd = nullptr;
        for_each_sd_topology(tl) {
            sd = build_sched_domain(tl, set, attr, sd, static_cast<int>(cpu));
            if (tl == sched_domain_topology) lowest[cpu] = sd;
            if (tl->flags & SDTL_OVERLAP) sd->flags |= SD_OVERLAP;
            if (cpumask_equal(&sd->span, set)) break;
        }
    }
    for_each_cpu(cpu, set) {
        for (sched_domain* sd = lowest[cpu]; sd; sd = sd->parent) {
            sd->span_weight = cpumask_weight(&sd->span);
            build_sched_groups(sd, static_cast<int>(cpu));
        }
    }
    // A parent's capacity sums its children's: the highest CPU first, as
    // the groups' balance CPUs are their first.
    for (int i = static_cast<int>(nr_cpu_ids) - 1; i >= 0; i--) {
        if (!cpumask_test_cpu(static_cast<unsigned>(i), set)) continue;
        for (sched_domain* sd = lowest[i]; sd; sd = sd->parent) {
            claim_allocations(i, sd);
            init_sched_groups_capacity(i, sd);
        }
    }
    rd->dl_bw.total_bw = dl_total;
    for_each_cpu(cpu, set) cpu_attach_domain(lowest[cpu], rd, static_cast<int>(cpu));
    ret = 0;
out:
    free_sd_data(set);
    if (rd && !atomic_read(&rd->refcount)) kfree(rd);  // nothing took it
    return ret;
}

// The deadline bandwidth admitted in the root domains of sets being torn
// down, handed to the first new set that shares a CPU with each: a
// rebuilt domain keeps carrying its tasks.
struct dl_carry {
    cpumask span;
    u64 total_bw;
    bool taken;
};

u64 carry_take(dl_carry* carry, int n, const cpumask* set) {
    u64 sum = 0;
    for (int i = 0; i < n; i++) {
        if (carry[i].taken || !cpumask_intersects(&carry[i].span, set)) continue;
        carry[i].taken = true;
        sum += carry[i].total_bw;
    }
    return sum;
}

// Detaches the CPUs of a set from their domains, back to the default
// root, noting the bandwidth its root domain carried.
void detach_domains(const cpumask* set, dl_carry* carry) {
    *carry = {};
    cpumask_copy(&carry->span, set);
    if (!cpumask_empty(set)) {
        root_domain* rd = cpu_rq(cpumask_first(set))->rd;
        if (rd != &def_root_domain) {
            spin_irqsave_guard guard(&rd->dl_bw.lock);
            carry->total_bw = rd->dl_bw.total_bw;
        }
    }
    unsigned cpu;
    for_each_cpu(cpu, set) cpu_attach_domain(nullptr, &def_root_domain, cpu);
}

bool dattrs_equal(const sched_domain_attr* cur, int idx_cur, const sched_domain_attr* nw, int idx_new) {
    if (!cur && !nw) return true;
    sched_domain_attr unset = {-1};
    const sched_domain_attr* a = cur ? &cur[idx_cur] : &unset;
    const sched_domain_attr* b = nw ? &nw[idx_new] : &unset;
    return a->relax_domain_level == b->relax_domain_level;
}

}  // namespace

void sched_non_isolated_active(cpumask* out) { cpumask_andnot(out, cpu_active_mask, &cpu_isolated_map); }

cpumask* alloc_sched_domains(unsigned n) {
    return static_cast<cpumask*>(kmalloc_array(n, sizeof(cpumask), GFP_KERNEL));
}

void free_sched_domains(cpumask* doms, unsigned) { kfree(doms); }

// Replaces the current domain sets with n new ones (taking the arrays):
// sets equal to a current one with equal attributes stay as built; with
// none, one set of the active CPUs that are not isolated.
void partition_sched_domains(int n, cpumask* doms_new, sched_domain_attr* dattr_new) {
    mutex_guard guard(&sched_domains_mutex);
    // A changed topology rebuilds every set.
    bool topology_changed = arch_update_cpu_topology();
    // Sets are disjoint and not empty, so there are at most NR_CPUS.
    dl_carry carry[NR_CPUS];
    int n_carry = 0;
    for (int i = 0; i < ndoms_cur; i++) {
        bool kept = false;
        for (int j = 0; j < n && doms_new && !kept; j++)
            kept = !topology_changed && cpumask_equal(&doms_cur[i], &doms_new[j]) &&
                   dattrs_equal(dattr_cur, i, dattr_new, j);
        if (!kept) detach_domains(&doms_cur[i], &carry[n_carry < NR_CPUS ? n_carry++ : NR_CPUS - 1]);
    }
    int n_keep = topology_changed ? 0 : ndoms_cur;
    if (!doms_new) {
        n_keep = 0;
        n = 1;
        doms_new = &fallback_doms;
        sched_non_isolated_active(doms_new);
        WARN_ON_ONCE(dattr_new);
    }
    for (int i = 0; i < n; i++) {
        bool kept = false;
        for (int j = 0; j < n_keep && !kept; j++)
            kept = cpumask_equal(&doms_new[i], &doms_cur[j]) && dattrs_equal(dattr_new, i, dattr_cur, j);
        if (!kept)
            ignore_result(build_sched_domains(&doms_new[i], dattr_new ? &dattr_new[i] : nullptr,
                                              carry_take(carry, n_carry, &doms_new[i])));
    }
    if (doms_cur != &fallback_doms) free_sched_domains(doms_cur, ndoms_cur);
    kfree(dattr_cur);
    doms_cur = doms_new;
    dattr_cur = dattr_new;
    ndoms_cur = n;
}

void rebuild_sched_domains_all() { partition_sched_domains(1, nullptr, nullptr); }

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
    set_thread_cpu(task_thread_info(idle), cpu);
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
    // A negative runtime is no limit.
    u64 period = static_cast<u64>(sysctl_sched_rt_period) * NSEC_PER_USEC;
    u64 runtime = sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : static_cast<u64>(sysctl_sched_rt_runtime) * NSEC_PER_USEC;
    init_rt_bandwidth(&def_rt_bandwidth, period, runtime);
    init_dl_bandwidth(&def_dl_bandwidth, period, runtime);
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
    {
        mutex_guard guard(&sched_domains_mutex);
        cpumask_clear(&sched_domains_tmpmask);
    }
    idle_thread_set_boot_cpu();
    this_rq()->age_stamp = sched_clock_cpu(smp_processor_id());
    init_sched_fair_class();
    scheduler_running = 1;
}

void sched_init_smp() {
    {
        mutex_guard guard(&sched_domains_mutex);
        ignore_result(arch_update_cpu_topology());
        ndoms_cur = 1;
        doms_cur = alloc_sched_domains(1);
        if (!doms_cur) doms_cur = &fallback_doms;
        sched_non_isolated_active(doms_cur);
        ignore_result(build_sched_domains(doms_cur, nullptr));
    }
    sched_register_cpuset_notifiers();
    cpumask allowed;
    non_isolated_cpus(&allowed);
    if (set_cpus_allowed_ptr(current, &allowed) < 0) BUG();
    sched_init_granularity();
    init_sched_rt_class();
    init_sched_dl_class();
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
