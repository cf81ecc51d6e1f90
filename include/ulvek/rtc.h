// Real-time-clock calendar time.
#pragma once

#include <ulvek/ktime.h>
#include <ulvek/time64.h>
#include <ulvek/types.h>

// Broken-down time as clock drivers and their user interface see it.
struct rtc_tm {
    int tm_sec;    // 0-59
    int tm_min;    // 0-59
    int tm_hour;   // 0-23
    int tm_mday;   // 1-31
    int tm_mon;    // 0-11
    int tm_year;   // year - 1900
    int tm_wday;   // 0 = Sunday
    int tm_yday;   // 1-366
    int tm_isdst;  // always 0
};
static_assert(sizeof(rtc_tm) == 36, "rtc_tm is the user interface's nine words");

extern "C" {
int rtc_month_days(unsigned int month, unsigned int year);
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
int rtc_valid_tm(const rtc_tm* tm);
time64_t rtc_tm_to_time64(const rtc_tm* tm);
void rtc_time64_to_tm(time64_t time, rtc_tm* tm);
ktime_t rtc_tm_to_ktime(rtc_tm tm);
rtc_tm rtc_ktime_to_tm(ktime_t kt);
}

static inline bool is_leap_year(unsigned int year) {
    return (!(year % 4) && (year % 100)) || !(year % 400);
}
