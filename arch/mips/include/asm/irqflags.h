// Local interrupt masking. The kernel's own callers use the inline forms
// below: the hot paths (page and slab fast paths, locks) take them on every
// call, and an out-of-line call costs more than the sequence itself. The
// out-of-line routines (arch/mips/lib/irqflags.S) stay for assembly callers
// and modules; both end with the same CP0 hazard barrier.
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

// Returns the whole old Status; clears IE, EXL, ERL and KSU.
static inline unsigned long arch_local_irq_save_inline() {
    unsigned long flags, tmp;
    __asm__ __volatile__(
        "	.set	push\n"
        "	.set	noreorder\n"
        "	mfc0	%0, $12\n"
        "	ori	%1, %0, 0x1f\n"
        "	xori	%1, %1, 0x1f\n"
        "	mtc0	%1, $12\n"
        "	ssnop\n"
        "	ssnop\n"
        "	ssnop\n"
        "	ehb\n"
        "	.set	pop\n"
        : "=r"(flags), "=&r"(tmp)
        :
        : "memory");
    return flags;
}

// Status bits 0-4 become (IE from the flags, the others clear): never
// enables what the flags had disabled.
static inline void arch_local_irq_restore_inline(unsigned long flags) {
    unsigned long tmp, ie;
    __asm__ __volatile__(
        "	.set	push\n"
        "	.set	noreorder\n"
        "	mfc0	%0, $12\n"
        "	andi	%1, %2, 1\n"
        "	ori	%0, %0, 0x1f\n"
        "	xori	%0, %0, 0x1f\n"
        "	or	%0, %0, %1\n"
        "	mtc0	%0, $12\n"
        "	ssnop\n"
        "	ssnop\n"
        "	ssnop\n"
        "	ehb\n"
        "	.set	pop\n"
        : "=&r"(tmp), "=&r"(ie)
        : "r"(flags)
        : "memory");
}

static inline unsigned long arch_local_save_flags() { return read_c0_status(); }
static inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & ST0_IE); }
static inline bool irqs_disabled() { return arch_irqs_disabled_flags(arch_local_save_flags()); }

// For sections entered both with interrupts on and off, the latter on
// every tick: masking and restoring each end in a CP0 hazard barrier,
// which a caller that already has interrupts off need not pay.
static inline unsigned long arch_local_irq_save_if_on() {
    unsigned long flags = arch_local_save_flags();
    return (flags & ST0_IE) ? arch_local_irq_save_inline() : flags;
}
static inline void arch_local_irq_restore_if_on(unsigned long flags) {
    if (flags & ST0_IE) arch_local_irq_restore_inline(flags);
}

#define local_irq_disable() arch_local_irq_disable()
#define local_irq_enable() arch_local_irq_enable()
#define local_irq_save(flags) ((flags) = arch_local_irq_save_inline())
#define local_irq_restore(flags) arch_local_irq_restore_inline(flags)
#define local_save_flags(flags) ((flags) = arch_local_save_flags())
