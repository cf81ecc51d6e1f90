// Address spaces and their areas: the fields the architecture's memory
// management reads. The virtual-memory core adds the rest.
#pragma once

#include <asm/mmu.h>
#include <asm/page.h>
#include <ulvek/cpumask.h>
#include <ulvek/types.h>

struct mm_struct {
    pgd_t* pgd;
    mm_arch_context context;
    cpumask cpu_vm_mask;  // CPUs on which this address space is loaded
};

// vm_flags bits.
constexpr unsigned long VM_READ = 0x1;
constexpr unsigned long VM_WRITE = 0x2;
constexpr unsigned long VM_EXEC = 0x4;
constexpr unsigned long VM_SHARED = 0x8;
constexpr unsigned long VM_GROWSDOWN = 0x100;

struct vm_area_struct {
    unsigned long vm_start, vm_end;
    mm_struct* vm_mm;
    unsigned long vm_flags;
};

static inline cpumask* mm_cpumask(mm_struct* mm) { return &mm->cpu_vm_mask; }
