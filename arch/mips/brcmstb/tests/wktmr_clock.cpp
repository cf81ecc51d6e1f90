// The wake-up timer's clock-source reading against full readings of both
// registers: across second boundaries, after a second without a reading on
// the CPU, and after a sleep that left the CPU counter near the last stamp.
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <ulvek/brcmstb.h>
#include <ulvek/clocksource.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/smp.h>

#include "tests/kernel/cpu-pin.h"

namespace {

u64 full_reading() {
    wktmr_time r;
    wktmr_read(&r);
    return static_cast<u64>(r.sec) * WKTMR_FREQ + r.pre;
}

void wait_ticks(u32 ticks) {
    wktmr_time start;
    wktmr_read(&start);
    while (wktmr_elapsed(&start) < ticks) {
    }
}

// A clock-source reading taken between two full readings (interrupts off).
struct bracket {
    u64 before, read, after;
    bool holds() const { return before <= read && read <= after; }
};

bracket read_bracketed() {
    bracket b;
    b.before = full_reading();
    b.read = clocksource_wktmr.read(&clocksource_wktmr);
    b.after = full_reading();
    return b;
}

}  // namespace

KTEST_SUITE(wktmr_clock_source_reading) {
    cpu_pin pin(smp_processor_id());
    unsigned long flags;

    // Readings every few microseconds until a little after a second
    // boundary (the tick's own readings on this CPU fall between them).
    local_irq_save(flags);
    bracket b = read_bracketed();
    local_irq_restore(flags);
    const u64 first_sec = b.before / WKTMR_FREQ;
    unsigned bad = b.holds() ? 0 : 1, after_boundary = 0;
    while (after_boundary < 100) {
        local_irq_save(flags);
        b = read_bracketed();
        local_irq_restore(flags);
        bad += b.holds() ? 0 : 1;
        if (b.before / WKTMR_FREQ != first_sec) after_boundary++;
    }
    KT_EXPECT_EQ(t, bad, 0u);

    local_irq_save(flags);
    // More than a second without a reading on this CPU.
    (void)clocksource_wktmr.read(&clocksource_wktmr);
    wait_ticks(WKTMR_FREQ + WKTMR_FREQ / 20);
    b = read_bracketed();
    KT_EXPECT(t, b.holds());

    // The same, with the CPU counter then back near the last reading's
    // stamp, as a sleep that stopped or restarted it can leave it, and the
    // clock source resumed as after a sleep.
    (void)clocksource_wktmr.read(&clocksource_wktmr);
    const u32 stamp = read_c0_count();
    wait_ticks(WKTMR_FREQ + WKTMR_FREQ / 20);
    const u32 waited = read_c0_count() - stamp;
    write_c0_count(stamp);
    clocksource_wktmr.resume(&clocksource_wktmr);
    b = read_bracketed();
    write_c0_count(read_c0_count() + waited);
    local_irq_restore(flags);
    KT_EXPECT(t, b.holds());
    if (!b.holds())
        pr_info("ktest: %s: read %llu outside %llu..%llu\n", t->suite,
                static_cast<unsigned long long>(b.read), static_cast<unsigned long long>(b.before),
                static_cast<unsigned long long>(b.after));
}
