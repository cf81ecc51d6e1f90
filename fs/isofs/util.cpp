// ISO 9660 dates: seven bytes from 1900 with an offset from UTC in
// quarter hours (High Sierra dates have no offset).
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
