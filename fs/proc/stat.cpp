// /proc/stat: CPU time by kind, interrupt and soft-interrupt totals,
// context switches, boot time and process counts.
#include <ulvek/cpumask.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/interrupt.h>
#include <ulvek/irq.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel_cpustat.h>
#include <ulvek/kernel_stat.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/task_list.h>
#include <ulvek/timekeeping.h>

#include "internal.h"

namespace {

// The ten columns in the order the file shows them.
constexpr cpu_usage_stat kColumns[] = {CPUTIME_USER,    CPUTIME_NICE, CPUTIME_SYSTEM, CPUTIME_IDLE,
                                       CPUTIME_IOWAIT,  CPUTIME_IRQ,  CPUTIME_SOFTIRQ, CPUTIME_STEAL,
                                       CPUTIME_GUEST,   CPUTIME_GUEST_NICE};
// Taken from the table, so a column added there also resizes the arrays and loops below.
constexpr unsigned kNrColumns = sizeof(kColumns) / sizeof(kColumns[0]);

// Converts to clock ticks only while printing. The totals are thus added up in the finer raw unit
// and rounded once. v must hold kNrColumns values.
void print_columns(seq_file* p, const u64* v) {
    for (unsigned i = 0; i < kNrColumns; ++i)
        seq_printf(p, " %llu", static_cast<unsigned long long>(jiffies_64_to_clock_t(v[i])));
    seq_putc(p, '\n');
}

void cpu_columns(unsigned cpu, u64* v) {
    const cpustat_counters* c = kcpustat_cpu(cpu);
    // Reorders the counters from their own index order to the column order of the file.
    for (unsigned i = 0; i < kNrColumns; ++i) v[i] = c->cpustat[kColumns[i]];
}

int show_stat(seq_file* p, void*) {
    u64 sum[kNrColumns] = {};
    u64 sum_irqs = 0, sum_softirq = 0;
    unsigned per_softirq_sums[NR_SOFTIRQS] = {};
    timespec64 boottime;
    getboottime64(&boottime);
    unsigned cpu;
    // The totals cover every possible CPU, so time and interrupts of a CPU now offline still
    // count. Only online CPUs get a line of their own below, so the totals can exceed the sum of
    // those lines.
    for_each_possible_cpu(cpu) {
        u64 v[kNrColumns];
        cpu_columns(cpu, v);
        for (unsigned i = 0; i < kNrColumns; ++i) sum[i] += v[i];
        sum_irqs += kstat_cpu_irqs_sum(cpu);
        for (unsigned j = 0; j < NR_SOFTIRQS; ++j) {
            unsigned n = kstat_softirqs_cpu(j, static_cast<int>(cpu));
            per_softirq_sums[j] += n;
            sum_softirq += n;
        }
    }
    // With the leading blank from print_columns, the total line has two blanks after "cpu", while
    // "cpu0" has one.
    seq_puts(p, "cpu ");
    print_columns(p, sum);
    for_each_online_cpu(cpu) {
        u64 v[kNrColumns];
        cpu_columns(cpu, v);
        seq_printf(p, "cpu%d", cpu);
        print_columns(p, v);
    }
    seq_printf(p, "intr %llu", static_cast<unsigned long long>(sum_irqs));
    // Zero counts are printed too, because a reader finds an interrupt by its place after the
    // total.
    for (unsigned j = 0; j < NR_IRQS; ++j) seq_printf(p, " %u", kstat_irqs_usr(j));
    seq_printf(p, "\nctxt %llu\nbtime %lu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
               static_cast<unsigned long long>(nr_context_switches()), static_cast<unsigned long>(boottime.tv_sec),
               total_forks, nr_running(), nr_iowait());
    seq_printf(p, "softirq %llu", static_cast<unsigned long long>(sum_softirq));
    for (unsigned j = 0; j < NR_SOFTIRQS; ++j) seq_printf(p, " %u", per_softirq_sums[j]);
    seq_putc(p, '\n');
    return 0;
}

int stat_open(inode* i, file* f) {
    // An estimate of the text: a fixed part, 128 bytes per online CPU, and a blank and one digit
    // per interrupt. Four CPUs give 1024 + 512 + 2 * NR_IRQS.
    size_t size = 1024 + 128 * num_online_cpus() + 2 * NR_IRQS;
    auto* buf = static_cast<char*>(kmalloc(size, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    int res = single_open(f, show_stat, PDE_DATA(i));
    // The file does not own the buffer yet, so it is freed here.
    if (res) {
        kfree(buf);
        return res;
    }
    auto* m = static_cast<seq_file*>(f->private_data);
    // Giving the seq_file its buffer in advance saves seq_read from growing a small one and
    // running show_stat again. From here single_release frees it; buf and size must be set
    // together.
    m->buf = buf;
    m->size = size;
    return 0;
}

constexpr file_operations proc_stat_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = stat_open,
    .release = single_release,
};

int __init proc_stat_init() {
    proc_create("stat", 0, nullptr, &proc_stat_operations);
    return 0;
}

}  // namespace

fs_initcall(proc_stat_init);
