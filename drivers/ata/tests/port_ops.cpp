// The port and device records: operation-table inheritance (empty slots
// filled from the nearest parent up the chain, the last slot of the table
// included, and a driver's blocking value emptying a slot a parent fills),
// a device slot's reset, which completions prove a transfer mode,
// reading a device's identity, revalidation's identity check, and what
// configuration makes of an identity.
#include <ulvek/ktest.h>
#include <ulvek/errno.h>
#include <ulvek/libata.h>
#include <ulvek/libata-sff.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_host.h>

#include "../libata.h"
#include "bare-port.h"
#include "tests/kernel/log-count.h"

namespace {

int mid_prereset(ata_link*, unsigned long) { return 0; }
u8 mid_bmdma_status(ata_port*) { return 0; }
void own_freeze(ata_port*) {}

// IDENTIFY strings: two characters a word, the first in the high byte,
// padded with spaces (or what the device pads with).
void put_id_string(u16* id, unsigned word, unsigned len, const char* s, char pad = ' ') {
    size_t n = strlen(s);
    for (unsigned i = 0; i < len; i++) {
        u8 hi = 2 * i < n ? u8(s[2 * i]) : u8(pad), lo = 2 * i + 1 < n ? u8(s[2 * i + 1]) : u8(pad);
        id[word + i] = u16(hi << 8 | lo);
    }
}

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
        char pad = ' ';
    } const cases[] = {
        {"same disk", class_ata, "TESTDISK 1", "SN-0001", 1, nullptr},
        {"trailing spaces do not count", class_ata, "TESTDISK 1   ", "SN-0001 ", 1, nullptr},
        {"nor spaces before NUL padding", class_ata, "TESTDISK 1  ", "SN-0001", 1, nullptr, '\0'},
        {"packet device now", class_atapi, "TESTDISK 1", "SN-0001", 0, "ata9.00: class mismatch 1 != 3\n"},
        {"other model", class_ata, "TESTDISK 2", "SN-0001", 0,
         "ata9.00: model number mismatch 'TESTDISK 1' != 'TESTDISK 2'\n"},
        {"other serial", class_ata, "TESTDISK 1", "SN-0002", 0,
         "ata9.00: serial number mismatch 'SN-0001' != 'SN-0002'\n"},
    };
    ata_port* ap = bare_port_new();
    auto* new_id = static_cast<u16*>(kzalloc(ATA_SECT_SIZE, GFP_KERNEL));
    KT_ASSERT(t, ap && new_id);
    ap->print_id = 9;
    ata_device* dev = &ap->link.device[0];
    dev->class_ = class_ata;
    put_id_string(dev->id, 27, 20, "TESTDISK 1");
    put_id_string(dev->id, 10, 10, "SN-0001");
    for (const auto& c : cases) {
        put_id_string(new_id, 27, 20, c.model, c.pad);
        put_id_string(new_id, 10, 10, c.serial);
        const char* m = "same_device_check: case";
        printk(KERN_INFO "%s\n", m);
        if (!KT_EXPECT_EQ(t, ata_dev_same_device(dev, c.new_class, new_id), c.same) ||
            (c.text && !KT_EXPECT_EQ(t, log_count(c.text, m), 1)))
            printk(KERN_ERR "case: %s\n", c.what);
    }
    kfree(new_id);
    kfree(ap);
}

// What configuration makes of an identity: the NCQ depth it tells, a
// tape's and a bridged parallel disk's limits, DMADIR from the identity,
// and the speed and power quirks of the device table.
KTEST_SUITE(device_configuration) {
    static constexpr ata_port_ops ops = {.scr_read = [](ata_link*, unsigned, u32*) { return 0; }};
    struct {
        const char* what;
        u32 cls;
        const char* model;
        u16 w0, w62, w75, w76, w80, w93;
        u32 port_flags;
        u32 sata_spd;
        int rc;
        u32 max_sectors;
        u32 flags_set, quirks_set;
        unsigned long udma_mask;
        const char* text;
    } const cases[] = {
        {"shallower than the host", class_ata, "DISK", 0x0040, 0, 7, 0x0106, 0x01f0, 0, ATA_FLAG_SATA | ATA_FLAG_NCQ, 2,
         0, 65535, ATA_DFLAG_NCQ, 0, ~0ul, "multi 0: LBA48 NCQ (depth 8)\n"},
        {"deeper than the host", class_ata, "DISK", 0x0040, 0, 31, 0x0106, 0x01f0, 0, ATA_FLAG_SATA | ATA_FLAG_NCQ, 2,
         0, 65535, ATA_DFLAG_NCQ, 0, ~0ul, "multi 0: LBA48 NCQ (depth 31/32)\n"},
        {"host without NCQ", class_ata, "DISK", 0x0040, 0, 7, 0x0106, 0x01f0, 0, ATA_FLAG_SATA, 2, 0, 65535, 0, 0, ~0ul,
         "multi 0: LBA48 NCQ (depth 0/8)\n"},
        {"parallel disk behind a bridge", class_ata, "DISK", 0x0040, 0, 0, 0, 0x001e, 0x6001, ATA_FLAG_SATA, 2, 0, 256, 0,
         0, 0x3f, "applying bridge limits\n"},
        {"tape", class_atapi, "TAPE", 0x8180, 0, 0, 0x0006, 0x00f0, 0, ATA_FLAG_SATA, 2, 0, 65535, 0, quirk_stuck_err,
         ~0ul, nullptr},
        {"DMADIR asked for", class_atapi, "DRIVE", 0x8580, 0x8000, 0, 0x0006, 0x00f0, 0, ATA_FLAG_SATA, 2, 0, 256,
         ATA_DFLAG_DMADIR, 0, ~0ul, ", DMADIR\n"},
        {"first-generation WD", class_ata, "WDC WD800JD-00", 0x0040, 0, 0, 0x0002, 0x01f0, 0, ATA_FLAG_SATA, 1, 0, 65535,
         0, quirk_nolpm, ~0ul, "LPM support broken, forcing max_power\n"},
        {"CompactFlash with DRM", class_ata, "CARD", 0x848a, 0, 0, 0, 0x01f0, 0, ATA_FLAG_SATA, 2, 0, 65535, 0, 0, ~0ul,
         "supports DRM functions and may not be fully accessible\n"},
        {"1.5 Gbps only, link faster", class_ata, "WD My Book", 0x0040, 0, 0, 0x0006, 0x01f0, 0, ATA_FLAG_SATA, 2,
         -EAGAIN, 0, 0, 0, ~0ul, "applying link speed limit horkage to 1.5 Gbps\n"},
    };
    ata_port* ap = bare_port_new();
    auto* host = static_cast<ata_host*>(kzalloc(sizeof(ata_host) + 2 * sizeof(void*), GFP_KERNEL));
    KT_ASSERT(t, ap && host);
    host->n_tags = ATA_MAX_QUEUE - 1;
    ap->host = host;
    ap->ops = &ops;
    ap->print_id = 9;
    ap->cbl = ATA_CBL_SATA;
    ata_link* link = &ap->link;
    ata_device* dev = &link->device[0];
    for (const auto& c : cases) {
        ata_dev_init(dev);
        dev->class_ = c.cls;
        u16* id = dev->id;
        id[0] = c.w0;
        id[49] = 1u << 9;  // LBA
        id[83] = 0x4400;   // LBA48 supported
        id[86] = 0x0400;   // and enabled
        id[100] = 0x1000;
        id[60] = 0x1000;
        id[62] = c.w62;
        id[75] = c.w75;
        id[76] = c.w76;
        id[80] = c.w80;
        id[93] = c.w93;
        id[162] = 1;  // a CompactFlash card's key management
        put_id_string(id, 27, 20, c.model);
        ap->flags = c.port_flags;
        ap->target_lpm_policy = ATA_LPM_UNKNOWN;
        link->sata_spd = c.sata_spd;
        link->eh_context.i.flags = ehi_printinfo;
        const char* m = "device_configuration: case";
        printk(KERN_INFO "%s\n", m);
        int rc = ata_dev_configure(dev);
        bool ok = KT_EXPECT_EQ(t, rc, c.rc);
        if (!rc) {
            ok &= KT_EXPECT_EQ(t, dev->max_sectors, c.max_sectors);
            ok &= KT_EXPECT_EQ(t, dev->flags & c.flags_set, c.flags_set);
            ok &= KT_EXPECT_EQ(t, dev->flags & ATA_DFLAG_NCQ, c.flags_set & ATA_DFLAG_NCQ);
            ok &= KT_EXPECT_EQ(t, dev->udma_mask, c.udma_mask);
        } else {
            ok &= KT_EXPECT_EQ(t, link->sata_spd_limit, 1u);
        }
        ok &= KT_EXPECT_EQ(t, dev->quirks & c.quirks_set, c.quirks_set);
        if (c.quirks_set & quirk_nolpm) ok &= KT_EXPECT_EQ(t, ap->target_lpm_policy, ATA_LPM_MAX_POWER);
        if (c.text) ok &= KT_EXPECT_EQ(t, log_count(c.text, m), 1);
        if (!ok) printk(KERN_ERR "case: %s\n", c.what);
    }
    kfree(host);
    kfree(ap);
}

namespace {

// A device that answers each internal command from a script, in order,
// at once; the commands it was sent are kept.
struct id_answer {
    u8 command;
    u32 err_mask;  // with ABORT in the error register
    u16 w0, w2, w49;
    // IDENTIFY: a 48-bit disk of this size with a protected area; READ
    // NATIVE MAX: the last address.
    u64 lba = 0;
};

void fill_identity(u16* id, const id_answer* a) {
    memset(id, 0, ATA_SECT_SIZE);
    id[0] = a->w0;
    id[2] = a->w2;
    id[49] = a->w49;
    id[80] = 0x01f0;
    id[3] = 16;
    id[6] = 63;
    // PIO0-4, MWDMA0-2, UDMA0-6.
    id[53] = 0x6;
    id[63] = 0x7;
    id[64] = 0x3;
    id[88] = 0x7f;
    if (a->lba) {
        id[49] = 1u << 9;
        id[82] = id[85] = 1u << 10;
        id[83] = 0x4400;
        id[86] = 0x0400;
        id[87] = 0x4000;
        for (int i = 0; i < 4; i++) id[100 + i] = u16(a->lba >> (16 * i));
    }
}
struct id_script {
    const id_answer* next;
    const id_answer* end;
    u8 sent[8];
    u8 nsect[8];
    int n_sent;
    const char* model;  // of the identities it answers with
} script;

u32 scripted_issue(ata_qc* qc) {
    if (script.n_sent < 8) {
        script.nsect[script.n_sent] = qc->tf.nsect;
        script.sent[script.n_sent++] = qc->tf.command;
    }
    const id_answer* a = script.next != script.end && script.next->command == qc->tf.command ? script.next++ : nullptr;
    if (!a || a->err_mask) {
        qc->err_mask |= a ? a->err_mask : AC_ERR_OTHER;
        qc->result_tf.feature = ATA_ABORTED;
    } else if (qc->sg) {
        auto* id = reinterpret_cast<u16*>(static_cast<u8*>(page_address(sg_page(qc->sg))) + qc->sg->data_offset);
        fill_identity(id, a);
        if (script.model) put_id_string(id, 27, 20, script.model);
    } else {
        ata_tf* r = &qc->result_tf;
        r->lbal = u8(a->lba), r->lbam = u8(a->lba >> 8), r->lbah = u8(a->lba >> 16);
        r->hob_lbal = u8(a->lba >> 24), r->hob_lbam = u8(a->lba >> 32), r->hob_lbah = u8(a->lba >> 40);
    }
    ata_qc_complete(qc);
    return 0;
}

constexpr ata_port_ops scripted_ops = {
    .qc_prep = [](ata_qc*) {},
    .qc_issue = scripted_issue,
    .qc_fill_rtf = [](ata_qc*) { return true; },
    .error_handler = [](ata_port*) {},
};

// A port and host for the script's device.
ata_port* scripted_port_new() {
    ata_port* ap = bare_port_new();
    auto* host = static_cast<ata_host*>(kzalloc(sizeof(ata_host) + 2 * sizeof(void*), GFP_KERNEL));
    if (!ap || !host) {
        kfree(ap);
        kfree(host);
        return nullptr;
    }
    ata_sff_port_init(ap);
    host->n_tags = ATA_MAX_QUEUE - 1;
    ap->host = host;
    ap->ops = &scripted_ops;
    ap->print_id = 9;
    return ap;
}

void scripted_port_free(ata_port* ap) {
    kfree(ap->host);
    kfree(ap);
}

}  // namespace

// Reading a device's identity: the other IDENTIFY once when one is
// aborted, CompactFlash taken as a disk, spin-up of a drive powered up in
// standby, the geometry an old drive is told after a reset, and the
// refusals.
KTEST_SUITE(identify_device) {
    constexpr u8 ID = ATA_CMD_ID_ATA, IDP = ATA_CMD_ID_ATAPI, SF = ATA_CMD_SET_FEATURES, IDP_ = 0;
    constexpr u32 ABORT = AC_ERR_DEV;
    constexpr u16 LBA = 1u << 9;
    struct {
        const char* what;
        u32 cls;
        u32 flags;
        id_answer answers[4];
        int n_answers;
        int rc;
        u32 new_cls;
        u8 sent[4];
        int n_sent;
    } const cases[] = {
        {"disk signature, packet device", class_ata, 0, {{ID, ABORT}, {IDP, 0, 0x85c0}}, 2, 0, class_atapi, {ID, IDP}, 2},
        {"both aborted", class_atapi, 0, {{IDP, ABORT}, {ID, ABORT}}, 2, -ENOENT, class_atapi, {IDP, ID}, 2},
        {"CompactFlash", class_ata, 0, {{ID, 0, 0x848a, 0, LBA}}, 1, 0, class_ata, {ID}, 1},
        {"standby, identity incomplete", class_ata, 0, {{ID, 0, 0x0040, 0x37c8, LBA}, {SF}, {ID, 0, 0x0040, 0, LBA}}, 3,
         0, class_ata, {ID, SF, ID}, 3},
        {"standby, complete, spin-up refused", class_ata, 0, {{ID, 0, 0x0040, 0x738c, LBA}, {SF, ABORT}}, 2, 0,
         class_ata, {ID, SF}, 2},
        {"standby, incomplete, spin-up refused", class_ata, 0, {{ID, 0, 0x0040, 0x37c8, LBA}, {SF, ABORT}}, 2, -EIO,
         class_ata, {ID, SF}, 2},
        {"old drive after a reset", class_ata, ATA_READID_POSTRESET,
         {{ID, 0, 0x0040}, {ATA_CMD_INIT_DEV_PARAMS}, {ID, 0, 0x0040}}, 3, 0, class_ata,
         {ID, ATA_CMD_INIT_DEV_PARAMS, ID}, 3},
        {"packet device answering as a disk", class_atapi, 0, {{IDP, 0, 0x0040, 0, LBA}}, 1, -EINVAL, class_atapi,
         {IDP}, 1},
        {"no IDENTIFY for a multiplier", class_pmp, 0, {}, 0, -ENODEV, class_pmp, {IDP_}, 0},
    };
    ata_port* ap = scripted_port_new();
    auto* id = static_cast<u16*>(kzalloc(ATA_SECT_SIZE, GFP_KERNEL));
    KT_ASSERT(t, ap && id);
    ata_device* dev = &ap->link.device[0];
    for (const auto& c : cases) {
        script = {c.answers, c.answers + c.n_answers, {}, {}, 0, nullptr};
        u32 cls = c.cls;
        int rc = ata_dev_read_id(dev, &cls, c.flags, id);
        bool ok = KT_EXPECT_EQ(t, rc, c.rc);
        if (!rc) ok &= KT_EXPECT_EQ(t, cls, c.new_cls);
        ok &= KT_EXPECT_EQ(t, script.n_sent, c.n_sent);
        ok &= KT_EXPECT(t, !memcmp(script.sent, c.sent, size_t(c.n_sent)));
        // The old drive is told 63 sectors and 16 heads (register 15).
        if (c.flags & ATA_READID_POSTRESET) ok &= KT_EXPECT_EQ(t, script.nsect[1], 63u);
        if (!ok) printk(KERN_ERR "case: %s\n", c.what);
    }
    // The modes an identity offers: CompactFlash's PIO5-6 and MWDMA3-4
    // (word 163), and UDMA7.
    memset(id, 0, ATA_SECT_SIZE);
    id[0] = 0x848a;
    id[53] = 0x6;
    id[63] = 0x7;
    id[64] = 0x3;
    id[88] = 0xff;
    id[163] = 0x12;
    KT_EXPECT_EQ(t, ata_id_xfermask(id), 0x7f | 0x1ful << ATA_SHIFT_MWDMA | 0xfful << ATA_SHIFT_UDMA);
    kfree(id);
    scripted_port_free(ap);
}

// A disk with a host protected area of 1000 of its 2000 sectors: the
// native size is recorded and the smaller size kept, or with
// "libata.ignore_hpa" the area is unlocked and the disk read again; a
// disk that refuses either command is left alone from then on.
KTEST_SUITE(protected_area) {
    constexpr u8 NATIVE = ATA_CMD_READ_NATIVE_MAX_EXT, SETMAX = ATA_CMD_SET_MAX_EXT, ID = ATA_CMD_ID_ATA;
    struct {
        const char* what;
        int ignore_hpa;
        const char* model;
        id_answer answers[3];
        int n_answers;
        u64 n_sectors, n_native;
        bool broken;
        const char* text;
    } const cases[] = {
        {"kept", 0, "DISK", {{NATIVE, 0, 0, 0, 0, 1999}}, 1, 1000, 2000, false,
         "HPA detected: current 1000, native 2000\n"},
        {"unlocked", 1, "DISK", {{NATIVE, 0, 0, 0, 0, 1999}, {SETMAX}, {ID, 0, 0x0040, 0, 0, 2000}}, 3, 2000, 2000,
         false, "HPA unlocked: 1000 -> 2000, native 2000\n"},
        {"native size one too high", 0, "ST340823A", {{NATIVE, 0, 0, 0, 0, 1999}}, 1, 1000, 1999, false, nullptr},
        {"no native size", 0, "DISK", {{NATIVE, AC_ERR_DEV}}, 1, 1000, 0, true,
         "HPA support seems broken, skipping HPA handling\n"},
        {"resize refused", 1, "DISK", {{NATIVE, 0, 0, 0, 0, 1999}, {SETMAX, AC_ERR_DEV}}, 2, 1000, 2000, true,
         "device aborted resize (1000 -> 2000), skipping HPA handling\n"},
    };
    ata_port* ap = scripted_port_new();
    KT_ASSERT(t, ap);
    ata_device* dev = &ap->link.device[0];
    const int saved = ata_ignore_hpa;
    for (const auto& c : cases) {
        ata_dev_init(dev);
        dev->class_ = class_ata;
        const id_answer disk = {ID, 0, 0x0040, 0, 0, 1000};
        fill_identity(dev->id, &disk);
        put_id_string(dev->id, 27, 20, c.model);
        script = {c.answers, c.answers + c.n_answers, {}, {}, 0, c.model};
        ata_ignore_hpa = c.ignore_hpa;
        ap->link.eh_context.i.flags = ehi_printinfo;
        const char* m = "protected_area: case";
        printk(KERN_INFO "%s\n", m);
        bool ok = KT_EXPECT_EQ(t, ata_dev_configure(dev), 0);
        ok &= KT_EXPECT_EQ(t, dev->n_sectors, c.n_sectors);
        ok &= KT_EXPECT_EQ(t, dev->n_native_sectors, c.n_native);
        ok &= KT_EXPECT_EQ(t, !!(dev->quirks & quirk_broken_hpa), c.broken);
        ok &= KT_EXPECT_EQ(t, script.n_sent, c.n_answers);
        if (c.text) ok &= KT_EXPECT_EQ(t, log_count(c.text, m), 1);
        if (!ok) printk(KERN_ERR "case: %s\n", c.what);
    }
    ata_ignore_hpa = saved;
    scripted_port_free(ap);
}

// Choosing and setting a link's transfer mode: the fastest mode of what
// the device, its quirks, its cable and "libata.dma" allow; the device
// is told (unless it chokes on it), read again, and a refusal it would
// make of any mode but its fastest is an error.
KTEST_SUITE(transfer_mode_setting) {
    constexpr u8 SF = ATA_CMD_SET_FEATURES, ID = ATA_CMD_ID_ATA, IDP = ATA_CMD_ID_ATAPI;
    constexpr u16 LBA_IORDY = 1u << 9 | 1u << 11;
    struct {
        const char* what;
        u32 cls;
        const char* model;
        u32 cable;
        int dma;
        unsigned long udma_mask;
        id_answer answers[2];
        int n_answers;
        int rc;
        u8 xfer_mode;
        const char* text;
    } const cases[] = {
        {"fastest", class_ata, "DISK", ATA_CBL_SATA, 7, ~0ul, {{SF}, {ID, 0, 0x0040, 0, LBA_IORDY}}, 2, 0,
         XFER_UDMA_0 + 6, "configured for UDMA/133\n"},
        {"on the DMA blacklist", class_ata, "CRD-8400B", ATA_CBL_SATA, 7, ~0ul, {{SF}, {ID, 0, 0x0040, 0, LBA_IORDY}},
         2, 0, XFER_PIO_0 + 4, "device is on DMA blacklist, disabling DMA\n"},
        {"SET FEATURES skipped", class_ata, "PIONEER DVD-RW  DVR-215", ATA_CBL_SATA, 7, ~0ul,
         {{ID, 0, 0x0040, 0, LBA_IORDY}}, 1, 0, XFER_UDMA_0 + 6, "configured for UDMA/133 (SET_XFERMODE skipped)\n"},
        {"no DMA for disks", class_ata, "DISK", ATA_CBL_SATA, 6, ~0ul, {{SF}, {ID, 0, 0x0040, 0, LBA_IORDY}}, 2, 0,
         XFER_PIO_0 + 4, "configured for PIO4\n"},
        {"packet device keeps DMA", class_atapi, "DRIVE", ATA_CBL_SATA, 6, ~0ul, {{SF}, {IDP, 0, 0x85c0, 0, LBA_IORDY}},
         2, 0, XFER_UDMA_0 + 6, "configured for UDMA/133\n"},
        {"40-wire cable", class_ata, "DISK", ATA_CBL_PATA40, 7, ~0ul, {{SF}, {ID, 0, 0x0040, 0, LBA_IORDY}}, 2, 0,
         XFER_UDMA_0 + 2, "limited to UDMA/33 due to 40-wire cable\n"},
        {"refused, fastest mode", class_ata, "DISK", ATA_CBL_SATA, 7, ~0ul,
         {{SF, AC_ERR_DEV}, {ID, 0, 0x0040, 0, LBA_IORDY}}, 2, 0, XFER_UDMA_0 + 6,
         "configured for UDMA/133 (device error ignored)\n"},
        {"refused, slower mode", class_ata, "DISK", ATA_CBL_SATA, 7, 0x1f,
         {{SF, AC_ERR_DEV}, {ID, 0, 0x0040, 0, LBA_IORDY}}, 2, -EIO, XFER_UDMA_0 + 4,
         "failed to set xfermode (err_mask=0x1)\n"},
    };
    ata_port* ap = scripted_port_new();
    KT_ASSERT(t, ap);
    ap->flags = ATA_FLAG_SATA;
    ap->pio_mask = 0x1f;
    ap->mwdma_mask = 0x7;
    ap->udma_mask = 0x7f;
    ata_link* link = &ap->link;
    ata_device* dev = &link->device[0];
    const int saved_dma = libata_dma_mask;
    for (const auto& c : cases) {
        ata_dev_init(dev);
        dev->class_ = c.cls;
        const id_answer me = {c.cls == class_atapi ? IDP : ID, 0, u16(c.cls == class_atapi ? 0x85c0 : 0x0040), 0,
                              LBA_IORDY};
        fill_identity(dev->id, &me);
        put_id_string(dev->id, 27, 20, c.model);
        dev->quirks = ata_dev_blacklisted(dev);
        dev->udma_mask = c.udma_mask;
        ap->cbl = c.cable;
        libata_dma_mask = c.dma;
        script = {c.answers, c.answers + c.n_answers, {}, {}, 0, c.model};
        const char* m = "transfer_mode_setting: case";
        printk(KERN_INFO "%s\n", m);
        ata_device* failed = nullptr;
        int rc = ata_do_set_mode(link, &failed);
        bool ok = KT_EXPECT_EQ(t, rc, c.rc);
        ok &= KT_EXPECT_EQ(t, dev->xfer_mode, c.xfer_mode);
        ok &= KT_EXPECT_EQ(t, !!(dev->flags & ATA_DFLAG_PIO), c.xfer_mode < XFER_MW_DMA_0);
        ok &= KT_EXPECT_EQ(t, script.n_sent, c.n_answers);
        ok &= KT_EXPECT(t, failed == (rc ? dev : nullptr));
        ok &= KT_EXPECT_EQ(t, log_count(c.text, m), 1);
        if (!ok) printk(KERN_ERR "case: %s\n", c.what);
    }
    libata_dma_mask = saved_dma;
    scripted_port_free(ap);
}

namespace {

// A controller with timings of its own: it cannot do UDMA5 and up, and
// notes the modes it is asked to program.
struct {
    u8 pio, dma;
    int ids;
} timed;
constinit ata_port_ops timed_ops = {
    .qc_prep = [](ata_qc*) {},
    .qc_issue = scripted_issue,
    .qc_fill_rtf = [](ata_qc*) { return true; },
    .mode_filter = [](ata_device*, unsigned long m) { return m & ~(0x60ul << ATA_SHIFT_UDMA); },
    .set_piomode = [](ata_port*, ata_device* d) { timed.pio = d->xfer_mode; },
    .set_dmamode = [](ata_port*, ata_device* d) { timed.dma = d->xfer_mode; },
    .read_id = [](ata_device* d, ata_tf* tf, u16* id) -> u32 {
        timed.ids++;
        const id_answer a = {tf->command, 0, 0x0040, 0, 1u << 9 | 1u << 11};
        fill_identity(id, &a);
        return d->devno ? u32(AC_ERR_DEV) : 0u;
    },
    .error_handler = [](ata_port*) {},
};

}  // namespace

// The controller's part in mode setting: its filter narrows the modes,
// it programs the ones chosen before the device hears of them, and one
// without IORDY gets only the slow PIO modes a device keeps to unpaced;
// its own IDENTIFY replaces the internal command.
KTEST_SUITE(controller_timings) {
    constexpr u8 SF = ATA_CMD_SET_FEATURES, ID = ATA_CMD_ID_ATA;
    constexpr u16 LBA_IORDY = 1u << 9 | 1u << 11;
    ata_port* ap = scripted_port_new();
    KT_ASSERT(t, ap);
    ap->ops = &timed_ops;
    ap->pio_mask = 0x1f;
    ap->mwdma_mask = 0x7;
    ap->udma_mask = 0x7f;
    ap->cbl = ATA_CBL_SATA;
    ata_link* link = &ap->link;
    ata_device* dev = &link->device[0];
    const id_answer me = {ID, 0, 0x0040, 0, LBA_IORDY};
    const id_answer answers[] = {{SF}};
    struct {
        u32 flags;
        u16 w67;
        u8 xfer_mode, programmed_dma, set_to;
        const char* text;
    } const cases[] = {
        {ATA_FLAG_SATA, 0, XFER_UDMA_0 + 4, XFER_UDMA_0 + 4, XFER_UDMA_0 + 4, "configured for UDMA/66\n"},
        {ATA_FLAG_NO_IORDY, 0, XFER_PIO_0 + 1, 0, 0x01, "configured for PIO1\n"},
        {ATA_FLAG_NO_IORDY, 240, XFER_PIO_0 + 2, 0, 0x01, "configured for PIO2\n"},
    };
    for (const auto& c : cases) {
        ata_dev_init(dev);
        dev->class_ = class_ata;
        fill_identity(dev->id, &me);
        dev->id[67] = c.w67;
        ap->flags = c.flags;
        timed = {};
        script = {answers, answers + 1, {}, {}, 0, nullptr};
        const char* m = "controller_timings: case";
        printk(KERN_INFO "%s\n", m);
        ata_device* failed = nullptr;
        KT_EXPECT_EQ(t, ata_do_set_mode(link, &failed), 0);
        KT_EXPECT_EQ(t, dev->xfer_mode, c.xfer_mode);
        KT_EXPECT_EQ(t, timed.pio, c.xfer_mode < XFER_MW_DMA_0 ? c.xfer_mode : u8(XFER_PIO_0 + 4));
        KT_EXPECT_EQ(t, timed.dma, c.programmed_dma);
        // The revalidation's IDENTIFY is the controller's own.
        KT_EXPECT(t, script.n_sent == 1 && script.sent[0] == SF && script.nsect[0] == c.set_to && timed.ids == 1);
        KT_EXPECT_EQ(t, ata_pio_need_iordy(dev), c.flags & ATA_FLAG_NO_IORDY ? 0 : 1);
        KT_EXPECT_EQ(t, log_count(c.text, m), 1);
    }
    // IDENTIFY through the controller alone.
    ap->flags = ATA_FLAG_SATA;
    ata_dev_init(dev);
    dev->class_ = class_ata;
    script = {answers, answers, {}, {}, 0, nullptr};
    timed = {};
    u32 cls = class_ata;
    KT_EXPECT_EQ(t, ata_dev_read_id(dev, &cls, 0, dev->id), 0);
    KT_EXPECT(t, timed.ids == 1 && script.n_sent == 0 && cls == class_ata);
    KT_EXPECT_EQ(t, dev->id[49], LBA_IORDY);
    scripted_port_free(ap);
}

// What the SCSI side's queue command does with a command: a device that is
// not there, a command too long or of a length its group does not have,
// one simulated (READ(12) is no disk command, a flush to a disk without a
// cache has nothing to do) and one sent.
KTEST_SUITE(command_dispatch) {
    constexpr u32 BAD_TARGET = u32(DID_BAD_TARGET) << 16, HOST_ERROR = u32(DID_ERROR) << 16;
    constexpr u32 CHECK = u32(DRIVER_SENSE) << 24 | SAM_STAT_CHECK_CONDITION;
    struct {
        const char* what;
        u32 cls;
        u32 channel, lun;
        u8 cdb[16];
        unsigned len;
        u16 w85;  // write cache on (with word 87 valid)
        dma_data_direction dir;
        u32 result;
        u8 sent;
    } const cases[] = {
        {"LUN 1", class_ata, 0, 1, {TEST_UNIT_READY}, 6, 0, DMA_NONE, BAD_TARGET, 0},
        {"channel 1", class_ata, 1, 0, {TEST_UNIT_READY}, 6, 0, DMA_NONE, BAD_TARGET, 0},
        {"no command bytes", class_ata, 0, 0, {TEST_UNIT_READY}, 0, 0, DMA_NONE, HOST_ERROR, 0},
        {"READ(12) to a disk", class_ata, 0, 0, {0xa8, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 12, 0, DMA_NONE, CHECK, 0},
        {"flush, no cache", class_ata, 0, 0, {SYNCHRONIZE_CACHE}, 10, 0, DMA_NONE, SAM_STAT_GOOD, 0},
        {"flush, write cache on", class_ata, 0, 0, {SYNCHRONIZE_CACHE}, 10, 0x20, DMA_NONE, SAM_STAT_GOOD,
         ATA_CMD_FLUSH},
        {"read of nothing", class_ata, 0, 0, {READ_10, 0, 0, 0, 0, 0, 0, 0, 1}, 10, 0, DMA_FROM_DEVICE, HOST_ERROR,
         0},
        {"packet of a 16-byte group", class_atapi, 0, 0, {READ_16}, 16, 0, DMA_NONE, HOST_ERROR, 0},
        {"empty packet", class_atapi, 0, 0, {TEST_UNIT_READY}, 0, 0, DMA_NONE, HOST_ERROR, 0},
    };
    static const id_answer flush = {ATA_CMD_FLUSH};
    ata_port* ap = scripted_port_new();
    auto* shost = static_cast<scsi_host*>(kzalloc(sizeof(scsi_host) + sizeof(void*), GFP_KERNEL));
    auto* sdev = static_cast<scsi_device*>(kzalloc(sizeof(scsi_device), GFP_KERNEL));
    auto* cmd = static_cast<scsi_command*>(kzalloc(sizeof(scsi_command), GFP_KERNEL));
    auto* sense = static_cast<u8*>(kzalloc(SCSI_SENSE_BUFFERSIZE, GFP_KERNEL));
    KT_ASSERT(t, ap && shost && sdev && cmd && sense);
    *static_cast<ata_port**>(shost_priv(shost)) = ap;
    ap->tdev.power.disable_depth = 1;  // no runtime power management here
    sdev->host = shost;
    ata_device* dev = &ap->link.device[0];
    static int done;
    for (const auto& c : cases) {
        ata_dev_init(dev);
        dev->class_ = c.cls;
        dev->cdb_len = c.cls == class_atapi ? 12 : 16;
        dev->id[83] = 0x4000;
        dev->id[85] = c.w85;
        dev->id[87] = 0x4000;
        sdev->channel = c.channel;
        sdev->lun = c.lun;
        memset(cmd, 0, sizeof(*cmd));
        memset(sense, 0, SCSI_SENSE_BUFFERSIZE);
        u8 cdb[16];
        memcpy(cdb, c.cdb, sizeof cdb);
        cmd->cmnd = cdb;
        cmd->cmd_len = u16(c.len);
        cmd->device = sdev;
        cmd->sense_buffer = sense;
        cmd->sc_data_direction = c.dir;
        cmd->result = 0xdead;
        cmd->scsi_done = [](scsi_command*) { done++; };
        done = 0;
        script = {&flush, &flush + 1, {}, {}, 0, nullptr};
        int rc = ata_scsi_queuecmd(shost, cmd);
        bool ok = KT_EXPECT_EQ(t, rc, 0);
        ok &= KT_EXPECT_EQ(t, done, 1);
        ok &= KT_EXPECT_EQ(t, cmd->result, c.result);
        ok &= KT_EXPECT_EQ(t, script.n_sent, c.sent ? 1 : 0);
        if (c.sent) ok &= KT_EXPECT_EQ(t, script.sent[0], c.sent);
        if (c.result == CHECK) ok &= KT_EXPECT(t, (sense[2] & 0xf) == ILLEGAL_REQUEST && sense[12] == 0x20);
        if (!ok) printk(KERN_ERR "case: %s\n", c.what);
    }
    kfree(sense);
    kfree(cmd);
    kfree(sdev);
    kfree(shost);
    scripted_port_free(ap);
}
