// Interrupt descriptors: the static array, number allocation, per-CPU
// counts and the dispatch entry.
#include <ulvek/moduleparam.h>
#include <ulvek/bitmap.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/interrupt.h>
#include <ulvek/kernel.h>
#include <ulvek/kernel_stat.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>

// Holds one descriptor for each interrupt number and answers lookups, locking, allocation and
// statistics from that array. An arriving interrupt enters through generic_handle_irq, which runs
// the flow handler stored in the descriptor; until a line is configured that is handle_bad_irq. A
// bitmap under its own mutex records which numbers are taken, while each descriptor has a spinlock
// for its contents. early_irq_init must run before the descriptors are used, as it sets up the
// locks and defaults.
irq_desc irq_descs[NR_IRQS];
int nr_irqs = NR_IRQS;
cpumask irq_default_affinity;
DEFINE_PER_CPU(kernel_stat, kstat);

namespace {

DEFINE_MUTEX(sparse_irq_lock);  // guards allocated_irqs
constinit unsigned long allocated_irqs[BITS_TO_LONGS(NR_IRQS)];

// Used at boot and again when a number is freed, where the caller holds the descriptor lock. It
// leaves the lock, the action list and enabled_cpus alone.
void desc_set_defaults(unsigned int irq, irq_desc* desc, int node) {
    desc->irq_data.number = irq;
    desc->irq_data.chip = &no_irq_chip;
    desc->irq_data.chip_private = nullptr;
    desc->irq_data.flow_data = nullptr;
    desc->irq_data.msi = nullptr;
    // Only the modifiable settings are dropped; other bits in the word survive a free.
    desc->settings &= ~IRQ_MODIFIABLE;
    desc->irq_data.state |= IRQ_STATE_DISABLED;
    desc->handle_irq = handle_bad_irq;
    // Depth counts nested disables, so the disabled state here goes with a depth of 1 and the
    // first enable brings it to zero.
    desc->depth = 1;
    desc->event_count = 0;
    desc->unhandled = 0;
    desc->flow_name = nullptr;
    desc->owner_module = nullptr;
    for (auto& c : desc->per_cpu_counts) c = 0;
    desc->irq_data.numa_node = node;
    cpumask_copy(&desc->irq_data.affinity_mask, &irq_default_affinity);
}

}  // namespace

int early_irq_init() {
    // Must come before the loop, since every descriptor copies this mask as its own affinity.
    cpumask_setall(&irq_default_affinity);
    pr_info("NR_IRQS:%d\n", NR_IRQS);
    for (unsigned int i = 0; i < NR_IRQS; i++) {
        irq_desc* desc = &irq_descs[i];
        cpumask_clear(&desc->irq_data.affinity_mask);
        raw_spin_lock_init(&desc->lock);
        desc_set_defaults(i, desc, 0);
    }
    return arch_early_irq_init();
}

// The range check that the lookups here rely on. A non-null result says only that the number is
// below NR_IRQS, not that it has been allocated.
irq_desc* irq_to_desc(unsigned int irq) { return irq < NR_IRQS ? &irq_descs[irq] : nullptr; }
irq_data* irq_get_irq_data(unsigned int irq) {
    irq_desc* desc = irq_to_desc(irq);
    return desc ? &desc->irq_data : nullptr;
}

// The return value tells only whether the number has a descriptor; what the flow handler made of
// the interrupt is not reported.
int generic_handle_irq(unsigned int irq) {
    irq_desc* desc = irq_to_desc(irq);
    if (!desc) return -EINVAL;
    desc->handle_irq(irq, desc);
    return 0;
}

// Bit 0 of check asks for a test and bit 1 says which kind of line is wanted: 0 accepts any line,
// 1 only ordinary ones and 3 only those with per-CPU device ids. On null nothing is locked and
// flags is not written.
irq_desc* __irq_get_desc_lock(unsigned int irq, unsigned long* flags, bool bus, unsigned int check) {
    irq_desc* desc = irq_to_desc(irq);
    if (!desc) return nullptr;
    if (check & 1) {
        bool want_percpu = check & 2;
        if (irq_settings_is_per_cpu_devid(desc) != want_percpu) return nullptr;
    }
    const irq_chip* chip = desc->irq_data.chip;
    // The bus lock comes first because it may sleep, for chips behind a slow bus, which is not
    // allowed once the raw spinlock is held.
    if (bus && chip->irq_bus_lock) chip->irq_bus_lock(&desc->irq_data);
    raw_spin_lock_irqsave(&desc->lock, *flags);
    return desc;
}

// Undoes the locking in reverse and needs the same bus value. The chip's sync callback runs after
// the spinlock is dropped, as it too may sleep while it writes changes out.
void __irq_put_desc_unlock(irq_desc* desc, unsigned long flags, bool bus) {
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    const irq_chip* chip = desc->irq_data.chip;
    if (bus && chip->irq_bus_sync_unlock) chip->irq_bus_sync_unlock(&desc->irq_data);
}

// Returns NR_IRQS when no number from offset upwards is allocated.
unsigned int irq_get_next_irq(unsigned int offset) {
    return find_next_bit(allocated_irqs, NR_IRQS, offset);
}

void irq_mark_irq(unsigned int irq) {
    mutex_guard g(&sparse_irq_lock);
    bitmap_set(allocated_irqs, irq, 1);
}

// With irq at zero or above the caller wants exactly that number and the cnt - 1 after it; a
// negative irq takes the first free run at or above from. Returns the first number of the run.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int, void* owner) {
    if (!cnt) return -EINVAL;
    if (irq >= 0) {
        if (from > static_cast<unsigned int>(irq)) return -EINVAL;
        from = irq;
    } else {
        from = arch_dynirq_lower_bound(from);
    }
    mutex_guard g(&sparse_irq_lock);
    unsigned long start = bitmap_find_next_zero_area_off(allocated_irqs, NR_IRQS, from, cnt, 0, 0);
    // A fixed request that meets a taken number is EEXIST, even when no free
    // run follows it; one that only runs past the end is ENOMEM, as is any
    // run that does not fit (it comes back past the end).
    if (irq >= 0) {
        // Capped so that the search stays inside the bitmap. Asking for 5 with a count of 3 while
        // 6 is taken makes the search above skip ahead, but the scan of 5 to 7 meets 6 and gives
        // EEXIST.
        unsigned long end = min(from + cnt, static_cast<unsigned int>(NR_IRQS));
        if (find_next_bit(allocated_irqs, end, from) < end) return -EEXIST;
    }
    if (start + cnt > static_cast<unsigned int>(nr_irqs)) return -ENOMEM;
    bitmap_set(allocated_irqs, start, cnt);
    for (unsigned int i = 0; i < cnt; i++) irq_descs[start + i].owner_module = owner;
    return static_cast<int>(start);
}

void irq_free_descs(unsigned int from, unsigned int cnt) {
    // The subtraction cannot wrap, as from is already known to be below NR_IRQS. Adding could: 10
    // plus a count of 0xffffffff is 9 in 32 bits and would pass.
    if (from >= NR_IRQS || cnt > NR_IRQS - from) return;
    for (unsigned int i = 0; i < cnt; i++) {
        irq_desc* desc = &irq_descs[from + i];
        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        desc_set_defaults(from + i, desc, desc->irq_data.numa_node);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
    }
    // The numbers become available only after their descriptors are reset; the other way round,
    // the reset could wipe out what a new owner had just set.
    mutex_guard g(&sparse_irq_lock);
    bitmap_clear(allocated_irqs, from, cnt);
}

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu) {
    irq_desc* desc = irq_to_desc(irq);
    return desc && cpu >= 0 && cpu < NR_CPUS ? desc->per_cpu_counts[cpu] : 0;
}

// No lock is taken, so counts may move during the walk, and the unsigned sum wraps on overflow.
unsigned int kstat_irqs(unsigned int irq) {
    irq_desc* desc = irq_to_desc(irq);
    if (!desc) return 0;
    unsigned int sum = 0;
    unsigned int cpu;
    for_each_cpu(cpu, cpu_possible_mask) sum += desc->per_cpu_counts[cpu];
    return sum;
}

unsigned int kstat_irqs_usr(unsigned int irq) { return kstat_irqs(irq); }

// Does no range check on irq. The increments are not atomic, so the caller must not be moved to
// another CPU between them.
void kstat_incr_irq_this_cpu(unsigned int irq) {
    unsigned int cpu = smp_processor_id();
    irq_descs[irq].per_cpu_counts[cpu]++;
    per_cpu(kstat, cpu).irqs_sum++;
}

unsigned int kstat_softirqs_cpu(unsigned int nr, int cpu) { return per_cpu(kstat, cpu).softirqs[nr]; }
u64 kstat_cpu_irqs_sum(unsigned int cpu) { return per_cpu(kstat, cpu).irqs_sum; }

int irq_set_percpu_devid(unsigned int irq) {
    irq_desc* desc = irq_to_desc(irq);
    // The mask doubles as the mark that a line was converted, so a second call fails instead of
    // leaking the first mask.
    if (!desc || desc->enabled_cpus) return -EINVAL;
    desc->enabled_cpus = static_cast<cpumask*>(kzalloc(sizeof(cpumask), GFP_KERNEL));
    if (!desc->enabled_cpus) return -ENOMEM;
    // The settings change only once the mask exists, so a failed allocation leaves the line as it
    // was.
    irq_modify_status(irq, 0, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PER_CPU_DEV);
    return 0;
}

// What a line looked like when it could not be handled.
void print_irq_desc(unsigned int irq, irq_desc* desc) {
    printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth,
           desc->event_count, desc->unhandled);
    printk("->handle_irq():  %p, %pS\n", desc->handle_irq, desc->handle_irq);
    printk("->irq_data.chip(): %p, %pS\n", desc->irq_data.chip, desc->irq_data.chip);
    printk("->action(): %p\n", desc->action);
    if (desc->action) printk("->action->handler(): %p, %pS\n", desc->action->handler, desc->action->handler);
    // The flags live in two words of the descriptor; core selects core_state, otherwise the bit is
    // tested in settings.
    struct {
        u32 bit;
        bool core;
        const char* name;
    } static constexpr bits[] = {
        {IRQ_LEVEL, false, "IRQ_LEVEL"},         {IRQ_PER_CPU, false, "IRQ_PER_CPU"},
        {IRQ_NOPROBE, false, "IRQ_NOPROBE"},     {IRQ_NOREQUEST, false, "IRQ_NOREQUEST"},
        {IRQ_NOTHREAD, false, "IRQ_NOTHREAD"},   {IRQ_NOAUTOEN, false, "IRQ_NOAUTOEN"},
        {IRQS_AUTODETECT, true, "IRQS_AUTODETECT"}, {IRQS_REPLAY, true, "IRQS_REPLAY"},
        {IRQS_WAITING, true, "IRQS_WAITING"},   {IRQS_PENDING, true, "IRQS_PENDING"},
    };
    for (const auto& b : bits)
        if ((b.core ? desc->core_state : desc->settings) & b.bit) printk("%14s set\n", b.name);
}

// The flow handler of a line nobody set up: it reports the state, still counts the interrupt and
// passes it to ack_bad_irq.
void handle_bad_irq(unsigned int irq, irq_desc* desc) {
    print_irq_desc(irq, desc);
    kstat_incr_irq_this_cpu(irq);
    ack_bad_irq(irq);
}

// Interrupt-core hooks this platform leaves at their defaults.
int arch_early_irq_init() { return 0; }
int arch_probe_nr_irqs() { return 0; }
unsigned int arch_dynirq_lower_bound(unsigned int from) { return from; }

// When set, the action loops skip note_interrupt and its inline shortcut, so unhandled interrupts
// are no longer tallied.
bool noirqdebug;
module_param_prefixed(spurious, noirqdebug, noirqdebug, bool, 0644);

namespace {
int __init noirqdebug_setup(char*) {
    noirqdebug = true;
    pr_info("IRQ lockup detection disabled\n");
    // Returning 1 tells the boot parameter parser that the option was consumed.
    return 1;
}
__setup("noirqdebug", noirqdebug_setup);
}  // namespace
