// Socket diagnostics dispatcher: unit 4's kernel socket hands requests to
// the handler of their address family. Sockets are named by a cookie: a
// number drawn from a counter on first use, stable for the socket's life
// and unrelated to where the socket lies in memory.
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/sock_diag.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/filter.h>
#include <ulvek/rcupdate.h>
#include <ulvek/string.h>
#include <ulvek/init.h>
#include <ulvek/kmod.h>
#include <ulvek/mutex.h>
#include <ulvek/spinlock.h>

namespace {

// Answers netlink diagnostic requests by passing each message to a handler registered for its
// address family, asking for a module to be loaded when the slot is empty. A buffer enters through
// sock_diag_rcv, which holds the request mutex while sock_diag_rcv_msg takes the table mutex and
// calls the handler, so the locks nest in that order. The remaining functions name sockets by
// cookie and write memory and filter attributes into a reply.
constinit DEFINE_MUTEX(sock_diag_mutex);        // guards: one request buffer at a time
constinit DEFINE_MUTEX(sock_diag_table_mutex);  // guards: the handler table
// Indexed directly by family, null where nothing is registered; the extra element makes
// SOCK_DIAG_FAMILY_MAX itself a valid index.
const sock_diag_handler* sock_diag_handlers[SOCK_DIAG_FAMILY_MAX + 1];
int (*inet_rcv_compat)(skbuff* skb, nlmsghdr* nlh);
constinit DEFINE_SPINLOCK(cookie_lock);  // guards: next_cookie and cookies being drawn
// Starts at 1 because a sk_cookie of 0 means that none has been drawn yet.
u64 next_cookie = 1;

u64 sock_gen_cookie(struct sock* sk) {
    unsigned long flags;
    spin_lock_irqsave(&cookie_lock, flags);
    // Test and draw share one lock hold, so two CPUs asking for a socket's first cookie get the
    // same number.
    if (!sk->sk_cookie) sk->sk_cookie = next_cookie++;
    u64 cookie = sk->sk_cookie;
    spin_unlock_irqrestore(&cookie_lock, flags);
    return cookie;
}

int sock_diag_rcv_msg(skbuff* skb, nlmsghdr* nlh) {
    switch (nlh->nlmsg_type) {
    case 18:
    case 19: {
        // The load is requested before the table mutex is taken, because registering a hook needs
        // that mutex and would deadlock against a thread waiting for the module. This unlocked
        // test is only a hint; the pointer is read again under the mutex.
        if (!inet_rcv_compat) ignore_result(request_module("net-pf-%d-proto-%d-type-%d", AF_NETLINK, 4, 2));
        mutex_lock(&sock_diag_table_mutex);
        int ret = inet_rcv_compat ? inet_rcv_compat(skb, nlh) : -EOPNOTSUPP;
        mutex_unlock(&sock_diag_table_mutex);
        return ret;
    }
    case SOCK_DIAG_BY_FAMILY: {
        if (nlmsg_len(nlh) < 2) return -EINVAL;
        int family = *static_cast<u8*>(nlmsg_data(nlh));
        if (family > SOCK_DIAG_FAMILY_MAX) return -EINVAL;
        if (!sock_diag_handlers[family])
            ignore_result(request_module("net-pf-%d-proto-%d-type-%d", AF_NETLINK, 4, family));
        mutex_lock(&sock_diag_table_mutex);
        // Read afresh, as the load may have filled the slot or an unregister emptied it. The mutex
        // stays held through dump, so a handler must not register or unregister from inside it.
        const sock_diag_handler* h = sock_diag_handlers[family];
        int ret = h ? h->dump(skb, nlh) : -ENOENT;
        mutex_unlock(&sock_diag_table_mutex);
        return ret;
    }
    default:
        return -EINVAL;
    }
}

void sock_diag_rcv(skbuff* skb) {
    mutex_lock(&sock_diag_mutex);
    netlink_rcv_skb(skb, sock_diag_rcv_msg);
    mutex_unlock(&sock_diag_mutex);
}

int diag_net_init(net* ns) {
    netlink_unit_config cfg = {.groups = 0, .flags = 0, .input = sock_diag_rcv, .cb_mutex = nullptr, .bind = nullptr,
                               .unbind = nullptr};
    ns->diag_nlsk = netlink_kernel_create(ns, 4, &cfg);
    return ns->diag_nlsk ? 0 : -ENOMEM;
}

void diag_net_exit(net* ns) {
    netlink_kernel_release(ns->diag_nlsk);
    ns->diag_nlsk = nullptr;
}

pernet_operations diag_net_ops = {
    .list = LIST_HEAD_INIT(diag_net_ops.list),
    .init = diag_net_init,
    .exit = diag_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

int sock_diag_init() { return register_pernet_subsys(&diag_net_ops); }

}  // namespace

int sock_diag_register(const sock_diag_handler* h) {
    if (h->family > SOCK_DIAG_FAMILY_MAX) return -EINVAL;
    mutex_lock(&sock_diag_table_mutex);
    int err = 0;
    // The first handler stays; a second registration gets -EBUSY, even with the same pointer.
    if (sock_diag_handlers[h->family])
        err = -EBUSY;
    else
        sock_diag_handlers[h->family] = h;
    mutex_unlock(&sock_diag_table_mutex);
    return err;
}

// Taking the table mutex waits out a dump in progress, so after the return no request is running
// in h through the table.
void sock_diag_unregister(const sock_diag_handler* h) {
    if (h->family > SOCK_DIAG_FAMILY_MAX) return;
    mutex_lock(&sock_diag_table_mutex);
    BUG_ON(sock_diag_handlers[h->family] != h);
    sock_diag_handlers[h->family] = nullptr;
    mutex_unlock(&sock_diag_table_mutex);
}

void sock_diag_register_inet_compat(int (*fn)(skbuff* skb, nlmsghdr* nlh)) {
    mutex_lock(&sock_diag_table_mutex);
    inet_rcv_compat = fn;
    mutex_unlock(&sock_diag_table_mutex);
}

// The argument is ignored: whichever hook is installed gets cleared.
void sock_diag_unregister_inet_compat(int (*)(skbuff* skb, nlmsghdr* nlh)) {
    mutex_lock(&sock_diag_table_mutex);
    inet_rcv_compat = nullptr;
    mutex_unlock(&sock_diag_table_mutex);
}

int sock_diag_check_cookie(struct sock* sk, const u32* cookie) {
    // All ones in both words means the caller has no cookie to compare, so any socket matches and
    // none is drawn.
    if (cookie[0] == 0xFFFFFFFF && cookie[1] == 0xFFFFFFFF) return 0;
    u64 res = sock_gen_cookie(sk);
    if (static_cast<u32>(res) != cookie[0] || static_cast<u32>(res >> 32) != cookie[1]) return -ESTALE;
    return 0;
}

// Low word first, the order sock_diag_check_cookie compares: cookie 0x100000002 is stored as 2,
// then 1.
void sock_diag_save_cookie(struct sock* sk, u32* cookie) {
    u64 res = sock_gen_cookie(sk);
    cookie[0] = static_cast<u32>(res);
    cookie[1] = static_cast<u32>(res >> 32);
}

int sock_diag_put_meminfo(struct sock* sk, skbuff* skb, int attrtype) {
    // Readers tell the values apart by position alone, so the order must not change. A negative
    // forward allocation goes out as its unsigned image: -4096 becomes 4294963200.
    u32 mem[8] = {
        static_cast<u32>(sk_rmem_alloc_get(sk)), static_cast<u32>(sk->sk_rcvbuf),
        static_cast<u32>(sk_wmem_alloc_get(sk)), static_cast<u32>(sk->sk_sndbuf),
        static_cast<u32>(sk->sk_forward_alloc), static_cast<u32>(sk->sk_wmem_queued),
        static_cast<u32>(atomic_read(&sk->sk_omem_alloc)), static_cast<u32>(sk->sk_backlog_len),
    };
    return nla_put(skb, attrtype, sizeof(mem), mem);
}

// The socket's filter as its owner installed it. A caller without the
// right to see it gets an empty attribute, so that it can tell "hidden"
// from "none".
int sock_diag_put_filterinfo(bool may_report_filterinfo, struct sock* sk, skbuff* skb, int attrtype) {
    if (!may_report_filterinfo) {
        nla_reserve(skb, attrtype, 0);
        return 0;
    }
    int err = 0;
    // The read section keeps the filter alive until its program has been copied, even if it is
    // detached meanwhile.
    rcu_read_lock();
    const struct sock_filter_ref* filter = rcu_dereference(sk->sk_filter);
    // Without a filter, or without a kept original program, no attribute is added and the result
    // is 0.
    if (filter && filter->prog->orig_prog) {
        const int len = static_cast<int>(filter->classic_len * sizeof(cbpf_insn));
        nlattr* attr = nla_reserve(skb, attrtype, len);
        if (!attr)
            err = -EMSGSIZE;
        else
            memcpy(nla_data(attr), filter->prog->orig_prog, static_cast<size_t>(len));
    }
    rcu_read_unlock();
    return err;
}

EXPORT_SYMBOL(sock_diag_register);
EXPORT_SYMBOL(sock_diag_unregister);
EXPORT_SYMBOL(sock_diag_register_inet_compat);
EXPORT_SYMBOL(sock_diag_unregister_inet_compat);
EXPORT_SYMBOL(sock_diag_check_cookie);
EXPORT_SYMBOL(sock_diag_save_cookie);
EXPORT_SYMBOL(sock_diag_put_meminfo);
EXPORT_SYMBOL(sock_diag_put_filterinfo);

device_initcall(sock_diag_init);
