// Calendar conversion for time keeping.
#include <ulvek/time64.h>

// Counting the year from March puts the leap day last, so days before a
// month follow 367 * month / 12 (Gauss's calendar formula).
time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
                  unsigned int min, unsigned int sec) {
    int m = static_cast<int>(mon) - 2;
    int y = static_cast<int>(year);
    if (m <= 0) {
        m += 12;
        y -= 1;
    }
    s64 days = static_cast<s64>(y / 4 - y / 100 + y / 400 + 367 * m / 12 + static_cast<int>(day)) +
               static_cast<s64>(y) * 365 - 719499;
    return ((days * 24 + hour) * 60 + min) * 60 + sec;
}
