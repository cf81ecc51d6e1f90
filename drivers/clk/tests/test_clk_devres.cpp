// Managed clock handles: a record per handle on the device, none for a
// failed lookup, a put of a foreign clock changing nothing, and every record
// gone when the device's resources are released.
#include <ulvek/clk.h>
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/platform_device.h>

namespace {
bool holds(device* dev, clk* c) { return devres_find(dev, devm_clk_release, devm_clk_match, c) != nullptr; }
}  // namespace

KTEST_SUITE(devm_clk_handles) {
    platform_device* pdev = platform_device_register_resndata(nullptr, "kt-devm-clk", -1, nullptr, 0, nullptr, 0);
    KT_ASSERT(t, !IS_ERR(pdev));
    device* dev = &pdev->dev;
    clk* sata = devm_clk_get(dev, "sata");
    clk* usb = devm_clk_get(dev, "usb");
    KT_ASSERT(t, !IS_ERR(sata) && !IS_ERR(usb));
    KT_EXPECT(t, holds(dev, sata) && holds(dev, usb));

    KT_EXPECT_EQ(t, devm_clk_get(dev, "nosuch"), static_cast<clk*>(ERR_PTR(-ENOENT)));
    clk* other = clk_get(nullptr, "network");
    devm_clk_put(dev, other);  // warns: not obtained here
    KT_EXPECT(t, holds(dev, sata) && holds(dev, usb));

    devm_clk_put(dev, sata);
    KT_EXPECT(t, !holds(dev, sata) && holds(dev, usb));
    KT_EXPECT_EQ(t, devres_release_all(dev), 1);
    KT_EXPECT(t, !holds(dev, usb));
    platform_device_unregister(pdev);
}
