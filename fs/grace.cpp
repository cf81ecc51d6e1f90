// Lock-manager grace periods: while a manager's registration is listed for
// a network namespace, new lock requests there are refused so that clients
// can reclaim. This system has one network namespace: one list.
#include <ulvek/filelock.h>
#include <ulvek/init.h>
#include <ulvek/list.h>
#include <ulvek/spinlock.h>

namespace {

constinit spinlock grace_lock = SPINLOCK_UNLOCKED;  // guards: grace_list
LIST_HEAD(grace_list);

}  // namespace

void locks_start_grace(net*, grace_registration* reg) {
    spin_lock(&grace_lock);
    list_add(&reg->list, &grace_list);
    spin_unlock(&grace_lock);
}

void locks_end_grace(grace_registration* reg) {
    spin_lock(&grace_lock);
    list_del_init(&reg->list);
    spin_unlock(&grace_lock);
}

int locks_in_grace(net*) { return !list_empty(&grace_list); }
