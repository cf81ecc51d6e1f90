// Wake-up sources: the combined event count, timed events that expire, the
// blocking count read, the accounted times and the debugfs statistics.
#include <ulvek/delay.h>
#include <ulvek/ktest.h>
#include <ulvek/pm.h>
#include <ulvek/string.h>

#include "tests/kernel/sysfs-files.h"

KTEST_SUITE(wakeup_source_counts_and_times) {
    wakeup_source* ws = wakeup_source_register("kt-ws");
    KT_ASSERT(t, ws);
    unsigned before, now;
    KT_ASSERT(t, pm_get_wakeup_count(&before, false));
    __pm_stay_awake(ws);
    KT_EXPECT(t, !pm_get_wakeup_count(&now, false));  // one in progress
    KT_EXPECT_EQ(t, now, before);
    msleep(10);
    __pm_relax(ws);
    KT_EXPECT(t, pm_get_wakeup_count(&now, false));
    KT_EXPECT_EQ(t, now, before + 1);
    KT_EXPECT(t, ws->total_time >= 10 * 1000000LL && ws->max_time == ws->total_time);
    __pm_relax(ws);  // not active: nothing happens
    KT_EXPECT_EQ(t, ws->relax_count, 1ul);

    // A timed event stays active until its timer; a blocking read waits for it.
    __pm_wakeup_event(ws, 20);
    KT_EXPECT(t, ws->active);
    KT_EXPECT(t, pm_get_wakeup_count(&now, true));
    KT_EXPECT(t, !ws->active);
    KT_EXPECT_EQ(t, now, before + 2);
    KT_EXPECT_EQ(t, ws->expire_count, 1ul);
    KT_EXPECT_EQ(t, ws->event_count, 2ul);

    // Saved count, then an event: the next transition must abort.
    KT_ASSERT(t, pm_save_wakeup_count(now));
    KT_EXPECT(t, !pm_save_wakeup_count(now - 1));
    KT_ASSERT(t, pm_save_wakeup_count(now));
    __pm_wakeup_event(ws, 0);
    KT_EXPECT_EQ(t, ws->wakeup_count, 1ul);
    KT_EXPECT(t, pm_wakeup_pending());
    KT_EXPECT(t, !pm_wakeup_pending());  // a yes disarms the check
    pm_system_wakeup();
    KT_EXPECT(t, pm_wakeup_pending());
    pm_wakeup_clear();
    KT_EXPECT(t, !pm_wakeup_pending());

    // The statistics file lists the source with its counts.
    {
        sysfs_files dbg("/kt-wakeup-dbg", "debugfs");
        KT_ASSERT(t, dbg.mounted());
        static char text[2048];
        KT_ASSERT(t, dbg.read("wakeup_sources", text, sizeof text) > 0);
        KT_EXPECT(t, strncmp(text, "name\t\tactive_count\tevent_count\twakeup_count\t", 44) == 0);
        KT_EXPECT(t, strstr(text, "\nkt-ws       \t3\t\t3\t\t1\t\t1\t\t0\t\t") != nullptr);
    }
    wakeup_source_unregister(ws);
}
