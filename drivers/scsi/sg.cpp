// The SCSI generic driver: a character device per SCSI unit (/dev/sgN on
// major 21) through which programs send their own commands, by write and
// read of request records or synchronously by SG_IO. Each open file has 16
// request slots; data goes through kernel buffers of page blocks (a
// per-file reserve buffer, or one per request) copied to and from the
// caller's memory in process context, never in completion. The reserve buffer can also be
// mapped into the caller, whose memory-mapped requests then move their data
// through it without a copy.
#include <asm/cacheflush.h>
#include <asm/uaccess.h>
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/bug.h>
#include <ulvek/cdev.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/fasync.h>
#include <ulvek/fcntl.h>
#include <ulvek/idr.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/mm.h>
#include <ulvek/kdev_t.h>
#include <ulvek/module.h>
#include <ulvek/moduleparam.h>
#include <ulvek/poll.h>
#include <ulvek/proc_fs.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include <uapi/scsi/sg.h>

#include "scsi_priv.h"

namespace {

// Minors under this major are the device indices, 0 to SG_MAX_DEVS - 1, so sg_open goes straight
// from an inode's minor to sg_lookup.
constexpr int SCSI_GENERIC_MAJOR = 21;
constexpr int SG_MAX_DEVS = 32768;
// The slots are a fixed array in the handle; with 16 taken, sg_add_request returns null and the
// write fails with -EDOM.
constexpr int SG_MAX_QUEUE = 16;
constexpr int SG_DEFAULT_TIMEOUT = 60 * HZ;
constexpr int SG_DEF_RESERVED_SIZE = 32768;
// Bounds the command buffers on the stack of both write paths. It also fits a u8, which is how
// next_cmd_len holds a length.
constexpr int SG_MAX_CDB_SIZE = 252;
constexpr int SG_VERSION_NUM = 30536;
constexpr int SG_MAX_TIMEOUT_USER = 214748364;  // the largest int / 10, in 1/100 s

}  // namespace

// The reserve of new devices, shown as kernel.sg-big-buff.
extern "C" {
constinit int sg_big_buff = SG_DEF_RESERVED_SIZE;
}

namespace {

// A negative value means the parameter was not given: init_sg then fills it from sg_big_buff. From
// 0 up it overrides sg_big_buff, at init and again at each open.
constinit int def_reserved_size = -1;
constinit int sg_allow_dio = 0;
// Preferred bytes per page block of a buffer; raised to a page when set
// lower, and to the block size when a block came out bigger.
constinit int scatter_elem_sz = SG_DEF_RESERVED_SIZE;
// The value sg_build_indirect last worked with. A difference from scatter_elem_sz shows that the
// parameter was written since, and the new value is then checked against the page size.
constinit int scatter_elem_sz_prev = SG_DEF_RESERVED_SIZE;
module_param_prefixed(sg, scatter_elem_sz, scatter_elem_sz, int, 0644);
module_param_prefixed(sg, def_reserved_size, def_reserved_size, int, 0644);
module_param_prefixed(sg, allow_dio, sg_allow_dio, int, 0644);

struct sg_device;
struct sg_handle;

// Data in blocks of 2^page_order pages each, so that a large transfer
// needs no contiguous memory and a mapped reserve can hand out its pages.
struct sg_buffer {
    // For data borrowed from the reserve this counts the blocks the transfer needs, which may be
    // fewer than the reserve has.
    u16 page_count;       // blocks in use
    u32 page_array_len;   // bytes of pages[] (0: no array of its own)
    u32 bufflen;          // bytes of data
    page** pages;
    int page_order;
    char dio_in_use;      // the data is the caller's own memory, mapped (no pages here)
    u8 cmd_opcode;
};

// One request from submission to collection. sg_add_request claims the slot, sg_common_write
// attaches data and submits, sg_rq_end_io sets done, and then a reader or the orphan work gives it
// back through sg_remove_request.
struct sg_slot {
    sg_handle* owner;     // null: free
    u32 seq;              // order on the busy list
    sg_io_request header;
    u8 sense[SCSI_SENSE_BUFFERSIZE];
    sg_buffer data;       // header.data_len bytes (or none)
    bool res_used;        // data borrows blocks of the handle's reserve
    bool legacy;          // the old request format
    // Set when the SG_IO caller was interrupted before the command finished; completion then drops
    // the result or, with keep_orphan, turns it over to read.
    bool orphan;
    // A synchronous caller is waiting for this slot, so read, poll and the waiting count pass over
    // it.
    bool sg_io_owned;
    int done;             // 0 in flight, 1 completed, 2 being read
    u8 opcode;
    // Copy of a command longer than 16 bytes. The request points at it, so it must live until the
    // request is finished; free_slot_data frees it.
    u8* long_cmd;
    request* rq;
    bio* dio_bio;         // a direct mapping, unmapped when the slot finishes
    unsigned long start;  // jiffies at submission
    work_item orphan_work;
};

// State of one open file. It can outlive the close: commands in flight hold references, and the
// last one to go schedules the cleanup that frees it.
struct sg_handle {
    list_link siblings;   // in the device's handles; guards: handle_lock
    sg_device* dev;
    waitqueue_head read_wait;
    spinlock slot_lock;   // guards: the slots' owner, done, orphan, sg_io_owned
    int timeout;          // jiffies, old format
    int timeout_user;     // 1/100 s
    sg_buffer reserve;
    bool mmap_called;     // the reserve has been mapped: it keeps its size
    fasync_struct* async_queue;
    sg_slot slots[SG_MAX_QUEUE];
    // Number for the next claimed slot. Slots are reused in array order, so the sequence is what
    // tells the oldest request.
    u32 next_seq;
    // With cmd_q at 0 the file may have one request outstanding at a time; a request in the new
    // format switches it to 1.
    char low_dma, force_pack_id, cmd_q, keep_orphan;
    // Length for the next old-format command in place of the one derived from its opcode; used
    // once, then back to 0.
    u8 next_cmd_len;
    atomic_t refcount;    // the open, and one per command in flight
    work_item cleanup_work;
};

// One attached unit. It stays allocated after the unit is removed for as long as open handles
// refer to it.
struct sg_device {
    scsi_device* device;
    waitqueue_head open_wait;
    mutex open_rel_lock;  // guards: open_cnt, exclusive
    // Most blocks a buffer may have, taken from the queue's segment limit so that a buffer can be
    // mapped into one request.
    int sg_tablesize;
    u32 index;
    list_link handles;
    spinlock handle_lock;
    // Becomes nonzero when removal starts and does not go back. Sleepers test it in their wait
    // conditions, so whoever sets it must also wake them.
    atomic_t detaching;
    bool exclusive;
    int open_cnt;
    char debug_level;
    char name[12];        // "sg%d"
    ::cdev* chardev;
    ::device* classdev;
    // One reference for the registration, one per handle, and a short one for a caller of
    // sg_lookup.
    atomic_t refcount;
};

DEFINE_IDR(sg_index_idr);
constinit spinlock sg_index_lock = SPINLOCK_UNLOCKED;  // guards: sg_index_idr
constinit class_* sg_sysfs_class = nullptr;

unsigned max_transfer_bytes(sg_device* d) {
    unsigned s = queue_max_hw_sectors(d->device->request_queue);
    // Keeps the byte count within a signed int, since callers cast it: 0x3fffff * 512 =
    // 2147483136, just under 2147483647.
    if (s > 0x3fffff) s = 0x3fffff;
    return s * 512;
}

// Drops a reference; the last one releases the index and frees the record. Until then the minor
// stays taken, so a new unit cannot get the number of a removed one that still has open files.
void sg_device_put(sg_device* d) {
    if (!atomic_dec_and_test(&d->refcount)) return;
    {
        spin_irqsave_guard g(&sg_index_lock);
        idr_remove(&sg_index_idr, static_cast<int>(d->index));
    }
    kfree(d);
}

// ---- handles ----

u32 block_bytes(const sg_buffer* b) { return static_cast<u32>(PAGE_SIZE) << b->page_order; }

// Frees the blocks and the array and clears the record, so a second call does nothing. It also
// cleans up after a failed sg_build_indirect, where the array may exist with few or no blocks in
// it.
void sg_remove_scat(sg_buffer* b) {
    // With direct I/O the memory belongs to the caller and is released through the bio, not here.
    if (!b->dio_in_use && b->pages) {
        for (u16 k = 0; k < b->page_count; k++)
            if (b->pages[k]) __free_pages(b->pages[k], static_cast<unsigned>(b->page_order));
        kfree(b->pages);
    }
    memset(b, 0, sizeof(*b));
}

// Blocks of the new size target, taken atomically and zeroed unless the
// caller may see raw memory anyway; smaller blocks when larger ones fail.
int sg_build_indirect(sg_buffer* b, sg_handle* h, int size) {
    if (size < 0) return -EFAULT;
    // Rounded up to whole 512-byte units: 1000 becomes 1024. A size of 0 stays 0 and succeeds
    // without blocks.
    u32 want = (static_cast<u32>(size) + 511) & ~511u;
    const int tablesize = h->dev->sg_tablesize > 0 ? h->dev->sg_tablesize : 1;
    b->pages = static_cast<page**>(kzalloc(tablesize * sizeof(page*), GFP_ATOMIC));
    if (!b->pages) return -ENOMEM;
    b->page_array_len = static_cast<u32>(tablesize * sizeof(page*));
    // The parameter can be written at run time, so it is raised to a page here, before the block
    // order is computed from it.
    if (scatter_elem_sz != scatter_elem_sz_prev) {
        if (scatter_elem_sz < static_cast<int>(PAGE_SIZE)) scatter_elem_sz = static_cast<int>(PAGE_SIZE);
        scatter_elem_sz_prev = scatter_elem_sz;
    }
    u32 target = static_cast<u32>(scatter_elem_sz_prev);
    // Compound blocks let a reference on a page inside a block hold the whole block, which
    // sg_vma_fault needs when it hands out single pages. Failure is expected for large orders,
    // hence no warning.
    gfp_t gfp = GFP_ATOMIC | gfp_compound | gfp_no_warn;
    if (h->low_dma) gfp |= gfp_zone_dma;
    // Raw memory may hold other programs' data, so the blocks are zeroed unless the caller has
    // both capabilities.
    if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO)) gfp |= gfp_zero;
    int order = 0;
    while ((static_cast<u32>(PAGE_SIZE) << order) < target) order++;
    // Each pass tries to fill the whole buffer with blocks of one order, because the buffer
    // records a single page_order and offsets are turned into blocks by division. If a block
    // cannot be had, the pass is undone and the next lower order tried.
    for (;; order--) {
        u32 got = 0;
        int k = 0;
        for (; got < want && k < tablesize; k++) {
            page* p = alloc_pages(gfp, static_cast<unsigned>(order));
            if (!p) break;
            b->pages[k] = p;
            u32 blk = static_cast<u32>(PAGE_SIZE) << order;
            // A target that is no power of two pages is replaced by the block size really used.
            // With 4096-byte pages a target of 40000 gives order 4, a block of 65536, and that
            // becomes the new target.
            if (blk > target) {
                target = blk;
                scatter_elem_sz_prev = scatter_elem_sz = static_cast<int>(blk);
            }
            got += blk;
        }
        // Either the data fits or the array is full. A full array that is still too short is an
        // error here, since smaller blocks would hold even less; the blocks are recorded first so
        // that the caller's sg_remove_scat frees them.
        if (got >= want || k == tablesize) {
            b->page_count = static_cast<u16>(k);
            b->page_order = order;
            b->bufflen = want;
            return got >= want ? 0 : -ENOMEM;
        }
        // Going down, k also clears the entries, so that the array never names a freed block if
        // the next order fails too.
        while (k--) {
            __free_pages(b->pages[k], static_cast<unsigned>(order));
            b->pages[k] = nullptr;
        }
        if (!order) return -ENOMEM;
    }
}

// Copies n bytes at offset off of the buffer to or from user memory.
int sg_buffer_copy(const sg_buffer* b, u32 off, u8* user, u32 n, bool to_user) {
    const u32 blk = block_bytes(b);
    while (n) {
        // A copy stops at the end of a block, because the next block may lie elsewhere in memory.
        // With 32768-byte blocks, 10000 bytes at offset 30000 go as 2768 from block 0 and 7232
        // from block 1.
        u32 in = off % blk, c = min(n, blk - in);
        u8* kaddr = static_cast<u8*>(page_address(b->pages[off / blk])) + in;
        if (to_user ? copy_to_user(user, kaddr, c) : copy_from_user(kaddr, user, c)) return -EFAULT;
        off += c;
        user += c;
        n -= c;
    }
    return 0;
}

// Clears the first n bytes; the caller must make sure that the buffer holds at least that many.
void sg_buffer_zero(const sg_buffer* b, u32 n) {
    const u32 blk = block_bytes(b);
    for (u16 k = 0; n; k++) {
        u32 c = min(n, blk);
        memset(page_address(b->pages[k]), 0, c);
        n -= c;
    }
}

// The caller sees a mapped reserve's pages under the colour of their
// offset (shared mappings are colour-aligned), the device through the
// kernel's address, which need not have the same colour once blocks are
// smaller than the cache: before a transfer the caller's lines go to
// memory, after one into the pages the kernel's do.
void sg_sync_mapped(const sg_buffer* b, u32 len, bool before) {
    for (u32 off = 0; off < len; off += PAGE_SIZE) {
        u8* kaddr = static_cast<u8*>(page_address(b->pages[off / block_bytes(b)])) + off % block_bytes(b);
        if (before) flush_anon_page(virt_to_page(kaddr), off);
        flush_data_cache_page(reinterpret_cast<unsigned long>(kaddr));
    }
}

// Drops the bio alone. The pages belong to the slot's buffer or the reserve and are freed or kept
// there.
void sg_bio_endio(bio* b, int) { bio_put(b); }

// The first len bytes of the buffer as the request's data, page by page.
int sg_map_buffer(blkdev_queue* q, request* rq, const sg_buffer* b, u32 len) {
    // Room for one entry per page, rounded up: with 4096-byte pages, 5000 bytes need two.
    bio* bi = bio_kmalloc(GFP_KERNEL, (len + PAGE_SIZE - 1) >> PAGE_SHIFT);
    if (!bi) return -ENOMEM;
    for (u32 done = 0; done < len;) {
        u8* kaddr = static_cast<u8*>(page_address(b->pages[done / block_bytes(b)])) + done % block_bytes(b);
        unsigned bytes = min<u32>(PAGE_SIZE, len - done);
        // The queue's limits can refuse a page. The bio is not yet on the request at this point,
        // so a put is enough to get rid of it.
        if (bio_add_pc_page(q, bi, virt_to_page(kaddr), bytes, 0) < bytes) {
            bio_put(bi);
            return -EINVAL;
        }
        done += bytes;
    }
    // The bio must agree with the request's direction, which sg_common_write chose when it got the
    // request.
    if (rq_data_dir(rq)) bi->op_flags |= OP_WRITE;
    bi->on_complete = sg_bio_endio;
    if (blk_rq_append_bio(q, rq, bi)) {
        // Ending the bio runs sg_bio_endio, which drops it; the caller still has to put the
        // request.
        bio_endio(bi, -EINVAL);
        return -EINVAL;
    }
    return 0;
}

// Releases what the slot holds beyond its own fields. A direct mapping that is still present here
// was not collected by sg_new_read.
void free_slot_data(sg_slot* s) {
    // Results nobody collects: the caller's memory is not written.
    if (s->dio_bio) ignore_result(blk_rq_discard_user(s->dio_bio));
    s->dio_bio = nullptr;
    // A borrowed reserve keeps its blocks.
    if (s->res_used) memset(&s->data, 0, sizeof(s->data));
    else sg_remove_scat(&s->data);
    s->res_used = false;
    kfree(s->long_cmd);
    s->long_cmd = nullptr;
}

void sg_free_reserve(sg_handle* h) { sg_remove_scat(&h->reserve); }

// Gives a slot back. The data goes first and outside the lock: once owner is null, sg_add_request
// may hand the slot out again and clear it.
void sg_remove_request(sg_handle* h, sg_slot* s) {
    free_slot_data(s);
    spin_irqsave_guard g(&h->slot_lock);
    s->owner = nullptr;
    s->done = 0;
}

// Final teardown, run from a work item. A command in flight holds a handle reference, so slots
// still owned here are finished requests that were not collected.
void sg_handle_cleanup(work_item* w) {
    sg_handle* h = container_of(w, sg_handle, cleanup_work);
    sg_device* d = h->dev;
    for (auto& s : h->slots)
        if (s.owner) sg_remove_request(h, &s);
    sg_free_reserve(h);
    scsi_device_put(d->device);
    kfree(h);
    // Last, because the device record must outlive the handle that points to it; this may free the
    // record.
    sg_device_put(d);
}

// Drops a reference. The last one unlinks the handle from its device at once and leaves the
// freeing to sg_handle_cleanup.
void sg_handle_put(sg_handle* h) {
    if (!atomic_dec_and_test(&h->refcount)) return;
    sg_device* d = h->dev;
    {
        spin_irqsave_guard g(&d->handle_lock);
        list_del(&h->siblings);
    }
    // Completion may drop the last reference in interrupt context.
    INIT_WORK(&h->cleanup_work, sg_handle_cleanup);
    schedule_work(&h->cleanup_work);
}

// Halved until it can be had; below a page the handle goes without.
void sg_build_reserve(sg_handle* h, int req_size) {
    int size = req_size < 4096 ? 4096 : req_size;
    // A request for 32768 tries 32768, 16384, 8192 and 4096. If the last one fails too, the
    // cleared reserve has bufflen 0, and requests with data build their own buffers.
    for (;; size /= 2) {
        if (!sg_build_indirect(&h->reserve, h, size)) return;
        sg_remove_scat(&h->reserve);
        if (size <= 4096) return;
    }
}

// Creates the handle for an open and links it to the device. The caller must hold a device
// reference, since the handle takes its own at the end.
sg_handle* sg_add_handle(sg_device* d) {
    auto* h = static_cast<sg_handle*>(kzalloc(sizeof(sg_handle), GFP_ATOMIC));
    if (!h) return static_cast<sg_handle*>(ERR_PTR(-ENOMEM));
    init_waitqueue_head(&h->read_wait);
    spin_lock_init(&h->slot_lock);
    atomic_set(&h->refcount, 1);
    h->timeout = SG_DEFAULT_TIMEOUT;
    // The same 60 seconds in the unit programs see: 60 * HZ * 100 / HZ = 6000 hundredths.
    h->timeout_user = SG_DEFAULT_TIMEOUT * 100 / HZ;
    h->low_dma = d->device->host->unchecked_isa_dma;
    h->dev = d;
    {
        // sg_remove_device raises detaching before it takes this lock. A new handle therefore
        // either sees the flag and is refused, or is on the list in time to be woken.
        spin_irqsave_guard g(&d->handle_lock);
        if (atomic_read(&d->detaching)) {
            kfree(h);
            return static_cast<sg_handle*>(ERR_PTR(-ENODEV));
        }
        list_add_tail(&h->siblings, &d->handles);
    }
    // Picks up a default that was written to the module parameter since the last open.
    if (def_reserved_size >= 0 && sg_big_buff != def_reserved_size) sg_big_buff = def_reserved_size;
    unsigned max = max_transfer_bytes(d);
    // Capped at what the device can take in one command, as a larger reserve could not be used in
    // full.
    sg_build_reserve(h, static_cast<int>(static_cast<unsigned>(sg_big_buff) < max ? static_cast<unsigned>(sg_big_buff) : max));
    atomic_inc(&d->refcount);
    return h;
}

// Finds a device by index and takes a reference under the index lock; the caller returns it with
// sg_device_put. An index without a device gives null.
sg_device* sg_lookup(int index) {
    spin_irqsave_guard g(&sg_index_lock);
    auto* d = static_cast<sg_device*>(idr_find(&sg_index_idr, index));
    if (d) atomic_inc(&d->refcount);
    return d;
}

// Opens a unit, with waiting for exclusivity unless O_NONBLOCK is set. On success the unit and
// power references stay with the open file; the error labels release in reverse order whatever was
// taken.
int sg_open(inode* i, file* f) {
    int flags = f->f_flags;
    // Locking others out needs write access.
    if ((flags & O_EXCL) && (flags & O_ACCMODE) == O_RDONLY) return -EPERM;
    sg_device* d = sg_lookup(static_cast<int>(MINOR(i->i_rdev)));
    if (!d) return -ENXIO;
    int ret;
    if (atomic_read(&d->detaching)) {
        ret = -ENODEV;
        goto put_dev;
    }
    ret = scsi_device_get(d->device);
    if (ret) goto put_dev;
    // The unit stays awake while the file is open.
    ret = scsi_autopm_get_device(d->device);
    if (ret) goto put_sdev;
    if (!(flags & O_NONBLOCK) && !scsi_block_when_processing_errors(d->device)) {
        ret = -ENXIO;
        goto put_pm;
    }
    mutex_lock(&d->open_rel_lock);
    // An exclusive open needs the device to have no opens; an ordinary one needs it to have no
    // exclusive open. Without blocking, a conflict is -EBUSY.
    if (flags & O_NONBLOCK) {
        if ((flags & O_EXCL) ? d->open_cnt > 0 : d->exclusive) {
            ret = -EBUSY;
            goto unlock;
        }
    } else {
        for (;;) {
            // Tested again under the mutex after every wake-up, because another opener may have
            // got in between the wake-up and the lock.
            bool busy = (flags & O_EXCL) ? d->open_cnt > 0 : d->exclusive;
            if (!busy) break;
            // Let go before sleeping, or sg_release could not take the mutex to lower open_cnt and
            // wake this opener.
            mutex_unlock(&d->open_rel_lock);
            ret = wait_event_interruptible(d->open_wait, atomic_read(&d->detaching) ||
                                                              ((flags & O_EXCL) ? d->open_cnt == 0 : !d->exclusive));
            mutex_lock(&d->open_rel_lock);
            if (ret) {
                ret = -ERESTARTSYS;
                goto unlock;
            }
            if (atomic_read(&d->detaching)) {
                ret = -ENODEV;
                goto unlock;
            }
        }
    }
    // Set before the handle exists, while the mutex keeps other openers out; the failure path
    // below takes it back and wakes the waiters.
    if (flags & O_EXCL) d->exclusive = true;
    // The first open resets the debug level and reads the segment limit afresh. This comes before
    // sg_add_handle, whose reserve is built with sg_tablesize.
    if (d->open_cnt < 1) {
        d->debug_level = 0;
        d->sg_tablesize = queue_max_segments(d->device->request_queue);
    }
    {
        sg_handle* h = sg_add_handle(d);
        if (IS_ERR(h)) {
            ret = static_cast<int>(PTR_ERR(h));
            if (flags & O_EXCL) {
                d->exclusive = false;
                wake_up_interruptible_all(&d->open_wait);
            }
            goto unlock;
        }
        f->private_data = h;
    }
    d->open_cnt++;
    mutex_unlock(&d->open_rel_lock);
    // The lookup's reference; the handle holds one of its own by now.
    sg_device_put(d);
    return 0;
unlock:
    mutex_unlock(&d->open_rel_lock);
put_pm:
    scsi_autopm_put_device(d->device);
put_sdev:
    scsi_device_put(d->device);
put_dev:
    sg_device_put(d);
    return ret;
}

// Ends the open. The power reference goes here, while the reference on the unit stays until
// sg_handle_cleanup, as commands may still be running.
int sg_release(inode*, file* f) {
    auto* h = static_cast<sg_handle*>(f->private_data);
    if (!h) return -ENXIO;
    sg_device* d = h->dev;
    mutex_lock(&d->open_rel_lock);
    scsi_autopm_put_device(d->device);
    d->open_cnt--;
    // An exclusive open excludes others, so the file being closed is the one that set the flag.
    // Both kinds of opener may be waiting for it.
    if (d->exclusive) {
        d->exclusive = false;
        wake_up_interruptible_all(&d->open_wait);
    } else if (d->open_cnt == 0) {
        wake_up_interruptible(&d->open_wait);
    }
    mutex_unlock(&d->open_rel_lock);
    sg_handle_put(h);
    return 0;
}

// ---- requests ----

sg_slot* sg_add_request(sg_handle* h) {
    spin_irqsave_guard g(&h->slot_lock);
    bool any = false;
    for (auto& s : h->slots) any |= s.owner != nullptr;
    // Without queueing, a slot in any state blocks the next request, even one that is finished but
    // not yet read.
    if (any && !h->cmd_q) return nullptr;
    for (auto& s : h->slots) {
        if (s.owner) continue;
        // Clears everything a previous request left, including done, orphan, the header and the
        // sense bytes.
        memset(&s, 0, sizeof(s));
        s.owner = h;
        s.seq = h->next_seq++;
        return &s;
    }
    return nullptr;
}

// Data goes to the device. Transfers both ways count in dir_sends and in dir_receives: the
// caller's bytes are copied in before the command and the buffer back out after it.
bool dir_sends(int dir) { return dir == SG_DXFER_TO_DEV || dir == SG_DXFER_TO_FROM_DEV; }
bool dir_receives(int dir) { return dir == SG_DXFER_FROM_DEV || dir == SG_DXFER_TO_FROM_DEV || dir == SG_DXFER_UNKNOWN; }

// Copies between the slot's buffer and the caller's buffer or vector.
int sg_copy_user(sg_slot* s, bool to_user) {
    sg_io_request* hp = &s->header;
    u32 len = hp->data_len;
    // The old format leaves data_ptr 0 except for plain writes to the device, so nothing is copied
    // here for its other directions.
    if (!hp->data_ptr || !len) return 0;
    auto* base = reinterpret_cast<u8*>(static_cast<unsigned long>(hp->data_ptr));
    if (!hp->iovec_count) return sg_buffer_copy(&s->data, 0, base, len, to_user);
    u32 done = 0;
    for (u16 k = 0; k < hp->iovec_count && done < len; k++) {
        // A vector entry is two 32-bit words, address and length, 8 bytes in all.
        u32 pair[2];
        if (copy_from_user(pair, base + 8 * k, sizeof(pair))) return -EFAULT;
        // The last piece is cut to the data length: with 1000 bytes of data and two entries of
        // 600, the second one gets 400. Entries past that point are not read.
        u32 n = pair[1] < len - done ? pair[1] : len - done;
        auto* p = reinterpret_cast<u8*>(static_cast<unsigned long>(pair[0]));
        if (int err = sg_buffer_copy(&s->data, done, p, n, to_user)) return err;
        done += n;
    }
    return 0;
}

// Completion, possibly in interrupt context: records the outcome, returns the block request and
// either publishes the slot or schedules its disposal. User memory is not touched.
void sg_rq_end_io(request* rq, int) {
    auto* s = static_cast<sg_slot*>(rq->done_data);
    sg_handle* h = s->owner;
    if (!h || s->done) {
        WARN_ON(1);
        return;
    }
    sg_device* d = h->dev;
    if (atomic_read(&d->detaching)) pr_info("%s: device detaching\n", "sg_rq_end_io");
    sg_io_request* hp = &s->header;
    hp->resid = static_cast<s32>(rq->residual);
    hp->duration = jiffies_to_msecs(jiffies - s->start);
    u32 r = static_cast<u32>(rq->result);
    // A zero result leaves the status fields as sg_common_write cleared them.
    if (r) {
        hp->status = static_cast<u8>(r & 0xff);
        hp->masked_status = status_byte(r);
        hp->msg_status = msg_byte(r);
        hp->host_status = host_byte(r);
        hp->driver_status = driver_byte(r);
        scsi_sense_hdr sshdr;
        if (d->debug_level > 0 && (hp->masked_status == CHECK_CONDITION || hp->masked_status == COMMAND_TERMINATED))
            __scsi_print_sense(d->device, d->name, s->sense, SCSI_SENSE_BUFFERSIZE);
        // A unit attention from a removable unit can mean a new medium, so the unit is flagged as
        // changed. Deferred sense belongs to an earlier command and does not count.
        if (driver_byte(r) && scsi_normalize_sense(s->sense, SCSI_SENSE_BUFFERSIZE, &sshdr) &&
            !scsi_sense_is_deferred(&sshdr) && sshdr.sense_key == UNIT_ATTENTION && d->device->removable)
            d->device->changed = 1;
    }
    // The request goes back at once; the data stays until it is collected.
    s->rq = nullptr;
    rq->done_fn = nullptr;
    __blk_put_request(rq->owner_queue, rq);
    bool discard = false;
    {
        // The interrupted SG_IO caller sets orphan under this same lock, and only while done is 0.
        // So either it sees the finished command or this code sees the orphan.
        spin_irqsave_guard g(&h->slot_lock);
        if (s->orphan) {
            if (h->keep_orphan) {
                // Nobody waits in SG_IO any more; clearing this makes the result visible to read
                // and poll.
                s->sg_io_owned = false;
                s->done = 1;
            } else {
                discard = true;
            }
        } else {
            s->done = 1;
        }
    }
    if (discard) {
        // Freeing the slot needs process context. The command's handle reference passes to
        // sg_orphan_work, which drops it.
        schedule_work(&s->orphan_work);
        return;
    }
    // Once done is 1 a reader may free and reuse the slot, so from here on just the handle is
    // used, held by the command's reference until the put below.
    wake_up_interruptible(&h->read_wait);
    kill_fasync(&h->async_queue, SIGIO, POLL_IN);
    sg_handle_put(h);
}

// Frees the slot of an abandoned command, then drops the reference that command held. The slot
// lies inside the handle, so the order matters.
void sg_orphan_work(work_item* w) {
    sg_slot* s = container_of(w, sg_slot, orphan_work);
    sg_handle* h = s->owner;
    sg_remove_request(h, s);
    sg_handle_put(h);
}

// Whether a slot of the handle borrows its reserve buffer.
bool sg_reserve_in_use(sg_handle* h) {
    spin_irqsave_guard g(&h->slot_lock);
    for (auto& o : h->slots)
        if (o.owner && o.res_used) return true;
    return false;
}

// Builds and submits the block request of a slot; the slot is freed on failure.
int sg_common_write(sg_handle* h, sg_slot* s, const u8* cmnd, int timeout, bool at_tail) {
    sg_device* d = h->dev;
    sg_io_request* hp = &s->header;
    s->opcode = cmnd[0];
    hp->status = hp->masked_status = hp->msg_status = 0;
    hp->host_status = hp->driver_status = 0;
    hp->info = 0;
    hp->resid = 0;
    hp->sense_written = 0;
    INIT_WORK(&s->orphan_work, sg_orphan_work);
    blkdev_queue* q = d->device->request_queue;
    int dir = hp->direction;
    // No data for direction "none", for a length of 0, or for one that would be negative as a
    // signed number.
    u32 len = (dir == SG_DXFER_NONE || static_cast<s32>(hp->data_len) <= 0) ? 0 : hp->data_len;
    int err = 0;
    request* rq;
    // Direct I/O, where allowed and the caller's buffer suits the queue:
    // the request takes the caller's memory itself.
    const bool dio = len && !s->legacy && sg_allow_dio && (hp->flags & SG_FLAG_DIRECT_IO) && dir != SG_DXFER_UNKNOWN &&
                     !hp->iovec_count && !d->device->host->unchecked_isa_dma &&
                     !((hp->data_ptr | len) & (q->dma_align_mask | q->pad_mask));
    // Refused before a buffer is built, so an oversized request costs no memory.
    if (len > max_transfer_bytes(d)) {
        err = -ENOMEM;
        goto fail;
    }
    if (len && !dio) {
        bool mmap_io = !s->legacy && (hp->flags & SG_FLAG_MMAP_IO);
        // Mapped I/O was checked at write: the reserve is free and large enough.
        if (mmap_io || (!sg_reserve_in_use(h) && len <= h->reserve.bufflen)) {
            // As many of the reserve's blocks as the data needs.
            s->data = h->reserve;
            // Rounded up to whole blocks: with 4096-byte blocks, 5000 bytes take two. The pages
            // array is shared with the reserve, not copied.
            s->data.page_count = static_cast<u16>((len + block_bytes(&h->reserve) - 1) / block_bytes(&h->reserve));
            // The array belongs to the reserve; res_used tells free_slot_data to forget the blocks
            // instead of freeing them.
            s->data.page_array_len = 0;
            s->data.bufflen = len;
            s->res_used = true;
            // A short transfer never shows an earlier request's data.
            if (!mmap_io) sg_buffer_zero(&s->data, len);
            else sg_sync_mapped(&s->data, len, true);
        } else {
            err = sg_build_indirect(&s->data, h, static_cast<int>(len));
            if (err) goto fail;
        }
        s->data.cmd_opcode = cmnd[0];
        // Done for transfers both ways as well. With mapped I/O the data is already in the
        // reserve.
        if (dir_sends(dir) && !mmap_io) {
            err = sg_copy_user(s, false);
            if (err) goto fail;
        }
    }
    // A write request just for data that goes to the device; a transfer both ways is a read to the
    // block layer.
    rq = blk_get_request(q, dir == SG_DXFER_TO_DEV, GFP_KERNEL);
    if (IS_ERR(rq)) {
        err = static_cast<int>(PTR_ERR(rq));
        goto fail;
    }
    blk_rq_set_block_pc(rq);
    // The request has room for 16 command bytes of its own. A longer command needs a copy that
    // lives as long as the request, since cmnd is on the caller's stack.
    if (hp->cmd_len > 16) {
        s->long_cmd = static_cast<u8*>(kmemdup(cmnd, hp->cmd_len, GFP_KERNEL));
        if (!s->long_cmd) {
            blk_put_request(rq);
            err = -ENOMEM;
            goto fail;
        }
        rq->cdb = s->long_cmd;
    } else {
        memcpy(rq->cdb, cmnd, hp->cmd_len);
    }
    rq->cdb_len = hp->cmd_len;
    rq->sense_buf = s->sense;
    rq->sense_valid = 0;
    rq->retry_count = 0;
    rq->time_limit = static_cast<unsigned long>(timeout);
    rq->done_data = s;
    if (dio) {
        err = blk_rq_map_user(q, rq, reinterpret_cast<void*>(static_cast<unsigned long>(hp->data_ptr)), len, GFP_KERNEL);
        if (err) {
            blk_put_request(rq);
            goto fail;
        }
        // Kept in the slot because the block request is returned at completion, while the mapping
        // is undone later in process context.
        s->dio_bio = rq->bio;
        s->data.dio_in_use = 1;
        hp->info |= SG_INFO_DIRECT_IO;
    } else if (len) {
        err = sg_map_buffer(q, rq, &s->data, len);
        if (err) {
            blk_put_request(rq);
            goto fail;
        }
    }
    // Last look before submission: a device on its way out gets no new command. A request with
    // data is ended with an error so that its bio is finished as well.
    if (atomic_read(&d->detaching)) {
        if (rq->bio) blk_end_request_all(rq, -EIO);
        else blk_put_request(rq);
        err = -ENODEV;
        goto fail;
    }
    s->rq = rq;
    s->start = jiffies;
    // The command's own reference, taken before submission because completion may run, and drop
    // it, before the next call returns.
    atomic_inc(&h->refcount);
    // Goes to the head of the queue unless the caller asked for the tail; the old format has no
    // such choice and passes false.
    blk_execute_rq_nowait(q, nullptr, rq, !at_tail, sg_rq_end_io);
    return 0;
fail:
    // The slot is given back here, so on an error the callers must not touch it again.
    sg_remove_request(h, s);
    return err;
}

// Takes a request in the new format, checks it and hands it to sg_common_write. SG_IO passes out
// to learn which slot to wait for. Returns count or a negative error.
int sg_new_write(sg_handle* h, file* f, const char* buf, size_t count, bool read_only, bool sg_io_owned,
                 sg_slot** out) {
    if (count < sizeof(sg_io_request)) return -EINVAL;
    if (!access_ok(buf, count)) return -EFAULT;
    h->cmd_q = 1;
    sg_slot* s = sg_add_request(h);
    if (!s) return -EDOM;
    // Set before submission, so that a read on the same file cannot take the result from the
    // waiting SG_IO caller.
    s->sg_io_owned = sg_io_owned;
    sg_io_request* hp = &s->header;
    int err = 0;
    u8 cmnd[SG_MAX_CDB_SIZE];
    int timeout;
    if (copy_from_user(hp, buf, sizeof(*hp))) {
        err = -EFAULT;
        goto fail;
    }
    if (hp->interface_id != 'S') {
        err = -ENOSYS;
        goto fail;
    }
    if (hp->flags & SG_FLAG_MMAP_IO) {
        // The data is what the caller put in its mapping of the reserve.
        if (hp->data_len > h->reserve.bufflen) {
            err = -ENOMEM;
            goto fail;
        }
        if (hp->flags & SG_FLAG_DIRECT_IO) {
            err = -EINVAL;
            goto fail;
        }
        // This request's own slot does not count, as its res_used is still false.
        if (sg_reserve_in_use(h)) {
            err = -EBUSY;
            goto fail;
        }
    }
    // The caller gives milliseconds. Values beyond a signed int of jiffies are cut to the largest
    // one instead of turning negative.
    timeout = static_cast<int>(msecs_to_jiffies(hp->timeout_ms) > 0x7fffffff ? 0x7fffffff : msecs_to_jiffies(hp->timeout_ms));
    // The length is checked before the copy below, which puts that many bytes into a fixed array.
    if (!hp->cmd_ptr || hp->cmd_len < 6 || hp->cmd_len > SG_MAX_CDB_SIZE) {
        err = -EMSGSIZE;
        goto fail;
    }
    if (copy_from_user(cmnd, reinterpret_cast<const void*>(static_cast<unsigned long>(hp->cmd_ptr)), hp->cmd_len)) {
        err = -EFAULT;
        goto fail;
    }
    // Files not open for both reading and writing may send just the commands the block layer's
    // filter lets through. Type 6, scanners, is exempt; sg_write passes read_only as false.
    if (read_only && h->dev->device->type != 6 && blk_verify_command(cmnd, (f->f_mode & FMODE_WRITE) != 0)) {
        err = -EPERM;
        goto fail;
    }
    err = sg_common_write(h, s, cmnd, timeout, hp->flags & SG_FLAG_Q_AT_TAIL);
    // The slot is already freed on this path, hence no jump to the label.
    if (err) return err;
    if (out) *out = s;
    return static_cast<int>(count);
fail:
    sg_remove_request(h, s);
    return err;
}

// Accepts a request in either format and returns once it is queued; the result is fetched by
// sg_read. For the old format it works out command size, direction and data length from the byte
// counts.
ssize_t sg_write(file* f, const char* buf, size_t count, loff_t*) {
    auto* h = static_cast<sg_handle*>(f->private_data);
    if (!h) return -ENXIO;
    sg_device* d = h->dev;
    if (atomic_read(&d->detaching)) return -ENODEV;
    if (!(f->f_flags & O_NONBLOCK) && !scsi_block_when_processing_errors(d->device)) return -ENXIO;
    if (!access_ok(buf, count)) return -EFAULT;
    if (count < sizeof(sg_legacy_header)) return -EIO;
    sg_legacy_header old;
    if (copy_from_user(&old, buf, sizeof(old))) return -EFAULT;
    // A negative reply_len marks a request in the new format, which is then read again from the
    // start of the buffer.
    if (old.reply_len < 0) return sg_new_write(h, f, buf, count, false, false, nullptr);
    if (count < sizeof(old) + 6) return -EIO;
    sg_slot* s = sg_add_request(h);
    if (!s) return -EDOM;
    u8 opcode;
    if (get_user(opcode, reinterpret_cast<const u8*>(buf + sizeof(old)))) {
        sg_remove_request(h, s);
        return -EFAULT;
    }
    // A length set by SG_NEXT_CMD_LEN wins and is used up here; otherwise the top three bits of
    // the opcode give the size.
    int cmd_size = h->next_cmd_len;
    if (cmd_size) {
        h->next_cmd_len = 0;
    } else {
        cmd_size = scsi_command_size_tbl[(opcode >> 5) & 7];
        if (opcode >= 0xc0 && (old.bits & 1)) cmd_size = 12;
    }
    // What follows the header and the command is data for the device. With a 36-byte header, a
    // 10-byte command and 512 bytes of data, count is 558 and this gives 512.
    int input_size = static_cast<int>(count) - cmd_size - static_cast<int>(sizeof(old));
    if (input_size < 0) {
        sg_remove_request(h, s);
        return -EIO;
    }
    int with_header = static_cast<int>(count) - cmd_size;
    // The buffer must hold the larger of the data sent and the data expected. A 6-byte command
    // with count 42 and reply_len 132 sends nothing and, less the 36-byte header, expects 96
    // bytes.
    int mxsize = (with_header > old.reply_len ? with_header : old.reply_len) - static_cast<int>(sizeof(old));
    sg_io_request* hp = &s->header;
    s->legacy = true;
    hp->interface_id = 0;
    hp->cmd_len = static_cast<u8>(cmd_size);
    if (input_size > 0)
        hp->direction = old.reply_len > static_cast<int>(sizeof(old)) ? SG_DXFER_TO_FROM_DEV : SG_DXFER_TO_DEV;
    else
        hp->direction = mxsize > 0 ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
    hp->data_len = mxsize > 0 ? static_cast<u32>(mxsize) : 0;
    hp->data_ptr = hp->direction == SG_DXFER_TO_DEV
                       ? static_cast<u32>(reinterpret_cast<unsigned long>(buf + sizeof(old) + cmd_size))
                       : 0;
    // Old-format slots use this field for reply_len, which sg_read takes back from it; the time
    // limit comes from the handle. The flags field likewise holds a byte count, so flag tests must
    // check legacy first.
    hp->timeout_ms = static_cast<u32>(old.reply_len);
    hp->flags = static_cast<u32>(input_size);
    hp->pack_id = old.pack_id;
    u8 cmnd[SG_MAX_CDB_SIZE];
    // At most 252 bytes, as SG_NEXT_CMD_LEN limits the length, and within count, since input_size
    // is not negative.
    if (copy_from_user(cmnd, buf + sizeof(old), static_cast<unsigned long>(cmd_size))) {
        sg_remove_request(h, s);
        return -EFAULT;
    }
    if (hp->direction == SG_DXFER_TO_FROM_DEV) {
        // Once per program, not once per command of a program that does it all the time.
        static char last_warned[sizeof(current->comm)];
        if (strcmp(last_warned, current->comm) && __printk_ratelimit(__func__)) {
            pr_warn("sg_write: data in/out %d/%d bytes for SCSI command 0x%x-- guessing data in;\n"
                    "   program %s not setting count and/or reply_len properly\n",
                    old.reply_len - static_cast<int>(sizeof(old)), input_size, cmnd[0], current->comm);
            strlcpy(last_warned, current->comm, sizeof(last_warned));
        }
    }
    int err = sg_common_write(h, s, cmnd, h->timeout, false);
    return err ? err : static_cast<ssize_t>(count);
}

// Claims the oldest finished request for the caller, or returns null. A pack_id of -1 matches any
// request.
sg_slot* sg_get_rq_mark(sg_handle* h, int pack_id) {
    spin_irqsave_guard g(&h->slot_lock);
    sg_slot* best = nullptr;
    for (auto& s : h->slots) {
        if (!s.owner || s.done != 1 || s.sg_io_owned) continue;
        if (pack_id != -1 && s.header.pack_id != pack_id) continue;
        if (!best || s.seq < best->seq) best = &s;
    }
    // Marked under the lock, so two readers cannot get the same slot; the caller now has to free
    // it.
    if (best) best->done = 2;
    return best;
}

// The reply of a finished slot; the slot is freed.
ssize_t sg_new_read(sg_handle* h, char* buf, size_t count, sg_slot* s) {
    sg_io_request* hp = &s->header;
    ssize_t err = 0;
    if (count < sizeof(*hp)) {
        err = -EINVAL;
        goto out;
    }
    // Sums up the three statuses in one bit, so the program can test info alone.
    if (hp->masked_status || hp->host_status || hp->driver_status) hp->info |= SG_INFO_CHECK;
    if (((hp->masked_status & CHECK_CONDITION) || (hp->driver_status & DRIVER_SENSE)) && hp->max_sense_len &&
        hp->sense_ptr) {
        // Byte 7 of the sense data counts the bytes after the first eight. With 10 there it is 18
        // bytes long; a caller with room for 16 gets 16.
        int sb_len = 8 + s->sense[7];
        if (sb_len > static_cast<int>(SCSI_SENSE_BUFFERSIZE)) sb_len = SCSI_SENSE_BUFFERSIZE;
        if (sb_len > hp->max_sense_len) sb_len = hp->max_sense_len;
        if (copy_to_user(reinterpret_cast<void*>(static_cast<unsigned long>(hp->sense_ptr)), s->sense,
                         static_cast<unsigned long>(sb_len))) {
            err = -EFAULT;
            goto out;
        }
        hp->sense_written = static_cast<u8>(sb_len);
    }
    if (s->dio_bio) {
        // A direct mapping gives a read's data back as it goes.
        bio* b = s->dio_bio;
        // Taken out of the slot first, or sg_remove_request would release the same mapping a
        // second time.
        s->dio_bio = nullptr;
        err = dir_receives(hp->direction) ? blk_rq_unmap_user(b) : blk_rq_discard_user(b);
        if (err) goto out;
    }
    // A slot with direct I/O has no page blocks of its own and skips this; its data was delivered
    // by the unmapping above.
    if (dir_receives(hp->direction) && s->data.page_count) {
        if (s->legacy || !(hp->flags & SG_FLAG_MMAP_IO)) err = sg_copy_user(s, true);
        else sg_sync_mapped(&s->data, s->data.bufflen, false);
        if (err) goto out;
    }
    // The header goes last, because info and sense_written were filled in on the way.
    if (copy_to_user(buf, hp, sizeof(*hp))) err = -EFAULT;
out:
    sg_remove_request(h, s);
    return err ? err : static_cast<ssize_t>(count);
}

// Fetches one finished request, waiting for it unless O_NONBLOCK is set, and frees its slot.
// New-format slots go to sg_new_read; the old reply is put together here.
ssize_t sg_read(file* f, char* buf, size_t count, loff_t*) {
    auto* h = static_cast<sg_handle*>(f->private_data);
    if (!h) return -ENXIO;
    sg_device* d = h->dev;
    if (!access_ok(buf, count)) return -EFAULT;
    int pack_id = -1;
    // With force_pack_id the caller's buffer also carries input: the pack_id wanted, in whichever
    // of the two formats reply_len indicates.
    if (h->force_pack_id && count >= sizeof(sg_legacy_header)) {
        sg_legacy_header old;
        if (copy_from_user(&old, buf, sizeof(old))) return -EFAULT;
        if (old.reply_len >= 0) {
            pack_id = old.pack_id;
        } else if (count >= sizeof(sg_io_request)) {
            sg_io_request r;
            if (copy_from_user(&r, buf, sizeof(r))) return -EFAULT;
            pack_id = r.pack_id;
        }
    }
    sg_slot* s = sg_get_rq_mark(h, pack_id);
    if (!s) {
        if (atomic_read(&d->detaching)) return -ENODEV;
        if (f->f_flags & O_NONBLOCK) return -EAGAIN;
        // The condition itself claims the slot, so a reader that wakes with s set already owns it.
        // Another reader may win the race, and then this one sleeps on.
        int r = wait_event_interruptible(h->read_wait,
                                         atomic_read(&d->detaching) || (s = sg_get_rq_mark(h, pack_id)) != nullptr);
        // A slot claimed just before the device went away is still delivered.
        if (atomic_read(&d->detaching) && !s) return -ENODEV;
        if (r) return -ERESTARTSYS;
    }
    if (!s->legacy) return sg_new_read(h, buf, count, s);
    // The old reply: the header, then the data.
    sg_io_request* hp = &s->header;
    sg_legacy_header old = {};
    // The reply_len of the request, kept in this field by sg_write.
    old.reply_len = old.pack_len = static_cast<s32>(hp->timeout_ms);
    old.pack_id = hp->pack_id;
    // Packed as bit 0 for a twelve-byte command, bits 1 to 5 masked status, 6 to 13 host status
    // and 14 to 21 driver status. Masked status 1 with driver status 8 gives 0x20002.
    old.bits = (static_cast<u32>(hp->masked_status & 0x1f) << 1) | (static_cast<u32>(hp->host_status & 0xff) << 6) |
               (static_cast<u32>(hp->driver_status & 0xff) << 14);
    if (s->opcode >= 0xc0 && hp->cmd_len == 12) old.bits |= 1;  // twelve_byte, as it was written
    if ((hp->masked_status & CHECK_CONDITION) || (hp->driver_status & DRIVER_SENSE))
        memcpy(old.sense_buffer, s->sense, sizeof(old.sense_buffer));
    switch (hp->host_status) {
    case DID_OK: case DID_PASSTHROUGH: case DID_SOFT_ERROR: old.result = 0; break;
    case DID_NO_CONNECT: case DID_BUS_BUSY: case DID_TIME_OUT: old.result = EBUSY; break;
    case DID_BAD_TARGET: case DID_ABORT: case DID_PARITY: case DID_RESET: case DID_BAD_INTR: old.result = EIO; break;
    case DID_ERROR:
        // An unspecified host error counts as success if the unit reported good status and left no
        // sense data.
        old.result = (hp->masked_status == GOOD && !old.sense_buffer[0]) ? 0 : EIO;
        break;
    default: old.result = EIO; break;
    }
    // A buffer too small for the header gets nothing but the verdict;
    // otherwise the header (its statuses tell what went wrong), then as
    // much of the data as both the buffer and the asked reply hold.
    ssize_t ret;
    if (count < sizeof(old)) {
        ret = old.result == 0 ? 0 : -EIO;
    } else if (copy_to_user(buf, &old, sizeof(old))) {
        ret = -EFAULT;
    } else {
        // With a 36-byte header, a count of 100 and a reply_len of 132, the buffer has room for 64
        // bytes and the reply for 96, so 64 are copied and 100 returned.
        u32 want = static_cast<u32>(count - sizeof(old));
        if (static_cast<s32>(old.reply_len) - static_cast<s32>(sizeof(old)) < static_cast<s32>(want))
            want = old.reply_len > static_cast<s32>(sizeof(old)) ? static_cast<u32>(old.reply_len) - sizeof(old) : 0;
        // Keeps the copy inside the slot's buffer, whatever the caller asked for.
        if (want > hp->data_len) want = hp->data_len;
        ret = static_cast<ssize_t>(sizeof(old) + want);
        if (want && s->data.page_count &&
            sg_buffer_copy(&s->data, 0, reinterpret_cast<u8*>(buf + sizeof(old)), want, true))
            ret = -EFAULT;
    }
    sg_remove_request(h, s);
    return ret;
}

// Readable when a finished request waits for read, writable when sg_add_request would find a slot.
// A device being removed reports a hang-up and is no longer writable.
unsigned sg_poll(file* f, poll_wait_table* wait) {
    auto* h = static_cast<sg_handle*>(f->private_data);
    if (!h) return POLLERR;
    // Registered before the slots are looked at, so a completion in between still wakes the
    // caller.
    poll_wait(f, &h->read_wait, wait);
    unsigned res = 0;
    int count = 0;
    {
        spin_irqsave_guard g(&h->slot_lock);
        for (auto& s : h->slots) {
            if (!s.owner) continue;
            count++;
            if (s.done == 1 && !s.sg_io_owned) res = POLLIN | POLLRDNORM;
        }
    }
    if (atomic_read(&h->dev->detaching))
        res |= POLLHUP;
    else if (h->cmd_q ? count < SG_MAX_QUEUE : count == 0)
        res |= POLLOUT | POLLWRNORM;
    return res;
}

int sg_fasync(int fd, file* f, int on) {
    auto* h = static_cast<sg_handle*>(f->private_data);
    if (!h) return -ENXIO;
    return fasync_helper(fd, f, on, &h->async_queue);
}

int put_int(unsigned long arg, int v) { return put_user(v, reinterpret_cast<int*>(arg)) ? -EFAULT : 0; }
int get_int(unsigned long arg, int* v) { return get_user(*v, reinterpret_cast<const int*>(arg)) ? -EFAULT : 0; }

// Settings of the file, queries about it, and SG_IO. Commands that leave the switch by break go on
// to the SCSI layer at the end.
long sg_ioctl(file* f, unsigned cmd, unsigned long arg) {
    auto* h = static_cast<sg_handle*>(f->private_data);
    if (!h) return -ENXIO;
    sg_device* d = h->dev;
    scsi_device* sdev = d->device;
    // True for write-only files too, as just O_RDWR counts as full access.
    bool read_only = (f->f_flags & O_ACCMODE) != O_RDWR;
    int val, err;
    switch (cmd) {
    case SG_IO: {
        if (atomic_read(&d->detaching)) return -ENODEV;
        if (!scsi_block_when_processing_errors(sdev)) return -ENXIO;
        if (!access_ok(reinterpret_cast<void*>(arg), sizeof(sg_io_request))) return -EFAULT;
        sg_slot* s = nullptr;
        int r = sg_new_write(h, f, reinterpret_cast<const char*>(arg), sizeof(sg_io_request), read_only, true, &s);
        if (r < 0) return r;
        r = wait_event_interruptible(h->read_wait, s->done || atomic_read(&d->detaching));
        if (atomic_read(&d->detaching) && !s->done) return -ENODEV;
        {
            // Decides under the lock between a command that finished and one still running,
            // matching the test in sg_rq_end_io. A command that finished just as a signal arrived
            // is still collected.
            spin_irqsave_guard g(&h->slot_lock);
            if (!s->done) {
                // Interrupted: the command goes on; its result is dropped or kept.
                s->orphan = true;
                return -ERESTARTSYS;
            }
            s->done = 2;
        }
        (void)r;
        // Delivers sense, data and header and frees the slot; success is reported as 0, not as a
        // byte count.
        ssize_t n = sg_new_read(h, reinterpret_cast<char*>(arg), sizeof(sg_io_request), s);
        return n < 0 ? n : 0;
    }
    case SG_SET_TIMEOUT:
        if ((err = get_int(arg, &val))) return err;
        if (val < 0) return -EIO;
        if (val > SG_MAX_TIMEOUT_USER) val = SG_MAX_TIMEOUT_USER;
        h->timeout_user = val;
        // From hundredths of a second to jiffies. With HZ at 1000 the capped maximum gives
        // 214748364 * 10 = 2147483640, which still fits an int.
        h->timeout = val * (HZ / 100);
        return 0;
    case SG_GET_TIMEOUT:
        // Handed back as the call's own result, not through arg.
        return h->timeout_user;
    case SG_EMULATED_HOST:
        if (atomic_read(&d->detaching)) return -ENODEV;
        return put_int(arg, sdev->host->hostt->emulated);
    case SG_GET_COMMAND_Q:
        return put_int(arg, h->cmd_q);
    case SG_SET_COMMAND_Q:
        if ((err = get_int(arg, &val))) return err;
        h->cmd_q = val ? 1 : 0;
        return 0;
    case SG_GET_RESERVED_SIZE: {
        int max = static_cast<int>(max_transfer_bytes(d));
        int len = static_cast<int>(h->reserve.bufflen);
        return put_int(arg, len < max ? len : max);
    }
    case SG_SET_RESERVED_SIZE: {
        if ((err = get_int(arg, &val))) return err;
        if (val < 0) return -EINVAL;
        unsigned want = static_cast<unsigned>(val) < max_transfer_bytes(d) ? static_cast<unsigned>(val)
                                                                             : max_transfer_bytes(d);
        // Nothing is rebuilt if the size stays the same. Otherwise the outcome may differ from the
        // request: at least 4096 is tried, sizes are rounded up to 512, and less may be had when
        // memory is short.
        if (want != h->reserve.bufflen) {
            {
                spin_irqsave_guard g(&h->slot_lock);
                // Neither a mapped reserve nor one lent to a request may lose its pages.
                if (h->mmap_called) return -EBUSY;
                for (auto& s : h->slots)
                    if (s.owner && s.res_used) return -EBUSY;
            }
            sg_free_reserve(h);
            sg_build_reserve(h, static_cast<int>(want));
        }
        return 0;
    }
    case SG_GET_SCSI_ID: {
        if (!access_ok(reinterpret_cast<void*>(arg), sizeof(sg_device_id))) return -EFAULT;
        if (atomic_read(&d->detaching)) return -ENODEV;
        sg_device_id id = {};
        id.host_no = static_cast<s32>(sdev->host->host_no);
        id.channel = static_cast<s32>(sdev->channel);
        id.scsi_id = static_cast<s32>(sdev->id);
        id.lun = static_cast<s32>(sdev->lun);
        id.scsi_type = sdev->type;
        id.h_cmd_per_lun = sdev->host->cmd_per_lun;
        id.d_queue_depth = static_cast<s16>(sdev->queue_depth);
        return copy_to_user(reinterpret_cast<void*>(arg), &id, sizeof(id)) ? -EFAULT : 0;
    }
    case SG_SET_FORCE_LOW_DMA:
        if ((err = get_int(arg, &val))) return err;
        if (val) {
            h->low_dma = 1;
        } else {
            if (atomic_read(&d->detaching)) return -ENODEV;
            h->low_dma = sdev->host->unchecked_isa_dma;
        }
        return 0;
    case SG_GET_LOW_DMA:
        return put_int(arg, h->low_dma);
    case SG_SET_FORCE_PACK_ID:
        if ((err = get_int(arg, &val))) return err;
        h->force_pack_id = val ? 1 : 0;
        return 0;
    case SG_GET_PACK_ID:
    case SG_GET_NUM_WAITING: {
        int id = -1, n = 0;
        u32 seq = ~0u;
        {
            spin_irqsave_guard g(&h->slot_lock);
            for (auto& s : h->slots) {
                // The same test as in sg_get_rq_mark, so what is counted here is what a read could
                // take.
                if (!s.owner || s.done != 1 || s.sg_io_owned) continue;
                n++;
                if (s.seq < seq) {
                    seq = s.seq;
                    id = s.header.pack_id;
                }
            }
        }
        return put_int(arg, cmd == SG_GET_PACK_ID ? id : n);
    }
    case SG_SET_DEBUG:
        if ((err = get_int(arg, &val))) return err;
        d->debug_level = static_cast<char>(val);
        return 0;
    case SG_GET_SG_TABLESIZE:
        return put_int(arg, d->sg_tablesize);
    case SG_GET_VERSION_NUM:
        return put_int(arg, SG_VERSION_NUM);
    case SG_NEXT_CMD_LEN:
        if ((err = get_int(arg, &val))) return err;
        // The old write copies this many bytes into its command buffer.
        if (val > SG_MAX_CDB_SIZE) return -EINVAL;
        h->next_cmd_len = val > 0 ? static_cast<u8>(val) : 0;
        return 0;
    case SG_GET_REQUEST_TABLE: {
        sg_request_info table[SG_MAX_QUEUE] = {};
        if (!access_ok(reinterpret_cast<void*>(arg), sizeof(table))) return -EFAULT;
        {
            // The table is filled under the lock and copied out after it, because copying to user
            // memory may sleep.
            spin_irqsave_guard g(&h->slot_lock);
            sg_slot* order[SG_MAX_QUEUE];
            int n = 0;
            for (auto& s : h->slots)
                if (s.owner) order[n++] = &s;
            for (int a = 0; a < n; a++)
                for (int b = a + 1; b < n; b++)
                    if (order[b]->seq < order[a]->seq) {
                        sg_slot* tmp = order[a];
                        order[a] = order[b];
                        order[b] = tmp;
                    }
            for (int k = 0; k < n; k++) {
                sg_slot* s = order[k];
                // Shifted by one, so that 0 marks an unused entry: 1 in flight, 2 completed, 3
                // being read.
                table[k].req_state = static_cast<u8>(s->done + 1);
                table[k].orphan = s->orphan;
                table[k].sg_io_owned = s->sg_io_owned;
                table[k].problem = static_cast<u8>(s->header.masked_status & s->header.host_status & s->header.driver_status);
                table[k].pack_id = s->header.pack_id;
                table[k].usr_ptr = s->header.user_ptr;
                table[k].duration = s->done ? s->header.duration : jiffies_to_msecs(jiffies - s->start);
            }
        }
        return copy_to_user(reinterpret_cast<void*>(arg), table, sizeof(table)) ? -EFAULT : 0;
    }
    case SG_SET_KEEP_ORPHAN:
        if ((err = get_int(arg, &val))) return err;
        h->keep_orphan = static_cast<char>(val);
        return 0;
    case SG_GET_KEEP_ORPHAN:
        return put_int(arg, h->keep_orphan);
    case SG_GET_ACCESS_COUNT:
        return put_int(arg, d->device ? 1 : 0);
    case 0x20001267:  // BLKSECTGET
        return put_int(arg, static_cast<int>(max_transfer_bytes(d)));
    case 0xc0481273:  // block tracing is not built
    case 0x20001274:
    case 0x20001275:
    case 0x20001276:
        return -ENOTTY;
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_PROBE_HOST:
    case SCSI_IOCTL_GET_BUS_NUMBER:
    case SG_SCSI_RESET:
    case SG_GET_TRANSFORM:
        if (atomic_read(&d->detaching)) return -ENODEV;
        break;
    case SCSI_IOCTL_SEND_COMMAND: {
        if (atomic_read(&d->detaching)) return -ENODEV;
        // A reader may send what it could send through SG_IO.
        if (read_only) {
            u8 opcode;
            // The opcode is the first command byte and follows the two 32-bit lengths at the head
            // of the argument.
            if (get_user(opcode, reinterpret_cast<const u8*>(arg) + 8)) return -EFAULT;
            if (sdev->type != 6 /* scanner */ && blk_verify_command(&opcode, (f->f_mode & FMODE_WRITE) != 0))
                return -EPERM;
        }
        return sg_scsi_ioctl(sdev->request_queue, nullptr, f->f_mode, reinterpret_cast<void*>(arg));
    }
    default:
        // Commands not listed above need a file open for reading and writing.
        if (read_only) return -EPERM;
        break;
    }
    err = scsi_ioctl_block_when_processing_errors(sdev, static_cast<int>(cmd), f->f_flags & O_NDELAY);
    if (err) return err;
    return scsi_ioctl(sdev, static_cast<int>(cmd), reinterpret_cast<void*>(arg));
}

// Pages of a mapped reserve are handed out on fault, one at a time, from
// the block that holds the offset.
int sg_vma_fault(vm_area_struct* area, fault_request* req) {
    auto* h = static_cast<sg_handle*>(area->owner_data);
    // sg_mmap accepts mappings that start at page 0, so the page number leads directly to an
    // offset in the reserve.
    unsigned long offset = req->file_page * PAGE_SIZE;
    if (!h || offset >= h->reserve.bufflen) return FAULT_RES_SIGBUS;
    const sg_buffer* rb = &h->reserve;
    const unsigned long blk = block_bytes(rb);
    if (offset / blk >= rb->page_count) return FAULT_RES_SIGBUS;
    // With 32768-byte blocks, offset 40960 is 8192 bytes into block 1.
    page* p = virt_to_page(static_cast<u8*>(page_address(rb->pages[offset / blk])) + offset % blk);
    get_page(p);  // the reference the fault code drops
    req->result_page = p;
    return 0;
}

constexpr vm_operations_struct sg_mmap_vm_ops = {
    .fault = sg_vma_fault,
};

int sg_mmap(file* f, void* vma) {
    auto* area = static_cast<vm_area_struct*>(vma);
    auto* h = f ? static_cast<sg_handle*>(f->private_data) : nullptr;
    if (!area || !h) return -ENXIO;
    if (area->file_page) return -EINVAL;
    // The whole mapping must be backed by the reserve, so a program that wants more sets a larger
    // reserve first.
    if (area->area_end - area->area_start > h->reserve.bufflen) return -ENOMEM;
    // From now on SG_SET_RESERVED_SIZE refuses to change the reserve, whose pages the caller may
    // have in its address space.
    h->mmap_called = true;
    area->vm_flags |= AREA_NO_EXPAND | AREA_NO_DUMP;
    // A mapping keeps its file open, so the handle stays valid for later faults.
    area->owner_data = h;
    area->vm_ops = &sg_mmap_vm_ops;
    return 0;
}

constinit const file_operations sg_fops = {
    .read = sg_read,
    .write = sg_write,
    .poll = sg_poll,
    .unlocked_ioctl = sg_ioctl,
    .mmap = sg_mmap,
    .open = sg_open,
    .release = sg_release,
    .fasync = sg_fasync,
};

// ---- devices ----

int sg_add_device(device* cl_dev, class_interface*) {
    scsi_device* sdev = class_to_sdev(cl_dev);
    auto* d = static_cast<sg_device*>(kzalloc(sizeof(sg_device), GFP_KERNEL));
    if (!d) {
        pr_warn("%s: kmalloc Sg_device failure\n", "sg_alloc");
        return -ENOMEM;
    }
    // Sets memory aside while sleeping is still allowed, as the allocation below runs under a
    // spinlock.
    idr_preload(GFP_KERNEL);
    int index;
    {
        spin_irqsave_guard g(&sg_index_lock);
        index = idr_alloc(&sg_index_idr, d, 0, SG_MAX_DEVS, GFP_ATOMIC);
    }
    idr_preload_done();
    if (index < 0) {
        if (index == -ENOSPC) {
            sdev_printk(KERN_WARNING, sdev, "Unable to attach sg device type=%d, minor number exceeds %d\n",
                        sdev->type, SG_MAX_DEVS - 1);
            // Running out of minors is reported to the caller as having no such device.
            index = -ENODEV;
        } else {
            sdev_printk(KERN_WARNING, sdev, "%s: idr allocation Sg_device failure: %d\n", "sg_alloc", index);
        }
        kfree(d);
        return index;
    }
    d->device = sdev;
    d->index = static_cast<u32>(index);
    init_waitqueue_head(&d->open_wait);
    mutex_init(&d->open_rel_lock);
    INIT_LIST_HEAD(&d->handles);
    spin_lock_init(&d->handle_lock);
    // The registration's reference, dropped by sg_remove_device, or at the end of this function on
    // failure.
    atomic_set(&d->refcount, 1);
    d->sg_tablesize = queue_max_segments(sdev->request_queue);
    snprintf(d->name, sizeof(d->name), "sg%d", index);
    int err = -ENOMEM;
    d->chardev = cdev_alloc();
    if (!d->chardev) {
        pr_warn("%s: cdev_alloc failed\n", "sg_add_device");
        goto out;
    }
    d->chardev->ops = &sg_fops;
    err = cdev_add(d->chardev, MKDEV(SCSI_GENERIC_MAJOR, index), 1);
    if (err) goto out;
    d->classdev = device_create(sg_sysfs_class, cl_dev->parent, MKDEV(SCSI_GENERIC_MAJOR, index), d, "%s", d->name);
    if (IS_ERR(d->classdev)) {
        pr_err("%s: device_create failed\n", "sg_add_device");
        err = static_cast<int>(PTR_ERR(d->classdev));
        cdev_del(d->chardev);
        goto out;
    }
    // The link is a convenience: without it the device works, so a failure is logged and no more.
    if (sysfs_create_link(&cl_dev->parent->kobj, &d->classdev->kobj, "generic"))
        pr_err("%s: unable to make symlink 'generic' back to sg%d\n", "sg_add_device", index);
    sdev_printk(KERN_NOTICE, sdev, "Attached scsi generic sg%d type %d\n", index, sdev->type);
    // sg_remove_device finds the record through this pointer and does nothing if it is null.
    dev_set_drvdata(cl_dev, d);
    return 0;
out:
    // The last reference at this point, so it also gives the index back.
    sg_device_put(d);
    return err;
}

// Takes the device out of use while files may still be open: sleepers are woken, the nodes go, and
// the registration's reference is dropped. The record itself goes with the last handle.
void sg_remove_device(device* cl_dev, class_interface*) {
    auto* d = static_cast<sg_device*>(dev_get_drvdata(cl_dev));
    if (!d) return;
    // Just the first caller gets past this; the same step raises the flag the woken sleepers test.
    if (atomic_inc_return(&d->detaching) != 1) return;
    {
        spin_irqsave_guard g(&d->handle_lock);
        sg_handle* h;
        list_for_each_entry(h, &d->handles, siblings) {
            wake_up_interruptible_all(&h->read_wait);
            kill_fasync(&h->async_queue, SIGIO, POLL_HUP);
        }
    }
    wake_up_interruptible_all(&d->open_wait);
    sysfs_remove_link(&cl_dev->parent->kobj, "generic");
    // Uses the index, so it must come before the put below, which may free the record.
    device_destroy(sg_sysfs_class, MKDEV(SCSI_GENERIC_MAJOR, d->index));
    cdev_del(d->chardev);
    d->chardev = nullptr;
    dev_set_drvdata(cl_dev, nullptr);
    sg_device_put(d);
}

// The SCSI layer calls these for units already present when the interface is registered and for
// those that come and go later.
constinit class_interface sg_interface = {.add_dev = sg_add_device, .remove_dev = sg_remove_device};

// ---- /proc/scsi/sg ----

int sg_proc_version(seq_file* m, void*) {
    seq_printf(m, "%d\t%s [%s]\n", SG_VERSION_NUM, "3.5.36", "20140603");
    return 0;
}

int sg_proc_device_hdr(seq_file* m, void*) {
    seq_puts(m, "host\tchan\tid\tlun\ttype\topens\tqdepth\tbusy\tonline\n");
    return 0;
}

// One past the highest index in use; 0 with no devices.
int sg_max_index() {
    int max = -1;
    spin_irqsave_guard g(&sg_index_lock);
    // The search returns the next used index at or above k, so gaps are skipped and the last one
    // found is the highest.
    for (int k = 0; idr_get_next(&sg_index_idr, &k); k++) max = k;
    return max + 1;
}

template <bool strs>
int sg_proc_devices(seq_file* m, void*) {
    int n = sg_max_index();
    // Prints a line for unused and detaching indices too, so that a line's position equals the
    // device number and the two listings match.
    for (int k = 0; k < n; k++) {
        sg_device* d = sg_lookup(k);
        scsi_device* s = d && !atomic_read(&d->detaching) ? d->device : nullptr;
        if (strs) {
            if (s)
                seq_printf(m, "%8.8s\t%16.16s\t%4.4s\n", s->vendor, s->model, s->rev);
            else
                seq_puts(m, "<no active device>\n");
        } else if (s) {
            seq_printf(m, "%u\t%u\t%u\t%llu\t%d\t%d\t%d\t%d\t%d\n", s->host->host_no, s->channel, s->id,
                       static_cast<unsigned long long>(s->lun), s->type, 1, s->queue_depth,
                       atomic_read(&s->device_busy), scsi_device_online(s) ? 1 : 0);
        } else {
            seq_puts(m, "-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\n");
        }
        if (d) sg_device_put(d);
    }
    return 0;
}

// One request of the listing: how its data is held, its state and times.
void sg_proc_debug_slot(seq_file* m, const sg_handle* h, const sg_slot* r) {
    const sg_io_request& hp = r->header;
    const char* how = "     ";
    if (r->res_used) how = !r->legacy && (hp.flags & SG_FLAG_MMAP_IO) ? "     mmap>> " : "     rb>> ";
    else if (hp.info & (SG_INFO_DIRECT_IO | 4)) how = "     dio>> ";
    // done 0, 1 and 2 show as active, received and finishing.
    seq_printf(m, "%s%s id=%d blen=%d", how, r->done == 0 ? "act:" : r->done == 1 ? "rcv:" : "fin:", hp.pack_id,
               int(r->data.bufflen));
    if (r->done) {
        seq_printf(m, " dur=%d", int(hp.duration));
    } else {
        // An old-format slot keeps reply_len in timeout_ms, so its limit is read from the handle.
        unsigned t_o = r->legacy ? jiffies_to_msecs(unsigned(h->timeout)) : hp.timeout_ms;
        long elapsed = long(jiffies - r->start);
        seq_printf(m, " t_o/elap=%d/%d", int(t_o), elapsed > 0 ? int(jiffies_to_msecs(unsigned(elapsed))) : 0);
    }
    seq_printf(m, "ms sgat=%d op=0x%02x\n", int(r->data.page_count), r->opcode);
}

// /proc/scsi/sg/debug: every device with open files, each file's
// settings and its requests in the order they were taken.
int sg_proc_debug(seq_file* m, void*) {
    int n = sg_max_index();
    for (int k = 0; k < n; k++) {
        // Printed inside the loop, so with no devices the listing is empty.
        if (k == 0) seq_printf(m, "max_active_device=%d  def_reserved_size=%d\n", n, sg_big_buff);
        sg_device* d = sg_lookup(k);
        if (!d) continue;
        {
            spin_irqsave_guard g(&d->handle_lock);
            if (!list_empty(&d->handles)) {
                scsi_device* s = d->device;
                seq_printf(m, " >>> device=%s ", d->name);
                if (atomic_read(&d->detaching))
                    seq_puts(m, "detaching pending close ");
                else
                    seq_printf(m, "%d:%d:%d:%llu   em=%d", int(s->host->host_no), int(s->channel), int(s->id),
                               static_cast<unsigned long long>(s->lun), int(s->host->hostt->emulated));
                seq_printf(m, " sg_tablesize=%d excl=%d open_cnt=%d\n", d->sg_tablesize, int(d->exclusive),
                           d->open_cnt);
                int fd = 0;
                sg_handle* h;
                list_for_each_entry(h, &d->handles, siblings) {
                    seq_printf(m, "   FD(%d): timeout=%dms bufflen=%d (res)sgat=%d low_dma=%d\n", ++fd,
                               int(jiffies_to_msecs(unsigned(h->timeout))), int(h->reserve.bufflen), int(h->reserve.page_count),
                               int(h->low_dma));
                    seq_printf(m, "   cmd_q=%d f_packid=%d k_orphan=%d closed=0\n", int(h->cmd_q),
                               int(h->force_pack_id), int(h->keep_orphan));
                    // Nested inside handle_lock, in that order. The outer guard has interrupts off
                    // already, so the plain lock is enough.
                    spin_lock(&h->slot_lock);
                    // In the order the slots were taken.
                    const sg_slot* last = nullptr;
                    // Picks the lowest sequence above the last one printed until none is left.
                    // Differences are compared as signed numbers, so the order survives a wrap: 0
                    // minus 0xffffffff is 1, and 0 comes after it.
                    for (;;) {
                        const sg_slot* next = nullptr;
                        for (const auto& r : h->slots)
                            if (r.owner && (!last || int(r.seq - last->seq) > 0) &&
                                (!next || int(r.seq - next->seq) < 0))
                                next = &r;
                        if (!next) break;
                        sg_proc_debug_slot(m, h, next);
                        last = next;
                    }
                    if (!last) seq_puts(m, "     No requests active\n");
                    spin_unlock(&h->slot_lock);
                }
            }
        }
        sg_device_put(d);
    }
    return 0;
}

int sg_proc_allow_dio(seq_file* m, void*) {
    seq_printf(m, "%d\n", sg_allow_dio);
    return 0;
}
int sg_proc_def_reserved(seq_file* m, void*) {
    seq_printf(m, "%d\n", sg_big_buff);
    return 0;
}

// Reads an unsigned number written by an administrator.
ssize_t sg_proc_number(const char* ubuf, size_t count, unsigned long* out) {
    if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO)) return -EACCES;
    char buf[24];
    // Leaves room for the terminator: at most 23 bytes are read, while the writers still report
    // the full count as consumed.
    if (count >= sizeof(buf)) count = sizeof(buf) - 1;
    if (copy_from_user(buf, ubuf, count)) return -EFAULT;
    buf[count] = 0;
    *out = simple_strtoul(buf, nullptr, 0);
    return 0;
}

ssize_t sg_proc_write_dio(file*, const char* ubuf, size_t count, loff_t*) {
    unsigned long v;
    ssize_t err = sg_proc_number(ubuf, count, &v);
    if (err) return err;
    sg_allow_dio = v ? 1 : 0;
    return static_cast<ssize_t>(count);
}

ssize_t sg_proc_write_reserved(file*, const char* ubuf, size_t count, loff_t*) {
    unsigned long v;
    ssize_t err = sg_proc_number(ubuf, count, &v);
    if (err) return err;
    // One megabyte at most. The new size applies to files opened later; those already open keep
    // their reserve.
    if (v > 1048576) return -ERANGE;
    // The parameter follows, or the next open would put the old size back.
    sg_big_buff = def_reserved_size = static_cast<int>(v);
    return static_cast<ssize_t>(count);
}

// Defines an open function and a file_operations table for one proc file; a null writer makes it
// read-only.
#define SG_PROC_FILE(name, show, writer)                                                              \
    int name##_open(inode*, file* f) { return single_open(f, show, nullptr); }                       \
    constinit const file_operations name##_fops = {                                                 \
        .llseek = seq_lseek, .read = seq_read, .write = writer, .open = name##_open, .release = single_release};

SG_PROC_FILE(sg_version, sg_proc_version, nullptr)
SG_PROC_FILE(sg_device_hdr, sg_proc_device_hdr, nullptr)
SG_PROC_FILE(sg_devices, sg_proc_devices<false>, nullptr)
SG_PROC_FILE(sg_device_strs, sg_proc_devices<true>, nullptr)
SG_PROC_FILE(sg_allow_dio_file, sg_proc_allow_dio, sg_proc_write_dio)
SG_PROC_FILE(sg_def_reserved, sg_proc_def_reserved, sg_proc_write_reserved)
SG_PROC_FILE(sg_debug, sg_proc_debug, nullptr)

int init_sg() {
    // Blocks are whole pages, so a smaller parameter is raised before the first buffer is built.
    if (scatter_elem_sz < static_cast<int>(PAGE_SIZE)) scatter_elem_sz = static_cast<int>(PAGE_SIZE);
    scatter_elem_sz_prev = scatter_elem_sz;
    // Afterwards both variables hold the same size, whichever was given, so the comparison in
    // sg_add_handle stays quiet until the parameter is written.
    if (def_reserved_size >= 0)
        sg_big_buff = def_reserved_size;
    else
        def_reserved_size = sg_big_buff;
    // Reserves the whole minor range up front; sg_add_device then adds one character device in it
    // per unit. Later failures undo the steps in reverse.
    int err = register_chrdev_region(MKDEV(SCSI_GENERIC_MAJOR, 0), SG_MAX_DEVS, "sg");
    if (err) return err;
    sg_sysfs_class = class_create(nullptr, "scsi_generic");
    if (IS_ERR(sg_sysfs_class)) {
        err = static_cast<int>(PTR_ERR(sg_sysfs_class));
        sg_sysfs_class = nullptr;
        unregister_chrdev_region(MKDEV(SCSI_GENERIC_MAJOR, 0), SG_MAX_DEVS);
        return err;
    }
    // Units can be attached from inside this call, so the minor range and the class must exist
    // before it.
    err = scsi_register_interface(&sg_interface);
    if (err) {
        class_destroy(sg_sysfs_class);
        unregister_chrdev_region(MKDEV(SCSI_GENERIC_MAJOR, 0), SG_MAX_DEVS);
        return err;
    }
    // The proc files are optional: if the directory cannot be made, the driver works without them.
    if (proc_dir_entry* dir = proc_mkdir("sg", proc_scsi)) {
        proc_create("allow_dio", 0644, dir, &sg_allow_dio_file_fops);
        proc_create("debug", 0444, dir, &sg_debug_fops);
        proc_create("def_reserved_size", 0644, dir, &sg_def_reserved_fops);
        proc_create("device_hdr", 0444, dir, &sg_device_hdr_fops);
        proc_create("devices", 0444, dir, &sg_devices_fops);
        proc_create("device_strs", 0444, dir, &sg_device_strs_fops);
        proc_create("version", 0444, dir, &sg_version_fops);
    }
    return 0;
}
device_initcall(init_sg);

}  // namespace
