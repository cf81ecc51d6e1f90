// Task work: callbacks a task runs itself on its way back to user mode, in
// signal handling or at exit.
#pragma once

#include <ulvek/rcupdate.h>

struct task_struct;

extern "C" {
// Queues work on task; -ESRCH once the task has run its last task work.
// With notify the task is told to look before it returns to user mode.
int task_work_add(task_struct* task, rcu_callback* work, bool notify);
rcu_callback* task_work_cancel(task_struct* task, void (*func)(rcu_callback*));
void task_work_run();
}
