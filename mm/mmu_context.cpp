// A kernel thread borrowing a process's address space, so that the
// user-copy routines reach that process's memory.
#include <asm/mmu_context.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/sched.h>

void use_mm(mm_struct* mm) {
    task_struct* tsk = current;
    task_lock(tsk);
    mm_struct* active = tsk->active_mm;
    if (active != mm) {
        mmgrab(mm);
        tsk->active_mm = mm;
    }
    tsk->mm = mm;
    switch_mm(active, mm);
    task_unlock(tsk);
    // The space the thread ran on lazily until now.
    if (active != mm && active) mmdrop(active);
}

void unuse_mm(mm_struct*) {
    task_struct* tsk = current;
    task_lock(tsk);
    // The space stays loaded (and active) until the next switch.
    tsk->mm = nullptr;
    task_unlock(tsk);
}
