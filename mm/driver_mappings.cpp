// Driver mappings: drivers fill user areas themselves from their mmap or
// fault operations, with ranges of raw frames (device memory, DMA buffers),
// single kernel pages or single frames; page-table walks with a callback,
// and the frame behind an address of a raw-frame area.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/mm.h>
#include <ulvek/rmap.h>
#include <ulvek/rwsem.h>

#include "memory_internal.h"

namespace {

constexpr unsigned long RAW_RANGE_FLAGS = AREA_IO | AREA_RAW_FRAMES | AREA_NO_EXPAND | AREA_NO_DUMP;

// Fills [addr, end) of one directory slot with frames from pfn on.
int remap_table(mm_struct* mm, unsigned long addr, unsigned long end, unsigned long pfn, pgprot_t prot) {
    pgd_t* dir = pgd_offset(mm->page_dir, addr);
    if (pgd_none(*dir) && __pte_alloc(mm, nullptr, dir, addr)) return -ENOMEM;
    spin_guard g(&mm->table_lock);
    for (; addr < end; addr += PAGE_SIZE, pfn++) {
        pte_t* ptep = pte_offset(dir, addr);
        // The caller hands over an empty range.
        BUG_ON(!pte_none(*ptep));
        set_pte_at(mm, addr, ptep, pfn_pte(pfn, prot));
    }
    return 0;
}

int insert_page(vm_area_struct* area, unsigned long addr, page* p, pgprot_t prot) {
    if (PageAnon(p)) return -EINVAL;
    flush_dcache_page(p);
    spinlock* ptl;
    pte_t* ptep = __get_locked_pte(area->owner_space, addr, &ptl);
    if (!ptep) return -ENOMEM;
    int err = -EBUSY;
    if (pte_none(*ptep)) {
        get_page(p);
        add_rss(area->owner_space, RSS_FILE, 1);
        page_add_file_rmap(p);
        set_pte_at(area->owner_space, addr, ptep, mk_pte_pfn(page_to_pfn(p), prot));
        err = 0;
    }
    spin_unlock(ptl);
    return err;
}

int insert_pfn(vm_area_struct* area, unsigned long addr, unsigned long pfn, pgprot_t prot) {
    spinlock* ptl;
    pte_t* ptep = __get_locked_pte(area->owner_space, addr, &ptl);
    if (!ptep) return -ENOMEM;
    int err = -EBUSY;
    if (pte_none(*ptep)) {
        pte_t entry = pfn_pte(pfn, prot);
        set_pte_at(area->owner_space, addr, ptep, entry);
        __update_tlb(area, addr, entry);
        err = 0;
    }
    spin_unlock(ptl);
    return err;
}

bool in_area(const vm_area_struct* area, unsigned long addr) {
    return addr >= area->area_start && addr < area->area_end;
}

}  // namespace

pte_t* __get_locked_pte(mm_struct* mm, unsigned long addr, spinlock** ptl) {
    pgd_t* dir = pgd_offset(mm->page_dir, addr);
    if (pgd_none(*dir) && __pte_alloc(mm, nullptr, dir, addr)) return nullptr;
    spin_lock(&mm->table_lock);
    *ptl = &mm->table_lock;
    return pte_offset(dir, addr);
}
EXPORT_SYMBOL(__get_locked_pte);

int remap_pfn_range(vm_area_struct* area, unsigned long addr, unsigned long pfn, unsigned long size, pgprot_t prot) {
    unsigned long end = addr + PAGE_ALIGN(size);
    // A private writable area must be mapped whole: its file_page then
    // names the first frame, so frames still in place are told apart from
    // private copies made later.
    if ((area->vm_flags & (AREA_MAY_WRITE | AREA_SHARED)) == AREA_MAY_WRITE) {
        if (addr != area->area_start || end != area->area_end) return -EINVAL;
        area->file_page = pfn;
    }
    area->vm_flags |= RAW_RANGE_FLAGS;
    BUG_ON(addr >= end);
    flush_cache_range(area, addr, end);
    mm_struct* mm = area->owner_space;
    while (addr < end) {
        unsigned long next = (addr & PGDIR_MASK) + PGDIR_SIZE;
        if (next - 1 >= end - 1) next = end;
        int err = remap_table(mm, addr, next, pfn, prot);
        if (err) return err;
        pfn += (next - addr) >> PAGE_SHIFT;
        addr = next;
    }
    return 0;
}
EXPORT_SYMBOL(remap_pfn_range);

int vm_iomap_memory(vm_area_struct* area, phys_addr_t start, unsigned long len) {
    if (start + len < start) return -EINVAL;
    unsigned long pages = (len + (start & ~PAGE_MASK) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (area->file_page > pages) return -EINVAL;
    if (vma_pages(area) > pages - area->file_page) return -EINVAL;
    return remap_pfn_range(area, area->area_start, (start >> PAGE_SHIFT) + area->file_page,
                           area->area_end - area->area_start, area->page_prot);
}
EXPORT_SYMBOL(vm_iomap_memory);

int vm_insert_page(vm_area_struct* area, unsigned long addr, page* p) {
    if (!in_area(area, addr)) return -EFAULT;
    if (!page_count(p)) return -EINVAL;
    if (!(area->vm_flags & AREA_MIXED_FRAMES)) {
        // Turning the area mixed needs the map lock held for writing.
        BUG_ON(down_read_trylock(&area->owner_space->mmap_sem) && (up_read(&area->owner_space->mmap_sem), true));
        BUG_ON(area->vm_flags & AREA_RAW_FRAMES);
        area->vm_flags |= AREA_MIXED_FRAMES;
    }
    return insert_page(area, addr, p, area->page_prot);
}
EXPORT_SYMBOL(vm_insert_page);

int vm_insert_pfn(vm_area_struct* area, unsigned long addr, unsigned long pfn) {
    bool raw = area->vm_flags & AREA_RAW_FRAMES, mixed = area->vm_flags & AREA_MIXED_FRAMES;
    BUG_ON(raw == mixed);
    BUG_ON(raw && (area->vm_flags & (AREA_SHARED | AREA_MAY_WRITE)) == AREA_MAY_WRITE);
    BUG_ON(mixed && pfn_valid(pfn));
    if (!in_area(area, addr)) return -EFAULT;
    return insert_pfn(area, addr, pfn, area->page_prot);
}
EXPORT_SYMBOL(vm_insert_pfn);

int vm_insert_mixed(vm_area_struct* area, unsigned long addr, unsigned long pfn) {
    BUG_ON(!(area->vm_flags & AREA_MIXED_FRAMES));
    if (!in_area(area, addr)) return -EFAULT;
    // Frames with a page descriptor are counted and reverse-mapped as pages.
    if (pfn_valid(pfn)) return insert_page(area, addr, pfn_to_page(pfn), area->page_prot);
    return insert_pfn(area, addr, pfn, area->page_prot);
}
EXPORT_SYMBOL(vm_insert_mixed);

int apply_to_page_range(mm_struct* mm, unsigned long addr, unsigned long size, pte_fn_t fn, void* data) {
    unsigned long end = addr + size;
    BUG_ON(addr >= end);
    bool kernel = mm == &init_mm;
    while (addr < end) {
        unsigned long next = (addr & PGDIR_MASK) + PGDIR_SIZE;
        if (next - 1 >= end - 1) next = end;
        pgd_t* dir = pgd_offset(kernel ? swapper_pg_dir : mm->page_dir, addr);
        if (pgd_none(*dir)) {
            if (kernel ? !pte_alloc_kernel(addr) : __pte_alloc(mm, nullptr, dir, addr) != 0) return -ENOMEM;
        }
        page* table_page = virt_to_page(reinterpret_cast<void*>(*dir));
        if (!kernel) spin_lock(&mm->table_lock);
        int err = 0;
        for (unsigned long a = addr; a < next && !err; a += PAGE_SIZE) err = fn(pte_offset(dir, a), table_page, a, data);
        if (!kernel) spin_unlock(&mm->table_lock);
        if (err) return err;
        addr = next;
    }
    return 0;
}
EXPORT_SYMBOL(apply_to_page_range);

int follow_pfn(vm_area_struct* area, unsigned long address, unsigned long* pfn) {
    if (!(area->vm_flags & (AREA_IO | AREA_RAW_FRAMES))) return -EINVAL;
    mm_struct* mm = area->owner_space;
    pgd_t* dir = pgd_offset(mm->page_dir, address);
    if (pgd_none(*dir) || pgd_bad(*dir)) return -EINVAL;
    spin_guard g(&mm->table_lock);
    pte_t pte = *pte_offset(dir, address);
    if (!pte_present(pte)) return -EINVAL;
    *pfn = pte_pfn(pte);
    return 0;
}
EXPORT_SYMBOL(follow_pfn);
