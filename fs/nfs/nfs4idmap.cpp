// Owners and groups as version 4 carries them: strings. A number stands
// for itself; we send numbers while the server takes them, else the
// helper's name for the id ("user:ID", "group:ID" keys). A name ("user@domain") is
// asked of user space through the key service: an "id_resolver" key
// described "uid:NAME" or "gid:NAME", made by the request-key helper
// with the number as its payload, and kept in our own keyring as a
// cache. When no helper makes one, an "id_legacy" key of the same
// description is asked of the older mapping daemon through the client's
// "idmap" pipe in rpc_pipefs, one request at a time per client.
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/kstrtox.h>
#include <ulvek/key.h>
#include <ulvek/moduleparam.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/rwsem.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/rpc_pipe_fs.h>
#include <net/net_namespace.h>

#include "nfs4_fs.h"

namespace nfs {

namespace {

constexpr u32 IDMAP_NAME_MAX = 128;
// The longest id as decimal text: "-2147483648" or "4294967295".
constexpr size_t NFS_UINT_MAXLEN = 11;

// Both kinds of key hold what the helper or the daemon gave as plain
// user data: the id as decimal text for a name, the name for an id.
constexpr key_type idmap_key_type(const char* name, int (*construct)(key_construction*, const char*, void*)) {
    key_type t = {};
    t.name = name;
    t.preparse = user_preparse;
    t.free_preparse = user_free_preparse;
    t.instantiate = generic_key_instantiate;
    t.revoke = user_revoke;
    t.destroy = user_destroy;
    t.describe = user_describe;
    t.read = user_read;
    t.request_key = construct;
    return t;
}

constinit key_type key_type_id_resolver = idmap_key_type("id_resolver", nullptr);

const cred* idmap_cred;

// ---- the legacy daemon's pipe ----

// The record the daemon reads and writes back, in the box's own byte
// order and alignment.
constexpr u8 IDMAP_TYPE_USER = 0, IDMAP_TYPE_GROUP = 1;
constexpr u8 IDMAP_CONV_IDTONAME = 0, IDMAP_CONV_NAMETOID = 1;
constexpr u8 IDMAP_STATUS_SUCCESS = 0x08;
struct idmap_message {
    u8 im_type;
    u8 im_conv;
    char im_name[IDMAP_NAME_MAX];
    u32 im_id;
    u8 im_status;
};
static_assert(sizeof(idmap_message) == 140 && __builtin_offsetof(idmap_message, im_id) == 132 &&
              __builtin_offsetof(idmap_message, im_status) == 136);

}  // namespace

struct nfs_idmap;

namespace {

// Held by the request while it waits for its answer, and by the pipe
// while its message is there (a daemon may answer before reading it all).
struct idmap_upcall {
    rpc_pipe_msg msg;
    idmap_message im;
    key_construction* cons;
    nfs_idmap* idmap;
    atomic_t refs;
};

}  // namespace

// One per client: the pipe and the request it waits on an answer for.
struct nfs_idmap {
    rpc_pipe_dir_object pdo;
    rpc_pipe* pipe;
    mutex idmap_mutex;  // one legacy construction of this client at a time
    spinlock_t lock;    // guards: pending
    idmap_upcall* pending;
};

// Seconds a legacy answer is kept (also /proc/sys/fs/nfs/idmap_cache_timeout).
constinit int nfs_idmap_cache_timeout = 600;

namespace {

// Takes the pending request off (when it is UP, or any with UP null).
idmap_upcall* take_pending(nfs_idmap* idmap, const idmap_upcall* up) {
    spin_lock(&idmap->lock);
    idmap_upcall* p = idmap->pending;
    if (p && (!up || p == up)) idmap->pending = nullptr;
    else p = nullptr;
    spin_unlock(&idmap->lock);
    return p;
}

void put_upcall(idmap_upcall* up) {
    if (atomic_dec_and_test(&up->refs)) kfree(up);
}

void finish(idmap_upcall* up, int err) {
    complete_request_key(up->cons, err);
    put_upcall(up);
}

// The daemon's answer to the pending request.
ssize_t idmap_pipe_downcall(file* f, const char* buf, size_t len) {
    auto* idmap = static_cast<nfs_idmap*>(RPC_I(f->f_inode)->owner_data);
    idmap_upcall* up = take_pending(idmap, nullptr);
    if (!up) return -ENOKEY;
    idmap_message im;
    int ret = 0;
    if (len != sizeof(im))
        ret = -ENOSPC;
    else if (copy_from_user(&im, buf, sizeof(im)))
        ret = -EFAULT;
    else if (!(im.im_status & IDMAP_STATUS_SUCCESS))
        ret = -ENOKEY;
    else if (im.im_name[0] == 0 || !memchr(im.im_name, 0, sizeof(im.im_name)))
        ret = -EINVAL;
    else if (im.im_type != up->im.im_type || im.im_conv != up->im.im_conv)
        ret = -ENOKEY;
    else if (im.im_conv == IDMAP_CONV_NAMETOID ? strcmp(im.im_name, up->im.im_name) != 0 : im.im_id != up->im.im_id)
        ret = -ENOKEY;  // the answer to another question
    if (ret == 0) {
        // A name asked about is keyed to its id, an id to its name.
        char id[12];
        const char* data = im.im_name;
        size_t n = strlen(im.im_name);
        if (im.im_conv == IDMAP_CONV_NAMETOID) {
            n = static_cast<size_t>(snprintf(id, sizeof(id), "%d", static_cast<int>(im.im_id))) + 1;
            data = id;
        }
        key* k = up->cons->k;
        ret = key_instantiate_and_link(k, data, n, idmap_cred->thread_keyring, up->cons->authkey);
        if (ret == 0) key_set_timeout(k, static_cast<unsigned>(nfs_idmap_cache_timeout));
    }
    finish(up, ret);
    return ret ? ret : static_cast<ssize_t>(sizeof(im));
}

// The pipe is done with the message: read whole (the answer is still
// to come), or dropped with an error, which is the request's answer.
void idmap_pipe_destroy_msg(rpc_pipe_msg* msg) {
    auto* up = container_of(msg, idmap_upcall, msg);
    if (msg->error < 0 && take_pending(up->idmap, up)) finish(up, msg->error);
    put_upcall(up);
}

void idmap_release_pipe(inode* i) {
    auto* idmap = static_cast<nfs_idmap*>(RPC_I(i)->owner_data);
    if (idmap_upcall* p = take_pending(idmap, nullptr)) finish(p, -EPIPE);
}

const rpc_pipe_ops idmap_upcall_ops = {
    .upcall = rpc_pipe_generic_upcall,
    .downcall = idmap_pipe_downcall,
    .release_pipe = idmap_release_pipe,
    .open_pipe = nullptr,
    .destroy_msg = idmap_pipe_destroy_msg,
};

// Builds the request from the key's description and queues it.
int nfs_idmap_legacy_upcall(key_construction* cons, const char*, void* aux) {
    auto* idmap = static_cast<nfs_idmap*>(aux);
    idmap_upcall* up = nullptr;
    int ret = -EINVAL;
    // Only our own lookups name a client's pipe; a request from user space
    // has none to ask.
    if (!idmap) goto fail;
    up = static_cast<idmap_upcall*>(kzalloc(sizeof(idmap_upcall), GFP_KERNEL));
    ret = -ENOMEM;
    if (!up) goto fail;
    {
        up->cons = cons;
        const char* desc = cons->k->description;
        up->im.im_type = IDMAP_TYPE_GROUP;
        up->im.im_conv = IDMAP_CONV_NAMETOID;
        // A name asked about ("uid:NAME", "gid:NAME"), or an id
        // ("user:ID", "group:ID").
        const char* id = nullptr;
        if (!strncmp(desc, "uid:", 4)) {
            up->im.im_type = IDMAP_TYPE_USER;
        } else if (!strncmp(desc, "user:", 5)) {
            up->im.im_type = IDMAP_TYPE_USER;
            id = desc + 5;
        } else if (!strncmp(desc, "group:", 6)) {
            id = desc + 6;
        } else if (strncmp(desc, "gid:", 4)) {
            ret = -EINVAL;
            goto fail;
        }
        if (id) {
            up->im.im_conv = IDMAP_CONV_IDTONAME;
            unsigned int v;
            if (kstrtouint(id, 10, &v)) {
                ret = -EINVAL;
                goto fail;
            }
            up->im.im_id = v;
        } else if (strlcpy(up->im.im_name, desc + 4, sizeof(up->im.im_name)) >= sizeof(up->im.im_name)) {
            // Cut short, it would be another name's answer.
            ret = -EINVAL;
            goto fail;
        }
        up->idmap = idmap;
        // The message the daemon reads is the record itself.
        up->msg.data = &up->im;
        up->msg.length = sizeof(up->im);
        spin_lock(&idmap->lock);
        if (idmap->pending) {
            spin_unlock(&idmap->lock);
            WARN_ON_ONCE(1);
            ret = -EAGAIN;
            goto fail;
        }
        idmap->pending = up;
        atomic_set(&up->refs, 2);
        spin_unlock(&idmap->lock);
        ret = rpc_queue_upcall(idmap->pipe, &up->msg);
        if (ret < 0) {
            if (take_pending(idmap, up)) finish(up, ret);
            put_upcall(up);
        }
        return ret;
    }
fail:
    kfree(up);
    complete_request_key(cons, ret);
    return ret;
}

constinit key_type key_type_id_legacy = idmap_key_type("id_legacy", nfs_idmap_legacy_upcall);

int nfs_idmap_pipe_create(dentry* dir, rpc_pipe_dir_object* pdo) {
    auto* idmap = static_cast<nfs_idmap*>(pdo->data);
    dentry* d = rpc_mkpipe_dentry(dir, "idmap", idmap, idmap->pipe);
    if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
    idmap->pipe->pipe_dentry = d;
    return 0;
}

void nfs_idmap_pipe_destroy(dentry*, rpc_pipe_dir_object* pdo) {
    auto* idmap = static_cast<nfs_idmap*>(pdo->data);
    if (idmap->pipe->pipe_dentry) {
        ignore_result(rpc_unlink(idmap->pipe->pipe_dentry));
        idmap->pipe->pipe_dentry = nullptr;
    }
}

const rpc_pipe_dir_object_ops idmap_pipe_dir_object_ops = {nfs_idmap_pipe_create, nfs_idmap_pipe_destroy};

// Looks up the key "TYPE:NAME" under our own credentials (so that it
// lands in, and is found again in, ".id_resolver"): the helper's, else
// the legacy daemon's through CLIENT's pipe. Its payload goes into BUF:
// its length, 0 for none, or an error.
int nfs_idmap_get_key(const char* name, size_t namelen, const char* type, void* buf, size_t buflen,
                      nfs_idmap* idmap) {
    // A name with a NUL in it would be looked up as another, shorter one.
    if (!idmap_cred || namelen == 0 || memchr(name, 0, namelen)) return -EINVAL;
    const size_t tlen = strlen(type);
    char* desc = static_cast<char*>(kmalloc(tlen + 1 + namelen + 1, GFP_KERNEL));
    if (!desc) return -ENOMEM;
    memcpy(desc, type, tlen);
    desc[tlen] = ':';
    memcpy(desc + tlen + 1, name, namelen);
    desc[tlen + 1 + namelen] = '\0';
    const cred* saved = override_creds(idmap_cred);
    key* k = request_key(&key_type_id_resolver, desc, "");
    if (IS_ERR(k) && idmap) {
        mutex_lock(&idmap->idmap_mutex);
        k = request_key_with_auxdata(&key_type_id_legacy, desc, "", 0, idmap);
        mutex_unlock(&idmap->idmap_mutex);
    }
    kfree(desc);
    if (IS_ERR(k)) {
        revert_creds(saved);
        return static_cast<int>(PTR_ERR(k));
    }
    set_bit(KEY_FLAG_ROOT_CAN_INVAL, &k->flags);
    revert_creds(saved);
    down_read(&k->sem);
    k->perm |= KEY_USR_VIEW;
    int ret = key_validate(k);
    if (ret == 0) {
        const auto* p = static_cast<const user_key_payload*>(k->payload.rcudata);
        if (p) {
            if (p->datalen == 0 || p->datalen > buflen) {
                ret = -EINVAL;
            } else {
                memcpy(buf, p->data, p->datalen);
                ret = p->datalen;
            }
        }
    }
    up_read(&k->sem);
    key_put(k);
    return ret;
}

// A name's id: 0, -EINVAL when nobody maps it, -ERANGE for the id -1
// (to chown it means "leave as it is"), or the number parser's error.
int map_name_to_id(nfs4_client* c4, const char* type, const char* name, u32 len, u32* id) {
    u32 v;
    if (!nfs_map_string_to_numeric(name, len, &v)) {
        char idstr[NFS_UINT_MAXLEN + 1];
        const int n = nfs_idmap_get_key(name, len, type, idstr, NFS_UINT_MAXLEN, c4 ? c4->idmap : nullptr);
        if (n <= 0) return -EINVAL;
        // The helper's payload need not be terminated; the daemon's is.
        idstr[n] = '\0';
        int sv;
        if (const int err = kstrtoint(idstr, 10, &sv)) return err;
        v = static_cast<u32>(sv);
    }
    if (v == 0xffffffffu) return -ERANGE;
    *id = v;
    return 0;
}

}  // namespace

// An owner string that is a plain number (no domain, shorter than 16
// bytes; decimal, or hexadecimal and octal by their prefixes) stands for
// that id. 1 with the value, else 0.
extern "C" int nfs_map_string_to_numeric(const char* name, size_t namelen, u32* res) {
    if (namelen >= 16 || memchr(name, '@', namelen)) return 0;
    char buf[16];
    memcpy(buf, name, namelen);
    buf[namelen] = '\0';
    unsigned int v;
    if (kstrtouint(buf, 0, &v)) return 0;
    *res = v;
    return 1;
}
EXPORT_SYMBOL(nfs_map_string_to_numeric);

int nfs_map_name_to_uid(nfs4_client* c4, const char* name, u32 len, u32* uid) {
    return map_name_to_id(c4, "uid", name, len, uid);
}
int nfs_map_group_to_gid(nfs4_client* c4, const char* name, u32 len, u32* gid) {
    return map_name_to_id(c4, "gid", name, len, gid);
}

int nfs_idmap_new(nfs4_client* c4) {
    auto* idmap = static_cast<nfs_idmap*>(kzalloc(sizeof(nfs_idmap), GFP_KERNEL));
    if (!idmap) return -ENOMEM;
    rpc_pipe* pipe = rpc_mkpipe_data(&idmap_upcall_ops, 0);
    if (IS_ERR(pipe)) {
        kfree(idmap);
        return static_cast<int>(PTR_ERR(pipe));
    }
    idmap->pipe = pipe;
    mutex_init(&idmap->idmap_mutex);
    spin_lock_init(&idmap->lock);
    rpc_init_pipe_dir_object(&idmap->pdo, &idmap_pipe_dir_object_ops, idmap);
    const int err = rpc_add_pipe_dir_object(&init_net, &c4->clp->rpc->pipe_objects, &idmap->pdo);
    if (err) {
        rpc_destroy_pipe_data(pipe);
        kfree(idmap);
        return err;
    }
    c4->idmap = idmap;
    return 0;
}

void nfs_idmap_delete(nfs4_client* c4) {
    nfs_idmap* idmap = c4->idmap;
    if (!idmap) return;
    c4->idmap = nullptr;
    rpc_remove_pipe_dir_object(&init_net, &c4->clp->rpc->pipe_objects, &idmap->pdo);
    if (idmap_upcall* p = take_pending(idmap, nullptr)) finish(p, -EPIPE);
    rpc_destroy_pipe_data(idmap->pipe);
    kfree(idmap);
}

namespace {

// The name the helper or the daemon gives for ID ("user:ID" or
// "group:ID"), or the number itself: always while the server takes raw
// ids, and when no name is known or it does not fit BUF.
u32 map_id_to_name(const nfs_server* s, const char* type, u32 id, char* buf, u32 buflen) {
    if (!(s->caps & CAP_UIDGID_NOMAP)) {
        char idstr[NFS_UINT_MAXLEN];
        const int len = snprintf(idstr, sizeof(idstr), "%u", id);
        nfs_idmap* idmap = s->owner_client && s->owner_client->v4 ? NFS4_CLIENT(s)->idmap : nullptr;
        const int n = nfs_idmap_get_key(idstr, static_cast<size_t>(len), type, buf, buflen, idmap);
        if (n >= 0) return static_cast<u32>(n);
    }
    const int n = snprintf(buf, buflen, "%u", id);
    return static_cast<u32>(n) < buflen ? static_cast<u32>(n) : buflen - 1;
}

}  // namespace

u32 nfs_map_uid_to_name(const nfs_server* s, u32 uid, char* buf, u32 buflen) {
    return map_id_to_name(s, "user", uid, buf, buflen);
}
u32 nfs_map_gid_to_group(const nfs_server* s, u32 gid, char* buf, u32 buflen) {
    return map_id_to_name(s, "group", gid, buf, buflen);
}

}  // namespace nfs

namespace {
// The request-key default keyring value of the key-control interface:
// the requester's thread keyring.
constexpr u8 REQKEY_DEFL_THREAD_KEYRING = 1;

// Our own credentials whose thread keyring caches the answers.
int nfs_idmap_init() {
    pr_notice("NFS: Registering the %s key type\n", "id_resolver");
    cred* c = prepare_creds();
    if (!c) return -ENOMEM;
    key* keyring = keyring_alloc(".id_resolver", 0, 0, c,
                                 (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW | KEY_USR_READ,
                                 KEY_ALLOC_NOT_IN_QUOTA, nullptr);
    if (IS_ERR(keyring)) {
        put_cred(c);
        return static_cast<int>(PTR_ERR(keyring));
    }
    if (int err = register_key_type(&nfs::key_type_id_resolver)) {
        key_put(keyring);
        put_cred(c);
        return err;
    }
    if (int err = register_key_type(&nfs::key_type_id_legacy)) {
        unregister_key_type(&nfs::key_type_id_resolver);
        key_put(keyring);
        put_cred(c);
        return err;
    }
    set_bit(KEY_FLAG_ROOT_CAN_CLEAR, &keyring->flags);
    key_put(c->thread_keyring);
    c->thread_keyring = keyring;
    c->jit_keyring = REQKEY_DEFL_THREAD_KEYRING;
    nfs::idmap_cred = c;
    return 0;
}
}  // namespace
late_initcall(nfs_idmap_init);
module_param_prefixed(nfs, nfs_idmap_cache_timeout, nfs::nfs_idmap_cache_timeout, int, 0644);
