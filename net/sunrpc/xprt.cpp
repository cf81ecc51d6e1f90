// The transport core under every kind of client transport: the class
// registry, request slots, the send lock with its congestion window, XIDs
// and reply matching, transmission, retransmission time-outs, connecting,
// closing and idle close.
#include <asm/barrier.h>
#include <asm/bitops.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/kmod.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/timekeeping.h>

namespace {

// Guards xprt_list in registration, removal and both lookups. It is dropped before a module is
// loaded or a class's setup runs.
constinit spinlock xprt_list_lock;
constinit LIST_HEAD(xprt_list);

constexpr unsigned long RPC_DEFAULT_TIMEOUT = 5000;  // a policy that comes out as 0

rpc_transport* task_xprt(rpc_task* task) { return task->rqst ? task->rqst->transport : nullptr; }

rpc_transport* client_xprt(rpc_clnt* clnt) {
    rcu_read_lock();
    rpc_transport* x = rcu_dereference(clnt->transport);
    rcu_read_unlock();
    return x;
}

// TS_LOCKED is the send lock and sender names its holder, so the owner is cleared before the bit.
// If a close is wanted, the bit stays set and the lock passes, still held, to the cleanup work, so
// no sender can get in before the close.
void xprt_clear_locked(rpc_transport* xprt) {
    xprt->sender = nullptr;
    if (!test_bit(TS_CLOSE_WAIT, &xprt->state_bits)) {
        smp_mb__before_atomic();
        clear_bit(TS_LOCKED, &xprt->state_bits);
        smp_mb__after_atomic();
    } else {
        queue_work(rpciod_workqueue, &xprt->cleanup_work);
    }
}

// Gives -1 to a task without a slot, 0 to a request that has never been granted the send lock and
// 1 to one that has, so repeats queue apart from first sends.
int sending_priority(rpc_task* task) {
    rpc_rqst* req = task->rqst;
    if (!req) return -1;
    return req->transmissions ? 1 : 0;
}

void wait_for_lock(rpc_transport* xprt, rpc_task* task) {
    task->sleep_timeout = 0;
    task->status = -EAGAIN;
    rpc_sleep_on_priority(&xprt->sending_queue, task, nullptr, sending_priority(task));
}

// Runs while a waiter is being woken, with TS_LOCKED already set by the waker. The task therefore
// wakes up owning the lock, and nobody can take it in between. The grant counts as a transmission,
// as it does in xprt_reserve_xprt.
bool __xprt_lock_write_func(rpc_task* task, void* data) {
    auto* xprt = static_cast<rpc_transport*>(data);
    xprt->sender = task;
    if (task->rqst) task->rqst->transmissions++;
    return true;
}

// Takes the lock on behalf of the next waiter before looking for one. If the queue is empty the
// lock is given back, and if someone else already holds it, their release will do this work.
void lock_write_next(rpc_transport* xprt) {
    if (test_and_set_bit(TS_LOCKED, &xprt->state_bits)) return;
    if (rpc_wake_up_first(&xprt->sending_queue, __xprt_lock_write_func, xprt)) return;
    xprt_clear_locked(xprt);
}

// Charges one RPC_CWNDSCALE unit to the window, once per request however often it is called. The
// test comes before the charge, so with a window of 1.5 units and 1 in use the request is admitted
// and use rises to 2. A refusal changes nothing.
bool get_cong(rpc_transport* xprt, rpc_task* task) {
    rpc_rqst* req = task->rqst;
    if (req->cong_held) return true;
    if (xprt->cong_used >= xprt->cong_window) return false;
    req->cong_held = 1;
    xprt->cong_used += RPC_CWNDSCALE;
    return true;
}

void put_cong(rpc_transport* xprt, rpc_rqst* req) {
    if (!req->cong_held) return;
    req->cong_held = 0;
    xprt->cong_used -= RPC_CWNDSCALE;
}

// A refusal here makes the wake-up fail, so __xprt_lock_write_next_cong frees the lock and the
// waiter stays queued until window space returns. Tasks without a slot need no share of the
// window.
bool __xprt_lock_write_cong_func(rpc_task* task, void* data) {
    auto* xprt = static_cast<rpc_transport*>(data);
    if (!task->rqst || get_cong(xprt, task)) return __xprt_lock_write_func(task, data);
    return false;
}

void __xprt_lock_write_next_cong(rpc_transport* xprt) {
    if (test_and_set_bit(TS_LOCKED, &xprt->state_bits)) return;
    if (xprt->cong_used < xprt->cong_window &&
        rpc_wake_up_first(&xprt->sending_queue, __xprt_lock_write_cong_func, xprt))
        return;
    xprt_clear_locked(xprt);
}

// The span of `retry_count` minor time-outs from `t`.
unsigned long major_span(const rpc_retrans_policy* to, unsigned long t) {
    // With t = 1000 and retry_count = 3, doubling gives 8000, while an increment of 500 gives 1000
    // + 1500 = 2500. A result above max_timeout, or a zero such as a shift that pushed every bit
    // out, becomes max_timeout.
    if (to->exponential)
        t <<= to->retry_count;
    else
        t += to->increment * to->retry_count;
    return t > to->max_timeout || t == 0 ? to->max_timeout : t;
}

void xprt_reset_majortimeo(rpc_rqst* req) {
    if (!req->task->client) return;  // backchannel replies have no client
    req->major_deadline = jiffies + major_span(req->task->client->timeout, req->cur_timeout);
}

// The timer runs from the last release rather than from now, and stays unarmed while replies are
// awaited or when idle_limit is 0, which turns idle close off.
void arm_idle_timer(rpc_transport* xprt) {
    if (list_empty(&xprt->reply_waiters) && xprt->idle_limit)
        mod_timer(&xprt->idle_timer, xprt->last_release + xprt->idle_limit);
}

// Runs with TS_LOCKED already held and sender null, which is why releasing with a null task
// matches. TS_CLOSE_WAIT must be cleared before the release, otherwise xprt_clear_locked would see
// it and queue this work again.
void xprt_autoclose(work_item* work) {
    rpc_transport* xprt = container_of(work, rpc_transport, cleanup_work);
    xprt->ops->close(xprt);
    clear_bit(TS_CLOSE_WAIT, &xprt->state_bits);
    spin_bh_guard g(&xprt->state_lock);
    xprt->ops->release_xprt(xprt, nullptr);
}

// Taking TS_LOCKED here without setting sender hands the lock to xprt_autoclose. If the lock is
// busy or a reply is awaited the transport is not idle, and the next xprt_release can arm the
// timer again.
void xprt_init_autodisconnect(unsigned long data) {
    auto* xprt = reinterpret_cast<rpc_transport*>(data);
    spin_guard g(&xprt->state_lock);
    if (!list_empty(&xprt->reply_waiters)) return;
    if (test_and_set_bit(TS_LOCKED, &xprt->state_bits)) return;
    queue_work(rpciod_workqueue, &xprt->cleanup_work);
}

// slot_count covers all slots in existence, both free and in use. With a floor of 2, a release at
// count 3 frees the memory and drops the count to 2, and a release at 2 keeps the slot on the free
// list.
void free_slot(rpc_transport* xprt, rpc_rqst* req) {
    spin_lock(&xprt->slot_lock);
    if (static_cast<u32>(atomic_read(&xprt->slot_count)) > xprt->slot_floor) {
        atomic_dec(&xprt->slot_count);
        kfree(req);
    } else {
        // A recycled slot must look like a freshly zeroed one, because xprt_alloc_slot doesn't
        // reset fields such as transmissions, reply_len, retries and cong_held.
        memset(req, 0, sizeof(*req));
        list_add(&req->slot_link, &xprt->free_slots);
    }
    spin_unlock(&xprt->slot_lock);
    // TS_CONGESTED is dropped only when nobody was waiting. While it stays set, newcomers in
    // xprt_reserve queue up behind the tasks already in the backlog.
    if (!rpc_wake_up_next(&xprt->backlog_queue)) clear_bit(TS_CONGESTED, &xprt->state_bits);
}

// Called when a sleep on pending_queue ends. A reply may have arrived just as the time-out fired,
// and a nonzero reply_len then turns the time-out into success. Otherwise -ETIMEDOUT stands and
// the transport's own hook, if it has one, can react, for instance by shrinking the window.
void xprt_timer(rpc_task* task) {
    rpc_rqst* req = task->rqst;
    rpc_transport* xprt = req->transport;
    if (task->status != -ETIMEDOUT) return;
    spin_bh_guard g(&xprt->state_lock);
    if (!req->reply_len) {
        if (xprt->ops->timer) xprt->ops->timer(xprt, task);
    } else {
        task->status = 0;
    }
}

// Errors that callers can tell apart pass through unchanged, and anything unexpected is folded
// into -EIO. Connect time is added up only for successful attempts.
void xprt_connect_status(rpc_task* task) {
    rpc_transport* xprt = task_xprt(task);
    switch (task->status) {
    case 0:
        xprt->stats.connects++;
        xprt->stats.connect_ticks += jiffies - xprt->stats.connect_started;
        break;
    case -ECONNREFUSED:
    case -ECONNRESET:
    case -ECONNABORTED:
    case -ENETUNREACH:
    case -EHOSTUNREACH:
    case -EPIPE:
    case -EAGAIN:
    case -ETIMEDOUT:
        break;
    default:
        task->status = -EIO;
    }
}

// The timer goes first because its handler can queue the cleanup work, which is cancelled
// afterwards. The transport's destroy hook comes last, and nothing touches xprt after it.
// server_name may still be null here, which kfree accepts.
void xprt_destroy(rpc_transport* xprt) {
    del_timer_sync(&xprt->idle_timer);
    rpc_destroy_wait_queue(&xprt->binding_queue);
    rpc_destroy_wait_queue(&xprt->pending_queue);
    rpc_destroy_wait_queue(&xprt->sending_queue);
    rpc_destroy_wait_queue(&xprt->backlog_queue);
    cancel_work_sync(&xprt->cleanup_work);
    kfree(xprt->server_name);
    xprt->server_name = nullptr;
    xprt->ops->destroy(xprt);
}

}  // namespace

extern "C" {

// Classes are unique by ident, not by name. The class object is linked in place, so it must stay
// alive until it is unregistered.
int xprt_register_transport(xprt_class* cls) {
    spin_guard g(&xprt_list_lock);
    xprt_class* t;
    list_for_each_entry(t, &xprt_list, link)
        if (t->ident == cls->ident) return -EEXIST;
    list_add_tail(&cls->link, &xprt_list);
    pr_info("RPC: Registered %s transport module.\n", cls->name);
    return 0;
}
EXPORT_SYMBOL(xprt_register_transport);

int xprt_unregister_transport(xprt_class* cls) {
    spin_guard g(&xprt_list_lock);
    xprt_class* t;
    list_for_each_entry(t, &xprt_list, link) {
        if (t == cls) {
            pr_info("RPC: Unregistered %s transport module.\n", cls->name);
            list_del_init(&cls->link);
            return 0;
        }
    }
    return -ENOENT;
}
EXPORT_SYMBOL(xprt_unregister_transport);

// The inner block drops the spinlock before request_module, which can sleep, and a module that
// registers itself while loading needs the same lock. The name is appended to a prefix, so "tcp"
// asks for "xprttcp".
int xprt_load_transport(const char* name) {
    {
        spin_guard g(&xprt_list_lock);
        xprt_class* t;
        list_for_each_entry(t, &xprt_list, link)
            if (!strcmp(t->name, name)) return 0;
    }
    return request_module("xprt%s", name);
}
EXPORT_SYMBOL(xprt_load_transport);

// size may exceed sizeof(rpc_transport), so a transport can embed this struct at the start of its
// own. The caller owns the first reference. Lists are set up before the slots are allocated, so
// that xprt_free can undo a partial allocation.
rpc_transport* xprt_alloc(net* ns, size_t size, unsigned prealloc, unsigned max) {
    auto* xprt = static_cast<rpc_transport*>(kzalloc(size, GFP_KERNEL));
    if (!xprt) return nullptr;
    atomic_set(&xprt->ref_count, 1);
    INIT_LIST_HEAD(&xprt->free_slots);
    INIT_LIST_HEAD(&xprt->bc_free_list);
    INIT_LIST_HEAD(&xprt->reply_waiters);
    spin_lock_init(&xprt->state_lock);
    spin_lock_init(&xprt->slot_lock);
    spin_lock_init(&xprt->bc_lock);
    // The window starts at one unit, so a congestion-controlled transport begins with one request
    // in flight and earns more through xprt_adjust_cwnd.
    xprt->cong_window = RPC_CWNDSCALE;
    xprt->last_release = jiffies;
    rpc_init_wait_queue(&xprt->binding_queue, "xprt_binding");
    rpc_init_wait_queue(&xprt->pending_queue, "xprt_pending");
    rpc_init_priority_wait_queue(&xprt->sending_queue, "xprt_sending");
    rpc_init_priority_wait_queue(&xprt->backlog_queue, "xprt_backlog");
    // A random start makes it unlikely that a late reply to an earlier transport's call matches a
    // new XID.
    xprt->next_xid = prandom_u32();
    xprt->net_ns = ns;
    for (unsigned i = 0; i < prealloc; i++) {
        auto* req = static_cast<rpc_rqst*>(kzalloc(sizeof(rpc_rqst), GFP_KERNEL));
        if (!req) {
            xprt_free(xprt);
            return nullptr;
        }
        list_add(&req->slot_link, &xprt->free_slots);
    }
    xprt->slot_floor = prealloc;
    atomic_set(&xprt->slot_count, static_cast<int>(prealloc));
    // The limit never falls below the preallocated count: 16 preallocated with a max of 8 gives
    // 16.
    xprt->slot_limit = max > prealloc ? max : prealloc;
    return xprt;
}
EXPORT_SYMBOL(xprt_alloc);

// Frees only the slots on the free list, so slots still held by tasks must have been released
// before this.
void xprt_free(rpc_transport* xprt) {
    while (!list_empty(&xprt->free_slots)) {
        rpc_rqst* req = list_first_entry(&xprt->free_slots, rpc_rqst, slot_link);
        list_del(&req->slot_link);
        kfree(req);
    }
    kfree(xprt);
}
EXPORT_SYMBOL(xprt_free);

// A count that has already reached zero means destruction has begun, so the caller gets null
// instead of a dying transport.
rpc_transport* xprt_get(rpc_transport* xprt) {
    return xprt && atomic_inc_not_zero(&xprt->ref_count) ? xprt : nullptr;
}
EXPORT_SYMBOL(xprt_get);

void xprt_put(rpc_transport* xprt) {
    if (xprt && atomic_dec_and_test(&xprt->ref_count)) xprt_destroy(xprt);
}
EXPORT_SYMBOL(xprt_put);

rpc_transport* xprt_create_transport(const xprt_create_args* args) {
    xprt_class* found = nullptr;
    {
        spin_guard g(&xprt_list_lock);
        xprt_class* t;
        list_for_each_entry(t, &xprt_list, link) {
            if (t->ident == args->ident) {
                found = t;
                break;
            }
        }
    }
    if (!found) return static_cast<rpc_transport*>(ERR_PTR(-EIO));
    rpc_transport* xprt = found->setup(args);
    if (IS_ERR(xprt)) return xprt;
    if (args->flags & XC_NO_IDLE_TIMEOUT) xprt->idle_limit = 0;
    // The work item and the timer are both initialised before the first failure path, since
    // xprt_destroy cancels both. That is also why the timer is initialised when idle close is off.
    INIT_WORK(&xprt->cleanup_work, xprt_autoclose);
    if (xprt->idle_limit)
        setup_timer(&xprt->idle_timer, xprt_init_autodisconnect, reinterpret_cast<unsigned long>(xprt));
    else
        init_timer(&xprt->idle_timer);
    const char* name = args->server_name ? args->server_name : "";
    if (strlen(name) > RPC_MAXNETNAMELEN) {
        xprt_destroy(xprt);
        return static_cast<rpc_transport*>(ERR_PTR(-EINVAL));
    }
    xprt->server_name = kstrdup(name, GFP_KERNEL);
    if (!xprt->server_name) {
        xprt_destroy(xprt);
        return static_cast<rpc_transport*>(ERR_PTR(-ENOMEM));
    }
    return xprt;
}
EXPORT_SYMBOL(xprt_create_transport);

// Returns 1 when the task holds the send lock, including when it held it already, in which case no
// further transmission is counted. On 0 the task has been put to sleep on sending_queue with
// status -EAGAIN. Callers hold state_lock.
int xprt_reserve_xprt(rpc_transport* xprt, rpc_task* task) {
    if (test_and_set_bit(TS_LOCKED, &xprt->state_bits)) {
        if (xprt->sender == task) return 1;
        wait_for_lock(xprt, task);
        return 0;
    }
    xprt->sender = task;
    if (task && task->rqst) task->rqst->transmissions++;
    return 1;
}
EXPORT_SYMBOL(xprt_reserve_xprt);

int xprt_reserve_xprt_cong(rpc_transport* xprt, rpc_task* task) {
    if (test_and_set_bit(TS_LOCKED, &xprt->state_bits)) {
        if (xprt->sender == task) return 1;
        wait_for_lock(xprt, task);
        return 0;
    }
    if (!task) {
        xprt->sender = nullptr;
        return 1;
    }
    if (!task->rqst || get_cong(xprt, task)) {
        xprt->sender = task;
        if (task->rqst) task->rqst->transmissions++;
        return 1;
    }
    // The lock was free but the window is full, so the lock must be given back before sleeping,
    // otherwise a sleeping task would block all senders.
    xprt_clear_locked(xprt);
    wait_for_lock(xprt, task);
    return 0;
}
EXPORT_SYMBOL(xprt_reserve_xprt_cong);

// Does nothing unless the task is the current holder, so callers may release without first
// checking ownership. Giving up the lock also forgets a partial send, so the next attempt starts
// from the first byte.
void xprt_release_xprt(rpc_transport* xprt, rpc_task* task) {
    if (xprt->sender != task) return;
    if (task && task->rqst) task->rqst->bytes_sent = 0;
    xprt_clear_locked(xprt);
    lock_write_next(xprt);
}
EXPORT_SYMBOL(xprt_release_xprt);

void xprt_release_xprt_cong(rpc_transport* xprt, rpc_task* task) {
    if (xprt->sender != task) return;
    if (task && task->rqst) task->rqst->bytes_sent = 0;
    xprt_clear_locked(xprt);
    __xprt_lock_write_next_cong(xprt);
}
EXPORT_SYMBOL(xprt_release_xprt_cong);

// Returns the window share of a request that is ending. It does nothing if xprt_adjust_cwnd has
// already returned it, so the share is never given back twice.
void xprt_release_rqst_cong(rpc_task* task) {
    rpc_rqst* req = task->rqst;
    if (!req->cong_held) return;
    put_cong(req->transport, req);
    __xprt_lock_write_next_cong(req->transport);
}
EXPORT_SYMBOL(xprt_release_rqst_cong);

void xprt_adjust_cwnd(rpc_transport* xprt, rpc_task* task, int result) {
    rpc_rqst* req = task->rqst;
    u32 cwnd = xprt->cong_window;
    // The window grows only when it is fully used, by about one unit per window's worth of
    // replies: from 1 unit it goes to 2, from 2 to about 2.5. A time-out halves it, but never
    // below one unit. Other errors leave it unchanged.
    if (result >= 0 && cwnd <= xprt->cong_used) {
        cwnd += (RPC_CWNDSCALE * RPC_CWNDSCALE + (cwnd >> 1)) / cwnd;
        if (cwnd > RPC_MAXCWND(xprt->slot_limit)) cwnd = RPC_MAXCWND(xprt->slot_limit);
        __xprt_lock_write_next_cong(xprt);
    } else if (result == -ETIMEDOUT) {
        cwnd >>= 1;
        if (cwnd < RPC_CWNDSCALE) cwnd = RPC_CWNDSCALE;
    }
    xprt->cong_window = cwnd;
    if (req->cong_held) {
        put_cong(xprt, req);
        __xprt_lock_write_next_cong(xprt);
    }
}
EXPORT_SYMBOL(xprt_adjust_cwnd);

// Moves the held lock from the task to a cookie. The task's later release_xprt then no longer
// matches sender and does nothing, so the lock stays held until xprt_unlock_connect is called with
// the same cookie.
bool xprt_lock_connect(rpc_transport* xprt, rpc_task* task, void* cookie) {
    spin_bh_guard g(&xprt->state_lock);
    if (!test_bit(TS_LOCKED, &xprt->state_bits) || xprt->sender != task) return false;
    xprt->sender = cookie;
    return true;
}
EXPORT_SYMBOL(xprt_lock_connect);

void xprt_unlock_connect(rpc_transport* xprt, void* cookie) {
    spin_bh_guard g(&xprt->state_lock);
    if (xprt->sender != cookie || !test_bit(TS_LOCKED, &xprt->state_bits)) return;
    // The release below passes a null task, which matches only once sender is null.
    xprt->sender = nullptr;
    xprt->ops->release_xprt(xprt, nullptr);
}
EXPORT_SYMBOL(xprt_unlock_connect);

void xprt_alloc_slot(rpc_transport* xprt, rpc_task* task) {
    rpc_rqst* req = nullptr;
    spin_lock(&xprt->slot_lock);
    if (!list_empty(&xprt->free_slots)) {
        req = list_first_entry(&xprt->free_slots, rpc_rqst, slot_link);
        list_del(&req->slot_link);
    } else if (atomic_add_unless(&xprt->slot_count, 1, static_cast<int>(xprt->slot_limit))) {
        req = static_cast<rpc_rqst*>(kzalloc(sizeof(rpc_rqst), GFP_ATOMIC | __GFP_NOWARN));
        if (!req) {
            atomic_dec(&xprt->slot_count);
            task->status = -ENOMEM;
            spin_unlock(&xprt->slot_lock);
            return;
        }
    } else {
        set_bit(TS_CONGESTED, &xprt->state_bits);
        spin_unlock(&xprt->slot_lock);
        task->status = -EAGAIN;
        rpc_sleep_on(&xprt->backlog_queue, task, nullptr);
        return;
    }
    spin_unlock(&xprt->slot_lock);
    task->status = 0;
    task->rqst = req;
    INIT_LIST_HEAD(&req->slot_link);
    req->cur_timeout = task->client->timeout->initial_timeout;
    req->task = task;
    req->transport = xprt;
    req->call_buffer = nullptr;
    req->xid = xprt->next_xid++;
    // One less than the current generation can't equal it, so xprt_prepare_transmit won't mistake
    // a new request for one already sent on this connection.
    req->connect_generation = xprt->connect_generation - 1;
    req->bytes_sent = 0;
    req->send_buf.msg_len = req->send_buf.capacity = 0;
    req->recv_buf.msg_len = req->recv_buf.capacity = 0;
    req->release_send_buf = nullptr;
    xprt_reset_majortimeo(req);
}
EXPORT_SYMBOL(xprt_alloc_slot);

// Holds the send lock across slot allocation, so tasks coming this way get slots and XIDs one at a
// time. The task has no slot yet, so taking the lock neither charges the window nor counts as a
// transmission. If the lock is busy, the task is already asleep on sending_queue.
void xprt_lock_and_alloc_slot(rpc_transport* xprt, rpc_task* task) {
    spin_lock_bh(&xprt->state_lock);
    const bool locked = xprt->ops->reserve_xprt(xprt, task);
    spin_unlock_bh(&xprt->state_lock);
    if (!locked) return;
    xprt_alloc_slot(xprt, task);
    spin_bh_guard g(&xprt->state_lock);
    xprt->ops->release_xprt(xprt, task);
}
EXPORT_SYMBOL(xprt_lock_and_alloc_slot);

void xprt_reserve(rpc_task* task) {
    task->status = 0;
    if (task->rqst) return;
    task->sleep_timeout = 0;
    task->status = -EAGAIN;
    rpc_transport* xprt = client_xprt(task->client);
    // The first test is a cheap look without the lock. The second, under slot_lock, is ordered
    // against xprt_alloc_slot setting the bit. The task then joins the backlog instead of
    // overtaking those already waiting.
    if (test_bit(TS_CONGESTED, &xprt->state_bits)) {
        spin_lock(&xprt->slot_lock);
        const bool still = test_bit(TS_CONGESTED, &xprt->state_bits);
        spin_unlock(&xprt->slot_lock);
        if (still) {
            rpc_sleep_on(&xprt->backlog_queue, task, nullptr);
            return;
        }
    }
    xprt->ops->alloc_slot(xprt, task);
}
EXPORT_SYMBOL(xprt_reserve);

// Skips the congestion test of xprt_reserve. free_slot leaves TS_CONGESTED set when it wakes a
// waiter, so a woken task that tested it would go straight back to sleep.
void xprt_retry_reserve(rpc_task* task) {
    task->status = 0;
    if (task->rqst) return;
    task->sleep_timeout = 0;
    task->status = -EAGAIN;
    rpc_transport* xprt = client_xprt(task->client);
    xprt->ops->alloc_slot(xprt, task);
}
EXPORT_SYMBOL(xprt_retry_reserve);

void xprt_set_retrans_timeout_def(rpc_task* task) { task->sleep_timeout = task->rqst->cur_timeout; }
EXPORT_SYMBOL(xprt_set_retrans_timeout_def);

void xprt_set_retrans_timeout_rtt(rpc_task* task) {
    rpc_clnt* clnt = task->client;
    const unsigned timer = task->msg.procedure->timer;
    rpc_rqst* req = task->rqst;
    const unsigned long max = clnt->timeout->max_timeout;
    // The estimate doubles for each recorded time-out of this timer class and each retry: an
    // estimate of 100 with 1 time-out and 2 retries gives 100 << 3 = 800. The mask keeps the shift
    // count within 31, and a product of 0 is taken as the maximum.
    const unsigned shift = (static_cast<unsigned>(rpc_ntimeo(clnt->rtt, timer)) + req->retries) & 31;
    unsigned long t = rpc_calc_rto(clnt->rtt, timer) << shift;
    if (t > max || t == 0) t = max;
    // Random loss is not congestion: however far the estimate and the
    // count of earlier time-outs push it, one lost datagram stalls its
    // call no longer than the policy's major time-out from its start
    // (with 5 % of frames lost, 32 KiB WRITEs of 23 fragments each slept
    // up to 60 s a try, and the mount went silent for minutes).
    const unsigned long major = major_span(clnt->timeout, clnt->timeout->initial_timeout);
    if (t > major) t = major;
    task->sleep_timeout = t;
}
EXPORT_SYMBOL(xprt_set_retrans_timeout_rtt);

// Before the major deadline this lengthens the wait and returns 0: from 1000, doubling with a
// maximum of 3000 gives 2000, then 3000. At or after it, the time-out, the retry count and the
// round-trip estimates start afresh and the caller gets -ETIMEDOUT. A max_timeout of 0 means no
// cap on the minor time-out.
int xprt_adjust_timeout(rpc_rqst* req) {
    rpc_transport* xprt = req->transport;
    const rpc_retrans_policy* to = req->task->client->timeout;
    int status = 0;
    if (time_before(jiffies, req->major_deadline)) {
        if (to->exponential)
            req->cur_timeout <<= 1;
        else
            req->cur_timeout += to->increment;
        if (to->max_timeout && req->cur_timeout > to->max_timeout) req->cur_timeout = to->max_timeout;
        req->retries++;
    } else {
        req->cur_timeout = to->initial_timeout;
        req->retries = 0;
        xprt_reset_majortimeo(req);
        spin_lock_bh(&xprt->state_lock);
        rpc_init_rtt(req->task->client->rtt, to->initial_timeout);
        spin_unlock_bh(&xprt->state_lock);
        status = -ETIMEDOUT;
    }
    if (req->cur_timeout == 0) {
        pr_warn("xprt_adjust_timeout: rq_timeout = 0!\n");
        req->cur_timeout = RPC_DEFAULT_TIMEOUT;
    }
    return status;
}
EXPORT_SYMBOL(xprt_adjust_timeout);

void xprt_connect(rpc_task* task) {
    rpc_transport* xprt = task_xprt(task);
    if (!xprt_bound(xprt)) {
        task->status = -EAGAIN;
        return;
    }
    spin_lock_bh(&xprt->state_lock);
    const bool locked = xprt->ops->reserve_xprt(xprt, task);
    spin_unlock_bh(&xprt->state_lock);
    if (!locked) return;
    // A pending close is carried out here, under the send lock, so that the connected test below
    // sees its result.
    if (test_and_clear_bit(TS_CLOSE_WAIT, &xprt->state_bits)) xprt->ops->close(xprt);
    if (!xprt_connected(xprt)) {
        task->rqst->bytes_sent = 0;
        task->sleep_timeout = task->rqst->cur_timeout;
        // The task is queued before the connect starts, so a quick completion can't wake the queue
        // while the task is not yet on it. If another connect is already under way, the task just
        // waits for its outcome.
        rpc_sleep_on(&xprt->pending_queue, task, xprt_connect_status);
        if (test_bit(TS_CLOSING, &xprt->state_bits)) return;
        if (test_and_set_bit(TS_CONNECTING, &xprt->state_bits)) return;
        xprt->stats.connect_started = jiffies;
        xprt->ops->connect(xprt, task);
    }
    // If the connect hook passed the lock on with xprt_lock_connect, this release finds another
    // sender and does nothing.
    spin_bh_guard g(&xprt->state_lock);
    xprt->ops->release_xprt(xprt, task);
}
EXPORT_SYMBOL(xprt_connect);

// The caller must hold state_lock, under which reply_waiters is changed. A miss is counted and
// returns null, as happens with a second reply to a call already completed.
rpc_rqst* xprt_lookup_rqst(rpc_transport* xprt, u32 xid) {
    rpc_rqst* req;
    list_for_each_entry(req, &xprt->reply_waiters, slot_link)
        if (req->xid == xid) return req;
    xprt->stats.unmatched_xids++;
    return nullptr;
}
EXPORT_SYMBOL(xprt_lookup_rqst);

void xprt_complete_rqst(rpc_task* task, int copied) {
    rpc_rqst* req = task->rqst;
    rpc_transport* xprt = req->transport;
    xprt->stats.reply_count++;
    req->rtt = ktime_get() - req->xmit_time;
    const unsigned timer = task->msg.procedure->timer;
    if (xprt->ops->timer && timer) {
        const long m = static_cast<long>(usecs_to_jiffies(static_cast<unsigned>(req->rtt / 1000)));
        // Only a request transmitted once gives a round-trip sample, because a reply after a
        // repeat could belong to either copy. The extra transmissions are recorded as time-outs,
        // which lengthen later waits in xprt_set_retrans_timeout_rtt.
        if (req->transmissions == 1) rpc_update_rtt(task->client->rtt, timer, m);
        rpc_set_timeo(task->client->rtt, timer, req->transmissions - 1);
    }
    // Off the list, the request can't be matched by a duplicate reply.
    list_del_init(&req->slot_link);
    req->landing_buf.msg_len = static_cast<u32>(copied);
    // A nonzero reply_len is the signal that the reply is in, so the buffer length must become
    // visible before it.
    smp_wmb();
    req->reply_len = static_cast<u32>(copied);
    rpc_wake_up_queued_task(&xprt->pending_queue, task);
}
EXPORT_SYMBOL(xprt_complete_rqst);

bool xprt_prepare_transmit(rpc_task* task) {
    rpc_rqst* req = task->rqst;
    rpc_transport* xprt = req->transport;
    spin_bh_guard g(&xprt->state_lock);
    // A partly sent request skips these checks, since the rest of it still has to go out. For a
    // fresh attempt, an existing reply ends the matter with its length as a positive status.
    if (!req->bytes_sent) {
        if (req->reply_len) {
            task->status = static_cast<int>(req->reply_len);
            return false;
        }
        // The request has already gone out on this very connection, so the task waits for the
        // reply instead of sending again. If it was sent under generation 4 and the transport is
        // now at 5, the test fails and it is sent again.
        if ((task->flags & TF_NO_RETRANS_TIMEOUT) && xprt_connected(xprt) &&
            req->connect_generation == xprt->connect_generation) {
            xprt->ops->set_retrans_timeout(task);
            rpc_sleep_on(&xprt->pending_queue, task, xprt_timer);
            return false;
        }
    }
    if (!xprt->ops->reserve_xprt(xprt, task)) {
        task->status = -EAGAIN;
        return false;
    }
    return true;
}
EXPORT_SYMBOL(xprt_prepare_transmit);

void xprt_end_transmit(rpc_task* task) {
    rpc_transport* xprt = task->rqst->transport;
    spin_bh_guard g(&xprt->state_lock);
    xprt->ops->release_xprt(xprt, task);
}
EXPORT_SYMBOL(xprt_end_transmit);

void xprt_transmit(rpc_task* task) {
    rpc_rqst* req = task->rqst;
    rpc_transport* xprt = req->transport;
    const bool want_reply = task->msg.procedure && task->msg.procedure->decode;
    if (!req->reply_len) {
        // The request must be findable before it is sent, since the reply can arrive before
        // send_request returns. A request already on the list is left in place.
        if (list_empty(&req->slot_link) && want_reply) {
            spin_lock_bh(&xprt->state_lock);
            req->landing_buf = req->recv_buf;
            list_add_tail(&req->slot_link, &xprt->reply_waiters);
            spin_unlock_bh(&xprt->state_lock);
        }
        xprt_reset_majortimeo(req);
        // Called without state_lock, because the timer handler takes that lock and this waits for
        // a running handler to finish.
        del_timer_sync(&xprt->idle_timer);
    } else if (!req->bytes_sent) {
        return;
    }
    req->xmit_time = ktime_get();
    int status = xprt->ops->send_request(task);
    if (status) {
        task->status = status;
        return;
    }
    task->flags |= TF_SENT;
    spin_bh_guard g(&xprt->state_lock);
    xprt->ops->set_retrans_timeout(task);
    const u32 slots = static_cast<u32>(atomic_read(&xprt->slot_count));
    if (slots > xprt->stats.peak_slots) xprt->stats.peak_slots = slots;
    xprt->stats.sent_count++;
    // Sent minus answered is the number of calls in flight. Adding it up on each send lets an
    // average be had by dividing by sent_count.
    xprt->stats.sum_outstanding += xprt->stats.sent_count - xprt->stats.reply_count;
    xprt->stats.sum_backlog += xprt->backlog_queue.queue_len;
    xprt->stats.sum_sending += xprt->sending_queue.queue_len;
    xprt->stats.sum_pending += xprt->pending_queue.queue_len;
    // Checked under state_lock together with the sleep. A disconnect or reply during the send did
    // its wake-up before this task was queued, so sleeping now would miss it.
    if (!xprt_connected(xprt)) {
        task->status = -ENOTCONN;
    } else if (!req->reply_len && want_reply) {
        rpc_sleep_on(&xprt->pending_queue, task, xprt_timer);
        req->connect_generation = xprt->connect_generation;
    }
}
EXPORT_SYMBOL(xprt_transmit);

void xprt_wake_pending_tasks(rpc_transport* xprt, int status) {
    if (status < 0)
        rpc_wake_up_status(&xprt->pending_queue, status);
    else
        rpc_wake_up(&xprt->pending_queue);
}
EXPORT_SYMBOL(xprt_wake_pending_tasks);

void xprt_wait_for_buffer_space(rpc_task* task, rpc_action action) {
    rpc_rqst* req = task->rqst;
    // A soft task gives up waiting after its current time-out, while a hard one sleeps until it is
    // woken.
    task->sleep_timeout = rpc_is_soft(task) ? req->cur_timeout : 0;
    rpc_sleep_on(&req->transport->pending_queue, task, action);
}
EXPORT_SYMBOL(xprt_wait_for_buffer_space);

// Only the send lock's holder can be waiting for buffer space. sender may also be a cookie from
// xprt_lock_connect, and the transport itself is ruled out because it is not a task.
void xprt_write_space(rpc_transport* xprt) {
    spin_bh_guard g(&xprt->state_lock);
    if (xprt->sender && xprt->sender != xprt)
        rpc_wake_up_queued_task(&xprt->pending_queue, static_cast<rpc_task*>(xprt->sender));
}
EXPORT_SYMBOL(xprt_write_space);

void xprt_disconnect_done(rpc_transport* xprt) {
    spin_bh_guard g(&xprt->state_lock);
    clear_bit(TS_CONNECTED, &xprt->state_bits);
    xprt_wake_pending_tasks(xprt, -EAGAIN);
}
EXPORT_SYMBOL(xprt_disconnect_done);

// If the lock is free it is taken for the cleanup work, which runs with sender null. If it is
// held, the holder's release sees TS_CLOSE_WAIT and queues the work instead. Waiting tasks are
// woken with -EAGAIN in both cases.
void xprt_force_disconnect(rpc_transport* xprt) {
    spin_bh_guard g(&xprt->state_lock);
    set_bit(TS_CLOSE_WAIT, &xprt->state_bits);
    if (!test_and_set_bit(TS_LOCKED, &xprt->state_bits)) queue_work(rpciod_workqueue, &xprt->cleanup_work);
    xprt_wake_pending_tasks(xprt, -EAGAIN);
}
EXPORT_SYMBOL(xprt_force_disconnect);

// The caller passes the generation its request was sent on, so a complaint about an old connection
// can't tear down a newer one.
void xprt_conditional_disconnect(rpc_transport* xprt, u32 generation) {
    spin_bh_guard g(&xprt->state_lock);
    if (generation != xprt->connect_generation) return;
    if (test_bit(TS_CLOSING, &xprt->state_bits) || !xprt_connected(xprt)) return;
    set_bit(TS_CLOSE_WAIT, &xprt->state_bits);
    if (!test_and_set_bit(TS_LOCKED, &xprt->state_bits)) queue_work(rpciod_workqueue, &xprt->cleanup_work);
    xprt_wake_pending_tasks(xprt, -EAGAIN);
}
EXPORT_SYMBOL(xprt_conditional_disconnect);

void xprt_release(rpc_task* task) {
    rpc_rqst* req = task->rqst;
    if (!req) {
        if (task->client) {
            rpc_transport* xprt = client_xprt(task->client);
            // A task can own the send lock without a slot, for example when it was woken with the
            // lock on its way to xprt_lock_and_alloc_slot. It must give the lock up here or all
            // other senders would stall.
            if (xprt && xprt->sender == task) {
                spin_bh_guard g(&xprt->state_lock);
                xprt->ops->release_xprt(xprt, task);
            }
        }
        return;
    }
    rpc_transport* xprt = req->transport;
    if (task->call_ops && task->call_ops->count_stats)
        task->call_ops->count_stats(task, task->call_data);
    else if (task->client)
        rpc_count_iostats(task, task->client->metrics);
    // The lock, the window share and the place on reply_waiters are all given up under state_lock,
    // so no reply can find the request once its buffers are freed below.
    spin_lock_bh(&xprt->state_lock);
    xprt->ops->release_xprt(xprt, task);
    if (xprt->ops->release_rqst) xprt->ops->release_rqst(task);
    if (!list_empty(&req->slot_link)) list_del_init(&req->slot_link);
    xprt->last_release = jiffies;
    arm_idle_timer(xprt);
    spin_unlock_bh(&xprt->state_lock);
    if (req->call_buffer) xprt->ops->buf_free(req->call_buffer);
    if (req->bound_cred) put_rpccred(req->bound_cred);
    task->rqst = nullptr;
    // Must run before the slot goes back, as it still reads the request. Backchannel requests
    // return to their own pool and are not counted in slot_count.
    if (req->release_send_buf) req->release_send_buf(req);
    if (test_bit(BC_IN_USE, &req->bc_state))
        xprt_free_bc_request(req);
    else
        free_slot(xprt, req);
}
EXPORT_SYMBOL(xprt_release);


}  // extern "C"
