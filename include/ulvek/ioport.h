// Resources: ranges of I/O ports, memory, interrupts, DMA channels and buses.
#pragma once

#include <ulvek/types.h>

using resource_size_t = u32;

// The fields the library reads; the resource tree extends the record.
struct resource {
    resource_size_t start;
    resource_size_t end;  // inclusive
    unsigned long flags;
};

#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_IRQ 0x00000400
#define IORESOURCE_DMA 0x00000800
#define IORESOURCE_BUS 0x00001000
#define IORESOURCE_TYPE_BITS 0x00001f00
#define IORESOURCE_PREFETCH 0x00002000
#define IORESOURCE_MEM_64 0x00100000
#define IORESOURCE_WINDOW 0x00200000
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_UNSET 0x20000000

static inline resource_size_t resource_size(const resource* r) { return r->end - r->start + 1; }
