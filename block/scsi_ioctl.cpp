// SCSI commands from user space on any queue that runs packet requests:
// SG_IO, the older send-command ioctl, CD-ROM packets, eject and close, the
// generic settings ioctls, and the command filter that decides which
// opcodes a caller without the raw-I/O capability may send.
#include <asm/uaccess.h>
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/cdrom.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/genhd.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>

#include <scsi/scsi.h>
#include <uapi/scsi/sg.h>
#include <uapi/ulvek/cdrom.h>

#include "blk.h"

extern "C" constinit const u8 scsi_command_size_tbl[8] = {6, 10, 10, 12, 16, 12, 10, 10};
EXPORT_SYMBOL(scsi_command_size_tbl);

namespace {

struct opcode_set {
    u32 bits[8];
    template <typename... Op>
    constexpr opcode_set(Op... ops) : bits{} {
        ((bits[ops >> 5] |= 1u << (ops & 31)), ...);
    }
    constexpr bool has(u8 op) const { return bits[op >> 5] & (1u << (op & 31)); }
};

// Reading, status and inquiry commands (the SPC, SBC and MMC ones that change nothing).
constexpr opcode_set read_ok(0x00, 0x03, 0x08, 0x12, 0x1a, 0x1b, 0x1c, 0x23, 0x25, 0x28, 0x2b, 0x2f, 0x37, 0x3c, 0x3e,
                                0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4a, 0x4b, 0x4d, 0x4e, 0x51, 0x52, 0x5a, 0x5c,
                                0x88, 0x8f, 0x9e, 0xa0, 0xa3, 0xa4, 0xa8, 0xac, 0xad, 0xb9, 0xba, 0xbc, 0xbe);
// Writing commands, allowed when the device is open for writing.
constexpr opcode_set write_ok(0x04, 0x0a, 0x15, 0x19, 0x1e, 0x2a, 0x2e, 0x35, 0x3f, 0x4c, 0x53, 0x54, 0x55, 0x58,
                                 0x5b, 0x5d, 0x8a, 0xa1, 0xa2, 0xa3, 0xa6, 0xa7, 0xaa, 0xae, 0xb6, 0xbb, 0xbf, 0xea);

// Not among the generic device's own numbers: its PCI-slot query.
constexpr unsigned SCSI_IOCTL_GET_PCI = 0x5387;

constexpr int sg_version = 30527;
constexpr unsigned sense_buffer_size = 96;
constexpr unsigned long default_pc_timeout = 60 * HZ;
constexpr unsigned long min_pc_timeout = 7 * HZ;
constexpr u32 send_command_max = 4096;
constexpr u32 sg_flag_at_head = 0x20;

// The largest transfer one command may carry, in bytes.
u32 max_transfer_bytes(const blkdev_queue* q) { return min<u32>(queue_max_sectors(q), 0x3fffff) << 9; }

unsigned long pc_timeout(const blkdev_queue* q, u32 msecs) {
    unsigned long t = msecs_to_jiffies(msecs);
    if (!t) t = q->sg_cmd_timeout;
    if (!t) return default_pc_timeout;
    return t < min_pc_timeout ? min_pc_timeout : t;
}

int sg_io(blkdev_queue* q, gendisk* disk, sg_io_request* h, u32 mode) {
    if (h->interface_id != 'S') return -EINVAL;
    if (h->data_len > (queue_max_hw_sectors(q) << 9)) return -EIO;
    bool writing = false;
    if (h->data_len) {
        switch (h->direction) {
        case SG_DXFER_TO_DEV: writing = true; break;
        case SG_DXFER_FROM_DEV:
        case SG_DXFER_TO_FROM_DEV: break;
        default: return -EINVAL;
        }
    }
    request* rq = blk_get_request(q, writing ? 1 : 0, GFP_KERNEL);
    if (IS_ERR(rq)) return static_cast<int>(PTR_ERR(rq));
    blk_rq_set_block_pc(rq);
    u8* long_cmd = nullptr;
    bio* mapped = nullptr;
    u8 sense[sense_buffer_size];
    unsigned long start;
    int ret = 0;
    if (h->cmd_len > sizeof(rq->cdb_buf)) {
        long_cmd = static_cast<u8*>(kzalloc(h->cmd_len, GFP_KERNEL));
        if (!long_cmd) {
            ret = -ENOMEM;
            goto out;
        }
        rq->cdb = long_cmd;
    }
    if (copy_from_user(rq->cdb, reinterpret_cast<void*>(static_cast<uintptr_t>(h->cmd_ptr)), h->cmd_len)) {
        ret = -EFAULT;
        goto out;
    }
    // A refused command is a permission error, not a bad address.
    ret = blk_verify_command(rq->cdb, mode & FMODE_WRITE);
    if (ret) goto out;
    rq->cdb_len = h->cmd_len;
    rq->time_limit = pc_timeout(q, h->timeout_ms);
    if (h->iovec_count) {
        iovec fast[UIO_FASTIOV], *iov = fast;
        ssize_t total = rw_copy_check_uvector(reinterpret_cast<const iovec*>(static_cast<uintptr_t>(h->data_ptr)),
                                              h->iovec_count, UIO_FASTIOV, fast, &iov);
        if (total < 0) {
            ret = static_cast<int>(total);
        } else {
            u32 len = min<u32>(static_cast<u32>(total), h->data_len);
            ret = len ? blk_rq_map_user_iov(q, rq, iov, h->iovec_count, len, GFP_KERNEL) : 0;
        }
        if (iov != fast) kfree(iov);
        if (ret) goto out;
    } else if (h->data_len) {
        ret = blk_rq_map_user(q, rq, reinterpret_cast<void*>(static_cast<uintptr_t>(h->data_ptr)), h->data_len,
                              GFP_KERNEL);
        if (ret) goto out;
    }
    mapped = rq->bio;
    memset(sense, 0, sizeof(sense));
    rq->sense_buf = sense;
    rq->sense_valid = 0;
    rq->retry_count = 0;
    start = jiffies;
    // A failed command shows in the status fields, not as the call's error.
    ignore_result(blk_execute_rq(q, disk, rq, h->flags & sg_flag_at_head));
    {
        u32 word = static_cast<u32>(rq->result);
        h->duration = jiffies_to_msecs(jiffies - start);
        h->status = word & 0xff;
        h->masked_status = (word >> 1) & 0x7f;
        h->msg_status = (word >> 8) & 0xff;
        h->host_status = (word >> 16) & 0xff;
        h->driver_status = (word >> 24) & 0xff;
        h->info = (h->masked_status || h->host_status || h->driver_status) ? SG_INFO_CHECK : 0;
        h->resid = static_cast<s32>(rq->residual);
        h->sense_written = 0;
    }
    if (rq->sense_valid && h->sense_ptr) {
        u32 n = min<u32>(h->max_sense_len, rq->sense_valid);
        if (copy_to_user(reinterpret_cast<void*>(static_cast<uintptr_t>(h->sense_ptr)), sense, n))
            ret = -EFAULT;
        else
            h->sense_written = static_cast<u8>(n);
    }
    {
        int uerr = blk_rq_unmap_user(mapped);
        if (!ret) ret = uerr;
    }
    mapped = nullptr;
out:
    rq->sense_buf = nullptr;
    if (mapped) ignore_result(blk_rq_unmap_user(mapped));
    kfree(long_cmd);
    blk_put_request(rq);
    return ret;
}

// START STOP UNIT with the given byte 4 (eject 2, load 3).
int send_start_stop(blkdev_queue* q, gendisk* disk, u8 how) {
    request* rq = blk_get_request(q, 1, GFP_KERNEL);
    if (IS_ERR(rq)) return static_cast<int>(PTR_ERR(rq));
    blk_rq_set_block_pc(rq);
    rq->time_limit = default_pc_timeout;
    rq->cdb[0] = START_STOP;
    rq->cdb[4] = how;
    rq->cdb_len = 6;
    int err = blk_execute_rq(q, disk, rq, 0);
    blk_put_request(rq);
    return err;
}

int cdrom_packet_ioctl(blkdev_queue* q, gendisk* disk, u32 mode, void* arg) {
    cdrom_packet p;
    if (copy_from_user(&p, arg, sizeof(p))) return -EFAULT;
    sg_io_request h;
    memset(&h, 0, sizeof(h));
    h.interface_id = 'S';
    h.cmd_len = sizeof(p.cmd);
    h.data_len = p.buflen;
    switch (p.data_direction) {
    case CD_DATA_UNKNOWN: h.direction = SG_DXFER_UNKNOWN; break;
    case CD_DATA_WRITE: h.direction = SG_DXFER_TO_DEV; break;
    case CD_DATA_READ: h.direction = SG_DXFER_FROM_DEV; break;
    case CD_DATA_NONE: h.direction = SG_DXFER_NONE; break;
    default: return -EINVAL;
    }
    h.data_ptr = static_cast<u32>(reinterpret_cast<uintptr_t>(p.buffer));
    h.sense_ptr = static_cast<u32>(reinterpret_cast<uintptr_t>(p.sense));
    if (p.sense) h.max_sense_len = 64;
    h.timeout_ms = jiffies_to_msecs(clock_t_to_jiffies(static_cast<u32>(p.timeout)));
    h.cmd_ptr = static_cast<u32>(reinterpret_cast<uintptr_t>(arg));  // the command is the record's first field
    int err = sg_io(q, disk, &h, mode);
    if (err == -EFAULT) return -EFAULT;
    if (h.status) err = -EIO;
    p.stat = err;
    p.buflen = static_cast<u32>(h.resid);
    if (copy_to_user(arg, &p, sizeof(p))) err = -EFAULT;
    return err;
}

unsigned long send_command_timeout(u8 opcode, int* retries) {
    *retries = 5;
    switch (opcode) {
    case 0x1d:  // SEND DIAGNOSTIC
    case 0x04:  // FORMAT UNIT
        *retries = 1;
        return 7200 * HZ;
    case START_STOP: return 60 * HZ;
    case 0xa5:  // MOVE MEDIUM
    case 0xb8:  // READ ELEMENT STATUS
        return 300 * HZ;
    case 0x37:  // READ DEFECT DATA
        *retries = 1;
        return 60 * HZ;
    default: return 60 * HZ;
    }
}

}  // namespace

int blk_verify_command_as(const u8* cmd, bool has_write_perm, bool rawio) {
    if (rawio) return 0;
    if (read_ok.has(cmd[0])) return 0;
    if (has_write_perm && write_ok.has(cmd[0])) return 0;
    return -EPERM;
}

int blk_verify_command(const u8* cmd, bool has_write_perm) {
    return blk_verify_command_as(cmd, has_write_perm, capable(CAP_SYS_RAWIO));
}

int sg_scsi_ioctl(blkdev_queue* q, gendisk* disk, u32 mode, void* arg) {
    if (!arg) return -EINVAL;
    auto* rec = static_cast<u8*>(arg);
    u32 in_len, out_len;
    u8 opcode;
    if (get_user(in_len, reinterpret_cast<u32*>(rec)) || get_user(out_len, reinterpret_cast<u32*>(rec + 4)))
        return -EFAULT;
    if (in_len > send_command_max || out_len > send_command_max) return -EINVAL;
    if (get_user(opcode, rec + 8)) return -EFAULT;
    u32 bytes = max(in_len, out_len);
    u8* buffer = nullptr;
    if (bytes) {
        buffer = static_cast<u8*>(kzalloc(bytes, q->bounce_alloc_flags | GFP_KERNEL | __GFP_NOWARN));
        if (!buffer) return -ENOMEM;
    }
    request* rq = blk_get_request(q, in_len ? 1 : 0, GFP_KERNEL);
    if (IS_ERR(rq)) {
        kfree(buffer);
        return static_cast<int>(PTR_ERR(rq));
    }
    blk_rq_set_block_pc(rq);
    u8 sense[sense_buffer_size];
    unsigned cmdlen = scsi_command_size_tbl[opcode >> 5];
    int err = 0;
    rq->cdb_len = static_cast<u16>(cmdlen);
    if (copy_from_user(rq->cdb, rec + 8, cmdlen) || (in_len && copy_from_user(buffer, rec + 8 + cmdlen, in_len))) {
        err = -EFAULT;
        goto out;
    }
    err = blk_verify_command(rq->cdb, mode & FMODE_WRITE);
    if (err) goto out;
    rq->time_limit = send_command_timeout(opcode, &rq->retry_count);
    if (bytes) {
        // A mapping failure is the call's error: a positive driver word here
        // would read as success to every caller that checks for < 0.
        err = blk_rq_map_kern(q, rq, buffer, bytes, GFP_NOIO);
        if (err) goto out;
    }
    memset(sense, 0, sizeof(sense));
    rq->sense_buf = sense;
    rq->sense_valid = 0;
    ignore_result(blk_execute_rq(q, disk, rq, 0));
    err = rq->result & 0xff;
    if (err) {
        if (rq->sense_valid && copy_to_user(rec + 8, sense, min<u32>(16, rq->sense_valid))) err = -EFAULT;
    } else if (out_len && copy_to_user(rec + 8, buffer, out_len)) {
        err = -EFAULT;
    }
out:
    rq->sense_buf = nullptr;
    kfree(buffer);
    blk_put_request(rq);
    return err;
}

int scsi_cmd_ioctl(blkdev_queue* q, gendisk* disk, u32 mode, unsigned cmd, void* arg) {
    if (!q) return -ENXIO;
    auto* word = static_cast<int*>(arg);
    switch (cmd) {
    case SG_GET_VERSION_NUM: return put_user(sg_version, word);
    case SCSI_IOCTL_GET_IDLUN: return put_user(0, word);
    case SCSI_IOCTL_GET_BUS_NUMBER: return put_user(0, word);
    case SG_SET_TIMEOUT: {
        int ticks;
        if (get_user(ticks, word)) return -EFAULT;
        u64 j = static_cast<u64>(clock_t_to_jiffies(static_cast<u32>(ticks)));
        q->sg_cmd_timeout = j > 0xffffffffull ? 0xffffffffu : static_cast<u32>(j);
        return 0;
    }
    case SG_GET_TIMEOUT: return static_cast<int>(jiffies_to_clock_t(q->sg_cmd_timeout));
    case SG_GET_RESERVED_SIZE: return put_user(static_cast<int>(min(q->sg_reserve_size, max_transfer_bytes(q))), word);
    case SG_SET_RESERVED_SIZE: {
        int size;
        if (get_user(size, word)) return -EFAULT;
        if (size < 0) return -EINVAL;
        q->sg_reserve_size = min(static_cast<u32>(size), max_transfer_bytes(q));
        return 0;
    }
    case SG_EMULATED_HOST: return put_user(1, word);
    case SG_IO: {
        sg_io_request h;
        if (copy_from_user(&h, arg, sizeof(h))) return -EFAULT;
        int err = sg_io(q, disk, &h, mode);
        if (err == -EFAULT) return err;
        if (copy_to_user(arg, &h, sizeof(h))) return -EFAULT;
        return err;
    }
    case CDROM_SEND_PACKET: return cdrom_packet_ioctl(q, disk, mode, arg);
    case SCSI_IOCTL_SEND_COMMAND:
        pr_warn("program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n", current->comm);
        if (!arg) return -EINVAL;
        return sg_scsi_ioctl(q, disk, mode, arg);
    case CDROMEJECT: return send_start_stop(q, disk, 0x02);
    case CDROMCLOSETRAY: return send_start_stop(q, disk, 0x03);
    default: return -ENOTTY;
    }
}

int scsi_verify_blk_ioctl(bdev* b, unsigned cmd) {
    if (!b || b == b->bd_contains) return 0;
    switch (cmd) {
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_GET_BUS_NUMBER:
    case SCSI_IOCTL_GET_PCI:
    case SCSI_IOCTL_PROBE_HOST:
    case SG_GET_VERSION_NUM:
    case SG_SET_TIMEOUT:
    case SG_GET_TIMEOUT:
    case SG_GET_RESERVED_SIZE:
    case SG_SET_RESERVED_SIZE:
    case SG_EMULATED_HOST:
        return 0;
    case CDROM_GET_CAPABILITY:
        // Asked of every block device by probing tools: refused quietly.
        return -ENOIOCTLCMD;
    default: break;
    }
    if (capable(CAP_SYS_RAWIO)) return 0;
    if (__printk_ratelimit(__func__)) pr_warn("%s: sending ioctl %x to a partition!\n", current->comm, cmd);
    return -ENOIOCTLCMD;
}

int scsi_cmd_blk_ioctl(bdev* b, u32 mode, unsigned cmd, void* arg) {
    int err = scsi_verify_blk_ioctl(b, cmd);
    if (err < 0) return err;
    return scsi_cmd_ioctl(b->bd_disk->io_queue, b->bd_disk, mode, cmd, arg);
}
