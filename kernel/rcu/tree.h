// Read-copy-update: the grace-period machinery's private records, shared by
// the files of kernel/rcu.
#pragma once

#include <asm/atomic.h>
#include <ulvek/completion.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/percpu.h>
#include <ulvek/rcupdate.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

struct task_struct;

// The scheduler's: makes `cpu` enter the scheduler soon.
void resched_cpu(int cpu);

namespace rcu {

// Callback list segments, in list order.
enum : int { SEG_DONE = 0, SEG_WAIT = 1, SEG_NEXT_READY = 2, SEG_NEXT = 3, SEG_COUNT = 4 };
// Requests to the grace-period thread (rcu_flavor::gp_request).
enum : u16 { GP_REQ_START = 1, GP_REQ_FORCE = 2 };
// rcu_flavor::gp_wait_state.
enum : s16 { GP_WAIT_START = 1, GP_WAIT_FORCE = 2 };

// Tree geometry of this build: two CPUs, one node that is root and leaf.
constexpr int MAX_LEVELS = 4;
constexpr int BUILD_LEVELS = 1;
constexpr int BUILD_NODES = 1;
constexpr int FANOUT = 32;
constexpr int DEFAULT_FANOUT_LEAF = 16;
constexpr long BATCH_UNLIMITED = 2147483647;
// A function value below this is the offset of the callback in a kfree'd object.
constexpr unsigned long LAZY_OFFSET_LIMIT = 4096;

// Idle tracking.
constexpr s64 NEST_TASK_UNIT = 0x0100000000000000LL;
constexpr s64 NEST_TASK_MASK = 0x7F00000000000000LL;
constexpr s64 NEST_TASK_RUNNING = 0x0140000000000000LL;

struct rcu_dynticks {
    s64 nesting;       // task units plus one per interrupt level; 0 = idle
    int nmi_nesting;
    atomic_t counter;  // odd while RCU watches the CPU
};

struct rcu_tree_node {
    spinlock node_lock;  // guards: this node; at the root, the flavour's grace-period state
    u32 gp_started, gp_completed;
    u32 qs_needed;  // CPUs or children still owing a quiescent state
    u32 qs_online;
    u32 parent_bit;
    int cpu_lo, cpu_hi;
    u8 parent_index;
    u8 tree_level;
    rcu_tree_node* parent;
    int future_gp_wanted[2];
    spinlock fqs_lock;  // guards: nothing; funnels force requests
};

struct rcu_flavor;

struct rcu_cpu_data {
    u32 gp_completed, gp_started;
    u32 qs_counter_snap;
    bool qs_passed;
    bool qs_wanted;
    bool been_online;
    bool gp_wrap;
    rcu_tree_node* leaf;
    u32 leaf_bit;
    rcu_callback* cb_head;
    rcu_callback** cb_tail[SEG_COUNT];
    u32 cb_gp[SEG_COUNT];
    long lazy_count, cb_count;
    long count_at_last_force;
    u32 force_count_snap;
    long batch_limit;
    rcu_dynticks* dynticks;
    int idle_snap;
    u32 resched_gp;
    rcu_callback barrier_cb;
    int cpu;
    rcu_flavor* flavor;
    // A CPU running a bare test job (no scheduler, no tick): its readers are
    // seen through the read-side section counters instead.
    bool bare;
    unsigned bare_exits_snap;
};

struct cb_list {
    rcu_callback* head;
    rcu_callback** tail;
};

struct rcu_flavor {
    rcu_tree_node nodes[BUILD_NODES];
    rcu_tree_node* level_first[BUILD_LEVELS];
    int level_count[BUILD_LEVELS];
    u8 level_spread[BUILD_LEVELS];
    u8 flavor_bit;
    per_cpu_var<rcu_cpu_data>* cpu_data;
    void (*queue_fn)(rcu_callback* head, void (*func)(rcu_callback*));
    u32 gp_started;
    u32 gp_completed;
    task_struct* gp_thread;
    waitqueue_head gp_wq;
    u16 gp_request;
    s16 gp_wait_state;
    spinlock adopt_lock;  // guards: orphans_waiting, orphans_ready, orphan counts
    cb_list orphans_waiting;
    cb_list orphans_ready;
    long orphan_lazy_count, orphan_count;
    mutex hotplug_mutex;
    mutex barrier_gate;
    atomic_t barrier_pending;
    completion barrier_done_event;
    u32 barrier_seq;
    atomic_t exp_tickets, exp_served;
    unsigned long next_force_at;
    u32 force_count;
    unsigned long gp_start_time;
    unsigned long gp_last_activity;
    unsigned long stall_check_at;
    unsigned long resched_at;
    const char* flavor_name;
    list_link flavor_link;
};

// Grace-period numbers compare wrap-safely.
inline bool gp_after_eq(u32 a, u32 b) { return static_cast<s32>(a - b) >= 0; }
inline bool gp_after(u32 a, u32 b) { return static_cast<s32>(a - b) > 0; }

inline rcu_cpu_data* rdp_of(rcu_flavor* f, unsigned cpu) { return &per_cpu(*f->cpu_data, cpu); }
inline rcu_tree_node* root(rcu_flavor* f) { return &f->nodes[0]; }
inline bool gp_in_progress(rcu_flavor* f) {
    return read_once(f->gp_completed) != read_once(f->gp_started);
}

extern rcu_flavor sched_flavor;
extern rcu_flavor bh_flavor;
// Flavours, most recently set up first: rcu_sched, then rcu_bh.
extern rcu_flavor* const flavors[2];

extern per_cpu_var<rcu_dynticks> dynticks;
extern per_cpu_var<u32> rcu_qs_ctr;
extern per_cpu_var<int> rcu_sched_qs_mask;
extern bool rcu_scheduler_fully_active;

// Tunables (boot/module parameters).
extern long blimit, qhimark, qlowmark;
extern unsigned long jiffies_till_first_fqs, jiffies_till_next_fqs, jiffies_till_sched_qs;
extern int kthread_prio, fanout_leaf;
extern int cpu_stall_timeout, cpu_stall_suppress;

inline bool seg_empty(const rcu_cpu_data* rdp, int i) {
    return rdp->cb_tail[i] == (i == SEG_DONE ? &rdp->cb_head : rdp->cb_tail[i - 1]);
}

inline bool have_orphans(rcu_flavor* f) { return read_once(f->orphan_count) != 0; }

// Inline: every tick of every CPU asks, for both flavours.
inline bool cpu_needs_another_gp(rcu_flavor* f, rcu_cpu_data* rdp) {
    if (gp_in_progress(f)) return false;
    rcu_tree_node* rnp_root = root(f);
    if (rnp_root->future_gp_wanted[(rnp_root->gp_completed + 1) & 1]) return true;
    if (!rdp->cb_tail[SEG_NEXT]) return false;
    if (*rdp->cb_tail[SEG_NEXT_READY]) return true;
    for (int i = SEG_WAIT; i < SEG_NEXT; i++)
        if (!seg_empty(rdp, i) && gp_after(rdp->cb_gp[i], read_once(f->gp_completed))) return true;
    return false;
}

// tree.cpp
void __call_rcu(rcu_callback* head, void (*func)(rcu_callback*), rcu_flavor* f, bool lazy);
bool cpu_has_callbacks(rcu_cpu_data* rdp);
void report_qs_rnp(u32 mask, rcu_flavor* f, rcu_tree_node* rnp, unsigned long flags);
void force_quiescent_state(rcu_flavor* f);
void prepare_cpu(rcu_flavor* f, unsigned cpu);
void cleanup_dead_cpu(rcu_flavor* f, unsigned cpu);
void adopt_orphans(rcu_flavor* f);
void wake_gp_thread(rcu_flavor* f);
long total_callbacks(rcu_flavor* f);

// dynticks.cpp
bool dyntick_save_progress_counter(rcu_cpu_data* rdp);
bool rcu_implicit_dynticks_qs(rcu_cpu_data* rdp);
bool cpu_is_idle(unsigned cpu);
void rcu_all_qs_if_not_rescheduled();

// bare.cpp
bool on_bare_cpu();
void bare_queue_callback(rcu_callback* head);
long bare_queued();
void bare_synchronize();
void bare_barrier();
bool any_bare_cpu();
void bare_barrier_here(rcu_flavor* f);
void bare_hand_over(unsigned cpu);

// stall.cpp
void check_cpu_stall(rcu_flavor* f, rcu_cpu_data* rdp);
void record_gp_stall_check_time(rcu_flavor* f);

}  // namespace rcu
