// Server transports: the class registry, offering transports with work to
// idle threads, a thread's receive loop, replies, closing, the connection
// limit and the aging of idle connections, and requests deferred while a
// cache answer is awaited.
#include <net/net_namespace.h>
#include <net/sock.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in6.h>
#include <ulvek/bug.h>
#include <ulvek/delay.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/freezer.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/mm.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/svc.h>
#include <ulvek/sunrpc/svcauth.h>
#include <ulvek/sunrpc/xprt.h>

namespace {

// Ownership of a transport rests on XF_BUSY: whoever sets it may receive from or delete the
// transport, and svc_xprt_received clears it. Setting a state bit and then calling
// svc_xprt_enqueue offers the transport to a pool, either straight to an idle thread or through
// ready_transports. svc_recv picks it up and accepts, reads or closes; after a positive length,
// svc_send or svc_drop must follow to give back the reservation and the reference. serv->lock
// guards a service's transport lists, pool->lock the ready queue, and xlock a transport's deferred
// requests and users.
constexpr unsigned long AGE_PERIOD = 360 * HZ;

constinit DEFINE_SPINLOCK(svc_xprt_class_lock);  // guards: svc_xprt_class_list
constinit LIST_HEAD(svc_xprt_class_list);

// Runs when the last reference goes. The owner is read first because xops->free ends the
// transport's life, and the module is let go last because the code behind xops may live in it.
void svc_xprt_free(kref* k) {
    svc_xprt* xprt = container_of(k, svc_xprt, refs);
    module* owner = xprt->xclass->owner;
    if (test_bit(XF_CACHES_AUTH, &xprt->state_bits)) svcauth_unix_info_release(xprt);
    if (xprt->backchannel) xprt_put(xprt->backchannel);
    rpc_destroy_wait_queue(&xprt->xpt_bc_pending);
    xprt->xops->free(xprt);
    module_put(owner);
}

// A new connection or a close is always worth a thread. Data and deferred requests lead to a
// reply, so they wait until the transport reports write space; a transport turned away here stays
// off the queue until something enqueues it again.
bool svc_xprt_has_something_to_do(svc_xprt* xprt) {
    if (xprt->state_bits & ((1UL << XF_CONN) | (1UL << XF_CLOSE))) return true;
    if (xprt->state_bits & ((1UL << XF_DATA) | (1UL << XF_DEFERRED)))
        return xprt->xops->has_wspace(xprt) != 0;
    return false;
}

void svc_xprt_do_enqueue(svc_xprt* xprt) {
    if (!svc_xprt_has_something_to_do(xprt)) return;
    // Several callers can pass the test above together; the atomic set lets one through, so a
    // transport is neither queued twice nor given to two threads. The bit stays set until the
    // thread calls svc_xprt_received.
    if (test_and_set_bit(XF_BUSY, &xprt->state_bits)) return;
    // The CPU number merely selects a pool, so the thread may move to another CPU once put_cpu has
    // run.
    int cpu = get_cpu();
    svc_pool* pool = svc_pool_for_cpu(xprt->server, cpu);
    put_cpu();
    atomic_inc(&pool->packets);

    rcu_read_lock();
    svc_rqst* rqstp;
    list_for_each_entry_rcu(rqstp, &pool->all_threads, all_link) {
        if (test_bit(REQ_BUSY, &rqstp->req_flags)) continue;
        // req_lock is held from setting REQ_BUSY until the transport is stored. svc_get_next_xprt
        // sets the same bit under the same lock before it reads rqstp->transport, so a waking
        // thread sees the whole handover or none of it.
        spin_lock_bh(&rqstp->req_lock);
        if (test_and_set_bit(REQ_BUSY, &rqstp->req_flags)) {
            spin_unlock_bh(&rqstp->req_lock);
            continue;
        }
        // Handed over directly: the thread finds it when it wakes.
        rqstp->transport = xprt;
        // This reference belongs to the thread and is dropped in svc_xprt_release.
        svc_xprt_get(xprt);
        spin_unlock_bh(&rqstp->req_lock);
        rcu_read_unlock();
        atomic_inc(&pool->threads_woken);
        wake_up_process(rqstp->task);
        return;
    }
    rcu_read_unlock();

    // No thread was idle, so the transport goes to the tail and is served in order of arrival. The
    // queue takes no reference of its own: the initial one lasts until svc_delete_xprt, and
    // svc_xprt_dequeue adds the thread's.
    spin_lock_bh(&pool->lock);
    list_add_tail(&xprt->ready_link, &pool->ready_transports);
    pool->transports_queued++;
    spin_unlock_bh(&pool->lock);

    // A thread may have gone idle after the first search but before the transport was queued. This
    // second search wakes it without handing anything over; it finds the transport in the queue on
    // its next pass.
    rcu_read_lock();
    list_for_each_entry_rcu(rqstp, &pool->all_threads, all_link) {
        if (test_bit(REQ_BUSY, &rqstp->req_flags)) continue;
        atomic_inc(&pool->threads_woken);
        wake_up_process(rqstp->task);
        break;
    }
    rcu_read_unlock();
}

// The unlocked test spares the lock when the queue is empty, and the test is repeated under the
// lock because another thread may have taken the last entry meanwhile. The caller owns the
// reference taken here.
svc_xprt* svc_xprt_dequeue(svc_pool* pool) {
    if (list_empty(&pool->ready_transports)) return nullptr;
    svc_xprt* xprt = nullptr;
    spin_lock_bh(&pool->lock);
    if (!list_empty(&pool->ready_transports)) {
        xprt = list_first_entry(&pool->ready_transports, svc_xprt, ready_link);
        list_del_init(&xprt->ready_link);
        svc_xprt_get(xprt);
    }
    spin_unlock_bh(&pool->lock);
    return xprt;
}

void svc_delete_xprt(svc_xprt* xprt);

// Timer callback that closes idle temporary connections. svc_recv clears XF_AGED on each request,
// so a connection is closed on the second pass that finds it quiet: with a period of 360 seconds,
// between 360 and 720 seconds after its last request.
void svc_age_temp_xprts(unsigned long data) {
    auto* serv = reinterpret_cast<svc_serv*>(data);
    // A timer callback should not spin on a contended lock, so it gives up and tries again one
    // second later.
    if (!spin_trylock_bh(&serv->lock)) {
        mod_timer(&serv->aging_timer, jiffies + HZ);
        return;
    }
    list_link* le = serv->temporary_transports.next;
    while (le != &serv->temporary_transports) {
        list_link* next = le->next;
        svc_xprt* xprt = container_of(le, svc_xprt, serv_link);
        le = next;
        // The first pass only marks; a mark still there a pass later means idle.
        if (!test_and_set_bit(XF_AGED, &xprt->state_bits)) continue;
        // A count above one means that something besides the service's initial reference is using
        // the transport. It keeps its mark and is looked at again on the next pass.
        if (atomic_read(&xprt->refs.refcount) > 1 || test_bit(XF_BUSY, &xprt->state_bits)) continue;
        // Once off the list, the transport is not found by the next pass. svc_delete_xprt unlinks
        // it again, which list_del_init makes harmless.
        list_del_init(&xprt->serv_link);
        set_bit(XF_CLOSE, &xprt->state_bits);
        svc_xprt_enqueue(xprt);
    }
    spin_unlock_bh(&serv->lock);
    mod_timer(&serv->aging_timer, jiffies + AGE_PERIOD);
}

// The list, the flag and the count are settled before svc_xprt_received clears XF_BUSY, because
// from then on a thread may delete the transport, and svc_delete_xprt lowers temporary_count when
// XF_TEMPORARY is set.
void svc_add_new_temp_xprt(svc_serv* serv, svc_xprt* newxpt) {
    spin_lock_bh(&serv->lock);
    set_bit(XF_TEMPORARY, &newxpt->state_bits);
    list_add(&newxpt->serv_link, &serv->temporary_transports);
    serv->temporary_count++;
    // An unset callback means the timer was never set up, so the first temporary connection starts
    // the aging, and a service without any runs no timer.
    if (!serv->aging_timer.callback) {
        setup_timer(&serv->aging_timer, svc_age_temp_xprts, reinterpret_cast<unsigned long>(serv));
        mod_timer(&serv->aging_timer, jiffies + AGE_PERIOD);
    }
    spin_unlock_bh(&serv->lock);
    svc_xprt_received(newxpt);
}

// Before each accept: too many connections close the oldest.
void svc_check_conn_limits(svc_serv* serv) {
    // Without a configured maximum the limit grows with the threads: 8 threads give (8 + 3) * 20 =
    // 220, so closing starts once the count reaches 221.
    u32 limit = serv->max_connections ? serv->max_connections : (serv->thread_count + 3) * 20;
    if (serv->temporary_count <= static_cast<s32>(limit)) return;
    svc_xprt* xprt = nullptr;
    spin_lock_bh(&serv->lock);
    if (!list_empty(&serv->temporary_transports)) {
        if (net_ratelimit())
            pr_notice("%s: too many open connections, consider increasing the %s\n", serv->name,
                      serv->max_connections ? "max number of connections" : "number of threads");
        // New connections are added at the head, which makes the last entry the oldest. The extra
        // reference keeps it alive between dropping serv->lock and the enqueue below.
        xprt = list_last_entry(&serv->temporary_transports, svc_xprt, serv_link);
        set_bit(XF_CLOSE, &xprt->state_bits);
        svc_xprt_get(xprt);
    }
    spin_unlock_bh(&serv->lock);
    if (xprt) {
        svc_xprt_enqueue(xprt);
        svc_xprt_put(xprt);
    }
}

// Pages for the argument; fails only when the thread must stop.
int svc_alloc_arg(svc_rqst* rqstp) {
    svc_serv* serv = rqstp->server;
    // One page more than max_message fills is asked for, and it is left out of the argument for
    // the reply. With 4096-byte pages and max_message 8192, pages is 3: one for the head,
    // page_bytes 4096, msg_len 8192, and the third page left over. max_message has to be at least
    // PAGE_SIZE, or pages - 2 would wrap.
    u32 pages = (serv->max_message + PAGE_SIZE) / PAGE_SIZE;
    if (pages >= RPCSVC_MAXPAGES) {
        WARN_ONCE(1, "svc: warning: pages=%u > RPCSVC_MAXPAGES=%u\n", pages, RPCSVC_MAXPAGES - 1);
        pages = RPCSVC_MAXPAGES - 1;
    }
    for (u32 i = 0; i < pages; i++) {
        // Slots still filled from an earlier request are reused, so allocation happens just for
        // pages that were given away. When memory is short the thread sleeps half a second and
        // retries; pages obtained before an -EINTR stay in the array.
        while (!rqstp->pages[i]) {
            page* p = alloc_page(GFP_KERNEL);
            if (p) {
                rqstp->pages[i] = p;
                break;
            }
            // The state is set before the stop test so that a wake-up arriving between the test
            // and schedule_timeout is not lost.
            set_current_state(TASK_INTERRUPTIBLE);
            if (signal_pending(current) || kthread_should_stop()) {
                set_current_state(TASK_RUNNING);
                return -EINTR;
            }
            schedule_timeout(msecs_to_jiffies(500));
        }
    }
    rqstp->page_end = &rqstp->pages[pages];
    rqstp->pages[pages] = nullptr;

    xdr_buf* arg = &rqstp->arg;
    arg->head_seg.iov_base = page_address(rqstp->pages[0]);
    arg->head_seg.iov_len = PAGE_SIZE;
    arg->page_list = rqstp->pages + 1;
    arg->page_offset = 0;
    arg->page_bytes = (pages - 2) * PAGE_SIZE;
    arg->msg_len = (pages - 1) * PAGE_SIZE;
    arg->tail_seg.iov_len = 0;
    arg->tail_seg.iov_base = nullptr;
    return 0;
}

// Last check before sleeping, made after REQ_BUSY was cleared. A pending POOL_TASK_PENDING is
// consumed here, so one svc_wake_up that found no idle thread keeps one thread awake.
bool rqst_should_sleep(svc_rqst* rqstp) {
    svc_pool* pool = rqstp->pool;
    if (test_and_clear_bit(POOL_TASK_PENDING, &pool->pool_flags)) return false;
    if (!list_empty(&pool->ready_transports)) return false;
    if (signal_pending(current) || kthread_should_stop()) return false;
    if (freezing(current)) return false;
    return true;
}

// Returns a transport with a reference held, or an ERR_PTR: -EINTR when the thread should stop,
// -EAGAIN when the caller should come round again. The transport comes from the queue or was
// stored in rqstp->transport by svc_xprt_do_enqueue.
svc_xprt* svc_get_next_xprt(svc_rqst* rqstp, long timeout) {
    svc_pool* pool = rqstp->pool;
    WARN_ON_ONCE(rqstp->transport);
    rqstp->cache_handle.w.thread_wait = static_cast<s32>(msecs_to_jiffies(5000));
    svc_xprt* xprt = svc_xprt_dequeue(pool);
    if (xprt) {
        rqstp->transport = xprt;
        // A transport that had to be queued means the threads were all occupied, so this one may
        // wait one second for a cache answer instead of five.
        rqstp->cache_handle.w.thread_wait = static_cast<s32>(msecs_to_jiffies(1000));
        clear_bit(POOL_TASK_PENDING, &pool->pool_flags);
        return xprt;
    }
    // The order matters: sleeping state first, then REQ_BUSY cleared, then the barrier, then the
    // look at the queue. An enqueuer queues first and looks for idle threads afterwards, so either
    // it sees this thread idle or this thread sees the queue filled.
    set_current_state(TASK_INTERRUPTIBLE);
    clear_bit(REQ_BUSY, &rqstp->req_flags);
    smp_mb();
    if (rqst_should_sleep(rqstp))
        timeout = schedule_timeout(timeout);
    else {
        __set_current_state(TASK_RUNNING);
        timeout = 0;
    }
    try_to_freeze();
    // From here no enqueuer can hand over a transport. One that got in earlier has finished
    // storing it by the time the lock is obtained, so the read below is reliable.
    spin_lock_bh(&rqstp->req_lock);
    set_bit(REQ_BUSY, &rqstp->req_flags);
    spin_unlock_bh(&rqstp->req_lock);
    xprt = rqstp->transport;
    if (xprt) return xprt;
    // Woken for the queue (or not slept): the next pass takes from it.
    if (!timeout) pool->threads_timed_out++;
    if (signal_pending(current) || kthread_should_stop()) return ERR_PTR<svc_xprt>(-EINTR);
    return ERR_PTR<svc_xprt>(-EAGAIN);
}

// XF_DEFERRED is cleared when the list is found empty, not when the last entry is taken, so one
// further call follows the last request. Clearing under xlock keeps it from wiping out the bit
// that svc_revisit sets together with its new entry.
svc_deferred_req* svc_deferred_dequeue(svc_xprt* xprt) {
    if (!test_bit(XF_DEFERRED, &xprt->state_bits)) return nullptr;
    svc_deferred_req* dr = nullptr;
    spin_lock(&xprt->xlock);
    if (!list_empty(&xprt->deferred_list)) {
        dr = list_first_entry(&xprt->deferred_list, svc_deferred_req, handle.recent_link);
        list_del_init(&dr->handle.recent_link);
    } else {
        clear_bit(XF_DEFERRED, &xprt->state_bits);
    }
    spin_unlock(&xprt->xlock);
    return dr;
}

// Replays a saved request as if it had just arrived. With arg_words 30 and header_len 8, the head
// starts two words into args and holds 120 - 8 = 112 bytes, which is also the result, while
// msg_len is the full 120. The arguments stay in dr, so it must live until svc_xprt_release frees
// it.
int svc_deferred_recv(svc_rqst* rqstp) {
    svc_deferred_req* dr = rqstp->deferred;
    rqstp->arg.head_seg.iov_base = dr->args + dr->header_len / 4;
    rqstp->arg.head_seg.iov_len = (dr->arg_words << 2) - dr->header_len;
    rqstp->arg.page_bytes = 0;
    rqstp->arg.msg_len = dr->arg_words << 2;
    rqstp->protocol = dr->protocol;
    memcpy(&rqstp->peer_addr, &dr->peer_addr, sizeof(svc_addr));
    rqstp->peer_len = dr->peer_len;
    rqstp->transport_header_len = dr->header_len;
    memcpy(&rqstp->local_addr, &dr->local_addr, sizeof(svc_addr));
    rqstp->reply_pages = rqstp->pages;
    return static_cast<int>(dr->arg_words << 2) - static_cast<int>(dr->header_len);
}

int svc_handle_xprt(svc_rqst* rqstp, svc_xprt* xprt) {
    svc_serv* serv = rqstp->server;
    int len = 0;
    if (test_bit(XF_CLOSE, &xprt->state_bits)) {
        svc_delete_xprt(xprt);  // XF_BUSY stays set on the dead transport
        return 0;
    }
    if (test_bit(XF_LISTENER, &xprt->state_bits)) {
        // The new connection needs its own hold on the module. The plain get cannot fail here
        // since the listener already has one; svc_xprt_free drops it, or the branch below when
        // accept yields nothing.
        __module_get(xprt->xclass->owner);
        svc_check_conn_limits(xprt->server);
        svc_xprt* newxpt = xprt->xops->accept(xprt);
        if (newxpt)
            svc_add_new_temp_xprt(serv, newxpt);
        else
            module_put(xprt->xclass->owner);
    } else {
        rqstp->deferred = svc_deferred_dequeue(xprt);
        if (rqstp->deferred)
            len = svc_deferred_recv(rqstp);
        else
            len = xprt->xops->recvfrom(rqstp);
        // The size of the reply is still unknown, so the largest message is reserved; svc_reserve
        // lowers this later and svc_xprt_release returns what remains.
        rqstp->reserved = static_cast<s32>(serv->max_message);
        atomic_add(rqstp->reserved, &xprt->reserved_bytes);
    }
    // Clearing XF_BUSY right after the read lets another thread take the next request from this
    // transport while this one is still being processed.
    svc_xprt_received(xprt);
    return len;
}

// Ends a thread's use of a transport, whether a reply was sent, the call was dropped or nothing
// was received. A request that svc_defer put aside is no longer in rqstp->deferred, so the kfree
// does not touch it.
void svc_xprt_release(svc_rqst* rqstp) {
    svc_xprt* xprt = rqstp->transport;
    if (xprt->xops->release_rqst) xprt->xops->release_rqst(rqstp);
    kfree(rqstp->deferred);
    rqstp->deferred = nullptr;
    // The reply's pages go back; the argument's stay with the thread.
    while (rqstp->next_page && rqstp->next_page != rqstp->reply_pages) {
        // next_page is one past the last reply page used. With reply_pages at slot 2 and next_page
        // at slot 4, slots 3 and 2 are emptied, and svc_alloc_arg refills them.
        rqstp->next_page--;
        if (*rqstp->next_page) {
            put_page(*rqstp->next_page);
            *rqstp->next_page = nullptr;
        }
    }
    rqstp->res.page_bytes = 0;
    rqstp->res.page_offset = 0;
    if (rqstp->res.msg_len > static_cast<u32>(rqstp->reserved))
        pr_err("RPC request reserved %d but used %d\n", rqstp->reserved, rqstp->res.msg_len);
    rqstp->res.head_seg.iov_len = 0;
    rqstp->res.msg_len = 0;
    // With the head length set to zero just above, this gives back the entire reservation. It
    // needs rqstp->transport, so it must come before the pointer is cleared.
    svc_reserve(rqstp, 0);
    rqstp->transport = nullptr;
    svc_xprt_put(xprt);
}

// Called when the awaited cache answer is in, or with too_many set when the request is to be given
// up. It consumes the reference svc_defer took: a live transport gets the request on its list and
// is enqueued, otherwise the request is freed.
void svc_revisit(deferred_wait* dreq, int too_many) {
    svc_deferred_req* dr = container_of(dreq, svc_deferred_req, handle);
    svc_xprt* xprt = dr->transport;
    spin_lock(&xprt->xlock);
    set_bit(XF_DEFERRED, &xprt->state_bits);
    // XF_DEAD is tested under xlock, and svc_delete_xprt sets it before emptying the list. A
    // request is therefore either added in time to be freed there or freed here.
    if (too_many || test_bit(XF_DEAD, &xprt->state_bits)) {
        spin_unlock(&xprt->xlock);
        kfree(dr);
        svc_xprt_put(xprt);
        return;
    }
    dr->transport = nullptr;
    list_add(&dr->handle.recent_link, &xprt->deferred_list);
    spin_unlock(&xprt->xlock);
    svc_xprt_enqueue(xprt);
    svc_xprt_put(xprt);
}

// The caller must hold XF_BUSY and have XF_CLOSE set, and a second call for the same transport is
// a BUG. The final put drops the reference from svc_xprt_init; the memory lasts until other
// holders have dropped theirs.
void svc_delete_xprt(svc_xprt* xprt) {
    svc_serv* serv = xprt->server;
    BUG_ON(test_and_set_bit(XF_DEAD, &xprt->state_bits));
    if (xprt->xops->detach) xprt->xops->detach(xprt);
    spin_lock_bh(&serv->lock);
    list_del_init(&xprt->serv_link);
    WARN_ON_ONCE(!list_empty(&xprt->ready_link));
    if (test_bit(XF_TEMPORARY, &xprt->state_bits)) serv->temporary_count--;
    spin_unlock_bh(&serv->lock);
    svc_deferred_req* dr;
    while ((dr = svc_deferred_dequeue(xprt))) kfree(dr);
    spin_lock(&xprt->xlock);
    // The callbacks run with xlock held, so they must not sleep or call svc_del_xprt_user, which
    // takes the same lock. Each entry is unlinked before its callback, which may then dispose of
    // it.
    while (!list_empty(&xprt->users)) {
        svc_xprt_user* u = list_first_entry(&xprt->users, svc_xprt_user, list);
        list_del_init(&u->list);
        u->callback(u);
    }
    spin_unlock(&xprt->xlock);
    svc_xprt_put(xprt);
}

// Marks every transport of the namespace for closing; true when one was.
bool svc_close_list(svc_serv* serv, list_link* xprt_list, net* ns) {
    bool found = false;
    // Holding serv->lock keeps the listed transports alive, since svc_delete_xprt has to unlink
    // them under it before its final put. It also fixes the nesting: pool->lock is taken inside
    // serv->lock by the enqueue.
    spin_lock_bh(&serv->lock);
    svc_xprt* xprt;
    list_for_each_entry(xprt, xprt_list, serv_link) {
        if (xprt->ns != ns) continue;
        found = true;
        set_bit(XF_CLOSE, &xprt->state_bits);
        svc_xprt_enqueue(xprt);
    }
    spin_unlock_bh(&serv->lock);
    return found;
}

// Takes one ready transport of the namespace out of whichever pool holds it. No reference is
// added; the caller takes over the XF_BUSY that was set when it was queued, which entitles it to
// delete the transport.
svc_xprt* svc_dequeue_net(svc_serv* serv, net* ns) {
    for (u32 i = 0; i < serv->pool_count; i++) {
        svc_pool* pool = &serv->pools[i];
        spin_lock_bh(&pool->lock);
        svc_xprt* xprt;
        list_for_each_entry(xprt, &pool->ready_transports, ready_link) {
            if (xprt->ns != ns) continue;
            list_del_init(&xprt->ready_link);
            spin_unlock_bh(&pool->lock);
            return xprt;
        }
        spin_unlock_bh(&pool->lock);
    }
    return nullptr;
}

void svc_clean_up_xprts(svc_serv* serv, net* ns) {
    svc_xprt* xprt;
    while ((xprt = svc_dequeue_net(serv, ns))) {
        set_bit(XF_CLOSE, &xprt->state_bits);
        svc_delete_xprt(xprt);
    }
}

}  // namespace

// Names must be unique because svc_create_xprt looks classes up by name; a second class with the
// same name gets -EEXIST and is not linked.
int svc_reg_xprt_class(svc_xprt_class* xcl) {
    INIT_LIST_HEAD(&xcl->class_link);
    spin_lock(&svc_xprt_class_lock);
    svc_xprt_class* cl;
    list_for_each_entry(cl, &svc_xprt_class_list, class_link) {
        if (strcmp(xcl->name, cl->name) == 0) {
            spin_unlock(&svc_xprt_class_lock);
            return -EEXIST;
        }
    }
    list_add_tail(&xcl->class_link, &svc_xprt_class_list);
    spin_unlock(&svc_xprt_class_lock);
    return 0;
}
EXPORT_SYMBOL(svc_reg_xprt_class);

void svc_unreg_xprt_class(svc_xprt_class* xcl) {
    spin_lock(&svc_xprt_class_lock);
    list_del_init(&xcl->class_link);
    spin_unlock(&svc_xprt_class_lock);
}
EXPORT_SYMBOL(svc_unreg_xprt_class);

int svc_print_xprts(char* buf, int maxlen) {
    int len = 0;
    // The text is built with strcat, which needs an empty string to start from.
    buf[0] = '\0';
    spin_lock(&svc_xprt_class_lock);
    svc_xprt_class* xcl;
    list_for_each_entry(xcl, &svc_xprt_class_list, class_link) {
        char tmp[80];
        int slen = snprintf(tmp, sizeof tmp, "%s %d\n", xcl->name, xcl->max_payload);
        if (slen + len > maxlen) break;
        len += slen;
        strcat(buf, tmp);
    }
    spin_unlock(&svc_xprt_class_lock);
    return len;
}

// Readies a transport for its class's create or accept code. It starts with one reference, dropped
// by svc_delete_xprt, and with XF_BUSY set, so that enqueues do nothing until svc_xprt_received is
// called on the finished transport.
void svc_xprt_init(net* ns, svc_xprt_class* xcl, svc_xprt* xprt, svc_serv* serv) {
    memset(xprt, 0, sizeof(*xprt));
    xprt->xclass = xcl;
    xprt->xops = xcl->ops;
    kref_init(&xprt->refs);
    xprt->server = serv;
    INIT_LIST_HEAD(&xprt->serv_link);
    INIT_LIST_HEAD(&xprt->ready_link);
    INIT_LIST_HEAD(&xprt->deferred_list);
    INIT_LIST_HEAD(&xprt->users);
    mutex_init(&xprt->xpt_mutex);
    spin_lock_init(&xprt->xlock);
    rpc_init_wait_queue(&xprt->xpt_bc_pending, "xpt_bc_pending");
    set_bit(XF_BUSY, &xprt->state_bits);
    xprt->ns = ns;
}
EXPORT_SYMBOL(svc_xprt_init);

void svc_xprt_put(svc_xprt* xprt) { kref_put(&xprt->refs, svc_xprt_free); }
EXPORT_SYMBOL(svc_xprt_put);

// Cheap early exit for an owned transport. Nothing is lost by it: the state bit the caller set
// stays, and svc_xprt_received looks at the bits again when the owner lets go.
void svc_xprt_enqueue(svc_xprt* xprt) {
    if (test_bit(XF_BUSY, &xprt->state_bits)) return;
    svc_xprt_do_enqueue(xprt);
}
EXPORT_SYMBOL(svc_xprt_enqueue);

// The owner's release of XF_BUSY, followed by a new offer in case work arrived meanwhile.
void svc_xprt_received(svc_xprt* xprt) {
    if (!test_bit(XF_BUSY, &xprt->state_bits)) {
        WARN_ONCE(1, "xprt=0x%p already busy!", xprt);
        return;
    }
    // As soon as XF_BUSY is clear another thread may close the transport and drop its references,
    // so one is held across the enqueue.
    svc_xprt_get(xprt);
    smp_mb();
    clear_bit(XF_BUSY, &xprt->state_bits);
    svc_xprt_do_enqueue(xprt);
    svc_xprt_put(xprt);
}
EXPORT_SYMBOL(svc_xprt_received);

void svc_add_new_perm_xprt(svc_serv* serv, svc_xprt* xprt) {
    clear_bit(XF_TEMPORARY, &xprt->state_bits);
    // The transport is listed before XF_BUSY is cleared, so that a thread which deletes it at once
    // finds it linked.
    spin_lock_bh(&serv->lock);
    list_add(&xprt->serv_link, &serv->permanent_transports);
    spin_unlock_bh(&serv->lock);
    svc_xprt_received(xprt);
}

// Returns the port of the new permanent transport, 0 for an address family without one, or a
// negative error. The port is read from local_addr, not from the argument, so it is the one the
// transport recorded.
int svc_create_xprt(svc_serv* serv, const char* xprt_name, net* ns, int family, unsigned short port, int flags) {
    spin_lock(&svc_xprt_class_lock);
    svc_xprt_class* xcl;
    list_for_each_entry(xcl, &svc_xprt_class_list, class_link) {
        if (strcmp(xprt_name, xcl->name)) continue;
        // The module is pinned while the class lock still keeps the class registered; after that
        // the lock can be dropped for create. A module on its way out ends the search and gives
        // -EPROTONOSUPPORT. The pin passes to the transport, or is undone on the error paths.
        if (!try_module_get(xcl->owner)) break;
        spin_unlock(&svc_xprt_class_lock);
        sockaddr_in sin = {};
        sockaddr_in6 sin6 = {};
        sockaddr* sap;
        int len;
        if (family == AF_INET) {
            sin.sin_family = AF_INET;
            sin.sin_port = htons(port);
            sap = reinterpret_cast<sockaddr*>(&sin);
            len = sizeof(sin);
        } else if (family == AF_INET6) {
            sin6.sin6_family = AF_INET6;
            sin6.sin6_port = htons(port);
            sap = reinterpret_cast<sockaddr*>(&sin6);
            len = sizeof(sin6);
        } else {
            module_put(xcl->owner);
            return -EAFNOSUPPORT;
        }
        svc_xprt* newxprt = xcl->ops->create(serv, ns, sap, len, flags);
        if (IS_ERR(newxprt)) {
            module_put(xcl->owner);
            return PTR_ERR(newxprt);
        }
        svc_add_new_perm_xprt(serv, newxprt);
        const sockaddr* local = svc_sa(&newxprt->local_addr);
        if (local->sa_family == AF_INET)
            return ntohs(reinterpret_cast<const sockaddr_in*>(local)->sin_port);
        if (local->sa_family == AF_INET6)
            return ntohs(reinterpret_cast<const sockaddr_in6*>(local)->sin6_port);
        return 0;
    }
    spin_unlock(&svc_xprt_class_lock);
    return -EPROTONOSUPPORT;
}
EXPORT_SYMBOL(svc_create_xprt);

void svc_xprt_copy_addrs(svc_rqst* rqstp, svc_xprt* xprt) {
    memcpy(&rqstp->peer_addr, &xprt->peer_addr, xprt->peer_len);
    rqstp->peer_len = xprt->peer_len;
    memcpy(&rqstp->local_addr, &xprt->local_addr, xprt->local_len);
    rqstp->local_len = xprt->local_len;
}
EXPORT_SYMBOL(svc_xprt_copy_addrs);

char* svc_print_addr(svc_rqst* rqstp, char* buf, size_t len) {
    const sockaddr* sa = svc_addr_of(rqstp);
    if (sa->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
        snprintf(buf, len, "%pI4, port=%u", &sin->sin_addr, ntohs(sin->sin_port));
    } else if (sa->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        snprintf(buf, len, "%pI6, port=%u", &sin6->sin6_addr, ntohs(sin6->sin6_port));
    } else {
        snprintf(buf, len, "unknown address type: %d", sa->sa_family);
    }
    return buf;
}
EXPORT_SYMBOL(svc_print_addr);

// Ports 0 to 1023 count as privileged, 1024 does not, and other address families never do.
bool svc_port_is_privileged(const sockaddr* sin) {
    if (sin->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sin)->sin_port) < 1024;
    if (sin->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sin)->sin6_port) < 1024;
    return false;
}

// Shrinks the reservation to the head already written plus space; a larger value is ignored. With
// 8192 reserved, 28 bytes in the head and space 1000, it becomes 1028 and 7164 bytes are returned.
// That may give the transport write space for waiting requests, hence the enqueue.
void svc_reserve(svc_rqst* rqstp, int space) {
    space += static_cast<int>(rqstp->res.head_seg.iov_len);
    svc_xprt* xprt = rqstp->transport;
    if (xprt && space < rqstp->reserved) {
        atomic_sub(rqstp->reserved - space, &xprt->reserved_bytes);
        rqstp->reserved = space;
        if (xprt->xops->adjust_wspace) xprt->xops->adjust_wspace(xprt);
        svc_xprt_enqueue(xprt);
    }
}
EXPORT_SYMBOL(svc_reserve);

// One pass of a service thread: pages, then a transport, then a request. -EINTR asks the thread to
// stop, and -EAGAIN covers accepts, closes, empty reads and timeouts, after which it calls again.
// On success rqstp->transport stays set for svc_send or svc_drop.
int svc_recv(svc_rqst* rqstp, long timeout) {
    svc_serv* serv = rqstp->server;
    if (rqstp->transport) pr_err("svc_recv: service %p, transport not NULL!\n", rqstp);
    int err = svc_alloc_arg(rqstp);
    if (err) return err;
    try_to_freeze();
    cond_resched();
    if (signal_pending(current) || kthread_should_stop()) return -EINTR;

    svc_xprt* xprt = svc_get_next_xprt(rqstp, timeout);
    if (IS_ERR(xprt)) return PTR_ERR(xprt);
    int len = svc_handle_xprt(rqstp, xprt);
    if (len <= 0) {
        rqstp->res.head_seg.iov_len = 0;
        rqstp->res.msg_len = 0;
        // No reply was begun, so a null next_page keeps svc_xprt_release from putting back pages
        // on the strength of an old value.
        rqstp->next_page = nullptr;
        svc_xprt_release(rqstp);
        return -EAGAIN;
    }
    // A request arrived, so the mark set by svc_age_temp_xprts no longer means idle.
    clear_bit(XF_AGED, &xprt->state_bits);
    if (xprt->xops->secure_port && xprt->xops->secure_port(rqstp))
        set_bit(REQ_PRIVILEGED_PORT, &rqstp->req_flags);
    else
        clear_bit(REQ_PRIVILEGED_PORT, &rqstp->req_flags);
    rqstp->cache_handle.w.defer = svc_defer;
    // The XID is kept in network byte order, as the reply copies it back unchanged.
    rqstp->xid = *static_cast<xdr_word*>(rqstp->arg.head_seg.iov_base);
    if (serv->stats) serv->stats->packets++;
    return len;
}
EXPORT_SYMBOL(svc_recv);

void svc_drop(svc_rqst* rqstp) { svc_xprt_release(rqstp); }
EXPORT_SYMBOL(svc_drop);

int svc_send(svc_rqst* rqstp) {
    svc_xprt* xprt = rqstp->transport;
    if (!xprt) return -EFAULT;
    // The received data is let go before sending. svc_xprt_release calls the same hook again, so
    // it has to tolerate a second call for one request.
    if (xprt->xops->release_rqst) xprt->xops->release_rqst(rqstp);
    xdr_buf* xb = &rqstp->res;
    xb->msg_len = static_cast<u32>(xb->head_seg.iov_len) + xb->page_bytes + static_cast<u32>(xb->tail_seg.iov_len);
    // Several threads may answer on one connection at once; the mutex keeps their replies from
    // mixing. The state is tested inside it, so a reply that waited for the mutex still notices a
    // close.
    mutex_lock(&xprt->xpt_mutex);
    int len;
    if (test_bit(XF_DEAD, &xprt->state_bits) || test_bit(XF_CLOSE, &xprt->state_bits))
        len = -ENOTCONN;
    else
        len = xprt->xops->sendto(rqstp);
    mutex_unlock(&xprt->xpt_mutex);
    rpc_wake_up(&xprt->xpt_bc_pending);
    svc_xprt_release(rqstp);
    // A lost connection or a full transport costs this one reply and is no error for the service
    // thread.
    if (len == -ECONNREFUSED || len == -ENOTCONN || len == -EAGAIN) len = 0;
    return len;
}
EXPORT_SYMBOL(svc_send);

void svc_close_xprt(svc_xprt* xprt) {
    set_bit(XF_CLOSE, &xprt->state_bits);
    if (test_and_set_bit(XF_BUSY, &xprt->state_bits)) return;  // its owner deletes it
    // The caller may hold no reference of its own, so one is kept until svc_delete_xprt has
    // returned.
    svc_xprt_get(xprt);
    // XF_BUSY stays set on the dead transport, so that nothing offers it
    // to a thread again (which would delete it a second time).
    svc_delete_xprt(xprt);
    svc_xprt_put(xprt);
}
EXPORT_SYMBOL(svc_close_xprt);

void svc_close_net(svc_serv* serv, net* ns) {
    int delay = 0;
    // The single | makes both calls run, so temporary connections are marked even when permanent
    // ones were found. Running threads may do the closing, and svc_clean_up_xprts does it for
    // whatever is still queued; the loop repeats with sleeps of 0, 1, 2 and more milliseconds
    // until both lists hold none of the namespace.
    while (svc_close_list(serv, &serv->permanent_transports, ns) |
           svc_close_list(serv, &serv->temporary_transports, ns)) {
        svc_clean_up_xprts(serv, ns);
        msleep(static_cast<unsigned>(delay++));
    }
}
EXPORT_SYMBOL(svc_close_net);

// Wakes one idle thread of the first pool though no transport is ready. If all are busy, the flag
// makes the next one about to sleep return instead.
void svc_wake_up(svc_serv* serv) {
    svc_pool* pool = &serv->pools[0];
    rcu_read_lock();
    svc_rqst* rqstp;
    list_for_each_entry_rcu(rqstp, &pool->all_threads, all_link) {
        if (test_bit(REQ_BUSY, &rqstp->req_flags)) continue;
        rcu_read_unlock();
        wake_up_process(rqstp->task);
        return;
    }
    rcu_read_unlock();
    set_bit(POOL_TASK_PENDING, &pool->pool_flags);
}
EXPORT_SYMBOL(svc_wake_up);

// Searches the permanent transports; AF_UNSPEC matches any family and port 0 any port. The result
// carries a reference that the caller must drop with svc_xprt_put.
svc_xprt* svc_find_xprt(svc_serv* serv, const char* xcl_name, net* ns, int af, unsigned short port) {
    if (!serv || !xcl_name) return nullptr;
    svc_xprt* found = nullptr;
    spin_lock_bh(&serv->lock);
    svc_xprt* xprt;
    list_for_each_entry(xprt, &serv->permanent_transports, serv_link) {
        if (xprt->ns != ns || strcmp(xprt->xclass->name, xcl_name)) continue;
        const sockaddr* sa = svc_sa(&xprt->local_addr);
        if (af != AF_UNSPEC && af != sa->sa_family) continue;
        unsigned short p = 0;
        if (sa->sa_family == AF_INET) p = ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
        if (sa->sa_family == AF_INET6) p = ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
        if (port != 0 && port != p) continue;
        found = xprt;
        svc_xprt_get(xprt);
        break;
    }
    spin_unlock_bh(&serv->lock);
    return found;
}
EXPORT_SYMBOL(svc_find_xprt);

int svc_xprt_names(svc_serv* serv, char* buf, int buflen) {
    if (!serv) return 0;
    int totlen = 0;
    buf[0] = '\0';
    spin_lock_bh(&serv->lock);
    svc_xprt* xprt;
    list_for_each_entry(xprt, &serv->permanent_transports, serv_link) {
        const sockaddr* sa = svc_sa(&xprt->local_addr);
        unsigned p = 0;
        if (sa->sa_family == AF_INET) p = ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
        if (sa->sa_family == AF_INET6) p = ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
        int len = snprintf(buf + totlen, static_cast<size_t>(buflen - totlen), "%s %u\n", xprt->xclass->name, p);
        // snprintf returns the length it wanted, so a value that reaches the remaining space means
        // the line was cut. The whole list is then discarded, not returned in part.
        if (len >= buflen - totlen) {
            buf[0] = '\0';
            totlen = -ENAMETOOLONG;
            break;
        }
        totlen += len;
    }
    spin_unlock_bh(&serv->lock);
    return totlen;
}
EXPORT_SYMBOL(svc_xprt_names);

int svc_add_xprt_user(svc_xprt* xprt, svc_xprt_user* u) {
    spin_lock(&xprt->xlock);
    // svc_delete_xprt runs with XF_CLOSE already set and empties the users under xlock. Finding
    // the bit clear here means that has yet to happen, so a user that gets on the list will have
    // its callback run unless it is removed first.
    if (test_bit(XF_CLOSE, &xprt->state_bits)) {
        spin_unlock(&xprt->xlock);
        return -ENOTCONN;
    }
    list_add(&u->list, &xprt->users);
    spin_unlock(&xprt->xlock);
    return 0;
}

void svc_del_xprt_user(svc_xprt* xprt, svc_xprt_user* u) {
    spin_lock(&xprt->xlock);
    list_del_init(&u->list);
    spin_unlock(&xprt->xlock);
}

// Saves the request so that the thread need not wait for a cache answer. Null means it cannot be
// put aside: it has data beyond the head, deferral is off for it, or memory ran out.
deferred_wait* svc_defer(cache_waiter* w) {
    svc_rqst* rqstp = svc_rqst_of(w);
    if (rqstp->arg.page_bytes || !test_bit(REQ_MAY_DEFER, &rqstp->req_flags)) return nullptr;
    svc_deferred_req* dr;
    // A replayed request that must wait again reuses its saved copy. Clearing rqstp->deferred
    // hands it over, or svc_xprt_release would free it while it is still waiting.
    if (rqstp->deferred) {
        dr = rqstp->deferred;
        rqstp->deferred = nullptr;
    } else {
        // Decoding moves iov_base forward and shortens iov_len but leaves msg_len alone, so the
        // difference is what was consumed. With msg_len 100 and 60 bytes left, skip is 40 and the
        // copy begins at the start of the message.
        size_t skip = rqstp->arg.msg_len - rqstp->arg.head_seg.iov_len;
        size_t size = sizeof(svc_deferred_req) + rqstp->arg.msg_len;
        dr = static_cast<svc_deferred_req*>(kmalloc(size, GFP_KERNEL));
        if (!dr) return nullptr;
        dr->handle.owner = rqstp->server;
        dr->protocol = rqstp->protocol;
        memcpy(&dr->peer_addr, &rqstp->peer_addr, sizeof(svc_addr));
        dr->peer_len = rqstp->peer_len;
        memcpy(&dr->local_addr, &rqstp->local_addr, sizeof(svc_addr));
        dr->arg_words = rqstp->arg.msg_len >> 2;
        dr->header_len = rqstp->transport_header_len;
        memcpy(dr->args, static_cast<u8*>(rqstp->arg.head_seg.iov_base) - skip, dr->arg_words << 2);
    }
    svc_xprt_get(rqstp->transport);
    dr->transport = rqstp->transport;
    // The reference is for svc_revisit to drop. REQ_DROP tells svc_process_common to send no reply
    // now, since the request will be run again from the start.
    set_bit(REQ_DROP, &rqstp->req_flags);
    dr->handle.revisit = svc_revisit;
    return &dr->handle;
}

int svc_pool_stats_open(svc_serv* serv, file* f) {
    struct ops {
        static void* start(seq_file* m, loff_t* pos) {
            auto* s = static_cast<svc_serv*>(m->private_data);
            if (*pos == 0) return SEQ_HEAD_TOKEN;
            // Position 0 is the heading and position n is pool n - 1. With 4 pools, position 4
            // gives pools[3] and position 5 ends the listing.
            if (static_cast<u64>(*pos) > s->pool_count) return nullptr;
            return &s->pools[*pos - 1];
        }
        static void* next(seq_file* m, void* v, loff_t* pos) {
            auto* s = static_cast<svc_serv*>(m->private_data);
            ++*pos;
            if (v == SEQ_HEAD_TOKEN) return s->pool_count ? &s->pools[0] : nullptr;
            auto* p = static_cast<svc_pool*>(v);
            return p->id + 1 < s->pool_count ? p + 1 : nullptr;
        }
        // start takes no lock and no reference, so there is nothing to undo; the counters are read
        // while threads may be changing them.
        static void stop(seq_file*, void*) {}
        static int show(seq_file* m, void* v) {
            if (v == SEQ_HEAD_TOKEN) {
                seq_puts(m, "# pool packets-arrived sockets-enqueued threads-woken threads-timedout\n");
                return 0;
            }
            auto* p = static_cast<svc_pool*>(v);
            seq_printf(m, "%u %lu %lu %lu %lu\n", p->id, static_cast<unsigned long>(atomic_read(&p->packets)),
                       p->transports_queued, static_cast<unsigned long>(atomic_read(&p->threads_woken)),
                       p->threads_timed_out);
            return 0;
        }
    };
    static constexpr seq_operations svc_pool_stats_seq_ops = {ops::start, ops::stop, ops::next, ops::show};
    int err = seq_open(f, &svc_pool_stats_seq_ops);
    // seq_open stores its seq_file in f->private_data, so the service can be attached for start
    // and next only after it has succeeded.
    if (!err) static_cast<seq_file*>(f->private_data)->private_data = serv;
    return err;
}
EXPORT_SYMBOL(svc_pool_stats_open);
