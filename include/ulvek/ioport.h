// Resources: ranges of I/O ports, memory, interrupts, DMA channels and buses.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

using resource_size_t = u32;

// The fields the library reads; the resource tree extends the record.
struct resource {
    resource_size_t start;
    resource_size_t end;  // inclusive
    unsigned long flags;
    // The tree: set while the resource is claimed.
    const char* name = nullptr;
    resource* parent = nullptr;
    resource* sibling = nullptr;
    resource* child = nullptr;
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
static inline unsigned long resource_type_of(const resource* r) { return r->flags & IORESOURCE_TYPE_BITS; }

extern "C" {
// The roots of the claimed ranges.
extern resource ioport_resource;
extern resource iomem_resource;

// Claims `n` under `root`: null on success, else the resource it clashes with.
resource* request_resource_conflict(resource* root, resource* n);
__must_check int request_resource(resource* root, resource* n);
// Claims `n`, adopting the claimed ranges that lie wholly inside it:
// null on success, else the clashing resource.
resource* insert_resource_conflict(resource* parent, resource* n);
__must_check int insert_resource(resource* parent, resource* n);
// Gives a claimed resource back; its children move up to its parent.
int release_resource(resource* old);
// A named region claimed for a driver (freed with __release_region).
resource* __request_region(resource* parent, resource_size_t start, resource_size_t n, const char* name, int flags);
void __release_region(resource* parent, resource_size_t start, resource_size_t n);
}

#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))
