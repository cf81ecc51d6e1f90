// Memory initialisation: the kernel's page tables and the zones at
// start-up, and the hand-over of boot memory to the page allocator.
#include <asm/mipsregs.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <ulvek/bootmem.h>
#include <ulvek/mm.h>
#include <ulvek/vmalloc.h>

void paging_init() {
    pagetable_init();
    unsigned long max_zone_pfns[MAX_NR_ZONES] = {max_low_pfn, 0};
    free_area_init_nodes(max_zone_pfns);
}

// The direct-mapped end of low memory, and the frames with descriptors.
void* high_memory;
unsigned long max_mapnr;

// Every free frame of boot memory goes to the page allocator.
void mem_init() {
    max_mapnr = max_low_pfn;
    high_memory = reinterpret_cast<void*>(max_low_pfn * PAGE_SIZE + 0x80000000UL);
    free_all_bootmem();
    mem_init_print_info(nullptr);
}

// Mapped kernel memory can be touched only once the exception vectors, and
// with them the TLB refill handler, are in place (boot-time vectors off).
bool arch_vmalloc_ready() { return !(read_c0_status() & ST0_BEV); }
