// Two-level page tables: a 1024-entry directory indexed by address bits
// 22-31 whose entries name 1024-entry PTE tables (bits 12-21). An empty
// directory slot names the shared `invalid_pte_table`, never 0, so the
// refill handler can walk without a test.
#pragma once

#include <asm/page.h>
#include <asm/pgtable-bits.h>
#include <ulvek/compiler.h>

constexpr unsigned PGDIR_SHIFT = 22;
constexpr unsigned long PGDIR_SIZE = 1UL << PGDIR_SHIFT;
constexpr unsigned long PGDIR_MASK = ~(PGDIR_SIZE - 1);
constexpr unsigned PTRS_PER_PGD = 1024;
constexpr unsigned PTRS_PER_PTE = 1024;
constexpr unsigned USER_PTRS_PER_PGD = 0x80000000u / PGDIR_SIZE;

// Kernel virtual areas above the direct map.
constexpr unsigned long VMALLOC_START = 0xe0000000;
constexpr unsigned long VMALLOC_END = 0xff1ed000;  // inclusive top of the vmalloc area
constexpr unsigned long FIXADDR_TOP = 0xff200000;  // colour-matched temporary mappings below
constexpr unsigned long CONSISTENT_BASE = 0xff400000;
constexpr unsigned long CONSISTENT_END = 0xff800000;

extern "C" {
extern pgd_t swapper_pg_dir[PTRS_PER_PGD];
extern pte_t invalid_pte_table[PTRS_PER_PTE];
// Cache attribute of normal memory in PTE position.
extern u32 _page_cachable_default;
extern pgprot_t protection_map[16];

// Points `count` consecutive directory entries at the invalid PTE table.
void pgd_init(pgd_t* dir, unsigned count);
void pagetable_init();
// A zeroed page for a PTE table, or NULL. Boot memory serves until the page
// allocator takes over.
pte_t* pte_alloc_one_kernel();
// The kernel PTE of addr, allocating its table first when the directory
// slot is empty; NULL when no memory is left.
pte_t* pte_alloc_kernel(unsigned long addr);
// Logs a directory entry that names no table and empties it.
void pmd_clear_bad(pgd_t* pgd);
// Stores a PTE; a global entry makes its empty buddy global too, so the
// TLB pair built from both stays global.
void set_pte_at(struct mm_struct* mm, unsigned long addr, pte_t* ptep, pte_t pte);
// Makes a user entry old (it loses its valid bit too, so the next touch
// faults into the fast handler, which marks it young again) and drops its
// TLB entry; whether it was young.
bool ptep_clear_flush_young(struct vm_area_struct* area, unsigned long addr, pte_t* ptep);
// Empties a user entry, drops its TLB entry and returns what it held.
pte_t ptep_clear_flush(struct vm_area_struct* area, unsigned long addr, pte_t* ptep);
}

static inline u32 PAGE_KERNEL() { return _page_cachable_default | __PAGE_KERNEL_BITS; }
constexpr u32 PAGE_KERNEL_UNCACHED = _CACHE_UNCACHED | __PAGE_KERNEL_BITS;

static inline unsigned pgd_index(unsigned long addr) { return addr >> PGDIR_SHIFT; }
static inline unsigned pte_index(unsigned long addr) { return (addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1); }
static inline pgd_t* pgd_offset(pgd_t* pgd, unsigned long addr) { return pgd + pgd_index(addr); }
static inline pgd_t* pgd_offset_k(unsigned long addr) { return pgd_offset(swapper_pg_dir, addr); }
static inline bool pgd_none(pgd_t e) { return e == reinterpret_cast<u32>(invalid_pte_table); }
// Tables are page-aligned: low bits in an entry mean it is corrupted.
static inline bool pgd_bad(pgd_t e) { return e & ~PAGE_MASK; }
static inline pte_t* pte_table(pgd_t e) { return reinterpret_cast<pte_t*>(e); }
// The PTE of addr under a directory entry (possibly in the invalid table).
static inline pte_t* pte_offset(const pgd_t* pgde, unsigned long addr) {
    return pte_table(*pgde) + pte_index(addr);
}
// The kernel PTE of addr, or NULL when its directory slot is empty.
static inline pte_t* pte_offset_k(unsigned long addr) {
    pgd_t* e = pgd_offset_k(addr);
    return pgd_none(*e) ? nullptr : pte_offset(e, addr);
}

static inline constexpr pte_t pfn_pte(unsigned long pfn, pgprot_t prot) { return (pfn << _PFN_SHIFT) | prot; }
static inline constexpr unsigned long pte_pfn(pte_t pte) { return pte >> _PFN_SHIFT; }
static inline constexpr bool pte_present(pte_t pte) { return pte & _PAGE_PRESENT; }
// Empty apart from the global bit its buddy may have given it.
static inline constexpr bool pte_none(pte_t pte) { return !(pte & ~_PAGE_GLOBAL); }
// The other PTE of the even/odd pair.
static inline pte_t* pte_buddy(pte_t* ptep) {
    return reinterpret_cast<pte_t*>(reinterpret_cast<unsigned long>(ptep) ^ sizeof(pte_t));
}
// Empties a PTE; keeps the global bit when the buddy is global.
static inline void pte_clear(pte_t* ptep) { *ptep = (*pte_buddy(ptep) & _PAGE_GLOBAL); }

// User entries. The software bits say what the page allows (read, write)
// and what happened to it (accessed, modified); the hardware valid and
// dirty bits follow from both, so the fast handlers only need to set them.
static inline constexpr bool pte_write(pte_t pte) { return pte & _PAGE_WRITE; }
static inline constexpr bool pte_dirty(pte_t pte) { return pte & _PAGE_MODIFIED; }
static inline constexpr bool pte_young(pte_t pte) { return pte & _PAGE_ACCESSED; }
static inline constexpr pte_t pte_wrprotect(pte_t pte) { return pte & ~(_PAGE_WRITE | _PAGE_DIRTY); }
static inline constexpr pte_t pte_mkwrite(pte_t pte) {
    pte |= _PAGE_WRITE;
    return (pte & _PAGE_MODIFIED) ? pte | _PAGE_DIRTY : pte;
}
static inline constexpr pte_t pte_mkclean(pte_t pte) { return pte & ~(_PAGE_MODIFIED | _PAGE_DIRTY); }
static inline constexpr pte_t pte_mkdirty(pte_t pte) {
    pte |= _PAGE_MODIFIED;
    return (pte & _PAGE_WRITE) ? pte | _PAGE_DIRTY : pte;
}
static inline constexpr pte_t pte_mkold(pte_t pte) { return pte & ~(_PAGE_ACCESSED | _PAGE_VALID); }
static inline constexpr pte_t pte_mkyoung(pte_t pte) {
    pte |= _PAGE_ACCESSED;
    return (pte & _PAGE_READ) ? pte | _PAGE_VALID : pte;
}
// New protection, keeping the frame, the cache attribute and the
// accessed/modified state.
static inline constexpr pte_t pte_modify(pte_t pte, pgprot_t prot) {
    constexpr u32 keep = ~((1u << _PFN_SHIFT) - 1) | _PAGE_ACCESSED | _PAGE_MODIFIED | _CACHE_MASK;
    pte_t n = (pte & keep) | (prot & ~keep);
    if ((n & _PAGE_ACCESSED) && (n & _PAGE_READ)) n |= _PAGE_VALID;
    if ((n & _PAGE_MODIFIED) && (n & _PAGE_WRITE)) n |= _PAGE_DIRTY;
    return n;
}
static inline constexpr pte_t mk_pte_pfn(unsigned long pfn, pgprot_t prot) { return pfn_pte(pfn, prot); }
// The same protection with the cache attribute made uncached.
static inline constexpr pgprot_t pgprot_noncached(pgprot_t prot) { return (prot & ~_CACHE_MASK) | _CACHE_UNCACHED; }

struct file;
// Whether /dev/mem maps a physical address uncached: a synchronous open,
// the register space, or anything above the memory the kernel maps.
bool __uncached_access(file* f, unsigned long addr);

// Swap entries in a non-present entry: type in bits 8-12, offset from bit 13.
static inline constexpr bool pte_is_swap(pte_t pte) { return !pte_present(pte) && !pte_none(pte); }
