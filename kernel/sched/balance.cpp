// Load balancing of fair tasks between CPUs: periodically from the
// scheduler soft interrupt, at once when a CPU is about to go idle, and by
// asking the busy CPU's stopper to push its running task away. The load of
// a CPU is the sum of its queued tasks' tracked loads; every figure read from
// another CPU is an estimate, tested again under the locks.
#include "sched.h"

#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/interrupt.h>
#include <ulvek/math64.h>
#include <ulvek/rcupdate.h>
#include <ulvek/smp.h>
#include <ulvek/stop_machine.h>

// Evens out fair tasks between CPUs by pulling them from the busiest queue of the busiest group in
// a scheduling domain. run_rebalance_domains and idle_pull both lead to a walk up a CPU's domains
// that calls load_balance, and balance_domain makes the attempt, carrying its state in an lb_env
// from choosing a group and queue to detaching and attaching. The source and destination locks are
// held one after the other, not together. When pulling keeps failing, the busiest CPU's stopper
// pushes a task instead. Failure counts and intervals stored in the domain shape the next attempt.
constinit u32 max_load_balance_interval = HZ / 10;

namespace {

constexpr u32 NR_MIGRATE = 32;            // tasks examined per attempt
constexpr u32 MIGRATE_BREAK_STEP = 32;    // tasks examined per hold of the source lock
constexpr unsigned long NEXT_BALANCE_MAX = 60 * HZ;
// Ceiling, in milliseconds, for the interval of a domain whose tasks were all pinned; it may lie
// above the domain's own max_interval.
constexpr u32 PINNED_INTERVAL_MAX = 512;
constexpr u32 CAPACITY_SCALE = 1024;
constexpr u32 DECAY_NUMERATOR = 253;      // maximum new-idle costs decay by 1 % a second

enum idle_type : int { CPU_IDLE = 0, CPU_NOT_IDLE = 1, CPU_NEWLY_IDLE = 2 };
// Findings that can_migrate_task and detach_movable leave for balance_domain. LBF_ALL_PINNED works
// in reverse: it is set before the scan and cleared by the first task allowed on the destination.
enum : u32 { LBF_ALL_PINNED = 0x1, LBF_NEED_BREAK = 0x2, LBF_DST_PINNED = 0x4, LBF_SOME_PINNED = 0x8 };
// The values are ordered by severity and busier compares them with < and >, so a new type must be
// placed by rank.
enum group_type : int { GROUP_OTHER = 0, GROUP_IMBALANCED = 1, GROUP_OVERLOADED = 2 };

constexpr u32 FEAT_CACHE_HOT_BUDDY = 0x10;

// Serialises balancing of domains that ask for it; only ever tried.
constinit DEFINE_SPINLOCK(balancing);

// State of one attempt. The destination fields can change midway, when the remaining imbalance is
// redirected to another CPU of the same group.
struct lb_env {
    sched_domain* sd;
    runqueue* src_rq;
    int src_cpu;
    int dst_cpu;
    runqueue* dst_rq;
    cpumask* dst_grpmask;
    int new_dst_cpu;
    idle_type idle;
    // Load still to be moved, in task load units, not a task count. detach_movable subtracts each
    // task it takes, so this may end below zero.
    long imbalance;
    cpumask* cpus;
    u32 flags;
    // Tasks examined so far; loop_break and loop_max are limits on this same running count, so a
    // restart resets loop and loop_break together.
    u32 loop;
    u32 loop_break;
    u32 loop_max;
    // Detached tasks in transit: off the source queue and not yet on the destination's.
    list_link tasks;
};

// Sums for one group, taken without the queue locks. avg_load is scaled by capacity and comparable
// between groups; group_load and weighted_load are plain sums.
struct group_stats {
    u32 avg_load;
    u32 group_load;
    u32 weighted_load;
    u32 load_per_task;
    u32 group_capacity;
    u32 nr_running;
    u32 capacity_factor;
    u32 idle_cpus;
    u32 group_weight;
    group_type type;
    bool has_free_capacity;
};

// The local group is the one containing the destination CPU. busiest stays null until some other
// group beats the zeroed busiest_stat.
struct domain_stats {
    sched_group* busiest;
    sched_group* local;
    u64 total_load;
    u64 total_capacity;
    u32 avg_load;
    group_stats busiest_stat;
    group_stats local_stat;
};

// Scratch masks indexed by the CPU running the attempt, which strikes out CPUs in its copy as they
// prove useless.
cpumask load_balance_mask[NR_CPUS];
// Indexed by the CPU that is to push. Whoever turns that queue's active_balance from 0 to 1 queues
// the entry, which keeps a second request from reusing it while the flag is set.
stop_work active_balance_work[NR_CPUS];

u32 weighted_load(int cpu) { return read_once(cpu_rq(cpu)->cfs.runnable_load); }

// Turns the domain's interval from milliseconds into jiffies, held between 1 and
// max_load_balance_interval. A busy CPU balances less often: an interval of 8 with a busy_factor
// of 32 becomes 256 ms before the clamp.
unsigned long balance_interval(sched_domain* sd, bool busy) {
    unsigned long iv = sd->balance_interval;
    if (busy) iv *= sd->busy_factor;
    iv = msecs_to_jiffies_inline(static_cast<unsigned>(iv));
    if (iv < 1) iv = 1;
    if (iv > max_load_balance_interval) iv = max_load_balance_interval;
    return iv;
}

// Can only bring the deadline forward. It uses the idle interval, since its caller is about to go
// idle.
void note_next_balance(sched_domain* sd, unsigned long* next) {
    unsigned long t = sd->last_balance + balance_interval(sd, false);
    if (time_after(*next, t)) *next = t;
}

}  // namespace

int group_balance_cpu(sched_group* g) {
    unsigned cpu;
    for_each_cpu_and(cpu, &g->span, &g->sgc->balance_mask) return static_cast<int>(cpu);
    // An empty intersection gives nr_cpu_ids, which equals no valid CPU number, so the comparison
    // in balancing_cpu_is fails for every CPU.
    return static_cast<int>(nr_cpu_ids);
}

namespace {

// --- Capacity -------------------------------------------------------------

// What real-time and deadline work leave of a CPU, out of 1024.
u32 rt_scale(int cpu) {
    runqueue* rq = cpu_rq(cpu);
    u64 age = read_once(rq->age_stamp);
    u64 avg = read_once(rq->rt_avg);
    s64 delta = static_cast<s64>(read_once(rq->clock) - age);
    // The clock and the stamp are read without the lock, so the stamp may appear to be ahead; the
    // elapsed time then counts as zero.
    if (delta < 0) delta = 0;
    u64 total = RT_AVG_HALF_PERIOD + static_cast<u64>(delta);
    // More real-time time than the whole window would wrap the unsigned subtraction, so it leaves
    // nothing available.
    u64 available = total < avg ? 0 : total - avg;
    if (total < CAPACITY_SCALE) total = CAPACITY_SCALE;
    // No real-time time to take off (an idle box's usual answer): the
    // quotient is exactly 1024 once total >> 10 exceeds the remainder, and
    // total is never below the half period.
    static_assert(RT_AVG_HALF_PERIOD >= (1u << 20));
    if (!avg) return 1u << 10;
    return static_cast<u32>(div64_u64(available, total >> 10));
}

}  // namespace

// What a CPU of the domain computes at full speed, out of 1024: hardware
// threads that share a core split the core's gain. The clock never scales.
u32 arch_scale_cpu_capacity(const sched_domain* sd, int) {
    // With a gain of 1178 shared by two threads, each counts as 589, so the pair is worth little
    // more than one full CPU.
    if ((sd->flags & SD_SHARE_CPUCAPACITY) && sd->span_weight > 1) return sd->smt_gain / sd->span_weight;
    return CAPACITY_SCALE;
}

u32 arch_scale_freq_capacity(const sched_domain*, int) { return CAPACITY_SCALE; }

// Refreshes the capacity of the domain's first group. A lowest-level domain measures the CPU
// itself; a higher one adds up its child's groups as they were last refreshed, which is why
// walking from the child upwards gives fresher sums.
__tick_hot_later void update_group_capacity(sched_domain* sd, int cpu) {
    sched_group_capacity* sgc = sd->groups->sgc;
    unsigned long iv = msecs_to_jiffies_inline(sd->balance_interval);
    if (iv < 1) iv = 1;
    if (iv > max_load_balance_interval) iv = max_load_balance_interval;
    // Read by the new-idle path, which recomputes the capacity only once this time has come; the
    // other kinds of balance refresh it regardless.
    sgc->next_update = jiffies + iv;
    if (!sd->child) {
        u32 c = (CAPACITY_SCALE * arch_scale_cpu_capacity(sd, cpu)) >> 10;
        sgc->capacity_orig = c;
        c = (c * arch_scale_freq_capacity(sd, cpu)) >> 10;
        c = static_cast<u32>((static_cast<u64>(c) * rt_scale(cpu)) >> 10);
        // Capacity is a divisor in the group statistics, so a CPU wholly taken by real-time work
        // still counts as 1.
        if (!c) c = 1;
        cpu_rq(cpu)->cpu_capacity = c;
        sgc->capacity = c;
        return;
    }
    u32 cap = 0, orig = 0;
    sched_group* cg = sd->child->groups;
    // The child's groups form a ring, so the walk ends on returning to the first, and that one is
    // counted once.
    do {
        cap += cg->sgc->capacity;
        orig += cg->sgc->capacity_orig;
    } while ((cg = cg->next) != sd->child->groups);
    sgc->capacity = cap;
    sgc->capacity_orig = orig;
}

namespace {

// Number of tasks the group can run well. Two threads of 589 give an original capacity of 1178:
// smt is (2048 + 1177) / 1178 = 2, cores is 1, and the rounded capacity is also 1, so a second
// task makes the group overloaded.
u32 capacity_factor(lb_env* env, sched_group* g) {
    u32 smt = (CAPACITY_SCALE * g->group_weight + g->sgc->capacity_orig - 1) / g->sgc->capacity_orig;
    u32 cores = g->group_weight / (smt ? smt : 1);
    u32 factor = (g->sgc->capacity + CAPACITY_SCALE / 2) / CAPACITY_SCALE;
    if (cores < factor) factor = cores;
    // A single hardware thread can come out as 0. It still counts as 1 if it keeps more than 29/32
    // of its original capacity: 294 of 294 passes, while 260 of 294 gives 8320 against 8526 and
    // stays 0.
    if (!factor) factor = (env->sd->flags & SD_SHARE_CPUCAPACITY) && g->sgc->capacity * 32 > g->sgc->capacity_orig * 29;
    return factor;
}

// Overload is tested first, so it outranks the imbalance mark that a lower level leaves when
// pinned tasks stopped it from finishing.
group_type classify(sched_group* g, const group_stats* s) {
    if (s->nr_running > s->capacity_factor) return GROUP_OVERLOADED;
    if (g->sgc->imbalance) return GROUP_IMBALANCED;
    return GROUP_OTHER;
}

int load_idx(lb_env* env) {
    if (env->idle == CPU_NOT_IDLE) return static_cast<int>(env->sd->busy_idx);
    if (env->idle == CPU_NEWLY_IDLE) return static_cast<int>(env->sd->newidle_idx);
    return static_cast<int>(env->sd->idle_idx);
}

// --- Statistics -----------------------------------------------------------

void gather_group_stats(lb_env* env, sched_group* g, int idx, bool local, group_stats* s, bool* overload) {
    *s = {};
    unsigned i;
    for_each_cpu_and(i, &g->span, env->cpus) {
        runqueue* rq = cpu_rq(i);
        s->group_load += local ? cpu_load_high(i, idx) : cpu_load_low(i, idx);
        s->nr_running += read_once(rq->cfs.nr_queued_all);
        // Set but not cleared here, so the flag gathers the answer over all groups. It counts
        // tasks of every class, unlike the fair-only count above it.
        if (read_once(rq->nr_running) > 1) *overload = true;
        s->weighted_load += weighted_load(i);
        if (idle_cpu(i)) s->idle_cpus++;
    }
    s->group_capacity = g->sgc->capacity;
    // Scaling by capacity makes unequal groups comparable: a load of 2048 gives 1024 on a capacity
    // of 2048, but 2048 on a capacity of 1024.
    s->avg_load = static_cast<u32>(static_cast<u64>(s->group_load) * CAPACITY_SCALE / s->group_capacity);
    // An empty group keeps load_per_task at 0 from the initial clearing, which also avoids a
    // division by zero.
    if (s->nr_running) s->load_per_task = s->weighted_load / s->nr_running;
    s->group_weight = g->group_weight;
    s->capacity_factor = capacity_factor(env, g);
    s->type = classify(g, s);
    s->has_free_capacity = s->capacity_factor > s->nr_running;
}

// Compares by type, then by load. The load test is strict, so a tie keeps the earlier group, and a
// GROUP_OTHER group with no load cannot displace the zeroed starting record.
bool busier(lb_env* env, domain_stats* sds, sched_group* g, group_stats* s) {
    if (s->type > sds->busiest_stat.type) return true;
    if (s->type < sds->busiest_stat.type) return false;
    if (s->avg_load <= sds->busiest_stat.avg_load) return false;
    if (!(env->sd->flags & SD_ASYM_PACKING)) return true;
    int first = static_cast<int>(cpumask_first(&g->span));
    // With asymmetric packing, work drifts towards low CPU numbers: between groups of equal type,
    // one qualifies only if it has tasks and begins above the destination CPU, and before the
    // current choice.
    if (s->nr_running && env->dst_cpu < first &&
        (!sds->busiest || first < static_cast<int>(cpumask_first(&sds->busiest->span))))
        return true;
    return false;
}

void gather_domain_stats(lb_env* env, domain_stats* sds) {
    sched_domain* child = env->sd->child;
    bool prefer_sibling = child && (child->flags & SD_PREFER_SIBLING);
    int idx = load_idx(env);
    bool overload = false;
    sched_group* g = env->sd->groups;
    do {
        bool local = cpumask_test_cpu(env->dst_cpu, &g->span);
        group_stats tmp;
        group_stats* s = &tmp;
        if (local) {
            sds->local = g;
            s = &sds->local_stat;
            // The local capacity must be refreshed before gather_group_stats below divides by it.
            // New-idle balancing runs often, so it accepts a value that has not yet expired.
            if (env->idle != CPU_NEWLY_IDLE || time_after_eq(jiffies, g->sgc->next_update))
                update_group_capacity(env->sd, env->dst_cpu);
        }
        gather_group_stats(env, g, idx, local, s, &overload);
        if (!local) {
            // Spreads tasks among sibling groups while the local one has room. Clamping the factor
            // to 1 makes a group with two tasks overloaded, hence the second classify. It applies
            // only to groups visited after the local one.
            if (prefer_sibling && sds->local && sds->local_stat.has_free_capacity) {
                if (s->capacity_factor > 1) s->capacity_factor = 1;
                s->type = classify(g, s);
            }
            if (busier(env, sds, g, s)) {
                sds->busiest = g;
                sds->busiest_stat = *s;
            }
        }
        sds->total_load += s->group_load;
        sds->total_capacity += s->group_capacity;
    } while ((g = g->next) != env->sd->groups);
    // Written only by the top domain. The comparison avoids dirtying a shared cache line for an
    // unchanged value. idle_pull reads the flag to skip a pointless search.
    if (!env->sd->parent && env->dst_rq->rd->overload != overload) env->dst_rq->rd->overload = overload;
}

// Decides whether moving one average task is worthwhile when the computed imbalance is smaller
// than that. If neither test passes, env->imbalance keeps the value the caller set.
void small_imbalance(lb_env* env, domain_stats* sds) {
    group_stats* local = &sds->local_stat;
    group_stats* busiest = &sds->busiest_stat;
    u32 n = 2;
    if (!local->nr_running) {
        u32 nr = read_once(env->dst_rq->cfs.nr_queued_all);
        local->load_per_task = nr ? weighted_load(env->dst_cpu) / nr : 0;
    } else if (busiest->load_per_task > local->load_per_task) {
        n = 1;
    }
    u64 scaled = static_cast<u64>(busiest->load_per_task) * CAPACITY_SCALE / busiest->group_capacity;
    // With n at 2 the gap must cover a whole task: for a scaled task of 1024, averages of 2048 and
    // 1024 give 3072 on both sides and the task moves. With n at 1 it is enough that the busiest
    // group is not below the local one.
    if (busiest->avg_load + scaled >= local->avg_load + scaled * n) {
        env->imbalance = busiest->load_per_task;
        return;
    }
    auto min64 = [](u64 a, u64 b) { return a < b ? a : b; };
    // Otherwise estimate the capacity in use now and after the move. With capacities and tasks of
    // 1024 and averages of 1536 and 1024, now is 2048 and move is 512 + 1024 = 1536, so nothing
    // changes.
    u64 now = (static_cast<u64>(busiest->group_capacity) * min64(busiest->load_per_task, busiest->avg_load) +
               static_cast<u64>(local->group_capacity) * min64(local->load_per_task, local->avg_load)) /
              CAPACITY_SCALE;
    u64 move = 0;
    // If the task makes up the group's whole average, nothing would remain there; the test also
    // keeps the unsigned subtraction from wrapping.
    if (busiest->avg_load > scaled)
        move += busiest->group_capacity * min64(busiest->load_per_task, busiest->avg_load - scaled);
    u64 tmp;
    if (static_cast<u64>(busiest->avg_load) * busiest->group_capacity <
        static_cast<u64>(busiest->load_per_task) * CAPACITY_SCALE)
        tmp = static_cast<u64>(busiest->avg_load) * busiest->group_capacity / local->group_capacity;
    else
        tmp = static_cast<u64>(busiest->load_per_task) * CAPACITY_SCALE / local->group_capacity;
    move = (move + local->group_capacity * min64(local->load_per_task, local->avg_load + tmp)) / CAPACITY_SCALE;
    if (move > now) env->imbalance = busiest->load_per_task;
}

void compute_imbalance(lb_env* env, domain_stats* sds) {
    group_stats* local = &sds->local_stat;
    group_stats* busiest = &sds->busiest_stat;
    if (busiest->type == GROUP_IMBALANCED && busiest->load_per_task > sds->avg_load)
        busiest->load_per_task = sds->avg_load;
    // Past this test the busiest group is above the domain average and the local one below it, so
    // neither subtraction further down can wrap.
    if (busiest->avg_load <= sds->avg_load || local->avg_load >= sds->avg_load) {
        env->imbalance = 0;
        small_imbalance(env, sds);
        return;
    }
    u64 above = ~0ULL;
    // When both groups are overloaded, only the excess over what the busiest can run is taken, so
    // that its CPUs are not emptied. Five tasks against a factor of 2 on a capacity of 2048 give 3
    // * 1048576 / 2048 = 1536.
    if (busiest->type == GROUP_OVERLOADED && local->type == GROUP_OVERLOADED)
        above = static_cast<u64>(busiest->nr_running - busiest->capacity_factor) * (CAPACITY_SCALE * CAPACITY_SCALE) /
                busiest->group_capacity;
    u64 max_pull = busiest->avg_load - sds->avg_load;
    if (above < max_pull) max_pull = above;
    u64 a = max_pull * busiest->group_capacity;
    u64 b = static_cast<u64>(sds->avg_load - local->avg_load) * local->group_capacity;
    // The smaller amount wins, so the busiest group does not drop below the average nor the local
    // one rise above it. With an average of 1024, a busiest of 1536 on capacity 2048 and a local
    // of 512 on capacity 1024, the result is 512.
    env->imbalance = static_cast<long>((a < b ? a : b) / CAPACITY_SCALE);
    if (static_cast<u64>(env->imbalance) < busiest->load_per_task) small_imbalance(env, sds);
}

// Returns the group to pull from, with env->imbalance set, or null when the domain counts as
// balanced. The imbalance may be zero even with a group returned; detach_movable then takes
// nothing and the attempt counts as failed.
sched_group* find_busiest_group(lb_env* env) {
    domain_stats sds = {};
    gather_domain_stats(env, &sds);
    group_stats* local = &sds.local_stat;
    group_stats* busiest = &sds.busiest_stat;
    if ((env->idle == CPU_IDLE || env->idle == CPU_NEWLY_IDLE) && (env->sd->flags & SD_ASYM_PACKING) &&
        sds.busiest && env->dst_cpu <= static_cast<int>(cpumask_first(&sds.busiest->span))) {
        // Packing wants the whole group emptied, so this turns the scaled average back into the
        // group's load, rounded to nearest.
        env->imbalance = static_cast<long>(
            (static_cast<u64>(busiest->avg_load) * busiest->group_capacity + CAPACITY_SCALE / 2) / CAPACITY_SCALE);
        return sds.busiest;
    }
    if (!sds.busiest || !busiest->nr_running) goto balanced;
    sds.avg_load = static_cast<u32>(CAPACITY_SCALE * sds.total_load / sds.total_capacity);
    // The two forced cases skip the average comparisons: pinned tasks distort the averages, and a
    // newly idle CPU with room should help a full group even if the averages look even.
    if (busiest->type == GROUP_IMBALANCED) goto force;
    if (env->idle == CPU_NEWLY_IDLE && local->has_free_capacity && !busiest->has_free_capacity) goto force;
    if (local->avg_load >= busiest->avg_load) goto balanced;
    if (local->avg_load >= sds.avg_load) goto balanced;
    if (env->idle == CPU_IDLE) {
        // Unless the busiest group is overloaded, an idle CPU needs at least two more idle CPUs on
        // its side. With 2 idle here and 1 there, a move would only swap the places.
        if (busiest->type != GROUP_OVERLOADED && local->idle_cpus <= busiest->idle_cpus + 1) goto balanced;
    } else if (100ULL * busiest->avg_load <= static_cast<u64>(env->sd->imbalance_pct) * local->avg_load) {
        goto balanced;
    }
force:
    compute_imbalance(env, &sds);
    return sds.busiest;
balanced:
    env->imbalance = 0;
    return nullptr;
}

runqueue* find_busiest_queue(lb_env* env, sched_group* g) {
    runqueue* busiest = nullptr;
    u64 busiest_load = 0, busiest_capacity = 1;
    unsigned i;
    for_each_cpu_and(i, &g->span, env->cpus) {
        runqueue* rq = cpu_rq(i);
        u32 wl = weighted_load(i);
        u32 capacity = rq->cpu_capacity;
        u32 factor = (capacity + CAPACITY_SCALE / 2) / CAPACITY_SCALE;
        if (!factor) factor = (env->sd->flags & SD_SHARE_CPUCAPACITY) && g->sgc->capacity * 32 > g->sgc->capacity_orig * 29;
        // A lone task heavier than the imbalance would only carry the problem along, so its queue
        // is passed over if the CPU still has useful capacity.
        if (factor && rq->nr_running == 1 && static_cast<long>(wl) > env->imbalance) continue;
        // Compares load per capacity by cross-multiplying instead of dividing. A load of 900 on
        // capacity 512 beats 1024 on 1024, as 921600 exceeds 524288. The start of 0 over 1 means a
        // queue without load is not chosen, so the result can be null.
        if (static_cast<u64>(wl) * busiest_capacity > busiest_load * capacity) {
            busiest_load = wl;
            busiest_capacity = capacity;
            busiest = rq;
        }
    }
    return busiest;
}

// --- Moving tasks -----------------------------------------------------------

bool cache_hot(task_struct* p, lb_env* env) {
    if (p->sclass != &fair_sched_class || p->policy == SCHED_IDLE) return false;
    cfs_rq* cfs = &env->src_rq->cfs;
    if ((sysctl_sched_features & FEAT_CACHE_HOT_BUDDY) && env->dst_rq->nr_running &&
        (&p->se == cfs->next_buddy || &p->se == cfs->last_buddy))
        return true;
    // The signed comparison treats a stamp slightly ahead of the clock as recent, not as an
    // enormous age.
    return static_cast<s64>(env->src_rq->clock_task - p->se.stamp) < static_cast<s64>(sysctl_sched_migration_cost);
}

// Returns 1 if the task may be taken now, and records in env->flags why not. The source queue's
// lock must be held, since the task's running state and the queue's clock are read here.
int can_migrate_task(task_struct* p, lb_env* env) {
    if (!cpumask_test_cpu(env->dst_cpu, tsk_cpus_allowed(p))) {
        env->flags |= LBF_SOME_PINNED;
        // Remembers one other CPU of the group that could take the task. The mask is null for
        // new-idle and pushed moves, which serve one particular CPU.
        if (env->dst_grpmask && !(env->flags & LBF_DST_PINNED)) {
            unsigned cpu;
            for_each_cpu_and(cpu, env->dst_grpmask, env->cpus) {
                if (cpumask_test_cpu(cpu, tsk_cpus_allowed(p))) {
                    env->flags |= LBF_DST_PINNED;
                    env->new_dst_cpu = static_cast<int>(cpu);
                    break;
                }
            }
        }
        return 0;
    }
    // Cleared before the running and cache tests: a task refused by those may still move later, so
    // the queue is not hopelessly pinned.
    env->flags &= ~LBF_ALL_PINNED;
    if (task_running(env->src_rq, p)) return 0;
    // Cache-hot tasks are spared at first; once failures exceed cache_nice_tries, balance matters
    // more than a warm cache.
    if (!cache_hot(p, env) || env->sd->nr_balance_failed > env->sd->cache_nice_tries) return 1;
    return 0;
}

void detach_task(task_struct* p, lb_env* env) {
    deactivate_task(env->src_rq, p, 0);
    // Marks the task as in transit between the two locks; attach_task sets the field back to 1.
    // The CPU is changed while the source lock is still held.
    p->on_rq = 2;
    set_task_cpu(p, env->dst_cpu);
}

// Source lock held: takes off up to the imbalance's worth of tasks.
int detach_movable(lb_env* env) {
    if (env->imbalance <= 0) return 0;
    int detached = 0;
    list_link* tasks = &env->src_rq->cfs_tasks;
    while (!list_empty(tasks)) {
        task_struct* p = list_first_entry(tasks, task_struct, se.task_link);
        env->loop++;
        if (env->loop > env->loop_max) break;
        if (env->loop > env->loop_break) {
            env->loop_break += MIGRATE_BREAK_STEP;
            env->flags |= LBF_NEED_BREAK;
            break;
        }
        u32 load = p->se.avg.contrib;
        // A task may overshoot the imbalance by up to its own size: with 512 left a load of 1024
        // is taken, leaving -512, but with 500 left it is refused. Refused tasks go to the tail so
        // the next step sees a different one, and loop_max ends the scan.
        if (!can_migrate_task(p, env) || static_cast<long>(load / 2) > env->imbalance) {
            list_move_tail(&p->se.task_link, tasks);
            continue;
        }
        detach_task(p, env);
        list_add(&p->se.task_link, &env->tasks);
        detached++;
        env->imbalance -= load;
        if (env->imbalance <= 0) break;
    }
    return detached;
}

void attach_task(runqueue* rq, task_struct* p) {
    // set_task_cpu must already have named this queue; otherwise the task would be queued on one
    // CPU while claiming another.
    BUG_ON(task_rq(p) != rq);
    p->on_rq = 1;
    activate_task(rq, p, 0);
    check_preempt_curr(rq, p, 0);
}

// The caller keeps interrupts off and has released the source lock. The clock is brought up to
// date once, before any task is activated under this hold.
void attach_tasks(lb_env* env) {
    runqueue* rq = env->dst_rq;
    spin_lock(&rq->lock);
    update_rq_clock(rq);
    while (!list_empty(&env->tasks)) {
        task_struct* p = list_first_entry(&env->tasks, task_struct, se.task_link);
        list_del_init(&p->se.task_link);
        attach_task(rq, p);
    }
    spin_unlock(&rq->lock);
}

int active_load_balance_cpu_stop(void* data);

// Whether dst_cpu balances this domain for its group (not a new-idle balance).
__tick_hot_later bool balancing_cpu_is(const sched_domain* sd, const cpumask* cpus, int dst_cpu) {
    sched_group* g = sd->groups;
    int balance_cpu = -1;
    unsigned cpu;
    for_each_cpu_and(cpu, &g->span, cpus) {
        if (!cpumask_test_cpu(cpu, &g->sgc->balance_mask) || !rq_idle(cpu_rq(cpu))) continue;
        balance_cpu = static_cast<int>(cpu);
        break;
    }
    if (balance_cpu == -1) balance_cpu = group_balance_cpu(g);
    return balance_cpu == dst_cpu;
}

bool should_we_balance(lb_env* env) {
    return env->idle == CPU_NEWLY_IDLE || balancing_cpu_is(env->sd, env->cpus, env->dst_cpu);
}

// Nothing queued on any of the CPUs: no group can be the busiest, so only
// the bookkeeping the statistics pass would do is done.
__tick_hot_later bool domain_empty(sched_domain* sd, const cpumask* cpus, int dst_cpu, runqueue* dst_rq) {
    unsigned i;
    for_each_cpu_and(i, &sd->span, cpus) if (read_once(cpu_rq(i)->nr_running)) return false;
    update_group_capacity(sd, dst_cpu);
    if (!sd->parent && dst_rq->rd->overload) dst_rq->rd->overload = 0;
    return true;
}

// An attempt that found the domain balanced (or all its tasks pinned) backs
// the interval off.
int back_off(sched_domain* sd, unsigned lb_flags) {
    // With a max_interval of 16, a balanced domain stops doubling at 16, while a fully pinned one
    // goes on to 512. The result 0 lets callers return it as the number of tasks moved.
    if (((lb_flags & LBF_ALL_PINNED) && sd->balance_interval < PINNED_INTERVAL_MAX) ||
        sd->balance_interval < sd->max_interval)
        sd->balance_interval *= 2;
    return 0;
}

int balanced(sched_domain* sd) {
    if (sd->parent && sd->parent->groups->sgc->imbalance) sd->parent->groups->sgc->imbalance = 0;
    sd->nr_balance_failed = 0;
    return back_off(sd, 0);
}

// The attempt itself; `looked`: the caller has already asked, on the active
// CPUs, whether this CPU balances and whether the domain is empty.
[[gnu::noinline]] int balance_domain(int this_cpu, runqueue* this_rq, sched_domain* sd, idle_type idle,
                                     int* continue_balancing, bool looked) {
    cpumask* cpus = &load_balance_mask[this_cpu];
    lb_env env = {};
    env.sd = sd;
    env.dst_cpu = this_cpu;
    env.dst_rq = this_rq;
    env.dst_grpmask = idle == CPU_NEWLY_IDLE ? nullptr : &sd->groups->span;
    env.idle = idle;
    env.loop_break = MIGRATE_BREAK_STEP;
    env.cpus = cpus;
    INIT_LIST_HEAD(&env.tasks);
    // Begins with the active CPUs; those found useless are removed from this private copy as the
    // attempt goes on.
    cpumask_copy(cpus, cpu_active_mask);
    int moved = 0;
    bool active_started = false;
    sched_group* group;
    runqueue* busiest;
    unsigned long flags;

redo:
    if (!looked) {
        if (!should_we_balance(&env)) {
            *continue_balancing = 0;
            goto out_balanced;
        }
        if (idle != CPU_NEWLY_IDLE && !(sd->flags & SD_ASYM_PACKING) &&
            domain_empty(sd, env.cpus, this_cpu, this_rq))
            goto out_balanced;
    }
    // The caller's look covers only the first pass. After a redo the mask has shrunk, so both
    // questions are asked again.
    looked = false;
    group = find_busiest_group(&env);
    if (!group) goto out_balanced;
    busiest = find_busiest_queue(&env, group);
    if (!busiest) goto out_balanced;
    BUG_ON(busiest == env.dst_rq);

    // A queue with a single task has nothing to pull. The attempt then counts as failed below,
    // which is how a lone running task eventually gets pushed.
    if (busiest->nr_running > 1) {
        env.flags |= LBF_ALL_PINNED;
        env.src_cpu = busiest->cpu;
        env.src_rq = busiest;
        env.loop_max = busiest->nr_running < NR_MIGRATE ? busiest->nr_running : NR_MIGRATE;
    more_balance:
        // Interrupts stay off over both lock holds, so nothing on this CPU can delay tasks that
        // are on neither queue.
        local_irq_save(flags);
        spin_lock(&busiest->lock);
        {
            int n = detach_movable(&env);
            spin_unlock(&busiest->lock);
            if (n) {
                attach_tasks(&env);
                moved += n;
            }
        }
        local_irq_restore(flags);
        if (env.flags & LBF_NEED_BREAK) {
            env.flags &= ~LBF_NEED_BREAK;
            goto more_balance;
        }
        // Some tasks could not run here but can run on a group sibling, so the remaining imbalance
        // goes there. The old destination leaves the mask first, so it cannot be chosen again and
        // the redirection must end.
        if ((env.flags & LBF_DST_PINNED) && env.imbalance > 0) {
            cpumask_clear_cpu(env.dst_cpu, env.cpus);
            env.dst_rq = cpu_rq(env.new_dst_cpu);
            env.dst_cpu = env.new_dst_cpu;
            env.flags &= ~LBF_DST_PINNED;
            env.loop = 0;
            env.loop_break = MIGRATE_BREAK_STEP;
            goto more_balance;
        }
        // Affinity kept this level from finishing. The mark makes classify report the group as
        // GROUP_IMBALANCED when the parent domain is examined, so help can come from further away.
        if (sd->parent && (env.flags & LBF_SOME_PINNED) && env.imbalance > 0) sd->parent->groups->sgc->imbalance = 1;
        // Nothing on that queue may run on the destination, so its CPU is struck out and the
        // search starts over, until the mask is empty.
        if (env.flags & LBF_ALL_PINNED) {
            cpumask_clear_cpu(busiest->cpu, cpus);
            if (!cpumask_empty(cpus)) {
                env.loop = 0;
                env.loop_break = MIGRATE_BREAK_STEP;
                goto redo;
            }
            goto out_all_pinned;
        }
    }

    if (!moved) {
        // New-idle attempts are frequent and often come up empty; counting them would lead to
        // forced pushes too soon.
        if (idle != CPU_NEWLY_IDLE) sd->nr_balance_failed++;
        bool need_active = (idle == CPU_NEWLY_IDLE && (sd->flags & SD_ASYM_PACKING) && env.src_cpu > env.dst_cpu) ||
                           sd->nr_balance_failed > sd->cache_nice_tries + 2;
        if (need_active) {
            bool start = false;
            spin_lock_irqsave(&busiest->lock, flags);
            // If the running task may not run here, a push would be in vain. The attempt ends with
            // the pinned back-off, and the failure count is kept.
            if (!cpumask_test_cpu(this_cpu, tsk_cpus_allowed(busiest->curr))) {
                spin_unlock_irqrestore(&busiest->lock, flags);
                env.flags |= LBF_ALL_PINNED;
                goto out_one_pinned;
            }
            // Tested and set under the busiest queue's lock, so only one request is outstanding;
            // the stopper clears it.
            if (!busiest->active_balance) {
                busiest->active_balance = 1;
                busiest->push_cpu = this_cpu;
                start = true;
            }
            spin_unlock_irqrestore(&busiest->lock, flags);
            if (start) {
                stop_one_cpu_nowait(busiest->cpu, active_load_balance_cpu_stop, busiest,
                                    &active_balance_work[busiest->cpu]);
                active_started = true;
            }
            // Still above cache_nice_tries, so cache-hot tasks may move next time, yet low enough
            // to give the push time to work. With cache_nice_tries at 1 the count becomes 2, and a
            // new push needs it to reach 4.
            sd->nr_balance_failed = sd->cache_nice_tries + 1;
        }
    } else {
        sd->nr_balance_failed = 0;
    }
    // Tasks moved or an ordinary failure call for a quick retry; once a push is under way, the
    // interval grows instead.
    if (!active_started) sd->balance_interval = sd->min_interval;
    else if (sd->balance_interval < sd->max_interval) sd->balance_interval *= 2;
    return moved;

out_balanced:
    // The labels fall through on purpose: a balanced domain clears the parent's mark and the
    // failures, a fully pinned one only the failures, and a pinned running task neither.
    if (sd->parent && sd->parent->groups->sgc->imbalance) sd->parent->groups->sgc->imbalance = 0;
out_all_pinned:
    sd->nr_balance_failed = 0;
out_one_pinned:
    return back_off(sd, env.flags);
}

int load_balance(int this_cpu, runqueue* this_rq, sched_domain* sd, idle_type idle, int* continue_balancing) {
    // Work moves only onto an active CPU: one going down (or lent to a
    // bare job) is online but would strand what it pulls.
    if (!cpu_active(this_cpu)) {
        *continue_balancing = 0;
        return 0;
    }
    // An idle box balances every few ticks on each CPU and finds every
    // queue empty: that first look, on the active CPUs as the attempt's
    // own would be, is taken before the attempt's record is built.
    if (idle == CPU_NEWLY_IDLE || (sd->flags & SD_ASYM_PACKING))
        return balance_domain(this_cpu, this_rq, sd, idle, continue_balancing, false);
    // Clearing *continue_balancing also stops the caller from balancing higher domains, where this
    // CPU would be no better placed to act for its group.
    if (!balancing_cpu_is(sd, cpu_active_mask, this_cpu)) {
        *continue_balancing = 0;
        return balanced(sd);
    }
    if (domain_empty(sd, cpu_active_mask, this_cpu, this_rq)) return balanced(sd);
    return balance_domain(this_cpu, this_rq, sd, idle, continue_balancing, true);
}

// Runs on the busiest CPU in its stopper: pushes one task to the CPU that
// asked.
int active_load_balance_cpu_stop(void* data) {
    runqueue* busiest = static_cast<runqueue*>(data);
    int busiest_cpu = busiest->cpu;
    int target = busiest->push_cpu;
    runqueue* target_rq = cpu_rq(target);
    task_struct* p = nullptr;
    local_irq_disable();
    spin_lock(&busiest->lock);
    // Time has passed since the request, so everything is tested again under the lock: this CPU,
    // the flag, the number of tasks and the target may all have changed.
    if (busiest_cpu == static_cast<int>(smp_processor_id()) && busiest->active_balance && busiest->nr_running > 1 &&
        cpu_active(target)) {
        BUG_ON(busiest == target_rq);
        sched_domain* sd = nullptr;
        rcu_read_lock();
        // Finds the lowest domain of the target that also spans this CPU, whose failure count and
        // cache limit then apply. RCU keeps the domains alive during the walk.
        for (sched_domain* d = read_once(target_rq->sd); d; d = d->parent) {
            if ((d->flags & SD_LOAD_BALANCE) && cpumask_test_cpu(busiest_cpu, &d->span)) {
                sd = d;
                break;
            }
        }
        if (sd) {
            lb_env env = {};
            env.sd = sd;
            env.dst_cpu = target;
            env.dst_rq = target_rq;
            env.src_cpu = busiest_cpu;
            env.src_rq = busiest;
            env.idle = CPU_IDLE;
            env.cpus = &load_balance_mask[busiest_cpu];
            cpumask_copy(env.cpus, cpu_active_mask);
            task_struct* t;
            list_for_each_entry(t, &busiest->cfs_tasks, se.task_link) {
                // The task that was occupying the CPU has given way to the stopper, so the running
                // test no longer protects it as it did from pulling.
                if (!can_migrate_task(t, &env)) continue;
                detach_task(t, &env);
                p = t;
                break;
            }
        }
        rcu_read_unlock();
    }
    // Cleared even when nothing was pushed; left set, it would block every later push from this
    // CPU.
    busiest->active_balance = 0;
    spin_unlock(&busiest->lock);
    if (p) {
        spin_lock(&target_rq->lock);
        update_rq_clock(target_rq);
        attach_task(target_rq, p);
        spin_unlock(&target_rq->lock);
    }
    local_irq_enable();
    return 0;
}

// --- The periodic balance -----------------------------------------------------

void periodic_balance(runqueue* rq, idle_type idle) {
    int cpu = rq->cpu;
    unsigned long next = jiffies + NEXT_BALANCE_MAX;
    int continue_balancing = 1;
    bool any_update = false, decayed = false;
    u64 max_cost = 0;
    rcu_read_lock();
    for (sched_domain* sd = read_once(rq->sd); sd; sd = sd->parent) {
        // Once a second the remembered cost shrinks, so one slow search does not rule out new-idle
        // balancing for good: 1000 becomes 1000 * 253 / 256 = 988.
        if (time_after(jiffies, sd->next_decay_max_lb_cost)) {
            sd->max_newidle_lb_cost = sd->max_newidle_lb_cost * DECAY_NUMERATOR / 256;
            sd->next_decay_max_lb_cost = jiffies + HZ;
            decayed = true;
        }
        max_cost += sd->max_newidle_lb_cost;
        if (!(sd->flags & SD_LOAD_BALANCE)) continue;
        // Balancing is over for this CPU, but after a decay the walk goes on so that max_cost
        // covers all the levels.
        if (!continue_balancing) {
            if (decayed) continue;
            break;
        }
        unsigned long iv = balance_interval(sd, idle != CPU_IDLE);
        bool serialize = sd->flags & SD_SERIALIZE;
        // If another CPU holds the lock this level is skipped, but its due time still counts
        // towards the next run.
        if (serialize && !spin_trylock(&balancing)) goto next_domain;
        if (time_after_eq(jiffies, sd->last_balance + iv)) {
            // The idle state is read again instead of assumed busy, because the tasks may have
            // gone to a sibling CPU.
            if (load_balance(cpu, rq, sd, idle, &continue_balancing)) idle = idle_cpu(cpu) ? CPU_IDLE : CPU_NOT_IDLE;
            sd->last_balance = jiffies;
            // load_balance may have changed the domain's interval and the idle state, so the
            // earlier value is stale.
            iv = balance_interval(sd, idle != CPU_IDLE);
        }
        if (serialize) spin_unlock(&balancing);
    next_domain:
        if (time_after(next, sd->last_balance + iv)) {
            next = sd->last_balance + iv;
            any_update = true;
        }
    }
    if (decayed) rq->max_idle_balance_cost = max_cost > sysctl_sched_migration_cost ? max_cost : sysctl_sched_migration_cost;
    rcu_read_unlock();
    // If no domain falls due within the 60 seconds, next_balance is left as it was.
    if (any_update) rq->next_balance = next;
}

__tick_hot_later void run_rebalance_domains(softirq_action*) {
    runqueue* rq = this_rq();
    asm("" : "+r"(rq));  // one register for it, not its address derived again at each use
    periodic_balance(rq, rq->idle_balance ? CPU_IDLE : CPU_NOT_IDLE);
}

}  // namespace

// Grows with the number of CPUs to limit the total balancing work: four CPUs allow 4/10 of a
// second.
void update_max_interval() { max_load_balance_interval = HZ * num_online_cpus() / 10; }

// Run by the fair class's pick with the run-queue lock held when its queue
// is empty: pull work before going idle. 1 pulled, 0 none, -1 a task of a
// higher class arrived meanwhile.
int idle_pull(runqueue* this_rq) {
    int this_cpu = this_rq->cpu;
    unsigned long next = jiffies + HZ;
    int pulled = 0;
    u64 curr_cost = 0;
    this_rq->idle_stamp = this_rq->clock;
    // A CPU without domains (alone, or going down) has nothing to pull from.
    if (this_rq->avg_idle < sysctl_sched_migration_cost || !this_rq->rd->overload || !read_once(this_rq->sd) ||
        !cpu_active(this_cpu)) {
        rcu_read_lock();
        sched_domain* sd = read_once(this_rq->sd);
        if (sd) note_next_balance(sd, &next);
        rcu_read_unlock();
    } else {
        // load_balance takes the locks of other queues and, to attach, this one again, so holding
        // it here would deadlock. Tasks may arrive meanwhile, and the checks at the end allow for
        // that.
        spin_unlock(&this_rq->lock);
        rcu_read_lock();
        for (sched_domain* sd = read_once(this_rq->sd); sd; sd = sd->parent) {
            if (!(sd->flags & SD_LOAD_BALANCE)) continue;
            // Stops once the search would probably outlast the idle time: with avg_idle at 500,
            // 300 already spent and a level costing up to 250, 550 is too much.
            if (this_rq->avg_idle < curr_cost + sd->max_newidle_lb_cost) {
                note_next_balance(sd, &next);
                break;
            }
            if (sd->flags & SD_BALANCE_NEWIDLE) {
                int continue_balancing = 1;
                u64 t0 = sched_clock_cpu(this_cpu);
                pulled = load_balance(this_cpu, this_rq, sd, CPU_NEWLY_IDLE, &continue_balancing);
                u64 d = sched_clock_cpu(this_cpu) - t0;
                if (d > sd->max_newidle_lb_cost) sd->max_newidle_lb_cost = d;
                curr_cost += d;
            }
            note_next_balance(sd, &next);
            // A task woken here while the lock was free ends the search just as a pulled one does.
            if (pulled || this_rq->nr_running) break;
        }
        rcu_read_unlock();
        spin_lock(&this_rq->lock);
        if (curr_cost > this_rq->max_idle_balance_cost) this_rq->max_idle_balance_cost = curr_cost;
    }
    // Tasks that arrived without a successful pull also count as a result. load_balance returns a
    // count, so a positive answer can exceed 1.
    if (this_rq->cfs.nr_queued_all && !pulled) pulled = 1;
    if (time_after(this_rq->next_balance, next)) this_rq->next_balance = next;
    // A total differing from the fair count means another class has a task queued. This overrides
    // a successful pull, so it must come after the check above.
    if (this_rq->nr_running != this_rq->cfs.nr_queued_all) pulled = -1;
    // The CPU will not go idle after all, so the idle period begun at the top is cancelled.
    if (pulled) this_rq->idle_stamp = 0;
    return pulled;
}

// Only the periodic pass goes through the soft interrupt; idle_pull is called directly.
void init_sched_fair_class() { open_softirq(SCHED_SOFTIRQ, run_rebalance_domains); }
