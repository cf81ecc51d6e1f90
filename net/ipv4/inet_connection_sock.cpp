// The connection-oriented socket layer: listening with its SYN table and
// accept queue, accept, the connection timers, and the destruction of a
// dead connection.
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/tcp.h>
#include <ulvek/errno.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/bug.h>
#include <ulvek/log2.h>
#include <ulvek/random.h>
#include <ulvek/slab.h>
#include <ulvek/vmalloc.h>
#include <uapi/ulvek/fcntl.h>
#include <uapi/ulvek/in.h>
#include <net/inet_common.h>

#include "ipv4_internal.h"

namespace {

// Waits for a child in the accept queue; the socket lock is dropped while
// sleeping.
int inet_csk_wait_for_connect(struct sock* sk, long timeo) {
    inet_connection_sock* icsk = inet_csk(sk);
    DEFINE_WAIT(wait);
    int err;
    for (;;) {
        prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        release_sock(sk);
        if (!icsk->accept_queue.accept_head) timeo = schedule_timeout(timeo);
        lock_sock(sk);
        err = 0;
        if (icsk->accept_queue.accept_head) break;
        err = -EINVAL;
        if (sk->sk_state != TCP_LISTEN) break;
        err = sock_intr_errno(timeo);
        if (signal_pending(current)) break;
        err = -EAGAIN;
        if (!timeo) break;
    }
    finish_wait(sk_sleep(sk), &wait);
    return err;
}

}  // namespace

request_sock* reqsk_alloc(request_sock_ops* ops) {
    auto* req = static_cast<request_sock*>(kmem_cache_alloc(ops->slab, GFP_ATOMIC));
    if (!req) return nullptr;
    memset(req, 0, ops->obj_size);
    req->req_ops = ops;
    return req;
}

void reqsk_free(request_sock* req) {
    request_sock_ops* ops = req->req_ops;
    ops->destructor(req);
    kmem_cache_free(ops->slab, req);
}

namespace {

// The chain of a peer's requests: its address and port mixed with the
// table's seed.
inline u32 inet_synq_hash(u32 raddr, u16 rport, u32 rnd, u32 synq_hsize) {
    return jhash_final(raddr + 0xdeadbeef, static_cast<u32>(rport) + 0xdeadbeef, rnd) & (synq_hsize - 1);
}

// Unlinks the request at *prev from the table `lt` and updates its counts.
void reqsk_queue_unlink_locked(listen_table* lt, request_sock* req, request_sock** prev) {
    *prev = req->req_next;
    lt->qlen_young -= req->req_timeouts == 0;
    lt->qlen--;
}

}  // namespace

int sysctl_max_syn_backlog = 256;

int reqsk_queue_alloc(struct sock* sk, unsigned backlog) {
    inet_connection_sock* icsk = inet_csk(sk);
    u32 nr = backlog;
    const u32 most = static_cast<u32>(sysctl_max_syn_backlog);
    if (nr > most) nr = most;
    if (nr < 8) nr = 8;
    nr = roundup_pow_of_two(nr + 1);
    // A large table need not be physically contiguous: past a few pages,
    // or when the pages are not there at once, it comes from virtual memory.
    const size_t size = sizeof(listen_table) + nr * sizeof(request_sock*);
    listen_table* lt = nullptr;
    if (size <= 32768) lt = static_cast<listen_table*>(kzalloc(size, GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY));
    if (!lt) lt = static_cast<listen_table*>(vzalloc(size));
    if (!lt) return -ENOMEM;
    lt->max_qlen_log = static_cast<u8>(ilog2(nr));
    lt->table_size = nr;
    get_random_bytes(&lt->hash_seed, sizeof(lt->hash_seed));
    rwlock_init(&icsk->accept_queue.syn_lock);
    icsk->accept_queue.accept_head = icsk->accept_queue.accept_tail = nullptr;
    write_lock_bh(&icsk->accept_queue.syn_lock);
    icsk->accept_queue.listen_table = lt;
    write_unlock_bh(&icsk->accept_queue.syn_lock);
    return 0;
}

void __reqsk_queue_destroy(struct sock* sk) {
    request_queue* queue = &inet_csk(sk)->accept_queue;
    kvfree(queue->listen_table);
    queue->listen_table = nullptr;
}

void reqsk_queue_destroy(struct sock* sk) {
    inet_connection_sock* icsk = inet_csk(sk);
    write_lock_bh(&icsk->accept_queue.syn_lock);
    listen_table* lt = icsk->accept_queue.listen_table;
    icsk->accept_queue.listen_table = nullptr;
    write_unlock_bh(&icsk->accept_queue.syn_lock);
    if (!lt) return;
    // Every chain is walked: a count gone wrong must show in the warning,
    // not leave requests behind in a freed table.
    if (lt->qlen) {
        for (u32 i = 0; i < lt->table_size; i++) {
            while (request_sock* req = lt->syn_table[i]) {
                lt->syn_table[i] = req->req_next;
                lt->qlen--;
                reqsk_free(req);
            }
        }
        WARN_ON(lt->qlen != 0);
    }
    kvfree(lt);
}

void inet_csk_reqsk_queue_hash_add(struct sock* sk, request_sock* req, unsigned long timeout) {
    inet_connection_sock* icsk = inet_csk(sk);
    listen_table* lt = icsk->accept_queue.listen_table;
    const u32 h = inet_synq_hash(req->ir_rmt_addr, req->ir_rmt_port, lt->hash_seed, lt->table_size);
    req->req_expires = jiffies + timeout;
    req->req_retrans = 0;
    req->req_timeouts = 0;
    req->req_child = nullptr;
    write_lock(&icsk->accept_queue.syn_lock);
    req->req_next = lt->syn_table[h];
    lt->syn_table[h] = req;
    write_unlock(&icsk->accept_queue.syn_lock);
    lt->qlen_young++;
    // The first pending request starts the SYN-ACK timer.
    if (lt->qlen++ == 0) tcp_reset_keepalive_timer(sk, timeout);
}

request_sock* inet_csk_search_req(struct sock* sk, request_sock*** prevp, u16 rport, u32 raddr, u32 laddr) {
    listen_table* lt = inet_csk(sk)->accept_queue.listen_table;
    if (!lt) return nullptr;
    request_sock** prev = &lt->syn_table[inet_synq_hash(raddr, rport, lt->hash_seed, lt->table_size)];
    for (request_sock* req; (req = *prev) != nullptr; prev = &req->req_next) {
        if (req->ir_rmt_port == rport && req->ir_rmt_addr == raddr && req->ir_loc_addr == laddr &&
            req->req_ops->family == AF_INET) {
            WARN_ON(req->req_child);
            *prevp = prev;
            return req;
        }
    }
    return nullptr;
}

void inet_csk_reqsk_queue_unlink(struct sock* sk, request_sock* req, request_sock** prev) {
    inet_connection_sock* icsk = inet_csk(sk);
    write_lock(&icsk->accept_queue.syn_lock);
    reqsk_queue_unlink_locked(icsk->accept_queue.listen_table, req, prev);
    write_unlock(&icsk->accept_queue.syn_lock);
    // An empty table needs no SYN-ACK timer.
    if (!icsk->accept_queue.listen_table->qlen) tcp_delete_keepalive_timer(sk);
}

int inet_rtx_syn_ack(struct sock* sk, request_sock* req) {
    const int err = req->req_ops->rtx_syn_ack(sk, req);
    if (!err) req->req_retrans++;
    return err;
}

// Each pass visits a share of the chains, so that every request is looked
// at about twice per first time-out whatever the table's size; a request
// whose SYN-ACK went unanswered gets it again with doubled waits and goes
// after the retry limit. Under deferred accept a request whose bare final
// ACK came waits for data without SYN-ACKs until its last deferred
// time-out, when one SYN-ACK asks the peer to send (its answer makes the
// child); it goes after the deferral.
void inet_csk_reqsk_queue_prune(struct sock* sk, unsigned long interval, unsigned long timeout, unsigned long max) {
    inet_connection_sock* icsk = inet_csk(sk);
    listen_table* lt = icsk->accept_queue.listen_table;
    if (!lt || !lt->qlen) return;
    int max_retries = icsk->syn_retries ? icsk->syn_retries : sysctl_tcp_synack_retries;
    int thresh = max_retries;
    // With the table at least half full, requests that have timed out get
    // fewer retries the scarcer the young ones are (never fewer than 2),
    // so that a flood of unanswered SYNs leaves room for new peers.
    if (lt->qlen >> (lt->max_qlen_log - 1)) {
        int young = lt->qlen_young << 1;
        while (thresh > 2) {
            if (lt->qlen < young) break;
            thresh--;
            young <<= 1;
        }
    }
    const int defer = icsk->accept_queue.defer_accept;
    if (defer) max_retries = defer;
    u32 budget = 2 * (lt->table_size / (timeout / interval));
    u32 i = static_cast<u32>(lt->clock_hand);
    const unsigned long now = jiffies;
    do {
        request_sock** reqp = &lt->syn_table[i];
        while (request_sock* req = *reqp) {
            if (time_after_eq(now, req->req_expires)) {
                const bool expire = req->req_timeouts >= thresh && (!defer || !req->req_acked || req->req_timeouts >= max_retries);
                const bool resend = !defer || !req->req_acked || req->req_timeouts >= defer - 1;
                req->req_ops->syn_ack_timeout(req);
                // No SYN-ACK could leave (no route, no memory): a peer that
                // never had one has nothing to answer; one that acked waits
                // for its own retry.
                if (!expire && (!resend || !inet_rtx_syn_ack(sk, req) || req->req_acked)) {
                    if (req->req_timeouts++ == 0) lt->qlen_young--;
                    const unsigned long tmo = req->req_timeouts < 16 ? timeout << req->req_timeouts : max;
                    req->req_expires = now + (tmo < max ? tmo : max);
                    reqp = &req->req_next;
                    continue;
                }
                write_lock(&icsk->accept_queue.syn_lock);
                reqsk_queue_unlink_locked(lt, req, reqp);
                write_unlock(&icsk->accept_queue.syn_lock);
                reqsk_free(req);
                continue;
            }
            reqp = &req->req_next;
        }
        i = (i + 1) & (lt->table_size - 1);
    } while (--budget > 0);
    lt->clock_hand = static_cast<int>(i);
    if (lt->qlen) tcp_reset_keepalive_timer(sk, interval);
}

namespace {

// The route back to a request's sender from its local address, with the
// flow in `fl`, under the IPsec policies of `owner` (the listener, or the
// child made from it). A strict source route must reach its first hop
// directly. Null: no route.
dst* inet_csk_route_flow(struct sock* owner, const struct sock* sk, ipv4_flow_key* fl, const request_sock* req) {
    const ip_options_data* opt = req->req_ip_opts;
    *fl = {};
    fl->oif = sk->sk_bound_dev_if;
    fl->mark = req->req_mark;
    fl->tos = ip_sock_rt_tos(sk);
    fl->proto = IPPROTO_TCP;
    // Transparency as the listener had it when the SYN came.
    fl->flags = req->req_no_srccheck ? FLOWI_FLAG_ANYSRC : 0;
    fl->daddr = opt && opt->opt.srr ? opt->opt.faddr : req->ir_rmt_addr;
    fl->saddr = req->ir_loc_addr;
    fl->sport = htons(req->ir_num);
    fl->dport = req->ir_rmt_port;
    rtable* rt = ip_route_output_flow(&init_net, fl, owner);
    if (!IS_ERR(rt) && opt && opt->opt.is_strictroute && rt->rt_uses_gateway) {
        ip_rt_put(rt);
        rt = ERR_PTR<rtable>(-EHOSTUNREACH);
    }
    if (IS_ERR(rt)) {
        IP_INC_STATS(IPSTATS_MIB_OUTNOROUTES);
        return nullptr;
    }
    return &rt->d;
}

}  // namespace

dst* inet_csk_route_req(struct sock* sk, ipv4_flow_key* fl, const request_sock* req) {
    return inet_csk_route_flow(sk, sk, fl, req);
}

dst* inet_csk_route_child_sock(const struct sock* sk, struct sock* newsk, const request_sock* req) {
    return inet_csk_route_flow(newsk, sk, &inet_sk(newsk)->cork.fl, req);
}

struct sock* inet_csk_accept(struct sock* sk, int flags, int* err) {
    inet_connection_sock* icsk = inet_csk(sk);
    lock_sock(sk);
    int error = -EINVAL;
    struct sock* newsk = nullptr;
    if (sk->sk_state != TCP_LISTEN) goto out;
    if (!icsk->accept_queue.accept_head) {
        long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
        error = -EAGAIN;
        if (!timeo) goto out;
        error = inet_csk_wait_for_connect(sk, timeo);
        if (error) goto out;
    }
    {
        request_sock* req = icsk->accept_queue.accept_head;
        icsk->accept_queue.accept_head = req->req_next;
        if (!icsk->accept_queue.accept_head) icsk->accept_queue.accept_tail = nullptr;
        sk->sk_ack_backlog--;
        newsk = req->req_child;
        reqsk_free(req);
    }
    release_sock(sk);
    return newsk;
out:
    release_sock(sk);
    *err = error;
    return nullptr;
}

void inet_csk_addr2sockaddr(struct sock* sk, sockaddr* uaddr) {
    auto* sin = reinterpret_cast<sockaddr_in*>(uaddr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = sk->sk_daddr;
    sin->sin_port = sk->sk_dport;
}

int inet_csk_listen_start(struct sock* sk, int backlog) {
    const int err = reqsk_queue_alloc(sk, static_cast<unsigned>(backlog));
    if (err) return err;
    sk->sk_max_ack_backlog = static_cast<u16>(backlog);
    sk->sk_ack_backlog = 0;
    // The state first: a port check of a concurrent bind must see a listener.
    sk->sk_state = TCP_LISTEN;
    // Asked again when already bound: a port shared by address reuse is
    // not shared with a listener.
    if (!inet_csk_get_port(sk, sk->sk_num)) {
        inet_sk(sk)->inet_sport = htons(sk->sk_num);
        sk->sk_prot->hash(sk);
        return 0;
    }
    sk->sk_state = TCP_CLOSE;
    __reqsk_queue_destroy(sk);
    return -EADDRINUSE;
}

// A closing listener drops its pending requests and resets the children
// nobody accepted.
void inet_csk_listen_stop(struct sock* sk) {
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_delete_keepalive_timer(sk);
    reqsk_queue_destroy(sk);
    request_sock* acc = icsk->accept_queue.accept_head;
    icsk->accept_queue.accept_head = icsk->accept_queue.accept_tail = nullptr;
    while (acc) {
        request_sock* next = acc->req_next;
        struct sock* child = acc->req_child;
        local_bh_disable();
        spin_lock(&child->sk_lock.slock);
        sock_hold(child);
        sock_orphan(child);
        atomic_inc(&tcp_orphan_count);
        tcp_disconnect(child, O_NONBLOCK);
        if (child->sk_state == TCP_CLOSE) inet_csk_destroy_sock(child);
        spin_unlock(&child->sk_lock.slock);
        local_bh_enable();
        sock_put(child);
        sk->sk_ack_backlog--;
        reqsk_free(acc);
        acc = next;
    }
    tcp_fastopen_drop_resets(sk);
    WARN_ON(sk->sk_ack_backlog);
}

void inet_csk_reqsk_queue_add(struct sock* sk, request_sock* req, struct sock* child) {
    inet_connection_sock* icsk = inet_csk(sk);
    req->req_child = child;
    req->req_next = nullptr;
    sk->sk_ack_backlog++;
    if (icsk->accept_queue.accept_tail)
        icsk->accept_queue.accept_tail->req_next = req;
    else
        icsk->accept_queue.accept_head = req;
    icsk->accept_queue.accept_tail = req;
}

void inet_csk_destroy_sock(struct sock* sk) {
    sk->sk_prot->unhash(sk);
    tcp_clear_xmit_timers(sk);
    tcp_delete_keepalive_timer(sk);
    if (inet_csk(sk)->bind_bucket) inet_put_port(sk);
    sk->sk_prot->destroy(sk);
    sk_stream_kill_queues(sk);
    atomic_dec(&tcp_orphan_count);
    sock_put(sk);
}

void inet_csk_prepare_forced_close(struct sock* sk) {
    sock_orphan(sk);
    atomic_inc(&tcp_orphan_count);
    sk->sk_num = 0;  // bound to no port: nothing to give back
}

void inet_csk_reset_xmit_timer(struct sock* sk, u8 what, unsigned long when) {
    inet_connection_sock* icsk = inet_csk(sk);
    if (when > TCP_RTO_MAX) when = TCP_RTO_MAX;
    if (what == ICSK_TIME_DACK) {
        icsk->delack.delack_pending |= ICSK_ACK_TIMER;
        icsk->delack.timeout = jiffies + when;
        sk_reset_timer(sk, &icsk->delack_timer, icsk->delack.timeout);
        return;
    }
    icsk->pending_event = what;
    icsk->event_time = jiffies + when;
    sk_reset_timer(sk, &icsk->retransmit_timer, icsk->event_time);
}

void inet_csk_clear_xmit_timer(struct sock* sk, u8 what) {
    inet_connection_sock* icsk = inet_csk(sk);
    if (what == ICSK_TIME_DACK) {
        icsk->delack.delack_pending = 0;
        icsk->delack.delack_blocked = 0;
        sk_stop_timer(sk, &icsk->delack_timer);
        return;
    }
    icsk->pending_event = 0;
    sk_stop_timer(sk, &icsk->retransmit_timer);
}

void inet_csk_clear_xmit_timers(struct sock* sk) {
    inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
    inet_csk_clear_xmit_timer(sk, ICSK_TIME_DACK);
    // The keepalive timer too: a connection that ended (or was
    // disconnected) has nothing to probe.
    sk_stop_timer(sk, &sk->sk_timer);
}

// The route learns with the socket's own flow (no packet is at hand): a
// new exception leaves the route stale, and a fresh one takes its place.
rtable* inet_csk_update_pmtu(struct sock* sk, u32 mtu) {
    rtable* rt = ip_sk_route(sk);
    if (IS_ERR(rt)) return nullptr;
    rt->d.ops->update_pmtu(&rt->d, sk, nullptr, mtu);
    ip_rt_put(rt);
    rt = ip_sk_route(sk);
    return IS_ERR(rt) ? nullptr : rt;
}
