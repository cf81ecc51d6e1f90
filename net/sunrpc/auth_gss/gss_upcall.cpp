// RPCSEC_GSS client: asking the context daemon for security contexts.
// Every user (or machine principal) that needs one gets an upcall written
// into a pipe of the client's rpc_pipefs directory; the daemon runs the
// context exchange with the server and writes the context back. One
// upcall per uid and pipe serves every task and credential waiting.
#include <asm/bitops.h>
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/netns.h>
#include <ulvek/sunrpc/xprt.h>
#include "auth_gss.h"

// Seconds, multiplied by HZ in gss_refresh. For this long after an -EKEYEXPIRED answer, tasks of
// that credential fail at once without a new upcall. A value of 0 makes the time window empty, so
// every refresh asks the daemon again.
unsigned expired_cred_retry_delay = 5;
module_param_prefixed(auth_rpcgss, expired_cred_retry_delay, expired_cred_retry_delay, uint, 0644);

// RPC tasks that found no pipe version sleep here from gss_refresh; gss_pipe_open wakes them.
rpc_wait_queue pipe_version_rpc_waitqueue;

namespace {

// The all-ones uid matches no user; a downcall that carries it is refused with -EINVAL.
constexpr u32 NO_UID = 0xffffffffu;
// Bounds the allocation made for a length that user space chooses.
constexpr size_t MAX_DOWNCALL = 1024;
// Used both for the blocking wait in gss_cred_init and as the sleep time-out of an RPC task in
// gss_refresh.
constexpr unsigned long PIPE_VERSION_WAIT = 15 * HZ;

// Guards gss_pipe_version and gss_pipe_users together, in every network namespace: the version may
// go back to -1 only when the last user leaves.
constinit DEFINE_SPINLOCK(pipe_version_lock);
// For callers of gss_cred_init, which block as processes. The queue is shared by all namespaces,
// so a woken waiter must check the version of its own.
DECLARE_WAIT_QUEUE_HEAD(pipe_version_waitqueue);

net* pipe_net(inode* ino) { return static_cast<net*>(ino->i_sb->s_fs_info); }

// ---- pipe version: the first daemon pipe opened decides ----

int get_pipe_version(net* ns) {
    sunrpc_net* sn = sunrpc_net_of(ns);
    spin_lock(&pipe_version_lock);
    int v = sn->gss_pipe_version;
    // Counted under the same lock as the read, so the version cannot be reset before the caller
    // picks its pipe. Each success needs one put_pipe_version.
    if (v >= 0) atomic_inc(&sn->gss_pipe_users);
    spin_unlock(&pipe_version_lock);
    return v >= 0 ? v : -EAGAIN;
}

// Open pipes and live upcall messages both count as users. With one open pipe and two messages the
// count is 3; closing the pipe leaves 2, and the version stays fixed until both messages are
// freed. Only then can a daemon open the pipes of the other version.
void put_pipe_version(net* ns) {
    sunrpc_net* sn = sunrpc_net_of(ns);
    spin_lock(&pipe_version_lock);
    if (atomic_dec_and_test(&sn->gss_pipe_users)) sn->gss_pipe_version = -1;
    spin_unlock(&pipe_version_lock);
}

// Reads without the lock because it serves only as a wake-up condition; get_pipe_version reads
// again under the lock before anything depends on the value.
bool pipe_version_known(net* ns) { return read_once(sunrpc_net_of(ns)->gss_pipe_version) >= 0; }

// The first open fixes the version for the namespace. If a version 0 pipe is open, opening a
// version 1 pipe gives -EBUSY until the user count has dropped to zero.
int gss_pipe_open(inode* ino, int version) {
    sunrpc_net* sn = sunrpc_net_of(pipe_net(ino));
    spin_lock(&pipe_version_lock);
    if (sn->gss_pipe_version < 0) {
        sn->gss_pipe_version = version;
        // Waking before the count is raised does no harm: whoever wakes must take
        // pipe_version_lock in get_pipe_version, and so sees version and count both set.
        rpc_wake_up(&pipe_version_rpc_waitqueue);
        wake_up(&pipe_version_waitqueue);
    } else if (sn->gss_pipe_version != version) {
        spin_unlock(&pipe_version_lock);
        return -EBUSY;
    }
    // Each successful open counts once and is balanced by the put in gss_pipe_release.
    atomic_inc(&sn->gss_pipe_users);
    spin_unlock(&pipe_version_lock);
    return 0;
}

int gss_pipe_open_v0(inode* ino) { return gss_pipe_open(ino, 0); }
int gss_pipe_open_v1(inode* ino) { return gss_pipe_open(ino, 1); }

// ---- messages ----

void gss_pipe_destroy_msg(rpc_pipe_msg* msg);

// The last reference gives back all that the message holds: its version user, its context
// reference and its auth reference. It fits only messages that gss_setup_upcall has fully set up.
void gss_release_msg(gss_upcall_message* m) {
    if (!atomic_dec_and_test(&m->refcount)) return;
    // Reads the namespace through m->auth, so it must run before gss_put_auth.
    put_pipe_version(m->auth->net_ns);
    if (m->ctx) gss_put_ctx(m->ctx);
    rpc_destroy_wait_queue(&m->rpc_waiters);
    gss_put_auth(m->auth);
    kfree(m);
}

// Pipe lock held.
gss_upcall_message* find_upcall(rpc_pipe* pipe, u32 uid) {
    gss_upcall_message* m;
    list_for_each_entry(m, &pipe->awaiting_reply, link) {
        if (m->uid != uid) continue;
        // Taken while the list's own reference still keeps the message alive. The caller must
        // release it, and may use the message after dropping the lock.
        atomic_inc(&m->refcount);
        return m;
    }
    return nullptr;
}

// Pipe lock held: takes the message off the list for good and wakes its
// waiters with its outcome.
void unhash_msg_locked(gss_upcall_message* m) {
    // A message already off its list is left alone, so its list reference cannot be dropped twice.
    // This relies on list_del_init, which leaves the link empty rather than dangling.
    if (list_empty(&m->link)) return;
    list_del_init(&m->link);
    rpc_wake_up_status(&m->rpc_waiters, m->msg.error);
    wake_up_all(&m->waitqueue);
    atomic_dec(&m->refcount);  // the list's reference; the caller still holds one
}

void unhash_msg(gss_upcall_message* m) {
    spin_lock(&m->pipe->lock);
    unhash_msg_locked(m);
    spin_unlock(&m->pipe->lock);
}

// Pipe lock held.
void gss_handle_downcall_result(gss_cred* c, gss_upcall_message* m) {
    // Passes the outcome of an upcall on to the credential. Only -EKEYEXPIRED marks it negative;
    // after another error, such as -EACCES, the flag stays as it was.
    if (m->ctx && !m->msg.error) {
        clear_bit(CRED_NEGATIVE, &c->head.cred_flags);
        gss_cred_set_ctx(&c->head, m->ctx);
    } else if (m->msg.error == -EKEYEXPIRED) {
        set_bit(CRED_NEGATIVE, &c->head.cred_flags);
    }
    // Start of the retry delay that gss_refresh measures.
    c->upcall_time = jiffies;
    // Clears the pointer without dropping the reference behind it; gss_upcall_callback does that
    // after this call returns.
    c->pending_upcall = nullptr;
    rpc_wake_up_status(&m->rpc_waiters, m->msg.error);
}

// Version 0 sends just the four bytes of the uid. Version 1 sends a line of key=value pairs, each
// followed by a space: for uid 1000 with no target or principal and the enctypes "18,17", it is
// "mech=krb5 uid=1000 enctypes=18,17 " and a newline.
int encode_text(gss_upcall_message* m, gss_cred* c, int version) {
    gss_auth* a = m->auth;
    if (version == 0) {
        memcpy(m->text, &m->uid, sizeof(m->uid));
        m->msg.length = sizeof(m->uid);
        return 0;
    }
    // snprintf returns the length the text would have needed, so len can pass the end of the
    // buffer. The test in add then keeps the remaining size from wrapping below zero.
    size_t len = static_cast<size_t>(snprintf(m->text, sizeof(m->text), "mech=%s uid=%d ", a->mech->name,
                                              static_cast<int>(m->uid)));
    auto add = [&](const char* key, const char* value) {
        if (value && len < sizeof(m->text))
            len += static_cast<size_t>(snprintf(m->text + len, sizeof(m->text) - len, "%s=%s ", key, value));
    };
    add("target", a->target);
    add("service", c->principal);
    add("enctypes", a->mech->upcall_enctypes);
    // A line that was cut short, or has no room for the newline, is refused rather than sent
    // incomplete.
    if (WARN_ONCE(len + 1 >= sizeof(m->text), "RPC: gss upcall line too long\n")) return -ENOMEM;
    m->text[len++] = '\n';
    m->msg.length = len;
    return 0;
}

// Returns a message with one reference for the caller: a new one, or the one already waiting for
// this uid on the same pipe. -EAGAIN means that no daemon has opened a pipe yet. A failed queueing
// shows in msg.error, not as an error pointer.
gss_upcall_message* gss_setup_upcall(gss_auth* a, gss_cred* c) {
    auto* m = static_cast<gss_upcall_message*>(kzalloc(sizeof(gss_upcall_message), GFP_NOFS));
    if (!m) return static_cast<gss_upcall_message*>(ERR_PTR(-ENOMEM));
    const int version = get_pipe_version(a->net_ns);
    if (version < 0) {
        kfree(m);
        return static_cast<gss_upcall_message*>(ERR_PTR(version));
    }
    // The version is also the index of the pipe, so the text format and the pipe it is written to
    // always agree.
    m->pipe = a->pipes[version]->pipe;
    INIT_LIST_HEAD(&m->link);
    INIT_LIST_HEAD(&m->msg.link);
    rpc_init_wait_queue(&m->rpc_waiters, "RPCSEC_GSS upcall waitq");
    init_waitqueue_head(&m->waitqueue);
    atomic_set(&m->refcount, 1);
    m->uid = c->head.uid;
    m->auth = a;
    m->msg.data = m->text;
    // The auth reference is not taken yet, so this path undoes the steps by hand instead of
    // calling gss_release_msg.
    if (encode_text(m, c, version)) {
        put_pipe_version(a->net_ns);
        rpc_destroy_wait_queue(&m->rpc_waiters);
        kfree(m);
        return static_cast<gss_upcall_message*>(ERR_PTR(-ENOMEM));
    }
    kref_get(&a->kref_count);
    rpc_pipe* pipe = m->pipe;
    spin_lock(&pipe->lock);
    // Search and insertion share one lock section; otherwise two tasks of the same uid could both
    // miss and queue two upcalls.
    gss_upcall_message* old = find_upcall(pipe, m->uid);
    if (!old) {
        atomic_inc(&m->refcount);
        list_add(&m->link, &pipe->awaiting_reply);
    }
    spin_unlock(&pipe->lock);
    if (old) {
        // The new message was never listed and has just its first reference, so this frees it. The
        // caller gets the older one with the reference find_upcall took.
        gss_release_msg(m);
        return old;
    }
    // A new message now stands at three references: caller, list and pipe.
    atomic_inc(&m->refcount);  // the pipe's, dropped when it is done with the message
    const int err = rpc_queue_upcall(pipe, &m->msg);
    if (err) {
        m->msg.error = err;
        // Others may have found the message on the list meanwhile. This takes it off, wakes them
        // with the error and drops the pipe's reference, while the caller's keeps it valid for the
        // return.
        gss_pipe_destroy_msg(&m->msg);
    }
    return m;
}

// ---- downcalls ----

struct reader {
    // Next unread byte; it never passes end, so end - p is the number of bytes left.
    const u8* p;
    const u8* end;
    // Compares n with what is left instead of forming p + n, so a huge n cannot wrap around. On
    // failure nothing is consumed.
    bool get(void* out, size_t n) {
        if (static_cast<size_t>(end - p) < n) return false;
        memcpy(out, p, n);
        p += n;
        return true;
    }
    // Reads a four-byte length and copies that many bytes into memory the object then owns. After
    // a failure the read position may lie behind the length, so the caller must give up on the
    // record.
    bool get_netobj(xdr_netobj* o, int* err) {
        u32 len;
        if (!get(&len, 4) || static_cast<size_t>(end - p) < len) {
            *err = -EFAULT;
            return false;
        }
        o->data = static_cast<u8*>(kmemdup(p, len, GFP_NOFS));
        // An empty object is valid, so a null pointer counts as failure only when bytes were asked
        // for.
        if (len && !o->data) {
            *err = -ENOMEM;
            return false;
        }
        o->len = len;
        p += len;
        return true;
    }
};

// Fills the context from the daemon's record; 0, or the error to report.
int fill_context(reader* r, gss_client_ctx* ctx, gss_mech* gm, unsigned long now) {
    u32 lifetime, window;
    if (!r->get(&lifetime, 4)) return -EFAULT;
    // A lifetime of zero stands for one hour.
    if (!lifetime) lifetime = 3600;
    ctx->expiry = now + static_cast<unsigned long>(lifetime) * HZ;
    if (!r->get(&window, 4)) return -EFAULT;
    ctx->window = window;
    // A window of zero says that the daemon failed to get a context; the next word is its error.
    // -EKEYEXPIRED is kept because it has its own handling later, and everything else becomes
    // -EACCES.
    if (!window) {
        s32 err;
        if (!r->get(&err, 4)) return -EFAULT;
        return err == -EKEYEXPIRED ? -EKEYEXPIRED : -EACCES;
    }
    int err = 0;
    if (!r->get_netobj(&ctx->wire_handle, &err)) return err;
    u32 seclen;
    if (!r->get(&seclen, 4) || static_cast<size_t>(r->end - r->p) < seclen) return -EFAULT;
    // No end time is asked of the mechanism: the expiry was already set from the lifetime.
    err = gss_import_sec_context(r->p, seclen, gm, &ctx->mech_ctx, nullptr, GFP_NOFS);
    if (err) {
        if (err != -EFAULT && err != -ENOMEM && err != -EINVAL && err != -ENOSYS)
            printk(KERN_CRIT "%s: bad return from gss_fill_context: %zd\n", __func__, err);
        return err;
    }
    r->p += seclen;
    // The acceptor name is optional; a record that ends right after the security context is
    // complete.
    if (r->p < r->end && !r->get_netobj(&ctx->acceptor, &err)) return err;
    return 0;
}

// Returns the full length when the daemon's answer was understood, even if the answer is a
// refusal, and a negative error otherwise. The message it answers is found by the uid at the start
// of the record.
ssize_t gss_pipe_downcall(file* f, const char* src, size_t mlen) {
    // Read first, so that time spent allocating and copying does not lengthen the context's life.
    const unsigned long now = jiffies;
    if (mlen > MAX_DOWNCALL) return -EFBIG;
    u8* buf = static_cast<u8*>(kmalloc(mlen ? mlen : 1, GFP_NOFS));
    if (!buf) return -ENOMEM;
    ssize_t err = -EFAULT;
    if (copy_from_user(buf, src, mlen)) {
        kfree(buf);
        return -EFAULT;
    }
    reader r = {buf, buf + mlen};
    u32 uid;
    gss_client_ctx* ctx = nullptr;
    gss_upcall_message* m = nullptr;
    rpc_pipe* pipe = RPC_I(file_inode(f))->pipe;
    if (!r.get(&uid, 4)) goto out;
    err = -EINVAL;
    if (uid == NO_UID) goto out;
    err = -ENOMEM;
    // Allocated before the spin lock is taken, since the allocation may sleep.
    ctx = gss_alloc_ctx();
    if (!ctx) goto out;
    err = -ENOENT;
    spin_lock(&pipe->lock);
    m = find_upcall(pipe, uid);
    if (!m) {
        spin_unlock(&pipe->lock);
        goto out;
    }
    // From here a second downcall for this uid finds no message and gets -ENOENT, and a new upcall
    // starts a message of its own. The list's reference is kept until the waiters have been woken.
    list_del_init(&m->link);
    spin_unlock(&pipe->lock);
    err = fill_context(&r, ctx, m->auth->mech, now);
    // A refusal is a proper answer: the waiters get the error, while the daemon's write succeeds.
    if (err == -EACCES || err == -EKEYEXPIRED) {
        m->msg.error = static_cast<int>(err);
        err = static_cast<ssize_t>(mlen);
    } else if (err) {
        // The record could not be used. The daemon sees the exact error, the waiters -EAGAIN.
        m->msg.error = -EAGAIN;
    } else {
        // This reference belongs to the message; the local one is dropped at the end on every
        // path.
        atomic_inc(&ctx->refcount);
        m->ctx = ctx;
        err = static_cast<ssize_t>(mlen);
    }
    spin_lock(&pipe->lock);
    // The list no longer holds the message: wake its waiters and drop the
    // list's reference here.
    rpc_wake_up_status(&m->rpc_waiters, m->msg.error);
    wake_up_all(&m->waitqueue);
    atomic_dec(&m->refcount);
    spin_unlock(&pipe->lock);
    // Drops the reference find_upcall took, and frees the message if no one else holds it.
    gss_release_msg(m);
out:
    if (ctx) gss_put_ctx(ctx);
    kfree(buf);
    return err;
}

void gss_pipe_destroy_msg(rpc_pipe_msg* msg) {
    auto* m = container_of(msg, gss_upcall_message, msg);
    // A negative error means that the message will get no answer, so its waiters are woken now.
    // Without an error it stays on the list, where a downcall can still find it.
    if (msg->error < 0) unhash_msg(m);
    gss_release_msg(m);  // the pipe's reference
}

// Runs when the daemon closes the pipe. Listed messages that sit in no pipe queue can no longer be
// answered and fail with -EPIPE; those still queued are left alone.
void gss_pipe_release(inode* ino) {
    rpc_pipe* pipe = RPC_I(ino)->pipe;
    spin_lock(&pipe->lock);
    while (!list_empty(&pipe->awaiting_reply)) {
        gss_upcall_message* m = nullptr;
        gss_upcall_message* it;
        list_for_each_entry(it, &pipe->awaiting_reply, link) {
            if (list_empty(&it->msg.link)) {
                m = it;
                break;
            }
        }
        // Only queued messages remain, so the list will not become empty here and the loop has to
        // stop.
        if (!m) break;
        m->msg.error = -EPIPE;
        // unhash_msg_locked drops the list's reference without a check for zero, so another must
        // be held across it.
        atomic_inc(&m->refcount);
        unhash_msg_locked(m);
        spin_unlock(&pipe->lock);
        gss_release_msg(m);
        // The list may have changed while the lock was free, so the search starts again from its
        // head.
        spin_lock(&pipe->lock);
    }
    spin_unlock(&pipe->lock);
    put_pipe_version(pipe_net(ino));
}

// ---- client pipes ----

int gss_pipe_dentry_create(dentry* dir, rpc_pipe_dir_object* pdo) {
    auto* p = static_cast<gss_pipe*>(pdo->data);
    dentry* d = rpc_mkpipe_dentry(dir, p->name, p->clnt, p->pipe);
    if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
    p->pipe->pipe_dentry = d;
    return 0;
}

void gss_pipe_dentry_destroy(dentry*, rpc_pipe_dir_object* pdo) {
    auto* p = static_cast<gss_pipe*>(pdo->data);
    // Null if the dentry was never made or is already gone, which makes a repeated call harmless.
    if (p->pipe->pipe_dentry) {
        ignore_result(rpc_unlink(p->pipe->pipe_dentry));
        p->pipe->pipe_dentry = nullptr;
    }
}

// Its address also marks a directory object as a gss_pipe; gss_pipe_match checks it before casting
// the data.
const rpc_pipe_dir_object_ops gss_pipe_dir_object_ops = {gss_pipe_dentry_create, gss_pipe_dentry_destroy};

// What the search hands to its two callbacks. The name decides a match; clnt and ops are used only
// to build a new pipe.
struct pipe_key {
    rpc_clnt* clnt;
    const char* name;
    const rpc_pipe_ops* ops;
};

int gss_pipe_match(rpc_pipe_dir_object* pdo, void* data) {
    auto* key = static_cast<pipe_key*>(data);
    if (pdo->ops != &gss_pipe_dir_object_ops) return 0;
    auto* p = static_cast<gss_pipe*>(pdo->data);
    // The reference is taken as part of the match, and only after the names agree. A pipe whose
    // count has reached zero is being freed and is passed over.
    return strcmp(p->name, key->name) == 0 && kref_get_unless_zero(&p->kref_count);
}

rpc_pipe_dir_object* gss_pipe_alloc(void* data) {
    auto* key = static_cast<pipe_key*>(data);
    auto* p = static_cast<gss_pipe*>(kzalloc(sizeof(gss_pipe), GFP_KERNEL));
    if (!p) return nullptr;
    p->pipe = rpc_mkpipe_data(key->ops, PIPE_WAIT_FOR_OPEN);
    if (IS_ERR(p->pipe)) {
        kfree(p);
        return nullptr;
    }
    // Only the pointer is stored, so the name must outlive the pipe.
    p->name = key->name;
    p->clnt = key->clnt;
    kref_init(&p->kref_count);
    rpc_init_pipe_dir_object(&p->dir_object, &gss_pipe_dir_object_ops, p);
    return &p->dir_object;
}

// The directory object points back to p, so it is removed before the pipe data and p are freed.
void gss_pipe_free(kref* k) {
    auto* p = container_of(k, gss_pipe, kref_count);
    rpc_remove_pipe_dir_object(rpc_net_ns(p->clnt), &p->clnt->pipe_objects, &p->dir_object);
    rpc_destroy_pipe_data(p->pipe);
    kfree(p);
}

}  // namespace

// A new context record: one reference, data calls, sequence numbers from 1.
gss_client_ctx* gss_alloc_ctx() {
    auto* ctx = static_cast<gss_client_ctx*>(kzalloc(sizeof(gss_client_ctx), GFP_NOFS));
    if (!ctx) return nullptr;
    atomic_set(&ctx->refcount, 1);
    ctx->gss_proc = RPC_GSS_PROC_DATA;
    ctx->next_seq = 1;
    spin_lock_init(&ctx->seq_lock);
    return ctx;
}

// Finds the client's pipe of this name or creates it. Either way the caller owns one reference, to
// be returned with gss_pipe_put.
gss_pipe* gss_pipe_get(rpc_clnt* clnt, const char* name, const rpc_pipe_ops* ops) {
    pipe_key key = {clnt, name, ops};
    rpc_pipe_dir_object* pdo =
        rpc_find_or_alloc_pipe_dir_object(rpc_net_ns(clnt), &clnt->pipe_objects, gss_pipe_match, gss_pipe_alloc, &key);
    if (!pdo) return static_cast<gss_pipe*>(ERR_PTR(-ENOMEM));
    return static_cast<gss_pipe*>(pdo->data);
}

void gss_pipe_put(gss_pipe* p) { kref_put(&p->kref_count, gss_pipe_free); }

// The two tables differ only in their open call, which is how opening a pipe tells the version.
const rpc_pipe_ops gss_upcall_ops_v0 = {rpc_pipe_generic_upcall, gss_pipe_downcall, gss_pipe_release,
                                        gss_pipe_open_v0, gss_pipe_destroy_msg};
const rpc_pipe_ops gss_upcall_ops_v1 = {rpc_pipe_generic_upcall, gss_pipe_downcall, gss_pipe_release,
                                        gss_pipe_open_v1, gss_pipe_destroy_msg};

// ---- waiting for a context ----

int gss_cred_init(rpc_auth* auth, rpc_cred* cred) {
    gss_auth* a = to_gss_auth(auth);
    gss_cred* c = to_gss_cred(cred);
    gss_upcall_message* m;
    for (;;) {
        // Checked again in each round, so a daemon that has gone ends the wait early.
        if (!gssd_running(a->net_ns)) return -EACCES;
        m = gss_setup_upcall(a, c);
        if (!IS_ERR(m)) break;
        if (PTR_ERR(m) != -EAGAIN) return static_cast<int>(PTR_ERR(m));
        // A signal ends the wait for the daemon's first pipe: the caller
        // (a mount, an open) is not held for the whole time-out.
        const long left =
            wait_event_interruptible_timeout(pipe_version_waitqueue, pipe_version_known(a->net_ns), PIPE_VERSION_WAIT);
        // With no version known the result is -EACCES, whether the time ran out or a signal came.
        if (!pipe_version_known(a->net_ns)) return -EACCES;
        if (left < 0) return -ERESTARTSYS;
    }
    rpc_pipe* pipe = m->pipe;
    auto answered = [&] {
        spin_lock(&pipe->lock);
        const bool done = m->ctx || m->msg.error < 0;
        spin_unlock(&pipe->lock);
        return done;
    };
    // Only a fatal signal ends this wait. The message then lives on for the others, and just this
    // caller's reference is dropped below.
    int err = wait_event_killable(m->waitqueue, answered());
    if (!err) {
        spin_lock(&pipe->lock);
        if (m->ctx) {
            gss_cred_set_ctx(cred, m->ctx);
        } else {
            err = m->msg.error;
        }
        spin_unlock(&pipe->lock);
    }
    gss_release_msg(m);
    return err;
}

namespace {

// Runs for the task that started the credential's upcall, once it is woken. It moves the outcome
// into the credential and drops the reference that pending_upcall held.
void gss_upcall_callback(rpc_task* task) {
    gss_cred* c = to_gss_cred(task->rqst->bound_cred);
    gss_upcall_message* m = c->pending_upcall;
    if (!m) return;
    rpc_pipe* pipe = m->pipe;
    spin_lock(&pipe->lock);
    gss_handle_downcall_result(c, m);
    spin_unlock(&pipe->lock);
    // Read after the unlock, which is fine because the reference is not released until the next
    // line.
    task->status = m->msg.error;
    gss_release_msg(m);
}

// A credential that lost its context is swapped for a fresh one of the
// same user or principal.
int gss_renew_cred(rpc_task* task) {
    rpc_cred* old = task->rqst->bound_cred;
    gss_cred* c = to_gss_cred(old);
    auth_identity id = {};
    id.uid = old->uid;
    id.principal = c->principal;
    id.machine_cred = c->principal != nullptr;
    // On failure the task keeps its old credential; the swap happens only once the new one is in
    // hand.
    rpc_cred* fresh = rpcauth_lookup_credcache(old->auth, &id, LOOKUP_NEW);
    if (IS_ERR(fresh)) return static_cast<int>(PTR_ERR(fresh));
    task->rqst->bound_cred = fresh;
    put_rpccred(old);
    return 0;
}

}  // namespace

// Returns 0 both when the credential is ready and when the task was put to sleep for an answer.
// Other values are errors, with -EAGAIN while no pipe version is known.
int gss_refresh(rpc_task* task) {
    rpc_cred* cred = task->rqst->bound_cred;
    if (test_bit(CRED_NEGATIVE, &cred->cred_flags)) {
        const unsigned long since = to_gss_cred(cred)->upcall_time;
        const unsigned long now = jiffies;
        // With a delay of 5, a refresh 3 seconds after the failure is refused and one after 6
        // seconds goes on. The first test keeps an upcall_time that seems to lie in the future
        // from blocking the credential.
        if (!time_before(now, since) && time_before(now, since + static_cast<unsigned long>(expired_cred_retry_delay) * HZ))
            return -EKEYEXPIRED;
    }
    // Neither new nor up to date means that the context was lost.
    if (!test_bit(CRED_NEW, &cred->cred_flags) && !test_bit(CRED_UPTODATE, &cred->cred_flags)) {
        const int err = gss_renew_cred(task);
        if (err) return err;
        // The renewal replaced the task's credential and dropped its hold on the old one, so the
        // pointer must be read again.
        cred = task->rqst->bound_cred;
    }
    if (!test_bit(CRED_NEW, &cred->cred_flags)) return 0;

    gss_auth* a = to_gss_auth(cred->auth);
    gss_cred* c = to_gss_cred(cred);
    gss_upcall_message* m = gss_setup_upcall(a, c);
    if (IS_ERR(m)) {
        if (PTR_ERR(m) == -EAGAIN) {
            task->sleep_timeout = PIPE_VERSION_WAIT;
            rpc_sleep_on(&pipe_version_rpc_waitqueue, task, nullptr);
            return -EAGAIN;
        }
        return static_cast<int>(PTR_ERR(m));
    }
    rpc_pipe* pipe = m->pipe;
    int err = 0;
    // The downcall wakes its waiters under this lock. Testing and going to sleep in one section
    // means that a task either is queued in time or sees the outcome.
    spin_lock(&pipe->lock);
    if (c->pending_upcall) {
        // Another task already waits on behalf of this credential. This one sleeps without a
        // callback, since the outcome must be applied just once.
        rpc_sleep_on(&c->pending_upcall->rpc_waiters, task, nullptr);
    } else if (!m->ctx && m->msg.error >= 0) {
        task->sleep_timeout = 0;
        c->pending_upcall = m;
        // A reference for pending_upcall, apart from the one gss_setup_upcall returned; the
        // callback drops it.
        atomic_inc(&m->refcount);
        rpc_sleep_on(&m->rpc_waiters, task, gss_upcall_callback);
    } else {
        // The answer, or a queueing error, came before the lock was taken, so it is applied
        // without sleeping.
        gss_handle_downcall_result(c, m);
        err = m->msg.error;
    }
    spin_unlock(&pipe->lock);
    gss_release_msg(m);
    return err;
}
