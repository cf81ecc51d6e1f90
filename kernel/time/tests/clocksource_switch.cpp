// Switching timekeeping to another clock source and back: the clock in
// use holds its module, a module on its way out lends no clock, and time
// stays continuous across both switches. The second clock reads the same
// wake-up timer as the platform's.
#include <ulvek/clocksource.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/ktest.h>
#include <ulvek/module.h>
#include <ulvek/string.h>
#include <ulvek/tick.h>
#include <ulvek/timekeeping.h>

extern clocksource clocksource_wktmr;

namespace {
bool current_is(const char* name) {
    static char buf[64];
    current_clocksource_show(buf);
    size_t n = strlen(name);
    return !strncmp(buf, name, n) && buf[n] == '\n';
}
}  // namespace

KTEST_SUITE(clocksource_switch_holds_module) {
    KT_ASSERT(t, current_is("wktmr"));
    static module owner;
    owner.load_state = MODULE_STATE_LIVE;
    atomic_set(&owner.ref_count, 1);
    static clocksource twin;
    twin = clocksource_wktmr;
    twin.name = "kt-twin";
    twin.rating = clocksource_wktmr.rating + 1;
    twin.list = {nullptr, nullptr};
    twin.owner = &owner;
    ktime_t t0 = ktime_get();
    KT_ASSERT(t, clocksource_register(&twin) == 0);
    KT_EXPECT(t, current_is("kt-twin"));
    KT_EXPECT_EQ(t, module_refcount(&owner), 1ul);
    ktime_t t1 = ktime_get();
    KT_EXPECT_EQ(t, clocksource_unregister(&twin), 0);
    KT_EXPECT(t, current_is("wktmr"));
    KT_EXPECT_EQ(t, module_refcount(&owner), 0ul);
    ktime_t t2 = ktime_get();
    KT_EXPECT(t, t0 <= t1 && t1 <= t2 && t2 - t0 < 100 * NSEC_PER_MSEC);

    owner.load_state = MODULE_STATE_GOING;
    twin.list = {nullptr, nullptr};
    KT_ASSERT(t, clocksource_register(&twin) == 0);
    KT_EXPECT(t, current_is("wktmr"));
    KT_EXPECT_EQ(t, module_refcount(&owner), 0ul);
    KT_EXPECT_EQ(t, clocksource_unregister(&twin), 0);
}

// The registry: the factors computed for both clocks, the list and its
// one-shot filter, the name rule of the writable files, equal ratings, and
// unbinding with and without a replacement.
KTEST_SUITE(clocksource_registry) {
    clocksource* jiffies_cs = clocksource_default_clock();
    KT_EXPECT(t, clocksource_wktmr.mult == 621378370u && clocksource_wktmr.shift == 24u &&
                     clocksource_wktmr.maxadj == 68351620u);
    KT_EXPECT_EQ(t, clocksource_wktmr.max_idle_ns, 247755984000ull);
    KT_EXPECT_EQ(t, jiffies_cs->maxadj, 28160000u);
    KT_EXPECT_EQ(t, jiffies_cs->max_idle_ns, 3344705780981250ull);
    static char buf[4096];
    const bool oneshot = tick_oneshot_mode_active();
    available_clocksource_show(buf);
    KT_EXPECT_STREQ(t, buf, oneshot ? "wktmr \n" : "wktmr jiffies \n");

    // 31 characters and a newline are one too many; 31 alone are taken.
    const char name31[] = "abcdefghijklmnopqrstuvwxyz01234";
    static_assert(sizeof(name31) == 32);
    char with_nl[33];
    memcpy(with_nl, name31, 31);
    with_nl[31] = '\n';
    KT_EXPECT_EQ(t, current_clocksource_store(with_nl, 32), -EINVAL);
    KT_EXPECT_EQ(t, current_clocksource_store(name31, 31), 31);
    KT_EXPECT(t, current_is("wktmr"));  // no clock has that name
    KT_EXPECT_EQ(t, current_clocksource_store("\n", 1), 1);
    KT_EXPECT_EQ(t, unbind_clocksource_store("nosuch\n", 7), -ENODEV);

    // An equal rating registered later stands second and is not chosen.
    static clocksource twin;
    twin = clocksource_wktmr;
    twin.name = "kt-equal";
    twin.list = {nullptr, nullptr};
    twin.owner = nullptr;
    KT_ASSERT(t, clocksource_register(&twin) == 0);
    KT_EXPECT(t, current_is("wktmr"));
    available_clocksource_show(buf);
    KT_EXPECT(t, !strncmp(buf, "wktmr kt-equal ", 15));
    KT_EXPECT_EQ(t, clocksource_unregister(&twin), 0);

    // The current clock unbound: jiffies replaces it only while the tick is
    // periodic (it is not usable in one-shot mode).
    if (oneshot) {
        KT_EXPECT_EQ(t, unbind_clocksource_store("wktmr\n", 6), -EBUSY);
        KT_EXPECT(t, current_is("wktmr"));
    } else {
        KT_EXPECT_EQ(t, unbind_clocksource_store("wktmr\n", 6), 6);
        KT_EXPECT(t, current_is("jiffies"));
        KT_EXPECT_EQ(t, unbind_clocksource_store("jiffies\n", 8), -EBUSY);
        KT_ASSERT(t, clocksource_register(&clocksource_wktmr) == 0);
        KT_EXPECT(t, current_is("wktmr"));
    }
}

// "clocksource=jiffies" on the command line keeps the box on jiffies while
// the tick is periodic (its own boot, with "highres=off").
KTEST_SUITE(clocksource_boot_choice) {
    if (!strstr(boot_command_line, "clocksource=jiffies")) return;
    KT_EXPECT(t, !tick_oneshot_mode_active());
    KT_EXPECT(t, current_is("jiffies"));
}
