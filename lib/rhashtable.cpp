// The resizable hash table.
#include <ulvek/bug.h>
#include <ulvek/cpumask.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/log2.h>
#include <ulvek/random.h>
#include <ulvek/rhashtable.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

namespace {

constexpr size_t kSmallTableBytes = 32768;

inline rht_link* marker(const rhashtable* ht, u32 bucket) {
    return reinterpret_cast<rht_link*>(((ht->config.end_marker_base + bucket) << 1) | 1UL);
}
inline char* obj_of(const rhashtable* ht, const rht_link* he) {
    return reinterpret_cast<char*>(const_cast<rht_link*>(he)) - ht->config.link_position;
}
inline u32 bucket_of(const rht_bucket_table* tbl, u32 hash) { return hash & (tbl->bucket_count - 1); }
inline spinlock* lock_of(const rht_bucket_table* tbl, u32 hash) { return &tbl->locks[hash & tbl->lock_mask]; }

u32 key_hashfn(const rhashtable* ht, const void* key) {
    return ht->config.key_hash(key, ht->config.key_length, ht->config.seed) >> RHT_HASH_RESERVED_SPACE;
}

u32 obj_raw_hashfn(const rhashtable* ht, const void* obj) {
    u32 h = ht->config.key_length
                ? ht->config.key_hash(static_cast<const char*>(obj) + ht->config.key_position,
                                      ht->config.key_length, ht->config.seed)
                : ht->config.object_hash(obj, ht->config.seed);
    return h >> RHT_HASH_RESERVED_SPACE;
}

inline u32 head_hashfn(const rhashtable* ht, const rht_bucket_table* tbl, const rht_link* he) {
    return bucket_of(tbl, obj_raw_hashfn(ht, obj_of(ht, he)));
}


// The table's lock of hash first, then the future table's (always this
// order); soft interrupts stay off while either is held.
void lock_buckets(rht_bucket_table* future, rht_bucket_table* old, u32 hash) {
    spin_lock_bh(lock_of(old, hash));
    if (future != old) spin_lock_bh(lock_of(future, hash));
}

void unlock_buckets(rht_bucket_table* future, rht_bucket_table* old, u32 hash) {
    if (future != old) spin_unlock_bh(lock_of(future, hash));
    spin_unlock_bh(lock_of(old, hash));
}

void bucket_table_free(rht_bucket_table* tbl) {
    if (!tbl) return;
    kfree(tbl->locks);
    kvfree(tbl);
}

rht_bucket_table* bucket_table_alloc(rhashtable* ht, size_t nbuckets) {
    size_t size = sizeof(rht_bucket_table) + nbuckets * sizeof(rht_link*);
    // Large arrays, or small ones when contiguous pages are short, come
    // from virtually contiguous memory.
    rht_bucket_table* tbl = nullptr;
    if (size <= kSmallTableBytes)
        tbl = static_cast<rht_bucket_table*>(kzalloc(size, GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY));
    if (!tbl) tbl = static_cast<rht_bucket_table*>(vzalloc(size));
    if (!tbl) return nullptr;
    tbl->bucket_count = nbuckets;
    size_t cpus = min(num_possible_cpus(), static_cast<unsigned>(RHT_MAX_LOCK_CPUS));
    size_t nlocks = min(static_cast<size_t>(roundup_pow_of_two(cpus * ht->config.locks_per_cpu)), nbuckets >> 1);
    if (!nlocks) nlocks = 1;
    tbl->locks = static_cast<spinlock*>(kmalloc_array(nlocks, sizeof(spinlock), GFP_KERNEL));
    if (!tbl->locks) {
        kvfree(tbl);
        return nullptr;
    }
    for (size_t i = 0; i < nlocks; i++) spin_lock_init(&tbl->locks[i]);
    tbl->lock_mask = nlocks - 1;
    for (size_t i = 0; i < nbuckets; i++) tbl->buckets[i] = marker(ht, i);
    return tbl;
}

bool grow_above_75(const rhashtable* ht, size_t n) {
    return static_cast<size_t>(atomic_read(&ht->element_count)) > (n / 4) * 3 &&
           (!ht->config.largest_shift ||
            static_cast<size_t>(atomic_read(&ht->size_shift)) < ht->config.largest_shift);
}

bool shrink_below_30(const rhashtable* ht, size_t n) {
    return static_cast<size_t>(atomic_read(&ht->element_count)) < n * 3 / 10 &&
           static_cast<size_t>(atomic_read(&ht->size_shift)) > ht->config.smallest_shift;
}

// Address of the link that ends bucket n's chain.
rht_link** bucket_tail(rht_bucket_table* tbl, u32 n) {
    rht_link** pprev = &tbl->buckets[n];
    for (rht_link* he = *pprev; !rht_is_a_nulls(he); he = he->next) pprev = &he->next;
    return pprev;
}

// Unzips the head of old bucket old_hash: the leading run of objects that
// share a new bucket is cut off the old chain and linked straight to the
// next object of that new bucket further down.
void chain_unzip(rhashtable* ht, rht_bucket_table* new_tbl, rht_bucket_table* old_tbl, u32 old_hash) {
    rht_link* p = old_tbl->buckets[old_hash];
    if (rht_is_a_nulls(p)) return;
    u32 new_hash = head_hashfn(ht, new_tbl, p);
    rht_link* he;
    for (he = p->next; !rht_is_a_nulls(he); he = he->next) {
        if (head_hashfn(ht, new_tbl, he) != new_hash) break;
        p = he;
    }
    rcu_assign_pointer(old_tbl->buckets[old_hash], p->next);
    rht_link* next = marker(ht, old_hash);
    if (!rht_is_a_nulls(he)) {
        for (he = he->next; !rht_is_a_nulls(he); he = he->next) {
            if (head_hashfn(ht, new_tbl, he) == new_hash) {
                next = he;
                break;
            }
        }
    }
    rcu_assign_pointer(p->next, next);
}

// Replaces every link to obj in the chain that starts at *head by next.
bool unlink_everywhere(rht_link** head, rht_link* obj, rht_link* next) {
    bool found = false;
    for (rht_link** pprev = head; !rht_is_a_nulls(*pprev);) {
        if (*pprev == obj) {
            rcu_assign_pointer(*pprev, next);
            found = true;
        } else {
            pprev = &(*pprev)->next;
        }
    }
    return found;
}

void __rhashtable_insert(rhashtable* ht, rht_link* obj, rht_bucket_table* tbl, u32 hash) {
    u32 idx = bucket_of(tbl, hash);
    rht_link* head = tbl->buckets[idx];
    obj->next = rht_is_a_nulls(head) ? marker(ht, idx) : head;
    rcu_assign_pointer(tbl->buckets[idx], obj);
    atomic_inc(&ht->element_count);
    if (ht->table == ht->future_table && grow_above_75(ht, tbl->bucket_count)) schedule_work(&ht->resize_work);
}

void rht_deferred_worker(work_item* work) {
    rhashtable* ht = container_of(work, rhashtable, resize_work);
    mutex_guard guard(&ht->lock);
    if (ht->dying) return;
    for (rht_walker* w : list_entries<&rht_walker::link>(&ht->walkers)) w->resized = true;
    size_t n = ht->table->bucket_count;
    // Failures leave the table as it was; the next change tries again.
    if (grow_above_75(ht, n))
        ignore_result(rhashtable_expand(ht));
    else if (shrink_below_30(ht, n))
        ignore_result(rhashtable_shrink(ht));
}

struct key_compare_arg {
    rhashtable* ht;
    const void* key;
};

bool rhashtable_compare(void* object, void* arg) {
    auto* x = static_cast<key_compare_arg*>(arg);
    return !memcmp(static_cast<char*>(object) + x->ht->config.key_position, x->key, x->ht->config.key_length);
}

}  // namespace

int rhashtable_init(rhashtable* ht, const rhashtable_config* config) {
    if ((config->key_length && !config->key_hash) || (!config->key_length && !config->object_hash)) return -EINVAL;
    if (config->end_marker_base && config->end_marker_base < (1U << RHT_BASE_SHIFT)) return -EINVAL;
    memset(ht, 0, sizeof(*ht));
    mutex_init(&ht->lock);
    INIT_LIST_HEAD(&ht->walkers);
    ht->config = *config;
    ht->config.smallest_shift = max(ht->config.smallest_shift, static_cast<size_t>(2));
    ht->config.locks_per_cpu =
        config->locks_per_cpu ? roundup_pow_of_two(config->locks_per_cpu) : RHT_BUCKET_LOCKS_PER_CPU;
    size_t size = RHT_DEFAULT_BUCKETS;
    if (config->expected_count)
        size = max(static_cast<size_t>(roundup_pow_of_two(config->expected_count * 4 / 3)),
                   static_cast<size_t>(1) << ht->config.smallest_shift);
    rht_bucket_table* tbl = bucket_table_alloc(ht, size);
    if (!tbl) return -ENOMEM;
    atomic_set(&ht->element_count, 0);
    atomic_set(&ht->size_shift, ilog2(tbl->bucket_count));
    RCU_INIT_POINTER(ht->table, tbl);
    RCU_INIT_POINTER(ht->future_table, tbl);
    if (!ht->config.seed) {
        do ht->config.seed = prandom_u32();
        while (!ht->config.seed);
    }
    INIT_WORK(&ht->resize_work, rht_deferred_worker);
    return 0;
}
EXPORT_SYMBOL(rhashtable_init);

void rhashtable_destroy(rhashtable* ht) {
    ht->dying = true;
    cancel_work_sync(&ht->resize_work);
    mutex_guard guard(&ht->lock);
    bucket_table_free(ht->table);
    ht->table = ht->future_table = nullptr;
}
EXPORT_SYMBOL(rhashtable_destroy);

void rhashtable_insert(rhashtable* ht, rht_link* obj) {
    rcu_read_guard rcu;
    rht_bucket_table* tbl = rcu_dereference(ht->future_table);
    rht_bucket_table* old_tbl = rcu_dereference(ht->table);
    u32 hash = obj_raw_hashfn(ht, obj_of(ht, obj));
    lock_buckets(tbl, old_tbl, hash);
    __rhashtable_insert(ht, obj, tbl, hash);
    unlock_buckets(tbl, old_tbl, hash);
}
EXPORT_SYMBOL(rhashtable_insert);

// While a resize runs, an object can be reached through links of two kinds:
// links that both tables' chains use, and links that only one of them uses.
// An expansion shares the current table's chain, which it has not yet
// unzipped, with both future buckets; the future bucket's own links are its
// head, its newest objects and the links that unzipping made skip the
// sibling bucket's objects. So the current chain goes first, its link
// taking the object's successor whatever its bucket; then the future
// chain's own link skips to the next object of this future bucket, so that
// a link of one future bucket never leads into the other's objects once
// these are unzipped. A shrink shares the old chains, which it has taken
// whole into the future chain: there the future chain goes first, its link
// taking the successor; what is left to the old chain is its own head,
// which must not be left on an object of the old bucket the shrink joined
// behind it (removing that one too would leave the head on it).
bool rhashtable_remove(rhashtable* ht, rht_link* obj) {
    rcu_read_guard rcu;
    rht_bucket_table* old_tbl = rcu_dereference(ht->table);
    rht_bucket_table* new_tbl = rcu_dereference(ht->future_table);
    u32 hash = obj_raw_hashfn(ht, obj_of(ht, obj));
    u32 idx = bucket_of(new_tbl, hash);
    u32 old_idx = bucket_of(old_tbl, hash);
    lock_buckets(new_tbl, old_tbl, hash);
    bool found = false;
    if (old_tbl->bucket_count > new_tbl->bucket_count) {
        found = unlink_everywhere(&new_tbl->buckets[idx], obj, obj->next);
        rht_link* next = obj->next;
        if (!rht_is_a_nulls(next) && head_hashfn(ht, old_tbl, next) != old_idx) next = marker(ht, old_idx);
        found |= unlink_everywhere(&old_tbl->buckets[old_idx], obj, next);
    } else {
        if (old_tbl != new_tbl) found = unlink_everywhere(&old_tbl->buckets[old_idx], obj, obj->next);
        rht_link* next = obj->next;
        if (old_tbl != new_tbl) {
            while (!rht_is_a_nulls(next) && head_hashfn(ht, new_tbl, next) != idx) next = next->next;
            if (rht_is_a_nulls(next)) next = marker(ht, idx);
        }
        found |= unlink_everywhere(&new_tbl->buckets[idx], obj, next);
    }
    unlock_buckets(new_tbl, old_tbl, hash);
    if (found) {
        atomic_dec(&ht->element_count);
        if (ht->table == ht->future_table && shrink_below_30(ht, new_tbl->bucket_count))
            schedule_work(&ht->resize_work);
    }
    return found;
}
EXPORT_SYMBOL(rhashtable_remove);

void* rhashtable_lookup_compare(rhashtable* ht, const void* key, bool (*compare)(void*, void*), void* arg) {
    rcu_read_guard rcu;
    rht_bucket_table* old_tbl = rcu_dereference(ht->table);
    rht_bucket_table* tbl = rcu_dereference(ht->future_table);
    u32 hash = key_hashfn(ht, key);
    for (;;) {
        for (rht_link* he = rcu_dereference(tbl->buckets[bucket_of(tbl, hash)]); !rht_is_a_nulls(he);
             he = rcu_dereference(he->next)) {
            if (compare(obj_of(ht, he), arg)) return obj_of(ht, he);
        }
        if (tbl == old_tbl) return nullptr;
        tbl = old_tbl;
    }
}
EXPORT_SYMBOL(rhashtable_lookup_compare);

void* rhashtable_lookup(rhashtable* ht, const void* key) {
    BUG_ON(!ht->config.key_length);
    key_compare_arg arg = {ht, key};
    return rhashtable_lookup_compare(ht, key, rhashtable_compare, &arg);
}
EXPORT_SYMBOL(rhashtable_lookup);

bool rhashtable_lookup_compare_insert(rhashtable* ht, rht_link* obj, bool (*compare)(void*, void*), void* arg) {
    BUG_ON(!ht->config.key_length);
    rcu_read_guard rcu;
    rht_bucket_table* old_tbl = rcu_dereference(ht->table);
    rht_bucket_table* new_tbl = rcu_dereference(ht->future_table);
    u32 hash = obj_raw_hashfn(ht, obj_of(ht, obj));
    lock_buckets(new_tbl, old_tbl, hash);
    bool inserted = false;
    if (!rhashtable_lookup_compare(ht, obj_of(ht, obj) + ht->config.key_position, compare, arg)) {
        __rhashtable_insert(ht, obj, new_tbl, hash);
        inserted = true;
    }
    unlock_buckets(new_tbl, old_tbl, hash);
    return inserted;
}
EXPORT_SYMBOL(rhashtable_lookup_compare_insert);

bool rhashtable_lookup_insert(rhashtable* ht, rht_link* obj) {
    key_compare_arg arg = {ht, obj_of(ht, obj) + ht->config.key_position};
    return rhashtable_lookup_compare_insert(ht, obj, rhashtable_compare, &arg);
}
EXPORT_SYMBOL(rhashtable_lookup_insert);

int rhashtable_expand(rhashtable* ht) {
    rht_bucket_table* old_tbl = ht->table;
    rht_bucket_table* new_tbl = bucket_table_alloc(ht, old_tbl->bucket_count * 2);
    if (!new_tbl) return -ENOMEM;
    atomic_inc(&ht->size_shift);
    rcu_assign_pointer(ht->future_table, new_tbl);
    // From here on every insertion goes to the new table.
    synchronize_sched();

    // Each new bucket reaches its first old object, through chains that
    // still interleave objects of the sibling bucket.
    for (u32 new_hash = 0; new_hash < new_tbl->bucket_count; new_hash++) {
        u32 old_hash = bucket_of(old_tbl, new_hash);
        lock_buckets(new_tbl, old_tbl, new_hash);
        for (rht_link* he = old_tbl->buckets[old_hash]; !rht_is_a_nulls(he); he = he->next) {
            if (head_hashfn(ht, new_tbl, he) == new_hash) {
                rcu_assign_pointer(*bucket_tail(new_tbl, new_hash), he);
                break;
            }
        }
        unlock_buckets(new_tbl, old_tbl, new_hash);
        cond_resched();
    }

    // Unzip, one run per old bucket and grace period, until all are empty.
    bool complete = false;
    while (!complete && !ht->dying) {
        synchronize_sched();
        complete = true;
        for (u32 old_hash = 0; old_hash < old_tbl->bucket_count; old_hash++) {
            lock_buckets(new_tbl, old_tbl, old_hash);
            chain_unzip(ht, new_tbl, old_tbl, old_hash);
            if (!rht_is_a_nulls(old_tbl->buckets[old_hash])) complete = false;
            unlock_buckets(new_tbl, old_tbl, old_hash);
            cond_resched();
        }
    }
    rcu_assign_pointer(ht->table, new_tbl);
    synchronize_sched();
    bucket_table_free(old_tbl);
    return 0;
}
EXPORT_SYMBOL(rhashtable_expand);

int rhashtable_shrink(rhashtable* ht) {
    rht_bucket_table* tbl = ht->table;
    rht_bucket_table* new_tbl = bucket_table_alloc(ht, tbl->bucket_count / 2);
    if (!new_tbl) return -ENOMEM;
    rcu_assign_pointer(ht->future_table, new_tbl);
    synchronize_sched();
    // Each new bucket takes the chains of its two old buckets at its tail.
    for (u32 new_hash = 0; new_hash < new_tbl->bucket_count; new_hash++) {
        lock_buckets(new_tbl, tbl, new_hash);
        rcu_assign_pointer(*bucket_tail(new_tbl, new_hash), tbl->buckets[new_hash]);
        rcu_assign_pointer(*bucket_tail(new_tbl, new_hash), tbl->buckets[new_hash + new_tbl->bucket_count]);
        unlock_buckets(new_tbl, tbl, new_hash);
        cond_resched();
    }
    rcu_assign_pointer(ht->table, new_tbl);
    atomic_dec(&ht->size_shift);
    synchronize_sched();
    bucket_table_free(tbl);
    return 0;
}
EXPORT_SYMBOL(rhashtable_shrink);

int rhashtable_walk_init(rhashtable* ht, rht_iter* iter) {
    iter->table = ht;
    iter->at = nullptr;
    iter->slot = 0;
    iter->skip = 0;
    iter->walker = static_cast<rht_walker*>(kzalloc(sizeof(rht_walker), GFP_KERNEL));
    if (!iter->walker) return -ENOMEM;
    mutex_guard guard(&ht->lock);
    list_add(&iter->walker->link, &ht->walkers);
    return 0;
}
EXPORT_SYMBOL(rhashtable_walk_init);

void rhashtable_walk_exit(rht_iter* iter) {
    {
        mutex_guard guard(&iter->table->lock);
        list_del(&iter->walker->link);
    }
    kfree(iter->walker);
}
EXPORT_SYMBOL(rhashtable_walk_exit);

int rhashtable_walk_start(rht_iter* iter) {
    rcu_read_lock();
    if (iter->walker->resized) {
        iter->slot = 0;
        iter->skip = 0;
        iter->walker->resized = false;
        return -EAGAIN;
    }
    return 0;
}
EXPORT_SYMBOL(rhashtable_walk_start);

void* rhashtable_walk_next(rht_iter* iter) {
    rhashtable* ht = iter->table;
    if (iter->walker->resized) {
        iter->at = nullptr;
        iter->slot = 0;
        iter->skip = 0;
        iter->walker->resized = false;
        return ERR_PTR(-EAGAIN);
    }
    rht_bucket_table* tbl = rcu_dereference(ht->table);
    rht_link* p = iter->at;
    if (p) {
        p = rcu_dereference(p->next);
        if (!rht_is_a_nulls(p)) {
            iter->skip++;
            iter->at = p;
            return obj_of(ht, p);
        }
        iter->skip = 0;
        iter->slot++;
    }
    for (; iter->slot < tbl->bucket_count; iter->slot++) {
        unsigned skip = iter->skip;
        for (p = rcu_dereference(tbl->buckets[iter->slot]); !rht_is_a_nulls(p); p = rcu_dereference(p->next)) {
            if (!skip) break;
            skip--;
        }
        if (!rht_is_a_nulls(p)) {
            iter->skip++;
            iter->at = p;
            return obj_of(ht, p);
        }
        iter->skip = 0;
    }
    iter->at = nullptr;
    return nullptr;
}
EXPORT_SYMBOL(rhashtable_walk_next);

void rhashtable_walk_stop(rht_iter* iter) {
    iter->at = nullptr;
    rcu_read_unlock();
}
EXPORT_SYMBOL(rhashtable_walk_stop);
