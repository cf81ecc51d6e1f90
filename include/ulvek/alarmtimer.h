// Alarm timers: high-resolution timers on the realtime or boottime clock,
// also queued per clock by expiry so that a real-time-clock device could be
// programmed with the earliest one before suspend. The box has no such
// device: the POSIX alarm clocks refuse every call, and the in-kernel
// interface is a plain timer service.
#pragma once

#include <ulvek/hrtimer.h>
#include <ulvek/timerqueue.h>

enum alarmtimer_type : int { ALARM_REALTIME = 0, ALARM_BOOTTIME = 1, ALARM_NUMTYPE = 2 };
enum alarmtimer_restart : int { ALARMTIMER_NORESTART = 0, ALARMTIMER_RESTART = 1 };

constexpr unsigned ALARMTIMER_STATE_ENQUEUED = 1;

struct alarm {
    timerqueue_entry node;  // holds the expiry
    hrtimer timer;
    alarmtimer_restart (*function)(alarm* a, ktime_t now);
    alarmtimer_type type;
    unsigned state;
    void* data;
};

struct device;
struct posix_clock_kind;

extern "C" {
// The clock kind of ids 8 and 9 (realtime and boottime alarm clocks).
extern const posix_clock_kind alarm_clock;

void alarm_init(alarm* a, alarmtimer_type type, alarmtimer_restart (*function)(alarm*, ktime_t));
int alarm_start(alarm* a, ktime_t start);
int alarm_start_relative(alarm* a, ktime_t start);
void alarm_restart(alarm* a);
int alarm_try_to_cancel(alarm* a);
int alarm_cancel(alarm* a);
u64 alarm_forward(alarm* a, ktime_t now, ktime_t interval);
u64 alarm_forward_now(alarm* a, ktime_t interval);
ktime_t alarm_expires_remaining(const alarm* a);
// The real-time-clock device alarms would be programmed into: none here.
device* alarmtimer_get_rtcdev();
}
