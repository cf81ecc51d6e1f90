// Seconds since 1970 as a calendar date and time (proleptic Gregorian).
#include <ulvek/export.h>
#include <ulvek/rtc.h>
#include <ulvek/time64.h>

// Splits seconds into days and time of day, then reduces the days to a year and a day within it,
// which this table of days before each month, one row per leap state, turns into month and date.
constinit const unsigned short __mon_yday[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

namespace {

constexpr long SECS_PER_DAY = 86400;

// Years of a 32-bit count of seconds lie between 1901 and 2038.
bool is_leap(long year) { return is_leap_year(static_cast<unsigned int>(year)); }

// Division rounding towards minus infinity, for years before 1970.
long floor_div(long a, long b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

long leaps_before(long year) {
    return floor_div(year - 1, 4) - floor_div(year - 1, 100) + floor_div(year - 1, 400);
}

}  // namespace

void time_to_tm(long totalsecs, int offset, tm* result) {
    long days = totalsecs / SECS_PER_DAY;
    // Added to the remainder, not to totalsecs, so the sum cannot overflow at the ends of long.
    long rem = totalsecs % SECS_PER_DAY + offset;
    while (rem < 0) {
        rem += SECS_PER_DAY;
        --days;
    }
    while (rem >= SECS_PER_DAY) {
        rem -= SECS_PER_DAY;
        ++days;
    }
    result->tm_hour = static_cast<int>(rem / 3600);
    rem %= 3600;
    result->tm_min = static_cast<int>(rem / 60);
    result->tm_sec = static_cast<int>(rem % 60);
    // Day 0 was a Thursday; % keeps the sign, so days = -5 gives -1, then 6, Saturday.
    result->tm_wday = static_cast<int>((4 + days) % 7);
    if (result->tm_wday < 0) result->tm_wday += 7;

    long y = 1970;
    // Guessing 365-day years can overshoot, leaving days negative for another pass: 1460 gives
    // 1974 and -1, then 1973 and 364.
    while (days < 0 || days >= (is_leap(y) ? 366 : 365)) {
        long yg = y + floor_div(days, 365);
        days -= (yg - y) * 365 + leaps_before(yg) - leaps_before(y);
        y = yg;
    }
    result->tm_year = y - 1900;
    result->tm_yday = static_cast<int>(days);
    const unsigned short* ip = __mon_yday[is_leap(y)];
    int m = 11;
    while (days < ip[m]) --m;
    result->tm_mon = m;
    result->tm_mday = static_cast<int>(days - ip[m] + 1);
}
EXPORT_SYMBOL(time_to_tm);
