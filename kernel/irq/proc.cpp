// The text of /proc/interrupts and of the /proc/irq files. The /proc file
// system is not there yet: the record functions print into a seq_file and
// the directories are made when it arrives.
#include <ulvek/bitmap.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/seq_file.h>
#include <ulvek/smp.h>

#include "internals.h"

// Filled by the interrupt layer once /proc exists: it makes the directories.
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

// /proc/irq/N/smp_affinity (mask) and smp_affinity_list (list), read.
int irq_affinity_proc_show(seq_file* m, unsigned int irq, bool list) {
    irq_desc* desc = irq_to_desc(irq);
    const cpumask* mask = &desc->irq_data.affinity_mask;
    if (list)
        seq_printf(m, "%*pbl\n", static_cast<int>(nr_cpu_ids), mask->bits);
    else
        seq_printf(m, "%*pb\n", static_cast<int>(nr_cpu_ids), mask->bits);
    return 0;
}

int irq_affinity_hint_proc_show(seq_file* m, unsigned int irq) {
    irq_desc* desc = irq_to_desc(irq);
    cpumask mask;
    cpumask_clear(&mask);
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    if (desc->affinity_hint) cpumask_copy(&mask, desc->affinity_hint);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    seq_printf(m, "%*pb\n", static_cast<int>(nr_cpu_ids), mask.bits);
    return 0;
}

int irq_node_proc_show(seq_file* m, unsigned int irq) {
    seq_printf(m, "%d\n", irq_to_desc(irq)->irq_data.numa_node);
    return 0;
}

int default_affinity_show(seq_file* m) {
    seq_printf(m, "%*pb\n", static_cast<int>(nr_cpu_ids), irq_default_affinity.bits);
    return 0;
}

// Writes to smp_affinity / smp_affinity_list (text already in the kernel).
ssize_t irq_affinity_write(unsigned int irq, const char* buf, size_t count, bool list) {
    if (!irq_can_set_affinity(irq)) return -EIO;
    cpumask mask;
    cpumask_clear(&mask);
    int err = list ? bitmap_parselist(buf, mask.bits, nr_cpu_ids)
                   : bitmap_parse(buf, static_cast<unsigned int>(count), mask.bits, nr_cpu_ids);
    if (err) return err;
    // A mask without an online CPU gives the line its default routing back.
    if (!cpumask_intersects(&mask, cpu_online_mask))
        err = irq_select_affinity_usr(irq, &mask);
    else
        err = __irq_set_affinity(irq, &mask, false);
    return err ? err : static_cast<ssize_t>(count);
}

ssize_t default_affinity_write(const char* buf, size_t count) {
    cpumask mask;
    cpumask_clear(&mask);
    int err = bitmap_parse(buf, static_cast<unsigned int>(count), mask.bits, nr_cpu_ids);
    if (err) return err;
    if (!cpumask_intersects(&mask, cpu_online_mask)) return -EINVAL;
    cpumask_copy(&irq_default_affinity, &mask);
    return static_cast<ssize_t>(count);
}
