// Questions about physical memory: which frames are RAM, which kernel
// addresses have a page map.
#include <asm/addrspace.h>
#include <asm/bootinfo.h>
#include <asm/page.h>
#include <ulvek/bootmem.h>
#include <ulvek/export.h>

// Only frames wholly inside a RAM entry (or the start-up sections, which
// become RAM) count.
int page_is_ram(unsigned long pfn) {
    const u64 start = static_cast<u64>(pfn) << PAGE_SHIFT, end = start + PAGE_SIZE;
    for (unsigned i = 0; i < boot_mem_map.nr_map; i++) {
        const boot_mem_map_entry& e = boot_mem_map.map[i];
        if (e.type != BOOT_MEM_RAM && e.type != BOOT_MEM_INIT_RAM) continue;
        if (start >= e.addr && end <= static_cast<u64>(e.addr) + e.size) return 1;
    }
    return 0;
}
EXPORT_SYMBOL(page_is_ram);

bool __virt_addr_valid(const volatile void* addr) {
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    if (a < PAGE_OFFSET) return false;
    return pfn_section_present((a - PAGE_OFFSET) >> PAGE_SHIFT);
}
EXPORT_SYMBOL(__virt_addr_valid);
