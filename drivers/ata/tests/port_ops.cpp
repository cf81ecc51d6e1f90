// Operation-table inheritance: empty slots filled from the nearest parent
// up the chain, the last slot of the table included, and a driver's
// blocking value emptying a slot a parent fills.
#include <ulvek/ktest.h>
#include <ulvek/errno.h>
#include <ulvek/libata.h>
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
