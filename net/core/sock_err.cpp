// The socket error queue: extended errors queued as packets (charged to the
// receive buffer) and taken back by an error-queue read.
#include <net/dst.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/net.h>
#include <ulvek/export.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <net/inet_common.h>
#include <net/scm.h>

// Reports are charged to the receive buffer alone: they never draw on the
// protocol's page pool, so nothing moves in the forward allocation.
void sock_rmem_free(skbuff* skb) { atomic_sub(static_cast<int>(skb->mem_charge), &skb->owner->sk_rmem_alloc); }

int sock_queue_err_skb(struct sock* sk, skbuff* skb) {
    if (atomic_read(&sk->sk_rmem_alloc) + static_cast<int>(skb->mem_charge) >= sk->sk_rcvbuf) return -ENOMEM;
    // An owner without a release function would keep its charge for ever.
    BUG_ON(skb->owner && !skb->release_fn);
    skb_orphan(skb);
    skb->dev = nullptr;
    skb->owner = sk;
    skb->release_fn = sock_rmem_free;
    atomic_add(static_cast<int>(skb->mem_charge), &sk->sk_rmem_alloc);
    skb_dst_drop(skb);
    skb_queue_tail(&sk->sk_error_queue, skb);
    if (!sock_flag(sk, SOCK_DEAD)) sk->sk_data_ready(sk);
    return 0;
}

// The pending error becomes the next report's, so that a reader woken for
// the error finds the queue's next entry reflected in SO_ERROR and poll.
skbuff* sock_dequeue_err_skb(struct sock* sk) {
    skbuff_queue* q = &sk->sk_error_queue;
    int err = 0;
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    skbuff* skb = __skb_dequeue(q);
    if (skbuff* next = skb_peek(q)) err = static_cast<int>(SKB_EXT_ERR(next)->ee.ee_errno);
    spin_unlock_irqrestore(&q->lock, flags);
    sk->sk_err = err;
    if (err) sk->sk_error_report(sk);
    return skb;
}

skbuff* sock_take_err_skb(struct sock* sk, msghdr* m, int len, int* result) {
    skbuff* skb = sock_dequeue_err_skb(sk);
    if (!skb) {
        *result = -EAGAIN;
        return nullptr;
    }
    int copied = static_cast<int>(skb->len);
    if (copied > len) {
        m->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    if (int err = skb_copy_datagram_iter(skb, 0, &m->msg_iter, copied)) {
        kfree_skb(skb);
        *result = err;
        return nullptr;
    }
    *result = copied;
    return skb;
}

int sock_recv_errqueue(struct sock* sk, msghdr* m, int len, int level, int type) {
    int copied;
    skbuff* skb = sock_take_err_skb(sk, m, len, &copied);
    if (!skb) return copied;
    constexpr unsigned long stamping =
        (1ul << SOCK_TIMESTAMP) | (1ul << SOCK_RCVTSTAMP) | (1ul << SOCK_TIMESTAMPING_RX_SOFTWARE);
    if ((sk->sk_flags & stamping) || sk->sk_tsflags)
        __sock_recv_timestamp(m, sk, skb);
    else
        sk->sk_stamp = skb->stamp;
    __sock_recv_wifi_status(m, sk, skb);
    put_cmsg(m, level, type, sizeof(SKB_EXT_ERR(skb)->ee), &SKB_EXT_ERR(skb)->ee);
    m->msg_flags |= MSG_ERRQUEUE;
    kfree_skb(skb);
    return copied;
}
EXPORT_SYMBOL(sock_recv_errqueue);

// Whether transmit stamps may carry the sent bytes back to user space
// without the raw-network capability.
constinit int sysctl_tstamp_allow_data = 1;

namespace {

// A stamp that carries the sent packet shows its headers to the socket's
// owner: without the setting, only a socket opened with the raw-network
// capability gets one.
bool tstamp_data_allowed(struct sock* sk) {
    if (sysctl_tstamp_allow_data) return true;
    read_lock_bh(&sk->sk_callback_lock);
    const bool ok = sk->sk_socket && sk->sk_socket->file && file_ns_capable(sk->sk_socket->file, CAP_NET_RAW);
    read_unlock_bh(&sk->sk_callback_lock);
    return ok;
}

// Queues the report skb on sk's error queue (freed when sk has no room).
void complete_report(skbuff* skb, struct sock* sk, int kind) {
    sock_exterr_skb* serr = SKB_EXT_ERR(skb);
    memset(serr, 0, sizeof(*serr));
    serr->ee.ee_errno = ENOMSG;
    serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
    serr->ee.ee_info = static_cast<u32>(kind);
    if (sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID) {
        serr->ee.ee_data = skb_shinfo(skb)->stamp_key;
        if (sk->sk_protocol == IPPROTO_TCP) serr->ee.ee_data -= sk->sk_tskey;
    }
    if (sock_queue_err_skb(sk, skb)) kfree_skb(skb);
}

}  // namespace

void __skb_tstamp_tx(skbuff* orig, const ktime_t* hwstamp, struct sock* sk, int kind) {
    if (!sk) return;
    const bool tsonly = sk->sk_tsflags & SOF_TIMESTAMPING_OPT_TSONLY;
    if (!tsonly && !tstamp_data_allowed(sk)) return;
    skbuff* skb;
    if (tsonly) {
        skb = alloc_skb(0, GFP_ATOMIC);
        if (!skb) return;
        skb_shinfo(skb)->tx_bits = skb_shinfo(orig)->tx_bits;
        skb_shinfo(skb)->stamp_key = skb_shinfo(orig)->stamp_key;
    } else {
        skb = skb_clone(orig, GFP_ATOMIC);
        if (!skb) return;
    }
    if (hwstamp)
        skb_shinfo(skb)->hw_stamp = *hwstamp;
    else
        skb->stamp = ktime_get_real();
    complete_report(skb, sk, kind);
}
EXPORT_SYMBOL(__skb_tstamp_tx);

void skb_tstamp_tx(skbuff* orig, const ktime_t* hwstamp) { __skb_tstamp_tx(orig, hwstamp, orig->owner, SCM_TSTAMP_SND); }
EXPORT_SYMBOL(skb_tstamp_tx);

// A driver's clone kept for a hardware stamp comes back stamped. The
// socket is held while queueing: moving the packet's charge onto the
// error queue releases its hold on the socket.
void skb_complete_tx_timestamp(skbuff* skb, ktime_t* hwstamp) {
    struct sock* sk = skb->owner;
    if (!sk || !tstamp_data_allowed(sk)) {
        kfree_skb(skb);
        return;
    }
    sock_hold(sk);
    skb_shinfo(skb)->hw_stamp = *hwstamp;
    complete_report(skb, sk, SCM_TSTAMP_SND);
    sock_put(sk);
}
EXPORT_SYMBOL(skb_complete_tx_timestamp);

void skb_complete_wifi_ack(skbuff* skb, bool acked) {
    struct sock* sk = skb->owner;
    skb->wifi_ack_known = 1;
    skb->wifi_ack_ok = acked;
    if (!sk) {
        kfree_skb(skb);
        return;
    }
    sock_exterr_skb* serr = SKB_EXT_ERR(skb);
    memset(serr, 0, sizeof(*serr));
    serr->ee.ee_errno = ENOMSG;
    serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;  // transmit status shares the origin
    sock_hold(sk);
    if (sock_queue_err_skb(sk, skb)) kfree_skb(skb);
    sock_put(sk);
}
EXPORT_SYMBOL(skb_complete_wifi_ack);
