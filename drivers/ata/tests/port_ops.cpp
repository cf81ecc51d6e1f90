// The port and device records: operation-table inheritance (empty slots
// filled from the nearest parent up the chain, the last slot of the table
// included, and a driver's blocking value emptying a slot a parent fills),
// a device slot's reset, which completions prove a transfer mode, and
// revalidation's identity check.
#include <ulvek/ktest.h>
#include <ulvek/errno.h>
#include <ulvek/libata.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "../libata.h"
#include "bare-port.h"
#include "tests/kernel/log-count.h"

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

// Revalidation's identity check: a new class, model or serial number is
// another device, and the log says which of them changed.
KTEST_SUITE(same_device_check) {
    struct {
        const char* what;
        u32 new_class;
        const char* model;
        const char* serial;
        int same;
        const char* text;
    } const cases[] = {
        {"same disk", class_ata, "TESTDISK 1", "SN-0001", 1, nullptr},
        {"trailing spaces do not count", class_ata, "TESTDISK 1   ", "SN-0001 ", 1, nullptr},
        {"packet device now", class_atapi, "TESTDISK 1", "SN-0001", 0, "ata9.00: class mismatch 1 != 3\n"},
        {"other model", class_ata, "TESTDISK 2", "SN-0001", 0,
         "ata9.00: model number mismatch 'TESTDISK 1' != 'TESTDISK 2'\n"},
        {"other serial", class_ata, "TESTDISK 1", "SN-0002", 0,
         "ata9.00: serial number mismatch 'SN-0001' != 'SN-0002'\n"},
    };
    // IDENTIFY strings: two characters a word, the first in the high byte,
    // padded with spaces.
    auto put = [](u16* id, unsigned word, unsigned len, const char* s) {
        for (unsigned i = 0; i < len; i++) {
            size_t n = strlen(s);
            u8 hi = 2 * i < n ? u8(s[2 * i]) : ' ', lo = 2 * i + 1 < n ? u8(s[2 * i + 1]) : ' ';
            id[word + i] = u16(hi << 8 | lo);
        }
    };
    ata_port* ap = bare_port_new();
    auto* new_id = static_cast<u16*>(kzalloc(ATA_SECT_SIZE, GFP_KERNEL));
    KT_ASSERT(t, ap && new_id);
    ap->print_id = 9;
    ata_device* dev = &ap->link.device[0];
    dev->class_ = class_ata;
    put(dev->id, 27, 20, "TESTDISK 1");
    put(dev->id, 10, 10, "SN-0001");
    for (const auto& c : cases) {
        put(new_id, 27, 20, c.model);
        put(new_id, 10, 10, c.serial);
        const char* m = "same_device_check: case";
        printk(KERN_INFO "%s\n", m);
        if (!KT_EXPECT_EQ(t, ata_dev_same_device(dev, c.new_class, new_id), c.same) ||
            (c.text && !KT_EXPECT_EQ(t, log_count(c.text, m), 1)))
            printk(KERN_ERR "case: %s\n", c.what);
    }
    kfree(new_id);
    kfree(ap);
}
