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
// The phases buses and domains of modules pass on as well.
#define PM_GENERIC_EXPORTED(name) \
    PM_GENERIC(name)              \
    EXPORT_SYMBOL(pm_generic_##name);
PM_GENERIC(prepare)
PM_GENERIC_EXPORTED(suspend)
PM_GENERIC_EXPORTED(suspend_late)
PM_GENERIC_EXPORTED(suspend_noirq)
PM_GENERIC_EXPORTED(resume)
PM_GENERIC_EXPORTED(resume_early)
PM_GENERIC_EXPORTED(resume_noirq)
PM_GENERIC_EXPORTED(freeze)
PM_GENERIC_EXPORTED(freeze_late)
PM_GENERIC_EXPORTED(freeze_noirq)
PM_GENERIC_EXPORTED(thaw)
PM_GENERIC_EXPORTED(thaw_early)
PM_GENERIC_EXPORTED(thaw_noirq)
PM_GENERIC_EXPORTED(poweroff)
PM_GENERIC_EXPORTED(poweroff_late)
PM_GENERIC_EXPORTED(poweroff_noirq)
PM_GENERIC_EXPORTED(restore)
PM_GENERIC_EXPORTED(restore_early)
PM_GENERIC_EXPORTED(restore_noirq)
PM_GENERIC_EXPORTED(runtime_suspend)
PM_GENERIC_EXPORTED(runtime_resume)
#undef PM_GENERIC_EXPORTED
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
