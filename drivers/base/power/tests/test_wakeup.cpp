// Wake-up sources: the combined event count, timed events that expire, the
// blocking count read, the accounted times and the debugfs statistics.
#include <ulvek/delay.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/pm.h>
#include <ulvek/string.h>
#include <ulvek/timer.h>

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

// Timed events keep the latest expiry; a nameless source is listed as "(null)"
// and an active one's times grow between two reads.
KTEST_SUITE(wakeup_source_expiry_and_listing) {
    wakeup_source* ws = wakeup_source_register(nullptr);
    KT_ASSERT(t, ws);
    __pm_wakeup_event(ws, 500);
    unsigned long far = ws->timer_expires;
    KT_EXPECT(t, far != 0 && timer_pending(&ws->timer));
    __pm_wakeup_event(ws, 100);
    KT_EXPECT_EQ(t, ws->timer_expires, far);
    __pm_wakeup_event(ws, 1000);
    KT_EXPECT(t, time_after(ws->timer_expires, far));
    KT_EXPECT_EQ(t, ws->active_count, 1ul);
    KT_EXPECT_EQ(t, ws->event_count, 3ul);
    {
        sysfs_files dbg("/kt-wakeup-dbg", "debugfs");
        KT_ASSERT(t, dbg.mounted());
        static char first[2048], second[2048];
        KT_ASSERT(t, dbg.read("wakeup_sources", first, sizeof first) > 0);
        msleep(20);
        KT_ASSERT(t, dbg.read("wakeup_sources", second, sizeof second) > 0);
        static const char line[] = "\n(null)      \t1\t\t3\t\t0\t\t0\t\t";
        const char* a = strstr(first, line);
        const char* b = strstr(second, line);
        KT_ASSERT(t, a && b);
        // active_since, total_time and max_time all grew.
        long long a_since, a_total, a_max, b_since, b_total, b_max;
        KT_ASSERT(t, sscanf(a + sizeof line - 1, "%lld %lld %lld", &a_since, &a_total, &a_max) == 3);
        KT_ASSERT(t, sscanf(b + sizeof line - 1, "%lld %lld %lld", &b_since, &b_total, &b_max) == 3);
        KT_EXPECT(t, b_since >= a_since + 20 && b_total >= a_total + 20 && b_max >= a_max + 20);
        KT_EXPECT(t, b_since == b_total && b_total == b_max);
    }
    __pm_relax(ws);
    KT_EXPECT(t, !ws->active && !ws->timer_expires && !timer_pending(&ws->timer));
    wakeup_source_unregister(ws);
}
