// Protocol sockets: allocation and defaults, references and destruction,
// the owner lock with its backlog, the common receive entry points, the
// default wake-up callbacks and the stub operations of families that lack
// one.
#include <asm/uaccess.h>
#include <net/dst.h>
#include <net/inet_sock.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in6.h>
#include <net/sock.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/fasync.h>
#include <ulvek/fs.h>
#include <ulvek/kernel.h>
#include <ulvek/pid.h>
#include <ulvek/poll.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/mm.h>
#include <ulvek/module.h>
#include <ulvek/netdevice.h>
#include <ulvek/bug.h>
#include <ulvek/xfrm.h>

#include "dev_internal.h"
#include "sock_internal.h"

void sk_prot_clear_portaddr_nulls(struct sock* sk, int size) {
    // Lock-free walkers of both UDP chains may still follow the first word
    // of either link of a recycled object.
    auto* keep_node = sk->sk_node.next;
    auto* keep_portaddr = sk->sk_bind_node.next;
    memset(sk, 0, static_cast<size_t>(size));
    sk->sk_node.next = keep_node;
    sk->sk_bind_node.next = keep_portaddr;
}

namespace {

void sk_prot_free(proto* prot, struct sock* sk) {
    if (prot->slab)
        kmem_cache_free(prot->slab, sk);
    else
        kfree(sk);
}

}  // namespace

struct sock* sk_alloc(net*, int family, gfp_t priority, proto* prot) {
    struct sock* sk;
    if (prot->slab) {
        sk = static_cast<struct sock*>(kmem_cache_alloc(prot->slab, priority & ~__GFP_ZERO));
        if (sk) {
            if (prot->clear_sk) {
                prot->clear_sk(sk, static_cast<int>(prot->obj_size));
            } else {
                // Lock-free walkers of the lookup hash may still follow the
                // first word of a recycled object's link.
                auto* keep = sk->sk_node.next;
                memset(sk, 0, prot->obj_size);
                sk->sk_node.next = keep;
            }
        }
    } else {
        sk = static_cast<struct sock*>(kzalloc(prot->obj_size, priority));
    }
    if (!sk) return nullptr;
    // The protocol's code and cache must outlive every sock made from them.
    if (!try_module_get(static_cast<module*>(prot->owner))) {
        sk_prot_free(prot, sk);
        return nullptr;
    }
    sk->sk_cookie = 0;
    sk->sk_tx_queue_mapping = -1;
    sk->sk_family = static_cast<u16>(family);
    sk->sk_prot = sk->sk_prot_creator = prot;
    spin_lock_init(&sk->sk_lock.slock);
    sk->sk_lock.owned = 0;
    init_waitqueue_head(&sk->sk_lock.wq);
    atomic_set(&sk->sk_wmem_alloc, 1);
    return sk;
}

namespace {

void __sk_free(struct sock* sk) {
    if (sk->sk_destruct) sk->sk_destruct(sk);
    if (sk->sk_frag.frag_page) {
        put_page(sk->sk_frag.frag_page);
        sk->sk_frag.frag_page = nullptr;
    }
    if (sk->sk_policy[0] || sk->sk_policy[1]) xfrm_sk_free_policy(sk);
    sk_filter_release_on_free(sk);
    sock_disable_timestamp(sk, SK_FLAGS_TIMESTAMP);
    if (sk->sk_peer_cred) put_cred(sk->sk_peer_cred);
    put_pid(sk->sk_peer_pid);
    proto* prot = sk->sk_prot_creator;
    sk_prot_free(prot, sk);
    module_put(static_cast<module*>(prot->owner));
}

void sock_def_destruct(struct sock* sk) { kfree(sk->sk_protinfo); }

}  // namespace

void sk_free(struct sock* sk) {
    // Buffers in flight hold send charge; the last of them frees the sock.
    if (atomic_dec_and_test(&sk->sk_wmem_alloc)) __sk_free(sk);
}

void sock_init_data(socket* sock, struct sock* sk) {
    skb_queue_head_init(&sk->sk_receive_queue);
    skb_queue_head_init(&sk->sk_write_queue);
    skb_queue_head_init(&sk->sk_error_queue);
    sk->sk_send_head = nullptr;
    init_timer(&sk->sk_timer);
    sk->sk_allocation = GFP_KERNEL;
    sk->sk_rcvbuf = sysctl_rmem_default;
    sk->sk_sndbuf = sysctl_wmem_default;
    sk->sk_state = TCP_CLOSE;
    sk->sk_tx_queue_mapping = -1;
    sk->sk_socket = sock;
    sock_set_flag(sk, SOCK_ZAPPED);
    if (sock) {
        sk->sk_type = static_cast<u16>(sock->type);
        sk->sk_wq = sock->wq;
        sock->sk = sk;
    } else {
        sk->sk_wq = nullptr;
    }
    spin_lock_init(&sk->sk_dst_lock);
    rwlock_init(&sk->sk_callback_lock);
    sk->sk_state_change = sock_def_wakeup;
    sk->sk_data_ready = sock_def_readable;
    sk->sk_write_space = sock_def_write_space;
    sk->sk_error_report = sock_def_error_report;
    sk->sk_destruct = sock_def_destruct;
    sk->sk_frag.frag_page = nullptr;
    sk->sk_frag.offset = 0;
    sk->sk_peek_off = -1;
    sk->sk_peer_pid = nullptr;
    sk->sk_peer_cred = nullptr;
    sk->sk_write_pending = 0;
    sk->sk_rcvlowat = 1;
    sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
    sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT;
    sk->sk_stamp = -static_cast<ktime_t>(NSEC_PER_SEC);
    sk->sk_napi_id = 0;
    sk->sk_ll_usec = sysctl_net_busy_read;
    sk->sk_max_pacing_rate = ~0u;
    sk->sk_pacing_rate = ~0u;
    // Lock-free lookups must never see a half-made sock with a count.
    smp_wmb();
    atomic_set(&sk->sk_refcnt, 1);
    atomic_set(&sk->sk_drops, 0);
}

void sock_orphan(struct sock* sk) {
    write_lock_bh(&sk->sk_callback_lock);
    sock_set_flag(sk, SOCK_DEAD);
    sk->sk_tx_queue_mapping = -1;
    sk->sk_socket = nullptr;
    sk->sk_wq = nullptr;
    write_unlock_bh(&sk->sk_callback_lock);
}

void sock_graft(struct sock* sk, socket* parent) {
    write_lock_bh(&sk->sk_callback_lock);
    sk->sk_wq = parent->wq;
    parent->sk = sk;
    sk->sk_socket = parent;
    write_unlock_bh(&sk->sk_callback_lock);
}

void sk_common_release(struct sock* sk) {
    if (sk->sk_prot->destroy) sk->sk_prot->destroy(sk);
    if (sk->sk_prot->unhash) sk->sk_prot->unhash(sk);
    sock_orphan(sk);
    sock_put(sk);
}

// A kernel socket is released through its socket; the sock may outlive
// the call while packets it sent still hold it.
void sk_release_kernel(struct sock* sk) {
    if (!sk || !sk->sk_socket) return;
    sock_hold(sk);
    sock_release(sk->sk_socket);
    sock_put(sk);
}

// The owner lock.

void lock_sock_nested(struct sock* sk, int) {
    spin_lock_bh(&sk->sk_lock.slock);
    while (sk->sk_lock.owned) {
        DEFINE_WAIT(wait);
        wait.flags = WQ_FLAG_EXCLUSIVE;
        for (;;) {
            prepare_to_wait_exclusive(&sk->sk_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
            spin_unlock_bh(&sk->sk_lock.slock);
            schedule();
            spin_lock_bh(&sk->sk_lock.slock);
            if (!sk->sk_lock.owned) break;
        }
        finish_wait(&sk->sk_lock.wq, &wait);
    }
    sk->sk_lock.owned = 1;
    spin_unlock_bh(&sk->sk_lock.slock);
}

namespace {

// Runs the packets that arrived while the socket was owned; the spin lock
// is held on entry and exit. The length is reset only at the end, so a
// producer that keeps adding is held back by the limit.
// Soft interrupts stay off while the packets run: the receive handlers
// take other sockets' spin locks (a listener's packet locks its child) as
// they do in soft-interrupt context, and a soft interrupt on this CPU
// wanting the same lock would spin for ever. They may run only between
// packets, where no such lock is held.
void __release_sock(struct sock* sk) {
    skbuff* skb;
    while ((skb = sk->sk_backlog_head) != nullptr) {
        sk->sk_backlog_head = sk->sk_backlog_tail = nullptr;
        spin_unlock(&sk->sk_lock.slock);
        do {
            skbuff* next = skb->q_next;
            skb->q_next = nullptr;
            sk->sk_backlog_rcv(sk, skb);
            __cond_resched_softirq();
            skb = next;
        } while (skb);
        spin_lock(&sk->sk_lock.slock);
    }
    sk->sk_backlog_len = 0;
}

}  // namespace

void release_sock(struct sock* sk) {
    spin_lock_bh(&sk->sk_lock.slock);
    if (sk->sk_backlog_tail) __release_sock(sk);
    if (sk->sk_prot->release_cb) sk->sk_prot->release_cb(sk);
    sk->sk_lock.owned = 0;
    if (waitqueue_active(&sk->sk_lock.wq)) wake_up(&sk->sk_lock.wq);
    spin_unlock_bh(&sk->sk_lock.slock);
}

bool lock_sock_fast(struct sock* sk) {
    spin_lock_bh(&sk->sk_lock.slock);
    if (!sk->sk_lock.owned) return false;  // spin lock held, softirqs off
    spin_unlock_bh(&sk->sk_lock.slock);
    lock_sock(sk);
    return true;
}

void unlock_sock_fast(struct sock* sk, bool slow) {
    if (slow)
        release_sock(sk);
    else
        spin_unlock_bh(&sk->sk_lock.slock);
}

int sk_backlog_add(struct sock* sk, skbuff* skb) {
    if (static_cast<unsigned>(sk->sk_backlog_len + atomic_read(&sk->sk_rmem_alloc)) >
        static_cast<unsigned>(sk->sk_rcvbuf))
        return -ENOBUFS;
    if (!sk->sk_backlog_tail)
        sk->sk_backlog_head = skb;
    else
        sk->sk_backlog_tail->q_next = skb;
    sk->sk_backlog_tail = skb;
    skb->q_next = nullptr;
    // Processed when the owner lets go, past the receive path's RCU section.
    skb_dst_force(skb);
    sk->sk_backlog_len += static_cast<int>(skb->mem_charge);
    return 0;
}

int sk_receive_skb(struct sock* sk, skbuff* skb, int) {
    if (sk_filter(sk, skb)) goto discard;
    skb->dev = nullptr;
    if (atomic_read(&sk->sk_rmem_alloc) + sk->sk_backlog_len > sk->sk_rcvbuf) {
        atomic_inc(&sk->sk_drops);
        goto discard;
    }
    spin_lock(&sk->sk_lock.slock);
    if (!sk->sk_lock.owned) {
        sk->sk_backlog_rcv(sk, skb);
    } else if (sk_backlog_add(sk, skb)) {
        spin_unlock(&sk->sk_lock.slock);
        atomic_inc(&sk->sk_drops);
        goto discard;
    }
    spin_unlock(&sk->sk_lock.slock);
    sock_put(sk);
    return 0;
discard:
    kfree_skb(skb);
    sock_put(sk);
    return 0;
}

int sock_queue_rcv_skb(struct sock* sk, skbuff* skb) {
    if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf) {
        atomic_inc(&sk->sk_drops);
        return -ENOMEM;
    }
    if (int err = sk_filter(sk, skb)) return err;
    if (sk_has_account(sk) && sk->sk_forward_alloc < static_cast<int>(skb->mem_charge) &&
        !__sk_mem_schedule(sk, static_cast<int>(skb->mem_charge), SK_MEM_RECV) && !skb->reserve_mem) {
        atomic_inc(&sk->sk_drops);
        return -ENOBUFS;
    }
    skb->dev = nullptr;
    skb_set_owner_r(skb, sk);
    unsigned long flags;
    spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
    skb->drops_seen = static_cast<u32>(atomic_read(&sk->sk_drops));
    __skb_queue_tail(&sk->sk_receive_queue, skb);
    spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
    if (!sock_flag(sk, SOCK_DEAD)) sk->sk_data_ready(sk);
    return 0;
}

int sk_wait_data(struct sock* sk, long* timeo) {
    DEFINE_WAIT(wait);
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    set_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
    release_sock(sk);
    if (skb_queue_empty(&sk->sk_receive_queue) && *timeo && !signal_pending(current))
        *timeo = schedule_timeout(*timeo);
    lock_sock(sk);
    int rc = !skb_queue_empty(&sk->sk_receive_queue);
    clear_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
    finish_wait(sk_sleep(sk), &wait);
    return rc;
}

// Default callbacks: each wakes only when someone waits.

void sock_def_wakeup(struct sock* sk) {
    rcu_read_lock();
    socket_wq* wq = rcu_dereference(sk->sk_wq);
    if (wq_has_sleeper(wq)) wake_up_interruptible_all(&wq->wait);
    rcu_read_unlock();
}

void sock_def_readable(struct sock* sk) {
    rcu_read_lock();
    socket_wq* wq = rcu_dereference(sk->sk_wq);
    if (wq_has_sleeper(wq))
        __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, 1,
                           reinterpret_cast<void*>(static_cast<uintptr_t>(POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND)));
    if (sock_flag(sk, SOCK_FASYNC)) sock_wake_async(sk->sk_socket, SOCK_WAKE_WAITD, POLL_IN);
    rcu_read_unlock();
}

void sock_def_write_space(struct sock* sk) {
    rcu_read_lock();
    if ((atomic_read(&sk->sk_wmem_alloc) << 1) <= sk->sk_sndbuf) {
        socket_wq* wq = rcu_dereference(sk->sk_wq);
        if (wq_has_sleeper(wq))
            __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, 1,
                               reinterpret_cast<void*>(static_cast<uintptr_t>(POLLOUT | POLLWRNORM | POLLWRBAND)));
        if (sock_writeable(sk) && sock_flag(sk, SOCK_FASYNC))
            sock_wake_async(sk->sk_socket, SOCK_WAKE_SPACE, POLL_OUT);
    }
    rcu_read_unlock();
}

void sock_def_error_report(struct sock* sk) {
    rcu_read_lock();
    socket_wq* wq = rcu_dereference(sk->sk_wq);
    if (wq_has_sleeper(wq)) __wake_up(&wq->wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void*>(POLLERR));
    if (sock_flag(sk, SOCK_FASYNC)) sock_wake_async(sk->sk_socket, SOCK_WAKE_IO, POLL_ERR);
    rcu_read_unlock();
}

// The owner hears of urgent data even without asynchronous notification;
// asynchronous waiters hear of it too.
void sk_send_sigurg(struct sock* sk) {
    if (sk->sk_socket && sk->sk_socket->file && send_sigurg(&sk->sk_socket->file->f_owner) &&
        sock_flag(sk, SOCK_FASYNC))
        sock_wake_async(sk->sk_socket, SOCK_WAKE_URG, POLL_PRI);
}

// Whether multicast this socket sends is looped back to this host: never
// from inside a nested transmit (a tunnel's inner send would come back in
// on the outer device), else the family's own option.
bool sk_mc_loop(struct sock* sk) {
    if (this_cpu(xmit_recursion)) return false;
    if (!sk) return true;
    switch (sk->sk_family) {
    case AF_INET: return inet_sk(sk)->mc_loop;
    case AF_INET6: return true;  // IPv6 sockets have no loop option here: its default, on
    }
    WARN_ON_ONCE(1);
    return true;
}

void sk_reset_timer(struct sock* sk, timer_list* timer, unsigned long expires) {
    if (!mod_timer(timer, expires)) sock_hold(sk);
}

void sk_stop_timer(struct sock* sk, timer_list* timer) {
    if (del_timer(timer)) __sock_put(sk);
}

unsigned long sock_i_ino(struct sock* sk) {
    read_lock_bh(&sk->sk_callback_lock);
    unsigned long ino = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_ino : 0;
    read_unlock_bh(&sk->sk_callback_lock);
    return ino;
}

u32 sock_i_uid(struct sock* sk) {
    read_lock_bh(&sk->sk_callback_lock);
    u32 uid = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_uid : 0;
    read_unlock_bh(&sk->sk_callback_lock);
    return uid;
}

// Stubs for the slots a family does not support.

int sock_no_bind(socket*, sockaddr*, int) { return -EOPNOTSUPP; }
int sock_no_connect(socket*, sockaddr*, int, int) { return -EOPNOTSUPP; }
int sock_no_socketpair(socket*, socket*) { return -EOPNOTSUPP; }
int sock_no_accept(socket*, socket*, int) { return -EOPNOTSUPP; }
int sock_no_getname(socket*, sockaddr*, int*, int) { return -EOPNOTSUPP; }
unsigned sock_no_poll(file*, socket*, poll_wait_table*) { return 0; }
int sock_no_ioctl(socket*, unsigned, unsigned long) { return -EOPNOTSUPP; }
int sock_no_listen(socket*, int) { return -EOPNOTSUPP; }
int sock_no_shutdown(socket*, int) { return -EOPNOTSUPP; }
int sock_no_setsockopt(socket*, int, int, char*, unsigned) { return -EOPNOTSUPP; }
int sock_no_getsockopt(socket*, int, int, char*, int*) { return -EOPNOTSUPP; }
int sock_no_sendmsg(kiocb*, socket*, msghdr*, size_t) { return -EOPNOTSUPP; }
int sock_no_recvmsg(kiocb*, socket*, msghdr*, size_t, int) { return -EOPNOTSUPP; }
int sock_no_mmap(file*, socket*, void*) { return -ENODEV; }

ssize_t sock_no_sendpage(socket* sock, page* pg, int offset, size_t size, int flags) {
    msghdr m = {};
    m.msg_flags = static_cast<unsigned>(flags);
    // No high memory on this machine: every page has a kernel address.
    kvec iov = {static_cast<char*>(page_address(pg)) + offset, static_cast<u32>(size)};
    return kernel_sendmsg(sock, &m, &iov, 1, size);
}

int sock_common_setsockopt(socket* sock, int level, int optname, char* optval, unsigned optlen) {
    return sock->sk->sk_prot->setsockopt(sock->sk, level, optname, optval, optlen);
}

int sock_common_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen) {
    return sock->sk->sk_prot->getsockopt(sock->sk, level, optname, optval, optlen);
}

int sock_common_recvmsg(kiocb* iocb, socket* sock, msghdr* m, size_t len, int flags) {
    struct sock* sk = sock->sk;
    int addr_len = 0;
    int err = sk->sk_prot->recvmsg(iocb, sk, m, len, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
    if (err >= 0) m->msg_namelen = addr_len;
    return err;
}

dst* __sk_dst_check(struct sock* sk, u32 cookie) {
    auto* d = static_cast<dst*>(sk->sk_dst_cache);
    if (d && d->obsolete && !d->ops->check(d, cookie)) {
        sk->sk_tx_queue_mapping = -1;
        sk->sk_dst_cache = nullptr;
        dst_release(d);
        return nullptr;
    }
    return d;
}

dst* sk_dst_check(struct sock* sk, u32 cookie) {
    spin_lock_bh(&sk->sk_dst_lock);
    auto* d = static_cast<dst*>(sk->sk_dst_cache);
    if (d && d->obsolete && !d->ops->check(d, cookie)) {
        sk->sk_tx_queue_mapping = -1;
        sk->sk_dst_cache = nullptr;
        spin_unlock_bh(&sk->sk_dst_lock);
        dst_release(d);
        return nullptr;
    }
    if (d) dst_hold(d);
    spin_unlock_bh(&sk->sk_dst_lock);
    return d;
}

// There is one user namespace: the network namespace's owner is the
// initial one, so both checks are the same.
bool sk_capable(const struct sock* sk, int cap) {
    const socket* s = sk->sk_socket;
    return s && s->file && file_ns_capable(s->file, cap) && capable(cap);
}

bool sk_net_capable(const struct sock* sk, int cap) { return sk_capable(sk, cap); }

void sk_setup_caps(struct sock* sk, dst* d) {
    dst* old = static_cast<dst*>(sk->sk_dst_cache);
    sk->sk_dst_cache = d;
    if (old && old != d) dst_release(old);
    sk->sk_route_caps = 0;
    if (!d || !d->dev) return;
    const net_device* dev = d->dev;
    u64 caps = dev->features;
    if (caps & NETIF_F_GSO) caps |= NETIF_F_GSO_SOFTWARE;
    caps &= ~sk->sk_route_nocaps;
    if (sk->sk_gso_type && (caps & (static_cast<u64>(sk->sk_gso_type) << 16))) {
        if (d->header_len) {
            // A transform adds its header to every packet: no segmentation.
            caps &= ~NETIF_F_GSO_MASK;
        } else {
            caps |= NETIF_F_SG | NETIF_F_HW_CSUM;
            sk->sk_gso_max_size = dev->gso_max_size;
            sk->sk_gso_max_segs = dev->gso_max_segs;
        }
    }
    sk->sk_route_caps = caps;
}
