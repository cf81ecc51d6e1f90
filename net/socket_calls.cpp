// The socket system calls: the direct entries, the socketcall multiplexer,
// address and message-header copies between user and kernel memory, and the
// batched send and receive calls.
#include <asm/uaccess.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fcntl.h>
#include <ulvek/fdtable.h>
#include <ulvek/file.h>
#include <ulvek/fs.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include "socket_internal.h"

namespace {

// Turns user-space socket requests into operations on kernel socket objects. A direct call and its
// socketcall number end in the same worker, so a change there covers both routes. A worker that
// takes a descriptor resolves it through lookup_light, brings the user's arguments into kernel
// memory, calls the family's operations or the generic send and receive functions, and copies the
// results out. The file reference is dropped when the local socket_ref leaves scope. Calls that
// make new descriptors reserve the number and build the file first and run fd_install last,
// because an installed descriptor is at once usable by other threads.
constexpr int MAX_SOCK_LEN = 2147483647;  // a send or receive is cut to this
// Bounds two things: a message with more segments than this fails with -EMSGSIZE, while a longer
// sendmmsg batch is silently shortened to it.
constexpr unsigned UIO_MAXIOV_MSG = 1024;
// Control data of up to 32 bytes is sent from the stack; 33 bytes already take an allocation.
constexpr unsigned CTL_STACK_BYTES = 32;

// A descriptor's socket, with the file reference (if one was taken) to
// drop when done.
struct socket_ref {
    socket* sock = nullptr;
    fd f = {nullptr, 0};
    // Not copyable, because the destructors of two copies would drop the same file reference
    // twice.
    socket_ref(const socket_ref&) = delete;
    socket_ref& operator=(const socket_ref&) = delete;
    socket_ref() = default;
    ~socket_ref() {
        if (f.f) fdput(f);
    }
};

// On a descriptor that is open but not a socket, ref keeps the file and its destructor drops it,
// so callers can simply return the error. The socket pointer is valid only as long as ref lives.
[[nodiscard]] int lookup_light(int fdnum, socket_ref& ref) {
    ref.f = fdget(static_cast<unsigned>(fdnum));
    if (!ref.f.f) return -EBADF;
    int err = 0;
    ref.sock = sock_from_file(ref.f.f, &err);
    return ref.sock ? 0 : err;
}

// kaddr must have room for MAX_SOCK_ADDR bytes. A zero length succeeds and leaves kaddr unwritten,
// so the caller has to pass the length on together with the buffer.
[[nodiscard]] int move_addr_to_kernel(const void* uaddr, int ulen, sockaddr* kaddr) {
    // The cast lets one comparison reject both bad cases: -1 becomes 4294967295 and fails like any
    // other length that is too long.
    if (static_cast<unsigned>(ulen) > MAX_SOCK_ADDR) return -EINVAL;
    if (ulen == 0) return 0;
    if (copy_from_user(kaddr, uaddr, static_cast<unsigned>(ulen))) return -EFAULT;
    return 0;
}

// Copies out at most the user's length and stores the full length back,
// so the caller can tell that the address was cut.
[[nodiscard]] int move_addr_to_user(const sockaddr* kaddr, int klen, void* uaddr, int* ulen) {
    int len;
    if (get_user(len, ulen)) return -EFAULT;
    // With a 16-byte address and room for 8, len stays 8, 8 bytes are copied and 16 is stored
    // back. With room for 100, len drops to 16. A negative user length passes this line unchanged
    // and is refused by the next.
    if (len > klen) len = klen;
    if (len < 0) return -EINVAL;
    if (len && copy_to_user(uaddr, kaddr, static_cast<unsigned>(len))) return -EFAULT;
    return put_user(klen, ulen);
}

// On success the new file owns the socket. On failure the reserved number has been given back, but
// the socket still belongs to the caller, who must release it.
int sock_map_fd(socket* sock, int flags) {
    int fd = get_unused_fd_flags(static_cast<unsigned>(flags));
    if (fd < 0) return fd;
    file* f = sock_alloc_file(sock, flags, nullptr);
    if (IS_ERR(f)) {
        put_unused_fd(static_cast<unsigned>(fd));
        return static_cast<int>(PTR_ERR(f));
    }
    fd_install(static_cast<unsigned>(fd), f);
    return fd;
}

constexpr int CREATION_FLAGS = SOCK_CLOEXEC | SOCK_NONBLOCK;
// The creation flags are handed on as file flags without translation, which is right only while
// the two sets share their bit values.
static_assert(SOCK_CLOEXEC == O_CLOEXEC && SOCK_NONBLOCK == O_NONBLOCK);

// The type argument carries two things: the socket type in the SOCK_TYPE_MASK bits and creation
// flags above them. SOCK_STREAM | SOCK_NONBLOCK is split into the plain type and one flag; an
// unknown bit fails before anything is created.
long do_socket(int family, int type, int protocol) {
    int flags = type & ~SOCK_TYPE_MASK;
    if (flags & ~CREATION_FLAGS) return -EINVAL;
    type &= SOCK_TYPE_MASK;
    socket* sock;
    int retval = sock_create(family, type, protocol, &sock);
    if (retval < 0) return retval;
    retval = sock_map_fd(sock, flags & CREATION_FLAGS);
    if (retval < 0) sock_release(sock);
    return retval;
}

// Prepares both sockets, numbers and files before either descriptor becomes visible, so each
// failure can undo exactly what was built so far. What has to be undone changes once a socket has
// its file, as from then on the file owns it.
long do_socketpair(int family, int type, int protocol, int* usockvec) {
    int flags = type & ~SOCK_TYPE_MASK;
    if (flags & ~CREATION_FLAGS) return -EINVAL;
    type &= SOCK_TYPE_MASK;
    socket *sock1, *sock2;
    int err = sock_create(family, type, protocol, &sock1);
    if (err < 0) return err;
    err = sock_create(family, type, protocol, &sock2);
    if (err < 0) {
        sock_release(sock1);
        return err;
    }
    err = sock1->ops->socketpair(sock1, sock2);
    if (err < 0) {
        sock_release(sock2);
        sock_release(sock1);
        return err;
    }
    int fd1 = get_unused_fd_flags(static_cast<unsigned>(flags));
    if (fd1 < 0) {
        sock_release(sock2);
        sock_release(sock1);
        return fd1;
    }
    int fd2 = get_unused_fd_flags(static_cast<unsigned>(flags));
    if (fd2 < 0) {
        put_unused_fd(static_cast<unsigned>(fd1));
        sock_release(sock2);
        sock_release(sock1);
        return fd2;
    }
    file* f1 = sock_alloc_file(sock1, flags, nullptr);
    if (IS_ERR(f1)) {
        put_unused_fd(static_cast<unsigned>(fd2));
        put_unused_fd(static_cast<unsigned>(fd1));
        sock_release(sock2);
        sock_release(sock1);
        return PTR_ERR(f1);
    }
    file* f2 = sock_alloc_file(sock2, flags, nullptr);
    if (IS_ERR(f2)) {
        put_unused_fd(static_cast<unsigned>(fd2));
        put_unused_fd(static_cast<unsigned>(fd1));
        // The first socket now belongs to f1, so dropping the file releases it, and a sock_release
        // of it here would be a second release. The second socket has no file yet and is released
        // directly.
        fput(f1);
        sock_release(sock2);
        return PTR_ERR(f2);
    }
    // The numbers go out before the files are installed, while a bad user pointer can still be
    // answered by undoing everything. After fd_install another thread might already be using the
    // descriptors.
    if (put_user(fd1, &usockvec[0]) || put_user(fd2, &usockvec[1])) {
        put_unused_fd(static_cast<unsigned>(fd2));
        put_unused_fd(static_cast<unsigned>(fd1));
        fput(f2);
        fput(f1);
        return -EFAULT;
    }
    fd_install(static_cast<unsigned>(fd1), f1);
    fd_install(static_cast<unsigned>(fd2), f2);
    return 0;
}

// Serves both calls, since they differ only in the operation run at the end. The address is copied
// first, so the family sees a kernel buffer that the user can no longer change.
long do_bind_connect(int fdnum, const void* umyaddr, int addrlen, bool connect) {
    socket_ref ref;
    if (int err = lookup_light(fdnum, ref)) return err;
    alignas(8) char address[MAX_SOCK_ADDR];
    auto* addr = reinterpret_cast<sockaddr*>(address);
    if (int err = move_addr_to_kernel(umyaddr, addrlen, addr)) return err;
    // The file's flags go along so that the family can tell whether the connect may block.
    if (connect) return ref.sock->ops->connect(ref.sock, addr, addrlen, static_cast<int>(ref.f.f->f_flags));
    return ref.sock->ops->bind(ref.sock, addr, addrlen);
}

long do_listen(int fdnum, int backlog) {
    socket_ref ref;
    if (int err = lookup_light(fdnum, ref)) return err;
    const int somaxconn = init_net.core.sysctl_somaxconn;
    // The unsigned comparison also catches negative values: with a limit of 128, a backlog of 500
    // and one of -1 both become 128.
    if (static_cast<unsigned>(backlog) > static_cast<unsigned>(somaxconn)) backlog = somaxconn;
    return ref.sock->ops->listen(ref.sock, backlog);
}

// Reserves the socket, the number and the file before asking the family for a connection, so
// running out of any of them fails before accept is called on the listener.
long do_accept4(int fdnum, void* upeer_sockaddr, int* upeer_addrlen, int flags) {
    if (flags & ~CREATION_FLAGS) return -EINVAL;
    socket_ref ref;
    if (int err = lookup_light(fdnum, ref)) return err;
    socket* sock = ref.sock;
    socket* newsock = sock_alloc();
    if (!newsock) return -ENFILE;
    newsock->type = sock->type;
    newsock->ops = sock->ops;
    __module_get(static_cast<module*>(sock->ops->owner));  // as the listener's: released with the socket
    int newfd = get_unused_fd_flags(static_cast<unsigned>(flags));
    if (newfd < 0) {
        sock_release(newsock);
        return newfd;
    }
    // From here the file owns the new socket, and the error path at the end drops the file instead
    // of releasing the socket.
    file* newfile = sock_alloc_file(newsock, flags, sock->sk->sk_prot_creator->name);
    if (IS_ERR(newfile)) {
        put_unused_fd(static_cast<unsigned>(newfd));
        sock_release(newsock);
        return PTR_ERR(newfile);
    }
    // Whether this waits depends on the listener's own file flags; the flags argument applies only
    // to the new descriptor.
    int err = sock->ops->accept(sock, newsock, static_cast<int>(ref.f.f->f_flags));
    if (err < 0) goto out_fd;
    if (upeer_sockaddr) {
        alignas(8) char address[MAX_SOCK_ADDR];
        auto* addr = reinterpret_cast<sockaddr*>(address);
        int len;
        if (newsock->ops->getname(newsock, addr, &len, GETNAME_PEER_ACCEPT) < 0) {
            // The family's own error is replaced: to the caller, a connection whose peer can't be
            // named counts as aborted.
            err = -ECONNABORTED;
            goto out_fd;
        }
        err = move_addr_to_user(addr, len, upeer_sockaddr, upeer_addrlen);
        if (err < 0) goto out_fd;
    }
    fd_install(static_cast<unsigned>(newfd), newfile);
    return newfd;
out_fd:
    // Dropping the file also closes a connection that was already accepted, for example when the
    // peer address can't be copied out. The number was never installed, so it only has to be
    // returned.
    fput(newfile);
    put_unused_fd(static_cast<unsigned>(newfd));
    return err;
}

// The peer argument selects which end the family reports. len is filled in by the family's getname
// and is read only after that call succeeded.
long do_getname(int fdnum, void* usockaddr, int* usockaddr_len, int peer) {
    socket_ref ref;
    if (int err = lookup_light(fdnum, ref)) return err;
    alignas(8) char address[MAX_SOCK_ADDR];
    auto* addr = reinterpret_cast<sockaddr*>(address);
    int len;
    int err = ref.sock->ops->getname(ref.sock, addr, &len, peer);
    if (err) return err;
    return move_addr_to_user(addr, len, usockaddr, usockaddr_len);
}

long do_sendto(int fdnum, void* buff, size_t len, unsigned flags, const void* addr, int addr_len) {
    // Cutting comes before the range check, so the check, the segment and the send all use the
    // same length. A request for 3000000000 bytes becomes 2147483647, which also fits the 32-bit
    // casts below.
    if (len > static_cast<size_t>(MAX_SOCK_LEN)) len = MAX_SOCK_LEN;
    if (!access_ok(buff, len)) return -EFAULT;
    socket_ref ref;
    if (int err = lookup_light(fdnum, ref)) return err;
    iovec iov = {buff, static_cast<u32>(len)};
    msghdr m = {};
    iov_iter_init(&m.msg_iter, WRITE, &iov, 1, static_cast<u32>(len));
    alignas(8) char address[MAX_SOCK_ADDR];
    // Without an address the name stays null and its length zero from the initializer, as a send
    // on a connected socket needs.
    if (addr) {
        if (int err = move_addr_to_kernel(addr, addr_len, reinterpret_cast<sockaddr*>(address))) return err;
        m.msg_name = address;
        m.msg_namelen = addr_len;
    }
    // The descriptor's non-blocking mode is turned into the per-call flag, so the protocol has to
    // look at one place only.
    if (ref.f.f->f_flags & O_NONBLOCK) flags |= MSG_DONTWAIT;
    m.msg_flags = flags;
    return sock_sendmsg(ref.sock, &m, len);
}

long do_recvfrom(int fdnum, void* ubuf, size_t size, unsigned flags, void* addr, int* addr_len) {
    if (size > static_cast<size_t>(MAX_SOCK_LEN)) size = MAX_SOCK_LEN;
    if (!access_ok(ubuf, size)) return -EFAULT;
    socket_ref ref;
    if (int err = lookup_light(fdnum, ref)) return err;
    iovec iov = {ubuf, static_cast<u32>(size)};
    msghdr m = {};
    iov_iter_init(&m.msg_iter, READ, &iov, 1, static_cast<u32>(size));
    alignas(8) char address[MAX_SOCK_ADDR];
    // A null name tells the protocol that nobody wants the sender's address. Otherwise it fills
    // the buffer and sets msg_namelen, which starts at zero.
    m.msg_name = addr ? address : nullptr;
    if (ref.f.f->f_flags & O_NONBLOCK) flags |= MSG_DONTWAIT;
    int err = sock_recvmsg(ref.sock, &m, size, static_cast<int>(flags));
    // The address is copied only after a successful receive, and zero bytes count as success. If
    // that copy fails, its error replaces the byte count although the data has already reached the
    // user's buffer.
    if (err >= 0 && addr) {
        int err2 = move_addr_to_user(reinterpret_cast<sockaddr*>(address), m.msg_namelen, addr, addr_len);
        if (err2 < 0) err = err2;
    }
    return err;
}

long do_setsockopt(int fdnum, int level, int optname, char* optval, int optlen) {
    // Has to come before the casts below, where -1 would turn into a length of 4294967295.
    if (optlen < 0) return -EINVAL;
    socket_ref ref;
    if (int err = lookup_light(fdnum, ref)) return err;
    // Options of the socket level are handled by common code; every other level goes to the
    // family's operations.
    if (level == SOL_SOCKET)
        return sock_setsockopt(ref.sock, level, optname, optval, static_cast<unsigned>(optlen));
    return ref.sock->ops->setsockopt(ref.sock, level, optname, optval, static_cast<unsigned>(optlen));
}

// Here optlen is a user pointer, unlike in do_setsockopt. It is handed on as it is, and nothing at
// this level reads or checks the length behind it.
long do_getsockopt(int fdnum, int level, int optname, char* optval, int* optlen) {
    socket_ref ref;
    if (int err = lookup_light(fdnum, ref)) return err;
    if (level == SOL_SOCKET) return sock_getsockopt(ref.sock, level, optname, optval, optlen);
    return ref.sock->ops->getsockopt(ref.sock, level, optname, optval, optlen);
}

long do_shutdown(int fdnum, int how) {
    socket_ref ref;
    if (int err = lookup_light(fdnum, ref)) return err;
    return ref.sock->ops->shutdown(ref.sock, how);
}

// One message header brought in: the data iterator over a copied segment
// array (on the stack up to eight), the address, and the user's pointers
// that a receive writes back through.
struct msg_import {
    iovec iovstack[UIO_FASTIOV];
    // Points into this object until a larger array replaces it, which is a further reason why the
    // object can't be copied.
    iovec* iov = iovstack;
    alignas(8) char address[MAX_SOCK_ADDR];
    void* uaddr = nullptr;  // receive: where the address goes
    msg_import() = default;
    msg_import(const msg_import&) = delete;
    msg_import& operator=(const msg_import&) = delete;
    ~msg_import() {
        // Frees only an array that rw_copy_check_uvector allocated; the built-in one goes away
        // with the object.
        if (iov != iovstack) kfree(iov);
    }
};

// Fills kmsg from the user's header. The iterator and the name point into imp, so imp must outlive
// every use of kmsg. msg_control still holds the user's address afterwards: a send replaces it
// with a kernel copy, a receive writes through it.
[[nodiscard]] int copy_msghdr_from_user(msghdr* kmsg, const user_msghdr* umsg, msg_import& imp, bool send) {
    user_msghdr u;
    if (copy_from_user(&u, umsg, sizeof(u))) return -EFAULT;
    kmsg->msg_control = reinterpret_cast<void*>(static_cast<uintptr_t>(u.msg_control));
    kmsg->msg_controllen = u.msg_controllen;
    kmsg->msg_flags = u.msg_flags;
    void* uaddr = reinterpret_cast<void*>(static_cast<uintptr_t>(u.msg_name));
    // With a null name the length field is ignored, so a leftover value there can't make the call
    // fail.
    int namelen = uaddr ? u.msg_namelen : 0;
    if (namelen < 0) return -EINVAL;
    // Too long a name is cut here, whereas move_addr_to_kernel refuses it.
    if (namelen > static_cast<int>(MAX_SOCK_ADDR)) namelen = MAX_SOCK_ADDR;
    kmsg->msg_namelen = namelen;
    kmsg->msg_name = nullptr;
    if (send) {
        if (uaddr && namelen) {
            if (copy_from_user(imp.address, uaddr, static_cast<unsigned>(namelen))) return -EFAULT;
        }
        if (uaddr) kmsg->msg_name = imp.address;
    } else {
        // The user's address is set aside because msg_name is pointed at the kernel buffer; the
        // receive path copies from that buffer to this address at the end.
        imp.uaddr = uaddr;
        if (uaddr) kmsg->msg_name = imp.address;
    }
    if (u.msg_iovlen > UIO_MAXIOV_MSG) return -EMSGSIZE;
    const auto* uiov = reinterpret_cast<const iovec*>(static_cast<uintptr_t>(u.msg_iov));
    // Uses iovstack if the segments fit and otherwise sets imp.iov to an allocated array, which
    // the destructor of imp frees on every way out.
    ssize_t total = rw_copy_check_uvector(uiov, u.msg_iovlen, UIO_FASTIOV, imp.iovstack, &imp.iov);
    if (total < 0) return static_cast<int>(total);
    iov_iter_init(&kmsg->msg_iter, send ? WRITE : READ, imp.iov, u.msg_iovlen, static_cast<u32>(total));
    return 0;
}

// Sends one message. The caller keeps the file reference, so a batch can call this repeatedly
// after a single lookup.
long ___sys_sendmsg(socket* sock, user_msghdr* umsg, unsigned flags, file* f) {
    msghdr m = {};
    msg_import imp;
    if (int err = copy_msghdr_from_user(&m, umsg, imp, true)) return err;
    // The length is unsigned in the header but is passed as an int to sock_kmalloc, so values of
    // 2147483648 and above are refused first.
    if (static_cast<int>(m.msg_controllen) < 0) return -ENOBUFS;
    alignas(8) char ctl[CTL_STACK_BYTES];
    void* ctl_buf = ctl;
    u32 ctl_len = m.msg_controllen;
    if (ctl_len > sizeof(ctl)) {
        // This memory is charged to the socket, so it must go back through sock_kfree_s with the
        // same size to keep the account balanced.
        ctl_buf = sock_kmalloc(sock->sk, static_cast<int>(ctl_len), GFP_KERNEL);
        if (!ctl_buf) return -ENOBUFS;
    }
    long err = 0;
    if (ctl_len && copy_from_user(ctl_buf, m.msg_control, ctl_len)) {
        err = -EFAULT;
    } else {
        // The families read control data from this kernel copy.
        m.msg_control = ctl_len ? ctl_buf : nullptr;
        // The flags argument of the call replaces the flags field that was imported from the
        // user's header.
        m.msg_flags = flags;
        if (f->f_flags & O_NONBLOCK) m.msg_flags |= MSG_DONTWAIT;
        err = sock_sendmsg(sock, &m, iov_iter_count(&m.msg_iter));
    }
    if (ctl_buf != ctl) sock_kfree_s(sock->sk, ctl_buf, static_cast<int>(ctl_len));
    return err;
}

// Receives one message and then updates the user's header with the address, the flags and the
// length of the control data. An error in any of these copies is returned in place of the byte
// count, although the message has already been taken.
long ___sys_recvmsg(socket* sock, user_msghdr* umsg, unsigned flags, file* f) {
    msghdr m = {};
    msg_import imp;
    if (int err = copy_msghdr_from_user(&m, umsg, imp, false)) return err;
    auto cmsg_start = reinterpret_cast<uintptr_t>(m.msg_control);
    // On a receive this field is mainly output. Only the close-on-exec request for passed
    // descriptors is put in beforehand.
    m.msg_flags = flags & MSG_CMSG_CLOEXEC;
    // Drops the buffer length given by the user, so that a protocol that supplies no address
    // reports a length of zero.
    m.msg_namelen = 0;
    if (f->f_flags & O_NONBLOCK) flags |= MSG_DONTWAIT;
    int len = sock_recvmsg(sock, &m, iov_iter_count(&m.msg_iter), static_cast<int>(flags));
    if (len < 0) return len;
    if (imp.uaddr) {
        if (int err = move_addr_to_user(reinterpret_cast<sockaddr*>(imp.address), m.msg_namelen, imp.uaddr,
                                        &umsg->msg_namelen))
            return err;
    }
    if (put_user(m.msg_flags & ~0u, &umsg->msg_flags)) return -EFAULT;
    // Writers of control data advance msg_control as they go, so the distance from the start is
    // the amount written: from 0x1000 to 0x1014 gives 20 bytes.
    u32 ctl_written = static_cast<u32>(reinterpret_cast<uintptr_t>(m.msg_control) - cmsg_start);
    if (put_user(ctl_written, &umsg->msg_controllen)) return -EFAULT;
    return len;
}

long __sys_sendmsg(int fdnum, user_msghdr* msg, unsigned flags) {
    socket_ref ref;
    if (int err = lookup_light(fdnum, ref)) return err;
    return ___sys_sendmsg(ref.sock, msg, flags, ref.f.f);
}

long __sys_recvmsg(int fdnum, user_msghdr* msg, unsigned flags) {
    socket_ref ref;
    if (int err = lookup_light(fdnum, ref)) return err;
    return ___sys_recvmsg(ref.sock, msg, flags, ref.f.f);
}

// Sends up to vlen messages over one descriptor lookup and returns how many were completed. An
// error is returned only if the first message fails: when the third of five fails, the result is 2
// and the error itself is not reported.
long __sys_sendmmsg(int fdnum, mmsghdr* mmsg, unsigned vlen, unsigned flags) {
    if (vlen == 0) return 0;
    if (vlen > UIO_MAXIOV_MSG) vlen = UIO_MAXIOV_MSG;
    socket_ref ref;
    if (int err = lookup_light(fdnum, ref)) return err;
    unsigned datagrams = 0;
    long err = 0;
    for (; datagrams < vlen; datagrams++) {
        err = ___sys_sendmsg(ref.sock, &mmsg[datagrams].msg_hdr, flags, ref.f.f);
        if (err < 0) break;
        if (put_user(static_cast<u32>(err), &mmsg[datagrams].msg_len)) {
            err = -EFAULT;
            break;
        }
    }
    return datagrams ? static_cast<long>(datagrams) : err;
}

// Receives until vlen messages have arrived, an error occurs, urgent data shows up or the time
// runs out. As with sending, messages already received take precedence over a later error in the
// return value.
long __sys_recvmmsg(int fdnum, mmsghdr* mmsg, unsigned vlen, unsigned flags, timespec* utimeout) {
    timespec timeout;
    ktime_t end_time = 0;
    if (utimeout) {
        if (copy_from_user(&timeout, utimeout, sizeof(timeout))) return -EFAULT;
        if (!timespec_valid(&timeout)) return -EINVAL;
        // The relative timeout becomes a fixed end time, so the time spent on all messages
        // together counts against it.
        end_time = ktime_get() + timespec_to_ktime(timeout);
    }
    socket_ref ref;
    if (int err = lookup_light(fdnum, ref)) return err;
    // Delivers an error left on the socket earlier, such as one that a previous batch stored in
    // sk_err below.
    if (int err = sock_error(ref.sock->sk)) return err;
    unsigned datagrams = 0;
    long err = 0;
    while (datagrams < vlen) {
        // MSG_WAITFORONE controls this loop only and is masked out before the flags reach the
        // single receive.
        err = ___sys_recvmsg(ref.sock, &mmsg[datagrams].msg_hdr, flags & ~MSG_WAITFORONE, ref.f.f);
        if (err < 0) break;
        if (put_user(static_cast<u32>(err), &mmsg[datagrams].msg_len)) {
            err = -EFAULT;
            break;
        }
        unsigned got_flags = 0;
        if (get_user(got_flags, &mmsg[datagrams].msg_hdr.msg_flags)) got_flags = 0;
        datagrams++;
        // The first message may be waited for, the later ones not. Once the queue is empty, the
        // next receive fails with -EAGAIN, which ends the batch without being recorded as an
        // error.
        if (flags & MSG_WAITFORONE) flags |= MSG_DONTWAIT;
        if (utimeout) {
            // Recomputed after each message, so the user gets back the time that remains:
            // 1500000000 ns is split into 1 s and 500000000 ns. An expired limit is stored as zero
            // and ends the batch, but the message just received still counts.
            ktime_t left = end_time - ktime_get();
            if (left < 0) left = 0;
            timeout.tv_sec = static_cast<long>(left / NSEC_PER_SEC);
            timeout.tv_nsec = static_cast<long>(left % NSEC_PER_SEC);
            if (left == 0) break;
        }
        if (got_flags & MSG_OOB) break;
        err = 0;
    }
    // Separates three outcomes: no error, or a time limit reached with err still holding a byte
    // count, returns the count; an error before any message is returned directly; an error after
    // some messages is kept on the socket unless it is -EAGAIN.
    if (err >= 0 || datagrams == 0) {
        if (err < 0) return err;
    } else if (err != -EAGAIN) {
        // Reported by the next call on the socket.
        ref.sock->sk->sk_err = static_cast<int>(-err);
    }
    long result = datagrams;
    if (utimeout && copy_to_user(utimeout, &timeout, sizeof(timeout))) result = -EFAULT;
    return result;
}

// Bytes of arguments socketcall copies for each call.
constexpr u8 nargs[21] = {0, 12, 12, 12, 8, 12, 12, 12, 16, 16, 16, 24, 24, 8, 20, 20, 12, 12, 16, 20, 16};

}  // namespace

extern "C" {

long sys_socket(int family, int type, int protocol) { return do_socket(family, type, protocol); }
long sys_socketpair(int family, int type, int protocol, int* usockvec) {
    return do_socketpair(family, type, protocol, usockvec);
}
long sys_bind(int fd, const void* umyaddr, int addrlen) { return do_bind_connect(fd, umyaddr, addrlen, false); }
long sys_connect(int fd, const void* uservaddr, int addrlen) { return do_bind_connect(fd, uservaddr, addrlen, true); }
long sys_listen(int fd, int backlog) { return do_listen(fd, backlog); }
long sys_accept4(int fd, void* upeer_sockaddr, int* upeer_addrlen, int flags) {
    return do_accept4(fd, upeer_sockaddr, upeer_addrlen, flags);
}
long sys_accept(int fd, void* upeer_sockaddr, int* upeer_addrlen) {
    // An accept without creation flags is accept4 with none set.
    return do_accept4(fd, upeer_sockaddr, upeer_addrlen, 0);
}
long sys_getsockname(int fd, void* usockaddr, int* usockaddr_len) {
    return do_getname(fd, usockaddr, usockaddr_len, GETNAME_SELF);
}
long sys_getpeername(int fd, void* usockaddr, int* usockaddr_len) {
    return do_getname(fd, usockaddr, usockaddr_len, GETNAME_PEER);
}
long sys_sendto(int fd, void* buff, size_t len, unsigned flags, const void* addr, int addr_len) {
    return do_sendto(fd, buff, len, flags, addr, addr_len);
}
long sys_send(int fd, void* buff, size_t len, unsigned flags) { return do_sendto(fd, buff, len, flags, nullptr, 0); }
long sys_recvfrom(int fd, void* ubuf, size_t size, unsigned flags, void* addr, int* addr_len) {
    return do_recvfrom(fd, ubuf, size, flags, addr, addr_len);
}
long sys_recv(int fd, void* ubuf, size_t size, unsigned flags) {
    // With both address pointers null, the receive skips the copy of the sender's address.
    return do_recvfrom(fd, ubuf, size, flags, nullptr, nullptr);
}
long sys_setsockopt(int fd, int level, int optname, char* optval, int optlen) {
    return do_setsockopt(fd, level, optname, optval, optlen);
}
long sys_getsockopt(int fd, int level, int optname, char* optval, int* optlen) {
    return do_getsockopt(fd, level, optname, optval, optlen);
}
long sys_shutdown(int fd, int how) { return do_shutdown(fd, how); }
long sys_sendmsg(int fd, user_msghdr* msg, unsigned flags) { return __sys_sendmsg(fd, msg, flags); }
long sys_recvmsg(int fd, user_msghdr* msg, unsigned flags) { return __sys_recvmsg(fd, msg, flags); }
long sys_sendmmsg(int fd, mmsghdr* mmsg, unsigned vlen, unsigned flags) {
    return __sys_sendmmsg(fd, mmsg, vlen, flags);
}
long sys_recvmmsg(int fd, mmsghdr* mmsg, unsigned vlen, unsigned flags, timespec* timeout) {
    return __sys_recvmmsg(fd, mmsg, vlen, flags, timeout);
}

// Unpacks the argument words from user memory and runs the same worker as the matching direct
// call.
long sys_socketcall(int call, unsigned long* args) {
    // Has to come first, because call is the index into nargs, whose last valid index is 20.
    if (call < 1 || call > SYS_SENDMMSG) return -EINVAL;
    unsigned long a[6];
    // Only the words this call uses are copied and the rest of a stays unset. Call 5 copies 12
    // bytes and so may read a[0] to a[2]. A case that reads a further word needs a larger entry in
    // nargs, and six words is the most that a can hold.
    if (copy_from_user(a, args, nargs[call])) return -EFAULT;
    auto p = [&](int i) { return reinterpret_cast<void*>(a[i]); };
    auto n = [&](int i) { return static_cast<int>(a[i]); };
    switch (call) {
    case 1: return do_socket(n(0), n(1), n(2));
    case 2: return do_bind_connect(n(0), p(1), n(2), false);
    case 3: return do_bind_connect(n(0), p(1), n(2), true);
    case 4: return do_listen(n(0), n(1));
    case 5: return do_accept4(n(0), p(1), static_cast<int*>(p(2)), 0);
    case 6: return do_getname(n(0), p(1), static_cast<int*>(p(2)), GETNAME_SELF);
    case 7: return do_getname(n(0), p(1), static_cast<int*>(p(2)), GETNAME_PEER);
    case 8: return do_socketpair(n(0), n(1), n(2), static_cast<int*>(p(3)));
    // Call 9 has no address words, so it passes a null address where call 11 reads a[4] and a[5].
    case 9: return do_sendto(n(0), p(1), a[2], static_cast<unsigned>(a[3]), nullptr, 0);
    case 10: return do_recvfrom(n(0), p(1), a[2], static_cast<unsigned>(a[3]), nullptr, nullptr);
    case 11: return do_sendto(n(0), p(1), a[2], static_cast<unsigned>(a[3]), p(4), n(5));
    case 12: return do_recvfrom(n(0), p(1), a[2], static_cast<unsigned>(a[3]), p(4), static_cast<int*>(p(5)));
    case 13: return do_shutdown(n(0), n(1));
    case 14: return do_setsockopt(n(0), n(1), n(2), static_cast<char*>(p(3)), n(4));
    case 15: return do_getsockopt(n(0), n(1), n(2), static_cast<char*>(p(3)), static_cast<int*>(p(4)));
    case 16: return __sys_sendmsg(n(0), static_cast<user_msghdr*>(p(1)), static_cast<unsigned>(a[2]));
    case 17: return __sys_recvmsg(n(0), static_cast<user_msghdr*>(p(1)), static_cast<unsigned>(a[2]));
    case 18: return do_accept4(n(0), p(1), static_cast<int*>(p(2)), n(3));
    case 19:
        return __sys_recvmmsg(n(0), static_cast<mmsghdr*>(p(1)), static_cast<unsigned>(a[2]),
                           static_cast<unsigned>(a[3]), static_cast<timespec*>(p(4)));
    // Reached only by call 20, since the check at the top has refused everything outside 1 to 20.
    default:
        return __sys_sendmmsg(n(0), static_cast<mmsghdr*>(p(1)), static_cast<unsigned>(a[2]),
                           static_cast<unsigned>(a[3]));
    }
}

}  // extern "C"
