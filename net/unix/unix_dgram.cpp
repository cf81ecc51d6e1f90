// Unix datagram and sequenced-packet sockets: connecting to a default peer,
// sending whole messages with the queue limit, receiving them, and the
// datagram poll with its relay of the peer's wake-ups.
#include <net/net_namespace.h>
#include <ulvek/errno.h>
#include <ulvek/filter.h>
#include <ulvek/kernel.h>
#include <ulvek/pid.h>
#include <ulvek/poll.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include "unix_internal.h"

namespace {

constexpr u32 UNIX_DGRAM_LINEAR_MAX = 16192;

}  // namespace

// A poller's socket hooked on its peer's peer_wait: the peer's wake-ups go
// on to the poller's own wait record, so the poll table never holds the
// peer's queue and the hook goes away with the connection.
int unix_dgram_peer_wake_relay(waitqueue_entry* q, unsigned, int, void* key) {
    unix_sock* u = container_of(q, unix_sock, peer_wake);
    struct sock* sk = &u->sk;
    struct sock* target = u->peer_wake_target;
    if (target) {
        __remove_wait_queue(&unix_sk(target)->peer_wq.wait, q);
        u->peer_wake_target = nullptr;
    }
    rcu_read_lock();
    socket_wq* wq = rcu_dereference(sk->sk_wq);
    if (wq && waitqueue_active(&wq->wait)) __wake_up(&wq->wait, TASK_INTERRUPTIBLE, 1, key);
    rcu_read_unlock();
    return 0;
}

namespace {

bool unix_dgram_peer_wake_connect(struct sock* sk, struct sock* other) {
    unix_sock* u = unix_sk(sk);
    unix_sock* uo = unix_sk(other);
    bool hooked = false;
    spin_lock(&uo->peer_wq.wait.lock);
    if (!u->peer_wake_target) {
        u->peer_wake_target = other;
        __add_wait_queue(&uo->peer_wq.wait, &u->peer_wake);
        hooked = true;
    }
    spin_unlock(&uo->peer_wq.wait.lock);
    return hooked;
}

// Hooks sk on other's queue when other is full; true when sk must wait.
bool unix_dgram_peer_wake_me(struct sock* sk, struct sock* other) {
    bool hooked = unix_dgram_peer_wake_connect(sk, other);
    if (unix_recvq_full(other)) return true;
    if (hooked) unix_dgram_peer_wake_disconnect(sk, other);
    return false;
}

void unix_dgram_disconnected(struct sock* sk, struct sock* other) {
    if (!skb_queue_empty(&sk->sk_receive_queue)) {
        skb_queue_purge(&sk->sk_receive_queue);
        wake_up_interruptible_all(&unix_sk(sk)->peer_wq.wait);
        if (!sock_flag(other, SOCK_DEAD) && unix_peer(other) == sk) {
            other->sk_err = ECONNRESET;
            other->sk_error_report(other);
        }
    }
}

}  // namespace

void unix_dgram_peer_wake_disconnect(struct sock* sk, struct sock* other) {
    unix_sock* u = unix_sk(sk);
    unix_sock* uo = unix_sk(other);
    spin_lock(&uo->peer_wq.wait.lock);
    if (u->peer_wake_target == other) {
        __remove_wait_queue(&uo->peer_wq.wait, &u->peer_wake);
        u->peer_wake_target = nullptr;
    }
    spin_unlock(&uo->peer_wq.wait.lock);
}

int unix_dgram_connect(socket* sock, sockaddr* addr, int alen, int) {
    struct sock* sk = sock->sk;
    auto* sunaddr = reinterpret_cast<sockaddr_un*>(addr);
    struct sock* other;
    int err;
    if (alen >= static_cast<int>(sizeof(u16)) && addr->sa_family == AF_UNSPEC) {
        other = nullptr;
        unix_state_lock(sk);
    } else {
        unsigned hash = 0;
        alen = unix_mkname(sunaddr, alen, &hash);
        if (alen < 0) return alen;
        if (test_bit(SOCK_PASSCRED, &sock->flags) && !unix_sk(sk)->bound_name) {
            err = unix_autobind(sock);
            if (err) return err;
        }
    restart:
        other = unix_find_other(&init_net, sunaddr, alen, sock->type, hash, &err);
        if (!other) return err;
        unix_state_double_lock(sk, other);
        if (sock_flag(other, SOCK_DEAD)) {
            unix_state_double_unlock(sk, other);
            sock_put(other);
            other = nullptr;
            goto restart;
        }
        if (!unix_may_send(sk, other)) {
            unix_state_double_unlock(sk, other);
            sock_put(other);
            return -EPERM;
        }
    }
    struct sock* old_peer = unix_peer(sk);
    unix_sk(sk)->peer_sk = other;
    if (old_peer) {
        if (other != old_peer) unix_dgram_peer_wake_disconnect(sk, old_peer);
    }
    if (other)
        unix_state_double_unlock(sk, other);
    else
        unix_state_unlock(sk);
    if (old_peer) {
        if (other != old_peer) unix_dgram_disconnected(sk, old_peer);
        sock_put(old_peer);
    }
    return 0;
}

int unix_dgram_sendmsg(kiocb*, socket* sock, msghdr* m, size_t len) {
    struct sock* sk = sock->sk;
    auto* sunaddr = static_cast<sockaddr_un*>(m->msg_name);
    struct sock* other = nullptr;
    int namelen = 0;
    unsigned hash = 0;
    skbuff* skb = nullptr;
    u32 data_len = 0;
    long timeo;
    int depth;
    scm_data scm = {nullptr, nullptr, {0, static_cast<u32>(-1), static_cast<u32>(-1)}};
    wait_for_unix_gc();
    int err = __scm_send(sock, m, &scm);
    if (err < 0) return err;
    err = -EOPNOTSUPP;
    if (m->msg_flags & MSG_OOB) goto out;
    if (m->msg_namelen) {
        err = unix_mkname(sunaddr, m->msg_namelen, &hash);
        if (err < 0) goto out;
        namelen = err;
    } else {
        sunaddr = nullptr;
        err = -ENOTCONN;
        other = unix_peer_get(sk);
        if (!other) goto out;
    }
    if (test_bit(SOCK_PASSCRED, &sock->flags) && !unix_sk(sk)->bound_name) {
        err = unix_autobind(sock);
        if (err) goto out;
    }
    err = -EMSGSIZE;
    if (len > static_cast<size_t>(sk->sk_sndbuf - 32)) goto out;
    // Beyond the linear part's 16,192 bytes the rest goes to whole pages,
    // rounded up, so the linear part never needs a larger allocation.
    if (len > UNIX_DGRAM_LINEAR_MAX)
        data_len = (min(static_cast<u32>(len) - UNIX_DGRAM_LINEAR_MAX, 69632u) + 4095u) & ~4095u;
    skb = sock_alloc_send_pskb(sk, static_cast<u32>(len) - data_len, data_len, m->msg_flags & MSG_DONTWAIT, &err, 3);
    if (!skb) goto out;
    depth = unix_scm_to_skb(&scm, skb, true);
    if (depth < 0) {
        err = depth;
        goto out_free;
    }
    // The pages beyond the linear part count once they are to be filled.
    skb_put(skb, static_cast<u32>(len) - data_len);
    skb->data_len = data_len;
    skb->len = static_cast<u32>(len);
    err = skb_copy_datagram_from_iter(skb, 0, &m->msg_iter, static_cast<int>(len));
    if (err) goto out_free;
    timeo = sock_sndtimeo(sk, m->msg_flags & MSG_DONTWAIT);

restart:
    if (!other) {
        err = -ECONNRESET;
        if (!sunaddr) goto out_free;
        other = unix_find_other(&init_net, sunaddr, namelen, sk->sk_type, hash, &err);
        if (!other) goto out_free;
    }
    if (sk_filter(other, skb) < 0) {
        // Dropped by the receiver's filter: the sender is not told.
        err = static_cast<int>(len);
        goto out_free;
    }
    unix_state_lock(other);
    err = -EPERM;
    if (!unix_may_send(sk, other)) goto out_unlock;
    if (sock_flag(other, SOCK_DEAD)) {
        unix_state_unlock(other);
        sock_put(other);
        err = 0;
        unix_state_lock(sk);
        if (unix_peer(sk) == other) {
            unix_sk(sk)->peer_sk = nullptr;
            unix_dgram_peer_wake_disconnect(sk, other);
            unix_state_unlock(sk);
            unix_dgram_disconnected(sk, other);
            sock_put(other);
            err = -ECONNREFUSED;
        } else {
            unix_state_unlock(sk);
        }
        other = nullptr;
        if (err) goto out_free;
        goto restart;
    }
    err = -EPIPE;
    if (other->sk_shutdown & RCV_SHUTDOWN) goto out_unlock;
    if (unix_peer(other) != sk && unix_recvq_full(other)) {
        if (!timeo) {
            err = -EAGAIN;
            goto out_unlock;
        }
        timeo = unix_wait_for_peer(other, timeo);
        err = sock_intr_errno(timeo);
        if (signal_pending(current)) goto out_free;
        goto restart;
    }
    if (sock_flag(other, SOCK_RCVTSTAMP)) skb->stamp = ktime_get_real();
    maybe_add_creds(skb, sock, other);
    skb_queue_tail(&other->sk_receive_queue, skb);
    if (depth + 1 > unix_sk(other)->pass_depth) unix_sk(other)->pass_depth = static_cast<u8>(depth + 1);
    unix_state_unlock(other);
    other->sk_data_ready(other);
    sock_put(other);
    scm_destroy(&scm);
    return static_cast<int>(len);

out_unlock:
    unix_state_unlock(other);
out_free:
    kfree_skb(skb);
out:
    if (other) sock_put(other);
    scm_destroy(&scm);
    return err;
}

int unix_seqpacket_sendmsg(kiocb* iocb, socket* sock, msghdr* m, size_t len) {
    struct sock* sk = sock->sk;
    int err = sock_error(sk);
    if (err) return err;
    if (sk->sk_state != TCP_ESTABLISHED) return -ENOTCONN;
    m->msg_namelen = 0;
    return unix_dgram_sendmsg(iocb, sock, m, len);
}

int unix_dgram_recvmsg(kiocb*, socket* sock, msghdr* m, size_t size, int flags) {
    struct sock* sk = sock->sk;
    unix_sock* u = unix_sk(sk);
    if (flags & MSG_OOB) return -EOPNOTSUPP;
    if (mutex_lock_interruptible(&u->readlock)) return (flags & MSG_DONTWAIT) ? -EAGAIN : -ERESTARTSYS;
    int peeked;
    int skip = (flags & MSG_PEEK) && sk->sk_peek_off >= 0 ? sk->sk_peek_off : 0;
    int err;
    skbuff* skb = __skb_recv_datagram(sk, static_cast<unsigned>(flags), &peeked, &skip, &err);
    if (!skb) {
        if (sk->sk_type == SOCK_SEQPACKET && err == -EAGAIN && (sk->sk_shutdown & RCV_SHUTDOWN)) err = 0;
        mutex_unlock(&u->readlock);
        return err;
    }
    __wake_up_sync_key(&u->peer_wq.wait, TASK_INTERRUPTIBLE, 1,
                       reinterpret_cast<void*>(static_cast<uintptr_t>(POLLOUT | POLLWRNORM | POLLWRBAND)));
    if (m->msg_name) unix_copy_addr(m, skb->owner);
    int remaining = static_cast<int>(skb->len) - skip;
    if (static_cast<int>(size) > remaining)
        size = static_cast<size_t>(remaining);
    else if (static_cast<int>(size) < remaining)
        m->msg_flags |= MSG_TRUNC;
    err = skb_copy_datagram_iter(skb, skip, &m->msg_iter, static_cast<int>(size));
    if (err) {
        skb_free_datagram(sk, skb);
        mutex_unlock(&u->readlock);
        return err;
    }
    sock_recv_ts_and_drops(m, sk, skb);
    unix_msg_cb* cb = UNIXCB(skb);
    scm_data scm = {get_pid(cb->sender_pid), nullptr, {0, cb->sender_uid, cb->sender_gid}};
    if (!(flags & MSG_PEEK)) {
        if (cb->passed_files) unix_take_fds(&scm, skb);
        if (sk->sk_peek_off >= 0) sk->sk_peek_off = max(sk->sk_peek_off - static_cast<int>(skb->len), 0);
    } else {
        if (sk->sk_peek_off >= 0) sk->sk_peek_off += static_cast<int>(size);
        if (cb->passed_files) unix_peek_fds_into(&scm, skb);
    }
    int result = (flags & MSG_TRUNC) ? remaining : static_cast<int>(size);
    skb_free_datagram(sk, skb);
    mutex_unlock(&u->readlock);
    unix_recv_control(sock, m, &scm, scm.scm_pid != nullptr);
    return result;
}

int unix_seqpacket_recvmsg(kiocb* iocb, socket* sock, msghdr* m, size_t size, int flags) {
    if (sock->sk->sk_state != TCP_ESTABLISHED) return -ENOTCONN;
    return unix_dgram_recvmsg(iocb, sock, m, size, flags);
}

unsigned unix_dgram_poll(file* f, socket* sock, poll_wait_table* wait) {
    struct sock* sk = sock->sk;
    poll_wait(f, sk_sleep(sk), wait);
    bool connecting;
    unsigned mask = datagram_poll_read_mask(sk, &connecting);
    if (connecting) return mask;
    unsigned long want = wait ? wait->key : ~0ul;
    if (!(want & (POLLWRBAND | POLLWRNORM | POLLOUT))) return mask;
    bool writable = unix_writable(sk);
    if (writable) {
        unix_state_lock(sk);
        struct sock* other = unix_peer(sk);
        if (other && unix_peer(other) != sk && unix_dgram_peer_wake_me(sk, other)) writable = false;
        unix_state_unlock(sk);
    }
    if (writable)
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    return mask;
}
