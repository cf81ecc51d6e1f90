// Requesting keys: a search of the caller's keyrings, and when nothing is
// found and callout information is given, construction: a key under
// construction, an authorisation key for its constructor, and the type's own
// constructor or the /sbin/request-key upcall. Requesters wait for the key's
// under-construction bit.
#include "internal.h"

#include <asm/bitops.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/kmod.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/wait.h>

namespace {

constexpr unsigned NEGATIVE_KEY_TIMEOUT = 60;

// The helper runs with the "_req" keyring as its session keyring.
int umh_keys_init(umh_request* info, cred* nw) {
    auto* keyring = static_cast<key*>(info->data);
    return install_session_keyring_to_cred(nw, keyring);
}

void umh_keys_cleanup(umh_request* info) { key_put(static_cast<key*>(info->data)); }

int call_usermodehelper_keys(const char* path, char** argv, char** envp, key* session_keyring) {
    umh_request* info =
        call_usermodehelper_setup(path, argv, envp, GFP_KERNEL, umh_keys_init, umh_keys_cleanup, session_keyring);
    if (!info) return -ENOMEM;
    key_get(session_keyring);
    return call_usermodehelper_exec(info, UMH_WAIT_PROC);
}

// The upcall. Its argument vector holds only the operation name and
// numbers: nothing a requester chose can become an option or a path there.
int call_sbin_request_key(key_construction* cons, const char* op, void*) {
    const cred* c = current_cred();
    key* k = cons->k;
    key* authkey = cons->authkey;
    key* keyring;
    key* session;
    char* argv[9];
    char* envp[3];
    char uid_str[12], gid_str[12], key_str[12], keyring_str[3][12], desc[20];
    int ret, i;

    ret = install_user_keyrings();
    if (ret < 0) goto error_alloc;

    snprintf(desc, sizeof(desc), "_req.%u", static_cast<u32>(k->serial));
    keyring = keyring_alloc(desc, c->fsuid, c->fsgid, c, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ,
                            KEY_ALLOC_QUOTA_OVERRUN, nullptr);
    if (IS_ERR(keyring)) {
        ret = static_cast<int>(PTR_ERR(keyring));
        goto error_alloc;
    }
    ret = key_link(keyring, authkey);
    if (ret < 0) goto error_link;

    snprintf(uid_str, sizeof(uid_str), "%d", static_cast<int>(c->fsuid));
    snprintf(gid_str, sizeof(gid_str), "%d", static_cast<int>(c->fsgid));
    snprintf(key_str, sizeof(key_str), "%d", k->serial);
    snprintf(keyring_str[0], sizeof(keyring_str[0]), "%d", c->thread_keyring ? c->thread_keyring->serial : 0);
    snprintf(keyring_str[1], sizeof(keyring_str[1]), "%d", c->process_keyring ? c->process_keyring->serial : 0);
    rcu_read_lock();
    session = rcu_dereference(c->session_keyring);
    if (!session) session = c->user->session_keyring;
    snprintf(keyring_str[2], sizeof(keyring_str[2]), "%d", session ? session->serial : 0);
    rcu_read_unlock();

    i = 0;
    envp[i++] = const_cast<char*>("HOME=/");
    envp[i++] = const_cast<char*>("PATH=/sbin:/bin:/usr/sbin:/usr/bin");
    envp[i] = nullptr;
    i = 0;
    argv[i++] = const_cast<char*>("/sbin/request-key");
    argv[i++] = const_cast<char*>(op);
    argv[i++] = key_str;
    argv[i++] = uid_str;
    argv[i++] = gid_str;
    argv[i++] = keyring_str[0];
    argv[i++] = keyring_str[1];
    argv[i++] = keyring_str[2];
    argv[i] = nullptr;

    ret = call_usermodehelper_keys(argv[0], argv, envp, keyring);
    if (ret >= 0) {
        // Whatever its exit status, the helper must have settled the key.
        ret = (test_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags) || key_validate(k) < 0) ? -ENOKEY : 0;
    }

error_link:
    key_put(keyring);
error_alloc:
    complete_request_key(cons, ret);
    return ret;
}

// Resolves where a constructed or found key is linked: the given keyring,
// or by the request-key default.
key* construct_get_dest_keyring(key* dest_keyring) {
    if (dest_keyring) return key_get(dest_keyring);
    const cred* c = current_cred();
    switch (c->jit_keyring) {
        case KEY_REQKEY_DEFL_DEFAULT:
        case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
            if (key* authkey = c->request_key_auth) {
                down_read(&authkey->sem);
                auto* rka = static_cast<request_key_auth*>(authkey->payload.data);
                if (!test_bit(KEY_FLAG_REVOKED, &authkey->flags)) dest_keyring = key_get(rka->dest_keyring);
                up_read(&authkey->sem);
                if (dest_keyring) return dest_keyring;
            }
            [[fallthrough]];
        case KEY_REQKEY_DEFL_THREAD_KEYRING:
            if (c->thread_keyring) return key_get(c->thread_keyring);
            [[fallthrough]];
        case KEY_REQKEY_DEFL_PROCESS_KEYRING:
            if (c->process_keyring) return key_get(c->process_keyring);
            [[fallthrough]];
        case KEY_REQKEY_DEFL_SESSION_KEYRING: {
            rcu_read_lock();
            key* s = key_get(rcu_dereference(c->session_keyring));
            rcu_read_unlock();
            if (s) return s;
        }
            [[fallthrough]];
        case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
            if (c->user->session_keyring) return key_get(c->user->session_keyring);
            return nullptr;
        case KEY_REQKEY_DEFL_USER_KEYRING: return key_get(c->user->uid_keyring);
        default: return nullptr;
    }
}

int construct_key(key* k, const void* callout_info, size_t callout_len, void* aux, key* dest_keyring) {
    auto* cons = static_cast<key_construction*>(kmalloc(sizeof(key_construction), GFP_KERNEL));
    if (!cons) return -ENOMEM;
    key* authkey = request_key_auth_new(k, callout_info, callout_len, dest_keyring);
    if (IS_ERR(authkey)) {
        kfree(cons);
        return static_cast<int>(PTR_ERR(authkey));
    }
    cons->k = key_get(k);
    cons->authkey = key_get(authkey);
    int ret = k->type->request_key ? k->type->request_key(cons, "create", aux)
                                   : call_sbin_request_key(cons, "create", aux);
    // A constructor must complete the request (revoking the authority)
    // before it fails.
    WARN_ON_AT(ret < 0 && !test_bit(KEY_FLAG_REVOKED, &authkey->flags), "security/keys/request_key", 238);
    key_put(authkey);
    return ret;
}

// Allocates the key to construct, or finds one that appeared meanwhile
// (returned as 1 with a reference in *found).
int construct_alloc_key(keyring_search_context* ctx, key* dest_keyring, unsigned long flags, key_user* user,
                        key** _key) {
    key_perm_t perm = key_default_perm(ctx->index_key.type);
    const cred* c = ctx->cred;
    mutex_lock(&user->cons_lock);
    key* k = key_alloc(ctx->index_key.type, ctx->index_key.description, c->fsuid, c->fsgid, c, perm, flags);
    if (IS_ERR(k)) {
        mutex_unlock(&user->cons_lock);
        *_key = nullptr;
        return static_cast<int>(PTR_ERR(k));
    }
    set_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags);
    assoc_array_edit* edit = nullptr;
    if (dest_keyring) {
        int ret = __key_link_begin(dest_keyring, &ctx->index_key, &edit);
        if (ret < 0) {
            mutex_unlock(&user->cons_lock);
            key_put(k);
            *_key = nullptr;
            return ret;
        }
    }
    // A second search under the construction lock: two requesters of one
    // key share one construction.
    mutex_lock(&key_construction_mutex);
    key_ref_t key_ref = search_process_keyrings(ctx);
    if (!IS_ERR(key_ref)) {
        mutex_unlock(&key_construction_mutex);
        key_put(k);
        k = key_ref_to_ptr(key_ref);
        int ret = 1;
        if (dest_keyring) {
            ret = __key_link_check_cycle(dest_keyring, k);
            if (ret == 0) {
                __key_link(k, &edit);
                ret = 1;
            }
            __key_link_end(dest_keyring, &ctx->index_key, edit);
            if (ret < 0) {
                mutex_unlock(&user->cons_lock);
                key_put(k);
                *_key = nullptr;
                return ret;
            }
        }
        mutex_unlock(&user->cons_lock);
        *_key = k;
        return 1;
    }
    if (dest_keyring) __key_link(k, &edit);
    mutex_unlock(&key_construction_mutex);
    if (dest_keyring) __key_link_end(dest_keyring, &ctx->index_key, edit);
    mutex_unlock(&user->cons_lock);
    *_key = k;
    return 0;
}

key* construct_key_and_link(keyring_search_context* ctx, const char* callout_info, size_t callout_len, void* aux,
                            key* dest_keyring, unsigned long flags) {
    key_user* user = key_user_lookup(ctx->cred->fsuid);
    if (!user) return static_cast<key*>(ERR_PTR(-ENOMEM));
    key* dest = construct_get_dest_keyring(dest_keyring);
    key* k;
    int ret = construct_alloc_key(ctx, dest, flags, user, &k);
    key_user_put(user);
    if (ret == 0) {
        ret = construct_key(k, callout_info, callout_len, aux, dest);
        if (ret < 0) {
            ignore_result(key_reject_and_link(k, NEGATIVE_KEY_TIMEOUT, ENOKEY, nullptr, nullptr));
            key_put(k);
            key_put(dest);
            return static_cast<key*>(ERR_PTR(ret));
        }
    } else if (ret < 0) {
        key_put(dest);
        return static_cast<key*>(ERR_PTR(ret));
    }
    key_put(dest);
    return k;
}

}  // namespace

void complete_request_key(key_construction* cons, int error) {
    if (error < 0)
        ignore_result(key_reject_and_link(cons->k, NEGATIVE_KEY_TIMEOUT, ENOKEY, nullptr, cons->authkey));
    else
        key_revoke(cons->authkey);
    key_put(cons->k);
    key_put(cons->authkey);
    kfree(cons);
}

int wait_for_key_construction(key* k, bool intr) {
    int ret = out_of_line_wait_on_bit(&k->flags, KEY_FLAG_USER_CONSTRUCT, intr ? key_wait_bit_intr : key_wait_bit,
                                      intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
    if (ret) return -ERESTARTSYS;
    if (test_bit(KEY_FLAG_NEGATIVE, &k->flags)) {
        smp_rmb();
        return k->type_data.reject_error;
    }
    return key_validate(k);
}

key* request_key_and_link(key_type* type, const char* description, const void* callout_info, size_t callout_len,
                          void* aux, key* dest_keyring, unsigned long flags) {
    keyring_search_context ctx;
    int r = keyring_search_context_init(&ctx, type, description,
                                        KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_SKIP_EXPIRED);
    if (r < 0) return static_cast<key*>(ERR_PTR(r));
    key* k;
    key_ref_t key_ref = search_process_keyrings(&ctx);
    if (!IS_ERR(key_ref)) {
        k = key_ref_to_ptr(key_ref);
        if (dest_keyring) {
            int ret = key_link(dest_keyring, k);
            if (ret < 0) {
                key_put(k);
                k = static_cast<key*>(ERR_PTR(ret));
            }
        }
    } else if (PTR_ERR(key_ref) != -EAGAIN) {
        k = static_cast<key*>(ERR_PTR(PTR_ERR(key_ref)));
    } else if (!callout_info) {
        k = static_cast<key*>(ERR_PTR(-ENOKEY));
    } else {
        k = construct_key_and_link(&ctx, static_cast<const char*>(callout_info), callout_len, aux, dest_keyring,
                                   flags);
    }
    if (type->match_free) type->match_free(&ctx.match_data);
    return k;
}

key* request_key(key_type* type, const char* description, const char* callout_info) {
    size_t callout_len = callout_info ? strlen(callout_info) : 0;
    return request_key_with_auxdata(type, description, callout_info, callout_len, nullptr);
}

key* request_key_with_auxdata(key_type* type, const char* description, const void* callout_info,
                              size_t callout_len, void* aux) {
    key* k = request_key_and_link(type, description, callout_info, callout_len, aux, nullptr, KEY_ALLOC_IN_QUOTA);
    if (!IS_ERR(k)) {
        int ret = wait_for_key_construction(k, false);
        if (ret < 0) {
            key_put(k);
            return static_cast<key*>(ERR_PTR(ret));
        }
    }
    return k;
}

key* request_key_async(key_type* type, const char* description, const void* callout_info, size_t callout_len) {
    return request_key_and_link(type, description, callout_info, callout_len, nullptr, nullptr, KEY_ALLOC_IN_QUOTA);
}

key* request_key_async_with_auxdata(key_type* type, const char* description, const void* callout_info,
                                    size_t callout_len, void* aux) {
    return request_key_and_link(type, description, callout_info, callout_len, aux, nullptr, KEY_ALLOC_IN_QUOTA);
}
