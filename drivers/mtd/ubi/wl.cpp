// Wear levelling: every good PEB's erase counter, free PEBs handed out from
// the fastmap pools, PEBs given back and erased in the background, moves of
// little-worn or bit-flipping PEBs' data onto more-worn free PEBs, and PEBs
// that go bad paid for from the bad-PEB reserve. Slow work runs as jobs in
// one kernel thread per device.
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/kthread.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "ubi.h"

namespace {

// Tracks each good PEB by an entry that circulates between owners: free tree, pool, protection
// queue, used tree, erase job, and back to the free tree. A writer takes a PEB from the user pool,
// which is refilled when a fastmap is written, and a PEB given back becomes an erase job whose
// success frees it again. Finished erasures also age the protection queue and may queue a move,
// with wl_scheduled keeping moves to one at a time. The lookup table finds an entry by PEB number
// while it is in no tree. Locks nest as work_sem, then move_mutex, then wl_lock, and flash is
// accessed with wl_lock dropped.
constexpr int WL_FREE_MAX_DIFF = 2 * UBI_WL_THRESHOLD;
constexpr int WL_MAX_FAILURES = 32;
constexpr int WL_RESERVED_PEBS = 1;

// The tree is ordered by erase counter and then by PEB number, so PEBs with equal counters still
// have one definite place. With (EC, PEB) keys, (7, 3) sorts before (7, 9), and both before (8,
// 1). An entry's counter is part of its key and must not change while it is linked here, or later
// lookups go down the wrong branch.
void wl_tree_add(ubi_wl_entry* e, rbtree_root* root) {
    rbtree_node** p = &root->top_node;
    rbtree_node* parent = nullptr;
    while (*p) {
        parent = *p;
        ubi_wl_entry* e1 = rb_entry(parent, ubi_wl_entry, rb);
        if (e->ec < e1->ec)
            p = &(*p)->left;
        else if (e->ec > e1->ec)
            p = &(*p)->right;
        else {
            // Two entries with the same counter and the same number would mean that one PEB was
            // added twice.
            ubi_assert(e->pnum != e1->pnum);
            p = e->pnum < e1->pnum ? &(*p)->left : &(*p)->right;
        }
    }
    rb_link_node(&e->rb, parent, p);
    rb_insert_color(&e->rb, root);
}

// Descends by the same key order as wl_tree_add, so it takes logarithmic time and relies on e->ec
// being the value it was inserted with. A match on the number alone is not enough: the node must
// be this very entry.
bool in_wl_tree(const ubi_wl_entry* e, const rbtree_root* root) {
    rbtree_node* p = root->top_node;
    while (p) {
        ubi_wl_entry* e1 = rb_entry(p, ubi_wl_entry, rb);
        if (e->pnum == e1->pnum) return e == e1;
        if (e->ec < e1->ec || (e->ec == e1->ec && e->pnum < e1->pnum))
            p = p->left;
        else
            p = p->right;
    }
    return false;
}

int self_check_in_wl_tree(const ubi_device* ubi, const ubi_wl_entry* e, const rbtree_root* root) {
    if (!ubi->chk_gen) return 0;
    if (in_wl_tree(e, root)) return 0;
    ubi_err(ubi, "self-check failed for PEB %d, EC %d, RB-tree %p ", e->pnum, e->ec, root);
    dump_stack();
    return -EINVAL;
}

bool in_pq(const ubi_device* ubi, const ubi_wl_entry* e) {
    for (int i = 0; i < UBI_PROT_QUEUE_LEN; i++) {
        ubi_wl_entry* p;
        list_for_each_entry(p, &ubi->pq[i], list) if (p == e) return true;
    }
    return false;
}

// Clearing the table slot along with freeing the entry means that a later lookup of this PEB gives
// null and not a dangling pointer. The entry must already be off its tree or list, unless that
// whole tree is being torn down.
void wl_entry_destroy(ubi_device* ubi, ubi_wl_entry* e) {
    ubi->lookuptbl[e->pnum] = nullptr;
    kmem_cache_free(ubi_wl_entry_slab, e);
}

// Finds the most worn entry whose counter is still below the lowest counter plus diff, so that
// very worn PEBs are not picked while the rest lag far behind. The tree must not be empty, because
// the lowest entry is read before the walk.
ubi_wl_entry* find_wl_entry(ubi_device* ubi, rbtree_root* root, int diff) {
    ubi_wl_entry* e = rb_entry(rb_first(root), ubi_wl_entry, rb);
    ubi_wl_entry* prev_e = nullptr;
    int max = e->ec + diff;
    rbtree_node* p = root->top_node;
    while (p) {
        ubi_wl_entry* e1 = rb_entry(p, ubi_wl_entry, rb);
        // The limit itself is excluded. With counters 10, 60, 109 and 110 and diff 100, max is
        // 110: 110 sends the walk left, and 109 is the last one accepted.
        if (e1->ec >= max) {
            p = p->left;
        } else {
            p = p->right;
            // The candidate before the last one is remembered as a substitute with a smaller or
            // equal counter. In a tree of one node both are the same entry, so a result is still
            // returned.
            prev_e = e;
            e = e1;
        }
    }
    // Keep an anchor-capable PEB for the first fastmap.
    if (prev_e && !ubi->fm_disabled && !ubi->fm && e->pnum < FM_ANCHOR_LIMIT) return prev_e;
    return e;
}

// Picks a PEB of medium wear. While the counters lie close together, the root of the balanced tree
// is near enough to the middle and costs no walk; once they spread out, the bounded search takes
// over. The tree must not be empty.
ubi_wl_entry* find_mean_wl_entry(ubi_device* ubi, rbtree_root* root) {
    ubi_wl_entry* first = rb_entry(rb_first(root), ubi_wl_entry, rb);
    ubi_wl_entry* last = rb_entry(rb_last(root), ubi_wl_entry, rb);
    if (last->ec - first->ec < WL_FREE_MAX_DIFF) {
        ubi_wl_entry* e = rb_entry(root->top_node, ubi_wl_entry, rb);
        if (!ubi->fm_disabled && !ubi->fm && e->pnum < FM_ANCHOR_LIMIT) {
            // The root could serve as anchor and no fastmap exists yet, so its successor is
            // offered instead. If the root is the last node there is none, and the caller must
            // cope with null.
            rbtree_node* next = rb_next(root->top_node);
            return next ? rb_entry(next, ubi_wl_entry, rb) : nullptr;
        }
        return e;
    }
    return find_wl_entry(ubi, root, UBI_WL_THRESHOLD);
}

// Walks the whole tree, because the order is by wear and not by PEB number. It returns the least
// worn PEB below FM_ANCHOR_LIMIT, or null if there is none.
ubi_wl_entry* find_anchor_wl_entry(rbtree_root* root) {
    ubi_wl_entry* victim = nullptr;
    for (ubi_wl_entry* e : rb_entries<&ubi_wl_entry::rb>(root)) {
        if (e->pnum < FM_ANCHOR_LIMIT && (!victim || e->ec < victim->ec)) victim = e;
    }
    return victim;
}

// Whether the free tree can give a fastmap of `blocks` PEBs, one of them an
// anchor; wl_lock held.
bool fm_pebs_free(ubi_device* ubi, int blocks) {
    return ubi->free_count - ubi->beb_rsvd_pebs >= blocks && find_anchor_wl_entry(&ubi->free);
}

// New entries go in the slot just behind the head, which is the last to be served. With a queue of
// 4 slots and the head at 1, the entry goes in slot 0 and is reached on the fourth serving, after
// slots 1, 2 and 3; with the head at 0 it wraps to slot 3.
void prot_queue_add(ubi_device* ubi, ubi_wl_entry* e) {
    int pq_tail = ubi->pq_head - 1;
    if (pq_tail < 0) pq_tail = UBI_PROT_QUEUE_LEN - 1;
    list_add_tail(&e->list, &ubi->pq[pq_tail]);
}

// Callers first rule out the trees and the PEBs being moved, because list_del simply unlinks the
// entry. The walk that proves it is on the queue is made only with chk_gen set. The caller holds
// wl_lock.
int prot_queue_del(ubi_device* ubi, int pnum) {
    ubi_wl_entry* e = ubi->lookuptbl[pnum];
    if (!e) return -ENODEV;
    if (ubi->chk_gen && !in_pq(ubi, e)) {
        ubi_err(ubi, "self-check failed for PEB %d, EC %d, Protect queue", e->pnum, e->ec);
        dump_stack();
        return -ENODEV;
    }
    list_del(&e->list);
    return 0;
}

// Moves the entries of the slot at the queue head to the used tree.
void serve_prot_queue(ubi_device* ubi) {
    int count = 0;
repeat:
    spin_lock(&ubi->wl_lock);
    ubi_wl_entry *e, *tmp;
    list_for_each_entry_safe(e, tmp, &ubi->pq[ubi->pq_head], list) {
        list_del(&e->list);
        wl_tree_add(e, &ubi->used);
        // The test reads the count before it is raised, so the lock is released after 34 entries.
        // The saved next pointer may be stale once the lock is dropped, so the walk starts again
        // from the list head; entries already moved are off the list and are not seen twice.
        if (count++ > 32) {
            // Let others in now and then.
            spin_unlock(&ubi->wl_lock);
            cond_resched();
            count = 0;
            goto repeat;
        }
    }
    // The head advances only when its slot has been emptied. One successful erasure advances it by
    // one, so protection lasts for a number of erasures and not for a length of time.
    ubi->pq_head += 1;
    if (ubi->pq_head == UBI_PROT_QUEUE_LEN) ubi->pq_head = 0;
    spin_unlock(&ubi->wl_lock);
}

// Queues a job; the caller holds work_sem (read) unless it runs inside a job.
void __schedule_ubi_work(ubi_device* ubi, ubi_work* wrk) {
    spin_lock(&ubi->wl_lock);
    list_add_tail(&wrk->list, &ubi->works);
    ubi_assert(ubi->works_count >= 0);
    ubi->works_count += 1;
    if (ubi->thread_enabled && !ubi->tst_disable_bgt && ubi->bgt_thread) wake_up_process(ubi->bgt_thread);
    spin_unlock(&ubi->wl_lock);
}

// For callers outside a job. A job must use the plain variant: it already runs under the read side
// of work_sem, and taking that again could deadlock behind a flush waiting for the write side.
void schedule_ubi_work(ubi_device* ubi, ubi_work* wrk) {
    down_read(&ubi->work_sem);
    __schedule_ubi_work(ubi, wrk);
    up_read(&ubi->work_sem);
}

int erase_worker(ubi_device* ubi, ubi_work* wl_wrk, int shutdown);
int wear_leveling_worker(ubi_device* ubi, ubi_work* wrk, int shutdown);

// On success the job owns the entry, which erase_worker then frees or puts in the free tree. On
// -ENOMEM nothing was queued and the entry is still the caller's. The entry must be in no tree or
// list by now, since erasing changes its counter.
int schedule_erase(ubi_device* ubi, ubi_wl_entry* e, int vol_id, int lnum, int torture, bool nested) {
    ubi_assert(e);
    ubi_assert(!ubi_is_fm_block(ubi, e->pnum));
    // GFP_NOFS keeps the allocator from calling into a filesystem to reclaim memory, which could
    // come back to this device and wait on itself.
    auto* wl_wrk = static_cast<ubi_work*>(kmalloc(sizeof(ubi_work), GFP_NOFS));
    if (!wl_wrk) return -ENOMEM;
    wl_wrk->func = erase_worker;
    wl_wrk->e = e;
    wl_wrk->vol_id = vol_id;
    wl_wrk->lnum = lnum;
    wl_wrk->torture = torture;
    wl_wrk->anchor = 0;
    if (nested)
        __schedule_ubi_work(ubi, wl_wrk);
    else
        schedule_ubi_work(ubi, wl_wrk);
    return 0;
}

// Erases a PEB and writes its new erase counter.
int sync_erase(ubi_device* ubi, ubi_wl_entry* e, int torture) {
    if (ubi->chk_gen) {
        auto* ec_hdr = static_cast<ubi_ec_hdr*>(kzalloc(ubi->ec_hdr_alsize, GFP_NOFS));
        if (!ec_hdr) return -EINVAL;
        int err = ubi_io_read_ec_hdr(ubi, e->pnum, ec_hdr, 0);
        if (err == 0 || err == UBI_READ_BITFLIPS) {
            long long read_ec = static_cast<long long>(ec_hdr->ec.get());
            // Only a gap of more than one counts as a mismatch: with 50 in memory, 49 to 51 on
            // flash pass and 52 does not.
            if (read_ec - e->ec > 1 || e->ec - read_ec > 1) {
                ubi_err(ubi, "self-check failed for PEB %d", e->pnum);
                ubi_err(ubi, "read EC is %lld, should be %d", read_ec, e->ec);
                dump_stack();
                kfree(ec_hdr);
                return -EINVAL;
            }
        }
        kfree(ec_hdr);
    }
    auto* ec_hdr = static_cast<ubi_ec_hdr*>(kzalloc(ubi->ec_hdr_alsize, GFP_NOFS));
    if (!ec_hdr) return -ENOMEM;
    int err = ubi_io_sync_erase(ubi, e->pnum, torture);
    if (err < 0) goto out_free;
    {
        // A result of zero or more from the erase is added to the counter: at EC 100, a result of
        // 1 gives 101, and a tortured PEB that reports 4 gives 104.
        unsigned long long ec = e->ec + err;
        if (ec > UBI_EC_LIMIT) {
            ubi_err(ubi, "erase counter overflow at PEB %d, EC %llu", e->pnum, ec);
            err = -EINVAL;
            goto out_free;
        }
        ec_hdr->ec.set(ec);
        err = ubi_io_write_ec_hdr(ubi, e->pnum, ec_hdr);
        if (err) goto out_free;
        // The counter in memory follows only after the header reached the flash, so the two agree
        // when the write fails.
        e->ec = static_cast<int>(ec);
        spin_lock(&ubi->wl_lock);
        if (e->ec > ubi->max_ec) ubi->max_ec = e->ec;
        spin_unlock(&ubi->wl_lock);
    }
out_free:
    kfree(ec_hdr);
    return err;
}

// Queues the move job the caller has just marked scheduled.
int queue_move(ubi_device* ubi, int anchor, bool nested) {
    auto* wrk = static_cast<ubi_work*>(kmalloc(sizeof(ubi_work), GFP_NOFS));
    if (!wrk) {
        // The caller set wl_scheduled before the allocation. If it stayed set with no job queued,
        // no later call would ever queue a move.
        spin_lock(&ubi->wl_lock);
        ubi->wl_scheduled = 0;
        spin_unlock(&ubi->wl_lock);
        return -ENOMEM;
    }
    wrk->anchor = anchor;
    wrk->func = wear_leveling_worker;
    if (nested)
        __schedule_ubi_work(ubi, wrk);
    else
        schedule_ubi_work(ubi, wrk);
    return 0;
}

// Decides whether a move is worth a job. Anything in the scrub tree is reason enough; otherwise
// there must be both a used and a free PEB, and their wear must differ by the threshold.
int ensure_wear_leveling(ubi_device* ubi, bool nested) {
    spin_lock(&ubi->wl_lock);
    if (ubi->wl_scheduled) {
        spin_unlock(&ubi->wl_lock);
        return 0;
    }
    if (!ubi->scrub.top_node) {
        if (!ubi->used.top_node || !ubi->free.top_node) {
            spin_unlock(&ubi->wl_lock);
            return 0;
        }
        // The least worn used PEB probably holds data that seldom changes. If the threshold were
        // 100 and this PEB had EC 20, a free candidate at 119 would queue nothing, while one at
        // 120 would queue a move.
        ubi_wl_entry* e1 = rb_entry(rb_first(&ubi->used), ubi_wl_entry, rb);
        ubi_wl_entry* e2 = find_wl_entry(ubi, &ubi->free, WL_FREE_MAX_DIFF);
        if (!(e2->ec - e1->ec >= UBI_WL_THRESHOLD)) {
            spin_unlock(&ubi->wl_lock);
            return 0;
        }
    }
    // The flag is set in the same lock hold as the test above, so two callers cannot both queue a
    // move.
    ubi->wl_scheduled = 1;
    spin_unlock(&ubi->wl_lock);
    return queue_move(ubi, 0, nested);
}

// Runs an erase job directly, in the caller's thread.
int do_sync_erase_job(ubi_device* ubi, ubi_wl_entry* e, int vol_id, int lnum, int torture) {
    auto* wl_wrk = static_cast<ubi_work*>(kmalloc(sizeof(ubi_work), GFP_NOFS));
    if (!wl_wrk) return -ENOMEM;
    wl_wrk->e = e;
    wl_wrk->vol_id = vol_id;
    wl_wrk->lnum = lnum;
    wl_wrk->torture = torture;
    wl_wrk->anchor = 0;
    wl_wrk->func = erase_worker;
    // erase_worker frees the job on every path and takes over the entry, so nothing here is
    // touched afterwards.
    return erase_worker(ubi, wl_wrk, 0);
}

// A free PEB from the WL pool for a move, or none (a fastmap refill is
// then queued); wl_lock held.
ubi_wl_entry* get_peb_for_wl(ubi_device* ubi) {
    ubi_fm_pool* pool = &ubi->fm_wl_pool;
    if (pool->size == 0 || pool->used == pool->size) {
        // The fastmap work takes the locks this caller holds: defer it.
        schedule_work(&ubi->fm_work);
        return nullptr;
    }
    // PEBs in the pool have already left the free tree and free_count. A caller that turns one
    // down has to add it back to both.
    int pnum = pool->pebs[pool->used++];
    if (pnum < 0 || pnum >= ubi->peb_count) return nullptr;
    return ubi->lookuptbl[pnum];
}

// Carries out one move: choose a source e1 and a target e2, copy the data, then erase the PEB that
// is left over. move_mutex is held to the very end, so moves never overlap and ubi_wl_put_peb can
// wait for one by taking it. Every exit clears wl_scheduled, except at shutdown.
int wear_leveling_worker(ubi_device* ubi, ubi_work* wrk, int shutdown) {
    int anchor = wrk->anchor;
    kfree(wrk);
    // A move job holds no entries before it runs, so dropping the job itself is all the cleanup
    // there is.
    if (shutdown) return 0;

    ubi_vid_hdr* vid_hdr = ubi_zalloc_vid_hdr(ubi, GFP_NOFS);
    if (!vid_hdr) {
        spin_lock(&ubi->wl_lock);
        ubi->wl_scheduled = 0;
        spin_unlock(&ubi->wl_lock);
        return -ENOMEM;
    }
    int err = 0, scrubbing = 0, torture = 0, protect = 0, erroneous = 0;
    int vol_id = -1, lnum = -1;
    ubi_wl_entry *e1 = nullptr, *e2 = nullptr;

    mutex_lock(&ubi->move_mutex);
    spin_lock(&ubi->wl_lock);
    ubi_assert(!ubi->move_from && !ubi->move_to);
    ubi_assert(!ubi->move_to_put);

    if (!ubi->free.top_node || (!ubi->used.top_node && !ubi->scrub.top_node)) goto out_cancel;

    if (!anchor) {
        // Produce an anchor when no free PEB can serve as one.
        bool have_anchor = false;
        for (ubi_wl_entry* e : rb_entries<&ubi_wl_entry::rb>(&ubi->free))
            if (e->pnum < FM_ANCHOR_LIMIT) {
                have_anchor = true;
                break;
            }
        if (!have_anchor && !ubi->fm_disabled) anchor = 1;
    }

    if (anchor) {
        // An anchor move ignores wear. Its purpose is to empty a low-numbered used PEB, which
        // becomes available as an anchor once it is erased into the free tree.
        e1 = find_anchor_wl_entry(&ubi->used);
        if (!e1) goto out_cancel;
        e2 = get_peb_for_wl(ubi);
        if (!e2) goto out_cancel;
        rb_erase(&e1->rb, &ubi->used);
    } else if (!ubi->scrub.top_node) {
        e1 = rb_entry(rb_first(&ubi->used), ubi_wl_entry, rb);
        e2 = get_peb_for_wl(ubi);
        if (!e2) goto out_cancel;
        // The wear is compared again because the target comes from the pool and may differ from
        // the candidate seen when the job was queued. A target that is not worn enough goes back
        // to the free tree.
        if (!(e2->ec - e1->ec >= UBI_WL_THRESHOLD)) {
            wl_tree_add(e2, &ubi->free);
            ubi->free_count++;
            goto out_cancel;
        }
        if (self_check_in_wl_tree(ubi, e1, &ubi->used)) goto out_cancel;
        rb_erase(&e1->rb, &ubi->used);
    } else {
        scrubbing = 1;
        e1 = rb_entry(rb_first(&ubi->scrub), ubi_wl_entry, rb);
        e2 = get_peb_for_wl(ubi);
        if (!e2) goto out_cancel;
        if (self_check_in_wl_tree(ubi, e1, &ubi->scrub)) goto out_cancel;
        rb_erase(&e1->rb, &ubi->scrub);
    }
    // From here both entries are in no tree, and these two pointers are how other threads
    // recognise them. ubi_wl_put_peb waits for the source but only flags the target;
    // ubi_wl_scrub_peb ignores the source and retries on the target.
    ubi->move_from = e1;
    ubi->move_to = e2;
    spin_unlock(&ubi->wl_lock);

    err = ubi_io_read_vid_hdr(ubi, e1->pnum, vid_hdr, 0);
    if (err && err != UBI_READ_BITFLIPS) {
        if (err == UBI_HDR_EMPTY) {
            // Handed out but not written yet: not ours to move.
            protect = 1;
            goto out_not_moved;
        } else if (err == UBI_HDR_EMPTY_BITFLIPS) {
            // Not written yet either, but its cells flip: move it later.
            scrubbing = 1;
            goto out_not_moved;
        }
        ubi_err(ubi, "error %d while reading VID header from PEB %d", err, e1->pnum);
        goto out_error;
    }
    vol_id = vid_hdr->vol_id.get();
    lnum = vid_hdr->lnum.get();

    err = ubi_eba_copy_leb(ubi, e1->pnum, e2->pnum, vid_hdr);
    if (err) {
        if (err == UBI_COPY_RACE) {
            // The protection queue keeps this PEB out of the next choice. Back in the used tree it
            // might still be the least worn and be picked again at once.
            protect = 1;
            goto out_not_moved;
        }
        if (err == UBI_COPY_RETRY) {
            scrubbing = 1;
            goto out_not_moved;
        }
        if (err == UBI_COPY_DST_BITFLIPS || err == UBI_COPY_DST_WRITE_ERR || err == UBI_COPY_DST_READ_ERR) {
            // The target is the suspect here, so it is tortured when erased, while the source
            // keeps its data and returns to its tree.
            torture = 1;
            goto out_not_moved;
        }
        if (err == UBI_COPY_SRC_READ_ERR) {
            if (ubi->erroneous_peb_count > ubi->max_erroneous) {
                ubi_err(ubi, "too many erroneous eraseblocks (%d)", ubi->erroneous_peb_count);
                goto out_error;
            }
            // The source cannot be read, so it is set aside in the erroneous tree. Moves do not
            // choose from there, so the copy is not retried endlessly.
            erroneous = 1;
            goto out_not_moved;
        }
        if (err < 0) goto out_error;
        ubi_assert(0);
        goto out_error;
    }

    // The move succeeded.
    if (scrubbing) ubi_msg(ubi, "scrubbed PEB %d (LEB %d:%d), data moved to PEB %d", e1->pnum, vol_id, lnum, e2->pnum);
    ubi_free_vid_hdr(ubi, vid_hdr);
    spin_lock(&ubi->wl_lock);
    // Unless its LEB was given back during the copy, the target joins the used tree, and a null e2
    // then means that nothing more needs erasing. This happens in the same lock hold that clears
    // move_to, so another thread finds the entry either as the target or in the tree.
    if (!ubi->move_to_put) {
        wl_tree_add(e2, &ubi->used);
        e2 = nullptr;
    }
    ubi->move_from = ubi->move_to = nullptr;
    ubi->move_to_put = ubi->wl_scheduled = 0;
    spin_unlock(&ubi->wl_lock);

    // wl_scheduled is already clear, so the follow-up check inside the erase job can queue the
    // next move. That move has to wait for move_mutex.
    err = do_sync_erase_job(ubi, e1, vol_id, lnum, 0);
    if (err) {
        if (e2) wl_entry_destroy(ubi, e2);
        goto out_ro;
    }
    if (e2) {
        // The target was given back during the move: erase it now.
        err = do_sync_erase_job(ubi, e2, vol_id, lnum, 0);
        if (err) goto out_ro;
    }
    mutex_unlock(&ubi->move_mutex);
    return 0;

// Reached without wl_lock. The source goes to exactly one place, and the order of the tests
// matters: a scrub that lost a race has both flags set and goes to the protection queue. The
// target may have been partly written, so it is erased before it counts as free.
out_not_moved:
    spin_lock(&ubi->wl_lock);
    if (protect)
        prot_queue_add(ubi, e1);
    else if (erroneous) {
        wl_tree_add(e1, &ubi->erroneous);
        ubi->erroneous_peb_count += 1;
    } else if (scrubbing)
        wl_tree_add(e1, &ubi->scrub);
    else
        wl_tree_add(e1, &ubi->used);
    ubi_assert(!ubi->move_to_put);
    ubi->move_from = ubi->move_to = nullptr;
    ubi->wl_scheduled = 0;
    spin_unlock(&ubi->wl_lock);
    ubi_free_vid_hdr(ubi, vid_hdr);
    err = do_sync_erase_job(ubi, e2, vol_id, lnum, torture);
    if (err) goto out_ro;
    mutex_unlock(&ubi->move_mutex);
    return 0;

// The state of both PEBs is unknown here, so neither entry goes back to a tree. Both are dropped
// and the device becomes read-only. The message has to come first, because it reads the entries.
out_error:
    if (vol_id != -1)
        ubi_err(ubi, "error %d while moving PEB %d (LEB %d:%d) to PEB %d", err, e1->pnum, vol_id, lnum, e2->pnum);
    else
        ubi_err(ubi, "error %d while moving PEB %d to PEB %d", err, e1->pnum, e2->pnum);
    spin_lock(&ubi->wl_lock);
    ubi->move_from = ubi->move_to = nullptr;
    ubi->move_to_put = ubi->wl_scheduled = 0;
    spin_unlock(&ubi->wl_lock);
    ubi_free_vid_hdr(ubi, vid_hdr);
    wl_entry_destroy(ubi, e1);
    wl_entry_destroy(ubi, e2);
out_ro:
    ubi_ro_mode(ubi);
    mutex_unlock(&ubi->move_mutex);
    ubi_assert(err != 0);
    // Header reads can fail with positive status codes, which callers would not take for an errno,
    // so these become -EIO.
    return err < 0 ? err : -EIO;

// Reached with wl_lock still held, unlike the other exits. No source has been taken out of its
// tree, so giving up is not an error.
out_cancel:
    ubi->wl_scheduled = 0;
    spin_unlock(&ubi->wl_lock);
    mutex_unlock(&ubi->move_mutex);
    ubi_free_vid_hdr(ubi, vid_hdr);
    return 0;
}

// Owns both the job and its entry. Success puts the PEB in the free tree, a passing error queues
// the erase again, and -EIO retires the PEB as bad; other errors make the device read-only. The
// number is copied first because the entry may be gone before the last message.
int erase_worker(ubi_device* ubi, ubi_work* wl_wrk, int shutdown) {
    ubi_wl_entry* e = wl_wrk->e;
    int pnum = e->pnum;
    int vol_id = wl_wrk->vol_id;
    int lnum = wl_wrk->lnum;
    int err, available_consumed = 0;

    if (shutdown) {
        kfree(wl_wrk);
        wl_entry_destroy(ubi, e);
        return 0;
    }
    ubi_assert(!ubi_is_fm_block(ubi, e->pnum));
    err = sync_erase(ubi, e, wl_wrk->torture);
    if (!err) {
        kfree(wl_wrk);
        spin_lock(&ubi->wl_lock);
        wl_tree_add(e, &ubi->free);
        ubi->free_count++;
        // A first fastmap that waits for its PEBs is written as soon as the
        // free tree can give them: when an anchor-capable PEB comes free or
        // the free count reaches what it needs (the walk for an anchor is
        // paid only then).
        if (ubi->fm_wanted) {
            int blocks = static_cast<int>(ubi->fm_size / ubi->leb_size);
            // With 2 blocks needed and 20 PEBs kept for bad ones, the count test holds when
            // free_count reaches 22. Clearing fm_wanted below lets only one erasure queue the
            // fastmap work.
            if ((pnum < FM_ANCHOR_LIMIT || ubi->free_count - ubi->beb_rsvd_pebs == blocks) && fm_pebs_free(ubi, blocks)) {
                ubi->fm_wanted = 0;
                schedule_work(&ubi->fm_work);
            }
        }
        spin_unlock(&ubi->wl_lock);
        // A PEB came free: serve one slot of the protection queue.
        serve_prot_queue(ubi);
        // This runs inside a job, hence the nested variant. A failure to queue the move becomes
        // the result of the job, though the erase itself went well.
        return ensure_wear_leveling(ubi, true);
    }

    ubi_err(ubi, "failed to erase PEB %d, error %d", pnum, err);
    // These errors say nothing about the PEB's health, so the same entry gets a fresh job. The
    // error is still returned, so ubi_thread counts it towards its limit.
    if (err == -EINTR || err == -ENOMEM || err == -EAGAIN || err == -EBUSY) {
        int err1 = schedule_erase(ubi, e, vol_id, lnum, 0, true);
        kfree(wl_wrk);
        if (err1) {
            wl_entry_destroy(ubi, e);
            err = err1;
            goto out_ro;
        }
        return err;
    }
    kfree(wl_wrk);
    wl_entry_destroy(ubi, e);
    if (err != -EIO) goto out_ro;

    // The PEB went bad.
    if (!ubi->bad_allowed) {
        ubi_err(ubi, "bad physical eraseblock %d detected", pnum);
        goto out_ro;
    }
    spin_lock(&ubi->volumes_lock);
    // The replacement must be secured before the PEB is marked bad, but marking is flash I/O and
    // cannot run under the spinlock. With an empty reserve and 5 available PEBs, one is taken and
    // 4 remain. If the reserve has grown to 1 by the second pass, that one pays and the available
    // count returns to 5.
    if (ubi->beb_rsvd_pebs == 0) {
        if (ubi->avail_pebs == 0) {
            spin_unlock(&ubi->volumes_lock);
            ubi_err(ubi, "no reserved/available physical eraseblocks");
            goto out_ro;
        }
        ubi->avail_pebs -= 1;
        available_consumed = 1;
    }
    spin_unlock(&ubi->volumes_lock);

    ubi_msg(ubi, "mark PEB %d as bad", pnum);
    err = ubi_io_mark_bad(ubi, pnum);
    if (err) goto out_ro;

    spin_lock(&ubi->volumes_lock);
    if (ubi->beb_rsvd_pebs > 0) {
        if (available_consumed) {
            // The reserve paid after all: give back the available PEB.
            ubi->avail_pebs += 1;
            available_consumed = 0;
        }
        ubi->beb_rsvd_pebs -= 1;
    }
    ubi->bad_peb_count += 1;
    ubi->good_peb_count -= 1;
    ubi_calculate_reserved(ubi);
    if (available_consumed)
        ubi_warn(ubi, "no PEBs in the reserved pool, used an available PEB");
    else if (ubi->beb_rsvd_pebs)
        ubi_msg(ubi, "%d PEBs left in the reserve", ubi->beb_rsvd_pebs);
    else
        ubi_warn(ubi, "last PEB from the reserve was used");
    spin_unlock(&ubi->volumes_lock);
    return err;

out_ro:
    // Marking failed after an available PEB was taken for it, so the count is restored.
    if (available_consumed) {
        spin_lock(&ubi->volumes_lock);
        ubi->avail_pebs += 1;
        spin_unlock(&ubi->volumes_lock);
    }
    ubi_ro_mode(ubi);
    return err;
}

// Runs the oldest job, if there is one; an empty queue counts as success. Must be called without
// wl_lock.
int do_work(ubi_device* ubi) {
    cond_resched();
    // Taken before the job leaves the list and held until it ends. A flush therefore finds the job
    // either on the list or covered by the semaphore, with no gap between.
    down_read(&ubi->work_sem);
    spin_lock(&ubi->wl_lock);
    if (list_empty(&ubi->works)) {
        spin_unlock(&ubi->wl_lock);
        up_read(&ubi->work_sem);
        return 0;
    }
    ubi_work* wrk = list_first_entry(&ubi->works, ubi_work, list);
    list_del(&wrk->list);
    ubi->works_count -= 1;
    ubi_assert(ubi->works_count >= 0);
    spin_unlock(&ubi->wl_lock);
    int err = wrk->func(ubi, wrk, 0);
    if (err) ubi_err(ubi, "work failed with error code %d", err);
    up_read(&ubi->work_sem);
    return err;
}

// A free PEB for the user pool; wl_lock held, dropped around jobs. While
// the free PEBs are only ones kept back for the first fastmap's anchor and
// erasures are pending, those run first; with none pending, a kept-back PEB
// is handed out rather than failing.
int __wl_get_peb(ubi_device* ubi) {
    ubi_wl_entry* e = nullptr;
    for (;;) {
        if (ubi->free.top_node) {
            e = find_mean_wl_entry(ubi, &ubi->free);
            if (e) break;
        }
        if (list_empty(&ubi->works)) {
            if (ubi->free.top_node) {
                e = rb_entry(ubi->free.top_node, ubi_wl_entry, rb);
                break;
            }
            ubi_err(ubi, "no free eraseblocks");
            return -ENOSPC;
        }
        // Jobs take wl_lock themselves and may sleep. The free tree can look quite different
        // afterwards, so the choice starts afresh on the next pass.
        spin_unlock(&ubi->wl_lock);
        int err = do_work(ubi);
        spin_lock(&ubi->wl_lock);
        if (err) return err;
    }
    if (self_check_in_wl_tree(ubi, e, &ubi->free)) return -EINVAL;
    rb_erase(&e->rb, &ubi->free);
    ubi->free_count--;
    return e->pnum;
}

// Slots below used were handed out and belong to others; only those from used up to size go back.
// With used 3 and size 5, slots 3 and 4 are returned. The caller holds wl_lock and must reset the
// pool afterwards, or the same PEBs would be added twice.
void return_unused_pool_pebs(ubi_device* ubi, ubi_fm_pool* pool) {
    for (int i = pool->used; i < pool->size; i++) {
        int pnum = pool->pebs[i];
        if (pnum < 0 || pnum >= ubi->peb_count) continue;
        ubi_wl_entry* e = ubi->lookuptbl[pnum];
        if (!e) continue;
        wl_tree_add(e, &ubi->free);
        ubi->free_count++;
    }
}

// Takes no lock, so nothing else may be running or queueing jobs. With the shutdown flag set a job
// only frees what it owns and queues nothing new, so the loop ends.
void shutdown_work(ubi_device* ubi) {
    while (!list_empty(&ubi->works)) {
        ubi_work* wrk = list_first_entry(&ubi->works, ubi_work, list);
        list_del(&wrk->list);
        wrk->func(ubi, wrk, 1);
        ubi->works_count -= 1;
        ubi_assert(ubi->works_count >= 0);
    }
}

void tree_destroy(ubi_device* ubi, rbtree_root* root) {
    ubi_wl_entry *e, *n;
    // Postorder visits children before their parent, so nodes can be freed without rebalancing and
    // without reading freed ones.
    rbtree_postorder_for_each_entry_safe(e, n, root, rb) wl_entry_destroy(ubi, e);
    *root = RB_ROOT;
}

void protection_queue_destroy(ubi_device* ubi) {
    for (int i = 0; i < UBI_PROT_QUEUE_LEN; ++i) {
        ubi_wl_entry *e, *tmp;
        list_for_each_entry_safe(e, tmp, &ubi->pq[i], list) {
            list_del(&e->list);
            wl_entry_destroy(ubi, e);
        }
    }
}

}  // namespace

void ubi_refill_pools(ubi_device* ubi) {
    ubi_fm_pool* wl_pool = &ubi->fm_wl_pool;
    ubi_fm_pool* pool = &ubi->fm_pool;
    spin_lock(&ubi->wl_lock);
    return_unused_pool_pebs(ubi, wl_pool);
    return_unused_pool_pebs(ubi, pool);
    // Both pools start empty and grow: the user pool's fill drops the lock
    // to run jobs, and a writer taking a PEB meanwhile gets one already in
    // it, which must stay taken.
    wl_pool->size = wl_pool->used = 0;
    pool->size = pool->used = 0;
    for (;;) {
        if (wl_pool->size >= wl_pool->max_size) break;
        // Moves leave a margin for writers. With 30 free and 24 held for bad PEBs there are 6 to
        // spare: one is taken at 6 and one at 5, and the loop stops at 4.
        if (!ubi->free.top_node || ubi->free_count - ubi->beb_rsvd_pebs < 5) break;
        ubi_wl_entry* e = find_wl_entry(ubi, &ubi->free, WL_FREE_MAX_DIFF);
        rb_erase(&e->rb, &ubi->free);
        ubi->free_count--;
        wl_pool->pebs[wl_pool->size++] = e->pnum;
    }
    for (;;) {
        if (pool->size >= pool->max_size) break;
        int pnum = __wl_get_peb(ubi);
        // A failure just ends the filling. A partly filled pool is usable, and ubi_wl_get_peb
        // reports an empty one.
        if (pnum < 0) break;
        pool->pebs[pool->size++] = pnum;
    }
    spin_unlock(&ubi->wl_lock);
}

// Hands a PEB to a writer and returns its number or a negative error. If either pool is used up a
// new fastmap is written first, because the pools are refilled along with it.
int ubi_wl_get_peb(ubi_device* ubi) {
    ubi_fm_pool* pool = &ubi->fm_pool;
    ubi_fm_pool* wl_pool = &ubi->fm_wl_pool;
    for (int attempt = 0;; attempt++) {
        spin_lock(&ubi->wl_lock);
        bool empty = !pool->size || !wl_pool->size || pool->used == pool->size || wl_pool->used == wl_pool->size;
        spin_unlock(&ubi->wl_lock);
        if (empty) {
            int ret = ubi_update_fastmap(ubi);
            if (ret) {
                ubi_msg(ubi, "Unable to write a new fastmap: %i", ret);
                return ret;
            }
        }
        spin_lock(&ubi->wl_lock);
        if (!pool->size) {
            spin_unlock(&ubi->wl_lock);
            ubi_err(ubi, "no free eraseblocks");
            return -ENOSPC;
        }
        if (pool->used == pool->size) {
            // Others emptied the pool meanwhile: refill again.
            spin_unlock(&ubi->wl_lock);
            // Attempts 0 to 15 may go round again, so a caller that keeps losing the race gives up
            // on its 17th pass and does not loop forever.
            if (attempt < 16) continue;
            ubi_err(ubi, "no free eraseblocks");
            return -ENOSPC;
        }
        int pnum = pool->pebs[pool->used++];
        ubi_wl_entry* e = (pnum >= 0 && pnum < ubi->peb_count) ? ubi->lookuptbl[pnum] : nullptr;
        if (ubi_guard_failed(ubi, e != nullptr)) {
            spin_unlock(&ubi->wl_lock);
            return -EINVAL;
        }
        // The PEB has no data yet and may have a low counter, so in the used tree it could be
        // picked for a move before its owner writes to it. The queue keeps it out of reach for a
        // while.
        prot_queue_add(ubi, e);
        spin_unlock(&ubi->wl_lock);
        return pnum;
    }
}

// Takes back a PEB wherever its entry now is and queues its erasure. PEBs that are part of a move
// need care, as the mover also holds their entries.
int ubi_wl_put_peb(ubi_device* ubi, int vol_id, int lnum, int pnum, int torture) {
    if (ubi_guard_failed(ubi, pnum >= 0 && pnum < ubi->peb_count)) return -EINVAL;
    ubi_wl_entry* e;
    for (;;) {
        spin_lock(&ubi->wl_lock);
        e = ubi->lookuptbl[pnum];
        if (e && e == ubi->move_from) {
            // Wait for the move of this PEB to end.
            spin_unlock(&ubi->wl_lock);
            // Taking and releasing the mutex only waits for the mover. Its end may have put the
            // entry somewhere else, so the lookup is repeated.
            mutex_lock(&ubi->move_mutex);
            mutex_unlock(&ubi->move_mutex);
            continue;
        }
        break;
    }
    if (e && e == ubi->move_to) {
        ubi_assert(!ubi->move_to_put);
        // The mover still needs the target, so it is only flagged. The mover sees the flag when it
        // finishes and erases the PEB itself.
        ubi->move_to_put = 1;
        spin_unlock(&ubi->wl_lock);
        return 0;
    }
    if (e && in_wl_tree(e, &ubi->used)) {
        rb_erase(&e->rb, &ubi->used);
    } else if (e && in_wl_tree(e, &ubi->scrub)) {
        rb_erase(&e->rb, &ubi->scrub);
    } else if (e && in_wl_tree(e, &ubi->erroneous)) {
        rb_erase(&e->rb, &ubi->erroneous);
        ubi->erroneous_peb_count -= 1;
        ubi_assert(ubi->erroneous_peb_count >= 0);
        // This PEB gave read errors during a move, so it is tested thoroughly before it may be
        // reused.
        torture = 1;
    } else if (!e || prot_queue_del(ubi, e->pnum)) {
        ubi_err(ubi, "PEB %d not found", pnum);
        ubi_ro_mode(ubi);
        spin_unlock(&ubi->wl_lock);
        return -ENODEV;
    }
    spin_unlock(&ubi->wl_lock);

    int err = schedule_erase(ubi, e, vol_id, lnum, torture, false);
    if (err) {
        spin_lock(&ubi->wl_lock);
        // No job could be allocated and the entry is in no tree at this point. Putting it in the
        // used tree keeps it findable, so the caller can try again.
        wl_tree_add(e, &ubi->used);
        spin_unlock(&ubi->wl_lock);
    }
    return err;
}

// Moves the entry to the scrub tree, from where the next move takes it whatever its wear. A PEB
// already being moved away, waiting for scrubbing or set aside as erroneous needs nothing more.
int ubi_wl_scrub_peb(ubi_device* ubi, int pnum) {
    ubi_msg(ubi, "schedule PEB %d for scrubbing", pnum);
    if (ubi_guard_failed(ubi, pnum >= 0 && pnum < ubi->peb_count)) return -EINVAL;
    for (;;) {
        spin_lock(&ubi->wl_lock);
        ubi_wl_entry* e = ubi->lookuptbl[pnum];
        if (e && (e == ubi->move_from || in_wl_tree(e, &ubi->scrub) || in_wl_tree(e, &ubi->erroneous))) {
            spin_unlock(&ubi->wl_lock);
            return 0;
        }
        if (e && e == ubi->move_to) {
            spin_unlock(&ubi->wl_lock);
            // The target joins the used tree when the move ends; until then it cannot be filed, so
            // the lookup is repeated.
            yield();
            continue;
        }
        if (e && in_wl_tree(e, &ubi->used)) {
            rb_erase(&e->rb, &ubi->used);
        } else if (!e || prot_queue_del(ubi, pnum)) {
            ubi_err(ubi, "PEB %d not found", pnum);
            ubi_ro_mode(ubi);
            spin_unlock(&ubi->wl_lock);
            return -ENODEV;
        }
        wl_tree_add(e, &ubi->scrub);
        spin_unlock(&ubi->wl_lock);
        return ensure_wear_leveling(ubi, false);
    }
}

// Runs matching jobs in the caller's thread, with -1 matching anything: volume 3 with lnum -1
// selects the jobs for all LEBs of volume 3. The scan starts over after each job, because the lock
// was dropped and the job may have queued others. A failing job ends the flush early.
int ubi_wl_flush(ubi_device* ubi, int vol_id, int lnum) {
    for (;;) {
        down_read(&ubi->work_sem);
        spin_lock(&ubi->wl_lock);
        ubi_work* found = nullptr;
        ubi_work* wrk;
        list_for_each_entry(wrk, &ubi->works, list) {
            if ((vol_id == -1 || wrk->vol_id == vol_id) && (lnum == -1 || wrk->lnum == lnum)) {
                found = wrk;
                break;
            }
        }
        if (!found) {
            spin_unlock(&ubi->wl_lock);
            up_read(&ubi->work_sem);
            break;
        }
        list_del(&found->list);
        ubi->works_count -= 1;
        ubi_assert(ubi->works_count >= 0);
        spin_unlock(&ubi->wl_lock);
        int err = found->func(ubi, found, 0);
        up_read(&ubi->work_sem);
        if (err) return err;
    }
    // Wait for the jobs running elsewhere.
    down_write(&ubi->work_sem);
    up_write(&ubi->work_sem);
    return 0;
}

int ubi_thread(void* u) {
    auto* ubi = static_cast<ubi_device*>(u);
    int failures = 0;
    ubi_msg(ubi, "background thread \"%s\" started, PID %d", ubi->bgt_name, current->pid);
    // System sleep parks the thread between jobs, so no erase or move is
    // under way while memory is saved or restored.
    ignore_result(set_freezable());
    for (;;) {
        if (kthread_should_stop()) break;
        if (try_to_freeze()) continue;
        spin_lock(&ubi->wl_lock);
        if (list_empty(&ubi->works) || ubi->ro_mode || !ubi->thread_enabled || ubi->tst_disable_bgt) {
            // The state changes before wl_lock is released. A job queued just after that finds the
            // thread marked as sleeping and its wake-up makes schedule() return, so it is not
            // lost. The stop flag is tested after the state change for the same reason.
            set_current_state(TASK_INTERRUPTIBLE);
            spin_unlock(&ubi->wl_lock);
            if (!kthread_should_stop()) schedule();
            __set_current_state(TASK_RUNNING);
            continue;
        }
        spin_unlock(&ubi->wl_lock);
        int err = do_work(ubi);
        if (err) {
            ubi_err(ubi, "%s: work failed with error code %d", ubi->bgt_name, err);
            // The count is compared before it is raised, so the limit of 32 is passed at the 34th
            // failure in a row. The thread then stays alive but idle until it is told to stop, as
            // it must still answer kthread_stop.
            if (failures++ > WL_MAX_FAILURES) {
                ubi_msg(ubi, "%s: %d consecutive failures", ubi->bgt_name, WL_MAX_FAILURES);
                ubi_ro_mode(ubi);
                ubi->thread_enabled = 0;
                continue;
            }
        } else {
            failures = 0;
        }
        cond_resched();
    }
    return 0;
}

namespace {

// What attaching found a PEB to be, and so where its entry goes.
enum class attached_as { to_erase, free, used };

// Makes the wear-levelling entry of one PEB that attaching found. Its number
// and erase counter came from flash (or a fastmap): they are checked before
// they index the lookup table or order a tree. A PEB to erase may have no
// known counter yet.
int add_attached_peb(ubi_device* ubi, const ubi_ainf_peb* aeb, attached_as what) {
    cond_resched();
    // The table slot must still be empty, so a PEB listed twice is refused. Otherwise two entries
    // would stand for one PEB and the first would be lost from the table.
    if (ubi_guard_failed(ubi, aeb->pnum >= 0 && aeb->pnum < ubi->peb_count && !ubi->lookuptbl[aeb->pnum] &&
                                  (what == attached_as::to_erase || aeb->ec >= 0)))
        return -EINVAL;
    auto* e = static_cast<ubi_wl_entry*>(kmem_cache_alloc(ubi_wl_entry_slab, GFP_KERNEL));
    if (!e) return -ENOMEM;
    e->pnum = aeb->pnum;
    e->ec = aeb->ec;
    ubi->lookuptbl[e->pnum] = e;
    switch (what) {
    case attached_as::to_erase:
        ubi_assert(!ubi_is_fm_block(ubi, e->pnum));
        if (schedule_erase(ubi, e, aeb->vol_id, aeb->lnum, 0, false)) {
            wl_entry_destroy(ubi, e);
            return -ENOMEM;
        }
        break;
    case attached_as::free:
        ubi_assert(!ubi_is_fm_block(ubi, e->pnum));
        wl_tree_add(e, &ubi->free);
        ubi->free_count++;
        break;
    case attached_as::used: wl_tree_add(e, aeb->scrub ? &ubi->scrub : &ubi->used); break;
    }
    return 0;
}

}  // namespace

// Locks, lists and the lookup table are set up before the first PEB is added, because adding one
// may queue an erase job at once.
int ubi_wl_init(ubi_device* ubi, ubi_attach_info* ai) {
    int err = -ENOMEM, found_pebs = 0;
    ubi->used = ubi->erroneous = ubi->free = ubi->scrub = RB_ROOT;
    spin_lock_init(&ubi->wl_lock);
    mutex_init(&ubi->move_mutex);
    init_rwsem(&ubi->work_sem);
    ubi->max_ec = ai->max_ec;
    INIT_LIST_HEAD(&ubi->works);
    INIT_WORK(&ubi->fm_work, update_fastmap_work_fn);
    snprintf(ubi->bgt_name, sizeof(ubi->bgt_name), "ubi_bgt%dd", ubi->ubi_num);

    ubi->lookuptbl = static_cast<ubi_wl_entry**>(kcalloc(ubi->peb_count, sizeof(ubi_wl_entry*), GFP_KERNEL));
    if (!ubi->lookuptbl) return err;
    for (int i = 0; i < UBI_PROT_QUEUE_LEN; i++) INIT_LIST_HEAD(&ubi->pq[i]);
    ubi->pq_head = 0;
    ubi->free_count = 0;

    {
        ubi_ainf_peb *aeb, *tmp;
        list_for_each_entry_safe(aeb, tmp, &ai->erase, list) {
            err = add_attached_peb(ubi, aeb, attached_as::to_erase);
            if (err) goto out_free;
            found_pebs++;
        }
        list_for_each_entry(aeb, &ai->free, list) {
            err = add_attached_peb(ubi, aeb, attached_as::free);
            if (err) goto out_free;
            found_pebs++;
        }
    }
    for (ubi_ainf_vol* av : rb_entries<&ubi_ainf_vol::rb>(&ai->volumes)) {
        for (ubi_ainf_peb* aeb : rb_entries<&ubi_ainf_peb::rb>(&av->root)) {
            err = add_attached_peb(ubi, aeb, attached_as::used);
            if (err) goto out_free;
            found_pebs++;
        }
    }
    if (ubi->fm) {
        ubi_assert(ubi->good_peb_count == found_pebs + ubi->fm->used_blocks);
        // The fastmap's own PEBs are entered in the table but in no tree, so neither moves nor
        // writers can pick them.
        for (int i = 0; i < ubi->fm->used_blocks; i++) {
            ubi_wl_entry* e = ubi->fm->e[i];
            if (e->pnum >= 0 && e->pnum < ubi->peb_count) ubi->lookuptbl[e->pnum] = e;
        }
    } else {
        ubi_assert(ubi->good_peb_count == found_pebs);
    }

    {
        // Sets aside one PEB for wear levelling and twice the size of a fastmap. If a fastmap
        // takes 2 LEBs, that makes 1 + 2 * 2 = 5 PEBs moved from available to reserved.
        int reserved_pebs = WL_RESERVED_PEBS + 2 * static_cast<int>(ubi->fm_size / ubi->leb_size);
        if (ubi->avail_pebs < reserved_pebs) {
            ubi_err(ubi, "no enough physical eraseblocks (%d, need %d)", ubi->avail_pebs, reserved_pebs);
            if (ubi->corr_peb_count) ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corr_peb_count);
            err = -ENOSPC;
            goto out_free;
        }
        ubi->avail_pebs -= reserved_pebs;
        ubi->rsvd_pebs += reserved_pebs;
    }
    err = ensure_wear_leveling(ubi, false);
    if (err) goto out_free;
    return 0;

out_free:
    // Entries waiting to be erased are in no tree and belong to their jobs, so the jobs have to be
    // run down as well. The table goes last, because destroying an entry writes to its slot.
    shutdown_work(ubi);
    tree_destroy(ubi, &ubi->used);
    tree_destroy(ubi, &ubi->free);
    tree_destroy(ubi, &ubi->scrub);
    kfree(ubi->lookuptbl);
    ubi->lookuptbl = nullptr;
    return err;
}

// The background thread must have stopped, as the teardown takes no locks. The fastmap work is
// cancelled first because it uses the pools and trees freed below. A null table means that init
// failed or close already ran, and there is nothing to do.
void ubi_wl_close(ubi_device* ubi) {
    if (!ubi->lookuptbl) return;
    cancel_work_sync(&ubi->fm_work);
    shutdown_work(ubi);
    protection_queue_destroy(ubi);
    tree_destroy(ubi, &ubi->used);
    tree_destroy(ubi, &ubi->erroneous);
    tree_destroy(ubi, &ubi->free);
    tree_destroy(ubi, &ubi->scrub);
    kfree(ubi->lookuptbl);
    ubi->lookuptbl = nullptr;
}

// Takes a PEB out of the free tree for the fastmap; the caller holds wl_lock. PEBs held back for
// bad ones are not given out: with 20 free and 20 reserved the result is null. It can also be null
// when no free PEB can serve as anchor.
ubi_wl_entry* ubi_wl_get_fm_peb(ubi_device* ubi, int anchor) {
    if (!ubi->free.top_node || ubi->free_count - ubi->beb_rsvd_pebs < 1) return nullptr;
    ubi_wl_entry* e = anchor ? find_anchor_wl_entry(&ubi->free) : find_mean_wl_entry(ubi, &ubi->free);
    if (!e) return nullptr;
    if (self_check_in_wl_tree(ubi, e, &ubi->free)) return nullptr;
    rb_erase(&e->rb, &ubi->free);
    ubi->free_count--;
    return e;
}

// Gives back a PEB of an old fastmap for erasing. It must no longer belong to the current fastmap,
// which schedule_erase asserts.
int ubi_wl_put_fm_peb(ubi_device* ubi, ubi_wl_entry* fm_e, int lnum, int torture) {
    int pnum = fm_e->pnum;
    if (ubi_guard_failed(ubi, pnum >= 0 && pnum < ubi->peb_count)) return -EINVAL;
    spin_lock(&ubi->wl_lock);
    ubi_wl_entry* e = ubi->lookuptbl[pnum];
    if (!e || e == fm_e) {
        // The fastmap's entry becomes the PEB's own.
        e = fm_e;
        ubi_assert(e->ec >= 0);
        ubi->lookuptbl[pnum] = e;
    } else {
        // The PEB already has another entry, to which others may point. That one is kept and takes
        // over the counter, and the fastmap's copy is freed, so one PEB never has two entries.
        e->ec = fm_e->ec;
        kmem_cache_free(ubi_wl_entry_slab, fm_e);
    }
    spin_unlock(&ubi->wl_lock);
    // LEB 0 is the fastmap's super block and the others are its data, which decides the volume the
    // erase job is filed under.
    int vol_id = lnum ? FM_DATA_VOLUME_ID : FM_SUPER_VOLUME_ID;
    return schedule_erase(ubi, e, vol_id, lnum, torture, false);
}

// Whether a first fastmap of `blocks` PEBs can be written now; if not, it
// is wanted, and written once erasures or an anchor move free its PEBs.
bool ubi_wl_fm_pebs_free(ubi_device* ubi, int blocks) {
    spin_lock(&ubi->wl_lock);
    bool ok = fm_pebs_free(ubi, blocks);
    // The flag is set under the same lock as the test, so an erasure that finishes right
    // afterwards sees it and queues the write.
    ubi->fm_wanted = !ok;
    spin_unlock(&ubi->wl_lock);
    return ok;
}

int ubi_ensure_anchor_pebs(ubi_device* ubi) {
    spin_lock(&ubi->wl_lock);
    // A move already queued will do: when it runs and finds no anchor among the free PEBs, it
    // turns itself into an anchor move.
    if (ubi->wl_scheduled) {
        spin_unlock(&ubi->wl_lock);
        return 0;
    }
    ubi->wl_scheduled = 1;
    spin_unlock(&ubi->wl_lock);
    return queue_move(ubi, 1, false);
}

// An erase job carries an entry and a move job does not, so the function pointer is what tells
// them apart.
int ubi_is_erase_work(const ubi_work* wrk) { return wrk->func == erase_worker; }

// Runs from the system workqueue without the wear-levelling locks, so code that holds wl_lock can
// ask for a new fastmap by scheduling it.
void update_fastmap_work_fn(work_item* wrk) {
    ubi_device* ubi = container_of(wrk, ubi_device, fm_work);
    ignore_result(ubi_update_fastmap(ubi));
}
