// Copies between the caller's buffers and another process's memory: the
// target's pages are pinned a batch at a time and copied through their
// kernel addresses, so the target keeps running. Access follows the rule
// for attaching a debugger.
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/pid.h>
#include <ulvek/ptrace.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/uio.h>
#include <ulvek/writeback.h>

namespace {

constexpr unsigned PVM_MAX_PP_ARRAY_COUNT = 16;  // page pointers kept on the stack
constexpr unsigned long PVM_MAX_KMALLOC_PAGES = PAGE_SIZE * 2;  // bytes of a larger array
constexpr unsigned long PVM_MAX_BATCH = PVM_MAX_KMALLOC_PAGES / sizeof(page*);

enum class pvm_dir { read, write };

// Copies `len` bytes starting `offset` into the first of `pages` (pinning
// wrote back what the target held under its colour); what the copy leaves
// under the kernel's colour is written back and dropped.
int copy_pages(page** pages, unsigned long offset, unsigned long len, iov_iter* iter, pvm_dir dir) {
    for (page** p = pages; len && iov_iter_count(iter); p++) {
        u32 copy = static_cast<u32>(min(PAGE_SIZE - offset, len));
        u32 done;
        if (dir == pvm_dir::write) {
            done = copy_page_from_iter(*p, static_cast<u32>(offset), copy, iter);
            set_page_dirty_lock(*p);
        } else {
            done = copy_page_to_iter(*p, static_cast<u32>(offset), copy, iter);
        }
        flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(*p)));
        len -= done;
        if (done < copy && iov_iter_count(iter)) return -EFAULT;
        offset = 0;
    }
    return 0;
}

int rw_one_range(unsigned long addr, unsigned long len, iov_iter* iter, page** pages, mm_struct* mm,
                 task_struct* task, pvm_dir dir) {
    if (!len) return 0;
    unsigned long pa = addr & PAGE_MASK;
    unsigned long offset = addr & ~PAGE_MASK;
    unsigned long nr_pages = (addr + len - 1) / PAGE_SIZE - addr / PAGE_SIZE + 1;
    int write = dir == pvm_dir::write;
    int rc = 0;
    while (!rc && nr_pages && iov_iter_count(iter)) {
        unsigned long batch = min(nr_pages, PVM_MAX_BATCH);
        long pinned = get_user_pages_unlocked(task, mm, pa, batch, write, 0, pages);
        if (pinned <= 0) return pinned == -EINTR ? -EINTR : -EFAULT;
        unsigned long bytes = min(static_cast<unsigned long>(pinned) * PAGE_SIZE - offset, len);
        rc = copy_pages(pages, offset, bytes, iter, dir);
        len -= bytes;
        offset = 0;
        nr_pages -= pinned;
        pa += pinned * PAGE_SIZE;
        for (long i = 0; i < pinned; i++) put_page(pages[i]);
    }
    return rc;
}

task_struct* get_task_by_pid(int pid) {
    rcu_read_guard rcu;
    task_struct* t = find_task_by_vpid(pid);
    if (t) get_task_struct(t);
    return t;
}

ssize_t process_vm_rw_core(int pid, iov_iter* iter, const iovec* rvec, unsigned long riovcnt, pvm_dir dir) {
    unsigned long nr_pages = 0;
    for (unsigned long i = 0; i < riovcnt; i++) {
        auto base = reinterpret_cast<unsigned long>(rvec[i].iov_base);
        if (rvec[i].iov_len > 0)
            nr_pages = max(nr_pages, (base + rvec[i].iov_len) / PAGE_SIZE - base / PAGE_SIZE + 1);
    }
    if (!nr_pages) return 0;

    page* pp_stack[PVM_MAX_PP_ARRAY_COUNT];
    page** pages = pp_stack;
    if (nr_pages > PVM_MAX_PP_ARRAY_COUNT) {
        pages = static_cast<page**>(kmalloc(min(PVM_MAX_KMALLOC_PAGES, sizeof(page*) * nr_pages), GFP_KERNEL));
        if (!pages) return -ENOMEM;
    }

    ssize_t rc = 0;
    mm_struct* mm = nullptr;
    task_struct* task = get_task_by_pid(pid);
    if (!task) {
        rc = -ESRCH;
        goto free_pages;
    }
    mm = mm_access(task, PTRACE_MODE_ATTACH);
    if (!mm || IS_ERR(mm)) {
        rc = !mm ? -ESRCH : PTR_ERR(mm);
        if (rc == -EACCES) rc = -EPERM;
        goto put_task;
    }
    {
        u32 total = iov_iter_count(iter);
        for (unsigned long i = 0; i < riovcnt && iov_iter_count(iter) && !rc; i++)
            rc = rw_one_range(reinterpret_cast<unsigned long>(rvec[i].iov_base), rvec[i].iov_len, iter, pages, mm,
                              task, dir);
        // A partial transfer reports what moved and drops the error.
        if (total != iov_iter_count(iter)) rc = total - iov_iter_count(iter);
    }
    mmput(mm);
put_task:
    put_task_struct(task);
free_pages:
    if (pages != pp_stack) kfree(pages);
    return rc;
}

ssize_t process_vm_rw(int pid, const iovec* lvec, unsigned long liovcnt, const iovec* rvec,
                      unsigned long riovcnt, unsigned long flags, pvm_dir dir) {
    if (flags) return -EINVAL;
    iovec iovstack_l[UIO_FASTIOV];
    iovec iovstack_r[UIO_FASTIOV];
    iovec* iov_l = iovstack_l;
    iovec* iov_r = iovstack_r;
    iov_iter iter;
    ssize_t rc = rw_copy_check_uvector(lvec, liovcnt, UIO_FASTIOV, iovstack_l, &iov_l);
    if (rc > 0) {
        iov_iter_init(&iter, dir == pvm_dir::write ? WRITE : READ, iov_l, liovcnt, static_cast<u32>(rc));
        rc = rw_copy_check_uvector(rvec, riovcnt, UIO_FASTIOV, iovstack_r, &iov_r, IOVEC_CHECK_ONLY);
        if (rc > 0) rc = process_vm_rw_core(pid, &iter, iov_r, riovcnt, dir);
    }
    if (iov_r != iovstack_r) kfree(iov_r);
    if (iov_l != iovstack_l) kfree(iov_l);
    return rc;
}

}  // namespace

extern "C" long sys_process_vm_readv(int pid, const iovec* lvec, unsigned long liovcnt, const iovec* rvec,
                                     unsigned long riovcnt, unsigned long flags) {
    return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, pvm_dir::read);
}

extern "C" long sys_process_vm_writev(int pid, const iovec* lvec, unsigned long liovcnt, const iovec* rvec,
                                      unsigned long riovcnt, unsigned long flags) {
    return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, pvm_dir::write);
}
