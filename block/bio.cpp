// Bios: records and segment vectors from bio sets (with the rescuer that
// keeps stacked drivers from deadlocking on a set's reserve), cloning,
// chaining, splitting, the cursor, adding pages under the queue's limits,
// completion and the re-dirtying of pages after direct reads.
#include <asm/cacheflush.h>
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/bug.h>
#include <ulvek/completion.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mempool.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

#include "blk.h"

// Allocates, shares, splits and completes bios. A bio_set pairs a mempool of records with an
// optional mempool of big segment vectors; bio_alloc_bioset draws on both and bio_put, at the last
// reference, hands the parts back by the origin_set and pool index recorded in the bio. Two counts
// rule a bio's life: refs for its memory, pending for its completion, which bio_endio runs down
// and passes along chains. The cursor holds the progress, so clones and splits can share one
// vector while each moves on its own. init_bio must run first, since it builds the slab table and
// fs_bio_set.
bio_set* fs_bio_set;

namespace {

constexpr unsigned BIO_MAX_KMALLOC_VECS = 1024;
// A field that must survive bio_reset has to be declared from seg_capacity onwards; those before
// it are wiped.
constexpr size_t BIO_RESET_BYTES = offsetof(bio, seg_capacity);

struct bvec_slab {
    unsigned nr_vecs;
    const char* name;
    kmem_cache* slab;
};
// Sizes must stay in ascending order, because bvec_alloc takes the first one that fits.
constinit bvec_slab bvec_slabs[] = {
    {1, "biovec-1", nullptr},    {4, "biovec-4", nullptr},     {16, "biovec-16", nullptr},
    {64, "biovec-64", nullptr},  {128, "biovec-128", nullptr}, {256, "biovec-256", nullptr},
};
constexpr unsigned BVEC_POOL_NR = sizeof(bvec_slabs) / sizeof(bvec_slabs[0]);

// Record caches shared between sets of the same record size.
struct bio_slab {
    // Null marks a free slot, which the next new size can take.
    kmem_cache* slab;
    unsigned users;
    unsigned size;
    char name[8];
};
constinit DEFINE_MUTEX(bio_slab_lock);  // guards: bio_slabs, bio_slab_nr, bio_slab_max
constinit bio_slab* bio_slabs;
constinit unsigned bio_slab_nr, bio_slab_max;

// Shares a cache of the same size if there is one. The scan goes on past a free slot, because a
// match may still follow it.
kmem_cache* bio_find_or_create_slab(unsigned size) {
    mutex_guard g(&bio_slab_lock);
    bio_slab* free_entry = nullptr;
    for (unsigned i = 0; i < bio_slab_nr; i++) {
        bio_slab* s = &bio_slabs[i];
        if (!s->slab && !free_entry) free_entry = s;
        else if (s->slab && s->size == size) {
            s->users++;
            return s->slab;
        }
    }
    if (!free_entry) {
        if (bio_slab_nr == bio_slab_max) {
            // Doubling relies on init_bio having set the maximum to 2. The added slots are zeroed
            // so that one whose cache creation fails still reads as free.
            unsigned nmax = bio_slab_max * 2;
            auto* n = static_cast<bio_slab*>(krealloc(bio_slabs, nmax * sizeof(bio_slab), GFP_KERNEL));
            if (!n) return nullptr;
            memset(n + bio_slab_max, 0, (nmax - bio_slab_max) * sizeof(bio_slab));
            bio_slabs = n;
            bio_slab_max = nmax;
        }
        free_entry = &bio_slabs[bio_slab_nr++];
    }
    snprintf(free_entry->name, sizeof(free_entry->name), "bio-%d", static_cast<int>(free_entry - bio_slabs));
    kmem_cache* slab = kmem_cache_create(free_entry->name, size, 128, SLAB_HWCACHE_ALIGN, nullptr);
    if (!slab) return nullptr;
    free_entry->slab = slab;
    free_entry->users = 1;
    free_entry->size = size;
    return slab;
}

void bio_put_slab(bio_set* bs) {
    mutex_guard g(&bio_slab_lock);
    for (unsigned i = 0; i < bio_slab_nr; i++) {
        bio_slab* s = &bio_slabs[i];
        if (s->slab != bs->bio_cache) continue;
        WARN_ON(!s->users);
        if (s->users && !--s->users) {
            kmem_cache_destroy(s->slab);
            s->slab = nullptr;
        }
        return;
    }
    pr_err("bio: unable to find slab!\n");
}

// The index decides the owner, not the vector's size: a small request served by the mempool
// carries BIO_POOL_BIG and must return there.
void bvec_free(mempool* pool, bio_segment* bv, unsigned idx) {
    BUG_ON(idx >= BVEC_POOL_NR);
    if (idx == BIO_POOL_BIG)
        mempool_free(bv, pool);
    else
        kmem_cache_free(bvec_slabs[idx].slab, bv);
}

// Picks the smallest cache that holds nr segments: 5 gives the 16-segment one, index 2.
// BIO_MAX_PAGES must not exceed the largest table size, or the search would run off the end.
bio_segment* bvec_alloc(gfp_t gfp, unsigned nr, unsigned* idx, mempool* pool) {
    unsigned i = 0;
    if (!nr || nr > BIO_MAX_PAGES) return nullptr;
    while (bvec_slabs[i].nr_vecs < nr) i++;
    *idx = i;
    if (i == BIO_POOL_BIG) return static_cast<bio_segment*>(mempool_alloc(pool, gfp));
    // A small vector is first tried without sleeping or warning, because failure has a fallback in
    // the mempool.
    gfp_t light = (gfp & ~(__GFP_WAIT | __GFP_IO)) | gfp_no_reserves | __GFP_NORETRY | __GFP_NOWARN;
    auto* bv = static_cast<bio_segment*>(kmem_cache_alloc(bvec_slabs[i].slab, light));
    // The pool's big vectors can serve a smaller count. A caller that may not wait gets null
    // instead.
    if (!bv && (gfp & __GFP_WAIT)) {
        *idx = BIO_POOL_BIG;
        bv = static_cast<bio_segment*>(mempool_alloc(pool, gfp));
    }
    return bv;
}

// The vector goes first, since its pointer and pool index are read from the record that is freed
// next. A bio without a set is a single kmalloc block.
void bio_free(bio* b) {
    bio_set* bs = b->origin_set;
    if (!bs) {
        kfree(b);
        return;
    }
    if (bio_flagged(b, BIO_OWNS_VECTOR)) bvec_free(bs->vec_mempool, b->segments, bio_pool_index(b));
    // The pool handed out the address in front of the padding: with pad_before 64, the block
    // starts 64 bytes below the bio.
    mempool_free(reinterpret_cast<char*>(b) - bs->pad_before, bs->bio_mempool);
}

// Moves the current task's pending bios of this set to the set's rescuer,
// which submits them from its own thread while this task waits for memory.
void punt_bios_to_rescuer(bio_set* bs) {
    bio** list = current->pending_bios;
    if (!list || WARN_ON_ONCE(!bs->rescuer_wq)) return;
    bio *keep = nullptr, **keep_tail = &keep;
    bio *mine = nullptr, **mine_tail = &mine;
    // Splits the list in two, each part keeping its order. Bios of other sets stay behind, since
    // freeing them would not refill this set's pools.
    for (bio* b = *list; b;) {
        bio* n = b->next;
        b->next = nullptr;
        if (b->origin_set == bs) {
            *mine_tail = b;
            mine_tail = &b->next;
        } else {
            *keep_tail = b;
            keep_tail = &b->next;
        }
        b = n;
    }
    *list = keep;
    if (!mine) return;
    {
        spin_irqsave_guard g(&bs->rescue_guard);
        if (bs->rescue_last)
            bs->rescue_last->next = mine;
        else
            bs->rescue_first = mine;
        // mine_tail points at the next field of the last bio moved, from which container_of
        // recovers that bio.
        bs->rescue_last = container_of(mine_tail, bio, next);
    }
    queue_work(bs->rescuer_wq, &bs->rescuer);
}

// Also picks up bios added while it runs. The lock is dropped before each submission, since
// generic_make_request can sleep.
void bio_alloc_rescue(work_item* w) {
    bio_set* bs = container_of(w, bio_set, rescuer);
    for (;;) {
        bio* b;
        {
            spin_irqsave_guard g(&bs->rescue_guard);
            b = bs->rescue_first;
            if (b) {
                bs->rescue_first = b->next;
                // An empty list needs a null tail as well, or the next punt would link behind a
                // bio already submitted.
                if (!bs->rescue_first) bs->rescue_last = nullptr;
                b->next = nullptr;
            }
        }
        if (!b) break;
        generic_make_request(b);
    }
}

// Builds the set in stages. The zeroed structure lets bioset_free take down a half-built set by
// skipping the parts still null.
bio_set* bioset_create_common(unsigned pool_size, unsigned pad, bool with_vecs) {
    auto* bs = static_cast<bio_set*>(kzalloc(sizeof(bio_set), GFP_KERNEL));
    if (!bs) return nullptr;
    bs->pad_before = pad;
    spin_lock_init(&bs->rescue_guard);
    INIT_WORK(&bs->rescuer, bio_alloc_rescue);
    bs->bio_cache = bio_find_or_create_slab(pad + sizeof(bio) + BIO_INLINE_VECS * sizeof(bio_segment));
    if (!bs->bio_cache) {
        kfree(bs);
        return nullptr;
    }
    bs->bio_mempool = mempool_create(pool_size, mempool_alloc_slab, mempool_free_slab, bs->bio_cache);
    if (!bs->bio_mempool) goto bad;
    if (with_vecs) {
        bs->vec_mempool = biovec_create_pool(pool_size);
        if (!bs->vec_mempool) goto bad;
    }
    // WQ_MEM_RECLAIM keeps a thread in reserve, so the rescuer can run even when no new worker can
    // be created for lack of memory.
    bs->rescuer_wq = alloc_workqueue("bioset", WQ_MEM_RECLAIM, 0);
    if (!bs->rescuer_wq) goto bad;
    return bs;
bad:
    bioset_free(bs);
    return nullptr;
}

struct submit_bio_ret {
    completion done;
    int err;
};

// The error is stored before complete(), as the waiter may then return and give up the stack frame
// that holds ret.
void submit_bio_wait_endio(bio* b, int err) {
    auto* ret = static_cast<submit_bio_ret*>(b->owner_data);
    ret->err = err;
    complete(&ret->done);
}

}  // namespace

// Moves a cursor across segments as needed. With segments of 4096 and 1024 bytes, advancing 4608
// from the start leaves seg_index 1, seg_done 512 and the sector 9 further on.
void bio_cursor_advance(const bio* b, bio_cursor* c, u32 bytes) {
    c->sector += bytes >> 9;
    // For these kinds the segments do not follow the byte count, so only the count moves; min()
    // stops it at zero instead of wrapping.
    if (bio_no_data_kind(b)) {
        c->remaining -= min(bytes, c->remaining);
        return;
    }
    while (bytes && c->remaining) {
        const bio_segment& s = b->segments[c->seg_index];
        u32 step = min(min(bytes, c->remaining), s.len - c->seg_done);
        c->seg_done += step;
        c->remaining -= step;
        bytes -= step;
        if (c->seg_done == s.len) {
            c->seg_index++;
            c->seg_done = 0;
        }
    }
}

unsigned bio_segments(const bio* b) {
    if (bio_no_data_kind(b)) return 1;
    unsigned n = 0;
    bio_segment s;
    bio_for_each_segment(s, b, c) n++;
    return n;
}

// Both counts start at one, so a bio that is never chained or shared ends with one bio_endio and
// one bio_put.
void bio_init(bio* b) {
    memset(b, 0, sizeof(*b));
    b->state_flags = 1u << BIO_OK;
    atomic_set(&b->pending, 1);
    atomic_set(&b->refs, 1);
}

// Flag bits from BIO_OWNS_VECTOR upwards survive, since bio_free needs them to return the vector;
// the lower ones are state and go.
void bio_reset(bio* b) {
    u32 keep = b->state_flags & ~((1u << BIO_OWNS_VECTOR) - 1);
    memset(b, 0, BIO_RESET_BYTES);
    b->state_flags = keep | (1u << BIO_OK);
    atomic_set(&b->pending, 1);
}

// Without a set the bio is one kmalloc block with no reserve behind it. With a set, record and
// larger vectors come from its pools; a failure returns null with nothing held.
bio* bio_alloc_bioset(gfp_t gfp, unsigned nr_vecs, bio_set* bs) {
    gfp_t saved = gfp;
    bio* b;
    void* block;
    if (!bs) {
        if (nr_vecs > BIO_MAX_KMALLOC_VECS) return nullptr;
        block = kmalloc(sizeof(bio) + nr_vecs * sizeof(bio_segment), gfp);
        if (!block) return nullptr;
        b = static_cast<bio*>(block);
        bio_init(b);
        if (nr_vecs) b->segments = b->inline_segs;
        b->state_flags |= BIO_POOL_NONE << BIO_POOL_SHIFT;
        b->seg_capacity = static_cast<u16>(nr_vecs);
        return b;
    }
    // A set made by bioset_create_nobvec serves fast clones, which borrow their segments.
    if (WARN_ON_ONCE(!bs->vec_mempool && nr_vecs)) return nullptr;
    // Inside a make-request entry point with bios still queued: waiting for
    // the reserve could wait for those very bios, so try without sleeping first.
    if (current->pending_bios && *current->pending_bios) gfp &= ~__GFP_WAIT;
    block = mempool_alloc(bs->bio_mempool, gfp);
    // gfp differs from saved only if the wait flag was taken away above. Handing over this set's
    // queued bios first lets them finish and refill the pool while this task sleeps on it.
    if (!block && gfp != saved) {
        punt_bios_to_rescuer(bs);
        gfp = saved;
        block = mempool_alloc(bs->bio_mempool, gfp);
    }
    if (!block) return nullptr;
    b = reinterpret_cast<bio*>(static_cast<char*>(block) + bs->pad_before);
    bio_init(b);
    // If the record came at the first try, gfp still lacks the wait flag here, hence the second
    // chance to punt.
    if (nr_vecs > BIO_INLINE_VECS) {
        unsigned idx = 0;
        bio_segment* bv = bvec_alloc(gfp, nr_vecs, &idx, bs->vec_mempool);
        if (!bv && gfp != saved) {
            punt_bios_to_rescuer(bs);
            gfp = saved;
            bv = bvec_alloc(gfp, nr_vecs, &idx, bs->vec_mempool);
        }
        if (!bv) {
            mempool_free(block, bs->bio_mempool);
            return nullptr;
        }
        b->state_flags |= (1u << BIO_OWNS_VECTOR) | (idx << BIO_POOL_SHIFT);
        b->segments = bv;
    } else {
        b->state_flags |= BIO_POOL_NONE << BIO_POOL_SHIFT;
        if (nr_vecs) b->segments = b->inline_segs;
    }
    b->origin_set = bs;
    b->seg_capacity = static_cast<u16>(nr_vecs);
    return b;
}

void bio_get(bio* b) { atomic_inc(&b->refs); }

// The BUG_ON catches a put on a bio whose references are already used up.
void bio_put(bio* b) {
    BUG_ON(!atomic_read(&b->refs));
    if (atomic_dec_and_test(&b->refs)) bio_free(b);
}

unsigned bvec_nr_vecs(unsigned idx) { return bvec_slabs[idx].nr_vecs; }

mempool* biovec_create_pool(int pool_size) {
    return mempool_create(pool_size, mempool_alloc_slab, mempool_free_slab, bvec_slabs[BIO_POOL_BIG].slab);
}

bio_set* bioset_create(unsigned pool_size, unsigned pad) { return bioset_create_common(pool_size, pad, true); }
bio_set* bioset_create_nobvec(unsigned pool_size, unsigned pad) { return bioset_create_common(pool_size, pad, false); }

// The rescuer's queue goes first, as its work may still submit bios of this set. The mempools
// return their elements to the slab cache, so the cache can go only after them. The set's bios
// must have been freed before the call.
void bioset_free(bio_set* bs) {
    if (bs->rescuer_wq) destroy_workqueue(bs->rescuer_wq);
    if (bs->bio_mempool) mempool_destroy(bs->bio_mempool);
    if (bs->vec_mempool) mempool_destroy(bs->vec_mempool);
    if (bs->bio_cache) bio_put_slab(bs);
    kfree(bs);
}

// The clone copies the cursor but borrows the segments, so the source's vector must live until the
// clone is done. A clone with a vector of its own is refused, since overwriting the pointer would
// leak it.
void __bio_clone_fast(bio* clone, bio* src) {
    BUG_ON(clone->origin_set && bio_flagged(clone, BIO_OWNS_VECTOR));
    clone->target_bdev = src->target_bdev;
    // Makes add_page_limited refuse this bio; appending would write into the source's vector.
    bio_set_flag(clone, BIO_IS_CLONE);
    clone->op_flags = src->op_flags;
    clone->cursor = src->cursor;
    clone->segments = src->segments;
}

bio* bio_clone_fast(bio* src, gfp_t gfp, bio_set* bs) {
    bio* b = bio_alloc_bioset(gfp, 0, bs);
    if (b) __bio_clone_fast(b, src);
    return b;
}

// Gives the clone its own vector, while the data pages stay shared. Segments are copied from the
// source's current position on, so the clone's seg_index starts at 0.
bio* bio_clone_bioset(bio* src, gfp_t gfp, bio_set* bs) {
    bio* b = bio_alloc_bioset(gfp, bio_segments(src), bs);
    if (!b) return nullptr;
    b->target_bdev = src->target_bdev;
    b->op_flags = src->op_flags;
    b->cursor.sector = src->cursor.sector;
    b->cursor.remaining = src->cursor.remaining;
    if (src->op_flags & OP_DISCARD) return b;
    // One segment stands for the whole range, so it is copied as it is while cursor.remaining
    // keeps the full size.
    if (src->op_flags & OP_WRITE_SAME) {
        b->segments[b->seg_count++] = src->segments[0];
        return b;
    }
    bio_segment s;
    bio_for_each_segment(s, src, c) b->segments[b->seg_count++] = s;
    return b;
}

// Cuts off the front: taking 4 sectors from a 16-sector bio at sector 100 gives a new bio at 100
// with 2048 bytes and leaves b at 104 with 6144. The BUG_ON keeps both parts non-empty. They share
// b's vector, so b must outlive the front part.
bio* bio_split(bio* b, unsigned sectors, gfp_t gfp, bio_set* bs) {
    BUG_ON(!sectors || sectors >= bio_sectors(b));
    bio* split = bio_clone_fast(b, gfp, bs);
    if (!split) return nullptr;
    split->cursor.remaining = sectors << 9;
    bio_advance(b, sectors << 9);
    return split;
}

namespace {
// Doubles as a mark: bio_endio recognises a chained bio by this pointer and does the same work in
// its loop.
void bio_chain_endio(bio* b, int err) {
    bio_endio(static_cast<bio*>(b->owner_data), err);
    bio_put(b);
}
}  // namespace

// Holds back the parent's completion until the child ends too. It must come before the child is
// submitted, or the child could finish without telling the parent.
void bio_chain(bio* child, bio* parent) {
    BUG_ON(child->owner_data || child->on_complete);
    child->on_complete = bio_chain_endio;
    child->owner_data = parent;
    atomic_inc(&parent->pending);
}

// Drops one pending count and completes the bio at zero. A parent with two chained children starts
// at 3, so the third call runs its hook. The hook may free the bio, which is not touched
// afterwards.
void bio_endio(bio* b, int err) {
    while (b) {
        BUG_ON(atomic_read(&b->pending) <= 0);
        // An error sticks through the cleared BIO_OK: if one child fails and the last one
        // succeeds, the parent still ends with -EIO.
        if (err)
            bio_clear_flag(b, BIO_OK);
        else if (!bio_flagged(b, BIO_OK))
            err = -EIO;
        if (!atomic_dec_and_test(&b->pending)) return;
        // A chain ends as a loop, not by recursion: stacked devices make long ones.
        if (b->on_complete == bio_chain_endio) {
            // The parent is read before the put, which may free b.
            bio* parent = static_cast<bio*>(b->owner_data);
            bio_put(b);
            b = parent;
            continue;
        }
        if (b->on_complete) b->on_complete(b, err);
        return;
    }
}

// For a bio whose pending count has already been dropped once: 0 goes up to 1, and bio_endio
// brings it back to 0 and runs the hook.
void bio_endio_nodec(bio* b, int err) {
    atomic_inc(&b->pending);
    bio_endio(b, err);
}

void bio_advance(bio* b, unsigned bytes) {
    if (!bio_no_data_kind(b) && bytes > b->cursor.remaining)
        WARN_ONCE(true, "Attempted to advance past end of bvec iter\n");
    bio_cursor_advance(b, &b->cursor, bytes);
}

// Offset and size are in sectors and must lie within the bio. On 16 sectors, offset 2 and size 8
// skip 1024 bytes and leave 4096.
void bio_trim(bio* b, unsigned offset, unsigned size) {
    if (!offset && size == bio_sectors(b)) return;
    bio_clear_flag(b, BIO_SEGS_VALID);
    bio_advance(b, offset << 9);
    b->cursor.remaining = size << 9;
}

namespace {

// The hook answers with the bytes it would take. Less than the full length counts as a refusal,
// since segments are not added in part.
bool ask_merge_limit(blkdev_queue* q, bio* b, u32 size_before, bio_segment* seg) {
    if (!q || !q->merge_limit_fn) return true;
    bvec_merge_data bmd = {b->target_bdev, b->cursor.sector, size_before, b->op_flags};
    return static_cast<u32>(q->merge_limit_fn(q, &bmd, seg)) >= seg->len;
}

// Adds all of len or nothing, returning len or 0. A new segment is put in place first, tested
// against the queue, and taken out again if refused.
unsigned add_page_limited(blkdev_queue* q, bio* b, page* p, unsigned len, unsigned offset, unsigned max_sectors) {
    if (bio_flagged(b, BIO_IS_CLONE)) return 0;
    if (((b->cursor.remaining + len) >> 9) > max_sectors) return 0;
    if (b->seg_count) {
        bio_segment* prev = &b->segments[b->seg_count - 1];
        // The data continues the last segment, so that one grows and no new slot is used.
        if (prev->page == p && prev->offset + prev->len == offset) {
            u32 old = prev->len;
            prev->len += len;
            // The size passed leaves this segment out: remaining has not grown yet and still
            // includes the old length.
            if (!ask_merge_limit(q, b, b->cursor.remaining - old, prev)) {
                prev->len = old;
                return 0;
            }
            b->cursor.remaining += len;
            return len;
        }
        // Such a queue takes no gaps: a further segment must start on a page boundary and the one
        // before it must end on one.
        if (q && blk_queue_flag(q, QF_SG_GAPS) && (offset || ((prev->offset + prev->len) & (PAGE_SIZE - 1))))
            return 0;
    }
    if (b->seg_count >= b->seg_capacity) return 0;
    bio_segment* seg = &b->segments[b->seg_count];
    *seg = {p, len, offset};
    b->seg_count++;
    // First counted as a segment of its own; the costlier recount runs only if that passes the
    // limit.
    b->phys_segments++;
    b->cursor.remaining += len;
    bool ok = true;
    if (q && b->phys_segments > queue_max_segments(q)) {
        blk_recount_segments(q, b);
        ok = b->phys_segments <= queue_max_segments(q);
    }
    if (ok) ok = ask_merge_limit(q, b, b->cursor.remaining - len, seg);
    if (!ok) {
        *seg = {};
        b->seg_count--;
        b->cursor.remaining -= len;
        if (q) blk_recount_segments(q, b);
        return 0;
    }
    if (b->seg_count > 1) {
        bio_segment* prev = seg - 1;
        // The two segments touch in physical memory and may count as one, so the stored count is
        // marked stale.
        if (seg_phys(prev->page, prev->offset + prev->len) == seg_phys(p, offset))
            bio_clear_flag(b, BIO_SEGS_VALID);
    }
    return len;
}

}  // namespace

unsigned bio_add_pc_page(blkdev_queue* q, bio* b, page* p, unsigned len, unsigned offset) {
    return add_page_limited(q, b, p, len, offset, queue_max_hw_sectors(q));
}

unsigned bio_add_page(bio* b, page* p, unsigned len, unsigned offset) {
    blkdev_queue* q = b->target_bdev ? bdev_get_queue(b->target_bdev) : nullptr;
    unsigned max = ~0u;
    if (q) {
        max = queue_max_sectors(q);
        if (q->dev_limits.chunk_sectors) {
            u32 c = q->dev_limits.chunk_sectors;
            // Room up to the next chunk boundary; the mask needs a power of two. With 256-sector
            // chunks and a start at 300, it is 256 - 44 = 212.
            max = c - static_cast<u32>(b->cursor.sector & (c - 1));
        }
    }
    // An empty bio always takes its first page, whatever the limit.
    if (!b->cursor.remaining && ((len >> 9) > max)) max = len >> 9;
    return add_page_limited(q, b, p, len, offset, max);
}

// With 4096-byte pages, a limit of 255 sectors gives 255 / 8 + 1 = 32, if the segment limit
// allows; the extra one covers data that starts inside a page.
int bio_get_nr_vecs(bdev* bd) {
    blkdev_queue* q = bdev_get_queue(bd);
    if (!q) return BIO_MAX_PAGES;
    unsigned n = min<unsigned>(queue_max_segments(q), queue_max_sectors(q) / (PAGE_SIZE >> 9) + 1);
    return static_cast<int>(min(n, BIO_MAX_PAGES));
}

unsigned bio_phys_segments(blkdev_queue* q, bio* b) {
    if (!bio_flagged(b, BIO_SEGS_VALID)) blk_recount_segments(q, b);
    return b->phys_segments;
}

// Replaces owner_data and on_complete, and sleeps until the bio ends, since ret lives on this
// stack. The caller keeps its reference and still has to put the bio.
int submit_bio_wait(int rw, bio* b) {
    submit_bio_ret ret;
    init_completion(&ret.done);
    ret.err = 0;
    b->owner_data = &ret;
    b->on_complete = submit_bio_wait_endio;
    submit_bio(rw | OP_SYNC, b);
    wait_for_completion(&ret.done);
    return ret.err;
}

void zero_fill_bio(bio* b) {
    bio_segment s;
    bio_for_each_segment(s, b, c) {
        memset(static_cast<char*>(page_address(s.page)) + s.offset, 0, s.len);
        flush_dcache_page(s.page);
    }
}

void bio_flush_dcache_pages(bio* b) {
    bio_segment s;
    bio_for_each_segment(s, b, c) flush_dcache_page(s.page);
}

// Copies between two lists linked by next and stops when either runs out. Segment borders need not
// match: a 4096-byte segment against 1024-byte ones takes four turns. Only copies of the cursors
// move, so the bios keep their positions.
void bio_copy_data(bio* dst, bio* src) {
    bio_cursor sc = src->cursor, dc = dst->cursor;
    for (;;) {
        if (!sc.remaining) {
            src = src->next;
            if (!src) break;
            sc = src->cursor;
        }
        if (!dc.remaining) {
            dst = dst->next;
            if (!dst) break;
            dc = dst->cursor;
        }
        bio_segment s = bio_iter_seg(src, sc), d = bio_iter_seg(dst, dc);
        u32 n = min(s.len, d.len);
        memcpy(static_cast<char*>(page_address(d.page)) + d.offset,
               static_cast<char*>(page_address(s.page)) + s.offset, n);
        bio_cursor_advance(src, &sc, n);
        bio_cursor_advance(dst, &dc, n);
    }
}

// The segments' lengths must already be set. After a failure the pages are freed but the pointers
// remain, so they must not be used.
int bio_alloc_pages(bio* b, gfp_t gfp) {
    for (unsigned i = 0; i < b->seg_count; i++) {
        b->segments[i].page = alloc_page(gfp);
        if (!b->segments[i].page) {
            while (i--) __free_page(b->segments[i].page);
            return -ENOMEM;
        }
    }
    return 0;
}

namespace {
void bio_map_kern_endio(bio* b, int) { bio_put(b); }
}  // namespace

// Maps the buffer's own pages: 1024 bytes at page offset 3584 span two 4096-byte pages and give
// two segments of 512. The buffer must lie in the kernel's linear mapping and stay until the bio
// ends.
bio* bio_map_kern(blkdev_queue* q, void* data, unsigned len, gfp_t gfp) {
    unsigned long kaddr = reinterpret_cast<unsigned long>(data);
    unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long start = kaddr >> PAGE_SHIFT;
    unsigned nr = static_cast<unsigned>(end - start);
    unsigned offset = kaddr & ~PAGE_MASK;
    bio* b = bio_kmalloc(gfp, nr);
    if (!b) return static_cast<bio*>(ERR_PTR(-ENOMEM));
    for (unsigned i = 0; i < nr && len; i++) {
        unsigned bytes = min<unsigned>(PAGE_SIZE - offset, len);
        if (bio_add_pc_page(q, b, virt_to_page(reinterpret_cast<void*>(kaddr)), bytes, offset) < bytes) {
            bio_put(b);
            return static_cast<bio*>(ERR_PTR(-EINVAL));
        }
        kaddr += bytes;
        len -= bytes;
        offset = 0;
    }
    b->on_complete = bio_map_kern_endio;
    return b;
}

namespace {
// Pages go before the put, which may free the segment array naming them.
void bio_copy_kern_free(bio* b) {
    for (unsigned i = 0; i < b->seg_count; i++) __free_page(b->segments[i].page);
    bio_put(b);
}
void bio_copy_kern_endio(bio* b, int) { bio_copy_kern_free(b); }
// The read's data goes back to the caller's buffer, segment by segment.
void bio_copy_kern_endio_read(bio* b, int err) {
    // The offset can be left out of the copy, because bio_copy_kern adds its pages at offset 0.
    auto* to = static_cast<u8*>(b->owner_data);
    for (unsigned i = 0; i < b->seg_count && !err; i++) {
        const bio_segment& s = b->segments[i];
        memcpy(to, page_address(s.page), s.len);
        to += s.len;
    }
    bio_copy_kern_free(b);
}
}  // namespace

// A kernel buffer through fresh pages, for buffers a device may not reach
// in place (misaligned, or on a task's stack).
bio* bio_copy_kern(blkdev_queue* q, void* data, unsigned len, gfp_t gfp, bool reading) {
    auto kaddr = reinterpret_cast<unsigned long>(data);
    // Rejects a range that wraps past the top of the address space.
    if (kaddr + len < kaddr) return static_cast<bio*>(ERR_PTR(-EINVAL));
    bio* b = bio_kmalloc(gfp, (len + PAGE_SIZE - 1) >> PAGE_SHIFT);
    if (!b) return static_cast<bio*>(ERR_PTR(-ENOMEM));
    const u8* from = static_cast<const u8*>(data);
    for (unsigned left = len; left;) {
        page* p = alloc_page(gfp | q->bounce_alloc_flags | __GFP_ZERO);
        if (!p) {
            bio_copy_kern_free(b);
            return static_cast<bio*>(ERR_PTR(-ENOMEM));
        }
        unsigned n = min<unsigned>(left, PAGE_SIZE);
        if (!reading) memcpy(page_address(p), from, n);
        // A short bio would move less than the caller asked for and still
        // report success: refuse it as the in-place mapping does.
        if (bio_add_pc_page(q, b, p, n, 0) < n) {
            // This page is not in the bio yet, so bio_copy_kern_free would miss it.
            __free_page(p);
            bio_copy_kern_free(b);
            return static_cast<bio*>(ERR_PTR(-EINVAL));
        }
        from += n;
        left -= n;
    }
    // A read's buffer must stay until the bio ends; a write's data has been copied, so its buffer
    // is free at once.
    if (reading) {
        b->on_complete = bio_copy_kern_endio_read;
        b->owner_data = data;
    } else {
        b->op_flags |= OP_WRITE;
        b->on_complete = bio_copy_kern_endio;
    }
    return b;
}

// set_page_dirty_lock can sleep, so this needs process context. Null pages are those
// bio_check_pages_dirty has already released.
void bio_set_pages_dirty(bio* b) {
    for (unsigned k = 0; k < b->seg_count; k++) {
        page* p = b->segments[k].page;
        if (p && !PageCompound(p)) ignore_result(set_page_dirty_lock(p));
    }
}

namespace {

// Bios of finished asynchronous reads whose pages writeback cleaned while
// the read ran, chained through owner_data.
constinit spinlock bio_dirty_lock = SPINLOCK_UNLOCKED;  // guards: bio_dirty_list
constinit bio* bio_dirty_list = nullptr;

// Takes the whole list in one step, so the spinlock is not held over work that can sleep.
void bio_dirty_fn(work_item*) {
    bio* b;
    {
        spin_irqsave_guard g(&bio_dirty_lock);
        b = bio_dirty_list;
        bio_dirty_list = nullptr;
    }
    while (b) {
        bio* next = static_cast<bio*>(b->owner_data);
        bio_set_pages_dirty(b);
        for (unsigned k = 0; k < b->seg_count; k++)
            if (page* p = b->segments[k].page) put_page(p);
        bio_put(b);
        b = next;
    }
}

constinit DECLARE_WORK(bio_dirty_work, bio_dirty_fn);

}  // namespace

// Dirties nothing itself, so it can run at completion. Dirty and compound pages are released at
// once; if others remain, the work item dirties and releases them. Either way the caller's bio
// reference is used up.
void bio_check_pages_dirty(bio* b) {
    unsigned clean = 0;
    for (unsigned k = 0; k < b->seg_count; k++) {
        page* p = b->segments[k].page;
        if (PageFlag(p, PG_dirty) || PageCompound(p)) {
            put_page(p);
            b->segments[k].page = nullptr;
        } else {
            clean++;
        }
    }
    if (!clean) {
        bio_put(b);
        return;
    }
    {
        spin_irqsave_guard g(&bio_dirty_lock);
        b->owner_data = bio_dirty_list;
        bio_dirty_list = b;
    }
    schedule_work(&bio_dirty_work);
}

namespace {

int init_bio() {
    bio_slab_max = 2;
    bio_slab_nr = 0;
    bio_slabs = static_cast<bio_slab*>(kzalloc(bio_slab_max * sizeof(bio_slab), GFP_KERNEL));
    if (!bio_slabs) panic("bio: can't allocate bios\n");
    for (auto& s : bvec_slabs) {
        // Sizes that fit inline need no cache: bvec_alloc is asked only for more than
        // BIO_INLINE_VECS segments, so it picks a larger one.
        if (s.nr_vecs <= BIO_INLINE_VECS) continue;
        s.slab = kmem_cache_create(s.name, s.nr_vecs * sizeof(bio_segment), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                   nullptr);
    }
    fs_bio_set = bioset_create(2, 0);
    if (!fs_bio_set) panic("bio: can't allocate bios\n");
    return 0;
}

}  // namespace

subsys_initcall(init_bio);
