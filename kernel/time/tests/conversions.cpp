// Unit conversions and NTP's adjtimex.
#include <ulvek/cred.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/hrtimer.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/time64.h>
#include <ulvek/timecounter.h>
#include <ulvek/timekeeping.h>
#include <ulvek/timex.h>
#include <ulvek/workqueue.h>

#include "kernel/time/ntp_internal.h"

#include "tests/kernel/log-count.h"
#include "tests/kernel/sysfs-files.h"

KTEST_SUITE(time_conversions) {
    KT_EXPECT_EQ(t, msecs_to_jiffies(static_cast<unsigned>(-1)), 0x3ffffffeul);
    KT_EXPECT_EQ(t, usecs_to_jiffies(1), 1ul);
    KT_EXPECT_EQ(t, usecs_to_jiffies(1000), 1ul);
    KT_EXPECT_EQ(t, usecs_to_jiffies(1001), 2ul);
    struct {
        s32 sec, nsec;
        unsigned long j;
    } const ts_cases[] = {{0, 1, 1}, {1, 0, 1000}, {2000000, 0, 1073741000}, {0, 1000000, 1}, {0, 1000001, 2}};
    for (const auto& c : ts_cases) {
        timespec ts = {c.sec, c.nsec};
        KT_EXPECT_EQ(t, timespec_to_jiffies(&ts), c.j);
    }
    timespec ts = ns_to_timespec(-1);
    KT_EXPECT_EQ(t, ts.tv_sec, -1);
    KT_EXPECT_EQ(t, ts.tv_nsec, 999999999);
    KT_EXPECT_EQ(t, mktime64(1970, 1, 1, 0, 0, 0), 0);
    KT_EXPECT_EQ(t, mktime64(2000, 3, 1, 0, 0, 0), 951868800);
    timespec tr = timespec_trunc({5, 123456789}, NSEC_PER_SEC);
    KT_EXPECT_EQ(t, tr.tv_nsec, 0);
    KT_EXPECT_EQ(t, timespec_trunc({5, 123456789}, 1).tv_nsec, 123456789);
    KT_EXPECT_EQ(t, ktime_add_safe(KTIME_MAX - 1, 5), KTIME_NEVER);
    // Inode times come truncated to what the file system keeps.
    auto* sb = static_cast<super_block*>(kzalloc(sizeof(super_block), GFP_KERNEL));
    KT_ASSERT(t, sb);
    const u32 grans[] = {1000000000u, 10000000u};
    for (u32 gran : grans) {
        sb->s_time_gran = gran;
        KT_EXPECT_EQ(t, current_fs_time(sb).tv_nsec % static_cast<s32>(gran), 0);
    }
    kfree(sb);
}

// Calendar dates either side of 1970, leap days and the 32-bit ends, offsets
// that carry into the next or the previous day.
KTEST_SUITE(calendar_time) {
    struct {
        long secs;
        int offset;
        long year;
        int mon, mday, hour, min, sec, wday, yday;
    } const cases[] = {
        {0, 0, 70, 0, 1, 0, 0, 0, 4, 0},
        {951782400, 0, 100, 1, 29, 0, 0, 0, 2, 59},      // 2000-02-29
        {-1, 0, 69, 11, 31, 23, 59, 59, 3, 364},         // 1969-12-31
        {-2147483647 - 1, 0, 1, 11, 13, 20, 45, 52, 5, 346},  // 1901-12-13
        {-26438400, 0, 69, 2, 1, 0, 0, 0, 6, 59},        // 1969-03-01, no leap day
        {2147483647, 0, 138, 0, 19, 3, 14, 7, 2, 18},    // 2038-01-19
        {86399, 1, 70, 0, 2, 0, 0, 0, 5, 1},             // an offset into the next day
        {0, -3600, 69, 11, 31, 23, 0, 0, 3, 364},        // and into the previous one
        {1709164800, 0, 124, 1, 29, 0, 0, 0, 4, 59},     // 2024-02-29
        {1735689599, 0, 124, 11, 31, 23, 59, 59, 2, 365}, // the last second of a leap year
    };
    for (const auto& c : cases) {
        tm r = {};
        time_to_tm(c.secs, c.offset, &r);
        KT_EXPECT_EQ(t, r.tm_year, c.year);
        KT_EXPECT_EQ(t, r.tm_mon, c.mon);
        KT_EXPECT_EQ(t, r.tm_mday, c.mday);
        KT_EXPECT_EQ(t, r.tm_hour, c.hour);
        KT_EXPECT_EQ(t, r.tm_min, c.min);
        KT_EXPECT_EQ(t, r.tm_sec, c.sec);
        KT_EXPECT_EQ(t, r.tm_wday, c.wday);
        KT_EXPECT_EQ(t, r.tm_yday, c.yday);
    }
}

namespace {

// A 16-bit counter the test winds by hand: 3 ns a cycle, with a fraction.
u64 fake_cycles;
u64 read_fake(const cycle_counter*) { return fake_cycles & 0xffff; }

}  // namespace

// The running time across the counter's wrap, the fraction carried
// between reads, and stamps a little before and after the last read.
KTEST_SUITE(timecounter_wrap) {
    const cycle_counter cc = {read_fake, 0xffff, 3 * 4 + 1, 2};  // 3.25 ns a cycle
    timecounter tc;
    fake_cycles = 0xfff0;
    timecounter_init(&tc, &cc, 1000);
    KT_EXPECT_EQ(t, timecounter_read(&tc), 1000ull);
    fake_cycles += 0x20;  // across the wrap
    KT_EXPECT_EQ(t, timecounter_read(&tc), 1000ull + 104);
    for (int i = 0; i < 4; i++) {
        fake_cycles += 1;
        timecounter_read(&tc);
    }
    // Four quarters add up to a whole nanosecond.
    KT_EXPECT_EQ(t, tc.nsec, 1000ull + 104 + 13);
    KT_EXPECT_EQ(t, timecounter_cyc2time(&tc, (fake_cycles + 8) & 0xffff), tc.nsec + 26);
    KT_EXPECT_EQ(t, timecounter_cyc2time(&tc, (fake_cycles - 8) & 0xffff), tc.nsec - 26);
    KT_EXPECT_EQ(t, timecounter_cyc2time(&tc, fake_cycles & 0xffff), tc.nsec);
}

KTEST_SUITE(hrtimer_forward_rules) {
    hrtimer timer;
    hrtimer_init(&timer, CLOCK_MONOTONIC, MODE_ABSOLUTE);
    const ktime_t e = 1000000000, iv = 2000000;
    hrtimer_set_expires(&timer, e);
    KT_EXPECT_EQ(t, hrtimer_forward(&timer, e - 1, iv), 0ull);
    KT_EXPECT_EQ(t, hrtimer_get_expires(&timer), e);
    KT_EXPECT_EQ(t, hrtimer_forward(&timer, e + 3 * iv, iv), 4ull);
    KT_EXPECT_EQ(t, hrtimer_get_expires(&timer), e + 4 * iv);
    // An interval below the resolution counts as the resolution.
    hrtimer_set_expires(&timer, e);
    ktime_t res = timer.clock_base->resolution;
    KT_EXPECT_EQ(t, hrtimer_forward(&timer, e, 0), 1ull);
    KT_EXPECT_EQ(t, hrtimer_get_expires(&timer), e + res);
    // One interval on: a timer with slack keeps it; one near the end of
    // time saturates instead of wrapping.
    hrtimer_set_expires_range_ns(&timer, e, 500);
    KT_EXPECT_EQ(t, hrtimer_forward(&timer, e + 700, iv), 1ull);
    KT_EXPECT(t, hrtimer_get_softexpires(&timer) == e + iv && hrtimer_get_expires(&timer) == e + 500 + iv);
    hrtimer_set_expires(&timer, KTIME_NEVER - iv / 2);
    KT_EXPECT_EQ(t, hrtimer_forward(&timer, KTIME_NEVER - iv / 4, iv), 1ull);
    KT_EXPECT(t, hrtimer_get_expires(&timer) == KTIME_NEVER && hrtimer_get_softexpires(&timer) == KTIME_NEVER);
}

KTEST_SUITE(adjtimex_rules) {
    timex tx{};
    KT_EXPECT_EQ(t, do_adjtimex(&tx), TIME_ERROR);  // unsynchronised after boot
    struct {
        u32 modes;
        s32 value;
        int ret;
        s32 timex::*field;
        s32 readback;
    } const cases[] = {
        {ADJ_FREQUENCY, 600 * 65536, TIME_ERROR, &timex::freq, 32768000},  // clamped to 500 ppm
        {ADJ_TIMECONST, 3, TIME_ERROR, &timex::constant, 7},               // +4 in microsecond mode
        {ADJ_TICK, 8999, -EINVAL, nullptr, 0},
        {ADJ_TICK, 11001, -EINVAL, nullptr, 0},
        {ADJ_TICK, 11000, TIME_ERROR, &timex::tick, 11000},
        {ADJ_TICK, 10000, TIME_ERROR, &timex::tick, 10000},
    };
    for (const auto& c : cases) {
        timex x{};
        x.modes = c.modes;
        x.freq = x.constant = x.tick = c.value;
        KT_EXPECT_EQ(t, do_adjtimex(&x), c.ret);
        if (c.field) KT_EXPECT_EQ(t, x.*c.field, c.readback);
    }
    timex f{};
    f.modes = ADJ_FREQUENCY;
    KT_EXPECT_EQ(t, do_adjtimex(&f), TIME_ERROR);  // frequency back to 0
    // One-shot slew needs the offset bit; read-only form reports what is left.
    timex s{};
    s.modes = 0x8000;
    KT_EXPECT_EQ(t, do_adjtimex(&s), -EINVAL);
    s.modes = ADJ_OFFSET_SINGLESHOT;
    s.offset = 1000000;
    KT_EXPECT_EQ(t, do_adjtimex(&s), TIME_ERROR);
    timex r{};
    r.modes = ADJ_OFFSET_SS_READ;
    KT_EXPECT_EQ(t, do_adjtimex(&r), TIME_ERROR);
    KT_EXPECT(t, r.offset <= 1000000 && r.offset >= 1000000 - 500 * 10);
    s.offset = 0;
    KT_EXPECT_EQ(t, do_adjtimex(&s), TIME_ERROR);
}

// adjtimex starts the write-back to the persistent clock; it stops while
// unsynchronised, and once synchronised it lands half a second before a
// second boundary, writes, and comes back 11 minutes later.
KTEST_SUITE(ntp_persistent_clock_write_back) {
    timex q{};
    KT_EXPECT_EQ(t, do_adjtimex(&q), TIME_ERROR);
    flush_delayed_work(&sync_cmos_work);
    KT_EXPECT(t, !delayed_work_pending(&sync_cmos_work));
    timex s{};
    s.modes = ADJ_STATUS | ADJ_MAXERROR;
    s.status = 0;
    s.maxerror = 0;
    KT_ASSERT(t, do_adjtimex(&s) == TIME_OK);
    bool long_wait = false;
    for (int i = 0; i < 30 && !long_wait; i++) {
        msleep(100);
        long_wait = delayed_work_pending(&sync_cmos_work) &&
                    time_after(sync_cmos_work.timer.expiry, jiffies + 600 * HZ) &&
                    !time_after(sync_cmos_work.timer.expiry, jiffies + 660 * HZ);
    }
    KT_EXPECT(t, long_wait);
    s.status = STA_UNSYNC;
    s.maxerror = 16000000;
    KT_EXPECT_EQ(t, do_adjtimex(&s), TIME_ERROR);
    cancel_delayed_work_sync(&sync_cmos_work);
}

extern "C" long sys_stime(const s32* tptr);

KTEST_SUITE(settimeofday_rules) {
    const timespec64 bad[] = {{0, 1000000000}, {-1, 0}, {9223372036, 0}};
    for (const auto& b : bad) KT_EXPECT_EQ(t, do_settimeofday64(&b), -EINVAL);
    // stime answers 0 for a time the clock refuses, and the clock stays.
    const s32 before_1970 = -1;
    const time64_t s0 = ktime_get_real_seconds();
    KT_EXPECT_EQ(t, sys_stime(&before_1970), 0l);
    const time64_t s1 = ktime_get_real_seconds();
    KT_EXPECT(t, s1 >= s0 && s1 <= s0 + 1);
    // Setting the wall clock back one hour leaves monotonic time alone.
    timespec64 now;
    getnstimeofday64(&now);
    ktime_t mono0 = ktime_get();
    ktime_t real_off0 = ktime_get_real() - ktime_get();
    ktime_t boot_off0 = ktime_get_boottime() - ktime_get();
    timespec64 booted0;
    getboottime64(&booted0);
    timespec64 back = {now.tv_sec - 3600, now.tv_nsec};
    if (back.tv_sec < 0) back.tv_sec += 7200;  // a box whose clock starts near 0
    KT_EXPECT_EQ(t, do_settimeofday64(&back), 0);
    // The boot instant moves with the wall clock; time spent asleep does not.
    timespec64 booted1;
    getboottime64(&booted1);
    s64 moved = (booted1.tv_sec - booted0.tv_sec) * NSEC_PER_SEC + (booted1.tv_nsec - booted0.tv_nsec) -
                (back.tv_sec - now.tv_sec) * NSEC_PER_SEC;
    KT_EXPECT(t, moved > -NSEC_PER_MSEC * 50 && moved < NSEC_PER_MSEC * 50);
    ktime_t boot_off1 = ktime_get_boottime() - ktime_get();
    KT_EXPECT(t, boot_off1 - boot_off0 > -NSEC_PER_MSEC && boot_off1 - boot_off0 < NSEC_PER_MSEC);
    ktime_t mono1 = ktime_get();
    KT_EXPECT(t, mono1 >= mono0 && mono1 - mono0 < 50 * NSEC_PER_MSEC);
    ktime_t real_off1 = ktime_get_real() - ktime_get();
    ktime_t diff = real_off1 - real_off0 - (back.tv_sec - now.tv_sec) * NSEC_PER_SEC;
    KT_EXPECT(t, diff > -NSEC_PER_MSEC * 50 && diff < NSEC_PER_MSEC * 50);
    KT_EXPECT_EQ(t, do_settimeofday64(&now), 0);
}

struct timezone {
    s32 tz_minuteswest;
    s32 tz_dsttime;
};
extern timezone sys_tz;
extern "C" int do_sys_settimeofday(const timespec64* tv, const timezone* tz);

// The first timezone given without a time moves a local-time persistent
// clock onto UTC, once; later ones only store the zone.
KTEST_SUITE(first_timezone_warp) {
    const timespec64 base = {1000000000, 0};
    KT_ASSERT(t, do_settimeofday64(&base) == 0);
    const timezone east = {-60, 0}, further = {-120, 0};
    KT_EXPECT_EQ(t, do_sys_settimeofday(nullptr, &east), 0);
    timespec64 now;
    getnstimeofday64(&now);
    KT_EXPECT(t, now.tv_sec >= base.tv_sec - 3600 && now.tv_sec <= base.tv_sec - 3600 + 1);
    KT_EXPECT_EQ(t, do_sys_settimeofday(nullptr, &further), 0);
    getnstimeofday64(&now);
    KT_EXPECT(t, now.tv_sec >= base.tv_sec - 3600 && now.tv_sec <= base.tv_sec - 3600 + 1);
    KT_EXPECT_EQ(t, sys_tz.tz_minuteswest, -120);
    const timespec64 bad = {0, 1000000000};
    KT_EXPECT_EQ(t, do_sys_settimeofday(&bad, nullptr), -EINVAL);
}

namespace {
// The counts of the debug file's lines by lower bound, after checking the
// header and that each line has its bin's bounds; false on a bad line.
bool read_sleep_bins(sysfs_files& dbg, u32 counts[32]) {
    char text[2048];
    ssize_t n = dbg.read("sleep_time", text, sizeof(text) - 1);
    if (n <= 0) return false;
    text[n] = 0;
    static constexpr char header[] = "      time (secs)        count\n------------------------------\n";
    if (strncmp(text, header, sizeof(header) - 1)) return false;
    memset(counts, 0, 32 * sizeof(u32));
    for (char* line = text + sizeof(header) - 1; *line;) {
        char* end = strchr(line, '\n');
        if (!end) return false;
        *end = 0;
        unsigned lo, hi, count;
        char want[48];
        if (sscanf(line, "%u - %u %u", &lo, &hi, &count) != 3) return false;
        unsigned bin = lo ? 32 - __builtin_clz(lo) : 0;
        if (bin >= 32 || hi != 1u << bin) return false;
        snprintf(want, sizeof want, "%10u - %-10u %4u", lo, hi, count);
        if (strcmp(line, want)) return false;
        counts[bin] = count;
        line = end + 1;
    }
    return true;
}
}  // namespace

// The debug file of sleep lengths: a header, then one line per bin used,
// the bin being the number of significant bits of the whole seconds.
KTEST_SUITE(sleep_time_debug_file) {
    sysfs_files dbg("/dbgslp", "debugfs");
    KT_ASSERT(t, dbg.mounted());
    u32 before[32], after[32];
    KT_ASSERT(t, read_sleep_bins(dbg, before));
    static constexpr struct {
        timespec64 sleep;
        unsigned bin;
    } sleeps[] = {
        {{0, 500000000}, 0}, {{1, 0}, 1}, {{1, 999000000}, 1}, {{2, 0}, 2},
        {{5, 0}, 3},         {{5, 0}, 3}, {{0x7fffffff, 0}, 31},
    };
    u32 want[32] = {};
    for (const auto& c : sleeps) {
        timespec64 d = c.sleep;
        tk_debug_account_sleep_time(&d);
        want[c.bin]++;
    }
    KT_ASSERT(t, read_sleep_bins(dbg, after));
    bool same = true;
    for (int b = 0; b < 32; b++) same &= after[b] - before[b] == want[b];
    KT_EXPECT(t, same);
}

// A leap second inserted at midnight UTC: the wall clock repeats a second
// (monotonic time does not), TAI gains one, the notice is printed, and the
// state goes on to TIME_WAIT and back to TIME_OK once STA_INS is cleared.
KTEST_SUITE(leap_second_insertion) {
    timespec64 saved;
    getnstimeofday64(&saved);
    const s32 tai0 = timekeeping_get_tai_offset();
    const ktime_t mono0 = ktime_get();
    const timespec64 before_midnight = {86400LL * 20000 - 2, 0};  // 2024-10-04 23:59:58 UTC
    KT_ASSERT(t, do_settimeofday64(&before_midnight) == 0);
    const ktime_t real_off0 = ktime_get_real() - ktime_get();
    timex s{};
    s.modes = ADJ_STATUS | ADJ_MAXERROR;  // a small error keeps it synchronised meanwhile
    s.status = STA_INS;
    s.maxerror = 0;
    KT_EXPECT_EQ(t, do_adjtimex(&s), TIME_OK);
    msleep(3500);  // past midnight and one second more
    timex q{};
    KT_EXPECT_EQ(t, do_adjtimex(&q), TIME_WAIT);
    const ktime_t real_off1 = ktime_get_real() - ktime_get();
    const ktime_t stepped = real_off1 - real_off0 + NSEC_PER_SEC;  // 0 when exactly one second was repeated
    KT_EXPECT(t, stepped > -NSEC_PER_MSEC && stepped < NSEC_PER_MSEC);
    KT_EXPECT_EQ(t, timekeeping_get_tai_offset(), tai0 + 1);
    KT_EXPECT(t, log_count("Clock: inserting leap second 23:59:60 UTC\n") >= 1);
    s.status = 0;
    KT_EXPECT_EQ(t, do_adjtimex(&s), TIME_WAIT);
    msleep(1100);
    KT_EXPECT_EQ(t, do_adjtimex(&q), TIME_OK);
    // Put everything back: unsynchronised, the old TAI offset and wall time.
    s.status = STA_UNSYNC;
    KT_EXPECT_EQ(t, do_adjtimex(&s), TIME_ERROR);
    timekeeping_set_tai_offset(tai0);
    timespec64 back;
    set_normalized_timespec64(&back, saved.tv_sec, saved.tv_nsec + (ktime_get() - mono0));
    KT_EXPECT_EQ(t, do_settimeofday64(&back), 0);
}

// Without CAP_SYS_TIME: reading (modes 0, or the one-shot slew's read
// form) works; any change is refused and changes nothing.
KTEST_SUITE(adjtimex_needs_privilege) {
    timex before{};
    int state = do_adjtimex(&before);
    cred* c = prepare_creds();
    KT_ASSERT(t, c);
    c->cap_effective = c->cap_permitted = kernel_cap_t{};
    const cred* old = override_creds(c);
    timex r{};
    int read_state = do_adjtimex(&r);
    timex ro{};
    ro.modes = ADJ_OFFSET_SS_READ;
    int read_slew = do_adjtimex(&ro);
    const u32 changes[] = {ADJ_FREQUENCY, ADJ_STATUS, ADJ_TICK, ADJ_SETOFFSET, ADJ_OFFSET_SINGLESHOT};
    int refused = 0;
    for (u32 m : changes) {
        timex x{};
        x.modes = m;
        x.freq = 100 * 65536;
        x.tick = 10000;
        if (do_adjtimex(&x) == -EPERM) refused++;
    }
    revert_creds(old);
    put_cred(c);
    KT_EXPECT_EQ(t, read_state, state);
    KT_EXPECT_EQ(t, read_slew, state);
    KT_EXPECT_EQ(t, refused, static_cast<int>(ARRAY_SIZE(changes)));
    timex after{};
    KT_EXPECT_EQ(t, do_adjtimex(&after), state);
    KT_EXPECT(t, after.freq == before.freq && after.status == before.status && after.tick == before.tick);
}
