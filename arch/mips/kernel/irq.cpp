// The processor side of interrupt handling: do_IRQ, the error count, the
// start-up step and a small allocator of interrupt numbers.
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <ulvek/bitmap.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/interrupt.h>
#include <ulvek/printk.h>
#include <ulvek/seq_file.h>

u32 irq_err_count;

// The exception entry for interrupts; until it is linked in, no line may be
// unmasked at the CPU.
extern "C" __weak void handle_int();

namespace {
constinit unsigned long irq_map[BITS_TO_LONGS(NR_IRQS)];
enum : unsigned int { NR_LEGACY_IRQS = 17 };
}  // namespace

void spurious_interrupt() { atomic_inc(reinterpret_cast<atomic_t*>(&irq_err_count)); }

void ack_bad_irq(unsigned int irq) { printk("unexpected IRQ # %d\n", irq); }

int arch_show_interrupts(seq_file* p, int prec) {
    seq_printf(p, "%*s: %10u\n", prec, "ERR", read_once(irq_err_count));
    return 0;
}

void do_IRQ(unsigned int irq) {
    irq_enter();
    generic_handle_irq(irq);
    irq_exit();
}

void init_IRQ() {
    for (unsigned int i = 0; i < NR_IRQS; i++) irq_set_status_flags(i, IRQ_NOPROBE);
    arch_init_irq();
}

int allocate_irqno() {
    for (;;) {
        unsigned int irq = find_first_zero_bit(irq_map, NR_IRQS);
        if (irq >= NR_IRQS) return -ENOSPC;
        if (!test_and_set_bit(irq, irq_map)) return static_cast<int>(irq);
    }
}

void free_irqno(unsigned int irq) { clear_bit(irq, irq_map); }

void alloc_legacy_irqno() {
    for (unsigned int i = 0; i < NR_LEGACY_IRQS; i++) BUG_ON(test_and_set_bit(i, irq_map));
}

// The per-CPU lines' acknowledge and end run in every tick's interrupt,
// where interrupts are already off: no save and restore is needed there.
void mips_set_im(u32 bits) {
    if (!handle_int) return;
    unsigned long flags = arch_local_irq_save_if_on();
    write_c0_status(read_c0_status() | bits);
    arch_local_irq_restore_if_on(flags);
}

void mips_clear_im(u32 bits) {
    unsigned long flags = arch_local_irq_save_if_on();
    write_c0_status(read_c0_status() & ~bits);
    arch_local_irq_restore_if_on(flags);
}
