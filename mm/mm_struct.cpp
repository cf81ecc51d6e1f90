// The lifetime of an address space: creation for exec, the copy fork makes,
// and the last user's teardown.
#include <asm/cacheflush.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <ulvek/aio.h>
#include <ulvek/fs.h>
#include <ulvek/bug.h>
#include <ulvek/coredump.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/module.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/ptrace.h>
#include <ulvek/rmap.h>
#include <ulvek/swap.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "memory_internal.h"
#include "vma_internal.h"

constinit kmem_cache* mm_cachep;

namespace {

// A directory whose user half is empty and whose kernel half is the
// kernel's (the vmalloc fault fills later kernel tables lazily).
pgd_t* pgd_alloc() {
    auto* dir = reinterpret_cast<pgd_t*>(__get_free_page(gfp_kernel));
    if (!dir) return nullptr;
    pgd_init(dir, USER_PTRS_PER_PGD);
    memcpy(dir + USER_PTRS_PER_PGD, swapper_pg_dir + USER_PTRS_PER_PGD,
           (PTRS_PER_PGD - USER_PTRS_PER_PGD) * sizeof(pgd_t));
    return dir;
}

mm_struct* mm_init(mm_struct* mm, task_struct* owner) {
    mm->area_list = nullptr;
    mm->area_tree = RB_ROOT;
    mm->area_cache_seq = 0;
    mm->highest_end = 0;
    mm->area_count = 0;
    atomic_set(&mm->user_count, 1);
    atomic_set(&mm->holder_count, 1);
    atomic_set(&mm->nr_ptes, 0);
    for (auto& c : mm->resident_counts) atomic_set(&c, 0);
    spin_lock_init(&mm->table_lock);
    INIT_LIST_HEAD(&mm->swap_list_link);
    init_rwsem(&mm->mmap_sem);
    cpumask_clear(mm_cpumask(mm));
    mm->locked_pages = mm->pinned_pages = 0;
    mm->peak_resident = 0;
    mm->user_space_size = USER_SPACE_SIZE;
    // exec keeps the caller's core filter; a space made from nothing takes the default.
    mm->flags = current->mm ? (current->mm->flags & MMF_INIT_MASK) : default_dump_filter;
    // Of the defaults for new areas only the huge-page refusal is the
    // program's to keep; locking future mappings stays with its caller.
    mm->default_flags = current->mm ? (current->mm->default_flags & AREA_NO_HUGE_ADVICE) : 0;
    mm->core_state = nullptr;
    spin_lock_init(&mm->ioctx_lock);
    mm->ioctx_table = nullptr;  // a fork's copy starts without contexts
    mm->owner = owner;
    init_new_context(mm);
    mm->page_dir = pgd_alloc();
    if (!mm->page_dir) {
        kmem_cache_free(mm_cachep, mm);
        return nullptr;
    }
    return mm;
}

}  // namespace

mm_struct* mm_alloc() {
    auto* mm = static_cast<mm_struct*>(kmem_cache_zalloc(mm_cachep, gfp_kernel));
    if (!mm) return nullptr;
    return mm_init(mm, current);
}

void mmget(mm_struct* mm) { atomic_inc(&mm->user_count); }

void mmgrab(mm_struct* mm) { atomic_inc(&mm->holder_count); }

void mmdrop(mm_struct* mm) {
    if (!atomic_dec_and_test(&mm->holder_count)) return;
    BUG_ON(mm == &init_mm);
    destroy_context(mm);
    free_page(reinterpret_cast<unsigned long>(mm->page_dir));
    // Every page and table the space held should have been given back.
    for (int i = 0; i < NR_RSS_KINDS; i++) {
        long val = atomic_read(&mm->resident_counts[i]);
        if (val) pr_alert("BUG: Bad rss-counter state mm:%p idx:%d val:%ld\n", mm, i, val);
    }
    long ptes = atomic_read(&mm->nr_ptes);
    if (ptes) pr_alert("BUG: non-zero nr_ptes on freeing mm: %ld\n", ptes);
    kmem_cache_free(mm_cachep, mm);
}

void mmput(mm_struct* mm) {
    if (!atomic_dec_and_test(&mm->user_count)) return;
    // The last user leaves: this CPU must not walk its tables any more. An
    // exiting task that still runs on the space holds it by a reference of
    // its own (exit_mm took it), which moves over to the kernel's space.
    if (current_active_mm() == mm) {
        switch_mm(mm, &init_mm);
        if (current->active_mm == mm && current->mm != mm) {
            mmgrab(&init_mm);
            current->active_mm = &init_mm;
            mmdrop(mm);
        }
    }
    exit_aio(mm);  // waits for requests still writing into the space's rings
    exit_mmap(mm);
    set_mm_exe_file(mm, nullptr);
    if (mm->binfmt) module_put(mm->binfmt->owner);
    mm_leave_swap_list(mm);
    mmdrop(mm);
}

// Exit and exec change task->mm under the task's lock before they drop
// their user: read without it, the space could be gone (its users at 0)
// by the time this one is counted.
mm_struct* get_task_mm(task_struct* task) {
    task_lock(task);
    mm_struct* mm = task->mm;
    if (mm && (task->flags & PF_KTHREAD)) mm = nullptr;
    if (mm) mmget(mm);
    task_unlock(task);
    return mm;
}

// The credential mutex keeps an exec of the target from changing who may
// trace it between the check and the use of its space.
mm_struct* mm_access(task_struct* task, unsigned mode) {
    int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
    if (err) return ERR_PTR<mm_struct>(err);
    mm_struct* mm = get_task_mm(task);
    if (mm && mm != current->mm && !ptrace_may_access(task, mode)) {
        mmput(mm);
        mm = ERR_PTR<mm_struct>(-EACCES);
    }
    mutex_unlock(&task->signal->cred_guard_mutex);
    return mm;
}

// The caller holds mmap_sem for writing or is the space's only user.
void set_mm_exe_file(mm_struct* mm, file* f) {
    if (f) get_file(f);
    if (mm->exe_file) fput(mm->exe_file);
    mm->exe_file = f;
}

file* get_mm_exe_file(mm_struct* mm) {
    down_read(&mm->mmap_sem);
    file* exe = mm->exe_file;
    if (exe) get_file(exe);
    up_read(&mm->mmap_sem);
    return exe;
}

int dup_mmap(mm_struct* mm, mm_struct* oldmm) {
    down_write(&oldmm->mmap_sem);
    flush_cache_mm(oldmm);
    int err = 0;
    for (vm_area_struct* src = oldmm->area_list; src; src = src->next_area) {
        if (src->vm_flags & AREA_NO_COPY) {
            vm_stat_account(mm, src->vm_flags, src->vm_file, -static_cast<long>(vma_pages(src)));
            continue;
        }
        bool accounted = src->vm_flags & AREA_ACCOUNTED;
        if (accounted && vm_enough_memory_mm(mm, vma_pages(src))) {
            err = -ENOMEM;
            break;
        }
        vm_area_struct* copy = vm_area_alloc(mm);
        if (!copy) {
            // Charges of linked areas go back when the failed copy is torn down.
            if (accounted) vm_unacct_memory(vma_pages(src));
            err = -ENOMEM;
            break;
        }
        *copy = *src;
        copy->owner_space = mm;
        copy->vm_flags &= ~AREA_LOCKED;
        copy->next_area = copy->prev_area = nullptr;
        copy->chain_list = nullptr;
        if (anon_vma_fork(copy, src)) {
            if (accounted) vm_unacct_memory(vma_pages(src));
            vm_area_free(copy);
            err = -ENOMEM;
            break;
        }
        if (copy->vm_file) {
            area_file_get(copy);
            // Beside its parent in the file's tree: a walk that has passed
            // the parent meets the child after it.
            vma_link_file_after(copy, src);
        }
        if (copy->vm_ops && copy->vm_ops->open) copy->vm_ops->open(copy);
        vm_area_struct* prev;
        rbtree_node** link;
        rbtree_node* parent;
        BUG_ON(find_link_place(mm, copy->area_start, copy->area_end, &prev, &link, &parent));
        __vma_link(mm, copy, prev, link, parent);
        mm->area_count++;
        err = copy_page_range(mm, oldmm, src);
        if (err) break;
    }
    up_write(&oldmm->mmap_sem);
    return err;
}

mm_struct* dup_mm(task_struct* tsk) {
    mm_struct* oldmm = current->mm;
    vmacache_flush(tsk);
    if (!oldmm) return nullptr;
    auto* mm = static_cast<mm_struct*>(kmem_cache_alloc(mm_cachep, gfp_kernel));
    if (!mm) return nullptr;
    *mm = *oldmm;
    mm->exe_file = nullptr;
    if (!mm_init(mm, tsk)) return nullptr;
    // The child runs the same program, whatever it maps.
    mm->exe_file = get_mm_exe_file(oldmm);
    // A copy of the image keeps its format's module, as the original does.
    if (mm->binfmt) __module_get(mm->binfmt->owner);
    if (dup_mmap(mm, oldmm)) {
        mmput(mm);
        return nullptr;
    }
    mm->peak_resident = get_rss(mm, RSS_FILE) + get_rss(mm, RSS_ANON);
    mm->peak_total = mm->total_vm;
    return mm;
}
