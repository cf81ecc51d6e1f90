// /sys/module: the built-in modules' parameter files, versions and event
// files.
#include <ulvek/interrupt.h>
#include <ulvek/irq.h>
#include <ulvek/kobject.h>
#include <ulvek/moduleparam.h>
#include <ulvek/panic.h>

#include "tests/kernel/sysfs-files.h"

KTEST_SUITE(param_sysfs_files) {
    kernel_ds_scope ds;
    sysfs_files sys("/sysm");
    KT_ASSERT(t, sys.mounted());
    char text[64];
    KT_EXPECT(t, sys.read("module/printk/parameters/time", text, sizeof(text)) == 2);
    KT_EXPECT_STREQ(t, text, "N\n");
    // Core parameters sit under "kernel".
    int saved = panic_timeout;
    KT_EXPECT(t, sys.write("module/kernel/parameters/panic", "7\n") == 2);
    KT_EXPECT_EQ(t, panic_timeout, 7);
    KT_EXPECT(t, sys.read("module/kernel/parameters/panic", text, sizeof(text)) == 2);
    KT_EXPECT_STREQ(t, text, "7\n");
    KT_EXPECT(t, sys.write("module/kernel/parameters/panic", "x") == -EINVAL);
    KT_EXPECT_EQ(t, panic_timeout, 7);
    panic_timeout = saved;
    // A row without a mode has no file; a read-only one cannot be written,
    // even by root.
    KT_EXPECT(t, sys.read("module/rcupdate/parameters/rcu_expedited", text, sizeof(text)) == -ENOENT);
    KT_EXPECT(t, sys.write("module/workqueue/parameters/power_efficient", "Y") < 0);
    // The spurious-interrupt detector's switches, under "spurious".
    KT_EXPECT(t, sys.read("module/spurious/parameters/noirqdebug", text, sizeof(text)) == 2);
    KT_EXPECT_STREQ(t, text, noirqdebug ? "Y\n" : "N\n");
    int saved_fixup = irqfixup;
    KT_EXPECT(t, sys.write("module/spurious/parameters/irqfixup", "2\n") == 2);
    KT_EXPECT_EQ(t, irqfixup, 2);
    irqfixup = saved_fixup;
    KT_EXPECT(t, sys.read("module/cifs/version", text, sizeof(text)) > 0);
    KT_EXPECT_STREQ(t, text, "2.06\n");
    // Every module directory replays an event named in its uevent file.
    u64 seq = uevent_seqnum;
    KT_EXPECT(t, sys.write("module/printk/uevent", "change\n") == 7);
    KT_EXPECT_EQ(t, uevent_seqnum, seq + 1);
    KT_EXPECT(t, sys.write("module/printk/uevent", "bogus") == -EINVAL);
    KT_EXPECT(t, sys.read("module/printk/uevent", text, sizeof(text)) < 0);  // write-only
}
