// The upcall cache core: lookup and insertion, installing answers (an
// answered entry is replaced, never changed in place), checks that start
// upcalls and park the asking request, the deferral table, and the
// periodic cleaner.
#include <ulvek/bug.h>
#include <ulvek/completion.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/panic.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/cache.h>
#include <ulvek/sunrpc/netns.h>
#include <ulvek/timekeeping.h>
#include <ulvek/workqueue.h>

namespace {

constexpr s32 NEW_ENTRY_LIFETIME = 120;  // seconds an unanswered entry lives
constexpr s32 CLEAN_INTERVAL = 1800;     // the cleaner revisits a cache at least this often
constexpr int DEFER_LIMIT = 300;         // counted parked requests
constexpr unsigned DEFER_HASH_SIZE = 512;

constinit LIST_HEAD(cache_list);
constinit DEFINE_SPINLOCK(cache_list_lock);  // guards: cache_list, current_detail, current_index
constinit cache_detail* current_detail;
constinit int current_index;

void do_cache_clean(work_item* w);
constinit delayed_work cache_cleaner;
constinit bool cache_cleaner_ready;

constinit hash_list_head cache_defer_hash[DEFER_HASH_SIZE];
constinit LIST_HEAD(cache_defer_list);
constinit int cache_defer_cnt;
constinit DEFINE_SPINLOCK(cache_defer_lock);  // guards: the three above

void cache_init_entry(cache_entry_head* h) {
    s32 now = seconds_since_boot();
    h->chain_next = nullptr;
    h->entry_flags = 0;
    kref_init(&h->ref_count);
    h->expiry = now + NEW_ENTRY_LIFETIME;
    h->refreshed_at = now;
}

int cache_validity(cache_entry_head* h) {
    if (!test_bit(CE_VALID, &h->entry_flags)) return -EAGAIN;
    if (test_bit(CE_NEGATIVE, &h->entry_flags)) return -ENOENT;
    smp_rmb();  // pairs with the barrier that published the answer
    return 0;
}

void cache_fresh_locked(cache_entry_head* h, s32 expiry) {
    h->expiry = expiry;
    h->refreshed_at = seconds_since_boot();
    smp_wmb();  // the answer's content before the flag that publishes it
    set_bit(CE_VALID, &h->entry_flags);
}

unsigned defer_bucket(const cache_entry_head* h) {
    auto a = reinterpret_cast<unsigned long>(h);
    return ((a >> 4) ^ (a >> 13)) % DEFER_HASH_SIZE;
}

// Caller holds cache_defer_lock.
void __unhash_deferred_req(deferred_wait* d) {
    hlist_del_init(&d->hash_link);
    if (!list_empty(&d->recent_link)) {
        list_del_init(&d->recent_link);
        cache_defer_cnt--;
    }
}

void setup_deferral(deferred_wait* d, cache_entry_head* h, bool count) {
    d->entry = h;
    spin_lock(&cache_defer_lock);
    hlist_add_head(&d->hash_link, &cache_defer_hash[defer_bucket(h)]);
    INIT_LIST_HEAD(&d->recent_link);
    if (count) {
        list_add(&d->recent_link, &cache_defer_list);
        cache_defer_cnt++;
    }
    spin_unlock(&cache_defer_lock);
}

void cache_revisit_request(cache_entry_head* h) {
    LIST_HEAD(pending);
    spin_lock(&cache_defer_lock);
    hash_list_head* bucket = &cache_defer_hash[defer_bucket(h)];
    hash_list_link* n = bucket->first;
    while (n) {
        hash_list_link* next = n->next;
        auto* d = hlist_entry(n, deferred_wait, hash_link);
        if (d->entry == h) {
            __unhash_deferred_req(d);
            list_add(&d->recent_link, &pending);
        }
        n = next;
    }
    spin_unlock(&cache_defer_lock);
    while (!list_empty(&pending)) {
        auto* d = list_first_entry(&pending, deferred_wait, recent_link);
        list_del_init(&d->recent_link);
        d->revisit(d, 0);
    }
}

void cache_fresh_unlocked(cache_entry_head* h, cache_detail* cd) {
    if (test_and_clear_bit(CE_PENDING, &h->entry_flags)) {
        cache_revisit_request(h);
        cache_dequeue(cd, h);
    }
}

// Over the limit: one of the newest or the oldest parked requests is
// dropped, at random, so that neither end can be starved for ever.
void cache_limit_defers() {
    if (cache_defer_cnt <= DEFER_LIMIT) return;
    deferred_wait* victim = nullptr;
    spin_lock(&cache_defer_lock);
    if (cache_defer_cnt > DEFER_LIMIT) {
        if (prandom_u32() & 1)
            victim = list_first_entry(&cache_defer_list, deferred_wait, recent_link);
        else
            victim = list_last_entry(&cache_defer_list, deferred_wait, recent_link);
        __unhash_deferred_req(victim);
    }
    spin_unlock(&cache_defer_lock);
    if (victim) victim->revisit(victim, 1);
}

struct thread_deferred_req {
    deferred_wait handle;
    completion done;
};

void cache_restart_thread(deferred_wait* d, int) {
    auto* t = container_of(d, thread_deferred_req, handle);
    complete(&t->done);
}

// The calling thread waits itself; returns true when the entry stopped
// being pending meanwhile (the request then needs no parking).
bool cache_wait_req(cache_waiter* w, cache_entry_head* h) {
    thread_deferred_req sleeper;
    init_completion(&sleeper.done);
    sleeper.handle.revisit = cache_restart_thread;
    sleeper.handle.owner = nullptr;
    setup_deferral(&sleeper.handle, h, false);
    if (!test_bit(CE_PENDING, &h->entry_flags) ||
        wait_for_completion_interruptible_timeout(&sleeper.done, static_cast<unsigned long>(w->thread_wait)) <= 0) {
        spin_lock(&cache_defer_lock);
        bool hashed = !hlist_unhashed(&sleeper.handle.hash_link);
        if (hashed) __unhash_deferred_req(&sleeper.handle);
        spin_unlock(&cache_defer_lock);
        // A revisit that already took the record completes it: wait for
        // that before the record on this stack goes.
        if (!hashed) wait_for_completion(&sleeper.done);
    }
    return !test_bit(CE_PENDING, &h->entry_flags);
}

// Parks the request; false when it could not be.
bool cache_defer_req(cache_waiter* w, cache_entry_head* h) {
    if (w->thread_wait && cache_wait_req(w, h)) return false;
    deferred_wait* d = w->defer(w);
    if (!d) return false;
    setup_deferral(d, h, true);
    if (!test_bit(CE_PENDING, &h->entry_flags)) cache_revisit_request(h);
    cache_limit_defers();
    return true;
}

// Negates an entry no daemon can answer.
int try_to_negate_entry(cache_detail* cd, cache_entry_head* h) {
    write_lock(&cd->table_lock);
    int rv = cache_validity(h);
    if (rv == -EAGAIN) {
        set_bit(CE_NEGATIVE, &h->entry_flags);
        cache_fresh_locked(h, seconds_since_boot() + NEW_ENTRY_LIFETIME);
        rv = -ENOENT;
    }
    write_unlock(&cd->table_lock);
    cache_fresh_unlocked(h, cd);
    return rv;
}

}  // namespace

void cache_initialize() {
    if (!cache_cleaner_ready) {
        INIT_DELAYED_WORK(&cache_cleaner, do_cache_clean);
        cache_cleaner_ready = true;
    }
}

void cache_warn_dead_ref() {
    static constinit bool warned;
    if (warned) return;
    warned = true;
    pr_warn("RPC: cache entry referenced after its last reference went\n");
    dump_stack();
}

s32 cache_boot_time() {
    timespec64 boot;
    getboottime64(&boot);
    return static_cast<s32>(boot.tv_sec);
}

s32 seconds_since_boot() { return static_cast<s32>(ktime_get_real_seconds()) - cache_boot_time(); }

cache_detail* cache_create_net(const cache_detail* tmpl, net* ns) {
    auto* cd = static_cast<cache_detail*>(kmemdup(tmpl, sizeof(*tmpl), GFP_KERNEL));
    if (!cd) return ERR_PTR<cache_detail>(-ENOMEM);
    cd->buckets = static_cast<cache_entry_head**>(
        kcalloc(static_cast<size_t>(cd->bucket_count), sizeof(cache_entry_head*), GFP_KERNEL));
    if (!cd->buckets) {
        kfree(cd);
        return ERR_PTR<cache_detail>(-ENOMEM);
    }
    cd->net_ns = ns;
    return cd;
}
EXPORT_SYMBOL(cache_create_net);

void cache_destroy_net(cache_detail* cd, net*) {
    kfree(cd->buckets);
    kfree(cd);
}
EXPORT_SYMBOL(cache_destroy_net);

void sunrpc_init_cache_detail(cache_detail* cd) {
    rwlock_init(&cd->table_lock);
    INIT_LIST_HEAD(&cd->channel_queue);
    cd->next_check = 0;
    cd->entry_count = 0;
    atomic_set(&cd->reader_count, 0);
    cd->last_reader_close = 0;
    cd->last_no_listener = -1;
    spin_lock(&cache_list_lock);
    list_add(&cd->cache_link, &cache_list);
    spin_unlock(&cache_list_lock);
    cache_initialize();
    schedule_delayed_work(&cache_cleaner, 0);
}
EXPORT_SYMBOL(sunrpc_init_cache_detail);

void sunrpc_destroy_cache_detail(cache_detail* cd) {
    cache_purge(cd);
    spin_lock(&cache_list_lock);
    write_lock(&cd->table_lock);
    if (cd->entry_count || atomic_read(&cd->in_use)) {
        write_unlock(&cd->table_lock);
        spin_unlock(&cache_list_lock);
        pr_err("RPC: failed to unregister %s cache\n", cd->cache_name);
        return;
    }
    if (current_detail == cd) current_detail = nullptr;
    list_del_init(&cd->cache_link);
    write_unlock(&cd->table_lock);
    bool empty = list_empty(&cache_list);
    spin_unlock(&cache_list_lock);
    if (empty) cancel_delayed_work_sync(&cache_cleaner);
}
EXPORT_SYMBOL(sunrpc_destroy_cache_detail);

cache_entry_head* sunrpc_cache_lookup(cache_detail* cd, cache_entry_head* key, int hash) {
    read_lock(&cd->table_lock);
    for (cache_entry_head* h = cd->buckets[hash]; h; h = h->chain_next) {
        if (!cd->match(h, key)) continue;
        if (cache_is_expired(cd, h)) break;  // replaced below
        cache_get(h);
        read_unlock(&cd->table_lock);
        return h;
    }
    read_unlock(&cd->table_lock);

    cache_entry_head* n = cd->alloc();
    if (!n) return nullptr;
    cache_init_entry(n);
    cd->init(n, key);

    cache_entry_head* stale = nullptr;
    write_lock(&cd->table_lock);
    for (cache_entry_head** hp = &cd->buckets[hash]; *hp; hp = &(*hp)->chain_next) {
        cache_entry_head* h = *hp;
        if (!cd->match(h, key)) continue;
        if (cache_is_expired(cd, h)) {
            *hp = h->chain_next;
            h->chain_next = nullptr;
            cd->entry_count--;
            stale = h;
            break;
        }
        cache_get(h);
        write_unlock(&cd->table_lock);
        cache_put(n, cd);
        return h;
    }
    n->chain_next = cd->buckets[hash];
    cd->buckets[hash] = n;
    cd->entry_count++;
    cache_get(n);
    write_unlock(&cd->table_lock);
    if (stale) {
        // Its parked requests resume and look the key up again.
        cache_fresh_unlocked(stale, cd);
        cache_put(stale, cd);
    }
    return n;
}
EXPORT_SYMBOL(sunrpc_cache_lookup);

cache_entry_head* sunrpc_cache_update(cache_detail* cd, cache_entry_head* n, cache_entry_head* old, int hash) {
    if (!test_bit(CE_VALID, &old->entry_flags)) {
        write_lock(&cd->table_lock);
        if (!test_bit(CE_VALID, &old->entry_flags)) {
            if (test_bit(CE_NEGATIVE, &n->entry_flags))
                set_bit(CE_NEGATIVE, &old->entry_flags);
            else
                cd->update(old, n);
            cache_fresh_locked(old, n->expiry);
            write_unlock(&cd->table_lock);
            cache_fresh_unlocked(old, cd);
            return old;
        }
        write_unlock(&cd->table_lock);
    }
    cache_entry_head* r = cd->alloc();
    if (!r) {
        cache_put(old, cd);
        return nullptr;
    }
    cache_init_entry(r);
    cd->init(r, old);

    write_lock(&cd->table_lock);
    if (test_bit(CE_NEGATIVE, &n->entry_flags))
        set_bit(CE_NEGATIVE, &r->entry_flags);
    else
        cd->update(r, n);
    r->chain_next = cd->buckets[hash];
    cd->buckets[hash] = r;
    cd->entry_count++;
    cache_get(r);
    cache_fresh_locked(r, n->expiry);
    cache_fresh_locked(old, 0);
    write_unlock(&cd->table_lock);
    cache_fresh_unlocked(r, cd);
    cache_fresh_unlocked(old, cd);
    cache_put(old, cd);
    return r;
}
EXPORT_SYMBOL(sunrpc_cache_update);

int cache_check(cache_detail* cd, cache_entry_head* h, cache_waiter* w) {
    int rv = cache_validity(h);
    s32 now = seconds_since_boot();
    s32 age = now - h->refreshed_at;
    s32 lifetime = h->expiry - h->refreshed_at;

    if (!w) {
        if (rv == -EAGAIN) rv = -ENOENT;
    } else if (rv == -EAGAIN || (h->expiry != 0 && age > lifetime / 2)) {
        if (!test_and_set_bit(CE_PENDING, &h->entry_flags)) {
            int err = cd->upcall ? cd->upcall(cd, h) : sunrpc_cache_pipe_upcall(cd, h);
            if (err == -EINVAL)
                rv = try_to_negate_entry(cd, h);
            else if (err == -EAGAIN)
                cache_fresh_unlocked(h, cd);
        }
    }

    if (rv == -EAGAIN) {
        if (!cache_defer_req(w, h)) {
            rv = cache_validity(h);
            if (rv == -EAGAIN) rv = -ETIMEDOUT;
        }
    }
    if (rv) cache_put(h, cd);
    return rv;
}
EXPORT_SYMBOL(cache_check);

void cache_clean_deferred(void* owner) {
    LIST_HEAD(pending);
    spin_lock(&cache_defer_lock);
    deferred_wait *d, *tmp;
    list_for_each_entry_safe(d, tmp, &cache_defer_list, recent_link) {
        if (d->owner != owner) continue;
        __unhash_deferred_req(d);
        list_add_tail(&d->recent_link, &pending);
    }
    spin_unlock(&cache_defer_lock);
    while (!list_empty(&pending)) {
        d = list_first_entry(&pending, deferred_wait, recent_link);
        list_del_init(&d->recent_link);
        d->revisit(d, 1);
    }
}
EXPORT_SYMBOL(cache_clean_deferred);

namespace {

// One step of the cleaner: -1 after a full pass, 1 when an entry went.
int cache_clean() {
    spin_lock(&cache_list_lock);
    while (!current_detail || current_index >= current_detail->bucket_count) {
        list_link* next = current_detail ? current_detail->cache_link.next : cache_list.next;
        if (next == &cache_list) {
            current_detail = nullptr;
            spin_unlock(&cache_list_lock);
            return -1;
        }
        current_detail = list_entry(next, cache_detail, cache_link);
        s32 now = seconds_since_boot();
        if (current_detail->next_check > now) {
            current_index = current_detail->bucket_count;
        } else {
            current_index = 0;
            current_detail->next_check = now + CLEAN_INTERVAL;
        }
    }
    cache_detail* cd = current_detail;
    while (current_index < cd->bucket_count && !cd->buckets[current_index]) current_index++;

    cache_entry_head* gone = nullptr;
    if (current_index < cd->bucket_count) {
        write_lock(&cd->table_lock);
        for (cache_entry_head** hp = &cd->buckets[current_index]; *hp; hp = &(*hp)->chain_next) {
            cache_entry_head* h = *hp;
            if (h->expiry < cd->next_check) cd->next_check = h->expiry + 1;
            if (!cache_is_expired(cd, h)) continue;
            *hp = h->chain_next;
            h->chain_next = nullptr;
            cd->entry_count--;
            gone = h;
            break;
        }
        write_unlock(&cd->table_lock);
        if (!gone) current_index++;
    }
    spin_unlock(&cache_list_lock);
    if (!gone) return 0;
    set_bit(CE_CLEANED, &gone->entry_flags);
    cache_fresh_unlocked(gone, cd);
    cache_put(gone, cd);
    return 1;
}

void do_cache_clean(work_item*) {
    int delay = 5;
    if (cache_clean() == -1) delay = static_cast<int>(round_jiffies_relative(30 * HZ));
    spin_lock(&cache_list_lock);
    bool empty = list_empty(&cache_list);
    spin_unlock(&cache_list_lock);
    if (!empty) schedule_delayed_work(&cache_cleaner, static_cast<unsigned long>(delay));
}

}  // namespace

void cache_flush() {
    for (int pass = 0; pass < 2; pass++) {
        while (cache_clean() != -1) cond_resched();
    }
}
EXPORT_SYMBOL(cache_flush);

void cache_purge(cache_detail* cd) {
    cd->flushed_before = 0x7fffffff;
    cd->next_check = seconds_since_boot();
    cache_flush();
    cd->flushed_before = 1;
}
EXPORT_SYMBOL(cache_purge);
