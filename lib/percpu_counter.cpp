// Per-CPU counters.
#include <ulvek/cpu.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/percpu.h>
#include <ulvek/percpu_counter.h>

int percpu_counter_batch = 32;
EXPORT_SYMBOL(percpu_counter_batch);

namespace {
LIST_HEAD(percpu_counters);
// guards: percpu_counters (every counter, for folding a departed CPU's deltas)
DEFINE_SPINLOCK(percpu_counters_lock);

void compute_batch_value() {
    int nr = num_online_cpus();
    percpu_counter_batch = max(32, nr * 2);
}
}  // namespace

int __percpu_counter_init(percpu_counter* fbc, s64 amount, gfp_t gfp, void*) {
    spin_lock_init(&fbc->lock);
    fbc->count = amount;
    fbc->deltas = static_cast<s32*>(__alloc_percpu_gfp(sizeof(s32), sizeof(s32), gfp));
    if (!fbc->deltas) return -ENOMEM;
    spin_irqsave_guard guard(&percpu_counters_lock);
    list_add(&fbc->all_link, &percpu_counters);
    return 0;
}
EXPORT_SYMBOL(__percpu_counter_init);

void percpu_counter_destroy(percpu_counter* fbc) {
    if (!fbc->deltas) return;
    {
        spin_irqsave_guard guard(&percpu_counters_lock);
        list_del(&fbc->all_link);
    }
    free_percpu(fbc->deltas);
    fbc->deltas = nullptr;
}
EXPORT_SYMBOL(percpu_counter_destroy);

void percpu_counter_set(percpu_counter* fbc, s64 amount) {
    spin_irqsave_guard guard(&fbc->lock);
    unsigned cpu;
    for_each_possible_cpu(cpu) *per_cpu_ptr(fbc->deltas, cpu) = 0;
    fbc->count = amount;
}
EXPORT_SYMBOL(percpu_counter_set);

void __percpu_counter_add(percpu_counter* fbc, s64 amount, s32 batch) {
    unsigned long flags = arch_local_irq_save();
    s32* d = this_cpu_ptr(fbc->deltas);
    s64 count = *d + amount;
    if (count >= batch || count <= -batch) {
        spin_lock(&fbc->lock);
        fbc->count += count;
        // What interrupts added meanwhile stays in the delta.
        *d -= static_cast<s32>(count - amount);
        spin_unlock(&fbc->lock);
    } else {
        *d += static_cast<s32>(amount);
    }
    arch_local_irq_restore(flags);
}
EXPORT_SYMBOL(__percpu_counter_add);

s64 __percpu_counter_sum(percpu_counter* fbc) {
    spin_irqsave_guard guard(&fbc->lock);
    s64 ret = fbc->count;
    unsigned cpu;
    for_each_online_cpu(cpu) ret += *per_cpu_ptr(fbc->deltas, cpu);
    return ret;
}
EXPORT_SYMBOL(__percpu_counter_sum);

int percpu_counter_compare(percpu_counter* fbc, s64 rhs) {
    s64 count = percpu_counter_read(fbc);
    s64 diff = count - rhs;
    // Far enough apart that the deltas cannot change the answer.
    if (diff > static_cast<s64>(percpu_counter_batch) * num_online_cpus() ||
        -diff > static_cast<s64>(percpu_counter_batch) * num_online_cpus())
        return count > rhs ? 1 : -1;
    count = __percpu_counter_sum(fbc);
    if (count > rhs) return 1;
    if (count < rhs) return -1;
    return 0;
}
EXPORT_SYMBOL(percpu_counter_compare);

void percpu_counter_hotcpu_callback(unsigned long action, unsigned int cpu) {
    compute_batch_value();
    if (action != CPU_DEAD && action != (CPU_DEAD | CPU_TASKS_FROZEN)) return;
    spin_irqsave_guard guard(&percpu_counters_lock);
    for (percpu_counter* fbc : list_entries<&percpu_counter::all_link>(&percpu_counters)) {
        spin_irqsave_guard inner(&fbc->lock);
        s32* d = per_cpu_ptr(fbc->deltas, cpu);
        fbc->count += *d;
        *d = 0;
    }
}

namespace {
int percpu_counter_cpu_notify(notifier*, unsigned long action, void* hcpu) {
    percpu_counter_hotcpu_callback(action, static_cast<unsigned>(reinterpret_cast<unsigned long>(hcpu)));
    return NOTIFY_OK;
}

constinit notifier percpu_counter_cpu_nb = {.notifier_call = percpu_counter_cpu_notify, .next = nullptr,
                                                  .priority = 0};

// A CPU that goes down takes its deltas out of every sum: they are folded
// into the totals then.
int percpu_counter_startup() {
    compute_batch_value();
    register_cpu_notifier(&percpu_counter_cpu_nb);
    return 0;
}
}  // namespace
core_initcall(percpu_counter_startup);
