// The per-action loop of a hard interrupt and the wake-up of interrupt
// threads.
#include <asm/irqflags.h>
#include <ulvek/bug.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>

#include "internals.h"

irqreturn_t no_action(int, void*) { return IRQ_RET_NONE; }

void __irq_wake_thread(irq_desc* desc, irqaction* action) {
    if (irq_thread_exiting(action)) return;
    if (test_and_set_bit(THREAD_RUN, &action->thread_state)) return;
    // Plain OR: the flow handler holds the descriptor lock, or the one-shot
    // line is masked and cannot fire.
    desc->oneshot_pending_mask |= action->oneshot_bit;
    atomic_inc(&desc->active_threads);
    irq_thread_wake(action);
}

namespace {

// The action asked for its thread: its flags count once the thread is woken.
[[gnu::noinline]] u32 wake_action_thread(irq_desc* desc, irqaction* action, unsigned int irq) {
    if (!action->thread_function) {
        if (!test_and_set_bit(THREAD_WARNED, &action->thread_state))
            pr_warn("IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.", irq,
                    action->name);
        return 0;
    }
    __irq_wake_thread(desc, action);
    return action->flags;
}

[[gnu::noinline, gnu::cold]] void handler_enabled_irqs(unsigned int irq, irqaction* action) {
    WARN_ONCE(true, "irq %u handler %pF enabled interrupts\n", irq, action->handler);
    local_irq_disable();
}

}  // namespace

namespace {

// The flags one action's outcome counts for the entropy pools.
inline u32 action_outcome_flags(irq_desc* desc, irqaction* action, unsigned int irq, irqreturn_t res) {
    if (unlikely(!irqs_disabled())) handler_enabled_irqs(irq, action);
    if (res == IRQ_RET_HANDLED) return action->flags;
    if (res == IRQ_WAKE_THREAD) return wake_action_thread(desc, action, irq);
    return 0;
}

// A line with one action (the tick's, every millisecond): no loop to keep
// registers for.
[[gnu::noinline]] __tick_hot irqreturn_t handle_one_action(irq_desc* desc, irqaction* action) {
    const unsigned int irq = desc->irq_data.number;
    const irqreturn_t res = action->handler(static_cast<int>(irq), action->cookie);
    add_interrupt_randomness(static_cast<int>(irq), static_cast<int>(action_outcome_flags(desc, action, irq, res)));
    if (!noirqdebug && !note_handled_interrupt(desc, res)) note_interrupt(irq, desc, res);
    return res;
}

// The rare outcomes are out of line, so the loop keeps few registers.
[[gnu::noinline]] irqreturn_t handle_actions(irq_desc* desc, irqaction* action) {
    int retval = IRQ_RET_NONE;
    unsigned int irq = desc->irq_data.number;
    u32 flags = 0;
    for (; action; action = action->next) {
        irqreturn_t res = action->handler(static_cast<int>(irq), action->cookie);
        flags |= action_outcome_flags(desc, action, irq, res);
        retval |= res;
    }
    // Interrupt timing feeds the entropy pools.
    add_interrupt_randomness(static_cast<int>(irq), static_cast<int>(flags));
    if (!noirqdebug) note_interrupt(irq, desc, static_cast<irqreturn_t>(retval));
    return static_cast<irqreturn_t>(retval);
}

}  // namespace

irqreturn_t handle_irq_event_percpu(irq_desc* desc, irqaction* action) {
    if (action && !action->next) return handle_one_action(desc, action);
    return handle_actions(desc, action);
}

// The per-CPU flow without the chip's ack and end, for a platform whose
// chip only masks the line at this CPU around handlers that run with
// interrupts off anyway (the tick comes here every millisecond: beside
// the action loop, the single-action test needs no call).
__tick_hot void handle_percpu_irq_unmasked(unsigned int irq, irq_desc* desc) {
    kstat_incr_irqs_this_cpu(irq, desc);
    handle_irq_event_percpu(desc, desc->action);
}

irqreturn_t handle_irq_event(irq_desc* desc) {
    irqaction* action = desc->action;
    desc->core_state &= ~IRQS_PENDING;
    irqd_set(desc, IRQ_STATE_IN_PROGRESS);
    raw_spin_unlock(&desc->lock);
    irqreturn_t ret = handle_irq_event_percpu(desc, action);
    raw_spin_lock(&desc->lock);
    irqd_clear(desc, IRQ_STATE_IN_PROGRESS);
    return ret;
}
