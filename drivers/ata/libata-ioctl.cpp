// The disk ioctls of ATA devices behind the SCSI glue: the IDENTIFY data
// with its strings in text order, the port's 32-bit I/O setting, and raw
// ATA commands and taskfiles sent as ATA PASS-THROUGH(16) through the SCSI
// layer like any other command, so that they queue, time out and recover
// as the disk's own I/O does.
#include <ulvek/libata.h>

#include <asm/uaccess.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_host.h>

#include "libata.h"

namespace {

enum : int {
    HDIO_GET_32BIT = 0x309, HDIO_GET_IDENTITY = 0x30d, HDIO_DRIVE_TASK = 0x31e, HDIO_DRIVE_CMD = 0x31f,
    HDIO_SET_32BIT = 0x324,
};
constexpr u8 ATA_16 = 0x85;
// ATA PASS-THROUGH(16) byte 1 (protocol) and byte 2 (CK_COND, T_DIR,
// BYT_BLOK, T_LENGTH) for a PIO read in sectors and for a non-data command.
constexpr u8 PT_PIO_IN = 4 << 1, PT_NODATA = 3 << 1;
constexpr u8 PT_READ_SECTORS = 0x0e, PT_CK_COND = 0x20;
constexpr u8 SMART_LBAM = 0x4f, SMART_LBAH = 0xc2;
// The ATA status return descriptor in descriptor-format sense.
constexpr u8 SENSE_DESC_FORMAT = 0x72, ATA_RETURN_DESC = 0x09;
constexpr int IOCTL_TIMEOUT = 10 * HZ, IOCTL_RETRIES = 5;

// Offsets (bytes) and lengths of IDENTIFY's strings.
constexpr unsigned ID_SERNO = 20, ID_SERNO_LEN = 20, ID_FW = 46, ID_FW_LEN = 8, ID_PROD = 54, ID_PROD_LEN = 40;

bool ata_ioc32(const ata_port* ap) { return (ap->flags & ATA_FLAG_PIO_DMA) || (ap->pflags & ATA_PFLAG_PIO32); }

// IDENTIFY strings hold two characters a word, the first in the high byte.
void id_text(const u16* id, u8* out, unsigned byte_ofs, unsigned len) {
    for (unsigned i = 0; i < len; i += 2) {
        u16 w = id[(byte_ofs + i) / 2];
        out[byte_ofs + i] = u8(w >> 8);
        out[byte_ofs + i + 1] = u8(w);
    }
}

int get_identity(ata_port* ap, scsi_device* sdev, void* arg) {
    u8 buf[ATA_ID_WORDS * 2];
    {
        spin_irqsave_guard g(ap->lock);
        ata_device* dev = ata_scsi_find_dev(ap, sdev);
        if (!dev) return -ENOMSG;
        memcpy(buf, dev->id, sizeof(buf));
        id_text(dev->id, buf, ID_PROD, ID_PROD_LEN);
        id_text(dev->id, buf, ID_FW, ID_FW_LEN);
        id_text(dev->id, buf, ID_SERNO, ID_SERNO_LEN);
    }
    return copy_to_user(arg, buf, sizeof(buf)) ? -EFAULT : 0;
}

// Runs a pass-through command built from the caller's registers; on return
// `sense` holds what the device answered. The result of the SCSI layer with
// the pass-through's own "information available" answer taken as success.
int run_passthru(scsi_device* sdev, const u8* cdb, void* data, unsigned len, u8* sense) {
    int dir = len ? DMA_FROM_DEVICE : DMA_NONE;
    int result = scsi_execute(sdev, cdb, dir, data, len, sense, IOCTL_TIMEOUT, IOCTL_RETRIES, 0, nullptr);
    if (driver_byte(u32(result)) == DRIVER_SENSE) {
        result &= ~(0xff << 24);
        scsi_sense_hdr sshdr;
        if ((result & 0xff) == SAM_STAT_CHECK_CONDITION && scsi_normalize_sense(sense, SCSI_SENSE_BUFFERSIZE, &sshdr) &&
            sshdr.sense_key == RECOVERED_ERROR && sshdr.asc == 0 && sshdr.ascq == 0x1d)
            result &= ~0xff;
    }
    return result;
}

// The ATA status return descriptor, when the device's answer carries one.
const u8* ata_return_desc(const u8* sense) {
    return sense[0] == SENSE_DESC_FORMAT && sense[8] == ATA_RETURN_DESC ? sense + 8 : nullptr;
}

}  // namespace

// HDIO_DRIVE_CMD: command, sector number (SMART: feature), feature (SMART:
// sector count) and a count of sectors to read back after the 4 bytes.
extern "C" int ata_cmd_ioctl(scsi_device* sdev, void* arg) {
    if (!arg) return -EINVAL;
    u8 args[4];
    if (copy_from_user(args, arg, sizeof(args))) return -EFAULT;
    u8* sense = static_cast<u8*>(kzalloc(SCSI_SENSE_BUFFERSIZE, GFP_KERNEL));
    if (!sense) return -ENOMEM;
    u8 cdb[16] = {ATA_16};
    unsigned len = args[3] * ATA_SECT_SIZE;
    u8* data = nullptr;
    int rc = 0;
    if (len) {
        // Zeroed: a device that sends less than asked must not hand the
        // caller old kernel memory.
        data = static_cast<u8*>(kzalloc(len, GFP_KERNEL));
        if (!data) {
            rc = -ENOMEM;
            goto out;
        }
        cdb[1] = PT_PIO_IN;
        cdb[2] = PT_READ_SECTORS;
    } else {
        cdb[1] = PT_NODATA;
        cdb[2] = PT_CK_COND;
    }
    cdb[4] = args[2];
    if (args[0] == ATA_CMD_SMART) {
        cdb[6] = args[3];
        cdb[8] = args[1];
        cdb[10] = SMART_LBAM;
        cdb[12] = SMART_LBAH;
    } else {
        cdb[6] = args[1];
    }
    cdb[14] = args[0];
    {
        int result = run_passthru(sdev, cdb, data, len, sense);
        if (const u8* desc = ata_return_desc(sense)) {
            const u8 regs[3] = {desc[13], desc[3], desc[5]};  // status, error, sector count
            if (copy_to_user(arg, regs, sizeof(regs))) {
                rc = -EFAULT;
                goto out;
            }
        }
        if (result) {
            rc = -EIO;
            goto out;
        }
    }
    if (len && copy_to_user(static_cast<u8*>(arg) + sizeof(args), data, len)) rc = -EFAULT;
out:
    kfree(data);
    kfree(sense);
    return rc;
}
EXPORT_SYMBOL(ata_cmd_ioctl);

// HDIO_DRIVE_TASK: command, feature, count, LBA low, mid, high and device
// in, the result registers in the same order out.
extern "C" int ata_task_ioctl(scsi_device* sdev, void* arg) {
    if (!arg) return -EINVAL;
    u8 args[7];
    if (copy_from_user(args, arg, sizeof(args))) return -EFAULT;
    u8* sense = static_cast<u8*>(kzalloc(SCSI_SENSE_BUFFERSIZE, GFP_KERNEL));
    if (!sense) return -ENOMEM;
    u8 cdb[16] = {ATA_16, PT_NODATA, PT_CK_COND};
    cdb[4] = args[1];
    cdb[6] = args[2];
    cdb[8] = args[3];
    cdb[10] = args[4];
    cdb[12] = args[5];
    cdb[13] = args[6] & 0x4f;
    cdb[14] = args[0];
    int rc = 0;
    int result = run_passthru(sdev, cdb, nullptr, 0, sense);
    if (const u8* desc = ata_return_desc(sense)) {
        const u8 regs[7] = {desc[13], desc[3], desc[5], desc[7], desc[9], desc[11], desc[12]};
        if (copy_to_user(arg, regs, sizeof(regs))) rc = -EFAULT;
    }
    if (!rc && result) rc = -EIO;
    kfree(sense);
    return rc;
}
EXPORT_SYMBOL(ata_task_ioctl);

extern "C" int ata_sas_scsi_ioctl(ata_port* ap, scsi_device* sdev, int cmd, void* arg) {
    switch (cmd) {
    case HDIO_GET_32BIT: {
        u8 val;
        {
            spin_irqsave_guard g(ap->lock);
            val = ata_ioc32(ap);
        }
        return copy_to_user(arg, &val, 1) ? -EFAULT : 0;
    }
    case HDIO_SET_32BIT: {
        unsigned long val = reinterpret_cast<unsigned long>(arg);
        spin_irqsave_guard g(ap->lock);
        if (ap->pflags & ATA_PFLAG_PIO32CHANGE) {
            if (val) ap->pflags |= ATA_PFLAG_PIO32;
            else ap->pflags &= ~ATA_PFLAG_PIO32;
            return 0;
        }
        return val != (ata_ioc32(ap) ? 1u : 0u) ? -EINVAL : 0;
    }
    case HDIO_GET_IDENTITY:
        return get_identity(ap, sdev, arg);
    case HDIO_DRIVE_CMD:
        if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO)) return -EACCES;
        return ata_cmd_ioctl(sdev, arg);
    case HDIO_DRIVE_TASK:
        if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO)) return -EACCES;
        return ata_task_ioctl(sdev, arg);
    default:
        return -ENOTTY;
    }
}
EXPORT_SYMBOL(ata_sas_scsi_ioctl);

extern "C" int ata_scsi_ioctl(scsi_device* sdev, int cmd, void* arg) {
    return ata_sas_scsi_ioctl(ata_shost_port(sdev->host), sdev, cmd, arg);
}
EXPORT_SYMBOL(ata_scsi_ioctl);
