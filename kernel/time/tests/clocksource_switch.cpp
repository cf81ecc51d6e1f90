// Switching timekeeping to another clock source and back: the clock in
// use holds its module, a module on its way out lends no clock, and time
// stays continuous across both switches. The second clock reads the same
// wake-up timer as the platform's.
#include <ulvek/clocksource.h>
#include <ulvek/ktest.h>
#include <ulvek/module.h>
#include <ulvek/string.h>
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
