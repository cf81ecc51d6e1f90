// The port and device records: operation-table inheritance (empty slots
// filled from the nearest parent up the chain, the last slot of the table
// included, and a driver's blocking value emptying a slot a parent fills),
// a device slot's reset, and which completions prove a transfer mode.
#include <ulvek/ktest.h>
#include <ulvek/errno.h>
#include <ulvek/libata.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

#include "../libata.h"
#include "bare-port.h"

namespace {

int mid_prereset(ata_link*, unsigned long) { return 0; }
u8 mid_bmdma_status(ata_port*) { return 0; }
void own_freeze(ata_port*) {}

template <typename F>
F blocked() {
    return reinterpret_cast<F>(static_cast<unsigned long>(-ENOENT));
}

}  // namespace

KTEST_SUITE(port_ops_inheritance) {
    static ata_port_ops mid;
    static ata_port_ops child;
    mid = ata_port_ops{};
    mid.prereset = mid_prereset;
    mid.bmdma_status = mid_bmdma_status;
    mid.inherits = &sata_port_ops;
    child = ata_port_ops{};
    child.freeze = own_freeze;
    child.qc_defer = blocked<int (*)(ata_qc*)>();      // sata_port_ops fills it
    child.error_handler = blocked<void (*)(ata_port*)>();  // the base fills it
    child.inherits = &mid;

    ata_finalize_port_ops(&child);
    KT_EXPECT(t, child.inherits == nullptr);
    KT_EXPECT(t, child.freeze == own_freeze);
    KT_EXPECT(t, child.prereset == mid_prereset);       // nearest parent wins
    KT_EXPECT(t, child.bmdma_status == mid_bmdma_status);
    KT_EXPECT(t, child.hardreset == sata_std_hardreset);
    KT_EXPECT(t, child.postreset == ata_std_postreset);  // from two levels up
    KT_EXPECT(t, child.qc_defer == nullptr);
    KT_EXPECT(t, child.error_handler == nullptr);
    KT_EXPECT(t, child.softreset == nullptr);
    // The parent itself was not finished by the walk.
    KT_EXPECT(t, mid.inherits == &sata_port_ops);
}

// A slot's reset (a new probe, a disabled device) forgets everything the
// last device left, NCQ turned off after its errors and a sleeping state
// among it, but keeps a pending detach and the error ring.
KTEST_SUITE(device_slot_reset) {
    ata_port* ap = bare_port_new();
    KT_ASSERT(t, ap);
    ata_device* dev = &ap->link.device[0];
    dev->flags = ATA_DFLAG_LBA48 | ATA_DFLAG_PIO | ATA_DFLAG_NCQ_OFF | ATA_DFLAG_SLEEPING | ATA_DFLAG_DUBIOUS_XFER |
                 ATA_DFLAG_NO_UNLOAD | ATA_DFLAG_DETACH | ATA_DFLAG_DEVSLP;
    dev->quirks = quirk_noncq;
    dev->n_sectors = 1000;
    dev->class_ = class_ata;
    dev->unpark_deadline = 77;
    dev->id[83] = 0x4400;
    dev->devslp_timing[1] = 5;
    dev->spdn_cnt = 2;
    dev->udma_mask = 0x1f;
    dev->ering.ring[0].err_mask = AC_ERR_DEV;
    ata_link* link = &ap->link;
    link->hw_sata_spd_limit = 0x3;
    link->sata_spd_limit = 0x1;
    link->sata_spd = 1;

    ata_dev_init(dev);
    KT_EXPECT_EQ(t, dev->flags, ATA_DFLAG_DETACH | ATA_DFLAG_DEVSLP);
    KT_EXPECT_EQ(t, dev->quirks, 0u);
    KT_EXPECT_EQ(t, dev->n_sectors, 0ull);
    KT_EXPECT_EQ(t, dev->class_, class_unknown);
    KT_EXPECT_EQ(t, dev->unpark_deadline, 0ul);
    KT_EXPECT_EQ(t, dev->id[83], 0u);
    KT_EXPECT_EQ(t, dev->devslp_timing[1], 0u);
    KT_EXPECT_EQ(t, dev->spdn_cnt, 0);
    KT_EXPECT_EQ(t, dev->udma_mask, ~0ul);
    KT_EXPECT_EQ(t, dev->ering.ring[0].err_mask, AC_ERR_DEV);
    KT_EXPECT_EQ(t, dev->link, link);
    KT_EXPECT_EQ(t, link->sata_spd_limit, 0x3u);
    KT_EXPECT_EQ(t, link->sata_spd, 0u);
    kfree(ap);
}

// After a transfer-mode change only a normal data command that went
// through proves the new mode; the error handler's own internal commands,
// and PIO on a device that moves its data by DMA, do not.
KTEST_SUITE(transfer_mode_proof) {
    static constexpr ata_port_ops ops = {.qc_fill_rtf = [](ata_qc*) { return true; }};
    struct {
        const char* what;
        u32 tag;
        u8 protocol;
        u32 xfer_shift;
        bool proven;
    } const cases[] = {
        {"DMA read", 0, prot_dma, ATA_SHIFT_UDMA, true},
        {"PIO read, DMA device", 0, prot_pio, ATA_SHIFT_UDMA, false},
        {"PIO read, PIO device", 0, prot_pio, ATA_SHIFT_PIO, true},
        {"no data", 0, prot_nodata, ATA_SHIFT_UDMA, false},
        {"internal PIO, PIO device", ATA_TAG_INTERNAL, prot_pio, ATA_SHIFT_PIO, false},
        {"internal DMA", ATA_TAG_INTERNAL, prot_dma, ATA_SHIFT_UDMA, false},
    };
    ata_port* ap = bare_port_new();
    KT_ASSERT(t, ap);
    ap->ops = &ops;
    ata_device* dev = &ap->link.device[0];
    for (const auto& c : cases) {
        dev->flags = ATA_DFLAG_LBA | ATA_DFLAG_DUBIOUS_XFER;
        dev->xfer_shift = c.xfer_shift;
        ata_qc* qc = &ap->qcmd[c.tag];
        qc->ap = ap;
        qc->dev = dev;
        qc->tag = c.tag;
        qc->flags = ATA_QCFLAG_ACTIVE;
        qc->err_mask = 0;
        qc->tf = {};
        qc->tf.protocol = c.protocol;
        qc->tf.command = ATA_CMD_READ;
        qc->complete_fn = [](ata_qc*) {};
        ap->qc_active = 1u << c.tag;
        ap->nr_active_links = 1;
        ap->link.active_tag = c.tag;
        ata_qc_complete(qc);
        if (!KT_EXPECT_EQ(t, !(dev->flags & ATA_DFLAG_DUBIOUS_XFER), c.proven)) printk(KERN_ERR "case: %s\n", c.what);
        KT_EXPECT_EQ(t, ap->qc_active, 0u);
    }
    kfree(ap);
}
