// Keys: allocation under the per-user quotas, the serial tree, the type
// registry, and the lifecycle (instantiation, rejection, update, revocation,
// invalidation, timeouts). Keys are freed only by the garbage collector.
#include "internal.h"

#include <asm/bitops.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysctl.h>
#include <ulvek/vmalloc.h>
#include <ulvek/wait.h>
#include <ulvek/signal.h>

constinit kmem_cache* key_jar;
constinit DEFINE_SPINLOCK(key_serial_lock);
constinit rbtree_root key_serial_tree = {};
constinit DEFINE_SPINLOCK(key_user_lock);
constinit rbtree_root key_user_tree = {};
// guards: every instantiation and rejection
constinit DEFINE_MUTEX(key_construction_mutex);
constinit DECLARE_RWSEM(key_types_sem);
constinit LIST_HEAD(key_types_list);

constinit int key_quota_maxkeys = 200;
constinit int key_quota_maxbytes = 20000;
constinit int key_quota_root_maxkeys = 1000000;
constinit int key_quota_root_maxbytes = 25000000;

constinit key_user root_key_user = {
    .node = {},
    .cons_lock = MUTEX_INIT(root_key_user.cons_lock),
    .lock = SPINLOCK_UNLOCKED,
    .usage = ATOMIC_INIT(3),
    .nkeys = ATOMIC_INIT(2),
    .nikeys = ATOMIC_INIT(2),
    .uid = 0,
    .qnkeys = 0,
    .qnbytes = 0,
};

// Keys of an unregistered type are switched to this one: it has no operations.
constinit key_type key_type_dead = {.name = "dead"};

void kvfree_sensitive(void* p, size_t len) {
    if (!p) return;
    memzero_explicit(p, len);
    kvfree(p);
}

key_perm_t key_default_perm(const key_type* type) {
    key_perm_t perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
    if (type->read) perm |= KEY_POS_READ;
    if (type == &key_type_keyring || type->update) perm |= KEY_POS_WRITE;
    return perm;
}

// ---- quota records ----

key_user* key_user_lookup(u32 uid) {
    key_user* candidate = nullptr;
    for (;;) {
        spin_lock(&key_user_lock);
        rbtree_node** p = &key_user_tree.top_node;
        rbtree_node* parent = nullptr;
        while (*p) {
            parent = *p;
            key_user* u = container_of(parent, key_user, node);
            if (uid < u->uid)
                p = &parent->left;
            else if (uid > u->uid)
                p = &parent->right;
            else {
                atomic_inc(&u->usage);
                spin_unlock(&key_user_lock);
                kfree(candidate);
                return u;
            }
        }
        if (candidate) {
            rb_link_node(&candidate->node, parent, p);
            rb_insert_color(&candidate->node, &key_user_tree);
            spin_unlock(&key_user_lock);
            return candidate;
        }
        spin_unlock(&key_user_lock);
        candidate = static_cast<key_user*>(kzalloc(sizeof(key_user), GFP_KERNEL));
        if (!candidate) return nullptr;
        atomic_set(&candidate->usage, 1);
        mutex_init(&candidate->cons_lock);
        spin_lock_init(&candidate->lock);
        candidate->uid = uid;
    }
}

void key_user_put(key_user* user) {
    spin_lock(&key_user_lock);
    if (atomic_dec_and_test(&user->usage)) {
        BUG_ON(user == &root_key_user);
        rb_erase(&user->node, &key_user_tree);
        spin_unlock(&key_user_lock);
        kfree(user);
        return;
    }
    spin_unlock(&key_user_lock);
}

namespace {

int maxkeys_for(const key_user* user) { return user->uid == 0 ? key_quota_root_maxkeys : key_quota_maxkeys; }
int maxbytes_for(const key_user* user) { return user->uid == 0 ? key_quota_root_maxbytes : key_quota_maxbytes; }

}  // namespace

// Caller holds user->lock.
bool key_quota_fits(const key_user* user, unsigned quotalen) {
    unsigned sum = static_cast<unsigned>(user->qnbytes) + quotalen;
    return user->qnkeys + 1 < maxkeys_for(user) && sum < static_cast<unsigned>(maxbytes_for(user)) &&
           sum >= static_cast<unsigned>(user->qnbytes);
}

// ---- serial numbers ----

namespace {

void key_alloc_serial(key* k) {
    do {
        get_random_bytes(&k->serial, sizeof(k->serial));
        k->serial = static_cast<key_serial_t>(static_cast<u32>(k->serial) >> 1);
    } while (k->serial < 3);

    spin_lock(&key_serial_lock);
attempt_insertion:
    rbtree_node* parent = nullptr;
    rbtree_node** p = &key_serial_tree.top_node;
    while (*p) {
        parent = *p;
        key* xk = container_of(parent, key, serial_node);
        if (k->serial < xk->serial)
            p = &parent->left;
        else if (k->serial > xk->serial)
            p = &parent->right;
        else
            goto serial_exists;
    }
    rb_link_node(&k->serial_node, parent, p);
    rb_insert_color(&k->serial_node, &key_serial_tree);
    spin_unlock(&key_serial_lock);
    return;

serial_exists:
    // Step past the run of taken serials that follows.
    for (;;) {
        k->serial++;
        if (k->serial < 3) {
            k->serial = 3;
            goto attempt_insertion;
        }
        parent = rb_next(parent);
        if (!parent) goto attempt_insertion;
        key* xk = container_of(parent, key, serial_node);
        if (k->serial < xk->serial) goto attempt_insertion;
    }
}

}  // namespace

key* key_alloc(key_type* type, const char* desc, u32 uid, u32 gid, const cred*, key_perm_t perm,
               unsigned long flags) {
    if (!desc || !*desc) return static_cast<key*>(ERR_PTR(-EINVAL));
    if (type->vet_description) {
        int r = type->vet_description(desc);
        if (r < 0) return static_cast<key*>(ERR_PTR(r));
    }
    size_t desclen = strlen(desc);
    unsigned quotalen = static_cast<unsigned>(desclen + 1 + type->def_datalen);

    key_user* user = key_user_lookup(uid);
    if (!user) return static_cast<key*>(ERR_PTR(-ENOMEM));

    if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
        spin_lock(&user->lock);
        if (!(flags & KEY_ALLOC_QUOTA_OVERRUN) && !key_quota_fits(user, quotalen)) {
            spin_unlock(&user->lock);
            key_user_put(user);
            return static_cast<key*>(ERR_PTR(-EDQUOT));
        }
        user->qnkeys++;
        user->qnbytes += quotalen;
        spin_unlock(&user->lock);
    }

    auto* k = static_cast<key*>(kmem_cache_zalloc(key_jar, GFP_KERNEL));
    char* d = k ? static_cast<char*>(kmemdup(desc, desclen + 1, GFP_KERNEL)) : nullptr;
    if (!d) {
        if (k) kmem_cache_free(key_jar, k);
        if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
            spin_lock(&user->lock);
            user->qnkeys--;
            user->qnbytes -= quotalen;
            spin_unlock(&user->lock);
        }
        key_user_put(user);
        return static_cast<key*>(ERR_PTR(-ENOMEM));
    }
    atomic_set(&k->usage, 1);
    init_rwsem(&k->sem);
    k->index_key.type = type;
    k->index_key.description = d;
    k->index_key.desc_len = desclen;
    k->user = user;
    k->quotalen = static_cast<u16>(quotalen);
    k->datalen = static_cast<u16>(type->def_datalen);
    k->uid = uid;
    k->gid = gid;
    k->perm = perm;
    if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) k->flags |= 1UL << KEY_FLAG_IN_QUOTA;
    if (flags & KEY_ALLOC_TRUSTED) k->flags |= 1UL << KEY_FLAG_TRUSTED;
    if (flags & KEY_ALLOC_UID_KEYRING) k->flags |= 1UL << KEY_FLAG_UID_KEYRING;
    atomic_inc(&user->nkeys);
    key_alloc_serial(k);
    return k;
}

int key_payload_reserve(key* k, size_t datalen) {
    int delta = static_cast<int>(datalen) - k->datalen;
    if (delta != 0 && (k->flags & (1UL << KEY_FLAG_IN_QUOTA))) {
        key_user* u = k->user;
        spin_lock(&u->lock);
        if (delta > 0) {
            unsigned sum = static_cast<unsigned>(u->qnbytes) + static_cast<unsigned>(delta);
            if (sum >= static_cast<unsigned>(maxbytes_for(u)) || sum < static_cast<unsigned>(u->qnbytes)) {
                spin_unlock(&u->lock);
                return -EDQUOT;
            }
        }
        u->qnbytes += delta;
        k->quotalen = static_cast<u16>(k->quotalen + delta);
        spin_unlock(&u->lock);
    }
    k->datalen = static_cast<u16>(datalen);
    return 0;
}

int generic_key_instantiate(key* k, key_preparsed_payload* prep) {
    int r = key_payload_reserve(k, prep->quotalen);
    if (r < 0) return r;
    k->type_data.p[0] = prep->type_data[0];
    k->type_data.p[1] = prep->type_data[1];
    rcu_assign_pointer(k->payload.rcudata, prep->payload[0]);
    k->payload.data2[1] = prep->payload[1];
    prep->type_data[0] = prep->type_data[1] = nullptr;
    prep->payload[0] = prep->payload[1] = nullptr;
    return 0;
}

int key_wait_bit(bit_wait_key*) {
    schedule();
    return 0;
}

int key_wait_bit_intr(bit_wait_key*) {
    schedule();
    return signal_pending(current) ? -ERESTARTSYS : 0;
}

// Wakes those waiting for the construction of a key.
static void wake_construction_waiters(key* k) { wake_up_bit(&k->flags, KEY_FLAG_USER_CONSTRUCT); }

int __key_instantiate_and_link(key* k, key_preparsed_payload* prep, key* keyring, key* authkey,
                               assoc_array_edit** edit) {
    bool awaken = false;
    int ret = -EBUSY;
    mutex_lock(&key_construction_mutex);
    if (!(k->flags & (1UL << KEY_FLAG_INSTANTIATED))) {
        // A type without instantiate (the dead type) cannot make keys positive.
        ret = k->type->instantiate ? k->type->instantiate(k, prep) : -EOPNOTSUPP;
        if (ret == 0) {
            atomic_inc(&k->user->nikeys);
            smp_wmb();
            set_bit(KEY_FLAG_INSTANTIATED, &k->flags);
            if (test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags)) awaken = true;
            if (keyring) __key_link(k, edit);
            if (authkey) key_revoke(authkey);
            if (prep->expiry != KEY_TIME_MAX) {
                k->expiry = prep->expiry;
                key_schedule_gc(prep->expiry + key_gc_delay);
            }
        }
    }
    mutex_unlock(&key_construction_mutex);
    if (awaken) wake_construction_waiters(k);
    return ret;
}

int key_instantiate_and_link(key* k, const void* data, size_t datalen, key* keyring, key* authkey) {
    key_preparsed_payload prep = {};
    prep.data = data;
    prep.datalen = datalen;
    prep.quotalen = k->type->def_datalen;
    prep.expiry = KEY_TIME_MAX;
    int ret = 0;
    if (k->type->preparse) ret = k->type->preparse(&prep);
    assoc_array_edit* edit = nullptr;
    if (ret == 0) {
        if (keyring) {
            ret = __key_link_begin(keyring, &k->index_key, &edit);
            if (ret == 0) {
                ret = __key_instantiate_and_link(k, &prep, keyring, authkey, &edit);
                __key_link_end(keyring, &k->index_key, edit);
            }
        } else {
            ret = __key_instantiate_and_link(k, &prep, nullptr, authkey, &edit);
        }
    }
    if (k->type->preparse && k->type->free_preparse) k->type->free_preparse(&prep);
    return ret;
}

int key_reject_and_link(key* k, unsigned timeout, unsigned error, key* keyring, key* authkey) {
    assoc_array_edit* edit = nullptr;
    int link_ret = 0;
    bool awaken = false;
    int ret = -EBUSY;
    if (keyring) link_ret = __key_link_begin(keyring, &k->index_key, &edit);
    mutex_lock(&key_construction_mutex);
    if (!(k->flags & (1UL << KEY_FLAG_INSTANTIATED))) {
        atomic_inc(&k->user->nikeys);
        k->type_data.reject_error = -static_cast<int>(error);
        smp_wmb();
        set_bit(KEY_FLAG_NEGATIVE, &k->flags);
        set_bit(KEY_FLAG_INSTANTIATED, &k->flags);
        k->expiry = key_now() + static_cast<key_time_t>(timeout);
        key_schedule_gc(k->expiry + key_gc_delay);
        if (test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags)) awaken = true;
        ret = 0;
        if (keyring && link_ret == 0) __key_link(k, &edit);
        if (authkey) key_revoke(authkey);
    }
    mutex_unlock(&key_construction_mutex);
    if (keyring && link_ret == 0) __key_link_end(keyring, &k->index_key, edit);
    if (awaken) wake_construction_waiters(k);
    return ret == 0 ? link_ret : ret;
}

int key_update(key_ref_t key_ref, const void* payload, size_t plen) {
    key* k = key_ref_to_ptr(key_ref);
    int ret = key_permission(key_ref, KEY_NEED_WRITE);
    if (ret < 0) return ret;
    if (!k->type->update) return -EOPNOTSUPP;
    key_preparsed_payload prep = {};
    prep.data = payload;
    prep.datalen = plen;
    prep.quotalen = k->type->def_datalen;
    prep.expiry = KEY_TIME_MAX;
    if (k->type->preparse) ret = k->type->preparse(&prep);
    if (ret == 0) {
        down_write(&k->sem);
        ret = k->type->update(k, &prep);
        if (ret == 0) clear_bit(KEY_FLAG_NEGATIVE, &k->flags);
        up_write(&k->sem);
    }
    if (k->type->preparse && k->type->free_preparse) k->type->free_preparse(&prep);
    return ret;
}

void key_revoke(key* k) {
    down_write(&k->sem);
    if (!test_and_set_bit(KEY_FLAG_REVOKED, &k->flags) && k->type->revoke) k->type->revoke(k);
    key_time_t now = key_now();
    if (k->expiry == 0 || k->expiry > now) {
        k->expiry = now;
        key_schedule_gc(now + key_gc_delay);
    }
    up_write(&k->sem);
}

void key_invalidate(key* k) {
    if (test_bit(KEY_FLAG_INVALIDATED, &k->flags)) return;
    down_write(&k->sem);
    if (!test_and_set_bit(KEY_FLAG_INVALIDATED, &k->flags)) key_schedule_gc_links();
    up_write(&k->sem);
}

void key_set_timeout(key* k, unsigned timeout) {
    down_write(&k->sem);
    if (timeout > 0) {
        k->expiry = key_now() + static_cast<key_time_t>(timeout);
        key_schedule_gc(k->expiry + key_gc_delay);
    } else {
        k->expiry = 0;
        key_schedule_gc(0);
    }
    up_write(&k->sem);
}

void key_put(key* k) {
    if (!k) return;
    if (atomic_dec_and_test(&k->usage)) schedule_work(&key_gc_work);
}

int key_validate(const key* k) {
    unsigned long flags = read_once(k->flags);
    if (flags & (1UL << KEY_FLAG_INVALIDATED)) return -ENOKEY;
    if (flags & ((1UL << KEY_FLAG_REVOKED) | (1UL << KEY_FLAG_DEAD))) return -EKEYREVOKED;
    key_time_t expiry = read_once(k->expiry);
    if (expiry && key_now() >= expiry) return -EKEYEXPIRED;
    return 0;
}

key_ref_t key_lookup(key_serial_t id) {
    spin_lock(&key_serial_lock);
    rbtree_node* n = key_serial_tree.top_node;
    while (n) {
        key* k = container_of(n, key, serial_node);
        if (id < k->serial)
            n = n->left;
        else if (id > k->serial)
            n = n->right;
        else {
            // A key on its way to the graveyard cannot be revived.
            if (atomic_read(&k->usage) == 0) break;
            __key_get(k);
            spin_unlock(&key_serial_lock);
            return make_key_ref(k, false);
        }
    }
    spin_unlock(&key_serial_lock);
    return static_cast<key_ref_t>(ERR_PTR(-ENOKEY));
}

// ---- the type registry ----

key_type* key_type_lookup(const char* type) {
    down_read(&key_types_sem);
    for (key_type* kt : list_entries<&key_type::link>(&key_types_list))
        if (strcmp(kt->name, type) == 0) return kt;
    up_read(&key_types_sem);
    return static_cast<key_type*>(ERR_PTR(-ENOKEY));
}

void key_type_put(key_type*) { up_read(&key_types_sem); }

int register_key_type(key_type* ktype) {
    down_write(&key_types_sem);
    for (key_type* kt : list_entries<&key_type::link>(&key_types_list)) {
        if (strcmp(kt->name, ktype->name) == 0) {
            up_write(&key_types_sem);
            return -EEXIST;
        }
    }
    list_add(&ktype->link, &key_types_list);
    pr_notice("Key type %s registered\n", ktype->name);
    up_write(&key_types_sem);
    return 0;
}

void unregister_key_type(key_type* ktype) {
    down_write(&key_types_sem);
    list_del_init(&ktype->link);
    downgrade_write(&key_types_sem);
    key_gc_keytype(ktype);
    pr_notice("Key type %s unregistered\n", ktype->name);
    up_read(&key_types_sem);
}

// ---- add_key's engine ----

key_ref_t key_create_or_update(key_ref_t keyring_ref, const char* type, const char* description,
                               const void* payload, size_t plen, key_perm_t perm, unsigned long flags) {
    key_type* ktype = key_type_lookup(type);
    if (IS_ERR(ktype)) return static_cast<key_ref_t>(ERR_PTR(-ENODEV));

    key_ref_t result = static_cast<key_ref_t>(ERR_PTR(-EINVAL));
    key* keyring = key_ref_to_ptr(keyring_ref);
    key_preparsed_payload prep = {};
    keyring_index_key index_key = {ktype, description, 0};
    assoc_array_edit* edit = nullptr;
    int ret;

    if (!ktype->instantiate || (!description && !ktype->preparse)) goto error_put_type;
    result = static_cast<key_ref_t>(ERR_PTR(-ENOTDIR));
    if (keyring->type != &key_type_keyring) goto error_put_type;

    prep.data = payload;
    prep.datalen = plen;
    prep.quotalen = ktype->def_datalen;
    prep.trusted = flags & KEY_ALLOC_TRUSTED;
    prep.expiry = KEY_TIME_MAX;
    if (ktype->preparse) {
        ret = ktype->preparse(&prep);
        if (ret < 0) {
            result = static_cast<key_ref_t>(ERR_PTR(ret));
            goto error_free_prep;
        }
        if (!index_key.description) index_key.description = prep.description;
        result = static_cast<key_ref_t>(ERR_PTR(-EINVAL));
        if (!index_key.description) goto error_free_prep;
    }
    index_key.desc_len = strlen(index_key.description);

    result = static_cast<key_ref_t>(ERR_PTR(-EPERM));
    if (!prep.trusted && test_bit(KEY_FLAG_TRUSTED_ONLY, &keyring->flags)) goto error_free_prep;
    if (prep.trusted) flags |= KEY_ALLOC_TRUSTED;

    ret = __key_link_begin(keyring, &index_key, &edit);
    if (ret < 0) {
        result = static_cast<key_ref_t>(ERR_PTR(ret));
        goto error_free_prep;
    }
    ret = key_permission(keyring_ref, KEY_NEED_WRITE);
    if (ret < 0) {
        result = static_cast<key_ref_t>(ERR_PTR(ret));
        goto error_link_end;
    }

    if (ktype->update) {
        key_ref_t found = find_key_to_update(keyring_ref, &index_key);
        if (found) {
            __key_link_end(keyring, &index_key, edit);
            key* k = key_ref_to_ptr(found);
            ret = key_permission(found, KEY_NEED_WRITE);
            if (ret == 0) {
                down_write(&k->sem);
                ret = ktype->update(k, &prep);
                if (ret == 0) clear_bit(KEY_FLAG_NEGATIVE, &k->flags);
                up_write(&k->sem);
            }
            if (ret < 0) {
                key_put(k);
                result = static_cast<key_ref_t>(ERR_PTR(ret));
            } else {
                result = found;
            }
            goto error_free_prep;
        }
    }

    if (perm == KEY_PERM_UNDEF) perm = key_default_perm(ktype);
    {
        const cred* c = current_cred();
        key* k = key_alloc(ktype, index_key.description, c->fsuid, c->fsgid, c, perm, flags);
        if (IS_ERR(k)) {
            result = static_cast<key_ref_t>(ERR_PTR(PTR_ERR(k)));
            goto error_link_end;
        }
        ret = __key_instantiate_and_link(k, &prep, keyring, nullptr, &edit);
        if (ret < 0) {
            key_put(k);
            result = static_cast<key_ref_t>(ERR_PTR(ret));
            goto error_link_end;
        }
        result = make_key_ref(k, is_key_possessed(keyring_ref));
    }

error_link_end:
    __key_link_end(keyring, &index_key, edit);
error_free_prep:
    if (ktype->preparse && ktype->free_preparse) ktype->free_preparse(&prep);
error_put_type:
    key_type_put(ktype);
    return result;
}

// ---- start-up ----

namespace {

constinit int zero = 0;
constinit int one = 1;
constinit int int_max = 0x7fffffff;

constinit ctl_table key_sysctls[] = {
    {.procname = "maxkeys", .data = &key_quota_maxkeys, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &int_max},
    {.procname = "maxbytes", .data = &key_quota_maxbytes, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &int_max},
    {.procname = "root_maxkeys", .data = &key_quota_root_maxkeys, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &int_max},
    {.procname = "root_maxbytes", .data = &key_quota_root_maxbytes, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &int_max},
    {.procname = "gc_delay", .data = &key_gc_delay, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max},
    {},
};

int __init key_sysctl_init() {
    if (!register_sysctl("kernel/keys", key_sysctls)) pr_err("keys: the sysctl rows could not be registered\n");
    return 0;
}
late_initcall(key_sysctl_init);

}  // namespace

void key_init() {
    key_jar = kmem_cache_create("key_jar", sizeof(key), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    list_add_tail(&key_type_keyring.link, &key_types_list);
    list_add_tail(&key_type_dead.link, &key_types_list);
    list_add_tail(&key_type_user.link, &key_types_list);
    list_add_tail(&key_type_logon.link, &key_types_list);
    rb_link_node(&root_key_user.node, nullptr, &key_user_tree.top_node);
    rb_insert_color(&root_key_user.node, &key_user_tree);
}
