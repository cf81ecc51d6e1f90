// The CPU timer's line as the tick takes it: counted per CPU, never left
// masked, a flow handler put on the line honoured, and the interrupt
// acknowledged when the clock-event handler programs no next event.
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/time.h>
#include <ulvek/clockchips.h>
#include <ulvek/hrtimer.h>
#include <ulvek/interrupt.h>
#include <ulvek/irq.h>
#include <ulvek/ktest.h>
#include <ulvek/smp.h>
#include <ulvek/tick.h>

#include "kernel/time/tests/tick-running.h"
#include "tests/kernel/cpu-pin.h"

namespace {

// Interrupts on, for `us` microseconds of the CPU counter.
void spin_us(unsigned us) {
    const u32 start = read_c0_count(), span = mips_hpt_frequency / 1000000 * us;
    while (read_c0_count() - start < span) {
    }
}

unsigned flow_calls;  // read with read_once: the interrupt writes it
void counting_flow(unsigned int irq, irq_desc* desc) {
    flow_calls++;
    handle_percpu_irq(irq, desc);
}

unsigned event_calls;
void count_only_event(clockevent*) { event_calls++; }

}  // namespace

KTEST_SUITE(timer_line) {
    if (!tick_running(t)) return;
    cpu_pin pin(smp_processor_id());
    const unsigned cpu = smp_processor_id();
    const unsigned irq = MIPS_CPU_IRQ_BASE + cp0_compare_irq;
    const u32 im = 1u << (8 + cp0_compare_irq);
    irq_desc* desc = irq_to_desc(irq);
    unsigned long flags;

    // 1000 ticks a second on every CPU, each counted on its own CPU.
    const unsigned before = kstat_irqs_cpu(irq, cpu);
    spin_us(5000);
    const unsigned ticks = kstat_irqs_cpu(irq, cpu) - before;
    KT_EXPECT(t, ticks >= 4 && ticks <= 6);
    KT_EXPECT(t, read_c0_status() & im);

    // Another flow handler on the line takes the ticks.
    flow_calls = 0;
    local_irq_save(flags);
    auto* const flow = desc->handle_irq;
    desc->handle_irq = counting_flow;
    local_irq_restore(flags);
    spin_us(5000);
    local_irq_save(flags);
    desc->handle_irq = flow;
    local_irq_restore(flags);
    const unsigned flows = read_once(flow_calls);
    const unsigned cpus = num_online_cpus();  // the line's descriptor serves every CPU
    KT_EXPECT(t, flows >= 4 * cpus && flows <= 6 * cpus);

    // A handler that programs nothing: the one event is acknowledged and
    // does not come again (the tick's own events are held off meanwhile).
    clockevent* cd = tick_get_device(static_cast<int>(cpu))->event_device;
    KT_ASSERT(t, cd != nullptr);
    event_calls = 0;
    local_irq_save(flags);
    auto* const handler = cd->event_handler;
    cd->event_handler = count_only_event;
    write_c0_compare(read_c0_count() + mips_hpt_frequency / 10000);
    local_irq_restore(flags);
    spin_us(2000);
    local_irq_save(flags);
    cd->event_handler = handler;
    const unsigned calls = read_once(event_calls);
    local_irq_restore(flags);
    hrtimer_peek_ahead_timers();  // the tick's next event is programmed again
    KT_EXPECT_EQ(t, calls, 1u);
    KT_EXPECT(t, read_c0_status() & im);

    // And the tick runs on.
    const unsigned again = kstat_irqs_cpu(irq, cpu);
    spin_us(3000);
    KT_EXPECT(t, kstat_irqs_cpu(irq, cpu) - again >= 2);
}
