// /sys/module: the built-in modules' parameter files, versions and event
// files.
#include <ulvek/firmware.h>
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

// Every built-in module with a parameter that has a mode, or a version,
// has its directory. (cdrom's and ohci_brcm's parameters have no mode, so
// they have none.)
KTEST_SUITE(param_sysfs_module_dirs) {
    kernel_ds_scope ds;
    sysfs_files sys("/sysm");
    KT_ASSERT(t, sys.mounted());
    static const char* const modules[] = {
        "kernel", "workqueue", "printk", "spurious", "rcupdate", "rcutree", "fscache", "nfs",
        "nfs_layout_nfsv41_files", "lockd", "cifs", "fuse", "block", "keyboard", "vt", "8250_core", "8250",
        "rng_core", "firmware_class", "loop", "scsi_mod", "sr_mod", "sg", "libata", "libahci", "brcmstb_nand",
        "ubi", "zd1201", "mwifiex", "usbcore", "ehci_brcm", "usb_storage", "mousedev",
        "ir_kbd_i2c", "tuner_xc2028", "tuner_simple", "mt20xx", "tda8290", "tea5767", "tea5761", "tda9887",
        "tda827x", "tda18271", "xc5000", "xc4000", "dvb_core", "rc_core", "btusb", "hid", "usbhid", "soundcore",
        "snd", "snd_timer", "snd_pcm", "snd_pcm_oss", "snd_seq", "tcp_cubic", "bluetooth", "sunrpc",
        "auth_rpcgss", "cfg80211", "rfkill", "dns_resolver",
    };
    static_assert(sizeof(modules) / sizeof(modules[0]) == 63);
    // The names of those without, to show in the failure.
    static char missing[512];
    size_t len = 0;
    missing[0] = 0;
    char path[64], text[4];
    for (const char* m : modules) {
        snprintf(path, sizeof path, "module/%s", m);
        if (sys.read(path, text, sizeof(text)) != -EISDIR && len < sizeof(missing))
            len += scnprintf(missing + len, sizeof(missing) - len, "%s ", m);
    }
    KT_EXPECT_STREQ(t, missing, "");
    // The firmware search path is one of them, as a string of 255.
    KT_EXPECT(t, sys.write("module/firmware_class/parameters/path", "/kt-fw") == 6);
    char got[16];
    KT_EXPECT(t, sys.read("module/firmware_class/parameters/path", got, sizeof(got)) == 7);
    KT_EXPECT_STREQ(t, got, "/kt-fw\n");
    KT_EXPECT_EQ(t, firmware_class_set_path(""), 0);
}
