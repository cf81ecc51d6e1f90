// The architecture's side of signal delivery.
#pragma once

#include <ulvek/signal.h>

struct entry_regs;

extern "C" {
// Called, when set, with a signal taken by a task returning to user mode
// instead of acting on it (the test image's user-mode runner).
extern void (*fatal_signal_hook)(const siginfo* info, entry_regs* regs);
void do_notify_resume(entry_regs* regs, void* unused, u32 flags);
}
