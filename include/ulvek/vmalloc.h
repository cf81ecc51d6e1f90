// Virtually contiguous kernel memory in the vmalloc area.
#pragma once

#include <asm/page.h>
#include <ulvek/gfp.h>
#include <ulvek/list.h>
#include <ulvek/rbtree.h>
#include <ulvek/types.h>

struct page;
struct vm_area_struct;

// The bounds of the vmalloc area (the MMU layer's layout, end exclusive).
constexpr unsigned long vmalloc_area_start = 0xE0000000UL;
constexpr unsigned long vmalloc_area_end = 0xFF1ED000UL;

static inline bool is_vmalloc_addr(const void* p) {
    unsigned long a = reinterpret_cast<unsigned long>(p);
    return a >= vmalloc_area_start && a < vmalloc_area_end;
}

// Area flags.
constexpr unsigned long KVA_IOREMAP = 0x01;
constexpr unsigned long KVA_VMALLOC = 0x02;
constexpr unsigned long KVA_VMAP = 0x04;
constexpr unsigned long KVA_USER = 0x08;
constexpr unsigned long KVA_VPAGES = 0x10;
constexpr unsigned long KVA_UNSET = 0x20;
constexpr unsigned long KVA_NO_GUARD = 0x40;

struct vmalloc_area {
    vmalloc_area* next;  // early areas, before vmalloc_init
    void* addr;
    unsigned long size;  // with the guard page unless KVA_NO_GUARD
    unsigned long flags;
    page** pages;
    unsigned nr_pages;
    phys_addr_t phys;
    const void* caller;
};

// Range flags.
constexpr unsigned long RANGE_LAZY_FREE = 0x1;
constexpr unsigned long RANGE_FREEING = 0x2;
constexpr unsigned long RANGE_HAS_AREA = 0x4;

struct vmap_area {
    unsigned long range_start;
    unsigned long range_end;
    unsigned long range_flags;
    rb_node range_node;
    list_link addr_link;
    list_link purge_link;
    vmalloc_area* vm;
};

extern "C" {
// Whether memory mapped in the vmalloc area can be reached yet (the TLB
// refill path is in place); vmalloc and new per-CPU chunks wait for it.
bool arch_vmalloc_ready();
void* vmalloc(unsigned long size);
void* vzalloc(unsigned long size);
void* vmalloc_node(unsigned long size, int node);
void* vzalloc_node(unsigned long size, int node);
void* vmalloc_user(unsigned long size);
void* vmalloc_32(unsigned long size);
void* vmalloc_32_user(unsigned long size);
void* __vmalloc(unsigned long size, gfp_t gfp, pgprot_t prot);
void* vmalloc_exec(unsigned long size);
bool is_vmalloc_or_module_addr(const void* p);
void unmap_kernel_range(unsigned long addr, unsigned long size);
void* __vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                           gfp_t gfp, pgprot_t prot, unsigned long vm_flags, int node, const void* caller);
void vfree(const void* addr);
void vunmap(const void* addr);
void* vmap(page** pages, unsigned count, unsigned long flags, pgprot_t prot);
// vmap at an address whose data-cache colour is each page's offset in the
// area, as for vmalloc_user: for buffers that processes map by offset too,
// so that what the kernel writes shows through their mappings.
void* vmap_user(page** pages, unsigned count, pgprot_t prot);
[[nodiscard]] int map_vm_area(vmalloc_area* area, pgprot_t prot, page** pages);
vmalloc_area* get_vm_area(unsigned long size, unsigned long flags);
vmalloc_area* __get_vm_area(unsigned long size, unsigned long flags, unsigned long start, unsigned long end);
vmalloc_area* __get_vm_area_node(unsigned long size, unsigned long align, unsigned long flags, unsigned long start,
                                 unsigned long end, gfp_t gfp, const void* caller);
vmalloc_area* find_vm_area(const void* addr);
vmalloc_area* remove_vm_area(const void* addr);
// Removes an area made by get_vm_area and frees its record.
void free_vm_area(vmalloc_area* area);
// The areas of one per-CPU chunk: nr ranges at offsets[i] from a common
// base, placed from the top of the vmalloc area down; freed together.
vmalloc_area** pcpu_get_vm_areas(const unsigned long* offsets, const size_t* sizes, int nr, size_t align);
void pcpu_free_vm_areas(vmalloc_area** vms, int nr);
page* vmalloc_to_page(const void* addr);
// Copies count bytes of the vmalloc range at addr into buf; what is not
// plain mapped memory (gaps, I/O mappings) reads as zero. Returns count.
long vread(char* buf, const char* addr, unsigned long count);
// Copies count bytes of buf into the mapped pages of the vmalloc range at
// addr; gaps and I/O mappings are passed over. 0 when no area was met.
long vwrite(const char* buf, char* addr, unsigned long count);
// Maps the pages of a vmalloc_user area into a user area (EINVAL for a
// misaligned address, another kind of area or a size past its end).
__must_check int remap_vmalloc_range_partial(vm_area_struct* area, unsigned long uaddr, void* kaddr,
                                             unsigned long size);
__must_check int remap_vmalloc_range(vm_area_struct* area, void* addr, unsigned long first_page);
// An I/O area with its page tables built; ptes (if given) receives a
// pointer to each page's entry, for the caller to fill.
vmalloc_area* alloc_vm_area(unsigned long size, pte_t** ptes);
unsigned long vmalloc_to_pfn(const void* addr);
// Fast temporary mappings: up to 32 pages come from the CPU's blocks.
void* vm_map_ram(page** pages, unsigned count, int node, pgprot_t prot);
void vm_unmap_ram(const void* mem, unsigned count);
// Flushes every lazily kept kernel TLB alias at once.
void vm_unmap_aliases();
void set_iounmap_nonlazy();
void vmalloc_sync_all();
void get_vmalloc_info(unsigned long* used, unsigned long* largest_chunk);
// The /proc/vmallocinfo text.
size_t vmallocinfo_show(char* buf, size_t size);
// Pages of lazily freed ranges waiting for the TLB flush, and the flush.
unsigned long vmap_lazy_pages();
// Pages that may wait for the flush before a free purges.
unsigned long vmap_lazy_limit();
// Whether vmalloc hands out memory (see arch_vmalloc_ready).
bool vmalloc_usable();
// For the tests that check mappings without touching them.
void vmalloc_set_usable(bool usable);
void vmap_purge_now();
// Whether a per-CPU block of small mappings covers addr.
bool vmap_block_present(const void* addr);
}
