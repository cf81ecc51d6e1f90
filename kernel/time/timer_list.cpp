// The text of /proc/timer_list: every CPU's hrtimer bases with their
// pending timers, its tick emulation record, and its tick device. The
// /proc file system comes later; the record functions print into a
// seq_file now.
#include <ulvek/hrtimer.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/seq_file.h>
#include <ulvek/smp.h>
#include <ulvek/tick.h>
#include <ulvek/timekeeping.h>
#include <ulvek/timer_list.h>

namespace {

// A code address by its symbol name when it has one.
void print_name_offset(seq_file* m, const void* sym) { seq_printf(m, "%ps", sym); }

void print_active_timers(seq_file* m, hrtimer_clock_base* base, u64 now) {
    for (int idx = 0;; idx++) {
        unsigned long flags;
        raw_spin_lock_irqsave(&base->owner->cpu_base_lock, flags);
        timerqueue_entry* e = timerqueue_getnext(&base->queue);
        for (int i = 0; e && i < idx; i++) e = timerqueue_iterate_next(e);
        if (!e) {
            raw_spin_unlock_irqrestore(&base->owner->cpu_base_lock, flags);
            return;
        }
        hrtimer* timer = container_of(e, hrtimer, entry);
        hrtimer tmp = *timer;
        raw_spin_unlock_irqrestore(&base->owner->cpu_base_lock, flags);
        seq_printf(m, " #%d: ", idx);
        print_name_offset(m, timer);
        seq_puts(m, ", ");
        print_name_offset(m, reinterpret_cast<const void*>(tmp.callback));
        seq_printf(m, ", S:%02lx", tmp.status);
        seq_puts(m, "\n");
        seq_printf(m, " # expires at %llu-%llu nsecs [in %lld to %lld nsecs]\n",
                   static_cast<unsigned long long>(hrtimer_get_softexpires(&tmp)),
                   static_cast<unsigned long long>(hrtimer_get_expires(&tmp)),
                   static_cast<long long>(hrtimer_get_softexpires(&tmp) - static_cast<s64>(now)),
                   static_cast<long long>(hrtimer_get_expires(&tmp) - static_cast<s64>(now)));
    }
}

void print_value(seq_file* m, const char* name, unsigned long long v) { seq_printf(m, "  .%-15s: %llu\n", name, v); }
void print_time(seq_file* m, const char* name, s64 v) {
    seq_printf(m, "  .%-15s: %llu nsecs\n", name, static_cast<unsigned long long>(v));
}

void print_cpu(seq_file* m, int cpu, u64 now) {
    hrtimer_cpu_base* cpu_base = hrtimer_cpu_base_of(cpu);
    seq_printf(m, "cpu: %d\n", cpu);
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        hrtimer_clock_base* base = &cpu_base->clock_base[i];
        seq_printf(m, " clock %d:\n", i);
        seq_printf(m, "  .base:       %pK\n", base);
        seq_printf(m, "  .index:      %d\n", base->index);
        seq_printf(m, "  .resolution: %llu nsecs\n", static_cast<unsigned long long>(base->resolution));
        seq_puts(m, "  .get_time:   ");
        print_name_offset(m, reinterpret_cast<const void*>(base->get_time));
        seq_puts(m, "\n");
        seq_printf(m, "  .offset:     %llu nsecs\n", static_cast<unsigned long long>(base->offset));
        seq_puts(m, "active timers:\n");
        print_active_timers(m, base, now + base->offset);
    }
    print_time(m, "expires_next", cpu_base->expires_next);
    print_value(m, "hres_active", cpu_base->hres_active);
    print_value(m, "nr_events", cpu_base->nr_events);
    print_value(m, "nr_retries", cpu_base->nr_retries);
    print_value(m, "nr_hangs", cpu_base->nr_hangs);
    print_time(m, "max_hang_time", cpu_base->max_hang_time);
    tick_sched* ts = tick_get_tick_sched(cpu);
    print_value(m, "nohz_mode", ts->nohz_mode);
    print_time(m, "last_tick", ts->last_tick);
    print_value(m, "tick_stopped", ts->tick_stopped);
    print_value(m, "idle_jiffies", ts->idle_jiffies);
    print_value(m, "idle_calls", ts->idle_calls);
    print_value(m, "idle_sleeps", ts->idle_sleeps);
    print_time(m, "idle_entrytime", ts->idle_entrytime);
    print_time(m, "idle_waketime", ts->idle_waketime);
    print_time(m, "idle_exittime", ts->idle_exittime);
    print_time(m, "idle_sleeptime", ts->idle_sleeptime);
    print_time(m, "iowait_sleeptime", ts->iowait_sleeptime);
    print_value(m, "last_jiffies", ts->last_jiffies);
    print_value(m, "next_jiffies", ts->next_jiffies);
    print_time(m, "idle_expires", ts->idle_expires);
    seq_printf(m, "jiffies: %llu\n", static_cast<unsigned long long>(jiffies));
    seq_puts(m, "\n");
}

void print_tickdevice(seq_file* m, tick_dev* td, int cpu) {
    clockevent* dev = td->event_device;
    seq_printf(m, "Tick Device: mode:     %d\n", td->mode);
    if (cpu < 0)
        seq_puts(m, "Broadcast device\n");
    else
        seq_printf(m, "Per CPU device: %d\n", cpu);
    seq_puts(m, "Clock Event Device: ");
    if (!dev) {
        seq_puts(m, "<NULL>\n");
        return;
    }
    seq_printf(m, "%s\n", dev->name);
    seq_printf(m, " max_delta_ns:   %llu\n", static_cast<unsigned long long>(dev->max_delta_ns));
    seq_printf(m, " min_delta_ns:   %llu\n", static_cast<unsigned long long>(dev->min_delta_ns));
    seq_printf(m, " mult:           %u\n", dev->mult);
    seq_printf(m, " shift:          %u\n", dev->shift);
    seq_printf(m, " mode:           %d\n", dev->mode);
    seq_printf(m, " next_event:     %lld nsecs\n", static_cast<long long>(dev->next_event));
    seq_puts(m, " set_next_event: ");
    print_name_offset(m, reinterpret_cast<const void*>(dev->set_next_event));
    seq_puts(m, "\n");
    seq_puts(m, " set_mode:       ");
    print_name_offset(m, reinterpret_cast<const void*>(dev->set_mode));
    seq_puts(m, "\n");
    seq_puts(m, " event_handler:  ");
    print_name_offset(m, reinterpret_cast<const void*>(dev->event_handler));
    seq_puts(m, "\n");
    seq_printf(m, " retries:        %lu\n", dev->retries);
    seq_puts(m, "\n");
}

}  // namespace

int timer_list_show(seq_file* m, timer_list_iter* iter) {
    if (iter->cpu == -1 && !iter->second_pass) {
        seq_puts(m, "Timer List Version: v0.7\n");
        seq_printf(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
        seq_printf(m, "now at %lld nsecs\n", static_cast<long long>(iter->now));
        seq_puts(m, "\n");
    } else if (!iter->second_pass) {
        print_cpu(m, iter->cpu, iter->now);
    } else if (iter->cpu >= 0) {
        print_tickdevice(m, tick_get_device(iter->cpu), iter->cpu);
    }
    return 0;
}

// Moves to the next record; false past the end.
bool timer_list_next(timer_list_iter* iter) {
    iter->cpu = static_cast<int>(cpumask_next(iter->cpu, cpu_online_mask));
    if (iter->cpu >= static_cast<int>(nr_cpu_ids)) {
        if (iter->second_pass) return false;
        iter->second_pass = true;
        iter->cpu = -1;
    }
    return true;
}

void timer_list_start(timer_list_iter* iter) {
    iter->cpu = -1;
    iter->second_pass = false;
    iter->now = static_cast<u64>(ktime_get());
}
