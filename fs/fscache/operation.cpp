// Operations queued on cache objects: shared ones run side by side, an
// exclusive one alone; started in queue order, released by reference.
#include <ulvek/export.h>
#include <ulvek/panic.h>
#include <ulvek/sched.h>

#include "internal.h"

// Schedules the operations on an object and frees each one when its last reference goes. An
// operation is initialised, submitted, then run at once or queued, completed or cancelled, and
// finally put; op_state follows these steps and the assertions enforce their order. The object's
// object_lock guards its queue, op_count, ops_running and exclusive_ops. Completion starts what is
// queued, and the release that brings op_count to zero raises EV_ALL_CLEAR, for which a dying
// object waits. Releases that cannot get the lock go to the cache's reaper, fscache_operation_gc.
atomic_t fscache_op_debug_id = ATOMIC_INIT(0);
EXPORT_SYMBOL(fscache_op_debug_id);

namespace fscache {
namespace {

void fscache_op_work_func(work_item* work) {
    auto* op = container_of(work, fscache_operation, op_work);
    FSC_ASSERT(op->run_fn);
    op->run_fn(op);
    // Puts the reference that fscache_enqueue_operation took for the work item.
    fscache_put_operation(op);
}

bool op_flag(const fscache_operation* op, unsigned bit) { return (op->op_flags >> bit) & 1; }

void wake_waiter(fscache_operation* op) {
    if (test_and_clear_bit(OP_WAIT, &op->op_flags)) {
        // The cleared bit must be visible before the wake-up looks for sleepers, or a waiter could
        // be missed.
        smp_mb__after_atomic();
        wake_up_bit(&op->op_flags, OP_WAIT);
    }
}

// Needs object_lock held and the operation off the queue. The state is set before the waiter is
// woken, so the waiter finds it running.
void fscache_run_op(fscache_object* object, fscache_operation* op) {
    FSC_ASSERTCMP(op->op_state, ==, OPS_QUEUED);
    op->op_state = OPS_RUNNING;
    object->ops_running++;
    wake_waiter(op);
    // Without a run_fn nothing goes to the work queue; the new state and the wake-up are all that
    // happens.
    if (op->run_fn) fscache_enqueue_operation(op);
}

// The common start of both submissions; returns with object_lock held.
void submit_start(fscache_object* object, fscache_operation* op) {
    FSC_ASSERTCMP(op->op_state, ==, OPS_READY);
    FSC_ASSERTCMP(atomic_read(&op->op_refs), >, 0);
    spin_lock(&object->object_lock);
    // Running and exclusive operations are both part of op_count, so neither count may exceed it.
    FSC_ASSERTCMP(object->ops_running, <=, object->op_count);
    FSC_ASSERTCMP(object->exclusive_ops, <=, object->op_count);
    FSC_ASSERT(list_empty(&op->queue_entry));
    op->op_state = OPS_QUEUED;
}

void queue_op(fscache_object* object, fscache_operation* op) {
    // The queue holds its own reference, which is put when the operation is started or cancelled.
    // The submitter may therefore drop its own early.
    atomic_inc(&op->op_refs);
    list_add_tail(&op->queue_entry, &object->queued_ops);
}

// Takes a cancelled or started operation off the queue's books.
void unqueue_cancelled(fscache_object* object, fscache_operation* op) {
    op->op_state = OPS_CANCELLED;
    // exclusive_ops counts queued exclusive operations too, so a cancelled one must leave it or
    // later shared operations would go on queuing.
    if (op_flag(op, OP_EXCL)) object->exclusive_ops--;
    wake_waiter(op);
}

bool report_unexpected_once = true;

void report_unexpected(fscache_object* object, fscache_operation* op, const fscache_state* ostate) {
    if (!report_unexpected_once) return;
    report_unexpected_once = false;
    const char* who = current->comm;
    pr_debug("[%-6.6s] unexpected submission OP%x [OBJ%x %s]\n", who, op->op_id, object->object_id,
             object->state->name);
    pr_debug("[%-6.6s] objstate=%s [%s]\n", who, object->state->name, ostate->name);
    pr_debug("[%-6.6s] objflags=%lx\n", who, object->object_flags);
    pr_debug("[%-6.6s] objevent=%lx [%lx]\n", who, object->pending_events,
             static_cast<unsigned long>(object->listen_mask));
    pr_debug("[%-6.6s] ops=%u inp=%u exc=%u\n", who, object->op_count, object->ops_running, object->exclusive_ops);
    unsigned n = 0;
    fscache_operation* q;
    // The queue can be walked because fscache_submit_op calls this with object_lock held.
    list_for_each_entry(q, &object->queued_ops, queue_entry) {
        pr_debug("[%-6.6s] %p %p\n", who, reinterpret_cast<void*>(q->run_fn), reinterpret_cast<void*>(q->release_fn));
        n++;
    }
    pr_debug("[%-6.6s] n=%u\n", who, n);
    dump_stack();
}

}  // namespace

void fscache_operation_init(fscache_operation* op, fscache_operation_processor_t run,
                    fscache_operation_processor_t release) {
    INIT_WORK(&op->op_work, fscache_op_work_func);
    atomic_set(&op->op_refs, 1);
    op->op_state = OPS_READY;
    op->op_id = static_cast<unsigned>(atomic_inc_return(&fscache_op_debug_id));
    op->run_fn = run;
    op->release_fn = release;
    INIT_LIST_HEAD(&op->queue_entry);
}

// With reads A and B running, an exclusive X is queued, and a later read C queues behind it since
// exclusive_ops is 1. When A and B have completed, X is started alone; its completion brings both
// counts to 0 and C starts.
int fscache_submit_exclusive_op(fscache_object* object, fscache_operation* op) {
    const fscache_state* ostate = object->state;
    submit_start(object, op);
    int ret = 0;
    if (fscache_object_is_active(object)) {
        op->object = object;
        object->op_count++;
        object->exclusive_ops++;
        if (object->ops_running) {
            queue_op(object, op);
        } else if (!list_empty(&object->queued_ops)) {
            queue_op(object, op);
            fscache_start_operations(object);
        } else {
            fscache_run_op(object, op);
        }
        // The next page write makes a write operation behind this one.
        clear_bit(OBJ_WRITE_QUEUED, &object->object_flags);
    } else if (object_flag(object, OBJ_LOOKED_UP)) {
        op->object = object;
        object->op_count++;
        object->exclusive_ops++;
        // The lookup has an answer but the object is not active yet; fscache_object_available
        // starts the queue later.
        queue_op(object, op);
    } else {
        (void)ostate;
        FSC_ASSERT(fscache_cache_is_broken(object->cache));
        ret = -EIO;
    }
    spin_unlock(&object->object_lock);
    return ret;
}

int fscache_submit_op(fscache_object* object, fscache_operation* op) {
    const fscache_state* ostate = object->state;
    submit_start(object, op);
    int ret = 0;
    if (fscache_object_is_active(object)) {
        op->object = object;
        object->op_count++;
        // A queued exclusive operation is enough to hold back new shared ones, so a steady flow of
        // reads cannot keep it waiting for ever.
        if (object->exclusive_ops) {
            queue_op(object, op);
        } else if (!list_empty(&object->queued_ops)) {
            queue_op(object, op);
            fscache_start_operations(object);
        } else {
            FSC_ASSERTCMP(object->exclusive_ops, ==, 0);
            fscache_run_op(object, op);
        }
    } else if (object_flag(object, OBJ_LOOKED_UP)) {
        op->object = object;
        object->op_count++;
        queue_op(object, op);
    } else if (!fscache_object_is_live(object) || fscache_cache_is_broken(object->cache)) {
        // A refused operation is not counted and gets no object here. It is marked cancelled
        // because fscache_put_operation accepts only done or cancelled ones.
        op->op_state = OPS_CANCELLED;
        ret = -ENOBUFS;
    } else {
        report_unexpected(object, op, ostate);
        op->op_state = OPS_CANCELLED;
        ret = -ENOBUFS;
    }
    spin_unlock(&object->object_lock);
    return ret;
}

void fscache_start_operations(fscache_object* object) {
    while (!list_empty(&object->queued_ops)) {
        auto* op = list_first_entry(&object->queued_ops, fscache_operation, queue_entry);
        bool excl = op_flag(op, OP_EXCL);
        // An exclusive operation at the head also blocks the shared ones behind it until the
        // running ones finish.
        if (excl && object->ops_running) break;
        list_del_init(&op->queue_entry);
        fscache_run_op(object, op);
        // Puts the queue's reference. object_lock is held here, so if this were the last one the
        // release would go to the reaper.
        fscache_put_operation(op);
        // Nothing may run beside an exclusive operation; fscache_op_complete resumes the queue
        // after it.
        if (excl) break;
    }
    FSC_ASSERTCMP(object->ops_running, <=, object->op_count);
}

int fscache_cancel_op(fscache_operation* op, void (*do_cancel)(fscache_operation*)) {
    fscache_object* object = op->object;
    FSC_ASSERTCMP(op->op_state, >=, OPS_QUEUED);
    FSC_ASSERTCMP(op->op_state, !=, OPS_CANCELLED);
    FSC_ASSERTCMP(atomic_read(&op->op_refs), >, 0);
    spin_lock(&object->object_lock);
    int ret = -EBUSY;
    if (op->op_state == OPS_QUEUED) {
        FSC_ASSERT(!list_empty(&op->queue_entry));
        list_del_init(&op->queue_entry);
        // Runs with object_lock held, so the callback must not sleep or take that lock.
        if (do_cancel) do_cancel(op);
        unqueue_cancelled(object, op);
        // Only the queue's reference goes; the caller keeps its own and still has to put it.
        fscache_put_operation(op);
        ret = 0;
    }
    spin_unlock(&object->object_lock);
    return ret;
}

void fscache_cancel_all_ops(fscache_object* object) {
    spin_lock(&object->object_lock);
    while (!list_empty(&object->queued_ops)) {
        auto* op = list_first_entry(&object->queued_ops, fscache_operation, queue_entry);
        list_del_init(&op->queue_entry);
        FSC_ASSERTCMP(op->op_state, ==, OPS_QUEUED);
        unqueue_cancelled(object, op);
        fscache_put_operation(op);
        // The lock is let go between entries on a long queue. The loop starts from the head each
        // time, so changes made meanwhile do no harm.
        if (need_resched()) {
            spin_unlock(&object->object_lock);
            cond_resched();
            spin_lock(&object->object_lock);
        }
    }
    spin_unlock(&object->object_lock);
}

void fscache_operation_gc(work_item* work) {
    auto* cache = container_of(work, fscache_cache, op_reaper);
    // Handles at most 21 entries a run so as not to hog the worker: 50 entries take runs of 21, 21
    // and 8.
    for (int count = 0; count < 21; count++) {
        spin_lock(&cache->reap_list_lock);
        if (list_empty(&cache->reap_list)) {
            spin_unlock(&cache->reap_list_lock);
            return;
        }
        auto* op = list_first_entry(&cache->reap_list, fscache_operation, queue_entry);
        list_del(&op->queue_entry);
        // Released before object_lock is taken. fscache_put_operation takes the two the other way
        // round when its caller holds object_lock, so nesting them here could deadlock.
        spin_unlock(&cache->reap_list_lock);

        fscache_object* object = op->object;
        spin_lock(&object->object_lock);
        FSC_ASSERTCMP(atomic_read(&op->op_refs), ==, 0);
        FSC_ASSERTCMP(op->op_state, ==, OPS_DEAD);
        FSC_ASSERTCMP(object->op_count, >, 0);
        object->op_count--;
        if (object->op_count == 0) raise_event(object, EV_ALL_CLEAR);
        spin_unlock(&object->object_lock);
        kfree(op);
    }
    if (!list_empty(&cache->reap_list)) schedule_work(&cache->op_reaper);
}

}  // namespace fscache

using namespace fscache;

void fscache_enqueue_operation(fscache_operation* op) {
    FSC_ASSERT(list_empty(&op->queue_entry));
    FSC_ASSERT(op->run_fn);
    FSC_ASSERT(object_flag(op->object, OBJ_AVAILABLE));
    FSC_ASSERTCMP(atomic_read(&op->op_refs), >, 0);
    FSC_ASSERTCMP(op->op_state, ==, OPS_RUNNING);
    switch (op->op_flags & OP_TYPE) {
    case OP_POOL:
        // The work item needs its own reference, because the submitter may put its own before the
        // worker runs. If the item was already pending, that earlier queuing holds one and the
        // extra is returned.
        atomic_inc(&op->op_refs);
        if (!queue_work(fscache_op_wq, &op->op_work)) fscache_put_operation(op);
        break;
    // The operation is left to its caller; no work is queued and no reference is taken.
    case OP_CALLER:
        break;
    default:
        pr_err("FS-Cache: Unexpected op type %lx", op->op_flags);
        BUG();
    }
}
EXPORT_SYMBOL(fscache_enqueue_operation);

void fscache_op_complete(fscache_operation* op, bool cancelled) {
    fscache_object* object = op->object;
    FSC_ASSERTCMP(op->op_state, ==, OPS_RUNNING);
    FSC_ASSERTCMP(object->ops_running, >, 0);
    if (op_flag(op, OP_EXCL)) {
        // An exclusive operation runs alone, so the running count can only be its own 1.
        FSC_ASSERTCMP(object->ops_running, ==, 1);
        FSC_ASSERTCMP(object->exclusive_ops, >, 0);
    }
    spin_lock(&object->object_lock);
    op->op_state = cancelled ? OPS_CANCELLED : OPS_DONE;
    if (op_flag(op, OP_EXCL)) object->exclusive_ops--;
    // Only the last running operation starts the queue. The reference is untouched; a separate put
    // releases the operation.
    if (--object->ops_running == 0) fscache_start_operations(object);
    spin_unlock(&object->object_lock);
}
EXPORT_SYMBOL(fscache_op_complete);

void fscache_put_operation(fscache_operation* op) {
    FSC_ASSERTCMP(atomic_read(&op->op_refs), >, 0);
    if (!atomic_dec_and_test(&op->op_refs)) return;
    FSC_ASSERT(op->op_state == OPS_DONE || op->op_state == OPS_CANCELLED);
    op->op_state = OPS_DEAD;
    if (op->release_fn) {
        op->release_fn(op);
        op->release_fn = nullptr;
    }
    fscache_object* object = op->object;
    if (!object) {
        // Never submitted to an object: nothing counted it.
        kfree(op);
        return;
    }
    if (op_flag(op, OP_COUNTS_READ)) atomic_dec(&object->reads_running);
    // Done while the operation still counts in op_count, because the object and its cookie pointer
    // are needed here and the object may be dropped once the count is zero.
    if (op_flag(op, OP_HOLDS_USE)) unuse_cookie(object->cookie);

    // The caller may hold the object's lock already: release later.
    if (!spin_trylock(&object->object_lock)) {
        fscache_cache* cache = object->cache;
        spin_lock(&cache->reap_list_lock);
        // queue_entry can be reused for the reaper's list, since the operation left the object's
        // queue before its last reference went.
        list_add_tail(&op->queue_entry, &cache->reap_list);
        spin_unlock(&cache->reap_list_lock);
        schedule_work(&cache->op_reaper);
        return;
    }
    FSC_ASSERTCMP(object->op_count, >, 0);
    object->op_count--;
    // An object that is not dying does not listen for this event; the bit then stays pending, and
    // the kill state checks the counts for itself.
    if (object->op_count == 0) raise_event(object, EV_ALL_CLEAR);
    spin_unlock(&object->object_lock);
    kfree(op);
}
EXPORT_SYMBOL(fscache_put_operation);
