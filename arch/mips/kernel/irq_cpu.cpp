// The controller formed by the processor's own eight interrupt lines: two
// software lines and six hardware lines, masked in Status and pending in
// Cause. Each CPU has its own pair of registers, so a chip operation
// affects only the CPU that runs it.
//
// Processors with the MT ASE need a variant for the software lines that
// stops the other virtual processors around the Cause update; this core
// has no MT ASE, and the instructions it would take are not release 1.
#include <asm/irq.h>
#include <asm/mipsregs.h>
#include <ulvek/interrupt.h>
#include <ulvek/irq.h>
#include <ulvek/irqdomain.h>
#include <ulvek/kernel.h>

namespace {

inline u32 line_bit(const irq_data* d) { return 1u << (8 + d->hw_number); }

void unmask_mips_irq(irq_data* d) { mips_set_im(line_bit(d)); }
void mask_mips_irq(irq_data* d) { mips_clear_im(line_bit(d)); }

constinit const irq_chip mips_cpu_irq_controller = {
    .name = "MIPS",
    .irq_enable = unmask_mips_irq,
    .irq_disable = mask_mips_irq,
    .irq_ack = mask_mips_irq,
    .irq_mask = mask_mips_irq,
    .irq_mask_ack = mask_mips_irq,
    .irq_unmask = unmask_mips_irq,
    .irq_eoi = unmask_mips_irq,
};

int mips_cpu_intc_map(irq_domain*, unsigned int irq, unsigned long) {
    irq_set_chip_and_handler(irq, &mips_cpu_irq_controller, handle_percpu_irq);
    return 0;
}

constinit const irq_domain_ops mips_cpu_intc_irq_domain_ops = {
    .map = mips_cpu_intc_map,
    .xlate = irq_domain_xlate_onecell,
};

void __mips_cpu_irq_init(void* node) {
    // Hardware bits of Cause are read-only: this clears the software ones.
    write_c0_status(read_c0_status() & ~ST0_IM);
    write_c0_cause(read_c0_cause() & ~CAUSEF_IP);
    irq_domain* domain = irq_domain_add_legacy(node, MIPS_CPU_IRQ_COUNT, MIPS_CPU_IRQ_BASE, 0,
                                               &mips_cpu_intc_irq_domain_ops, nullptr);
    if (!domain) panic("Failed to add irqdomain for MIPS CPU");
}

}  // namespace

void mips_cpu_irq_init() { __mips_cpu_irq_init(nullptr); }

// A CPU line on the per-CPU flow skips the generic lookup and the flow's
// ack and end: those only mask and unmask the line in Status, and the
// handlers run with interrupts off, so the line cannot come again
// meanwhile. A line given another flow or chip takes the generic way.
__tick_hot void do_IRQ_cpu_line(unsigned int line) {
    const unsigned int irq = MIPS_CPU_IRQ_BASE + line;
    irq_desc* desc = &irq_descs[irq];  // line < MIPS_CPU_IRQ_COUNT: always a descriptor
    if (desc->handle_irq != handle_percpu_irq || desc->irq_data.chip != &mips_cpu_irq_controller)
        return do_IRQ(irq);
    irq_enter();
    handle_percpu_irq_unmasked(irq, desc);
    irq_exit();
}

int mips_cpu_irq_of_init(void* node, void*) {
    __mips_cpu_irq_init(node);
    return 0;
}
