// Conversions between broken-down calendar time and seconds since the
// epoch, for real-time-clock drivers. Proleptic Gregorian, UTC, no leap
// seconds.
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/math64.h>
#include <ulvek/rtc.h>

namespace {

constexpr unsigned char rtc_days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Days before each month; the last entry is the year's length.
constexpr unsigned short rtc_ydays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

constexpr int leaps_thru_end_of(int y) { return y / 4 - y / 100 + y / 400; }

}  // namespace

int rtc_month_days(unsigned int month, unsigned int year) {
    if (month >= 12) return 0;
    return rtc_days_in_month[month] + (is_leap_year(year) && month == 1);
}
EXPORT_SYMBOL(rtc_month_days);

int rtc_year_days(unsigned int day, unsigned int month, unsigned int year) {
    if (month >= 12) month = 12;  // past the year's end
    return rtc_ydays[is_leap_year(year)][month] + day - 1;
}
EXPORT_SYMBOL(rtc_year_days);

void rtc_time64_to_tm(time64_t time, rtc_tm* tm) {
    s32 secs;
    s64 days64 = div_s64_rem(time, 86400, &secs);
    if (secs < 0) {
        secs += 86400;
        --days64;
    }
    int days = static_cast<int>(days64);

    // 1970-01-01 was a Thursday.
    tm->tm_wday = ((days % 7) + 7 + 4) % 7;

    int year = 1970 + days / 365;
    days -= (year - 1970) * 365 + leaps_thru_end_of(year - 1) - leaps_thru_end_of(1969);
    // The estimate overshoots by at most a year (times before 1970 may need more).
    while (days < 0) {
        --year;
        days += 365 + is_leap_year(year);
    }
    tm->tm_year = year - 1900;
    tm->tm_yday = days + 1;

    int month = 0;
    for (; month < 11; ++month) {
        int len = rtc_month_days(month, year);
        if (days < len) break;
        days -= len;
    }
    tm->tm_mon = month;
    tm->tm_mday = days + 1;

    tm->tm_hour = secs / 3600;
    secs -= tm->tm_hour * 3600;
    tm->tm_min = secs / 60;
    tm->tm_sec = secs - tm->tm_min * 60;
    tm->tm_isdst = 0;
}
EXPORT_SYMBOL(rtc_time64_to_tm);

int rtc_valid_tm(const rtc_tm* tm) {
    if (tm->tm_year < 70 || static_cast<unsigned>(tm->tm_mon) >= 12 || tm->tm_mday < 1 ||
        tm->tm_mday > rtc_month_days(tm->tm_mon, tm->tm_year + 1900) ||
        static_cast<unsigned>(tm->tm_hour) >= 24 || static_cast<unsigned>(tm->tm_min) >= 60 ||
        static_cast<unsigned>(tm->tm_sec) >= 60)
        return -EINVAL;
    return 0;
}
EXPORT_SYMBOL(rtc_valid_tm);

time64_t rtc_tm_to_time64(const rtc_tm* tm) {
    return mktime64(tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
}
EXPORT_SYMBOL(rtc_tm_to_time64);

ktime_t rtc_tm_to_ktime(rtc_tm tm) {
    time64_t secs = rtc_tm_to_time64(&tm);
    if (secs >= KTIME_SEC_MAX) return KTIME_MAX;
    return secs * NSEC_PER_SEC;
}
EXPORT_SYMBOL(rtc_tm_to_ktime);

rtc_tm rtc_ktime_to_tm(ktime_t kt) {
    s32 nsec;
    s64 secs = div_s64_rem(kt, NSEC_PER_SEC, &nsec);
    if (nsec < 0) {
        nsec += NSEC_PER_SEC;
        --secs;
    }
    // Round up: the clock is set to the next whole second.
    if (nsec) ++secs;
    rtc_tm tm;
    rtc_time64_to_tm(secs, &tm);
    return tm;
}
EXPORT_SYMBOL(rtc_ktime_to_tm);
