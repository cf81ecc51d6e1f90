// Block I/O requests as the page cache submits them. This is the least of
// the block layer the page cache needs until the real one (request queues,
// schedulers, plugging) replaces it: a bio goes straight to its disk's
// request function, which completes it through bio_endio.
#pragma once

#include <asm/atomic.h>
#include <ulvek/fs.h>
#include <ulvek/types.h>
#include <ulvek/uio.h>

struct gendisk;

// Request flags (bi_rw).
constexpr u32 REQ_WRITE = 0x1;
constexpr u32 REQ_SYNC = 0x10;
constexpr u32 REQ_META = 0x20;
constexpr u32 REQ_PRIO = 0x40;
constexpr u32 REQ_DISCARD = 0x80;  // no data: the sectors' contents may go
constexpr u32 REQ_NOIDLE = 0x400;
constexpr u32 REQ_RAHEAD = 0x4000;
constexpr u32 WRITE_SYNC = REQ_WRITE | REQ_SYNC | REQ_NOIDLE;  // 0x411

// bi_flags bits.
constexpr unsigned BIO_UPTODATE = 0;
constexpr unsigned BIO_EOPNOTSUPP = 7;
constexpr unsigned BIO_QUIET = 10;

using bio_vec = bio_segment;

struct bio;
using bio_end_io_t = void (*)(bio*, int err);

struct bio {
    bio* bi_next;            // on a driver's list of requests
    bdev* bi_bdev;
    sector_t bi_sector;      // first sector, relative to the device (partition)
    u32 bi_rw;
    u32 bi_size;             // bytes left
    unsigned long bi_flags;  // BIO_* bits
    u16 bi_vcnt;
    u16 bi_max_vecs;
    atomic_t bi_cnt;
    bio_end_io_t bi_end_io;
    void* bi_private;
    bio_vec bi_io_vec[];
};

static inline bool bio_data_dir_write(const bio* b) { return b->bi_rw & REQ_WRITE; }

// A task's batch of submissions; the stand-in submits at once.
struct blk_plug {
    int depth;
};

extern "C" {
// Never fails for masks that may sleep; null otherwise on exhaustion.
bio* bio_alloc(gfp_t gfp, unsigned nr_vecs);
void bio_get(bio* b);
void bio_put(bio* b);
// Bytes added: len, or 0 when the bio is full or the piece does not continue it.
unsigned bio_add_page(bio* b, page* p, unsigned len, unsigned offset);
void submit_bio(int rw, bio* b);
// Completes a bio: err 0 leaves BIO_UPTODATE set, an error clears it.
void bio_endio(bio* b, int err);
// How many segments a bio for the device may usefully hold.
int bio_get_nr_vecs(bdev* b);
// Marks the bio's pages dirty (before an asynchronous direct read).
void bio_set_pages_dirty(bio* b);
// After an asynchronous direct read: releases the pages still dirty and
// has a work item re-dirty the others (which may need their page lock);
// consumes the bio.
void bio_check_pages_dirty(bio* b);
void blk_start_plug(blk_plug* plug);
void blk_finish_plug(blk_plug* plug);
}
