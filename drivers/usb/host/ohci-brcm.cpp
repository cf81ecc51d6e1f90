// The chip's OHCI companion: its platform driver "ohci-brcm", the
// chip-specific reset, start and shutdown around the OHCI driver, and the
// driver's start-up.
#include <ulvek/debugfs.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/usb.h>

#include "brcm-usb.h"
#include "ohci.h"

namespace {

int ohci_brcm_reset(usb_hcd* hcd) {
    ohci_host* ohci = hcd_to_ohci(hcd);
    ohci->flags |= OHCI_QUIRK_BE_MMIO;
    // The root hub's power switching is taken from the hardware.
    ohci_distrust_firmware = false;
    return ohci_setup(hcd);
}

int ohci_brcm_start(usb_hcd* hcd) {
    ohci_host* ohci = hcd_to_ohci(hcd);
    ohci_writel(ohci, OHCI_HCR, OHCI_CMDSTATUS);
    mdelay(10);
    ohci_setup_record(ohci);
    int ret = ohci_init(ohci);
    if (!ret) ret = ohci_run(ohci);
    if (ret) {
        dev_err(hcd->self.controller, "can't start\n");
        ohci_stop(hcd);
        return ret;
    }
    hcd->state = HC_STATE_RUNNING;
    return 0;
}

void ohci_brcm_shutdown(usb_hcd* hcd) {
    if (test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags)) ohci_shutdown(hcd);
}

int ohci_brcm_suspend(device* dev) {
    auto* hcd = static_cast<usb_hcd*>(dev_get_drvdata(dev));
    ohci_host* ohci = hcd_to_ohci(hcd);
    int rc = 0;
    unsigned long flags;
    spin_lock_irqsave(&ohci->lock, flags);
    if (ohci->rh_state != OHCI_RH_SUSPENDED) {
        rc = -EINVAL;
    } else {
        ohci_writel(ohci, OHCI_INTR_MIE, OHCI_INTRDISABLE);
        ohci_readl(ohci, OHCI_INTRDISABLE);
    }
    spin_unlock_irqrestore(&ohci->lock, flags);
    if (!rc) brcm_usb_suspend(hcd);
    return rc;
}

// After a sleep the block may have lost its state: it is reset, and the
// resume restarts it when it has.
int ohci_brcm_resume(device* dev) {
    auto* hcd = static_cast<usb_hcd*>(dev_get_drvdata(dev));
    brcm_usb_resume(hcd);
    ohci_usb_reset(hcd_to_ohci(hcd));
    return ohci_resume(hcd, false);
}

// A kernel restored from a hibernation image finds the controller as the
// kernel that loaded the image left it: its HCCA and list heads point into
// that kernel's memory, which here holds other data, and the first bus
// resume would have the controller write frame numbers and follow
// endpoint lists there. Its clock and interrupt were left on by the freeze.
int ohci_brcm_restore(device* dev) { return ohci_resume(static_cast<usb_hcd*>(dev_get_drvdata(dev)), true); }

// Freeze and thaw keep the controller's state and memory: the root hub's
// bus suspend and resume are enough.
constinit const dev_pm_ops brcm_ohci_pmops = {
    .suspend = ohci_brcm_suspend, .resume = ohci_brcm_resume, .restore = ohci_brcm_restore};

constexpr hc_driver ohci_brcm_table() {
    hc_driver d = ohci_generic_hc_driver();
    d.product_desc = "Broadcom STB OHCI";
    d.reset = ohci_brcm_reset;
    d.start = ohci_brcm_start;
    d.shutdown = ohci_brcm_shutdown;
    return d;
}
constinit const hc_driver ohci_brcm_hc_driver = ohci_brcm_table();

int ohci_hcd_brcm_probe(platform_device* pdev) {
    pdev->dev.coherent_dma_mask = 0xffffffffULL;
    return brcm_usb_probe(pdev, "ohci_hcd", &ohci_brcm_hc_driver);
}

int ohci_hcd_brcm_remove(platform_device* pdev) { return brcm_usb_remove(pdev); }

void ohci_hcd_brcm_shutdown(platform_device* pdev) { usb_hcd_platform_shutdown(&pdev->dev); }

platform_driver ohci_hcd_brcm_driver = {
    .probe = ohci_hcd_brcm_probe,
    .remove = ohci_hcd_brcm_remove,
    .shutdown = ohci_hcd_brcm_shutdown,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "ohci-brcm", .pm = &brcm_ohci_pmops},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

int ohci_hcd_mod_init() {
    if (usb_disabled()) return -ENODEV;
    pr_info("%s: USB 1.1 'Open' Host Controller (OHCI) Driver\n", "ohci_hcd");
    set_bit(1, &usb_hcds_loaded);
    ohci_debug_root = usb_debug_root ? debugfs_create_dir("ohci", usb_debug_root) : nullptr;
    if (IS_ERR_OR_NULL(ohci_debug_root)) {
        ohci_debug_root = nullptr;
        clear_bit(1, &usb_hcds_loaded);
        return -ENOENT;
    }
    int retval = platform_driver_register(&ohci_hcd_brcm_driver);
    if (retval < 0) {
        debugfs_remove(ohci_debug_root);
        ohci_debug_root = nullptr;
        clear_bit(1, &usb_hcds_loaded);
    }
    return retval;
}

}  // namespace

device_initcall(ohci_hcd_mod_init);
