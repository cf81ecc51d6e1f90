// UDF names and time stamps without a volume: recorded names mangled into
// usable ones (slashes, NULs, "." and "..", names too long for the room,
// each with its CRC suffix), user names to CS0 (8-bit, switching to 16-bit
// for a character above U+00FF, refusing what does not fit), and time
// stamps both ways (time zones, the unspecified offset, years out of range).
#include <ulvek/crc-itu-t.h>
#include <ulvek/ktest.h>
#include <ulvek/nls.h>
#include <ulvek/string.h>

#include "../udf.h"

namespace {

// A mount record with UTF-8 names, for the conversions that consult it.
struct fake_mount {
    udf_sb_info sbi = {};
    super_block sb = {};
    fake_mount() {
        sbi.opt_flags = uflag_utf8;
        sb.s_fs_info = &sbi;
    }
};

// The "#XXXX" suffix of a recorded 8-bit name.
void crc_suffix(const char* raw, char* out) {
    u16 crc = crc_itu_t(0, reinterpret_cast<const u8*>(raw), strlen(raw));
    snprintf(out, 6, "#%04X", crc);
}

}  // namespace

KTEST_SUITE(recorded_names) {
    static fake_mount m;
    struct row {
        const char* raw;  // 8-bit CS0 characters
        const char* expect;  // "%s" stands for the CRC suffix
    };
    static const row rows[] = {
        {"plain.txt", "plain.txt"},
        {"a/b", "a_b%s"},
        {"x//y", "x_y%s"},
        {".", ".%s"},
        {"..", "..%s"},
        {"dir/name.tar.gz", "dir_name.tar%s.gz"},
        {"trailing.", "trailing."},
    };
    for (const auto& r : rows) {
        u8 rec[256];
        rec[0] = 8;
        memcpy(rec + 1, r.raw, strlen(r.raw));
        u8 out[256];
        int n = udf_get_filename(&m.sb, rec, static_cast<int>(strlen(r.raw) + 1), out, sizeof(out));
        char suffix[8], want[300];
        crc_suffix(r.raw, suffix);
        snprintf(want, sizeof(want), r.expect, suffix);
        if (!KT_EXPECT_EQ(t, n, static_cast<int>(strlen(want))) || !KT_EXPECT(t, !memcmp(out, want, n)))
            printk("  raw %s: got %.*s, want %s\n", r.raw, n > 0 ? n : 0, out, want);
    }
    // 254 converted bytes holding a slash and ending in .txt fill a
    // 256-byte room exactly, the suffix and extension last.
    static u8 rec[255], out[256];
    rec[0] = 8;
    memset(rec + 1, 'n', 254);
    rec[1 + 10] = '/';
    memcpy(rec + 1 + 250, ".txt", 4);
    int n = udf_get_filename(&m.sb, rec, 255, out, 256);
    KT_EXPECT_EQ(t, n, 256);
    KT_EXPECT(t, !memcmp(out + 256 - 4, ".txt", 4));
    KT_EXPECT_EQ(t, out[256 - 9], '#');
    // A 16-bit name converts to UTF-8; an unknown compression converts to nothing.
    const u8 greek[] = {16, 0x03, 0xB1, 0x00, 'x'};
    n = udf_get_filename(&m.sb, greek, sizeof(greek), out, 256);
    KT_EXPECT_EQ(t, n, 3);
    KT_EXPECT(t, !memcmp(out, "\xce\xb1x", 3));
    const u8 bad[] = {9, 'a'};
    KT_EXPECT_EQ(t, udf_get_filename(&m.sb, bad, sizeof(bad), out, 256), 0);
    // Through a character set a 254-byte recorded name comes through whole,
    // as it does through UTF-8.
    fake_mount latin;
    latin.sbi.opt_flags = uflag_charset;
    latin.sbi.charset = load_nls("iso8859-1");
    if (KT_EXPECT(t, latin.sbi.charset != nullptr)) {
        memset(rec + 1, 'n', 254);
        rec[254] = 'z';
        KT_EXPECT_EQ(t, udf_get_filename(&latin.sb, rec, 255, out, 256), 254);
        KT_EXPECT_EQ(t, out[253], 'z');
        unload_nls(latin.sbi.charset);
    }
    // Without a name conversion nothing converts.
    fake_mount none;
    none.sbi.opt_flags = 0;
    KT_EXPECT_EQ(t, udf_get_filename(&none.sb, greek, sizeof(greek), out, 256), 0);
}

KTEST_SUITE(user_names) {
    static fake_mount m;
    u8 out[256];
    int n = udf_put_filename(&m.sb, reinterpret_cast<const u8*>("caf\xc3\xa9"), 5, out);
    KT_EXPECT_EQ(t, n, 5);
    KT_EXPECT(t, !memcmp(out, "\x08" "caf\xe9", 5));
    KT_EXPECT_EQ(t, out[255], 5);
    // A character above U+00FF makes the whole name 16-bit.
    n = udf_put_filename(&m.sb, reinterpret_cast<const u8*>("a\xce\xb1"), 3, out);
    KT_EXPECT_EQ(t, n, 5);
    KT_EXPECT(t, !memcmp(out, "\x10\x00" "a\x03\xb1", 5));
    // 254 8-bit characters fit, and 127 16-bit ones; 253 characters that
    // one of them makes 16-bit do not.
    static u8 name[400];
    memset(name, 'x', 254);
    KT_EXPECT_EQ(t, udf_put_filename(&m.sb, name, 254, out), 255);
    KT_EXPECT_EQ(t, udf_put_filename(&m.sb, name, 255, out), 0);
    memcpy(name + 252, "\xce\xb1", 2);
    KT_EXPECT_EQ(t, udf_put_filename(&m.sb, name, 254, out), 0);
    for (int k = 0; k < 127; k++) memcpy(name + 2 * k, "\xce\xb1", 2);
    KT_EXPECT_EQ(t, udf_put_filename(&m.sb, name, 254, out), 255);
    // A broken sequence ends the name with "?".
    n = udf_put_filename(&m.sb, reinterpret_cast<const u8*>("ab\xc3"), 3, out);
    KT_EXPECT_EQ(t, n, 4);
    KT_EXPECT(t, !memcmp(out, "\x08" "ab?", 4));
}

KTEST_SUITE(time_stamps) {
    struct row {
        u16 tz;
        u16 year;
        u8 month, day, hour, minute, second;
        bool ok;
        long seconds;
    };
    static const row rows[] = {
        {0x1000, 2023, 11, 14, 22, 13, 20, true, 1700000000},
        {0x1000 | 60, 2023, 11, 14, 23, 13, 20, true, 1700000000},     // UTC+1
        {0x1000 | 0xF88, 2023, 11, 14, 20, 13, 20, true, 1700000000},  // UTC-2
        {0x1000 | 0x801, 2023, 11, 14, 22, 13, 20, true, 1700000000},  // -2047: unspecified
        {0x1000, 1970, 1, 1, 0, 0, 0, true, 0},
        {0x1000, 2038, 1, 19, 3, 14, 7, true, 2147483647},
        {0x1000, 2038, 12, 31, 23, 59, 59, false, 0},  // past what the clock holds
        {0x1000, 2039, 1, 1, 0, 0, 0, false, 0},
        {0x1000, 1969, 12, 31, 0, 0, 0, false, 0},
        {0x1000, 2000, 13, 1, 0, 0, 0, false, 0},
        {0x1000, 2000, 0, 1, 0, 0, 0, false, 0},
    };
    for (const auto& r : rows) {
        u8 s[12] = {};
        put16(s, r.tz);
        put16(s + 2, r.year);
        s[4] = r.month;
        s[5] = r.day;
        s[6] = r.hour;
        s[7] = r.minute;
        s[8] = r.second;
        s[9] = 12;
        s[10] = 34;
        s[11] = 56;
        timespec ts = {};
        bool ok = udf_disk_stamp_to_time(&ts, s);
        if (!KT_EXPECT_EQ(t, ok, r.ok)) printk("  %u-%u-%u\n", r.year, r.month, r.day);
        if (!ok) continue;
        KT_EXPECT_EQ(t, ts.tv_sec, r.seconds);
        KT_EXPECT_EQ(t, ts.tv_nsec, 123456000L);
    }
    // Written and read back, across a leap day.
    static const long times[] = {0, 951782400, 1700000000, 2147483647};
    for (long secs : times) {
        u8 s[12];
        udf_time_to_disk_stamp(s, {secs, 987654000});
        timespec back = {};
        KT_EXPECT(t, udf_disk_stamp_to_time(&back, s));
        KT_EXPECT_EQ(t, back.tv_sec, secs);
        KT_EXPECT_EQ(t, back.tv_nsec, 987654000L);
    }
}
