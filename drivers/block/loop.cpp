// The loop device: a regular file (or another block device) seen as the
// block device /dev/loopN, configured by ioctls on the node and created or
// removed through /dev/loop-control. Each unit is a multi-queue device of one
// hardware queue; its requests are carried out by workers of "kloopd":
// writes of a unit one at a time in submission order, reads side by side,
// each through the backing file's own read and write.
#include <asm/cacheflush.h>
#include <asm/uaccess.h>
#include <ulvek/bio.h>
#include <ulvek/blk-mq.h>
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/file.h>
#include <ulvek/fs.h>
#include <ulvek/genhd.h>
#include <ulvek/idr.h>
#include <ulvek/init.h>
#include <ulvek/kdev_t.h>
#include <ulvek/kobject.h>
#include <ulvek/log2.h>
#include <ulvek/miscdevice.h>
#include <ulvek/mm.h>
#include <ulvek/module.h>
#include <ulvek/moduleparam.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>
#include <uapi/ulvek/falloc.h>
#include <uapi/ulvek/loop.h>

// Turns requests for a loop unit into reads, writes, syncs and hole punches on its backing file.
// loop_queue_rq sends a read to its own work item and a write to the unit's list; both end in
// do_request, which holds io_sem for reading while it uses the file. The ioctls attach,
// reconfigure and detach under lo_ctl_mutex, and exchange the file pointer with io_sem held for
// writing. loop_index_mutex covers the table of units, their creation and their removal. An
// optional transfer changes the bytes on their way.
struct loop_dev;

// A byte transformation between the backing store and the loop device.
struct loop_xfer_ops {
    int number;
    // raw is the backing store's side and loop the block device's: XFER_READ goes from raw to
    // loop, XFER_WRITE the other way. Both may be the same memory, as do_read transforms in place.
    // sector is the position in the backing file divided by 512. A nonzero result fails the
    // request.
    int (*transfer)(loop_dev* lo, int dir, page* raw, unsigned raw_off, page* loop, unsigned loop_off, int size,
                    sector_t sector);
    // Optional. Called before the unit takes over the new key, so the key must be read from info,
    // not from lo.
    int (*init)(loop_dev* lo, const loop_status64* info);
    // Optional. An error makes loop_set_status stop and keep the present transfer; release_xfer
    // ignores it.
    int (*release)(loop_dev* lo);
    // Optional. Gets the commands lo_ioctl does not know, with lo_ctl_mutex held.
    int (*ioctl)(loop_dev* lo, int cmd, unsigned long arg);
    module* owner;
};

extern "C" {
__must_check int loop_register_transfer(loop_xfer_ops* ops);
__must_check int loop_unregister_transfer(int number);
}

namespace {

// loop_set_fd moves a unit from LO_UNBOUND to LO_BOUND; loop_clr_fd takes it through LO_RUNDOWN,
// in which do_request fails everything, back to LO_UNBOUND.
enum { LO_UNBOUND = 0, LO_BOUND = 1, LO_RUNDOWN = 2 };
enum { XFER_READ = 0, XFER_WRITE = 1 };

using transfer_fn = int (*)(loop_dev*, int, page*, unsigned, page*, unsigned, int, sector_t);

}  // namespace

// One unit. It is allocated zeroed by loop_add, found through loop_index_idr or the disk's
// owner_data, and freed by loop_remove once it is unbound and has no openers.
struct loop_dev {
    int number;
    int refcnt;  // opens; guards: lo_ctl_mutex
    // Byte in the backing file at which the unit's sector 0 lies.
    loff_t offset;
    // In bytes; 0 means up to the end of the file.
    loff_t sizelimit;
    u32 flags;
    // Not null while bound: transfer_none stands in when no transformation is set, so do_read can
    // call it untested.
    transfer_fn transfer;
    char file_name[LO_NAME_SIZE];
    char crypt_name[LO_NAME_SIZE];
    u8 key[LO_KEY_SIZE];
    int key_size;
    loop_xfer_ops* xfer;
    u32 init[2];
    // The user who set the key; others need CAP_SYS_ADMIN to change the status while a key is set.
    u32 key_owner;
    int (*extra_ioctl)(loop_dev*, int, unsigned long);
    file* backing;  // referenced while bound; changes under io_sem written, read under it or unit_lock
    bdev* device;   // the loop's own (whole) device, referenced while bound
    unsigned blocksize;
    // The backing mapping's allocation mask as it was before restrict_gfp, put back when the file
    // is let go.
    gfp_t saved_gfp;
    spinlock unit_lock;  // guards: write_list, write_started, state changes seen by the workers
    list_link write_list;
    work_item write_work;
    // True from the moment write_work is due to be queued until it finds the list empty, so the
    // work is not queued twice.
    bool write_started;
    int state;
    mutex lo_ctl_mutex;      // guards: configuration, opens and closes
    rw_semaphore io_sem;  // held for reading while a request uses the backing file
    blkdev_queue* queue;
    blk_mq_tag_set tag_set;
    gendisk* disk;
};

namespace {

// Each request's own part of the unit's preallocated requests: reads run
// concurrently on their work item, writes wait on the unit's write list.
struct loop_req_ctx {
    work_item work;
    request* rq;
    list_link link;
};

// 0 means no fixed number: loop_init makes 8 units and loop_probe adds others as their nodes are
// opened.
int max_loop;
int max_part;
// Bits of the minor number that belong to partitions; 0 means one minor for each unit.
int part_shift;
DEFINE_IDR(loop_index_idr);
DEFINE_MUTEX(loop_index_mutex);  // guards: loop_index_idr, creation, removal and opens
workqueue* loop_wq;

int transfer_none(loop_dev*, int dir, page* raw, unsigned raw_off, page* lp, unsigned loop_off, int size, sector_t) {
    char* r = static_cast<char*>(page_address(raw)) + raw_off;
    char* l = static_cast<char*>(page_address(lp)) + loop_off;
    if (r != l) {
        if (dir == XFER_READ)
            memcpy(l, r, size);
        else
            memcpy(r, l, size);
    }
    cond_resched();
    return 0;
}

// Byte i of a piece is XORed with key byte (i mod 512) mod key size.
int transfer_xor(loop_dev* lo, int dir, page* raw, unsigned raw_off, page* lp, unsigned loop_off, int size, sector_t) {
    char* r = static_cast<char*>(page_address(raw)) + raw_off;
    char* l = static_cast<char*>(page_address(lp)) + loop_off;
    const char* in = dir == XFER_READ ? r : l;
    char* out = dir == XFER_READ ? l : r;
    int keysize = lo->key_size;
    // The key index starts again every 512 bytes, so a write transformed as one segment and a read
    // done in smaller pieces of whole sectors agree. With a 5-byte key, byte 511 uses key byte 1
    // and byte 512 uses key byte 0.
    for (int i = 0; i < size; i++) out[i] = static_cast<char>(in[i] ^ lo->key[(i & 511) % keysize]);
    cond_resched();
    return 0;
}

// Refuses an empty key, by whose size transfer_xor divides.
int xor_init(loop_dev*, const loop_status64* info) { return info->lo_encrypt_key_size ? 0 : -EINVAL; }

loop_xfer_ops none_funcs = {.number = LO_CRYPT_NONE, .transfer = transfer_none};
loop_xfer_ops xor_funcs = {.number = LO_CRYPT_XOR, .transfer = transfer_xor, .init = xor_init};
loop_xfer_ops* xfer_funcs[MAX_LO_CRYPT] = {&none_funcs, &xor_funcs};

bool ratelimited() { return __printk_ratelimit("loop") != 0; }

// Size in sectors of a file seen from offset, at most sizelimit bytes.
sector_t size_of(file* f, loff_t offset, loff_t sizelimit) {
    // For a file of 10000 bytes and an offset of 4096, 5904 bytes remain, which make 11 sectors;
    // the last 272 bytes are out of reach. An offset past the end gives 0.
    loff_t size = i_size_read(f->f_mapping->host);
    if (offset > 0) size -= offset;
    if (size < 0) return 0;
    if (sizelimit > 0 && sizelimit < size) size = sizelimit;
    return static_cast<sector_t>(size) >> 9;
}

void set_size(loop_dev* lo, sector_t sectors) {
    set_capacity(lo->disk, sectors);
    bd_set_size(lo->device, static_cast<loff_t>(sectors) << 9);
    if (lo->disk->dev) kobject_uevent(&lo->disk->dev->kobj, KOBJ_CHANGE);
}

// ---- requests ----

int write_piece(loop_dev* lo, file* f, page* pg, unsigned off, unsigned len, loff_t pos, page* tmp) {
    const char* buf = static_cast<char*>(page_address(pg)) + off;
    if (lo->transfer != transfer_none) {
        int err = lo->transfer(lo, XFER_WRITE, tmp, 0, pg, off, static_cast<int>(len), pos >> 9);
        if (err) {
            if (ratelimited())
                printk(KERN_ERR "loop: Transfer error at byte offset %llu, length %i.\n",
                       static_cast<unsigned long long>(pos), static_cast<int>(len));
            return err;
        }
        buf = static_cast<char*>(page_address(tmp));
    }
    // Waits while the backing file system is frozen, and keeps a freeze out until file_end_write.
    file_start_write(f);
    ssize_t n = kernel_write(f, buf, len, pos);
    file_end_write(f);
    // A short write is not continued; it counts as -EIO.
    if (n == static_cast<ssize_t>(len)) return 0;
    if (ratelimited())
        printk(KERN_ERR "loop: Write error at byte offset %llu, length %i.\n", static_cast<unsigned long long>(pos),
               static_cast<int>(len));
    return n < 0 ? static_cast<int>(n) : -EIO;
}

int do_write(loop_dev* lo, file* f, request* rq, loff_t pos) {
    page* tmp = nullptr;
    if (lo->transfer != transfer_none) {
        // With GFP_NOIO reclaim starts no block I/O here, as that I/O might wait for this very
        // unit.
        tmp = alloc_page(GFP_NOIO);
        if (!tmp) {
            if (ratelimited()) printk(KERN_ERR "loop: Failed to allocate temporary page for write.\n");
            return -ENOMEM;
        }
    }
    int err = 0;
    bio* b;
    __rq_for_each_bio(b, rq) {
        bio_segment s;
        bio_for_each_segment(s, b, c) {
            err = write_piece(lo, f, s.page, s.offset, s.len, pos, tmp);
            // The first error ends the request, though earlier segments may already be in the
            // file.
            if (err) goto out;
            pos += s.len;
        }
    }
out:
    if (tmp) __free_page(tmp);
    return err;
}

// Reads the request's segments; past the end of the file they read as
// zeroes (what was read stays).
int do_read(loop_dev* lo, file* f, request* rq, loff_t pos) {
    bool at_end = false;
    bio* b;
    __rq_for_each_bio(b, rq) {
        bio_segment s;
        bio_for_each_segment(s, b, c) {
            char* mem = static_cast<char*>(page_address(s.page)) + s.offset;
            unsigned done = 0;
            while (!at_end && done < s.len) {
                unsigned piece = min(s.len - done, lo->blocksize);
                ssize_t n = kernel_read(f, pos + done, mem + done, piece);
                if (n < 0) return static_cast<int>(n);
                // Raw and loop side are the same memory, so the transfer works in place;
                // transfer_none sees equal addresses and copies nothing.
                if (n > 0 && lo->transfer(lo, XFER_READ, s.page, s.offset + done, s.page, s.offset + done,
                                          static_cast<int>(n), (pos + done) >> 9)) {
                    if (ratelimited())
                        printk(KERN_ERR "loop: transfer error block %ld\n", static_cast<long>(page_to_pfn(s.page)));
                    return -EINVAL;
                }
                done += static_cast<unsigned>(n);
                // A short read, 0 included, means the end of the file. at_end outlives the
                // segment, so the request's later segments are zeroed without another read.
                if (static_cast<unsigned>(n) < piece) at_end = true;
            }
            // If 1000 bytes of a 4096-byte segment were read, the other 3096 are cleared. These
            // zeroes do not pass through the transfer.
            if (done < s.len) memset(mem + done, 0, s.len - done);
            flush_dcache_page(s.page);  // written through the kernel's mapping
            pos += s.len;
        }
    }
    return 0;
}

// Carries out one request and returns 0 or an error. io_sem is held for reading throughout, so the
// backing file cannot be exchanged or dropped under it.
int do_request(loop_dev* lo, request* rq) {
    rw_semaphore* sem = &lo->io_sem;
    down_read(sem);
    int err = -EIO;
    file* f = lo->backing;
    bool write = rq->flags & OP_WRITE;
    // Sector 8 at an offset of 1024 is byte 5120 of the backing file.
    loff_t pos = (static_cast<loff_t>(blk_rq_pos(rq)) << 9) + lo->offset;
    // Fails with -EIO while nothing is attached, during loop_clr_fd, and for writes to a read-only
    // unit.
    if (lo->state != LO_BOUND || !f || (write && (lo->flags & LO_FLAGS_READ_ONLY))) goto out;
    if (!write) {
        err = do_read(lo, f, rq, pos);
        goto out;
    }
    // Writes of a unit run one at a time in order, so the earlier ones have been handed to the
    // file and this sync covers them. A flush without data ends here; one with data goes on to the
    // steps below.
    if (rq->flags & OP_FLUSH) {
        err = vfs_fsync(f, 0);
        if (err || !blk_rq_bytes(rq)) goto out;
    }
    if (rq->flags & OP_DISCARD) {
        // Holes read back as zeroes; with a key they would not read as
        // the key's transform of zeroes.
        err = -EOPNOTSUPP;
        // The file keeps its length even if the hole reaches its end, so the unit's size does not
        // change.
        if (f->f_op->fallocate && !lo->key_size)
            err = static_cast<int>(
                vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, pos, blk_rq_bytes(rq)));
        goto out;
    }
    err = do_write(lo, f, rq, pos);
out:
    up_read(sem);
    return err;
}

// The block layer sees only -EIO, whatever error do_request returned. After the completion the
// request and its loop_req_ctx may be used again, so neither is touched any more.
void end_request(loop_dev* lo, request* rq) {
    rq->result = do_request(lo, rq) ? -EIO : 0;
    blk_mq_complete_request(rq);
}

void loop_complete(request* rq) { blk_mq_end_request(rq, rq->result); }

// Empties the write list in batches: each round moves the whole list to a private one under
// unit_lock and works through it without the lock, as the file calls may sleep.
void loop_write_work(work_item* w) {
    loop_dev* lo = container_of(w, loop_dev, write_work);
    LIST_HEAD(list);
    for (;;) {
        {
            spin_irqsave_guard g(&lo->unit_lock);
            if (list_empty(&lo->write_list)) {
                // Cleared under the same lock as the empty test: a write added afterwards sees
                // false and queues the work again, so none is left behind.
                lo->write_started = false;
                return;
            }
            list_splice_init(&lo->write_list, &list);
        }
        while (!list_empty(&list)) {
            auto* ctx = list_first_entry(&list, loop_req_ctx, link);
            // Unlinked first, since the request may be reused as soon as end_request completes it.
            list_del_init(&ctx->link);
            end_request(lo, ctx->rq);
        }
    }
}

void loop_read_work(work_item* w) {
    auto* ctx = container_of(w, loop_req_ctx, work);
    end_request(static_cast<loop_dev*>(ctx->rq->owner_queue->driver_data), ctx->rq);
}

int loop_queue_rq(blk_mq_hw_queue* hctx, const blk_mq_dispatch_data* bd) {
    auto* lo = static_cast<loop_dev*>(hctx->queue->driver_data);
    request* rq = bd->rq;
    auto* ctx = static_cast<loop_req_ctx*>(blk_mq_rq_to_pdu(rq));
    blk_mq_start_request(rq);
    if (!(rq->flags & OP_WRITE)) {
        queue_work(loop_wq, &ctx->work);
        return BLK_MQ_RQ_QUEUE_OK;
    }
    bool start;
    {
        spin_irqsave_guard g(&lo->unit_lock);
        list_add_tail(&ctx->link, &lo->write_list);
        // Only the caller that turns write_started from false to true queues the work; a running
        // loop_write_work picks up what the others append.
        start = !lo->write_started;
        lo->write_started = true;
    }
    if (start) queue_work(loop_wq, &lo->write_work);
    return BLK_MQ_RQ_QUEUE_OK;
}

// Runs when the tag set's requests are allocated, not for each I/O, so the work item and the back
// pointer set here stay valid when a request is reused.
int loop_init_request(void*, request* rq, unsigned, unsigned, unsigned) {
    auto* ctx = static_cast<loop_req_ctx*>(blk_mq_rq_to_pdu(rq));
    ctx->rq = rq;
    INIT_WORK(&ctx->work, loop_read_work);
    INIT_LIST_HEAD(&ctx->link);
    return 0;
}

constexpr blk_mq_ops loop_mq_ops = {
    .queue_rq = loop_queue_rq,
    .map_queue = blk_mq_map_queue,
    .timeout = nullptr,
    .complete = loop_complete,
    .init_hw_queue = nullptr,
    .exit_hw_queue = nullptr,
    .init_request = loop_init_request,
    .exit_request = nullptr,
};

// Waits until no request of the unit is in flight.
void drain(loop_dev* lo) {
    blk_mq_freeze_queue(lo->queue);
    // New requests may start right away. A caller that needs the file unused must have changed the
    // state before, or take io_sem for writing afterwards.
    blk_mq_unfreeze_queue(lo->queue);
}

// ---- sysfs ----

loop_dev* dev_to_loop(device* dev) {
    return static_cast<loop_dev*>(static_cast<gendisk*>(dev_get_drvdata(dev))->owner_data);
}

// unit_lock is held only to take a reference; the path is then built without it, even if the unit
// lets go of the file meanwhile.
long backing_file_show(device* dev, device_attr*, char* buf) {
    loop_dev* lo = dev_to_loop(dev);
    file* f = nullptr;
    {
        spin_irqsave_guard g(&lo->unit_lock);
        if (lo->backing) f = get_file(lo->backing);
    }
    if (!f) return 0;
    // One byte is held back for the newline: with 4096-byte pages the path has at most 4094
    // characters, so the newline lands at index 4094 at the latest and the end mark at 4095.
    char* p = d_path(&f->f_path, buf, PAGE_SIZE - 1);
    fput(f);
    if (IS_ERR(p)) return PTR_ERR(p);
    long len = static_cast<long>(strlen(p));
    memmove(buf, p, len);
    buf[len++] = '\n';
    buf[len] = 0;
    return len;
}
long offset_show(device* dev, device_attr*, char* buf) {
    return sprintf(buf, "%llu\n", static_cast<unsigned long long>(dev_to_loop(dev)->offset));
}
long sizelimit_show(device* dev, device_attr*, char* buf) {
    return sprintf(buf, "%llu\n", static_cast<unsigned long long>(dev_to_loop(dev)->sizelimit));
}
long autoclear_show(device* dev, device_attr*, char* buf) {
    return sprintf(buf, "%s\n", (dev_to_loop(dev)->flags & LO_FLAGS_AUTOCLEAR) ? "1" : "0");
}
long partscan_show(device* dev, device_attr*, char* buf) {
    return sprintf(buf, "%s\n", (dev_to_loop(dev)->flags & LO_FLAGS_PARTSCAN) ? "1" : "0");
}

constinit device_attr loop_attrs[] = {
    {{"backing_file", 0444}, backing_file_show, nullptr}, {{"offset", 0444}, offset_show, nullptr},
    {{"sizelimit", 0444}, sizelimit_show, nullptr},       {{"autoclear", 0444}, autoclear_show, nullptr},
    {{"partscan", 0444}, partscan_show, nullptr},
};
constinit attribute* loop_attr_list[] = {
    &loop_attrs[0].attr, &loop_attrs[1].attr, &loop_attrs[2].attr, &loop_attrs[3].attr, &loop_attrs[4].attr, nullptr,
};
constinit attribute_group loop_attr_group = {.name = "loop", .attrs = loop_attr_list};

// ---- configuration ----

// Partitions are read again with the whole device's mutex; the caller
// holds it already when `locked`.
void reread_partitions(loop_dev* lo, bdev* whole, bool locked) {
    if (!locked) mutex_lock(&whole->bd_mutex);
    int err = rescan_partitions(lo->disk, whole);
    if (!locked) mutex_unlock(&whole->bd_mutex);
    if (err) printk(KERN_WARNING "%s: partition scan of loop%d failed (rc=%d)\n", __func__, lo->number, err);
}

bool is_loop_device(file* f) {
    inode* i = f->f_mapping->host;
    return S_ISBLK(i->i_mode) && MAJOR(i->i_rdev) == LOOP_MAJOR;
}

// The file must have passed is_loop_device, as I_BDEV is valid only for a block device's inode.
// Null means the device has no disk or the disk no unit.
loop_dev* loop_of_file(file* f) {
    gendisk* d = I_BDEV(f->f_mapping->host)->bd_disk;
    return d ? static_cast<loop_dev*>(d->owner_data) : nullptr;
}

// Page cache allocations for the backing file must not start I/O or enter a file system: reclaim
// could then wait for writes to this very unit.
void restrict_gfp(loop_dev* lo, file* f) {
    address_space* m = f->f_mapping;
    lo->saved_gfp = mapping_gfp_mask(m);
    mapping_set_gfp_mask(m, lo->saved_gfp & ~(__GFP_IO | __GFP_FS));
}

unsigned backing_blocksize(file* f) {
    inode* i = f->f_mapping->host;
    return S_ISBLK(i->i_mode) ? block_size(I_BDEV(i)) : PAGE_SIZE;
}

// Attach; *scan tells the caller to read partitions once the unit's
// mutex is dropped.
int loop_set_fd(loop_dev* lo, u32 mode, bdev* b, unsigned fd, bool* scan) {
    // This reference passes to lo->backing on success; the later failures go through out_put,
    // which drops it.
    file* f = fget(fd);
    if (!f) return -EBADF;
    int err = -EBUSY;
    if (lo->state != LO_UNBOUND) goto out_put;
    // A chain of loop devices must not come back to this one.
    for (file* g = f; is_loop_device(g);) {
        loop_dev* l = loop_of_file(g);
        // If loop1 is backed by /dev/loop0, attaching /dev/loop1 to loop0 goes from loop1 to loop0
        // and ends here with -EBUSY. A link that is not bound gives -EINVAL.
        if (!l || l == lo) goto out_put;
        err = -EINVAL;
        if (l->state != LO_BOUND || !l->backing) goto out_put;
        g = l->backing;
        err = -EBUSY;
    }
    err = -EINVAL;
    {
        inode* i = f->f_mapping->host;
        if (!S_ISREG(i->i_mode) && !S_ISBLK(i->i_mode)) goto out_put;
    }
    {
        // Read-only if the file or the loop node was not opened for writing, or if the file has no
        // way to write.
        bool ro = !(f->f_mode & FMODE_WRITE) || !(mode & FMODE_WRITE) || (!f->f_op->write && !f->f_op->write_iter);
        lo->flags = ro ? LO_FLAGS_READ_ONLY : 0;
        set_disk_ro(lo->disk, ro);
        lo->blocksize = backing_blocksize(f);
        // On a partition bd_contains is the whole device, and that is the one kept.
        lo->device = bdgrab(b->bd_contains ? b->bd_contains : b);
        lo->transfer = transfer_none;
        lo->extra_ioctl = nullptr;
        lo->sizelimit = 0;
        restrict_gfp(lo, f);
        // Flushes are offered only where do_request can carry them out: on a writable file with an
        // fsync method.
        blk_queue_flush(lo->queue, !ro && f->f_op->fsync ? OP_FLUSH : 0);
        {
            down_write(&lo->io_sem);
            spin_irqsave_guard g(&lo->unit_lock);
            lo->backing = f;
            lo->state = LO_BOUND;
            up_write(&lo->io_sem);
        }
        // The size change's uevent sends user space to read loop/: it is
        // there first.
        if (lo->disk->dev) ignore_result(sysfs_create_group(&lo->disk->dev->kobj, &loop_attr_group));
        set_size(lo, size_of(f, lo->offset, lo->sizelimit));
        ignore_result(set_blocksize(lo->device, lo->blocksize));
        // With max_part set, an attach asks for a partition scan without user space naming the
        // flag.
        if (part_shift) lo->flags |= LO_FLAGS_PARTSCAN;
        *scan = lo->flags & LO_FLAGS_PARTSCAN;
        if (*scan) lo->disk->disk_flags &= ~DISK_NO_PART_SCAN;
    }
    return 0;
out_put:
    fput(f);
    return err;
}

// Returns the unit to plain copying and gives back the module reference. lo_ctl_mutex must be
// held.
void release_xfer(loop_dev* lo) {
    if (lo->xfer) {
        if (lo->xfer->release) ignore_result(lo->xfer->release(lo));
        module_put(lo->xfer->owner);
    }
    lo->xfer = nullptr;
    lo->transfer = transfer_none;
    lo->extra_ioctl = nullptr;
}

// Detach. The unit's mutex is held on entry and dropped on return (the
// backing file is released after it); `in_release` says the whole device's
// mutex is held by the last close.
int loop_clr_fd(loop_dev* lo, bool in_release) {
    if (lo->state != LO_BOUND) {
        mutex_unlock(&lo->lo_ctl_mutex);
        return -ENXIO;
    }
    // Other openers keep it: the last close detaches.
    if (lo->refcnt > 1) {
        lo->flags |= LO_FLAGS_AUTOCLEAR;
        mutex_unlock(&lo->lo_ctl_mutex);
        return 0;
    }
    file* f = lo->backing;
    if (!f) {
        mutex_unlock(&lo->lo_ctl_mutex);
        return -EINVAL;
    }
    {
        spin_irqsave_guard g(&lo->unit_lock);
        // From here on do_request fails new requests, so after the drain none of them uses the
        // file, the transfer or the key.
        lo->state = LO_RUNDOWN;
    }
    // Requests already taken finish (failing) before the file goes.
    drain(lo);
    down_write(&lo->io_sem);
    {
        spin_irqsave_guard g(&lo->unit_lock);
        lo->backing = nullptr;
    }
    up_write(&lo->io_sem);
    release_xfer(lo);
    bdev* whole = lo->device;
    lo->device = nullptr;
    lo->offset = lo->sizelimit = 0;
    lo->key_size = 0;
    memset(lo->key, 0, sizeof(lo->key));
    memset(lo->crypt_name, 0, sizeof(lo->crypt_name));
    memset(lo->file_name, 0, sizeof(lo->file_name));
    invalidate_bdev(whole);
    set_capacity(lo->disk, 0);
    if (lo->disk->dev) sysfs_remove_group(&lo->disk->dev->kobj, &loop_attr_group);
    bd_set_size(whole, 0);
    if (lo->disk->dev) kobject_uevent(&lo->disk->dev->kobj, KOBJ_CHANGE);
    mapping_set_gfp_mask(f->f_mapping, lo->saved_gfp);
    lo->state = LO_UNBOUND;
    // Remembered here because the next line clears the flags.
    bool scanned = lo->flags & LO_FLAGS_PARTSCAN;
    lo->flags = 0;
    set_disk_ro(lo->disk, 0);
    if (scanned) reread_partitions(lo, whole, in_release);
    // loop_set_status may have allowed scans for this attachment alone.
    if (!part_shift) lo->disk->disk_flags |= DISK_NO_PART_SCAN;
    bdput(whole);
    mutex_unlock(&lo->lo_ctl_mutex);
    fput(f);
    return 0;
}

// Exchanges the backing file of a read-only unit while it stays open, for which the sector count
// must not change. At offset 0, files of 600 and 1000 bytes both count as 1 sector and may replace
// each other.
int loop_change_fd(loop_dev* lo, unsigned fd, bool* scan) {
    if (lo->state != LO_BOUND) return -ENXIO;
    if (!(lo->flags & LO_FLAGS_READ_ONLY)) return -EINVAL;
    file* f = fget(fd);
    if (!f) return -EBADF;
    inode* i = f->f_mapping->host;
    file* old = lo->backing;
    if ((!S_ISREG(i->i_mode) && !S_ISBLK(i->i_mode)) ||
        size_of(f, lo->offset, lo->sizelimit) != size_of(old, lo->offset, lo->sizelimit)) {
        fput(f);
        return -EINVAL;
    }
    drain(lo);
    // Waits for requests that started after the drain, which still read from the old file.
    down_write(&lo->io_sem);
    // The old mask goes back first, for restrict_gfp below overwrites saved_gfp.
    mapping_set_gfp_mask(old->f_mapping, lo->saved_gfp);
    {
        spin_irqsave_guard g(&lo->unit_lock);
        lo->backing = f;
    }
    lo->blocksize = backing_blocksize(f);
    restrict_gfp(lo, f);
    up_write(&lo->io_sem);
    fput(old);
    *scan = lo->flags & LO_FLAGS_PARTSCAN;
    return 0;
}

void set_discard(loop_dev* lo, bool on) {
    blkdev_queue* q = lo->queue;
    if (on) {
        q->dev_limits.discard_granularity = file_inode(lo->backing)->i_sb->s_blocksize;
        q->dev_limits.discard_alignment = 0;
        // The largest sector count whose length in bytes still fits 32 bits: 8388607 times 512 is
        // 4294966784.
        blk_queue_max_discard_sectors(q, 0x7fffff);
        q->dev_limits.discard_zeroes_data = 1;
        queue_flag_set_unlocked(QF_DISCARD, q);
    } else {
        q->dev_limits.discard_granularity = 0;
        q->dev_limits.discard_alignment = 0;
        blk_queue_max_discard_sectors(q, 0);
        q->dev_limits.discard_zeroes_data = 0;
        queue_flag_clear_unlocked(QF_DISCARD, q);
    }
}

// lo_ctl_mutex must be held. *scan is set when partition scanning is newly switched on and is
// otherwise left as it was, so the caller starts it as false.
int loop_set_status(loop_dev* lo, const loop_status64* info, bool* scan) {
    if (lo->key_size && lo->key_owner != current_uid() && !capable(CAP_SYS_ADMIN)) return -EPERM;
    if (lo->state != LO_BOUND) return -ENXIO;
    if (info->lo_encrypt_key_size > LO_KEY_SIZE) return -EINVAL;
    if (lo->xfer && lo->xfer->release) {
        int err = lo->xfer->release(lo);
        if (err) return err;
    }
    if (lo->xfer) module_put(lo->xfer->owner);
    lo->xfer = nullptr;
    lo->transfer = transfer_none;
    lo->extra_ioctl = nullptr;
    loop_xfer_ops* xfer = nullptr;
    if (u32 type = info->lo_encrypt_type) {
        if (type >= MAX_LO_CRYPT || !xfer_funcs[type]) return -EINVAL;
        xfer = xfer_funcs[type];
        // Keeps the transfer's module loaded while the unit uses it; the next loop_set_status or
        // release_xfer gives the reference back.
        if (!try_module_get(xfer->owner)) return -EINVAL;
        if (xfer->init) {
            if (int err = xfer->init(lo, info)) {
                module_put(xfer->owner);
                return err;
            }
        }
    }
    auto offset = static_cast<loff_t>(info->lo_offset), limit = static_cast<loff_t>(info->lo_sizelimit);
    if (lo->offset != offset || lo->sizelimit != limit) {
        // Cached blocks were read at the old offset: write back what is
        // dirty, then forget them.
        ignore_result(sync_blockdev(lo->device));
        kill_bdev(lo->device);
        lo->offset = offset;
        lo->sizelimit = limit;
        set_size(lo, size_of(lo->backing, offset, limit));
    }
    set_discard(lo, lo->backing->f_op->fallocate && !lo->key_size);
    memcpy(lo->file_name, info->lo_file_name, LO_NAME_SIZE);
    memcpy(lo->crypt_name, info->lo_crypt_name, LO_NAME_SIZE);
    lo->file_name[LO_NAME_SIZE - 1] = 0;
    lo->crypt_name[LO_NAME_SIZE - 1] = 0;
    lo->xfer = xfer;
    lo->transfer = xfer ? xfer->transfer : transfer_none;
    lo->extra_ioctl = xfer ? xfer->ioctl : nullptr;
    // Autoclear follows the caller both ways, while partition scanning can only be switched on
    // here; it goes off at detach.
    if (info->lo_flags & LO_FLAGS_AUTOCLEAR)
        lo->flags |= LO_FLAGS_AUTOCLEAR;
    else
        lo->flags &= ~LO_FLAGS_AUTOCLEAR;
    if ((info->lo_flags & LO_FLAGS_PARTSCAN) && !(lo->flags & LO_FLAGS_PARTSCAN)) {
        lo->flags |= LO_FLAGS_PARTSCAN;
        lo->disk->disk_flags &= ~DISK_NO_PART_SCAN;
        *scan = true;
    }
    lo->key_size = static_cast<int>(info->lo_encrypt_key_size);
    lo->init[0] = static_cast<u32>(info->lo_init[0]);
    lo->init[1] = static_cast<u32>(info->lo_init[1]);
    if (lo->key_size) {
        memcpy(lo->key, info->lo_encrypt_key, lo->key_size);
        lo->key_owner = current_uid();
    }
    return 0;
}

int loop_get_status(loop_dev* lo, loop_status64* info) {
    if (lo->state != LO_BOUND) return -ENXIO;
    stat_info st;
    if (int err = vfs_getattr(&lo->backing->f_path, &st)) return err;
    // The whole structure goes to user space, so fields not filled in below must be zero.
    memset(info, 0, sizeof(*info));
    info->lo_number = static_cast<u32>(lo->number);
    info->lo_device = st.dev;
    info->lo_inode = st.ino;
    info->lo_rdevice = S_ISBLK(st.mode) ? st.rdev : 0;
    info->lo_offset = static_cast<u64>(lo->offset);
    info->lo_sizelimit = static_cast<u64>(lo->sizelimit);
    info->lo_flags = lo->flags;
    memcpy(info->lo_file_name, lo->file_name, LO_NAME_SIZE);
    memcpy(info->lo_crypt_name, lo->crypt_name, LO_NAME_SIZE);
    info->lo_encrypt_type = lo->xfer ? static_cast<u32>(lo->xfer->number) : 0;
    // For callers without CAP_SYS_ADMIN the key and its size read as zero.
    if (lo->key_size && capable(CAP_SYS_ADMIN)) {
        info->lo_encrypt_key_size = static_cast<u32>(lo->key_size);
        memcpy(info->lo_encrypt_key, lo->key, lo->key_size);
    }
    return 0;
}

// The size limit is not carried over and stays 0, so LOOP_SET_STATUS lifts a limit set before.
void widen(const loop_status_old* old, loop_status64* info) {
    memset(info, 0, sizeof(*info));
    info->lo_number = static_cast<u32>(old->lo_number);
    info->lo_device = old->lo_device;
    info->lo_inode = old->lo_inode;
    info->lo_rdevice = old->lo_rdevice;
    info->lo_offset = static_cast<u64>(static_cast<s64>(old->lo_offset));
    info->lo_encrypt_type = static_cast<u32>(old->lo_encrypt_type);
    info->lo_encrypt_key_size = static_cast<u32>(old->lo_encrypt_key_size);
    info->lo_flags = static_cast<u32>(old->lo_flags);
    // The old layout has one name for both uses; the type decides which it is.
    u8* name = info->lo_encrypt_type == LO_CRYPT_CRYPTOAPI ? info->lo_crypt_name : info->lo_file_name;
    memcpy(name, old->lo_name, LO_NAME_SIZE);
    memcpy(info->lo_encrypt_key, old->lo_encrypt_key, LO_KEY_SIZE);
    info->lo_init[0] = old->lo_init[0];
    info->lo_init[1] = old->lo_init[1];
}

int narrow(const loop_status64* info, loop_status_old* old) {
    memset(old, 0, sizeof(*old));
    old->lo_number = static_cast<int>(info->lo_number);
    old->lo_device = static_cast<u32>(info->lo_device);
    old->lo_inode = static_cast<u32>(info->lo_inode);
    old->lo_rdevice = static_cast<u32>(info->lo_rdevice);
    old->lo_offset = static_cast<int>(info->lo_offset);
    old->lo_encrypt_type = static_cast<int>(info->lo_encrypt_type);
    old->lo_encrypt_key_size = static_cast<int>(info->lo_encrypt_key_size);
    old->lo_flags = static_cast<int>(info->lo_flags);
    const u8* name = info->lo_encrypt_type == LO_CRYPT_CRYPTOAPI ? info->lo_crypt_name : info->lo_file_name;
    memcpy(old->lo_name, name, LO_NAME_SIZE);
    memcpy(old->lo_encrypt_key, info->lo_encrypt_key, LO_KEY_SIZE);
    old->lo_init[0] = static_cast<u32>(info->lo_init[0]);
    old->lo_init[1] = static_cast<u32>(info->lo_init[1]);
    // Values cut by the narrower fields are compared with the originals. An offset of 2147483648
    // becomes negative as an int, widens back to a different number and gives -EOVERFLOW.
    if (old->lo_device != info->lo_device || old->lo_rdevice != info->lo_rdevice ||
        old->lo_inode != info->lo_inode || static_cast<u64>(static_cast<s64>(old->lo_offset)) != info->lo_offset)
        return -EOVERFLOW;
    return 0;
}

int set_status_user(loop_dev* lo, unsigned long arg, bool old, bool* scan) {
    loop_status64 info;
    if (old) {
        loop_status_old o;
        if (copy_from_user(&o, reinterpret_cast<void*>(arg), sizeof(o))) return -EFAULT;
        widen(&o, &info);
    } else if (copy_from_user(&info, reinterpret_cast<void*>(arg), sizeof(info))) {
        return -EFAULT;
    }
    return loop_set_status(lo, &info, scan);
}

int get_status_user(loop_dev* lo, unsigned long arg, bool old) {
    if (!arg) return -EINVAL;
    loop_status64 info;
    int err = loop_get_status(lo, &info);
    if (err) return err;
    // Encoded for user space before narrow runs, since narrow must check the values that are
    // really handed out.
    info.lo_device = new_encode_dev(static_cast<dev_t>(info.lo_device));
    info.lo_rdevice = new_encode_dev(static_cast<dev_t>(info.lo_rdevice));
    if (!old) return copy_to_user(reinterpret_cast<void*>(arg), &info, sizeof(info)) ? -EFAULT : 0;
    loop_status_old o;
    if ((err = narrow(&info, &o))) return err;
    return copy_to_user(reinterpret_cast<void*>(arg), &o, sizeof(o)) ? -EFAULT : 0;
}

int lo_ioctl(bdev* b, u32 mode, unsigned cmd, unsigned long arg) {
    auto* lo = static_cast<loop_dev*>(b->bd_disk->owner_data);
    bool may_change = (mode & FMODE_WRITE) || capable(CAP_SYS_ADMIN);
    bool scan = false;
    int err;
    mutex_lock(&lo->lo_ctl_mutex);
    switch (cmd) {
    case LOOP_SET_FD:
        err = loop_set_fd(lo, mode, b, static_cast<unsigned>(arg), &scan);
        break;
    case LOOP_CHANGE_FD:
        err = loop_change_fd(lo, static_cast<unsigned>(arg), &scan);
        break;
    case LOOP_CLR_FD:
        // Drops the mutex itself.
        return loop_clr_fd(lo, false);
    case LOOP_SET_STATUS:
    case LOOP_SET_STATUS64:
        err = may_change ? set_status_user(lo, arg, cmd == LOOP_SET_STATUS, &scan) : -EPERM;
        break;
    case LOOP_GET_STATUS:
    case LOOP_GET_STATUS64:
        err = get_status_user(lo, arg, cmd == LOOP_GET_STATUS);
        break;
    case LOOP_SET_CAPACITY:
        err = -EPERM;
        if (!may_change) break;
        err = -ENXIO;
        if (lo->state != LO_BOUND) break;
        set_size(lo, size_of(lo->backing, lo->offset, lo->sizelimit));
        err = 0;
        break;
    default:
        err = lo->extra_ioctl ? lo->extra_ioctl(lo, static_cast<int>(cmd), arg) : -EINVAL;
    }
    bdev* whole = lo->device;
    // Once lo_ctl_mutex is dropped a detach may let go of lo->device, so the scan holds its own
    // reference.
    if (scan && whole) whole = bdgrab(whole);
    mutex_unlock(&lo->lo_ctl_mutex);
    if (scan && whole) {
        reread_partitions(lo, whole, false);
        bdput(whole);
    }
    return err;
}

// The whole device's mutex is held: it keeps the unit, since its removal
// takes that mutex to delete the disk. The index mutex is not taken here
// (removal holds it while it deletes the disk); the unit's own mutex orders
// the open against the removal's check for openers.
int lo_open(bdev* b, u32) {
    auto* lo = static_cast<loop_dev*>(b->bd_disk->owner_data);
    if (!lo) return -ENXIO;
    mutex_guard c(&lo->lo_ctl_mutex);
    if (!b->bd_disk->owner_data) return -ENXIO;  // being removed
    lo->refcnt++;
    return 0;
}

// The whole device's mutex is held.
void lo_release(gendisk* d, u32) {
    // owner_data cannot be null here: removal clears it only when refcnt is 0.
    auto* lo = static_cast<loop_dev*>(d->owner_data);
    mutex_lock(&lo->lo_ctl_mutex);
    if (--lo->refcnt) {
        mutex_unlock(&lo->lo_ctl_mutex);
        return;
    }
    if ((lo->flags & LO_FLAGS_AUTOCLEAR) && lo->state == LO_BOUND) {
        // Drops lo_ctl_mutex itself. refcnt is 0 by now, so the detach is not put off again.
        ignore_result(loop_clr_fd(lo, true));
        return;
    }
    drain(lo);
    mutex_unlock(&lo->lo_ctl_mutex);
}

const bdev_ops lo_fops = {
    .open = lo_open,
    .release = lo_release,
    .ioctl = lo_ioctl,
};

// ---- units ----

int loop_add(loop_dev** out, int index) {
    auto* lo = static_cast<loop_dev*>(kzalloc(sizeof(loop_dev), GFP_KERNEL));
    if (!lo) return -ENOMEM;
    lo->state = LO_UNBOUND;
    int err;
    if (index >= 0) {
        // The range holds one number, so a taken one shows as -ENOSPC, reported as -EEXIST.
        err = idr_alloc(&loop_index_idr, lo, index, index + 1, GFP_KERNEL);
        if (err == -ENOSPC) err = -EEXIST;
    } else {
        err = idr_alloc(&loop_index_idr, lo, 0, 0, GFP_KERNEL);
    }
    if (err < 0) {
        kfree(lo);
        return err;
    }
    index = err;
    lo->tag_set.ops = &loop_mq_ops;
    lo->tag_set.nr_hw_queues = 1;
    lo->tag_set.queue_depth = 128;
    // Room behind each request for its loop_req_ctx, which blk_mq_rq_to_pdu finds.
    lo->tag_set.cmd_size = sizeof(loop_req_ctx);
    lo->tag_set.numa_node = -1;  // any node
    lo->tag_set.flags = BLK_MQ_F_SHOULD_MERGE | BLK_MQ_F_SG_MERGE;
    lo->tag_set.driver_data = lo;
    err = blk_mq_alloc_tag_set(&lo->tag_set);
    if (err) goto out_idr;
    lo->queue = blk_mq_init_queue(&lo->tag_set);
    if (IS_ERR(lo->queue)) {
        err = static_cast<int>(PTR_ERR(lo->queue));
        goto out_tags;
    }
    lo->queue->driver_data = lo;
    err = -ENOMEM;
    lo->disk = alloc_disk(1 << part_shift);
    if (!lo->disk) goto out_queue;
    // The locks, the list and the work must be ready before add_disk, after which opens and
    // requests can arrive.
    spin_lock_init(&lo->unit_lock);
    INIT_LIST_HEAD(&lo->write_list);
    INIT_WORK(&lo->write_work, loop_write_work);
    mutex_init(&lo->lo_ctl_mutex);
    init_rwsem(&lo->io_sem);
    lo->number = index;
    {
        gendisk* d = lo->disk;
        d->disk_flags |= DISK_EXT_NUMBERS;
        if (!part_shift) d->disk_flags |= DISK_NO_PART_SCAN;
        d->major_number = LOOP_MAJOR;
        // With a part_shift of 4, unit 3 owns the minors 48 to 63.
        d->minor_base = index << part_shift;
        d->ops = &lo_fops;
        d->owner_data = lo;
        d->io_queue = lo->queue;
        snprintf(d->name, sizeof(d->name), "loop%d", index);
        err = add_disk(d);
        if (err) goto out_disk;
    }
    *out = lo;
    return index;
out_disk:
    lo->disk->io_queue = nullptr;
    put_disk(lo->disk);
out_queue:
    blk_cleanup_queue(lo->queue);
out_tags:
    blk_mq_free_tag_set(&lo->tag_set);
out_idr:
    idr_remove(&loop_index_idr, index);
    kfree(lo);
    return err;
}

// The unit must be unbound, without openers and out of loop_index_idr. The disk goes first so that
// no new request can reach the queue, and the unit's memory last.
void loop_remove(loop_dev* lo) {
    del_gendisk(lo->disk);
    blk_cleanup_queue(lo->queue);
    blk_mq_free_tag_set(&lo->tag_set);
    put_disk(lo->disk);
    kfree(lo);
}

// index >= 0: that unit; < 0: the first unbound one. Its number or -ENODEV.
int loop_lookup(loop_dev** out, int index) {
    loop_dev* lo;
    if (index >= 0) {
        lo = static_cast<loop_dev*>(idr_find(&loop_index_idr, index));
        if (!lo) return -ENODEV;
        *out = lo;
        return lo->number;
    }
    int id;
    idr_for_each_entry(&loop_index_idr, lo, id) {
        if (lo->state == LO_UNBOUND) {
            *out = lo;
            return lo->number;
        }
    }
    return -ENODEV;
}

// The first open of a unit's number that has no unit makes it.
void loop_probe(dev_t dev, void*) {
    mutex_guard g(&loop_index_mutex);
    loop_dev* lo;
    // Partition minors count for their unit: with a part_shift of 4, minor 50 leads to unit 3.
    int index = static_cast<int>(MINOR(dev) >> part_shift);
    if (loop_lookup(&lo, index) < 0) ignore_result(loop_add(&lo, index));
}

long loop_control_ioctl(file*, unsigned cmd, unsigned long arg) {
    mutex_guard g(&loop_index_mutex);
    loop_dev* lo = nullptr;
    int index = static_cast<int>(arg);
    int ret;
    switch (cmd) {
    case LOOP_CTL_ADD:
        if (loop_lookup(&lo, index) >= 0) return -EEXIST;
        return loop_add(&lo, index);
    case LOOP_CTL_REMOVE:
        ret = loop_lookup(&lo, index);
        if (ret < 0) return ret;
        {
            mutex_guard c(&lo->lo_ctl_mutex);
            if (lo->state != LO_UNBOUND || lo->refcnt > 0) return -EBUSY;
            // An open that waited for this mutex finds null and fails with -ENXIO. The guard must
            // end before loop_remove, which frees the mutex with the unit.
            lo->disk->owner_data = nullptr;
        }
        idr_remove(&loop_index_idr, lo->number);
        loop_remove(lo);
        return index;
    case LOOP_CTL_GET_FREE:
        ret = loop_lookup(&lo, -1);
        if (ret >= 0) return ret;
        return loop_add(&lo, -1);
    default:
        return -ENOSYS;
    }
}

const file_operations loop_ctl_fops = {
    .llseek = no_llseek,
    .unlocked_ioctl = loop_control_ioctl,
    .open = nonseekable_open,
};

miscdevice loop_misc = {
    .minor = LOOP_CTRL_MINOR,
    .name = "loop-control",
    .fops = &loop_ctl_fops,
};

int loop_init() {
    int err = misc_register(&loop_misc);
    if (err) return err;
    part_shift = 0;
    if (max_part > 0) {
        // The position of the highest bit set: max_part becomes one less
        // than a power of two.
        part_shift = static_cast<int>(ilog2(static_cast<u32>(max_part))) + 1;
        if (part_shift <= 8) max_part = (1 << part_shift) - 1;
    }
    err = -EINVAL;
    // The minor number has 20 bits. With a part_shift of 4, 16 are left for units, so max_loop may
    // be up to 65536. Testing part_shift first keeps the shift count positive.
    if (part_shift > 8 || max_loop > (1 << (20 - part_shift))) goto out_misc;
    err = register_blkdev(LOOP_MAJOR, "loop");
    if (err) goto out_misc;
    err = -ENOMEM;
    // WQ_MEM_RECLAIM keeps a rescue thread ready, so that writes to a unit get on even when memory
    // is too short to start new workers.
    loop_wq = alloc_workqueue("kloopd", WQ_UNBOUND | WQ_HIGHPRI | WQ_MEM_RECLAIM, 0);
    if (!loop_wq) {
        unregister_blkdev(LOOP_MAJOR, "loop");
        goto out_misc;
    }
    {
        // Without max_loop the region spans all minors, which lets loop_probe make units past the
        // first 8.
        unsigned long numbers = max_loop ? static_cast<unsigned long>(max_loop) << part_shift : 1ul << MINORBITS;
        err = blk_register_region(MKDEV(LOOP_MAJOR, 0), numbers, loop_probe, nullptr);
        if (err) {
            destroy_workqueue(loop_wq);
            unregister_blkdev(LOOP_MAJOR, "loop");
            goto out_misc;
        }
    }
    {
        int nr = max_loop ? max_loop : 8;
        loop_dev* lo;
        mutex_guard g(&loop_index_mutex);
        // A unit that cannot be made now is left to loop_probe at its first open.
        for (int i = 0; i < nr; i++) ignore_result(loop_add(&lo, i));
    }
    printk(KERN_INFO "loop: module loaded\n");
    return 0;
out_misc:
    ignore_result(misc_deregister(&loop_misc));
    return err;
}
device_initcall(loop_init);

int max_loop_setup(char* str) {
    max_loop = static_cast<int>(simple_strtol(str, nullptr, 0));
    return 1;
}
__setup("max_loop=", max_loop_setup);

}  // namespace

module_param_prefixed(loop, max_loop, max_loop, int, 0444);
module_param_prefixed(loop, max_part, max_part, int, 0444);

// The table keeps the pointer, so ops must live until loop_unregister_transfer. The unsigned cast
// turns negative numbers into large ones, which the range test refuses.
int loop_register_transfer(loop_xfer_ops* ops) {
    unsigned n = static_cast<unsigned>(ops->number);
    if (n >= MAX_LO_CRYPT || xfer_funcs[n]) return -EINVAL;
    xfer_funcs[n] = ops;
    return 0;
}

int loop_unregister_transfer(int number) {
    unsigned n = static_cast<unsigned>(number);
    if (n == 0 || n >= MAX_LO_CRYPT || !xfer_funcs[n]) return -EINVAL;
    loop_xfer_ops* ops = xfer_funcs[n];
    // Cleared before the walk: a loop_set_status that looked the transfer up earlier holds its
    // unit's mutex, so the walk waits for it and then takes the transfer away.
    xfer_funcs[n] = nullptr;
    mutex_guard g(&loop_index_mutex);
    loop_dev* lo;
    int id;
    idr_for_each_entry(&loop_index_idr, lo, id) {
        mutex_guard c(&lo->lo_ctl_mutex);
        if (lo->xfer == ops) release_xfer(lo);
    }
    return 0;
}
