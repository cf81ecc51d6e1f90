// I/O ranges mapped through the kernel's page tables: what the platform's
// fixed window does not reach in the asked cache mode (registers past it,
// reserved RAM uncached). Normal RAM is never remapped: a second mapping of
// another cache mode would alias the direct-mapped one.
#include <asm/cacheflush.h>
#include <asm/ioremap.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <ulvek/bootmem.h>
#include <ulvek/bug.h>
#include <ulvek/export.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/vmalloc.h>

namespace {

// Every page of RAM in [first, last] is one the kernel keeps for itself.
bool only_reserved_ram(unsigned long first, unsigned long last) {
    for (unsigned long pfn = first; pfn <= last; pfn++)
        if (pfn_valid(pfn) && !PageReserved(pfn_to_page(pfn))) return false;
    return true;
}

}  // namespace

extern "C" {

void* __ioremap(phys_addr_t phys, phys_addr_t size, unsigned long cache_bits) {
    const phys_addr_t last = phys + size - 1;
    if (!size || last < phys) return nullptr;
    if (phys < (static_cast<phys_addr_t>(max_low_pfn) << PAGE_SHIFT) &&
        !only_reserved_ram(phys >> PAGE_SHIFT, last >> PAGE_SHIFT))
        return nullptr;
    const phys_addr_t base = phys & PAGE_MASK;
    const unsigned long length = static_cast<unsigned long>(((last + PAGE_SIZE) & PAGE_MASK) - base);
    vmalloc_area* area = get_vm_area(length, KVA_IOREMAP);
    if (!area) return nullptr;
    area->phys = base;
    const unsigned long start = reinterpret_cast<unsigned long>(area->addr);
    flush_cache_all();
    for (unsigned long off = 0; off < length; off += PAGE_SIZE) {
        pte_t* ptep = pte_alloc_kernel(start + off);
        if (!ptep) {
            flush_tlb_all();
            vunmap(area->addr);
            return nullptr;
        }
        if (!pte_none(*ptep)) {
            pr_err("remap_area_pte: page already exists\n");
            BUG();
        }
        set_pte_at(&init_mm, start + off, ptep,
                   pfn_pte(static_cast<unsigned long>((base + off) >> PAGE_SHIFT), cache_bits | __PAGE_KERNEL_BITS));
    }
    flush_tlb_all();
    return reinterpret_cast<void*>(start + static_cast<unsigned long>(phys & ~PAGE_MASK));
}
EXPORT_SYMBOL(__ioremap);

void __iounmap(const volatile void* addr) {
    const unsigned long a = reinterpret_cast<unsigned long>(addr);
    if (a >= 0x80000000UL && a < 0xa0000000UL) return;
    vmalloc_area* area = remove_vm_area(reinterpret_cast<const void*>(a & PAGE_MASK));
    if (!area) {
        pr_err("iounmap: bad address %p\n", addr);
        return;
    }
    kfree(area);
}
EXPORT_SYMBOL(__iounmap);

}  // extern "C"
