// Datagram receive helpers: taking (or peeking at) the next packet of a
// socket's receive queue with waiting, freeing it, and the generic
// datagram poll.
#include <net/busy_poll.h>
#include <net/ip.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <ulvek/errno.h>
#include <ulvek/poll.h>
#include <ulvek/netdevice.h>
#include <ulvek/sched.h>

namespace {

bool connection_based(const struct sock* sk) { return sk->sk_type == SOCK_SEQPACKET || sk->sk_type == SOCK_STREAM; }

int receiver_wake_function(waitqueue_entry* wait, unsigned mode, int sync, void* key) {
    // Only data and errors wake a reader (a keyless wake-up, such as a
    // state change, wakes it too).
    unsigned long bits = reinterpret_cast<uintptr_t>(key);
    if (bits && !(bits & (POLLIN | POLLERR))) return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

// Sleeps until the queue's tail is not `last`; 0, or the error that ended
// the wait.
int wait_for_more_packets(struct sock* sk, int* err, long* timeo_p, const skbuff* last) {
    DEFINE_WAIT_FUNC(wait, receiver_wake_function);
    prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    int error = sock_error(sk);
    if (error) goto out_err;
    if (sk->sk_receive_queue.q_prev != last) goto out;
    if (sk->sk_shutdown & RCV_SHUTDOWN) goto out_noerr;
    error = -ENOTCONN;
    if (connection_based(sk) && !(sk->sk_state == TCP_ESTABLISHED || sk->sk_state == TCP_LISTEN)) goto out_err;
    if (signal_pending(current)) goto interrupted;
    error = 0;
    *timeo_p = schedule_timeout(*timeo_p);
out:
    finish_wait(sk_sleep(sk), &wait);
    return error;
interrupted:
    error = sock_intr_errno(*timeo_p);
out_err:
    *err = error;
    goto out;
out_noerr:
    *err = 0;
    error = 1;
    goto out;
}

}  // namespace

bool sk_busy_loop(struct sock* sk, int nonblock) {
    const unsigned long end_time = nonblock ? 0 : busy_loop_us_clock() + read_once(sk->sk_ll_usec);
    bool data = false;
    local_bh_disable();
    rcu_read_lock();
    napi_struct* napi = napi_by_id(sk->sk_napi_id);
    int (*busy_poll)(napi_struct*) = napi ? napi->dev->netdev_ops->ndo_busy_poll : nullptr;
    if (busy_poll) {
        do {
            const int rc = busy_poll(napi);
            if (rc == LL_FLUSH_FAILED) break;
            if (rc > 0) NET_ADD_STATS(NET_MIB_BUSYPOLLRXPACKETS, static_cast<unsigned long>(rc));
        } while (!nonblock && skb_queue_empty(&sk->sk_receive_queue) && !need_resched() && !busy_loop_timeout(end_time));
        data = !skb_queue_empty(&sk->sk_receive_queue);
    }
    rcu_read_unlock();
    local_bh_enable();
    return data;
}

skbuff* __skb_recv_datagram(struct sock* sk, unsigned flags, int* peeked, int* off, int* err) {
    skbuff_queue* queue = &sk->sk_receive_queue;
    int error = sock_error(sk);
    if (error) goto no_packet;
    {
        long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
        do {
            // The caller's offset changes only with the datagram it gets.
            int walk_off = *off;
            *peeked = 0;
            unsigned long cpu_flags;
            spin_lock_irqsave(&queue->lock, cpu_flags);
            skbuff* last = reinterpret_cast<skbuff*>(queue);
            skbuff* skb;
            skb_queue_walk(queue, skb) {
                last = skb;
                *peeked = skb->peek_seen;
                if (flags & MSG_PEEK) {
                    if (walk_off >= static_cast<int>(skb->len) && (skb->len || walk_off || skb->peek_seen)) {
                        walk_off -= static_cast<int>(skb->len);
                        continue;
                    }
                    skb->peek_seen = 1;
                    atomic_inc(&skb->ref_count);
                } else {
                    __skb_unlink(skb, queue);
                }
                spin_unlock_irqrestore(&queue->lock, cpu_flags);
                *off = walk_off;
                return skb;
            }
            spin_unlock_irqrestore(&queue->lock, cpu_flags);
            error = -EAGAIN;
            // The device may hold what we wait for: poll it before giving up or sleeping.
            if (sk_can_busy_loop(sk) && sk_busy_loop(sk, flags & MSG_DONTWAIT)) continue;
            if (!timeo) goto no_packet;
            if (wait_for_more_packets(sk, &error, &timeo, last)) goto no_packet;
        } while (!error || error == -EAGAIN);
        // A wait that ended with an error other than a wake.
        if (error == 0) error = -EAGAIN;
    }
no_packet:
    *err = error;
    return nullptr;
}

skbuff* skb_recv_datagram(struct sock* sk, unsigned flags, int noblock, int* err) {
    int peeked, off = 0;
    return __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &off, err);
}

void skb_free_datagram(struct sock* sk, skbuff* skb) {
    consume_skb(skb);
    sk_mem_reclaim_partial(sk);
}

void skb_free_datagram_locked(struct sock* sk, skbuff* skb) {
    // A peeked datagram another reader still holds stays charged.
    if (atomic_read(&skb->ref_count) != 1 && !atomic_dec_and_test(&skb->ref_count)) return;
    // The charge is given back under the lock the input path charges under.
    bool slow = lock_sock_fast(sk);
    skb_orphan(skb);
    sk_mem_reclaim_partial(sk);
    unlock_sock_fast(sk, slow);
    atomic_set(&skb->ref_count, 1);
    consume_skb(skb);
}

int skb_kill_datagram(struct sock* sk, skbuff* skb, unsigned flags) {
    int err = 0;
    if (flags & MSG_PEEK) {
        err = -ENOENT;
        unsigned long cpu_flags;
        spin_lock_irqsave(&sk->sk_receive_queue.lock, cpu_flags);
        if (skb == skb_peek(&sk->sk_receive_queue)) {
            __skb_unlink(skb, &sk->sk_receive_queue);
            atomic_dec(&skb->ref_count);  // the queue's; the peek's goes below
            err = 0;
        }
        spin_unlock_irqrestore(&sk->sk_receive_queue.lock, cpu_flags);
    }
    kfree_skb(skb);
    atomic_inc(&sk->sk_drops);
    sk_mem_reclaim_partial(sk);
    return err;
}

unsigned datagram_poll_read_mask(struct sock* sk, bool* connecting) {
    unsigned mask = 0;
    *connecting = false;
    if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
        mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
    if (sk->sk_shutdown & RCV_SHUTDOWN) mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (sk->sk_shutdown == SHUTDOWN_MASK) mask |= POLLHUP;
    if (!skb_queue_empty(&sk->sk_receive_queue)) mask |= POLLIN | POLLRDNORM;
    if (connection_based(sk)) {
        if (sk->sk_state == TCP_CLOSE) mask |= POLLHUP;
        *connecting = sk->sk_state == TCP_SYN_SENT;
    }
    return mask;
}

unsigned datagram_poll(file* f, socket* sock, poll_wait_table* wait) {
    struct sock* sk = sock->sk;
    poll_wait(f, sk_sleep(sk), wait);
    bool connecting;
    unsigned mask = datagram_poll_read_mask(sk, &connecting);
    if (connecting) return mask;
    if (sock_writeable(sk))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    return mask;
}

// Completes a checksum in software over the first len bytes (from data),
// on top of the partial sum in csum: 0 when the packet is good. A good
// packet whose device-made complete sum said otherwise is the device's fault.
u16 __skb_checksum_complete_head(skbuff* skb, u32 len) {
    if (len > skb->len) return 0xffff;
    u16 sum = csum_fold(skb_checksum(skb, 0, static_cast<int>(len), skb->csum));
    if (!sum) {
        if (skb->ip_summed == CHECKSUM_COMPLETE && !skb->sum_sw_done) netdev_rx_csum_fault(skb->dev);
    }
    if (!skb_shared(skb)) skb->sum_ok = !sum;
    return sum;
}

// The same over the whole packet; the packet then carries the software sum.
u16 __skb_checksum_complete(skbuff* skb) {
    __wsum csum = skb_checksum(skb, 0, static_cast<int>(skb->len), 0);
    u16 sum = csum_fold(csum_add(skb->csum, csum));
    if (!sum && skb->ip_summed == CHECKSUM_COMPLETE && !skb->sum_sw_done) netdev_rx_csum_fault(skb->dev);
    if (!skb_shared(skb)) {
        skb->csum = csum;
        skb->ip_summed = CHECKSUM_COMPLETE;
        skb->sum_sw_done = 1;
        skb->sum_ok = !sum;
    }
    return sum;
}

int skb_copy_and_csum_datagram_msg(skbuff* skb, int hlen, msghdr* m) {
    const int chunk = static_cast<int>(skb->len) - hlen;
    if (chunk <= 0) return 0;
    if (iov_iter_count(&m->msg_iter) < static_cast<u32>(chunk)) {
        // Only part fits: the sum over the whole packet is checked first.
        if (__skb_checksum_complete(skb)) return -EINVAL;
        return skb_copy_datagram_iter(skb, hlen, &m->msg_iter, chunk) ? -EFAULT : 0;
    }
    // A bad datagram leaves the reader's buffer as if nothing came, so a
    // retry with the next one starts at the same place.
    const iov_iter saved = m->msg_iter;
    __wsum csum = skb_checksum(skb, 0, hlen, skb->csum);
    if (skb_copy_and_csum_datagram(skb, hlen, &m->msg_iter, chunk, &csum)) return -EFAULT;
    if (csum_fold(csum)) {
        m->msg_iter = saved;
        return -EINVAL;
    }
    if (skb->ip_summed == CHECKSUM_COMPLETE && !skb->sum_sw_done) netdev_rx_csum_fault(skb->dev);
    return 0;
}
