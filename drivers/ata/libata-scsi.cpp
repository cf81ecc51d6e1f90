// ATA devices as SCSI devices: each port is a SCSI host whose targets are
// its device slots. Reads, writes, verifies, cache flushes, start/stop,
// WRITE SAME with UNMAP (as TRIM), MODE SELECT of the caching page and the
// ATA pass-through commands become ATA commands; INQUIRY, READ CAPACITY, MODE
// SENSE and the other simple commands are answered from the IDENTIFY data.
// Failed ATA commands come back as descriptor-format sense.
#include <ulvek/libata.h>

#include <asm/bitops.h>

#include <ulvek/kstrtox.h>

#include <ulvek/blkqueue.h>
#include <ulvek/bug.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/freezer.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timer.h>
#include <ulvek/suspend.h>

#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_host.h>

#include "libata.h"

namespace {

constexpr u8 ATA_16 = 0x85, ATA_12 = 0xa1;

transport_template ata_scsi_transport_template = {
    .user_scan = ata_scsi_user_scan, .device_size = 0, .target_size = 0, .host_size = 0, .create_work_queue = false,
    .eh_strategy_handler = ata_scsi_error, .eh_timed_out = ata_scsi_timed_out,
};

void set_sense(scsi_command* cmd, u8 key, u8 asc, u8 ascq, bool descriptor = false) {
    memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
    scsi_build_sense_buffer(descriptor, cmd->sense_buffer, key, asc, ascq);
    cmd->result = (DRIVER_SENSE << 24) | SAM_STAT_CHECK_CONDITION;
}

void invalid_field(scsi_command* cmd) { set_sense(cmd, ILLEGAL_REQUEST, 0x24, 0x00); }
void invalid_opcode(scsi_command* cmd) { set_sense(cmd, ILLEGAL_REQUEST, 0x20, 0x00); }
void lba_out_of_range(scsi_command* cmd) { set_sense(cmd, ILLEGAL_REQUEST, 0x21, 0x00); }
void param_list_length(scsi_command* cmd) { set_sense(cmd, ILLEGAL_REQUEST, 0x1a, 0x00); }
void invalid_param(scsi_command* cmd) { set_sense(cmd, ILLEGAL_REQUEST, 0x26, 0x00); }

void reply(scsi_command* cmd, const u8* buf, u32 len) {
    u32 want = scsi_bufflen(cmd);
    u32 n = min(len, want);
    scsi_sg_copy_from_buffer(cmd, buf, n);
    scsi_set_resid(cmd, int(want - n));
    cmd->result = SAM_STAT_GOOD;
}

// ---------------------------------------------------------------- simulated commands

// One answer buffer for every port: each answer is built whole in it and
// copied out under its lock.
constexpr unsigned ATA_SCSI_RBUF_SIZE = 4096;
u8 ata_scsi_rbuf[ATA_SCSI_RBUF_SIZE];
DEFINE_SPINLOCK(ata_scsi_rbuf_lock);  // guards: ata_scsi_rbuf

// A responder fills the cleared buffer and returns 0, or sets the sense
// itself and returns 1.
using rbuf_actor = int (*)(ata_device* dev, scsi_command* cmd, u8* rbuf);

void ata_scsi_rbuf_fill(ata_device* dev, scsi_command* cmd, rbuf_actor actor) {
    spin_irqsave_guard g(&ata_scsi_rbuf_lock);
    memset(ata_scsi_rbuf, 0, sizeof(ata_scsi_rbuf));
    if (!actor(dev, cmd, ata_scsi_rbuf)) reply(cmd, ata_scsi_rbuf, sizeof(ata_scsi_rbuf));
}

// IDENTIFY text as stored: the high byte of each word first, padding kept.
void id_string(const u16* id, u8* s, unsigned word, unsigned len) {
    for (unsigned i = 0; i < len; i++) s[i] = u8(i & 1 ? id[word + i / 2] : id[word + i / 2] >> 8);
}

bool id_word_valid(u16 w) { return (w & 0xc000) == 0x4000; }  // bits 15:14 = 01

// Logical sectors per physical sector, as a power of two.
unsigned id_log2_per_phys(const u16* id) { return (id[106] & 0xe000) == 0x6000 ? id[106] & 0xf : 0; }

u32 id_logical_sector_size(const u16* id) {
    if (id_word_valid(id[106]) && (id[106] & (1u << 12))) return (u32(id[117]) | u32(id[118]) << 16) * 2;
    return ATA_SECT_SIZE;
}

int ata_scsiop_inq_std(ata_device* dev, scsi_command*, u8* rbuf) {
    const u16* id = dev->id;
    bool zac = dev->class_ == class_zac;
    rbuf[0] = zac ? 0x14 : TYPE_DISK;
    rbuf[1] = id[0] & 0x80 ? 0x80 : 0;  // removable
    rbuf[2] = zac ? 0x06 : 0x05;        // SPC-4 or SPC-3
    rbuf[3] = 0x02;
    rbuf[4] = 95 - 4;
    memcpy(&rbuf[8], "ATA     ", 8);
    id_string(id, &rbuf[16], 27, 16);
    // The revision is the firmware's last four characters, else its first.
    id_string(id, &rbuf[32], 25, 4);
    if (!memcmp(&rbuf[32], "    ", 4)) id_string(id, &rbuf[32], 23, 4);
    if (rbuf[32] == 0 || rbuf[32] == ' ') memcpy(&rbuf[32], "n/a ", 4);
    static constexpr u16 versions_disk[] = {0x0060, 0x0320, 0x0260};        // SAM-3, SBC-2, SPC-3
    static constexpr u16 versions_zac[] = {0x00a0, 0x04c0, 0x0460, 0x6020};  // SAM-5, SBC-3, SPC-4, ZBC
    const u16* v = zac ? versions_zac : versions_disk;
    unsigned nv = zac ? ARRAY_SIZE(versions_zac) : ARRAY_SIZE(versions_disk);
    for (unsigned i = 0; i < nv; i++) put_be16(v[i], &rbuf[58 + 2 * i]);
    return 0;
}

int ata_scsiop_inq_00(ata_device*, scsi_command*, u8* rbuf) {
    static constexpr u8 pages[] = {0x00, 0x80, 0x83, 0x89, 0xb0, 0xb1, 0xb2};
    rbuf[3] = sizeof(pages);
    memcpy(&rbuf[4], pages, sizeof(pages));
    return 0;
}

int ata_scsiop_inq_80(ata_device* dev, scsi_command*, u8* rbuf) {
    static constexpr u8 hdr[] = {0x00, 0x80, 0x00, 20};
    memcpy(rbuf, hdr, sizeof(hdr));
    id_string(dev->id, &rbuf[4], 10, 20);
    return 0;
}

int ata_scsiop_inq_83(ata_device* dev, scsi_command*, u8* rbuf) {
    const u16* id = dev->id;
    rbuf[1] = 0x83;
    // The serial number as the unit's vendor-specific name.
    static constexpr u8 serial_hdr[] = {0x02, 0x00, 0x00, 20};
    memcpy(&rbuf[4], serial_hdr, 4);
    id_string(id, &rbuf[8], 10, 20);
    // "ATA", model and serial as its T10 vendor identification.
    static constexpr u8 t10_hdr[] = {0x02, 0x01, 0x00, 68};
    memcpy(&rbuf[28], t10_hdr, 4);
    memcpy(&rbuf[32], "ATA     ", 8);
    id_string(id, &rbuf[40], 27, 40);
    id_string(id, &rbuf[80], 10, 20);
    unsigned len = 100;
    if (id_word_valid(id[87]) && (id[87] & (1u << 8))) {  // a world-wide name
        static constexpr u8 naa_hdr[] = {0x01, 0x03, 0x00, 8};
        memcpy(&rbuf[100], naa_hdr, 4);
        id_string(id, &rbuf[104], 108, 8);
        len += 12;
    }
    rbuf[3] = u8(len - 4);
    return 0;
}

// ATA information: the translator, a stand-in signature and the IDENTIFY
// data as the device gave it.
int ata_scsiop_inq_89(ata_device* dev, scsi_command*, u8* rbuf) {
    rbuf[1] = 0x89;
    put_be16(0x238, &rbuf[2]);
    memcpy(&rbuf[8], "ulvek   ", 8);
    memcpy(&rbuf[16], "libata          ", 16);
    memcpy(&rbuf[32], "3.00", 4);
    ata_tf tf = {};
    tf.command = ATA_DRDY;  // stands for the status
    tf.nsect = 1;
    tf.lbal = 1;
    ata_tf_to_fis(&tf, 0, 1, &rbuf[36]);
    rbuf[36] = 0x34;  // device-to-host register FIS
    rbuf[56] = ATA_CMD_ID_ATA;
    memcpy(&rbuf[60], dev->id, ATA_ID_WORDS * 2);
    return 0;
}

int ata_scsiop_inq_b0(ata_device* dev, scsi_command*, u8* rbuf) {
    const u16* id = dev->id;
    rbuf[1] = 0xb0;
    rbuf[3] = 0x3c;
    put_be16(u16(1u << id_log2_per_phys(id)), &rbuf[6]);  // optimal granularity: a physical sector
    put_be32(dev->max_sectors, &rbuf[8]);
    if (ata_id_has_trim(id)) {
        // Unmapping goes by WRITE SAME(16), as long as one block of
        // TRIM ranges can describe.
        put_be32(1, &rbuf[28]);
        put_be64(u64(ATA_MAX_TRIM_RNUM) * 65535, &rbuf[36]);
    }
    return 0;
}

int ata_scsiop_inq_b1(ata_device* dev, scsi_command*, u8* rbuf) {
    const u16* id = dev->id;
    bool v7 = ata_id_major_version(id) >= 7;
    rbuf[1] = 0xb1;
    rbuf[3] = 0x3c;
    u16 rate = id[217];  // 1: not rotating; 2-1024 reserved
    if (v7 && rate != 0 && rate != 0xffff && !(rate >= 2 && rate <= 1024)) put_be16(rate, &rbuf[4]);
    u16 form = id[168];
    if (v7 && form != 0 && form != 0xffff && (form & 0xf) <= 5) rbuf[7] = u8(form & 0xf);
    return 0;
}

int ata_scsiop_inq_b2(ata_device*, scsi_command*, u8* rbuf) {
    rbuf[1] = 0xb2;
    rbuf[3] = 4;
    rbuf[5] = 0x40;  // LBPWS: unmapped through WRITE SAME(16)
    return 0;
}

int ata_scsiop_read_cap(ata_device* dev, scsi_command* cmd, u8* rbuf) {
    const u16* id = dev->id;
    u64 last = dev->n_sectors - 1;
    u32 sector_size = id_logical_sector_size(id);
    if (cmd->cmnd[0] == READ_CAPACITY) {
        put_be32(last > 0xffffffffull ? 0xffffffff : u32(last), rbuf);
        put_be32(sector_size, &rbuf[4]);
        return 0;
    }
    unsigned log2 = id_log2_per_phys(id);
    u16 lowest = 0;
    // Where the first whole physical sector starts, when the drive says.
    if (log2 > 1 && id_word_valid(id[209]) && (id[209] & 0x3fff)) lowest = u16(((1u << log2) - (id[209] & 0x3fff)) & 0x3fff);
    put_be64(last, rbuf);
    put_be32(sector_size, &rbuf[8]);
    rbuf[13] = u8(log2);
    put_be16(lowest, &rbuf[14]);
    if (ata_id_has_trim(id)) {
        rbuf[14] |= 0x80;  // thin provisioning
        // Zeros after TRIM only where the model is known to keep the promise.
        if (ata_id_has_zero_after_trim(id) && (dev->quirks & quirk_zero_after_trim)) {
            ata_dev_info(dev, "Enabling discard_zeroes_data\n");
            rbuf[14] |= 0x40;
        }
    }
    return 0;
}

// The caching mode page (20 bytes): current values, or with `changeable`
// the one bit that may change, WCE.
unsigned ata_msense_caching(const u16* id, u8* p, bool changeable) {
    memset(p, 0, 20);
    p[0] = 0x08;
    p[1] = 0x12;
    if (changeable) {
        p[2] = 0x04;
    } else {
        bool valid = id_word_valid(id[87]);
        if (valid && (id[85] & 0x20)) p[2] |= 0x04;       // WCE: write cache on
        if (!(valid && (id[85] & 0x40))) p[12] |= 0x20;   // DRA: look-ahead off
    }
    return 20;
}

// The one drive that claims FUA and does not keep it.
bool ata_dev_fua_broken(const ata_device* dev) {
    unsigned char model[41], fw[9];
    ata_id_c_string(dev->id, model, 27, sizeof(model));
    ata_id_c_string(dev->id, fw, 23, sizeof(fw));
    return !strcmp(reinterpret_cast<char*>(model), "Maxtor") && !strcmp(reinterpret_cast<char*>(fw), "BANC1G10");
}

int ata_scsiop_mode_sense(ata_device* dev, scsi_command* cmd, u8* rbuf) {
    const u8* cdb = cmd->cmnd;
    const u16* id = dev->id;
    bool six = cdb[0] == MODE_SENSE;
    u8 pc = cdb[2] >> 6, page = cdb[2] & 0x3f;
    bool changeable = pc == 1, dbd = cdb[1] & 0x08;
    if (pc == 3) {
        set_sense(cmd, ILLEGAL_REQUEST, 0x39, 0x00);  // saving not supported
        return 1;
    }
    if (cdb[3] != 0 && cdb[3] != 0xff) {
        invalid_field(cmd);
        return 1;
    }
    unsigned off = (six ? 4 : 8) + (dbd ? 0 : 8);
    // A fixed page: its template, or for changeable values its header alone.
    auto fixed = [&](const u8(&tmpl)[12]) {
        memcpy(&rbuf[off], tmpl, changeable ? 2 : sizeof(tmpl));
        off += sizeof(tmpl);
    };
    static constexpr u8 rw_recovery[12] = {0x01, 0x0a, 0x80};
    static constexpr u8 control[12] = {0x0a, 0x0a, 0x02, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 30};
    switch (page) {
    case 0x01: fixed(rw_recovery); break;
    case 0x08: off += ata_msense_caching(id, &rbuf[off], changeable); break;
    case 0x0a: fixed(control); break;
    case 0x3f:
        fixed(rw_recovery);
        off += ata_msense_caching(id, &rbuf[off], changeable);
        fixed(control);
        break;
    default: invalid_field(cmd); return 1;
    }
    bool has_fua = id_word_valid(id[84]) && (id[84] & 0x40);
    u8 dpofua = libata_fua && has_fua && !ata_dev_fua_broken(dev) && (dev->flags & ATA_DFLAG_LBA48) &&
                        (!(dev->flags & ATA_DFLAG_PIO) || dev->multi_count)
                    ? 0x10
                    : 0;
    static constexpr u8 block_desc[8] = {0, 0, 0, 0, 0, 0, 0x02, 0x00};  // count unspecified, 512 bytes
    if (six) {
        rbuf[0] = u8(off - 1);
        rbuf[2] |= dpofua;
        if (!dbd) {
            rbuf[3] = 8;
            memcpy(&rbuf[4], block_desc, 8);
        }
    } else {
        put_be16(u16(off - 2), rbuf);
        rbuf[3] |= dpofua;
        if (!dbd) {
            rbuf[7] = 8;
            memcpy(&rbuf[8], block_desc, 8);
        }
    }
    return 0;
}

int ata_scsiop_report_luns(ata_device*, scsi_command*, u8* rbuf) {
    rbuf[3] = 8;  // one entry: LUN 0
    return 0;
}

int ata_scsiop_no_data(ata_device*, scsi_command*, u8*) { return 0; }

}  // namespace

// Answers a command that needs no device work and completes nothing itself:
// true when answered here (data or sense set), false when the command is
// not one of these.
bool ata_scsi_simulate(ata_device* dev, scsi_command* cmd) {
    const u8* cdb = cmd->cmnd;
    switch (cdb[0]) {
    case 0x04: invalid_field(cmd); return true;  // FORMAT UNIT
    case INQUIRY: {
        if (cdb[1] & 0x02) {  // CmdDt
            invalid_field(cmd);
            return true;
        }
        if (!(cdb[1] & 0x01)) {
            ata_scsi_rbuf_fill(dev, cmd, ata_scsiop_inq_std);
            return true;
        }
        rbuf_actor actor;
        switch (cdb[2]) {
        case 0x00: actor = ata_scsiop_inq_00; break;
        case 0x80: actor = ata_scsiop_inq_80; break;
        case 0x83: actor = ata_scsiop_inq_83; break;
        case 0x89: actor = ata_scsiop_inq_89; break;
        case 0xb0: actor = ata_scsiop_inq_b0; break;
        case 0xb1: actor = ata_scsiop_inq_b1; break;
        case 0xb2: actor = ata_scsiop_inq_b2; break;
        default: invalid_field(cmd); return true;
        }
        ata_scsi_rbuf_fill(dev, cmd, actor);
        return true;
    }
    case MODE_SENSE:
    case MODE_SENSE_10: ata_scsi_rbuf_fill(dev, cmd, ata_scsiop_mode_sense); return true;
    case READ_CAPACITY: ata_scsi_rbuf_fill(dev, cmd, ata_scsiop_read_cap); return true;
    case SERVICE_ACTION_IN_16:
        if ((cdb[1] & 0x1f) == SAI_READ_CAPACITY_16) ata_scsi_rbuf_fill(dev, cmd, ata_scsiop_read_cap);
        else invalid_field(cmd);
        return true;
    case REPORT_LUNS: ata_scsi_rbuf_fill(dev, cmd, ata_scsiop_report_luns); return true;
    case REQUEST_SENSE:
        // Nothing is pending: "no sense", carried as sense on a good result.
        memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
        scsi_build_sense_buffer(false, cmd->sense_buffer, NO_SENSE, 0, 0);
        cmd->result = DRIVER_SENSE << 24;
        return true;
    case SYNCHRONIZE_CACHE:
    case 0x01:  // REZERO UNIT
    case 0x0b:  // SEEK(6)
    case 0x2b:  // SEEK(10)
    case TEST_UNIT_READY:
    case ALLOW_MEDIUM_REMOVAL: ata_scsi_rbuf_fill(dev, cmd, ata_scsiop_no_data); return true;
    case 0x1d:  // SEND DIAGNOSTIC: only the default self-test
        if ((cdb[1] & ~0x08) == 0x04 && !cdb[3] && !cdb[4]) cmd->result = SAM_STAT_GOOD;
        else invalid_field(cmd);
        return true;
    default: return false;
    }
}

// ---------------------------------------------------------------- translation

// Each returns 0 with the taskfile built, or 1 when it answered the command
// itself (sense already set).
int ata_scsi_rw_xlat(ata_qc* qc) {
    scsi_command* cmd = qc->scsicmd;
    const u8* cdb = cmd->cmnd;
    u64 block = 0;
    u32 n_block = 0;
    u32 tf_flags = 0;
    // A command cut shorter than its form is refused before it is decoded.
    unsigned need = 0;
    switch (cdb[0]) {
    case READ_6: case WRITE_6: need = 6; break;
    case READ_10: case WRITE_10: need = 10; break;
    case READ_16: case WRITE_16: need = 16; break;
    }
    if (!need || cmd->cmd_len < need) {
        invalid_field(cmd);
        return 1;
    }
    switch (cdb[0]) {
    case WRITE_6: tf_flags |= ATA_TFLAG_WRITE; [[fallthrough]];
    case READ_6:
        block = u32(cdb[1] & 0x1f) << 16 | u32(cdb[2]) << 8 | cdb[3];
        n_block = cdb[4] ? cdb[4] : 256;
        break;
    case WRITE_10: tf_flags |= ATA_TFLAG_WRITE; [[fallthrough]];
    case READ_10:
        block = get_be32(&cdb[2]);
        n_block = get_be16(&cdb[7]);
        if (cdb[1] & 0x08) tf_flags |= ATA_TFLAG_FUA;
        break;
    case WRITE_16: tf_flags |= ATA_TFLAG_WRITE; [[fallthrough]];
    case READ_16:
        block = get_be64(&cdb[2]);
        n_block = get_be32(&cdb[10]);
        if (cdb[1] & 0x08) tf_flags |= ATA_TFLAG_FUA;
        break;
    }
    if (!n_block) {
        cmd->result = SAM_STAT_GOOD;
        return 1;
    }
    if (n_block > qc->dev->max_sectors && qc->dev->max_sectors) {
        invalid_field(cmd);
        return 1;
    }
    if (block >= qc->dev->n_sectors || n_block > qc->dev->n_sectors - block) {
        set_sense(cmd, ILLEGAL_REQUEST, 0x21, 0x00);  // LBA out of range
        return 1;
    }
    if ((tf_flags & ATA_TFLAG_FUA) && !(libata_fua && (qc->dev->flags & ATA_DFLAG_LBA48))) tf_flags &= ~ATA_TFLAG_FUA;
    qc->flags |= ATA_QCFLAG_IO;
    // The count is in the unit's logical blocks, as READ CAPACITY gave them.
    qc->nbytes = n_block * (cmd->device->sector_size ? cmd->device->sector_size : ATA_SECT_SIZE);
    int rc = ata_build_rw_tf(&qc->tf, qc->dev, block, n_block, tf_flags, qc->tag);
    if (rc == -ERANGE) {
        set_sense(cmd, ILLEGAL_REQUEST, 0x21, 0x00);
        return 1;
    }
    if (rc) {
        invalid_field(cmd);
        return 1;
    }
    return 0;
}

int ata_scsi_flush_xlat(ata_qc* qc) {
    qc->tf.flags |= ATA_TFLAG_DEVICE;
    qc->tf.protocol = prot_nodata;
    qc->tf.command = (qc->dev->flags & ATA_DFLAG_FLUSH_EXT) ? ATA_CMD_FLUSH_EXT : ATA_CMD_FLUSH;
    qc->flags |= ATA_QCFLAG_IO;
    return 0;
}

int ata_scsi_start_stop_xlat(ata_qc* qc) {
    scsi_command* cmd = qc->scsicmd;
    const u8* cdb = cmd->cmnd;
    ata_tf* tf = &qc->tf;
    if (cmd->cmd_len < 5 || cdb[4] & 0x02 || (cdb[4] >> 4)) {  // eject/load or a power condition
        invalid_field(cmd);
        return 1;
    }
    tf->flags |= ATA_TFLAG_DEVICE | ATA_TFLAG_ISADDR;
    tf->protocol = prot_nodata;
    if (cdb[4] & 1) {
        // A one-sector verify of block 0 spins the disk up.
        tf->nsect = 1;
        if (qc->dev->flags & ATA_DFLAG_LBA) {
            tf->flags |= ATA_TFLAG_LBA;
            tf->lbal = tf->lbam = tf->lbah = 0;
            tf->device |= ATA_LBA;
        } else {
            tf->lbal = 1;  // sector 1 of cylinder 0
            tf->lbam = tf->lbah = 0;
        }
        tf->command = ATA_CMD_VERIFY;
        return 0;
    }
    // Ports that must not spin their disks down on the way to power-off or
    // into hibernation leave the stop to the power going away.
    u32 pflags = qc->ap->flags;
    if (((pflags & ATA_FLAG_KEEP_SPIN_AT_POWEROFF) && system_state == SYSTEM_POWER_OFF) ||
        ((pflags & ATA_FLAG_KEEP_SPIN_AT_HIBERNATE) && system_entering_hibernation())) {
        cmd->result = SAM_STAT_GOOD;
        return 1;
    }
    tf->command = ATA_CMD_STANDBYNOW1;
    return 0;
}

namespace {

// The unit a pass-through command moves its data in: READ/WRITE LONG one
// block of the whole buffer (sector and ECC bytes), the block commands the
// device's logical sector, everything else 512 bytes. 0: not a valid
// LONG command.
u32 ata_pass_thru_unit(const ata_tf* tf, const scsi_command* cmd) {
    switch (tf->command) {
    case 0x22: case 0x23: case 0x32: case 0x33:  // READ/WRITE LONG (ONCE)
        return tf->protocol == prot_pio && tf->nsect == 1 ? scsi_bufflen(cmd) : 0;
    case 0x20: case 0x24: case 0x25: case 0x26: case 0x29: case 0x2a: case 0x2b: case 0x30: case 0x34:
    case 0x35: case 0x36: case 0x38: case 0x39: case 0x3a: case 0x3b: case 0x3d: case 0x3e: case 0x40:
    case 0x42: case 0x60: case 0x61: case 0x87: case 0xc4: case 0xc5: case 0xc8: case 0xca: case 0xcd:
    case 0xce:
        return cmd->device->sector_size;
    default: return ATA_SECT_SIZE;
    }
}

}  // namespace

// ATA pass-through (ATA_16, ATA_12): the taskfile as the user built it,
// checked against what this path can run safely.
int ata_scsi_pass_thru(ata_qc* qc) {
    scsi_command* cmd = qc->scsicmd;
    const u8* cdb = cmd->cmnd;
    ata_tf* tf = &qc->tf;
    bool sixteen = cdb[0] == ATA_16;
    u8 prot = (cdb[1] >> 1) & 0xf;
    u32 multiple = cdb[1] >> 5;
    bool t_dir_in = cdb[2] & 0x08;
    switch (prot) {
    case 3: tf->protocol = prot_nodata; break;
    case 4:
    case 5: tf->protocol = prot_pio; break;
    case 6:
    case 10:
    case 11: tf->protocol = prot_dma; break;
    default: goto invalid;
    }
    if (sixteen) {
        if (cdb[1] & 1) {
            tf->hob_feature = cdb[3];
            tf->hob_nsect = cdb[5];
            tf->hob_lbal = cdb[7];
            tf->hob_lbam = cdb[9];
            tf->hob_lbah = cdb[11];
            tf->flags |= ATA_TFLAG_LBA48;
        }
        tf->feature = cdb[4];
        tf->nsect = cdb[6];
        tf->lbal = cdb[8];
        tf->lbam = cdb[10];
        tf->lbah = cdb[12];
        tf->device = cdb[13];
        tf->command = cdb[14];
    } else {
        tf->feature = cdb[3];
        tf->nsect = cdb[4];
        tf->lbal = cdb[5];
        tf->lbam = cdb[6];
        tf->lbah = cdb[7];
        tf->device = cdb[8];
        tf->command = cdb[9];
    }
    // The device bit is ours to set; commands that would change the
    // transfer mode, the link or queueing behind the driver's back, or
    // that need their own protocol, are refused.
    tf->device = u8((tf->device & ~0x10) | (qc->dev->devno ? 0x10 : 0));
    switch (tf->command) {
    case ATA_CMD_PACKET:
    case ATA_CMD_FPDMA_READ:
    case ATA_CMD_FPDMA_WRITE:
    case ATA_CMD_SET_MULTI: goto invalid;
    case ATA_CMD_READ_MULTI:
    case ATA_CMD_WRITE_MULTI:
    case ATA_CMD_READ_MULTI_EXT:
    case ATA_CMD_WRITE_MULTI_EXT:
    case ATA_CMD_WRITE_MULTI_FUA_EXT:
        // The PIO engine moves multi_count sectors a block: without one set
        // it could move nothing. A count other than the device's is only
        // noted: the device's own is used.
        if (!qc->dev->multi_count) goto invalid;
        if (multiple && (1u << multiple) != qc->dev->multi_count)
            ata_dev_warn(qc->dev, "invalid multi_count %u ignored\n", 1u << multiple);
        multiple = 0;
        break;
    case ATA_CMD_SET_FEATURES:
        if (tf->feature == SETFEATURES_XFER) goto invalid;
        break;
    case ATA_CMD_TRUSTED_RCV:
    case ATA_CMD_TRUSTED_RCV_DMA:
    case ATA_CMD_TRUSTED_SND:
    case ATA_CMD_TRUSTED_SND_DMA:
        // Trusted computing only when the administrator allowed it.
        if (!libata_allow_tpm) goto invalid;
        break;
    default: break;
    }
    if (multiple) goto invalid;  // a multiple count on a single-sector command
    qc->sect_size = ata_pass_thru_unit(tf, cmd);
    if (!qc->sect_size) goto invalid;
    // DMA needs a device that was given a DMA mode.
    if (tf->protocol == prot_dma && !ata_dma_enabled(qc->dev)) goto invalid;
    if (ata_is_data(tf->protocol)) {
        u32 len = scsi_bufflen(cmd);
        if (!len || (tf->protocol == prot_pio && len % qc->sect_size)) goto invalid;
        bool dir_ok = t_dir_in ? cmd->sc_data_direction == DMA_FROM_DEVICE
                               : cmd->sc_data_direction == DMA_TO_DEVICE;
        if (!dir_ok) goto invalid;
        if (!t_dir_in) tf->flags |= ATA_TFLAG_WRITE;
        qc->nbytes = len;
    } else if (cmd->sc_data_direction != DMA_NONE && scsi_bufflen(cmd)) {
        goto invalid;
    }
    tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
    // The result registers go back to the caller, and a failure is the
    // caller's to report, not the error handler's.
    qc->flags |= ATA_QCFLAG_RESULT_TF | ATA_QCFLAG_QUIET;
    return 0;
invalid:
    invalid_field(cmd);
    return 1;
}


constexpr u8 VERIFY_16 = 0x8f;

// VERIFY(10) and (16): READ VERIFY SECTORS over the range.
int ata_scsi_verify_xlat(ata_qc* qc) {
    scsi_command* cmd = qc->scsicmd;
    const u8* cdb = cmd->cmnd;
    ata_device* dev = qc->dev;
    ata_tf* tf = &qc->tf;
    u64 block;
    u32 n_block;
    if (cdb[0] == VERIFY && cmd->cmd_len >= 10) {
        block = get_be32(&cdb[2]);
        n_block = get_be16(&cdb[7]);
    } else if (cdb[0] == VERIFY_16 && cmd->cmd_len >= 16) {
        block = get_be64(&cdb[2]);
        n_block = get_be32(&cdb[10]);
    } else {
        invalid_field(cmd);
        return 1;
    }
    tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
    tf->protocol = prot_nodata;
    if (!n_block) {
        cmd->result = SAM_STAT_GOOD;
        return 1;
    }
    if (block >= dev->n_sectors || n_block > dev->n_sectors - block) goto out_of_range;
    if (dev->flags & ATA_DFLAG_LBA) {
        tf->flags |= ATA_TFLAG_LBA;
        if (lba_28_ok(block, n_block)) {
            tf->command = ATA_CMD_VERIFY;
        } else if (lba_48_ok(block, n_block) && (dev->flags & ATA_DFLAG_LBA48)) {
            tf->flags |= ATA_TFLAG_LBA48;
            tf->command = ATA_CMD_VERIFY_EXT;
        } else {
            goto out_of_range;
        }
        ata_tf_set_lba(tf, block, n_block);
        return 0;
    }
    {
        if (!lba_28_ok(block, n_block) || !dev->sectors || !dev->heads) goto out_of_range;
        u32 lba = u32(block);
        u32 track = lba / dev->sectors, cyl = track / dev->heads, head = track % dev->heads;
        u32 sect = lba % dev->sectors + 1;
        if (cyl >> 16 || head >> 4 || sect >> 8 || !sect) goto out_of_range;
        tf->command = ATA_CMD_VERIFY;
        tf->nsect = u8(n_block);
        tf->lbal = u8(sect);
        tf->lbam = u8(cyl);
        tf->lbah = u8(cyl >> 8);
        tf->device |= u8(head);
        return 0;
    }
out_of_range:
    lba_out_of_range(cmd);
    return 1;
}

// WRITE SAME(16) with UNMAP: the range as DATA SET MANAGEMENT TRIM entries
// in the command's one block of data, which the device reads instead.
int ata_scsi_write_same_xlat(ata_qc* qc) {
    scsi_command* cmd = qc->scsicmd;
    const u8* cdb = cmd->cmnd;
    ata_tf* tf = &qc->tf;
    if (!ata_dma_enabled(qc->dev) || cmd->cmd_len < 16 || !(cdb[1] & 0x08) || scsi_bufflen(cmd) < ATA_SECT_SIZE) {
        invalid_field(cmd);
        return 1;
    }
    u64 block = get_be64(&cdb[2]);
    u32 n_block = get_be32(&cdb[10]);
    u8 ranges[ATA_SECT_SIZE] = {};
    for (unsigned i = 0; i < ATA_MAX_TRIM_RNUM && n_block; i++) {
        u32 n = min<u32>(n_block, 0xffff);
        u64 entry = (block & 0xffffffffffffull) | u64(n) << 48;
        for (unsigned b = 0; b < 8; b++) ranges[i * 8 + b] = u8(entry >> (8 * b));
        block += n;
        n_block -= n;
    }
    scsi_sg_copy_from_buffer(cmd, ranges, sizeof(ranges));
    tf->protocol = prot_dma;
    tf->command = ATA_CMD_DSM;
    tf->feature = ATA_DSM_TRIM;
    tf->nsect = 1;
    tf->hob_feature = tf->hob_nsect = 0;
    tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_LBA48 | ATA_TFLAG_WRITE;
    qc->nbytes = scsi_bufflen(cmd);
    return 0;
}

// MODE SELECT of the caching page: only its WCE bit may change, which
// becomes SET FEATURES turning the write cache on or off.
int ata_scsi_mode_select_xlat(ata_qc* qc) {
    scsi_command* cmd = qc->scsicmd;
    const u8* cdb = cmd->cmnd;
    bool six = cdb[0] == MODE_SELECT;
    unsigned hdr_len = six ? 4 : 8, len;
    if (cmd->cmd_len < (six ? 5 : 9)) goto invalid_fld;
    len = six ? cdb[4] : get_be16(&cdb[7]);
    if ((cdb[1] & 0x11) != 0x10) goto invalid_fld;  // page format, no saving
    {
        if (!scsi_sg_count(cmd) || scsi_sglist(cmd)->data_len < len || len < hdr_len) goto length_err;
        // A list that is any use fits in header, descriptor and caching
        // page; nothing past that is looked at.
        u8 buf[64];
        scsi_sg_copy_to_buffer(cmd, buf, min<unsigned>(len, sizeof(buf)));
        unsigned bd_len = six ? buf[3] : get_be16(&buf[6]);
        len -= hdr_len;
        if (bd_len > len) goto length_err;
        if (bd_len != 0 && bd_len != 8) goto invalid_prm;
        len -= bd_len;
        if (!len) {
            cmd->result = SAM_STAT_GOOD;
            return 1;
        }
        const u8* p = buf + hdr_len + bd_len;
        u8 pg = p[0] & 0x3f, spg = 0;
        unsigned pg_len;
        if (p[0] & 0x40) {
            if (len < 4) goto length_err;
            spg = p[1];
            pg_len = get_be16(&p[2]);
            p += 4;
            len -= 4;
        } else {
            if (len < 2) goto length_err;
            pg_len = p[1];
            p += 2;
            len -= 2;
        }
        if (spg && spg != 0xff) goto invalid_prm;
        if (pg_len > len) goto length_err;
        if (pg != 0x08 || pg_len != 18) goto invalid_prm;
        u8 cur[20];
        ata_msense_caching(qc->dev->id, cur, false);
        bool wce = p[0] & 0x04;
        cur[2] = u8((cur[2] & ~0x04) | (wce ? 0x04 : 0));
        if (memcmp(cur + 2, p, 18)) goto invalid_prm;
        if (len > pg_len) goto invalid_prm;  // more than the one page
        ata_tf* tf = &qc->tf;
        tf->flags |= ATA_TFLAG_DEVICE | ATA_TFLAG_ISADDR;
        tf->protocol = prot_nodata;
        tf->nsect = 0;
        tf->command = ATA_CMD_SET_FEATURES;
        tf->feature = wce ? SETFEATURES_WC_ON : SETFEATURES_WC_OFF;
        return 0;
    }
invalid_fld:
    invalid_field(cmd);
    return 1;
length_err:
    param_list_length(cmd);
    return 1;
invalid_prm:
    invalid_param(cmd);
    return 1;
}

namespace {

using xlat_fn = int (*)(ata_qc*);

// A flush reaches the disk only when it has a cache to flush or a flush
// command it takes; otherwise there is nothing to do.
bool ata_try_flush_cache(const ata_device* dev) {
    const u16* id = dev->id;
    return ((id[87] & 0xc000) == 0x4000 && (id[85] & (1u << 5))) ||
           ((id[83] & 0xc000) == 0x4000 && (id[83] & (1u << 12 | 1u << 13)));
}

// READ(12) and WRITE(12) are not disk commands: the simulator refuses them.
xlat_fn ata_get_xlat_func(const ata_device* dev, u8 opcode) {
    switch (opcode) {
    case READ_6: case READ_10: case READ_16:
    case WRITE_6: case WRITE_10: case WRITE_16: return ata_scsi_rw_xlat;
    case SYNCHRONIZE_CACHE: return ata_try_flush_cache(dev) ? ata_scsi_flush_xlat : nullptr;
    case START_STOP: return ata_scsi_start_stop_xlat;
    case VERIFY:
    case VERIFY_16: return ata_scsi_verify_xlat;
    case WRITE_SAME_16: return ata_scsi_write_same_xlat;
    case MODE_SELECT:
    case MODE_SELECT_10: return ata_scsi_mode_select_xlat;
    case ATA_16:
    case ATA_12: return ata_scsi_pass_thru;
    default: return nullptr;
    }
}

u32 ata_free_tag(ata_port* ap) {
    for (u32 tag = 0; tag < ap->host->n_tags; tag++)
        if (!(ap->qc_active & (1u << tag)) && !(ap->qcmd[tag].flags & ATA_QCFLAG_FAILED)) return tag;
    return ATA_TAG_POISON;
}

int ata_scsi_translate(ata_device* dev, scsi_command* cmd, xlat_fn xlat) {
    ata_port* ap = dev->link->ap;
    // A sleeping port is woken first; the command comes back when it is up.
    if (!ata_port_rpm_get(ap)) return SCSI_MLQUEUE_HOST_BUSY;
    u32 tag = ata_free_tag(ap);
    ata_qc* qc = tag == ATA_TAG_POISON ? nullptr : ata_qc_new_init(dev, tag);
    if (!qc) {
        ata_port_rpm_put(ap);
        return SCSI_MLQUEUE_DEVICE_BUSY;
    }
    qc->scsicmd = cmd;
    qc->scsidone = cmd->scsi_done;
    qc->complete_fn = ata_scsi_qc_complete;
    if (cmd->sc_data_direction == DMA_FROM_DEVICE || cmd->sc_data_direction == DMA_TO_DEVICE) {
        if (!scsi_bufflen(cmd)) {
            ata_dev_warn(dev, "WARNING: zero len r/w req\n");
            ata_qc_free(qc);
            ata_port_rpm_put(ap);
            cmd->result = host_result(DID_ERROR);
            cmd->scsi_done(cmd);
            return 0;
        }
        ata_sg_init(qc, scsi_sglist(cmd), scsi_sg_count(cmd));
        qc->dma_dir = cmd->sc_data_direction;
    }
    if (xlat(qc)) {
        ata_qc_free(qc);
        ata_port_rpm_put(ap);
        cmd->scsi_done(cmd);
        return 0;
    }
    if (int defer = ap->ops->qc_defer ? ap->ops->qc_defer(qc) : 0) {
        ata_qc_free(qc);
        ata_port_rpm_put(ap);
        return defer == 1 ? SCSI_MLQUEUE_DEVICE_BUSY : SCSI_MLQUEUE_HOST_BUSY;
    }
    qc->flags |= ATA_QCFLAG_PORT_AWAKE;
    ata_qc_issue(qc);
    return 0;
}

bool is_pass_thru(const ata_qc* qc) {
    return qc->scsicmd && (qc->scsicmd->cmnd[0] == ATA_16 || qc->scsicmd->cmnd[0] == ATA_12);
}

}  // namespace

ata_port* ata_shost_port(scsi_host* h) { return *static_cast<ata_port**>(shost_priv(h)); }

ata_port* ata_shost_dev_port(device* dev) { return ata_shost_port(container_of(dev, scsi_host, shost_dev)); }

// ---------------------------------------------------------------- link power policy

namespace {

// Indexed by policy; "unknown" reads as the hardware's default.
const char* const ata_lpm_policy_names[] = {"max_performance", "max_performance", "medium_power", "min_power"};

long ata_scsi_lpm_show(device* dev, device_attr*, char* buf) {
    ata_port* ap = ata_shost_dev_port(dev);
    unsigned policy = unsigned(ap->target_lpm_policy);
    if (policy >= ARRAY_SIZE(ata_lpm_policy_names)) return -EINVAL;
    return snprintf(buf, 32, "%s\n", ata_lpm_policy_names[policy]);
}

long ata_scsi_lpm_store(device* dev, device_attr*, const char* buf, size_t count) {
    ata_port* ap = ata_shost_dev_port(dev);
    int policy = ATA_LPM_UNKNOWN;
    for (int p = ATA_LPM_MAX_POWER; p < int(ARRAY_SIZE(ata_lpm_policy_names)); p++) {
        const char* name = ata_lpm_policy_names[p];
        size_t len = strlen(name);
        if (count >= len && !strncmp(buf, name, len)) {
            policy = p;
            break;
        }
    }
    if (policy == ATA_LPM_UNKNOWN) return -EINVAL;
    spin_irqsave_guard g(ap->lock);
    ata_for_each_edge_link(link, ap)
        for (ata_device& d : link->device)
            if (ata_dev_enabled(&d) && d.quirks & quirk_nolpm) return -EOPNOTSUPP;
    ap->target_lpm_policy = policy;
    ata_port_schedule_eh(ap);
    return long(count);
}

}  // namespace

constinit device_attr dev_attr_link_power_management_policy = {
    {"link_power_management_policy", 0644}, ata_scsi_lpm_show, ata_scsi_lpm_store};

// ---------------------------------------------------------------- enclosure messages

namespace {

long ata_scsi_em_message_show(device* dev, device_attr*, char* buf) {
    ata_port* ap = ata_shost_dev_port(dev);
    if (!ap->ops->em_show || !(ap->flags & ATA_FLAG_EM)) return -EINVAL;
    return ap->ops->em_show(ap, buf);
}
long ata_scsi_em_message_store(device* dev, device_attr*, const char* buf, size_t count) {
    ata_port* ap = ata_shost_dev_port(dev);
    if (!ap->ops->em_store || !(ap->flags & ATA_FLAG_EM)) return -EINVAL;
    return ap->ops->em_store(ap, buf, count);
}
long ata_scsi_em_message_type_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, 32, "%d\n", ata_shost_dev_port(dev)->em_message_type);
}

// The device behind a SCSI device's node, when its port blinks LEDs.
ata_device* activity_dev(device* dev, bool store) {
    scsi_device* sdev = to_scsi_device(dev);
    ata_port* ap = ata_shost_port(sdev->host);
    bool hook = store ? ap->ops->sw_activity_store != nullptr : ap->ops->sw_activity_show != nullptr;
    if (!hook || !(ap->flags & ATA_FLAG_SW_ACTIVITY)) return nullptr;
    return ata_scsi_find_dev(ap, sdev);
}
long ata_scsi_activity_show(device* dev, device_attr*, char* buf) {
    ata_device* adev = activity_dev(dev, false);
    return adev ? adev->link->ap->ops->sw_activity_show(adev, buf) : -EINVAL;
}
long ata_scsi_activity_store(device* dev, device_attr*, const char* buf, size_t count) {
    ata_device* adev = activity_dev(dev, true);
    if (!adev) return -EINVAL;
    unsigned int val;
    if (kstrtouint(buf, 0, &val) || val > BLINK_POLICY_MAX) return -EINVAL;
    long rc = adev->link->ap->ops->sw_activity_store(adev, int(val));
    return rc ? rc : long(count);
}

// Parking the heads for a number of milliseconds (at most 30 s; -1 allows
// it again, -2 forbids it); the error handler parks and unparks them.
long ata_scsi_park_show(device* dev, device_attr*, char* buf) {
    scsi_device* sdev = to_scsi_device(dev);
    ata_port* ap = ata_shost_port(sdev->host);
    spin_irqsave_guard g(ap->lock);
    ata_device* adev = ata_scsi_find_dev(ap, sdev);
    if (!adev) return -ENODEV;
    if (adev->flags & ATA_DFLAG_NO_UNLOAD) return -EOPNOTSUPP;
    unsigned msecs = 0;
    unsigned long now = jiffies;
    if ((ap->pflags & ATA_PFLAG_EH_IN_PROGRESS) && (adev->link->eh_context.unloaded_mask & (1u << adev->devno)) &&
        time_after(adev->unpark_deadline, now))
        msecs = jiffies_to_msecs(adev->unpark_deadline - now);
    return snprintf(buf, 16, "%u\n", msecs);
}
long ata_scsi_park_store(device* dev, device_attr*, const char* buf, size_t count) {
    long input;
    int rc = kstrtol(buf, 10, &input);
    if (rc) return rc;
    if (input < -2) return -EINVAL;
    bool cut = input > ATA_TMOUT_MAX_PARK;
    if (cut) input = ATA_TMOUT_MAX_PARK;
    scsi_device* sdev = to_scsi_device(dev);
    ata_port* ap = ata_shost_port(sdev->host);
    spin_irqsave_guard g(ap->lock);
    ata_device* adev = ata_scsi_find_dev(ap, sdev);
    if (!adev) return -ENODEV;
    if (adev->class_ != class_ata && adev->class_ != class_zac) return -EOPNOTSUPP;
    if (input == -1) {
        adev->flags &= ~ATA_DFLAG_NO_UNLOAD;
    } else if (input == -2) {
        adev->flags |= ATA_DFLAG_NO_UNLOAD;
    } else {
        if (adev->flags & ATA_DFLAG_NO_UNLOAD) return -EOPNOTSUPP;
        adev->unpark_deadline = jiffies + msecs_to_jiffies(unsigned(input));
        adev->link->eh_info.dev_action[adev->devno] |= act_park;
        ata_port_schedule_eh(ap);
        complete(&ap->park_req_pending);
    }
    return cut ? -EOVERFLOW : long(count);
}

}  // namespace

constinit device_attr dev_attr_unload_heads = {{"unload_heads", 0644}, ata_scsi_park_show, ata_scsi_park_store};
constinit device_attr dev_attr_em_message = {{"em_message", 0644}, ata_scsi_em_message_show, ata_scsi_em_message_store};
constinit device_attr dev_attr_em_message_type = {{"em_message_type", 0444}, ata_scsi_em_message_type_show, nullptr};
constinit device_attr dev_attr_sw_activity = {{"sw_activity", 0644}, ata_scsi_activity_show, ata_scsi_activity_store};

// The attributes every ATA disk's SCSI device has, for drivers' templates.
const device_attr* const ata_common_sdev_attrs[] = {&dev_attr_unload_heads, nullptr};
EXPORT_SYMBOL(ata_common_sdev_attrs);

// Behind a port multiplier the channel names the fan-out link.
ata_device* ata_scsi_find_dev(ata_port* ap, const scsi_device* sdev) {
    ata_device* dev;
    if (sata_pmp_attached(ap)) {
        if (sdev->id != 0 || sdev->lun != 0 || sdev->channel >= u32(ap->nr_pmp_links)) return nullptr;
        dev = &ap->pmp_link[sdev->channel].device[0];
    } else {
        if (sdev->channel != 0 || sdev->lun != 0 || sdev->id >= u32(ata_link_max_devices(&ap->link))) return nullptr;
        dev = &ap->link.device[sdev->id];
    }
    return ata_dev_enabled(dev) ? dev : nullptr;
}

void ata_to_sense_error(u8 drv_stat, u8 drv_err, u8* sk, u8* asc, u8* ascq) {
    // The first error row whose bits are all set wins; without one, the
    // first status row sharing a bit with the status.
    struct Map {
        u8 bits;
        u8 sk, asc, ascq;
    };
    static constexpr Map err_map[] = {
        {0xd1, ABORTED_COMMAND, 0x00, 0x00},
        {0xd0, ABORTED_COMMAND, 0x00, 0x00},
        {0x61, HARDWARE_ERROR, 0x00, 0x00},
        {ATA_ICRC | ATA_ABORTED, ABORTED_COMMAND, 0x47, 0x00},  // interface CRC
        {0x37, NOT_READY, 0x04, 0x00},
        {0x09, NOT_READY, 0x04, 0x00},
        {ATA_AMNF, MEDIUM_ERROR, 0x13, 0x00},       // address mark not found
        {ATA_TRK0NF, HARDWARE_ERROR, 0x00, 0x00},
        {ATA_MCR, NOT_READY, 0x04, 0x00},
        {ATA_IDNF, ILLEGAL_REQUEST, 0x21, 0x00},    // ID not found
        {ATA_MC, UNIT_ATTENTION, 0x28, 0x00},       // medium changed
        {ATA_UNC, MEDIUM_ERROR, 0x11, 0x04},        // unrecovered read error
        {ATA_ICRC, MEDIUM_ERROR, 0x11, 0x04},
    };
    static constexpr Map stat_map[] = {
        {ATA_BUSY, ABORTED_COMMAND, 0x47, 0x00},
        {ATA_DF, HARDWARE_ERROR, 0x44, 0x00},       // internal target failure
        {ATA_DRQ, ABORTED_COMMAND, 0x47, 0x00},
        {ATA_CORR, RECOVERED_ERROR, 0x11, 0x00},
    };
    if (drv_stat & ATA_BUSY) drv_err = 0;
    if (drv_err) {
        for (const Map& m : err_map)
            if ((drv_err & m.bits) == m.bits) {
                *sk = m.sk, *asc = m.asc, *ascq = m.ascq;
                return;
            }
    }
    for (const Map& m : stat_map)
        if (drv_stat & m.bits) {
            *sk = m.sk, *asc = m.asc, *ascq = m.ascq;
            return;
        }
    *sk = ABORTED_COMMAND, *asc = 0x00, *ascq = 0x00;
}

// Descriptor sense for a failed read or write: the key from the result
// registers and an information descriptor with the failing block.
void ata_gen_ata_sense(ata_qc* qc) {
    scsi_command* cmd = qc->scsicmd;
    const ata_tf* tf = &qc->result_tf;
    u8 sk, asc, ascq;
    if (!ata_dev_enabled(qc->dev)) {
        cmd->result = host_result(DID_BAD_TARGET);
        return;
    }
    if (qc->err_mask & AC_ERR_TIMEOUT && !(tf->command & ATA_ERR)) sk = ABORTED_COMMAND, asc = 0x00, ascq = 0x00;
    else ata_to_sense_error(tf->command, tf->feature, &sk, &asc, &ascq);
    set_sense(cmd, sk, asc, ascq, true);
    // The information descriptor: the block the result registers name.
    u64 block = ata_tf_read_block(tf, qc->dev);
    u8* desc = cmd->sense_buffer + 8;
    cmd->sense_buffer[7] = 12;
    desc[0] = 0x00;
    desc[1] = 0x0a;
    desc[2] = 0x80;  // VALID
    put_be64(block, &desc[4]);
}

// Pass-through sense: the ATA status return descriptor with every result
// register.
void ata_gen_passthru_sense(ata_qc* qc) {
    scsi_command* cmd = qc->scsicmd;
    const ata_tf* tf = &qc->result_tf;
    u8 sk = RECOVERED_ERROR, asc = 0x00, ascq = 0x1d;  // ATA pass-through information available
    if (qc->err_mask || tf->command & (ATA_BUSY | ATA_DF | ATA_ERR | ATA_DRQ))
        ata_to_sense_error(tf->command, tf->feature, &sk, &asc, &ascq);
    set_sense(cmd, sk, asc, ascq, true);
    u8* desc = cmd->sense_buffer + 8;
    cmd->sense_buffer[7] = 14;
    desc[0] = 0x09;
    desc[1] = 0x0c;
    desc[3] = tf->feature;
    desc[5] = tf->nsect;
    desc[7] = tf->lbal;
    desc[9] = tf->lbam;
    desc[11] = tf->lbah;
    desc[12] = tf->device;
    desc[13] = tf->command;
    if (tf->flags & ATA_TFLAG_LBA48) {
        desc[2] |= 1;
        desc[4] = tf->hob_nsect;
        desc[6] = tf->hob_lbal;
        desc[8] = tf->hob_lbam;
        desc[10] = tf->hob_lbah;
    }
}

void ata_scsi_qc_complete(ata_qc* qc) {
    scsi_command* cmd = qc->scsicmd;
    bool passthru = is_pass_thru(qc);
    if (qc->flags & ATA_QCFLAG_FAILED && qc->err_mask & AC_ERR_NODEV_HINT) {
        cmd->result = host_result(DID_BAD_TARGET);
    } else if (passthru && (qc->err_mask || (cmd->cmnd[2] & 0x20))) {
        ata_gen_passthru_sense(qc);
    } else if (qc->err_mask) {
        ata_gen_ata_sense(qc);
    } else {
        cmd->result = SAM_STAT_GOOD;
    }
    ata_qc_free(qc);
    qc->scsidone(cmd);
}

int ata_scsi_queuecmd(scsi_host* shost, scsi_command* cmd) {
    ata_port* ap = ata_shost_port(shost);
    spin_irqsave_guard g(ap->lock);
    ata_device* dev = ata_scsi_find_dev(ap, cmd->device);
    const bool ata = dev && (dev->class_ == class_ata || dev->class_ == class_zac);
    if (!dev || (!ata && dev->class_ != class_atapi)) {
        cmd->result = host_result(DID_BAD_TARGET);
        cmd->scsi_done(cmd);
        return 0;
    }
    const u8 op = cmd->cmnd[0];
    xlat_fn xlat = nullptr;
    if (ata) {
        if (cmd->cmd_len && cmd->cmd_len <= dev->cdb_len) {
            xlat = ata_get_xlat_func(dev, op);
            if (!xlat) {
                if (!ata_scsi_simulate(dev, cmd)) invalid_opcode(cmd);
                cmd->scsi_done(cmd);
                return 0;
            }
        }
    } else if (op == ATA_16 && atapi_passthru16) {
        // ATA PASS-THROUGH(16) reaches a packet device's ATA side (its
        // identity, its power state), whatever the length of its packets.
        if (cmd->cmd_len && cmd->cmd_len <= 16) xlat = ata_scsi_pass_thru;
    } else {
        // A packet goes as it stands when the command and the device both
        // hold the length of its opcode's group.
        const unsigned len = scsi_command_size_tbl[op >> 5];
        if (cmd->cmd_len && cmd->cmd_len >= len && dev->cdb_len >= len) xlat = atapi_xlat;
    }
    if (!xlat) {
        cmd->result = host_result(DID_ERROR);
        cmd->scsi_done(cmd);
        return 0;
    }
    return ata_scsi_translate(dev, cmd, xlat);
}

int ata_scsi_template_depth(const scsi_driver_template* sht) { return sht->can_queue; }

namespace {

constexpr unsigned ATAPI_MAX_DRAIN = 16 * 1024;

// A packet device may send more than was asked of it: reads of commands
// whose length the layer cannot know from the opcode get room for it.
bool atapi_drain_needed(request* rq) {
    if (rq->type != REQ_TYPE_BLOCK_PC || !blk_rq_bytes(rq) || (rq->flags & OP_WRITE)) return false;
    switch (rq->cdb[0]) {
    case 0x28: case 0xa8:              // reads
    case 0x2a: case 0xaa: case 0x2e:   // writes
    case 0xbe: case 0xb9:              // CD reads
        return false;
    case ATA_16: case ATA_12:          // pass-through
        return !atapi_passthru16;
    default:
        return true;
    }
}

}  // namespace

int ata_scsi_slave_config(scsi_device* sdev) {
    ata_port* ap = ata_shost_port(sdev->host);
    ata_device* dev = ata_scsi_find_dev(ap, sdev);
    sdev->use_10_for_rw = 1;
    sdev->use_10_for_ms = 1;
    sdev->no_write_same = 1;
    sdev->no_report_opcodes = 1;
    sdev->max_device_blocked = 1;
    if (!dev) return 0;
    blkdev_queue* q = sdev->request_queue;
    if (dev->class_ == class_atapi) {
        sdev->sector_size = ATA_SECT_SIZE;
        // Packet data moves in 32-bit words.
        blk_queue_update_dma_pad(q, 4 - 1);
        void* drain = kmalloc(ATAPI_MAX_DRAIN, GFP_NOIO);
        if (!drain) {
            ata_dev_err(dev, "drain buffer allocation failed\n");
            return -ENOMEM;
        }
        if (blk_queue_dma_drain(q, atapi_drain_needed, drain, ATAPI_MAX_DRAIN)) kfree(drain);
    } else {
        // The logical sector size, in words, when the identity gives one.
        const u16* w = dev->id;
        sdev->sector_size = (w[106] & 0xd000) == 0x5000 ? 2 * (u32(w[118]) << 16 | w[117]) : ATA_SECT_SIZE;
        // The disk driver spins the disk down and up around a suspend.
        sdev->manage_start_stop = 1;
    }
    if (sdev->sector_size > PAGE_SIZE)
        ata_dev_warn(dev, "sector_size=%u > PAGE_SIZE, PIO may malfunction\n", sdev->sector_size);
    // Buffers aligned to the sector (a page at most: the size comes from
    // the device).
    blk_queue_update_dma_alignment(q, int(min<u32>(sdev->sector_size, PAGE_SIZE)) - 1);
    blk_queue_flush_queueable(q, false);
    // A device of ATA-7 or later says whether it can unload its heads.
    const u16* id = dev->id;
    if (ata_id_major_version(id) >= 7 && (id[84] & 0xe000) != 0x6000) dev->flags |= ATA_DFLAG_NO_UNLOAD;
    blk_queue_max_hw_sectors(sdev->request_queue, dev->max_sectors);
    // The drive tells of a new medium itself: user space hears of it.
    if (dev->flags & ATA_DFLAG_AN) set_bit(SDEV_EVT_MEDIA_CHANGE, &sdev->supported_events);
    dev->sdev = sdev;
    int depth = 1;
    if (dev->flags & ATA_DFLAG_NCQ) depth = int(min(ap->host->n_tags, ata_id_queue_depth(dev->id)));
    scsi_change_queue_depth(sdev, depth);
    return 0;
}

// A disk whose protected area hides part of it: the error handler
// unlocks it, and the caller reads the capacity again once it is done.
void ata_scsi_unlock_native_capacity(scsi_device* sdev) {
    ata_port* ap = ata_shost_port(sdev->host);
    {
        spin_irqsave_guard g(ap->lock);
        ata_device* dev = ata_scsi_find_dev(ap, sdev);
        if (dev && dev->n_sectors < dev->n_native_sectors) {
            dev->flags |= ATA_DFLAG_UNLOCK_HPA;
            dev->link->eh_info.action |= act_reset;
            ata_port_schedule_eh(ap);
        }
    }
    ata_port_wait_eh(ap);
}

void ata_scsi_media_change_notify(ata_device* dev) {
    if (dev->sdev) sdev_evt_send_simple(dev->sdev, SDEV_EVT_MEDIA_CHANGE, GFP_ATOMIC);
}

// A SCSI device removed from above (its delete file) takes its ATA
// device with it: the error handler detaches it, and only a scan finds
// it again.
void ata_scsi_slave_destroy(scsi_device* sdev) {
    ata_port* ap = ata_shost_port(sdev->host);
    spin_irqsave_guard g(ap->lock);
    ata_device* dev = ap->ops->error_handler ? ata_scsi_find_dev(ap, sdev) : nullptr;
    if (dev && dev->sdev == sdev) {
        dev->flags |= ATA_DFLAG_DETACH;
        ata_port_schedule_eh(ap);
    }
    auto forget = [sdev](ata_device& d) {
        if (d.sdev != sdev) return;
        d.sdev = nullptr;
        d.flags &= ~ATA_DFLAG_DETACHED;
    };
    for (ata_device& d : ap->link.device) forget(d);
    for (int i = 0; ap->pmp_link && i < SATA_PMP_MAX_PORTS; i++)
        for (ata_device& d : ap->pmp_link[i].device) forget(d);
    blkdev_queue* q = sdev->request_queue;
    kfree(q->drain_buffer);
    q->drain_buffer = nullptr;
    q->drain_size = 0;
}

// A depth of 1 turns NCQ off for the device; a larger one turns it back on
// where the device can queue.
int __ata_change_queue_depth(ata_port* ap, scsi_device* sdev, int depth) {
    if (depth < 1 || depth == sdev->queue_depth) return sdev->queue_depth;
    ata_device* dev = ata_scsi_find_dev(ap, sdev);
    if (!dev || !ata_dev_enabled(dev)) return sdev->queue_depth;
    {
        spin_irqsave_guard g(ap->lock);
        dev->flags &= ~ATA_DFLAG_NCQ_OFF;
        bool ncq_usable = (dev->flags & ATA_DFLAG_NCQ) && !(dev->flags & ATA_DFLAG_PIO);
        if (depth == 1 || !ncq_usable) {
            dev->flags |= ATA_DFLAG_NCQ_OFF;
            depth = 1;
        }
    }
    depth = min(depth, sdev->host->can_queue);
    depth = min(depth, int(ATA_MAX_QUEUE) - 1);
    depth = min(depth, int(ata_id_queue_depth(dev->id)));
    if (depth == sdev->queue_depth) return -EINVAL;
    return scsi_change_queue_depth(sdev, depth);
}
EXPORT_SYMBOL(__ata_change_queue_depth);

int ata_scsi_change_queue_depth(scsi_device* sdev, int depth) {
    return __ata_change_queue_depth(ata_shost_port(sdev->host), sdev, depth);
}
EXPORT_SYMBOL(ata_scsi_change_queue_depth);

// The geometry the BIOS of a PC would invent for a disk this large.
int ata_std_bios_param(scsi_device*, bdev*, u64 capacity, int geom[3]) {
    geom[0] = 255;
    geom[1] = 63;
    geom[2] = int(capacity / (255 * 63));
    return 0;
}
EXPORT_SYMBOL(ata_std_bios_param);

void ata_scsi_put_host(ata_port* ap) {
    if (ap->scsi_host) scsi_host_put(ap->scsi_host);
    ap->scsi_host = nullptr;
}

int ata_scsi_add_hosts(ata_host* host, const scsi_driver_template* sht) {
    u32 i;
    for (i = 0; i < host->n_ports; i++) {
        ata_port* ap = host->ports[i];
        scsi_host* shost = scsi_host_alloc(sht, sizeof(ata_port*));
        if (!shost) goto err;
        *static_cast<ata_port**>(shost_priv(shost)) = ap;
        ap->scsi_host = shost;
        shost->transportt = &ata_scsi_transport_template;
        shost->unique_id = ap->print_id;
        shost->max_id = 16;
        shost->max_lun = 1;
        shost->max_channel = 1;
        // Deferral is decided by qc_defer: a busy port is tried again at once.
        shost->max_host_blocked = 1;
        shost->max_cmd_len = 16;
        shost->can_queue = int(host->n_tags);
        // Below the port's node, so that the port sleeps after its disks
        // and wakes before them.
        int rc = scsi_add_host_with_dma(shost, &ap->tdev, host->dev);
        if (rc) {
            scsi_host_put(shost);
            ap->scsi_host = nullptr;
            goto err;
        }
    }
    return 0;
err:
    while (i-- > 0) {
        scsi_remove_host(host->ports[i]->scsi_host);
        scsi_host_put(host->ports[i]->scsi_host);
        host->ports[i]->scsi_host = nullptr;
    }
    return -ENOMEM;
}

namespace {

ata_device* ata_first_unattached(ata_port* ap) {
    ata_for_each_edge_link(link, ap) {
        for (ata_device& d : link->device)
            if (ata_dev_enabled(&d) && !d.sdev) return &d;
    }
    return nullptr;
}

}  // namespace

// A device that cannot be attached now is tried again every 100 ms while
// the boot's scan makes progress (and four times more without), then by
// the hot-plug work a second later.
void ata_scsi_scan_host(ata_port* ap, int sync) {
    int tries = 5;
    ata_device* last_failed = nullptr;
    for (;;) {
        mutex_lock(&ap->scsi_scan_mutex);
        ata_for_each_edge_link(link, ap)
            for (ata_device& d : link->device) {
                if (!ata_dev_enabled(&d) || d.sdev) continue;
                bool fan_out = !ata_is_host_link(link);
                scsi_device* sdev = __scsi_add_device(ap->scsi_host, fan_out ? u32(link->pmp) : 0,
                                                      fan_out ? 0 : d.devno, 0, nullptr);
                if (!IS_ERR(sdev)) scsi_device_put(sdev);
            }
        mutex_unlock(&ap->scsi_scan_mutex);
        ata_device* failed = ata_first_unattached(ap);
        if (!failed) return;
        if (!sync) break;
        if (failed != last_failed) {
            last_failed = failed;
        } else if (!--tries) {
            ata_port_err(ap, "WARNING: synchronous SCSI scan failed without making any progress, switching to async\n");
            break;
        }
        msleep(100);
    }
    queue_delayed_work(system_long_wq, &ap->hotplug_task, round_jiffies_relative(HZ));
}

// A device the error handler detached: its SCSI device takes no more
// commands until the hot-plug work removes it. 1 if it had one.
int ata_scsi_offline_dev(ata_device* dev) {
    if (!dev->sdev) return 0;
    scsi_device_set_state(dev->sdev, SDEV_OFFLINE);
    return 1;
}

// After the error handler found devices gone or new: removes the SCSI
// devices of detached ATA devices and scans for new ones.
void ata_scsi_hotplug(work_item* work) {
    ata_port* ap = container_of(work, ata_port, hotplug_task.work);
    if (ap->pflags & ATA_PFLAG_UNLOADING) return;
    // Removing a device while tasks freeze for a suspend can deadlock the
    // block layer's resume.
    while (pm_freezing) msleep(10);
    mutex_lock(&ap->scsi_scan_mutex);
    for (scsi_device* sdev = nullptr;;) {
        sdev = nullptr;
        ata_device* adev = nullptr;
        {
            spin_irqsave_guard g(ap->lock);
            // Every link: a detached multiplier's links are no edges any more.
            for (int l = -1; !sdev && l < (ap->pmp_link ? SATA_PMP_MAX_PORTS : 0); l++)
                for (ata_device& d : (l < 0 ? ap->link : ap->pmp_link[l]).device)
                    if ((!ata_dev_enabled(&d) || d.flags & ATA_DFLAG_DETACHED) && d.sdev &&
                        !scsi_device_get(d.sdev)) {
                        sdev = d.sdev;
                        adev = &d;
                        d.sdev = nullptr;
                        d.flags &= ~ATA_DFLAG_DETACHED;
                        break;
                    }
        }
        if (!sdev) break;
        ata_dev_info(adev, "detaching (SCSI %s)\n", dev_name(&sdev->sdev_gendev));
        scsi_device_set_state(sdev, SDEV_OFFLINE);
        scsi_remove_device(sdev);
        scsi_device_put(sdev);
    }
    mutex_unlock(&ap->scsi_scan_mutex);
    ata_scsi_scan_host(ap, 0);
}

void ata_scsi_dev_rescan(work_item* work) {
    ata_port* ap = container_of(work, ata_port, scsi_rescan_task);
    ata_for_each_edge_link(link, ap)
        for (ata_device& d : link->device)
            if (ata_dev_enabled(&d) && d.sdev) scsi_rescan_device(&d.sdev->sdev_gendev);
}

// A scan asked for through the host's scan file: the error handler probes
// the named device slot (or every slot) again.
int ata_scsi_user_scan(scsi_host* shost, u32 channel, u32 id, u64 lun) {
    ata_port* ap = ata_shost_port(shost);
    if (!ap->ops->error_handler) return -EOPNOTSUPP;
    if (lun != SCAN_WILD_CARD_LUN && lun) return -EINVAL;
    u32 devno;
    if (!sata_pmp_attached(ap)) {
        if (channel != SCAN_WILD_CARD && channel) return -EINVAL;
        devno = id;
    } else {
        if (id != SCAN_WILD_CARD && id) return -EINVAL;
        devno = channel;
    }
    {
        spin_irqsave_guard g(ap->lock);
        if (devno == SCAN_WILD_CARD) {
            ata_for_each_edge_link(link, ap) {
                link->eh_info.probe_mask |= (1u << ATA_MAX_DEVICES) - 1;
                link->eh_info.action |= act_reset;
            }
        } else {
            ata_device* dev;
            if (sata_pmp_attached(ap)) {
                if (devno >= u32(ap->nr_pmp_links)) return -EINVAL;
                dev = &ap->pmp_link[devno].device[0];
            } else {
                if (devno >= u32(ata_link_max_devices(&ap->link))) return -EINVAL;
                dev = &ap->link.device[devno];
            }
            dev->link->eh_info.probe_mask |= 1u << dev->devno;
            dev->link->eh_info.action |= act_reset;
        }
        ata_port_schedule_eh(ap);
    }
    ata_port_wait_eh(ap);
    return 0;
}

void ata_port_detach(ata_port* ap) {
    // The error handler unloads the port before its SCSI host goes.
    bool eh = ap->ops->error_handler && ap->scsi_host;
    {
        spin_irqsave_guard g(ap->lock);
        ap->pflags |= ATA_PFLAG_UNLOADING;
        if (eh) ata_port_schedule_eh(ap);
    }
    if (eh) {
        ata_port_wait_eh(ap);
        WARN_ON(!(ap->pflags & ATA_PFLAG_UNLOADED));
    }
    cancel_delayed_work_sync(&ap->hotplug_task);
    if (ap->scsi_host) scsi_remove_host(ap->scsi_host);
    if (ap->tdev.parent) ata_tport_delete(ap);
}
