// Isolating a range of an area for a flag change.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>

#include "vma_flags.h"

vm_area_struct* isolate_vma_range(vm_area_struct* area, vm_area_struct** pprev, unsigned long start,
                                  unsigned long end, unsigned long new_flags) {
    mm_struct* mm = area->owner_space;
    unsigned long file_page = area->file_page + ((start - area->area_start) >> PAGE_SHIFT);
    if (vm_area_struct* merged = vma_merge(mm, *pprev, start, end, new_flags, area->anon_vma, area->vm_file, file_page)) {
        *pprev = merged;
        return merged;
    }
    *pprev = area;
    if (start != area->area_start) {
        int err = split_vma(mm, area, start, 1);
        if (err) return static_cast<vm_area_struct*>(ERR_PTR(err));
    }
    if (end != area->area_end) {
        int err = split_vma(mm, area, end, 0);
        if (err) return static_cast<vm_area_struct*>(ERR_PTR(err));
    }
    return area;
}
