// The per-task cache of four recently found areas, one slot per address
// (page number mod 4). A sequence number in the address space invalidates
// every task's copy at once whenever areas are unlinked.
#include <ulvek/bug.h>
#include <ulvek/list.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/spinlock.h>
#include <ulvek/signal_group.h>
#include <ulvek/task_list.h>

namespace {

unsigned slot_of(unsigned long addr) { return (addr >> PAGE_SHIFT) & (VMACACHE_SIZE - 1); }

bool cache_valid_for(mm_struct* mm) {
    task_struct* t = current;
    if (t->mm != mm || (t->flags & PF_KTHREAD)) return false;
    if (t->area_cache_seq != mm->area_cache_seq) {
        t->area_cache_seq = mm->area_cache_seq;
        for (auto& s : t->area_cache) s = nullptr;
        return false;
    }
    return true;
}

}  // namespace

vm_area_struct* vmacache_find(mm_struct* mm, unsigned long addr) {
    if (!cache_valid_for(mm)) return nullptr;
    for (vm_area_struct* a : current->area_cache) {
        if (!a) continue;
        if (a->owner_space != mm) {
            // Reported under the place the logs are read for.
            static bool warned;
            if (!warned) {
                warned = true;
                warn_slowpath_null("mm/vmacache", 100);
            }
            return nullptr;
        }
        if (a->area_start <= addr && addr < a->area_end) return a;
    }
    return nullptr;
}

void vmacache_update(unsigned long addr, vm_area_struct* area) {
    if (cache_valid_for(area->owner_space)) current->area_cache[slot_of(addr)] = area;
}

// A wrapped sequence number could make a stale cache look current: clear
// every task's slots that use this address space.
void vmacache_flush_all(mm_struct* mm) {
    read_lock(&tasklist_lock);
    task_struct* p;
    task_struct* th;
    for_each_process(p) {
        for_each_thread(p, th) {
            if (th->mm == mm) vmacache_flush(th);
        }
    }
    read_unlock(&tasklist_lock);
    vmacache_flush(current);
}

void vmacache_invalidate(mm_struct* mm) {
    mm->area_cache_seq++;
    if (mm->area_cache_seq == 0) vmacache_flush_all(mm);
}

// A task that changes address spaces (fork's child, exec) starts with an
// empty cache: its slots belong to the old one.
void vmacache_flush(task_struct* tsk) {
    for (auto& s : tsk->area_cache) s = nullptr;
}
