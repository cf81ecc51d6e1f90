// Process tracing: the trace word, access modes of the permission rule
// that also guards /proc, and the hooks the rest of the kernel calls.
#pragma once

#include <ulvek/types.h>

struct task_struct;

// Trace word (task_struct.ptrace).
constexpr u32 PT_PTRACED = 0x1;
constexpr u32 PT_PTRACE_CAP = 0x4;
constexpr int PT_OPT_FLAG_SHIFT = 3;
constexpr u32 PT_SEIZED = 0x10000;
constexpr u32 PT_TRACESYSGOOD = 0x1 << PT_OPT_FLAG_SHIFT;
constexpr u32 PT_EXITKILL = 0x100000u << PT_OPT_FLAG_SHIFT;
constexpr u32 PTRACE_O_MASK = 0x001000FF;

// Access modes of the permission check.
constexpr unsigned PTRACE_MODE_READ = 0x01;
constexpr unsigned PTRACE_MODE_ATTACH = 0x02;
constexpr unsigned PTRACE_MODE_NOAUDIT = 0x04;

extern "C" {
// 0 or -EPERM; the caller holds the task's alloc lock.
int __ptrace_may_access(task_struct* task, unsigned mode);
bool ptrace_may_access(task_struct* task, unsigned mode);
}
