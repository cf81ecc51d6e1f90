// The IPv4 family's stream socket calls: connect with its wait, listen,
// accept and the option calls that go through to the transport
// (bind, names, shutdown, send and receive are the family's shared ones).
#include <net/inet_common.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <uapi/ulvek/in.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/string.h>
#include <uapi/ulvek/fcntl.h>

namespace {

// Sleeps until the connection leaves SYN-SENT and SYN-RECEIVED. Data
// waiting to ride on a Fast Open SYN counts as a pending write, so that
// the handshake's last ACK waits to carry it.
long inet_wait_for_connect(struct sock* sk, long timeo, bool writebias) {
    DEFINE_WAIT(wait);
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    sk->sk_write_pending += writebias;
    while ((1u << sk->sk_state) & (tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV))) {
        release_sock(sk);
        timeo = schedule_timeout(timeo);
        lock_sock(sk);
        if (signal_pending(current) || !timeo) break;
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    }
    finish_wait(sk_sleep(sk), &wait);
    sk->sk_write_pending -= writebias;
    return timeo;
}

bool connect_writebias(struct sock* sk) {
    if (sk->sk_protocol != IPPROTO_TCP) return false;
    const tcp_fastopen_request* fo = tcp_sk(sk)->fastopen_request;
    return fo && fo->data;
}

}  // namespace

// The connect of a stream socket whose sock the caller holds.
int __inet_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags) {
    struct sock* sk = sock->sk;
    if (addr_len < static_cast<int>(sizeof(uaddr->sa_family))) return -EINVAL;
    int err;
    if (uaddr->sa_family == AF_UNSPEC) {
        err = sk->sk_prot->disconnect(sk, flags);
        sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        return err;
    }
    switch (sock->state) {
    default:
        return -EINVAL;
    case SS_CONNECTED:
        return -EISCONN;
    case SS_CONNECTING:
        // Asked again: wait on as the first call would have, or report
        // how the connection ended.
        err = -EALREADY;
        break;
    case SS_UNCONNECTED:
        if (sk->sk_state != TCP_CLOSE) return -EISCONN;
        err = sk->sk_prot->connect(sk, uaddr, addr_len);
        if (err < 0) return err;
        sock->state = SS_CONNECTING;
        err = -EINPROGRESS;
        break;
    }
    long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
    if ((1u << sk->sk_state) & (tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV))) {
        if (!timeo) return err;
        timeo = inet_wait_for_connect(sk, timeo, connect_writebias(sk));
        if (signal_pending(current)) return sock_intr_errno(timeo);
        if ((1u << sk->sk_state) & (tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV))) return err;
    }
    if (sk->sk_state == TCP_CLOSE) {
        err = sock_error(sk) ? : -ECONNABORTED;
        sock->state = SS_UNCONNECTED;
        if (sk->sk_prot->disconnect(sk, flags)) sock->state = SS_DISCONNECTING;
        return err;
    }
    sock->state = SS_CONNECTED;
    return 0;
}

namespace {

int inet_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags) {
    lock_sock(sock->sk);
    int err = __inet_stream_connect(sock, uaddr, addr_len, flags);
    release_sock(sock->sk);
    return err;
}

int inet_listen(socket* sock, int backlog) {
    struct sock* sk = sock->sk;
    lock_sock(sk);
    int err = -EINVAL;
    if (sock->state != SS_UNCONNECTED || sock->type != SOCK_STREAM) goto out;
    {
        u8 old_state = sk->sk_state;
        if (!((1u << old_state) & (tcpf(TCP_CLOSE) | tcpf(TCP_LISTEN)))) goto out;
        if (backlog > init_net.core.sysctl_somaxconn) backlog = init_net.core.sysctl_somaxconn;
        if (backlog < 0) backlog = 0;
        if (old_state != TCP_LISTEN) {
            // Fast Open on every listener when so configured, limited by
            // the backlog or by the setting's upper half.
            int fo = sysctl_tcp_fastopen;
            if ((fo & TFO_SERVER_ENABLE) && (fo & (TFO_SERVER_WO_SOCKOPT1 | TFO_SERVER_WO_SOCKOPT2)) &&
                !inet_csk(sk)->accept_queue.fastopen_queue) {
                err = fastopen_init_queue(sk, (fo & TFO_SERVER_WO_SOCKOPT1) ? backlog : (fo >> 16) & 0xffff);
                if (err) goto out;
            }
            err = inet_csk_listen_start(sk, backlog);
            if (err) goto out;
        }
        sk->sk_max_ack_backlog = static_cast<u16>(backlog);
        err = 0;
    }
out:
    release_sock(sk);
    return err;
}

int inet_accept(socket* sock, socket* newsock, int flags) {
    struct sock* sk1 = sock->sk;
    int err = -EINVAL;
    struct sock* sk2 = sk1->sk_prot->accept(sk1, flags, &err);
    if (!sk2) return err;
    lock_sock(sk2);
    sock_graft(sk2, newsock);
    // Taken by its owner: a Fast Open child's request no longer has a
    // child waiting for accept (under the child's lock, which is what
    // frees the request).
    if (request_sock* req = tcp_sk(sk2)->fastopen_child_req) req->req_child = nullptr;
    newsock->state = SS_CONNECTED;
    release_sock(sk2);
    return 0;
}

unsigned inet_stream_poll(file* f, socket* sock, poll_wait_table* wait) { return tcp_poll(f, sock, wait); }

// The peer's name as the connection layer's family table writes it.
int inet_stream_getname(socket* sock, sockaddr* uaddr, int* uaddr_len, int peer) {
    const int err = inet_getname(sock, uaddr, uaddr_len, peer);
    if (!err && peer) inet_csk(sock->sk)->af_ops->addr2sockaddr(sock->sk, uaddr);
    return err;
}

}  // namespace

const socket_ops inet_stream_ops = {
    .family = AF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_stream_connect,
    .socketpair = sock_no_socketpair,
    .accept = inet_accept,
    .getname = inet_stream_getname,
    .poll = inet_stream_poll,
    .ioctl = inet_ioctl,
    .listen = inet_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
    .splice_read = tcp_splice_read,
    .set_peek_off = nullptr,
};
