// Private to the interrupt core.
#pragma once

#include <ulvek/interrupt.h>
#include <ulvek/kernel_stat.h>
#include <ulvek/percpu.h>
#include <ulvek/smp.h>

static inline irq_desc* irq_get_desc_lock(unsigned int irq, unsigned long* flags, unsigned int check) {
    return __irq_get_desc_lock(irq, flags, false, check);
}
static inline void irq_put_desc_unlock(irq_desc* desc, unsigned long flags) {
    __irq_put_desc_unlock(desc, flags, false);
}
static inline irq_desc* irq_get_desc_buslock(unsigned int irq, unsigned long* flags, unsigned int check) {
    return __irq_get_desc_lock(irq, flags, true, check);
}
static inline void irq_put_desc_busunlock(irq_desc* desc, unsigned long flags) {
    __irq_put_desc_unlock(desc, flags, true);
}

static inline void chip_bus_lock(irq_desc* desc) {
    if (desc->irq_data.chip->irq_bus_lock) desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}
static inline void chip_bus_sync_unlock(irq_desc* desc) {
    if (desc->irq_data.chip->irq_bus_sync_unlock) desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

static inline void irqd_set(irq_desc* desc, u32 bits) { desc->irq_data.state |= bits; }
static inline void irqd_clear(irq_desc* desc, u32 bits) { desc->irq_data.state &= ~bits; }

// Interrupts per window of the spurious-interrupt check.
constexpr u32 SPURIOUS_WINDOW = 100000;

// note_interrupt's usual case taken inline: handled, on a line nobody
// polls, without the misrouting fix-up and within the window, it only
// counts (every tick comes here); false leaves the interrupt to it.
static inline bool note_handled_interrupt(irq_desc* desc, irqreturn_t res) {
    if (res != IRQ_RET_HANDLED || irqfixup || ((desc->core_state & IRQS_POLLING) | (desc->settings & IRQ_POLLED)) ||
        desc->event_count + 1 >= SPURIOUS_WINDOW)
        return false;
    desc->event_count++;
    return true;
}

// Counts an interrupt of this line on this CPU.
// The flow handlers' count, inline with the descriptor they hold (the
// tick counts every millisecond on each CPU).
static inline void kstat_incr_irqs_this_cpu(unsigned int, irq_desc* desc) {
    unsigned int cpu = smp_processor_id();
    desc->per_cpu_counts[cpu]++;
    per_cpu(kstat, cpu).irqs_sum++;
}

// Whether a flow handler may run the actions now (descriptor locked).
bool irq_may_run(irq_desc* desc);
void setup_affinity(irq_desc* desc, cpumask* mask);
void irq_thread_finalize_oneshot(irq_desc* desc, irqaction* action);
void wake_threads_waitq(irq_desc* desc);

// Interrupt threads (manage.cpp).
bool irq_thread_exiting(irqaction* action);
void irq_thread_wake(irqaction* action);
