// The IPv4 socket family: the socket switch that maps a type and protocol
// to a transport, and the calls every IPv4 socket shares.
#pragma once

#include <net/sock.h>
#include <ulvek/list.h>
#include <ulvek/net.h>

struct inet_socktype {
    list_link list;
    u16 type;
    u16 protocol;  // 0: any protocol of the type
    proto* prot;
    const socket_ops* ops;
    u8 flags;
};
constexpr u8 INET_PROTOSW_REUSE = 0x1;
constexpr u8 INET_PROTOSW_PERMANENT = 0x2;
constexpr u8 INET_PROTOSW_ICSK = 0x4;

constexpr int IPPROTO_IP = 0;
constexpr int IPPROTO_ICMP = 1;
constexpr int IPPROTO_IGMP = 2;
constexpr int IPPROTO_IPIP = 4;
constexpr int IPPROTO_TCP = 6;
constexpr int IPPROTO_UDP = 17;
constexpr int IPPROTO_RAW = 255;

extern "C" {
void inet_register_protosw(inet_socktype* p);
void inet_unregister_protosw(inet_socktype* p);
int inet_release(socket* sock);
// The destructor of every IPv4 socket (transports that add their own call it).
void inet_sock_destruct(struct sock* sk);
int inet_bind(socket* sock, sockaddr* uaddr, int addr_len);
int inet_autobind(struct sock* sk);
int inet_dgram_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags);
// Stream connect with the sock already held by the caller.
int __inet_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags);
int inet_getname(socket* sock, sockaddr* uaddr, int* uaddr_len, int peer);
int inet_sendmsg(kiocb* iocb, socket* sock, msghdr* m, size_t len);
ssize_t inet_sendpage(socket* sock, page* pg, int offset, size_t size, int flags);
int inet_recvmsg(kiocb* iocb, socket* sock, msghdr* m, size_t len, int flags);
int inet_shutdown(socket* sock, int how);
int inet_ioctl(socket* sock, unsigned cmd, unsigned long arg);
// The route (0x890B, 0x890C), interface flag and address (0x8914 to 0x891C)
// and ARP (0x8953 to 0x8955) requests, which other families pass to IPv4.
static inline bool inet_ioctl_shared(unsigned cmd) {
    return cmd == 0x890B || cmd == 0x890C || (cmd >= 0x8914 && cmd <= 0x891C) || (cmd >= 0x8953 && cmd <= 0x8955);
}
// A kernel socket for replies that belong to no socket (unhashed, atomic
// allocations); 0 or the creation's error.
int inet_ctl_sock_create(struct sock** skp, unsigned short family, unsigned short type, unsigned char protocol,
                         net* ns);
extern const socket_ops inet_dgram_ops;
}
