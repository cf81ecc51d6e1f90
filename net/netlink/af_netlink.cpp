// Netlink sockets: the 32 protocol units, port ids, multicast groups,
// unicast and broadcast delivery with receive-buffer back-pressure, kernel
// sockets and /proc/net/netlink.
#include <asm/uaccess.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sch_generic.h>
#include <net/rtnetlink.h>
#include <ulvek/bug.h>
#include <ulvek/byteorder.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/filter.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kmod.h>
#include <ulvek/list.h>
#include <ulvek/module.h>
#include <ulvek/netdevice.h>
#include <ulvek/notifier.h>
#include <ulvek/pid.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/rwlock.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include <net/scm.h>

namespace {

constexpr unsigned NETLINK_F_KERNEL_SOCKET = 0x1;
constexpr unsigned NETLINK_F_RECV_PKTINFO = 0x2;
constexpr unsigned NETLINK_F_BROADCAST_SEND_ERROR = 0x4;
constexpr unsigned NETLINK_F_RECV_NO_ENOBUFS = 0x8;
// A bit number in netlink_sock::state, not a mask like the flags above.
constexpr int NETLINK_CONGESTED = 0;
// Upper limit for the read size that netlink_recvmsg remembers and netlink_dump allocates by.
constexpr size_t NLMSG_GOODSIZE_MAX = 16384;
constexpr unsigned PORT_HASH_SLOTS = 64;

// One netlink socket, of a user or of the kernel. Group n is bit n - 1 of groups, so group 33 is
// bit 32; ngroups is the bitmap's size in bits and subscriptions the number of bits set. Binding
// and membership changes alter them under the table grab.
struct netlink_sock {
    // Stays the first member, because nlk_sk casts one pointer type to the other. obj_size in
    // netlink_proto makes sk_alloc provide room for the whole structure.
    struct sock sk;
    // Zero while a user socket is unbound. A kernel socket keeps zero, the port it is entered
    // under.
    u32 portid;
    u32 dst_portid;
    // A group number and not a mask; zero means no group.
    u32 dst_group;
    u32 flags;
    u32 subscriptions;
    u32 ngroups;
    unsigned long* groups;
    unsigned long state;
    // Largest read size seen so far, within NLMSG_GOODSIZE_MAX.
    size_t max_recvmsg_len;
    // Senders blocked in netlink_attachskb sleep here.
    waitqueue_head wait;
    // Points at a mutex shared by the unit or at cb_def_mutex below. With a shared one, the dumps
    // of different sockets run one at a time.
    mutex* cb_mutex;
    mutex cb_def_mutex;
    void (*netlink_rcv)(skbuff* skb);
    int (*netlink_bind)(net* ns, int group);
    void (*netlink_unbind)(net* ns, int group);
    struct module* module;     // the unit's provider, pinned while the socket exists
    hash_list_link port_node;  // in the unit's port table
    hash_list_link mc_node;    // in the unit's subscribed list
    bool cb_running;           // guards: cb_mutex
    netlink_callback cb;       // the running dump; guards: cb_mutex
    kernel_cap_t opener_caps;  // what the creating task could do
};

netlink_sock* nlk_sk(struct sock* sk) { return reinterpret_cast<netlink_sock*>(sk); }

// Bitmap of the groups that have at least one subscriber in the unit. The words trail the
// structure, so an allocation adds group_words(groups) longs to its size.
struct listeners_rec {
    rcu_callback rcu;
    unsigned long masks[];
};

struct netlink_unit {
    hash_list_head ports[PORT_HASH_SLOTS];  // guards: nl_table_lock
    hash_list_head mc_list;                 // subscribed sockets; guards: the table grab
    listeners_rec* listeners;               // RCU
    unsigned flags;
    unsigned groups;
    mutex* cb_mutex;
    int (*bind)(net* ns, int group);
    void (*unbind)(net* ns, int group);
    struct module* module;
    // Number of registrations: one per kernel socket, and one for NETLINK_USERSOCK from start-up.
    // Zero means that the unit cannot be used.
    int registered;
};

netlink_unit nl_table[MAX_LINKS];
constinit DEFINE_RWLOCK(nl_table_lock);  // guards: nl_table; writers hold the grab
// Holders of netlink_lock_table, who use the table without keeping nl_table_lock;
// netlink_table_grab waits for zero.
atomic_t nl_table_users = ATOMIC_INIT(0);
constinit DECLARE_WAIT_QUEUE_HEAD(nl_table_wait);
// Next port id to try when the process id is taken. Read as u32, the first value is 4294963199,
// far above usual process ids.
s32 portid_rover = -4097;  // guards: nl_table_lock (write)
// Told when a bound socket goes (NETLINK_URELEASE).
constinit atomic_notifier_chain netlink_chain = ATOMIC_NOTIFIER_INIT;

proto netlink_proto = {
    .obj_size = sizeof(netlink_sock),
    .name = "NETLINK",
};

void listeners_free_rcu(rcu_callback* head) { kfree(container_of(head, listeners_rec, rcu)); }
// Rounds up to whole words: with 64-bit longs, 64 groups take one word and 65 take two.
size_t group_words(unsigned groups) { return (groups + BITS_PER_LONG - 1) / BITS_PER_LONG; }

}  // namespace

// Exclusive access to the table: no broadcast is walking it.
void netlink_table_grab() {
    // The function returns with this lock held and interrupts off, so code up to
    // netlink_table_ungrab cannot sleep and allocates with GFP_ATOMIC. The grab itself may sleep,
    // so its callers must be allowed to.
    write_lock_irq(&nl_table_lock);
    if (atomic_read(&nl_table_users)) {
        DEFINE_WAIT(wait);
        wait.flags = WQ_FLAG_EXCLUSIVE;
        for (;;) {
            // Joins the queue before reading the count again, so that a wake-up just before
            // schedule is not lost. The lock has to be dropped for the sleep and new users can
            // come in meanwhile, hence the loop.
            prepare_to_wait_exclusive(&nl_table_wait, &wait, TASK_UNINTERRUPTIBLE);
            if (atomic_read(&nl_table_users) == 0) break;
            write_unlock_irq(&nl_table_lock);
            schedule();
            write_lock_irq(&nl_table_lock);
        }
        finish_wait(&nl_table_wait, &wait);
    }
}

void netlink_table_ungrab() {
    write_unlock_irq(&nl_table_lock);
    // Waiters are exclusive and woken one at a time, so each holder passes the wake-up on to the
    // next.
    wake_up(&nl_table_wait);
}

namespace {

// Keeps writers out without holding the spinlock for the whole walk. The count goes up under the
// read lock, so it cannot rise during a grab, and a later grab sees it and waits.
void netlink_lock_table() {
    unsigned long flags;
    read_lock_irqsave(&nl_table_lock, flags);
    atomic_inc(&nl_table_users);
    read_unlock_irqrestore(&nl_table_lock, flags);
}

void netlink_unlock_table() {
    if (atomic_dec_and_test(&nl_table_users)) wake_up(&nl_table_wait);
}

// Folds the higher bits in before taking the slot. Port 1000 (0x3e8) gives 0x3e8 ^ 0x3 ^ 0 = 1003,
// and 1003 % 64 is slot 43.
hash_list_head* port_slot(int unit, u32 portid) {
    return &nl_table[unit].ports[(portid ^ (portid >> 8) ^ (portid >> 16)) % PORT_HASH_SLOTS];
}

// The socket bound to a port id, with a reference.
struct sock* netlink_lookup(int unit, u32 portid) {
    read_lock_bh(&nl_table_lock);
    netlink_sock* found = nullptr;
    netlink_sock* n;
    hlist_for_each_entry(n, port_slot(unit, portid), port_node) {
        if (n->portid == portid) {
            // Taken before the lock is dropped, or the socket could be freed between the lookup
            // and its use. The caller returns it with sock_put.
            sock_hold(&n->sk);
            found = n;
            break;
        }
    }
    read_unlock_bh(&nl_table_lock);
    return found ? &found->sk : nullptr;
}

// Rebuilds the unit's listener bitmap from its subscribed sockets. It needs the table grab, which
// keeps mc_list still. Each word is put together first and stored once, because
// netlink_has_listeners may read it at the same time.
void netlink_update_listeners(struct sock* sk) {
    netlink_unit* tbl = &nl_table[sk->sk_protocol];
    listeners_rec* l = tbl->listeners;
    if (!l) return;
    for (size_t i = 0; i < group_words(tbl->groups); i++) {
        unsigned long mask = 0;
        netlink_sock* n;
        hlist_for_each_entry(n, &tbl->mc_list, mc_node) {
            // A socket's bitmap can be shorter than the unit's after netlink_change_ngroups; the
            // words it lacks count as empty.
            if (i < group_words(n->ngroups)) mask |= n->groups[i];
        }
        l->masks[i] = mask;
    }
}

// Links the socket into mc_list when its count leaves zero and unlinks it when the count returns
// to zero. Needs the table grab, since broadcasts walk that list.
void netlink_update_subscriptions(struct sock* sk, unsigned subscriptions) {
    netlink_sock* nlk = nlk_sk(sk);
    if (nlk->subscriptions && !subscriptions)
        hlist_del_init(&nlk->mc_node);
    else if (!nlk->subscriptions && subscriptions)
        hlist_add_head(&nlk->mc_node, &nl_table[sk->sk_protocol].mc_list);
    nlk->subscriptions = subscriptions;
}

// Grows the socket's bitmap to the unit's present number of groups and keeps the groups already
// joined; a larger bitmap is left as it is. An unregistered unit gives -ENOENT.
int netlink_realloc_groups(struct sock* sk) {
    netlink_sock* nlk = nlk_sk(sk);
    netlink_table_grab();
    int err = 0;
    unsigned groups = nl_table[sk->sk_protocol].groups;
    if (!nl_table[sk->sk_protocol].registered) {
        err = -ENOENT;
    } else if (nlk->ngroups < groups) {
        auto* n = static_cast<unsigned long*>(kzalloc(group_words(groups) * sizeof(long), GFP_ATOMIC));
        if (!n) {
            err = -ENOMEM;
        } else {
            if (nlk->groups) memcpy(n, nlk->groups, group_words(nlk->ngroups) * sizeof(long));
            // The grab has waited out the broadcasts that could be reading the old bitmap, so it
            // is freed at once.
            kfree(nlk->groups);
            nlk->groups = n;
            nlk->ngroups = groups;
        }
    }
    netlink_table_ungrab();
    return err;
}

// Enters the socket in the port table. -EBUSY means that this socket already has a port,
// -EADDRINUSE that another socket of the unit holds the id; netlink_autobind treats the two
// differently.
int netlink_insert(struct sock* sk, u32 portid) {
    netlink_sock* nlk = nlk_sk(sk);
    sock_owner_guard owner(sk);
    if (nlk->portid) return -EBUSY;
    write_lock_bh(&nl_table_lock);
    netlink_sock* n;
    hlist_for_each_entry(n, port_slot(sk->sk_protocol, portid), port_node) {
        if (n->portid == portid) {
            write_unlock_bh(&nl_table_lock);
            return -EADDRINUSE;
        }
    }
    nlk->portid = portid;
    // The port table's own reference, dropped in netlink_remove.
    sock_hold(sk);
    hlist_add_head(&nlk->port_node, port_slot(sk->sk_protocol, portid));
    write_unlock_bh(&nl_table_lock);
    return 0;
}

// Takes the socket out of the port table and the multicast list, so that later lookups and
// broadcasts do not find it. The group bitmap is left alone because netlink_release still reads it
// for the unbind calls.
void netlink_remove(struct sock* sk) {
    netlink_sock* nlk = nlk_sk(sk);
    write_lock_bh(&nl_table_lock);
    bool hashed = !hlist_unhashed(&nlk->port_node);
    if (hashed) hlist_del_init(&nlk->port_node);
    write_unlock_bh(&nl_table_lock);
    if (hashed) {
        // The socket's own reference must outlive the table's.
        WARN_ON(atomic_read(&sk->sk_refcnt) == 1);
        __sock_put(sk);
    }
    netlink_table_grab();
    if (nlk->subscriptions) {
        netlink_update_subscriptions(sk, 0);
        netlink_update_listeners(sk);
    }
    netlink_table_ungrab();
}

bool portid_taken(int unit, s32 portid) {
    struct sock* s = netlink_lookup(unit, static_cast<u32>(portid));
    if (s) sock_put(s);
    return s != nullptr;
}

// Tries the process id first and then ids from the rover, which counts down: -4097, -4098 and so
// on. A process's first socket on a unit thus usually gets the process id, and further ones get
// large unsigned numbers.
int netlink_autobind(socket* sock) {
    struct sock* sk = sock->sk;
    s32 portid = task_tgid_vnr(current);
    for (;;) {
        cond_resched();
        while (portid_taken(sk->sk_protocol, portid)) {
            cond_resched();
            write_lock_bh(&nl_table_lock);
            portid = portid_rover--;
            // Puts the rover back to its start whenever it leaves the range at or below -4097,
            // which keeps it clear of process ids.
            if (portid_rover > -4097) portid_rover = -4097;
            write_unlock_bh(&nl_table_lock);
        }
        int err = netlink_insert(sk, static_cast<u32>(portid));
        // Another socket took the id between the lookup and the insert. The loop finds it taken on
        // the next round and moves on to the rover.
        if (err == -EADDRINUSE) continue;
        // Another thread bound the socket meanwhile.
        return err == -EBUSY ? 0 : err;
    }
}

// A unit can open an operation to everyone through its flags; otherwise the caller needs
// CAP_NET_ADMIN.
bool netlink_allowed(const socket* sock, unsigned flag) {
    return (nl_table[sock->sk->sk_protocol].flags & flag) || capable(CAP_NET_ADMIN);
}

// Runs when the last reference goes. A dump that its reader left halfway is closed here; without
// that its module reference and request buffer would leak and its done callback would not run.
void netlink_sock_destruct(struct sock* sk) {
    netlink_sock* nlk = nlk_sk(sk);
    if (nlk->cb_running) {
        if (nlk->cb.done) nlk->cb.done(&nlk->cb);
        module_put(static_cast<module*>(nlk->cb.module));
        consume_skb(nlk->cb.skb);
        nlk->cb_running = false;
    }
    skb_queue_purge(&sk->sk_receive_queue);
    if (!sock_flag(sk, SOCK_DEAD)) {
        printk(KERN_ERR "Freeing alive netlink socket %p\n", static_cast<void*>(sk));
        return;
    }
    WARN_ON(atomic_read(&sk->sk_rmem_alloc));
    WARN_ON(atomic_read(&sk->sk_wmem_alloc));
    WARN_ON(nlk_sk(sk)->groups);
}

int netlink_dump(struct sock* sk);
int netlink_release(socket* sock);
int netlink_bind(socket* sock, sockaddr* addr, int addr_len);
int netlink_connect(socket* sock, sockaddr* addr, int alen, int flags);
int netlink_getname(socket* sock, sockaddr* addr, int* addr_len, int peer);
int netlink_setsockopt(socket* sock, int level, int optname, char* optval, unsigned optlen);
int netlink_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen);
int netlink_sendmsg(kiocb* kiocb, socket* sock, msghdr* m, size_t len);
int netlink_recvmsg(kiocb* kiocb, socket* sock, msghdr* m, size_t len, int flags);

const socket_ops netlink_ops = {
    .family = AF_NETLINK,
    .owner = nullptr,
    .release = netlink_release,
    .bind = netlink_bind,
    .connect = netlink_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = netlink_getname,
    .poll = datagram_poll,
    .ioctl = sock_no_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = netlink_setsockopt,
    .getsockopt = netlink_getsockopt,
    .sendmsg = netlink_sendmsg,
    .recvmsg = netlink_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

// The part of socket creation that user and kernel sockets share. The unit's module and bind
// hooks, the port and the kernel flag are left to the callers.
int __netlink_create(net* ns, socket* sock, mutex* cb_mutex, int unit) {
    sock->ops = &netlink_ops;
    struct sock* sk = sk_alloc(ns, AF_NETLINK, GFP_KERNEL, &netlink_proto);
    if (!sk) return -ENOMEM;
    sock_init_data(sock, sk);
    netlink_sock* nlk = nlk_sk(sk);
    if (cb_mutex) {
        nlk->cb_mutex = cb_mutex;
    } else {
        mutex_init(&nlk->cb_def_mutex);
        nlk->cb_mutex = &nlk->cb_def_mutex;
    }
    init_waitqueue_head(&nlk->wait);
    INIT_HLIST_NODE(&nlk->port_node);
    INIT_HLIST_NODE(&nlk->mc_node);
    sk->sk_destruct = netlink_sock_destruct;
    // Indexes nl_table from here on, so both callers check the unit's range first.
    sk->sk_protocol = static_cast<u8>(unit);
    nlk->opener_caps = current_cred()->cap_effective;
    return 0;
}

int netlink_create(net* ns, socket* sock, int protocol, int) {
    sock->state = SS_UNCONNECTED;
    if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM) return -ESOCKTNOSUPPORT;
    if (protocol < 0 || protocol >= MAX_LINKS) return -EPROTONOSUPPORT;
    netlink_lock_table();
    if (!nl_table[protocol].registered) {
        // Loading a module sleeps, and a module registering its unit needs the table grab, which
        // would wait for this very count. The table is therefore let go and its entry looked at
        // afresh.
        netlink_unlock_table();
        ignore_result(request_module("net-pf-%d-proto-%d", AF_NETLINK, protocol));
        netlink_lock_table();
    }
    module* owner = nl_table[protocol].module;
    // The unit's provider stays loaded while a socket of the unit exists.
    bool available = nl_table[protocol].registered && (!owner || try_module_get(owner));
    // Copied while the table is held: once it is let go, netlink_release of the unit's last kernel
    // socket may clear these fields.
    mutex* cb_mutex = nl_table[protocol].cb_mutex;
    auto bind = nl_table[protocol].bind;
    auto unbind = nl_table[protocol].unbind;
    netlink_unlock_table();
    if (!available) return -EPROTONOSUPPORT;
    int err = __netlink_create(ns, sock, cb_mutex, protocol);
    if (err < 0) {
        if (owner) module_put(owner);
        return err;
    }
    local_bh_disable();
    sock_prot_inuse_add(&netlink_proto, 1);
    local_bh_enable();
    netlink_sock* nlk = nlk_sk(sock->sk);
    nlk->module = owner;
    nlk->netlink_bind = bind;
    nlk->netlink_unbind = unbind;
    return 0;
}

// Takes back the bind calls for mask bits below `group`. With mask 0x2a and a failure at bit 5,
// bits 1 and 3 are undone, which are groups 2 and 4.
void netlink_undo_bind(int group, unsigned long groups, struct sock* sk) {
    netlink_sock* nlk = nlk_sk(sk);
    if (!nlk->netlink_unbind) return;
    for (int undo = 0; undo < group; undo++)
        if (test_bit(undo, &groups)) nlk->netlink_unbind(&init_net, undo + 1);
}

// Takes the socket apart in a fixed order: out of the tables, unbind calls, blocked senders, the
// release notice, the unit's registration, and last the bitmap and the socket's own reference. The
// memory itself goes with the last reference, in netlink_sock_destruct.
int netlink_release(socket* sock) {
    struct sock* sk = sock->sk;
    if (!sk) return 0;
    netlink_sock* nlk = nlk_sk(sk);
    bool generic = sk->sk_protocol == NETLINK_GENERIC;
    // Stays raised until the unbind calls are done, so a waiter on genl_sk_destructing_waitq can
    // tell when no generic netlink socket is still in the middle of them.
    if (generic) atomic_inc(&genl_sk_destructing_cnt);
    netlink_remove(sk);
    sock_orphan(sk);
    if (nlk->netlink_unbind && nlk->groups)
        for (unsigned i = 0; i < nlk->ngroups; i++)
            if (test_bit(static_cast<int>(i), nlk->groups)) nlk->netlink_unbind(&init_net, static_cast<int>(i) + 1);
    if (generic && atomic_dec_and_test(&genl_sk_destructing_cnt)) wake_up(&genl_sk_destructing_waitq);
    sock->sk = nullptr;
    // Senders asleep in netlink_attachskb wake up and look the port up again, where this socket is
    // no longer found.
    wake_up_interruptible_all(&nlk->wait);
    skb_queue_purge(&sk->sk_write_queue);
    // Port 0 means a kernel socket or one that was not bound; their release is not announced.
    if (nlk->portid) {
        netlink_release_event n = {.ns = &init_net, .portid = nlk->portid, .protocol = sk->sk_protocol};
        atomic_notifier_call_chain(&netlink_chain, NETLINK_URELEASE, &n);
    }
    if (nlk->module) module_put(nlk->module);
    if (nlk->flags & NETLINK_F_KERNEL_SOCKET) {
        netlink_table_grab();
        netlink_unit* tbl = &nl_table[sk->sk_protocol];
        BUG_ON(tbl->registered == 0);
        // The last registration clears the unit so that it can be registered anew. The bitmap is
        // freed through RCU because netlink_has_listeners may still be reading it without the
        // lock.
        if (--tbl->registered == 0) {
            listeners_rec* old = tbl->listeners;
            tbl->listeners = nullptr;
            if (old) call_rcu(&old->rcu, listeners_free_rcu);
            tbl->cb_mutex = nullptr;
            tbl->module = nullptr;
            tbl->bind = nullptr;
            tbl->unbind = nullptr;
            tbl->flags = 0;
        }
        netlink_table_ungrab();
    }
    kfree(nlk->groups);
    nlk->groups = nullptr;
    local_bh_disable();
    sock_prot_inuse_add(&netlink_proto, -1);
    local_bh_enable();
    sock_put(sk);
    return 0;
}

// Binds the port and the first 32 groups, which arrive as a mask; higher groups need
// NETLINK_ADD_MEMBERSHIP. The port is fixed once set: a later bind must name the same one but may
// change the groups.
int netlink_bind(socket* sock, sockaddr* addr, int addr_len) {
    struct sock* sk = sock->sk;
    netlink_sock* nlk = nlk_sk(sk);
    auto* nladdr = reinterpret_cast<sockaddr_nl*>(addr);
    if (addr_len < static_cast<int>(sizeof(sockaddr_nl)) || nladdr->nl_family != AF_NETLINK) return -EINVAL;
    unsigned long groups = nladdr->nl_groups;
    int err;
    if (groups) {
        if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV)) return -EPERM;
        err = netlink_realloc_groups(sk);
        if (err) return err;
    }
    if (nlk->portid && nladdr->nl_pid != nlk->portid) return -EINVAL;
    if (nlk->netlink_bind && groups) {
        int limit = min(32, static_cast<int>(nlk->ngroups));
        for (int group = 0; group < limit; group++) {
            if (!test_bit(group, &groups)) continue;
            // The unit may refuse a group. The groups accepted before it are then undone, and this
            // call has changed neither port nor subscriptions.
            err = nlk->netlink_bind(&init_net, group + 1);
            if (!err) continue;
            netlink_undo_bind(group, groups, sk);
            return err;
        }
    }
    if (!nlk->portid) {
        err = nladdr->nl_pid ? netlink_insert(sk, nladdr->nl_pid) : netlink_autobind(sock);
        if (err) {
            netlink_undo_bind(32, groups, sk);  // the mask holds groups 1 to 32 only
            return err;
        }
    }
    // No groups asked for and none of the first 32 joined, so there is nothing to change. An empty
    // mask otherwise goes on and clears those that are joined.
    if (!groups && (nlk->groups == nullptr || !(nlk->groups[0] & 0xffffffffUL))) return 0;
    netlink_table_grab();
    // The mask replaces the first 32 groups, so those already joined leave the count. With groups
    // 1, 3 and 40 joined and mask 0x2, the count becomes 3 + 1 - 2 = 2, for groups 2 and 40.
    unsigned had = nlk->groups ? static_cast<unsigned>(__builtin_popcountl(nlk->groups[0] & 0xffffffffUL)) : 0;
    netlink_update_subscriptions(sk, nlk->subscriptions + static_cast<unsigned>(__builtin_popcountl(groups)) - had);
    nlk->groups[0] = (nlk->groups[0] & ~0xffffffffUL) | groups;
    // Has to follow the bitmap change, because it builds the listener words from the sockets'
    // bitmaps.
    netlink_update_listeners(sk);
    netlink_table_ungrab();
    return 0;
}

// Sets the destination netlink_sendmsg uses when a message carries no address. AF_UNSPEC clears it
// and needs nothing beyond the family field, which is why the length is checked in two steps.
int netlink_connect(socket* sock, sockaddr* addr, int alen, int) {
    struct sock* sk = sock->sk;
    netlink_sock* nlk = nlk_sk(sk);
    auto* nladdr = reinterpret_cast<sockaddr_nl*>(addr);
    if (alen < static_cast<int>(sizeof(addr->sa_family))) return -EINVAL;
    if (addr->sa_family == AF_UNSPEC) {
        sk->sk_state = 0;
        nlk->dst_portid = 0;
        nlk->dst_group = 0;
        return 0;
    }
    if (addr->sa_family != AF_NETLINK) return -EINVAL;
    if (alen < static_cast<int>(sizeof(sockaddr_nl))) return -EINVAL;
    if ((nladdr->nl_groups || nladdr->nl_pid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND)) return -EPERM;
    int err = 0;
    if (!nlk->portid) err = netlink_autobind(sock);
    if (err == 0) {
        // State 1 marks the socket as connected; netlink_unicast then refuses messages to it from
        // ports other than dst_portid.
        sk->sk_state = 1;
        nlk->dst_portid = nladdr->nl_pid;
        // Keeps the lowest group of the mask: 0x6 gives group 2.
        nlk->dst_group = nladdr->nl_groups ? static_cast<u32>(__builtin_ffs(static_cast<int>(nladdr->nl_groups))) : 0;
    }
    return err;
}

int netlink_getname(socket* sock, sockaddr* addr, int* addr_len, int peer) {
    netlink_sock* nlk = nlk_sk(sock->sk);
    auto* nladdr = reinterpret_cast<sockaddr_nl*>(addr);
    nladdr->nl_family = AF_NETLINK;
    nladdr->nl_pad = 0;
    *addr_len = sizeof(*nladdr);
    if (peer) {
        nladdr->nl_pid = nlk->dst_portid;
        // Turns the number back into a mask: group 3 becomes 0x4.
        nladdr->nl_groups = nlk->dst_group ? 1u << (nlk->dst_group - 1) : 0;
    } else {
        nladdr->nl_pid = nlk->portid;
        nladdr->nl_groups = nlk->groups ? static_cast<u32>(nlk->groups[0]) : 0;
    }
    return 0;
}

int netlink_setsockopt(socket* sock, int level, int optname, char* optval, unsigned optlen) {
    struct sock* sk = sock->sk;
    netlink_sock* nlk = nlk_sk(sk);
    if (level != SOL_NETLINK) return -ENOPROTOOPT;
    unsigned val = 0;
    // With a shorter optlen nothing is read and val stays 0, which switches a flag option off and
    // is refused as a group number.
    if (optlen >= sizeof(int) && get_user(val, reinterpret_cast<unsigned*>(optval))) return -EFAULT;
    switch (optname) {
    case NETLINK_PKTINFO:
        if (val) nlk->flags |= NETLINK_F_RECV_PKTINFO;
        else nlk->flags &= ~NETLINK_F_RECV_PKTINFO;
        return 0;
    case NETLINK_ADD_MEMBERSHIP:
    case NETLINK_DROP_MEMBERSHIP: {
        if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV)) return -EPERM;
        // The unit may have gained groups since this bitmap was made, and the range check below
        // uses the socket's own size.
        int err = netlink_realloc_groups(sk);
        if (err) return err;
        if (!val || val - 1 >= nlk->ngroups) return -EINVAL;
        if (optname == NETLINK_ADD_MEMBERSHIP && nlk->netlink_bind) {
            // Asked before the bit is set, so a refusal leaves nothing to take back. When leaving,
            // the unbind call comes after the bit is cleared.
            err = nlk->netlink_bind(&init_net, static_cast<int>(val));
            if (err) return err;
        }
        netlink_table_grab();
        bool was = test_bit(static_cast<int>(val - 1), nlk->groups);
        bool now = optname == NETLINK_ADD_MEMBERSHIP;
        if (now) set_bit(static_cast<int>(val - 1), nlk->groups);
        else clear_bit(static_cast<int>(val - 1), nlk->groups);
        // Joining a group twice adds 1 - 1 = 0, and leaving one that was not joined adds 0 - 0, so
        // the count keeps matching the bits set.
        netlink_update_subscriptions(sk, nlk->subscriptions + (now ? 1 : 0) - (was ? 1 : 0));
        netlink_update_listeners(sk);
        netlink_table_ungrab();
        if (optname == NETLINK_DROP_MEMBERSHIP && nlk->netlink_unbind) nlk->netlink_unbind(&init_net, static_cast<int>(val));
        return 0;
    }
    case NETLINK_BROADCAST_ERROR:
        if (val) nlk->flags |= NETLINK_F_BROADCAST_SEND_ERROR;
        else nlk->flags &= ~NETLINK_F_BROADCAST_SEND_ERROR;
        return 0;
    case NETLINK_NO_ENOBUFS:
        if (val) {
            // Congestion already recorded ends too, and the senders waiting for it are woken;
            // otherwise they would wait for the next read.
            nlk->flags |= NETLINK_F_RECV_NO_ENOBUFS;
            clear_bit(NETLINK_CONGESTED, &nlk->state);
            wake_up_interruptible(&nlk->wait);
        } else {
            nlk->flags &= ~NETLINK_F_RECV_NO_ENOBUFS;
        }
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

int netlink_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen) {
    netlink_sock* nlk = nlk_sk(sock->sk);
    if (level != SOL_NETLINK) return -ENOPROTOOPT;
    int len;
    if (get_user(len, optlen)) return -EFAULT;
    if (len < 0) return -EINVAL;
    unsigned flag;
    switch (optname) {
    case NETLINK_PKTINFO: flag = NETLINK_F_RECV_PKTINFO; break;
    case NETLINK_BROADCAST_ERROR: flag = NETLINK_F_BROADCAST_SEND_ERROR; break;
    case NETLINK_NO_ENOBUFS: flag = NETLINK_F_RECV_NO_ENOBUFS; break;
    default: return -ENOPROTOOPT;
    }
    if (len < static_cast<int>(sizeof(int))) return -EINVAL;
    // A larger buffer is accepted; the length written back tells the caller that one int was
    // filled in.
    len = sizeof(int);
    int val = (nlk->flags & flag) ? 1 : 0;
    if (put_user(len, optlen) || put_user(val, reinterpret_cast<int*>(optval))) return -EFAULT;
    return 0;
}

// Monitor devices see every message of the units worth watching before
// it reaches a user socket or a kernel unit: a clone per tap, typed by the
// unit and marked for the kernel or for a user.
constinit LIST_HEAD(netlink_tap_all);  // read under RCU
constinit spinlock netlink_tap_lock = SPINLOCK_UNLOCKED;  // guards: netlink_tap_all (writers)

// Finds the unit through the buffer's owner, so the buffer must be charged to its receiver before
// the taps are called.
bool netlink_filter_tap(const skbuff* skb) {
    switch (skb->owner->sk_protocol) {
    case NETLINK_ROUTE:
    case NETLINK_USERSOCK:
    case NETLINK_SOCK_DIAG:
    case NETLINK_NFLOG:
    case NETLINK_XFRM:
    case NETLINK_FIB_LOOKUP:
    case NETLINK_NETFILTER:
    case NETLINK_GENERIC:
        return true;
    }
    return false;
}

int __netlink_deliver_tap_skb(skbuff* skb, net_device* dev) {
    struct sock* sk = skb->owner;
    dev_hold(dev);
    // The tap gets a clone because device, protocol and kind are changed below, while the original
    // goes on to its receiver.
    skbuff* nskb = skb_clone(skb, GFP_ATOMIC);
    int ret = -ENOMEM;
    if (nskb) {
        nskb->dev = dev;
        nskb->l3_proto = htons(static_cast<u16>(sk->sk_protocol));
        // The owner is the receiving socket, so PACKET_KERNEL marks a message on its way into the
        // kernel.
        nskb->rx_kind = (nlk_sk(sk)->flags & NETLINK_F_KERNEL_SOCKET) ? PACKET_KERNEL : PACKET_USER;
        skb_reset_network_header(nskb);
        ret = dev_queue_xmit(nskb);
        if (ret == NET_XMIT_CN) ret = 0;  // queued all the same
    }
    dev_put(dev);
    return ret;
}

void netlink_deliver_tap(skbuff* skb) {
    if (likely(list_empty(&netlink_tap_all)) || !netlink_filter_tap(skb)) return;
    rcu_read_lock();
    netlink_tap* tmp;
    list_for_each_entry_rcu(tmp, &netlink_tap_all, list) {
        // A failure at one tap ends the round for the taps after it. The message itself is still
        // delivered, as no result is passed on.
        if (__netlink_deliver_tap_skb(skb, tmp->dev)) break;
    }
    rcu_read_unlock();
}

// A message queued for a user socket: the taps first, then the reader.
void netlink_queue_skb(struct sock* sk, skbuff* skb) {
    // Comes before the queueing: once queued, the reader can take and free the buffer at any
    // moment.
    netlink_deliver_tap(skb);
    skb_queue_tail(&sk->sk_receive_queue, skb);
    sk->sk_data_ready(sk);
}

// Notes a lost message. The first loss marks the socket congested and reports ENOBUFS; further
// ones are counted without a new report until the mark is cleared. With NETLINK_F_RECV_NO_ENOBUFS
// a loss is counted and nothing else.
void netlink_overrun(struct sock* sk) {
    netlink_sock* nlk = nlk_sk(sk);
    if (!(nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
        if (!test_and_set_bit(NETLINK_CONGESTED, &nlk->state)) {
            sk->sk_err = ENOBUFS;
            sk->sk_error_report(sk);
        }
    }
    atomic_inc(&sk->sk_drops);
}

// Looks at what is charged already and not at the message to come, so one message can take the
// queue past sk_rcvbuf. A congested socket counts as full even when it has room again.
bool netlink_full(struct sock* sk) {
    return atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf || test_bit(NETLINK_CONGESTED, &nlk_sk(sk)->state);
}

void netlink_skb_set_owner_r(skbuff* skb, struct sock* sk) { skb_set_owner_r(skb, sk); }

// 0: charged; 1: look the socket up again; else an error. Consumes the
// buffer and the socket reference on errors and on 1.
int netlink_attachskb(struct sock* sk, skbuff* skb, long* timeo, struct sock* ssk) {
    netlink_sock* nlk = nlk_sk(sk);
    if (netlink_full(sk)) {
        DEFINE_WAIT(wait);
        // No waiting allowed, or no time left. A user sender learns of it through -EAGAIN; when
        // the kernel sends, the receiver is told that it missed something.
        if (!*timeo) {
            if (!ssk || (nlk_sk(ssk)->flags & NETLINK_F_KERNEL_SOCKET)) netlink_overrun(sk);
            sock_put(sk);
            kfree_skb(skb);
            return -EAGAIN;
        }
        prepare_to_wait(&nlk->wait, &wait, TASK_INTERRUPTIBLE);
        // Tested again after joining the wait queue, so that a reader who made room in between is
        // not missed. A dead socket is not waited for.
        if (netlink_full(sk) && !sock_flag(sk, SOCK_DEAD)) *timeo = schedule_timeout(*timeo);
        finish_wait(&nlk->wait, &wait);
        sock_put(sk);
        if (signal_pending(current)) {
            kfree_skb(skb);
            return sock_intr_errno(*timeo);
        }
        // The socket reference is gone, but the buffer still belongs to netlink_unicast, which
        // looks the port up again because the socket may have closed during the sleep.
        return 1;
    }
    netlink_skb_set_owner_r(skb, sk);
    return 0;
}

int netlink_sendskb(struct sock* sk, skbuff* skb) {
    // Read before the queueing, after which the reader may already have freed the buffer.
    int len = static_cast<int>(skb->len);
    netlink_queue_skb(sk, skb);
    sock_put(sk);
    return len;
}

// Runs the unit's input handler at once, in the sender's context, instead of queueing. The result
// is the message length whatever the handler made of it; a unit without a handler gives
// -ECONNREFUSED.
int netlink_unicast_kernel(struct sock* sk, skbuff* skb, struct sock* ssk) {
    netlink_sock* nlk = nlk_sk(sk);
    int ret = -ECONNREFUSED;
    if (nlk->netlink_rcv) {
        ret = static_cast<int>(skb->len);
        netlink_skb_set_owner_r(skb, sk);
        // netlink_ack and netlink_capable read the sender's socket from here.
        NETLINK_CB(skb)->sk = ssk;
        // What one kernel unit tells another is not traffic a monitor shows.
        if (!(nlk_sk(ssk)->flags & NETLINK_F_KERNEL_SOCKET)) netlink_deliver_tap(skb);
        nlk->netlink_rcv(skb);
        consume_skb(skb);
    } else {
        kfree_skb(skb);
    }
    sock_put(sk);
    return ret;
}

// A message built in a large buffer that it mostly leaves empty is first
// copied into one of its own size: every receiver is charged the whole
// buffer, so a queue would otherwise fill after a handful of small replies
// or events and drop the next ones. A buffer someone else holds too (a
// notification that is also echoed to its requester) is copied all the
// same, and the other holder keeps the original.
skbuff* netlink_trim(skbuff* skb, gfp_t allocation) {
    WARN_ON(skb->owner);
    // Copies when the unused tail is at least half of the charge: of 8192 charged bytes, 3000
    // spare keep the buffer and 5000 spare cause a copy. If the copy fails, the large buffer is
    // used after all.
    if (skb_tailroom(skb) * 2 < skb->mem_charge) return skb;
    skbuff* n = skb_copy_expand(skb, 0, 0, allocation);
    if (!n) return skb;
    consume_skb(skb);
    return n;
}

}  // namespace

// Delivers to one port and consumes the buffer whatever the outcome. Returns the message length on
// success, or a negative error.
int netlink_unicast(struct sock* ssk, skbuff* skb, u32 portid, int nonblock) {
    skb = netlink_trim(skb, in_softirq() ? GFP_ATOMIC : GFP_KERNEL);
    // Set once, outside the loop: netlink_attachskb lowers it, so repeated rounds share one time
    // limit.
    long timeo = sock_sndtimeo(ssk, nonblock);
    for (;;) {
        struct sock* sk = netlink_lookup(ssk->sk_protocol, portid);
        if (!sk) {
            kfree_skb(skb);
            return -ECONNREFUSED;
        }
        netlink_sock* nlk = nlk_sk(sk);
        if (sk->sk_state == 1 && nlk->dst_portid != nlk_sk(ssk)->portid) {
            sock_put(sk);
            kfree_skb(skb);
            return -ECONNREFUSED;
        }
        if (nlk->flags & NETLINK_F_KERNEL_SOCKET) return netlink_unicast_kernel(sk, skb, ssk);
        if (sk_filter(sk, skb)) {
            // A message that the receiver's filter refuses counts as sent; the sender is not told.
            int len = static_cast<int>(skb->len);
            kfree_skb(skb);
            sock_put(sk);
            return len;
        }
        int err = netlink_attachskb(sk, skb, &timeo, ssk);
        if (err == 1) continue;
        if (err) return err;
        return netlink_sendskb(sk, skb);
    }
}

// Lets a unit find out whether anyone listens before it builds a message. The answer can be out of
// date as soon as it is given, since subscriptions may change at any time.
int netlink_has_listeners(struct sock* sk, unsigned group) {
    BUG_ON(!(nlk_sk(sk)->flags & NETLINK_F_KERNEL_SOCKET));
    rcu_read_lock();
    listeners_rec* l = rcu_dereference(nl_table[sk->sk_protocol].listeners);
    // For group 0, group - 1 wraps to the largest unsigned value and fails the range test.
    int res = l && group - 1 < nl_table[sk->sk_protocol].groups && test_bit(static_cast<int>(group - 1), l->masks);
    rcu_read_unlock();
    return res;
}

namespace {

// State of one broadcast, carried from socket to socket. skb2 is a reference or clone that no
// socket has taken yet and that the next one can use. delivery_failure is set for sockets that
// asked for it through NETLINK_BROADCAST_ERROR.
struct broadcast_state {
    struct sock* exclude_sk;
    u32 portid;
    u32 group;
    bool failure;
    bool congested;
    bool delivered;
    bool delivery_failure;
    gfp_t allocation;
    skbuff* skb;
    skbuff* skb2;
    int (*filter)(struct sock* dsk, skbuff* skb, void* data);
    void* filter_data;
};

void do_one_broadcast(struct sock* sk, broadcast_state* p) {
    netlink_sock* nlk = nlk_sk(sk);
    if (p->exclude_sk == sk) return;
    // Leaves out the excluded port and sockets without the group; a bitmap too short to hold the
    // group's bit counts as not subscribed.
    if (nlk->portid == p->portid || p->group - 1 >= nlk->ngroups || !test_bit(static_cast<int>(p->group - 1), nlk->groups))
        return;
    // After one failed clone no more are tried; the remaining subscribers are told that they
    // missed a message.
    if (p->failure) {
        netlink_overrun(sk);
        return;
    }
    sock_hold(sk);
    if (!p->skb2) {
        // The first receiver can get the original buffer itself if nobody else holds it. The extra
        // reference makes it shared, so later receivers get clones.
        if (skb_shared(p->skb)) {
            p->skb2 = skb_clone(p->skb, p->allocation);
        } else {
            p->skb2 = skb_get(p->skb);
            skb_orphan(p->skb2);
        }
    }
    if (!p->skb2) {
        netlink_overrun(sk);
        p->failure = true;
        if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR) p->delivery_failure = true;
    } else if ((p->filter && p->filter(sk, p->skb2, p->filter_data)) || sk_filter(sk, p->skb2)) {
        kfree_skb(p->skb2);
        p->skb2 = nullptr;
    } else if (!netlink_full(sk)) {
        netlink_skb_set_owner_r(p->skb2, sk);
        netlink_queue_skb(sk, p->skb2);
        // More than half full: with a sk_rcvbuf of 200000, above 100000. The broadcaster yields at
        // the end, if it may sleep, to let readers catch up.
        p->congested |= atomic_read(&sk->sk_rmem_alloc) > (sk->sk_rcvbuf >> 1);
        p->delivered = true;
        p->skb2 = nullptr;
    } else {
        // skb2 stays in place, so the next subscriber can take it without another clone.
        netlink_overrun(sk);
        if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR) p->delivery_failure = true;
    }
    sock_put(sk);
}

}  // namespace

// Sends to all subscribers of a group and consumes the buffer. Returns 0 if at least one got it
// and -ESRCH if none did. -ENOBUFS comes first: it is returned when a socket with
// NETLINK_F_BROADCAST_SEND_ERROR missed the message, even if others got it.
int netlink_broadcast_filtered(struct sock* ssk, skbuff* skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(struct sock* dsk, skbuff* skb, void* data), void* filter_data) {
    skb = netlink_trim(skb, allocation);
    broadcast_state info = {ssk, portid, group, false, false, false, false, allocation, skb, nullptr, filter,
                            filter_data};
    // Holds the user count and not the spinlock, because cloning with the caller's allocation
    // flags may sleep.
    netlink_lock_table();
    netlink_sock* n;
    hlist_for_each_entry(n, &nl_table[ssk->sk_protocol].mc_list, mc_node) do_one_broadcast(&n->sk, &info);
    netlink_unlock_table();
    consume_skb(skb);
    if (info.delivery_failure) {
        kfree_skb(info.skb2);
        return -ENOBUFS;
    }
    consume_skb(info.skb2);
    if (info.delivered) {
        if (info.congested && (allocation & __GFP_WAIT)) cond_resched();
        return 0;
    }
    return -ESRCH;
}

int netlink_broadcast(struct sock* ssk, skbuff* skb, u32 portid, u32 group, gfp_t allocation) {
    return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}

// Leaves an error on the group's subscribers, apart from the sender and portid. The code comes in
// negative: -ENOBUFS is stored as ENOBUFS. Returns how many were passed over because they opted
// out of ENOBUFS.
int netlink_set_err(struct sock* ssk, u32 portid, u32 group, int error) {
    const int code = -error;  // the pending error of a socket is positive
    int skipped = 0;
    read_lock(&nl_table_lock);
    netlink_sock* n;
    hlist_for_each_entry(n, &nl_table[ssk->sk_protocol].mc_list, mc_node) {
        struct sock* sk = &n->sk;
        if (sk == ssk || n->portid == portid || group - 1 >= n->ngroups || !test_bit(static_cast<int>(group - 1), n->groups))
            continue;
        if (code == ENOBUFS && (n->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
            skipped++;
            continue;
        }
        sk->sk_err = code;
        sk->sk_error_report(sk);
    }
    read_unlock(&nl_table_lock);
    return skipped;
}

namespace {

int netlink_sendmsg(kiocb*, socket* sock, msghdr* m, size_t len) {
    struct sock* sk = sock->sk;
    netlink_sock* nlk = nlk_sk(sk);
    if (m->msg_flags & MSG_OOB) return -EOPNOTSUPP;
    scm_data scm = {nullptr, nullptr, {task_tgid_vnr(current), current_uid(), current_cred()->gid}};
    int err = __scm_send(sock, m, &scm);
    if (err < 0) return err;
    u32 dst_portid, dst_group;
    u32 cb_flags = 0;
    if (m->msg_namelen) {
        auto* addr = static_cast<sockaddr_nl*>(m->msg_name);
        err = -EINVAL;
        if (addr->nl_family != AF_NETLINK) goto out;
        dst_portid = addr->nl_pid;
        dst_group = addr->nl_groups ? static_cast<u32>(__builtin_ffs(static_cast<int>(addr->nl_groups))) : 0;
        err = -EPERM;
        if ((dst_group || dst_portid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND)) goto out;
        // Notes that this call named its destination, which netlink_capable accepts in place of
        // the opener's capability.
        cb_flags |= NETLINK_SKB_DST;
    } else {
        dst_portid = nlk->dst_portid;
        dst_group = nlk->dst_group;
    }
    // The receiver answers to the port stored in the buffer, so an unbound sender gets one before
    // the message is built.
    if (!nlk->portid) {
        err = netlink_autobind(sock);
        if (err) goto out;
    }
    err = -EMSGSIZE;
    if (len > static_cast<size_t>(sk->sk_sndbuf - 32)) goto out;
    {
        err = -ENOBUFS;
        skbuff* skb = alloc_skb(static_cast<u32>(len), GFP_KERNEL);
        if (!skb) goto out;
        netlink_skb_parms* cb = NETLINK_CB(skb);
        cb->portid = nlk->portid;
        cb->dst_group = dst_group;
        cb->creds = {scm.creds.pid, scm.creds.uid, scm.creds.gid};
        cb->flags = cb_flags;
        cb->sk = nullptr;
        skb_put(skb, static_cast<u32>(len));
        if (skb_copy_datagram_from_iter(skb, 0, &m->msg_iter, static_cast<int>(len))) {
            kfree_skb(skb);
            err = -EFAULT;
            goto out;
        }
        if (dst_group) {
            // The broadcast and the unicast below consume one reference each.
            atomic_inc(&skb->ref_count);
            // dst_portid is left out here because the unicast below reaches it, so a subscriber
            // with that port gets the message once. The broadcast's own result is not reported.
            netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
        }
        // Runs for group messages too; with no port named it goes to port 0, that of the kernel
        // socket. Its result is what the caller sees.
        err = netlink_unicast(sk, skb, dst_portid, m->msg_flags & MSG_DONTWAIT);
    }
out:
    scm_destroy(&scm);
    return err;
}

int netlink_recvmsg(kiocb*, socket* sock, msghdr* m, size_t len, int flags) {
    struct sock* sk = sock->sk;
    netlink_sock* nlk = nlk_sk(sk);
    if (flags & MSG_OOB) return -EOPNOTSUPP;
    int err = 0;
    size_t copied = 0;
    skbuff* skb = skb_recv_datagram(sk, static_cast<unsigned>(flags), flags & MSG_DONTWAIT, &err);
    if (skb) {
        // Remembers the reader's buffer size, so that netlink_dump can fill parts that fit it.
        if (len > nlk->max_recvmsg_len) nlk->max_recvmsg_len = min(len, NLMSG_GOODSIZE_MAX);
        copied = skb->len;
        // MSG_TRUNC in the returned flags tells the reader that the message was cut to its buffer.
        if (len < copied) {
            m->msg_flags |= MSG_TRUNC;
            copied = len;
        }
        err = skb_copy_datagram_iter(skb, 0, &m->msg_iter, static_cast<int>(copied));
        netlink_skb_parms* cb = NETLINK_CB(skb);
        if (m->msg_name) {
            auto* addr = static_cast<sockaddr_nl*>(m->msg_name);
            addr->nl_family = AF_NETLINK;
            addr->nl_pad = 0;
            addr->nl_pid = cb->portid;
            addr->nl_groups = cb->dst_group ? 1u << (cb->dst_group - 1) : 0;
            m->msg_namelen = sizeof(*addr);
        }
        if (nlk->flags & NETLINK_F_RECV_PKTINFO) {
            u32 group = cb->dst_group;
            put_cmsg(m, SOL_NETLINK, NETLINK_PKTINFO, sizeof(group), &group);
        }
        if (test_bit(SOCK_PASSCRED, &sock->flags)) {
            ucred uc = {cb->creds.pid, cb->creds.uid, cb->creds.gid};
            put_cmsg(m, SOL_SOCKET, SCM_CREDENTIALS, sizeof(uc), &uc);
        }
        // A reader that passes MSG_TRUNC gets the full length: a 5000-byte message read into 1000
        // bytes returns 5000.
        if (flags & MSG_TRUNC) copied = skb->len;
        skb_free_datagram(sk, skb);
        // The reader's own calls drive its dump: the next part is made once the queue is at most
        // half full, so a slow reader is not flooded. cb_running is read without the mutex here;
        // netlink_dump tests it again under the mutex.
        if (nlk->cb_running && atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf / 2) {
            int ret = netlink_dump(sk);
            if (ret) {
                // This call still returns the data it copied, so the dump's error is left pending
                // on the socket.
                sk->sk_err = -ret;
                sk->sk_error_report(sk);
            }
        }
    }
    // Congestion ends when the queue is empty and not at the first free space. Once the mark is
    // gone, reads wake the blocked senders, who test for room themselves.
    if (skb_queue_empty(&sk->sk_receive_queue)) clear_bit(NETLINK_CONGESTED, &nlk->state);
    if (!test_bit(NETLINK_CONGESTED, &nlk->state)) wake_up_interruptible(&nlk->wait);
    return err ? err : static_cast<int>(copied);
}

// Kernel sockets receive through netlink_rcv and are not meant to have messages queued, so a call
// here is a bug.
void netlink_data_ready(struct sock*) { BUG(); }

}  // namespace

// Creates a unit's kernel socket, and registers the unit if nobody has yet. cfg may be null, which
// means no input handler, no bind hooks and default values. Returns null on failure.
struct sock* __netlink_kernel_create(net* ns, int unit, void* owner, const netlink_unit_config* cfg) {
    if (unit < 0 || unit >= MAX_LINKS) return nullptr;
    socket* sock;
    if (sock_create_lite(AF_NETLINK, SOCK_DGRAM, unit, &sock)) return nullptr;
    if (__netlink_create(ns, sock, cfg ? cfg->cb_mutex : nullptr, unit) < 0) {
        sock_release(sock);
        return nullptr;
    }
    // The nl_groups mask of an address covers 32 groups, so a unit has at least that many; a cfg
    // asking for 5 gets 32.
    unsigned groups = cfg && cfg->groups >= 32 ? cfg->groups : 32;
    auto* listeners = static_cast<listeners_rec*>(kzalloc(sizeof(listeners_rec) + group_words(groups) * sizeof(long), GFP_KERNEL));
    struct sock* sk = sock->sk;
    if (!listeners) goto out_release;
    sk->sk_data_ready = netlink_data_ready;
    if (cfg && cfg->input) nlk_sk(sk)->netlink_rcv = cfg->input;
    // Port 0 is the address of the kernel. As netlink_insert refuses a taken id, a second kernel
    // socket on the same unit fails here while the first exists.
    if (netlink_insert(sk, 0)) goto out_release;
    // Set after the last step that can fail, because netlink_release of a flagged socket takes one
    // registration off the unit, and none has been added before this point.
    nlk_sk(sk)->flags |= NETLINK_F_KERNEL_SOCKET;
    local_bh_disable();
    sock_prot_inuse_add(&netlink_proto, 1);
    local_bh_enable();
    netlink_table_grab();
    if (!nl_table[unit].registered) {
        nl_table[unit].groups = groups;
        nl_table[unit].listeners = listeners;
        // User sockets created later share this mutex, whether it came from cfg or is the kernel
        // socket's own.
        nl_table[unit].cb_mutex = nlk_sk(sk)->cb_mutex;
        nl_table[unit].module = static_cast<struct module*>(owner);
        nl_table[unit].bind = cfg ? cfg->bind : nullptr;
        nl_table[unit].unbind = cfg ? cfg->unbind : nullptr;
        nl_table[unit].flags = cfg ? cfg->flags : 0;
        nl_table[unit].registered = 1;
    } else {
        // The unit was registered already, as NETLINK_USERSOCK is from start-up. Its settings and
        // listener bitmap stay, so the new bitmap is not needed.
        kfree(listeners);
        nl_table[unit].registered++;
    }
    netlink_table_ungrab();
    return sk;
out_release:
    kfree(listeners);
    netlink_kernel_release(sk);
    return nullptr;
}

// Accepts null. sock_release leads to netlink_release, which also takes back the unit's
// registration.
void netlink_kernel_release(struct sock* sk) {
    if (!sk || !sk->sk_socket) return;
    sock_release(sk->sk_socket);
}

namespace {

const family_ops netlink_family_ops = {
    .family = AF_NETLINK,
    .create = netlink_create,
    .owner = nullptr,
};

// /proc/net/netlink: units in order, each unit's port table.
int netlink_seq_show(seq_file* seq, void*) {
    seq_puts(seq, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops     Inode\n");
    // Held for the whole table, so that no socket can leave a slot's chain while it is printed.
    read_lock_bh(&nl_table_lock);
    for (int unit = 0; unit < MAX_LINKS; unit++) {
        for (unsigned slot = 0; slot < PORT_HASH_SLOTS; slot++) {
            netlink_sock* n;
            hlist_for_each_entry(n, &nl_table[unit].ports[slot], port_node) {
                struct sock* s = &n->sk;
                seq_printf(seq, "%pK %-3d %-6u %08x %-8d %-8d %d %-8d %-8d %-8lu\n", static_cast<void*>(s), unit,
                           n->portid, n->groups ? static_cast<u32>(n->groups[0]) : 0u, sk_rmem_alloc_get(s),
                           sk_wmem_alloc_get(s), n->cb_running ? 1 : 0, atomic_read(&s->sk_refcnt), atomic_read(&s->sk_drops),
                           sock_i_ino(s));
            }
        }
    }
    read_unlock_bh(&nl_table_lock);
    return 0;
}

int netlink_seq_open(inode*, file* f) { return single_open(f, netlink_seq_show, nullptr); }

const file_operations netlink_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = netlink_seq_open,
    .release = single_release,
};

int netlink_net_init(net*) { return proc_create("net/netlink", 0, nullptr, &netlink_seq_fops) ? 0 : -ENOMEM; }
void netlink_net_exit(net*) { remove_proc_entry("net/netlink", nullptr); }

pernet_operations netlink_net_ops = {
    .list = LIST_HEAD_INIT(netlink_net_ops.list),
    .init = netlink_net_init,
    .exit = netlink_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

int netlink_proto_init() {
    if (int err = proto_register(&netlink_proto, 0)) return err;
    // The user-to-user unit exists from start-up, without a kernel socket.
    auto* l = static_cast<listeners_rec*>(kzalloc(sizeof(listeners_rec) + group_words(32) * sizeof(long), GFP_KERNEL));
    if (!l) panic("netlink_add_usersock_entry: Cannot allocate listeners\n");
    netlink_table_grab();
    nl_table[NETLINK_USERSOCK].groups = 32;
    nl_table[NETLINK_USERSOCK].listeners = l;
    nl_table[NETLINK_USERSOCK].registered = 1;
    nl_table[NETLINK_USERSOCK].flags = NL_CFG_F_NONROOT_SEND;
    netlink_table_ungrab();
    // Comes after the unit is set up, since sockets can be created from here on.
    if (int err = sock_register(&netlink_family_ops)) return err;
    ignore_result(register_pernet_subsys(&netlink_net_ops));
    rtnetlink_init();
    return 0;
}

}  // namespace

core_initcall(netlink_proto_init);

// ---- Requests, acknowledgements and dumps ----

namespace {

// Produces the next part of the socket's running dump.
int netlink_dump(struct sock* sk) {
    netlink_sock* nlk = nlk_sk(sk);
    mutex_lock(nlk->cb_mutex);
    int err = -EINVAL;
    skbuff* skb = nullptr;
    if (!nlk->cb_running) goto errout;
    err = -ENOBUFS;
    // The reader has to take messages before more are made. The dump stays running and goes on at
    // a later call.
    if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf) goto errout;
    {
        netlink_callback* cb = &nlk->cb;
        u32 alloc_min = max<u32>(cb->min_dump_alloc, NLMSG_GOODSIZE);
        // Prefers a buffer as large as the biggest read so far, which moves more entries per call.
        // Failure is no harm and gives no warning, because the smaller size is tried next.
        if (alloc_min < nlk->max_recvmsg_len) {
            skb = alloc_skb(static_cast<u32>(nlk->max_recvmsg_len), GFP_KERNEL | __GFP_NOWARN);
            // Reserve what lies beyond the reader's buffer so a part never
            // exceeds it.
            if (skb && skb_tailroom(skb) > nlk->max_recvmsg_len)
                skb_reserve(skb, skb_tailroom(skb) - static_cast<u32>(nlk->max_recvmsg_len));
        }
        if (!skb) {
            skb = alloc_skb(alloc_min, GFP_KERNEL);
            if (skb && skb_tailroom(skb) > alloc_min) skb_reserve(skb, skb_tailroom(skb) - alloc_min);
        }
        if (!skb) goto errout;
        netlink_skb_set_owner_r(skb, sk);
        int len = cb->dump(skb, cb);
        // A positive result means that more may follow: the part is queued and cb_running stays
        // set. Zero or a negative error ends the dump with the closing message below.
        if (len > 0) {
            mutex_unlock(nlk->cb_mutex);
            if (sk_filter(sk, skb))
                kfree_skb(skb);
            else
                netlink_queue_skb(sk, skb);
            return 0;
        }
        // No room for the closing message. -ENOBUFS is returned and cb_running stays set, so a
        // later call tries again with a new buffer.
        if (skb_tailroom(skb) < static_cast<u32>(nlmsg_total_size(sizeof(len)))) goto errout_skb;
        nlmsghdr* nlh = __nlmsg_put(skb, nlk->portid, cb->nlh->nlmsg_seq, NLMSG_DONE, sizeof(len), NLM_F_MULTI);
        // A sequence number that moved between parts means that the dumped data changed, and the
        // flag tells the reader that the parts may not fit together. A prev_seq of zero, as at the
        // start, gives nothing to compare.
        if (cb->prev_seq && cb->seq != cb->prev_seq) nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
        cb->prev_seq = cb->seq;
        // The final result travels as the payload: 0, or the dumper's negative error.
        memcpy(nlmsg_data(nlh), &len, sizeof(len));
        if (sk_filter(sk, skb))
            kfree_skb(skb);
        else
            netlink_queue_skb(sk, skb);
        if (cb->done) cb->done(cb);
        nlk->cb_running = false;
        skbuff* req = cb->skb;
        cb->skb = nullptr;
        mutex_unlock(nlk->cb_mutex);
        module_put(static_cast<module*>(cb->module));
        consume_skb(req);
        return 0;
    }
errout_skb:
    mutex_unlock(nlk->cb_mutex);
    kfree_skb(skb);
    return err;
errout:
    mutex_unlock(nlk->cb_mutex);
    return err;
}

}  // namespace

int __netlink_dump_start(struct sock* ssk, skbuff* skb, const nlmsghdr* nlh, netlink_dump_control* control) {
    // The dump goes on after the input handler has returned, and nlh points into this buffer. The
    // reference passes to cb->skb or is dropped on the error paths.
    atomic_inc(&skb->ref_count);
    // The dump is kept in the requester's socket, found by the port the request came from, as that
    // socket's reads carry it on.
    struct sock* sk = netlink_lookup(ssk->sk_protocol, NETLINK_CB(skb)->portid);
    if (!sk) {
        kfree_skb(skb);
        return -ECONNREFUSED;
    }
    netlink_sock* nlk = nlk_sk(sk);
    mutex_lock(nlk->cb_mutex);
    // A socket has room for one dump; a second request gets -EBUSY until the first has ended.
    if (nlk->cb_running) {
        mutex_unlock(nlk->cb_mutex);
        sock_put(sk);
        kfree_skb(skb);
        return -EBUSY;
    }
    // The dumper's code must stay while the dump runs.
    if (!try_module_get(static_cast<module*>(control->module))) {
        mutex_unlock(nlk->cb_mutex);
        sock_put(sk);
        kfree_skb(skb);
        return -EPROTONOSUPPORT;
    }
    netlink_callback* cb = &nlk->cb;
    // Clears what the last dump left behind, such as its sequence numbers, so that the new one
    // starts from the beginning.
    memset(cb, 0, sizeof(*cb));
    cb->dump = control->dump;
    cb->done = control->done;
    cb->nlh = nlh;
    cb->data = control->data;
    cb->module = control->module;
    cb->min_dump_alloc = control->min_dump_alloc;
    cb->skb = skb;
    nlk->cb_running = true;
    mutex_unlock(nlk->cb_mutex);
    // Makes the first part right away, after the mutex is released because netlink_dump takes it
    // itself. netlink_recvmsg asks for the rest.
    int ret = netlink_dump(sk);
    sock_put(sk);
    if (ret) return ret;
    // The dump replaces the acknowledgement.
    return -EINTR;
}

void netlink_ack(skbuff* in_skb, nlmsghdr* nlh, int err) {
    size_t payload = sizeof(nlmsgerr);
    // A failure quotes the whole request, a success its header alone. For a failed request of 36
    // bytes the payload is 20 + 36 - 16 = 40 bytes.
    if (err) payload += nlh->nlmsg_len - NLMSG_HDRLEN;
    skbuff* skb = nlmsg_new(payload, GFP_KERNEL);
    struct sock* in_sk = NETLINK_CB(in_skb)->sk;
    if (!skb) {
        // With no memory for a reply, the error is left on the requester's socket, so that it does
        // not wait for an answer in ignorance.
        struct sock* sk = netlink_lookup(in_sk->sk_protocol, NETLINK_CB(in_skb)->portid);
        if (sk) {
            sk->sk_err = ENOBUFS;
            sk->sk_error_report(sk);
            sock_put(sk);
        }
        return;
    }
    nlmsghdr* rep = __nlmsg_put(skb, NETLINK_CB(in_skb)->portid, nlh->nlmsg_seq, NLMSG_ERROR, static_cast<int>(payload), 0);
    auto* errmsg = static_cast<nlmsgerr*>(nlmsg_data(rep));
    errmsg->error = err;
    memcpy(&errmsg->msg, nlh, err ? nlh->nlmsg_len : sizeof(*nlh));
    // Does not wait for room: a requester that lets its queue fill up must not hold up the unit's
    // input handling.
    netlink_unicast(in_sk, skb, NETLINK_CB(in_skb)->portid, MSG_DONTWAIT);
}

// Walks the messages packed in one buffer and hands the requests to cb. The result is 0 in all
// cases: a message's error goes back to the sender through netlink_ack, and the messages after it
// are still handled.
int netlink_rcv_skb(skbuff* skb, int (*cb)(skbuff*, nlmsghdr*)) {
    while (skb->len >= static_cast<u32>(nlmsg_total_size(0))) {
        nlmsghdr* nlh = nlmsg_hdr(skb);
        // A length below the header size is refused because zero would keep the loop on the same
        // message forever. One larger than what is left means an incomplete message. Either way
        // the rest of the buffer is dropped.
        if (nlh->nlmsg_len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len) return 0;
        int err = 0;
        // Control types and messages without the request flag skip cb but are still acknowledged
        // if NLM_F_ACK is set.
        if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
            err = cb(skb, nlh);
            // __netlink_dump_start returns this when a dump has begun; its messages are the
            // answer, so none is sent here.
            if (err == -EINTR) goto skip;
        }
        if ((nlh->nlmsg_flags & NLM_F_ACK) || err) netlink_ack(skb, nlh, err);
    skip:
        u32 msglen = NLMSG_ALIGN(nlh->nlmsg_len);
        // The last message may come without its padding: length 37 aligns to 40, more than the 37
        // bytes left.
        if (msglen > skb->len) msglen = skb->len;
        skb_pull(skb, msglen);
    }
    return 0;
}

// Sends an event to a group and, with report set, to the requester as well. The requester's port
// is left out of the broadcast, so it does not get the event twice.
int nlmsg_notify(struct sock* sk, skbuff* skb, u32 portid, unsigned group, int report, gfp_t flags) {
    int err = 0;
    if (group) {
        int exclude_portid = 0;
        if (report) {
            // The broadcast and the unicast consume a reference each.
            atomic_inc(&skb->ref_count);
            exclude_portid = static_cast<int>(portid);
        }
        NETLINK_CB(skb)->dst_group = group;
        err = netlink_broadcast(sk, skb, static_cast<u32>(exclude_portid), group, flags);
    }
    if (report) {
        int err2 = netlink_unicast(sk, skb, portid, MSG_DONTWAIT);
        // Once the requester is served, a group without listeners is no error. Other broadcast
        // errors take precedence over the unicast's result.
        if (!err || err == -ESRCH) err = err2 > 0 ? 0 : err2;
    }
    return err;
}

// A buffer for a netlink message; the socket and the port play no part.
skbuff* netlink_alloc_skb(struct sock*, unsigned size, u32, gfp_t gfp_mask) { return alloc_skb(size, gfp_mask); }

// A sender may act with a capability when it named its destination
// explicitly or opened the socket with the capability, and has it now.
bool netlink_capable(const skbuff* skb, int cap) {
    const netlink_skb_parms* cb = NETLINK_CB(const_cast<skbuff*>(skb));
    bool opener = cb->sk && cap_raised(nlk_sk(cb->sk)->opener_caps, cap);
    return ((cb->flags & NETLINK_SKB_DST) || opener) && capable(cap);
}

bool netlink_net_capable(const skbuff* skb, int cap) { return netlink_capable(skb, cap); }

// Changes the unit's number of groups, with a minimum of 32. The caller holds the table grab,
// hence GFP_ATOMIC. The sockets' own bitmaps grow later, in netlink_realloc_groups.
int __netlink_change_ngroups(struct sock* sk, unsigned groups) {
    if (groups < 32) groups = 32;
    netlink_unit* tbl = &nl_table[sk->sk_protocol];
    int err = 0;
    // Compared in words: with 64-bit longs, going from 32 to 64 groups needs no new array and
    // going to 65 does. A smaller count keeps the array.
    if (group_words(tbl->groups) < group_words(groups)) {
        auto* n = static_cast<listeners_rec*>(kzalloc(sizeof(listeners_rec) + group_words(groups) * sizeof(long), GFP_ATOMIC));
        if (!n) {
            err = -ENOMEM;
        } else {
            listeners_rec* old = tbl->listeners;
            memcpy(n->masks, old->masks, group_words(tbl->groups) * sizeof(long));
            // Published after the old words are copied in, so readers do not see listeners vanish.
            // The old array is freed once its readers are done.
            rcu_assign_pointer(tbl->listeners, n);
            call_rcu(&old->rcu, listeners_free_rcu);
        }
    }
    if (!err) tbl->groups = groups;
    return err;
}

int netlink_change_ngroups(struct sock* sk, unsigned groups) {
    netlink_table_grab();
    int err = __netlink_change_ngroups(sk, groups);
    netlink_table_ungrab();
    return err;
}

// Takes a group away from all its subscribers. Needs the table grab, as it changes bitmaps and
// mc_list, and does not call the unit's unbind hook.
void __netlink_clear_multicast_users(struct sock* ksk, unsigned group) {
    netlink_sock* n;
    hash_list_link* next;
    for (hash_list_link* pos = nl_table[ksk->sk_protocol].mc_list.first; pos; pos = next) {
        // Read ahead, because losing its last subscription unlinks the entry from this list.
        next = pos->next;
        n = container_of(pos, netlink_sock, mc_node);
        if (!n->groups || group - 1 >= n->ngroups || !test_bit(static_cast<int>(group - 1), n->groups)) continue;
        clear_bit(static_cast<int>(group - 1), n->groups);
        netlink_update_subscriptions(&n->sk, n->subscriptions - 1);
        netlink_update_listeners(&n->sk);
    }
}

int netlink_add_tap(netlink_tap* nt) {
    if (unlikely(nt->dev->type != ARPHRD_NETLINK)) return -EINVAL;
    spin_lock(&netlink_tap_lock);
    list_add_rcu(&nt->list, &netlink_tap_all);
    spin_unlock(&netlink_tap_lock);
    // Keeps the tap's module loaded until netlink_remove_tap drops the reference.
    __module_get(nt->module);
    return 0;
}
EXPORT_SYMBOL(netlink_add_tap);
EXPORT_SYMBOL(__netlink_kernel_create);
EXPORT_SYMBOL(netlink_kernel_release);
EXPORT_SYMBOL(netlink_unicast);
EXPORT_SYMBOL(netlink_broadcast);
EXPORT_SYMBOL(netlink_broadcast_filtered);
EXPORT_SYMBOL(netlink_set_err);
EXPORT_SYMBOL(netlink_has_listeners);
EXPORT_SYMBOL(__nlmsg_put);
EXPORT_SYMBOL(netlink_ack);
EXPORT_SYMBOL(netlink_rcv_skb);
EXPORT_SYMBOL(__netlink_dump_start);
EXPORT_SYMBOL(nlmsg_notify);
EXPORT_SYMBOL(netlink_alloc_skb);
EXPORT_SYMBOL(netlink_capable);
EXPORT_SYMBOL(netlink_net_capable);

// Looks for the tap in the list first, so removing one that was not added gives -ENODEV and leaves
// its module reference alone.
int netlink_remove_tap(netlink_tap* nt) {
    bool found = false;
    spin_lock(&netlink_tap_lock);
    netlink_tap* tmp;
    list_for_each_entry(tmp, &netlink_tap_all, list) {
        if (tmp == nt) {
            list_del_rcu(&nt->list);  // readers inside it still find their way on
            found = true;
            break;
        }
    }
    spin_unlock(&netlink_tap_lock);
    if (!found) {
        pr_warn("__netlink_remove_tap: %p not found\n", static_cast<void*>(nt));
        synchronize_net();
        return -ENODEV;
    }
    module_put(nt->module);
    // Waits for deliveries that were already walking the list, so that none of them still uses nt
    // after the return.
    synchronize_net();
    return 0;
}
EXPORT_SYMBOL(netlink_remove_tap);

int netlink_register_notifier(notifier* nb) { return atomic_notifier_chain_register(&netlink_chain, nb); }
EXPORT_SYMBOL(netlink_register_notifier);

int netlink_unregister_notifier(notifier* nb) { return atomic_notifier_chain_unregister(&netlink_chain, nb); }
EXPORT_SYMBOL(netlink_unregister_notifier);
