// The request path of a logical unit: its block queue, preparation of
// commands from block requests, the readiness checks of unit, target and
// host, dispatch to the host driver, completion and requeue.
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/delay.h>
#include <ulvek/elevator.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/panic.h>
#include <ulvek/genhd.h>
#include <ulvek/jiffies.h>
#include <ulvek/mempool.h>
#include <ulvek/random.h>
#include <ulvek/ratelimit.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <asm/irqflags.h>
#include <ulvek/mm.h>

#include "scsi_priv.h"
#include <ulvek/export.h>

namespace {

// Scatter-table chunks of 8 to 128 entries, each size with a reserve of two.
struct scsi_host_sg_pool {
    unsigned size;
    const char* name;
    kmem_cache* slab;
    mempool* pool;
};
// Sizes must ascend, since sg_pool_for takes the first that fits.
constinit scsi_host_sg_pool scsi_sg_pools[] = {
    {8, "sgpool-8", nullptr, nullptr},     {16, "sgpool-16", nullptr, nullptr},
    {32, "sgpool-32", nullptr, nullptr},   {64, "sgpool-64", nullptr, nullptr},
    {128, "sgpool-128", nullptr, nullptr},
};
constexpr unsigned SG_POOLS = sizeof(scsi_sg_pools) / sizeof(scsi_sg_pools[0]);
constinit kmem_cache* scsi_sdb_cache = nullptr;

// Picks the smallest pool that holds nents: 20 entries come from the pool of 32. The callers use
// the result unchecked, so SCSI_MAX_SG_SEGMENTS must not exceed the largest size here.
scsi_host_sg_pool* sg_pool_for(unsigned nents) {
    BUG_ON(nents > SCSI_MAX_SG_SEGMENTS);
    for (auto& p : scsi_sg_pools)
        if (nents <= p.size) return &p;
    return nullptr;
}

scatterlist* scsi_sg_alloc(unsigned nents, gfp_t gfp) {
    return static_cast<scatterlist*>(mempool_alloc(sg_pool_for(nents)->pool, gfp));
}
// nents must lead to the same pool as at allocation, or the chunk would be returned to the wrong
// mempool.
void scsi_sg_free(scatterlist* sg, unsigned nents) { mempool_free(sg, sg_pool_for(nents)->pool); }

void scsi_free_sgtable(scsi_data_buffer* sdb) {
    if (sdb->table.first) __sg_free_table(&sdb->table, SCSI_MAX_SG_SEGMENTS, false, scsi_sg_free);
    // Cleared so that a second call finds nothing to free; the error path of scsi_init_sgtable
    // relies on this when scsi_init_io releases the buffers again.
    sdb->table.first = nullptr;
}

// Sizes the table by the request's segment count, then lets the block layer fill it. The
// allocation is atomic because preparation runs under the queue lock, where sleeping is forbidden.
int scsi_init_sgtable(request* rq, scsi_data_buffer* sdb) {
    unsigned n = rq->phys_segments;
    if (__sg_alloc_table(&sdb->table, n, SCSI_MAX_SG_SEGMENTS, nullptr, GFP_ATOMIC, scsi_sg_alloc)) {
        // A table of several chunks may have failed halfway, so the chunks already chained are
        // given back.
        scsi_free_sgtable(sdb);
        return BLKPREP_DEFER;
    }
    int count = blk_rq_map_sg(rq->owner_queue, rq, sdb->table.first);
    BUG_ON(static_cast<unsigned>(count) > sdb->table.allocated);
    // Mapping can merge neighbours: 10 segments may fill 8 entries. used is what counts from here
    // on, while allocated stays what was reserved.
    sdb->table.used = static_cast<u32>(count);
    sdb->length = blk_rq_bytes(rq);
    return BLKPREP_OK;
}

// Relies on the disk's owner_data pointing to a structure whose first member is the scsi_driver
// pointer. Returns null for requests without a disk.
scsi_driver* scsi_cmd_to_driver(scsi_command* c) {
    gendisk* d = c->request->disk;
    return d && d->owner_data ? *static_cast<scsi_driver**>(d->owner_data) : nullptr;
}

// Completed with the queue's soft-interrupt completion, so that every
// command takes one road back.
void scsi_done(scsi_command* c) { blk_complete_request(c->request); }

}  // namespace

// Builds the cache and then a slab and a mempool per size; the slab comes first because the
// mempool draws from it. Any failure after the first cache tears everything down through
// scsi_exit_queue.
int scsi_init_queue() {
    scsi_sdb_cache = kmem_cache_create("scsi_data_buffer", sizeof(scsi_data_buffer), 0, 0, nullptr);
    if (!scsi_sdb_cache) {
        pr_err("SCSI: can't init scsi sdb cache\n");
        return -ENOMEM;
    }
    for (auto& p : scsi_sg_pools) {
        p.slab = kmem_cache_create(p.name, p.size * sizeof(scatterlist), 0, SLAB_HWCACHE_ALIGN, nullptr);
        if (!p.slab) {
            pr_err("SCSI: can't init sg slab %s\n", p.name);
            goto cleanup;
        }
        p.pool = mempool_create(2, mempool_alloc_slab, mempool_free_slab, p.slab);
        if (!p.pool) {
            pr_err("SCSI: can't init sg mempool %s\n", p.name);
            goto cleanup;
        }
    }
    return 0;
cleanup:
    scsi_exit_queue();
    return -ENOMEM;
}

// Copes with a half-built set, as scsi_init_queue leaves it on failure, by skipping null members.
// A pool goes before its slab because it still holds reserved elements from it. Clearing the
// pointers makes a repeated call harmless.
void scsi_exit_queue() {
    for (auto& p : scsi_sg_pools) {
        if (p.pool) mempool_destroy(p.pool);
        if (p.slab) kmem_cache_destroy(p.slab);
        p.pool = nullptr;
        p.slab = nullptr;
    }
    if (scsi_sdb_cache) kmem_cache_destroy(scsi_sdb_cache);
    scsi_sdb_cache = nullptr;
}

// Frees the data table and, if present, the protection table with its descriptor, and leaves the
// command without buffers. May be called again on the same command, since the fields tested here
// are cleared.
void scsi_release_buffers(scsi_command* c) {
    if (c->sdb.table.used || c->sdb.table.first) scsi_free_sgtable(&c->sdb);
    memset(&c->sdb, 0, sizeof(c->sdb));
    if (c->prot_sdb) {
        scsi_free_sgtable(c->prot_sdb);
        kmem_cache_free(scsi_sdb_cache, c->prot_sdb);
        c->prot_sdb = nullptr;
    }
}

// Attaches a scatter table to the command. On BLKPREP_DEFER the command itself has been freed, so
// callers must return without touching it.
int scsi_init_io(scsi_command* c) {
    request* rq = c->request;
    scsi_device* s = c->device;
    BUG_ON(!rq->phys_segments);
    int err = scsi_init_sgtable(rq, &c->sdb);
    if (err == BLKPREP_OK) return BLKPREP_OK;
    // No memory now: the request goes back without a command and is
    // prepared anew later.
    scsi_release_buffers(c);
    // Must be cleared before the command is put: scsi_get_cmd_from_req would otherwise reuse the
    // freed command at the next preparation.
    rq->driver_special = nullptr;
    scsi_put_command(c);
    // Drops the reference that scsi_get_cmd_from_req took along with the command.
    put_device(&s->sdev_gendev);
    return BLKPREP_DEFER;
}
EXPORT_SYMBOL(scsi_init_io);

// Resets what an earlier attempt may have left, so old sense data or an old residue is not read as
// the outcome of this one. A cmd_len of 0 is derived from the opcode in the first CDB byte.
void scsi_init_cmd_errh(scsi_command* c) {
    c->serial_number = 0;
    scsi_set_resid(c, 0);
    memset(c->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
    if (c->cmd_len == 0) c->cmd_len = static_cast<u16>(scsi_command_size(c->cmnd));
}

namespace {

// Decides by unit state alone whether a request may be prepared. KILL fails it for good; DEFER
// leaves it queued until the state changes. Requests flagged RQ_PREEMPT, such as those of
// scsi_execute, still pass in the quiesced state and in those that reach the default case.
int scsi_prep_state_check(scsi_device* s, request* rq) {
    if (s->sdev_state == SDEV_RUNNING) return BLKPREP_OK;
    switch (s->sdev_state) {
    case SDEV_OFFLINE:
    case SDEV_TRANSPORT_OFFLINE:
        sdev_printk(KERN_ERR, s, "rejecting I/O to offline device\n");
        return BLKPREP_KILL;
    case SDEV_DEL:
        sdev_printk(KERN_ERR, s, "rejecting I/O to dead device\n");
        return BLKPREP_KILL;
    case SDEV_QUIESCE:
        return (rq->flags & RQ_PREEMPT) ? BLKPREP_OK : BLKPREP_DEFER;
    case SDEV_BLOCK:
    case SDEV_CREATED_BLOCK:
        return BLKPREP_DEFER;
    default:
        return (rq->flags & RQ_PREEMPT) ? BLKPREP_OK : BLKPREP_KILL;
    }
}

scsi_command* scsi_get_cmd_from_req(scsi_device* s, request* rq) {
    // A request that still carries its command keeps it, and no second device reference is taken.
    if (rq->driver_special) return static_cast<scsi_command*>(rq->driver_special);
    // Each command holds a reference on its unit, so that the unit outlives it; the paths that
    // free the command drop it.
    if (!get_device(&s->sdev_gendev)) return nullptr;
    scsi_command* c = scsi_get_command(s, GFP_ATOMIC);
    if (!c) {
        put_device(&s->sdev_gendev);
        return nullptr;
    }
    rq->driver_special = c;
    c->tag = static_cast<u8>(rq->tag);
    c->request = rq;
    // The command shares the request's CDB buffer instead of copying it, so a write through cmnd
    // changes rq->cdb as well.
    c->cmnd = rq->cdb;
    c->prot_op = 0;
    return c;
}

// For requests whose sender supplied the CDB: just the data, the length and the retry limit are
// taken over. Without a bio there must be no bytes to transfer, which the BUG_ON enforces.
int scsi_setup_blk_pc_cmnd(scsi_command* c) {
    request* rq = c->request;
    if (rq->bio) {
        if (scsi_init_io(c)) return BLKPREP_DEFER;
    } else {
        BUG_ON(blk_rq_bytes(rq));
        memset(&c->sdb, 0, sizeof(c->sdb));
    }
    c->cmd_len = rq->cdb_len;
    c->transfersize = blk_rq_bytes(rq);
    c->allowed = rq->retry_count;
    return BLKPREP_OK;
}

// Direction follows from size first: a request of 0 bytes gets DMA_NONE even if flagged as a
// write. File system requests then have their CDB built by the upper driver, and are killed if
// there is none.
int scsi_setup_cmnd(scsi_command* c) {
    request* rq = c->request;
    if (!blk_rq_bytes(rq))
        c->sc_data_direction = DMA_NONE;
    else
        c->sc_data_direction = rq_data_dir(rq) ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
    switch (rq->type) {
    case REQ_TYPE_FS: {
        // Clears leftovers in the shared CDB buffer, so init_command has to set just the bytes it
        // needs.
        memset(c->cmnd, 0, MAX_COMMAND_SIZE);
        scsi_driver* drv = scsi_cmd_to_driver(c);
        if (!drv || !drv->init_command) return BLKPREP_KILL;
        return drv->init_command(c);
    }
    case REQ_TYPE_BLOCK_PC:
        return scsi_setup_blk_pc_cmnd(c);
    default:
        return BLKPREP_KILL;
    }
}

// Turns the outcome of preparation into bookkeeping; the paths of scsi_prep_fn all end here. A
// killed request gets DID_NO_CONNECT and loses its command, if it got one, together with the unit
// reference.
int scsi_prep_return(blkdev_queue* q, request* rq, int ret) {
    scsi_device* s = static_cast<scsi_device*>(q->driver_data);
    switch (ret) {
    case BLKPREP_KILL:
        rq->result = static_cast<int>(host_result(DID_NO_CONNECT));
        if (auto* c = static_cast<scsi_command*>(rq->driver_special)) {
            scsi_release_buffers(c);
            scsi_put_command(c);
            put_device(&s->sdev_gendev);
            rq->driver_special = nullptr;
        }
        break;
    case BLKPREP_DEFER:
        // Nothing in flight will run the queue again: come back shortly.
        if (atomic_read(&s->device_busy) == 0) blk_delay_queue(q, SCSI_QUEUE_DELAY);
        break;
    default:
        // Marks the request as prepared, so that when it is requeued and peeked at again the block
        // layer does not build the command a second time.
        rq->flags |= RQ_DONTPREP;
    }
    return ret;
}

int scsi_prep_fn(blkdev_queue* q, request* rq) {
    scsi_device* s = static_cast<scsi_device*>(q->driver_data);
    int ret = scsi_prep_state_check(s, rq);
    if (ret != BLKPREP_OK) return scsi_prep_return(q, rq, ret);
    scsi_command* c = scsi_get_cmd_from_req(s, rq);
    // No command could be had just now, which is a shortage and not an error, so the request
    // waits.
    if (!c) return scsi_prep_return(q, rq, BLKPREP_DEFER);
    return scsi_prep_return(q, rq, scsi_setup_cmnd(c));
}

// Counterpart of init_command: lets the upper driver free what it attached. It finds the command
// through driver_special, so that pointer must still be set when the block layer calls this.
void scsi_unprep_fn(blkdev_queue*, request* rq) {
    if (rq->type != REQ_TYPE_FS) return;
    auto* c = static_cast<scsi_command*>(rq->driver_special);
    if (!c) return;
    scsi_driver* drv = scsi_cmd_to_driver(c);
    if (drv && drv->uninit_command) drv->uninit_command(c);
}

// Whether the unit may take one more command; counts it busy when so.
bool scsi_dev_queue_ready(blkdev_queue* q, scsi_device* s) {
    // Counts first and checks after, so two contexts cannot both take the last slot; busy is the
    // number in flight before this one.
    int busy = atomic_inc_return(&s->device_busy) - 1;
    if (atomic_read(&s->device_blocked)) {
        if (busy) goto out_dec;
        // device_blocked counts down while the unit is idle. Set to 3, it makes two attempts fail,
        // each after a delay, and lets the third through. With commands in flight it is left
        // alone, since a completion will run the queue again.
        if (atomic_dec_return(&s->device_blocked) > 0) {
            blk_delay_queue(q, SCSI_QUEUE_DELAY);
            goto out_dec;
        }
    }
    if (busy >= s->queue_depth) goto out_dec;
    return true;
out_dec:
    atomic_dec(&s->device_busy);
    return false;
}

// Takes a target slot for one command, or refuses. A target without a limit is not counted at all,
// so any code that changes target_busy must first check can_queue > 0.
bool scsi_target_queue_ready(scsi_host* h, scsi_device* s) {
    scsi_target* t = starget_of(s);
    if (t->single_lun) {
        spin_irqsave_guard g(h->host_lock);
        // On a single_lun target one unit at a time may be active. The owner set here stays until
        // scsi_single_lun_run clears it.
        if (t->starget_sdev_user && t->starget_sdev_user != s) return false;
        t->starget_sdev_user = s;
    }
    if (t->can_queue <= 0) return true;
    int busy = atomic_inc_return(&t->target_busy) - 1;
    if (atomic_read(&t->target_blocked) > 0) {
        if (busy) goto starved;
        if (atomic_dec_return(&t->target_blocked) > 0) goto out_dec;
    }
    if (busy >= static_cast<int>(t->can_queue)) goto starved;
    return true;
starved : {
    spin_irqsave_guard g(h->host_lock);
    // The unit queues up for a free slot; scsi_starved_list_run restarts it. The move works
    // whether or not the entry was on the list already.
    list_move_tail(&s->starved_entry, &h->starved_list);
}
out_dec:
    atomic_dec(&t->target_busy);
    return false;
}

// Takes a host slot under the same scheme as the target check. During recovery it refuses before
// counting, so new commands do not disturb the host_busy count that recovery waits on.
bool scsi_host_queue_ready(scsi_host* h, scsi_device* s) {
    if (scsi_host_in_recovery(h)) return false;
    int busy = atomic_inc_return(&h->host_busy) - 1;
    if (atomic_read(&h->host_blocked) > 0) {
        if (busy) goto starved;
        if (atomic_dec_return(&h->host_blocked) > 0) goto out_dec;
    }
    if ((h->can_queue > 0 && busy >= h->can_queue) || h->host_self_blocked) goto starved;
    // Tested without the lock to keep the common case cheap, then again under it, because another
    // processor may have taken the unit off the list in between.
    if (!list_empty(&s->starved_entry)) {
        spin_irqsave_guard g(h->host_lock);
        if (!list_empty(&s->starved_entry)) list_del_init(&s->starved_entry);
    }
    return true;
starved : {
    spin_irqsave_guard g(h->host_lock);
    // A unit already waiting keeps its place in the list.
    if (list_empty(&s->starved_entry)) list_add_tail(&s->starved_entry, &h->starved_list);
}
out_dec:
    atomic_dec(&h->host_busy);
    return false;
}

// Fails a prepared request without showing it to the host driver. It runs with the queue lock held
// and passes through the normal completion, which frees the command.
void scsi_kill_request(request* rq) {
    auto* c = static_cast<scsi_command*>(rq->driver_special);
    // Takes the request off the queue; otherwise the loop in scsi_request_fn would peek at the
    // same one again.
    blk_start_request(rq);
    scmd_printk(KERN_INFO, c, "killing request\n");
    scsi_device* s = c->device;
    scsi_target* t = starget_of(s);
    scsi_init_cmd_errh(c);
    c->result = host_result(DID_NO_CONNECT);
    atomic_inc(&s->iorequest_cnt);
    // The completion takes these back.
    atomic_inc(&s->device_busy);
    atomic_inc(&s->host->host_busy);
    if (t->can_queue > 0) atomic_inc(&t->target_busy);
    blk_complete_request(rq);
}

// Returns 0 when the host driver has taken the command or when it was completed here with an
// error. Any other value means it was not started, and serves as the reason passed to
// __scsi_queue_insert.
int scsi_dispatch_cmd(scsi_command* c) {
    scsi_device* s = c->device;
    scsi_host* h = s->host;
    atomic_inc(&s->iorequest_cnt);
    if (s->sdev_state == SDEV_DEL) {
        c->result = host_result(DID_NO_CONNECT);
        c->scsi_done(c);
        return 0;
    }
    if (scsi_device_blocked(s)) return SCSI_MLQUEUE_DEVICE_BUSY;
    // Old units read the lun from the top three bits of CDB byte 1. Lun 3 with byte 0x08 gives
    // 0x08 | 0x60 = 0x68.
    if (s->scsi_level <= SCSI_2 && s->scsi_level != SCSI_UNKNOWN && s->lun_in_cdb)
        c->cmnd[1] = static_cast<u8>((c->cmnd[1] & 0x1f) | ((s->lun << 5) & 0xe0));
    // A CDB longer than the host accepts would fail on every retry, so it is completed with an
    // error instead of requeued.
    if (c->cmd_len > h->max_cmd_len) {
        c->result = host_result(DID_ABORT);
        c->scsi_done(c);
        return 0;
    }
    if (h->shost_state == SHOST_DEL) {
        c->result = host_result(DID_NO_CONNECT);
        c->scsi_done(c);
        return 0;
    }
    int rtn = h->hostt->queuecommand(h, c);
    // Unknown nonzero values become host busy, so that __scsi_queue_insert finds a case that sets
    // a blocked counter.
    if (rtn && rtn != SCSI_MLQUEUE_DEVICE_BUSY && rtn != SCSI_MLQUEUE_TARGET_BUSY) rtn = SCSI_MLQUEUE_HOST_BUSY;
    return rtn;
}

// Feeds the queue to the host until it is empty or a limit is hit. It is entered and left with the
// queue lock held and interrupts off, and drops the lock in between because the target and host
// checks take host_lock and queuecommand runs without it. Slots are taken in the order unit,
// target, host, and the exit labels undo them in reverse.
void scsi_request_fn(blkdev_queue* q) {
    scsi_device* s = static_cast<scsi_device*>(q->driver_data);
    scsi_host* h = s->host;
    request* rq;
    scsi_command* c;
    for (;;) {
        rq = blk_peek_request(q);
        if (!rq) return;
        // Checked before any slot is taken, so each request of an offline unit can be killed in
        // turn without undoing counts.
        if (!scsi_device_online(s)) {
            sdev_printk(KERN_ERR, s, "rejecting I/O to offline device\n");
            scsi_kill_request(rq);
            continue;
        }
        // Nothing has been started yet and the failed check took its count back, so the request
        // simply stays at the head.
        if (!scsi_dev_queue_ready(q, s)) return;
        // blk_queue_start_tag returns 0 when it has given a tag and started the request itself. In
        // the other cases the request is started here, even when a tagged queue had no tag left.
        if (!(q->tag_map && blk_queue_flag(q, QF_TAGGED) && !blk_queue_start_tag(q, rq))) blk_start_request(rq);
        spin_unlock_irq(q->qlock);
        c = static_cast<scsi_command*>(rq->driver_special);
        if (!c) {
            pr_crit("impossible request in %s.\n", "scsi_request_fn");
            pr_crit("please mail a stack trace to the SCSI maintainers\n");
            blk_dump_rq_flags(rq, "foo");
            BUG();
        }
        // This catches the request that got no tag: the unit joins the starved list and the
        // request goes back to the queue.
        if (q->tag_map && blk_queue_flag(q, QF_TAGGED) && !(rq->flags & RQ_QUEUED)) {
            spin_irqsave_guard g(h->host_lock);
            if (list_empty(&s->starved_entry)) list_add_tail(&s->starved_entry, &h->starved_list);
            goto not_ready;
        }
        if (!scsi_target_queue_ready(h, s)) goto not_ready;
        if (!scsi_host_queue_ready(h, s)) goto host_not_ready;
        c->flags = s->simple_tags ? SCMD_TAGGED : 0;
        scsi_init_cmd_errh(c);
        c->scsi_done = scsi_done;
        if (int rtn = scsi_dispatch_cmd(c)) {
            // Comes before the queue lock is taken again because it takes that lock itself. It
            // also gives back all the slots, hence the jump past the code that would do so a
            // second time.
            __scsi_queue_insert(c, rtn, 1);
            spin_lock_irq(q->qlock);
            goto out_delay;
        }
        spin_lock_irq(q->qlock);
    }
host_not_ready:
    // The host check has already undone its own count; what remains here is the target's, then the
    // unit's below.
    if (starget_of(s)->can_queue > 0) atomic_dec(&starget_of(s)->target_busy);
not_ready:
    spin_lock_irq(q->qlock);
    blk_requeue_request(q, rq);
    atomic_dec(&s->device_busy);
out_delay:
    // With nothing in flight no completion will run this queue again, so a delayed run keeps it
    // from stalling.
    if (!atomic_read(&s->device_busy) && !scsi_device_blocked(s)) blk_delay_queue(q, SCSI_QUEUE_DELAY);
}

int scsi_lld_busy(blkdev_queue* q) {
    // A queue being torn down is reported as not busy, whatever the counters say.
    if (blk_queue_dying(q)) return 0;
    scsi_device* s = static_cast<scsi_device*>(q->driver_data);
    scsi_host* h = s->host;
    // Tells users of the queue whether a request sent now would just wait. The counters are read
    // without a lock, so the answer is a hint.
    return scsi_host_in_recovery(h) || atomic_read(&s->device_busy) >= s->queue_depth ||
           atomic_read(&s->device_blocked) > 0;
}

}  // namespace

// Creates the unit's queue, passes the adapter's limits to the block layer and hooks in this
// code's callbacks. Returns null if the queue cannot be allocated. The caller must set
// driver_data, which the callbacks read, before requests arrive.
blkdev_queue* scsi_alloc_queue(scsi_device* s) {
    scsi_host* h = s->host;
    blkdev_queue* q = blk_init_queue(scsi_request_fn, nullptr);
    if (!q) return nullptr;
    blk_queue_max_segments(q, static_cast<unsigned short>(h->sg_tablesize < SCSI_MAX_SG_SEGMENTS ? h->sg_tablesize
                                                                                               : SCSI_MAX_SG_SEGMENTS));
    blk_queue_max_hw_sectors(q, h->max_sectors);
    // Buffers beyond what the adapter can address go through bounce pages.
    u64 bounce = 0xffffffffull;
    const device* parent = h->shost_gendev.parent;
    // ISA DMA has 24 address bits, so the limit is 16 MiB. Otherwise the device's own mask counts,
    // cut to a page boundary: 0xffffffff becomes 0xfffff000 with 4096-byte pages. Without either,
    // 32 bits are assumed.
    if (h->unchecked_isa_dma)
        bounce = 0x00ffffffull;
    else if (parent && parent->dma_mask && *parent->dma_mask)
        bounce = *parent->dma_mask & ~static_cast<u64>(PAGE_SIZE - 1);
    blk_queue_bounce_limit(q, bounce);
    blk_queue_segment_boundary(q, h->dma_boundary);
    blk_queue_max_segment_size(q, 65536);
    if (!h->use_clustering) q->dev_limits.clustering = 0;
    // Buffers must start and end on 4-byte boundaries to be used directly.
    q->dma_align_mask = 3;
    blk_queue_prep_rq(q, scsi_prep_fn);
    blk_queue_unprep_rq(q, scsi_unprep_fn);
    blk_queue_softirq_done(q, scsi_softirq_done);
    blk_queue_rq_timed_out(q, scsi_times_out);
    q->busy_fn = scsi_lld_busy;
    return q;
}

// ---- completion and requeue ----

void scsi_device_unbusy(scsi_device* s) {
    scsi_host* h = s->host;
    scsi_target* t = starget_of(s);
    // Dropped before the recovery check, so that scsi_eh_wakeup sees a host count without this
    // command.
    atomic_dec(&h->host_busy);
    // The same condition as when counting, or an unlimited target would drop below zero.
    if (t->can_queue > 0) atomic_dec(&t->target_busy);
    if (scsi_host_in_recovery(h) && (h->host_failed || h->host_eh_scheduled)) {
        spin_irqsave_guard g(h->host_lock);
        scsi_eh_wakeup(h);
    }
    atomic_dec(&s->device_busy);
}

// Puts a command back for another try with its preparation kept: driver_special and RQ_DONTPREP
// stay. The reason decides whether host, unit or target pauses. unbusy must be 1 while the command
// still holds its slots and 0 once they were returned. The caller must not hold the queue lock.
void __scsi_queue_insert(scsi_command* c, int reason, int unbusy) {
    scsi_device* s = c->device;
    scsi_host* h = s->host;
    blkdev_queue* q = s->request_queue;
    switch (reason) {
    case SCSI_MLQUEUE_HOST_BUSY:
        // Set before the slots are returned, so a context that grabs a freed slot already sees the
        // pause.
        atomic_set(&h->host_blocked, static_cast<int>(h->max_host_blocked));
        break;
    case SCSI_MLQUEUE_DEVICE_BUSY:
    case SCSI_MLQUEUE_EH_RETRY:
        atomic_set(&s->device_blocked, static_cast<int>(s->max_device_blocked));
        break;
    case SCSI_MLQUEUE_TARGET_BUSY:
        atomic_set(&starget_of(s)->target_blocked, static_cast<int>(starget_of(s)->max_target_blocked));
        break;
    }
    if (unbusy) scsi_device_unbusy(s);
    // The result of the failed attempt must not be taken for that of the next.
    c->result = 0;
    spin_irqsave_guard g(q->qlock);
    blk_requeue_request(q, c->request);
    // The queue is run from a work item, since this may be called from the request function or a
    // completion, where running it directly could recurse.
    kblockd_schedule_work(&s->requeue_work);
}

void scsi_queue_insert(scsi_command* c, int reason) { __scsi_queue_insert(c, reason, 1); }

namespace {

// Reads the counters without taking a slot. It is an estimate for the starved list;
// scsi_target_queue_ready makes the binding check.
bool scsi_target_is_busy(scsi_target* t) {
    return t->can_queue > 0 &&
           (atomic_read(&t->target_busy) >= static_cast<int>(t->can_queue) || atomic_read(&t->target_blocked) > 0);
}
bool scsi_host_is_busy(scsi_host* h) {
    return (h->can_queue > 0 && atomic_read(&h->host_busy) >= h->can_queue) || atomic_read(&h->host_blocked) > 0 ||
           h->host_self_blocked;
}

// Passes a single_lun target on. The current unit gets the first chance, and its siblings are run
// if it did not claim the target again.
void scsi_single_lun_run(scsi_device* current_sdev) {
    scsi_host* h = current_sdev->host;
    scsi_target* t = starget_of(current_sdev);
    unsigned long flags;
    spin_lock_irqsave(h->host_lock, flags);
    t->starget_sdev_user = nullptr;
    // The lock must be dropped around blk_run_queue, because the request function takes host_lock
    // itself.
    spin_unlock_irqrestore(h->host_lock, flags);
    blk_run_queue(current_sdev->request_queue);
    spin_lock_irqsave(h->host_lock, flags);
    if (t->starget_sdev_user) goto out;
    scsi_device *s, *tmp;
    list_for_each_entry_safe(s, tmp, &t->devices, same_target_siblings) {
        if (s == current_sdev) continue;
        // The reference keeps the sibling alive while the lock is dropped for its run; units that
        // refuse one are skipped.
        if (scsi_device_get(s)) continue;
        spin_unlock_irqrestore(h->host_lock, flags);
        blk_run_queue(s->request_queue);
        spin_lock_irqsave(h->host_lock, flags);
        scsi_device_put(s);
    }
out:
    spin_unlock_irqrestore(h->host_lock, flags);
}

void scsi_starved_list_run(scsi_host* h) {
    LIST_HEAD(starved);
    unsigned long flags;
    spin_lock_irqsave(h->host_lock, flags);
    // Works on a private copy: units that starve again while being run go onto the host's list, so
    // this loop still ends.
    list_splice_init(&h->starved_list, &starved);
    while (!list_empty(&starved)) {
        if (scsi_host_is_busy(h)) break;
        scsi_device* s = list_first_entry(&starved, scsi_device, starved_entry);
        list_del_init(&s->starved_entry);
        // This target is still full, so the unit goes back to wait while others get a chance.
        if (scsi_target_is_busy(starget_of(s))) {
            list_move_tail(&s->starved_entry, &h->starved_list);
            continue;
        }
        blkdev_queue* slq = s->request_queue;
        // The queue reference, not one on the unit, keeps the queue valid while the lock is
        // dropped. A queue that is going away yields none and is skipped.
        if (!blk_get_queue(slq)) continue;
        spin_unlock_irqrestore(h->host_lock, flags);
        blk_run_queue(slq);
        blk_put_queue(slq);
        spin_lock_irqsave(h->host_lock, flags);
    }
    // What was not reached goes back to the front, ahead of units that starved during this run,
    // and so keeps its turn.
    list_splice(&starved, &h->starved_list);
    spin_unlock_irqrestore(h->host_lock, flags);
}

}  // namespace

// Called when slots may have become free. Siblings of a single_lun target and starved units come
// before this queue, so that a busy unit does not keep the others out. Must be called without the
// queue lock or host_lock.
void scsi_run_queue(blkdev_queue* q) {
    scsi_device* s = static_cast<scsi_device*>(q->driver_data);
    if (starget_of(s)->single_lun) scsi_single_lun_run(s);
    if (!list_empty(&s->host->starved_list)) scsi_starved_list_run(s->host);
    blk_run_queue(q);
}

void scsi_requeue_run_queue(work_item* w) {
    scsi_device* s = container_of(w, scsi_device, requeue_work);
    scsi_run_queue(s->request_queue);
}

void scsi_run_host_queues(scsi_host* h) {
    scsi_device* s;
    shost_for_each_device(s, h) scsi_run_queue(s->request_queue);
}

// Stops new commands at scsi_host_queue_ready; those in flight carry on. The flag does not count,
// so one unblock ends any number of blocks.
void scsi_block_requests(scsi_host* h) { h->host_self_blocked = 1; }

void scsi_unblock_requests(scsi_host* h) {
    // Cleared before the queues run, or their units would just land on the starved list again.
    h->host_self_blocked = 0;
    scsi_run_host_queues(h);
}

namespace {

// The remainder of a partly done request goes back with a fresh command.
void scsi_requeue_command(blkdev_queue* q, scsi_command* c) {
    scsi_device* s = c->device;
    request* rq = c->request;
    scsi_release_buffers(c);
    {
        spin_irqsave_guard g(q->qlock);
        // Has to come before driver_special is cleared, because scsi_unprep_fn reaches the command
        // through it. The request will then be prepared from scratch, for the bytes that are left.
        blk_unprep_request(rq);
        rq->driver_special = nullptr;
        scsi_put_command(c);
        blk_requeue_request(q, rq);
    }
    scsi_run_queue(q);
    // Comes last: this may be the final reference, and the queue run above still uses the unit.
    put_device(&s->sdev_gendev);
}

// Completes bytes of the request. Returns true while some remain, with command and request still
// valid. Returns false when it is finished; both are then gone, and the caller must not touch
// them.
bool scsi_end_request(request* rq, int error, unsigned bytes, unsigned bidi_bytes) {
    auto* c = static_cast<scsi_command*>(rq->driver_special);
    // Unit and queue are fetched now because the command is freed before the last steps need them.
    scsi_device* s = c->device;
    blkdev_queue* q = s->request_queue;
    if (blk_update_request(rq, error, bytes)) return true;
    if (rq->bidi_peer && blk_update_request(rq->bidi_peer, error, bidi_bytes)) return true;
    if (blk_queue_flag(q, QF_ADD_RANDOM) && rq->disk) add_disk_randomness(rq->disk);
    {
        spin_irqsave_guard g(q->qlock);
        blk_finish_request(rq, error);
    }
    scsi_release_buffers(c);
    scsi_put_command(c);
    scsi_run_queue(q);
    put_device(&s->sdev_gendev);
    return false;
}

// Maps the host byte to an errno. Where the errno says it all, the host byte in c->result is reset
// to DID_OK: DID_NEXUS_FAILURE gives -EBADE and leaves the other bytes alone. Code that copies
// c->result must therefore choose whether to do so before or after this call.
int __scsi_error_from_host_byte(scsi_command* c, u32 result) {
    switch (host_byte(result)) {
    case DID_TRANSPORT_FAILFAST:
        return -ENOLINK;
    case DID_TARGET_FAILURE:
        set_host_byte(c, DID_OK);
        return -EREMOTEIO;
    case DID_NEXUS_FAILURE:
        set_host_byte(c, DID_OK);
        return -EBADE;
    case DID_ALLOC_FAILURE:
        set_host_byte(c, DID_OK);
        return -ENOSPC;
    case DID_MEDIUM_ERROR:
        set_host_byte(c, DID_OK);
        return -ENODATA;
    default:
        return -EIO;
    }
}

// Failure lines: at most 10 in 5 seconds, shared by all commands.
constinit ratelimit_state scsi_fail_rs = RATELIMIT_STATE_INIT(5 * HZ, 10);

}  // namespace

// Decides the fate of a finished command with good_bytes transferred. It first completes the good
// part; if that was everything, it is done. Otherwise the rest is prepared anew, retried or
// failed, depending on the result and the sense data. The local copy in result keeps the original
// bytes even when the error mapping changes c->result.
void scsi_io_completion(scsi_command* c, unsigned good_bytes) {
    u32 result = c->result;
    blkdev_queue* q = c->device->request_queue;
    request* rq = c->request;
    int error = 0;
    scsi_sense_hdr sshdr;
    bool sense_valid = false, sense_deferred = false;
    enum { ACTION_FAIL, ACTION_REPREP, ACTION_RETRY, ACTION_DELAYED_RETRY } action;
    // Upper bound for all attempts together: 5 retries at 10 seconds give (5 + 1) * 10 = 60
    // seconds, counted from the allocation of the command.
    unsigned long wait_for = static_cast<unsigned long>(c->allowed + 1) * rq->time_limit;

    if (result) {
        sense_valid = scsi_command_normalize_sense(c, &sshdr);
        // Deferred sense reports trouble of an earlier command, so it must not be charged to this
        // one.
        if (sense_valid) sense_deferred = scsi_sense_is_deferred(&sshdr);
    }
    if (rq->type == REQ_TYPE_BLOCK_PC) {
        if (result) {
            if (sense_valid && rq->sense_buf) {
                // Byte 7 holds the length that follows the first 8 bytes: a value of 10 gives 18.
                // The cap keeps the copy within the command's buffer.
                unsigned len = 8 + c->sense_buffer[7];
                if (len > SCSI_SENSE_BUFFERSIZE) len = SCSI_SENSE_BUFFERSIZE;
                memcpy(rq->sense_buf, c->sense_buffer, len);
                rq->sense_valid = len;
            }
            if (!sense_deferred) error = __scsi_error_from_host_byte(c, result);
        }
        // Copied after the error mapping, so the sender sees the host byte as that left it.
        rq->result = static_cast<int>(c->result);
        rq->residual = static_cast<u32>(scsi_get_resid(c));
        if (rq->bidi_peer) {
            rq->bidi_peer->residual = 0;
            // Both directions are ended at full length, so nothing may remain; true here would
            // mean a corrupt byte count.
            BUG_ON(scsi_end_request(rq, 0, blk_rq_bytes(rq), blk_rq_bytes(rq->bidi_peer)));
            return;
        }
    } else if (blk_rq_bytes(rq) == 0 && result && !sense_deferred) {
        // A request without data, such as a flush, has no missing bytes to reveal a failure, so
        // the error must be set before it is ended below.
        error = __scsi_error_from_host_byte(c, result);
    }
    // The unit did the work after some trouble: at most this is logged, and the command then
    // counts as a success.
    if (sense_valid && sshdr.sense_key == RECOVERED_ERROR) {
        if (!(sshdr.asc == 0 && sshdr.ascq == 0x1d) && !(rq->flags & RQ_QUIET)) scsi_print_sense(c);
        result = 0;
        error = 0;
    }
    // After a return of false command and request are freed. The code below runs just when bytes
    // are left.
    if (!scsi_end_request(rq, error, good_bytes, 0)) return;
    if (error && scsi_noretry_cmd(c)) {
        // Retrying is ruled out, so the whole rest is failed at once.
        BUG_ON(scsi_end_request(rq, error, blk_rq_bytes(rq), 0));
        return;
    }
    // A short transfer without error: of 8192 bytes with 4096 good, the other 4096 go back as a
    // new command.
    if (result == 0) {
        scsi_requeue_command(q, c);
        return;
    }
    // Taken from the saved result, since the call above may have reset the host byte in c->result.
    error = __scsi_error_from_host_byte(c, result);
    if (host_byte(result) == DID_RESET) {
        // The command was lost to a bus or device reset and is not at fault itself, so it is
        // repeated.
        action = ACTION_RETRY;
    } else if (!sense_valid || sense_deferred) {
        action = ACTION_FAIL;
    } else {
        action = ACTION_FAIL;
        switch (sshdr.sense_key) {
        case UNIT_ATTENTION:
            // On a removable unit the medium may be another one, and repeating a write could hit
            // the wrong disk. On a fixed unit the condition is just a notice, and a retry is
            // enough.
            if (c->device->removable) {
                c->device->changed = 1;
            } else {
                action = ACTION_RETRY;
            }
            break;
        case ILLEGAL_REQUEST:
            // The unit does not know the ten-byte read or write. The flag is cleared for the
            // unit's later commands too, and the request is prepared again so that init_command
            // builds its CDB under the new setting.
            if (c->device->use_10_for_rw && sshdr.asc == 0x20 && sshdr.ascq == 0 &&
                (c->cmnd[0] == READ_10 || c->cmnd[0] == WRITE_10)) {
                c->device->use_10_for_rw = 0;
                action = ACTION_REPREP;
            } else if (sshdr.asc == 0x10) {
                error = -EILSEQ;
            } else if (sshdr.asc == 0x20 || sshdr.asc == 0x24) {
                error = -EREMOTEIO;
            }
            break;
        case ABORTED_COMMAND:
            if (sshdr.asc == 0x10) error = -EILSEQ;
            break;
        case NOT_READY:
            if (sshdr.asc == 0x04) {
                switch (sshdr.ascq) {
                // Not ready for now, for instance while becoming ready: a retry after a pause can
                // succeed. Other values of ascq fail.
                case 0x01: case 0x04: case 0x05: case 0x06: case 0x07: case 0x08: case 0x09: case 0x14:
                    action = ACTION_DELAYED_RETRY;
                    break;
                }
            }
            break;
        default:
            break;
        }
    }
    // Past the time limit a retry turns into a failure, so that a unit which keeps asking for one
    // cannot hold the request forever.
    if (action != ACTION_FAIL && time_before(c->jiffies_at_alloc + wait_for, jiffies)) action = ACTION_FAIL;
    switch (action) {
    case ACTION_FAIL:
        if (!(rq->flags & RQ_QUIET) && __ratelimit(&scsi_fail_rs)) {
            scsi_print_result(c, nullptr, FAILED);
            if (driver_byte(result) & DRIVER_SENSE) scsi_print_sense(c);
            scsi_print_command(c);
        }
        // Fails the part up to the next failure boundary, which matters for merged requests with
        // differing failfast flags. If more is left, it falls through and gets a fresh command.
        if (!scsi_end_request(rq, error, blk_rq_err_bytes(rq), 0)) return;
        [[fallthrough]];
    case ACTION_REPREP:
        scsi_requeue_command(q, c);
        break;
    case ACTION_RETRY:
        // unbusy is 0 here and below: the command's slots were given back before this function
        // ran, and a second return would push the counters too low.
        __scsi_queue_insert(c, SCSI_MLQUEUE_EH_RETRY, 0);
        break;
    case ACTION_DELAYED_RETRY:
        __scsi_queue_insert(c, SCSI_MLQUEUE_DEVICE_BUSY, 0);
        break;
    }
}

// First stop after the host driver reports a command done. scsi_decide_disposition judges it; then
// it is finished, requeued, or handed to error recovery.
void scsi_softirq_done(request* rq) {
    auto* c = static_cast<scsi_command*>(rq->driver_special);
    unsigned long wait_for = static_cast<unsigned long>(c->allowed + 1) * rq->time_limit;
    INIT_LIST_HEAD(&c->eh_entry);
    atomic_inc(&c->device->iodone_cnt);
    if (c->result) atomic_inc(&c->device->ioerr_cnt);
    int disposition = scsi_decide_disposition(c);
    if (disposition != SUCCESS && time_before(c->jiffies_at_alloc + wait_for, jiffies)) {
        sdev_printk(KERN_ERR, c->device, "timing out command, waited %lus\n", wait_for / HZ);
        // SUCCESS here means no further attempts, not that the command worked: the result still
        // holds the error.
        disposition = SUCCESS;
    }
    switch (disposition) {
    case SUCCESS:
        scsi_finish_command(c);
        break;
    case NEEDS_RETRY:
        // The command still holds its slots at this point, so the variant that returns them is
        // used.
        scsi_queue_insert(c, SCSI_MLQUEUE_EH_RETRY);
        break;
    case ADD_TO_MLQUEUE:
        scsi_queue_insert(c, SCSI_MLQUEUE_DEVICE_BUSY);
        break;
    default:
        // If recovery does not take the command, it is finished here; otherwise nobody would
        // complete it.
        if (!scsi_eh_scmd_add(c, 0)) scsi_finish_command(c);
    }
}

// ---- internal commands ----

int scsi_execute(scsi_device* s, const u8* cmd, int dir, void* buf, unsigned len, u8* sense, int timeout,
                 int retries, u64 flags, int* resid) {
    // Returned when the command was never sent, in the same layout as a real result, so callers
    // need a single check.
    constexpr int no_request = DRIVER_ERROR << 24;
    request* rq = blk_get_request(s->request_queue, dir == DMA_TO_DEVICE, GFP_NOIO);
    if (IS_ERR(rq)) return no_request;
    // Makes it a request with a ready CDB, which scsi_setup_cmnd routes to scsi_setup_blk_pc_cmnd.
    blk_rq_set_block_pc(rq);
    // GFP_NOIO here and above: this may run while the storage stack itself waits, and reclaim that
    // starts I/O could then deadlock.
    if (len && blk_rq_map_kern(s->request_queue, rq, buf, len, GFP_NOIO)) {
        blk_put_request(rq);
        return no_request;
    }
    rq->cdb_len = static_cast<u16>(scsi_command_size(cmd));
    memcpy(rq->cdb, cmd, rq->cdb_len);
    // A non-null buffer must hold SCSI_SENSE_BUFFERSIZE bytes, since the completion may copy that
    // many into it.
    rq->sense_buf = sense;
    rq->sense_valid = 0;
    rq->retry_count = retries;
    rq->time_limit = static_cast<unsigned long>(timeout);
    // RQ_PREEMPT lets the command through on a quiesced unit, and RQ_QUIET leaves error reports to
    // the caller.
    rq->flags |= flags | RQ_QUIET | RQ_PREEMPT;
    // Sleeps until the command is done, so this must not be called in atomic context. The outcome
    // is read from rq->result below.
    ignore_result(blk_execute_rq(s->request_queue, nullptr, rq, 1));
    // Devices that send garbage with a residue leave nothing behind.
    unsigned r = rq->residual;
    // With len 36 and a residue of 4, bytes 32 to 35 are cleared.
    if (r > 0 && r <= len) memset(static_cast<u8*>(buf) + len - r, 0, r);
    if (resid) *resid = static_cast<int>(r);
    int ret = rq->result;
    blk_put_request(rq);
    return ret;
}

// Wraps scsi_execute and decodes the sense data into sshdr; with a null sshdr none is collected.
// If the sense buffer cannot be allocated, nothing is sent and sshdr is not filled in.
int scsi_execute_req_flags(scsi_device* s, const u8* cmd, int dir, void* buf, unsigned len, scsi_sense_hdr* sshdr,
                           int timeout, int retries, int* resid, u64 flags) {
    u8* sense = nullptr;
    if (sshdr) {
        // Zeroed, so that a command which brings no sense data decodes to an invalid header
        // instead of chance bytes.
        sense = static_cast<u8*>(kzalloc(SCSI_SENSE_BUFFERSIZE, GFP_NOIO));
        if (!sense) return DRIVER_ERROR << 24;
    }
    int r = scsi_execute(s, cmd, dir, buf, len, sense, timeout, retries, flags, resid);
    if (sshdr) scsi_normalize_sense(sense, SCSI_SENSE_BUFFERSIZE, sshdr);
    kfree(sense);
    return r;
}

// Repeats the test while the unit reports unit attention, since that condition is cleared by being
// reported. With retries 5 it sends at most 5 commands from this loop, and the shrinking count is
// also the retry limit of each.
int scsi_test_unit_ready(scsi_device* s, int timeout, int retries, scsi_sense_hdr* sshdr_in) {
    scsi_sense_hdr own;
    scsi_sense_hdr* sshdr = sshdr_in ? sshdr_in : &own;
    memset(sshdr, 0, sizeof(*sshdr));
    const u8 cmd[6] = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
    int r;
    do {
        r = scsi_execute_req(s, cmd, DMA_NONE, nullptr, 0, sshdr, timeout, retries, nullptr);
        // Noted inside the loop, because a later successful round would hide the medium change.
        if (s->removable && scsi_sense_valid(sshdr) && sshdr->sense_key == UNIT_ATTENTION) s->changed = 1;
    } while (scsi_sense_valid(sshdr) && sshdr->sense_key == UNIT_ATTENTION && --retries > 0);
    return r;
}

// Reads a mode page and decodes the header into data. The page starts at buf + header_length +
// block_descriptor_length. On a bad status data stays zeroed. buf needs at least 8 bytes for the
// ten-byte form and 4 for the six-byte one, because a smaller len is raised to that.
int scsi_mode_sense(scsi_device* s, int dbd, int modepage, u8* buf, int len, int timeout, int retries,
                    scsi_mode_data* data, scsi_sense_hdr* sshdr_in) {
    scsi_sense_hdr own;
    scsi_sense_hdr* sshdr = sshdr_in ? sshdr_in : &own;
    memset(data, 0, sizeof(*data));
retry:
    u8 cmd[12] = {};
    // Just bits 3 and 4 of the caller's value reach the CDB.
    cmd[1] = static_cast<u8>(dbd & 0x18);
    cmd[2] = static_cast<u8>(modepage);
    int header_length;
    if (s->use_10_for_ms) {
        if (len < 8) len = 8;
        cmd[0] = MODE_SENSE_10;
        cmd[8] = static_cast<u8>(len);
        header_length = 8;
    } else {
        if (len < 4) len = 4;
        cmd[0] = MODE_SENSE;
        cmd[4] = static_cast<u8>(len);
        header_length = 4;
    }
    memset(buf, 0, static_cast<size_t>(len));
    int r = scsi_execute_req(s, cmd, DMA_FROM_DEVICE, buf, static_cast<unsigned>(len), sshdr, timeout, retries,
                             nullptr);
    // A unit that does not know the ten-byte command is switched to the six-byte form for good.
    // The cleared flag also keeps this jump from being taken twice.
    if (s->use_10_for_ms && (r & 0xfe) && (driver_byte(static_cast<u32>(r)) & DRIVER_SENSE)) {
        if (scsi_sense_valid(sshdr) && sshdr->sense_key == ILLEGAL_REQUEST && sshdr->asc == 0x20 &&
            sshdr->ascq == 0) {
            s->use_10_for_ms = 0;
            goto retry;
        }
    }
    u8 st = r & 0xfe;
    // Statuses that count as good, compared with the lowest bit masked off.
    if (st == 0x00 || st == 0x10 || st == 0x14 || st == 0x22) {
        // Some units answer these pages without a header, so the page starts at byte 0. Its length
        // is 0x0b = 11 plus the 2 bytes before it, which makes 13.
        if ((modepage == 6 || modepage == 8) && buf[0] == 0x86 && buf[1] == 0x0b) {
            header_length = 0;
            data->length = 13;
            data->medium_type = 0;
            data->device_specific = 0;
            data->longlba = 0;
            data->block_descriptor_length = 0;
        } else if (s->use_10_for_ms) {
            // The length field does not count its own two bytes: 0x0022 means 34 + 2 = 36 in all.
            // In the six-byte form the field is one byte, so 1 is added there.
            data->length = static_cast<u32>(get_be16(buf)) + 2;
            data->medium_type = buf[2];
            data->device_specific = buf[3];
            data->longlba = buf[4] & 1;
            data->block_descriptor_length = get_be16(&buf[6]);
        } else {
            data->length = buf[0] + 1u;
            data->medium_type = buf[1];
            data->device_specific = buf[2];
            data->block_descriptor_length = buf[3];
        }
        data->header_length = static_cast<u8>(header_length);
    }
    return r;
}

// Sends mode data in a temporary copy with a header in front, built from data as scsi_mode_sense
// filled it in. buf holds what follows the header. Returns a negative errno if nothing was sent,
// otherwise the command's result.
int scsi_mode_select(scsi_device* s, int pf, int sp, int, const u8* buf, int len, int timeout, int retries,
                     scsi_mode_data* data, scsi_sense_hdr* sshdr) {
    u8 cmd[10] = {};
    cmd[1] = static_cast<u8>((pf ? 0x10 : 0) | (sp ? 0x01 : 0));
    u8* real;
    int total;
    if (s->use_10_for_ms) {
        if (len > 65535) return -EINVAL;
        total = len + 8;
        // Zeroed because the header's length field and reserved bytes are not set below and must
        // go out as 0.
        real = static_cast<u8*>(kzalloc(static_cast<size_t>(total), GFP_KERNEL));
        if (!real) return -ENOMEM;
        real[2] = data->medium_type;
        real[3] = data->device_specific;
        real[4] = data->longlba ? 1 : 0;
        put_be16(data->block_descriptor_length, &real[6]);
        memcpy(real + 8, buf, static_cast<size_t>(len));
        cmd[0] = MODE_SELECT_10;
        put_be16(static_cast<u16>(total), &cmd[7]);
    } else {
        // The six-byte form has one byte for each of these lengths and no flag for long block
        // descriptors, so what does not fit is refused instead of cut.
        if (len > 255 || data->block_descriptor_length > 255 || data->longlba) return -EINVAL;
        total = len + 4;
        real = static_cast<u8*>(kzalloc(static_cast<size_t>(total), GFP_KERNEL));
        if (!real) return -ENOMEM;
        real[1] = data->medium_type;
        real[2] = data->device_specific;
        real[3] = static_cast<u8>(data->block_descriptor_length);
        memcpy(real + 4, buf, static_cast<size_t>(len));
        cmd[0] = MODE_SELECT;
        cmd[4] = static_cast<u8>(total);
    }
    int r = scsi_execute_req(s, cmd, DMA_TO_DEVICE, real, static_cast<unsigned>(total), sshdr, timeout, retries,
                             nullptr);
    kfree(real);
    return r;
}

// ---- unit states ----

namespace {
constexpr u32 sbit(scsi_device_state s) { return 1u << s; }
// Gives, as a bit mask, the states from which s may be entered. SDEV_RUNNING can follow
// SDEV_BLOCK, but SDEV_DEL is in no mask, so a deleted unit stays deleted. A new state needs its
// own case here and its bit in the masks of its successors.
constexpr u32 sdev_allowed_from(scsi_device_state s) {
    switch (s) {
    case SDEV_CREATED: return sbit(SDEV_CREATED_BLOCK);
    case SDEV_RUNNING:
        return sbit(SDEV_CREATED) | sbit(SDEV_QUIESCE) | sbit(SDEV_OFFLINE) | sbit(SDEV_TRANSPORT_OFFLINE) |
               sbit(SDEV_BLOCK);
    case SDEV_CANCEL:
        return sbit(SDEV_CREATED) | sbit(SDEV_RUNNING) | sbit(SDEV_QUIESCE) | sbit(SDEV_OFFLINE) |
               sbit(SDEV_TRANSPORT_OFFLINE) | sbit(SDEV_BLOCK);
    case SDEV_DEL:
        return sbit(SDEV_CREATED) | sbit(SDEV_RUNNING) | sbit(SDEV_CANCEL) | sbit(SDEV_OFFLINE) |
               sbit(SDEV_TRANSPORT_OFFLINE) | sbit(SDEV_CREATED_BLOCK);
    case SDEV_QUIESCE: return sbit(SDEV_RUNNING) | sbit(SDEV_OFFLINE) | sbit(SDEV_TRANSPORT_OFFLINE);
    case SDEV_OFFLINE:
    case SDEV_TRANSPORT_OFFLINE: return sbit(SDEV_CREATED) | sbit(SDEV_RUNNING) | sbit(SDEV_QUIESCE) | sbit(SDEV_BLOCK);
    case SDEV_BLOCK: return sbit(SDEV_RUNNING) | sbit(SDEV_CREATED_BLOCK);
    case SDEV_CREATED_BLOCK: return sbit(SDEV_CREATED);
    }
    return 0;
}
}  // namespace

// Changes the state if the table permits, else returns -EINVAL and leaves it alone. Setting the
// current state again succeeds, so repeated calls do no harm.
int scsi_device_set_state(scsi_device* s, scsi_device_state state) {
    scsi_device_state old = s->sdev_state;
    if (old == state) return 0;
    if (state >= SDEV_CREATED && state <= SDEV_CREATED_BLOCK &&
        (old < SDEV_CREATED || old > SDEV_CREATED_BLOCK || !(sdev_allowed_from(state) & sbit(old))))
        return -EINVAL;
    s->sdev_state = state;
    return 0;
}

// Stops normal requests and waits until nothing is in flight. The state comes first: from then on
// scsi_prep_state_check defers everything without RQ_PREEMPT, so device_busy can reach 0. Sleeps;
// scsi_device_resume ends it.
int scsi_device_quiesce(scsi_device* s) {
    int err = scsi_device_set_state(s, SDEV_QUIESCE);
    if (err) return err;
    scsi_run_queue(s->request_queue);
    while (atomic_read(&s->device_busy)) {
        msleep_interruptible(200);
        // Requests prepared before the change are still let through, so the queue is pushed in
        // each round to drain them.
        scsi_run_queue(s->request_queue);
    }
    return 0;
}

void scsi_device_resume(scsi_device* s) {
    // A unit that went offline or was removed while quiesced is left as it is.
    if (s->sdev_state != SDEV_QUIESCE || scsi_device_set_state(s, SDEV_RUNNING)) return;
    scsi_run_queue(s->request_queue);
}

int scsi_internal_device_block(scsi_device* s) {
    // A unit still in SDEV_CREATED cannot enter SDEV_BLOCK, so the second state is tried; it
    // remembers that setup was not finished. Commands in flight are not waited for.
    if (scsi_device_set_state(s, SDEV_BLOCK) && scsi_device_set_state(s, SDEV_CREATED_BLOCK)) return -EINVAL;
    blkdev_queue* q = s->request_queue;
    spin_irqsave_guard g(q->qlock);
    blk_stop_queue(q);
    return 0;
}

// Ends a block and restarts the queue. It sets the state directly, not through the table. States
// that were never blocked give -EINVAL, and the queue is left alone.
int scsi_internal_device_unblock(scsi_device* s, scsi_device_state new_state) {
    switch (s->sdev_state) {
    case SDEV_BLOCK:
    case SDEV_TRANSPORT_OFFLINE:
        s->sdev_state = new_state;
        break;
    case SDEV_CREATED_BLOCK:
        // A unit blocked before its setup was done returns to SDEV_CREATED even if SDEV_RUNNING
        // was asked for; only the offline states override this.
        s->sdev_state = (new_state == SDEV_OFFLINE || new_state == SDEV_TRANSPORT_OFFLINE) ? new_state : SDEV_CREATED;
        break;
    case SDEV_CANCEL:
    // The state stays, but the queue is still started below, so that waiting requests get rejected
    // instead of hanging.
    case SDEV_OFFLINE:
        break;
    default:
        return -EINVAL;
    }
    scsi_start_queue(s);
    return 0;
}

namespace {
void device_quiesce_one(scsi_device* s, void*) { ignore_result(scsi_device_quiesce(s)); }
void device_resume_one(scsi_device* s, void*) { scsi_device_resume(s); }
void device_block_one(scsi_device* s, void*) { ignore_result(scsi_internal_device_block(s)); }
// state points to the new_state parameter of scsi_target_unblock, which stays valid because the
// walk ends before that returns.
void device_unblock_one(scsi_device* s, void* state) {
    ignore_result(scsi_internal_device_unblock(s, *static_cast<scsi_device_state*>(state)));
}
int target_block_one(device* dev, void*) {
    if (scsi_is_target_device(dev)) starget_for_each_device(to_scsi_target(dev), nullptr, device_block_one);
    // Returning 0 keeps device_for_each_child going; children that are not targets are passed
    // over.
    return 0;
}
int target_unblock_one(device* dev, void* state) {
    if (scsi_is_target_device(dev)) starget_for_each_device(to_scsi_target(dev), state, device_unblock_one);
    return 0;
}
}  // namespace

// Target-wide forms: the units' own results are not collected, since a
// unit being deleted or taken offline meanwhile is not the caller's fault.
void scsi_target_quiesce(scsi_target* t) { starget_for_each_device(t, nullptr, device_quiesce_one); }
void scsi_target_resume(scsi_target* t) { starget_for_each_device(t, nullptr, device_resume_one); }

// Takes a target or a parent of targets, for which the direct children are searched.
void scsi_target_block(device* dev) {
    if (scsi_is_target_device(dev))
        target_block_one(dev, nullptr);
    else
        ignore_result(device_for_each_child(dev, nullptr, target_block_one));
}

void scsi_target_unblock(device* dev, scsi_device_state new_state) {
    if (scsi_is_target_device(dev))
        target_unblock_one(dev, &new_state);
    else
        ignore_result(device_for_each_child(dev, &new_state, target_unblock_one));
}

void scsi_start_queue(scsi_device* s) {
    blkdev_queue* q = s->request_queue;
    spin_irqsave_guard g(q->qlock);
    // Lifts the stop set by scsi_internal_device_block, which merely running the queue would not
    // do.
    blk_start_queue(q);
}

// ---- events ----

scsi_event* sdev_evt_alloc(int type, gfp_t gfp) {
    auto* e = static_cast<scsi_event*>(kzalloc(sizeof(scsi_event), gfp));
    if (!e) return nullptr;
    e->evt_type = type;
    INIT_LIST_HEAD(&e->node);
    return e;
}

// Takes over the event: scsi_evt_thread frees it after sending, so the caller must not use it
// afterwards.
void sdev_evt_send(scsi_device* s, scsi_event* e) {
    {
        spin_irqsave_guard g(&s->list_lock);
        list_add_tail(&e->node, &s->event_list);
    }
    schedule_work(&s->event_work);
}

// For events without further data. If memory is short the event is lost and just a log line
// remains.
void sdev_evt_send_simple(scsi_device* s, int type, gfp_t gfp) {
    scsi_event* e = sdev_evt_alloc(type, gfp);
    if (!e) {
        sdev_printk(KERN_ERR, s, "event %d eaten due to OOM\n", type);
        return;
    }
    sdev_evt_send(s, e);
}

namespace {
void scsi_evt_emit(scsi_device* s, scsi_event* e) {
    // Indexed by event type, so the order must match the SDEV_EVT constants.
    static constexpr const char* vars[] = {
        nullptr,
        "SDEV_MEDIA_CHANGE=1",
        "SDEV_UA=INQUIRY_DATA_HAS_CHANGED",
        "SDEV_UA=CAPACITY_DATA_HAS_CHANGED",
        "SDEV_UA=THIN_PROVISIONING_SOFT_THRESHOLD_REACHED",
        "SDEV_UA=MODE_PARAMETERS_CHANGED",
        "SDEV_UA=REPORTED_LUNS_DATA_HAS_CHANGED",
    };
    char* envp[2] = {nullptr, nullptr};
    // An unknown type still causes a change event, but without a variable.
    if (e->evt_type >= SDEV_EVT_FIRST && e->evt_type <= SDEV_EVT_LAST) envp[0] = const_cast<char*>(vars[e->evt_type]);
    kobject_uevent_env(&s->sdev_gendev.kobj, KOBJ_CHANGE, envp);
}
}  // namespace

// Turns the bits in pending_events into queued events, then sends whatever is queued. Bits are
// tested and cleared in one step, so one set meanwhile is not lost.
void scsi_evt_thread(work_item* w) {
    scsi_device* s = container_of(w, scsi_device, event_work);
    for (int t = SDEV_EVT_FIRST; t <= SDEV_EVT_LAST; t++)
        if (test_and_clear_bit(static_cast<unsigned>(t), &s->pending_events)) sdev_evt_send_simple(s, t, GFP_KERNEL);
    for (;;) {
        LIST_HEAD(list);
        {
            spin_irqsave_guard g(&s->list_lock);
            // The whole list is taken under the lock and sent without it, since sending may sleep.
            // The outer loop looks again for events added meanwhile.
            list_splice_init(&s->event_list, &list);
        }
        if (list_empty(&list)) break;
        while (!list_empty(&list)) {
            scsi_event* e = list_first_entry(&list, scsi_event, node);
            list_del(&e->node);
            scsi_evt_emit(s, e);
            kfree(e);
        }
    }
}

void sdev_disable_disk_events(scsi_device* s) { atomic_inc(&s->disk_events_disable_depth); }

// Disabling nests: after two disables it takes two enables. An enable too many is warned about and
// ignored, so the depth does not go negative.
void sdev_enable_disk_events(scsi_device* s) {
    if (WARN_ON_ONCE(atomic_read(&s->disk_events_disable_depth) <= 0)) return;
    atomic_dec(&s->disk_events_disable_depth);
}

// ---- helpers for host drivers ----

// Devices do not snoop the caches: mapping writes back or invalidates the
// data's lines for the transfer's direction and gives each entry its bus
// address.
int scsi_dma_map(scsi_command* c) {
    // 0 means there is no data to map, which is not an error. Otherwise the result is the number
    // of entries to program, which can be smaller than the table, or -ENOMEM.
    if (!scsi_sg_count(c)) return 0;
    int n = dma_map_sg(c->device->host->dma_dev, scsi_sglist(c), static_cast<int>(scsi_sg_count(c)),
                       c->sc_data_direction);
    return n ? n : -ENOMEM;
}

// Must be given the table's own entry count, not the possibly smaller number scsi_dma_map
// returned.
void scsi_dma_unmap(scsi_command* c) {
    if (scsi_sg_count(c))
        dma_unmap_sg(c->device->host->dma_dev, scsi_sglist(c), static_cast<int>(scsi_sg_count(c)),
                     c->sc_data_direction);
}

// Finds the byte at *offset in the list and returns the address of its page. *offset becomes the
// offset within that page, and *len is cut to what the page holds, so callers loop for longer
// ranges. Returns null if the list is shorter than the offset.
void* scsi_kmap_atomic_sg(scatterlist* sgl, int sg_count, size_t* offset, size_t* len) {
    WARN_ON(!irqs_disabled());
    size_t sg_len = 0, len_complete = 0;
    scatterlist* sg = sgl;
    int i;
    for (i = 0; i < sg_count; i++, sg = sg_next(sg)) {
        // len_complete is the sum before this entry. With entries of 4096 bytes and offset 5000,
        // the second one matches and 5000 - 4096 = 904 bytes of it are skipped.
        len_complete = sg_len;
        sg_len += sg->data_len;
        if (sg_len > *offset) break;
    }
    if (i == sg_count) {
        pr_err("%s: Bytes in sg: %zu, requested offset %zu, elements %d\n", "scsi_kmap_atomic_sg", sg_len, *offset,
               sg_count);
        WARN_ON(1);
        return nullptr;
    }
    *offset = *offset - len_complete + sg->data_offset;
    // An entry can span several pages, so the offset first selects the page and is then reduced to
    // the rest within it.
    page* p = sg_page(sg) + (*offset >> PAGE_SHIFT);
    *offset &= ~PAGE_MASK;
    size_t room = PAGE_SIZE - *offset;
    if (*len > room) *len = room;
    // All memory is mapped: the page's address needs no temporary mapping.
    return page_address(p);
}

// Nothing to undo, as no temporary mapping was made; it exists so that callers can pair their
// calls.
void scsi_kunmap_atomic_sg(void*) {}
