// Tick devices, the periodic tick and its high-resolution emulation.
#pragma once

#include <ulvek/clockchips.h>
#include <ulvek/hrtimer.h>

enum tick_device_mode : int { TICKDEV_PERIODIC = 0, TICKDEV_ONESHOT = 1 };

struct tick_dev {
    clockevent* event_device;
    tick_device_mode mode;
};

enum : int { DUTY_CPU_BOOT = -2, DUTY_CPU_NONE = -1 };

struct tick_sched {
    hrtimer tick_timer;
    unsigned long clocks_changed;
    int nohz_mode;
    ktime_t last_tick;
    int tick_stopped;
    unsigned long idle_jiffies;
    unsigned long idle_calls;
    unsigned long idle_sleeps;
    ktime_t idle_entrytime;
    ktime_t idle_waketime;
    ktime_t idle_exittime;
    ktime_t idle_sleeptime;
    ktime_t iowait_sleeptime;
    unsigned long last_jiffies;
    unsigned long next_jiffies;
    ktime_t idle_expires;
};

extern "C" {
extern int tick_do_timer_cpu;
extern ktime_t tick_period;
extern ktime_t tick_next_period;
extern int sched_skew_tick;
extern ktime_t last_jiffies_update;

void tick_check_new_device(clockevent* dev);
bool tick_check_replacement(clockevent* curdev, clockevent* newdev);
void tick_install_replacement(clockevent* dev);
tick_dev* tick_get_device(int cpu);
int tick_is_oneshot_available();
void tick_handover_do_timer(int* cpup);
void tick_shutdown(unsigned int* cpup);
void tick_suspend();
void tick_resume();
void tick_freeze();
void tick_unfreeze();
int tick_init_highres();
int tick_switch_to_oneshot(void (*handler)(clockevent*));
int tick_program_event(ktime_t expires, int force);
int tick_oneshot_mode_active();
void tick_resume_oneshot();
void tick_setup_oneshot(clockevent* newdev, void (*handler)(clockevent*), ktime_t next_event);
void tick_setup_periodic(clockevent* dev, int broadcast);
void tick_handle_periodic(clockevent* dev);

void tick_setup_sched_timer();
void tick_cancel_sched_timer(int cpu);
int tick_check_oneshot_change(int allow_nohz);
void tick_clock_notify();
void tick_oneshot_notify();
tick_sched* tick_get_tick_sched(int cpu);
}

// An interrupt's entry from idle: the tick never stops, so there is no
// stopped time to catch up. Inline and said to be empty, so the idle CPU's
// every interrupt pays nothing for it (irq_enter's frame around it too).
inline constexpr bool tick_irq_enter_has_work = false;
static inline void tick_irq_enter() {}
