// The chip's USB host block: the EHCI and OHCI controllers' platform
// devices with their shared "usb" clock, register window and interrupt,
// and the chip-specific wrappers around the EHCI driver's reset, root-hub
// requests and shutdown.
#include <asm/io.h>
#include <asm/ioremap.h>
#include <ulvek/clk.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/platform_device.h>
#include <ulvek/printk.h>
#include <ulvek/usb.h>

#include "../core/core.h"
#include "brcm-usb.h"
#include "ehci.h"
#include <ulvek/export.h>

namespace {

// One clock for both controllers: the first probe looks it up, and each controller then holds its
// own enable on it. An error pointer or null means there is no clock to switch, hence the
// IS_ERR_OR_NULL() test before each use.
clk* usb_clk;

}  // namespace

// Takes the clock, the resources, the controller record and the register mapping in that order,
// then starts the controller with usb_add_hcd(). The clock must run first because starting the
// controller touches its registers.
extern "C" int brcm_usb_probe(platform_device* pdev, const char* name, const hc_driver* drv) {
    if (usb_disabled()) return -ENODEV;
    if (!usb_clk) usb_clk = clk_get(nullptr, "usb");
    // Failures before the controller record exists give the clock back:
    // nothing else would ever disable it.
    if (!IS_ERR_OR_NULL(usb_clk)) {
        int rc = clk_enable(usb_clk);
        if (rc) return rc;
    }
    // Used on the error paths once the enable has succeeded, to give back this probe's own enable
    // and not the other controller's.
    auto clk_off = [] {
        if (!IS_ERR_OR_NULL(usb_clk)) clk_disable(usb_clk);
    };
    resource* res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    if (!res) {
        printk(KERN_ERR "platform_get_resource error.");
        clk_off();
        return -ENODEV;
    }
    int irq = platform_get_irq(pdev, 0);
    if (irq < 0) {
        printk(KERN_ERR "platform_get_irq error.");
        clk_off();
        return -ENODEV;
    }
    usb_hcd* hcd = usb_create_hcd(drv, &pdev->dev, name);
    if (!hcd) {
        printk(KERN_ERR "Failed to create hcd");
        clk_off();
        return -ENOMEM;
    }
    hcd->rsrc_start = u32(res->start);
    // The resource's end is inclusive: 0x1000 to 0x10ff is 0x10ff + 1 - 0x1000 = 0x100 bytes.
    hcd->rsrc_len = u32(res->end + 1 - res->start);
    hcd->regs = plat_ioremap(res->start, hcd->rsrc_len, pgprot_uncached_attr());
    // A failed mapping is turned into -ENOMEM here so that both failures share one clean-up, which
    // unmaps only if there is a mapping.
    int ret = hcd->regs ? usb_add_hcd(hcd, unsigned(irq), 0x20) : -ENOMEM;
    if (ret) {
        printk(KERN_ERR "Failed to add hcd");
        if (hcd->regs) plat_iounmap(hcd->regs);
        usb_put_hcd(hcd);
        clk_off();
        return ret;
    }
    // The chip's root hubs are never autosuspended.
    usb_disable_autosuspend(hcd->self.root_hub);
    return 0;
}
EXPORT_SYMBOL(brcm_usb_probe);

int brcm_usb_remove(platform_device* pdev) {
    auto* hcd = static_cast<usb_hcd*>(dev_get_drvdata(&pdev->dev));
    if (!IS_ERR_OR_NULL(usb_clk)) clk_disable(usb_clk);
    usb_remove_hcd(hcd);
    // The mapping's address is stored in the controller record, so it has to be undone before the
    // put that may free the record.
    plat_iounmap(hcd->regs);
    usb_put_hcd(hcd);
    return 0;
}
EXPORT_SYMBOL(brcm_usb_remove);

// The interrupt goes off first: a handler running after the clock stops would read registers that
// no longer answer. Clearing the flag tells others, such as ehci_brcm_shutdown(), to keep away
// from them.
void brcm_usb_suspend(usb_hcd* hcd) {
    disable_irq(hcd->irq);
    clear_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);
    if (!IS_ERR_OR_NULL(usb_clk)) clk_disable(usb_clk);
}
EXPORT_SYMBOL(brcm_usb_suspend);

// The reverse of brcm_usb_suspend(): the interrupt comes back last, when the registers can be read
// again.
void brcm_usb_resume(usb_hcd* hcd) {
    if (!IS_ERR_OR_NULL(usb_clk)) ignore_result(clk_enable(usb_clk));
    set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);
    enable_irq(hcd->irq);
}
EXPORT_SYMBOL(brcm_usb_resume);

namespace {

// The chip's two tuning registers, lost with the block's power.
void ehci_brcm_tune(ehci_host* ehci) {
    ehci_writel(ehci, 0x00800040, 0x84);
    ehci_writel(ehci, 0x00000001, 0x8c);
}

// The driver's reset hook, standing in for ehci_setup() with the chip's own steps added. The
// register pointers must be located before the first ehci_writel(), which works through them.
int ehci_brcm_reset(usb_hcd* hcd) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    ehci->big_endian_mmio = 1;
    ehci_locate_registers(hcd);
    ehci->sbrn = 0x20;
    ehci_writel(ehci, CMD_RESET, EHCI_USBCMD);
    mdelay(10);
    ehci_brcm_tune(ehci);
    ehci_halt(ehci);
    int ret = ehci_init(hcd);
    if (ret) return ret;
    ehci_reset(ehci);
    return 0;
}

// A resume ends at a microframe boundary: wait for FRINDEX to move, but
// not for ever, and not at all once the controller has stopped.
int ehci_brcm_hub_control(usb_hcd* hcd, u16 typeReq, u16 wValue, u16 wIndex, char* buf, u16 wLength) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    int port = wIndex & 0xff;
    // The range test comes first because port - 1 indexes reset_done: port 1 is entry 0, and port
    // 0 would fall before the array. The register is read last, only once a resume's deadline has
    // passed.
    if (typeReq == 0xA300 && port >= 1 && port <= int(ehci_nports(ehci)) && ehci->reset_done[port - 1] &&
        time_after_eq(jiffies, ehci->reset_done[port - 1]) &&
        (ehci_readl(ehci, ehci_portsc_off(port - 1)) & PORT_RESUME)) {
        unsigned long flags;
        // Interrupts stay off on this CPU from the wait until ehci_hub_control() returns, so that
        // no handler can push the end of the resume away from the boundary just found.
        local_irq_save(flags);
        u32 frame = ehci_readl(ehci, EHCI_FRINDEX);
        // Two microframes are 250 us; 1000 polls of 1 us is ample.
        int polls = 1000;
        bool moved = false;
        while (polls-- > 0) {
            u32 sts = ehci_readl(ehci, EHCI_USBSTS);
            // All ones means the registers no longer answer, and a halted controller does not
            // advance FRINDEX; waiting longer would be pointless in either case.
            if (sts == ~0u || (sts & STS_HALT)) break;
            if (ehci_readl(ehci, EHCI_FRINDEX) != frame) {
                moved = true;
                break;
            }
            udelay(1);
        }
        // The request fails without reaching ehci_hub_control(), and reset_done is not changed
        // here.
        if (!moved) {
            local_irq_restore(flags);
            return -EPIPE;
        }
        udelay(5);
        int ret = ehci_hub_control(hcd, typeReq, wValue, wIndex, buf, wLength);
        local_irq_restore(flags);
        return ret;
    }
    return ehci_hub_control(hcd, typeReq, wValue, wIndex, buf, wLength);
}

// With the clock off after a suspend the registers cannot be reached, so the shutdown is skipped.
void ehci_brcm_shutdown(usb_hcd* hcd) {
    if (test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags)) ehci_shutdown(hcd);
}

// ehci_suspend() still needs the registers, so it comes before the clock is switched off.
int ehci_brcm_suspend(device* dev) {
    auto* hcd = static_cast<usb_hcd*>(dev_get_drvdata(dev));
    (void)ehci_suspend(hcd, false);
    brcm_usb_suspend(hcd);
    return 0;
}

int ehci_brcm_resume(device* dev) {
    auto* hcd = static_cast<usb_hcd*>(dev_get_drvdata(dev));
    ehci_host* ehci = hcd_to_ehci(hcd);
    brcm_usb_resume(hcd);
    // ehci_run() left CONFIGFLAG at 1, so another value shows that the block lost its registers.
    // The tuning is then written again before ehci_resume() carries on.
    if (ehci_readl(ehci, EHCI_CONFIGFLAG) != 1) {
        dev_info(dev, "lost power, restarting\n");
        ehci_brcm_tune(ehci);
    }
    (void)ehci_resume(hcd, false);
    return 0;
}

// System sleep only: no freeze, thaw, power-off or restore.
constinit const dev_pm_ops brcm_ehci_pmops = {.suspend = ehci_brcm_suspend, .resume = ehci_brcm_resume};

// Starts from the generic EHCI table and replaces four entries; being constexpr, the finished
// table is built at compile time and stays constant.
constexpr hc_driver ehci_brcm_table() {
    hc_driver d = ehci_generic_hc_driver();
    d.product_desc = "Broadcom STB EHCI";
    d.reset = ehci_brcm_reset;
    d.shutdown = ehci_brcm_shutdown;
    d.hub_control = ehci_brcm_hub_control;
    return d;
}
constinit const hc_driver ehci_brcm_hc_driver = ehci_brcm_table();

int ehci_hcd_brcm_probe(platform_device* pdev) {
    // Set before the probe, because usb_alloc_dev() copies the mask to devices and ehci_mem_init()
    // allocates coherent memory while the controller is being added.
    pdev->dev.coherent_dma_mask = 0xffffffffULL;
    return brcm_usb_probe(pdev, "ehci_hcd", &ehci_brcm_hc_driver);
}

int ehci_hcd_brcm_remove(platform_device* pdev) { return brcm_usb_remove(pdev); }

void ehci_hcd_brcm_shutdown(platform_device* pdev) { usb_hcd_platform_shutdown(&pdev->dev); }

platform_driver ehci_hcd_brcm_driver = {
    .probe = ehci_hcd_brcm_probe,
    .remove = ehci_hcd_brcm_remove,
    .shutdown = ehci_hcd_brcm_shutdown,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "ehci-brcm", .pm = &brcm_ehci_pmops},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

int ehci_hcd_init() {
    if (usb_disabled()) return -ENODEV;
    pr_info("%s: USB 2.0 'Enhanced' Host Controller (EHCI) Driver\n", "ehci_hcd");
    // The bit is set before registration, which may already probe a device, and is cleared again
    // if registration fails. Bits 0 and 1 belong to the two drivers named in the warning.
    set_bit(2, &usb_hcds_loaded);
    if (test_bit(0, &usb_hcds_loaded) || test_bit(1, &usb_hcds_loaded))
        printk(KERN_WARNING "Warning! ehci_hcd should always be loaded before uhci_hcd and ohci_hcd, not after\n");
    int retval = platform_driver_register(&ehci_hcd_brcm_driver);
    if (retval < 0) clear_bit(2, &usb_hcds_loaded);
    return retval;
}

}  // namespace

device_initcall(ehci_hcd_init);
