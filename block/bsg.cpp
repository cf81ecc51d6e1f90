// SCSI command nodes /dev/bsg/NAME for request-based queues: version-4
// request headers run synchronously by SG_IO, or queued by write and
// collected by read (with poll), up to a per-queue number of commands.
// Which commands a file may send is decided by the rights its opener had,
// so that a descriptor handed to another task carries no more power than
// the task that opened it.
#include <asm/uaccess.h>
#include <ulvek/bsg.h>
#include <ulvek/cdev.h>
#include <ulvek/cred.h>
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fcntl.h>
#include <ulvek/fs.h>
#include <ulvek/idr.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>
#include <ulvek/wait.h>

#include <uapi/scsi/sg.h>

#include "blk.h"

namespace {

// Copied whole to and from user memory, so the field order and sizes are a fixed interface.
// Pointers travel as u64, which keeps the layout the same for 32-bit and 64-bit callers.
struct bsg_request_v4 {
    u32 guard, protocol, subprotocol;
    u32 request_len;
    u64 request, request_tag;
    u32 request_attr, request_priority, request_extra;
    u32 max_response_len;
    u64 response;
    u32 dout_iovec_count, dout_xfer_len, din_iovec_count, din_xfer_len;
    u64 dout_xferp, din_xferp;
    u32 timeout, flags;
    u64 usr_ptr;
    u32 spare_in;
    u32 driver_status, transport_status, device_status;
    u32 retry_delay, info, duration, response_len;
    s32 din_resid, dout_resid;
    u64 generated_tag;
    u32 spare_out, padding;
};
// These checks stop the build if a changed field shifts the layout that user programs rely on.
static_assert(sizeof(bsg_request_v4) == 160);
static_assert(__builtin_offsetof(bsg_request_v4, din_xferp) == 80);
static_assert(__builtin_offsetof(bsg_request_v4, driver_status) == 108);
static_assert(__builtin_offsetof(bsg_request_v4, dout_resid) == 140);

constexpr u32 BSG_GUARD = 'Q';
constexpr u32 BSG_SUB_SCSI_CMD = 0, BSG_SUB_SCSI_TRANSPORT = 2;
constexpr u32 BSG_FLAG_Q_AT_TAIL = 0x10;
constexpr unsigned BSG_MAX_DEVS = 32768;
constexpr unsigned BSG_HASH_SIZE = 8;
constexpr int BSG_DEFAULT_CMDS = 64;
constexpr unsigned SENSE_SIZE = 96;
enum : unsigned { SG_GET_COMMAND_Q_ = 0x2270, SG_SET_COMMAND_Q_ = 0x2271 };

// One registered queue.
struct bsg_registration {
    list_link link;  // on registrations; guards: bsg_mutex
    // Null once the queue is unregistered; bsg_map_hdr then answers -ENXIO on files that are still
    // open.
    device* class_dev;
    device* parent;
    int minor;
    blkdev_queue* queue;
    // One reference for the registration itself and one for each open file, so the structure
    // outlives bsg_unregister_queue while files remain.
    int refs;  // guards: bsg_mutex
    void (*release)(device*);
};

// One per open queue, shared by all its files.
struct bsg_handle {
    blkdev_queue* queue;
    spinlock lock = SPINLOCK_UNLOCKED;  // guards: busy, done, queued, done_count
    list_link busy;
    list_link done;
    list_link hash_link;  // guards: bsg_mutex
    // The number of files sharing this handle; it goes up and down under bsg_mutex, and the last
    // close tears the handle down.
    atomic_t opens;
    // Slots in use: commands being set up, running, or finished but not yet freed. bsg_alloc_cmd
    // compares it with max_queue.
    int queued;
    // Finished commands not yet freed. It drops in bsg_free_cmd, not when a command leaves the
    // done list, so a command being collected still counts.
    int done_count;
    waitqueue_head wq_done;
    waitqueue_head wq_free;
    char name[20];
    int max_queue;
    bsg_registration* reg;
};

// One file: the handle, and what its opener was allowed.
struct bsg_file {
    bsg_handle* h;
    // Taken once in bsg_open; later checks use this value and not the rights of the calling task.
    bool rawio;
};

// One command queued by write. It goes from bsg_alloc_cmd to the busy list, to done when the
// request ends, and is freed after its results are collected. The request's sense_buf points into
// it, so it must outlive the request.
struct bsg_cmd {
    bsg_handle* h;
    list_link link;
    request* rq;
    // The bio chains as mapped, noted before the request starts so that bsg_finish can unmap them
    // afterwards.
    bio* data;
    bio* bidi_data;
    int err;
    bsg_request_v4 hdr;
    u8 sense[SENSE_SIZE];
};

constinit DEFINE_MUTEX(bsg_mutex);  // guards: bsg_minor_idr, registrations, bsg_device_list
constinit DEFINE_IDR(bsg_minor_idr);
constinit list_link registrations = LIST_HEAD_INIT(registrations);
constinit list_link bsg_device_list[BSG_HASH_SIZE] = {};
constinit kmem_cache* bsg_cmd_cachep = nullptr;
constinit class_* bsg_class = nullptr;
constinit cdev bsg_cdev = {};
constinit int bsg_major = 0;

void* uptr(u64 v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

// Turns the caller's milliseconds into jiffies, with a floor of 7 seconds: 2000 ms becomes 7 s and
// 20000 ms stays 20 s. Zero takes the queue's own limit, or 60 s if it has none.
unsigned long bsg_timeout(const blkdev_queue* q, u32 msecs) {
    unsigned long t = msecs_to_jiffies(msecs);
    if (!t) t = q->sg_cmd_timeout ? q->sg_cmd_timeout : 60 * HZ;
    return t < 7 * HZ ? 7 * HZ : t;
}

// Builds the request of a header; the request (with its companion) or an error.
request* bsg_map_hdr(bsg_registration* reg, const bsg_file* bf, u32 fmode, bsg_request_v4* hdr, u8* sense) {
    blkdev_queue* q = reg->queue;
    if (!reg->class_dev) return static_cast<request*>(ERR_PTR(-ENXIO));
    if (hdr->guard != BSG_GUARD || hdr->protocol != 0 ||
        (hdr->subprotocol != BSG_SUB_SCSI_CMD && hdr->subprotocol != BSG_SUB_SCSI_TRANSPORT))
        return static_cast<request*>(ERR_PTR(-EINVAL));
    bool writing = hdr->dout_xfer_len != 0;
    request* rq = blk_get_request(q, writing ? 1 : 0, GFP_KERNEL);
    if (IS_ERR(rq)) return rq;
    blk_rq_set_block_pc(rq);
    request* peer = nullptr;
    int err = 0;
    if (hdr->request_len > sizeof(rq->cdb_buf)) {
        // The mid-layer refuses commands longer than the host takes; a
        // length past any command set is refused here before allocating.
        if (hdr->request_len > 260) {
            err = -EINVAL;
            goto fail;
        }
        rq->cdb = static_cast<u8*>(kzalloc(hdr->request_len, GFP_KERNEL));
        if (!rq->cdb) {
            // Puts the built-in buffer back so that the fail path finds no allocation to free and
            // the request is not returned with a null command pointer.
            rq->cdb = rq->cdb_buf;
            err = -ENOMEM;
            goto fail;
        }
    }
    if (copy_from_user(rq->cdb, uptr(hdr->request), hdr->request_len)) {
        err = -EFAULT;
        goto fail;
    }
    // The check runs on the kernel's copy, so the caller can't change the command after it passed.
    // SCSI commands go through the filter with the file's write mode and the opener's right; the
    // transport subprotocol needs the raw-I/O right outright.
    if (hdr->subprotocol == BSG_SUB_SCSI_CMD)
        err = blk_verify_command_as(rq->cdb, fmode & FMODE_WRITE, bf->rawio);
    else if (!bf->rawio)
        err = -EPERM;
    if (err) goto fail;
    rq->cdb_len = static_cast<u16>(hdr->request_len);
    rq->time_limit = bsg_timeout(q, hdr->timeout);
    // Data both ways takes two requests. With 512 bytes out and 96 in, rq carries the 512 and its
    // peer the 96; a queue without QF_BIDI refuses this.
    if (writing && hdr->din_xfer_len) {
        if (!blk_queue_flag(q, QF_BIDI)) {
            err = -EOPNOTSUPP;
            goto fail;
        }
        peer = blk_get_request(q, 0, GFP_KERNEL);
        if (IS_ERR(peer)) {
            err = static_cast<int>(PTR_ERR(peer));
            // The variable holds an error pointer here, and the fail path would otherwise try to
            // unmap and release it.
            peer = nullptr;
            goto fail;
        }
        blk_rq_set_block_pc(peer);
        rq->bidi_peer = peer;
        err = blk_rq_map_user(q, peer, uptr(hdr->din_xferp), hdr->din_xfer_len, GFP_KERNEL);
        if (err) goto fail;
    }
    // When both lengths are set, the read side is already mapped on the peer, so only the write
    // side is handled here. With neither set, the command carries no data.
    if (hdr->dout_xfer_len)
        err = blk_rq_map_user(q, rq, uptr(hdr->dout_xferp), hdr->dout_xfer_len, GFP_KERNEL);
    else if (hdr->din_xfer_len)
        err = blk_rq_map_user(q, rq, uptr(hdr->din_xferp), hdr->din_xfer_len, GFP_KERNEL);
    if (err) goto fail;
    rq->sense_buf = sense;
    rq->sense_valid = 0;
    return rq;
fail:
    if (rq->cdb != rq->cdb_buf) kfree(rq->cdb);
    if (peer) {
        ignore_result(blk_rq_unmap_user(peer->bio));
        blk_put_request(peer);
    }
    blk_put_request(rq);
    return static_cast<request*>(ERR_PTR(err));
}

// Fills the header from a finished request and releases it; sense and
// read data go to the caller's memory only when it is there to take them.
int bsg_finish(request* rq, bsg_request_v4* hdr, bio* data, bio* bidi, bool to_user = true) {
    // Both functions release the mapped bios; the discard variant is used when the user's memory
    // must be left alone, as on last close.
    int (*unmap)(bio*) = to_user ? blk_rq_unmap_user : blk_rq_discard_user;
    // The result packs one status per byte: 0x08000002 gives device status 2, transport status 0
    // and driver status 8, and info becomes 1. Bits 8 to 15 are not reported.
    u32 word = static_cast<u32>(rq->result);
    hdr->device_status = word & 0xff;
    hdr->transport_status = (word >> 16) & 0xff;
    hdr->driver_status = (word >> 24) & 0xff;
    hdr->info = (hdr->device_status || hdr->transport_status || hdr->driver_status) ? 1 : 0;
    hdr->response_len = 0;
    int ret = 0;
    if (rq->sense_valid && hdr->response && to_user) {
        // The shorter length wins: 18 valid sense bytes with room for 32 copies 18, and with room
        // for 8 copies 8. response_len reports what was really copied.
        u32 n = min<u32>(hdr->max_response_len, rq->sense_valid);
        if (copy_to_user(uptr(hdr->response), rq->sense_buf, n))
            ret = -EFAULT;
        else
            hdr->response_len = n;
    }
    // The write residue comes from the main request and the read residue from its peer; a one-way
    // request fills in just the field for its direction.
    if (request* peer = rq->bidi_peer) {
        hdr->dout_resid = static_cast<s32>(rq->residual);
        hdr->din_resid = static_cast<s32>(peer->residual);
        int e = unmap(bidi);
        if (!ret) ret = e;
        blk_put_request(peer);
    } else if (rq_data_dir(rq)) {
        hdr->dout_resid = static_cast<s32>(rq->residual);
    } else {
        hdr->din_resid = static_cast<s32>(rq->residual);
    }
    if (!ret && rq->result < 0) ret = rq->result;
    // Runs even after an earlier failure, since the bios must be released either way; the first
    // error found is the one returned.
    int e = unmap(data);
    if (!ret) ret = e;
    if (rq->cdb != rq->cdb_buf) kfree(rq->cdb);
    // The sense buffer belongs to the caller, either on its stack or inside a bsg_cmd, so the
    // request must not keep pointing at it.
    rq->sense_buf = nullptr;
    blk_put_request(rq);
    return ret;
}

// Completion callback for commands queued by bsg_write. Once the lock is dropped a reader may take
// and free the command, so bc is not touched after that; this is why h is fetched first.
void bsg_rq_end_io(request* rq, int) {
    auto* bc = static_cast<bsg_cmd*>(rq->done_data);
    bsg_handle* h = bc->h;
    bc->hdr.duration = jiffies_to_msecs(jiffies - bc->hdr.duration);
    {
        spin_irqsave_guard g(&h->lock);
        list_move_tail(&bc->link, &h->done);
        h->done_count++;
    }
    wake_up(&h->wq_done);
}

// Last step for a finished command. Both counters drop together under the lock, which keeps the
// comparison in all_done right, and waiters on wq_free learn of the open slot. The handle is read
// before the memory goes.
void bsg_free_cmd(bsg_cmd* bc) {
    bsg_handle* h = bc->h;
    kmem_cache_free(bsg_cmd_cachep, bc);
    {
        spin_irqsave_guard g(&h->lock);
        h->queued--;
        h->done_count--;
    }
    wake_up(&h->wq_free);
}

// Reserves a slot first and allocates afterwards, because a GFP_KERNEL allocation may sleep and
// can't be done under the spinlock. A full handle fails at once with -EINVAL: at the default limit
// of 64, the 65th command is refused.
bsg_cmd* bsg_alloc_cmd(bsg_handle* h) {
    {
        spin_irq_guard g(&h->lock);
        if (h->queued >= h->max_queue) return static_cast<bsg_cmd*>(ERR_PTR(-EINVAL));
        h->queued++;
    }
    auto* bc = static_cast<bsg_cmd*>(kmem_cache_zalloc(bsg_cmd_cachep, GFP_KERNEL));
    if (!bc) {
        spin_irq_guard g(&h->lock);
        h->queued--;
        return static_cast<bsg_cmd*>(ERR_PTR(-ENOMEM));
    }
    bc->h = h;
    INIT_LIST_HEAD(&bc->link);
    return bc;
}

// The first completed command; null (with *err) when none may be had.
bsg_cmd* bsg_get_done_cmd(bsg_handle* h, bool nonblock, int* err) {
    // Loops because another reader may take the command between the wake-up and the lock, so the
    // list is tested again each time.
    for (;;) {
        {
            spin_irq_guard g(&h->lock);
            if (!list_empty(&h->done)) {
                auto* bc = container_of(h->done.next, bsg_cmd, link);
                list_del_init(&bc->link);
                return bc;
            }
        }
        if (nonblock) {
            *err = -EAGAIN;
            return nullptr;
        }
        if (wait_event_interruptible(h->wq_done, h->done_count != 0 || !list_empty(&h->done))) {
            *err = -ERESTARTSYS;
            return nullptr;
        }
    }
}

bool all_done(bsg_handle* h) {
    spin_irq_guard g(&h->lock);
    // Equal counts mean nothing is still running: 5 queued with 3 done leaves two to wait for,
    // while 5 and 5 lets bsg_release go on.
    return h->done_count == h->queued;
}

ssize_t bsg_write(file* f, const char* buf, size_t count, loff_t* pos) {
    auto* bf = static_cast<bsg_file*>(f->private_data);
    bsg_handle* h = bf->h;
    // Only whole 160-byte headers are accepted. A count of zero passes this test, skips the loop
    // and returns 0.
    if (count % sizeof(bsg_request_v4)) return -EINVAL;
    size_t done = 0;
    int err = 0;
    for (; done < count; done += sizeof(bsg_request_v4)) {
        bsg_cmd* bc = bsg_alloc_cmd(h);
        if (IS_ERR(bc)) {
            err = static_cast<int>(PTR_ERR(bc));
            break;
        }
        request* rq = copy_from_user(&bc->hdr, buf + done, sizeof(bc->hdr))
                          ? static_cast<request*>(ERR_PTR(-EFAULT))
                          : bsg_map_hdr(h->reg, bf, f->f_mode, &bc->hdr, bc->sense);
        if (IS_ERR(rq)) {
            err = static_cast<int>(PTR_ERR(rq));
            // Freed by hand rather than through bsg_free_cmd, which would also lower done_count;
            // this command never finished, so only its slot in queued is given back.
            kmem_cache_free(bsg_cmd_cachep, bc);
            {
                spin_irq_guard g(&h->lock);
                h->queued--;
            }
            wake_up(&h->wq_free);
            break;
        }
        bc->rq = rq;
        bc->data = rq->bio;
        bc->bidi_data = rq->bidi_peer ? rq->bidi_peer->bio : nullptr;
        // The field holds the start time until bsg_rq_end_io overwrites it with the duration.
        bc->hdr.duration = static_cast<u32>(jiffies);
        rq->done_data = bc;
        {
            // The command must be on a list and reachable through done_data before it starts,
            // since completion may come at any moment and moves the link to the done list.
            spin_irq_guard g(&h->lock);
            list_add_tail(&bc->link, &h->busy);
        }
        // Commands go to the head of the queue unless the flag asks for the tail. After this call
        // bc may already be gone, so the loop doesn't use it again.
        blk_execute_rq_nowait(h->queue, nullptr, rq, !(bc->hdr.flags & BSG_FLAG_Q_AT_TAIL), bsg_rq_end_io);
    }
    *pos = static_cast<loff_t>(done);
    // Headers already queued are reported even when a later one fails:
    // their results will be read, and the caller must know how many.
    return done ? static_cast<ssize_t>(done) : err;
}

ssize_t bsg_read(file* f, char* buf, size_t count, loff_t* pos) {
    auto* bf = static_cast<bsg_file*>(f->private_data);
    bsg_handle* h = bf->h;
    if (count % sizeof(bsg_request_v4)) return -EINVAL;
    size_t done = 0;
    int err = 0;
    for (; done < count; done += sizeof(bsg_request_v4)) {
        bsg_cmd* bc = bsg_get_done_cmd(h, f->f_flags & O_NONBLOCK, &err);
        if (!bc) break;
        err = bsg_finish(bc->rq, &bc->hdr, bc->data, bc->bidi_data);
        // The header is copied out even if bsg_finish reported an error, so the caller can see the
        // status. The command is freed in either case, and an error then ends the loop.
        if (copy_to_user(buf + done, &bc->hdr, sizeof(bc->hdr))) err = -EFAULT;
        bsg_free_cmd(bc);
        if (err) break;
    }
    *pos = static_cast<loff_t>(done);
    // Headers already given back count even when a later one fails.
    return done ? static_cast<ssize_t>(done) : err;
}

unsigned bsg_poll(file* f, poll_wait_table* wait) {
    bsg_handle* h = static_cast<bsg_file*>(f->private_data)->h;
    // Both wait queues are joined before the state is read, so a completion arriving in between
    // still wakes the poller.
    poll_wait(f, &h->wq_done, wait);
    poll_wait(f, &h->wq_free, wait);
    unsigned mask = 0;
    spin_irq_guard g(&h->lock);
    if (!list_empty(&h->done)) mask |= POLLIN | POLLRDNORM;
    if (h->queued < h->max_queue) mask |= POLLOUT;
    return mask;
}

long bsg_ioctl(file* f, unsigned cmd, unsigned long arg) {
    auto* bf = static_cast<bsg_file*>(f->private_data);
    bsg_handle* h = bf->h;
    void* p = reinterpret_cast<void*>(arg);
    switch (cmd) {
    case SG_GET_COMMAND_Q_: return put_user(h->max_queue, static_cast<int*>(p));
    case SG_SET_COMMAND_Q_: {
        int n;
        if (get_user(n, static_cast<int*>(p))) return -EFAULT;
        if (n < 1) return -EINVAL;
        spin_irq_guard g(&h->lock);
        // Affects later commands only. If the limit is cut to 4 while 10 are queued, those 10
        // carry on and bsg_alloc_cmd refuses new ones until seven have been freed.
        h->max_queue = n;
        return 0;
    }
    case SG_GET_RESERVED_SIZE:
    case SG_SET_RESERVED_SIZE:
    case SG_GET_VERSION_NUM:
    case SG_SET_TIMEOUT:
    case SG_GET_TIMEOUT:
    case SG_EMULATED_HOST:
    case SCSI_IOCTL_SEND_COMMAND:
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_GET_BUS_NUMBER:
        return scsi_cmd_ioctl(h->queue, nullptr, f->f_mode, cmd, p);
    case SG_IO: {
        bsg_request_v4 hdr;
        if (copy_from_user(&hdr, p, sizeof(hdr))) return -EFAULT;
        // May live on the stack because blk_execute_rq waits for the request to end, and
        // bsg_finish drops the request's pointer to it before this function returns.
        u8 sense[SENSE_SIZE];
        memset(sense, 0, sizeof(sense));
        request* rq = bsg_map_hdr(h->reg, bf, f->f_mode, &hdr, sense);
        if (IS_ERR(rq)) return PTR_ERR(rq);
        bio* data = rq->bio;
        bio* bidi = rq->bidi_peer ? rq->bidi_peer->bio : nullptr;
        // The return value is not needed: bsg_finish reads the outcome from the request's result.
        // This path takes no command slot, so max_queue doesn't limit it.
        ignore_result(blk_execute_rq(h->queue, nullptr, rq, !(hdr.flags & BSG_FLAG_Q_AT_TAIL)));
        int ret = bsg_finish(rq, &hdr, data, bidi);
        if (copy_to_user(p, &hdr, sizeof(hdr))) return -EFAULT;
        return ret;
    }
    default: return -ENOTTY;
    }
}

// Call with bsg_mutex held, as refs has no other protection. The release callback runs before
// put_device because it is given the parent, which our reference keeps alive until then.
void bsg_put_registration(bsg_registration* reg) {
    if (--reg->refs) return;
    if (reg->release) reg->release(reg->parent);
    put_device(reg->parent);
    kfree(reg);
}

int bsg_open(inode* ino, file* f) {
    int minor = static_cast<int>(iminor(ino));
    mutex_guard g(&bsg_mutex);
    auto* reg = static_cast<bsg_registration*>(idr_find(&bsg_minor_idr, minor));
    if (!reg) return -ENODEV;
    auto* bf = static_cast<bsg_file*>(kzalloc(sizeof(bsg_file), GFP_KERNEL));
    if (!bf) return -ENOMEM;
    bf->rawio = capable(CAP_SYS_RAWIO);
    // Files of one minor meet on the same chain: minor 11 uses chain 3. The match itself is made
    // on the queue pointer.
    list_link* chain = &bsg_device_list[minor % BSG_HASH_SIZE];
    if (!chain->next) INIT_LIST_HEAD(chain);
    bsg_handle* h = nullptr;
    bsg_handle* x;
    list_for_each_entry(x, chain, hash_link) {
        if (x->queue == reg->queue) {
            h = x;
            break;
        }
    }
    if (h) {
        atomic_inc(&h->opens);
    } else {
        // This queue reference belongs to the handle, not to the file, and is dropped in
        // bsg_release with the last close.
        if (!blk_get_queue(reg->queue)) {
            kfree(bf);
            return -ENXIO;
        }
        h = static_cast<bsg_handle*>(kzalloc(sizeof(bsg_handle), GFP_KERNEL));
        if (!h) {
            blk_put_queue(reg->queue);
            kfree(bf);
            return -ENOMEM;
        }
        h->queue = reg->queue;
        // kzalloc runs no constructors, so the member initialisers in the struct don't apply and
        // the lock, lists and wait queues must be set up here.
        h->lock = SPINLOCK_UNLOCKED;
        INIT_LIST_HEAD(&h->busy);
        INIT_LIST_HEAD(&h->done);
        init_waitqueue_head(&h->wq_done);
        init_waitqueue_head(&h->wq_free);
        h->max_queue = BSG_DEFAULT_CMDS;
        h->reg = reg;
        atomic_set(&h->opens, 1);
        strlcpy(h->name, dev_name(reg->class_dev), sizeof(h->name));
        list_add(&h->hash_link, chain);
    }
    // Taken for each file, even when the handle is shared; every bsg_release gives back exactly
    // one.
    reg->refs++;
    bf->h = h;
    f->private_data = bf;
    return 0;
}

int bsg_release(inode*, file* f) {
    auto* bf = static_cast<bsg_file*>(f->private_data);
    bsg_handle* h = bf->h;
    kfree(bf);
    mutex_guard g(&bsg_mutex);
    bsg_registration* reg = h->reg;
    int ret = 0;
    if (atomic_dec_and_test(&h->opens)) {
        // Removed from the chain first, under bsg_mutex, so no new open can find a handle that is
        // going away. The mutex stays held while the commands drain, so other opens wait too.
        list_del(&h->hash_link);
        // Commands still running finish before their buffers go.
        wait_event(h->wq_done, all_done(h));
        int err = 0;
        // The lock is held just to take one command off the list; bsg_finish unmaps and frees, and
        // runs without it.
        while (bsg_cmd* bc = [&]() -> bsg_cmd* {
                   spin_irq_guard lg(&h->lock);
                   if (list_empty(&h->done)) return nullptr;
                   auto* c = container_of(h->done.next, bsg_cmd, link);
                   list_del_init(&c->link);
                   return c;
               }()) {
            // The closing task may not be the one that queued the command:
            // nothing is written to its memory.
            err = bsg_finish(bc->rq, &bc->hdr, bc->data, bc->bidi_data, false);
            if (err && !ret) ret = err;
            bsg_free_cmd(bc);
        }
        // Saved before the handle is freed, since the queue reference is given back last.
        blkdev_queue* q = h->queue;
        kfree(h);
        bsg_put_registration(reg);
        blk_put_queue(q);
        return ret;
    }
    bsg_put_registration(reg);
    return ret;
}

constinit const file_operations bsg_fops = {
    .llseek = default_llseek,
    .read = bsg_read,
    .write = bsg_write,
    .poll = bsg_poll,
    .unlocked_ioctl = bsg_ioctl,
    .open = bsg_open,
    .release = bsg_release,
};

char* bsg_devnode(device* dev, u16*) { return kasprintf(GFP_KERNEL, "bsg/%s", dev_name(dev)); }

int bsg_init() {
    bsg_cmd_cachep = kmem_cache_create("bsg_cmd", sizeof(bsg_cmd), 0, 0, nullptr);
    if (!bsg_cmd_cachep) {
        pr_err("bsg: failed creating slab cache\n");
        return -ENOMEM;
    }
    for (auto& l : bsg_device_list) INIT_LIST_HEAD(&l);
    bsg_class = class_create(nullptr, "bsg");
    if (IS_ERR(bsg_class)) {
        int err = static_cast<int>(PTR_ERR(bsg_class));
        // bsg_register_queue tests this pointer for null to learn whether set-up worked, and an
        // error pointer would pass as a class.
        bsg_class = nullptr;
        kmem_cache_destroy(bsg_cmd_cachep);
        return err;
    }
    bsg_class->devnode = bsg_devnode;
    dev_t devid;
    // Reserves as many minors as idr_alloc may hand out in bsg_register_queue, so each registered
    // queue has a number in this region.
    int err = alloc_chrdev_region(&devid, 0, BSG_MAX_DEVS, "bsg");
    if (err) {
        class_destroy(bsg_class);
        kmem_cache_destroy(bsg_cmd_cachep);
        return err;
    }
    bsg_major = static_cast<int>(MAJOR(devid));
    cdev_init(&bsg_cdev, &bsg_fops);
    // Comes after the class and the cache are ready, because opens can reach the driver as soon as
    // the device is added.
    err = cdev_add(&bsg_cdev, MKDEV(bsg_major, 0), BSG_MAX_DEVS);
    if (err) {
        unregister_chrdev_region(MKDEV(bsg_major, 0), BSG_MAX_DEVS);
        class_destroy(bsg_class);
        kmem_cache_destroy(bsg_cmd_cachep);
        return err;
    }
    pr_info("Block layer SCSI generic (bsg) driver version 0.4 loaded (major %d)\n", bsg_major);
    return 0;
}
device_initcall(bsg_init);

}  // namespace

int bsg_register_queue(blkdev_queue* q, device* parent, const char* name, void (*release)(device*)) {
    // A queue with neither a request function nor multiqueue operations can't run these commands;
    // it gets no node, and that counts as success.
    if (!q->run_fn && !q->mq_driver_ops) return 0;
    if (!bsg_class) return -ENODEV;
    if (!name) name = dev_name(parent);
    auto* reg = static_cast<bsg_registration*>(kzalloc(sizeof(bsg_registration), GFP_KERNEL));
    if (!reg) return -ENOMEM;
    // Held to the end: the minor can be found as soon as idr_alloc returns, and bsg_open, which
    // uses class_dev, must wait until that is set.
    mutex_guard g(&bsg_mutex);
    int minor = idr_alloc(&bsg_minor_idr, reg, 0, BSG_MAX_DEVS, GFP_KERNEL);
    if (minor < 0) {
        kfree(reg);
        if (minor == -ENOSPC) {
            pr_err("bsg: too many bsg devices\n");
            return -EINVAL;
        }
        return minor;
    }
    reg->minor = minor;
    reg->queue = q;
    // Keeps the parent alive for the release callback, even if the last file closes long after the
    // queue was unregistered.
    reg->parent = get_device(parent);
    reg->release = release;
    reg->refs = 1;
    device* cd = device_create(bsg_class, parent, MKDEV(bsg_major, minor), nullptr, "%s", name);
    if (IS_ERR(cd)) {
        put_device(parent);
        idr_remove(&bsg_minor_idr, minor);
        kfree(reg);
        return static_cast<int>(PTR_ERR(cd));
    }
    reg->class_dev = cd;
    if (q->sysfs_obj.state_in_sysfs) {
        int err = sysfs_create_link(&q->sysfs_obj, &cd->kobj, "bsg");
        if (err) {
            device_unregister(cd);
            put_device(parent);
            idr_remove(&bsg_minor_idr, minor);
            kfree(reg);
            return err;
        }
    }
    // Done last, so none of the failure paths above has to take the registration off the list.
    list_add_tail(&reg->link, &registrations);
    return 0;
}

void bsg_unregister_queue(blkdev_queue* q) {
    mutex_guard g(&bsg_mutex);
    bsg_registration* reg = nullptr;
    bsg_registration* r;
    list_for_each_entry(r, &registrations, link) {
        if (r->queue == q) {
            reg = r;
            break;
        }
    }
    // Normal for a queue that bsg_register_queue skipped, so callers need not know whether a node
    // exists.
    if (!reg) return;
    list_del(&reg->link);
    // From here bsg_open finds nothing under this minor and returns -ENODEV; files already open
    // keep their handle.
    idr_remove(&bsg_minor_idr, reg->minor);
    if (q->sysfs_obj.state_in_sysfs) sysfs_remove_link(&q->sysfs_obj, "bsg");
    device_unregister(reg->class_dev);
    reg->class_dev = nullptr;
    // Drops the registration's own reference. With files still open the structure stays until the
    // last bsg_release; otherwise it is freed here, so reg must not be used afterwards.
    bsg_put_registration(reg);
}
