// Calendar time in 64-bit seconds.
#pragma once

#include <ulvek/types.h>

using time64_t = s64;

// A broken-down calendar time.
struct tm {
    int tm_sec;   // 0-59
    int tm_min;   // 0-59
    int tm_hour;  // 0-23
    int tm_mday;  // 1-31
    int tm_mon;   // 0-11
    long tm_year;  // years since 1900
    int tm_wday;  // 0-6, 0 is Sunday
    int tm_yday;  // 0-365
};

extern "C" {
// The days before each month, for normal and leap years.
extern const unsigned short __mon_yday[2][13];
// The calendar time of totalsecs + offset seconds since 1970.
void time_to_tm(long totalsecs, int offset, tm* result);
// Seconds since 1970-01-01 00:00:00 UTC of a proleptic Gregorian date and
// time (month 1-12); no range check.
time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
                  unsigned int min, unsigned int sec);
}
