// The metadata block cache. Each cache has two hash tables (by device and
// block, by key), each chain with its own lock; an entry's use counts are
// guarded by one of eight shared entry locks. Lock order: a block chain,
// then an index chain, then an entry lock; mb_cache_spinlock is never held
// while a chain lock is taken.
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/mbcache.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/swap.h>
#include <ulvek/wait.h>

struct mb_cache_chain {
    hash_list_head head;
    spinlock lock;  // guards: head and the links on it
};

struct mb_cache {
    list_link c_cache_list;
    const char* c_name;
    atomic_t c_entry_count;
    int c_max_entries;
    int c_bucket_bits;
    mb_cache_chain* c_block_hash;
    mb_cache_chain* c_index_hash;
};

namespace {

// A writer adds this plus one to e_used: used at or above it means a writer.
constexpr unsigned short MB_CACHE_WRITER = 0x7fff;
constexpr int kEntryLockBits = 3;

LIST_HEAD(mb_cache_list);
LIST_HEAD(mb_cache_lru_list);
constinit spinlock mb_cache_spinlock = SPINLOCK_UNLOCKED;  // guards: mb_cache_list, mb_cache_lru_list, e_lru_list

struct alignas(64) entry_lock_slot {
    spinlock lock;  // guards: e_used, e_queued of the entries hashed to it
};
constinit entry_lock_slot mb_cache_bg_lock[1 << kEntryLockBits] = {};
DECLARE_WAIT_QUEUE_HEAD(mb_cache_queue);
kmem_cache* mb_cache_kmem_cache;

u32 hash_32(u32 x, int bits) { return (x * 0x9E370001u) >> (32 - bits); }

spinlock* entry_lock(const mb_cache_entry* ce) {
    return &mb_cache_bg_lock[hash_32(static_cast<u32>(reinterpret_cast<unsigned long>(ce)), kEntryLockBits)].lock;
}

mb_cache_chain* block_chain(mb_cache* cache, bdev* dev, sector_t block) {
    u32 x = static_cast<u32>(reinterpret_cast<unsigned long>(dev)) + static_cast<u32>(block);
    return &cache->c_block_hash[hash_32(x, cache->c_bucket_bits)];
}

// The entry of a block on its chain; caller holds the chain's lock.
mb_cache_entry* block_entry(mb_cache_chain* bc, bdev* dev, sector_t block) {
    for (hash_list_link* l = bc->head.first; l; l = l->next) {
        auto* e = container_of(l, mb_cache_entry, e_block_list);
        if (e->e_bdev == dev && e->e_block == block) return e;
    }
    return nullptr;
}

bool block_cached(mb_cache_chain* bc, bdev* dev, sector_t block) {
    spin_guard g(&bc->lock);
    return block_entry(bc, dev, block);
}

mb_cache_chain* index_chain(mb_cache* cache, u32 key) { return &cache->c_index_hash[hash_32(key, cache->c_bucket_bits)]; }

// Caller holds the entry lock.
bool entry_idle(const mb_cache_entry* ce) { return !ce->e_used && !ce->e_queued && !atomic_read(&ce->e_refcnt); }

bool block_hashed(const mb_cache_entry* ce) { return !hlist_unhashed(&ce->e_block_list); }

void entry_forget(mb_cache_entry* ce) {
    atomic_dec(&ce->e_cache->c_entry_count);
    kmem_cache_free(mb_cache_kmem_cache, ce);
}

// Waits, holding the entry lock across the checks, until the entry's users
// allow the caller in: a writer needs nobody, a reader no writer.
void wait_for_users(mb_cache_entry* ce, spinlock* lock, unsigned short limit) {
    if (ce->e_used < limit) return;
    DEFINE_WAIT(w);
    ce->e_queued++;
    for (;;) {
        prepare_to_wait(&mb_cache_queue, &w, TASK_UNINTERRUPTIBLE);
        if (ce->e_used < limit) break;
        spin_unlock(lock);
        schedule();
        spin_lock(lock);
    }
    finish_wait(&mb_cache_queue, &w);
    ce->e_queued--;
}

void lru_remove(mb_cache_entry* ce) {
    spin_guard g(&mb_cache_spinlock);
    list_del_init(&ce->e_lru_list);
}

// Takes an idle entry that the caller found on the LRU (and took off it)
// out of both tables when it is still idle and off the LRU under the chain
// locks; false when someone got to it first.
bool unhash_if_idle(mb_cache_entry* ce) {
    spin_lock(&ce->e_block_hash_p->lock);
    spin_lock(&ce->e_index_hash_p->lock);
    spinlock* el = entry_lock(ce);
    spin_lock(el);
    bool take = entry_idle(ce) && list_empty(&ce->e_lru_list);
    if (take) {
        hlist_del_init(&ce->e_block_list);
        hlist_del_init(&ce->e_index_list);
    }
    spin_unlock(el);
    spin_unlock(&ce->e_index_hash_p->lock);
    spin_unlock(&ce->e_block_hash_p->lock);
    return take;
}

// Walks the LRU from its oldest entry for entries that pick() selects:
// busy ones are left off the LRU, idle ones taken out of their tables and
// handed to take(); stop() ends the walk early. The walk restarts from the
// oldest entry after every recheck, as the lock was dropped for it.
template <typename Pick, typename Take>
void lru_reclaim(Pick pick, Take take) {
    spin_lock(&mb_cache_spinlock);
    list_link* l = mb_cache_lru_list.next;
    while (l != &mb_cache_lru_list) {
        auto* ce = container_of(l, mb_cache_entry, e_lru_list);
        l = l->next;
        if (!pick(ce)) continue;
        list_del_init(&ce->e_lru_list);
        // The count fields are read unlocked here; the recheck decides.
        if (ce->e_used || ce->e_queued || atomic_read(&ce->e_refcnt)) continue;
        spin_unlock(&mb_cache_spinlock);
        bool taken = unhash_if_idle(ce);
        if (taken && !take(ce)) return;
        spin_lock(&mb_cache_spinlock);
        l = mb_cache_lru_list.next;
    }
    spin_unlock(&mb_cache_spinlock);
}

void free_list(list_link* freed) {
    while (!list_empty(freed)) {
        auto* ce = list_first_entry(freed, mb_cache_entry, e_lru_list);
        list_del_init(&ce->e_lru_list);
        entry_forget(ce);
    }
}

mb_cache_entry* __mb_cache_entry_find(hash_list_link* l, mb_cache_chain* chain, bdev* dev, u32 key) {
    for (; l; l = l->next) {
        auto* ce = container_of(l, mb_cache_entry, e_index_list);
        if (ce->e_bdev != dev || ce->e_key != key) continue;
        // The count keeps it alive between the two locks.
        atomic_inc(&ce->e_refcnt);
        spin_unlock(&chain->lock);
        spinlock* el = entry_lock(ce);
        spin_lock(el);
        atomic_dec(&ce->e_refcnt);
        ce->e_used++;
        wait_for_users(ce, el, MB_CACHE_WRITER);
        spin_unlock(el);
        lru_remove(ce);
        if (!block_hashed(ce)) {
            mb_cache_entry_release(ce);
            return ERR_PTR<mb_cache_entry>(-EAGAIN);
        }
        return ce;
    }
    spin_unlock(&chain->lock);
    return nullptr;
}

unsigned long mb_cache_shrink_count(shrinker*, shrink_request*) {
    unsigned long count = 0;
    spin_guard g(&mb_cache_spinlock);
    list_link* l;
    list_for_each(l, &mb_cache_list) count += atomic_read(&container_of(l, mb_cache, c_cache_list)->c_entry_count);
    return vfs_pressure_ratio(count);
}

unsigned long mb_cache_shrink_scan(shrinker*, shrink_request* req) {
    LIST_HEAD(freed);
    unsigned long left = req->scan_target, n = 0;
    spin_lock(&mb_cache_spinlock);
    while (left-- && !list_empty(&mb_cache_lru_list)) {
        auto* ce = list_first_entry(&mb_cache_lru_list, mb_cache_entry, e_lru_list);
        list_del_init(&ce->e_lru_list);
        if (ce->e_used || ce->e_queued || atomic_read(&ce->e_refcnt)) continue;
        spin_unlock(&mb_cache_spinlock);
        if (unhash_if_idle(ce)) {
            list_add_tail(&ce->e_lru_list, &freed);
            n++;
        }
        spin_lock(&mb_cache_spinlock);
    }
    spin_unlock(&mb_cache_spinlock);
    free_list(&freed);
    return n;
}

constinit shrinker mb_cache_shrinker = {
    .count_items = mb_cache_shrink_count,
    .scan_items = mb_cache_shrink_scan,
    .seek_cost = DEFAULT_SEEKS,
    .batch = 0,
    .flags = 0,
    .list = {},
    .deferred_count = nullptr,
};

int __init init_mbcache() { return register_shrinker(&mb_cache_shrinker); }
fs_initcall(init_mbcache);

}  // namespace

mb_cache* mb_cache_create(const char* name, int bucket_bits) {
    auto* cache = static_cast<mb_cache*>(kzalloc(sizeof(mb_cache), GFP_KERNEL));
    if (!cache) return nullptr;
    cache->c_name = name;
    atomic_set(&cache->c_entry_count, 0);
    cache->c_bucket_bits = bucket_bits;
    size_t buckets = size_t{1} << bucket_bits;
    cache->c_block_hash = static_cast<mb_cache_chain*>(kmalloc(buckets * sizeof(mb_cache_chain), GFP_KERNEL));
    cache->c_index_hash = static_cast<mb_cache_chain*>(kmalloc(buckets * sizeof(mb_cache_chain), GFP_KERNEL));
    if (!cache->c_block_hash || !cache->c_index_hash) goto fail;
    for (size_t n = 0; n < buckets; n++) {
        INIT_HLIST_HEAD(&cache->c_block_hash[n].head);
        spin_lock_init(&cache->c_block_hash[n].lock);
        INIT_HLIST_HEAD(&cache->c_index_hash[n].head);
        spin_lock_init(&cache->c_index_hash[n].lock);
    }
    if (!mb_cache_kmem_cache) {
        mb_cache_kmem_cache = kmem_cache_create(name, sizeof(mb_cache_entry), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
        if (!mb_cache_kmem_cache) goto fail;
    }
    cache->c_max_entries = static_cast<int>(buckets) << 4;
    {
        spin_guard g(&mb_cache_spinlock);
        list_add(&cache->c_cache_list, &mb_cache_list);
    }
    return cache;
fail:
    kfree(cache->c_index_hash);
    kfree(cache->c_block_hash);
    kfree(cache);
    return nullptr;
}

void mb_cache_destroy(mb_cache* cache) {
    LIST_HEAD(freed);
    bool last;
    {
        spin_guard g(&mb_cache_spinlock);
        list_link* l = mb_cache_lru_list.next;
        while (l != &mb_cache_lru_list) {
            auto* ce = container_of(l, mb_cache_entry, e_lru_list);
            l = l->next;
            if (ce->e_cache == cache) list_move_tail(&ce->e_lru_list, &freed);
        }
        list_del(&cache->c_cache_list);
        last = list_empty(&mb_cache_list);
    }
    list_link* l;
    list_for_each(l, &freed) {
        auto* ce = container_of(l, mb_cache_entry, e_lru_list);
        spin_lock(&ce->e_block_hash_p->lock);
        spin_lock(&ce->e_index_hash_p->lock);
        hlist_del_init(&ce->e_block_list);
        hlist_del_init(&ce->e_index_list);
        spin_unlock(&ce->e_index_hash_p->lock);
        spin_unlock(&ce->e_block_hash_p->lock);
    }
    free_list(&freed);
    if (int orphans = atomic_read(&cache->c_entry_count))
        pr_err("cache %s: %d orphaned entries\n", cache->c_name, orphans);
    if (last) {
        kmem_cache_destroy(mb_cache_kmem_cache);
        mb_cache_kmem_cache = nullptr;
    }
    kfree(cache->c_index_hash);
    kfree(cache->c_block_hash);
    kfree(cache);
}

void mb_cache_shrink(bdev* dev) {
    LIST_HEAD(freed);
    lru_reclaim([dev](mb_cache_entry* ce) { return ce->e_bdev == dev; },
                [&freed](mb_cache_entry* ce) {
                    list_add_tail(&ce->e_lru_list, &freed);
                    return true;
                });
    free_list(&freed);
}

mb_cache_entry* mb_cache_entry_alloc(mb_cache* cache, gfp_t gfp) {
    mb_cache_entry* ce = nullptr;
    if (atomic_read(&cache->c_entry_count) >= cache->c_max_entries) {
        // Full: reuse this cache's oldest idle entry.
        lru_reclaim([cache](mb_cache_entry* e) { return e->e_cache == cache; },
                    [&ce](mb_cache_entry* e) {
                        ce = e;
                        return false;
                    });
    }
    if (!ce) {
        ce = static_cast<mb_cache_entry*>(kmem_cache_alloc(mb_cache_kmem_cache, gfp));
        if (!ce) return nullptr;
        atomic_inc(&cache->c_entry_count);
        INIT_LIST_HEAD(&ce->e_lru_list);
        INIT_HLIST_NODE(&ce->e_block_list);
        INIT_HLIST_NODE(&ce->e_index_list);
        ce->e_cache = cache;
        ce->e_queued = 0;
        atomic_set(&ce->e_refcnt, 0);
    }
    ce->e_block_hash_p = &cache->c_block_hash[0];
    ce->e_index_hash_p = &cache->c_index_hash[0];
    ce->e_used = 1 + MB_CACHE_WRITER;
    return ce;
}

int mb_cache_entry_insert(mb_cache_entry* ce, bdev* dev, sector_t block, u32 key) {
    mb_cache* cache = ce->e_cache;
    mb_cache_chain* bc = block_chain(cache, dev, block);
    if (block_cached(bc, dev, block)) return -EBUSY;
    // An entry inserted again leaves its old places (other chains: one
    // lock at a time, none held).
    if (block_hashed(ce) || !hlist_unhashed(&ce->e_index_list)) {
        spin_lock(&ce->e_block_hash_p->lock);
        hlist_del_init(&ce->e_block_list);
        spin_unlock(&ce->e_block_hash_p->lock);
        spin_lock(&ce->e_index_hash_p->lock);
        hlist_del_init(&ce->e_index_list);
        spin_unlock(&ce->e_index_hash_p->lock);
    }
    spin_lock(&bc->lock);
    if (block_entry(bc, dev, block)) {
        spin_unlock(&bc->lock);
        return -EBUSY;
    }
    ce->e_bdev = dev;
    ce->e_block = block;
    ce->e_block_hash_p = bc;
    hlist_add_head(&ce->e_block_list, &bc->head);
    spin_unlock(&bc->lock);
    mb_cache_chain* ic = index_chain(cache, key);
    spin_guard g(&ic->lock);
    ce->e_key = key;
    ce->e_index_hash_p = ic;
    hlist_add_head(&ce->e_index_list, &ic->head);
    return 0;
}

void mb_cache_entry_release(mb_cache_entry* ce) {
    spinlock* el = entry_lock(ce);
    bool forget = false;
    {
        spin_guard g(el);
        if (ce->e_queued) wake_up_all(&mb_cache_queue);
        if (ce->e_used >= MB_CACHE_WRITER) ce->e_used -= MB_CACHE_WRITER;
        ce->e_used--;
        if (entry_idle(ce)) {
            if (!block_hashed(ce)) {
                forget = true;
            } else {
                spin_guard lru(&mb_cache_spinlock);
                if (list_empty(&ce->e_lru_list)) list_add_tail(&ce->e_lru_list, &mb_cache_lru_list);
            }
        }
    }
    if (forget) entry_forget(ce);
}

void mb_cache_entry_free(mb_cache_entry* ce) {
    {
        spin_guard g(&ce->e_index_hash_p->lock);
        hlist_del_init(&ce->e_index_list);
    }
    {
        spin_guard g(&ce->e_block_hash_p->lock);
        hlist_del_init(&ce->e_block_list);
    }
    mb_cache_entry_release(ce);
}

mb_cache_entry* mb_cache_entry_get(mb_cache* cache, bdev* dev, sector_t block) {
    mb_cache_chain* bc = block_chain(cache, dev, block);
    spin_lock(&bc->lock);
    if (mb_cache_entry* ce = block_entry(bc, dev, block)) {
        atomic_inc(&ce->e_refcnt);
        spin_unlock(&bc->lock);
        spinlock* el = entry_lock(ce);
        spin_lock(el);
        atomic_dec(&ce->e_refcnt);
        wait_for_users(ce, el, 1);
        ce->e_used += 1 + MB_CACHE_WRITER;
        spin_unlock(el);
        lru_remove(ce);
        if (!block_hashed(ce)) {
            mb_cache_entry_release(ce);
            return nullptr;
        }
        return ce;
    }
    spin_unlock(&bc->lock);
    return nullptr;
}

mb_cache_entry* mb_cache_entry_find_first(mb_cache* cache, bdev* dev, u32 key) {
    mb_cache_chain* ic = index_chain(cache, key);
    spin_lock(&ic->lock);
    return __mb_cache_entry_find(ic->head.first, ic, dev, key);
}

mb_cache_entry* mb_cache_entry_find_next(mb_cache_entry* prev, bdev* dev, u32 key) {
    mb_cache_chain* ic = index_chain(prev->e_cache, key);
    spin_lock(&ic->lock);
    mb_cache_entry* ce = __mb_cache_entry_find(prev->e_index_list.next, ic, dev, key);
    mb_cache_entry_release(prev);
    return ce;
}
