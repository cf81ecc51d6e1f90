// Delay-loop calibration.
//
// The number of delay-loop iterations per tick (loops per jiffy) is taken
// from "lpj=" or measured once per CPU, and printed as BogoMIPS by the
// first CPU that calibrates.
#include <asm/delay.h>
#include <asm/mipsregs.h>
#include <asm/setup.h>
#include <ulvek/brcmstb.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/cpumask.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <asm/thread_info.h>

// A safe low value until calibration runs.
unsigned long loops_per_jiffy = 1 << 12;
EXPORT_SYMBOL(loops_per_jiffy);

namespace {

constinit unsigned long cpu_loops_per_jiffy[NR_CPUS];
__initdata unsigned long preset_lpj;
constinit bool printed;

int __init lpj_setup(char* str) {
    preset_lpj = simple_strtoul(str, nullptr, 0);
    return 1;
}
__setup("lpj=", lpj_setup);

// No platform knows its delay-loop speed in advance.
unsigned long calibrate_delay_is_known() { return 0; }
void calibration_delay_done() {}

enum : unsigned long { LPS_PREC = 8, COARSE_BASE = 4096 };
// A tick that has not come within 100 ms of the counter never will.
u32 tick_wait_limit() { return mips_hpt_frequency ? mips_hpt_frequency / 10 : 1u << 24; }

// Waits for the next tick edge; false if the tick does not run.
bool wait_tick_edge(unsigned long* edge) {
    unsigned long j = read_once(jiffies);
    u32 start = read_c0_count();
    while (read_once(jiffies) == j) {
        if (read_c0_count() - start > tick_wait_limit()) return false;
    }
    *edge = read_once(jiffies);
    return true;
}

// Loops per jiffy measured against the tick: a coarse search in bands of
// growing size, then a binary refinement to 8 bits of precision.
unsigned long calibrate_delay_converge() {
    unsigned long jiffies_edge;
    if (!wait_tick_edge(&jiffies_edge)) return 0;
    unsigned long trials = 0, band = 0, band_left = 1;
    do {
        if (!--band_left) band_left = 1ul << ++band;
        __delay(COARSE_BASE * band);
        trials += band;
    } while (read_once(jiffies) == jiffies_edge);
    trials -= band;  // the trial in which the tick came does not count
    unsigned long lpj_base = COARSE_BASE * trials;
    unsigned long step0 = COARSE_BASE * band;
    for (;;) {
        unsigned long lpj = lpj_base, step = step0;
        unsigned long limit = lpj_base >> LPS_PREC;
        while (step > limit) {
            lpj += step;
            if (!wait_tick_edge(&jiffies_edge)) return lpj_base;
            __delay(lpj);
            if (read_once(jiffies) != jiffies_edge) lpj -= step;
            step >>= 1;
        }
        // Every step kept: the start was far too low; search higher.
        if (lpj + step * 2 == lpj_base + step0 * 2) {
            lpj_base = lpj;
            step0 *= 4;
            continue;
        }
        return lpj;
    }
}

}  // namespace

void calibrate_delay() {
    unsigned cpu = current_thread_info()->cpu;
    unsigned long lpj;

    if (cpu_loops_per_jiffy[cpu]) {
        lpj = cpu_loops_per_jiffy[cpu];
        if (!printed) pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
    } else if (preset_lpj) {
        lpj = preset_lpj;
        if (!printed) pr_info("Calibrating delay loop (skipped) preset value.. ");
    } else if ((lpj = calibrate_delay_is_known())) {
    } else {
        if (!printed) pr_info("Calibrating delay loop... ");
        lpj = calibrate_delay_converge();
        // Without a tick nothing can be measured: keep the built-in value.
        if (!lpj) {
            if (!printed) pr_cont("no tick\n");
            return;
        }
    }
    cpu_loops_per_jiffy[cpu] = lpj;
    if (!printed)
        pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / 500, (lpj / 5) % 100,
                lpj);
    loops_per_jiffy = lpj;
    printed = true;
    calibration_delay_done();
}
