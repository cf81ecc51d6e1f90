// Auto-probing finds the one free line a device raised; a handler's bogus
// answer is reported with the stack it came from and the line's handlers.
#include <ulvek/interrupt.h>
#include <ulvek/kmsg_dump.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "fixture.h"

namespace {

irqreturn_t bogus_handler(int, void*) { return static_cast<irqreturn_t>(7); }

struct report_seen {
    bool bogus, trace, handlers;
};
constinit report_seen seen;

void read_report(log_dumper* d, kmsg_dump_reason) {
    static char line[256];
    size_t len;
    bool after_marker = false;
    while (kmsg_dump_get_line(d, false, line, sizeof(line), &len)) {
        if (strstr(line, "ktest bogus report follows")) after_marker = true;
        if (!after_marker) continue;
        if (strstr(line, "bogus return value 7")) seen.bogus = true;
        if (seen.bogus && strstr(line, "Call Trace")) seen.trace = true;
        if (seen.trace && strstr(line, "handlers:")) seen.handlers = true;
    }
}

}  // namespace

KTEST_SUITE(autoprobe_finds_line) {
    counting_line quiet(handle_level_irq), raised(handle_level_irq);
    // Nothing fired: no line.
    probe_irq_on();
    KT_EXPECT_EQ(t, probe_irq_off(0), 0);
    KT_EXPECT(t, !(quiet.desc()->core_state & IRQS_AUTODETECT));

    // The device interrupts on one line: that one; both are shut down after.
    probe_irq_on();
    KT_EXPECT(t, raised.desc()->core_state & IRQS_AUTODETECT);
    raised.fire();
    KT_EXPECT_EQ(t, probe_irq_off(0), raised.irq);
    KT_EXPECT(t, !(raised.desc()->core_state & IRQS_AUTODETECT));
    KT_EXPECT(t, irqd_irq_disabled(&raised.desc()->irq_data));
    KT_EXPECT(t, irqd_irq_disabled(&quiet.desc()->irq_data));

    // Two fired: the first, negated.
    probe_irq_on();
    quiet.fire();
    raised.fire();
    int lower = quiet.irq < raised.irq ? quiet.irq : raised.irq;
    KT_EXPECT_EQ(t, probe_irq_off(0), -lower);

    // Only lines below 16 can be in the fired mask; ours are not.
    probe_irq_on();
    raised.fire();
    KT_EXPECT_EQ(t, probe_irq_mask(~0ul), 0u);
    KT_EXPECT(t, !(raised.desc()->core_state & IRQS_AUTODETECT));
}

KTEST_SUITE(bogus_result_report) {
    counting_line line(handle_level_irq);
    int cookie;
    KT_ASSERT(t, request_irq(line.irq, bogus_handler, 0, "kt-bogus", &cookie) == 0);
    static log_dumper d = {};
    d.dump_fn = read_report;
    KT_ASSERT(t, kmsg_dump_register(&d) == 0);
    printk(KERN_INFO "ktest bogus report follows\n");
    line.fire();
    seen = {};
    kmsg_dump(KMSG_DUMP_OOPS);
    KT_EXPECT(t, seen.bogus);
    KT_EXPECT(t, seen.trace);
    KT_EXPECT(t, seen.handlers);
    KT_EXPECT_EQ(t, kmsg_dump_unregister(&d), 0);
    free_irq(line.irq, &cookie);
}
