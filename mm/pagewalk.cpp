// The page-table walker. Tables have two levels: the directory's entries
// (the folded middle level) each cover 4 MiB, and an empty one points at
// the shared invalid table.
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/pagewalk.h>

namespace {

int walk_directory(unsigned long addr, unsigned long end, page_walk* walk) {
    if (!walk->on_pmd && !walk->on_pte) return 0;
    while (addr < end) {
        unsigned long next = (addr & PGDIR_MASK) + PGDIR_SIZE;
        if (next - 1 >= end - 1) next = end;  // also when the boundary wraps to 0
        pgd_t* dir = pgd_offset(walk->mm->page_dir, addr);
        int err = 0;
        if (pgd_none(*dir) || !walk->vma) {
            if (walk->on_hole) err = walk->on_hole(addr, next, walk);
        } else {
            if (walk->on_pmd) err = walk->on_pmd(dir, addr, next, walk);
            for (unsigned long a = addr; !err && walk->on_pte && a < next; a += PAGE_SIZE)
                err = walk->on_pte(pte_offset(dir, a), a, a + PAGE_SIZE, walk);
        }
        if (err) return err;
        addr = next;
    }
    return 0;
}

// Whether the area's piece is walked: 0 yes, 1 no; anything else (a
// negative answer, or a result of on_hole) ends the walk with it.
constexpr int SKIP_AREA = 1;
int area_test(unsigned long start, unsigned long end, page_walk* walk, int* result) {
    *result = 0;
    if (walk->should_walk) {
        int r = walk->should_walk(start, end, walk);
        if (r < 0) *result = r;
        return r;
    }
    // Raw frames of a driver: no pages behind them to look at.
    if (walk->vma->vm_flags & AREA_RAW_FRAMES) {
        if (walk->on_hole) *result = walk->on_hole(start, end, walk);
        return SKIP_AREA;
    }
    return 0;
}

}  // namespace

int walk_page_range(unsigned long start, unsigned long end, page_walk* walk) {
    if (start >= end || !walk->mm) return -EINVAL;
    vm_area_struct* area = find_vma(walk->mm, start);
    while (start < end) {
        unsigned long next;
        int err = 0;
        if (!area) {
            walk->vma = nullptr;
            next = end;
        } else if (start < area->area_start) {
            walk->vma = nullptr;
            next = min(end, area->area_start);
        } else {
            walk->vma = area;
            next = min(end, area->area_end);
            area = area->next_area;
            int result;
            err = area_test(start, next, walk, &result);
            if (result) return result;
            if (err) {
                start = next;
                continue;
            }
        }
        if (walk->vma || walk->on_hole) err = walk_directory(start, next, walk);
        if (err) return err;
        start = next;
    }
    return 0;
}

int walk_page_vma(vm_area_struct* area, page_walk* walk) {
    if (!walk->mm) return -EINVAL;
    walk->vma = area;
    int result;
    int err = area_test(area->area_start, area->area_end, walk, &result);
    if (result) return result;
    if (err) return 0;
    return walk_directory(area->area_start, area->area_end, walk);
}
