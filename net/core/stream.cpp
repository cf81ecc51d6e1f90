// Stream socket helpers: waking writers when send space frees up, the
// waits for a connection, for send memory and for a closing connection,
// the broken-pipe error, and the purge of a dead socket's queues.
#include <net/sock.h>
#include <net/tcp.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/poll.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>

namespace {

constexpr u32 kConnecting = tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV);
constexpr u32 kConnected = tcpf(TCP_ESTABLISHED) | tcpf(TCP_CLOSE_WAIT);
constexpr u32 kClosing = tcpf(TCP_FIN_WAIT1) | tcpf(TCP_CLOSING) | tcpf(TCP_LAST_ACK);

bool in_states(const struct sock* sk, u32 states) { return (1u << sk->sk_state) & states; }

}  // namespace

bool sk_stream_memory_free(const struct sock* sk) {
    if (sk->sk_wmem_queued >= sk->sk_sndbuf) return false;
    return !sk->sk_prot->stream_memory_free || sk->sk_prot->stream_memory_free(sk);
}

bool sk_stream_is_writeable(const struct sock* sk) {
    return sk->sk_sndbuf - sk->sk_wmem_queued >= sk->sk_wmem_queued / 2 && sk_stream_memory_free(sk);
}

// Wakes a writer once a third of the send buffer is free again.
void sk_stream_write_space(struct sock* sk) {
    socket* sock = sk->sk_socket;
    if (!sk_stream_is_writeable(sk) || !sock) return;
    clear_bit(SOCK_NOSPACE, &sock->flags);
    rcu_read_lock();
    socket_wq* wq = rcu_dereference(sk->sk_wq);
    if (wq_has_sleeper(wq))
        __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, 1,
                           reinterpret_cast<void*>(static_cast<uintptr_t>(POLLOUT | POLLWRNORM | POLLWRBAND)));
    if (sock_flag(sk, SOCK_FASYNC) && !(sk->sk_shutdown & SEND_SHUTDOWN))
        sock_wake_async(sock, SOCK_WAKE_SPACE, POLL_OUT);
    rcu_read_unlock();
}

// Sleeps until the connection is established or fails.
int sk_stream_wait_connect(struct sock* sk, long* timeo) {
    for (;;) {
        if (sk->sk_err) return sock_error(sk);
        if (!in_states(sk, kConnecting)) return -EPIPE;
        if (!*timeo) return -EAGAIN;
        if (signal_pending(current)) return sock_intr_errno(*timeo);
        DEFINE_WAIT(wait);
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        sk->sk_write_pending++;
        release_sock(sk);
        if (!sk->sk_err && !in_states(sk, kConnected)) *timeo = schedule_timeout(*timeo);
        lock_sock(sk);
        // An error that came with the state change is reported first.
        const bool done = !sk->sk_err && in_states(sk, kConnected);
        finish_wait(sk_sleep(sk), &wait);
        sk->sk_write_pending--;
        if (done) return 0;
    }
}

// A lingering close: sleeps while our FIN is unanswered (FIN-WAIT-1,
// CLOSING, LAST-ACK), at most `timeout` jiffies, stopping on a signal.
void sk_stream_wait_close(struct sock* sk, long timeout) {
    while (timeout && in_states(sk, kClosing) && !signal_pending(current)) {
        DEFINE_WAIT(wait);
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        release_sock(sk);
        if (in_states(sk, kClosing)) timeout = schedule_timeout(timeout);
        lock_sock(sk);
        finish_wait(sk_sleep(sk), &wait);
    }
}

int sk_stream_wait_memory(struct sock* sk, long* timeo) {
    DEFINE_WAIT(wait);
    int err = 0;
    // Send space is free, so the shared pool said no: nobody's ACK will
    // wake this writer, so it only pauses briefly before trying again.
    long vm_wait = sk_stream_memory_free(sk) ? static_cast<long>(prandom_u32() % (HZ / 5)) + 2 : 0;
    long current_timeo = vm_wait ? vm_wait : *timeo;
    for (;;) {
        set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN)) {
            err = -EPIPE;
            break;
        }
        if (!*timeo) {
            err = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            err = sock_intr_errno(*timeo);
            break;
        }
        clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
        if (sk_stream_memory_free(sk) && !vm_wait) break;
        set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
        sk->sk_write_pending++;
        release_sock(sk);
        if (!sk->sk_err && !(sk->sk_shutdown & SEND_SHUTDOWN) && (!sk_stream_memory_free(sk) || vm_wait))
            current_timeo = schedule_timeout(current_timeo);
        lock_sock(sk);
        sk->sk_write_pending--;
        if (vm_wait) {
            // The pause counts against the caller's time-out.
            vm_wait -= current_timeo;
            current_timeo = *timeo;
            if (current_timeo != MAX_SCHEDULE_TIMEOUT) current_timeo = max(0L, current_timeo - vm_wait);
            vm_wait = 0;
        }
        *timeo = current_timeo;
    }
    finish_wait(sk_sleep(sk), &wait);
    return err;
}

int sk_stream_error(struct sock* sk, int flags, int err) {
    if (err == -EPIPE) err = sock_error(sk) ? : -EPIPE;
    if (err == -EPIPE && !(flags & MSG_NOSIGNAL)) send_sig(SIGPIPE, current, 0);
    return err;
}

void sk_stream_kill_queues(struct sock* sk) {
    skb_queue_purge(&sk->sk_receive_queue);
    skb_queue_purge(&sk->sk_error_queue);
    WARN_ON(!skb_queue_empty(&sk->sk_write_queue));
    sk_mem_reclaim(sk);
    WARN_ON(sk->sk_wmem_queued);
    WARN_ON(sk->sk_forward_alloc);
}
