// The system call a task is in (for /proc/<pid>/syscall).
#pragma once

struct task_struct;

constexpr unsigned TASK_SYSCALL_MAX_ARGS = 6;

// 0 with the call number (-1 when the task is not in a system call), up to
// maxargs arguments and the user stack and program counters; EINVAL for
// more than six arguments; EAGAIN for another task that is running or
// runs while it is read.
__attribute__((warn_unused_result)) int task_current_syscall(task_struct* target, long* callno, unsigned long* args,
                                                             unsigned maxargs, unsigned long* sp, unsigned long* pc);
