// /proc/softirqs: each soft interrupt's count on every possible CPU.
#include <ulvek/cpumask.h>
#include <ulvek/init.h>
#include <ulvek/interrupt.h>
#include <ulvek/kernel_stat.h>

#include "internal.h"

namespace {

int show_softirqs(seq_file* m, void*) {
    unsigned cpu;
    // The 20 blanks line the headings up with the counts. A row is a 13-character label plus 11
    // per CPU, so the first count ends at column 24, as does "CPU0" after 20 blanks. Both advance
    // by 11.
    seq_puts(m, "                    ");
    for_each_possible_cpu(cpu) seq_printf(m, "CPU%-8d", cpu);
    seq_putc(m, '\n');
    for (unsigned i = 0; i < NR_SOFTIRQS; ++i) {
        seq_printf(m, "%12s:", softirq_to_name[i]);
        for_each_possible_cpu(cpu) seq_printf(m, " %10u", kstat_softirqs_cpu(i, static_cast<int>(cpu)));
        seq_putc(m, '\n');
    }
    return 0;
}

int __init proc_softirqs_init() {
    proc_create("softirqs", 0, nullptr, &single_show_file<show_softirqs>::fops);
    return 0;
}

}  // namespace

fs_initcall(proc_softirqs_init);
