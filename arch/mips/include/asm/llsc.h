// The run-time choice behind every atomic primitive: a load-linked/
// store-conditional loop when the boot CPU has it, otherwise the update with
// local interrupts disabled.
#pragma once

#include <asm/cpu-info.h>
#include <ulvek/compiler.h>

static __always_inline bool kernel_uses_llsc() { return cpu_has_opt(CPU_OPT_LLSC); }
