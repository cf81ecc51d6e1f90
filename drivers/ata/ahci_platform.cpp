// The chip's SATA controller as a platform device "ahci": its register
// window, clock and interrupt, the AHCI host made from them, and the SCSI
// host template of its ports.
#include "ahci.h"

#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <asm/io.h>
#include <ulvek/platform_device.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/slab.h>

#include <scsi/scsi_host.h>

namespace {

// Binds the chip's SATA block to the AHCI library. Probing gathers the register window and clock
// into an ahci_host, switches the clocks on, then reads the capabilities, allocates the ports,
// resets the controller and activates its interrupt. The ahci_host hangs off the ata_host's
// private_data, where the stop, sleep and wake paths find it again. Sleep silences the controller
// before its clocks go off, and waking turns the clocks on before it touches a register. The power
// event recorded at sleep decides whether a plain resume resets the controller or just lets it
// interrupt again.
const scsi_driver_template ahci_platform_sht = {
    .owner = nullptr,
    .name = "ahci",
    .info = nullptr,
    .ioctl = ata_scsi_ioctl,
    .queuecommand = ata_scsi_queuecmd,
    .eh_abort = nullptr,
    .eh_device_reset = nullptr,
    .eh_target_reset = nullptr,
    .eh_bus_reset = nullptr,
    .eh_host_reset = nullptr,
    .slave_alloc = nullptr,
    .slave_configure = ata_scsi_slave_config,
    .slave_destroy = ata_scsi_slave_destroy,
    .target_alloc = nullptr,
    .target_destroy = nullptr,
    .scan_finished = nullptr,
    .scan_start = nullptr,
    .change_queue_depth = ata_scsi_change_queue_depth,
    .bios_param = ata_std_bios_param,
    .unlock_native_capacity = ata_scsi_unlock_native_capacity,
    .show_info = nullptr,
    .write_info = nullptr,
    .eh_timed_out = nullptr,
    .host_reset = nullptr,
    .proc_name = "ahci",
    .proc_dir = nullptr,
    .can_queue = int(AHCI_MAX_CMDS - 1),
    .this_id = -1,
    .sg_tablesize = AHCI_MAX_SG,
    .sg_prot_tablesize = 0,
    .max_sectors = 0,
    .dma_boundary = 0xffffffff,
    .cmd_per_lun = 1,
    .present = 0,
    .tag_alloc_policy = 1,  // round-robin
    .use_blk_tags = 0,
    .track_queue_depth = 0,
    .supported_mode = 0,
    .unchecked_isa_dma = 0,
    .use_clustering = 1,
    .emulated = 1,
    .skip_settle_delay = 0,
    .no_write_same = 1,
    .no_async_abort = 1,
    .max_host_blocked = 0,
    .shost_attrs = ahci_shost_attrs,
    .sdev_attrs = ahci_sdev_attrs,
    .cmd_size = 0,
    .disable_blk_mq = true,
};

// Declared ahead of its body because the operations table below takes its address.
void ahci_host_stop(ata_host* host);

// The empty slots are filled from ahci_ops when the host starts.
constinit ata_port_ops ahci_platform_ops = {.host_stop = ahci_host_stop, .inherits = &ahci_ops};

// The masks hold one bit per transfer mode, so 0x1f admits PIO modes 0 to 4 and 0x7f UDMA modes 0
// to 6. A null private_data means ahci_platform_init_host adds no quirk flags.
const ata_port_info ahci_port_info = {
    .flags = ATA_FLAG_SATA | ATA_FLAG_PIO_DMA | ATA_FLAG_ACPI_SATA | ATA_FLAG_AN,
    .link_flags = 0,
    .pio_mask = 0x1f,
    .mwdma_mask = 0,
    .udma_mask = 0x7f,
    .port_ops = &ahci_platform_ops,
    .private_data = nullptr,
};

}  // namespace

// Takes the clocks in the reverse of the order in which they were enabled, and skips empty slots
// instead of stopping at one.
void ahci_platform_disable_clks(ahci_host* hpriv) {
    for (int c = AHCI_MAX_CLKS - 1; c >= 0; c--)
        if (hpriv->clks[c]) clk_disable(hpriv->clks[c]);
}
EXPORT_SYMBOL(ahci_platform_disable_clks);

// All or nothing: on an error no clock enabled here stays on, so the caller must not disable them
// again. The first empty slot ends the list.
int ahci_platform_enable_clks(ahci_host* hpriv) {
    for (int c = 0; c < AHCI_MAX_CLKS && hpriv->clks[c]; c++) {
        int rc = clk_enable(hpriv->clks[c]);
        // The failed clock itself is not disabled. If slot 2 fails, c steps back to 1 and then 0,
        // and those two are switched off.
        if (rc) {
            while (--c >= 0) clk_disable(hpriv->clks[c]);
            return rc;
        }
    }
    return 0;
}
EXPORT_SYMBOL(ahci_platform_enable_clks);

// Has nothing to switch on and returns 0, but keeps the place of the step in
// ahci_platform_enable_resources.
int ahci_platform_enable_regulators(ahci_host*) { return 0; }
EXPORT_SYMBOL(ahci_platform_enable_regulators);

void ahci_platform_disable_regulators(ahci_host*) {}
EXPORT_SYMBOL(ahci_platform_disable_regulators);

// Regulators come before clocks, and ahci_platform_disable_resources undoes them the other way
// round. A clock error takes the regulators back down, so a failed call leaves nothing to undo.
int ahci_platform_enable_resources(ahci_host* hpriv) {
    int rc = ahci_platform_enable_regulators(hpriv);
    if (rc) return rc;
    rc = ahci_platform_enable_clks(hpriv);
    if (rc) ahci_platform_disable_regulators(hpriv);
    return rc;
}
EXPORT_SYMBOL(ahci_platform_enable_resources);

void ahci_platform_disable_resources(ahci_host* hpriv) {
    ahci_platform_disable_clks(hpriv);
    ahci_platform_disable_regulators(hpriv);
}
EXPORT_SYMBOL(ahci_platform_disable_resources);

namespace {

// Relies on private_data, which ahci_platform_init_host sets as soon as the host is allocated.
void ahci_host_stop(ata_host* host) { ahci_platform_disable_clks(static_cast<ahci_host*>(host->private_data)); }

// Runs when the device's managed resources are released. It drops the references to the clocks but
// does not disable them; that belongs to ahci_host_stop and ahci_platform_disable_resources.
void ahci_platform_put_resources(device* dev, void* res) {
    auto* hpriv = static_cast<ahci_host*>(res);
    // Set once the runtime PM reference has been taken, so a release after an earlier failure does
    // not drop one that was never held.
    if (hpriv->got_runtime_pm) {
        pm_runtime_put_sync(dev);
        pm_runtime_disable(dev);
    }
    for (int c = 0; c < AHCI_MAX_CLKS && hpriv->clks[c]; c++) clk_put(hpriv->clks[c]);
}

}  // namespace

// Failure comes back as an error pointer, never as null, so callers must test with IS_ERR. The
// group lets every error path below free whatever was acquired so far with one call.
ahci_host* ahci_platform_get_resources(platform_device* pdev) {
    device* dev = &pdev->dev;
    if (!devres_open_group(dev, nullptr, GFP_KERNEL)) return static_cast<ahci_host*>(ERR_PTR(-ENOMEM));
    auto* hpriv = static_cast<ahci_host*>(devres_alloc(ahci_platform_put_resources, sizeof(ahci_host), GFP_KERNEL));
    if (!hpriv) {
        devres_release_group(dev, nullptr);
        return static_cast<ahci_host*>(ERR_PTR(-ENOMEM));
    }
    // From here the release callback owns the cleanup, so hpriv must not be freed by hand.
    devres_add(dev, hpriv);
    void* mmio = devm_ioremap_resource(dev, platform_get_resource(pdev, IORESOURCE_MEM, 0));
    if (IS_ERR(mmio)) {
        dev_err(dev, "no mmio space\n");
        devres_release_group(dev, nullptr);
        return static_cast<ahci_host*>(mmio);
    }
    hpriv->mmio = mmio;
    clk* c = clk_get(dev, nullptr);
    if (IS_ERR(c)) {
        // A clock whose provider has not appeared yet ends the probe with -EPROBE_DEFER, so that
        // it can be tried again later. After any other error slot 0 is left unset and the
        // controller is used without a clock handle.
        if (PTR_ERR(c) == -EPROBE_DEFER) {
            devres_release_group(dev, nullptr);
            return static_cast<ahci_host*>(static_cast<void*>(c));
        }
    } else {
        hpriv->clks[0] = c;
    }
    // No PHY or regulator provider on this box: those slots stay empty.
    pm_runtime_enable(dev);
    pm_runtime_get_sync(dev);
    hpriv->got_runtime_pm = true;
    // Dissolves the group but keeps its members, which now live as long as the driver is bound to
    // the device.
    devres_remove_group(dev, nullptr);
    return hpriv;
}
EXPORT_SYMBOL(ahci_platform_get_resources);

// The clocks must be running already, because registers are read from ahci_save_initial_config
// onwards. On failure the caller switches the resources off.
int ahci_platform_init_host(platform_device* pdev, ahci_host* hpriv, const ata_port_info* pi_template,
                            const scsi_driver_template* sht) {
    device* dev = &pdev->dev;
    int irq = platform_get_irq(pdev, 0);
    if (irq <= 0) {
        dev_err(dev, "no irq\n");
        return -EINVAL;
    }
    // A local copy, since the capability flags found below are added to it while the template
    // stays constant.
    ata_port_info pi = *pi_template;
    // The template carries quirk bits in its private_data pointer. They must be merged before
    // ahci_save_initial_config, which tests them.
    hpriv->flags |= u32(reinterpret_cast<unsigned long>(pi.private_data));
    ahci_save_initial_config(dev, hpriv);
    if (hpriv->cap & HOST_CAP_NCQ) pi.flags |= ATA_FLAG_NCQ;
    if (hpriv->cap & HOST_CAP_PMP) pi.flags |= ATA_FLAG_PMP;
    // May add the enclosure flags to pi, so it has to come before the ports are allocated from pi.
    ahci_set_em_messages(hpriv, &pi);
    // The port map may have gaps, so its highest bit counts as well as the number in cap. With
    // cap's count field 0 and port_map 0x4 this is max(1, 3) = 3, which gives port 2 a place in
    // the array.
    int n_ports = max(int(hpriv->cap & 0x1f) + 1, hpriv->port_map ? 32 - __builtin_clz(hpriv->port_map) : 0);
    const ata_port_info* ppi[] = {&pi, nullptr};
    ata_host* host = ata_host_alloc_pinfo(dev, ppi, n_ports);
    if (!host) return -ENOMEM;
    host->private_data = hpriv;
    // Staggered spin-up is meant to start the drives one after another, which a parallel scan
    // would defeat unless the user overrides it.
    if ((hpriv->cap & HOST_CAP_SSS) && !ahci_ignore_sss) dev_info(dev, "SSS flag set, parallel bus scan disabled\n");
    else host->flags |= ATA_HOST_PARALLEL_SCAN;
    if (pi.flags & ATA_FLAG_EM) ignore_result(ahci_reset_em(host));
    resource* mem = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    for (u32 i = 0; i < host->n_ports; i++) {
        ata_port* ap = host->ports[i];
        ata_port_desc(ap, "mmio %pR", mem);
        ata_port_desc(ap, "port 0x%x", 0x100 + 0x80 * i);
        if (ap->flags & ATA_FLAG_EM) ap->em_message_type = int(hpriv->em_msg_type);
        // Ports missing from the map get dummy operations. ahci_init_controller and the interrupt
        // handler recognise them and leave their registers alone.
        if (!(hpriv->port_map & (1u << i))) ap->ops = &ata_dummy_port_ops;
    }
    // Reset comes first, then initialisation, which ends by enabling interrupts; the handler is
    // attached last.
    int rc = ahci_reset_controller(host);
    if (rc) return rc;
    ahci_init_controller(host);
    ahci_print_info(host, "platform");
    return ahci_host_activate(host, irq, sht);
}
EXPORT_SYMBOL(ahci_platform_init_host);

namespace {

// Just the enabled clocks and regulators need undoing by hand here; what
// ahci_platform_get_resources acquired is managed by the device.
int ahci_probe(platform_device* pdev) {
    ahci_host* hpriv = ahci_platform_get_resources(pdev);
    if (IS_ERR(hpriv)) return int(PTR_ERR(hpriv));
    int rc = ahci_platform_enable_resources(hpriv);
    if (rc) return rc;
    rc = ahci_platform_init_host(pdev, hpriv, &ahci_port_info, &ahci_platform_sht);
    if (rc) ahci_platform_disable_resources(hpriv);
    return rc;
}

}  // namespace

// The controller goes quiet before sleep; its ports were put to sleep
// before it (they are its children).
int ahci_platform_suspend_host(device* dev) {
    auto* host = static_cast<ata_host*>(dev_get_drvdata(dev));
    auto* hpriv = static_cast<ahci_host*>(host->private_data);
    u8* mmio = static_cast<u8*>(hpriv->mmio);
    // Checked before any register is written, so a refused suspend leaves the controller running
    // as it was.
    if (hpriv->flags & quirk_no_suspend_resume) {
        dev_err(dev, "firmware update required for suspend/resume\n");
        return -EIO;
    }
    // No interrupt may arrive once the clocks are off. The read that follows pushes the posted
    // write out to the controller.
    writel(readl(mmio + HOST_CTL) & ~HOST_IRQ_EN, mmio + HOST_CTL);
    readl(mmio + HOST_CTL);
    // An event still at PM_EVENT_ON means nobody named the kind of sleep, so it counts as a plain
    // suspend. ahci_platform_freeze sets its own event first.
    return ata_host_suspend(host, dev->power.power_state.event == PM_EVENT_ON ? PM_EVENT_SUSPEND
                                                                               : dev->power.power_state.event);
}
EXPORT_SYMBOL(ahci_platform_suspend_host);

// The clocks go off only after the host has suspended. If that fails they stay on, because the
// device is still awake.
int ahci_platform_suspend(device* dev) {
    int rc = ahci_platform_suspend_host(dev);
    if (rc) return rc;
    auto* host = static_cast<ata_host*>(dev_get_drvdata(dev));
    ahci_platform_disable_resources(static_cast<ahci_host*>(host->private_data));
    return 0;
}
EXPORT_SYMBOL(ahci_platform_suspend);

namespace {

// After a sleep the block may have lost power: it is reset and set up
// again (its ports then wake through their error handlers). Coming back
// from writing a hibernation image it kept its state, and only takes
// interrupts again.
int ahci_resume_controller(device* dev, bool lost_power) {
    auto* host = static_cast<ata_host*>(dev_get_drvdata(dev));
    auto* hpriv = static_cast<ahci_host*>(host->private_data);
    u8* mmio = static_cast<u8*>(hpriv->mmio);
    if (lost_power) {
        // The reset must precede initialisation, which clears stale status and turns interrupts
        // back on.
        int rc = ahci_reset_controller(host);
        if (rc) return rc;
        ahci_init_controller(host);
    } else {
        writel(readl(mmio + HOST_CTL) | HOST_IRQ_EN, mmio + HOST_CTL);
        readl(mmio + HOST_CTL);
    }
    // The ports are woken last, since their recovery needs a working controller.
    ata_host_resume(host);
    return 0;
}

// Full wake-up including the clocks, which are switched off again if the controller does not come
// back.
int ahci_platform_wake(device* dev, bool lost_power) {
    auto* host = static_cast<ata_host*>(dev_get_drvdata(dev));
    auto* hpriv = static_cast<ahci_host*>(host->private_data);
    int rc = ahci_platform_enable_resources(hpriv);
    if (rc) return rc;
    rc = ahci_resume_controller(dev, lost_power);
    if (rc) {
        ahci_platform_disable_resources(hpriv);
        return rc;
    }
    // The runtime PM status can be set only while runtime PM is disabled, hence the disable and
    // enable around it.
    pm_runtime_disable(dev);
    rc = pm_runtime_set_active(dev);
    pm_runtime_enable(dev);
    return rc;
}

// True for PM_EVENT_SUSPEND alone. After PM_EVENT_FREEZE it is false, so a thaw skips the reset.
bool ahci_lost_power(device* dev) {
    auto* host = static_cast<ata_host*>(dev_get_drvdata(dev));
    return host->dev->power.power_state.event == PM_EVENT_SUSPEND;
}

}  // namespace

// Does not touch the clocks, so the caller must have enabled them; ahci_platform_resume does both.
int ahci_platform_resume_host(device* dev) { return ahci_resume_controller(dev, ahci_lost_power(dev)); }
EXPORT_SYMBOL(ahci_platform_resume_host);

int ahci_platform_resume(device* dev) { return ahci_platform_wake(dev, ahci_lost_power(dev)); }
EXPORT_SYMBOL(ahci_platform_resume);

namespace {

// A kernel restored from a hibernation image finds the controller as the
// kernel that loaded the image left it.
int ahci_platform_restore(device* dev) { return ahci_platform_wake(dev, true); }

// The event must be set before suspending, or ahci_platform_suspend_host would pass the sleep on
// as PM_EVENT_SUSPEND and the thaw would reset the controller.
int ahci_platform_freeze(device* dev) {
    dev->power.power_state.event = PM_EVENT_FREEZE;
    return ahci_platform_suspend(dev);
}

// Thaw and resume share a function that decides by the recorded event, while restore forces the
// reset.
constexpr dev_pm_ops ahci_pm_ops = {
    .suspend = ahci_platform_suspend, .resume = ahci_platform_resume, .freeze = ahci_platform_freeze,
    .thaw = ahci_platform_resume, .poweroff = ahci_platform_freeze, .restore = ahci_platform_restore,
};

platform_driver ahci_driver = {
    .probe = ahci_probe,
    .remove = ata_platform_remove_one,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "ahci", .pm = &ahci_pm_ops},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

int ahci_driver_init() { return platform_driver_register(&ahci_driver); }

}  // namespace

device_initcall(ahci_driver_init);
