// The text of /proc/interrupts and of the /proc/irq files. The /proc file
// system is not there yet: the record functions print into a seq_file and
// the directories are made when it arrives.
#include <ulvek/jiffies.h>
#include <ulvek/seq_file.h>
#include <ulvek/smp.h>

#include "internals.h"

void init_irq_proc() {}
void register_irq_proc(unsigned int, irq_desc*) {}
void unregister_irq_proc(unsigned int, irq_desc*) {}
void register_handler_proc(unsigned int, irqaction*) {}
void unregister_handler_proc(unsigned int, irqaction*) {}

int show_interrupts(seq_file* p, void* v) {
    int i = *static_cast<int*>(v);
    if (i > NR_IRQS) return 0;
    if (i == NR_IRQS) return arch_show_interrupts(p, 3);

    int prec = 3;
    for (int j = 1000; prec < 10 && j <= NR_IRQS; ++prec) j *= 10;
    unsigned int cpu;
    if (i == 0) {
        seq_printf(p, "%*s", prec + 8, "");
        for_each_cpu(cpu, cpu_online_mask) seq_printf(p, "CPU%-8d", cpu);
        seq_putc(p, '\n');
    }
    irq_desc* desc = irq_to_desc(i);
    if (!desc) return 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    unsigned int any_count = 0;
    for_each_cpu(cpu, cpu_online_mask) any_count |= kstat_irqs_cpu(i, cpu);
    irqaction* action = desc->action;
    if (action || any_count) {
        seq_printf(p, "%*d: ", prec, i);
        for_each_cpu(cpu, cpu_online_mask) seq_printf(p, "%10u ", kstat_irqs_cpu(i, cpu));
        const irq_chip* chip = desc->irq_data.chip;
        if (chip && chip->irq_print_chip)
            chip->irq_print_chip(&desc->irq_data, p);
        else if (chip)
            seq_printf(p, " %8s", chip->name ? chip->name : "-");
        else
            seq_printf(p, " %8s", "None");
        if (desc->irq_data.owner_domain) seq_printf(p, " %*d", prec, static_cast<int>(desc->irq_data.hw_number));
        if (desc->flow_name) seq_printf(p, "-%-8s", desc->flow_name);
        if (action) {
            seq_printf(p, "  %s", action->name);
            while ((action = action->next)) seq_printf(p, ", %s", action->name);
        }
        seq_putc(p, '\n');
    }
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    return 0;
}

int irq_spurious_proc_show(seq_file* m, unsigned int irq) {
    irq_desc* desc = irq_to_desc(irq);
    seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->event_count, desc->unhandled,
               jiffies_to_msecs(desc->last_unhandled));
    return 0;
}
