// The trap code's view of a task's saved floating-point context: 32 64-bit
// registers followed by the control/status word.
#pragma once

#include <ulvek/types.h>

struct task_struct;

struct fpu_context_view {
    u64 fpr[32];
    u32 fcsr;
};

extern "C" {
// The saved FP context of a task; referenced weakly until the thread code
// that owns it exists.
[[gnu::weak]] void* task_fpu_context(task_struct* t);
}
