// The /proc/timer_list text against its layout, and the same report in
// the kernel log.
#include <ulvek/delay.h>
#include <ulvek/hrtimer.h>
#include <ulvek/kmsg_dump.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/seq_file.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>
#include <ulvek/timer_list.h>

#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/sysfs-files.h"

namespace {
unsigned count_of(const char* text, const char* what) {
    unsigned n = 0;
    for (const char* p = strstr(text, what); p; p = strstr(p + 1, what)) n++;
    return n;
}
}  // namespace

namespace {
hrtimer_restart never_fires(hrtimer*) { return HRTIMER_NORESTART; }

long long number_after(const char* text, const char* what) {
    const char* p = strstr(text, what);
    return p ? simple_strtoll(p + strlen(what), nullptr, 10) : -1;
}

// The soft expiry less its relative time, from a pending timer's
// "# expires at S-H nsecs [in A to B nsecs]" line: the "now" it was shown
// against.
long long shown_against(const char* text, const hrtimer* timer) {
    char want[64];
    snprintf(want, sizeof(want), ": <%pK>, ", static_cast<const void*>(timer));
    const char* line = strstr(text, want);
    if (!line) return -1;
    return number_after(line, " # expires at ") - number_after(line, " nsecs [in ");
}
}  // namespace

KTEST_SUITE(timer_list_text) {
    static char buf[16384];
    // A pending timer in data has no symbol: it shows as a bracketed
    // pointer, its callback by name.
    static hrtimer pending;
    hrtimer_init(&pending, CLOCK_MONOTONIC, MODE_RELATIVE);
    pending.callback = never_fires;
    hrtimer_start(&pending, 10 * static_cast<ktime_t>(NSEC_PER_SEC), MODE_RELATIVE);
    seq_file m;
    seq_init(&m, buf, sizeof(buf));
    timer_list_iter it;
    timer_list_start(&it);
    unsigned records = 0;
    do {
        timer_list_show(&m, &it);
        records++;
    } while (timer_list_next(&it));
    hrtimer_cancel(&pending);
    KT_ASSERT(t, !seq_has_overflowed(&m));
    char want[64];
    snprintf(want, sizeof(want), ": <%pK>, ", static_cast<void*>(&pending));
    const char* line = strstr(buf, want);
    KT_EXPECT(t, line != nullptr);
    if (line) {
        const char* callback = line + strlen(want);
        KT_EXPECT(t, strncmp(callback, "0x", 2) && *callback != '<');
    }
    unsigned cpus = num_online_cpus();
    KT_EXPECT_EQ(t, records, 2 + 2 * cpus);  // header, CPUs, empty second-pass record, tick devices
    KT_EXPECT(t, !strncmp(buf, "Timer List Version: v0.7\nHRTIMER_MAX_CLOCK_BASES: 4\nnow at ", 59));
    KT_EXPECT_EQ(t, count_of(buf, "\ncpu: "), cpus);
    KT_EXPECT_EQ(t, count_of(buf, " clock 3:\n  .base:       "), cpus);
    KT_EXPECT_EQ(t, count_of(buf, "  .expires_next   : "), cpus);
    KT_EXPECT_EQ(t, count_of(buf, "  .iowait_sleeptime: 0 nsecs\n"), cpus);
    KT_EXPECT(t, strstr(buf, "Tick Device: mode:     ") != nullptr);
    KT_EXPECT(t, strstr(buf, "Per CPU device: 0\nClock Event Device: MIPS\n max_delta_ns:   ") != nullptr);
    // CPU 0's report comes before the tick devices.
    KT_EXPECT(t, strstr(buf, "cpu: 0\n") < strstr(buf, "Tick Device:"));
    // Each base names the clock reading it uses.
    const char* const readers[] = {" clock 0:\n", "  .get_time:   ktime_get\n", " clock 1:\n",
                                   "  .get_time:   ktime_get_real\n", " clock 2:\n",
                                   "  .get_time:   ktime_get_boottime\n", " clock 3:\n",
                                   "  .get_time:   ktime_get_clocktai\n"};
    const char* at = buf;
    for (const char* r : readers) {
        const char* found = strstr(at, r);
        KT_EXPECT(t, found != nullptr);
        if (!found) break;
        at = found + strlen(r);
    }
    // A base with nothing pending goes straight on to the next one.
    KT_EXPECT(t, strstr(buf, "active timers:\n clock ") != nullptr);
    if (hrtimer_cpu_base_of(0)->hres_active)
        KT_EXPECT(t, strstr(buf, " event_handler:  hrtimer_interrupt\n") != nullptr);
}

// Relative times are against the "now" of the header, on every base, and
// a read that goes on later keeps that "now".
KTEST_SUITE(timer_list_relative_times) {
    cpu_pin pin(1);
    KT_ASSERT(t, pin.pinned());
    sysfs_files proc("/kt-timer-list", "proc");
    KT_ASSERT(t, proc.mounted());
    static hrtimer mono, real;
    hrtimer_init(&mono, CLOCK_MONOTONIC, MODE_RELATIVE);
    hrtimer_init(&real, CLOCK_REALTIME, MODE_RELATIVE);
    mono.callback = real.callback = never_fires;
    hrtimer_start(&mono, 10 * static_cast<ktime_t>(NSEC_PER_SEC), MODE_RELATIVE | MODE_PINNED);
    hrtimer_start(&real, 10 * static_cast<ktime_t>(NSEC_PER_SEC), MODE_RELATIVE | MODE_PINNED);
    static char head[101], rest[16384];
    long fd = sys_openat(AT_FDCWD, "/kt-timer-list/timer_list", O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    long n = sys_read(static_cast<unsigned>(fd), head, sizeof(head) - 1);
    msleep(2);
    size_t got = 0;
    for (long r; got < sizeof(rest) - 1 &&
                 (r = sys_read(static_cast<unsigned>(fd), rest + got, sizeof(rest) - 1 - got)) > 0;)
        got += static_cast<size_t>(r);
    rest[got] = '\0';
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    hrtimer_cancel(&mono);
    hrtimer_cancel(&real);
    KT_ASSERT(t, n == sizeof(head) - 1);
    head[n] = '\0';
    long long now = number_after(head, "now at ");
    KT_ASSERT(t, now > 0);
    KT_EXPECT(t, strstr(rest, "\ncpu: 1\n") != nullptr);  // CPU 1's record came in the later read
    KT_EXPECT_EQ(t, shown_against(rest, &mono), now);
    KT_EXPECT_EQ(t, shown_against(rest, &real), now);
}

namespace {

struct log_seen {
    bool header, cpu0, cpu0_end, tick_device, tick_device_end;
};
constinit log_seen seen;

void read_log(log_dumper* d, kmsg_dump_reason) {
    static char line[256];
    size_t len;
    bool after = false;
    while (kmsg_dump_get_line(d, false, line, sizeof(line), &len)) {
        if (strstr(line, "ktest timer list follows")) after = true;
        if (!after) continue;
        if (strstr(line, "Timer List Version: v0.7")) seen.header = true;
        if (strstr(line, "cpu: 0")) seen.cpu0 = true;
        if (seen.cpu0 && strstr(line, "jiffies: ")) seen.cpu0_end = true;
        if (strstr(line, "Tick Device: mode:")) seen.tick_device = true;
        if (seen.tick_device && strstr(line, " retries:        ")) seen.tick_device_end = true;
    }
}

}  // namespace

// The report written to the kernel log has the file's records, whole.
KTEST_SUITE(timer_list_to_log) {
    static log_dumper d = {};
    d.dump_fn = read_log;
    KT_ASSERT(t, kmsg_dump_register(&d) == 0);
    printk(KERN_INFO "ktest timer list follows\n");
    sysrq_timer_list_show();
    seen = {};
    kmsg_dump(KMSG_DUMP_OOPS);
    KT_EXPECT_EQ(t, kmsg_dump_unregister(&d), 0);
    KT_EXPECT(t, seen.header);
    KT_EXPECT(t, seen.cpu0);
    KT_EXPECT(t, seen.cpu0_end);
    KT_EXPECT(t, seen.tick_device);
    KT_EXPECT(t, seen.tick_device_end);
}
