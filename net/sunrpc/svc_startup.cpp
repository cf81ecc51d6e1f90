// Start-up of rpc_pipefs and the server side: the socket transport
// classes and the Unix caches of the namespace.
#include <net/net_namespace.h>
#include <ulvek/init.h>
#include <ulvek/printk.h>
#include <ulvek/sunrpc/rpc_pipe_fs.h>
#include <ulvek/sunrpc/svcauth.h>

namespace {

int init_sunrpc_svc() {
    int err = rpc_pipefs_init_net(&init_net);
    if (err) goto fail;
    err = ip_map_cache_create(&init_net);
    if (err) goto fail_pipefs_net;
    err = unix_gid_cache_create(&init_net);
    if (err) goto fail_ip_map;
    err = register_rpc_pipefs();
    if (err) goto fail_gid;
    err = svc_init_xprt_sock();
    if (err) goto fail_pipefs;
    return 0;
fail_pipefs:
    unregister_rpc_pipefs();
fail_gid:
    unix_gid_cache_destroy(&init_net);
fail_ip_map:
    ip_map_cache_destroy(&init_net);
fail_pipefs_net:
    rpc_pipefs_exit_net(&init_net);
fail:
    pr_err("RPC: server start-up failed (%d)\n", err);
    return err;
}

}  // namespace

fs_initcall(init_sunrpc_svc);
