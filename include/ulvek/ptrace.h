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

// Events a tracer can ask to stop at: option bit 1 << event enables one.
constexpr int PTRACE_EVENT_FORK = 1;
constexpr int PTRACE_EVENT_VFORK = 2;
constexpr int PTRACE_EVENT_CLONE = 3;
constexpr int PTRACE_EVENT_EXEC = 4;
constexpr int PTRACE_EVENT_VFORK_DONE = 5;
constexpr int PTRACE_EVENT_EXIT = 6;
constexpr int PTRACE_EVENT_STOP = 128;
constexpr u32 pt_event_flag(int event) { return 1u << (PT_OPT_FLAG_SHIFT + event); }

struct list_link;

extern "C" {
long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data);
// The requests every architecture shares; arch_ptrace passes on the rest.
int ptrace_request(task_struct* child, long request, unsigned long addr, unsigned long data);
long arch_ptrace(task_struct* child, long request, unsigned long addr, unsigned long data);
void ptrace_disable(task_struct* child);
int generic_ptrace_peekdata(task_struct* tsk, unsigned long addr, unsigned long data);
int generic_ptrace_pokedata(task_struct* tsk, unsigned long addr, unsigned long data);
// Both with tasklist_lock held for writing.
void __ptrace_link(task_struct* child, task_struct* new_parent);
void __ptrace_unlink(task_struct* child);
// The exiting tracer lets its tracees go; the dead ones join *dead.
void exit_ptrace(task_struct* tracer, list_link* dead);
// A trap for the tracer: SIGTRAP with an event number in bits 8-15.
void ptrace_notify(int exit_code);
bool ptrace_event_enabled(task_struct* task, int event);
// Stops the current task at the event when its tracer asked for it, with
// the message for the tracer to fetch; an exec its tracer did not ask
// about still brings a plain SIGTRAP (not to a seized tracee).
void ptrace_event(int event, unsigned long message);
// A new task traced from birth: the creator's tracer and options, and a
// first stop. tasklist_lock held for writing.
void ptrace_init_task(task_struct* child);
// 0 or -EPERM; the caller holds the task's alloc lock.
int __ptrace_may_access(task_struct* task, unsigned mode);
bool ptrace_may_access(task_struct* task, unsigned mode);
}
