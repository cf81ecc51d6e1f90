// The processor's interrupt numbers and the platform's interrupt entry.
#pragma once

#include <ulvek/types.h>

struct entry_regs;

// The eight CPU lines are interrupts 129..136: line n is 129 + n, masked by
// Status bit 8 + n, pending in Cause bit 8 + n.
#define MIPS_CPU_IRQ_BASE 129
#define MIPS_CPU_IRQ_COUNT 8

extern "C" {
extern u32 irq_err_count;
void spurious_interrupt();
void mips_cpu_irq_init();
int mips_cpu_irq_of_init(void* node, void* parent);
int allocate_irqno();
void free_irqno(unsigned int irq);
void alloc_legacy_irqno();
void plat_irq_dispatch(entry_regs* regs);
// One of this CPU's own lines (0..7) has come: its handlers run.
void do_IRQ_cpu_line(unsigned int line);
// Interrupt lines of the CPU this code runs on (Status IM bits, per CPU).
void mips_set_im(u32 bits);
void mips_clear_im(u32 bits);
}

struct irq_chip;
extern "C" {
extern const irq_chip brcm_intc_type;
void brcm_irq_standby_enter(unsigned int line);
void brcm_irq_standby_exit();
}
