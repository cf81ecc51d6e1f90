// ISO 9660 dates: seven bytes from 1900 with an offset from UTC in
// quarter hours (High Sierra dates have no offset), or seventeen with the
// date in digits.
#include <ulvek/time64.h>

#include "isofs.h"

time64_t iso_date(const u8* p, int flag) {
    // The year byte counts up to 2155: it is unsigned.
    unsigned year = p[0], month = p[1], day = p[2], hour = p[3], minute = p[4], second = p[5];
    int tz = flag ? 0 : static_cast<s8>(p[6]);
    if (!month || !day) return 0;
    time64_t crtime = mktime64(year + 1900, month, day, hour, minute, second);
    // Offsets beyond 13 hours are not offsets.
    if (tz >= -52 && tz <= 52) crtime -= tz * 15 * 60;
    return static_cast<s32>(static_cast<u32>(crtime));
}

time64_t iso_date_long(const u8* p, long* nsec) {
    // "YYYYMMDDHHMMSScc" (c: hundredths) and the offset byte.
    static const u8 widths[] = {4, 2, 2, 2, 2, 2, 2};
    unsigned v[7];
    for (unsigned f = 0; f < 7; f++) {
        v[f] = 0;
        for (unsigned w = 0; w < widths[f]; w++, p++) {
            if (*p < '0' || *p > '9') return 0;
            v[f] = v[f] * 10 + (*p - '0');
        }
    }
    // All zeros: no date recorded.
    if (!v[1] || !v[2]) return 0;
    int tz = static_cast<s8>(*p);
    time64_t t = mktime64(v[0], v[1], v[2], v[3], v[4], v[5]);
    if (tz >= -52 && tz <= 52) t -= tz * 15 * 60;
    *nsec = static_cast<long>(v[6]) * 10000000;
    return static_cast<s32>(static_cast<u32>(t));
}
