// Moving charges with a task: when a task joins a group whose
// move_charge_at_immigrate asks for it, the pages its address space maps
// (bit 0 anonymous, bit 1 file) move their charges from the old group to
// the new one. The pages are counted and charged to the new group ahead
// (the precharge), then moved one by one; what was not used goes back.
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/memcontrol.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/pagewalk.h>
#include <ulvek/radix-tree.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rmap.h>
#include <ulvek/sched.h>
#include <ulvek/shmem_fs.h>
#include <ulvek/swap.h>
#include <ulvek/wait.h>

#include "memcontrol_internal.h"
#include "shmem_internal.h"

namespace {

constexpr u32 MOVE_ANON = 0x1;
constexpr u32 MOVE_FILE = 0x2;

// One migration moves charges at a time.
struct move_charge_context {
    spinlock lock;  // guards: from, to
    mem_cgroup* from;
    mem_cgroup* to;
    u32 move_flags;
    unsigned long precharge;    // pages charged ahead to `to`
    unsigned long moved_pages;  // moved pages still charged to `from`
    task_struct* mover;
    waitqueue_head mc_waitq;  // charges against a group the move involves
};

constinit move_charge_context mc = {.mc_waitq = WAITQUEUE_HEAD_INIT(mc.mc_waitq)};

// A page cache page of a file mapping, or the swap-cache page of a tmpfs
// slot in swap; with a reference.
page* file_page_at(vm_area_struct* area, unsigned long addr) {
    address_space* mapping = area->vm_file->f_mapping;
    unsigned long index = area->file_page + ((addr - area->area_start) >> PAGE_SHIFT);
    if (!shmem_mapping(mapping)) return find_get_page(mapping, index);
    page* p = find_get_entry(mapping, index);
    if (p && radix_tree_exceptional_entry(p)) p = find_get_swap_page(radix_to_swp_entry(p));
    return p;
}

// The page whose charge an entry would move, with a reference; none when
// the kind is not selected or the page is not charged to `from`.
page* get_mctgt_type(vm_area_struct* area, unsigned long addr, pte_t pte) {
    page* p = nullptr;
    if (pte_present(pte)) {
        p = vm_normal_page(area, addr, pte);
        if (!p || !page_mapped(p)) return nullptr;
        if (!(mc.move_flags & (PageAnon(p) ? MOVE_ANON : MOVE_FILE))) return nullptr;
        if (!atomic_inc_not_zero(&p->_count)) return nullptr;
    } else if (pte_is_swap(pte)) {
        if (!(mc.move_flags & MOVE_ANON)) return nullptr;
        p = find_get_swap_page(pte_to_swp_entry(pte));
    } else if (area->vm_file && (mc.move_flags & MOVE_FILE)) {
        p = file_page_at(area, addr);
    }
    if (p && page_memcg(p) != mc.from) {
        put_page(p);
        p = nullptr;
    }
    return p;
}

pte_t read_pte(mm_struct* mm, pte_t* ptep) {
    spin_lock(&mm->table_lock);
    pte_t pte = *ptep;
    spin_unlock(&mm->table_lock);
    return pte;
}

int mem_cgroup_count_precharge_pte_range(pte_t* ptep, unsigned long addr, unsigned long, page_walk* walk) {
    if (page* p = get_mctgt_type(walk->vma, addr, read_pte(walk->mm, ptep))) {
        (*static_cast<unsigned long*>(walk->priv))++;
        put_page(p);
    }
    return 0;
}

int mem_cgroup_do_precharge(unsigned long count) {
    // All at once if that needs no waiting, else page by page; a dying
    // mover's charge is bypassed, and then nothing moves.
    int err = memcg_try_charge(mc.to, gfp_kernel & ~gfp_may_sleep, static_cast<unsigned>(count));
    if (!err) {
        mc.precharge += count;
        return 0;
    }
    if (err == -EINTR) return err;
    while (count--) {
        err = memcg_try_charge(mc.to, gfp_kernel, 1);
        if (err) return err == -EINTR ? -EINTR : -ENOMEM;
        mc.precharge++;
        cond_resched();
    }
    return 0;
}

// Gives back what the move holds; those waiting for room in either group
// may find it now.
void __mem_cgroup_clear_mc() {
    if (mc.precharge) {
        memcg_cancel_charge(mc.to, static_cast<unsigned>(mc.precharge));
        mc.precharge = 0;
    }
    if (mc.moved_pages) {
        memcg_cancel_charge(mc.from, static_cast<unsigned>(mc.moved_pages));
        mc.moved_pages = 0;
    }
    memcg_oom_recover(mc.from);
    memcg_oom_recover(mc.to);
    wake_up_all(&mc.mc_waitq);
}

void mem_cgroup_clear_mc() {
    mc.mover = nullptr;
    __mem_cgroup_clear_mc();
    spin_lock(&mc.lock);
    mc.from = nullptr;
    mc.to = nullptr;
    spin_unlock(&mc.lock);
}

int mem_cgroup_move_charge_pte_range(pte_t* ptep, unsigned long addr, unsigned long, page_walk* walk) {
    page* p = get_mctgt_type(walk->vma, addr, read_pte(walk->mm, ptep));
    if (!p) return 0;
    // Out of precharge: one more page, or the walk ends with the error.
    if (!mc.precharge) {
        int err = mem_cgroup_do_precharge(1);
        if (err) {
            put_page(p);
            return err;
        }
    }
    if (!isolate_lru_page(p)) {
        if (trylock_page(p)) {
            if (page_memcg(p) == mc.from) {
                memcg_move_page_account(p, mc.from, mc.to);
                mc.precharge--;
                mc.moved_pages++;
            }
            unlock_page(p);
        }
        putback_lru_page(p);
    }
    put_page(p);
    return 0;
}

// The space task uses, when task is the one charged for it: only the
// owner's move takes the space's charges along.
mm_struct* owned_mm(task_struct* task) {
    mm_struct* mm = get_task_mm(task);
    if (mm && read_once(mm->owner) != task) {
        mmput(mm);
        return nullptr;
    }
    return mm;
}

}  // namespace

bool mem_cgroup_wait_acct_move(mem_cgroup* over) {
    task_struct* mover = read_once(mc.mover);
    if (!mover || mover == current) return false;
    mem_cgroup *from, *to;
    {
        spin_guard g(&mc.lock);
        from = mc.from;
        to = mc.to;
    }
    if (!from || (!mem_cgroup_is_descendant(from, over) && !mem_cgroup_is_descendant(to, over))) return false;
    DEFINE_WAIT(w);
    prepare_to_wait(&mc.mc_waitq, &w, TASK_INTERRUPTIBLE);
    // Only while the move still runs: its end wakes the queue.
    if (read_once(mc.mover)) schedule();
    finish_wait(&mc.mc_waitq, &w);
    return true;
}

int mem_cgroup_can_attach(cgroup_subsys_state* css, cgroup_taskset* tset) {
    mem_cgroup* to = mem_cgroup_from_css(css);
    u32 flags = to->move_charge_at_immigrate;
    if (!flags) return 0;
    // The leader still sits in the group it leaves.
    task_struct* leader = cgroup_taskset_first(tset);
    mem_cgroup* from = mem_cgroup_from_task(leader);
    if (!from) from = root_mem_cgroup;
    if (from == to) return 0;
    mm_struct* mm = owned_mm(leader);
    if (!mm) return 0;
    spin_lock(&mc.lock);
    mc.from = from;
    mc.to = to;
    mc.move_flags = flags;
    spin_unlock(&mc.lock);
    unsigned long count = 0;
    page_walk walk = {.on_pte = mem_cgroup_count_precharge_pte_range, .mm = mm, .priv = &count};
    down_read(&mm->mmap_sem);
    for (vm_area_struct* a = mm->area_list; a; a = a->next_area) ignore_result(walk_page_vma(a, &walk));
    up_read(&mm->mmap_sem);
    mc.mover = current;
    int err = count ? mem_cgroup_do_precharge(count) : 0;
    if (err) mem_cgroup_clear_mc();
    mmput(mm);
    return err;
}

void mem_cgroup_cancel_attach(cgroup_subsys_state*, cgroup_taskset*) {
    if (mc.to) mem_cgroup_clear_mc();
}

void mem_cgroup_move_task(cgroup_subsys_state*, cgroup_taskset* tset) {
    if (!mc.to) return;
    if (mm_struct* mm = owned_mm(cgroup_taskset_first(tset))) {
        lru_add_drain_all();
        atomic_inc(&mc.from->moving_count);
        synchronize_rcu();
        while (!down_read_trylock(&mm->mmap_sem)) {
            // Someone holds it for writing: give the precharge back meanwhile.
            __mem_cgroup_clear_mc();
            cond_resched();
        }
        page_walk walk = {.on_pte = mem_cgroup_move_charge_pte_range, .mm = mm};
        for (vm_area_struct* a = mm->area_list; a; a = a->next_area)
            if (walk_page_vma(a, &walk)) break;
        up_read(&mm->mmap_sem);
        atomic_dec(&mc.from->moving_count);
        mmput(mm);
    }
    mem_cgroup_clear_mc();
}
