// Areas the kernel maps into a process by itself (the vdso): a fixed list of
// pages the area's fault handler hands out, never merged with a neighbour
// nor grown.
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>

namespace {

int special_mapping_fault(vm_area_struct* area, fault_request* req) {
    auto* const* pages = static_cast<page* const*>(area->owner_data);
    unsigned long index = (req->fault_address - area->area_start) >> PAGE_SHIFT;
    for (unsigned long i = 0; pages[i]; i++) {
        if (i == index) {
            get_page(pages[i]);  // the reference the fault code drops
            req->result_page = pages[i];
            return 0;
        }
    }
    return FAULT_RES_SIGBUS;
}

const char* special_mapping_name(vm_area_struct* area) { return arch_vma_name(area); }

constexpr vm_operations_struct special_mapping_vm_ops = {
    .fault = special_mapping_fault,
    .name = special_mapping_name,
};

}  // namespace

extern "C" int install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
                                       page** pages) {
    vm_area_struct* area = vm_area_alloc(mm);
    if (!area) return -ENOMEM;
    area->area_start = addr;
    area->area_end = addr + len;
    area->vm_flags = vm_flags | mm->default_flags | AREA_NO_EXPAND;
    area->page_prot = vm_get_page_prot(area->vm_flags);
    area->vm_ops = &special_mapping_vm_ops;
    // The list outlives every copy of the area (fork copies the pointer).
    area->owner_data = pages;
    int ret = insert_vm_struct(mm, area);
    if (ret) {
        vm_area_free(area);
        return ret;
    }
    mm->total_vm += len >> PAGE_SHIFT;
    return 0;
}
