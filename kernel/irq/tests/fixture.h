// A line on a chip that only counts what the core asks of it, for driving
// the interrupt core without hardware.
#pragma once

#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <ulvek/brcmstb.h>
#include <ulvek/interrupt.h>

struct counting_chip_state {
    unsigned mask, unmask, ack, eoi, retrigger;
    bool masked;
};

struct counting_line {
    explicit counting_line(irq_flow_handler_t flow, bool can_retrigger = false);
    ~counting_line();
    // One interrupt as the platform delivers it: interrupts off, flow handler.
    void fire() const {
        unsigned long flags;
        local_irq_save(flags);
        do_IRQ(irq);
        local_irq_restore(flags);
    }
    irq_desc* desc() const { return irq_to_desc(irq); }
    int irq;
    counting_chip_state st;
};

// Waits until cond() holds or ms milliseconds of CP0 Count time passed.
template <typename F>
bool wait_for(F cond, unsigned ms) {
    u32 per_ms = mips_hpt_frequency ? mips_hpt_frequency / 1000 : 100000;
    u32 start = read_c0_count();
    // Interrupt handlers change what cond() reads: read it afresh each time.
    for (;;) {
        barrier();
        if (cond()) return true;
        if (read_c0_count() - start > ms * per_ms) return false;
    }
}
