// Request queues and requests: the record every block device's I/O goes
// through, its limits, the request pool, dispatch and completion, and the
// per-task I/O context.
#pragma once

#include <asm/atomic.h>
#include <ulvek/backing-dev.h>
#include <ulvek/bio.h>
#include <ulvek/kobject.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/percpu-refcount.h>
#include <ulvek/radix-tree.h>
#include <ulvek/rbtree.h>
#include <ulvek/rcupdate.h>
#include <ulvek/smp.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

struct elevator;
struct iovec;
struct device;
struct request;

// A tag map: requests a device holds at once, by tag; may be shared by
// the queues of one host adapter.
struct blk_queue_tag {
    request** tag_index;
    unsigned long* tag_map;  // bit per tag: in use
    int max_depth;
    int real_max_depth;
    atomic_t refcnt;
    int alloc_policy;  // 0 lowest free tag, 1 round robin
    int next_tag;
};
struct scatterlist;
struct flush_machine;
struct blk_mq_sw_queue;
struct blk_mq_hw_queue;
struct blk_mq_tag_set;
struct io_context;
struct io_cq;

// Request flags above the operation bits (request::flags).
constexpr u64 RQ_SORTED = 1ull << 16;
constexpr u64 RQ_SOFTBARRIER = 1ull << 17;
constexpr u64 RQ_NOMERGE = 1ull << 18;
constexpr u64 RQ_STARTED = 1ull << 19;
constexpr u64 RQ_DONTPREP = 1ull << 20;
constexpr u64 RQ_QUEUED = 1ull << 21;
constexpr u64 RQ_ELVPRIV = 1ull << 22;
constexpr u64 RQ_FAILED = 1ull << 23;
constexpr u64 RQ_QUIET = 1ull << 24;
constexpr u64 RQ_PREEMPT = 1ull << 25;
constexpr u64 RQ_ALLOCED = 1ull << 26;
constexpr u64 RQ_COPY_USER = 1ull << 27;
constexpr u64 RQ_FLUSH_SEQ = 1ull << 28;
constexpr u64 RQ_IO_STAT = 1ull << 29;
constexpr u64 RQ_MIXED_MERGE = 1ull << 30;
constexpr u64 RQ_PM = 1ull << 31;
constexpr u64 RQ_HASHED = 1ull << 32;
constexpr u64 RQ_MQ_INFLIGHT = 1ull << 33;
constexpr u64 RQ_NO_TIMEOUT = 1ull << 34;
// Counted in the queue's pm_pending: the queue may gain its power-managed
// device while requests are in flight, and only what was counted is
// given back.
constexpr u64 RQ_PM_COUNTED = 1ull << 35;
// Flags that keep a request out of merges: RQ_NOMERGE, RQ_STARTED,
// RQ_SOFTBARRIER, OP_FLUSH and OP_FUA.
constexpr u64 RQ_NOMERGE_FLAGS = 0xe3000;

enum rq_type : u32 { REQ_TYPE_FS = 1, REQ_TYPE_BLOCK_PC = 2, REQ_TYPE_PM_RESUME = 5 };

constexpr int BLK_RW_ASYNC = 0;
constexpr int BLK_RW_SYNC = 1;

struct request {
    list_link queue_link;
    union {
        smp_call_entry ipi_call;
        unsigned long fifo_expiry;
    };
    blkdev_queue* owner_queue;
    void* mq_sw_queue;
    u64 flags;
    rq_type type;
    unsigned long atomic_bits;  // bit 0: completion claimed; bit 1: started (multi-queue)
    int submit_cpu;
    u32 total_bytes;
    u64 sector;
    struct bio* bio;
    struct bio* biotail;
    union {
        hash_list_link merge_hash_link;
        list_link done_link;
    };
    union {
        rb_node sort_node;
        void* done_data_ptr;
    };
    union {
        struct {
            io_cq* ctx_link;
            void* sched_data[2];
        };
        struct {
            unsigned flush_steps;
            list_link flush_link;
            void (*flush_saved_done)(request*, int);
        };
    };
    gendisk* disk;
    disk_part* stat_part;
    unsigned long alloc_time;
    u16 phys_segments;
    u16 priority;
    void* driver_special;
    int tag;
    int result;
    u8 cdb_buf[16];
    u8* cdb;
    u16 cdb_len;
    u32 pad_len;
    u32 sense_valid;
    u32 residual;
    void* sense_buf;
    unsigned long expires;
    list_link timed_link;
    unsigned long time_limit;
    int retry_count;
    void (*done_fn)(request*, int err);
    void* done_data;
    request* bidi_peer;
};

static inline bool rq_is_sync(const request* r) { return !(r->flags & OP_WRITE) || (r->flags & OP_SYNC); }
static inline int rq_data_dir(const request* r) { return (r->flags & OP_WRITE) ? 1 : 0; }
static inline u32 blk_rq_bytes(const request* r) { return r->total_bytes; }
static inline u32 blk_rq_sectors(const request* r) { return r->total_bytes >> 9; }
static inline u64 blk_rq_pos(const request* r) { return r->sector; }
static inline bool blk_rq_is_fs(const request* r) { return r->type == REQ_TYPE_FS; }
u32 blk_rq_cur_bytes(const request* r);
static inline u32 blk_rq_cur_sectors(const request* r) { return blk_rq_cur_bytes(r) >> 9; }
#define __rq_for_each_bio(b, rq) for ((b) = (rq)->bio; (b); (b) = (b)->next)

struct request_pool {
    blkdev_queue* owner;
    int allocated[2];
    int starving[2];
    mempool* record_pool;
    waitqueue_head wait[2];
    u32 full_bits;
};

struct blk_limits {
    u32 bounce_limit;
    u32 segment_boundary;
    u32 max_hw_sectors;
    u32 chunk_sectors;
    u32 max_sectors;
    u32 max_segment_size;
    u32 physical_block_size;
    u32 alignment_offset;
    u32 io_min;
    u32 io_opt;
    u32 max_discard_sectors;
    u32 max_write_same_sectors;
    u32 discard_granularity;
    u32 discard_alignment;
    u16 logical_block_size;
    u16 max_segments;
    u16 max_integrity_segments;
    u8 misaligned;
    u8 discard_misalign;
    u8 clustering;
    u8 discard_zeroes_data;
    u8 partial_stripe_costly;
};

// Queue flag bits (qflags).
enum : unsigned {
    QF_TAGGED = 1,
    QF_STOPPED = 2,
    QF_DYING = 5,
    QF_BYPASS = 6,
    QF_BIDI = 7,
    QF_NOMERGES = 8,
    QF_SAME_COMP = 9,
    QF_FAIL_IO = 10,
    QF_STACKABLE = 11,
    QF_NONROT = 12,
    QF_IO_STAT = 13,
    QF_DISCARD = 14,
    QF_NOXMERGES = 15,
    QF_ADD_RANDOM = 16,
    QF_SECDISCARD = 17,
    QF_SAME_FORCE = 18,
    QF_DEAD = 19,
    QF_INIT_DONE = 20,
    QF_NO_SG_MERGE = 21,
    QF_SG_GAPS = 22,
};
constexpr u32 QUEUE_FLAG_DEFAULT = 0x12a00;

// Verdicts of prep_fn and timeout_fn.
enum { BLKPREP_OK = 0, BLKPREP_KILL = 1, BLKPREP_DEFER = 2 };
enum blk_eh_timer_return { BLK_EH_NOT_HANDLED = 0, BLK_EH_HANDLED = 1, BLK_EH_RESET_TIMER = 2 };

// What the merge-limit callback sees of the bio being grown.
struct bvec_merge_data {
    bdev* bi_bdev;
    sector_t bi_sector;
    u32 bi_size;
    u32 bi_rw;
};

using request_fn = void (*)(blkdev_queue*);
using make_request_fn = void (*)(blkdev_queue*, bio*);

struct blkdev_queue {
    list_link dispatch_list;
    request* merge_hint;
    elevator* scheduler;
    int alloc_count[2];
    int sched_private_count;
    request_pool root_pool;
    request_fn run_fn;
    make_request_fn submit_fn;
    int (*prep_fn)(blkdev_queue*, request*);
    void (*unprep_fn)(blkdev_queue*, request*);
    int (*merge_limit_fn)(blkdev_queue*, bvec_merge_data*, bio_segment*);
    void (*complete_fn)(request*);
    int (*timeout_fn)(request*);
    bool (*drain_needed_fn)(request*);
    int (*busy_fn)(blkdev_queue*);
    const void* mq_driver_ops;  // non-null: a multi-queue device
    u64 dispatch_end_sector;
    request* dispatch_boundary;
    delayed_work run_work;
    backing_dev_info backing_info;
    void* driver_data;
    unsigned long qflags;
    int queue_id;
    gfp_t bounce_alloc_flags;
    spinlock own_lock;
    spinlock* qlock;  // guards: the flags, the dispatch list, the pool counts, the driver's state
    kobject sysfs_obj;
    device* pm_device;
    int pm_status;
    u32 pm_pending;
    u32 nr_requests;
    u32 congestion_on;
    u32 congestion_off;
    u32 batch_size;
    u32 drain_size;
    void* drain_buffer;
    u32 pad_mask;
    u32 dma_align_mask;
    blk_queue_tag* tag_map;
    list_link tagged_list;
    u32 nr_sorted;
    u32 dispatched[2];
    u32 run_fn_active;
    unsigned long default_timeout;
    timer_list timeout_timer;
    list_link timed_list;
    list_link ctx_links;
    blk_limits dev_limits;
    u32 sg_cmd_timeout;
    u32 sg_reserve_size;
    int home_node;
    u32 cache_flags;
    bool flush_serial;
    flush_machine* flush_state;
    mutex sysfs_lock;  // guards: scheduler changes, sysfs stores, the start of tear-down
    int bypass_count;

    // Multi-queue devices (mq_driver_ops set).
    blk_mq_sw_queue* sw_queues;  // one per possible CPU
    blk_mq_hw_queue** hw_queues;
    unsigned hw_queue_count;
    unsigned* cpu_hw_map;  // hardware queue by CPU
    unsigned sw_queue_count;
    blk_mq_tag_set* mq_tag_set;
    list_link tag_set_link;
    list_link all_queues_link;
    int freeze_count;  // guards: qlock
    waitqueue_head mq_freeze_wq;
    percpu_ref mq_usage;
    list_link mq_requeue_list;
    spinlock mq_requeue_lock;  // guards: mq_requeue_list
    work_item mq_requeue_work;
    kobject mq_sysfs_obj;
    rcu_callback free_rcu;  // the record is freed a grace period after its last reference
};

// Runtime power-management states (pm_status).
enum { RPM_Q_ACTIVE = 0, RPM_Q_RESUMING = 1, RPM_Q_SUSPENDED = 2, RPM_Q_SUSPENDING = 3 };

static inline bool blk_queue_flag(const blkdev_queue* q, unsigned bit) { return q->qflags & (1ul << bit); }
static inline void queue_flag_set(unsigned bit, blkdev_queue* q) { q->qflags |= 1ul << bit; }
static inline void queue_flag_clear(unsigned bit, blkdev_queue* q) { q->qflags &= ~(1ul << bit); }
void queue_flag_set_unlocked(unsigned bit, blkdev_queue* q);
void queue_flag_clear_unlocked(unsigned bit, blkdev_queue* q);
static inline bool blk_queue_dying(const blkdev_queue* q) { return blk_queue_flag(q, QF_DYING); }
static inline bool blk_queue_nonrot(const blkdev_queue* q) { return q && blk_queue_flag(q, QF_NONROT); }
static inline bool blk_queue_discard(const blkdev_queue* q) { return q && blk_queue_flag(q, QF_DISCARD); }
static inline bool blk_queue_bypass(const blkdev_queue* q) { return blk_queue_flag(q, QF_BYPASS); }
static inline u32 queue_max_sectors(const blkdev_queue* q) { return q->dev_limits.max_sectors; }
static inline u32 queue_max_hw_sectors(const blkdev_queue* q) { return q->dev_limits.max_hw_sectors; }
static inline u16 queue_max_segments(const blkdev_queue* q) { return q->dev_limits.max_segments; }
static inline u32 queue_logical_block_size(const blkdev_queue* q) {
    return q && q->dev_limits.logical_block_size ? q->dev_limits.logical_block_size : 512;
}
blkdev_queue* bdev_get_queue(bdev* b);

// The per-task I/O context: priority, request batching and the links to
// queues whose scheduler keeps per-task state.
struct io_context {
    atomic_t refs;
    atomic_t active_users;
    atomic_t task_count;
    spinlock ctx_lock;  // guards: the fields below
    u16 io_priority;
    int batch_left;
    unsigned long batch_start;
    radix_tree link_tree;  // io_cq by queue_id
    io_cq* link_hint;
    list_link link_list;   // io_cq::on_ctx
    work_item releaser;
};

struct io_cq {
    blkdev_queue* link_queue;
    io_context* link_ctx;
    union {
        list_link on_queue;
        kmem_cache* free_cache;  // after teardown: where the record goes
    };
    union {
        list_link on_ctx;
        rcu_callback rcu;  // after teardown
    };
    u32 link_state;  // bit 2: the scheduler's exit_icq ran
};
constexpr u32 ICQ_EXITED = 1u << 2;

extern "C" {
extern workqueue* kblockd_workqueue;

blkdev_queue* blk_alloc_queue_node(gfp_t gfp, int node);
blkdev_queue* blk_alloc_queue(gfp_t gfp);
blkdev_queue* blk_init_queue_node(request_fn fn, spinlock* lock, int node);
blkdev_queue* blk_init_queue(request_fn fn, spinlock* lock);
blkdev_queue* blk_init_allocated_queue(blkdev_queue* q, request_fn fn, spinlock* lock);
void blk_queue_make_request(blkdev_queue* q, make_request_fn fn);
bool blk_get_queue(blkdev_queue* q);
void blk_put_queue(blkdev_queue* q);
void blk_cleanup_queue(blkdev_queue* q);
void blk_set_queue_dying(blkdev_queue* q);
void blk_queue_bypass_start(blkdev_queue* q);
void blk_queue_bypass_end(blkdev_queue* q);
void blk_stop_queue(blkdev_queue* q);
void blk_start_queue(blkdev_queue* q);
void __blk_run_queue(blkdev_queue* q);
void __blk_run_queue_uncond(blkdev_queue* q);
void blk_run_queue(blkdev_queue* q);
void blk_run_queue_async(blkdev_queue* q);
void blk_delay_queue(blkdev_queue* q, unsigned long msecs);
void blk_sync_queue(blkdev_queue* q);
int kblockd_schedule_work(work_item* w);
int kblockd_schedule_delayed_work(delayed_work* w, unsigned long delay);
int kblockd_schedule_delayed_work_on(int cpu, delayed_work* w, unsigned long delay);
int blk_lld_busy(blkdev_queue* q);
void __blk_drain_queue(blkdev_queue* q, bool drain_all);
void blk_pm_runtime_init(blkdev_queue* q, device* dev);
int blk_pre_runtime_suspend(blkdev_queue* q);
void blk_post_runtime_suspend(blkdev_queue* q, int err);
void blk_pre_runtime_resume(blkdev_queue* q);
void blk_post_runtime_resume(blkdev_queue* q, int err);

// Requests.
void blk_rq_init(blkdev_queue* q, request* rq);
__must_check int blk_init_rl(request_pool* rl, blkdev_queue* q, gfp_t gfp);
void blk_exit_rl(request_pool* rl);
void blk_queue_congestion_threshold(blkdev_queue* q);
request* get_request(blkdev_queue* q, u32 rw_flags, bio* b, gfp_t gfp);
request* blk_get_request(blkdev_queue* q, int rw, gfp_t gfp);
void freed_request(request_pool* rl, u64 flags);
void __blk_put_request(blkdev_queue* q, request* rq);
void blk_put_request(request* rq);
int blk_update_nr_requests(blkdev_queue* q, unsigned n);

// Submission.
void blk_queue_bio(blkdev_queue* q, bio* b);
void init_request_from_bio(request* rq, bio* b);
void blk_rq_bio_prep(blkdev_queue* q, request* rq, bio* b);
bool blk_attempt_plug_merge(blkdev_queue* q, bio* b, unsigned* count);
bool bio_attempt_back_merge(blkdev_queue* q, request* rq, bio* b);
bool bio_attempt_front_merge(blkdev_queue* q, request* rq, bio* b);

// Dispatch and completion.
request* blk_peek_request(blkdev_queue* q);
void blk_start_request(request* rq);
request* blk_fetch_request(blkdev_queue* q);
void blk_requeue_request(blkdev_queue* q, request* rq);
void blk_unprep_request(request* rq);
bool blk_update_request(request* rq, int err, unsigned bytes);
bool blk_update_bidi_request(request* rq, int err, unsigned bytes, unsigned bidi_bytes);
void blk_finish_request(request* rq, int err);
bool blk_end_request(request* rq, int err, unsigned bytes);
void blk_end_request_all(request* rq, int err);
bool blk_end_request_cur(request* rq, int err);
bool blk_end_request_err(request* rq, int err);
bool __blk_end_request(request* rq, int err, unsigned bytes);
void __blk_end_request_all(request* rq, int err);
bool __blk_end_request_cur(request* rq, int err);
bool __blk_end_request_err(request* rq, int err);
bool __blk_end_bidi_request(request* rq, int err, unsigned bytes, unsigned bidi_bytes);
u32 blk_rq_err_bytes(const request* rq);
void blk_account_io_start(request* rq, bool new_io);
void blk_account_io_completion(request* rq, unsigned bytes);
void blk_account_io_done(request* rq);
void part_round_stats(int cpu, disk_part* part);
void blk_dump_rq_flags(request* rq, const char* msg);
void rq_flush_dcache_pages(request* rq);

// Passthrough requests run by kernel callers: the request becomes a
// command-carrying (block PC) request; a kernel buffer is mapped into it;
// it runs at the queue's head or tail and the caller waits (0, or -EIO
// when the driver left an error word in result) or is called back.
void blk_rq_set_block_pc(request* rq);
__must_check int blk_rq_map_kern(blkdev_queue* q, request* rq, void* kbuf, unsigned len, gfp_t gfp);
// Adds a bio at the request's tail: 0, or -EINVAL when the request's
// limits refuse it.
__must_check int blk_rq_append_bio(blkdev_queue* q, request* rq, bio* b);
void blk_execute_rq_nowait(blkdev_queue* q, gendisk* disk, request* rq, int at_head, void (*done)(request*, int));
int blk_execute_rq(blkdev_queue* q, gendisk* disk, request* rq, int at_head);
// A command request carrying a chain of bios (linked through next), in the
// first bio's direction; the bios stay the caller's on failure.
request* blk_make_request(blkdev_queue* q, bio* chain, gfp_t gfp);
// Makes one page the data of a discard-type request whose first bio has a
// free segment (the command's payload, built by the driver).
void blk_add_request_payload(request* rq, page* p, unsigned len);

// Request clones for stacking drivers: the clone's bios are fast clones of
// the source's (each passed to bio_ctr, if given); 0 or -ENOMEM, with
// nothing left on the clone. A clone is checked against the lower queue's
// limits (0 or -EIO) before it is inserted there (-EIO, -ENODEV).
int blk_rq_prep_clone(request* rq, request* src, bio_set* bs, gfp_t gfp, int (*bio_ctr)(bio*, bio*, void*),
                      void* data);
void blk_rq_unprep_clone(request* rq);
int blk_rq_check_limits(blkdev_queue* q, request* rq);
int blk_insert_cloned_request(blkdev_queue* q, request* rq);
// User buffers of passthrough requests (vectors already copied into the
// kernel, bounded by len): the data travels through kernel pages; save
// rq->bio before execution and give it to blk_rq_unmap_user afterwards,
// which copies a read's data back (0 or -EFAULT) and frees the pages.
__must_check int blk_rq_map_user_iov(blkdev_queue* q, request* rq, const iovec* iov, unsigned niov, u32 len,
                                     gfp_t gfp);
__must_check int blk_rq_map_user(blkdev_queue* q, request* rq, void* ubuf, u32 len, gfp_t gfp);
int blk_rq_unmap_user(bio* chain);
// Frees a user mapping without giving the data back: for commands whose
// caller is gone (the task that frees them may not be the one that asked).
int blk_rq_discard_user(bio* chain);
// The passthrough command filter: 0 when a caller without the raw-I/O
// capability may send the command (reading commands always, writing ones
// with write permission on the device), else -EPERM.
int blk_verify_command(const u8* cmd, bool has_write_perm);
// The generic SCSI ioctls of a packet-command queue (SG_IO, the send-command
// ioctl, CD-ROM packets, eject and close, the settings): -ENOTTY for the
// ones they do not know. The bdev form first refuses most of them on a
// partition (-ENOIOCTLCMD), which scsi_verify_blk_ioctl checks alone.
int scsi_cmd_ioctl(blkdev_queue* q, gendisk* disk, u32 mode, unsigned cmd, void* arg);
int scsi_cmd_blk_ioctl(bdev* b, u32 mode, unsigned cmd, void* arg);
int scsi_verify_blk_ioctl(bdev* b, unsigned cmd);
int sg_scsi_ioctl(blkdev_queue* q, gendisk* disk, u32 mode, void* arg);

// Merging and segments.
void blk_recount_segments(blkdev_queue* q, bio* b);
unsigned __blk_recalc_rq_segments(blkdev_queue* q, bio* chain, bool no_sg_merge);
void blk_recalc_rq_segments(request* rq);
int ll_back_merge_fn(blkdev_queue* q, request* rq, bio* b);
int ll_front_merge_fn(blkdev_queue* q, request* rq, bio* b);
bool blk_rq_merge_ok(request* rq, bio* b);
int blk_try_merge(request* rq, bio* b);
int attempt_back_merge(blkdev_queue* q, request* rq);
int attempt_front_merge(blkdev_queue* q, request* rq);
int blk_attempt_req_merge(blkdev_queue* q, request* rq, request* next);
void blk_rq_set_mixed_merge(request* rq);
int blk_rq_map_sg(blkdev_queue* q, request* rq, scatterlist* sglist);
u32 blk_rq_get_max_sectors(const request* rq);

// Limits.
void blk_set_default_limits(blk_limits* lim);
void blk_set_stacking_limits(blk_limits* lim);
void blk_queue_prep_rq(blkdev_queue* q, int (*fn)(blkdev_queue*, request*));
void blk_queue_unprep_rq(blkdev_queue* q, void (*fn)(blkdev_queue*, request*));
void blk_queue_merge_bvec(blkdev_queue* q, int (*fn)(blkdev_queue*, bvec_merge_data*, bio_segment*));
void blk_queue_softirq_done(blkdev_queue* q, void (*fn)(request*));
void blk_queue_rq_timeout(blkdev_queue* q, unsigned long timeout);
void blk_queue_rq_timed_out(blkdev_queue* q, int (*fn)(request*));
void blk_queue_lld_busy(blkdev_queue* q, int (*fn)(blkdev_queue*));
void blk_queue_dma_pad(blkdev_queue* q, unsigned mask);
void blk_queue_update_dma_pad(blkdev_queue* q, unsigned mask);
void blk_queue_dma_alignment(blkdev_queue* q, int mask);
void blk_queue_update_dma_alignment(blkdev_queue* q, int mask);
int blk_queue_dma_drain(blkdev_queue* q, bool (*fn)(request*), void* buf, unsigned size);
void blk_queue_max_discard_sectors(blkdev_queue* q, unsigned n);
void blk_queue_max_write_same_sectors(blkdev_queue* q, unsigned n);
void blk_limits_max_hw_sectors(blk_limits* lim, unsigned n);
void blk_queue_max_hw_sectors(blkdev_queue* q, unsigned n);
void blk_queue_chunk_sectors(blkdev_queue* q, unsigned n);
void blk_queue_max_segments(blkdev_queue* q, unsigned short n);
void blk_queue_max_segment_size(blkdev_queue* q, unsigned n);
void blk_queue_segment_boundary(blkdev_queue* q, unsigned long mask);
void blk_queue_logical_block_size(blkdev_queue* q, unsigned short size);
void blk_queue_physical_block_size(blkdev_queue* q, unsigned size);
void blk_queue_alignment_offset(blkdev_queue* q, unsigned offset);
void blk_limits_io_min(blk_limits* lim, unsigned n);
void blk_queue_io_min(blkdev_queue* q, unsigned n);
void blk_limits_io_opt(blk_limits* lim, unsigned n);
void blk_queue_io_opt(blkdev_queue* q, unsigned n);
void blk_queue_flush(blkdev_queue* q, unsigned flags);
void blk_queue_flush_queueable(blkdev_queue* q, bool queueable);
void blk_queue_bounce_limit(blkdev_queue* q, u64 max_addr);
int blk_stack_limits(blk_limits* t, blk_limits* b, sector_t start);
void blk_queue_stack_limits(blkdev_queue* t, blkdev_queue* b);
int bdev_stack_limits(blk_limits* t, bdev* b, sector_t start);
// Stacks a device at a byte offset into a disk; logs when they cannot line up.
void disk_stack_limits(gendisk* disk, bdev* b, u64 offset);
extern unsigned long blk_max_low_pfn, blk_max_pfn;

// Flush and FUA.
flush_machine* blk_alloc_flush_queue(blkdev_queue* q, int node, int cmd_size);
void blk_free_flush_queue(flush_machine* fm);
void blk_insert_flush(request* rq);
__must_check int blkdev_issue_flush(bdev* b, gfp_t gfp, sector_t* error_sector);

// Completion soft interrupt and time-outs.
void blk_complete_request(request* rq);
void __blk_complete_request(request* rq);
void blk_add_timer(request* rq);
void blk_delete_timer(request* rq);
unsigned long blk_rq_timeout(unsigned long timeout);
void blk_rq_timed_out_timer(unsigned long data);
void blk_abort_request(request* rq);

// Tagged queueing.
blk_queue_tag* blk_init_tags(int depth, int policy);
int blk_queue_init_tags(blkdev_queue* q, int depth, blk_queue_tag* tags, int policy);
int blk_queue_resize_tags(blkdev_queue* q, int depth);
void blk_free_tags(blk_queue_tag* tags);
void __blk_queue_free_tags(blkdev_queue* q);
void blk_queue_free_tags(blkdev_queue* q);
request* blk_queue_find_tag(blkdev_queue* q, int tag);
int blk_queue_start_tag(blkdev_queue* q, request* rq);
void blk_queue_end_tag(blkdev_queue* q, request* rq);
void blk_queue_invalidate_tags(blkdev_queue* q);

// I/O contexts.
__must_check int create_task_io_context(task_struct* t, gfp_t gfp, int node);
io_context* get_task_io_context(task_struct* t, gfp_t gfp, int node);
void get_io_context(io_context* ioc);
void put_io_context(io_context* ioc);
void put_io_context_active(io_context* ioc);
io_cq* ioc_lookup_icq(io_context* ioc, blkdev_queue* q);
io_cq* ioc_create_icq(io_context* ioc, blkdev_queue* q, gfp_t gfp);
void ioc_clear_queue(blkdev_queue* q);
}

// The current task's context, created when missing (atomic allocation).
io_context* create_io_context(gfp_t gfp, int node);

// Whether the request may merge at all, and the largest size it may grow to.
static inline bool rq_mergeable(const request* rq) {
    return rq->type == REQ_TYPE_FS && !(rq->flags & RQ_NOMERGE_FLAGS);
}
static inline bool bio_mergeable(const bio* b) { return !(b->op_flags & (OP_FLUSH | OP_FUA)); }
