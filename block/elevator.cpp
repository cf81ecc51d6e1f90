// The I/O scheduler framework: registered scheduler types, the per-queue
// instance with its back-merge hash, insertion positions, the dispatch
// list operations schedulers call, and switching schedulers at run time.
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/bug.h>
#include <ulvek/ctype.h>
#include <ulvek/elevator.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kmod.h>
#include <ulvek/module.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>

#include "blk.h"

namespace {

// Stands between the block layer and the scheduler types: optional hooks of the queue's current
// type are called when present, and a neutral answer is given otherwise. A request comes in
// through __elv_add_request and is either held by the scheduler, counted in nr_sorted and hashed
// by its end sector, or put straight on the dispatch list. The scheduler later moves held requests
// there with elv_dispatch_sort or elv_dispatch_add_tail. elevator_get lends a type for a short
// time, while elevator_alloc takes a module reference that lasts until elevator_release.
// elevator_switch keeps the old instance until its replacement works, so it can go back.
constinit spinlock elv_list_lock = SPINLOCK_UNLOCKED;
LIST_HEAD(elv_list);  // guards: elv_list_lock
// A first byte of 0 means that no scheduler was named at boot. Room for 15 characters and the
// terminator.
char chosen_elevator[16];

// Keeps the top 6 bits of a 32-bit product, so the bucket is 0 to 63: sector 8 gives 0xf1b80008
// and bucket 60. Sectors that differ only above bit 31 share a bucket, so a lookup must still
// compare the full sector.
unsigned rq_hash_key(u64 sector) { return (static_cast<u32>(sector) * 0x9e370001u) >> 26; }

// Call with elv_list_lock held. Once it is dropped, the result stays valid only if a module
// reference was taken under the lock.
iosched_type* elevator_find(const char* name) {
    iosched_type* e;
    list_for_each_entry(e, &elv_list, list) {
        if (!strcmp(e->name, name)) return e;
    }
    return nullptr;
}

module* type_module(const iosched_type* t) { return static_cast<module*>(t->owner); }

// The type with a reference on its module (a module being unloaded is not
// found); the caller drops it with elevator_put.
iosched_type* elevator_get(const char* name, bool try_loading) {
    spin_lock(&elv_list_lock);
    iosched_type* e = elevator_find(name);
    if (!e && try_loading) {
        // Loading a module sleeps, and the module's own elv_register takes this lock, so it must
        // be dropped. The list may have changed by then, hence the second search.
        spin_unlock(&elv_list_lock);
        request_module("%s-iosched", name);
        spin_lock(&elv_list_lock);
        e = elevator_find(name);
    }
    // Taken under the list lock, so the type cannot be unregistered between finding it and pinning
    // its module.
    if (e && !try_module_get(type_module(e))) e = nullptr;
    spin_unlock(&elv_list_lock);
    return e;
}

void elevator_put(iosched_type* t) { module_put(type_module(t)); }

// An elevator keeps its type's module for its whole life.
void elevator_release(kobject* kobj) {
    elevator* e = container_of(kobj, elevator, kobj);
    // Before the kfree, since the type is reached through e.
    elevator_put(e->type);
    kfree(e);
}

long elv_attr_show(kobject* kobj, attribute* attr, char* page) {
    auto* entry = container_of(attr, iosched_attr, attr);
    elevator* e = container_of(kobj, elevator, kobj);
    if (!entry->show) return -EIO;
    // elevator_exit runs the exit hook under the same mutex, so a tunable is not read halfway
    // through the teardown.
    mutex_guard g(&e->sysfs_lock);
    return e->type ? entry->show(e, page) : -ENOENT;
}

long elv_attr_store(kobject* kobj, attribute* attr, const char* page, size_t len) {
    auto* entry = container_of(attr, iosched_attr, attr);
    elevator* e = container_of(kobj, elevator, kobj);
    if (!entry->store) return -EIO;
    mutex_guard g(&e->sysfs_lock);
    return e->type ? entry->store(e, page, len) : -ENOENT;
}

constexpr sysfs_ops elv_sysfs_ops = {.show = elv_attr_show, .store = elv_attr_store};
constexpr kobj_type elv_ktype = {.release = elevator_release, .sysfs_ops = &elv_sysfs_ops};

void elv_rqhash_add(blkdev_queue* q, request* rq) {
    // Hashed by end sector, because a bio that starts there can be appended: a request covering
    // 100 to 107 is found by a bio starting at 108.
    hlist_add_head(&rq->merge_hash_link, &q->scheduler->hash[rq_hash_key(rq_end_sector(rq))]);
    rq->flags |= RQ_HASHED;
}

void elv_rqhash_reposition(blkdev_queue* q, request* rq) {
    // Needed whenever the end sector moves, or the request would stay in the bucket of its old
    // end. Removal does nothing for an unhashed request, so this also adds one that was not hashed
    // before.
    elv_rqhash_del(q, rq);
    elv_rqhash_add(q, rq);
}

request* elv_rqhash_find(blkdev_queue* q, u64 sector) {
    hash_list_head* head = &q->scheduler->hash[rq_hash_key(sector)];
    for (hash_list_link* n = head->first; n;) {
        // Saved first, as the entry may be unlinked below.
        hash_list_link* next = n->next;
        request* rq = container_of(n, request, merge_hash_link);
        BUG_ON(!(rq->flags & RQ_HASHED));
        // Requests that can no longer be merged are not removed when they change but here, when a
        // search comes across them.
        if (unlikely(!rq_mergeable(rq))) {
            hlist_del_init(&rq->merge_hash_link);
            rq->flags &= ~RQ_HASHED;
        } else if (rq_end_sector(rq) == sector) {
            return rq;
        }
        n = next;
    }
    return nullptr;
}

int elevator_setup(char* str) {
    // Longer names are cut to 15 characters.
    strlcpy(chosen_elevator, str, sizeof(chosen_elevator));
    // Tells the boot code that the option was handled.
    return 1;
}
__setup("elevator=", elevator_setup);

// Requests the modules of a named default scheduler that is not built in.
int forced_dispatch_warnings = 10;

}  // namespace

void elv_rqhash_del(blkdev_queue*, request* rq) {
    // The flag makes a second removal harmless, so callers need not know whether the request is
    // hashed.
    if (rq->flags & RQ_HASHED) {
        hlist_del_init(&rq->merge_hash_link);
        rq->flags &= ~RQ_HASHED;
    }
}

int elv_register(iosched_type* e) {
    if (e->icq_size) {
        // The per-process record starts with the generic io_cq, so it can be neither smaller nor
        // less strictly aligned.
        if (WARN_ON(e->icq_size < sizeof(io_cq) || e->icq_align < alignof(io_cq))) return -EINVAL;
        snprintf(e->icq_cache_name, sizeof(e->icq_cache_name), "%s_io_cq", e->name);
        // Made before the type is listed, because a queue may use the type as soon as it can be
        // found.
        e->icq_cache = kmem_cache_create(e->icq_cache_name, e->icq_size, e->icq_align, 0, nullptr);
        if (!e->icq_cache) return -ENOMEM;
    }
    {
        spin_guard g(&elv_list_lock);
        // Checked and added under one hold of the lock, so two types with the same name cannot
        // both get in.
        if (elevator_find(e->name)) {
            // Destroying a cache may sleep, so the spinlock goes first.
            g.unlock();
            if (e->icq_cache) kmem_cache_destroy(e->icq_cache);
            e->icq_cache = nullptr;
            return -EBUSY;
        }
        list_add_tail(&e->list, &elv_list);
    }
    // Affects the log line only; the actual choice is made in elevator_init.
    bool def = !strcmp(e->name, chosen_elevator) || (!*chosen_elevator && !strcmp(e->name, "cfq"));
    pr_info("io scheduler %s registered%s\n", e->name, def ? " (default)" : "");
    return 0;
}

void elv_unregister(iosched_type* e) {
    {
        spin_guard g(&elv_list_lock);
        // Off the list first, so no new user can find the type while its cache is taken down.
        list_del_init(&e->list);
    }
    if (e->icq_cache) {
        // Per-process records may still be waiting to be freed by RCU callbacks; the cache must
        // outlive those callbacks.
        rcu_barrier();
        kmem_cache_destroy(e->icq_cache);
        e->icq_cache = nullptr;
    }
}

// Returns a zeroed elevator with one kobject reference. From then on it must be dropped with
// kobject_put, not kfree, so that the release also gives back the module.
elevator* elevator_alloc(blkdev_queue*, iosched_type* t) {
    auto* e = static_cast<elevator*>(kzalloc(sizeof(elevator), GFP_KERNEL));
    if (!e) return nullptr;
    // The elevator's own reference, given back by its release; the
    // caller's (from elevator_get) stays the caller's.
    __module_get(type_module(t));
    e->type = t;
    kobject_init(&e->kobj, &elv_ktype);
    mutex_init(&e->sysfs_lock);
    return e;
}

int elevator_init(blkdev_queue* q, const char* name) {
    // Already set up: a second call changes nothing and succeeds.
    if (unlikely(q->scheduler)) return 0;
    INIT_LIST_HEAD(&q->dispatch_list);
    q->merge_hint = nullptr;
    q->dispatch_end_sector = 0;
    q->dispatch_boundary = nullptr;
    iosched_type* e = nullptr;
    // Order of choice: the name passed in, the boot option, cfq, then noop. Only an unknown
    // passed-in name is an error; the later steps fall through to the next one.
    if (name) {
        e = elevator_get(name, true);
        if (!e) return -EINVAL;
    }
    if (!e && *chosen_elevator) {
        // Does not try to load a module; load_default_modules does that separately for the boot
        // option.
        e = elevator_get(chosen_elevator, false);
        if (!e) pr_err("I/O scheduler %s not found\n", chosen_elevator);
    }
    if (!e) {
        e = elevator_get("cfq", false);
        if (!e) {
            pr_err("Default I/O scheduler not found. Using noop.\n");
            e = elevator_get("noop", false);
        }
    }
    if (!e) return -EINVAL;
    int err = e->ops.init_queue(q, e);
    // The instance made by init_queue has its own module reference from elevator_alloc, so the
    // borrowed one is returned on success and failure alike.
    elevator_put(e);
    return err;
}

void elevator_exit(elevator* e) {
    {
        // Waits for a tunable being read or written before the scheduler frees its data.
        mutex_guard g(&e->sysfs_lock);
        if (e->type->ops.exit_queue) e->type->ops.exit_queue(e);
    }
    // The memory goes when the last kobject reference does, which may be later if someone else
    // still holds one.
    kobject_put(&e->kobj);
}

int elv_register_queue(blkdev_queue* q) {
    elevator* e = q->scheduler;
    int err = kobject_add(&e->kobj, &q->sysfs_obj, "%s", "iosched");
    if (!err) {
        if (const iosched_attr* attr = e->type->attrs) {
            // Stops at the first file that cannot be created, but does not report it: the
            // scheduler works without its tunables.
            for (; attr->attr.name; attr++)
                if (sysfs_create_file(&e->kobj, &attr->attr)) break;
        }
        // Sent after the files exist, so that a listener can use them at once.
        kobject_uevent(&e->kobj, KOBJ_ADD);
        e->registered = true;
    }
    return err;
}

void elv_unregister_queue(blkdev_queue* q) {
    // A queue without a scheduler has nothing to remove, so callers need not check.
    if (!q || !q->scheduler) return;
    elevator* e = q->scheduler;
    kobject_uevent(&e->kobj, KOBJ_REMOVE);
    kobject_del(&e->kobj);
    e->registered = false;
}

namespace {

int elevator_switch(blkdev_queue* q, iosched_type* new_e) {
    elevator* old = q->scheduler;
    // Read now because elv_unregister_queue clears it, and both the success and failure paths need
    // to know.
    bool registered = old->registered;
    // Keeps requests away from the scheduler while there is none; each way out must end the bypass
    // again.
    blk_queue_bypass_start(q);
    if (registered) elv_unregister_queue(q);
    {
        spin_irq_guard g(q->qlock);
        // Has to happen while the old scheduler is still attached: cfq's exit_icq hook, for one,
        // finds its data through q->scheduler.
        ioc_clear_queue(q);
    }
    q->scheduler = nullptr;
    // On success the hook has put the new instance in q->scheduler.
    int err = new_e->ops.init_queue(q, new_e);
    // Returns the reference taken in __elevator_change; the new instance, if there is one, holds
    // its own.
    elevator_put(new_e);
    if (err) goto fail_init;
    if (registered) {
        err = elv_register_queue(q);
        if (err) goto fail_register;
    }
    // Only now is the old instance destroyed, since up to this point a failure still needs it.
    elevator_exit(old);
    blk_queue_bypass_end(q);
    return 0;
// The new scheduler works but could not be shown in sysfs, so it is torn down before the old one
// is put back.
fail_register:
    elevator_exit(q->scheduler);
fail_init:
    q->scheduler = old;
    // The switch has already failed, so trouble in showing the old scheduler again does not change
    // the error returned.
    if (registered) ignore_result(elv_register_queue(q));
    blk_queue_bypass_end(q);
    return err;
}

int __elevator_change(blkdev_queue* q, const char* name) {
    if (!q->scheduler) return -ENXIO;
    char buf[16];
    // Copied because strim writes into its argument. Trimming also removes the newline that a
    // shell's echo adds, so "noop\n" becomes "noop".
    strlcpy(buf, name, sizeof(buf));
    char* s = strim(buf);
    iosched_type* e = elevator_get(s, true);
    if (!e) {
        pr_err("elevator: type %s not found\n", s);
        return -EINVAL;
    }
    // Already in use: drop the reference from the lookup and leave the running scheduler alone.
    if (!strcmp(s, q->scheduler->type->name)) {
        elevator_put(e);
        return 0;
    }
    // Hands the type reference over; elevator_switch drops it on every path.
    return elevator_switch(q, e);
}

}  // namespace

int elevator_change(blkdev_queue* q, const char* name) {
    // Takes the mutex itself, so it must not be called with q->sysfs_lock held.
    mutex_guard g(&q->sysfs_lock);
    return __elevator_change(q, name);
}

ssize_t elv_iosched_show(blkdev_queue* q, char* page) {
    if (!q->scheduler || !blk_queue_flag(q, QF_STACKABLE)) return sprintf(page, "none\n");
    int len = 0;
    spin_guard g(&elv_list_lock);
    iosched_type* e;
    list_for_each_entry(e, &elv_list, list) {
        // The current type is bracketed: with noop and cfq registered and cfq in use, the line
        // reads "noop [cfq] ".
        len += sprintf(page + len, e == q->scheduler->type ? "[%s] " : "%s ", e->name);
    }
    len += sprintf(page + len, "\n");
    return len;
}

ssize_t elv_iosched_store(blkdev_queue* q, const char* page, size_t count) {
    // Without a scheduler there is nothing to switch, and the write is accepted with no effect.
    if (!q->scheduler) return static_cast<ssize_t>(count);
    int ret = __elevator_change(q, page);
    if (!ret) return static_cast<ssize_t>(count);
    pr_err("elevator: switch to %s failed\n", page);
    return ret;
}

bool elv_rq_merge_ok(request* rq, bio* b) {
    // The general rules come first, so a scheduler's allow_merge hook sees only pairs that could
    // be merged anyway.
    if (!blk_rq_merge_ok(rq, b)) return false;
    elevator* e = rq->owner_queue->scheduler;
    if (e && e->type->ops.allow_merge) return e->type->ops.allow_merge(rq->owner_queue, rq, b);
    return true;
}

int elv_merge(blkdev_queue* q, request** req, bio* b) {
    if (blk_queue_flag(q, QF_NOMERGES)) return ELEVATOR_NO_MERGE;
    // The last merged or added request is tried first, since sequential I/O tends to hit it again.
    // It can match at either end, so blk_try_merge decides the type.
    if (q->merge_hint && elv_rq_merge_ok(q->merge_hint, b)) {
        int ret = blk_try_merge(q->merge_hint, b);
        if (ret != ELEVATOR_NO_MERGE) {
            *req = q->merge_hint;
            return ret;
        }
    }
    // With QF_NOXMERGES only the cheap hint above is tried, not the lookups below.
    if (blk_queue_flag(q, QF_NOXMERGES) || !q->scheduler) return ELEVATOR_NO_MERGE;
    // Looks for a request that ends where the bio starts, which is a back merge.
    request* rq = elv_rqhash_find(q, b->cursor.sector);
    if (rq && elv_rq_merge_ok(rq, b)) {
        *req = rq;
        return ELEVATOR_BACK_MERGE;
    }
    elevator* e = q->scheduler;
    // Front merges are left to the scheduler, which keeps requests sorted by start sector.
    if (e->type->ops.merge) return e->type->ops.merge(q, req, b);
    return ELEVATOR_NO_MERGE;
}

void elv_merged_request(blkdev_queue* q, request* rq, int type) {
    elevator* e = q->scheduler;
    if (e && e->type->ops.merged) e->type->ops.merged(q, rq, type);
    // Only a back merge moves the end sector, which is the hash key.
    if (type == ELEVATOR_BACK_MERGE && e) elv_rqhash_reposition(q, rq);
    q->merge_hint = rq;
}

void elv_merge_requests(blkdev_queue* q, request* rq, request* next) {
    elevator* e = q->scheduler;
    // A request the scheduler does not hold is neither counted in nr_sorted nor known to the hook,
    // so both steps depend on this flag.
    bool next_sorted = next->flags & RQ_SORTED;
    if (next_sorted && e && e->type->ops.merge_requests) e->type->ops.merge_requests(q, rq, next);
    // rq has taken in next and now ends where next ended.
    if (e) elv_rqhash_reposition(q, rq);
    if (next_sorted) {
        elv_rqhash_del(q, next);
        q->nr_sorted--;
    }
    q->merge_hint = rq;
}

void elv_bio_merged(blkdev_queue* q, request* rq, bio* b) {
    elevator* e = q->scheduler;
    if (e && e->type->ops.bio_merged) e->type->ops.bio_merged(q, rq, b);
}

request* elv_former_request(blkdev_queue* q, request* rq) {
    elevator* e = q->scheduler;
    return e && e->type->ops.former_request ? e->type->ops.former_request(q, rq) : nullptr;
}

request* elv_latter_request(blkdev_queue* q, request* rq) {
    elevator* e = q->scheduler;
    return e && e->type->ops.latter_request ? e->type->ops.latter_request(q, rq) : nullptr;
}

int elv_set_request(blkdev_queue* q, request* rq, bio* b, gfp_t gfp) {
    elevator* e = q->scheduler;
    // Without a hook there is nothing to attach, and 0 reports success.
    return e && e->type->ops.set_request ? e->type->ops.set_request(q, rq, b, gfp) : 0;
}

void elv_put_request(blkdev_queue* q, request* rq) {
    elevator* e = q->scheduler;
    if (e && e->type->ops.put_request) e->type->ops.put_request(rq);
}

int elv_may_queue(blkdev_queue* q, int rw) {
    elevator* e = q->scheduler;
    return e && e->type->ops.may_queue ? e->type->ops.may_queue(q, rw) : ELV_MQUEUE_MAY;
}

void elv_drain_elevator(blkdev_queue* q) {
    elevator* e = q->scheduler;
    if (!e) return;
    // The argument 1 forces dispatch, and the hook returns 0 once nothing was moved.
    while (e->type->ops.dispatch(q, 1)) {
    }
    // After a forced drain the count should be 0. A scheduler that holds requests back is reported
    // a limited number of times, to keep the log readable.
    if (q->nr_sorted && forced_dispatch_warnings > 0) {
        forced_dispatch_warnings--;
        pr_err("%s: forced dispatching is broken (nr_sorted=%u), please report this\n", e->type->name, q->nr_sorted);
    }
}

void __elv_add_request(blkdev_queue* q, request* rq, int where) {
    // Counts a request once, marked by the flag, and leaves out those with RQ_PM. The first
    // pending one asks for the device to be resumed if it is suspended or on its way there.
    if (q->pm_device && !(rq->flags & (RQ_PM | RQ_PM_COUNTED))) {
        rq->flags |= RQ_PM_COUNTED;
        if (q->pm_pending++ == 0 && (q->pm_status == RPM_Q_SUSPENDED || q->pm_status == RPM_Q_SUSPENDING))
            pm_request_resume(q->pm_device);
    }
    rq->owner_queue = q;
    // A barrier request of the file system becomes the new reference point for elv_dispatch_sort.
    // A request without scheduler data cannot be sorted, so it is sent to the back of the dispatch
    // list instead.
    if (rq->flags & RQ_SOFTBARRIER) {
        if (rq->type == REQ_TYPE_FS) {
            q->dispatch_end_sector = rq_end_sector(rq);
            q->dispatch_boundary = rq;
        }
    } else if (!(rq->flags & RQ_ELVPRIV) && (where == ELEVATOR_INSERT_SORT || where == ELEVATOR_INSERT_SORT_MERGE)) {
        where = ELEVATOR_INSERT_BACK;
    }
    switch (where) {
    case ELEVATOR_INSERT_REQUEUE:
    case ELEVATOR_INSERT_FRONT:
        // The barrier flag stops elv_dispatch_sort from placing later requests ahead of this one.
        rq->flags |= RQ_SOFTBARRIER;
        list_add(&rq->queue_link, &q->dispatch_list);
        break;
    case ELEVATOR_INSERT_BACK:
        rq->flags |= RQ_SOFTBARRIER;
        // Empties the scheduler first, so everything it held goes to the driver before this
        // request.
        elv_drain_elevator(q);
        list_add_tail(&rq->queue_link, &q->dispatch_list);
        __blk_run_queue(q);
        break;
    case ELEVATOR_INSERT_SORT_MERGE:
        if (!blk_queue_flag(q, QF_NOMERGES)) {
            // Once merged, rq is part of another request and must not be inserted, hence the
            // break.
            if (q->merge_hint && blk_attempt_req_merge(q, q->merge_hint, rq)) break;
            if (!blk_queue_flag(q, QF_NOXMERGES)) {
                bool merged = false;
                request* absorb = rq;
                // Each merge may close a further gap. With requests at 0 to 7 and 8 to 15 queued
                // and rq at 16 to 23, the first lookup for sector 16 finds the second request, and
                // the next lookup, for 8, finds the first.
                while (request* front = elv_rqhash_find(q, absorb->sector)) {
                    if (!blk_attempt_req_merge(q, front, absorb)) break;
                    merged = true;
                    absorb = front;
                }
                // Skips the insertion, because rq now lives inside the request it was merged into.
                if (merged) break;
            }
        }
        [[fallthrough]];
    case ELEVATOR_INSERT_SORT:
        // Schedulers sort by sector, which has a meaning only for file system requests.
        BUG_ON(rq->type != REQ_TYPE_FS);
        rq->flags |= RQ_SORTED;
        q->nr_sorted++;
        // Hashed before the scheduler gets the request, so the hook may dispatch it at once and
        // elv_dispatch_sort or elv_dispatch_add_tail can unhash it.
        if (rq_mergeable(rq)) {
            elv_rqhash_add(q, rq);
            if (!q->merge_hint) q->merge_hint = rq;
        }
        q->scheduler->type->ops.add_request(q, rq);
        break;
    case ELEVATOR_INSERT_FLUSH:
        rq->flags |= RQ_SOFTBARRIER;
        blk_insert_flush(rq);
        break;
    default:
        pr_err("%s: bad insertion point %d\n", "__elv_add_request", where);
        BUG();
    }
}

void elv_add_request(blkdev_queue* q, request* rq, int where) {
    // For callers without the queue lock; those that hold it must call __elv_add_request directly.
    spin_irqsave_guard g(q->qlock);
    __elv_add_request(q, rq, where);
}

void elv_requeue_request(blkdev_queue* q, request* rq) {
    // Takes back the accounting of a request that had been handed to the driver, including the
    // scheduler's own count.
    if ((rq->flags & RQ_STARTED) && rq->type == REQ_TYPE_FS) {
        q->dispatched[rq_is_sync(rq)]--;
        if ((rq->flags & RQ_SORTED) && q->scheduler && q->scheduler->type->ops.deactivate_request)
            q->scheduler->type->ops.deactivate_request(q, rq);
    }
    rq->flags &= ~RQ_STARTED;
    // Uncounted here because the insertion below counts it again; leaving the flag set would keep
    // it from asking for a resume.
    if (rq->flags & RQ_PM_COUNTED) {
        rq->flags &= ~RQ_PM_COUNTED;
        q->pm_pending--;
    }
    __elv_add_request(q, rq, ELEVATOR_INSERT_REQUEUE);
}

void elv_completed_request(blkdev_queue* q, request* rq) {
    if ((rq->flags & RQ_STARTED) && rq->type == REQ_TYPE_FS) {
        // Mirrors elv_requeue_request: a request leaves the in-driver count by one path or the
        // other, by the same synchronicity index.
        q->dispatched[rq_is_sync(rq)]--;
        if ((rq->flags & RQ_SORTED) && q->scheduler && q->scheduler->type->ops.completed_request)
            q->scheduler->type->ops.completed_request(q, rq);
    }
}

void elv_dispatch_add_tail(blkdev_queue* q, request* rq) {
    // Merging into a request on the dispatch list through the hint is no longer wanted, so the
    // hint is dropped.
    if (q->merge_hint == rq) q->merge_hint = nullptr;
    elv_rqhash_del(q, rq);
    q->nr_sorted--;
    // Appending in the scheduler's own order moves the reference point along, so later sorted
    // insertions are placed relative to this request.
    q->dispatch_end_sector = rq_end_sector(rq);
    q->dispatch_boundary = rq;
    list_add_tail(&rq->queue_link, &q->dispatch_list);
}

void elv_dispatch_sort(blkdev_queue* q, request* rq) {
    if (q->merge_hint == rq) q->merge_hint = nullptr;
    elv_rqhash_del(q, rq);
    q->nr_sorted--;
    u64 boundary = q->dispatch_end_sector;
    list_link* entry;
    // Walks back from the tail to the entry that rq should follow. If none stops the walk, entry
    // ends at the list head and rq goes first.
    for (entry = q->dispatch_list.prev; entry != &q->dispatch_list; entry = entry->prev) {
        request* pos = list_entry(entry, request, queue_link);
        // rq does not pass requests of another kind or direction, nor started ones and barriers.
        if ((rq->flags & OP_DISCARD) != (pos->flags & OP_DISCARD)) break;
        if (rq_data_dir(rq) != rq_data_dir(pos)) break;
        if (pos->flags & (RQ_STARTED | RQ_SOFTBARRIER)) break;
        // One sweep upwards from the boundary, then the lower sectors. With boundary 100 and the
        // list 120, 150, 20, sector 130 passes 20 and 150 and lands after 120, while sector 10
        // passes 20, stops at 150 and lands between them.
        if (rq->sector >= boundary) {
            if (pos->sector < boundary) continue;
        } else {
            if (pos->sector >= boundary) break;
        }
        if (rq->sector >= pos->sector) break;
    }
    list_add(&rq->queue_link, entry);
}

void elv_rb_add(rb_root* root, request* rq) {
    rb_node** p = &root->top_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        request* r = container_of(parent, request, sort_node);
        // Equal start sectors go to the right, so requests for the same place keep their order of
        // arrival.
        p = rq->sector < r->sector ? &parent->left : &parent->right;
    }
    rb_link_node(&rq->sort_node, parent, p);
    rb_insert_color(&rq->sort_node, root);
}

void elv_rb_del(rb_root* root, request* rq) {
    // Catches a second removal, which would corrupt the tree; clearing the node below is what
    // makes this check work.
    BUG_ON(RB_EMPTY_NODE(&rq->sort_node));
    rb_erase(&rq->sort_node, root);
    RB_CLEAR_NODE(&rq->sort_node);
}

request* elv_rb_find(rb_root* root, sector_t sector) {
    rb_node* n = root->top_node;
    while (n) {
        request* rq = container_of(n, request, sort_node);
        // Matches the start sector exactly; a sector inside a request is not found.
        if (sector < rq->sector)
            n = n->left;
        else if (sector > rq->sector)
            n = n->right;
        else
            return rq;
    }
    return nullptr;
}

request* elv_rb_former_request(blkdev_queue*, request* rq) {
    // The neighbour in sector order, or null at the low end of the tree. rq must be in the tree.
    rb_node* p = rb_prev(&rq->sort_node);
    return p ? container_of(p, request, sort_node) : nullptr;
}

request* elv_rb_latter_request(blkdev_queue*, request* rq) {
    rb_node* n = rb_next(&rq->sort_node);
    return n ? container_of(n, request, sort_node) : nullptr;
}

// The default scheduler is built in: no module to load unless "elevator="
// names one that is not.
void load_default_modules() {
    // Nothing was named at boot, so there is nothing to load.
    if (!*chosen_elevator) return;
    {
        spin_guard g(&elv_list_lock);
        // The lock is held only for this lookup, since loading a module below may sleep.
        if (elevator_find(chosen_elevator)) return;
    }
    request_module("%s-iosched", chosen_elevator);
}
