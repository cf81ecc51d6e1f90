// Kernel page tables: the kernel directory, the shared empty PTE table,
// PTE-table allocation and PTE stores.
#include <asm/bitops.h>
#include <asm/cacheflush.h>
#include <asm/highmem.h>
#include <asm/pgtable.h>
#include <ulvek/export.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

alignas(PAGE_SIZE) constinit pgd_t swapper_pg_dir[PTRS_PER_PGD] = {};
alignas(PAGE_SIZE) constinit pte_t invalid_pte_table[PTRS_PER_PTE] = {};

// Normal memory is cacheable non-coherent until the cache set-up reads the
// attribute the firmware chose.
constinit u32 _page_cachable_default = _CACHE_CACHABLE_NONCOHERENT;

// Every new address space fills half a page of entries: eight stores a turn.
void pgd_init(pgd_t* dir, unsigned count) {
    const pgd_t e = reinterpret_cast<pgd_t>(invalid_pte_table);
    unsigned i = 0;
    for (; i + 8 <= count; i += 8) {
        dir[i] = dir[i + 1] = dir[i + 2] = dir[i + 3] = e;
        dir[i + 4] = dir[i + 5] = dir[i + 6] = dir[i + 7] = e;
    }
    for (; i < count; i++) dir[i] = e;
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

namespace {
DEFINE_SPINLOCK(kernel_pgd_lock);  // guards: filling an empty entry of the kernel directory
}  // namespace

pte_t* pte_alloc_kernel(unsigned long addr) {
    pgd_t* e = pgd_offset_k(addr);
    if (pgd_none(*e)) {
        pte_t* table = pte_alloc_one_kernel();
        if (!table) return nullptr;
        memset(table, 0, PAGE_SIZE);
        // Two CPUs mapping into the same empty 4 MiB at once: the first
        // table goes in, and the second, still empty, is given back (a
        // table overwritten would lose the entries already set in it).
        spin_lock(&kernel_pgd_lock);
        bool installed = pgd_none(*e);
        if (installed) *e = reinterpret_cast<pgd_t>(table);
        spin_unlock(&kernel_pgd_lock);
        if (!installed && slab_is_available()) free_page(reinterpret_cast<unsigned long>(table));
    }
    return pte_offset(e, addr);
}

namespace {

bool colours_differ(unsigned long a, unsigned long b) { return (a ^ b) & shm_align_mask & PAGE_MASK; }

// Writes back and drops the page's lines cached under the colour of user
// address uaddr, when that is not the kernel's.
void flush_user_colour(page* p, unsigned long uaddr) {
    if (!colours_differ(reinterpret_cast<unsigned long>(page_address(p)), uaddr)) return;
    flush_data_cache_page(reinterpret_cast<unsigned long>(kmap_coherent_pfn(page_to_pfn(p), uaddr)));
    kunmap_coherent();
}

}  // namespace

void __flush_dcache_page(page* p) {
    // New contents: the next executable mapping flushes the page again.
    if (PageFlag(p, PG_icache_clean)) ClearPageFlag(p, PG_icache_clean);
    const bool file = p->mapping && !PageAnon(p);
    if (file && !page_mapped(p)) {
        // Atomic against the other CPU: it may be setting PG_lru on this
        // page at the same moment, and a lost bit leaves the page linked
        // on its list when it is freed.
        SetPageFlag(p, PG_arch_1);
        return;
    }
    // Processes map a file page at its offset's colour (shared mappings
    // are colour-aligned): what they wrote there reaches memory, and what
    // they hold there is dropped, so the kernel's copy and theirs agree.
    if (file) flush_user_colour(p, p->index << PAGE_SHIFT);
    flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(p)));
}

void __flush_anon_page(page* p, unsigned long vmaddr) {
    if (!colours_differ(reinterpret_cast<unsigned long>(page_address(p)), vmaddr)) return;
    if (page_mapped(p) && !PageFlag(p, PG_arch_1)) flush_user_colour(p, vmaddr);
    else flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(p)));
}
EXPORT_SYMBOL(__flush_anon_page);

void set_pte_at(mm_struct*, unsigned long, pte_t* ptep, pte_t pte) {
    // A file page written while unmapped is written back before anything
    // can fetch or load it through the new mapping.
    if (pte_present(pte) && pfn_valid(pte_pfn(pte))) {
        page* p = pfn_to_page(pte_pfn(pte));
        if (p->mapping && PageFlag(p, PG_arch_1) && test_and_clear_bit(PG_arch_1, &p->flags))
            flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(p)));
    }
    *ptep = pte;
    if (pte & _PAGE_GLOBAL) {
        pte_t* buddy = pte_buddy(ptep);
        if (pte_none(*buddy)) *buddy |= _PAGE_GLOBAL;
    }
}
