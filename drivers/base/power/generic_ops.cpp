// Generic PM callbacks: a bus or domain with nothing of its own to do passes
// each phase to the bound driver's table.
#include <ulvek/device.h>
#include <ulvek/pm.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/export.h>

namespace {

int driver_slot(device* dev, int (*dev_pm_ops::*slot)(device*)) {
    const dev_pm_ops* pm = dev->driver ? dev->driver->pm : nullptr;
    return pm && pm->*slot ? (pm->*slot)(dev) : 0;
}

}  // namespace

#define PM_GENERIC(name) \
    int pm_generic_##name(device* dev) { return driver_slot(dev, &dev_pm_ops::name); }
PM_GENERIC(prepare)
PM_GENERIC(suspend)
PM_GENERIC(suspend_late)
PM_GENERIC(suspend_noirq)
PM_GENERIC(resume)
PM_GENERIC(resume_early)
PM_GENERIC(resume_noirq)
PM_GENERIC(freeze)
PM_GENERIC(freeze_late)
PM_GENERIC(freeze_noirq)
PM_GENERIC(thaw)
PM_GENERIC(thaw_early)
PM_GENERIC(thaw_noirq)
PM_GENERIC(poweroff)
PM_GENERIC(poweroff_late)
PM_GENERIC(poweroff_noirq)
PM_GENERIC(restore)
PM_GENERIC(restore_early)
PM_GENERIC(restore_noirq)
PM_GENERIC(runtime_suspend)
PM_GENERIC(runtime_resume)
#undef PM_GENERIC

// A device left idle through the sleep may runtime-suspend afterwards, with
// or without a complete callback of its driver.
void pm_generic_complete(device* dev) {
    const dev_pm_ops* pm = dev->driver ? dev->driver->pm : nullptr;
    if (pm && pm->complete) pm->complete(dev);
    ignore_result(pm_request_idle(dev));
}

int dev_pm_domain_attach(device*, bool) { return -ENODEV; }
EXPORT_SYMBOL(dev_pm_domain_attach);

void dev_pm_domain_detach(device* dev, bool power_off) {
    if (dev->pm_domain && dev->pm_domain->detach) dev->pm_domain->detach(dev, power_off);
}
EXPORT_SYMBOL(dev_pm_domain_detach);
