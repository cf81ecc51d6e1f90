// The legacy SCSI ioctls of one unit (identify, lock, start and stop,
// readiness, reset, the host driver's own), the medium lock, and the wait
// that makes ioctls hold off while the host recovers.
#include <asm/uaccess.h>
#include <ulvek/blkqueue.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

#include <uapi/scsi/sg.h>

#include "scsi_priv.h"

namespace {

// Turns ioctl numbers into SCSI commands or host queries for one unit. scsi_ioctl picks the case;
// locking, starting and stopping end in ioctl_internal_command, which sends a six-byte command and
// judges the sense data. What that helper learns stays in the unit: lockable is cleared, or
// changed is set, and scsi_set_medium_removal checks lockable before it sends anything. scsi_ioctl
// does not itself wait for host recovery, so a caller that needs this calls
// scsi_ioctl_block_when_processing_errors first. Numbers without a case go to the host driver's
// ioctl hook.
enum : int {
    SCSI_IOCTL_TEST_UNIT_READY = 2,
    SCSI_IOCTL_BENCHMARK_COMMAND = 3,
    SCSI_IOCTL_SYNC = 4,
    SCSI_IOCTL_START_UNIT = 5,
    SCSI_IOCTL_STOP_UNIT = 6,
    SCSI_IOCTL_DOORLOCK = 0x5380,
    SCSI_IOCTL_DOORUNLOCK = 0x5381,
    SCSI_IOCTL_GET_PCI = 0x5387,
};

int ioctl_internal_command(scsi_device* s, const u8* cmd, int timeout, int retries) {
    scsi_sense_hdr sshdr;
    int result = scsi_execute_req(s, cmd, DMA_NONE, nullptr, 0, &sshdr, timeout, retries, nullptr);
    if ((driver_byte(static_cast<u32>(result)) & DRIVER_SENSE) && scsi_sense_valid(&sshdr)) {
        switch (sshdr.sense_key) {
        case ILLEGAL_REQUEST:
            // A unit that rejects the lock command is remembered as not lockable, so later calls
            // of scsi_set_medium_removal return 0 without sending it again.
            if (cmd[0] == ALLOW_MEDIUM_REMOVAL)
                s->lockable = 0;
            else
                sdev_printk(KERN_INFO, s, "ioctl_internal_command: ILLEGAL REQUEST asc=0x%x ascq=0x%x\n", sshdr.asc,
                            sshdr.ascq);
            break;
        case NOT_READY:
            // A removable unit that is not ready may just be empty: no message, but the caller
            // still gets the nonzero result.
            if (s->removable) break;
            [[fallthrough]];
        case UNIT_ATTENTION:
            // On a removable unit this is taken as a medium change: it is noted in changed and the
            // call reports 0. A fixed unit falls through to the log lines.
            if (s->removable && sshdr.sense_key == UNIT_ATTENTION) {
                s->changed = 1;
                result = 0;
                break;
            }
            [[fallthrough]];
        default:
            sdev_printk(KERN_INFO, s, "ioctl_internal_command return code = %x\n", result);
            scsi_print_sense_hdr(s, nullptr, &sshdr);
            break;
        }
    }
    return result;
}

int ioctl_probe(scsi_host* h, void* buffer) {
    if (!buffer) return 1;
    unsigned len;
    if (get_user(len, static_cast<unsigned*>(buffer))) return -EFAULT;
    const char* text = h->hostt->info ? h->hostt->info(h) : h->hostt->name;
    size_t tl = strlen(text);
    // For a text of 11 characters and a buffer of 64, len becomes 12, which takes in the
    // terminating zero. A shorter buffer gets just len bytes.
    if (len > tl) len = static_cast<unsigned>(tl + 1);
    if (copy_to_user(buffer, text, len)) return -EFAULT;
    return 1;
}

}  // namespace

int scsi_set_medium_removal(scsi_device* s, char state) {
    if (!s->removable || !s->lockable) return 0;
    const u8 cmd[6] = {ALLOW_MEDIUM_REMOVAL, 0, 0, 0, static_cast<u8>(state), 0};
    int ret = ioctl_internal_command(s, cmd, 10 * HZ, 5);
    // locked follows the request after a result of 0; on failure it keeps its earlier value.
    if (ret == 0) s->locked = state == 1;
    return ret;
}

int scsi_ioctl_block_when_processing_errors(scsi_device* s, int cmd, bool ndelay) {
    // A nonblocking reset must not sleep until recovery ends, so it gets -EAGAIN at once and the
    // caller may try again.
    if (cmd == SG_SCSI_RESET && ndelay) return scsi_host_in_recovery(s->host) ? -EAGAIN : 0;
    if (!scsi_block_when_processing_errors(s) || !scsi_device_online(s)) return -ENODEV;
    return 0;
}

int scsi_ioctl(scsi_device* s, int cmd, void* arg) {
    if (cmd >= 1 && cmd <= 6)
        pr_warn("program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n", current->comm);
    switch (cmd) {
    case SCSI_IOCTL_GET_IDLUN: {
        // One byte per part, from the lowest: id, lun, channel, host number. Host 2, channel 0, id
        // 3, lun 1 gives 0x02000103.
        u32 v[2] = {(s->id & 0xff) + static_cast<u32>((s->lun & 0xff) << 8) + ((s->channel & 0xff) << 16) +
                        ((s->host->host_no & 0xff) << 24),
                    s->host->unique_id};
        return copy_to_user(arg, v, sizeof(v)) ? -EFAULT : 0;
    }
    case SCSI_IOCTL_GET_BUS_NUMBER:
        return put_user(s->host->host_no, static_cast<u32*>(arg)) ? -EFAULT : 0;
    case SCSI_IOCTL_PROBE_HOST:
        return ioctl_probe(s->host, arg);
    case SCSI_IOCTL_SEND_COMMAND:
        if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO)) return -EACCES;
        // The caller may send anything (raw I/O): the open mode is moot.
        return sg_scsi_ioctl(s->request_queue, nullptr, FMODE_READ | FMODE_WRITE, arg);
    case SCSI_IOCTL_DOORLOCK:
        return scsi_set_medium_removal(s, 1);
    case SCSI_IOCTL_DOORUNLOCK:
        return scsi_set_medium_removal(s, 0);
    case SCSI_IOCTL_TEST_UNIT_READY:
        return scsi_test_unit_ready(s, 10 * HZ, 5, nullptr);
    case SCSI_IOCTL_START_UNIT:
    case SCSI_IOCTL_STOP_UNIT: {
        const u8 c[6] = {START_STOP, 0, 0, 0, static_cast<u8>(cmd == SCSI_IOCTL_START_UNIT ? 1 : 0), 0};
        return ioctl_internal_command(s, c, 60 * HZ, 5);
    }
    case SCSI_IOCTL_GET_PCI: {
        device* parent = s->host->shost_gendev.parent;
        if (!parent) return -ENXIO;
        const char* name = dev_name(parent);
        size_t n = strnlen(name, 20);
        return copy_to_user(arg, name, n) ? -EFAULT : 0;
    }
    case SG_SCSI_RESET:
        return scsi_ioctl_reset(s, static_cast<int*>(arg));
    default:
        if (s->host->hostt->ioctl) return s->host->hostt->ioctl(s, cmd, arg);
        return -EINVAL;
    }
}
