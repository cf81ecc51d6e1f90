// Calendar conversion for real-time clocks, and BCD.
#include <ulvek/bcd.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/rtc.h>

#include "calendar_cases.h"

// Checks conversion between seconds and broken-down time, the validity rules, and BCD. Each table
// row is converted to fields and, only if these match, validated and converted back to the same
// seconds. The table and BCD loops count mismatches and assert once at the end, while the fixed
// cases assert one by one.
KTEST_SUITE(rtc_host_calendar) {
    unsigned wrong = 0;
    for (const host_calendar_case& c : host_calendar_cases) {
        rtc_tm tm;
        rtc_time64_to_tm(c.seconds, &tm);
        bool ok = tm.tm_year == c.year - 1900 && tm.tm_mon == c.mon && tm.tm_mday == c.mday &&
                  tm.tm_hour == c.hour && tm.tm_min == c.min && tm.tm_sec == c.sec && tm.tm_wday == c.wday &&
                  tm.tm_yday == c.yday && tm.tm_isdst == 0;
        // And back: the broken-down time is valid and gives the seconds again.
        ok = ok && rtc_valid_tm(&tm) == 0 && rtc_tm_to_time64(&tm) == c.seconds;
        // wrong grows on each failure, but only the first five are printed.
        if (!ok && wrong++ < 5)
            pr_err("  %lld: %d-%d-%d %d:%d:%d wday %d yday %d\n", c.seconds, tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday, tm.tm_yday);
    }
    KT_EXPECT_EQ(t, wrong, 0u);
}

KTEST_SUITE(rtc_rules) {
    rtc_tm tm;
    rtc_time64_to_tm(0, &tm);
    // tm_yday counts from 1, unlike rtc_year_days below, which gives 0 for 1 January.
    KT_EXPECT(t, tm.tm_year == 70 && tm.tm_mon == 0 && tm.tm_mday == 1 && tm.tm_wday == 4 && tm.tm_yday == 1);
    rtc_time64_to_tm(951782400, &tm);
    KT_EXPECT(t, tm.tm_mon == 1 && tm.tm_mday == 29 && tm.tm_yday == 60);

    // Fields run second, minute, hour, day, month from 0, year from 1900, so this is 29 February
    // 2000.
    rtc_tm leap = {0, 0, 0, 29, 1, 100, 0, 0, 0};
    KT_EXPECT_EQ(t, rtc_valid_tm(&leap), 0);
    leap.tm_year = 200;  // 2100 is no leap year
    KT_EXPECT_EQ(t, rtc_valid_tm(&leap), -EINVAL);
    // Each row breaks one field, such as 31 April or hour 24, and leaves the rest valid.
    static constexpr rtc_tm invalid[] = {
        {0, 0, 0, 1, 0, 69, 0, 0, 0},  {0, 0, 0, 1, 12, 100, 0, 0, 0}, {0, 0, 0, 0, 0, 100, 0, 0, 0},
        {0, 0, 0, 31, 3, 100, 0, 0, 0}, {0, 0, 24, 1, 0, 100, 0, 0, 0}, {0, 60, 0, 1, 0, 100, 0, 0, 0},
        {60, 0, 0, 1, 0, 100, 0, 0, 0}, {-1, 0, 0, 1, 0, 100, 0, 0, 0}, {0, 0, 0, 1, -1, 100, 0, 0, 0},
    };
    for (const rtc_tm& bad : invalid) KT_EXPECT_EQ(t, rtc_valid_tm(&bad), -EINVAL);

    KT_EXPECT_EQ(t, rtc_month_days(1, 2000), 29);
    KT_EXPECT_EQ(t, rtc_month_days(1, 1900), 28);
    KT_EXPECT_EQ(t, rtc_month_days(11, 2001), 31);
    KT_EXPECT_EQ(t, rtc_year_days(1, 0, 2001), 0);
    KT_EXPECT_EQ(t, rtc_year_days(1, 2, 2000), 60);
    KT_EXPECT_EQ(t, rtc_year_days(31, 11, 2001), 364);

    // A single nanosecond rounds up to second 1; the exact 2 seconds below must stay 2.
    tm = rtc_ktime_to_tm(1);
    KT_EXPECT(t, tm.tm_year == 70 && tm.tm_sec == 1 && tm.tm_min == 0);
    tm = rtc_ktime_to_tm(2 * NSEC_PER_SEC);
    KT_EXPECT_EQ(t, tm.tm_sec, 2);
    // This is 2^31 seconds, one more than a signed 32-bit count can hold.
    rtc_tm y2038 = {8, 14, 3, 19, 0, 138, 0, 0, 0};
    KT_EXPECT_EQ(t, rtc_tm_to_ktime(y2038), 2147483648LL * NSEC_PER_SEC);
    // Year 10000 is about 2.5e20 nanoseconds, beyond 64 bits, so the result saturates.
    rtc_tm far = {0, 0, 0, 1, 0, 8100, 0, 0, 0};
    KT_EXPECT_EQ(t, rtc_tm_to_ktime(far), KTIME_MAX);
}

KTEST_SUITE(bcd_conversion) {
    unsigned wrong = 0;
    for (unsigned v = 0; v < 100; ++v) {
        unsigned char bcd = bin2bcd(v);
        // Tens go in the high four bits, units in the low: 59 becomes 0x59.
        if (bcd != ((v / 10) << 4 | v % 10) || bcd2bin(bcd) != v) ++wrong;
    }
    KT_EXPECT_EQ(t, wrong, 0u);
    KT_EXPECT_EQ(t, _bin2bcd(59), 0x59);
    KT_EXPECT_EQ(t, _bcd2bin(0x59), 59u);
    // 15 * 10 + 15 = 165.
    KT_EXPECT_EQ(t, _bcd2bin(0xff), 165u);  // digits are not checked
}
