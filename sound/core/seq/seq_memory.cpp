// Sequencer event storage: the cell pools events are copied into, with the
// chains that hold variable-length data; the input FIFOs of user clients;
// the priority queues of the queues; the admission check of events.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "seq.h"

// Five seconds of waiting for lookups to let go, then go on regardless.
void snd_use_lock_sync_helper(atomic_t* lock, const char* file, int line) {
    // A negative count means more releases than acquisitions. Waiting could not mend that, so it
    // is only reported.
    int n = atomic_read(lock);
    if (n < 0) {
        pr_warn("MAVO: seq_lock: lock trouble [counter = %d] in %s:%d\n", n, file, line);
        return;
    }
    // Each pass sleeps one tick, so 5000 passes make five seconds when a tick is a millisecond.
    // The caller must be in a context that may sleep, hence must hold no spinlock. A return does
    // not prove that the count reached zero.
    for (int i = 0; atomic_read(lock) > 0; i++) {
        if (i == 5000) {
            pr_warn("MAVO: seq_lock: timeout [%d left] in %s:%d\n", atomic_read(lock), file, line);
            return;
        }
        schedule_timeout_uninterruptible(1);
    }
}
EXPORT_SYMBOL(snd_use_lock_sync_helper);

// Types 130 to 139 and variable length go together: a variable event must have such a type, and a
// fixed one must not. An event with type 130 and fixed length gets -EINVAL, and so does type 129
// with variable length. VARUSR events are accepted only for direct delivery, whatever their type.
int check_event_type_and_length(const snd_seq_event* ev) {
    switch (ev->flags & SEQ_EVENT_LENGTH_MASK) {
    case SEQ_EVENT_LENGTH_VARIABLE:
        if (ev->type < 130 || ev->type > 139) return -EINVAL;
        // A length with all mask bits set is refused here, before any storage is sized from it.
        if ((ev->data.ext.len & SEQ_EXT_MASK) == SEQ_EXT_MASK) return -EINVAL;
        return 0;
    case SEQ_EVENT_LENGTH_VARUSR: return ev->queue == SEQ_QUEUE_DIRECT ? 0 : -EINVAL;
    case SEQ_EVENT_LENGTH_FIXED: return ev->type >= 130 && ev->type <= 139 ? -EINVAL : 0;
    default: return 0;
    }
}

// ---- pools ----

snd_seq_pool* snd_seq_pool_new(int size) {
    // The memory is zeroed, so the pool starts without cells and with all counters at zero. It
    // hands out nothing until snd_seq_pool_init has given it a block.
    auto* p = static_cast<snd_seq_pool*>(kzalloc(sizeof(snd_seq_pool), GFP_KERNEL));
    if (!p) return nullptr;
    spin_lock_init(&p->lock);
    init_waitqueue_head(&p->output_sleep);
    p->size = size;
    return p;
}

// Gives the pool its block of cells. Calling it on a pool that already has one changes nothing and
// returns 0.
int snd_seq_pool_init(snd_seq_pool* pool) {
    if (!pool) return -EINVAL;
    unsigned long flags;
    // The size is read under the lock, and the block goes in only while the
    // pool is still empty and of that size: another thread may set it up or
    // change its size while this one allocates.
    for (;;) {
        spin_lock_irqsave(&pool->lock, flags);
        int size = pool->size;
        bool set_up = pool->cells;
        spin_unlock_irqrestore(&pool->lock, flags);
        if (set_up) return 0;
        // vmalloc may sleep, so it runs with the lock dropped. That opens the gap for which the
        // state is checked again below.
        auto* cells = static_cast<snd_seq_cell*>(vmalloc(sizeof(snd_seq_cell) * unsigned(size)));
        if (!cells) return -ENOMEM;
        spin_lock_irqsave(&pool->lock, flags);
        if (pool->cells || pool->size != size) {
            spin_unlock_irqrestore(&pool->lock, flags);
            vfree(cells);
            continue;
        }
        pool->cells = cells;
        pool->free = nullptr;
        // Each cell is pushed on the front of the free list, so three cells are handed out as 2,
        // 1, 0. The pool pointer set here is how snd_seq_cell_free finds its way back.
        for (int i = 0; i < size; i++) {
            cells[i].pool = pool;
            cells[i].next = pool->free;
            pool->free = &cells[i];
        }
        // Half the size, rounded up: 5 cells give 3.
        pool->room = (size + 1) / 2;
        pool->peak_used = 0;
        pool->total_cells = size;
        spin_unlock_irqrestore(&pool->lock, flags);
        return 0;
    }
}

// Takes the block away from the pool but leaves the pool itself, which snd_seq_pool_init can fill
// again. It sleeps until the last cell is back, so a caller that still holds a cell of this pool
// would wait for itself.
int snd_seq_pool_done(snd_seq_pool* pool) {
    if (!pool) return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    // This must come before the wait. Allocation tests the flag under the same lock, so from here
    // on no cell is handed out and in_use can only fall.
    pool->closing = 1;
    spin_unlock_irqrestore(&pool->lock, flags);
    // Allocations asleep for a free cell see the flag when they wake and give up with -ENOMEM.
    if (waitqueue_active(&pool->output_sleep)) wake_up(&pool->output_sleep);
    // Every cell handed out is a reference to the block: it goes only when
    // all have come back. A slow return is reported once, never cut short.
    for (int i = 0; atomic_read(&pool->in_use); i++) {
        if (i == 5000) pr_warn("MAVO: snd_seq_pool_done timeout: %d cells remain\n", atomic_read(&pool->in_use));
        schedule_timeout_uninterruptible(1);
    }
    // The pointers are cleared under the lock, and the block is freed outside it, because vfree
    // may sleep.
    spin_lock_irqsave(&pool->lock, flags);
    snd_seq_cell* block = pool->cells;
    pool->cells = nullptr;
    pool->free = nullptr;
    pool->total_cells = 0;
    spin_unlock_irqrestore(&pool->lock, flags);
    vfree(block);
    spin_lock_irqsave(&pool->lock, flags);
    // The flag drops only once the block has gone. Until then an allocation fails as closing, and
    // after that for want of cells.
    pool->closing = 0;
    spin_unlock_irqrestore(&pool->lock, flags);
    return 0;
}

// Clears the caller's pointer before the pool is torn down. A null pool is accepted, which lets
// error paths call this without a test.
int snd_seq_pool_delete(snd_seq_pool** ref) {
    snd_seq_pool* p = *ref;
    *ref = nullptr;
    if (!p) return 0;
    snd_seq_pool_done(p);
    kfree(p);
    return 0;
}

namespace {

// Takes one cell off the free list. The errors tell the cases apart: -EINVAL for a pool without
// cells, -ENOMEM for one that is closing, -EAGAIN when none is free and the caller will not wait,
// -ERESTARTSYS when a signal ended the wait.
int snd_seq_cell_alloc(snd_seq_pool* pool, snd_seq_cell** out, bool nonblock) {
    if (!pool) return -EINVAL;
    *out = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    if (!pool->cells) {
        spin_unlock_irqrestore(&pool->lock, flags);
        return -EINVAL;
    }
    int err = 0;
    // The condition is tested again after each wake-up, since another thread may have taken the
    // freed cell first.
    while (!pool->free && !nonblock && !pool->closing) {
        DEFINE_WAIT(w);
        // The thread joins the wait queue before it lets go of the lock. snd_seq_cell_free looks
        // at that queue under the same lock, so a cell freed just before schedule() still wakes
        // this thread.
        prepare_to_wait(&pool->output_sleep, &w, TASK_INTERRUPTIBLE);
        spin_unlock_irqrestore(&pool->lock, flags);
        schedule();
        spin_lock_irqsave(&pool->lock, flags);
        finish_wait(&pool->output_sleep, &w);
        if (signal_pending(current)) {
            err = -ERESTARTSYS;
            goto out;
        }
    }
    // Closing is tested first: even a free cell is refused then, or the wait in snd_seq_pool_done
    // might not end.
    if (pool->closing) {
        err = -ENOMEM;
    } else if (snd_seq_cell* c = pool->free) {
        pool->free = c->next;
        atomic_inc(&pool->in_use);
        int used = atomic_read(&pool->in_use);
        if (used > pool->peak_used) pool->peak_used = used;
        pool->alloc_success++;
        c->next = nullptr;
        *out = c;
    } else {
        pool->alloc_failures++;
        err = -EAGAIN;
    }
out:
    spin_unlock_irqrestore(&pool->lock, flags);
    return err;
}

}  // namespace

// Gives back an event's cell together with the cells of its data chain. The chain goes to the pool
// of the first cell without a look at its own pool fields, so both must come from one pool, as
// snd_seq_event_dup arranges.
void snd_seq_cell_free(snd_seq_cell* cell) {
    if (!cell || !cell->pool) return;
    snd_seq_pool* pool = cell->pool;
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    bool chained = seq_ev_is_variable(&cell->event) && (cell->event.data.ext.len & SEQ_EXT_CHAINED);
    snd_seq_cell* chain = chained ? reinterpret_cast<snd_seq_cell*>(uintptr_t(cell->event.data.ext.ptr)) : nullptr;
    cell->next = pool->free;
    pool->free = cell;
    atomic_dec(&pool->in_use);
    while (chain) {
        // The link must be read first, because the same field then serves the free list.
        snd_seq_cell* next = chain->next;
        chain->next = pool->free;
        pool->free = chain;
        atomic_dec(&pool->in_use);
        chain = next;
    }
    // The test comes after the whole chain is back, so sleepers are judged against all the cells
    // this event held. While seq_output_ok refuses, they sleep on even though some cells are free.
    if (waitqueue_active(&pool->output_sleep) && seq_output_ok(pool)) wake_up_all(&pool->output_sleep);
    spin_unlock_irqrestore(&pool->lock, flags);
}

// Copies an event into a pool. One cell takes the event itself, and variable data is spread over
// further cells of 28 bytes each, linked through next. The source data may be a plain kernel
// buffer, user memory or another chain, but the copy is a chain in each case. The caller owns the
// result and gives it back with snd_seq_cell_free.
int snd_seq_event_dup(snd_seq_pool* pool, const snd_seq_event* ev, snd_seq_cell** out, bool nonblock, bool) {
    *out = nullptr;
    int extlen = 0, ncells = 0;
    if (seq_ev_is_variable(ev)) {
        extlen = int(ev->data.ext.len & SEQ_EXT_MASK);
        // Rounds up to whole cells: 60 bytes give 87 / 28 = 3.
        ncells = (extlen + 27) / 28;
    }
    // The event needs one cell more than its data, so equality is already too much: 3 data cells
    // do not fit a pool of 3, but do fit one of 4. Without this test a blocking caller would wait
    // for cells the pool does not have.
    if (!pool || ncells >= pool->total_cells) return -ENOMEM;
    snd_seq_cell* cell;
    int err = snd_seq_cell_alloc(pool, &cell, nonblock);
    if (err < 0) return err;
    cell->event = *ev;
    if (seq_ev_is_variable(ev)) {
        u32 srclen = ev->data.ext.len;
        const char* src = reinterpret_cast<const char*>(uintptr_t(ev->data.ext.ptr));
        const snd_seq_cell* src_chain =
            (srclen & SEQ_EXT_CHAINED) ? reinterpret_cast<const snd_seq_cell*>(src) : nullptr;
        // The copied header still describes the source data. It has to become an empty chain
        // before the first allocation that can fail, since snd_seq_cell_free would otherwise
        // follow the source's pointer and put foreign cells into this pool.
        cell->event.data.ext.len = u32(extlen) | SEQ_EXT_CHAINED;
        cell->event.data.ext.ptr = 0;
        snd_seq_cell* tail = nullptr;
        for (int left = extlen; left > 0;) {
            // For 60 bytes the pieces are 28, 28 and 4.
            int size = left < 28 ? left : 28;
            snd_seq_cell* piece;
            err = snd_seq_cell_alloc(pool, &piece, nonblock);
            if (err < 0) goto fail;
            // The piece is linked before its data is copied, so that a failed copy_from_user
            // leaves it where the cleanup finds it.
            if (!tail) cell->event.data.ext.ptr = u32(uintptr_t(piece));
            else tail->next = piece;
            tail = piece;
            if (srclen & SEQ_EXT_CHAINED) {
                if (src_chain) {
                    memcpy(&piece->event, &src_chain->event, 28);
                    src_chain = src_chain->next;
                }
            } else if (srclen & SEQ_EXT_USRPTR) {
                if (copy_from_user(&piece->event, src, unsigned(size))) {
                    err = -EFAULT;
                    goto fail;
                }
            } else {
                memcpy(&piece->event, src, unsigned(size));
            }
            src += size;
            left -= size;
        }
    }
    *out = cell;
    return 0;
fail:
    // Releases the first cell and the pieces linked so far.
    snd_seq_cell_free(cell);
    return err;
}

bool snd_seq_pool_poll_wait(snd_seq_pool* pool, file* f, poll_wait_table* wait) {
    // Registering comes before the test, so that a change between the two still wakes the poller.
    poll_wait(f, &pool->output_sleep, wait);
    return seq_output_ok(pool);
}

namespace {

// Calls fn on each piece of an event's variable data.
template <typename Fn>
int dump_var_event(const snd_seq_event* ev, Fn fn) {
    // Returns 0 for empty data without calling fn. A negative result from fn ends the walk and is
    // passed on.
    if (!seq_ev_is_variable(ev)) return -EINVAL;
    int len = int(ev->data.ext.len & SEQ_EXT_MASK);
    if (!len) return 0;
    const char* p = reinterpret_cast<const char*>(uintptr_t(ev->data.ext.ptr));
    if (ev->data.ext.len & SEQ_EXT_USRPTR) {
        // User memory is brought over in steps through this buffer, so fn is handed a kernel
        // pointer. The buffer is reused, so a piece is valid only during the call. 60 bytes arrive
        // as 32 and 28.
        char buf[32];
        while (len > 0) {
            int size = len < 32 ? len : 32;
            if (copy_from_user(buf, p, unsigned(size))) return -EFAULT;
            int err = fn(buf, size);
            if (err < 0) return err;
            p += size;
            len -= size;
        }
        return 0;
    }
    if (ev->data.ext.len & SEQ_EXT_CHAINED) {
        // The walk ends at the length or at the end of the chain, whichever comes first. The last
        // cell is usually only partly used: 60 bytes arrive as 28, 28 and 4.
        for (auto* c = reinterpret_cast<const snd_seq_cell*>(p); c && len > 0; c = c->next) {
            int size = len < 28 ? len : 28;
            int err = fn(reinterpret_cast<const char*>(&c->event), size);
            if (err < 0) return err;
            len -= size;
        }
        return 0;
    }
    // Plain data is one piece. Here fn's result is returned as it is, even when positive, whereas
    // the other two cases return 0.
    return fn(p, len);
}

}  // namespace

// The callback may run several times for one event, and it must not keep the piece pointer after
// it returns.
int snd_seq_dump_var_event(const snd_seq_event* ev, snd_seq_dump_func_t func, void* private_data) {
    return dump_var_event(ev, [&](const char* piece, int size) { return func(private_data, piece, size); });
}
EXPORT_SYMBOL(snd_seq_dump_var_event);

// Joins an event's variable data into one flat buffer and returns the length rounded up to
// size_aligned.
int snd_seq_expand_var_event(const snd_seq_event* ev, int count, char* buf, bool in_kernel, int size_aligned) {
    if (!seq_ev_is_variable(ev)) return -EINVAL;
    int len = int(ev->data.ext.len & SEQ_EXT_MASK);
    // With a length of 10 and an alignment of 4 this is 13 / 4 * 4 = 12. The buffer must hold the
    // rounded length, not just the data. Zero or a negative alignment means no rounding.
    int newlen = size_aligned > 0 ? (len + size_aligned - 1) / size_aligned * size_aligned : len;
    if (count < newlen) return -EAGAIN;
    if (ev->data.ext.len & SEQ_EXT_USRPTR) {
        // Data still in user memory is expanded only into a kernel buffer.
        if (!in_kernel) return -EINVAL;
        if (copy_from_user(buf, reinterpret_cast<const void*>(uintptr_t(ev->data.ext.ptr)), unsigned(len)))
            return -EFAULT;
        return newlen;
    }
    // buf is captured by reference and moves on with each piece, so the pieces land one behind the
    // other.
    int err = dump_var_event(ev, [&](const char* piece, int size) {
        if (in_kernel) memcpy(buf, piece, unsigned(size));
        else if (copy_to_user(buf, piece, unsigned(size))) return -EFAULT;
        buf += size;
        return 0;
    });
    return err < 0 ? err : newlen;
}
EXPORT_SYMBOL(snd_seq_expand_var_event);

// The numbers are read without the pool lock, so they may belong to slightly different moments.
void snd_seq_info_pool(seq_file* m, snd_seq_pool* pool, const char* prefix) {
    if (!pool) return;
    seq_printf(m, "%sPool size          : %d\n", prefix, pool->total_cells);
    seq_printf(m, "%sCells in use       : %d\n", prefix, atomic_read(&pool->in_use));
    seq_printf(m, "%sPeak cells in use  : %d\n", prefix, pool->peak_used);
    seq_printf(m, "%sAlloc success      : %d\n", prefix, pool->alloc_success);
    seq_printf(m, "%sAlloc failures     : %d\n", prefix, pool->alloc_failures);
}

// ---- FIFOs ----

snd_seq_fifo* snd_seq_fifo_new(int size) {
    auto* f = static_cast<snd_seq_fifo*>(kzalloc(sizeof(snd_seq_fifo), GFP_KERNEL));
    if (!f) return nullptr;
    f->pool = snd_seq_pool_new(size);
    // Either step may have failed. The zeroed FIFO holds a null pool in the first case, which
    // snd_seq_pool_delete accepts.
    if (!f->pool || snd_seq_pool_init(f->pool) < 0) {
        snd_seq_pool_delete(&f->pool);
        kfree(f);
        return nullptr;
    }
    spin_lock_init(&f->lock);
    init_waitqueue_head(&f->input_sleep);
    return f;
}

namespace {

// Unlinks the first cell, or returns null when the FIFO is empty. The caller must hold f->lock.
// The cell still counts as in use in its pool until it is freed.
snd_seq_cell* fifo_cell_out(snd_seq_fifo* f) {
    snd_seq_cell* c = f->head;
    if (c) {
        f->head = c->next;
        // When the last cell leaves, the tail must go too, or the next delivery would link its
        // event behind a cell that is no longer in the FIFO.
        if (f->tail == c) f->tail = nullptr;
        c->next = nullptr;
        f->cells--;
    }
    return c;
}

}  // namespace

void snd_seq_fifo_clear(snd_seq_fifo* f) {
    atomic_set(&f->overflow, 0);
    // Lets deliveries in progress finish, since they count themselves in use_lock. This sleeps, so
    // it has to come before the spinlock.
    seq_use_lock_sync(&f->use_lock);
    unsigned long flags;
    spin_lock_irqsave(&f->lock, flags);
    // The list is detached in one step and its cells are freed after the lock is dropped, which
    // keeps the time with interrupts off short.
    snd_seq_cell* list = f->head;
    f->head = f->tail = nullptr;
    f->cells = 0;
    spin_unlock_irqrestore(&f->lock, flags);
    while (list) {
        snd_seq_cell* next = list->next;
        snd_seq_cell_free(list);
        list = next;
    }
}

void snd_seq_fifo_delete(snd_seq_fifo** ref) {
    snd_seq_fifo* f = *ref;
    *ref = nullptr;
    if (!f) return;
    // The queued cells must go back first: deleting the pool waits for every cell handed out, and
    // those still queued would hold it up for good.
    snd_seq_fifo_clear(f);
    if (waitqueue_active(&f->input_sleep)) wake_up(&f->input_sleep);
    snd_seq_pool_delete(&f->pool);
    kfree(f);
}

// Copies an event into the FIFO's pool and appends the copy. The caller keeps its own event.
int snd_seq_fifo_event_in(snd_seq_fifo* f, const snd_seq_event* ev) {
    if (!f) return -EINVAL;
    seq_use_lock(&f->use_lock);
    // The pool is taken under the lock and held until the cell is in the
    // FIFO or back in its pool: a resize waits for that before it deletes it.
    unsigned long flags;
    spin_lock_irqsave(&f->lock, flags);
    snd_seq_pool* pool = f->pool;
    atomic_inc(&pool->users);
    spin_unlock_irqrestore(&f->lock, flags);
    snd_seq_cell* cell;
    // The copy does not wait for cells. A lack of cells (-EAGAIN) and an event too large for the
    // pool (-ENOMEM) both count as overflow, while a failed copy from user memory does not.
    int err = snd_seq_event_dup(pool, ev, &cell, true, false);
    if (err < 0) {
        if (err == -ENOMEM || err == -EAGAIN) atomic_inc(&f->overflow);
    } else {
        spin_lock_irqsave(&f->lock, flags);
        // Resized meanwhile: the resize emptied the FIFO, and this event
        // goes with what it emptied.
        bool linked = f->pool == pool;
        if (linked) {
            if (f->tail) f->tail->next = cell;
            f->tail = cell;
            if (!f->head) f->head = cell;
            cell->next = nullptr;
            f->cells++;
        }
        spin_unlock_irqrestore(&f->lock, flags);
        if (!linked) snd_seq_cell_free(cell);
        else if (waitqueue_active(&f->input_sleep)) wake_up(&f->input_sleep);
    }
    atomic_dec(&pool->users);
    seq_use_unlock(&f->use_lock);
    // An event dropped because of a resize still counts as delivered and returns 0.
    return err < 0 ? err : 0;
}

// Takes the oldest cell and, unless nonblock is set, sleeps until there is one. The caller then
// owns the cell and must free it or put it back, because a resize or deletion of the pool waits
// for it.
int snd_seq_fifo_cell_out(snd_seq_fifo* f, snd_seq_cell** out, bool nonblock) {
    if (!f) return -EINVAL;
    *out = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&f->lock, flags);
    snd_seq_cell* c;
    while (!(c = fifo_cell_out(f))) {
        if (nonblock) {
            spin_unlock_irqrestore(&f->lock, flags);
            return -EAGAIN;
        }
        DEFINE_WAIT(w);
        // The reader joins the wait queue under f->lock. A delivery links its cell under that lock
        // before it looks for sleepers, so its wake-up is not lost.
        prepare_to_wait(&f->input_sleep, &w, TASK_INTERRUPTIBLE);
        spin_unlock_irqrestore(&f->lock, flags);
        schedule();
        spin_lock_irqsave(&f->lock, flags);
        finish_wait(&f->input_sleep, &w);
        // The signal is looked at before the FIFO, so a cell that arrived meanwhile stays queued
        // for the next call.
        if (signal_pending(current)) {
            spin_unlock_irqrestore(&f->lock, flags);
            return -ERESTARTSYS;
        }
    }
    spin_unlock_irqrestore(&f->lock, flags);
    *out = c;
    return 0;
}

// Undoes snd_seq_fifo_cell_out for a reader that could not use the cell. It goes back to the head,
// so the order of events is kept.
void snd_seq_fifo_cell_putback(snd_seq_fifo* f, snd_seq_cell* cell) {
    if (!cell) return;
    unsigned long flags;
    spin_lock_irqsave(&f->lock, flags);
    // A cell of a pool the FIFO no longer has was emptied by a resize.
    bool ours = cell->pool == f->pool;
    if (ours) {
        cell->next = f->head;
        f->head = cell;
        if (!f->tail) f->tail = cell;
        f->cells++;
    }
    spin_unlock_irqrestore(&f->lock, flags);
    if (!ours) snd_seq_cell_free(cell);
}

bool snd_seq_fifo_poll_wait(snd_seq_fifo* f, file* file, poll_wait_table* wait) {
    poll_wait(file, &f->input_sleep, wait);
    // The count is read without the lock, so it is only a hint: another reader may empty the FIFO
    // before the caller gets to it.
    return f->cells > 0;
}

// Replaces the pool by one of the new size. Events still queued are discarded, not carried over.
int snd_seq_fifo_resize(snd_seq_fifo* f, int size) {
    if (!f || !f->pool) return -EINVAL;
    // The new pool is complete before the FIFO is touched, so a failure leaves the old one in use
    // with its events.
    snd_seq_pool* np = snd_seq_pool_new(size);
    if (!np) return -ENOMEM;
    if (snd_seq_pool_init(np) < 0) {
        snd_seq_pool_delete(&np);
        return -ENOMEM;
    }
    unsigned long flags;
    spin_lock_irqsave(&f->lock, flags);
    // The pool and the list change within one hold of the lock, so the FIFO does not mix cells of
    // two pools.
    snd_seq_pool* old = f->pool;
    snd_seq_cell* list = f->head;
    f->pool = np;
    f->head = f->tail = nullptr;
    f->cells = 0;
    spin_unlock_irqrestore(&f->lock, flags);
    // Deliveries that took the old pool before the swap finish with it
    // first; none links a cell of it after the swap. Cells readers still
    // hold come back before the old pool goes (its deletion waits for them).
    while (atomic_read(&old->users)) schedule_timeout_uninterruptible(1);
    while (list) {
        snd_seq_cell* next = list->next;
        snd_seq_cell_free(list);
        list = next;
    }
    snd_seq_pool_delete(&old);
    return 0;
}

// ---- priority queues ----

namespace {

// Whether a is due no later than b, in the time kind of a.
bool earlier_or_equal(const snd_seq_event* a, const snd_seq_event* b) {
    // Seconds decide first and nanoseconds only break a tie: 1 s + 900 ns is before 2 s + 100 ns.
    // The flags of b are not looked at, so both events must carry the same kind of time for the
    // answer to mean anything.
    if (seq_ev_is_real(a))
        return a->time.time.tv_sec < b->time.time.tv_sec ||
               (a->time.time.tv_sec == b->time.time.tv_sec && a->time.time.tv_nsec <= b->time.time.tv_nsec);
    return a->time.tick <= b->time.tick;
}
// a is earlier exactly when b is not due by a's time. Through the swap, the time kind comes from
// b.
bool strictly_earlier(const snd_seq_event* a, const snd_seq_event* b) { return !earlier_or_equal(b, a); }

// A time of zero counts as no time.
bool has_time(const snd_seq_event* e) {
    return seq_ev_is_real(e) ? e->time.time.tv_sec || e->time.time.tv_nsec : e->time.tick != 0;
}

// Unlinks the cells the predicate picks; returns them as a list.
template <typename Pred>
snd_seq_cell* prioq_unlink_if(snd_seq_prioq* q, Pred pick) {
    // The returned list runs backwards: if A, B and C are all picked, it reads C, B, A. The caller
    // frees it after the lock is gone.
    snd_seq_cell *removed = nullptr, *prev = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    for (snd_seq_cell* c = q->head; c;) {
        snd_seq_cell* next = c->next;
        // The predicate runs with the queue locked and interrupts off, so it must not sleep.
        if (pick(&c->event)) {
            if (prev) prev->next = next;
            else q->head = next;
            q->cells--;
            c->next = removed;
            removed = c;
        } else {
            prev = c;
        }
        c = next;
    }
    // prev is now the last cell that stayed, or null if none did.
    q->tail = prev;
    spin_unlock_irqrestore(&q->lock, flags);
    return removed;
}

void free_list(snd_seq_cell* c) {
    while (c) {
        // The link is saved because freeing the cell overwrites it.
        snd_seq_cell* next = c->next;
        snd_seq_cell_free(c);
        c = next;
    }
}

}  // namespace

// Inserts a cell in time order and takes it over on success. On an error the cell is not linked
// and remains the caller's.
int snd_seq_prioq_cell_in(snd_seq_prioq* q, snd_seq_cell* cell) {
    if (!q || !cell) return -EINVAL;
    bool prior = cell->event.flags & SEQ_PRIORITY_HIGH;
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    // Events arriving in time order go to the tail at once.
    if (q->tail && !prior && earlier_or_equal(&q->tail->event, &cell->event)) {
        // Equal times also end up here, so normal events due together leave in order of arrival.
        q->tail->next = cell;
        q->tail = cell;
        cell->next = nullptr;
        q->cells++;
        spin_unlock_irqrestore(&q->lock, flags);
        return 0;
    }
    snd_seq_cell *prev = nullptr, *cur = q->head;
    for (int steps = 0; cur; steps++) {
        // Bounds the time spent with interrupts off should the list have become a ring. A sound
        // queue is refused as well if the place lies beyond that many cells.
        if (steps > 10000) {
            spin_unlock_irqrestore(&q->lock, flags);
            pr_err("MAVO: seq: cannot find a pointer.. infinite loop?\n");
            return -EINVAL;
        }
        if (strictly_earlier(&cell->event, &cur->event)) break;
        // A high-priority event goes ahead of others due at the same time. With ticks 10, 20, 20,
        // 30 queued, a normal event at 20 lands just before 30, but a high-priority one lands
        // before the first 20. It also passes earlier high-priority events of that tick.
        if (prior && earlier_or_equal(&cell->event, &cur->event)) break;
        prev = cur;
        cur = cur->next;
    }
    cell->next = cur;
    if (prev) prev->next = cell;
    else q->head = cell;
    // No cell follows, either because the walk reached the end or because the queue was empty.
    if (!cur) q->tail = cell;
    q->cells++;
    spin_unlock_irqrestore(&q->lock, flags);
    return 0;
}

// The head cell if it is due at current_time (a tick or a real time, in
// the queue's kind), or null.
snd_seq_cell* snd_seq_prioq_cell_out(snd_seq_prioq* q, const void* current_time) {
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    snd_seq_cell* c = q->head;
    if (c && current_time) {
        // The current time is put into a copy of the head event so that both sides of the
        // comparison have the same time kind. A null current_time skips the test and takes the
        // head whenever it is due.
        snd_seq_event now = c->event;
        if (seq_ev_is_real(&now)) now.time.time = *static_cast<const seq_real_time*>(current_time);
        else now.time.tick = *static_cast<const u32*>(current_time);
        // The queue is sorted, so if the head is not due, nothing behind it is. An event at tick
        // 100 leaves at 100, but not at 99.
        if (!earlier_or_equal(&c->event, &now)) c = nullptr;
    }
    if (c) {
        q->head = c->next;
        if (q->tail == c) q->tail = nullptr;
        c->next = nullptr;
        q->cells--;
    }
    spin_unlock_irqrestore(&q->lock, flags);
    return c;
}

// Drops events the client sent or is to receive. With timestamp set, events of other clients go
// too if their time is not zero.
void snd_seq_prioq_leave(snd_seq_prioq* q, int client, bool timestamp) {
    free_list(prioq_unlink_if(q, [&](const snd_seq_event* e) {
        return e->source.client == client || e->dest.client == client || (timestamp && has_time(e));
    }));
}

void snd_seq_prioq_remove_events(snd_seq_prioq* q, int client, const seq_remove_events* info) {
    // Each condition selected in remove_mode can only spare an event, so those removed meet all of
    // them. Without any, all events sent by this client go.
    free_list(prioq_unlink_if(q, [&](const snd_seq_event* e) {
        if (e->source.client != client) return false;
        u32 mode = info->remove_mode;
        if ((mode & SEQ_REMOVE_DEST) &&
            (e->dest.client != info->dest.client || e->dest.port != info->dest.port))
            return false;
        // The channel is compared only for types 5 to 19. With this condition set, events of other
        // types stay.
        if ((mode & SEQ_REMOVE_DEST_CHANNEL) &&
            (e->type < 5 || e->type > 19 || e->data.note.channel != info->channel))
            return false;
        // Both copies get the same time flag, because the comparison picks the field by flag. The
        // mode thus decides how the time is read, not the event's own flag.
        snd_seq_event ref = *e;
        ref.flags = (mode & SEQ_REMOVE_TIME_TICK) ? 0 : SEQ_TIME_STAMP_REAL;
        ref.time = info->time;
        snd_seq_event ev = *e;
        ev.flags = ref.flags;
        // With a reference tick of 100, AFTER removes events from 100 on, and BEFORE those up to
        // 99. Both together match nothing.
        if ((mode & SEQ_REMOVE_TIME_AFTER) && strictly_earlier(&ev, &ref)) return false;
        if ((mode & SEQ_REMOVE_TIME_BEFORE) && !strictly_earlier(&ev, &ref)) return false;
        if ((mode & SEQ_REMOVE_EVENT_TYPE) && e->type != info->type) return false;
        // Sparing note-offs lets notes that have already started come to their end.
        if ((mode & SEQ_REMOVE_IGNORE_OFF) && e->type == SEQ_EVENT_NOTEOFF) return false;
        if ((mode & SEQ_REMOVE_TAG_MATCH) && e->tag != info->tag) return false;
        return true;
    }));
}

// Empties the queue and gives its cells back to their pools. The queue itself stays usable.
void snd_seq_prioq_drain(snd_seq_prioq* q) {
    free_list(prioq_unlink_if(q, [](const snd_seq_event*) { return true; }));
}
