// System sleep of USB devices: a device is suspended together with its
// interfaces (their drivers first, last interface first) and resumed in
// the opposite order, with a reset-resume when its power was lost; drivers
// that cannot follow a sleep are unbound before it and bound again after.
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/pm.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/printk.h>
#include <ulvek/usb.h>
#include <ulvek/usb/hcd.h>

#include "core.h"

namespace {

bool is_auto(pm_message_t msg) { return msg.event & PM_EVENT_AUTO; }

usb_device_level_driver* device_driver_of(usb_device* udev) {
    if (!udev->dev.driver) return nullptr;
    return container_of(udev->dev.driver, usb_device_level_driver, drvwrap.driver);
}

int usb_suspend_device(usb_device* udev, pm_message_t msg) {
    usb_device_level_driver* udriver = device_driver_of(udev);
    if (!udriver) {
        // No driver: the generic one's work, without remote wakeup.
        udev->do_remote_wakeup = 0;
        udriver = &usb_generic_driver;
    }
    return udriver->suspend ? udriver->suspend(udev, msg) : 0;
}

int usb_resume_device(usb_device* udev, pm_message_t msg) {
    if (udev->state == USB_STATE_NOTATTACHED) return -ENODEV;
    usb_device_level_driver* udriver = device_driver_of(udev);
    if (!udriver) return -ENOTCONN;
    // A system resume brings the companion's root hub up first: a device
    // handed over to it mid-resume must find it running.
    if (!is_auto(msg) && udev->parent && udev->bus->hs_companion)
        (void)device_pm_wait_for_dev(&udev->dev, &udev->bus->hs_companion->root_hub->dev);
    if (udev->quirks & usb_quirk::resume_by_reset) udev->reset_resume = 1;
    return udriver->resume ? udriver->resume(udev, msg) : 0;
}

int usb_suspend_interface(usb_device* udev, usb_interface* intf, pm_message_t msg) {
    if (udev->state == USB_STATE_NOTATTACHED || intf->condition == USB_INTERFACE_UNBOUND || !intf->dev.driver)
        return 0;
    usb_driver* driver = to_usb_driver(intf->dev.driver);
    int status = driver->suspend ? driver->suspend(intf, msg) : 0;
    if (status && !is_auto(msg)) {
        // A system sleep goes on whatever one driver says.
        dev_err(&intf->dev, "suspend error %d\n", status);
        status = 0;
    }
    return status;
}

void usb_resume_interface(usb_device* udev, usb_interface* intf, bool reset_resume) {
    if (udev->state == USB_STATE_NOTATTACHED || intf->condition == USB_INTERFACE_UNBINDING) return;
    if (intf->condition == USB_INTERFACE_UNBOUND || !intf->dev.driver) {
        if (intf->needs_altsetting0 && !intf->dev.power.is_prepared) {
            (void)usb_set_interface(udev, intf->altsetting[0].desc.bInterfaceNumber, 0);
            intf->needs_altsetting0 = 0;
        }
        return;
    }
    if (intf->needs_binding) return;
    usb_driver* driver = to_usb_driver(intf->dev.driver);
    if (reset_resume) {
        if (driver->reset_resume) {
            if (int status = driver->reset_resume(intf))
                dev_err(&intf->dev, "%s error %d\n", "reset_resume", status);
        } else {
            intf->needs_binding = 1;
        }
    } else if (driver->resume) {
        if (int status = driver->resume(intf)) dev_err(&intf->dev, "resume error %d\n", status);
    }
}

usb_interface* interface_at(usb_device* udev, int i) { return udev->actconfig->interface[i]; }
int interface_count(usb_device* udev) { return udev->actconfig ? udev->actconfig->desc.bNumInterfaces : 0; }

// Interfaces whose driver lacks a suspend or a resume method are unbound
// before a sleep and offered to drivers again after it.
void unbind_no_pm_drivers_interfaces(usb_device* udev) {
    for (int i = interface_count(udev) - 1; i >= 0; --i) {
        usb_interface* intf = interface_at(udev, i);
        if (!intf->dev.driver) continue;
        usb_driver* drv = to_usb_driver(intf->dev.driver);
        if (!drv->suspend || !drv->resume) usb_forced_unbind_intf(intf);
    }
}

void choose_wakeup(usb_device* udev, pm_message_t msg) {
    if (msg.event == PM_EVENT_FREEZE || msg.event == PM_EVENT_QUIESCE) {
        if (udev->state != USB_STATE_SUSPENDED) udev->do_remote_wakeup = 0;
        return;
    }
    const bool w = device_may_wakeup(&udev->dev);
    // Already asleep with the other setting: wake it so that it can change.
    if (udev->state == USB_STATE_SUSPENDED && w != bool(udev->do_remote_wakeup)) (void)pm_runtime_resume(&udev->dev);
    udev->do_remote_wakeup = w;
}

}  // namespace

int usb_suspend_both(usb_device* udev, pm_message_t msg) {
    if (udev->state == USB_STATE_NOTATTACHED || udev->state == USB_STATE_SUSPENDED) return 0;
    const int n = interface_count(udev);
    int status = 0;
    int i = n - 1;
    for (; i >= 0; --i) {
        status = usb_suspend_interface(udev, interface_at(udev, i), msg);
        if (status) break;
    }
    if (!status) {
        status = usb_suspend_device(udev, msg);
        // A device below a hub never stops a system sleep.
        if (udev->parent && !is_auto(msg)) status = 0;
    }
    if (status) {
        // Undo: the interfaces after the one that refused were suspended.
        for (++i; i < n; ++i) usb_resume_interface(udev, interface_at(udev, i), false);
        return status;
    }
    udev->can_submit = 0;
    for (int ep = 0; ep < 16; ++ep) {
        if (udev->ep_out[ep]) usb_hcd_flush_endpoint(udev, udev->ep_out[ep]);
        if (udev->ep_in[ep]) usb_hcd_flush_endpoint(udev, udev->ep_in[ep]);
    }
    return 0;
}

int usb_resume_both(usb_device* udev, pm_message_t msg) {
    if (udev->state == USB_STATE_NOTATTACHED) return -ENODEV;
    udev->can_submit = 1;
    int status = 0;
    if (udev->state == USB_STATE_SUSPENDED || udev->reset_resume) status = usb_resume_device(udev, msg);
    if (status == 0)
        for (int i = 0; i < interface_count(udev); ++i)
            usb_resume_interface(udev, interface_at(udev, i), udev->reset_resume);
    pm_runtime_mark_last_busy(&udev->dev);
    if (status == 0) udev->reset_resume = 0;
    return status;
}

int usb_suspend(device* dev, pm_message_t msg) {
    usb_device* udev = to_usb_device(dev);
    unbind_no_pm_drivers_interfaces(udev);
    choose_wakeup(udev, msg);
    return usb_suspend_both(udev, msg);
}

int usb_resume(device* dev, pm_message_t msg) {
    usb_device* udev = to_usb_device(dev);
    int status = usb_resume_both(udev, msg);
    if (status == 0) {
        pm_runtime_disable(dev);
        (void)pm_runtime_set_active(dev);
        pm_runtime_enable(dev);
        unbind_marked_interfaces(udev);
    }
    // Unplugged while asleep: the hub reports the disconnect.
    if (status == -ENODEV || status == -ESHUTDOWN) status = 0;
    return status;
}

void usb_resume_complete(device* dev) {
    usb_device* udev = to_usb_device(dev);
    if (udev->state != USB_STATE_NOTATTACHED) rebind_marked_interfaces(udev);
}

// --- Runtime power management ---------------------------------------------

namespace {

constexpr pm_message_t PMSG_AUTO_SUSPEND = {PM_EVENT_SUSPEND | PM_EVENT_AUTO};
constexpr pm_message_t PMSG_AUTO_RESUME = {PM_EVENT_RESUME | PM_EVENT_AUTO};

// May the device autosuspend now? Chooses its remote wakeup on the way.
int autosuspend_check(usb_device* udev) {
    bool w = false;
    for (int i = 0; i < interface_count(udev); ++i) {
        usb_interface* intf = interface_at(udev, i);
        // Unbound, or bound to a driver that cannot autosuspend: such an
        // interface stays active and its device's child count says so.
        if (intf->dev.power.disable_depth) continue;
        if (atomic_read(&intf->dev.power.usage_count) > 0) return -EBUSY;
        w |= intf->needs_remote_wakeup;
        if (udev->quirks & usb_quirk::resume_by_reset) {
            usb_driver* driver = intf->dev.driver ? to_usb_driver(intf->dev.driver) : nullptr;
            if (!driver || !driver->reset_resume || intf->needs_remote_wakeup) return -EOPNOTSUPP;
        }
    }
    if (w && !device_can_wakeup(&udev->dev)) return -EOPNOTSUPP;
    // A root port's wakeup needs a controller that hears resume signalling
    // while it runs. Both of ours do; whether the controller may wake the
    // whole system is another question (system sleep's, not ours).
    udev->do_remote_wakeup = w;
    return 0;
}

int usb_runtime_suspend(device* dev) {
    usb_device* udev = to_usb_device(dev);
    if (autosuspend_check(udev) != 0) return -EAGAIN;
    int status = usb_suspend_both(udev, PMSG_AUTO_SUSPEND);
    // A retry waits a full delay.
    if (status == -EAGAIN || status == -EBUSY) pm_runtime_mark_last_busy(dev);
    // The PM core copes with 0, -EAGAIN and -EBUSY only; a root hub's own
    // error stops its runtime PM, which is what a broken bus deserves.
    if (status != 0 && udev->parent) return -EBUSY;
    return status;
}

int usb_runtime_resume(device* dev) { return usb_resume_both(to_usb_device(dev), PMSG_AUTO_RESUME); }

int usb_runtime_idle(device* dev) {
    // The delay is honoured by asking for an autosuspend, never by the
    // core's own idle suspend.
    if (autosuspend_check(to_usb_device(dev)) == 0) (void)pm_runtime_autosuspend(dev);
    return -EBUSY;
}

}  // namespace

int usb_autoresume_device(usb_device* udev) {
    int status = pm_runtime_get_sync(&udev->dev);
    if (status < 0) {
        pm_runtime_put_sync(&udev->dev);
        return status;
    }
    return 0;
}

void usb_autosuspend_device(usb_device* udev) {
    pm_runtime_mark_last_busy(&udev->dev);
    (void)__pm_runtime_suspend(&udev->dev, RPM_GET_PUT | RPM_AUTO);
}

// A device below asked to be woken (or the hub saw it resume): resume it
// and let the idle timer decide when it sleeps again.
int usb_remote_wakeup(usb_device* udev) {
    int status = 0;
    usb_lock_device(udev);
    if (udev->state == USB_STATE_SUSPENDED) {
        dev_dbg(&udev->dev, "usb %sresume\n", "wakeup-");
        status = usb_autoresume_device(udev);
        if (status == 0) usb_autosuspend_device(udev);
    }
    usb_unlock_device(udev);
    return status;
}

int usb_set_usb2_hardware_lpm(usb_device* udev, int enable) {
    if (enable && !udev->usb2_hw_lpm_allowed) return 0;
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    if (!hcd->driver->set_usb2_hw_lpm) return -EPERM;
    int ret = hcd->driver->set_usb2_hw_lpm(hcd, udev, enable);
    if (!ret) udev->usb2_hw_lpm_enabled = enable ? 1 : 0;
    return ret;
}

void usb_enable_autosuspend(usb_device* udev) { pm_runtime_allow(&udev->dev); }
void usb_disable_autosuspend(usb_device* udev) { pm_runtime_forbid(&udev->dev); }

int usb_autopm_get_interface(usb_interface* intf) {
    int status = pm_runtime_get_sync(&intf->dev);
    if (status < 0) {
        pm_runtime_put_sync(&intf->dev);
        return status;
    }
    atomic_inc(&intf->pm_usage_cnt);
    return 0;
}

void usb_autopm_put_interface(usb_interface* intf) {
    pm_runtime_mark_last_busy(&interface_to_usbdev(intf)->dev);
    atomic_dec(&intf->pm_usage_cnt);
    (void)pm_runtime_put_sync(&intf->dev);
}

int usb_autopm_get_interface_async(usb_interface* intf) {
    int status = pm_runtime_get(&intf->dev);
    if (status < 0 && status != -EINPROGRESS) {
        pm_runtime_put_noidle(&intf->dev);
        return status;
    }
    atomic_inc(&intf->pm_usage_cnt);
    return 0;
}

void usb_autopm_put_interface_async(usb_interface* intf) {
    pm_runtime_mark_last_busy(&interface_to_usbdev(intf)->dev);
    atomic_dec(&intf->pm_usage_cnt);
    (void)pm_runtime_put(&intf->dev);
}

void usb_autopm_get_interface_no_resume(usb_interface* intf) {
    pm_runtime_mark_last_busy(&interface_to_usbdev(intf)->dev);
    atomic_inc(&intf->pm_usage_cnt);
    pm_runtime_get_noresume(&intf->dev);
}

void usb_autopm_put_interface_no_suspend(usb_interface* intf) {
    pm_runtime_mark_last_busy(&interface_to_usbdev(intf)->dev);
    atomic_dec(&intf->pm_usage_cnt);
    pm_runtime_put_noidle(&intf->dev);
}

namespace {

int usb_dev_suspend(device* dev) { return usb_suspend(dev, PMSG_SUSPEND); }
int usb_dev_resume(device* dev) { return usb_resume(dev, PMSG_RESUME); }
int usb_dev_freeze(device* dev) { return usb_suspend(dev, PMSG_FREEZE); }
int usb_dev_thaw(device* dev) { return usb_resume(dev, PMSG_THAW); }
int usb_dev_poweroff(device* dev) { return usb_suspend(dev, PMSG_HIBERNATE); }
// A kernel restored from an image finds its devices as its own freeze left
// them: submissions stopped and the root hubs' buses suspended. Without
// this step they stayed so until the next system resume.
int usb_dev_restore(device* dev) { return usb_resume(dev, PMSG_RESTORE); }
int usb_dev_prepare(device*) { return 0; }

}  // namespace

constinit const dev_pm_ops usb_device_pm_ops = {
    .prepare = usb_dev_prepare,
    .complete = usb_resume_complete,
    .suspend = usb_dev_suspend,
    .resume = usb_dev_resume,
    .freeze = usb_dev_freeze,
    .thaw = usb_dev_thaw,
    .poweroff = usb_dev_poweroff,
    .restore = usb_dev_restore,
    .runtime_suspend = usb_runtime_suspend,
    .runtime_resume = usb_runtime_resume,
    .runtime_idle = usb_runtime_idle,
};
