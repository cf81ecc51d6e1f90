// TCP Fast Open, the server's side: the cookie key and cipher, the cookie
// of a SYN, the decision to take a SYN's data at once by making the child
// before the handshake ends, a listener's limit on such children, and the
// SYN-ACK such a child sends again while it waits.
#include <net/inet_common.h>
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <net/tcp_metrics.h>
#include <ulvek/crypto.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

namespace {

struct tcp_fastopen_context {
    crypto_cipher* tfm;
    u8 key[TCP_FASTOPEN_KEY_LENGTH];
    rcu_callback rcu;
};

tcp_fastopen_context* tcp_fastopen_ctx;             // RCU; null until a key exists
constinit DEFINE_SPINLOCK(tcp_fastopen_ctx_lock);   // guards: replacing tcp_fastopen_ctx
constinit DEFINE_SPINLOCK(tcp_fastopen_once_lock);  // guards: the first key's drawing
bool tcp_fastopen_key_drawn;
u8 tcp_fastopen_first_key[TCP_FASTOPEN_KEY_LENGTH];

// How long a child reset before its handshake ended still counts against
// its listener's limit, so that spoofed resets cannot free places.
constexpr unsigned long TCP_FASTOPEN_RESET_HOLD = 60 * HZ;

void tcp_fastopen_ctx_free(rcu_callback* head) {
    tcp_fastopen_context* ctx = container_of(head, tcp_fastopen_context, rcu);
    crypto_free_cipher(ctx->tfm);
    // The key leaves no copy behind in freed memory.
    memzero_explicit(ctx->key, sizeof(ctx->key));
    kfree(ctx);
}

// The cookie of a SYN from `saddr` to `daddr`: the first 8 bytes of the
// block cipher over the two addresses.
bool tcp_fastopen_cookie_gen(u32 saddr, u32 daddr, fastopen_cookie* foc) {
    u8 in[16] = {};
    memcpy(in, &saddr, 4);
    memcpy(in + 4, &daddr, 4);
    bool ok = false;
    rcu_read_lock();
    if (tcp_fastopen_context* ctx = rcu_dereference(tcp_fastopen_ctx)) {
        u8 out[16];
        crypto_cipher_encrypt_one(ctx->tfm, out, in);
        memcpy(foc->val, out, TCP_FASTOPEN_COOKIE_SIZE);
        foc->len = TCP_FASTOPEN_COOKIE_SIZE;
        ok = true;
    }
    rcu_read_unlock();
    return ok;
}

void reqsk_drop(request_sock* req) {
    if (req->req_listener) sock_put(req->req_listener);
    reqsk_free(req);
}

// Whether the listener may take one more child now: at the limit, a reset
// request whose time is up makes room.
bool tcp_fastopen_queue_check(struct sock* sk) {
    fastopen_queue* q = inet_csk(sk)->accept_queue.fastopen_queue;
    if (!q || !q->max_pending_children) return false;
    request_sock* gone = nullptr;
    {
        spin_bh_guard guard(&q->queue_lock);
        if (q->pending_children >= q->max_pending_children) {
            request_sock* head = q->reset_head;
            if (!head || time_after(head->req_expires, jiffies)) {
                NET_INC_STATS(NET_MIB_TCPFASTOPENLISTENOVERFLOW);
                return false;
            }
            q->reset_head = head->req_next;
            if (!q->reset_head) q->reset_tail = nullptr;
            q->pending_children--;
            gone = head;
        }
    }
    if (gone) reqsk_free(gone);
    return true;
}

// The child of a SYN that carried data behind a good cookie: made now, on
// the accept queue at once, its SYN's data readable before the handshake
// ends. It keeps a copy of the request to send the SYN-ACK again, and goes
// on the route the request found. The family table makes it like any
// other child, locked before it can be found: a segment for it on the
// other CPU waits until it is set up.
bool tcp_fastopen_create_child(struct sock* sk, skbuff* skb, dst* d, request_sock* req) {
    fastopen_queue* q = inet_csk(sk)->accept_queue.fastopen_queue;
    request_sock* own = reqsk_alloc(req->req_ops);
    if (!own) return false;
    req->req_retrans = 0;
    req->req_timeouts = 0;
    req->req_child = nullptr;
    // The SYN-ACK keeps the caller's reference; the child takes its own.
    dst_hold(d);
    struct sock* child = inet_csk(sk)->af_ops->syn_recv_sock(sk, skb, req, d);
    if (!child) {
        reqsk_free(own);
        return false;
    }
    {
        spin_bh_guard guard(&q->queue_lock);
        q->pending_children++;
    }
    tcp_sock* tp = tcp_sk(child);
    const tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    *own = *req;
    own->req_next = nullptr;
    // Until accept takes the child (and clears this), a reset of it gives
    // its place back at once.
    own->req_child = child;
    sock_hold(sk);
    own->req_listener = sk;
    tp->fastopen_child_req = own;
    // A SYN's window is never scaled.
    tp->send_window = ntohs(tcp_hdr(skb)->window);
    tp->max_peer_window = tp->send_window;
    inet_csk_reset_xmit_timer(child, ICSK_TIME_RETRANS, TCP_TIMEOUT_INIT);
    inet_csk_reqsk_queue_add(sk, req, child);
    (void)inet_csk(child)->af_ops->rebuild_header(child);
    tcp_init_congestion_control(child);
    tcp_init_metrics(child);
    tcp_init_buffer_space(child);
    u32 end = tcb->seg_seq + 1;
    if (tcb->seg_end_seq != end) {
        skbuff* data = skb_clone(skb, GFP_ATOMIC);
        if (data) {
            skb_dst_drop(data);
            skb_pull(data, tcp_hdr(data)->doff * 4u);
            tcp_seg_cb* dcb = TCP_SKB_CB(data);
            dcb->seg_seq++;
            dcb->hdr_flags &= static_cast<u8>(~TCPHDR_SYN);
            skb_set_owner_r(data, child);
            __skb_queue_tail(&child->sk_receive_queue, data);
            tp->syn_data_was_acked = 1;
            end = tcb->seg_end_seq;
        }
    }
    tp->recv_next = tp->window_update_seq = end;
    own->req_recv_next = req->req_recv_next = end;
    sk->sk_data_ready(sk);
    spin_unlock(&child->sk_lock.slock);
    return true;
}

}  // namespace

int tcp_fastopen_reset_cipher(const void* key, unsigned len) {
    if (len != TCP_FASTOPEN_KEY_LENGTH) return -EINVAL;
    auto* ctx = static_cast<tcp_fastopen_context*>(kzalloc(sizeof(tcp_fastopen_context), GFP_KERNEL));
    if (!ctx) return -ENOMEM;
    ctx->tfm = crypto_alloc_cipher("aes", 0, 0);
    if (IS_ERR(ctx->tfm)) {
        int err = static_cast<int>(PTR_ERR(ctx->tfm));
        kfree(ctx);
        pr_err("TCP: TFO aes cipher alloc error: %d\n", err);
        return err;
    }
    int err = crypto_cipher_setkey(ctx->tfm, static_cast<const u8*>(key), len);
    if (err) {
        pr_err("TCP: TFO cipher key error: %d\n", err);
        crypto_free_cipher(ctx->tfm);
        kfree(ctx);
        return err;
    }
    memcpy(ctx->key, key, len);
    tcp_fastopen_context* old;
    {
        spin_guard guard(&tcp_fastopen_ctx_lock);
        old = tcp_fastopen_ctx;
        rcu_assign_pointer(tcp_fastopen_ctx, ctx);
    }
    if (old) call_rcu_sched(&old->rcu, tcp_fastopen_ctx_free);
    return 0;
}

void tcp_fastopen_init_key_once(bool publish) {
    {
        spin_irqsave_guard guard(&tcp_fastopen_once_lock);
        if (tcp_fastopen_key_drawn) return;
        tcp_fastopen_key_drawn = true;
        get_random_bytes(tcp_fastopen_first_key, sizeof(tcp_fastopen_first_key));
    }
    // A failure leaves no key: cookies are then simply not offered.
    if (publish) ignore_result(tcp_fastopen_reset_cipher(tcp_fastopen_first_key, sizeof(tcp_fastopen_first_key)));
}

void tcp_fastopen_get_key(u32 key[4]) {
    memset(key, 0, 16);
    rcu_read_lock();
    if (tcp_fastopen_context* ctx = rcu_dereference(tcp_fastopen_ctx)) memcpy(key, ctx->key, 16);
    rcu_read_unlock();
}

bool tcp_try_fastopen(struct sock* sk, skbuff* skb, request_sock* req, fastopen_cookie* foc, dst* d) {
    const tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    bool syn_data = tcb->seg_end_seq != tcb->seg_seq + 1;
    if (foc->len == 0) NET_INC_STATS(NET_MIB_TCPFASTOPENCOOKIEREQD);
    if (!(sysctl_tcp_fastopen & TFO_SERVER_ENABLE) || (!syn_data && foc->len < 0) ||
        !tcp_fastopen_queue_check(sk)) {
        foc->len = -1;
        return false;
    }
    fastopen_cookie valid = {};
    valid.len = -1;
    bool take = false;
    if (syn_data && (sysctl_tcp_fastopen & TFO_SERVER_COOKIE_NOT_REQD)) {
        take = true;
    } else if (foc->len >= 0) {
        bool have = tcp_fastopen_cookie_gen(ip_hdr(skb)->saddr, ip_hdr(skb)->daddr, &valid);
        if (have && foc->len == TCP_FASTOPEN_COOKIE_SIZE &&
            !crypto_memneq(foc->val, valid.val, TCP_FASTOPEN_COOKIE_SIZE))
            take = true;
        else if (foc->len > 0)
            NET_INC_STATS(NET_MIB_TCPFASTOPENPASSIVEFAIL);
    }
    if (take) {
        if (tcp_fastopen_create_child(sk, skb, d, req)) {
            foc->len = -1;
            NET_INC_STATS(NET_MIB_TCPFASTOPENPASSIVE);
            return true;
        }
        NET_INC_STATS(NET_MIB_TCPFASTOPENPASSIVEFAIL);
    }
    *foc = valid;
    return false;
}
EXPORT_SYMBOL(tcp_try_fastopen);

void reqsk_fastopen_remove(struct sock* sk, request_sock* req, bool reset) {
    struct sock* lsk = req->req_listener;
    tcp_sk(sk)->fastopen_child_req = nullptr;
    fastopen_queue* q = inet_csk(lsk)->accept_queue.fastopen_queue;
    bool keep = false;
    if (q) {
        spin_bh_guard guard(&q->queue_lock);
        q->pending_children--;
        // A child reset after it was accepted (closed by its owner since or
        // not) keeps its place for a while.
        if (reset && lsk->sk_state == TCP_LISTEN && !req->req_child) {
            req->req_expires = jiffies + TCP_FASTOPEN_RESET_HOLD;
            req->req_next = nullptr;
            req->req_listener = nullptr;
            if (q->reset_tail)
                q->reset_tail->req_next = req;
            else
                q->reset_head = req;
            q->reset_tail = req;
            q->pending_children++;
            keep = true;
        }
    }
    if (keep)
        sock_put(lsk);
    else
        reqsk_drop(req);
}

namespace {

// The listener's Fast Open state lives as long as the sock: children that
// were reset may still report to it after the listener closed.
void tcp_sock_destruct(struct sock* sk) {
    inet_sock_destruct(sk);
    tcp_fastopen_destroy_queue(sk);
}

}  // namespace

int fastopen_init_queue(struct sock* sk, int backlog) {
    request_queue* queue = &inet_csk(sk)->accept_queue;
    // Cookies are made in soft interrupts: the key's cipher is set up
    // here, where allocation may sleep.
    tcp_fastopen_init_key_once(true);
    if (!queue->fastopen_queue) {
        auto* q = static_cast<fastopen_queue*>(kzalloc(sizeof(fastopen_queue), sk->sk_allocation));
        if (!q) return -ENOMEM;
        spin_lock_init(&q->queue_lock);
        queue->fastopen_queue = q;
        sk->sk_destruct = tcp_sock_destruct;
    }
    queue->fastopen_queue->max_pending_children = backlog;
    return 0;
}

void tcp_fastopen_drop_resets(struct sock* sk) {
    fastopen_queue* q = inet_csk(sk)->accept_queue.fastopen_queue;
    if (!q) return;
    request_sock* req;
    {
        spin_bh_guard guard(&q->queue_lock);
        req = q->reset_head;
        q->reset_head = q->reset_tail = nullptr;
        for (const request_sock* r = req; r; r = r->req_next) q->pending_children--;
    }
    while (req) {
        request_sock* next = req->req_next;
        reqsk_free(req);
        req = next;
    }
}

void tcp_fastopen_destroy_queue(struct sock* sk) {
    fastopen_queue* q = inet_csk(sk)->accept_queue.fastopen_queue;
    if (!q) return;
    tcp_fastopen_drop_resets(sk);
    inet_csk(sk)->accept_queue.fastopen_queue = nullptr;
    kfree(q);
}

void tcp_free_fastopen_req(tcp_sock* tp) {
    kfree(tp->fastopen_request);
    tp->fastopen_request = nullptr;
}

void tcp_fastopen_synack_timer(struct sock* sk) {
    request_sock* req = tcp_sk(sk)->fastopen_child_req;
    // One more try than for a plain request (the data are already taken),
    // unless the socket has its own limit.
    const int max_retries = inet_csk(sk)->syn_retries ? inet_csk(sk)->syn_retries : sysctl_tcp_synack_retries + 1;
    req->req_ops->syn_ack_timeout(req);
    if (req->req_retrans >= max_retries) {
        tcp_write_err(sk);
        return;
    }
    ipv4_flow_key fl;
    if (!req->req_af_ops->send_synack(req->req_listener, nullptr, &fl, req, nullptr)) {
        NET_INC_STATS(NET_MIB_TCPSYNRETRANS);
        TCP_INC_STATS(TCP_MIB_RETRANSSEGS);
    }
    req->req_retrans++;
    // The wait doubles up to the RTO's cap (a socket's limit may allow
    // far more tries than doublings fit in the timer).
    const unsigned long wait = req->req_retrans < 8 ? TCP_TIMEOUT_INIT << req->req_retrans : TCP_RTO_MAX;
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, wait < TCP_RTO_MAX ? wait : TCP_RTO_MAX);
}

bool tcp_fastopen_check_req(struct sock* sk, const skbuff* skb) {
    request_sock* req = tcp_sk(sk)->fastopen_child_req;
    const tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    // The SYN again: our SYN-ACK was lost.
    if (tcb->seg_seq == req->peer_isn && (tcb->hdr_flags & (TCPHDR_SYN | TCPHDR_RST | TCPHDR_ACK)) == TCPHDR_SYN) {
        ipv4_flow_key fl;
        if (!tcp_req_oow_rate_limited(req, skb))
            (void)req->req_af_ops->send_synack(req->req_listener, nullptr, &fl, req, nullptr);
        return true;
    }
    return false;
}
