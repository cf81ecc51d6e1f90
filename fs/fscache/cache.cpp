// Caches: backends' registration and withdrawal, cache tags, the choice of
// a cache for a new data cookie and the allocation of its chain of objects.
#include <stdarg.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

#include "internal.h"

namespace fscache {

LIST_HEAD(fscache_cache_list);
namespace {
LIST_HEAD(fscache_cache_tag_list);

// The backend owns the record: nothing to free when the directory goes.
void cache_kobj_release(kobject*) {}
constexpr kobj_type cache_ktype = {.release = cache_kobj_release};
}  // namespace

fscache_cache* fscache_select_cache_for_object(fscache_cookie* parent) {
    if (list_empty(&fscache_cache_list)) return nullptr;
    spin_lock(&parent->cookie_lock);
    if (!hlist_empty(&parent->backers)) {
        fscache_object* object = first_backer(parent);
        fscache_cache* cache = object->cache;
        if (!fscache_object_is_live(object) || fscache_cache_is_broken(cache)) cache = nullptr;
        spin_unlock(&parent->cookie_lock);
        return cache;
    }
    if (parent->cookie_def->type != COOKIE_KIND_INDEX) {
        spin_unlock(&parent->cookie_lock);
        return nullptr;
    }
    spin_unlock(&parent->cookie_lock);
    if (!parent->cookie_def->select_cache) goto no_preference;
    {
        fscache_cache_tag* tag = parent->cookie_def->select_cache(
            parent->parent ? parent->parent->netfs_object : nullptr, parent->netfs_object);
        if (!tag) goto no_preference;
        if (tag == ERR_PTR(-ENOMEM)) return nullptr;
        fscache_cache* cache = tag->tag_cache;
        if (!cache || fscache_cache_is_broken(cache)) return nullptr;
        return cache;
    }
no_preference:
    return list_first_entry(&fscache_cache_list, fscache_cache, cache_list_link);
}

namespace {

// Binds a new object to its cookie and to its parent's object in the
// same cache.
int fscache_attach_object(fscache_cookie* cookie, fscache_object* object) {
    fscache_cache* cache = object->cache;
    int ret = -EEXIST;
    spin_lock(&cookie->cookie_lock);
    fscache_object* p;
    hlist_for_each_entry(p, &cookie->backers, cookie_entry) {
        if (p->cache == cache) {
            if (!fscache_object_is_live(p)) ret = -ENOBUFS;
            goto cant_attach;
        }
    }
    ret = -ENOBUFS;
    spin_lock(&cookie->parent->cookie_lock);
    hlist_for_each_entry(p, &cookie->parent->backers, cookie_entry) {
        if (p->cache == cache) {
            if (fscache_object_is_live(p)) {
                spin_lock(&p->object_lock);
                object->parent_object = p;
                p->child_objects++;
                spin_unlock(&p->object_lock);
                ret = 0;
            }
            break;
        }
    }
    spin_unlock(&cookie->parent->cookie_lock);
    if (ret < 0) goto cant_attach;
    if (list_empty(&object->cache_entry)) {
        spin_lock(&cache->all_objects_lock);
        list_add(&object->cache_entry, &cache->all_objects);
        spin_unlock(&cache->all_objects_lock);
    }
    object->cookie = cookie;
    atomic_inc(&cookie->ref_count);
    hlist_add_head(&object->cookie_entry, &cookie->backers);
cant_attach:
    spin_unlock(&cookie->cookie_lock);
    return ret;
}

void discard_unattached(fscache_object* object) { object->cache->cache_ops->put_object_ref(object); }

}  // namespace

int fscache_alloc_object(fscache_cache* cache, fscache_cookie* cookie) {
    spin_lock(&cookie->cookie_lock);
    fscache_object* object;
    hlist_for_each_entry(object, &cookie->backers, cookie_entry) {
        if (object->cache == cache) {
            int ret = fscache_object_is_dead(object) ? -ENOBUFS : 0;
            spin_unlock(&cookie->cookie_lock);
            return ret;
        }
    }
    spin_unlock(&cookie->cookie_lock);

    object = cache->cache_ops->alloc_object(cache, cookie);
    if (IS_ERR(object)) return static_cast<int>(PTR_ERR(object));
    object->object_id = atomic_inc_return(&fscache_object_debug_id);
    int ret = fscache_alloc_object(cache, cookie->parent);
    if (ret < 0) {
        discard_unattached(object);
        return ret;
    }
    // A concurrent allocation attached another object first: use that.
    if (fscache_attach_object(cookie, object) < 0) discard_unattached(object);
    return 0;
}

}  // namespace fscache

using namespace fscache;

DECLARE_WAIT_QUEUE_HEAD(fscache_cache_cleared_wq);
EXPORT_SYMBOL(fscache_cache_cleared_wq);

fscache_cache_tag* __fscache_lookup_cache_tag(const char* name) {
    fscache_cache_tag* tag;
    down_read(&fscache_addremove_sem);
    list_for_each_entry(tag, &fscache_cache_tag_list, tag_link) {
        if (strcmp(tag->tag_name, name) == 0) {
            atomic_inc(&tag->tag_refs);
            up_read(&fscache_addremove_sem);
            return tag;
        }
    }
    up_read(&fscache_addremove_sem);

    size_t len = strlen(name);
    auto* xtag = static_cast<fscache_cache_tag*>(kzalloc(sizeof(fscache_cache_tag) + len + 1, GFP_KERNEL));
    if (!xtag) return static_cast<fscache_cache_tag*>(ERR_PTR(-ENOMEM));
    atomic_set(&xtag->tag_refs, 1);
    memcpy(xtag->tag_name, name, len + 1);

    down_write(&fscache_addremove_sem);
    list_for_each_entry(tag, &fscache_cache_tag_list, tag_link) {
        if (strcmp(tag->tag_name, name) == 0) {
            atomic_inc(&tag->tag_refs);
            up_write(&fscache_addremove_sem);
            kfree(xtag);
            return tag;
        }
    }
    list_add_tail(&xtag->tag_link, &fscache_cache_tag_list);
    up_write(&fscache_addremove_sem);
    return xtag;
}
EXPORT_SYMBOL(__fscache_lookup_cache_tag);

void __fscache_release_cache_tag(fscache_cache_tag* tag) {
    if (tag == ERR_PTR(-ENOMEM)) return;
    down_write(&fscache_addremove_sem);
    if (atomic_dec_and_test(&tag->tag_refs)) {
        list_del_init(&tag->tag_link);
        kfree(tag);
    }
    up_write(&fscache_addremove_sem);
}
EXPORT_SYMBOL(__fscache_release_cache_tag);

void fscache_init_cache(fscache_cache* cache, const fscache_cache_ops* ops, const char* idfmt, ...) {
    memset(cache, 0, sizeof(*cache));
    cache->cache_ops = ops;
    va_list va;
    va_start(va, idfmt);
    vsnprintf(cache->ident, sizeof(cache->ident), idfmt, va);
    va_end(va);
    INIT_WORK(&cache->op_reaper, fscache_operation_gc);
    INIT_LIST_HEAD(&cache->cache_list_link);
    INIT_LIST_HEAD(&cache->all_objects);
    INIT_LIST_HEAD(&cache->reap_list);
    spin_lock_init(&cache->all_objects_lock);
    spin_lock_init(&cache->reap_list_lock);
}
EXPORT_SYMBOL(fscache_init_cache);

int fscache_add_cache(fscache_cache* cache, fscache_object* ifsdef, const char* tagname) {
    BUG_ON(!cache->cache_ops);
    BUG_ON(!ifsdef);
    cache->cache_flags = 0;
    ifsdef->listen_mask = FSCACHE_OBJECT_EVENTS_MASK & ~(1u << EV_ALL_CLEAR);
    set_bit(OBJ_AVAILABLE, &ifsdef->object_flags);
    if (!tagname) tagname = cache->ident;
    BUG_ON(!tagname[0]);

    fscache_cache_tag* tag = __fscache_lookup_cache_tag(tagname);
    if (IS_ERR(tag)) return -ENOMEM;
    if (test_and_set_bit(TAG_IN_USE, &tag->tag_flags)) {
        pr_err("FS-Cache: Cache tag '%s' already in use\n", tagname);
        __fscache_release_cache_tag(tag);
        return -EEXIST;
    }
    if (kobject_init_and_add(&cache->sysfs_node, &cache_ktype, fscache_root, "%s", tag->tag_name)) {
        clear_bit(TAG_IN_USE, &tag->tag_flags);
        __fscache_release_cache_tag(tag);
        return -EINVAL;
    }
    ifsdef->cookie = &fscache_fsdef_index;
    ifsdef->cache = cache;
    cache->root_object = ifsdef;

    down_write(&fscache_addremove_sem);
    tag->tag_cache = cache;
    cache->cache_tag = tag;
    list_add(&cache->cache_list_link, &fscache_cache_list);
    spin_lock(&cache->all_objects_lock);
    list_add_tail(&ifsdef->cache_entry, &cache->all_objects);
    spin_unlock(&cache->all_objects_lock);
    spin_lock(&fscache_fsdef_index.cookie_lock);
    atomic_inc(&fscache_fsdef_index.ref_count);
    hlist_add_head(&ifsdef->cookie_entry, &fscache_fsdef_index.backers);
    spin_unlock(&fscache_fsdef_index.cookie_lock);
    up_write(&fscache_addremove_sem);

    pr_notice("FS-Cache: Cache \"%s\" added (type %s)\n", tag->tag_name, cache->cache_ops->provider_name);
    kobject_uevent(&cache->sysfs_node, KOBJ_ADD);
    return 0;
}
EXPORT_SYMBOL(fscache_add_cache);

void fscache_io_error(fscache_cache* cache) {
    if (!test_and_set_bit(CACHE_IO_ERROR, &cache->cache_flags))
        pr_err("FS-Cache: Cache '%s' stopped due to I/O error\n", cache->cache_ops->provider_name);
}
EXPORT_SYMBOL(fscache_io_error);

void fscache_withdraw_cache(fscache_cache* cache) {
    pr_notice("FS-Cache: Withdrawing cache \"%s\"\n", cache->cache_tag->tag_name);
    BUG_ON(test_and_set_bit(CACHE_WITHDRAWN, &cache->cache_flags));

    down_write(&fscache_addremove_sem);
    list_del_init(&cache->cache_list_link);
    cache->cache_tag->tag_cache = nullptr;
    up_write(&fscache_addremove_sem);

    cache->cache_ops->flush_cache(cache);
    cache->cache_ops->detach_all_pages(cache);

    LIST_HEAD(dying_objects);
    spin_lock(&cache->all_objects_lock);
    while (!list_empty(&cache->all_objects)) {
        auto* object = list_first_entry(&cache->all_objects, fscache_object, cache_entry);
        list_move_tail(&object->cache_entry, &dying_objects);
        // Under the lock: the object cannot drop itself meanwhile.
        raise_event(object, EV_KILL);
        if (need_resched()) {
            spin_unlock(&cache->all_objects_lock);
            cond_resched();
            spin_lock(&cache->all_objects_lock);
        }
    }
    spin_unlock(&cache->all_objects_lock);

    wait_event(fscache_cache_cleared_wq, atomic_read(&cache->live_objects) == 0);
    wait_event(fscache_cache_cleared_wq, list_empty(&cache->all_objects));
    BUG_ON(!list_empty(&dying_objects));

    kobject_put(&cache->sysfs_node);
    clear_bit(TAG_IN_USE, &cache->cache_tag->tag_flags);
    __fscache_release_cache_tag(cache->cache_tag);
    cache->cache_tag = nullptr;
}
EXPORT_SYMBOL(fscache_withdraw_cache);
