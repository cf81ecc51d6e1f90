// A user address space for the virtual-memory suites: made the test task's
// own and loaded on this CPU while the fixture lives, so that kernel
// accesses to user addresses fault through the real handlers.
#pragma once

#include <asm/mman.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/rbtree.h>
#include <ulvek/sched.h>

extern "C" {
long sys_mprotect(unsigned long start, size_t len, unsigned long prot);
long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                unsigned long new_addr);
long sys_brk(unsigned long brk);
}

namespace vm_test {

struct user_space {
    mm_struct* mm;
    mm_struct* saved_mm;
    mm_struct* saved_active;

    user_space() : mm(mm_alloc()), saved_mm(current->mm), saved_active(current->active_mm) {
        if (!mm) return;
        arch_pick_mmap_layout(mm);
        enter(mm);
    }
    ~user_space() {
        if (!mm) return;
        current->mm = saved_mm;
        vmacache_flush(current);
        current->active_mm = saved_active;
        switch_mm(mm, saved_active ? saved_active : &init_mm);
        mmput(mm);
    }
    // Makes another address space (a fork's copy) the task's for a while.
    static void enter(mm_struct* m) {
        mm_struct* prev = current->active_mm;
        current->mm = m;
        current->active_mm = m;
        vmacache_flush(current);
        switch_mm(prev, m);
    }
};

// The test task is still a kernel thread, whose space nobody may reach
// and which stays in the root control group: it passes for a user
// process while a suite needs one.
struct as_user_process {
    bool was_kthread = current->flags & PF_KTHREAD;
    as_user_process() { current->flags &= ~PF_KTHREAD; }
    ~as_user_process() {
        if (was_kthread) current->flags |= PF_KTHREAD;
    }
};

inline unsigned long map(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags) {
    return vm_mmap(nullptr, addr, len, prot, flags | MAP_ANONYMOUS, 0);
}
inline unsigned long map_anon(unsigned long len, unsigned long prot = PROT_READ | PROT_WRITE) {
    return map(0, len, prot, MAP_PRIVATE);
}

inline pte_t pte_of(mm_struct* mm, unsigned long addr) {
    pgd_t* dir = pgd_offset(mm->page_dir, addr);
    return pgd_none(*dir) ? 0 : *pte_offset(dir, addr);
}

inline long rss(mm_struct* mm, rss_kind k) { return atomic_read(&mm->resident_counts[k]); }

inline bool put_u32(unsigned long addr, u32 v) { return !copy_to_user(reinterpret_cast<void*>(addr), &v, 4); }
inline bool get_u32(unsigned long addr, u32* v) { return !copy_from_user(v, reinterpret_cast<const void*>(addr), 4); }
// Maps the first pages of f shared and read-only and reads a word of
// each: the address, or an error value.
inline unsigned long map_file_and_touch(file* f, unsigned long pages) {
    unsigned long addr = vm_mmap(f, 0, pages * PAGE_SIZE, PROT_READ, MAP_SHARED, 0);
    if (IS_ERR_VALUE(addr)) return addr;
    u32 v;
    for (unsigned long k = 0; k < pages; k++)
        if (!get_u32(addr + k * PAGE_SIZE, &v)) return static_cast<unsigned long>(-EFAULT);
    return addr;
}

// Checks the list, the tree, the gaps, the count and the highest end
// against each other; the first broken rule, or null.
inline const char* check_areas(mm_struct* mm) {
    int n = 0;
    unsigned long prev_end = 0;
    vm_area_struct* prev = nullptr;
    rbtree_node* node = rb_first(&mm->area_tree);
    for (vm_area_struct* a = mm->area_list; a; a = a->next_area, n++) {
        if (a->prev_area != prev) return "prev link";
        if (a->area_start >= a->area_end || a->area_start < prev_end) return "order";
        if (!node || container_of(node, vm_area_struct, addr_node) != a) return "tree order";
        unsigned long gap = a->area_start - prev_end;
        unsigned long m = gap;
        if (a->addr_node.left) m = max(m, vma_max_gap(container_of(a->addr_node.left, vm_area_struct, addr_node)));
        if (a->addr_node.right) m = max(m, vma_max_gap(container_of(a->addr_node.right, vm_area_struct, addr_node)));
        if (vma_max_gap(a) != m) return "max_gap";
        prev_end = a->area_end;
        prev = a;
        node = rb_next(node);
    }
    if (node) return "tree has more";
    if (n != mm->area_count) return "area_count";
    if (mm->highest_end != prev_end) return "highest_end";
    return nullptr;
}

}  // namespace vm_test
