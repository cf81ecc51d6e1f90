// Calendar time in 64-bit seconds.
#pragma once

#include <ulvek/types.h>

using time64_t = s64;

extern "C" {
// Seconds since 1970-01-01 00:00:00 UTC of a proleptic Gregorian date and
// time (month 1-12); no range check.
time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
                  unsigned int min, unsigned int sec);
}
