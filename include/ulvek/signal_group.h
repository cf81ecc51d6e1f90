// The per-group signal state (signal_group) and the shared disposition
// table (sighand_struct), with the resource limits the group carries.
#pragma once

#include <ulvek/hrtimer.h>
#include <ulvek/ktime.h>
#include <ulvek/sched.h>
#include <ulvek/seqlock.h>
#include <ulvek/signal.h>
#include <ulvek/mutex.h>
#include <ulvek/posix-timers.h>
#include <ulvek/rwsem.h>
#include <ulvek/wait.h>

struct sighand_struct {
    atomic_t count;
    k_sigaction action[_NSIG];
    spinlock siglock;  // guards: every signal field of the tasks sharing this table and of their groups
    waitqueue_head signalfd_wqh;
};

struct rlimit {
    unsigned long rlim_cur;
    unsigned long rlim_max;
};
constexpr int RLIMIT_CPU = 0;
constexpr int RLIMIT_FSIZE = 1;
constexpr int RLIMIT_DATA = 2;
constexpr int RLIMIT_STACK = 3;
constexpr int RLIMIT_CORE = 4;
constexpr int RLIMIT_NOFILE = 5;
constexpr int RLIMIT_AS = 6;
constexpr int RLIMIT_RSS = 7;
constexpr int RLIMIT_NPROC = 8;
constexpr int RLIMIT_MEMLOCK = 9;
constexpr int RLIMIT_LOCKS = 10;
constexpr int RLIMIT_SIGPENDING = 11;
constexpr int RLIMIT_MSGQUEUE = 12;
constexpr int RLIMIT_NICE = 13;
constexpr int RLIMIT_RTPRIO = 14;
constexpr int RLIMIT_RTTIME = 15;
constexpr int RLIM_NLIMITS = 16;
constexpr unsigned long RLIM_INFINITY = 0x7FFFFFFF;

// Group flags.
constexpr u32 SIGNAL_STOP_STOPPED = 0x01;
constexpr u32 SIGNAL_STOP_CONTINUED = 0x02;
constexpr u32 SIGNAL_GROUP_EXIT = 0x04;
constexpr u32 SIGNAL_GROUP_COREDUMP = 0x08;
constexpr u32 SIGNAL_CLD_STOPPED = 0x10;
constexpr u32 SIGNAL_CLD_CONTINUED = 0x20;
constexpr u32 SIGNAL_UNKILLABLE = 0x40;
constexpr u32 SIGNAL_CLD_MASK = SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED;

struct task_struct;
struct pid;
struct tty_struct;

struct signal_group {
    atomic_t sigcnt;
    atomic_t live;
    int nr_threads;
    list_link thread_head;
    waitqueue_head wait_chldexit;
    task_struct* curr_target;
    sigpending shared_pending;
    int group_exit_code;
    int notify_count;
    mutex cred_guard_mutex;  // held by an exec from its credentials to their commit
    // The thread-group lock: read by thread creation and by a thread
    // starting to exit, written while the group moves between control
    // groups, so that the move sees every thread and none leaves midway.
    rw_semaphore group_rwsem;
    task_struct* group_exit_task;
    int group_stop_count;
    u32 flags;
    u8 is_child_subreaper, has_child_subreaper;
    hrtimer alarm_timer;               // ITIMER_REAL: SIGALRM to the group
    ktime_t alarm_interval;            // its reload, 0: one-shot
    cpu_itimer cpu_itimers[2];         // ITIMER_PROF, ITIMER_VIRTUAL; guards: siglock
    cpu_expiry_cache cputime_expires;  // earliest group CPU-time expiry; guards: siglock
    group_cputimer cputimer;
    list_link posix_timers;  // the group's POSIX timers; guards: siglock
    list_link cpu_timers[3];  // timers on the group's CPU clocks by kind, sorted by expiry; guards: siglock
    int posix_timer_id;      // the next timer id to try
    pid* leader_pid;
    pid* tty_old_pgrp;
    int leader;  // non-zero for a session leader
    tty_struct* tty;
    u32 utime, stime, cutime, cstime, gtime, cgtime;
    unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
    unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
    unsigned long inblock, oublock, cinblock, coublock;
    unsigned long maxrss, cmaxrss;
    u64 sum_sched_runtime;
    struct prev_cputime prev_cputime;  // the split last reported for the group
    seqlock stats_lock;         // guards: the exited threads' totals above, against group readers (zeroed: unlocked)
    rlimit rlim[RLIM_NLIMITS];
    short oom_score_adj, oom_score_adj_min;
    u8 oom_flags;  // OOM_FLAG_ORIGIN: the process to kill first
};
using signal_struct = signal_group;

// The o32 interval-timer record.
struct itimerval {
    timeval it_interval;
    timeval it_value;
};
static_assert(sizeof(itimerval) == 16);

extern "C" {
hrtimer_restart it_real_fn(hrtimer* timer);
extern signal_group init_signals;
extern sighand_struct init_sighand;
}

// Thread creation and exit hold the group's lock for reading.
static inline void threadgroup_change_begin(task_struct* tsk) { down_read(&tsk->signal->group_rwsem); }
static inline void threadgroup_change_end(task_struct* tsk) { up_read(&tsk->signal->group_rwsem); }

// No thread of the group is created or starts to exit, and no exec changes
// the leader, until threadgroup_unlock.
static inline void threadgroup_lock(task_struct* tsk) {
    mutex_lock(&tsk->signal->cred_guard_mutex);
    down_write(&tsk->signal->group_rwsem);
}
static inline void threadgroup_unlock(task_struct* tsk) {
    up_write(&tsk->signal->group_rwsem);
    mutex_unlock(&tsk->signal->cred_guard_mutex);
}
