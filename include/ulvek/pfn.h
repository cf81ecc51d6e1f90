// Page frame numbers of physical addresses.
#pragma once

#include <ulvek/mm.h>
#include <ulvek/types.h>

// The first frame wholly at or above `addr`, the frame holding `addr`, and
// where a frame starts. Addresses are taken 64 bits wide so that a range
// ending at 4 GiB still has an end frame.
constexpr unsigned long PFN_UP(u64 addr) { return static_cast<unsigned long>((addr + PAGE_SIZE - 1) >> PAGE_SHIFT); }
constexpr unsigned long PFN_DOWN(u64 addr) { return static_cast<unsigned long>(addr >> PAGE_SHIFT); }
constexpr phys_addr_t PFN_PHYS(unsigned long pfn) { return static_cast<phys_addr_t>(pfn << PAGE_SHIFT); }
