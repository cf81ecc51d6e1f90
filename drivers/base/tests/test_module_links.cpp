// Links between built-in drivers and their /sys/module entries.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/platform_device.h>

#include "tests/kernel/sysfs-files.h"

namespace {

int nop_probe(platform_device*) { return 0; }

platform_driver make_driver(const char* name, const char* mod_name) {
    platform_driver d{};
    d.probe = nop_probe;
    d.driver.name = name;
    d.driver.mod_name = mod_name;
    return d;
}

}  // namespace

KTEST_SUITE(driver_module_links) {
    sysfs_files sys("/kt-modlink-sys");
    KT_ASSERT(t, sys.mounted());
    // rng_core has built-in parameters, so /sys/module/rng_core exists.
    platform_driver a = make_driver("kt-modlink-a", "rng_core");
    platform_driver b = make_driver("kt-modlink-b", "rng_core");
    platform_driver plain = make_driver("kt-modlink-plain", nullptr);
    KT_ASSERT(t, platform_driver_register(&a) == 0);
    KT_ASSERT(t, platform_driver_register(&b) == 0);
    KT_ASSERT(t, platform_driver_register(&plain) == 0);
    char buf[96];
    auto link = [&](const char* rel) {
        char p[128];
        snprintf(p, sizeof p, "/kt-modlink-sys/%s", rel);
        long n = sys_readlink(p, buf, sizeof buf - 1);
        buf[n > 0 ? n : 0] = 0;
        return n;
    };
    KT_EXPECT(t, link("module/rng_core/drivers/platform:kt-modlink-a") > 0);
    KT_EXPECT_STREQ(t, buf, "../../../bus/platform/drivers/kt-modlink-a");
    KT_EXPECT(t, link("module/rng_core/drivers/platform:kt-modlink-b") > 0);
    KT_EXPECT(t, link("bus/platform/drivers/kt-modlink-a/module") > 0);
    KT_EXPECT_STREQ(t, buf, "../../../../module/rng_core");
    KT_EXPECT(t, sys.read("bus/platform/drivers/kt-modlink-a/module/parameters/default_quality", buf, sizeof buf) > 0);
    KT_EXPECT_EQ(t, link("bus/platform/drivers/kt-modlink-plain/module"), -ENOENT);
    platform_driver_unregister(&a);
    KT_EXPECT_EQ(t, link("module/rng_core/drivers/platform:kt-modlink-a"), -ENOENT);
    KT_EXPECT(t, link("module/rng_core/drivers/platform:kt-modlink-b") > 0);
    platform_driver_unregister(&b);
    platform_driver_unregister(&plain);
}
