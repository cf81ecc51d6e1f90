// Colour-matched temporary kernel mappings of user pages.
//
// A user page mapped at user address U is only alias-free in the data
// cache when the kernel reaches it at an address of the same colour (bits
// 12-14). Each CPU has its own window of 16 pages, 8 colours for task
// context and 8 for interrupt context, and its own two wired TLB slots, so
// the two CPUs (which share the TLB) never map one address twice nor
// release each other's entry.
#pragma once

#include <asm/page.h>
#include <ulvek/types.h>

constexpr unsigned KMAP_COLOURS = 8;
constexpr unsigned KMAP_SLOTS = 2 * KMAP_COLOURS;
// Top of each CPU's window: CPU 0 below FIXADDR_TOP, CPU 1 in the free
// space just above it, below the coherent DMA window.
constexpr unsigned long KMAP_WINDOW_TOP[] = {0xff200000, 0xff210000};

extern "C" {
// Maps the frame at the colour of uaddr with the given protection; page
// faults stay disabled until the matching unmap. Mappings of one context
// are released in reverse order.
void* kmap_coherent_pfn(unsigned long pfn, unsigned long uaddr);
void* kmap_noncoherent_pfn(unsigned long pfn, unsigned long uaddr);
void kunmap_coherent();
}

// The address a mapping of colour of uaddr gets on cpu in the given context.
static inline unsigned long kmap_coherent_vaddr(unsigned cpu, unsigned long uaddr, bool irq) {
    unsigned slot = ((uaddr >> PAGE_SHIFT) & (KMAP_COLOURS - 1)) + (irq ? KMAP_COLOURS : 0);
    return KMAP_WINDOW_TOP[cpu] - (KMAP_SLOTS - slot) * PAGE_SIZE;
}
