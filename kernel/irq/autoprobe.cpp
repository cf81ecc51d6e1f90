// Finding the line of a device whose interrupt number nobody configured:
// start every free line, let the device interrupt, and see which fired.
#include <ulvek/async.h>
#include <ulvek/delay.h>
#include <ulvek/export.h>
#include <ulvek/interrupt.h>
#include <ulvek/mutex.h>

#include "internals.h"

namespace {

// Held from probe_irq_on to its probe_irq_off or probe_irq_mask.
constinit DEFINE_MUTEX(probing_active);

bool probe_candidate(const irq_desc* desc) { return !desc->action && !(desc->settings & IRQ_NOPROBE); }

template <typename F>
void each_line_locked(bool down, F f) {
    for (unsigned int n = 0; n < NR_IRQS; n++) {
        unsigned int irq = down ? NR_IRQS - 1 - n : n;
        irq_desc* desc = irq_to_desc(irq);
        if (!desc) continue;
        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        f(irq, desc);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
    }
}

// Ends a probe: calls fired(irq) for each probed line that took an
// interrupt, shuts every probed line down again.
template <typename F>
void finish_probe(F fired) {
    each_line_locked(false, [&](unsigned int irq, irq_desc* desc) {
        if (!(desc->core_state & IRQS_AUTODETECT)) return;
        if (!(desc->core_state & IRQS_WAITING)) fired(irq);
        desc->core_state &= ~IRQS_AUTODETECT;
        irq_shutdown(desc);
    });
    mutex_unlock(&probing_active);
}

}  // namespace

unsigned long probe_irq_on() {
    async_synchronize_full();
    mutex_lock(&probing_active);
    // Lines with an interrupt long pending fire during the first wait and
    // are then left out.
    each_line_locked(true, [](unsigned int, irq_desc* desc) {
        if (!probe_candidate(desc)) return;
        const irq_chip* chip = desc->irq_data.chip;
        if (chip->irq_set_type) chip->irq_set_type(&desc->irq_data, IRQ_TRIGGER_PROBE);
        irq_startup(desc, false);
    });
    msleep(20);
    each_line_locked(true, [](unsigned int, irq_desc* desc) {
        if (!probe_candidate(desc)) return;
        desc->core_state |= IRQS_AUTODETECT | IRQS_WAITING;
        if (irq_startup(desc, false)) desc->core_state |= IRQS_PENDING;
    });
    msleep(100);
    unsigned long mask = 0;
    each_line_locked(false, [&](unsigned int irq, irq_desc* desc) {
        if (!(desc->core_state & IRQS_AUTODETECT)) return;
        if (!(desc->core_state & IRQS_WAITING)) {
            desc->core_state &= ~IRQS_AUTODETECT;
            irq_shutdown(desc);
        } else if (irq < 32) {
            mask |= 1ul << irq;
        }
    });
    return mask;
}
EXPORT_SYMBOL(probe_irq_on);

unsigned int probe_irq_mask(unsigned long val) {
    unsigned int fired = 0;
    finish_probe([&](unsigned int irq) {
        if (irq < 16) fired |= 1u << irq;
    });
    return fired & val;
}
EXPORT_SYMBOL(probe_irq_mask);

// The line that fired; 0 for none, minus the first one when several did.
int probe_irq_off(unsigned long) {
    int first = 0, count = 0;
    finish_probe([&](unsigned int irq) {
        if (!count++) first = static_cast<int>(irq);
    });
    return count > 1 ? -first : first;
}
EXPORT_SYMBOL(probe_irq_off);
