// Unix stream sockets: listening, connecting through an embryo, accepting,
// the byte stream in segments with credentials and passed descriptors, and
// the stream poll.
#include <net/net_namespace.h>
#include <ulvek/errno.h>
#include <ulvek/fcntl.h>
#include <ulvek/freezer.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/pid.h>
#include <ulvek/poll.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/string.h>

#include "unix_internal.h"

namespace {

// One segment: 3,904 bytes of linear data and 32 KiB of fragments at most,
// so that no segment needs more than a page of linear memory.
constexpr u32 UNIX_SEG_LINEAR_MAX = 3904;
// This comes to 36,672 bytes, and unix_stream_sendmsg cuts longer writes into several segments of
// at most this size.
constexpr u32 UNIX_SEG_MAX = UNIX_SEG_LINEAR_MAX + 32768;
constexpr int UNIX_SEG_PAGE_ORDER = 3;

// Sleeps until the queue's tail is not `last` or something ends the wait;
// the remaining time.
long unix_stream_data_wait(struct sock* sk, long timeo, skbuff* last) {
    // Call this without the state lock and without the readlock, since it takes the first itself
    // and sleeps. `last` is only compared with the tail, never followed. It is null if the reader
    // found no segment at all, or the last segment a peek offset skipped, so an old tail does not
    // end the wait.
    DEFINE_WAIT(wait);
    unix_state_lock(sk);
    for (;;) {
        // Joining the wait queue before testing the conditions means that a segment queued between
        // the test and the sleep still wakes this task.
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        if (skb_peek_tail(&sk->sk_receive_queue) != last || sk->sk_err || (sk->sk_shutdown & RCV_SHUTDOWN) ||
            signal_pending(current) || !timeo)
            break;
        set_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
        unix_state_unlock(sk);
        // A freeze need not wake a reader: it would see EINTR for a sleep
        // the suspend only paused.
        timeo = freezable_schedule_timeout(timeo);
        unix_state_lock(sk);
        // A dead sock may already have lost its sk_socket, so this test has to come before the
        // flag is cleared through that pointer.
        if (sock_flag(sk, SOCK_DEAD)) break;
        clear_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
    }
    finish_wait(sk_sleep(sk), &wait);
    unix_state_unlock(sk);
    return timeo;
}

// Both the pid reference and the ids must match: a process that changed its uid between two writes
// counts as a different writer.
bool same_writer(const unix_msg_cb* a, const scm_data* scm) {
    return a->sender_pid == scm->scm_pid && a->sender_uid == scm->creds.uid && a->sender_gid == scm->creds.gid;
}

}  // namespace

int unix_listen(socket* sock, int backlog) {
    struct sock* sk = sock->sk;
    unix_sock* u = unix_sk(sk);
    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET) return -EOPNOTSUPP;
    // Connectors find a listener by its name, so an unbound socket cannot listen.
    if (!u->bound_name) return -EINVAL;
    unix_state_lock(sk);
    int err = -EINVAL;
    // Listening again is allowed and just changes the backlog and refreshes the credentials. A
    // connected socket gets -EINVAL.
    if (sk->sk_state == TCP_CLOSE || sk->sk_state == TCP_LISTEN) {
        // A larger backlog may make room for connectors asleep on this queue. Waking them before
        // the new limit is stored is fine, because they must take the state lock held here before
        // they look at the queue again.
        if (backlog > sk->sk_max_ack_backlog) wake_up_interruptible_all(&u->peer_wq.wait);
        sk->sk_max_ack_backlog = static_cast<u16>(backlog);
        sk->sk_state = TCP_LISTEN;
        // unix_stream_connect copies these to the connecting side, which therefore sees the
        // credentials of whoever called listen.
        init_peercred(sk);
        err = 0;
    }
    unix_state_unlock(sk);
    return err;
}

int unix_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags) {
    auto* sunaddr = reinterpret_cast<sockaddr_un*>(uaddr);
    struct sock* sk = sock->sk;
    unix_sock* u = unix_sk(sk);
    unsigned hash = 0;
    int err = unix_mkname(sunaddr, addr_len, &hash);
    if (err < 0) return err;
    addr_len = err;
    if (test_bit(SOCK_PASSCRED, &sock->flags) && !u->bound_name) {
        err = unix_autobind(sock);
        if (err) return err;
    }
    long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);

    struct sock* other = nullptr;
    // The embryo and its one-byte skb are allocated up front because GFP_KERNEL may sleep, which
    // is forbidden once the state spinlocks are held. The skb is charged to the embryo, and
    // through skb->owner unix_accept later finds it.
    struct sock* newsk = unix_create1(&init_net, nullptr);
    skbuff* skb = newsk ? sock_wmalloc(newsk, 1, 0, GFP_KERNEL) : nullptr;
    err = -ENOMEM;
    if (!newsk || !skb) goto out;

// Whoever jumps here must have released the state lock, dropped the reference and set `other` to
// null. Otherwise a failed lookup would make the exit path put the same sock twice.
restart:
    other = unix_find_other(&init_net, sunaddr, addr_len, sk->sk_type, hash, &err);
    if (!other) goto out;
    unix_state_lock(other);
    if (sock_flag(other, SOCK_DEAD)) {
        unix_state_unlock(other);
        sock_put(other);
        other = nullptr;
        goto restart;
    }
    err = -ECONNREFUSED;
    if (other->sk_state != TCP_LISTEN || (other->sk_shutdown & RCV_SHUTDOWN)) goto out_unlock;
    if (unix_recvq_full(other)) {
        err = -EAGAIN;
        if (!timeo) goto out_unlock;
        // The wait gives up other's state lock, so the paths after it go to `out` or `restart` and
        // not to `out_unlock`. The remaining time is kept across restarts, so repeated waits share
        // one timeout, and once it reaches 0 a queue that is still full gives -EAGAIN.
        timeo = unix_wait_for_peer(other, timeo);
        err = sock_intr_errno(timeo);
        if (signal_pending(current)) goto out;
        sock_put(other);
        other = nullptr;
        goto restart;
    }
    {
        // The state is looked at before sk is locked because `other` may be sk itself. A listener
        // connecting to its own name is in TCP_LISTEN and leaves through the default case, instead
        // of taking the same spinlock twice.
        u8 st = sk->sk_state;
        switch (st) {
        case TCP_CLOSE: break;
        case TCP_ESTABLISHED: err = -EISCONN; goto out_unlock;
        default: err = -EINVAL; goto out_unlock;
        }
        unix_state_lock(sk);
        // The first look was made without sk's lock, so another thread may have connected this
        // socket meanwhile. In that case everything is looked up and judged afresh.
        if (sk->sk_state != st) {
            unix_state_unlock(sk);
            unix_state_unlock(other);
            sock_put(other);
            other = nullptr;
            goto restart;
        }
    }
    // Wire the embryo to this socket and this socket to the embryo.
    sock_hold(sk);
    // The reference just taken on sk belongs to this pointer. The one taken on newsk further down
    // belongs to u->peer_sk, so each end keeps the other alive.
    unix_sk(newsk)->peer_sk = sk;
    newsk->sk_state = TCP_ESTABLISHED;
    newsk->sk_type = sk->sk_type;
    init_peercred(newsk);
    {
        unix_sock* newu = unix_sk(newsk);
        // The embryo has no socket yet, so it borrows its own peer_wq as wait queue until
        // sock_graft ties it to the accepted socket.
        newsk->sk_wq = &newu->peer_wq;
        unix_sock* otheru = unix_sk(other);
        // The accepted end shares the listener's name object and adds a count for it, so the name
        // outlives whichever of the two closes first. The path below is shared in the same way.
        if (otheru->bound_name) {
            atomic_inc(&otheru->bound_name->name_refs);
            newu->bound_name = otheru->bound_name;
        }
        if (otheru->bound_path.dentry) {
            path_get(&otheru->bound_path);
            newu->bound_path = otheru->bound_path;
        }
    }
    copy_peercred(sk, other);
    sock->state = SS_CONNECTED;
    sk->sk_state = TCP_ESTABLISHED;
    sock_hold(newsk);
    // Senders read the peer pointer without sk's lock, so the connected state and the embryo's
    // setup must be visible before the pointer is.
    smp_mb();
    u->peer_sk = newsk;
    unix_state_unlock(sk);

    spin_lock(&other->sk_receive_queue.lock);
    // This comes last because an accept may take the embryo as soon as it is queued. Other's state
    // lock has been held since the TCP_LISTEN test, so the listener is still listening here. From
    // now on the queue owns skb and embryo.
    __skb_queue_tail(&other->sk_receive_queue, skb);
    spin_unlock(&other->sk_receive_queue.lock);
    unix_state_unlock(other);
    other->sk_data_ready(other);
    sock_put(other);
    return 0;

out_unlock:
    if (other) unix_state_unlock(other);
out:
    kfree_skb(skb);
    if (newsk) unix_release_sock(newsk, 0);
    if (other) sock_put(other);
    return err;
}

int unix_accept(socket* sock, socket* newsock, int flags) {
    struct sock* sk = sock->sk;
    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET) return -EOPNOTSUPP;
    if (sk->sk_state != TCP_LISTEN) return -EINVAL;
    int err = 0;
    skbuff* skb = skb_recv_datagram(sk, 0, flags & O_NONBLOCK, &err);
    // A null skb without an error means that the listener was shut down for receiving.
    if (!skb) return err ? err : -EINVAL;
    // The skb carries no data for the caller. It only leads to the embryo that unix_stream_connect
    // has already wired to its peer.
    struct sock* tsk = skb->owner;
    skb_free_datagram(sk, skb);
    // Taking one embryo frees a place in the backlog, for which a connector may be asleep.
    wake_up_interruptible(&unix_sk(sk)->peer_wq.wait);
    unix_state_lock(tsk);
    newsock->state = SS_CONNECTED;
    if (test_bit(SOCK_PASSCRED, &sock->flags)) set_bit(SOCK_PASSCRED, &newsock->flags);
    if (test_bit(SOCK_PASSSEC, &sock->flags)) set_bit(SOCK_PASSSEC, &newsock->flags);
    sock_graft(tsk, newsock);
    unix_state_unlock(tsk);
    return 0;
}

unsigned unix_poll(file* f, socket* sock, poll_wait_table* wait) {
    struct sock* sk = sock->sk;
    // Registering before the state is read means that a change after the reads still wakes the
    // poller.
    poll_wait(f, sk_sleep(sk), wait);
    unsigned mask = 0;
    if (sk->sk_err) mask |= POLLERR;
    if (sk->sk_shutdown == SHUTDOWN_MASK) mask |= POLLHUP;
    // End of file counts as readable, since a read then returns 0 without blocking.
    if (sk->sk_shutdown & RCV_SHUTDOWN) mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (!skb_queue_empty(&sk->sk_receive_queue)) mask |= POLLIN | POLLRDNORM;
    if ((sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) && sk->sk_state == TCP_CLOSE) mask |= POLLHUP;
    if (unix_writable(sk)) mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    return mask;
}

int unix_stream_sendmsg(kiocb*, socket* sock, msghdr* m, size_t len) {
    struct sock* sk = sock->sk;
    struct sock* other = nullptr;
    size_t sent = 0;
    bool fds_sent = false;
    scm_data scm = {nullptr, nullptr, {0, static_cast<u32>(-1), static_cast<u32>(-1)}};
    wait_for_unix_gc();
    int err = __scm_send(sock, m, &scm);
    if (err < 0) return err;
    err = -EOPNOTSUPP;
    if (m->msg_flags & MSG_OOB) goto out_err;
    if (m->msg_namelen) {
        err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
        goto out_err;
    }
    err = -ENOTCONN;
    other = unix_peer(sk);
    if (!other) goto out_err;
    if (sk->sk_shutdown & SEND_SHUTDOWN) goto pipe_err;

    while (sent < len) {
        u32 size = static_cast<u32>(len - sent);
        // Half the send buffer at most, so that two segments fit in flight.
        size = min(size, static_cast<u32>((sk->sk_sndbuf >> 1) - 64));
        size = min(size, UNIX_SEG_MAX);
        // What does not fit the linear part goes to fragments, in whole pages.
        constexpr u32 page = PAGE_SIZE;
        // With 4 KiB pages, 10,000 bytes give 8,192 in fragments and 1,808 linear. For 3,905 bytes
        // the rounding yields 4,096, more than there is, so min() puts all 3,905 in fragments and
        // leaves the linear part empty.
        const u32 data_len =
            min(size, (size > UNIX_SEG_LINEAR_MAX ? size - UNIX_SEG_LINEAR_MAX + page - 1 : 0) & ~(page - 1));
        skbuff* skb = sock_alloc_send_pskb(sk, size - data_len, data_len, m->msg_flags & MSG_DONTWAIT, &err,
                                           UNIX_SEG_PAGE_ORDER);
        if (!skb) goto out_err;
        // Descriptors travel with the first segment alone; later ones are told not to attach them,
        // or the receiver would get them again.
        int depth = unix_scm_to_skb(&scm, skb, !fds_sent);
        if (depth < 0) {
            err = depth;
            kfree_skb(skb);
            goto out_err;
        }
        fds_sent = true;
        skb_put(skb, size - data_len);
        // skb_put counted just the linear part, so the fragment length and the total are set by
        // hand before the copy.
        skb->data_len = data_len;
        skb->len = size;
        err = skb_copy_datagram_from_iter(skb, 0, &m->msg_iter, static_cast<int>(size));
        if (err) {
            kfree_skb(skb);
            goto out_err;
        }
        unix_state_lock(other);
        // Allocating and copying may have slept, so the peer is checked again under its lock,
        // right before the segment is queued.
        if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
            unix_state_unlock(other);
            kfree_skb(skb);
            goto pipe_err;
        }
        maybe_add_creds(skb, sock, other);
        skb_queue_tail(&other->sk_receive_queue, skb);
        // Keeps the largest depth seen: a segment of depth 2 raises it to 3, and a later one of
        // depth 0 leaves it there.
        if (depth + 1 > unix_sk(other)->pass_depth) unix_sk(other)->pass_depth = static_cast<u8>(depth + 1);
        unix_state_unlock(other);
        other->sk_data_ready(other);
        sent += size;
    }
    scm_destroy(&scm);
    return static_cast<int>(sent);

pipe_err:
    // After a partial write the caller gets the count without a signal, and the next call meets
    // the broken pipe.
    if (!sent && !(m->msg_flags & MSG_NOSIGNAL)) send_sig(SIGPIPE, current, 0);
    err = -EPIPE;
out_err:
    scm_destroy(&scm);
    return sent ? static_cast<int>(sent) : err;
}

int unix_stream_recvmsg(kiocb*, socket* sock, msghdr* m, size_t size, int flags) {
    struct sock* sk = sock->sk;
    unix_sock* u = unix_sk(sk);
    if (sk->sk_state != TCP_ESTABLISHED) return -EINVAL;
    if (flags & MSG_OOB) return -EOPNOTSUPP;
    // For 100 bytes with a low-water mark of 1, the read may return after 1 byte, but with
    // MSG_WAITALL it waits for all 100.
    int target = (flags & MSG_WAITALL) ? static_cast<int>(size) : min(sk->sk_rcvlowat, static_cast<int>(size));
    if (target < 1) target = 1;
    long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
    scm_data scm = {nullptr, nullptr, {0, static_cast<u32>(-1), static_cast<u32>(-1)}};
    bool creds_taken = false;
    int copied = 0;
    int err = 0;
    // The readlock keeps other readers from moving bytes_read or unlinking the segment while this
    // one copies from it without the state lock.
    if (mutex_lock_interruptible(&u->readlock)) return timeo ? -ERESTARTSYS : -EAGAIN;

    do {
        unix_state_lock(sk);
        skbuff* last = skb_peek(&sk->sk_receive_queue);
        skbuff* skb = last;
        int skip = 0;
        bool empty = !skb;
        if (skb) {
            skip = (flags & MSG_PEEK) && sk->sk_peek_off >= 0 ? sk->sk_peek_off : 0;
            // With a peek offset of 150 and unread segments of 100 and 80 bytes, the first is
            // skipped and reading starts at byte 50 of the second.
            while (skip >= static_cast<int>(skb->len - UNIXCB(skb)->bytes_read)) {
                skip -= static_cast<int>(skb->len - UNIXCB(skb)->bytes_read);
                last = skb;
                skb = skb_peek_next(skb, &sk->sk_receive_queue);
                if (!skb) {
                    empty = true;
                    break;
                }
            }
        }
        if (empty) {
            u->pass_depth = 0;
            if (copied >= target) {
                unix_state_unlock(sk);
                break;
            }
            err = sock_error(sk);
            if (err) {
                unix_state_unlock(sk);
                break;
            }
            // err is still 0 here, so a reader with nothing copied returns 0, which is end of
            // file.
            if (sk->sk_shutdown & RCV_SHUTDOWN) {
                unix_state_unlock(sk);
                break;
            }
            unix_state_unlock(sk);
            err = -EAGAIN;
            if (!timeo) break;
            // Other readers may run during the sleep, so the loop then starts over from the head
            // of the queue.
            mutex_unlock(&u->readlock);
            timeo = unix_stream_data_wait(sk, timeo, last);
            // Neither case holds the readlock, hence the direct return that bypasses the unlock at
            // the end.
            if (signal_pending(current) || mutex_lock_interruptible(&u->readlock)) {
                err = sock_intr_errno(timeo);
                scm_destroy(&scm);
                return copied ? copied : err;
            }
            err = 0;
            continue;
        }
        unix_state_unlock(sk);

        unix_msg_cb* cb = UNIXCB(skb);
        if (creds_taken) {
            // Never join data of different writers in one read.
            if (!same_writer(cb, &scm)) break;
        } else if (test_bit(SOCK_PASSCRED, &sock->flags)) {
            scm.scm_pid = get_pid(cb->sender_pid);
            scm.creds.uid = cb->sender_uid;
            scm.creds.gid = cb->sender_gid;
            creds_taken = true;
        }
        if (m->msg_name && !copied) unix_copy_addr(m, skb->owner);

        int chunk = min(static_cast<int>(skb->len - cb->bytes_read) - skip, static_cast<int>(size));
        if (skb_copy_datagram_iter(skb, static_cast<int>(cb->bytes_read) + skip, &m->msg_iter, chunk)) {
            if (copied == 0) copied = -EFAULT;
            break;
        }
        copied += chunk;
        size -= static_cast<size_t>(chunk);

        if (!(flags & MSG_PEEK)) {
            cb->bytes_read += static_cast<u32>(chunk);
            // The offset counts from the first unread byte, so consuming 100 bytes moves an offset
            // of 150 back to 50.
            if (sk->sk_peek_off >= 0) sk->sk_peek_off = max(sk->sk_peek_off - chunk, 0);
            if (cb->passed_files) unix_take_fds(&scm, skb);
            // Bytes remain only when the caller's buffer is full, so the segment stays queued and
            // bytes_read marks where the next read begins.
            if (skb->len - cb->bytes_read) break;
            skb_unlink(skb, &sk->sk_receive_queue);
            consume_skb(skb);
            // Stopping after a segment with descriptors keeps them from being mixed with those of
            // the next one.
            if (scm.fp) break;
        } else {
            if (cb->passed_files) unix_peek_fds_into(&scm, skb);
            if (sk->sk_peek_off >= 0) sk->sk_peek_off += chunk;
            // A peek leaves the segment in place, so without an offset another round would copy
            // the same bytes again.
            break;
        }
    } while (size);

    mutex_unlock(&u->readlock);
    unix_recv_control(sock, m, &scm, creds_taken);
    return copied ? copied : err;
}
