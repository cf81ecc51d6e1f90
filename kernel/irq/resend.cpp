// Replaying an interrupt that arrived while its line could not run it.
//
// A level line asserts again by itself once unmasked. An edge is gone for
// good: when the chip cannot retrigger it, the core replays it in software
// from a tasklet, which runs the line's flow handler with interrupts off as
// if the edge had just come.
#include <ulvek/bitmap.h>
#include <ulvek/interrupt.h>

namespace {

constinit unsigned long irqs_resend[BITS_TO_LONGS(NR_IRQS)];

void resend_irqs(unsigned long) {
    for (;;) {
        unsigned long flags;
        local_irq_save(flags);
        unsigned int irq = find_first_bit(irqs_resend, NR_IRQS);
        if (irq >= NR_IRQS) {
            local_irq_restore(flags);
            return;
        }
        clear_bit(irq, irqs_resend);
        irq_desc* desc = irq_to_desc(irq);
        if (desc->action) desc->handle_irq(irq, desc);  // its handlers may be gone meanwhile
        local_irq_restore(flags);
    }
}

constinit tasklet_struct resend_tasklet = {nullptr, 0, ATOMIC_INIT(0), resend_irqs, 0};

}  // namespace

void check_irq_resend(irq_desc* desc, unsigned int irq) {
    if (desc->settings & IRQ_LEVEL) {
        desc->core_state &= ~IRQS_PENDING;
        return;
    }
    if ((desc->core_state & (IRQS_PENDING | IRQS_REPLAY)) != IRQS_PENDING) return;
    desc->core_state = (desc->core_state & ~IRQS_PENDING) | IRQS_REPLAY;
    const irq_chip* chip = desc->irq_data.chip;
    if (chip->irq_retrigger && chip->irq_retrigger(&desc->irq_data)) return;
    set_bit(irq, irqs_resend);
    tasklet_schedule(&resend_tasklet);
}
