// The neighbour cache: entries in per-table hash tables that grow with
// them, the reachability state machine with its timers and probes, the
// queue of packets waiting for resolution, the output paths, forced and
// periodic collection, proxy entries with their delayed answers, device
// flushes and the tables' start-up and tear-down.
#include <net/dst.h>
#include <net/neighbour.h>
#include <net/netevent.h>
#include <net/rtnetlink.h>
#include <ulvek/bug.h>
#include <ulvek/byteorder.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/interrupt.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

#include "neighbour_internal.h"

// Indexed by the number passed to neigh_table_init. A slot is null until its table is ready and
// again from the start of neigh_table_clear.
constinit neigh_table* neigh_tables[NEIGH_NR_TABLES] = {};

namespace {

constexpr int PNEIGH_BUCKETS = PNEIGH_HASHMASK + 1;

void neigh_timer_handler(unsigned long arg);

// ---- Parameter sets ----

void neigh_parms_put(neigh_parms* parms) {
    if (atomic_dec_and_test(&parms->refcnt)) kfree(parms);
}

// Drops, after a grace period, the reference that neigh_parms_release gave up. Entries that still
// use the set keep it allocated through their own references.
void neigh_rcu_free_parms(rcu_callback* head) { neigh_parms_put(container_of(head, neigh_parms, rcu_head)); }

// ---- Hash tables ----

size_t buckets_size(unsigned shift) { return (size_t{1} << shift) * sizeof(neighbour*); }

// Allocates with GFP_ATOMIC because neigh_hash_grow calls it under the table's write lock. shift
// must be between 1 and 31, since bucket_of shifts a 32-bit value by 32 - shift.
neigh_hash_table* neigh_hash_alloc(unsigned shift) {
    auto* ret = static_cast<neigh_hash_table*>(kmalloc(sizeof(neigh_hash_table), GFP_ATOMIC));
    if (!ret) return nullptr;
    size_t size = buckets_size(shift);
    neighbour** buckets;
    // neigh_hash_free_rcu repeats this test to pick the matching free, so the two must agree. With
    // 8-byte pointers and 4096-byte pages, shift 9 gives exactly 4096 bytes and still uses
    // kzalloc; shift 10 takes whole pages.
    if (size <= PAGE_SIZE)
        buckets = static_cast<neighbour**>(kzalloc(size, GFP_ATOMIC));
    else
        buckets = reinterpret_cast<neighbour**>(__get_free_pages(GFP_ATOMIC | __GFP_ZERO, get_order(size)));
    if (!buckets) {
        kfree(ret);
        return nullptr;
    }
    ret->hash_buckets = buckets;
    ret->hash_shift = shift;
    get_random_bytes(ret->hash_rnd, sizeof(ret->hash_rnd));
    // Makes each random key odd, so none can be zero.
    for (u32& r : ret->hash_rnd) r |= 1;
    return ret;
}

void neigh_hash_free_rcu(rcu_callback* head) {
    auto* nht = container_of(head, neigh_hash_table, rcu);
    size_t size = buckets_size(nht->hash_shift);
    if (size <= PAGE_SIZE)
        kfree(nht->hash_buckets);
    else
        free_pages(reinterpret_cast<unsigned long>(nht->hash_buckets), get_order(size));
    kfree(nht);
}

u32 bucket_of(const neigh_table* tbl, const neigh_hash_table* nht, const void* pkey, const net_device* dev) {
    // Keeps the top bits: with hash_shift 3 the hash is shifted right by 29, which leaves 0 to 7.
    // A bucket number is valid for this nht only, as another table has other random keys.
    return tbl->hash(pkey, dev, nht->hash_rnd) >> (32 - nht->hash_shift);
}

// Table write lock held.
neigh_hash_table* neigh_hash_grow(neigh_table* tbl, unsigned new_shift) {
    NEIGH_CACHE_STAT_INC(tbl, hash_grows);
    neigh_hash_table* old = tbl->nht;
    neigh_hash_table* nht = neigh_hash_alloc(new_shift);
    // A failed allocation is no error. The old table stays in use with longer chains, and a later
    // creation tries again.
    if (!nht) return old;
    for (u32 i = 0; i < (1u << old->hash_shift); i++) {
        neighbour* next;
        for (neighbour* n = old->hash_buckets[i]; n; n = next) {
            u32 hash = bucket_of(tbl, nht, n->primary_key, n->dev);
            // Read before n->next is pointed into the new chain; the rest of the old chain would
            // be lost otherwise.
            next = n->next;
            n->next = nht->hash_buckets[hash];
            rcu_assign_pointer(nht->hash_buckets[hash], n);
        }
    }
    // Published once its chains are complete. Readers may still be using the old bucket array, so
    // that is freed after a grace period; the entries themselves have moved and are not freed with
    // it.
    rcu_assign_pointer(tbl->nht, nht);
    call_rcu(&old->rcu, neigh_hash_free_rcu);
    return nht;
}

// ---- Timers ----

void neigh_add_timer(neighbour* n, unsigned long when) {
    // A pending timer owns one reference, given back by neigh_del_timer or by the handler. A
    // nonzero mod_timer means the timer was pending already, so its one firing would now have two
    // references to its name.
    neigh_hold(n);
    if (mod_timer(&n->timer, when)) {
        pr_warn("NEIGH: BUG, double timer add, state is %x\n", n->nud_state);
        dump_stack();
    }
}

int neigh_del_timer(neighbour* n) {
    // Goes by the current nud_state, so call it before changing the state. If the handler has
    // already started, del_timer returns 0 and the handler drops the reference itself.
    if ((n->nud_state & NUD_IN_TIMER) && del_timer(&n->timer)) {
        neigh_release(n);
        return 1;
    }
    return 0;
}

unsigned neigh_max_probes(const neighbour* n) {
    const neigh_parms* p = n->parms;
    int probes = neigh_var(p, NEIGH_VAR_UCAST_PROBES) + neigh_var(p, NEIGH_VAR_APP_PROBES);
    // An entry in NUD_PROBE is being rechecked, so the multicast probes are left out. With 3
    // unicast, 0 app and 3 multicast probes the limit is 3 in NUD_PROBE and 6 in NUD_INCOMPLETE.
    if (!(n->nud_state & NUD_PROBE)) probes += neigh_var(p, NEIGH_VAR_MCAST_PROBES);
    return static_cast<unsigned>(probes);
}

// Entry lock held (write); released here.
void neigh_probe(neighbour* n) {
    skbuff* skb = skb_peek_tail(&n->arp_queue);
    // solicit gets a copy of the newest waiting packet, because the queued one may be sent or
    // freed as soon as the lock is dropped.
    if (skb) skb = skb_copy(skb, GFP_ATOMIC);
    write_unlock(&n->lock);
    if (n->ops->solicit) n->ops->solicit(n, skb);
    // Counted even without a solicit operation, so that the timer still reaches its limit.
    atomic_inc(&n->probes);
    if (skb) kfree_skb(skb);
}

// Entry lock held (write): it protects the queue here, not the queue's own lock. The byte count is
// reset along with it, because __neigh_event_send measures its limit against that count.
void purge_pending(neighbour* n) {
    skbuff* skb;
    while ((skb = __skb_dequeue(&n->arp_queue))) kfree_skb(skb);
    n->arp_queue_len_bytes = 0;
}

// Resolution failed: every pending packet goes to the protocol's error
// report. Entry lock held (write).
void neigh_invalidate(neighbour* n) {
    NEIGH_CACHE_STAT_INC(n->tbl, res_failed);
    n->updated = jiffies;
    skbuff* skb;
    // The lock is dropped around error_report, so an update may change the state meanwhile. It is
    // tested again for each packet, and what remains afterwards is dropped without a report.
    while (n->nud_state == NUD_FAILED && (skb = __skb_dequeue(&n->arp_queue))) {
        write_unlock(&n->lock);
        n->ops->error_report(n, skb);
        write_lock(&n->lock);
    }
    purge_pending(n);
}

// n->output carries the state over to the send path: a connected entry uses ops->connected_output,
// a suspect one ops->output. It has to be switched together with nud_state, under the entry's
// write lock.
void neigh_suspect(neighbour* n) { n->output = n->ops->output; }
void neigh_connect(neighbour* n) { n->output = n->ops->connected_output; }

void neigh_update_notify(neighbour* n) {
    call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
    __neigh_notify(n, RTM_NEWNEIGH, 0);
}

void neigh_update_hhs(neighbour* n) {
    const header_ops* ops = n->dev->header_ops_;
    if (!ops || !ops->cache_update) return;
    hh_cache* hh = &n->hh;
    // A length of 0 means no header is cached yet. neigh_resolve_output will build it from the
    // address current then, so there is nothing to correct.
    if (hh->hh_len) {
        write_seqlock(&hh->hh_lock);
        ops->cache_update(hh, n->dev, n->ha);
        write_sequnlock(&hh->hh_lock);
    }
}

// Runs on the reference its timer was armed with and drops it at the end. REACHABLE stays while
// the confirmation is fresh, else becomes DELAY if used lately or STALE if not. DELAY returns to
// REACHABLE when confirmed, else becomes PROBE. PROBE and INCOMPLETE send a probe per run until
// the limit, then fail.
void neigh_timer_handler(unsigned long arg) {
    auto* n = reinterpret_cast<neighbour*>(arg);
    bool notify = false;
    write_lock(&n->lock);
    u8 state = n->nud_state;
    unsigned long now = jiffies;
    unsigned long next = now + HZ;
    const neigh_parms* p = n->parms;
    // The state changed while this handler was already on its way, too late for neigh_del_timer to
    // stop it. Only the timer's reference is left to give back.
    if (!(state & NUD_IN_TIMER)) {
        write_unlock(&n->lock);
        neigh_release(n);
        return;
    }
    unsigned long delay = static_cast<unsigned long>(neigh_var(p, NEIGH_VAR_DELAY_PROBE_TIME));
    if (state & NUD_REACHABLE) {
        // confirmed may have moved since the timer was set. With confirmed 1000 and reachable_time
        // 500, a run at 1400 changes nothing and asks for 1500; a run at 1501 goes on to look at
        // the last use.
        if (time_before_eq(now, n->confirmed + p->reachable_time)) {
            next = n->confirmed + p->reachable_time;
        } else if (time_before_eq(now, n->used + delay)) {
            n->nud_state = NUD_DELAY;
            n->updated = now;
            neigh_suspect(n);
            next = now + delay;
        } else {
            n->nud_state = NUD_STALE;
            n->updated = now;
            neigh_suspect(n);
            notify = true;
        }
    } else if (state & NUD_DELAY) {
        if (time_before_eq(now, n->confirmed + delay)) {
            n->nud_state = NUD_REACHABLE;
            n->updated = now;
            neigh_connect(n);
            notify = true;
            next = n->confirmed + p->reachable_time;
        } else {
            n->nud_state = NUD_PROBE;
            n->updated = now;
            // Counts this round of probes from zero, whatever an earlier resolution left behind.
            atomic_set(&n->probes, 0);
            next = now + neigh_var(p, NEIGH_VAR_RETRANS_TIME);
        }
    } else {
        // INCOMPLETE or PROBE
        next = now + neigh_var(p, NEIGH_VAR_RETRANS_TIME);
    }
    // Looks at the state as just changed, so an entry that entered NUD_PROBE above normally gets
    // its first probe in this same run.
    if ((n->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) &&
        static_cast<unsigned>(atomic_read(&n->probes)) >= neigh_max_probes(n)) {
        n->nud_state = NUD_FAILED;
        notify = true;
        neigh_invalidate(n);
        write_unlock(&n->lock);
    } else {
        if (n->nud_state & NUD_IN_TIMER) {
            // Leaves at least half a second until the next run, even if the computed time is close
            // or already past.
            if (time_before(next, jiffies + HZ / 2)) next = jiffies + HZ / 2;
            // Zero means the timer was not pending, so this arming needs a reference of its own.
            // The one for the current run is still dropped below.
            if (!mod_timer(&n->timer, next)) neigh_hold(n);
        }
        if (n->nud_state & (NUD_INCOMPLETE | NUD_PROBE))
            neigh_probe(n);
        else
            write_unlock(&n->lock);
    }
    if (notify) neigh_update_notify(n);
    neigh_release(n);
}

// ---- Collection ----

void neigh_cleanup_and_release(neighbour* n) {
    if (n->parms->neigh_cleanup) n->parms->neigh_cleanup(n);
    __neigh_notify(n, RTM_DELNEIGH, 0);
    // Comes last: it gives up the table's reference, which may be the final one and destroy the
    // entry.
    neigh_release(n);
}

// Unlinks the entries of one bucket for which drop(n), called under the
// entry's lock, says so; each leaves through cleanup and release. Table
// write lock held.
template <typename Drop>
bool neigh_unlink_bucket(neigh_hash_table* nht, u32 bucket, Drop drop) {
    bool any = false;
    neighbour** np = &nht->hash_buckets[bucket];
    neighbour* n;
    while ((n = *np)) {
        write_lock(&n->lock);
        if (drop(n)) {
            // n->next is left as it is, so a reader standing on n can still continue down the
            // chain. The entry's memory is freed only after a grace period.
            rcu_assign_pointer(*np, n->next);
            // Must be set before the release, because neigh_destroy refuses an entry that is not
            // dead.
            n->dead = 1;
            write_unlock(&n->lock);
            neigh_cleanup_and_release(n);
            any = true;
            // np stays where it is, as the link it points to already leads to the successor.
            continue;
        }
        write_unlock(&n->lock);
        np = &n->next;
    }
    return any;
}

template <typename Drop>
bool neigh_unlink_if(neigh_table* tbl, Drop drop) {
    bool any = false;
    neigh_hash_table* nht = tbl->nht;
    for (u32 i = 0; i < (1u << nht->hash_shift); i++) any |= neigh_unlink_bucket(nht, i, drop);
    return any;
}

// Frees every entry only the table references. Reports whether any went.
bool neigh_forced_gc(neigh_table* tbl) {
    NEIGH_CACHE_STAT_INC(tbl, forced_gc_runs);
    write_lock_bh(&tbl->lock);
    // A count of 1 is the table's own reference. A pending timer holds another, so entries being
    // resolved or probed survive along with those in use.
    bool shrunk = neigh_unlink_if(
        tbl, [](neighbour* n) { return atomic_read(&n->refcnt) == 1 && !(n->nud_state & NUD_PERMANENT); });
    // neigh_alloc reads this to space out collections while the table is between its second and
    // third thresholds.
    tbl->last_flush = jiffies;
    write_unlock_bh(&tbl->lock);
    return shrunk;
}

void neigh_periodic_work(work_item* work) {
    neigh_table* tbl = container_of(to_delayed_work(work), neigh_table, gc_work);
    NEIGH_CACHE_STAT_INC(tbl, periodic_gc_runs);
    write_lock_bh(&tbl->lock);
    neigh_hash_table* nht = tbl->nht;
    // Draws a new reachable_time for each set, the defaults included, once more than five minutes
    // have passed since last_rand.
    if (time_after(jiffies, tbl->last_rand + 300 * HZ)) {
        tbl->last_rand = jiffies;
        neigh_parms* p;
        list_for_each_entry(p, &tbl->parms_list, list)
            p->reachable_time = static_cast<int>(neigh_rand_reach_time(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME)));
    }
    if (atomic_read(&tbl->entries) >= tbl->gc_thresh1) {
        for (u32 i = 0; i < (1u << nht->hash_shift); i++) {
            neigh_unlink_bucket(nht, i, [](neighbour* n) {
                u8 state = n->nud_state;
                if (state & (NUD_PERMANENT | NUD_IN_TIMER)) return false;
                // A confirmation counts as use: an entry last used at 100 but confirmed at 900
                // ages from 900.
                if (time_before(n->used, n->confirmed)) n->used = n->confirmed;
                return atomic_read(&n->refcnt) == 1 &&
                       (state == NUD_FAILED ||
                        time_after(jiffies, n->used + neigh_var(n->parms, NEIGH_VAR_GC_STALETIME)));
            });
            // Creation may grow the table while the lock is dropped.
            write_unlock_bh(&tbl->lock);
            cond_resched();
            write_lock_bh(&tbl->lock);
            // A grow may have replaced the table and handed the old one over to be freed, so it
            // has to be fetched again. The loop's bound follows the new size; entries that landed
            // in buckets already passed wait for the next run.
            nht = tbl->nht;
        }
    }
    // Requeues itself for half the defaults' base reachable time, whether or not anything was
    // collected.
    queue_delayed_work(system_power_efficient_wq, &tbl->gc_work,
                       static_cast<unsigned long>(neigh_var(&tbl->parms, NEIGH_VAR_BASE_REACHABLE_TIME)) >> 1);
    write_unlock_bh(&tbl->lock);
}

// Unlinks the device's entries (every entry without a device). Table write
// lock held.
void neigh_flush_dev(neigh_table* tbl, net_device* dev) {
    neigh_unlink_if(tbl, [dev](neighbour* n) {
        if (dev && n->dev != dev) return false;
        // Goes first, so that the timer's reference does not make an otherwise unused entry look
        // referenced in the next test.
        neigh_del_timer(n);
        if (atomic_read(&n->refcnt) != 1) {
            // Still referenced by routes: it discards from now on.
            purge_pending(n);
            n->output = neigh_blackhole;
            // Neither state runs on the timer, so the one just stopped is not armed again by the
            // state machine.
            n->nud_state = (n->nud_state & NUD_VALID) ? NUD_NOARP : NUD_NONE;
        }
        return true;
    });
}

// ---- Allocation ----

neighbour* neigh_alloc(neigh_table* tbl, net_device* dev) {
    // Counts the entry before it exists, so that concurrent creators see each other. entries is
    // the number before this one: with gc_thresh3 at 1024, the 1025th creation reads 1024 and has
    // to collect.
    int entries = atomic_inc_return(&tbl->entries) - 1;
    if (entries >= tbl->gc_thresh3 ||
        (entries >= tbl->gc_thresh2 && time_after(jiffies, tbl->last_flush + 5 * HZ))) {
        // A collection that freed nothing matters only at the hard limit. Between gc_thresh2 and
        // gc_thresh3 the allocation goes ahead regardless.
        if (!neigh_forced_gc(tbl) && entries >= tbl->gc_thresh3) goto out_entries;
    }
    {
        // The device's private area follows the entry's own entry_size bytes. The enclosing braces
        // are needed because C++ forbids the goto above to jump over the initialisation of n
        // within the same scope.
        auto* n = static_cast<neighbour*>(kzalloc(static_cast<size_t>(tbl->entry_size) + dev->neigh_priv_len, GFP_ATOMIC));
        if (!n) goto out_entries;
        __skb_queue_head_init(&n->arp_queue);
        spin_lock_init(&n->arp_queue.lock);
        rwlock_init(&n->lock);
        n->ha_lock = seqlock SEQLOCK_UNLOCKED;
        n->hh.hh_lock = seqlock SEQLOCK_UNLOCKED;
        n->updated = n->used = jiffies;
        n->nud_state = NUD_NONE;
        n->output = neigh_blackhole;
        // A reference to the table's defaults; neigh_destroy drops whichever set n->parms holds in
        // the end.
        n->parms = neigh_parms_clone(&tbl->parms);
        setup_timer(&n->timer, neigh_timer_handler, reinterpret_cast<unsigned long>(n));
        local_bh_disable();
        NEIGH_CACHE_STAT_INC(tbl, allocs);
        local_bh_enable();
        n->tbl = tbl;
        atomic_set(&n->refcnt, 1);
        // Dead until __neigh_create links it. A failure before that can simply release the entry,
        // as neigh_destroy accepts only dead ones.
        n->dead = 1;
        return n;
    }
out_entries:
    atomic_dec(&tbl->entries);
    return nullptr;
}

void neigh_free_rcu(rcu_callback* head) { kfree(container_of(head, neighbour, rcu)); }

// ---- Proxy entries ----

u32 pneigh_hash(const void* pkey, int key_len) {
    u32 h;
    // Uses the key's last four bytes, so keys must have at least four. A word of 0x0500000a folds
    // to 0x0500050a, then 0x0505050f, then 0x0555555f before the mask is applied.
    memcpy(&h, static_cast<const u8*>(pkey) + key_len - 4, 4);
    h ^= h >> 16;
    h ^= h >> 8;
    h ^= h >> 4;
    return h & PNEIGH_HASHMASK;
}

// An entry without a device matches whatever device is asked for. The first match in the chain
// wins, even if one for the exact device follows.
pneigh_entry* __pneigh_lookup_1(pneigh_entry* n, const void* pkey, int key_len, net_device* dev) {
    for (; n; n = n->next)
        if (!memcmp(n->key, pkey, static_cast<size_t>(key_len)) && (n->dev == dev || !n->dev)) return n;
    return nullptr;
}

// Table write lock held; the removed entries are destroyed by the caller.
pneigh_entry* pneigh_unlink_dev(neigh_table* tbl, net_device* dev) {
    pneigh_entry* freelist = nullptr;
    for (u32 h = 0; h < PNEIGH_BUCKETS; h++) {
        pneigh_entry** np = &tbl->phash_buckets[h];
        pneigh_entry* n;
        while ((n = *np)) {
            if (!dev || n->dev == dev) {
                *np = n->next;
                // next is free for the new list because the bucket's link was moved past n just
                // before.
                n->next = freelist;
                freelist = n;
                continue;
            }
            np = &n->next;
        }
    }
    return freelist;
}

void pneigh_destroy_list(neigh_table* tbl, pneigh_entry* freelist) {
    while (freelist) {
        pneigh_entry* n = freelist;
        freelist = n->next;
        // Runs while n->dev is still held, so the destructor can use the device.
        if (tbl->pdestructor) tbl->pdestructor(n);
        if (n->dev) dev_put(n->dev);
        kfree(n);
    }
}

void pneigh_queue_purge(skbuff_queue* list) {
    skbuff* skb;
    while ((skb = skb_dequeue(list))) {
        // Returns the device reference pneigh_enqueue took for this packet, before the packet that
        // names the device is freed.
        dev_put(skb->dev);
        kfree_skb(skb);
    }
}

void neigh_proxy_process(unsigned long arg) {
    auto* tbl = reinterpret_cast<neigh_table*>(arg);
    long sched_next = 0;
    unsigned long now = jiffies;
    spin_lock(&tbl->proxy_queue.lock);
    skbuff *skb, *tmp;
    skb_queue_walk_safe(&tbl->proxy_queue, skb, tmp) {
        // The signed difference stays right when jiffies wraps: a packet 5 ticks overdue gives -5.
        long tdif = static_cast<long>(NEIGH_CB(skb)->sched_next - now);
        if (tdif <= 0) {
            // Remembered separately, since the packet may be gone by the time dev_put needs its
            // device.
            net_device* dev = skb->dev;
            __skb_unlink(skb, &tbl->proxy_queue);
            if (tbl->proxy_redo && netif_running(dev)) {
                rcu_read_lock();
                tbl->proxy_redo(skb);
                rcu_read_unlock();
            } else {
                kfree_skb(skb);
            }
            dev_put(dev);
        } else if (!sched_next || tdif < sched_next) {
            // Keeps the shortest remaining wait. 0 can stand for "nothing waiting" because a
            // packet with tdif 0 was due and took the branch above.
            sched_next = tdif;
        }
    }
    // pneigh_enqueue may have armed the timer again while this handler waited for the queue lock.
    // That setting is replaced by one computed from the packets still queued.
    del_timer(&tbl->proxy_timer);
    if (sched_next) mod_timer(&tbl->proxy_timer, jiffies + static_cast<unsigned long>(sched_next));
    spin_unlock(&tbl->proxy_queue.lock);
}

}  // namespace

// ---- Exported ----

unsigned long neigh_rand_reach_time(unsigned long base) {
    // Gives a value from half the base to just under one and a half times it: a base of 30000
    // yields 15000 to 44999. A base of 0 returns 0 and avoids a remainder by zero.
    return base ? (prandom_u32() % base) + (base >> 1) : 0;
}

// Searches without the table lock, under RCU alone. The entry found carries a reference that the
// caller must release; null means no match, or a match that was just being destroyed.
neighbour* neigh_lookup(neigh_table* tbl, const void* pkey, net_device* dev) {
    neighbour* found = nullptr;
    rcu_read_lock_bh();
    NEIGH_CACHE_STAT_INC(tbl, lookups);
    neigh_hash_table* nht = rcu_dereference(tbl->nht);
    for (neighbour* n = rcu_dereference(nht->hash_buckets[bucket_of(tbl, nht, pkey, dev)]); n;
         n = rcu_dereference(n->next)) {
        if (n->dev == dev && !memcmp(n->primary_key, pkey, static_cast<size_t>(tbl->key_len))) {
            // A count already at 0 is an entry on its way out.
            if (atomic_inc_not_zero(&n->refcnt)) found = n;
            NEIGH_CACHE_STAT_INC(tbl, hits);
            break;
        }
    }
    rcu_read_unlock_bh();
    return found;
}

// Hashes with a null device, while entries are filed under the hash for their own device. It
// therefore finds them reliably only in tables whose hash does not depend on the device. The first
// entry with the key wins, whatever its device.
neighbour* neigh_lookup_nodev(neigh_table* tbl, const void* pkey) {
    neighbour* found = nullptr;
    rcu_read_lock_bh();
    NEIGH_CACHE_STAT_INC(tbl, lookups);
    neigh_hash_table* nht = rcu_dereference(tbl->nht);
    for (neighbour* n = rcu_dereference(nht->hash_buckets[bucket_of(tbl, nht, pkey, nullptr)]); n;
         n = rcu_dereference(n->next)) {
        if (!memcmp(n->primary_key, pkey, static_cast<size_t>(tbl->key_len))) {
            if (atomic_inc_not_zero(&n->refcnt)) found = n;
            NEIGH_CACHE_STAT_INC(tbl, hits);
            break;
        }
    }
    rcu_read_unlock_bh();
    return found;
}

// Prepares the entry without the table lock, then links it under the lock. Failure comes back as
// an ERR_PTR, not as null. Without want_ref the caller gets no reference of its own and has to
// stay under RCU protection while using the entry.
neighbour* __neigh_create(neigh_table* tbl, const void* pkey, net_device* dev, bool want_ref) {
    neighbour* n = neigh_alloc(tbl, dev);
    if (!n) return static_cast<neighbour*>(ERR_PTR(-ENOBUFS));
    int key_len = tbl->key_len;
    memcpy(n->primary_key, pkey, static_cast<size_t>(key_len));
    n->dev = dev;
    // Taken before the first failure exit, because neigh_destroy drops it on those paths too.
    dev_hold(dev);
    int error;
    neighbour* rc;
    if (tbl->constructor && (error = tbl->constructor(n)) < 0) {
        rc = static_cast<neighbour*>(ERR_PTR(error));
        goto out_neigh_release;
    }
    if (dev->netdev_ops->ndo_neigh_construct && (error = dev->netdev_ops->ndo_neigh_construct(n)) < 0) {
        rc = static_cast<neighbour*>(ERR_PTR(error));
        goto out_neigh_release;
    }
    if (n->parms->neigh_setup && (error = n->parms->neigh_setup(n)) < 0) {
        rc = static_cast<neighbour*>(ERR_PTR(error));
        goto out_neigh_release;
    }
    // Puts the last confirmation two base periods back. reachable_time is drawn below one and a
    // half, so a new entry does not pass for recently confirmed.
    n->confirmed = jiffies - (static_cast<unsigned long>(neigh_var(n->parms, NEIGH_VAR_BASE_REACHABLE_TIME)) << 1);

    write_lock_bh(&tbl->lock);
    {
        neigh_hash_table* nht = tbl->nht;
        // The count includes the entry being created: with 8 buckets the ninth entry makes it 16.
        // This has to come before the bucket is computed, since the bucket depends on the table.
        if (atomic_read(&tbl->entries) > (1 << nht->hash_shift)) nht = neigh_hash_grow(tbl, nht->hash_shift + 1);
        u32 hash_val = bucket_of(tbl, nht, pkey, dev);
        // neigh_parms_release sets dead under this same lock, so no entry is linked to a set after
        // its release.
        if (n->parms->dead) {
            rc = static_cast<neighbour*>(ERR_PTR(-EINVAL));
            write_unlock_bh(&tbl->lock);
            goto out_neigh_release;
        }
        // Another CPU may have linked the same key since the caller looked. That entry is
        // returned, and the new one is released.
        for (neighbour* n1 = nht->hash_buckets[hash_val]; n1; n1 = n1->next) {
            if (n1->dev == dev && !memcmp(n1->primary_key, pkey, static_cast<size_t>(key_len))) {
                if (want_ref) neigh_hold(n1);
                write_unlock_bh(&tbl->lock);
                rc = n1;
                goto out_neigh_release;
            }
        }
        n->dead = 0;
        // The initial count of 1 becomes the table's reference. The caller's is added before the
        // entry becomes visible, so a removal right afterwards cannot take the last one.
        if (want_ref) neigh_hold(n);
        n->next = nht->hash_buckets[hash_val];
        rcu_assign_pointer(nht->hash_buckets[hash_val], n);
    }
    write_unlock_bh(&tbl->lock);
    return n;

out_neigh_release:
    neigh_release(n);
    return rc;
}

neighbour* neigh_event_ns(neigh_table* tbl, u8* lladdr, const void* saddr, net_device* dev) {
    neighbour* n = neigh_lookup(tbl, saddr, dev);
    // Creates an entry only if there is an address to store or the device uses none. Null covers
    // both "nothing to learn" and a failed creation.
    if (!n && (lladdr || !dev->addr_len)) {
        n = neigh_create(tbl, saddr, dev);
        if (IS_ERR(n)) return nullptr;
    }
    // NUD_STALE, because the address was heard from the peer but not confirmed by an answer to us.
    if (n) ignore_result(neigh_update(n, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE));
    return n;
}

void neigh_destroy(neighbour* n) {
    NEIGH_CACHE_STAT_INC(n->tbl, destroys);
    // An entry still linked would leave the table pointing at freed memory, so it is reported and
    // left allocated.
    if (!n->dead) {
        pr_warn("neighbour: Destroying alive neighbour %p\n", static_cast<void*>(n));
        dump_stack();
        return;
    }
    // A pending timer holds a reference, so the count should not have reached zero with one
    // running.
    if (neigh_del_timer(n)) pr_warn("neighbour: Impossible event\n");
    write_lock_bh(&n->lock);
    purge_pending(n);
    write_unlock_bh(&n->lock);
    net_device* dev = n->dev;
    if (dev->netdev_ops->ndo_neigh_destroy) dev->netdev_ops->ndo_neigh_destroy(n);
    dev_put(dev);
    neigh_parms_put(n->parms);
    atomic_dec(&n->tbl->entries);
    // Lockless readers may still stand on the entry, so its memory waits for a grace period. They
    // cannot revive it, as neigh_lookup takes no reference from a count of 0.
    call_rcu(&n->rcu, neigh_free_rcu);
}

// Moves an entry to new_state and, where the flags allow, to a new address. Returns -EPERM if the
// entry is NUD_NOARP or NUD_PERMANENT and the change is not administrative, and -EINVAL if an
// address is needed but neither given nor known.
int neigh_update(neighbour* n, const u8* lladdr, u8 new_state, u32 flags) {
    bool notify = false;
    bool update_isrouter = false;
    int err = -EPERM;
    net_device* dev = n->dev;
    write_lock_bh(&n->lock);
    u8 old = n->nud_state;
    if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT))) goto out;

    if (!(new_state & NUD_VALID)) {
        // Comes before nud_state is overwritten, since neigh_del_timer goes by the old state.
        neigh_del_timer(n);
        if (old & NUD_CONNECTED) neigh_suspect(n);
        n->nud_state = new_state;
        err = 0;
        notify = old & NUD_VALID;
        if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && (new_state & NUD_FAILED)) {
            neigh_invalidate(n);
            notify = true;
        }
        goto out;
    }

    if (!dev->addr_len) {
        lladdr = n->ha;
    } else if (lladdr) {
        // An equal address is replaced by the pointer to the stored one. From here on, lladdr !=
        // n->ha as a plain pointer comparison means that the address changes.
        if ((old & NUD_VALID) && !memcmp(lladdr, n->ha, dev->addr_len)) lladdr = n->ha;
    } else {
        err = -EINVAL;
        if (!(old & NUD_VALID)) goto out;
        lladdr = n->ha;
    }

    if (new_state & NUD_CONNECTED) n->confirmed = jiffies;
    n->updated = jiffies;
    err = 0;
    update_isrouter = flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
    if (old & NUD_VALID) {
        // A different address without NEIGH_UPDATE_F_OVERRIDE is not taken over. With the weak
        // flag a connected entry keeps its address but turns NUD_STALE, to be checked on its next
        // use; otherwise the update ends here, with err already 0.
        if (lladdr != n->ha && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
            update_isrouter = false;
            if ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
                lladdr = n->ha;
                new_state = NUD_STALE;
            } else {
                goto out;
            }
        } else if (lladdr == n->ha && new_state == NUD_STALE &&
                   ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) || (old & NUD_CONNECTED))) {
            // Hearing the same address again is no reason to downgrade a connected entry to
            // NUD_STALE.
            new_state = old;
        }
    }

    if (new_state != old) {
        // The old timer must go while nud_state still shows the old state, and before
        // neigh_add_timer, which reports a timer already pending. A new timed state other than
        // NUD_REACHABLE fires at once and lets the handler take over.
        neigh_del_timer(n);
        if (new_state & NUD_IN_TIMER)
            neigh_add_timer(n, jiffies + ((new_state & NUD_REACHABLE) ? n->parms->reachable_time : 0));
        n->nud_state = new_state;
        notify = true;
    }

    if (lladdr != n->ha) {
        // neigh_build_header reads the address without the entry lock and repeats its work if this
        // sequence moved meanwhile.
        write_seqlock(&n->ha_lock);
        memcpy(&n->ha, lladdr, dev->addr_len);
        write_sequnlock(&n->ha_lock);
        neigh_update_hhs(n);
        // A new address that comes without confirmation must not profit from the old one's, so
        // confirmed is put two base periods back, as at creation.
        if (!(new_state & NUD_CONNECTED))
            n->confirmed = jiffies - (static_cast<unsigned long>(neigh_var(n->parms, NEIGH_VAR_BASE_REACHABLE_TIME)) << 1);
        notify = true;
    }
    if (new_state == old) goto out;
    if (new_state & NUD_CONNECTED)
        neigh_connect(n);
    else
        neigh_suspect(n);
    if (!(old & NUD_VALID)) {
        // Resolved: what waited goes out, each through the entry its route
        // picks for it now.
        skbuff* skb;
        // The lock is dropped for each packet sent, so the state is tested again before the next
        // one is taken.
        while ((n->nud_state & NUD_VALID) && (skb = __skb_dequeue(&n->arp_queue))) {
            dst* d = skb_dst(skb);
            neighbour* n1 = n;
            neighbour* n2 = nullptr;
            write_unlock_bh(&n->lock);
            rcu_read_lock();
            // A packet with no route, or a dead one, goes out through n itself, and so does one
            // whose lookup fails.
            if (d && d->obsolete != DST_OBSOLETE_DEAD && d->ops->neigh_lookup) {
                n2 = dst_neigh_lookup_skb(d, skb);
                if (IS_ERR_OR_NULL(n2))
                    n2 = nullptr;
                else
                    n1 = n2;
            }
            n1->output(n1, skb);
            if (n2) neigh_release(n2);
            rcu_read_unlock();
            write_lock_bh(&n->lock);
        }
        purge_pending(n);
    }
out:
    if (update_isrouter)
        n->flags = (flags & NEIGH_UPDATE_F_ISROUTER) ? (n->flags | NTF_ROUTER) : (n->flags & ~NTF_ROUTER);
    write_unlock_bh(&n->lock);
    // Runs after the lock is dropped, so listeners can take it themselves.
    if (notify) neigh_update_notify(n);
    return err;
}

// Returns 0 if the caller may send the packet now. 1 means it was queued or freed here, and the
// caller must not touch it again.
int __neigh_event_send(neighbour* n, skbuff* skb) {
    int rc = 0;
    bool immediate_probe = false;
    write_lock_bh(&n->lock);
    if (n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)) goto out_unlock;
    if (!(n->nud_state & (NUD_STALE | NUD_INCOMPLETE))) {
        if (neigh_var(n->parms, NEIGH_VAR_MCAST_PROBES) + neigh_var(n->parms, NEIGH_VAR_APP_PROBES)) {
            // Without a known address there is nothing to unicast to, so the count starts past
            // those probes. With 3 unicast, 0 app and 3 multicast, it starts at 3 against a limit
            // of 6, and three probes go out before the entry fails.
            atomic_set(&n->probes, neigh_var(n->parms, NEIGH_VAR_UCAST_PROBES));
            n->nud_state = NUD_INCOMPLETE;
            n->updated = jiffies;
            unsigned long retrans = static_cast<unsigned long>(neigh_var(n->parms, NEIGH_VAR_RETRANS_TIME));
            neigh_add_timer(n, jiffies + (retrans > HZ / 2 ? retrans : HZ / 2));
            immediate_probe = true;
        } else {
            n->nud_state = NUD_FAILED;
            n->updated = jiffies;
            write_unlock_bh(&n->lock);
            if (skb) kfree_skb(skb);
            return 1;
        }
    } else if (n->nud_state & NUD_STALE) {
        // rc stays 0, so the packet still goes out to the old address. When the delay ends, the
        // timer finds either a confirmation or a reason to start probing.
        n->nud_state = NUD_DELAY;
        n->updated = jiffies;
        neigh_add_timer(n, jiffies + neigh_var(n->parms, NEIGH_VAR_DELAY_PROBE_TIME));
    }
    if (n->nud_state == NUD_INCOMPLETE) {
        if (skb) {
            u32 limit = static_cast<u32>(neigh_var(n->parms, NEIGH_VAR_QUEUE_LEN_BYTES));
            // Makes room by dropping the oldest packets. A packet larger than the whole limit
            // empties the queue and is then queued anyway, because the loop ends when nothing is
            // left to drop.
            while (n->arp_queue_len_bytes + skb->mem_charge > limit) {
                skbuff* old = __skb_dequeue(&n->arp_queue);
                if (!old) break;
                n->arp_queue_len_bytes -= old->mem_charge;
                kfree_skb(old);
                NEIGH_CACHE_STAT_INC(n->tbl, unres_discards);
            }
            // The packet may wait longer than the caller's RCU section lasts, so it needs a real
            // reference to its route.
            skb_dst_force(skb);
            __skb_queue_tail(&n->arp_queue, skb);
            n->arp_queue_len_bytes += skb->mem_charge;
        }
        rc = 1;
    }
out_unlock:
    if (immediate_probe)
        neigh_probe(n);
    else
        write_unlock(&n->lock);
    // write_lock_bh above disabled bottom halves, but neigh_probe releases the plain lock only.
    // Both branches therefore leave them disabled until here.
    local_bh_enable();
    return rc;
}

void __neigh_set_probe_once(neighbour* n) {
    n->updated = jiffies;
    if (!(n->nud_state & NUD_FAILED)) return;
    n->nud_state = NUD_INCOMPLETE;
    // Starts the count at the limit, so the next timer run fails the entry again without a new
    // probe, unless an answer arrives first. The state has to be set before, as the limit depends
    // on it.
    atomic_set(&n->probes, static_cast<int>(neigh_max_probes(n)));
    neigh_add_timer(n, jiffies + neigh_var(n->parms, NEIGH_VAR_RETRANS_TIME));
}

// ---- Output paths ----

int neigh_hh_output(const hh_cache* hh, skbuff* skb) {
    unsigned seq;
    unsigned hh_len;
    do {
        seq = read_seqbegin(&hh->hh_lock);
        hh_len = hh->hh_len;
        if (hh_len <= HH_DATA_MOD) {
            // The cached header ends on a 16-byte boundary: copy the block.
            memcpy(skb->data - HH_DATA_MOD, hh->hh_data, HH_DATA_MOD);
        } else {
            unsigned hh_alen = static_cast<unsigned>(HH_DATA_ALIGN(static_cast<int>(hh_len)));
            memcpy(skb->data - hh_alen, hh->hh_data, hh_alen);
        }
    } while (read_seqretry(&hh->hh_lock, seq));
    // The copy above lies in front of skb->data, so a retry simply overwrites it. A 14-byte
    // Ethernet header is copied as 16 bytes, two of them filler at the front, and only the 14 are
    // added to the packet here.
    skb_push(skb, hh_len);
    return dev_queue_xmit(skb);
}

namespace {

// Moves the data start back to the network header (a retried or resolved
// packet may carry a header built before).
void __skb_pull_to_network(skbuff* skb) {
    int off = skb_network_offset(skb);
    skb->data += off;
    skb->len = static_cast<u32>(static_cast<int>(skb->len) - off);
}

// Builds the link-layer header to the entry's current address.
int neigh_build_header(neighbour* n, skbuff* skb) {
    net_device* dev = n->dev;
    unsigned seq;
    int err;
    do {
        // Inside the loop, because a repeat must first strip the header the previous round built.
        __skb_pull_to_network(skb);
        seq = read_seqbegin(&n->ha_lock);
        err = dev_hard_header(skb, dev, ntohs(skb->l3_proto), n->ha, nullptr, skb->len);
    } while (read_seqretry(&n->ha_lock, seq));
    return err;
}

}  // namespace

int neigh_resolve_output(neighbour* n, skbuff* skb) {
    if (!skb_dst(skb)) {
        kfree_skb(skb);
        return -EINVAL;
    }
    // Nonzero means the packet was queued or freed there, so it must not be used any more.
    if (neigh_event_send(n, skb)) return 0;
    net_device* dev = n->dev;
    // Tested first without the lock to spare later packets its cost, then again under it, as
    // another CPU may have cached the header in between.
    if (dev->header_ops_ && dev->header_ops_->cache && !n->hh.hh_len) {
        write_lock_bh(&n->lock);
        if (!n->hh.hh_len) {
            dst* d = skb_dst(skb);
            hh_cache* hh = &n->hh;
            write_seqlock(&hh->hh_lock);
            ignore_result(dev->header_ops_->cache(n, hh, d->ops->protocol));
            write_sequnlock(&hh->hh_lock);
        }
        write_unlock_bh(&n->lock);
    }
    if (neigh_build_header(n, skb) < 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return dev_queue_xmit(skb);
}

// Skips neigh_event_send and so starts no state change or probe; it simply uses the stored
// address. neigh_update and the timer select it through neigh_connect.
int neigh_connected_output(neighbour* n, skbuff* skb) {
    if (neigh_build_header(n, skb) < 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return dev_queue_xmit(skb);
}

int neigh_direct_output(neighbour*, skbuff* skb) { return dev_queue_xmit(skb); }

int neigh_compat_output(neighbour*, skbuff* skb) {
    net_device* dev = skb->dev;
    __skb_pull_to_network(skb);
    if (dev_hard_header(skb, dev, ntohs(skb->l3_proto), nullptr, nullptr, skb->len) < 0 && dev->header_ops_ &&
        dev->header_ops_->rebuild && dev->header_ops_->rebuild(skb))
        return 0;
    return dev_queue_xmit(skb);
}

// Stands in as the output of entries that are new or flushed while still referenced; the packet is
// consumed and the sender gets an error.
int neigh_blackhole(neighbour*, skbuff* skb) {
    kfree_skb(skb);
    return -ENETDOWN;
}

// ---- Devices ----

void neigh_changeaddr(neigh_table* tbl, net_device* dev) {
    write_lock_bh(&tbl->lock);
    neigh_flush_dev(tbl, dev);
    write_unlock_bh(&tbl->lock);
}

int neigh_ifdown(neigh_table* tbl, net_device* dev) {
    write_lock_bh(&tbl->lock);
    neigh_flush_dev(tbl, dev);
    // Unlinked in the same locked section as the neighbours, but destroyed after unlocking, so the
    // destructor runs without the table lock.
    pneigh_entry* freelist = pneigh_unlink_dev(tbl, dev);
    write_unlock_bh(&tbl->lock);
    pneigh_destroy_list(tbl, freelist);
    // Waits for a running neigh_proxy_process, hence outside the table lock, which proxy_redo
    // might need. With the handler finished, the queue can be emptied.
    del_timer_sync(&tbl->proxy_timer);
    pneigh_queue_purge(&tbl->proxy_queue);
    return 0;
}

void neigh_for_each(neigh_table* tbl, void (*cb)(neighbour*, void*), void* cookie) {
    rcu_read_lock_bh();
    neigh_hash_table* nht = rcu_dereference(tbl->nht);
    read_lock(&tbl->lock);  // the hash table cannot grow under us
    for (u32 chain = 0; chain < (1u << nht->hash_shift); chain++)
        for (neighbour* n = rcu_dereference(nht->hash_buckets[chain]); n; n = rcu_dereference(n->next)) cb(n, cookie);
    read_unlock(&tbl->lock);
    rcu_read_unlock_bh();
}

void __neigh_for_each_release(neigh_table* tbl, int (*cb)(neighbour*)) {
    // The caller holds the table's write lock, and cb runs under the entry's write lock, so it
    // must take neither. A nonzero answer removes the entry from the table.
    neigh_unlink_if(tbl, [cb](neighbour* n) { return cb(n) != 0; });
}

void neigh_app_ns(neighbour* n) { __neigh_notify(n, RTM_GETNEIGH, NLM_F_REQUEST); }

// ---- Parameter sets ----

neigh_parms* neigh_parms_alloc(net_device* dev, neigh_table* tbl) {
    // Starts from the table's current defaults; the fields that must be the set's own are replaced
    // below.
    auto* p = static_cast<neigh_parms*>(kmemdup(&tbl->parms, sizeof(neigh_parms), GFP_KERNEL));
    if (!p) return nullptr;
    p->tbl = tbl;
    atomic_set(&p->refcnt, 1);
    p->reachable_time = static_cast<int>(neigh_rand_reach_time(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME)));
    dev_hold(dev);
    p->dev = dev;
    p->sysctl_table = nullptr;
    // A nonzero answer refuses the set. It is not on the table's list yet, so it can be freed
    // directly.
    if (dev->netdev_ops->ndo_neigh_setup && dev->netdev_ops->ndo_neigh_setup(dev, p)) {
        dev_put(dev);
        kfree(p);
        return nullptr;
    }
    write_lock_bh(&tbl->lock);
    list_add(&p->list, &tbl->parms.list);
    write_unlock_bh(&tbl->lock);
    // The copy brought along the marks of the defaults. Cleared, no parameter counts as set for
    // this device, and later writes to the defaults reach it.
    p->data_state = 0;
    return p;
}

void neigh_parms_release(neigh_table* tbl, neigh_parms* parms) {
    // The defaults are part of the table itself and must not be released this way.
    if (!parms || parms == &tbl->parms) return;
    write_lock_bh(&tbl->lock);
    list_del(&parms->list);
    parms->dead = 1;
    write_unlock_bh(&tbl->lock);
    if (parms->dev) dev_put(parms->dev);
    call_rcu(&parms->rcu_head, neigh_rcu_free_parms);
}

// ---- Proxy entries ----

pneigh_entry* __pneigh_lookup(neigh_table* tbl, const void* pkey, net_device* dev) {
    return __pneigh_lookup_1(tbl->phash_buckets[pneigh_hash(pkey, tbl->key_len)], pkey, tbl->key_len, dev);
}

pneigh_entry* pneigh_lookup(neigh_table* tbl, const void* pkey, net_device* dev, int creat) {
    int key_len = tbl->key_len;
    u32 hash_val = pneigh_hash(pkey, key_len);
    read_lock_bh(&tbl->lock);
    pneigh_entry* n = __pneigh_lookup_1(tbl->phash_buckets[hash_val], pkey, key_len, dev);
    read_unlock_bh(&tbl->lock);
    if (n || !creat) return n;
    // RTNL keeps other creators out, which is why the chain is not searched again before linking.
    // The allocation happens without the table lock because GFP_KERNEL may sleep.
    ASSERT_RTNL();
    n = static_cast<pneigh_entry*>(kmalloc(sizeof(*n) + static_cast<size_t>(key_len), GFP_KERNEL));
    if (!n) return nullptr;
    memcpy(n->key, pkey, static_cast<size_t>(key_len));
    n->dev = dev;
    n->flags = 0;
    if (dev) dev_hold(dev);
    if (tbl->pconstructor && tbl->pconstructor(n)) {
        if (dev) dev_put(dev);
        kfree(n);
        return nullptr;
    }
    write_lock_bh(&tbl->lock);
    n->next = tbl->phash_buckets[hash_val];
    tbl->phash_buckets[hash_val] = n;
    write_unlock_bh(&tbl->lock);
    return n;
}

int pneigh_delete(neigh_table* tbl, const void* pkey, net_device* dev) {
    int key_len = tbl->key_len;
    u32 hash_val = pneigh_hash(pkey, key_len);
    write_lock_bh(&tbl->lock);
    for (pneigh_entry** np = &tbl->phash_buckets[hash_val]; *np; np = &(*np)->next) {
        pneigh_entry* n = *np;
        // Wants the exact device, unlike the lookup: a null dev deletes only the entry that has no
        // device.
        if (!memcmp(n->key, pkey, static_cast<size_t>(key_len)) && n->dev == dev) {
            *np = n->next;
            write_unlock_bh(&tbl->lock);
            // pneigh_destroy_list follows next, so without this cut it would free the rest of the
            // bucket as well.
            n->next = nullptr;
            pneigh_destroy_list(tbl, n);
            return 0;
        }
    }
    write_unlock_bh(&tbl->lock);
    return -ENOENT;
}

void pneigh_enqueue(neigh_table* tbl, neigh_parms* p, skbuff* skb) {
    unsigned long now = jiffies;
    int delay = neigh_var(p, NEIGH_VAR_PROXY_DELAY);
    // A delay of 0 (or less) answers at once: no remainder by zero.
    unsigned long sched_next = now + (delay > 0 ? prandom_u32() % static_cast<u32>(delay) : 0);
    if (static_cast<int>(tbl->proxy_queue.qlen) > neigh_var(p, NEIGH_VAR_PROXY_QLEN)) {
        kfree_skb(skb);
        return;
    }
    NEIGH_CB(skb)->sched_next = sched_next;
    NEIGH_CB(skb)->flags |= LOCALLY_ENQUEUED;
    spin_lock_bh(&tbl->proxy_queue.lock);
    if (del_timer(&tbl->proxy_timer)) {
        // One timer serves the whole queue and must fire for the earliest packet. With the timer
        // at 100 and a new packet due at 150 it stays at 100, while the packet keeps its own 150,
        // stored above.
        if (time_before(tbl->proxy_timer.expiry, sched_next)) sched_next = tbl->proxy_timer.expiry;
    }
    skb_dst_drop(skb);
    dev_hold(skb->dev);
    __skb_queue_tail(&tbl->proxy_queue, skb);
    mod_timer(&tbl->proxy_timer, sched_next);
    spin_unlock_bh(&tbl->proxy_queue.lock);
}

// ---- Tables ----

void neigh_table_init(int index, neigh_table* tbl) {
    INIT_LIST_HEAD(&tbl->parms_list);
    // The defaults are a member of the list too, so the periodic redraw covers them, and walks
    // meant for devices have to check dev.
    list_add(&tbl->parms.list, &tbl->parms_list);
    atomic_set(&tbl->parms.refcnt, 1);
    tbl->parms.reachable_time =
        static_cast<int>(neigh_rand_reach_time(neigh_var(&tbl->parms, NEIGH_VAR_BASE_REACHABLE_TIME)));
    tbl->stats = alloc_percpu<neigh_statistics>();
    if (!tbl->stats) panic("cannot create neighbour cache statistics");
    tbl->stats_pde = neigh_stat_file_create(tbl);
    if (!tbl->stats_pde) panic("cannot create neighbour proc dir entry");
    RCU_INIT_POINTER(tbl->nht, neigh_hash_alloc(3));
    tbl->phash_buckets = static_cast<pneigh_entry**>(kzalloc(PNEIGH_BUCKETS * sizeof(pneigh_entry*), GFP_KERNEL));
    if (!tbl->nht || !tbl->phash_buckets) panic("cannot allocate neighbour cache hashes");
    // Rounds the entry and its key up to a multiple of 8, where the device's private area begins:
    // 301 bytes become (301 + 7) & ~7 = 304.
    if (!tbl->entry_size)
        tbl->entry_size = static_cast<int>((offsetof(neighbour, primary_key) + static_cast<size_t>(tbl->key_len) + 7) & ~size_t{7});
    else
        WARN_ON_AT(tbl->entry_size % 8, "net/core/neighbour", 1553);
    rwlock_init(&tbl->lock);
    INIT_DELAYED_WORK(&tbl->gc_work, neigh_periodic_work);
    queue_delayed_work(system_power_efficient_wq, &tbl->gc_work, static_cast<unsigned long>(tbl->parms.reachable_time));
    setup_timer(&tbl->proxy_timer, neigh_proxy_process, reinterpret_cast<unsigned long>(tbl));
    skb_queue_head_init(&tbl->proxy_queue);
    tbl->last_flush = jiffies;
    // Lies in the future, so the first redraw comes only after twenty reachable times plus the
    // worker's five minutes.
    tbl->last_rand = jiffies + static_cast<unsigned long>(tbl->parms.reachable_time) * 20;
    // Entered last, when the table is fully set up.
    neigh_tables[index] = tbl;
}

int neigh_table_clear(int index, neigh_table* tbl) {
    neigh_tables[index] = nullptr;
    // The work requeues itself, so it takes the synchronous cancel to wait for a running pass and
    // stop the next.
    cancel_delayed_work_sync(&tbl->gc_work);
    del_timer_sync(&tbl->proxy_timer);
    pneigh_queue_purge(&tbl->proxy_queue);
    // A null device matches each entry, so this empties the neighbour and the proxy tables alike.
    // Entries still referenced elsewhere remain counted and show up in the next check.
    neigh_ifdown(tbl, nullptr);
    if (atomic_read(&tbl->entries)) pr_crit("neighbour: neighbour leakage\n");
    call_rcu(&tbl->nht->rcu, neigh_hash_free_rcu);
    tbl->nht = nullptr;
    kfree(tbl->phash_buckets);
    tbl->phash_buckets = nullptr;
    // The file's show reads tbl->stats, so the file has to go before the counters are freed.
    neigh_stat_file_remove(tbl);
    free_percpu(tbl->stats);
    tbl->stats = nullptr;
    return 0;
}
