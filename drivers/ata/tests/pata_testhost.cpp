// The simulator's legacy taskfile controller (test images only; the box has
// none): one channel with bus-master DMA, driven by the taskfile library.
// A device initcall looks for the block's identity and registers the
// platform device "pata-testhost", whose driver brings the port up.
#include <asm/io.h>
#include <asm/ioremap.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/libata-sff.h>
#include <ulvek/platform_device.h>
#include <ulvek/printk.h>
#include <scsi/scsi_host.h>

#include "drivers/ata/tests/pata-testhost.h"

namespace {

// The characters sit in the word from the low byte up: 0x53 'S', 0x46 'F', 0x46 'F', 0x30 '0'.
constexpr u32 TESTHOST_ID = 0x30464653;  // "SFF0"
// A PRD entry never crosses 64 KiB, so each segment takes one or two of
// the table's 256 entries.
constexpr unsigned short TESTHOST_SG = 128;

// Tells from the bus-master status whether the interrupt is pending. It leaves the taskfile status
// register alone, because reading that one would acknowledge the device's interrupt.
bool testhost_irq_check(ata_port* ap) {
    return readb(static_cast<u8*>(ap->ioaddr.bmdma_addr) + ATA_DMA_STATUS) & ATA_DMA_INTR;
}

// Not const: finalising the table writes to it, filling the empty slots from the parent and
// clearing the inherits pointer.
constinit ata_port_ops testhost_ops = {.sff_irq_check = testhost_irq_check, .inherits = &ata_bmdma32_port_ops};

// In each mask bit n stands for mode n: 0x1f offers PIO0-4, 0x07 MWDMA0-2 and 0x7f UDMA0-6.
const ata_port_info testhost_port_info = {
    .flags = 0, .link_flags = 0, .pio_mask = 0x1f, .mwdma_mask = 0x07, .udma_mask = 0x7f,
    .port_ops = &testhost_ops, .private_data = nullptr,
};

scsi_driver_template testhost_sht = {
    .owner = nullptr, .name = "pata_testhost", .info = nullptr, .ioctl = ata_scsi_ioctl,
    .queuecommand = ata_scsi_queuecmd, .slave_configure = ata_scsi_slave_config,
    .slave_destroy = ata_scsi_slave_destroy, .change_queue_depth = ata_scsi_change_queue_depth,
    .proc_name = "pata_testhost", .can_queue = 1, .this_id = -1, .sg_tablesize = TESTHOST_SG,
    .dma_boundary = 0xffff, .cmd_per_lun = 1, .use_clustering = 1, .emulated = 1, .no_write_same = 1,
    .no_async_abort = 1, .disable_blk_mq = true,
};

int testhost_probe(platform_device* pdev) {
    device* dev = &pdev->dev;
    int irq = platform_get_irq(pdev, 0);
    // Zero is refused like a negative number, and the caller gets -EINVAL whatever the lookup
    // returned.
    if (irq <= 0) return -EINVAL;
    // The mapping belongs to the device (devm), so the error returns further down have nothing to
    // unmap.
    void* mmio = devm_ioremap_resource(dev, platform_get_resource(pdev, IORESOURCE_MEM, 0));
    if (IS_ERR(mmio)) return int(PTR_ERR(mmio));
    const ata_port_info* ppi[] = {&testhost_port_info, nullptr};
    ata_host* host = ata_host_alloc_pinfo(dev, ppi, 1);
    if (!host) return -ENOMEM;
    ata_port* ap = host->ports[0];
    u8* base = static_cast<u8*>(mmio);
    // This address must be set before ata_sff_std_ports, which derives the other taskfile register
    // addresses from it.
    ap->ioaddr.cmd_addr = base + TESTHOST_CMD;
    ata_sff_std_ports(&ap->ioaddr);
    // One address serves both: a read gives the alternate status, a write goes to device control.
    ap->ioaddr.altstatus_addr = ap->ioaddr.ctl_addr = base + TESTHOST_CTL;
    ap->ioaddr.bmdma_addr = base + TESTHOST_BMDMA;
    ata_port_desc(ap, "mmio cmd 0x%x ctl 0x%x bmdma 0x%x", TESTHOST_PHYS + TESTHOST_CMD,
                  TESTHOST_PHYS + TESTHOST_CTL, TESTHOST_PHYS + TESTHOST_BMDMA);
    int rc = ata_host_activate(host, irq, ata_bmdma_interrupt, 0, &testhost_sht);
    // Published only once activation has succeeded, so a failed probe leaves the pointer as it
    // was.
    if (!rc) pata_testhost = host;
    return rc;
}

platform_driver testhost_driver = {
    .probe = testhost_probe, .remove = ata_platform_remove_one, .shutdown = nullptr, .suspend = nullptr,
    .resume = nullptr, .driver = {.name = "pata-testhost", .pm = nullptr}, .id_table = nullptr,
    .prevent_deferred_probe = false,
};

// Covers 32 address bits, as much as a bus-master PRD entry can hold.
constinit u64 testhost_dma_mask = 0xffffffffULL;

// A missing block is no error: the initcall returns 0 and registers nothing. The identity register
// gets a short-lived mapping of its own, dropped before the probe maps the whole block.
int testhost_init() {
    u32* id = static_cast<u32*>(ioremap_nocache(TESTHOST_PHYS + TESTHOST_ID_REG, 4));
    if (!id) return 0;
    bool present = readl(id) == TESTHOST_ID;
    iounmap(id);
    if (!present) return 0;
    int rc = platform_driver_register(&testhost_driver);
    if (rc) return rc;
    // Resource ends are inclusive, hence the -1: the registers run from 0x10FD0000 to 0x10FD003F,
    // and the interrupt starts and ends at 90.
    const resource res[] = {{TESTHOST_PHYS, TESTHOST_PHYS + TESTHOST_SIZE - 1, IORESOURCE_MEM},
                            {TESTHOST_IRQ, TESTHOST_IRQ, IORESOURCE_IRQ}};
    platform_device_info info = {nullptr, "pata-testhost", 0, res, 2, nullptr, 0, testhost_dma_mask};
    platform_device* pdev = platform_device_register_full(&info);
    if (IS_ERR(pdev)) {
        pr_warn("pata-testhost: cannot register (%ld)\n", PTR_ERR(pdev));
        return int(PTR_ERR(pdev));
    }
    return 0;
}

}  // namespace

// Kept outside the unnamed namespace so that the header's extern declaration links to it.
ata_host* pata_testhost;

device_initcall(testhost_init);
