// Kernel page tables: the kernel directory, the shared empty PTE table,
// PTE-table allocation and PTE stores.
#include <asm/bitops.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

alignas(PAGE_SIZE) constinit pgd_t swapper_pg_dir[PTRS_PER_PGD] = {};
alignas(PAGE_SIZE) constinit pte_t invalid_pte_table[PTRS_PER_PTE] = {};

// Normal memory is cacheable non-coherent until the cache set-up reads the
// attribute the firmware chose.
constinit u32 _page_cachable_default = _CACHE_CACHABLE_NONCOHERENT;

void pgd_init(pgd_t* dir, unsigned count) {
    for (unsigned i = 0; i < count; i++) dir[i] = reinterpret_cast<pgd_t>(invalid_pte_table);
}

void pagetable_init() {
    pgd_init(swapper_pg_dir, USER_PTRS_PER_PGD);
    pgd_init(swapper_pg_dir + USER_PTRS_PER_PGD, PTRS_PER_PGD - USER_PTRS_PER_PGD);
}

// Boot memory serves PTE tables until the page allocator takes over.
pte_t* pte_alloc_one_kernel() {
    // Boot memory is handed to the page allocator at mem_init.
    if (slab_is_available()) return reinterpret_cast<pte_t*>(get_zeroed_page(gfp_kernel));
    return static_cast<pte_t*>(__alloc_bootmem(PAGE_SIZE, PAGE_SIZE, 0));
}

pte_t* pte_alloc_kernel(unsigned long addr) {
    pgd_t* e = pgd_offset_k(addr);
    if (pgd_none(*e)) {
        pte_t* table = pte_alloc_one_kernel();
        if (!table) return nullptr;
        memset(table, 0, PAGE_SIZE);
        *e = reinterpret_cast<pgd_t>(table);
    }
    return pte_offset(e, addr);
}

void __flush_dcache_page(page* p) {
    if (p->mapping && !PageAnon(p) && !page_mapped(p)) {
        __mips_set_bit(PG_arch_1, &p->flags);
        return;
    }
    flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(p)));
}

void set_pte_at(mm_struct*, unsigned long, pte_t* ptep, pte_t pte) {
    // A file page written while unmapped is written back before anything
    // can fetch or load it through the new mapping.
    if (pte_present(pte) && pfn_valid(pte_pfn(pte))) {
        page* p = pfn_to_page(pte_pfn(pte));
        if (p->mapping && PageFlag(p, PG_arch_1) && __mips_test_and_clear_bit(PG_arch_1, &p->flags))
            flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(p)));
    }
    *ptep = pte;
    if (pte & _PAGE_GLOBAL) {
        pte_t* buddy = pte_buddy(ptep);
        if (pte_none(*buddy)) *buddy |= _PAGE_GLOBAL;
    }
}
