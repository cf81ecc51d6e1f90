// Lock-manager grace periods: while a manager's registration is listed for
// a network namespace, new lock requests there are refused so that clients
// can reclaim. Each namespace keeps its own list (a caller naming none
// means the one namespace this system has).
#include <net/net_namespace.h>
#include <ulvek/bug.h>
#include <ulvek/export.h>
#include <ulvek/filelock.h>
#include <ulvek/init.h>
#include <ulvek/list.h>
#include <ulvek/spinlock.h>

namespace {

constinit spinlock grace_lock = SPINLOCK_UNLOCKED;  // guards: every namespace's grace list
constinit unsigned grace_net_id;

list_link* grace_list(net* ns) {
    return static_cast<list_link*>(net_generic_ptr(ns ? ns : &init_net, grace_net_id));
}

int grace_init_net(net* ns) {
    INIT_LIST_HEAD(grace_list(ns));
    return 0;
}

// Every lock manager ends its grace period before its namespace goes.
void grace_exit_net(net* ns) { WARN_ON_ONCE(!list_empty(grace_list(ns))); }

pernet_operations grace_net_ops = {
    .list = LIST_HEAD_INIT(grace_net_ops.list),
    .init = grace_init_net,
    .exit = grace_exit_net,
    .exit_batch = nullptr,
    .id = &grace_net_id,
    .size = sizeof(list_link),
};

int __init init_grace() { return register_pernet_subsys(&grace_net_ops); }

}  // namespace

void locks_start_grace(net* ns, grace_registration* reg) {
    spin_lock(&grace_lock);
    list_add(&reg->list, grace_list(ns));
    spin_unlock(&grace_lock);
}
EXPORT_SYMBOL_GPL(locks_start_grace);

void locks_end_grace(grace_registration* reg) {
    spin_lock(&grace_lock);
    list_del_init(&reg->list);
    spin_unlock(&grace_lock);
}
EXPORT_SYMBOL_GPL(locks_end_grace);

int locks_in_grace(net* ns) { return !list_empty(grace_list(ns)); }
EXPORT_SYMBOL_GPL(locks_in_grace);

// Before the lock managers of the file servers start.
fs_initcall(init_grace);
