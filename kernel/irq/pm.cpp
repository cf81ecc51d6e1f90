// Interrupt lines through system suspend: handlers' suspend wishes are
// counted per line, lines are disabled or armed as wake-up sources, and
// resume undoes it.
#include <ulvek/bug.h>
#include <ulvek/init.h>
#include <ulvek/pm.h>
#include <ulvek/syscore_ops.h>

#include "internals.h"

void irq_pm_install_action(irq_desc* desc, irqaction* action) {
    desc->action_count++;
    if (action->flags & IRQA_FORCE_RESUME) desc->force_resume_count++;
    WARN_ON_ONCE(desc->force_resume_count && desc->force_resume_count != desc->action_count);
    if (action->flags & IRQA_NO_SUSPEND)
        desc->no_suspend_count++;
    else if (action->flags & IRQA_COND_SUSPEND)
        desc->cond_suspend_count++;
    WARN_ON_ONCE(desc->no_suspend_count &&
                 (desc->no_suspend_count + desc->cond_suspend_count) != desc->action_count);
}

void irq_pm_remove_action(irq_desc* desc, irqaction* action) {
    desc->action_count--;
    if (action->flags & IRQA_FORCE_RESUME) desc->force_resume_count--;
    if (action->flags & IRQA_NO_SUSPEND)
        desc->no_suspend_count--;
    else if (action->flags & IRQA_COND_SUSPEND)
        desc->cond_suspend_count--;
}

// An armed wake-up line fired during suspend: keep it for resume, and
// tell the suspend core, which gives up the attempt.
bool irq_pm_check_wakeup(irq_desc* desc) {
    if (!(desc->irq_data.state & IRQ_STATE_WAKEUP_ARMED)) return false;
    irqd_clear(desc, IRQ_STATE_WAKEUP_ARMED);
    desc->core_state |= IRQS_SUSPEND | IRQS_PENDING;
    desc->depth++;
    irq_disable(desc);
    pm_system_wakeup();
    return true;
}

void suspend_device_irqs() {
    for (unsigned int irq = 0; irq < NR_IRQS; irq++) {
        irq_desc* desc = irq_to_desc(irq);
        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        bool sync = false;
        if (desc->action && !desc->no_suspend_count) {
            sync = true;
            if (desc->irq_data.state & IRQ_STATE_WAKEUP_SET) {
                irqd_set(desc, IRQ_STATE_WAKEUP_ARMED);
            } else {
                desc->core_state |= IRQS_SUSPEND;
                __disable_irq(desc, irq);
                if (desc->irq_data.chip->flags & CHIP_MASK_ON_SUSPEND) mask_irq(desc);
            }
        }
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        if (sync) synchronize_irq(irq);
    }
}

namespace {
void resume_irqs(bool early) {
    for (unsigned int irq = 0; irq < NR_IRQS; irq++) {
        irq_desc* desc = irq_to_desc(irq);
        if (early && !(desc->action && (desc->action->flags & IRQA_EARLY_RESUME))) continue;
        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        irqd_clear(desc, IRQ_STATE_WAKEUP_ARMED);
        if (desc->core_state & IRQS_SUSPEND) {
            desc->core_state &= ~IRQS_SUSPEND;
            __enable_irq(desc, irq);
        } else if (desc->force_resume_count) {
            desc->depth++;
            __enable_irq(desc, irq);
        }
        raw_spin_unlock_irqrestore(&desc->lock, flags);
    }
}
}  // namespace

void resume_device_irqs() { resume_irqs(false); }
extern "C" void irq_pm_syscore_resume() { resume_irqs(true); }

// Lines whose handlers ask for it come back in the system-core pass, with
// one CPU and interrupts still off, before the devices' resume.
namespace {
constinit syscore_ops irq_pm_syscore_ops = {.node = {}, .suspend = nullptr, .resume = irq_pm_syscore_resume, .shutdown = nullptr};

int __init irq_pm_init_ops() {
    register_syscore_ops(&irq_pm_syscore_ops);
    return 0;
}
}  // namespace
device_initcall(irq_pm_init_ops);
