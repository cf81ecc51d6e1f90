// Packet devices (optical drives) behind the SCSI glue: every SCSI command
// travels whole as the packet of an ATA PACKET command. A device error
// carries only the sense key; the error handler fetches the rest with
// REQUEST SENSE and the command completes with CHECK CONDITION.
#include <ulvek/libata.h>

#include <ulvek/kernel.h>
#include <ulvek/string.h>

#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_eh.h>

#include "libata.h"

namespace {

constexpr u8 ATAPI_PKT_DMA = 1u << 0;
constexpr u8 ATAPI_DMADIR = 1u << 2;
// The largest transfer a packet device is told of at once (its byte count
// registers hold 16 bits; 63 KiB keeps it even and below the limit).
constexpr u32 ATAPI_MAX_BYTE_COUNT = 63 * 1024;

}  // namespace

extern "C" void atapi_qc_complete(ata_qc* qc) {
    scsi_command* cmd = qc->scsicmd;
    if (qc->err_mask || qc->flags & ATA_QCFLAG_PKT_SENSE) {
        // Sense fetched by the error handler stands; anything else (a
        // time-out, a bus error) is described from the result registers.
        if (!(qc->flags & ATA_QCFLAG_PKT_SENSE)) ata_gen_passthru_sense(qc);
        // A door lock that failed must not be retried as if it held.
        if (cmd->cmnd[0] == ALLOW_MEDIUM_REMOVAL && qc->dev->sdev) qc->dev->sdev->locked = 0;
        cmd->result = (DRIVER_SENSE << 24) | SAM_STAT_CHECK_CONDITION;
        ata_qc_free(qc);
        qc->scsidone(cmd);
        return;
    }
    if (cmd->cmnd[0] == INQUIRY && !(cmd->cmnd[1] & 0x03)) {
        // Packet devices often claim no version; the SCSI layer then
        // treats them as SCSI-1 and misaddresses LUNs.
        u8 buf[4] = {};
        size_t n = scsi_sg_copy_to_buffer(cmd, buf, sizeof buf);
        if (n >= 4 && buf[2] == 0) {
            buf[2] = 0x05;
            buf[3] = 0x32;
            scsi_sg_copy_from_buffer(cmd, buf, sizeof buf);
        }
    }
    cmd->result = SAM_STAT_GOOD;
    ata_qc_free(qc);
    qc->scsidone(cmd);
}

namespace {

// Packet DMA of a length that is not a multiple of 16 upsets many drives:
// such a command moves by PIO unless the drive is known to cope; then the
// controller has its say.
bool atapi_check_dma(ata_qc* qc) {
    if (!(qc->dev->quirks & quirk_atapi_mod16_dma) && (qc->nbytes & 15)) return true;
    return qc->ap->ops->check_atapi_dma && qc->ap->ops->check_atapi_dma(qc);
}

}  // namespace

extern "C" int atapi_xlat(ata_qc* qc) {
    scsi_command* cmd = qc->scsicmd;
    ata_device* dev = qc->dev;
    int dir = cmd->sc_data_direction;
    bool nodata = dir == DMA_NONE || !scsi_bufflen(cmd);
    bool using_pio = !nodata && (dev->flags & ATA_DFLAG_PIO);
    memset(qc->cdb, 0, dev->cdb_len);
    memcpy(qc->cdb, cmd->cmnd, cmd->cmd_len);
    qc->complete_fn = atapi_qc_complete;
    qc->tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
    if (dir == DMA_TO_DEVICE) qc->tf.flags |= ATA_TFLAG_WRITE;
    qc->tf.command = ATA_CMD_PACKET;
    qc->nbytes = scsi_bufflen(cmd);
    if (!nodata && !using_pio && atapi_check_dma(qc)) using_pio = true;
    u32 nbytes = min(qc->nbytes, ATAPI_MAX_BYTE_COUNT);
    nbytes += nbytes & 1;
    qc->tf.lbam = u8(nbytes);
    qc->tf.lbah = u8(nbytes >> 8);
    if (nodata) {
        qc->tf.protocol = prot_atapi_nodata;
        qc->nbytes = 0;
    } else if (using_pio) {
        qc->tf.protocol = prot_atapi_pio;
    } else {
        qc->tf.protocol = prot_atapi_dma;
        qc->tf.feature |= ATAPI_PKT_DMA;
        if ((dev->flags & ATA_DFLAG_DMADIR) && dir == DMA_FROM_DEVICE) qc->tf.feature |= ATAPI_DMADIR;
    }
    return 0;
}

u32 atapi_eh_tur(ata_device* dev, u8* r_sense_key) {
    u8 cdb[16] = {TEST_UNIT_READY};
    ata_tf tf;
    ata_tf_init(dev, &tf);
    tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
    tf.command = ATA_CMD_PACKET;
    tf.protocol = prot_atapi_nodata;
    u32 err_mask = ata_exec_internal(dev, &tf, cdb, DMA_NONE, nullptr, 0, 0);
    if (err_mask == AC_ERR_DEV) *r_sense_key = tf.feature >> 4;
    return err_mask;
}

u32 atapi_eh_request_sense(ata_device* dev, u8* sense_buf, u8 dfl_sense_key) {
    ata_port* ap = dev->link->ap;
    u8 cdb[16] = {REQUEST_SENSE, 0, 0, 0, SCSI_SENSE_BUFFERSIZE, 0};
    memset(sense_buf, 0, SCSI_SENSE_BUFFERSIZE);
    // What the error register told, should REQUEST SENSE fail too.
    sense_buf[0] = 0x70;
    sense_buf[2] = dfl_sense_key;
    ata_tf tf;
    ata_tf_init(dev, &tf);
    tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
    tf.command = ATA_CMD_PACKET;
    if (ap->flags & ATA_FLAG_PIO_DMA) {
        tf.protocol = prot_atapi_dma;
        tf.feature |= ATAPI_PKT_DMA;
    } else {
        tf.protocol = prot_atapi_pio;
        tf.lbam = SCSI_SENSE_BUFFERSIZE;
        tf.lbah = 0;
    }
    // Into the port's line-aligned buffer: the command's sense buffer
    // shares cache lines with the rest of the command.
    u8* buf = ap->sector_buf;
    memset(buf, 0, SCSI_SENSE_BUFFERSIZE);
    u32 err_mask = ata_exec_internal(dev, &tf, cdb, DMA_FROM_DEVICE, buf, SCSI_SENSE_BUFFERSIZE, 0);
    if (!err_mask) memcpy(sense_buf, buf, SCSI_SENSE_BUFFERSIZE);
    return err_mask;
}
