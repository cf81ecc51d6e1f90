// Block I/O units: the bio with its cursor and segment vector, bio sets
// with their record and vector reserves, cloning, chaining, splitting and
// completion, and the submission entry points.
#pragma once

#include <asm/atomic.h>
#include <ulvek/fs.h>
#include <ulvek/types.h>
#include <ulvek/uio.h>
#include <ulvek/workqueue.h>

struct gendisk;
struct blkdev_queue;
struct kmem_cache;
struct mempool;
struct disk_part;

// Operation flags: bits 0..15 of a bio's op_flags and of a request's flags.
constexpr u32 OP_WRITE = 1u << 0;
constexpr u32 OP_FAILFAST_DEV = 1u << 1;
constexpr u32 OP_FAILFAST_TRANSPORT = 1u << 2;
constexpr u32 OP_FAILFAST_DRIVER = 1u << 3;
constexpr u32 OP_SYNC = 1u << 4;
constexpr u32 OP_META = 1u << 5;
constexpr u32 OP_PRIO = 1u << 6;
constexpr u32 OP_DISCARD = 1u << 7;
constexpr u32 OP_SECURE = 1u << 8;
constexpr u32 OP_WRITE_SAME = 1u << 9;
constexpr u32 OP_NOIDLE = 1u << 10;
constexpr u32 OP_INTEGRITY = 1u << 11;
constexpr u32 OP_FUA = 1u << 12;
constexpr u32 OP_FLUSH = 1u << 13;
constexpr u32 OP_READAHEAD = 1u << 14;
constexpr u32 OP_THROTTLED = 1u << 15;
constexpr u32 OP_FAILFAST_MASK = OP_FAILFAST_DEV | OP_FAILFAST_TRANSPORT | OP_FAILFAST_DRIVER;
constexpr u32 OP_COMMON_MASK = 0x3fff;  // what a request inherits from its first bio
constexpr u32 WRITE_SYNC = OP_WRITE | OP_SYNC | OP_NOIDLE;  // 0x411
constexpr u32 WRITE_FLUSH = WRITE_SYNC | OP_FLUSH;
constexpr u32 WRITE_FUA = WRITE_SYNC | OP_FUA;

// State bits (state_flags); bits 28..31 hold the vector pool index.
constexpr unsigned BIO_OK = 0;
constexpr unsigned BIO_PAST_END = 2;
constexpr unsigned BIO_SEGS_VALID = 3;
constexpr unsigned BIO_IS_CLONE = 4;
constexpr unsigned BIO_BOUNCE_COPY = 5;
constexpr unsigned BIO_USER_PAGES = 6;
constexpr unsigned BIO_EOPNOTSUPP = 7;  // the buffer layer's completion saw EOPNOTSUPP
constexpr unsigned BIO_NO_USER_COPY = 8;
constexpr unsigned BIO_SILENT = 9;
constexpr unsigned BIO_OWNS_VECTOR = 13;
constexpr unsigned BIO_POOL_SHIFT = 28;
constexpr unsigned BIO_POOL_NONE = 15;
constexpr unsigned BIO_POOL_BIG = 5;  // the 256-segment row, backed by the set's vector pool

constexpr unsigned BIO_MAX_PAGES = 256;
constexpr unsigned BIO_INLINE_VECS = 4;

using bio_vec = bio_segment;

// Where the I/O still to do begins.
struct bio_cursor {
    u64 sector;
    u32 remaining;  // bytes (sectors' worth for discard and write-same)
    u32 seg_index;
    u32 seg_done;
};

struct bio;
struct bio_set;
using bio_end_io_t = void (*)(bio*, int err);

struct bio {
    bio* next;
    bdev* target_bdev;
    u32 state_flags;
    u32 op_flags;  // OP_* in bits 0..15, the I/O priority in bits 16..31
    bio_cursor cursor;
    u32 phys_segments;
    u32 front_seg_size;
    u32 back_seg_size;
    atomic_t pending;
    bio_end_io_t on_complete;
    void* owner_data;
    u16 seg_count;
    // A reset clears everything above; what follows survives it.
    u16 seg_capacity;
    atomic_t refs;
    bio_segment* segments;
    bio_set* origin_set;
    bio_segment inline_segs[];
};

struct bio_set {
    kmem_cache* bio_cache;
    u32 pad_before;
    mempool* bio_mempool;
    mempool* vec_mempool;
    spinlock rescue_guard;  // guards: rescue_pending
    bio* rescue_first;
    bio* rescue_last;
    work_item rescuer;
    workqueue* rescuer_wq;
};

extern bio_set* fs_bio_set;

static inline bool bio_flagged(const bio* b, unsigned bit) { return b->state_flags & (1u << bit); }
static inline void bio_set_flag(bio* b, unsigned bit) { b->state_flags |= 1u << bit; }
static inline void bio_clear_flag(bio* b, unsigned bit) { b->state_flags &= ~(1u << bit); }
static inline unsigned bio_pool_index(const bio* b) { return b->state_flags >> BIO_POOL_SHIFT; }
static inline bool bio_data_dir_write(const bio* b) { return b->op_flags & OP_WRITE; }
static inline sector_t bio_sectors(const bio* b) { return b->cursor.remaining >> 9; }
static inline sector_t bio_end_sector(const bio* b) { return b->cursor.sector + bio_sectors(b); }
static inline bool bio_no_data_kind(const bio* b) { return b->op_flags & (OP_DISCARD | OP_WRITE_SAME); }
static inline bool bio_has_data(const bio* b) { return b->cursor.remaining && !(b->op_flags & OP_DISCARD); }
static inline u16 bio_prio(const bio* b) { return static_cast<u16>(b->op_flags >> 16); }
static inline void bio_set_prio(bio* b, u16 prio) { b->op_flags = (b->op_flags & 0xffff) | (u32(prio) << 16); }

// The current segment as the cursor presents it.
static inline bio_segment bio_iter_seg(const bio* b, const bio_cursor& c) {
    const bio_segment& s = b->segments[c.seg_index];
    u32 len = s.len - c.seg_done;
    if (len > c.remaining) len = c.remaining;
    return {s.page, len, s.offset + c.seg_done};
}
// Steps a cursor copy forward over bytes of the vector (no checks).
void bio_cursor_advance(const bio* b, bio_cursor* c, u32 bytes);

// Walks the current segments of a bio: for (bio_cursor c = b->cursor; ...)
#define bio_for_each_segment(seg, b, c)                                                   \
    for (bio_cursor c = (b)->cursor; (c).remaining && ((seg) = bio_iter_seg((b), (c)), true); \
         bio_cursor_advance((b), &(c), (seg).len))

// Bounded accounting of the segments a bio presents (clones included).
unsigned bio_segments(const bio* b);

// A task's batch of submissions, flushed when it finishes or sleeps.
struct blk_plug {
    list_link requests;
    list_link mq_requests;
    list_link callbacks;
};

struct plug_callback;
using plug_cb_fn = void (*)(plug_callback*, bool from_schedule);
struct plug_callback {
    list_link link;
    plug_cb_fn fn;
    void* cb_data;
};

extern "C" {
void bio_init(bio* b);
void bio_reset(bio* b);
// With a set: may wait for the set's reserve when gfp may sleep. Without:
// one allocation holding up to 1024 segments; null on failure.
bio* bio_alloc_bioset(gfp_t gfp, unsigned nr_vecs, bio_set* bs);
static inline bio* bio_alloc(gfp_t gfp, unsigned nr_vecs) { return bio_alloc_bioset(gfp, nr_vecs, fs_bio_set); }
static inline bio* bio_kmalloc(gfp_t gfp, unsigned nr_vecs) { return bio_alloc_bioset(gfp, nr_vecs, nullptr); }
void bio_get(bio* b);
void bio_put(bio* b);
bio_set* bioset_create(unsigned pool_size, unsigned pad);
bio_set* bioset_create_nobvec(unsigned pool_size, unsigned pad);
void bioset_free(bio_set* bs);
unsigned bvec_nr_vecs(unsigned idx);
mempool* biovec_create_pool(int pool_size);
void __bio_clone_fast(bio* clone, bio* src);
bio* bio_clone_fast(bio* src, gfp_t gfp, bio_set* bs);
bio* bio_clone_bioset(bio* src, gfp_t gfp, bio_set* bs);
bio* bio_split(bio* b, unsigned sectors, gfp_t gfp, bio_set* bs);
void bio_chain(bio* child, bio* parent);
void bio_advance(bio* b, unsigned bytes);
void bio_trim(bio* b, unsigned offset, unsigned size);
// Bytes added: len, or 0 when the bio is full or the queue's limits refuse.
unsigned bio_add_page(bio* b, page* p, unsigned len, unsigned offset);
unsigned bio_add_pc_page(blkdev_queue* q, bio* b, page* p, unsigned len, unsigned offset);
// How many segments a bio for the device may usefully hold.
int bio_get_nr_vecs(bdev* b);
unsigned bio_phys_segments(blkdev_queue* q, bio* b);
// Completes a bio: 0 keeps BIO_OK (or reports EIO if it was cleared), an error clears it.
void bio_endio(bio* b, int err);
void bio_endio_nodec(bio* b, int err);
void submit_bio(int rw, bio* b);
__must_check int submit_bio_wait(int rw, bio* b);
void generic_make_request(bio* b);
void zero_fill_bio(bio* b);
void bio_flush_dcache_pages(bio* b);
void bio_copy_data(bio* dst, bio* src);
__must_check int bio_alloc_pages(bio* b, gfp_t gfp);
bio* bio_map_kern(blkdev_queue* q, void* data, unsigned len, gfp_t gfp);
// The buffer through fresh pages: copied in for a write, back out when a
// read completes.
bio* bio_copy_kern(blkdev_queue* q, void* data, unsigned len, gfp_t gfp, bool reading);
// Marks the bio's pages dirty (before an asynchronous direct read).
void bio_set_pages_dirty(bio* b);
// After an asynchronous direct read: releases the pages still dirty and
// has a work item re-dirty the others (which may need their page lock);
// consumes the bio.
void bio_check_pages_dirty(bio* b);
void generic_start_io_acct(int rw, unsigned long sectors, disk_part* part);
void generic_end_io_acct(int rw, disk_part* part, unsigned long start_time);

void blk_start_plug(blk_plug* plug);
void blk_finish_plug(blk_plug* plug);
void blk_flush_plug_list(blk_plug* plug, bool from_schedule);
plug_callback* blk_check_plugged(plug_cb_fn fn, void* data, unsigned size);
}

// The process scheduler's hook: a task about to sleep sends its plugged requests.
void blk_schedule_flush_plug(task_struct* t);
