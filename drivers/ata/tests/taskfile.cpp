// Taskfiles and their sense: the read/write builder's choice of NCQ,
// LBA28, LBA48 and geometry addressing (with FUA, the bounds and the
// refusals), the register FIS in both directions, the address read back
// from a result, device classification by signature, and the sense a
// result's status and error registers become.
#include <ulvek/ktest.h>
#include <ulvek/libata.h>
#include <ulvek/libata-sff.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include <ulvek/kernel.h>
#include <ulvek/scatterlist.h>

#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>

#include "tests/kernel/log-count.h"

namespace {

struct fixture {
    ata_port ap;
    spinlock host_lock;
};

ata_device* make_dev(fixture* f, u32 flags) {
    f->ap.lock = &f->host_lock;
    ata_link_init(&f->ap, &f->ap.link, 0);
    ata_device* dev = &f->ap.link.device[0];
    dev->flags = flags;
    dev->class_ = class_ata;
    dev->heads = 16;
    dev->sectors = 63;
    return dev;
}

}  // namespace

KTEST_SUITE(rw_taskfiles) {
    auto* f = static_cast<fixture*>(kzalloc(sizeof(fixture), GFP_KERNEL));
    KT_ASSERT(t, f);
    struct {
        const char* what;
        u32 dflags;
        u64 block;
        u32 n;
        u32 tf_flags;
        u32 tag;
        int rc;
        u8 command, protocol, device, nsect, feature, hob_feature, hob_lbal;
    } const cases[] = {
        {"NCQ read", ATA_DFLAG_LBA | ATA_DFLAG_LBA48 | ATA_DFLAG_NCQ, 0x123456789aull, 0x180, 0, 5, 0,
         ATA_CMD_FPDMA_READ, prot_ncq, 0x40, 5 << 3, 0x80, 0x01, 0x34},
        {"NCQ FUA write", ATA_DFLAG_LBA | ATA_DFLAG_LBA48 | ATA_DFLAG_NCQ, 8, 8, ATA_TFLAG_WRITE | ATA_TFLAG_FUA, 3,
         0, ATA_CMD_FPDMA_WRITE, prot_ncq, 0xc0, 3 << 3, 8, 0, 0},
        {"internal tag is never queued", ATA_DFLAG_LBA | ATA_DFLAG_LBA48 | ATA_DFLAG_NCQ, 8, 8, 0, ATA_TAG_INTERNAL,
         0, ATA_CMD_READ, prot_dma, 0x40, 8, 0, 0, 0},
        {"NCQ off", ATA_DFLAG_LBA | ATA_DFLAG_LBA48 | ATA_DFLAG_NCQ | ATA_DFLAG_NCQ_OFF, 8, 8, 0, 1, 0, ATA_CMD_READ,
         prot_dma, 0x40, 8, 0, 0, 0},
        {"LBA28 with the top nibble", ATA_DFLAG_LBA | ATA_DFLAG_LBA48, 0x0abcdef0, 256, 0, 1, 0, ATA_CMD_READ,
         prot_dma, 0x4a, 0, 0, 0, 0},
        {"past LBA28: LBA48", ATA_DFLAG_LBA | ATA_DFLAG_LBA48, 0x0ffffff0, 0x10, ATA_TFLAG_WRITE, 1, 0,
         ATA_CMD_WRITE_EXT, prot_dma, 0x40, 0x10, 0, 0, 0x0f},
        {"257 sectors: LBA48", ATA_DFLAG_LBA | ATA_DFLAG_LBA48, 0, 257, 0, 1, 0, ATA_CMD_READ_EXT, prot_dma,
         0x40, 1, 0, 0, 0},
        {"FUA write by DMA", ATA_DFLAG_LBA | ATA_DFLAG_LBA48, 0, 1, ATA_TFLAG_WRITE | ATA_TFLAG_FUA, 1, 0,
         ATA_CMD_WRITE_FUA_EXT, prot_dma, 0x40, 1, 0, 0, 0},
        {"FUA read has no command", ATA_DFLAG_LBA | ATA_DFLAG_LBA48, 0, 1, ATA_TFLAG_FUA, 1, -EINVAL},
        {"LBA48 needed but missing", ATA_DFLAG_LBA, 0x10000000, 1, 0, 1, -ERANGE},
        {"past 48 bits", ATA_DFLAG_LBA | ATA_DFLAG_LBA48, 1ull << 48, 1, 0, 1, -ERANGE},
        {"NCQ past 48 bits", ATA_DFLAG_LBA | ATA_DFLAG_LBA48 | ATA_DFLAG_NCQ, (1ull << 48) - 1, 2, 0, 1, -ERANGE},
        // 16 heads, 63 sectors: block 100000 is cylinder 99, head 3, sector 20.
        {"geometry read", 0, 100000, 256, 0, 1, 0, ATA_CMD_READ, prot_dma, 0x03, 0, 0, 0, 0},
        {"geometry PIO write", ATA_DFLAG_PIO, 62, 1, ATA_TFLAG_WRITE, 1, 0, ATA_CMD_PIO_WRITE, prot_pio, 0x00, 1,
         0, 0, 0},
        {"geometry past 28 bits", 0, 0x0ffffff0, 16, 0, 1, -ERANGE},
        {"geometry past 65535 cylinders", 0, 65536ull * 16 * 63, 1, 0, 1, -ERANGE},
        {"PIO single sectors", ATA_DFLAG_LBA | ATA_DFLAG_LBA48 | ATA_DFLAG_PIO, 9, 2, 0, 1, 0, ATA_CMD_PIO_READ,
         prot_pio, 0x40, 2, 0, 0, 0},
    };
    for (const auto& c : cases) {
        ata_device* dev = make_dev(f, c.dflags);
        ata_tf tf;
        ata_tf_init(dev, &tf);
        tf.device = 0;
        int rc = ata_build_rw_tf(&tf, dev, c.block, c.n, c.tf_flags, c.tag);
        if (!KT_EXPECT_EQ(t, rc, c.rc) || rc) continue;
        if (!KT_EXPECT(t, tf.command == c.command && tf.protocol == c.protocol && tf.device == c.device &&
                              tf.nsect == c.nsect && tf.feature == c.feature && tf.hob_feature == c.hob_feature &&
                              tf.hob_lbal == c.hob_lbal))
            printk(KERN_INFO "%s: cmd %02x prot %u dev %02x nsect %02x feat %02x/%02x hob_lbal %02x\n", c.what,
                   tf.command, tf.protocol, tf.device, tf.nsect, tf.feature, tf.hob_feature, tf.hob_lbal);
        // The FIS carries the same registers, and the block reads back.
        u8 fis[20];
        ata_tf_to_fis(&tf, 0, 1, fis);
        ata_tf back = tf;
        memset(&back.feature, 0, 11);
        ata_tf_from_fis(fis, &back);
        KT_EXPECT(t, fis[0] == 0x27 && fis[1] == 0x80 && back.command == tf.command && back.lbal == tf.lbal &&
                         back.hob_lbah == tf.hob_lbah && back.nsect == tf.nsect);
        if (tf.protocol != prot_ncq) KT_EXPECT_EQ(t, ata_tf_read_block(&tf, dev), c.block);
        if (!(c.dflags & ATA_DFLAG_LBA) && c.block == 100000)
            KT_EXPECT(t, tf.lbal == 20 && tf.lbam == 99 && tf.lbah == 0);
    }
    // A controller that moves 48-bit commands only by PIO: those go as PIO
    // (multiple when the disk has a block count), 28-bit ones by DMA.
    struct {
        u64 block;
        u32 multi;
        u8 command, protocol;
    } const pio48[] = {
        {0x10000000, 0, ATA_CMD_PIO_READ_EXT, prot_pio},
        {0x10000000, 16, ATA_CMD_READ_MULTI_EXT, prot_pio},
        {0x100, 0, ATA_CMD_READ, prot_dma},
    };
    for (const auto& c : pio48) {
        ata_device* dev = make_dev(f, ATA_DFLAG_LBA | ATA_DFLAG_LBA48);
        f->ap.flags = ATA_FLAG_PIO_LBA48;
        dev->multi_count = c.multi;
        ata_tf tf;
        ata_tf_init(dev, &tf);
        KT_EXPECT_EQ(t, ata_build_rw_tf(&tf, dev, c.block, 8, 0, 1), 0);
        KT_EXPECT(t, tf.command == c.command && tf.protocol == c.protocol);
    }
    kfree(f);
}

namespace {
u32 finished;  // tags whose completion ran
void note_finish(ata_qc* qc) { finished |= 1u << qc->tag; }
}  // namespace

// Completing by the mask of commands still in flight: those that left it
// finish, a failed one belongs to the error handler and is skipped, and a
// mask that gains a command is refused. A fresh command's result reads as
// a ready device; a SLEEP that went through marks the device asleep.
KTEST_SUITE(mask_completion) {
    auto* f = static_cast<fixture*>(kzalloc(sizeof(fixture), GFP_KERNEL));
    KT_ASSERT(t, f);
    ata_device* dev = make_dev(f, ATA_DFLAG_LBA | ATA_DFLAG_LBA48 | ATA_DFLAG_NCQ);
    ata_port* ap = &f->ap;
    for (u32 tag = 0; tag < 4; tag++) {
        ata_qc* qc = ata_qc_new_init(dev, tag);
        KT_ASSERT(t, qc);
        KT_EXPECT_EQ(t, qc->result_tf.command, u8(ATA_DRDY));
        qc->tf.protocol = prot_ncq;
        qc->complete_fn = note_finish;
        qc->flags |= ATA_QCFLAG_ACTIVE;
    }
    ap->link.sactive = ap->qc_active = 0xf;
    ap->nr_active_links = 1;
    __ata_qc_from_tag(ap, 3)->flags |= ATA_QCFLAG_FAILED;
    const char* m = "mask_completion: start";
    printk(KERN_INFO "%s\n", m);
    f->ap.print_id = 3;
    ap->qc_active = 0x1;
    KT_EXPECT_EQ(t, ata_qc_complete_multiple(ap, 0x3), -EINVAL);
    KT_EXPECT_EQ(t, log_count("ata3: illegal qc_active transition (00000001->00000003)\n", m), 1);
    KT_EXPECT_EQ(t, finished, 0u);
    ap->qc_active = 0xf;
    KT_EXPECT_EQ(t, ata_qc_complete_multiple(ap, 0x5), 1);
    KT_EXPECT_EQ(t, finished, 0x2u);
    KT_EXPECT(t, ap->qc_active == 0xd && ap->link.sactive == 0xd && ap->nr_active_links == 1);
    // SLEEP through an ordinary completion.
    ata_qc* qc = __ata_qc_from_tag(ap, 0);
    qc->tf.protocol = prot_nodata;
    qc->tf.command = ATA_CMD_SLEEP;
    ap->link.active_tag = 0;
    ap->qc_active = 0x1;
    ap->link.sactive = 0;
    ap->nr_active_links = 1;
    ata_qc_complete(qc);
    KT_EXPECT(t, (finished & 1) && (dev->flags & ATA_DFLAG_SLEEPING));
    kfree(f);
}

KTEST_SUITE(signatures_and_sense) {
    struct {
        u8 lbam, lbah;
        u32 cls;
    } const sigs[] = {{0, 0, class_ata},   {0x14, 0xeb, class_atapi}, {0x69, 0x96, class_pmp},
                      {0x3c, 0xc3, class_semb}, {0xcd, 0xab, class_zac}, {0xff, 0xff, class_unknown}};
    for (const auto& s : sigs) {
        ata_tf tf = {};
        tf.lbam = s.lbam;
        tf.lbah = s.lbah;
        KT_EXPECT_EQ(t, ata_dev_classify(&tf), s.cls);
    }
    struct {
        u8 stat, err;
        u8 sk, asc, ascq;
    } const senses[] = {
        {0x51, ATA_UNC, 0x3, 0x11, 0x04},               // medium error, unrecovered read
        {0x51, ATA_IDNF, 0x5, 0x21, 0x00},              // LBA out of range
        {0x51, ATA_ICRC | ATA_ABORTED, 0xb, 0x47, 0x00},  // interface CRC
        {0x51, ATA_ABORTED, 0xb, 0x00, 0x00},           // no row and no status bit: aborted
        {0x51, ATA_ICRC | ATA_UNC | ATA_IDNF, 0xb, 0x00, 0x00},  // the first rows win
        {0x51, ATA_UNC | ATA_MC | ATA_AMNF, 0x4, 0x00, 0x00},
        {0x51, ATA_UNC | ATA_ABORTED, 0x3, 0x11, 0x04},
        {0x51, ATA_MCR | ATA_AMNF, 0x2, 0x04, 0x00},
        {0x51, ATA_AMNF, 0x3, 0x13, 0x00},
        {0x51, ATA_TRK0NF, 0x4, 0x00, 0x00},
        {0x51, ATA_MCR, 0x2, 0x04, 0x00},
        {0x51, ATA_MC, 0x6, 0x28, 0x00},                // medium changed
        {0x51, ATA_ICRC, 0x3, 0x11, 0x04},
        {0x71, 0x00, 0x4, 0x44, 0x00},                  // device fault
        {0xd0, ATA_UNC, 0xb, 0x47, 0x00},               // busy: the error register means nothing
        {0x59, 0x00, 0xb, 0x47, 0x00},                  // data request left set
        {0x55, 0x00, 0x1, 0x11, 0x00},                  // corrected
    };
    for (const auto& s : senses) {
        u8 sk = 0, asc = 0, ascq = 0;
        ata_to_sense_error(s.stat, s.err, &sk, &asc, &ascq);
        KT_EXPECT(t, sk == s.sk && asc == s.asc && ascq == s.ascq);
    }
    KT_EXPECT_STREQ(t, ata_mode_string(0x7fu << ATA_SHIFT_UDMA | 0x1f), "UDMA/133");
    KT_EXPECT_STREQ(t, ata_mode_string(0x1f), "PIO4");
    KT_EXPECT_STREQ(t, ata_mode_string(0), "<n/a>");
}

namespace {

struct xlat_bed {
    ata_port ap;
    spinlock host_lock;
    u8 cdb[16];
    u8 sense[SCSI_SENSE_BUFFERSIZE];
    scsi_command* cmd;
    scsi_device* sdev;
};

xlat_bed* bed_new() {
    auto* b = static_cast<xlat_bed*>(kzalloc(sizeof(xlat_bed), GFP_KERNEL));
    if (!b) return nullptr;
    b->cmd = static_cast<scsi_command*>(kzalloc(sizeof(scsi_command), GFP_KERNEL));
    b->sdev = static_cast<scsi_device*>(kzalloc(sizeof(scsi_device), GFP_KERNEL));
    if (!b->cmd || !b->sdev) {
        kfree(b->cmd);
        kfree(b);
        return nullptr;
    }
    static constexpr ata_port_ops no_ops = {};
    b->ap.ops = &no_ops;
    b->ap.lock = &b->host_lock;
    ata_link_init(&b->ap, &b->ap.link, 0);
    b->ap.link.device[0].class_ = class_ata;
    return b;
}

void bed_free(xlat_bed* b) {
    kfree(b->sdev);
    kfree(b->cmd);
    kfree(b);
}

// A fresh command carrying cdb.
scsi_command* prep_cmd(xlat_bed* b, const u8* cdb, unsigned len, dma_data_direction dir, u32 buflen) {
    scsi_command* cmd = b->cmd;
    memset(cmd, 0, sizeof(*cmd));
    memset(b->sense, 0, sizeof(b->sense));
    memcpy(b->cdb, cdb, len);
    cmd->cmnd = b->cdb;
    cmd->cmd_len = u16(len);
    cmd->device = b->sdev;
    cmd->sense_buffer = b->sense;
    cmd->sc_data_direction = dir;
    cmd->sdb.length = buflen;
    return cmd;
}

// Runs one translation of cdb on a fresh command; the sense key and ASC it
// answered with land in *sk and *asc (0 when it built a taskfile).
int run_xlat(xlat_bed* b, ata_qc* qc, int (*xlat)(ata_qc*), u32 dflags, const u8* cdb, unsigned len,
             dma_data_direction dir, u32 buflen, u8* sk, u8* asc) {
    ata_device* dev = &b->ap.link.device[0];
    dev->flags = dflags;
    scsi_command* cmd = prep_cmd(b, cdb, len, dir, buflen);
    *qc = {};
    qc->ap = &b->ap;
    qc->dev = dev;
    qc->scsicmd = cmd;
    ata_tf_init(dev, &qc->tf);
    int rc = xlat(qc);
    *sk = rc ? b->sense[2] & 0xf : 0;
    *asc = rc ? b->sense[12] : 0;
    return rc;
}

}  // namespace

// The disk commands' translations: what becomes which ATA command, and what
// is refused with which sense before it reaches the device.
KTEST_SUITE(disk_translations) {
    xlat_bed* b = bed_new();
    KT_ASSERT(t, b);
    ata_device* dev = &b->ap.link.device[0];
    dev->n_sectors = 1 << 20;
    dev->dma_mode = 0x46;  // UDMA/100
    dev->multi_count = 16;
    b->sdev->sector_size = 512;
    constexpr u32 lba = ATA_DFLAG_LBA | ATA_DFLAG_LBA48;
    constexpr u8 ATA16 = 0x85;
    struct {
        const char* what;
        int (*xlat)(ata_qc*);
        u8 cdb[16];
        unsigned len;
        dma_data_direction dir;
        u32 buflen;
        int rc;
        u8 sk, asc;     // refusals
        u8 command;     // built taskfiles
        u8 protocol;
    } const cases[] = {
        {"READ(10) cut to 6 bytes", ata_scsi_rw_xlat, {0x28, 0, 0, 0, 0, 8, 0, 0, 1}, 6, DMA_FROM_DEVICE, 512, 1,
         0x5, 0x24},
        {"READ(16) cut to 10 bytes", ata_scsi_rw_xlat, {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 8}, 10, DMA_FROM_DEVICE, 512, 1,
         0x5, 0x24},
        {"START spins up by a verify", ata_scsi_start_stop_xlat, {0x1b, 0, 0, 0, 0x01}, 6, DMA_NONE, 0, 0, 0, 0,
         ATA_CMD_VERIFY, prot_nodata},
        {"STOP", ata_scsi_start_stop_xlat, {0x1b, 0, 0, 0, 0x00}, 6, DMA_NONE, 0, 0, 0, 0, ATA_CMD_STANDBYNOW1,
         prot_nodata},
        {"START STOP cut to 4 bytes", ata_scsi_start_stop_xlat, {0x1b, 0, 0, 0, 0x01}, 4, DMA_NONE, 0, 1, 0x5, 0x24},
        {"START STOP with eject", ata_scsi_start_stop_xlat, {0x1b, 0, 0, 0, 0x02}, 6, DMA_NONE, 0, 1, 0x5, 0x24},
        // ATA PASS-THROUGH(16): byte 1 holds multiple count and protocol,
        // byte 2 the direction, byte 14 the command.
        {"pass-through UDMA out protocol", ata_scsi_pass_thru, {ATA16, 11 << 1, 0x0e, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xc8},
         16, DMA_FROM_DEVICE, 512, 0, 0, 0, 0xc8, prot_dma},
        {"pass-through FPDMA protocol", ata_scsi_pass_thru, {ATA16, 12 << 1, 0x0e, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x60},
         16, DMA_FROM_DEVICE, 512, 1, 0x5, 0x24},
        {"READ MULTIPLE, other count only warned", ata_scsi_pass_thru,
         {ATA16, 3 << 5 | 4 << 1, 0x0e, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0xc4}, 16, DMA_FROM_DEVICE, 4096, 0, 0, 0,
         0xc4, prot_pio},
        {"multiple count on READ SECTORS", ata_scsi_pass_thru,
         {ATA16, 1 << 5 | 4 << 1, 0x0e, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x20}, 16, DMA_FROM_DEVICE, 1024, 1, 0x5,
         0x24},
        {"SET FEATURES transfer mode", ata_scsi_pass_thru, {ATA16, 3 << 1, 0x20, 0, 0x03, 0, 0x46, 0, 0, 0, 0, 0, 0, 0, 0xef},
         16, DMA_NONE, 0, 1, 0x5, 0x24},
        {"trusted receive refused", ata_scsi_pass_thru, {ATA16, 3 << 1, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x5e}, 16,
         DMA_NONE, 0, 1, 0x5, 0x24},
    };
    for (const auto& c : cases) {
        unsigned before = t->failures;
        ata_qc qc;
        u8 sk, asc;
        int rc = run_xlat(b, &qc, c.xlat, lba, c.cdb, c.len, c.dir, c.buflen, &sk, &asc);
        KT_EXPECT_EQ(t, rc, c.rc);
        if (rc) KT_EXPECT(t, sk == c.sk && asc == c.asc && b->cmd->result);
        else KT_EXPECT(t, qc.tf.command == c.command && qc.tf.protocol == c.protocol);
        if (c.xlat == ata_scsi_start_stop_xlat && !rc && c.command == ATA_CMD_VERIFY)
            KT_EXPECT(t, qc.tf.nsect == 1 && qc.tf.lbal == 0 && (qc.tf.device & ATA_LBA) && (qc.tf.flags & ATA_TFLAG_LBA));
        if (t->failures != before) printk(KERN_ERR "translation case: %s (rc %d sense %x/%02x)\n", c.what, rc, sk, asc);
    }
    // A multiple command needs the device's multiple mode set.
    ata_qc mq;
    u8 msk, masc;
    const u8 rm[16] = {ATA16, 4 << 1, 0x0e, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0xc4};
    dev->multi_count = 0;
    KT_EXPECT(t, run_xlat(b, &mq, ata_scsi_pass_thru, lba, rm, 16, DMA_FROM_DEVICE, 4096, &msk, &masc) == 1 &&
                     msk == 0x5 && masc == 0x24);
    dev->multi_count = 16;
    // DMA through pass-through and TRIM need a device given a DMA mode; one
    // set to PIO has none (0xff).
    const u8 dma_rd[16] = {ATA16, 6 << 1, 0x0e, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xc8};
    const u8 unmap[16] = {0x93, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8};
    dev->dma_mode = 0xff;
    KT_EXPECT(t, run_xlat(b, &mq, ata_scsi_pass_thru, lba, dma_rd, 16, DMA_FROM_DEVICE, 512, &msk, &masc) == 1 &&
                     msk == 0x5 && masc == 0x24);
    KT_EXPECT(t, run_xlat(b, &mq, ata_scsi_write_same_xlat, lba, unmap, 16, DMA_TO_DEVICE, 512, &msk, &masc) == 1 &&
                     msk == 0x5 && masc == 0x24);
    dev->dma_mode = 0x46;
    // A failed read's sense carries the block the result registers name,
    // whatever the error.
    {
        ata_qc fq;
        u8 fsk, fasc;
        const u8 rd[10] = {0x28, 0, 0, 0, 0x10, 0, 0, 0, 8, 0};
        KT_EXPECT_EQ(t, run_xlat(b, &fq, ata_scsi_rw_xlat, lba, rd, 10, DMA_FROM_DEVICE, 4096, &fsk, &fasc), 0);
        fq.err_mask = AC_ERR_DEV;
        fq.result_tf.flags = ATA_TFLAG_LBA | ATA_TFLAG_LBA48;
        fq.result_tf.command = 0x51;
        fq.result_tf.feature = ATA_ABORTED;
        fq.result_tf.device = ATA_LBA;
        fq.result_tf.lbal = 0x14;
        fq.result_tf.lbam = 0x10;
        ata_gen_ata_sense(&fq);
        const u8* sb = b->sense;
        KT_EXPECT(t, sb[0] == 0x72 && (sb[1] & 0xf) == 0x0b && sb[7] == 12 && sb[8] == 0 && sb[9] == 10 &&
                         (sb[10] & 0x80) && sb[18] == 0x10 && sb[19] == 0x14);
    }
    // A STOP while the system powers off leaves the disk spinning on a port
    // that asks for it, and only then.
    static const u8 stop[6] = {0x1b, 0, 0, 0, 0, 0};
    ata_qc qc;
    u8 sk, asc;
    int saved = system_state;
    b->ap.flags = ATA_FLAG_KEEP_SPIN_AT_POWEROFF;
    system_state = SYSTEM_POWER_OFF;
    int rc_keep = run_xlat(b, &qc, ata_scsi_start_stop_xlat, lba, stop, 6, DMA_NONE, 0, &sk, &asc);
    b->ap.flags = 0;
    int rc_plain = run_xlat(b, &qc, ata_scsi_start_stop_xlat, lba, stop, 6, DMA_NONE, 0, &sk, &asc);
    system_state = saved;
    KT_EXPECT(t, rc_keep == 1 && b->cmd->result == SAM_STAT_GOOD);
    KT_EXPECT(t, rc_plain == 0 && qc.tf.command == ATA_CMD_STANDBYNOW1);
    bed_free(b);
}

namespace {

// Puts IDENTIFY text the way a drive stores it: high byte first.
void put_id_text(u16* id, unsigned word, const char* s, unsigned len) {
    for (unsigned i = 0; i < len; i += 2) id[word + i / 2] = u16(u8(s[i]) << 8 | u8(s[i + 1]));
}

// One simulated command into a 4 KiB data buffer; returns its result word.
u32 run_sim(xlat_bed* b, const u8* cdb, unsigned len, u8* data, u8* sk, u8* asc) {
    scsi_command* cmd = prep_cmd(b, cdb, len, DMA_FROM_DEVICE, 4096);
    static scatterlist sg;
    memset(data, 0xa5, 4096);
    sg_init_one(&sg, data, 4096);
    cmd->sdb.table.first = &sg;
    cmd->sdb.table.used = 1;
    bool answered = ata_scsi_simulate(&b->ap.link.device[0], cmd);
    *sk = b->sense[2] & 0xf;
    *asc = b->sense[12];
    return answered ? cmd->result : 0xdead;
}

}  // namespace

// What the host answers from the IDENTIFY data alone: the refusals, the
// product revision's fallbacks, the mode data's layout, capacities of
// large and 4 KiB-sector disks and the ATA information page.
KTEST_SUITE(simulated_commands) {
    xlat_bed* b = bed_new();
    auto* data = static_cast<u8*>(kzalloc(4096, GFP_KERNEL));
    KT_ASSERT(t, b && data);
    ata_device* dev = &b->ap.link.device[0];
    dev->flags = ATA_DFLAG_LBA | ATA_DFLAG_LBA48;
    dev->n_sectors = 1ull << 32;
    u16* id = dev->id;
    put_id_text(id, 27, "Model X                                 ", 40);
    put_id_text(id, 23, "AB12    ", 8);
    constexpr u32 CHECK = (DRIVER_SENSE << 24) | SAM_STAT_CHECK_CONDITION;
    u8 sk, asc;
    struct {
        const char* what;
        u8 cdb[16];
        unsigned len;
        u32 result;
        u8 asc;
    } const refusals[] = {
        {"INQUIRY page 0x81", {0x12, 0x01, 0x81, 0, 0xff}, 6, CHECK, 0x24},
        {"INQUIRY with CmdDt", {0x12, 0x02, 0x00, 0, 0xff}, 6, CHECK, 0x24},
        {"MODE SENSE saved values", {0x1a, 0, 0xc8, 0, 0xff}, 6, CHECK, 0x39},
        {"MODE SENSE subpage 0xff", {0x1a, 0, 0x08, 0xff, 0xff}, 6, SAM_STAT_GOOD, 0},
        {"MODE SENSE subpage 1", {0x1a, 0, 0x08, 0x01, 0xff}, 6, CHECK, 0x24},
        {"SERVICE ACTION IN 0x11", {0x9e, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32}, 16, CHECK, 0x24},
        {"FORMAT UNIT", {0x04}, 6, CHECK, 0x24},
        {"SEND DIAGNOSTIC self-test", {0x1d, 0x04}, 6, SAM_STAT_GOOD, 0},
        {"SEND DIAGNOSTIC with a list", {0x1d, 0x10, 0, 0, 4}, 6, CHECK, 0x24},
        {"REQUEST SENSE", {0x03, 0, 0, 0, 18}, 6, DRIVER_SENSE << 24, 0},
    };
    for (const auto& c : refusals) {
        u32 result = run_sim(b, c.cdb, c.len, data, &sk, &asc);
        if (!KT_EXPECT(t, result == c.result && (result == SAM_STAT_GOOD || asc == c.asc)))
            printk(KERN_ERR "simulated case: %s (result %x asc %02x)\n", c.what, result, asc);
    }
    // Standard INQUIRY: the revision from the firmware's first half when
    // its second is blank, "n/a " without one; the version descriptors.
    static const u8 inq[6] = {0x12, 0, 0, 0, 96};
    KT_EXPECT(t, run_sim(b, inq, 6, data, &sk, &asc) == SAM_STAT_GOOD && !memcmp(&data[32], "AB12", 4) &&
                     !memcmp(&data[16], "Model X         ", 16) && get_be16(&data[58]) == 0x0060 &&
                     get_be16(&data[62]) == 0x0260);
    put_id_text(id, 23, "        ", 8);
    KT_EXPECT(t, run_sim(b, inq, 6, data, &sk, &asc) == SAM_STAT_GOOD && !memcmp(&data[32], "n/a ", 4));
    // Every mode page with a block descriptor: 8 + 8 + 44 bytes.
    static const u8 ms10[10] = {0x5a, 0, 0x3f, 0, 0, 0, 0, 0x10, 0};
    KT_EXPECT(t, run_sim(b, ms10, 10, data, &sk, &asc) == SAM_STAT_GOOD && get_be16(data) == 58 && data[7] == 8 &&
                     get_be16(&data[14]) == 0x0200 && data[16] == 0x01 && data[28] == 0x08 && data[48] == 0x0a);
    // Changeable values: only WCE in the caching page.
    static const u8 ms6ch[6] = {0x1a, 0x08, 0x7f, 0, 0xff};
    KT_EXPECT(t, run_sim(b, ms6ch, 6, data, &sk, &asc) == SAM_STAT_GOOD && data[0] == 3 + 44 &&
                     data[4] == 0x01 && data[6] == 0 && data[16 + 2] == 0x04 && data[16 + 12] == 0 &&
                     data[36] == 0x0a && data[38] == 0 && data[44] == 0);
    // 2^32 sectors: READ CAPACITY(10) says "too big", (16) the last block;
    // a 4 KiB-physical disk says so in (16) and in the block limits.
    id[106] = 0x6003;
    static const u8 rc10[10] = {0x25};
    static const u8 rc16[16] = {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32};
    static const u8 vpd_b0[6] = {0x12, 0x01, 0xb0, 0, 0xff};
    KT_EXPECT(t, run_sim(b, rc10, 10, data, &sk, &asc) == SAM_STAT_GOOD && get_be32(data) == 0xffffffff &&
                     get_be32(&data[4]) == 512);
    KT_EXPECT(t, run_sim(b, rc16, 16, data, &sk, &asc) == SAM_STAT_GOOD && get_be64(data) == 0xffffffffull &&
                     data[13] == 3);
    KT_EXPECT(t, run_sim(b, vpd_b0, 6, data, &sk, &asc) == SAM_STAT_GOOD && get_be16(&data[6]) == 8);
    // 4 KiB logical sectors (words 117-118 count 16-bit words).
    id[106] = 0x5000;
    id[117] = 2048;
    KT_EXPECT(t, run_sim(b, rc10, 10, data, &sk, &asc) == SAM_STAT_GOOD && get_be32(&data[4]) == 4096);
    // The pages listed, and the ATA information page with the IDENTIFY data.
    static const u8 vpd_00[6] = {0x12, 0x01, 0x00, 0, 0xff};
    static const u8 vpd_89[6] = {0x12, 0x01, 0x89, 0x02, 0x40};
    KT_EXPECT(t, run_sim(b, vpd_00, 6, data, &sk, &asc) == SAM_STAT_GOOD && data[3] == 7 && data[7] == 0x89);
    KT_EXPECT(t, run_sim(b, vpd_89, 6, data, &sk, &asc) == SAM_STAT_GOOD && get_be16(&data[2]) == 0x238 &&
                     data[36] == 0x34 && data[56] == 0xec && !memcmp(&data[60], id, 512));
    kfree(data);
    bed_free(b);
}

// The autopsy of one failed command on a disk's link: the errors its
// result registers mean, whether it is worth another try, and what the
// link or the device needs next.
KTEST_SUITE(failed_command_autopsy) {
    auto* f = static_cast<fixture*>(kzalloc(sizeof(fixture), GFP_KERNEL));
    KT_ASSERT(t, f);
    static constexpr ata_port_ops no_ops = {};
    struct {
        const char* what;
        u8 stat, err;
        bool io;
        u32 err_mask;
        bool retry;
        u32 link_action, dev_action;
        u32 cls = class_ata;
        u32 pflags = 0;
    } const cases[] = {
        {"unreadable sector", 0x51, ATA_UNC, true, AC_ERR_DEV | AC_ERR_MEDIA, false, 0, act_revalidate},
        {"aborted read", 0x51, ATA_ABORTED, true, AC_ERR_DEV, true, 0, act_revalidate},
        {"pass-through refused", 0x51, ATA_ABORTED, false, AC_ERR_DEV, false, 0, 0},
        {"pass-through past the end", 0x51, ATA_IDNF | ATA_ABORTED, false, AC_ERR_DEV | AC_ERR_INVALID, false, 0,
         act_revalidate},
        {"busy", 0xd0, ATA_UNC, true, AC_ERR_HSM, true, act_reset, 0},
        {"interface CRC", 0x51, ATA_ICRC | ATA_ABORTED, true, AC_ERR_ATA_BUS, true, act_reset, act_revalidate},
        // A packet device's error register holds the sense key (here
        // ILLEGAL REQUEST), not a disk's error bits.
        {"packet command, port frozen", 0x51, 0x50, false, AC_ERR_DEV, false, act_reset, 0, class_atapi,
         ATA_PFLAG_FROZEN},
    };
    for (const auto& c : cases) {
        memset(&f->ap, 0, sizeof(f->ap));
        f->ap.ops = &no_ops;
        f->ap.pflags = c.pflags;
        ata_device* dev = make_dev(f, ATA_DFLAG_LBA | ATA_DFLAG_LBA48);
        dev->class_ = c.cls;
        ata_qc* qc = &f->ap.qcmd[3];
        qc->ap = &f->ap;
        qc->dev = dev;
        qc->tag = 3;
        qc->flags = ATA_QCFLAG_FAILED | (c.io ? u32(ATA_QCFLAG_IO) : 0u);
        qc->result_tf.command = c.stat;
        qc->result_tf.feature = c.err;
        ata_eh_autopsy(&f->ap);
        const ata_ehi* ehi = &f->ap.link.eh_context.i;
        if (!KT_EXPECT(t, qc->err_mask == c.err_mask && !!(qc->flags & ATA_QCFLAG_RETRY) == c.retry &&
                              (ehi->action & (act_reset | act_revalidate)) == c.link_action &&
                              ehi->dev_action[0] == c.dev_action && ehi->dev == dev))
            printk(KERN_ERR "autopsy case: %s (Emask 0x%x retry %d action 0x%x/0x%x)\n", c.what, qc->err_mask,
                   !!(qc->flags & ATA_QCFLAG_RETRY), ehi->action, ehi->dev_action[0]);
    }
    kfree(f);
}

// Packet commands: the byte count the device is told (capped at 63 KiB,
// rounded up to even), the protocol by data, length and the device's flags
// and quirks, the DMA and DMADIR feature bits, and the command copied and
// padded whole.
KTEST_SUITE(packet_taskfiles) {
    auto* f = static_cast<fixture*>(kzalloc(sizeof(fixture), GFP_KERNEL));
    auto* cmd = static_cast<scsi_command*>(kzalloc(sizeof(scsi_command), GFP_KERNEL));
    KT_ASSERT(t, f && cmd);
    static constexpr ata_port_ops no_ops = {};
    f->ap.ops = &no_ops;
    u8 cdb[16] = {0x28, 0, 0, 0, 0x10, 0, 0, 0, 2, 0};
    cmd->cmnd = cdb;
    cmd->cmd_len = 10;
    struct {
        const char* what;
        u32 dflags;
        u32 quirks;
        dma_data_direction dir;
        u32 len;
        u8 protocol, feature, lbam, lbah;
        bool write;
    } const cases[] = {
        {"65535 bytes: told 64512", 0, quirk_atapi_mod16_dma, DMA_FROM_DEVICE, 65535, prot_atapi_dma, 0x01, 0x00,
         0xfc, false},
        {"1001 bytes: told 1002", 0, quirk_atapi_mod16_dma, DMA_FROM_DEVICE, 1001, prot_atapi_dma, 0x01, 0xea,
         0x03, false},
        // Lengths that are not a multiple of 16 go by PIO unless the drive
        // is known to take them by DMA.
        {"36 bytes: PIO", 0, 0, DMA_FROM_DEVICE, 36, prot_atapi_pio, 0x00, 36, 0x00, false},
        {"2048 bytes: DMA", 0, 0, DMA_FROM_DEVICE, 2048, prot_atapi_dma, 0x01, 0x00, 0x08, false},
        {"no data", 0, 0, DMA_NONE, 0, prot_atapi_nodata, 0x00, 0x00, 0x00, false},
        {"PIO device", ATA_DFLAG_PIO, 0, DMA_FROM_DEVICE, 4096, prot_atapi_pio, 0x00, 0x00, 0x10, false},
        {"DMADIR on reads", ATA_DFLAG_DMADIR, 0, DMA_FROM_DEVICE, 2048, prot_atapi_dma, 0x05, 0x00, 0x08, false},
        {"DMADIR not on writes", ATA_DFLAG_DMADIR, 0, DMA_TO_DEVICE, 2048, prot_atapi_dma, 0x01, 0x00, 0x08, true},
    };
    for (const auto& c : cases) {
        unsigned before = t->failures;
        ata_device* dev = make_dev(f, c.dflags);
        dev->class_ = class_atapi;
        dev->cdb_len = 16;
        dev->quirks = c.quirks;
        ata_qc qc = {};
        qc.ap = &f->ap;
        qc.dev = dev;
        qc.scsicmd = cmd;
        memset(qc.cdb, 0xee, sizeof(qc.cdb));
        cmd->sc_data_direction = c.dir;
        cmd->sdb.length = c.len;
        ata_tf_init(dev, &qc.tf);
        KT_EXPECT_EQ(t, atapi_xlat(&qc), 0);
        KT_EXPECT(t, qc.tf.command == ATA_CMD_PACKET && qc.tf.protocol == c.protocol && qc.tf.feature == c.feature);
        KT_EXPECT(t, qc.tf.lbam == c.lbam && qc.tf.lbah == c.lbah);
        KT_EXPECT_EQ(t, !!(qc.tf.flags & ATA_TFLAG_WRITE), c.write);
        KT_EXPECT(t, !memcmp(qc.cdb, cdb, 10) && qc.cdb[10] == 0 && qc.cdb[15] == 0);
        if (t->failures != before) printk(KERN_ERR "packet case: %s\n", c.what);
    }
    kfree(cmd);
    kfree(f);
}

namespace {

// IDENTIFY strings: two characters a word, the first in the high byte,
// padded with blanks.
void put_id_string(u16* id, unsigned word, unsigned words, const char* s) {
    size_t n = strlen(s);
    for (unsigned i = 0; i < words * 2; ++i) {
        u8 c = i < n ? u8(s[i]) : u8(' ');
        if (i % 2) id[word + i / 2] |= c;
        else id[word + i / 2] = u16(c << 8);
    }
}

}  // namespace

KTEST_SUITE(device_quirk_table) {
    static const struct {
        const char *model, *rev;
        u32 want;
    } cases[] = {
        {"WDC AC11000H", "ANY", quirk_nodma},
        {"WDC AC32100H", "24.09P07", quirk_nodma},
        {"WDC AC32100H", "24.09P08", 0},
        {"CRD-8482B", "1.0", quirk_nodma},
        {"Maxtor 6Y080L0", "BANC1G10", quirk_noncq},
        {"ST31500341AS", "SD17", quirk_noncq | quirk_firmware_warn},
        {"Config  Disk", "1", quirk_disable},
        // A row of no quirks keeps these out of the broader rows below it.
        {"INTEL SSDSC2MH120A2", "K4013", 0},
        {"INTEL SSDSA2CW160G3", "4PC10362", quirk_zero_after_trim},
        {"Micron_M550_MTFDDAK", "MU01", quirk_no_ncq_trim | quirk_zero_after_trim},
        {"Micron_M550_MTFDDAK", "MU02", quirk_zero_after_trim},
        // A revision pattern longer than the 8-character field never matches.
        {"WDC WD3200JD-00KLB0", "WD-WCAMR", quirk_wd_broken_lpm},
        {"ST100FM0012", "0001", quirk_zero_after_trim},
        {"TSSTcorp CDDVDW SH-S202N", "SB01", quirk_ivb},
        {"Some Disk", "1.0", 0},
    };
    static fixture f;
    for (const auto& c : cases) {
        memset(&f, 0, sizeof f);
        ata_device* dev = make_dev(&f, 0);
        memset(dev->id, 0, sizeof dev->id);
        put_id_string(dev->id, 27, 20, c.model);
        put_id_string(dev->id, 23, 4, c.rev);
        u32 got = ata_dev_blacklisted(dev);
        if (got != c.want) pr_info("quirks of %s %s: %#x, want %#x\n", c.model, c.rev, got, c.want);
        KT_EXPECT_EQ(t, got, c.want);
    }
}

// The bus-master engine's region table: pieces never cross a 64 KiB
// boundary, a whole 64 KiB piece is written as length 0 (or as two halves
// for engines that cannot take 0), the last entry ends the table, and a
// list the table cannot hold fails the command instead of overrunning it.
KTEST_SUITE(bmdma_region_table) {
    struct piece {
        u32 addr, flags_len;
    };
    struct {
        const char* what;
        bool dumb;
        u32 addr[2], len[2];
        unsigned n_pieces;
        piece want[5];
    } const cases[] = {
        {"128 KiB at a 64 KiB boundary", false, {0x10000, 0}, {0x20000, 0}, 2,
         {{0x10000, 0}, {0x20000, ATA_PRD_EOT}}},
        {"the same, halves", true, {0x10000, 0}, {0x20000, 0}, 4,
         {{0x10000, 0x8000}, {0x18000, 0x8000}, {0x20000, 0x8000}, {0x28000, 0x8000 | ATA_PRD_EOT}}},
        {"0x3000 bytes across a boundary", false, {0x4f000, 0}, {0x3000, 0}, 2,
         {{0x4f000, 0x1000}, {0x50000, 0x2000 | ATA_PRD_EOT}}},
        {"two entries, halves only where whole", true, {0x30000, 0x7f000}, {0x10000, 0x2000}, 4,
         {{0x30000, 0x8000}, {0x38000, 0x8000}, {0x7f000, 0x1000}, {0x80000, 0x1000 | ATA_PRD_EOT}}},
    };
    auto* f = static_cast<fixture*>(kzalloc(sizeof(fixture), GFP_KERNEL));
    auto* table = static_cast<ata_bmdma_prd*>(kzalloc(ATA_PRD_TBL_SZ, GFP_KERNEL));
    static scatterlist sg[2];
    KT_ASSERT(t, f && table);
    make_dev(f, 0);
    f->ap.bmdma_prd = table;
    ata_qc qc = {};
    qc.ap = &f->ap;
    for (const auto& c : cases) {
        memset(table, 0xa5, ATA_PRD_TBL_SZ);
        sg_init_table(sg, 2);
        unsigned n = c.len[1] ? 2 : 1;
        for (unsigned i = 0; i < n; i++) {
            sg[i].bus_addr = c.addr[i];
            sg[i].data_len = c.len[i];
        }
        qc.sg = sg;
        qc.n_elem = n;
        qc.flags = ATA_QCFLAG_DMAMAP;
        qc.err_mask = 0;
        (c.dumb ? ata_bmdma_dumb_qc_prep : ata_bmdma_qc_prep)(&qc);
        KT_EXPECT_EQ(t, qc.err_mask, 0u);
        bool same = true;
        for (unsigned i = 0; i < c.n_pieces; i++)
            same = same && table[i].addr == c.want[i].addr && table[i].flags_len == c.want[i].flags_len;
        if (!KT_EXPECT(t, same && table[c.n_pieces].addr == 0xa5a5a5a5u)) pr_info("region table: %s\n", c.what);
    }

    // 129 whole windows split into 258 halves: more than 256 entries.
    sg_init_table(sg, 1);
    sg[0].bus_addr = 0x1000000;
    sg[0].data_len = 129 * 0x10000;
    qc.n_elem = 1;
    qc.err_mask = 0;
    memset(table, 0xa5, ATA_PRD_TBL_SZ);
    ata_bmdma_dumb_qc_prep(&qc);
    KT_EXPECT_EQ(t, qc.err_mask, AC_ERR_SYSTEM);
    // A command without mapped data leaves the table alone.
    qc.flags = 0;
    qc.err_mask = 0;
    table[0].addr = 0;
    ata_bmdma_qc_prep(&qc);
    KT_EXPECT_EQ(t, qc.err_mask, 0u);
    KT_EXPECT_EQ(t, table[0].addr, 0u);
    kfree(table);
    kfree(f);
}
