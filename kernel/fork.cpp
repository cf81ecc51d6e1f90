// Process creation: kernel threads so far (programs arrive with exec).
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/task_list.h>

constinit DEFINE_SPINLOCK(tasklist_lock);

namespace {

constinit int last_pid;

// The buddy allocator returns naturally aligned blocks, so an order-1 block
// is the THREAD_SIZE-aligned stack the thread_info lookup relies on.
void* alloc_thread_stack() {
    return reinterpret_cast<void*>(__get_free_pages(GFP_KERNEL, THREAD_SIZE_ORDER));
}

void free_thread_stack(void* stack) {
    free_pages(reinterpret_cast<unsigned long>(stack), THREAD_SIZE_ORDER);
}

int alloc_pid() {
    spin_irqsave_guard g(&tasklist_lock);
    return ++last_pid;
}

task_struct* copy_process(unsigned long clone_flags, unsigned long fn, unsigned long arg) {
    auto* p = static_cast<task_struct*>(kmalloc(sizeof(task_struct), GFP_KERNEL));
    if (!p) return static_cast<task_struct*>(ERR_PTR(-ENOMEM));
    void* stack = alloc_thread_stack();
    *p = *current;
    p->stack = stack;
    auto* ti = static_cast<thread_info*>(stack);
    *ti = *current_thread_info();
    ti->task = p;
    ti->flags = 0;
    ti->preempt_count = 0;
    set_task_stack_end_magic(p);
    atomic_set(&p->usage, 1);
    spin_lock_init(&p->pi_lock);
    p->flags = (p->flags & ~PF_WQ_WORKER) | PF_KTHREAD;
    p->mm = nullptr;
    p->active_mm = nullptr;
    p->nvcsw = p->nivcsw = 0;
    p->utime = p->stime = p->utimescaled = p->stimescaled = p->gtime = 0;
    p->pending_signals = 0;
    p->vfork_done = nullptr;
    p->kthread = nullptr;
    p->exit_code = 0;
    p->exit_state = 0;
    p->last_wakee = nullptr;
    p->wakee_flips = 0;
    int err = sched_fork(clone_flags, p);
    if (!err) err = copy_thread(clone_flags, fn, arg, p);
    if (err) {
        free_thread_stack(stack);
        kfree(p);
        return static_cast<task_struct*>(ERR_PTR(err));
    }
    p->pid = alloc_pid();
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    list_add_tail(&p->tasks, &init_task.tasks);
    spin_unlock_irqrestore(&tasklist_lock, flags);
    return p;
}

}  // namespace

// The word just above thread_info marks the far end of the stack; a changed
// value means the stack overflowed into it.
void set_task_stack_end_magic(task_struct* tsk) {
    auto* ti = static_cast<thread_info*>(tsk->stack);
    *reinterpret_cast<unsigned long*>(ti + 1) = STACK_END_MAGIC;
}

void __put_task_struct(task_struct* t) {
    free_thread_stack(t->stack);
    kfree(t);
}

int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags) {
    task_struct* p = copy_process(flags | CLONE_VM | CLONE_UNTRACED, reinterpret_cast<unsigned long>(fn),
                                  reinterpret_cast<unsigned long>(arg));
    if (IS_ERR(p)) return PTR_ERR(p);
    int pid = p->pid;
    wake_up_new_task(p);
    return pid;
}

// A task that is not on any CPU's run queue yet, for an idle task.
task_struct* fork_idle(int cpu) {
    task_struct* p = copy_process(CLONE_VM, 0, 0);
    if (IS_ERR(p)) return p;
    init_idle(p, cpu);
    p->pid = 0;
    return p;
}

void fork_init(unsigned long) {}
void proc_caches_init() {}
