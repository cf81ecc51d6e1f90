// Resources: ranges of I/O ports, memory, interrupts, DMA channels and buses,
// and the trees of claimed I/O-port and memory ranges.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/list.h>
#include <ulvek/types.h>

struct device;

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
#define IORESOURCE_SIZEALIGN 0x00040000   // align to the size
#define IORESOURCE_STARTALIGN 0x00080000  // align to the start
#define IORESOURCE_MEM_64 0x00100000
#define IORESOURCE_WINDOW 0x00200000
#define IORESOURCE_MUXED 0x00400000      // a claim that waits while another muxed claim holds the range
#define IORESOURCE_EXCLUSIVE 0x08000000  // no user-space mapping
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_UNSET 0x20000000  // no valid placement yet
#define IORESOURCE_BUSY 0x80000000   // claimed by a driver: a leaf nothing else enters

// A resource on a caller's list, with room for the caller's own data after it.
struct resource_list_entry {
    list_link node;
    resource* res;  // __res unless another was given
    u32 offset;
    resource __res;
};

static inline resource_size_t resource_size(const resource* r) { return r->end - r->start + 1; }
static inline unsigned long resource_type_of(const resource* r) { return r->flags & IORESOURCE_TYPE_BITS; }

// Chooses a start inside `avail` for `size` bytes (allocate_resource).
using resource_alignf = resource_size_t (*)(void* data, const resource* avail, resource_size_t size,
                                            resource_size_t align);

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
// Widens `n` over what it clashes with until it can be inserted.
void insert_resource_expand_to_fit(resource* root, resource* n);
// Gives a claimed resource back (-EINVAL when it is not in the tree); its
// children move up to its parent.
int release_resource(resource* old);
// Detaches the whole subtree below r; each node keeps its size at start 0.
void release_child_resources(resource* r);
// Places n (or moves it, when placed) in a free gap of root: size bytes
// within [min, max], aligned; 0 or -EBUSY.
__must_check int allocate_resource(resource* root, resource* n, resource_size_t size, resource_size_t min,
                                   resource_size_t max, resource_size_t align, resource_alignf alignf,
                                   void* alignf_data);
// Moves or resizes a claimed node where its siblings and children allow.
__must_check int adjust_resource(resource* res, resource_size_t start, resource_size_t size);
resource* lookup_resource(resource* root, resource_size_t start);
// Start-up: reserves every part of [start, end] that is still free.
void reserve_region_with_split(resource* root, resource_size_t start, resource_size_t end, const char* name);
resource_list_entry* resource_list_create_entry(resource* res, size_t extra_size);
void resource_list_free(list_link* head);
resource_size_t resource_alignment(const resource* res);

// A named busy region claimed for a driver, inside any unclaimed window
// that covers it (freed with __release_region); null when taken.
resource* __request_region(resource* parent, resource_size_t start, resource_size_t n, const char* name, int flags);
void __release_region(resource* parent, resource_size_t start, resource_size_t n);
__must_check int __check_region(resource* parent, resource_size_t start, resource_size_t n);
// The same, given back when the driver lets go of the device.
resource* __devm_request_region(device* dev, resource* parent, resource_size_t start, resource_size_t n,
                                const char* name);
void __devm_release_region(device* dev, resource* parent, resource_size_t start, resource_size_t n);
__must_check int devm_request_resource(device* dev, resource* root, resource* n);
void devm_release_resource(device* dev, resource* n);

// Calls func for each part of [start, end] covered by memory-tree nodes of
// exactly these flags and name, until it returns non-zero (that result);
// -1 when nothing matched.
int walk_iomem_res(const char* name, unsigned long flags, resource_size_t start, resource_size_t end, void* arg,
                   int (*func)(resource_size_t start, resource_size_t end, void* arg));
int walk_system_ram_res(resource_size_t start, resource_size_t end, void* arg,
                        int (*func)(resource_size_t start, resource_size_t end, void* arg));
// The same over whole frames of "System RAM".
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void* arg,
                          int (*func)(unsigned long pfn, unsigned long nr_pages, void* arg));
// 1 inside "System RAM", 0 inside something else, -1 unknown.
int region_is_ram(resource_size_t start, unsigned long size);
// -1 (with a warning) when the region covers part of a window only.
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
int iomem_is_exclusive(resource_size_t addr);
}

#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_muxed_region(start, n, name) \
    __request_region(&ioport_resource, (start), (n), (name), IORESOURCE_MUXED)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define request_mem_region_exclusive(start, n, name) \
    __request_region(&iomem_resource, (start), (n), (name), IORESOURCE_EXCLUSIVE)
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))
#define devm_request_mem_region(dev, start, n, name) __devm_request_region((dev), &iomem_resource, (start), (n), (name))
#define devm_release_mem_region(dev, start, n) __devm_release_region((dev), &iomem_resource, (start), (n))
