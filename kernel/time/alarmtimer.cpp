// Alarm timers: per-clock queues of alarms over high-resolution timers, the
// refusing POSIX clock kind of the alarm clock ids, and the "alarmtimer"
// platform driver whose suspend would program a real-time clock.
#include <ulvek/alarmtimer.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/platform_device.h>
#include <ulvek/pm.h>
#include <ulvek/posix-timers.h>
#include <ulvek/spinlock.h>
#include <ulvek/timekeeping.h>

namespace {

// Keeps alarms in one expiry-ordered queue per base clock, with each alarm backed by its own
// high-resolution timer on that clock. alarm_init ties an alarm to its clock and must come before
// any start. alarm_start then queues it and arms the timer, and alarmtimer_fired takes it off the
// queue, runs its callback and may queue it again. The base lock keeps queue membership and
// ALARMTIMER_STATE_ENQUEUED in step with the timer. The POSIX operations refuse requests or report
// zeros, and suspend programs nothing.
struct alarm_base {
    spinlock lock;  // guards timerqueue and the state bits of its alarms
    timer_queue timerqueue;
    ktime_t (*gettime)();
    int base_clockid;
};

// Indexed by the alarm's type, so the order must follow alarmtimer_type. Both clock fields of an
// entry must mean the same clock, because expiries computed from gettime go to an hrtimer running
// on base_clockid.
constinit alarm_base alarm_bases[ALARM_NUMTYPE] = {
    {SPINLOCK_UNLOCKED, {}, ktime_get_real, CLOCK_REALTIME},
    {SPINLOCK_UNLOCKED, {}, ktime_get_boottime, CLOCK_BOOTTIME},
};

// Base lock held.
void alarmtimer_enqueue(alarm_base* base, alarm* a) {
    // Starting an alarm that is already queued moves it; adding it again without this removal
    // would link one node twice.
    if (a->state & ALARMTIMER_STATE_ENQUEUED) timerqueue_del(&base->timerqueue, &a->node);
    timerqueue_add(&base->timerqueue, &a->node);
    a->state |= ALARMTIMER_STATE_ENQUEUED;
}

void alarmtimer_dequeue(alarm_base* base, alarm* a) {
    // An alarm that has already fired, or was never started, is in no queue, so unlinking it would
    // corrupt the queue.
    if (!(a->state & ALARMTIMER_STATE_ENQUEUED)) return;
    timerqueue_del(&base->timerqueue, &a->node);
    a->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

// The callback runs with the base lock dropped, so it may call functions that take it, such as
// alarm_start. A callback that asks for a restart should first move node.expires on, for example
// with alarm_forward_now: the rearm uses that field as it stands, and an expiry already past would
// fire again at once.
hrtimer_restart alarmtimer_fired(hrtimer* timer) {
    alarm* a = container_of(timer, alarm, timer);
    alarm_base* base = &alarm_bases[a->type];
    unsigned long flags;
    spin_lock_irqsave(&base->lock, flags);
    alarmtimer_dequeue(base, a);
    spin_unlock_irqrestore(&base->lock, flags);

    alarmtimer_restart restart = ALARMTIMER_NORESTART;
    if (a->function) restart = a->function(a, base->gettime());

    hrtimer_restart ret = HRTIMER_NORESTART;
    spin_lock_irqsave(&base->lock, flags);
    if (restart != ALARMTIMER_NORESTART) {
        hrtimer_set_expires(&a->timer, a->node.expires);
        alarmtimer_enqueue(base, a);
        ret = HRTIMER_RESTART;
    }
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

// The POSIX face of the alarm clocks: without a real-time-clock device
// nothing can be read or armed on them.
int alarm_clock_getres(int, timespec*) { return -EINVAL; }
int alarm_clock_get(int, timespec*) { return -EINVAL; }
int alarm_nsleep(int, int, timespec*, timespec*) { return -ENOTSUPP; }
int alarm_timer_create(k_itimer*) { return -ENOTSUPP; }
int alarm_timer_set(k_itimer*, int, const itimerspec_user*, itimerspec_user*) { return -ENOTSUPP; }
int alarm_timer_del(k_itimer*) { return -ENOTSUPP; }
// No alarm timer can be created, so nothing is ever armed to report.
void alarm_timer_get(k_itimer*, itimerspec_user* cur) { *cur = {}; }

int alarmtimer_suspend(device*) { return 0; }  // no real-time clock to program

constexpr dev_pm_ops alarmtimer_pm_ops = {.suspend = alarmtimer_suspend};

constinit platform_driver alarmtimer_driver = {
    .driver = {.name = "alarmtimer", .pm = &alarmtimer_pm_ops},
};

int alarmtimer_init() {
    for (auto& base : alarm_bases) timerqueue_init_head(&base.timerqueue);
    int error = platform_driver_register(&alarmtimer_driver);
    if (error) return error;
    platform_device_info info = {nullptr, "alarmtimer", -1, nullptr, 0, nullptr, 0, 0};
    platform_device* pdev = platform_device_register_full(&info);
    // The driver is already registered here, so a failed device must undo that before the error is
    // returned.
    if (IS_ERR(pdev)) {
        platform_driver_unregister(&alarmtimer_driver);
        return static_cast<int>(PTR_ERR(pdev));
    }
    ignore_result(wakeup_source_register("alarmtimer"));
    return 0;
}
device_initcall(alarmtimer_init);

}  // namespace

constinit const posix_clock_kind alarm_clock = {
    .clock_getres = alarm_clock_getres,
    .clock_set = nullptr,
    .clock_get = alarm_clock_get,
    .clock_adj = nullptr,
    .nsleep = alarm_nsleep,
    .timer_create = alarm_timer_create,
    .timer_set = alarm_timer_set,
    .timer_get = alarm_timer_get,
    .timer_del = alarm_timer_del,
};

// Takes no lock and clears the state, so it must not be used on a queued alarm: the queue would
// still hold a node whose enqueued bit is gone.
void alarm_init(alarm* a, alarmtimer_type type, alarmtimer_restart (*function)(alarm*, ktime_t)) {
    timerqueue_init(&a->node);
    a->node.expires = 0;
    hrtimer_init(&a->timer, alarm_bases[type].base_clockid, MODE_ABSOLUTE);
    a->timer.callback = alarmtimer_fired;
    a->function = function;
    a->type = type;
    a->state = 0;
}

int alarm_start(alarm* a, ktime_t start) {
    alarm_base* base = &alarm_bases[a->type];
    unsigned long flags;
    spin_lock_irqsave(&base->lock, flags);
    // The queue sorts by this field, so it is set before the node is added. Arming the timer under
    // the same lock hold means alarmtimer_fired cannot slip in between the two steps.
    a->node.expires = start;
    alarmtimer_enqueue(base, a);
    int ret = hrtimer_start(&a->timer, start, MODE_ABSOLUTE);
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

int alarm_start_relative(alarm* a, ktime_t start) {
    // ktime_add_safe clamps an overflowing sum, so a huge delay becomes a very late expiry instead
    // of a negative one.
    return alarm_start(a, ktime_add_safe(start, alarm_bases[a->type].gettime()));
}

// Rearms at the expiry already stored in the node. The timer starts before the alarm is queued,
// but if it fires at once on another CPU, alarmtimer_fired waits for the base lock and still finds
// the alarm queued.
void alarm_restart(alarm* a) {
    alarm_base* base = &alarm_bases[a->type];
    unsigned long flags;
    spin_lock_irqsave(&base->lock, flags);
    hrtimer_set_expires(&a->timer, a->node.expires);
    ignore_result(hrtimer_start(&a->timer, a->node.expires, MODE_ABSOLUTE));
    alarmtimer_enqueue(base, a);
    spin_unlock_irqrestore(&base->lock, flags);
}

int alarm_try_to_cancel(alarm* a) {
    alarm_base* base = &alarm_bases[a->type];
    unsigned long flags;
    spin_lock_irqsave(&base->lock, flags);
    int ret = hrtimer_try_to_cancel(&a->timer);
    // A negative result means the timer was not cancelled, so the queue is left for
    // alarmtimer_fired to settle.
    if (ret >= 0) alarmtimer_dequeue(base, a);
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

// The base lock is released between attempts, which lets a running alarmtimer_fired take it and
// finish. For the same reason an alarm's own callback must not call this: it would wait for
// itself.
int alarm_cancel(alarm* a) {
    for (;;) {
        int ret = alarm_try_to_cancel(a);
        if (ret >= 0) return ret;
        cpu_relax();
    }
}

// Moves the expiry past now in whole intervals and returns how many were added. With expiry 100,
// now 350 and interval 100, delta is 250 and overrun 2, giving 300; that is not past now, so one
// more step gives 400 and the result is 3. An expiry equal to now moves by one interval.
u64 alarm_forward(alarm* a, ktime_t now, ktime_t interval) {
    ktime_t delta = now - a->node.expires;
    if (delta < 0 || interval <= 0) return 0;  // no interval: nothing to move by (and no division by 0)
    if (delta >= interval) {
        u64 overrun = static_cast<u64>(delta) / static_cast<u64>(interval);
        a->node.expires += static_cast<ktime_t>(overrun) * interval;
        if (a->node.expires > now) return overrun;
        a->node.expires += interval;
        return overrun + 1;
    }
    a->node.expires += interval;
    return 1;
}

u64 alarm_forward_now(alarm* a, ktime_t interval) {
    return alarm_forward(a, alarm_bases[a->type].gettime(), interval);
}

// Negative once the expiry has passed.
ktime_t alarm_expires_remaining(const alarm* a) { return a->node.expires - alarm_bases[a->type].gettime(); }

device* alarmtimer_get_rtcdev() { return nullptr; }
