// Protocol families and socket creation: the family table, creating and
// releasing sockets, and the start-up of the socket layer.
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/sock.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kmod.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/spinlock.h>

#include "socket_internal.h"

namespace {

constinit DEFINE_SPINLOCK(net_family_lock);  // guards: writes of net_families
const family_ops* net_families[NPROTO];      // read under RCU

bool warned_obsolete_packet;

}  // namespace

int sock_register(const family_ops* ops) {
    if (ops->family >= NPROTO) {
        pr_crit("protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
        return -ENOBUFS;
    }
    int err;
    spin_lock(&net_family_lock);
    if (net_families[ops->family]) {
        err = -EEXIST;
    } else {
        rcu_assign_pointer(net_families[ops->family], ops);
        err = 0;
    }
    spin_unlock(&net_family_lock);
    if (!err) pr_info("NET: Registered protocol family %d\n", ops->family);
    return err;
}

void sock_unregister(int family) {
    BUG_ON(family < 0 || family >= NPROTO);
    spin_lock(&net_family_lock);
    rcu_assign_pointer(net_families[family], static_cast<const family_ops*>(nullptr));
    spin_unlock(&net_family_lock);
    synchronize_rcu();
    pr_info("NET: Unregistered protocol family %d\n", family);
}

int __sock_create(net* ns, int family, int type, int protocol, socket** res, int kern) {
    if (static_cast<unsigned>(family) >= NPROTO) return -EAFNOSUPPORT;
    if (static_cast<unsigned>(type) >= SOCK_MAX) return -EINVAL;
    // The obsolete packet type of the IPv4 family is a packet socket.
    if (family == 2 && type == SOCK_PACKET) {
        if (!warned_obsolete_packet) {
            warned_obsolete_packet = true;
            pr_warn("%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
        }
        family = AF_PACKET;
    }
    socket* sock = sock_alloc();
    if (!sock) {
        if (net_ratelimit()) pr_warn("socket: no more sockets\n");
        return -ENFILE;
    }
    sock->type = static_cast<s16>(type);
    if (!rcu_access_pointer(net_families[family])) ignore_result(request_module("net-pf-%d", family));
    // The family's module stays while its create runs; afterwards the
    // socket pins the module of the operations it was given instead.
    rcu_read_lock();
    const family_ops* pf = rcu_dereference(net_families[family]);
    if (pf && !try_module_get(static_cast<module*>(pf->owner))) pf = nullptr;
    rcu_read_unlock();
    if (!pf) {
        sock_release(sock);
        return -EAFNOSUPPORT;
    }
    int err = pf->create(ns, sock, protocol, kern);
    if (!err && sock->ops && !try_module_get(static_cast<module*>(sock->ops->owner))) err = -EAFNOSUPPORT;
    module_put(static_cast<module*>(pf->owner));
    if (err < 0) {
        // The family's release is not called: the socket never became one of its.
        sock->ops = nullptr;
        sock_release(sock);
        return err;
    }
    *res = sock;
    return 0;
}

int sock_create(int family, int type, int protocol, socket** res) {
    return __sock_create(&init_net, family, type, protocol, res, 0);
}

int sock_create_kern(int family, int type, int protocol, socket** res) {
    return __sock_create(&init_net, family, type, protocol, res, 1);
}

int sock_create_lite(int, int type, int, socket** res) {
    socket* sock = sock_alloc();
    if (!sock) {
        *res = nullptr;
        return -ENOMEM;
    }
    sock->type = static_cast<s16>(type);
    *res = sock;
    return 0;
}

namespace {

int sock_init() {
    if (int err = net_sysctl_init()) return err;
    skb_init();
    sockfs::init();
    return netfilter_init();
}

}  // namespace

// Sockets exist before the core level, where netlink creates the kernel
// sockets of its units.
pure_initcall(sock_init);
EXPORT_SYMBOL(sock_create_kern);
