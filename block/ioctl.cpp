// The generic ioctls of block device nodes: sizes and limits, read-only
// state, read-ahead, re-reading the partition table, adding, deleting and
// resizing partitions, discard and zero-out of byte ranges, the soft block
// size; everything else goes to the driver.
#include <asm/uaccess.h>
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/genhd.h>
#include <ulvek/mutex.h>

#include "blk.h"

namespace {

// Serves ioctls on a block device node. blkdev_ioctl switches on the command, takes limits from
// the request queue and sizes from the inode, and copies answers out through put_val; a command
// without a case goes to the driver through __blkdev_driver_ioctl. BLKROSET and BLKFLSBUF ask the
// driver first and run the generic code only when not_recognised accepts its answer. Partition
// changes hold the whole disk's bd_mutex, and deleting or resizing takes the partition's own
// bd_mutex before it; that order has to stay the same in both, or two callers could deadlock.
constexpr unsigned BLKROSET = 0x2000125D, BLKROGET = 0x2000125E, BLKRRPART = 0x2000125F, BLKGETSIZE = 0x20001260,
                   BLKFLSBUF = 0x20001261, BLKRASET = 0x20001262, BLKRAGET = 0x20001263, BLKFRASET = 0x20001264,
                   BLKFRAGET = 0x20001265, BLKSECTGET = 0x20001267, BLKSSZGET = 0x20001268, BLKPG = 0x20001269,
                   BLKTRACESTART = 0x20001274, BLKTRACESTOP = 0x20001275, BLKTRACETEARDOWN = 0x20001276,
                   BLKTRACESETUP = 0xC0481273, BLKDISCARD = 0x20001277, BLKSECDISCARD = 0x2000127D,
                   BLKZEROOUT = 0x2000127F, BLKIOMIN = 0x20001278, BLKIOOPT = 0x20001279, BLKALIGNOFF = 0x2000127A,
                   BLKPBSZGET = 0x2000127B, BLKDISCARDZEROES = 0x2000127C, BLKROTATIONAL = 0x2000127E,
                   BLKBSZGET = 0x40041270, BLKGETSIZE64 = 0x40041272, BLKBSZSET = 0x80041271, HDIO_GETGEO = 0x301;

enum { BLKPG_ADD_PARTITION = 1, BLKPG_DEL_PARTITION = 2, BLKPG_RESIZE_PARTITION = 3 };

struct blkpg_ioctl_arg {
    s32 op;
    s32 flags;
    s32 datalen;
    u32 data;  // user address of a blkpg_partition
};
static_assert(sizeof(blkpg_ioctl_arg) == 16);

// User-space layout, with start and length in bytes. The fields before pad add up to 8 + 8 + 4 +
// 64 + 64 = 148 bytes; pad makes it 152, a multiple of 8, so the size is the same whether s64
// aligns to 4 or 8.
struct blkpg_partition {
    s64 start;
    s64 length;
    s32 pno;
    char devname[64];
    char volname[64];
    u32 pad;
};
static_assert(sizeof(blkpg_partition) == 152);

// T fixes how many bytes are written at the user address, so callers name it explicitly: changing
// it changes what user space sees.
template <typename T>
int put_val(unsigned long arg, T v) {
    return copy_to_user(reinterpret_cast<void*>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

// A driver's -EINVAL counts as "unknown command" too, so it leads to the generic handling instead
// of reaching the caller.
bool not_recognised(int ret) { return ret == -EINVAL || ret == -ENOTTY || ret == -ENOIOCTLCMD; }

// Whether [start, start + len) overlaps partition p of the disk.
bool overlaps(const disk_part* p, s64 start, s64 len) {
    // Both ranges are half-open, in sectors. For a partition at 100 with 100 sectors, pe is 200: a
    // range starting at 200 is free, one starting at 199 overlaps.
    s64 ps = static_cast<s64>(p->start_sector), pe = ps + static_cast<s64>(part_nr_sects_read(p));
    return !(start + len <= ps || start >= pe);
}

// Slot 0 is skipped, as partition numbers start at 1. The partition numbered except is ignored; -1
// matches no slot, so everything is checked. Callers hold the whole disk's bd_mutex.
bool overlaps_any(gendisk* d, s64 start, s64 len, int except) {
    for (int i = 1; i < d->partition_slots->len; i++) {
        disk_part* p = d->partition_slots->part[i];
        if (p && i != except && overlaps(p, start, len)) return true;
    }
    return false;
}

// The partition of that number and its block device, both referenced.
int get_part_bdev(gendisk* d, int pno, disk_part** part, bdev** pb) {
    *part = disk_get_part(d, pno);
    if (!*part) return -ENXIO;
    *pb = bdget((*part)->dev.devt);
    // On failure the partition reference is dropped here, so callers release the two references
    // only after a return of 0.
    if (!*pb) {
        disk_put_part(*part);
        return -ENOMEM;
    }
    return 0;
}

int blkpg_ioctl(bdev* b, unsigned long arg) {
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    blkpg_ioctl_arg a;
    blkpg_partition p;
    if (copy_from_user(&a, reinterpret_cast<void*>(arg), sizeof(a))) return -EFAULT;
    if (copy_from_user(&p, reinterpret_cast<void*>(static_cast<unsigned long>(a.data)), sizeof(p))) return -EFAULT;
    gendisk* d = b->bd_disk;
    // Partitions can be changed only through the whole-disk node, and numbers below 1 are refused.
    if (b != b->bd_contains || p.pno <= 0) return -EINVAL;
    switch (a.op) {
    case BLKPG_ADD_PARTITION:
    case BLKPG_RESIZE_PARTITION: {
        s64 start = p.start >> 9, length = p.length >> 9;
        // A range the disk cannot hold is refused, as is one that wraps.
        u64 capacity = get_capacity(d);
        // The sign tests come before the casts to u64, which would turn negatives into huge
        // values. start is known to be below capacity when it is subtracted, so that cannot wrap:
        // capacity 1000 and start 900 leave room for at most 100 sectors.
        if (p.start < 0 || p.length <= 0 || static_cast<u64>(start) >= capacity ||
            static_cast<u64>(length) > capacity - static_cast<u64>(start))
            return -EINVAL;
        if (a.op == BLKPG_ADD_PARTITION) {
            // Held across both the overlap test and the insertion, so no other change made under
            // this mutex can take the range in between.
            mutex_guard g(&b->bd_mutex);
            if (overlaps_any(d, start, length, -1)) return -EBUSY;
            disk_part* part = add_partition(d, p.pno, start, length, 0, nullptr);
            return IS_ERR(part) ? static_cast<int>(PTR_ERR(part)) : 0;
        }
        disk_part* part;
        bdev* pb;
        int ret = get_part_bdev(d, p.pno, &part, &pb);
        if (ret) return ret;
        {
            mutex_guard pg(&pb->bd_mutex);
            mutex_guard g(&b->bd_mutex);
            // Resizing moves only the end. The partition's own number is exempt from the overlap
            // test, since the new range normally covers its old one.
            if (static_cast<u64>(start) != part->start_sector)
                ret = -EINVAL;
            else if (overlaps_any(d, start, length, p.pno))
                ret = -EBUSY;
            if (!ret) {
                // The partition counts sectors and its inode bytes, so both are updated under the
                // locks: a length of 20480 bytes is stored as 40 and 20480.
                part_nr_sects_write(part, static_cast<u64>(length));
                i_size_write(pb->bd_inode, p.length);
            }
        }
        // The references go after the guards' scope has closed, because one of the mutexes lives
        // inside pb.
        bdput(pb);
        disk_put_part(part);
        return ret;
    }
    case BLKPG_DEL_PARTITION: {
        disk_part* part;
        bdev* pb;
        int ret = get_part_bdev(d, p.pno, &part, &pb);
        if (ret) return ret;
        {
            mutex_guard pg(&pb->bd_mutex);
            // An open partition is not deleted. The count is read under the partition's bd_mutex,
            // which stays held until the deletion is done.
            if (pb->bd_openers) {
                ret = -EBUSY;
            } else {
                // Dirty data is written out before the cache is invalidated, and both happen while
                // the partition still exists. A failed sync does not stop the deletion.
                ignore_result(fsync_bdev(pb));
                invalidate_bdev(pb);
                mutex_guard g(&b->bd_mutex);
                delete_partition(d, p.pno);
            }
        }
        bdput(pb);
        disk_put_part(part);
        return ret;
    }
    default:
        return -EINVAL;
    }
}

int blkdev_reread_part(bdev* b) {
    gendisk* d = b->bd_disk;
    if (!disk_part_scan_enabled(d) || b != b->bd_contains) return -EINVAL;
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    // Does not wait for the mutex: if someone else holds it, the caller gets -EBUSY and may retry.
    if (!mutex_trylock(&b->bd_mutex)) return -EBUSY;
    int res = rescan_partitions(d, b);
    mutex_unlock(&b->bd_mutex);
    return res;
}

// Reads the byte range of a discard or zero-out and checks it against the device.
int user_range(bdev* b, unsigned long arg, sector_t* start, sector_t* len) {
    u64 range[2];
    if (copy_from_user(range, reinterpret_cast<void*>(arg), sizeof(range))) return -EFAULT;
    if ((range[0] & 511) || (range[1] & 511)) return -EINVAL;
    u64 s = range[0] >> 9, n = range[1] >> 9, size = static_cast<u64>(i_size_read(b->bd_inode)) >> 9;
    // Testing s first keeps size - s from wrapping, and comparing n with the remainder avoids
    // overflow in s + n. With 16384 sectors and s = 8, n may be up to 16376; s equal to size
    // passes only with n = 0.
    if (s > size || n > size - s) return -EINVAL;
    *start = s;
    *len = n;
    return 0;
}

}  // namespace

// The disk driver's own ioctl, for commands the generic layer leaves to it.
int __blkdev_driver_ioctl(bdev* b, u32 mode, unsigned cmd, unsigned long arg) {
    gendisk* d = b->bd_disk;
    if (d && d->ops && d->ops->ioctl) return d->ops->ioctl(b, mode, cmd, arg);
    return -ENOTTY;
}

// arg is a user address for most commands, but BLKRASET and BLKFRASET take the value itself in it.
// size is in bytes, read once on entry.
int blkdev_ioctl(bdev* b, u32 mode, unsigned cmd, unsigned long arg) {
    gendisk* d = b->bd_disk;
    blkdev_queue* q = bdev_get_queue(b);
    backing_dev_info* bdi = blk_get_backing_dev_info(b);
    loff_t size = i_size_read(b->bd_inode);
    int ret;
    switch (cmd) {
    case HDIO_GETGEO: {
        if (!arg) return -EINVAL;
        if (!d || !d->ops || !d->ops->getgeo) return -ENOTTY;
        // Zeroed so that fields the driver leaves alone reach user space as 0 and not as stack
        // contents.
        hd_geometry geo = {};
        geo.start = static_cast<u32>(b->bd_part->start_sector);
        ret = d->ops->getgeo(b, &geo);
        if (ret) return ret;
        return copy_to_user(reinterpret_cast<void*>(arg), &geo, sizeof(geo)) ? -EFAULT : 0;
    }
    case BLKROSET: {
        // The capability is checked before any driver sees the request.
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        ret = __blkdev_driver_ioctl(b, mode, cmd, arg);
        if (!not_recognised(ret)) return ret;
        int n;
        if (copy_from_user(&n, reinterpret_cast<void*>(arg), sizeof(n))) return -EFAULT;
        set_device_ro(b, n);
        return 0;
    }
    case BLKROGET:
        return put_val<int>(arg, b->bd_part->read_only ? 1 : 0);
    case BLKRRPART:
        return blkdev_reread_part(b);
    case BLKGETSIZE:
        // With a 32-bit unsigned long this refuses devices of 2 TiB and up, whose 2^32 or more
        // sectors do not fit the result; BLKGETSIZE64 reports bytes in 64 bits.
        if ((size >> 9) > ~0ul) return -EFBIG;
        return put_val<u32>(arg, static_cast<u32>(size >> 9));
    case BLKFLSBUF:
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        ret = __blkdev_driver_ioctl(b, mode, cmd, arg);
        if (!not_recognised(ret)) return ret;
        ignore_result(fsync_bdev(b));
        invalidate_bdev(b);
        return 0;
    case BLKRASET:
    case BLKFRASET:
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        // Converts 512-byte units to whole pages, rounding down: with 4096-byte pages, 256 becomes
        // 32 pages and 7 becomes 0. BLKRAGET converts back.
        bdi->read_ahead_pages = static_cast<u32>(arg * 512) / PAGE_SIZE;
        return 0;
    case BLKRAGET:
    case BLKFRAGET:
        if (!arg) return -EINVAL;
        return put_val<int>(arg, static_cast<int>(static_cast<u32>(bdi->read_ahead_pages * PAGE_SIZE) / 512));
    case BLKSECTGET:
        // Clamped because the result is 16 bits wide: 65536 would otherwise be reported as 0.
        return put_val<u16>(arg, static_cast<u16>(min<u32>(q ? queue_max_sectors(q) : 255, 65535)));
    case BLKSSZGET:
        return put_val<int>(arg, static_cast<int>(queue_logical_block_size(q)));
    case BLKPG:
        return blkpg_ioctl(b, arg);
    case BLKTRACESTART:
    case BLKTRACESTOP:
    case BLKTRACETEARDOWN:
    case BLKTRACESETUP:
        // Answered here, so the driver never sees the trace commands.
        return -ENOTTY;
    case BLKDISCARD:
    case BLKSECDISCARD:
    case BLKZEROOUT: {
        // Needs a node opened for writing, not a capability.
        if (!(mode & FMODE_WRITE)) return -EBADF;
        sector_t start, len;
        ret = user_range(b, arg, &start, &len);
        if (ret) return ret;
        if (cmd == BLKZEROOUT) return blkdev_issue_zeroout(b, start, len, GFP_KERNEL, false);
        return blkdev_issue_discard(b, start, len, GFP_KERNEL, cmd == BLKSECDISCARD ? 1 : 0);
    }
    case BLKIOMIN:
        return put_val<u32>(arg, q ? q->dev_limits.io_min : 512);
    case BLKIOOPT:
        return put_val<u32>(arg, q ? q->dev_limits.io_opt : 0);
    case BLKALIGNOFF:
        // Misalignment is reported as -1 ahead of any offset. Otherwise a whole disk reports the
        // queue's offset and a partition its own.
        if (q && q->dev_limits.misaligned) return put_val<int>(arg, -1);
        if (b == b->bd_contains) return put_val<int>(arg, q ? static_cast<int>(q->dev_limits.alignment_offset) : 0);
        return put_val<int>(arg, static_cast<int>(b->bd_part->alignment_offset));
    case BLKPBSZGET:
        return put_val<u32>(arg, q ? q->dev_limits.physical_block_size : 512);
    case BLKDISCARDZEROES:
        return put_val<u32>(arg, q && q->dev_limits.max_discard_sectors && q->dev_limits.discard_zeroes_data == 1);
    case BLKROTATIONAL:
        return put_val<u16>(arg, !blk_queue_nonrot(q));
    case BLKBSZGET:
        return put_val<int>(arg, static_cast<int>(block_size(b)));
    case BLKGETSIZE64:
        return put_val<u64>(arg, static_cast<u64>(size));
    case BLKBSZSET: {
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        if (!arg) return -EINVAL;
        int n;
        if (copy_from_user(&n, reinterpret_cast<void*>(arg), sizeof(n))) return -EFAULT;
        // A caller that already has the node open exclusively sets the size directly. Others get a
        // temporary exclusive open around the change, and any failure to obtain it is returned as
        // -EBUSY.
        if (mode & FMODE_EXCL) return set_blocksize(b, n);
        bdgrab(b);
        if (blkdev_get(b, mode | FMODE_EXCL, &b)) return -EBUSY;
        ret = set_blocksize(b, n);
        // Released with the same mode it was opened with, whether or not set_blocksize succeeded.
        blkdev_put(b, mode | FMODE_EXCL);
        return ret;
    }
    default:
        return __blkdev_driver_ioctl(b, mode, cmd, arg);
    }
}
