// What the cache core's files share.
#pragma once

#include <asm/bitops.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fscache-cache.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/rwsem.h>
#include <ulvek/slab.h>

// Ties the cache core together with its shared globals, the calls that cross between its sources
// and a few inline helpers. An event goes from raise_event to fscache_enqueue_object, and the work
// queue then runs fscache_object_work_func on the object. Operations enter through the two submit
// calls, may wait on the object's queue, and are started by fscache_start_operations. The
// assertion macros check the counts and states that these paths share.
struct kmem_cache;

extern "C" {
extern unsigned fscache_defer_lookup;
extern unsigned fscache_defer_create;
extern unsigned fscache_debug;
}

namespace fscache {

extern rw_semaphore fscache_addremove_sem;
extern list_link fscache_cache_list;
extern list_link fscache_netfs_list;
extern kmem_cache* fscache_cookie_jar;
extern kobject* fscache_root;
extern workqueue* fscache_object_wq;
extern workqueue* fscache_op_wq;
extern atomic_t fscache_object_debug_id;

// Consistency checks: the cache's messages, then a kernel bug at the
// check's own line.
void assert_failed(const char* cmp, unsigned long x, unsigned long y);
#define FSC_ASSERT(c)                                  \
    do {                                               \
        if (unlikely(!(c))) {                          \
            ::fscache::assert_failed(nullptr, 0, 0);   \
            BUG();                                     \
        }                                              \
    } while (0)
// Each operand is evaluated once, and the copy is both compared and printed, so the message shows
// the values that failed. With n at 0, FSC_ASSERTCMP(n, >, 0) logs "FS-Cache: 0 > 0 is false" and
// then stops at BUG().
#define FSC_ASSERTCMP(x, op, y)                                                                  \
    do {                                                                                         \
        auto __x = (x);                                                                          \
        auto __y = (y);                                                                          \
        if (unlikely(!(__x op __y)))                                                             \
        {                                                                                        \
            ::fscache::assert_failed(KERN_ERR "FS-Cache: %lx " #op " %lx is false\n", (unsigned long)__x, \
                                     (unsigned long)__y);                                        \
            BUG();                                                                               \
        }                                                                                        \
    } while (0)

// Raising an event: whoever sets the bit queues the object if it listens.
static inline void raise_event(fscache_object* object, unsigned event) {
    // An event that is already pending queues nothing more. One outside listen_mask stays in
    // pending_events, where the dispatcher finds it once it listens for that event.
    if (!test_and_set_bit(event, &object->pending_events) && (object->listen_mask & (1u << event)))
        fscache_enqueue_object(object);
}

// A use of the cookie: the holder may call into the network object.
static inline void use_cookie(fscache_cookie* c) { atomic_inc(&c->active_users); }
// Fails once active_users has fallen to zero, so a cookie whose last use is gone cannot be brought
// back into use. Each success needs a matching unuse_cookie.
static inline bool use_cookie_if_live(fscache_cookie* c) { return atomic_inc_not_zero(&c->active_users); }
void unuse_cookie(fscache_cookie* c);

void __fscache_cookie_put(fscache_cookie* cookie);
// Drops one reference; the last frees the cookie and so on up the tree.
static inline void cookie_ref_put(fscache_cookie* c) {
    if (atomic_dec_and_test(&c->ref_count)) __fscache_cookie_put(c);
}
void fscache_cookie_init_once(void* data);
int fscache_acquire_non_index_cookie(fscache_cookie* cookie);

fscache_cache* fscache_select_cache_for_object(fscache_cookie* parent);
int fscache_alloc_object(fscache_cache* cache, fscache_cookie* cookie);

void fscache_operation_init(fscache_operation* op, fscache_operation_processor_t run,
                    fscache_operation_processor_t release);
// Returns 0 or -EIO. After -EIO the operation is in no queue and counted nowhere, so the submitter
// still has to free it.
int fscache_submit_exclusive_op(fscache_object* object, fscache_operation* op);
int fscache_submit_op(fscache_object* object, fscache_operation* op);
// Call with the object's object_lock held; it edits the queue and the counts without locking.
void fscache_start_operations(fscache_object* object);
// Returns 0 if the operation was still queued and is now cancelled, or -EBUSY if it had already
// left the queue.
int fscache_cancel_op(fscache_operation* op, void (*do_cancel)(fscache_operation*));
void fscache_cancel_all_ops(fscache_object* object);
void fscache_operation_gc(work_item* work);
int fscache_wait_for_deferred_lookup(fscache_cookie* cookie);
int fscache_wait_for_operation_activation(fscache_object* object, fscache_operation* op,
                                  void (*do_cancel)(fscache_operation*));
void fscache_invalidate_writes(fscache_cookie* cookie);

// The states themselves are local to object.cpp; these two pointers let fscache_object_init start
// an object without seeing the tables.
extern const fscache_state* const init_state;      // WAIT_FOR_INIT
extern const fscache_transition* const init_oob;
void fscache_object_work_func(work_item* work);

static inline bool cookie_bit(const fscache_cookie* c, unsigned bit) { return (c->cookie_flags >> bit) & 1; }
static inline bool object_flag(const fscache_object* o, unsigned bit) { return (o->object_flags >> bit) & 1; }
static inline void clear_bit_and_wake(unsigned bit, unsigned long* word) {
    clear_bit(bit, word);
    // wake_up_bit checks for sleepers without a barrier of its own. The cleared bit must be
    // visible first, or a task about to sleep could be missed.
    smp_mb__after_atomic();
    wake_up_bit(word, bit);
}
static inline fscache_object* first_backer(fscache_cookie* c) {
    // The list must not be empty: hlist_entry only subtracts an offset, so a null first would not
    // reliably come back as null.
    return hlist_entry(c->backers.first, fscache_object, cookie_entry);
}

}  // namespace fscache
