// Busy-wait delays run the number of loops their scaling promises, timed
// against the CPU's cycle counter; "lpj=" sets the calibrated value.
#include <asm/cpu-info.h>
#include <asm/delay.h>
#include <asm/timex.h>
#include <asm/setup.h>
#include <ulvek/cpumask.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "tests/kernel/second-cpu-offline.h"

namespace {

// The least of a few runs: an interrupt on this CPU, or the other thread
// processor of the core waking for its own, only ever adds time.
template <typename F>
u32 counted(F f) {
    u32 least = ~0u;
    for (int run = 0; run < 3; run++) {
        u32 start = get_cycles();
        f();
        u32 took = get_cycles() - start;
        if (took < least) least = took;
    }
    return least;
}

// Within 2% (plus a fixed cost of a few dozen counts for the call).
bool about(u32 measured, u64 want) {
    u64 slack = want / 50 + 64;
    return measured + slack >= want && measured <= want + slack;
}

}  // namespace

KTEST_SUITE(delay_loops) {
    // The other thread processor shares the pipeline: busy, it stretches
    // every run, the base one included.
    second_cpu_offline quiet_core;
    // Counter ticks per loop iteration, from a plain loop count.
    const u32 base = 200000;
    u32 per_base = counted([&] { __delay(base); });
    KT_ASSERT(t, per_base > base / 4);

    mips_cpu_info& c = current_cpu_data();
    u32 saved = c.delay_loops;
    struct {
        u32 lpj;
        bool nano;
        unsigned long n;
        u32 loops;  // (n * lpj * factor) >> 32, worked out on the host
    } const cases[] = {
        {1000, false, 1000, 1000},
        {1u << 20, false, 5000, 5242919},  // n * lpj needs more than 32 bits
        {1u << 20, true, 100000, 122070},
        {1u << 20, false, 0, 0},
        {1u << 20, true, 0, 0},
    };
    for (const auto& k : cases) {
        c.delay_loops = k.lpj;
        u32 took = counted([&] { k.nano ? __ndelay(k.n) : __udelay(k.n); });
        u64 want = static_cast<u64>(k.loops) * per_base / base;
        if (!KT_EXPECT(t, about(took, want)))
            pr_err("ktest: lpj %u n %lu: %u counts, expected about %llu\n", k.lpj, k.n, took, want);
    }
    c.delay_loops = saved;
}

KTEST_SUITE(preset_lpj) {
    if (!strstr(boot_command_line, "lpj=1000000")) return;
    KT_EXPECT_EQ(t, loops_per_jiffy, 1000000ul);
    KT_EXPECT_EQ(t, cpu_data[0].delay_loops, 1000000u);
}

// Both CPUs are threads of one pipeline, so they measure the same loop rate
// when each calibrates with the pipeline to itself: the second CPU's value
// within 5% of the first's, the calibration's own spread (a sibling
// spinning meanwhile halved it).
KTEST_SUITE(delay_loops_alike_on_both_cpus) {
    if (!cpu_online(1) || strstr(boot_command_line, "lpj=")) return;
    u32 a = cpu_data[0].delay_loops, b = cpu_data[1].delay_loops;
    if (!KT_EXPECT(t, b + a / 20 >= a && b <= a + a / 20)) pr_err("ktest: delay loops %u and %u\n", a, b);
}
