// UDF block reads (with the packet-gap translation), descriptor tags and
// their verified read, time stamps, and the error and warning reporters.
#include <ulvek/crc-itu-t.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include "udf.h"

// The system time zone (set by settimeofday): stamps are written in it.
struct timezone {
    s32 tz_minuteswest;
    s32 tz_dsttime;
};
extern timezone sys_tz;

// Every 32 blocks of a packet-written volume are followed by 7 it never
// addresses.
u32 udf_device_block(super_block* sb, u32 block) {
    if (!udf_flag(sb, uflag_packet_gaps)) return block;
    s32 b = static_cast<s32>(block);
    // Group number times 39 plus the place in the group: block 70 is in group 2 at place 6, giving
    // 2 * 39 + 6 = 84. Blocks 0 to 31 keep their numbers.
    return static_cast<u32>((b >> 5) * 39 + (b & 31));
}

buffer_head* udf_tread(super_block* sb, u32 block) {
    return __bread_gfp(sb->s_bdev, udf_device_block(sb, block), static_cast<unsigned>(sb->s_blocksize), 0);
}

// Unlike udf_tread this does not read the device, so the caller has to supply the contents before
// it marks the buffer up to date.
buffer_head* udf_tgetblk(super_block* sb, u32 block) {
    return __getblk_gfp(sb->s_bdev, udf_device_block(sb, block), static_cast<unsigned>(sb->s_blocksize), 0);
}

u8 udf_tag_checksum(const u8* tag) {
    u8 sum = 0;
    for (unsigned k = 0; k < UDF_TAG_SIZE; k++)
        if (k != TAG_CHECKSUM) sum = static_cast<u8>(sum + tag[k]);
    return sum;
}

// length counts the tag itself and must not be smaller than it, or crc_len wraps. The checksum is
// computed last because it covers the two CRC fields stored just before.
void udf_update_tag(u8* data, unsigned length) {
    unsigned crc_len = length - UDF_TAG_SIZE;
    put16(data + TAG_CRC_LEN, static_cast<u16>(crc_len));
    put16(data + TAG_CRC, crc_itu_t(0, data + UDF_TAG_SIZE, crc_len));
    data[TAG_CHECKSUM] = udf_tag_checksum(data);
}

void udf_new_tag(u8* data, u16 ident, u16 version, u16 serial, u32 location, unsigned length) {
    put16(data + TAG_IDENT, ident);
    put16(data + TAG_VERSION, version);
    data[5] = 0;
    put16(data + TAG_SERIAL, serial);
    put32(data + TAG_LOCATION, location);
    udf_update_tag(data, length);
}

u16 udf_tag_version(super_block* sb) { return UDF_SB(sb)->write_rev >= 0x0200 ? 3 : 2; }

// On success the caller owns the returned buffer. Null covers a failed read and a failed check
// alike, and *ident may have been set even then, so test the buffer first.
buffer_head* udf_read_tagged(super_block* sb, u32 block, u32 location, u16* ident) {
    if (block == UDF_INVALID_BLOCK) return nullptr;
    buffer_head* bh = udf_tread(sb, block);
    if (!bh) {
        udf_err(sb, "read failed, block=%u, location=%d\n", block, static_cast<int>(location));
        return nullptr;
    }
    const u8* tag = bh_data(bh);
    *ident = le16(tag + TAG_IDENT);
    if (le32(tag + TAG_LOCATION) != location) goto bad;
    if (tag[TAG_CHECKSUM] != udf_tag_checksum(tag)) {
        udf_err(sb, "tag checksum failed, block %u: 0x%02x != 0x%02x\n", block, udf_tag_checksum(tag), tag[TAG_CHECKSUM]);
        goto bad;
    }
    if (le16(tag + TAG_VERSION) != 2 && le16(tag + TAG_VERSION) != 3) {
        udf_err(sb, "tag version 0x%04x != 0x0002 || 0x0003, block %u\n", le16(tag + TAG_VERSION), block);
        goto bad;
    }
    {
        unsigned crc_len = le16(tag + TAG_CRC_LEN);
        // The length comes from the medium; the bound keeps the CRC from running past the end of
        // the buffer.
        if (crc_len + UDF_TAG_SIZE <= sb->s_blocksize && le16(tag + TAG_CRC) != crc_itu_t(0, tag + UDF_TAG_SIZE, crc_len))
            goto bad;
    }
    return bh;
bad:
    brelse(bh);
    return nullptr;
}

// ---- time stamps ----

namespace {

// Days of the year before each month, for common and leap years; the thirteenth column is the
// length of the year.
constexpr u16 mon_yday[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

bool leap(long y) { return (y % 4 == 0) && (y % 100 != 0 || y % 400 == 0); }

// Seconds from 1970-01-01 to January 1 of year y (1970..2038).
s64 year_seconds(int y) {
    s64 days = 0;
    for (int k = 1970; k < y; k++) days += leap(k) ? 366 : 365;
    return days * 86400;
}

// Plain division rounds towards zero; this rounds down, so that the leap-year count also holds for
// negative years: -1 over 4 gives -1, not 0.
long floor_div(long a, long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
long leaps_through(long y) { return floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400); }

}  // namespace

bool udf_disk_stamp_to_time(timespec* dest, const u8* stamp) {
    u16 tz = le16(stamp);
    int offset = 0;
    // Type 1 is local time with a signed 12-bit offset in minutes, and -2047 means that no offset
    // is given. For 0x1FC4 the low bits are 4036, less 4096 is -60; subtracting that offset below
    // adds 3600 seconds to reach UTC. Other types are read as UTC.
    if ((tz >> 12) == 1) {
        offset = tz & 0x0FFF;
        if (offset & 0x0800) offset -= 0x1000;
        if (offset == -2047) offset = 0;
    }
    int year = static_cast<s16>(le16(stamp + 2));
    unsigned month = stamp[4], day = stamp[5];
    if (year < 1970 || year > 2038) return false;
    // A month outside 1-12 or a day of 0 cannot be placed in the year.
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    s64 d = mon_yday[leap(year)][month - 1] + day - 1;
    s64 secs = year_seconds(year) - offset * 60LL + ((d * 24 + stamp[6]) * 60 + stamp[7]) * 60 + stamp[8];
    // Late 2038 lies past what the clock's seconds hold.
    if (secs != static_cast<long>(secs)) return false;
    dest->tv_sec = static_cast<long>(secs);
    dest->tv_nsec = 1000L * (stamp[9] * 10000L + stamp[10] * 100L + stamp[11]);
    return true;
}

void udf_time_to_disk_stamp(u8* dest, timespec t) {
    int offset = -sys_tz.tz_minuteswest;
    put16(dest, static_cast<u16>(0x1000 | (offset & 0x0FFF)));
    long secs = t.tv_sec + offset * 60L;
    long days = secs / 86400, rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        days--;
    }
    dest[6] = static_cast<u8>(rem / 3600);
    dest[7] = static_cast<u8>((rem % 3600) / 60);
    dest[8] = static_cast<u8>(rem % 60);
    long y = 1970;
    // Guesses the year with 365-day years, then takes off the leap days passed; a guess too high
    // leaves days negative and the next round steps back. Day 19723 gives 54 years, so 2024, and
    // 54 * 365 + 13 leap days leave day 0, January 1.
    while (days < 0 || days >= (leap(y) ? 366 : 365)) {
        long g = y + days / 365 - (days % 365 < 0);
        days -= (g - y) * 365 + leaps_through(g - 1) - leaps_through(y - 1);
        y = g;
    }
    put16(dest + 2, static_cast<u16>(y));
    int m = 11;
    while (m > 0 && mon_yday[leap(y)][m] > days) m--;
    dest[4] = static_cast<u8>(m + 1);
    dest[5] = static_cast<u8>(days - mon_yday[leap(y)][m] + 1);
    // The fraction is split over three bytes: 123456789 ns becomes 12 hundredths of a second, 34
    // hundreds of microseconds and 56 microseconds. The rest is lost.
    long cs = t.tv_nsec / 10000000;
    long hus = (t.tv_nsec - cs * 10000000) / 100000;
    dest[9] = static_cast<u8>(cs);
    dest[10] = static_cast<u8>(hus);
    dest[11] = static_cast<u8>((t.tv_nsec - cs * 10000000 - hus * 100000) / 1000);
}

// ---- reporting ----

void _udf_err(super_block* sb, const char* function, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // %pV makes printk expand the caller's format inside this one, so prefix and message go out in
    // a single call. args must stay open until it returns.
    format_args vaf = {fmt, &args};
    printk(KERN_ERR "UDF-fs: error (device %s): %s: %pV", sb->s_id, function, &vaf);
    va_end(args);
}

void _udf_warn(super_block* sb, const char* function, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    format_args vaf = {fmt, &args};
    printk(KERN_WARNING "UDF-fs: warning (device %s): %s: %pV", sb->s_id, function, &vaf);
    va_end(args);
}
