// Socket transports: UDP, TCP and AF_LOCAL stream kinds of client
// transport, their set-up, connect workers, socket callbacks and send
// paths, the slot and port parameters, and the statistics lines.
#include <asm/barrier.h>
#include <asm/bitops.h>
#include <ulvek/bug.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/in.h>
#include <ulvek/in6.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/kstrtox.h>
#include <ulvek/mm.h>
#include <ulvek/moduleparam.h>
#include <ulvek/net.h>
#include <ulvek/params.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/un.h>
#include <net/inet_common.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/udp.h>
#include "xprtsock.h"

namespace {

// These bounds back the parameter setters below. The port limits of 1 to 65535 are what make the
// later casts from unsigned to u16 lossless.
constexpr unsigned RPC_MIN_SLOT_TABLE = 2;
constexpr unsigned RPC_DEF_SLOT_TABLE = 16;
constexpr unsigned RPC_MIN_RESVPORT = 1;
constexpr unsigned RPC_MAX_RESVPORT = 65535;

// These times are in jiffies, since they go to queue_delayed_work and into the transport's timeout
// fields unscaled. With HZ at 1000 a TCP reconnect backs off from 3 seconds up to 300.
constexpr unsigned long XS_TCP_INIT_REEST_TO = 3000;
constexpr unsigned long XS_TCP_MAX_REEST_TO = 300000;
constexpr unsigned long XS_UDP_REEST_TO = 2000;
constexpr unsigned long XS_BIND_TO = 60000;
constexpr unsigned long XS_IDLE_DISC_TO = 300000;
// 64 KiB less room for the lower layers' headers.
constexpr u32 XS_UDP_MAX_PAYLOAD = 64384;

// TCP options (level 6).
constexpr int SOL_TCP_LEVEL = 6;
constexpr int OPT_TCP_NODELAY = 1;
constexpr int OPT_TCP_KEEPIDLE = 4;
constexpr int OPT_TCP_KEEPINTVL = 5;
constexpr int OPT_TCP_KEEPCNT = 6;

// TCP starts from the smallest table and may grow to the separate maximum, while UDP passes its
// one value as both start and maximum, so its table has a fixed size.
unsigned xprt_udp_slot_table_entries = RPC_DEF_SLOT_TABLE;
unsigned xprt_tcp_slot_table_entries = RPC_MIN_SLOT_TABLE;
unsigned xprt_max_tcp_slot_table_entries = RPC_MAX_SLOT_TABLE;
// Both ends are read afresh whenever a reserved source port is chosen, so a change also reaches
// existing transports at their next bind.
unsigned xprt_min_resvport = 665;
unsigned xprt_max_resvport = 1023;

// Parses with base 0, so "16", "0x10" and "020" all mean sixteen. A null, malformed or
// out-of-range value gives -EINVAL and leaves the stored number untouched, because the write comes
// after the checks.
int param_set_uint_range(const char* val, const kernel_param* kp, unsigned lo, unsigned hi) {
    unsigned num;
    if (!val || kstrtouint(val, 0, &num) || num < lo || num > hi) return -EINVAL;
    *static_cast<unsigned*>(kp->arg) = num;
    return 0;
}
// Each port limit is checked on its own against 1 to 65535, and not against the other limit.
int param_set_portnr(const char* val, const kernel_param* kp) {
    return param_set_uint_range(val, kp, RPC_MIN_RESVPORT, RPC_MAX_RESVPORT);
}
int param_set_slot_table_size(const char* val, const kernel_param* kp) {
    return param_set_uint_range(val, kp, RPC_MIN_SLOT_TABLE, RPC_MAX_SLOT_TABLE);
}
// The return value is the length written, which is what a parameter getter has to report.
int param_get_unsigned(char* buffer, const kernel_param* kp) {
    return sprintf(buffer, "%u", *static_cast<unsigned*>(kp->arg));
}
const param_ops portnr_ops = {0, param_set_portnr, param_get_unsigned, nullptr};
const param_ops slot_table_ops = {0, param_set_slot_table_size, param_get_unsigned, nullptr};

// The TCP entry also shapes the keepalive probes: xs_tcp_setup_socket derives their timing and
// number from the transport's default policy.
const rpc_retrans_policy xs_local_default_timeout = {10000, 10000, 0, 2, 0};
const rpc_retrans_policy xs_udp_default_timeout = {5000, 30000, 5000, 5, 0};
const rpc_retrans_policy xs_tcp_default_timeout = {60000, 60000, 0, 2, 0};

rpc_rqst* req_of(rpc_task* task) { return task->rqst; }

// Socket callbacks: the transport behind a socket, or none once detached.
rpc_transport* xprt_from_sock(struct sock* sk) { return static_cast<rpc_transport*>(sk->sk_user_data); }

// The port comes back in host byte order. Zero stands for a family without ports as well as for a
// port not yet known, and inet_setup uses it to decide whether the transport starts out bound.
u16 get_port(const rpc_transport* xprt) {
    const auto* sa = reinterpret_cast<const sockaddr*>(xprt->peer_addr);
    if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
    return 0;
}

char* kprint(gfp_t gfp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a stack buffer and returns a heap copy that the caller owns and must kfree. The
// result is null when the copy cannot be allocated, so a display string may be null.
char* kprint(gfp_t gfp, const char* fmt, ...) {
    char buf[64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return kstrdup(buf, gfp);
}

// This runs again whenever the port changes, so the old strings are freed first. On the first call
// they must be null or heap strings for that kfree to be valid.
void xs_format_common_peer_ports(rpc_transport* xprt) {
    const u16 port = get_port(xprt);
    kfree(xprt->display_strings[DS_PORT]);
    kfree(xprt->display_strings[DS_HEX_PORT]);
    xprt->display_strings[DS_PORT] = kprint(GFP_KERNEL, "%u", port);
    xprt->display_strings[DS_HEX_PORT] = kprint(GFP_KERNEL, "%4hx", port);
}

// Meant to run once per transport, at set-up: the address strings are assigned without freeing
// earlier ones, unlike the port strings.
void xs_format_common_peer_addresses(rpc_transport* xprt, const char* proto, const char* netid) {
    const auto* sa = reinterpret_cast<const sockaddr*>(xprt->peer_addr);
    char buf[128];
    switch (sa->sa_family) {
    case AF_UNIX:
        xprt->display_strings[DS_ADDR] = kprint(GFP_KERNEL, "%.127s", reinterpret_cast<const sockaddr_un*>(sa)->sun_path);
        // The address string may be null after a failed allocation, and kstrdup of an empty string
        // stands in for it then.
        xprt->display_strings[DS_HEX_ADDR] = kstrdup(xprt->display_strings[DS_ADDR] ? xprt->display_strings[DS_ADDR] : "", GFP_KERNEL);
        break;
    case AF_INET:
        rpc_ntop(sa, buf, sizeof(buf));
        xprt->display_strings[DS_ADDR] = kstrdup(buf, GFP_KERNEL);
        xprt->display_strings[DS_HEX_ADDR] =
            kprint(GFP_KERNEL, "%08x", ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
        break;
    case AF_INET6:
        rpc_ntop(sa, buf, sizeof(buf));
        xprt->display_strings[DS_ADDR] = kstrdup(buf, GFP_KERNEL);
        xprt->display_strings[DS_HEX_ADDR] =
            kprint(GFP_KERNEL, "%pi6", &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        break;
    }
    // The proto and netid pointers are stored, not copied. They must outlive the transport, which
    // holds for the string literals the set-up functions pass.
    xprt->display_strings[DS_PROTO] = proto;
    xprt->display_strings[DS_NETID] = netid;
    xs_format_common_peer_ports(xprt);
}

// Skips the two entries that point at string literals, since passing those to kfree would corrupt
// the allocator. The freed entries are nulled so that a second call is harmless.
void free_peer_strings(rpc_transport* xprt) {
    for (int i = 0; i < DS_MAX; i++) {
        if (i == DS_PROTO || i == DS_NETID) continue;
        kfree(xprt->display_strings[i]);
        xprt->display_strings[i] = nullptr;
    }
}

void set_sock_port(rpc_transport* xprt, u16 port) {
    auto* sa = reinterpret_cast<sockaddr*>(xprt->peer_addr);
    if (sa->sa_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
    else if (sa->sa_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
}

// The address has to be changed before the strings are rebuilt, because the formatting reads the
// port back out of the peer address.
void xs_set_port(rpc_transport* xprt, unsigned short port) {
    set_sock_port(xprt, port);
    xs_format_common_peer_ports(xprt);
}

// A UNIX socket address has no port, so the operation does nothing, yet the ops table needs a
// function in this slot.
void xs_local_set_port(rpc_transport*, unsigned short) {}

// The atomic bit operations do not order other memory accesses by themselves. The barriers on both
// sides keep earlier writes, such as a socket being detached, from appearing after the cleared
// flags, and later ones from appearing before them.
void xs_sock_reset_connection_flags(rpc_transport* xprt) {
    smp_mb__before_atomic();
    clear_bit(TS_CLOSE_WAIT, &xprt->state_bits);
    clear_bit(TS_CLOSING, &xprt->state_bits);
    smp_mb__after_atomic();
}

// Must run under the socket's callback lock and before any handler is replaced. Saving afterwards
// would store this code's own handlers, and restore_callbacks would then put them back on a socket
// being given up.
void save_callbacks(socket_transport* t, struct sock* sk) {
    t->saved_data_ready = sk->sk_data_ready;
    t->saved_state_change = sk->sk_state_change;
    t->saved_write_space = sk->sk_write_space;
    t->saved_error_report = sk->sk_error_report;
}

void restore_callbacks(socket_transport* t, struct sock* sk) {
    sk->sk_data_ready = t->saved_data_ready;
    sk->sk_state_change = t->saved_state_change;
    sk->sk_write_space = t->saved_write_space;
    sk->sk_error_report = t->saved_error_report;
}

// Detaches the socket from the transport and releases it. It does nothing when no socket is
// attached, so repeated calls are fine.
void xs_reset_transport(socket_transport* t) {
    socket* sock = t->conn_socket;
    struct sock* sk = t->conn_sock;
    if (!sk) return;
    // The socket callbacks hold this lock for reading while they use the transport. Taking it for
    // writing waits for running callbacks to end, and later ones find sk_user_data null and leave
    // the transport alone.
    write_lock_bh(&sk->sk_callback_lock);
    t->conn_socket = nullptr;
    t->conn_sock = nullptr;
    sk->sk_user_data = nullptr;
    restore_callbacks(t, sk);
    write_unlock_bh(&sk->sk_callback_lock);
    xs_sock_reset_connection_flags(&t->xprt);
    // The release comes after the lock is dropped, since closing a socket can sleep and can itself
    // invoke callbacks. By then those are the stack's own again.
    sock_release(sock);
}

// Drops the socket at once and clears the back-off, so a connect that follows finds no socket and
// is queued without delay.
void xs_close(rpc_transport* xprt) {
    socket_transport* t = to_sock_xprt(xprt);
    xs_reset_transport(t);
    xprt->reconnect_delay = 0;
    xprt_disconnect_done(xprt);
}

// Only starts the shutdown and leaves the socket attached. The state changes that follow reach
// xs_tcp_state_change, which updates the flags, and the socket itself is released later by
// xs_reset_transport from xs_connect or xs_destroy.
void xs_tcp_shutdown(rpc_transport* xprt) {
    socket_transport* t = to_sock_xprt(xprt);
    if (t->conn_socket) ignore_result(kernel_sock_shutdown(t->conn_socket, SHUT_RDWR));
}

void xs_destroy(rpc_transport* xprt) {
    socket_transport* t = to_sock_xprt(xprt);
    // The connect worker has to be stopped and waited for first. A worker running after the close
    // could attach a new socket to a transport about to be freed.
    cancel_delayed_work_sync(&t->connect_work);
    xs_close(xprt);
    free_peer_strings(xprt);
    xprt_free(xprt);
}

// Sending.

int xs_send_kvec(socket* sock, const sockaddr* addr, int addrlen, kvec* vec, u32 base, int more) {
    msghdr msg = {};
    msg.msg_name = const_cast<sockaddr*>(addr);
    msg.msg_namelen = addrlen;
    // MSG_DONTWAIT makes a full socket buffer return -EAGAIN instead of sleeping, and MSG_NOSIGNAL
    // turns a broken connection into an error without SIGPIPE. MSG_MORE tells the stack that
    // further parts of the same message follow.
    msg.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    kvec iov = {static_cast<u8*>(vec->iov_base) + base, vec->iov_len - base};
    if (iov.iov_len) return kernel_sendmsg(sock, &msg, &iov, 1, iov.iov_len);
    // An empty vector is still sent, because with a datagram socket this call is what carries the
    // destination address for the parts that follow.
    return kernel_sendmsg(sock, &msg, nullptr, 0, 0);
}

// Sends the page part of a message from offset base, one page at a time. With 4096-byte pages,
// page_offset 100, page_bytes 8192 and base 4096, the position is 4196: the second page at offset
// 100. It sends 3996 bytes from there, then the remaining 100 from the start of the third page.
int send_pagedata(socket* sock, xdr_buf* xdr, u32 base, bool more, bool zerocopy, int* sent) {
    u32 remainder = xdr->page_bytes - base;
    base += xdr->page_offset;
    page** ppage = xdr->page_list + (base >> PAGE_SHIFT);
    base &= PAGE_SIZE - 1;
    *sent = 0;
    for (;;) {
        const u32 len = min(static_cast<u32>(PAGE_SIZE) - base, remainder);
        int flags = MSG_DONTWAIT | MSG_NOSIGNAL;
        remainder -= len;
        // The flag is set while any data follows, either in later pages or in the tail when the
        // caller says so. Clearing it too early would push out a partial segment, or end a
        // datagram.
        if (more || remainder) flags |= MSG_MORE;
        int err;
        // kernel_sendpage can let the socket keep a reference to the page itself, so the data must
        // not change until it has left. The other branch copies the bytes and has no such need.
        if (zerocopy) {
            err = static_cast<int>(kernel_sendpage(sock, *ppage, static_cast<int>(base), len, flags));
        } else {
            msghdr msg = {};
            msg.msg_flags = static_cast<unsigned>(flags);
            kvec v = {static_cast<u8*>(page_address(*ppage)) + base, len};
            err = kernel_sendmsg(sock, &msg, &v, 1, len);
        }
        // Stops at the last page or at a short or failed send. After a short send the result is 0
        // and the smaller count in sent is the caller's sign that something is left.
        if (!remainder || err != static_cast<int>(len)) {
            if (err > 0) *sent += err;
            return err > 0 ? 0 : err;
        }
        *sent += err;
        base = 0;
        ppage++;
    }
}

// Sends head, pages and tail in order, starting base bytes into the message. For a 100-byte head,
// 4096 page bytes, a 4-byte tail and base 150, the head is skipped, pages go from offset 50 for
// 4046 bytes, and the tail follows. A negative result can come with a positive count when an
// earlier part went out, so callers must look at both.
int xs_sendpages(socket* sock, const sockaddr* addr, int addrlen, xdr_buf* xdr, u32 base, bool zerocopy,
                 int* sent_p) {
    u32 remainder = xdr->msg_len - base;
    int err = 0, sent = 0;
    *sent_p = 0;
    if (!sock) return -ENOTSOCK;
    // Cleared before sending, so that if the bit is set afterwards it tells of a lack of space met
    // by this attempt, which is what xs_nospace tests.
    clear_bit(SOCK_ASYNC_NOSPACE, &sock->flags);
    // The address is given only with the first byte of a message.
    if (base) {
        addr = nullptr;
        addrlen = 0;
    }
    if (base < xdr->head_seg.iov_len || addr) {
        const u32 len = xdr->head_seg.iov_len > base ? xdr->head_seg.iov_len - base : 0;
        remainder -= len;
        // When the head is empty this passes its full length as the offset, so the vector comes
        // out with length zero and only the address is sent. The send stops here if nothing
        // follows or if the head went out short, since later parts must not overtake it.
        err = xs_send_kvec(sock, addr, addrlen, &xdr->head_seg, len ? base : xdr->head_seg.iov_len, remainder != 0);
        if (remainder == 0 || err != static_cast<int>(len)) goto out;
        *sent_p += err;
        base = 0;
    } else {
        base -= xdr->head_seg.iov_len;
    }
    if (base < xdr->page_bytes) {
        const u32 len = xdr->page_bytes - base;
        remainder -= len;
        err = send_pagedata(sock, xdr, base, remainder != 0, zerocopy, &sent);
        *sent_p += sent;
        if (remainder == 0 || sent != static_cast<int>(len)) return err;
        base = 0;
    } else {
        base -= xdr->page_bytes;
    }
    if (base >= xdr->tail_seg.iov_len) return 0;
    err = xs_send_kvec(sock, nullptr, 0, &xdr->tail_seg, base, 0);
out:
    if (err > 0) {
        *sent_p += err;
        err = 0;
    }
    return err;
}

// Run for a task that xs_nospace put to sleep. It undoes that function's sk_write_pending count,
// and checks both pointers because the socket may have been detached during the wait.
void xs_nospace_callback(rpc_task* task) {
    socket_transport* t = to_sock_xprt(req_of(task)->transport);
    if (t->conn_sock) t->conn_sock->sk_write_pending--;
    if (t->conn_socket) clear_bit(SOCK_ASYNC_NOSPACE, &t->conn_socket->flags);
}

// Decides what a sender does when it could not send all its data. It returns -ENOTCONN when the
// connection is gone and -EAGAIN otherwise, having queued the task for buffer space if the socket
// reported a shortage.
int xs_nospace(rpc_task* task) {
    rpc_transport* xprt = req_of(task)->transport;
    socket_transport* t = to_sock_xprt(xprt);
    struct sock* sk = t->conn_sock;
    int ret = -EAGAIN;
    spin_lock_bh(&xprt->state_lock);
    if (xprt_connected(xprt)) {
        // Without the flag the shortage has already passed or was not one of socket space. The
        // task is then not put to wait, and -EAGAIN lets it try again.
        if (t->conn_socket && test_bit(SOCK_ASYNC_NOSPACE, &t->conn_socket->flags)) {
            // SOCK_NOSPACE asks the stack to call the write-space callback once memory is freed.
            // The pending count is raised for the length of the wait and lowered in
            // xs_nospace_callback.
            set_bit(SOCK_NOSPACE, &t->conn_socket->flags);
            sk->sk_write_pending++;
            xprt_wait_for_buffer_space(task, xs_nospace_callback);
        }
    } else {
        if (t->conn_socket) clear_bit(SOCK_ASYNC_NOSPACE, &t->conn_socket->flags);
        ret = -ENOTCONN;
    }
    spin_unlock_bh(&xprt->state_lock);
    // Space may have been freed before the task was queued, and that wake-up would then be lost.
    // Calling the handler by hand closes the gap, outside the state lock.
    if (sk) sk->sk_write_space(sk);
    return ret;
}

// A stream needs a marker to separate records. The length leaves out the 4-byte marker itself: a
// message of 104 bytes gets a length of 100 combined with the last-fragment flag. The head must
// therefore begin with room for one word, and writing it again on a resumed send gives the same
// value.
void encode_record_marker(xdr_buf* buf) {
    const u32 reclen = buf->msg_len - 4;
    *static_cast<xdr_word*>(buf->head_seg.iov_base) = cpu_to_be32(RPC_LAST_STREAM_FRAGMENT | reclen);
}

// A datagram goes out whole or is tried again whole, so bytes_sent is not advanced here and only
// the transmitted total is. Without a bound port there is no destination, and the result is
// -ENOTCONN.
int xs_udp_send_request(rpc_task* task) {
    rpc_rqst* req = req_of(task);
    rpc_transport* xprt = req->transport;
    socket_transport* t = to_sock_xprt(xprt);
    xdr_buf* xdr = &req->send_buf;
    int sent = 0;
    if (!xprt_bound(xprt)) return -ENOTCONN;
    int status = xs_sendpages(t->conn_socket, reinterpret_cast<const sockaddr*>(xprt->peer_addr),
                              static_cast<int>(xprt->peer_addrlen), xdr, req->bytes_sent, true, &sent);
    // -EPERM (a filter refused the datagram) is never a lack of space.
    if (status != -EPERM && (sent > 0 || status == 0)) {
        req->bytes_xmitted += static_cast<u32>(sent);
        if (static_cast<u32>(sent) >= req->send_buf.msg_len) return 0;
        // A partial count cannot be continued for a datagram, so it is handled as a lack of space
        // and sent again later.
        status = -EAGAIN;
    }
    switch (status) {
    case -ENOTSOCK:
        return -ENOTCONN;
    case -EAGAIN:
        return xs_nospace(task);
    default:
        if (t->conn_socket) clear_bit(SOCK_ASYNC_NOSPACE, &t->conn_socket->flags);
        return status;
    }
}

int xs_tcp_send_request(rpc_task* task) {
    rpc_rqst* req = req_of(task);
    rpc_transport* xprt = req->transport;
    socket_transport* t = to_sock_xprt(xprt);
    xdr_buf* xdr = &req->send_buf;
    // Pages are lent to the socket only on the first transmission. On a resend the socket may
    // still hold them from before, and if the reply arrives and the pages are reused, the queued
    // copy would change under it.
    const bool zerocopy = !(task->flags & TF_SENT);
    int status;
    encode_record_marker(xdr);
    // Keeps sending while progress is made. bytes_sent records the position, so a call that ends
    // in xs_nospace resumes there next time, and it returns to 0 when the record is complete.
    for (;;) {
        int sent = 0;
        status = xs_sendpages(t->conn_socket, nullptr, 0, xdr, req->bytes_sent, zerocopy, &sent);
        if (sent > 0) {
            req->bytes_sent += static_cast<u32>(sent);
            req->bytes_xmitted += static_cast<u32>(sent);
            if (req->bytes_sent >= req->send_buf.msg_len) {
                req->bytes_sent = 0;
                return 0;
            }
            // Some bytes went out without an error, so another attempt follows at once. With an
            // error the loop ends even though progress was recorded.
            if (status == 0) continue;
        }
        break;
    }
    switch (status) {
    // No progress and no error is treated like a full buffer.
    case 0:
    case -EAGAIN:
    case -ENOBUFS:
        return xs_nospace(task);
    case -ENOTSOCK:
        return -ENOTCONN;
    default:
        if (t->conn_socket) clear_bit(SOCK_ASYNC_NOSPACE, &t->conn_socket->flags);
        return status;
    }
}

// Makes one send attempt per call, where the TCP version loops. Bytes already sent are kept in
// bytes_sent, and a remainder goes through xs_nospace.
int xs_local_send_request(rpc_task* task) {
    rpc_rqst* req = req_of(task);
    rpc_transport* xprt = req->transport;
    socket_transport* t = to_sock_xprt(xprt);
    xdr_buf* xdr = &req->send_buf;
    int sent = 0;
    encode_record_marker(xdr);
    int status = xs_sendpages(t->conn_socket, nullptr, 0, xdr, req->bytes_sent, true, &sent);
    if (sent <= 0) {
        switch (status) {
        case 0:
            break;
        case -EAGAIN:
        case -ENOBUFS:
            return xs_nospace(task);
        default:
            // With any other error and nothing sent, the socket is dropped, and -ENOTCONN makes
            // the caller connect anew.
            xs_close(xprt);
            return -ENOTCONN;
        }
    }
    req->bytes_sent += static_cast<u32>(sent > 0 ? sent : 0);
    req->bytes_xmitted += static_cast<u32>(sent > 0 ? sent : 0);
    if (req->bytes_sent < req->send_buf.msg_len) return xs_nospace(task);
    req->bytes_sent = 0;
    return 0;
}

// A sender that leaves in the middle of a record has put half a record on the stream. The next
// request's bytes would be read by the peer as the rest of it, so the connection is marked for
// closing before the lock passes on. A bytes_sent of 0 means that nothing or the full record went
// out.
void xs_tcp_release_xprt(rpc_transport* xprt, rpc_task* task) {
    if (task && task == xprt->sender) {
        rpc_rqst* req = task->rqst;
        if (req && req->bytes_sent && req->bytes_sent < req->send_buf.msg_len)
            set_bit(TS_CLOSE_WAIT, &xprt->state_bits);
    }
    xprt_release_xprt(xprt, task);
}

// Receiving.

// Replies are taken off the socket here, not through its receive call, so
// the protocol's receive counters are kept here. The stack counts only
// IPv4 datagrams.
void count_udp_receive(struct sock* sk, int field) {
    if (sk->sk_family == AF_INET) UDP_INC_STATS(false, field);
}

// Takes one datagram per callback, matches its transaction id to a waiting request and copies the
// reply straight into that request's buffer. A datagram that is too short, damaged or unmatched is
// freed without completing anything.
void xs_udp_data_ready(struct sock* sk) {
    read_lock_bh(&sk->sk_callback_lock);
    rpc_transport* xprt = xprt_from_sock(sk);
    if (!xprt) {
        read_unlock_bh(&sk->sk_callback_lock);
        return;
    }
    int err;
    skbuff* skb = skb_recv_datagram(sk, 0, 1, &err);
    if (!skb) {
        read_unlock_bh(&sk->sk_callback_lock);
        return;
    }
    do {
        // The buffer still starts with the 8-byte UDP header, so a length of 36 means 28 bytes of
        // reply. At least 4 are needed to hold the transaction id.
        const u32 repsize = skb->len >= 8 ? skb->len - 8 : 0;
        if (repsize < 4) break;
        u32 xid_buf;
        // The id may lie outside the buffer's linear part, in which case it is copied to xid_buf
        // and xp points there.
        const u32* xp = static_cast<const u32*>(skb_header_pointer(skb, 8, 4, &xid_buf));
        if (!xp) break;
        // A datagram with a bad checksum is dropped even when it is too long
        // for the buffer (then it is cut and taken without the full copy's
        // check).
        if (!skb_csum_unnecessary(skb) && skb->ip_summed != CHECKSUM_PARTIAL && __skb_checksum_complete(skb)) {
            count_udp_receive(sk, UDP_MIB_INERRORS);
            break;
        }
        // Held from the lookup to the completion, so the request cannot be finished or released by
        // others while the reply is copied into it. The bottom halves are already off from the
        // callback lock.
        spin_lock(&xprt->state_lock);
        rpc_rqst* req = xprt_lookup_rqst(xprt, *xp);
        if (req) {
            rpc_task* task = req->task;
            const u32 copied = min(req->landing_buf.capacity, repsize);
            if (csum_partial_copy_to_xdr(&req->landing_buf, skb) == 0 || copied < repsize) {
                // A datagram longer than the buffer is cut at its capacity.
                count_udp_receive(sk, UDP_MIB_INDATAGRAMS);
                // A delivered reply feeds the congestion window, as a timeout does through
                // xs_udp_timer.
                xprt_adjust_cwnd(xprt, task, static_cast<int>(copied));
                xprt_complete_rqst(task, static_cast<int>(copied));
            } else {
                count_udp_receive(sk, UDP_MIB_INERRORS);
            }
        }
        spin_unlock(&xprt->state_lock);
    } while (false);
    skb_free_datagram(sk, skb);
    read_unlock_bh(&sk->sk_callback_lock);
}

// A local stream's buffers need not hold whole records: a peer may write
// a reply in pieces, and the socket splits a large one. They go through
// the record reader the TCP transports use.
void xs_local_data_ready(struct sock* sk) {
    read_lock_bh(&sk->sk_callback_lock);
    rpc_transport* xprt = xprt_from_sock(sk);
    if (xprt) {
        int err;
        // Drains the queue, because one callback may stand for several buffers. The reader keeps
        // its place between them in the transport, so a record can span buffers.
        while (skbuff* skb = skb_recv_datagram(sk, 0, 1, &err)) {
            read_descriptor rd = {skb->len, xprt, 0};
            xs_tcp_data_recv(&rd, skb, 0, skb->len);
            skb_free_datagram(sk, skb);
        }
    }
    read_unlock_bh(&sk->sk_callback_lock);
}

// Hands the stream to the record reader until tcp_read_sock has nothing more to give. Data
// arriving shows that the peer is responding, so the back-off is cleared.
void xs_tcp_data_ready(struct sock* sk) {
    read_lock_bh(&sk->sk_callback_lock);
    rpc_transport* xprt = xprt_from_sock(sk);
    if (xprt) {
        xprt->reconnect_delay = 0;
        read_descriptor rd = {65536, xprt, 0};
        int read;
        do {
            // The count is set anew for each pass, since the reader may have used it up in the one
            // before.
            rd.count = 65536;
            read = tcp_read_sock(sk, &rd, xs_tcp_data_recv);
        } while (read > 0);
    }
    read_unlock_bh(&sk->sk_callback_lock);
}

// Translates TCP states into transport flags and wakes waiting tasks. Each change that starts or
// ends a connection raises connect_generation in the states shown as established, FIN-WAIT-1 and
// CLOSE-WAIT.
void xs_tcp_state_change(struct sock* sk) {
    read_lock_bh(&sk->sk_callback_lock);
    rpc_transport* xprt = xprt_from_sock(sk);
    if (!xprt) {
        read_unlock_bh(&sk->sk_callback_lock);
        return;
    }
    socket_transport* t = to_sock_xprt(xprt);
    switch (sk->sk_state) {
    case TCP_ESTABLISHED:
        spin_lock(&xprt->state_lock);
        // The test-and-set makes this work run once per connection. The reader has to be reset
        // before tasks are woken, or a half-read record from the previous connection would be
        // joined to new data.
        if (!test_and_set_bit(TS_CONNECTED, &xprt->state_bits)) {
            xs_tcp_reset_reader(t);
            xprt->connect_generation++;
            xprt_wake_pending_tasks(xprt, -EAGAIN);
        }
        spin_unlock(&xprt->state_lock);
        break;
    // This side has begun the close. The connection counts as closing and no longer connected, and
    // no back-off is needed since the peer did not cause it.
    case TCP_FIN_WAIT1:
        xprt->connect_generation++;
        xprt->reconnect_delay = 0;
        set_bit(TS_CLOSING, &xprt->state_bits);
        clear_bit(TS_CONNECTED, &xprt->state_bits);
        clear_bit(TS_CLOSE_WAIT, &xprt->state_bits);
        break;
    // The peer has closed its side, so replies can no longer arrive and a full disconnect is
    // forced.
    case TCP_CLOSE_WAIT:
        xprt->connect_generation++;
        clear_bit(TS_CONNECTED, &xprt->state_bits);
        xprt_force_disconnect(xprt);
        [[fallthrough]];
    case TCP_CLOSING:
        // When the peer ended the connection, at least 3000 jiffies of delay are set so that the
        // client does not reconnect in a tight loop.
        if (xprt->reconnect_delay < XS_TCP_INIT_REEST_TO) xprt->reconnect_delay = XS_TCP_INIT_REEST_TO;
        break;
    case TCP_LAST_ACK:
        set_bit(TS_CLOSING, &xprt->state_bits);
        clear_bit(TS_CONNECTED, &xprt->state_bits);
        break;
    // The connection is fully gone, so the close flags are cleared before xprt_disconnect_done
    // reports it.
    case TCP_CLOSE:
        xs_sock_reset_connection_flags(xprt);
        xprt_disconnect_done(xprt);
        break;
    }
    read_unlock_bh(&sk->sk_callback_lock);
}

// Passes a socket error to the waiting tasks as a negative errno. An error that also left the
// socket closed is first handled as a finished disconnect, so woken tasks see the connection as
// down.
void xs_error_report(struct sock* sk) {
    read_lock_bh(&sk->sk_callback_lock);
    rpc_transport* xprt = xprt_from_sock(sk);
    if (xprt) {
        const int err = -sk->sk_err;
        if (err) {
            if (sk->sk_state == TCP_CLOSE) {
                xs_sock_reset_connection_flags(xprt);
                xprt_disconnect_done(xprt);
            }
            xprt_wake_pending_tasks(xprt, err);
        }
    }
    read_unlock_bh(&sk->sk_callback_lock);
}

// Callers in the two handlers below hold the callback lock, which keeps the transport attached.
// SOCK_NOSPACE is cleared so the stack stops reporting until a sender asks again.
void xs_write_space(struct sock* sk) {
    socket* sock = sk->sk_socket;
    if (!sock) return;
    clear_bit(SOCK_NOSPACE, &sock->flags);
    rpc_transport* xprt = xprt_from_sock(sk);
    if (!xprt) return;
    // Goes on only if a sender ran out of space, and the test-and-clear gives one wake-up per
    // shortage.
    if (!test_and_clear_bit(SOCK_ASYNC_NOSPACE, &sock->flags)) return;
    xprt_write_space(xprt);
}

void xs_udp_write_space(struct sock* sk) {
    read_lock_bh(&sk->sk_callback_lock);
    // Waits until less than half the send buffer is in use, so that a woken sender finds a
    // worthwhile amount of room and is not put to sleep again at once.
    if (sk_wmem_alloc_get(sk) < (sk->sk_sndbuf >> 1)) xs_write_space(sk);
    read_unlock_bh(&sk->sk_callback_lock);
}

void xs_tcp_write_space(struct sock* sk) {
    read_lock_bh(&sk->sk_callback_lock);
    // Room for half as much again as is queued, and the protocol agrees
    // (TCP holds writers while its unsent data passes the low mark).
    if (sk_stream_is_writeable(sk)) xs_write_space(sk);
    read_unlock_bh(&sk->sk_callback_lock);
}

// Scales the per-request sizes by the slot limit and doubles them. A send size of 32768 is stored
// as 33792, and with 16 slots gives 33792 * 16 * 2 = 1081344 bytes. A size of 0 leaves the
// socket's own setting alone.
void udp_do_set_buffer_size(rpc_transport* xprt) {
    socket_transport* t = to_sock_xprt(xprt);
    struct sock* sk = t->conn_sock;
    if (!sk) return;
    if (t->recv_buf_size) {
        // The lock bit marks the size as chosen explicitly, so the stack does not adjust it by
        // itself.
        sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
        sk->sk_rcvbuf = static_cast<int>(t->recv_buf_size * xprt->slot_limit * 2);
    }
    if (t->send_buf_size) {
        sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
        sk->sk_sndbuf = static_cast<int>(t->send_buf_size * xprt->slot_limit * 2);
        // A larger buffer may have room for tasks already waiting, and no freed packet would
        // announce that, so the handler is called here.
        sk->sk_write_space(sk);
    }
}

// Remembers the sizes in the transport, with 1024 bytes added to each nonzero one, so that
// xs_udp_setup_socket can apply them to a later socket too.
void xs_udp_set_buffer_size(rpc_transport* xprt, size_t sndsize, size_t rcvsize) {
    socket_transport* t = to_sock_xprt(xprt);
    t->send_buf_size = sndsize ? static_cast<u32>(sndsize + 1024) : 0;
    t->recv_buf_size = rcvsize ? static_cast<u32>(rcvsize + 1024) : 0;
    udp_do_set_buffer_size(xprt);
}

void xs_udp_timer(rpc_transport* xprt, rpc_task* task) { xprt_adjust_cwnd(xprt, task, -ETIMEDOUT); }

// Source ports.

u16 next_srcport(rpc_transport* xprt, u16 port) {
    if (!xprt->reserved_port) return 0;
    if (port <= xprt_min_resvport || port > xprt_max_resvport) return static_cast<u16>(xprt_max_resvport);
    return static_cast<u16>(port - 1);
}

// A remembered port wins, which lets a reconnect keep its source port. Servers commonly use that
// port to recognise repeated requests.
u16 first_srcport(socket_transport* t) {
    if (t->src_port) return t->src_port;
    if (!t->xprt.reserved_port) return 0;
    if (xprt_min_resvport >= xprt_max_resvport) return static_cast<u16>(xprt_max_resvport);
    const unsigned range = xprt_max_resvport - xprt_min_resvport;
    // The random start spreads clients over the range. With the defaults the modulus is 358, so a
    // drawn value of 1000 gives 1000 % 358 + 665 = 949.
    return static_cast<u16>((prandom_u32() & 0xffff) % range + xprt_min_resvport);
}

// Any family but AF_INET is written as IPv6, so the source address must have one of those two
// families before this is called.
void set_addr_port(u8* addr, u16 port) {
    auto* sa = reinterpret_cast<sockaddr*>(addr);
    if (sa->sa_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
}

}  // namespace

// A source port learned from an earlier socket is tried first; when it is
// taken, a transport without reserved ports falls back to one the stack
// picks (once: a refused pick means the stack has none to give).
int xs_bind(socket_transport* t, socket* sock) {
    u16 port = first_srcport(t);
    // Zero means that no particular port is wanted. The bind is skipped, and the stack picks a
    // port when the socket is first used.
    if (!port) return 0;
    u8 myaddr[128];
    // These are the sizes of the IPv4 and IPv6 socket addresses.
    const int len = reinterpret_cast<sockaddr*>(t->src_addr)->sa_family == AF_INET ? 16 : 28;
    memcpy(myaddr, t->src_addr, sizeof(myaddr));
    int err, nloop = 0;
    do {
        set_addr_port(myaddr, port);
        err = kernel_bind(sock, reinterpret_cast<sockaddr*>(myaddr), len);
        if (err == 0) {
            t->src_port = port;
            return 0;
        }
        const u16 last = port;
        port = next_srcport(&t->xprt, port);
        // The failed port is forgotten, so a later attempt does not start with it again.
        t->src_port = 0;
        // A rise in the port number means that the downward walk has wrapped. From 700 with the
        // defaults, the first wrap comes after 665 and the second after a full pass from 1023
        // down, so stopping at the second covers the whole range.
        if (port > last) nloop++;
        if (!last) break;
    } while (err == -EADDRINUSE && nloop != 2);
    return err;
}

namespace {

// Returns the local port in host order, or 0 when the name cannot be read or the family has no
// ports.
u16 xs_sock_getport(socket* sock) {
    u8 buf[128];
    int len = sizeof(buf);
    if (kernel_getsockname(sock, reinterpret_cast<sockaddr*>(buf), &len) < 0) return 0;
    const auto* sa = reinterpret_cast<const sockaddr*>(buf);
    if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
    return 0;
}

// Returns a bound socket or an error pointer, which callers must test with IS_ERR, as it is not
// null on failure. A socket that cannot be bound is released here.
socket* create_sock(rpc_transport* xprt, socket_transport* t, int family, int type, int protocol, bool reuse) {
    socket* sock = nullptr;
    int err = __sock_create(xprt->net_ns, family, type, protocol, &sock, 1);
    if (err < 0) return static_cast<socket*>(ERR_PTR(err));
    // The option has to be set before the bind to have effect. It lets a new connection bind the
    // source port of an old one that is still winding down, and a failure to set it is ignored.
    if (reuse) {
        int one = 1;
        ignore_result(kernel_setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, reinterpret_cast<char*>(&one), sizeof(one)));
    }
    err = xs_bind(t, sock);
    if (err) {
        sock_release(sock);
        return static_cast<socket*>(ERR_PTR(err));
    }
    return sock;
}

// A socket made while the transport serves swap may draw on the memory
// reserves, as xs_swapper lets the socket attached at the time.
void grant_reserves(rpc_transport* xprt, struct sock* sk) {
    if (xprt->swap_users) sock_set_flag(sk, SOCK_MEMALLOC);
}

// Ends a connect attempt: it gives back the lock that xs_connect took with the same
// socket_transport as its key, clears the connecting flag, then wakes the tasks. Waking comes last
// so that a woken task can start another connect at once.
void finish_connect(rpc_transport* xprt, int status) {
    socket_transport* t = to_sock_xprt(xprt);
    xprt_unlock_connect(xprt, t);
    clear_bit(TS_CONNECTING, &xprt->state_bits);
    xprt_wake_pending_tasks(xprt, status);
}

void xs_udp_setup_socket(work_item* work) {
    socket_transport* t = container_of(to_delayed_work(work), socket_transport, connect_work);
    rpc_transport* xprt = &t->xprt;
    int status = -EIO;
    socket* sock = create_sock(xprt, t, reinterpret_cast<sockaddr*>(xprt->peer_addr)->sa_family, SOCK_DGRAM,
                               IPPROTO_UDP, false);
    if (!IS_ERR(sock)) {
        struct sock* sk = sock->sk;
        // A socket already attached is kept and the new one released, so the transport holds one
        // socket at a time.
        if (!t->conn_sock) {
            write_lock_bh(&sk->sk_callback_lock);
            save_callbacks(t, sk);
            sk->sk_user_data = xprt;
            sk->sk_data_ready = xs_udp_data_ready;
            sk->sk_write_space = xs_udp_write_space;
            // Allocations for this socket must not sleep or start memory reclaim, which could
            // itself wait for requests on this transport.
            sk->sk_allocation = GFP_ATOMIC;
            // UDP has no handshake, so the transport counts as connected as soon as the socket is
            // attached.
            set_bit(TS_CONNECTED, &xprt->state_bits);
            t->conn_socket = sock;
            t->conn_sock = sk;
            grant_reserves(xprt, sk);
            write_unlock_bh(&sk->sk_callback_lock);
        } else {
            sock_release(sock);
        }
        // The sizes belong to the transport and have to be applied to each new socket.
        udp_do_set_buffer_size(xprt);
        status = 0;
    }
    finish_connect(xprt, status);
}

// Creates and attaches a socket if needed, then starts a non-blocking connect. The outcome usually
// arrives later through xs_tcp_state_change, so the paths for a started connect return without
// waking anyone.
void xs_tcp_setup_socket(work_item* work) {
    socket_transport* t = container_of(to_delayed_work(work), socket_transport, connect_work);
    rpc_transport* xprt = &t->xprt;
    socket* sock = t->conn_socket;
    int status = -EIO;
    if (!sock) {
        sock = create_sock(xprt, t, reinterpret_cast<sockaddr*>(xprt->peer_addr)->sa_family, SOCK_STREAM,
                           IPPROTO_TCP, true);
        if (IS_ERR(sock)) {
            status = static_cast<int>(PTR_ERR(sock));
            finish_connect(xprt, status);
            return;
        }
    }
    if (!t->conn_sock) {
        struct sock* sk = sock->sk;
        int one = 1;
        // Keepalive follows the request timeout. An initial timeout of 60000 jiffies with HZ at
        // 1000 gives 60 seconds for both idle time and probe interval, and a retry count of 2
        // gives 3 probes.
        int keepidle = static_cast<int>(xprt->default_timeout->initial_timeout / HZ);
        int keepcnt = static_cast<int>(xprt->default_timeout->retry_count + 1);
        ignore_result(kernel_setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&one), sizeof(one)));
        ignore_result(kernel_setsockopt(sock, SOL_TCP_LEVEL, OPT_TCP_KEEPIDLE, reinterpret_cast<char*>(&keepidle), sizeof(int)));
        ignore_result(kernel_setsockopt(sock, SOL_TCP_LEVEL, OPT_TCP_KEEPINTVL, reinterpret_cast<char*>(&keepidle), sizeof(int)));
        ignore_result(kernel_setsockopt(sock, SOL_TCP_LEVEL, OPT_TCP_KEEPCNT, reinterpret_cast<char*>(&keepcnt), sizeof(int)));
        ignore_result(kernel_setsockopt(sock, SOL_TCP_LEVEL, OPT_TCP_NODELAY, reinterpret_cast<char*>(&one), sizeof(int)));
        // The handlers must be in place before the connect starts, or its state change could be
        // missed. Holding the lock keeps callbacks from seeing a half-attached transport.
        write_lock_bh(&sk->sk_callback_lock);
        save_callbacks(t, sk);
        sk->sk_user_data = xprt;
        sk->sk_data_ready = xs_tcp_data_ready;
        sk->sk_state_change = xs_tcp_state_change;
        sk->sk_write_space = xs_tcp_write_space;
        sk->sk_error_report = xs_error_report;
        sock_reset_flag(sk, SOCK_LINGER);
        sk->sk_allocation = GFP_ATOMIC;
        clear_bit(TS_CONNECTED, &xprt->state_bits);
        t->conn_socket = sock;
        t->conn_sock = sk;
        write_unlock_bh(&sk->sk_callback_lock);
    }
    if (!xprt_bound(xprt)) {
        status = -ENOTCONN;
        goto unhandled;
    }
    grant_reserves(xprt, sock->sk);
    // Counted before the connect call, since the connection may complete before that call returns.
    xprt->stats.connects++;
    xprt->stats.connect_started = jiffies;
    status = kernel_connect(sock, reinterpret_cast<sockaddr*>(xprt->peer_addr), static_cast<int>(xprt->peer_addrlen),
                            O_NONBLOCK);
    switch (status) {
    case 0:
        if (!t->src_port) t->src_port = xs_sock_getport(sock);
        [[fallthrough]];
    // The handshake is under way. A minimum back-off is set now, and xs_tcp_data_ready clears it
    // once the peer really sends something.
    case -EINPROGRESS:
        if (xprt->reconnect_delay < XS_TCP_INIT_REEST_TO) xprt->reconnect_delay = XS_TCP_INIT_REEST_TO;
        [[fallthrough]];
    case -EALREADY:
        // The lock is released but no task is woken here, because xs_tcp_state_change does that
        // when the connection is established.
        xprt_unlock_connect(xprt, t);
        clear_bit(TS_CONNECTING, &xprt->state_bits);
        return;
    case -EINVAL:
    case -ECONNREFUSED:
    case -ECONNRESET:
    case -ENETUNREACH:
    case -EADDRINUSE:
    case -ENOBUFS:
        // The attempt failed for a known reason. The transport is disconnected, and the waiting
        // tasks are woken with this error itself so that they can act on it.
        xprt_force_disconnect(xprt);
        break;
    case -EADDRNOTAVAIL:
        // The source port is another connection's to this peer (or its
        // time-wait's): the next attempt binds the next port, or never
        // connects.
        t->src_port = next_srcport(xprt, t->src_port);
        xprt_force_disconnect(xprt);
        status = -EAGAIN;
        break;
    default:
    unhandled:
        printk("%s: connect returned unhandled error %d\n", "xs_tcp_setup_socket", status);
        xprt_force_disconnect(xprt);
        // The real error goes to the log, while tasks see -EAGAIN and try again. An unbound
        // transport also ends up here.
        status = -EAGAIN;
    }
    finish_connect(xprt, status);
}

void xs_dummy_setup_socket(work_item*) {}

// Runs in the caller's context and not in a worker, and returns the connect status as well as
// waking waiting tasks with it. A socket left from a failed attempt is used again.
int xs_local_setup_socket(socket_transport* t) {
    rpc_transport* xprt = &t->xprt;
    socket* sock = nullptr;
    int status = __sock_create(xprt->net_ns, AF_UNIX, SOCK_STREAM, 0, &sock, 1);
    if (status >= 0) {
        struct sock* sk = sock->sk;
        if (!t->conn_sock) {
            write_lock_bh(&sk->sk_callback_lock);
            save_callbacks(t, sk);
            sk->sk_user_data = xprt;
            sk->sk_data_ready = xs_local_data_ready;
            sk->sk_write_space = xs_udp_write_space;
            sk->sk_error_report = xs_error_report;
            sk->sk_allocation = GFP_ATOMIC;
            clear_bit(TS_CONNECTED, &xprt->state_bits);
            t->conn_socket = sock;
            t->conn_sock = sk;
            write_unlock_bh(&sk->sk_callback_lock);
        } else {
            sock_release(sock);
            sock = t->conn_socket;
        }
        xprt->stats.connects++;
        xprt->stats.connect_started = jiffies;
        // The flags are 0, so this connect may block, and its result is final when it returns.
        status = kernel_connect(sock, reinterpret_cast<sockaddr*>(xprt->peer_addr),
                                static_cast<int>(xprt->peer_addrlen), 0);
        switch (status) {
        case 0:
            // There is no state callback for this kind, so the reader is reset and the connected
            // flag set here, in that order, before any task is woken.
            xs_tcp_reset_reader(t);
            set_bit(TS_CONNECTED, &xprt->state_bits);
            break;
        // These errors are expected when the listening service is not running or is busy, so they
        // are not logged.
        case -ENOBUFS:
        case -ENOENT:
        case -ECONNREFUSED:
            break;
        default:
            pr_err("%s: unhandled error (%d) connecting to %s\n", "xs_local_setup_socket", -status,
                   xprt->display_strings[DS_ADDR]);
        }
    }
    clear_bit(TS_CONNECTING, &xprt->state_bits);
    xprt_wake_pending_tasks(xprt, status);
    return status;
}

// The path is looked up in the file system view of the calling process, and the connect can sleep.
// An asynchronous task runs in a worker with neither guarantee and is refused with -ENOTCONN.
void xs_local_connect(rpc_transport* xprt, rpc_task* task) {
    if (rpc_is_async(task)) {
        rpc_exit(task, -ENOTCONN);
        return;
    }
    const int ret = xs_local_setup_socket(to_sock_xprt(xprt));
    // A task that is not soft-connecting pauses up to 15 seconds after a failure, so its retries
    // do not spin. A signal ends the pause early.
    if (ret && !(task->flags & TF_SOFT_CONNECT)) msleep_interruptible(15000);
}

// A path needs no port lookup, so the transport is simply marked bound.
void xs_local_rpcbind(rpc_task* task) { set_bit(TS_BOUND, &task->rqst->transport->state_bits); }

// Takes the connect lock on behalf of the worker, drops the old socket and queues the worker,
// which gives the lock back when it is done.
void xs_connect(rpc_transport* xprt, rpc_task* task) {
    socket_transport* t = to_sock_xprt(xprt);
    WARN_ON_ONCE(!xprt_lock_connect(xprt, task, t));
    // Has to be read before the reset, which clears the pointer. An earlier socket means that this
    // is a reconnect and should back off.
    const bool had_socket = t->conn_socket != nullptr;
    xs_reset_transport(t);
    if (had_socket && !(task->flags & TF_SOFT_CONNECT)) {
        queue_delayed_work(rpciod_workqueue, &t->connect_work, xprt->reconnect_delay);
        // The delay just used is doubled for next time and held between the two limits. From 3000
        // the steps are 6000, 12000 and so on to 192000, and the next would be 384000 but is cut
        // to 300000.
        xprt->reconnect_delay <<= 1;
        if (xprt->reconnect_delay < XS_TCP_INIT_REEST_TO) xprt->reconnect_delay = XS_TCP_INIT_REEST_TO;
        if (xprt->reconnect_delay > XS_TCP_MAX_REEST_TO) xprt->reconnect_delay = XS_TCP_MAX_REEST_TO;
    } else {
        queue_delayed_work(rpciod_workqueue, &t->connect_work, 0);
    }
}

// Statistics lines.

long idle_seconds(rpc_transport* xprt) {
    return xprt_connected(xprt) ? static_cast<long>((jiffies - xprt->last_release) / HZ) : 0;
}

// The numbers have no labels, so their order is the format that readers of the line depend on.
// This line has no source port, which the other two kinds print first.
void xs_local_print_stats(rpc_transport* xprt, seq_file* seq) {
    const rpc_xprt_stats& s = xprt->stats;
    seq_printf(seq, "\txprt:\tlocal %lu %lu %lu %ld %lu %lu %lu %llu %llu %lu %llu %llu\n",
               static_cast<unsigned long>(s.binds), static_cast<unsigned long>(s.connects), s.connect_ticks,
               idle_seconds(xprt), static_cast<unsigned long>(s.sent_count),
               static_cast<unsigned long>(s.reply_count), static_cast<unsigned long>(s.unmatched_xids),
               static_cast<unsigned long long>(s.sum_outstanding), static_cast<unsigned long long>(s.sum_backlog),
               static_cast<unsigned long>(s.peak_slots), static_cast<unsigned long long>(s.sum_sending),
               static_cast<unsigned long long>(s.sum_pending));
}

// Leaves out the connect count, connect time and idle time that the stream kinds print, so readers
// must choose the layout by the kind name.
void xs_udp_print_stats(rpc_transport* xprt, seq_file* seq) {
    const rpc_xprt_stats& s = xprt->stats;
    seq_printf(seq, "\txprt:\tudp %u %lu %lu %lu %lu %llu %llu %lu %llu %llu\n", to_sock_xprt(xprt)->src_port,
               static_cast<unsigned long>(s.binds), static_cast<unsigned long>(s.sent_count),
               static_cast<unsigned long>(s.reply_count), static_cast<unsigned long>(s.unmatched_xids),
               static_cast<unsigned long long>(s.sum_outstanding), static_cast<unsigned long long>(s.sum_backlog),
               static_cast<unsigned long>(s.peak_slots), static_cast<unsigned long long>(s.sum_sending),
               static_cast<unsigned long long>(s.sum_pending));
}

void xs_tcp_print_stats(rpc_transport* xprt, seq_file* seq) {
    const rpc_xprt_stats& s = xprt->stats;
    seq_printf(seq, "\txprt:\ttcp %u %lu %lu %lu %ld %lu %lu %lu %llu %llu %lu %llu %llu\n",
               to_sock_xprt(xprt)->src_port, static_cast<unsigned long>(s.binds),
               static_cast<unsigned long>(s.connects), s.connect_ticks, idle_seconds(xprt),
               static_cast<unsigned long>(s.sent_count), static_cast<unsigned long>(s.reply_count),
               static_cast<unsigned long>(s.unmatched_xids), static_cast<unsigned long long>(s.sum_outstanding),
               static_cast<unsigned long long>(s.sum_backlog), static_cast<unsigned long>(s.peak_slots),
               static_cast<unsigned long long>(s.sum_sending), static_cast<unsigned long long>(s.sum_pending));
}

// The entries are positional, so their order must match the members of rpc_transport_ops. Closing
// uses xs_close directly, and the release function is shared with TCP because both send marked
// records on a stream.
const rpc_transport_ops xs_local_ops = {
    nullptr, xprt_reserve_xprt, xs_tcp_release_xprt, xprt_alloc_slot, xs_local_rpcbind, xs_local_set_port,
    xs_local_connect, rpc_malloc, rpc_free, xs_local_send_request, xprt_set_retrans_timeout_def, nullptr,
    nullptr, xs_close, xs_destroy, xs_local_print_stats,
};

// The only table with buffer sizing, a timer hook and the congestion-controlled reserve and
// release functions. Datagrams have no flow control of their own, so the transport layer has to
// provide it.
const rpc_transport_ops xs_udp_ops = {
    xs_udp_set_buffer_size, xprt_reserve_xprt_cong, xprt_release_xprt_cong, xprt_alloc_slot,
    rpcb_getport_async, xs_set_port, xs_connect, rpc_malloc, rpc_free, xs_udp_send_request,
    xprt_set_retrans_timeout_rtt, xs_udp_timer, xprt_release_rqst_cong, xs_close, xs_destroy,
    xs_udp_print_stats,
};

// Closing goes through xs_tcp_shutdown, so that the connection ends by the normal TCP exchange and
// the state callback does the bookkeeping.
const rpc_transport_ops xs_tcp_ops = {
    nullptr, xprt_reserve_xprt, xs_tcp_release_xprt, xprt_lock_and_alloc_slot, rpcb_getport_async,
    xs_set_port, xs_connect, rpc_malloc, rpc_free, xs_tcp_send_request, xprt_set_retrans_timeout_def,
    nullptr, nullptr, xs_tcp_shutdown, xs_destroy, xs_tcp_print_stats,
};

// Steps 1 to 3 of every set-up.
rpc_transport* xs_setup_xprt(const xprt_create_args* args, unsigned slots, unsigned max) {
    if (args->addrlen > 128) return static_cast<rpc_transport*>(ERR_PTR(-EBADF));
    rpc_transport* xprt = xprt_alloc(args->net_ns, sizeof(socket_transport), slots, max);
    if (!xprt) return static_cast<rpc_transport*>(ERR_PTR(-ENOMEM));
    socket_transport* t = to_sock_xprt(xprt);
    memcpy(xprt->peer_addr, args->dstaddr, args->addrlen);
    xprt->peer_addrlen = static_cast<u32>(args->addrlen);
    if (args->srcaddr) {
        memcpy(t->src_addr, args->srcaddr, args->addrlen);
    } else {
        const int family = args->dstaddr->sa_family;
        if (family == AF_INET || family == AF_INET6) {
            // With no source given, only the family is filled in. xs_bind needs it to choose the
            // address size, and set_addr_port to place the port.
            reinterpret_cast<sockaddr*>(t->src_addr)->sa_family = static_cast<u16>(family);
        } else if (family != AF_UNIX) {
            xprt_free(xprt);
            return static_cast<rpc_transport*>(ERR_PTR(-EAFNOSUPPORT));
        }
    }
    return xprt;
}

// Sets the fields in which the kinds differ, and must run before any operation or connect work is
// used on the transport.
void fill_kind(rpc_transport* xprt, int protocol, u32 marker_words, u32 payload, unsigned long reest,
               const rpc_transport_ops* ops, const rpc_retrans_policy* to, work_func_t worker) {
    xprt->protocol = protocol;
    xprt->marker_words = marker_words;
    xprt->payload_limit = payload;
    xprt->bind_timeout = XS_BIND_TO;
    xprt->reconnect_delay = reest;
    xprt->idle_limit = XS_IDLE_DISC_TO;
    xprt->ops = ops;
    xprt->default_timeout = to;
    INIT_DELAYED_WORK(&to_sock_xprt(xprt)->connect_work, worker);
}

rpc_transport* inet_setup(const xprt_create_args* args, unsigned slots, unsigned max, int protocol,
                          u32 marker_words, u32 payload, unsigned long reest, const rpc_transport_ops* ops,
                          const rpc_retrans_policy* to, work_func_t worker, const char* proto,
                          const char* netid4, const char* netid6) {
    rpc_transport* xprt = xs_setup_xprt(args, slots, max);
    if (IS_ERR(xprt)) return xprt;
    fill_kind(xprt, protocol, marker_words, payload, reest, ops, to, worker);
    const int family = args->dstaddr->sa_family;
    // xs_setup_xprt lets UNIX addresses through, and does not test the family when a source
    // address is given, so it is tested here. No strings exist yet, so freeing the transport is
    // enough.
    if (family != AF_INET && family != AF_INET6) {
        xprt_free(xprt);
        return static_cast<rpc_transport*>(ERR_PTR(-EAFNOSUPPORT));
    }
    // A port of 0 leaves the transport unbound, and rpcb_getport_async from the ops table then has
    // to find it before anything is sent.
    if (get_port(xprt)) set_bit(TS_BOUND, &xprt->state_bits);
    xs_format_common_peer_addresses(xprt, proto, family == AF_INET ? netid4 : netid6);
    return xprt;
}

rpc_transport* xs_setup_udp(const xprt_create_args* args) {
    return inet_setup(args, xprt_udp_slot_table_entries, xprt_udp_slot_table_entries, IPPROTO_UDP, 0,
                      XS_UDP_MAX_PAYLOAD, XS_UDP_REEST_TO, &xs_udp_ops, &xs_udp_default_timeout,
                      xs_udp_setup_socket, "udp", "udp", "udp6");
}

rpc_transport* xs_setup_tcp(const xprt_create_args* args) {
    // The flag lifts the administrator's maximum to the built-in one for callers that ask for it.
    const unsigned max = (args->flags & XC_INFINITE_SLOTS) ? RPC_MAX_SLOT_TABLE : xprt_max_tcp_slot_table_entries;
    // One marker word is reserved per message for the record length. The payload limit equals the
    // largest length that fits beside the last-fragment bit.
    return inet_setup(args, xprt_tcp_slot_table_entries, max, IPPROTO_TCP, 1, 0x7fffffff, XS_TCP_INIT_REEST_TO,
                      &xs_tcp_ops, &xs_tcp_default_timeout, xs_tcp_setup_socket, "tcp", "tcp", "tcp6");
}

rpc_transport* xs_setup_local(const xprt_create_args* args) {
    const auto* sun = reinterpret_cast<const sockaddr_un*>(args->dstaddr);
    if (sun->sun_family != AF_UNIX) return static_cast<rpc_transport*>(ERR_PTR(-EAFNOSUPPORT));
    // Requires an absolute path. This also turns away abstract socket names, which begin with a
    // zero byte.
    if (sun->sun_path[0] != '/') return static_cast<rpc_transport*>(ERR_PTR(-EINVAL));
    rpc_transport* xprt = xs_setup_xprt(args, xprt_tcp_slot_table_entries, xprt_max_tcp_slot_table_entries);
    if (IS_ERR(xprt)) return xprt;
    fill_kind(xprt, 0, 1, 0x7fffffff, XS_TCP_INIT_REEST_TO, &xs_local_ops, &xs_local_default_timeout,
              xs_dummy_setup_socket);
    set_bit(TS_BOUND, &xprt->state_bits);
    xs_format_common_peer_addresses(xprt, "local", "local");
    // Connects during set-up, so the creator learns at once when the service is not there.
    const int ret = xs_local_setup_socket(to_sock_xprt(xprt));
    if (ret) {
        // Undone in reverse: the socket goes first, then the strings, then the memory that holds
        // both. No work needs cancelling, since this kind does not queue its connect work.
        xs_close(xprt);
        free_peer_strings(xprt);
        xprt_free(xprt);
        return static_cast<rpc_transport*>(ERR_PTR(ret));
    }
    return xprt;
}

xprt_class xs_local_transport = {{}, XPRT_TRANSPORT_LOCAL, xs_setup_local, nullptr, "named UNIX socket"};
xprt_class xs_udp_transport = {{}, XPRT_TRANSPORT_UDP, xs_setup_udp, nullptr, "udp"};
xprt_class xs_tcp_transport = {{}, XPRT_TRANSPORT_TCP, xs_setup_tcp, nullptr, "tcp"};

}  // namespace

// Nothing refers to these objects by name. The kernel finds them by walking the section as an
// array, so they must be kept by the linker's input and have pointer alignment without gaps. Slot
// table changes apply to transports created afterwards.
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param
    __param_sunrpc_udp_slot_table_entries = {"sunrpc.udp_slot_table_entries", &slot_table_ops, 0644, -1, 0,
                                             &xprt_udp_slot_table_entries};
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param
    __param_sunrpc_tcp_slot_table_entries = {"sunrpc.tcp_slot_table_entries", &slot_table_ops, 0644, -1, 0,
                                             &xprt_tcp_slot_table_entries};
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param
    __param_sunrpc_tcp_max_slot_table_entries = {"sunrpc.tcp_max_slot_table_entries", &slot_table_ops, 0644, -1,
                                                 0, &xprt_max_tcp_slot_table_entries};
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param
    __param_sunrpc_min_resvport = {"sunrpc.min_resvport", &portnr_ops, 0644, -1, 0, &xprt_min_resvport};
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param
    __param_sunrpc_max_resvport = {"sunrpc.max_resvport", &portnr_ops, 0644, -1, 0, &xprt_max_resvport};

extern "C" {

// Makes the three kinds available for creation. The class objects are static and stay linked into
// the registry until cleanup_socket_xprt removes them.
int init_socket_xprt() {
    xprt_register_transport(&xs_local_transport);
    xprt_register_transport(&xs_udp_transport);
    xprt_register_transport(&xs_tcp_transport);
    return 0;
}

void cleanup_socket_xprt() {
    xprt_unregister_transport(&xs_local_transport);
    xprt_unregister_transport(&xs_udp_transport);
    xprt_unregister_transport(&xs_tcp_transport);
}

// Counts the users that swap over this transport. The flag goes on at each enable and comes off
// when the count returns to 0: after two enables, the first disable leaves it set. Extra disables
// are ignored. With no socket attached only the count changes, and grant_reserves applies it to a
// later UDP or TCP socket.
int xs_swapper(rpc_transport* xprt, int enable) {
    socket_transport* t = to_sock_xprt(xprt);
    if (enable) {
        xprt->swap_users++;
        if (t->conn_sock) sock_set_flag(t->conn_sock, SOCK_MEMALLOC);
    } else if (xprt->swap_users) {
        if (!--xprt->swap_users && t->conn_sock) sock_reset_flag(t->conn_sock, SOCK_MEMALLOC);
    }
    return 0;
}
EXPORT_SYMBOL(xs_swapper);

}  // extern "C"
