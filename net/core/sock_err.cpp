// The socket error queue: extended errors queued as packets (charged to the
// receive buffer) and taken back by an error-queue read.
#include <net/dst.h>
#include <net/sock.h>
#include <ulvek/errno.h>

int sock_queue_err_skb(struct sock* sk, skbuff* skb) {
    if (atomic_read(&sk->sk_rmem_alloc) + static_cast<int>(skb->mem_charge) >= sk->sk_rcvbuf) return -ENOMEM;
    skb_orphan(skb);
    skb->dev = nullptr;
    skb_set_owner_r(skb, sk);
    skb_dst_drop(skb);
    skb_queue_tail(&sk->sk_error_queue, skb);
    if (!sock_flag(sk, SOCK_DEAD)) sk->sk_data_ready(sk);
    return 0;
}

skbuff* sock_dequeue_err_skb(struct sock* sk) {
    skbuff* skb = skb_dequeue(&sk->sk_error_queue);
    return skb;
}
