// Keyrings: keys whose payload is an index of links to other keys. The
// index is an associative array keyed by (type, description); the hash puts
// keyrings under root slot 0 and ordinary keys elsewhere so that a nested
// search can visit the keyrings of a keyring without touching its keys.
#include "internal.h"

#include <asm/bitops.h>
#include <asm/uaccess.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/rwlock.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

constexpr int KEYRING_SEARCH_MAX_DEPTH = 6;
constexpr unsigned KEYRING_NAME_HASH_SIZE = 32;
constexpr unsigned long KEYRING_PTR_SUBTYPE = 2;  // leaf bit: the linked key is a keyring

// guards: keyring_name_hash
constinit DEFINE_RWLOCK(keyring_name_lock);
constinit list_link keyring_name_hash[KEYRING_NAME_HASH_SIZE];
// Serialises links of keyrings into keyrings, so two cannot close a cycle.
constinit DECLARE_RWSEM(keyring_serialise_link_sem);

bool keyring_ptr_is_keyring(const void* x) { return reinterpret_cast<unsigned long>(x) & KEYRING_PTR_SUBTYPE; }
key* keyring_ptr_to_key(const void* x) {
    return reinterpret_cast<key*>(reinterpret_cast<unsigned long>(x) & ~KEYRING_PTR_SUBTYPE);
}
void* keyring_key_to_ptr(key* k) {
    if (k->type == &key_type_keyring)
        return reinterpret_cast<void*>(reinterpret_cast<unsigned long>(k) | KEYRING_PTR_SUBTYPE);
    return k;
}

unsigned keyring_hash(const char* desc) {
    unsigned bucket = 0;
    for (; *desc; desc++) bucket += static_cast<u8>(*desc);
    return bucket & (KEYRING_NAME_HASH_SIZE - 1);
}

// ---- the index key's hash and chunks ----

u64 mult_64x32_and_fold(u64 x, u32 y) {
    u64 hi = (x >> 32) * y;
    u64 lo = (x & 0xffffffffULL) * y;
    return lo + ((hi & 0xffffffffULL) << 32) + (hi >> 32);
}

u32 type_identity(const key_type* t) { return static_cast<u32>(reinterpret_cast<unsigned long>(t)); }

u32 hash_key_type_and_desc(const keyring_index_key* index_key) {
    constexpr u32 seed = 9207;
    const auto* d = reinterpret_cast<const u8*>(index_key->description);
    size_t n = index_key->desc_len;
    u64 acc = static_cast<u64>(n + 13) * type_identity(index_key->type);
    acc = mult_64x32_and_fold(acc, seed);
    while (n > 0) {
        u32 piece = 0;
        size_t take = n < 4 ? n : 4;
        for (size_t i = 0; i < take; i++) piece |= static_cast<u32>(d[i]) << (8 * i);
        d += take;
        n -= take;
        acc = mult_64x32_and_fold(acc, piece);
        acc = mult_64x32_and_fold(acc, seed);
    }
    u32 hash = static_cast<u32>(acc) ^ static_cast<u32>(acc >> 32);
    if (index_key->type != &key_type_keyring && (hash & 0xf) == 0) return hash | (hash >> 28) | 1;
    if (index_key->type == &key_type_keyring && (hash & 0xf) != 0) return (hash + (hash << 4)) & ~0xfu;
    return hash;
}

u32 desc_bytes(const keyring_index_key* ik, size_t off, size_t max) {
    u32 v = 0;
    for (size_t i = 0; i < max && off + i < ik->desc_len; i++)
        v |= static_cast<u32>(static_cast<u8>(ik->description[off + i])) << (8 * i);
    return v;
}

unsigned long keyring_get_key_chunk(const void* data, int level) {
    const auto* ik = static_cast<const keyring_index_key*>(data);
    int n = level / ASSOC_ARRAY_KEY_CHUNK_SIZE;
    u32 tid = type_identity(ik->type);
    switch (n) {
        case 0: return hash_key_type_and_desc(ik);
        case 1: return (tid << 8) | static_cast<u32>(ik->desc_len);
        case 2: return (desc_bytes(ik, 0, 3) << 8) | (tid >> 24);
        default: {
            size_t off = 3 + 4 * static_cast<size_t>(n - 3);
            return off >= ik->desc_len ? 0 : desc_bytes(ik, off, 4);
        }
    }
}

unsigned long keyring_get_object_key_chunk(const void* object, int level) {
    return keyring_get_key_chunk(&keyring_ptr_to_key(object)->index_key, level);
}

bool keyring_compare_object(const void* object, const void* data) {
    const auto* ik = static_cast<const keyring_index_key*>(data);
    const key* k = keyring_ptr_to_key(object);
    return k->index_key.type == ik->type && k->index_key.desc_len == ik->desc_len &&
           memcmp(k->index_key.description, ik->description, ik->desc_len) == 0;
}

int keyring_diff_objects(const void* object, const void* data) {
    const keyring_index_key* a = &keyring_ptr_to_key(object)->index_key;
    const auto* b = static_cast<const keyring_index_key*>(data);
    u32 x = hash_key_type_and_desc(a) ^ hash_key_type_and_desc(b);
    if (x) return __builtin_ctz(x);
    x = static_cast<u32>(a->desc_len ^ b->desc_len);
    if (x & 0xff) return 32 + __builtin_ctz(x);
    x = type_identity(a->type) ^ type_identity(b->type);
    if (x) return 40 + __builtin_ctz(x);
    size_t n = a->desc_len < b->desc_len ? a->desc_len : b->desc_len;
    for (size_t i = 0; i < n; i++) {
        u32 d = static_cast<u8>(a->description[i]) ^ static_cast<u8>(b->description[i]);
        if (d) return 72 + 8 * static_cast<int>(i) + __builtin_ctz(d);
    }
    if (a->desc_len != b->desc_len) return 32 + __builtin_ctz(static_cast<u32>(a->desc_len ^ b->desc_len));
    return -1;
}

void keyring_free_object(void* object) { key_put(keyring_ptr_to_key(object)); }

constexpr assoc_array_ops keyring_assoc_array_ops = {
    .get_key_chunk = keyring_get_key_chunk,
    .get_object_key_chunk = keyring_get_object_key_chunk,
    .compare_object = keyring_compare_object,
    .diff_objects = keyring_diff_objects,
    .free_object = keyring_free_object,
};

// ---- the type's operations ----

void keyring_publish_name(key* keyring) {
    if (!keyring->description) return;
    unsigned bucket = keyring_hash(keyring->description);
    write_lock(&keyring_name_lock);
    if (!keyring_name_hash[bucket].next) INIT_LIST_HEAD(&keyring_name_hash[bucket]);
    list_add_tail(&keyring->type_data.link, &keyring_name_hash[bucket]);
    write_unlock(&keyring_name_lock);
}

int keyring_preparse(key_preparsed_payload* prep) { return prep->datalen != 0 ? -EINVAL : 0; }
void keyring_free_preparse(key_preparsed_payload*) {}

int keyring_instantiate(key* keyring, key_preparsed_payload* prep) {
    if (prep->datalen != 0) return -EINVAL;
    assoc_array_init(&keyring->keys);
    keyring_publish_name(keyring);
    return 0;
}

void keyring_revoke(key* keyring) {
    assoc_array_edit* edit = assoc_array_clear(&keyring->keys, &keyring_assoc_array_ops);
    if (!IS_ERR(edit)) {
        if (edit) assoc_array_apply_edit(edit);
        ignore_result(key_payload_reserve(keyring, 0));
    }
}

void keyring_destroy(key* keyring) {
    if (keyring->flags & (1UL << KEY_FLAG_NEGATIVE)) return;
    if (!(keyring->flags & (1UL << KEY_FLAG_INSTANTIATED))) return;
    if (keyring->description) {
        write_lock(&keyring_name_lock);
        if (keyring->type_data.link.next && !list_empty(&keyring->type_data.link))
            list_del(&keyring->type_data.link);
        write_unlock(&keyring_name_lock);
    }
    assoc_array_destroy(&keyring->keys, &keyring_assoc_array_ops);
}

void keyring_describe(const key* keyring, seq_file* m) {
    if (keyring->description)
        seq_puts(m, keyring->description);
    else
        seq_puts(m, "[anon]");
    if (key_is_instantiated(keyring)) {
        if (keyring->keys.leaf_count)
            seq_printf(m, ": %lu", keyring->keys.leaf_count);
        else
            seq_puts(m, ": empty");
    }
}

struct keyring_read_ctx {
    char* buffer;  // user memory
    size_t buflen;
    size_t count;
};

int keyring_read_iterator(const void* object, void* data) {
    auto* ctx = static_cast<keyring_read_ctx*>(data);
    const key* k = keyring_ptr_to_key(object);
    if (ctx->count >= ctx->buflen) return 1;
    key_serial_t serial = k->serial;
    if (copy_to_user(ctx->buffer + ctx->count, &serial, sizeof(serial))) return -EFAULT;
    ctx->count += sizeof(serial);
    return 0;
}

long keyring_read(const key* keyring, char* buffer, size_t buflen) {
    if (buflen & 3) return -EINVAL;
    unsigned long nr = keyring->keys.leaf_count;
    if (nr == 0) return 0;
    size_t size = nr * sizeof(key_serial_t);
    if (!buffer || !buflen) return static_cast<long>(size);
    keyring_read_ctx ctx = {buffer, buflen < size ? buflen : size, 0};
    // Copies to user memory may fault and sleep: the key's semaphore (held
    // by the caller) keeps the index stable, RCU is not needed.
    int ret = assoc_array_iterate(&keyring->keys, keyring_read_iterator, &ctx);
    if (ret < 0) return ret;
    return static_cast<long>(ctx.count);
}

}  // namespace

constinit key_type key_type_keyring = {
    .name = "keyring",
    .def_datalen = 0,
    .vet_description = nullptr,
    .preparse = keyring_preparse,
    .free_preparse = keyring_free_preparse,
    .instantiate = keyring_instantiate,
    .update = nullptr,
    .match_preparse = nullptr,
    .match_free = nullptr,
    .revoke = keyring_revoke,
    .destroy = keyring_destroy,
    .describe = keyring_describe,
    .read = keyring_read,
    .request_key = nullptr,
    .link = {},
};

key* keyring_alloc(const char* description, u32 uid, u32 gid, const cred* c, key_perm_t perm, unsigned long flags,
                   key* dest) {
    key* keyring = key_alloc(&key_type_keyring, description, uid, gid, c, perm, flags);
    if (IS_ERR(keyring)) return keyring;
    int ret = key_instantiate_and_link(keyring, nullptr, 0, dest, nullptr);
    if (ret < 0) {
        key_put(keyring);
        return static_cast<key*>(ERR_PTR(ret));
    }
    return keyring;
}

bool key_default_cmp(const key* k, const key_match_data* match_data) {
    return strcmp(k->description, static_cast<const char*>(match_data->raw_data)) == 0;
}

// ---- searching ----

namespace {

// Applies the search's rules to one candidate: 1 found, the skipped result
// when passed over, 0 to go on.
int keyring_search_iterator(const void* object, void* iterator_data) {
    auto* ctx = static_cast<keyring_search_context*>(iterator_data);
    const key* k = keyring_ptr_to_key(object);
    unsigned long kflags = read_once(k->flags);
    if (k->type != ctx->index_key.type) return 0;
    if (ctx->flags & KEYRING_SEARCH_DO_STATE_CHECK) {
        if (kflags & ((1UL << KEY_FLAG_INVALIDATED) | (1UL << KEY_FLAG_REVOKED))) {
            ctx->result = static_cast<key_ref_t>(ERR_PTR(-EKEYREVOKED));
            return ctx->skipped_ret;
        }
        if (k->expiry && ctx->now >= k->expiry) {
            if (!(ctx->flags & KEYRING_SEARCH_SKIP_EXPIRED))
                ctx->result = static_cast<key_ref_t>(ERR_PTR(-EKEYEXPIRED));
            return ctx->skipped_ret;
        }
    }
    if (!ctx->match_data.cmp(k, &ctx->match_data)) return 0;
    if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) &&
        key_task_permission(make_key_ref(k, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0) {
        ctx->result = static_cast<key_ref_t>(ERR_PTR(-EACCES));
        return ctx->skipped_ret;
    }
    if (ctx->flags & KEYRING_SEARCH_DO_STATE_CHECK) {
        if (kflags & (1UL << KEY_FLAG_NEGATIVE)) {
            smp_rmb();
            ctx->result = static_cast<key_ref_t>(ERR_PTR(k->type_data.reject_error));
            return ctx->skipped_ret;
        }
    }
    ctx->result = make_key_ref(k, ctx->possessed);
    return 1;
}

// The keys of one keyring: 1 when the search found its key.
int search_keyring(key* keyring, keyring_search_context* ctx) {
    if (ctx->match_data.lookup_type == KEYRING_SEARCH_LOOKUP_DIRECT) {
        const void* object = assoc_array_find(&keyring->keys, &keyring_assoc_array_ops, &ctx->index_key);
        return object ? ctx->iterator(object, ctx) : 0;
    }
    return assoc_array_iterate(&keyring->keys, ctx->iterator, ctx);
}

struct nested_walk {
    keyring_search_context* ctx;
    int depth;
    key* found_in;  // the keyring that links the key found
    bool too_deep;
};

int search_nested(key* keyring, nested_walk* w);

int nested_keyring_iterator(const void* object, void* data) {
    auto* w = static_cast<nested_walk*>(data);
    if (!keyring_ptr_is_keyring(object)) return 0;
    key* k = keyring_ptr_to_key(object);
    keyring_search_context* ctx = w->ctx;
    if (w->depth >= KEYRING_SEARCH_MAX_DEPTH) {
        if (ctx->flags & KEYRING_SEARCH_DETECT_TOO_DEEP) {
            ctx->result = static_cast<key_ref_t>(ERR_PTR(-ELOOP));
            w->too_deep = true;
            return -1;
        }
        return 2;  // abandon the rest of this keyring's keyrings
    }
    if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) &&
        key_task_permission(make_key_ref(k, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0)
        return 0;
    w->depth++;
    int r = search_nested(k, w);
    w->depth--;
    if (r == 1) {
        if (!(ctx->flags & KEYRING_SEARCH_NO_UPDATE_TIME)) k->last_used_at = ctx->now;
        return 1;
    }
    return r < 0 ? r : 0;
}

// 1 found, -1 failed for good (too deep), 0 not found below this keyring.
int search_nested(key* keyring, nested_walk* w) {
    if (keyring->flags & ((1UL << KEY_FLAG_REVOKED) | (1UL << KEY_FLAG_INVALIDATED))) return 0;
    // A negative keyring has no index.
    if (keyring->flags & (1UL << KEY_FLAG_NEGATIVE)) return 0;
    int r = search_keyring(keyring, w->ctx);
    if (r == 1) {
        w->found_in = keyring;
        return 1;
    }
    r = assoc_array_iterate(&keyring->keys, nested_keyring_iterator, w);
    if (r == 1 || r == -1) return r;
    return 0;
}

bool search_nested_keyrings(key* keyring, keyring_search_context* ctx) {
    ctx->skipped_ret = 0;
    if (ctx->match_data.lookup_type == KEYRING_SEARCH_LOOKUP_ITERATE ||
        keyring_compare_object(keyring, &ctx->index_key)) {
        ctx->skipped_ret = 2;
        int r = ctx->iterator(keyring_key_to_ptr(keyring), ctx);
        if (r == 2) return false;
        ctx->skipped_ret = 0;
        if (r == 1) {
            if (!(ctx->flags & KEYRING_SEARCH_NO_UPDATE_TIME)) keyring->last_used_at = ctx->now;
            return true;
        }
    }
    nested_walk w = {ctx, 0, nullptr, false};
    int r = search_nested(keyring, &w);
    if (r != 1) return false;
    if (!(ctx->flags & KEYRING_SEARCH_NO_UPDATE_TIME)) {
        key_ref_to_ptr(ctx->result)->last_used_at = ctx->now;
        keyring->last_used_at = ctx->now;
        if (w.found_in) w.found_in->last_used_at = ctx->now;
    }
    return true;
}

}  // namespace

key_ref_t keyring_search_aux(key_ref_t keyring_ref, keyring_search_context* ctx) {
    key* keyring = key_ref_to_ptr(keyring_ref);
    ctx->iterator = keyring_search_iterator;
    ctx->possessed = is_key_possessed(keyring_ref);
    ctx->result = static_cast<key_ref_t>(ERR_PTR(-EAGAIN));
    if (keyring->type != &key_type_keyring) return static_cast<key_ref_t>(ERR_PTR(-ENOTDIR));
    if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM)) {
        int r = key_task_permission(keyring_ref, ctx->cred, KEY_NEED_SEARCH);
        if (r < 0) return static_cast<key_ref_t>(ERR_PTR(r));
    }
    rcu_read_lock();
    ctx->now = key_now();
    if (search_nested_keyrings(keyring, ctx)) __key_get(key_ref_to_ptr(ctx->result));
    rcu_read_unlock();
    return ctx->result;
}

int keyring_search_context_init(keyring_search_context* ctx, key_type* type, const char* description,
                                unsigned flags) {
    *ctx = {};
    ctx->index_key.type = type;
    ctx->index_key.description = description;
    ctx->index_key.desc_len = strlen(description);
    ctx->cred = current_cred();
    ctx->match_data.cmp = key_default_cmp;
    ctx->match_data.raw_data = description;
    ctx->match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx->flags = flags;
    return type->match_preparse ? type->match_preparse(&ctx->match_data) : 0;
}

key_ref_t keyring_search(key_ref_t keyring, key_type* type, const char* description) {
    keyring_search_context ctx;
    int r = keyring_search_context_init(&ctx, type, description, KEYRING_SEARCH_DO_STATE_CHECK);
    if (r < 0) return static_cast<key_ref_t>(ERR_PTR(r));
    key_ref_t k = keyring_search_aux(keyring, &ctx);
    if (type->match_free) type->match_free(&ctx.match_data);
    return k;
}

key_ref_t find_key_to_update(key_ref_t keyring_ref, const keyring_index_key* index_key) {
    key* keyring = key_ref_to_ptr(keyring_ref);
    const void* object = assoc_array_find(&keyring->keys, &keyring_assoc_array_ops, index_key);
    if (!object) return nullptr;
    key* k = keyring_ptr_to_key(object);
    if (k->flags & ((1UL << KEY_FLAG_INVALIDATED) | (1UL << KEY_FLAG_REVOKED))) return nullptr;
    __key_get(k);
    return make_key_ref(k, is_key_possessed(keyring_ref));
}

namespace {

// The first live keyring of the name that accept takes, with a reference.
template <typename Accept>
key* find_named_keyring(const char* name, Accept accept) {
    if (!name) return static_cast<key*>(ERR_PTR(-EINVAL));
    unsigned bucket = keyring_hash(name);
    read_lock(&keyring_name_lock);
    list_link* head = &keyring_name_hash[bucket];
    for (list_link* l = head->next; l && l != head; l = l->next) {
        key* keyring = container_of(l, key, type_data.link);
        if (keyring->flags & (1UL << KEY_FLAG_REVOKED)) continue;
        if (strcmp(keyring->description, name) != 0) continue;
        if (!accept(keyring)) continue;
        // A keyring on its way to the collector cannot be revived.
        if (!atomic_inc_not_zero(&keyring->usage)) continue;
        keyring->last_used_at = key_now();
        read_unlock(&keyring_name_lock);
        return keyring;
    }
    read_unlock(&keyring_name_lock);
    return static_cast<key*>(ERR_PTR(-ENOKEY));
}

}  // namespace

key* find_keyring_by_name(const char* name, bool skip_perm_check) {
    return find_named_keyring(name, [skip_perm_check](key* k) {
        return skip_perm_check || key_permission(make_key_ref(k, false), KEY_NEED_SEARCH) >= 0;
    });
}

key* find_uid_keyring(const char* name, u32 uid) {
    return find_named_keyring(name, [uid](key* k) { return test_bit(KEY_FLAG_UID_KEYRING, &k->flags) && k->uid == uid; });
}

namespace {

bool keyring_detect_cycle_cmp(const key* k, const key_match_data* match_data) {
    return k == match_data->raw_data;
}

}  // namespace

int __key_link_check_cycle(key* keyring, key* k) {
    if (k->type != &key_type_keyring) return 0;
    keyring_search_context ctx = {};
    ctx.index_key = keyring->index_key;
    ctx.index_key.desc_len = keyring->description ? strlen(keyring->description) : 0;
    ctx.match_data.cmp = keyring_detect_cycle_cmp;
    ctx.match_data.raw_data = keyring;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_NO_UPDATE_TIME | KEYRING_SEARCH_NO_CHECK_PERM |
                KEYRING_SEARCH_DETECT_TOO_DEEP;
    ctx.iterator = keyring_search_iterator;
    ctx.result = static_cast<key_ref_t>(ERR_PTR(-EAGAIN));
    ctx.cred = current_cred();
    rcu_read_lock();
    search_nested_keyrings(k, &ctx);
    rcu_read_unlock();
    if (ctx.result == static_cast<key_ref_t>(ERR_PTR(-EAGAIN))) return 0;
    return IS_ERR(ctx.result) ? static_cast<int>(PTR_ERR(ctx.result)) : -EDEADLK;
}

// ---- linking ----

int __key_link_begin(key* keyring, const keyring_index_key* index_key, assoc_array_edit** _edit) {
    if (keyring->type != &key_type_keyring) return -ENOTDIR;
    down_write(&keyring->sem);
    int ret = -EKEYREVOKED;
    if (test_bit(KEY_FLAG_REVOKED, &keyring->flags)) goto error_krsem;
    if (index_key->type == &key_type_keyring) down_write(&keyring_serialise_link_sem);
    {
        assoc_array_edit* edit =
            assoc_array_insert(&keyring->keys, &keyring_assoc_array_ops, index_key, nullptr);
        if (IS_ERR(edit)) {
            ret = static_cast<int>(PTR_ERR(edit));
            goto error_sem;
        }
        // A new leaf (not a replacement) costs the keyring 4 bytes.
        if (!edit->old_leaf) {
            ret = key_payload_reserve(keyring, keyring->datalen + sizeof(key_serial_t));
            if (ret < 0) {
                assoc_array_cancel_edit(edit);
                goto error_sem;
            }
        }
        *_edit = edit;
    }
    return 0;

error_sem:
    if (index_key->type == &key_type_keyring) up_write(&keyring_serialise_link_sem);
error_krsem:
    up_write(&keyring->sem);
    return ret;
}

void __key_link(key* k, assoc_array_edit** _edit) {
    __key_get(k);
    assoc_array_insert_set_object(*_edit, keyring_key_to_ptr(k));
    assoc_array_apply_edit(*_edit);
    *_edit = nullptr;
}

void __key_link_end(key* keyring, const keyring_index_key* index_key, assoc_array_edit* edit) {
    if (index_key->type == &key_type_keyring) up_write(&keyring_serialise_link_sem);
    if (edit) {
        if (!edit->old_leaf) ignore_result(key_payload_reserve(keyring, keyring->datalen - sizeof(key_serial_t)));
        assoc_array_cancel_edit(edit);
    }
    up_write(&keyring->sem);
}

int key_link(key* keyring, key* k) {
    if (test_bit(KEY_FLAG_TRUSTED_ONLY, &keyring->flags) && !test_bit(KEY_FLAG_TRUSTED, &k->flags)) return -EPERM;
    assoc_array_edit* edit = nullptr;
    int ret = __key_link_begin(keyring, &k->index_key, &edit);
    if (ret == 0) {
        ret = __key_link_check_cycle(keyring, k);
        if (ret == 0) __key_link(k, &edit);
        __key_link_end(keyring, &k->index_key, edit);
    }
    return ret;
}

int key_unlink(key* keyring, key* k) {
    if (keyring->type != &key_type_keyring) return -ENOTDIR;
    down_write(&keyring->sem);
    assoc_array_edit* edit = assoc_array_delete(&keyring->keys, &keyring_assoc_array_ops, &k->index_key);
    int ret = 0;
    if (IS_ERR(edit)) {
        ret = static_cast<int>(PTR_ERR(edit));
    } else if (!edit) {
        ret = -ENOENT;
    } else {
        assoc_array_apply_edit(edit);
        ignore_result(key_payload_reserve(keyring, keyring->datalen - sizeof(key_serial_t)));
    }
    up_write(&keyring->sem);
    return ret;
}

int keyring_clear(key* keyring) {
    if (keyring->type != &key_type_keyring) return -ENOTDIR;
    down_write(&keyring->sem);
    assoc_array_edit* edit = assoc_array_clear(&keyring->keys, &keyring_assoc_array_ops);
    int ret = 0;
    if (IS_ERR(edit)) {
        ret = static_cast<int>(PTR_ERR(edit));
    } else {
        if (edit) assoc_array_apply_edit(edit);
        ignore_result(key_payload_reserve(keyring, 0));
    }
    up_write(&keyring->sem);
    return ret;
}

// ---- the collector's pass ----

namespace {

bool key_is_dead(const key* k, key_time_t limit) {
    if (k->flags & ((1UL << KEY_FLAG_DEAD) | (1UL << KEY_FLAG_INVALIDATED))) return true;
    return k->expiry > 0 && k->expiry <= limit;
}

int keyring_gc_check_iterator(const void* object, void* data) {
    return key_is_dead(keyring_ptr_to_key(object), *static_cast<key_time_t*>(data)) ? 1 : 0;
}

bool keyring_gc_select_iterator(void* object, void* data) {
    key* k = keyring_ptr_to_key(object);
    if (key_is_dead(k, *static_cast<key_time_t*>(data))) return false;
    __key_get(k);
    return true;
}

}  // namespace

void keyring_gc(key* keyring, key_time_t limit) {
    if (keyring->flags & ((1UL << KEY_FLAG_REVOKED) | (1UL << KEY_FLAG_INVALIDATED))) return;
    if (!key_is_instantiated(keyring)) return;
    rcu_read_lock();
    int dead = assoc_array_iterate(&keyring->keys, keyring_gc_check_iterator, &limit);
    rcu_read_unlock();
    if (!dead) return;
    down_write(&keyring->sem);
    ignore_result(assoc_array_gc(&keyring->keys, &keyring_assoc_array_ops, keyring_gc_select_iterator, &limit));
    up_write(&keyring->sem);
}
