// The server's socket transports: "udp" and "tcp" listeners, accepted
// connections and sockets handed in from user space; the socket callbacks
// that offer transports to the pools; reading a datagram or a record-marked
// TCP record into a request, and writing replies.
#include <net/dst.h>
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/udp.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in6.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/mm.h>
#include <ulvek/module.h>
#include <uapi/ulvek/fcntl.h>
#include <ulvek/net.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/msg_prot.h>
#include <ulvek/sunrpc/svc.h>
#include <ulvek/sunrpc/svcsock.h>
#include <ulvek/timekeeping.h>

namespace {

// Each socket is wrapped in an svc_sock that sits in sk_user_data, so the replaced socket
// callbacks can find their transport, set a state bit (XF_DATA, XF_CONN, XF_CLOSE) and enqueue it.
// The ops tables at the end then accept, receive or send for it. Receive paths clear the readiness
// bit before reading and set it again while more may wait, so an arrival in between is not lost. A
// UDP call is one datagram, while a TCP record may take many calls, its progress and pages being
// kept in the svc_sock between them. Detaching restores the saved callbacks, and freeing then
// drops the socket.
constexpr int SVC_SOCK_ANONYMOUS = 1 << 0;
constexpr int SVC_SOCK_TEMPORARY = 1 << 1;
constexpr int SOL_TCP_LEVEL = IPPROTO_TCP;
constexpr int TCP_NODELAY_OPT = 1;

// Declared ahead because svc_setup_socket needs the classes, while their definitions need the ops
// tables, which in turn name the create functions that call svc_setup_socket.
extern svc_xprt_class svc_udp_class;
extern svc_xprt_class svc_tcp_class;

// Valid for any transport set up here, the backchannel included, since each one is the xprt member
// embedded in an svc_sock.
svc_sock* svc_sock_of(svc_xprt* x) { return container_of(x, svc_sock, xprt); }

// Takes sizes in payload bytes and stores twice that, since the socket's accounting also charges
// buffer overhead: a request for 100000 becomes a limit of 200000. The lock bits keep the kernel's
// own tuning from changing the sizes later. Calling sk_write_space lets anyone waiting for room
// notice the larger buffer. It may sleep in lock_sock, so no spinlock may be held.
void svc_sock_setbufsize(socket* sock, unsigned snd, unsigned rcv) {
    lock_sock(sock->sk);
    sock->sk->sk_sndbuf = static_cast<int>(snd * 2);
    sock->sk->sk_rcvbuf = static_cast<int>(rcv * 2);
    sock->sk->sk_userlocks |= SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK;
    sock->sk->sk_write_space(sock->sk);
    release_sock(sock->sk);
}

// The callbacks below replace the socket's own, so they must also do the wake-up for tasks
// sleeping on the socket itself, such as one blocked while sending. The wait queue can be absent,
// hence the check.
void wake_one(struct sock* sk) {
    waitqueue_head* wq = sk_sleep(sk);
    if (wq) wake_up_interruptible(wq);
}

void wake_all(struct sock* sk) {
    waitqueue_head* wq = sk_sleep(sk);
    if (wq) wake_up_interruptible_all(wq);
}

// ---- callbacks ----

void svc_data_ready(struct sock* sk) {
    auto* svsk = static_cast<svc_sock*>(sk->sk_user_data);
    if (svsk) {
        set_bit(XF_DATA, &svsk->xprt.state_bits);
        svc_xprt_enqueue(&svsk->xprt);
    }
    wake_one(sk);
}

// Sets no state bit: room to write is not an event of its own, but a transport held back for lack
// of room gets another chance.
void svc_write_space(struct sock* sk) {
    auto* svsk = static_cast<svc_sock*>(sk->sk_user_data);
    if (svsk) svc_xprt_enqueue(&svsk->xprt);
    wake_one(sk);
}

// Can be negative, because the queued bytes may exceed a send buffer limit that was lowered or
// overrun.
int tcp_free_space(const struct sock* sk) { return sk->sk_sndbuf - sk->sk_wmem_queued; }

void svc_tcp_write_space(struct sock* sk) {
    auto* svsk = static_cast<svc_sock*>(sk->sk_user_data);
    socket* sock = sk->sk_socket;
    if (!sk_stream_is_writeable(sk) || !sock) return;
    // SOCK_NOSPACE is cleared just when a full reply would fit. If has_wspace says no, the flag
    // stays set and a later release of buffer memory brings the socket back here.
    if (!svsk || svsk->xprt.xops->has_wspace(&svsk->xprt)) clear_bit(SOCK_NOSPACE, &sock->flags);
    svc_write_space(sk);
}

void svc_tcp_listen_data_ready(struct sock* sk) {
    auto* svsk = static_cast<svc_sock*>(sk->sk_user_data);
    // A child inherits the callback and may call it before it is accepted.
    if (sk->sk_state == TCP_LISTEN) {
        if (svsk) {
            set_bit(XF_CONN, &svsk->xprt.state_bits);
            svc_xprt_enqueue(&svsk->xprt);
        } else {
            printk("svc: socket %p: no user data\n", sk);
        }
    }
    wake_all(sk);
}

// Installed on connections, not on listeners. A connection is normally established by the time it
// is wrapped, so a further state change means it is going down, and the transport is marked for
// closing whatever the new state is.
void svc_tcp_state_change(struct sock* sk) {
    auto* svsk = static_cast<svc_sock*>(sk->sk_user_data);
    if (!svsk) {
        printk("svc: socket %p: no user data\n", sk);
    } else {
        set_bit(XF_CLOSE, &svsk->xprt.state_bits);
        svc_xprt_enqueue(&svsk->xprt);
    }
    wake_all(sk);
}

// ---- sending ----

// The reply as vectors: head, the page pieces, tail; a datagram reply
// carries its control message.
int svc_sendto(svc_rqst* rqstp, xdr_buf* xdr, const sockaddr* to, int tolen, void* control = nullptr,
               u32 controllen = 0) {
    svc_sock* svsk = svc_sock_of(rqstp->transport);
    kvec* vec = rqstp->send_vec;
    size_t n = 0;
    if (xdr->head_seg.iov_len) vec[n++] = xdr->head_seg;
    u32 left = xdr->page_bytes;
    u32 off = xdr->page_offset;
    // The offset may lie beyond the first page: with 4096-byte pages, offset 5000 starts in the
    // second page at byte 904, and the first piece is at most 3192 bytes. Later pieces start at
    // byte 0 of their page.
    page** pp = xdr->page_list + (off >> PAGE_SHIFT);
    off &= PAGE_SIZE - 1;
    while (left && n < RPCSVC_MAXPAGES + 1) {
        u32 piece = PAGE_SIZE - off < left ? PAGE_SIZE - off : left;
        vec[n].iov_base = static_cast<u8*>(page_address(*pp)) + off;
        vec[n].iov_len = piece;
        n++;
        left -= piece;
        off = 0;
        pp++;
    }
    if (xdr->tail_seg.iov_len) vec[n++] = xdr->tail_seg;
    msghdr msg = {};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = tolen;
    msg.msg_control = control;
    msg.msg_controllen = controllen;
    // A datagram that finds no room is lost and the client retransmits it;
    // a connection's reply may wait for room, up to the socket's send
    // time-out, rather than be cut short and the connection shut down.
    if (svsk->socket->type == SOCK_DGRAM) msg.msg_flags = MSG_DONTWAIT;
    return kernel_sendmsg(svsk->socket, &msg, vec, n, xdr->msg_len);
}

struct in_pktinfo_msg {
    int ipi_ifindex;
    u32 ipi_spec_dst;
    u32 ipi_addr;
};
// This layout is handed to the IP layer as raw control-message bytes, so it must match the
// kernel's in_pktinfo, with no padding.
static_assert(sizeof(in_pktinfo_msg) == 12);

int svc_udp_sendto(svc_rqst* rqstp) {
    // The reply leaves from the address the call was sent to: on a box
    // with several addresses the route's own source could be another one,
    // whose datagram a client's connected socket would drop.
    struct {
        cmsghdr hdr;
        in_pktinfo_msg info;
    } ctl = {};
    // The struct's trailing padding has to equal what CMSG_SPACE adds. On a 64-bit machine that is
    // a 16-byte header plus 12 bytes, rounded up to 32, while cmsg_len below stays at the unpadded
    // 28.
    static_assert(sizeof(ctl) == CMSG_SPACE(sizeof(in_pktinfo_msg)));
    ctl.hdr.cmsg_len = CMSG_LEN(sizeof(in_pktinfo_msg));
    ctl.hdr.cmsg_level = SOL_IP;
    ctl.hdr.cmsg_type = IP_PKTINFO;
    // The source address comes from what svc_udp_recvfrom stored in local_addr. The interface
    // index stays zero, which leaves the choice of device to routing.
    ctl.info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&rqstp->local_addr)->sin_addr.s_addr;
    auto send = [&] {
        return svc_sendto(rqstp, &rqstp->res, svc_addr_of(rqstp), static_cast<int>(rqstp->peer_len), &ctl,
                          sizeof(ctl));
    };
    int err = send();
    // An ICMP error left by an earlier datagram refuses the first try.
    if (err == -ECONNREFUSED) err = send();
    return err;
}

int svc_tcp_sendto(svc_rqst* rqstp) {
    xdr_buf* xb = &rqstp->res;
    // The marker's top bit says this is the record's last fragment, and the low bits give its
    // length without the marker's own four bytes. With msg_len 128 the marker is 0x80000000 | 124.
    // Replies go out as a single fragment.
    u32 reclen = RPC_LAST_STREAM_FRAGMENT | (xb->msg_len - 4);
    *static_cast<xdr_word*>(xb->head_seg.iov_base) = cpu_to_be32(reclen);
    int sent = svc_sendto(rqstp, xb, nullptr, 0);
    // After a partial record the client would take the next reply's marker for the rest of this
    // one, so the stream cannot be used again. The transport is marked for closing and the caller
    // gets -EAGAIN in place of the byte count.
    if (sent != static_cast<int>(xb->msg_len)) {
        pr_notice("rpc-srv/tcp: %s: %s %d when sending %d bytes - shutting down socket\n",
                  rqstp->transport->server->name, sent < 0 ? "got error" : "sent only", sent, xb->msg_len);
        set_bit(XF_CLOSE, &rqstp->transport->state_bits);
        svc_xprt_enqueue(rqstp->transport);
        sent = -EAGAIN;
    }
    return sent;
}

void svc_udp_prep_reply_hdr(svc_rqst*) {}

// Reserves the first word of the head, which svc_tcp_sendto later overwrites. It has to come
// before any other reply data, and the length is not known until the reply is complete.
void svc_tcp_prep_reply_hdr(svc_rqst* rqstp) {
    svc_putnl(&rqstp->res.head_seg, 0);  // the record marker, filled in when sending
}

// ---- write space ----

int svc_udp_has_wspace(svc_xprt* xprt) {
    svc_sock* svsk = svc_sock_of(xprt);
    socket* sock = svsk->socket;
    // Set before measuring, so that memory freed between the measurement and the return still
    // triggers the write-space callback. It is cleared again if there turns out to be enough room.
    set_bit(SOCK_NOSPACE, &sock->flags);
    // Counts the replies already promised plus one more of the largest size, doubled to match the
    // doubling in svc_sock_setbufsize. With 10000 bytes reserved and a max_message of 33000, 86000
    // bytes must be free. A socket shut down for sending counts as having none.
    long required = 2L * (atomic_read(&xprt->reserved_bytes) + static_cast<long>(xprt->server->max_message));
    long wspace = (svsk->sk->sk_shutdown & SEND_SHUTDOWN) ? 0 : svsk->sk->sk_sndbuf - sk_wmem_alloc_get(svsk->sk);
    if (required > wspace) return 0;
    clear_bit(SOCK_NOSPACE, &sock->flags);
    return 1;
}

int svc_tcp_has_wspace(svc_xprt* xprt) {
    svc_sock* svsk = svc_sock_of(xprt);
    // A listener sends no replies, so lack of send space must not keep it from accepting.
    if (test_bit(XF_LISTENER, &xprt->state_bits)) return 1;
    int reserved = atomic_read(&xprt->reserved_bytes);
    long required = reserved + static_cast<long>(xprt->server->max_message);
    if (tcp_free_space(svsk->sk) >= required) return 1;
    // With nothing reserved and practically nothing queued, no later event would free more room.
    // Refusing here would stall a connection whose send buffer is smaller than one maximum reply,
    // so it is let through.
    if (reserved == 0 && svsk->sk->sk_wmem_queued < 2) return 1;
    set_bit(SOCK_NOSPACE, &svsk->socket->flags);
    return 0;
}

// svc_tcp_has_wspace sets the flag when room is short but leaves it alone when there is enough, so
// the clearing is done here.
void svc_tcp_adjust_wspace(svc_xprt* xprt) {
    svc_sock* svsk = svc_sock_of(xprt);
    if (svc_tcp_has_wspace(xprt)) clear_bit(SOCK_NOSPACE, &svsk->socket->flags);
}

// ---- receiving ----

void svc_release_skb(svc_rqst* rqstp) {
    auto* skb = static_cast<skbuff*>(rqstp->transport_context);
    if (skb) {
        rqstp->transport_context = nullptr;
        kfree_skb(skb);
    }
}

// Copies a datagram's payload into the argument buffer: the head page,
// then the following pages.
void copy_to_arg(svc_rqst* rqstp, skbuff* skb, int offset, u32 len) {
    xdr_buf* arg = &rqstp->arg;
    u32 head = len < PAGE_SIZE ? len : PAGE_SIZE;
    ignore_result(skb_copy_bits(skb, offset, arg->head_seg.iov_base, static_cast<int>(head)));
    u32 done = head;
    page** pp = arg->page_list;
    while (done < len) {
        u32 piece = len - done < PAGE_SIZE ? len - done : PAGE_SIZE;
        ignore_result(skb_copy_bits(skb, offset + static_cast<int>(done), page_address(*pp++), static_cast<int>(piece)));
        done += piece;
    }
}

int svc_udp_recvfrom(svc_rqst* rqstp) {
    svc_sock* svsk = svc_sock_of(rqstp->transport);
    svc_serv* serv = svsk->xprt.server;
    // Resizing is done here, in a thread that may sleep, and not where the bit is set. The buffers
    // scale with the thread count: 8 threads give 11 times max_message, before doubling.
    if (test_and_clear_bit(XF_RESIZE_BUFS, &svsk->xprt.state_bits))
        svc_sock_setbufsize(svsk->socket, (serv->thread_count + 3) * serv->max_message,
                            (serv->thread_count + 3) * serv->max_message);

    // Cleared before the read: a datagram arriving after the read sets it again through
    // svc_data_ready. Clearing it afterwards could wipe out that notice.
    clear_bit(XF_DATA, &svsk->xprt.state_bits);
    int err = 0;
    skbuff* skb = skb_recv_datagram(svsk->sk, 0, 1, &err);
    if (!skb) {
        // -EAGAIN means the queue is empty and the callback will report the next datagram. Other
        // errors leave the bit set so that the socket is tried again.
        if (err != -EAGAIN) set_bit(XF_DATA, &svsk->xprt.state_bits);
        return 0;
    }
    set_bit(XF_DATA, &svsk->xprt.state_bits);  // there may be more

    // The caller and the address it sent to, from the datagram's headers.
    const iphdr* iph = ip_hdr(skb);
    auto* uh = reinterpret_cast<const udphdr*>(skb_transport_header(skb));
    auto* sin = reinterpret_cast<sockaddr_in*>(&rqstp->peer_addr);
    memset(sin, 0, sizeof(*sin));
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = iph->saddr;
    sin->sin_port = uh->source;
    rqstp->peer_len = sizeof(sockaddr_in);
    auto* local = reinterpret_cast<sockaddr_in*>(&rqstp->local_addr);
    memset(local, 0, sizeof(*local));
    local->sin_family = AF_INET;
    // The address the call reached this host at (for a broadcast, the
    // receiving interface's own): what the reply is to come from.
    const u32 spec_dst = PKTINFO_SKB_CB(skb)->ipi_spec_dst;
    local->sin_addr.s_addr = spec_dst ? spec_dst : iph->daddr;
    local->sin_port = uh->dest;
    rqstp->local_len = sizeof(sockaddr_in);
    if (!skb->stamp) skb->stamp = ktime_get_real();
    svsk->sk->sk_stamp = skb->stamp;

    // skb->len still includes the UDP header here, so the test also keeps the subtraction below
    // from wrapping. The checksum is verified before anything is copied, unless it is already
    // known to be good, and a bad datagram is dropped with a return of 0.
    if (skb->len < sizeof(udphdr) || (!skb_csum_unnecessary(skb) && __skb_checksum_complete(skb))) {
        skb_free_datagram_locked(svsk->sk, skb);
        return 0;
    }
    u32 len = skb->len - static_cast<u32>(sizeof(udphdr));
    if (len > serv->max_message) len = serv->max_message;  // the rest cannot be a valid call
    rqstp->transport_header_len = 0;
    copy_to_arg(rqstp, skb, sizeof(udphdr), len);
    // Freed under the socket's lock so that its memory account is settled.
    skb_free_datagram_locked(svsk->sk, skb);
    rqstp->transport_context = nullptr;
    rqstp->protocol = IPPROTO_UDP;

    xdr_buf* arg = &rqstp->arg;
    arg->msg_len = len;
    // On entry head_seg.iov_len is the head's capacity; it shrinks to the real length if the call
    // fits. Otherwise the remainder is counted in pages, rounded up: 9000 bytes with a 4096-byte
    // head leave 4904, so two more pages are used and the reply starts at pages + 3.
    if (len <= arg->head_seg.iov_len) {
        arg->head_seg.iov_len = len;
        arg->page_bytes = 0;
        rqstp->reply_pages = rqstp->pages + 1;
    } else {
        arg->page_bytes = len - static_cast<u32>(arg->head_seg.iov_len);
        rqstp->reply_pages = rqstp->pages + 1 + (arg->page_bytes + PAGE_SIZE - 1) / PAGE_SIZE;
    }
    rqstp->next_page = rqstp->reply_pages + 1;
    if (serv->stats) serv->stats->udp_packets++;
    return static_cast<int>(len);
}

// Non-blocking read into vectors; keeps XF_DATA set while data may remain.
int svc_recvfrom(svc_rqst* rqstp, kvec* iov, size_t nr, size_t buflen) {
    svc_sock* svsk = svc_sock_of(rqstp->transport);
    msghdr msg = {};
    msg.msg_flags = MSG_DONTWAIT;
    clear_bit(XF_DATA, &svsk->xprt.state_bits);
    int len = kernel_recvmsg(svsk->socket, &msg, iov, nr, buflen, MSG_DONTWAIT);
    // A full read suggests that more is waiting. A short one has drained the socket, and
    // svc_data_ready sets the bit again when more arrives.
    if (len == static_cast<int>(buflen)) set_bit(XF_DATA, &svsk->xprt.state_bits);
    rqstp->transport_header_len = 0;
    return len;
}

// The marker is kept in network order, with the length in the low 31 bits and the last-fragment
// flag on top: 0x80000064 is a final fragment of 100 bytes. Both helpers mean something only once
// all four marker bytes have been read.
u32 fragment_length(const svc_sock* svsk) { return be32_to_cpu(svsk->marker) & RPC_FRAGMENT_SIZE_MASK; }
bool last_fragment(const svc_sock* svsk) { return be32_to_cpu(svsk->marker) & RPC_LAST_STREAM_FRAGMENT; }

// Makes the next call read a new marker. record_bytes is left alone, so a following fragment is
// appended to what the record already holds.
void svc_tcp_fragment_received(svc_sock* svsk) {
    svsk->marker = 0;
    svsk->fragment_bytes = 0;
}

// Reads the record marker; 0 when complete, else what to return.
int svc_tcp_recv_record(svc_sock* svsk, svc_rqst* rqstp) {
    svc_serv* serv = svsk->xprt.server;
    // fragment_bytes counts the marker's four bytes as well as the payload. If just one byte of
    // the marker came last time, this reads three more behind it; from 4 upwards the marker is
    // complete and is not read again.
    if (svsk->fragment_bytes < 4) {
        u32 want = 4 - svsk->fragment_bytes;
        kvec iov = {reinterpret_cast<u8*>(&svsk->marker) + svsk->fragment_bytes, want};
        int len = svc_recvfrom(rqstp, &iov, 1, want);
        if (len < 0) return len;
        svsk->fragment_bytes += static_cast<u32>(len);
        if (static_cast<u32>(len) < want) return -EAGAIN;
        // Never believe a length before its bytes are here: the limit is
        // what one request may hold.
        if (fragment_length(svsk) + svsk->record_bytes > serv->max_message) {
            if (net_ratelimit()) pr_notice("RPC: fragment too large: %d\n", fragment_length(svsk));
            return -EMSGSIZE;
        }
    }
    return 0;
}

u32 pages_for(u32 bytes) { return (bytes + PAGE_SIZE - 1) >> PAGE_SHIFT; }

// Pages holding an incomplete record move between the socket and the
// request that continues it.
void svc_tcp_save_pages(svc_sock* svsk, svc_rqst* rqstp) {
    u32 n = pages_for(svsk->record_bytes);
    for (u32 i = 0; i < n; i++) {
        svsk->held_pages[i] = rqstp->pages[i];
        rqstp->pages[i] = nullptr;
    }
}

void svc_tcp_restore_pages(svc_sock* svsk, svc_rqst* rqstp) {
    u32 n = pages_for(svsk->record_bytes);
    for (u32 i = 0; i < n; i++) {
        BUG_ON(svsk->held_pages[i] == nullptr);
        // The request brought its own page for this slot; it is released before the held one takes
        // its place, or it would leak.
        if (rqstp->pages[i]) put_page(rqstp->pages[i]);
        rqstp->pages[i] = svsk->held_pages[i];
        svsk->held_pages[i] = nullptr;
    }
    rqstp->arg.head_seg.iov_base = page_address(rqstp->pages[0]);
}

// Used at detach for a record that never finished. With record_bytes at zero no pages are held. An
// empty slot is warned about and skipped rather than passed to put_page.
void svc_tcp_clear_pages(svc_sock* svsk) {
    if (svsk->record_bytes == 0) return;
    u32 n = pages_for(svsk->record_bytes);
    for (u32 i = 0; i < n; i++) {
        if (!svsk->held_pages[i]) {
            WARN_ON_ONCE(1);
            continue;
        }
        put_page(svsk->held_pages[i]);
        svsk->held_pages[i] = nullptr;
    }
    svsk->record_bytes = 0;
    svsk->fragment_bytes = 0;
    svsk->marker = 0;
}

int svc_tcp_recvfrom(svc_rqst* rqstp) {
    svc_sock* svsk = svc_sock_of(rqstp->transport);
    svc_serv* serv = svsk->xprt.server;
    int len = svc_tcp_recv_record(svsk, rqstp);
    // An incomplete marker is the normal wait for more bytes, so the connection stays open. Pages
    // of earlier fragments remain held in the svc_sock.
    if (len == -EAGAIN) goto err_noclose;
    if (len < 0) goto err_other;
    {
        if (svsk->record_bytes) svc_tcp_restore_pages(svsk, rqstp);
        // What is left of the current fragment. With a fragment length of 1000 and fragment_bytes
        // at 304, 300 payload bytes have arrived and 700 are wanted. An empty fragment gives 0 and
        // skips the read below.
        u32 want = fragment_length(svsk) - (svsk->fragment_bytes - 4);
        u32 total = svsk->record_bytes + want;
        // One vector per page; the read starts where the record stopped.
        u32 npages = pages_for(total);
        if (npages > RPCSVC_MAXPAGES - 2) npages = RPCSVC_MAXPAGES - 2;
        // Example with 4096-byte pages: 5000 bytes held and 6000 wanted make 11000, or three
        // pages. The read starts in page 1 at offset 904, so the first vector has 3192 bytes and
        // the next 4096. The vectors may hold more than is wanted; the length given to
        // svc_recvfrom stops the read at the fragment's end.
        u32 start_page = svsk->record_bytes >> PAGE_SHIFT;
        u32 start_off = svsk->record_bytes & (PAGE_SIZE - 1);
        size_t nvec = 0;
        for (u32 i = start_page; i < npages; i++) {
            u8* base = static_cast<u8*>(page_address(rqstp->pages[i]));
            u32 from = i == start_page ? start_off : 0;
            rqstp->vec[nvec].iov_base = base + from;
            rqstp->vec[nvec].iov_len = PAGE_SIZE - from;
            nvec++;
        }
        rqstp->reply_pages = rqstp->pages + npages;
        int got = want ? svc_recvfrom(rqstp, rqstp->vec, nvec, want) : 0;
        if (got > 0) {
            svsk->fragment_bytes += static_cast<u32>(got);
            svsk->record_bytes += static_cast<u32>(got);
        }
        // The record is not complete, either because the fragment is short or because another
        // follows. The pages go back to the svc_sock, and returning 0 means there is no request
        // yet.
        if (got != static_cast<int>(want) || !last_fragment(svsk)) {
            if (svsk->record_bytes) svc_tcp_save_pages(svsk, rqstp);
            if (got < 0 && got != -EAGAIN) {
                len = got;
                goto err_other;
            }
            // A finished fragment resets the marker so that the next call reads a new one. After a
            // short read the marker and count must stay, since the next call continues inside the
            // same fragment.
            if (got == static_cast<int>(want)) svc_tcp_fragment_received(svsk);
            return 0;
        }
        if (svsk->record_bytes < 8) {
            // Not even a transaction id and a direction.
            pr_notice("%s: recvfrom returned errno %d\n", serv->name, -got);
            len = -EINVAL;
            // The pages still belong to the request, not to held_pages, so the count is zeroed to
            // keep svc_tcp_clear_pages from looking for them at detach.
            svsk->record_bytes = 0;
            goto err_close_quiet;
        }
        xdr_buf* arg = &rqstp->arg;
        arg->msg_len = svsk->record_bytes;
        arg->head_seg.iov_base = page_address(rqstp->pages[0]);
        arg->head_seg.iov_len = svsk->record_bytes < PAGE_SIZE ? svsk->record_bytes : PAGE_SIZE;
        arg->page_bytes = svsk->record_bytes - static_cast<u32>(arg->head_seg.iov_len);
        arg->page_offset = 0;
        arg->page_list = rqstp->pages + 1;
        rqstp->transport_context = nullptr;
        rqstp->protocol = IPPROTO_TCP;
        if (test_bit(XF_LOOPBACK, &svsk->xprt.state_bits))
            set_bit(REQ_LOOPBACK, &rqstp->req_flags);
        else
            clear_bit(REQ_LOOPBACK, &rqstp->req_flags);

        auto* words = static_cast<xdr_word*>(arg->head_seg.iov_base);
        bool discard = false;
        // The second word is the message direction, where zero is a call. The check for 8 bytes
        // above guarantees that it was received. Zero reads the same in either byte order, so no
        // conversion is needed.
        if (words[1] != 0) {
            // A reply to a backchannel call: this server has no client
            // transport on the connection to hand it to.
            discard = true;
        }
        // The length is saved before the record state is reset. The reset must happen for a
        // discarded record too, or the next one would be appended to it.
        int reclen = static_cast<int>(svsk->record_bytes);
        svsk->record_bytes = 0;
        svc_tcp_fragment_received(svsk);
        if (discard) return 0;
        svc_xprt_copy_addrs(rqstp, &svsk->xprt);
        if (serv->stats) serv->stats->tcp_packets++;
        return reclen;
    }
err_other:
    // -EMSGSIZE was already reported, with a rate limit, where it was found.
    if (len != -EMSGSIZE) pr_notice("%s: recvfrom returned errno %d\n", serv->name, -len);
err_close_quiet:
    // Just marks the transport; the close itself happens later, and detaching then releases any
    // pages still held.
    set_bit(XF_CLOSE, &svsk->xprt.state_bits);
err_noclose:
    return 0;
}

// ---- set-up and tear-down ----

svc_sock* svc_setup_socket(svc_serv* serv, net* ns, socket* sock, int flags) {
    auto* svsk = static_cast<svc_sock*>(kzalloc(sizeof(svc_sock), GFP_KERNEL));
    if (!svsk) return ERR_PTR<svc_sock>(-ENOMEM);
    struct sock* inet = sock->sk;
    if (!(flags & SVC_SOCK_ANONYMOUS)) {
        int err = svc_register(serv, ns, AF_INET, inet->sk_protocol,
                               ntohs(inet_sk(inet)->inet_sport));
        if (err < 0) {
            kfree(svsk);
            return ERR_PTR<svc_sock>(err);
        }
    }
    inet->sk_user_data = svsk;
    svsk->socket = sock;
    svsk->sk = inet;
    // Saved before any are replaced, for svc_sock_detach to put back.
    svsk->saved_state_change = inet->sk_state_change;
    svsk->saved_data_ready = inet->sk_data_ready;
    svsk->saved_write_space = inet->sk_write_space;

    if (sock->type == SOCK_DGRAM) {
        svc_xprt_init(ns, &svc_udp_class, &svsk->xprt, serv);
        clear_bit(XF_CACHES_AUTH, &svsk->xprt.state_bits);
        inet->sk_data_ready = svc_data_ready;
        inet->sk_write_space = svc_write_space;
        svc_sock_setbufsize(sock, 3 * serv->max_message, 3 * serv->max_message);
        // Datagrams may have been queued before the callback was installed, and nothing would
        // announce them. Starting with the bit set forces a first read, which clears it if the
        // queue is empty. The TCP branches set XF_CONN and XF_DATA up front for the same reason.
        set_bit(XF_DATA, &svsk->xprt.state_bits);
        // The size above is a start; the first receive replaces it with one based on the number of
        // threads.
        set_bit(XF_RESIZE_BUFS, &svsk->xprt.state_bits);
        // Each datagram keeps the address it reached us at (the reply's
        // source).
        int one = 1;
        ignore_result(kernel_setsockopt(sock, SOL_IP, IP_PKTINFO, reinterpret_cast<char*>(&one), sizeof(one)));
    } else {
        svc_sock_setbufsize(sock, 4 * serv->max_message, 4 * serv->max_message);
        svc_xprt_init(ns, &svc_tcp_class, &svsk->xprt, serv);
        set_bit(XF_CACHES_AUTH, &svsk->xprt.state_bits);
        if (inet->sk_state == TCP_LISTEN) {
            set_bit(XF_LISTENER, &svsk->xprt.state_bits);
            inet->sk_data_ready = svc_tcp_listen_data_ready;
            set_bit(XF_CONN, &svsk->xprt.state_bits);
        } else {
            inet->sk_state_change = svc_tcp_state_change;
            inet->sk_data_ready = svc_data_ready;
            inet->sk_write_space = svc_tcp_write_space;
            int one = 1;
            // Turns off the delay that gathers small segments, so a short reply is sent at once.
            ignore_result(kernel_setsockopt(sock, SOL_TCP_LEVEL, TCP_NODELAY_OPT, reinterpret_cast<char*>(&one),
                                            sizeof(one)));
            set_bit(XF_DATA, &svsk->xprt.state_bits);
            // The peer may have gone before svc_tcp_state_change was installed, in which case no
            // callback would report it, so the state is checked once by hand.
            if (inet->sk_state != TCP_ESTABLISHED) set_bit(XF_CLOSE, &svsk->xprt.state_bits);
        }
    }
    return svsk;
}

svc_xprt* svc_create_socket(svc_serv* serv, int protocol, net* ns, sockaddr* sin, int len, int flags) {
    int type;
    if (protocol == IPPROTO_UDP)
        type = SOCK_DGRAM;
    else if (protocol == IPPROTO_TCP)
        type = SOCK_STREAM;
    else
        return ERR_PTR<svc_xprt>(-EINVAL);
    if (sin->sa_family != AF_INET) return ERR_PTR<svc_xprt>(-EINVAL);
    socket* sock;
    int error = __sock_create(ns, sin->sa_family, type, protocol, &sock, 1);
    if (error < 0) return ERR_PTR<svc_xprt>(error);
    // Lets a restarted server bind its port while old connections to it are still in TIME_WAIT.
    if (type == SOCK_STREAM) sk_set_reuse_mode(sock->sk, SK_CAN_REUSE);
    error = kernel_bind(sock, sin, len);
    if (error < 0) goto bummer;
    {
        svc_addr addr;
        int newlen = sizeof(addr);
        // Asked of the socket rather than copied from sin, because binding to port 0 makes the
        // kernel choose the port.
        error = kernel_getsockname(sock, svc_sa(&addr), &newlen);
        if (error < 0) goto bummer;
        if (protocol == IPPROTO_TCP) {
            error = kernel_listen(sock, 64);
            if (error < 0) goto bummer;
        }
        svc_sock* svsk = svc_setup_socket(serv, ns, sock, flags);
        if (IS_ERR(svsk)) {
            error = PTR_ERR(svsk);
            goto bummer;
        }
        memcpy(&svsk->xprt.local_addr, &addr, static_cast<size_t>(newlen));
        svsk->xprt.local_len = static_cast<u32>(newlen);
        return &svsk->xprt;
    }
bummer:
    sock_release(sock);
    return ERR_PTR<svc_xprt>(error);
}

svc_xprt* svc_udp_create(svc_serv* serv, net* ns, sockaddr* sa, int salen, int flags) {
    return svc_create_socket(serv, IPPROTO_UDP, ns, sa, salen, flags);
}

svc_xprt* svc_tcp_create(svc_serv* serv, net* ns, sockaddr* sa, int salen, int flags) {
    return svc_create_socket(serv, IPPROTO_TCP, ns, sa, salen, flags);
}

// Accepting is prompted by XF_CONN, which is set here just for TCP listeners, so a call for a UDP
// transport is a programming error.
svc_xprt* svc_udp_accept(svc_xprt*) {
    BUG();
    return nullptr;
}

// A connection from this host, to any of its addresses, runs over the
// loopback device: its route says so, not the peer's address.
bool over_loopback(const struct sock* sk) {
    auto* d = static_cast<const dst*>(sk->sk_dst_cache);
    return d && d->dev && (d->dev->features & NETIF_F_LOOPBACK);
}

svc_xprt* svc_tcp_accept(svc_xprt* xprt) {
    svc_sock* svsk = svc_sock_of(xprt);
    svc_serv* serv = svsk->xprt.server;
    if (!svsk->socket) return nullptr;
    // Cleared before the accept, so a connection arriving meanwhile sets it again. After a
    // successful accept it is set once more, as others may be queued; the call that finds the
    // queue empty leaves it clear.
    clear_bit(XF_CONN, &svsk->xprt.state_bits);
    socket* newsock;
    int err = kernel_accept(svsk->socket, &newsock, O_NONBLOCK);
    if (err < 0) {
        if (err == -ENOMEM)
            pr_warn("%s: no more sockets!\n", serv->name);
        else if (err != -EAGAIN && net_ratelimit())
            pr_warn("%s: accept failed (err %d)!\n", serv->name, -err);
        return nullptr;
    }
    set_bit(XF_CONN, &svsk->xprt.state_bits);
    svc_addr peer;
    int slen = sizeof(peer);
    err = kernel_getpeername(newsock, svc_sa(&peer), &slen);
    if (err < 0) {
        if (net_ratelimit()) pr_warn("%s: peername failed (err %d)!\n", serv->name, -err);
        sock_release(newsock);
        return nullptr;
    }
    // Bounds how long svc_tcp_sendto may block on a client that does not read: after 30 seconds
    // the send comes up short and the connection is shut down.
    newsock->sk->sk_sndtimeo = 30 * HZ;
    svc_sock* newsvsk = svc_setup_socket(serv, xprt->ns, newsock, SVC_SOCK_ANONYMOUS | SVC_SOCK_TEMPORARY);
    if (IS_ERR(newsvsk)) {
        sock_release(newsock);
        return nullptr;
    }
    // The addresses are stored once per connection, and svc_tcp_recvfrom copies them into each
    // request. UDP has to take them from every datagram instead.
    memcpy(&newsvsk->xprt.peer_addr, &peer, static_cast<size_t>(slen));
    newsvsk->xprt.peer_len = static_cast<u32>(slen);
    svc_addr local;
    slen = sizeof(local);
    if (kernel_getsockname(newsock, svc_sa(&local), &slen) < 0) slen = 2;
    memcpy(&newsvsk->xprt.local_addr, &local, static_cast<size_t>(slen));
    newsvsk->xprt.local_len = static_cast<u32>(slen);
    if (over_loopback(newsock->sk))
        set_bit(XF_LOOPBACK, &newsvsk->xprt.state_bits);
    else
        clear_bit(XF_LOOPBACK, &newsvsk->xprt.state_bits);
    if (serv->stats) serv->stats->tcp_connections++;
    return &newsvsk->xprt;
}

void svc_sock_detach(svc_xprt* xprt) {
    svc_sock* svsk = svc_sock_of(xprt);
    struct sock* sk = svsk->sk;
    write_lock_bh(&sk->sk_callback_lock);
    sk->sk_state_change = svsk->saved_state_change;
    sk->sk_data_ready = svsk->saved_data_ready;
    sk->sk_write_space = svsk->saved_write_space;
    // The callbacks test this pointer before they touch the transport, so once it is null a late
    // event does no more than wake sleepers.
    sk->sk_user_data = nullptr;
    write_unlock_bh(&sk->sk_callback_lock);
    wake_one(sk);
}

void svc_tcp_sock_detach(svc_xprt* xprt) {
    svc_sock* svsk = svc_sock_of(xprt);
    svc_sock_detach(xprt);
    // A listener holds no partial record and is not shut down here. For a connection, the
    // callbacks are restored first, so the state change caused by the shutdown no longer reaches
    // this transport.
    if (!test_bit(XF_LISTENER, &xprt->state_bits)) {
        svc_tcp_clear_pages(svsk);
        ignore_result(kernel_sock_shutdown(svsk->socket, SHUT_RDWR));
    }
}

void svc_sock_free(svc_xprt* xprt) {
    svc_sock* svsk = svc_sock_of(xprt);
    // A socket from svc_addsock has a file, whose reference was taken at lookup; dropping it is
    // what lets the socket go. Sockets created or accepted in the kernel have no file and are
    // released directly.
    if (svsk->socket->file)
        fput(svsk->socket->file);
    else
        sock_release(svsk->socket);
    kfree(svsk);
}

int svc_sock_secure_port(svc_rqst* rqstp) { return svc_port_is_privileged(svc_addr_of(rqstp)); }

constexpr svc_transport_ops svc_udp_ops = {
    .create = svc_udp_create,
    .accept = svc_udp_accept,
    .has_wspace = svc_udp_has_wspace,
    .recvfrom = svc_udp_recvfrom,
    .prep_reply_hdr = svc_udp_prep_reply_hdr,
    .sendto = svc_udp_sendto,
    .release_rqst = svc_release_skb,
    .detach = svc_sock_detach,
    .free = svc_sock_free,
    .secure_port = svc_sock_secure_port,
    .adjust_wspace = nullptr,
};

constexpr svc_transport_ops svc_tcp_ops = {
    .create = svc_tcp_create,
    .accept = svc_tcp_accept,
    .has_wspace = svc_tcp_has_wspace,
    .recvfrom = svc_tcp_recvfrom,
    .prep_reply_hdr = svc_tcp_prep_reply_hdr,
    .sendto = svc_tcp_sendto,
    .release_rqst = svc_release_skb,
    .detach = svc_tcp_sock_detach,
    .free = svc_sock_free,
    .secure_port = svc_sock_secure_port,
    .adjust_wspace = svc_tcp_adjust_wspace,
};

// The backchannel: replies go out on the client's own connection, so the
// transport has no socket of its own.
svc_xprt* svc_bc_tcp_create(svc_serv* serv, net* ns, sockaddr*, int, int);

// Nothing to undo: creating the backchannel transport replaces no callbacks.
void svc_bc_tcp_sock_detach(svc_xprt*) {}

// The socket pointer is null here, so svc_sock_free cannot be used. The server's pointer is
// cleared only if it still names this transport, so that a newer one is not lost.
void svc_bc_sock_free(svc_xprt* xprt) {
    svc_sock* svsk = svc_sock_of(xprt);
    if (xprt->server && xprt->server->backchannel_transport == xprt) xprt->server->backchannel_transport = nullptr;
    kfree(svsk);
}

// accept, recvfrom, sendto and has_wspace are left unset, so this transport must not be put
// through the normal receive and send path.
constexpr svc_transport_ops svc_tcp_bc_ops = {
    .create = svc_bc_tcp_create,
    .prep_reply_hdr = svc_tcp_prep_reply_hdr,
    .detach = svc_bc_tcp_sock_detach,
    .free = svc_bc_sock_free,
    .secure_port = svc_sock_secure_port,
};

constinit svc_xprt_class svc_tcp_class = {"tcp", nullptr, &svc_tcp_ops, {}, RPCSVC_MAXPAYLOAD, IPPROTO_TCP};
constinit svc_xprt_class svc_tcp_bc_class = {"tcp-bc", nullptr, &svc_tcp_bc_ops, {}, RPCSVC_MAXPAYLOAD, 0};

svc_xprt* svc_bc_tcp_create(svc_serv* serv, net* ns, sockaddr*, int, int) {
    auto* svsk = static_cast<svc_sock*>(kzalloc(sizeof(svc_sock), GFP_KERNEL));
    if (!svsk) return ERR_PTR<svc_xprt>(-ENOMEM);
    svc_xprt_init(ns, &svc_tcp_bc_class, &svsk->xprt, serv);
    // Publishes the transport on the server; svc_bc_sock_free withdraws it again.
    serv->backchannel_transport = &svsk->xprt;
    return &svsk->xprt;
}
constinit svc_xprt_class svc_udp_class = {"udp", nullptr, &svc_udp_ops, {}, 32768, IPPROTO_UDP};

}  // namespace

// All three classes are registered or none: a failure unregisters the earlier ones in reverse
// order and returns the error.
int svc_init_xprt_sock() {
    int err = svc_reg_xprt_class(&svc_tcp_class);
    if (err) return err;
    err = svc_reg_xprt_class(&svc_udp_class);
    if (err) goto out_tcp;
    err = svc_reg_xprt_class(&svc_tcp_bc_class);
    if (err) goto out_udp;
    return 0;
out_udp:
    svc_unreg_xprt_class(&svc_udp_class);
out_tcp:
    svc_unreg_xprt_class(&svc_tcp_class);
    return err;
}

void svc_cleanup_xprt_sock() {
    svc_unreg_xprt_class(&svc_tcp_class);
    svc_unreg_xprt_class(&svc_udp_class);
    svc_unreg_xprt_class(&svc_tcp_bc_class);
}

// Just marks the transports, as the resizing may sleep and the list is walked under a spinlock.
// svc_udp_recvfrom acts on the mark at its next call; the TCP paths do not look at it.
void svc_sock_update_bufs(svc_serv* serv) {
    spin_lock_bh(&serv->lock);
    svc_xprt* xprt;
    list_for_each_entry(xprt, &serv->permanent_transports, serv_link) set_bit(XF_RESIZE_BUFS, &xprt->state_bits);
    spin_unlock_bh(&serv->lock);
}
EXPORT_SYMBOL(svc_sock_update_bufs);

bool svc_alien_sock(net* ns, int fd) {
    int err;
    socket* sock = sockfd_lookup(fd, &err);
    if (!sock) return false;
    (void)ns;  // one namespace: no socket belongs to another
    // The lookup took a reference on the file, which has to be returned even though the socket is
    // not used.
    fput(sock->file);
    return false;
}
EXPORT_SYMBOL(svc_alien_sock);

// Adds a socket that user space has already bound. The file reference from the lookup is dropped
// on each refusal and kept on success, until svc_sock_free. Before each check err is loaded with
// the code to return if that check fails. On success the result is the length of the description
// written to name_return.
int svc_addsock(svc_serv* serv, int fd, char* name_return, size_t len) {
    int err = 0;
    socket* so = sockfd_lookup(fd, &err);
    if (!so) return err;
    err = -EAFNOSUPPORT;
    if (so->sk->sk_family != AF_INET) goto out;
    err = -EPROTONOSUPPORT;
    if (so->sk->sk_protocol != IPPROTO_TCP && so->sk->sk_protocol != IPPROTO_UDP) goto out;
    err = -EISCONN;
    // Refuses a connected stream. A listening socket still counts as unconnected and passes.
    if (so->state > SS_UNCONNECTED) goto out;
    err = -ENOENT;
    // The transport's code must not be unloaded while the transport exists, so the reference is
    // taken before set-up and returned if set-up fails.
    if (!try_module_get(THIS_MODULE)) goto out;
    {
        // Flags of 0 mean the port is registered, just as for a listener the server opens itself.
        svc_sock* svsk = svc_setup_socket(serv, &init_net, so, 0);
        if (IS_ERR(svsk)) {
            module_put(THIS_MODULE);
            err = PTR_ERR(svsk);
            goto out;
        }
        svc_addr addr;
        int salen = sizeof(addr);
        if (kernel_getsockname(so, svc_sa(&addr), &salen) == 0) {
            memcpy(&svsk->xprt.local_addr, &addr, static_cast<size_t>(salen));
            svsk->xprt.local_len = static_cast<u32>(salen);
        }
        svc_add_new_perm_xprt(serv, &svsk->xprt);
        auto* sin = reinterpret_cast<sockaddr_in*>(&addr);
        int n = snprintf(name_return, len, "ipv4 %s %pI4 %d\n", so->sk->sk_protocol == IPPROTO_UDP ? "udp" : "tcp",
                         &sin->sin_addr, ntohs(sin->sin_port));
        // snprintf returns the full length without the terminating zero, so a result equal to len
        // is already cut short: 25 characters need a buffer of 26.
        if (static_cast<size_t>(n) >= len) {
            name_return[0] = '\0';
            return -ENAMETOOLONG;
        }
        return n;
    }
out:
    fput(so->file);
    return err;
}
EXPORT_SYMBOL(svc_addsock);
