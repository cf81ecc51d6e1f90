// What process creation and exit call in the address-space and file
// code. Weak references: a subsystem not built yet leaves them null, and
// the task then gets no copy (its pointer stays null).
#pragma once

#include <ulvek/types.h>

struct mm_struct;
struct task_struct;

extern "C" {
[[gnu::weak]] mm_struct* dup_mm(task_struct* tsk);
[[gnu::weak]] void mmget(mm_struct* mm);
[[gnu::weak]] void mmput(mm_struct* mm);
[[gnu::weak]] int copy_files(unsigned long clone_flags, task_struct* tsk);
[[gnu::weak]] int copy_fs(unsigned long clone_flags, task_struct* tsk);
[[gnu::weak]] void exit_files(task_struct* tsk);
[[gnu::weak]] void exit_fs(task_struct* tsk);
}
