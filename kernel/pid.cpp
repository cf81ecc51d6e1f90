// Process identifiers.
#include <ulvek/sched.h>
#include <ulvek/task_list.h>

struct pid_namespace {
    int level;
};

constinit pid_namespace init_pid_ns = {0};

void pidhash_init() {}
void pidmap_init() {}

// Walks the task list; the process-identifier hash comes with processes.
task_struct* find_task_by_pid_ns(int nr, pid_namespace*) {
    if (nr == 0) return &init_task;
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    task_struct* found = nullptr;
    task_struct* p;
    list_for_each_entry(p, &init_task.tasks, tasks) {
        if (p->pid == nr) {
            found = p;
            break;
        }
    }
    spin_unlock_irqrestore(&tasklist_lock, flags);
    return found;
}
