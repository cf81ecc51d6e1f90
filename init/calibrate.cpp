// Delay-loop calibration.
//
// The number of delay-loop iterations per tick (loops per jiffy) is taken
// from "lpj=" or measured once per CPU, and printed as BogoMIPS by the
// first CPU that calibrates.
#include <asm/setup.h>
#include <ulvek/cpumask.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <asm/thread_info.h>

// A safe low value until calibration runs.
unsigned long loops_per_jiffy = 1 << 12;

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
        // Measuring against the tick needs the periodic timer, which does
        // not run yet: keep the built-in value and say nothing.
        return;
    }
    cpu_loops_per_jiffy[cpu] = lpj;
    if (!printed)
        pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / 500, (lpj / 5) % 100,
                lpj);
    loops_per_jiffy = lpj;
    printed = true;
    calibration_delay_done();
}
