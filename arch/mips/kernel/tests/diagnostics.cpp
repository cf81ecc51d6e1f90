// The diagnostics that reports lean on: the memory summary, and the stack
// dumps of the other CPU taken through a cross-CPU call.
#include <asm/unwind.h>
#include <ulvek/delay.h>
#include <ulvek/kallsyms.h>
#include <ulvek/kernel.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/mmzone.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

#include "tests/kernel/cpu-pin.h"
#include "trap-harness.h"

using namespace trap_harness;

namespace {

char log[kLogSize];

// The position of the first line starting with prefix, or -1.
long line_at(const char* text, const char* prefix) {
    size_t n = strlen(prefix);
    for (const char* p = text; *p;) {
        if (strncmp(p, prefix, n) == 0) return p - text;
        const char* end = strchr(p, '\n');
        if (!end) break;
        p = end + 1;
    }
    return -1;
}

// The first line "<number><suffix>": its position (or -1) and the number.
long total_line(const char* text, const char* suffix, unsigned long* value) {
    size_t n = strlen(suffix);
    for (const char* p = text; *p;) {
        const char* end = strchr(p, '\n');
        if (!end) break;
        char* after;
        unsigned long v = simple_strtoul(p, &after, 10);
        if (after != p && static_cast<size_t>(end - after) == n && strncmp(after, suffix, n) == 0) {
            *value = v;
            return p - text;
        }
        p = end + 1;
    }
    return -1;
}

// A thread that keeps its CPU busy in one known function until released.
constinit volatile int spinning, release_spinner;

[[gnu::noinline]] void spin_in_known_place() {
    spinning = 1;
    while (!release_spinner) cpu_relax();
}

int spinner(void*) {
    spin_in_known_place();
    while (!kthread_should_stop()) schedule_timeout_uninterruptible(1);
    return 0;
}

// Whether text mentions the function fn by its symbol name.
template <typename Fn>
bool names(const char* text, Fn* fn) {
    char sym[KSYM_SYMBOL_LEN];
    sprint_symbol_no_offset(sym, reinterpret_cast<unsigned long>(fn));
    return strstr(text, sym) != nullptr;
}

}  // namespace

KTEST_SUITE(show_mem_summary) {
    {
        console_capture keep(log, sizeof log);
        show_mem(0);
    }
    unsigned long ram = 0, reserved = 0;
    for_each_populated_zone(z) {
        ram += z->present_frames;
        reserved += z->present_frames - z->managed_frames;
    }
    // The header, the free areas, then the three totals in this order.
    unsigned long got_ram = 0, got_high = 1, got_reserved = 0;
    long at_ram = total_line(log, " pages RAM", &got_ram);
    long at_high = total_line(log, " pages HighMem/MovableOnly", &got_high);
    long at_reserved = total_line(log, " pages reserved", &got_reserved);
    KT_EXPECT_EQ(t, line_at(log, "Mem-Info:"), 0l);
    KT_EXPECT(t, line_at(log, "active_anon:") > 0);
    KT_EXPECT(t, at_ram > line_at(log, "active_anon:") && at_high > at_ram && at_reserved > at_high);
    KT_EXPECT_EQ(t, got_ram, ram);
    KT_EXPECT_EQ(t, got_high, 0ul);
    KT_EXPECT_EQ(t, got_reserved, reserved);
    KT_EXPECT(t, reserved > 0 && reserved < ram);
}

KTEST_SUITE(all_cpu_backtrace) {
    KT_ASSERT(t, cpu_online(0) && cpu_online(1));
    // Either CPU asks; the other one is caught in the spinner. CPU 0 asks
    // last, so the suite ends where it started.
    const struct {
        unsigned caller, busy;
    } cases[] = {{1, 0}, {0, 1}};
    for (const auto& c : cases) {
        cpu_pin pin(c.caller);
        KT_ASSERT(t, smp_processor_id() == c.caller);
        spinning = 0;
        release_spinner = 0;
        task_struct* k = kthread_create(spinner, nullptr, "kt-spin");
        KT_ASSERT(t, !IS_ERR(k));
        get_task_struct(k);
        kthread_bind(k, c.busy);
        wake_up_process(k);
        while (!spinning) cpu_relax();
        // The call may land while the busy CPU runs a tick's soft-interrupt
        // work (interrupts on) rather than the spinner itself: ask again,
        // after a wait of another length each time, so that the attempts do
        // not all meet the busy CPU's tick at the same point.
        char line[160];
        for (int attempt = 0; attempt < 8; attempt++) {
            if (attempt) udelay(113 * attempt);
            {
                console_capture keep(log, sizeof log);
                arch_trigger_all_cpu_backtrace();
            }
            if (find_line(log, "epc   :", line, sizeof line) && names(line, spin_in_known_place)) break;
        }
        release_spinner = 1;
        ignore_result(kthread_stop(k));

        char want[64];
        snprintf(want, sizeof want, "CPU: %u PID: %d Comm: kt-spin ", c.busy, k->pid);
        put_task_struct(k);
        KT_EXPECT(t, line_at(log, want) >= 0);
        snprintf(want, sizeof want, "CPU: %u PID:", c.caller);
        KT_EXPECT_EQ(t, line_at(log, want), -1l);
        // The interrupted frame, then a call trace through the spinner.
        KT_EXPECT(t, find_line(log, "epc   :", line, sizeof line) && names(line, spin_in_known_place));
        long trace = line_at(log, "Call Trace:");
        KT_ASSERT(t, trace >= 0);
        KT_EXPECT(t, names(log + trace, spin_in_known_place));
        KT_EXPECT(t, names(log + trace, spinner));
    }
}
