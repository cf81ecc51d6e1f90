// The list of all tasks (linked through task_struct.tasks from init_task).
#pragma once

#include <ulvek/sched.h>

extern "C" {
extern spinlock tasklist_lock;  // guards: the task list (taken with interrupts saved)
task_struct* fork_idle(int cpu);
}
