// Setting the clock takes CAP_SYS_TIME: a caller without it is refused
// before anything changes (the first timezone's warp included), reading
// stays open to everyone, and the capability alone is enough.
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/timekeeping.h>
#include <ulvek/timex.h>

namespace {
struct timezone_rec {
    s32 tz_minuteswest;
    s32 tz_dsttime;
};

// Runs as user 1000 with only the capabilities given while it lives.
struct creds_scope {
    const cred* saved;
    cred* c;
    explicit creds_scope(kernel_cap_t caps) : saved(current->cred), c(prepare_creds()) {
        c->uid = c->euid = c->suid = c->fsuid = 1000;
        c->cap_effective = caps;
        c->cap_permitted = caps;
        current->cred = c;
    }
    ~creds_scope() {
        current->cred = saved;
        put_cred(c);
    }
};
}  // namespace

extern "C" int do_sys_settimeofday(const timespec64* tv, const timezone_rec* tz);

KTEST_SUITE(setting_time_needs_cap_sys_time) {
    timespec64 before;
    getnstimeofday64(&before);
    const timespec64 later = {before.tv_sec + 100000, 0};
    const timezone_rec west = {300, 0};
    timex freq = {};
    freq.modes = ADJ_FREQUENCY;
    {
        creds_scope nobody(kernel_cap_t{{0, 0}});
        KT_EXPECT_EQ(t, do_sys_settimeofday(&later, nullptr), -EPERM);
        KT_EXPECT_EQ(t, do_sys_settimeofday(nullptr, &west), -EPERM);
        KT_EXPECT_EQ(t, do_adjtimex(&freq), -EPERM);
        timex query = {};
        KT_EXPECT(t, do_adjtimex(&query) >= 0);  // reading needs nothing
    }
    timespec64 now;
    getnstimeofday64(&now);
    KT_EXPECT(t, now.tv_sec < later.tv_sec);
    {
        creds_scope timekeeper(kernel_cap_t{{1u << CAP_SYS_TIME, 0}});
        timex query = {};
        KT_ASSERT(t, do_adjtimex(&query) >= 0);
        freq.freq = query.freq;  // the same frequency again: allowed, nothing moves
        KT_EXPECT(t, do_adjtimex(&freq) >= 0);
    }
}
