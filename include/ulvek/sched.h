// Tasks and the scheduler.
//
// Kernel code is not pre-empted: a task leaves its CPU only by calling
// schedule() (directly or through a sleeping lock or wait), at a
// conditional reschedule point, or on the way back to user mode.
#pragma once

#include <asm/processor.h>
#include <ulvek/cpumask.h>
#include <ulvek/cputime.h>
#include <ulvek/list.h>
#include <ulvek/hrtimer.h>
#include <ulvek/llist.h>
#include <ulvek/page_frag.h>
#include <ulvek/plist.h>
#include <ulvek/rbtree.h>
#include <ulvek/seccomp.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <asm/atomic.h>
#include <ulvek/pid.h>
#include <ulvek/signal.h>

// Task states.
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define __TASK_STOPPED 4
#define __TASK_TRACED 8
#define EXIT_DEAD 16
#define EXIT_ZOMBIE 32
#define TASK_DEAD 64
#define TASK_WAKEKILL 128
#define TASK_WAKING 256
#define TASK_PARKED 512
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_TRACED (TASK_WAKEKILL | __TASK_TRACED)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

// Process flags the scheduler and the thread code test.
#define PF_VCPU 0x00000010
#define PF_WQ_WORKER 0x00000020
#define PF_NOFREEZE 0x00008000
#define PF_FROZEN 0x00010000
#define PF_KTHREAD 0x00200000
#define PF_RANDOMIZE 0x00400000  // randomise the new image's layout
#define PF_NO_SETAFFINITY 0x04000000

// Policies.
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6

#define MAX_RT_PRIO 100
#define MAX_PRIO 140
#define DEFAULT_PRIO 120
#define NICE_TO_PRIO(nice) ((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio) ((prio) - DEFAULT_PRIO)

#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL

// Thread flags (bits of thread_info.flags) the scheduler reads.
#ifndef TF_SIGNAL_PENDING
#define TF_SIGNAL_PENDING 1
#endif
#ifndef TF_RESCHEDULE
#define TF_RESCHEDULE 2
#endif
#ifndef TF_FPU_USED
#define TF_FPU_USED 16
#endif

// Job-control bits (task_struct.jobctl).
#define JOBCTL_STOP_SIGMASK 0xffff
#define JOBCTL_STOP_DEQUEUED (1u << 16)
#define JOBCTL_STOP_PENDING (1u << 17)
#define JOBCTL_STOP_CONSUME (1u << 18)
#define JOBCTL_TRAP_STOP (1u << 19)
#define JOBCTL_TRAP_NOTIFY (1u << 20)
#define JOBCTL_TRAPPING (1u << 21)
#define JOBCTL_LISTENING (1u << 22)
#define JOBCTL_TRAP_MASK (JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY)
#define JOBCTL_PENDING_MASK (JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK)

// SIGKILL is signal 9: bit 8 of the pending set.
#define SIGKILL_PENDING_BIT 8

#define STACK_END_MAGIC 0x57AC6E9D

#define CSIGNAL 0x000000ff
#define CLONE_VM 0x00000100
#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
#define CLONE_PTRACE 0x00002000
#define CLONE_VFORK 0x00004000
#define CLONE_PARENT 0x00008000
#define CLONE_THREAD 0x00010000
#define CLONE_NEWNS 0x00020000
#define CLONE_SYSVSEM 0x00040000
#define CLONE_SETTLS 0x00080000
#define CLONE_PARENT_SETTID 0x00100000
#define CLONE_CHILD_CLEARTID 0x00200000
#define CLONE_UNTRACED 0x00800000
#define CLONE_CHILD_SETTID 0x01000000
#define CLONE_NEWUTS 0x04000000
#define CLONE_NEWIPC 0x08000000
#define CLONE_NEWUSER 0x10000000
#define CLONE_NEWPID 0x20000000
#define CLONE_NEWNET 0x40000000
#define CLONE_IO 0x80000000

// Process flags of creation and exit.
#define PF_EXITING 0x00000004
#define PF_EXITPIDONE 0x00000008
#define PF_FORKNOEXEC 0x00000040
#define PF_SUPERPRIV 0x00000100
#define PF_DUMPCORE 0x00000200
#define PF_SIGNALED 0x00000400
#define PF_NPROC_EXCEEDED 0x00001000
#define PF_USED_MATH 0x00002000  // the FP context has been set up for the first FP instruction
#define PF_USED_ASYNC 0x00004000  // queued asynchronous work (a module's init waits for it)
#define PF_MEMALLOC 0x00000800  // freeing memory: may use the reserves, never reclaims again
#define PF_KSWAPD 0x00040000    // the reclaim thread
#define PF_MEMALLOC_NOIO 0x00080000  // allocations start no I/O (a device resuming the disk they would need)
#define PF_LESS_THROTTLE 0x00100000  // dirty throttling eases (file servers)
#define PF_SWAPWRITE 0x00800000      // may write to swap (the flusher)

// Exit states beyond zombie and dead: a traced zombie still to be reported
// to its real parent.
#define EXIT_TRACE (EXIT_ZOMBIE | EXIT_DEAD)

struct load_weight {
    u32 weight;
    u32 inv_weight;  // about 2^32 / weight; 0 = not computed
};

// How much a fair entity keeps its CPU busy: a geometric series over
// periods of 1024 units of 1024 ns, each period weighing half as much 32
// periods later.
struct load_avg {
    u32 runnable_sum;  // decayed units spent queued
    u32 period_sum;    // decayed units since tracking began
    u64 last_update;   // task clock at the last accumulation
    s64 decay_count;   // 0 queued; the queue's decay counter at sleep; minus decays applied after a move
    u32 contrib;       // runnable_sum x weight / (period_sum + 1)
};

// The fair-class state of a task.
struct fair_entity {
    load_weight weight;
    rbtree_node timeline_node;
    list_link task_link;
    u32 queued;
    u64 stamp;
    u64 total_runtime;
    u64 vruntime;
    u64 runtime_at_pick;
    u64 migrations;
    load_avg avg;
};

// The real-time class state of a task.
struct rt_entity {
    list_link run_link;  // in its priority's list; points at itself when not queued
    u32 watchdog_ticks;  // ticks run since the last wake-up (RLIMIT_RTTIME)
    u32 watchdog_stamp;  // jiffies of the last tick counted
    u32 slice;  // round-robin ticks left
};

// The deadline class state of a task.
struct dl_entity {
    rbtree_node rb_node;
    u64 dl_runtime, dl_deadline, dl_period, dl_bw;
    s64 runtime;
    u64 deadline;
    u32 flags;
    u8 dl_throttled, dl_new, dl_boosted, dl_yielded;
    hrtimer dl_timer;  // replenishes a throttled task at its deadline
};

struct sched_class;
struct mm_struct;
struct cred;
struct files_struct;
struct fs_struct;
struct nsproxy;

// A system call that returns -ERESTART_RESTARTBLOCK is restarted through
// this record's function.
struct restart_block {
    long (*fn)(restart_block*);
    unsigned long arg0, arg1, arg2, arg3;
    u64 time;  // an absolute expiry in nanoseconds
};
struct vm_area_struct;
constexpr unsigned VMACACHE_SIZE = 4;
struct completion;
struct pid_namespace;

struct task_struct {
    mips_thread_state thread;  // first: the switch code reaches it at offset 0
    volatile long state;
    void* stack;  // the task's 8 KiB kernel stack (thread_info at its base)
    atomic_t usage;
    u32 flags;
    lockless_list_node wake_entry;
    int on_cpu;
    task_struct* last_wakee;
    u32 wakee_flips;
    unsigned long wakee_flip_decay_ts;
    int wake_cpu;
    int on_rq;
    int prio, static_prio, normal_prio;
    u32 rt_priority;
    const sched_class* sclass;  // the class that queues the task; follows prio
    fair_entity se;
    rt_entity rt;
    dl_entity dl;
    plist_node pushable_tasks;      // in the run queue's pushable real-time tasks
    rbtree_node pushable_dl_tasks;  // in its pushable deadline tasks
    u32 policy;
    int nr_cpus_allowed;
    cpumask cpus_allowed;
    u8 in_iowait;
    u8 sched_reset_on_fork;
    u8 sched_contributes_to_load;
    unsigned long nvcsw, nivcsw;
    spinlock pi_lock;  // guards: wake-ups, policy and affinity changes of this task
    // Priority inheritance (kernel/locking/rtmutex.cpp), guarded by pi_lock:
    // the top waiter of each rt_mutex the task owns, and the waiter it is
    // blocked with.
    rbtree_root pi_waiter_tree;
    rbtree_node* pi_first_waiter;
    struct rt_mutex_waiter* pi_blocked_waiter;

    mm_struct* mm;
    mm_struct* active_mm;
    int exit_state;
    int exit_code;
    int pid;
    char comm[16];
    completion* vfork_done;
    void* kthread;  // the kthread record of a thread made by kthreadd
    u32 utime, stime, utimescaled, stimescaled, gtime;
    struct prev_cputime prev_cputime;  // the split last reported for this thread
    list_link tasks;  // on the list of all thread-group leaders

    // Process fields: family, identity, signals, credentials, contexts.
    int tgid;
    int exit_signal;  // to the parent at exit; -1 for a thread that is not the leader
    int pdeath_signal;
    u32 jobctl;
    u32 ptrace;
    u32 personality;
    unsigned long atomic_flags;  // PFA_* bits, changed atomically
    task_struct* real_parent;
    task_struct* parent;  // the tracer while traced, else the real parent
    list_link children;
    list_link sibling;
    task_struct* group_leader;
    list_link ptraced;
    list_link ptrace_entry;
    pid_link pids[PIDTYPE_MAX];
    list_link thread_group;
    list_link thread_node;
    int* set_child_tid;
    int* clear_child_tid;
    u64 start_time, real_start_time;
    unsigned long min_flt, maj_flt;
    const struct cred* real_cred;
    const struct cred* cred;
    fs_struct* fs;
    void* fs_walk;  // the path walk in progress, for links that jump (fs/namei.cpp)
    void* journal_info;  // the file system's journal handle the task holds, or a nesting count
    files_struct* files;
    struct nsproxy* nsproxy;
    signal_group* signal;
    sighand_struct* sighand;
    sigset_t blocked, real_blocked, saved_sigmask;
    sigpending pending;
    unsigned long sas_ss_sp;
    u32 sas_ss_size;
    rcu_callback* task_works;
    u32 parent_exec_id, self_exec_id;
    spinlock alloc_lock;  // guards: mm, files, fs, comm, the terminal use and vfork_done
    restart_block restart;
    unsigned long ptrace_message;
    siginfo* last_siginfo;
    // System-call confinement (kernel/seccomp.cpp). guards: sighand->siglock.
    struct seccomp seccomp;
    int* robust_list;
    unsigned long timer_slack_ns, default_timer_slack_ns;
    rcu_callback rcu;
    // Virtual memory: the cache of recently found areas (mm/vmacache.cpp).
    u32 area_cache_seq;
    vm_area_struct* area_cache[VMACACHE_SIZE];
    // System V IPC: the semaphore undo list (shared on CLONE_SYSVSEM) and
    // the shared memory segments this task created.
    struct sysv_undo_list* sysvsem_undo;
    list_link sysvshm_list;
    // Dirty throttling (mm/page-writeback.cpp): pages dirtied since the
    // last decision, pages allowed before the next, end of the last pause.
    int dirtied_count;
    int dirtied_quota;
    unsigned long pause_end;
    struct backing_dev_info* backing_dev_info;  // device being written to, for reclaim
    // Set while the task reclaims: the slab allocator counts the frames it
    // frees here, and reclaim adds them to its result.
    struct reclaim_tally* reclaim_state;
    // Block I/O: bios queued while a make-request entry point runs (null
    // outside one), the task's plug, and its I/O context (set and cleared
    // under alloc_lock).
    struct bio** pending_bios;
    struct blk_plug* active_plug;
    struct io_context* io_ctx;
    // Priority-inheritance futexes (kernel/futex_pi.cpp): the states this
    // task owns (guarded by pi_lock) and one spare, filled before a lock
    // attempt so that the locked paths never allocate.
    list_link pi_state_list;
    struct futex_pi_state* pi_state_cache;
    // The page this task's socket writes copy into (net/core/sock_mem.cpp),
    // shared by all its sockets that may sleep; released at exit.
    page_frag task_frag;
    struct pipe_info* splice_pipe;  // direct splicing's private pipe, made on first use
    // Timers on this thread's CPU clocks (kernel/posix-cpu-timers.cpp):
    // one list per clock kind sorted by expiry, and the earliest expiries
    // the tick compares against; guarded by the siglock.
    list_link cpu_timers[3];
    cpu_expiry_cache cputime_expires;
    // Control groups (kernel/cgroup): the task's set of controller states
    // (RCU; changed under css_set_rwsem) and its link in the set's task
    // list, empty until task lists are kept.
    struct css_set* cgroups;
    list_link cg_list;
    // CPU sets (kernel/cpuset.cpp): the memory nodes allowed, the spread
    // flags (TASK_SPREAD_*) and the rotors of spread allocations.
    unsigned long mems_allowed;
    unsigned cpuset_spread_flags;
    int cpuset_mem_spread_rotor;
    int cpuset_slab_spread_rotor;
    // Memory control group (mm/memcontrol.cpp): a group OOM met while
    // charging, handled when the fault that met it finishes.
    struct mem_cgroup* memcg_in_oom;
    u32 memcg_oom_gfp;
    bool memcg_may_oom;
    // Exec placed the heap at a random start: brk may not go below it
    // (else the floor is the end of the data).
    bool brk_randomized;
};

// The task that a pid link of the given type belongs to.
static inline task_struct* task_of_pid_link(hash_list_link* n, int type) {
    return reinterpret_cast<task_struct*>(reinterpret_cast<char*>(n) - __builtin_offsetof(task_struct, pids) -
                                          type * sizeof(pid_link));
}

extern "C" {
extern task_struct init_task;
extern pid_namespace init_pid_ns;

void set_task_stack_end_magic(task_struct* tsk);
// Kernel stacks come whole from the page allocator: no cache to set up.
inline void thread_info_cache_init() {}
void sched_init();
void sched_init_smp();
void sched_clock_init();
void pidhash_init();
void pidmap_init();
void cred_init();
void fork_init(unsigned long mempages);
void proc_caches_init();
void signals_init();

int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
task_struct* copy_process(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
                          int* child_tidptr, pid* pid, int trace);
long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size, int* parent_tidptr,
             int* child_tidptr);
// Detaches a task from its address space (exit, exec): vfork parent, clear-child-TID.
void mm_release(task_struct* tsk, mm_struct* mm);
// The current task gives up mm: hand the memory-group owner role on.
void mm_update_next_owner(mm_struct* mm);
__attribute__((noreturn)) void do_group_exit(int code);
void release_task(task_struct* p);
void __wake_up_parent(task_struct* p, task_struct* parent);
int is_current_pgrp_orphaned();
int will_become_orphaned_pgrp(pid* pgrp, task_struct* ignored);
int kthreadd(void* unused);
task_struct* find_task_by_pid_ns(int nr, pid_namespace* ns);
void init_idle_bootup_task(task_struct* idle);
void init_idle(task_struct* idle, int cpu);
__attribute__((noreturn)) void cpu_startup_entry(int state);
__attribute__((noreturn)) void do_exit(long code);

// Scheduler entry and preemption points.
void schedule();
void schedule_preempt_disabled();
// Whether a code address is one a sleeping task's wait channel skips.
int in_sched_functions(unsigned long addr);
// The function whose frame a task switched out of stands on its stack
// (the unwinder reads the task's return address from that frame).
unsigned long sched_switch_function();
int _cond_resched();
int __cond_resched_lock(spinlock* lock);
// With soft interrupts disabled once: 1 when it ran them and rescheduled.
int __cond_resched_softirq();
void preempt_schedule_irq();
void yield();
// 1 when this task gave its turn to p, 0 when not, -ESRCH when neither
// CPU has another task to run.
int yield_to(task_struct* p, bool preempt);
long schedule_timeout(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long io_schedule_timeout(long timeout);
void schedule_tail(task_struct* prev);

// Wake-ups and new tasks.
int wake_up_process(task_struct* p);
int wake_up_state(task_struct* p, unsigned int state);
void wake_up_new_task(task_struct* p);
int sched_fork(unsigned long clone_flags, task_struct* p);
void scheduler_ipi();
void sched_ttwu_pending();
void wake_up_if_idle(int cpu);
void kick_process(task_struct* p);
unsigned long wait_task_inactive(task_struct* p, long match_state);
void scheduler_tick();
void calc_global_load(unsigned long ticks);
void get_avenrun(unsigned long* loads, unsigned long offset, int shift);
void account_process_tick(task_struct* p, int user_tick);

// Placement and affinity.
int set_cpus_allowed_ptr(task_struct* p, const cpumask* mask);
void do_set_cpus_allowed(task_struct* p, const cpumask* mask);
// Called by exec before the new image is loaded: may move the task.
void sched_exec();
// Exchanges the CPUs of two tasks on different CPUs (through both CPUs'
// stoppers): 0, -EINVAL, -EAGAIN (one moved meanwhile) or -ENOENT.
int migrate_swap(task_struct* a, task_struct* b);

// Task state dumps to the kernel log: one task; every thread whose state
// has a bit of the mask (0: all); a CPU's current task.
void sched_show_task(task_struct* p);
void show_state_filter(unsigned long state_filter);
void dump_cpu_task(int cpu);
int select_fallback_rq(int cpu, task_struct* p);
}

// Scheduling domain sets: the CPUs of each set balance with each other in a
// root domain of their own. An attribute's relax level -1 keeps the default.
struct sched_domain_attr {
    int relax_domain_level;
};
cpumask* alloc_sched_domains(unsigned n);
void free_sched_domains(cpumask* doms, unsigned n);
// Replaces the domain sets with n new ones (it takes both arrays, allocated
// by alloc_sched_domains and kmalloc); none: one set of the active CPUs
// that are not isolated.
void partition_sched_domains(int n, cpumask* doms, sched_domain_attr* attrs);
// The active CPUs that are not isolated ("isolcpus=").
void sched_non_isolated_active(cpumask* out);
// For CPU sets: EINVAL for a task that must not change its affinity,
// EBUSY for a deadline task the mask's root domain cannot take (it is
// admitted there otherwise); whether a set's admitted deadline bandwidth
// still fits on the trial CPUs (non-zero: it does); the number of domain
// levels.
__must_check int task_can_attach(task_struct* p, const cpumask* cs_cpus_allowed);
int cpuset_cpumask_can_shrink(const cpumask* cur, const cpumask* trial);
extern int sched_domain_level_max;

extern "C" {
void set_user_nice(task_struct* p, long nice);
int sched_setscheduler_nocheck(task_struct* p, int policy, int rt_priority);
struct sched_attr;
struct sched_param;
__must_check int sched_setscheduler(task_struct* p, int policy, const sched_param* param);
__must_check int sched_setattr(task_struct* p, const sched_attr* attr);
// 1 when p may take that nice value (RLIMIT_NICE or CAP_SYS_NICE).
int can_nice(const task_struct* p, int nice);
long sched_setaffinity(int pid, const cpumask* mask);
long sched_getaffinity(int pid, cpumask* mask);
// The bodies of the sysctl handlers of sched_rt_period_us/sched_rt_runtime_us
// (both values together, microseconds; -1 runtime = unlimited) and
// sched_rr_timeslice_ms: 0, or -EINVAL/-EBUSY with nothing changed.
__must_check int sched_rt_bandwidth_write(int period_us, int runtime_us);
int sched_rr_timeslice_write(int ms);
void sched_set_stop_task(int cpu, task_struct* stop);
void idle_task_exit();

int idle_cpu(int cpu);
// Whether two CPUs share the last-level cache (both thread processors do).
bool cpus_share_cache(int a, int b);
task_struct* idle_task(int cpu);
int task_curr(const task_struct* p);
unsigned long nr_running();
u64 nr_context_switches();
unsigned long nr_iowait();
unsigned long nr_iowait_cpu(int cpu);
// This CPU's I/O sleepers and its most recent load.
void get_iowait_load(unsigned long* nr_waiters, unsigned long* load);
int single_task_running();
int task_prio(const task_struct* p);

u64 sched_clock();
u64 sched_clock_cpu(int cpu);
u64 local_clock();
u64 cpu_clock(int cpu);
u64 running_clock();
u64 task_sched_runtime(task_struct* p);

void __put_task_struct(task_struct* t);
}

static inline task_struct* get_current();
#define current get_current()

#include <asm/thread_info.h>
#include <asm/bitops.h>
static inline task_struct* get_current() { return current_thread_info()->task; }

static inline thread_info* task_thread_info(const task_struct* p) {
    return static_cast<thread_info*>(p->stack);
}
static inline unsigned int task_cpu(const task_struct* p) { return task_thread_info(p)->cpu; }
// The word just above thread_info: the far end of the stack, holding
// STACK_END_MAGIC while the stack has not run into it.
static inline unsigned long* end_of_stack(const task_struct* p) {
    return reinterpret_cast<unsigned long*>(task_thread_info(p) + 1);
}

// atomic_flags: no exec may raise privileges again (set once, never cleared).
constexpr unsigned long PFA_NO_NEW_PRIVS = 1;
static inline bool task_no_new_privs(const task_struct* p) {
    return __atomic_load_n(&p->atomic_flags, __ATOMIC_RELAXED) & PFA_NO_NEW_PRIVS;
}
static inline void task_set_no_new_privs(task_struct* p) {
    __atomic_or_fetch(&p->atomic_flags, PFA_NO_NEW_PRIVS, __ATOMIC_SEQ_CST);
}

static inline volatile unsigned long* ti_flags(thread_info* ti) {
    return reinterpret_cast<volatile unsigned long*>(&ti->flags);
}
static inline bool test_tsk_thread_flag(const task_struct* p, int flag) {
    return (read_once(task_thread_info(p)->flags) >> flag) & 1;
}
static inline void set_tsk_thread_flag(task_struct* p, int flag) { set_bit(flag, ti_flags(task_thread_info(p))); }
static inline void clear_tsk_thread_flag(task_struct* p, int flag) {
    clear_bit(flag, ti_flags(task_thread_info(p)));
}
static inline bool test_tsk_need_resched(const task_struct* p) { return test_tsk_thread_flag(p, TF_RESCHEDULE); }
static inline void set_tsk_need_resched(task_struct* p) { set_tsk_thread_flag(p, TF_RESCHEDULE); }
static inline void clear_tsk_need_resched(task_struct* p) { clear_tsk_thread_flag(p, TF_RESCHEDULE); }
static inline bool need_resched() { return test_tsk_need_resched(current); }

static inline bool signal_pending(const task_struct* p) { return test_tsk_thread_flag(p, TF_SIGNAL_PENDING); }
static inline bool __fatal_signal_pending(const task_struct* p) {
    return (p->pending.signal.sig[0] >> SIGKILL_PENDING_BIT) & 1;
}
static inline bool fatal_signal_pending(const task_struct* p) {
    return signal_pending(p) && __fatal_signal_pending(p);
}
// Whether a pending signal ends a sleep in the given state.
static inline bool signal_pending_state(long state, const task_struct* p) {
    if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL))) return false;
    if (!signal_pending(p)) return false;
    return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

#define __set_current_state(s) (current->state = (s))
#define set_current_state(s)       \
    do {                           \
        current->state = (s);      \
        smp_mb();                  \
    } while (0)
#define __set_task_state(t, s) ((t)->state = (s))

static inline void get_task_struct(task_struct* t) { atomic_inc(&t->usage); }
static inline void put_task_struct(task_struct* t) {
    if (atomic_dec_and_test(&t->usage)) __put_task_struct(t);
}

static inline int cond_resched() { return _cond_resched(); }
static inline bool is_idle_task(const task_struct* p) { return p->pid == 0; }

// Family and group helpers (callers hold tasklist_lock or the RCU read lock).
static inline bool thread_group_leader(const task_struct* p) { return p->exit_signal >= 0; }
static inline bool has_group_leader_pid(const task_struct* p) { return p->pid == p->tgid; }
static inline bool same_thread_group(const task_struct* a, const task_struct* b) { return a->signal == b->signal; }
static inline task_struct* next_thread(const task_struct* p) {
    return list_entry(read_once(p->thread_group.next), task_struct, thread_group);
}
static inline bool thread_group_empty(const task_struct* p) { return list_empty(&p->thread_group); }
#define delay_group_leader(p) (thread_group_leader(p) && !thread_group_empty(p))
static inline pid* task_pid(task_struct* t) { return t->pids[PIDTYPE_PID].pid; }
static inline pid* task_tgid(task_struct* t) { return t->group_leader->pids[PIDTYPE_PID].pid; }
static inline pid* task_pgrp(task_struct* t) { return t->group_leader->pids[PIDTYPE_PGID].pid; }
static inline pid* task_session(task_struct* t) { return t->group_leader->pids[PIDTYPE_SID].pid; }
static inline pid_namespace* task_active_pid_ns(task_struct* tsk) {
    pid* p = task_pid(tsk);
    return p ? p->numbers[p->level].ns : nullptr;
}
// p's number as the current task sees it.
static inline int pid_vnr(pid* p) {
    pid_namespace* ns = task_active_pid_ns(current);
    return pid_nr_ns(p, ns ? ns : &init_pid_ns);
}
static inline int task_pid_vnr(task_struct* t) { return __task_pid_nr_ns(t, PIDTYPE_PID, nullptr); }
static inline int task_pid_nr_ns(task_struct* t, pid_namespace* ns) { return __task_pid_nr_ns(t, PIDTYPE_PID, ns); }
static inline int task_tgid_nr_ns(task_struct* t, pid_namespace* ns) { return pid_nr_ns(task_tgid(t), ns); }
// Each other thread of p's group: do { ... } while_each_thread(p, t), starting at t = p.
#define while_each_thread(g, t) while ((t = next_thread(t)) != (g))
static inline int task_tgid_vnr(task_struct* t) { return pid_vnr(task_tgid(t)); }
static inline int task_pgrp_vnr(task_struct* t) { return __task_pid_nr_ns(t, PIDTYPE_PGID, nullptr); }
static inline int task_session_vnr(task_struct* t) { return __task_pid_nr_ns(t, PIDTYPE_SID, nullptr); }
static inline bool ptrace_reparented(const task_struct* p) { return !same_thread_group(p->real_parent, p->parent); }
static inline bool pid_alive(const task_struct* p) { return p->pids[PIDTYPE_PID].pid != nullptr; }
static inline bool is_global_init(const task_struct* t) { return t->tgid == 1; }
static inline void task_lock(task_struct* p) { spin_lock(&p->alloc_lock); }
static inline void task_unlock(task_struct* p) { spin_unlock(&p->alloc_lock); }
static inline int task_nice(const task_struct* p) { return PRIO_TO_NICE(p->static_prio); }
#define tsk_cpus_allowed(tsk) (&(tsk)->cpus_allowed)

// The scheduler's text: functions that sleep for their callers.
#define __sched __attribute__((section(".sched.text")))
