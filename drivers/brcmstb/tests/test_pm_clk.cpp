// A device's clock list over the chip's clocks: enabled oldest first at
// resume, disabled at suspend, a failed lookup kept out of both, and the
// shared record counted.
#include <ulvek/brcmstb.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/platform_device.h>
#include <ulvek/pm.h>
#include <ulvek/pm_clock.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/suspend.h>
#include <ulvek/workqueue.h>
#include <ulvek/slab.h>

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
    // Completing a sleep asks for an idle check even without a driver: an
    // unused device then runtime-suspends.
    KT_ASSERT(t, pm_runtime_set_active(dev) == 0);
    pm_runtime_enable(dev);
    pm_generic_complete(dev);
    flush_workqueue(pm_wq);
    KT_EXPECT_EQ(t, dev->power.runtime_status, static_cast<int>(RPM_SUSPENDED));
    platform_device_unregister(pdev);
}

namespace {
dev_pm_domain kt_clk_domain = {};
dev_pm_domain kt_other_domain = {};
}  // namespace

// A bus's clock notifier gives each new device without a domain the
// notifier's domain and its named clocks, leaves a device that has a domain
// alone, and takes both away when the device goes.
KTEST_SUITE(pm_clock_bus_notifier) {
    clk* sata = brcm_pm_clk_find("sata");
    KT_ASSERT(t, sata);
    s32 sata0 = sata->refcnt;
    // The block with its connection names after it.
    auto* clknb = static_cast<pm_clk_bus_notifier*>(kzalloc(sizeof(pm_clk_bus_notifier) + 2 * sizeof(char*), gfp_kernel));
    KT_ASSERT(t, clknb);
    clknb->pm_domain = &kt_clk_domain;
    clknb->con_ids[0] = "sata";
    pm_clk_add_notifier(&platform_bus_type, clknb);
    platform_device* a = platform_device_register_resndata(nullptr, "kt-pmclk-a", 0, nullptr, 0, nullptr, 0);
    platform_device* b = platform_device_alloc("kt-pmclk-b", 0);
    KT_ASSERT(t, !IS_ERR(a) && b);
    b->dev.pm_domain = &kt_other_domain;
    KT_ASSERT(t, platform_device_add(b) == 0);
    ignore_result(bus_unregister_notifier(&platform_bus_type, &clknb->nb));
    KT_EXPECT(t, a->dev.pm_domain == &kt_clk_domain && a->dev.power.subsys_data);
    KT_EXPECT(t, b->dev.pm_domain == &kt_other_domain && !b->dev.power.subsys_data);
    KT_EXPECT_EQ(t, pm_clk_resume(&a->dev), 0);
    KT_EXPECT_EQ(t, sata->refcnt, sata0 + 1);
    pm_clk_add_notifier(&platform_bus_type, clknb);
    platform_device_unregister(a);
    platform_device_unregister(b);
    ignore_result(bus_unregister_notifier(&platform_bus_type, &clknb->nb));
    KT_EXPECT_EQ(t, sata->refcnt, sata0);  // disabled and released with the device
    kfree(clknb);
}
