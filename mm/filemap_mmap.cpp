// Files mapped into user address spaces: faults on such an area are served
// from the file's page cache.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/mm.h>

namespace {

int filemap_fault(vm_area_struct* area, fault_request* req) {
    file* f = area->vm_file;
    address_space* mapping = f->f_mapping;
    unsigned long pages = (static_cast<unsigned long>(i_size_read(mapping->host)) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    // Past the end of the file: no page to give.
    if (req->file_page >= pages) return FAULT_RES_SIGBUS;
    page* p = find_get_page(mapping, req->file_page);
    if (!p) {
        p = read_mapping_page(mapping, req->file_page, f);
        if (IS_ERR(p)) return PTR_ERR(p) == -ENOMEM ? FAULT_RES_OOM : FAULT_RES_SIGBUS;
    }
    req->result_page = p;  // with the reference the fault code drops
    return 0;
}

constexpr vm_operations_struct generic_file_vm_ops = {
    .fault = filemap_fault,
};

}  // namespace

extern "C" {

int generic_file_mmap(file* f, void* vma) {
    auto* area = static_cast<vm_area_struct*>(vma);
    if (!f->f_mapping || !f->f_mapping->a_ops) return -ENOEXEC;
    area->vm_ops = &generic_file_vm_ops;
    return 0;
}

}  // extern "C"
