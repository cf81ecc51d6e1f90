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
#include <ulvek/slab.h>
#include <uapi/ulvek/fcntl.h>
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
        if (!icsk->accept_head) timeo = schedule_timeout(timeo);
        lock_sock(sk);
        err = 0;
        if (icsk->accept_head) break;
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

void inet_csk_reqsk_queue_hash_add(struct sock* sk, request_sock* req, unsigned long timeout) {
    inet_connection_sock* icsk = inet_csk(sk);
    req->expires = jiffies + timeout;
    req->dl_next = icsk->syn_table;
    icsk->syn_table = req;
    icsk->syn_table_len++;
    icsk->syn_table_young++;
}

namespace {

// The route back to a request's sender from its local address, with the
// flow in `fl`, under the IPsec policies of `owner` (the listener, or the
// child made from it). A strict source route must reach its first hop
// directly. Null: no route.
dst* inet_csk_route_flow(struct sock* owner, const struct sock* sk, ipv4_flow_key* fl, const request_sock* req) {
    const ip_options_data* opt = req->opt;
    const inet_sock* inet = inet_sk(sk);
    *fl = {};
    fl->oif = sk->sk_bound_dev_if;
    fl->mark = req->req_mark;
    fl->tos = inet->tos & IPTOS_TOS_MASK;
    fl->proto = IPPROTO_TCP;
    fl->flags = inet->transparent ? FLOWI_FLAG_ANYSRC : 0;
    fl->daddr = opt && opt->opt.srr ? opt->opt.faddr : req->ir_rmt_addr;
    fl->saddr = req->ir_loc_addr;
    fl->sport = htons(req->ir_num);
    fl->dport = req->ir_rmt_port;
    rtable* rt = ip_route_output_flow(&init_net, fl, owner);
    if (IS_ERR(rt)) return nullptr;
    if (opt && opt->opt.is_strictroute && rt->rt_uses_gateway) {
        ip_rt_put(rt);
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
    if (!icsk->accept_head) {
        long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
        error = -EAGAIN;
        if (!timeo) goto out;
        error = inet_csk_wait_for_connect(sk, timeo);
        if (error) goto out;
    }
    {
        request_sock* req = icsk->accept_head;
        icsk->accept_head = req->dl_next;
        if (!icsk->accept_head) icsk->accept_tail = nullptr;
        sk->sk_ack_backlog--;
        newsk = req->sk;
        reqsk_free(req);
    }
    release_sock(sk);
    return newsk;
out:
    release_sock(sk);
    *err = error;
    return nullptr;
}

int inet_csk_listen_start(struct sock* sk, int backlog) {
    inet_connection_sock* icsk = inet_csk(sk);
    icsk->syn_table = nullptr;
    icsk->syn_table_len = 0;
    icsk->syn_table_young = 0;
    icsk->synflood_warned = false;
    icsk->accept_head = icsk->accept_tail = nullptr;
    sk->sk_max_ack_backlog = static_cast<u16>(backlog);
    sk->sk_ack_backlog = 0;
    // The state first: a port check of a concurrent bind must see a listener.
    sk->sk_state = TCP_LISTEN;
    // Asked again when already bound: a port shared by address reuse is
    // not shared with a listener.
    if (!inet_csk_get_port(sk, sk->sk_num)) {
        inet_sk(sk)->inet_sport = htons(sk->sk_num);
        sk->sk_prot->hash(sk);
        tcp_reset_keepalive_timer(sk, TCP_SYNQ_INTERVAL);
        return 0;
    }
    sk->sk_state = TCP_CLOSE;
    return -EADDRINUSE;
}

// A closing listener drops its pending requests and resets the children
// nobody accepted.
void inet_csk_listen_stop(struct sock* sk) {
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_delete_keepalive_timer(sk);
    for (request_sock* req = icsk->syn_table; req;) {
        request_sock* next = req->dl_next;
        reqsk_free(req);
        req = next;
    }
    icsk->syn_table = nullptr;
    icsk->syn_table_len = 0;
    icsk->syn_table_young = 0;
    request_sock* acc = icsk->accept_head;
    icsk->accept_head = icsk->accept_tail = nullptr;
    while (acc) {
        request_sock* next = acc->dl_next;
        struct sock* child = acc->sk;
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
}

void inet_csk_reqsk_queue_add(struct sock* sk, request_sock* req, struct sock* child) {
    inet_connection_sock* icsk = inet_csk(sk);
    req->sk = child;
    req->dl_next = nullptr;
    sk->sk_ack_backlog++;
    if (icsk->accept_tail)
        icsk->accept_tail->dl_next = req;
    else
        icsk->accept_head = req;
    icsk->accept_tail = req;
}

void inet_csk_destroy_sock(struct sock* sk) {
    sk->sk_prot->unhash(sk);
    tcp_clear_xmit_timers(sk);
    tcp_delete_keepalive_timer(sk);
    if (inet_csk(sk)->icsk_bind_hash) inet_put_port(sk);
    sk->sk_prot->destroy(sk);
    skb_queue_purge(&sk->sk_receive_queue);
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
        icsk->icsk_ack.pending |= ICSK_ACK_TIMER;
        icsk->icsk_ack.timeout = jiffies + when;
        sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
        return;
    }
    icsk->icsk_pending = what;
    icsk->icsk_timeout = jiffies + when;
    sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
}

void inet_csk_clear_xmit_timer(struct sock* sk, u8 what) {
    inet_connection_sock* icsk = inet_csk(sk);
    if (what == ICSK_TIME_DACK) {
        icsk->icsk_ack.pending = 0;
        icsk->icsk_ack.blocked = 0;
        sk_stop_timer(sk, &icsk->icsk_delack_timer);
        return;
    }
    icsk->icsk_pending = 0;
    sk_stop_timer(sk, &icsk->icsk_retransmit_timer);
}

void inet_csk_clear_xmit_timers(struct sock* sk) {
    inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
    inet_csk_clear_xmit_timer(sk, ICSK_TIME_DACK);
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
