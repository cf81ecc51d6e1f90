// IPsec start-up: the namespace part of the core (state and policy
// tables, sysctl values, locks) and the packet secpath cache.
#include <net/net_namespace.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysctl.h>

#include "xfrm_internal.h"

// Sets up and tears down the IPsec data of each network namespace. At boot xfrm_init registers the
// namespace operations, then creates the secpath cache, and panics if registration fails. The init
// hook builds the state, policy, sysctl and flow cache parts in turn and undoes the finished ones
// in reverse on failure. The exit hook takes them down in that same reverse order.
void xfrm_bundle_cache_init();

namespace {

// Filled in by register_pernet_subsys through xfrm_net_ops. xfrm_net looks up the namespace's
// net_xfrm with it, so it has no use before registration.
constinit unsigned xfrm_net_id;

// A template: xfrm_sysctl_init copies it per namespace and sets the data pointers by index, so the
// order here must match table[0] to table[3]. The empty entry ends the table.
constexpr ctl_table xfrm_table[] = {
    {"xfrm_aevent_etime", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"xfrm_aevent_rseqth", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"xfrm_larval_drop", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"xfrm_acq_expires", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

int xfrm_sysctl_init(net* ns) {
    net_xfrm* nx = xfrm_net(ns);
    nx->sysctl_aevent_etime = 10;
    nx->sysctl_aevent_rseqth = 2;
    nx->sysctl_larval_drop = 1;
    nx->sysctl_acq_expires = 30;
    auto* table = static_cast<ctl_table*>(kmalloc(sizeof(xfrm_table), GFP_KERNEL));
    if (!table) return -ENOMEM;
    memcpy(table, xfrm_table, sizeof(xfrm_table));
    table[0].data = &nx->sysctl_aevent_etime;
    table[1].data = &nx->sysctl_aevent_rseqth;
    table[2].data = &nx->sysctl_larval_drop;
    table[3].data = &nx->sysctl_acq_expires;
    nx->sysctl_hdr = register_net_sysctl(ns, "net/core", table);
    if (!nx->sysctl_hdr) {
        kfree(table);
        return -ENOMEM;
    }
    nx->sysctl_table = table;
    return 0;
}

void xfrm_sysctl_fini(net* ns) {
    net_xfrm* nx = xfrm_net(ns);
    // Unregistering comes first because the sysctl core uses the table until then.
    unregister_net_sysctl_table(nx->sysctl_hdr);
    kfree(nx->sysctl_table);
}

int xfrm_net_init(net* ns) {
    net_xfrm* nx = xfrm_net(ns);
    nx->ns = ns;
    int rv = xfrm_state_init(ns);
    if (rv) return rv;
    // Limited to init_net so that the bundle cache is set up once, not per namespace.
    if (ns == &init_net) xfrm_bundle_cache_init();
    rv = xfrm_policy_init(ns);
    if (rv) goto out_policy;
    rv = xfrm_sysctl_init(ns);
    if (rv) goto out_sysctl;
    rwlock_init(&nx->policy_lock);
    __mutex_init(&nx->xfrm_cfg_mutex, "&net->xfrm.xfrm_cfg_mutex", nullptr);
    atomic_set(&nx->flow_cache_genid, 0);
    rv = flow_cache_init(ns);
    if (rv) goto out_flow;
    nx->xfrm_dev_notifier = {.notifier_call = xfrm_dev_event, .next = nullptr, .priority = 0};
    (void)register_netdevice_notifier(&nx->xfrm_dev_notifier);
    return 0;
// The labels fall through: a flow_cache_init error undoes sysctl, policy and state, while an
// xfrm_policy_init error undoes the state part alone.
out_flow:
    xfrm_sysctl_fini(ns);
out_sysctl:
    xfrm_policy_fini(ns);
out_policy:
    xfrm_state_fini(ns);
    return rv;
}

void xfrm_net_exit(net* ns) {
    (void)unregister_netdevice_notifier(&xfrm_net(ns)->xfrm_dev_notifier);
    flow_cache_fini(ns);
    xfrm_sysctl_fini(ns);
    xfrm_policy_fini(ns);
    xfrm_state_fini(ns);
}

pernet_operations xfrm_net_ops = {
    .list = {nullptr, nullptr},
    .init = xfrm_net_init,
    .exit = xfrm_net_exit,
    .exit_batch = nullptr,
    .id = &xfrm_net_id,
    .size = sizeof(net_xfrm),
};

}  // namespace

net_xfrm* xfrm_net(const net* ns) { return static_cast<net_xfrm*>(net_generic_ptr(ns, xfrm_net_id)); }
EXPORT_SYMBOL(xfrm_net);

void xfrm_init() {
    if (register_pernet_subsys(&xfrm_net_ops)) panic("xfrm: cannot set up the namespace\n");
    xfrm_input_init();
}
