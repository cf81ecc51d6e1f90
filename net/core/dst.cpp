// Destination cache entries: allocation, release and destruction, the
// garbage lists of dead entries still referenced with their backing-off
// collector, copy-on-write metrics and the reaction to devices going away.
#include <net/dst.h>
#include <ulvek/bug.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/mutex.h>
#include <ulvek/netdevice.h>
#include <ulvek/notifier.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>
#include <ulvek/workqueue.h>

#include <net/net_namespace.h>

// Entries begin in dst_alloc and end in dst_destroy, which they reach by two routes. One flagged
// DST_NOCACHE gets there from its last dst_release through an RCU callback; one handed to
// __dst_free waits on dst_garbage.list until the delayed work finds it unreferenced. The work
// moves what is still referenced to dst_busy_list, and the device notifier walks both lists. Where
// both locks are needed, dst_gc_mutex is taken before dst_garbage_lock.
constinit const u32 dst_default_metrics[RTAX_MAX] = {};

namespace {

// Delays in jiffies: a productive pass is followed by another after a tenth of a second, a poor
// one adds a step that itself grows by half a second, and the sum is capped at two minutes.
constexpr unsigned long DST_GC_MIN = HZ / 10;
constexpr unsigned long DST_GC_INC = HZ / 2;
constexpr unsigned long DST_GC_MAX = 120 * HZ;

// guards: the new-garbage list and the collector's timing (bottom halves off)
constinit spinlock dst_garbage_lock = SPINLOCK_UNLOCKED;
struct dst_garbage_state {
    dst* list;
    unsigned long timer_inc;  // the maximum: the collector is idle
    // A relative delay handed to the scheduling calls, not a point in time.
    unsigned long timer_expires;
};
// Starting with timer_inc at its maximum makes the first __dst_free take the branch that schedules
// the collector.
constinit dst_garbage_state dst_garbage = {nullptr, DST_GC_MAX, 0};

constinit DEFINE_MUTEX(dst_gc_mutex);  // guards: dst_busy_list and the walks
// Entries still referenced after the last pass, plus those the device notifier moved over. During
// a pass it is null while the entries sit in local chains, so it may be read only under the mutex.
constinit dst* dst_busy_list = nullptr;

void dst_gc_task(work_item* work);
constinit delayed_work dst_gc_work = {};
constinit bool dst_gc_work_ready = false;

// Sets up the work item once, for whichever comes first: the initcall or a __dst_free that has to
// schedule it.
void dst_gc_prepare() {
    if (!dst_gc_work_ready) {
        INIT_DELAYED_WORK(&dst_gc_work, dst_gc_task);
        dst_gc_work_ready = true;
    }
}

// A dead entry sends nothing: its device is gone or down.
void dst_kill(dst* entry) {
    // With the device up, holders of a reference go on using the old handlers and the obsolete
    // mark is all that changes.
    if (!entry->dev || !(entry->dev->flags & IFF_UP)) {
        entry->input = dst_discard;
        entry->output = dst_discard_sk;
    }
    entry->obsolete = DST_OBSOLETE_DEAD;
}

// Walks a chain of dead entries: the referenced ones are kept (linked onto
// *kept), the others destroyed with their children.
void dst_walk_garbage(dst* head, dst** kept, unsigned* delayed, unsigned* work_performed) {
    dst* next;
    for (dst* entry = head; entry; entry = next) {
        // Read before the entry is relinked or freed, as either one loses the rest of the chain.
        next = entry->next;
        cond_resched();
        if (atomic_read(&entry->__refcnt)) {
            entry->next = *kept;
            *kept = entry;
            (*delayed)++;
            continue;
        }
        (*work_performed)++;
        dst* child = dst_destroy(entry);
        if (child) {
            // A referenced child stays on the lists; an unreferenced one
            // was destroyed with its parent.
            if (child->obsolete <= 0) dst_kill(child);
            // The child goes in front of the remaining chain, so the next turn treats it like any
            // other entry: kept while referenced, destroyed if its last reference has gone
            // meanwhile.
            child->next = next;
            next = child;
        }
    }
}

// Takes the whole busy list, then alternates between walking a chain and fetching garbage that
// arrived during the walk, until none is left. Entries already kept are not walked again in the
// same pass.
void dst_gc_task(work_item*) {
    unsigned delayed = 0, work_performed = 0;
    dst* kept = nullptr;
    mutex_lock(&dst_gc_mutex);
    dst* head = dst_busy_list;
    dst_busy_list = nullptr;
    for (;;) {
        dst_walk_garbage(head, &kept, &delayed, &work_performed);
        spin_lock_bh(&dst_garbage_lock);
        head = dst_garbage.list;
        dst_garbage.list = nullptr;
        // An entry added before this check is walked here; one added after it finds timer_inc
        // already updated. Dropping the lock in between could leave an entry queued with no run
        // scheduled.
        if (!head) break;  // the lock stays held for the scheduling below
        spin_unlock_bh(&dst_garbage_lock);
    }
    dst_busy_list = kept;
    // With nothing kept there is no reason to run again, so no work is scheduled and the next
    // __dst_free starts the collector.
    if (!kept) {
        dst_garbage.timer_inc = DST_GC_MAX;
    } else {
        // With 50 entries kept, destroying 5 or fewer counts as poor and backs off, while 6 resets
        // the delay. Starting from HZ/10 and a step of HZ/2, poor passes wait 0.6, 1.6 and then
        // 3.1 seconds.
        if (work_performed <= delayed / 10) {
            dst_garbage.timer_expires += dst_garbage.timer_inc;
            if (dst_garbage.timer_expires > DST_GC_MAX) dst_garbage.timer_expires = DST_GC_MAX;
            dst_garbage.timer_inc += DST_GC_INC;
        } else {
            dst_garbage.timer_inc = DST_GC_INC;
            dst_garbage.timer_expires = DST_GC_MIN;
        }
        unsigned long expires = dst_garbage.timer_expires;
        // Long waits need no precision, and rounding to a whole second lets this timer fire
        // together with others.
        if (expires > 4 * HZ) expires = round_jiffies_relative(expires);
        schedule_delayed_work(&dst_gc_work, expires);
    }
    spin_unlock_bh(&dst_garbage_lock);
    mutex_unlock(&dst_gc_mutex);
}

// Runs after a grace period. A child that comes back is still referenced elsewhere, so it joins
// the garbage list instead of being lost.
void dst_destroy_rcu(rcu_callback* head) {
    dst* entry = container_of(head, dst, rcu_head);
    entry = dst_destroy(entry);
    if (entry) __dst_free(entry);
}

void dst_ifdown(dst* entry, net_device* dev, int unregister) {
    if (entry->ops->ifdown) entry->ops->ifdown(entry, dev, unregister);
    // The family's hook above runs even for entries on other devices; only the steps below are
    // limited to entries on dev.
    if (dev != entry->dev) return;
    if (!unregister) {
        entry->input = dst_discard;
        entry->output = dst_discard_sk;
    } else {
        // The entry outlives its device on the loopback device.
        net_device* lo = dev_net(dev)->loopback_dev;
        entry->dev = lo;
        // The entry's counted reference moves from dev to the loopback device, which lets the
        // unregistering device's count fall although the entry lives on.
        dev_hold(lo);
        dev_put(dev);
    }
}

int dst_dev_event(notifier*, unsigned long event, void* ptr) {
    if (event != NETDEV_DOWN && event != NETDEV_UNREGISTER_FINAL) return NOTIFY_DONE;
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    int unregistering = event == NETDEV_UNREGISTER_FINAL;
    // Keeps the collector out, so that no entry is hidden in one of its local chains while the
    // lists are walked.
    mutex_lock(&dst_gc_mutex);
    dst* last = nullptr;
    for (dst* entry = dst_busy_list; entry; entry = entry->next) {
        last = entry;
        dst_ifdown(entry, dev, unregistering);
    }
    spin_lock_bh(&dst_garbage_lock);
    dst* fresh = dst_garbage.list;
    // Detaching the new garbage and appending it to the busy list lets dst_ifdown run on it
    // without the spinlock held. The collector will find it there.
    dst_garbage.list = nullptr;
    spin_unlock_bh(&dst_garbage_lock);
    if (last)
        last->next = fresh;
    else
        dst_busy_list = fresh;
    for (dst* entry = fresh; entry; entry = entry->next) dst_ifdown(entry, dev, unregistering);
    mutex_unlock(&dst_gc_mutex);
    return NOTIFY_DONE;
}

// The negative priority runs this callback after those registered with the default of 0.
constinit notifier dst_dev_notifier = {dst_dev_event, nullptr, -10};

int dst_init() {
    dst_gc_prepare();
    return register_netdevice_notifier(&dst_dev_notifier);
}

}  // namespace

// After the device core (subsys level, linked before this file's level).
fs_initcall(dst_init);

int dst_discard(skbuff* skb) {
    kfree_skb(skb);
    return 0;
}

int dst_discard_sk(sock*, skbuff* skb) {
    kfree_skb(skb);
    return 0;
}

// Returns null when the family's gc refuses or memory runs out. The entry holds a reference on
// dev, if given, and starts with the discard handlers until the caller installs real ones.
void* dst_alloc(dst_ops* ops, net_device* dev, int initial_ref, int initial_obsolete, unsigned short flags) {
    if (ops->gc && percpu_counter_read_positive(&ops->pcpuc_entries) > ops->gc_thresh) {
        if (ops->gc(ops)) return nullptr;
    }
    auto* entry = static_cast<dst*>(kmem_cache_alloc(ops->kmem_cachep, GFP_ATOMIC));
    if (!entry) return nullptr;
    // The allocation is not zeroed, so the fields are set one by one.
    entry->child = nullptr;
    entry->dev = dev;
    if (dev) dev_hold(dev);
    entry->ops = ops;
    // All new entries share the one table, marked read-only; a writer gets its own copy first, as
    // in dst_cow_metrics_generic.
    dst_init_metrics(entry, dst_default_metrics, true);
    entry->expires = 0;
    entry->path = entry;
    entry->from = nullptr;
    entry->xfrm = nullptr;
    entry->input = dst_discard;
    entry->output = dst_discard_sk;
    entry->error = 0;
    entry->obsolete = static_cast<s16>(initial_obsolete);
    entry->header_len = 0;
    entry->trailer_len = 0;
    atomic_set(&entry->__refcnt, initial_ref);
    entry->__use = 0;
    entry->lastuse = jiffies;
    entry->flags = flags;
    entry->pending_confirm = 0;
    entry->next = nullptr;
    // dst_destroy tests the same flag before decrementing, so it must not change during the
    // entry's life or the count drifts.
    if (!(flags & DST_NOCOUNT)) {
        local_bh_disable();
        percpu_counter_inc(&ops->pcpuc_entries);
        local_bh_enable();
    }
    return entry;
}
EXPORT_SYMBOL(dst_alloc);

void __dst_free(dst* entry) {
    spin_lock_bh(&dst_garbage_lock);
    dst_kill(entry);
    entry->next = dst_garbage.list;
    dst_garbage.list = entry;
    // When timer_inc equals DST_GC_INC, a run within HZ/10 is already due or a running pass will
    // still see this entry. A larger value means idle or backing off, so the run is pulled
    // forward.
    if (dst_garbage.timer_inc > DST_GC_INC) {
        dst_garbage.timer_inc = DST_GC_INC;
        dst_garbage.timer_expires = DST_GC_MIN;
        dst_gc_prepare();
        mod_delayed_work(system_wq, &dst_gc_work, dst_garbage.timer_expires);
    }
    spin_unlock_bh(&dst_garbage_lock);
}
EXPORT_SYMBOL(__dst_free);

// Frees the entry and then, in a loop instead of recursion, each DST_NOHASH child whose last
// reference was the parent's. A non-null result is a child still referenced elsewhere, which the
// caller must put on a garbage list.
dst* dst_destroy(dst* entry) {
    for (;;) {
        dst* child = entry->child;
        if (!(entry->flags & DST_NOCOUNT)) {
            local_bh_disable();
            percpu_counter_dec(&entry->ops->pcpuc_entries);
            local_bh_enable();
        }
        // The family's hook comes first, while the entry still has its device reference and its
        // memory.
        if (entry->ops->destroy) entry->ops->destroy(entry);
        if (entry->dev) dev_put(entry->dev);
        kmem_cache_free(entry->ops->kmem_cachep, entry);
        if (!child) return nullptr;
        bool last = atomic_dec_and_test(&child->__refcnt);
        if (!(child->flags & DST_NOHASH)) return nullptr;  // still in its family's cache
        if (!last) return child;
        entry = child;
    }
}
EXPORT_SYMBOL(dst_destroy);

void dst_release(dst* entry) {
    if (!entry) return;
    int newrefcnt = atomic_dec_return(&entry->__refcnt);
    WARN_ON_AT(newrefcnt < 0, "net/core/dst", 287);
    if (!newrefcnt && (entry->flags & DST_NOCACHE)) call_rcu(&entry->rcu_head, dst_destroy_rcu);
}
EXPORT_SYMBOL(dst_release);

// Returns the writable metrics now in place, or null if memory ran out or the word was changed to
// another read-only table. The low bits of the word carry flags, so they are masked off to get the
// pointer.
u32* dst_cow_metrics_generic(dst* entry, unsigned long old) {
    auto* p = static_cast<u32*>(kmalloc(sizeof(u32) * RTAX_MAX, GFP_ATOMIC));
    if (!p) return nullptr;
    memcpy(p, reinterpret_cast<const u32*>(old & ~DST_METRICS_FLAGS), sizeof(u32) * RTAX_MAX);
    unsigned long desired = reinterpret_cast<unsigned long>(p);
    // The copy is published only if the word is still old. The loser of a race frees its copy and
    // uses the winner's.
    unsigned long prev = cmpxchg(&entry->_metrics, old, desired);
    if (prev != old) {
        // Another CPU installed its own copy first.
        kfree(p);
        p = reinterpret_cast<u32*>(prev & ~DST_METRICS_FLAGS);
        if (prev & DST_METRICS_READ_ONLY) p = nullptr;
    }
    return p;
}
EXPORT_SYMBOL(dst_cow_metrics_generic);

void __dst_destroy_metrics_generic(dst* entry, unsigned long old) {
    unsigned long desired = reinterpret_cast<unsigned long>(dst_default_metrics) | DST_METRICS_READ_ONLY;
    // Only the caller whose exchange succeeds frees the table, so two callers passing the same old
    // value cannot both free it.
    if (cmpxchg(&entry->_metrics, old, desired) == old) kfree(reinterpret_cast<u32*>(old & ~DST_METRICS_FLAGS));
}
EXPORT_SYMBOL(__dst_destroy_metrics_generic);

void dst_gc_state(unsigned long* expires, unsigned long* inc) {
    spin_lock_bh(&dst_garbage_lock);
    *expires = dst_garbage.timer_expires;
    *inc = dst_garbage.timer_inc;
    spin_unlock_bh(&dst_garbage_lock);
}
