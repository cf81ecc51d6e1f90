// Port power management: system sleep and hibernation reach a port through
// its transport node's power operations, which leave a request for the
// port's error handler (it suspends the port, or resumes it with a reset
// of its links) and wait for it, except on the way back up.
#include <ulvek/libata.h>

#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/pm.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/printk.h>

#include "libata.h"

namespace {

// Suspending asks for no recovery; resuming asks for a reset of every link.
constexpr u32 ATA_EHI_SUSPEND_FLAGS = ehi_no_autopsy | ehi_quiet | ehi_no_recovery;
constexpr u32 ATA_EHI_RESUME_FLAGS = ehi_no_autopsy | ehi_quiet;

enum class pm_wait { sync, async };

void ata_port_request_pm(ata_port* ap, int event, u32 action, u32 ehi_flags, pm_wait wait) {
    // One request at a time: the previous one is carried out first.
    if (ap->pflags & ATA_PFLAG_PM_PENDING) {
        ata_port_wait_eh(ap);
        WARN_ON(ap->pflags & ATA_PFLAG_PM_PENDING);
    }
    {
        spin_irqsave_guard g(ap->lock);
        ap->pm_event = event;
        ap->pflags |= ATA_PFLAG_PM_PENDING;
        ata_link* links[1 + SATA_PMP_MAX_PORTS];
        int n = 0;
        links[n++] = &ap->link;
        for (int i = 0; i < ap->nr_pmp_links; i++) links[n++] = &ap->pmp_link[i];
        for (int i = 0; i < n; i++) {
            links[i]->eh_info.action |= action;
            links[i]->eh_info.flags |= ehi_flags;
        }
        ata_port_schedule_eh(ap);
    }
    if (wait == pm_wait::sync) {
        ata_port_wait_eh(ap);
        WARN_ON(ap->pflags & ATA_PFLAG_PM_PENDING);
    }
}

ata_port* port_of(device* dev) { return container_of(dev, ata_port, tdev); }

void ata_port_suspend(ata_port* ap, int event) {
    ata_port_request_pm(ap, event, 0, ATA_EHI_SUSPEND_FLAGS, pm_wait::sync);
}

int ata_port_pm_suspend(device* dev) {
    if (pm_runtime_suspended(dev)) return 0;
    ata_port_suspend(port_of(dev), PM_EVENT_SUSPEND);
    return 0;
}

int ata_port_pm_freeze(device* dev) {
    if (pm_runtime_suspended(dev)) return 0;
    ata_port_suspend(port_of(dev), PM_EVENT_FREEZE);
    return 0;
}

// Hibernation's power-off always puts the port to sleep.
int ata_port_pm_poweroff(device* dev) {
    ata_port_suspend(port_of(dev), PM_EVENT_HIBERNATE);
    return 0;
}

// The way back up does not wait for the links: the disks' own resume
// waits for the error handler through the SCSI layer.
int ata_port_pm_resume(device* dev) {
    ata_port_request_pm(port_of(dev), PM_EVENT_RESUME, act_reset, ATA_EHI_RESUME_FLAGS, pm_wait::async);
    pm_runtime_disable(dev);
    int rc = pm_runtime_set_active(dev);
    if (rc) dev_warn(dev, "cannot mark active (%d)\n", rc);
    pm_runtime_enable(dev);
    return 0;
}

// Runtime requests wait for the error handler like system sleep does.
constexpr int ATA_PM_AUTO_SUSPEND = PM_EVENT_AUTO | PM_EVENT_SUSPEND;
constexpr int ATA_PM_AUTO_RESUME = PM_EVENT_AUTO | PM_EVENT_RESUME;

int ata_port_runtime_suspend(device* dev) {
    ata_port_request_pm(port_of(dev), ATA_PM_AUTO_SUSPEND, 0, ATA_EHI_SUSPEND_FLAGS, pm_wait::sync);
    return 0;
}

int ata_port_runtime_resume(device* dev) {
    ata_port_request_pm(port_of(dev), ATA_PM_AUTO_RESUME, act_reset, ATA_EHI_RESUME_FLAGS, pm_wait::sync);
    return 0;
}

// An optical drive is polled for its medium: its port stays awake.
int ata_port_runtime_idle(device* dev) {
    ata_port* ap = port_of(dev);
    ata_for_each_edge_link(link, ap) {
        for (const ata_device& d : link->device)
            if (d.class_ == class_atapi) return -EBUSY;
    }
    return 0;
}

constexpr dev_pm_ops ata_port_pm_ops = {
    .suspend = ata_port_pm_suspend, .resume = ata_port_pm_resume, .freeze = ata_port_pm_freeze,
    .thaw = ata_port_pm_resume, .poweroff = ata_port_pm_poweroff, .restore = ata_port_pm_resume,
    .runtime_suspend = ata_port_runtime_suspend, .runtime_resume = ata_port_runtime_resume,
    .runtime_idle = ata_port_runtime_idle,
};

}  // namespace

const device_type ata_port_type = {.name = "ata_port", .pm = &ata_port_pm_ops};

// The reference is counted under the node's own lock together with the
// look at its state, so a runtime suspend either sees it or has already
// begun (and the command waits for the wake-up).
bool ata_port_rpm_get(ata_port* ap) {
    device* dev = &ap->tdev;
    bool awake;
    {
        spin_guard g(&dev->power.lock);
        awake = dev->power.disable_depth || dev->power.runtime_status == RPM_ACTIVE;
        if (awake) atomic_inc(&dev->power.usage_count);
    }
    if (awake) {
        // The command now holds the node; the wake-up's hold can go.
        if (ap->rpm_wake_pending) {
            ap->rpm_wake_pending = false;
            pm_runtime_put_noidle(dev);
        }
        return true;
    }
    if (!ap->rpm_wake_pending) {
        ap->rpm_wake_pending = true;
        ignore_result(pm_runtime_get(dev));
    }
    return false;
}

void ata_port_rpm_put(ata_port* ap) {
    device* dev = &ap->tdev;
    pm_runtime_mark_last_busy(dev);
    ignore_result(pm_runtime_put(dev));
}

// The controller's power state as its driver records it.
int ata_host_suspend(ata_host* host, int event) {
    host->dev->power.power_state.event = event;
    return 0;
}

void ata_host_resume(ata_host* host) { host->dev->power.power_state.event = PM_EVENT_ON; }
