// The block layer's private declarations: caches, the queue's kobject
// type, and the helpers its files share.
#pragma once

#include <ulvek/blkqueue.h>
#include <ulvek/guard.h>
#include <ulvek/kobject.h>
#include <ulvek/mm.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/spinlock.h>

struct kmem_cache;

constexpr unsigned BLKDEV_MAX_RQ = 128;
constexpr unsigned BLK_PLUG_MAX_RQ = 16;  // requests of one queue parked before the plug is sent

using spin_irq_guard = scoped_lock<spinlock, _raw_spin_lock_irq, _raw_spin_unlock_irq>;

extern kmem_cache* request_cachep;
extern kmem_cache* blk_requestq_cachep;
extern const kobj_type blk_queue_ktype;

void blk_release_queue(kobject* kobj);
int blk_register_queue(gendisk* disk);
void blk_unregister_queue(gendisk* disk);
// The "stat" and "inflight" lines of a partition (or a whole disk) in sysfs.
long part_stat_print(disk_part* p, char* buf);
long part_inflight_print(disk_part* p, char* buf);
void blk_dev_init();
// A disk's media-event record: made when the disk is added (with a
// check_events operation), polling from the end of add_disk, stopped for
// good by del_gendisk, freed with the disk.
void disk_alloc_events(gendisk* d);
void disk_add_events(gendisk* d);
void disk_del_events(gendisk* d);
void disk_release_events(gendisk* d);
// True while either flush list holds requests (draining waits for them).
bool blk_flush_pending(blkdev_queue* q);
// Dequeues a request for the driver (counts it dispatched).
void blk_dequeue_request(request* rq);
// Whether the task is batching requests on its context (may pass the pool's bound).
bool ioc_batching(blkdev_queue* q, io_context* ioc);
void ioc_set_batching(blkdev_queue* q, io_context* ioc);
// Hands a claimed request to the completion soft interrupt path.
void blk_rq_timed_out(request* rq);
// Acts on the driver's verdict on a timed-out request it was handed:
// complete it, give it more time (and release the claim), or leave it.
// Arms the queue's time-out timer for a deadline (capped, rounded up).
void blk_arm_queue_timer(blkdev_queue* q, unsigned long expires);
void blk_rq_apply_timeout_verdict(request* rq, int ret, void (*complete)(request*), void (*rearm)(request*));
void blk_mq_rq_timed_out(request* rq, bool reserved);
// The end-of-sequence completion of the flush machinery, and whether the
// dispatcher must hold the queue while a serial flush runs.
bool blk_flush_hold_queue(blkdev_queue* q);
request* blk_flush_running_request(blkdev_queue* q);
// A flush machine's preallocated flush request (null for none).
request* blk_flush_request_of(const flush_machine* fm);


// Rate-limited error lines (the shared printk limit).
#define blk_printk_ratelimited(fmt, ...)                                 \
    do {                                                                \
        if (__printk_ratelimit(__func__)) printk(fmt, ##__VA_ARGS__);   \
    } while (0)

// The physical address of a byte of a page (segment merging compares them).
static inline u64 seg_phys(page* p, u32 offset) { return (static_cast<u64>(page_to_pfn(p)) << PAGE_SHIFT) + offset; }

// The command filter for the rights a file's opener had (rawio: the raw-I/O
// capability), not those of whoever uses the file now.
int blk_verify_command_as(const u8* cmd, bool has_write_perm, bool rawio);

// The CPU hot-plug step of the block soft interrupts: the per-CPU list of a
// CPU that died joins the current CPU's, and the soft interrupt runs it.
int blk_take_dead_cpu_list(unsigned long action, void* hcpu, per_cpu_var<list_link>& lists, unsigned softirq);
