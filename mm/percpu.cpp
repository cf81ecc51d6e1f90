// Per-CPU areas.
//
// Dynamic per-CPU memory is carved from one unit per CPU; the units are
// the same size and laid out back to back, so CPU n's copy of any object is
// at a fixed distance (__per_cpu_offset[n]) from CPU 0's. Inside the unit,
// space is handed out in 8-byte granules tracked by two bitmaps: granules in
// use, and granules that start an allocation (which gives free its size).
#include <ulvek/bitmap.h>
#include <ulvek/bug.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/percpu.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

unsigned long __per_cpu_offset[NR_CPUS];

namespace {

constexpr unsigned kUnitSize = 64 * 1024;
constexpr unsigned kGranule = 8;
constexpr unsigned kGranules = kUnitSize / kGranule;

DEFINE_SPINLOCK(percpu_lock);
constinit char* units;  // unit of CPU 0; CPU n's follows at n * kUnitSize
constinit DECLARE_BITMAP(in_use, kGranules);
constinit DECLARE_BITMAP(starts, kGranules);

void ensure_units() {
    if (units) return;
    units = static_cast<char*>(__alloc_bootmem(kUnitSize * NR_CPUS, PAGE_SIZE, 0));
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) __per_cpu_offset[cpu] = cpu * kUnitSize;
}

}  // namespace

void setup_per_cpu_areas() { ensure_units(); }
void percpu_init_late() {}

void* __alloc_percpu_gfp(size_t size, size_t align, gfp_t) {
    if (!size || size > kUnitSize || align > PAGE_SIZE) return nullptr;
    unsigned n = (size + kGranule - 1) / kGranule;
    unsigned long align_mask = align > kGranule ? align / kGranule - 1 : 0;
    unsigned long flags;
    spin_lock_irqsave(&percpu_lock, flags);
    ensure_units();
    unsigned long at = bitmap_find_next_zero_area(in_use, kGranules, 0, n, align_mask);
    if (at > kGranules - n) {
        spin_unlock_irqrestore(&percpu_lock, flags);
        return nullptr;
    }
    bitmap_set(in_use, at, n);
    bitmap_set(starts, at, 1);
    spin_unlock_irqrestore(&percpu_lock, flags);
    char* p = units + at * kGranule;
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) memset(p + __per_cpu_offset[cpu], 0, size);
    return p;
}

void* __alloc_percpu(size_t size, size_t align) { return __alloc_percpu_gfp(size, align, GFP_KERNEL); }

void free_percpu(void* ptr) {
    if (!ptr) return;
    unsigned long at = (static_cast<char*>(ptr) - units) / kGranule;
    unsigned long flags;
    spin_lock_irqsave(&percpu_lock, flags);
    BUG_ON(!units || at >= kGranules || !bitmap_test(starts, at));
    unsigned long end = min(find_next_bit(starts, kGranules, at + 1),
                            find_next_zero_bit(in_use, kGranules, at));
    bitmap_clear(starts, at, 1);
    bitmap_clear(in_use, at, end - at);
    spin_unlock_irqrestore(&percpu_lock, flags);
}
