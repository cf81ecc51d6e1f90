// Socket files and socket system calls: the sockfs pseudo file system whose
// inodes carry sockets, the file operations of a socket, every socket call
// (direct and through socketcall), and the kernel's own socket calls.
#include <asm/uaccess.h>
#include <net/busy_poll.h>
#include <net/dev_ioctl.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <uapi/ulvek/sockios.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/splice.h>
#include <ulvek/fcntl.h>
#include <ulvek/fdtable.h>
#include <ulvek/file.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kmod.h>
#include <ulvek/module.h>
#include <ulvek/mutex.h>
#include <ulvek/mount.h>
#include <ulvek/seq_file.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <asm/irqflags.h>
#include <ulvek/cpumask.h>
#include <ulvek/smp.h>
#include <ulvek/cred.h>

#include "../fs/libfs.h"
#include "socket_internal.h"

namespace {

constexpr unsigned long SOCKFS_MAGIC = 0x534F434B;

struct socket_alloc {
    socket sock;
    inode vfs_inode;
};

kmem_cache* sock_inode_cachep;
vfsmount* sock_mnt;

inode* sock_alloc_inode(super_block*) {
    auto* ei = static_cast<socket_alloc*>(kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL));
    if (!ei) return nullptr;
    auto* wq = static_cast<socket_wq*>(kmalloc(sizeof(socket_wq), GFP_KERNEL));
    if (!wq) {
        kmem_cache_free(sock_inode_cachep, ei);
        return nullptr;
    }
    init_waitqueue_head(&wq->wait);
    wq->fasync_list = nullptr;
    ei->sock.wq = wq;
    ei->sock.state = SS_UNCONNECTED;
    ei->sock.flags = 0;
    ei->sock.ops = nullptr;
    ei->sock.sk = nullptr;
    ei->sock.file = nullptr;
    return &ei->vfs_inode;
}

void sock_free_wq(rcu_callback* head) { kfree(container_of(head, socket_wq, rcu)); }

void sock_destroy_inode(inode* i) {
    auto* ei = container_of(i, socket_alloc, vfs_inode);
    // Protocol code reaches the wait record through the sock without locks.
    call_rcu(&ei->sock.wq->rcu, sock_free_wq);
    kmem_cache_free(sock_inode_cachep, ei);
}

void init_once(void* p) { inode_init_once(&static_cast<socket_alloc*>(p)->vfs_inode); }

char* sockfs_dname(dentry* d, char* buffer, int buflen) {
    return dynamic_dname(d, buffer, buflen, "socket:[%lu]", d->d_inode->i_ino);
}

const super_operations sockfs_ops = {
    .alloc_inode = sock_alloc_inode,
    .destroy_inode = sock_destroy_inode,
    .statfs = simple_statfs,
};
const dentry_operations sockfs_dentry_operations = {.d_dname = sockfs_dname};

int sockfs_fill(super_block* sb, void*, int) {
    return pseudo_fill_super(sb, SOCKFS_MAGIC, &sockfs_ops, &sockfs_dentry_operations, "socket:", 0600);
}

dentry* sockfs_mount(fs_type* type, int flags, const char*, void* data) {
    return mount_nodev(type, flags | MS_NOUSER, data, sockfs_fill);
}

fs_type sock_fs_type = {
    .name = "sockfs",
    .mount = sockfs_mount,
    .kill_sb = kill_anon_super,
};

constexpr const char XATTR_SOCKPROTONAME[] = "system.sockprotoname";
constexpr size_t XATTR_SOCKPROTONAME_LEN = sizeof(XATTR_SOCKPROTONAME) - 1;

ssize_t sockfs_getxattr(dentry* d, const char* name, void* value, size_t size) {
    if (strncmp(name, XATTR_SOCKPROTONAME, XATTR_SOCKPROTONAME_LEN) != 0) return -ENODATA;
    const char* proto_name = reinterpret_cast<const char*>(d->d_name.name);
    size_t len = d->d_name.len + 1;
    if (value) {
        if (len > size) return -ERANGE;
        memcpy(value, proto_name, len - 1);
        static_cast<char*>(value)[len - 1] = '\0';
    }
    return static_cast<ssize_t>(len);
}

ssize_t sockfs_listxattr(dentry*, char* buffer, size_t size) {
    constexpr ssize_t len = XATTR_SOCKPROTONAME_LEN + 1;
    if (!buffer) return len;
    if (size < static_cast<size_t>(len)) return -ERANGE;
    memcpy(buffer, XATTR_SOCKPROTONAME, len);
    return len;
}

const inode_operations sockfs_inode_ops = {
    .getxattr = sockfs_getxattr,
    .listxattr = sockfs_listxattr,
};

// Per-CPU count of sockets in use, changed with interrupts off.
int sockets_in_use[NR_CPUS];

void sockets_in_use_add(int n) {
    unsigned long flags;
    local_irq_save(flags);
    sockets_in_use[smp_processor_id()] += n;
    local_irq_restore(flags);
}

ssize_t sock_read_iter(kiocb* iocb, iov_iter* to);
ssize_t sock_write_iter(kiocb* iocb, iov_iter* from);
unsigned sock_poll(file* f, poll_wait_table* wait);
long sock_ioctl(file* f, unsigned cmd, unsigned long arg);
int sock_mmap(file* f, void* vma);
int sock_close(inode* i, file* f);
int sock_fasync(int fd, file* f, int on);
ssize_t sock_sendpage(file* f, page* pg, int offset, size_t size, loff_t* ppos, int more);
ssize_t sock_splice_read(file* f, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags);

const file_operations socket_file_ops = {
    .llseek = no_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = sock_read_iter,
    .write_iter = sock_write_iter,
    .poll = sock_poll,
    .unlocked_ioctl = sock_ioctl,
    .mmap = sock_mmap,
    .release = sock_close,
    .fasync = sock_fasync,
    .splice_write = generic_splice_sendpage,
    .splice_read = sock_splice_read,
    .sendpage = sock_sendpage,
};

ssize_t sock_read_iter(kiocb* iocb, iov_iter* to) {
    file* f = iocb->ki_filp;
    socket* sock = static_cast<socket*>(f->private_data);
    if (iocb->ki_pos != 0) return -ESPIPE;
    if (!iov_iter_count(to)) return 0;
    msghdr m = {};
    m.msg_iter = *to;
    int flags = (f->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
    int res = sock_recvmsg(sock, &m, iov_iter_count(to), flags);
    *to = m.msg_iter;
    return res;
}

ssize_t sock_write_iter(kiocb* iocb, iov_iter* from) {
    file* f = iocb->ki_filp;
    socket* sock = static_cast<socket*>(f->private_data);
    if (iocb->ki_pos != 0) return -ESPIPE;
    msghdr m = {};
    m.msg_iter = *from;
    if (f->f_flags & O_NONBLOCK) m.msg_flags = MSG_DONTWAIT;
    if (sock->type == SOCK_SEQPACKET) m.msg_flags |= MSG_EOR;
    int res = sock_sendmsg(sock, &m, iov_iter_count(from));
    *from = m.msg_iter;
    return res;
}

unsigned sock_poll(file* f, poll_wait_table* wait) {
    socket* sock = static_cast<socket*>(f->private_data);
    unsigned busy = 0;
    if (sock->sk && sk_can_busy_loop(sock->sk)) {
        busy = POLL_BUSY_LOOP;
        // One quick look at the device for a caller that spins.
        if (wait && (wait->key & POLL_BUSY_LOOP)) (void)sk_busy_loop(sock->sk, 1);
    }
    return busy | sock->ops->poll(f, sock, wait);
}

int sock_mmap(file* f, void* vma) {
    socket* sock = static_cast<socket*>(f->private_data);
    return sock->ops->mmap(f, sock, vma);
}

int sock_close(inode* i, file*) {
    sock_release(SOCKET_I(i));
    return 0;
}

int sock_fasync(int fd, file* f, int on) {
    socket* sock = static_cast<socket*>(f->private_data);
    struct sock* sk = sock->sk;
    if (!sk) return -EINVAL;
    sock_owner_guard owner(sk);
    int err = fasync_helper(fd, f, on, &sock->wq->fasync_list);
    if (err < 0) return err;
    sock_valbool_flag(sk, SOCK_FASYNC, sock->wq->fasync_list != nullptr);
    return 0;
}

// Socket ioctls that are not the family's.
constexpr unsigned FIOSETOWN = 0x8004667C, SIOCSPGRP = 0x80047308;
constexpr unsigned FIOGETOWN = 0x4004667B, SIOCGPGRP = 0x40047309;
constexpr unsigned SIOCGIFBR = 0x8940, SIOCSIFBR = 0x8941, SIOCBRADDBR = 0x89A0, SIOCBRDELBR = 0x89A1;
constexpr unsigned SIOCGIFVLAN = 0x8982, SIOCSIFVLAN = 0x8983;
constexpr unsigned SIOCADDDLCI = 0x8980, SIOCDELDLCI = 0x8981;

// The bridge, VLAN and frame-relay handlers come only as modules, which
// fill these hooks; each hook is called under its own mutex.
constinit DEFINE_MUTEX(br_ioctl_mutex);
int (*br_ioctl_hook)(net* ns, unsigned cmd, void* arg);  // guards: br_ioctl_mutex
constinit DEFINE_MUTEX(vlan_ioctl_mutex);
int (*vlan_ioctl_hook)(net* ns, void* arg);  // guards: vlan_ioctl_mutex
constinit DEFINE_MUTEX(dlci_ioctl_mutex);
int (*dlci_ioctl_hook)(unsigned cmd, void* arg);  // guards: dlci_ioctl_mutex

// Loads the module behind an empty hook, then calls the hook under its
// mutex: -ENOPKG while there is none.
template <typename Hook, typename Call>
long hooked_ioctl(mutex* m, Hook* hook, const char* module, Call call) {
    if (!read_once(*hook)) ignore_result(request_module("%s", module));
    mutex_lock(m);
    long err = *hook ? call(*hook) : -ENOPKG;
    mutex_unlock(m);
    return err;
}

long sock_ioctl(file* f, unsigned cmd, unsigned long arg) {
    socket* sock = static_cast<socket*>(f->private_data);
    void* argp = reinterpret_cast<void*>(arg);
    // Device-private and wireless requests belong to the device layer.
    if ((cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15) || (cmd >= SIOCIWFIRST && cmd <= SIOCIWLAST))
        return dev_ioctl(&init_net, cmd, argp);
    switch (cmd) {
    case FIOSETOWN:
    case SIOCSPGRP: {
        int pid;
        if (get_user(pid, static_cast<int*>(argp))) return -EFAULT;
        f_setown(f, static_cast<unsigned long>(pid), 1);
        return 0;
    }
    case FIOGETOWN:
    case SIOCGPGRP:
        return put_user(f_getown(f), static_cast<int*>(argp));
    case SIOCGIFBR:
    case SIOCSIFBR:
    case SIOCBRADDBR:
    case SIOCBRDELBR:
        return hooked_ioctl(&br_ioctl_mutex, &br_ioctl_hook, "bridge",
                            [&](auto hook) { return hook(&init_net, cmd, argp); });
    case SIOCGIFVLAN:
    case SIOCSIFVLAN:
        return hooked_ioctl(&vlan_ioctl_mutex, &vlan_ioctl_hook, "8021q",
                            [&](auto hook) { return hook(&init_net, argp); });
    case SIOCADDDLCI:
    case SIOCDELDLCI:
        return hooked_ioctl(&dlci_ioctl_mutex, &dlci_ioctl_hook, "dlci", [&](auto hook) { return hook(cmd, argp); });
    default: {
        long err = sock->ops->ioctl(sock, cmd, arg);
        // What the family does not answer is an interface request.
        if (err == -ENOIOCTLCMD) err = dev_ioctl(&init_net, cmd, argp);
        return err;
    }
    }
}

}  // namespace

socket* SOCKET_I(inode* i) { return &container_of(i, socket_alloc, vfs_inode)->sock; }
inode* SOCK_INODE(socket* sock) { return &container_of(sock, socket_alloc, sock)->vfs_inode; }

int sockets_in_use_total() {
    int sum = 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++) sum += sockets_in_use[cpu];
    return sum < 0 ? 0 : sum;
}

void socket_seq_show(seq_file* seq) { seq_printf(seq, "sockets: used %d\n", sockets_in_use_total()); }

file* sock_alloc_file(socket* sock, int flags, const char* dname) {
    if (!dname) dname = sock->sk ? sock->sk->sk_prot_creator->name : "";
    qstr name = QSTR_INIT(dname, static_cast<u32>(strlen(dname)));
    path p;
    p.dentry = d_alloc_pseudo(sock_mnt->mnt_sb, &name);
    if (!p.dentry) return static_cast<file*>(ERR_PTR(-ENOMEM));
    p.mnt = mntget(sock_mnt);
    d_instantiate(p.dentry, SOCK_INODE(sock));
    file* f = alloc_file(&p, FMODE_READ | FMODE_WRITE, &socket_file_ops);
    if (IS_ERR(f)) {
        // The caller still releases the socket through its inode.
        ihold(d_inode(p.dentry));
        path_put(&p);
        return f;
    }
    sock->file = f;
    f->f_flags = O_RDWR | (static_cast<u32>(flags) & O_NONBLOCK);
    f->private_data = sock;
    return f;
}
EXPORT_SYMBOL(sock_alloc_file);

socket* sock_from_file(file* f, int* err) {
    if (f->f_op == &socket_file_ops) return static_cast<socket*>(f->private_data);
    *err = -ENOTSOCK;
    return nullptr;
}
EXPORT_SYMBOL(sock_from_file);

socket* sockfd_lookup(int fd, int* err) {
    file* f = fget(static_cast<unsigned>(fd));
    if (!f) {
        *err = -EBADF;
        return nullptr;
    }
    socket* sock = sock_from_file(f, err);
    if (!sock) fput(f);
    return sock;
}
EXPORT_SYMBOL(sockfd_lookup);

socket* sock_alloc() {
    inode* i = new_inode_pseudo(sock_mnt->mnt_sb);
    if (!i) return nullptr;
    socket* sock = SOCKET_I(i);
    i->i_ino = get_next_ino();
    i->i_mode = S_IFSOCK | S_IRWXUGO;
    i->i_uid = current_cred()->fsuid;
    i->i_gid = current_cred()->fsgid;
    i->i_op = &sockfs_inode_ops;
    sockets_in_use_add(1);
    return sock;
}

void sock_release(socket* sock) {
    if (const socket_ops* ops = sock->ops) {
        ops->release(sock);
        sock->ops = nullptr;
        module_put(static_cast<module*>(ops->owner));
    }
    if (sock->wq->fasync_list) pr_err("%s: fasync list not empty!\n", "sock_release");
    if (test_bit(SOCK_EXTERNALLY_ALLOCATED, &sock->flags)) return;
    sockets_in_use_add(-1);
    if (!sock->file) {
        iput(SOCK_INODE(sock));
        return;
    }
    sock->file = nullptr;
}

int sock_wake_async(socket* sock, int how, int band) {
    if (!sock) return -1;
    rcu_read_lock();
    socket_wq* wq = rcu_dereference(sock->wq);
    if (!wq || !wq->fasync_list) {
        rcu_read_unlock();
        return -1;
    }
    switch (how) {
    case SOCK_WAKE_WAITD:
        if (test_bit(SOCK_ASYNC_WAITDATA, &sock->flags)) break;
        kill_fasync(&wq->fasync_list, SIGIO, band);
        break;
    case SOCK_WAKE_SPACE:
        if (!test_and_clear_bit(SOCK_ASYNC_NOSPACE, &sock->flags)) break;
        kill_fasync(&wq->fasync_list, SIGIO, band);
        break;
    case SOCK_WAKE_IO:
        kill_fasync(&wq->fasync_list, SIGIO, band);
        break;
    case SOCK_WAKE_URG:
        kill_fasync(&wq->fasync_list, SIGURG, band);
        break;
    }
    rcu_read_unlock();
    return 0;
}

int sock_sendmsg(socket* sock, msghdr* m, size_t len) {
    kiocb iocb = {};
    iocb.ki_filp = sock->file;
    return sock->ops->sendmsg(&iocb, sock, m, len);
}
EXPORT_SYMBOL(sock_sendmsg);

int sock_recvmsg(socket* sock, msghdr* m, size_t size, int flags) {
    kiocb iocb = {};
    iocb.ki_filp = sock->file;
    return sock->ops->recvmsg(&iocb, sock, m, size, flags);
}
EXPORT_SYMBOL(sock_recvmsg);

// No security module checks a receive, so the unchecked path is the same.
int sock_recvmsg_nosec(socket* sock, msghdr* m, size_t size, int flags) { return sock_recvmsg(sock, m, size, flags); }

int kernel_sendmsg(socket* sock, msghdr* m, kvec* vec, size_t num, size_t len) {
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    iov_iter_kvec(&m->msg_iter, WRITE | ITER_KVEC, vec, static_cast<u32>(num), static_cast<u32>(len));
    int result = sock_sendmsg(sock, m, len);
    set_fs(oldfs);
    return result;
}
EXPORT_SYMBOL(kernel_sendmsg);

ssize_t kernel_sendpage(socket* sock, page* pg, int offset, size_t size, int flags) {
    if (sock->ops->sendpage) return sock->ops->sendpage(sock, pg, offset, size, flags);
    return sock_no_sendpage(sock, pg, offset, size, flags);
}
EXPORT_SYMBOL(kernel_sendpage);
EXPORT_SYMBOL(sock_release);

namespace {

// A socket has no position: the bytes go in order. `more` carries the
// caller's more-to-come and not-last-page flags.
ssize_t sock_sendpage(file* f, page* pg, int offset, size_t size, loff_t*, int more) {
    socket* sock = static_cast<socket*>(f->private_data);
    const int flags = ((f->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0) | more;
    return kernel_sendpage(sock, pg, offset, size, flags);
}

// Families without a splice read of their own still give their bytes,
// through an ordinary read into private pages.
ssize_t sock_splice_read(file* f, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags) {
    socket* sock = static_cast<socket*>(f->private_data);
    if (!sock->ops->splice_read) return default_file_splice_read(f, ppos, pipe, len, flags);
    return sock->ops->splice_read(sock, ppos, pipe, len, flags);
}

}  // namespace

int kernel_recvmsg(socket* sock, msghdr* m, kvec* vec, size_t num, size_t len, int flags) {
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    iov_iter_kvec(&m->msg_iter, READ | ITER_KVEC, vec, static_cast<u32>(num), static_cast<u32>(len));
    int result = sock_recvmsg(sock, m, len, flags);
    set_fs(oldfs);
    return result;
}
EXPORT_SYMBOL(kernel_recvmsg);

int kernel_bind(socket* sock, sockaddr* addr, int addrlen) { return sock->ops->bind(sock, addr, addrlen); }
EXPORT_SYMBOL(kernel_bind);
int kernel_listen(socket* sock, int backlog) { return sock->ops->listen(sock, backlog); }
EXPORT_SYMBOL(kernel_listen);
int kernel_connect(socket* sock, sockaddr* addr, int addrlen, int flags) {
    return sock->ops->connect(sock, addr, addrlen, flags);
}
EXPORT_SYMBOL(kernel_connect);
int kernel_getsockname(socket* sock, sockaddr* addr, int* addrlen) {
    return sock->ops->getname(sock, addr, addrlen, GETNAME_SELF);
}
EXPORT_SYMBOL(kernel_getsockname);
int kernel_getpeername(socket* sock, sockaddr* addr, int* addrlen) {
    return sock->ops->getname(sock, addr, addrlen, GETNAME_PEER);
}
EXPORT_SYMBOL(kernel_getpeername);
int kernel_sock_shutdown(socket* sock, int how) { return sock->ops->shutdown(sock, how); }
EXPORT_SYMBOL(kernel_sock_shutdown);

int kernel_accept(socket* sock, socket** newsock, int flags) {
    int err = sock_create_lite(sock->sk->sk_family, sock->sk->sk_type, sock->sk->sk_protocol, newsock);
    if (err < 0) return err;
    err = sock->ops->accept(sock, *newsock, flags);
    if (err < 0) {
        sock_release(*newsock);
        *newsock = nullptr;
        return err;
    }
    (*newsock)->ops = sock->ops;
    __module_get(static_cast<module*>(sock->ops->owner));  // as the listener's: released with the socket
    return 0;
}
EXPORT_SYMBOL(kernel_accept);

void brioctl_set(int (*hook)(net* ns, unsigned cmd, void* arg)) {
    mutex_lock(&br_ioctl_mutex);
    br_ioctl_hook = hook;
    mutex_unlock(&br_ioctl_mutex);
}
EXPORT_SYMBOL(brioctl_set);

void vlan_ioctl_set(int (*hook)(net* ns, void* arg)) {
    mutex_lock(&vlan_ioctl_mutex);
    vlan_ioctl_hook = hook;
    mutex_unlock(&vlan_ioctl_mutex);
}
EXPORT_SYMBOL(vlan_ioctl_set);

void dlci_ioctl_set(int (*hook)(unsigned cmd, void* arg)) {
    mutex_lock(&dlci_ioctl_mutex);
    dlci_ioctl_hook = hook;
    mutex_unlock(&dlci_ioctl_mutex);
}
EXPORT_SYMBOL(dlci_ioctl_set);

int kernel_sock_ioctl(socket* sock, int cmd, unsigned long arg) {
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    int err = sock->ops->ioctl(sock, static_cast<unsigned>(cmd), arg);
    set_fs(oldfs);
    return err;
}
EXPORT_SYMBOL(kernel_sock_ioctl);

int kernel_setsockopt(socket* sock, int level, int optname, char* optval, unsigned optlen) {
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    int err = level == SOL_SOCKET ? sock_setsockopt(sock, level, optname, optval, optlen)
                                  : sock->ops->setsockopt(sock, level, optname, optval, optlen);
    set_fs(oldfs);
    return err;
}
EXPORT_SYMBOL(kernel_setsockopt);

int kernel_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen) {
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    int err = level == SOL_SOCKET ? sock_getsockopt(sock, level, optname, optval, optlen)
                                  : sock->ops->getsockopt(sock, level, optname, optval, optlen);
    set_fs(oldfs);
    return err;
}
EXPORT_SYMBOL(kernel_getsockopt);

namespace sockfs {

void init() {
    sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(socket_alloc), 0,
                                          SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, init_once);
    if (int err = register_filesystem(&sock_fs_type)) panic("sockfs: registration failed (%d)\n", err);
    sock_mnt = kern_mount(&sock_fs_type);
    if (IS_ERR(sock_mnt)) panic("sockfs: mount failed (%ld)\n", PTR_ERR(sock_mnt));
}

}  // namespace sockfs
