// The IPv4 family's stream socket calls: bind with the privileged-port
// rule, connect with its wait, listen, accept, names, shutdown and the
// calls that go through to the transport.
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

constexpr int CAP_NET_BIND_SERVICE = 10;
constexpr u16 PROT_SOCK = 1024;

// Sleeps until the connection leaves SYN-SENT and SYN-RECEIVED.
long inet_wait_for_connect(struct sock* sk, long timeo) {
    DEFINE_WAIT(wait);
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    sk->sk_write_pending++;
    while ((1u << sk->sk_state) & (tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV))) {
        release_sock(sk);
        timeo = schedule_timeout(timeo);
        lock_sock(sk);
        if (signal_pending(current) || !timeo) break;
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    }
    finish_wait(sk_sleep(sk), &wait);
    sk->sk_write_pending--;
    return timeo;
}

int inet_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags) {
    struct sock* sk = sock->sk;
    if (addr_len < static_cast<int>(sizeof(uaddr->sa_family))) return -EINVAL;
    lock_sock(sk);
    int err;
    if (uaddr->sa_family == AF_UNSPEC) {
        err = sk->sk_prot->disconnect(sk, flags);
        sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        goto out;
    }
    switch (sock->state) {
    default:
        err = -EINVAL;
        goto out;
    case SS_CONNECTED:
        err = -EISCONN;
        goto out;
    case SS_CONNECTING:
        err = sk->sk_state == TCP_CLOSE ? 0 : -EALREADY;
        if (sk->sk_state == TCP_CLOSE) goto sock_error;
        goto out;
    case SS_UNCONNECTED:
        err = -EISCONN;
        if (sk->sk_state != TCP_CLOSE) goto out;
        err = sk->sk_prot->connect(sk, uaddr, addr_len);
        if (err < 0) goto out;
        sock->state = SS_CONNECTING;
        err = -EINPROGRESS;
        break;
    }
    {
        long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
        if ((1u << sk->sk_state) & (tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV))) {
            if (!timeo) goto out;
            timeo = inet_wait_for_connect(sk, timeo);
            err = sock_intr_errno(timeo);
            if (signal_pending(current)) goto out;
            err = -EINPROGRESS;
            if (!timeo && ((1u << sk->sk_state) & (tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV)))) goto out;
        }
    }
    if (sk->sk_state == TCP_CLOSE) goto sock_error;
    sock->state = SS_CONNECTED;
    err = 0;
out:
    release_sock(sk);
    return err;
sock_error:
    err = sock_error(sk) ? : -ECONNABORTED;
    sock->state = SS_UNCONNECTED;
    if (sk->sk_prot->disconnect(sk, flags)) sock->state = SS_DISCONNECTING;
    goto out;
}

int inet_listen(socket* sock, int backlog) {
    struct sock* sk = sock->sk;
    lock_sock(sk);
    int err = -EINVAL;
    if (sock->state != SS_UNCONNECTED || sock->type != SOCK_STREAM) goto out;
    {
        u8 old_state = sk->sk_state;
        if (!((1u << old_state) & (tcpf(TCP_CLOSE) | tcpf(TCP_LISTEN)))) goto out;
        if (backlog > sysctl_somaxconn) backlog = sysctl_somaxconn;
        if (backlog < 0) backlog = 0;
        if (old_state != TCP_LISTEN) {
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
    newsock->state = SS_CONNECTED;
    release_sock(sk2);
    return 0;
}

int inet_shutdown(socket* sock, int how) {
    struct sock* sk = sock->sk;
    how++;  // 0,1,2 become the receive, send and both bits
    if ((how & ~SHUTDOWN_MASK) || !how) return -EINVAL;
    lock_sock(sk);
    if (sock->state == SS_CONNECTING) {
        sock->state = (1u << sk->sk_state) & (tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV) | tcpf(TCP_CLOSE))
                          ? SS_DISCONNECTING
                          : SS_CONNECTED;
    }
    int err = 0;
    switch (sk->sk_state) {
    case TCP_CLOSE:
        err = -ENOTCONN;
        [[fallthrough]];
    default:
        sk->sk_shutdown |= static_cast<u8>(how);
        if (sk->sk_prot->shutdown) sk->sk_prot->shutdown(sk, how);
        break;
    case TCP_LISTEN:
        if (!(how & RCV_SHUTDOWN)) break;
        [[fallthrough]];
    case TCP_SYN_SENT:
        err = sk->sk_prot->disconnect(sk, O_NONBLOCK);
        sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        break;
    }
    sk->sk_state_change(sk);
    release_sock(sk);
    return err;
}

int inet_stream_ioctl(socket* sock, unsigned cmd, unsigned long arg) {
    struct sock* sk = sock->sk;
    int err = sk->sk_prot->ioctl ? sk->sk_prot->ioctl(sk, static_cast<int>(cmd), arg) : -ENOIOCTLCMD;
    if (err == -ENOIOCTLCMD) err = inet_ioctl(sock, cmd, arg);
    return err;
}

int inet_setsockopt(socket* sock, int level, int optname, char* optval, unsigned optlen) {
    return sock->sk->sk_prot->setsockopt(sock->sk, level, optname, optval, optlen);
}

int inet_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen) {
    return sock->sk->sk_prot->getsockopt(sock->sk, level, optname, optval, optlen);
}

int inet_sendmsg(kiocb* iocb, socket* sock, msghdr* m, size_t len) {
    return sock->sk->sk_prot->sendmsg(iocb, sock->sk, m, len);
}

int inet_recvmsg(kiocb* iocb, socket* sock, msghdr* m, size_t len, int flags) {
    int addr_len = 0;
    int err = sock->sk->sk_prot->recvmsg(iocb, sock->sk, m, len, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
    if (err >= 0) m->msg_namelen = addr_len;
    return err;
}

unsigned inet_stream_poll(file* f, socket* sock, poll_wait_table* wait) { return tcp_poll(f, sock, wait); }

}  // namespace

int inet_bind(socket* sock, sockaddr* uaddr, int addr_len) {
    struct sock* sk = sock->sk;
    auto* addr = reinterpret_cast<sockaddr_in*>(uaddr);
    if (sk->sk_prot->bind) return sk->sk_prot->bind(sk, uaddr, addr_len);
    if (addr_len < static_cast<int>(sizeof(sockaddr_in))) return -EINVAL;
    if (addr->sin_family != AF_INET && !(addr->sin_family == AF_UNSPEC && addr->sin_addr.s_addr == 0))
        return -EAFNOSUPPORT;
    unsigned chk = inet_addr_type(&init_net, addr->sin_addr.s_addr);
    if (!init_net.ipv4.sysctl_ip_nonlocal_bind && addr->sin_addr.s_addr && chk != RTN_LOCAL &&
        chk != RTN_MULTICAST && chk != RTN_BROADCAST)
        return -EADDRNOTAVAIL;
    u16 snum = ntohs(addr->sin_port);
    if (snum && snum < PROT_SOCK && !capable(CAP_NET_BIND_SERVICE)) return -EACCES;
    lock_sock(sk);
    int err = -EINVAL;
    if (sk->sk_state != TCP_CLOSE || sk->sk_num) goto out;
    sk->sk_rcv_saddr = inet_sk(sk)->inet_saddr = addr->sin_addr.s_addr;
    if (chk == RTN_MULTICAST || chk == RTN_BROADCAST) inet_sk(sk)->inet_saddr = 0;
    if (inet_csk_get_port(sk, snum)) {
        sk->sk_rcv_saddr = inet_sk(sk)->inet_saddr = 0;
        err = -EADDRINUSE;
        goto out;
    }
    if (sk->sk_rcv_saddr) sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
    if (snum) sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    inet_sk(sk)->inet_sport = htons(sk->sk_num);
    sk->sk_daddr = 0;
    sk->sk_dport = 0;
    err = 0;
out:
    release_sock(sk);
    return err;
}

int inet_getname(socket* sock, sockaddr* uaddr, int* len, int peer) {
    struct sock* sk = sock->sk;
    auto* sin = reinterpret_cast<sockaddr_in*>(uaddr);
    memset(sin, 0, sizeof(*sin));
    sin->sin_family = AF_INET;
    if (peer) {
        if (!sk->sk_dport || (((1u << sk->sk_state) & (tcpf(TCP_CLOSE) | tcpf(TCP_SYN_SENT))) && peer == 1))
            return -ENOTCONN;
        sin->sin_port = sk->sk_dport;
        sin->sin_addr.s_addr = sk->sk_daddr;
    } else {
        u32 addr = sk->sk_rcv_saddr;
        if (!addr) addr = inet_sk(sk)->inet_saddr;
        sin->sin_port = inet_sk(sk)->inet_sport;
        sin->sin_addr.s_addr = addr;
    }
    *len = sizeof(*sin);
    return 0;
}

const socket_ops inet_stream_ops = {
    .family = AF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_stream_connect,
    .socketpair = sock_no_socketpair,
    .accept = inet_accept,
    .getname = inet_getname,
    .poll = inet_stream_poll,
    .ioctl = inet_stream_ioctl,
    .listen = inet_listen,
    .shutdown = inet_shutdown,
    .setsockopt = inet_setsockopt,
    .getsockopt = inet_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};
