// The Bluetooth socket family: one family entry that hands socket creation
// to the registered protocol, the per-protocol socket lists, the class of
// controller devices and the debug directory, and the small library the
// stack shares.
#include <net/bluetooth/bluetooth.h>
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/debugfs.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kmod.h>
#include <ulvek/module.h>
#include <net/net_namespace.h>
#include <ulvek/printk.h>
#include <ulvek/spinlock.h>
#include <ulvek/poll.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/sched.h>
#include <uapi/asm/ioctls.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/timekeeping.h>
#include <asm/uaccess.h>

#include "hci_internal.h"

// Routes socket creation for the family through a table indexed by protocol number, which
// protocols fill and clear at run time under a reader-writer lock. The rest is shared plumbing
// that protocols call with their own sockets: linked lists shown through procfs, an accept queue
// hung on a listening parent, and sleeping, polling and receiving helpers. A child enters the
// accept queue through bt_accept_enqueue and leaves it through bt_accept_unlink, with one global
// spinlock covering all such queues. bt_init creates the debug directory and registers the family
// before it starts the protocols.
dentry* bt_debugfs;

namespace {

// A null slot means that no protocol holds that number. Writers take bt_proto_lock for writing.
// The pointer is stored as given, so the ops object must stay valid until its slot is cleared.
const family_ops* bt_proto[BT_MAX_PROTO];
DEFINE_RWLOCK(bt_proto_lock);

int bt_sock_create(net* ns, socket* sock, int proto, int kern) {
    // The stack keeps its controllers and links in the initial namespace only.
    if (ns != &init_net) return -EAFNOSUPPORT;
    if (proto < 0 || proto >= BT_MAX_PROTO) return -EINVAL;
    // This unlocked read is only a hint for whether to try loading a module. Loading can sleep, so
    // it happens before the lock is taken, and its result is ignored because the lookup under the
    // lock decides.
    if (!read_once(bt_proto[proto])) ignore_result(request_module("bt-proto-%d", proto));
    int err = -EPROTONOSUPPORT;
    read_lock(&bt_proto_lock);
    const family_ops* ops = bt_proto[proto];
    // The module reference covers the create call alone and is dropped right after it. An empty
    // slot, a missing create or a module that cannot be pinned all leave err at -EPROTONOSUPPORT.
    if (ops && ops->create && try_module_get(static_cast<module*>(ops->owner))) {
        err = ops->create(ns, sock, proto, kern);
        module_put(static_cast<module*>(ops->owner));
    }
    read_unlock(&bt_proto_lock);
    return err;
}

const family_ops bt_sock_family_ops = {
    .family = PF_BLUETOOTH,
    .create = bt_sock_create,
    .owner = nullptr,
};

}  // namespace

// The first registration wins: a second one for the same number gets -EEXIST and leaves the slot
// as it was.
int bt_sock_register(int proto, const family_ops* ops) {
    if (proto < 0 || proto >= BT_MAX_PROTO) return -EINVAL;
    write_lock(&bt_proto_lock);
    int err = 0;
    if (bt_proto[proto])
        err = -EEXIST;
    else
        bt_proto[proto] = ops;
    write_unlock(&bt_proto_lock);
    return err;
}

void bt_sock_unregister(int proto) {
    if (proto < 0 || proto >= BT_MAX_PROTO) return;
    // bt_sock_create runs the protocol's create with the read lock held, so taking the write lock
    // waits for such calls to end. Once this function returns, none of them is still using the old
    // ops.
    write_lock(&bt_proto_lock);
    bt_proto[proto] = nullptr;
    write_unlock(&bt_proto_lock);
}

// The list holds a reference on each socket it lists, so a reader of the
// listing never meets a freed one, whatever order a protocol frees in.
void bt_sock_link(bt_sock_list* l, struct sock* sk) {
    // The reference is taken before the socket becomes visible on the list, so a concurrent unlink
    // always has one to drop.
    sock_hold(sk);
    write_lock(&l->lock);
    list_add(&bt_sk(sk)->node, &l->head);
    write_unlock(&l->lock);
}

// Taking a socket off a list it is not on does nothing.
void bt_sock_unlink(bt_sock_list* l, struct sock* sk) {
    write_lock(&l->lock);
    // An unlisted node points to itself, and list_del_init restores that state, so a repeated
    // unlink sees an empty node and drops no second reference. This needs the node to be
    // initialised before its first use here.
    const bool listed = !list_empty(&bt_sk(sk)->node);
    list_del_init(&bt_sk(sk)->node);
    write_unlock(&l->lock);
    // The put comes after the unlock because it may be the last one and free the socket.
    if (listed) sock_put(sk);
}

namespace {

// Prints a heading and then one row per socket, with the list's read lock held throughout. The
// extra_show callback therefore runs under that lock and must not link or unlink sockets on the
// same list.
int bt_procfs_show(seq_file* f, void*) {
    auto* l = static_cast<bt_sock_list*>(f->private_data);
    read_lock(&l->lock);
    seq_puts(f, "sk               RefCnt Rmem   Wmem   User   Inode  Parent");
    if (l->extra_show) {
        seq_putc(f, ' ');
        // A null socket asks the callback for its column headings instead of a row.
        l->extra_show(f, nullptr);
    }
    seq_putc(f, '\n');
    for (bt_sock* b : list_entries<&bt_sock::node>(&l->head)) {
        struct sock* sk = &b->sk;
        seq_printf(f, "%pK %-6d %-6u %-6u %-6u %-6lu %-6lu", sk, atomic_read(&sk->sk_refcnt),
                   static_cast<unsigned>(atomic_read(&sk->sk_rmem_alloc)), static_cast<unsigned>(sk_wmem_alloc_get(sk)),
                   sock_i_uid(sk), sock_i_ino(sk), b->parent ? sock_i_ino(b->parent) : 0ul);
        if (l->extra_show) {
            seq_putc(f, ' ');
            l->extra_show(f, sk);
        }
        seq_putc(f, '\n');
    }
    read_unlock(&l->lock);
    return 0;
}

int bt_procfs_open(inode* i, file* f) { return single_open(f, bt_procfs_show, PDE_DATA(i)); }

constexpr file_operations bt_procfs_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = bt_procfs_open,
    .release = single_release,
};

}  // namespace

int bt_procfs_init(const char* name, bt_sock_list* list, void (*seq_show)(seq_file* f, struct sock* sk)) {
    char path[32];
    snprintf(path, sizeof path, "net/%s", name);
    // Set before the proc entry exists, so the first reader already finds the callback. The list
    // itself becomes the entry's data and must outlive it.
    list->extra_show = seq_show;
    return proc_create_data(path, 0444, nullptr, &bt_procfs_fops, list) ? 0 : -ENOMEM;
}

void bt_procfs_cleanup(const char* name) {
    // The path is built exactly as in bt_procfs_init, so the same name finds the same entry. The
    // buffer leaves 27 characters for the name after "net/" and the terminator; longer names are
    // cut.
    char path[32];
    snprintf(path, sizeof path, "net/%s", name);
    remove_proc_entry(path, nullptr);
}

skbuff* bt_skb_alloc(unsigned len, gfp_t how) {
    // The 8 extra bytes become headroom, so a header of up to that size can be pushed in front
    // later while len bytes still fit behind it.
    skbuff* skb = alloc_skb(len + 8, how);
    if (!skb) return nullptr;
    skb_reserve(skb, 8);
    memset(bt_cb(skb), 0, sizeof(bt_skb_cb));
    return skb;
}

// Writes the address with its last stored byte first. With b[5] = 0x1F the text starts "1F:", and
// the sixth round puts the terminator at out[17], filling all 18 characters.
void ba2str(const bdaddr_t* a, char out[18]) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < 6; ++i) {
        const u8 b = a->b[5 - i];
        out[3 * i] = hex[b >> 4];
        out[3 * i + 1] = hex[b & 15];
        out[3 * i + 2] = i == 5 ? '\0' : ':';
    }
}

// Returns a positive errno, so a caller that reports failures as negative values must negate it.
// Several codes share one errno, so the mapping cannot be reversed, and unlisted codes become
// ENOSYS.
int bt_to_errno(u16 code) {
    switch (code) {
    case 0x00: return 0;
    case 0x01: return EBADRQC;
    case 0x02: return ENOTCONN;
    case 0x03: return EIO;
    case 0x04:
    case 0x3c: return EHOSTDOWN;
    case 0x05:
    case 0x18: return EACCES;
    case 0x06: return EBADE;
    case 0x07: return ENOMEM;
    case 0x08:
    case 0x10: return ETIMEDOUT;
    case 0x09:
    case 0x0a: return EMLINK;
    case 0x0b: return EALREADY;
    case 0x0c: return EBUSY;
    case 0x0d:
    case 0x0e:
    case 0x0f:
    case 0x1b: return ECONNREFUSED;
    case 0x11:
    case 0x20:
    case 0x27:
    case 0x29: return EOPNOTSUPP;
    case 0x12: return EINVAL;
    case 0x13:
    case 0x14:
    case 0x15: return ECONNRESET;
    case 0x16: return ECONNABORTED;
    case 0x17: return ELOOP;
    case 0x19:
    case 0x1e:
    case 0x23:
    case 0x24:
    case 0x25: return EPROTO;
    case 0x1a: return EPROTONOSUPPORT;
    default: return ENOSYS;
    }
}

// ---- Accept queues, waits and reads shared by the protocols ----

namespace {
DEFINE_SPINLOCK(bt_accept_lock);
}

// The queue owns one reference on the child, which bt_accept_unlink drops. The list position, the
// parent pointer and the backlog count change together under the lock, and a non-null parent is
// what marks a child as queued. Adding at the tail keeps arrival order for bt_accept_dequeue,
// which scans from the front.
void bt_accept_enqueue(struct sock* parent, struct sock* sk) {
    sock_hold(sk);
    spin_lock(&bt_accept_lock);
    list_add_tail(&bt_sk(sk)->accept_q, &bt_sk(parent)->accept_q);
    bt_sk(sk)->parent = parent;
    ++parent->sk_ack_backlog;
    spin_unlock(&bt_accept_lock);
}

// True when this call took the child off its queue: the one caller that
// did so owns what follows (accepting it, or ending it).
bool bt_accept_unlink(struct sock* sk) {
    spin_lock(&bt_accept_lock);
    // The parent must be read under the lock: of two racing callers, the second finds it null and
    // returns false, so the backlog is lowered only once.
    struct sock* parent = bt_sk(sk)->parent;
    if (!parent) {
        spin_unlock(&bt_accept_lock);
        return false;
    }
    list_del_init(&bt_sk(sk)->accept_q);
    --parent->sk_ack_backlog;
    bt_sk(sk)->parent = nullptr;
    spin_unlock(&bt_accept_lock);
    sock_put(sk);
    return true;
}

// A child ready to be accepted: connected, or (with deferred set-up)
// waiting for the user's accept; closed children are dropped on the way.
struct sock* bt_accept_dequeue(struct sock* parent, socket* newsock) {
    for (;;) {
        struct sock* found = nullptr;
        struct sock* dead = nullptr;
        spin_lock(&bt_accept_lock);
        for (bt_sock* b : list_entries<&bt_sock::accept_q>(&bt_sk(parent)->accept_q)) {
            struct sock* sk = &b->sk;
            if (sk->sk_state == BT_CLOSED) {
                dead = sk;
                break;
            }
            // Without a newsock the first child that is not closed matches, whatever its state.
            if (sk->sk_state == BT_CONNECTED || !newsock ||
                (test_bit(BT_SK_DEFER_SETUP, &bt_sk(parent)->flags) &&
                 (sk->sk_state == BT_CONNECT2 || sk->sk_state == BT_CONFIG))) {
                found = sk;
                break;
            }
        }
        spin_unlock(&bt_accept_lock);
        if (dead) {
            // bt_accept_unlink takes the lock itself, so it can only run after the scan has let go
            // of it. The queue may have changed by then, hence the fresh scan from the front.
            bt_accept_unlink(dead);
            continue;
        }
        if (!found) return nullptr;
        // In this mode the child stays on the queue and the caller gets no reference of its own.
        if (!newsock) return found;
        sock_hold(found);
        if (!bt_accept_unlink(found)) {  // its link ended meanwhile
            sock_put(found);
            continue;
        }
        sock_graft(found, newsock);
        sock_put(found);
        return found;
    }
}

namespace {

// With the socket lock held (dropped while sleeping): waits until `done`
// holds, a signal comes, the socket has an error, or `left` runs out
// (`timeout_err`).
template <typename Done>
int bt_sock_wait(struct sock* sk, long left, int timeout_err, Done done) {
    DEFINE_WAIT_FUNC(w, default_wake_function);
    add_wait_queue(sk_sleep(sk), &w);
    int err = 0;
    // The condition is tested before the timeout and signals, so a wait that is already satisfied
    // returns 0 even with no time left. A zero timeout with the condition unmet fails at once
    // without sleeping.
    while (!done()) {
        if (!left) {
            err = timeout_err;
            break;
        }
        if (signal_pending(current)) {
            err = sock_intr_errno(left);
            break;
        }
        // The task state is set before the socket lock is released. A change made under that lock
        // can then only come once the task is marked as sleeping, so its wake-up is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        release_sock(sk);
        // The remaining time is carried into the next round, so wake-ups that do not meet the
        // condition do not extend the total wait.
        left = schedule_timeout(left);
        lock_sock(sk);
        set_current_state(TASK_RUNNING);
        // An error on the socket ends the wait before the condition is looked at again.
        if ((err = sock_error(sk))) break;
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(sk_sleep(sk), &w);
    return err;
}

}  // namespace

// A timeout of 0 returns -EINPROGRESS at once unless the state is already reached. The caller must
// hold the socket lock.
int bt_sock_wait_state(struct sock* sk, int state, unsigned long timeo) {
    return bt_sock_wait(sk, static_cast<long>(timeo), -EINPROGRESS, [&] { return sk->sk_state == state; });
}

// Waits for BT_SK_SUSPEND to clear. MSG_DONTWAIT turns the send timeout into 0, so a suspended
// socket gives -EAGAIN immediately.
int bt_sock_wait_ready(struct sock* sk, unsigned long flags) {
    return bt_sock_wait(sk, sock_sndtimeo(sk, flags & MSG_DONTWAIT), -EAGAIN,
                        [&] { return !test_bit(BT_SK_SUSPEND, &bt_sk(sk)->flags); });
}

namespace {

// Whether accept would find a child at once: a connected one, or one
// waiting for the user's accept when the set-up is deferred.
bool bt_accept_ready(struct sock* parent) {
    bool ready = false;
    const bool defer = test_bit(BT_SK_DEFER_SETUP, &bt_sk(parent)->flags);
    spin_lock(&bt_accept_lock);
    for (bt_sock* b : list_entries<&bt_sock::accept_q>(&bt_sk(parent)->accept_q)) {
        const int state = b->sk.sk_state;
        if (state == BT_CONNECTED || (defer && state == BT_CONNECT2)) {
            ready = true;
            break;
        }
    }
    spin_unlock(&bt_accept_lock);
    return ready;
}

}  // namespace

unsigned bt_sock_poll(file* f, socket* sock, poll_wait_table* wait) {
    struct sock* sk = sock->sk;
    // Registering on the wait queue comes before the state checks, so a change that follows them
    // still wakes the poller.
    poll_wait(f, sk_sleep(sk), wait);
    // A listening socket reports only whether a child is ready; the data and error checks below do
    // not apply to it.
    if (sk->sk_state == BT_LISTEN) return bt_accept_ready(sk) ? POLLIN | POLLRDNORM : 0;
    unsigned mask = 0;
    if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
        mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
    // Shutting down only the receive side reports readable plus POLLRDHUP, so that a reader wakes
    // and sees end of file. POLLHUP needs both directions shut, or a closed socket.
    if (sk->sk_shutdown & RCV_SHUTDOWN) mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (sk->sk_shutdown == SHUTDOWN_MASK) mask |= POLLHUP;
    if (!skb_queue_empty(&sk->sk_receive_queue)) mask |= POLLIN | POLLRDNORM;
    if (sk->sk_state == BT_CLOSED) mask |= POLLHUP;
    // A socket still being set up is never reported writable, though errors and queued data
    // already gathered in mask are.
    if (sk->sk_state == BT_CONNECT || sk->sk_state == BT_CONNECT2 || sk->sk_state == BT_CONFIG) return mask;
    if (!test_bit(BT_SK_SUSPEND, &bt_sk(sk)->flags) && sock_writeable(sk))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        set_bit(SOCK_NOSPACE, &sock->flags);
    return mask;
}

namespace {

// The socket layer's time-stamp queries.

// When the last packet read arrived, as seconds and micro- or
// nanoseconds; no packet read yet is ENOENT.
int bt_sock_timestamp(struct sock* sk, void* uarg, long per) {
    sock_enable_timestamp(sk, SOCK_TIMESTAMP);
    ktime_t t = sk->sk_stamp;
    // The stamp counts nanoseconds, and a value of -1 second marks that no packet has set it. A
    // stamp in second 0 is replaced by the current time.
    if (t / NSEC_PER_SEC == -1) return -ENOENT;
    if (t / NSEC_PER_SEC == 0) {
        t = ktime_get_real();
        sk->sk_stamp = t;
    }
    // The second value is the remainder in units of per. A stamp of 5000250000 with per = 1000
    // gives 5 seconds and 250 microseconds; with per = 1 it gives 250000 nanoseconds.
    const s32 v[2] = {static_cast<s32>(t / NSEC_PER_SEC), static_cast<s32>(t % NSEC_PER_SEC / per)};
    return copy_to_user(uarg, v, sizeof v) ? -EFAULT : 0;
}

}  // namespace

int bt_sock_ioctl(socket* sock, unsigned cmd, unsigned long arg) {
    struct sock* sk = sock->sk;
    void* uarg = reinterpret_cast<void*>(arg);
    switch (cmd) {
    case TIOCOUTQ: {
        if (sk->sk_state == BT_LISTEN) return -EINVAL;
        // Reports the free send space, not the bytes queued. Allocated memory may exceed the
        // limit, so a negative result is reported as 0.
        const int room = sk->sk_sndbuf - sk_wmem_alloc_get(sk);
        return put_user(room > 0 ? room : 0, static_cast<int*>(uarg));
    }
    case FIONREAD: {
        if (sk->sk_state == BT_LISTEN) return -EINVAL;
        int amount = 0;
        lock_sock(sk);
        // Only the first packet counts, not the whole queue. The socket lock is released before
        // put_user, which may fault and sleep.
        if (skbuff* skb = skb_peek(&sk->sk_receive_queue)) amount = static_cast<int>(skb->len);
        release_sock(sk);
        return put_user(amount, static_cast<int*>(uarg));
    }
    case SIOCGSTAMP: return bt_sock_timestamp(sk, uarg, NSEC_PER_USEC);
    case SIOCGSTAMPNS: return bt_sock_timestamp(sk, uarg, 1);
    default: return -ENOIOCTLCMD;
    }
}

int bt_sock_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags,
                    void (*name)(struct sock* sk, skbuff* skb, msghdr* msg)) {
    if (flags & MSG_OOB) return -EOPNOTSUPP;
    int err = 0;
    skbuff* skb = skb_recv_datagram(sk, static_cast<unsigned>(flags), flags & MSG_DONTWAIT, &err);
    // After a receive shutdown an empty queue is end of file, so 0 replaces the error.
    if (!skb) return sk->sk_shutdown & RCV_SHUTDOWN ? 0 : err;
    size_t copied = skb->len;
    // A packet is delivered by one read. For 100 bytes into a 40-byte buffer, 40 are copied and
    // MSG_TRUNC is set in the message; the return value is 40, or 100 if the caller passed
    // MSG_TRUNC. Without MSG_PEEK the other 60 bytes are gone.
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, static_cast<int>(copied));
    if (!err) sock_recv_ts_and_drops(msg, sk, skb);
    if (!err && name && msg->msg_name) name(sk, skb, msg);
    if (flags & MSG_TRUNC) copied = skb->len;
    skb_free_datagram(sk, skb);
    return err ? err : static_cast<int>(copied);
}

// Bytes from the head of the receive queue, SDU boundaries ignored; waits
// until the low-water mark (all of len with MSG_WAITALL) was read.
int bt_sock_stream_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags) {
    if (flags & MSG_OOB) return -EOPNOTSUPP;
    size_t copied = 0;
    lock_sock(sk);
    const size_t target = flags & MSG_WAITALL ? len : min(static_cast<size_t>(sk->sk_rcvlowat), len);
    // A target of 0 is raised to 1, so an empty queue does not end the loop before anything was
    // read.
    const size_t want = target ? target : 1;
    long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
    int err = 0;
    while (copied < len) {
        skbuff* skb = skb_dequeue(&sk->sk_receive_queue);
        if (!skb) {
            // With a low-water mark of 1 and len 100, a read that got 30 bytes returns them here
            // once the queue is empty. With MSG_WAITALL it goes on waiting for the other 70.
            if (copied >= want) break;
            if ((err = sock_error(sk))) break;
            if (sk->sk_shutdown & RCV_SHUTDOWN) break;
            if (!timeo) {
                err = -EAGAIN;
                break;
            }
            if (signal_pending(current)) {
                err = sock_intr_errno(timeo);
                break;
            }
            sk_wait_data(sk, &timeo);
            continue;
        }
        const size_t n = min(static_cast<size_t>(skb->len), len - copied);
        if (skb_copy_datagram_iter(skb, 0, &msg->msg_iter, static_cast<int>(n))) {
            // The packet goes back whole to the head of the queue, so a failed copy loses no data
            // and keeps the order. Bytes from earlier packets are still returned as a success.
            skb_queue_head(&sk->sk_receive_queue, skb);
            if (!copied) err = -EFAULT;
            break;
        }
        copied += n;
        sock_recv_ts_and_drops(msg, sk, skb);
        // A peek leaves the packet as it was, and reads no further.
        if (flags & MSG_PEEK) {
            skb_queue_head(&sk->sk_receive_queue, skb);
            break;
        }
        if (n < skb->len) {
            // Drops just the bytes that were read, so the next call continues at the first unread
            // one.
            skb_pull(skb, static_cast<u32>(n));
            skb_queue_head(&sk->sk_receive_queue, skb);
            break;
        }
        kfree_skb(skb);
    }
    release_sock(sk);
    // Bytes already delivered take precedence over a timeout or signal, since the caller must
    // learn how much was consumed.
    return copied ? static_cast<int>(copied) : err;
}

namespace {

// The debug directory pointer is set first, so it is in place when the later steps run. The family
// is registered before the protocols; a socket call arriving in between finds an empty slot and
// gets -EPROTONOSUPPORT.
int bt_init() {
    bt_info("Core ver 2.20\n");
    bt_debugfs = debugfs_create_dir("bluetooth", nullptr);
    if (int err = bt_sysfs_init()) return err;
    if (int err = sock_register(&bt_sock_family_ops)) {
        bt_err("Bluetooth socket family registration failed (%d)\n", err);
        return err;
    }
    bt_info("HCI device and connection manager initialized\n");
    if (int err = hci_sock_init()) {
        sock_unregister(PF_BLUETOOTH);
        return err;
    }
    if (int err = l2cap_init()) {
        bt_sock_unregister(BTPROTO_HCI);
        sock_unregister(PF_BLUETOOTH);
        return err;
    }
    if (int err = smp_chan_init()) return err;
    if (int err = sco_init()) {
        bt_sock_unregister(BTPROTO_L2CAP);
        bt_sock_unregister(BTPROTO_HCI);
        sock_unregister(PF_BLUETOOTH);
        return err;
    }
    return 0;
}

}  // namespace

// Runs at subsystem level, ahead of device-level initcalls, so built-in drivers initialised at
// that level start after the family has been set up.
subsys_initcall(bt_init);
