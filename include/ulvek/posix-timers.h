// POSIX clocks and the CPU-time side of process timers: clock kinds by id,
// CPU-clock id encoding, the group CPU timer and the interval timers that
// count CPU time.
#pragma once

#include <ulvek/cputime.h>
#include <ulvek/ktime.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

struct task_struct;
struct signal_group;
struct timex;
struct itimerval;

// A CPU clock id: (~pid << 3) | thread bit | sample kind; kind 3 is the
// dynamic (file-descriptor) clock.
enum cpu_clock_kind : int { CPUCLOCK_PROF = 0, CPUCLOCK_VIRT = 1, CPUCLOCK_SCHED = 2, CPUCLOCK_MAX = 3 };
constexpr int CPUCLOCK_PERTHREAD_MASK = 4;
constexpr int CPUCLOCK_CLOCK_MASK = 3;
constexpr int CLOCKFD = CPUCLOCK_MAX;
constexpr int cpuclock_pid(int clock) { return static_cast<int>(~static_cast<unsigned>(clock) >> 3); }
constexpr bool cpuclock_perthread(int clock) { return clock & CPUCLOCK_PERTHREAD_MASK; }
constexpr int cpuclock_which(int clock) { return clock & CPUCLOCK_CLOCK_MASK; }
constexpr int make_process_cpuclock(int pid, int kind) { return static_cast<int>(~static_cast<unsigned>(pid) << 3) | kind; }
constexpr int make_thread_cpuclock(int pid, int kind) { return make_process_cpuclock(pid, kind) | CPUCLOCK_PERTHREAD_MASK; }
static_assert(make_process_cpuclock(0, CPUCLOCK_SCHED) == -6 && make_thread_cpuclock(0, CPUCLOCK_SCHED) == -2);

// One CPU-time interval timer of a group (ITIMER_PROF, ITIMER_VIRTUAL).
struct cpu_itimer {
    u32 expiry;    // absolute group CPU time in jiffies; 0 disarmed
    u32 interval;  // jiffies; 0 one-shot
    u32 expiry_error, interval_error;  // ns lost to rounding up to jiffies
};
constexpr int CPU_ITIMER_PROF = 0;
constexpr int CPU_ITIMER_VIRT = 1;


// Running totals of a group's CPU time while any process timer, interval
// timer or CPU limit needs them.
struct group_cputimer {
    task_cputime cputime;
    int running;
    raw_spinlock lock;  // guards: cputime and running
};

// A timer's setting as user space sees it (o32).
struct itimerspec_user {
    timespec it_interval;
    timespec it_value;
};
static_assert(sizeof(itimerspec_user) == 16);

struct k_itimer;

struct posix_clock_kind {
    int (*clock_getres)(int which, timespec* tp);
    int (*clock_set)(int which, const timespec* tp);
    int (*clock_get)(int which, timespec* tp);
    int (*clock_adj)(int which, timex* tx);
    // -EINTR (relative sleep, *remaining set) or -ERESTART_RESTARTBLOCK
    // (the restart block filled) when a signal ends the sleep early.
    int (*nsleep)(int which, int flags, timespec* request, timespec* remaining);
    // Timers: create binds the clock's part; set and del return 1 to ask
    // the caller to unlock and retry while the timer is being fired.
    int (*timer_create)(k_itimer* timer);
    int (*timer_set)(k_itimer* timer, int flags, const itimerspec_user* nw, itimerspec_user* old);
    void (*timer_get)(k_itimer* timer, itimerspec_user* cur);
    int (*timer_del)(k_itimer* timer);
};

extern "C" {
// A clock of a driver's under a free id below 16 (must read and give its resolution).
void posix_timers_register_clock(int clock_id, const posix_clock_kind* new_clock);
extern const posix_clock_kind clock_posix_cpu;
extern const posix_clock_kind clock_process;
extern const posix_clock_kind clock_thread;

void run_posix_cpu_timers(task_struct* task);
// Deletes every POSIX timer of the process (exit, exec).
void exit_itimers(signal_group* sig);
// At thread and group exit (siglock held): the timers on the dying
// clocks are unlinked; they read as disarmed until deleted.
void posix_cpu_timers_exit(task_struct* task);
void posix_cpu_timers_exit_group(task_struct* task);
// The group's totals, starting them when they do not run yet. Called
// without the siglock (it walks the threads under the task-list lock).
void thread_group_cputimer(task_struct* tsk, task_cputime* times);
void update_rlimit_cpu(task_struct* task, unsigned long rlim_new);
// Primes the limit check of a new group that inherits a CPU limit.
void posix_cpu_timers_init_group(struct signal_group* sig);
int get_cpu_itimer(task_struct* tsk, int index, itimerval* value);
int set_cpu_itimer(task_struct* tsk, int index, const itimerval* nval, itimerval* oval);
// Charged by CPU-time accounting to the running totals of p's group.
void account_group_user_time(task_struct* p, u32 t);
void account_group_system_time(task_struct* p, u32 t);
// The scheduler's exact charge of run time (ns), under the run-queue lock.
void account_group_exec_runtime(task_struct* p, u64 ns);
}
