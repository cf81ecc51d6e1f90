// Stream data without user copies: page sends (sendfile), the in-kernel
// reader of the receive queue and splice from a connection into a pipe.
#include <net/rps.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/mm.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/skbuff.h>
#include <ulvek/uio.h>
#include <uapi/ulvek/fcntl.h>
#include <uapi/ulvek/socket.h>

// A page goes through the send path, which sizes, marks and pushes its
// segments as for any send: attached by reference where the route gathers
// and checksums, copied where it does not. More pages to come cork the
// tail as more data does.
int tcp_sendpage(struct sock* sk, page* pg, int offset, size_t size, int flags) {
    if (offset < 0 || static_cast<size_t>(offset) > PAGE_SIZE || size > PAGE_SIZE - offset) return -EINVAL;
    msghdr m = {};
    bio_segment seg = {pg, static_cast<u32>(size), static_cast<u32>(offset)};
    iov_iter_bvec(&m.msg_iter, WRITE | ITER_BVEC, &seg, 1, static_cast<u32>(size));
    if (flags & MSG_SENDPAGE_NOTLAST) flags |= MSG_MORE;
    m.msg_flags = static_cast<unsigned>(flags & ~MSG_SENDPAGE_NOTLAST);
    return tcp_sendmsg(nullptr, sk, &m, size);
}

namespace {

void tcp_eat_skb(struct sock* sk, skbuff* skb) {
    __skb_unlink(skb, &sk->sk_receive_queue);
    kfree_skb(skb);
}

}  // namespace

skbuff* tcp_recv_skb(struct sock* sk, u32 seq, u32* off) {
    skbuff* skb;
    while ((skb = skb_peek(&sk->sk_receive_queue))) {
        const tcp_seg_cb* tcb = TCP_SKB_CB(skb);
        u32 offset = seq - tcb->seg_seq;
        if (tcb->hdr_flags & TCPHDR_SYN) offset--;
        if (offset < skb->len || (tcb->hdr_flags & TCPHDR_FIN)) {
            *off = offset;
            return skb;
        }
        // Wholly read already.
        tcp_eat_skb(sk, skb);
    }
    return nullptr;
}

int tcp_read_sock(struct sock* sk, read_descriptor* desc, sk_read_actor_t actor) {
    tcp_sock* tp = tcp_sk(sk);
    if (sk->sk_state == TCP_LISTEN) return -ENOTCONN;
    u32 seq = tp->read_seq;
    u32 offset = 0;
    int copied = 0;
    skbuff* skb;
    while ((skb = tcp_recv_skb(sk, seq, &offset))) {
        if (offset < skb->len) {
            size_t len = skb->len - offset;
            // The walk stops before the urgent mark, so that the reader
            // learns of it; from the mark on it goes on as a read does,
            // without the urgent byte unless that is inline (else a
            // splice at the mark would wait for good on data it has).
            if (tp->urgent_state) {
                const u32 urg_offset = tp->urgent_seq - seq;
                if (urg_offset < len) {
                    if (urg_offset) {
                        len = urg_offset;
                    } else if (copied) {
                        break;
                    } else if (!sock_flag(sk, SOCK_URGINLINE)) {
                        ++seq;
                        ++offset;
                        if (!--len) {
                            tp->read_seq = seq;
                            continue;
                        }
                    }
                }
            }
            const int used = actor(desc, skb, offset, len);
            if (used <= 0) {
                if (!copied) copied = used;
                break;
            }
            if (static_cast<size_t>(used) <= len) {
                seq += static_cast<u32>(used);
                copied += used;
            }
            // The actor may have let the lock go: find the segment of the
            // last byte taken again; it may have grown meanwhile.
            skb = tcp_recv_skb(sk, seq - 1, &offset);
            if (!skb) break;
            if (offset + 1 != skb->len) continue;
        }
        if (TCP_SKB_CB(skb)->hdr_flags & TCPHDR_FIN) {
            tcp_eat_skb(sk, skb);
            ++seq;
            break;
        }
        tcp_eat_skb(sk, skb);
        if (!desc->count) break;
        tp->read_seq = seq;
    }
    tp->read_seq = seq;
    if (tp->urgent_state && after(tp->read_seq, tp->urgent_seq)) {
        tp->urgent_state = 0;
        tcp_fast_path_check(sk);
    }
    tcp_rcv_space_adjust(sk);
    if (copied > 0) {
        tcp_recv_skb(sk, seq, &offset);
        tcp_cleanup_rbuf(sk, copied);
    }
    return copied;
}

namespace {

struct tcp_splice_state {
    struct sock* sk;
    pipe_info* pipe;
    size_t len;
    unsigned flags;
};

int tcp_splice_data_recv(read_descriptor* desc, skbuff* skb, unsigned offset, size_t len) {
    auto* tss = static_cast<tcp_splice_state*>(desc->arg);
    if (len > desc->count) len = desc->count;
    const ssize_t ret = skb_splice_bits(skb, tss->sk, offset, tss->pipe, static_cast<unsigned>(len), tss->flags);
    if (ret > 0) desc->count -= static_cast<size_t>(ret);
    return static_cast<int>(ret);
}

int __tcp_splice_read(struct sock* sk, tcp_splice_state* tss) {
    read_descriptor desc = {tss->len, tss, 0};
    return tcp_read_sock(sk, &desc, tcp_splice_data_recv);
}

}  // namespace

ssize_t tcp_splice_read(socket* sock, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags) {
    struct sock* sk = sock->sk;
    sock_rps_record_flow(sk);
    if (*ppos) return -ESPIPE;
    tcp_splice_state tss = {sk, pipe, len, flags};
    ssize_t spliced = 0;
    int ret = 0;
    lock_sock(sk);
    long timeo = sock_rcvtimeo(sk, sock->file && (sock->file->f_flags & O_NONBLOCK));
    while (tss.len) {
        ret = __tcp_splice_read(sk, &tss);
        if (ret < 0) break;
        if (!ret) {
            if (spliced || sock_flag(sk, SOCK_DONE)) break;
            if (sk->sk_err) {
                ret = sock_error(sk);
                break;
            }
            if (sk->sk_shutdown & RCV_SHUTDOWN) break;
            if (sk->sk_state == TCP_CLOSE) {
                // Never connected; a closed connection ends as a stream does.
                if (!sock_flag(sk, SOCK_DONE)) ret = -ENOTCONN;
                break;
            }
            if (!timeo) {
                ret = -EAGAIN;
                break;
            }
            sk_wait_data(sk, &timeo);
            if (signal_pending(current)) {
                ret = sock_intr_errno(timeo);
                break;
            }
            continue;
        }
        tss.len -= static_cast<size_t>(ret);
        spliced += ret;
        if (!timeo) break;
        release_sock(sk);
        lock_sock(sk);
        if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) || signal_pending(current))
            break;
    }
    release_sock(sk);
    return spliced ? spliced : ret;
}
