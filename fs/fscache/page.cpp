// The page calls: reads from the cache by the calling thread, writes queued
// in the cookie's store tree and drained by one operation per object.
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/jiffies.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/pagevec.h>
#include <ulvek/sched.h>

#include "internal.h"

namespace fscache {
namespace {

// Page-write waiters sleep on bit 0 of the cookie's flags.
waitqueue_head* page_write_wq(fscache_cookie* cookie) { return bit_waitqueue(&cookie->cookie_flags, 0); }
// Waiters for different pages of one cookie share this queue, so everyone is woken and each
// rechecks its own page.
void wake_page_writers(fscache_cookie* cookie) { wake_up_all(page_write_wq(cookie)); }

// Runs when a retrieval is released. The page count must have reached zero by then, so every path
// that gives up early has to zero it first.
void fscache_release_retrieval_op(fscache_operation* _op) {
    auto* op = container_of(_op, fscache_retrieval, op);
    FSC_ASSERTCMP(atomic_read(&op->pages_left), ==, 0);
    // A context still set here was pinned by pin_context, so put_context balances that
    // get_context. Paths that never pinned it clear the pointer instead.
    if (op->read_context) {
        fscache_cookie* cookie = _op->object ? _op->object->cookie : nullptr;
        if (cookie && cookie->cookie_def && cookie->cookie_def->put_context)
            cookie->cookie_def->put_context(cookie->netfs_object, op->read_context);
        op->read_context = nullptr;
    }
}

// Builds a zeroed retrieval that is not yet submitted; returns null when memory is short. The
// caller must set pages_left before handing it to start_retrieval, which takes over the clean-up
// on failure.
fscache_retrieval* alloc_retrieval(address_space* mapping, fscache_rw_complete_t end_io, void* context) {
    auto* op = static_cast<fscache_retrieval*>(kzalloc(sizeof(fscache_retrieval), GFP_NOIO));
    if (!op) return nullptr;
    fscache_operation_init(&op->op, nullptr, fscache_release_retrieval_op);
    // OP_CALLER is a plain value while the others are bit numbers, hence the shifts. OP_WAIT has
    // to be set before submission, because it is the bit fscache_wait_for_operation_activation
    // sleeps on.
    op->op.op_flags = OP_CALLER | (1UL << OP_WAIT) | (1UL << OP_HOLDS_USE);
    op->mapping = mapping;
    op->end_io = end_io;
    op->read_context = context;  // pinned once the operation is submitted
    op->start_time = jiffies;
    INIT_LIST_HEAD(&op->backend_list);
    return op;
}

// A cancelled retrieval delivers no pages, so the count is zeroed to satisfy the assertion in
// fscache_release_retrieval_op.
void fscache_do_cancel_retrieval(fscache_operation* _op) {
    auto* op = container_of(_op, fscache_retrieval, op);
    atomic_set(&op->pages_left, 0);
}

// Takes the network file system's reference on the read context. Without a get_context callback
// the pointer is cleared, so the release does not call put_context for a reference that was never
// taken.
void pin_context(fscache_cookie* cookie, fscache_retrieval* op) {
    if (op->read_context && cookie->cookie_def->get_context)
        cookie->cookie_def->get_context(cookie->netfs_object, op->read_context);
    else
        op->read_context = nullptr;
}

// Checks, submission and the wait for the start shared by the read and
// allocation calls; on success returns 0 with the operation running.
int start_retrieval(fscache_cookie* cookie, fscache_retrieval* op, bool counts_read, bool need_looked_up,
                    fscache_object** objectp) {
    // The callers tested the backers without the lock; cookie_lock makes the answer hold until the
    // operation is submitted.
    spin_lock(&cookie->cookie_lock);
    if (!cookie_bit(cookie, COOKIE_ON) || hlist_empty(&cookie->backers)) {
        spin_unlock(&cookie->cookie_lock);
        op->read_context = nullptr;
        kfree(op);
        return -ENOBUFS;
    }
    fscache_object* object = first_backer(cookie);
    // Callers passing need_looked_up have already waited in fscache_wait_for_deferred_lookup, so
    // an object that has not been looked up at this point is a logic error.
    if (need_looked_up) FSC_ASSERT(object_flag(object, OBJ_LOOKED_UP));
    use_cookie(cookie);
    // Raised before the submission and lowered again below if that is refused. Plain allocations
    // pass false and are not counted as reads.
    if (counts_read) {
        atomic_inc(&object->reads_running);
        set_bit(OP_COUNTS_READ, &op->op.op_flags);
    }
    if (fscache_submit_op(object, &op->op) < 0) {
        if (counts_read) atomic_dec(&object->reads_running);
        spin_unlock(&cookie->cookie_lock);
        // The use count taken before the submission is given back only after cookie_lock is
        // dropped. The operation was never accepted, so it is freed directly, not put.
        unuse_cookie(cookie);
        op->read_context = nullptr;
        kfree(op);
        return -ENOBUFS;
    }
    spin_unlock(&cookie->cookie_lock);
    // From here on the operation ends through fscache_put_operation, whose release may call
    // put_context, so the context has to be pinned before the first such put.
    pin_context(cookie, op);
    *objectp = object;
    // The wait can sleep, so it comes after cookie_lock is released. A negative result means the
    // operation was cancelled, a signal arrived or the object died.
    int ret = fscache_wait_for_operation_activation(object, &op->op, fscache_do_cancel_retrieval);
    if (ret < 0) {
        // Zeroed before the completion and the put, since the release asserts that no pages are
        // outstanding. On failure the caller's reference is dropped here, so callers must not
        // touch the operation after an error.
        atomic_set(&op->pages_left, 0);
        // Started after all, on an object that died meanwhile.
        if (op->op.op_state == OPS_RUNNING) fscache_op_complete(&op->op, true);
        fscache_put_operation(&op->op);
    }
    return ret;
}

void fscache_release_write_op(fscache_operation*) {}

// Takes the pages waiting to be stored at or after index `from` out of the
// store tree.
void drop_pending_writes(fscache_cookie* cookie, unsigned long from) {
    // Each pass removes what it found, so the search can restart at the same index. With 20
    // pending pages the passes find 16, 4 and then 0, which ends the loop. Pages already being
    // written no longer carry the pending tag and stay in the tree.
    for (;;) {
        void* results[16];
        spin_lock(&cookie->store_tree_lock);
        unsigned n = radix_tree_gang_lookup_tag(&cookie->store_tree, results, from, 16, STORE_PENDING_TAG);
        for (unsigned i = 0; i < n; i++) radix_tree_delete(&cookie->store_tree, static_cast<page*>(results[i])->index);
        spin_unlock(&cookie->store_tree_lock);
        if (n == 0) return;
        wake_page_writers(cookie);
        // Drops the reference each page got when it was queued in __fscache_write_page. It kept
        // the page valid while its index was read above.
        for (unsigned i = 0; i < n; i++) put_page(static_cast<page*>(results[i]));
    }
}

// Finishes one page's store: clears the running tag, takes the page out of the tree unless it is
// pending, and wakes the waiters, who test for its presence in the tree.
void end_page_write(fscache_object* object, page* p) {
    page* xpage = nullptr;
    spin_lock(&object->object_lock);
    // The cookie may have been detached while the backend was writing, so it is read again under
    // object_lock; without one there is no tree to update.
    fscache_cookie* cookie = object->cookie;
    if (cookie) {
        spin_lock(&cookie->store_tree_lock);
        radix_tree_tag_clear(&cookie->store_tree, p->index, STORE_RUNNING_TAG);
        if (!radix_tree_tag_get(&cookie->store_tree, p->index, STORE_PENDING_TAG)) {
            xpage = static_cast<page*>(radix_tree_delete(&cookie->store_tree, p->index));
        }
        spin_unlock(&cookie->store_tree_lock);
        wake_page_writers(cookie);
    }
    spin_unlock(&object->object_lock);
    // The tree's reference is dropped last, with no spin locks held.
    if (xpage) put_page(xpage);
}

// Stores one page per run and then queues itself again, so a single operation drains the tree in
// ascending index order. It ends when no page is pending, when the lowest pending page is past the
// limit, when the object is no longer usable or when a write fails.
void fscache_write_op(fscache_operation* _op) {
    auto* op = container_of(_op, fscache_write_request, op);
    fscache_object* object = _op->object;
    spin_lock(&object->object_lock);
    fscache_cookie* cookie = object->cookie;
    if (!fscache_object_is_active(object) || !cookie) {
        spin_unlock(&object->object_lock);
        fscache_op_complete(_op, false);
        return;
    }
    spin_lock(&cookie->store_tree_lock);
    void* results[1];
    unsigned n = radix_tree_gang_lookup_tag(&cookie->store_tree, results, 0, 1, STORE_PENDING_TAG);
    page* p = n ? static_cast<page*>(results[0]) : nullptr;
    // The lookup returns the lowest pending index, so if that one is past the limit all the others
    // are too. With a limit of 2, pages 0 and 1 are written, and a pending page 5 ends the writer
    // and is dropped.
    if (!p || p->index >= op->store_limit_pages) {
        // The writer ends; the next page queued makes a new one.
        spin_unlock(&cookie->store_tree_lock);
        // Cleared while both locks are still held. __fscache_write_page inserts its page and tests
        // this bit under the same locks, so a new page is either seen by the lookup above or finds
        // the bit clear and starts another writer.
        clear_bit(OBJ_WRITE_QUEUED, &object->object_flags);
        spin_unlock(&object->object_lock);
        // Pages past the limit would never be stored: they leave the tree,
        // or whoever waits for their write would wait for ever.
        if (p) drop_pending_writes(cookie, op->store_limit_pages);
        fscache_op_complete(_op, true);
        return;
    }
    // The page moves from pending to running under the lock. The running tag makes
    // __fscache_maybe_release_page leave it alone, and drop_pending_writes no longer finds it.
    radix_tree_tag_set(&cookie->store_tree, p->index, STORE_RUNNING_TAG);
    radix_tree_tag_clear(&cookie->store_tree, p->index, STORE_PENDING_TAG);
    spin_unlock(&cookie->store_tree_lock);
    spin_unlock(&object->object_lock);

    // The backend may sleep, so no spin lock is held. The tree's reference keeps the page alive
    // until end_page_write.
    int ret = object->cache->cache_ops->write_page(op, p);
    end_page_write(object, p);
    // A failed write gives up the whole object, and the writer is not queued again. The page has
    // left the tree by then, so its waiters are not held up by the error.
    if (ret < 0) {
        fscache_abort_object(object);
        fscache_op_complete(_op, true);
    } else {
        fscache_enqueue_operation(_op);
    }
}

// Passes a changed attribute, such as the size, to the backend. An object that is no longer active
// is skipped, but the operation is completed either way.
void fscache_attr_changed_op(fscache_operation* op) {
    fscache_object* object = op->object;
    if (fscache_object_is_active(object) && object->cache->cache_ops->attr_changed(object) < 0)
        fscache_abort_object(object);
    fscache_op_complete(op, true);
}

bool page_marked(const page* p) { return PageFlag(p, PG_private_2); }

}  // namespace

// Returns 0 at once if no lookup is pending, and -ERESTARTSYS if a signal ends the wait. Zero says
// only that the lookup is over, not that it found a backing object, so callers check the backers
// again.
int fscache_wait_for_deferred_lookup(fscache_cookie* cookie) {
    if (!cookie_bit(cookie, COOKIE_LOOKUP_PENDING)) return 0;
    if (out_of_line_wait_on_bit(&cookie->cookie_flags, COOKIE_LOOKUP_PENDING, bit_wait, TASK_INTERRUPTIBLE))
        return -ERESTARTSYS;
    return 0;
}

// Sleeps until a queued operation may start. Returns 0 when it may run, -ERESTARTSYS if a signal
// came and it was taken back in time, and -ENOBUFS if it was cancelled or its object died.
int fscache_wait_for_operation_activation(fscache_object* object, fscache_operation* op,
                                  void (*do_cancel)(fscache_operation*)) {
    if (test_bit(OP_WAIT, &op->op_flags)) {
        if (out_of_line_wait_on_bit(&op->op_flags, OP_WAIT, bit_wait, TASK_INTERRUPTIBLE)) {
            // Zero from the cancel means the operation never started. Otherwise it is already
            // starting, so the signal is set aside and the second wait cannot be interrupted.
            if (fscache_cancel_op(op, do_cancel) == 0) return -ERESTARTSYS;
            // About to run: it cannot be taken back now.
            out_of_line_wait_on_bit(&op->op_flags, OP_WAIT, bit_wait, TASK_UNINTERRUPTIBLE);
        }
    }
    if (op->op_state == OPS_CANCELLED) return -ENOBUFS;
    // The object can die between the submission and the wake-up, so a cleared wait bit alone does
    // not mean the backend may be called.
    if (fscache_object_is_dead(object)) {
        pr_err("FS-Cache: %s() = -ENOBUFS [obj dead %d]\n", "fscache_wait_for_operation_activation",
               static_cast<int>(op->op_state));
        (void)fscache_cancel_op(op, do_cancel);
        return -ENOBUFS;
    }
    return 0;
}

// Forgets all pages not yet being stored. One that the backend is writing at this moment stays
// until end_page_write removes it.
void fscache_invalidate_writes(fscache_cookie* cookie) { drop_pending_writes(cookie, 0); }

}  // namespace fscache

using namespace fscache;

// Starts reading one page from the cache. -ENOBUFS means the cache cannot serve it; -ENODATA means
// there is room for the page but no data, so the caller must fetch the contents elsewhere and can
// store them with __fscache_write_page.
int __fscache_read_or_alloc_page(fscache_cookie* cookie, page* p, fscache_rw_complete_t end_io,
                                 void* context, gfp_t gfp) {
    if (hlist_empty(&cookie->backers) || cookie_bit(cookie, COOKIE_INVALIDATING)) return -ENOBUFS;
    FSC_ASSERTCMP(cookie->cookie_def->type, !=, COOKIE_KIND_INDEX);
    FSC_ASSERT(p);
    if (fscache_wait_for_deferred_lookup(cookie) < 0) return -ERESTARTSYS;
    fscache_retrieval* op = alloc_retrieval(static_cast<address_space*>(p->mapping), end_io, context);
    if (!op) return -ENOMEM;
    // Set before the submission; the release asserts that the count has been brought back to zero.
    atomic_set(&op->pages_left, 1);
    fscache_object* object;
    int ret = start_retrieval(cookie, op, true, true, &object);
    if (ret < 0) return ret;
    // Nothing has been stored for this cookie yet, so a read would find nothing. Only space is
    // reserved, and success becomes -ENODATA so the caller does not take the page as filled.
    if (cookie_bit(cookie, COOKIE_NO_DATA)) {
        ret = object->cache->cache_ops->alloc_page(op, p, gfp);
        if (ret == 0) ret = -ENODATA;
    } else {
        ret = object->cache->cache_ops->read_or_alloc_page(op, p, gfp);
    }
    fscache_put_operation(&op->op);
    return ret;
}
EXPORT_SYMBOL(__fscache_read_or_alloc_page);

// The same path for a list of pages, which must not be empty. The backend gets the list and the
// count by pointer, and its result is returned unchanged, even where only space was reserved.
int __fscache_read_or_alloc_pages(fscache_cookie* cookie, address_space* mapping, list_link* pages,
                                  unsigned* nr_pages, fscache_rw_complete_t end_io, void* context,
                                  gfp_t gfp) {
    if (hlist_empty(&cookie->backers) || cookie_bit(cookie, COOKIE_INVALIDATING)) return -ENOBUFS;
    FSC_ASSERTCMP(cookie->cookie_def->type, !=, COOKIE_KIND_INDEX);
    FSC_ASSERTCMP(*nr_pages, >, 0u);
    FSC_ASSERT(!list_empty(pages));
    if (fscache_wait_for_deferred_lookup(cookie) < 0) return -ERESTARTSYS;
    fscache_retrieval* op = alloc_retrieval(mapping, end_io, context);
    if (!op) return -ENOMEM;
    atomic_set(&op->pages_left, static_cast<int>(*nr_pages));
    fscache_object* object;
    int ret = start_retrieval(cookie, op, true, false, &object);
    if (ret < 0) return ret;
    if (cookie_bit(cookie, COOKIE_NO_DATA))
        ret = object->cache->cache_ops->alloc_pages(op, pages, nr_pages, gfp);
    else
        ret = object->cache->cache_ops->read_or_alloc_pages(op, pages, nr_pages, gfp);
    fscache_put_operation(&op->op);
    return ret;
}
EXPORT_SYMBOL(__fscache_read_or_alloc_pages);

// Reserves space for one page without reading it. There is no completion callback and no context,
// and the operation does not count as a running read.
int __fscache_alloc_page(fscache_cookie* cookie, page* p, gfp_t gfp) {
    if (hlist_empty(&cookie->backers)) return -ENOBUFS;
    FSC_ASSERTCMP(cookie->cookie_def->type, !=, COOKIE_KIND_INDEX);
    FSC_ASSERT(p);
    if (cookie_bit(cookie, COOKIE_INVALIDATING)) return -ENOBUFS;
    if (fscache_wait_for_deferred_lookup(cookie) < 0) return -ERESTARTSYS;
    fscache_retrieval* op = alloc_retrieval(static_cast<address_space*>(p->mapping), nullptr, nullptr);
    if (!op) return -ENOMEM;
    atomic_set(&op->pages_left, 1);
    fscache_object* object;
    int ret = start_retrieval(cookie, op, false, true, &object);
    if (ret < 0) return ret;
    ret = object->cache->cache_ops->alloc_page(op, p, gfp);
    fscache_put_operation(&op->op);
    return ret;
}
EXPORT_SYMBOL(__fscache_alloc_page);

// For pages that were marked for the cache but will not be read after all. The pages stay on the
// caller's list.
void __fscache_readpages_cancel(fscache_cookie* cookie, list_link* pages) {
    page* p;
    list_for_each_entry(p, pages, lru) {
        if (page_marked(p)) __fscache_uncache_page(cookie, p);
    }
}
EXPORT_SYMBOL(__fscache_readpages_cancel);

// Queues a page for storing and returns without waiting for the write. The page must already be
// marked by an earlier read or allocation call. Zero means it is in the store tree, not that it
// has reached the cache.
int __fscache_write_page(fscache_cookie* cookie, page* p, gfp_t gfp) {
    FSC_ASSERTCMP(cookie->cookie_def->type, !=, COOKIE_KIND_INDEX);
    FSC_ASSERT(page_marked(p));
    if (cookie_bit(cookie, COOKIE_INVALIDATING)) return -ENOBUFS;

    // Never into file-system or block I/O reclaim, never the reserves: the
    // caller is storing a page it just read, often under reclaim itself.
    auto* op = static_cast<fscache_write_request*>(
        kzalloc(sizeof(fscache_write_request), GFP_NOIO | gfp_no_reserves | __GFP_NORETRY));
    if (!op) return -ENOMEM;
    fscache_operation_init(&op->op, fscache_write_op, fscache_release_write_op);
    op->op.op_flags = OP_POOL | (1UL << OP_WAIT) | (1UL << OP_HOLDS_USE);
    // Tree nodes are allocated now because the insertion happens under spin locks. After success
    // each way out must call radix_tree_preload_end.
    if (radix_tree_preload(gfp & ~gfp_zone_high) < 0) {
        kfree(op);
        return -ENOMEM;
    }
    int ret = -ENOBUFS;
    // The lock order is cookie_lock, then object_lock, then store_tree_lock; the writer takes the
    // last two in the same order.
    spin_lock(&cookie->cookie_lock);
    if (!cookie_bit(cookie, COOKIE_ON) || hlist_empty(&cookie->backers)) goto nobufs;
    {
        // The braces end the scope of these variables before the label, since C++ does not let a
        // goto jump past an initialisation into its scope.
        fscache_object* object = first_backer(cookie);
        if (fscache_cache_is_broken(object->cache)) goto nobufs;
        spin_lock(&object->object_lock);
        spin_lock(&cookie->store_tree_lock);
        int err = radix_tree_insert(&cookie->store_tree, p->index, p);
        if (err < 0) {
            spin_unlock(&cookie->store_tree_lock);
            spin_unlock(&object->object_lock);
            // A page still in the tree, pending or being written, counts as success and is not
            // queued a second time.
            ret = err == -EEXIST ? 0 : -ENOBUFS;
            goto nobufs;
        }
        radix_tree_tag_set(&cookie->store_tree, p->index, STORE_PENDING_TAG);
        // The tree's own reference, dropped by whoever takes the page out.
        get_page(p);
        if (test_and_set_bit(OBJ_WRITE_QUEUED, &object->object_flags)) {
            // The queued writer will find the page.
            spin_unlock(&cookie->store_tree_lock);
            spin_unlock(&object->object_lock);
            ret = 0;
            goto nobufs;
        }
        spin_unlock(&cookie->store_tree_lock);
        spin_unlock(&object->object_lock);
        op->op.op_id = static_cast<unsigned>(atomic_inc_return(&fscache_op_debug_id));
        // The writer compares page indexes with this copy, so pages handed to a writer that is
        // already queued are judged by the limit copied when it was created.
        op->store_limit_pages = object->store_limit_pages;
        use_cookie(cookie);
        if (fscache_submit_op(object, &op->op) < 0) {
            clear_bit(OBJ_WRITE_QUEUED, &object->object_flags);
            spin_lock(&cookie->store_tree_lock);
            radix_tree_delete(&cookie->store_tree, p->index);
            spin_unlock(&cookie->store_tree_lock);
            spin_unlock(&cookie->cookie_lock);
            radix_tree_preload_end();
            unuse_cookie(cookie);
            put_page(p);
            kfree(op);
            return -ENOBUFS;
        }
        spin_unlock(&cookie->cookie_lock);
        radix_tree_preload_end();
        fscache_put_operation(&op->op);
        return 0;
    }
// Also reached with ret at 0, when the page or a writer was already queued. The new operation was
// not submitted in any of these cases, so a plain kfree is enough.
nobufs:
    spin_unlock(&cookie->cookie_lock);
    radix_tree_preload_end();
    kfree(op);
    return ret;
}
EXPORT_SYMBOL(__fscache_write_page);

// Ends the cache's interest in a page: clears the mark and tells the backend, if there is one. An
// unmarked page is ignored, so calling it twice does no harm.
void __fscache_uncache_page(fscache_cookie* cookie, page* p) {
    FSC_ASSERTCMP(cookie->cookie_def->type, !=, COOKIE_KIND_INDEX);
    FSC_ASSERT(p);
    if (!page_marked(p)) return;
    spin_lock(&cookie->cookie_lock);
    if (hlist_empty(&cookie->backers)) {
        ClearPageFlag(p, PG_private_2);
        spin_unlock(&cookie->cookie_lock);
        return;
    }
    fscache_object* object = first_backer(cookie);
    // The page may have been stored by now, so later reads must ask the backend instead of only
    // reserving space.
    clear_bit(COOKIE_NO_DATA, &cookie->cookie_flags);
    // The mark was first tested without the lock; clearing it atomically here means that of two
    // racing callers only one reaches the backend.
    if (test_and_clear_bit(PG_private_2, &p->flags) && object->cache->cache_ops->uncache_page) {
        object->cache->cache_ops->uncache_page(object, p);  // releases cookie_lock
        return;
    }
    spin_unlock(&cookie->cookie_lock);
}
EXPORT_SYMBOL(__fscache_uncache_page);

// True while the page is in the store tree, whether pending or being written.
bool __fscache_check_page_write(fscache_cookie* cookie, page* p) {
    rcu_read_lock();
    void* val = radix_tree_lookup(&cookie->store_tree, p->index);
    rcu_read_unlock();
    return val != nullptr;
}
EXPORT_SYMBOL(__fscache_check_page_write);

// Sleeps until the page has left the store tree, whether it was stored or dropped. The wait
// ignores signals and has no time limit.
void __fscache_wait_on_page_write(fscache_cookie* cookie, page* p) {
    wait_event(*page_write_wq(cookie), !__fscache_check_page_write(cookie, p));
}
EXPORT_SYMBOL(__fscache_wait_on_page_write);

// Tells whether the page may be freed. A page not in the tree is uncached and released, one merely
// waiting has its store cancelled, and one being written is waited for only if gfp allows both
// sleeping and file-system calls.
bool __fscache_maybe_release_page(fscache_cookie* cookie, page* p, gfp_t gfp) {
    for (;;) {
        rcu_read_lock();
        void* val = radix_tree_lookup(&cookie->store_tree, p->index);
        bool busy = val && radix_tree_tag_get(&cookie->store_tree, p->index, STORE_RUNNING_TAG);
        rcu_read_unlock();
        if (!val) {
            __fscache_uncache_page(cookie, p);
            return true;
        }
        if (!busy) {
            spin_lock(&cookie->store_tree_lock);
            // The writer may have picked the page up since the unlocked look, so the tag is read
            // again under the lock that guards tag changes.
            busy = radix_tree_tag_get(&cookie->store_tree, p->index, STORE_RUNNING_TAG);
            if (!busy) {
                void* xpage = radix_tree_delete(&cookie->store_tree, p->index);
                spin_unlock(&cookie->store_tree_lock);
                FSC_ASSERT(xpage == p);
                wake_page_writers(cookie);
                put_page(p);
                __fscache_uncache_page(cookie, p);
                return true;
            }
            spin_unlock(&cookie->store_tree_lock);
        }
        if (!(gfp & __GFP_WAIT) || !(gfp & __GFP_FS)) return false;
        (void)wait_event_timeout(*page_write_wq(cookie), !__fscache_check_page_write(cookie, p), HZ);
        // Allows a single wait of at most HZ ticks. If the page is still being written on the next
        // pass, the cleared flag makes the call return false instead of looping.
        gfp &= ~__GFP_WAIT;
    }
}
EXPORT_SYMBOL(__fscache_maybe_release_page);

// Walks the page cache in batches and uncaches the marked pages, waiting first for each one's
// pending store so that the writer is done with it. May sleep.
void __fscache_uncache_all_inode_pages(fscache_cookie* cookie, inode* i) {
    address_space* mapping = i->i_mapping;
    if (!mapping || mapping->nrpages == 0) return;
    pagevec pv;
    pagevec_init(&pv, 0);
    unsigned long next = 0;
    do {
        if (!pagevec_lookup(&pv, mapping, next, PAGEVEC_SIZE)) break;
        for (unsigned k = 0; k < pagevec_count(&pv); k++) {
            page* p = pv.pages[k];
            // Remembers the last index seen; the loop condition moves one past it. After a batch
            // ending at 13 the next lookup starts at 14, and if the highest index wraps to 0 the
            // loop ends.
            next = p->index;
            if (page_marked(p)) {
                __fscache_wait_on_page_write(cookie, p);
                __fscache_uncache_page(cookie, p);
            }
        }
        pagevec_release(&pv);
        cond_resched();
    } while (++next);
}
EXPORT_SYMBOL(__fscache_uncache_all_inode_pages);

// Only clears the marks; unlike __fscache_uncache_page it neither tells the backend nor waits for
// stores.
void fscache_clear_page_marks(address_space* mapping) {
    pagevec pv;
    pagevec_init(&pv, 0);
    unsigned long next = 0;
    while (pagevec_lookup(&pv, mapping, next, PAGEVEC_SIZE)) {
        for (unsigned k = 0; k < pagevec_count(&pv); k++) {
            ClearPageFlag(pv.pages[k], PG_private_2);
            next = pv.pages[k]->index + 1;
        }
        pagevec_release(&pv);
        cond_resched();
    }
}
EXPORT_SYMBOL(fscache_clear_page_marks);

// Queues an exclusive operation that reports changed attributes to the backend. Zero means it was
// queued; a later backend failure shows only as an aborted object.
int __fscache_attr_changed(fscache_cookie* cookie) {
    FSC_ASSERTCMP(cookie->cookie_def->type, !=, COOKIE_KIND_INDEX);
    auto* op = static_cast<fscache_operation*>(kzalloc(sizeof(fscache_operation), GFP_KERNEL));
    if (!op) return -ENOMEM;
    fscache_operation_init(op, fscache_attr_changed_op, nullptr);
    op->op_flags = OP_POOL | (1UL << OP_EXCL) | (1UL << OP_HOLDS_USE);
    spin_lock(&cookie->cookie_lock);
    if (!cookie_bit(cookie, COOKIE_ON) || hlist_empty(&cookie->backers)) goto nobufs;
    {
        fscache_object* object = first_backer(cookie);
        use_cookie(cookie);
        if (fscache_submit_exclusive_op(object, op) < 0) {
            spin_unlock(&cookie->cookie_lock);
            unuse_cookie(cookie);
            kfree(op);
            return -ENOBUFS;
        }
    }
    spin_unlock(&cookie->cookie_lock);
    fscache_put_operation(op);
    return 0;
nobufs:
    spin_unlock(&cookie->cookie_lock);
    kfree(op);
    return -ENOBUFS;
}
EXPORT_SYMBOL(__fscache_attr_changed);

// Called by a backend for a page it takes on. The network file system's callback runs even if the
// page was already marked.
void fscache_mark_page_cached(fscache_retrieval* op, page* p) {
    fscache_cookie* cookie = op->op.object->cookie;
    // One flag shared by all cookies, so the warning appears only for the first repeated mark
    // seen.
    static bool warned;
    if (test_and_set_bit(PG_private_2, &p->flags) && !warned) {
        warned = true;
        pr_warn("FS-Cache: Cookie type %s marked page %lx multiple times\n", cookie->cookie_def->name, p->index);
    }
    if (cookie->cookie_def->mark_page_cached)
        cookie->cookie_def->mark_page_cached(cookie->netfs_object, op->mapping, p);
}
EXPORT_SYMBOL(fscache_mark_page_cached);

void fscache_mark_pages_cached(fscache_retrieval* op, pagevec* pv) {
    for (unsigned k = 0; k < pagevec_count(pv); k++) fscache_mark_page_cached(op, pv->pages[k]);
    // Empties the vector without dropping any page references; those remain the caller's concern.
    pv->nr = 0;
}
EXPORT_SYMBOL(fscache_mark_pages_cached);
