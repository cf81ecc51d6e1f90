// Pages of the kernel's address space: sizes, the direct map and the
// page-table entry types.
#pragma once

#include <asm/addrspace.h>
#include <ulvek/types.h>

#ifndef PAGE_SHIFT
#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#endif
#define PAGE_MASK (~(PAGE_SIZE - 1))

// The refill handler loads a TLB entry for an even/odd pair of pages.
constexpr unsigned long PAIR_SIZE = 2 * PAGE_SIZE;
constexpr unsigned long PAIR_MASK = ~(PAIR_SIZE - 1);

// Kernel virtual addresses of the direct map (physical + KSEG0).
constexpr unsigned long PAGE_OFFSET = KSEG0;

// User space ends below the top guard of the stack area.
constexpr unsigned long TASK_SIZE = 0x7fff8000;

using pte_t = u32;
using pgd_t = u32;  // kernel address of a PTE table
using pgprot_t = u32;

static inline unsigned long virt_to_pfn(const volatile void* v) { return virt_to_phys(v) >> PAGE_SHIFT; }
static inline void* pfn_to_virt(unsigned long pfn) { return phys_to_virt(pfn << PAGE_SHIFT); }

extern "C" {
// Generated at start-up: zero one page, copy one page (page-aligned kernel
// addresses).
void clear_page(void* page);
void copy_page(void* to, const void* from);
// 1 when the frame lies wholly inside RAM of the boot memory map.
int page_is_ram(unsigned long pfn);
// True when a direct-mapped address has a page map.
bool __virt_addr_valid(const volatile void* addr);
}
