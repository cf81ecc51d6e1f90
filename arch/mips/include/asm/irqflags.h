// Local interrupt masking (out-of-line calls, as every caller expects).
#pragma once

#include <asm/mipsregs.h>

extern "C" {
void arch_local_irq_disable();
void arch_local_irq_enable();
unsigned long arch_local_irq_save();
void arch_local_irq_restore(unsigned long flags);
}

static inline unsigned long arch_local_save_flags() { return read_c0_status(); }
static inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & ST0_IE); }
static inline bool irqs_disabled() { return arch_irqs_disabled_flags(arch_local_save_flags()); }

#define local_irq_disable() arch_local_irq_disable()
#define local_irq_enable() arch_local_irq_enable()
#define local_irq_save(flags) ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)
