// The registry of block majors: the drivers' fixed majors and "blkext" are
// listed in /proc/devices, a free major is handed out from the top, a taken
// one is refused, and a removal under the wrong name changes nothing.
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "../../tests/kernel/sysfs-files.h"

namespace {

// The "Block devices:" part of /proc/devices.
const char* block_section(sysfs_files& proc, char* buf, size_t n) {
    if (proc.read("devices", buf, n) <= 0) return "";
    const char* s = strstr(buf, "Block devices:\n");
    return s ? s : "";
}

}  // namespace

KTEST_SUITE(block_majors) {
    sysfs_files proc("/ktmajors", "proc");
    KT_ASSERT(t, proc.mounted());
    static char buf[16384];
    const char* blk = block_section(proc, buf, sizeof buf);
    static const char* const fixed[] = {"\n  1 ramdisk\n", "\n  7 loop\n", "\n  8 sd\n",  "\n 11 sr\n",
                                        "\n 31 mtdblock\n", "\n 65 sd\n",  "\n135 sd\n", "\n259 blkext\n"};
    for (const char* line : fixed) KT_EXPECT(t, strstr(blk, line) != nullptr);

    int m = register_blkdev(0, "kt-a-name-longer-than-fifteen");
    KT_ASSERT(t, m > 0 && m < 255);
    KT_EXPECT_EQ(t, register_blkdev(static_cast<unsigned>(m), "kt-again"), -EBUSY);
    KT_EXPECT_EQ(t, register_blkdev(7, "kt-loop"), -EBUSY);
    // 514 shares 259's bucket and follows it.
    KT_EXPECT_EQ(t, register_blkdev(514, "kt-chained"), 0);
    char line[48];
    snprintf(line, sizeof line, "\n%3d kt-a-name-longe\n", m);
    blk = block_section(proc, buf, sizeof buf);
    KT_EXPECT(t, strstr(blk, line) != nullptr);
    KT_EXPECT(t, strstr(blk, "\n259 blkext\n514 kt-chained\n") != nullptr);
    // The wrong name leaves the entry in place.
    unregister_blkdev(static_cast<unsigned>(m), "kt-other");
    KT_EXPECT_EQ(t, register_blkdev(static_cast<unsigned>(m), "kt-again"), -EBUSY);
    unregister_blkdev(static_cast<unsigned>(m), "kt-a-name-longe");
    unregister_blkdev(514, "kt-chained");
    blk = block_section(proc, buf, sizeof buf);
    KT_EXPECT(t, strstr(blk, line) == nullptr && strstr(blk, "kt-chained") == nullptr);
    KT_EXPECT(t, strstr(blk, "\n259 blkext\n") != nullptr);
}
