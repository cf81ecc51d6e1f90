// A device's clock list over the chip's clocks: enabled oldest first at
// resume, disabled at suspend, a failed lookup kept out of both, and the
// shared record counted.
#include <ulvek/brcmstb.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/platform_device.h>
#include <ulvek/pm.h>
#include <ulvek/pm_clock.h>

KTEST_SUITE(pm_clock_list) {
    platform_device* pdev = platform_device_register_resndata(nullptr, "kt-pmclk", 0, nullptr, 0, nullptr, 0);
    KT_ASSERT(t, !IS_ERR(pdev));
    device* dev = &pdev->dev;
    clk* sata = brcm_pm_clk_find("sata");
    clk* cpu = brcm_pm_clk_find("moca-cpu");
    KT_ASSERT(t, sata && cpu);
    s32 sata0 = sata->refcnt, cpu0 = cpu->refcnt;
    KT_EXPECT_EQ(t, pm_clk_add(dev, "sata"), -EINVAL);  // no record yet
    KT_ASSERT(t, pm_clk_create(dev) == 0);
    KT_ASSERT(t, pm_clk_create(dev) == 0);
    KT_EXPECT_EQ(t, static_cast<subsys_pm_data*>(dev->power.subsys_data)->refcount, 2u);
    dev_pm_put_subsys_data(dev);
    KT_EXPECT_EQ(t, static_cast<subsys_pm_data*>(dev->power.subsys_data)->refcount, 1u);
    KT_EXPECT_EQ(t, pm_clk_add(dev, "sata"), 0);
    KT_EXPECT_EQ(t, pm_clk_add(dev, "no-such-clock"), 0);  // listed, in error
    KT_EXPECT_EQ(t, pm_clk_add_clk(dev, cpu), 0);
    KT_EXPECT_EQ(t, pm_clk_add_clk(dev, ERR_PTR<clk>(-ENOENT)), -ENOENT);
    KT_EXPECT_EQ(t, pm_clk_resume(dev), 0);
    KT_EXPECT_EQ(t, sata->refcnt, sata0 + 1);
    KT_EXPECT_EQ(t, cpu->refcnt, cpu0 + 1);
    KT_EXPECT_EQ(t, pm_clk_suspend(dev), 0);
    KT_EXPECT_EQ(t, sata->refcnt, sata0);
    KT_EXPECT_EQ(t, cpu->refcnt, cpu0);
    pm_clk_remove(dev, "not-listed");
    KT_EXPECT_EQ(t, pm_clk_resume(dev), 0);
    KT_EXPECT_EQ(t, sata->refcnt, sata0 + 1);
    pm_clk_remove(dev, "sata");  // an enabled clock is disabled on the way out
    KT_EXPECT_EQ(t, sata->refcnt, sata0);
    pm_clk_destroy(dev);
    KT_EXPECT_EQ(t, cpu->refcnt, cpu0);
    KT_EXPECT(t, dev->power.subsys_data == nullptr);
    // The generic callbacks answer 0 for a device without a driver.
    KT_EXPECT_EQ(t, pm_generic_suspend(dev), 0);
    KT_EXPECT_EQ(t, pm_generic_runtime_resume(dev), 0);
    KT_EXPECT_EQ(t, dev_pm_domain_attach(dev, true), -ENODEV);
    platform_device_unregister(pdev);
}
