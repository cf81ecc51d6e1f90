// The slab caches' public face: the list of caches, creating (or merging
// into a compatible cache), destroying and shrinking them, the kmalloc size
// classes and the slabinfo text.
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "internal.h"
#include <ulvek/rcupdate.h>
#include "slab.h"

extern "C" {
DEFINE_MUTEX(slab_mutex);  // guards: slab_caches, every cache's users, creation and re-tuning
LIST_HEAD(slab_caches);
// Supplies the kmem_cache records themselves: kmem_cache_create and create_kmalloc_cache allocate
// from it, so it must be set up before either runs.
kmem_cache* kmem_cache_of_caches;
// Entry i serves objects of 1 << i bytes. create_kmalloc_caches fills entries 7 to 22, and
// kmalloc_slab picks among them.
constinit kmem_cache* kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
int slab_nomerge;
}

namespace {

// Classes of requests of 1 to 192 bytes, by (size - 1) / 8.
constinit s8 size_index[24] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8};

// With KC_LINE_ALIGN the 64-byte line is halved while the object still fits in half of it, so
// small objects share a line without straddling two. Size 20 gives 32, size 100 gives 64. A larger
// alignment asked by the caller wins, and 8 is the floor.
unsigned calculate_alignment(unsigned flags, unsigned align, unsigned size) {
    if (flags & KC_LINE_ALIGN) {
        unsigned ralign = 64;
        while (size <= ralign / 2) ralign /= 2;
        align = max(align, ralign);
    }
    align = max(align, 8u);
    return ALIGN_UP(align, 4u);
}

// A constructor rules merging out because the other users would neither expect nor preserve its
// constructed state. A negative users count marks a cache that create_boot_cache set up and nobody
// has opened to sharing since.
bool slab_unmergeable(const kmem_cache* c) {
    return slab_nomerge || (c->flags & KC_NEVER_MERGE) || c->constructor || c->users < 0;
}

// The caller holds slab_mutex, which keeps the list still during the walk. With no flags or
// alignment, a request of 52 bytes is rounded to 56 and can join a cache of 56-byte objects, but
// not one of 64, which would waste 8 bytes per object.
kmem_cache* find_mergeable(size_t size, size_t align, unsigned flags, void (*ctor)(void*)) {
    if (slab_nomerge || (flags & KC_NEVER_MERGE) || ctor) return nullptr;
    size = ALIGN_UP(size, 4u);
    align = calculate_alignment(flags, static_cast<unsigned>(align), static_cast<unsigned>(size));
    size = ALIGN_UP(size, align);
    // Oldest first: the list runs newest to oldest.
    for (list_link* pos = slab_caches.prev; pos != &slab_caches; pos = pos->prev) {
        kmem_cache* c = list_entry(pos, kmem_cache, cache_link);
        if (slab_unmergeable(c)) continue;
        // This has to come before the waste check below, whose unsigned subtraction would wrap for
        // a smaller cache.
        if (size > c->objsize) continue;
        if ((flags & KC_MERGE_SAME) != (c->flags & KC_MERGE_SAME)) continue;
        // Objects lie objsize apart, so objsize must be a multiple of the alignment for every
        // object to be aligned. The mask works only for a power of two.
        if (c->objsize & (align - 1)) continue;
        if (c->objsize - size >= sizeof(void*)) continue;
        if (c->alignment < align || c->alignment % align) continue;
        return c;
    }
    return nullptr;
}

}  // namespace

bool slab_is_available() { return slab_state >= SLAB_UP; }

// The result may be a cache that others already use, and it then keeps its first name. Each
// successful call therefore needs its own kmem_cache_destroy. KC_CREATE_MASK drops the remaining
// flag bits, such as KC_POISON and KC_RED_ZONE, before they can affect merging or creation.
kmem_cache* kmem_cache_create(const char* name, size_t size, size_t align, unsigned long flags,
                              void (*ctor)(void*)) {
    int err = 0;
    kmem_cache* c = nullptr;
    const char* cache_name = nullptr;
    unsigned kflags = static_cast<unsigned>(flags) & KC_CREATE_MASK;
    // The CPU hotplug hold is taken before slab_mutex. Destroying and shrinking use the same
    // order, and reversing it in one place could deadlock.
    get_online_cpus();
    mutex_lock(&slab_mutex);
    if (kmem_cache* m = find_mergeable(size, align, kflags, ctor)) {
        m->users++;
        // kmem_cache_size reports this value to all users of the merged cache, so it only grows.
        m->user_size = max(m->user_size, static_cast<unsigned>(size));
        mutex_unlock(&slab_mutex);
        put_online_cpus();
        return m;
    }
    cache_name = kstrdup_const(name, gfp_kernel);
    if (!cache_name) {
        err = -ENOMEM;
        goto out;
    }
    c = static_cast<kmem_cache*>(slab_alloc(kmem_cache_of_caches, gfp_kernel | gfp_zero));
    if (!c) {
        err = -ENOMEM;
        goto out;
    }
    c->name = cache_name;
    c->objsize = c->user_size = static_cast<unsigned>(size);
    c->alignment = calculate_alignment(kflags, static_cast<unsigned>(align), static_cast<unsigned>(size));
    c->constructor = ctor;
    err = __kmem_cache_create(c, kflags);
    if (err) {
        // The record was never put on the list, so it can be freed directly. The name is freed
        // after the locks are dropped.
        kmem_cache_free(kmem_cache_of_caches, c);
        goto out;
    }
    c->users = 1;
    // Listed only once fully built, so list walkers never meet a half-made cache. Adding at the
    // head is what lets find_mergeable go backwards to see the oldest first.
    list_add(&c->cache_link, &slab_caches);
out:
    mutex_unlock(&slab_mutex);
    put_online_cpus();
    if (err) {
        kfree_const(cache_name);
        // Prints the caller's string, because the copy has just been freed.
        if (flags & KC_PANIC) panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, err);
        pr_warn("kmem_cache_create(%s) failed with error %d", name, err);
        dump_stack();
        return nullptr;
    }
    return c;
}

constinit mutex cache_once_lock = MUTEX_INIT(cache_once_lock);  // guards: every kmem_cache_create_once pointer

// The first caller creates the cache, and later ones find the pointer set and have their other
// arguments ignored. A failure leaves the pointer null, so the next call tries again.
int kmem_cache_create_once(kmem_cache** cachep, const char* name, size_t size, size_t align, unsigned long flags,
                           void (*ctor)(void*)) {
    mutex_guard g(&cache_once_lock);
    if (*cachep) return 0;
    *cachep = kmem_cache_create(name, size, align, flags, ctor);
    return *cachep ? 0 : -ENOMEM;
}

void slab_kmem_cache_release(kmem_cache* c) {
    kfree_const(c->name);
    kmem_cache_free(kmem_cache_of_caches, c);
}

void kmem_cache_destroy(kmem_cache* c) {
    if (!c) return;
    get_online_cpus();
    mutex_lock(&slab_mutex);
    if (--c->users) {
        // The cache was shared by merging and lives on: what this user
        // freed, parked in the arrays, would pin its slabs there (a
        // driver's start-up records, say, on the smallest boxes).
        if (c->cpu_arrays) ignore_result(__kmem_cache_shrink(c));
        mutex_unlock(&slab_mutex);
        put_online_cpus();
        return;
    }
    // With objects still in use the cache stays listed and its record allocated, since the slabs'
    // descriptors point back to it.
    if (__kmem_cache_shutdown(c)) {
        pr_err("kmem_cache_destroy %s: Slab cache still has objects\n", c->name);
        dump_stack();
        mutex_unlock(&slab_mutex);
        put_online_cpus();
        return;
    }
    // Once it is unlinked under the mutex, no new user can merge into the cache, so the wait and
    // the release below can run without the locks.
    list_del(&c->cache_link);
    mutex_unlock(&slab_mutex);
    put_online_cpus();
    // Slabs still waiting out a grace period point at this cache.
    if (c->flags & KC_RCU_FREE) rcu_barrier_sched();
    slab_kmem_cache_release(c);
}

int kmem_cache_shrink(kmem_cache* c) {
    get_online_cpus();
    mutex_lock(&slab_mutex);
    int ret = __kmem_cache_shrink(c);
    mutex_unlock(&slab_mutex);
    put_online_cpus();
    return ret;
}

size_t kmem_cache_size(kmem_cache* c) { return c->user_size; }

// Works on a record the caller provides and does not list it. Failure panics, as booting cannot go
// on without these caches. The users count of -1 keeps the cache out of merging until the caller
// changes it.
void create_boot_cache(kmem_cache* c, const char* name, size_t size, unsigned flags) {
    c->name = name;
    c->objsize = c->user_size = static_cast<unsigned>(size);
    c->alignment = 128;
    int err = __kmem_cache_create(c, flags);
    if (err) panic("Creation of kmalloc slab %s size=%zu failed. Reason %d\n", name, size, err);
    c->users = -1;
}

kmem_cache* create_kmalloc_cache(const char* name, size_t size, unsigned flags) {
    auto* c = static_cast<kmem_cache*>(slab_alloc(kmem_cache_of_caches, gfp_zero));
    if (!c) panic("Out of memory when creating slab %s\n", name);
    create_boot_cache(c, name, size, flags);
    list_add(&c->cache_link, &slab_caches);
    // Replaces the -1 from create_boot_cache, which opens the cache to merging.
    c->users = 1;
    return c;
}

// Takes two passes because kasprintf allocates the names with kmalloc, which needs the size
// classes first. Until the second pass the caches made here have a null name. Entries that were
// already set are kept but still get a name.
void create_kmalloc_caches(unsigned flags) {
    for (unsigned i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; ++i)
        if (!kmalloc_caches[i]) kmalloc_caches[i] = create_kmalloc_cache(nullptr, 1UL << i, flags);
    slab_state = SLAB_UP;
    for (unsigned i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; ++i) {
        char* n = kasprintf(0, "kmalloc-%d", 1 << i);
        BUG_ON(!n);
        kmalloc_caches[i]->name = n;
    }
}

// Returns null for a size above the 4 MiB limit and ZERO_SIZE_PTR for zero, so callers must test
// for both before using the result as a cache. Size 100 reads table slot 12 and gets class 7, 128
// bytes; size 1025 gives 32 - 21 = 11, 2048 bytes.
kmem_cache* kmalloc_slab(size_t size, gfp_t gfp) {
    if (unlikely(size > KMALLOC_MAX_SIZE)) {
        WARN_ON_ONCE_AT(!(gfp & gfp_no_warn), "mm/slab_common", 766);
        return nullptr;
    }
    // Must precede the lookups, where size - 1 would wrap.
    if (!size) return static_cast<kmem_cache*>(ZERO_SIZE_PTR);
    unsigned idx;
    if (size <= 192)
        idx = static_cast<unsigned>(size_index[(size - 1) / 8]);
    else
        idx = 32 - __builtin_clz(static_cast<unsigned>(size - 1));
    return kmalloc_caches[idx];
}

void* __kmalloc(size_t size, gfp_t gfp) {
    kmem_cache* c = kmalloc_slab(size, gfp);
    // Passes either special value on as the allocation's own result.
    if (unlikely(ZERO_OR_NULL_PTR(c))) return c;
    return slab_alloc(c, gfp);
}

void* __kmalloc_track_caller(size_t size, gfp_t gfp, unsigned long) { return __kmalloc(size, gfp); }

void* kmalloc_order(size_t, gfp_t gfp, unsigned order) {
    page* p = alloc_kmem_pages(gfp | gfp_compound, order);
    return p ? page_address(p) : nullptr;
}

// Never frees p, even when it returns a new block. The comparison uses the block's real capacity
// from ksize, so growth within that capacity returns p itself. Otherwise new_size exceeds ks, and
// copying ks bytes always fits.
void* __krealloc(const void* p, size_t new_size, gfp_t gfp) {
    if (unlikely(!new_size)) return ZERO_SIZE_PTR;
    size_t ks = ZERO_OR_NULL_PTR(p) ? 0 : ksize(p);
    if (ks >= new_size) return const_cast<void*>(p);
    void* ret = __kmalloc(new_size, gfp);
    if (ret && ks) memcpy(ret, p, ks);
    return ret;
}

void* krealloc(const void* p, size_t new_size, gfp_t gfp) {
    if (unlikely(!new_size)) {
        kfree(p);
        return ZERO_SIZE_PTR;
    }
    void* ret = __krealloc(p, new_size, gfp);
    // On failure p is left intact and still belongs to the caller; when the block did not move,
    // there is nothing to free.
    if (ret && p != ret) kfree(p);
    return ret;
}

void kzfree(const void* p) {
    if (unlikely(ZERO_OR_NULL_PTR(p))) return;
    // Clears the whole capacity, not just the length once asked for, which is not known here.
    memset(const_cast<void*>(p), 0, ksize(p));
    kfree(p);
}

// --- slabinfo ----------------------------------------------------------

const char* get_slabinfo(kmem_cache* c, unsigned long counts[5]) {
    unsigned long active_objs = 0, active_slabs = 0, num_slabs = 0, free_objects = 0, shared_avail = 0;
    const char* error = nullptr;
    if (kmem_cache_node* n = c->node_lists) {
        // The lists and free_objects are read under one hold of the lock; otherwise the
        // cross-check below could report false errors.
        spin_irqsave_guard g(&n->lists_lock);
        for (page* p : list_entries<&page::lru>(&n->slabs_full)) {
            if (static_cast<unsigned>(slab_in_use(p)) != c->objperslab && !error) error = "slabs_full accounting error";
            active_objs += c->objperslab;
            active_slabs++;
        }
        for (page* p : list_entries<&page::lru>(&n->slabs_partial)) {
            if ((static_cast<unsigned>(slab_in_use(p)) == c->objperslab || !slab_in_use(p)) && !error)
                error = "slabs_partial accounting error";
            active_objs += static_cast<unsigned>(slab_in_use(p));
            active_slabs++;
        }
        for (page* p : list_entries<&page::lru>(&n->slabs_free)) {
            if (slab_in_use(p) && !error) error = "slabs_free accounting error";
            num_slabs++;
        }
        free_objects = n->free_objects;
        if (n->shared_array) shared_avail = n->shared_array->held;
    }
    // Until here num_slabs held only the empty slabs. With 30 objects per slab, two full slabs,
    // one with 10 in use and one empty make 70 active of 120, so free_objects must be 50.
    num_slabs += active_slabs;
    unsigned long num_objs = num_slabs * c->objperslab;
    if (num_objs - active_objs != free_objects && !error) error = "free_objects accounting error";
    if (error) pr_err("slab: cache %s error: %s\n", c->name, error);
    counts[0] = active_objs;
    counts[1] = num_objs;
    counts[2] = active_slabs;
    counts[3] = num_slabs;
    counts[4] = shared_avail;
    return error;
}

size_t slabinfo_show(char* buf, size_t size) {
    size_t len = 0;
    auto add = [&](const char* fmt, auto... args) {
        // len counts the text's full length even past the end of the buffer, while snprintf is
        // given only the room left, then zero. A result of size or more therefore tells the caller
        // that the text was cut.
        len += snprintf(buf + min(len, size), len < size ? size - len : 0, fmt, args...);
    };
    mutex_lock(&slab_mutex);
    add("slabinfo - version: 2.1\n");
    add("# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>");
    add(" : tunables <limit> <batchcount> <sharedfactor>");
    add(" : slabdata <active_slabs> <num_slabs> <sharedavail>\n");
    for (kmem_cache* c : list_entries<&kmem_cache::cache_link>(&slab_caches)) {
        unsigned long k[5];
        get_slabinfo(c, k);
        add("%-17s %6lu %6lu %6u %4u %4d", c->name, k[0], k[1], c->objsize, c->objperslab, 1 << c->slab_order);
        add(" : tunables %4u %4u %4u", c->limit, c->batchcount, c->sharedfactor);
        add(" : slabdata %6lu %6lu %6lu\n", k[2], k[3], k[4]);
    }
    mutex_unlock(&slab_mutex);
    return len;
}

// "name limit batchcount sharedfactor": re-tunes the first cache of that name.
long slabinfo_write(const char* text, size_t count) {
    char kbuf[129];
    // The buffer has one byte more than this limit for the terminator added below, as the text
    // need not carry one.
    if (count > 128) return -EINVAL;
    memcpy(kbuf, text, count);
    kbuf[count] = '\0';
    char* tmp = strchr(kbuf, ' ');
    if (!tmp) return -EINVAL;
    *tmp++ = '\0';
    int limit, batchcount, shared;
    if (sscanf(tmp, " %d %d %d", &limit, &batchcount, &shared) != 3) return -EINVAL;
    // Stays in force when no cache has the given name.
    long res = -EINVAL;
    mutex_lock(&slab_mutex);
    for (kmem_cache* c : list_entries<&kmem_cache::cache_link>(&slab_caches)) {
        if (strcmp(c->name, kbuf)) continue;
        // Unusable numbers change nothing, yet the write is reported as fully consumed, because a
        // res of 0 returns count.
        if (limit < 1 || batchcount < 1 || batchcount > limit || shared < 0)
            res = 0;
        else
            res = __do_tune_cpucache(c, limit, batchcount, shared, gfp_kernel);
        break;
    }
    mutex_unlock(&slab_mutex);
    return res < 0 ? res : static_cast<long>(count);
}

static int __init setup_slab_nomerge(char*) {
    slab_nomerge = 1;
    return 1;
}
__setup("slab_nomerge", setup_slab_nomerge);
