// Socket transports: the record every kind extends the transport with.
#pragma once

#include <ulvek/sunrpc/xprt.h>
#include <ulvek/workqueue.h>

struct socket;
struct sock;
struct read_descriptor;

// rm_state bits of the record-marked stream reader
constexpr u32 RM_LAST_FRAG = 0x01;
constexpr u32 RM_READ_MARKER = 0x02;
constexpr u32 RM_READ_XID = 0x04;
constexpr u32 RM_COPY_DATA = 0x08;
constexpr u32 RM_READ_DIRECTION = 0x10;
constexpr u32 RM_COPY_DIRECTION = 0x20;
constexpr u32 RM_IS_REPLY = 0x40;

struct socket_transport {
    rpc_transport xprt;
    socket* conn_socket;
    struct sock* conn_sock;
    // Record reader state; the xid and direction words stay adjacent.
    u32 rm_marker;
    u32 rm_xid;
    u32 rm_direction;
    u32 rm_offset;
    u32 rm_length;
    u32 rm_copied;
    u32 rm_state;
    delayed_work connect_work;
    u8 src_addr[128];
    u16 src_port;
    u32 recv_buf_size;
    u32 send_buf_size;
    void (*saved_data_ready)(struct sock* sk);
    void (*saved_state_change)(struct sock* sk);
    void (*saved_write_space)(struct sock* sk);
    void (*saved_error_report)(struct sock* sk);
};

static inline socket_transport* to_sock_xprt(rpc_transport* x) {
    return container_of(x, socket_transport, xprt);
}

// Binds a new socket of the transport to its source port (the one bound
// before, else a reserved one when the transport wants it, else none).
int xs_bind(socket_transport* t, socket* sock);

// The record reader (one connection's byte stream in, replies out).
void xs_tcp_reset_reader(socket_transport* t);
int xs_tcp_data_recv(read_descriptor* desc, skbuff* skb, unsigned offset, size_t len);
