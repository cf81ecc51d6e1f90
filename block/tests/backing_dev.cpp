// Backing-device records: registration and its names, the class files, the
// debugfs statistics, and the reserved and largest shares of the dirty
// limit, which together stay below the whole.
#include <ulvek/backing-dev.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/kstrtox.h>
#include <ulvek/string.h>

#include "../../tests/kernel/sysfs-files.h"

namespace {

// The value on the "state:" line of a device's debugfs statistics, or -1.
long stats_state(sysfs_files& dbg, const char* name) {
    char path[80], text[1024];
    snprintf(path, sizeof(path), "bdi/%s/stats", name);
    if (dbg.read(path, text, sizeof(text)) <= 0) return -1;
    const char* line = strstr(text, "\nstate:");
    if (!line) return -1;
    line += 7;
    while (*line == ' ') line++;
    unsigned long v;
    char hex[12] = {};
    for (unsigned k = 0; k + 1 < sizeof(hex) && line[k] && line[k] != '\n'; k++) hex[k] = line[k];
    return kstrtoul(hex, 16, &v) ? -1 : static_cast<long>(v);
}

}  // namespace

KTEST_SUITE(backing_device_registration_files_and_shares) {
    kernel_ds_scope ds;
    static backing_dev_info a, b, never;
    // A long name is cut to 28 characters before the sequence number.
    KT_ASSERT(t, bdi_setup_and_register(&a, "a-backing-device-name-of-forty-chars") == 0);
    KT_ASSERT(t, a.dev != nullptr);
    char want[40];
    memcpy(want, "a-backing-device-name-of-for", 28);
    want[28] = 0;
    KT_EXPECT(t, !strncmp(dev_name(a.dev), want, 28) && dev_name(a.dev)[28] == '-');
    // Registering again changes nothing.
    device* dev = a.dev;
    KT_EXPECT_EQ(t, bdi_register(&a, nullptr, "other"), 0);
    KT_EXPECT(t, a.dev == dev);

    {
        sysfs_files sys("/bdi-sys");
        KT_ASSERT(t, sys.mounted());
        char path[96], text[32];
        snprintf(path, sizeof(path), "class/bdi/%s/read_ahead_kb", dev_name(a.dev));
        KT_EXPECT_EQ(t, sys.write(path, "5"), 1L);
        KT_EXPECT(t, sys.read(path, text, sizeof(text)) > 0);
        KT_EXPECT_STREQ(t, text, "4\n");
        KT_EXPECT_EQ(t, a.read_ahead_pages, 1UL);
        snprintf(path, sizeof(path), "class/bdi/%s/stable_pages_required", dev_name(a.dev));
        KT_EXPECT(t, sys.read(path, text, sizeof(text)) > 0);
        KT_EXPECT_STREQ(t, text, "0\n");
        KT_EXPECT(t, sys.write(path, "1") < 0);
    }
    {
        // Registered, nothing congested, no flusher pass running.
        sysfs_files dbg("/bdi-dbg", "debugfs");
        KT_ASSERT(t, dbg.mounted());
        KT_EXPECT_EQ(t, stats_state(dbg, dev_name(a.dev)), 4L);
    }

    // Reserved shares of all devices stay below 100 percent.
    KT_ASSERT(t, bdi_setup_and_register(&b, "second") == 0);
    struct {
        const char* what;
        backing_dev_info* bdi;
        bool min;  // else the largest share
        unsigned value;
        int result;
    } const cases[] = {
        {"reserve 60", &a, true, 60, 0},
        {"reserve 39 beside it", &b, true, 39, 0},
        {"reserve 40: the sum would be 100", &b, true, 40, -EINVAL},
        {"give the 60 back", &a, true, 0, 0},
        {"now 40 fits", &b, true, 40, 0},
        {"largest share below the reserve", &b, false, 30, -EINVAL},
        {"largest share above 100", &b, false, 101, -EINVAL},
        {"largest share 50", &b, false, 50, 0},
        {"reserve above the largest share", &b, true, 51, -EINVAL},
        {"largest share 0 with no reserve", &a, false, 0, 0},
    };
    for (const auto& c : cases) {
        int r = c.min ? bdi_set_min_ratio(c.bdi, c.value) : bdi_set_max_ratio(c.bdi, c.value);
        ktest_check_eq(t, r == c.result, c.what, r, c.result, __FILE__, __LINE__);
    }
    KT_EXPECT_EQ(t, b.min_ratio, 40u);
    KT_EXPECT_EQ(t, b.max_fraction, 50u * 1024 / 100);
    // A device with no share of the limit gets none of it.
    KT_EXPECT_EQ(t, bdi_dirty_limit(&a, 1000), 0UL);

    // Unregistering gives the reserve back; a record never registered is
    // destroyed without the shutdown.
    bdi_unregister(&b);
    KT_EXPECT_EQ(t, b.min_ratio, 0u);
    KT_EXPECT_EQ(t, bdi_set_max_ratio(&a, 100), 0);
    KT_EXPECT_EQ(t, bdi_set_min_ratio(&a, 99), 0);
    KT_EXPECT_EQ(t, bdi_set_min_ratio(&a, 0), 0);
    bdi_destroy(&b);
    bdi_unregister(&a);
    bdi_destroy(&a);
    KT_ASSERT(t, bdi_init(&never) == 0);
    bdi_destroy(&never);
    KT_EXPECT(t, list_empty(&never.bdi_list));
}
