// Address-space identifiers and switching address spaces.
//
// Both CPUs share the core's one TLB, so an ASID must name one address
// space on one CPU for the whole TLB. The 256 hardware ASIDs are split in
// two partitions: CPU 0 hands out 0x00-0x7f, CPU 1 0x80-0xff. Each CPU's
// `asid_counter` holds a version in bits 8-31 and its current ASID in bits
// 0-7 (bit 7 is the CPU number); an address space's context word per CPU
// keeps the counter value it was given. When a CPU's partition runs out it
// invalidates the TLB and starts a new version; the other CPU's ASIDs are in
// its own partition and version, so they never meet an ASID handed out
// again, and losing their entries costs only refills. Two threads of one
// address space on both CPUs have different ASIDs, so their refills of one
// page never make two matching entries.
#pragma once

#include <asm/cpu-info.h>
#include <asm/irqflags.h>
#include <asm/tlbflush.h>
#include <asm/tlbmisc.h>
#include <ulvek/mm_types.h>
#include <ulvek/smp.h>

constexpr u32 ASID_MASK = 0xff;        // hardware field
constexpr u32 ASID_PART_MASK = 0x7f;   // the CPU's share of it
constexpr u32 ASID_PART_SHIFT = 7;     // the CPU number above it
constexpr u32 ASID_VERSION_MASK = ~ASID_MASK;
constexpr u32 ASID_FIRST_VERSION = 0x100;

static inline constexpr u32 asid_first(unsigned cpu) { return ASID_FIRST_VERSION | (cpu << ASID_PART_SHIFT); }

// The counter value after `counter` on `cpu`; *rolled is set when the
// partition was used up (the caller must invalidate the TLB first). Past
// the last version the counter restarts at the first.
static inline constexpr u32 asid_next(u32 counter, unsigned cpu, bool* rolled) {
    u32 next = counter + 1;
    *rolled = (next & ASID_PART_MASK) == 0;
    if (*rolled) {
        next = ((counter | ASID_MASK) + 1) | (cpu << ASID_PART_SHIFT);
        if (next < ASID_FIRST_VERSION) next = asid_first(cpu);
    }
    return next;
}

static inline u32& cpu_context(unsigned cpu, mm_struct* mm) { return mm->context.asid[cpu]; }
static inline u32 cpu_asid(unsigned cpu, mm_struct* mm) { return cpu_context(cpu, mm) & ASID_MASK; }
static inline u32& asid_cache(unsigned cpu) { return cpu_data[cpu].asid_counter; }
// True when mm's context on cpu is of the CPU's current version.
static inline bool asid_current(unsigned cpu, mm_struct* mm) {
    return !((cpu_context(cpu, mm) ^ asid_cache(cpu)) & ASID_VERSION_MASK);
}

extern "C" {
// The address space each CPU has loaded (its EntryHi ASID and pgd_current).
extern mm_struct* loaded_mm[NR_CPUS];
// Generated at start-up: makes pgd the directory the TLB handlers walk on
// this CPU.
void tlbmiss_handler_setup_pgd(pgd_t* pgd);
// Gives mm a fresh ASID on cpu (the calling CPU, interrupts off) and loads
// it into EntryHi.
void get_new_mmu_context(mm_struct* mm, unsigned cpu);
}

static inline mm_struct* current_active_mm() { return loaded_mm[smp_processor_id()]; }

static inline int init_new_context(mm_struct* mm) {
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) cpu_context(cpu, mm) = 0;
    mm->context.ran = false;
    return 0;
}

// Loads next's ASID on cpu (interrupts off), handing out a new one when its
// context is of an older version or absent.
static inline void switch_mm_asid(mm_struct* next, unsigned cpu) {
    if (!cpu_context(cpu, next) || !asid_current(cpu, next)) get_new_mmu_context(next, cpu);
    else write_c0_entryhi(cpu_asid(cpu, next));
}

enum class mm_asid { keep, fresh };

static inline void load_mm(mm_struct* prev, mm_struct* next, mm_asid asid) {
    unsigned long flags;
    local_irq_save(flags);
    unsigned cpu = smp_processor_id();
    if (asid == mm_asid::fresh) get_new_mmu_context(next, cpu);
    else switch_mm_asid(next, cpu);
    tlbmiss_handler_setup_pgd(next->page_dir);
    loaded_mm[cpu] = next;
    next->context.ran = true;
    if (prev) cpumask_clear_cpu(cpu, mm_cpumask(prev));
    cpumask_set_cpu(cpu, mm_cpumask(next));
    local_irq_restore(flags);
}

static inline void switch_mm(mm_struct* prev, mm_struct* next) { load_mm(prev, next, mm_asid::keep); }

// Loads a new address space for exec: a fresh ASID so nothing of the old
// one can hit.
static inline void activate_mm(mm_struct* prev, mm_struct* next) { load_mm(prev, next, mm_asid::fresh); }

static inline void destroy_context(mm_struct*) {}
