// The POSIX timer record shared by the high-resolution timers
// (posix-timers.cpp) and the CPU-time timers (posix-cpu-timers.cpp).
#pragma once

#include <ulvek/hrtimer.h>
#include <ulvek/list.h>
#include <ulvek/rcupdate.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

struct signal_group;
struct sigqueue;
struct pid;
struct task_struct;

// State of a timer on a CPU-time clock.
struct cpu_timer_state {
    list_link link;            // in one of the six expiry lists; empty when not queued
    u64 expiry;                // absolute, in the clock's sample units; 0 disarmed
    u64 increment;             // reload interval in sample units; 0 one-shot
    task_struct* target_task;  // the thread, or the group leader, whose time counts (a reference)
    int firing;                // 1 on a tick's firing list; -1 when a set collided with it
};

struct k_itimer {
    list_link list;            // in the owning group's posix_timers; guards: its siglock
    hash_list_link hash_link;  // in the id hash from id choice to release; guards: the hash's lock
    spinlock lock;             // guards: every field below
    int clock_id;
    int id;
    int overrun;          // expiries since the pending signal was queued; -1 after a re-arm
    int overrun_last;     // reported by timer_getoverrun
    int requeue_pending;  // bit 0: a queued signal re-arms; the whole: a generation stamp
    int sigev_notify;
    signal_group* owner_signal;  // the owner; null while created or deleted
    signal_group* it_id_owner;   // the group whose id this is: the hash key beside id
    pid* target_pid;
    sigqueue* sigq;           // none for the private timer of a CPU-clock sleep
    task_struct* it_process;  // the sleeper such a private timer wakes
    hrtimer timer;
    ktime_t interval;
    cpu_timer_state cpu;
    rcu_callback rcu;
};

constexpr int TIMER_ABSTIME = 1;
constexpr int TIMER_RETRY = 1;
// The o32 notification record.
struct sigevent_user {
    int sigev_value;
    int sigev_signo;
    int sigev_notify;
    int sigev_notify_thread_id;
    int pad[12];
};
static_assert(sizeof(sigevent_user) == 64);

constexpr int SIGEV_SIGNAL = 0;
constexpr int SIGEV_NONE = 1;
constexpr int SIGEV_THREAD_ID = 4;

// Sends the timer's signal with the stamp; 0 queued, 1 ignored, -1 gone.
int posix_timer_event(k_itimer* timr, int stamp);
bool posix_timer_notify_none(const k_itimer* timr);
// Re-arms a periodic CPU timer when its signal is taken (or was ignored).
void posix_cpu_timer_schedule(k_itimer* timer);
