// Buffers of passthrough requests. A kernel buffer is mapped as it is. A
// user buffer whose vectors start on the queue's DMA alignment (and whose
// length needs no padding) is mapped in place: its pages are pinned for the
// command's life, so unmapping them in the meantime cannot free what the
// device reads or writes. Any other user buffer goes through fresh kernel
// pages, filled from the caller's vectors before a write and copied back
// to them after a read.
#include <asm/cacheflush.h>
#include <asm/uaccess.h>
#include <ulvek/bio.h>
#include <ulvek/blkqueue.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/gfp.h>
#include <ulvek/mm.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>

namespace {

// What the unmap needs to give the data back: kept in the bio's owner_data.
struct user_bounce {
    u32 len;
    bool copy_back;  // a read: the pages go back to the vectors
    u32 niov;
    iovec iov[];
};

// The mapping's own reference keeps the bio until the unmap.
void user_bounce_endio(bio*, int) {}

// Copies len bytes between the bio's pages (in order, from offset 0) and
// the user vectors; 0 or -EFAULT.
int bounce_copy(bio* b, const user_bounce* ub, bool to_user) {
    u32 left = ub->len, seg = 0, seg_off = 0;
    for (u32 v = 0; v < ub->niov && left; v++) {
        auto* u = static_cast<u8*>(ub->iov[v].iov_base);
        u32 n = min(ub->iov[v].iov_len, left);
        while (n) {
            const bio_segment& s = b->segments[seg];
            u8* k = static_cast<u8*>(page_address(s.page)) + s.offset + seg_off;
            u32 chunk = min(n, s.len - seg_off);
            if (to_user ? copy_to_user(u, k, chunk) : copy_from_user(k, u, chunk)) return -EFAULT;
            u += chunk;
            n -= chunk;
            left -= chunk;
            seg_off += chunk;
            if (seg_off == s.len) {
                seg++;
                seg_off = 0;
            }
        }
    }
    return 0;
}

// A mapped bio joins the request, after any mapped before it.
void append_bio(blkdev_queue* q, request* rq, bio* b) {
    if (rq_data_dir(rq)) b->op_flags |= OP_WRITE;
    if (rq->bio) {
        rq->biotail->next = b;
        rq->biotail = b;
        rq->total_bytes += b->cursor.remaining;
    } else {
        blk_rq_bio_prep(q, rq, b);
    }
}

// Pages a user vector spans, or 0 when its end wraps.
u32 vector_pages(const iovec& v) {
    auto start = reinterpret_cast<unsigned long>(v.iov_base);
    unsigned long end = start + v.iov_len;
    if (end < start) return 0;
    return static_cast<u32>(((end + PAGE_SIZE - 1) >> PAGE_SHIFT) - (start >> PAGE_SHIFT));
}

void release_user_pages(bio* b, bool dirty) {
    for (unsigned i = 0; i < b->seg_count; i++) {
        page* p = b->segments[i].page;
        if (dirty) {
            // The device's data sits in the kernel mapping's lines; the
            // process reads it at another colour of the data cache.
            flush_dcache_page(p);
            set_page_dirty_lock(p);
        }
        put_page(p);
    }
    bio_put(b);
}

// Pins the caller's pages and points a bio at them in place; the pins are
// taken writable for a read. 0 into *out, or -EFAULT when a page is not
// there with the access the command needs, -EINVAL when the queue's
// limits refuse a page.
int map_user_pages(blkdev_queue* q, bool reading, const iovec* iov, unsigned niov, u32 len, gfp_t gfp,
                   bio** out) {
    u32 pages = 0;
    for (unsigned i = 0; i < niov; i++) {
        u32 n = vector_pages(iov[i]);
        if (!n || pages + n < pages) return -EINVAL;
        pages += n;
    }
    bio* b = bio_kmalloc(gfp, pages);
    if (!b) return -ENOMEM;
    b->on_complete = user_bounce_endio;
    bio_set_flag(b, BIO_USER_PAGES);
    page* pinned[16];
    int err = 0;
    for (unsigned v = 0, left = len; v < niov && left && !err; v++) {
        auto addr = reinterpret_cast<unsigned long>(iov[v].iov_base);
        u32 in_vec = min(iov[v].iov_len, left);
        while (in_vec && !err) {
            u32 want = min<u32>(vector_pages({reinterpret_cast<void*>(addr), in_vec}), ARRAY_SIZE(pinned));
            int got = get_user_pages_fast(addr, static_cast<int>(want), reading, pinned);
            if (got < static_cast<int>(want)) err = -EFAULT;
            for (int k = 0; k < got; k++) {
                u32 off = addr & ~PAGE_MASK;
                u32 n = min<u32>(in_vec, PAGE_SIZE - off);
                unsigned segs = b->seg_count;
                if (err || bio_add_pc_page(q, b, pinned[k], n, off) < n) {
                    if (!err) err = -EINVAL;
                    put_page(pinned[k]);
                    continue;
                }
                // Two vectors meeting inside one page share its segment,
                // which holds one pin.
                if (b->seg_count == segs) put_page(pinned[k]);
                addr += n;
                in_vec -= n;
                left -= n;
            }
        }
    }
    if (err) {
        release_user_pages(b, false);
        return err;
    }
    if (!reading) b->op_flags |= OP_WRITE;
    *out = b;
    return 0;
}

void free_bounce(bio* b) {
    for (unsigned i = 0; i < b->seg_count; i++) __free_page(b->segments[i].page);
    kfree(b->owner_data);
    b->owner_data = nullptr;
    bio_put(b);
}

}  // namespace

request* blk_make_request(blkdev_queue* q, bio* chain, gfp_t gfp) {
    request* rq = blk_get_request(q, bio_data_dir_write(chain) ? 1 : 0, gfp);
    if (IS_ERR(rq)) return rq;
    blk_rq_set_block_pc(rq);
    for (bio* b = chain; b; b = b->next) {
        int err = blk_rq_append_bio(q, rq, b);
        if (unlikely(err)) {
            rq->bio = rq->biotail = nullptr;
            blk_put_request(rq);
            return static_cast<request*>(ERR_PTR(err));
        }
    }
    return rq;
}

void blk_add_request_payload(request* rq, page* p, unsigned len) {
    bio* b = rq->bio;
    b->segments[0] = {p, len, 0};
    b->cursor.remaining = len;
    b->seg_count = 1;
    b->phys_segments = 1;
    rq->total_bytes = rq->residual = len;
    rq->phys_segments = 1;
}

int blk_rq_append_bio(blkdev_queue* q, request* rq, bio* b) {
    if (!rq->bio) {
        blk_rq_bio_prep(q, rq, b);
        return 0;
    }
    if (!ll_back_merge_fn(q, rq, b)) return -EINVAL;
    rq->biotail->next = b;
    rq->biotail = b;
    rq->total_bytes += b->cursor.remaining;
    return 0;
}

namespace {
bool on_current_stack(const void* p) {
    return reinterpret_cast<unsigned long>(p) - reinterpret_cast<unsigned long>(current->stack) < THREAD_SIZE;
}
}  // namespace

int blk_rq_map_kern(blkdev_queue* q, request* rq, void* kbuf, unsigned len, gfp_t gfp) {
    if (!len || !kbuf) return -EINVAL;
    if (len > (queue_max_hw_sectors(q) << 9)) return -EINVAL;
    bool reading = !rq_data_dir(rq);
    auto addr = reinterpret_cast<unsigned long>(kbuf);
    // A stack may move or be reused while the device works on it.
    bool copy = ((addr | len) & (q->dma_align_mask | q->pad_mask)) || on_current_stack(kbuf);
    bio* b = copy ? bio_copy_kern(q, kbuf, len, gfp, reading) : bio_map_kern(q, kbuf, len, gfp);
    if (IS_ERR(b)) return static_cast<int>(PTR_ERR(b));
    if (!reading) b->op_flags |= OP_WRITE;
    if (copy) rq->flags |= RQ_COPY_USER;
    if (blk_rq_append_bio(q, rq, b)) {
        bio_endio(b, -EINVAL);
        return -EINVAL;
    }
    return 0;
}

int blk_rq_map_user_iov(blkdev_queue* q, request* rq, const iovec* iov, unsigned niov, u32 len, gfp_t gfp) {
    if (!iov || !niov || !len) return -EINVAL;
    u32 total = 0;
    for (unsigned i = 0; i < niov; i++) {
        if (!iov[i].iov_len) return -EINVAL;
        total += iov[i].iov_len;
    }
    if (len > total) len = total;
    if (len > (queue_max_hw_sectors(q) << 9)) return -EINVAL;
    bool aligned = !(len & q->pad_mask);
    for (unsigned i = 0; i < niov; i++)
        if (reinterpret_cast<unsigned long>(iov[i].iov_base) & q->dma_align_mask) aligned = false;
    if (aligned) {
        bio* b = nullptr;
        int err = map_user_pages(q, !rq_data_dir(rq), iov, niov, len, gfp, &b);
        if (err) return err;
        append_bio(q, rq, b);
        return 0;
    }
    auto* ub = static_cast<user_bounce*>(kmalloc(sizeof(user_bounce) + niov * sizeof(iovec), gfp));
    if (!ub) return -ENOMEM;
    ub->len = len;
    ub->copy_back = !rq_data_dir(rq);
    ub->niov = niov;
    memcpy(ub->iov, iov, niov * sizeof(iovec));
    unsigned pages = (len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    bio* b = bio_kmalloc(gfp, pages);
    if (!b) {
        kfree(ub);
        return -ENOMEM;
    }
    b->owner_data = ub;
    b->on_complete = user_bounce_endio;
    int err = 0;
    for (u32 left = len; left && !err;) {
        // Zeroed: a short read must not show the caller old kernel memory.
        page* p = alloc_page(gfp | q->bounce_alloc_flags | __GFP_ZERO);
        if (!p) {
            err = -ENOMEM;
            break;
        }
        u32 n = min<u32>(left, PAGE_SIZE);
        if (bio_add_pc_page(q, b, p, n, 0) < n) {
            __free_page(p);
            err = -EINVAL;  // the queue's limits refuse a buffer this size
            break;
        }
        left -= n;
    }
    if (!err && !ub->copy_back) err = bounce_copy(b, ub, false);
    if (err) {
        free_bounce(b);
        return err;
    }
    rq->flags |= RQ_COPY_USER;
    append_bio(q, rq, b);
    return 0;
}

int blk_rq_map_user(blkdev_queue* q, request* rq, void* ubuf, u32 len, gfp_t gfp) {
    iovec v = {ubuf, len};
    return blk_rq_map_user_iov(q, rq, &v, 1, len, gfp);
}

namespace {
int unmap_user(bio* chain, bool copy_back) {
    int ret = 0;
    while (chain) {
        bio* next = chain->next;
        if (bio_flagged(chain, BIO_USER_PAGES)) {
            release_user_pages(chain, !(chain->op_flags & OP_WRITE));
            chain = next;
            continue;
        }
        auto* ub = static_cast<user_bounce*>(chain->owner_data);
        if (ub && ub->copy_back && copy_back) {
            int err = bounce_copy(chain, ub, true);
            if (!ret) ret = err;
        }
        free_bounce(chain);
        chain = next;
    }
    return ret;
}
}  // namespace

int blk_rq_unmap_user(bio* chain) { return unmap_user(chain, true); }

int blk_rq_discard_user(bio* chain) { return unmap_user(chain, false); }
