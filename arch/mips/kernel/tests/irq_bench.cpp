// Interrupt dispatch cost in guest instructions: a level-1 line raised by
// the simulator's test device (--test-irq-device), taken through the
// exception entry, the platform dispatch, do_IRQ and the level flow handler
// to a driver's handler, which lowers the line as a driver would, and back.
// (The CPU's software lines carry the inter-processor interrupts now, so
// the bench no longer borrows one.) Prints figures only; Count runs at half
// the instruction rate.
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <ulvek/interrupt.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

#include "kernel/time/tests/tick-running.h"
#include "tests/kernel/cpu-pin.h"

namespace {

// The test device in the chip's register window: identity, level set and
// clear; its source 3 drives level-1 line 94 alone.
constexpr unsigned long TIRQ_BASE = 0x90ff0000;
constexpr unsigned long TIRQ_ID = TIRQ_BASE + 0x00, TIRQ_SET = TIRQ_BASE + 0x08, TIRQ_CLEAR = TIRQ_BASE + 0x0c;
constexpr u32 TIRQ_MAGIC = 0x51524954;
constexpr u32 SOURCE = 1u << 3;
constexpr int LEVEL_LINE = 94;
constexpr unsigned RUNS = 64;

inline volatile u32& reg(unsigned long a) { return *reinterpret_cast<volatile u32*>(a); }

volatile u32 in_handler;

irqreturn_t level_handler(int, void*) {
    in_handler = read_c0_count();
    reg(TIRQ_CLEAR) = SOURCE;
    return IRQ_RET_HANDLED;
}

}  // namespace

KTEST_SUITE(dispatch_cost_bench) {
    if (!bench_selected(t)) return;
    if (reg(TIRQ_ID) != TIRQ_MAGIC) {
        pr_info("ktest: %s: no test interrupt source (--test-irq-device)\n", t->suite);
        return;
    }
    // Lines go to CPU 0 unless moved.
    cpu_pin pin(0);
    static int cookie;
    KT_ASSERT(t, request_irq(LEVEL_LINE, level_handler, IRQA_NO_THREAD, "bench", &cookie) == 0);
    u32 best_in = ~0u, best_total = ~0u;
    for (unsigned i = 0; i < RUNS; i++) {
        unsigned long flags;
        local_irq_save(flags);
        u32 t0 = read_c0_count();
        reg(TIRQ_SET) = SOURCE;
        local_irq_restore(flags);  // taken here
        u32 t2 = read_c0_count();
        if (in_handler - t0 < best_in) best_in = in_handler - t0;
        if (t2 - t0 < best_total) best_total = t2 - t0;
    }
    free_irq(LEVEL_LINE, &cookie);
    KT_EXPECT(t, best_total < 100000);
    printk(KERN_INFO "bench: interrupt entry to handler %u instructions, entry to return %u instructions\n",
           2 * best_in, 2 * best_total);
}
