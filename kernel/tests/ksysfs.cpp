// /sys/kernel through the file calls: the read-only values, the uevent
// helper's length limit and newline, expedited RCU's number parsing and
// the image's notes.
#include <ulvek/capability.h>
#include <ulvek/errno.h>
#include <ulvek/kobject.h>
#include <ulvek/ksysfs.h>
#include <ulvek/ktest.h>
#include <ulvek/rcupdate.h>
#include <ulvek/string.h>

#include "tests/kernel/sysfs-files.h"

// Compares what file calls on a sysfs mount return with the kernel variables and the image section
// behind them. The mount has to succeed before any attribute is touched. The helper path and the
// expedited setting are live kernel globals, so each is saved before the first write to it and put
// back after its last check.
extern "C" const char __start_notes[];

KTEST_SUITE(sys_kernel_attributes) {
    sysfs_files sys("/ksys");
    KT_ASSERT(t, sys.mounted());
    char buf[300], want[32];

    KT_EXPECT_EQ(t, sys.read("kernel/fscaps", buf, sizeof buf), 2l);
    KT_EXPECT_STREQ(t, buf, "1\n");
    snprintf(want, sizeof want, "%llu\n", static_cast<unsigned long long>(uevent_seqnum));
    KT_EXPECT(t, sys.read("kernel/uevent_seqnum", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, want);

    // The helper: one final newline dropped; 256 bytes refused, nothing kept.
    char saved[sizeof uevent_helper];
    memcpy(saved, uevent_helper, sizeof saved);
    // The count covers all 14 bytes written, though only 13 characters are stored; reading adds
    // the newline back.
    KT_EXPECT_EQ(t, sys.write("kernel/uevent_helper", "/sbin/hotplug\n"), 14l);
    KT_EXPECT_STREQ(t, uevent_helper, "/sbin/hotplug");
    KT_EXPECT_EQ(t, sys.read("kernel/uevent_helper", buf, sizeof buf), 14l);
    KT_EXPECT_STREQ(t, buf, "/sbin/hotplug\n");
    char long_path[257];
    memset(long_path, 'x', 256);
    long_path[256] = '\0';
    KT_EXPECT_EQ(t, sys.write("kernel/uevent_helper", long_path), -ENOENT);
    KT_EXPECT_STREQ(t, uevent_helper, "/sbin/hotplug");
    // Cut to 255 characters, the path just fits with its terminator, and with no newline to drop
    // all 255 are kept.
    long_path[255] = '\0';
    KT_EXPECT_EQ(t, sys.write("kernel/uevent_helper", long_path), 255l);
    KT_EXPECT_EQ(t, strlen(uevent_helper), 255u);
    memcpy(uevent_helper, saved, sizeof saved);

    int old = rcu_expedited;
    // The hexadecimal prefix and the newline are both accepted, and the value reads back in
    // decimal.
    KT_EXPECT_EQ(t, sys.write("kernel/rcu_expedited", "0x1\n"), 4l);
    KT_EXPECT_EQ(t, rcu_expedited, 1);
    KT_EXPECT_EQ(t, sys.read("kernel/rcu_expedited", buf, sizeof buf), 2l);
    KT_EXPECT_STREQ(t, buf, "1\n");
    KT_EXPECT_EQ(t, sys.write("kernel/rcu_expedited", "fast"), -EINVAL);
    KT_EXPECT_EQ(t, rcu_expedited, 1);
    rcu_expedited = old;
    KT_EXPECT(t, kernel_kobj != nullptr);

    // The notes: one build-identifier note (owner "GNU", type 3, 20 bytes),
    // read whole and from an offset.
    u8 notes[64];
    KT_ASSERT(t, sys.read("kernel/notes", reinterpret_cast<char*>(notes), sizeof notes) == 36l);
    // Name size, descriptor size and type: 12 header bytes + 4 for "GNU" with its null + 20 = 36,
    // the whole file.
    u32 head[3];
    memcpy(head, notes, sizeof head);
    KT_EXPECT(t, head[0] == 4 && head[1] == 20 && head[2] == 3);
    KT_EXPECT(t, !memcmp(notes + 12, "GNU", 4));
    KT_EXPECT(t, !memcmp(notes, __start_notes, 36));
    // From offset 30 only 36 - 30 = 6 bytes remain; offset 36 is end of file, not an error.
    KT_EXPECT_EQ(t, sys.read("kernel/notes", reinterpret_cast<char*>(notes), sizeof notes, 30), 6l);
    KT_EXPECT_EQ(t, sys.read("kernel/notes", reinterpret_cast<char*>(notes), sizeof notes, 36), 0l);
}
