// Start-up of the RPC layer and its per-namespace state.
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/netns.h>

unsigned sunrpc_net_id;

namespace {

int sunrpc_init_net(net* ns) {
    int err = rpc_proc_init(ns);
    if (err) return err;
    err = ip_map_cache_create(ns);
    if (err) goto out_proc;
    err = unix_gid_cache_create(ns);
    if (err) goto out_ipmap;
    err = rpc_pipefs_init_net(ns);
    if (err) goto out_gid;
    {
        sunrpc_net* sn = sunrpc_net_of(ns);
        INIT_LIST_HEAD(&sn->clients);
        spin_lock_init(&sn->client_list_lock);
        spin_lock_init(&sn->rpcb_lock);
    }
    return 0;
out_gid:
    unix_gid_cache_destroy(ns);
out_ipmap:
    ip_map_cache_destroy(ns);
out_proc:
    rpc_proc_exit(ns);
    return err;
}

void sunrpc_exit_net(net* ns) {
    rpc_pipefs_exit_net(ns);
    unix_gid_cache_destroy(ns);
    ip_map_cache_destroy(ns);
    rpc_proc_exit(ns);
}

pernet_operations sunrpc_net_ops = {{}, sunrpc_init_net, sunrpc_exit_net, nullptr, &sunrpc_net_id,
                                    sizeof(sunrpc_net)};

int init_sunrpc() {
    int err = rpc_init_mempool();
    if (err) return err;
    err = rpcauth_init_module();
    if (err) goto out_mempool;
    cache_initialize();
    err = register_pernet_subsys(&sunrpc_net_ops);
    if (err) goto out_auth;
    err = register_rpc_pipefs();
    if (err) goto out_pernet;
    err = rpc_clients_notifier_register();
    if (err) goto out_pipefs;
    err = svc_init_xprt_sock();
    if (err) goto out_notifier;
    init_socket_xprt();
    return 0;
out_notifier:
    rpc_clients_notifier_unregister();
out_pipefs:
    unregister_rpc_pipefs();
out_pernet:
    unregister_pernet_subsys(&sunrpc_net_ops);
out_auth:
    rpcauth_remove_module();
out_mempool:
    rpc_destroy_mempool();
    return err;
}

}  // namespace

extern "C" void cleanup_sunrpc() {
    rpcauth_remove_module();
    cleanup_socket_xprt();
    svc_cleanup_xprt_sock();
    rpc_clients_notifier_unregister();
    unregister_rpc_pipefs();
    rpc_destroy_mempool();
    unregister_pernet_subsys(&sunrpc_net_ops);
    rcu_barrier();
}

fs_initcall(init_sunrpc);
