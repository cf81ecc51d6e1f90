// The /proc/timer_list text against its layout, and the same report in
// the kernel log.
#include <ulvek/hrtimer.h>
#include <ulvek/kmsg_dump.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/seq_file.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>
#include <ulvek/timer_list.h>

namespace {
unsigned count_of(const char* text, const char* what) {
    unsigned n = 0;
    for (const char* p = strstr(text, what); p; p = strstr(p + 1, what)) n++;
    return n;
}
}  // namespace

namespace {
hrtimer_restart never_fires(hrtimer*) { return HRTIMER_NORESTART; }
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
}

namespace {

struct log_seen {
    bool header, cpu0, tick_device;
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
        if (strstr(line, "Tick Device: mode:")) seen.tick_device = true;
    }
}

}  // namespace

// The report written to the kernel log has the file's records.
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
    KT_EXPECT(t, seen.tick_device);
}
