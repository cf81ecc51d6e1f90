// The pending fault signal kept until signal delivery exists (see
// kernel/signal.cpp).
#pragma once

#include <ulvek/signal.h>

struct task_struct;
struct entry_regs;

struct pending_fault_signal {
    task_struct* task;
    siginfo info;
};

extern "C" {
// Takes the current task's pending fault signal; false when there is none.
bool take_pending_fault_signal(siginfo* out);
// Called, when set, with a fatal fault signal of a task returning to user
// mode instead of ending the task (the test image's user-mode runner).
extern void (*fatal_signal_hook)(const siginfo* info, entry_regs* regs);
}
