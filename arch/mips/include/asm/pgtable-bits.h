// Bits of a page-table entry. The hardware half (global, valid, dirty,
// cache attribute, frame) sits five bits up, so that PTE >> 5 is the
// EntryLo image the refill handler loads; the five bits below are kept by
// software only.
#pragma once

#include <ulvek/types.h>

constexpr u32 _PAGE_PRESENT = 0x001;
constexpr u32 _PAGE_READ = 0x002;
constexpr u32 _PAGE_WRITE = 0x004;
constexpr u32 _PAGE_ACCESSED = 0x008;
constexpr u32 _PAGE_MODIFIED = 0x010;
constexpr u32 _PAGE_GLOBAL = 0x020;
constexpr u32 _PAGE_VALID = 0x040;
constexpr u32 _PAGE_DIRTY = 0x080;
constexpr u32 _CACHE_SHIFT = 8;
constexpr u32 _CACHE_MASK = 7u << _CACHE_SHIFT;
constexpr u32 _PFN_SHIFT = 11;

constexpr u32 PTE_TO_ENTRYLO_SHIFT = 5;

// Cache attributes (EntryLo C field, and Config K0).
constexpr u32 CCA_UNCACHED = 2;
constexpr u32 CCA_CACHABLE_NONCOHERENT = 3;
constexpr u32 _CACHE_UNCACHED = CCA_UNCACHED << _CACHE_SHIFT;
constexpr u32 _CACHE_CACHABLE_NONCOHERENT = CCA_CACHABLE_NONCOHERENT << _CACHE_SHIFT;

// Everything a kernel mapping needs set up front: the fast handlers never
// run for it.
constexpr u32 __PAGE_KERNEL_BITS = _PAGE_PRESENT | _PAGE_READ | _PAGE_WRITE | _PAGE_ACCESSED |
                                   _PAGE_MODIFIED | _PAGE_GLOBAL | _PAGE_VALID | _PAGE_DIRTY;
static_assert(__PAGE_KERNEL_BITS == 0xff);

static inline constexpr u32 pte_to_entrylo(u32 pte) { return pte >> PTE_TO_ENTRYLO_SHIFT; }
