// net.unix.max_dgram_qlen: each namespace gets its own copy of the table,
// pointing at its own value.
#include <net/net_namespace.h>
#include <ulvek/errno.h>
#include <ulvek/slab.h>
#include <ulvek/sysctl.h>

#include "unix_internal.h"

namespace {

const ctl_table unix_table[] = {
    {.procname = "max_dgram_qlen", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

}  // namespace

int unix_sysctl_register(net* ns) {
    auto* table = static_cast<ctl_table*>(kmemdup(unix_table, sizeof(unix_table), GFP_KERNEL));
    if (!table) return -ENOMEM;
    table[0].data = &ns->unx_sysctl_max_dgram_qlen;
    ns->unx_ctl = register_net_sysctl(ns, "net/unix", table);
    if (!ns->unx_ctl) {
        kfree(table);
        return -ENOMEM;
    }
    return 0;
}

void unix_sysctl_unregister(net* ns) {
    ctl_table* table = ns->unx_ctl->table_arg;
    unregister_net_sysctl_table(ns->unx_ctl);
    ns->unx_ctl = nullptr;
    kfree(table);
}
