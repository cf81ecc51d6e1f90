// Unix-domain sockets: names and the socket table, binding and lookup,
// creation and release, the calls every kind shares, message control data
// (credentials, passed files), /proc/net/unix and the namespace's start.
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <net/net_namespace.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/file.h>
#include <ulvek/fs.h>
#include <ulvek/fs_struct.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mount.h>
#include <ulvek/namei.h>
#include <ulvek/pid.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <uapi/asm/ioctls.h>
#include <uapi/ulvek/fcntl.h>

#include "unix_internal.h"

// Implements what the three kinds of AF_UNIX socket share. A global hash table links sockets by
// abstract name, by inode or, while unnamed, by address; a socket enters it in unix_create1,
// changes chains when bound and leaves in unix_release_sock, and the table holds a reference
// meanwhile. unix_table_lock guards the chains, a per-socket state lock covers shutdown flags and
// peer lookups, and readlock keeps binds of one socket apart. A message carries its sender's ids
// and files in its control block from unix_scm_to_skb until they are received or unix_destruct_scm
// drops them.
hash_list_head unix_socket_table[UNIX_TABLE_SLOTS];
EXPORT_SYMBOL(unix_socket_table);
constinit DEFINE_SPINLOCK(unix_table_lock);
EXPORT_SYMBOL(unix_table_lock);

namespace {

// Counts sockets from creation to destructor, so one that is released but still referenced is
// included.
atomic_t unix_nr_socks = ATOMIC_INIT(0);
// Next number for an automatic name, kept within 20 bits; the first name tried is 00001.
unsigned ordernum = 1;  // guards: unix_table_lock

proto unix_proto = {
    .obj_size = sizeof(unix_sock),
    .name = "UNIX",
};

// Folds the checksum to 16 bits, mixes the high byte into the low one and masks: 0x1234 becomes
// 0x1234 ^ 0x12 = 0x1226, which is slot 0x26 if the table half has 256 slots.
unsigned unix_hash_fold(__wsum n) {
    unsigned hash = csum_fold(n);
    hash ^= hash >> 8;
    return hash & (UNIX_HASH_SIZE - 1);
}

// Unnamed sockets live in the slots from UNIX_HASH_SIZE up, spread by address, which keeps them
// off the chains that name and inode lookups walk.
hash_list_head* unix_sockets_unbound(void* addr) {
    auto a = reinterpret_cast<uintptr_t>(addr);
    uintptr_t x = a ^ (a >> 16);
    return &unix_socket_table[UNIX_HASH_SIZE + ((x ^ (x >> 8)) & (UNIX_HASH_SIZE - 1))];
}

// Unlinks the socket and drops the table's reference. A socket that is not linked is left alone,
// so a repeated call does nothing. The caller holds unix_table_lock.
void __unix_remove_socket(struct sock* sk) {
    if (!hlist_unhashed(&sk->sk_node)) {
        hlist_del_init(&sk->sk_node);
        // The caller holds a reference of its own: the table's is never the last.
        WARN_ON(atomic_read(&sk->sk_refcnt) == 1);
        __sock_put(sk);
    }
}

// Takes the reference that __unix_remove_socket gives back. The caller holds unix_table_lock and
// must have unlinked the socket first, as its one node can sit on a single chain.
void __unix_insert_socket(hash_list_head* list, struct sock* sk) {
    WARN_ON(!hlist_unhashed(&sk->sk_node));
    hlist_add_head(&sk->sk_node, list);
    sock_hold(sk);
}

// Compares length and raw bytes, since an abstract name may contain zeros. The type needs no test:
// equal names have equal hashes, so hash 0x40 leads to slot 0x41 for type 1 and 0x42 for type 2.
// The result carries no reference and holds good while the caller keeps unix_table_lock.
struct sock* __unix_find_socket_byname(net*, sockaddr_un* sunname, int len, int type, unsigned hash) {
    struct sock* s;
    hlist_for_each_entry(s, &unix_socket_table[hash ^ static_cast<unsigned>(type)], sk_node) {
        unix_name_rec* n = unix_sk(s)->bound_name;
        if (n && n->length == len && !memcmp(n->name, sunname, static_cast<size_t>(len))) return s;
    }
    return nullptr;
}

struct sock* unix_find_socket_byname(net* ns, sockaddr_un* sunname, int len, int type, unsigned hash) {
    spin_lock(&unix_table_lock);
    struct sock* s = __unix_find_socket_byname(ns, sunname, len, type, hash);
    // Taken before the lock is dropped, or the socket could be released and freed before the
    // caller uses it.
    if (s) sock_hold(s);
    spin_unlock(&unix_table_lock);
    return s;
}

// Looks a path-bound socket up by its file, so a hard link or another spelling of the path finds
// the same socket. Inode numbers repeat between file systems and abstract names share these
// chains, hence the comparison of inode pointers. The socket found is returned with a reference.
struct sock* unix_find_socket_byinode(inode* i) {
    spin_lock(&unix_table_lock);
    struct sock* found = nullptr;
    struct sock* s;
    hlist_for_each_entry(s, &unix_socket_table[i->i_ino & (UNIX_HASH_SIZE - 1)], sk_node) {
        dentry* d = unix_sk(s)->bound_path.dentry;
        if (d && d->d_inode == i) {
            sock_hold(s);
            found = s;
            break;
        }
    }
    spin_unlock(&unix_table_lock);
    return found;
}

void unix_release_name(unix_name_rec* n) {
    if (n && atomic_dec_and_test(&n->name_refs)) kfree(n);
}

// Runs when the last reference goes. By then the send memory must have been returned, and the
// socket must be out of the table and detached from its struct socket.
void unix_sock_destructor(struct sock* sk) {
    unix_sock* u = unix_sk(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    WARN_ON(atomic_read(&sk->sk_wmem_alloc));
    WARN_ON(!hlist_unhashed(&sk->sk_node));
    WARN_ON(sk->sk_socket);
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_info("unix: Attempt to release alive unix socket: %p\n", static_cast<void*>(sk));
        return;
    }
    unix_release_name(u->bound_name);
    atomic_dec(&unix_nr_socks);
    local_bh_disable();
    sock_prot_inuse_add(sk->sk_prot, -1);
    local_bh_enable();
}

}  // namespace

// Locks in address order, so two tasks locking the same pair from opposite ends cannot each hold
// one lock and wait for the other. A socket paired with itself is locked once, since taking a
// spinlock twice would hang.
void unix_state_double_lock(struct sock* a, struct sock* b) {
    if (a == b) {
        unix_state_lock(a);
        return;
    }
    if (a < b) {
        unix_state_lock(a);
        unix_state_lock(b);
    } else {
        unix_state_lock(b);
        unix_state_lock(a);
    }
}

void unix_state_double_unlock(struct sock* a, struct sock* b) {
    if (a == b) {
        unix_state_unlock(a);
        return;
    }
    unix_state_unlock(a);
    unix_state_unlock(b);
}

// Returns the peer with a reference that the caller must put, or null. Reading and holding under
// one state lock means code that changes the peer under that lock cannot drop it in between.
struct sock* unix_peer_get(struct sock* s) {
    unix_state_lock(s);
    struct sock* peer = unix_peer(s);
    if (peer) sock_hold(peer);
    unix_state_unlock(s);
    return peer;
}
EXPORT_SYMBOL(unix_peer_get);

// Tells whether sk may send to osk: yes if osk has no peer or is connected back to sk, no if it is
// connected to a third socket.
bool unix_may_send(struct sock* sk, struct sock* osk) { return unix_peer(osk) == nullptr || unix_peer(osk) == sk; }

// Strictly greater: with a backlog of 10, a queue of 10 still has room and one of 11 is full.
bool unix_recvq_full(const struct sock* sk) { return skb_queue_len(&sk->sk_receive_queue) > sk->sk_max_ack_backlog; }

// Checks an address and returns the length to use. For a path that is family, string and
// terminator: /tmp/s gives 2 + 6 + 1 = 9, even if a larger length was passed. A first path byte of
// zero means an abstract name, whose length stays as given because its zeros count. *hashp is set
// for abstract names only, as path sockets are found by inode.
int unix_mkname(sockaddr_un* sunaddr, int len, unsigned* hashp) {
    if (len <= static_cast<int>(sizeof(u16)) || len > static_cast<int>(sizeof(sockaddr_un))) return -EINVAL;
    if (!sunaddr || sunaddr->sun_family != AF_UNIX) return -EINVAL;
    if (sunaddr->sun_path[0]) {
        // The kernel copy is a 128-byte buffer: terminating it at the given
        // length stays inside it.
        reinterpret_cast<char*>(sunaddr)[len] = 0;
        return static_cast<int>(strlen(sunaddr->sun_path)) + 1 + static_cast<int>(sizeof(u16));
    }
    *hashp = unix_hash_fold(csum_partial(sunaddr, len, 0));
    return len;
}

// Makes an unnamed socket without a peer, or returns null. The count is raised before it is
// tested, so creators running at once cannot all pass under the limit; both failures lower it
// again at out, and after success the destructor does.
struct sock* unix_create1(net* ns, socket* sock) {
    if (static_cast<unsigned long>(atomic_inc_return(&unix_nr_socks)) > 2 * get_max_files()) goto out;
    {
        struct sock* sk = sk_alloc(ns, AF_UNIX, GFP_KERNEL, &unix_proto);
        if (!sk) goto out;
        sock_init_data(sock, sk);
        sk->sk_write_space = unix_write_space;
        sk->sk_max_ack_backlog = static_cast<u16>(ns->unx_sysctl_max_dgram_qlen);
        sk->sk_destruct = unix_sock_destructor;
        unix_sock* u = unix_sk(sk);
        u->bound_path.dentry = nullptr;
        u->bound_path.mnt = nullptr;
        spin_lock_init(&u->state_lock);
        atomic_set(&u->inflight_refs, 0);
        INIT_LIST_HEAD(&u->gc_link);
        mutex_init(&u->readlock);
        init_waitqueue_head(&u->peer_wq.wait);
        u->peer_wq.fasync_list = nullptr;
        // A wait entry with no task behind it: when it fires, unix_dgram_peer_wake_relay runs
        // instead of a sleeper being woken.
        init_waitqueue_entry(&u->peer_wake, nullptr);
        u->peer_wake.wake_fn = unix_dgram_peer_wake_relay;
        u->peer_wake_target = nullptr;
        // From here lookups and /proc/net/unix can reach the socket, so its fields are set up
        // before this point.
        spin_lock(&unix_table_lock);
        __unix_insert_socket(unix_sockets_unbound(sk), sk);
        spin_unlock(&unix_table_lock);
        local_bh_disable();
        sock_prot_inuse_add(sk->sk_prot, 1);
        local_bh_enable();
        return sk;
    }
out:
    atomic_dec(&unix_nr_socks);
    return nullptr;
}

// Takes a socket down and drops the caller's reference. embryo is 1 for a connection released out
// of a listener's queue before it was accepted; its peer then gets ECONNRESET even if no data was
// left unread.
void unix_release_sock(struct sock* sk, int embryo) {
    unix_sock* u = unix_sk(sk);
    // Unlinked first, so new lookups cannot find a socket that is being taken down.
    spin_lock(&unix_table_lock);
    __unix_remove_socket(sk);
    spin_unlock(&unix_table_lock);

    unix_state_lock(sk);
    sock_orphan(sk);
    sk->sk_shutdown = SHUTDOWN_MASK;
    // Moved to a local under the lock and put near the end, because path_put may sleep and a
    // spinlock is held here.
    path p = u->bound_path;
    u->bound_path.dentry = nullptr;
    u->bound_path.mnt = nullptr;
    // Remembered before the state becomes TCP_CLOSE: the queue loop below must know whether this
    // was a listener.
    u8 state = sk->sk_state;
    sk->sk_state = TCP_CLOSE;
    unix_state_unlock(sk);

    // Senders asleep in unix_wait_for_peer wake up here and can find the socket dead.
    wake_up_interruptible_all(&u->peer_wq.wait);

    struct sock* skpair = unix_peer(sk);
    if (skpair) {
        if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
            unix_state_lock(skpair);
            skpair->sk_shutdown = SHUTDOWN_MASK;
            // Data left unread here is lost to the peer that sent it, so the peer gets an error
            // and not just an end of file.
            if (!skb_queue_empty(&sk->sk_receive_queue) || embryo) skpair->sk_err = ECONNRESET;
            unix_state_unlock(skpair);
            skpair->sk_state_change(skpair);
            if (sock_flag(skpair, SOCK_FASYNC)) sock_wake_async(skpair->sk_socket, SOCK_WAKE_WAITD, POLL_HUP);
        }
        // Comes before sock_put, while the reference still keeps the peer and its wait queue in
        // existence.
        unix_dgram_peer_wake_disconnect(sk, skpair);
        sock_put(skpair);
        u->peer_sk = nullptr;
    }

    skbuff* skb;
    while ((skb = skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
        // A buffer in a listener's queue stands for a connection nobody accepted; its owner is a
        // full socket that has to be released too.
        if (state == TCP_LISTEN) unix_release_sock(skb->owner, 1);
        kfree_skb(skb);
    }
    if (p.dentry) path_put(&p);
    sock_put(sk);
    // Closing may leave sockets that are referenced only from messages in each other's queues.
    // Reference counts cannot free such a cycle, so the collector runs while passed files are in
    // flight.
    if (unix_tot_inflight) unix_gc();
}

int unix_release(socket* sock) {
    struct sock* sk = sock->sk;
    if (!sk) return 0;
    unix_release_sock(sk, 0);
    // With the pointer cleared, a second release returns 0 at the test above.
    sock->sk = nullptr;
    return 0;
}

// Gives an unnamed socket an abstract name of a zero byte and five hex digits. A socket that
// already has a name keeps it, and the call succeeds.
int unix_autobind(socket* sock) {
    struct sock* sk = sock->sk;
    unix_sock* u = unix_sk(sk);
    int err = mutex_lock_interruptible(&u->readlock);
    if (err) return err;
    err = 0;
    if (u->bound_name) goto out;
    {
        // The zeroed memory supplies the leading zero byte that makes the name abstract; the
        // digits are written after it.
        auto* n = static_cast<unix_name_rec*>(kzalloc(sizeof(unix_name_rec) + sizeof(u16) + 16, GFP_KERNEL));
        err = -ENOMEM;
        if (!n) goto out;
        auto* sun = reinterpret_cast<sockaddr_un*>(n->name);
        sun->sun_family = AF_UNIX;
        atomic_set(&n->name_refs, 1);
        // 0x100000 tries equal the number of five-digit hex values; after that the call fails with
        // -ENOSPC.
        for (unsigned retries = 0; retries < 0x100000; retries++) {
            spin_lock(&unix_table_lock);
            snprintf(sun->sun_path + 1, 6, "%05x", ordernum);
            // Two bytes of family, the leading zero and five digits. The terminator snprintf adds
            // is not part of the name.
            n->length = 8;
            n->slot = unix_hash_fold(csum_partial(sun, n->length, 0));
            ordernum = (ordernum + 1) & 0xFFFFF;
            // The test and the insertion share one hold of the table lock, so nobody can take the
            // name in between.
            if (!__unix_find_socket_byname(&init_net, sun, n->length, sock->type, n->slot)) {
                n->slot ^= static_cast<unsigned>(sk->sk_type);
                __unix_remove_socket(sk);
                u->bound_name = n;
                __unix_insert_socket(&unix_socket_table[n->slot], sk);
                spin_unlock(&unix_table_lock);
                err = 0;
                goto out;
            }
            spin_unlock(&unix_table_lock);
            cond_resched();
        }
        kfree(n);
        err = -ENOSPC;
    }
out:
    mutex_unlock(&u->readlock);
    return err;
}

// Binds a socket once; a further bind with a name gives -EINVAL. An address of just the family
// asks for an automatic name. A path is claimed by creating a socket file, an abstract name by
// finding no equal one in the table.
int unix_bind(socket* sock, sockaddr* uaddr, int addr_len) {
    struct sock* sk = sock->sk;
    unix_sock* u = unix_sk(sk);
    auto* sunaddr = reinterpret_cast<sockaddr_un*>(uaddr);
    if (addr_len < static_cast<int>(sizeof(u16)) || sunaddr->sun_family != AF_UNIX) return -EINVAL;
    if (addr_len == static_cast<int>(sizeof(u16))) return unix_autobind(sock);
    unsigned hash = 0;
    int len = unix_mkname(sunaddr, addr_len, &hash);
    if (len < 0) return len;
    int err = mutex_lock_interruptible(&u->readlock);
    if (err) return err;
    err = -EINVAL;
    if (u->bound_name) goto out;
    {
        // Allocated before the table lock is taken, as GFP_KERNEL may sleep.
        auto* n = static_cast<unix_name_rec*>(kmalloc(sizeof(unix_name_rec) + static_cast<size_t>(len), GFP_KERNEL));
        err = -ENOMEM;
        if (!n) goto out;
        memcpy(n->name, sunaddr, static_cast<size_t>(len));
        n->length = len;
        n->slot = hash ^ static_cast<unsigned>(sk->sk_type);
        atomic_set(&n->name_refs, 1);
        hash_list_head* list;
        if (sunaddr->sun_path[0]) {
            path p;
            // The file system decides whether a path is free: an existing file gives -EEXIST,
            // reported as -EADDRINUSE, even when no live socket is bound to it.
            dentry* d = kern_path_create(AT_FDCWD, sunaddr->sun_path, &p, 0);
            if (IS_ERR(d)) {
                err = static_cast<int>(PTR_ERR(d));
                if (err == -EEXIST) err = -EADDRINUSE;
                goto out_name;
            }
            u16 mode = static_cast<u16>(S_IFSOCK | (SOCK_INODE(sock)->i_mode & ~current_umask()));
            err = vfs_mknod(p.dentry->d_inode, d, mode, 0);
            path bound = {nullptr, nullptr};
            if (!err) {
                // These references are taken before done_path_create lets go of the lookup's own;
                // the socket keeps them until unix_release_sock.
                bound.mnt = mntget(p.mnt);
                bound.dentry = dget(d);
            }
            done_path_create(&p, d);
            if (err) {
                if (err == -EEXIST) err = -EADDRINUSE;
                goto out_name;
            }
            // Lies outside the range of name hashes. The chain for a path comes from the inode
            // number, which is where unix_find_socket_byinode looks.
            n->slot = UNIX_HASH_SIZE;
            hash = static_cast<unsigned>(bound.dentry->d_inode->i_ino) & (UNIX_HASH_SIZE - 1);
            spin_lock(&unix_table_lock);
            u->bound_path = bound;
            list = &unix_socket_table[hash];
        } else {
            spin_lock(&unix_table_lock);
            err = -EADDRINUSE;
            if (__unix_find_socket_byname(&init_net, sunaddr, len, sk->sk_type, hash)) {
                spin_unlock(&unix_table_lock);
                goto out_name;
            }
            list = &unix_socket_table[n->slot];
        }
        err = 0;
        // Leaving the unbound chain, setting the name and joining the new chain happen in one hold
        // of the lock, so a table walk meets the socket in one place.
        __unix_remove_socket(sk);
        u->bound_name = n;
        __unix_insert_socket(list, sk);
        spin_unlock(&unix_table_lock);
        goto out;
    out_name:
        kfree(n);
    }
out:
    mutex_unlock(&u->readlock);
    return err;
}

// Finds the socket an address names and returns it with a reference, or returns null with the
// reason in *error. A path needs write permission on the file; no bound socket gives -ECONNREFUSED
// and another type -EPROTOTYPE. An abstract name bound by another type sits in a different slot,
// so there the answer is -ECONNREFUSED.
struct sock* unix_find_other(net* ns, sockaddr_un* sunname, int len, int type, unsigned hash, int* error) {
    struct sock* u;
    int err;
    if (sunname->sun_path[0]) {
        path p;
        err = kern_path(sunname->sun_path, WALK_FOLLOW, &p);
        if (err) goto fail;
        inode* i = p.dentry->d_inode;
        err = inode_permission(i, PERM_WRITE);
        if (err) goto put_fail;
        err = -ECONNREFUSED;
        if (!S_ISSOCK(i->i_mode)) goto put_fail;
        u = unix_find_socket_byinode(i);
        if (!u) goto put_fail;
        if (u->sk_type == type) touch_atime(&p);
        path_put(&p);
        err = -EPROTOTYPE;
        if (u->sk_type != type) {
            sock_put(u);
            goto fail;
        }
        return u;
    put_fail:
        path_put(&p);
        goto fail;
    }
    err = -ECONNREFUSED;
    u = unix_find_socket_byname(ns, sunname, len, type, hash);
    if (u) {
        dentry* d = unix_sk(u)->bound_path.dentry;
        if (d) touch_atime(&unix_sk(u)->bound_path);
        return u;
    }
fail:
    *error = err;
    return nullptr;
}

// Both branches leave a reference on sk, so one sock_put at the end serves them. An unnamed socket
// reports a length of 2, the family alone.
int unix_getname(socket* sock, sockaddr* uaddr, int* uaddr_len, int peer) {
    struct sock* sk = sock->sk;
    auto* sunaddr = reinterpret_cast<sockaddr_un*>(uaddr);
    if (peer) {
        sk = unix_peer_get(sk);
        if (!sk) return -ENOTCONN;
    } else {
        sock_hold(sk);
    }
    unix_state_lock(sk);
    unix_name_rec* n = unix_sk(sk)->bound_name;
    if (!n) {
        sunaddr->sun_family = AF_UNIX;
        sunaddr->sun_path[0] = 0;
        *uaddr_len = sizeof(u16);
    } else {
        *uaddr_len = n->length;
        memcpy(sunaddr, n->name, static_cast<size_t>(n->length));
    }
    unix_state_unlock(sk);
    sock_put(sk);
    return 0;
}

// An unnamed sender leaves msg_namelen at 0. Otherwise msg_name must have room for the whole
// stored address.
void unix_copy_addr(msghdr* m, struct sock* sk) {
    unix_name_rec* n = unix_sk(sk)->bound_name;
    m->msg_namelen = 0;
    if (n) {
        m->msg_namelen = n->length;
        memcpy(m->msg_name, n->name, static_cast<size_t>(n->length));
    }
}

// Reports send memory still charged to the socket; sock_wfree returns it as buffers are freed.
long unix_outq_len(struct sock* sk) { return sk_wmem_alloc_get(sk); }
EXPORT_SYMBOL(unix_outq_len);

// Stream and seqpacket sockets add up the unread part of the whole queue: two buffers of 100
// bytes, 30 of them read, give 70 + 100 = 170. A datagram socket reports its first message alone.
// A listener queues connections and not data, so it gets -EINVAL.
long unix_inq_len(struct sock* sk) {
    if (sk->sk_state == TCP_LISTEN) return -EINVAL;
    long amount = 0;
    spin_lock(&sk->sk_receive_queue.lock);
    if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
        skbuff* skb;
        skb_queue_walk(&sk->sk_receive_queue, skb) amount += skb->len - UNIXCB(skb)->bytes_read;
    } else {
        skbuff* skb = skb_peek(&sk->sk_receive_queue);
        if (skb) amount = skb->len;
    }
    spin_unlock(&sk->sk_receive_queue.lock);
    return amount;
}
EXPORT_SYMBOL(unix_inq_len);

int unix_ioctl(socket* sock, unsigned cmd, unsigned long arg) {
    long amount;
    switch (cmd) {
    case TIOCOUTQ: amount = unix_outq_len(sock->sk); break;
    case FIONREAD:
        amount = unix_inq_len(sock->sk);
        if (amount < 0) return static_cast<int>(amount);
        break;
    default: return -ENOIOCTLCMD;
    }
    return put_user(static_cast<int>(amount), reinterpret_cast<int*>(arg));
}

// Adding 1 turns the modes 0, 1 and 2 into the masks 1, 2 and 3. The flags are only ever added to,
// and a connected peer gets the matching ones.
int unix_shutdown(socket* sock, int mode) {
    struct sock* sk = sock->sk;
    if (mode < SHUT_RD || mode > SHUT_RDWR) return -EINVAL;
    ++mode;  // bit 0 receive, bit 1 send
    unix_state_lock(sk);
    sk->sk_shutdown |= static_cast<u8>(mode);
    struct sock* other = unix_peer(sk);
    // Keeps the peer in existence after the state lock is dropped. The two locks are taken one
    // after the other, so no lock order is needed here.
    if (other) sock_hold(other);
    unix_state_unlock(sk);
    sk->sk_state_change(sk);
    if (other && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET)) {
        // Directions cross over: a side that stops sending (mask 2) leaves its peer with nothing
        // to receive (mask 1).
        int peer_mode = 0;
        if (mode & RCV_SHUTDOWN) peer_mode |= SEND_SHUTDOWN;
        if (mode & SEND_SHUTDOWN) peer_mode |= RCV_SHUTDOWN;
        unix_state_lock(other);
        other->sk_shutdown |= static_cast<u8>(peer_mode);
        unix_state_unlock(other);
        other->sk_state_change(other);
        if (sock_flag(other, SOCK_FASYNC)) {
            if (peer_mode == SHUTDOWN_MASK)
                sock_wake_async(other->sk_socket, SOCK_WAKE_WAITD, POLL_HUP);
            else if (peer_mode & RCV_SHUTDOWN)
                sock_wake_async(other->sk_socket, SOCK_WAKE_WAITD, POLL_IN);
        }
    }
    if (other) sock_put(other);
    return 0;
}

// Each end holds a reference on the other, which unix_release_sock gives back. Datagram pairs get
// the peer pointers and credentials; the other types also become established.
int unix_socketpair(socket* socka, socket* sockb) {
    struct sock* ska = socka->sk;
    struct sock* skb = sockb->sk;
    sock_hold(ska);
    sock_hold(skb);
    unix_sk(ska)->peer_sk = skb;
    unix_sk(skb)->peer_sk = ska;
    init_peercred(ska);
    init_peercred(skb);
    if (ska->sk_type != SOCK_DGRAM) {
        ska->sk_state = TCP_ESTABLISHED;
        skb->sk_state = TCP_ESTABLISHED;
        socka->state = SS_CONNECTED;
        sockb->state = SS_CONNECTED;
    }
    return 0;
}

int unix_set_peek_off(struct sock* sk, int val) {
    unix_sock* u = unix_sk(sk);
    if (mutex_lock_interruptible(&u->readlock)) return -EINTR;
    sk->sk_peek_off = val;
    mutex_unlock(&u->readlock);
    return 0;
}

// Credentials and passed files.

void init_peercred(struct sock* sk) {
    // Earlier values are put before new ones are stored, so recording again leaks no reference.
    put_pid(sk->sk_peer_pid);
    if (sk->sk_peer_cred) put_cred(sk->sk_peer_cred);
    sk->sk_peer_pid = get_pid(task_tgid(current));
    sk->sk_peer_cred = get_cred(current_cred());
}

// Copies what peersk recorded, not the current task's identity. The fresh references let the two
// sockets be freed in either order.
void copy_peercred(struct sock* sk, struct sock* peersk) {
    put_pid(sk->sk_peer_pid);
    if (sk->sk_peer_cred) put_cred(sk->sk_peer_cred);
    sk->sk_peer_pid = get_pid(peersk->sk_peer_pid);
    sk->sk_peer_cred = peersk->sk_peer_cred ? get_cred(peersk->sk_peer_cred) : nullptr;
}

// Puts the sender's ids and, if asked, the passed files into the buffer. Returns the nesting depth
// of passed sockets, 0 or more, or a negative error. On error release_fn is not yet set, so the
// pid reference is put by hand.
int unix_scm_to_skb(scm_data* scm, skbuff* skb, bool send_fds) {
    unix_msg_cb* cb = UNIXCB(skb);
    cb->sender_pid = get_pid(scm->scm_pid);
    cb->sender_uid = scm->creds.uid;
    cb->sender_gid = scm->creds.gid;
    cb->passed_files = nullptr;
    cb->bytes_read = 0;
    int max_level = 0;
    if (send_fds && scm->fp) {
        bool any_unix = false;
        for (int i = scm->fp->count - 1; i >= 0; i--) {
            struct sock* sk = unix_get_socket(scm->fp->fp[i]);
            if (sk) {
                any_unix = true;
                max_level = max(max_level, static_cast<int>(unix_sk(sk)->pass_depth));
            }
        }
        // A passed socket may hold messages that pass further sockets; the limit bounds how deep
        // such a chain can grow.
        if (unlikely(max_level > UNIX_MAX_PASS_DEPTH)) {
            put_pid(cb->sender_pid);
            cb->sender_pid = nullptr;
            return -ETOOMANYREFS;
        }
        // The buffer gets a file list of its own, so it does not depend on how long the caller
        // keeps scm.
        cb->passed_files = scm_fp_dup(scm->fp);
        if (!cb->passed_files) {
            put_pid(cb->sender_pid);
            cb->sender_pid = nullptr;
            return -ENOMEM;
        }
        // Files are counted as in flight after the last step that can fail, so no error path has
        // to undo the count.
        if (any_unix)
            for (int i = cb->passed_files->count - 1; i >= 0; i--) unix_inflight(cb->passed_files->fp[i]);
    }
    skb->release_fn = unix_destruct_scm;
    return max_level;
}

// Adds the current task's ids if the message has none and either end asked for them. A receiver
// without a struct socket counts as asking, since there are no flags to look at yet.
void maybe_add_creds(skbuff* skb, const socket* sock, const struct sock* other) {
    unix_msg_cb* cb = UNIXCB(skb);
    if (cb->sender_pid) return;
    if (test_bit(SOCK_PASSCRED, &sock->flags) || !other->sk_socket ||
        test_bit(SOCK_PASSCRED, &other->sk_socket->flags)) {
        cb->sender_pid = get_pid(task_tgid(current));
        cb->sender_uid = current_uid();
        cb->sender_gid = current_cred()->gid;
    }
}

// Release hook of a buffer. Files leave the in-flight count before scm_destroy drops their
// references, so the collector's count does not cover files already let go.
void unix_destruct_scm(skbuff* skb) {
    unix_msg_cb* cb = UNIXCB(skb);
    scm_data scm = {};
    scm.scm_pid = cb->sender_pid;
    cb->sender_pid = nullptr;
    scm.fp = cb->passed_files;
    cb->passed_files = nullptr;
    if (scm.fp)
        for (int i = scm.fp->count - 1; i >= 0; i--) unix_notinflight(scm.fp->fp[i]);
    scm_destroy(&scm);
    sock_wfree(skb);
}

void unix_take_fds(scm_data* scm, skbuff* skb) {
    unix_msg_cb* cb = UNIXCB(skb);
    scm->fp = cb->passed_files;
    // Ownership moves to scm; with the pointer cleared, unix_destruct_scm does not release the
    // files a second time.
    cb->passed_files = nullptr;
    if (scm->fp)
        for (int i = scm->fp->count - 1; i >= 0; i--) unix_notinflight(scm->fp->fp[i]);
}

// A peeked message stays queued, so the buffer keeps its list and its files stay in flight, unlike
// in unix_take_fds.
void unix_peek_fds_into(scm_data* scm, skbuff* skb) { scm->fp = unix_peek_fds(UNIXCB(skb)->passed_files); }

void unix_recv_control(socket* sock, msghdr* m, scm_data* scm, bool creds_taken) {
    bool passcred = test_bit(SOCK_PASSCRED, &sock->flags);
    if (!m->msg_control) {
        // The reader gave no room for control data: whatever was passed is dropped, and the flag
        // says so.
        if (passcred || scm->fp) m->msg_flags |= MSG_CTRUNC;
        scm_destroy(scm);
        return;
    }
    if (passcred) {
        ucred uc = {creds_taken ? pid_vnr(scm->scm_pid) : 0, scm->creds.uid, scm->creds.gid};
        if (!creds_taken) uc.uid = uc.gid = static_cast<u32>(-1);
        // Ids never recorded show as the overflow ids.
        uc.uid = shown_id(uc.uid);
        uc.gid = shown_gid(uc.gid);
        put_cmsg(m, SOL_SOCKET, SCM_CREDENTIALS, sizeof(uc), &uc);
    }
    if (scm->fp) scm_detach_fds(m, scm);
    scm_destroy(scm);
}

// Entered with other's state lock held and left with it released. Queueing before the test and the
// unlock means that a wake-up arriving before the sleep is not lost. No sleep happens if the
// receiver is dead, has stopped receiving or has room again.
long unix_wait_for_peer(struct sock* other, long timeo) {
    unix_sock* u = unix_sk(other);
    DEFINE_WAIT(wait);
    prepare_to_wait_exclusive(&u->peer_wq.wait, &wait, TASK_INTERRUPTIBLE);
    bool sched = !sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown & RCV_SHUTDOWN) && unix_recvq_full(other);
    unix_state_unlock(other);
    if (sched) timeo = schedule_timeout(timeo);
    finish_wait(&u->peer_wq.wait, &wait);
    return timeo;
}

// Wakes writers once the socket counts as writable again. The RCU section keeps the wait queue
// from being freed during the wake-up.
void unix_write_space(struct sock* sk) {
    rcu_read_lock();
    if (unix_writable(sk)) {
        socket_wq* wq = rcu_dereference(sk->sk_wq);
        if (wq_has_sleeper(wq))
            __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, 1,
                               reinterpret_cast<void*>(static_cast<uintptr_t>(POLLOUT | POLLWRNORM | POLLWRBAND)));
        if (sock_flag(sk, SOCK_FASYNC)) sock_wake_async(sk->sk_socket, SOCK_WAKE_SPACE, POLL_OUT);
    }
    rcu_read_unlock();
}

namespace {

// Calls the family does not support point to the sock_no_ functions. Release, bind, naming, ioctl
// and shutdown are the same in the three tables.
const socket_ops unix_stream_ops = {
    .family = AF_UNIX,
    .owner = nullptr,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_stream_sendmsg,
    .recvmsg = unix_stream_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = unix_set_peek_off,
};

const socket_ops unix_dgram_ops = {
    .family = AF_UNIX,
    .owner = nullptr,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_dgram_connect,
    .socketpair = unix_socketpair,
    .accept = sock_no_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .listen = sock_no_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_dgram_sendmsg,
    .recvmsg = unix_dgram_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = unix_set_peek_off,
};

// Connects, listens and accepts like a stream, but polls like a datagram socket and has its own
// send and receive calls.
const socket_ops unix_seqpacket_ops = {
    .family = AF_UNIX,
    .owner = nullptr,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_seqpacket_sendmsg,
    .recvmsg = unix_seqpacket_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = unix_set_peek_off,
};

// Accepts protocol 0 or AF_UNIX. SOCK_RAW is rewritten to SOCK_DGRAM before the sock is made, so
// later type checks need not know it. Reaching the socket limit also shows as -ENOMEM.
int unix_create(net* ns, socket* sock, int protocol, int) {
    if (protocol && protocol != AF_UNIX) return -EPROTONOSUPPORT;
    sock->state = SS_UNCONNECTED;
    switch (sock->type) {
    case SOCK_STREAM: sock->ops = &unix_stream_ops; break;
    case SOCK_RAW: sock->type = SOCK_DGRAM; [[fallthrough]];
    case SOCK_DGRAM: sock->ops = &unix_dgram_ops; break;
    case SOCK_SEQPACKET: sock->ops = &unix_seqpacket_ops; break;
    default: return -ESOCKTNOSUPPORT;
    }
    return unix_create1(ns, sock) ? 0 : -ENOMEM;
}

const family_ops unix_family_ops = {
    .family = AF_UNIX,
    .create = unix_create,
    .owner = nullptr,
};

// /proc/net/unix: the table lock is held from start to stop.

constexpr unsigned BUCKET_SHIFT = 22;
// A non-null value that is no socket's address; it stands for the header line at position 0.
void* const SEQ_START_TOKEN = reinterpret_cast<void*>(1);

// A position holds the slot from bit 22 up and a count from 1 below it: (3 << 22) | 2 = 12582914
// means the second socket in slot 3.
struct sock* unix_from_bucket(loff_t* pos) {
    unsigned long bucket = static_cast<unsigned long>(*pos >> BUCKET_SHIFT);
    unsigned long offset = static_cast<unsigned long>(*pos & ((1 << BUCKET_SHIFT) - 1));
    unsigned long count = 0;
    struct sock* sk;
    hlist_for_each_entry(sk, &unix_socket_table[bucket], sk_node) {
        if (++count == offset) return sk;
    }
    return nullptr;
}

// First place in the following slot: from position 5, in slot 0, it gives 4194305.
loff_t next_bucket(loff_t pos) { return (((pos >> BUCKET_SHIFT) + 1) << BUCKET_SHIFT) | 1; }

// The socket after sk (or at *pos when there is none), moving *pos along.
struct sock* unix_next_socket(struct sock* sk, loff_t* pos) {
    if (sk) {
        // unix_seq_next has already advanced *pos by one, so it fits the next socket on the same
        // chain.
        struct sock* next = hlist_entry_safe(sk->sk_node.next, sock, sk_node);
        if (next) return next;
        *pos = next_bucket(*pos);
    }
    while ((*pos >> BUCKET_SHIFT) < UNIX_TABLE_SLOTS) {
        sk = unix_from_bucket(pos);
        if (sk) return sk;
        *pos = next_bucket(*pos);
    }
    return nullptr;
}

// Takes the lock even when it returns null, because unix_seq_stop unlocks without a test. A later
// read finds its place by counting again, so sockets added or removed between reads can shift it.
void* unix_seq_start(seq_file*, loff_t* pos) {
    spin_lock(&unix_table_lock);
    if (!*pos) return SEQ_START_TOKEN;
    if ((*pos >> BUCKET_SHIFT) >= UNIX_TABLE_SLOTS) return nullptr;
    return unix_next_socket(nullptr, pos);
}

void* unix_seq_next(seq_file*, void* v, loff_t* pos) {
    ++*pos;
    return unix_next_socket(v == SEQ_START_TOKEN ? nullptr : static_cast<struct sock*>(v), pos);
}

void unix_seq_stop(seq_file*, void*) { spin_unlock(&unix_table_lock); }

// Runs with unix_table_lock held and takes the state lock inside it; code needing both must keep
// that order.
int unix_seq_show(seq_file* seq, void* v) {
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
        return 0;
    }
    struct sock* s = static_cast<struct sock*>(v);
    unix_sock* u = unix_sk(s);
    unix_state_lock(s);
    // A sock without a struct socket is shown as connecting if established, as when it awaits
    // accept, and as disconnecting otherwise.
    int st = s->sk_socket ? (s->sk_state == TCP_ESTABLISHED ? SS_CONNECTED : SS_UNCONNECTED)
                          : (s->sk_state == TCP_ESTABLISHED ? SS_CONNECTING : SS_DISCONNECTING);
    seq_printf(seq, "%pK: %08X %08X %08X %04X %02X %5lu", static_cast<void*>(s), atomic_read(&s->sk_refcnt), 0,
               s->sk_state == TCP_LISTEN ? 0x10000 : 0, s->sk_type, st,
               s->sk_socket ? SOCK_INODE(s->sk_socket)->i_ino : 0ul);
    if (u->bound_name) {
        unix_name_rec* n = u->bound_name;
        seq_putc(seq, ' ');
        int i = 0;
        // Bytes after the family. An abstract name prints @ for its leading zero; a path leaves
        // out its terminator, so /tmp/s with length 9 has 7 bytes here and prints 6.
        int len = n->length - static_cast<int>(sizeof(u16));
        const char* p = n->name + sizeof(u16);
        if (!p[0]) {
            seq_putc(seq, '@');
            i++;
        } else {
            len--;
        }
        for (; i < len; i++) seq_putc(seq, p[i]);
    }
    unix_state_unlock(s);
    seq_putc(seq, '\n');
    return 0;
}

const seq_operations unix_seq_ops = {
    .start = unix_seq_start,
    .stop = unix_seq_stop,
    .next = unix_seq_next,
    .show = unix_seq_show,
};

int unix_seq_open(inode* i, file* f) { return seq_open_net(i, f, &unix_seq_ops, 0); }

const file_operations unix_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = unix_seq_open,
    .release = seq_release_net,
};

int unix_net_init(net* ns) {
    // Default queue limit, copied by unix_create1 into each new socket; a later change does not
    // reach sockets that already exist.
    ns->unx_sysctl_max_dgram_qlen = 10;
    if (unix_sysctl_register(ns)) return -ENOMEM;
    if (!proc_create("unix", 0, ns->proc_net, &unix_seq_fops)) {
        unix_sysctl_unregister(ns);
        return -ENOMEM;
    }
    return 0;
}

void unix_net_exit(net* ns) {
    unix_sysctl_unregister(ns);
    remove_proc_entry("unix", ns->proc_net);
}

pernet_operations unix_net_ops = {
    .list = LIST_HEAD_INIT(unix_net_ops.list),
    .init = unix_net_init,
    .exit = unix_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

int af_unix_init() {
    // Comes before sock_register, because sockets can be created, and need unix_proto, as soon as
    // the family is known.
    if (int rc = proto_register(&unix_proto, 1)) {
        pr_crit("unix: %s: Cannot create unix_sock SLAB cache!\n", "af_unix_init");
        return rc;
    }
    if (int rc = sock_register(&unix_family_ops)) return rc;
    return register_pernet_subsys(&unix_net_ops);
}

}  // namespace

// The family is built in, so nothing calls this today; it takes down what
// the start-up set up.
void af_unix_exit() {
    // Goes first so that no new socket is created while the rest is taken down.
    sock_unregister(AF_UNIX);
    proto_unregister(&unix_proto);
    unregister_pernet_subsys(&unix_net_ops);
}

fs_initcall(af_unix_init);
