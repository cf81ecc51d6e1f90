// The text of /proc/interrupts and the /proc/irq tree: the default
// affinity, and one directory per configured line with its routing,
// routing hint, node and spurious-interrupt statistics, holding one empty
// directory per named handler.
#include <asm/uaccess.h>
#include <ulvek/bitmap.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/jiffies.h>
#include <ulvek/mutex.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>

#include "internals.h"

namespace {

// Turns interrupt state into text and takes routing masks back from user space. init_irq_proc has
// to create the root directory first, because register_irq_proc does nothing without it. A line's
// number travels as the data pointer of its proc files: a read passes it through irq_file_open
// into the seq_file and on to a show function, while a write takes it from the inode, copies the
// text in and hands it to a parser. The descriptor and the action each keep a pointer to their
// directory, and null there means they have none.
proc_dir_entry* root_irq_dir;
// Serialises making and removing a line's directory (two handlers of a
// shared line may be requested at once).
DEFINE_MUTEX(register_lock);

unsigned int pde_irq(const file* f) { return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(PDE_DATA(file_inode(f)))); }
unsigned int seq_irq(const seq_file* m) { return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(m->private_data)); }

int affinity_show(seq_file* m, void*) { return irq_affinity_proc_show(m, seq_irq(m), false); }
int affinity_list_show(seq_file* m, void*) { return irq_affinity_proc_show(m, seq_irq(m), true); }
int affinity_hint_show(seq_file* m, void*) { return irq_affinity_hint_proc_show(m, seq_irq(m)); }
int node_show(seq_file* m, void*) { return irq_node_proc_show(m, seq_irq(m)); }
int spurious_show(seq_file* m, void*) { return irq_spurious_proc_show(m, seq_irq(m)); }
int default_show(seq_file* m, void*) { return default_affinity_show(m); }

template <int (*Show)(seq_file*, void*)>
int irq_file_open(inode* i, file* f) {
    return single_open(f, Show, PDE_DATA(i));
}

// A mask or CPU list from user space, as text the parsers take; the CPU
// count keeps it short.
constexpr size_t mask_text_max = 64;

// Copies a written mask into buf (mask_text_max + 1 bytes) as a string.
int copy_mask_text(char* buf, const char* ubuf, size_t count) {
    // Checked before the copy: 64 bytes fill buf[0] to buf[63] and leave buf[64] for the
    // terminator, while 65 are refused. bitmap_parselist is given no length, so the terminator is
    // what ends its input.
    if (count > mask_text_max) return -EINVAL;
    if (copy_from_user(buf, ubuf, count)) return -EFAULT;
    buf[count] = '\0';
    return 0;
}

template <bool List>
ssize_t affinity_write(file* f, const char* ubuf, size_t count, loff_t*) {
    char buf[mask_text_max + 1];
    int err = copy_mask_text(buf, ubuf, count);
    return err ? err : irq_affinity_write(pde_irq(f), buf, count, List);
}

ssize_t default_write(file*, const char* ubuf, size_t count, loff_t*) {
    char buf[mask_text_max + 1];
    int err = copy_mask_text(buf, ubuf, count);
    return err ? err : default_affinity_write(buf, count);
}

// Each pair of functions gets its own static table, whose address line_files can keep. A file
// without a Write has a null .write, in step with its 0444 mode.
template <int (*Show)(seq_file*, void*), ssize_t (*Write)(file*, const char*, size_t, loff_t*) = nullptr>
constexpr file_operations irq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = Write,
    .open = irq_file_open<Show>,
    .release = single_release,
};

struct irq_file {
    const char* name;
    u16 mode;
    const file_operations* fops;
};

constexpr irq_file line_files[] = {
    {"smp_affinity", 0644, &irq_fops<affinity_show, affinity_write<false>>},
    {"affinity_hint", 0444, &irq_fops<affinity_hint_show>},
    {"smp_affinity_list", 0644, &irq_fops<affinity_list_show, affinity_write<true>>},
    {"node", 0444, &irq_fops<node_show>},
    {"spurious", 0444, &irq_fops<spurious_show>},
};

}  // namespace

void init_irq_proc() {
    root_irq_dir = proc_mkdir("irq", nullptr);
    if (!root_irq_dir) return;
    proc_create("default_smp_affinity", 0644, root_irq_dir, &irq_fops<default_show, default_write>);
    // Lines set up before the root directory existed were turned away by register_irq_proc and get
    // their directory here.
    for (unsigned int irq = 0; irq < NR_IRQS; irq++) {
        irq_desc* desc = irq_to_desc(irq);
        if (desc) register_irq_proc(irq, desc);
    }
}

void register_irq_proc(unsigned int irq, irq_desc* desc) {
    if (!root_irq_dir || desc->irq_data.chip == &no_irq_chip) return;
    mutex_guard g(&register_lock);
    if (desc->proc_dir) return;
    // Ten digits at most for a 32-bit number (4294967295) plus the terminator make 11 bytes.
    char name[12];
    snprintf(name, sizeof(name), "%u", irq);
    auto* dir = proc_mkdir(name, root_irq_dir);
    if (!dir) return;
    void* data = reinterpret_cast<void*>(static_cast<uintptr_t>(irq));
    for (const irq_file& f : line_files) proc_create_data(f.name, f.mode, dir, f.fops, data);
    // Set once the files are in place; register_handler_proc skips the line while this is null.
    desc->proc_dir = dir;
}

// Handlers must go through unregister_handler_proc first: the whole subtree is removed here, and
// an action still holding its proc_dir would later pass a stale entry to proc_remove.
void unregister_irq_proc(unsigned int irq, irq_desc* desc) {
    if (!root_irq_dir || !desc->proc_dir) return;
    mutex_guard g(&register_lock);
    char name[12];
    snprintf(name, sizeof(name), "%u", irq);
    ignore_result(remove_proc_subtree(name, root_irq_dir));
    desc->proc_dir = nullptr;
}

// One empty directory per handler name on the line; a second handler of
// the same name makes none.
void register_handler_proc(unsigned int irq, irqaction* action) {
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || !desc->proc_dir || action->proc_dir || !action->name) return;
    unsigned long flags;
    // The lock keeps the handler list still during the scan. The new action may already be on the
    // list, so it is not compared with itself.
    raw_spin_lock_irqsave(&desc->lock, flags);
    bool unique = true;
    for (irqaction* a = desc->action; a; a = a->next)
        if (a != action && a->name && !strcmp(a->name, action->name)) unique = false;
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    if (!unique) return;
    char name[128];
    snprintf(name, sizeof(name), "%s", action->name);
    // Done after the spinlock is released, since proc_mkdir allocates and may sleep. Names longer
    // than 127 characters have been cut to fit.
    action->proc_dir = proc_mkdir(name, static_cast<proc_dir_entry*>(desc->proc_dir));
}

void unregister_handler_proc(unsigned int, irqaction* action) {
    // Null for a handler that shares its name with an earlier one, so only the handler that made
    // the directory removes it.
    if (!action->proc_dir) return;
    proc_remove(static_cast<proc_dir_entry*>(action->proc_dir));
    action->proc_dir = nullptr;
}

int show_interrupts(seq_file* p, void* v) {
    int i = *static_cast<int*>(v);
    // Positions below NR_IRQS are line numbers, and NR_IRQS itself asks for the architecture's
    // closing rows.
    if (i > NR_IRQS) return 0;
    if (i == NR_IRQS) return arch_show_interrupts(p, 3);

    int prec = 3;
    // Widens the number column for large line counts: NR_IRQS of 160 keeps 3, while 2000 passes
    // the test once (1000 <= 2000) and gives 4.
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
    // ORing the counts gives nonzero if any online CPU took the interrupt. A line with neither a
    // handler nor a count is left out.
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
    // last_unhandled is the jiffies stamp itself in milliseconds, not the time passed since then.
    seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->event_count, desc->unhandled,
               jiffies_to_msecs(desc->last_unhandled));
    return 0;
}

// /proc/irq/N/smp_affinity (mask) and smp_affinity_list (list), read.
int irq_affinity_proc_show(seq_file* m, unsigned int irq, bool list) {
    irq_desc* desc = irq_to_desc(irq);
    const cpumask* mask = &desc->irq_data.affinity_mask;
    // CPUs 0, 2 and 3 read as "0,2-3" in the list form and as "d" in the mask form.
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
    // The descriptor holds only a pointer to the caller's mask, so the bits are copied under the
    // lock and printed after it is dropped. Without a hint the cleared mask prints as zero.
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
    // Returning the full count tells the writer that all of its text was consumed.
    return err ? err : static_cast<ssize_t>(count);
}

ssize_t default_affinity_write(const char* buf, size_t count) {
    cpumask mask;
    cpumask_clear(&mask);
    int err = bitmap_parse(buf, static_cast<unsigned int>(count), mask.bits, nr_cpu_ids);
    if (err) return err;
    // Unlike a single line, the default has nothing to fall back on, so a mask without an online
    // CPU is refused. A valid one replaces the global mask and re-routes no line here.
    if (!cpumask_intersects(&mask, cpu_online_mask)) return -EINVAL;
    cpumask_copy(&irq_default_affinity, &mask);
    return static_cast<ssize_t>(count);
}
