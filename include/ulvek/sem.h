// System V semaphores: the default limits and the per-process undo hooks
// that process creation and exit call.
#pragma once

struct task_struct;

constexpr int SEMMSL = 32000;       // semaphores per set
constexpr int SEMMNS = 1024000000;  // semaphores in the system
constexpr int SEMOPM = 500;         // operations per semop call
constexpr int SEMMNI = 32000;       // sets
constexpr int SEMVMX = 32767;       // largest value
constexpr int SEMAEM = SEMVMX;      // largest adjustment

struct sysv_undo_list;

extern "C" {
// With CLONE_SYSVSEM the new task shares the caller's undo list.
__attribute__((warn_unused_result)) int copy_semundo(unsigned long clone_flags, task_struct* tsk);
// Drops the task's undo list; the last user applies the adjustments.
void exit_sem(task_struct* tsk);
}
