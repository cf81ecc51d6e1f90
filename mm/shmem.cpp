// Shared memory. Until tmpfs exists, a shared anonymous mapping is backed
// by a plain object holding its pages; fork's copies and splits of the area
// share it through the area's open/close operations. Kernel users that need
// a file (System V segments) get an inode of an internal mount owning such
// an object, freed with the inode.
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/mount.h>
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

void free_object(shmem_object* o);

shmem_object* object_of(vm_area_struct* a) { return static_cast<shmem_object*>(a->owner_data); }

void shmem_area_open(vm_area_struct* a) { atomic_inc(&object_of(a)->users); }

void shmem_area_close(vm_area_struct* a) {
    shmem_object* o = object_of(a);
    if (!atomic_dec_and_test(&o->users)) return;
    free_object(o);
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

shmem_object* alloc_object(unsigned long n) {
    size_t size = sizeof(shmem_object) + n * sizeof(page*);
    auto* o = static_cast<shmem_object*>(kzalloc(size, gfp_kernel | gfp_no_warn));
    if (!o) o = static_cast<shmem_object*>(vzalloc(size));
    if (!o) return nullptr;
    atomic_set(&o->users, 1);
    o->nr_pages = n;
    return o;
}

void free_object(shmem_object* o) {
    for (unsigned long i = 0; i < o->nr_pages; i++) {
        if (!o->pages[i]) continue;
        o->pages[i]->mapping = nullptr;
        put_page(o->pages[i]);
    }
    kvfree(o);
}

// ---- files for kernel users ----

vfsmount* shm_mnt;

// The file's areas reach the inode's object; the area holds the file, so
// the object outlives every mapping.
constexpr vm_operations_struct shmem_file_vm_ops = {
    .fault = shmem_area_fault,
};

int shmem_mmap(file* f, void* vma) {
    auto* area = static_cast<vm_area_struct*>(vma);
    area->owner_data = file_inode(f)->i_private;
    area->vm_ops = &shmem_file_vm_ops;
    return 0;
}

const file_operations shmem_file_operations = {
    .llseek = noop_llseek,
    .mmap = shmem_mmap,
};

void shmem_evict_inode(inode* i) {
    if (i->i_private) free_object(static_cast<shmem_object*>(i->i_private));
    i->i_private = nullptr;
    clear_inode(i);
}

const super_operations shmem_ops = {.evict_inode = shmem_evict_inode};

int shmem_fill_super(super_block* sb, void*, int) {
    return pseudo_fill_super(sb, 0x01021994, &shmem_ops, nullptr, "/", 01777);
}

dentry* shmem_mount(fs_type* type, int flags, const char*, void* data) {
    return mount_nodev(type, flags | MS_NOUSER, data, shmem_fill_super);
}

fs_type shmem_fs_type = {
    .name = "shm",
    .mount = shmem_mount,
    .kill_sb = kill_anon_super,
};

}  // namespace

file* shmem_kernel_file_setup(const char* name, loff_t size, unsigned long) {
    if (!shm_mnt) {
        // First user: the internal mount comes up on demand.
        if (register_filesystem(&shmem_fs_type)) return static_cast<file*>(ERR_PTR(-ENODEV));
        vfsmount* m = kern_mount(&shmem_fs_type);
        if (IS_ERR(m)) return reinterpret_cast<file*>(m);
        shm_mnt = m;
    }
    if (size < 0 || size > MAX_LFS_FILESIZE) return static_cast<file*>(ERR_PTR(-EINVAL));
    unsigned long n = static_cast<unsigned long>((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    shmem_object* o = alloc_object(n);
    if (!o) return static_cast<file*>(ERR_PTR(-ENOMEM));
    inode* i = new_inode(shm_mnt->mnt_sb);
    if (!i) {
        free_object(o);
        return static_cast<file*>(ERR_PTR(-ENOSPC));
    }
    i->i_ino = get_next_ino();
    i->i_mode = S_IFREG | S_IRWXUGO;
    i->i_private = o;
    i->i_fop = &shmem_file_operations;
    i_size_write(i, size);
    clear_nlink(i);  // unlinked from the start
    qstr this_name = QSTR_INIT(name, static_cast<u32>(strlen(name)));
    path p;
    p.dentry = d_alloc_pseudo(shm_mnt->mnt_sb, &this_name);
    if (!p.dentry) {
        iput(i);
        return static_cast<file*>(ERR_PTR(-ENOMEM));
    }
    p.mnt = mntget(shm_mnt);
    d_instantiate(p.dentry, i);
    file* f = alloc_file(&p, FMODE_READ | FMODE_WRITE, &shmem_file_operations);
    if (IS_ERR(f)) path_put(&p);
    return f;
}

unsigned long shmem_file_resident_pages(file* f) {
    auto* o = static_cast<shmem_object*>(file_inode(f)->i_private);
    unsigned long n = 0;
    for (unsigned long k = 0; k < o->nr_pages; k++)
        if (o->pages[k]) n++;
    return n;
}

int shmem_zero_setup(vm_area_struct* area) {
    shmem_object* o = alloc_object(vma_pages(area));
    if (!o) return -ENOMEM;
    area->owner_data = o;
    area->vm_ops = &shmem_anon_vm_ops;
    return 0;
}
