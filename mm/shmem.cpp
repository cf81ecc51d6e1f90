// Shared memory. Until tmpfs exists, a shared anonymous mapping is backed
// by a plain object holding its pages; fork's copies and splits of the area
// share it through the area's open/close operations.
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/shmem_fs.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "memory_internal.h"

void shmem_init() {}

namespace {

struct shmem_object {
    atomic_t users;  // areas that map it
    unsigned long nr_pages;
    page* pages[];
};

shmem_object* object_of(vm_area_struct* a) { return static_cast<shmem_object*>(a->owner_data); }

void shmem_area_open(vm_area_struct* a) { atomic_inc(&object_of(a)->users); }

void shmem_area_close(vm_area_struct* a) {
    shmem_object* o = object_of(a);
    if (!atomic_dec_and_test(&o->users)) return;
    for (unsigned long i = 0; i < o->nr_pages; i++) {
        if (!o->pages[i]) continue;
        o->pages[i]->mapping = nullptr;
        put_page(o->pages[i]);
    }
    kvfree(o);
}

int shmem_area_fault(vm_area_struct* a, fault_request* req) {
    shmem_object* o = object_of(a);
    if (req->file_page >= o->nr_pages) return FAULT_RES_SIGBUS;
    page*& slot = o->pages[req->file_page];
    if (!slot) {
        page* p = alloc_page(gfp_highuser_movable | gfp_zero);
        if (!p) return FAULT_RES_OOM;
        p->mapping = o;
        p->index = req->file_page;
        SetPageFlag(p, PG_uptodate);
        // Two faults may race for the slot: the first one wins.
        if (cmpxchg(reinterpret_cast<unsigned long*>(&slot), 0UL, reinterpret_cast<unsigned long>(p))) {
            p->mapping = nullptr;
            put_page(p);
        }
    }
    get_page(slot);
    req->result_page = slot;
    return 0;
}

constexpr vm_operations_struct shmem_anon_vm_ops = {
    .open = shmem_area_open,
    .close = shmem_area_close,
    .fault = shmem_area_fault,
};

}  // namespace

int shmem_zero_setup(vm_area_struct* area) {
    unsigned long n = vma_pages(area);
    size_t size = sizeof(shmem_object) + n * sizeof(page*);
    auto* o = static_cast<shmem_object*>(kzalloc(size, gfp_kernel | gfp_no_warn));
    if (!o) o = static_cast<shmem_object*>(vzalloc(size));
    if (!o) return -ENOMEM;
    atomic_set(&o->users, 1);
    o->nr_pages = n;
    area->owner_data = o;
    area->vm_ops = &shmem_anon_vm_ops;
    return 0;
}
