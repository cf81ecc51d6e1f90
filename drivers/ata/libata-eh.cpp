// ATA error handling: interrupt handlers and time-outs record what went
// wrong and freeze or abort the port; the SCSI error-handler thread of the
// port's host then analyses the failed commands (the NCQ error log for
// queued ones), reports them, resets the link, finds, revalidates or
// detaches the devices, lowers the link speed or turns NCQ off after
// repeated errors, and finishes or retries the commands.
#include <ulvek/libata.h>
#include <ulvek/libata-sff.h>

#include <ulvek/blkqueue.h>
#include <ulvek/bug.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_host.h>

#include "libata.h"
#include <ulvek/export.h>

namespace {

// Time-outs of the successive reset tries, in milliseconds.
constexpr unsigned long ata_eh_reset_timeouts[] = {10000, 10000, 35000, 5000};
constexpr int ATA_EH_RESET_TRIES = int(ARRAY_SIZE(ata_eh_reset_timeouts));

// The names of ATA commands, for the exception report.
struct cmd_name {
    u8 command;
    const char* text;
};
constexpr cmd_name cmd_names[] = {
    {0x08, "DEVICE RESET"}, {0xe5, "CHECK POWER MODE"}, {0xe2, "STANDBY"}, {0xe3, "IDLE"},
    {0x90, "EXECUTE DEVICE DIAGNOSTIC"}, {0x92, "DOWNLOAD MICROCODE"}, {0x93, "DOWNLOAD MICROCODE DMA"},
    {0x00, "NOP"}, {0xe7, "FLUSH CACHE"}, {0xea, "FLUSH CACHE EXT"}, {0xec, "IDENTIFY DEVICE"},
    {0xa1, "IDENTIFY PACKET DEVICE"}, {0xa2, "SERVICE"}, {0xc8, "READ DMA"}, {0x25, "READ DMA EXT"},
    {0x26, "READ DMA QUEUED"}, {0x2b, "READ STREAM EXT"}, {0x2a, "READ STREAM DMA EXT"}, {0xca, "WRITE DMA"},
    {0x35, "WRITE DMA EXT"}, {0x36, "WRITE DMA QUEUED EXT"}, {0x3b, "WRITE STREAM EXT"},
    {0x3a, "WRITE STREAM DMA EXT"}, {0x3d, "WRITE DMA FUA EXT"}, {0x3e, "WRITE DMA QUEUED FUA EXT"},
    {0x60, "READ FPDMA QUEUED"}, {0x61, "WRITE FPDMA QUEUED"}, {0x64, "SEND FPDMA QUEUED"},
    {0x65, "RECEIVE FPDMA QUEUED"}, {0x20, "READ SECTOR(S)"}, {0x24, "READ SECTOR(S) EXT"},
    {0x30, "WRITE SECTOR(S)"}, {0x34, "WRITE SECTOR(S) EXT"}, {0xc4, "READ MULTIPLE"}, {0x29, "READ MULTIPLE EXT"},
    {0xc5, "WRITE MULTIPLE"}, {0x39, "WRITE MULTIPLE EXT"}, {0xce, "WRITE MULTIPLE FUA EXT"},
    {0xef, "SET FEATURES"}, {0xc6, "SET MULTIPLE MODE"}, {0x40, "READ VERIFY SECTOR(S)"},
    {0x42, "READ VERIFY SECTOR(S) EXT"}, {0x45, "WRITE UNCORRECTABLE EXT"}, {0xe0, "STANDBY IMMEDIATE"},
    {0xe1, "IDLE IMMEDIATE"}, {0xe6, "SLEEP"}, {0x91, "INITIALIZE DEVICE PARAMETERS"},
    {0xf8, "READ NATIVE MAX ADDRESS"}, {0x27, "READ NATIVE MAX ADDRESS EXT"}, {0xf9, "SET MAX ADDRESS"},
    {0x37, "SET MAX ADDRESS EXT"}, {0x2f, "READ LOG EXT"}, {0x3f, "WRITE LOG EXT"}, {0x47, "READ LOG DMA EXT"},
    {0x57, "WRITE LOG DMA EXT"}, {0x5b, "TRUSTED NON-DATA"}, {0x5c, "TRUSTED RECEIVE"},
    {0x5d, "TRUSTED RECEIVE DMA"}, {0x5e, "TRUSTED SEND"}, {0x5f, "TRUSTED SEND DMA"}, {0xe4, "READ BUFFER"},
    {0xe9, "READ BUFFER DMA"}, {0xe8, "WRITE BUFFER"}, {0xeb, "WRITE BUFFER DMA"},
    {0xb1, "DEVICE CONFIGURATION OVERLAY"}, {0xf1, "SECURITY SET PASSWORD"}, {0xf2, "SECURITY UNLOCK"},
    {0xf3, "SECURITY ERASE PREPARE"}, {0xf4, "SECURITY ERASE UNIT"}, {0xf5, "SECURITY FREEZE LOCK"},
    {0xf6, "SECURITY DISABLE PASSWORD"}, {0x51, "CONFIGURE STREAM"}, {0xb0, "SMART"}, {0xde, "DOOR LOCK"},
    {0xdf, "DOOR UNLOCK"}, {0x06, "DATA SET MANAGEMENT"}, {0xd1, "CHECK MEDIA CARD TYPE"},
    {0x03, "CFA REQUEST EXTENDED ERROR"}, {0x38, "CFA WRITE SECTORS WITHOUT ERASE"}, {0x87, "CFA TRANSLATE SECTOR"},
    {0xc0, "CFA ERASE SECTORS"}, {0xcd, "CFA WRITE MULTIPLE WITHOUT ERASE"}, {0x0b, "REQUEST SENSE DATA EXT"},
    {0xb4, "SANITIZE DEVICE"}, {0x22, "READ LONG (with retries)"}, {0x23, "READ LONG (without retries)"},
    {0x32, "WRITE LONG (with retries)"}, {0x33, "WRITE LONG (without retries)"}, {0x10, "RECALIBRATE"},
};

// Internal commands' time-outs (ms): each list is walked one step on by
// every time-out within a run of the error handler; 0 ends it. Other
// commands get 5 s.
struct cmd_timeout_entry {
    u8 commands[2];
    unsigned long steps[4];
};
constexpr cmd_timeout_entry cmd_timeouts[ATA_EH_CMD_TIMEOUT_TABLE_SIZE] = {
    {{ATA_CMD_ID_ATA, ATA_CMD_ID_ATAPI}, {5000, 10000, 30000, 0}},
    {{ATA_CMD_READ_NATIVE_MAX, ATA_CMD_READ_NATIVE_MAX_EXT}, {5000, 10000, 0}},
    {{ATA_CMD_SET_MAX, ATA_CMD_SET_MAX_EXT}, {5000, 10000, 0}},
    {{ATA_CMD_SET_FEATURES, ATA_CMD_SET_FEATURES}, {5000, 10000, 0}},
    {{ATA_CMD_INIT_DEV_PARAMS, ATA_CMD_INIT_DEV_PARAMS}, {5000, 10000, 0}},
    {{ATA_CMD_FLUSH, ATA_CMD_FLUSH_EXT}, {15000, 15000, 30000, 0}},
};
constexpr unsigned long ATA_EH_CMD_DFL_TIMEOUT = 5000;

int cmd_timeout_entry_of(u8 cmd) {
    for (int i = 0; i < ATA_EH_CMD_TIMEOUT_TABLE_SIZE; i++)
        if (cmd_timeouts[i].commands[0] == cmd || cmd_timeouts[i].commands[1] == cmd) return i;
    return -1;
}

ata_port* ata_shost_to_port(scsi_host* host) { return *static_cast<ata_port**>(shost_priv(host)); }

void ata_eh_scsidone(scsi_command*) {
    // The error handler finishes the command itself.
}

void __ata_eh_qc_complete(ata_qc* qc) {
    ata_port* ap = qc->ap;
    scsi_command* scmd = qc->scsicmd;
    {
        spin_irqsave_guard g(ap->lock);
        qc->scsidone = ata_eh_scsidone;
        __ata_qc_complete(qc);
        WARN_ON(qc->tag != ATA_TAG_POISON);
    }
    scsi_eh_finish_cmd(scmd, &ap->eh_done_q);
}

}  // namespace

void ata_eh_acquire(ata_port* ap) {
    mutex_lock(&ap->host->eh_mutex);
    WARN_ON_ONCE(ap->host->eh_owner);
    ap->host->eh_owner = current;
}

void ata_eh_release(ata_port* ap) {
    WARN_ON_ONCE(ap->host->eh_owner != current);
    ap->host->eh_owner = nullptr;
    mutex_unlock(&ap->host->eh_mutex);
}

const char* ata_get_cmd_descript(u8 command) {
    for (const cmd_name& n : cmd_names)
        if (n.command == command) return n.text;
    return nullptr;
}

unsigned long ata_internal_cmd_timeout(const ata_device* dev, u8 cmd) {
    int ent = cmd_timeout_entry_of(cmd);
    if (ent < 0) return ATA_EH_CMD_DFL_TIMEOUT;
    return cmd_timeouts[ent].steps[dev->link->eh_context.cmd_timeout_idx[dev->devno][ent]];
}

void ata_internal_cmd_timed_out(ata_device* dev, u8 cmd) {
    int ent = cmd_timeout_entry_of(cmd);
    if (ent < 0) return;
    u8* idx = &dev->link->eh_context.cmd_timeout_idx[dev->devno][ent];
    if (cmd_timeouts[ent].steps[*idx + 1]) ++*idx;
}

void ata_msleep(ata_port* ap, unsigned msecs) {
    bool owns = ap && ap->host->eh_owner == current;
    if (owns) ata_eh_release(ap);
    msleep(msecs);
    if (owns) ata_eh_acquire(ap);
}

namespace {

void ata_ehi_vpush_desc(ata_ehi* ehi, const char* fmt, va_list args) {
    if (ehi->desc_len >= int(ATA_EH_DESC_LEN) - 1) return;
    ehi->desc_len += vsnprintf(ehi->desc + ehi->desc_len, ATA_EH_DESC_LEN - ehi->desc_len, fmt, args);
    if (ehi->desc_len >= int(ATA_EH_DESC_LEN)) ehi->desc_len = ATA_EH_DESC_LEN - 1;
}

}  // namespace

void __ata_ehi_push_desc(ata_ehi* ehi, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    ata_ehi_vpush_desc(ehi, fmt, args);
    va_end(args);
}

void ata_ehi_push_desc(ata_ehi* ehi, const char* fmt, ...) {
    if (ehi->desc_len) __ata_ehi_push_desc(ehi, ", ");
    va_list args;
    va_start(args, fmt);
    ata_ehi_vpush_desc(ehi, fmt, args);
    va_end(args);
}

void ata_ehi_clear_desc(ata_ehi* ehi) {
    ehi->desc[0] = 0;
    ehi->desc_len = 0;
}

void ata_port_desc(ata_port* ap, const char* fmt, ...) {
    ata_ehi* ehi = &ap->link.eh_info;
    // Only while the port is set up: registration prints the result.
    WARN_ON(!(ap->pflags & ATA_PFLAG_INITIALIZING));
    if (ehi->desc_len) __ata_ehi_push_desc(ehi, " ");
    va_list args;
    va_start(args, fmt);
    ata_ehi_vpush_desc(ehi, fmt, args);
    va_end(args);
}

void ata_ehi_hotplugged(ata_ehi* ehi) {
    ehi->probe_mask |= (1u << ATA_MAX_DEVICES) - 1;
    ehi->flags |= ehi_hotplugged;
    ehi->action |= act_reset | act_enable_link;
    ehi->err_mask |= AC_ERR_ATA_BUS;
}

// ---------------------------------------------------------------- scheduling

namespace {

// Commands the port still waits for: in flight and not yet failed.
// Draining counts tags 0-30; the internal command is never waited out.
int ata_eh_nr_in_flight(ata_port* ap) {
    int nr = 0;
    for (u32 tag = 0; tag < ATA_TAG_INTERNAL; tag++)
        if (ata_qc_from_tag(ap, tag)) nr++;
    return nr;
}

// Error handling is due. With fast drain the commands still in flight get
// a few seconds to finish before the handler stops waiting for them.
void ata_eh_set_pending(ata_port* ap, bool fastdrain) {
    if (ap->pflags & ATA_PFLAG_EH_PENDING) return;
    ap->pflags |= ATA_PFLAG_EH_PENDING;
    if (!fastdrain) return;
    int cnt = ata_eh_nr_in_flight(ap);
    if (!cnt) return;
    ap->fastdrain_cnt = cnt;
    mod_timer(&ap->fastdrain_timer, jiffies + msecs_to_jiffies(ATA_EH_FASTDRAIN_INTERVAL));
}

// Fails every command in flight, of one link or of all, and hands them to
// the error handler; with none to fail the handler is asked for all the same.
int ata_do_link_abort(ata_port* ap, ata_link* link) {
    WARN_ON(!ap->ops->error_handler);
    ata_eh_set_pending(ap, false);
    int nr_aborted = 0;
    for (u32 tag = 0; tag < ATA_MAX_QUEUE; tag++) {
        ata_qc* qc = ata_qc_from_tag(ap, tag);
        if (!qc || (link && qc->dev->link != link)) continue;
        qc->flags |= ATA_QCFLAG_FAILED;
        ata_qc_complete(qc);
        nr_aborted++;
    }
    if (!nr_aborted) ata_port_schedule_eh(ap);
    return nr_aborted;
}

}  // namespace

void ata_eh_fastdrain_timerfn(unsigned long data) {
    auto* ap = reinterpret_cast<ata_port*>(data);
    spin_irqsave_guard g(ap->lock);
    int cnt = ata_eh_nr_in_flight(ap);
    if (!cnt) return;
    if (cnt == ap->fastdrain_cnt) {
        // Nothing finished in a whole interval: what is left is stuck.
        for (u32 tag = 0; tag < ATA_TAG_INTERNAL; tag++)
            if (ata_qc* qc = ata_qc_from_tag(ap, tag)) qc->err_mask |= AC_ERR_TIMEOUT;
        ata_port_freeze(ap);
        return;
    }
    ap->fastdrain_cnt = cnt;
    mod_timer(&ap->fastdrain_timer, jiffies + msecs_to_jiffies(ATA_EH_FASTDRAIN_INTERVAL));
}

void ata_port_schedule_eh(ata_port* ap) {
    WARN_ON(!ap->ops->error_handler);
    if (ap->pflags & ATA_PFLAG_INITIALIZING) return;
    ata_eh_set_pending(ap, true);
    scsi_schedule_eh(ap->scsi_host);
}

void ata_qc_schedule_eh(ata_qc* qc) {
    ata_port* ap = qc->ap;
    WARN_ON(!ap->ops->error_handler);
    qc->flags |= ATA_QCFLAG_FAILED;
    ata_eh_set_pending(ap, true);
    // The block layer ends the request's timer and hands the command to
    // the SCSI error handler, which calls ours.
    blk_abort_request(qc->scsicmd->request);
}

int ata_link_abort(ata_link* link) { return ata_do_link_abort(link->ap, link); }

int ata_port_abort(ata_port* ap) { return ata_do_link_abort(ap, nullptr); }

int ata_port_freeze(ata_port* ap) {
    WARN_ON(!ap->ops->error_handler);
    if (ap->ops->freeze) ap->ops->freeze(ap);
    ap->pflags |= ATA_PFLAG_FROZEN;
    return ata_port_abort(ap);
}

void ata_eh_freeze_port(ata_port* ap) {
    if (!ap->ops->error_handler) return;
    spin_irqsave_guard g(ap->lock);
    ap->pflags |= ATA_PFLAG_FROZEN;
    if (ap->ops->freeze) ap->ops->freeze(ap);
}

void ata_eh_thaw_port(ata_port* ap) {
    if (!ap->ops->error_handler) return;
    spin_irqsave_guard g(ap->lock);
    ap->pflags &= ~ATA_PFLAG_FROZEN;
    if (ap->ops->thaw) ap->ops->thaw(ap);
}

void ata_port_wait_eh(ata_port* ap) {
    for (;;) {
        for (;;) {
            {
                spin_irqsave_guard g(ap->lock);
                if (!(ap->pflags & (ATA_PFLAG_EH_PENDING | ATA_PFLAG_EH_IN_PROGRESS))) break;
            }
            wait_event(ap->eh_wait_q, !(ap->pflags & (ATA_PFLAG_EH_PENDING | ATA_PFLAG_EH_IN_PROGRESS)));
        }
        // The SCSI side may still be in recovery, and may start another
        // pass: wait for it too.
        if (!scsi_host_in_recovery(ap->scsi_host)) break;
        ata_msleep(ap, 10);
    }
}

void ata_eh_qc_complete(ata_qc* qc) {
    scsi_command* scmd = qc->scsicmd;
    scmd->retries = scmd->allowed;
    __ata_eh_qc_complete(qc);
}

void ata_eh_qc_retry(ata_qc* qc) {
    scsi_command* scmd = qc->scsicmd;
    if (!qc->err_mask) scmd->allowed++;
    __ata_eh_qc_complete(qc);
}

void ata_dev_disable(ata_device* dev) {
    if (!ata_dev_enabled(dev)) return;
    ata_dev_warn(dev, "disabled\n");
    dev->class_++;  // the matching _UNSUP class
    ata_dev_init(dev);
    dev->class_ = class_none;
    // From now until it is found again the ring counts probe trials.
    ata_ering_clear(&dev->ering);
}

int ata_scsi_timed_out(scsi_command*) { return BLK_EH_NOT_HANDLED; }

// ---------------------------------------------------------------- analysis

namespace {

const char* const serror_names[32] = {
    "RecovData ", "RecovComm ", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "UnrecovData ",
    "Persist ", "Proto ", "HostInt ", nullptr, nullptr, nullptr, nullptr, "PHYRdyChg ", "PHYInt ", "CommWake ",
    "10B8B ", "Dispar ", "BadCRC ", "Handshk ", "LinkSeq ", "TrStaTrns ", "UnrecFIS ", "DevExch ",
};

// Reads the NCQ error log and marks the command it names.
extern "C" void ata_eh_analyze_ncq_error(ata_link* link) {
    ata_port* ap = link->ap;
    ata_eh_ctx* ehc = &link->eh_context;
    if (ap->pflags & ATA_PFLAG_FROZEN) return;
    if (!link->sactive || !(ehc->i.err_mask & AC_ERR_DEV)) return;
    for (u32 tag = 0; tag < ATA_MAX_QUEUE; tag++) {
        ata_qc* qc = __ata_qc_from_tag(ap, tag);
        if (qc->flags & ATA_QCFLAG_FAILED && qc->err_mask) return;  // someone already knows
    }
    ata_device* dev = &link->device[0];
    u8* buf = ap->sector_buf;
    if (ata_read_log_page(dev, ATA_LOG_SATA_NCQ, 0, buf, 1)) {
        ata_link_err(link, "failed to read log page 10h (errno=%d)\n", -EIO);
        return;
    }
    u8 csum = 0;
    for (unsigned i = 0; i < ATA_SECT_SIZE; i++) csum = u8(csum + buf[i]);
    if (csum) ata_dev_warn(dev, "invalid checksum 0x%x on log page 10h\n", csum);
    if (buf[0] & 0x80) {  // the device has no queued error to tell
        ata_link_err(link, "failed to read log page 10h (errno=%d)\n", -ENOENT);
        return;
    }
    u32 tag = buf[0] & 0x1f;
    if (!(link->sactive & (1u << tag))) {
        ata_link_err(link, "log page 10h reported inactive tag %d\n", int(tag));
        return;
    }
    ata_qc* qc = __ata_qc_from_tag(ap, tag);
    ata_tf* rtf = &qc->result_tf;
    memset(rtf, 0, sizeof(*rtf));
    rtf->flags = ATA_TFLAG_ISADDR | ATA_TFLAG_LBA | ATA_TFLAG_LBA48;
    rtf->command = buf[2];
    rtf->feature = buf[3];
    rtf->lbal = buf[4];
    rtf->lbam = buf[5];
    rtf->lbah = buf[6];
    rtf->device = buf[7];
    rtf->hob_lbal = buf[8];
    rtf->hob_lbam = buf[9];
    rtf->hob_lbah = buf[10];
    rtf->nsect = buf[12];
    rtf->hob_nsect = buf[13];
    qc->err_mask |= AC_ERR_DEV | AC_ERR_NCQ;
    ehc->i.err_mask &= ~AC_ERR_DEV;
}
EXPORT_SYMBOL(ata_eh_analyze_ncq_error);

// What a device error means for the command and the recovery. The error
// register of a packet device holds only the sense key: REQUEST SENSE
// fetches the rest into the command's sense buffer.
u32 ata_eh_analyze_tf(ata_qc* qc, const ata_tf* tf) {
    u8 stat = tf->command, err = tf->feature;
    if ((stat & (ATA_BUSY | ATA_DRQ | ATA_DRDY)) != ATA_DRDY) {
        qc->err_mask |= AC_ERR_HSM;
        return act_reset;
    }
    if (!(stat & (ATA_ERR | ATA_DF))) return 0;
    qc->err_mask |= AC_ERR_DEV;
    switch (qc->dev->class_) {
    case class_ata:
    case class_zac:
        if (err & ATA_ICRC) qc->err_mask |= AC_ERR_ATA_BUS;
        if (err & (ATA_UNC | ATA_AMNF)) qc->err_mask |= AC_ERR_MEDIA;
        if (err & ATA_IDNF) qc->err_mask |= AC_ERR_INVALID;
        break;
    case class_atapi:
        if (qc->scsicmd && !(qc->ap->pflags & ATA_PFLAG_FROZEN)) {
            u32 sense_err = atapi_eh_request_sense(qc->dev, qc->scsicmd->sense_buffer, err >> 4);
            if (!sense_err) qc->flags |= ATA_QCFLAG_PKT_SENSE;
            else qc->err_mask |= sense_err;
        }
        break;
    }
    return qc->err_mask & (AC_ERR_HSM | AC_ERR_TIMEOUT | AC_ERR_ATA_BUS) ? u32(act_reset) : 0u;
}

void ata_eh_link_autopsy(ata_link* link) {
    ata_port* ap = link->ap;
    ata_eh_ctx* ehc = &link->eh_context;
    if (ehc->i.flags & ehi_no_autopsy) return;
    u32 serror;
    int rc = sata_scr_read(link, SCR_ERROR, &serror);
    if (!rc) {
        ehc->i.serror |= serror;
        sata_scr_write(link, SCR_ERROR, serror);
    } else if (rc != -EOPNOTSUPP) {
        // SError unreadable: the device may have gone or come.
        ehc->i.probe_mask |= (1u << ATA_MAX_DEVICES) - 1;
        ehc->i.action |= act_reset;
        ehc->i.err_mask |= AC_ERR_OTHER;
    }
    if (ehc->i.serror & (SERR_PERSISTENT | SERR_DATA)) ehc->i.err_mask |= AC_ERR_ATA_BUS, ehc->i.action |= act_reset;
    if (ehc->i.serror & SERR_PROTOCOL) ehc->i.err_mask |= AC_ERR_HSM, ehc->i.action |= act_reset;
    if (ehc->i.serror & SERR_INTERNAL) ehc->i.err_mask |= AC_ERR_SYSTEM, ehc->i.action |= act_reset;
    // The PHY came or went: unless the link may sleep (then it does so by
    // design), something was plugged or pulled. A device exchange on a
    // disabled fan-out link is that link's own noise.
    if (link->lpm_policy <= ATA_LPM_MAX_POWER) {
        u32 hotplug_mask = SERR_PHYRDY_CHG;
        if (ata_is_host_link(link) || !(link->flags & ATA_LFLAG_DISABLED)) hotplug_mask |= SERR_DEV_XCHG;
        if (ehc->i.serror & hotplug_mask) ata_ehi_hotplugged(&ehc->i);
    }
    ata_eh_analyze_ncq_error(link);
    // "Other" only stands when nothing better is known.
    if (ehc->i.err_mask & ~AC_ERR_OTHER) ehc->i.err_mask &= ~AC_ERR_OTHER;
    u32 all_err = ehc->i.err_mask;
    u32 eflags = 0;
    ata_device* failed_dev = nullptr;
    for (u32 tag = 0; tag < ATA_MAX_QUEUE; tag++) {
        ata_qc* qc = __ata_qc_from_tag(ap, tag);
        if (!(qc->flags & ATA_QCFLAG_FAILED) || qc->dev->link != link) continue;
        qc->err_mask |= ehc->i.err_mask;
        ehc->i.action |= ata_eh_analyze_tf(qc, &qc->result_tf);
        if (qc->err_mask & AC_ERR_ATA_BUS) qc->err_mask &= ~(AC_ERR_DEV | AC_ERR_MEDIA | AC_ERR_INVALID);
        if (qc->err_mask & ~AC_ERR_OTHER) qc->err_mask &= ~AC_ERR_OTHER;
        // With the sense in hand the failure is the command's, told by it.
        if (qc->flags & ATA_QCFLAG_PKT_SENSE) qc->err_mask &= ~(AC_ERR_DEV | AC_ERR_OTHER);
        if (qc->err_mask & (AC_ERR_SYSTEM | AC_ERR_HOST_BUS)) ehc->i.action |= act_reset;
        // A media error stands; file-system I/O is tried again for
        // anything else; a pass-through command's own refusal (invalid,
        // or a plain device error) is its caller's to see.
        u32 m = qc->err_mask;
        bool retry;
        if (!(m & ~AC_ERR_OTHER)) retry = true;
        else if (m & AC_ERR_MEDIA) retry = false;
        else if (qc->flags & ATA_QCFLAG_IO) retry = true;
        else retry = !(m & AC_ERR_INVALID) && m != AC_ERR_DEV;
        if (retry) qc->flags |= ATA_QCFLAG_RETRY;
        qc->flags |= ATA_QCFLAG_SENSE_VALID;
        all_err |= qc->err_mask;
        failed_dev = qc->dev;
        if (qc->flags & ATA_QCFLAG_IO) eflags |= eflag_is_io;
    }
    // A frozen port, a broken protocol or a time-out needs a reset; any
    // other error a look at the device again (for a command of its own
    // the device may refuse, only a failure beyond that).
    bool is_io = eflags & eflag_is_io;
    if ((ap->pflags & ATA_PFLAG_FROZEN) || (all_err & (AC_ERR_HSM | AC_ERR_TIMEOUT)))
        ehc->i.action |= act_reset;
    else if ((is_io && all_err) || (!is_io && (all_err & ~AC_ERR_DEV)))
        ehc->i.action |= act_revalidate;
    // Revalidation and parking belong to the device that failed.
    if (failed_dev) {
        ehc->i.dev = failed_dev;
        ehc->i.dev_action[failed_dev->devno] |= ehc->i.action & act_perdev;
        ehc->i.action &= ~act_perdev;
    }
    // A fan-out link's time-out is the multiplier's too.
    if ((all_err & AC_ERR_TIMEOUT) && !ata_is_host_link(link)) ap->link.eh_context.i.err_mask |= AC_ERR_TIMEOUT;
    // What failed counts against the device that failed it, or against
    // the link's only device when no command names one (a link error).
    ata_device* dev = failed_dev;
    if (!dev && !(ata_is_host_link(link) && (ap->flags & ATA_FLAG_SLAVE_POSS)) && ata_dev_enabled(&link->device[0]))
        dev = &link->device[0];
    if (dev) {
        if (dev->flags & ATA_DFLAG_DUBIOUS_XFER) eflags |= eflag_dubious_xfer;
        ehc->i.action |= ata_eh_speed_down(dev, eflags, all_err);
    }
}

bool ata_eh_qc_of_link(const ata_qc* qc, const ata_link* link) {
    return (qc->flags & ATA_QCFLAG_FAILED) && qc->dev && qc->dev->link == link;
}

void ata_eh_link_report(ata_link* link) {
    ata_port* ap = link->ap;
    ata_eh_ctx* ehc = &link->eh_context;
    if (ehc->i.flags & ehi_quiet) return;
    // Left out of the count: what the caller asked to hear of itself (a
    // quiet command's plain device error), and sense fetched for it.
    int nr_failed = 0;
    for (u32 tag = 0; tag < ATA_MAX_QUEUE; tag++) {
        ata_qc* qc = __ata_qc_from_tag(ap, tag);
        if (!ata_eh_qc_of_link(qc, link)) continue;
        if ((qc->flags & ATA_QCFLAG_QUIET) && qc->err_mask == AC_ERR_DEV) continue;
        if ((qc->flags & ATA_QCFLAG_PKT_SENSE) && !qc->err_mask) continue;
        nr_failed++;
    }
    if (!nr_failed && !ehc->i.err_mask) return;
    const char* frozen = (ap->pflags & ATA_PFLAG_FROZEN) ? " frozen" : "";
    char tries_buf[16] = "";
    // The passes left, shown from the first repeat on.
    if (ap->eh_tries > 0) snprintf(tries_buf, sizeof(tries_buf), " t%d", ATA_EH_MAX_TRIES - ap->eh_tries);
    if (ehc->i.dev) {
        ata_dev_err(ehc->i.dev, "exception Emask 0x%x SAct 0x%x SErr 0x%x action 0x%x%s%s\n", ehc->i.err_mask,
                    link->sactive, ehc->i.serror, ehc->i.action, frozen, tries_buf);
        if (ehc->i.desc[0]) ata_dev_err(ehc->i.dev, "%s\n", ehc->i.desc);
    } else {
        ata_link_err(link, "exception Emask 0x%x SAct 0x%x SErr 0x%x action 0x%x%s%s\n", ehc->i.err_mask,
                     link->sactive, ehc->i.serror, ehc->i.action, frozen, tries_buf);
        if (ehc->i.desc[0]) ata_link_err(link, "%s\n", ehc->i.desc);
    }
    if (ehc->i.serror) {
        char buf[200];
        int n = 0;
        for (int b = 0; b < 32; b++)
            if ((ehc->i.serror & (1u << b)) && serror_names[b])
                n += snprintf(buf + n, sizeof(buf) - n, "%s", serror_names[b]);
        buf[n] = 0;
        ata_link_err(link, "SError: { %s}\n", buf);
    }
    for (u32 tag = 0; tag < ATA_MAX_QUEUE; tag++) {
        ata_qc* qc = __ata_qc_from_tag(ap, tag);
        if (!ata_eh_qc_of_link(qc, link) || !qc->err_mask) continue;
        const ata_tf* c = &qc->tf;
        const ata_tf* r = &qc->result_tf;
        char data_buf[20] = "";
        char cdb_buf[70] = "";
        if (qc->dma_dir != DMA_NONE) {
            const char* prot = "";
            switch (c->protocol) {
            case prot_pio: case prot_atapi_pio: prot = "pio"; break;
            case prot_dma: case prot_atapi_dma: prot = "dma"; break;
            case prot_ncq: prot = "ncq"; break;
            default: break;
            }
            const char* dir = qc->dma_dir == DMA_BIDIRECTIONAL ? "bidi" : qc->dma_dir == DMA_TO_DEVICE ? "out" : "in";
            snprintf(data_buf, sizeof(data_buf), " %s %u %s", prot, qc->nbytes, dir);
        }
        if (ata_is_atapi(c->protocol)) {
            if (qc->scsicmd) __scsi_format_command(cdb_buf, sizeof(cdb_buf), qc->scsicmd->cmnd, qc->scsicmd->cmd_len);
            else __scsi_format_command(cdb_buf, sizeof(cdb_buf), qc->cdb, qc->dev->cdb_len);
        } else if (const char* name = ata_get_cmd_descript(c->command)) {
            ata_dev_err(qc->dev, "failed command: %s\n", name);
        }
        ata_dev_err(qc->dev,
                    "cmd %02x/%02x:%02x:%02x:%02x:%02x/%02x:%02x:%02x:%02x:%02x/%02x tag %d%s\n"
                    "         %sres %02x/%02x:%02x:%02x:%02x:%02x/%02x:%02x:%02x:%02x:%02x/%02x Emask 0x%x (%s)%s\n",
                    c->command, c->feature, c->nsect, c->lbal, c->lbam, c->lbah, c->hob_feature, c->hob_nsect,
                    c->hob_lbal, c->hob_lbam, c->hob_lbah, c->device, int(qc->tag), data_buf, cdb_buf, r->command, r->feature,
                    r->nsect, r->lbal, r->lbam, r->lbah, r->hob_feature, r->hob_nsect, r->hob_lbal, r->hob_lbam,
                    r->hob_lbah, r->device, qc->err_mask,
                    qc->err_mask & AC_ERR_HOST_BUS  ? "host bus error"
                    : qc->err_mask & AC_ERR_ATA_BUS ? "ATA bus error"
                    : qc->err_mask & AC_ERR_TIMEOUT ? "timeout"
                    : qc->err_mask & AC_ERR_HSM     ? "HSM violation"
                    : qc->err_mask & AC_ERR_SYSTEM  ? "internal error"
                    : qc->err_mask & AC_ERR_MEDIA   ? "media error"
                    : qc->err_mask & AC_ERR_INVALID ? "invalid argument"
                    : qc->err_mask & AC_ERR_DEV     ? "device error"
                                                    : "unknown error",
                    qc->err_mask & AC_ERR_NCQ ? " <F>" : "");
        if (r->command & (ATA_BUSY | ATA_DRDY | ATA_DF | ATA_DRQ | ATA_ERR)) {
            if (r->command & ATA_BUSY) {
                ata_dev_err(qc->dev, "status: { Busy }\n");
            } else {
                ata_dev_err(qc->dev, "status: { %s%s%s%s}\n", r->command & ATA_DRDY ? "DRDY " : "",
                            r->command & ATA_DF ? "DF " : "", r->command & ATA_DRQ ? "DRQ " : "",
                            r->command & ATA_ERR ? "ERR " : "");
            }
        }
        if (c->command != ATA_CMD_PACKET && (r->feature & (ATA_ICRC | ATA_UNC | ATA_AMNF | ATA_IDNF | ATA_ABORTED)))
            ata_dev_err(qc->dev, "error: { %s%s%s%s%s}\n", r->feature & ATA_ICRC ? "ICRC " : "",
                        r->feature & ATA_UNC ? "UNC " : "", r->feature & ATA_AMNF ? "AMNF " : "",
                        r->feature & ATA_IDNF ? "IDNF " : "", r->feature & ATA_ABORTED ? "ABRT " : "");
    }
}

}  // namespace

void ata_eh_autopsy(ata_port* ap) {
    ata_for_each_edge_link(link, ap) ata_eh_link_autopsy(link);
    // The fan-out links' autopsies may have added to the host link's.
    if (sata_pmp_attached(ap)) ata_eh_link_autopsy(&ap->link);
}

void ata_eh_report(ata_port* ap) {
    // The host link's report leads: a multiplier's own trouble explains
    // its fan-out links'.
    if (sata_pmp_attached(ap)) ata_eh_link_report(&ap->link);
    ata_for_each_edge_link(link, ap) ata_eh_link_report(link);
}

// ---------------------------------------------------------------- recovery

// A SATA link carries one device; only a taskfile port's host link two.
int ata_link_max_devices(const ata_link* link) {
    return ata_is_host_link(link) && link->ap->flags & ATA_FLAG_SLAVE_POSS ? ATA_MAX_DEVICES : 1;
}

namespace {

// The classes a reset found, checked against the link: nothing where the
// link is down, and an online link that gave no class is worth another
// attempt while `may_retry`, when the caller has slots to fill.
// The classes a reset found, held against what the link says: a device
// on a link that is up must have told what it is. Returns the number of
// devices the link shows but the reset could not classify.
int ata_eh_reset_check_classes(ata_link* link, u32* classes) {
    bool online = ata_link_online(link), offline = !online && ata_link_offline(link);
    int nr_unknown = 0;
    for (int i = 0; i < int(ATA_MAX_DEVICES); i++) {
        if (i >= ata_link_max_devices(link)) {
            classes[i] = class_none;
        } else if (online) {
            if (classes[i] != class_unknown) continue;
            ata_dev_printk(&link->device[i], KERN_DEBUG, "link online but device misclassified\n");
            classes[i] = class_none;
            nr_unknown++;
        } else if (offline) {
            if (ata_dev_enabled_class(classes[i]))
                ata_dev_printk(&link->device[i], KERN_DEBUG, "link offline, clearing class %d to NONE\n",
                               int(classes[i]));
            classes[i] = class_none;
        } else if (classes[i] == class_unknown) {
            ata_dev_printk(&link->device[i], KERN_DEBUG, "link status unknown, clearing UNKNOWN to NONE\n");
            classes[i] = class_none;
        }
    }
    return nr_unknown;
}

void ata_eh_about_to_do(ata_link* link, ata_device* dev, u32 action);
void ata_eh_done(ata_link* link, ata_device* dev, u32 action);

}  // namespace

int ata_eh_reset(ata_link* link, int classify, ata_prereset_fn_t prereset, ata_reset_fn_t softreset,
                 ata_reset_fn_t hardreset, ata_postreset_fn_t postreset) {
    ata_port* ap = link->ap;
    ata_eh_ctx* ehc = &link->eh_context;
    u32* classes = ehc->classes;
    const bool host_link = ata_is_host_link(link);
    const int max_tries = (link->flags & ATA_LFLAG_RST_ONCE) ? 1 : ATA_EH_RESET_TRIES;
    const bool verbose = !(ehc->i.flags & ehi_quiet);
    if (link->flags & ATA_LFLAG_NO_HRST) hardreset = nullptr;
    if (link->flags & ATA_LFLAG_NO_SRST) softreset = nullptr;
    int try_ = 0, rc = 0;
    // A link reset again within one run gets a rest after the last reset
    // first: a device still coming up would otherwise fail it again.
    if (ehc->i.flags & ehi_did_reset) {
        unsigned long now = jiffies, due = ehc->last_reset + msecs_to_jiffies(ATA_EH_RESET_COOL_DOWN);
        WARN_ON(time_after(ehc->last_reset, now));
        if (time_before(now, due)) ata_msleep(ap, jiffies_to_msecs(due - now));
    }
    {
        spin_irqsave_guard g(ap->lock);
        ap->pflags |= ATA_PFLAG_RESETTING;
    }
    ata_eh_about_to_do(link, nullptr, act_reset);
    // Whatever mode the devices were in, a reset leaves them at PIO0.
    for (ata_device& d : link->device) {
        d.pio_mode = XFER_PIO_0;
        d.dma_mode = 0xff;
    }
    ata_reset_fn_t reset = hardreset ? hardreset : softreset;
    if (reset == hardreset && hardreset) ehc->i.action = (ehc->i.action & ~act_softreset) | act_hardreset;
    else if (reset) ehc->i.action = (ehc->i.action & ~act_hardreset) | act_softreset;
    bool assume_ata = link->flags & ATA_LFLAG_ASSUME_ATA;
    if (prereset) {
        rc = prereset(link, jiffies + msecs_to_jiffies(ATA_EH_PRERESET_TIMEOUT));
        if (rc == -ENOENT) {
            // No device behind the link: it is left as it is.
            ata_link_printk(link, KERN_DEBUG, "port disabled--ignoring\n");
            ehc->i.action &= ~act_reset;
            for (unsigned i = 0; i < ATA_MAX_DEVICES; i++) classes[i] = class_none;
            // Thawed all the same: only an interrupt tells of a device
            // plugged later.
            if (host_link && (ap->pflags & ATA_PFLAG_FROZEN)) ata_eh_thaw_port(ap);
            rc = 0;
            goto out;
        }
        if (rc) {
            ata_link_err(link, "prereset failed (errno=%d)\n", rc);
            goto out;
        }
        // The prereset found nothing to reset after all.
        if (reset && !(ehc->i.action & act_reset)) {
            for (unsigned i = 0; i < ATA_MAX_DEVICES; i++) classes[i] = class_none;
            if (host_link && (ap->pflags & ATA_PFLAG_FROZEN)) ata_eh_thaw_port(ap);
            goto out;
        }
    }
    for (;;) {
        // A fan-out link is reset through the multiplier's registers, which
        // needs the port running.
        if (host_link) ata_eh_freeze_port(ap);
        unsigned long deadline = jiffies + msecs_to_jiffies(unsigned(ata_eh_reset_timeouts[try_]));
        if (reset) {
            if (verbose) ata_link_info(link, "%s resetting link\n", reset == softreset ? "soft" : "hard");
            ehc->last_reset = jiffies;
            ehc->i.flags |= reset == hardreset ? ehi_did_hardreset : ehi_did_softreset;
            for (unsigned i = 0; i < ATA_MAX_DEVICES; i++) classes[i] = class_unknown;
            rc = reset(link, classes, deadline);
            if (rc && rc != -EAGAIN) goto fail;
            // A link up after a hard reset may need a soft one to tell what
            // is behind it, and behind a multiplier-capable port always.
            if (reset == hardreset && !(link->flags & ATA_LFLAG_NO_SRST) && !ata_link_offline(link) &&
                (rc == -EAGAIN || ((ap->flags & ATA_FLAG_PMP) && host_link))) {
                if (!softreset) {
                    ata_link_err(link, "follow-up softreset required but no softreset available\n");
                    rc = -EINVAL;
                    goto fail;
                }
                ata_eh_about_to_do(link, nullptr, act_reset);
                for (unsigned i = 0; i < ATA_MAX_DEVICES; i++) classes[i] = class_unknown;
                rc = softreset(link, classes, deadline);
                if (rc) goto fail;
            }
            rc = 0;
        } else {
            if (verbose) ata_link_info(link, "no reset method available, skipping reset\n");
            // Nothing tells what is there: take it for a disk.
            if (!(link->flags & (ATA_LFLAG_ASSUME_ATA | ATA_LFLAG_ASSUME_SEMB))) assume_ata = true;
        }
        for (int i = 0; i < ata_link_max_devices(link); i++) {
            ata_device& d = link->device[i];
            d.pio_mode = XFER_PIO_0;
            // The reset woke any device that was put to sleep.
            d.flags &= ~ATA_DFLAG_SLEEPING;
            if (ata_link_offline(link)) continue;
            // Links known to carry a device that gives no signature.
            if (assume_ata) classes[i] = class_ata;
            else if (link->flags & ATA_LFLAG_ASSUME_SEMB) classes[i] = class_semb_unsupported;
        }
        if (host_link) ata_eh_thaw_port(ap);
        if (postreset) postreset(link, classes);
        {
            // What the reset itself raised is no new error.
            spin_irqsave_guard g(ap->lock);
            memset(&link->eh_info, 0, sizeof(link->eh_info));
            ap->pflags &= ~ATA_PFLAG_EH_PENDING;
        }
        if (ap->pflags & ATA_PFLAG_FROZEN) ata_eh_thaw_port(ap);
        if (int nr_unknown = ata_eh_reset_check_classes(link, classes); classify && nr_unknown) {
            if (try_ + 1 < max_tries) {
                ata_link_warn(link, "link online but %d devices misclassified, retrying\n", nr_unknown);
                rc = -EAGAIN;
                goto fail;
            }
            ata_link_warn(link, "link online but %d devices misclassified, device detection might fail\n",
                          nr_unknown);
        }
        ata_eh_done(link, nullptr, act_reset);
        ehc->last_reset = jiffies;
        // Whatever was on the link has to prove itself again.
        ehc->i.action |= act_revalidate;
        // A reset puts SControl's IPM back to its default: the policy has
        // to be programmed again.
        link->lpm_policy = ATA_LPM_UNKNOWN;
        rc = 0;
        goto out;
    fail:
        // A fan-out link that cannot even be read needs its multiplier
        // reset, which the multiplier's handler does.
        u32 sstatus;
        if (!host_link && sata_scr_read(link, SCR_STATUS, &sstatus)) rc = -ERESTART;
        if (++try_ >= max_tries) {
            if (host_link) ata_eh_thaw_port(ap);
            goto out;
        }
        // The next attempt starts once this one's time is up: a device
        // slow to come up gets that time whether the reset failed early
        // or late.
        if (unsigned long now = jiffies; time_before(now, deadline)) {
            unsigned ms = jiffies_to_msecs(deadline - now);
            ata_link_warn(link, "reset failed (errno=%d), retrying in %u secs\n", rc, (ms + 999) / 1000);
            ata_msleep(ap, ms);
        }
        if (rc == -ERESTART) {
            if (host_link) ata_eh_thaw_port(ap);
            goto out;
        }
        if (try_ == max_tries - 1) sata_down_spd_limit(link, 0);
        else if (rc == -EPIPE) sata_down_spd_limit(link, 0);
        if (hardreset) reset = hardreset;
    }
out:
    ehc->i.flags &= ~ehi_hotplugged;
    spin_irqsave_guard g(ap->lock);
    ap->pflags &= ~ATA_PFLAG_RESETTING;
    return rc;
}

// Re-reads a known device's identity and configures it again; a
// different device, or a changed capacity that no late change of the
// protected area explains, counts as an unplug and a plug.
int ata_dev_revalidate(ata_device* dev, u32 new_class, u32 flags) {
    const u64 n_sectors = dev->n_sectors, n_native_sectors = dev->n_native_sectors;
    int rc;
    if (!ata_dev_enabled(dev)) return -ENODEV;
    if (ata_dev_enabled_class(new_class) && new_class == class_pmp) {
        ata_dev_info(dev, "class mismatch %u != %u\n", dev->class_, new_class);
        rc = -ENODEV;
        goto fail;
    }
    rc = ata_dev_reread_id(dev, flags);
    if (rc) goto fail;
    rc = ata_dev_configure(dev);
    if (rc) goto fail;
    if (dev->class_ != class_ata || !n_sectors || dev->n_sectors == n_sectors) return 0;
    ata_dev_warn(dev, "n_sectors mismatch %llu != %llu\n", static_cast<unsigned long long>(n_sectors),
                 static_cast<unsigned long long>(dev->n_sectors));
    if (dev->n_native_sectors == n_native_sectors && dev->n_sectors > n_sectors &&
        dev->n_sectors == n_native_sectors) {
        ata_dev_warn(dev, "new n_sectors matches native, probably late HPA unlock, n_sectors updated\n");
        return 0;
    }
    if (dev->n_native_sectors == n_native_sectors && dev->n_sectors < n_sectors && n_sectors == n_native_sectors &&
        !(dev->quirks & quirk_broken_hpa)) {
        ata_dev_warn(dev, "old n_sectors matches native, probably late HPA lock, will try to unlock HPA\n");
        dev->flags |= ATA_DFLAG_UNLOCK_HPA;
        rc = -EIO;
    } else {
        rc = -ENODEV;
    }
    dev->n_sectors = n_sectors;
    dev->n_native_sectors = n_native_sectors;
fail:
    ata_dev_err(dev, "revalidation failed (errno=%d)\n", rc);
    return rc;
}

void ata_eh_detach_dev(ata_device* dev) {
    ata_link* link = dev->link;
    ata_port* ap = link->ap;
    ata_dev_disable(dev);
    spin_irqsave_guard g(ap->lock);
    dev->flags &= ~ATA_DFLAG_DETACH;
    // The SCSI side only has work when it knew the device; a device found
    // again in the same run still gets a SCSI device of its own.
    if (ata_scsi_offline_dev(dev)) {
        dev->flags |= ATA_DFLAG_DETACHED;
        ap->pflags |= ATA_PFLAG_SCSI_HOTPLUG;
    }
    link->eh_info.dev_action[dev->devno] &= ~act_perdev;
    link->eh_context.i.dev_action[dev->devno] &= ~act_perdev;
    link->eh_context.saved_xfer_mode[dev->devno] = 0;
    link->eh_context.saved_ncq_enabled &= ~(1u << dev->devno);
}

namespace {

// Device-initiated power management stays off unless the policy is the
// lowest one, so a device never sleeps a link the host wants awake.
int ata_eh_set_lpm(ata_link* link, int policy, ata_device** r_failed_dev) {
    ata_port* ap = link->ap;
    if (link->flags & ATA_LFLAG_NO_LPM || (ata_is_host_link(link) && !ap->ops->set_lpm)) return 0;
    int old_policy = link->lpm_policy;
    unsigned hints = ATA_LPM_EMPTY | ATA_LPM_HIPM;
    ata_device *link_dev = nullptr, *lpm_dev = nullptr;
    bool no_dipm = ap->flags & ATA_FLAG_NO_DIPM;
    int rc = 0;
    u32 err_mask;
    for (ata_device& d : link->device) {
        ata_device* dev = &d;
        if (!ata_dev_enabled(dev)) continue;
        bool hipm = ata_id_has_hipm(dev->id);
        bool dipm = ata_id_has_dipm(dev->id) && !no_dipm;
        if (!link_dev) link_dev = dev;
        if (!lpm_dev && (hipm || dipm)) lpm_dev = dev;
        hints &= ~ATA_LPM_EMPTY;
        if (!hipm) hints &= ~ATA_LPM_HIPM;
        if (policy != ATA_LPM_MIN_POWER && dipm) {
            err_mask = ata_do_set_features(dev, SETFEATURES_SATA_DISABLE, SATA_DIPM);
            if (err_mask && err_mask != AC_ERR_DEV) {
                ata_dev_warn(dev, "failed to disable DIPM, Emask 0x%x\n", err_mask);
                rc = -EIO;
                goto fail;
            }
        }
    }
    // A fan-out link's power is set through the multiplier's registers.
    rc = ata_is_host_link(link) ? ap->ops->set_lpm(link, policy, hints) : sata_pmp_set_lpm(link, policy, hints);
    if (rc == -EOPNOTSUPP) {
        link->flags |= ATA_LFLAG_NO_LPM;
        return 0;
    }
    if (rc) goto fail;
    link->lpm_policy = policy;
    if (policy == ATA_LPM_MIN_POWER && !no_dipm) {
        for (ata_device& d : link->device) {
            ata_device* dev = &d;
            if (!ata_dev_enabled(dev) || !ata_id_has_dipm(dev->id)) continue;
            err_mask = ata_do_set_features(dev, SETFEATURES_SATA_ENABLE, SATA_DIPM);
            if (err_mask && err_mask != AC_ERR_DEV) {
                ata_dev_warn(dev, "failed to enable DIPM, Emask 0x%x\n", err_mask);
                rc = -EIO;
                goto fail;
            }
        }
    }
    return 0;
fail:
    link->lpm_policy = old_policy;
    {
        ata_device* blame = lpm_dev ? lpm_dev : link_dev;
        if (!blame || link->eh_context.tries[blame->devno] <= 2) {
            ata_link_warn(link, "disabling LPM on the link\n");
            link->flags |= ATA_LFLAG_NO_LPM;
        }
        *r_failed_dev = blame;
    }
    return rc;
}

// The port's target policy, on a link that is not at it yet.
int ata_eh_link_lpm(ata_link* link, ata_device** r_failed_dev) {
    const int target = link->ap->target_lpm_policy;
    if (link->lpm_policy == target || target == ATA_LPM_UNKNOWN) return 0;
    return ata_eh_set_lpm(link, target, r_failed_dev);
}

// After a reset an optical drive reports the reset itself as a unit
// attention on its next command; it is taken here, not by user space.
int atapi_eh_clear_ua(ata_device* dev) {
    for (int i = 0; i < ATA_EH_UA_TRIES; i++) {
        u8 sense_key = 0;
        u32 err_mask = atapi_eh_tur(dev, &sense_key);
        if (err_mask && err_mask != AC_ERR_DEV) {
            ata_dev_warn(dev, "TEST_UNIT_READY failed (err_mask=0x%x)\n", err_mask);
            return -EIO;
        }
        if (!err_mask || sense_key != UNIT_ATTENTION) return 0;
        err_mask = atapi_eh_request_sense(dev, dev->link->ap->sector_buf, UNIT_ATTENTION);
        if (err_mask) {
            ata_dev_warn(dev, "failed to clear UNIT ATTENTION (err_mask=0x%x)\n", err_mask);
            return -EIO;
        }
    }
    ata_dev_warn(dev, "UNIT ATTENTION persists after %d tries\n", ATA_EH_UA_TRIES);
    return 0;
}

// A flush that failed other than by the device's own refusal is tried
// once more from here: the data it covers may be in the cache still. When
// it goes through, the command is given the retry it may otherwise lack.
int ata_eh_maybe_retry_flush(ata_device* dev) {
    ata_link* link = dev->link;
    ata_port* ap = link->ap;
    if (link->active_tag == ATA_TAG_POISON) return 0;
    ata_qc* qc = __ata_qc_from_tag(ap, link->active_tag);
    if (qc->dev != dev || (qc->tf.command != ATA_CMD_FLUSH_EXT && qc->tf.command != ATA_CMD_FLUSH) ||
        qc->err_mask & AC_ERR_DEV)
        return 0;
    ata_dev_warn(dev, "retrying FLUSH 0x%x Emask 0x%x\n", qc->tf.command, qc->err_mask);
    ata_tf tf;
    ata_tf_init(dev, &tf);
    tf.command = qc->tf.command;
    tf.flags |= ATA_TFLAG_DEVICE;
    tf.protocol = prot_nodata;
    u32 err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
    if (!err_mask) {
        if (qc->scsicmd) qc->scsicmd->allowed = max(qc->scsicmd->allowed, 1);
        return 0;
    }
    ata_dev_warn(dev, "FLUSH failed Emask 0x%x\n", err_mask);
    if (!(err_mask & AC_ERR_DEV)) return -EIO;
    // The device refused it: the flush fails with the device's answer.
    qc->err_mask |= AC_ERR_DEV;
    qc->result_tf = tf;
    return ap->pflags & ATA_PFLAG_FROZEN ? -EIO : 0;
}

// After the modes: unit attentions of a reset, failed flushes, and the
// link's power policy. A failure blames a device in *r_failed_dev.
int ata_eh_finish_link(ata_link* link, ata_device** r_failed_dev) {
    ata_eh_ctx* ehc = &link->eh_context;
    int rc = 0;
    for (ata_device& d : link->device) {
        if (!ata_dev_enabled(&d)) continue;
        if (d.class_ == class_atapi && ehc->i.flags & ehi_did_reset) rc = atapi_eh_clear_ua(&d);
        else if (d.class_ == class_ata || d.class_ == class_zac) rc = ata_eh_maybe_retry_flush(&d);
        if (rc) {
            *r_failed_dev = &d;
            return rc;
        }
    }
    return ata_eh_link_lpm(link, r_failed_dev);
}

bool ata_ncq_used(const ata_device* dev) {
    return (dev->flags & (ATA_DFLAG_PIO | ATA_DFLAG_NCQ_OFF | ATA_DFLAG_NCQ)) == ATA_DFLAG_NCQ;
}

// Programs the link's transfer modes. A device whose mode or NCQ use
// changed since the run began has its transfers unproven until a data
// command goes through; one whose transfers were proven clears the mark
// from its newest error.
int ata_set_mode(ata_link* link, ata_device** r_failed_dev) {
    const ata_eh_ctx* ehc = &link->eh_context;
    for (ata_device& d : link->device) {
        ata_ering_slot* newest = &d.ering.ring[d.ering.cursor];
        if (ata_dev_enabled(&d) && !(d.flags & ATA_DFLAG_DUBIOUS_XFER) && newest->err_mask &&
            !(newest->eflags & eflag_old))
            newest->eflags &= ~eflag_dubious_xfer;
    }
    const ata_port_ops* ops = link->ap->ops;
    int rc = ops->set_mode ? ops->set_mode(link, r_failed_dev) : ata_do_set_mode(link, r_failed_dev);
    for (ata_device& d : link->device)
        if (ata_dev_enabled(&d) && (d.xfer_mode != ehc->saved_xfer_mode[d.devno] ||
                                    ata_ncq_used(&d) != bool(ehc->saved_ncq_enabled & (1u << d.devno))))
            d.flags |= ATA_DFLAG_DUBIOUS_XFER;
    return rc;
}

// Clears an action from a record; with a device, a link-wide request
// stays for the link's other devices.
void ata_ehi_clear_action(ata_ehi* ehi, const ata_device* dev, u32 action) {
    if (!dev) {
        ehi->action &= ~action;
        for (u32& da : ehi->dev_action) da &= ~action;
        return;
    }
    // Only some actions are kept per device.
    WARN_ON(!(action & act_perdev));
    if (u32 wide = ehi->action & action) {
        for (u32& da : ehi->dev_action) da |= wide;
        ehi->action &= ~wide;
    }
    ehi->dev_action[dev->devno] &= ~action;
}

// An action about to be done leaves the link's pending record first, so
// that the same request made meanwhile is not lost.
void ata_eh_about_to_do(ata_link* link, ata_device* dev, u32 action) {
    ata_port* ap = link->ap;
    spin_irqsave_guard g(ap->lock);
    ata_ehi_clear_action(&link->eh_info, dev, action);
    if (!(link->eh_context.i.flags & ehi_quiet)) ap->pflags |= ATA_PFLAG_RECOVERED;
}

// The same in the run's own copy, once the action is done.
void ata_eh_done(ata_link* link, ata_device* dev, u32 action) { ata_ehi_clear_action(&link->eh_context.i, dev, action); }

// Whether recovery may leave a link alone this round.
bool ata_eh_skip_recovery(ata_link* link) {
    ata_port* ap = link->ap;
    ata_eh_ctx* ehc = &link->eh_context;
    if (link->flags & ATA_LFLAG_DISABLED || ehc->i.flags & ehi_no_recovery) return true;
    if (ap->pflags & ATA_PFLAG_FROZEN || ata_link_nr_enabled(link)) return false;
    if (ehc->i.action & act_reset && !(ehc->i.flags & ehi_did_reset)) return false;
    // An empty slot where the last reset saw something: it is worth a look.
    for (int i = 0; i < ata_link_max_devices(link); i++)
        if (link->device[i].class_ == class_unknown && ehc->classes[i] != class_none) return false;
    return true;
}

// Revalidates the link's known devices and identifies the new ones (the
// second before the first, so that it lets the first's signals go), then
// configures the new ones. A multiplier found is attached.
int ata_eh_revalidate_and_attach(ata_link* link, ata_device** r_failed_dev) {
    ata_port* ap = link->ap;
    ata_eh_ctx* ehc = &link->eh_context;
    u32 new_mask = 0;
    ata_device* dev = nullptr;
    int rc = 0;
    // Just after a reset an old drive must be told its geometry again.
    const u32 readid_flags = (ehc->i.flags & ehi_did_reset) ? u32(ATA_READID_POSTRESET) : 0u;
    for (int i = ata_link_max_devices(link) - 1; i >= 0; i--) {
        dev = &link->device[i];
        u32 action = ehc->i.action | ehc->i.dev_action[i];
        if (action & act_revalidate && ata_dev_enabled(dev)) {
            WARN_ON(dev->class_ == class_pmp);
            if (ata_link_offline(link)) {
                rc = -EIO;
                goto err;
            }
            ata_eh_thaw_port(ap);
            ata_eh_about_to_do(link, dev, act_revalidate);
            rc = ata_dev_revalidate(dev, ehc->classes[i], readid_flags);
            if (rc) goto err;
            ata_eh_done(link, dev, act_revalidate);
            ehc->i.flags |= ehi_setmode;
            // The SCSI side learns of a changed capacity or write cache.
            queue_work(system_wq, &ap->scsi_rescan_task);
        } else if (dev->class_ == class_unknown && ehc->tries[i] && ata_dev_enabled_class(ehc->classes[i])) {
            ata_eh_thaw_port(ap);
            dev->class_ = ehc->classes[i];
            if (dev->class_ == class_pmp) rc = sata_pmp_attach(dev);
            else rc = ata_dev_read_id(dev, &dev->class_, readid_flags, dev->id);
            ehc->classes[i] = dev->class_;
            dev->class_ = class_unknown;
            if (rc == -ENOENT) continue;  // nothing answered
            if (rc) goto err;
            ata_ering_clear(&dev->ering);
            new_mask |= 1u << i;
        }
    }
    // A reset may have been a cable change.
    if (ehc->i.flags & ehi_did_reset && ata_is_host_link(link)) {
        if (ap->ops->cable_detect) ap->cbl = ap->ops->cable_detect(ap);
        ata_force_cbl(ap);
    }
    for (ata_device& d : link->device) {
        dev = &d;
        if (!(new_mask & (1u << d.devno))) continue;
        d.class_ = ehc->classes[d.devno];
        // A multiplier is configured by its own handler; a bridge without
        // an ATA face stays known, and disabled.
        if (d.class_ == class_pmp || !ata_dev_enabled(&d)) continue;
        ehc->i.flags |= ehi_printinfo;
        rc = ata_dev_configure(&d);
        ehc->i.flags &= ~ehi_printinfo;
        if (rc) {
            d.class_ = class_unknown;
            goto err;
        }
        if (!(ap->pflags & ATA_PFLAG_LOADING)) {
            spin_irqsave_guard g(ap->lock);
            ap->pflags |= ATA_PFLAG_SCSI_HOTPLUG;
        }
        ehc->i.flags |= ehi_setmode;
    }
    return 0;
err:
    *r_failed_dev = dev;
    return rc;
}

// A recovery step failed on `dev`: it costs the device a try. Errors that
// say the device is not what it was leave it one more; its last one is
// taken slower. A device out of tries is disabled and, once per run,
// probed afresh; otherwise the link is reset and the step tried again.
void ata_eh_handle_dev_fail(ata_device* dev, int err) {
    ata_link* link = dev->link;
    ata_eh_ctx* ehc = &link->eh_context;
    int& tries = ehc->tries[dev->devno];
    if (err != -EAGAIN) tries--;
    switch (err) {
    case -ENODEV:
        ehc->i.probe_mask |= 1u << dev->devno;
        [[fallthrough]];
    case -EINVAL:
        tries = min(tries, 1);
        [[fallthrough]];
    case -EIO:
        if (tries == 1) {
            sata_down_spd_limit(link, 0);
            if (dev->pio_mode > XFER_PIO_0) ata_down_xfermask_limit(dev, ATA_DNXFER_PIO);
        }
        break;
    default: break;
    }
    if (ata_dev_enabled(dev) && tries <= 0) {
        ata_dev_disable(dev);
        if (ata_link_offline(link)) ata_eh_detach_dev(dev);
        if (ata_eh_schedule_probe(dev)) {
            tries = link->flags & ATA_LFLAG_NO_RETRY ? 1 : ATA_EH_DEV_TRIES;
            memset(ehc->cmd_timeout_idx[dev->devno], 0, sizeof(ehc->cmd_timeout_idx[dev->devno]));
        }
    } else {
        ehc->i.action |= act_reset;
    }
}

}  // namespace

int ata_eh_schedule_probe(ata_device* dev) {
    ata_link* link = dev->link;
    ata_port* ap = link->ap;
    ata_eh_ctx* ehc = &link->eh_context;
    u32 bit = 1u << dev->devno;
    if (!(ehc->i.probe_mask & bit) || ehc->did_probe_mask & bit) return 0;
    ata_eh_detach_dev(dev);
    ata_dev_init(dev);
    ehc->did_probe_mask |= bit;
    ehc->i.action |= act_reset;
    ehc->saved_xfer_mode[dev->devno] = 0;
    ehc->saved_ncq_enabled &= ~bit;
    // A sleeping link may hide the device.
    if (link->lpm_policy > ATA_LPM_MAX_POWER) {
        if (!ata_is_host_link(link)) sata_pmp_set_lpm(link, ATA_LPM_MAX_POWER, ATA_LPM_EMPTY);
        else if (ap->ops->set_lpm) ap->ops->set_lpm(link, ATA_LPM_MAX_POWER, ATA_LPM_EMPTY);
    }
    // Probes that keep failing may be the link's speed's fault: the ring,
    // stale since the device was lost, counts them.
    ata_ering_record(&dev->ering, 0, AC_ERR_OTHER);
    struct trial_count {
        u64 since;
        int n;
    } trials = {get_jiffies_64() - min<u64>(get_jiffies_64(), msecs_to_jiffies(ATA_EH_PROBE_TRIAL_INTERVAL)), 0};
    ata_ering_map(
        &dev->ering,
        [](ata_ering_slot* ent, void* arg) {
            auto* tc = static_cast<trial_count*>(arg);
            if (ent->timestamp < tc->since) return -1;
            tc->n++;
            return 0;
        },
        &trials);
    if (trials.n >= ATA_EH_PROBE_TRIALS) sata_down_spd_limit(link, 1);
    return 1;
}

namespace {

// Heads unloaded (IDLE IMMEDIATE with the unload feature) or loaded again
// (CHECK POWER MODE).
void ata_eh_park_issue_cmd(ata_device* dev, bool park) {
    ata_eh_ctx* ehc = &dev->link->eh_context;
    ata_tf tf;
    ata_tf_init(dev, &tf);
    if (park) {
        ehc->unloaded_mask |= 1u << dev->devno;
        tf.command = ATA_CMD_IDLEIMMEDIATE;
        tf.feature = 0x44;
        tf.lbal = 0x4c;
        tf.lbam = 0x4e;
        tf.lbah = 0x55;
    } else {
        ehc->unloaded_mask &= ~(1u << dev->devno);
        tf.command = ATA_CMD_CHK_POWER;
    }
    tf.flags |= ATA_TFLAG_DEVICE | ATA_TFLAG_ISADDR;
    tf.protocol = prot_nodata;
    u32 err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
    if (park && (err_mask || tf.lbal != 0xc4)) {
        ata_dev_err(dev, "head unload failed!\n");
        ehc->unloaded_mask &= ~(1u << dev->devno);
    }
}

// Park requests (the unload_heads attribute): the heads stay unloaded,
// with the error handler's ownership given up, until the latest deadline;
// a new request during the wait is taken in and the wait starts again.
void ata_eh_park(ata_port* ap) {
    for (;;) {
        {
            spin_irqsave_guard g(ap->lock);
            reinit_completion(&ap->park_req_pending);
            ata_for_each_edge_link(link, ap) for (ata_device& dev : link->device) {
                link->eh_context.i.dev_action[dev.devno] |= link->eh_info.dev_action[dev.devno] & act_park;
                link->eh_info.dev_action[dev.devno] &= ~act_park;
            }
        }
        unsigned long deadline = jiffies;
        ata_for_each_edge_link(link, ap) for (ata_device& dev : link->device) {
            ata_eh_ctx* ehc = &link->eh_context;
            if (!(ehc->i.dev_action[dev.devno] & act_park)) continue;
            if (dev.class_ != class_ata && dev.class_ != class_zac) continue;
            if (time_after(dev.unpark_deadline, deadline)) deadline = dev.unpark_deadline;
            else if (!time_after(dev.unpark_deadline, jiffies)) continue;
            if (!(ehc->unloaded_mask & (1u << dev.devno))) ata_eh_park_issue_cmd(&dev, true);
        }
        unsigned long now = jiffies;
        if (!time_after(deadline, now)) break;
        ata_eh_release(ap);
        unsigned long left = wait_for_completion_timeout(&ap->park_req_pending, deadline - now);
        ata_eh_acquire(ap);
        if (!left) break;
    }
    ata_for_each_edge_link(link, ap) for (ata_device& dev : link->device) {
        ata_eh_ctx* ehc = &link->eh_context;
        if (ehc->unloaded_mask & (1u << dev.devno)) ata_eh_park_issue_cmd(&dev, false);
        ehc->i.dev_action[dev.devno] &= ~act_park;
    }
}

}  // namespace

int ata_eh_recover(ata_port* ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset, ata_reset_fn_t hardreset,
                   ata_postreset_fn_t postreset, ata_link** r_failed_link) {
    ata_link* failed_link = nullptr;
    int rc = 0;
    // Each device starts the run with its tries; lost ones are probed.
    ata_for_each_edge_link(link, ap) {
        ata_eh_ctx* ehc = &link->eh_context;
        if (ehc->i.action & act_enable_link) {
            ata_eh_about_to_do(link, nullptr, act_enable_link);
            {
                spin_irqsave_guard g(ap->lock);
                link->flags &= ~ATA_LFLAG_DISABLED;
            }
            ata_eh_done(link, nullptr, act_enable_link);
        }
        for (int i = 0; i < ata_link_max_devices(link); i++) {
            ata_device& d = link->device[i];
            ehc->tries[i] = link->flags & ATA_LFLAG_NO_RETRY ? 1 : ATA_EH_DEV_TRIES;
            ehc->i.action |= ehc->i.dev_action[d.devno] & ~act_perdev;
            ehc->i.dev_action[d.devno] &= act_perdev;
            if (d.flags & ATA_DFLAG_DETACH) ata_eh_detach_dev(&d);
            if (!ata_dev_enabled(&d)) ata_eh_schedule_probe(&d);
        }
    }
    for (;;) {
        rc = 0;
        if (ap->pflags & ATA_PFLAG_UNLOADING) break;
        ata_for_each_edge_link(link, ap) {
            ata_eh_ctx* ehc = &link->eh_context;
            if (ata_eh_skip_recovery(link)) ehc->i.action = 0;
            for (u32& c : ehc->classes) c = class_unknown;
        }
        ata_for_each_edge_link(link, ap) {
            ata_eh_ctx* ehc = &link->eh_context;
            if (!(ehc->i.action & act_reset)) continue;
            int nr_unknown = 0;
            for (int i = 0; i < ata_link_max_devices(link); i++)
                nr_unknown += link->device[i].class_ == class_unknown;
            rc = ata_eh_reset(link, nr_unknown, prereset, softreset, hardreset, postreset);
            if (rc) {
                ata_link_err(link, "reset failed, giving up\n");
                // What was behind the link is gone with it.
                for (ata_device& d : link->device)
                    if (ata_dev_enabled(&d)) ata_eh_detach_dev(&d);
                ata_eh_thaw_port(ap);
                failed_link = link;
                break;
            }
        }
        if (rc) break;
        ata_eh_thaw_port(ap);
        ata_eh_park(ap);
        int nr_fails = 0;
        ata_for_each_edge_link(link, ap) {
            ata_eh_ctx* ehc = &link->eh_context;
            ata_device* dev = nullptr;
            rc = ata_eh_revalidate_and_attach(link, &dev);
            if (!rc && link->device[0].class_ == class_pmp) {
                // The multiplier's own handler goes on from here.
                ehc->i.action = 0;
                return 0;
            }
            if (!rc && ehc->i.flags & ehi_setmode) {
                rc = ata_set_mode(link, &dev);
                if (!rc) ehc->i.flags &= ~ehi_setmode;
            }
            if (!rc) rc = ata_eh_finish_link(link, &dev);
            if (!rc) {
                ehc->i.flags = 0;
                continue;
            }
            failed_link = link;
            // A failure nobody is blamed for cannot wear out: give up.
            if (!dev) goto out;
            nr_fails++;
            ata_eh_handle_dev_fail(dev, rc);
            if (ap->pflags & ATA_PFLAG_FROZEN) {
                // A multiplier's links cannot be reset through a frozen port.
                if (sata_pmp_attached(ap)) goto out;
                break;
            }
        }
        // Behind a multiplier the host link has no device of its own to
        // recover, but it takes the power policy all the same, after the
        // fan-out links.
        if (sata_pmp_attached(ap)) {
            ata_link* link = &ap->link;
            ata_device* dev = nullptr;
            rc = ata_eh_link_lpm(link, &dev);
            if (!rc) {
                link->eh_context.i.flags = 0;
            } else {
                failed_link = link;
                if (!dev) goto out;
                nr_fails++;
                ata_eh_handle_dev_fail(dev, rc);
                if (ap->pflags & ATA_PFLAG_FROZEN) goto out;
            }
        }
        if (!nr_fails) break;
    }
out:
    if (rc && r_failed_link) *r_failed_link = failed_link;
    return rc;
}

void ata_eh_finish(ata_port* ap) {
    for (u32 tag = 0; tag < ATA_MAX_QUEUE; tag++) {
        ata_qc* qc = __ata_qc_from_tag(ap, tag);
        if (!(qc->flags & ATA_QCFLAG_FAILED)) continue;
        if (!qc->scsicmd) continue;
        if (qc->err_mask ? !(qc->flags & ATA_QCFLAG_RETRY) : bool(qc->flags & ATA_QCFLAG_PKT_SENSE)) {
            ata_eh_qc_complete(qc);
        } else if (!ata_dev_enabled(qc->dev)) {
            qc->err_mask |= AC_ERR_NODEV_HINT;
            ata_eh_qc_complete(qc);
        } else {
            // Retried without an error of its own: its sense, should it
            // fail again, comes from a clean result.
            if (!qc->err_mask) memset(&qc->result_tf, 0, sizeof(qc->result_tf));
            // A retry spends the command's budget when it failed: a
            // command that keeps failing must end, not come back for ever.
            ata_eh_qc_retry(qc);
        }
    }
    WARN_ON(ap->nr_active_links);
    ap->nr_active_links = 0;
}

void ata_do_eh(ata_port* ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset, ata_reset_fn_t hardreset,
               ata_postreset_fn_t postreset) {
    ata_eh_autopsy(ap);
    ata_eh_report(ap);
    ata_eh_recover(ap, prereset, softreset, hardreset, postreset, nullptr);
    ata_eh_finish(ap);
}

void ata_std_error_handler(ata_port* ap) {
    const ata_port_ops* ops = ap->ops;
    ata_reset_fn_t hardreset = ops->hardreset;
    // The standard hard reset is COMRESET through SControl.
    if (hardreset == sata_std_hardreset && !sata_scr_valid(&ap->link)) hardreset = nullptr;
    ata_do_eh(ap, ops->prereset, ops->softreset, hardreset, ops->postreset);
}

namespace {

// A resume request wakes the port before the records are taken, so that
// the reset it asked for runs in this pass.
void ata_eh_handle_port_resume(ata_port* ap) {
    {
        spin_irqsave_guard g(ap->lock);
        if (!(ap->pflags & ATA_PFLAG_PM_PENDING) || !(ap->pm_event & PM_EVENT_RESUME)) return;
        WARN_ON(!(ap->pflags & ATA_PFLAG_SUSPENDED));
    }
    // Time asleep is no time without errors.
    for (ata_device& dev : ap->link.device) ata_ering_clear(&dev.ering);
    for (int i = 0; ap->pmp_link && i < SATA_PMP_MAX_PORTS; i++)
        for (ata_device& dev : ap->pmp_link[i].device) ata_ering_clear(&dev.ering);
    if (ap->ops->port_resume) ap->ops->port_resume(ap);
    spin_irqsave_guard g(ap->lock);
    ap->pflags &= ~(ATA_PFLAG_PM_PENDING | ATA_PFLAG_SUSPENDED);
}

void ata_eh_handle_port_suspend(ata_port* ap) {
    {
        spin_irqsave_guard g(ap->lock);
        if (!(ap->pflags & ATA_PFLAG_PM_PENDING) || (ap->pm_event & PM_EVENT_RESUME)) return;
        WARN_ON(ap->pflags & ATA_PFLAG_SUSPENDED);
    }
    ata_eh_freeze_port(ap);
    int rc = ap->ops->port_suspend ? ap->ops->port_suspend(ap, ap->pm_event) : 0;
    spin_irqsave_guard g(ap->lock);
    ap->pflags &= ~ATA_PFLAG_PM_PENDING;
    if (!rc) ap->pflags |= ATA_PFLAG_SUSPENDED;
    else if (ap->pflags & ATA_PFLAG_FROZEN) ata_port_schedule_eh(ap);
}

// Each run starts from a clean context: tries, probes done, reset times
// and time-out steps are the run's own.
void ata_eh_take_info(ata_link* link) {
    memset(&link->eh_context, 0, sizeof(link->eh_context));
    link->eh_context.i = link->eh_info;
    memset(&link->eh_info, 0, sizeof(link->eh_info));
    for (ata_device& dev : link->device) {
        if (!ata_dev_enabled(&dev)) continue;
        link->eh_context.saved_xfer_mode[dev.devno] = dev.xfer_mode;
        if (ata_ncq_used(&dev)) link->eh_context.saved_ncq_enabled |= 1u << dev.devno;
    }
}

// The driver is going: each link gets back the speed and power fields of
// the SControl it came up with (fan-out links first), every device goes,
// and the port stays frozen from now on.
void ata_eh_unload(ata_port* ap) {
    int n_fanout = sata_pmp_attached(ap) ? ap->nr_pmp_links : 0;
    for (int i = 0; i <= n_fanout; i++) {
        ata_link* link = i < n_fanout ? &ap->pmp_link[i] : &ap->link;
        ignore_result(sata_scr_write(link, SCR_CONTROL, link->saved_scontrol & 0xff0));
    }
    for (int i = 0; i <= n_fanout; i++) {
        ata_link* link = i < n_fanout ? &ap->pmp_link[i] : &ap->link;
        for (int d = 0; d < ata_link_max_devices(link); d++) ata_dev_disable(&link->device[d]);
    }
    spin_irqsave_guard g(ap->lock);
    ap->pflags |= ATA_PFLAG_FROZEN;
    if (ap->ops->freeze) ap->ops->freeze(ap);
    ap->pflags &= ~ATA_PFLAG_EH_PENDING;
    ap->pflags |= ATA_PFLAG_UNLOADED;
}

}  // namespace

namespace {

// The pass is over: an exception from now on must start the SCSI
// error handler again.
void ata_std_end_eh(ata_port* ap) {
    scsi_host* host = ap->scsi_host;
    spin_irqsave_guard g(host->host_lock);
    host->host_eh_scheduled = 0;
}

}  // namespace

// The command half: sorts the commands the SCSI layer gave up on. Those
// whose command failed stay for the analysis; those still active timed
// out; the rest finished meanwhile and are done.
extern "C" void ata_scsi_cmd_error_handler(scsi_host*, ata_port* ap, list_link* eh_work_q) {
    // No polled transfer runs on beside the error handler.
    ata_sff_flush_pio_task(ap);
    bool timed_out = false;
    spin_irqsave_guard g(ap->lock);
    // A completion that lost its race with the time-out is taken as if its
    // interrupt had come first.
    if (ap->ops->lost_interrupt) ap->ops->lost_interrupt(ap);
    list_link* pos;
    list_link* next;
    for (pos = eh_work_q->next, next = pos->next; pos != eh_work_q; pos = next, next = pos->next) {
        scsi_command* scmd = container_of(pos, scsi_command, eh_entry);
        ata_qc* found = nullptr;
        for (u32 tag = 0; tag < ATA_MAX_QUEUE; tag++) {
            ata_qc* qc = __ata_qc_from_tag(ap, tag);
            if (qc->flags & ATA_QCFLAG_ACTIVE && qc->scsicmd == scmd) found = qc;
        }
        if (found) {
            if (!(found->flags & ATA_QCFLAG_FAILED)) {
                found->err_mask |= AC_ERR_TIMEOUT;
                found->flags |= ATA_QCFLAG_FAILED;
                timed_out = true;
            }
        } else {
            scmd->retries = scmd->allowed;
            scsi_eh_finish_cmd(scmd, &ap->eh_done_q);
        }
    }
    if (timed_out) {
        ap->pflags |= ATA_PFLAG_FROZEN;
        if (ap->ops->freeze) ap->ops->freeze(ap);
        ata_port_abort(ap);
    }
    ap->pflags |= ATA_PFLAG_EH_PENDING;
    ap->eh_tries = 0;
}
EXPORT_SYMBOL(ata_scsi_cmd_error_handler);

// The port half: the passes of the port's error handler, then the commands
// it finished go back to the SCSI layer.
extern "C" void ata_scsi_port_error_handler(scsi_host*, ata_port* ap) {
    ata_eh_acquire(ap);
    for (;;) {
        // The handler takes over: no drain may freeze the port under it.
        del_timer_sync(&ap->fastdrain_timer);
        ata_eh_handle_port_resume(ap);
        {
            spin_irqsave_guard g(ap->lock);
            ap->pflags &= ~ATA_PFLAG_EH_PENDING;
            ap->pflags |= ATA_PFLAG_EH_IN_PROGRESS;
            // What each link's interrupt work recorded becomes the run's
            // context.
            ata_eh_take_info(&ap->link);
            for (int i = 0; ap->pmp_link && i < SATA_PMP_MAX_PORTS; i++) ata_eh_take_info(&ap->pmp_link[i]);
            ap->excl_link = nullptr;
        }
        // A sleeping port is left alone and a port whose driver goes is
        // only unloaded; their commands are finished.
        if (!(ap->pflags & (ATA_PFLAG_UNLOADING | ATA_PFLAG_SUSPENDED))) {
            ap->ops->error_handler(ap);
        } else {
            if ((ap->pflags & ATA_PFLAG_UNLOADING) && !(ap->pflags & ATA_PFLAG_UNLOADED)) ata_eh_unload(ap);
            ata_eh_finish(ap);
        }
        ata_eh_handle_port_suspend(ap);
        spin_irqsave_guard g(ap->lock);
        if (!(ap->pflags & ATA_PFLAG_EH_PENDING) || ++ap->eh_tries >= ATA_EH_MAX_TRIES) {
            if (ap->pflags & ATA_PFLAG_EH_PENDING)
                ata_port_err(ap, "EH pending after %d tries, giving up\n", ATA_EH_MAX_TRIES);
            ap->pflags &= ~ATA_PFLAG_EH_PENDING;
            break;
        }
    }
    ap->eh_tries = 0;
    {
        spin_irqsave_guard g(ap->lock);
        // From here on an exception needs a new pass: whatever was left
        // pending is dropped, and the SCSI layer may schedule again.
        memset(&ap->link.eh_info, 0, sizeof(ap->link.eh_info));
        for (int i = 0; ap->pmp_link && i < SATA_PMP_MAX_PORTS; i++)
            memset(&ap->pmp_link[i].eh_info, 0, sizeof(ap->pmp_link[i].eh_info));
        ata_std_end_eh(ap);
    }
    ata_eh_release(ap);
    // What the error handler finished goes back to the SCSI layer.
    scsi_eh_flush_done_q(&ap->eh_done_q);
    spin_irqsave_guard g(ap->lock);
    if (ap->pflags & ATA_PFLAG_LOADING) ap->pflags &= ~ATA_PFLAG_LOADING;
    else if (ap->pflags & ATA_PFLAG_SCSI_HOTPLUG) schedule_delayed_work(&ap->hotplug_task, 0);
    if (ap->pflags & ATA_PFLAG_RECOVERED) ata_port_info(ap, "EH complete\n");
    ap->pflags &= ~(ATA_PFLAG_SCSI_HOTPLUG | ATA_PFLAG_RECOVERED | ATA_PFLAG_EH_IN_PROGRESS);
    wake_up_all(&ap->eh_wait_q);
}
EXPORT_SYMBOL(ata_scsi_port_error_handler);

void ata_scsi_error(scsi_host* host) {
    ata_port* ap = ata_shost_to_port(host);
    LIST_HEAD(eh_work_q);
    {
        spin_irqsave_guard g(host->host_lock);
        list_splice_init(&host->eh_cmd_q, &eh_work_q);
    }
    ata_scsi_cmd_error_handler(host, ap, &eh_work_q);
    ata_scsi_port_error_handler(host, ap);
    // Every command was handed back, finished or to be retried; one left
    // over goes back as it is rather than hang.
    if (WARN_ON(host->host_failed || !list_empty(&eh_work_q))) scsi_eh_flush_done_q(&eh_work_q);
}
