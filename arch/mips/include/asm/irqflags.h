// Local interrupt masking. Disabling, saving and restoring are out-of-line
// calls (arch/mips/lib/irqflags.S); enabling is inline.
#pragma once

#include <asm/mipsregs.h>

extern "C" {
void arch_local_irq_disable();
// Returns the whole old Status; only its IE bit matters to the restore.
unsigned long arch_local_irq_save();
void arch_local_irq_restore(unsigned long flags);
void __arch_local_irq_restore(unsigned long flags);
}

// Set IE; clear EXL, ERL and KSU.
static inline void arch_local_irq_enable() {
    unsigned long tmp;
    __asm__ __volatile__(
        "	.set	push\n"
        "	.set	noreorder\n"
        "	mfc0	%0, $12\n"
        "	ori	%0, %0, 0x1f\n"
        "	xori	%0, %0, 0x1e\n"
        "	mtc0	%0, $12\n"
        "	ssnop\n"
        "	ssnop\n"
        "	ssnop\n"
        "	ehb\n"
        "	.set	pop\n"
        : "=r"(tmp)
        :
        : "memory");
}

static inline unsigned long arch_local_save_flags() { return read_c0_status(); }
static inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & ST0_IE); }
static inline bool irqs_disabled() { return arch_irqs_disabled_flags(arch_local_save_flags()); }

#define local_irq_disable() arch_local_irq_disable()
#define local_irq_enable() arch_local_irq_enable()
#define local_irq_save(flags) ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_save_flags(flags) ((flags) = arch_local_save_flags())
