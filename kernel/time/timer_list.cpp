// The text of /proc/timer_list: every CPU's hrtimer bases with their
// pending timers, its tick emulation record, and its tick device.
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/hrtimer.h>
#include <ulvek/init.h>
#include <ulvek/proc_fs.h>
#include <ulvek/jiffies.h>
#include <ulvek/kallsyms.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>
#include <ulvek/tick.h>
#include <ulvek/timekeeping.h>
#include <ulvek/timer_list.h>

namespace {

// A code address by its symbol name; one without (a timer in data or on
// the heap) as a kernel pointer in angle brackets.
void print_name_offset(seq_file* m, const void* sym) {
    char name[KSYM_NAME_LEN];
    // The name buffer is read after a successful lookup, not before: a nonzero return
    // short-circuits the test, so a failed lookup's buffer contents do not matter. An empty name
    // counts as no symbol too.
    if (lookup_symbol_name(reinterpret_cast<unsigned long>(sym), name) || !name[0])
        seq_printf(m, "<%pK>", sym);
    else
        seq_printf(m, "%s", name);
}

// Prints one timer per lock hold. The lock is dropped before the output is formatted, so no
// position in the queue can be kept; each round walks again from the earliest timer to entry idx.
// Round 3, for instance, takes the head and then steps three times. Timers added or removed
// between rounds shift the numbering, so an entry may be missed or shown twice. The loop ends when
// the queue has no entry idx, at once for an empty base.
void print_active_timers(seq_file* m, hrtimer_clock_base* base, u64 now) {
    for (int idx = 0;; idx++) {
        unsigned long flags;
        // The queue links are followed under cpu_base_lock with interrupts off, because timers may
        // be queued and removed while the report is being made.
        raw_spin_lock_irqsave(&base->owner->cpu_base_lock, flags);
        timerqueue_entry* e = timerqueue_getnext(&base->queue);
        for (int i = 0; e && i < idx; i++) e = timerqueue_iterate_next(e);
        if (!e) {
            raw_spin_unlock_irqrestore(&base->owner->cpu_base_lock, flags);
            return;
        }
        hrtimer* timer = container_of(e, hrtimer, entry);
        // The copy is what gets printed after the unlock. From then on the timer may run, be
        // re-armed or be freed, so later lines use tmp; the original pointer serves just as an
        // address to name and is not dereferenced.
        hrtimer tmp = *timer;
        raw_spin_unlock_irqrestore(&base->owner->cpu_base_lock, flags);
        seq_printf(m, " #%d: ", idx);
        print_name_offset(m, timer);
        seq_puts(m, ", ");
        print_name_offset(m, reinterpret_cast<const void*>(tmp.callback));
        seq_printf(m, ", S:%02lx", tmp.status);
        seq_puts(m, "\n");
        // The range runs from the soft expiry to the hard one. With now = 1000, a soft expiry of
        // 1500 and a hard one of 1600, it reads "at 1500-1600 nsecs [in 500 to 600 nsecs]". The
        // differences are signed, so an expiry of 900 shows as -100 rather than as a huge number.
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

// One first-pass record. The time passed in is the report's common "now", so the relative expiries
// of different CPUs can be compared with each other. Apart from the timer queues, the fields are
// read without cpu_base_lock and need not all belong to one instant.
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
        print_active_timers(m, base, now);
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
    // Sampled when this record is printed, unlike now, so the value can differ from one CPU's
    // record to the next.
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
    // A CPU may have no event device. The record then ends here, before the first read through
    // dev.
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

// Prints the record that iter stands on and does not move it; timer_list_next does that. The pair
// (cpu, second_pass) selects the text: -1 in the first pass is the header, a CPU in the first pass
// its timer bases, a CPU in the second pass its tick device. -1 in the second pass prints nothing.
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
    // From -1, cpumask_next yields the first online CPU. With CPUs 0 and 1 online the records are:
    // header, CPU 0, CPU 1, the empty one between the passes, tick device 0, tick device 1, end.
    // That makes six positions, 0 to 5.
    iter->cpu = static_cast<int>(cpumask_next(iter->cpu, cpu_online_mask));
    if (iter->cpu >= static_cast<int>(nr_cpu_ids)) {
        if (iter->second_pass) return false;
        // The first pass ran out of CPUs: start over at -1 for the tick devices. This step counts
        // as a record of its own, which is why true is returned.
        iter->second_pass = true;
        iter->cpu = -1;
    }
    return true;
}

// Sets all three fields, so an iterator needs no other initialization before timer_list_show or
// timer_list_next.
void timer_list_start(timer_list_iter* iter) {
    iter->cpu = -1;
    iter->second_pass = false;
    iter->now = static_cast<u64>(ktime_get());
}

// The same report in the kernel log, one record at a time through a
// buffer of its own (a record that does not fit is cut short), a line per
// printk: a CPU's record is longer than one log record holds.
void sysrq_timer_list_show() {
    constexpr size_t record_max = 4096;
    // An atomic allocation does not sleep, so the report can be asked for where sleeping is not
    // allowed. If it fails, nothing is printed.
    char* buf = static_cast<char*>(kmalloc(record_max, gfp_atomic));
    if (!buf) return;
    seq_file m;
    // One byte is held back from the seq_file so that the terminator written at buf[m.count] stays
    // inside the buffer even when a record fills it: the count is then 4095, the last valid index.
    seq_init(&m, buf, record_max - 1);
    timer_list_iter iter;
    timer_list_start(&iter);
    do {
        // Rewinds the buffer for the next record; without this the records would pile up and soon
        // be cut short.
        m.count = 0;
        timer_list_show(&m, &iter);
        buf[m.count] = '\0';
        for (const char* line = buf; *line;) {
            // strchrnul stops at the newline or at the terminator. The newline is taken into the
            // piece; a cut record's last line has none and is printed as it is. An empty record
            // skips the loop.
            const char* end = strchrnul(line, '\n');
            if (*end) end++;
            printk(KERN_DEFAULT "%.*s", static_cast<int>(end - line), line);
            line = end;
        }
    } while (timer_list_next(&iter));
    kfree(buf);
}

// /proc/timer_list: one record per position; "now" is taken when a read
// starts at the beginning and kept for reads that continue.
namespace {

void* timer_list_seq_start(seq_file* m, loff_t* pos) {
    auto* iter = static_cast<timer_list_iter*>(m->private_data);
    // Saved first, because timer_list_start overwrites it with the current time. A read that
    // continues at *pos > 0 gets the old value back, so its relative times match the part already
    // delivered.
    u64 now = iter->now;
    timer_list_start(iter);
    if (*pos) iter->now = now;
    // CPUs can go on- or offline between reads, so the place is found by stepping from the header
    // again rather than by trusting the iterator's old state. Running out of records on the way
    // means end of file.
    for (loff_t n = *pos; n > 0; n--)
        if (!timer_list_next(iter)) return nullptr;
    return iter;
}

void* timer_list_seq_next(seq_file*, void* v, loff_t* pos) {
    // The position advances even when there is no next record, so that a following start at that
    // position also finds the end.
    ++*pos;
    return timer_list_next(static_cast<timer_list_iter*>(v)) ? v : nullptr;
}

// Nothing to undo: start takes no lock or reference, and the iterator lives until the file is
// released.
void timer_list_seq_stop(seq_file*, void*) {}

int timer_list_seq_show(seq_file* m, void* v) { return timer_list_show(m, static_cast<timer_list_iter*>(v)); }

constexpr seq_operations timer_list_sops = {
    .start = timer_list_seq_start,
    .stop = timer_list_seq_stop,
    .next = timer_list_seq_next,
    .show = timer_list_seq_show,
};

// seq_open_private allocates the iterator with the open file, so readers with separate opens do
// not disturb each other; seq_release_private frees it.
int timer_list_open(inode*, file* f) { return seq_open_private(f, &timer_list_sops, sizeof(timer_list_iter)); }

constexpr file_operations timer_list_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = timer_list_open,
    .release = seq_release_private,
};

int __init init_timer_list_procfs() {
    return proc_create("timer_list", 0444, nullptr, &timer_list_fops) ? 0 : -ENOMEM;
}

}  // namespace

device_initcall(init_timer_list_procfs);
