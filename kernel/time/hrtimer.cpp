// High-resolution timers: per-CPU bases of four clocks, each a time-ordered
// queue. In low-resolution mode the tick runs due timers; in high-resolution
// mode the CPU's clock-event device is programmed for the earliest expiry.
#include <ulvek/export.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/clockchips.h>
#include <ulvek/cpu.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/math64.h>
#include <ulvek/hrtimer.h>
#include <ulvek/init.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>
#include <ulvek/tick.h>
#include <ulvek/timekeeping.h>
#include <ulvek/timerfd.h>
#include <ulvek/workqueue.h>

#include "../locking/ticket.h"

int hrtimer_hres_enabled = 1;
DEFINE_PER_CPU(hrtimer_cpu_base, hrtimer_bases);

namespace {

enum : int { HRTIMER_BASE_MONOTONIC = 0, HRTIMER_BASE_REALTIME, HRTIMER_BASE_BOOTTIME, HRTIMER_BASE_TAI };
enum : unsigned { MAX_INTERRUPT_PASSES = 3 };
constexpr ktime_t MAX_HANG_DELAY = 100 * NSEC_PER_MSEC;
constexpr ktime_t LOW_RES_NSEC = TICK_NSEC;

constexpr int hrtimer_clock_to_base_table[16] = {
    HRTIMER_BASE_REALTIME, HRTIMER_BASE_MONOTONIC, 0, 0, 0, 0, 0, HRTIMER_BASE_BOOTTIME,
    0,                     0,                      0, HRTIMER_BASE_TAI, 0, 0, 0, 0,
};
constexpr int base_clock_ids[HRTIMER_MAX_CLOCK_BASES] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI};
constexpr ktime_t (*base_get_time[HRTIMER_MAX_CLOCK_BASES])() = {ktime_get, ktime_get_real, ktime_get_boottime,
                                                                  ktime_get_clocktai};

inline int hrtimer_clockid_to_base(int clock_id) {
    return clock_id >= 0 && clock_id < 16 ? hrtimer_clock_to_base_table[clock_id] : 0;
}

inline hrtimer_cpu_base* this_base() { return &this_cpu(hrtimer_bases); }
inline bool hrtimer_hres_active() { return this_base()->hres_active; }

hrtimer_clock_base* lock_hrtimer_base(const hrtimer* timer, unsigned long* flags) {
    for (;;) {
        hrtimer_clock_base* base = read_once(timer->clock_base);
        if (base) {
            raw_spin_lock_irqsave(&base->owner->cpu_base_lock, *flags);
            if (base == read_once(timer->clock_base)) return base;
            raw_spin_unlock_irqrestore(&base->owner->cpu_base_lock, *flags);
        }
        barrier();
    }
}
void unlock_hrtimer_base(const hrtimer* timer, unsigned long* flags) {
    raw_spin_unlock_irqrestore(&timer->clock_base->owner->cpu_base_lock, *flags);
}

ktime_t __hrtimer_get_next_event(hrtimer_cpu_base* cpu_base) {
    ktime_t expires_next = KTIME_NEVER;
    for (u32 queued = cpu_base->queued_bases & ((1u << HRTIMER_MAX_CLOCK_BASES) - 1); queued; queued &= queued - 1) {
        hrtimer_clock_base* base = &cpu_base->clock_base[__builtin_ctz(queued)];
        timerqueue_entry* next = timerqueue_getnext(&base->queue);
        hrtimer* timer = container_of(next, hrtimer, entry);
        ktime_t expires = hrtimer_get_expires(timer) - base->offset;
        if (expires < expires_next) expires_next = expires;
    }
    return expires_next < 0 ? 0 : expires_next;
}

ktime_t hrtimer_update_base(hrtimer_cpu_base* base) {
    ktime_t* offs_real = &base->clock_base[HRTIMER_BASE_REALTIME].offset;
    ktime_t* offs_boot = &base->clock_base[HRTIMER_BASE_BOOTTIME].offset;
    ktime_t* offs_tai = &base->clock_base[HRTIMER_BASE_TAI].offset;
    // A negative answer is -1 for offsets that moved on (monotonic time is
    // never below 0, and were it so the full read would still give it).
    const ktime_t now = ktime_get_if_offsets_unchanged(base->offs_seq);
    if (__builtin_expect(now >= 0, 1)) return now;
    return ktime_get_update_offsets_now(&base->offs_seq, offs_real, offs_boot, offs_tai);
}

// Programs the device for the CPU's next event (base locked).
void hrtimer_force_reprogram(hrtimer_cpu_base* cpu_base, bool skip_equal) {
    ktime_t expires_next = __hrtimer_get_next_event(cpu_base);
    if (skip_equal && expires_next == cpu_base->expires_next) return;
    cpu_base->expires_next = expires_next;
    if (cpu_base->hang_seen || expires_next == KTIME_NEVER) return;
    tick_program_event(expires_next, 1);
}

// Inline: the tick runs both every millisecond, on every CPU.
[[gnu::always_inline]] inline bool enqueue_hrtimer(hrtimer* timer, hrtimer_clock_base* base) {
    timerqueue_add_inline(&base->queue, &timer->entry);
    base->owner->queued_bases |= 1u << base->index;
    timer->status |= HRT_QUEUED;
    return timerqueue_getnext(&base->queue) == &timer->entry;
}

[[gnu::always_inline]] inline void __remove_hrtimer(hrtimer* timer, hrtimer_clock_base* base, unsigned long newstate,
                                                bool reprogram) {
    timerqueue_entry* next_timer = timerqueue_getnext(&base->queue);
    if (!(timer->status & HRT_QUEUED)) {
        timer->status = newstate;
        return;
    }
    timerqueue_del_inline(&base->queue, &timer->entry);
    if (&timer->entry == next_timer && reprogram && base->owner->hres_active) {
        ktime_t expires = hrtimer_get_expires(timer) - base->offset;
        if (base->owner->expires_next == expires) {
            if (!timerqueue_getnext(&base->queue)) base->owner->queued_bases &= ~(1u << base->index);
            hrtimer_force_reprogram(base->owner, true);
        }
    }
    if (!timerqueue_getnext(&base->queue)) base->owner->queued_bases &= ~(1u << base->index);
    timer->status = newstate;
}

int remove_hrtimer(hrtimer* timer, hrtimer_clock_base* base) {
    if (!(timer->status & HRT_QUEUED)) return 0;
    bool reprogram = base->owner == this_base();
    __remove_hrtimer(timer, base, timer->status & HRT_IN_CALLBACK, reprogram);
    return 1;
}

// The expiry paths, every tick with interrupts off, take the CPU base's
// lock inline.
inline void expiry_lock(hrtimer_cpu_base* cpu_base) { ticket_lock(&cpu_base->cpu_base_lock); }
inline void expiry_unlock(hrtimer_cpu_base* cpu_base) { ticket_unlock(&cpu_base->cpu_base_lock); }

// Inline in the interrupt's pass, which runs it for the tick every
// millisecond on every CPU and already keeps every callee-saved register.
// The callers pass the base whose queue held the timer, and its owner.
[[gnu::always_inline]] inline void __run_hrtimer(hrtimer_cpu_base* cpu_base, hrtimer_clock_base* base,
                                                 hrtimer* timer) {
    WARN_ON(!irqs_disabled());
    __remove_hrtimer(timer, base, HRT_IN_CALLBACK, false);
    auto fn = timer->callback;
    expiry_unlock(cpu_base);
    hrtimer_restart restart = fn(timer);
    expiry_lock(cpu_base);
    if (restart != HRTIMER_NORESTART) {
        BUG_ON(timer->status != HRT_IN_CALLBACK);
        enqueue_hrtimer(timer, base);
    }
    WARN_ON_ONCE(!(timer->status & HRT_IN_CALLBACK));
    timer->status &= ~HRT_IN_CALLBACK;
}

void retrigger_next_event_local() {
    if (!hrtimer_hres_active()) return;
    hrtimer_cpu_base* base = this_base();
    raw_spin_lock(&base->cpu_base_lock);
    hrtimer_update_base(base);
    hrtimer_force_reprogram(base, false);
    raw_spin_unlock(&base->cpu_base_lock);
}

int __init setup_hrtimer_hres(char* str) {
    if (!strcmp(str, "off"))
        hrtimer_hres_enabled = 0;
    else if (!strcmp(str, "on"))
        hrtimer_hres_enabled = 1;
    else
        return 0;
    return 1;
}
__setup("highres=", setup_hrtimer_hres);

void hrtimer_switch_to_hres() {
    hrtimer_cpu_base* base = this_base();
    unsigned long flags;
    local_irq_save(flags);
    if (tick_init_highres()) {
        local_irq_restore(flags);
        pr_warn("Could not switch to high resolution mode on CPU %d\n", smp_processor_id());
        return;
    }
    base->hres_active = 1;
    for (auto& b : base->clock_base) b.resolution = 1;
    tick_setup_sched_timer();
    retrigger_next_event_local();
    local_irq_restore(flags);
}

void run_hrtimer_softirq(softirq_action*) { hrtimer_peek_ahead_timers(); }

}  // namespace

hrtimer_cpu_base* hrtimer_cpu_base_of(int cpu) { return &per_cpu(hrtimer_bases, cpu); }

ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs) {
    ktime_t res = static_cast<ktime_t>(static_cast<u64>(lhs) + static_cast<u64>(rhs));
    if (res < 0 || res < lhs || res < rhs) res = KTIME_NEVER;
    return res;
}

u64 __ktime_divns(ktime_t kt, s64 div) {
    u64 dclc = static_cast<u64>(kt);
    int sft = 0;
    while (div >> 32) {
        sft++;
        div >>= 1;
    }
    dclc >>= sft;
    return div_u64(dclc, static_cast<u32>(div));
}

void hrtimer_init(hrtimer* timer, int clock_id, int mode) {
    memset(timer, 0, sizeof(*timer));
    timerqueue_init(&timer->entry);
    hrtimer_cpu_base* cpu_base = this_base();
    if (clock_id == CLOCK_REALTIME && mode != MODE_ABSOLUTE) clock_id = CLOCK_MONOTONIC;
    timer->clock_base = &cpu_base->clock_base[hrtimer_clockid_to_base(clock_id)];
}
EXPORT_SYMBOL(hrtimer_init);

int __hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, unsigned long delta_ns, int mode, int wakeup) {
    unsigned long flags;
    hrtimer_clock_base* base = lock_hrtimer_base(timer, &flags);
    int ret = remove_hrtimer(timer, base);
    if (mode & MODE_RELATIVE) tim = ktime_add_safe(tim, base->get_time());
    hrtimer_set_expires_range_ns(timer, tim, delta_ns);

    hrtimer_cpu_base* this_cpu_base = this_base();
    hrtimer_clock_base* new_base = &this_cpu_base->clock_base[base->index];
    // A timer whose callback runs stays on its base.
    if (base != new_base && !(timer->status & HRT_IN_CALLBACK)) {
        write_once(timer->clock_base, static_cast<hrtimer_clock_base*>(nullptr));
        raw_spin_unlock(&base->owner->cpu_base_lock);
        raw_spin_lock(&new_base->owner->cpu_base_lock);
        write_once(timer->clock_base, new_base);
        base = new_base;
    }
    bool leftmost = enqueue_hrtimer(timer, base);
    if (!leftmost || !base->owner->hres_active || base->owner != this_cpu_base) {
        unlock_hrtimer_base(timer, &flags);
        return ret;
    }
    hrtimer_cpu_base* cpu_base = base->owner;
    ktime_t expires = hrtimer_get_expires(timer) - base->offset;
    WARN_ON_ONCE(hrtimer_get_expires(timer) < 0);
    bool due = false;
    if (!(timer->status & HRT_IN_CALLBACK)) {
        if (expires < 0) {
            due = true;
        } else if (expires < cpu_base->expires_next && !cpu_base->in_interrupt_run && !cpu_base->hang_seen) {
            int res = tick_program_event(expires, 0);
            if (!IS_ERR_VALUE(static_cast<long>(res))) cpu_base->expires_next = expires;
            due = res != 0;
        }
    }
    if (due) {
        if (wakeup) {
            raw_spin_unlock(&cpu_base->cpu_base_lock);
            raise_softirq_irqoff(HRTIMER_SOFTIRQ);
            local_irq_restore(flags);
            return ret;
        }
        __raise_softirq_irqoff(HRTIMER_SOFTIRQ);
    }
    unlock_hrtimer_base(timer, &flags);
    return ret;
}
EXPORT_SYMBOL(__hrtimer_start_range_ns);

int hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, unsigned long delta_ns, int mode) {
    return __hrtimer_start_range_ns(timer, tim, delta_ns, mode, 1);
}
EXPORT_SYMBOL(hrtimer_start_range_ns);
int hrtimer_start(hrtimer* timer, ktime_t tim, int mode) { return __hrtimer_start_range_ns(timer, tim, 0, mode, 1); }
EXPORT_SYMBOL(hrtimer_start);

int hrtimer_try_to_cancel(hrtimer* timer) {
    unsigned long flags;
    hrtimer_clock_base* base = lock_hrtimer_base(timer, &flags);
    int ret = -1;
    if (!(timer->status & HRT_IN_CALLBACK)) ret = remove_hrtimer(timer, base);
    unlock_hrtimer_base(timer, &flags);
    return ret;
}
EXPORT_SYMBOL(hrtimer_try_to_cancel);

int hrtimer_cancel(hrtimer* timer) {
    for (;;) {
        int ret = hrtimer_try_to_cancel(timer);
        if (ret >= 0) return ret;
        barrier();
    }
}
EXPORT_SYMBOL(hrtimer_cancel);

namespace {

[[gnu::noinline]] u64 forward_by_periods(hrtimer* timer, ktime_t now, ktime_t delta, ktime_t interval) {
    u64 orun = 1;
    if (delta >= interval) {
        orun = __ktime_divns(delta, interval);
        s64 incr = interval * static_cast<s64>(orun);
        timer->entry.expires += incr;
        timer->soft_expiry += incr;
        if (hrtimer_get_expires(timer) > now) return orun;
        orun++;
    }
    // Most timers (the tick among them) have no slack: one addition serves both.
    bool no_slack = timer->soft_expiry == timer->entry.expires;
    timer->entry.expires = ktime_add_safe(timer->entry.expires, interval);
    timer->soft_expiry = no_slack ? timer->entry.expires : ktime_add_safe(timer->soft_expiry, interval);
    return orun;
}

}  // namespace

u64 hrtimer_forward(hrtimer* timer, ktime_t now, ktime_t interval) {
    if (hrtimer_forward_one(timer, now, interval)) return 1;
    ktime_t delta = now - timer->entry.expires;
    if (delta < 0) return 0;
    ktime_t resolution = timer->clock_base->resolution;
    if (interval < resolution) interval = resolution;
    return forward_by_periods(timer, now, delta, interval);
}
EXPORT_SYMBOL(hrtimer_forward);

ktime_t hrtimer_get_remaining(const hrtimer* timer) {
    unsigned long flags;
    lock_hrtimer_base(timer, &flags);
    ktime_t rem = hrtimer_get_expires(timer) - timer->clock_base->get_time();
    unlock_hrtimer_base(timer, &flags);
    return rem;
}
EXPORT_SYMBOL(hrtimer_get_remaining);

int hrtimer_get_res(int clock_id, timespec* tp) {
    hrtimer_cpu_base* cpu_base = this_base();
    *tp = ns_to_timespec(cpu_base->clock_base[hrtimer_clockid_to_base(clock_id)].resolution);
    return 0;
}
EXPORT_SYMBOL(hrtimer_get_res);

namespace {

// One pass over the queued bases: runs every due timer and returns the
// next expiry (base locked; callbacks run with it released).
[[gnu::always_inline]] inline ktime_t expire_due_timers(hrtimer_cpu_base* cpu_base, ktime_t now) {
    cpu_base->in_interrupt_run = 1;
    cpu_base->expires_next = KTIME_NEVER;
    // The first timer left on the last base passed over, found with the
    // lock held since: when that base is the only one with timers, it is
    // the next event (the tick's usual case), without a look at each base.
    hrtimer* left = nullptr;
    hrtimer_clock_base* left_base = nullptr;
    // Straight to the next base with something queued; the bits are
    // read again each time, as callbacks may queue on later bases.
    for (unsigned i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        u32 later = cpu_base->queued_bases >> i;
        if (!later) break;
        i += __builtin_ctz(later);
        if (i >= HRTIMER_MAX_CLOCK_BASES) break;
        hrtimer_clock_base* base = &cpu_base->clock_base[i];
        ktime_t basenow = now + base->offset;
        base->tick_time = basenow;  // callbacks may take it as now
        left = nullptr;
        timerqueue_entry* node;
        while ((node = timerqueue_getnext(&base->queue))) {
            hrtimer* timer = container_of(node, hrtimer, entry);
            if (basenow < hrtimer_get_softexpires(timer)) {
                left = timer;
                left_base = base;
                break;
            }
            __run_hrtimer(cpu_base, base, timer);
        }
    }
    ktime_t expires_next;
    if (left && cpu_base->queued_bases == 1u << left_base->index) {
        expires_next = hrtimer_get_expires(left) - left_base->offset;
        if (expires_next < 0) expires_next = 0;
    } else {
        expires_next = __hrtimer_get_next_event(cpu_base);
    }
    cpu_base->expires_next = expires_next;
    cpu_base->in_interrupt_run = 0;
    return expires_next;
}

// The next event was already due when programmed: more passes, and if
// callbacks keep it in the past, a rest for the CPU. Out of line, so that
// the usual single pass keeps a small frame.
[[gnu::noinline]] void hrtimer_interrupt_again(clockevent* dev, hrtimer_cpu_base* cpu_base, ktime_t entry_time) {
    ktime_t now = entry_time;
    for (unsigned retries = 1;; retries++) {
        expiry_lock(cpu_base);
        now = hrtimer_update_base(cpu_base);
        u32 stamp = clockevent_stamp(dev);
        cpu_base->nr_retries++;
        if (retries >= MAX_INTERRUPT_PASSES) break;
        ktime_t expires_next = expire_due_timers(cpu_base, now);
        expiry_unlock(cpu_base);
        if (expires_next == KTIME_NEVER || !clockevents_program_event_from(dev, expires_next, now, stamp)) {
            cpu_base->hang_seen = 0;
            return;
        }
    }
    // Callbacks keep the next event in the past: give the CPU a rest.
    cpu_base->nr_hangs++;
    cpu_base->hang_seen = 1;
    expiry_unlock(cpu_base);
    ktime_t delta = now - entry_time;
    if (delta > cpu_base->max_hang_time) cpu_base->max_hang_time = delta;
    tick_program_event(now + (delta > MAX_HANG_DELAY ? MAX_HANG_DELAY : delta), 1);
    static bool reported;
    if (!reported) {
        reported = true;
        pr_warn("hrtimer: interrupt took %llu ns\n", static_cast<unsigned long long>(delta));
    }
}

}  // namespace

__tick_hot void hrtimer_interrupt(clockevent* dev) {
    hrtimer_cpu_base* cpu_base = this_base();
    // One register holds the CPU's base throughout, instead of its address
    // being derived from the CPU number again at each use.
    asm("" : "+r"(cpu_base));
    BUG_ON(!cpu_base->hres_active);
    cpu_base->nr_events++;
    dev->next_event = KTIME_NEVER;
    expiry_lock(cpu_base);
    ktime_t now = hrtimer_update_base(cpu_base);
    // The device's counter beside the clock reading: the next event is
    // programmed from the pair, without reading the clock again.
    u32 stamp = clockevent_stamp(dev);
    ktime_t expires_next = expire_due_timers(cpu_base, now);
    expiry_unlock(cpu_base);
    if (expires_next == KTIME_NEVER || !clockevents_program_event_from(dev, expires_next, now, stamp)) {
        cpu_base->hang_seen = 0;
        return;
    }
    hrtimer_interrupt_again(dev, cpu_base, now);
}

void hrtimer_peek_ahead_timers() {
    unsigned long flags;
    local_irq_save(flags);
    tick_dev* td = tick_get_device(smp_processor_id());
    if (hrtimer_hres_active() && td->event_device) hrtimer_interrupt(td->event_device);
    local_irq_restore(flags);
}

namespace {

[[gnu::noinline]] void try_switch_to_hres() {
    if (tick_check_oneshot_change(!hrtimer_hres_enabled)) hrtimer_switch_to_hres();
}

}  // namespace

// Every tick's timer soft interrupt asks; once switched, nothing to do.
void hrtimer_run_pending() {
    if (!hrtimer_hres_active()) try_switch_to_hres();
}

namespace {

[[gnu::noinline]] void run_queues_lowres(hrtimer_cpu_base* cpu_base) {
    bool sampled = false;
    for (int index = 0; index < HRTIMER_MAX_CLOCK_BASES; index++) {
        hrtimer_clock_base* base = &cpu_base->clock_base[index];
        if (!timerqueue_getnext(&base->queue)) continue;
        if (!sampled) {
            ktime_t off_real, off_boot, off_tai;
            ktime_t mono = ktime_get_update_offsets_tick(&off_real, &off_boot, &off_tai);
            cpu_base->clock_base[HRTIMER_BASE_MONOTONIC].tick_time = mono;
            cpu_base->clock_base[HRTIMER_BASE_REALTIME].tick_time = mono + off_real;
            cpu_base->clock_base[HRTIMER_BASE_BOOTTIME].tick_time = mono + off_boot;
            cpu_base->clock_base[HRTIMER_BASE_TAI].tick_time = mono + off_tai;
            sampled = true;
        }
        raw_spin_lock(&cpu_base->cpu_base_lock);
        timerqueue_entry* node;
        while ((node = timerqueue_getnext(&base->queue))) {
            hrtimer* timer = container_of(node, hrtimer, entry);
            if (base->tick_time <= hrtimer_get_expires(timer)) break;
            __run_hrtimer(cpu_base, base, timer);
        }
        raw_spin_unlock(&cpu_base->cpu_base_lock);
    }
}

}  // namespace

// Every tick calls it; in high-resolution mode it has nothing to do.
void hrtimer_run_queues() {
    hrtimer_cpu_base* cpu_base = this_base();
    if (!cpu_base->hres_active) run_queues_lowres(cpu_base);
}

void retrigger_next_event(void*) { retrigger_next_event_local(); }

// Runs the retrigger on every online CPU: the other CPU's sleepers on the
// real-time clocks wake on the new time, not on the old one.
void clock_was_set() {
    ignore_result(on_each_cpu(retrigger_next_event, nullptr, 1));
    timerfd_clock_was_set();
}
EXPORT_SYMBOL(clock_was_set);

namespace {
void clock_was_set_work(work_item*) { clock_was_set(); }
constinit DECLARE_WORK(hrtimer_work, clock_was_set_work);
}  // namespace

// From contexts that cannot wait for the other CPU (interrupts, the leap
// second in the tick, resume with interrupts off): the same, from a worker.
void clock_was_set_delayed() { schedule_work(&hrtimer_work); }
EXPORT_SYMBOL(clock_was_set_delayed);

void hrtimers_resume() {
    WARN_ONCE(!irqs_disabled(), KERN_INFO "hrtimers_resume() called with IRQs enabled!");
    retrigger_next_event_local();
    clock_was_set_delayed();
}

hrtimer_restart hrtimer_wakeup(hrtimer* timer) {
    hrtimer_sleeper* t = container_of(timer, hrtimer_sleeper, timer);
    task_struct* task = t->task;
    t->task = nullptr;
    if (task) wake_up_process(task);
    return HRTIMER_NORESTART;
}

void hrtimer_init_sleeper(hrtimer_sleeper* sl, task_struct* task) {
    sl->timer.callback = hrtimer_wakeup;
    sl->task = task;
}
EXPORT_SYMBOL(hrtimer_init_sleeper);

void init_hrtimers_cpu(int cpu) {
    hrtimer_cpu_base* cpu_base = &per_cpu(hrtimer_bases, cpu);
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        hrtimer_clock_base* b = &cpu_base->clock_base[i];
        b->owner = cpu_base;
        b->index = i;
        b->clock_id = base_clock_ids[i];
        b->get_time = base_get_time[i];
        b->resolution = LOW_RES_NSEC;
        timerqueue_init_head(&b->queue);
    }
    raw_spin_lock_init(&cpu_base->cpu_base_lock);
    cpu_base->expires_next = KTIME_NEVER;
    cpu_base->hres_active = 0;
    cpu_base->offs_seq = 0;  // the offsets are copied at the next reading
}

namespace {

void migrate_hrtimer_list(hrtimer_clock_base* old_base, hrtimer_clock_base* new_base) {
    while (timerqueue_entry* node = timerqueue_getnext(&old_base->queue)) {
        hrtimer* timer = container_of(node, hrtimer, entry);
        BUG_ON(timer->status & HRT_IN_CALLBACK);
        __remove_hrtimer(timer, old_base, HRT_MIGRATING, false);
        timer->clock_base = new_base;
        enqueue_hrtimer(timer, new_base);
        timer->status &= ~HRT_MIGRATING;
    }
}

// A dead CPU's timers move to the CPU that runs the notifier; what is
// already due runs at once.
void migrate_hrtimers(int scpu) {
    BUG_ON(cpu_online(scpu));
    tick_cancel_sched_timer(scpu);
    local_irq_disable();
    hrtimer_cpu_base* old_base = &per_cpu(hrtimer_bases, scpu);
    hrtimer_cpu_base* new_base = this_base();
    raw_spin_lock(&new_base->cpu_base_lock);
    raw_spin_lock(&old_base->cpu_base_lock);
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
        migrate_hrtimer_list(&old_base->clock_base[i], &new_base->clock_base[i]);
    raw_spin_unlock(&old_base->cpu_base_lock);
    raw_spin_unlock(&new_base->cpu_base_lock);
    hrtimer_peek_ahead_timers();
    local_irq_enable();
}

int hrtimer_cpu_notify(notifier*, unsigned long action, void* hcpu) {
    int cpu = static_cast<int>(reinterpret_cast<unsigned long>(hcpu));
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        init_hrtimers_cpu(cpu);
        break;
    case CPU_DYING:
        clockevents_notify(CE_NOTIFY_CPU_DYING, &cpu);
        break;
    case CPU_DEAD:
        clockevents_notify(CE_NOTIFY_CPU_DEAD, &cpu);
        migrate_hrtimers(cpu);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

constinit notifier hrtimers_nb = {.notifier_call = hrtimer_cpu_notify, .next = nullptr, .priority = 0};

}  // namespace

void hrtimers_init() {
    init_hrtimers_cpu(smp_processor_id());
    register_cpu_notifier(&hrtimers_nb);
    open_softirq(HRTIMER_SOFTIRQ, run_hrtimer_softirq);
}

// Sleeps until the timer fires or the task is woken otherwise; true when
// the timer fired.
int do_nanosleep(hrtimer_sleeper* t, int mode) {
    hrtimer_init_sleeper(t, current);
    do {
        set_current_state(TASK_INTERRUPTIBLE);
        ktime_t soft = hrtimer_get_softexpires(&t->timer);
        ignore_result(hrtimer_start_range_ns(&t->timer, soft,
                                             static_cast<u32>(hrtimer_get_expires(&t->timer) - soft), mode));
        if (!hrtimer_active(&t->timer)) t->task = nullptr;
        // The freezer need not wake a sleeper for this: it counts as frozen.
        if (likely(t->task)) freezable_schedule();
        hrtimer_cancel(&t->timer);
        mode = MODE_ABSOLUTE;
    } while (t->task && !signal_pending(current));
    __set_current_state(TASK_RUNNING);
    return t->task == nullptr;
}

namespace {

// An interrupted sleep tells the caller what is left of it; true unless
// the user's buffer faulted.
long update_rmtp(hrtimer* timer, timespec* rmtp) {
    ktime_t rem = hrtimer_get_expires(timer) - timer->clock_base->get_time();
    if (rem <= 0) return 0;
    timespec ts = ns_to_timespec(rem);
    return copy_to_user(rmtp, &ts, sizeof(ts)) ? -EFAULT : 1;
}

// After an interrupted relative sleep: what is left goes to the user and
// the call restarts through the task's record with the same hard expiry.
long restart_later(hrtimer_sleeper* t, timespec* rmtp) {
    if (rmtp) {
        long r = update_rmtp(&t->timer, rmtp);
        if (r <= 0) return r;
    }
    restart_block* restart = &current->restart;
    const u64 expires = static_cast<u64>(hrtimer_get_expires(&t->timer));
    restart->fn = hrtimer_nanosleep_restart;
    restart->arg0 = static_cast<unsigned long>(t->timer.clock_base->clock_id);
    restart->arg1 = reinterpret_cast<unsigned long>(rmtp);
    restart->arg2 = static_cast<unsigned long>(expires);
    restart->arg3 = static_cast<unsigned long>(expires >> 32);
    return -ERESTART_RESTARTBLOCK;
}

}  // namespace

long hrtimer_nanosleep_restart(restart_block* restart) {
    hrtimer_sleeper t;
    hrtimer_init(&t.timer, static_cast<int>(restart->arg0), MODE_ABSOLUTE);
    hrtimer_set_expires(&t.timer, static_cast<ktime_t>(restart->arg2 | static_cast<u64>(restart->arg3) << 32));
    if (do_nanosleep(&t, MODE_ABSOLUTE)) return 0;
    return restart_later(&t, reinterpret_cast<timespec*>(restart->arg1));
}

long hrtimer_nanosleep(const timespec* rqtp, timespec* rmtp, int mode, int clock_id) {
    // Real-time tasks sleep exactly; others let the timer share an interrupt.
    const unsigned long slack = current->prio < MAX_RT_PRIO ? 0 : current->timer_slack_ns;
    hrtimer_sleeper t;
    hrtimer_init(&t.timer, clock_id, mode);
    hrtimer_set_expires_range_ns(&t.timer, timespec_to_ktime(*rqtp), slack);
    if (do_nanosleep(&t, mode)) return 0;
    // An absolute sleep restarts only when the signal has no handler.
    if (mode == MODE_ABSOLUTE) return -ERESTARTNOHAND;
    return restart_later(&t, rmtp);
}
EXPORT_SYMBOL(hrtimer_nanosleep);

extern "C" long sys_nanosleep(const timespec* rqtp, timespec* rmtp) {
    timespec tu;
    if (copy_from_user(&tu, rqtp, sizeof(tu))) return -EFAULT;
    if (!timespec_valid(&tu)) return -EINVAL;
    return hrtimer_nanosleep(&tu, rmtp, MODE_RELATIVE, CLOCK_MONOTONIC);
}

// The caller has set its task state.
int __sched schedule_hrtimeout_range_clock(ktime_t* expires, unsigned long delta, int mode, int clock_id) {
    if (!expires) {
        schedule();
        return -EINTR;
    }
    if (!*expires) {
        __set_current_state(TASK_RUNNING);
        return 0;
    }
    hrtimer_sleeper t;
    hrtimer_init(&t.timer, clock_id, mode);
    hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
    hrtimer_init_sleeper(&t, current);
    ignore_result(hrtimer_start_range_ns(&t.timer, *expires, delta, mode));
    if (!hrtimer_active(&t.timer)) t.task = nullptr;
    if (likely(t.task)) schedule();
    hrtimer_cancel(&t.timer);
    __set_current_state(TASK_RUNNING);
    return t.task ? -EINTR : 0;
}
EXPORT_SYMBOL(schedule_hrtimeout_range_clock);

int __sched schedule_hrtimeout_range(ktime_t* expires, unsigned long delta, int mode) {
    return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}
EXPORT_SYMBOL(schedule_hrtimeout_range);

int __sched schedule_hrtimeout(ktime_t* expires, int mode) { return schedule_hrtimeout_range(expires, 0, mode); }
EXPORT_SYMBOL(schedule_hrtimeout);
