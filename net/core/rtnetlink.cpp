// The RTNL mutex: configuration changes of the network stack run under it,
// and releasing it finishes the device unregistrations queued meanwhile.
#include <ulvek/mutex.h>
#include <ulvek/netdevice.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/rtnetlink.h>

namespace {

constinit DEFINE_MUTEX(rtnl_mutex);  // guards: the network configuration

}  // namespace

void rtnl_lock() { mutex_lock(&rtnl_mutex); }

void __rtnl_unlock() { mutex_unlock(&rtnl_mutex); }

// The device registry takes the pending unregistrations over and releases
// the mutex itself before it waits for their references.
void rtnl_unlock() { netdev_run_todo(); }

int rtnl_trylock() { return mutex_trylock(&rtnl_mutex); }

int rtnl_is_locked() { return mutex_is_locked(&rtnl_mutex); }

void rtnl_assert_failed(const char* file, int line) {
    pr_err("RTNL: assertion failed at %s (%d)\n", file, line);
    dump_stack();
}
