// Whether the tick runs: it needs the exception entry for interrupts.
// Suites that need real interrupts say so and check nothing without it;
// benchmarks run only with "ktest_bench" on the command line.
#pragma once

#include <ulvek/init.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

extern "C" __attribute__((weak)) void handle_int();

inline bool tick_running(ktest* t) {
    if (handle_int) return true;
    pr_info("ktest: %s: no interrupt entry, no tick\n", t->suite);
    return false;
}

inline bool bench_selected(ktest* t) { return strstr(boot_command_line, "ktest_bench") && tick_running(t); }
