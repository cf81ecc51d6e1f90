// FAT's messages and error policy, and DOS dates and times.
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>

#include "fat.h"

// The system time zone (set by settimeofday): FAT keeps local time unless
// the mount gives an offset of its own.
struct timezone {
    // tz_offset_secs falls back on this when the mount set no offset. It counts minutes west of
    // UTC, so 300 stands for local time five hours behind.
    s32 tz_minuteswest;
    s32 tz_dsttime;
};
extern timezone sys_tz;

void fat_msg(super_block* sb, const char* level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The %pV conversion expands the caller's format and arguments inside this one printk line, so
    // no buffer is needed. The va_list is passed by pointer, so va_end has to wait until printk is
    // done.
    format_args vaf = {fmt, &args};
    printk("%sFAT-fs (%s): %pV\n", level, sb->s_id, &vaf);
    va_end(args);
}

// Every corruption found is reported here; the errors= policy follows.
extern "C" void __fat_fs_error(super_block* sb, int report, const char* fmt, ...) {
    fat_options* opts = &MSDOS_SB(sb)->options;
    // A zero report drops the message but not the policy below, which may still panic or turn the
    // mount read-only.
    if (report) {
        va_list args;
        va_start(args, fmt);
        format_args vaf = {fmt, &args};
        fat_msg(sb, KERN_ERR, "error, %pV", &vaf);
        va_end(args);
    }
    if (opts->errors == fat_errors::panic) {
        panic("FAT-fs (%s): fs panic from previous error\n", sb->s_id);
    } else if (opts->errors == fat_errors::remount_ro && !(sb->s_flags & MS_RDONLY)) {
        // The MS_RDONLY test above makes this happen once: a later error finds the flag set and
        // prints no second notice.
        sb->s_flags |= MS_RDONLY;
        fat_msg(sb, KERN_ERR, "Filesystem has been set read-only");
    }
}
EXPORT_SYMBOL(__fat_fs_error);

namespace {

constexpr int SECS_PER_MIN = 60;
constexpr int SECS_PER_HOUR = 60 * 60;
constexpr int SECS_PER_DAY = SECS_PER_HOUR * 24;
// Days from 1970-01-01 to 1980-01-01.
constexpr int DAYS_DELTA = 365 * 10 + 2;
// Years count from 1980 here, so 120 is 2100, which is divisible by four but has no leap day. The
// seven year bits end at 127 (2107), so no other century year needs an exception.
constexpr int YEAR_2100 = 120;
constexpr bool is_leap_year(int y) { return !(y & 3) && y != YEAR_2100; }

// Days before each month (1-based; 0 and 13-15 count nothing).
constexpr int days_in_year[16] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 0, 0, 0};

long tz_offset_secs(const fat_fs_info* sbi) {
    // Added to local time this gives UTC; subtracted from UTC it gives local time. A time_offset
    // of 120 yields -7200, so 12:00 on disk is 10:00 UTC.
    return sbi->options.tz_set ? -sbi->options.time_offset * 60L : sys_tz.tz_minuteswest * 60L;
}

}  // namespace

void fat_time_fat2unix(const fat_fs_info* sbi, timespec* ts, u16 time, u16 date, u8 time_cs) {
    int year = date >> 9, month = (date >> 5) & 0xF, day = date & 0x1F;
    // A stored month or day of zero has no calendar meaning and is read as 1; otherwise day - 1
    // would step back before the month.
    if (!month) month = 1;
    if (!day) day = 1;
    day -= 1;
    // Leap days before this year, and this year's once past February.
    int leap_day = (year + 3) / 4;
    if (year > YEAR_2100) leap_day--;
    if (is_leap_year(year) && month > 2) leap_day++;
    long second = (time & 0x1F) * 2 + ((time >> 5) & 0x3F) * SECS_PER_MIN + (time >> 11) * SECS_PER_HOUR;
    // 2000-03-01 has year 20 and leap_day 5 + 1, so the days are 7300 + 6 + 59 + 0 + 3652 = 11017.
    second += (year * 365L + leap_day + days_in_year[month] + day + DAYS_DELTA) * SECS_PER_DAY;
    second += tz_offset_secs(sbi);
    // The hundredths restore what two-second steps lose: 150 adds one second and 500000000 ns.
    if (time_cs) {
        ts->tv_sec = second + (time_cs / 100);
        ts->tv_nsec = (time_cs % 100) * 10000000;
    } else {
        ts->tv_sec = second;
        ts->tv_nsec = 0;
    }
}

void fat_time_unix2fat(const fat_fs_info* sbi, const timespec* ts, u16* time, u16* date, u8* time_cs) {
    s64 secs = ts->tv_sec - tz_offset_secs(sbi);
    // Rounds down for times before 1970 too: secs of -1 gives day -1 and rem 86399, where plain
    // division would give day 0 and a negative remainder.
    s64 days = secs >= 0 ? secs / SECS_PER_DAY : (secs - SECS_PER_DAY + 1) / SECS_PER_DAY;
    long rem = static_cast<long>(secs - days * SECS_PER_DAY);
    // Civil date from the day count (days since 1970-01-01).
    s64 z = days + 719468;
    s64 era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = static_cast<long>(z - era * 146097);
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    int mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    int mon = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    s64 year = yoe + era * 400 + (mon <= 2);
    // Years outside 1980 to 2107 do not fit seven bits and would wrap, so they are clamped to the
    // nearest end.
    if (year < 1980) {
        *time = 0;
        *date = (1 << 5) | 1;  // 1980-01-01
        if (time_cs) *time_cs = 0;
        return;
    }
    if (year > 2107) {
        *time = (23 << 11) | (59 << 5) | 29;   // 23:59:58
        *date = (127 << 9) | (12 << 5) | 31;  // 2107-12-31
        if (time_cs) *time_cs = 199;
        return;
    }
    int hour = rem / SECS_PER_HOUR, min = (rem / SECS_PER_MIN) % 60, sec = rem % 60;
    *time = static_cast<u16>((hour << 11) | (min << 5) | (sec >> 1));
    *date = static_cast<u16>(((year - 1980) << 9) | (mon << 5) | mday);
    // For second 7 and a half, the time field holds 3 and this byte 100 + 50 = 150.
    if (time_cs) *time_cs = static_cast<u8>((sec & 1) * 100 + ts->tv_nsec / 10000000);
}
EXPORT_SYMBOL(fat_time_unix2fat);
