// The keyrings a task sees: thread, process and session keyrings in its
// credentials, the user and user-session keyrings of its uid; the search of
// them in that order, the resolution of key ids (special ids included), and
// the credential hooks of fork, exec and id changes.
#include "internal.h"

#include <asm/bitops.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/task_list.h>
#include <ulvek/wait.h>

namespace {

// guards: creation of the user keyrings
constinit DEFINE_MUTEX(key_user_keyring_mutex);
// guards: joining named session keyrings
constinit DEFINE_MUTEX(key_session_mutex);

}  // namespace

int install_user_keyrings() {
    user_struct* user = current_cred()->user;
    if (read_once(user->uid_keyring) && read_once(user->session_keyring)) return 0;
    const cred* c = current_cred();
    u32 uid = user->uid;
    mutex_lock(&key_user_keyring_mutex);
    int ret = 0;
    if (!user->uid_keyring) {
        char buf[20];
        snprintf(buf, sizeof(buf), "_uid.%u", uid);
        // Found again after the user record went away: only the ones made
        // here for this uid, whatever others have named theirs.
        key* uid_keyring = find_uid_keyring(buf, uid);
        if (IS_ERR(uid_keyring)) {
            uid_keyring = keyring_alloc(buf, uid, INVALID_UID, c, (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_ALL,
                                        KEY_ALLOC_IN_QUOTA | KEY_ALLOC_UID_KEYRING, nullptr);
            if (IS_ERR(uid_keyring)) {
                ret = static_cast<int>(PTR_ERR(uid_keyring));
                goto out;
            }
        }
        snprintf(buf, sizeof(buf), "_uid_ses.%u", uid);
        key* session_keyring = find_uid_keyring(buf, uid);
        if (IS_ERR(session_keyring)) {
            session_keyring = keyring_alloc(buf, uid, INVALID_UID, c,
                                            (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_ALL,
                                            KEY_ALLOC_IN_QUOTA | KEY_ALLOC_UID_KEYRING, nullptr);
            if (IS_ERR(session_keyring)) {
                ret = static_cast<int>(PTR_ERR(session_keyring));
                key_put(uid_keyring);
                goto out;
            }
            ret = key_link(session_keyring, uid_keyring);
            if (ret < 0) {
                key_put(session_keyring);
                key_put(uid_keyring);
                goto out;
            }
        }
        user->session_keyring = session_keyring;
        smp_wmb();
        write_once(user->uid_keyring, uid_keyring);
    }
out:
    mutex_unlock(&key_user_keyring_mutex);
    return ret;
}

int install_thread_keyring_to_cred(cred* nw) {
    if (nw->thread_keyring) return 0;
    key* keyring = keyring_alloc("_tid", nw->uid, nw->gid, nw, KEY_POS_ALL | KEY_USR_VIEW,
                                 KEY_ALLOC_QUOTA_OVERRUN, nullptr);
    if (IS_ERR(keyring)) return static_cast<int>(PTR_ERR(keyring));
    nw->thread_keyring = keyring;
    return 0;
}

int install_process_keyring_to_cred(cred* nw) {
    if (nw->process_keyring) return -EEXIST;
    key* keyring = keyring_alloc("_pid", nw->uid, nw->gid, nw, KEY_POS_ALL | KEY_USR_VIEW,
                                 KEY_ALLOC_QUOTA_OVERRUN, nullptr);
    if (IS_ERR(keyring)) return static_cast<int>(PTR_ERR(keyring));
    nw->process_keyring = keyring;
    return 0;
}

int install_session_keyring_to_cred(cred* nw, key* keyring) {
    if (!keyring) {
        unsigned long flags = nw->session_keyring ? KEY_ALLOC_IN_QUOTA : KEY_ALLOC_QUOTA_OVERRUN;
        keyring = keyring_alloc("_ses", nw->uid, nw->gid, nw, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ, flags,
                                nullptr);
        if (IS_ERR(keyring)) return static_cast<int>(PTR_ERR(keyring));
    } else {
        __key_get(keyring);
    }
    key* old = nw->session_keyring;
    rcu_assign_pointer(nw->session_keyring, keyring);
    key_put(old);
    return 0;
}

namespace {

int install_thread_keyring() {
    cred* nw = prepare_creds();
    if (!nw) return -ENOMEM;
    int ret = install_thread_keyring_to_cred(nw);
    if (ret < 0) {
        abort_creds(nw);
        return ret;
    }
    return commit_creds(nw);
}

int install_process_keyring() {
    cred* nw = prepare_creds();
    if (!nw) return -ENOMEM;
    int ret = install_process_keyring_to_cred(nw);
    if (ret < 0) {
        abort_creds(nw);
        return ret == -EEXIST ? 0 : ret;
    }
    return commit_creds(nw);
}

int install_session_keyring(key* keyring) {
    cred* nw = prepare_creds();
    if (!nw) return -ENOMEM;
    int ret = install_session_keyring_to_cred(nw, keyring);
    if (ret < 0) {
        abort_creds(nw);
        return ret;
    }
    return commit_creds(nw);
}

// Folds one keyring's search result into the ranking: success ends the
// search; -ENOKEY beats -EAGAIN, which beats any other error.
struct search_rank {
    key_ref_t key_ref = nullptr;
    key_ref_t ret = nullptr;  // the no-key result
    key_ref_t err = static_cast<key_ref_t>(ERR_PTR(-EAGAIN));

    bool take(key_ref_t r, bool first) {
        if (!IS_ERR(r)) {
            key_ref = r;
            return true;
        }
        switch (PTR_ERR(r)) {
            case -EAGAIN:
                if (first || !ret) ret = r;
                break;
            case -ENOKEY: ret = r; break;
            default: err = r; break;
        }
        return false;
    }
    key_ref_t result() const { return key_ref ? key_ref : (ret ? ret : err); }
};

}  // namespace

key_ref_t search_my_process_keyrings(keyring_search_context* ctx) {
    const cred* c = ctx->cred;
    search_rank rank;
    if (c->thread_keyring) {
        if (rank.take(keyring_search_aux(make_key_ref(c->thread_keyring, true), ctx), true)) return rank.key_ref;
    }
    if (c->process_keyring) {
        if (rank.take(keyring_search_aux(make_key_ref(c->process_keyring, true), ctx), false)) return rank.key_ref;
    }
    key* session = rcu_dereference(c->session_keyring);
    if (!session) session = c->user->session_keyring;
    if (session) {
        if (rank.take(keyring_search_aux(make_key_ref(session, true), ctx), false)) return rank.key_ref;
    }
    return rank.result();
}

key_ref_t search_process_keyrings(keyring_search_context* ctx) {
    key_ref_t key_ref = search_my_process_keyrings(ctx);
    if (!IS_ERR(key_ref)) return key_ref;
    key_ref_t err = key_ref;
    key_ref_t req_err = nullptr;
    const cred* c = ctx->cred;
    if (c->request_key_auth && c == current_cred() && ctx->index_key.type != &key_type_request_key_auth) {
        key* authkey = c->request_key_auth;
        down_read(&authkey->sem);
        if (key_validate(authkey) == 0) {
            auto* rka = static_cast<request_key_auth*>(authkey->payload.data);
            ctx->cred = rka->cred;
            key_ref = search_process_keyrings(ctx);
            ctx->cred = c;
            up_read(&authkey->sem);
            if (!IS_ERR(key_ref)) return key_ref;
            req_err = key_ref;
        } else {
            up_read(&authkey->sem);
        }
    }
    if (PTR_ERR(err) == -ENOKEY || (req_err && PTR_ERR(req_err) == -ENOKEY))
        return static_cast<key_ref_t>(ERR_PTR(-ENOKEY));
    if (PTR_ERR(err) == -EACCES) return req_err ? req_err : err;
    return err;
}

namespace {

bool lookup_user_key_possessed(const key* k, const key_match_data* match_data) { return k == match_data->raw_data; }

}  // namespace

key_ref_t lookup_user_key(key_serial_t id, unsigned long lflags, key_perm_t perm) {
    keyring_search_context ctx = {};
    ctx.match_data.cmp = lookup_user_key_possessed;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK;
    key_ref_t key_ref;
    key* k;
    int ret;

try_again:
    ctx.cred = get_cred(current_cred());
    key_ref = static_cast<key_ref_t>(ERR_PTR(-ENOKEY));

    switch (id) {
        case -1:  // thread keyring
            if (!ctx.cred->thread_keyring) {
                if (!(lflags & KEY_LOOKUP_CREATE)) goto error;
                ret = install_thread_keyring();
                if (ret < 0) {
                    key_ref = static_cast<key_ref_t>(ERR_PTR(ret));
                    goto error;
                }
                goto reget_creds;
            }
            k = ctx.cred->thread_keyring;
            __key_get(k);
            key_ref = make_key_ref(k, true);
            break;

        case -2:  // process keyring
            if (!ctx.cred->process_keyring) {
                if (!(lflags & KEY_LOOKUP_CREATE)) goto error;
                ret = install_process_keyring();
                if (ret < 0) {
                    key_ref = static_cast<key_ref_t>(ERR_PTR(ret));
                    goto error;
                }
                goto reget_creds;
            }
            k = ctx.cred->process_keyring;
            __key_get(k);
            key_ref = make_key_ref(k, true);
            break;

        case -3:  // session keyring
            if (!ctx.cred->session_keyring) {
                ret = install_user_keyrings();
                if (ret < 0) goto error;
                if (lflags & KEY_LOOKUP_CREATE)
                    ret = join_session_keyring(nullptr) < 0 ? -ENOKEY : 0;
                else
                    ret = install_session_keyring(ctx.cred->user->session_keyring);
                if (ret < 0) goto error;
                goto reget_creds;
            } else if (ctx.cred->session_keyring == ctx.cred->user->session_keyring &&
                       (lflags & KEY_LOOKUP_CREATE)) {
                if (join_session_keyring(nullptr) < 0) goto error;
                goto reget_creds;
            }
            rcu_read_lock();
            k = rcu_dereference(ctx.cred->session_keyring);
            __key_get(k);
            rcu_read_unlock();
            key_ref = make_key_ref(k, true);
            break;

        case -4:  // user keyring
        case -5:  // user session keyring
            if (!ctx.cred->user->uid_keyring || !ctx.cred->user->session_keyring) {
                if (install_user_keyrings() < 0) goto error;
            }
            k = id == -4 ? ctx.cred->user->uid_keyring : ctx.cred->user->session_keyring;
            __key_get(k);
            key_ref = make_key_ref(k, true);
            break;

        case -6:  // group keyring: not provided
            key_ref = static_cast<key_ref_t>(ERR_PTR(-EINVAL));
            goto error;

        case -7:  // the assumed authorisation key
            k = ctx.cred->request_key_auth;
            if (!k) goto error;
            __key_get(k);
            key_ref = make_key_ref(k, true);
            break;

        case -8: {  // the requestor's destination keyring
            key* authkey = ctx.cred->request_key_auth;
            if (!authkey) goto error;
            down_read(&authkey->sem);
            if (test_bit(KEY_FLAG_REVOKED, &authkey->flags)) {
                key_ref = static_cast<key_ref_t>(ERR_PTR(-EKEYREVOKED));
                k = nullptr;
            } else {
                auto* rka = static_cast<request_key_auth*>(authkey->payload.data);
                k = rka->dest_keyring;
                if (k) __key_get(k);
            }
            up_read(&authkey->sem);
            if (!k) goto error;
            key_ref = make_key_ref(k, true);
            break;
        }

        default:
            key_ref = static_cast<key_ref_t>(ERR_PTR(-EINVAL));
            if (id < 1) goto error;
            key_ref = key_lookup(id);
            if (IS_ERR(key_ref)) goto error;
            k = key_ref_to_ptr(key_ref);
            // Possessed when reachable from the caller's keyrings.
            ctx.index_key = k->index_key;
            ctx.match_data.raw_data = k;
            {
                key_ref_t skey_ref = search_process_keyrings(&ctx);
                if (!IS_ERR(skey_ref)) {
                    key_put(key_ref_to_ptr(skey_ref));
                    key_ref = skey_ref;
                }
            }
            break;
    }

    if (lflags & KEY_LOOKUP_FOR_UNLINK) goto error;

    if (!(lflags & KEY_LOOKUP_PARTIAL)) {
        ret = wait_for_key_construction(k, true);
        switch (ret) {
            case -ERESTARTSYS: goto invalid_key;
            default:
                if (perm) goto invalid_key;
                break;
            case 0: break;
        }
    } else if (perm) {
        ret = key_validate(k);
        if (ret < 0) goto invalid_key;
    }
    ret = -EIO;
    if (!(lflags & KEY_LOOKUP_PARTIAL) && !test_bit(KEY_FLAG_INSTANTIATED, &k->flags)) goto invalid_key;

    ret = key_task_permission(key_ref, ctx.cred, perm);
    if (ret < 0) goto invalid_key;
    k->last_used_at = key_now();

error:
    put_cred(ctx.cred);
    return key_ref;

invalid_key:
    key_ref_put(key_ref);
    key_ref = static_cast<key_ref_t>(ERR_PTR(ret));
    goto error;

reget_creds:
    put_cred(ctx.cred);
    goto try_again;
}

long join_session_keyring(const char* name) {
    const cred* old = current_cred();
    cred* nw = prepare_creds();
    if (!nw) return -ENOMEM;
    long ret;
    if (!name) {
        ret = install_session_keyring_to_cred(nw, nullptr);
        if (ret < 0) goto error;
        ret = nw->session_keyring->serial;
        int r = commit_creds(nw);
        return r < 0 ? r : ret;
    }
    mutex_lock(&key_session_mutex);
    {
        key* keyring = find_keyring_by_name(name, false);
        // The session keyring the caller is in is its own even when the
        // keyring's user bits lack search: joining it again changes nothing.
        key* cur = nw->session_keyring;
        if (PTR_ERR(keyring) == -ENOKEY && cur && cur->description && strcmp(cur->description, name) == 0 &&
            !test_bit(KEY_FLAG_REVOKED, &cur->flags))
            keyring = key_get(cur);
        if (PTR_ERR(keyring) == -ENOKEY) {
            keyring = keyring_alloc(name, old->uid, old->gid, old,
                                    KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_LINK, KEY_ALLOC_IN_QUOTA,
                                    nullptr);
            if (IS_ERR(keyring)) {
                ret = PTR_ERR(keyring);
                goto error2;
            }
        } else if (IS_ERR(keyring)) {
            ret = PTR_ERR(keyring);
            goto error2;
        } else if (keyring == nw->session_keyring) {
            key_put(keyring);
            ret = 0;
            goto error2;
        }
        ret = install_session_keyring_to_cred(nw, keyring);
        if (ret < 0) {
            key_put(keyring);
            goto error2;
        }
        ret = keyring->serial;
        key_put(keyring);
        int r = commit_creds(nw);
        mutex_unlock(&key_session_mutex);
        return r < 0 ? r : ret;
    }
error2:
    mutex_unlock(&key_session_mutex);
error:
    abort_creds(nw);
    return ret;
}

long keyctl_set_reqkey_keyring(int reqkey_defl) {
    int old_setting = current_cred()->jit_keyring;
    if (reqkey_defl == KEY_REQKEY_DEFL_NO_CHANGE) return old_setting;
    cred* nw = prepare_creds();
    if (!nw) return -ENOMEM;
    int ret = 0;
    switch (reqkey_defl) {
        case KEY_REQKEY_DEFL_THREAD_KEYRING: ret = install_thread_keyring_to_cred(nw); break;
        case KEY_REQKEY_DEFL_PROCESS_KEYRING:
            ret = install_process_keyring_to_cred(nw);
            if (ret == -EEXIST) ret = 0;
            break;
        case KEY_REQKEY_DEFL_DEFAULT:
        case KEY_REQKEY_DEFL_SESSION_KEYRING:
        case KEY_REQKEY_DEFL_USER_KEYRING:
        case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
        case KEY_REQKEY_DEFL_REQUESTOR_KEYRING: break;
        default: ret = -EINVAL; break;
    }
    if (ret < 0) {
        abort_creds(nw);
        return ret;
    }
    nw->jit_keyring = static_cast<u8>(reqkey_defl);
    commit_creds(nw);
    return old_setting;
}

// ---- replacing the parent's session keyring ----

extern "C" {
int task_work_add(task_struct* task, rcu_callback* work, bool notify);
rcu_callback* task_work_cancel(task_struct* task, void (*func)(rcu_callback*));
}

namespace {

struct session_change {
    rcu_callback work;
    cred* nw;
};

void key_change_session_keyring(rcu_callback* twork) {
    auto* sc = container_of(twork, session_change, work);
    cred* nw = sc->nw;
    kfree(sc);
    if (current->flags & PF_EXITING) {
        put_cred(nw);
        return;
    }
    const cred* old = current_cred();
    nw->uid = old->uid;
    nw->euid = old->euid;
    nw->suid = old->suid;
    nw->fsuid = old->fsuid;
    nw->gid = old->gid;
    nw->egid = old->egid;
    nw->sgid = old->sgid;
    nw->fsgid = old->fsgid;
    nw->group_info = old->group_info;
    get_group_info(nw->group_info);
    nw->user = get_uid(old->user);
    nw->securebits = old->securebits;
    nw->cap_inheritable = old->cap_inheritable;
    nw->cap_permitted = old->cap_permitted;
    nw->cap_effective = old->cap_effective;
    nw->cap_bset = old->cap_bset;
    nw->jit_keyring = old->jit_keyring;
    nw->thread_keyring = key_get(old->thread_keyring);
    nw->process_keyring = key_get(old->process_keyring);
    nw->request_key_auth = key_get(old->request_key_auth);
    commit_creds(nw);
}

}  // namespace

long keyctl_session_to_parent() {
    key_ref_t keyring_r = lookup_user_key(-3, 0, KEY_NEED_LINK);
    if (IS_ERR(keyring_r)) return PTR_ERR(keyring_r);
    auto* sc = static_cast<session_change*>(kzalloc(sizeof(session_change), GFP_KERNEL));
    // The parent's new credentials: only the session keyring now; the
    // parent fills in the rest from its own when the work runs.
    cred* nw = sc ? cred_alloc_blank() : nullptr;
    if (!nw) {
        kfree(sc);
        key_ref_put(keyring_r);
        return -ENOMEM;
    }
    key* keyring = key_ref_to_ptr(keyring_r);
    nw->session_keyring = keyring;  // the lookup's reference moves here
    sc->nw = nw;
    sc->work.func = key_change_session_keyring;

    long ret = -EPERM;
    const cred* mycred = current_cred();
    write_lock_irq(&tasklist_lock);
    task_struct* me = current;
    task_struct* parent = me->real_parent;
    do {
        if (parent->pid <= 1 || !parent->mm) break;
        if (!thread_group_empty(parent)) break;
        const cred* pcred = parent->cred;
        if (pcred == mycred || pcred->session_keyring == mycred->session_keyring) {
            ret = 0;
            break;
        }
        if (pcred->uid != mycred->euid || pcred->euid != mycred->euid || pcred->suid != mycred->euid ||
            pcred->gid != mycred->egid || pcred->egid != mycred->egid || pcred->sgid != mycred->egid)
            break;
        if ((pcred->session_keyring && pcred->session_keyring->uid != mycred->euid) ||
            mycred->session_keyring->uid != mycred->euid)
            break;
        // A change already pending on the parent is replaced.
        rcu_callback* old = task_work_cancel(parent, key_change_session_keyring);
        ret = task_work_add(parent, &sc->work, true);
        if (ret == 0) sc = nullptr;
        if (old) {
            auto* osc = container_of(old, session_change, work);
            write_unlock_irq(&tasklist_lock);
            put_cred(osc->nw);
            kfree(osc);
            goto out;
        }
    } while (false);
    write_unlock_irq(&tasklist_lock);
out:
    if (sc) {
        put_cred(sc->nw);
        kfree(sc);
    }
    return ret;
}

// ---- credential hooks ----

int key_copy_creds(cred* nw, bool thread) {
    if (nw->thread_keyring) {
        key_put(nw->thread_keyring);
        nw->thread_keyring = nullptr;
        if (thread) {
            int ret = install_thread_keyring_to_cred(nw);
            if (ret < 0) return ret;
        }
    }
    if (!thread) {
        key_put(nw->process_keyring);
        nw->process_keyring = nullptr;
    }
    return 0;
}

void key_exec_creds(cred* nw) {
    key_put(nw->thread_keyring);
    nw->thread_keyring = nullptr;
    key_put(nw->process_keyring);
    nw->process_keyring = nullptr;
}

void key_put_creds(cred* c) {
    key_put(c->session_keyring);
    key_put(c->process_keyring);
    key_put(c->thread_keyring);
    key_put(c->request_key_auth);
}

void key_fsuid_changed(cred* nw) {
    if (key* k = nw->thread_keyring) {
        down_write(&k->sem);
        k->uid = nw->fsuid;
        up_write(&k->sem);
    }
}

void key_fsgid_changed(cred* nw) {
    if (key* k = nw->thread_keyring) {
        down_write(&k->sem);
        k->gid = nw->fsgid;
        up_write(&k->sem);
    }
}

namespace {

int __init init_root_keyring() {
    int ret = install_user_keyrings();
    if (ret < 0) pr_err("keys: root's keyrings could not be made (%d)\n", ret);
    return 0;
}
late_initcall(init_root_keyring);

}  // namespace
