// Reports of page-table entries that name no table: a corrupted entry is
// logged and emptied rather than walked.
#include <asm/pgtable.h>
#include <ulvek/printk.h>

void pmd_clear_bad(pgd_t* pgd) {
    printk("%s:%d: bad pgd %08lx.\n", "mm/pgtable-generic", 33, static_cast<unsigned long>(*pgd));
    *pgd = reinterpret_cast<u32>(invalid_pte_table);
}
