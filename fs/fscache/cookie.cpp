// Cookies: a network file system's handles on what caches hold for its
// objects, the top-level index and the registration of network file
// systems under it.
#include <ulvek/export.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

#include "internal.h"

namespace fscache {

DECLARE_RWSEM(fscache_addremove_sem);
LIST_HEAD(fscache_netfs_list);
atomic_t fscache_object_debug_id = ATOMIC_INIT(0);

void assert_failed(const char* cmp, unsigned long x, unsigned long y) {
    pr_err("FS-Cache: \n");
    pr_err("FS-Cache: Assertion failed\n");
    if (cmp) printk(cmp, x, y);
}

void unuse_cookie(fscache_cookie* c) {
    if (atomic_dec_and_test(&c->active_users)) wake_up_atomic_t(&c->active_users);
}

void fscache_cookie_init_once(void* data) {
    auto* c = static_cast<fscache_cookie*>(data);
    memset(c, 0, sizeof(*c));
    spin_lock_init(&c->cookie_lock);
    spin_lock_init(&c->store_tree_lock);
    INIT_HLIST_HEAD(&c->backers);
}

void __fscache_cookie_put(fscache_cookie* cookie) {
    while (cookie) {
        fscache_cookie* parent = cookie->parent;
        BUG_ON(!hlist_empty(&cookie->backers));
        kmem_cache_free(fscache_cookie_jar, cookie);
        if (!parent || !atomic_dec_and_test(&parent->ref_count)) break;
        cookie = parent;
    }
}

namespace {

int wait_bit_uninterruptible(void* word, unsigned bit) {
    return out_of_line_wait_on_bit(word, bit, bit_wait, TASK_UNINTERRUPTIBLE);
}

int fscache_wait_atomic_t(atomic_t*) {
    schedule();
    return 0;
}

u16 fscache_fsdef_netfs_get_key(const void* data, void* buffer, u16 bufmax) {
    auto* netfs = static_cast<const fscache_netfs*>(data);
    size_t klen = strlen(netfs->name);
    if (klen > bufmax) return 0;
    memcpy(buffer, netfs->name, klen);
    return static_cast<u16>(klen);
}

u16 fscache_fsdef_netfs_get_aux(const void* data, void* buffer, u16 bufmax) {
    auto* netfs = static_cast<const fscache_netfs*>(data);
    if (bufmax < sizeof(netfs->version)) return 0;
    memcpy(buffer, &netfs->version, sizeof(netfs->version));
    return sizeof(netfs->version);
}

fscache_checkaux fscache_fsdef_netfs_check_aux(void* data, const void* stored, u16 datalen) {
    auto* netfs = static_cast<const fscache_netfs*>(data);
    if (datalen != sizeof(netfs->version)) return AUX_DISCARD;
    u32 version;
    memcpy(&version, stored, sizeof(version));
    return version == netfs->version ? AUX_MATCH : AUX_DISCARD;
}

// A zeroed cookie (a recycled one keeps what the last user left).
fscache_cookie* alloc_cookie() {
    auto* c = static_cast<fscache_cookie*>(kmem_cache_alloc(fscache_cookie_jar, GFP_KERNEL));
    if (c) fscache_cookie_init_once(c);
    return c;
}

constexpr fscache_cookie_def fscache_fsdef_index_def = {.name = ".FS-Cache", .type = COOKIE_KIND_INDEX};

}  // namespace

constexpr fscache_cookie_def fscache_fsdef_netfs_def = {
    .name = "FSDEF.netfs",
    .type = COOKIE_KIND_INDEX,
    .get_key = fscache_fsdef_netfs_get_key,
    .get_aux = fscache_fsdef_netfs_get_aux,
    .check_aux = fscache_fsdef_netfs_check_aux,
};

// Allocates the chain of objects and starts its lookup: 0 (maybe still
// looking up, maybe with no cache at all) or an error.
int fscache_acquire_non_index_cookie(fscache_cookie* cookie) {
    set_bit(COOKIE_NO_BACKING, &cookie->cookie_flags);
    down_read(&fscache_addremove_sem);
    if (list_empty(&fscache_cache_list)) {
        up_read(&fscache_addremove_sem);
        return 0;
    }
    fscache_cache* cache = fscache_select_cache_for_object(cookie->parent);
    if (!cache) {
        up_read(&fscache_addremove_sem);
        return -ENOMEDIUM;
    }
    set_bit(COOKIE_LOOKUP_PENDING, &cookie->cookie_flags);
    int ret = fscache_alloc_object(cache, cookie);
    if (ret < 0) goto fail;
    {
        u64 size = 0;
        if (cookie->cookie_def->get_attr) cookie->cookie_def->get_attr(cookie->netfs_object, &size);
        spin_lock(&cookie->cookie_lock);
        if (hlist_empty(&cookie->backers)) {
            spin_unlock(&cookie->cookie_lock);
            ret = -ENOBUFS;
            goto fail;
        }
        fscache_object* object = first_backer(cookie);
        object->store_limit_bytes = static_cast<s64>(size);
        object->store_limit_pages = static_cast<unsigned>((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
        raise_event(object, EV_CHILD_WAITING);
        spin_unlock(&cookie->cookie_lock);
    }
    up_read(&fscache_addremove_sem);
    if (!fscache_defer_lookup) {
        wait_bit_uninterruptible(&cookie->cookie_flags, COOKIE_LOOKUP_PENDING);
        if (cookie_bit(cookie, COOKIE_NO_BACKING)) return -ENOBUFS;
    }
    return 0;
fail:
    // No lookup runs for it: nobody would ever clear the pending mark,
    // and a later consistency check would wait for it for ever.
    clear_bit_and_wake(COOKIE_LOOKUP_PENDING, &cookie->cookie_flags);
    up_read(&fscache_addremove_sem);
    return ret;
}

}  // namespace fscache

using namespace fscache;

// The top-level index: every cache's root object hangs on it.
constinit fscache_cookie fscache_fsdef_index = {
    .ref_count = ATOMIC_INIT(1),
    .child_count = ATOMIC_INIT(0),
    .active_users = ATOMIC_INIT(1),
    .cookie_lock = SPINLOCK_UNLOCKED,
    .store_tree_lock = SPINLOCK_UNLOCKED,
    .backers = HLIST_HEAD_INIT,
    .cookie_def = &fscache::fscache_fsdef_index_def,
    .parent = nullptr,
    .netfs_object = nullptr,
    .store_tree = {0, 0, nullptr},
    .cookie_flags = 1UL << COOKIE_ON,
};
EXPORT_SYMBOL(fscache_fsdef_index);

int __fscache_register_netfs(fscache_netfs* netfs) {
    INIT_LIST_HEAD(&netfs->netfs_link);
    fscache_cookie* cookie = alloc_cookie();
    if (!cookie) return -ENOMEM;
    atomic_set(&cookie->ref_count, 1);
    atomic_set(&cookie->child_count, 0);
    atomic_set(&cookie->active_users, 1);
    cookie->cookie_def = &fscache_fsdef_netfs_def;
    cookie->parent = &fscache_fsdef_index;
    cookie->netfs_object = netfs;
    cookie->cookie_flags = 1UL << COOKIE_ON;
    INIT_RADIX_TREE(&cookie->store_tree, GFP_NOFS & ~__GFP_WAIT);
    atomic_inc(&fscache_fsdef_index.ref_count);
    atomic_inc(&fscache_fsdef_index.child_count);

    down_write(&fscache_addremove_sem);
    fscache_netfs* other;
    list_for_each_entry(other, &fscache_netfs_list, netfs_link) {
        if (strcmp(other->name, netfs->name) == 0) {
            up_write(&fscache_addremove_sem);
            atomic_dec(&fscache_fsdef_index.ref_count);
            atomic_dec(&fscache_fsdef_index.child_count);
            kmem_cache_free(fscache_cookie_jar, cookie);
            netfs->root_cookie = nullptr;
            return -EEXIST;
        }
    }
    netfs->root_cookie = cookie;
    list_add(&netfs->netfs_link, &fscache_netfs_list);
    pr_notice("FS-Cache: Netfs '%s' registered for caching\n", netfs->name);
    up_write(&fscache_addremove_sem);
    return 0;
}
EXPORT_SYMBOL(__fscache_register_netfs);

void __fscache_unregister_netfs(fscache_netfs* netfs) {
    down_write(&fscache_addremove_sem);
    list_del(&netfs->netfs_link);
    if (netfs->root_cookie) __fscache_relinquish_cookie(netfs->root_cookie, false);
    netfs->root_cookie = nullptr;
    up_write(&fscache_addremove_sem);
    pr_notice("FS-Cache: Netfs '%s' unregistered from caching\n", netfs->name);
}
EXPORT_SYMBOL(__fscache_unregister_netfs);

fscache_cookie* __fscache_acquire_cookie(fscache_cookie* parent, const fscache_cookie_def* def,
                                         void* netfs_data, bool enable) {
    BUG_ON(!def);
    if (!parent) return nullptr;
    BUG_ON(!def->get_key || !def->name[0]);
    BUG_ON(def->type == COOKIE_KIND_INDEX && parent->cookie_def->type != COOKIE_KIND_INDEX);

    fscache_cookie* cookie = alloc_cookie();
    if (!cookie) return nullptr;
    atomic_set(&cookie->ref_count, 1);
    atomic_set(&cookie->child_count, 0);
    atomic_set(&cookie->active_users, 1);
    cookie->cookie_def = def;
    cookie->parent = parent;
    cookie->netfs_object = netfs_data;
    cookie->cookie_flags = 1UL << COOKIE_NO_DATA;
    INIT_RADIX_TREE(&cookie->store_tree, GFP_NOFS & ~__GFP_WAIT);
    atomic_inc(&parent->ref_count);
    atomic_inc(&parent->child_count);

    if (enable) {
        if (def->type == COOKIE_KIND_INDEX) {
            set_bit(COOKIE_ON, &cookie->cookie_flags);
        } else if (fscache_acquire_non_index_cookie(cookie) == 0) {
            set_bit(COOKIE_ON, &cookie->cookie_flags);
        } else {
            atomic_dec(&parent->child_count);
            cookie_ref_put(cookie);
            return nullptr;
        }
    }
    return cookie;
}
EXPORT_SYMBOL(__fscache_acquire_cookie);

void __fscache_enable_cookie(fscache_cookie* cookie, bool (*can_enable)(void* data), void* data) {
    out_of_line_wait_on_bit_lock(&cookie->cookie_flags, COOKIE_SWITCH_LOCK, bit_wait, TASK_UNINTERRUPTIBLE);
    if (!cookie_bit(cookie, COOKIE_ON) && (!can_enable || can_enable(data))) {
        if (cookie->cookie_def->type == COOKIE_KIND_INDEX) {
            set_bit(COOKIE_ON, &cookie->cookie_flags);
        } else {
            __fscache_wait_on_invalidate(cookie);
            if (fscache_acquire_non_index_cookie(cookie) == 0) set_bit(COOKIE_ON, &cookie->cookie_flags);
        }
    }
    clear_bit_unlock(COOKIE_SWITCH_LOCK, &cookie->cookie_flags);
    smp_mb__after_atomic();
    wake_up_bit(&cookie->cookie_flags, COOKIE_SWITCH_LOCK);
}
EXPORT_SYMBOL(__fscache_enable_cookie);

void __fscache_disable_cookie(fscache_cookie* cookie, bool invalidate) {
    FSC_ASSERTCMP(atomic_read(&cookie->active_users), >, 0);
    if (atomic_read(&cookie->child_count) > 0) {
        pr_err("FS-Cache: Cookie '%s' still has children\n", cookie->cookie_def->name);
        BUG();
    }
    out_of_line_wait_on_bit_lock(&cookie->cookie_flags, COOKIE_SWITCH_LOCK, bit_wait, TASK_UNINTERRUPTIBLE);
    if (test_and_clear_bit(COOKIE_ON, &cookie->cookie_flags)) {
        __fscache_wait_on_invalidate(cookie);
        set_bit(COOKIE_INVALIDATING, &cookie->cookie_flags);
        spin_lock(&cookie->cookie_lock);
        bool none = hlist_empty(&cookie->backers);
        fscache_object* object;
        hlist_for_each_entry(object, &cookie->backers, cookie_entry) {
            if (invalidate) set_bit(OBJ_RETIRE, &object->object_flags);
            raise_event(object, EV_KILL);
        }
        spin_unlock(&cookie->cookie_lock);
        if (none) clear_bit_and_wake(COOKIE_INVALIDATING, &cookie->cookie_flags);

        // Every read, write and lookup that may call the network object ends.
        if (!atomic_dec_and_test(&cookie->active_users))
            out_of_line_wait_on_atomic_t(&cookie->active_users, fscache_wait_atomic_t, TASK_UNINTERRUPTIBLE);
        if (!cookie_bit(cookie, COOKIE_GIVEN_UP)) {
            atomic_inc(&cookie->active_users);
            set_bit(COOKIE_NO_DATA, &cookie->cookie_flags);
        }
    }
    clear_bit_unlock(COOKIE_SWITCH_LOCK, &cookie->cookie_flags);
    smp_mb__after_atomic();
    wake_up_bit(&cookie->cookie_flags, COOKIE_SWITCH_LOCK);
}
EXPORT_SYMBOL(__fscache_disable_cookie);

void __fscache_relinquish_cookie(fscache_cookie* cookie, bool retire) {
    if (!cookie) return;
    set_bit(COOKIE_GIVEN_UP, &cookie->cookie_flags);
    __fscache_disable_cookie(cookie, retire);
    cookie->netfs_object = nullptr;
    cookie->cookie_def = nullptr;
    BUG_ON(cookie->store_tree.root_entry);
    if (cookie->parent) {
        FSC_ASSERTCMP(atomic_read(&cookie->parent->child_count), >, 0);
        atomic_dec(&cookie->parent->child_count);
    }
    cookie_ref_put(cookie);
}
EXPORT_SYMBOL(__fscache_relinquish_cookie);

void __fscache_update_cookie(fscache_cookie* cookie) {
    if (!cookie) return;
    BUG_ON(!cookie->cookie_def->get_aux);
    spin_lock(&cookie->cookie_lock);
    if (cookie_bit(cookie, COOKIE_ON)) {
        fscache_object* object;
        hlist_for_each_entry(object, &cookie->backers, cookie_entry) raise_event(object, EV_UPDATE);
    }
    spin_unlock(&cookie->cookie_lock);
}
EXPORT_SYMBOL(__fscache_update_cookie);

void __fscache_invalidate(fscache_cookie* cookie) {
    FSC_ASSERTCMP(cookie->cookie_def->type, !=, COOKIE_KIND_INDEX);
    BUG_ON(!cookie->cookie_def->get_aux);
    if (hlist_empty(&cookie->backers)) return;
    spin_lock(&cookie->cookie_lock);
    if (cookie_bit(cookie, COOKIE_ON) && !hlist_empty(&cookie->backers) &&
        !test_and_set_bit(COOKIE_INVALIDATING, &cookie->cookie_flags)) {
        fscache_object* object = first_backer(cookie);
        if (fscache_object_is_live(object)) raise_event(object, EV_INVALIDATE);
    }
    spin_unlock(&cookie->cookie_lock);
}
EXPORT_SYMBOL(__fscache_invalidate);

void __fscache_wait_on_invalidate(fscache_cookie* cookie) {
    wait_bit_uninterruptible(&cookie->cookie_flags, COOKIE_INVALIDATING);
}
EXPORT_SYMBOL(__fscache_wait_on_invalidate);

int __fscache_check_consistency(fscache_cookie* cookie) {
    FSC_ASSERTCMP(cookie->cookie_def->type, ==, COOKIE_KIND_DATA);
    if (fscache_wait_for_deferred_lookup(cookie) < 0) return -ERESTARTSYS;
    if (hlist_empty(&cookie->backers)) return 0;

    auto* op = static_cast<fscache_operation*>(kzalloc(sizeof(fscache_operation), GFP_NOIO | gfp_no_reserves | __GFP_NORETRY));
    if (!op) return -ENOMEM;
    fscache_operation_init(op, nullptr, nullptr);
    op->op_flags = OP_CALLER | (1UL << OP_WAIT) | (1UL << OP_HOLDS_USE);

    spin_lock(&cookie->cookie_lock);
    if (!cookie_bit(cookie, COOKIE_ON) || hlist_empty(&cookie->backers)) goto inconsistent;
    {
        fscache_object* object = first_backer(cookie);
        if (fscache_cache_is_broken(object->cache)) goto inconsistent;
        op->op_id = static_cast<unsigned>(atomic_inc_return(&fscache_op_debug_id));
        use_cookie(cookie);
        if (fscache_submit_op(object, op) < 0) {
            spin_unlock(&cookie->cookie_lock);
            unuse_cookie(cookie);
            kfree(op);
            return -ESTALE;
        }
        spin_unlock(&cookie->cookie_lock);
        int ret = fscache_wait_for_operation_activation(object, op, nullptr);
        if (ret == 0) {
            ret = object->cache->cache_ops->check_consistency(op);
            fscache_op_complete(op, false);
        } else if (ret == -ENOBUFS) {
            ret = 0;
        }
        fscache_put_operation(op);
        return ret;
    }
inconsistent:
    spin_unlock(&cookie->cookie_lock);
    kfree(op);
    return -ESTALE;
}
EXPORT_SYMBOL(__fscache_check_consistency);

fscache_checkaux fscache_check_aux(fscache_object* object, const void* data, u16 datalen) {
    const fscache_cookie_def* def = object->cookie->cookie_def;
    if (!def->check_aux) return AUX_MATCH;
    fscache_checkaux verdict = def->check_aux(object->cookie->netfs_object, data, datalen);
    switch (verdict) {
    case AUX_MATCH:
    case AUX_REFRESH:
    case AUX_DISCARD:
        return verdict;
    }
    BUG();
}
EXPORT_SYMBOL(fscache_check_aux);
