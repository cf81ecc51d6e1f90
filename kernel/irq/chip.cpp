// Chip operations as the core applies them, the setters that configure a
// line, and the flow handlers run on each interrupt.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/percpu.h>
#include <ulvek/smp.h>

#include "internals.h"

int irq_set_chip(unsigned int irq, const irq_chip* chip) {
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc) return -EINVAL;
    desc->irq_data.chip = chip ? chip : &no_irq_chip;
    irq_put_desc_unlock(desc, flags);
    irq_mark_irq(irq);
    return 0;
}

int irq_set_irq_type(unsigned int irq, unsigned int type) {
    unsigned long flags;
    irq_desc* desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc) return -EINVAL;
    int ret = __irq_set_trigger(desc, irq, type & IRQ_TRIGGER_MASK);
    irq_put_desc_busunlock(desc, flags);
    return ret;
}

int irq_set_handler_data(unsigned int irq, void* data) {
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc) return -EINVAL;
    desc->irq_data.flow_data = data;
    irq_put_desc_unlock(desc, flags);
    return 0;
}

int irq_set_chip_data(unsigned int irq, void* data) {
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc) return -EINVAL;
    desc->irq_data.chip_private = data;
    irq_put_desc_unlock(desc, flags);
    return 0;
}

// The MSI record keeps the first number of its block at its start.
int irq_set_msi_desc_off(unsigned int base, unsigned int offset, void* entry) {
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(base + offset, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc) return -EINVAL;
    desc->irq_data.msi = entry;
    if (entry && !offset) *static_cast<unsigned int*>(entry) = base;
    irq_put_desc_unlock(desc, flags);
    return 0;
}
int irq_set_msi_desc(unsigned int irq, void* entry) { return irq_set_msi_desc_off(irq, 0, entry); }

void irq_modify_status(unsigned int irq, u32 clear, u32 set) {
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc) return;
    desc->settings = (desc->settings & ~(clear & IRQ_MODIFIABLE)) | (set & IRQ_MODIFIABLE);
    u32 st = desc->irq_data.state & ~(IRQ_STATE_TRIGGER | IRQ_STATE_NO_BALANCE | IRQ_STATE_PER_CPU |
                                      IRQ_STATE_LEVEL | IRQ_STATE_MOVE_IN_PROCESS);
    if (desc->settings & IRQ_NOBALANCE) st |= IRQ_STATE_NO_BALANCE;
    if (desc->settings & IRQ_PER_CPU) st |= IRQ_STATE_PER_CPU;
    if (desc->settings & IRQ_MOVE_IN_PROCESS) st |= IRQ_STATE_MOVE_IN_PROCESS;
    if (desc->settings & IRQ_LEVEL) st |= IRQ_STATE_LEVEL;
    st |= desc->settings & IRQ_TRIGGER_MASK;
    desc->irq_data.state = st;
    irq_put_desc_unlock(desc, flags);
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handler, int is_chained, const char* name) {
    unsigned long flags;
    irq_desc* desc = irq_get_desc_buslock(irq, &flags, 0);
    if (!desc) return;
    if (!handler) {
        handler = handle_bad_irq;
    } else if (WARN_ON(desc->irq_data.chip == &no_irq_chip)) {
        irq_put_desc_busunlock(desc, flags);
        return;
    }
    if (handler == handle_bad_irq) {
        if (desc->irq_data.chip != &no_irq_chip) mask_ack_irq(desc);
        irqd_set(desc, IRQ_STATE_DISABLED);
        desc->depth = 1;
    }
    desc->handle_irq = handler;
    desc->flow_name = name;
    if (handler != handle_bad_irq && is_chained) {
        desc->settings |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
        irq_startup(desc, true);
    }
    irq_put_desc_busunlock(desc, flags);
}

void irq_set_chip_and_handler_name(unsigned int irq, const irq_chip* chip, irq_flow_handler_t handler,
                                   const char* name) {
    irq_set_chip(irq, chip);
    __irq_set_handler(irq, handler, 0, name);
}

int irq_startup(irq_desc* desc, bool resend) {
    int ret = 0;
    irqd_clear(desc, IRQ_STATE_DISABLED);
    desc->depth = 0;
    const irq_chip* chip = desc->irq_data.chip;
    if (chip->irq_startup) {
        ret = static_cast<int>(chip->irq_startup(&desc->irq_data));
        irqd_clear(desc, IRQ_STATE_MASKED);
    } else {
        irq_enable(desc);
    }
    if (resend) check_irq_resend(desc, desc->irq_data.number);
    return ret;
}

void irq_shutdown(irq_desc* desc) {
    irqd_set(desc, IRQ_STATE_DISABLED);
    desc->depth = 1;
    const irq_chip* chip = desc->irq_data.chip;
    if (chip->irq_shutdown)
        chip->irq_shutdown(&desc->irq_data);
    else if (chip->irq_disable)
        chip->irq_disable(&desc->irq_data);
    else
        chip->irq_mask(&desc->irq_data);
    irqd_set(desc, IRQ_STATE_MASKED);
}

void irq_enable(irq_desc* desc) {
    irqd_clear(desc, IRQ_STATE_DISABLED);
    const irq_chip* chip = desc->irq_data.chip;
    if (chip->irq_enable)
        chip->irq_enable(&desc->irq_data);
    else
        chip->irq_unmask(&desc->irq_data);
    irqd_clear(desc, IRQ_STATE_MASKED);
}

// Without a disable operation the line stays unmasked until its next
// interrupt, which the flow handler then masks.
void irq_disable(irq_desc* desc) {
    irqd_set(desc, IRQ_STATE_DISABLED);
    const irq_chip* chip = desc->irq_data.chip;
    if (chip->irq_disable) {
        chip->irq_disable(&desc->irq_data);
        irqd_set(desc, IRQ_STATE_MASKED);
    }
}

void irq_percpu_enable(irq_desc* desc, unsigned int cpu) {
    const irq_chip* chip = desc->irq_data.chip;
    if (chip->irq_enable)
        chip->irq_enable(&desc->irq_data);
    else
        chip->irq_unmask(&desc->irq_data);
    cpumask_set_cpu(cpu, desc->enabled_cpus);
}

void irq_percpu_disable(irq_desc* desc, unsigned int cpu) {
    const irq_chip* chip = desc->irq_data.chip;
    if (chip->irq_disable)
        chip->irq_disable(&desc->irq_data);
    else
        chip->irq_mask(&desc->irq_data);
    cpumask_clear_cpu(cpu, desc->enabled_cpus);
}

void mask_ack_irq(irq_desc* desc) {
    const irq_chip* chip = desc->irq_data.chip;
    if (chip->irq_mask_ack) {
        chip->irq_mask_ack(&desc->irq_data);
    } else {
        chip->irq_mask(&desc->irq_data);
        if (chip->irq_ack) chip->irq_ack(&desc->irq_data);
    }
    irqd_set(desc, IRQ_STATE_MASKED);
}

void mask_irq(irq_desc* desc) {
    const irq_chip* chip = desc->irq_data.chip;
    if (chip->irq_mask) {
        chip->irq_mask(&desc->irq_data);
        irqd_set(desc, IRQ_STATE_MASKED);
    }
}

void unmask_irq(irq_desc* desc) {
    const irq_chip* chip = desc->irq_data.chip;
    if (chip->irq_unmask) {
        chip->irq_unmask(&desc->irq_data);
        irqd_clear(desc, IRQ_STATE_MASKED);
    }
}

void unmask_threaded_irq(irq_desc* desc) {
    const irq_chip* chip = desc->irq_data.chip;
    if (chip->flags & CHIP_EOI_THREADED) chip->irq_eoi(&desc->irq_data);
    unmask_irq(desc);
}

namespace {
void cpu_online_offline(bool online) {
    for (unsigned int irq = irq_get_next_irq(0); irq < NR_IRQS; irq = irq_get_next_irq(irq + 1)) {
        irq_desc* desc = irq_to_desc(irq);
        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        const irq_chip* chip = desc->irq_data.chip;
        auto op = online ? chip->irq_cpu_online : chip->irq_cpu_offline;
        if (op && (!(chip->flags & CHIP_ONOFFLINE_ENABLED) || !irqd_irq_disabled(&desc->irq_data)))
            op(&desc->irq_data);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
    }
}
}  // namespace

void irq_cpu_online() { cpu_online_offline(true); }
void irq_cpu_offline() { cpu_online_offline(false); }

int irq_chip_compose_msi_msg(irq_data* data, msi_msg* msg) {
    if (!data->chip || !data->chip->irq_compose_msi_msg) return -ENOSYS;
    data->chip->irq_compose_msi_msg(data, msg);
    return 0;
}

bool irq_may_run(irq_desc* desc) {
    if (!(desc->irq_data.state & (IRQ_STATE_IN_PROGRESS | IRQ_STATE_WAKEUP_ARMED))) return true;
    if (irq_pm_check_wakeup(desc)) return false;
    return (desc->core_state & IRQS_POLLING) && irq_wait_for_poll(desc);
}

namespace {
inline bool cannot_run(irq_desc* desc) { return !desc->action || irqd_irq_disabled(&desc->irq_data); }
}  // namespace

void handle_simple_irq(unsigned int irq, irq_desc* desc) {
    raw_spin_lock(&desc->lock);
    if (irq_may_run(desc)) {
        desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
        kstat_incr_irqs_this_cpu(irq, desc);
        if (cannot_run(desc))
            desc->core_state |= IRQS_PENDING;
        else
            handle_irq_event(desc);
    }
    raw_spin_unlock(&desc->lock);
}

void handle_level_irq(unsigned int irq, irq_desc* desc) {
    raw_spin_lock(&desc->lock);
    mask_ack_irq(desc);
    if (!irq_may_run(desc)) goto out;
    desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
    kstat_incr_irqs_this_cpu(irq, desc);
    if (cannot_run(desc)) {
        desc->core_state |= IRQS_PENDING;
        goto out;
    }
    handle_irq_event(desc);
    // A one-shot line stays masked until its threads are done.
    if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) &&
        !desc->oneshot_pending_mask)
        unmask_irq(desc);
out:
    raw_spin_unlock(&desc->lock);
}

void handle_fasteoi_irq(unsigned int irq, irq_desc* desc) {
    const irq_chip* chip = desc->irq_data.chip;
    raw_spin_lock(&desc->lock);
    if (!irq_may_run(desc)) goto out;
    desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
    kstat_incr_irqs_this_cpu(irq, desc);
    if (cannot_run(desc)) {
        desc->core_state |= IRQS_PENDING;
        mask_irq(desc);
        goto out;
    }
    if (desc->core_state & IRQS_ONE_SHOT) mask_irq(desc);
    handle_irq_event(desc);
    if (!(desc->core_state & IRQS_ONE_SHOT)) {
        chip->irq_eoi(&desc->irq_data);
    } else if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) &&
               !desc->oneshot_pending_mask) {
        chip->irq_eoi(&desc->irq_data);
        unmask_irq(desc);
    } else if (!(chip->flags & CHIP_EOI_THREADED)) {
        chip->irq_eoi(&desc->irq_data);
    }
    raw_spin_unlock(&desc->lock);
    return;
out:
    if (!(chip->flags & CHIP_EOI_IF_HANDLED)) chip->irq_eoi(&desc->irq_data);
    raw_spin_unlock(&desc->lock);
}

void handle_edge_irq(unsigned int irq, irq_desc* desc) {
    raw_spin_lock(&desc->lock);
    desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
    if (!irq_may_run(desc) || cannot_run(desc)) {
        desc->core_state |= IRQS_PENDING;
        mask_ack_irq(desc);
        raw_spin_unlock(&desc->lock);
        return;
    }
    kstat_incr_irqs_this_cpu(irq, desc);
    desc->irq_data.chip->irq_ack(&desc->irq_data);
    do {
        if (!desc->action) {
            mask_irq(desc);
            break;
        }
        // An edge that came in meanwhile masked the line: serve it too.
        if ((desc->core_state & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data) &&
            irqd_irq_masked(&desc->irq_data))
            unmask_irq(desc);
        handle_irq_event(desc);
    } while ((desc->core_state & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data));
    raw_spin_unlock(&desc->lock);
}

// A per-CPU line only ever arrives on its own CPU: no lock, no state.
void handle_percpu_irq(unsigned int irq, irq_desc* desc) {
    const irq_chip* chip = desc->irq_data.chip;
    kstat_incr_irqs_this_cpu(irq, desc);
    if (chip->irq_ack) chip->irq_ack(&desc->irq_data);
    handle_irq_event_percpu(desc, desc->action);
    if (chip->irq_eoi) chip->irq_eoi(&desc->irq_data);
}

void handle_percpu_devid_irq(unsigned int irq, irq_desc* desc) {
    const irq_chip* chip = desc->irq_data.chip;
    irqaction* action = desc->action;
    void* cookie = per_cpu_ptr(static_cast<char*>(action->per_cpu_cookie), smp_processor_id());
    kstat_incr_irqs_this_cpu(irq, desc);
    if (chip->irq_ack) chip->irq_ack(&desc->irq_data);
    action->handler(static_cast<int>(irq), cookie);
    if (chip->irq_eoi) chip->irq_eoi(&desc->irq_data);
}

void handle_nested_irq(unsigned int irq) {
    irq_desc* desc = irq_to_desc(irq);
    spin_lock_irq(&desc->lock);
    desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
    kstat_incr_irqs_this_cpu(irq, desc);
    irqaction* action = desc->action;
    if (!action || irqd_irq_disabled(&desc->irq_data)) {
        desc->core_state |= IRQS_PENDING;
        spin_unlock_irq(&desc->lock);
        return;
    }
    irqd_set(desc, IRQ_STATE_IN_PROGRESS);
    spin_unlock_irq(&desc->lock);
    irqreturn_t ret = action->thread_function(static_cast<int>(action->number), action->cookie);
    if (!noirqdebug) note_interrupt(irq, desc, ret);
    spin_lock_irq(&desc->lock);
    irqd_clear(desc, IRQ_STATE_IN_PROGRESS);
    spin_unlock_irq(&desc->lock);
}
