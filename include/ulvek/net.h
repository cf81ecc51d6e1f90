// The socket layer: the socket behind every socket file, the per-family
// call table, protocol families and the kernel's own socket calls.
#pragma once

#include <uapi/ulvek/socket.h>
#include <ulvek/compiler.h>
#include <ulvek/errno.h>
#include <ulvek/fasync.h>
#include <ulvek/rcupdate.h>
#include <ulvek/types.h>
#include <ulvek/uio.h>
#include <ulvek/wait.h>

struct file;
struct inode;
struct sock;
struct page;
struct kiocb;
struct poll_wait_table;
struct pipe_info;
struct net;

// socket state.
enum socket_state : u32 { SS_FREE = 0, SS_UNCONNECTED = 1, SS_CONNECTING = 2, SS_CONNECTED = 3, SS_DISCONNECTING = 4 };

// socket flags (bit numbers).
constexpr int SOCK_ASYNC_NOSPACE = 0;
constexpr int SOCK_ASYNC_WAITDATA = 1;
constexpr int SOCK_NOSPACE = 2;
constexpr int SOCK_PASSCRED = 3;
constexpr int SOCK_PASSSEC = 4;
constexpr int SOCK_EXTERNALLY_ALLOCATED = 5;

// sock_wake_async kinds.
constexpr int SOCK_WAKE_IO = 0;
constexpr int SOCK_WAKE_WAITD = 1;
constexpr int SOCK_WAKE_SPACE = 2;
constexpr int SOCK_WAKE_URG = 3;

// What sleepers on a socket wait on; freed after a grace period because
// protocol code reaches it through the sock without locks.
struct socket_wq {
    waitqueue_head wait;
    fasync_struct* fasync_list;
    rcu_callback rcu;
};

struct socket_ops;

struct socket {
    socket_state state;
    s16 type;
    unsigned long flags;
    socket_wq* wq;
    struct file* file;
    struct sock* sk;
    const socket_ops* ops;
};

// A message of one send or receive call, in the kernel.
struct msghdr {
    void* msg_name;  // kernel copy of the address (up to 128 bytes)
    int msg_namelen;
    iov_iter msg_iter;
    void* msg_control;  // user pointer, advanced as control messages are written
    u32 msg_controllen;
    unsigned msg_flags;
};

struct socket_ops {
    int family;
    void* owner;
    int (*release)(socket* sock);
    int (*bind)(socket* sock, sockaddr* addr, int len);
    int (*connect)(socket* sock, sockaddr* addr, int len, int flags);
    int (*socketpair)(socket* a, socket* b);
    int (*accept)(socket* sock, socket* newsock, int flags);
    int (*getname)(socket* sock, sockaddr* addr, int* len, int peer);
    unsigned (*poll)(file* f, socket* sock, poll_wait_table* wait);
    int (*ioctl)(socket* sock, unsigned cmd, unsigned long arg);
    int (*listen)(socket* sock, int backlog);
    int (*shutdown)(socket* sock, int how);
    int (*setsockopt)(socket* sock, int level, int optname, char* optval, unsigned optlen);
    int (*getsockopt)(socket* sock, int level, int optname, char* optval, int* optlen);
    int (*sendmsg)(kiocb* iocb, socket* sock, msghdr* m, size_t len);
    int (*recvmsg)(kiocb* iocb, socket* sock, msghdr* m, size_t len, int flags);
    int (*mmap)(file* f, socket* sock, void* vma);
    ssize_t (*sendpage)(socket* sock, page* pg, int offset, size_t size, int flags);
    ssize_t (*splice_read)(socket* sock, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags);
    int (*set_peek_off)(struct sock* sk, int val);
};

struct family_ops {
    int family;
    int (*create)(net* ns, socket* sock, int protocol, int kern);
    void* owner;
};

// Peer-name kinds for getname.
constexpr int GETNAME_SELF = 0;
constexpr int GETNAME_PEER = 1;
constexpr int GETNAME_PEER_ACCEPT = 2;


extern "C" {
__must_check int sock_register(const family_ops* ops);
void sock_unregister(int family);
__must_check int __sock_create(net* ns, int family, int type, int protocol, socket** res, int kern);
__must_check int sock_create(int family, int type, int protocol, socket** res);
__must_check int sock_create_kern(int family, int type, int protocol, socket** res);
__must_check int sock_create_lite(int family, int type, int protocol, socket** res);
socket* sock_alloc();
void sock_release(socket* sock);
__must_check file* sock_alloc_file(socket* sock, int flags, const char* dname);
socket* sockfd_lookup(int fd, int* err);
socket* sock_from_file(file* f, int* err);
int sock_wake_async(socket* sock, int how, int band);

__must_check int sock_sendmsg(socket* sock, msghdr* m, size_t len);
__must_check int sock_recvmsg(socket* sock, msghdr* m, size_t size, int flags);
__must_check int sock_recvmsg_nosec(socket* sock, msghdr* m, size_t size, int flags);
__must_check int kernel_sendmsg(socket* sock, msghdr* m, kvec* vec, size_t num, size_t len);
__must_check int kernel_recvmsg(socket* sock, msghdr* m, kvec* vec, size_t num, size_t len, int flags);
// The family's sendpage, or a copy through kernel_sendmsg without one.
__must_check ssize_t kernel_sendpage(socket* sock, page* pg, int offset, size_t size, int flags);
__must_check int kernel_bind(socket* sock, sockaddr* addr, int addrlen);
__must_check int kernel_listen(socket* sock, int backlog);
__must_check int kernel_connect(socket* sock, sockaddr* addr, int addrlen, int flags);
__must_check int kernel_accept(socket* sock, socket** newsock, int flags);
__must_check int kernel_getsockname(socket* sock, sockaddr* addr, int* addrlen);
__must_check int kernel_getpeername(socket* sock, sockaddr* addr, int* addrlen);
__must_check int kernel_sock_shutdown(socket* sock, int how);
// A socket ioctl with kernel-space arguments, straight to the family.
int kernel_sock_ioctl(socket* sock, int cmd, unsigned long arg);
// The handlers of the bridge, VLAN and frame-relay ioctls (modules set and
// clear them; null: the ioctl asks for the module, then fails with ENOPKG).
void brioctl_set(int (*hook)(net* ns, unsigned cmd, void* arg));
void vlan_ioctl_set(int (*hook)(net* ns, void* arg));
void dlci_ioctl_set(int (*hook)(unsigned cmd, void* arg));
__must_check int kernel_setsockopt(socket* sock, int level, int optname, char* optval, unsigned optlen);
__must_check int kernel_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen);

// The socket count of /proc/net/sockstat's first line.
int sockets_in_use_total();
// /proc/net/sockstat's first line.
struct seq_file;
void socket_seq_show(seq_file* seq);
}

// The file of a socket inode and back: the socket sits right before its
// inode in one object.
socket* SOCKET_I(inode* i);
inode* SOCK_INODE(socket* sock);
