// Areas the kernel maps into a process by itself (the vdso): a fixed list of
// pages the area's fault handler hands out, never merged with a neighbour
// nor grown.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>

namespace {

int special_mapping_fault(vm_area_struct* area, fault_request* req);
void special_mapping_close(vm_area_struct*) {}

const char* special_mapping_name(vm_area_struct* area) {
    return static_cast<const special_mapping*>(area->owner_data)->label;
}

// An area installed with install_special_mapping holds the page list
// itself; one installed with _install_special_mapping, its record.
constexpr vm_operations_struct legacy_special_mapping_vmops = {
    .close = special_mapping_close,
    .fault = special_mapping_fault,
};

constexpr vm_operations_struct special_mapping_vmops = {
    .close = special_mapping_close,
    .fault = special_mapping_fault,
    .name = special_mapping_name,
};

int special_mapping_fault(vm_area_struct* area, fault_request* req) {
    page* const* pages = area->vm_ops == &special_mapping_vmops
                             ? static_cast<const special_mapping*>(area->owner_data)->page_array
                             : static_cast<page* const*>(area->owner_data);
    for (unsigned long index = req->file_page - area->file_page; *pages && index; index--) pages++;
    if (!*pages) return FAULT_RES_SIGBUS;
    get_page(*pages);  // the reference the fault code drops
    req->result_page = *pages;
    return 0;
}

vm_area_struct* __install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len,
                                          unsigned long vm_flags, const vm_operations_struct* ops, void* priv) {
    vm_area_struct* area = vm_area_alloc(mm);
    if (!area) return ERR_PTR<vm_area_struct>(-ENOMEM);
    area->area_start = addr;
    area->area_end = addr + len;
    area->vm_flags = vm_flags | mm->default_flags | AREA_NO_EXPAND;
    area->page_prot = vm_get_page_prot(area->vm_flags);
    area->vm_ops = ops;
    // The pages outlive every copy of the area (fork copies the pointer).
    area->owner_data = priv;
    int ret = insert_vm_struct(mm, area);
    if (ret) {
        vm_area_free(area);
        return ERR_PTR<vm_area_struct>(ret);
    }
    mm->total_vm += len >> PAGE_SHIFT;
    return area;
}

}  // namespace

extern "C" int install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
                                       page** pages) {
    vm_area_struct* area = __install_special_mapping(mm, addr, len, vm_flags, &legacy_special_mapping_vmops, pages);
    return IS_ERR(area) ? static_cast<int>(PTR_ERR(area)) : 0;
}

vm_area_struct* _install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len,
                                         unsigned long vm_flags, const special_mapping* sm) {
    return __install_special_mapping(mm, addr, len, vm_flags, &special_mapping_vmops, const_cast<special_mapping*>(sm));
}
