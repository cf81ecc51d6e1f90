// The task side of I/O contexts: what fork and exit call.
#pragma once

struct task_struct;

extern "C" {
// Gives a new task its I/O context: the parent's with CLONE_IO, else a
// fresh one only when the parent chose an I/O priority. 0 or -ENOMEM.
__must_check int copy_io(unsigned long clone_flags, task_struct* tsk);
void exit_io_context(task_struct* t);
}
