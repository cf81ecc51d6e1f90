// Generic page-table entry helpers, and reports of directory entries that
// name no table: a corrupted entry is logged and emptied rather than walked.
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>

void pmd_clear_bad(pgd_t* pgd) {
    printk("%s:%d: bad pgd %08lx.\n", "mm/pgtable-generic", 33, static_cast<unsigned long>(*pgd));
    *pgd = reinterpret_cast<u32>(invalid_pte_table);
}

bool ptep_clear_flush_young(vm_area_struct* area, unsigned long addr, pte_t* ptep) {
    if (!pte_young(*ptep)) return false;
    set_pte_at(area->owner_space, addr, ptep, pte_mkold(*ptep));
    flush_tlb_page(area, addr);
    return true;
}

// This core has no hardware table walker to hold off while the entry goes;
// pte_clear keeps the global bit a global buddy needs.
pte_t ptep_clear_flush(vm_area_struct* area, unsigned long addr, pte_t* ptep) {
    pte_t old = *ptep;
    pte_clear(ptep);
    flush_tlb_page(area, addr);
    return old;
}
