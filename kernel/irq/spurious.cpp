// Spurious-interrupt detection: a line on which nearly every interrupt of
// a window is unhandled is disabled and polled by a timer from then on, so
// that other devices sharing it keep working. Optionally an unhandled
// interrupt makes the CPU try the handlers of other lines (misrouted
// interrupts).
#include <ulvek/moduleparam.h>
#include <ulvek/bug.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/smp.h>
#include <ulvek/timer.h>

#include "internals.h"

// Judges the result of each interrupt, switches off lines that stay unhandled and runs handlers on
// behalf of lines that cannot. Results enter through note_interrupt, which counts them per
// descriptor and closes a window after SPURIOUS_WINDOW of them. A stuck line is then disabled and
// flagged, and a timer starts that keeps calling its handlers. The timer and the misrouting search
// both go through try_one_irq, and a shared counter lets one of them scan at a time.
int irqfixup;
// 0 is off, 1 searches other lines after an unhandled interrupt, and 2 also does so after some
// handled ones. Mode 0644 lets the value change at run time.
module_param_prefixed(spurious, irqfixup, irqfixup, int, 0644);

namespace {

enum : u32 {
    // The test is strictly greater: in a window of 100000, 99901 unhandled interrupts switch the
    // line off and 99900 do not.
    SPURIOUS_STUCK = 99900,
    // Serves both as the polling period and as the longest gap across which unhandled interrupts
    // still add up.
    POLL_SPURIOUS_IRQ_INTERVAL = HZ / 10,
    BOGUS_REPORT_BUDGET = 100,
};
// Top bit of thread_handled_seen: a wake-only result is waiting for its verdict. The bits below
// hold the thread count last seen.
constexpr int SPURIOUS_DEFERRED = static_cast<int>(0x80000000u);

constinit atomic_t irq_poll_active = ATOMIC_INIT(0);
// Lets irq_wait_for_poll notice that it would be waiting for its own CPU.
constinit int irq_poll_cpu;
constinit int bogus_reports_left = BOGUS_REPORT_BUDGET;

constinit timer_list poll_spurious_irq_timer;

// Runs the handlers of one line on behalf of a poller.
bool try_one_irq(irq_desc* desc, bool force) {
    // Interrupts must be off on entry, because the lock is taken without saving flags. Only lines
    // whose first handler is shared are run, as such handlers expect calls their device did not
    // cause; force overrides the disabled state alone.
    bool handled = false;
    raw_spin_lock(&desc->lock);
    irqaction* action = desc->action;
    if ((desc->settings & (IRQ_PER_CPU | IRQ_NESTED | IRQ_POLLED)) ||
        (irqd_irq_disabled(&desc->irq_data) && !force) || !action || !(action->flags & IRQA_SHARED) ||
        (action->flags & IRQA_TIMER))
        goto out;
    if (irqd_irq_inprogress(&desc->irq_data)) {
        desc->core_state |= IRQS_PENDING;  // the running CPU serves it again
        goto out;
    }
    // While this is set note_interrupt returns at once, so polled passes do not count towards the
    // window.
    desc->core_state |= IRQS_POLLING;
    do {
        if (handle_irq_event(desc) == IRQ_RET_HANDLED) handled = true;
    } while ((desc->core_state & IRQS_PENDING) && desc->action);
    desc->core_state &= ~IRQS_POLLING;
out:
    raw_spin_unlock(&desc->lock);
    return handled;
}

bool misrouted_irq(unsigned int irq) {
    bool ok = false;
    // Only the caller that raises the counter from 0 to 1 scans; others skip the loop, return
    // false and still undo their increment.
    if (atomic_inc_return(&irq_poll_active) == 1) {
        irq_poll_cpu = smp_processor_id();
        for (unsigned int i = 1; i < NR_IRQS; i++) {
            if (i == irq) continue;
            if (try_one_irq(irq_to_desc(i), false)) ok = true;
        }
    }
    atomic_dec(&irq_poll_active);
    return ok;
}

void poll_spurious_irqs(unsigned long) {
    if (atomic_inc_return(&irq_poll_active) == 1) {
        irq_poll_cpu = smp_processor_id();
        for (unsigned int i = 1; i < NR_IRQS; i++) {
            irq_desc* desc = irq_to_desc(i);
            // An unlocked look passes over ordinary lines cheaply; try_one_irq takes the lock for
            // the rest.
            if (!(read_once(desc->core_state) & IRQS_SPURIOUS_OFF)) continue;
            local_irq_disable();
            try_one_irq(desc, true);
            local_irq_enable();
        }
    }
    atomic_dec(&irq_poll_active);
    // Rearmed even when no line is off, so once started the timer keeps running.
    mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

bool irq_ignore_unhandled(unsigned int irq, irqreturn_t ret) {
    if (!irqfixup) return true;
    if (ret == IRQ_RET_NONE) return false;
    // irqpoll: also poll on handled interrupts of line 0 and of lines that ask for it.
    if (irqfixup < 2) return true;
    if (!irq) return false;
    irqaction* a = irq_to_desc(irq)->action;
    return !(a && (a->flags & IRQA_POLL));
}

int __init spurious_timer_init() {
    // Only prepares the timer; end_spurious_window starts it.
    setup_timer(&poll_spurious_irq_timer, poll_spurious_irqs, 0);
    return 0;
}
early_initcall(spurious_timer_init);

int __init irqfixup_setup(char*) {
    irqfixup = 1;
    pr_warn("Misrouted IRQ fixup support enabled.\n");
    pr_warn("This may impact system performance.\n");
    return 1;
}
__setup("irqfixup", irqfixup_setup);

int __init irqpoll_setup(char*) {
    irqfixup = 2;
    pr_warn("Misrouted IRQ fixup and polling support enabled\n");
    pr_warn("This may significantly impact system performance\n");
    return 1;
}
__setup("irqpoll", irqpoll_setup);

}  // namespace

void __report_bad_irq(unsigned int irq, irq_desc* desc, irqreturn_t action_ret) {
    // The cast makes negative values large, so -1 becomes 0xffffffff and counts as bogus.
    if (static_cast<unsigned int>(action_ret) > (IRQ_RET_HANDLED | IRQ_WAKE_THREAD))
        printk(KERN_ERR "irq event %d: bogus return value %x\n", irq, action_ret);
    else
        printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
    dump_stack();
    printk(KERN_ERR "handlers:\n");
    unsigned long flags;
    // Taken here, so the caller must not hold desc->lock.
    raw_spin_lock_irqsave(&desc->lock, flags);
    for (irqaction* a = desc->action; a; a = a->next) {
        printk(KERN_ERR "[<%p>] %pf", a->handler, a->handler);
        if (a->thread_function) printk(KERN_CONT " threaded [<%p>] %pf", a->thread_function, a->thread_function);
        printk(KERN_CONT "\n");
    }
    raw_spin_unlock_irqrestore(&desc->lock, flags);
}

bool irq_wait_for_poll(irq_desc* desc) {
    if (WARN_ONCE(irq_poll_cpu == static_cast<int>(smp_processor_id()),
                  "irq poll in progress on cpu %d for irq %d\n", smp_processor_id(), desc->irq_data.number))
        return false;
    // Entered and left with desc->lock held. It is dropped while spinning so the poller can
    // finish, and the state is tested again under it because another pass may have begun. True
    // means the line is enabled and still has a handler.
    do {
        raw_spin_unlock(&desc->lock);
        while (irqd_irq_inprogress(&desc->irq_data)) barrier();
        raw_spin_lock(&desc->lock);
    } while (irqd_irq_inprogress(&desc->irq_data));
    return !irqd_irq_disabled(&desc->irq_data) && desc->action;
}

namespace {

// The end of a window of SPURIOUS_WINDOW interrupts: a line that went
// unhandled for most of them is switched off and polled instead.
[[gnu::noinline]] void end_spurious_window(unsigned int irq, irq_desc* desc, irqreturn_t action_ret) {
    desc->event_count = 0;
    if (desc->unhandled > SPURIOUS_STUCK) {
        __report_bad_irq(irq, desc, action_ret);
        printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
        desc->core_state |= IRQS_SPURIOUS_OFF;
        // Counts as one more disable, so a later enable has to balance it.
        desc->depth++;
        irq_disable(desc);
        mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
    }
    desc->unhandled = 0;
}

[[gnu::noinline]] void note_unusual_interrupt(unsigned int irq, irq_desc* desc, irqreturn_t action_ret) {
    if (static_cast<unsigned int>(action_ret) > (IRQ_RET_HANDLED | IRQ_WAKE_THREAD)) {
        // One budget for all lines, never refilled. Bogus results skip the window count too.
        if (bogus_reports_left > 0) {
            bogus_reports_left--;
            __report_bad_irq(irq, desc, action_ret);
        }
        return;
    }
    if (action_ret & IRQ_WAKE_THREAD) {
        if (action_ret == IRQ_WAKE_THREAD) {
            // Only a thread can handle it: judge at the next interrupt.
            if (!(desc->thread_handled_seen & SPURIOUS_DEFERRED)) {
                desc->thread_handled_seen |= SPURIOUS_DEFERRED;
                return;
            }
            // Both sides carry the deferred bit, so they differ only if the thread handled
            // something. From 0, the first wake stores 0x80000000; a count of 1 then gives
            // 0x80000001 and the verdict handled; a third wake with no progress matches and counts
            // as unhandled.
            int handled = atomic_read(&desc->thread_handled_count) | SPURIOUS_DEFERRED;
            if (handled != desc->thread_handled_seen) {
                action_ret = IRQ_RET_HANDLED;
                desc->thread_handled_seen = handled;
            } else {
                action_ret = IRQ_RET_NONE;
            }
        } else {
            // The primary handler dealt with this one itself, so the next wake-only result is
            // deferred afresh.
            desc->thread_handled_seen &= ~SPURIOUS_DEFERRED;
        }
    }
    if (action_ret == IRQ_RET_NONE) {
        // With HZ 1000, an unhandled interrupt 1000 jiffies after the last resets a count of 50 to
        // 1, and another right behind it makes 2.
        if (time_after(jiffies, desc->last_unhandled + POLL_SPURIOUS_IRQ_INTERVAL))
            desc->unhandled = 1;
        else
            desc->unhandled++;
        desc->last_unhandled = jiffies;
    }
    if (!irq_ignore_unhandled(irq, action_ret)) {
        bool ok = misrouted_irq(irq);
        // Another line's handler claimed the interrupt, so the increment just made is taken back.
        if (action_ret == IRQ_RET_NONE && ok) desc->unhandled--;
    }
    if (++desc->event_count >= SPURIOUS_WINDOW) end_spurious_window(irq, desc, action_ret);
}

}  // namespace

void note_interrupt(unsigned int irq, irq_desc* desc, irqreturn_t action_ret) {
    if ((desc->core_state & IRQS_POLLING) || (desc->settings & IRQ_POLLED)) return;
    // A handled interrupt without the misrouting fix-up only counts towards
    // the window (every tick comes here).
    if (likely(action_ret == IRQ_RET_HANDLED && !irqfixup)) {
        if (++desc->event_count >= SPURIOUS_WINDOW) end_spurious_window(irq, desc, action_ret);
        return;
    }
    note_unusual_interrupt(irq, desc, action_ret);
}
