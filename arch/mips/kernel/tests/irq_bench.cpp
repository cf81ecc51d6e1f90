// Interrupt dispatch cost in guest instructions: a software interrupt
// (CPU line 0) taken through the exception entry, the platform dispatch,
// do_IRQ and the per-CPU flow handler to a driver's handler and back.
// Prints figures only. Count runs at half the instruction rate.
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <ulvek/interrupt.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

#include "kernel/time/tests/tick-running.h"

namespace {

constexpr unsigned SOFT_LINE = 0;
constexpr unsigned SOFT_IRQ = MIPS_CPU_IRQ_BASE + SOFT_LINE;
constexpr u32 CAUSE_SW0 = 1u << 8;
constexpr unsigned RUNS = 64;

volatile u32 in_handler;

irqreturn_t soft_handler(int, void*) {
    in_handler = read_c0_count();
    write_c0_cause(read_c0_cause() & ~CAUSE_SW0);
    return IRQ_RET_HANDLED;
}

}  // namespace

KTEST_SUITE(dispatch_cost_bench) {
    if (!bench_selected(t)) return;
    static int cookie;
    KT_ASSERT(t, request_irq(SOFT_IRQ, soft_handler, IRQA_PER_CPU | IRQA_NO_THREAD, "bench", &cookie) == 0);
    u32 best_in = ~0u, best_total = ~0u;
    for (unsigned i = 0; i < RUNS; i++) {
        unsigned long flags;
        local_irq_save(flags);
        u32 t0 = read_c0_count();
        write_c0_cause(read_c0_cause() | CAUSE_SW0);
        local_irq_restore(flags);  // taken here
        u32 t2 = read_c0_count();
        if (in_handler - t0 < best_in) best_in = in_handler - t0;
        if (t2 - t0 < best_total) best_total = t2 - t0;
    }
    free_irq(SOFT_IRQ, &cookie);
    KT_EXPECT(t, best_total < 100000);
    printk(KERN_INFO "bench: interrupt entry to handler %u instructions, entry to return %u instructions\n",
           2 * best_in, 2 * best_total);
}
