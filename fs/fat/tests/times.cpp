// DOS dates and times of the entries: the 1980 floor, month and day 0,
// hundredths of a second, and the mount's offset from UTC.
#include <ulvek/ktest.h>
#include <ulvek/namei.h>

#include "../fat.h"
#include "fat_fixture.h"

namespace {

const fat_fs_info* sbi_of(fat_image& img) {
    path p;
    if (kern_path(img.dir(), WALK_FOLLOW, &p)) return nullptr;
    const fat_fs_info* sbi = MSDOS_SB(p.dentry->d_sb);
    path_put(&p);
    return sbi;
}

}  // namespace

KTEST_SUITE(dos_times) {
    fat_image img("fat16", "tim");
    KT_ASSERT(t, img.ok() && img.mount("vfat", "utf8,tz=UTC") == 0);
    const fat_fs_info* sbi = sbi_of(img);
    KT_ASSERT(t, sbi);
    struct to_dos {
        s32 sec, nsec;
        u16 time, date;
        u8 cs;
    } const to[] = {
        {315532799, 0, 0, 0x0021, 0},                                        // 1979-12-31 23:59:59
        {315532800, 0, 0, 0x0021, 0},                                        // 1980-01-01
        {1709214331, 500000000, (13 << 11) | (45 << 5) | 15, 0x585d, 150},  // 2024-02-29 13:45:31.5
    };
    for (const auto& c : to) {
        timespec ts = {c.sec, c.nsec};
        u16 time = 1, date = 1;
        u8 cs = 1;
        fat_time_unix2fat(sbi, &ts, &time, &date, &cs);
        if (!KT_EXPECT(t, time == c.time && date == c.date && cs == c.cs))
            printk("  %d: %#x %#x %u\n", c.sec, time, date, cs);
    }
    struct to_unix {
        u16 time, date;
        u8 cs;
        s32 sec, nsec;
    } const from[] = {
        {(13 << 11) | (45 << 5) | 15, 0x585d, 150, 1709214331, 500000000},
        {0, 0x5800, 0, 1704067200, 0},  // month 0 and day 0: 2024-01-01
        {0, 0x59a1, 0, 1704153600, 0},  // month 13 adds no month days (the leap day counts: past February)
    };
    for (const auto& c : from) {
        timespec ts = {};
        fat_time_fat2unix(sbi, &ts, c.time, c.date, c.cs);
        if (!KT_EXPECT(t, ts.tv_sec == c.sec && ts.tv_nsec == c.nsec))
            printk("  %#x %#x: %d.%d\n", c.time, c.date, ts.tv_sec, ts.tv_nsec);
    }
    img.umount();

    // An hour ahead of UTC: noon UTC is 13:00 in the entry, and back.
    KT_ASSERT(t, img.mount("vfat", "utf8,time_offset=60") == 0);
    sbi = sbi_of(img);
    KT_ASSERT(t, sbi);
    timespec noon = {1704110400, 0};  // 2024-01-01 12:00 UTC
    u16 time = 0, date = 0;
    fat_time_unix2fat(sbi, &noon, &time, &date, nullptr);
    KT_EXPECT_EQ(t, time, static_cast<u16>(13 << 11));
    KT_EXPECT_EQ(t, date, static_cast<u16>(0x5821));
    timespec back = {};
    fat_time_fat2unix(sbi, &back, time, date, 0);
    KT_EXPECT_EQ(t, back.tv_sec, noon.tv_sec);
}
