// The lock manager's client side: an NFS mount's byte-range locks become
// TEST, LOCK and UNLOCK calls to the server's lock manager, a blocked
// request waits for the server's GRANTED callback, and what the server
// granted is kept in the local lock table too (so that close and exit
// release it).
#include <net/net_namespace.h>
#include <uapi/ulvek/in.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/delay.h>
#include <ulvek/kthread.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/utsname.h>
#include <ulvek/wait.h>

#include "lockd.h"
#include "xdr.h"
#include <ulvek/export.h>

namespace lockd {

int nlm_call_error(nlm_host* host, int status) {
    switch (status) {
    case -EPROTONOSUPPORT:
        return -EINVAL;
    case -ECONNREFUSED:
    case -ETIMEDOUT:
    case -ENOTCONN:
        // The lock manager may have moved to another port.
        nlm_rebind_host(host);
        return -EAGAIN;
    case -ERESTARTSYS:
        return signal_pending(current) ? -EINTR : -ERESTARTSYS;
    default:
        return status;
    }
}

// What an NLM status (the wire word) means to the caller.
int nlm_stat_to_errno(u32 status) {
    const u32 st = be32_to_cpu(status);
    switch (st) {
    case NLM_LCK_GRANTED: return 0;
    case NLM_LCK_DENIED: return -EAGAIN;
    case NLM_LCK_DENIED_NOLOCKS:
    case NLM_LCK_DENIED_GRACE_PERIOD:
    case NLM_FAILED: return -ENOLCK;
    case NLM_LCK_BLOCKED:
        pr_notice("lockd: unexpected status NLM_BLOCKED\n");
        return -ENOLCK;
    case NLM_DEADLCK: return -EDEADLK;
    case NLM_ROFS: return -EROFS;
    case NLM_STALE_FH: return -ESTALE;
    case NLM_FBIG: return -EOVERFLOW;
    default:
        pr_notice("lockd: unexpected server status %d\n", static_cast<int>(st));
        return -ENOLCK;
    }
}

namespace {

constexpr u32 NLMPROC_TEST = 1, NLMPROC_LOCK = 2, NLMPROC_CANCEL = 3, NLMPROC_UNLOCK = 4;
constexpr int F_GETLK_CMD = 14, F_GETLK64_CMD = 33;

LIST_HEAD(nlm_client_hosts);  // guards: nlm_host_mutex
LIST_HEAD(nlm_blocked);  // guards: nlm_blocked_lock
constinit DEFINE_SPINLOCK(nlm_blocked_lock);
constinit DECLARE_WAIT_QUEUE_HEAD(waiter_queue);
constinit u32 next_owner_id = 1;

// A local owner's id on a server: the svid and owner handle it sends.
// It lives while a request or a granted lock names it, so that the
// processes that come and go leave none behind.
struct nlm_lockowner {
    list_link link;
    void* owner;
    u32 id;
    u32 count;  // guards: nlm_host_mutex
};
LIST_HEAD(nlm_owners);  // guards: nlm_host_mutex
// Their own caches, so that a boot can count owners and client hosts.
constinit kmem_cache* owner_cachep;
constinit kmem_cache* client_host_cachep;

// A lock a server granted, to be claimed again if that server restarts.
struct nlm_granted {
    list_link link;
    nlm_host* host;
    svc_fh_bytes fh;
    struct nlm_lockowner* owner;  // a reference
    u8 type;
    u32 pid;         // for the log, should its reclaim fail
    bool in_flight;  // its reclaim is on the wire
    bool forgotten;  // unlocked while its reclaim was on the wire
    loff_t start, end;
};
// The locks granted, and those a reclaimer still has to claim again (off
// the first list, so that locks granted meanwhile are not claimed twice).
LIST_HEAD(nlm_granted_locks);  // guards: granted_mutex
LIST_HEAD(nlm_reclaim_locks);  // guards: granted_mutex
constinit DEFINE_MUTEX(granted_mutex);

nlm_lockowner* get_owner(void* owner) {
    mutex_lock(&nlm_host_mutex);
    nlm_lockowner* o;
    list_for_each_entry(o, &nlm_owners, link) {
        if (o->owner == owner) {
            o->count++;
            mutex_unlock(&nlm_host_mutex);
            return o;
        }
    }
    o = static_cast<nlm_lockowner*>(kmem_cache_alloc(owner_cachep, GFP_KERNEL));
    if (o) {
        o->owner = owner;
        o->id = next_owner_id++;
        o->count = 1;
        list_add(&o->link, &nlm_owners);
    }
    mutex_unlock(&nlm_host_mutex);
    return o;
}

nlm_lockowner* hold_owner(nlm_lockowner* o) {
    mutex_lock(&nlm_host_mutex);
    o->count++;
    mutex_unlock(&nlm_host_mutex);
    return o;
}

void put_owner(nlm_lockowner* o) {
    if (!o) return;
    mutex_lock(&nlm_host_mutex);
    bool last = !--o->count;
    if (last) list_del(&o->link);
    mutex_unlock(&nlm_host_mutex);
    if (last) kmem_cache_free(owner_cachep, o);
}

void free_granted(nlm_granted* g) {
    list_del(&g->link);
    put_owner(g->owner);
    kfree(g);
}

void remember_granted(nlm_host* host, const svc_fh_bytes* fh, const file_lock* fl, nlm_lockowner* owner) {
    auto* g = static_cast<nlm_granted*>(kzalloc(sizeof(nlm_granted), GFP_KERNEL));
    if (!g) return;
    g->host = host;
    g->fh = *fh;
    g->owner = hold_owner(owner);
    g->type = fl->fl_type;
    g->pid = fl->fl_pid;
    g->start = fl->fl_start;
    g->end = fl->fl_end;
    mutex_lock(&granted_mutex);
    list_add_tail(&g->link, &nlm_granted_locks);
    mutex_unlock(&granted_mutex);
}

// An unlock forgets the granted locks of the owner that it covers whole.
void forget_granted(nlm_host* host, const svc_fh_bytes* fh, const file_lock* fl) {
    mutex_lock(&granted_mutex);
    list_link* const heads[] = {&nlm_granted_locks, &nlm_reclaim_locks};
    for (list_link* head : heads) {
        nlm_granted *g, *tmp;
        list_for_each_entry_safe(g, tmp, head, link) {
            if (g->host != host || g->owner->owner != fl->fl_owner || g->fh.size != fh->size ||
                memcmp(g->fh.data, fh->data, fh->size) || g->start < fl->fl_start || g->end > fl->fl_end)
                continue;
            if (g->in_flight) {
                g->forgotten = true;  // its reclaimer frees it
                continue;
            }
            free_granted(g);
        }
    }
    mutex_unlock(&granted_mutex);
}

// A request blocked on the server, until its GRANTED callback.
struct nlm_client_block {
    list_link link;
    nlm_host* host;
    const nlm_lock_desc* lock;
    bool granted;
    bool regrace;  // its server's reclaim ended: ask again at once
};

struct clnt_args {
    nlm_call_args a;
    char oh[74];  // "%u@%s": an id and a node name of up to 64 bytes
};

xdr_word* put_lock(xdr_word* p, const nlm_lock_desc* l, bool v4) {
    p = xdr_encode_opaque(p, l->caller, l->len);
    p = xdr_encode_opaque(p, l->fh.data, v4 ? l->fh.size : 32);
    p = xdr_encode_opaque(p, l->oh, l->oh_len);
    *p++ = cpu_to_be32(l->svid);
    return encode_range(p, &l->fl, v4);
}

u32 lock_bytes(const nlm_lock_desc* l, bool v4) {
    return 4 + XDR_QUADLEN(l->len) * 4 + 4 + XDR_QUADLEN(v4 ? l->fh.size : 32) * 4 + 4 + XDR_QUADLEN(l->oh_len) * 4 +
           4 + (v4 ? 16 : 8);
}

u32 cookie_bytes(const nlm_cookie_buf* c) { return 4 + XDR_QUADLEN(c->len) * 4; }

bool v4_of(rpc_rqst* req) { return req->task->client->version_number == 4; }

void enc_test(rpc_rqst* req, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const nlm_call_args*>(obj);
    bool v4 = v4_of(req);
    xdr_word* p = xdr_reserve_space(xdr, cookie_bytes(&a->cookie) + 4 + lock_bytes(&a->lock, v4));
    if (!p) return;
    p = xdr_encode_opaque(p, a->cookie.data, a->cookie.len);
    *p++ = a->lock.fl.fl_type == F_WRLCK ? xdr_one : xdr_zero;
    put_lock(p, &a->lock, v4);
}

void enc_lock(rpc_rqst* req, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const nlm_call_args*>(obj);
    bool v4 = v4_of(req);
    xdr_word* p = xdr_reserve_space(xdr, cookie_bytes(&a->cookie) + 8 + lock_bytes(&a->lock, v4) + 8);
    if (!p) return;
    p = xdr_encode_opaque(p, a->cookie.data, a->cookie.len);
    *p++ = cpu_to_be32(a->block);
    *p++ = a->lock.fl.fl_type == F_WRLCK ? xdr_one : xdr_zero;
    p = put_lock(p, &a->lock, v4);
    *p++ = cpu_to_be32(a->reclaim);
    *p = cpu_to_be32(a->state);
}

void enc_cancel(rpc_rqst* req, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const nlm_call_args*>(obj);
    bool v4 = v4_of(req);
    xdr_word* p = xdr_reserve_space(xdr, cookie_bytes(&a->cookie) + 8 + lock_bytes(&a->lock, v4));
    if (!p) return;
    p = xdr_encode_opaque(p, a->cookie.data, a->cookie.len);
    *p++ = cpu_to_be32(a->block);
    *p++ = a->lock.fl.fl_type == F_WRLCK ? xdr_one : xdr_zero;
    put_lock(p, &a->lock, v4);
}

void enc_unlock(rpc_rqst* req, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const nlm_call_args*>(obj);
    bool v4 = v4_of(req);
    xdr_word* p = xdr_reserve_space(xdr, cookie_bytes(&a->cookie) + lock_bytes(&a->lock, v4));
    if (!p) return;
    p = xdr_encode_opaque(p, a->cookie.data, a->cookie.len);
    put_lock(p, &a->lock, v4);
}

// cookie, status, and for a refused TEST the holder's lock.
int dec_res(rpc_rqst* req, xdr_stream* xdr, void* obj) {
    auto* r = static_cast<nlm_call_res*>(obj);
    u32 len;
    if (!xdr_stream_get_u32(xdr, &len) || len > NLM_MAXCOOKIELEN) return -EIO;
    if (len && !xdr_inline_decode(xdr, len)) return -EIO;
    u32 status;
    if (!xdr_stream_get_u32(xdr, &status)) return -EIO;
    // Versions 1 and 3 end at DENIED_GRACE_PERIOD; version 4 at FAILED.
    if (status > (v4_of(req) ? u32(NLM_FAILED) : u32(NLM_LCK_DENIED_GRACE_PERIOD))) return -EIO;
    r->status = cpu_to_be32(status);
    if (status != NLM_LCK_DENIED || !r->lock.caller) return 0;
    u32 excl, svid, ohlen;
    if (!xdr_stream_get_u32(xdr, &excl) || !xdr_stream_get_u32(xdr, &svid) || !xdr_stream_get_u32(xdr, &ohlen) ||
        ohlen > NLM_MAXSTRLEN || (ohlen && !xdr_inline_decode(xdr, ohlen)))
        return -EIO;
    r->lock.svid = svid;
    r->lock.fl.fl_type = excl ? F_WRLCK : F_RDLCK;
    r->lock.fl.fl_pid = svid;
    if (v4_of(req)) {
        xdr_word* p = xdr_inline_decode(xdr, 16);
        if (!p) return -EIO;
        u64 start, l;
        p = xdr_decode_hyper(p, &start);
        xdr_decode_hyper(p, &l);
        // A holder no lock could be is a reply that makes no sense.
        if (!nlm_set_range(&r->lock.fl, start, l)) return -EIO;
    } else {
        u32 start, l;
        if (!xdr_stream_get_u32(xdr, &start) || !xdr_stream_get_u32(xdr, &l)) return -EIO;
        if (!nlm_set_range32(&r->lock.fl, start, l)) return -EIO;
    }
    return 0;
}

}  // namespace

#define C(n, e, name) {n, e, dec_res, 600, 300, 0, 0, n, name}
rpc_proc_entry nlmclnt_procs[5] = {
    {},
    C(NLMPROC_TEST, enc_test, "TEST"),
    C(NLMPROC_LOCK, enc_lock, "LOCK"),
    C(NLMPROC_CANCEL, enc_cancel, "CANCEL"),
    C(NLMPROC_UNLOCK, enc_unlock, "UNLOCK"),
};
#undef C

namespace {

// Fills the call's lock from a local lock.
void setup_args(clnt_args* ca, nlm_host* host, const svc_fh_bytes* fh, file_lock* fl, const nlm_lockowner* o) {
    memset(ca, 0, sizeof(*ca));
    nlmclnt_next_cookie(&ca->a.cookie);
    nlm_lock_desc* l = &ca->a.lock;
    l->caller = init_uts_ns.nodename;
    l->len = static_cast<u32>(strlen(init_uts_ns.nodename));
    l->fh = *fh;
    l->svid = o->id;
    l->oh_len = static_cast<u32>(snprintf(ca->oh, sizeof ca->oh, "%u@%s", l->svid, init_uts_ns.nodename));
    if (l->oh_len >= sizeof ca->oh) l->oh_len = sizeof ca->oh - 1;
    l->oh = reinterpret_cast<const u8*>(ca->oh);
    locks_init_lock(&l->fl);
    l->fl.fl_type = fl->fl_type;
    l->fl.fl_start = fl->fl_start;
    l->fl.fl_end = fl->fl_end;
    ca->a.state = static_cast<u32>(nsm_local_state);
    (void)host;
}

// Sleeps on q until woken, a signal or t jiffies; -EINTR for a signal.
int nap(waitqueue_head* q, long t) {
    DEFINE_WAIT(w);
    if (!prepare_to_wait_event(q, &w, TASK_INTERRUPTIBLE)) schedule_timeout(t);
    finish_wait(q, &w);
    return signal_pending(current) ? -EINTR : 0;
}

// One synchronous call. A TEST or LOCK of a process waits, in 5 s steps,
// while its server's locks are being reclaimed (the server would refuse
// it, or grant what a reclaim is about to claim) and while the server
// answers that it is in its grace period; a reclaim goes through. Unlocks
// and cancels are not held off: a process must be able to let go of its
// locks and exit even behind a reclaim its server never answers.
int nlmclnt_call(nlm_host* host, u32 proc, clnt_args* ca, nlm_call_res* res) {
    const bool reclaim = ca->a.reclaim;
    const bool held_off = !reclaim && (proc == NLMPROC_TEST || proc == NLMPROC_LOCK);
    for (;;) {
        if (held_off && read_once(host->reclaiming)) {
            if (nap(&host->h_gracewait, 5 * HZ)) return -EINTR;
            continue;
        }
        rpc_clnt* clnt = nlm_bind_host(host);
        if (!clnt) return -ENOLCK;
        rpc_message msg = {&nlmclnt_procs[proc], &ca->a, res, nullptr};
        int status = rpc_call_sync(clnt, &msg, 0);
        if (status < 0) return nlm_call_error(host, status);
        if (res->status == nlm_status(NLM_LCK_DENIED_GRACE_PERIOD)) {
            if (reclaim) {
                pr_warn("lockd: spurious grace period reject?!\n");
                return -ENOLCK;
            }
            if (held_off) {
                if (nap(&host->h_gracewait, 5 * HZ)) return -EINTR;
                continue;
            }
        } else if (held_off) {
            // The grace period is over: those waiting for it go now.
            wake_up_all(&host->h_gracewait);
        }
        return 0;
    }
}

// The local record of what the server granted or released: a flock lock
// stays one, so that close releases it as such.
int do_vfs_lock(file* filp, file_lock* fl) {
    if (fl->fl_flags & FL_FLOCK) return flock_lock_file_wait(filp, fl);
    fl->fl_flags |= FL_POSIX;
    return posix_lock_file_wait(filp, fl);
}

// An UNLOCK outlives the wait of the process that sends it: its task asks
// again until the server has heard it (a new binding after a connection
// failure, 5 s later when the server is in its grace period), so that a
// server never keeps a lock that this box let go of. The call holds a
// reference on its host; the host's end kills the task.
struct nlm_unlock_call {
    clnt_args ca;
    nlm_call_res res;
    nlm_host* host;
    u32 retries;  // a CANCEL's
};

void nlmclnt_unlock_callback(rpc_task* task, void* data) {
    auto* c = static_cast<nlm_unlock_call*>(data);
    if (task->flags & TF_KILLED) return;
    if (task->status < 0) {
        if (task->status == -EACCES || task->status == -EIO) return;
        nlm_rebind_host(c->host);
        rpc_restart_call(task);
        return;
    }
    if (c->res.status == nlm_status(NLM_LCK_DENIED_GRACE_PERIOD)) {
        rpc_delay(task, 5 * HZ);
        rpc_restart_call(task);
        return;
    }
    if (c->res.status != nlm_status(NLM_LCK_GRANTED))
        pr_warn("lockd: unexpected unlock status: %d\n", static_cast<int>(be32_to_cpu(c->res.status)));
}

void nlmclnt_rpc_release(void* data) {
    auto* c = static_cast<nlm_unlock_call*>(data);
    atomic_dec(&c->host->count);
    kfree(c);
}

constexpr rpc_call_ops nlmclnt_unlock_ops = {nullptr, nlmclnt_unlock_callback, nullptr, nlmclnt_rpc_release};

// A CANCEL of an interrupted blocking lock goes out from the RPC layer's
// threads, whatever signal the process has: it is asked again up to three
// times, 30 s apart, when it fails or the server has no room for it.
void nlmclnt_cancel_callback(rpc_task* task, void* data) {
    auto* c = static_cast<nlm_unlock_call*>(data);
    if (task->flags & TF_KILLED) return;
    if (task->status < 0 || c->res.status == nlm_status(NLM_LCK_DENIED_NOLOCKS)) {
        if (c->retries++ >= 3) return;
        nlm_rebind_host(c->host);
        rpc_restart_call(task);
        rpc_delay(task, 30 * HZ);
        return;
    }
    if (c->res.status != nlm_status(NLM_LCK_GRANTED) && c->res.status != nlm_status(NLM_LCK_DENIED) &&
        c->res.status != nlm_status(NLM_LCK_DENIED_GRACE_PERIOD))
        pr_notice("lockd: weird return %d for CANCEL call\n", static_cast<int>(be32_to_cpu(c->res.status)));
}

constexpr rpc_call_ops nlmclnt_cancel_ops = {nullptr, nlmclnt_cancel_callback, nullptr, nlmclnt_rpc_release};

// Sends procedure proc for ca's lock as a task with ops and waits for it:
// the task status (negative) or 0 with the server's answer in *status.
int nlmclnt_send_async(nlm_host* host, const clnt_args* ca, u32 proc, const rpc_call_ops* ops, u32* status) {
    auto* c = static_cast<nlm_unlock_call*>(kzalloc(sizeof(nlm_unlock_call), GFP_KERNEL));
    if (!c) return -ENOMEM;
    c->ca = *ca;
    c->ca.a.lock.oh = reinterpret_cast<const u8*>(c->ca.oh);
    c->host = host;
    atomic_inc(&host->count);
    rpc_clnt* clnt = nlm_bind_host(host);
    if (!clnt) {
        nlmclnt_rpc_release(c);
        return -ENOLCK;
    }
    rpc_message msg = {&nlmclnt_procs[proc], &c->ca.a, &c->res, nullptr};
    rpc_task_params p = {};
    p.client = clnt;
    p.message = &msg;
    p.call_ops = ops;
    p.call_data = c;
    p.flags = TF_ASYNC;
    rpc_task* task = rpc_run_task(&p);
    if (IS_ERR(task)) return static_cast<int>(PTR_ERR(task));
    int err = rpc_wait_for_completion_task(task);
    if (!err) err = task->status;
    if (!err) *status = c->res.status;
    rpc_put_task(task);
    return err;
}

int nlmclnt_send_unlock(nlm_host* host, const clnt_args* ca, u32* status) {
    return nlmclnt_send_async(host, ca, NLMPROC_UNLOCK, &nlmclnt_unlock_ops, status);
}

int nlmclnt_test(nlm_host* host, const svc_fh_bytes* fh, file_lock* fl, nlm_lockowner* o) {
    clnt_args ca;
    setup_args(&ca, host, fh, fl, o);
    nlm_call_res res = {};
    res.lock.caller = "";
    int err = nlmclnt_call(host, NLMPROC_TEST, &ca, &res);
    if (err) return err;
    if (res.status == nlm_status(NLM_LCK_GRANTED)) {
        fl->fl_type = F_UNLCK;
        return 0;
    }
    if (res.status != nlm_status(NLM_LCK_DENIED)) return nlm_stat_to_errno(res.status);
    fl->fl_start = res.lock.fl.fl_start;
    fl->fl_end = res.lock.fl.fl_end;
    fl->fl_type = res.lock.fl.fl_type;
    fl->fl_pid = 0;
    return 0;
}

int nlmclnt_lock(nlm_host* host, const svc_fh_bytes* fh, file* filp, file_lock* fl, bool wait, nlm_lockowner* o) {
    // The server's restart must reach this box: its status monitor watches it.
    if (nsm_monitor(host) < 0) return -ENOLCK;
    {
        // What this box's own table refuses (a lock of another process
        // here) is refused, or waited for, before the server is asked.
        const unsigned flags = fl->fl_flags;
        fl->fl_flags |= FL_ACCESS;
        const int err = do_vfs_lock(filp, fl);
        fl->fl_flags = flags;
        if (err < 0) return err;
    }
    clnt_args ca;
    setup_args(&ca, host, fh, fl, o);
    ca.a.block = wait;
    nlm_client_block w = {};
    w.host = host;
    w.lock = &ca.a.lock;
    if (wait) {
        spin_lock(&nlm_blocked_lock);
        list_add(&w.link, &nlm_blocked);
        spin_unlock(&nlm_blocked_lock);
    }
    int err;
    for (;;) {
        // A restart of the server after this grant's request went out
        // means its reclaimer did not see the grant: the lock is asked for
        // again rather than entered as held.
        const u32 seen = read_once(host->nsm_state);
        nlm_call_res res = {};
        err = nlmclnt_call(host, NLMPROC_LOCK, &ca, &res);
        if (err == -EINTR) err = -ERESTARTSYS;
        if (err) break;
        if (res.status == nlm_status(NLM_LCK_BLOCKED) && wait) {
            // The server calls back when the lock is ours, and the end of
            // its reclaim wakes us too; ask again then, or every 30 s in
            // case the callback was lost.
            DEFINE_WAIT(wq);
            if (!prepare_to_wait_event(&waiter_queue, &wq, TASK_INTERRUPTIBLE) && !read_once(w.granted) &&
                !read_once(w.regrace))
                schedule_timeout(30 * HZ);
            finish_wait(&waiter_queue, &wq);
            write_once(w.regrace, false);
            if (!read_once(w.granted) && signal_pending(current)) {
                // A CANCEL the server did not take (or that could not be
                // sent) leaves a grant possible: an UNLOCK follows it.
                u32 cst;
                if (nlmclnt_send_async(host, &ca, NLMPROC_CANCEL, &nlmclnt_cancel_ops, &cst) ||
                    cst == nlm_status(NLM_LCK_DENIED)) {
                    u32 ust;
                    ignore_result(nlmclnt_send_unlock(host, &ca, &ust));
                }
                err = -ERESTARTSYS;
                break;
            }
            continue;
        }
        // A lock that would wait, denied outright: the server will not
        // call back, so waiting would be for ever.
        err = res.status == nlm_status(NLM_LCK_DENIED) && wait ? -ENOLCK : nlm_stat_to_errno(res.status);
        if (err) break;
        // A reclaim that started since holds h_rwsem for as long as its
        // server takes to answer it, which may be for ever: a kill ends
        // the wait, and the server hears that the grant is let go.
        if (down_read_killable(&host->h_rwsem)) {
            u32 ustatus;
            ignore_result(nlmclnt_send_unlock(host, &ca, &ustatus));
            err = -ERESTARTSYS;
            break;
        }
        if (read_once(host->nsm_state) != seen) {
            up_read(&host->h_rwsem);
            continue;
        }
        err = do_vfs_lock(filp, fl);
        if (!err) {
            remember_granted(host, fh, fl, o);
        } else {
            // The server holds a lock this box cannot record: give it back
            // rather than leave it held for ever.
            pr_warn("%s: VFS is out of sync with lock manager!\n", "nlmclnt_lock");
            u32 ustatus;
            ignore_result(nlmclnt_send_unlock(host, &ca, &ustatus));
        }
        up_read(&host->h_rwsem);
        break;
    }
    if (wait) {
        spin_lock(&nlm_blocked_lock);
        list_del(&w.link);
        spin_unlock(&nlm_blocked_lock);
    }
    return err;
}

int nlmclnt_unlock(nlm_host* host, const svc_fh_bytes* fh, file* filp, file_lock* fl, nlm_lockowner* o) {
    // Nothing held here in the range: the server holds nothing of it for
    // us either, and is not asked.
    const unsigned flags = fl->fl_flags;
    fl->fl_flags |= FL_EXISTS;
    int err = do_vfs_lock(filp, fl);
    fl->fl_flags = flags;
    if (err == -ENOENT) return 0;
    if (err) return err;
    forget_granted(host, fh, fl);
    clnt_args ca;
    setup_args(&ca, host, fh, fl, o);
    u32 status;
    err = nlmclnt_send_unlock(host, &ca, &status);
    if (err) return err;
    if (status == nlm_status(NLM_LCK_GRANTED)) return 0;
    if (status != nlm_status(NLM_LCK_DENIED_NOLOCKS))
        printk(KERN_DEFAULT "lockd: unexpected unlock status: %d\n", static_cast<int>(be32_to_cpu(status)));
    return -ENOLCK;
}

// The end of a host's reclaim, or of one that never started: lock
// requests held off go ahead, and those blocked on the server ask again at
// once (their server forgot them).
void reclaim_done(nlm_host* host) {
    wake_up_all(&host->h_gracewait);
    spin_lock(&nlm_blocked_lock);
    nlm_client_block* w;
    list_for_each_entry(w, &nlm_blocked, link) {
        if (w->host == host) write_once(w->regrace, true);
    }
    spin_unlock(&nlm_blocked_lock);
    wake_up_all(&waiter_queue);
}

// Claims again, in the restarted server's grace period, what it had
// granted. The calls go out without granted_mutex held: a server that
// never answers a reclaim must not stop every lock and unlock of the box
// (nor the exits that release locks) behind it. Lock requests to this
// server wait meanwhile (h_rwsem, and the reclaiming mark in nlmclnt_call()).
int reclaimer(void* data) {
    auto* host = static_cast<nlm_host*>(data);
    auto* ca = static_cast<clnt_args*>(kmalloc(sizeof(clnt_args), GFP_KERNEL));
    if (!ca) {
        pr_err("lockd: reclaimer unable to alloc memory. Locks for %s won't be reclaimed!\n", host->name);
        mutex_lock(&nlm_host_mutex);
        host->reclaiming = false;
        mutex_unlock(&nlm_host_mutex);
        reclaim_done(host);
        atomic_dec(&host->count);
        return 0;
    }
    // A SIGKILL gives the remaining locks up (they are dropped unclaimed).
    allow_signal(SIGKILL);
    auto abandoned = [host] { return read_once(host->dying) || signal_pending(current); };
    int n = 0, ok = 0;
    down_write(&host->h_rwsem);
    mutex_lock(&granted_mutex);
restart:
    // A server that restarts again meanwhile has lost what was claimed
    // so far: everything is claimed again.
    u32 seen = read_once(host->nsm_state);
    // The restarted lock manager may listen on another port: ask the
    // server's port mapper again before the first reclaim.
    host->nextrebind = jiffies;
    nlm_rebind_host(host);
    nlm_granted *g, *tmp;
    list_for_each_entry_safe(g, tmp, &nlm_granted_locks, link) {
        if (g->host == host) list_move_tail(&g->link, &nlm_reclaim_locks);
    }
    for (;;) {
        nlm_granted* next = nullptr;
        list_for_each_entry(g, &nlm_reclaim_locks, link) {
            if (g->host == host) {
                next = g;
                break;
            }
        }
        if (!next) break;
        g = next;
        if (abandoned()) {
            free_granted(g);
            continue;
        }
        g->in_flight = true;
        mutex_unlock(&granted_mutex);
        file_lock fl;
        locks_init_lock(&fl);
        fl.fl_owner = g->owner->owner;
        fl.fl_type = g->type;
        fl.fl_start = g->start;
        fl.fl_end = g->end;
        setup_args(ca, host, &g->fh, &fl, g->owner);
        ca->a.reclaim = 1;
        nlm_call_res res = {};
        n++;
        const int err = nlmclnt_call(host, NLMPROC_LOCK, ca, &res);
        const bool got = !err && res.status == nlm_status(NLM_LCK_GRANTED);
        ok += got;
        if (!got && !abandoned())
            pr_warn("lockd: failed to reclaim lock for pid %d (errno %d, status %d)\n", static_cast<int>(g->pid), err,
                    static_cast<int>(be32_to_cpu(res.status)));
        mutex_lock(&granted_mutex);
        g->in_flight = false;
        // Unlocked while its reclaim was on the wire: the server, which
        // took the unlock before the reclaim, must not keep it.
        if (got && g->forgotten) {
            mutex_unlock(&granted_mutex);
            ca->a.reclaim = 0;
            u32 ustatus;
            ignore_result(nlmclnt_send_unlock(host, ca, &ustatus));
            mutex_lock(&granted_mutex);
        }
        // One the server did not take again is not claimed after later
        // restarts either; one unlocked meanwhile is gone.
        if (got && !g->forgotten) {
            list_move_tail(&g->link, &nlm_granted_locks);
        } else {
            free_granted(g);
        }
        if (read_once(host->nsm_state) != seen && !abandoned()) goto restart;
    }
    // A notice that came after the last check finds the host still
    // reclaiming and starts no reclaimer: it is seen here.
    mutex_lock(&nlm_host_mutex);
    bool again = host->nsm_state != seen && !abandoned();
    if (!again) host->reclaiming = false;
    mutex_unlock(&nlm_host_mutex);
    if (again) goto restart;
    mutex_unlock(&granted_mutex);
    up_write(&host->h_rwsem);
    reclaim_done(host);
    pr_info("lockd: reclaimed %d of %d locks on %s\n", ok, n, host->name);
    kfree(ca);
    atomic_dec(&host->count);
    return 0;
}

// Starts claiming a host's locks again, unless that is under way; the
// caller holds nlm_host_mutex.
void nlmclnt_recovery(nlm_host* h) {
    if (h->reclaiming) return;
    h->reclaiming = true;
    atomic_inc(&h->count);
    task_struct* t = kthread_run(reclaimer, h, "%s-reclaim", h->name);
    if (IS_ERR(t)) {
        pr_err("lockd: unable to spawn reclaimer thread. Locks for %s won't be reclaimed! (%ld)\n", h->name,
               PTR_ERR(t));
        h->reclaiming = false;
        reclaim_done(h);
        atomic_dec(&h->count);
    }
}

}  // namespace

// A server this box locks on restarted: its locks are claimed again.
void nlmclnt_rebooted(nsm_handle* nsm, u32 state) {
    mutex_lock(&nlm_host_mutex);
    nlm_host* h;
    list_for_each_entry(h, &nlm_client_hosts, hash_link) {
        if (h->nsm != nsm || h->nsm_state == state) continue;
        h->nsm_state = state;
        // A reclaimer running sees the new state and starts over.
        nlmclnt_recovery(h);
    }
    mutex_unlock(&nlm_host_mutex);
}

// The server's GRANTED callback for a request of this box.
u32 nlmclnt_grant(const sockaddr* addr, const nlm_lock_desc* lock) {
    u32 res = nlm_status(NLM_LCK_DENIED);
    spin_lock(&nlm_blocked_lock);
    nlm_client_block* w;
    list_for_each_entry(w, &nlm_blocked, link) {
        const nlm_lock_desc* l = w->lock;
        if (l->svid != lock->svid || l->fl.fl_start != lock->fl.fl_start || l->fl.fl_end != lock->fl.fl_end ||
            l->fh.size != lock->fh.size || memcmp(l->fh.data, lock->fh.data, l->fh.size) ||
            !nlm_same_addr(svc_sa(&w->host->addr), addr))
            continue;
        write_once(w->granted, true);
        res = nlm_status(NLM_LCK_GRANTED);
    }
    spin_unlock(&nlm_blocked_lock);
    wake_up_all(&waiter_queue);
    return res;
}

}  // namespace lockd


extern "C" ::nlm_host* nlmclnt_init(const sockaddr* addr, size_t addrlen, int proto, u32 nfs_version,
                                  const char* hostname) {
    using namespace lockd;
    if (lockd_up(&init_net)) return nullptr;
    mutex_lock(&nlm_host_mutex);
    if (!owner_cachep) owner_cachep = kmem_cache_create("nlm_lockowner", sizeof(nlm_lockowner), 0, 0, nullptr);
    if (!client_host_cachep)
        client_host_cachep = kmem_cache_create("nlm_client_host", sizeof(lockd::nlm_host), 0, 0, nullptr);
    mutex_unlock(&nlm_host_mutex);
    auto* host = owner_cachep && client_host_cachep
                     ? static_cast<lockd::nlm_host*>(kmem_cache_zalloc(client_host_cachep, GFP_KERNEL))
                     : nullptr;
    if (host) host->nsm = nsm_get_handle(addr, addrlen, hostname, hostname ? strlen(hostname) : 0);
    if (!host || !host->nsm) {
        if (host) kmem_cache_free(client_host_cachep, host);
        lockd_down(&init_net);
        return nullptr;
    }
    memcpy(&host->addr, addr, addrlen < sizeof(host->addr) ? addrlen : sizeof(host->addr));
    reinterpret_cast<sockaddr_in*>(&host->addr)->sin_port = 0;
    host->addrlen = addrlen;
    host->name = host->nsm->name;
    host->version = nfs_version == 2 ? 1 : 4;
    host->proto = static_cast<u16>(proto);
    mutex_init(&host->h_mutex);
    init_rwsem(&host->h_rwsem);
    init_waitqueue_head(&host->h_gracewait);
    atomic_set(&host->count, 1);
    mutex_lock(&nlm_host_mutex);
    list_add(&host->hash_link, &nlm_client_hosts);
    mutex_unlock(&nlm_host_mutex);
    return reinterpret_cast<::nlm_host*>(host);
}
EXPORT_SYMBOL(nlmclnt_init);

extern "C" void nlmclnt_done(::nlm_host* h) {
    using namespace lockd;
    auto* host = reinterpret_cast<lockd::nlm_host*>(h);
    if (!host) return;
    mutex_lock(&nlm_host_mutex);
    list_del(&host->hash_link);
    mutex_unlock(&nlm_host_mutex);
    // A reclaimer still running (its server not answering) is stopped and
    // waited for: it uses the host and its client.
    write_once(host->dying, true);
    while (atomic_read(&host->count) > 1) {
        mutex_lock(&host->h_mutex);
        if (host->rpcclnt) rpc_killall_tasks(host->rpcclnt);
        mutex_unlock(&host->h_mutex);
        msleep(20);
    }
    if (host->rpcclnt) rpc_shutdown_client(host->rpcclnt);
    // The status daemon stops watching the server once no host uses it.
    mutex_lock(&nlm_host_mutex);
    nsm_unmonitor(host);
    nsm_release(host->nsm);
    mutex_unlock(&nlm_host_mutex);
    kmem_cache_free(client_host_cachep, host);
    lockd_down(&init_net);
}
EXPORT_SYMBOL(nlmclnt_done);

extern "C" int nlmclnt_proc(::nlm_host* h, const u8* fh, u32 fhlen, file* filp, int cmd, file_lock* fl) {
    using namespace lockd;
    auto* host = reinterpret_cast<lockd::nlm_host*>(h);
    svc_fh_bytes f = {};
    f.size = static_cast<u16>(fhlen > sizeof f.data ? sizeof f.data : fhlen);
    memcpy(f.data, fh, f.size);
    nlm_lockowner* o = get_owner(fl->fl_owner);
    if (!o) return -ENOMEM;
    int err;
    if (cmd == F_GETLK_CMD || cmd == F_GETLK64_CMD)
        err = nlmclnt_test(host, &f, fl, o);
    else if (fl->fl_type == F_UNLCK)
        err = nlmclnt_unlock(host, &f, filp, fl, o);
    else
        err = nlmclnt_lock(host, &f, filp, fl, fl->fl_flags & FL_SLEEP, o);
    put_owner(o);
    return err;
}
EXPORT_SYMBOL(nlmclnt_proc);
