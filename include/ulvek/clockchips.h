// Clock-event devices: programmable timers that interrupt at a chosen time
// and call their event handler.
#pragma once

#include <ulvek/cpumask.h>
#include <ulvek/errno.h>
#include <ulvek/ktime.h>
#include <ulvek/list.h>

enum clock_event_mode : int {
    CE_MODE_UNUSED = 0,
    CE_MODE_SHUTDOWN,
    CE_MODE_PERIODIC,
    CE_MODE_ONESHOT,
    CE_MODE_RESUME,
};

enum : unsigned int {
    CE_FEAT_PERIODIC = 0x01,
    CE_FEAT_ONESHOT = 0x02,
    CE_FEAT_KTIME = 0x04,
    CE_FEAT_C3STOP = 0x08,
    CE_FEAT_DUMMY = 0x10,
    CE_FEAT_DYNIRQ = 0x20,
    CE_FEAT_PERCPU = 0x40,
};

enum : unsigned long {
    CE_NOTIFY_SUSPEND = 6,
    CE_NOTIFY_RESUME = 7,
    CE_NOTIFY_CPU_DYING = 8,
    CE_NOTIFY_CPU_DEAD = 9,
};

struct module;
struct clockevent {
    void (*event_handler)(clockevent* dev);
    int (*set_next_event)(unsigned long ticks, clockevent* dev);
    int (*set_next_ktime)(ktime_t expires, clockevent* dev);
    ktime_t next_event;
    u64 max_delta_ns;
    u64 min_delta_ns;
    u32 mult;
    u32 shift;
    clock_event_mode mode;
    unsigned int features;
    unsigned long retries;
    void (*broadcast)(const cpumask* mask);
    void (*set_mode)(clock_event_mode mode, clockevent* dev);
    void (*on_suspend)(clockevent* dev);
    void (*on_resume)(clockevent* dev);
    unsigned long min_delta_ticks;
    unsigned long max_delta_ticks;
    const char* name;
    int rating;
    int irq;
    const cpumask* served_cpus;
    list_link list;
    module* owner;  // held while a tick device uses the device (null: built in)
    // Optional, for programming against a clock reading taken earlier:
    // the device's own counter when the reading was taken, and an event
    // `ticks` after that counter value, at least `min_ticks` from now.
    u32 (*read_stamp)(clockevent* dev);
    int (*set_next_event_from)(unsigned long ticks, u32 stamp, unsigned long min_ticks, clockevent* dev);
};

// The device's counter now, to pair with a clock reading just taken.
static inline u32 clockevent_stamp(clockevent* dev) { return dev->read_stamp ? dev->read_stamp(dev) : 0; }

extern "C" {
// The mask of one CPU.
const cpumask* cpumask_of_cpu(unsigned int cpu);
u64 clockevent_delta2ns(unsigned long latch, clockevent* evt);
void clockevents_register_device(clockevent* dev);
void clockevents_config(clockevent* dev, u32 freq);
void clockevents_config_and_register(clockevent* dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta);
int clockevents_update_freq(clockevent* dev, u32 freq);
void clockevents_set_mode(clockevent* dev, clock_event_mode mode);
void clockevents_shutdown(clockevent* dev);
int clockevents_program_event(clockevent* dev, ktime_t expires, bool force);
void clockevents_exchange_device(clockevent* old, clockevent* neu);
void clockevents_handle_noop(clockevent* dev);
void clockevents_suspend();
void clockevents_resume();
int clockevents_notify(unsigned long reason, void* arg);
int clockevents_unbind_device(clockevent* ced, int cpu);
// The sysfs files' texts and actions (the device model comes later).
ssize_t sysfs_show_current_tick_dev(int cpu, char* buf);
ssize_t sysfs_unbind_tick_dev(int cpu, const char* buf, size_t count);
}

// As clockevents_program_event without force, but against the clock
// reading `now`, taken when the device's counter read `stamp`: the
// counter's progress since stands for the time passed, so the timer
// interrupt, which read the clock once, need not read it again to program
// its next event (inline there: every tick comes here). The clamps are the
// same, in device ticks. Only when the counter has passed the event is the
// clock read again: the usual path then decides, as it would have, between
// a time already past and one within the minimum.
static inline int clockevents_program_event_from(clockevent* dev, ktime_t expires, ktime_t now, u32 stamp) {
    if (!dev->set_next_event_from || expires < 0 || dev->mode == CE_MODE_SHUTDOWN || (dev->features & CE_FEAT_KTIME))
        return clockevents_program_event(dev, expires, false);
    dev->next_event = expires;
    s64 delta = expires - now;
    if (delta <= 0) return -ETIME;
    u64 d = static_cast<u64>(delta);
    if (d > dev->max_delta_ns) d = dev->max_delta_ns;
    unsigned long ticks = static_cast<unsigned long>((d * dev->mult) >> dev->shift);
    unsigned long min_ticks = static_cast<unsigned long>((dev->min_delta_ns * dev->mult) >> dev->shift);
    if (!dev->set_next_event_from(ticks, stamp, min_ticks, dev)) return 0;
    return clockevents_program_event(dev, expires, false);
}
