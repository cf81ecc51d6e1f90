// Test cache backend: one cache ("ramcache") whose store is kernel memory.
// Stored objects form a tree of nodes keyed as the cookies' keys say, each
// with its auxiliary data and (for data objects) copies of its pages; the
// nodes outlive the cache objects, so a cookie acquired again finds its
// data, unless its auxiliary data no longer matches. Loading the module
// adds the cache; unloading withdraws it. The counters under
// /sys/module/ramcache/parameters tell what the cache did.
#include <asm/cacheflush.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/fscache-cache.h>
#include <ulvek/module.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/radix-tree.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

// Keeps copies of cached pages in a tree of nodes under root_node, and serves the FS-Cache core
// through the ram_ops table. Loading ties the root object to root_node; each later lookup goes one
// level down, from the parent object's node to the child with the same key, and leaves that node
// in the object. Reads, writes, truncation and invalidation then reach the pages through that
// pointer, under store_lock. Objects are counted and come and go, but they own no node: nodes are
// freed only when the module unloads.
unsigned pages_read, pages_missing, pages_written, objects_found, objects_created, objects_discarded,
    objects_invalidated;
module_param(pages_read, uint, 0444);
module_param(pages_missing, uint, 0444);
module_param(pages_written, uint, 0444);
module_param(objects_found, uint, 0444);
module_param(objects_created, uint, 0444);
module_param(objects_discarded, uint, 0444);
module_param(objects_invalidated, uint, 0444);

// Keys up to a mount key with the longest uniquifier (64 + 255 bytes).
constexpr unsigned MAX_KEY = 320, MAX_AUX = 32;

// A node is linked by sibling into its parent's children and stays there until free_tree, so
// objects can hold plain pointers to it without a count.
struct rc_node {
    list_link sibling;
    list_link children;
    u8 key[MAX_KEY];
    u16 keylen;
    u8 aux[MAX_AUX];
    u16 auxlen;
    radix_tree pages;  // index -> a page holding the copy
};

struct rc_object {
    fscache_object fo;
    atomic_t refs;
    // Null until rc_look_up succeeds, hence the null checks in the other methods. Not owned:
    // freeing the object leaves the node.
    rc_node* node;
};

DEFINE_MUTEX(store_lock);  // guards: every node's lists, aux and pages
rc_node root_node;
fscache_cache ram_cache;

rc_object* rco(fscache_object* o) { return container_of(o, rc_object, fo); }

// Each round looks from index 0 again, which ends because the pages found are deleted: 40 pages go
// as 16, 16 and 8, and the fourth lookup returns 0. Deleting by p->index relies on rc_write_page
// having set it on the copy. Callers hold store_lock, except at unload.
void free_pages_of(rc_node* n) {
    void* found[16];
    unsigned got;
    while ((got = radix_tree_gang_lookup(&n->pages, found, 0, 16)) != 0) {
        for (unsigned k = 0; k < got; k++) {
            auto* p = static_cast<page*>(found[k]);
            radix_tree_delete(&n->pages, p->index);
            __free_page(p);
        }
    }
}

// Children go before their parent's pages, and the safe iterator is needed because c is freed
// inside the loop. The node passed in is not freed itself, so the static root_node can be given.
void free_tree(rc_node* n) {
    rc_node *c, *x;
    list_for_each_entry_safe(c, x, &n->children, sibling) {
        free_tree(c);
        list_del(&c->sibling);
        kfree(c);
    }
    free_pages_of(n);
}

void init_node(rc_node* n) {
    INIT_LIST_HEAD(&n->children);
    INIT_LIST_HEAD(&n->sibling);
    // Inserts allocate tree nodes while store_lock is held; GFP_NOFS keeps memory reclaim from
    // re-entering file system code there.
    INIT_RADIX_TREE(&n->pages, GFP_NOFS);
}

void store_aux(fscache_object* o, rc_node* n) {
    fscache_cookie* cookie = o->cookie;
    // Cleared first, so that a cookie without get_aux leaves empty auxiliary data rather than the
    // previous bytes.
    n->auxlen = 0;
    if (cookie && cookie->cookie_def && cookie->cookie_def->get_aux)
        n->auxlen = cookie->cookie_def->get_aux(cookie->netfs_object, n->aux, MAX_AUX);
}

fscache_object* rc_alloc_object(fscache_cache* cache, fscache_cookie* cookie) {
    auto* o = static_cast<rc_object*>(kzalloc(sizeof(rc_object), GFP_KERNEL));
    if (!o) return static_cast<fscache_object*>(ERR_PTR(-ENOMEM));
    fscache_object_init(&o->fo, cookie, cache);
    atomic_set(&o->refs, 1);
    return &o->fo;
}

int rc_look_up(fscache_object* o) {
    fscache_cookie* cookie = o->cookie;
    rc_node* parent = rco(o->parent_object)->node;
    u8 key[MAX_KEY];
    u16 keylen = cookie->cookie_def->get_key(cookie->netfs_object, key, MAX_KEY);
    // A parent without a node has no list to search or to add to.
    if (!keylen || !parent) return -ENOBUFS;
    mutex_lock(&store_lock);
    rc_node* n;
    bool found = false;
    list_for_each_entry(n, &parent->children, sibling) {
        // Comparing the lengths first keeps a key that is a prefix of another, such as "ab" and
        // "abc", from matching it.
        if (n->keylen == keylen && memcmp(n->key, key, keylen) == 0) {
            found = true;
            break;
        }
    }
    if (found) {
        switch (fscache_check_aux(o, n->aux, n->auxlen)) {
        case AUX_MATCH:
            break;
        case AUX_REFRESH:
            store_aux(o, n);
            break;
        case AUX_DISCARD:
            // Stale: what it holds goes, and the object starts afresh.
            free_pages_of(n);
            objects_discarded++;
            // The node stays linked under its key and is reused; clearing found only sends it down
            // the path of a new one below. A stale node therefore raises both objects_discarded
            // and objects_created.
            found = false;
            break;
        }
    } else {
        n = static_cast<rc_node*>(kzalloc(sizeof(rc_node), GFP_NOFS));
        if (!n) {
            mutex_unlock(&store_lock);
            return -ENOMEM;
        }
        init_node(n);
        memcpy(n->key, key, keylen);
        n->keylen = keylen;
        list_add(&n->sibling, &parent->children);
    }
    rco(o)->node = n;
    if (!found) {
        objects_created++;
        fscache_object_lookup_negative(o);
        store_aux(o, n);
    } else {
        objects_found++;
    }
    mutex_unlock(&store_lock);
    fscache_obtained_object(o);
    return 0;
}

void rc_lookup_done(fscache_object*) {}

// A count that has reached zero means rc_put_ref is already destroying the object, so it must not
// be revived; the caller gets null instead.
fscache_object* rc_get_ref(fscache_object* o) { return atomic_inc_not_zero(&rco(o)->refs) ? o : nullptr; }

void rc_put_ref(fscache_object* o) {
    if (!atomic_dec_and_test(&rco(o)->refs)) return;
    // Read before the object is freed, as the cache is still needed afterwards. live_objects drops
    // last, so when it reaches zero the memory of the last object is already gone.
    fscache_cache* cache = o->cache;
    fscache_object_destroy(o);
    kfree(rco(o));
    if (atomic_dec_and_test(&cache->live_objects)) wake_up_all(&fscache_cache_cleared_wq);
}

int rc_check_consistency(fscache_operation* op) {
    fscache_object* o = op->object;
    rc_node* n = rco(o)->node;
    if (!n) return -ESTALE;
    mutex_lock(&store_lock);
    fscache_checkaux v = fscache_check_aux(o, n->aux, n->auxlen);
    mutex_unlock(&store_lock);
    // AUX_REFRESH counts as consistent here, and the stored data is not rewritten.
    return v == AUX_DISCARD ? -ESTALE : 0;
}

void rc_update(fscache_object* o) {
    rc_node* n = rco(o)->node;
    if (!n) return;
    mutex_lock(&store_lock);
    store_aux(o, n);
    mutex_unlock(&store_lock);
}

void rc_invalidate(fscache_operation* op) {
    rc_node* n = rco(op->object)->node;
    if (n) {
        mutex_lock(&store_lock);
        free_pages_of(n);
        objects_invalidated++;
        mutex_unlock(&store_lock);
    }
    fscache_op_complete(op, false);
}

void rc_drop(fscache_object* o) {
    rc_node* n = rco(o)->node;
    // Without OBJ_RETIRE the data stays for the next acquisition. A retired node loses its pages
    // and auxiliary data but remains in the tree under its key.
    if (n && test_bit(OBJ_RETIRE, &o->object_flags)) {
        mutex_lock(&store_lock);
        free_pages_of(n);
        n->auxlen = 0;
        mutex_unlock(&store_lock);
    }
}

void rc_nothing(fscache_cache*) {}

int rc_attr_changed(fscache_object* o) {
    fscache_cookie* cookie = o->cookie;
    u64 size = 0;
    if (cookie->cookie_def && cookie->cookie_def->get_attr) cookie->cookie_def->get_attr(cookie->netfs_object, &size);
    o->store_limit_bytes = static_cast<s64>(size);
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes give 2, so indexes 0 and 1 are
    // kept and the loop below frees from index 2 on. A size of 0 frees all of them.
    o->store_limit_pages = static_cast<unsigned>((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    rc_node* n = rco(o)->node;
    if (!n) return 0;
    mutex_lock(&store_lock);
    void* found[16];
    unsigned got;
    while ((got = radix_tree_gang_lookup(&n->pages, found, o->store_limit_pages, 16)) != 0) {
        for (unsigned k = 0; k < got; k++) {
            auto* p = static_cast<page*>(found[k]);
            radix_tree_delete(&n->pages, p->index);
            __free_page(p);
        }
    }
    mutex_unlock(&store_lock);
    return 0;
}

int rc_read_or_alloc_page(fscache_retrieval* op, page* p, gfp_t) {
    rc_node* n = rco(op->op.object)->node;
    mutex_lock(&store_lock);
    auto* copy = n ? static_cast<page*>(radix_tree_lookup(&n->pages, p->index)) : nullptr;
    // Copied under the lock, because a write, truncation or invalidation may free the copy once it
    // is released.
    if (copy) memcpy(page_address(p), page_address(copy), PAGE_SIZE);
    mutex_unlock(&store_lock);
    fscache_mark_page_cached(op, p);
    fscache_retrieval_complete(op, 1);
    if (!copy) {
        pages_missing++;
        return -ENODATA;
    }
    pages_read++;
    flush_dcache_page(p);
    op->end_io(p, op->read_context, 0);
    return 0;
}

int rc_alloc_page(fscache_retrieval* op, page* p, gfp_t) {
    fscache_mark_page_cached(op, p);
    fscache_retrieval_complete(op, 1);
    pages_missing++;
    return 0;
}

// A readahead list: pages held here go into the page cache read and leave
// the list; the others stay on it, marked, for the file system to fetch
// and store.
int rc_pages(fscache_retrieval* op, list_link* pages, unsigned* nr_pages, gfp_t gfp) {
    rc_node* n = rco(op->op.object)->node;
    // Saved because *nr_pages shrinks in the loop, while the completion at the end must account
    // for the whole list. With 4 pages of which 3 are held, it completes 4, leaves 1 and returns
    // -ENODATA.
    const int total = static_cast<int>(*nr_pages);
    page *p, *next;
    list_for_each_entry_safe(p, next, pages, lru) {
        mutex_lock(&store_lock);
        auto* copy = n ? static_cast<page*>(radix_tree_lookup(&n->pages, p->index)) : nullptr;
        if (copy) memcpy(page_address(p), page_address(copy), PAGE_SIZE);
        mutex_unlock(&store_lock);
        if (!copy) {
            pages_missing++;
            fscache_mark_page_cached(op, p);
            continue;
        }
        list_del(&p->lru);
        (*nr_pages)--;
        if (add_to_page_cache_lru(p, op->mapping, p->index, gfp)) {
            put_page(p);  // someone else cached it meanwhile
            continue;
        }
        pages_read++;
        flush_dcache_page(p);
        fscache_mark_page_cached(op, p);
        op->end_io(p, op->read_context, 0);
        // Drops the reference the list held; the page cache has its own.
        put_page(p);
    }
    fscache_retrieval_complete(op, total);
    return *nr_pages ? -ENODATA : 0;
}

int rc_write_page(fscache_write_request* op, page* p) {
    rc_node* n = rco(op->op.object)->node;
    if (!n) return -ENOBUFS;
    page* copy = alloc_page(GFP_NOFS);
    if (!copy) return -ENOMEM;
    memcpy(page_address(copy), page_address(p), PAGE_SIZE);
    copy->index = p->index;
    mutex_lock(&store_lock);
    // The old copy must leave first, since an insert at an occupied index fails. It can be freed
    // after unlocking because readers use copies only under store_lock. If the insert then fails,
    // the index is left without a copy.
    auto* old = static_cast<page*>(radix_tree_delete(&n->pages, p->index));
    int err = radix_tree_insert(&n->pages, p->index, copy);
    mutex_unlock(&store_lock);
    if (old) __free_page(old);
    if (err) {
        __free_page(copy);
        return err;
    }
    pages_written++;
    return 0;
}

// Entered with cookie_lock held, and releases it for the caller. The stored copy is not touched.
void rc_uncache_page(fscache_object* o, page*) { spin_unlock(&o->cookie->cookie_lock); }

constexpr fscache_cache_ops ram_ops = {
    .provider_name = "ramcache",
    .alloc_object = rc_alloc_object,
    .look_up_object = rc_look_up,
    .lookup_done = rc_lookup_done,
    .get_object_ref = rc_get_ref,
    .check_consistency = rc_check_consistency,
    .update_object = rc_update,
    .invalidate_object = rc_invalidate,
    .drop_object = rc_drop,
    .put_object_ref = rc_put_ref,
    .flush_cache = rc_nothing,
    .attr_changed = rc_attr_changed,
    .read_or_alloc_page = rc_read_or_alloc_page,
    .read_or_alloc_pages = rc_pages,
    .alloc_page = rc_alloc_page,
    .alloc_pages = rc_pages,
    .write_page = rc_write_page,
    .uncache_page = rc_uncache_page,
    .detach_all_pages = rc_nothing,
};

int __init ramcache_init() {
    init_node(&root_node);
    fscache_init_cache(&ram_cache, &ram_ops, "ramcache");
    fscache_object* root = rc_alloc_object(&ram_cache, &fscache_fsdef_index);
    if (IS_ERR(root)) return static_cast<int>(PTR_ERR(root));
    // The root object gets its node here, not through rc_look_up, which needs a parent.
    rco(root)->node = &root_node;
    int err = fscache_add_cache(&ram_cache, root, "ramcache");
    if (err) rc_put_ref(root);
    return err;
}

void ramcache_exit() {
    fscache_withdraw_cache(&ram_cache);
    flush_work(&ram_cache.op_reaper);
    // Must come last: objects point into the tree until the cache is withdrawn, and free_tree
    // takes no lock.
    free_tree(&root_node);
}

}  // namespace

MODULE_LICENSE("GPL");
module_init(ramcache_init);
module_exit(ramcache_exit);
