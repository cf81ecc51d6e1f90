// The timer wheel: per-CPU bases of five levels of slot lists, timers
// hashed by their distance from the base's current jiffy and cascaded to
// finer levels as that jiffy approaches; expired timers run from the TIMER
// soft interrupt. Also the per-tick work of each CPU.
#include <asm/irqflags.h>
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/hrtimer.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/log2.h>
#include <ulvek/percpu.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>
#include <ulvek/timer.h>

#include "../locking/ticket.h"
#include "timer-internal.h"

// The tick counter; jiffies is its low word (little-endian).
extern "C" {
alignas(8) volatile u64 jiffies_64 = static_cast<u64>(INITIAL_JIFFIES);
extern volatile unsigned long jiffies __attribute__((alias("jiffies_64")));
EXPORT_SYMBOL(jiffies);
}

// Hooks of other subsystems the tick drives (every image has them: the
// tick calls them without asking).
extern "C" {
void account_process_tick(task_struct* p, int user_tick);
void rcu_check_callbacks(int user);
void scheduler_tick();
void run_posix_cpu_timers(task_struct* task);
}

namespace {

// Level 1 has 256 slots of one jiffy each. The four coarser levels have 64 slots each, of 256,
// 2^14, 2^20 and 2^26 jiffies, which together spans 2^32.
enum : unsigned {
    TVR_BITS = 8,
    TVN_BITS = 6,
    TVR_SIZE = 1u << TVR_BITS,
    TVN_SIZE = 1u << TVN_BITS,
    TVR_MASK = TVR_SIZE - 1,
    TVN_MASK = TVN_SIZE - 1,
};
constexpr u32 LIST_POISON_PREV = 0x00200200;

}  // namespace

// Aligned so that the low address bits are zero: a timer keeps its base pointer and its flags in
// the one word base_flags.
struct alignas(4) tvec_base {
    spinlock base_lock;  // guards the base, its slots and every timer on it
    // Set before a callback starts and cleared at the end of the whole walk, so it may name a
    // timer whose callback has returned or freed it. Compare it by address and don't follow it.
    timer_list* running;
    // The next jiffy the walk will handle, not the last one handled. Distances to expiries are
    // measured from here.
    unsigned long wheel_jiffies;
    // Timers queued on this base. At zero there is nothing to cascade, so wheel_jiffies may jump
    // straight to jiffies.
    unsigned long timer_count;
    list_link level1[TVR_SIZE];
    list_link level2[TVN_SIZE];
    list_link level3[TVN_SIZE];
    list_link level4[TVN_SIZE];
    list_link level5[TVN_SIZE];
};

namespace {

// The first caller of init_timers_cpu gets this static base and so needs no allocator.
constinit tvec_base boot_tvec_bases;
constinit tvec_base* tvec_bases[NR_CPUS];
// Set once a CPU has its base. The memory is kept when the CPU goes away and is initialised again
// when it returns.
constinit u8 tvec_base_done[NR_CPUS];
constinit u8 boot_done;

// Null while __mod_timer carries the timer from one base to another.
inline tvec_base* timer_base(const timer_list* t) {
    return reinterpret_cast<tvec_base*>(read_once(t->base_flags) & ~WHEEL_FLAG_MASK);
}
inline unsigned long timer_flags(const timer_list* t) { return t->base_flags & WHEEL_FLAG_MASK; }
inline void set_timer_base(timer_list* t, tvec_base* b) {
    write_once(t->base_flags, reinterpret_cast<unsigned long>(b) | timer_flags(t));
}

// The distance chooses the level, the absolute expiry the slot. With the wheel at 1000, expiry
// 1300 is 300 away and goes to level2 slot 1300 >> 8 = 5. At jiffy 1280 that slot cascades, and
// the timer, now 20 away, lands in level1 slot 1300 & 255 = 20. The unsigned difference survives a
// wrap of jiffies. The count is left to the caller.
void __internal_add_timer(tvec_base* base, timer_list* timer) {
    unsigned long expires = timer->expiry;
    unsigned long idx = expires - base->wheel_jiffies;
    list_link* vec;
    if (idx < TVR_SIZE) {
        vec = base->level1 + (expires & TVR_MASK);
    } else if (idx < 1ul << (TVR_BITS + TVN_BITS)) {
        vec = base->level2 + ((expires >> TVR_BITS) & TVN_MASK);
    } else if (idx < 1ul << (TVR_BITS + 2 * TVN_BITS)) {
        vec = base->level3 + ((expires >> (TVR_BITS + TVN_BITS)) & TVN_MASK);
    } else if (idx < 1ul << (TVR_BITS + 3 * TVN_BITS)) {
        vec = base->level4 + ((expires >> (TVR_BITS + 2 * TVN_BITS)) & TVN_MASK);
    } else if (static_cast<long>(idx) < 0) {
        // Already due, or 2^31 jiffies away: run it at the next jiffy.
        vec = base->level1 + (base->wheel_jiffies & TVR_MASK);
    } else {
        vec = base->level5 + ((expires >> (TVR_BITS + 3 * TVN_BITS)) & TVN_MASK);
    }
    // Added at the tail and run from the head, so timers sharing a slot run in the order they
    // entered it.
    list_add_tail(&timer->link, vec);
}

void internal_add_timer(tvec_base* base, timer_list* timer) {
    // An empty base skips the idle jiffies.
    if (!base->timer_count) base->wheel_jiffies = jiffies;
    // Hashed after wheel_jiffies has caught up: measured from a stale jiffy, the distance would
    // come out too long and choose too coarse a level.
    __internal_add_timer(base, timer);
    base->timer_count++;
}

// With clear_pending false, next stays set and the timer still looks pending to those who test it
// without the lock. A del_timer in the middle of a move would otherwise see it idle and leave it
// to be queued again. The caller adjusts timer_count.
void detach_timer(timer_list* timer, bool clear_pending) {
    list_link* e = &timer->link;
    __list_del(e->prev, e->next);
    if (clear_pending) e->next = nullptr;
    e->prev = reinterpret_cast<list_link*>(LIST_POISON_PREV);
}

// The caller holds the lock of the timer's own base. Returns 1 if the timer was queued, else 0
// with nothing changed.
int detach_if_pending(timer_list* timer, tvec_base* base, bool clear_pending) {
    if (!timer_pending(timer)) return 0;
    detach_timer(timer, clear_pending);
    if (!--base->timer_count) base->wheel_jiffies = jiffies;
    return 1;
}

// Returns the timer's base locked, with interrupts off. The timer may change base between the read
// and the lock, so the word is compared again under the lock. A null base means a move is under
// way: spin until the new one is written.
tvec_base* lock_timer_base(timer_list* timer, unsigned long* flags) {
    for (;;) {
        unsigned long prelock = read_once(timer->base_flags);
        auto* base = reinterpret_cast<tvec_base*>(prelock & ~WHEEL_FLAG_MASK);
        if (base) {
            spin_lock_irqsave(&base->base_lock, *flags);
            if (read_once(timer->base_flags) == prelock) return base;
            spin_unlock_irqrestore(&base->base_lock, *flags);
        }
        barrier();
    }
}

// Puts the expiry off within its slack to the roundest jiffy there, so that nearby timers expire
// together. A negative slack means 1/256 of the delay. At jiffies 10000, expiry 11000 has a limit
// of 11000 + (1000 >> 8) = 11003; they differ first in bit 1, and clearing the bits below it in
// the limit gives 11002.
unsigned long apply_slack(timer_list* timer, unsigned long expires) {
    unsigned long expires_limit;
    if (timer->slack >= 0) {
        expires_limit = expires + timer->slack;
    } else {
        long delta = static_cast<long>(expires - jiffies);
        if (delta < 256) return expires;
        expires_limit = expires + (delta >> 8);
    }
    unsigned long mask = expires ^ expires_limit;
    // A slack of 0 makes both equal, and ilog2 has no answer for zero.
    if (!mask) return expires;
    unsigned bit = ilog2(mask);
    return expires_limit & ~((1ul << bit) - 1);
}

enum class pending_only : bool { no, yes };

// Returns 1 if the timer was pending, 0 if not. With pending_only::yes an idle timer is left as it
// is.
int __mod_timer(timer_list* timer, unsigned long expires, pending_only only_pending) {
    BUG_ON(!timer->callback);
    unsigned long flags;
    tvec_base* base = lock_timer_base(timer, &flags);
    int ret = detach_if_pending(timer, base, false);
    if (!ret && only_pending == pending_only::yes) {
        spin_unlock_irqrestore(&base->base_lock, flags);
        return 0;
    }
    tvec_base* new_base = tvec_bases[smp_processor_id()];
    // A timer whose callback runs stays where it is: it never runs on two
    // CPUs at once, and del_timer_sync finds it running there.
    if (base != new_base && base->running != timer) {
        // The null base keeps others spinning in lock_timer_base between the two locks. The old
        // lock is dropped before the new one is taken, so two CPUs moving timers in opposite
        // directions can't deadlock. Interrupts stay off throughout.
        write_once(timer->base_flags, timer_flags(timer));
        spin_unlock(&base->base_lock);
        base = new_base;
        spin_lock(&base->base_lock);
        set_timer_base(timer, base);
    }
    timer->expiry = expires;
    internal_add_timer(base, timer);
    spin_unlock_irqrestore(&base->base_lock, flags);
    return ret;
}

// Rehashes one coarse slot by the distance that remains. The timers stay on the base, so
// timer_count doesn't change. The index is returned so that run_wheel can tell when this level has
// wrapped to 0 and the next one is due.
int cascade(tvec_base* base, list_link* tv, unsigned index) {
    LIST_HEAD(tv_list);
    list_splice_init(tv + index, &tv_list);
    list_link *pos, *n;
    list_for_each_safe(pos, n, &tv_list) {
        timer_list* timer = list_entry(pos, timer_list, link);
        // A queued timer must name the base it is on, or del_timer would take the wrong lock.
        BUG_ON(timer_base(timer) != base);
        __internal_add_timer(base, timer);
    }
    return static_cast<int>(index);
}

// Level counts from 0 for level2 to 3 for level5: index_of(1280, 0) is 5.
inline unsigned index_of(unsigned long j, unsigned level) {
    return (j >> (TVR_BITS + level * TVN_BITS)) & TVN_MASK;
}

void call_timer_fn(timer_list*, void (*fn)(unsigned long), unsigned long data) {
    // A callback must leave the preempt count as it found it. A leak is reported once and undone,
    // so the walk can go on.
    u32 count = preempt_count();
    fn(data);
    if (count != preempt_count()) {
        WARN_ONCE(1, "timer: %pF preempt leak: %08x -> %08x\n", fn, count, preempt_count());
        current_thread_info()->preempt_count = count;
    }
}

// The wheel's walk up to jiffies, base locked with interrupts off.
[[gnu::noinline]] void run_wheel(tvec_base* base) {
    // jiffies is read anew on each pass, so ticks that arrive while callbacks run are caught up in
    // the same walk.
    while (time_after_eq(jiffies, base->wheel_jiffies)) {
        unsigned index = base->wheel_jiffies & TVR_MASK;
        // Every 256 jiffies a level2 slot comes due, and a coarser level follows when the finer
        // index is 0 too: at 16384 level2 slot 0 is cascaded, then level3 slot 1, and there it
        // stops. This must precede the splice below, since cascaded timers may be due in this very
        // jiffy.
        if (!index && !cascade(base, base->level2, index_of(base->wheel_jiffies, 0)) &&
            !cascade(base, base->level3, index_of(base->wheel_jiffies, 1)) &&
            !cascade(base, base->level4, index_of(base->wheel_jiffies, 2)))
            cascade(base, base->level5, index_of(base->wheel_jiffies, 3));
        ++base->wheel_jiffies;
        LIST_HEAD(work_list);
        // Emptied into a local list because callbacks run unlocked and may queue onto the same
        // slot: with the wheel already one further, a timer due 256 jiffies after this one is 255
        // away and hashes here again.
        list_splice_init(base->level1 + index, &work_list);
        // Taken from the head each time: while the lock is dropped, other CPUs may delete or move
        // timers still on this list, so a saved next pointer could go stale.
        while (!list_empty(&work_list)) {
            timer_list* timer = list_first_entry(&work_list, timer_list, link);
            // Copied out now, as the callback may free or re-arm its timer.
            auto fn = timer->callback;
            unsigned long data = timer->callback_data;
            bool irqsafe = timer->base_flags & WHEEL_IRQ_SAFE;
            // Set before the lock is dropped, so that try_to_del_timer_sync and __mod_timer see
            // the callback as running.
            base->running = timer;
            // Pending is cleared before the call, so the callback may itself use add_timer, which
            // insists on an idle timer.
            detach_if_pending(timer, base, true);
            // Callbacks marked WHEEL_IRQ_SAFE run with interrupts still off, the others with them
            // on.
            if (irqsafe) {
                spin_unlock(&base->base_lock);
                call_timer_fn(timer, fn, data);
                spin_lock(&base->base_lock);
            } else {
                spin_unlock_irq(&base->base_lock);
                call_timer_fn(timer, fn, data);
                spin_lock_irq(&base->base_lock);
            }
        }
    }
    base->running = nullptr;
    spin_unlock_irq(&base->base_lock);
}

// With the base locked: an empty base, or one jiffy whose slot is empty
// and that cascades nothing, only moves the wheel on. True when that was
// all there was to do.
inline bool move_wheel_quick(tvec_base* base) {
    // Slot index 0 is refused below because that is where run_wheel cascades.
    unsigned long now = jiffies, next = base->wheel_jiffies;
    unsigned index = next & TVR_MASK;
    if (!base->timer_count)
        base->wheel_jiffies = now;
    else if (now == next && index && list_empty(base->level1 + index))
        base->wheel_jiffies = next + 1;
    else
        return false;
    return true;
}

void __run_timers(tvec_base* base) {
    // The quick step takes the lock inline and sets up no frame.
    (void)arch_local_irq_save_inline();
    // The saved interrupt state is dropped: both ways out turn interrupts on, whatever they were
    // before.
    ticket_lock(&base->base_lock);
    if (!move_wheel_quick(base)) {
        // run_wheel itself releases the lock and enables interrupts, hence the bare return.
        run_wheel(base);
        return;
    }
    ticket_unlock(&base->base_lock);
    arch_local_irq_enable();
}

// The tick's share of the wheel, with interrupts off: the quick step is
// done here, and only a jiffy with timers to run or cascade (or one
// missed) is left to the soft interrupt. True when nothing is left.
inline bool tick_moves_wheel(tvec_base* base) {
    ticket_lock(&base->base_lock);
    bool done = move_wheel_quick(base);
    ticket_unlock(&base->base_lock);
    return done;
}

void run_timer_softirq(softirq_action*) {
    tvec_base* base = tvec_bases[smp_processor_id()];
    if (!hrtimer_hres_active_this_cpu()) hrtimer_run_pending();
    // A cheap test without the lock; the work behind it looks at jiffies again with the lock held.
    if (time_after_eq(jiffies, base->wheel_jiffies)) __run_timers(base);
}

// Rounds to whole seconds, shifted by 3 jiffies per CPU so that CPUs don't all wake at once. With
// HZ 100 and cpu 2, 1030 becomes 1036, rounds to 1100 and returns 1094. Less than a quarter second
// over rounds down unless force_up is set; force_up moves even an exact second on by HZ.
unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up) {
    unsigned long original = j;
    j += cpu * 3;
    unsigned long rem = j % HZ;
    if (rem < HZ / 4 && !force_up)
        j = j - rem;
    else
        j = j - rem + HZ;
    j -= cpu * 3;
    // Rounding may land in the past: at jiffies 1000 the same CPU's 1010 would become 994, so 1010
    // is returned unchanged.
    return time_is_after_jiffies(j) ? j : original;
}

}  // namespace

// Leaves the timer idle and tied to the current CPU's base. Callback, data and expiry are the
// caller's to set.
void init_timer_key(timer_list* timer, unsigned int flags, const char*, void*) {
    timer->link.next = nullptr;
    timer->base_flags = reinterpret_cast<unsigned long>(tvec_bases[smp_processor_id()]) | flags;
    timer->slack = -1;
}

// Used from the next mod_timer or add_timer on; a timer already queued keeps its expiry. A
// negative value brings back the automatic slack.
void set_timer_slack(timer_list* timer, int slack_jiffies) { timer->slack = slack_jiffies; }
EXPORT_SYMBOL(set_timer_slack);

int mod_timer(timer_list* timer, unsigned long expires) {
    expires = apply_slack(timer, expires);
    // Compared after the slack is applied, so frequent re-arming that rounds to the same jiffy
    // takes no lock.
    if (timer_pending(timer) && timer->expiry == expires) return 1;
    return __mod_timer(timer, expires, pending_only::no);
}

// Re-arms a queued timer without reviving one that was deleted. The expiry is taken exactly, with
// no slack.
int mod_timer_pending(timer_list* timer, unsigned long expires) {
    return __mod_timer(timer, expires, pending_only::yes);
}
EXPORT_SYMBOL(mod_timer_pending);

// Like mod_timer but without slack.
int mod_timer_pinned(timer_list* timer, unsigned long expires) {
    if (timer->expiry == expires && timer_pending(timer)) return 1;
    return __mod_timer(timer, expires, pending_only::no);
}
EXPORT_SYMBOL(mod_timer_pinned);

// The caller has set expiry; it goes through mod_timer, so slack applies.
void add_timer(timer_list* timer) {
    BUG_ON(timer_pending(timer));
    mod_timer(timer, timer->expiry);
}
EXPORT_SYMBOL(add_timer);

// Queues on the given CPU's base at the exact expiry. The former base isn't locked, so the timer
// must be idle and nobody else may be arming it.
void add_timer_on(timer_list* timer, int cpu) {
    BUG_ON(timer_pending(timer) || !timer->callback);
    tvec_base* base = tvec_bases[cpu];
    unsigned long flags;
    spin_lock_irqsave(&base->base_lock, flags);
    set_timer_base(timer, base);
    internal_add_timer(base, timer);
    spin_unlock_irqrestore(&base->base_lock, flags);
}
EXPORT_SYMBOL(add_timer_on);

// Doesn't wait for a callback already running. The first test avoids the lock for an idle timer;
// detach_if_pending decides again under it.
int del_timer(timer_list* timer) {
    if (!timer_pending(timer)) return 0;
    unsigned long flags;
    tvec_base* base = lock_timer_base(timer, &flags);
    int ret = detach_if_pending(timer, base, true);
    spin_unlock_irqrestore(&base->base_lock, flags);
    return ret;
}
EXPORT_SYMBOL(del_timer);

// Returns -1 while the callback runs and then changes nothing, even if the callback has queued the
// timer again.
int try_to_del_timer_sync(timer_list* timer) {
    unsigned long flags;
    tvec_base* base = lock_timer_base(timer, &flags);
    int ret = base->running == timer ? -1 : detach_if_pending(timer, base, true);
    spin_unlock_irqrestore(&base->base_lock, flags);
    return ret;
}
EXPORT_SYMBOL(try_to_del_timer_sync);

// On return the timer is off the wheel and its callback has finished. Calling it from that
// callback, or holding a lock the callback wants, spins forever.
int del_timer_sync(timer_list* timer) {
    // A hard interrupt may have interrupted the callback on this very CPU and would wait for it in
    // vain. WHEEL_IRQ_SAFE callbacks run with interrupts off, so that can't happen to them.
    WARN_ON(in_irq() && !(timer->base_flags & WHEEL_IRQ_SAFE));
    for (;;) {
        int ret = try_to_del_timer_sync(timer);
        if (ret >= 0) return ret;
        barrier();
    }
}

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }
unsigned long __round_jiffies_relative(unsigned long j, int cpu) {
    // Read once, so that the same value is added and taken off again even if a tick comes between.
    unsigned long j0 = jiffies;
    return round_jiffies_common(j + j0, cpu, false) - j0;
}
unsigned long round_jiffies(unsigned long j) { return round_jiffies_common(j, smp_processor_id(), false); }
unsigned long round_jiffies_relative(unsigned long j) {
    return __round_jiffies_relative(j, smp_processor_id());
}
// Rounding up gives no jiffy earlier than j, for work that may run late but not early.
unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu) {
    unsigned long j0 = jiffies;
    return round_jiffies_common(j + j0, cpu, true) - j0;
}
unsigned long round_jiffies_up(unsigned long j) { return round_jiffies_common(j, smp_processor_id(), true); }
unsigned long round_jiffies_up_relative(unsigned long j) {
    return __round_jiffies_up_relative(j, smp_processor_id());
}

// The tick's work, in its interrupt with interrupts off.
__tick_hot void update_process_times(int user_tick) {
    account_process_tick(current, user_tick);
    // In high-resolution mode the soft interrupt has only the wheel to
    // walk: a tick that finds nothing due there raises none.
    if (!hrtimer_hres_active_this_cpu()) {
        hrtimer_run_queues();
        // Raised on every tick here, since the soft interrupt also has to call hrtimer_run_pending
        // in this mode.
        raise_softirq_irqoff(TIMER_SOFTIRQ);
    } else if (!tick_moves_wheel(tvec_bases[smp_processor_id()])) {
        raise_softirq_irqoff(TIMER_SOFTIRQ);
    }
    rcu_check_callbacks(user_tick);
    if (in_irq()) irq_work_tick();
    scheduler_tick();
    run_posix_cpu_timers(current);
}

void run_local_timers() {
    hrtimer_run_queues();
    raise_softirq(TIMER_SOFTIRQ);
}

// Returns 0 or -ENOMEM. Serves both the boot CPU and each CPU about to come up.
int init_timers_cpu(int cpu) {
    if (!tvec_base_done[cpu]) {
        tvec_base* base;
        if (!boot_done) {
            base = &boot_tvec_bases;
            boot_done = 1;
        } else {
            base = static_cast<tvec_base*>(kzalloc(sizeof(tvec_base), GFP_KERNEL));
            if (!base) return -ENOMEM;
            // Set low bits would mix with the flags kept in base_flags.
            if (WARN_ON(reinterpret_cast<unsigned long>(base) & WHEEL_FLAG_MASK)) {
                kfree(base);
                return -ENOMEM;
            }
        }
        tvec_bases[cpu] = base;
        tvec_base_done[cpu] = 1;
    }
    // This forgets whatever is queued; for a returning CPU, migrate_timers has already emptied the
    // slots.
    tvec_base_init(tvec_bases[cpu]);
    return 0;
}

namespace {

// Both base locks are held. The old base's timer_count isn't lowered here; tvec_base_init zeroes
// it when the CPU comes up again.
void migrate_timer_list(tvec_base* new_base, list_link* head) {
    while (!list_empty(head)) {
        timer_list* timer = list_first_entry(head, timer_list, link);
        detach_timer(timer, false);
        set_timer_base(timer, new_base);
        internal_add_timer(new_base, timer);
    }
}

// A dead CPU's timers move to the CPU that runs the notifier, so none is
// lost; their expiries stay as they were.
void migrate_timers(int cpu) {
    BUG_ON(cpu_online(cpu));
    tvec_base* old_base = tvec_bases[cpu];
    tvec_base* new_base = tvec_bases[smp_processor_id()];
    // Two base locks are held at once here; the other paths hold one at a time, so this order
    // can't clash with theirs.
    spin_lock_irq(&new_base->base_lock);
    spin_lock(&old_base->base_lock);
    BUG_ON(old_base->running);
    for (auto& l : old_base->level1) migrate_timer_list(new_base, &l);
    for (unsigned i = 0; i < TVN_SIZE; i++) {
        migrate_timer_list(new_base, old_base->level2 + i);
        migrate_timer_list(new_base, old_base->level3 + i);
        migrate_timer_list(new_base, old_base->level4 + i);
        migrate_timer_list(new_base, old_base->level5 + i);
    }
    spin_unlock(&old_base->base_lock);
    spin_unlock_irq(&new_base->base_lock);
}

int timer_cpu_notify(notifier*, unsigned long action, void* hcpu) {
    int cpu = static_cast<int>(reinterpret_cast<unsigned long>(hcpu));
    // The mask makes CPU changes during suspend and resume count like ordinary ones.
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        // The error goes back through the notifier chain, so a CPU without a base isn't brought
        // up.
        if (int err = init_timers_cpu(cpu)) return notifier_from_errno(err);
        break;
    case CPU_DEAD:
        migrate_timers(cpu);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

constinit notifier timers_nb = {.notifier_call = timer_cpu_notify, .next = nullptr, .priority = 0};

void process_timeout(unsigned long data) { wake_up_process(reinterpret_cast<task_struct*>(data)); }

}  // namespace

void init_timers() {
    // Called directly for the boot CPU, which is already up when the notifier is registered.
    BUG_ON(init_timers_cpu(smp_processor_id()));
    register_cpu_notifier(&timers_nb);
    open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}

// The caller sets the task state first. Returns the jiffies left, or 0 once the time is up;
// MAX_SCHEDULE_TIMEOUT sleeps without a timer and returns itself.
long __sched schedule_timeout(long timeout) {
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        pr_err("schedule_timeout: wrong timeout value %lx\n", static_cast<unsigned long>(timeout));
        dump_stack();
        // The caller has already marked the task as sleeping; undo that, as it won't sleep.
        __set_current_state(TASK_RUNNING);
        return 0;
    }
    unsigned long expire = jiffies + timeout;
    timer_list timer;
    init_timer_key(&timer, 0, nullptr, nullptr);
    timer.callback = process_timeout;
    timer.callback_data = reinterpret_cast<unsigned long>(current);
    timer.expiry = expire;
    // Armed directly: no slack, and a fresh timer has no expiry to match.
    ignore_result(__mod_timer(&timer, expire, pending_only::no));
    schedule();
    // The timer lives on this stack frame: it must be off the wheel, with its callback done,
    // before the function returns.
    del_timer_sync(&timer);
    // The signed difference survives a wrap: with expire 1100, waking at 1040 leaves 60, while
    // waking at 1103 gives -3 and returns 0.
    long left = static_cast<long>(expire - jiffies);
    return left < 0 ? 0 : left;
}

long __sched schedule_timeout_interruptible(long timeout) {
    __set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long __sched schedule_timeout_killable(long timeout) {
    __set_current_state(TASK_KILLABLE);
    return schedule_timeout(timeout);
}

long __sched schedule_timeout_uninterruptible(long timeout) {
    __set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}

// The extra jiffy: the current one is already partly over.
void msleep(unsigned int msecs) {
    unsigned long timeout = msecs_to_jiffies(msecs) + 1;
    while (timeout) timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int msecs) {
    unsigned long timeout = msecs_to_jiffies(msecs) + 1;
    while (timeout && !signal_pending(current)) timeout = schedule_timeout_interruptible(timeout);
    // Zero after a full sleep, otherwise the milliseconds left when a signal came.
    return jiffies_to_msecs(timeout);
}

// The timer may fire anywhere between the two bounds, which lets it share a wakeup with others.
// max_us must not be below min_us, as the difference is unsigned.
void usleep_range(unsigned long min_us, unsigned long max_us) {
    ktime_t expires = static_cast<u32>(min_us * NSEC_PER_USEC);
    __set_current_state(TASK_UNINTERRUPTIBLE);
    ignore_result(schedule_hrtimeout_range(&expires, static_cast<u32>((max_us - min_us) * NSEC_PER_USEC),
                                           MODE_RELATIVE));
}

// The header only declares tvec_base, so a test needs this to allocate one.
const size_t tvec_base_size = sizeof(tvec_base);

// Each slot head must point to itself; the null links of zeroed memory are no empty list.
void tvec_base_init(tvec_base* base) {
    spin_lock_init(&base->base_lock);
    for (auto& l : base->level1) INIT_LIST_HEAD(&l);
    list_link* const levels[] = {base->level2, base->level3, base->level4, base->level5};
    for (list_link* lv : levels)
        for (unsigned j = 0; j < TVN_SIZE; j++) INIT_LIST_HEAD(lv + j);
    base->running = nullptr;
    base->wheel_jiffies = jiffies;
    base->timer_count = 0;
}

// Takes no lock, so interrupts must be off. Timers set up earlier still name the old base until
// they are armed again.
tvec_base* tvec_base_swap(tvec_base* base) {
    tvec_base*& slot = tvec_bases[smp_processor_id()];
    tvec_base* old = slot;
    slot = base;
    return old;
}

void run_timers_this_cpu() {
    tvec_base* base = tvec_bases[smp_processor_id()];
    if (time_after_eq(jiffies, base->wheel_jiffies)) __run_timers(base);
}
