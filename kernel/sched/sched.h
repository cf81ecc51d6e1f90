// The scheduler's private records: run queues, class tables, domains.
#pragma once

#include <ulvek/atomic64.h>
#include <ulvek/percpu.h>
#include <ulvek/sched.h>
#include <ulvek/cpu.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/hrtimer.h>
#include <ulvek/plist.h>
#include <ulvek/rcupdate.h>

#include "cpupri.h"
#include "cpudeadline.h"
#include "../locking/ticket.h"

struct runqueue;
struct sched_domain;

// The fair class's queue of one CPU.
struct cfs_rq {
    load_weight weight;
    u32 nr_queued;
    u32 nr_queued_all;
    u64 min_vruntime;
    u64 min_vruntime_copy;
    rbtree_root timeline;
    rbtree_node* leftmost;
    fair_entity* running;
    fair_entity* next_buddy;
    fair_entity* last_buddy;
    fair_entity* skip_buddy;
    u32 runnable_load;     // contributions of the queued entities
    u32 blocked_load;      // decaying contributions of sleepers that last ran here
    atomic64_t decay_counter;  // decay periods (2^20 ns of task clock) elapsed here
    u64 last_decay;        // task clock >> 20 at the last decay of blocked_load
    atomic_t removed_load;  // contributions of sleepers moved away, not yet subtracted
};

// Bandwidth values: a runtime of all ones is unlimited; ratios carry 20
// fractional bits; the deadline class drops the 10 low bits of runtimes.
constexpr u64 RUNTIME_INF = ~0ULL;
constexpr unsigned BW_SHIFT = 20;
constexpr unsigned DL_SCALE = 10;
constexpr int RR_TIMESLICE = 100 * HZ / 1000;

// The real-time class's queue: one list per priority, most urgent first.
constexpr int RT_BITMAP_WORDS = 4;  // 101 bits: bit 100 ends the search
struct rt_rq {
    u32 prio_bitmap[RT_BITMAP_WORDS];
    list_link queues[MAX_RT_PRIO];
    u32 nr_queued;     // queued real-time tasks, the running one included
    int highest;       // most urgent queued priority; MAX_RT_PRIO when empty
    int next_highest;  // most urgent pushable priority
    u32 nr_migratory;
    u32 nr_total;
    int overloaded;
    plist_head pushable;
    int counted;  // nr_queued is in the run queue's running count
    spinlock budget_lock;  // guards: used_time, budget, throttled
    int throttled;
    u64 used_time;
    u64 budget;
};

struct rt_bandwidth {
    spinlock period_lock;  // guards: period, runtime and the lending between CPUs
    ktime_t period;
    u64 runtime;
    hrtimer period_timer;
};

// The deadline class's queue, ordered by absolute deadline.
struct dl_rq {
    rbtree_root tree;
    rbtree_node* leftmost;
    u32 nr_queued;
    u64 earliest;       // 0: none
    u64 next_earliest;  // earliest pullable after the leftmost; 0: none
    u32 nr_migratory;
    int overloaded;
    rbtree_root pushable_tree;
    rbtree_node* pushable_leftmost;
};

struct dl_bw {
    spinlock lock;  // guards: bw, total_bw
    u64 bw;  // per CPU; RUNTIME_INF unlimited
    u64 total_bw;
};

struct dl_bandwidth {
    spinlock lock;  // guards: runtime, period
    u64 runtime;
    u64 period;
};

struct root_domain {
    atomic_t refcount;
    atomic_t rto_count;
    rcu_callback rcu;
    cpumask span;
    cpumask online;
    u8 overload;
    cpumask rto_mask;  // real-time overloaded CPUs (written before the count)
    cpumask dlo_mask;  // deadline overloaded CPUs
    atomic_t dlo_count;
    struct dl_bw dl_bw;
    struct cpupri cpupri;
    struct cpudl cpudl;
};

// Domain flags.
#define SD_LOAD_BALANCE 0x0001
#define SD_BALANCE_NEWIDLE 0x0002
#define SD_BALANCE_EXEC 0x0004
#define SD_BALANCE_FORK 0x0008
#define SD_BALANCE_WAKE 0x0010
#define SD_WAKE_AFFINE 0x0020
#define SD_SHARE_CPUCAPACITY 0x0080
#define SD_SHARE_POWERDOMAIN 0x0100
#define SD_SHARE_PKG_RESOURCES 0x0200
#define SD_SERIALIZE 0x0400
#define SD_ASYM_PACKING 0x0800
#define SD_PREFER_SIBLING 0x1000
#define SD_OVERLAP 0x2000
#define SD_NUMA 0x4000

// Shared by the groups that stand for the same CPUs at one level.
struct sched_group_capacity {
    atomic_t ref;
    u32 capacity;       // after real-time scaling
    u32 capacity_orig;  // before it
    unsigned long next_update;
    int imbalance;  // affinity kept tasks from moving
    atomic_t nr_busy_cpus;
    cpumask balance_mask;  // the CPUs that may balance for the group
};

struct sched_group {
    sched_group* next;
    atomic_t ref;  // domains whose own group this is
    u32 group_weight;
    sched_group_capacity* sgc;
    cpumask span;
};

struct sched_domain {
    sched_domain* parent;
    sched_domain* child;
    sched_group* groups;
    u32 min_interval, max_interval, busy_factor, imbalance_pct;
    u32 cache_nice_tries, busy_idx, idle_idx, newidle_idx, wake_idx, forkexec_idx;
    u32 smt_gain;
    int nohz_idle;
    int flags;
    int level;
    unsigned long last_balance;
    u32 balance_interval;
    u32 nr_balance_failed;
    u64 max_newidle_lb_cost;
    unsigned long next_decay_max_lb_cost;
    union {
        void* build_data;  // while built: the level's records
        rcu_callback rcu;  // once gone
    };
    u32 span_weight;
    cpumask span;
};

// Enqueue, dequeue and wake flags.
#define ENQUEUE_WAKEUP 1
#define ENQUEUE_HEAD 2
#define ENQUEUE_WAKING 4
#define ENQUEUE_REPLENISH 8
#define DEQUEUE_SLEEP 1
#define WF_SYNC 1
#define WF_FORK 2
#define WF_MIGRATED 4
#define SD_BALANCE_WAKE_FLAG 0x10

// The core's retry marker from pick_next_task.
#define RETRY_TASK (reinterpret_cast<task_struct*>(~0UL))

struct sched_class {
    const sched_class* next;
    void (*enqueue_task)(runqueue* rq, task_struct* p, int flags);
    void (*dequeue_task)(runqueue* rq, task_struct* p, int flags);
    void (*yield_task)(runqueue* rq);
    bool (*yield_to_task)(runqueue* rq, task_struct* p, bool preempt);
    void (*check_preempt_curr)(runqueue* rq, task_struct* p, int flags);
    task_struct* (*pick_next_task)(runqueue* rq, task_struct* prev);
    void (*put_prev_task)(runqueue* rq, task_struct* p);
    int (*select_task_rq)(task_struct* p, int cpu, int sd_flag, int flags);
    void (*migrate_task_rq)(task_struct* p, int next_cpu);
    void (*post_schedule)(runqueue* rq);
    void (*task_waking)(task_struct* p);
    void (*task_woken)(runqueue* rq, task_struct* p);
    void (*set_cpus_allowed)(task_struct* p, const cpumask* mask);
    void (*rq_online)(runqueue* rq);
    void (*rq_offline)(runqueue* rq);
    void (*set_curr_task)(runqueue* rq);
    void (*task_tick)(runqueue* rq, task_struct* p, int queued);
    void (*task_fork)(task_struct* p);
    void (*task_dead)(task_struct* p);
    void (*switched_from)(runqueue* rq, task_struct* p);
    void (*switched_to)(runqueue* rq, task_struct* p);
    void (*prio_changed)(runqueue* rq, task_struct* p, int oldprio);
    unsigned int (*get_rr_interval)(runqueue* rq, task_struct* p);
    void (*update_curr)(runqueue* rq);
};

struct runqueue {
    spinlock lock;  // guards: every field below except where noted, and the class queues
    u32 nr_running;
    u32 cpu_load[5];
    unsigned long last_load_update;
    load_weight load;
    u32 nr_load_updates;
    u64 nr_switches;
    cfs_rq cfs;
    rt_rq rt;
    dl_rq dl;
    u32 nr_uninterruptible;
    task_struct* curr;  // read without the lock
    task_struct* idle;
    task_struct* stop;
    unsigned long next_balance;
    mm_struct* prev_mm;
    u32 clock_skip_update;  // bit 0 requested, bit 1 in force
    u32 clock_tick;         // low word of jiffies at the last clock read
    u64 clock;
    u64 clock_task;
    atomic_t nr_iowait;  // changed without the lock
    root_domain* rd;
    sched_domain* sd;
    u32 cpu_capacity;
    u8 idle_balance;
    int post_schedule;
    int cpu;
    int online;
    list_link cfs_tasks;
    u64 rt_avg;
    u64 age_stamp;
    u64 idle_stamp;
    u64 avg_idle;
    u64 max_idle_balance_cost;
    int active_balance;  // a stopper push is pending
    int push_cpu;
    unsigned long calc_load_update;
    long calc_load_active;
    lockless_list_head wake_list;  // changed without the lock
};

DECLARE_PER_CPU(runqueue, runqueues);
#define cpu_rq(cpu) (&per_cpu(runqueues, (cpu)))
#define this_rq() cpu_rq(smp_processor_id())
#define task_rq(p) cpu_rq(task_cpu(p))
// This CPU's run queue, kept in one register on the switch path: otherwise
// the compiler recomputes its address from the CPU number at every use.
static inline runqueue* this_rq_held_in_register() {
    runqueue* rq = this_rq();
    __asm__("" : "+r"(rq));
    return rq;
}

// How the fair class's latency tunables grow with the online CPUs.
enum : u32 { SCHED_TUNABLESCALING_NONE = 0, SCHED_TUNABLESCALING_LOG = 1, SCHED_TUNABLESCALING_LINEAR = 2 };

extern "C" {
extern const sched_class stop_sched_class, dl_sched_class, rt_sched_class, fair_sched_class,
    idle_sched_class, fake_sched_class;
extern const u32 sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];
extern root_domain def_root_domain;
extern u32 sysctl_sched_latency, sysctl_sched_min_granularity, sysctl_sched_wakeup_granularity;
extern u32 sysctl_sched_child_runs_first;
extern u32 normalized_sysctl_sched_latency, normalized_sysctl_sched_min_granularity,
    normalized_sysctl_sched_wakeup_granularity;
extern u32 sysctl_sched_tunable_scaling;
extern int scheduler_running;
extern unsigned long calc_load_update;
extern atomic_t calc_load_tasks;
extern unsigned long avenrun[3];
}

constexpr u32 sysctl_sched_features = 0x2e7b;
constexpr u32 sysctl_sched_migration_cost = 500000;

// This CPU's run-queue lock on the switch and tick paths: inline, since
// every switch takes and drops it once.
static inline void rq_lock_irq(runqueue* rq) {
    (void)arch_local_irq_save_inline();
    ticket_lock(&rq->lock);
}
static inline void rq_unlock_irq(runqueue* rq) {
    ticket_unlock(&rq->lock);
    arch_local_irq_enable();
}

// sched_clock_cpu without the call: every CPU's tick reads it.
extern int sched_clock_running;
static inline u64 sched_clock_now() { return sched_clock_running ? sched_clock() : 0; }

// Core primitives (run queue locked unless noted).
void read_rq_clock(runqueue* rq, u32 tick);
// The scheduler clock moves only with the tick, so it is read once a tick;
// the tick is read first, so a stored tick is never newer than the clock.
static inline void update_rq_clock(runqueue* rq) {
    if (rq->clock_skip_update & 2) return;
    u32 tick = static_cast<u32>(jiffies);
    if (tick != rq->clock_tick) read_rq_clock(rq, tick);
}
void enqueue_task(runqueue* rq, task_struct* p, int flags);
void dequeue_task(runqueue* rq, task_struct* p, int flags);
void activate_task(runqueue* rq, task_struct* p, int flags);
void deactivate_task(runqueue* rq, task_struct* p, int flags);
void rq_count_add(runqueue* rq, unsigned n);
void rq_count_sub(runqueue* rq, unsigned n);
void set_task_cpu(task_struct* p, unsigned cpu);
void check_preempt_curr(runqueue* rq, task_struct* p, int flags);
void resched_curr(runqueue* rq);
void resched_cpu(int cpu);
// The real-time average halves for each half second the clock has moved
// past its stamp; every tick asks, so the test is inline.
constexpr u64 RT_AVG_HALF_PERIOD = 500000000ULL;
void sched_avg_fold(runqueue* rq);
static inline void sched_avg_update(runqueue* rq) {
    if (static_cast<s64>(rq->clock - rq->age_stamp) > static_cast<s64>(RT_AVG_HALF_PERIOD)) sched_avg_fold(rq);
}
// Whether rq's CPU runs its idle task with nothing queued or waking.
static inline bool rq_idle(runqueue* rq) {
    return rq->curr == rq->idle && rq->nr_running == 0 && llist_empty(&rq->wake_list);
}
void ttwu_do_activate(runqueue* rq, task_struct* p);
// Wakes a task of this CPU's runqueue while rq->lock is held (workqueue
// concurrency management).
void try_to_wake_up_local(task_struct* p);
bool cpus_share_cache(int a, int b);
// The first CPU of a group that may balance for it (nr_cpu_ids: none).
int group_balance_cpu(sched_group* g);
// Recomputes the capacity of sd's group that holds cpu.
void update_group_capacity(sched_domain* sd, int cpu);
u32 arch_scale_cpu_capacity(const sched_domain* sd, int cpu);
u32 arch_scale_freq_capacity(const sched_domain* sd, int cpu);
// Shortcuts to special domains of each CPU, set when its chain is attached.
DECLARE_PER_CPU(sched_domain*, sd_llc);
DECLARE_PER_CPU(int, sd_llc_size);
DECLARE_PER_CPU(int, sd_llc_id);
DECLARE_PER_CPU(sched_domain*, sd_busy);
DECLARE_PER_CPU(sched_domain*, sd_numa);
DECLARE_PER_CPU(sched_domain*, sd_asym);
// Whether the CPU topology changed since the last call (never, here).
int arch_update_cpu_topology();
void set_rq_online(runqueue* rq);
void set_rq_offline(runqueue* rq);
task_struct* pick_next_task(runqueue* rq, task_struct* prev);
runqueue* lock_task_rq_held(task_struct* p);
runqueue* lock_task_rq(task_struct* p, unsigned long* flags);
void unlock_task_rq(runqueue* rq, task_struct* p, unsigned long flags);
void lock_two_rqs(runqueue* a, runqueue* b);
void unlock_two_rqs(runqueue* a, runqueue* b);
void apply_task_weight(task_struct* p);
long calc_load_fold_active(runqueue* rq);
// One domain set over the active CPUs that are not isolated.
void rebuild_sched_domains_all();
void init_rt_rq(rt_rq* rt);
void sched_register_cpuset_notifiers();
void sched_reset_entity(task_struct* p);
void ttwu_do_wakeup_rq(runqueue* rq, task_struct* p, int wake_flags);
// After a class or priority change of p (rq locked): the classes' hooks.
void check_class_changed(runqueue* rq, task_struct* p, const sched_class* prev_class, int oldprio);
// Locks other beside this (both end up locked; interrupts off): true when
// this lock was dropped meanwhile, so the caller's findings need checking.
bool lock_balance_pair(runqueue* this_rq, runqueue* other);
// Moves a queued task between two locked run queues.
void move_queued_task_locked(runqueue* src, runqueue* dst, task_struct* p);
void overload_mark(runqueue* rq, cpumask* mask, atomic_t* count, bool on);
void overload_track(runqueue* rq, int* overloaded, bool now, cpumask* mask, atomic_t* count);
void start_bandwidth_timer(hrtimer* timer, ktime_t period);
u64 to_ratio(u64 period, u64 runtime);
void __dl_clear_params(task_struct* p);

// The real-time and deadline classes' settings and start-up.
extern "C" {
extern int sysctl_sched_rt_period, sysctl_sched_rt_runtime, sched_rr_timeslice;
}
extern rt_bandwidth def_rt_bandwidth;
extern dl_bandwidth def_dl_bandwidth;
void init_rt_bandwidth(rt_bandwidth* b, u64 period, u64 runtime);
void sched_rt_apply_bandwidth(u64 period, u64 runtime);
bool sched_rt_bandwidth_account(rt_rq* rt);
void init_dl_bandwidth(dl_bandwidth* b, u64 period, u64 runtime);
void init_dl_bw(dl_bw* b);
void init_dl_rq(dl_rq* dl);
void init_dl_task_timer(dl_entity* dl);
// After a class or priority change of p (rq locked): the classes' hooks.
void check_class_changed(runqueue* rq, task_struct* p, const sched_class* prev_class, int oldprio);

// The fair class's entry points used by the core.
extern u32 max_load_balance_interval;
// From the tick, with interrupts off (inline there: every tick asks).
static inline void trigger_load_balance(runqueue* rq) {
    if (!cpu_active(rq->cpu)) return;
    if (read_once(rq->sd) && time_after_eq(jiffies, rq->next_balance)) raise_softirq_irqoff(SCHED_SOFTIRQ);
}
void update_max_interval();
int idle_pull(runqueue* rq);
void init_sched_fair_class();
void init_sched_rt_class();
void init_sched_dl_class();
void init_cfs_rq(cfs_rq* cfs);
void update_sysctl();
void sched_init_granularity();
extern cpumask cpu_isolated_map;
extern int default_relax_domain_level;
void idle_exit_fair(runqueue* rq);
u64 sched_slice_of(runqueue* rq, task_struct* p);
// The fair class's pick, called directly by the core when only fair tasks
// are runnable.
task_struct* pick_next_task_fair(runqueue* rq, task_struct* prev);

// Per-entity load tracking (load_avg.cpp), run-queue lock held unless said.
enum class queue_sums : bool { untouched, updated };
void refresh_contrib(cfs_rq* cfs, fair_entity* se, queue_sums sums);
// Shares change only once a whole unit of task clock has passed (and the
// clock moves once a tick): the test that spares the call on a switch.
constexpr u64 LOAD_AVG_UNIT_NS = 1024;
static inline bool load_avg_due(u64 clock_task, const fair_entity* se) {
    return clock_task - se->avg.last_update >= LOAD_AVG_UNIT_NS;
}
void update_cfs_rq_blocked_load(cfs_rq* cfs, bool force);
void load_avg_enqueue(cfs_rq* cfs, fair_entity* se, bool wakeup);
void load_avg_dequeue(cfs_rq* cfs, fair_entity* se, bool sleep);
void load_avg_forget_sleeper(cfs_rq* cfs, fair_entity* se);
// Without the old queue's lock: a sleeper's share leaves through removed_load.
void migrate_task_rq_fair(task_struct* p, int new_cpu);
void init_task_runnable_average(task_struct* p);
u32 __compute_runnable_contrib(u64 n);

static inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }
static inline bool dl_prio(int prio) { return prio < 0; }
static inline bool task_on_rq_queued(const task_struct* p) { return p->on_rq == 1; }
static inline bool task_on_rq_migrating(const task_struct* p) { return p->on_rq == 2; }
static inline bool task_running(runqueue*, const task_struct* p) { return p->on_cpu; }
static inline bool task_current(const runqueue* rq, const task_struct* p) { return rq->curr == p; }
static inline bool dl_time_before(u64 a, u64 b) { return static_cast<s64>(a - b) < 0; }
static inline u32 dl_bw_cpus(const root_domain* rd) {
    cpumask m;
    cpumask_and(&m, &rd->span, cpu_active_mask);
    return cpumask_weight(&m);
}
// Low and high estimates of a CPU's load for a load index: the present
// weight, or a history entry when lower (higher).
static inline u32 cpu_load_low(int cpu, int idx) {
    runqueue* rq = cpu_rq(cpu);
    u32 total = read_once(rq->cfs.runnable_load);
    if (idx == 0) return total;
    u32 h = read_once(rq->cpu_load[idx - 1]);
    return h < total ? h : total;
}
static inline u32 cpu_load_high(int cpu, int idx) {
    runqueue* rq = cpu_rq(cpu);
    u32 total = read_once(rq->cfs.runnable_load);
    if (idx == 0) return total;
    u32 h = read_once(rq->cpu_load[idx - 1]);
    return h > total ? h : total;
}
static inline runqueue* rq_of(cfs_rq* c) { return container_of(c, runqueue, cfs); }
static inline task_struct* task_of(fair_entity* se) { return container_of(se, task_struct, se); }
