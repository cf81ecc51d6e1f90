// The record-marked stream reader of TCP transports: cuts the byte stream
// into records, finds each reply's request by XID and copies the reply
// straight into that request's buffer, resuming wherever a piece ends.
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/ratelimit.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>
#include <net/tcp.h>
#include <ulvek/sunrpc/msg_prot.h>
#include "xprtsock.h"

namespace {

// Copies up to want bytes into dst from the reader; returns bytes taken.
u32 take(skb_reader* r, void* dst, u32 want) {
    return static_cast<u32>(xdr_skb_read_bits(r, dst, want));
}

void end_of_fragment(socket_transport* t) {
    if (t->rm_offset != t->rm_length) return;
    t->rm_state |= RM_READ_MARKER;
    t->rm_offset = 0;
    if (t->rm_state & RM_LAST_FRAG) {
        t->rm_state &= ~RM_COPY_DATA;
        t->rm_state |= RM_READ_XID;
        t->rm_copied = 0;
    }
}

void read_marker(socket_transport* t, skb_reader* r) {
    u8* p = reinterpret_cast<u8*>(&t->rm_marker) + t->rm_offset;
    t->rm_offset += take(r, p, 4 - t->rm_offset);
    if (t->rm_offset < 4) return;
    const u32 marker = be32_to_cpu(t->rm_marker);
    t->rm_length = marker & RPC_FRAGMENT_SIZE_MASK;
    if (marker & RPC_LAST_STREAM_FRAGMENT)
        t->rm_state |= RM_LAST_FRAG;
    else
        t->rm_state &= ~RM_LAST_FRAG;
    t->rm_state &= ~RM_READ_MARKER;
    t->rm_offset = 0;
    // Too short to hold an XID and a direction: the stream is garbage;
    // everything up to the reconnect is thrown away.
    if (t->rm_length < 8) {
        xprt_force_disconnect(&t->xprt);
        t->rm_state = 0;
        t->rm_length = RPC_FRAGMENT_SIZE_MASK;
    }
}

void read_xid(socket_transport* t, skb_reader* r) {
    u8* p = reinterpret_cast<u8*>(&t->rm_xid) + t->rm_offset;
    t->rm_offset += take(r, p, 4 - t->rm_offset);
    if (t->rm_offset < 4) return;
    t->rm_state &= ~RM_READ_XID;
    t->rm_state |= RM_READ_DIRECTION;
    t->rm_copied = 4;
    end_of_fragment(t);
}

void read_direction(socket_transport* t, skb_reader* r) {
    u8* p = reinterpret_cast<u8*>(&t->rm_xid) + t->rm_offset;
    t->rm_offset += take(r, p, 8 - t->rm_offset);
    if (t->rm_offset < 8) return;
    t->rm_state &= ~RM_READ_DIRECTION;
    switch (be32_to_cpu(t->rm_direction)) {
    case RPC_REPLY:
        t->rm_state |= RM_COPY_DIRECTION | RM_COPY_DATA | RM_IS_REPLY;
        break;
    case RPC_CALL:
        t->rm_state |= RM_COPY_DIRECTION | RM_COPY_DATA;
        t->rm_state &= ~RM_IS_REPLY;
        break;
    default:
        xprt_force_disconnect(&t->xprt);
    }
    end_of_fragment(t);
}

void copy_into(socket_transport* t, rpc_rqst* req, skb_reader* r) {
    xdr_buf* rcv = &req->landing_buf;
    if (t->rm_state & RM_COPY_DIRECTION) {
        if (t->rm_copied + 4 <= rcv->head_seg.iov_len)
            memcpy(static_cast<u8*>(rcv->head_seg.iov_base) + t->rm_copied, &t->rm_direction, 4);
        t->rm_copied += 4;
        t->rm_state &= ~RM_COPY_DIRECTION;
    }
    u32 n = r->count;
    const u32 frag_left = t->rm_length - t->rm_offset;
    ssize_t got;
    if (n > frag_left) {
        skb_reader limited = *r;
        limited.count = frag_left;
        n = frag_left;
        got = xdr_partial_copy_from_skb(rcv, t->rm_copied, &limited, xdr_skb_read_bits);
        if (got > 0) {
            r->count -= static_cast<u32>(got);
            r->offset += static_cast<u32>(got);
        }
    } else {
        got = xdr_partial_copy_from_skb(rcv, t->rm_copied, r, xdr_skb_read_bits);
    }
    if (got > 0) {
        t->rm_copied += static_cast<u32>(got);
        t->rm_offset += static_cast<u32>(got);
    }
    if (got != static_cast<ssize_t>(n)) {
        t->rm_state &= ~RM_COPY_DATA;
        return;
    }
    if (t->rm_copied >= rcv->capacity)
        t->rm_state &= ~RM_COPY_DATA;
    else if (t->rm_offset == t->rm_length && (t->rm_state & RM_LAST_FRAG))
        t->rm_state &= ~RM_COPY_DATA;
}

void copy_reply(socket_transport* t, skb_reader* r) {
    rpc_transport* xprt = &t->xprt;
    spin_lock(&xprt->state_lock);
    rpc_rqst* req = xprt_lookup_rqst(xprt, t->rm_xid);
    if (!req) {
        spin_unlock(&xprt->state_lock);
        t->rm_state &= ~RM_COPY_DATA;
        return;
    }
    copy_into(t, req, r);
    if (!(t->rm_state & RM_COPY_DATA)) xprt_complete_rqst(req->task, static_cast<int>(t->rm_copied));
    spin_unlock(&xprt->state_lock);
    end_of_fragment(t);
}

void copy_call(socket_transport* t, skb_reader* r) {
    rpc_transport* xprt = &t->xprt;
    spin_lock(&xprt->state_lock);
    rpc_rqst* req = xprt_lookup_bc_request(xprt, t->rm_xid);
    if (!req) {
        spin_unlock(&xprt->state_lock);
        // A server may send call after call: say so a few times, not each.
        static constinit rate_limit_state rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&rs)) pr_warn("Callback slot table overflowed\n");
        xprt_force_disconnect(xprt);
        t->rm_state &= ~RM_COPY_DATA;
        return;
    }
    copy_into(t, req, r);
    if (!(t->rm_state & RM_COPY_DATA)) xprt_complete_bc_request(req, t->rm_copied);
    spin_unlock(&xprt->state_lock);
    end_of_fragment(t);
}

void discard(socket_transport* t, skb_reader* r) {
    u32 n = t->rm_length - t->rm_offset;
    if (n > r->count) n = r->count;
    r->count -= n;
    r->offset += n;
    t->rm_offset += n;
    end_of_fragment(t);
}

}  // namespace

void xs_tcp_reset_reader(socket_transport* t) {
    t->rm_offset = 0;
    t->rm_length = 0;
    t->rm_copied = 0;
    t->rm_state = RM_READ_MARKER | RM_READ_XID;
}

int xs_tcp_data_recv(read_descriptor* rd, skbuff* skb, unsigned offset, size_t len) {
    auto* xprt = static_cast<rpc_transport*>(rd->arg);
    socket_transport* t = to_sock_xprt(xprt);
    skb_reader r = {skb, offset, static_cast<u32>(len), 0};
    while (r.count) {
        const u32 before = r.count;
        if (t->rm_state & RM_READ_MARKER) {
            read_marker(t, &r);
        } else if (t->rm_state & RM_READ_XID) {
            read_xid(t, &r);
        } else if (t->rm_state & RM_READ_DIRECTION) {
            read_direction(t, &r);
        } else if (t->rm_state & RM_COPY_DATA) {
            if (t->rm_state & RM_IS_REPLY)
                copy_reply(t, &r);
            else
                copy_call(t, &r);
        } else {
            discard(t, &r);
        }
        // Only an unreadable socket buffer stops a header step from moving.
        if (r.count == before && (t->rm_state & (RM_READ_MARKER | RM_READ_XID | RM_READ_DIRECTION))) break;
    }
    return static_cast<int>(len);
}
